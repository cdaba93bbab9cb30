/*
 * Packs the windows' requests into fixed-layout records, emits them on one control signal through
 * answer_of, and turns each reply into a plain value or a fallback. The call overloads add the
 * sizes and reduce the answer to true or false, while small helpers convert ids between their raw
 * and normalized forms. Longer routines chain these wrappers: the source list refresh, the encoder
 * profile check and write-back, which walk the same catalogue range, and the receiving sources,
 * which are added before they are selected. The Wayland display and the node attribute take other
 * routes, to the media framework and to the core's command queue.
 */
#include "services/engine_wrappers.h"

#include <algorithm>
#include <cstring>

#include "deam_host.h"
#include "engine_control.h"
#include "mmfw_device.h"
#include "platform/wayland_display.h"
#include "net/binding_names.h"
#include "net/node_service.h"
#include "runtime/netpool.h"
#include "runtime/netsignal.h"
#include "services/core_link.h"
#include "base/text_utils.h"

namespace {

// The audio form of a device record ends after its sample format and the
// words before the test wave: what a virtual audio request carries.
constexpr size_t virtual_audio_record_size = offsetof(mmfw_device_record, audio.index);
// The request is an 8-byte head and the first 2264 bytes of the record, 2272 in all. A change to
// the fields before audio.index moves the cut and stops the build here, rather than sending a
// request of another length.
static_assert(8 + virtual_audio_record_size == 2272, "virtual audio request layout");

// The request carries a device record's virtual video form, which ends with
// its third mode.
static_assert(offsetof(mmfw_device_record, virt.third) + sizeof(netvideo_mode) ==
                  sizeof(engine_virtual_source_request::record),
              "the virtual source request carries one virtual video record");

// One call on the engine control signal: the engine's answer, or
// engine_call_skipped without the daemon host (no call is made).
int32_t answer_of(uint32_t code, const void* request, uint64_t length, void* answer = nullptr,
                  uint64_t answer_length = 0)
{
    if (!core_host_exists())
        return engine_call_skipped;
    netxid signal{};
    netxid_from_str(&signal, ENGINE_CONTROL_SIGNAL);
    // The buffer and its size travel as addresses in integer arguments, so both must stay alive
    // until the emit returns. room is a local that is not read afterwards: a caller does not learn
    // how much was written, and so starts from a zeroed answer.
    uint64_t room = answer_length;
    return netsignal_emit(&signal, code, request, length, reinterpret_cast<uint64_t>(answer),
                          reinterpret_cast<uint64_t>(&room));
}

// The same; false without the daemon host or on a negative answer.
bool call(uint32_t code, const void* request, uint64_t length, void* answer = nullptr, uint64_t answer_length = 0)
{
    // Zero and positive answers both count as success. engine_call_skipped is INT32_MIN, so this
    // one comparison also covers the case without a host.
    return answer_of(code, request, length, answer, answer_length) >= 0;
}

// Sends the object's own bytes, so Request must be a flat record or an array, not a container or a
// pointer. A double[2], for example, goes out as 16 bytes.
template <class Request> bool call(uint32_t code, const Request& request)
{
    return call(code, &request, sizeof request);
}

// The third argument must be an lvalue to fill. A temporary such as request.size() cannot bind to
// Answer&, which is what sends calls with a pointer and a length to the first overload; a typed
// pointer with a named length variable would pick this template instead.
template <class Request, class Answer> bool call(uint32_t code, const Request& request, Answer& answer)
{
    return call(code, &request, sizeof request, &answer, sizeof answer);
}

// The copy length is that of the raw name, so x.raw must be at least as large. The normalized id
// leaves by value, and nothing refers to the local x afterwards.
netxid id_record(const ZTRawName& raw)
{
    netxid x{};
    std::memcpy(x.raw, raw.data(), raw.size());
    return *netxid_normalize(&x);
}

// The reverse of id_record, but without normalizing: the engine's bytes are taken as they come.
ZTRawName raw_of(const netxid& x)
{
    ZTRawName raw;
    std::memcpy(raw.data(), x.raw, raw.size());
    return raw;
}

engine_media_id media_id(int32_t media, const ZTRawName& id)
{
    engine_media_id request{};
    request.media = media;
    request.id = id_record(id);
    return request;
}

// The request is the bare 4-byte media value. A result of 0 stands for an empty list as well as
// for a failed call, and callers cannot tell the two apart.
uint64_t count_of(uint32_t code, int32_t media)
{
    engine_count_answer answer{};
    return call(code, media, answer) ? answer.count : 0;
}

ZTRawName id_answer(uint32_t code, const void* request, uint64_t length)
{
    engine_media_id answer{};
    return call(code, request, length, &answer, sizeof answer) ? raw_of(answer.id) : no_source_id;
}

int picture_value(uint32_t code, const ZTPictureValue& value)
{
    engine_color_balance_record request{};
    // The 32 bytes of the control's value go into given; the rest of the record stays zero.
    std::memcpy(&request.given, &value, sizeof value);
    return call(code, request) ? 0 : -1;
}

// The first int32 of each half: both zero when the catalogue has no entry.
bool pair_is_empty(const ZTCodecPair& pair)
{
    // Both halves are byte storage, so the words are read with memcpy instead of through a cast
    // pointer, which could be misaligned. One nonzero word is enough for an entry: audio 0 with
    // video 7 is not empty.
    int32_t audio = 0;
    int32_t video = 0;
    std::memcpy(&audio, pair.first.data(), sizeof audio);
    std::memcpy(&video, pair.second.data(), sizeof video);
    return audio == 0 && video == 0;
}

// The most sources of a kind, and modes of a source, a refresh reads: a
// count beyond any device list the engine can hold ends the walk there.
constexpr uint64_t source_list_max = 4096;

// Bytes 856 to 903 of a video codec descriptor: two 64-bit values and the
// minimum and maximum modes of its use.
constexpr size_t video_usage_block = 856;

// The profile's binary uuid is compared as hex text. index goes into the entry's identifier, so it
// must be the catalogue index and not the position among the usable encoders.
bool profile_matches(const ZTVideoEncoderProfile& profile, const ZTCodecPair& pair, int32_t index)
{
    return bytes_to_hex(profile.uuid.data(), profile.uuid.size()) == codec_entry_uuid(pair.second, index);
}

// The usable video encoders are the catalogue's last `usable` entries.
int32_t first_usable_video_encoder(uint64_t usable)
{
    // With 12 entries of which 3 are usable the result is 9, and the walk covers 9, 10 and 11.
    // This holds only while usable is not above the total, which is asked from the engine anew
    // here.
    return static_cast<int32_t>(encoder_count(ENGINE_MEDIA_VIDEO) - usable);
}

} // namespace

void set_session_parameters(const uint8_t a[16], uint64_t value, const uint8_t b[16])
{
    engine_video_output request{};
    // The lengths come from the request's fields: a and b are plain pointers in here, so sizeof on
    // them would give a pointer's size. Neither may be null.
    std::memcpy(request.a, a, sizeof request.a);
    request.window = value;
    std::memcpy(request.b, b, sizeof request.b);
    call(engine_control_video_output, request);
}

void set_output_value(uint64_t value)
{
    call(engine_control_output_value, value);
}

void set_video_display(void* display)
{
    // This does not pass through answer_of, so it takes effect with or without the daemon host.
    mmfw_wayland_set_display(display);
}

uint64_t media_source_count(int32_t kind)
{
    return count_of(engine_control_source_count, kind);
}

std::string media_source_name(int32_t kind, int32_t index)
{
    const engine_media_index request{kind, index};
    engine_text_answer answer{};
    if (!call(engine_control_source_name, request, answer))
        return {};
    // The answer's length word is the engine's: never read past its text.
    const auto length = static_cast<size_t>(std::min<uint64_t>(answer.length, sizeof answer.text));
    return std::string(reinterpret_cast<const char*>(answer.text), length);
}

ZTRawName media_source_id(int32_t kind, int32_t index)
{
    const engine_media_index request{kind, index};
    return id_answer(engine_control_source_id, &request, sizeof request);
}

ZTRawName media_source_current_id(int32_t kind)
{
    return id_answer(engine_control_source_current, &kind, sizeof kind);
}

uint64_t media_source_mode_count(const ZTRawName& id)
{
    const engine_media_id request = media_id(ENGINE_MEDIA_VIDEO, id);
    engine_count_answer answer{};
    return call(engine_control_mode_count, request, answer) ? answer.count : 0;
}

netvideo_mode media_source_mode(const ZTRawName& id, int32_t index)
{
    engine_mode_request request{};
    request.media = ENGINE_MEDIA_VIDEO;
    request.index = index;
    request.id = id_record(id);
    // The answer record starts with the media and id of the request already in it; only its mode
    // is read back.
    engine_mode_record answer{};
    answer.media = ENGINE_MEDIA_VIDEO;
    answer.id = request.id;
    return call(engine_control_mode_at, request, answer) ? answer.mode : netvideo_mode{};
}

int media_source_set_mode(const ZTRawName& id, const netvideo_mode& mode)
{
    engine_mode_record request{};
    request.media = ENGINE_MEDIA_VIDEO;
    request.id = id_record(id);
    request.mode = mode;
    request.size = sizeof mode;
    return call(engine_control_mode_set, request) ? 0 : -1;
}

netaudio_format media_source_audio_format(const ZTRawName& id)
{
    netaudio_format answer{};
    // A failed call returns a fresh zero format instead of answer, which the engine may have
    // partly filled by then.
    return call(engine_control_audio_format, media_id(ENGINE_MEDIA_AUDIO, id), answer) ? answer : netaudio_format{};
}

netvideo_mode media_source_current_mode(const ZTRawName& id)
{
    netvideo_mode answer{};
    return call(engine_control_current_mode, media_id(ENGINE_MEDIA_VIDEO, id), answer) ? answer : netvideo_mode{};
}

namespace {

// A virtual source request of the receiving registry: the side word, then
// the first `size` bytes of the device record (2264 audio, 2304 video).
std::vector<uint8_t> virtual_source_request(const mmfw_device_record& record, size_t size)
{
    // Bytes 0 to 3 hold the side word, 4 to 7 stay zero and the record starts at 8, so a video
    // request has 8 + 2304 = 2312 bytes. size must not exceed the record's own size, because the
    // copy reads that many bytes from it.
    std::vector<uint8_t> request(8 + size, 0);
    const int32_t side = 1;
    std::memcpy(request.data(), &side, sizeof side);
    std::memcpy(request.data() + 8, &record, size);
    return request;
}

// A record to add: fd -1, the id, FourCC, name and description (value word
// 1 each), format flag 1.
mmfw_device_record virtual_source_record(const ZTRawName& id, uint32_t fourcc, const std::string& name,
                                         const std::string& description)
{
    mmfw_device_record record;
    // The record is sent as raw bytes, so memset clears its padding too, which initializing member
    // by member need not do.
    std::memset(&record, 0, sizeof record);
    record.fd = -1;
    record.id = id_record(id);
    record.fourcc = fourcc;
    auto text = [](mmfw_text_block& block, const std::string& value) {
        block.value = 1;
        // Longer texts are cut to the block. The length word marks the end, since a text that
        // fills the block has no terminating zero; an empty description gives length 0 with the
        // value word still 1.
        block.length = std::min(value.size(), sizeof block.text);
        std::memcpy(block.text, value.data(), block.length);
    };
    text(record.name, name);
    text(record.device, description);
    record.api = 1;
    return record;
}

} // namespace

int add_video_source(const ZTRawName& id, const std::string& name, const std::string& description,
                     const netvideo_mode& mode_a, const netvideo_mode& mode_b, const netvideo_mode& mode_c)
{
    mmfw_device_record record = virtual_source_record(id, netfourcc("RGBx"), name, description);
    // The modes do not land in argument order: mode_c becomes the main mode, mode_a the first and
    // mode_b the third. add_receiving_sources passes one mode three times, so a mix-up here would
    // not show there.
    record.virt.mode = mode_c;
    record.virt.first = mode_a;
    record.virt.third = mode_b;
    const auto request = virtual_source_request(record, sizeof(engine_virtual_source_request::record));
    return call(engine_control_add_virtual_video, request.data(), request.size()) ? 0 : -1;
}

int add_audio_source(const ZTRawName& id, const std::string& name, const std::string& description,
                     const netaudio_format& format)
{
    mmfw_device_record record = virtual_source_record(id, netfourcc("lpcm"), name, description);
    record.audio.format = format;
    const auto request = virtual_source_request(record, virtual_audio_record_size);
    return call(engine_control_add_virtual_audio, request.data(), request.size()) ? 0 : -1;
}

// Only the id is filled in, yet the request keeps the full length that adding a source of this
// kind uses. Any kind other than ENGINE_MEDIA_AUDIO is handled as video.
int remove_virtual_source(int32_t kind, const ZTRawName& id)
{
    mmfw_device_record record;
    std::memset(&record, 0, sizeof record);
    record.id = id_record(id);
    const bool audio = kind == ENGINE_MEDIA_AUDIO;
    const auto request =
        virtual_source_request(record, audio ? virtual_audio_record_size : sizeof(engine_virtual_source_request::record));
    return call(audio ? engine_control_remove_virtual_audio : engine_control_remove_virtual_video, request.data(),
                request.size())
               ? 0
               : -1;
}

int select_media_source(int32_t side, int32_t kind, const ZTRawName& id)
{
    // Side 0 selects for capture; every other value, not just 1, selects for playback.
    return call(side == 0 ? engine_control_select_capture : engine_control_select_playback, media_id(kind, id)) ? 0
                                                                                                                  : -1;
}

namespace {

// 48000 Hz, 2 channels, 16-bit signed little-endian.
constexpr netaudio_format virtual_audio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
// Option bit of the receiving source registries: virtual sources.
constexpr int32_t virtual_sources_option = 4;

// Shorter texts are padded with zeros and longer ones cut at the id's size. The same text gives
// the same id each time, which lets the removal rebuild it without having stored it.
ZTRawName text_id(const std::string& text)
{
    ZTRawName id{};
    std::memcpy(id.data(), text.data(), std::min(text.size(), id.size()));
    return id;
}

} // namespace

void add_receiving_sources(const ZTConfig& config, const netvideo_mode& display)
{
    // Only the one bit counts: an option value of 6 (4 + 2) registers the source, 3 does not.
    if (config.audio_playback_value & virtual_sources_option) {
        const ZTRawName id = text_id(virtual_viewer_audio_device);
        add_audio_source(id, "Audio", "", virtual_audio_format);
        // Selecting comes after adding because the selection names the source by its id, which the
        // registry has to know by then. It is tried even if the add failed.
        select_media_source(1, source_audio, id);
    }
    if (config.video_playback_value & virtual_sources_option) {
        const ZTRawName id = text_id(virtual_viewer_video_device);
        add_video_source(id, "Display", "", display, display, display);
        select_media_source(1, source_video, id);
    }
}

void remove_receiving_sources(const ZTConfig& config)
{
    // The options are tested again, not what was really registered, so config must hold the same
    // bits as at the time of adding; otherwise a source stays behind.
    if (config.audio_playback_value & virtual_sources_option)
        remove_virtual_source(source_audio, text_id(virtual_viewer_audio_device));
    if (config.video_playback_value & virtual_sources_option)
        remove_virtual_source(source_video, text_id(virtual_viewer_video_device));
}

int set_video_brightness(const ZTPictureValue& value)
{
    return picture_value(engine_control_brightness, value);
}

int set_video_contrast(const ZTPictureValue& value)
{
    return picture_value(engine_control_contrast, value);
}

int set_video_saturation(const ZTPictureValue& value)
{
    return picture_value(engine_control_saturation, value);
}

int set_video_hue(const ZTPictureValue& value)
{
    return picture_value(engine_control_hue, value);
}

int set_force_aspect_ratio(int32_t flag)
{
    // Only the low byte of the flag is sent: 257 arrives as 1 and 256 as 0.
    const engine_aspect_record request{0, flag & 0xFF};
    return call(engine_control_force_aspect, request) ? 0 : -1;
}

int set_picture_scale(double horizontal, double vertical)
{
    const double request[2] = {horizontal, vertical};
    return call(engine_control_picture_scale, request) ? 0 : -1;
}

int set_render_rectangle(int32_t x, int32_t y, int32_t width, int32_t height)
{
    constexpr uint32_t engine_control_render_rectangle = 0x5447;
    const int32_t request[4] = {x, y, width, height};
    return call(engine_control_render_rectangle, request) ? 0 : -1;
}

uint64_t encoder_count(int32_t kind)
{
    return count_of(engine_control_encoder_count, kind);
}

uint64_t usable_encoder_count(int32_t kind)
{
    return count_of(engine_control_usable_encoders, kind);
}

ZTCodecPair encoder_descriptor_at(int32_t kind, int32_t index)
{
    const engine_media_index request{kind, index};
    auto answer = std::make_unique<engine_descriptor_record>();
    std::memset(answer.get(), 0, sizeof *answer);
    answer->index = -1;
    if (!call(engine_control_encoder_at, &request, sizeof request, answer.get(), sizeof *answer))
        return init_codec_descriptor_pair();
    // Both halves are converted whatever kind was asked for, so callers pick the one that belongs
    // to their kind.
    return {read_audio_codec_descriptor(answer->audio), read_video_codec_descriptor(answer->video)};
}

int update_video_encoder(int32_t kind, const ZTCodecPair& pair, int32_t index)
{
    auto request = std::make_unique<engine_descriptor_record>();
    std::memset(request.get(), 0, sizeof *request);
    request->index = index;
    // Only the half for this kind is sent and the other stays zero, so edits to the other half of
    // the pair are dropped. The copy takes the size of the record's field, which the descriptor
    // must at least have.
    if (kind == ENGINE_MEDIA_AUDIO)
        std::memcpy(request->audio, pair.first.data(), sizeof request->audio);
    else
        std::memcpy(request->video, pair.second.data(), sizeof request->video);
    return call(engine_control_encoder_write, *request) ? 0 : -1;
}

uint64_t decoder_count()
{
    return count_of(engine_control_decoder_count, ENGINE_MEDIA_VIDEO);
}

ZTVideoCodecDescriptor decoder_descriptor_at(int32_t index)
{
    const engine_media_index request{ENGINE_MEDIA_VIDEO, index};
    auto answer = std::make_unique<engine_descriptor_record>();
    std::memset(answer.get(), 0, sizeof *answer);
    if (!call(engine_control_decoder_at, &request, sizeof request, answer.get(), sizeof *answer))
        return default_video_codec_descriptor();
    return read_video_codec_descriptor(answer->video);
}

int32_t set_preferred_decoder(int32_t index)
{
    const engine_media_index request{ENGINE_MEDIA_VIDEO, index};
    // The raw answer is returned because call() would fold a refused index, an absent engine and a
    // skipped call into one false.
    return answer_of(engine_control_preferred_decoder, &request, sizeof request);
}

int binding_channel_kind(const ZTRawName& name)
{
    const netxid x = id_record(name);
    // Point-to-point is tried first and wins if both parsers accept the name. The test is against
    // BINDING_NAME_NONE and not against zero, so channel number 0 still counts as a match.
    if (engine_parse_p2p_binding_name(&x) != BINDING_NAME_NONE)
        return 0;
    if (engine_parse_p2m_binding_name(&x) != BINDING_NAME_NONE)
        return 1;
    return -1;
}

int32_t binding_channel_number(const ZTRawName& name, int kind)
{
    const netxid x = id_record(name);
    if (kind == 0)
        return static_cast<int32_t>(engine_parse_p2p_binding_name(&x));
    if (kind == 1)
        return static_cast<int32_t>(engine_parse_p2m_binding_name(&x));
    // A kind of -1 from binding_channel_kind ends up here, so the two functions can be chained
    // without a check in between.
    return static_cast<int32_t>(BINDING_NAME_NONE);
}

int stream_name_class(const ZTRawName& name)
{
    const netxid x = id_record(name);
    const int32_t plain = engine_parse_stream_name(&x, 0);
    // The second form is tried only after -1, as class 0 is a valid result of the first.
    return plain != -1 ? plain : engine_parse_stream_name(&x, 1);
}

std::vector<std::string> usable_video_encoder_ids()
{
    std::vector<std::string> ids;
    const uint64_t n = usable_encoder_count(ENGINE_MEDIA_VIDEO);
    int32_t index = first_usable_video_encoder(n);
    // i counts the usable encoders while index follows their place in the catalogue; both must
    // advance together, since the identifier depends on index.
    for (uint64_t i = 0; i < n; ++i, ++index) {
        const ZTCodecPair pair = encoder_descriptor_at(ENGINE_MEDIA_VIDEO, index);
        if (pair_is_empty(pair))
            break;
        ids.push_back(codec_entry_uuid(pair.second, index));
    }
    return ids;
}

int64_t count_encoder_profile_changes(const std::vector<ZTVideoEncoderProfile>& profiles)
{
    const uint64_t n = usable_encoder_count(ENGINE_MEDIA_VIDEO);
    // Profiles and encoders are paired by position, so with different numbers no pairing is
    // possible. The 0 returned looks the same as having no ranges.
    if (n != profiles.size())
        return 0;
    int32_t index = first_usable_video_encoder(n);
    int64_t count = 0;
    for (const auto& profile : profiles) {
        const ZTCodecPair pair = encoder_descriptor_at(ENGINE_MEDIA_VIDEO, index);
        // A mismatch ends the count but keeps what was found: a profile with a range, one with a
        // fixed mode and then a mismatch give 1.
        if (pair_is_empty(pair) || !profile_matches(profile, pair, index))
            break;
        // Equal minimum and maximum mean a fixed mode, which is not counted.
        if (!netvideo_mode_equals(profile.minimum, profile.maximum))
            ++count;
        ++index;
    }
    return count;
}

int apply_encoder_profiles()
{
    // This is a copy of the list, so the loop below does not depend on the configuration staying
    // unchanged during the engine calls.
    const std::vector<ZTVideoEncoderProfile> profiles = ZTConfig::instance()->video_encoder_profiles;
    const uint64_t n = usable_encoder_count(ENGINE_MEDIA_VIDEO);
    // With no profiles, 3 usable encoders give 1, while 0 usable encoders pass this test and end
    // in 0. Two profiles against 3 encoders are a mismatch.
    if (n != profiles.size())
        return profiles.empty() ? 1 : netresult_mismatch;
    int32_t index = first_usable_video_encoder(n);
    // Each entry is read, checked and written before the next one is looked at. An error at the
    // third profile therefore leaves the first two already written to the catalogue.
    for (const auto& profile : profiles) {
        ZTCodecPair pair = encoder_descriptor_at(ENGINE_MEDIA_VIDEO, index);
        if (pair_is_empty(pair))
            return netresult_missing;
        if (!profile_matches(profile, pair, index))
            return netresult_mismatch;
        // The block is patched inside the descriptor just read, so its other bytes go back
        // unchanged. From 856 on, value_a is at 856, value_b at 864, the minimum at 872 and the
        // maximum at 888, ending before 904.
        uint8_t* usage = pair.second.data() + video_usage_block;
        std::memcpy(usage, &profile.value_a, 8);
        std::memcpy(usage + 8, &profile.value_b, 8);
        std::memcpy(usage + 16, &profile.minimum, sizeof profile.minimum);
        std::memcpy(usage + 32, &profile.maximum, sizeof profile.maximum);
        if (update_video_encoder(ENGINE_MEDIA_VIDEO, pair, index) != 0)
            return netresult_refused;
        ++index;
    }
    return 0;
}

std::vector<netvideo_mode> standard_video_modes()
{
    static constexpr uint32_t sizes[][2] = {
        {256, 144},   {256, 256},   {320, 180},   {320, 320},   {384, 216},   {384, 384},
        {512, 288},   {512, 512},   {640, 360},   {640, 640},   {768, 432},   {768, 768},
        {1024, 576},  {1024, 1024}, {1280, 720},  {1280, 1280}, {1920, 1080}, {1920, 1920},
        {2048, 1152}, {2048, 2048}, {2560, 1440}, {3360, 1890}, {3840, 2160},
    };
    std::vector<netvideo_mode> modes;
    // The two rates of a size are neighbours, so size s, counted from 0, has entries 2s and 2s +
    // 1: 1920x1080 is size 16 and gets 32 and 33.
    for (const auto& size : sizes)
        for (uint32_t rate : {30u, 60u})
            modes.push_back({size[0], size[1], rate, 1});
    return modes;
}

int MediaSourceList::refresh()
{
    // The cap also keeps the index casts below in range, as no index goes beyond 4095.
    const uint64_t a = std::min(media_source_count(ENGINE_MEDIA_AUDIO), source_list_max);
    const uint64_t v = std::min(media_source_count(ENGINE_MEDIA_VIDEO), source_list_max);
    // The old lists are dropped before the first source is read, so a failure leaves a partial new
    // list and not the previous one. A failure among the audio sources leaves video empty.
    audio.clear();
    video.clear();
    for (uint64_t i = 0; i < a; ++i) {
        ZTAudioSource source;
        source.name = media_source_name(ENGINE_MEDIA_AUDIO, static_cast<int32_t>(i));
        // An empty name stands for a failed call as well as for a source without a name. The
        // unfinished source is a local and is not added.
        if (source.name.empty())
            return -1;
        source.id = media_source_id(ENGINE_MEDIA_AUDIO, static_cast<int32_t>(i));
        source.format = media_source_audio_format(source.id);
        audio.push_back(std::move(source));
    }
    for (uint64_t j = 0; j < v; ++j) {
        ZTVideoSource source;
        source.name = media_source_name(ENGINE_MEDIA_VIDEO, static_cast<int32_t>(j));
        if (source.name.empty())
            return -1;
        // The id has to be read before the modes, because the mode calls look the source up by id
        // and not by index.
        source.id = media_source_id(ENGINE_MEDIA_VIDEO, static_cast<int32_t>(j));
        source.current = media_source_current_mode(source.id);
        const uint64_t modes = std::min(media_source_mode_count(source.id), source_list_max);
        // A mode that cannot be read is still added, as a zero mode, so positions in modes stay
        // equal to the engine's mode indices.
        for (uint64_t k = 0; k < modes; ++k)
            source.modes.push_back(media_source_mode(source.id, static_cast<int32_t>(k)));
        video.push_back(std::move(source));
    }
    return 0;
}

uint64_t post_node_attribute(const ZTRawName& name, const void* value, uint64_t length)
{
    netpool* pool = deam_host_pool();
    // A null value is accepted only together with length 0, which posts the header alone.
    if (!pool || (length && !value))
        return 0;
    const uint64_t size = sizeof(p2p_node_field_event) + length;
    void* block = netpool_alloc(pool, size);
    if (!block)
        return 0;
    // The clearing leaves the header's length at 0 when there is no value to copy. Otherwise the
    // value's bytes follow directly after the header in the same block.
    std::memset(block, 0, size);
    auto* head = static_cast<p2p_node_field_event*>(block);
    head->name = id_record(name);
    if (length) {
        head->length = length;
        std::memcpy(static_cast<uint8_t*>(block) + sizeof(p2p_node_field_event), value, length);
    }
    // Without a core context nothing is posted and the handle is 0, the same result as for a
    // missing pool or a failed allocation.
    const uint64_t handle = core_context_exists() ? deam_post_command(p2p_node_cmd_field, block, size) : 0;
    // The block is released on both paths, posted or not; head points into it and must not be used
    // after this.
    netpool_free(pool, &block);
    return handle;
}
