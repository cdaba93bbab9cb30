// The desktop's light/dark choice for applications, read and watched.
//
// Sources, in this order: the desktop portal's Settings interface
// ("org.freedesktop.appearance" "color-scheme" on the session bus), else the
// GSettings key "color-scheme" of "org.gnome.desktop.interface" when the
// schema and the key are installed, else nothing (light, no changes).
//
// Threads: the watch has no thread of its own. Changes are delivered through
// the main context that was the thread-default one when the watch was opened
// (GLib's default context unless the opening thread pushed its own), by
// whichever thread iterates it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

typedef struct _GVariant GVariant;

namespace shell_platform {

// Where a watch reads the desktop's choice.
enum class desktop_theme_origin { portal, gsettings, none };

class DesktopThemeWatch {
public:
    // Called with 0 (light) or 1 (dark) for each change the desktop reports,
    // including a change to the state already known.
    using change_handler = std::function<void(int32_t state)>;

    // Reads the desktop's state and starts watching it. The portal's `Read`
    // waits at most portal_timeout_ms; no answer (no bus, no portal, no such
    // setting, time-out) moves on to GSettings. Never fails: without a
    // source the watch reports light and no change.
    static std::unique_ptr<DesktopThemeWatch> open(change_handler on_change,
                                                   int portal_timeout_ms);

    // Stops watching at once: no change is delivered after this returns on
    // the thread that iterates the watch's context.
    ~DesktopThemeWatch();

    DesktopThemeWatch(const DesktopThemeWatch&) = delete;
    DesktopThemeWatch& operator=(const DesktopThemeWatch&) = delete;

    // The state read when the watch was opened: 0 light, 1 dark.
    int32_t initial_state() const { return state_at_open; }
    // The source that answered.
    desktop_theme_origin origin() const { return from; }

    struct subscription;

private:
    DesktopThemeWatch() = default;

    int32_t state_at_open = 0;
    desktop_theme_origin from = desktop_theme_origin::none;
    // The live subscription (portal signal or GSettings handler); null for
    // desktop_theme_origin::none.
    subscription* live = nullptr;
};

// The light/dark state of a portal color-scheme value: variants nested to any
// depth are opened; an integer 1 is dark (1); anything else (0 no preference,
// 2 light, another type, null) is light (0).
int32_t portal_color_scheme_state(GVariant* value);

// The light/dark state of a GSettings color-scheme value: the enumeration's
// nick "prefer-dark" (or the number 1) is dark; anything else is light.
int32_t gsettings_color_scheme_state(GVariant* value);

}  // namespace shell_platform
