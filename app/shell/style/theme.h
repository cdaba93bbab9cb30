// The theme follower: one process-wide object that knows whether the desktop
// asks applications for a light or a dark look, keeps GTK's dark-theme
// preference in line with the chosen mode, and tells its observers when the
// desktop's choice changes.
//
// Threads: `ZUTheme` has no thread of its own. The desktop's changes arrive
// as D-Bus or GSettings signals and are handed to the GUI thread (the thread
// that runs GLib's default main context); observers are only ever called
// there, at most once per 100 ms pass however many changes arrived in it.
// `add_observer`, `remove_observer` and the members mode and system_state may
// be used from any thread; `set_mode` and `stop` belong to the GUI thread
// (they touch GTK's settings and GLib sources).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Light/dark states and modes.
constexpr int32_t theme_light = 0;
constexpr int32_t theme_dark = 1;
// Mode only: follow the desktop.
constexpr int32_t theme_follow_system = -1;

// The colour (0xRRGGBB) of the thin separator lines of dialogs and
// statistics windows in a light/dark state; black for any other number.
constexpr uint32_t theme_separator_color(int32_t state)
{
    return state == theme_light ? 0xdedede : state == theme_dark ? 0x404040 : 0x000000;
}

// What a themed window implements to hear of the desktop's changes.
struct IZUTheme {
    virtual ~IZUTheme() = default;
    // The desktop's light/dark choice changed (or was reported again); the
    // argument is the new system state, theme_light or theme_dark. Called on
    // the GUI thread only, and only while the mode follows the system. May add
    // or remove observers; that changes who is called next time, not now.
    virtual void on_theme_changed(int32_t system_state) = 0;
};

namespace shell_platform {
class DesktopThemeWatch;
}

class ZUTheme : public std::enable_shared_from_this<ZUTheme> {
public:
    // The one follower, made on first use (on the GUI thread, after GTK is
    // initialised, so that the desktop's signals are delivered there). Making
    // it reads the desktop's state (a short blocking D-Bus call at most) and,
    // the mode being "follow", sets GTK's dark preference to match.
    static std::shared_ptr<ZUTheme> instance();

    // For tests, before the first instance(): how long that first read waits
    // for the desktop portal's answer (the program's second when 0). A mock
    // portal is a Python process that a busy machine may hold back far
    // longer than a real desktop's portal takes.
    static void set_portal_wait_for_test(int ms);

    // Does not stop the watch: the application calls `stop` at shutdown.
    virtual ~ZUTheme();

    ZUTheme(const ZUTheme&) = delete;
    ZUTheme& operator=(const ZUTheme&) = delete;

    // Stores mode and sets GTK's dark preference: theme_follow_system resets
    // it to false (the desktop's state is applied again at its next change),
    // theme_light sets false, theme_dark true; any other number is only
    // stored. Observers are not called.
    void set_mode(int32_t mode);

    // Appends observer; the same observer added twice is called twice.
    void add_observer(std::shared_ptr<IZUTheme> observer);
    // Removes the first registration of observer; nothing when there is none.
    void remove_observer(const std::shared_ptr<IZUTheme>& observer);

    // Stops watching the desktop at once: no change arriving later, nor one
    // already waiting for its 100 ms pass, reaches an observer. The object
    // stays usable (mode, system_state and the observers remain).
    void stop();

    // The state the interface is drawn in: mode when it is light or dark,
    // system_state when it follows the system.
    int32_t effective_state() const;

    // The mode: theme_follow_system, theme_light or theme_dark.
    std::atomic<int32_t> mode{theme_follow_system};
    // The desktop's light/dark state as last read or reported.
    std::atomic<int32_t> system_state{theme_light};

private:
    ZUTheme();

    // A change reported by the desktop (on whichever thread delivers it).
    void on_system_change(int32_t state);
    // The 100 ms pass ended: the GTK preference and the observers.
    void update_in_main_loop();
    static int on_pass_timeout(void* self);

    // Guards observers and pending_pass.
    std::mutex mutex;
    // Registered observers in registration order; strong references.
    std::vector<std::shared_ptr<IZUTheme>> observers;
    // Id of the waiting 100 ms pass on the default main context; 0 for none.
    unsigned pending_pass = 0;
    // Where the desktop's state comes from; null once stopped.
    std::unique_ptr<shell_platform::DesktopThemeWatch> source;
};
