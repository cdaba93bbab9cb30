/*
 * Keeps the sessions with keyed peers and the named streams inside them, and turns what their
 * channels report into stream states and listener calls. Sessions and streams are table items: the
 * construct callbacks build them in place, deleting only marks them, and the destroy callbacks do
 * the teardown. Channel callbacks just post to the core's mailboxes; the drain handlers then find
 * the session by the entry's sender and the stream by local channel id. Channel-0 bytes take one
 * more mailbox to the session's decoder, and outgoing session messages leave through the session's
 * queue. A successful find holds a reader on its table until the caller releases it.
 */
#include "net/stream_session.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <vector>

#include "net/channel_flow.h"
#include "net/channel_manager.h"
#include "net/channel_reliable.h"
#include "net/node.h"
#include "net/peer.h"
#include "net/session_message.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "net/transport.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/netmailbox.h"
#include "runtime/netpool.h"
#include "runtime/netstep.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "runtime/nettlv_channel.h"

namespace {

// Writes to channel 0 that session_queue_handler still has to treat as refused; 0 outside tests.
std::atomic<uint32_t> writes_to_fail{0};
// Channel-0 entries that netstream_channel_data_handler still has to hold back as if the next
// mailbox had refused them; 0 outside tests.
std::atomic<uint32_t> reposts_to_fail{0};

// True once for each fault a test asked for.
bool injected(std::atomic<uint32_t>& left)
{
    uint32_t n = left.load();
    // A failed exchange reloads n, so the loop ends either with one fault taken or with n at 0,
    // and the counter never wraps below zero. With 2 left, two callers get true and the third gets
    // false, whatever threads they run on.
    while (n && !left.compare_exchange_weak(n, n - 1)) {
    }
    return n != 0;
}

// What nettable_insert passes through to session_construct. The pointers belong to the caller and
// are needed only during construction: the session and the manager description take copies of the
// values behind them.
struct session_args {
    netstream_core* core;
    const netxid* local_id;
    const netxid* peer_id;
    const netxid* instance_id;
    uint32_t address;
    uint16_t port;
    const uint8_t* tag;
    const netstream_key_block* key;
    int32_t peer_keys;
    uint64_t node;
};

// The same for stream_construct. The session pointer is the one that is kept, since a stream lives
// in its session's own table.
struct stream_args {
    const netstream_stream_desc* desc;
    const netstream_key_block* own_key;
    const netstream_key_block* peer_key;
    const netxid* instance;
    netstream_session* session;
};

bool is_service_name(const netxid* name) { return netxid_compare_str(name->raw, NETSTREAM_SERVICE_STREAM) == 0; }

// The initiating side of every channel of a session: the side that drew
// the session key.
bool initiator(const netstream_session* s) { return s->peer_keys == 0; }

// The send function of a session's channels: the node's transport send.
int session_send(uint16_t, const netqueue_entry* datagrams, uint64_t count, void** context)
{
    // The context is the pair that session_construct put in send_context, the node table and the
    // node's handle, so the channels name their node by handle and hold no pointer to it.
    const netstream_callback_context ctx{static_cast<nethandle_table*>(context[0]),
                                         reinterpret_cast<uint64_t>(context[1])};
    return netstream_transport_send(datagrams, count, &ctx);
}

int session_queue_handler(const netqueue_entry* entry, void** context);
int session_decoded_handler(const netqueue_entry* entry, void** context);

netstream_core* core_of_context(void** context)
{
    // The context carries a handle and not a pointer, so a callback that comes after the core is
    // gone gets nullptr. A core returned here has one more reference, which each caller gives back
    // with netstream_core_release.
    auto* table = static_cast<nethandle_table*>(context[0]);
    return static_cast<netstream_core*>(nethandle_acquire(table, reinterpret_cast<uint64_t>(context[1])));
}

int stream_construct(nettable*, nettable_item* item, void* argument, void*)
{
    // The object is built before the arguments are checked, because stream_destroy runs its
    // destructor even for a stream whose construction failed.
    netstream_stream* st = new (netstream_stream_of(item)) netstream_stream{};
    const auto* a = static_cast<const stream_args*>(argument);
    if (!a || !a->desc || !a->session)
        return -1;
    st->desc = *a->desc;
    st->own_key = *a->own_key;
    st->peer_key = *a->peer_key;
    st->instance = *a->instance;
    st->manager = a->session->manager;
    st->session = a->session;
    if (!st->manager)
        return -1;
    const bool service = is_service_name(&a->desc->name);
    // Both values travel in one word, the copies in the low 32 bits and the group in the high 32:
    // 2 copies in group 3 give 0x0000000300000002.
    const uint64_t redundancy =
        static_cast<uint64_t>(a->desc->redundant_copies) | static_cast<uint64_t>(a->desc->redundancy_group) << 32;
    uint16_t id = 0;
    // This reserves only the local id and its slot; the channel is opened later. The service
    // stream passes no redundancy and takes its id from the low channels. The last argument must
    // agree with the low-channel switch used when the channel is opened and when its id is freed.
    if (netstream_channel_alloc(st->manager, a->desc->type, service ? nullptr : &redundancy, &id, service ? 1 : 0) !=
        netresult_ok)
        return -1;
    st->local_id = id;
    // Set last: stream_destroy gives a channel id back only when it finds this set.
    st->constructed = 1;
    return 0;
}

void stream_destroy(nettable*, nettable_item* item, void*)
{
    netstream_stream* st = netstream_stream_of(item);
    // Construction stopped before an id was reserved, so there is no channel to free and no state
    // to report.
    if (!st->constructed) {
        st->~netstream_stream();
        return;
    }
    netstream_session* s = st->session;
    // Once the session itself is marked deleted, its streams are no longer reported from here. A
    // path that wants their closed states heard has to report them before it deletes the session,
    // as netstream_session_drop does.
    if (s && !nettable_item_is_deleted(s->item)) {
        // fetch_or returns the flags from before the call, so of all the paths that may close a
        // stream just one sees CLOSED still clear and reports it. A stream that never connected
        // gets no closed state.
        const uint32_t f = st->flags.fetch_or(NETSTREAM_STREAM_CLOSED);
        if ((f & NETSTREAM_STREAM_CONNECTED) && !(f & NETSTREAM_STREAM_CLOSED))
            netstream_report_stream_state(s->core, s, st, netstream_stream_closed);
    }
    // The channel goes with its slot; it is waited for, so that no channel
    // outlives the pools and schedulers of the core that made it.
    uint64_t channel = 0;
    // The channel's handle has to be read while the slot still leads to it; after
    // netstream_channel_free there would be nothing left to wait on.
    if (netstream_manager* m = netstream_manager_acquire(st->manager)) {
        nettable* t = netstream_manager_channels(m, st->local_id);
        if (netstream_channel_slot* slot = netstream_channel_lookup(t, st->local_id, 0)) {
            channel = slot->channel.load();
            nettable_release_reader(t);
        }
        netstream_manager_release(m);
    }
    netstream_channel_free(st->manager, st->local_id, st->local_id < NETSTREAM_LOW_CHANNELS ? 1 : 0);
    if (channel && channel != UINT64_MAX)
        netstream_core_wait_gone(netstream_channel_table(), channel);
    // The keys are wiped before the item's memory is given up. OPENSSL_cleanse is used because a
    // plain memset of an object about to end may be optimised away.
    OPENSSL_cleanse(&st->own_key, sizeof st->own_key);
    OPENSSL_cleanse(&st->peer_key, sizeof st->peer_key);
    st->~netstream_stream();
}

nettable* make_stream_table(netstream_session* s)
{
    nettable_desc d{};
    // Header and stream share one allocation, in the layout netstream_stream_of relies on.
    d.item_size = sizeof(nettable_item) + sizeof(netstream_stream);
    d.changes = &netstream_route_changes();
    d.key_kind = nettable_key_name;
    d.construct = stream_construct;
    d.destroy = stream_destroy;
    d.scheduler_name = s->core->scheduler_names[netstream_sched_core];
    d.flags = NETTABLE_TREE_INDEX;
    d.context = s;
    return nettable_create(&d);
}

// Destroys the streams (each waits for its channel), lets the manager go
// and waits until it is destroyed, so that nothing of a session outlives it:
// a core destroyed right after its sessions leaves no channel, task or key
// behind.
void session_parts_destroy(netstream_session* s)
{
    // The streams go first because stream_destroy still needs the manager to find and free each
    // channel. Every step has to accept an empty field: session_construct comes here with parts
    // that were never made, and session_destroy with a stream table it has already destroyed.
    nettable_destroy(&s->streams);
    // Kept aside because netstream_manager_drop works on the field itself, while the wait below
    // needs the handle. A session without a manager passes 0, for which the wait does nothing.
    const uint64_t manager = s->manager;
    netstream_manager_drop(&s->manager);
    netstream_core_wait_gone(netstream_manager_table(), manager);
    netservice_queue_destroy(&s->queue);
    nettlv_channel_destroy(&s->decoder);
    OPENSSL_cleanse(&s->key, sizeof s->key);
}

// Makes all parts of a session or none. If one fails, those already made are destroyed here and
// constructed stays 0, so that session_destroy only runs the destructor.
int session_construct(nettable*, nettable_item* item, void* argument, void*)
{
    netstream_session* s = new (netstream_session_of(item)) netstream_session{};
    const auto* a = static_cast<const session_args*>(argument);
    if (!a)
        return -1;
    s->core = a->core;
    s->item = item;
    // Reduced to 0 or 1 because other code compares it with exactly these: initiator tests for 0,
    // netstream_stream_channel_open for 1.
    s->peer_keys = a->peer_keys != 0 ? 1 : 0;
    s->peer_key_mode.store(1);
    s->instance_id = *a->instance_id;
    s->address = a->address;
    s->port = a->port;
    std::memcpy(s->tag, a->tag, 6);
    s->key = *a->key;
    s->node = a->node;
    s->sender = item->key;
    netxid_normalize(&s->sender);
    void* core_context[2] = {a->core->table, reinterpret_cast<void*>(a->core->handle)};
    bool ok = true;
    // Without address and port no manager is made and construction still succeeds, but
    // stream_construct refuses every stream of such a session, so netstream_open_service_stream
    // ends up deleting it.
    if (a->address || a->port) {
        netstream_manager_desc d{};
        d.on_event = netstream_on_channel_event;
        d.on_data = netstream_on_channel_data;
        d.send = session_send;
        d.event_context[0] = d.data_context[0] = core_context[0];
        d.event_context[1] = d.data_context[1] = core_context[1];
        d.send_context[0] = netstream_node_table();
        d.send_context[1] = reinterpret_cast<void*>(a->node);
        d.options = initiator(s) ? 1 : 0;
        d.local_node = *a->local_id;
        d.peer_node = *a->peer_id;
        d.peer_address = a->address;
        d.peer_port = a->port;
        d.key = *a->key;
        s->manager = netstream_manager_create(&d);
        ok = s->manager != 0;
    }
    if (ok) {
        // The context of the queue and the decoder names only the core. Their handlers look the
        // session up by the entry's sender each time, so an entry that outlasts its session finds
        // none instead of a stale pointer.
        netservice_queue_desc q{};
        q.scheduler_name = a->core->scheduler_names[netstream_sched_core];
        q.pool_name = a->core->pool_names[netstream_pool_session];
        q.callback = session_queue_handler;
        q.context[0] = core_context[0];
        q.context[1] = core_context[1];
        s->queue = netservice_queue_create(&q);
        nettlv_channel_desc c{};
        c.scheduler_name = q.scheduler_name;
        c.pool_name = q.pool_name;
        c.callback = session_decoded_handler;
        c.context[0] = core_context[0];
        c.context[1] = core_context[1];
        c.message_limit = NETSTREAM_SESSION_MESSAGE_MAX;
        s->decoder = nettlv_channel_create(&c);
        s->streams = make_stream_table(s);
        ok = s->queue && s->decoder && s->streams;
    }
    if (!ok) {
        session_parts_destroy(s);
        return -1;
    }
    s->constructed = 1;
    return 0;
}

bool same_key(const netstream_key_block& a, const netstream_key_block& b)
{
    // The lengths are checked first so that the compare stays inside the key array. CRYPTO_memcmp
    // takes the same time wherever the keys differ.
    return a.key_length == b.key_length && a.key_length <= sizeof a.key &&
           CRYPTO_memcmp(a.key, b.key, a.key_length) == 0;
}

// Closes the node's peer of the session on the first transport that has it.
// Only the peer that keyed this session: a peer of the same endpoint
// admitted afresh after the session was dropped holds another key (or none
// yet) and stays. The peer of a stale session is let go of so that it is
// admitted afresh at once.
void close_node_peer(netstream_session* s, const netxid* endpoint_id)
{
    nethandle_table* t = netstream_node_table();
    auto* node = static_cast<netstream_node*>(nethandle_acquire(t, s->node));
    if (!node)
        return;
    const bool stale = s->flags.load() & NETSTREAM_SESSION_STALE;
    nettable_each(node->transports, [&](nettable_item* it) {
        netstream_transport* tr = netstream_transport_of(it);
        nettable_item* peer = netstream_peer_find_by_id(tr, endpoint_id);
        if (!peer)
            return true;
        const netstream_peer* p = netstream_peer_of(peer);
        if (same_key(p->key, s->key)) {
            if (stale)
                netstream_peer_replace(tr, peer);
            else
                netstream_peer_close(tr, peer);
        }
        // Reached whether or not the key matched, since the peer that was found is held until this
        // call. Returning false then ends the walk, so later transports are not searched.
        netstream_peer_release(tr);
        return false;
    });
    nethandle_release(t, s->node);
}

void session_destroy(nettable*, nettable_item* item, void*)
{
    netstream_session* s = netstream_session_of(item);
    if (s->constructed) {
        // Must come before session_parts_destroy, which wipes the session key that close_node_peer
        // compares with the peer's.
        close_node_peer(s, &item->key);
        // The streams go before the peer is reported gone, so that a closed state stream_destroy
        // may still report reaches the listeners first.
        nettable_destroy(&s->streams);
        netstream_report_peer_gone(s->core, s);
        session_parts_destroy(s);
    }
    s->~netstream_session();
}

int session_queue_handler(const netqueue_entry* entry, void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_ok;
    int answer = netresult_ok;
    // While the core is not started the entry is answered with ok, and so dropped instead of
    // retried.
    if (core->state.load(std::memory_order_acquire) == NETSTREAM_CORE_STARTED) {
        nettable_item* it = netstream_session_find(core, &entry->sender);
        if (!it) {
            // Held back, not dropped. The queue is destroyed together with its session, which puts
            // an end to the retries.
            answer = netresult_again;
        } else {
            netstream_session* s = netstream_session_of(it);
            // s->written is how much of the entry at the head has gone out already. For 1000 bytes
            // of which the channel takes 600, written becomes 600 and the entry is held; the next
            // call offers the last 400 and, once they are taken, sets written back to 0. This
            // works only as long as netresult_again brings the same entry back before any other.
            const uint64_t rest = entry->length - s->written;
            uint64_t taken = rest;
            const int32_t r =
                injected(writes_to_fail)
                    ? netresult_refused
                    : netstream_session_channel_send(s, 0, 0, static_cast<const uint8_t*>(entry->payload) + s->written,
                                                     &taken);
            if (r < 0) {
                // A drain that stopped for good would leave the session
                // alive with every later message piling up: it goes.
                netstream_session_delete(core, s);
                answer = netresult_refused;
            } else if (r == netresult_no || taken < rest) {
                // With netresult_no nothing was taken, whatever the length says, so the offset
                // stays where it is.
                s->written += r == netresult_no ? 0 : taken;
                answer = netresult_again;
            } else {
                s->written = 0;
            }
            nettable_release_reader(core->sessions);
        }
    }
    netstream_core_release(core);
    return answer;
}

int session_decoded_handler(const netqueue_entry* entry, void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_ok;
    int answer = netresult_ok;
    if (core->state.load(std::memory_order_acquire) == NETSTREAM_CORE_STARTED) {
        // Unlike in session_queue_handler, a message whose session can no longer be found is
        // dropped.
        if (nettable_item* it = netstream_session_find(core, &entry->sender)) {
            netstream_session* s = netstream_session_of(it);
            if (netstream_on_session_message(core, s, static_cast<const uint8_t*>(entry->payload), entry->length) <
                0) {
                netstream_session_delete(core, s);
                answer = netresult_refused;
            }
            nettable_release_reader(core->sessions);
        }
    }
    netstream_core_release(core);
    return answer;
}

// True when mailbox 5 still holds data of that session's channel.
bool data_pending(netstream_core* core, const netxid* sender, uint16_t id)
{
    netqueue* q = core->mailbox[netstream_mb_data]->queue;
    uint64_t n = netqueue_count(q);
    if (n == 0)
        return false;
    // Works on a snapshot: room for as many entries as were counted, with n then giving how many
    // were copied. Any answer but 1 from the peek counts as nothing pending.
    std::vector<netqueue_entry> entries(n);
    if (netqueue_peek(q, entries.data(), &n) != 1)
        return false;
    for (uint64_t i = 0; i < n; ++i)
        if (entries[i].type == id && std::memcmp(entries[i].sender.raw, sender->raw, NETXID_SIZE) == 0)
            return true;
    return false;
}

// A new instance at the IPv4 address of other sessions completed a
// handshake with its key (its channel 0 connected): a copy there may have
// been killed and started again. One at that very address and port is
// gone (one socket holds a port); the others are asked for an answer and
// go when they give none (another copy on that machine answers and stays).
void doubt_others_at(netstream_core* core, netstream_session* fresh)
{
    // An address of 0 says nothing about where the peer is, and would match every other session
    // that has none.
    if (fresh->address == 0)
        return;
    nettable_each(core->sessions, [&](nettable_item* it) {
        netstream_session* s = netstream_session_of(it);
        if (s == fresh || s->address != fresh->address ||
            std::memcmp(it->key.raw, fresh->item->key.raw, NETXID_SIZE) == 0 ||
            (s->flags.load(std::memory_order_acquire) & NETSTREAM_SESSION_ENDED))
            return true;
        if (s->port == fresh->port)
            netstream_session_drop(core, s, false);
        else
            netstream_session_doubt(s, netstream_doubt_new_instance);
        return true;
    });
}

// A channel event of channel 0.
void service_event(netstream_core* core, netstream_session* s, uint32_t code)
{
    switch (code) {
    case netstream_channel_connected:
        netstep_mark("stream.connected", NETSTREAM_SERVICE_STREAM);
        // The node hears that the peer is established only after the opening message was accepted,
        // never ahead of it.
        if (netstream_send_session_opening(core, s) == netresult_ok)
            netstream_node_peer_established(s->node, &s->item->key);
        doubt_others_at(core, s);
        break;
    case netstream_channel_closed:
        // The streams are reported closed and the peer gone, but the session stays in the table;
        // the removed or failure event of channel 0 is what deletes it.
        netstream_report_session_ended(core, s);
        break;
    case netstream_channel_removed:
    case netstream_channel_failure:
        netstream_session_delete(core, s);
        break;
    default:
        break;
    }
}

// A channel event of a named stream; netresult_again holds it back.
int stream_event(netstream_core* core, netstream_session* s, nettable_item* it, const netqueue_entry* e)
{
    netstream_stream* st = netstream_stream_of(it);
    const netxid* endpoint = &s->item->key;
    switch (e->subtype) {
    case netstream_channel_rate_advice:
        // A payload that is too short is ignored. The struct is copied out because the payload's
        // bytes need not be aligned for it.
        if (e->length >= sizeof(netstream_rate_advice)) {
            netstream_rate_advice a;
            std::memcpy(&a, e->payload, sizeof a);
            netstream_call_rate(core->listeners, endpoint, st, a.bit_rate, a.quality);
        }
        break;
    case netstream_channel_acked_bytes:
    case netstream_channel_delivered_bytes:
        // The payload starts with the bytes added since the last event, not a total: events of
        // 1000 and 500 raise the stream's counter by 1500.
        if (e->length >= 8) {
            uint64_t n = 0;
            std::memcpy(&n, e->payload, 8);
            (e->subtype == netstream_channel_acked_bytes ? st->acked : st->delivered).fetch_add(n);
            netstream_report_bytes(core->listeners, endpoint, st);
        }
        break;
    case netstream_channel_send_finished: {
        netstream_stream_rekey(s, it);
        const uint32_t f = st->flags.load();
        // The second test runs only for a connected stream, so FINISHED is not even set on one
        // that never connected. A repeated event finds the flag set and reports nothing.
        if ((f & NETSTREAM_STREAM_CONNECTED) && !(st->flags.fetch_or(NETSTREAM_STREAM_FINISHED) & NETSTREAM_STREAM_FINISHED))
            netstream_report_stream_state(core, s, st, netstream_stream_finished);
        break;
    }
    case netstream_channel_connected:
        // Only the event that sets the flag reports, so a repeated connected event is silent.
        if (!(st->flags.fetch_or(NETSTREAM_STREAM_CONNECTED) & NETSTREAM_STREAM_CONNECTED)) {
            netstep_mark("stream.connected", st->desc.name.printable);
            netstream_report_stream_state(core, s, st, netstream_stream_connected);
        }
        break;
    case netstream_channel_closed: {
        // The closed state never overtakes data of the channel that still
        // waits in mailbox 5.
        if (data_pending(core, endpoint, st->local_id))
            return netresult_again;
        netstream_stream_rekey(s, it);
        const uint32_t f = st->flags.load();
        if ((f & NETSTREAM_STREAM_CONNECTED) && !(st->flags.fetch_or(NETSTREAM_STREAM_CLOSED) & NETSTREAM_STREAM_CLOSED))
            netstream_report_stream_state(core, s, st, netstream_stream_closed);
        break;
    }
    case netstream_channel_removed:
    case netstream_channel_failure:
        netstream_stream_rekey(s, it);
        // No closed state is reported here. If none was given before, stream_destroy gives it,
        // provided the session is still live.
        netstream_stream_delete(s, it);
        break;
    default:
        break;
    }
    return netresult_ok;
}

} // namespace

// Replaces the number of faults to come and returns how many of the earlier ones were not used up.
uint32_t netstream_session_fail_writes(uint32_t n) { return writes_to_fail.exchange(n); }
uint32_t netstream_session_fail_reposts(uint32_t n) { return reposts_to_fail.exchange(n); }

// The object lies directly behind the item header, so the header's size must be a multiple of the
// object's alignment. A null item gives nullptr, not an address just past null.
netstream_session* netstream_session_of(nettable_item* item)
{
    static_assert(sizeof(nettable_item) % alignof(netstream_session) == 0, "session follows the item header");
    return item ? reinterpret_cast<netstream_session*>(item + 1) : nullptr;
}

netstream_stream* netstream_stream_of(nettable_item* item)
{
    static_assert(sizeof(nettable_item) % alignof(netstream_stream) == 0, "stream follows the item header");
    return item ? reinterpret_cast<netstream_stream*>(item + 1) : nullptr;
}

int32_t netstream_session_table_create(netstream_core* core)
{
    // The core's scheduler names have to be filled in before this call, since the table takes one
    // of them. Sessions are keyed by the peer's endpoint id.
    nettable_desc d{};
    d.item_size = sizeof(nettable_item) + sizeof(netstream_session);
    d.changes = &netstream_route_changes();
    d.key_kind = nettable_key_name;
    d.construct = session_construct;
    d.destroy = session_destroy;
    d.scheduler_name = core->scheduler_names[netstream_sched_core];
    d.flags = NETTABLE_TREE_INDEX;
    d.context = core;
    core->sessions = nettable_create(&d);
    return core->sessions ? netresult_ok : netresult_refused;
}

// Runs session_destroy for the sessions still there, which waits for their channels and managers.
// It therefore has to come while the core's pools and schedulers still exist.
void netstream_session_table_destroy(netstream_core* core) { nettable_destroy(&core->sessions); }

int32_t netstream_open_service_stream(netstream_core* core, const netxid* local_id, const netxid* peer_id,
                                      const netxid* instance_id, uint32_t address, uint16_t port,
                                      const uint8_t tag[6], const netstream_key_block* key, int32_t peer_keys,
                                      nettable_item** out)
{
    if (out)
        *out = nullptr;
    if (!core || !local_id || !peer_id || !instance_id || !tag || !key)
        return netresult_bad_argument;
    // The session stays bound to the node running at this moment; a later start of another node
    // does not move it there.
    session_args a{core, local_id, peer_id, instance_id, address, port, tag, key, peer_keys,
                   core->node.load(std::memory_order_acquire)};
    nettable_item* item = nullptr;
    // The item comes back with a reader on the session table held, both when it is new and when it
    // existed. For netresult_exists the session is handed out as it is, and the key, address and
    // instance given here are not applied to it.
    const netresult_e r = nettable_insert(core->sessions, peer_id, peer_id, &a, &item, 1);
    if (r != netresult_ok && r != netresult_exists)
        return r;
    netstream_session* s = netstream_session_of(item);
    if (r == netresult_ok) {
        // Found from here on, it takes its peer's datagrams only once
        // channel 0 has a slot for them.
        netstep_mark("session.made");
        netstream_stream_desc d{};
        // These sizes only describe the stream. The buffers the channel really gets are set in the
        // open arguments below.
        d.send_buffer = d.receive_buffer = NETSTREAM_SERVICE_STREAM_BUFFER;
        d.type = netstream_channel_reliable;
        netxid_from_str(&d.name, NETSTREAM_SERVICE_STREAM);
        netxid instance;
        netstream_next_instance(core, &instance);
        nettable_item* st = nullptr;
        // The session key serves as both own and peer key, so the service stream's payload key is
        // the same whichever side opens the channel.
        int32_t opened = netstream_stream_insert(s, &d, &s->key, &s->key, &instance, &st);
        if (opened == netresult_ok) {
            // What the peer sent before the session was made waits in the
            // manager's hold for channel 0 to start.
            netstream_early_hand_over(core, peer_id, s);
            netstream_channel_open_args o{};
            o.send_buffer = NETSTREAM_SERVICE_SEND_BUFFER;
            o.receive_buffer = NETSTREAM_SERVICE_RECEIVE_BUFFER;
            // Both ends use the same id, so channel 0 can be opened without first exchanging ids,
            // for which there is no channel yet.
            o.local_id = o.remote_id = netstream_stream_of(st)->local_id;
            o.filter_switch = NETSTREAM_SERVICE_FILTER;
            o.payload_key = &s->key;
            o.low_table = 1;
            opened = netstream_session_channel_open(s, &o);
            nettable_release_reader(s->streams);
        }
        if (opened != netresult_ok) {
            // A session without its service stream is of no use and goes as a whole. *out stays
            // nullptr, so the reader is released here.
            netstream_session_delete(core, s);
            nettable_release_reader(core->sessions);
            return netresult_refused;
        }
    }
    // With out set, the caller takes over the reader and must release it on core->sessions;
    // without it, nothing stays held.
    if (out)
        *out = item;
    else
        nettable_release_reader(core->sessions);
    return r;
}

// A result carries a reader on core->sessions that the caller has to release after its last use of
// the session; nullptr carries none. Sessions already marked deleted are not found.
nettable_item* netstream_session_find(netstream_core* core, const netxid* endpoint_id)
{
    if (!core || !core->sessions || !endpoint_id)
        return nullptr;
    return nettable_find_live(core->sessions, endpoint_id->raw);
}

nettable_item* netstream_stream_find(netstream_session* session, const netxid* name)
{
    if (!session || !session->streams || !name)
        return nullptr;
    return nettable_find_live(session->streams, name->raw);
}

nettable_item* netstream_stream_find_by_channel(netstream_session* session, uint16_t local_id)
{
    if (!session || !session->streams)
        return nullptr;
    // The table is keyed by name, so a lookup by channel id walks the streams. As with the lookup
    // by name, a result holds a reader on session->streams.
    return nettable_find_first(session->streams,
                               [&](nettable_item* it) { return netstream_stream_of(it)->local_id == local_id; });
}

int32_t netstream_stream_insert(netstream_session* session, const netstream_stream_desc* desc,
                                const netstream_key_block* own_key, const netstream_key_block* peer_key,
                                const netxid* instance, nettable_item** out)
{
    *out = nullptr;
    stream_args a{desc, own_key, peer_key, instance, session};
    // The table key is a normalised copy, while the stream's own description keeps the name as it
    // was given.
    netxid name = desc->name;
    netxid_normalize(&name);
    // For netresult_exists, *out is the stream already there, with its reader held and the new
    // description and keys unused. Any other failure becomes netresult_refused.
    const netresult_e r = nettable_insert(session->streams, &name, &session->sender, &a, out, 1);
    return r == netresult_ok || r == netresult_exists ? r : netresult_refused;
}

void netstream_stream_rekey(netstream_session* session, nettable_item* stream)
{
    if (session && stream)
        nettable_rekey(session->streams, stream);
}

void netstream_stream_delete(netstream_session* session, nettable_item* stream)
{
    // Only marks the item. Freeing the channel and wiping the keys is left to stream_destroy.
    if (session && stream)
        nettable_mark_deleted(session->streams, stream);
}

namespace {

// The open channel of a session's stream by local id: its handle and type,
// or false.
bool channel_of(netstream_session* s, uint16_t id, uint64_t* handle, uint32_t* type, int32_t* missing)
{
    // *missing is written only when the manager is gone. For a channel that is not there it keeps
    // what the caller put in beforehand, which is how closing answers netresult_missing and
    // sending netresult_not_found.
    netstream_manager* m = netstream_manager_acquire(s->manager);
    if (!m) {
        *missing = netresult_refused;
        return false;
    }
    nettable* t = netstream_manager_channels(m, id);
    netstream_channel_slot* slot = netstream_channel_lookup(t, id, 1);
    if (slot) {
        *handle = slot->channel.load();
        *type = slot->type;
        nettable_release_reader(t);
    }
    netstream_manager_release(m);
    // Only the pointer is tested here; the slot itself must not be read once the reader is
    // released. Callers go on with the handle copied above.
    return slot != nullptr;
}

} // namespace

int32_t netstream_session_channel_open(netstream_session* session, netstream_channel_open_args* args)
{
    if (!session || !session->manager)
        return netresult_refused;
    // The side that drew the session key opens actively and the other side waits for it, so the
    // two ends of a channel take different roles.
    return initiator(session) ? netstream_channel_open_active(session->manager, args)
                              : netstream_channel_open(session->manager, args);
}

int32_t netstream_session_channel_close(netstream_session* session, uint16_t local_id)
{
    uint64_t h = 0;
    uint32_t type = 0;
    int32_t missing = netresult_missing;
    if (!session || !channel_of(session, local_id, &h, &type, &missing))
        return session ? missing : netresult_refused;
    return netstream_channel_close(h, type);
}

int32_t netstream_session_channel_linger(netstream_session* session, uint16_t local_id)
{
    uint64_t h = 0;
    uint32_t type = 0;
    int32_t missing = netresult_missing;
    if (!session || !channel_of(session, local_id, &h, &type, &missing))
        return session ? missing : netresult_refused;
    return netstream_channel_linger(h, type);
}

int32_t netstream_session_channel_send(netstream_session* session, uint16_t local_id, int key_message,
                                       const void* data, uint64_t* length)
{
    // *length is the number of bytes offered on entry and the number taken on return. A null
    // length offers nothing.
    const netshare_part whole{data, length ? *length : 0, nullptr};
    return netstream_session_channel_send_parts(session, local_id, key_message, &whole, 1, length);
}

int32_t netstream_session_channel_send_parts(netstream_session* session, uint16_t local_id, int key_message,
                                             const netshare_part* parts, uint64_t count, uint64_t* length)
{
    uint64_t h = 0;
    uint32_t type = 0;
    int32_t missing = netresult_not_found;
    if (!session || !channel_of(session, local_id, &h, &type, &missing)) {
        // Cleared so that a caller who goes by the length does not count bytes as sent.
        if (length)
            *length = 0;
        return session ? missing : netresult_refused;
    }
    return netstream_channel_send_parts(h, type, key_message, parts, count, length);
}

int32_t netstream_session_channel_handle(netstream_session* session, uint16_t local_id, uint64_t* handle,
                                         uint32_t* type)
{
    int32_t missing = netresult_not_found;
    // On failure *handle and *type are left as they were.
    if (!session || !channel_of(session, local_id, handle, type, &missing))
        return session ? missing : netresult_refused;
    return netresult_ok;
}

int32_t netstream_session_channel_answers(netstream_session* session, uint16_t local_id, uint64_t* answers)
{
    uint64_t h = 0;
    uint32_t type = 0;
    int32_t missing = netresult_not_found;
    if (!session || !answers || !channel_of(session, local_id, &h, &type, &missing) || type != netstream_channel_flow)
        return netresult_no;
    // Adds up what the peer has sent back about the channel: 3 reports, 1 loss signal and 2 ranges
    // make 6. A flow channel that is not adaptive gives netresult_no, like every other type, and
    // *answers is then not written, so 0 with netresult_ok is a real count.
    netstream_flow_stats stats{};
    if (netstream_flow_get_stats(h, &stats) != netresult_ok || !stats.adaptive)
        return netresult_no;
    *answers = stats.reports_received + stats.loss_signals_received + stats.ranges_received;
    return netresult_ok;
}

int32_t netstream_stream_channel_open(netstream_session* session, netstream_stream* stream, uint16_t remote_id,
                                      uint16_t filter_switch, uint16_t allowed_flags)
{
    const netstream_stream_desc& d = stream->desc;
    netstream_channel_open_args o{};
    o.send_buffer = d.send_buffer;
    o.receive_buffer = d.receive_buffer;
    o.bit_rate = d.bit_rate;
    o.min_bit_rate = d.min_bit_rate;
    o.max_bit_rate = d.max_bit_rate;
    o.min_rto_ms = d.min_rto_ms;
    o.max_rto_ms = d.max_rto_ms;
    o.local_id = stream->local_id;
    o.remote_id = remote_id;
    o.opaque = d.opaque;
    // Only the low eight option bits are passed, moved up by one so that bit 0 stays clear:
    // options 0x03 become 0x06, and 0x1FF becomes 0x1FE.
    o.flags = (d.options & 0xFF) << 1;
    o.filter_switch = filter_switch;
    o.allowed_flags = allowed_flags;
    // These point into the stream's own description, which the caller has to keep alive during the
    // call.
    o.min_frame_rate = &d.min_frame_rate;
    o.max_frame_rate = &d.max_frame_rate;
    // The side that drew the session key takes its own stream key and the other side takes its
    // peer's, so both ends settle on the same one.
    o.payload_key = session->peer_keys == 1 ? &stream->peer_key : &stream->own_key;
    o.low_table = stream->local_id < NETSTREAM_LOW_CHANNELS ? 1 : 0;
    return netstream_session_channel_open(session, &o);
}

uint16_t netstream_stream_mask(uint32_t type)
{
    // As bits, 1 is the lowest one, 63 the lowest six and 511 the lowest nine; an unknown type
    // gets none.
    switch (type) {
    case netstream_channel_paced:
        return 1;
    case netstream_channel_flow:
        return 63;
    case netstream_channel_reliable:
        return 511;
    default:
        return 0;
    }
}

void netstream_next_instance(netstream_core* core, netxid* out)
{
    if (!core || !out)
        return;
    // fetch_add returns the value before the step, so the 1 added gives the number just reached.
    // With the counter at 254 the name is 00000000000000FF. The step is atomic, so two callers
    // never get the same number.
    const uint64_t n = core->instance_counter.fetch_add(1) + 1;
    netxid_format(out, "%016llX", static_cast<unsigned long long>(n));
}

int32_t netstream_draw_stream_key(const netstream_session* session, netstream_key_block* out)
{
    // Cleared first, so a refusal leaves an empty block and a 16-byte key is followed by zeros.
    std::memset(out, 0, sizeof *out);
    if (session->key.key_mode != 1 && session->key.key_mode != 2)
        return netresult_refused;
    out->key_mode = session->key.key_mode;
    // A stream key has the strength of its session: mode 2 draws 32 bytes, mode 1 draws 16. Mode
    // and length are set before the key is drawn, so go by the returned result and not by the
    // block.
    out->key_length = session->key.key_mode == 2 ? 32 : 16;
    return netcrypto_random_key(out->key, out->key_length);
}

void netstream_session_node_id(const netstream_session* session, netxid* out)
{
    if (!session || !out)
        return;
    // The lock keeps a caller from reading an id that another thread has only half written.
    std::lock_guard<std::mutex> hold(session->node_id_lock);
    *out = session->node_id;
}

void netstream_session_peer_state(const netstream_session* session, int32_t state, netstream_peer_state* out)
{
    *out = {};
    // The atomics are read one after the other, so a change in between can show in one field and
    // not in another. The replaced field stays 0 here; netstream_report_peer_gone fills it in.
    out->state = state;
    out->peer_keys = session->peer_keys;
    out->address = session->address;
    out->port = session->port;
    out->peer_level = session->peer_level.load();
    out->peer_stamp = session->peer_stamp.load();
    out->local_stamp = session->local_stamp.load();
    out->peer_key_mode = session->peer_key_mode.load();
}

void netstream_report_peer_gone(netstream_core* core, netstream_session* session)
{
    if (!core || !session)
        return;
    // Clearing UP and looking at its old value is one step, so the peer is reported gone once,
    // although both the end of the session and its destruction come here. A session that was never
    // up is not reported.
    if (!(session->flags.fetch_and(~NETSTREAM_SESSION_UP) & NETSTREAM_SESSION_UP))
        return;
    netstream_peer_state st;
    netstream_session_peer_state(session, netstream_peer_gone, &st);
    st.replaced = (session->flags.load() & NETSTREAM_SESSION_REPLACED) ? 1 : 0;
    netxid node;
    netstream_session_node_id(session, &node);
    netstream_report_peer(core->listeners, &session->item->key, &session->instance_id, &node, &st);
}

void netstream_report_session_ended(netstream_core* core, netstream_session* session)
{
    if (!core || !session)
        return;
    // Set before the reports, so that doubt_others_at passes over this session from now on and
    // netstream_session_gone takes it as gone.
    session->flags.fetch_or(NETSTREAM_SESSION_ENDED);
    nettable_each(session->streams, [&](nettable_item* it) {
        netstream_stream* st = netstream_stream_of(it);
        const uint32_t f = st->flags.fetch_or(NETSTREAM_STREAM_CLOSED);
        if ((f & NETSTREAM_STREAM_CONNECTED) && !(f & NETSTREAM_STREAM_CLOSED))
            netstream_report_stream_state(core, session, st, netstream_stream_closed);
        return true;
    });
    netstream_report_peer_gone(core, session);
}

void netstream_report_stream_state(netstream_core* core, netstream_session* session, netstream_stream* stream,
                                   int32_t state)
{
    if (core && session && stream)
        netstream_report_state(core->listeners, &session->item->key, stream, state);
}

void netstream_session_delete(netstream_core* core, netstream_session* session)
{
    // The session is only marked; session_destroy does the teardown. The handlers in this document
    // call this while they still hold their reader and release it afterwards.
    if (core && session)
        nettable_mark_deleted(core->sessions, session->item);
}

void netstream_session_drop(netstream_core* core, netstream_session* session, bool replaced)
{
    if (!core || !session)
        return;
    // The flags must be set first: REPLACED is read when the peer is reported gone just below, and
    // STALE when session_destroy lets the node's peer go.
    session->flags.fetch_or(NETSTREAM_SESSION_STALE | (replaced ? NETSTREAM_SESSION_REPLACED : 0));
    // Has to come before the delete, because stream_destroy reports nothing for a session already
    // marked deleted.
    netstream_report_session_ended(core, session);
    netstep_mark(replaced ? "session.replaced" : "session.dropped", netstep_address(session->address).text);
    netstream_session_delete(core, session);
}

bool netstream_session_gone(netstream_core* core, netstream_session* session, bool replaced)
{
    if (!core || !session)
        return false;
    uint64_t heard = 0;
    const uint64_t now = nettime_boot_ms();
    // The last message may be stamped after now was read, and now - heard would then wrap to a
    // huge silence; now > heard rules that out. When the manager cannot tell the time, silence
    // does not count against the session.
    const bool gone = (session->flags.load() & NETSTREAM_SESSION_ENDED) || !session->manager ||
                      (netstream_manager_heard_ms(session->manager, &heard) == netresult_ok && now > heard &&
                       now - heard > NETSTREAM_SESSION_SILENT_MS);
    if (gone)
        netstream_session_drop(core, session, replaced);
    return gone;
}

void netstream_session_probe(netstream_session* session)
{
    if (!session)
        return;
    uint64_t heard = 0;
    // The oldest unanswered probe stays; one answered makes way.
    uint64_t probed = session->probed_ms.load();
    // With a probe at 1000 and the peer last heard at 1200, the old time is cleared and the new
    // probe's time goes in below. Last heard at 900, the 1000 stays, so that repeated probes do
    // not keep moving the deadline. The exchange leaves a value set by another thread meanwhile
    // untouched.
    if (probed != 0 && netstream_manager_heard_ms(session->manager, &heard) == netresult_ok && heard > probed)
        session->probed_ms.compare_exchange_strong(probed, 0);
    uint64_t none = 0;
    session->probed_ms.compare_exchange_strong(none, nettime_boot_ms());
    uint64_t channel = 0;
    uint32_t type = 0;
    // The probe goes out even when an older time was kept above; only the time the peer is
    // measured against stays.
    if (netstream_session_channel_handle(session, 0, &channel, &type) == netresult_ok &&
        type == netstream_channel_reliable)
        netstream_reliable_probe(channel);
}

void netstream_session_doubt(netstream_session* session, netstream_session_doubt_e why)
{
    if (!session || why == netstream_doubt_none)
        return;
    // A new instance at the address weighs more: its session is not coming back.
    uint32_t was = session->doubt.load();
    // Raises the doubt and never lowers it, so the order of the enum's values is their weight. A
    // failed exchange reloads was, and the loop stops once an equal or stronger reason is in
    // place.
    while (was < why && !session->doubt.compare_exchange_weak(was, why)) {
    }
    if (why == netstream_doubt_woke) {
        // What came before the wake may still be on its way through the
        // receive threads: the probe that counts goes out once it is taken.
        session->probed_ms.store(0);
        // While this time is set, netstream_session_unanswered gives no verdict; it sends the
        // probe itself once the time has come.
        session->probe_due_ms.store(nettime_boot_ms() + NETSTREAM_SESSION_WAKE_SETTLE_MS);
    } else if (session->probed_ms.load() == 0) {
        netstream_session_probe(session);
    }
}

// Returns the reason to give the session up, or netstream_doubt_none, and leaves dropping it to
// the caller. It has to be called again and again, because a delayed probe goes out only from
// here.
netstream_session_doubt_e netstream_session_unanswered(netstream_session* session)
{
    if (!session)
        return netstream_doubt_none;
    const uint64_t now = nettime_boot_ms();
    uint64_t due = session->probe_due_ms.load();
    // The exchange lets only one of several callers send the probe that is due.
    if (due != 0 && now >= due && session->probe_due_ms.compare_exchange_strong(due, 0))
        netstream_session_probe(session);
    const uint32_t why = session->doubt.load();
    const uint64_t probed = session->probed_ms.load();
    // A doubt alone is no verdict: a probe must have gone out and none may still be waiting for
    // its time.
    if (why == netstream_doubt_none || probed == 0 || session->probe_due_ms.load() != 0)
        return netstream_doubt_none;
    uint64_t heard = 0;
    if (netstream_manager_heard_ms(session->manager, &heard) != netresult_ok)
        return netstream_doubt_none;
    // Only something heard later than the probe counts as an answer. Within the same millisecond
    // the session stays in doubt until more arrives.
    if (heard > probed) {
        // The peer answered: it holds the session.
        session->doubt.store(netstream_doubt_none);
        session->probed_ms.store(0);
        return netstream_doubt_none;
    }
    // Written as a sum because a probe sent in this very call can be stamped later than now, and a
    // difference would wrap. The limit itself does not count yet: for a probe at 5000 the reason
    // is returned from 5001 + NETSTREAM_SESSION_PROBE_MS on.
    return now > probed + NETSTREAM_SESSION_PROBE_MS ? static_cast<netstream_session_doubt_e>(why)
                                                      : netstream_doubt_none;
}

int netstream_on_channel_event(uint16_t local_id, uint32_t code, const netxid*, const netxid* peer_node,
                               const void* payload, uint64_t length, void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_refused;
    // Without a payload the event is posted empty, whatever length says. Nothing is handled on the
    // calling thread; netstream_channel_event_handler does that when the mailbox is drained.
    netspan piece{payload ? length : 0, payload};
    const int32_t r = netqueue_post(core->mailbox[netstream_mb_events]->queue, peer_node, local_id, code, &piece, 1);
    netstream_core_release(core);
    return r == netresult_ok ? 0 : netresult_refused;
}

int netstream_on_channel_data(uint16_t local_id, const netxid* peer_node, const void* data, uint64_t length,
                              void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_refused;
    netspan piece{length, data};
    const int32_t r = netqueue_post(core->mailbox[netstream_mb_data]->queue, peer_node, local_id, 0, &piece, 1);
    netstream_core_release(core);
    // A refused post holds the bytes in the channel, which offers them again.
    return r == netresult_ok ? 0 : 1;
}

int netstream_channel_event_handler(const netqueue_entry* entry, void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_ok;
    int answer = netresult_ok;
    // Events for a session or stream that can no longer be found are answered with ok and so
    // dropped.
    if (nettable_item* it = netstream_session_find(core, &entry->sender)) {
        netstream_session* s = netstream_session_of(it);
        if (entry->type == 0) {
            service_event(core, s, entry->subtype);
        } else if (nettable_item* st = netstream_stream_find_by_channel(s, static_cast<uint16_t>(entry->type))) {
            answer = stream_event(core, s, st, entry);
            // Released in reverse order: the stream table belongs to the session, and the reader
            // on core->sessions is what keeps the session in place.
            nettable_release_reader(s->streams);
        }
        nettable_release_reader(core->sessions);
    }
    netstream_core_release(core);
    return answer;
}

int netstream_channel_data_handler(const netqueue_entry* entry, void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_ok;
    int answer = netresult_ok;
    if (entry->type == 0) {
        // The entry is passed on whole, so its sender still names the session. If the next mailbox
        // refuses it, it stays in this one.
        if (injected(reposts_to_fail) || netmailbox_post(core->mailbox[netstream_mb_session], entry) != netresult_ok)
            answer = netresult_again; // channel-0 bytes are never dropped
    } else if (nettable_item* it = netstream_session_find(core, &entry->sender)) {
        netstream_session* s = netstream_session_of(it);
        if (nettable_item* st = netstream_stream_find_by_channel(s, static_cast<uint16_t>(entry->type))) {
            // The listener runs with readers held on both tables, so neither session nor stream
            // can go away during the call. Data of a stream that is no longer there is dropped.
            netstream_call_data(core->listeners, &it->key, netstream_stream_of(st), entry->payload, entry->length);
            nettable_release_reader(s->streams);
        }
        nettable_release_reader(core->sessions);
    }
    netstream_core_release(core);
    return answer;
}

int netstream_session_bytes_handler(const netqueue_entry* entry, void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_ok;
    if (nettable_item* it = netstream_session_find(core, &entry->sender)) {
        netstream_session* s = netstream_session_of(it);
        // Channel 0 is one continuous run of bytes, so a failed feed cannot be skipped over, and
        // the session ends.
        if (nettlv_channel_feed(s->decoder, entry) < 0)
            netstream_session_delete(core, s);
        netpool* pool = core->pools[netstream_pool_session];
        // The decoder takes its memory from this same pool. Once more than seven eighths are in
        // use, for example above 3584 of 4096 bytes, its queue is woken to work off what it holds.
        // A pool without a limit needs no such push.
        if (pool && pool->limited && netpool_used(pool) > pool->size - pool->size / 8)
            netqueue_wake(s->decoder->queue);
        nettable_release_reader(core->sessions);
    }
    netstream_core_release(core);
    return netresult_ok;
}
