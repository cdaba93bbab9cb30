/*
 * Turns what the media pipeline and the peer connections report into engine actions: frames go out
 * to the bound viewers, formats and failures go out as posted events, and stream openings,
 * closings and rate reports change the binding table. engine_on_pipeline_event and
 * engine_on_binding_event are the two entry points; both take the engine context from words[0],
 * check a payload's length before reading it, and share the binding table as their main state.
 * Frames pass the encoder evaluation first and only then reach the viewers, as one shared copy.
 * Rate reports end at the encoder, directly in p2p mode or as the least advice over all viewers in
 * a broadcast. A closing stream is taken off its binding first and may then end that binding.
 */
#include "engine_events.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "deam_service_control.h"
#include "engine.h"
#include "engine_binding.h"
#include "engine_broadcast.h"
#include "engine_evaluation.h"
#include "engine_messages.h"
#include "engine_providers.h"
#include "local_media_settings.h"
#include "mmfw_events.h"
#include "mmfw_frame.h"
#include "delivery_codes.h"
#include "net/binding_names.h"
#include "net/node_service.h"
#include "runtime/netbytes.h"
#include "runtime/netshare.h"
#include "runtime/netsignal.h"

namespace {

// The event's record: the payload's bytes as far as they go, the rest zero.
// Callers check the length they need first.
template <typename Record>
Record event_record(const netqueue_entry* m)
{
    Record r{};
    std::memcpy(&r, m->payload, std::min<uint64_t>(m->length, sizeof r));
    return r;
}

// A send-rate report up to its bits; a rate report up to its level; a
// send-rate report with the viewer's quiet time.
constexpr uint64_t SEND_BITS_SIZE = offsetof(delivery_send_rate_event, level);
// The three sizes are nested prefixes of one record, so they depend on its field order: value
// before level, level before quiet_ms. Moving a field changes which payload lengths the two report
// handlers accept.
constexpr uint64_t SEND_ADVICE_SIZE = offsetof(delivery_send_rate_event, quiet_ms);
constexpr uint64_t SEND_QUIET_SIZE = sizeof(delivery_send_rate_event);

// Tries the plain form of the name first and the split form only when that fails. A negative
// answer means neither form fits; the bit counters and codec words take 0 as audio and 1 as video
// and ignore the rest.
int32_t stream_class(const netxid* name)
{
    const int32_t c = engine_parse_stream_name(name, stream_name_plain);
    return c >= 0 ? c : engine_parse_stream_name(name, stream_name_split);
}

// A frame chain whose bytes lie in counted blocks, one copy per frame for
// every viewer (ENGINE_FRAME_SHARED); the chain's references go with it.
struct shared_chain {
    // The next pointers of the built chain point into this vector, so it must not grow or move
    // once build has linked it. That is also why the struct cannot be copied: a copy's links would
    // lead into the other object, and its blocks would be released twice.
    std::vector<mmfw_frame> frames;
    // Holds one reference per copied frame until the destructor runs; a frame without a block of
    // its own has no entry here, so the indexes do not match those of frames.
    std::vector<netshare*> blocks;

    shared_chain() = default;
    shared_chain(const shared_chain&) = delete;
    shared_chain& operator=(const shared_chain&) = delete;
    ~shared_chain()
    {
        for (netshare*& b : blocks)
            netshare_release(&b);
    }

    // Copies the chain's headers, each frame's bytes into a block of its
    // own; a frame whose block cannot be had keeps its bytes where they are.
    void build(const mmfw_frame* chain)
    {
        for (const mmfw_frame* f = chain; f; f = f->next) {
            mmfw_frame copy = *f;
            // An empty frame gets no block and is passed on with its header alone.
            netshare* block = f->data && f->size ? netshare_copy(f->data, f->size) : nullptr;
            if (block) {
                blocks.push_back(block);
                copy.data = netshare_data(block);
                // The flag goes on only together with the new data pointer, since it tells the
                // receiver that the bytes lie in a counted block.
                copy.flags |= ENGINE_FRAME_SHARED;
            }
            frames.push_back(copy);
        }
        // Linking needs a second pass: push_back may move the vector while it grows, and addresses
        // taken during the first loop would then dangle. With three frames, 0 points to 1, 1 to 2,
        // and 2 ends the chain with null.
        for (size_t i = 0; i < frames.size(); ++i)
            frames[i].next = i + 1 < frames.size() ? &frames[i + 1] : nullptr;
    }
};

// State of one walk over the bound viewers. chain is an address held as an integer: it starts as
// the pipeline's own chain and is switched to the copy in shared when the first viewer is reached.
struct media_walk {
    engine_context* engine;
    engine_media_record record;
    uint64_t chain;
    uint64_t byte_count;
    shared_chain shared;  // made for the first viewer
};

int emit_media(const netxid* channel, const netxid* endpoint, void* context)
{
    auto* w = static_cast<media_walk*>(context);
    // The copy is made here rather than before the walk, so frames that no bound viewer wants cost
    // nothing. Later viewers find the vector filled and reuse it: three frames for two viewers
    // make three blocks, not six.
    if (w->shared.frames.empty() && w->chain) {
        w->shared.build(reinterpret_cast<const mmfw_frame*>(w->chain));
        if (!w->shared.frames.empty())
            w->chain = reinterpret_cast<uintptr_t>(w->shared.frames.data());
    }
    // Only the binding and endpoint differ from viewer to viewer; the stream name was set once
    // before the walk and stays.
    w->record.binding = *channel;
    w->record.endpoint = *endpoint;
    netsignal_emit(&w->engine->media_signal, engine_media_frames, &w->record, sizeof w->record, w->chain,
                   w->byte_count);
    return 0;
}

// Looks up the channel that carries the advised stream in the current remote list, completes its
// addresses from the binding table, and emits a one-channel list with the rate as a property. The
// result is the emit's own, or the first step that failed.
int32_t send_rate_advice(engine_context* e, const mmfw_event_rate* advice)
{
    // Advice for any other side is accepted and dropped, so the caller sees success.
    if (advice->side != 0)
        return netresult_ok;
    engine_channel_list* remote = local_media_settings_remote_list(local_media_settings_current.load());
    if (!remote)
        return netresult_refused;
    const engine_channel_desc* found = nullptr;
    for (uint64_t i = 0; i < remote->count && !found; ++i)
        if (std::memcmp(remote->channels[i].stream.raw, advice->name.raw, NETXID_SIZE) == 0)
            found = &remote->channels[i];
    // Stands when no remote channel carries the stream; each later step overwrites it.
    int32_t r = netresult_missing;
    if (found) {
        engine_address_set set{};
        set.address[engine_address_channel] = found->binding;
        r = binding_get_remote_node(e->bindings, &found->binding, &set.address[engine_address_node]);
        if (r >= 0)
            r = binding_get_sequence_id(e->bindings, &found->binding, &set.address[engine_address_sequence]);
        // The list is made only when both lookups succeeded, so a lookup's error code reaches the
        // caller unchanged and is not taken for a failed allocation.
        engine_channel_list* list = r >= 0 ? engine_channel_list_create(1) : nullptr;
        if (r >= 0 && !list)
            r = netresult_refused;
        if (list) {
            engine_channel_desc& c = list->channels[0];
            c.binding = found->binding;
            c.slot = found->slot;
            c.flags = found->flags;
            c.kind = found->kind;
            c.stream = found->stream;
            // Two 32-bit words fill the eight bytes the property is given, numerator first: 30
            // frames a second goes out as 30, 1.
            const uint32_t pair[2] = {advice->rate_num, advice->rate_den};
            engine_property_put(&c.properties, pair, sizeof(uint64_t), property_sel_rate_advice, 0);
            // The address set is a local and the list is freed right after, so a handler must not
            // keep a pointer to either beyond this call.
            r = netsignal_emit(&e->media_signal, engine_media_rate_advice, list,
                               engine_channel_list_size(list->count), reinterpret_cast<uint64_t>(&set), sizeof set);
            engine_channel_free(reinterpret_cast<void**>(&list));
        }
    }
    // The remote list belongs to this function and is freed on the path where no channel matched
    // as well.
    engine_channel_free(reinterpret_cast<void**>(&remote));
    return r;
}

// Unbinds the binding of a delivery event (kind 0, its sequence id from the record).
int32_t unbind_from(engine_context* e, const netxid* channel, const netxid* node, const netxid* endpoint)
{
    engine_session_desc d{};
    d.addresses.address[engine_address_channel] = *channel;
    d.addresses.address[engine_address_node] = *node;
    d.addresses.address[engine_address_endpoint] = *endpoint;
    binding_get_sequence_id(e->bindings, channel, &d.addresses.address[engine_address_sequence]);
    return engine_unbind(e, &d);
}

// A stream that ends after its binding was taken over by the same node over
// a new peer connection belongs to the binding that is gone: it must not
// close a stream of the same name of the new one, nor end it.
bool of_replaced_binding(engine_context* e, const netxid* channel, const netxid* endpoint)
{
    netxid current{};
    binding_get_peer_connection(e->bindings, channel, &current);
    // Without a current peer connection nothing has taken the binding over, so the event counts as
    // its own and the close goes ahead. Only a different, non-empty connection makes the event
    // stale.
    return !netxid_is_empty(current.raw) && std::memcmp(current.raw, endpoint->raw, NETXID_SIZE) != 0;
}

void last_stream_rule(engine_context* e, const netxid* channel, const netxid* node, const netxid* endpoint)
{
    // Any stream left in either direction keeps the binding. The caller must therefore have closed
    // the ending stream in the table before, or that stream would still be counted here.
    if (binding_outgoing_count(e->bindings, channel) || binding_incoming_count(e->bindings, channel))
        return;
    if (unbind_from(e, channel, node, endpoint) == netresult_ok)
        return;
    // The binding was closing already (or is gone): its last stream ends it.
    // A record that is not closing is the peer's next binding, which came
    // after this one's record was freed: it stays, and so does the table.
    binding_reset_if_closing(e->bindings, channel);
    engine_end_hold(channel, engine_end_record_freed);
    binding_table_release_idle(e->bindings);
    engine_post_held_final(e, channel);
}

void add_bits(engine_context* e, const netxid* channel, const netxid* peer, const netxid* stream, uint64_t bits,
              bool outgoing)
{
    // A report from a connection the binding does not hold, such as a late one after a takeover,
    // must not be added to the counters of the present one.
    if (!binding_has_peer_connection(e->bindings, channel, peer->raw))
        return;
    const int32_t cls = stream_class(stream);
    if (cls != 0 && cls != 1)
        return;
    engine_binding* b = binding_acquire(e->bindings, channel);
    if (!b)
        return;
    // The bits are added to a running total, so each report must reach this line once.
    if (outgoing)
        (cls == 0 ? b->out_audio.bits : b->out_video.bits) += bits;
    else
        (cls == 0 ? b->in_audio.bits : b->in_video.bits) += bits;
    binding_release(e->bindings, b);
}

void set_codec_word(engine_context* e, const netxid* channel, int32_t cls, bool outgoing, uint32_t word)
{
    if (cls != 0 && cls != 1)
        return;
    engine_binding* b = binding_acquire(e->bindings, channel);
    if (!b)
        return;
    {
        // The inner block ends the lock before the record is released.
        std::lock_guard<std::recursive_mutex> hold(e->bindings->lock);
        const int32_t w = static_cast<int32_t>(word);
        if (outgoing)
            (cls == 0 ? b->out_audio.codec : b->out_video.codec) = w;
        else
            (cls == 0 ? b->in_audio.codec : b->in_video.codec) = w;
    }
    binding_release(e->bindings, b);
}

// The shared encoder of a broadcast follows the smallest advice of that
// class over every bound viewer that still answers.
void follow_least_advice(engine_context* e, const netxid* stream, int32_t cls)
{
    // Level and rate are reduced separately, so the pair may match no single viewer: 2,000,000 at
    // level 5 and 3,000,000 at level 3 give 2,000,000 at level 3. The start value also caps the
    // level, as advice above 8 never gets past the minimum.
    int32_t least_level = 8;
    uint64_t least_rate = std::numeric_limits<uint64_t>::max();
    bool any = false;
    nettable_each<engine_binding>(e->bindings->records, [&](engine_binding* r) {
        std::lock_guard<std::recursive_mutex> hold(e->bindings->lock);
        // Returning true here skips this viewer and goes on with the next one; the quiet check
        // runs under the lock taken just above.
        if (r->state != binding_bound || !r->advice[cls].valid || binding_viewer_quiet_locked(r, cls))
            return true;
        any = true;
        least_level = std::min(least_level, r->advice[cls].level);
        least_rate = std::min(least_rate, r->advice[cls].bitrate);
        return true;
    });
    // When no viewer counts, the encoder keeps the rate it has; without this test it would be
    // handed the start value, the largest 64-bit number.
    if (any)
        profile_set_bitrate(e->profiles, stream, least_rate, least_level, cls);
}

void on_rate_report(engine_context* e, const netqueue_entry* m)
{
    // The level must be present, the quiet time need not be, as it is not read here.
    if (m->length < SEND_ADVICE_SIZE)
        return;
    const auto report = event_record<delivery_send_rate_event>(m);
    const netxid* channel = &report.binding;
    if (!binding_has_peer_connection(e->bindings, channel, report.peer.raw))
        return;
    const netxid* stream = &report.stream;
    const int32_t cls = stream_class(stream);
    const uint64_t bitrate = report.value;
    const int32_t level = report.level;
    const int32_t mode = binding_table_mode(e->bindings);
    // In p2p mode the report goes straight to the encoder, with nothing stored on the binding.
    if (mode == binding_mode_p2p) {
        profile_set_bitrate(e->profiles, stream, bitrate, level, cls);
        return;
    }
    // The class indexes the advice array below, so a name that fits neither form (negative) has to
    // stop here.
    if (mode != binding_mode_broadcast || cls < 0 || cls > 2)
        return;
    engine_binding* b = binding_acquire(e->bindings, channel);
    if (!b)
        return;
    {
        std::lock_guard<std::recursive_mutex> hold(e->bindings->lock);
        // Replaces the viewer's previous advice of this class. It has to be stored before
        // follow_least_advice runs, which reads it back from the table along with the other
        // viewers'.
        b->advice[cls] = binding_rate_advice{1, bitrate, level};
    }
    binding_release(e->bindings, b);
    follow_least_advice(e, stream, cls);
}

// A sent-bits report (delivery_evt_send_rate) also says how long the viewer has not
// answered. In a broadcast, a viewer that turns quiet stops counting for the
// shared encoder at once (and counts again once heard), and one that stays
// quiet for half the presence deadline is unbound: a vanished viewer holds
// neither the encoder's rate nor its channel.
void on_send_report(engine_context* e, const netqueue_entry* m)
{
    if (m->length < SEND_BITS_SIZE)
        return;
    const auto report = event_record<delivery_send_rate_event>(m);
    const netxid* channel = &report.binding;
    add_bits(e, channel, &report.peer, &report.stream, report.value, true);
    // A payload that ends before the quiet time is still good for its bits, which were added
    // above; only the viewer check is skipped.
    if (m->length < SEND_QUIET_SIZE)
        return;
    // The connection is tested again because add_bits drops a stale report without telling its
    // caller, and a stale quiet time must not unbind the viewer's new connection.
    if (!binding_has_peer_connection(e->bindings, channel, report.peer.raw) ||
        binding_table_mode(e->bindings) != binding_mode_broadcast)
        return;
    const netxid* stream = &report.stream;
    const int32_t cls = stream_class(stream);
    // The walk over all viewers is repeated only when binding_set_quiet answers 1, not on every
    // report.
    if (binding_set_quiet(e->bindings, channel, cls, report.quiet_ms) == 1)
        follow_least_advice(e, stream, cls);
    // With a presence deadline of 20000 ms, a viewer would be unbound from 10000 ms of silence on.
    // The state test keeps further reports from unbinding a binding that is no longer bound.
    if (binding_quiet_ms(e->bindings, channel) >= deam_presence_deadline_ms() / 2 &&
        binding_state(e->bindings, channel) == binding_bound) {
        netxid node{};
        binding_get_remote_node(e->bindings, channel, &node);
        unbind_from(e, channel, &node, &report.peer);
    }
}

} // namespace

// Reads a whole status record without knowing the payload's length, so the caller must have
// checked it. Bit 1 of the flags stands for audio and bit 2 for video.
int32_t engine_report_start_failure(engine_context* e, const void* payload)
{
    const auto status = netbytes_read<mmfw_event_status>(payload, 0);
    const char* first = nullptr;
    const char* second = nullptr;
    uint32_t code = 0;
    if (status.side == MMFW_SIDE_PROVIDER) {
        code = engine_event_start_failure;
        const char* audio = (status.flags & 1) ? "Failed on start audio encoder" : nullptr;
        // Whichever medium failed fills the first text, so the second is used only when both did:
        // flags 3 gives audio then video, flags 2 gives video alone.
        const char* video = (status.flags & 2) ? "Failed on start video encoder" : nullptr;
        first = audio ? audio : video;
        second = audio ? video : nullptr;
    } else if (status.part != 4) {
        // Part 4 of a side other than the provider posts no error, yet a failed video there still
        // reaches the unbinding below.
        code = engine_event_decoder_failure;
        if (status.flags & 2) {
            first = (status.flags & 1) ? "Failed on start audio decoder. Failed on start video decoder"
                                       : "Failed on start video decoder";
            second = "Please try to select another video decoder";
        } else if (status.flags & 1) {
            first = "Failed on start audio decoder";
        }
    }
    if (first)
        engine_post_error(code, 0, 0, first, second);
    // A video failure on either side walks all bound bindings to unbind them, while an audio
    // failure alone is only reported and the session goes on.
    if (status.flags & 2)
        binding_table_walk_bound(e->bindings, engine_unbind_walker, e);
    return netresult_ok;
}

int32_t engine_on_pipeline_event(uint32_t code, const void* payload, uint64_t length, uint64_t chain,
                                 uint64_t byte_count, void** words)
{
    // Codes outside the pipeline's range are handed back as not handled. Inside it the answer is
    // success even when a payload is too short and ignored; only the rate event passes on a result
    // of its own.
    if (code < MMFW_EVENT_EOS || code > MMFW_EVENT_ORIENTATION)
        return netresult_not_mine;
    auto* e = static_cast<engine_context*>(words[0]);
    if (!e || !payload)
        return netresult_ok;
    switch (code) {
    case MMFW_EVENT_ERROR:
        if (length >= sizeof(mmfw_event_status))
            engine_report_start_failure(e, payload);
        break;
    case MMFW_EVENT_MEDIA: {
        if (length < sizeof(mmfw_stream_record))
            break;
        const auto record = netbytes_read<mmfw_stream_record>(payload, 0);
        const int32_t media = record.media == 0 || record.media == 1 ? record.media : -1;
        // The evaluation is asked first: its test streams arrive through the same event, and
        // sending them on would show generated media to viewers. A medium other than 0 or 1 is
        // passed as -1.
        if (engine_eval_count_media(e->evaluation, record.side, media, &record.name,
                                    reinterpret_cast<const mmfw_frame*>(chain)))
            break;
        // Lives until the end of this case, so the shared blocks keep their references until every
        // viewer of the walk has been served.
        media_walk w{e, {}, chain, byte_count, {}};
        w.record.stream = record.name;
        binding_table_walk_bound(e->bindings, emit_media, &w);
        break;
    }
    case MMFW_EVENT_CAPS: {
        if (length < sizeof(mmfw_event_caps))
            break;
        const auto caps = netbytes_read<mmfw_event_caps>(payload, 0);
        // Marks a medium that is absent from the event. Audio and video are tested separately, so
        // one event can post both formats, one or none.
        const uint32_t none = netfourcc("NONE");
        if (caps.audio_fourcc != none) {
            netaudio_format f;
            std::memcpy(&f, static_cast<const uint8_t*>(payload) + 4, sizeof f);
            engine_audio_format_event out;
            engine_audio_format_event_build(&out, caps.audio_fourcc, &f);
            engine_post_event(engine_event_audio_format, &out, sizeof out);
        }
        if (caps.video_fourcc != none) {
            const netvideo_mode mode{caps.width, caps.height, caps.rate_num, caps.rate_den};
            engine_video_format_event out;
            engine_video_format_event_build(&out, caps.video_fourcc, &mode);
            engine_post_event(engine_event_video_format, &out, sizeof out);
        }
        break;
    }
    case MMFW_EVENT_RESIZED: {
        if (length < sizeof(mmfw_event_resized))
            break;
        const auto r = netbytes_read<mmfw_event_resized>(payload, 0);
        if (r.side != 0)
            break;
        // The change is only noted here for the playback side to pick up. All fields are written
        // under one lock so that they are read as a set; a second event before that replaces the
        // first.
        std::lock_guard<std::mutex> hold(e->playback->lock);
        e->playback->pending = 1;
        e->playback->pending_stream = r.name;
        e->playback->pending_audio_value = static_cast<int32_t>(r.audio_flags);
        e->playback->pending_features = static_cast<int32_t>(r.video_flags);
        break;
    }
    case MMFW_EVENT_RATE:
        if (length >= sizeof(mmfw_event_rate)) {
            const auto r = netbytes_read<mmfw_event_rate>(payload, 0);
            return send_rate_advice(e, &r);
        }
        break;
    case MMFW_EVENT_ORIENTATION:
        if (length >= sizeof(mmfw_event_orientation)) {
            const auto o = netbytes_read<mmfw_event_orientation>(payload, 0);
            engine_orientation_event out{o.name, static_cast<int32_t>(o.orientation)};
            engine_post_event(engine_event_orientation, &out, sizeof out);
        }
        break;
    default:
        break;
    }
    return netresult_ok;
}

// Returns 0 on each path, whether the message was handled, too short or of an unknown type.
int engine_on_binding_event(const netqueue_entry* m, void** words)
{
    auto* e = static_cast<engine_context*>(words[0]);
    if (!e || !m || !m->payload)
        return 0;
    switch (m->type) {
    case delivery_evt_recv_rate:
        if (m->length >= sizeof(delivery_recv_rate_event)) {
            const auto rate = event_record<delivery_recv_rate_event>(m);
            add_bits(e, &rate.binding, &rate.peer, &rate.stream, rate.bits, false);
        }
        break;
    case delivery_evt_send_rate:
        on_send_report(e, m);
        break;
    case delivery_evt_send_report:
        on_rate_report(e, m);
        break;
    case delivery_evt_recv_opened: {
        if (m->length < sizeof(delivery_recv_stream_event))
            break;
        const auto opened = event_record<delivery_recv_stream_event>(m);
        const netxid* channel = &opened.binding;
        // The codec word is recorded before the stream is opened in the table, so it is already
        // there once the stream counts.
        set_codec_word(e, channel, stream_class(&opened.stream), false, opened.word);
        if (binding_stream_open(e->bindings, channel, 0, &opened.stream) == netresult_ok)
            break;
        // No stream stays open without its binding.
        engine_address_set set{};
        // Gathered before the unbinding is tried, while the table can still give the sequence id;
        // the set is used only if that attempt fails and the unlink has to be posted directly.
        set.address[engine_address_channel] = *channel;
        set.address[engine_address_node] = opened.node;
        binding_get_sequence_id(e->bindings, channel, &set.address[engine_address_sequence]);
        if (unbind_from(e, channel, &opened.node, &opened.peer) != netresult_ok)
            binding_post_unlink(&set);
        break;
    }
    case delivery_evt_send_opened: {
        if (m->length < sizeof(delivery_send_stream_event))
            break;
        const auto record = event_record<delivery_send_stream_event>(m);
        set_codec_word(e, &record.binding, stream_class(&record.stream), true, record.word);
        // The order matters: the stream is entered in the binding only after the profile manager
        // has accepted it. If either refuses, the binding is given up below.
        if (profile_on_stream_bound(e->profiles, &record) >= 0 &&
            binding_stream_open(e->bindings, &record.binding, 1, &record.stream) == netresult_ok)
            break;
        // The streams are detached by hand only when the unbinding did not go through.
        if (unbind_from(e, &record.binding, &record.node, &record.peer) != netresult_ok) {
            engine_address_set set{};
            set.address[engine_address_channel] = record.binding;
            set.address[engine_address_node] = record.node;
            set.address[engine_address_endpoint] = record.peer;
            profile_detach_streams(e->profiles, &set);
        }
        break;
    }
    case delivery_evt_recv_closed: {
        if (m->length < sizeof(delivery_recv_stream_event))
            break;
        const auto closed = event_record<delivery_recv_stream_event>(m);
        const netxid* channel = &closed.binding;
        // Has to come before the close, since streams are looked up by name and the new connection
        // may have one of the same name.
        if (of_replaced_binding(e, channel, &closed.peer))
            break;
        // Closing first lowers the count that last_stream_rule then reads; the other way round,
        // the last stream would never end its binding.
        binding_stream_close(e->bindings, channel, 0, &closed.stream);
        last_stream_rule(e, channel, &closed.node, &closed.peer);
        break;
    }
    case delivery_evt_send_closed: {
        if (m->length < sizeof(delivery_send_stream_event))
            break;
        const auto record = event_record<delivery_send_stream_event>(m);
        if (of_replaced_binding(e, &record.binding, &record.peer))
            break;
        binding_stream_close(e->bindings, &record.binding, 1, &record.stream);
        last_stream_rule(e, &record.binding, &record.node, &record.peer);
        break;
    }
    case p2p_event_announced_us:
        // The handler receives only the payload, not its length, so the size has to be checked
        // here.
        if (m->length >= sizeof(p2p_peer_record))
            engine_on_peer_announced(e, m->payload);
        break;
    default:
        break;
    }
    return 0;
}
