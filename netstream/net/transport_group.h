// The group-mode receive threads: the broadcast socket and the group-port
// socket, which feed the two record mailboxes of the handshake thread.
//
// Broadcast socket (hellos and key records sent to it, and announces sent
// straight to it): every datagram of at most NETSTREAM_SHORT_RECORD bytes
// goes to the short-record mailbox, every longer one to the long-record
// mailbox (sender zero, type = source IPv4 address, subtype = source port,
// payload = the datagram).
//
// Group-port socket (announces broadcast to the eight group ports): a
// datagram from this transport's unicast endpoint, or from the broadcast
// socket of any transport of the node, is the node's own and dropped; an
// announce goes, once each, to the short-record mailbox of every transport
// of the node whose interface subnet holds its source; anything longer
// than an announce is dropped (nothing but announces is sent to the group
// ports).
//
// A source that sends more than NETSTREAM_LIMIT_ARRIVALS allows (far more
// than any node sends) has the rest of its datagrams dropped here, so that a
// flood from one address cannot fill the mailboxes for everybody else.
//
// Both threads wait up to NETSTREAM_GROUP_WAIT_MS for a datagram, so they
// notice the transport's close within that time. No error ends them:
// transient errors and oversized datagrams (dropped whole) are counted on
// the socket; any other error is counted (group_errors), reported once per
// run of errors with interface event 3, and the thread reads again after a
// short pause. A full mailbox drops the datagram (mailbox_dropped).
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct netstream_transport;

// Longest wait for one datagram, ms.
constexpr unsigned NETSTREAM_GROUP_WAIT_MS = 250;

// One read of the broadcast socket into buffer (at least 1440 bytes),
// waiting up to wait_ms: the datagram goes to its mailbox as above.
//   netresult_ok: a datagram was read (and posted or dropped);
//   netresult_nothing_now: nothing came (or an empty, transient or oversized
//     one that was skipped);
//   netresult_refused: a socket error;
//   netresult_bad_argument: null transport or buffer, no broadcast socket.
int32_t netstream_bcast_recv_step(netstream_transport* transport, uint8_t* buffer, unsigned wait_ms);

// One read of the group-port socket, as above.
int32_t netstream_group_recv_step(netstream_transport* transport, uint8_t* buffer, unsigned wait_ms);

// Bodies of the two threads (context[0]: the transport). Loop while the
// transport runs; answer 0 (1 for a missing transport or socket).
uint32_t netstream_bcast_recv_thread(void* context[2]);
uint32_t netstream_group_recv_thread(void* context[2]);

// Starts the broadcast receive thread and, with a group-port socket, the
// group-port receive thread. netresult_ok; netresult_bad_argument for null;
// netresult_refused when a thread cannot be started.
int32_t netstream_group_receive_start(netstream_transport* transport);
