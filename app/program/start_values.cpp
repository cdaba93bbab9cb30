/*
 * Fills a ZTConfig with the values the program starts from and writes feature values and folder
 * paths to the runtime's stores. The order of calls matters. choose_media_backends sets the X
 * image output that choose_desktop_values may replace, so it goes first. choose_desktop_values
 * also settles pipewire_capture, which set_fixed_start_values reads through choose_capture_values.
 * append_vaapi_records reads video_mode_class, so that must be set before the records are made.
 */
#include "program/start_values.h"

#include <algorithm>
#include <cstring>

#include "base/text_utils.h"
#include "mmfw_catalogue.h"
#include "mmfw_codec.h"
#include "mmfw_source.h"
#include "mmfw_types.h"
#include "runtime/netblob.h"
#include "runtime/netruntime.h"
#include "services/properties.h"

namespace {

// The parameter type takes a literal of exactly four characters and its terminator; another length
// does not compile.
constexpr uint32_t fourcc(const char (&text)[5])
{
    // The first character goes to the lowest byte: "H264" gives 0x34363248. The step through
    // uint8_t keeps a negative char from spreading its sign over the higher bytes.
    return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 | uint32_t(uint8_t(text[2])) << 16 |
           uint32_t(uint8_t(text[3])) << 24;
}

struct vaapi_codec_row {
    uint32_t fourcc;
    uint64_t mode_limits; // first word of the mode block
};

// A row's place is its codec number, the same index that the encoder and decoder flags use, so
// rows and flags must keep one order.
constexpr vaapi_codec_row vaapi_codecs[vaapi_codec_count] = {
    {fourcc("H264"), 4}, {fourcc("H265"), 2}, {fourcc("VP8X"), 0}, {fourcc("VP9X"), 0}, {fourcc("av01"), 0},
};

constexpr int32_t codec_encoder = 1;
constexpr int32_t codec_decoder = 2;

// Cuts a long text to leave room for a terminator but writes none, and leaves the rest of the
// field as it was. The field must therefore be zero before the call.
void write_text(ZTVideoCodecDescriptor& record, uint64_t offset, const std::string& text)
{
    const size_t n = std::min<size_t>(text.size(), MMFW_CODEC_TEXT_SIZE - 1);
    std::memcpy(record.data() + offset, text.data(), n);
}

// Copies the mode byte by byte, so the offset needs no alignment.
void write_mode(ZTVideoCodecDescriptor& record, uint64_t offset, netvideo_mode mode)
{
    std::memcpy(record.data() + offset, &mode, sizeof mode);
}

} // namespace

// Describes one VA-API codec in one direction. The codec number must be from 0 to
// vaapi_codec_count - 1, since it indexes the table unchecked.
ZTVideoCodecDescriptor vaapi_codec_record(bool decoder, int codec, const std::string& driver, int32_t mode_class)
{
    ZTVideoCodecDescriptor record{};
    const vaapi_codec_row& row = vaapi_codecs[codec];
    void* r = record.data();
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_DIRECTION, decoder ? codec_decoder : codec_encoder);
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_KIND, 2);
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_API_CLASS, 1);
    // The compressed format is a decoder's input and an encoder's output. For H264 a decoder
    // record reads H264 and gives I420, and an encoder record reads NV12 and gives H264.
    mmfw_codec_write<uint32_t>(r, MMFW_CODEC_IN_FOURCC, decoder ? row.fourcc : fourcc("NV12"));
    mmfw_codec_write<uint32_t>(r, MMFW_CODEC_OUT_FOURCC, decoder ? fourcc("I420") : row.fourcc);
    mmfw_codec_write<int32_t>(r, MMFW_CODEC_POSITION, -1);
    write_text(record, MMFW_CODEC_IMPL_NAME, driver);
    write_text(record, MMFW_CODEC_DISPLAY_NAME, "VA-API");
    mmfw_codec_write<uint64_t>(r, MMFW_CODEC_API, MMFW_VAPI_VAAPI);
    mmfw_codec_write<uint64_t>(r, MMFW_CODEC_IMPL_ID, 0);
    mmfw_codec_write<uint64_t>(r, MMFW_CODEC_PARAMETER, row.mode_limits);
    write_mode(record, MMFW_CODEC_MIN_MODE, {64, 64, 1, 1});
    // Only class 2 gets the 3840x2160 limit at 60 frames a second; every other value falls to
    // 768x768 at 30.
    write_mode(record, MMFW_CODEC_MAX_MODE, mode_class == 2 ? netvideo_mode{3840, 2160, 60, 1}
                                                            : netvideo_mode{768, 768, 30, 1});
    mmfw_codec_write<uint32_t>(r, MMFW_CODEC_STEPS, 32);
    mmfw_codec_write<uint32_t>(r, MMFW_CODEC_STEPS + 4, 32);
    return record;
}

// Adds a record for each set flag, encoders to video_codecs_a and decoders to video_codecs_b, in
// table order behind what the lists already hold. A second call adds the same records again.
void append_vaapi_records(ZTConfig& config, const vaapi_codec_flags& encoders, const vaapi_codec_flags& decoders,
                          const std::string& driver)
{
    for (int codec = 0; codec < vaapi_codec_count; ++codec)
        if (encoders[codec])
            config.video_codecs_a.push_back(vaapi_codec_record(false, codec, driver, config.video_mode_class));
    for (int codec = 0; codec < vaapi_codec_count; ++codec)
        if (decoders[codec])
            config.video_codecs_b.push_back(vaapi_codec_record(true, codec, driver, config.video_mode_class));
}

// Without post-processing the answer is 0 whatever the decoders are. With it, a decoder adds the
// bit 0x02: 0x2C becomes 0x2E.
int32_t vaapi_feature_value(bool post_processing, bool any_decoder)
{
    if (!post_processing)
        return 0;
    return any_decoder ? 0x2E : 0x2C;
}

// The argument goes into the VA-API row alone; the other eight rows are constant.
std::array<feature_value, 9> feature_values(int32_t vaapi)
{
    // Static, so that a row may hold a bare pointer to the name after the function has returned.
    static const char audio[] = "frmwrk.aud.ftrs";
    static const char video[] = "frmwrk.vid.ftrs";
    return {{
        {audio, MMFW_AAPI_SOFTWARE, 0x0C},
        {video, MMFW_VAPI_SOFTWARE, 0x68},
        {video, MMFW_VAPI_VAAPI, vaapi},
        {video, MMFW_VAPI_GL, 0x6A},
        {video, MMFW_VAPI_LIBYUV, 0x78},
        {audio, MMFW_AAPI_WASAPI, 3},
        {audio, MMFW_AAPI_WASAPI2, 3},
        {video, MMFW_VAPI_D3D11, 0x6A},
        {video, MMFW_VAPI_D3D9, 2},
    }};
}

// Tries every row even after a failure: -1 means that at least one was refused, and the others are
// stored all the same.
int store_feature_values(int32_t vaapi)
{
    int result = 0;
    for (const feature_value& entry : feature_values(vaapi))
        if (property_set_int(entry.name, entry.backend, entry.value) != 0)
            result = -1;
    return result;
}

void choose_media_backends(ZTConfig& config)
{
    config.audio_provider_pipe = MMFW_AAPI_PULSE;
    config.audio_consumer_pipe = MMFW_AAPI_PULSE;
    // Audio processing gets the software backend in both rows of the table, for provider and
    // consumer alike.
    for (int row = 0; row < 2; ++row) {
        config.processing[row][audio_provider_column] = MMFW_AAPI_SOFTWARE;
        config.processing[row][audio_consumer_column] = MMFW_AAPI_SOFTWARE;
    }
    // The hardware converter first, as the newest Windows branch puts
    // Direct3D 11 first; here GL is the hardware converter.
    for (int column : {video_provider_column, video_consumer_column})
        for (int32_t backend : {MMFW_VAPI_GL, MMFW_VAPI_LIBYUV, MMFW_VAPI_GL, MMFW_VAPI_SOFTWARE})
            config.write_processing(column, backend);
    // The output is X images until choose_desktop_values finds a Wayland display; calling this
    // function after that one would undo its choice.
    config.video_provider_pipe = MMFW_VAPI_SOFTWARE;
    config.video_consumer_pipe = MMFW_VAPI_XIMAGE;
}

void choose_desktop_values(ZTConfig& config, bool wayland_session, bool wayland_display)
{
    // Either sign of Wayland turns PipeWire capture on, but the output changes only with a Wayland
    // display. A Wayland session without one thus captures through PipeWire and keeps the output
    // chosen before.
    config.pipewire_capture = wayland_session || wayland_display ? 1 : 0;
    if (wayland_display)
        config.video_consumer_pipe = MMFW_VAPI_WAYLAND;
}

// Derives the capture profile from pipewire_capture: the pair is 6 and 1 with PipeWire, 0 and 0
// without. It must run again if that flag changes later.
void choose_capture_values(ZTConfig& config)
{
    config.video_source_kinds = static_cast<int32_t>(MMFW_SOURCE_SCREEN);
    const bool pipewire = config.pipewire_capture != 0;
    config.video_profile_value2[0] = pipewire ? 6 : 0;
    config.video_profile_value2[1] = pipewire ? 1 : 0;
}

// Sets the values that do not depend on the machine, plus the name and port handed in. It
// overwrites these fields without looking at them, so a stored or user-chosen value has to be
// applied after it.
void set_fixed_start_values(ZTConfig& config, const ZTRawName& system_name, uint16_t group_port)
{
    config.system_name = system_name;
    config.group_port = group_port;
    config.streamer_role = 2;
    config.viewer_role = 1;
    config.binder_direction = 3;
    config.node_flags = 0x17;
    config.node_value = 2;
    config.service_flags = 10;
    config.audio_reexport_mode = 256;
    config.video_profile_value = 256;
    config.audio_source_kinds = 1;
    config.audio_playback_value = 4;
    config.video_playback_value = 4;
    // The one step here that depends on an earlier choice: pipewire_capture must already have its
    // final value.
    choose_capture_values(config);
    config.second_mode_flag = 1;
    config.audio_encoder_index = 0;
    config.audio_decoder_index = 0;
    config.video_encoder_index = 0;
    config.binding_table_value = 3;
    config.p2p_channels = 1;
    config.p2p_profile = 2;
    config.idle_broadcast_channels = 0;
    config.idle_broadcast_profile = 2;
    config.audio_output_id = default_source_id;
    config.video_output_id = default_source_id;
    config.accept_at_once = 0;
    config.audio_class = 2;
    config.video_class = 2;
}

int store_folder_entries(const std::string& program_folder, const std::string& data_folder,
                         const std::string& plugin_folder)
{
    netblob_registry* store = netruntime_blobs_replace();
    // Kept in a variable because the table below only points at its units, which must live until
    // the last netblob_put.
    const std::u16string data_units = utf8_to_wide(data_folder);
    struct entry {
        uint32_t index;
        const void* bytes;
        uint64_t size;
    };
    // Sizes are in bytes and count no terminator. Entry 9 is UTF-16, so an ASCII folder of 10
    // characters takes 20 bytes there; entries 0 and 10 keep the bytes of their strings.
    const entry paths[] = {
        {0, program_folder.data(), program_folder.size()},
        {9, data_units.data(), data_units.size() * sizeof(char16_t)},
        {10, plugin_folder.data(), plugin_folder.size()},
    };
    // A failure does not stop the rest: the remaining paths and encodings are still written, and
    // -1 reports that at least one was not.
    int result = 0;
    // The store replaces an entry of the same name as it stores.
    for (const entry& path : paths)
        if (netblob_put(store, "fs.path", path.index, 1, path.bytes, path.size) != 0)
            result = -1;
    // Each pair is an entry's index and its encoding value. Entry 9, the UTF-16 one, has 2 and the
    // byte strings have 0, so a change of form in the table above needs a change here.
    const int32_t encodings[][2] = {{0, 0}, {9, 2}, {10, 0}};
    for (const auto& encoding : encodings)
        if (property_set_int("fs.path.encoding", encoding[0], encoding[1]) != 0)
            result = -1;
    return result;
}
