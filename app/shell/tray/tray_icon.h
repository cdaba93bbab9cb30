// The program's icon in the desktop's notification area (an XEmbed system
// tray), which exists only to carry balloon messages: the notifications
// service shows a balloon when desktop notifications are not available.
// Each balloon writes a log line and, where GTK has a display, shows its
// title and text for 5000 ms in a small window of its own (balloon_window.h;
// the tray does not show them). Where a tray exists the icon is put in just
// before the balloon, carries the balloon's title and text as its tooltip
// for as long, and is taken out again 5500 ms after the balloon. With no
// display at all, the log line is all there is.
//
// Thread: the GTK main thread only (the timeouts run on the default main
// context); no lock.
#pragma once

#include <gdk/gdk.h>
#include <sigc++/connection.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

// What a balloon's title and text are cut to, in UTF-16 units.
inline constexpr size_t balloon_title_units = 63;
inline constexpr size_t balloon_text_units = 255;
// How long a balloon's text is shown, and when its icon is taken out,
// after the balloon (milliseconds).
inline constexpr unsigned balloon_display_ms = 5000;
inline constexpr unsigned balloon_icon_lifetime_ms = 5500;

// The icon's identity: 16 random bytes, a new one in every run.
using tray_guid = std::array<uint8_t, 16>;

// The longest leading part of a UTF-8 text that takes at most max_units
// UTF-16 units, cut between characters (never inside a surrogate pair).
// Bytes that are not well-formed UTF-8, and zero bytes (which would end
// the text on its way to the tray), become U+FFFD first.
std::string cut_to_utf16_units(const std::string& text, size_t max_units);

class ZUMenu : public std::enable_shared_from_this<ZUMenu> {
public:
    // The one instance, made on first use (thread-safe); it lives until the
    // process ends. Destroying it does not take an icon out.
    static std::shared_ptr<ZUMenu> instance();

    ~ZUMenu();
    ZUMenu(const ZUMenu&) = delete;
    ZUMenu& operator=(const ZUMenu&) = delete;

    // Puts an icon identified by guid in the tray, drawn from the
    // program's icon resource when the low 16 bits of icon id are its id
    // (146; 0 or another id: an icon without image). owner is not needed
    // by the tray here and may be null. 0 on success; -1 when no tray
    // exists, GTK has no display, or an icon with that guid is there
    // already.
    int add_icon(int32_t icon_id, GdkWindow* owner, const tray_guid& guid);

    // Takes the icon identified by guid out of the tray. True when there
    // was one; taking out an icon that is gone is harmless.
    bool remove_icon(const tray_guid& guid);

    // Shows a balloon: the title cut to 63 and the text to 255 UTF-16
    // units, logged, shown in the balloon window and (where a tray exists)
    // as the icon's tooltip for 5000 ms; unless persistent, the icon is added first and taken out
    // 5500 ms later. A later balloon replaces an earlier one and gets its
    // full time: the earlier one's timeouts are dropped. Nothing is
    // reported to the caller.
    void show_balloon(const std::string& title, const std::string& text);

    // Whether the icon identified by guid is in this program's tray
    // table, whether the tray has embedded it, and its tooltip ("" for
    // none or no icon).
    bool icon_present(const tray_guid& guid) const;
    bool icon_embedded(const tray_guid& guid) const;
    std::string icon_tooltip(const tray_guid& guid) const;

    // Main window's GDK window, which owns the icon; null until the
    // application's activation sets it.
    GdkWindow* window = nullptr;
    // Identity of the icon, made when the instance is made.
    tray_guid guid{};
    // Resource id of the icon (low 16 bits used); 0 until activation sets
    // 146.
    int32_t icon_id = 0;
    // The icon stays between balloons; nothing sets it, so every icon is
    // temporary.
    bool persistent = false;

private:
    ZUMenu();
    // The balloon's display time is over: its window is hidden and its
    // tooltip cleared.
    void on_balloon_timeout();
    // The balloon's icon lifetime is over: the icon is taken out.
    void on_icon_timeout();

    sigc::connection balloon_timeout_;
    sigc::connection icon_timeout_;
};
