/*
 * Answers one contiguous range of control codes. engine_on_control_call finds the code's row in a
 * constant table, checks the request against the size the row names and hands a control_call to
 * the row's handler, whose result goes straight back. Handlers read requests mostly as zero-filled
 * copies and write to an answer address that comes without a size. Sources are reached through
 * registries and handles, held only while an operation runs on them. Shared configuration is
 * changed under the lock of the engine part that owns it, and settings kept in two places are
 * written to both.
 */
#include "engine_control_call.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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

// codec_call lets the catalogue write descriptors straight into the record's audio and video
// fields, so a descriptor that grew without the record would run over its neighbour.
static_assert(sizeof(engine_descriptor_record) == 8 + NETCODEC_AUDIO_SIZE + NETCODEC_VIDEO_SIZE,
              "the descriptor record holds one audio and one video descriptor");
// work_buffers copies the request as two profile_work_buffer entries, and its row checks the
// length against engine_work_buffers, so the two sizes have to agree.
static_assert(sizeof(engine_work_buffers) == 2 * sizeof(profile_work_buffer), "work buffers layout");
// convert_frame copies these fields byte for byte. The asserts compare sizes only, so a change in
// the order of the members still has to be made on both sides.
static_assert(sizeof(mmfw_crop) == sizeof(engine_convert_request::crop), "conversion crop layout");
static_assert(sizeof(mmfw_size) == sizeof(engine_convert_request::in_size), "conversion size layout");
// The virtual video rows use the size of this struct as their smallest request, and the handlers
// behind them get no length. The struct must therefore cover the 8 leading bytes and the whole
// record.
static_assert(sizeof(engine_virtual_source_request) == 8 + ENGINE_VIRTUAL_VIDEO_RECORD, "virtual video request");

namespace {

// The stored mode bytes of a mode record: from its mode field up to its
// size field (1028 bytes).
constexpr uint64_t MODE_AT = offsetof(engine_mode_record, mode);
// mode_set refuses a larger size than this and mode_stored passes it on as its limit. Bytes beyond
// it would run into the size field that follows the mode.
constexpr uint64_t MODE_ROOM = offsetof(engine_mode_record, size) - MODE_AT;

// The request as its record: the caller's bytes copied into a zeroed record
// (a request is checked to hold at least what its code reads, which may be
// less than the whole record; the rest stays zero and is never read).
template <typename R>
R request_as(const void* request, uint64_t length)
{
    // A longer request is cut at the record's size and a shorter one leaves zeros. A 4-byte media
    // word read as engine_media_index, for example, gives the media and index 0.
    R r{};
    std::memcpy(&r, request, std::min<uint64_t>(length, sizeof r));
    return r;
}

// Copies v to a byte offset in the caller's answer. Going through memcpy means the address needs
// no particular alignment. The caller must provide at least at + sizeof v bytes, since nothing
// here knows the real size.
template <typename T>
void write(uint64_t answer, uint64_t at, const T& v)
{
    std::memcpy(reinterpret_cast<uint8_t*>(answer) + at, &v, sizeof v);
}

// Turns one struct into another of equal size by copying its bytes, which avoids reading an object
// through a pointer of an unrelated type. Both types must be plain data.
template <typename T, typename From>
T same_bytes(const From& from)
{
    static_assert(sizeof(T) == sizeof(From));
    T to;
    std::memcpy(&to, &from, sizeof to);
    return to;
}

// All handles in the source registries are resolved through this one table, so acquire and release
// must both use it.
nethandle_table* sources() { return nethandle_table_at(MMFW_SOURCE_TABLE_SLOT); }

// Runs fn(ops, descriptor) on the source behind handle between acquire and
// release; -100 when it cannot be acquired or fn fails.
template <typename Fn>
int32_t with_source(uint64_t handle, Fn fn)
{
    // Handle 0 means no entry. entry_at returns it for an index outside the list, so callers can
    // pass its result on without a test of their own.
    if (!handle)
        return netresult_refused;
    // From a successful acquire on there is a single way out, through the release below. An early
    // return added in between would leave the handle held.
    auto* object = static_cast<mmfw_source_handle*>(nethandle_acquire(sources(), handle));
    if (!object)
        return netresult_refused;
    mmfw_source* source = mmfw_source_handle_get(object, -1);
    // Any result of fn but 0, positive ones included, comes out as netresult_refused. An
    // operation's own error code does not reach the caller.
    const int r = source ? fn(object->ops, source) : -1;
    nethandle_release(sources(), handle);
    return r == 0 ? netresult_ok : netresult_refused;
}

// Media 0 is audio and 1 is video. Any other value gives null, which registry_call and by_id turn
// into a refusal.
mmfw_source_registry* capture_registry(engine_context* e, int32_t media)
{
    return media == 0 ? e->profiles->audio_registry : media == 1 ? e->profiles->video_registry : nullptr;
}

// The same choice on the playback side. Since the registry is picked before registry_call runs,
// that function needs no notion of capture or playback.
mmfw_source_registry* playback_registry(engine_context* e, int32_t media)
{
    return media == 0 ? e->playback->audio_registry : media == 1 ? e->playback->video_registry : nullptr;
}

// Returns the handle at a list position, or 0 when there is none. With three sources, indexes 0 to
// 2 give handles and 3 or -1 give 0. The list is fetched anew on each call, so an index means the
// same source only as long as the registry's list does not change.
uint64_t entry_at(mmfw_source_registry* registry, int32_t index)
{
    if (index < 0)
        return 0;
    const std::vector<uint64_t> list = mmfw_source_registry_list(registry);
    return static_cast<uint64_t>(index) < list.size() ? list[index] : 0;
}

// Finds the list position of the registry's current source by comparing ids. It returns -2 when
// the registry cannot name a current source and -1 when the named one is not in the list.
// registry_call refuses only the first and answers -1 as a regular index.
int32_t selected_index(mmfw_source_registry* registry)
{
    netxid current{};
    if (mmfw_source_registry_get_current(registry, &current) != 0)
        return -2;
    const std::vector<uint64_t> list = mmfw_source_registry_list(registry);
    for (size_t i = 0; i < list.size(); ++i) {
        netxid id{};
        // A source that cannot be acquired or gives no id is passed over and the search goes on.
        // The ids are compared only after get_id succeeded.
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
    // Some of these operations require no more than the media word, so index may be mere zero
    // fill. Only the cases whose rows ask for an engine_media_index may use it.
    const auto q = request_as<engine_media_index>(request, length);
    const int32_t media = q.media;
    if (!registry)
        return netresult_refused;
    switch (op) {
    case engine_control_source_count: {
        // A registry that has no list is refused, which keeps it distinct from a list with zero
        // entries.
        if (!registry->list)
            return netresult_refused;
        engine_count_answer a{};
        a.media = media;
        a.count = mmfw_source_registry_list(registry).size();
        write(answer, 0, a);
        return netresult_ok;
    }
    case engine_control_source_name: {
        // The media word is written before the lookup, so it is in the answer even when the call
        // is then refused.
        write(answer, 0, media);
        const uint64_t handle = entry_at(registry, q.index);
        return with_source(handle, [&](mmfw_source_ops& ops, mmfw_source* s) {
            // The name is first read into a local buffer, because the answer's text field may have
            // another size than the 1024 bytes offered to the source.
            char text[1024];
            netbuf name{};
            name.data = reinterpret_cast<uint8_t*>(text);
            name.capacity = sizeof text;
            if (ops.get_display_name(s, &name) != 0)
                return -1;
            engine_text_answer* a = reinterpret_cast<engine_text_answer*>(answer);
            a->value = 0;
            // The length is what was copied after cutting the name to the text field. No
            // terminator is added, so a reader has to go by this length.
            a->length = std::min<uint64_t>(name.length, sizeof a->text);
            std::memcpy(a->text, text, a->length);
            return 0;
        });
    }
    case engine_control_source_id: {
        write(answer, 0, media);
        const uint64_t handle = entry_at(registry, q.index);
        return with_source(handle, [&](mmfw_source_ops& ops, mmfw_source* s) {
            // The id is collected in a local answer and written only on success. A failed call
            // leaves just the media word behind.
            engine_media_id a{media, {}};
            if (ops.get_id(s, &a.id) != 0)
                return -1;
            write(answer, 0, a);
            return 0;
        });
    }
    case engine_control_source_selected: {
        // An index of -1 is still a successful answer: the current source exists as an id but no
        // listed source carries it.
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
        // Only -1 stands for selecting no source. Another negative index such as -2 goes to
        // entry_at, which gives handle 0, and with_source then refuses it.
        if (index == -1) {
            netxid_from_str(&id, MMFW_NO_SOURCE_ID);
        } else if (with_source(entry_at(registry, index),
                               [&](mmfw_source_ops& ops, mmfw_source* s) { return ops.get_id(s, &id); }) != 0) {
            return netresult_refused;
        }
        return mmfw_source_registry_select(registry, &id) == 0 ? netresult_ok : netresult_refused;
    }
    // Every code without a case of its own ends here and would be run as a selection by id. A new
    // row that leads to registry_call therefore needs its own case above.
    default: { // engine_control_select_capture
        const auto r = request_as<engine_media_id>(request, length);
        return mmfw_source_registry_select(registry, &r.id) == 0 ? netresult_ok : netresult_refused;
    }
    }
}

// Capture source by id (0x5423-0x5428).
int32_t by_id(engine_context* e, int32_t media, const netxid& id, const auto& fn)
{
    // Only capture registries are searched. A media value other than 0 or 1 is refused before the
    // id is looked up, and fn runs while with_source holds the source.
    mmfw_source_registry* registry = capture_registry(e, media);
    if (!registry)
        return netresult_refused;
    return with_source(mmfw_source_registry_find(registry, id.raw, 1), fn);
}

// Codec catalogue: count, usable count, descriptor, selection, write-back.
int32_t codec_count(int video, uint32_t direction, bool usable)
{
    // The video argument is the media value, 0 or 1. Without usable the size of the catalogue is
    // the answer and no descriptor is read.
    const uint32_t n = netcodec_count(video, direction);
    if (!usable)
        return static_cast<int32_t>(n);
    // For audio encoders the catalogue counts the available entries itself. The other three
    // combinations are counted below, one descriptor at a time.
    if (!video && direction == NETCODEC_ENCODER)
        return static_cast<int32_t>(netcodec_audio_count_available(direction));
    // One buffer serves both media, so an audio descriptor must never become larger than a video
    // descriptor.
    uint8_t d[NETCODEC_VIDEO_SIZE];
    int32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const int r = video ? netcodec_get_video(static_cast<int32_t>(i), direction, d)
                            : netcodec_get_audio(static_cast<int32_t>(i), direction, d);
        // A single entry that cannot be read makes the whole answer 0; the count reached so far is
        // dropped.
        if (r != 0)
            return 0;
        int32_t usable = 0;
        std::memcpy(&usable, d + 4, sizeof usable); // a descriptor's second word: usable
        // Any non-zero word adds exactly one, so words of 1, 0 and 4 count as two usable entries.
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
    // A write is exempt because its request is a descriptor record, whose first word is no media.
    // Testing it here would turn away valid records.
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
        // Clearing everything after the index leaves the part of the other medium at zero. A video
        // entry thus comes back with an empty audio part, which codec_op::write asks for when the
        // record is sent back.
        std::memset(reinterpret_cast<uint8_t*>(answer) + sizeof a->index, 0, sizeof *a - sizeof a->index);
        // The index is -1 until the catalogue has delivered the descriptor. A refused call
        // therefore leaves a record that cannot be mistaken for entry 0.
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
        // The cast to unsigned lets one comparison cover both ends: -1 becomes 4294967295 and
        // fails like any index at or past the count.
        if (static_cast<uint32_t>(index) >= netcodec_count(media, direction))
            return netresult_bad_argument;
        // The choice is kept in the engine's configuration and in that of the part using it,
        // profiles for encoders and playback for decoders. config_lock stays held while the second
        // lock is taken, so two selections cannot leave the copies different. Code that needs both
        // locks must take them in this order.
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
        // The descriptors are byte arrays, so their first word is copied out and not read through
        // an int32_t pointer, which would assume an alignment.
        const auto first_word = [](const uint8_t* descriptor) {
            int32_t v;
            std::memcpy(&v, descriptor, sizeof v);
            return v;
        };
        // A record with both parts still zero is refused as well, because its video part has to
        // start with a non-zero word.
        if (first_word(r.audio) != 0 || first_word(r.video) == 0)
            return netresult_refused;
        return netcodec_write_video(r.index, direction, r.video) == 0 ? netresult_ok : netresult_refused;
    }
    }
}

// 0x5449, 0x544A: the settled receive audio format and video mode.
int32_t settled(unsigned slot, uint64_t answer, uint64_t size)
{
    // Cleared first, so netresult_no comes with zeros and not with whatever the caller's memory
    // held before.
    std::memset(reinterpret_cast<void*>(answer), 0, size);
    // The setting is loaded into this local copy and reaches the answer only when the load
    // succeeded. The size passed in must not exceed these 16 bytes.
    uint8_t value[16] = {};
    if (local_media_settings_load(local_media_settings_current.load(), slot, value, size) != netresult_ok)
        return netresult_no;
    std::memcpy(reinterpret_cast<void*>(answer), value, size);
    return netresult_ok;
}

int32_t convert_frame(engine_context* e, const void* request, uint64_t length, uint64_t answer)
{
    // An empty answer is written before any check, so each refusal below leaves address 0 and size
    // 0.
    write(answer, 0, engine_convert_answer{});
    const auto q = request_as<engine_convert_request>(request, length);
    if (q.one != 1)
        return netresult_refused;
    const uint32_t in_fourcc = q.in_fourcc;
    const uint32_t out_fourcc = q.out_fourcc;
    const mmfw_crop crop = same_bytes<mmfw_crop>(q.crop);
    const mmfw_size in_size = same_bytes<mmfw_size>(q.in_size);
    const mmfw_size out_size = same_bytes<mmfw_size>(q.out_size);
    // The span only points at the caller's frame. That memory has to stay valid until the
    // conversion has returned.
    const netspan frame{q.frame_size, reinterpret_cast<const void*>(q.frame_address)};
    // The frame must hold what its format and size need; the converter checks
    // that too, but a caller's wrong size must never reach the memory.
    const uint64_t need = mmfw_libyuv_build_output_buffer_size(in_fourcc, &in_size);
    // A need of 0 must be refused on its own: compared with it, every frame length would pass,
    // even an empty one.
    if (!frame.data || need == 0 || frame.length < need)
        return netresult_refused;
    // The larger depth of the two formats is used. Converting from 12 to 32 bits per pixel passes
    // 32, and so does the opposite direction.
    const uint32_t bpp = std::max(netfourcc_bits_per_pixel(in_fourcc), netfourcc_bits_per_pixel(out_fourcc));
    profile_work_buffer buffer;
    {
        // Only the address and size are copied under the lock, so a long conversion does not block
        // work_buffers. If the buffers are replaced meanwhile, this call goes on with the pair it
        // copied, whose memory must still be there.
        std::lock_guard<std::mutex> hold(e->buffers_lock);
        buffer = e->buffers[0];
    }
    // The span describes the destination. When no work buffer has been set its address is 0 and
    // the converter gets null instead. In both cases the answer names the address from the result,
    // and that is where the caller finds the picture.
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
    // A start is also a restart. The result of the stop is dropped and only the start is reported,
    // so after a failed start the earlier run has ended too.
    engine_standalone_stop_one(e, media);
    const auto q = request_as<engine_standalone_request>(request, length);
    return engine_standalone_start(e, media, &q.source);
}

// One call as its handler sees it.
struct control_call {
    // Never null inside a handler, as engine_on_control_call refuses the call before that.
    engine_context* e;
    uint32_t code;
    const void* request;  // at least the row's size when the row has one
    uint64_t length;
    // The caller's answer memory as a plain address. No size comes with it, so each handler must
    // write only what its code's answer holds.
    uint64_t answer;
    const engine_channel_table* table; // a channel-table row's checked table, else null

    // This is a view of the caller's bytes, not a copy. It may be used only by handlers whose rows
    // demand a whole engine_session_desc.
    const engine_session_desc* desc() const { return static_cast<const engine_session_desc*>(request); }
    template <typename R>
    R as() const
    {
        return request_as<R>(request, length);
    }
};

// A code, the smallest request it reads (0: it reads none) and its handler.
// A channel-table row's request is walked by its count, so its length must
// also agree with that count.
struct control_row {
    uint32_t code;
    uint64_t size;
    // A plain function pointer keeps the row usable in a constant expression, which lets the
    // compiler check the whole table.
    int32_t (*run)(const control_call&);
    bool channel_table = false;
};

int32_t video_output(const control_call& c)
{
    std::lock_guard<std::mutex> hold(c.e->playback->lock);
    // The copied size is that of the playback field while the row checks for engine_video_output.
    // The two types have to stay the same size.
    std::memcpy(&c.e->playback->output, c.request, sizeof c.e->playback->output);
    return netresult_ok;
}

int32_t output_value(const control_call& c)
{
    std::lock_guard<std::mutex> hold(c.e->playback->lock);
    c.e->playback->output_value = c.as<uint64_t>();
    return netresult_ok;
}

int32_t work_buffers(const control_call& c)
{
    // The request is read once into a local copy, so both places below receive the same two
    // buffers. Their locks are taken one after the other and never together, which means a reader
    // may briefly see the new pair in one place and the old in the other.
    profile_work_buffer b[2];
    std::memcpy(b, c.request, sizeof b);
    {
        std::lock_guard<std::mutex> hold(c.e->buffers_lock);
        std::memcpy(c.e->buffers, b, sizeof b);
    }
    std::lock_guard<std::mutex> hold(c.e->profiles->lock);
    std::memcpy(c.e->profiles->config.buffers, b, sizeof b);
    return netresult_ok;
}

int32_t received_frames(const control_call& c) { return engine_push_received(c.e, c.request, c.answer); }

int32_t provider_frames(const control_call& c)
{
    const auto q = c.as<engine_provider_frames_request>();
    return engine_provider_push(c.e, q.media, &q.stream, c.answer);
}

int32_t provider_pending(const control_call& c)
{
    const auto q = c.as<engine_media_id>();
    return profile_input_pending(c.e->profiles, q.media, &q.id);
}

int32_t bind_old_peer(const control_call&)
{
    // The incompatibility reaches the application as an error event. The call itself returns
    // netresult_ok because the message has been handled, and nothing in the descriptor is read.
    engine_post_error(engine_event_error, 0, 0, "The application versions are incompatible",
                      "Please update the application to the latest version");
    return netresult_ok;
}

// These four handlers use the checked table and not the raw request. It is set only for rows
// marked as channel_table, so a new handler of this kind needs that mark.
int32_t bind_offer(const control_call& c) { return engine_start_connection(c.e, c.table); }
int32_t bind_answer(const control_call& c) { return engine_on_bind_answer(c.e, c.table); }
int32_t bind_confirm(const control_call& c) { return engine_on_bind_confirm(c.e, c.table); }
int32_t bind_rate_advice(const control_call& c) { return engine_on_rate_advice(c.e, c.table); }
// Shared by the refused, failed and dropped messages. The code is passed along because it is all
// that tells them apart.
int32_t peer_end(const control_call& c) { return engine_on_peer_end(c.e, c.desc(), c.code); }

int32_t peer_broadcast_started(const control_call& c)
{
    engine_post_event(engine_event_peer_broadcast_started, c.desc(), sizeof *c.desc());
    return netresult_ok;
}

int32_t peer_broadcast_stopped(const control_call& c) { return engine_on_peer_broadcast_stopped(c.e, c.desc()); }

int32_t refill_registry(const control_call& c)
{
    const auto q = c.as<engine_media_side>();
    // An unknown side or media gives null, which is not refused here. The refill then counts as
    // done and only discovery is stopped and started again.
    mmfw_source_registry* registry = q.side == 0   ? capture_registry(c.e, q.media)
                                     : q.side == 1 ? playback_registry(c.e, q.media)
                                                   : nullptr;
    // Discovery stops while the registry is refilled and then announces
    // every device and display again, which puts the refilled
    // registry's devices back (the others list theirs once).
    const int stopped = c.e->device_monitor ? mmfw_device_monitor_stop() : 0;
    // With a negative result discovery may still be running, so the registry is left as it is.
    if (stopped < 0)
        return netresult_refused;
    const bool refilled = !registry || mmfw_source_registry_populate(registry) == 0;
    // The restart is a statement of its own, so it also happens after a failed refill; joined to
    // the line above with &&, it would be skipped. Without a device monitor stopped is 0 and
    // nothing is started.
    const bool restarted = stopped == 0 || mmfw_device_monitor_start() == 0;
    return refilled && restarted ? netresult_ok : netresult_refused;
}

int32_t capture_call(const control_call& c)
{
    // Each request of this family begins with the media word, so it can be read before the
    // operation is known.
    return registry_call(capture_registry(c.e, c.as<int32_t>()), c.code, c.request, c.length, c.answer);
}

// The code is shifted by the distance between the two families. engine_control_playback_name lies
// one past engine_control_playback_count and so becomes engine_control_source_name. This holds
// only while both families keep their seven codes in the same order.
int32_t playback_call(const control_call& c)
{
    // The same operations, named by their capture code.
    return registry_call(playback_registry(c.e, c.as<int32_t>()),
                         c.code - engine_control_playback_count + engine_control_source_count, c.request, c.length,
                         c.answer);
}

int32_t source_query(const control_call& c)
{
    // The value query requires only an engine_media_index, so word may be zero fill there. It is
    // used for the text query alone.
    const auto q = c.as<engine_media_index_word>();
    mmfw_source_registry* registry = capture_registry(c.e, q.media);
    if (!registry)
        return netresult_refused;
    write(c.answer, 0, q.media);
    return with_source(entry_at(registry, q.index), [&](mmfw_source_ops& ops, mmfw_source* s) {
        if (c.code == engine_control_source_value) {
            uint64_t v = 0;
            const int r = ops.query_value(s, &v);
            // The value is written whether or not the query succeeded. Unless the source set it, a
            // failed query answers 0.
            write(c.answer, offsetof(engine_count_answer, count), v);
            return r;
        }
        engine_text_answer* a = reinterpret_cast<engine_text_answer*>(c.answer);
        // Both fields are cleared before the source is asked, so a query that fails without
        // writing leaves an empty text.
        a->value = 0;
        a->length = 0;
        return ops.query_text(s, q.word, a);
    });
}

// The two codes served by this keep their rows so the range has no gap. Callers get
// netresult_unsupported, not the netresult_not_mine of a code outside the range.
int32_t unsupported(const control_call&) { return netresult_unsupported; }

int32_t mode_count(const control_call& c)
{
    const auto q = c.as<engine_media_id>();
    write(c.answer, 0, q.media);
    return by_id(c.e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
        uint64_t n = 0;
        const int r = ops.get_format_count(s, &n);
        // Written even when the source reports a failure, so the count is then 0 unless the source
        // changed it.
        write(c.answer, offsetof(engine_count_answer, count), n);
        return r;
    });
}

int32_t mode_at(const control_call& c)
{
    const auto q = c.as<engine_mode_request>();
    return by_id(c.e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
        uint8_t mode[sizeof(netvideo_mode)] = {};
        // Goes in as the room available and comes back as the size the source reports.
        uint64_t size = sizeof mode;
        if (ops.get_format_at(s, q.index, mode, &size) != 0)
            return -1;
        // The copy is limited to the local buffer in case the reported size is larger. The
        // answer's size field still receives the reported value.
        std::memcpy(reinterpret_cast<uint8_t*>(c.answer) + MODE_AT, mode, std::min<uint64_t>(size, sizeof mode));
        write(c.answer, offsetof(engine_mode_record, size), size);
        return 0;
    });
}

int32_t mode_set(const control_call& c)
{
    const auto q = c.as<engine_mode_record>();
    // The size comes from the caller and decides how many bytes set_blob reads from the local
    // record. 1028 is the last value accepted; 1029 would reach into the size field.
    if (q.size > MODE_ROOM)
        return netresult_bad_argument;
    return by_id(c.e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
        return ops.set_blob(s, reinterpret_cast<const uint8_t*>(&q) + MODE_AT, q.size);
    });
}

int32_t mode_stored(const control_call& c)
{
    // The stored bytes go to the answer's mode field only when they fit
    // there (the 1028 bytes before the size field).
    const auto q = c.as<engine_media_id>();
    // Unlike mode_at, this writes nothing to the size field, so the answer does not tell how many
    // bytes were stored.
    return by_id(c.e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
        return ops.get_blob(s, reinterpret_cast<uint8_t*>(c.answer) + MODE_AT, MODE_ROOM);
    });
}

int32_t format_by_id(const control_call& c)
{
    const bool audio = c.code == engine_control_audio_format;
    const auto q = c.as<engine_media_id>();
    // The code decides whether an audio format or a video mode is written to the answer. A request
    // with the other media is refused, so the caller's memory is filled with the type it was meant
    // for.
    if (q.media != (audio ? ENGINE_MEDIA_AUDIO : ENGINE_MEDIA_VIDEO))
        return netresult_bad_argument;
    return by_id(c.e, q.media, q.id, [&](mmfw_source_ops& ops, mmfw_source* s) {
        return audio ? ops.get_value(s, MMFW_KEY_AUDIO_FORMAT, reinterpret_cast<void*>(c.answer),
                                     sizeof(netaudio_format))
                     : ops.get_value(s, MMFW_KEY_CURRENT_MODE, reinterpret_cast<void*>(c.answer),
                                     sizeof(netvideo_mode));
    });
}

// The virtual source handlers pass the raw request on without its length. The size in their table
// rows is therefore the only length check made on this side.
int32_t add_virtual_audio(const control_call& c) { return engine_add_virtual_audio(c.e, c.request); }
int32_t update_virtual_audio(const control_call& c) { return engine_update_virtual_audio(c.e, c.request); }
int32_t remove_virtual_audio(const control_call& c) { return engine_remove_virtual(c.e, ENGINE_MEDIA_AUDIO, c.request); }
int32_t add_virtual_video(const control_call& c) { return engine_add_virtual_video(c.e, c.request); }
int32_t update_virtual_video(const control_call& c) { return engine_update_virtual_video(c.e, c.request); }
int32_t remove_virtual_video(const control_call& c) { return engine_remove_virtual(c.e, ENGINE_MEDIA_VIDEO, c.request); }

template <int32_t media>
int32_t standalone_start(const control_call& c)
{
    // The four arguments select the plain function of the same name and not this template, which
    // takes a single control_call.
    return standalone_start(c.e, media, c.request, c.length);
}

template <int32_t media>
int32_t standalone_stop(const control_call& c)
{
    return engine_standalone_stop_one(c.e, media);
}

// Serves the getters, which have no request, as well as the setters. The code tells them apart,
// and the length is not passed on, so the row's size has to cover all that is read.
int32_t picture(const control_call& c) { return engine_picture_control(c.e, c.code, c.request, c.answer); }

template <uint32_t direction, codec_op op>
int32_t codec(const control_call& c)
{
    // Direction and operation are template arguments, so each catalogue row gets a function of its
    // own with the plain handler signature.
    return codec_call(c.e, direction, op, c.request, c.length, c.answer);
}

int32_t convert_frame(const control_call& c) { return convert_frame(c.e, c.request, c.length, c.answer); }

int32_t receive_format(const control_call& c)
{
    return settled(local_media_receive_format, c.answer, sizeof(netaudio_format));
}

int32_t receive_mode(const control_call& c) { return settled(local_media_receive_mode, c.answer, sizeof(netvideo_mode)); }

constexpr uint64_t MEDIA_WORD = sizeof(int32_t);
constexpr uint64_t SESSION = sizeof(engine_session_desc);
constexpr uint64_t TABLE = sizeof(engine_channel_table);
constexpr uint64_t COLOR = sizeof(engine_color_balance_record);
// There is no request struct for virtual audio, so the size is spelled out: 8 leading bytes and
// then the record, as in the video request.
constexpr uint64_t VIRTUAL_AUDIO = 8 + ENGINE_VIRTUAL_AUDIO_RECORD;
constexpr uint64_t VIRTUAL_VIDEO = sizeof(engine_virtual_source_request);
constexpr uint64_t DESCRIPTOR = sizeof(engine_descriptor_record);
constexpr uint32_t ENCODER = NETCODEC_ENCODER;
constexpr uint32_t DECODER = NETCODEC_DECODER;

// Every code of the range in code order, so a code finds its row by its
// distance from the first.
constexpr control_row CONTROL_ROWS[] = {
    {engine_control_video_output, sizeof(engine_video_output), video_output},
    {engine_control_output_value, sizeof(uint64_t), output_value},
    {engine_control_work_buffers, sizeof(engine_work_buffers), work_buffers},
    {engine_control_received_frames, sizeof(engine_provider_frames_request), received_frames},
    {engine_control_provider_frames, sizeof(engine_provider_frames_request), provider_frames},
    {engine_control_provider_pending, sizeof(engine_media_id), provider_pending},
    {engine_control_bind_old_peer, SESSION, bind_old_peer},
    {engine_control_bind_offer, TABLE, bind_offer, true},
    {engine_control_bind_answer, TABLE, bind_answer, true},
    {engine_control_bind_confirm, TABLE, bind_confirm, true},
    {engine_control_bind_refused, SESSION, peer_end},
    {engine_control_bind_failed, SESSION, peer_end},
    {engine_control_bind_rate_advice, TABLE, bind_rate_advice, true},
    {engine_control_peer_broadcast_started, SESSION, peer_broadcast_started},
    {engine_control_peer_broadcast_stopped, SESSION, peer_broadcast_stopped},
    {engine_control_bind_dropped, SESSION, peer_end},
    {engine_control_refill_registry, sizeof(engine_media_side), refill_registry},
    {engine_control_source_count, MEDIA_WORD, capture_call},
    {engine_control_source_name, sizeof(engine_media_index), capture_call},
    {engine_control_source_id, sizeof(engine_media_index), capture_call},
    {engine_control_source_selected, MEDIA_WORD, capture_call},
    {engine_control_source_current, MEDIA_WORD, capture_call},
    {engine_control_select_capture_index, sizeof(engine_media_index), capture_call},
    {engine_control_select_capture, sizeof(engine_media_id), capture_call},
    {engine_control_playback_count, MEDIA_WORD, playback_call},
    {engine_control_playback_name, sizeof(engine_media_index), playback_call},
    {engine_control_playback_id, sizeof(engine_media_index), playback_call},
    {engine_control_playback_selected, MEDIA_WORD, playback_call},
    {engine_control_playback_current, MEDIA_WORD, playback_call},
    {engine_control_select_playback_index, sizeof(engine_media_index), playback_call},
    {engine_control_select_playback, sizeof(engine_media_id), playback_call},
    {engine_control_source_value, sizeof(engine_media_index), source_query},
    {engine_control_source_text, sizeof(engine_media_index_word), source_query},
    {engine_control_unsupported_first, 0, unsupported},
    {engine_control_unsupported_second, 0, unsupported},
    {engine_control_mode_count, sizeof(engine_media_id), mode_count},
    {engine_control_mode_at, sizeof(engine_mode_request), mode_at},
    {engine_control_mode_set, sizeof(engine_mode_record), mode_set},
    {engine_control_mode_stored, sizeof(engine_media_id), mode_stored},
    {engine_control_audio_format, sizeof(engine_media_id), format_by_id},
    {engine_control_current_mode, sizeof(engine_media_id), format_by_id},
    {engine_control_add_virtual_audio, VIRTUAL_AUDIO, add_virtual_audio},
    {engine_control_update_virtual_audio, VIRTUAL_AUDIO, update_virtual_audio},
    {engine_control_remove_virtual_audio, VIRTUAL_AUDIO, remove_virtual_audio},
    {engine_control_add_virtual_video, VIRTUAL_VIDEO, add_virtual_video},
    {engine_control_update_virtual_video, VIRTUAL_VIDEO, update_virtual_video},
    {engine_control_remove_virtual_video, VIRTUAL_VIDEO, remove_virtual_video},
    {engine_control_standalone_audio_start, sizeof(engine_standalone_request), standalone_start<ENGINE_MEDIA_AUDIO>},
    {engine_control_standalone_audio_stop, 0, standalone_stop<ENGINE_MEDIA_AUDIO>},
    {engine_control_standalone_video_start, sizeof(engine_standalone_request), standalone_start<ENGINE_MEDIA_VIDEO>},
    {engine_control_standalone_video_stop, 0, standalone_stop<ENGINE_MEDIA_VIDEO>},
    {engine_control_get_brightness, 0, picture},
    {engine_control_get_contrast, 0, picture},
    {engine_control_get_saturation, 0, picture},
    {engine_control_get_hue, 0, picture},
    {engine_control_brightness, COLOR, picture},
    {engine_control_contrast, COLOR, picture},
    {engine_control_saturation, COLOR, picture},
    {engine_control_hue, COLOR, picture},
    {engine_control_picture_scale, sizeof(engine_scale_record), picture},
    {engine_control_force_aspect, sizeof(engine_aspect_record), picture},
    {engine_control_encoder_count, MEDIA_WORD, codec<ENCODER, codec_op::count>},
    {engine_control_usable_encoders, MEDIA_WORD, codec<ENCODER, codec_op::usable>},
    {engine_control_encoder_at, sizeof(engine_media_index), codec<ENCODER, codec_op::at>},
    {engine_control_preferred_encoder, sizeof(engine_media_index), codec<ENCODER, codec_op::select>},
    {engine_control_encoder_write, DESCRIPTOR, codec<ENCODER, codec_op::write>},
    {engine_control_decoder_count, MEDIA_WORD, codec<DECODER, codec_op::count>},
    {engine_control_usable_decoders, MEDIA_WORD, codec<DECODER, codec_op::usable>},
    {engine_control_decoder_at, sizeof(engine_media_index), codec<DECODER, codec_op::at>},
    {engine_control_preferred_decoder, sizeof(engine_media_index), codec<DECODER, codec_op::select>},
    {engine_control_decoder_write, DESCRIPTOR, codec<DECODER, codec_op::write>},
    {engine_control_render_rectangle, sizeof(engine_rectangle_record), picture},
    {engine_control_convert_frame, sizeof(engine_convert_request), convert_frame},
    {engine_control_receive_format, 0, receive_format},
    {engine_control_receive_mode, 0, receive_mode},
};

// Compares row i with the first code plus i while compiling. If the row at position 3 were
// missing, position 3 would hold the first code plus 4 and the build would stop. A row missing at
// the very end passes the loop, which is why the number of rows is compared too.
constexpr bool rows_follow_the_codes()
{
    for (uint32_t i = 0; i < std::size(CONTROL_ROWS); ++i)
        if (CONTROL_ROWS[i].code != ENGINE_CONTROL_FIRST + i)
            return false;
    return std::size(CONTROL_ROWS) == ENGINE_CONTROL_LAST - ENGINE_CONTROL_FIRST + 1;
}
static_assert(rows_follow_the_codes(), "one row for each control code, in code order");

const control_row* row_of(uint32_t code)
{
    // The range has to be checked before the subtraction below, which would wrap for a smaller
    // code and index far outside the table.
    if (code < ENGINE_CONTROL_FIRST || code > ENGINE_CONTROL_LAST)
        return nullptr;
    return &CONTROL_ROWS[code - ENGINE_CONTROL_FIRST];
}

} // namespace

uint64_t engine_control_request_size(uint32_t code)
{
    const control_row* row = row_of(code);
    // 0 has two meanings here: the code reads no request, or it lies outside the range. A caller
    // cannot tell them apart by this value.
    return row ? row->size : 0;
}

int32_t engine_on_control_call(uint32_t code, const void* request, uint64_t length, uint64_t answer, uint64_t extra,
                               void** words)
{
    (void)extra;
    // The first word is read before anything is checked, so words must point to at least one
    // entry, even for a code that is not handled here.
    auto* e = static_cast<engine_context*>(words[0]);
    const control_row* row = row_of(code);
    // The code is tested before the engine, so a code outside the range gets netresult_not_mine
    // even when there is no engine.
    if (!row)
        return netresult_not_mine;
    if (!e)
        return netresult_refused;
    // A row of size 0 skips both tests, so its request may be null. Longer requests than the row
    // asks for are accepted.
    if (row->size && (!request || length < row->size))
        return netresult_bad_argument;
    const engine_channel_table* table = nullptr;
    // This comes after the size test, so the fixed part of the table is known to be present when
    // its count is read.
    if (row->channel_table) {
        // A peer's table is walked by its count: its length must agree.
        table = engine_channel_table_view(request, length);
        if (!table)
            return netresult_bad_argument;
    }
    // The bundle exists only for the duration of this call, so a handler must not keep a reference
    // to it. For rows without a channel table its table is null.
    return row->run(control_call{e, code, request, length, answer, table});
}
