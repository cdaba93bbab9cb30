#include "style/theme.h"

#include <glib.h>
#include <gtkmm/settings.h>

#include <algorithm>
#include <atomic>

#include "base/platform/desktop_theme.h"

namespace {

// How long the portal may take to answer the first read. The read blocks the
// start of the program, and a desktop whose portal does not answer quickly
// has none worth waiting for.
constexpr int portal_read_timeout_ms = 1000;
std::atomic<int> portal_wait_ms{portal_read_timeout_ms};

// Changes arriving within one pass are reported once, with the last state.
constexpr unsigned change_pass_ms = 100;

// GTK's dark preference; nothing without a display.
void set_prefer_dark(bool dark) {
    if (auto settings = Gtk::Settings::get_default())
        settings->property_gtk_application_prefer_dark_theme() = dark;
}

}  // namespace

void ZUTheme::set_portal_wait_for_test(int ms) {
    portal_wait_ms.store(ms > 0 ? ms : portal_read_timeout_ms);
}

std::shared_ptr<ZUTheme> ZUTheme::instance() {
    // Never destroyed: at exit, while static objects are destroyed, GLib's
    // D-Bus and dconf threads still run and may be delivering a change to
    // the watch. The program stops the watch itself before it returns.
    static const auto* const one = new std::shared_ptr<ZUTheme>(new ZUTheme());
    return *one;
}

ZUTheme::ZUTheme() {
    // The follower lives until the process ends, so the handler may keep a
    // plain pointer.
    source = shell_platform::DesktopThemeWatch::open(
        [this](int32_t state) { on_system_change(state); }, portal_wait_ms.load());
    system_state = source->initial_state();
    set_prefer_dark(system_state == theme_dark);
}

ZUTheme::~ZUTheme() = default;

void ZUTheme::set_mode(int32_t new_mode) {
    mode = new_mode;
    if (new_mode == theme_follow_system || new_mode == theme_light)
        set_prefer_dark(false);
    else if (new_mode == theme_dark)
        set_prefer_dark(true);
}

void ZUTheme::add_observer(std::shared_ptr<IZUTheme> observer) {
    std::lock_guard<std::mutex> lock(mutex);
    observers.push_back(std::move(observer));
}

void ZUTheme::remove_observer(const std::shared_ptr<IZUTheme>& observer) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = std::find(observers.begin(), observers.end(), observer);
    if (found != observers.end())
        observers.erase(found);
}

void ZUTheme::stop() {
    std::unique_ptr<shell_platform::DesktopThemeWatch> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = std::move(source);
        if (pending_pass != 0)
            g_source_remove(pending_pass);
        pending_pass = 0;
    }
}

int32_t ZUTheme::effective_state() const {
    int32_t chosen = mode;
    return chosen == theme_follow_system ? int32_t(system_state) : chosen;
}

void ZUTheme::on_system_change(int32_t state) {
    system_state = state;
    std::lock_guard<std::mutex> lock(mutex);
    if (!source || pending_pass != 0)
        return;
    // The pass runs on the GUI thread whatever thread reported the change.
    GSource* pass = g_timeout_source_new(change_pass_ms);
    g_source_set_callback(pass, on_pass_timeout, this, nullptr);
    pending_pass = g_source_attach(pass, g_main_context_default());
    g_source_unref(pass);
}

int ZUTheme::on_pass_timeout(void* self) {
    auto theme = static_cast<ZUTheme*>(self);
    {
        std::lock_guard<std::mutex> lock(theme->mutex);
        theme->pending_pass = 0;
    }
    theme->update_in_main_loop();
    return G_SOURCE_REMOVE;
}

void ZUTheme::update_in_main_loop() {
    // A forced mode keeps GTK's preference and calls nobody; system_state
    // has been kept up to date all the same.
    if (mode != theme_follow_system)
        return;
    std::vector<std::shared_ptr<IZUTheme>> called;
    {
        std::lock_guard<std::mutex> lock(mutex);
        called = observers;
    }
    const int32_t state = system_state;
    set_prefer_dark(state == theme_dark);
    for (const auto& observer : called)
        observer->on_theme_changed(state);
}
