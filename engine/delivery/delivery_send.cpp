/*
 * Carries the engine's media frames to connected peers. The engine registers stream parameters
 * over the media signal; an attach command then opens, on the peers it names, one outgoing stream
 * for each registration of its slot. Frames are routed by peer and stream name to that stream's
 * sender. Network reports announce a stream, remove it or pass on its bit rate, while a single
 * timer task reports on all open streams. Stream items are reached under a reader reference on
 * their peer, and rate_lock keeps the timer's reports apart from a stream's teardown.
 */
#include "delivery_send.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "deam_host.h"
#include "delivery_common.h"
#include "net/bind_service.h"
#include "net/record_channel.h"
#include "net/stream_api.h"
#include "runtime/netmem.h"
#include "runtime/netpool_registry.h"
#include "runtime/netresult.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"

namespace {

constexpr uint64_t SENDER_RETRY_MS = 100;
constexpr unsigned KEYS_MAX = 64;


delivery_send_service* service_of(void* const* context) { return static_cast<delivery_send_service*>(context[0]); }

// on_command sets side to 1 for an offer and 2 for an answer, so a send_mask of 2 matches only
// after an answer and 3 after either. While this is false, streams are opened and accepted with
// options 0.
bool send_side_active(const delivery_send_service* s) { return (s->send_mask.load() & s->side.load()) != 0; }

// Streams of one kind a peer may hold: audio, video, combined.
uint32_t kind_class(uint32_t kind) { return (kind & 0x4) ? 0x4 : (kind & 0x2) ? 0x2 : (kind & 0x1); }

// A kind of 0x4 alone is not media: accept_stream leaves it alone, and stream_open lets it have
// redundant copies.
bool is_media_stream(uint32_t kind) { return kind & 0x3; }

// The word is an argument because only the connected report carries a type; the closed event
// passes 0.
void post_stream_event(uint32_t code, const delivery_send_stream* st, uint32_t word)
{
    delivery_send_stream_event e{};
    e.binding = st->attach.binding;
    e.node = st->attach.node;
    e.peer = st->attach.peer;
    e.slot = st->attach.slot;
    e.stream = st->attach.params.stream;
    e.word = word;
    deam_post_event(code, &e, sizeof e);
}

// One stream's rate report (0x1800): the bits sent since the last one and
// how long the viewer has not answered what was sent.
void report_rate(delivery_send_stream* st, uint64_t now)
{
    delivery_send_rate_event e{};
    e.binding = st->attach.binding;
    e.peer = st->attach.peer;
    e.stream = st->attach.params.stream;
    // Read and cleared in one step, so bytes counted by a send running alongside go into the next
    // report instead of being lost.
    e.value = st->state.bytes.exchange(0) * 8;
    // This event has no level to give; on_stream_stats fills the field from the core's report.
    e.level = -1;
    // The viewer of an adaptive stream answers every message it gets: what
    // was sent since its last answer (or since the first send) waits for
    // one. A stream whose receiver does not report is never quiet.
    uint64_t answers = 0;
    const bool counted = netstream_stream_answers(&st->attach.peer, &st->attach.params.stream, &answers) == 0;
    // Say answers stays at 5 while bytes go out: a run at 1000 ms starts the clock with quiet_ms
    // 0, and a run at 1200 reports 200. Once answers reads 6 the clock returns to 0. A run in
    // which nothing was sent does not start the clock, but does not stop it either.
    if (!counted || answers != st->answers)
        st->unanswered_ms = 0;
    else if (e.value > 0 && st->unanswered_ms == 0)
        st->unanswered_ms = now;
    st->answers = answers;
    // A start time of 0 means that nothing is waiting. The wait is capped so that it fits the
    // event's 32-bit field.
    e.quiet_ms = st->unanswered_ms ? static_cast<uint32_t>(std::min<uint64_t>(now - st->unanswered_ms, UINT32_MAX)) : 0;
    deam_post_event(delivery_evt_send_rate, &e, sizeof e);
}

// The service's rate task: every open stream of every peer reports in one
// run, so that a broadcast's many streams share one timer wake-up a period.
int rate_task(const netxid* scheduler, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    auto* s = static_cast<delivery_send_service*>(context[0]);
    const uint64_t now = nettime_mono_ms();
    // A stream that closes waits for the run: none reports after its close.
    std::lock_guard<std::recursive_mutex> hold(*s->rate_lock);
    nettable_each<delivery_send_peer>(s->peers, [&](delivery_send_peer* peer) {
        nettable_each<delivery_send_stream>(peer->streams, [&](delivery_send_stream* st) {
            // The flag is set last in stream_open and cleared in release_stream, so an item that
            // is half open or being torn down is passed over. The acquire load pairs with the
            // release store there, making the fields set before it visible.
            if (st->reporting.load(std::memory_order_acquire))
                report_rate(st, now);
            return true;
        });
        return true;
    });
    netsched_task_rearm(scheduler, task_id, DELIVERY_RATE_PERIOD_MS);
    return netresult_ok;
}

int32_t on_stream_stats(void* record, void*)
{
    auto* r = static_cast<netstream_rate_report*>(record);
    // The context is the stream item itself, so the listener must be removed before the item goes;
    // release_stream does that first.
    auto* st = static_cast<delivery_send_stream*>(r->context[0]);
    // Stream names repeat from peer to peer: the report must be this peer's.
    if (!delivery_same_name(r->name, st->attach.params.stream) || !delivery_same_name(r->endpoint_id, st->attach.peer))
        return 0;
    delivery_send_rate_event e{};
    e.binding = st->attach.binding;
    e.peer = r->endpoint_id;
    e.stream = r->name;
    // Here value is the bit rate the core measured, whereas report_rate puts the bits since its
    // last run into the same field.
    e.value = r->bit_rate;
    e.level = r->level;
    deam_post_event(delivery_evt_send_report, &e, sizeof e);
    return 0;
}

// Undoes whatever an open made; the item keeps nothing open afterwards.
void release_stream(delivery_send_stream* st)
{
    if (st->stats_listener) {
        netstream_remove_listener_by_table(netstream_listen_rate, st->stats_listener);
        st->stats_listener = 0;
    }
    {
        // Re-entered when the rate task's own walk lets the last reference go.
        std::lock_guard<std::recursive_mutex> hold(*st->service->rate_lock);
        // The rate task holds this lock for its whole run, so taking it waits for a run on another
        // thread to finish. Later runs see false and skip the stream, which keeps rate events from
        // following the closed event.
        st->reporting.store(false, std::memory_order_release);
    }
    netstream_close_stream(&st->attach.peer, &st->attach.params.stream);
    // The stream owns its sender channel: nothing else ever releases it.
    if (st->state.sender) {
        p2p_sender_close(st->state.sender);
        st->state.sender = 0;
    }
}

// Open hook of a peer's stream table, run by the insert in attach_streams. It opens the network
// stream, then the sender on it, then the rate listener; on -1, whatever was opened before the
// failure has been closed again.
int stream_open(nettable* table, nettable_item* item, void* argument, void* context)
{
    auto* s = static_cast<delivery_send_service*>(context);
    auto* st = reinterpret_cast<delivery_send_stream*>(item);
    const auto* record = static_cast<const delivery_attach_record*>(argument);
    st->service = s;
    st->attach = *record;
    const engine_stream_params& p = st->attach.params;

    // One binding's worth per peer: a second stream of a kind is refused.
    const uint32_t mine = kind_class(p.channel_kind);
    // The refusal comes before anything is opened, so there is nothing to undo. The new item is
    // skipped in case the walk meets it.
    for (nettable_item* it = nettable_next(table, nullptr, 0); it; it = nettable_next(table, it, 0))
        if (it != item && kind_class(reinterpret_cast<delivery_send_stream*>(it)->attach.params.channel_kind) == mine)
            return -1;

    netstream_stream_desc d{};
    d.send_buffer = p.byte_budget;
    d.receive_buffer = p.buffer_size;
    d.opaque = p.core_value;
    // Decided once, at the open: a later change of side does not reach streams that already exist.
    d.options = send_side_active(s) ? p.mode_word : 0;
    d.owner = st->attach.binding;
    // The word is split into its low byte and the other three. On a little-endian machine
    // 0x44332211 gives type 0x11 and extra bytes 22 33 44, so the four together keep the word's
    // memory order.
    d.type = static_cast<uint8_t>(p.channel_flags & 0xFF);
    std::memcpy(d.type_extra, reinterpret_cast<const uint8_t*>(&p.channel_flags) + 1, 3);
    d.class_bits = p.channel_kind;
    d.name = p.stream;
    // Only streams that are neither audio nor video get redundant copies.
    d.redundant_copies = is_media_stream(p.channel_kind) ? 0 : p.channel_value4;
    d.bit_rate = p.channel_value;
    d.min_bit_rate = p.min_bitrate;
    d.max_bit_rate = p.max_bitrate;
    d.min_rto_ms = p.channel_value2;
    d.max_rto_ms = p.channel_value3;
    d.min_frame_rate = {p.min_rate_num, p.min_rate_den};
    d.max_frame_rate = {p.rate_num, p.rate_den};
    if (netstream_open_stream(&st->attach.peer, &d) < 0)
        return -1;

    p2p_sender_spec spec{};
    spec.queue_limit = p.queue_limit;
    spec.pool_size = p.byte_budget;
    spec.retry_delay_ms = SENDER_RETRY_MS;
    // A frame goes into the stream on the thread that delivers it: a
    // broadcast's viewers cost no scheduler wake-up each per frame.
    spec.pump_on_write = true;
    spec.scheduler_name = s->scheduler;
    netxid_from_str(&spec.pool_name, NETPOOL_DEFAULT_NAME);
    spec.endpoint_id = st->attach.peer;
    spec.stream_name = p.stream;
    st->state.sender = p2p_sender_open(&spec);
    st->state.kind = p.channel_kind;
    // Counters and clock are reset before reporting is switched on, so the first report starts
    // from nothing.
    st->state.bytes.store(0);
    st->answers = 0;
    st->unanswered_ms = 0;
    st->state.resync.store(0);
    const netstream_listener stats{on_stream_stats, {st, nullptr}};
    // Without a sender no listener is added, so a zero listener stands for the failure of either
    // step. It is also how stream_close knows that an open did not finish.
    st->stats_listener = st->state.sender ? netstream_add_listener(netstream_listen_rate, &stats) : 0;
    if (!st->stats_listener) {
        release_stream(st);
        return -1;
    }
    // Comes last, because from here on the rate task may read the item from its own thread.
    st->reporting.store(true, std::memory_order_release);
    return 0;
}

void stream_close(nettable*, nettable_item* item, void*)
{
    auto* st = reinterpret_cast<delivery_send_stream*>(item);
    if (!st->service || !st->stats_listener)
        return; // refused at its open: nothing was kept
    release_stream(st);
    // Posted after release_stream has cleared the reporting flag; the attach record is still
    // intact and names the stream.
    post_stream_event(delivery_evt_send_closed, st, 0);
}

int peer_on_insert(nettable*, nettable_item* item, void* argument, void* context)
{
    auto* peer = reinterpret_cast<delivery_send_peer*>(item);
    peer->node = *static_cast<const netxid*>(argument);
    // The service goes in as the table's context, which is where stream_open gets it from. A peer
    // whose table cannot be made is refused with -1.
    peer->streams = delivery_table_create(sizeof(delivery_send_stream), stream_open, stream_close,
                                          NETPOOL_DEFAULT_NAME, context);
    return peer->streams ? 0 : -1;
}

void peer_destroy(nettable*, nettable_item* item, void*)
{
    auto* peer = reinterpret_cast<delivery_send_peer*>(item);
    nettable_destroy(&peer->streams);
}

// Stores only the parameters; the name and the slot are the item's key and second key, given at
// the insert.
int registration_on_insert(nettable*, nettable_item* item, void* argument, void*)
{
    reinterpret_cast<delivery_send_registration*>(item)->params = *static_cast<const engine_stream_params*>(argument);
    return 0;
}

int32_t on_stream_state(void* record, void*)
{
    auto* r = static_cast<netstream_state_report*>(record);
    delivery_send_service* s = service_of(r->context);
    auto* peer = reinterpret_cast<delivery_send_peer*>(nettable_find_live(s->peers, r->endpoint_id.raw));
    if (!peer)
        return 0;
    if (r->state == netstream_stream_connected) {
        // Only attach_streams adds to this table, so a stream taken through accept_stream is not
        // found here and posts no opened event.
        if (nettable_item* it = nettable_find_live(peer->streams, r->name.raw)) {
            uint32_t word;
            std::memcpy(&word, r->type, sizeof word);
            post_stream_event(delivery_evt_send_opened, reinterpret_cast<delivery_send_stream*>(it), word);
            nettable_release_reader(peer->streams);
        }
    } else if (r->state == netstream_stream_closed) {
        // The removal leads to stream_close, which closes this side and posts the closed event.
        nettable_remove(peer->streams, r->name.raw);
    }
    nettable_release_reader(s->peers);
    return 0;
}

int32_t accept_stream(void* record, void* result)
{
    auto* r = static_cast<netstream_accept_request*>(record);
    delivery_send_service* s = service_of(r->context);
    if (!is_media_stream(r->class_bits))
        return 0;
    // Matched by stream name alone, so any peer may open a registered stream.
    auto* reg = reinterpret_cast<delivery_send_registration*>(nettable_find_live(s->registrations, r->name.raw));
    if (!reg)
        return 0;
    // This refers into the table item, so the reader reference is released only after the last
    // value has been copied out.
    const engine_stream_params& p = reg->params;
    auto* out = static_cast<netstream_accept_result*>(result);
    out->send_buffer = p.byte_budget;
    out->receive_buffer = p.buffer_size;
    out->opaque = p.core_value;
    out->options = send_side_active(s) ? p.mode_word : 0;
    out->bit_rate = p.channel_value;
    out->min_bit_rate = p.min_bitrate;
    out->max_bit_rate = p.max_bitrate;
    out->min_frame_rate = {p.min_rate_num, p.min_rate_den};
    out->max_frame_rate = {p.rate_num, p.rate_den};
    nettable_release_reader(s->registrations);
    return 1;
}

// Opens each registration of the set's slot on one peer. The answer is netresult_no when the slot
// has none and netresult_refused at the first failure; streams opened before that failure stay
// open.
int32_t attach_streams(delivery_send_service* s, delivery_send_peer* peer, const engine_address_set* set)
{
    const netxid& slot = set->address[engine_address_sequence];
    delivery_attach_record record{};
    record.binding = set->address[engine_address_channel];
    record.node = peer->node;
    record.peer = peer->hdr.key;
    record.slot = slot;
    int32_t result = netresult_no;
    nettable_each(s->registrations, [&](nettable_item* it) {
        // The second key of a registration is its slot; registrations of other slots are passed
        // over.
        if (!delivery_same_name(it->second, slot))
            return true;
        // One record serves the whole walk, and only the parameters change from stream to stream.
        record.params = reinterpret_cast<delivery_send_registration*>(it)->params;
        // An existing name counts as a failure too, so attaching the same slot to a peer twice
        // answers netresult_refused.
        if (nettable_insert(peer->streams, &it->key, nullptr, &record, nullptr, 0) != netresult_ok) {
            result = netresult_refused;
            return false;
        }
        result = netresult_ok;
        return true;
    });
    return result;
}

void detach_streams(delivery_send_peer* peer, const engine_address_set* set)
{
    const netxid& binding = set->address[engine_address_channel];
    const netxid& slot = set->address[engine_address_sequence];
    // A detach must name its binding; without one nothing is closed.
    if (netxid_is_empty(binding.raw))
        return;
    netxid keys[KEYS_MAX];
    // Keys are collected first and removed afterwards, so the table does not change under the
    // walk. stream_open admits one stream per class, and there are four classes counting 0, so 64
    // keys are enough.
    const unsigned n = delivery_collect_keys<delivery_send_stream>(
        peer->streams,
        [&](const delivery_send_stream& st) {
            return delivery_same_name(st.attach.slot, slot) && delivery_same_name(st.attach.binding, binding);
        },
        keys, KEYS_MAX);
    for (unsigned i = 0; i < n; ++i)
        nettable_remove(peer->streams, keys[i].raw);
}

// Every live peer of that node id, each under the walk's reader reference.
template <typename Fn>
unsigned for_peers_of_node(delivery_send_service* s, const netxid& node, Fn fn)
{
    unsigned n = 0;
    nettable_each<delivery_send_peer>(s->peers, [&](delivery_send_peer* peer) {
        if (delivery_same_name(peer->node, node)) {
            fn(peer);
            ++n;
        }
        return true;
    });
    return n;
}

int on_command(const netqueue_entry* m, void** words)
{
    auto* s = static_cast<delivery_send_service*>(words[0]);
    switch (m->type) {
    // Only remembers which side this node is on; send_side_active reads it when a stream is next
    // opened or accepted.
    case p2p_bind_cmd_offer_code:
        s->side.store(1);
        break;
    case p2p_bind_cmd_answer_code:
        s->side.store(2);
        break;
    case delivery_cmd_attach:
    case delivery_cmd_detach: {
        // Too short a payload is ignored; a longer one is read only as far as the address set.
        if (m->length < sizeof(engine_address_set))
            break;
        engine_address_set set;
        std::memcpy(&set, m->payload, sizeof set);
        if (m->type == delivery_cmd_attach)
            delivery_send_on_attach(s, &set);
        else
            delivery_send_on_detach(s, &set);
        break;
    }
    default:
        break;
    }
    return 0;
}

} // namespace

int32_t delivery_send_on_attach(delivery_send_service* s, const engine_address_set* set)
{
    const netxid& binding = set->address[engine_address_channel];
    const netxid& node = set->address[engine_address_node];
    const netxid& endpoint = set->address[engine_address_endpoint];
    // A binding is required, and at least one of node and endpoint to say which peers are meant.
    if (netxid_is_empty(binding.raw) || (netxid_is_empty(node.raw) && netxid_is_empty(endpoint.raw)))
        return netresult_bad_argument;
    // An endpoint narrows the attach to that one connection, and the node is then not looked at.
    // When no such peer is live the answer is netresult_duplicate.
    if (!netxid_is_empty(endpoint.raw)) {
        auto* peer = reinterpret_cast<delivery_send_peer*>(nettable_find_live(s->peers, endpoint.raw));
        if (!peer)
            return netresult_duplicate;
        const int32_t r = attach_streams(s, peer, set);
        nettable_release_reader(s->peers);
        return r;
    }
    int32_t result = netresult_duplicate;
    // With several connections to the node, each gets the streams, but the answer is that of the
    // peer visited last.
    for_peers_of_node(s, node, [&](delivery_send_peer* peer) { result = attach_streams(s, peer, set); });
    return result;
}

void delivery_send_on_detach(delivery_send_service* s, const engine_address_set* set)
{
    const netxid& node = set->address[engine_address_node];
    const netxid& endpoint = set->address[engine_address_endpoint];
    // Here the node decides when both are set, whereas an attach goes by the endpoint. Other
    // streams of those peers are spared, because detach_streams also compares slot and binding.
    if (!netxid_is_empty(node.raw)) {
        for_peers_of_node(s, node, [&](delivery_send_peer* peer) { detach_streams(peer, set); });
        return;
    }
    if (netxid_is_empty(endpoint.raw))
        return;
    if (auto* peer = reinterpret_cast<delivery_send_peer*>(nettable_find_live(s->peers, endpoint.raw))) {
        detach_streams(peer, set);
        nettable_release_reader(s->peers);
    }
}

int32_t delivery_send_route_frames(delivery_send_service* s, const engine_media_record* request,
                                   const mmfw_frame* frames)
{
    auto* peer = reinterpret_cast<delivery_send_peer*>(nettable_find_live(s->peers, request->endpoint.raw));
    if (!peer)
        return netresult_missing;
    int32_t r = netresult_missing;
    // Both references are held during the send, so neither the peer nor the stream item can go
    // while its sender is in use. An unknown peer and an unknown stream both give
    // netresult_missing.
    if (auto* st = reinterpret_cast<delivery_send_stream*>(nettable_find_live(peer->streams, request->stream.raw))) {
        r = delivery_send_frames(&st->state, &request->binding, frames);
        nettable_release_reader(peer->streams);
    }
    nettable_release_reader(s->peers);
    return r;
}

int32_t delivery_send_on_media(uint32_t code, const void* data, uint64_t length, uint64_t a, uint64_t, void** words)
{
    auto* s = static_cast<delivery_send_service*>(words[0]);
    if (code == engine_media_frames) {
        // The record comes in data and the head of the frame chain in a, passed as an integer;
        // without either there is nothing to route.
        if (!data || length < sizeof(engine_media_record) || !a)
            return netresult_refused;
        engine_media_record request;
        std::memcpy(&request, data, sizeof request);
        return delivery_send_route_frames(s, &request, reinterpret_cast<const mmfw_frame*>(a));
    }
    if (code == engine_media_register_stream) {
        if (!data || length < sizeof(engine_stream_params) || !a)
            return netresult_refused;
        engine_stream_params params;
        std::memcpy(&params, data, sizeof params);
        const auto* set = reinterpret_cast<const engine_address_set*>(a);
        nettable_item* out = nullptr;
        // Keyed by stream name with the slot as second key, which is what attach_streams compares.
        // The item comes back in out with a reader reference, released below.
        const netresult_e r =
            nettable_insert(s->registrations, &params.stream, &set->address[engine_address_sequence], &params, &out, 1);
        if (r == netresult_exists) {
            // A second registration of a name replaces its parameters.
            reinterpret_cast<delivery_send_registration*>(out)->params = params;
            // The slot is replaced as well, so a name registered again under another slot is
            // opened only by attaches for the new one.
            out->second = set->address[engine_address_sequence];
        }
        if (out)
            nettable_release_reader(s->registrations);
        return r == netresult_ok || r == netresult_exists ? netresult_ok : netresult_refused;
    }
    if (code == engine_media_forget_streams) {
        // The streams already attached keep their copies of the parameters.
        nettable_clear(s->registrations);
        return netresult_ok;
    }
    return netresult_not_mine;
}

delivery_send_service* delivery_send_service_create(uint32_t send_mask)
{
    auto* s = netmem_new<delivery_send_service>();
    if (!s)
        return nullptr;
    // The nothrow form gives null when memory runs out, so the failure takes the same path as the
    // others instead of throwing.
    s->rate_lock = new (std::nothrow) std::recursive_mutex();
    if (!s->rate_lock) {
        netmem_delete(&s);
        return nullptr;
    }
    s->send_mask.store(send_mask);
    netxid_from_str(&s->scheduler, DELIVERY_SEND_SCHEDULER);
    netxid_from_str(&s->media_signal, ENGINE_MEDIA_SIGNAL);
    netxid_from_str(&s->command_topic, NETTOPIC_COMMAND);
    // Undone by hand, because the destroy function would also destroy a scheduler that this call
    // did not make.
    if (!delivery_scheduler_create(&s->scheduler)) {
        delete s->rate_lock;
        netmem_delete(&s);
        return nullptr;
    }
    // Both tables exist before the listeners, the media signal and the command topic are
    // connected, since callbacks from these search the tables right away.
    s->peers = delivery_table_create(sizeof(delivery_send_peer), peer_on_insert, peer_destroy, nullptr, s);
    s->registrations = delivery_table_create(sizeof(delivery_send_registration), registration_on_insert, nullptr,
                                             NETPOOL_DEFAULT_NAME, s);
    bool ok = s->peers && s->registrations;
    ok = ok && delivery_listen(&s->listeners, accept_stream, delivery_on_peer_state<delivery_send_service>, on_stream_state, s);
    if (ok) {
        const netcallback_spec media = netcallback_make<netsignal_fn>(delivery_send_on_media, s);
        ok = (s->media_connection = netsignal_connect(&s->media_signal, &media)) != 0;
    }
    if (ok) {
        const netcallback_spec command = netcallback_make<nettopic_callback>(on_command, s);
        ok = (s->command_key = nettopic_subscribe(&s->command_topic, &command)) != 0;
    }
    if (ok) {
        const netsched_callback task{rate_task, s, nullptr};
        // The task belongs to the service and not to one stream, so the scheduler's own id stands
        // where a stream name would.
        ok = (s->rate_task = netsched_task_add(&s->scheduler, &s->scheduler, nullptr, DELIVERY_RATE_PERIOD_MS, &task)) != 0;
    }
    // The destroy function checks the connection, subscription and task handles, so it can take
    // down a service that stopped at any of these steps. It also clears s, which makes the return
    // value null.
    if (!ok)
        delivery_send_service_destroy(&s);
    return s;
}

void delivery_send_service_destroy(delivery_send_service** slot)
{
    if (!slot || !*slot)
        return;
    delivery_send_service* s = *slot;
    // The sources of new work go first: frames and registrations, then commands, then network
    // reports.
    if (s->media_connection)
        netsignal_disconnect(&s->media_signal, s->media_connection);
    if (s->command_key)
        nettopic_unsubscribe(&s->command_topic, s->command_key);
    delivery_unlisten(&s->listeners);
    // Cancelled before the peer table goes, because each run walks that table.
    if (s->rate_task)
        netsched_task_cancel_named(&s->scheduler, s->rate_task, 1);
    nettable_destroy(&s->registrations);
    // Closing the streams takes rate_lock and closes senders that name the scheduler, so both must
    // outlast this call.
    nettable_destroy(&s->peers);
    netsched_destroy(&s->scheduler);
    delete s->rate_lock;
    netmem_delete(&s);
    *slot = nullptr;
}
