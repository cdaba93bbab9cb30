// links: vararevidiz
// The monitor name of an EDID block, as monitors report it through RandR:
// any bytes, any length. The name must stay inside its buffer, end with a
// NUL and hold only printable characters.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mmfw_edid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte chooses the buffer size (1 to 32), so short buffers
    // are cut too.
    if (size < 1)
        return 0;
    size_t room = 1 + data[0] % 32;
    char out[40];
    std::memset(out, 'X', sizeof out);
    int found = mmfw_edid_monitor_name(data + 1, size - 1, out, room);
    size_t n = strnlen(out, room);
    if (n == room || (found && n == 0) || (!found && n != 0))
        __builtin_trap();
    for (size_t i = 0; i < n; ++i)
        if (out[i] < 0x20 || out[i] > 0x7E)
            __builtin_trap();
    for (size_t i = room; i < sizeof out; ++i)
        if (out[i] != 'X')
            __builtin_trap();
    return 0;
}
