/*
 * Carries out the binding handshake between this node and its peers. Commands from the command
 * topic and records from the peers' streams are posted to one service queue, which turns commands
 * into bind records for the peer and records into control requests to the engine. Offer and answer
 * lists come in by the media signal and must be registered before a command can send them. Resend
 * tasks, media signals and peer reports work outside the queue on the same sessions, so each
 * session guards its collections with its own lock, which must be free whenever a task is
 * cancelled.
 */
#include "net/bind_service.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/bind_record.h"
#include "net/binding_records.h"
#include "net/binding_names.h"
#include "net/record_channel.h"
#include "net/stream_api.h"
#include "runtime/netmailbox.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/netstep.h"
#include "runtime/netsignal.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"

namespace {

// With the defaults an offer goes out about once a second for a minute, some sixty times, before
// it is given up.
constexpr uint64_t DEFAULT_RESEND_MS = 1000;
constexpr uint64_t DEFAULT_OFFER_DEADLINE_MS = 60000;
// Longer than the offer deadline on purpose of the hold: an offer dropped 10 s after it began is
// ignored until 100 s, while its sender, on the same defaults, stops resending at 60 s.
constexpr uint64_t DEFAULT_SEEN_HOLD_MS = 90000;
constexpr uint64_t STREAM_BUFFER = 0x8000;
constexpr uint32_t STREAM_CLASS = 0x10;
constexpr uint32_t STREAM_MODE = 3;          // the reliable channel
constexpr uint32_t QUEUE_COMMAND = 0;
constexpr uint32_t QUEUE_RECORD = 1;
constexpr int32_t PARAMETER_NONE = -1;
constexpr int32_t ENGINE_BUSY = -79;

// Keys of the per-session collections: the 32 raw bytes of a name.
using name_key = std::string;

// The length is passed explicitly, so zero bytes inside a name stay part of the key. Keys compare
// byte by byte, which is why names from commands, signals and records are normalized before they
// get here.
name_key key_of(const uint8_t raw[NETXID_SIZE])
{
    return name_key(reinterpret_cast<const char*>(raw), NETXID_SIZE);
}

name_key key_of(const netxid& x)
{
    return key_of(x.raw);
}

// A registered offer or answer list.
struct bind_channels {
    engine_channel_list* list = nullptr;  // from the records' pool
    engine_address_set set{};
    // Also the proof of ownership: offer_task goes on only while this still equals its own id, so
    // clearing or replacing the value stops a pass that has not yet taken the lock.
    uint64_t resend_task = 0;             // 0 = none
    uint8_t text[SESSION_TEXT_SIZE]{};
    // Set by cmd_offer, together with the text and the full address set; a list that is merely
    // registered has none of them yet.
    uint64_t deadline = 0;                // monotonic ms

    bind_channels() = default;
    // The destructor frees the list, so a copy would free it twice.
    bind_channels(const bind_channels&) = delete;
    bind_channels& operator=(const bind_channels&) = delete;
    ~bind_channels()
    {
        void* block = list;
        engine_channel_free(&block);
    }
};

// A seen or pending offer.
struct bind_offer {
    engine_address_set set{};
    // In seen entries a nonzero value makes seen_check ignore the offer, and seen_expire sets it
    // once.
    uint64_t expiry = 0;                  // 0 = live; seen entries: end of the hold after a drop or refuse
    uint64_t added = 0;                   // monotonic ms
};

using channel_map = std::map<name_key, std::unique_ptr<bind_channels>>;

// Item data of the session table (key: the endpoint id, second: the peer's
// node id).
struct bind_session {
    // Not recursive, and offer_task takes it: never wait for a task or walk the sessions through
    // seen_check while holding it.
    std::mutex lock;                      // guards the four collections
    std::map<name_key, bind_offer> seen;  // offers received from the peer, by sequence name
    std::map<name_key, bind_offer> pending; // offers this node started to the peer, by sequence name
    channel_map offers;                   // offer lists, by binding channel name
    channel_map answers;                  // answer lists, by binding channel name
    // Zero from the insertion until session_open_channel has run. Other threads can already find
    // the session in that time, hence the atomic.
    std::atomic<uint64_t> sender{0};      // set once the session is in the table
    std::atomic<uint64_t> receiver{0};
    int32_t level = 0;                    // the peer's protocol level
    // Exchanged to false by whoever posts the end event, so several paths can try and one
    // succeeds.
    std::atomic<bool> up{false};          // 0x1000 posted and 0x1001 not yet
    netxid endpoint_id{};
    netxid node_id{};
};

struct session_item {
    // Must stay the first member: the table deals in nettable_item pointers and session_of casts
    // them straight to session_item.
    nettable_item hdr;
    bind_session session;
};

bind_session* session_of(nettable_item* item)
{
    return &reinterpret_cast<session_item*>(item)->session;
}

// Carries the arguments of nettable_insert to session_construct. The pointers borrow the caller's
// ids, and the constructor copies what they point to.
struct session_args {
    const netxid* endpoint_id;
    const netxid* node_id;
    int32_t level;
};

uint64_t now_ms()
{
    return nettime_mono_ms();
}

} // namespace

// The service's whole state. It is created zeroed, and a handle that is still zero means that step
// of the creation was not reached, which is how destruction knows what to undo.
struct p2p_bind_service {
    netxid scheduler_name;                // the default scheduler
    netxid command_topic;
    netxid media_signal;
    p2p_bind_callbacks callbacks;
    nettable* sessions;                   // bind_session items
    // Bits: the offer bit is needed to start offers, the serve bit to act on received offers and
    // confirms.
    int32_t roles;
    int32_t p2p_parameter;
    int32_t p2m_parameter;
    p2p_bind_timing timing;               // defaults filled in
    // Held by cmd_broadcast for as long as it sends from a global list, so a replacement cannot
    // free the list under it.
    std::mutex global_lock;               // guards the two global tables
    channel_map global_offers;            // lists registered for no particular peer
    channel_map global_answers;
    uint64_t acceptor;                    // stream core table 6
    uint64_t peer_listener;               // stream core table 0
    uint64_t command_key;
    uint64_t media_connection;
    std::shared_mutex queue_lock;         // posters share it; destruction takes it alone
    netservice_queue* queue;              // commands and received records, one at a time
};

namespace {

// Word 0 of the context holds the service in each registration made here: queue, receiver,
// listeners, signal, topic and task.
p2p_bind_service* service_of(void* const* context)
{
    return static_cast<p2p_bind_service*>(context[0]);
}

// The binding parameter of a channel name's form, or false for a name of
// neither form.
bool parameter_of(const p2p_bind_service* s, const netxid& channel, int32_t* out)
{
    // The p2p form is tried first and wins if a name fits both. On false, out is left as it was,
    // so offer_task and dispatch preset it to -1 and need not treat that case apart.
    if (engine_parse_p2p_binding_name(&channel) != BINDING_NAME_NONE)
        *out = s->p2p_parameter;
    else if (engine_parse_p2m_binding_name(&channel) != BINDING_NAME_NONE)
        *out = s->p2m_parameter;
    else
        return false;
    return true;
}

bool is_zero(const netxid& x)
{
    return netxid_is_empty(x.raw);
}

// A control request to the engine: its answer, -100 when there is no
// engine or nobody answers.
int32_t emit(p2p_bind_service* s, uint32_t code, const void* body, uint64_t length)
{
    // Runs on the calling thread, which may be the queue's, a resend task's or that of a peer
    // report, so the engine's handler can be entered from several threads.
    return s->callbacks.control(s->callbacks.user_data, code, body, length);
}

uint64_t post_event(p2p_bind_service* s, uint32_t code, const void* payload, uint64_t length)
{
    return s->callbacks.post_event(s->callbacks.user_data, code, payload, length);
}

int32_t emit_desc(p2p_bind_service* s, uint32_t code, int32_t state, const engine_address_set& set,
                  const uint8_t* text = nullptr)
{
    // Zeroed first, so without a text the engine sees an empty block. A given text must have all
    // SESSION_TEXT_SIZE bytes readable, since the full block is copied whatever its string length.
    engine_session_desc d{};
    d.kind = state;
    d.addresses = set;
    if (text)
        std::memcpy(d.text, text, SESSION_TEXT_SIZE);
    return emit(s, code, &d, sizeof d);
}

// The text block of a received record read as a string: at most 255
// characters up to its first zero byte, the rest zero.
void text_as_string(const uint8_t* raw, uint8_t out[SESSION_TEXT_SIZE])
{
    // The search stops one byte short of the block, so the last byte stays zero and the result is
    // terminated even when the peer sent 256 nonzero bytes: n is then 255. For "abc", a zero and
    // stray bytes, n is 3 and the stray bytes are not copied.
    std::memset(out, 0, SESSION_TEXT_SIZE);
    const void* end = std::memchr(raw, 0, SESSION_TEXT_SIZE - 1);
    const size_t n = end ? static_cast<const uint8_t*>(end) - raw : SESSION_TEXT_SIZE - 1;
    std::memcpy(out, raw, n);
}

// The session's address set for a binding: addresses 0 and 3 from the
// binding, 1 and 2 the session's own.
engine_address_set session_set(const bind_session* b, const netxid& channel, const netxid& sequence)
{
    engine_address_set set;
    // A command may name just the node or just the endpoint; taking both ids from the session
    // gives the outgoing record and the engine a complete set.
    engine_address_set_build(&set, &channel, &b->node_id, &b->endpoint_id, &sequence);
    return set;
}

// Sessions addressed by a set: address 2, when set, is the endpoint id and
// address 1, when set, the node id.
template <typename Fn>
void for_each_session(p2p_bind_service* s, const engine_address_set& set, Fn fn)
{
    const netxid& endpoint = set.address[engine_address_endpoint];
    const netxid& node = set.address[engine_address_node];
    nettable_each(s->sessions, [&](nettable_item* item) {
        // An empty address becomes null and is left out of the comparison. With both empty this
        // reaches all sessions, which the broadcast commands use; the offer, drop, refuse and
        // media paths test for that case before they come here.
        if (nettable_item_matches(s->sessions, item, is_zero(endpoint) ? nullptr : &endpoint,
                                  is_zero(node) ? nullptr : &node))
            fn(session_of(item));
        return true;
    });
}

// Stops an offer's resend task (waiting for a pass under way). The caller
// holds no session lock.
void cancel_task(p2p_bind_service* s, uint64_t task)
{
    // Cancelling waits for a running pass, and that pass may itself be waiting for the session
    // lock in offer_task, so a caller holding the lock would wait for ever. Zero is accepted so
    // that take_task's result can be passed on untested.
    if (task)
        netsched_task_cancel_named(&s->scheduler_name, task, 1);
}

// Takes the resend task of the offer list of that channel; 0 for none.
uint64_t take_task(bind_session* b, const name_key& channel)
{
    std::lock_guard<std::mutex> hold(b->lock);
    auto it = b->offers.find(channel);
    if (it == b->offers.end())
        return 0;
    // Taking the id and clearing it is one step under the lock, so two callers cannot both cancel
    // the task. The list itself stays registered and a later offer command can start it again.
    return std::exchange(it->second->resend_task, 0);
}

// Marks a seen offer dropped: it is ignored until the hold ends. Only a
// live entry is marked. The caller holds the session lock.
void seen_expire(p2p_bind_service* s, bind_session* b, const name_key& sequence)
{
    // The test for zero keeps a repeated drop from stretching the hold. With the default, a drop
    // at 5000 ms sets 95000, and a second drop at 20000 leaves it at 95000.
    auto it = b->seen.find(sequence);
    if (it != b->seen.end() && it->second.expiry == 0)
        it->second.expiry = now_ms() + s->timing.seen_hold_ms;
}

// Whether an offer is to be ignored: 1 while its sequence name is held
// after a drop; else it is remembered (when new) and 0. Entries whose hold
// ended go first, in every session, and so do unmarked ones older than the
// offer deadline: their offers are no longer resent. Past the cap, the
// oldest unmarked entry makes room (or, when all are held, the one whose
// hold ends first).
int seen_check(p2p_bind_service* s, bind_session* b, const engine_address_set& set)
{
    const uint64_t now = now_ms();
    // Locks one session at a time, b among them. That is why b's own lock is taken only after the
    // walk: the mutex is not recursive.
    nettable_each(s->sessions, [&](nettable_item* item) {
        bind_session* o = session_of(item);
        std::lock_guard<std::mutex> hold(o->lock);
        for (auto it = o->seen.begin(); it != o->seen.end();) {
            const bind_offer& e = it->second;
            // With the defaults, an unmarked entry added at 1000 goes once the clock is past
            // 61000; a marked one with expiry 95000 goes at 95000.
            const bool gone = e.expiry ? e.expiry <= now : e.added + s->timing.offer_deadline_ms < now;
            it = gone ? o->seen.erase(it) : std::next(it);
        }
        return true;
    });
    const name_key sequence = key_of(set.address[engine_address_sequence]);
    std::lock_guard<std::mutex> hold(b->lock);
    auto it = b->seen.find(sequence);
    // A live entry answers 0 like a new one, so a resent offer reaches the engine again. Its added
    // time is not renewed by the resend.
    if (it != b->seen.end())
        return it->second.expiry ? 1 : 0;
    if (b->seen.size() >= P2P_BIND_SEEN_MAX) {
        // Example: a marked entry A, then B unmarked and added at 3000, then C unmarked and added
        // at 2000. The choice moves from A to B, because unmarked goes before marked, and then to
        // C, which is older.
        auto victim = b->seen.end();
        for (auto e = b->seen.begin(); e != b->seen.end(); ++e) {
            if (victim == b->seen.end()) {
                victim = e;
                continue;
            }
            const bind_offer& v = victim->second;
            const bind_offer& c = e->second;
            // Unmarked before marked; among unmarked the oldest, among marked the
            // one released first.
            if ((v.expiry && !c.expiry) || (!v.expiry && !c.expiry && c.added < v.added) ||
                (v.expiry && c.expiry && c.expiry < v.expiry))
                victim = e;
        }
        // Removing a marked entry ends its hold early: if its offer is still being resent, the
        // next one counts as new. Hence marked entries go last.
        b->seen.erase(victim);
    }
    bind_offer entry;
    entry.set = set;
    entry.added = now;
    b->seen.emplace(sequence, entry);
    return 0;
}

int32_t send_record(bind_session* b, uint32_t type, const engine_address_set& set, const uint8_t* text,
                    int32_t parameter, const engine_channel_list* list)
{
    // A null list gives a record without entries, 344 bytes long. The channels are read from the
    // list in place, so the caller keeps the lock that guards a registered list until this
    // returns.
    return p2p_bind_record_send(b->sender, type, &set, b->level, text, parameter, list ? list->channels : nullptr,
                                list ? list->count : 0);
}

int32_t send_empty(bind_session* b, uint32_t type, const engine_address_set& set)
{
    return send_record(b, type, set, nullptr, PARAMETER_NONE, nullptr);
}

// Resend task of an offer (first identifier the endpoint id, second the
// binding channel name).
int offer_task(const netxid* scheduler, uint64_t task_id, const netxid* first, const netxid* second,
               void** context)
{
    p2p_bind_service* s = service_of(context);
    // A session that is found comes with a reader reference, which every path below has to give
    // back before the task returns.
    nettable_item* item = nettable_find_live(s->sessions, first->raw);
    if (!item)
        return netresult_refused;
    bind_session* b = session_of(item);
    int32_t result = netresult_ok;
    bool report = false;
    engine_address_set set{};
    {
        std::lock_guard<std::mutex> hold(b->lock);
        auto it = b->offers.find(key_of(*second));
        // The task can outlive its purpose: an answer, a drop, a new offer or a replaced list
        // clears or changes the stored id. Such a pass must neither send nor report a failure.
        if (it == b->offers.end() || it->second->resend_task != task_id) {
            result = netresult_refused;
        } else {
            bind_channels& c = *it->second;
            // Copied out because the engine is told only after the lock and the session reference
            // are gone.
            set = c.set;
            int32_t parameter = PARAMETER_NONE;
            parameter_of(s, c.set.address[engine_address_channel], &parameter);
            // The lock stays held through the send, since register_list could otherwise swap out
            // and free the list being read.
            const int32_t r = send_record(b, p2p_bind_offer, c.set, c.text, parameter, c.list);
            netstep_mark("bind.offer_sent");
            // Every nonzero result counts, including the positive 1 for a sender queue over its
            // limit. That one is turned into a refusal below, so the task still ends with a
            // failure.
            if (r != netresult_ok) {
                // An offer that cannot be sent is given up, and the engine
                // hears of it.
                c.resend_task = 0;
                report = true;
                result = r < 0 ? r : netresult_refused;
            } else if (now_ms() >= c.deadline) {
                // The clock is looked at after the send, so even a very short deadline lets one
                // offer out. With the defaults, the first pass at or after 60 s still sends its
                // offer and follows it with the drop, which tells the peer to stop waiting.
                c.resend_task = 0;
                send_empty(b, p2p_bind_drop, c.set);
                report = true;
                result = netresult_remove_me;
            }
        }
    }
    // From here on only copies are used, so the engine is called with neither the session lock nor
    // the reference held and may issue commands from its handler.
    nettable_release_reader(s->sessions);
    if (report)
        emit_desc(s, p2p_bind_ctl_state, p2p_bind_state_failed, set);
    // Only a pass that queued its offer before the deadline asks for another one.
    if (result == netresult_ok)
        netsched_task_rearm(scheduler, task_id, s->timing.resend_ms);
    return result;
}

// Commands.

struct command_input {
    // A private copy of the command's descriptor with normalized addresses. The accessors return
    // references into it, so it must outlive their use.
    engine_session_desc desc;
    const netxid& channel() const { return desc.addresses.address[engine_address_channel]; }
    const netxid& node() const { return desc.addresses.address[engine_address_node]; }
    const netxid& endpoint() const { return desc.addresses.address[engine_address_endpoint]; }
    const netxid& sequence() const { return desc.addresses.address[engine_address_sequence]; }
    // True when a command names no peer at all; for_each_session would then match all sessions.
    bool no_peer() const { return is_zero(node()) && is_zero(endpoint()); }
};

int32_t cmd_offer(p2p_bind_service* s, const command_input& in)
{
    int32_t parameter;
    if (is_zero(in.channel()) || in.no_peer())
        return netresult_bad_argument;
    // A node without the offer role still answers and ends bindings; starting them is refused
    // here.
    if (!parameter_of(s, in.channel(), &parameter) || !(s->roles & P2P_BIND_ROLE_OFFER))
        return netresult_refused;
    const name_key channel = key_of(in.channel());
    const name_key sequence = key_of(in.sequence());
    // Stays so when no session matches or none has an offer list for the channel. One session that
    // starts its task is enough for success, and later sessions do not undo it.
    int32_t result = netresult_no;
    for_each_session(s, in.desc.addresses, [&](bind_session* b) {
        const engine_address_set set = session_set(b, in.channel(), in.sequence());
        uint64_t old_task = 0;
        {
            std::lock_guard<std::mutex> hold(b->lock);
            auto p = b->pending.find(sequence);
            if (p != b->pending.end()) {
                b->pending.erase(p);
            } else {
                bind_offer entry;
                entry.set = set;
                entry.added = now_ms();
                b->pending.emplace(sequence, entry);
            }
            auto it = b->offers.find(channel);
            if (it == b->offers.end())
                return;
            // Clearing the id under the lock makes the old task stop by itself if it wakes before
            // it is cancelled; the cancel then happens with the lock released.
            old_task = std::exchange(it->second->resend_task, 0);
        }
        cancel_task(s, old_task);
        netsched_callback task{offer_task, s, nullptr};
        std::lock_guard<std::mutex> hold(b->lock);
        // The lock was open during the cancel and the media signal may have put another list in
        // the slot, so the entry is looked up afresh.
        auto it = b->offers.find(channel);
        if (it == b->offers.end())
            return;
        bind_channels& c = *it->second;
        // Deadline, set and text are filled in before the task exists, so its first pass finds
        // them complete.
        c.deadline = now_ms() + s->timing.offer_deadline_ms;
        c.set = set;
        std::memcpy(c.text, in.desc.text, SESSION_TEXT_SIZE);
        // Added with the lock held on purpose: a pass that starts at once waits for the lock and
        // then finds its own id stored. Otherwise it could read the old zero and give up.
        c.resend_task = netsched_task_add(&s->scheduler_name, &b->endpoint_id, &in.channel(), s->timing.resend_ms,
                                          &task);
        if (c.resend_task) {
            // A delay of zero sends the first offer now and not after the resend interval.
            netsched_task_rearm(&s->scheduler_name, c.resend_task, 0);
            result = netresult_ok;
        }
    });
    return result;
}

int32_t cmd_answer(p2p_bind_service* s, const command_input& in)
{
    int32_t parameter;
    if (is_zero(in.channel()))
        return netresult_bad_argument;
    // Unlike an offer, an answer needs both ids: it belongs to the one peer whose offer it
    // accepts, not to all sessions of a node.
    if (!parameter_of(s, in.channel(), &parameter) || is_zero(in.node()) || is_zero(in.endpoint()))
        return netresult_refused;
    const name_key channel = key_of(in.channel());
    int32_t result = netresult_no;
    bool sent = false;
    for_each_session(s, in.desc.addresses, [&](bind_session* b) {
        std::lock_guard<std::mutex> hold(b->lock);
        auto it = b->answers.find(channel);
        if (it == b->answers.end())
            return;
        // Sent once, without a resend task. The list is read under the session lock, so it cannot
        // be replaced during the send.
        result = send_record(b, p2p_bind_answer, session_set(b, in.channel(), in.sequence()), in.desc.text,
                             parameter, it->second->list);
        sent = sent || result == netresult_ok;
    });
    if (sent)
        netstep_mark("bind.answer_sent");
    return sent ? netresult_ok : result;
}

// Drop (0x3002) and refuse (0x3003): the binding ends here and its offer is
// held off for the hold time.
int32_t cmd_end(p2p_bind_service* s, const command_input& in, uint32_t type)
{
    if (is_zero(in.channel()) || in.no_peer())
        return netresult_bad_argument;
    const name_key channel = key_of(in.channel());
    const name_key sequence = key_of(in.sequence());
    int32_t result = netresult_no;
    bool sent = false;
    for_each_session(s, in.desc.addresses, [&](bind_session* b) {
        {
            // One command serves both ends of a binding: the pending entry exists where the offer
            // was started, the seen entry where it was received, and the missing one is simply
            // skipped. The block closes before the cancel so that the lock is free.
            std::lock_guard<std::mutex> hold(b->lock);
            b->pending.erase(sequence);
            seen_expire(s, b, sequence);
        }
        cancel_task(s, take_task(b, channel));
        // Sent even if neither entry nor task was found, so the peer learns of the end in that
        // case too.
        result = send_empty(b, type, session_set(b, in.channel(), in.sequence()));
        sent = sent || result == netresult_ok;
    });
    // With two sessions of a node, one record queued and one failed gives success. If none was
    // queued, the last failure is returned, or netresult_no when no session matched.
    return sent ? netresult_ok : result;
}

// Broadcast announce (0x3004, with the global offer list of the name) and
// end (0x3005).
int32_t cmd_broadcast(p2p_bind_service* s, const command_input& in, uint32_t type)
{
    int32_t parameter;
    if (is_zero(in.channel()))
        return netresult_bad_argument;
    if (!parameter_of(s, in.channel(), &parameter))
        return netresult_refused;
    // Deferred because only the announcement needs the lock: its list belongs to the global table
    // and must survive the whole walk. The end record carries no entries.
    std::unique_lock<std::mutex> global(s->global_lock, std::defer_lock);
    const engine_channel_list* list = nullptr;
    if (type == p2p_bind_broadcast_announce) {
        global.lock();
        auto it = s->global_offers.find(key_of(in.channel()));
        if (it == s->global_offers.end())
            return netresult_no;
        list = it->second->list;
    }
    bool sent = false;
    for_each_session(s, in.desc.addresses, [&](bind_session* b) {
        // The send stands before the test of sent. The other way round, the first success would
        // short-circuit the rest and the remaining sessions would get nothing.
        sent = send_record(b, type, session_set(b, in.channel(), in.sequence()), in.desc.text, parameter, list) ==
                   netresult_ok ||
               sent;
    });
    return sent ? netresult_ok : netresult_no;
}

int32_t run_command(p2p_bind_service* s, uint32_t code, const void* payload, uint64_t length)
{
    // This range check is what lets the default case below stand for the announce end code.
    if (code < p2p_bind_cmd_offer_code || code > p2p_bind_cmd_announce_end_code)
        return netresult_no;
    if (!payload || length < sizeof(engine_session_desc))
        return netresult_bad_argument;
    command_input in;
    // Copied because the addresses are normalized in place and the payload is const. Extra bytes
    // after the descriptor are accepted and ignored.
    std::memcpy(&in.desc, payload, sizeof in.desc);
    for (netxid& x : in.desc.addresses.address)
        netxid_normalize(&x);
    switch (code) {
    case p2p_bind_cmd_offer_code:
    case p2p_bind_cmd_answer_code: {
        const int32_t r = code == p2p_bind_cmd_offer_code ? cmd_offer(s, in) : cmd_answer(s, in);
        // For a queued command nobody sees the return value, so a failed offer or answer is handed
        // back to the engine as a state request with the command's own descriptor.
        if (r != netresult_ok)
            emit(s, p2p_bind_ctl_state, &in.desc, sizeof in.desc);
        return r;
    }
    case p2p_bind_cmd_drop_code:
        return cmd_end(s, in, p2p_bind_drop);
    case p2p_bind_cmd_refuse_code:
        return cmd_end(s, in, p2p_bind_refuse);
    case p2p_bind_cmd_announce_code:
        return cmd_broadcast(s, in, p2p_bind_broadcast_announce);
    default:
        return cmd_broadcast(s, in, p2p_bind_broadcast_end);
    }
}

// Received records.

// Hands a record's channel table to the engine: its answer, or -100 when
// the table cannot be made.
int32_t emit_table(p2p_bind_service* s, uint32_t code, const void* record, uint64_t length,
                   const engine_address_set& set, const uint8_t* text, int32_t parameter)
{
    engine_channel_table* table = p2p_bind_record_to_channel_table(record, length, &set, text, parameter);
    if (!table)
        return netresult_refused;
    const int32_t r = emit(s, code, table, engine_channel_table_size(table->count));
    // The table lives just for the control call above, so the engine has to copy what it wants to
    // keep.
    void* block = table;
    engine_channel_free(&block);
    return r;
}

// Ends the binding's offer in this session: its pending entry and its
// resend task.
void end_offer(p2p_bind_service* s, bind_session* b, const name_key& channel, const name_key& sequence,
               bool hold_seen)
{
    {
        // hold_seen is set for a received drop, and the offer is then ignored for the hold time.
        // After busy or refuse the seen entry is left unmarked.
        std::lock_guard<std::mutex> hold(b->lock);
        b->pending.erase(sequence);
        if (hold_seen)
            seen_expire(s, b, sequence);
    }
    cancel_task(s, take_task(b, channel));
}

// Cancels the binding's resend task in every session of the peer's node.
void end_offer_of_node(p2p_bind_service* s, const netxid& node, const name_key& channel)
{
    std::vector<uint64_t> tasks;
    nettable_each(s->sessions, [&](nettable_item* item) {
        // An offer addressed by node id starts a task in each matching session, so an answer in
        // one session has to stop those of its siblings as well. The ids are gathered first and
        // cancelled after the walk.
        if (nettable_item_matches(s->sessions, item, nullptr, &node))
            tasks.push_back(take_task(session_of(item), channel));
        return true;
    });
    for (uint64_t t : tasks)
        cancel_task(s, t);
}

int32_t dispatch(p2p_bind_service* s, bind_session* b, const void* data, uint64_t length)
{
    // Nothing in the data is read before this: the check proves that the header and all counted
    // entries lie within the length.
    if (p2p_bind_record_check(data, length) < 0)
        return netresult_bad_argument;
    const auto* r = static_cast<const p2p_bind_record*>(data);
    netxid channel{}, sequence{};
    std::memcpy(channel.raw, r->channel, NETXID_SIZE);
    std::memcpy(sequence.raw, r->sequence_name, NETXID_SIZE);
    netxid_normalize(&channel);
    netxid_normalize(&sequence);
    // The node and endpoint ids come from the session the record arrived on; the record itself
    // supplies only the channel and sequence names.
    const engine_address_set set = session_set(b, channel, sequence);
    // Without the serve role these two are dropped in silence, with no record back, so the peer's
    // offer runs on to its own deadline.
    if ((r->type == p2p_bind_offer || r->type == p2p_bind_confirm) && !(s->roles & P2P_BIND_ROLE_SERVE))
        return netresult_ok;
    uint8_t text[SESSION_TEXT_SIZE];
    text_as_string(r->text, text);
    int32_t local = PARAMETER_NONE;
    // The parameter this node is configured with for the name. Confirm and update hand this one to
    // the engine, offer and answer the one in the record.
    const bool named = parameter_of(s, channel, &local);
    bool failed = false;
    switch (r->type) {
    case p2p_bind_offer:
        // Comes first so that an offer still held after a drop costs neither an engine call nor a
        // reply.
        if (seen_check(s, b, set))
            return netresult_ok;
        netstep_mark("bind.offer_received");
        if (b->level < P2P_BIND_LEVEL_MIN) {
            emit_desc(s, p2p_bind_ctl_incompatible, 1, set);
            failed = true;
            break;
        }
        {
            // Three outcomes: -79 sends a busy record and counts as handled, another negative
            // value such as -100 ends in the failure branch with a drop, and zero or more sends
            // nothing, leaving the answer to a later command.
            const int32_t a = emit_table(s, p2p_bind_ctl_offer, data, length, set, text, r->parameter);
            if (a == ENGINE_BUSY)
                send_empty(b, p2p_bind_busy, set);
            else
                failed = a < 0;
        }
        break;
    case p2p_bind_answer:
        netstep_mark("bind.answer_received");
        // Stops the resends before the answer is judged, so an answer that is rejected below ends
        // them too.
        end_offer_of_node(s, b->node_id, key_of(channel));
        if (b->level < P2P_BIND_LEVEL_MIN) {
            emit_desc(s, p2p_bind_ctl_incompatible, 1, set);
            failed = true;
        } else if (!named ||
                   emit_table(s, p2p_bind_ctl_answer, data, length, set, text, r->parameter) < 0) {
            failed = true;
        } else {
            // Reached only when the engine took the answer. The confirm returns the peer's text
            // block as received, not the cut string, along with this node's parameter and no
            // entries.
            failed = send_record(b, p2p_bind_confirm, set, r->text, local, nullptr) < 0;
        }
        break;
    case p2p_bind_confirm:
        failed = emit_table(s, p2p_bind_ctl_confirm, data, length, set, nullptr, local) < 0;
        break;
    case p2p_bind_drop:
        end_offer(s, b, key_of(channel), key_of(sequence), true);
        failed = emit_desc(s, p2p_bind_ctl_state, p2p_bind_state_dropped, set) < 0;
        break;
    case p2p_bind_busy:
    case p2p_bind_refuse:
        end_offer(s, b, key_of(channel), key_of(sequence), false);
        failed = emit_desc(s, r->type == p2p_bind_busy ? p2p_bind_ctl_busy : p2p_bind_ctl_refused, 1, set) < 0;
        break;
    case p2p_bind_update:
        failed = emit_table(s, p2p_bind_ctl_update, data, length, set, nullptr, local) < 0;
        break;
    case p2p_bind_broadcast_announce:
    case p2p_bind_broadcast_end:
        failed = emit_desc(s, r->type == p2p_bind_broadcast_announce ? p2p_bind_ctl_announce
                                                                      : p2p_bind_ctl_announce_end,
                           2, set, text) < 0;
        break;
    // An unknown type is ignored and does not count as failed, so it is not answered with a drop.
    default:
        break;
    }
    if (failed) {
        emit_desc(s, p2p_bind_ctl_state, p2p_bind_state_failed, set);
        // A drop is never answered with a drop: two failing engines would
        // trade them for ever.
        if (r->type != p2p_bind_drop)
            send_empty(b, p2p_bind_drop, set);
    }
    // A failure has already been told to the engine and the peer, so the record counts as handled
    // either way. Only a malformed record returns an error.
    return netresult_ok;
}

int32_t dispatch_to(p2p_bind_service* s, const netxid& endpoint, const void* data, uint64_t length)
{
    // The record may have waited in the queue while its peer went away; it is then discarded. The
    // reference held across dispatch keeps the session in place while another thread removes it.
    nettable_item* item = nettable_find_live(s->sessions, endpoint.raw);
    if (!item)
        return netresult_no;
    const int32_t r = dispatch(s, session_of(item), data, length);
    nettable_release_reader(s->sessions);
    return r;
}

// The service queue: commands (type 0, subtype the code) and records (type
// 1, sender the endpoint id), one at a time.
int on_queue(const netqueue_entry* e, void** context)
{
    // The results are not passed on, because whoever posted the entry has already returned.
    p2p_bind_service* s = service_of(context);
    if (e->type == QUEUE_COMMAND)
        run_command(s, e->subtype, e->payload, e->length);
    else if (e->type == QUEUE_RECORD)
        dispatch_to(s, e->sender, e->payload, e->length);
    return netresult_ok;
}

int32_t post(p2p_bind_service* s, const netxid* sender, uint32_t type, uint32_t subtype, const void* data,
             uint64_t length)
{
    // Shared, so posters do not hold each other up, while destruction cannot take the queue away
    // between the null test and the post.
    std::shared_lock<std::shared_mutex> hold(s->queue_lock);
    if (!s->queue)
        return netresult_refused;
    netspan piece{length, data};
    // An empty payload is posted as zero pieces, not as one piece of length 0.
    return netqueue_post(s->queue->queue, sender, type, subtype, &piece, length ? 1 : 0);
}

int on_command(const netqueue_entry* m, void** words)
{
    // Filters and posts, nothing more: the command runs later on the queue, in order with the
    // received records.
    if (m->type >= p2p_bind_cmd_offer_code && m->type <= p2p_bind_cmd_announce_end_code)
        post(service_of(words), nullptr, QUEUE_COMMAND, m->type, m->payload, m->length);
    return 0;
}

int32_t on_record(const netxid* endpoint_id, const netxid*, const void* message, uint64_t length, void** context)
{
    // The endpoint id travels as the entry's sender and is how dispatch_to finds the session
    // again; no session pointer is queued.
    post(service_of(context), endpoint_id, QUEUE_RECORD, 0, message, length);
    return 0;
}

// Registers a list as the offer or answer list of its channel name,
// replacing an older one (whose resend stops).
int32_t register_list(p2p_bind_service* s, channel_map& map, std::mutex& lock, bind_session* b,
                      const engine_channel_list* list, const engine_address_set& set)
{
    auto c = std::make_unique<bind_channels>();
    // A clone, because the given list belongs to the sender of the signal. It is made before the
    // lock is taken, and a failure leaves the older list in place.
    c->list = engine_channel_list_clone(list);
    if (!c->list)
        return netresult_refused;
    c->set = set;
    if (b) {
        c->set.address[engine_address_node] = b->node_id;
        c->set.address[engine_address_endpoint] = b->endpoint_id;
    }
    // Declared outside the locked block so that the old list is freed after the lock is released
    // and its task cancelled.
    std::unique_ptr<bind_channels> old;
    {
        std::lock_guard<std::mutex> hold(lock);
        // Creates an empty slot for a new channel. The new list starts with task id 0, so a pass
        // of the old task no longer matches and stops, and nothing is sent until the next offer
        // command.
        std::unique_ptr<bind_channels>& slot = map[key_of(set.address[engine_address_channel])];
        old = std::move(slot);
        slot = std::move(c);
    }
    if (old)
        cancel_task(s, std::exchange(old->resend_task, 0));
    return netresult_ok;
}

int32_t on_media_signal(uint32_t code, const void* data, uint64_t length, uint64_t a, uint64_t, void** words)
{
    if (code < p2p_bind_media_offer_list || code > p2p_bind_media_update)
        return netresult_not_mine;
    p2p_bind_service* s = service_of(words);
    const auto* list = static_cast<const engine_channel_list*>(data);
    // The signal's first integer argument carries the address of the address set.
    const auto* given = reinterpret_cast<const engine_address_set*>(static_cast<uintptr_t>(a));
    // The order matters: the length must cover the list header before count is read, and count is
    // capped before the size is worked out from it.
    if (!list || !given || length < sizeof(engine_channel_list) || list->count > BINDING_CHANNELS_MAX ||
        length < engine_channel_list_size(list->count))
        return netresult_refused;
    engine_address_set set = *given;
    for (netxid& x : set.address)
        netxid_normalize(&x);
    const bool no_peer = is_zero(set.address[engine_address_node]) && is_zero(set.address[engine_address_endpoint]);
    // An update is sent at once from the caller's list and not stored, so it needs no earlier
    // registration. If no session matches, the result is still success.
    if (code == p2p_bind_media_update) {
        int32_t parameter;
        if (!parameter_of(s, set.address[engine_address_channel], &parameter) || no_peer)
            return netresult_refused;
        int32_t result = netresult_ok;
        for_each_session(s, set, [&](bind_session* b) {
            const engine_address_set own = session_set(b, set.address[engine_address_channel],
                                                       set.address[engine_address_sequence]);
            // Only negative results fail here; the 1 for a sender queue over its limit passes.
            if (send_record(b, p2p_bind_update, own, nullptr, parameter, list) < 0)
                result = netresult_refused;
        });
        return result;
    }
    const bool offers = code == p2p_bind_media_offer_list;
    // With no peer named the list goes to the global tables, from which broadcast announcements
    // are sent. Otherwise each matching session gets its own clone.
    if (no_peer)
        return register_list(s, offers ? s->global_offers : s->global_answers, s->global_lock, nullptr, list, set);
    int32_t result = netresult_ok;
    for_each_session(s, set, [&](bind_session* b) {
        if (register_list(s, offers ? b->offers : b->answers, b->lock, b, list, set) != netresult_ok)
            result = netresult_refused;
    });
    return result;
}

// Session table callbacks.

int session_construct(nettable*, nettable_item* item, void* argument, void*)
{
    const auto* a = static_cast<const session_args*>(argument);
    // The table supplies raw memory for the item, so the session is built in place;
    // session_destroy ends it with an explicit destructor call.
    bind_session* b = new (session_of(item)) bind_session{};
    b->endpoint_id = *a->endpoint_id;
    b->node_id = *a->node_id;
    b->level = a->level;
    return 0;
}

p2p_bind_session_event session_event(const bind_session* b)
{
    p2p_bind_session_event e{};
    e.endpoint_id = b->endpoint_id;
    e.node_id = b->node_id;
    netxid_from_str(&e.stream_name, P2P_BIND_STREAM);
    return e;
}

// Event 0x1001, once per session. Posted when the session is removed, not
// when its item is freed later: a peer that comes back at once reuses the
// endpoint id, and a late 0x1001 would clear the new stream's flag at the
// presence service.
void post_session_gone(p2p_bind_service* s, bind_session* b)
{
    // The exchange lets one caller through, whichever of removal, failed opening and destruction
    // comes first. A session whose start was never announced posts nothing.
    if (!b->up.exchange(false))
        return;
    const p2p_bind_session_event e = session_event(b);
    post_event(s, p2p_bind_event_session_gone, &e, sizeof e);
}

void session_destroy(nettable*, nettable_item* item, void* context)
{
    auto* s = static_cast<p2p_bind_service*>(context);
    bind_session* b = session_of(item);
    // Does nothing for a session that went through remove_session; it matters for those still in
    // the table when the service is destroyed.
    post_session_gone(s, b);
    if (b->receiver)
        p2p_receiver_close(b->receiver);
    if (b->sender)
        p2p_sender_close(b->sender);
    std::vector<uint64_t> tasks;
    {
        // The ids are collected under the lock and cancelled without it, since a running pass may
        // be waiting for it. All this precedes the destructor, which frees the lists and the
        // mutex.
        std::lock_guard<std::mutex> hold(b->lock);
        for (auto& [name, c] : b->offers)
            tasks.push_back(std::exchange(c->resend_task, 0));
    }
    for (uint64_t t : tasks)
        cancel_task(s, t);
    b->~bind_session();
}

// The record channel of a new session, then event 0x1000. The caller holds
// a reader reference on the item.
int32_t session_open_channel(p2p_bind_service* s, bind_session* b)
{
    p2p_sender_spec out{};
    out.retry_delay_ms = 100;
    out.scheduler_name = s->scheduler_name;
    out.endpoint_id = b->endpoint_id;
    netxid_from_str(&out.stream_name, P2P_BIND_STREAM);
    b->sender = p2p_sender_open(&out);
    p2p_receiver_spec in{};
    in.data = on_record;
    in.context[0] = s;
    in.scheduler_name = s->scheduler_name;
    netxid_from_str(&in.pool_name, NETPOOL_DEFAULT_NAME);
    in.endpoint_id = b->endpoint_id;
    in.stream_name = out.stream_name;
    // No receiver is opened without a sender. On failure the half-open channel is left as it is:
    // the caller removes the session and session_destroy closes what is nonzero.
    b->receiver = b->sender ? p2p_receiver_open(&in) : 0;
    if (!b->receiver)
        return netresult_refused;
    const p2p_bind_session_event e = session_event(b);
    // Set before the event is posted, so a peer that goes away right after still finds the flag
    // and gets its end event.
    b->up.store(true);
    post_event(s, p2p_bind_event_session_up, &e, sizeof e);
    return netresult_ok;
}

int32_t add_session(p2p_bind_service* s, const netxid& endpoint, const netxid& node, int32_t level,
                    bool open_stream)
{
    session_args a{&endpoint, &node, level};
    nettable_item* item = nullptr;
    const netresult_e ins = nettable_insert(s->sessions, &endpoint, &node, &a, &item, 1);
    // A repeated report for a known endpoint succeeds without opening a second channel. The insert
    // hands back a reference in this case too, which has to be released.
    if (ins == netresult_exists) {
        nettable_release_reader(s->sessions);
        return netresult_ok;
    }
    if (ins != netresult_ok)
        return netresult_refused;
    bind_session* b = session_of(item);
    int32_t r = session_open_channel(s, b);
    if (r == netresult_ok && open_stream) {
        netstream_stream_desc d{};
        d.send_buffer = d.receive_buffer = STREAM_BUFFER;
        d.type = STREAM_MODE;
        d.class_bits = STREAM_CLASS;
        netxid_from_str(&d.name, P2P_BIND_STREAM);
        r = netstream_open_stream(&endpoint, &d);
    }
    // If the channel came up but the stream did not open, the start was already announced and has
    // to be taken back. This must happen before the reference is released, as b may not be used
    // afterwards.
    if (r != netresult_ok)
        post_session_gone(s, b);
    nettable_release_reader(s->sessions);
    if (r != netresult_ok)
        nettable_remove(s->sessions, endpoint.raw);
    return r == netresult_ok ? netresult_ok : netresult_refused;
}

// A peer gone: every offer it had seen from us is lost (state 1), every
// offer of its own we had seen ends (state 2); then the session goes.
void remove_session(p2p_bind_service* s, const netxid& endpoint)
{
    nettable_item* item = nettable_find_live(s->sessions, endpoint.raw);
    if (!item)
        return;
    bind_session* b = session_of(item);
    // Copies, so that the engine is called without the session lock and may call back into the
    // service.
    std::vector<engine_address_set> seen, pending;
    {
        std::lock_guard<std::mutex> hold(b->lock);
        for (const auto& [name, e] : b->seen)
            seen.push_back(e.set);
        for (const auto& [name, e] : b->pending)
            pending.push_back(e.set);
    }
    for (const engine_address_set& set : seen)
        emit_desc(s, p2p_bind_ctl_state, p2p_bind_state_dropped, set);
    for (const engine_address_set& set : pending)
        emit_desc(s, p2p_bind_ctl_state, p2p_bind_state_pending_lost, set);
    post_session_gone(s, b);
    nettable_release_reader(s->sessions);
    nettable_remove(s->sessions, endpoint.raw);
}

void fill_timing(p2p_bind_timing* t)
{
    // Zero stands for the default, field by field: a resend time of 500 with the other two at zero
    // gives 500, 60000 and 90000.
    if (!t->resend_ms)
        t->resend_ms = DEFAULT_RESEND_MS;
    if (!t->offer_deadline_ms)
        t->offer_deadline_ms = DEFAULT_OFFER_DEADLINE_MS;
    if (!t->seen_hold_ms)
        t->seen_hold_ms = DEFAULT_SEEN_HOLD_MS;
}

template <typename Fn>
uint64_t add_core_listener(Fn add, netstream_listener_fn callback, p2p_bind_service* s)
{
    // The listener is built the same way for both core tables; the add function is the parameter
    // and its key is returned, zero meaning failure to the caller.
    netstream_listener l{};
    l.callback = callback;
    l.context[0] = s;
    return add(&l);
}

} // namespace

p2p_bind_service* p2p_bind_service_create(const p2p_bind_service_config* config)
{
    if (!config || !config->roles || !config->callbacks.control || !config->callbacks.post_event)
        return nullptr;
    auto* s = new (std::nothrow) p2p_bind_service{};
    if (!s)
        return nullptr;
    s->roles = config->roles;
    s->p2p_parameter = config->p2p_parameter;
    s->p2m_parameter = config->p2m_parameter;
    s->timing = config->timing;
    fill_timing(&s->timing);
    netxid_from_str(&s->scheduler_name, NETSCHED_DEFAULT_NAME);
    netxid_from_str(&s->command_topic, NETTOPIC_COMMAND);
    s->media_signal = config->media_signal;
    s->callbacks = config->callbacks;
    // The table comes first and the queue second because all callbacks registered further down use
    // them as soon as they can fire.
    s->sessions =
        nettable_create_named(sizeof(session_item), session_construct, session_destroy, &s->scheduler_name, s);
    bool ok = s->sessions != nullptr;
    if (ok) {
        netservice_queue_desc q{};
        q.scheduler_name = s->scheduler_name;
        q.callback = on_queue;
        q.context[0] = s;
        s->queue = netservice_queue_create(&q);
        ok = s->queue != nullptr;
    }
    if (ok) {
        const netcallback_spec m = netcallback_make<netsignal_fn>(on_media_signal, s);
        s->media_connection = netsignal_connect(&s->media_signal, &m);
        ok = s->media_connection != 0;
    }
    if (ok) {
        s->acceptor = add_core_listener(netstream_add_stream_acceptor, p2p_bind_accept_stream, s);
        // Peer reports create sessions, so this listener follows the acceptor: the stream a peer
        // opens in return can then already be accepted.
        s->peer_listener = s->acceptor ? add_core_listener(netstream_add_peer_listener, p2p_bind_on_peer_state, s) : 0;
        ok = s->peer_listener != 0;
    }
    if (ok) {
        const netcallback_spec c = netcallback_make<nettopic_callback>(on_command, s);
        s->command_key = nettopic_subscribe(&s->command_topic, &c);
        ok = s->command_key != 0;
    }
    // Destruction copes with a half-built service and clears s, so the caller gets null.
    if (!ok)
        p2p_bind_service_destroy(&s);
    return s;
}

void p2p_bind_service_destroy(p2p_bind_service** slot)
{
    if (!slot || !*slot)
        return;
    p2p_bind_service* s = *slot;
    *slot = nullptr;
    // The sources are shut off first: commands, media signals, new streams and peer reports. After
    // that the queue goes, and the sessions last.
    if (s->command_key)
        nettopic_unsubscribe(&s->command_topic, s->command_key);
    if (s->media_connection)
        netsignal_disconnect(&s->media_signal, s->media_connection);
    if (s->acceptor)
        netstream_remove_listener_by_table(netstream_listen_accept, s->acceptor);
    if (s->peer_listener)
        netstream_remove_listener_by_table(netstream_listen_peer, s->peer_listener);
    {
        // Waits for posters already inside post. Receivers are still open at this point, because
        // session_destroy closes them later, so on_record can still be called after the queue is
        // gone.
        std::unique_lock<std::shared_mutex> hold(s->queue_lock);
        if (s->queue)
            netservice_queue_destroy(&s->queue);
    }
    // Resend tasks and collector passes still under way read s->sessions
    // until the table's destruction has cancelled the last of them: the
    // pointer stays valid meanwhile (a cleared one would make a task give
    // back its reference to nothing).
    nettable* sessions = s->sessions;
    if (sessions)
        nettable_destroy(&sessions);
    s->sessions = nullptr;
    delete s;
}

int32_t p2p_bind_on_peer_state(void* report, void*)
{
    auto* r = static_cast<netstream_peer_report*>(report);
    p2p_bind_service* s = service_of(r->context);
    if (!r->state)
        return 0;
    // Handled on the reporting thread, not through the queue. Other states are ignored.
    if (r->state->state == netstream_peer_up)
        add_session(s, r->endpoint_id, r->node_id, r->state->peer_level, true);
    else if (r->state->state == netstream_peer_gone)
        remove_session(s, r->endpoint_id);
    return 0;
}

int32_t p2p_bind_accept_stream(void* request, void* result)
{
    const auto* q = static_cast<const netstream_accept_request*>(request);
    // The class bit must be set and bits 8 to 15 clear: 0x10 and 0x11 are accepted, 0x20 and 0x110
    // are not. For those the result is left untouched.
    if (!(q->class_bits & STREAM_CLASS) || (q->class_bits & 0xFF00))
        return 0;
    auto* a = static_cast<netstream_accept_result*>(result);
    // The same buffer size and mode that add_session uses when it opens the stream from this side.
    a->send_buffer = a->receive_buffer = STREAM_BUFFER;
    a->type_bits = STREAM_MODE;
    return 1;
}

int32_t p2p_bind_command_run(p2p_bind_service* s, uint32_t code, const void* payload, uint64_t length)
{
    // Runs at once on the caller's thread, not through the queue, and returns the command's own
    // result.
    return s ? run_command(s, code, payload, length) : netresult_refused;
}

int32_t p2p_bind_session_add(p2p_bind_service* s, const netxid* endpoint_id, const netxid* node_id, int32_t level)
{
    if (!s || !endpoint_id || !node_id)
        return netresult_refused;
    // Opens the record channel but no stream, unlike the path taken for a peer report.
    return add_session(s, *endpoint_id, *node_id, level, false);
}

int32_t p2p_bind_dispatch(p2p_bind_service* s, const netxid* endpoint_id, const void* record, uint64_t length)
{
    if (!s || !endpoint_id)
        return netresult_refused;
    // Handles the record before returning and bypasses the queue, so it is not put in order with
    // records already waiting there.
    return dispatch_to(s, *endpoint_id, record, length);
}

namespace {

// fn(session) on the live session of that endpoint; fallback without one.
template <typename T, typename Fn>
T with_session(p2p_bind_service* s, const netxid* endpoint_id, T fallback, Fn fn)
{
    // A null service, a null id and an unknown endpoint all give the fallback. fn must not keep
    // the session pointer, as the reference is released right after it.
    nettable_item* item = s && endpoint_id ? nettable_find_live(s->sessions, endpoint_id->raw) : nullptr;
    if (!item)
        return fallback;
    const T r = fn(session_of(item));
    nettable_release_reader(s->sessions);
    return r;
}

} // namespace

int64_t p2p_bind_seen_count(p2p_bind_service* s, const netxid* endpoint_id)
{
    return with_session<int64_t>(s, endpoint_id, -1, [](bind_session* b) {
        std::lock_guard<std::mutex> hold(b->lock);
        // Counts marked and live entries alike, also those whose time is over, since they are
        // removed only when the next offer is checked. Zero means nothing remembered, -1 no such
        // session.
        return static_cast<int64_t>(b->seen.size());
    });
}

uint64_t p2p_bind_session_sender(p2p_bind_service* s, const netxid* endpoint_id)
{
    // Zero means either no such session or one whose sender is not open.
    return with_session<uint64_t>(s, endpoint_id, 0, [](bind_session* b) { return b->sender.load(); });
}

uint32_t p2p_bind_session_count(p2p_bind_service* s)
{
    return s ? nettable_count(s->sessions) : 0;
}
