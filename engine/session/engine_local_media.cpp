/*
 * Turns the selected capture and playback sources into a negotiation request, has it negotiated,
 * and stores and publishes the resulting channel lists. engine_prepare_media drives this: it reads
 * the sources, copies the peer's table if there is one, negotiates, and puts the lists in the
 * current local media settings. With a peer it goes on to copy the settled formats into the
 * binding, register the outgoing streams and bind the channels. That order matters, because
 * engine_register_streams reads its list back from the settings and not from an argument. The
 * remaining entry points share the same registries: they name or describe the selected sources,
 * add, update or remove virtual ones, and refresh a re-exported source before its provider is
 * made.
 */
#include "engine_local_media.h"

#include <algorithm>
#include <cstring>

#include "deam_host.h"
#include "engine.h"
#include "engine_bitrate.h"
#include "engine_messages.h"
#include "engine_negotiation.h"
#include "engine_providers.h"
#include "local_media_settings.h"
#include "mmfw_libyuv.h"
#include "mmfw_provider.h"
#include "net/binding_names.h"
#include "runtime/nethandle.h"
#include "runtime/nethost.h"
#include "runtime/netsignal.h"

namespace {


// The current selection's source handle, 0 when nothing (or something gone)
// is selected; -1 when the selection cannot be read.
int64_t current_source(mmfw_source_registry* registry)
{
    // A missing registry counts as nothing selected, so callers take the 0 path and not the
    // failure path.
    if (!registry)
        return 0;
    netxid current{};
    if (mmfw_source_registry_get_current(registry, &current) != 0)
        return -1;
    // The registry reports an empty selection as a reserved identifier and not as an error, so it
    // has to be told apart before the lookup.
    if (netxid_compare_str(current.raw, MMFW_NO_SOURCE_ID) == 0)
        return 0;
    return static_cast<int64_t>(mmfw_source_registry_find(registry, current.raw, 0));
}

// Callers take 0 from fn as success and any other value as a failed read, so fn must return 0 once
// it has filled everything its caller needs.
template <typename Fn>
int with_source(uint64_t handle, Fn fn)
{
    return mmfw_source_use(handle, -1, fn);
}

// Runs fn on the registry's selected source: 0 when fn read it, 1 when
// nothing is selected, -100 when the selection cannot be read or fn fails.
template <typename Fn>
int32_t with_current_source(mmfw_source_registry* registry, Fn fn)
{
    const int64_t handle = current_source(registry);
    if (handle < 0)
        return netresult_refused;
    if (handle == 0)
        return netresult_no;
    return with_source(static_cast<uint64_t>(handle), fn) == 0 ? netresult_ok : netresult_refused;
}

// 0 read, 1 nothing selected, -100 a failed read.
int32_t query_audio_source(mmfw_source_registry* registry, engine_negotiation_request* request)
{
    const int32_t r = with_current_source(registry, [&](mmfw_source_ops& ops, mmfw_source* s) {
        if (ops.get_value(s, MMFW_KEY_AUDIO_FORMAT, &request->send_format, sizeof request->send_format) != 0)
            return -1;
        // These 12 bytes may be absent from the source. The start of the format just read then
        // takes their place, which is why the format must be read first.
        if (ops.get_blob(s, request->unread + 12, 12) != 0)
            std::memcpy(request->unread + 12, &request->send_format, 12);
        return 0;
    });
    // The flag is set after a complete read, so a request with send_audio 0 may still hold a
    // partly filled send_format.
    if (r == netresult_ok)
        request->send_audio = 1;
    return r;
}

// Fills the video half of the request from the selected source, with the same three results as
// query_audio_source: 0 read, 1 nothing selected, -100 a failed read.
int32_t query_video_source(mmfw_source_registry* registry, engine_negotiation_request* request)
{
    const int32_t r = with_current_source(registry, [&](mmfw_source_ops& ops, mmfw_source* s) {
        // The third and first modes are optional and their results are ignored. The current mode
        // and the scale are required, and failing to read either one fails the query.
        ops.get_value(s, MMFW_KEY_THIRD_MODE, &request->third_source_mode, sizeof(netvideo_mode));
        ops.get_value(s, MMFW_KEY_FIRST_MODE, &request->first_source_mode, sizeof(netvideo_mode));
        if (ops.get_value(s, MMFW_KEY_CURRENT_MODE, &request->current_source_mode, sizeof(netvideo_mode)) != 0 ||
            ops.get_value(s, MMFW_KEY_SCALE, &request->scale, sizeof request->scale) != 0)
            return -1;
        // A scale of 0 means no scaling and must be skipped, or the mode would become 0x0.
        // Otherwise both sides are multiplied and any fraction is dropped: 640x360 with scale 2
        // gives 1280x720.
        if (request->scale != 0) {
            request->current_source_mode.width = static_cast<uint32_t>(request->current_source_mode.width * request->scale);
            request->current_source_mode.height =
                static_cast<uint32_t>(request->current_source_mode.height * request->scale);
        }
        // This has to follow the scaling: a source without a stored mode falls back to the scaled
        // current mode, not to the raw one.
        if (ops.get_blob(s, &request->stored_source_mode, sizeof(netvideo_mode)) != 0)
            request->stored_source_mode = request->current_source_mode;
        return 0;
    });
    if (r == netresult_ok)
        request->send_video = 1;
    return r;
}

// Fills the receiving half of the request from the selected playback devices. Unlike the capture
// queries it has no "nothing selected" result: when this kind is received and neither an audio nor
// a video device is selected, it refuses.
int32_t query_playback_devices(engine_context* e, int32_t kind, engine_negotiation_request* request)
{
    // Copied before the kind is tested, so the negotiation sees the whole mask even when this kind
    // is not received and no device is read.
    request->receive_mask = e->config.receive_mask;
    if (!(e->config.receive_mask & kind))
        return netresult_ok;
    bool found = false;
    const int64_t audio = current_source(e->playback->audio_registry);
    const int64_t video = current_source(e->playback->video_registry);
    if (audio < 0 || video < 0)
        return netresult_refused;
    if (audio > 0) {
        if (with_source(static_cast<uint64_t>(audio), [&](mmfw_source_ops& ops, mmfw_source* s) {
                return ops.get_value(s, MMFW_KEY_AUDIO_FORMAT, &request->receive_format, sizeof request->receive_format);
            }) != 0)
            return netresult_refused;
        request->receive_audio = 1;
        // config_lock covers just the read of the decoder choice. The device was read before it
        // was taken, so a slow source does not hold up other users of the configuration.
        std::lock_guard<std::mutex> hold(e->config_lock);
        request->preferred_audio_decoder = e->config.audio.decoder_index;
        found = true;
    }
    if (video > 0) {
        if (with_source(static_cast<uint64_t>(video), [&](mmfw_source_ops& ops, mmfw_source* s) {
                return ops.get_value(s, MMFW_KEY_CURRENT_MODE, &request->receive_mode, sizeof request->receive_mode);
            }) != 0)
            return netresult_refused;
        request->receive_video = 1;
        std::lock_guard<std::mutex> hold(e->config_lock);
        request->preferred_video_decoder = e->config.video.decoder_index;
        found = true;
    }
    return found ? netresult_ok : netresult_refused;
}

// Copies the video modes the peer announced into the binding record. Without a binding for the
// channel address it does nothing, and the caller is not told.
void store_peer_modes(engine_context* e, const engine_address_set* set, const engine_channel_list* peer)
{
    engine_binding* b = binding_acquire(e->bindings, &set->address[engine_address_channel]);
    if (!b)
        return;
    {
        // The inner block drops the table lock before binding_release runs. The record acquired
        // above must be released on every path past the null test.
        std::lock_guard<std::recursive_mutex> hold(e->bindings->lock);
        // Codec stream entries are skipped. If several other channels carry the same property, the
        // last one in the list wins.
        for (uint64_t i = 0; i < peer->count; ++i) {
            const engine_channel_desc& c = peer->channels[i];
            if (c.kind & CHANNEL_KIND_CODEC_STREAM)
                continue;
            netvideo_mode m{};
            if (engine_property_get_mode(&m, &c.properties, property_key_source_mode))
                b->in_video.peer = m;   // what the peer sends
            if (engine_property_get_mode(&m, &c.properties, property_key_receive_mode))
                b->out_video.peer = m;  // what the peer receives
        }
    }
    binding_release(e->bindings, b);
}

// Copies the formats held in the local media settings into the binding: send values go to the
// outgoing side, receive values to the incoming side. engine_prepare_media calls it when there is
// a peer table, so a plain offer leaves these fields alone.
void store_local_formats(engine_context* e, const engine_address_set* set)
{
    local_media_settings* lms = local_media_settings_current.load();
    engine_binding* b = binding_acquire(e->bindings, &set->address[engine_address_channel]);
    if (!b)
        return;
    {
        std::lock_guard<std::recursive_mutex> hold(e->bindings->lock);
        local_media_settings_load(lms, local_media_send_format, &b->out_audio.local, sizeof(netaudio_format));
        local_media_settings_load(lms, local_media_receive_format, &b->in_audio.local, sizeof(netaudio_format));
        local_media_settings_load(lms, local_media_send_mode, &b->out_video.local, sizeof(netvideo_mode));
        local_media_settings_load(lms, local_media_receive_mode, &b->in_video.local, sizeof(netvideo_mode));
    }
    binding_release(e->bindings, b);
}

// Emits a channel list on the media signal, with the address set passed by pointer in the chain
// argument. Both remain the caller's, and engine_prepare_media frees its lists soon afterwards, so
// a receiver that needs one later must copy it.
int32_t publish(engine_context* e, engine_channel_list* list, uint32_t code, const engine_address_set* set)
{
    return netsignal_emit(&e->media_signal, code, list, engine_channel_list_size(list->count),
                          reinterpret_cast<uint64_t>(set), sizeof *set);
}

// Refreshes the re-exported capture source of one medium from the codec
// and format of the provider about to be made. 0; -100.
int32_t reexport(engine_context* e, int media, const uint8_t* codec, const void* format)
{
    mmfw_source_registry* registry = media == 0 ? e->profiles->audio_registry : e->profiles->video_registry;
    // The low byte of the configured value is the mode: 0 is off, 1 and 2 choose which of the
    // codec's two input fourccs is used. For example, 0x0102 gives mode 2.
    const int32_t mode = (media == 0 ? e->config.audio.reexport_mode : e->config.video.profile_value) & 0xFF;
    const int64_t handle = current_source(registry);
    // Here an unreadable selection is treated like an empty one, so the provider can still be
    // made. The mode's range is checked afterwards, so a mode of 3 is refused only when a source
    // is selected.
    if (mode == 0 || handle <= 0)
        return netresult_ok;
    if (mode != 1 && mode != 2)
        return netresult_refused;
    mmfw_device_record record{};
    mmfw_device_record_init(&record);
    const int r = with_source(static_cast<uint64_t>(handle), [&](mmfw_source_ops& ops, mmfw_source* s) {
        if (ops.get_id(s, &record.id) != 0)
            return -1;
        uint32_t fourcc[2];
        // Two consecutive 32-bit codes are copied out of the codec block. memcpy is used because
        // the byte pointer need not be aligned for a direct read; mode 1 then takes the first code
        // and mode 2 the second.
        std::memcpy(fourcc, codec + MMFW_CODEC_IN_FOURCC, sizeof fourcc);
        record.fourcc = fourcc[mode - 1];
        if (media == 0) {
            std::memcpy(&record.audio.format, format, sizeof record.audio.format);
        } else {
            std::memcpy(&record.virt.mode, format, sizeof record.virt.mode);
            const mmfw_size size{record.virt.mode.width, record.virt.mode.height};
            // The buffer size is worked out from the fourcc and the mode's width and height, so
            // both must be set by now. Mode 2 leaves it 0.
            record.block_size = mode == 1 ? mmfw_libyuv_build_output_buffer_size(record.fourcc, &size) : 0;
        }
        int api = 0;
        (media == 0 ? ops.get_audio_api : ops.get_video_api)(s, &api);
        record.api = api;
        // The buffer points straight into the record, so the name is written in place and just its
        // length has to be copied afterwards.
        netbuf name{};
        name.data = reinterpret_cast<uint8_t*>(record.name.text);
        name.capacity = sizeof record.name.text;
        if (ops.get_display_name(s, &name) != 0)
            return -1;
        record.name.length = name.length;
        mmfw_property* path = nullptr;
        // A source reached through a path cannot be re-exported.
        return ops.find_property(s, "path", &path) == 1 ? -1 : 0;
    });
    if (r != 0)
        return netresult_refused;
    // The first 0 is the is_new argument, as in an update from virtual_call. The second differs:
    // virtual_call passes 1 there when it updates.
    const int added = media == 0 ? mmfw_source_registry_add_virtual_audio(registry, 0, 0, &record)
                                 : mmfw_source_registry_add_virtual_video(registry, 0, 0, &record);
    return added == 0 ? netresult_ok : netresult_refused;
}

// Maps a request's side to a registry: 0 is capture, 1 is playback. Any other value gives null,
// which the callers turn into a refusal.
mmfw_source_registry* virtual_registry(engine_context* e, int media, int32_t side)
{
    if (side == 0)
        return media == 0 ? e->profiles->audio_registry : e->profiles->video_registry;
    if (side == 1)
        return media == 0 ? e->playback->audio_registry : e->playback->video_registry;
    return nullptr;
}

// Shared body of the four add and update controls. The side is in the first 4 bytes of the request
// and the record starts at byte 8. No length is passed in, so the caller must supply at least 8 +
// 2264 = 2272 bytes for audio or 8 + 2304 = 2312 for video.
int32_t virtual_call(engine_context* e, int media, int is_new, const void* request)
{
    int32_t side;
    std::memcpy(&side, request, sizeof side);
    mmfw_source_registry* registry = virtual_registry(e, media, side);
    if (!registry)
        return netresult_refused;
    // Zeroed first, so any part of the record beyond the copied bytes reads as zero.
    mmfw_device_record record{};
    std::memcpy(&record, static_cast<const uint8_t*>(request) + 8,
                media == 0 ? ENGINE_VIRTUAL_AUDIO_RECORD : ENGINE_VIRTUAL_VIDEO_RECORD);
    // The two flags are opposites: an add passes 1 and 0, an update 0 and 1.
    const int r = media == 0 ? mmfw_source_registry_add_virtual_audio(registry, is_new, is_new ? 0 : 1, &record)
                             : mmfw_source_registry_add_virtual_video(registry, is_new, is_new ? 0 : 1, &record);
    return r == 0 ? netresult_ok : netresult_refused;
}

} // namespace

// Each has_ flag is set after its source was read in full. On a refusal the result may be partly
// filled, for example with the audio half when the video read failed, so callers should use it on
// 0 alone. The video scale is not applied here, unlike in query_video_source.
int32_t engine_broadcast_sources(engine_context* e, engine_broadcast_source* out)
{
    *out = engine_broadcast_source{};
    const int64_t audio = current_source(e->profiles->audio_registry);
    const int64_t video = current_source(e->profiles->video_registry);
    if (audio < 0 || video < 0)
        return netresult_refused;
    if (audio > 0) {
        if (with_source(static_cast<uint64_t>(audio), [&](mmfw_source_ops& ops, mmfw_source* s) {
                return ops.get_value(s, MMFW_KEY_AUDIO_FORMAT, &out->audio, sizeof out->audio);
            }) != 0)
            return netresult_refused;
        out->has_audio = 1;
    }
    if (video > 0) {
        if (with_source(static_cast<uint64_t>(video), [&](mmfw_source_ops& ops, mmfw_source* s) {
                if (ops.get_value(s, MMFW_KEY_CURRENT_MODE, &out->current, sizeof out->current) != 0)
                    return -1;
                // Without a chosen capture mode the limit is the current mode.
                if (ops.get_blob(s, &out->stored, sizeof out->stored) != 0)
                    out->stored = out->current;
                return 0;
            }) != 0)
            return netresult_refused;
        out->has_video = 1;
    }
    return netresult_ok;
}

int32_t engine_current_source_name(engine_context* e, int32_t kind, uint8_t block[SESSION_TEXT_SIZE])
{
    std::memset(block, 0, SESSION_TEXT_SIZE);
    // Not sending in this kind of binding is a success with an all-zero block, not a refusal.
    if (!(e->config.send_mask & kind))
        return netresult_ok;
    auto name_of = [&](int64_t handle) {
        return with_source(static_cast<uint64_t>(handle), [&](mmfw_source_ops& ops, mmfw_source* s) {
            char text[1024];
            netbuf name{};
            name.data = reinterpret_cast<uint8_t*>(text);
            name.capacity = sizeof text;
            if (ops.get_display_name(s, &name) != 0)
                return -1;
            // Cleared again because the video name may overwrite a longer audio name. Without
            // this, "Cam" written over "Microphone" would leave "Camrophone".
            std::memset(block, 0, SESSION_TEXT_SIZE);
            // At most 255 of the 256 bytes are copied, so the block stays zero-terminated; a
            // 300-byte name is cut to 255.
            std::memcpy(block, text, std::min<uint64_t>(name.length, SESSION_TEXT_SIZE - 1));
            return 0;
        });
    };
    const int64_t audio = current_source(e->profiles->audio_registry);
    const int64_t video = current_source(e->profiles->video_registry);
    if (audio < 0 || video < 0)
        return netresult_refused;
    bool named = false;
    // Audio goes first so that the video name replaces it when both are selected. An audio name
    // that cannot be read still refuses the call, even if a video source could have supplied one.
    if (audio > 0) {
        if (name_of(audio) != 0)
            return netresult_refused;
        named = true;
    }
    if (video > 0) {
        if (name_of(video) != 0)
            return netresult_refused;
        named = true;
    }
    return named ? netresult_ok : netresult_refused;
}

int32_t engine_prepare_media(engine_context* e, int32_t kind, const engine_address_set* set,
                             const engine_channel_table* peer, int32_t peer_mode)
{
    // The lists a preparation stores are read back by its own registration
    // and slot binding: a broadcast announced to a new peer on the event
    // thread must not replace them under a viewer's answer.
    std::lock_guard<std::mutex> serial(e->media_lock);
    engine_negotiation_request request{};
    // -1 stands for no preference and remains for a medium without a selected source. The zero
    // left by the initialiser would not do, since it could be taken for a codec index.
    request.preferred_audio_encoder = request.preferred_video_encoder = -1;
    request.preferred_audio_decoder = request.preferred_video_decoder = -1;
    if (e->config.send_mask != 0) {
        request.send_mask = e->config.send_mask;
        if (e->config.send_mask & kind) {
            int sources = 0;
            int32_t r = query_audio_source(e->profiles->audio_registry, &request);
            // A result of 1, nothing selected, passes this test and is not counted below. One
            // selected source is enough to send, and the call is refused only if both are absent.
            if (r < 0)
                return r;
            if (r == 0) {
                std::lock_guard<std::mutex> hold(e->config_lock);
                request.preferred_audio_encoder = e->config.audio.encoder_index;
                ++sources;
            }
            r = query_video_source(e->profiles->video_registry, &request);
            if (r < 0)
                return r;
            if (r == 0) {
                std::lock_guard<std::mutex> hold(e->config_lock);
                request.preferred_video_encoder = e->config.video.encoder_index;
                ++sources;
            }
            if (sources == 0)
                return netresult_refused;
        }
    }
    if (e->config.receive_mask != 0) {
        const int32_t r = query_playback_devices(e, kind, &request);
        if (r < 0)
            return r;
    }
    const int cpu = nethost_cpu_class();
    request.audio_send_level = request.audio_receive_level = 4096;
    // Receiving reaches the higher levels at a lower CPU class than sending does. Class 3 gives
    // 4096 for sending and 8192 for receiving, class 5 gives 8192 and 12288, and from class 7 both
    // are 12288.
    request.video_send_level = cpu < 4 ? 4096 : cpu < 7 ? 8192 : 12288;
    request.video_receive_level = cpu < 2 ? 4096 : cpu < 5 ? 8192 : 12288;

    engine_peer_record record{};
    engine_channel_list* peer_list = nullptr;
    if (peer) {
        peer_list = engine_channel_list_create(peer->count);
        if (!peer_list)
            return netresult_refused;
        for (uint64_t i = 0; i < peer->count; ++i)
            engine_channel_list_set(peer_list, i, &peer->channels[i]);
        // The record points at the copied list and does not own it, so the list must outlive the
        // negotiation call and is freed right after it, whatever the result.
        record = engine_peer_record{peer_mode, peer->session.kind, peer_list};
        // The peer's modes are stored before the negotiation, so they stay in the binding even if
        // it fails.
        store_peer_modes(e, set, peer_list);
    }
    engine_negotiation_result result{};
    int32_t r = engine_negotiate_formats(static_cast<uint32_t>(kind), &set->address[engine_address_channel], &request,
                                         peer ? &record : nullptr, e->config.engine_value, &result);
    engine_channel_free(reinterpret_cast<void**>(&peer_list));
    if (r < 0)
        return r;
    local_media_settings* lms = local_media_settings_current.load();
    // The steps are in a lambda so that each early return still reaches the two frees below. A
    // failure part-way does not undo earlier steps: lists already stored in the settings stay
    // there.
    auto step = [&]() -> int32_t {
        if (result.local) {
            engine_channel_list* copy = engine_channel_list_clone(result.local);
            if (!copy)
                return netresult_refused;
            // set_lists replaces both lists at once, so the other one has to be fetched and passed
            // back to be kept. The getter's list belongs to the caller, as the free in
            // engine_register_streams shows, and here it is handed on instead of freed.
            engine_channel_list* remote = local_media_settings_remote_list(lms);
            local_media_settings_set_lists(lms, copy, remote);
            const int32_t emitted = publish(e, result.local, engine_media_offer_list, set);
            if (emitted < 0)
                return emitted;
        }
        if (result.remote) {
            engine_channel_list* copy = engine_channel_list_clone(result.remote);
            if (!copy)
                return netresult_refused;
            engine_channel_list* local = local_media_settings_local_list(lms);
            local_media_settings_set_lists(lms, local, copy);
            const int32_t emitted = publish(e, result.remote, engine_media_peer_list, set);
            if (emitted < 0)
                return emitted;
        }
        // An offer stops here, with its lists stored and published. With a peer table the local
        // formats are stored, and if this kind is sent the streams are registered before the
        // channels are bound to their slots.
        if (peer) {
            store_local_formats(e, set);
            if (e->config.send_mask & kind) {
                int32_t s = engine_register_streams(e, set);
                if (s < 0)
                    return s;
                s = profile_bind_channels(e->profiles, &set->address[engine_address_channel],
                                          binding_table_mode(e->bindings));
                if (s < 0)
                    return s;
            }
        }
        return netresult_ok;
    };
    r = step();
    engine_channel_free(reinterpret_cast<void**>(&result.local));
    engine_channel_free(reinterpret_cast<void**>(&result.remote));
    return r;
}

// Announces the outgoing streams in the stored local list, so that list must be in the settings
// before the call. It stops at the first negative result, and streams registered before that are
// not withdrawn here.
int32_t engine_register_streams(engine_context* e, const engine_address_set* set)
{
    const netxid* channel = &set->address[engine_address_channel];
    // The binding type comes from the form of the channel name: peer-to-peer is tried first, then
    // broadcast, and -1 goes to the plan when neither parses.
    const int32_t kind = engine_parse_p2p_binding_name(channel) != BINDING_NAME_NONE   ? engine_binding_p2p
                         : engine_parse_p2m_binding_name(channel) != BINDING_NAME_NONE ? engine_binding_broadcast
                                                                                          : -1;
    local_media_settings* lms = local_media_settings_current.load();
    engine_channel_list* list = local_media_settings_local_list(lms);
    if (!list)
        return netresult_refused;
    netvideo_mode send{};
    // If no send mode can be loaded, the plan and the parameters get a null mode instead of a
    // zeroed one.
    const bool have_mode = local_media_settings_load(lms, local_media_send_mode, &send, sizeof send) == netresult_ok;
    int32_t result = netresult_ok;
    for (uint64_t i = 0; i < list->count && result >= 0; ++i) {
        const engine_channel_desc& c = list->channels[i];
        if (c.kind & CHANNEL_KIND_CODEC_STREAM)
            continue;
        // The video send plan is made once here: the delivery service is
        // announced its range and the providers step along its ladder.
        const netvideo_mode* mode = have_mode ? &send : nullptr;
        const engine_send_plan plan = engine_send_plan_of(c.kind, mode, kind);
        engine_stream_params params{};
        result = engine_stream_parameters_of_plan(c.kind, c.flags, &c.stream, mode, plan, &params);
        if (result < 0)
            break;
        if (c.kind & CHANNEL_KIND_VIDEO)
            profile_take_send_plan(e->profiles, plan);
        engine_address_set out{};
        out.address[engine_address_channel] = *channel;
        out.address[engine_address_node] = set->address[engine_address_node];
        // With engine_value set, all streams share the combined slot. Otherwise bit 1 of the kind
        // picks the audio slot and bit 2 the video slot, audio winning if both are set. With
        // neither, the sequence address stays zero.
        const char* slot = e->config.engine_value ? PROFILE_COMBINED_SLOT
                           : (c.kind & 1)         ? PROFILE_AUDIO_SLOT
                           : (c.kind & 2)         ? PROFILE_VIDEO_SLOT
                                                  : nullptr;
        if (slot)
            netxid_from_str(&out.address[engine_address_sequence], slot);
        result = netsignal_emit(&e->media_signal, engine_media_register_stream, &params, sizeof params,
                                reinterpret_cast<uint64_t>(&out), sizeof out);
    }
    engine_channel_free(reinterpret_cast<void**>(&list));
    return result;
}

int32_t engine_activate_bindings(engine_context* e, int32_t mode, int32_t local_kind, const engine_address_set* set,
                                 const netaudio_format* format, const netvideo_mode* mode_video)
{
    const int32_t r = binding_table_activate(e->bindings, mode, local_kind, set, format, mode_video);
    // A result other than 0 leaves existing registrations untouched. The emit's own result is
    // ignored, so the caller still gets the activation's result.
    if (r == netresult_ok)
        netsignal_emit(&e->media_signal, engine_media_forget_streams, nullptr, 0, 0, 0);
    return r;
}

int32_t engine_on_profile_event(void* audio_part, void* video_part, void** context)
{
    auto* e = static_cast<engine_context*>(context[0]);
    if (!e)
        return netresult_refused;
    // Either part may be null and is then skipped. Audio is refreshed first, and its failure
    // returns before the video part is looked at.
    if (audio_part) {
        const auto* part = static_cast<const mmfw_provider_audio_config*>(audio_part);
        const int32_t r = reexport(e, 0, part->codec, &part->format);
        if (r < 0)
            return r;
    }
    if (!video_part)
        return netresult_ok;
    const auto* part = static_cast<const mmfw_provider_video_config*>(video_part);
    return reexport(e, 1, part->codec, &part->target);
}

// In these four wrappers the first number is the medium, 0 for audio and 1 for video, and the
// second is 1 to add or 0 to update.
int32_t engine_add_virtual_audio(engine_context* e, const void* request) { return virtual_call(e, 0, 1, request); }
int32_t engine_update_virtual_audio(engine_context* e, const void* request) { return virtual_call(e, 0, 0, request); }
int32_t engine_add_virtual_video(engine_context* e, const void* request) { return virtual_call(e, 1, 1, request); }
int32_t engine_update_virtual_video(engine_context* e, const void* request) { return virtual_call(e, 1, 0, request); }

int32_t engine_remove_virtual(engine_context* e, int32_t media, const void* request)
{
    int32_t side;
    std::memcpy(&side, request, sizeof side);
    mmfw_source_registry* registry = virtual_registry(e, media, side);
    if (!registry || !(registry->kind & MMFW_SOURCE_VIRTUAL))
        return netresult_refused;
    // The identifier lies 4 bytes into the record, which itself starts at byte 8 of the request,
    // hence 12. This must stay in step with the record layout that virtual_call copies.
    const uint8_t* id = static_cast<const uint8_t*>(request) + 12;
    return mmfw_source_registry_remove(registry, id, nullptr) == 0 ? netresult_ok : netresult_refused;
}
