// Small holds of datagrams that came before what they are for (a channel
// about to start, a session about to be made): fixed arrays of entries with
// `bytes` and `length`, kept in the order they came.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>

// The clock of both holds: milliseconds of a monotonic clock, by which an
// entry is let go once it was kept too long. Without a hook (fn nullptr) it
// is nettime_mono_ms. Tests install a clock they hold still or move by hand,
// so that what a hold hands over does not depend on how long a loaded
// machine takes from a datagram's arrival to its session or channel. Set it
// while no hold is in use.
using netstream_held_clock_fn = uint64_t (*)(void* context);
void netstream_held_set_clock(netstream_held_clock_fn fn, void* context);
// The clock's current reading.
uint64_t netstream_held_now_ms();

// Drops the entries that match, wiping their bytes and calling dropped()
// for each, and closes the gaps keeping the others' order. The number of
// entries left.
template <typename Entry, typename Match, typename Dropped>
uint32_t netstream_held_drop_if(Entry* entries, uint32_t count, Match match, Dropped dropped)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (match(entries[i])) {
            OPENSSL_cleanse(entries[i].bytes, entries[i].length);
            dropped();
        } else {
            if (kept != i)
                entries[kept] = entries[i];
            ++kept;
        }
    }
    return kept;
}
