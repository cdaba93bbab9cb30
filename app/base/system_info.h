// The few facts about the machine the program asks for (display mode,
// processor, system version) and opening links with the user's handler.
// The operating-system calls behind them live in base/platform/.
#pragma once

#include <cstdint>
#include <string>

// A display's mode: size in pixels and refresh rate as a fraction.
struct display_mode {
    int32_t width;             // pixels
    int32_t height;            // pixels
    int32_t rate_numerator;    // frames per rate_denominator seconds
    int32_t rate_denominator;  // 1 for whole hertz
};

// The mode answered when no display can be read: 3840 x 2160 at 60/1.
inline constexpr display_mode default_display_mode{3840, 2160, 60, 1};

// The primary monitor's mode in device pixels (its geometry times its scale
// factor) and its refresh rate in whole hertz over 1, 60 when the system
// reports none. Reads the toolkit's default display only and never opens
// one: without it the result is `default_display_mode`. Call it on the
// thread that runs the toolkit (the GUI thread).
display_mode current_display_mode();

// The 12-character vendor text of the processor identification, when it is
// one of the 32 known vendors; otherwise empty.
std::string processor_vendor();

// "AMD64" when `detailed` is false. Otherwise "AMD64", "/" and the vendor
// (left out with its "/" when empty), "/" and the processor's brand text
// ("i386 General CPU" when the processor gives none), "/" and the number of
// online logical processors (1 when it cannot be read) and " CPU".
std::string processor_description(bool detailed);

// Opens `url` with the user's default handler for its scheme. A text that
// holds neither "https://" nor "http://" gets "http://" in front. The handler
// runs on its own; a failure (no handler for the scheme, a handler that
// cannot start) is logged and never reaches the caller.
void open_url(const std::string& url);

// Whether the system is at least the given Windows version. This system
// always takes the newest branch where callers branch on it: true.
bool is_windows_version_or_greater(uint16_t major, uint16_t minor);
