// Operating-system calls of the application shell's base library. Nothing
// else in the shell calls the system for these facts directly.
#pragma once

#include <string>

#include "base/system_info.h"

namespace shell_platform {

// The mode of the default GDK display's primary monitor (the first monitor
// when none is marked primary) into *mode: geometry times scale factor, rate
// in whole hertz (0 when GDK reports none). False, *mode untouched, when GTK
// has no default display or the display has no monitor.
bool primary_display_mode(display_mode* mode);

// The 12 bytes of processor identification leaf 0 (registers EBX, EDX, ECX);
// empty when the processor has no such instruction.
std::string cpu_vendor_bytes();

// The 48 bytes of the extended identification leaves 0x80000002 to
// 0x80000004; empty when the highest extended leaf is below 0x80000004.
std::string cpu_brand_bytes();

// The number of online logical processors; 0 when it cannot be read.
long online_processors();

// Asks the user's default handler of the address's scheme to open it.
// True when it started; otherwise false and *error says why.
bool launch_default_for_uri(const std::string& uri, std::string* error);

// The host name; empty when it cannot be read.
std::string host_name();

// The kernel release ("6.1.0-18-amd64"); empty when it cannot be read.
std::string kernel_release();

// Asks the running application to keep the session from idling and the
// machine from suspending, giving reason to the session manager. The
// request's cookie, or 0 when no GTK application runs or the request was
// refused.
unsigned inhibit_sleep(const char* reason);

// Ends a request of inhibit_sleep; nothing for cookie 0.
void uninhibit_sleep(unsigned cookie);

}  // namespace shell_platform
