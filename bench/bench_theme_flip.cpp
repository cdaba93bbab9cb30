// links: shell
// A light/dark flip of a window of 200 labels, each styled by its own rule:
// - apply_css on every label (one provider per label, its text replaced at
//   every flip, as the themed windows restyle);
// - the same flip adding a new provider per label at every flip (the look is
//   the same, but each flip leaves 200 more providers behind): 40 flips from
//   fresh labels, so the figure is the mean over the first 40;
// - the reference: one screen-wide provider swapped for the other.
// Each flip ends by asking every label's style context for its colour, which
// makes GTK compute the new style; the first and last labels are checked.
// Needs an X display (run under xvfb-run -a).
#include <benchmark/benchmark.h>

#include <gtkmm/box.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/label.h>
#include <gtkmm/main.h>
#include <gtkmm/stylecontext.h>
#include <gtkmm/window.h>

#include <memory>
#include <vector>

#include "style/css.h"

namespace {

constexpr int label_count = 200;
constexpr uint32_t light_text = 0x202020, dark_text = 0xf0f0f0;

std::string label_rule(bool dark) {
    return ZUCSSLabel()
        .set_color(dark ? dark_text : light_text)
        .set_background_color(dark ? 0x303030 : 0xfafafa)
        .set_font_size(13)
        .to_css();
}

// A shown window holding the labels.
struct themed_window {
    themed_window() : box(Gtk::ORIENTATION_VERTICAL) {
        for (int i = 0; i < label_count; ++i) {
            labels.push_back(std::make_unique<Gtk::Label>("label " + std::to_string(i)));
            box.pack_start(*labels.back(), false, false);
        }
        window.add(box);
        window.show_all();
        while (gtk_events_pending())
            gtk_main_iteration();
    }

    // Recomputes every label's style; false when the first or last label does
    // not show colour.
    bool restyled(uint32_t color) {
        Gdk::RGBA first, last;
        for (size_t i = 0; i < labels.size(); ++i) {
            Gdk::RGBA now = labels[i]->get_style_context()->get_color(Gtk::STATE_FLAG_NORMAL);
            if (i == 0)
                first = now;
            last = now;
        }
        auto matches = [color](const Gdk::RGBA& c) {
            return int(c.get_red() * 255 + 0.5) == int(color >> 16) &&
                   int(c.get_green() * 255 + 0.5) == int((color >> 8) & 0xff) &&
                   int(c.get_blue() * 255 + 0.5) == int(color & 0xff);
        };
        return matches(first) && matches(last);
    }

    Gtk::Window window;
    Gtk::Box box;
    std::vector<std::unique_ptr<Gtk::Label>> labels;
};

void BM_FlipApplyCss(benchmark::State& state) {
    themed_window shown;
    const std::string texts[2] = {label_rule(false), label_rule(true)};
    bool dark = false;
    for (auto _ : state) {
        dark = !dark;
        for (auto& label : shown.labels)
            apply_css(*label, texts[dark], {});
        if (!shown.restyled(dark ? dark_text : light_text)) {
            state.SkipWithError("a label did not take the new colour");
            return;
        }
    }
    state.counters["providers_per_label"] = double(applied_css_count(*shown.labels[0]));
}

void BM_FlipNewProviderPerCall(benchmark::State& state) {
    themed_window shown;
    const std::string texts[2] = {label_rule(false), label_rule(true)};
    bool dark = false;
    for (auto _ : state) {
        dark = !dark;
        for (auto& label : shown.labels) {
            auto provider = Gtk::CssProvider::create();
            provider->load_from_data(texts[dark]);
            label->get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_USER);
        }
        if (!shown.restyled(dark ? dark_text : light_text)) {
            state.SkipWithError("a label did not take the new colour");
            return;
        }
    }
    state.counters["providers_per_label"] = double(state.iterations());
}

void BM_FlipScreenProviderSwap(benchmark::State& state) {
    themed_window shown;
    Glib::RefPtr<Gtk::CssProvider> providers[2] = {Gtk::CssProvider::create(),
                                                   Gtk::CssProvider::create()};
    providers[0]->load_from_data(label_rule(false));
    providers[1]->load_from_data(label_rule(true));
    auto screen = Gdk::Screen::get_default();
    Gtk::StyleContext::add_provider_for_screen(screen, providers[0],
                                               GTK_STYLE_PROVIDER_PRIORITY_USER);
    bool dark = false;
    for (auto _ : state) {
        Gtk::StyleContext::remove_provider_for_screen(screen, providers[dark]);
        dark = !dark;
        Gtk::StyleContext::add_provider_for_screen(screen, providers[dark],
                                                   GTK_STYLE_PROVIDER_PRIORITY_USER);
        if (!shown.restyled(dark ? dark_text : light_text)) {
            state.SkipWithError("a label did not take the new colour");
            return;
        }
    }
    Gtk::StyleContext::remove_provider_for_screen(screen, providers[dark]);
}

BENCHMARK(BM_FlipApplyCss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlipNewProviderPerCall)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlipScreenProviderSwap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "bench_theme_flip: no display (run under xvfb-run -a)\n");
        return 0;
    }
    Gtk::Main::init_gtkmm_internals();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
