// Small byte helpers shared by the record builders and checkers.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/netxid.h"

// Writes v big-endian into p[0..3].
inline void netwire_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Reads a big-endian 32-bit value from p[0..3].
inline uint32_t netwire_get_be32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Clears *x, copies 32 raw bytes into it and normalises it.
inline void netwire_set_id(netxid* x, const uint8_t raw[NETXID_SIZE])
{
    std::memset(x, 0, sizeof *x);
    std::memcpy(x->raw, raw, NETXID_SIZE);
    netxid_normalize(x);
}
