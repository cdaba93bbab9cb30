// Providers: configuration checks, the object's life cycle, encoded samples
// and their aggregation, bit-rate and frame-rate changes.
#include "mmfw_provider.h"

#include <cstring>
#include <new>

#include "mmfw_bus.h"
#include "mmfw_codec_presets.h"
#include "mmfw_element.h"
#include "mmfw_frame.h"
#include "mmfw_init.h"
#include "mmfw_provider_chains.h"
#include "mmfw_source_registry.h"
#include "net/binding_names.h"
#include "runtime/netstep.h"
#include "runtime/netsignal.h"

namespace {

// Both 0 and all bits set count as unset, so 30/1 is a valid fraction, while 0/1 and 30/0 are not.
bool value_set(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }

bool fraction_valid(const uint32_t f[2]) { return f && value_set(f[0]) && value_set(f[1]); }

bool mode_valid(const netvideo_mode& m)
{
    return value_set(m.width) && value_set(m.height) && value_set(m.rate_num) && value_set(m.rate_den);
}

// Reads a source's keyed value while the source handle is acquired.
template <typename T>
bool source_value(mmfw_source_registry* registry, const netxid& id, int32_t key, T* out)
{
    const uint64_t handle = registry ? mmfw_source_registry_find(registry, id.raw, 0) : 0;
    return mmfw_source_use(handle, false, [&](mmfw_source_ops& ops, mmfw_source* source) {
        return ops.get_value(source, key, out, sizeof *out) == 0;
    });
}

bool source_found(mmfw_source_registry* registry, const netxid& id)
{
    return registry && mmfw_source_registry_find(registry, id.raw, 0) != 0;
}

// Zero flags are refused first. Then each medium in the flags needs a registered source, and a
// stream whose name passes the specific-name test also needs a codec number in range, a complete
// format or mode of its own, and a complete one reported by its source. For other names, finding
// the source is enough.
bool config_valid(const mmfw_provider_config* c)
{
    const uint32_t f = c->flags;
    if (f == 0)
        return false;
    // Stands before the container and source checks, so with this flag any non-zero flags pass,
    // even with no registry set.
    if (f & MMFW_PROVIDER_SKIP_CHECKS)
        return true;
    if (mmfw_flags_muxed(f) && (mmfw_flags_container(f) < 1 || mmfw_flags_container(f) > 7))
        return false;
    if (mmfw_flags_audio(f)) {
        if (!source_found(c->audio.registry, c->audio.source))
            return false;
        if (engine_stream_name_is_specific(c->audio.name.raw)) {
            uint32_t codec = mmfw_flags_audio_codec(f);
            mmfw_audio_format own{};
            if (codec < 1 || codec > 6 || !mmfw_audio_format_complete(&c->audio.format) ||
                !source_value(c->audio.registry, c->audio.source, MMFW_KEY_AUDIO_FORMAT, &own) ||
                !mmfw_audio_format_complete(&own))
                return false;
        }
    }
    if (mmfw_flags_video(f)) {
        if (!source_found(c->video.registry, c->video.source))
            return false;
        if (engine_stream_name_is_specific(c->video.name.raw)) {
            uint32_t codec = mmfw_flags_video_codec(f);
            netvideo_mode own{};
            if (codec < 1 || codec > 8 || !mode_valid(c->video.target) ||
                !source_value(c->video.registry, c->video.source, MMFW_KEY_CURRENT_MODE, &own) || !mode_valid(own))
                return false;
        }
    }
    return true;
}

// Runs fn on the acquired provider; -1 when the handle is unknown.
template <typename Fn>
int with_provider(uint64_t handle, Fn fn)
{
    return nethandle_use<mmfw_provider>(mmfw_pipeline_table(), handle, -1, fn);
}


bool fraction_below(const uint32_t a[2], const uint32_t b[2])
{
    // Cross-multiplies in 64 bits to avoid rounding and overflow: 30000/1001 is below 30/1 because
    // 30000 * 1 is less than 30 * 1001 = 30030. Both denominators must be non-zero, which the
    // callers check with fraction_valid.
    return static_cast<uint64_t>(a[0]) * b[1] < static_cast<uint64_t>(b[0]) * a[1];
}

// The lower valid cap of the two stored; false when neither is valid.
bool lower_cap(const mmfw_provider* p, uint32_t out[2])
{
    const bool a = fraction_valid(p->bitrate_cap), b = fraction_valid(p->requested_cap);
    const uint32_t* pick = a && b ? (fraction_below(p->requested_cap, p->bitrate_cap) ? p->requested_cap
                                                                                      : p->bitrate_cap)
                           : a    ? p->bitrate_cap
                           : b    ? p->requested_cap
                                  : nullptr;
    out[0] = pick ? pick[0] : 0;
    out[1] = pick ? pick[1] : 0;
    return pick != nullptr;
}

} // namespace

// The context carries the provider's handle, not a pointer, so a message that arrives when the
// table no longer knows the handle is dropped instead of reaching freed memory.
void mmfw_provider_on_bus(mmfw_bus_thread*, const mmfw_bus_message* message, uint64_t* context)
{
    with_provider(context[0], [&](mmfw_provider* p) {
        // Whatever is held goes out before the end of the stream is told.
        if (message->kind == MMFW_BUS_EOS)
            for (int slot = 0; slot < 3; ++slot)
                mmfw_provider_flush(p, slot);
        mmfw_event_on_bus(&p->events, message);
        return 0;
    });
}

nethandle_table* mmfw_pipeline_table() { return nethandle_table_at(MMFW_PIPELINE_TABLE_SLOT); }

mmfw_provider_config* mmfw_provider_config_init(mmfw_provider_config* config)
{
    if (!config)
        return config;
    std::memset(static_cast<void*>(config), 0, sizeof *config);
    // Must follow the memset, which would wipe these markers for "no format" and "no device".
    for (uint8_t* record : {config->audio.codec, config->video.codec}) {
        mmfw_codec_write<uint32_t>(record, MMFW_CODEC_IN_FOURCC, MMFW_FOURCC_NONE);
        mmfw_codec_write<uint32_t>(record, MMFW_CODEC_OUT_FOURCC, MMFW_FOURCC_NONE);
        mmfw_codec_write<int32_t>(record, MMFW_CODEC_DEVICE, -1);
    }
    return config;
}

// Returns 0 on any failure. On success only the object exists; the GStreamer pipeline is made
// later, by mmfw_provider_build_pipeline.
uint64_t mmfw_provider_create(const mmfw_provider_config* config)
{
    if (!config || !config_valid(config))
        return 0;
    void* data = nullptr;
    uint64_t handle = nethandle_create(mmfw_pipeline_table(), sizeof(mmfw_provider), &mmfw_provider_destroy, &data);
    if (!handle)
        return 0;
    // The table supplies the memory, so the object is constructed in place, and
    // mmfw_provider_destroy ends it with an explicit destructor call instead of delete.
    auto* p = new (data) mmfw_provider();
    p->handle = handle;
    p->delivery.store(1);
    p->state.store(MMFW_PIPELINE_CREATED);
    p->config = *config;
    netxid_from_str(&p->signal_name, MMFW_PIPELINE_SIGNAL);
    p->audio_stream = {MMFW_SIDE_PROVIDER, 0, config->audio.name};
    p->video_stream = {MMFW_SIDE_PROVIDER, 1, config->video.name};
    p->audio_fourcc = p->video_fourcc = MMFW_FOURCC_NONE;
    p->events.side = MMFW_SIDE_PROVIDER;
    p->events.flags = config->flags;
    p->events.audio_name = config->audio.name;
    p->events.video_name = config->video.name;
    // The value is the size in bytes of each slot's buffer. With 0 the buffers stay null and
    // mmfw_provider_on_sample sends every sample on by itself.
    if (config->aggregation) {
        p->batching = 1;
        for (mmfw_aggregation& a : p->aggregation) {
            a.buffer = static_cast<uint8_t*>(std::calloc(1, config->aggregation));
            if (!a.buffer) {
                // Buffers already allocated are left to mmfw_provider_destroy; the remaining
                // pointers are still null, which free accepts.
                nethandle_release(mmfw_pipeline_table(), handle);
                return 0;
            }
        }
    }
    return handle;
}

namespace {

// Works in a fixed order: pipeline, bus thread, branches, assembly and links, then the element
// pointers for events. A failure returns at once and leaves the finished parts in p, where
// mmfw_provider_destroy hands them to the teardown.
int build_pipeline(mmfw_provider* p, uint64_t audio_bitrate, uint64_t video_bitrate, int probe)
{
    char name[64];
    std::snprintf(name, sizeof name, "provider_pipeline_%08X", p->config.flags);
    // From here on p->pipeline is set, so mmfw_provider_build_pipeline will not build a second
    // time, even if a later step fails.
    p->pipeline = mmfw_element_create(nullptr, MMFW_ROLE_PIPELINE, 0, p->config.flags, 1, name, name, nullptr,
                                      MMFW_POSITION_NONE, nullptr, nullptr, nullptr, 0, 0);
    if (!p->pipeline)
        return netresult_failed;
    const uint64_t context[2] = {p->handle, 0};
    p->bus = mmfw_bus_thread_start(p->pipeline, &mmfw_provider_on_bus, context);
    if (!p->bus)
        return netresult_failed;
    const uint32_t f = p->config.flags;
    // The index is also the branch kind and the place in p->branches: 0 audio, 1 video, 2 muxed.
    // Several can be set at once, and an unused kind leaves its branch null.
    const bool kinds[3] = {mmfw_flags_audio(f), mmfw_flags_video(f), mmfw_flags_muxed(f)};
    for (int k = 0; k < 3; ++k)
        if (kinds[k] && !(p->branches[k] = mmfw_branch_create(k)))
            return netresult_failed;
    if (kinds[0] && mmfw_provider_audio_branch(p, audio_bitrate) != 0)
        return netresult_failed;
    if (kinds[1] && mmfw_provider_video_branch(p, video_bitrate, probe) != 0)
        return netresult_failed;
    if (kinds[2]) {
        // The second entry comes back to mmfw_provider_on_sample as context[1] and selects the
        // aggregation slot.
        const uint64_t sink_context[2] = {p->handle, MMFW_SINK_MUXED};
        if (mmfw_provider_mux_branch(p->branches[2], f, &mmfw_provider_on_sample, sink_context, &p->muxed_appsink) != 0)
            return netresult_failed;
    }
    mmfw_assembly a{};
    a.side = MMFW_ASSEMBLE_PROVIDER;
    a.pipeline = p->pipeline;
    for (int k = 0; k < 3; ++k)
        a.branches[k] = p->branches[k];
    // Addresses of the provider's fields, not the elements themselves. The remembered array of the
    // assembly must have room for all eleven, as the loop below does not check.
    mmfw_element** remembered[] = {&p->preview_sink, &p->live_rate, &p->audio_encoder, &p->video_encoder,
                                   &p->audio_appsrc, &p->video_appsrc, &p->audio_source, &p->video_source,
                                   &p->audio_appsink, &p->video_appsink, &p->muxed_appsink};
    size_t i = 0;
    for (mmfw_element** slot : remembered)
        a.remembered[i++] = slot;
    // The order matters and || keeps it: elements are assembled before branches are linked, the
    // muxer comes last, and the first failure skips the rest.
    if (mmfw_branches_assemble(&a) != 0 || mmfw_branches_link(&a) != 0 || mmfw_branches_link_muxer(&a) != 0)
        return netresult_failed;
    // Copied only now because these are plain pointer copies, which would not follow a field
    // changed during assembly.
    mmfw_element* parts[MMFW_EVENT_SLOTS] = {p->audio_source, p->video_source, p->audio_encoder,
                                             p->video_encoder, p->audio_appsink, p->video_appsink};
    std::memcpy(p->events.parts, parts, sizeof parts);
    return netresult_ok;
}

} // namespace

// Builds at most once. After a success, another call returns ok without looking at its bit rates
// or probe, so different values have no effect on an existing pipeline.
int mmfw_provider_build_pipeline(mmfw_provider* p, uint64_t audio_bitrate, uint64_t video_bitrate, int probe)
{
    if (!p)
        return netresult_failed;
    // A pipeline left halfway by a failed build lacks elements (an encoder
    // that could not be made): it is never taken for a built one.
    if (p->pipeline)
        return p->build_failed ? netresult_failed : netresult_ok;
    const bool video = mmfw_flags_video(p->config.flags);
    if (video)
        netstep_mark("provider.build");
    p->build_failed = build_pipeline(p, audio_bitrate, video_bitrate, probe) != 0;
    if (video && !p->build_failed)
        netstep_mark("provider.built");
    return p->build_failed ? netresult_failed : netresult_ok;
}

// Needs a pipeline whose build succeeded. An asynchronous state change counts as success, so the
// pipeline may still be on its way to the state when this returns.
int mmfw_provider_play(mmfw_provider* p)
{
    if (!p || !p->pipeline || p->build_failed)
        return netresult_failed;
    // A pipeline fed by the application waits in PAUSED; the first mmfw_provider_push_frames call
    // takes it to PLAYING. Other pipelines start playing here.
    const bool fed = p->audio_appsrc || p->video_appsrc;
    if (gst_element_set_state(p->pipeline->element, fed ? GST_STATE_PAUSED : GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE)
        return netresult_failed;
    p->events.stopped.store(0);
    p->state.store(fed ? MMFW_PIPELINE_PAUSED : MMFW_PIPELINE_PLAYING);
    if (mmfw_flags_video(p->config.flags))
        netstep_mark("provider.playing");
    return netresult_ok;
}

int mmfw_provider_start(uint64_t handle)
{
    return with_provider(handle, [](mmfw_provider* p) {
        // The bit rates of 0 and the probe apply only if no pipeline exists yet; one built earlier
        // with other values is played as it is.
        return mmfw_provider_build_pipeline(p, 0, 0, 1) == 0 && mmfw_provider_play(p) == 0 ? netresult_ok
                                                                                          : netresult_failed;
    });
}

int mmfw_provider_stop(uint64_t handle)
{
    return with_provider(handle, [](mmfw_provider* p) {
        // The exchange lets just one of several concurrent calls do the stopping; the others
        // return 0 at once. A provider without a pipeline is still marked stopped.
        if (p->state.exchange(MMFW_PIPELINE_STOPPED) != MMFW_PIPELINE_STOPPED) {
            // Raised before the pipeline is stopped, so event code that reads the flag during the
            // stop already sees it.
            p->events.stopped.store(1);
            if (p->pipeline)
                mmfw_element_stop(p->pipeline);
        }
        return 0;
    });
}

// Media 1 is audio and 2 is video. Success does not mean the frames were queued: they are dropped
// with ok when the provider is not playing or its appsrc is not ready, and the tail of the chain
// is dropped when the queue is full.
int mmfw_provider_push_frames(uint64_t handle, int media, const mmfw_frame* first)
{
    return with_provider(handle, [&](mmfw_provider* p) {
        int expected = MMFW_PIPELINE_PAUSED;
        if (p->state.load() == MMFW_PIPELINE_PAUSED) {
            if (gst_element_set_state(p->pipeline->element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
                return netresult_failed;
            // Changes the state only if it is still PAUSED. A stop that came in since the load
            // keeps its STOPPED, and the next check then drops the frames.
            p->state.compare_exchange_strong(expected, MMFW_PIPELINE_PLAYING);
        }
        if (p->state.load() != MMFW_PIPELINE_PLAYING)
            return netresult_ok;
        const bool audio = media == 1;
        mmfw_element* appsrc = audio ? p->audio_appsrc : media == 2 ? p->video_appsrc : nullptr;
        if (!appsrc)
            return netresult_failed;
        mmfw_element* sink = mmfw_flags_muxed(p->config.flags) ? p->muxed_appsink
                             : audio                           ? p->audio_appsink
                                                               : p->video_appsink;
        // Only the first frame's orientation is used, so it stands for the whole chain.
        if (sink && first)
            sink->orientation = first->orientation;
        // State 4 is GST_STATE_PLAYING. The change requested above may still be running, so frames
        // that come too early are dropped without an error.
        if (mmfw_element_get_state(appsrc) != 4)
            return netresult_ok;
        const uint32_t copy = (audio ? p->config.audio.stream_flags : p->config.video.stream_flags) & MMFW_STREAM_COPY;
        uint32_t size[2] = {};
        const uint32_t* size_arg = nullptr;
        // Takes the first complete mode in the order padded, frame, video. If none is complete,
        // size_arg stays null.
        if (!audio)
            for (const netvideo_mode* m : {&p->padded_mode, &p->frame_mode, &p->video_mode})
                if (mode_valid(*m)) {
                    size[0] = m->width;
                    size[1] = m->height;
                    size_arg = size;
                    break;
                }
        for (const mmfw_frame* f = first; f; f = f->next) {
            int r = mmfw_appsrc_push(appsrc, copy != 0, f, audio ? MMFW_FOURCC_NONE : p->video_fourcc, size_arg,
                                     nullptr, nullptr);
            if (r > 0)
                break; // full: the rest of the chain is dropped
            // Frames earlier in the chain have already been pushed and are not taken back.
            if (r < 0)
                return netresult_failed;
        }
        return netresult_ok;
    });
}

// Picks a frame rate by bit-rate band, then lowers it to the target's own rate if that is valid
// and smaller. At 700000 a 1280x720 target uses the large table and gets 10/1, while a 640x480 one
// uses the small table and gets 30/1, or 15/1 if its own rate is 15/1.
void mmfw_framerate_for_bitrate(uint64_t bitrate, const netvideo_mode* target, uint32_t out[2])
{
    // The longer side decides, so portrait and landscape get the same table. Without a target the
    // side is 0, which selects the small one.
    const uint32_t side = target ? std::max(target->width, target->height) : 0;
    static const uint64_t small[4] = {200000, 450000, 600000, 1000000};
    static const uint64_t large[4] = {400000, 800000, 1000000, 2000000};
    static const uint32_t rates[5] = {6, 10, 15, 30, 60};
    const uint64_t* bands = side < 1024 ? small : large;
    int band = 0;
    // A bit rate equal to a bound belongs to the higher band. Four bounds give bands 0 to 4,
    // matching the five rates.
    while (band < 4 && bitrate >= bands[band])
        ++band;
    out[0] = rates[band];
    out[1] = 1;
    if (target) {
        const uint32_t t[2] = {target->rate_num, target->rate_den};
        if (fraction_valid(t) && fraction_below(t, out)) {
            out[0] = t[0];
            out[1] = t[1];
        }
    }
}

// Stores the caps that are given and returns the lower valid one in out, or null when neither is
// valid. A null argument keeps the stored cap; passing 0/0 makes that cap invalid and so removes
// it.
const uint32_t* mmfw_provider_framerate_cap(mmfw_provider* p, const uint32_t* bitrate_cap,
                                            const uint32_t* requested_cap, uint32_t out[2])
{
    if (!p || !out)
        return nullptr;
    std::lock_guard<std::mutex> hold(p->rate_lock);
    if (bitrate_cap)
        std::memcpy(p->bitrate_cap, bitrate_cap, sizeof p->bitrate_cap);
    if (requested_cap)
        std::memcpy(p->requested_cap, requested_cap, sizeof p->requested_cap);
    return lower_cap(p, out) ? out : nullptr;
}

int mmfw_provider_set_audio_bitrate(uint64_t handle, uint64_t bitrate)
{
    return with_provider(handle, [&](mmfw_provider* p) {
        return p->audio_encoder ? mmfw_element_set_bitrate(p->audio_encoder, bitrate) : netresult_failed;
    });
}

int mmfw_provider_set_video_bitrate(uint64_t handle, uint64_t bitrate)
{
    // Applies the bit rate first, then the key-frame interval, then the frame-rate limit. A
    // failure returns at once and does not undo the earlier steps.
    return with_provider(handle, [&](mmfw_provider* p) -> int {
        mmfw_element* enc = p->video_encoder;
        if (!enc)
            return netresult_failed;
        uint32_t cap[2];
        mmfw_framerate_for_bitrate(bitrate, &p->target_mode, cap);
        int r = mmfw_element_set_bitrate(enc, bitrate);
        if (r != 0)
            return r;
        const int id = enc->element_id;
        if (id >= MMFW_ENC_FIRST && id <= MMFW_ENC_LAST) {
            // The key-frame row goes on the running encoder at once.
            GPtrArray* saved = enc->lists[MMFW_LIST_ELEMENT];
            enc->lists[MMFW_LIST_ELEMENT] = mmfw_property_list_new();
            r = mmfw_element_preset_keyframe_interval(enc, cap);
            if (r == 0)
                mmfw_element_apply_properties(G_OBJECT(enc->element), enc->lists[MMFW_LIST_ELEMENT]);
            g_ptr_array_free(enc->lists[MMFW_LIST_ELEMENT], TRUE);
            enc->lists[MMFW_LIST_ELEMENT] = saved;
            if (r != 0)
                return netresult_failed;
        }
        // Without a live rate element only the encoder changes, and that counts as success.
        if (!p->live_rate)
            return netresult_ok;
        uint32_t chosen[2];
        // Null for the requested cap keeps the stored one in force: a new bit-rate cap of 30/1
        // with a requested 15/1 still gives 15/1.
        if (!mmfw_provider_framerate_cap(p, cap, nullptr, chosen))
            return netresult_failed;
        return mmfw_element_set_max_framerate(p->live_rate, chosen);
    });
}

// Sends the frames held in a slot as one chain and empties the slot. The slot's lock is held
// during the event and is not recursive, so the caller must not hold it, and a receiver must not
// flush the same slot from inside the event.
void mmfw_provider_flush(mmfw_provider* p, int slot)
{
    if (!p || slot < 0 || slot > 2)
        return;
    mmfw_aggregation& a = p->aggregation[slot];
    std::lock_guard<std::mutex> hold(a.lock);
    if (!a.buffer || a.used == 0)
        return;
    // The muxed slot has no stream record of its own: it goes out as the audio stream when the
    // flags include audio, otherwise as the video stream.
    const mmfw_stream_record* stream = slot == MMFW_SINK_VIDEO ? &p->video_stream
                                       : slot == MMFW_SINK_AUDIO || mmfw_flags_audio(p->config.flags)
                                           ? &p->audio_stream
                                           : &p->video_stream;
    // mmfw_provider_on_sample leaves next pointing at the free space behind the last frame; the
    // chain has to be cut before anyone walks it.
    a.last->next = nullptr;
    const uint64_t bytes = a.used;
    // The first frame starts at the beginning of the buffer. The space is reused after this call,
    // so the chain is good only while the event is being delivered.
    mmfw_event_emit_media(stream, reinterpret_cast<mmfw_frame*>(a.buffer), &bytes);
    a.used = 0;
    a.last = nullptr;
}

int mmfw_provider_on_sample(mmfw_element* appsink, mmfw_frame* frame, uint32_t size, uint64_t* context)
{
    if (!appsink || !frame || !context)
        return netresult_failed;
    return with_provider(context[0], [&](mmfw_provider* p) {
        // With delivery off, samples are dropped and reported as handled.
        if (p->delivery.load() == 0)
            return netresult_ok;
        const mmfw_stream_record* stream = mmfw_flags_audio(appsink->flags)   ? &p->audio_stream
                                           : mmfw_flags_video(appsink->flags) ? &p->video_stream
                                                                              : nullptr;
        if (!stream)
            return netresult_failed;
        if (mmfw_flags_video(appsink->flags))
            netstep_mark_first("provider.first_video", p->handle);
        // An index above 2 falls back to slot 0, which keeps the array access in range.
        const int slot = static_cast<int>(context[1] < 3 ? context[1] : 0);
        mmfw_aggregation& a = p->aggregation[slot];
        const uint64_t whole = MMFW_FRAME_HEADER_SIZE + frame->size;
        const uint64_t room = p->config.aggregation;
        // Without a buffer, or when header and data together exceed its whole size, the sample is
        // sent alone. This is the only path that reports a missing answer, as refused.
        if (!a.buffer || whole > room) {
            const uint64_t bytes = size;
            frame->next = nullptr;
            return mmfw_event_emit_media(stream, frame, &bytes) == NETSIGNAL_NO_ANSWER ? netresult_refused
                                                                                       : netresult_ok;
        }
        std::unique_lock<std::mutex> hold(a.lock);
        if (a.used + whole > room) {
            // mmfw_provider_flush takes the same mutex, so keeping it would block this thread on
            // itself. With room 1000 and 700 used, a frame of 400 in all causes a flush and is
            // then stored from offset 0.
            hold.unlock();
            mmfw_provider_flush(p, slot);
            hold.lock();
        }
        auto* header = reinterpret_cast<mmfw_frame*>(a.buffer + a.used);
        std::memcpy(static_cast<void*>(header), frame, sizeof *header);
        // The copied header still points at the caller's data, so it is redirected to the bytes
        // that follow it here. MMFW_FRAME_HEADER_SIZE must be at least sizeof(mmfw_frame), or the
        // data would overwrite the header.
        header->data = a.buffer + a.used + MMFW_FRAME_HEADER_SIZE;
        if (frame->size)
            std::memcpy(header->data, frame->data, frame->size);
        a.used += whole;
        // Set in advance to where the next frame will start, so appending needs no change to the
        // earlier header. This address may lie at the very end of the buffer, and the flush clears
        // it before the chain is sent.
        header->next = reinterpret_cast<mmfw_frame*>(a.buffer + a.used);
        a.last = header;
        return netresult_ok;
    });
}

// The context is ignored, so the event itself does not tell which provider was probed. Only the
// video format is known here; audio is marked as none.
int mmfw_provider_on_probe_caps(mmfw_element*, const uint32_t size[2], const int32_t rate[2], uint32_t fourcc,
                                uint64_t*)
{
    mmfw_event_caps event{};
    event.audio_fourcc = MMFW_FOURCC_NONE;
    event.video_fourcc = fourcc;
    event.width = size[0];
    event.height = size[1];
    event.rate_num = static_cast<uint32_t>(rate[0]);
    event.rate_den = static_cast<uint32_t>(rate[1]);
    mmfw_event_emit(MMFW_EVENT_CAPS, &event, sizeof event, 0, 0);
    return 0;
}

void mmfw_provider_destroy(nethandle_table*, void* data, uint64_t)
{
    auto* p = static_cast<mmfw_provider*>(data);
    if (!p)
        return;
    // The pipeline and bus thread go first: their callbacks fill and flush the aggregation buffers
    // that are freed next.
    mmfw_pipeline_teardown(&p->pipeline, p->branches, &p->bus);
    for (mmfw_aggregation& a : p->aggregation)
        std::free(a.buffer);
    p->~mmfw_provider();
}
