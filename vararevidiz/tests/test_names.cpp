/*
 * Checks the functions that turn numeric roles, element ids, media flags and API numbers into
 * GStreamer names. Each test fills a table of rows, and the call under test runs while its row is
 * being built; check_table then compares the strings and, for rows marked LINUX, looks the name up
 * in the GStreamer registry. GStreamer must therefore be initialised before the tests run.
 * Combinations that have no name are tested as closely as the valid ones, because callers receive
 * a fallback string for them and, from the media type functions, a null pointer.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gst_fixture.h"
#include "mmfw_codec.h"
#include "mmfw_names.h"

namespace {

// Whether a row names a factory this Linux build makes: those must exist
// here. Rows of other platforms are names only; the VA-API, V4L2 and
// PipeWire elements need devices this machine lacks, and "liverate" and
// "libyuv" are the program's own plug-ins.
enum platform { LINUX, OTHER };

// The name is held as a bare pointer. For names written into a codec descriptor, two rows sharing
// one descriptor would both show the later text by the time the table is checked.
struct name_case {
    const char* what;
    const char* got;
    const char* expected;
    platform where;
};

// Goes on after a mismatch, so one run reports every wrong row, each labelled with its what text.
void check_table(const std::vector<name_case>& cases)
{
    for (const auto& c : cases) {
        EXPECT_STREQ(c.got, c.expected) << c.what;
        if (c.where == LINUX) {
            // Looks up the expected name and not the one received, so a wrong mapping and a
            // missing plug-in are reported as separate failures.
            GstElementFactory* f = gst_element_factory_find(c.expected);
            EXPECT_NE(f, nullptr) << c.expected << " is not installed";
            // The lookup hands over a reference that has to be released, and a missing factory
            // gives null, which must not reach the unref call.
            if (f)
                gst_object_unref(f);
        }
    }
}

// Media kinds are bits, so a stream carrying both is their union. Several roles treat that union
// differently from either bit alone.
constexpr uint32_t AUDIO = MMFW_MEDIA_AUDIO, VIDEO = MMFW_MEDIA_VIDEO, AV = AUDIO | VIDEO;

TEST(names, instance_names_by_role_and_column)
{
    // Arguments are the role, the element id and the media flags. The id matters for transforms,
    // where it picks the column entry.
    auto n = mmfw_element_role_name;
    // With both media bits set the outcome depends on the role: capture and tee take the audio
    // name, appsrc and the buffer queue a muxed one, the timestamp the video one. Two fallbacks
    // are kept apart: "unknown" for a transform id that belongs to the other medium, and
    // "unknown_shield" where the role has no name for the given media, or the role itself is 0 or
    // 19. The capsfilter, the muxer and the pipeline have a name even without flags. All rows are
    // OTHER because these are instance names and not factories.
    check_table({
        {"capture, video H.264", n(1, 0, 0x20002), "video_source_capture", OTHER},
        {"capture, audio and video", n(1, 0, AV), "audio_source_capture", OTHER},
        {"capture, neither", n(1, 0, 0), "unknown_shield", OTHER},
        {"appsrc, audio and video", n(2, 0, AV), "muxed_source_binary", OTHER},
        {"appsrc, video", n(2, 0, VIDEO), "video_source_binary", OTHER},
        {"tee, audio and video", n(3, 0, AV), "audio_tee", OTHER},
        {"buffer queue, audio and video", n(4, 0, AV), "muxed_queue", OTHER},
        {"live queue, video", n(5, 0, VIDEO), "video_live_queue", OTHER},
        {"transform, audio resample", n(6, 0x3002, AUDIO), "audio_resample", OTHER},
        {"transform, audio with a video id", n(6, 0x8003, AUDIO), "unknown", OTHER},
        {"transform, video scale", n(6, 0x8003, VIDEO), "video_scale", OTHER},
        {"transform, video D3D11 download", n(6, 0x9202, VIDEO), "video_d3d11download", OTHER},
        {"transform, video with an audio id", n(6, 0x3001, VIDEO), "unknown", OTHER},
        {"transform, neither", n(6, 0x8003, 0), "unknown_shield", OTHER},
        {"timestamp, audio and video", n(7, 0, AV), "video_timestamp", OTHER},
        {"timestamp, audio", n(7, 0, AUDIO), "unknown_shield", OTHER},
        {"capsfilter, neither", n(8, 0, 0), "capsfilter", OTHER},
        {"encoder, video", n(9, 0x501B, VIDEO), "video_encoder", OTHER},
        {"decoder, audio", n(10, 0x2005, AUDIO), "audio_decoder", OTHER},
        {"parser, video", n(11, 0x7002, VIDEO), "video_parser", OTHER},
        {"muxer, neither", n(14, 0, 0), "muxer", OTHER},
        {"preview sink, video", n(16, 0xA007, VIDEO), "video_preview_sink", OTHER},
        {"appsink, muxed", n(17, 0, MMFW_MEDIA_MUXED), "binary_sink", OTHER},
        {"appsink, muxed audio", n(17, 0, MMFW_MEDIA_MUXED | AUDIO), "binary_sink", OTHER},
        {"appsink, audio", n(17, 0, AUDIO), "audio_binary_sink", OTHER},
        {"pipeline", n(18, 0, 0), "pipeline", OTHER},
        {"role 0", n(0, 0, VIDEO), "unknown_shield", OTHER},
        {"role 19", n(19, 0, VIDEO), "unknown_shield", OTHER},
    });
}

TEST(names, factories_by_role)
{
    // Arguments are the role, the element id, the media flags, the audio API and the video API. An
    // audio row is decided by the fourth and a video row by the fifth, so the other one is left at
    // 0 in most rows.
    auto f = mmfw_element_factory_name;
    // Parser, muxer and demuxer do not cover the same containers: FLV has a muxer and a demuxer
    // but no parser here, and WebM is parsed and demuxed by the Matroska elements while it has a
    // muxer of its own. Container numbers 0 and 7 lie outside the range and give "unknown". An
    // audio bit added to VP9 video flags is enough to lose the payloader. The encoder role answers
    // "unknown" even for an id that mmfw_codec_factory_name knows, since codecs are resolved by
    // that function.
    check_table({
        {"capture, video H.264", f(1, 0, 0x20002, 0, 9), "unknown", OTHER},
        {"capture, PulseAudio", f(1, 0, AUDIO, 7, 0), "pulsesrc", LINUX},
        {"capture, PipeWire", f(1, 0, AUDIO, 8, 0), "pipewiresrc", OTHER},
        {"capture, WASAPI", f(1, 0, AUDIO, 2, 0), "wasapisrc", OTHER},
        {"capture, unknown audio API", f(1, 0, AUDIO, 5, 0), "unknown", OTHER},
        {"appsrc", f(2, 0, VIDEO, 0, 0), "appsrc", LINUX},
        {"tee", f(3, 0, VIDEO, 0, 0), "tee", LINUX},
        {"buffer queue", f(4, 0, VIDEO, 0, 0), "queue2", LINUX},
        {"live queue", f(5, 0, AUDIO, 0, 0), "queue", LINUX},
        {"audio convert, software", f(6, 0x3001, AUDIO, 1, 0), "audioconvert", LINUX},
        {"audio resample, software", f(6, 0x3002, AUDIO, 1, 0), "audioresample", LINUX},
        {"audio convert, PulseAudio API", f(6, 0x3001, AUDIO, 7, 0), "unknown", OTHER},
        {"video balance, software", f(6, 0x800B, VIDEO, 0, 1), "videobalance", LINUX},
        {"timestamp overlay, video", f(7, 0, VIDEO, 0, 0), "timeoverlay", LINUX},
        {"timestamp overlay, audio", f(7, 0, AUDIO, 0, 0), "unknown", OTHER},
        {"capsfilter", f(8, 0, 0, 0, 0), "capsfilter", LINUX},
        {"encoder", f(9, 0x501B, VIDEO, 0, 1), "unknown", OTHER},
        {"parser, muxed TS", f(11, 0, mmfw_muxed_flags(1), 0, 0), "tsparse", LINUX},
        {"parser, muxed FLV", f(11, 0, mmfw_muxed_flags(2), 0, 0), "unknown", OTHER},
        {"parser, muxed WebM", f(11, 0, mmfw_muxed_flags(4), 0, 0), "matroskaparse", LINUX},
        {"parser, Opus", f(11, 0, mmfw_audio_flags(5), 0, 0), "opusparse", LINUX},
        {"parser, Vorbis", f(11, 0, mmfw_audio_flags(4), 0, 0), "unknown", OTHER},
        {"parser, raw video", f(11, 0x7001, VIDEO, 0, 0), "rawvideoparse", LINUX},
        {"parser, H.264", f(11, 0x7002, VIDEO, 0, 0), "h264parse", LINUX},
        {"parser, H.265", f(11, 0x7003, VIDEO, 0, 0), "h265parse", LINUX},
        {"parser, VP9", f(11, 0x7004, VIDEO, 0, 0), "vp9parse", LINUX},
        {"parser, video id 0x7005", f(11, 0x7005, VIDEO, 0, 0), "unknown", OTHER},
        {"payloader, VP8", f(12, 0, mmfw_video_flags(4), 0, 0), "rtpvp8pay", LINUX},
        {"payloader, VP9 with audio bit", f(12, 0, mmfw_video_flags(5) | AUDIO, 0, 0), "unknown", OTHER},
        {"depayloader, VP9", f(13, 0, mmfw_video_flags(5), 0, 0), "rtpvp9depay", LINUX},
        {"depayloader, H.264", f(13, 0, mmfw_video_flags(2), 0, 0), "unknown", OTHER},
        {"muxer, TS", f(14, 0, mmfw_muxed_flags(1), 0, 0), "mpegtsmux", LINUX},
        {"muxer, FLV", f(14, 0, mmfw_muxed_flags(2), 0, 0), "flvmux", LINUX},
        {"muxer, Matroska", f(14, 0, mmfw_muxed_flags(3), 0, 0), "matroskamux", LINUX},
        {"muxer, WebM", f(14, 0, mmfw_muxed_flags(4), 0, 0), "webmmux", LINUX},
        {"muxer, Ogg", f(14, 0, mmfw_muxed_flags(5), 0, 0), "oggmux", LINUX},
        {"muxer, WAV", f(14, 0, mmfw_muxed_flags(6), 0, 0), "wavenc", LINUX},
        {"muxer, container 7", f(14, 0, mmfw_muxed_flags(7), 0, 0), "unknown", OTHER},
        {"demuxer, TS", f(15, 0, mmfw_muxed_flags(1), 0, 0), "tsdemux", LINUX},
        {"demuxer, FLV", f(15, 0, mmfw_muxed_flags(2), 0, 0), "flvdemux", LINUX},
        {"demuxer, WebM", f(15, 0, mmfw_muxed_flags(4), 0, 0), "matroskademux", LINUX},
        {"demuxer, Ogg", f(15, 0, mmfw_muxed_flags(5), 0, 0), "oggdemux", LINUX},
        {"demuxer, WAV", f(15, 0, mmfw_muxed_flags(6), 0, 0), "wavparse", LINUX},
        {"demuxer, container 0", f(15, 0, 0, 0, 0), "unknown", OTHER},
        {"sink, autoaudiosink", f(16, 0x4001, AUDIO, 0, 0), "autoaudiosink", LINUX},
        {"sink, pulsesink", f(16, 0x4002, AUDIO, 0, 0), "pulsesink", LINUX},
        {"sink, directsoundsink", f(16, 0x4008, AUDIO, 0, 0), "directsoundsink", OTHER},
        {"sink, audio with a video id", f(16, 0xA007, AUDIO, 0, 0), "unknown", OTHER},
        {"sink, glimagesinkelement", f(16, 0xA001, VIDEO, 0, 0), "glimagesinkelement", LINUX},
        {"sink, ximagesink", f(16, 0xA007, VIDEO, 0, 0), "ximagesink", LINUX},
        {"sink, xvimagesink", f(16, 0xA008, VIDEO, 0, 0), "xvimagesink", LINUX},
        {"sink, tcpclientsink", f(16, 0xA00C, VIDEO, 0, 0), "tcpclientsink", LINUX},
        {"sink, fakesink", f(16, 0xA00D, VIDEO, 0, 0), "fakesink", LINUX},
        {"sink, autovideosink", f(16, 0xA00E, VIDEO, 0, 0), "autovideosink", LINUX},
        {"sink, id 0xA00F", f(16, 0xA00F, VIDEO, 0, 0), "unknown", OTHER},
        {"appsink", f(17, 0, AUDIO, 0, 0), "appsink", LINUX},
        {"pipeline", f(18, 0, 0, 0, 0), "pipeline", OTHER},
        {"role 19", f(19, 0, VIDEO, 0, 0), "unknown", OTHER},
    });
}

TEST(names, video_transforms_by_back_end)
{
    // Takes the transform id and the number of the back-end: by the row labels 1 is software, 2
    // GL, 3 VA-API, 5 Vulkan, 13 libyuv and 19 D3D11.
    auto t = mmfw_transform_factory_name;
    // The same id leads to different factories, as 0x8003 shows: videoconvertscale for back-end 1,
    // glcolorscale for 2 and d3d11convert for 19. Not every pair exists, so a known id with a
    // back-end that lacks it, such as live rate on GL, must give "unknown" and not another
    // back-end's element. Uploads and downloads are tied to one back-end each in these rows, which
    // is why the GL download is refused for software.
    check_table({
        {"reform, software", t(0x8001, 1), "unknown", OTHER},
        {"reform, GL", t(0x8001, 2), "gltransformation", LINUX},
        {"padding, software", t(0x8002, 1), "videobox", LINUX},
        {"scale, software", t(0x8003, 1), "videoconvertscale", LINUX},
        {"scale, GL", t(0x8003, 2), "glcolorscale", LINUX},
        {"scale, VA-API", t(0x8003, 3), "vaapipostproc", OTHER},
        {"scale, Vulkan", t(0x8003, 5), "unknown", OTHER},
        {"scale, libyuv", t(0x8003, 13), "libyuv", OTHER},
        {"scale, D3D11", t(0x8003, 19), "d3d11convert", OTHER},
        {"crop, software", t(0x8004, 1), "videocrop", LINUX},
        {"crop, GL", t(0x8004, 2), "glvideomixerelement", LINUX},
        {"flip, software", t(0x8005, 1), "videoflip", LINUX},
        {"flip, GL", t(0x8005, 2), "glvideoflip", LINUX},
        {"overlay, GL", t(0x8006, 2), "gloverlay", LINUX},
        {"shader, GL", t(0x8007, 2), "glshader", LINUX},
        {"rate, software", t(0x8008, 1), "videorate", LINUX},
        {"live rate, software", t(0x8009, 1), "liverate", OTHER},
        {"live rate, GL", t(0x8009, 2), "unknown", OTHER},
        {"colour convert, GL", t(0x800A, 2), "glcolorconvert", LINUX},
        {"colour convert, Vulkan", t(0x800A, 5), "vulkancolorconvert", OTHER},
        {"colour balance, software", t(0x800B, 1), "videobalance", LINUX},
        {"colour balance, GL", t(0x800B, 2), "glcolorbalance", LINUX},
        {"GL upload", t(0x9001, 2), "glupload", LINUX},
        {"GL download", t(0x9002, 2), "gldownload", LINUX},
        {"GL download, software back-end", t(0x9002, 1), "unknown", OTHER},
        {"Vulkan download", t(0x9102, 5), "vulkandownload", OTHER},
        {"D3D11 upload", t(0x9201, 19), "d3d11upload", OTHER},
        {"unknown back-end 4", t(0x8003, 4), "unknown", OTHER},
        {"unknown id", t(0x800C, 1), "unknown", OTHER},
    });
}

TEST(names, encoders_and_decoders)
{
    uint8_t d[MMFW_CODEC_VIDEO_SIZE] = {};
    // The device number becomes part of the factory name: 3 is what turns up in "mfh264device3enc"
    // below.
    mmfw_codec_write<int32_t>(d, MMFW_CODEC_DEVICE, 3);
    uint8_t android[MMFW_CODEC_VIDEO_SIZE] = {}; // each named row writes into its own descriptor
    // Two shorthands for one call: c passes the prepared descriptor, cn passes null to show which
    // names can be found without one.
    auto c = [&](int role, int id, uint32_t flags) { return mmfw_codec_factory_name(role, id, flags, d); };
    auto cn = [](int role, int id, uint32_t flags) { return mmfw_codec_factory_name(role, id, flags, nullptr); };
    // Codec numbers are packed into the flags together with the video bit, so a row can ask for an
    // id and a codec that do not belong together.
    const uint32_t H264 = mmfw_video_flags(2), H265 = mmfw_video_flags(3), VP8 = mmfw_video_flags(4),
                   VP9 = mmfw_video_flags(5), AV1 = mmfw_video_flags(6), JPEG = mmfw_video_flags(7),
                   THEORA = mmfw_video_flags(8), RAW = mmfw_video_flags(1);
    // For most codecs the id and the codec in the flags must agree: 0x501B gives x264enc for H.264
    // but "unknown" for VP8 or JPEG. Theora is the exception, as 0x1234 still gives theoraenc.
    // Flags of 0x20000 carry a codec but no media bit and find nothing. A name that includes a
    // device number needs the descriptor, so the same kind of encoder without one is "unknown".
    // Roles other than encoder (9) and decoder (10) are represented by role 8, which gets no name.
    check_table({
        {"role 8", cn(8, 0x501B, H264), "unknown", OTHER},
        {"x264", cn(9, 0x501B, H264), "x264enc", LINUX},
        {"OpenH264 encoder", cn(9, 0x501A, H264), "openh264enc", LINUX},
        {"VP8 encoder", cn(9, 0x501C, VP8), "vp8enc", LINUX},
        {"VP9 encoder", cn(9, 0x501D, VP9), "vp9enc", LINUX},
        {"x264 asked for VP8", cn(9, 0x501B, VP8), "unknown", OTHER},
        {"H.264 table answers 0x5003", cn(9, 0x5003, H264), "vtenc_h265_hw", OTHER},
        {"H.265 asked for 0x5001", cn(9, 0x5001, H265), "unknown", OTHER},
        {"VA-API H.264 encoder", cn(9, 0x5014, H264), "vaapih264enc", OTHER},
        {"VA-API VP9 encoder", cn(9, 0x5017, VP9), "vaapivp9enc", OTHER},
        {"encoder 0x5018", cn(9, 0x5018, H264), "unknown", OTHER},
        {"MF device encoder", c(9, 0x5009, H264), "mfh264device3enc", OTHER},
        {"MF device encoder without descriptor", cn(9, 0x500B, H265), "unknown", OTHER},
        {"Android H.264 encoder here", mmfw_codec_factory_name(9, 0x5005, H264, android), "unknown", OTHER},
        {"AV1 encoder", cn(9, 0x501B, AV1), "unknown", OTHER},
        {"JPEG encoder", cn(9, 0x501E, JPEG), "jpegenc", LINUX},
        {"JPEG encoder, other id", cn(9, 0x501B, JPEG), "unknown", OTHER},
        {"Theora encoder, any id", cn(9, 0x1234, THEORA), "theoraenc", LINUX},
        {"raw video encoder", cn(9, 0x501B, RAW), "unknown", OTHER},
        {"no media bit", cn(9, 0x501B, 0x20000), "unknown", OTHER},
        {"libav H.264 decoder", cn(10, 0x6012, H264), "avdec_h264", LINUX},
        {"libav H.265 decoder", cn(10, 0x6013, H265), "avdec_h265", LINUX},
        {"OpenH264 decoder", cn(10, 0x6011, H264), "openh264dec", LINUX},
        {"VP8 decoder", cn(10, 0x6018, VP8), "vp8dec", LINUX},
        {"VP9 decoder", cn(10, 0x6019, VP9), "vp9dec", LINUX},
        {"JPEG decoder", cn(10, 0x601A, JPEG), "jpegdec", LINUX},
        {"VideoToolbox decoder for H.265", cn(10, 0x6002, H265), "vtdec", OTHER},
        {"VideoToolbox decoder for H.264", cn(10, 0x6001, H264), "vtdec_hw", OTHER},
        {"libav H.265 asked for H.264", cn(10, 0x6013, H264), "unknown", OTHER},
        {"decoder 0x600F", cn(10, 0x600F, H264), "unknown", OTHER},
        {"AV1 decoder", cn(10, 0x6019, AV1), "unknown", OTHER},
        {"Theora decoder", cn(10, 0, THEORA), "theoradec", LINUX},
    });
}

TEST(names, audio_codecs)
{
    uint8_t software[MMFW_CODEC_AUDIO_SIZE] = {}, hardware[MMFW_CODEC_AUDIO_SIZE] = {};
    // API 1 marks the software implementation. The second descriptor differs by its API number, so
    // the A-law rows isolate the effect of that field.
    mmfw_codec_write<int32_t>(software, MMFW_CODEC_API, 1);
    mmfw_codec_write<int32_t>(hardware, MMFW_CODEC_API, 2);
    // Read by the Android Opus calls after the table. The text and its terminator have to fit the
    // name field of the descriptor.
    std::strcpy(reinterpret_cast<char*>(software + MMFW_CODEC_IMPL_NAME), "c2.android.opus.encoder");
    auto a = [](uint32_t codec) { return mmfw_audio_flags(codec); };
    // Encoding and decoding follow different rules. The A-law encoder is found only with a
    // descriptor that says software, whereas its decoder needs none. Opus is chosen by id in both
    // directions, so 0x1005 works with a null descriptor and 0x1007 fails. Raw audio maps to
    // audioresample, an element that passes raw samples on.
    check_table({
        {"raw", mmfw_codec_factory_name(9, 0, a(1), nullptr), "audioresample", LINUX},
        {"A-law without descriptor", mmfw_codec_factory_name(9, 0, a(2), nullptr), "unknown", OTHER},
        {"A-law, software API", mmfw_codec_factory_name(9, 0, a(2), software), "alawenc", LINUX},
        {"A-law, API 2", mmfw_codec_factory_name(9, 0, a(2), hardware), "unknown", OTHER},
        {"mu-law, software API", mmfw_codec_factory_name(9, 0, a(3), software), "mulawenc", LINUX},
        {"Vorbis, software API", mmfw_codec_factory_name(9, 0, a(4), software), "vorbisenc", LINUX},
        {"AAC, software API", mmfw_codec_factory_name(9, 0, a(6), software), "avenc_aac", LINUX},
        {"Opus", mmfw_codec_factory_name(9, 0x1005, a(5), nullptr), "opusenc", LINUX},
        {"Opus, other id", mmfw_codec_factory_name(9, 0x1007, a(5), nullptr), "unknown", OTHER},
        {"codec 7", mmfw_codec_factory_name(9, 0x1005, a(7), software), "unknown", OTHER},
        {"A-law decoder without descriptor", mmfw_codec_factory_name(10, 0, a(2), nullptr), "alawdec", LINUX},
        {"mu-law decoder", mmfw_codec_factory_name(10, 0, a(3), nullptr), "mulawdec", LINUX},
        {"Vorbis decoder", mmfw_codec_factory_name(10, 0, a(4), nullptr), "vorbisdec", LINUX},
        {"AAC decoder", mmfw_codec_factory_name(10, 0, a(6), nullptr), "avdec_aac", LINUX},
        {"Opus decoder", mmfw_codec_factory_name(10, 0x2005, a(5), nullptr), "opusdec", LINUX},
    });
    // The Android Opus encoder falls back to opusenc, written into the
    // descriptor's buffer.
    const char* name = mmfw_codec_factory_name(9, 0x1006, a(5), software);
    EXPECT_STREQ(name, "opusenc");
    // The returned pointer is the factory field of the descriptor itself. The name is therefore
    // valid only as long as the descriptor, and a later call that writes this field changes the
    // text behind the old pointer.
    EXPECT_EQ(name, reinterpret_cast<char*>(software + MMFW_CODEC_FACTORY));
    // Comes after the checks on the encoder name, because it is given the same descriptor.
    EXPECT_STREQ(mmfw_codec_factory_name(10, 0x2006, a(5), software), "opusdec");
}

TEST(names, caps_names_and_source_factories)
{
    // The media type depends on the audio bit alone, so codec 9 is still "audio" although it has
    // no subtype further down.
    EXPECT_STREQ(mmfw_media_type_name(mmfw_audio_flags(9)), "audio");
    // Codec 7 is JPEG, whose caps are image/jpeg, so it leaves the "video" group that the other
    // known codecs belong to.
    EXPECT_STREQ(mmfw_media_type_name(mmfw_video_flags(7)), "image");
    EXPECT_STREQ(mmfw_media_type_name(mmfw_video_flags(2)), "video");
    // An unknown video codec gives a null pointer and not a fallback string, unlike the factory
    // functions. Callers have to test for it before using the name.
    EXPECT_EQ(mmfw_media_type_name(mmfw_video_flags(9)), nullptr);
    EXPECT_EQ(mmfw_media_type_name(0), nullptr);
    // AAC is announced in GStreamer caps as audio/mpeg, so the subtype does not contain the
    // codec's own name.
    EXPECT_STREQ(mmfw_media_subtype_name(mmfw_audio_flags(6)), "mpeg");
    EXPECT_EQ(mmfw_media_subtype_name(mmfw_audio_flags(9)), nullptr);
    EXPECT_STREQ(mmfw_media_subtype_name(mmfw_video_flags(8)), "x-theora");
    EXPECT_EQ(mmfw_media_subtype_name(mmfw_video_flags(0)), nullptr);

    // The second argument picks the kind of source: 0 captures, 1 is a test source and 2 an
    // appsrc. API 1 has no capture element, so it names something only for the other kinds. Audio
    // and video APIs are numbered separately: 2 is WASAPI in the audio rows of the role table, but
    // has no video source here. The fallback strings also differ from the plain "unknown" used
    // elsewhere, so code that compares against that word would miss them.
    check_table({
        {"audio test", mmfw_audio_source_factory(1, 1), "audiotestsrc", LINUX},
        {"audio API 1 not a test", mmfw_audio_source_factory(1, 0), "unknown.audio.plugin", OTHER},
        {"PulseAudio", mmfw_audio_source_factory(7, 0), "pulsesrc", LINUX},
        {"CoreAudio", mmfw_audio_source_factory(4, 0), "osxaudiosrc", OTHER},
        {"audio API 5", mmfw_audio_source_factory(5, 0), "unknown.audio.plugin", OTHER},
        {"video appsrc", mmfw_video_source_factory(1, 2), "appsrc", LINUX},
        {"video test", mmfw_video_source_factory(1, 1), "videotestsrc", LINUX},
        {"video API 1 capture", mmfw_video_source_factory(1, 0), "unknown.video.plugin", OTHER},
        {"X11 screen", mmfw_video_source_factory(9, 0), "ximagesrc", LINUX},
        {"D3D11 test", mmfw_video_source_factory(19, 1), "d3d11testsrc", OTHER},
        {"D3D11 appsrc", mmfw_video_source_factory(19, 2), "unknown.video.plugin", OTHER},
        {"PipeWire", mmfw_video_source_factory(27, 0), "pipewiresrc", OTHER},
        {"video API 2", mmfw_video_source_factory(2, 0), "unknown.video.plugin", OTHER},
    });
}

} // namespace
