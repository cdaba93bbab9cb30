/*
 * Takes in media streams that peers open towards this node. The network core's callbacks drive it:
 * accept_stream answers a request, the accepted report inserts an item into the peer's stream
 * table, and that table's open hook starts the receiver channel and the rate task. Buffers then
 * come through delivery_recv_on_data, which finds peer and stream by name and passes the bytes to
 * the frame reordering. Code that uses a peer's stream table holds a reader reference on the peer
 * meanwhile and releases it last. Removing a stream item, by whatever path, ends in stream_close,
 * which undoes the open.
 */
#include "delivery_recv.h"

#include <cstring>

#include "deam_host.h"
#include "delivery_common.h"
#include "net/record_channel.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "runtime/netmem.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netresult.h"
#include "runtime/netsignal.h"
#include "runtime/nettopic.h"

namespace {

constexpr unsigned KEYS_MAX = 64;
constexpr uint64_t POOL_GRANULE = 32;
// Lower bound given to audio and video alike; only the upper bound depends on the kind.
constexpr netstream_frame_rate MIN_RATE{6, 1};
constexpr netstream_frame_rate AUDIO_RATE{50, 1};
constexpr netstream_frame_rate DEFAULT_VIDEO_RATE{60, 1};

delivery_recv_service* service_of(void* const* context) { return static_cast<delivery_recv_service*>(context[0]); }

// Reduces class bits to the highest of the low three, so two streams of one kind compare equal:
// 0x5 gives 0x4, 0x3 gives 0x2, and 0 means none of them is set.
uint32_t kind_class(uint32_t flags) { return (flags & 0x4) ? 0x4 : (flags & 0x2) ? 0x2 : (flags & 0x1); }

// Reads the stream's own record, not the peer, so the closed event still names the binding after
// an unlink has zeroed it in the peer.
void post_stream_event(uint32_t code, const delivery_recv_stream* st)
{
    delivery_recv_stream_event e{};
    e.binding = st->record.binding;
    e.node = st->record.node;
    e.peer = st->record.peer;
    e.stream = st->record.stream;
    e.word = st->record.word;
    deam_post_event(code, &e, sizeof e);
}

int rate_task(const netxid* scheduler, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    auto* st = static_cast<delivery_recv_stream*>(context[0]);
    delivery_recv_rate_event e{};
    e.binding = st->record.binding;
    e.peer = st->record.peer;
    e.stream = st->record.stream;
    // The exchange reads and clears in one step, so bytes the delivery thread adds meanwhile fall
    // into the next report. The figure is bits since the last run, not bits per second: 25,000
    // bytes give 200,000.
    e.bits = st->frames.bytes.exchange(0) * 8;
    deam_post_event(delivery_evt_recv_rate, &e, sizeof e);
    netsched_task_rearm(scheduler, task_id, 200);
    return netresult_ok;
}

// Undoes whatever an open made.
void release_stream(delivery_recv_stream* st)
{
    // Each handle is checked and then zeroed, so this serves a half-made stream from stream_open
    // as well as a complete one from stream_close. The task goes first because it reads st on each
    // run.
    if (st->rate_task) {
        netsched_task_cancel_named(&st->service->scheduler, st->rate_task, 1);
        st->rate_task = 0;
    }
    // The receiver closes before the frames are freed, since its data callback parses into that
    // tree.
    if (st->receiver) {
        p2p_receiver_close(st->receiver);
        st->receiver = 0;
    }
    delivery_recv_frames_term(&st->frames);
}

// Open hook of a peer's stream table, run by the insert in on_stream_state with that call's record
// as argument. A refused stream also returns 0, but without a service, receiver or task;
// stream_close recognises it by the missing service.
int stream_open(nettable* table, nettable_item* item, void* argument, void* context)
{
    auto* s = static_cast<delivery_recv_service*>(context);
    auto* st = reinterpret_cast<delivery_recv_stream*>(item);
    st->record = *static_cast<const delivery_recv_stream_record*>(argument);
    // One binding's worth per peer.
    const uint32_t mine = kind_class(st->record.flags);
    // The new item is skipped if the walk meets it, and refused items take no place. With a 0x1
    // stream open, a 0x2 stream is taken and a second 0x1 is marked refused.
    for (nettable_item* it = nettable_next(table, nullptr, 0); it; it = nettable_next(table, it, 0)) {
        const auto* other = reinterpret_cast<delivery_recv_stream*>(it);
        if (it != item && !other->record.refused && kind_class(other->record.flags) == mine)
            st->record.refused = 1;
    }
    if (st->record.refused)
        return 0; // kept only until it connects and is closed
    st->service = s;
    if (delivery_recv_frames_init(&st->frames) != 0)
        return -1;
    p2p_receiver_spec spec{};
    spec.data = delivery_recv_on_data;
    // The channel gets the service rather than st: the callback looks the stream up again for each
    // buffer and so holds a reference on it while parsing.
    spec.context[0] = s;
    spec.scheduler_name = s->scheduler;
    spec.pool_name = s->pool_name;
    spec.endpoint_id = st->record.peer;
    spec.stream_name = st->record.stream;
    st->receiver = p2p_receiver_open(&spec);
    const netsched_callback task{rate_task, st, nullptr};
    // Without a receiver no task is added, so a zero rate_task covers the failure of either step.
    st->rate_task = st->receiver ? netsched_task_add(&s->scheduler, &st->record.stream, &st->record.peer,
                                                     200, &task)
                                 : 0;
    if (!st->rate_task) {
        release_stream(st);
        // With service null, stream_close would return at its first check and post no closed event
        // for a stream that was never announced.
        st->service = nullptr;
        return -1;
    }
    return 0;
}

void stream_close(nettable*, nettable_item* item, void*)
{
    auto* st = reinterpret_cast<delivery_recv_stream*>(item);
    if (!st->service)
        return; // refused at its open
    netstream_close_stream(&st->record.peer, &st->record.stream);
    release_stream(st);
    // Posted after the release, which leaves the record untouched, so the event can still name the
    // stream.
    post_stream_event(delivery_evt_recv_closed, st);
}

int peer_on_insert(nettable*, nettable_item* item, void* argument, void* context)
{
    auto* peer = reinterpret_cast<delivery_recv_peer*>(item);
    peer->node = *static_cast<const netxid*>(argument);
    peer->linked = 0;
    peer->streams =
        delivery_table_create(sizeof(delivery_recv_stream), stream_open, stream_close, NETPOOL_DEFAULT_NAME, context);
    return peer->streams ? 0 : -1;
}

void peer_destroy(nettable*, nettable_item* item, void*)
{
    nettable_destroy(&reinterpret_cast<delivery_recv_peer*>(item)->streams);
}

// The frame rate the engine expects to play: the second half of its
// answer to 0x544A, or 60/1.
netstream_frame_rate expected_video_rate(delivery_recv_service* s)
{
    // Words 2 and 3 are the numerator and denominator, so 30 and 1 there give 30/1. Starting from
    // zeros means a handler that answers 0 without filling them in still leads to the default.
    uint32_t mode[4] = {};
    if (deam_host_current.load() &&
        netsignal_emit(&s->control_signal, DELIVERY_CONTROL_VIDEO_MODE, nullptr, 0, reinterpret_cast<uintptr_t>(mode),
                       0) == 0 &&
        mode[2] != 0 && mode[3] != 0)
        return {mode[2], mode[3]};
    return DEFAULT_VIDEO_RATE;
}

int32_t accept_stream(void* record, void* result)
{
    auto* r = static_cast<netstream_accept_request*>(record);
    delivery_recv_service* s = service_of(r->context);
    // Streams with neither the audio nor the video bit, such as 0x4 alone, are not taken here.
    if (!(r->class_bits & 0x3))
        return 0;
    auto* peer = reinterpret_cast<delivery_recv_peer*>(nettable_find_live(s->peers, r->endpoint_id.raw));
    // An unknown peer's stream is left to the other acceptors.
    if (!peer)
        return 0;
    // The reader reference keeps the peer alive, but only the lock keeps on_command from changing
    // link_id during the copy. Both are released before expected_video_rate calls into the engine.
    nettable_lock(s->peers);
    const netxid link_id = peer->link_id;
    nettable_unlock(s->peers);
    nettable_release_reader(s->peers);

    auto* out = static_cast<netstream_accept_result*>(result);
    out->owner = link_id;
    out->min_frame_rate = MIN_RATE;
    // The audio bit decides first, so class bits 0x3 get the audio buffer and the 50/1 limit.
    if (r->class_bits & 0x1) {
        out->receive_buffer = DELIVERY_AUDIO_BUFFER;
        if (s->audio_class == 3)
            out->options = 4;
        out->max_frame_rate = AUDIO_RATE;
    } else {
        out->receive_buffer = DELIVERY_VIDEO_BUFFER;
        if (s->video_class == 3)
            out->options = 4;
        else if (s->video_class == 2)
            out->options = 1;
        out->max_frame_rate = expected_video_rate(s);
    }
    return 1;
}

// Follows a stream through its reports: accepted inserts it, connected announces it or drops a
// refused one, closed removes it.
int32_t on_stream_state(void* record, void*)
{
    auto* r = static_cast<netstream_state_report*>(record);
    delivery_recv_service* s = service_of(r->context);
    auto* peer = reinterpret_cast<delivery_recv_peer*>(nettable_find_live(s->peers, r->endpoint_id.raw));
    if (!peer)
        return 0;
    // Streams this node accepted only: the accepted report (0) comes before
    // the connected one (1) and only on the answering side, so the
    // receiver channel is open before the connected report reaches it. A
    // stream that is not taken is closed once connected: closing it while
    // it is being accepted would fail its opening and end the session.
    if (r->state == netstream_stream_accepted && (r->class_bits & 0x3)) {
        delivery_recv_stream_record rec{};
        nettable_lock(s->peers);
        // Refused is 1 only when the peer is unlinked and the owner equals its link_id. That
        // catches a stream accepted under a link that has ended since, because unlinking keeps
        // link_id for this comparison.
        rec.refused = (peer->linked & 1) || !delivery_same_name(r->owner, peer->link_id) ? 0 : 1;
        rec.binding = peer->link_binding;
        nettable_unlock(s->peers);
        rec.node = peer->node;
        rec.peer = peer->hdr.key;
        rec.value = static_cast<uint32_t>(r->key_mode);
        rec.flags = r->class_bits;
        rec.stream = r->name;
        std::memcpy(&rec.word, r->type, sizeof rec.word);
        // The insert runs stream_open, so the receiver is open when it returns. A name already in
        // the table is left as it is; after any other failure nothing here would receive the
        // stream, so it is closed.
        const netresult_e in = nettable_insert(peer->streams, &r->name, &peer->hdr.key, &rec, nullptr, 0);
        if (in != netresult_ok && in != netresult_exists)
            netstream_close_stream(&r->endpoint_id, &r->name);
    } else if (r->state == netstream_stream_connected) {
        if (nettable_item* it = nettable_find_live(peer->streams, r->name.raw)) {
            auto* st = reinterpret_cast<delivery_recv_stream*>(it);
            // Copied while the reference is held, because st must not be read after the release.
            const bool refused = st->record.refused;
            if (!refused)
                post_stream_event(delivery_evt_recv_opened, st);
            nettable_release_reader(peer->streams);
            if (refused) {
                // stream_close does nothing for a refused item, so the network stream needs its
                // own close call.
                nettable_remove(peer->streams, r->name.raw);
                netstream_close_stream(&r->endpoint_id, &r->name);
            }
        }
    } else if (r->state == netstream_stream_closed) {
        // Only the item's presence matters here, so the reference is released at once. The
        // shutdown comes before the removal because stream_close then closes the stream
        // altogether.
        if (nettable_find_live(peer->streams, r->name.raw)) {
            nettable_release_reader(peer->streams);
            if (netstream_core* core = netstream_core_acquire()) {
                netstream_peer_stream_shutdown(core, &r->endpoint_id, &r->name, netstream_shutdown_half);
                netstream_core_release(core);
            }
            nettable_remove(peer->streams, r->name.raw);
        }
    }
    nettable_release_reader(s->peers);
    return 0;
}

// Every live peer of that node id, under the walk's reader reference.
template <typename Fn>
void for_peers_of_node(delivery_recv_service* s, const netxid& node, Fn fn)
{
    nettable_each<delivery_recv_peer>(s->peers, [&](delivery_recv_peer* peer) {
        if (delivery_same_name(peer->node, node))
            fn(peer);
        // True continues the walk, since several connections can share one node id.
        return true;
    });
}

int on_command(const netqueue_entry* m, void** words)
{
    auto* s = static_cast<delivery_recv_service*>(words[0]);
    // A payload shorter than the record is ignored; of a longer one only the leading record is
    // read.
    if ((m->type != delivery_cmd_link && m->type != delivery_cmd_unlink) || m->length < sizeof(delivery_link_record))
        return 0;
    delivery_link_record link;
    std::memcpy(&link, m->payload, sizeof link);
    if (m->type == delivery_cmd_link) {
        for_peers_of_node(s, link.node, [&](delivery_recv_peer* peer) {
            nettable_lock(s->peers);
            peer->link_binding = link.binding;
            peer->link_id = link.id;
            peer->linked |= 1;
            nettable_unlock(s->peers);
        });
        return 0;
    }
    for_peers_of_node(s, link.node, [&](delivery_recv_peer* peer) {
        nettable_lock(s->peers);
        // Only the binding currently linked can be undone: if B has replaced A, a late unlink for
        // A changes nothing and B's streams stay open.
        const bool same = delivery_same_name(peer->link_binding, link.binding);
        if (same) {
            std::memset(&peer->link_binding, 0, sizeof peer->link_binding);
            peer->linked &= ~1u;
        }
        nettable_unlock(s->peers);
        // Done after the unlock, so that closing channels and posting events does not happen under
        // the peer table's lock.
        if (same)
            nettable_clear(peer->streams);
    });
    return 0;
}

} // namespace

int32_t delivery_recv_on_data(const netxid* peer_name, const netxid* stream_name, const void* data, uint64_t length,
                              void** context)
{
    auto* s = static_cast<delivery_recv_service*>(context[0]);
    auto* peer = reinterpret_cast<delivery_recv_peer*>(nettable_find_live(s->peers, peer_name->raw));
    if (!peer)
        return -1;
    // The parser's answer is not passed on: a malformed buffer or a refusal by the engine still
    // returns 0, and the channel goes on delivering.
    if (auto* st = reinterpret_cast<delivery_recv_stream*>(nettable_find_live(peer->streams, stream_name->raw))) {
        delivery_recv_parse_frames(&st->frames, st->record.flags, &st->record.peer, &st->record.stream, data, length);
        nettable_release_reader(peer->streams);
    }
    nettable_release_reader(s->peers);
    return 0;
}

delivery_recv_service* delivery_recv_service_create(int32_t audio_class, int32_t video_class)
{
    auto* s = netmem_new<delivery_recv_service>();
    if (!s)
        return nullptr;
    s->audio_class = audio_class;
    s->video_class = video_class;
    netxid_from_str(&s->control_signal, ENGINE_CONTROL_SIGNAL);
    netxid_from_str(&s->command_topic, NETTOPIC_COMMAND);
    netxid_from_str(&s->scheduler, DELIVERY_RECV_SCHEDULER);
    netxid_from_str(&s->pool_name, DELIVERY_RECV_POOL);
    // On failure only the object is freed, because the destroy function would also destroy a
    // scheduler that this call did not make.
    if (!delivery_scheduler_create(&s->scheduler)) {
        netmem_delete(&s);
        return nullptr;
    }
    const netpool_desc pool{0, POOL_GRANULE, 0};
    s->pool = netpool_create(&pool);
    bool ok = s->pool && netpool_register(&s->pool_name, s->pool) == netresult_ok;
    // A pool that failed to register is destroyed here, so that in the destroy function a set pool
    // means a registered name.
    if (!ok && s->pool)
        netpool_destroy(&s->pool);
    // Scheduler and pool come before the table because stream_open names both in its receiver; the
    // listeners come after it because their callbacks search it.
    s->peers = ok ? delivery_table_create(sizeof(delivery_recv_peer), peer_on_insert, peer_destroy, nullptr, s) : nullptr;
    ok = ok && s->peers;
    ok = ok && delivery_listen(&s->listeners, accept_stream, delivery_on_peer_state<delivery_recv_service>, on_stream_state, s);
    if (ok) {
        const netcallback_spec command = netcallback_make<nettopic_callback>(on_command, s);
        ok = (s->command_key = nettopic_subscribe(&s->command_topic, &command)) != 0;
    }
    if (!ok)
        delivery_recv_service_destroy(&s);
    return s;
}

void delivery_recv_service_destroy(delivery_recv_service** slot)
{
    if (!slot || !*slot)
        return;
    delivery_recv_service* s = *slot;
    // Commands and network callbacks stop first, so that nothing adds streams while the tables are
    // taken down.
    if (s->command_key)
        nettopic_unsubscribe(&s->command_topic, s->command_key);
    delivery_unlisten(&s->listeners);
    // Peers go while pool and scheduler still exist: closing their streams cancels tasks on the
    // one and closes channels that use the other.
    nettable_destroy(&s->peers);
    if (s->pool) {
        netpool_unregister(&s->pool_name);
        netpool_destroy(&s->pool);
    }
    netsched_destroy(&s->scheduler);
    netmem_delete(&s);
    *slot = nullptr;
}
