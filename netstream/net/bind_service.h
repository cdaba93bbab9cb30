// The binding service: carries the session engine's binding negotiation
// between two nodes.
//
// For every peer session it opens the stream "p2p.bnd.strm" with a record
// channel (a sender and a receiver) and exchanges bind records over it. On
// the local side it takes the binding commands 0x3000 to 0x3005 of the
// command topic and the channel lists of the engine's media signal (0x5000 to
// 0x5002), and hands every received record to the engine as a synchronous
// control request through its control callback (0x5406 to 0x540F). Offers go out
// once a second until they are answered or their deadline passes; an offer
// that reaches a busy engine is answered with a busy record.
//
// Events on the event topic: 0x1000 when a bind session is created, 0x1001
// when it is destroyed (payload p2p_bind_session_event). One service per
// process; it needs the stream core, the runtime's command topic, the media
// signal of its configuration and the callbacks through which the process
// that starts it (the engine) answers control requests and takes events.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct p2p_bind_service;

// The stream every bind session runs on.
constexpr const char* P2P_BIND_STREAM = "p2p.bnd.strm";

// Role flags.
constexpr int32_t P2P_BIND_ROLE_OFFER = 0x1;  // may send offers
constexpr int32_t P2P_BIND_ROLE_SERVE = 0x2;  // serves offers

// The least protocol level of a peer whose offers and answers are taken.
constexpr int32_t P2P_BIND_LEVEL_MIN = 4;

// Commands of the command topic (payload: an engine_session_desc).
enum p2p_bind_command_e : uint32_t {
    p2p_bind_cmd_offer_code = 0x3000,       // offer a binding (after media request 0x5000)
    p2p_bind_cmd_answer_code = 0x3001,      // answer one (after media request 0x5001)
    p2p_bind_cmd_drop_code = 0x3002,        // drop a binding
    p2p_bind_cmd_refuse_code = 0x3003,      // refuse an offer
    p2p_bind_cmd_announce_code = 0x3004,    // announce a broadcast (after a global 0x5000)
    p2p_bind_cmd_announce_end_code = 0x3005,// end a broadcast
};

// Requests of the media signal (data: an engine_channel_list, first extra
// argument: the engine_address_set of the binding).
enum p2p_bind_media_e : uint32_t {
    p2p_bind_media_offer_list = 0x5000,     // register an offer list
    p2p_bind_media_answer_list = 0x5001,    // register an answer list
    p2p_bind_media_update = 0x5002,         // send a channel update
};

// Control requests the service hands the engine.
enum p2p_bind_control_e : uint32_t {
    p2p_bind_ctl_incompatible = 0x5406,     // descriptor, state 1: the peer's protocol level is too low
    p2p_bind_ctl_offer = 0x5407,            // channel table of a received offer; -79 = engine busy
    p2p_bind_ctl_answer = 0x5408,           // channel table of a received answer
    p2p_bind_ctl_confirm = 0x5409,          // channel table of a received confirm (no channels)
    p2p_bind_ctl_busy = 0x540A,             // descriptor, state 1: the peer is busy
    p2p_bind_ctl_refused = 0x540B,          // descriptor, state 1: the peer refused
    p2p_bind_ctl_update = 0x540C,           // channel table of a received channel update
    p2p_bind_ctl_announce = 0x540D,         // descriptor, state 2: a peer's broadcast announced
    p2p_bind_ctl_announce_end = 0x540E,     // descriptor, state 2: a peer's broadcast ended
    p2p_bind_ctl_state = 0x540F,            // descriptor: binding state report (p2p_bind_state_e)
};

// States of a binding state report (0x540F).
enum p2p_bind_state_e : int32_t {
    p2p_bind_state_failed = 0,              // a record failed, or an offer's deadline passed
    p2p_bind_state_pending_lost = 1,        // the peer went away with an offer of ours pending
    p2p_bind_state_dropped = 2,             // a drop was received, or the peer went away with an offer of its own
};

// Events on the event topic.
enum p2p_bind_event_e : uint32_t {
    p2p_bind_event_session_up = 0x1000,
    p2p_bind_event_session_gone = 0x1001,
};

// Payload of 0x1000 and 0x1001, 408 bytes.
struct p2p_bind_session_event {
    netxid endpoint_id;
    netxid node_id;
    netxid stream_name;  // "p2p.bnd.strm"
};
static_assert(sizeof(p2p_bind_session_event) == 408, "bind session event layout");

// Timings; zero fields take the defaults in brackets. Tests shorten them.
struct p2p_bind_timing {
    uint64_t resend_ms;          // an unanswered offer goes again this often (1,000)
    uint64_t offer_deadline_ms;  // an offer unanswered this long is given up (60,000)
    uint64_t seen_hold_ms;       // a dropped or refused offer is ignored this long (90,000)
};

// Most offers remembered per peer session: the oldest unmarked ones go first
// when a new one would pass the cap.
constexpr uint64_t P2P_BIND_SEEN_MAX = 256;

// What the service asks of the process that starts it. Every function is
// set; each gets user_data back first and may run on any of the service's
// threads.
struct p2p_bind_callbacks {
    // Hands the engine one control request (p2p_bind_control_e) and waits
    // for its answer: the body is an engine_session_desc, or for 0x5407,
    // 0x5408, 0x5409 and 0x540C an engine_channel_table. The engine's answer
    // (-79: busy); netresult_refused when there is no engine to ask.
    int32_t (*control)(void* user_data, uint32_t code, const void* body, uint64_t length);
    // Posts one event (p2p_bind_event_e) on the event topic: the message's
    // sequence number, 0 when it was not posted.
    uint64_t (*post_event)(void* user_data, uint32_t code, const void* payload, uint64_t length);
    void* user_data;
};

struct p2p_bind_service_config {
    int32_t roles;               // P2P_BIND_ROLE_*; non-zero
    int32_t p2p_parameter;       // binding parameter of "p2p.bnd.%08X.chnl" bindings
    int32_t p2m_parameter;       // binding parameter of "p2m.bnd.%08X.chnl" bindings
    p2p_bind_timing timing;
    netxid media_signal;         // the signal of the channel lists (p2p_bind_media_e)
    p2p_bind_callbacks callbacks;
};

// Creates the service: its tables, its media signal connection, its stream
// acceptor and peer listener on the stream core, its command-topic
// subscription and its queue. Null when the roles are zero, a callback is
// missing, or any part cannot be made (nothing is left).
p2p_bind_service* p2p_bind_service_create(const p2p_bind_service_config* config);

// Tears the service down (every bind session closed, every resend stopped)
// and clears *slot; nothing for null.
void p2p_bind_service_destroy(p2p_bind_service** slot);

// What the tests and the fuzz targets reach without a network.

// Carries out one binding command (0x3000 to 0x3005) at once on the calling
// thread, as the service queue would: the command's result, with 0x540F
// reported for a non-zero result of 0x3000 or 0x3001 as usual.
//   0     done for at least one session
//   1     nothing matched (no session, no registered list)
//   -91   a payload shorter than a descriptor, a zero channel name, or
//         addresses 1 and 2 both zero where the command needs a peer
//   -100  a channel name of neither binding form, a missing role, or
//         addresses 1 or 2 zero for an answer
//   netresult_no for any other code
int32_t p2p_bind_command_run(p2p_bind_service* service, uint32_t code, const void* payload, uint64_t length);

// Makes a bind session for a peer without opening its stream: its record
// channel on "p2p.bnd.strm" and event 0x1000. netresult_ok (also when it
// exists); netresult_refused when it cannot be made.
int32_t p2p_bind_session_add(p2p_bind_service* service, const netxid* endpoint_id, const netxid* node_id,
                             int32_t level);

// Hands one decoded record of that session to the engine at once on the
// calling thread, as the service queue would. netresult_ok when it was
// handled (a failure is answered to the peer and reported to the engine);
// netresult_no for an unknown session; netresult_bad_argument for a record
// whose length, size field and entries disagree (it is dropped unseen).
int32_t p2p_bind_dispatch(p2p_bind_service* service, const netxid* endpoint_id, const void* record,
                          uint64_t length);

// Offers of that session remembered as seen (-1 for an unknown session).
int64_t p2p_bind_seen_count(p2p_bind_service* service, const netxid* endpoint_id);
// The record-channel sender of that session (0 for an unknown session).
uint64_t p2p_bind_session_sender(p2p_bind_service* service, const netxid* endpoint_id);
// Bind sessions of the service.
uint32_t p2p_bind_session_count(p2p_bind_service* service);

// The stream-core listeners the service registers.
int32_t p2p_bind_on_peer_state(void* report, void* result);
int32_t p2p_bind_accept_stream(void* request, void* result);
