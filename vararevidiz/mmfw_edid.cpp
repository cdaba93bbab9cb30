#include "mmfw_edid.h"

#include <cstring>

int mmfw_edid_monitor_name(const uint8_t* edid, size_t size, char* out, size_t room)
{
    if (!out || room == 0)
        return 0;
    out[0] = 0;
    static const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (!edid || size < 128 || std::memcmp(edid, header, sizeof header) != 0)
        return 0;
    // Four 18-byte descriptors; a display descriptor starts with two zero
    // bytes and carries its tag in byte 3 and its text in bytes 5 to 17.
    for (size_t d = 54; d + 18 <= 126; d += 18) {
        const uint8_t* desc = edid + d;
        if (desc[0] || desc[1] || desc[3] != 0xFC)
            continue;
        size_t n = 0;
        for (size_t i = 5; i < 18 && desc[i] != 0x0A && n + 1 < room; ++i)
            out[n++] = desc[i] >= 0x20 && desc[i] < 0x7F ? static_cast<char>(desc[i]) : '?';
        while (n && out[n - 1] == ' ')
            --n;
        out[n] = 0;
        return n ? 1 : 0;
    }
    return 0;
}
