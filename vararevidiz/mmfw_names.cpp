/*
 * Turns numeric roles, element ids, back-end ids and packed media flags into the GStreamer factory
 * names, instance names and media type texts a pipeline is built with. The answers come from
 * constant tables and switches, and a lookup that finds nothing gives a placeholder text, except
 * the two media type functions, which give null. Codec names go from the role and flags to a
 * codec-specific function and then through one shared row search. Names that depend on a codec
 * descriptor are written into that descriptor's own buffer, so they live only as long as it does
 * and the next such call on it overwrites them. The Android names also ask the GStreamer registry,
 * so GStreamer must be initialised before they are requested.
 */
#include "mmfw_names.h"

#include <gst/gst.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mmfw_codec.h"

namespace {

// Both placeholders are ordinary non-null texts, so a null test does not detect a failed lookup;
// the text itself has to be compared. The first marks an id or back-end without a match, the
// second an instance name for which the flags give neither audio nor video or the role has no row.
constexpr const char* UNKNOWN = "unknown";
constexpr const char* SHIELD = "unknown_shield";

// Columns of the instance-name table.
enum column { AUDIO_ONLY, AUDIO_VIDEO, VIDEO_ONLY, NEITHER };

// The enumerator values index role_names::by_column, so the order of the enum and the order of the
// four texts in each row must change together.
column column_of(uint32_t flags)
{
    bool a = mmfw_flags_audio(flags), v = mmfw_flags_video(flags);
    if (a)
        return v ? AUDIO_VIDEO : AUDIO_ONLY;
    return v ? VIDEO_ONLY : NEITHER;
}

// One row of a lookup by id, used for both instance names and factory names.
struct id_name {
    int id;
    const char* name;
};

// Linear search in which the first row with the id wins, so a duplicate id further down is never
// reached. The array is taken by reference so that its length is deduced and a table can grow
// without a separate count.
template <size_t N>
const char* find_name(const id_name (&table)[N], int id, const char* fallback)
{
    for (const auto& row : table)
        if (row.id == id)
            return row.name;
    return fallback;
}

// Holds the same ids as transform_factories. A new transform needs a row in both tables, otherwise
// either its instance name or its factory comes out as "unknown".
const id_name video_transform_names[] = {
    {0x8001, "video_reform"},       {0x8002, "video_padding"},        {0x8003, "video_scale"},
    {0x8004, "video_crop"},         {0x8005, "video_flip"},           {0x8006, "video_overlay"},
    {0x8007, "video_shader"},       {0x8008, "video_rate"},           {0x8009, "video_live_rate"},
    {0x800A, "video_color_convert"},{0x800B, "video_color_balance"},  {0x9001, "video_glupload"},
    {0x9002, "video_gldownload"},   {0x9101, "video_vulkanupload"},   {0x9102, "video_vulkandownload"},
    {0x9201, "video_d3d11upload"},  {0x9202, "video_d3d11download"},
};

// Instance names of the roles whose name depends only on the column:
// audio only, audio and video, video only, neither.
struct role_names {
    int role;
    // Indexed by a column value. Role 4 with both audio and video gives index 1, "muxed_queue";
    // with video only it gives index 2, "video_queue".
    const char* by_column[4];
};

// Rows that repeat one text in all four cells name roles that do not depend on the media kind, so
// they stay valid even when the flags carry neither audio nor video. Role 6 has no row; transforms
// are named in mmfw_element_role_name before this table is searched.
const role_names plain_role_names[] = {
    {1, {"audio_source_capture", "audio_source_capture", "video_source_capture", SHIELD}},
    {2, {"audio_source_binary", "muxed_source_binary", "video_source_binary", SHIELD}},
    {3, {"audio_tee", "audio_tee", "video_tee", SHIELD}},
    {4, {"audio_queue", "muxed_queue", "video_queue", SHIELD}},
    {5, {"audio_live_queue", "muxed_live_queue", "video_live_queue", SHIELD}},
    {7, {SHIELD, "video_timestamp", "video_timestamp", SHIELD}},
    {8, {"capsfilter", "capsfilter", "capsfilter", "capsfilter"}},
    {9, {"audio_encoder", "audio_encoder", "video_encoder", SHIELD}},
    {10, {"audio_decoder", "audio_decoder", "video_decoder", SHIELD}},
    {11, {"audio_parser", "audio_parser", "video_parser", SHIELD}},
    {12, {"audio_payloader", "audio_payloader", "video_payloader", SHIELD}},
    {13, {"audio_depayloader", "audio_depayloader", "video_depayloader", SHIELD}},
    {14, {"muxer", "muxer", "muxer", "muxer"}},
    {15, {"demuxer", "demuxer", "demuxer", "demuxer"}},
    {16, {"audio_preview_sink", "audio_preview_sink", "video_preview_sink", SHIELD}},
    {17, {"audio_binary_sink", "audio_binary_sink", "video_binary_sink", SHIELD}},
    {18, {"pipeline", "pipeline", "pipeline", "pipeline"}},
};

const id_name audio_sink_factories[] = {
    {0x4001, "autoaudiosink"}, {0x4002, "pulsesink"},    {0x4003, "pipewiresink"}, {0x4004, "osxaudiosink"},
    {0x4005, "openslessink"},  {0x4006, "wasapisink"},   {0x4007, "wasapi2sink"},  {0x4008, "directsoundsink"},
};

const id_name video_sink_factories[] = {
    {0xA001, "glimagesinkelement"}, {0xA002, "vulkansink"},     {0xA003, "vaapisink"},
    {0xA004, "osxvideosink"},       {0xA005, "d3dvideosink"},   {0xA006, "d3d11videosink"},
    {0xA007, "ximagesink"},         {0xA008, "xvimagesink"},    {0xA009, "waylandsink"},
    {0xA00A, "gtkwaylandsink"},     {0xA00B, "v4l2sink"},       {0xA00C, "tcpclientsink"},
    {0xA00D, "fakesink"},           {0xA00E, "autovideosink"},
};

const id_name video_parser_factories[] = {
    {0x7001, "rawvideoparse"}, {0x7002, "h264parse"}, {0x7003, "h265parse"}, {0x7004, "vp9parse"}};

// Container numbers start at 1, so the range test must come before the subtraction: 0 minus 1
// would wrap in the unsigned type and index far outside the arrays. Container 4 reads index 3 and
// gives "webmmux" for writing but "matroskademux" for reading, since WebM is a form of Matroska.
const char* container_factory(uint32_t container, bool muxer)
{
    // Both arrays need the same six containers in the same order, because one range test guards
    // both.
    static const char* const muxers[] = {"mpegtsmux", "flvmux", "matroskamux", "webmmux", "oggmux", "wavenc"};
    static const char* const demuxers[] = {"tsdemux", "flvdemux", "matroskademux", "matroskademux", "oggdemux",
                                           "wavparse"};
    if (container < 1 || container > 6)
        return UNKNOWN;
    return muxer ? muxers[container - 1] : demuxers[container - 1];
}

// Covers fewer back-ends than mmfw_audio_source_factory, with no answer for 1 or 4, and its
// fallback is "unknown" instead of "unknown.audio.plugin".
const char* audio_capture_factory(int audio_api)
{
    switch (audio_api) {
    case 2: return "wasapisrc";
    case 3: return "wasapi2src";
    case 7: return "pulsesrc";
    case 8: return "pipewiresrc";
    default: return UNKNOWN;
    }
}

// Video transform table: one row per transform id, one cell per back-end.
struct transform_row {
    // A null cell after the id means that the back-end has no element for the transform. The rows
    // are filled by position and the cells share one type, so a text in the wrong column still
    // compiles and silently names an element of another back-end.
    int id;
    const char* software; // 1
    const char* gl;       // 2
    const char* vaapi;    // 3
    const char* vulkan;   // 5
    const char* v4l2;     // 6
    const char* libyuv;   // 13
    const char* d3d11;    // 19
};

// One factory can serve several transforms: "vaapipostproc" stands for scaling, flipping, colour
// conversion and colour balance. The factory name alone therefore does not tell which transform an
// element performs.
const transform_row transform_factories[] = {
    {0x8001, nullptr, "gltransformation", nullptr, nullptr, nullptr, nullptr, "d3d11convert"},
    {0x8002, "videobox", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {0x8003, "videoconvertscale", "glcolorscale", "vaapipostproc", nullptr, "v4l2convert", "libyuv", "d3d11convert"},
    {0x8004, "videocrop", "glvideomixerelement", nullptr, nullptr, nullptr, "libyuv", nullptr},
    {0x8005, "videoflip", "glvideoflip", "vaapipostproc", nullptr, nullptr, "libyuv", "d3d11convert"},
    {0x8006, nullptr, "gloverlay", nullptr, nullptr, nullptr, nullptr, nullptr},
    {0x8007, nullptr, "glshader", nullptr, nullptr, nullptr, nullptr, nullptr},
    {0x8008, "videorate", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {0x8009, "liverate", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {0x800A, "videoconvertscale", "glcolorconvert", "vaapipostproc", "vulkancolorconvert", "v4l2convert", "libyuv",
     "d3d11convert"},
    {0x800B, "videobalance", "glcolorbalance", "vaapipostproc", nullptr, nullptr, nullptr, nullptr},
    {0x9001, nullptr, "glupload", nullptr, nullptr, nullptr, nullptr, nullptr},
    {0x9002, nullptr, "gldownload", nullptr, nullptr, nullptr, nullptr, nullptr},
    {0x9101, nullptr, nullptr, nullptr, "vulkanupload", nullptr, nullptr, nullptr},
    {0x9102, nullptr, nullptr, nullptr, "vulkandownload", nullptr, nullptr, nullptr},
    {0x9201, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "d3d11upload"},
    {0x9202, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "d3d11download"},
};

// How an encoder or decoder id is named.
enum name_kind {
    FIXED,          // the factory text
    ANDROID,        // "amcvidenc-" / "amcviddec-" + implementation name
    // The text is passed to snprintf as its format, so it must contain exactly one %d and no other
    // conversion.
    DEVICE_PATTERN, // the factory text is a pattern with the device index
};

struct codec_row {
    int id;
    // Checked against the codec the caller asked for, so that an id of another codec is refused
    // and not answered with the wrong element.
    uint32_t codec; // video codec of the row; 0: no codec
    name_kind kind;
    // Null in the ANDROID rows, whose name is built from the descriptor instead.
    const char* factory;
};

// Each id appears once, which the search relies on since it stops at the first match. Ids without
// a row, such as 0x5018, answer "unknown".
const codec_row encoder_rows[] = {
    {0x5001, MMFW_VIDEO_H264, FIXED, "vtenc_h264_hw"},
    {0x5002, MMFW_VIDEO_H264, FIXED, "vtenc_h264"},
    {0x5003, MMFW_VIDEO_H265, FIXED, "vtenc_h265_hw"},
    {0x5004, MMFW_VIDEO_H265, FIXED, "vtenc_h265"},
    {0x5005, MMFW_VIDEO_H264, ANDROID, nullptr},
    {0x5006, MMFW_VIDEO_H265, ANDROID, nullptr},
    {0x5007, MMFW_VIDEO_VP8, ANDROID, nullptr},
    {0x5008, MMFW_VIDEO_VP9, ANDROID, nullptr},
    {0x5009, MMFW_VIDEO_H264, DEVICE_PATTERN, "mfh264device%denc"},
    {0x500A, MMFW_VIDEO_H264, FIXED, "mfh264enc"},
    {0x500B, MMFW_VIDEO_H265, DEVICE_PATTERN, "mfh265device%denc"},
    {0x500C, MMFW_VIDEO_H265, FIXED, "mfh265enc"},
    {0x500D, MMFW_VIDEO_VP8, DEVICE_PATTERN, "mfvp8device%denc"},
    {0x500E, MMFW_VIDEO_VP8, FIXED, "mfvp8enc"},
    {0x500F, MMFW_VIDEO_VP9, DEVICE_PATTERN, "mfvp9device%denc"},
    {0x5010, MMFW_VIDEO_VP9, FIXED, "mfvp9enc"},
    {0x5011, MMFW_VIDEO_H264, FIXED, "v4l2h264enc"},
    {0x5012, MMFW_VIDEO_H264, FIXED, "msdkh264enc"},
    {0x5013, MMFW_VIDEO_H265, FIXED, "msdkh265enc"},
    {0x5014, MMFW_VIDEO_H264, FIXED, "vaapih264enc"},
    {0x5015, MMFW_VIDEO_H265, FIXED, "vaapih265enc"},
    {0x5016, MMFW_VIDEO_VP8, FIXED, "vaapivp8enc"},
    {0x5017, MMFW_VIDEO_VP9, FIXED, "vaapivp9enc"},
    {0x5019, MMFW_VIDEO_H264, FIXED, "omxh264enc"},
    {0x501A, MMFW_VIDEO_H264, FIXED, "openh264enc"},
    {0x501B, MMFW_VIDEO_H264, FIXED, "x264enc"},
    {0x501C, MMFW_VIDEO_VP8, FIXED, "vp8enc"},
    {0x501D, MMFW_VIDEO_VP9, FIXED, "vp9enc"},
};

// 0x6001 and 0x6002 belong to both the H.264 and the H.265 tables (codec 0
// here, matched by both).
const codec_row decoder_rows[] = {
    {0x6001, 0, FIXED, "vtdec_hw"},
    {0x6002, 0, FIXED, "vtdec"},
    {0x6003, MMFW_VIDEO_H264, ANDROID, nullptr},
    {0x6004, MMFW_VIDEO_H265, ANDROID, nullptr},
    {0x6005, MMFW_VIDEO_VP8, ANDROID, nullptr},
    {0x6006, MMFW_VIDEO_VP9, ANDROID, nullptr},
    {0x6007, MMFW_VIDEO_H264, FIXED, "v4l2h264dec"},
    {0x6008, MMFW_VIDEO_H265, FIXED, "v4l2slh265dec"},
    {0x6009, MMFW_VIDEO_H264, FIXED, "msdkh264dec"},
    {0x600A, MMFW_VIDEO_H265, FIXED, "msdkh265dec"},
    {0x600B, MMFW_VIDEO_H264, FIXED, "vaapih264dec"},
    {0x600C, MMFW_VIDEO_H265, FIXED, "vaapih265dec"},
    {0x600D, MMFW_VIDEO_VP8, FIXED, "vaapivp8dec"},
    {0x600E, MMFW_VIDEO_VP9, FIXED, "vaapivp9dec"},
    {0x6010, MMFW_VIDEO_H264, FIXED, "omxh264dec"},
    {0x6011, MMFW_VIDEO_H264, FIXED, "openh264dec"},
    {0x6012, MMFW_VIDEO_H264, FIXED, "avdec_h264"},
    {0x6013, MMFW_VIDEO_H265, FIXED, "avdec_h265"},
    {0x6014, MMFW_VIDEO_H264, FIXED, "d3d11h264dec"},
    {0x6015, MMFW_VIDEO_H265, FIXED, "d3d11h265dec"},
    {0x6016, MMFW_VIDEO_VP8, FIXED, "d3d11vp8dec"},
    {0x6017, MMFW_VIDEO_VP9, FIXED, "d3d11vp9dec"},
    {0x6018, MMFW_VIDEO_VP8, FIXED, "vp8dec"},
    {0x6019, MMFW_VIDEO_VP9, FIXED, "vp9dec"},
};

// Writes "<prefix>-<implementation name>" when GStreamer has that factory,
// else the fallback, into the descriptor's buffer.
const char* android_name(void* descriptor, const char* prefix, const char* fallback)
{
    // Without a descriptor there is no implementation name and no buffer to write to, so the
    // caller's fallback pointer is returned itself. With one, the result lies in the descriptor's
    // buffer even when it holds the fallback text.
    if (!descriptor)
        return fallback;
    char* buffer = mmfw_codec_factory_buffer(descriptor);
    // Clears the whole buffer, so no tail of an earlier, longer name remains behind the new one.
    // The implementation name is read only after this, so the two regions of the descriptor must
    // not overlap.
    std::memset(buffer, 0, MMFW_CODEC_TEXT_SIZE);
    // The extra zero byte ends the text even when the field fills all its bytes and has no
    // terminator of its own.
    char impl[MMFW_CODEC_TEXT_SIZE + 1] = {};
    std::memcpy(impl, static_cast<const uint8_t*>(descriptor) + MMFW_CODEC_IMPL_NAME, MMFW_CODEC_TEXT_SIZE);
    char name[MMFW_CODEC_TEXT_SIZE]; // cut to 255 characters, so that it fits the buffer
    g_snprintf(name, sizeof name, "%s-%s", prefix, impl);
    // Only the existence of the factory matters here. The find call returns a reference owned by
    // the caller, which must be released or the factory object leaks.
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory) {
        gst_object_unref(factory);
        // The copy includes the terminator. The name was cut to at most MMFW_CODEC_TEXT_SIZE - 1
        // characters, so it fits.
        std::memcpy(buffer, name, std::strlen(name) + 1);
    } else {
        std::snprintf(buffer, MMFW_CODEC_TEXT_SIZE, "%s", fallback);
    }
    return buffer;
}

const char* device_name(void* descriptor, const char* pattern)
{
    // The name cannot be formed without the device index, which is stored in the descriptor.
    if (!descriptor)
        return UNKNOWN;
    char* buffer = mmfw_codec_factory_buffer(descriptor);
    std::memset(buffer, 0, MMFW_CODEC_TEXT_SIZE);
    // Device index 2 turns "mfh264device%denc" into "mfh264device2enc". Unlike android_name, this
    // does not ask GStreamer whether such a factory exists, so creating the element can still
    // fail.
    std::snprintf(buffer, MMFW_CODEC_TEXT_SIZE, pattern, mmfw_codec_read<int32_t>(descriptor, MMFW_CODEC_DEVICE));
    return buffer;
}

// Finds the row by id, checks its codec with the given predicate and only then builds the name by
// the row's kind. Id 0x5003 gives "vtenc_h265_hw" with is_h265 but "unknown" with is_vp8. The
// descriptor is used only by the ANDROID and DEVICE_PATTERN rows and may be null, which yields
// "unknown" there.
template <size_t N>
const char* codec_table_name(const codec_row (&rows)[N], int id, bool (*accepts)(uint32_t), void* descriptor,
                             const char* android_prefix)
{
    for (const auto& row : rows) {
        if (row.id != id)
            continue;
        // Ids are unique within a table, so a codec mismatch ends the search; no later row could
        // match.
        if (!accepts(row.codec))
            return UNKNOWN;
        switch (row.kind) {
        case FIXED: return row.factory;
        case ANDROID: return android_name(descriptor, android_prefix, UNKNOWN);
        case DEVICE_PATTERN: return device_name(descriptor, row.factory);
        }
    }
    return UNKNOWN;
}

bool is_h265(uint32_t c) { return c == MMFW_VIDEO_H265; }
bool is_vp8(uint32_t c) { return c == MMFW_VIDEO_VP8; }
bool is_vp9(uint32_t c) { return c == MMFW_VIDEO_VP9; }
// Accepts codec 0 as well, which the shared rows 0x6001 and 0x6002 carry. Without it these two
// decoders would be refused for H.264, and likewise for H.265 in the next predicate.
bool is_h264_decoder(uint32_t c) { return c == MMFW_VIDEO_H264 || c == 0; }
bool is_h265_decoder(uint32_t c) { return c == MMFW_VIDEO_H265 || c == 0; }

// The H.264 encoder table also answers the two VideoToolbox H.265 ids.
bool h264_encoder_accepts(uint32_t c) { return c == MMFW_VIDEO_H264; }

// A null descriptor counts as not software, which makes audio_codec_factory refuse the encoders
// that depend on this test.
bool codec_api_is_software(const void* descriptor)
{
    return descriptor && mmfw_codec_read<int32_t>(descriptor, MMFW_CODEC_API) == 1;
}

// Opus is chosen by implementation id; the other codecs are chosen by codec number alone and
// ignore that id. Codec 2 gives "alawdec" when decoding, and "alawenc" when encoding if the
// descriptor names the software back-end.
const char* audio_codec_factory(bool encoder, int impl_id, uint32_t codec, void* descriptor)
{
    // The null cell keeps the place of Opus, which is also fifth in mmfw_media_subtype_name. Opus
    // is answered before the arrays are indexed, so the cell only keeps the later codec at its
    // right index.
    static const char* const encoders[] = {"audioresample", "alawenc", "mulawenc", "vorbisenc", nullptr, "avenc_aac"};
    static const char* const decoders[] = {"audioresample", "alawdec", "mulawdec", "vorbisdec", nullptr, "avdec_aac"};
    if (codec == MMFW_AUDIO_OPUS) {
        if (encoder) {
            if (impl_id == MMFW_ENC_OPUS)
                return "opusenc";
            // The fallback here is the software encoder and not "unknown", so Opus still gets a
            // usable name when the descriptor is null or the device's factory is not registered.
            // The decoder branch does the same with "opusdec".
            if (impl_id == MMFW_ENC_OPUS_ANDROID)
                return android_name(descriptor, "amcaudenc", "opusenc");
        } else {
            if (impl_id == MMFW_DEC_OPUS)
                return "opusdec";
            if (impl_id == MMFW_DEC_OPUS_ANDROID)
                return android_name(descriptor, "amcauddec", "opusdec");
        }
        return UNKNOWN;
    }
    if (codec < 1 || codec > 6)
        return UNKNOWN;
    if (!encoder)
        return decoders[codec - 1];
    // Decoders have already returned, so this restricts encoders only. Raw audio is exempt because
    // its entry is just a resampler, which needs no descriptor.
    if (codec != MMFW_AUDIO_RAW && !codec_api_is_software(descriptor))
        return UNKNOWN;
    return encoders[codec - 1];
}

} // namespace

// Gives the instance name, not the factory. The flags choose the column, and two roles are settled
// before the table: an appsink for muxed data and the transforms, whose name also depends on the
// element id.
const char* mmfw_element_role_name(int role, int element_id, uint32_t flags)
{
    column c = column_of(flags);
    if (role == MMFW_ROLE_APPSINK && mmfw_flags_muxed(flags))
        return "binary_sink";
    if (role == MMFW_ROLE_TRANSFORM) {
        if (c == NEITHER)
            return SHIELD;
        // Only video without audio uses the video transform names. When both flags are set, the
        // element id is compared with the audio transforms, so a video id such as 0x8003 gives
        // "unknown".
        if (c == VIDEO_ONLY)
            return find_name(video_transform_names, element_id, UNKNOWN);
        if (element_id == MMFW_AUDIO_CONVERT)
            return "audio_convert";
        if (element_id == MMFW_AUDIO_RESAMPLE)
            return "audio_resample";
        return UNKNOWN;
    }
    for (const auto& row : plain_role_names)
        if (row.role == role)
            return row.by_column[c];
    return SHIELD;
}

// Encoders and decoders have no case here and give "unknown"; mmfw_codec_factory_name answers for
// them because it needs the implementation id and descriptor. Where a case looks at both media
// kinds for transforms, parsers and preview sinks, audio is tested first and wins when both are
// set.
const char* mmfw_element_factory_name(int role, int element_id, uint32_t flags, int audio_api, int video_api)
{
    bool audio = mmfw_flags_audio(flags), video = mmfw_flags_video(flags);
    switch (role) {
    // Answers for capture of audio alone. Video sources are named by mmfw_video_source_factory,
    // which also needs the kind of source.
    case MMFW_ROLE_CAPTURE: return audio && !video ? audio_capture_factory(audio_api) : UNKNOWN;
    case MMFW_ROLE_APPSRC: return "appsrc";
    case MMFW_ROLE_TEE: return "tee";
    case MMFW_ROLE_BUFFER_QUEUE: return "queue2";
    case MMFW_ROLE_LIVE_QUEUE: return "queue";
    case MMFW_ROLE_TRANSFORM:
        if (audio) {
            if (audio_api != MMFW_AAPI_SOFTWARE)
                return UNKNOWN;
            if (element_id == MMFW_AUDIO_CONVERT)
                return "audioconvert";
            if (element_id == MMFW_AUDIO_RESAMPLE)
                return "audioresample";
            return UNKNOWN;
        }
        return video ? mmfw_transform_factory_name(element_id, video_api) : UNKNOWN;
    case MMFW_ROLE_TIMESTAMP: return video ? "timeoverlay" : UNKNOWN;
    case MMFW_ROLE_CAPSFILTER: return "capsfilter";
    case MMFW_ROLE_PARSER:
        // Passing null is fine because muxed and audio flags return before the video parser
        // argument is read. Video alone goes to the id table below instead.
        if (mmfw_flags_muxed(flags) || audio)
            return mmfw_parser_factory_name(flags, nullptr);
        if (video)
            return find_name(video_parser_factories, element_id, UNKNOWN);
        return UNKNOWN;
    case MMFW_ROLE_PAYLOADER:
    case MMFW_ROLE_DEPAYLOADER: {
        // Payloaders are limited to video without audio, and below to VP8 and VP9; every other
        // codec gives "unknown".
        if (!video || audio)
            return UNKNOWN;
        bool pay = role == MMFW_ROLE_PAYLOADER;
        uint32_t codec = mmfw_flags_video_codec(flags);
        if (codec == MMFW_VIDEO_VP8)
            return pay ? "rtpvp8pay" : "rtpvp8depay";
        if (codec == MMFW_VIDEO_VP9)
            return pay ? "rtpvp9pay" : "rtpvp9depay";
        return UNKNOWN;
    }
    case MMFW_ROLE_MUXER: return container_factory(mmfw_flags_container(flags), true);
    case MMFW_ROLE_DEMUXER: return container_factory(mmfw_flags_container(flags), false);
    case MMFW_ROLE_PREVIEW_SINK:
        if (audio)
            return find_name(audio_sink_factories, element_id, UNKNOWN);
        if (video)
            return find_name(video_sink_factories, element_id, UNKNOWN);
        return UNKNOWN;
    case MMFW_ROLE_APPSINK: return "appsink";
    case MMFW_ROLE_PIPELINE: return "pipeline";
    default: return UNKNOWN;
    }
}

// Row by transform id, cell by back-end: 0x8003 gives "glcolorscale" with OpenGL, while 0x8004
// with VA-API meets a null cell and gives "unknown".
const char* mmfw_transform_factory_name(int transform_id, int video_api)
{
    for (const auto& row : transform_factories) {
        if (row.id != transform_id)
            continue;
        const char* name = nullptr;
        switch (video_api) {
        case MMFW_VAPI_SOFTWARE: name = row.software; break;
        case MMFW_VAPI_GL: name = row.gl; break;
        case MMFW_VAPI_VAAPI: name = row.vaapi; break;
        case MMFW_VAPI_VULKAN: name = row.vulkan; break;
        case MMFW_VAPI_V4L2: name = row.v4l2; break;
        case MMFW_VAPI_LIBYUV: name = row.libyuv; break;
        case MMFW_VAPI_D3D11: name = row.d3d11; break;
        default: break;
        }
        // A null cell and a back-end without a column both leave the name null and are turned into
        // the placeholder here, so callers never receive null.
        return name ? name : UNKNOWN;
    }
    return UNKNOWN;
}

// The two VideoToolbox H.265 ids are looked up with is_h265, because h264_encoder_accepts would
// reject their rows and answer "unknown".
const char* mmfw_h264_encoder_name(int impl_id, void* descriptor)
{
    // The H.264 table also answers the VideoToolbox H.265 ids.
    if (impl_id == MMFW_ENC_VT_H265_HW || impl_id == MMFW_ENC_VT_H265)
        return codec_table_name(encoder_rows, impl_id, is_h265, descriptor, "amcvidenc");
    return codec_table_name(encoder_rows, impl_id, h264_encoder_accepts, descriptor, "amcvidenc");
}

const char* mmfw_h265_encoder_name(int impl_id, void* descriptor)
{
    return codec_table_name(encoder_rows, impl_id, is_h265, descriptor, "amcvidenc");
}

const char* mmfw_vp8_encoder_name(int impl_id, void* descriptor)
{
    return codec_table_name(encoder_rows, impl_id, is_vp8, descriptor, "amcvidenc");
}

const char* mmfw_vp9_encoder_name(int impl_id, void* descriptor)
{
    return codec_table_name(encoder_rows, impl_id, is_vp9, descriptor, "amcvidenc");
}

// The same decoder table serves all four codecs, and only the predicate keeps them apart: 0x6013
// is "avdec_h265", so it gives "unknown" here and its name in mmfw_h265_decoder_name.
const char* mmfw_h264_decoder_name(int impl_id, void* descriptor)
{
    return codec_table_name(decoder_rows, impl_id, is_h264_decoder, descriptor, "amcviddec");
}

const char* mmfw_h265_decoder_name(int impl_id, void* descriptor)
{
    return codec_table_name(decoder_rows, impl_id, is_h265_decoder, descriptor, "amcviddec");
}

const char* mmfw_vp8_decoder_name(int impl_id, void* descriptor)
{
    return codec_table_name(decoder_rows, impl_id, is_vp8, descriptor, "amcviddec");
}

const char* mmfw_vp9_decoder_name(int impl_id, void* descriptor)
{
    return codec_table_name(decoder_rows, impl_id, is_vp9, descriptor, "amcviddec");
}

// Skips the id table, so the codec is not checked; the name rests only on the descriptor's
// implementation name and on whether GStreamer knows the resulting factory.
const char* mmfw_amc_encoder_name(void* descriptor) { return android_name(descriptor, "amcvidenc", UNKNOWN); }

const char* mmfw_amc_decoder_name(void* descriptor) { return android_name(descriptor, "amcviddec", UNKNOWN); }

// Audio is tested first, so flags with both kinds set are treated as audio. The returned pointer
// may lead into the descriptor, so a caller that keeps the name beyond the next naming call must
// copy it.
const char* mmfw_codec_factory_name(int role, int impl_id, uint32_t flags, void* descriptor)
{
    if (role != MMFW_ROLE_ENCODER && role != MMFW_ROLE_DECODER)
        return UNKNOWN;
    bool encoder = role == MMFW_ROLE_ENCODER;
    if (mmfw_flags_audio(flags))
        return audio_codec_factory(encoder, impl_id, mmfw_flags_audio_codec(flags), descriptor);
    if (!mmfw_flags_video(flags))
        return UNKNOWN;
    switch (mmfw_flags_video_codec(flags)) {
    case MMFW_VIDEO_H264:
        return encoder ? mmfw_h264_encoder_name(impl_id, descriptor) : mmfw_h264_decoder_name(impl_id, descriptor);
    case MMFW_VIDEO_H265:
        return encoder ? mmfw_h265_encoder_name(impl_id, descriptor) : mmfw_h265_decoder_name(impl_id, descriptor);
    case MMFW_VIDEO_VP8:
        return encoder ? mmfw_vp8_encoder_name(impl_id, descriptor) : mmfw_vp8_decoder_name(impl_id, descriptor);
    case MMFW_VIDEO_VP9:
        return encoder ? mmfw_vp9_encoder_name(impl_id, descriptor) : mmfw_vp9_decoder_name(impl_id, descriptor);
    case MMFW_VIDEO_JPEG:
        if (encoder)
            return impl_id == MMFW_ENC_JPEG ? "jpegenc" : UNKNOWN;
        return impl_id == MMFW_DEC_JPEG ? "jpegdec" : UNKNOWN;
    // Theora has one encoder and one decoder, so neither the implementation id nor the descriptor
    // is consulted.
    case MMFW_VIDEO_THEORA: return encoder ? "theoraenc" : "theoradec";
    default: return UNKNOWN;
    }
}

// First half of a caps name, to be joined with mmfw_media_subtype_name: H.264 gives "video" and
// "x-h264", JPEG gives "image" and "jpeg". Audio is answered without a range check on its codec,
// so the subtype can still be null when this is not; both results need testing.
const char* mmfw_media_type_name(uint32_t flags)
{
    if (mmfw_flags_audio(flags))
        return "audio";
    uint32_t codec = mmfw_flags_video_codec(flags);
    if (mmfw_flags_video(flags) && codec >= 1 && codec <= 8)
        return codec == MMFW_VIDEO_JPEG ? "image" : "video";
    return nullptr;
}

const char* mmfw_media_subtype_name(uint32_t flags)
{
    // Codec numbers start at 1, and the audio order matches the arrays in audio_codec_factory:
    // number 6 is "mpeg" here and "avenc_aac" there. A codec inserted in one place must be
    // inserted in the others too.
    static const char* const audio[] = {"x-raw", "x-alaw", "x-ulaw", "x-vorbis", "x-opus", "mpeg"};
    static const char* const video[] = {"x-raw", "x-h264", "x-h265", "x-vp8", "x-vp9", "x-av1", "jpeg", "x-theora"};
    if (mmfw_flags_audio(flags)) {
        uint32_t codec = mmfw_flags_audio_codec(flags);
        return codec >= 1 && codec <= 6 ? audio[codec - 1] : nullptr;
    }
    if (mmfw_flags_video(flags)) {
        uint32_t codec = mmfw_flags_video_codec(flags);
        return codec >= 1 && codec <= 8 ? video[codec - 1] : nullptr;
    }
    return nullptr;
}

// Muxed flags are tested first, since they decide on a container parser whatever the codecs are.
// For plain video the caller's own pointer is handed back without a copy, so it must outlive the
// use of the result.
const char* mmfw_parser_factory_name(uint32_t flags, const char* video_parser)
{
    if (mmfw_flags_muxed(flags)) {
        uint32_t container = mmfw_flags_container(flags);
        if (container == 1)
            return "tsparse";
        // Container numbers follow container_factory, where 3 is Matroska and 4 is WebM; one
        // parser reads both.
        if (container == 3 || container == 4)
            return "matroskaparse";
        return UNKNOWN;
    }
    if (mmfw_flags_audio(flags))
        return mmfw_flags_audio_codec(flags) == MMFW_AUDIO_OPUS ? "opusparse" : UNKNOWN;
    if (mmfw_flags_video(flags) && video_parser)
        return video_parser;
    return UNKNOWN;
}

// The test argument matters only for back-end 1, where any value but 1 finds no source. Other
// back-ends ignore it and name a real capture element.
const char* mmfw_audio_source_factory(int audio_api, int test)
{
    switch (audio_api) {
    case 1: return test == 1 ? "audiotestsrc" : "unknown.audio.plugin";
    case 2: return "wasapisrc";
    case 3: return "wasapi2src";
    case 4: return "osxaudiosrc";
    case 7: return "pulsesrc";
    case 8: return "pipewiresrc";
    default: return "unknown.audio.plugin";
    }
}

// The source kind is read only for back-ends 1 and 19, and its numbers are not answered alike:
// kind 1 is a test source in both, kind 0 is screen capture for 19 but unknown for 1, and kind 2
// is "appsrc" for 1 but unknown for 19.
const char* mmfw_video_source_factory(int video_api, int source_kind)
{
    switch (video_api) {
    case 1:
        if (source_kind == 2)
            return "appsrc";
        return source_kind == 1 ? "videotestsrc" : "unknown.video.plugin";
    case 9: return "ximagesrc";
    case 14: return "avfvideosrc";
    case 19:
        if (source_kind == 1)
            return "d3d11testsrc";
        return source_kind == 0 ? "d3d11screencapturesrc" : "unknown.video.plugin";
    case 20: return "dx9screencapsrc";
    case 27: return "pipewiresrc";
    default: return "unknown.video.plugin";
    }
}

// Taking the array by reference fixes its size at compile time, so a smaller buffer or a bare
// pointer is not accepted.
void mmfw_name_format(char (&out)[MMFW_TEXT_SIZE], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Text that is too long is cut to MMFW_TEXT_SIZE - 1 characters and still terminated. The
    // result is dropped, so the caller is not told of a cut. The output array must not also be
    // passed as an argument, since vsnprintf does not allow overlapping source and target.
    std::vsnprintf(out, sizeof out, format, args);
    va_end(args);
}
