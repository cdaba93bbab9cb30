// The monitor name of an EDID block (the bytes a monitor reports).
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the name of the first monitor-name descriptor (tag 0xFC) of the
// 128-byte base block into out (room bytes, always terminated): up to 13
// characters, ended by a line feed, trailing blanks dropped, characters
// outside printable ASCII replaced by '?'. 1 when a non-empty name was
// found; 0 otherwise (out empty): fewer than 128 bytes, a wrong header, no
// such descriptor.
int mmfw_edid_monitor_name(const uint8_t* edid, size_t size, char* out, size_t room);
