/*
 * Implements the calls that open, send on, query and close streams and sessions, along with the
 * listener tables and the block list kept on the shared core. A typical call acquires the core,
 * finds the session and then the stream with reader references, acts, and gives everything back in
 * reverse order. Events reach listeners in two ways: reports are queued in the set's mailbox and
 * report_handler passes them to call_table later, while data, rate and accept calls run the
 * listeners directly on the calling thread. Adding a block entry also ends the live sessions that
 * match it.
 */
#include "net/stream_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "net/channel_manager.h"
#include "net/channel_reliable.h"
#include "net/node.h"
#include "net/session_message.h"
#include "net/stream_core.h"
#include "runtime/netmailbox.h"
#include "runtime/netqueue.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netstep.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

// With first_key at 1 this count puts the ids in 1 to 2^63 - 1, so 0 stays free to mean "no
// listener".
constexpr uint64_t LISTENER_KEYS = 0x7FFFFFFFFFFFFFFFull;

// The listener pointer lies directly behind the item header, which is why item_size in
// netstream_listener_set_create adds the size of one pointer.
netstream_listener*& listener_of(nettable_item* item) { return *reinterpret_cast<netstream_listener**>(item + 1); }

netstream_block_entry* block_of(nettable_item* item) { return reinterpret_cast<netstream_block_entry*>(item + 1); }

// Stores the pointer only. Once the insert succeeds the table owns the listener copy, and
// listener_destroy gives it back to the pool.
int listener_construct(nettable*, nettable_item* item, void* argument, void*)
{
    listener_of(item) = static_cast<netstream_listener*>(argument);
    return 0;
}

// The context is the set's pool, the same one netstream_add_listener allocates from, so the copy
// returns to where it came from.
void listener_destroy(nettable*, nettable_item* item, void* context)
{
    auto* pool = static_cast<netpool*>(context);
    netpool_delete(pool, &listener_of(item));
}

int block_construct(nettable*, nettable_item* item, void* argument, void*)
{
    *block_of(item) = *static_cast<const netstream_block_entry*>(argument);
    return 0;
}

// Calls every live listener of a table in id order with the record, whose
// last 16 bytes take each listener's context. Answers how many accepted
// (acceptors), merging each acceptance through on_accept.
template <typename Record, typename OnAccept>
void call_table(nettable* table, Record* record, void* result, OnAccept on_accept)
{
    if (!table)
        return;
    // The listeners are taken first: a listener removed during the calls
    // gets a new key and would move the walk past the others.
    std::vector<nettable_item*> items;
    // The third argument is 1 only on this first step. An empty table returns without a release,
    // so the release at the end pairs with a walk that found at least one item.
    nettable_item* it = nettable_next(table, nullptr, 1);
    if (!it)
        return;
    for (; it; it = nettable_next(table, it, 0))
        items.push_back(it);
    for (nettable_item* item : items) {
        const netstream_listener* l = listener_of(item);
        // An item can be removed between the collection above and its turn here. The reader
        // reference keeps its memory readable, and this test keeps its callback from being
        // started.
        if (nettable_item_is_deleted(item) || !l || !l->callback)
            continue;
        // All listeners share one record, so the context is rewritten before each call. Anything
        // else a callback changes in the record is seen by the next one.
        record->context[0] = l->context[0];
        record->context[1] = l->context[1];
        // A nonzero answer runs on_accept before the next listener is called, so an acceptor's
        // result is merged while it is still its own.
        if (l->callback(record, result) != 0)
            on_accept();
    }
    nettable_release_reader(table);
}

template <typename Record>
void call_table(nettable* table, Record* record)
{
    call_table(table, record, nullptr, [] {});
}

// Queues the fixed record and its variable part as two pieces of one entry, which is why
// report_handler finds the extra bytes at sizeof record. Without a set or mailbox the report is
// dropped silently, and a null extra counts as length 0 whatever extra_length says.
void post_report(netstream_listener_set* set, uint32_t kind, const void* record, uint64_t size, const void* extra,
                 uint64_t extra_length)
{
    if (!set || !set->reports)
        return;
    netspan pieces[2] = {{size, record}, {extra ? extra_length : 0, extra}};
    netqueue_post(set->reports->queue, nullptr, kind, 0, pieces, 2);
}

// Copies the fixed part of an entry into a local record. The handler needs a writable copy, since
// it sets pointer fields and call_table writes the context, while the payload is const and need
// not be aligned for Record.
template <typename Record>
bool take_record(const netqueue_entry* e, Record* out)
{
    if (e->length < sizeof(Record))
        return false;
    std::memcpy(static_cast<void*>(out), e->payload, sizeof(Record));
    return true;
}

// Turns queued entries back into records and calls the matching listener table. An entry that is
// too short or of an unknown kind is skipped, and the answer is netresult_ok in every case.
int report_handler(const netqueue_entry* e, void** context)
{
    auto* set = static_cast<netstream_listener_set*>(context[0]);
    const auto* extra = static_cast<const uint8_t*>(e->payload);
    switch (e->type) {
    case netstream_report_kind_peer: {
        netstream_peer_report r;
        netstream_peer_state st;
        if (take_record(e, &r) && e->length >= sizeof r + sizeof st) {
            // The state struct travels behind the record and is copied to a local. The pointer
            // handed to listeners is therefore valid only during the calls.
            std::memcpy(&st, extra + sizeof r, sizeof st);
            r.state = &st;
            call_table(set->tables[netstream_listen_peer], &r);
        }
        break;
    }
    case netstream_report_kind_data: {
        netstream_data_report r;
        // The length must match exactly. A report of 10 bytes whose data pointer was null is
        // queued with only the record, so sizeof r differs from sizeof r + 10 and it is dropped
        // here.
        if (take_record(e, &r) && e->length == sizeof r + r.length) {
            // The data pointer refers into the queue entry, so a listener that needs the bytes
            // after its call must copy them.
            r.data = extra + sizeof r;
            call_table(set->tables[netstream_listen_data], &r);
        }
        break;
    }
    case netstream_report_kind_core: {
        netstream_core_event_report r;
        if (take_record(e, &r)) {
            r.payload = extra + sizeof r;
            call_table(set->tables[netstream_listen_core], &r);
        }
        break;
    }
    case netstream_report_kind_state: {
        netstream_state_report r;
        if (take_record(e, &r))
            call_table(set->tables[netstream_listen_state], &r);
        break;
    }
    case netstream_report_kind_bytes: {
        netstream_byte_report r;
        if (take_record(e, &r))
            call_table(set->tables[netstream_listen_bytes], &r);
        break;
    }
    default:
        break;
    }
    return netresult_ok;
}

void fill_names(const netxid* endpoint_id, const netstream_stream* st, netxid* endpoint, netxid* instance,
                netxid* owner)
{
    *endpoint = *endpoint_id;
    *instance = st->instance;
    *owner = st->desc.owner;
}

// Flattens the type into four bytes, type first and then the three extra bytes, the form used by
// state reports and accept requests.
void type_bytes(const netstream_stream_desc& d, uint8_t out[4])
{
    out[0] = d.type;
    std::memcpy(out + 1, d.type_extra, 3);
}

// Brings a buffer size into the accepted range; a value of 0 comes out as
// NETSTREAM_ACCEPT_MIN_BUFFER.
uint64_t held(uint64_t n) { return std::clamp(n, NETSTREAM_ACCEPT_MIN_BUFFER, NETSTREAM_ACCEPT_MAX_BUFFER); }

// Walks the block list; true once pred holds for an entry.
template <typename Pred>
bool any_block(netstream_core* core, Pred pred)
{
    bool found = false;
    // Answering false stops the walk at the first hit. If it went on, a later entry that does not
    // match would set found back to false.
    if (core)
        nettable_each(core->blocks, [&](nettable_item* it) { return !(found = pred(*block_of(it))); });
    return found;
}

// Runs fn on every live session of the core.
template <typename Fn>
void each_session(netstream_core* core, Fn fn)
{
    nettable_each(core->sessions, [&](nettable_item* it) {
        fn(netstream_session_of(it));
        return true;
    });
}

// Stores one block entry and then ends the live sessions it matches. The caller must have set
// exactly one kind of field, tag, node id or address with port, because the tests below take the
// first kind that is set and ignore the rest.
int32_t add_block(const netstream_block_entry& entry)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    nettable_item* item = nullptr;
    // The entry goes in before the sessions are walked, so a block check made meanwhile already
    // sees it. No key is given, so the table picks one, and it is not reported to the caller.
    const netresult_e r = nettable_insert(core->blocks, nullptr, nullptr, const_cast<netstream_block_entry*>(&entry),
                                          &item, 0);
    if (r != netresult_ok) {
        netstream_core_release(core);
        return netresult_refused;
    }
    static const uint8_t zero_tag[6] = {};
    each_session(core, [&](netstream_session* s) {
        // An entry holds one field: an address entry of address 0 and a
        // port is still an address entry, which must not match every
        // session that has no node id yet.
        bool match = false;
        if (std::memcmp(entry.tag, zero_tag, 6) != 0)
            match = std::memcmp(s->tag, entry.tag, 6) == 0;
        else if (!netxid_is_empty(entry.node_id.raw)) {
            // The session's node id is fetched as a copy and compared byte by byte, which works
            // because netstream_block_node stored a normalized id.
            netxid node;
            netstream_session_node_id(s, &node);
            match = std::memcmp(node.raw, entry.node_id.raw, NETXID_SIZE) == 0;
        }
        else
            match = s->address == entry.address && (entry.port == 0 || s->port == entry.port);
        if (match)
            netstream_session_delete(core, s);
    });
    netstream_core_release(core);
    return netresult_ok;
}

// The live session and stream of a call, both with reader references.
struct stream_ref {
    // The core is borrowed, not counted: release() leaves it alone, and whoever acquired it must
    // keep it until release() has run.
    netstream_core* core = nullptr;
    nettable_item* session = nullptr;
    nettable_item* stream = nullptr;
    netstream_session* s() const { return netstream_session_of(session); }
    netstream_stream* st() const { return netstream_stream_of(stream); }
    // Gives the stream reference back first, because reaching the streams table goes through the
    // session, which the session reference keeps alive. The pointers are cleared, so a second call
    // does nothing.
    void release()
    {
        if (stream)
            nettable_release_reader(s()->streams);
        if (session)
            nettable_release_reader(core->sessions);
        stream = session = nullptr;
    }
};

// Looks up the session and, when a name is given, the stream in it. With a null name the session
// alone counts as success. A failed look-up can still leave the session reference in out, so
// callers must run release() on both outcomes.
bool find_stream(netstream_core* core, const netxid* endpoint_id, const netxid* name, stream_ref* out)
{
    out->core = core;
    out->session = netstream_session_find(core, endpoint_id);
    if (out->session && name) {
        // The name is normalized in a copy, since the caller's id is const and the look-up expects
        // the normalized form.
        netxid n = *name;
        netxid_normalize(&n);
        out->stream = netstream_stream_find(out->s(), &n);
    }
    return out->session && (!name || out->stream);
}

// Runs fn(ref) on a stream of the endpoint's session with the core held, and
// answers what fn answers; `absent` when the stream is not there, refused
// when the core is down.
template <typename Fn>
int32_t with_stream(const netxid* endpoint_id, const netxid* name, int32_t absent, Fn fn)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    stream_ref ref;
    // fn runs while both references and the core are held, so it may use the stream freely but
    // must not keep pointers to it after it returns.
    const int32_t r = find_stream(core, endpoint_id, name, &ref) ? fn(ref) : absent;
    ref.release();
    netstream_core_release(core);
    return r;
}

} // namespace

// Builds the listener set: one table per report kind and then the mailbox that feeds them. The set
// is hung on the core at once, and a failure frees nothing here; what was built stays reachable
// through core->listeners for netstream_listener_set_destroy.
int32_t netstream_listener_set_create(netstream_core* core)
{
    auto* set = netpool_new<netstream_listener_set>(core->pools[netstream_pool_core]);
    if (!set)
        return netresult_refused;
    core->listeners = set;
    set->pool = core->pools[netstream_pool_core];
    bool ok = true;
    // The ok test in the loop condition stops at the first table that cannot be created.
    for (unsigned i = 0; i < NETSTREAM_LISTENER_TABLES && ok; ++i) {
        nettable_desc d{};
        d.item_size = sizeof(nettable_item) + sizeof(netstream_listener*);
        d.key_kind = nettable_key_u64;
        d.first_key = 1;
        d.key_count = LISTENER_KEYS;
        d.construct = listener_construct;
        d.destroy = listener_destroy;
        d.pool_name = core->pool_names[netstream_pool_core];
        d.scheduler_name = core->scheduler_names[netstream_sched_core];
        d.flags = NETTABLE_TREE_INDEX;
        d.context = set->pool;
        set->tables[i] = nettable_create(&d);
        ok = set->tables[i] != nullptr;
    }
    if (ok) {
        // The mailbox comes last because report_handler reads the tables through context[0]; they
        // must be in place before a report can arrive.
        netmailbox_desc m{};
        m.pool_name = core->pool_names[netstream_pool_core];
        m.callback = report_handler;
        m.context[0] = set;
        set->reports = netmailbox_create(&m);
        ok = set->reports != nullptr;
    }
    return ok ? netresult_ok : netresult_refused;
}

void netstream_listener_set_destroy(netstream_core* core)
{
    netstream_listener_set* set = core->listeners;
    if (!set)
        return;
    // The mailbox goes before the tables, since its handler calls listeners out of them. The
    // tables go before the set, since destroying an item returns its listener to the set's pool.
    netmailbox_destroy(&set->reports);
    for (nettable*& t : set->tables)
        nettable_destroy(&t);
    core->listeners = nullptr;
    netpool_delete(core->pools[netstream_pool_core], &set);
}

// Registers a copy of the listener, so the caller's struct may go away after the call. Answers the
// id needed to remove it, or 0 for a bad table, a missing callback, no core or a failed insert.
uint64_t netstream_add_listener(unsigned table, const netstream_listener* listener)
{
    if (table >= NETSTREAM_LISTENER_TABLES || !listener || !listener->callback)
        return 0;
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return 0;
    netstream_listener_set* set = core->listeners;
    uint64_t id = 0;
    auto* copy = set ? netpool_new<netstream_listener>(set->pool) : nullptr;
    if (copy) {
        *copy = *listener;
        nettable_item* item = nullptr;
        // The last argument of 1 asks for a reader reference on the new item. It keeps the item
        // valid while its key is decoded and is released right after.
        if (nettable_insert(set->tables[table], nullptr, nullptr, copy, &item, 1) == netresult_ok) {
            nettable_decode_key(set->tables[table], &item->key, &id);
            nettable_release_reader(set->tables[table]);
        } else {
            // The insert failed, so no table item owns the copy and it must be freed here.
            netpool_delete(set->pool, &copy);
        }
    }
    netstream_core_release(core);
    return id;
}

uint64_t netstream_add_peer_listener(const netstream_listener* l) { return netstream_add_listener(netstream_listen_peer, l); }
uint64_t netstream_add_data_listener(const netstream_listener* l) { return netstream_add_listener(netstream_listen_data, l); }
uint64_t netstream_add_stream_listener(const netstream_listener* l) { return netstream_add_listener(netstream_listen_state, l); }
uint64_t netstream_add_stream_acceptor(const netstream_listener* l) { return netstream_add_listener(netstream_listen_accept, l); }

// Removes a listener and waits until the readers of its table are done. call_table holds a reader
// reference through all its calls, so a call already under way can finish before this returns. An
// id that is 0 or not found is ignored.
void netstream_remove_listener(netstream_listener_set* set, unsigned table, uint64_t id)
{
    if (!set || table >= NETSTREAM_LISTENER_TABLES || id == 0 || !set->tables[table])
        return;
    netxid key;
    netxid_from_u64(&key, id);
    nettable* t = set->tables[table];
    nettable_item* it = nettable_find_live(t, key.raw);
    if (!it)
        return;
    // The reference from the look-up must be given back before the wait below, which would
    // otherwise wait for this function's own reference.
    nettable_release_reader(t);
    nettable_remove(t, key.raw);
    nettable_wait_readers(t);
}

void netstream_remove_listener_by_table(unsigned table, uint64_t id)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return;
    netstream_listener_set* set = core->listeners;
    netstream_core_release(core);
    // The wait runs without the core held: a listener running now may need it.
    // The set lives as long as the core, which the caller keeps.
    netstream_remove_listener(set, table, id);
}

void netstream_remove_data_listener(uint64_t id) { netstream_remove_listener_by_table(netstream_listen_data, id); }
void netstream_remove_stream_listener(uint64_t id) { netstream_remove_listener_by_table(netstream_listen_state, id); }
void netstream_remove_stream_acceptor(uint64_t id) { netstream_remove_listener_by_table(netstream_listen_accept, id); }

// Queues an event of the core with a payload of its own; the listeners see it later, through
// report_handler.
void netstream_core_post_event(netstream_listener_set* set, int32_t kind, const void* payload, uint64_t length)
{
    netstream_core_event_report r{};
    r.kind = kind;
    post_report(set, netstream_report_kind_core, &r, sizeof r, payload, length);
}

// The record goes out with its state pointer still null. The state itself is appended, and
// report_handler points the record at its copy.
void netstream_report_peer(netstream_listener_set* set, const netxid* endpoint_id, const netxid* instance_id,
                           const netxid* node_id, const netstream_peer_state* state)
{
    netstream_peer_report r{};
    r.endpoint_id = *endpoint_id;
    r.instance_id = *instance_id;
    r.node_id = *node_id;
    post_report(set, netstream_report_kind_peer, &r, sizeof r, state, sizeof *state);
}

// Queued counterpart of netstream_call_data: the bytes travel with the report, and r.length lets
// report_handler check that all of them arrived.
void netstream_report_service_data(netstream_listener_set* set, const netxid* endpoint_id,
                                   const netstream_stream* stream, const void* data, uint64_t length)
{
    netstream_data_report r{};
    fill_names(endpoint_id, stream, &r.endpoint_id, &r.instance, &r.owner);
    r.name = stream->desc.name;
    r.length = length;
    post_report(set, netstream_report_kind_data, &r, sizeof r, data, length);
}

void netstream_report_state(netstream_listener_set* set, const netxid* endpoint_id, const netstream_stream* stream,
                            int32_t state)
{
    netstream_state_report r{};
    fill_names(endpoint_id, stream, &r.endpoint_id, &r.instance, &r.owner);
    r.state = state;
    // Only the low two bits of the key mode are reported, so a mode of 6 shows up as 2.
    r.key_mode = static_cast<int32_t>(stream->peer_key.key_mode & 3);
    type_bytes(stream->desc, r.type);
    r.class_bits = stream->desc.class_bits;
    r.name = stream->desc.name;
    post_report(set, netstream_report_kind_state, &r, sizeof r, nullptr, 0);
}

void netstream_report_bytes(netstream_listener_set* set, const netxid* endpoint_id, const netstream_stream* stream)
{
    netstream_byte_report r{};
    fill_names(endpoint_id, stream, &r.endpoint_id, &r.instance, &r.owner);
    r.name = stream->desc.name;
    // The two counters are loaded one after the other, so they need not belong to the same
    // instant.
    r.acked = stream->acked.load();
    r.delivered = stream->delivered.load();
    post_report(set, netstream_report_kind_bytes, &r, sizeof r, nullptr, 0);
}

// Calls the data listeners at once on the calling thread. Nothing is copied, so data must stay
// valid until this returns, and a slow listener holds up the caller.
void netstream_call_data(netstream_listener_set* set, const netxid* endpoint_id, const netstream_stream* stream,
                         const void* data, uint64_t length)
{
    if (!set)
        return;
    netstream_data_report r{};
    fill_names(endpoint_id, stream, &r.endpoint_id, &r.instance, &r.owner);
    r.name = stream->desc.name;
    r.data = data;
    r.length = length;
    call_table(set->tables[netstream_listen_data], &r);
}

// Runs the rate listeners directly. The rate table has no case in report_handler, so this call is
// the one way shown for records to reach it.
void netstream_call_rate(netstream_listener_set* set, const netxid* endpoint_id, const netstream_stream* stream,
                         uint64_t bit_rate, int32_t level)
{
    if (!set)
        return;
    netstream_rate_report r{};
    fill_names(endpoint_id, stream, &r.endpoint_id, &r.instance, &r.owner);
    r.name = stream->desc.name;
    r.bit_rate = bit_rate;
    r.level = level;
    call_table(set->tables[netstream_listen_rate], &r);
}

// Folds one acceptor's answer into the description. Sizes, rates, timeouts, redundancy and opaque
// are replaced, so the last acceptor wins; options and type bits are only added; the owner is
// taken from the first acceptor that names one.
void netstream_accept_merge(netstream_stream_desc* d, const netstream_accept_result* a)
{
    d->send_buffer = held(a->send_buffer);
    d->receive_buffer = held(a->receive_buffer);
    d->opaque = a->opaque;
    d->redundant_copies = a->redundant_copies;
    d->redundancy_group = a->redundancy_group;
    d->bit_rate = a->bit_rate;
    d->min_bit_rate = a->min_bit_rate;
    d->max_bit_rate = a->max_bit_rate;
    d->min_rto_ms = a->min_rto_ms;
    d->max_rto_ms = a->max_rto_ms;
    d->min_frame_rate = a->min_frame_rate;
    d->max_frame_rate = a->max_frame_rate;
    d->options |= a->options;
    d->type |= static_cast<uint8_t>(a->type_bits);
    // type_bits is split low byte first: 0x00000301 adds 0x01 to type and 0x03 to type_extra[0],
    // and leaves the other two bytes alone.
    for (int i = 0; i < 3; ++i)
        d->type_extra[i] |= static_cast<uint8_t>(a->type_bits >> (8 * (i + 1)));
    if (netxid_is_empty(d->owner.raw)) {
        d->owner = a->owner;
        netxid_normalize(&d->owner);
    }
}

// Asks the accept listeners about a stream and merges every acceptance into desc. The calls run
// synchronously, so desc is complete on return.
void netstream_ask_acceptors(netstream_listener_set* set, const netxid* endpoint_id, const netxid* instance,
                             netstream_stream_desc* desc)
{
    // Set before the set is checked, so desc has usable buffer sizes even when there is no
    // listener set or nobody accepts.
    desc->send_buffer = desc->receive_buffer = NETSTREAM_SERVICE_STREAM_BUFFER;
    if (!set)
        return;
    netstream_accept_request q{};
    q.endpoint_id = *endpoint_id;
    q.instance = *instance;
    type_bytes(*desc, q.type);
    q.class_bits = desc->class_bits;
    q.name = desc->name;
    netstream_accept_result result{};
    // The buffers start at the default so that an acceptor that leaves them alone does not ask for
    // 0, which netstream_accept_merge would raise only to the minimum. It runs again after each
    // acceptance, so merged values do not carry over to the next acceptor.
    const auto preset = [&] {
        result = {};
        result.send_buffer = result.receive_buffer = NETSTREAM_SERVICE_STREAM_BUFFER;
    };
    preset();
    call_table(set->tables[netstream_listen_accept], &q, &result, [&] {
        netstream_accept_merge(desc, &result);
        preset();
    });
}

// Starts a stream towards the peer: draws a key, inserts the stream in the session and queues an
// open request. netresult_ok means only that the request was queued, not that the peer has agreed.
int32_t netstream_open_stream(const netxid* endpoint_id, const netstream_stream_desc* desc)
{
    // The service stream's name is reserved and cannot be opened through this call.
    if (!endpoint_id || !desc || netxid_compare_str(desc->name.raw, NETSTREAM_SERVICE_STREAM) == 0)
        return netresult_refused;
    const uint16_t mask = netstream_stream_mask(desc->type);
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    stream_ref ref;
    int32_t r = netresult_refused;
    if (find_stream(core, endpoint_id, nullptr, &ref)) {
        netstream_key_block key;
        r = netstream_draw_stream_key(ref.s(), &key);
        if (r == netresult_ok) {
            netxid instance;
            netstream_next_instance(core, &instance);
            // The one drawn key fills both key arguments. The stream comes back in ref with a
            // reference, which ref.release() returns together with the session's.
            r = netstream_stream_insert(ref.s(), desc, &key, &key, &instance, &ref.stream);
            if (r == netresult_ok || r == netresult_exists) {
                // The request is built from the stored stream rather than from desc and key, so an
                // open that answers netresult_exists sends the values the table holds.
                const netstream_stream* st = ref.st();
                netstream_session_msg m{};
                m.code = netstream_msg_open_request;
                m.third = mask;
                m.channel = st->local_id;
                // Packs the type low byte first, as netstream_accept_merge unpacks it: type 1 with
                // extra bytes 2, 3 and 4 gives 0x04030201.
                m.type_word = static_cast<uint32_t>(st->desc.type) | static_cast<uint32_t>(st->desc.type_extra[0]) << 8 |
                              static_cast<uint32_t>(st->desc.type_extra[1]) << 16 |
                              static_cast<uint32_t>(st->desc.type_extra[2]) << 24;
                m.class_bits = st->desc.class_bits;
                std::memcpy(m.name, st->desc.name.raw, NETXID_SIZE);
                m.key_mode = static_cast<uint32_t>(st->own_key.key_mode);
                m.key_length = static_cast<uint32_t>(st->own_key.key_length);
                m.key = st->own_key.key;
                r = netstream_session_post(ref.s(), &m);
                // A stream whose request could not be queued would wait for an answer that cannot
                // come, so it is taken out again.
                if (r != netresult_ok)
                    netstream_stream_delete(ref.s(), ref.stream);
                else
                    netstep_mark("stream.open_sent", st->desc.name.printable);
            }
        } else if (r > 0) {
            // A positive answer from the key draw is not an open stream, and callers could mistake
            // it for success, so it becomes a refusal.
            r = netresult_refused;
        }
    }
    ref.release();
    netstream_core_release(core);
    return r;
}

// Copies the instance and flags out while the stream is held. The flags are a snapshot and may
// have changed by the time the caller reads them.
int32_t netstream_stream_state_of(const netxid* endpoint_id, const netxid* name, netxid* instance,
                                  uint32_t* flags)
{
    if (!endpoint_id || !name || !instance || !flags)
        return netresult_bad_argument;
    return with_stream(endpoint_id, name, netresult_not_found, [&](stream_ref& ref) {
        *instance = ref.st()->instance;
        *flags = ref.st()->flags.load();
        return static_cast<int32_t>(netresult_ok);
    });
}

// Sends one buffer as a single part. length goes in as the number of bytes offered and comes back
// as set by netstream_send_parts_routed.
int32_t netstream_send(const netxid* endpoint_id, const netxid* name, int key_message, const void* data,
                       uint64_t* length)
{
    if (!length)
        return netresult_bad_argument;
    const netshare_part whole{data, *length, nullptr};
    return netstream_send_parts(endpoint_id, name, key_message, &whole, 1, length);
}

int32_t netstream_send_parts(const netxid* endpoint_id, const netxid* name, int key_message,
                             const netshare_part* parts, uint64_t count, uint64_t* length)
{
    return netstream_send_parts_routed(nullptr, endpoint_id, name, key_message, parts, count, length);
}

// Sends on a stream, with an optional route that remembers its channel so that later sends can
// skip both look-ups. On entry *length must equal the sum of the parts; on return the error paths
// here set it to 0. Pass a null route to look the stream up each time.
int32_t netstream_send_parts_routed(netstream_send_route* route, const netxid* endpoint_id, const netxid* name,
                                    int key_message, const netshare_part* parts, uint64_t count, uint64_t* length)
{
    if (!endpoint_id || !name || !length || (!parts && count > 0) || *length != netshare_parts_length(parts, count))
        return netresult_bad_argument;
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    // Read before any look-up: a change made while it runs makes the next
    // send look again.
    const uint64_t changes = netstream_route_changes().load(std::memory_order_acquire);
    // The route counts only while the change counter is the one it was stored with. Stored at 7
    // and read as 7, it sends at once; read as 8, the stream is looked up again and the route is
    // stored with 8.
    if (route && route->channel && route->changes == changes) {
        bool gone = false;
        const int32_t r = netstream_channel_send_parts_kept(route->channel, route->type, key_message, parts, count,
                                                            length, &gone);
        // The channel answered for itself, good or bad, so its result stands. Only when the
        // channel is gone does the send go on to a fresh look-up, with *length put back to the
        // full size.
        if (!gone) {
            netstream_core_release(core);
            return r;
        }
        *length = netshare_parts_length(parts, count);
    }
    // The old route is dropped before the look-up, so a stream that is missing, or is the service
    // stream, does not leave a stale channel behind.
    if (route)
        route->channel = 0;
    stream_ref ref;
    int32_t r = netresult_not_found;
    if (!find_stream(core, endpoint_id, name, &ref)) {
        *length = 0;
    } else if (ref.st()->local_id == 0) {
        // One service message may not pass what a receiving decoder keeps.
        if (*length > NETSTREAM_SESSION_MESSAGE_MAX - 24) {
            *length = 0;
            r = netresult_bad_argument;
        } else {
            // A service message goes out in one piece.
            std::vector<uint8_t> joined;
            // A single part is used where it lies and only several parts are joined. joined is
            // declared outside the inner block because data may point into it until the post is
            // done.
            const void* data = count ? parts[0].data : nullptr;
            if (count > 1) {
                joined.resize(*length);
                netshare_parts_copy(parts, count, 0, joined.data(), *length);
                data = joined.data();
            }
            netstream_session_msg m{};
            m.code = netstream_msg_service;
            m.payload = static_cast<const uint8_t*>(data);
            m.payload_length = static_cast<uint32_t>(*length);
            r = netstream_session_post(ref.s(), &m);
            // netresult_no_resource is passed on as netresult_no, with *length 0 to show that
            // nothing was taken.
            if (r == netresult_no_resource) {
                *length = 0;
                r = netresult_no;
            } else if (r < 0) {
                *length = 0;
            }
        }
    } else {
        uint64_t channel = 0;
        uint32_t type = 0;
        r = netstream_session_channel_handle(ref.s(), ref.st()->local_id, &channel, &type);
        if (r != netresult_ok) {
            *length = 0;
        } else {
            // Stored with the counter value read before the look-up. Had the value been read here,
            // a change made during the look-up would be hidden and the route would look current.
            if (route)
                *route = netstream_send_route{channel, type, changes};
            r = netstream_channel_send_parts(channel, type, key_message, parts, count, length);
        }
    }
    ref.release();
    netstream_core_release(core);
    return r;
}

int32_t netstream_stream_answers(const netxid* endpoint_id, const netxid* name, uint64_t* answers)
{
    if (!endpoint_id || !name || !answers)
        return netresult_bad_argument;
    // The service stream, local id 0, has no answer count of its own and yields netresult_no.
    return with_stream(endpoint_id, name, netresult_not_found, [&](stream_ref& ref) {
        return ref.st()->local_id != 0 ? netstream_session_channel_answers(ref.s(), ref.st()->local_id, answers)
                                       : static_cast<int32_t>(netresult_no);
    });
}

// Applies a close, half close or linger to one stream. The core is the caller's and must be held
// throughout; a stream that is not found is ignored.
void netstream_peer_stream_shutdown(netstream_core* core, const netxid* endpoint_id, const netxid* name, int32_t how)
{
    if (!core || !endpoint_id || !name)
        return;
    stream_ref ref;
    if (find_stream(core, endpoint_id, name, &ref)) {
        netstream_session* s = ref.s();
        netstream_stream* st = ref.st();
        // fetch_or gives the flags from before, so only the first caller to set a bit gets true.
        // Of two threads closing the same stream, one does the work and the other finds the bit
        // set and does nothing.
        const auto once = [&](uint32_t bit) { return !(st->flags.fetch_or(bit) & bit); };
        // how is tested first, so a call sets only the bit of its own kind. A repeated close fails
        // here and matches none of the other branches.
        if (how == netstream_shutdown_close && once(NETSTREAM_STREAM_CLOSE)) {
            netstream_stream_rekey(s, ref.stream);
            // The rekey comes before the channel is closed. When the channel cannot be closed, the
            // stream is deleted here directly.
            if (netstream_session_channel_close(s, st->local_id) < 0)
                netstream_stream_delete(s, ref.stream);
        } else if (how == netstream_shutdown_half && once(NETSTREAM_STREAM_HALF_CLOSE)) {
            // A half close only rekeys; the channel stays as it is and the stream remains in the
            // table.
            netstream_stream_rekey(s, ref.stream);
        } else if (how == netstream_shutdown_linger && once(NETSTREAM_STREAM_LINGER)) {
            netstream_stream_rekey(s, ref.stream);
            if (netstream_session_channel_linger(s, st->local_id) < 0)
                netstream_stream_delete(s, ref.stream);
        }
    }
    ref.release();
}

void netstream_close_stream(const netxid* endpoint_id, const netxid* name)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return;
    netstream_peer_stream_shutdown(core, endpoint_id, name, netstream_shutdown_close);
    netstream_core_release(core);
}

// Closes the channel of every stream in the session but keeps the session. Unlike
// netstream_peer_stream_shutdown it neither sets the close flag nor rekeys. It answers
// netresult_ok once the session is found, even if it has no streams.
int32_t netstream_close_session_streams(const netxid* endpoint_id)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    stream_ref ref;
    int32_t r = netresult_not_found;
    if (endpoint_id && find_stream(core, endpoint_id, nullptr, &ref)) {
        netstream_session* s = ref.s();
        nettable_each(s->streams, [&](nettable_item* it) {
            if (netstream_session_channel_close(s, netstream_stream_of(it)->local_id) < 0)
                netstream_stream_delete(s, it);
            return true;
        });
        r = netresult_ok;
    }
    ref.release();
    netstream_core_release(core);
    return r;
}

int32_t netstream_session_silence_ms(const netxid* endpoint_id, uint64_t* silence)
{
    if (!endpoint_id || !silence)
        return netresult_bad_argument;
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    int32_t r = netresult_not_found;
    if (nettable_item* it = netstream_session_find(core, endpoint_id)) {
        const netstream_session* s = netstream_session_of(it);
        // A session without a channel manager has no silence to measure and is answered like a
        // missing one, with netresult_not_found.
        if (s->manager && netstream_manager_silence_ms(s->manager, silence) == netresult_ok)
            r = netresult_ok;
        nettable_release_reader(core->sessions);
    }
    netstream_core_release(core);
    return r;
}

// Tells what is known about a peer that does not answer: netresult_ok for a doubt about a new
// instance, netresult_again when the session was dropped to be met again, netresult_busy while a
// doubt from waking up is still open, and netresult_no otherwise.
int32_t netstream_peer_unanswered(const netxid* endpoint_id)
{
    if (!endpoint_id)
        return netresult_bad_argument;
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    int32_t r = netresult_not_found;
    if (nettable_item* it = netstream_session_find(core, endpoint_id)) {
        netstream_session* s = netstream_session_of(it);
        switch (netstream_session_unanswered(s)) {
        case netstream_doubt_new_instance:
            r = netresult_ok;
            break;
        case netstream_doubt_woke:
            // The peer gave the session up while this process stood still:
            // it is met again at once, and its entry waits for that.
            netstream_session_drop(core, s, true);
            r = netresult_again;
            break;
        default:
            r = s->doubt.load() == netstream_doubt_woke ? netresult_busy : netresult_no;
            break;
        }
        nettable_release_reader(core->sessions);
    }
    netstream_core_release(core);
    return r;
}

int32_t netstream_end_session(const netxid* endpoint_id)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    int32_t r = netresult_not_found;
    if (nettable_item* it = endpoint_id ? netstream_session_find(core, endpoint_id) : nullptr) {
        // The last argument is false, against true in the places where the peer is to be met
        // again, such as netstream_peer_unanswered.
        netstream_session_drop(core, netstream_session_of(it), false);
        nettable_release_reader(core->sessions);
        r = netresult_ok;
    }
    netstream_core_release(core);
    return r;
}

// Called with the time this process was away. From NETSTREAM_SESSION_SILENT_MS on, every session
// is dropped so that it can be met again; after a shorter pause each is only marked with a doubt,
// which netstream_peer_unanswered settles later.
int32_t netstream_sessions_resumed(uint64_t away_ms)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    if (core->sessions) {
        nettable_each(core->sessions, [&](nettable_item* it) {
            netstream_session* s = netstream_session_of(it);
            if (away_ms >= NETSTREAM_SESSION_SILENT_MS)
                netstream_session_drop(core, s, true);
            else
                netstream_session_doubt(s, netstream_doubt_woke);
            return true;
        });
    }
    netstream_core_release(core);
    return netresult_ok;
}

// Tells the sessions at this address and port that they are closing, then closes the peer at the
// node. The node is asked even if no session matched, and its answer is the result.
int32_t netstream_close_peer(uint32_t address, uint16_t port)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    each_session(core, [&](netstream_session* s) {
        // Both must match exactly; port 0 is not a wildcard here as it is in a block entry.
        if (s->address != address || s->port != port)
            return;
        // The flag is shared with netstream_close_sessions, so a session already told by either
        // call does not get a second closing message.
        if (s->flags.fetch_or(NETSTREAM_SESSION_CLOSING) & NETSTREAM_SESSION_CLOSING)
            return;
        netstream_session_msg m{};
        m.code = netstream_msg_closing;
        netstream_session_post(s, &m);
    });
    const netaddr4 a{address, port};
    const int32_t r = netstream_node_close_peer(core->node.load(), &a);
    netstream_core_release(core);
    return r;
}

// Sends a closing message to every session that is up and waits up to wait_ms for the messages to
// be delivered. Answers how many sessions were told, whether or not they settled in time. The core
// is held for the whole wait.
uint32_t netstream_close_sessions(uint64_t wait_ms)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return 0;
    // Channel 0 of each session told, and its next sequence number before
    // the closing message was queued.
    struct told {
        netxid endpoint;
        uint64_t sequence;
    };
    std::vector<told> sessions;
    nettable_each(core->sessions, [&](nettable_item* it) {
        netstream_session* s = netstream_session_of(it);
        // The up flag is tested first, so a session that is not up is passed over without being
        // marked as closing.
        if (!(s->flags.load() & NETSTREAM_SESSION_UP) || (s->flags.fetch_or(NETSTREAM_SESSION_CLOSING) &
                                                          NETSTREAM_SESSION_CLOSING))
            return true;
        told t{it->key, 0};
        uint64_t channel = 0;
        uint32_t type = 0;
        netstream_reliable_info info{};
        // Must be read before the post below: a number taken afterwards might already include the
        // closing message. If it cannot be read, the sequence stays 0.
        if (netstream_session_channel_handle(s, 0, &channel, &type) == netresult_ok &&
            netstream_reliable_get_info(channel, &info) == netresult_ok)
            t.sequence = info.next_sequence;
        netstream_session_msg m{};
        m.code = netstream_msg_closing;
        if (netstream_session_post(s, &m) == netresult_ok)
            sessions.push_back(t);
        return true;
    });
    const auto settled = [&](const told& t) {
        // The session is looked up anew on each check, because it may end during the wait and no
        // reference is held between checks. One that is gone counts as settled.
        nettable_item* it = netstream_session_find(core, &t.endpoint);
        if (!it)
            return true;
        netstream_session* s = netstream_session_of(it);
        uint64_t channel = 0;
        uint32_t type = 0;
        netstream_reliable_info info{};
        // An empty queue alone is not enough, as the message may be on its way to the channel.
        // With 40 noted earlier, a next sequence of 40 means it has not got there; 41 with nothing
        // queued or unacknowledged means it was delivered. A channel that can no longer be read
        // counts as done.
        const bool done = netqueue_count(s->queue->queue) == 0 &&
                          (netstream_session_channel_handle(s, 0, &channel, &type) != netresult_ok ||
                           netstream_reliable_get_info(channel, &info) != netresult_ok ||
                           (info.next_sequence != t.sequence && info.queued_bytes == 0 &&
                            info.unacked_segments == 0));
        nettable_release_reader(core->sessions);
        return done;
    };
    const uint64_t deadline = nettime_mono_ms() + wait_ms;
    // The sessions are checked before the clock, so a wait_ms of 0 still checks once and returns
    // without sleeping.
    while (!std::all_of(sessions.begin(), sessions.end(), settled) && nettime_mono_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    netstream_core_release(core);
    return static_cast<uint32_t>(sessions.size());
}

// Creates the block list. The entries are plain values stored behind the item header, so unlike
// the listener tables it needs no destroy callback and no pool.
int32_t netstream_block_table_create(netstream_core* core)
{
    nettable_desc d{};
    d.item_size = sizeof(nettable_item) + sizeof(netstream_block_entry);
    d.key_kind = nettable_key_u32;
    d.first_key = 0;
    // Covers the whole 32-bit key range; the ull suffix is needed because shifting a 32-bit 1 by
    // 32 is undefined.
    d.key_count = 1ull << 32;
    d.construct = block_construct;
    d.scheduler_name = core->scheduler_names[netstream_sched_core];
    d.flags = NETTABLE_TREE_INDEX;
    core->blocks = nettable_create(&d);
    return core->blocks ? netresult_ok : netresult_refused;
}

int32_t netstream_block_mac(const uint8_t tag[6])
{
    static const uint8_t zero[6] = {};
    // An all-zero tag means "no tag" in an entry, so storing one would make add_block treat it as
    // another kind.
    if (!tag || std::memcmp(tag, zero, 6) == 0)
        return netresult_bad_argument;
    netstream_block_entry e{};
    std::memcpy(e.tag, tag, 6);
    return add_block(e);
}

// Blocks one port of an address, or all its ports when port is 0. Address and port both 0 would
// leave the entry empty and are rejected.
int32_t netstream_block_address(uint32_t address, uint16_t port)
{
    if (address == 0 && port == 0)
        return netresult_bad_argument;
    netstream_block_entry e{};
    e.address = address;
    e.port = port;
    return add_block(e);
}

int32_t netstream_block_node(const netxid* node_id)
{
    if (!node_id || netxid_is_empty(node_id->raw))
        return netresult_bad_argument;
    netstream_block_entry e{};
    e.node_id = *node_id;
    // Normalized before it is stored because later comparisons are made on the raw bytes.
    netxid_normalize(&e.node_id);
    return add_block(e);
}

// Compares raw bytes against the stored normalized ids, so node_id must be in normalized form as
// well.
bool netstream_node_blocked(netstream_core* core, const uint8_t node_id[NETXID_SIZE])
{
    return any_block(core, [&](const netstream_block_entry& b) {
        return !netxid_is_empty(b.node_id.raw) && std::memcmp(b.node_id.raw, node_id, NETXID_SIZE) == 0;
    });
}

// Checks an address, and a tag if there is one, against the block list. A null tag skips the tag
// test; node ids are left to netstream_node_blocked.
bool netstream_core_is_blocked(netstream_core* core, uint32_t address, uint16_t port, const uint8_t tag[6])
{
    static const uint8_t zero_tag[6] = {};
    return any_block(core, [&](const netstream_block_entry& b) {
        if (tag && std::memcmp(b.tag, zero_tag, 6) != 0 && std::memcmp(b.tag, tag, 6) == 0)
            return true;
        // Tag and node entries have address 0 and port 0. Without the first test they would match
        // any peer given with address 0.
        return b.address != 0 && b.address == address && (b.port == 0 || b.port == port);
    });
}
