// Test-only impairment of outgoing datagrams: a seeded stage in the
// transport's send path that drops, duplicates, delays and reorders what a
// node sends, so that loss and delay tests give the same datagram sequence
// on every run. The kernel here has no netem; the rig's nftables rule gives
// random loss only, and not repeatably.
//
// Nothing creates a stage unless a test asks for one (netstream_transport_
// impair, netstream_node_impair); a transport without one sends directly and
// pays one pointer load per batch.
//
// Decisions: the n-th datagram submitted to a stage (n counts from 0 after
// every netimpair_configure) gets its fate from a counter-based generator of
// (seed, n) alone, so the same seed and the same sequence of submissions give
// the same fates, whatever the timing.
//
// Time: every datagram leaves delay_ms after its submission, never earlier.
// A stage with its own thread reads the monotonic clock in nanoseconds and
// keeps its due times at that grain; a manual stage counts in the caller's
// whole milliseconds.
//
// Order: datagrams keep their submission order except those drawn for
// reordering, which are held back until 1..reorder_span later datagrams have
// been submitted and then leave right after the last of those (or, when no
// further datagram comes, hold_ms after their own due time). A duplicate
// leaves right after its original. Order therefore depends on the seed and
// the submission order, not on the scheduling of threads.
//
// Statuses: netresult_ok; netresult_bad_argument for null pointers, zero
// lengths and values out of range; netresult_no_resource when out of memory
// or when the stage already holds its maximum of datagrams (the datagram is
// dropped and counted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/netresult.h"

struct netstream_udp_socket;

// Largest values a configuration may hold.
constexpr uint32_t NETIMPAIR_MAX_DELAY_MS = 10000;
constexpr uint32_t NETIMPAIR_MAX_HOLD_MS = 10000;
constexpr uint32_t NETIMPAIR_MAX_SPAN = 64;
constexpr uint32_t NETIMPAIR_PERMILLE = 1000;
// Datagrams a stage keeps waiting at most; beyond it new ones are dropped.
constexpr size_t NETIMPAIR_MAX_HELD = 65536;
// Largest datagram a stage takes (the transport never sends more than 1440).
constexpr size_t NETIMPAIR_MAX_DATAGRAM = 65507;

struct netimpair_config {
    uint64_t seed;               // fates are a function of (seed, datagram number)
    uint32_t delay_ms;           // added to every datagram, 0..NETIMPAIR_MAX_DELAY_MS
    uint32_t drop_permille;      // share dropped, 0..1000
    uint32_t duplicate_permille; // share sent twice, 0..1000
    uint32_t reorder_permille;   // share held back behind later datagrams, 0..1000
    uint32_t reorder_span;       // a held datagram waits for 1..span later ones (0 counts as 1), at most NETIMPAIR_MAX_SPAN
    uint32_t hold_ms;            // longest extra hold when no later datagram comes; 0 gives 50 ms
};

// The fate of one datagram.
struct netimpair_fate {
    bool drop;          // never sent (no duplicate either)
    bool duplicate;     // sent twice, the copy right after the original
    uint32_t hold_back; // 0: in order; else leaves after this many later datagrams
};

// Fills *out with the fate of datagram number index under cfg. A pure
// function: the same arguments always give the same fate.
// netresult_ok; netresult_bad_argument for null pointers or a configuration
// out of range (netimpair_config_check).
int32_t netimpair_fate_of(const netimpair_config* cfg, uint64_t index, netimpair_fate* out);

// netresult_ok when every field of cfg is in range, else
// netresult_bad_argument (also for null).
int32_t netimpair_config_check(const netimpair_config* cfg);

// Where released datagrams go: the transport's socket send, or a test's sink.
// Runs with the stage's lock held, in release order; must not call back into
// the stage.
using netimpair_output_fn = void (*)(void* context, netstream_udp_socket* socket, const uint8_t* data,
                                     size_t length, uint32_t address, uint16_t port);

// Counters of a stage since its creation.
struct netimpair_stats {
    uint64_t submitted;  // datagrams handed to the stage
    uint64_t dropped;    // dropped by their fate
    uint64_t duplicated; // extra copies made
    uint64_t reordered;  // datagrams held back behind later ones
    uint64_t released;   // datagrams handed to the output (copies included)
    uint64_t overflow;   // dropped because the stage was full
    uint64_t discarded;  // still waiting when the stage was destroyed
};

struct netimpair;

// A stage with configuration cfg whose released datagrams go to output.
// With own_thread, a thread of the stage releases datagrams when they are
// due (monotonic clock); without it, the caller drives time itself with
// netimpair_release_due (tests with a virtual clock).
// netresult_ok and *out; netresult_bad_argument for null out, cfg or output,
// or a configuration out of range; netresult_no_resource when memory or the
// thread cannot be had. *out is nullptr on failure.
int32_t netimpair_create(netimpair** out, const netimpair_config* cfg, netimpair_output_fn output, void* context,
                         bool own_thread);

// Stops the stage's thread, discards what still waits (counted), frees the
// stage and clears *stage. Null-safe.
void netimpair_destroy(netimpair** stage);

// Replaces the configuration and restarts the datagram numbering at 0.
// Datagrams already waiting keep their times. A stage configured with
// active = false passes every datagram straight to the output, in order
// behind what still waits.
// netresult_ok; netresult_bad_argument for null pointers or a configuration
// out of range.
int32_t netimpair_configure(netimpair* stage, const netimpair_config* cfg, bool active);

// True when the stage impairs (false for null or a stage switched off).
bool netimpair_active(const netimpair* stage);

// Hands one datagram (copied) to the stage at time now_ms (monotonic
// milliseconds; stages with their own thread ignore it and read the clock).
// A datagram that is due at once and has nothing waiting before it goes to
// the output before the call returns.
// netresult_ok (also for a datagram its fate drops); netresult_bad_argument
// for null stage or data, length 0 or above NETIMPAIR_MAX_DATAGRAM;
// netresult_no_resource when the stage is full or out of memory (dropped,
// counted).
int32_t netimpair_submit(netimpair* stage, netstream_udp_socket* socket, const uint8_t* data, size_t length,
                         uint32_t address, uint16_t port, uint64_t now_ms);

// Releases, in order, every datagram due at now_ms. The number released, 0
// for null.
size_t netimpair_release_due(netimpair* stage, uint64_t now_ms);

// Lets every held-back datagram go now, behind everything already waiting
// and in submission order, instead of at the end of its hold. A test calls it
// after its last datagram, so that how long the run took does not matter.
// The number of datagrams released from hold (0 for null).
size_t netimpair_flush(netimpair* stage);

// The earliest time at which a waiting datagram becomes due, in
// milliseconds rounded up, or UINT64_MAX when none waits (or for null).
uint64_t netimpair_next_due(netimpair* stage);

// Datagrams waiting in the stage (0 for null).
size_t netimpair_pending(netimpair* stage);

// A copy of the counters. netresult_ok, or netresult_bad_argument for nulls.
int32_t netimpair_get_stats(netimpair* stage, netimpair_stats* out);
