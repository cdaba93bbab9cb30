// Small holds of datagrams that came before what they are for (a channel
// about to start, a session about to be made): fixed arrays of entries with
// `bytes` and `length`, kept in the order they came.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>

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
