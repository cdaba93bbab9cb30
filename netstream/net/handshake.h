// The handshake thread of a group-mode transport.
//
// One thread per group-mode transport turns the records that the broadcast
// and group-port receive threads leave in the two record mailboxes
// (transport_group.h) into announced nodes and peers, announces the node
// itself, sends bound hellos to newly announced nodes, resends key records
// and retires strangers whose time is up. It loops every round (100 ms) and
// acts when one of its own time stamps has passed, all of them zero at
// start, so its first round does everything at once:
//   - every drain period (200 ms): the short-record mailbox (announces) and
//     the long-record mailbox (hellos, key records);
//   - every expiry pass (30 s): announced nodes and peers past their expiry
//     time that are not established go (peers with event 3);
//   - at every announce time: the announce to the eight group endpoints and,
//     with a group-port socket, straight to every announced node that is not
//     established and past its direct announce time (rate limited);
//   - at every hello time, or at once when the transport's send-hellos flag
//     is set: the bound hello to every announced node whose new flag is set
//     (rate limited per address: a node over its limit keeps its flag and
//     gets its hello in a later round);
//   - when key records are pending, at most every key pass period: the key
//     record resend pass (admission.h).
// Periods come from the configuration's timing record (node_config.h).
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct netstream_transport;
struct netstream_node_config;

// The next announce interval of an announce class, ms: class 1 500..1500,
// 2 1000..3000, 3 1500..5000 (steps of 10 ms, from netrand_u64), any other
// 500; a fixed announce_ms of the configuration's timing wins. 500 for null.
uint64_t netstream_announce_interval(const netstream_node_config* config);

// The next hello interval, ms: 100..500 in steps of 10, or the timing's
// fixed hello_ms. 100 for null.
uint64_t netstream_hello_interval(const netstream_node_config* config);

// One drain of the short-record mailbox: every announce is accepted
// (netcrypto_accept_announce) while the announced-node table has room.
// Answers how many records were taken off (0 for null).
uint32_t netstream_drain_short_records(netstream_transport* transport);

// One drain of the long-record mailbox: a record whose first 32 bytes name
// an announced node is checked as a bound hello (558 bytes) or a bound key
// record (288 bytes); one that names no announced node is dropped; one that
// fails every check has its node group id posted to the unhandled-record
// mailbox (at most NETSTREAM_UNHANDLED_MAX wait there). Answers how many
// records were taken off (0 for null).
uint32_t netstream_drain_long_records(netstream_transport* transport);
// Tells the handshake thread that a record waits in one of its mailboxes:
// it drains them at once instead of at its next periodic drain.
void netstream_records_posted(netstream_transport* transport);

// The expiry pass at monotonic time now_ms. Nothing for null.
void netstream_expiry_pass(netstream_transport* transport, uint64_t now_ms);

// Sends the bound hello to every announced node whose new flag is set
// (see above). Answers how many hellos were posted (0 for null).
uint32_t netstream_send_hellos(netstream_transport* transport);

// Body of the handshake thread (context[0]: the transport). Loops while the
// transport runs; answers 0 (1 for a missing transport).
uint32_t netstream_handshake_thread(void* context[2]);
