#include "engine_control_call.h"

#include <algorithm>
#include <cstring>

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

namespace {

constexpr uint64_t ID_REQUEST = 4 + sizeof(netxid);       // media + identifier
constexpr uint64_t DESCRIPTOR_RECORD = 8 + NETCODEC_AUDIO_SIZE + NETCODEC_VIDEO_SIZE; // 1808
constexpr uint64_t MODE_AT = 140;                          // mode bytes of 0x5424-0x5426
constexpr uint64_t MODE_SIZE_AT = 1168;                    // their u64 size
constexpr uint64_t MODE_ROOM = MODE_SIZE_AT - MODE_AT;     // 1028 bytes between

template <typename T>
T read(const void* request, uint64_t at)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(request) + at, sizeof v);
    return v;
}

template <typename T>
void write(uint64_t answer, uint64_t at, const T& v)
{
    std::memcpy(reinterpret_cast<uint8_t*>(answer) + at, &v, sizeof v);
}

const netxid* id_at(const void* request, uint64_t at)
{
    return reinterpret_cast<const netxid*>(static_cast<const uint8_t*>(request) + at);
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

// The seven registry operations shared by the capture (0x5411-0x5417) and
// playback (0x5418-0x541E) families, by their offset in the family.
int32_t registry_call(mmfw_source_registry* registry, unsigned op, const void* request, uint64_t answer)
{
    const int32_t media = read<int32_t>(request, 0);
    if (!registry)
        return netresult_refused;
    switch (op) {
    case 0: { // count
        if (!registry->list)
            return netresult_refused;
        engine_count_answer a{};
        a.media = media;
        a.count = mmfw_source_registry_list(registry).size();
        write(answer, 0, a);
        return netresult_ok;
    }
    case 1: { // display name
        write(answer, 0, media);
        const uint64_t handle = entry_at(registry, read<int32_t>(request, 4));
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
    case 2: { // id
        write(answer, 0, media);
        const uint64_t handle = entry_at(registry, read<int32_t>(request, 4));
        return with_source(handle, [&](mmfw_source_ops& ops, mmfw_source* s) {
            netxid id{};
            if (ops.get_id(s, &id) != 0)
                return -1;
            write(answer, 4, id);
            return 0;
        });
    }
    case 3: { // selected index
        const int32_t index = selected_index(registry);
        if (index == -2)
            return netresult_refused;
        write(answer, 0, media);
        write(answer, 4, index);
        return netresult_ok;
    }
    case 4: { // current id
        netxid current{};
        if (mmfw_source_registry_get_current(registry, &current) != 0)
            return netresult_refused;
        write(answer, 0, media);
        write(answer, 4, current);
        return netresult_ok;
    }
    case 5: { // set selected index
        const int32_t index = read<int32_t>(request, 4);
        netxid id{};
        if (index == -1) {
            netxid_from_str(&id, MMFW_NO_SOURCE_ID);
        } else if (with_source(entry_at(registry, index),
                               [&](mmfw_source_ops& ops, mmfw_source* s) { return ops.get_id(s, &id); }) != 0) {
            return netresult_refused;
        }
        return mmfw_source_registry_select(registry, &id) == 0 ? netresult_ok : netresult_refused;
    }
    default: // select by id
        return mmfw_source_registry_select(registry, id_at(request, 4)) == 0 ? netresult_ok : netresult_refused;
    }
}

// Capture source by id (0x5423-0x5428).
int32_t by_id(engine_context* e, const void* request, uint64_t at, const auto& fn)
{
    mmfw_source_registry* registry = capture_registry(e, read<int32_t>(request, 0));
    if (!registry)
        return netresult_refused;
    return with_source(mmfw_source_registry_find(registry, id_at(request, at)->raw, 1), fn);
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
        count += read<int32_t>(d, 4) != 0;
    }
    return count;
}

int32_t codec_call(engine_context* e, uint32_t direction, unsigned op, const void* request, uint64_t answer)
{
    const int32_t media = read<int32_t>(request, 0);
    if (op != 4 && media != 0 && media != 1)
        return netresult_bad_argument;
    switch (op) {
    case 0:
    case 1: {
        engine_count_answer a{};
        a.media = media;
        a.count = static_cast<uint64_t>(codec_count(media, direction, op == 1));
        write(answer, 0, a);
        return netresult_ok;
    }
    case 2: {
        const int32_t index = read<int32_t>(request, 4);
        std::memset(reinterpret_cast<uint8_t*>(answer) + 4, 0, DESCRIPTOR_RECORD - 4);
        write(answer, 0, int32_t(-1));
        void* at = reinterpret_cast<uint8_t*>(answer) + (media == 0 ? 8 : 8 + NETCODEC_AUDIO_SIZE);
        const int r = media == 0 ? netcodec_get_audio(index, direction, at) : netcodec_get_video(index, direction, at);
        if (r != 0)
            return netresult_refused;
        write(answer, 0, index);
        return netresult_ok;
    }
    case 3: {
        const int32_t index = read<int32_t>(request, 4);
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
    default: {
        // Only video descriptors are written back: a request that carries an
        // audio part names no entry of the video registries and is refused.
        const int32_t index = read<int32_t>(request, 0);
        if (read<int32_t>(request, 8) != 0)
            return netresult_refused;
        const uint8_t* video = static_cast<const uint8_t*>(request) + 8 + NETCODEC_AUDIO_SIZE;
        if (read<int32_t>(video, 0) == 0)
            return netresult_refused;
        return netcodec_write_video(index, direction, video) == 0 ? netresult_ok : netresult_refused;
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

int32_t convert_frame(engine_context* e, const void* request, uint64_t answer)
{
    write(answer, 0, uint64_t(0));
    write(answer, 8, uint64_t(0));
    if (read<int32_t>(request, 0) != 1)
        return netresult_refused;
    const uint32_t in_fourcc = read<uint32_t>(request, 4);
    const uint32_t out_fourcc = read<uint32_t>(request, 8);
    const mmfw_crop crop = read<mmfw_crop>(request, 12);
    const mmfw_size in_size = read<mmfw_size>(request, 32);
    const mmfw_size out_size = read<mmfw_size>(request, 40);
    const netspan frame{read<uint64_t>(request, 48), reinterpret_cast<const void*>(read<uint64_t>(request, 56))};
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
    if (mmfw_libyuv_convert_cached(in_fourcc, out_fourcc, bpp, &crop, read<int32_t>(request, 28), &in_size, &out_size,
                                   &frame, buffer.address ? &copy_to : nullptr, &result) != 0)
        return netresult_refused;
    write(answer, 0, reinterpret_cast<uint64_t>(result.address));
    write(answer, 8, result.size);
    return netresult_ok;
}

int32_t standalone_start(engine_context* e, int media, const void* request)
{
    engine_standalone_stop_one(e, media);
    return engine_standalone_start(e, media, id_at(request, 12));
}

} // namespace

uint64_t engine_control_request_size(uint32_t code)
{
    switch (code) {
    case 0x5400: return 48;
    case 0x5401: return 8;
    case 0x5402: return 32;
    case 0x5403:
    case 0x5404: return 412;
    case 0x5405: return ID_REQUEST;
    case 0x5406: case 0x540A: case 0x540B: case 0x540D: case 0x540E: case 0x540F:
        return sizeof(engine_session_desc);
    case 0x5407: case 0x5408: case 0x5409: case 0x540C:
        return sizeof(engine_channel_table);
    case 0x5410: return 8;
    case 0x5411: case 0x5414: case 0x5415: case 0x5418: case 0x541B: case 0x541C:
    case 0x543D: case 0x543E: case 0x5442: case 0x5443:
        return 4;
    case 0x5412: case 0x5413: case 0x5416: case 0x5419: case 0x541A: case 0x541D: case 0x541F:
    case 0x543F: case 0x5440: case 0x5444: case 0x5445:
        return 8;
    case 0x5420: return 12;
    case 0x5417: case 0x541E: case 0x5423: case 0x5426: case 0x5427: case 0x5428:
        return ID_REQUEST;
    case 0x5424: return 8 + sizeof(netxid);
    case 0x5425: return MODE_SIZE_AT + 8;
    case 0x5429: case 0x542A: case 0x542B: return 8 + ENGINE_VIRTUAL_AUDIO_RECORD;
    case 0x542C: case 0x542D: case 0x542E: return 8 + ENGINE_VIRTUAL_VIDEO_RECORD;
    case 0x542F: case 0x5431: return 12 + sizeof(netxid);
    case 0x5441: case 0x5446: return DESCRIPTOR_RECORD;
    case 0x5448: return 64;
    case 0x5437: case 0x5438: case 0x5439: case 0x543A: return 40;
    case 0x543B: case 0x5447: return 16;
    case 0x543C: return 8;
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
    if (code == 0x5407 || code == 0x5408 || code == 0x5409 || code == 0x540C) {
        // A peer's table is walked by its count: its length must agree.
        table = engine_channel_table_view(request, length);
        if (!table)
            return netresult_bad_argument;
    }
    const auto* desc = static_cast<const engine_session_desc*>(request);
    switch (code) {
    case 0x5400: {
        std::lock_guard<std::mutex> hold(e->playback->lock);
        std::memcpy(&e->playback->output, request, sizeof e->playback->output);
        return netresult_ok;
    }
    case 0x5401: {
        std::lock_guard<std::mutex> hold(e->playback->lock);
        e->playback->output_value = read<uint64_t>(request, 0);
        return netresult_ok;
    }
    case 0x5402: {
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
    case 0x5403:
        return engine_push_received(e, request, answer);
    case 0x5404:
        return engine_provider_push(e, read<int32_t>(request, 0), id_at(request, 276), answer);
    case 0x5405:
        return profile_input_pending(e->profiles, read<int32_t>(request, 0), id_at(request, 4));
    case 0x5406:
        engine_post_error(engine_event_error, 0, 0, "The application versions are incompatible",
                          "Please update the application to the latest version");
        return netresult_ok;
    case 0x5407:
        return engine_start_connection(e, table);
    case 0x5408:
        return engine_on_bind_answer(e, table);
    case 0x5409:
        return engine_on_bind_confirm(e, table);
    case 0x540A:
    case 0x540B:
    case 0x540F:
        return engine_on_peer_end(e, desc, code);
    case 0x540C:
        return engine_on_rate_advice(e, table);
    case 0x540D:
        engine_post_event(engine_event_peer_broadcast_started, desc, sizeof *desc);
        return netresult_ok;
    case 0x540E:
        return engine_on_peer_broadcast_stopped(e, desc);
    case 0x5410: {
        const int32_t media = read<int32_t>(request, 0);
        const int32_t side = read<int32_t>(request, 4);
        mmfw_source_registry* registry =
            side == 0 ? capture_registry(e, media) : side == 1 ? playback_registry(e, media) : nullptr;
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
    case 0x5421:
    case 0x5422:
        return netresult_unsupported;
    default:
        break;
    }
    if (code >= 0x5411 && code <= 0x5417)
        return registry_call(capture_registry(e, read<int32_t>(request, 0)), code - 0x5411, request, answer);
    if (code >= 0x5418 && code <= 0x541E)
        return registry_call(playback_registry(e, read<int32_t>(request, 0)), code - 0x5418, request, answer);
    switch (code) {
    case 0x541F:
    case 0x5420: {
        const int32_t media = read<int32_t>(request, 0);
        mmfw_source_registry* registry = capture_registry(e, media);
        if (!registry)
            return netresult_refused;
        write(answer, 0, media);
        return with_source(entry_at(registry, read<int32_t>(request, 4)), [&](mmfw_source_ops& ops, mmfw_source* s) {
            if (code == 0x541F) {
                uint64_t v = 0;
                const int r = ops.query_value(s, &v);
                write(answer, 8, v);
                return r;
            }
            engine_text_answer* a = reinterpret_cast<engine_text_answer*>(answer);
            a->value = 0;
            a->length = 0;
            return ops.query_text(s, read<uint32_t>(request, 8), a);
        });
    }
    case 0x5423:
        write(answer, 0, read<int32_t>(request, 0));
        return by_id(e, request, 4, [&](mmfw_source_ops& ops, mmfw_source* s) {
            uint64_t n = 0;
            const int r = ops.get_format_count(s, &n);
            write(answer, 8, n);
            return r;
        });
    case 0x5424:
        return by_id(e, request, 8, [&](mmfw_source_ops& ops, mmfw_source* s) {
            uint8_t mode[16] = {};
            uint64_t size = sizeof mode;
            if (ops.get_format_at(s, read<int32_t>(request, 4), mode, &size) != 0)
                return -1;
            std::memcpy(reinterpret_cast<uint8_t*>(answer) + MODE_AT, mode, std::min<uint64_t>(size, sizeof mode));
            write(answer, MODE_SIZE_AT, size);
            return 0;
        });
    case 0x5425: {
        const uint64_t size = read<uint64_t>(request, MODE_SIZE_AT);
        if (size > MODE_ROOM)
            return netresult_bad_argument;
        return by_id(e, request, 4, [&](mmfw_source_ops& ops, mmfw_source* s) {
            return ops.set_blob(s, static_cast<const uint8_t*>(request) + MODE_AT, size);
        });
    }
    case 0x5426:
        // The stored bytes go to the answer's mode field only when they fit
        // there (the 1028 bytes before the size field).
        return by_id(e, request, 4, [&](mmfw_source_ops& ops, mmfw_source* s) {
            return ops.get_blob(s, reinterpret_cast<uint8_t*>(answer) + MODE_AT, MODE_ROOM);
        });
    case 0x5427:
    case 0x5428: {
        const int32_t media = read<int32_t>(request, 0);
        if (media != (code == 0x5427 ? 0 : 1))
            return netresult_bad_argument;
        return by_id(e, request, 4, [&](mmfw_source_ops& ops, mmfw_source* s) {
            return code == 0x5427 ? ops.get_value(s, MMFW_KEY_AUDIO_FORMAT, reinterpret_cast<void*>(answer), 12)
                                  : ops.get_value(s, MMFW_KEY_CURRENT_MODE, reinterpret_cast<void*>(answer), 16);
        });
    }
    case 0x5429:
        return engine_add_virtual_audio(e, request);
    case 0x542A:
        return engine_update_virtual_audio(e, request);
    case 0x542C:
        return engine_add_virtual_video(e, request);
    case 0x542D:
        return engine_update_virtual_video(e, request);
    case 0x542B:
    case 0x542E:
        return engine_remove_virtual(e, code == 0x542B ? 0 : 1, request);
    case 0x542F:
        return standalone_start(e, 0, request);
    case 0x5431:
        return standalone_start(e, 1, request);
    case 0x5430:
    case 0x5432:
        return engine_standalone_stop_one(e, code == 0x5430 ? 0 : 1);
    case 0x543D: return codec_call(e, NETCODEC_ENCODER, 0, request, answer);
    case 0x543E: return codec_call(e, NETCODEC_ENCODER, 1, request, answer);
    case 0x543F: return codec_call(e, NETCODEC_ENCODER, 2, request, answer);
    case 0x5440: return codec_call(e, NETCODEC_ENCODER, 3, request, answer);
    case 0x5441: return codec_call(e, NETCODEC_ENCODER, 4, request, answer);
    case 0x5442: return codec_call(e, NETCODEC_DECODER, 0, request, answer);
    case 0x5443: return codec_call(e, NETCODEC_DECODER, 1, request, answer);
    case 0x5444: return codec_call(e, NETCODEC_DECODER, 2, request, answer);
    case 0x5445: return codec_call(e, NETCODEC_DECODER, 3, request, answer);
    case 0x5446: return codec_call(e, NETCODEC_DECODER, 4, request, answer);
    case 0x5433: case 0x5434: case 0x5435: case 0x5436:
    case 0x5437: case 0x5438: case 0x5439: case 0x543A:
    case 0x543B: case 0x543C: case 0x5447:
        return engine_picture_control(e, code, request, answer);
    case 0x5448: return convert_frame(e, request, answer);
    case 0x5449: return settled(local_media_receive_format, answer, sizeof(netaudio_format));
    case 0x544A: return settled(local_media_receive_mode, answer, sizeof(netvideo_mode));
    default:
        return netresult_unsupported;
    }
}
