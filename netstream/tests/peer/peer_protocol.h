// What the peer program and the tests that drive it agree on: the byte
// pattern of bulk data, and how to start, drive and kill the program.
//
// The peer program (netstream_peer) runs one stream core in the network
// namespace it is started in. It reads one command per line on stdin and
// writes one event per line on stdout:
//
//   commands                                   events
//   start <a.b.c.d> [key-mode]                 started <result>
//   open <type> <name>                         open <result>           (to the last peer that came up)
//   send <name> <bytes>                        sent <name> <result> <bytes taken>
//   frames <name> <count> <size> <fps>         frames <name> <sent>
//   close <name>                               closed <name>
//   linger <name>                              lingered <name>         (closes once the data is out)
//   echo <name>                                echoing <name>          (data on it goes straight back)
//   stop                                       stopped <result>
//   quit                                       (exits 0 after destroying the core)
//   services <a.b.c.d> <avatar> <streams> <deadline ms> [flags]   services <result>
//                                              (presence; flags 0xA, the default, add the binding
//                                              service and the scripted engine: see netstream_peer.cpp)
//   level <n>                                  level <n>               (protocol level announced)
//   bindtimes <resend> <deadline> <hold>       bindtimes               (binding timings in ms)
//                                              peer <state> <endpoint hex> <level> <key mode>
//                                              stream <state> <name> <key mode>
//                                              data <name> <length> <total> <bad bytes>
//
// Bulk data follows pattern_byte by its offset in the stream, so that a
// receiver can check every byte without a copy of what was sent.
#pragma once

#include <cstdint>

#include "net/stream_api.h"

namespace peerproto {

// What both sides open and accept streams with: the buffers and time-outs
// of the bare reliable channel's benchmark, so that the two compare.
constexpr uint64_t STREAM_BUFFER = 16u << 20;
constexpr uint64_t MIN_RTO_MS = 200;
constexpr uint64_t MAX_RTO_MS = 2000;

// An acceptor that takes every stream with the values above and flow
// limits wide enough for any test.
inline int32_t accept_all(void*, void* result)
{
    auto* a = static_cast<netstream_accept_result*>(result);
    a->send_buffer = a->receive_buffer = STREAM_BUFFER;
    a->min_rto_ms = MIN_RTO_MS;
    a->max_rto_ms = MAX_RTO_MS;
    a->max_frame_rate = {60, 1};
    a->min_bit_rate = 1000000;
    a->max_bit_rate = 100000000;
    a->bit_rate = 20000000;
    return 1;
}

inline uint8_t pattern_byte(uint64_t offset)
{
    return static_cast<uint8_t>((offset * 2654435761u) >> 13 ^ offset >> 20);
}

inline void fill_pattern(uint8_t* out, uint64_t offset, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        out[i] = pattern_byte(offset + i);
}

// Bytes of data that do not follow the pattern from offset.
inline uint64_t pattern_mismatches(const uint8_t* data, uint64_t offset, uint64_t n)
{
    uint64_t bad = 0;
    for (uint64_t i = 0; i < n; ++i)
        bad += data[i] != pattern_byte(offset + i);
    return bad;
}

} // namespace peerproto
