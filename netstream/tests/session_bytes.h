// Session control messages written out by hand, record by record, the way
// the tests expect them on the wire or feed them to a core.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/session_message.h"

namespace session_bytes {

using bytes = std::vector<uint8_t>;

inline bytes encode(const netstream_session_msg& m)
{
    bytes out(8192);
    uint64_t n = 0;
    EXPECT_EQ(netstream_session_msg_encode(&m, out.data(), out.size(), &n), netresult_ok);
    out.resize(n);
    return out;
}

// The record header of a value: kind, big-endian length.
inline void record(bytes& out, uint8_t kind, uint32_t length)
{
    out.push_back(kind);
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(length >> s));
}
inline void u32(bytes& out, uint32_t v)
{
    record(out, 0x02, 4);
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}
inline void u64(bytes& out, uint64_t v)
{
    record(out, 0x03, 8);
    for (int s = 56; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}
inline void u16(bytes& out, uint16_t v)
{
    record(out, 0x01, 2);
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void raw(bytes& out, uint8_t kind, const uint8_t* p, uint32_t n)
{
    record(out, kind, n);
    out.insert(out.end(), p, p + n);
}
inline bytes head(uint32_t length, uint32_t code, uint32_t third, uint64_t sequence)
{
    bytes out;
    u32(out, length);
    u32(out, code);
    u32(out, third);
    u64(out, sequence);
    return out;
}
inline void end(bytes& out) { record(out, 0xFF, 0); }

} // namespace session_bytes
