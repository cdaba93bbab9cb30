// links: windows
// The settings dialog from its construction until it is shown, beside one
// read of the settings file it fills from. The engine is a handler on the
// engine control signal (the tests' catalogue) offering two microphones,
// two displays of `modes` capture modes each and three video decoders; the
// stored display and its last mode are preselected, and preselecting the
// resolution reads the settings file once per mode row.
//   settings_load        AppSettingsManager::load_settings of the stored file
//   dialog_shown/modes:N create_window<SettingsDialog> until the dialog is
//                        mapped (a "map" emission hook takes the time and
//                        answers "Cancel"; closing is not timed)
//   dialog_clicked/flood:F
//                        the click on the main window's settings button (the
//                        same create_window) arriving at a moment drawn
//                        within the avatar pace's interval, until the dialog
//                        is mapped; with flood:1 a peer floods its picture
//                        meanwhile: three windows (the main window's tile,
//                        the video and information windows), each through its
//                        own AvatarRedrawPace, are told of a new picture every
//                        millisecond and draw it on the GUI thread at
//                        160 x 160, cycling through the hostile pictures of
//                        avatar/tests/picture_bombs.h (bombs and the
//                        costliest pictures taken). flood:0 is the idle
//                        reference of the same run.
// Counter engine_calls: engine control calls per opening.
// Runs on $DISPLAY, or on an Xvfb of its own (1280x800) when there is none.
#include <benchmark/benchmark.h>

#include <glibmm/main.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "avatar/avatar.h"
#include "avatar/avatar_pace.h"
#include "avatar/tests/picture_bombs.h"
#include "deam_host.h"
#include "deam_service_control.h"
#include "gtk_bench.h"
#include "own_xvfb.h"
#include "services/runtime_config.h"
#include "settings/settings_manager.h"
#include "window/application.h"
#include "window/window_factory.h"
#include "windows/settings_dialog.h"
#include "windows/tests/settings_catalogue.h"

namespace {

using clock_type = std::chrono::steady_clock;

Glib::RefPtr<ZUApplication> bench_app;
settings_test::Catalogue catalogue;
clock_type::time_point mapped_at;

ZTRawName id_of(uint8_t byte)
{
    ZTRawName id;
    id.fill(byte);
    return id;
}

netvideo_mode nth_mode(int i)
{
    return {uint32_t(640 + 32 * i), uint32_t(480 + 18 * i), 60, 1};
}

// Two displays of `modes` complete modes, the stored one the last of
// display 1; the file saved with them.
bool offer(int modes)
{
    catalogue = {};
    catalogue.audio = {{"Microphone", id_of(0xA1)}, {"Headset", id_of(0xA2)}};
    catalogue.video = {{"Display 1", id_of(0xB1)}, {"Display 2", id_of(0xB2)}};
    for (const uint8_t display : {0xB1, 0xB2})
        for (int i = 0; i < modes; ++i)
            catalogue.modes[id_of(display)].push_back(nth_mode(i));
    catalogue.decoders = {settings_test::decoder(0, 1, "auto", "H264", {}, {}),
                          settings_test::decoder(2, 1, "VA-API", "H264", {1920, 1080, 60, 1}, {4096, 2304, 60, 1}),
                          settings_test::decoder(1, 2, "libav", "VP9X", {3840, 2160, 30, 1}, {0, 0, 0, 0})};
    auto settings = std::make_shared<AppSettings>();
    *settings->audio_device = ZTXMLUUIDObject(id_of(0xA2));
    *settings->video_device = ZTXMLUUIDObject(id_of(0xB1));
    *settings->video_resolution = ZTXMLResolutionObject(nth_mode(modes - 1));
    *settings->video_decoder = ZTXMLNumberObject(2);
    return save_app_settings(settings) == 0;
}

// The dialog mapped: the time, and "Cancel" once its run's loop turns.
gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer)
{
    GObject* object = static_cast<GObject*>(g_value_get_object(&values[0]));
    if (GTK_IS_DIALOG(object) && GTK_IS_BUILDABLE(object)) {
        const char* name = gtk_buildable_get_name(GTK_BUILDABLE(object));
        if (name && std::string(name) == "settings_dialog") {
            mapped_at = clock_type::now();
            GtkDialog* dialog = GTK_DIALOG(object);
            g_idle_add_full(G_PRIORITY_HIGH,
                            [](gpointer d) {
                                gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
                                return G_SOURCE_REMOVE;
                            },
                            g_object_ref(dialog), g_object_unref);
        }
    }
    return TRUE;
}

using gtk_bench::drain;

void SettingsLoad(benchmark::State& state)
{
    if (!offer(40)) {
        state.SkipWithError("the settings file was not saved");
        return;
    }
    DiskIO disk;
    VelmoraAppPath paths;
    for (auto _ : state)
        benchmark::DoNotOptimize(AppSettingsManager::instance()->load_settings(disk, paths));
}

void DialogShown(benchmark::State& state)
{
    const int modes = int(state.range(0));
    if (!offer(modes)) {
        state.SkipWithError("the settings file was not saved");
        return;
    }
    settings_test::TestEngine engine;
    settings_test::serve(engine, catalogue);
    size_t calls = 0;
    for (auto _ : state) {
        const size_t before = engine.calls().size();
        mapped_at = {};
        const auto start = clock_type::now();
        const auto dialog = create_window<SettingsDialog>(bench_app, {}, WindowKey{});
        if (!dialog || mapped_at == clock_type::time_point{}) {
            state.SkipWithError("the dialog was not shown");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(mapped_at - start).count());
        calls = engine.calls().size() - before;
        drain();
    }
    state.counters["engine_calls"] = double(calls);
}

// A peer announcing a new picture every millisecond to three paced windows
// that draw it as the main window's tile does.
class PictureFlood {
public:
    PictureFlood() : pictures_(picture_bombs::all_picture_bombs())
    {
        for (auto& pace : paces_)
            pace = std::make_unique<AvatarRedrawPace>([this](const ZTRawName&) { draw(); });
        announcing_ = Glib::signal_timeout().connect(
            [this] {
                next_ = (next_ + 1) % pictures_.size();
                for (auto& pace : paces_)
                    pace->changed(peer_);
                return true;
            },
            1);
    }
    ~PictureFlood() { announcing_.disconnect(); }
    size_t drawn() const { return drawn_; }

private:
    void draw()
    {
        const auto& picture = pictures_[next_].data;
        if (const auto decoded = decode_avatar_picture(picture.data(), picture.size()))
            benchmark::DoNotOptimize(decoded->scale_simple(160, 160, Gdk::INTERP_BILINEAR));
        ++drawn_;
    }

    std::vector<picture_bombs::picture_bomb> pictures_;
    ZTRawName peer_ = id_of(0x77);
    std::unique_ptr<AvatarRedrawPace> paces_[3];
    sigc::connection announcing_;
    size_t next_ = 0;
    size_t drawn_ = 0;
};

// Runs the main loop for `ms` milliseconds.
void run_for(int ms)
{
    const auto context = Glib::MainContext::get_default();
    const auto until = clock_type::now() + std::chrono::milliseconds(ms);
    while (clock_type::now() < until)
        context->iteration(false);
}

void DialogClicked(benchmark::State& state)
{
    if (!offer(40)) {
        state.SkipWithError("the settings file was not saved");
        return;
    }
    settings_test::TestEngine engine;
    settings_test::serve(engine, catalogue);
    std::unique_ptr<PictureFlood> flood;
    const auto started = clock_type::now();
    if (state.range(0) != 0)
        flood = std::make_unique<PictureFlood>();
    std::mt19937 draw_moment(7);
    std::uniform_int_distribution<int> moment(0, int(avatar_redraw_interval_ms) - 1);
    double worst = 0;
    for (auto _ : state) {
        run_for(600);  // every pace busy
        mapped_at = {};
        const int delay = moment(draw_moment);
        const auto due = clock_type::now() + std::chrono::milliseconds(delay);
        bool shown = false;
        bool clicked = false;
        Glib::signal_timeout().connect_once(
            [&] {
                shown = bool(create_window<SettingsDialog>(bench_app, {}, WindowKey{}));
                clicked = true;
            },
            unsigned(delay));
        const auto context = Glib::MainContext::get_default();
        while (!clicked)
            context->iteration(true);
        if (!shown || mapped_at == clock_type::time_point{}) {
            state.SkipWithError("the dialog was not shown");
            return;
        }
        const double spent = std::chrono::duration<double>(mapped_at - due).count();
        worst = std::max(worst, spent);
        state.SetIterationTime(spent);
        drain();
    }
    state.counters["worst_ms"] = worst * 1000;
    if (flood)
        state.counters["drawings_per_s"] =
            double(flood->drawn()) / std::chrono::duration<double>(clock_type::now() - started).count();
}

BENCHMARK(SettingsLoad)->Name("settings_load")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DialogShown)
    ->Name("dialog_shown")
    ->ArgName("modes")
    ->Arg(40)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);
BENCHMARK(DialogClicked)
    ->Name("dialog_clicked")
    ->ArgName("flood")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(30);

}  // namespace

int main(int argc, char** argv)
{
    // The settings folder of this run only; GLib reads the variable once.
    char folder[] = "/tmp/bench-settings-dialog-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("bench_settings_dialog: mkdtemp");
        return 1;
    }
    setenv("XDG_CONFIG_HOME", folder, 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    const pid_t xvfb = xvfb_unless_display("bench_settings_dialog");
    if (xvfb < 0)
        return 1;
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // The daemon host carries the settings channel; the context the
    // commands.
    if (deam_start(0) < 0 || deam_context_create() != netresult_ok) {
        std::fprintf(stderr, "bench_settings_dialog: the daemon host did not start\n");
        stop_xvfb(xvfb);
        return 1;
    }
    ZTConfig::instance()->streamer_role = 1;
    ZTConfig::instance()->pipewire_capture = 0;
    // The widget class holds its signals once it is made: before any
    // widget, "map" is found only with the class referenced.
    g_type_class_ref(GTK_TYPE_WIDGET);
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, nullptr, nullptr);
    gtk_bench::run_in_application(bench_app, &argc, argv);
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    stop_xvfb(xvfb);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
