#include "engine_control_call.h"

#include <algorithm>
#include <cstring>

#include "deam_service_control.h"
#include "engine.h"
#include "engine_binding.h"
#include "engine_local_media.h"
#include "engine_messages.h"
#include "engine_picture.h"
#include "engine_playback.h"
#include "engine_providers.h"
#include "local_media_settings.h"
#include "mmfw_discovery.h"
#include "mmfw_libyuv_cache.h"
#include "runtime/netblob.h"
#include "runtime/nethandle.h"

static_assert(sizeof(engine_descriptor_record) == 8 + NETCODEC_AUDIO_SIZE + NETCODEC_VIDEO_SIZE,
              "the descriptor record holds one audio and one video descriptor");
static_assert(sizeof(engine_work_buffers) == 2 * sizeof(profile_work_buffer), "work buffers layout");
static_assert(sizeof(mmfw_crop) == sizeof(engine_convert_request::crop), "conversion crop layout");
static_assert(sizeof(mmfw_size) == sizeof(engine_convert_request::in_size), "conversion size layout");
static_assert(sizeof(engine_virtual_source_request) == 8 + ENGINE_VIRTUAL_VIDEO_RECORD, "virtual video request");

namespace {

// The stored mode bytes of a mode record: from its mode field up to its
// size field (1028 bytes).
constexpr uint64_t MODE_AT = offsetof(engine_mode_record, mode);
constexpr uint64_t MODE_ROOM = offsetof(engine_mode_record, size) - MODE_AT;

// The request as its record: the caller's bytes copied into a zeroed record
// (a request is checked to hold at least what its code reads, which may be
// less than the whole record; the rest stays zero and is never read).
template <typename R>
R request_as(const void* request, uint64_t length)
{
    R r{};
    std::memcpy(&r, request, std::min<uint64_t>(length, sizeof r));
    return r;
}

template <typename T>
void write(uint64_t answer, uint64_t at, const T& v)
{
    std::memcpy(reinterpret_cast<uint8_t*>(answer) + at, &v, sizeof v);
}

template <typename T, typename From>
T same_bytes(const From& from)
{
    static_assert(sizeof(T) == sizeof(From));
    T to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

nethandle_table* sources() { return nethandle_table_at(MMFW_SOURCE_TABLE_SLOT); }

// Runs fn(ops, descriptor) on the source behind handle between acquire and
// release; -100 when it cannot be acquired or fn fails.
template <typename Fn>
int32_t with_source(uint64_t handle, Fn fn)
{
    if (!handle)
        return netresult_refused;
    auto* object = static_cast<mmfw_source_handle*>(nethandle_acquire(sources(), handle));
    if (!object)
        return netresult_refused;
    mmfw_source* source = mmfw_source_handle_get(object, -1);
    const int r = source ? fn(object->ops, source) : -1;
    nethandle_release(sources(), handle);
    return r == 0 ? netresult_ok : netresult_refused;
}

mmfw_source_registry* capture_registry(engine_context* e, int32_t media)
{
    return media == 0 ? e->profiles->audio_registry : media == 1 ? e->profiles->video_registry : nullptr;
}

mmfw_source_registry* playback_registry(engine_context* e, int32_t media)
{
    return media == 0 ? e->playback->audio_registry : media == 1 ? e->playback->video_registry : nullptr;
}

uint64_t entry_at(mmfw_source_registry* registry, int32_t index)
{
    if (index < 0)
        return 0;
    const std::vector<uint64_t> list = mmfw_source_registry_list(registry);
    return static_cast<uint64_t>(index) < list.size() ? list[index] : 0;
}

int32_t selected_index(mmfw_source_registry* registry)
{
    netxid current{};
    if (mmfw_source_registry_get_current(registry, &current) != 0)
        return -2;
    const std::vector<uint64_t> list = mmfw_source_registry_list(registry);
    for (size_t i = 0; i < list.size(); ++i) {
        netxid id{};
        if (with_source(list[i], [&](mmfw_source_ops& ops, mmfw_source* s) { return ops.get_id(s, &id); }) == 0 &&
            std::memcmp(id.raw, current.raw, NETXID_SIZE) == 0)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// The seven registry operations shared by the capture and playback
// families, named by their capture code.
int32_t registry_call(mmfw_source_registry* registry, uint32_t op, const void* request, uint64_t length,
                      uint64_t answer)
{
    const auto q = request_as<engine_media_index>(request, length);
    const int32_t media = q.media;
    if (!registry)
        return netresult_refused;
    switch (op) {
    case engine_control_source_count: {
        if (!registry->list)
            return netresult_refused;
        engine_count_answer a{};
        a.media = media;
        a.count = mmfw_source_registry_list(registry).size();
        write(answer, 0, a);
        return netresult_ok;
    }
    case engine_control_source_name: {
        write(answer, 0, media);
        const uint64_t handle = entry_at(registry, q.index);
        return with_source(handle, [&](mmfw_source_ops& ops, mmfw_source* s) {
            char text[1024];
            netbuf name{};
            name.data = reinterpret_cast<uint8_t*>(text);
            name.capacity = sizeof text;
            if (ops.get_display_name(s, &name) != 0)
                return -1;
            engine_text_answer* a = reinterpret_cast<engine_text_answer*>(answer);
            a->value = 0;
            a->length = std::min<uint64_t>(name.length, sizeof a->text);
            std::memcpy(a->text, text, a->length);
            return 0;
        });
    }
    case engine_control_source_id: {
        write(answer, 0, media);
        const uint64_t handle = entry_at(registry, q.index);
        return with_source(handle, [&](mmfw_source_ops& ops, mmfw_source* s) {
            engine_media_id a{media, {}};
            if (ops.get_id(s, &a.id) != 0)
                return -1;
            write(answer, 0, a);
            return 0;
        });
    }
    case engine_control_source_selected: {
        const int32_t index = selected_index(registry);
        if (index == -2)
            return netresult_refused;
        write(answer, 0, engine_media_index{media, index});
        return netresult_ok;
    }
    case engine_control_source_current: {
        engine_media_id a{media, {}};
        if (mmfw_source_registry_get_current(registry, &a.id) != 0)
            return netresult_refused;
        write(answer, 0, a);
        return netresult_ok;
    }
    case engine_control_select_capture_index: {
        const int32_t index = q.index;
        netxid id{};
        if (index == -1) {
            netxid_from_str(&id, MMFW_NO_SOURCE_ID);
        } else if (with_source(entry_at(registry, index),
                               [&](mmfw_source_ops& ops, mmfw_source* s) { return ops.get_id(s, &id); }) != 0) {
            return netresult_refused;
        }
        return mmfw_source_registry_select(registry, &id) == 0 ? netresult_ok : netresult_refused;
    }
    default: { // engine_control_select_capture
        const auto r = request_as<engine_media_id>(request, length);
        return mmfw_source_registry_select(registry, &r.id) == 0 ? netresult_ok : netresult_refused;
    }
    }
}

// Capture source by id (0x5423-0x5428).
int32_t by_id(engine_context* e, int32_t media, const netxid& id, const auto& fn)
{
    mmfw_source_registry* registry = capture_registry(e, media);
    if (!registry)
        return netresult_refused;
    return with_source(mmfw_source_registry_find(registry, id.raw, 1), fn);
}

// Codec catalogue: count, usable count, descriptor, selection, write-back.
int32_t codec_count(int video, uint32_t direction, bool usable)
{
    const uint32_t n = netcodec_count(video, direction);
    if (!usable)
        return static_cast<int32_t>(n);
    if (!video && direction == NETCODEC_ENCODER)
        return static_cast<int32_t>(netcodec_audio_count_available(direction));
    uint8_t d[NETCODEC_VIDEO_SIZE];
    int32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const int r = video ? netcodec_get_video(static_cast<int32_t>(i), direction, d)
                            : netcodec_get_audio(static_cast<int32_t>(i), direction, d);
        if (r != 0)
            return 0;
        int32_t usable = 0;
        std::memcpy(&usable, d + 4, sizeof usable); // a descriptor's second word: usable
        count += usable != 0;
    }
    return count;
}

// The five catalogue operations shared by encoders and decoders.
enum class codec_op { count, usable, at, select, write };

int32_t codec_call(engine_context* e, uint32_t direction, codec_op op, const void* request, uint64_t length,
                   uint64_t answer)
{
    const auto q = request_as<engine_media_index>(request, length);
    const int32_t media = q.media;
    if (op != codec_op::write && media != 0 && media != 1)
        return netresult_bad_argument;
    switch (op) {
    case codec_op::count:
    case codec_op::usable: {
        engine_count_answer a{};
        a.media = media;
        a.count = static_cast<uint64_t>(codec_count(media, direction, op == codec_op::usable));
        write(answer, 0, a);
        return netresult_ok;
    }
    case codec_op::at: {
        const int32_t index = q.index;
        auto* a = reinterpret_cast<engine_descriptor_record*>(answer);
        std::memset(reinterpret_cast<uint8_t*>(answer) + sizeof a->index, 0, sizeof *a - sizeof a->index);
        write(answer, offsetof(engine_descriptor_record, index), int32_t(-1));
        const int r = media == 0 ? netcodec_get_audio(index, direction, a->audio)
                                 : netcodec_get_video(index, direction, a->video);
        if (r != 0)
            return netresult_refused;
        write(answer, offsetof(engine_descriptor_record, index), index);
        return netresult_ok;
    }
    case codec_op::select: {
        const int32_t index = q.index;
        if (static_cast<uint32_t>(index) >= netcodec_count(media, direction))
            return netresult_bad_argument;
        std::lock_guard<std::mutex> hold(e->config_lock);
        if (direction == NETCODEC_ENCODER) {
            (media == 0 ? e->config.audio.encoder_index : e->config.video.encoder_index) = index;
            std::lock_guard<std::mutex> p(e->profiles->lock);
            (media == 0 ? e->profiles->config.audio.encoder_index : e->profiles->config.video.encoder_index) = index;
        } else {
            (media == 0 ? e->config.audio.decoder_index : e->config.video.decoder_index) = index;
            std::lock_guard<std::mutex> p(e->playback->lock);
            (media == 0 ? e->playback->config.audio.decoder_index : e->playback->config.video.decoder_index) = index;
        }
        return netresult_ok;
    }
    default: { // codec_op::write
        // Only video descriptors are written back: a request that carries an
        // audio part names no entry of the video registries and is refused.
        const auto r = request_as<engine_descriptor_record>(request, length);
        const auto first_word = [](const uint8_t* descriptor) {
            int32_t v;
            std::memcpy(&v, descriptor, sizeof v);
            return v;
        };
        if (first_word(r.audio) != 0 || first_word(r.video) == 0)
            return netresult_refused;
        return netcodec_write_video(r.index, direction, r.video) == 0 ? netresult_ok : netresult_refused;
    }
    }
}

// 0x5449, 0x544A: the settled receive audio format and video mode.
int32_t settled(unsigned slot, uint64_t answer, uint64_t size)
{
    std::memset(reinterpret_cast<void*>(answer), 0, size);
    uint8_t value[16] = {};
    if (local_media_settings_load(local_media_settings_current.load(), slot, value, size) != netresult_ok)
        return netresult_no;
    std::memcpy(reinterpret_cast<void*>(answer), value, size);
    return netresult_ok;
}

int32_t convert_frame(engine_context* e, const void* request, uint64_t length, uint64_t answer)
{
    write(answer, 0, engine_convert_answer{});
    const auto q = request_as<engine_convert_request>(request, length);
    if (q.one != 1)
        return netresult_refused;
    const uint32_t in_fourcc = q.in_fourcc;
    const uint32_t out_fourcc = q.out_fourcc;
    const mmfw_crop crop = same_bytes<mmfw_crop>(q.crop);
    const mmfw_size in_size = same_bytes<mmfw_size>(q.in_size);
    const mmfw_size out_size = same_bytes<mmfw_size>(q.out_size);
    const netspan frame{q.frame_size, reinterpret_cast<const void*>(q.frame_address)};
    // The frame must hold what its format and size need; the converter checks
    // that too, but a caller's wrong size must never reach the memory.
    const uint64_t need = mmfw_libyuv_build_output_buffer_size(in_fourcc, &in_size);
    if (!frame.data || need == 0 || frame.length < need)
        return netresult_refused;
    const uint32_t bpp = std::max(netfourcc_bits_per_pixel(in_fourcc), netfourcc_bits_per_pixel(out_fourcc));
    profile_work_buffer buffer;
    {
        std::lock_guard<std::mutex> hold(e->buffers_lock);
        buffer = e->buffers[0];
    }
    netspan copy_to{buffer.size, reinterpret_cast<const void*>(buffer.address)};
    mmfw_libyuv_result result{};
    if (mmfw_libyuv_convert_cached(in_fourcc, out_fourcc, bpp, &crop, q.orientation, &in_size, &out_size, &frame,
                                   buffer.address ? &copy_to : nullptr, &result) != 0)
        return netresult_refused;
    write(answer, 0, engine_convert_answer{reinterpret_cast<uint64_t>(result.address), result.size});
    return netresult_ok;
}

int32_t standalone_start(engine_context* e, int media, const void* request, uint64_t length)
{
    engine_standalone_stop_one(e, media);
    const auto q = request_as<engine_standalone_request>(request, length);
    return engine_standalone_start(e, media, &q.source);
}

} // namespace

uint64_t engine_control_request_size(uint32_t code)
{
    switch (code) {
    case engine_control_video_output: return sizeof(engine_video_output);
    case engine_control_output_value: return sizeof(uint64_t);
    case engine_control_work_buffers: return sizeof(engine_work_buffers);
    case engine_control_received_frames:
    case engine_control_provider_frames: return sizeof(engine_provider_frames_request);
    case engine_control_provider_pending: return sizeof(engine_media_id);
    case engine_control_bind_old_peer: case engine_control_bind_refused: case engine_control_bind_failed:
    case engine_control_peer_broadcast_started: case engine_control_peer_broadcast_stopped:
    case engine_control_bind_dropped:
        return sizeof(engine_session_desc);
    case engine_control_bind_offer: case engine_control_bind_answer: case engine_control_bind_confirm:
    case engine_control_bind_rate_advice:
        return sizeof(engine_channel_table);
    case engine_control_refill_registry: return sizeof(engine_media_side);
    // A media word.
    case engine_control_source_count: case engine_control_source_selected: case engine_control_source_current:
    case engine_control_playback_count: case engine_control_playback_selected: case engine_control_playback_current:
    case engine_control_encoder_count: case engine_control_usable_encoders:
    case engine_control_decoder_count: case engine_control_usable_decoders:
        return sizeof(int32_t);
    case engine_control_source_name: case engine_control_source_id: case engine_control_select_capture_index:
    case engine_control_playback_name: case engine_control_playback_id: case engine_control_select_playback_index:
    case engine_control_source_value:
    case engine_control_encoder_at: case engine_control_preferred_encoder:
    case engine_control_decoder_at: case engine_control_preferred_decoder:
        return sizeof(engine_media_index);
    case engine_control_source_text: return sizeof(engine_media_index_word);
    case engine_control_select_capture: case engine_control_select_playback:
    case engine_control_mode_count: case engine_control_mode_stored:
    case engine_control_audio_format: case engine_control_current_mode:
        return sizeof(engine_media_id);
    case engine_control_mode_at: return sizeof(engine_mode_request);
    case engine_control_mode_set: return sizeof(engine_mode_record);
    case engine_control_add_virtual_audio: case engine_control_update_virtual_audio:
    case engine_control_remove_virtual_audio:
        return 8 + ENGINE_VIRTUAL_AUDIO_RECORD;
    case engine_control_add_virtual_video: case engine_control_update_virtual_video:
    case engine_control_remove_virtual_video:
        return sizeof(engine_virtual_source_request);
    case engine_control_standalone_audio_start:
    case engine_control_standalone_video_start: return sizeof(engine_standalone_request);
    case engine_control_encoder_write: case engine_control_decoder_write: return sizeof(engine_descriptor_record);
    case engine_control_convert_frame: return sizeof(engine_convert_request);
    case engine_control_brightness: case engine_control_contrast: case engine_control_saturation:
    case engine_control_hue:
        return sizeof(engine_color_balance_record);
    case engine_control_picture_scale: return sizeof(engine_scale_record);
    case engine_control_render_rectangle: return sizeof(engine_rectangle_record);
    case engine_control_force_aspect: return sizeof(engine_aspect_record);
    default: return 0;
    }
}

int32_t engine_on_control_call(uint32_t code, const void* request, uint64_t length, uint64_t answer, uint64_t extra,
                               void** words)
{
    (void)extra;
    auto* e = static_cast<engine_context*>(words[0]);
    if (code < ENGINE_CONTROL_FIRST || code > ENGINE_CONTROL_LAST)
        return netresult_not_mine;
    if (!e)
        return netresult_refused;
    const uint64_t need = engine_control_request_size(code);
    if (need && (!request || length < need))
        return netresult_bad_argument;
    const engine_channel_table* table = nullptr;
    if (code == engine_control_bind_offer || code == engine_control_bind_answer ||
        code == engine_control_bind_confirm || code == engine_control_bind_rate_advice) {
        // A peer's table is walked by its count: its length must agree.
        table = engine_channel_table_view(request, length);
        if (!table)
            return netresult_bad_argument;
    }
    const auto* desc = static_cast<const engine_session_desc*>(request);
    switch (code) {
    case engine_control_video_output: {
        std::lock_guard<std::mutex> hold(e->playback->lock);
        std::memcpy(&e->playback->output, request, sizeof e->playback->output);
        return netresult_ok;
    }
    case engine_control_output_value: {
        std::lock_guard<std::mutex> hold(e->playback->lock);
        e->playback->output_value = request_as<uint64_t>(request, length);
        return netresult_ok;
    }
    case engine_control_work_buffers: {
        profile_work_buffer b[2];
        std::memcpy(b, request, sizeof b);
        {
            std::lock_guard<std::mutex> hold(e->buffers_lock);
            std::memcpy(e->buffers, b, sizeof b);
        }
        std::lock_guard<std::mutex> hold(e->profiles->lock);
        std::memcpy(e->profiles->config.buffers, b, sizeof b);
        return netresult_ok;
    }
    case engine_control_received_frames:
        return engine_push_received(e, request, answer);
    case engine_control_provider_frames: {
        const auto q = request_as<engine_provider_frames_request>(request, length);
        return engine_provider_push(e, q.media, &q.stream, answer);
    }
    case engine_control_provider_pending: {
        const auto q = request_as<engine_media_id>(request, length);
        return profile_input_pending(e->profiles, q.media, &q.id);
    }
    case engine_control_bind_old_peer:
        engine_post_error(engine_event_error, 0, 0, "The application versions are incompatible",
                          "Please update the application to the latest version");
        return netresult_ok;
    case engine_control_bind_offer:
        return engine_start_connection(e, table);
    case engine_control_bind_answer:
        return engine_on_bind_answer(e, table);
    case engine_control_bind_confirm:
        return engine_on_bind_confirm(e, table);
    case engine_control_bind_refused:
    case engine_control_bind_failed:
    case engine_control_bind_dropped:
        return engine_on_peer_end(e, desc, code);
    case engine_control_bind_rate_advice:
        return engine_on_rate_advice(e, table);
    case engine_control_peer_broadcast_started:
        engine_post_event(engine_event_peer_broadcast_started, desc, sizeof *desc);
        return netresult_ok;
    case engine_control_peer_broadcast_stopped:
        return engine_on_peer_broadcast_stopped(e, desc);
    case engine_control_refill_registry: {
        const auto q = request_as<engine_media_side>(request, length);
        mmfw_source_registry* registry = q.side == 0   ? capture_registry(e, q.media)
                                         : q.side == 1 ? playback_registry(e, q.media)
                                                       : nullptr;
        // Discovery stops while the registry is refilled and then announces
        // every device and display again, which puts the refilled
        // registry's devices back (the others list theirs once).
        const int stopped = e->device_monitor ? mmfw_device_monitor_stop() : 0;
        if (stopped < 0)
            return netresult_refused;
        const bool refilled = !registry || mmfw_source_registry_populate(registry) == 0;
        const bool restarted = stopped == 0 || mmfw_device_monitor_start() == 0;
        return refilled && restarted ? netresult_ok : netresult_refused;
    }
    case engine_control_source_count:
    case engine_control_source_name:
    case engine_control_source_id:
    case engine_control_source_selected:
    case engine_control_source_current:
    case engine_control_select_capture_index:
    case engine_control_select_capture:
        return registry_call(capture_registry(e, request_as<int32_t>(request, length)), code, request, length,
                             answer);
    case engine_control_playback_count:
    case engine_control_playback_name:
    case engine_control_playback_id:
    case engine_control_playback_selected:
    case engine_control_playback_current:
    case engine_control_select_playback_index:
    case engine_control_select_playback:
        // The same operations, named by their capture code.
        return registry_call(playback_registry(e, request_as<int32_t>(request, length)),
                             code - engine_control_playback_count + engine_control_source_count, request, length,
                             answer);
    case engine_control_source_value:
    case engine_control_source_text: {
        const auto q = request_as<engine_media_index_word>(request, length);
        mmfw_source_registry* registry = capture_registry(e, q.media);
        if (!registry)
            return netresult_refused;
        write(answer, 0, q.media);
        return with_source(entry_at(registry, q.index), [&](mmfw_source_ops& ops, mmfw_source* s) {
            if (code == engine_control_source_value) {
                uint64_t v = 0;
                const int r = ops.query_value(s, &v);
                write(answer, offsetof(engine_count_answer, count), v);
                return r;
            }
            engine_text_answer* a = reinterpret_cast<engine_text_answer*>(answer);
            a->value = 0;
            a->length = 0;
            return ops.query_text(s, q.word, a);
        });
    }
    case engine_control_unsupported_first:
    case engine_control_unsupported_second:
        return netresult_unsupported;
    case engine_control_mode_count: {
        const auto q = request_as<engine_media_id>(request, length);
        write(answer, 0, q.media);
        return by_id(e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
            uint64_t n = 0;
            const int r = ops.get_format_count(s, &n);
            write(answer, offsetof(engine_count_answer, count), n);
            return r;
        });
    }
    case engine_control_mode_at: {
        const auto q = request_as<engine_mode_request>(request, length);
        return by_id(e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
            uint8_t mode[sizeof(netvideo_mode)] = {};
            uint64_t size = sizeof mode;
            if (ops.get_format_at(s, q.index, mode, &size) != 0)
                return -1;
            std::memcpy(reinterpret_cast<uint8_t*>(answer) + MODE_AT, mode, std::min<uint64_t>(size, sizeof mode));
            write(answer, offsetof(engine_mode_record, size), size);
            return 0;
        });
    }
    case engine_control_mode_set: {
        const auto q = request_as<engine_mode_record>(request, length);
        if (q.size > MODE_ROOM)
            return netresult_bad_argument;
        return by_id(e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
            return ops.set_blob(s, reinterpret_cast<const uint8_t*>(&q) + MODE_AT, q.size);
        });
    }
    case engine_control_mode_stored: {
        // The stored bytes go to the answer's mode field only when they fit
        // there (the 1028 bytes before the size field).
        const auto q = request_as<engine_media_id>(request, length);
        return by_id(e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
            return ops.get_blob(s, reinterpret_cast<uint8_t*>(answer) + MODE_AT, MODE_ROOM);
        });
    }
    case engine_control_audio_format:
    case engine_control_current_mode: {
        const bool audio = code == engine_control_audio_format;
        const auto q = request_as<engine_media_id>(request, length);
        if (q.media != (audio ? ENGINE_MEDIA_AUDIO : ENGINE_MEDIA_VIDEO))
            return netresult_bad_argument;
        return by_id(e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
            return audio ? ops.get_value(s, MMFW_KEY_AUDIO_FORMAT, reinterpret_cast<void*>(answer),
                                         sizeof(netaudio_format))
                         : ops.get_value(s, MMFW_KEY_CURRENT_MODE, reinterpret_cast<void*>(answer),
                                         sizeof(netvideo_mode));
        });
    }
    case engine_control_add_virtual_audio:
        return engine_add_virtual_audio(e, request);
    case engine_control_update_virtual_audio:
        return engine_update_virtual_audio(e, request);
    case engine_control_add_virtual_video:
        return engine_add_virtual_video(e, request);
    case engine_control_update_virtual_video:
        return engine_update_virtual_video(e, request);
    case engine_control_remove_virtual_audio:
        return engine_remove_virtual(e, ENGINE_MEDIA_AUDIO, request);
    case engine_control_remove_virtual_video:
        return engine_remove_virtual(e, ENGINE_MEDIA_VIDEO, request);
    case engine_control_standalone_audio_start:
        return standalone_start(e, ENGINE_MEDIA_AUDIO, request, length);
    case engine_control_standalone_video_start:
        return standalone_start(e, ENGINE_MEDIA_VIDEO, request, length);
    case engine_control_standalone_audio_stop:
        return engine_standalone_stop_one(e, ENGINE_MEDIA_AUDIO);
    case engine_control_standalone_video_stop:
        return engine_standalone_stop_one(e, ENGINE_MEDIA_VIDEO);
    case engine_control_encoder_count: return codec_call(e, NETCODEC_ENCODER, codec_op::count, request, length, answer);
    case engine_control_usable_encoders: return codec_call(e, NETCODEC_ENCODER, codec_op::usable, request, length, answer);
    case engine_control_encoder_at: return codec_call(e, NETCODEC_ENCODER, codec_op::at, request, length, answer);
    case engine_control_preferred_encoder: return codec_call(e, NETCODEC_ENCODER, codec_op::select, request, length, answer);
    case engine_control_encoder_write: return codec_call(e, NETCODEC_ENCODER, codec_op::write, request, length, answer);
    case engine_control_decoder_count: return codec_call(e, NETCODEC_DECODER, codec_op::count, request, length, answer);
    case engine_control_usable_decoders: return codec_call(e, NETCODEC_DECODER, codec_op::usable, request, length, answer);
    case engine_control_decoder_at: return codec_call(e, NETCODEC_DECODER, codec_op::at, request, length, answer);
    case engine_control_preferred_decoder: return codec_call(e, NETCODEC_DECODER, codec_op::select, request, length, answer);
    case engine_control_decoder_write: return codec_call(e, NETCODEC_DECODER, codec_op::write, request, length, answer);
    case engine_control_get_brightness: case engine_control_get_contrast:
    case engine_control_get_saturation: case engine_control_get_hue:
    case engine_control_brightness: case engine_control_contrast:
    case engine_control_saturation: case engine_control_hue:
    case engine_control_picture_scale: case engine_control_force_aspect: case engine_control_render_rectangle:
        return engine_picture_control(e, code, request, answer);
    case engine_control_convert_frame: return convert_frame(e, request, length, answer);
    case engine_control_receive_format: return settled(local_media_receive_format, answer, sizeof(netaudio_format));
    case engine_control_receive_mode: return settled(local_media_receive_mode, answer, sizeof(netvideo_mode));
    default:
        return netresult_unsupported;
    }
}
