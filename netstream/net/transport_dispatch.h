// The receive pipeline after the receive threads: the processing thread,
// the dispatch queue's handler, and the hand-off to the peers' queues.
//
// The processing thread waits on the wake event (set by the receive threads
// at NETSTREAM_WAKE_AT waiting datagrams and by a 20 ms tick), takes every
// entry waiting in ring A under the ring lock into ring B and posts ring B
// as one batch to the dispatch queue. The dispatch queue's handler, on the
// transport scheduler, cuts the batch into chunks of NETSTREAM_SORT_ENTRIES,
// sorts each chunk by source (stable: one peer's datagrams keep their order)
// and hands every run of one source on:
//   - a peer at that source: the run goes to the peer's queue as one batch,
//     every entry's sender being the peer's endpoint id; from there the
//     peer's queue hands it to the configuration's data callback, the hook
//     through which the stream core feeds the peer's channel manager. When
//     nothing of the peer waits in its queue, the dispatch queue's handler
//     hands the run to the data callback itself, in the same order, and no
//     worker is woken for it; a direct call of netstream_dispatch_batch
//     from elsewhere always posts. A peer marked closing is closed now and
//     its run treated as a stranger's;
//   - no peer, group mode: dropped (strangers speak to the broadcast socket);
//   - no peer, connect mode: each datagram of at least 288 bytes is a
//     handshake record: an anonymous hello (configuration flag 0x1; the
//     first source admitted this way becomes the transport's first peer),
//     failing that an anonymous key record (flag 0x2); shorter ones are
//     dropped.
// Every entry carries the 32-byte datagram header followed by the datagram:
// source IPv4 address in its type field, source port in its subtype field.
// Nothing in the pipeline ends on a bad datagram; what is dropped is counted
// (transport.h, netstream_handshake_counters).
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct netstream_transport;
struct netqueue_entry;

// Period of the processing thread's tick, ms.
constexpr uint32_t NETSTREAM_PROCESS_TICK_MS = 20;
// Smallest datagram examined as a handshake record in connect mode.
constexpr uint64_t NETSTREAM_HANDSHAKE_MIN = 288;

// The tick's timer callback (context[0]: the transport): sets the wake event.
void netstream_process_tick(void** context);

// Moves every entry waiting in ring A into ring B and posts them as one batch
// to the dispatch queue. Answers how many were moved (0 for null or an empty
// ring); a batch the queue does not take is dropped and counted.
uint32_t netstream_process_ring(netstream_transport* transport);

// Body of the processing thread (context[0]: the transport). Loops while the
// transport runs; answers 0 (1 for a missing transport).
uint32_t netstream_process_thread(void* context[2]);

// Starts the processing thread and the tick. netresult_ok;
// netresult_bad_argument for null; netresult_refused when either cannot be
// started (what was started stays for the transport's close).
int32_t netstream_process_start(netstream_transport* transport);

// The dispatcher's order: source IPv4 address bytes, then port bytes, as six
// unsigned bytes. Negative, 0 or positive; nulls sort first.
int netstream_compare_source(const netqueue_entry* a, const netqueue_entry* b);

// Sorts entries by netstream_compare_source, keeping the order of entries
// of one source, using scratch (count entries) as working space.
// netresult_ok; netresult_bad_argument for nulls with a count.
int32_t netstream_sort_by_source(netqueue_entry* entries, netqueue_entry* scratch, uint64_t count);

// Hands on count entries sorted by source (see above); scratch holds at
// least count entries. netresult_ok; netresult_bad_argument for nulls with a
// count.
int32_t netstream_dispatch_batch(netstream_transport* transport, const netqueue_entry* sorted, uint64_t count,
                                 netqueue_entry* scratch);

// Handler of the dispatch queue (context[0]: the transport): sorts and
// dispatches the batch in chunks. Always 0: the pipeline never stops on a
// batch.
int netstream_dispatch_queue_handler(const netqueue_entry* batch, uint64_t* count, void** context);
