// Rate limits of admission work, per source IPv4 address and transport-wide.
//
// Every step of the handshake that a stranger can trigger and that costs the
// node something worth stealing (an RSA operation, a 558-byte hello sent to
// an address nobody vouched for) first takes a token from two token buckets:
// one for the datagram's source IPv4 address and one shared by the whole
// transport. A step that finds either bucket empty is not done: the caller
// drops the record (the sender's retries come through once tokens are back)
// or, for replies it owes a known node, defers them to a later round.
//
// The transport-wide bucket only meters sources that are busy: an address
// the table knows whose own bucket is full (it has been quiet for a while,
// as a real peer between two hellos is) takes its token from its own bucket
// alone. So a flood spread over many addresses exhausts the shared bucket
// for itself, while a peer that speaks now and then still gets through.
//
// The per-address buckets live in a fixed table of NETSTREAM_LIMIT_SLOTS
// slots (four-way set-associative by address hash); an address that finds
// its set full takes the slot of the one that was seen longest ago, so a
// flood of sources costs no memory and can only hand an evicted address a
// fresh, full bucket. All counts are in milli-tokens so that slow refill
// rates stay exact.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/netresult.h"

constexpr unsigned NETSTREAM_LIMIT_SLOTS = 256;
constexpr unsigned NETSTREAM_LIMIT_WAYS = 4;

// Rates of one limiter: a bucket holds at most burst tokens and gains rate
// tokens per second. A rate of 0 means no limit at that level.
struct netstream_rate_limits {
    uint32_t source_burst;  // per source address
    uint32_t source_rate;
    uint32_t global_burst;  // transport-wide
    uint32_t global_rate;
};

// The limits the transport applies (see admission.h for where):
// hello and key record replies owed to a source (bound hellos to announced
// nodes, keyed peers made from anonymous hellos);
constexpr netstream_rate_limits NETSTREAM_LIMIT_REPLIES{4, 4, 64, 64};
// hello checks (one RSA public-key operation each);
constexpr netstream_rate_limits NETSTREAM_LIMIT_CHECKS{16, 16, 1024, 1024};
// key record decryptions (one RSA private-key operation each);
constexpr netstream_rate_limits NETSTREAM_LIMIT_DECRYPTS{8, 8, 64, 64};
// announced nodes made from announces (one 4 KiB SHA-256 and a table entry);
constexpr netstream_rate_limits NETSTREAM_LIMIT_ANNOUNCES{8, 4, 256, 256};
// announces sent straight to announced nodes;
constexpr netstream_rate_limits NETSTREAM_LIMIT_DIRECT{4, 4, 128, 128};
// datagrams the group receive threads put into the record mailboxes (a
// flood from one address must not fill them for everybody else).
constexpr netstream_rate_limits NETSTREAM_LIMIT_ARRIVALS{64, 64, 0, 0};

// One bucket.
struct netstream_rate_bucket {
    uint32_t address;   // network order; 0 = free slot (the global bucket ignores it)
    uint32_t milli;     // tokens x 1000
    uint64_t refill_ms; // monotonic ms of the last refill
};

struct netstream_rate_limiter {
    std::mutex lock;                                      // guards the buckets
    netstream_rate_limits limits;
    netstream_rate_bucket global;
    netstream_rate_bucket slots[NETSTREAM_LIMIT_SLOTS];
    std::atomic<uint64_t> taken;                          // tokens handed out
    std::atomic<uint64_t> refused;                        // takes refused
};

// Sets the limits and fills every bucket (a restart of the node must not
// start out throttled). netresult_ok; netresult_bad_argument for nulls.
int32_t netstream_rate_init(netstream_rate_limiter* limiter, const netstream_rate_limits* limits);

// Takes one token for address at monotonic time now_ms from the address's
// bucket and, unless skip_global or the address is a known quiet one (see
// above), from the transport-wide one; nothing is taken unless both have
// one.
//   netresult_ok: taken, go ahead;
//   netresult_busy (-92): a bucket is empty, do not do the work (counted);
//   netresult_bad_argument: null limiter.
int32_t netstream_rate_take(netstream_rate_limiter* limiter, uint32_t address, uint64_t now_ms, bool skip_global);
