// The unicast receive threads of a transport and their hand-off to the
// receive pipeline.
//
// Four threads, one per unicast socket, read datagrams in batches and copy
// them into ring A of the transport under the ring lock. Between batches a
// thread waits for its socket a second at a time (a datagram ends the wait
// at once, and so does the transport's close, through its stop
// descriptor), so that an idle transport wakes its threads about four times
// a second and a busy one once per batch, never for a wait that ran out
// between two datagrams; without a stop descriptor the wait adapts (10 ms,
// down to 0.5 ms while datagrams keep coming) so that the close is seen
// soon. At NETSTREAM_WAKE_AT waiting entries they set the wake event. From ring A
// the receive pipeline (processing thread, dispatch queue, peer queues) takes
// them on; it starts and stops with the transport.
//
// Errors never end a receive thread: would-block and the transient errors
// (ICMP reports about earlier datagrams, firewall drops, short memory) are
// counted on the socket and the loop goes on; a datagram longer than the
// buffer is dropped whole and counted; any other socket error is counted on
// the transport, reported once per run of errors with interface event 3, and
// the thread waits a little and reads again, so that a socket which recovers
// is read again and a thread is never lost to one bad moment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/nethost.h"
#include "runtime/netresult.h"

struct netstream_transport;

// Buffers of one receive thread and the most datagrams of one batch.
constexpr unsigned NETSTREAM_RECEIVE_BATCH = 64;
// Waiting entries at which the receive threads wake the processing thread.
constexpr uint32_t NETSTREAM_WAKE_AT = 32;
// Bounds of the adaptive receive wait (a thread without a stop descriptor),
// in nanoseconds.
constexpr int64_t NETSTREAM_RECEIVE_WAIT_MAX_NS = 10000000;
constexpr int64_t NETSTREAM_RECEIVE_WAIT_MIN_NS = 500000;
// Wait of a receive thread the stop descriptor can end.
constexpr int64_t NETSTREAM_RECEIVE_IDLE_WAIT_NS = 1000000000;
// Pause of a receive thread after a socket error, ms.
constexpr unsigned NETSTREAM_RECEIVE_ERROR_PAUSE_MS = 20;

// The next receive wait: halved (not below 0.5 ms) after a batch that
// brought datagrams, doubled (not above 10 ms) after one that did not.
int64_t netstream_receive_wait_next(int64_t wait_ns, bool received);

// Receives a batch on socket into buffers (netudp_datagram of
// NETSTREAM_RECEIVE_BUFFER bytes; capacity 1440): reads without waiting as
// long as datagrams are ready, at most *count, taking all that wait in one
// system call; only when none was ready at the first read, waits once up to
// timeout_ns for one, then takes it and every other that came meanwhile;
// stops early once timeout_ns has passed since the batch began. The
// transport's receive stop ends the wait too (then nothing arrived). Each buffer
// filled gets the sender's address and port, the time and its length.
//   netresult_ok: *count datagrams received;
//   netresult_no (1): nothing arrived (*count = 0);
//   netresult_refused: a socket error before anything arrived (*count = 0;
//     the receive thread reports it with interface event 3);
//   netresult_bad_argument (-91): null transport, socket, buffers or count,
//     or a count of 0.
// Datagrams longer than 1440 bytes and transient errors are counted on the
// socket and skipped.
int32_t netstream_udp_receive_batch(netstream_transport* transport, netstream_udp_socket* socket,
                                    netudp_datagram** buffers, uint64_t* count, int64_t timeout_ns);

// Copies received datagrams into ring A under the ring lock, as long as
// fewer than NETSTREAM_RING_ENTRIES entries wait (the rest is dropped and
// counted in ring_dropped), and sets the wake event when NETSTREAM_WAKE_AT or
// more wait. Updates the receive statistics. Answers how many were taken (0
// for null arguments).
uint32_t netstream_receive_handoff(netstream_transport* transport, netudp_datagram* const* buffers, uint64_t count);

// Body of the receive thread of unicast socket slot (context[0]: the
// transport, context[1]: the slot 0..3 as an integer). Loops while the
// transport runs.
uint32_t netstream_recv_thread(void* context[2]);

// Starts the receive threads of the four unicast sockets. netresult_ok;
// netresult_bad_argument for null; netresult_refused when a thread cannot be
// started (those started stay; netstream_receive_stop joins them).
int32_t netstream_receive_start(netstream_transport* transport);

// Ends the receive threads' waits and joins them (the running flag must be
// clear). Null-safe.
void netstream_receive_stop(netstream_transport* transport);
