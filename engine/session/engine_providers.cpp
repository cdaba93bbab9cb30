/*
 * Turns the channels of a binding into entries in the slot tables, gives those entries
 * capture-and-encode pipelines, and steers, feeds and stops them afterwards. The order of calls
 * matters: binding fills the entries, starting the slots creates stopped providers from them, and
 * the stream-bound report builds and plays them with rates from the ladder row that the binding
 * chose. Entries hold provider handles, not pointers, so each use acquires the pipeline from its
 * table and releases it again. Table walks and lookups hold reader references, while the manager's
 * mutex covers the configuration copies and the stand-alone handles. Stand-alone providers bypass
 * the slots and live in one handle per media.
 */
#include "engine_providers.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "deam_service_control.h"
#include "engine.h"
#include "engine_bitrate.h"
#include "engine_codecs.h"
#include "engine_messages.h"
#include "local_media_settings.h"
#include "mmfw_element.h"
#include "mmfw_provider.h"
#include "net/binding_names.h"
#include "runtime/netbytes.h"
#include "runtime/netsched.h"

namespace {

using entry_fn = bool (*)(profile_entry*, void*);

// Calls fn on every live entry of the slot (with references held) until it
// answers false.
template <typename Fn>
void each_entry(profile_slot* slot, Fn fn)
{
    nettable_each<profile_entry>(slot->entries, fn);
}

template <typename Fn>
void each_slot(profile_manager* m, Fn fn)
{
    // A null manager counts as having no slots, so callers that only walk need no check of their
    // own.
    if (m)
        nettable_each<profile_slot>(m->slots, fn);
}

bool adaptive()
{
    // Read afresh on each call, so a changed policy setting counts from the next rate decision on.
    return local_media_settings_quality(local_media_settings_current.load(), local_media_bitrate_policy) ==
           engine_bitrate_adaptive;
}

// Fills one media part's codec descriptor: the configured encoder, then the
// one the codec stream name names. 0; -100 when a read fails.
int32_t fill_codec(int32_t media, int32_t configured, const netxid* codec_stream, uint8_t* out)
{
    // An encoder index of -1 means none is configured; the descriptor then keeps what the caller
    // put there unless the codec stream name supplies one.
    if (configured != -1) {
        if ((media == 0 ? netcodec_get_audio(configured, NETCODEC_ENCODER, out)
                        : netcodec_get_video(configured, NETCODEC_ENCODER, out)) != 0)
            return netresult_refused;
    }
    if (codec_stream && !netxid_is_empty(codec_stream->raw)) {
        uint64_t index = 0;
        // Both reads write the same descriptor, so a codec named by the stream replaces the
        // configured one. A name whose field does not parse as hex is passed over without an error
        // and the configured encoder stays.
        if (netxid_parse_hex_field(&index, codec_stream->raw, 6, 8) == 0) {
            if ((media == 0 ? netcodec_get_audio(static_cast<int32_t>(index), NETCODEC_ENCODER, out)
                            : netcodec_get_video(static_cast<int32_t>(index), NETCODEC_ENCODER, out)) != 0)
                return netresult_refused;
        }
    }
    return netresult_ok;
}

int32_t fill_part(profile_manager* m, int32_t media, const netxid* stream, const netxid* codec_stream,
                  mmfw_provider_config* c)
{
    profile_media_config mc;
    {
        // The media settings are copied under the lock and used after it is dropped, so the codec
        // and registry calls below run without holding it.
        std::lock_guard<std::mutex> hold(m->lock);
        mc = media == 0 ? m->config.audio : m->config.video;
    }
    // Bit 0x100 wins over the low byte: a mode word of 0x101 gives 4, 0x001 gives 2, and 0x002
    // gives 0.
    const uint32_t capture = (mc.mode_word & 0x100) ? 4 : (mc.mode_word & 0xFF) == 1 ? 2 : 0;
    local_media_settings* lms = local_media_settings_current.load();
    if (media == 0) {
        c->audio.stream_flags = capture;
        c->audio.registry = m->audio_registry;
        if (fill_codec(0, mc.encoder_index, codec_stream, c->audio.codec) < 0)
            return netresult_refused;
        c->audio.name = *stream;
        mmfw_source_registry_get_current(m->audio_registry, &c->audio.source);
        netaudio_format f{};
        // Without a stored send format the part keeps its initial format and the audio ladder is
        // left alone. With one, all 16 ladder cells (two rows of eight levels) get the same rate,
        // so a level change never alters the audio rate.
        if (local_media_settings_load(lms, local_media_send_format, &f, sizeof f) == netresult_ok) {
            c->audio.format = f;
            std::fill(&m->audio_ladder[0][0], &m->audio_ladder[0][0] + 16, PROFILE_AUDIO_BITRATE);
        }
        return netresult_ok;
    }
    c->video.stream_flags = capture;
    c->video.registry = m->video_registry;
    if (fill_codec(1, mc.encoder_index, codec_stream, c->video.codec) < 0)
        return netresult_refused;
    c->video.name = *stream;
    mmfw_source_registry_get_current(m->video_registry, &c->video.source);
    netvideo_mode mode{};
    if (local_media_settings_load(lms, local_media_send_mode, &mode, sizeof mode) == netresult_ok)
        c->video.target = mode;
    return netresult_ok;
}

#pragma pack(push, 1)
// Byte layout of the configuration event, packed so that no padding shifts the fields. The two
// tails take 64 of the 1864 bytes, which leaves 1800 for both codec descriptors; a change in
// either descriptor size trips the assertion below.
struct config_event {
    uint8_t audio[MMFW_CODEC_AUDIO_SIZE];
    uint8_t audio_tail[32];
    uint8_t video[MMFW_CODEC_VIDEO_SIZE];
    uint8_t video_tail[32];
};
#pragma pack(pop)
static_assert(sizeof(config_event) == 1864, "encoder configuration event layout");

uint64_t create_provider(profile_manager* m, int32_t flags, const netxid* audio, const netxid* video,
                         const netxid* codec_stream)
{
    // Builds the configuration part by part and returns the new provider's handle, or 0 when no
    // media bit is set, a part cannot be filled or the creation fails. Callers test only for 0.
    mmfw_provider_config c;
    mmfw_provider_config_init(&c);
    c.flags = static_cast<uint32_t>(flags);
    if ((flags & 3) == 0)
        return 0;
    if ((flags & 1) && fill_part(m, 0, audio, codec_stream, &c) < 0)
        return 0;
    if (flags & 2) {
        if (fill_part(m, 1, video, codec_stream, &c) < 0)
            return 0;
        // Taken only after fill_part has returned, because fill_part locks the same non-recursive
        // mutex itself; holding it across that call would deadlock.
        std::lock_guard<std::mutex> hold(m->lock);
        c.cursor = static_cast<uint32_t>(m->config.pointer_capture);
        c.mouse_clicks = static_cast<uint32_t>(m->config.capture_option);
        std::memcpy(c.min_rate, &m->config.capture_value, sizeof c.min_rate);
        // The two buffers go together: if either address is missing, neither is passed on.
        if (m->config.buffers[0].address && m->config.buffers[1].address) {
            c.size1 = m->config.buffers[0].size;
            c.buffer1 = reinterpret_cast<void*>(m->config.buffers[0].address);
            c.size2 = m->config.buffers[1].size;
            c.buffer2 = reinterpret_cast<void*>(m->config.buffers[1].address);
        }
    }
    // The event is a snapshot taken before the callback below runs. A media that was not asked for
    // still has its section, filled from the initial configuration. The format and the video mode
    // start 16 bytes into their tails.
    config_event e{};
    std::memcpy(e.audio, c.audio.codec, sizeof e.audio);
    std::memcpy(e.audio_tail + 16, &c.audio.format, sizeof c.audio.format);
    std::memcpy(e.video, c.video.codec, sizeof e.video);
    std::memcpy(e.video_tail + 16, &c.video.target, sizeof c.video.target);
    engine_post_event(engine_event_provider_config, &e, sizeof e);
    // The callback gets pointers into the local configuration, so what it changes there reaches
    // mmfw_provider_create. A media outside the flags is passed as null. The pointers and the
    // context array live on this stack frame and must not be kept after the callback returns.
    if (m->config.configured) {
        void* context[2] = {m->config.configured_context, nullptr};
        m->config.configured((flags & 1) ? &c.audio : nullptr, (flags & 2) ? &c.video : nullptr, context);
    }
    // Each encoded sample goes alone: the delivery numbers frames one by one.
    c.aggregation = 0;
    return mmfw_provider_create(&c);
}

void post_stream_event(uint32_t code, const netxid* binding, const netxid* slot, const netxid* stream)
{
    // The names sit 136 bytes apart, at 12, 148 and 284, and the last one ends at 420. The first
    // 12 bytes stay zero.
    uint8_t e[420] = {};
    std::memcpy(e + 12, binding, sizeof *binding);
    std::memcpy(e + 148, slot, sizeof *slot);
    std::memcpy(e + 284, stream, sizeof *stream);
    engine_post_event(code, e, sizeof e);
}

void post_encoder_failure(int32_t flags)
{
    // The first text slot is always filled when anything is posted: flags 3 give the audio text
    // and then the video text, flags 2 move the video text to the front, and flags without either
    // bit post nothing.
    const char* audio = (flags & 1) ? "Failed on start audio encoder" : nullptr;
    const char* video = (flags & 2) ? "Failed on start video encoder" : nullptr;
    if (audio || video)
        engine_post_error(engine_event_start_failure, 0, 0, audio ? audio : video, audio ? video : nullptr);
}

int entry_stop_task(const netxid*, uint64_t, const netxid* slot_name, const netxid* stream, void** context)
{
    auto* m = static_cast<profile_manager*>(context[0]);
    // Declared before the early returns, so its scope covers every way out of the task.
    const profile_stop_guard counted{&m->stops};
    nettable* entries = profile_slot_entries(m->slots, slot_name);
    if (!entries)
        return netresult_refused;
    auto* entry = reinterpret_cast<profile_entry*>(nettable_find_live(entries, stream->raw));
    if (!entry)
        return netresult_not_found;
    // The exchange takes the handle out of the entry, so a second task for the same entry reads 0
    // and cannot release this reference again. The started flag is taken the same way, which
    // limits the stopped event to one for each started event.
    const uint64_t provider = entry->provider.exchange(0);
    // Copied while the reader reference is held, since the entry must not be touched once that
    // reference is dropped but the event still needs the binding.
    const netxid binding = entry->binding;
    const bool started = entry->started.exchange(0) == 1;
    nettable_release_reader(entries);
    // The entry goes last: whoever waits for it to go (a binding's end, the
    // engine's stop) finds its provider gone too and its stop reported.
    profile_release_pipeline(provider, 0);
    if (started)
        post_stream_event(engine_event_stream_stopped, &binding, slot_name, stream);
    nettable_remove(entries, stream->raw);
    return netresult_no;
}

// The slot for a media (0 audio, 1 video, other the first) with its entry
// of that stream, references held on both tables; false when missing.
bool find_entry(profile_manager* m, int32_t media, const netxid* stream, profile_slot** slot, profile_entry** entry)
{
    *slot = media == 0 ? profile_slot_audio(m) : media == 1 ? profile_slot_video(m) : profile_slot_first(m);
    *entry = nullptr;
    // Without a slot nothing is held. With a slot but no entry the slot's reference is still held,
    // so callers must pass both pointers to done() even after a false answer.
    if (!*slot)
        return false;
    *entry = reinterpret_cast<profile_entry*>(nettable_find_live((*slot)->entries, stream->raw));
    return *entry != nullptr;
}

void done(profile_manager* m, profile_slot* slot, profile_entry* entry)
{
    // The entry reference goes first, because reaching slot->entries needs the slot, which only
    // the reference on the slot table keeps valid.
    if (entry)
        nettable_release_reader(slot->entries);
    if (slot)
        nettable_release_reader(m->slots);
}

} // namespace

mmfw_provider* profile_provider_acquire(uint64_t handle)
{
    return handle ? static_cast<mmfw_provider*>(nethandle_acquire(mmfw_pipeline_table(), handle)) : nullptr;
}

void profile_take_send_plan(profile_manager* m, const engine_send_plan& plan)
{
    // Row 1 is the broadcast ladder and every other binding kind uses row 0. The copy replaces all
    // levels of that row under the lock and leaves the other row as it was.
    const int row = plan.binding_kind == engine_binding_broadcast ? 1 : 0;
    std::lock_guard<std::mutex> hold(m->lock);
    std::copy(std::begin(plan.ladder), std::end(plan.ladder), m->video_ladder[row]);
}

int32_t profile_bind_channels(profile_manager* m, const netxid* binding, int32_t mode)
{
    if (mode == -1)
        return netresult_bad_argument;
    // Mode 0 allows only one set of entries at a time; other modes may add to the entries already
    // there.
    if (mode == 0 && profile_entry_count(m) > 0)
        return netresult_refused;
    local_media_settings* lms = local_media_settings_current.load();
    engine_channel_list* local = local_media_settings_local_list(lms);
    engine_channel_list* remote = local_media_settings_remote_list(lms);
    int32_t result = netresult_refused;
    if (local && remote) {
        bool remote_codecs = false;
        // A single codec stream in the remote list decides how all channels get their codec name:
        // looked up in the local list if there is one, otherwise built from the channel's kind and
        // its index.
        for (uint64_t i = 0; i < remote->count; ++i)
            remote_codecs |= (remote->channels[i].kind & CHANNEL_KIND_CODEC_STREAM) != 0;
        // The mode is stored as given. Readers map 1 to ladder row 1 and anything else to row 0.
        m->ladder_row.store(mode);
        // Distinct slot names in list order.
        std::vector<netxid> slots;
        // Codec streams and channels of kind 0 carry no media of their own, so they neither name a
        // slot here nor become entries in the loops below.
        for (uint64_t i = 0; i < local->count; ++i) {
            const engine_channel_desc& c = local->channels[i];
            if ((c.kind & CHANNEL_KIND_CODEC_STREAM) || c.kind == 0)
                continue;
            if (std::none_of(slots.begin(), slots.end(),
                             [&](const netxid& s) { return std::memcmp(s.raw, c.slot.raw, NETXID_SIZE) == 0; }))
                slots.push_back(c.slot);
        }
        result = netresult_no;
        for (const netxid& name : slots) {
            int32_t flags = 0, n = 0;
            engine_property_slots merged;
            engine_property_slots_init(&merged);
            for (uint64_t i = 0; i < local->count; ++i) {
                const engine_channel_desc& c = local->channels[i];
                if ((c.kind & CHANNEL_KIND_CODEC_STREAM) || c.kind == 0 ||
                    std::memcmp(c.slot.raw, name.raw, NETXID_SIZE) != 0)
                    continue;
                engine_property_append_all(&merged, &c.properties); // a channel that does not fit is left out
                flags |= static_cast<int32_t>(engine_media_flags_to_mmfw(c.kind));
                ++n;
            }
            auto* slot = reinterpret_cast<profile_slot*>(nettable_find_live(m->slots, name.raw));
            if (!slot)
                break;
            // Combined flags other than 0 tell profile_start_slots to build one shared provider.
            // An audio and a video channel in one slot give n = 2 and flags 1 | 2 = 3; a lone
            // video channel gives 0, so its entry gets its own provider and the slot's properties
            // are reset.
            slot->combined_flags = n >= 2 ? flags : 0;
            if (n >= 2)
                slot->properties = merged;
            else
                engine_property_slots_init(&slot->properties);
            nettable_release_reader(m->slots);
            bool failed = false;
            for (uint64_t i = 0; i < local->count && !failed; ++i) {
                const engine_channel_desc& c = local->channels[i];
                if ((c.kind & CHANNEL_KIND_CODEC_STREAM) || c.kind == 0 ||
                    std::memcmp(c.slot.raw, name.raw, NETXID_SIZE) != 0)
                    continue;
                netxid codec{};
                if (remote_codecs)
                    engine_channel_list_find_codec_stream(local, c.stream.raw, &codec);
                else
                    engine_codec_stream_name(c.kind, static_cast<uint32_t>(i), NETCODEC_ENCODER, &codec);
                // The result of the last insert is the one returned. A failure ends both loops,
                // and the entries inserted before it stay in their slots.
                result = profile_add_entry(m, binding, &codec, &c);
                failed = result < 0;
            }
            if (failed)
                break;
        }
    }
    // Both lists belong to this function from the moment they are fetched. The early returns above
    // come before that, so this is the single place that frees them.
    engine_channel_free(reinterpret_cast<void**>(&local));
    engine_channel_free(reinterpret_cast<void**>(&remote));
    return result;
}

int32_t profile_start_slots(profile_manager* m)
{
    int32_t result = netresult_ok;
    each_slot(m, [&](profile_slot* slot) {
        bool held = false;
        // The walk ends at the first entry that has a provider. One such entry is enough to stop
        // the whole start with 1, so no provider is replaced while its handle is still in use.
        each_entry(slot, [&](profile_entry* e) { return !(held = e->provider.load() != 0); });
        if (held) {
            result = netresult_no;
            return false;
        }
        if (slot->combined_flags != 0) {
            netxid audio{}, video{}, codec{};
            bool first = true;
            // Collects one stream name per media for the shared provider. An entry with both bits
            // counts as audio, a later entry of the same media overwrites the earlier name, and
            // the codec stream comes from the first entry alone.
            each_entry(slot, [&](profile_entry* e) {
                if (e->flags & 1)
                    audio = e->channel.stream;
                else if (e->flags & 2)
                    video = e->channel.stream;
                if (first)
                    codec = e->codec_stream;
                first = false;
                return true;
            });
            const uint64_t h = create_provider(m, slot->combined_flags, &audio, &video, &codec);
            if (!h) {
                result = netresult_refused;
                return false;
            }
            // Every entry holds a reference of its own to the shared provider.
            bool first_entry = true;
            each_entry(slot, [&](profile_entry* e) {
                // Creation yields one reference, which the first entry takes over; every further
                // entry adds its own. Three entries mean two extra references, matching the one
                // release that entry_stop_task makes for each entry.
                if (!first_entry)
                    profile_share_pipeline(h);
                first_entry = false;
                e->provider.store(h);
                return true;
            });
            return true;
        }
        each_entry(slot, [&](profile_entry* e) {
            const netxid* audio = (e->flags & 1) ? &e->channel.stream : nullptr;
            const netxid* video = (e->flags & 2) ? &e->channel.stream : nullptr;
            const uint64_t h = create_provider(m, e->flags, audio, video, &e->codec_stream);
            if (!h) {
                result = netresult_refused;
                return false;
            }
            e->provider.store(h);
            return true;
        });
        // A negative result ends the walk over the slots. Providers created up to then stay with
        // their entries and go when those are stopped.
        return result >= 0;
    });
    return result;
}

int32_t profile_on_stream_bound(profile_manager* m, const delivery_send_stream_event* record)
{
    auto* slot = reinterpret_cast<profile_slot*>(nettable_find_live(m->slots, record->slot.raw));
    if (!slot)
        return netresult_not_found;
    int32_t result = netresult_ok;
    const int32_t row = m->ladder_row.load() == 1 ? 1 : 0;
    const int32_t level = adaptive() ? PROFILE_START_LEVEL : PROFILE_CONSTANT_LEVEL;
    each_entry(slot, [&](profile_entry* e) {
        if (std::memcmp(e->hdr.key.raw, record->stream.raw, NETXID_SIZE) != 0)
            return true;
        const uint64_t h = e->provider.load();
        mmfw_provider* p = profile_provider_acquire(h);
        // A pipeline that is already paused or playing is left as it is, so a repeated report
        // neither rebuilds it nor posts a second started event.
        if (p && p->state.load() >= MMFW_PIPELINE_PAUSED) {
            nethandle_release(mmfw_pipeline_table(), h);
            return true;
        }
        // For example, a broadcast binding under the adaptive policy starts at row 1, level 4, and
        // a point-to-point one under the constant policy at row 0, level 7. The rates are also
        // stored in the manager, where profile_set_bitrate compares new requests with them.
        const uint64_t audio = m->audio_ladder[row][level];
        const uint64_t video = m->video_ladder[row][level];
        m->audio_bitrate.store(audio);
        m->video_bitrate.store(video);
        // The order is fixed by short circuit: build first, play only if that worked. A missing
        // provider takes the same failure path as a failed build.
        const bool ok = p && mmfw_provider_build_pipeline(p, audio, video, 0) == 0 && mmfw_provider_play(p) == 0;
        if (p)
            nethandle_release(mmfw_pipeline_table(), h);
        if (ok) {
            if (e->started.exchange(1) != 1)
                post_stream_event(engine_event_stream_started, &record->binding, &slot->hdr.key, &e->hdr.key);
            result = netresult_ok;
            return true;
        }
        post_encoder_failure(e->flags);
        // An entry that carries video ends the walk with an error, even if it carries audio as
        // well. A failure of audio alone is only noted in the result and the walk goes on.
        if (e->flags & 2) {
            result = netresult_refused;
            return false;
        }
        result = netresult_no;
        return true;
    });
    nettable_release_reader(m->slots);
    return result;
}

void profile_stop_all(profile_manager* m)
{
    if (!m || !m->slots)
        return;
    // Gathered first; the stop tasks remove the entries outside the walk.
    profile_stop_list stops;
    each_slot(m, [&](profile_slot* slot) {
        each_entry(slot, [&](profile_entry* e) {
            stops.emplace_back(slot->hdr.key, e->hdr.key);
            return true;
        });
        return true;
    });
    // Three entries give 2000 * 3 + 2000 = 8000 ms. With no entries there are no tasks to wait for
    // here, but stops scheduled earlier may still be running.
    const uint64_t budget = stops.empty() ? 4000 : 2000ull * stops.size() + 2000;
    profile_stops_schedule(&m->stops, &m->config.scheduler, entry_stop_task, m, stops);
    // The condition stays true while entries remain. As each task removes its entry last, a count
    // of 0 also means that the providers were released and the stopped events posted.
    profile_stops_wait(&m->stops, [&] { return profile_entry_count(m) > 0; }, budget);
}

void profile_halt(profile_manager* m)
{
    each_slot(m, [&](profile_slot* slot) {
        each_entry(slot, [&](profile_entry* e) {
            const uint64_t h = e->provider.load();
            if (mmfw_provider* p = profile_provider_acquire(h)) {
                // Entries of a combined slot share one provider, so the state check spares later
                // entries a second stop once the first has taken effect.
                if (p->state.load() != MMFW_PIPELINE_STOPPED)
                    mmfw_provider_stop(h);
                nethandle_release(mmfw_pipeline_table(), h);
            }
            return true;
        });
        return true;
    });
}

int32_t profile_set_bitrate(profile_manager* m, const netxid* stream, uint64_t bitrate, int32_t level, int32_t media)
{
    if (!adaptive())
        return netresult_busy;
    const int32_t row = m->ladder_row.load() == 1 ? 1 : 0;
    // A bit rate of 0 asks for the ladder's rate at the given level; any other value is used
    // directly and the level is ignored.
    if (bitrate == 0) {
        // A peer's level indexes the ladder: nothing outside it is read.
        if (level < 0 || level > 7)
            return netresult_bad_argument;
        bitrate = media == 0 ? m->audio_ladder[row][level] : m->video_ladder[row][level];
    }
    // The current rate is kept once per media for the whole manager, not per stream, so the
    // comparison is with the last rate applied to any stream of that media.
    if ((media == 0 && bitrate == m->audio_bitrate.load()) || (media == 1 && bitrate == m->video_bitrate.load()))
        return netresult_no;
    profile_slot* slot;
    profile_entry* entry;
    const bool found = find_entry(m, media, stream, &slot, &entry);
    if (!slot)
        return netresult_refused;
    if (found) {
        const uint64_t h = entry->provider.load();
        // The stored rate changes only when the encoder accepts the new one, so a refused rate can
        // be asked for again without being taken for unchanged. The media bit is checked because
        // an entry may not carry that media.
        if (media == 0 && (entry->flags & 1) && mmfw_provider_set_audio_bitrate(h, bitrate) == 0)
            m->audio_bitrate.store(bitrate);
        if (media == 1 && (entry->flags & 2) && mmfw_provider_set_video_bitrate(h, bitrate) == 0)
            m->video_bitrate.store(bitrate);
    }
    done(m, slot, entry);
    return netresult_ok;
}

int32_t profile_set_framerate_cap(profile_manager* m, const netxid* stream, uint32_t num, uint32_t den)
{
    profile_slot* slot;
    profile_entry* entry;
    const bool found = find_entry(m, 1, stream, &slot, &entry);
    if (!slot)
        return netresult_refused;
    if (found && (entry->flags & 2)) {
        // The peer's advice is held between the stream's least rate (6/1)
        // and its settled rate: a cap outside would freeze or overdrive it.
        netvideo_mode settled{};
        const bool have = local_media_settings_load(local_media_settings_current.load(), local_media_send_mode,
                                                    &settled, sizeof settled) == netresult_ok &&
                          settled.rate_num && settled.rate_den;
        uint32_t cap[2] = {num, den};
        // The fractions are compared by cross multiplication in 64 bits, which avoids both
        // rounding and overflow. Advice of 5/1 gives 5 < 6 and becomes 6/1, while 12/2 gives 12 <
        // 12, which is false, and stays.
        if (static_cast<uint64_t>(cap[0]) < 6ull * cap[1])
            cap[0] = 6, cap[1] = 1;
        // The upper bound is applied last and therefore wins. With a settled rate of 30/1, advice
        // of 60/1 becomes 30/1; with a settled rate of 5/1, even the 6/1 minimum comes down to
        // 5/1. Without a settled rate there is no upper bound.
        if (have && static_cast<uint64_t>(cap[0]) * settled.rate_den > static_cast<uint64_t>(settled.rate_num) * cap[1])
            cap[0] = settled.rate_num, cap[1] = settled.rate_den;
        const uint64_t h = entry->provider.load();
        if (mmfw_provider* p = profile_provider_acquire(h)) {
            uint32_t lower[2] = {};
            // The cap reaches the live rate element only if the provider has a video encoder and
            // that element, and the computed rate has neither a 0 nor an all-ones part. Otherwise
            // the current cap stays and the call still answers 0.
            if (p->video_encoder && p->live_rate && mmfw_provider_framerate_cap(p, nullptr, cap, lower) && lower[0] &&
                lower[1] && lower[0] != 0xFFFFFFFFu && lower[1] != 0xFFFFFFFFu)
                mmfw_element_set_max_framerate(p->live_rate, lower);
            nethandle_release(mmfw_pipeline_table(), h);
        }
    }
    done(m, slot, entry);
    return netresult_ok;
}

int32_t profile_input_pending(profile_manager* m, int32_t media, const netxid* stream)
{
    profile_slot* slot;
    profile_entry* entry;
    if (!find_entry(m, media, stream, &slot, &entry)) {
        done(m, slot, entry);
        return netresult_refused;
    }
    const uint64_t h = entry->provider.load();
    // Only the handle value is kept past this point. If the provider goes before the acquire
    // below, the acquire yields null and the answer is a refusal, so the tables need not be held
    // meanwhile.
    done(m, slot, entry);
    mmfw_provider* p = profile_provider_acquire(h);
    if (!p)
        return netresult_refused;
    mmfw_element* input = media == 1 ? p->video_appsrc : p->audio_appsrc;
    // An input without the one-in-flight mode is never reported as busy, however many buffers it
    // holds, and neither is a provider that has no input for that media.
    const bool busy = input && (input->appsrc_mode & MMFW_APPSRC_ONE_IN_FLIGHT) && input->in_flight.load() > 0;
    nethandle_release(mmfw_pipeline_table(), h);
    return busy ? netresult_already : netresult_no;
}

int32_t engine_provider_push(engine_context* e, int32_t media, const netxid* stream, uint64_t chain)
{
    // Checked first because find_entry would map any other media to the first slot and push the
    // frames into an unrelated stream.
    if (media != 0 && media != 1)
        return netresult_refused;
    profile_slot* slot;
    profile_entry* entry;
    const bool found = find_entry(e->profiles, media, stream, &slot, &entry);
    if (!slot)
        return netresult_refused;
    if (!found) {
        done(e->profiles, slot, entry);
        return netresult_not_found;
    }
    const uint64_t h = entry->provider.load();
    done(e->profiles, slot, entry);
    // Media 0 and 1 become the media bits 1 (audio) and 2 (video). The push goes by handle, after
    // the table references were dropped, so a slow push does not hold up the removal of entries.
    return mmfw_provider_push_frames(h, media + 1, reinterpret_cast<const mmfw_frame*>(chain)) == 0
               ? netresult_ok
               : netresult_refused;
}

int32_t engine_standalone_start(engine_context* e, int32_t media, const netxid* source)
{
    profile_manager* m = e->profiles;
    mmfw_provider_config c;
    mmfw_provider_config_init(&c);
    // Only the part of the chosen media is filled. Its codec and format stay at their initial
    // values, since the slot configuration is not consulted.
    c.flags = media == 0 ? MMFW_MEDIA_AUDIO : MMFW_MEDIA_VIDEO;
    netxid name{};
    engine_stream_name_build(&name, 0, -1, 0xFFFFFFFFu);
    if (media == 0) {
        c.audio.registry = m->audio_registry;
        c.audio.source = *source;
        c.audio.name = name;
    } else {
        c.video.registry = m->video_registry;
        c.video.source = *source;
        c.video.name = name;
    }
    const uint64_t h = mmfw_provider_create(&c);
    if (!h)
        return netresult_refused;
    if (mmfw_provider_start(h) != 0) {
        // The handle has not been published yet, so this is the only place that can release it
        // after a failed start.
        profile_release_pipeline(h, 0);
        return netresult_refused;
    }
    std::lock_guard<std::mutex> hold(m->lock);
    m->standalone[media] = h;
    return netresult_ok;
}

int32_t engine_standalone_stop_one(engine_context* e, int32_t media)
{
    uint64_t h;
    {
        std::lock_guard<std::mutex> hold(e->profiles->lock);
        // The handle is taken and cleared in one step under the lock, so of two concurrent stops
        // only one gets it and releases it. The stop and the release then run without the lock.
        h = e->profiles->standalone[media];
        e->profiles->standalone[media] = 0;
    }
    if (!h)
        return netresult_refused;
    const int r = mmfw_provider_stop(h);
    // Gone before the answer: a stop followed by the engine's stop leaves no
    // pipeline whose destruction never ran.
    profile_release_pipeline(h, 0);
    return r == 0 ? netresult_ok : netresult_refused;
}

void engine_standalone_stop(engine_context* e)
{
    if (!e->profiles)
        return;
    // Both answers are ignored: a media without a stand-alone provider simply gives a refusal, and
    // the other one is stopped regardless.
    engine_standalone_stop_one(e, 0);
    engine_standalone_stop_one(e, 1);
}
