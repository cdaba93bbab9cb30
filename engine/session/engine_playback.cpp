/*
 * Builds, starts, feeds and takes down the consumers that play received streams.
 * engine_open_decoder_stream turns the remote channel list into slots and entries and creates
 * their consumers, playback_start_consumers brings them to paused, and engine_push_received sets
 * them playing with the first frames. Stopping is done by scheduled tasks, each of which releases
 * one entry's consumer and then removes the entry. The manager's slot table, its stop counter and
 * the settings under its lock are shared by all these steps. A pending format change runs stop,
 * open and start again for one stream before its frames are pushed.
 */
#include "engine_playback.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "deam_service_control.h"
#include "delivery_reorder.h"
#include "engine.h"
#include "engine_codecs.h"
#include "engine_messages.h"
#include "engine_picture.h"
#include "local_media_settings.h"
#include "mmfw_consumer.h"
#include "mmfw_element.h"
#include "mmfw_provider.h"
#include "runtime/netsched.h"

namespace {

// Does nothing for a null manager. The callback returns true to go on and false to end the walk.
template <typename Fn>
void each_slot(playback_manager* m, Fn fn)
{
    if (m)
        nettable_each<profile_slot>(m->slots, fn);
}

template <typename Fn>
void each_entry(profile_slot* slot, Fn fn)
{
    nettable_each<playback_entry>(slot->entries, fn);
}

// A null b matches any name, which is how the functions below take a null stream to mean all
// streams.
bool same(const netxid& a, const netxid* b) { return !b || std::memcmp(a.raw, b->raw, NETXID_SIZE) == 0; }

// Null for handle 0 or a consumer that is gone. A non-null result must be paired with
// consumer_release on the same handle.
mmfw_consumer* consumer_acquire(uint64_t handle)
{
    return handle ? static_cast<mmfw_consumer*>(nethandle_acquire(mmfw_pipeline_table(), handle)) : nullptr;
}
void consumer_release(uint64_t handle) { nethandle_release(mmfw_pipeline_table(), handle); }

void post_stream_event(uint32_t code, uint32_t capabilities, const netxid& binding, const netxid& slot,
                       const netxid& stream)
{
    // The names lie 136 bytes apart, at 12, 148 and 284, and 284 + 136 = 420 ends the record. A
    // change to the size of netxid moves these offsets. The first four bytes stay zero.
    uint8_t e[420] = {};
    const int32_t playback_side = 1;
    std::memcpy(e + 4, &capabilities, 4);
    std::memcpy(e + 8, &playback_side, 4);
    std::memcpy(e + 12, &binding, sizeof binding);
    std::memcpy(e + 148, &slot, sizeof slot);
    std::memcpy(e + 284, &stream, sizeof stream);
    engine_post_event(code, e, sizeof e);
}

void report_decoder_failure(uint32_t flags)
{
    // Video is tested first so that flags 3 yields one combined message instead of two. Flags
    // without either bit post nothing.
    if (flags & 2)
        engine_post_error(engine_event_decoder_failure, 0, 0,
                          (flags & 1) ? "Failed on start audio decoder. Failed on start video decoder"
                                      : "Failed on start video decoder",
                          "Please try to select another video decoder");
    else if (flags & 1)
        engine_post_error(engine_event_decoder_failure, 0, 0, "Failed on start audio decoder", nullptr);
}

// A decoder descriptor: the configured index, then the one the decoder
// stream name names. false when a read fails.
bool decoder(int media, int32_t configured, const netxid& stream, uint8_t* out)
{
    auto read = [&](int32_t index) {
        return media == 0 ? netcodec_get_audio(index, NETCODEC_DECODER, out) == 0
                          : netcodec_get_video(index, NETCODEC_DECODER, out) == 0;
    };
    // Both reads write to the same out, so an index named by the stream overrides the configured
    // one: with 2 configured and 5 in the name, out ends with decoder 5. With -1 configured and an
    // empty name nothing is read, and out keeps what the caller put there.
    if (configured != -1 && !read(configured))
        return false;
    uint64_t index = 0;
    // A name whose index field does not parse is not a failure; the configured descriptor simply
    // stands. Only a failed read of a parsed index is one.
    if (!netxid_is_empty(stream.raw) && netxid_parse_hex_field(&index, stream.raw, 6, 8) == 0 &&
        !read(static_cast<int32_t>(index)))
        return false;
    return true;
}

// Returns 0 on failure, which is also what an entry holds when it has no consumer. It takes
// m->lock, a mutex that is not recursive, so callers must not hold it.
uint64_t create_consumer(playback_manager* m, uint32_t flags, const netxid& stream, const netxid& decoder_stream)
{
    mmfw_consumer_config c{};
    const uint32_t none = netfourcc("NONE");
    const int32_t no_index = -1;
    // Gives both media a defined "no codec" descriptor, since flags may ask for just one of them
    // and the config is passed on whole.
    for (uint8_t* d : {c.audio_codec, c.video_codec}) {
        std::memcpy(d + MMFW_CODEC_IN_FOURCC, &none, 4);
        std::memcpy(d + MMFW_CODEC_OUT_FOURCC, &none, 4);
        std::memcpy(d + MMFW_CODEC_DEVICE, &no_index, 4);
    }
    local_media_settings* lms = local_media_settings_current.load();
    // Held until the return, so the audio value, features, delays and output window all come from
    // one consistent state of the manager.
    std::lock_guard<std::mutex> hold(m->lock);
    if (flags & 1) {
        local_media_settings_load(lms, local_media_receive_format, c.audio_codec + MMFW_CODEC_AUDIO_SIZE + 16,
                                  sizeof(netaudio_format));
        c.audio_flags = static_cast<uint32_t>(m->audio_value);
        c.audio_name = stream;
        c.audio_latency = static_cast<int64_t>(m->config.audio_delay_ns);
        if (!decoder(0, m->config.audio.decoder_index, decoder_stream, c.audio_codec))
            return 0;
    }
    if (flags & 2) {
        local_media_settings_load(lms, local_media_receive_mode, &c.video_format, sizeof c.video_format);
        // Fixes the features for this consumer's lifetime. The picture operations later test bit 0
        // for colour balance and bit 1 for scaling in this copy, so new features need a new
        // consumer.
        c.display_flags = static_cast<uint32_t>(m->features);
        c.video_name = stream;
        c.video_latency = static_cast<int64_t>(m->config.video_delay_ns);
        c.window = m->output.window;
        c.reserved = m->output_value;
        c.rect[0] = m->output.x;
        c.rect[1] = m->output.y;
        c.rect[2] = m->output.width;
        c.rect[3] = m->output.height;
        // Video needs a decoder from the configuration or from the stream name. Audio has no such
        // check and may go on with the "NONE" descriptor.
        if (m->config.video.decoder_index == -1 && netxid_is_empty(decoder_stream.raw))
            return 0;
        if (!decoder(1, m->config.video.decoder_index, decoder_stream, c.video_codec))
            return 0;
    }
    c.flags = flags;
    const uint64_t h = mmfw_consumer_create(&c);
    // Creation reports failure as all bits set; it becomes 0 here so that callers can test the
    // handle as a plain condition.
    return h == static_cast<uint64_t>(-1) ? 0 : h;
}

int32_t add_entry(playback_manager* m, const netxid& binding, const netxid& slot_name, uint32_t flags,
                  const netxid& stream, const netxid& decoder_stream)
{
    // A found slot comes with a reader reference on m->slots. The code below therefore runs to the
    // single release at the end instead of returning early.
    auto* slot = reinterpret_cast<profile_slot*>(nettable_find_live(m->slots, slot_name.raw));
    if (!slot)
        return netresult_refused;
    auto* from = new (std::nothrow) playback_entry();
    int32_t r = netresult_refused;
    if (from) {
        from->desc = playback_entry_desc{decoder_stream, binding, slot_name, flags};
        nettable_item* item = nullptr;
        const netresult_e ins = nettable_insert(slot->entries, &stream, &slot_name, from, &item, 0);
        // An entry that is already there counts as success, so opening the same stream again is
        // not an error.
        r = ins == netresult_ok || ins == netresult_exists ? netresult_ok : netresult_refused;
        delete from;
    }
    nettable_release_reader(m->slots);
    return r;
}

// Creates the missing consumers for the entries that match stream. One failure makes the result
// refused but does not end the walk, so the other streams still get theirs.
int32_t open_consumers(playback_manager* m, const netxid* stream)
{
    int32_t result = netresult_ok;
    each_slot(m, [&](profile_slot* slot) {
        // Zero marks a slot whose entries each have a consumer of their own. An entry that already
        // holds one is skipped, which keeps a repeated open from replacing a running consumer.
        if (slot->combined_flags == 0) {
            each_entry(slot, [&](playback_entry* e) {
                if (!same(e->hdr.key, stream) || e->consumer.load())
                    return true;
                const uint64_t h = create_consumer(m, e->desc.flags, e->hdr.key, e->desc.decoder_stream);
                e->consumer.store(h);
                if (!h)
                    result = netresult_refused;
                return true;
            });
            return true;
        }
        // A combined slot has one consumer, named after the last entry the walk meets. The stream
        // filter is compared with that name alone, not with the other entries.
        netxid last{};
        each_entry(slot, [&](playback_entry* e) {
            last = e->hdr.key;
            return true;
        });
        if (stream && !same(last, stream))
            return true;
        // Passes an empty decoder stream, so a combined slot with video depends on the configured
        // video decoder index; with -1 configured, create_consumer returns 0.
        const uint64_t h = create_consumer(m, static_cast<uint32_t>(slot->combined_flags), last, netxid{});
        if (!h)
            result = netresult_refused;
        bool first = true;
        each_entry(slot, [&](playback_entry* e) {
            // Creation accounts for the first entry and each further entry adds a share, because
            // stop_task releases the consumer once per entry. Three entries make two shares and
            // three releases.
            if (h && !first)
                profile_share_pipeline(h);
            first = false;
            e->consumer.store(h);
            return true;
        });
        return true;
    });
    return result;
}

// Takes down one entry's consumer, reports the stop and removes the entry. context[0] is the
// manager; the names of the slot and stream are looked up again here, so an entry that has gone in
// the meantime is harmless.
int stop_task(const netxid*, uint64_t, const netxid* slot_name, const netxid* stream, void** context)
{
    auto* m = static_cast<playback_manager*>(context[0]);
    const profile_stop_guard counted{&m->stops};
    // The slot stays referenced to the end: the manager's destruction waits
    // for a consumer this task still takes down.
    auto* slot = reinterpret_cast<profile_slot*>(nettable_find_live(m->slots, slot_name->raw));
    if (!slot)
        return netresult_refused;
    nettable* entries = slot->entries;
    auto* e = reinterpret_cast<playback_entry*>(nettable_find_live(entries, stream->raw));
    if (!e) {
        nettable_release_reader(m->slots);
        return netresult_no;
    }
    // The exchange hands the consumer to one task: a second task for the same entry gets 0 and
    // cannot release the same share twice.
    const uint64_t h = e->consumer.exchange(0);
    // Copied while the entry is still referenced, because the event below is posted after that
    // reference is gone.
    const netxid binding = e->desc.binding;
    nettable_release_reader(entries);
    // The entry goes last: whoever waits for it to go (a binding's end, a
    // format change) finds its consumer gone too and its stop reported.
    profile_release_pipeline(h, 1);
    bool started = false;
    // Looked up anew, since the entry may have been removed while the pipeline was released
    // without a reference on it.
    if ((e = reinterpret_cast<playback_entry*>(nettable_find_live(entries, stream->raw)))) {
        // Clears the flag that engine_push_received sets, so a stop is reported only for a stream
        // whose start was reported, and once.
        started = e->started.exchange(0) == 1;
        nettable_release_reader(entries);
    }
    if (started)
        post_stream_event(engine_event_stream_stopped, 0, binding, *slot_name, *stream);
    nettable_remove(entries, stream->raw);
    nettable_release_reader(m->slots);
    return netresult_no;
}

} // namespace

// A bit is set when the caller asks for the feature and the consumer can deliver it; 0 when the
// consumer is gone. Features 15 on an XVIMAGE preview sink without a scaling element give 1 + 4 +
// 8 = 13.
uint32_t playback_capabilities(uint64_t handle, uint32_t features)
{
    mmfw_consumer* c = consumer_acquire(handle);
    if (!c)
        return 0;
    const int sink = c->video_sink ? c->video_sink->element_id : 0;
    uint32_t bits = 0;
    if ((features & 1) && (c->balance || sink == MMFW_SINK_XVIMAGE || sink == MMFW_SINK_V4L2))
        bits |= 1;
    if ((features & 2) && engine_picture_scale_element(c))
        bits |= 2;
    if ((features & 4) && (sink == MMFW_SINK_GLIMAGE || sink == MMFW_SINK_VAAPI || sink == MMFW_SINK_XIMAGE ||
                           sink == MMFW_SINK_XVIMAGE))
        bits |= 4;
    if ((features & 8) && engine_picture_aspect_sink(c))
        bits |= 8;
    consumer_release(handle);
    return bits;
}

// Groups the remote channels by slot, inserts a slot and its entries for each group, then creates
// consumers. Trouble with one slot ends the building, but consumers are still opened for what was
// added, and the return value is that of open_consumers.
int32_t engine_open_decoder_stream(playback_manager* m, const netxid* stream)
{
    // The list belongs to this function from here on and is freed before the consumers are opened;
    // names needed later are copied out of it.
    engine_channel_list* list = local_media_settings_remote_list(local_media_settings_current.load());
    if (!list)
        return netresult_refused;
    // Codec streams are left out because they only describe the decoder of another channel. Audio
    // and video count only when the manager has the matching registry.
    auto wanted = [&](const engine_channel_desc& c) {
        return !(c.kind & CHANNEL_KIND_CODEC_STREAM) &&
               (((c.kind & 1) && m->audio_registry) || ((c.kind & 2) && m->video_registry));
    };
    // Distinct slot names in order of first appearance, so that each slot is inserted once however
    // many channels it has.
    std::vector<netxid> slots;
    for (uint64_t i = 0; i < list->count; ++i) {
        const engine_channel_desc& c = list->channels[i];
        if (wanted(c) && std::none_of(slots.begin(), slots.end(), [&](const netxid& s) { return same(s, &c.slot); }))
            slots.push_back(c.slot);
    }
    bool building = true;
    for (const netxid& name : slots) {
        if (!building)
            break;
        uint32_t flags = 0;
        int n = 0;
        engine_property_slots merged;
        engine_property_slots_init(&merged);
        std::vector<uint64_t> members;
        for (uint64_t i = 0; i < list->count; ++i) {
            const engine_channel_desc& c = list->channels[i];
            if (!wanted(c) || !same(c.slot, &name))
                continue;
            flags |= engine_media_flags_to_mmfw(c.kind);
            engine_property_append_all(&merged, &c.properties); // a channel that does not fit is left out
            members.push_back(i);
            ++n;
        }
        // Two or more channels make a combined slot with the joined flags and properties. A single
        // channel passes 0, the value open_consumers reads as one consumer per entry.
        if (profile_slot_insert(m->slots, reinterpret_cast<const char*>(name.printable), n >= 2 ? int32_t(flags) : 0,
                                n >= 2 ? &merged : nullptr) != netresult_ok)
            break;
        if (n < 2)
            members.resize(std::min<size_t>(members.size(), 1));
        // members cannot be empty: the name was collected from a channel that passed the same
        // wanted test. The first channel's binding serves for all entries of the slot.
        const netxid binding = list->channels[members.front()].binding;
        int added = 0;
        for (uint64_t i : members) {
            const engine_channel_desc& c = list->channels[i];
            // Skips the other channels when one stream is rebuilt, although they still counted
            // above towards whether the slot is combined.
            if (!same(c.stream, stream))
                continue;
            netxid decoder_stream{};
            // Without a codec stream in the list the name is made from the channel's position, so
            // i must be the index in the full list and not the one within members.
            if (!engine_channel_list_find_codec_stream(list, c.stream.raw, &decoder_stream))
                engine_codec_stream_name(c.kind, static_cast<uint32_t>(i), NETCODEC_DECODER, &decoder_stream);
            // An entry of a combined slot carries the flags of the whole slot, since its consumer
            // plays all of its media.
            if (add_entry(m, binding, name, n >= 2 ? flags : engine_media_flags_to_mmfw(c.kind), c.stream,
                          decoder_stream) != netresult_ok) {
                // The break leaves only the inner loop; the cleared flag ends the outer one before
                // its next slot.
                building = false;
                break;
            }
            ++added;
        }
        if (n >= 2 && added < n && !stream)
            building = false;
    }
    engine_channel_free(reinterpret_cast<void**>(&list));
    return open_consumers(m, stream);
}

// Brings the matching consumers to paused; playing begins with the first frames in
// engine_push_received. A missing consumer or pipeline is treated like a failed state change.
int32_t playback_start_consumers(playback_manager* m, const netxid* stream)
{
    int32_t result = netresult_ok;
    each_slot(m, [&](profile_slot* slot) {
        each_entry(slot, [&](playback_entry* e) {
            if (!same(e->hdr.key, stream))
                return true;
            const uint64_t h = e->consumer.load();
            mmfw_consumer* c = consumer_acquire(h);
            bool ok = false;
            if (c && c->pipeline && c->pipeline->element) {
                // GStreamer may answer ASYNC while the change is still under way; anything but
                // FAILURE is taken as success.
                ok = gst_element_set_state(c->pipeline->element, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
                if (ok)
                    c->state.store(MMFW_PIPELINE_PAUSED);
            }
            if (c)
                consumer_release(h);
            if (ok)
                return true;
            report_decoder_failure(e->desc.flags);
            // A failure that involves video ends both walks with refused. A failure of audio alone
            // is reported, but the walk goes on and the result stays ok.
            if (e->desc.flags & 2) {
                result = netresult_refused;
                return false;
            }
            return true;
        });
        return result >= 0;
    });
    return result;
}

void playback_stop_consumers(playback_manager* m, const netxid* stream)
{
    if (!m || !m->slots)
        return;
    // The entries are gathered first; the stop tasks remove them later,
    // outside the walk.
    uint32_t total = 0;
    profile_stop_list stops;
    each_slot(m, [&](profile_slot* slot) {
        each_entry(slot, [&](playback_entry* e) {
            // Counts all entries, matching or not, because the wait below compares against the
            // size of the whole table.
            ++total;
            if (same(e->hdr.key, stream))
                stops.emplace_back(slot->hdr.key, e->hdr.key);
            return true;
        });
        return true;
    });
    profile_stops_schedule(&m->stops, &m->config.scheduler, stop_task, m, stops);
    const uint64_t matching = stops.size();
    // The budget grows with the number of stops: two matching entries give 2000 + 2 * 2000 = 6000.
    // With none to stop it is 4000.
    const uint64_t budget = matching ? 2000ull + 2000ull * matching : 4000;
    // Waits while more entries remain than those left alone: with 3 entries and 2 matching, until
    // at most 1 is left. It can return on an exhausted budget with tasks still running, so a
    // caller that reuses the names must drain the stops as well.
    profile_stops_wait(&m->stops, [&] { return playback_entry_count(m) > total - matching; }, budget);
}

// Stops the consumers but leaves entries and handles in place, so playback_stop_consumers is still
// needed to release them.
void playback_halt(playback_manager* m)
{
    each_slot(m, [&](profile_slot* slot) {
        each_entry(slot, [&](playback_entry* e) {
            if (const uint64_t h = e->consumer.load())
                mmfw_consumer_stop(h);
            return true;
        });
        return true;
    });
}

// Delivers a chain of frames to the consumer of the descriptor's stream, after a pending rebuild
// if there is one. Returns ok only when the frames were pushed.
int32_t engine_push_received(engine_context* engine, const void* descriptor, uint64_t chain)
{
    playback_manager* m = engine->playback;
    delivery_stream_descriptor d;
    std::memcpy(&d, descriptor, sizeof d);
    {
        // A format change of this stream rebuilds its consumer first.
        std::unique_lock<std::mutex> hold(m->lock);
        // The request is cleared under the lock before the rebuild starts, so another delivery of
        // the same stream does not start a second one.
        if (m->pending && same(m->pending_stream, &d.stream)) {
            // create_consumer reads these two from the manager, so they must be in place before
            // the stream is opened again.
            m->audio_value = m->pending_audio_value;
            m->features = m->pending_features;
            m->pending = 0;
            m->pending_stream = netxid{};
            m->pending_audio_value = 0;
            // The lock has to go first: the rebuild takes it again in create_consumer and would
            // otherwise block on itself.
            hold.unlock();
            playback_stop_consumers(m, &d.stream);
            // The stop tasks find their entry by the stream's name, as the new
            // consumer's entry is found: one that had not ended when the wait's
            // budget ran out (a busy machine) took the new consumer down in its
            // place, and the stream stopped playing. The rebuild waits for them
            // however long it takes; each ends once its pipeline is gone or its
            // pipeline wait has given up.
            profile_stops_drain(&m->stops);
            int32_t r = engine_open_decoder_stream(m, &d.stream);
            if (r >= 0)
                r = playback_start_consumers(m, &d.stream);
            // The pending values were meant for this one rebuild. Later consumers start from the
            // defaults again, where 15 is all four feature bits that playback_capabilities tests.
            std::lock_guard<std::mutex> again(m->lock);
            m->audio_value = 0;
            m->features = 15;
            if (r < 0)
                return r;
        }
    }
    // The first slot holding the stream; its walk reference is kept while
    // the entry is used and given back at the end.
    playback_entry* entry = nullptr;
    // On a match two reader references are held, one on the slot table and one on the slot's
    // entries. Without a match there is nothing to give back.
    profile_slot* owner = nettable_find_first<profile_slot>(m->slots, [&](profile_slot* slot) {
        entry = reinterpret_cast<playback_entry*>(nettable_find_live(slot->entries, d.stream.raw));
        return entry != nullptr;
    });
    if (!owner)
        return netresult_refused;
    const uint64_t h = entry->consumer.load();
    mmfw_consumer* c = consumer_acquire(h);
    int r = -1;
    if (c && (d.media == 0 || d.media == 1)) {
        const auto* first = reinterpret_cast<const mmfw_frame*>(chain);
        mmfw_consumer_input& input = d.media == 0 ? c->audio : c->video;
        const int32_t state = c->state.load();
        if (state == MMFW_PIPELINE_PAUSED) {
            // The first frames carry the key frame and its parameter sets:
            // they are pushed once the pipeline plays, never dropped.
            if (gst_element_set_state(c->pipeline->element, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
                c->state.store(MMFW_PIPELINE_PLAYING);
                r = mmfw_consumer_push_frames(c, d.media, first);
            }
        } else if (state == MMFW_PIPELINE_PLAYING) {
            r = mmfw_consumer_push_frames(c, d.media, first);
        } else if (state == MMFW_PIPELINE_STOPPED && !input.engine_flag.load()) {
            r = mmfw_consumer_push_frames(c, d.media, first);
            if (input.appsrc && input.appsrc->element)
                gst_element_send_event(input.appsrc->element, gst_event_new_eos());
            input.engine_flag.store(1);
        }
    }
    if (c)
        consumer_release(h);
    // The exchange lets one of several concurrent deliveries report the start. stop_task resets
    // the flag.
    if (entry->started.exchange(1) != 1) {
        uint32_t features;
        {
            // Copied out under the lock so that the event is posted without holding it.
            std::lock_guard<std::mutex> hold(m->lock);
            features = static_cast<uint32_t>(m->features);
        }
        post_stream_event(engine_event_stream_started, playback_capabilities(h, features), d.binding, owner->hdr.key,
                          d.stream);
    }
    // Entries go before slots: the slot reference keeps owner, and with it the entries pointer,
    // valid for this call.
    nettable_release_reader(owner->entries);
    nettable_release_reader(m->slots);
    return r == 0 ? netresult_ok : netresult_refused;
}
