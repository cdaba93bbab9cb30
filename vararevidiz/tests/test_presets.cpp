/*
 * Checks which properties, caps and companion elements the presets give an encoder or decoder
 * wrapper. The tests build wrappers through make, from a role, an id, media flags, a factory name
 * and the bytes of a codec record, and compare the wrapper's property list as text, so the order
 * of properties counts as well as their values. Thread counts and some speed settings follow the
 * number of processors, which is why tests that compare them pin that number before creating a
 * wrapper. The key-frame and bitrate presets are called afterwards on a finished wrapper and show
 * up in the same list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_fixture.h"
#include "mmfw_codec_presets.h"
#include "mmfw_element.h"
#include "platform/host.h"

namespace {

using mmfw_test::companion_names;
using mmfw_test::list_text;
using mmfw_test::wrapper_ptr;

// Pins the processor count for one scope.
struct processors {
    explicit processors(unsigned n) { mmfw_host_set_processors(n); }
    // This passes 0 and not the earlier count, so pins do not nest: once an inner one ends, the
    // count of an outer one no longer holds, and a later check that depends on it needs a new pin.
    ~processors() { mmfw_host_set_processors(0); }
};

// The byte record that make hands to the element, with kind 1 unless a test overwrites it. The
// array is zeroed before the constructor body runs, so fields not written here, such as the
// override masks, read as 0. Profiles are bit masks: the first argument holds what is offered, the
// second what is asked for.
struct codec_record {
    uint8_t bytes[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
    codec_record(uint64_t profiles = 0, uint64_t request = 0, uint8_t entropy = 0, uint8_t want_entropy = 0)
    {
        mmfw_codec_write<int32_t>(bytes, MMFW_CODEC_KIND, 1);
        mmfw_codec_write<uint64_t>(bytes, MMFW_CODEC_PROFILES, profiles);
        mmfw_codec_write<uint64_t>(bytes, MMFW_CODEC_ENTROPY, entropy);
        mmfw_codec_write<uint64_t>(bytes, MMFW_CODEC_REQ_PROFILE, request);
        bytes[MMFW_CODEC_REQ_ENTROPY] = want_entropy;
    }
};

// Returns an empty pointer when the id and codec are refused. The wrapper's name follows from role
// and flags, any role but the encoder's counting as a decoder, and it is the prefix of the
// companions' names, as in video_encoder/parser.
wrapper_ptr make(int role, int id, uint32_t flags, const char* factory, const codec_record& record = codec_record())
{
    return wrapper_ptr(mmfw_element_create(nullptr, role, id, flags, 1, factory,
                                           role == MMFW_ROLE_ENCODER ? (mmfw_flags_video(flags) ? "video_encoder"
                                                                                                 : "audio_encoder")
                                                                     : (mmfw_flags_video(flags) ? "video_decoder"
                                                                                                 : "audio_decoder"),
                                           nullptr, 0, nullptr, nullptr, record.bytes, 0, 1));
}

// Every pending property names one the element has.
void expect_known_properties(const mmfw_element* w)
{
    GPtrArray* l = w->lists[MMFW_LIST_ELEMENT];
    for (guint i = 0; i < l->len; ++i) {
        auto* p = static_cast<mmfw_property*>(g_ptr_array_index(l, i));
        EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(w->element), p->name), nullptr)
            << w->factory << " has no \"" << p->name << "\"";
    }
}

constexpr uint32_t H264 = mmfw_video_flags(2), H265 = mmfw_video_flags(3), VP8 = mmfw_video_flags(4),
                   VP9 = mmfw_video_flags(5), JPEG = mmfw_video_flags(7), OPUS = mmfw_audio_flags(5);

// The five properties that end the list of each video decoder in the table; the audio decoder row
// goes without them. Whole texts are compared, so their order matters.
const std::string decoder_tail = "qos=false, discard-corrupted-frames=false, automatic-request-sync-point-flags=0, "
                                 "automatic-request-sync-points=false, min-force-key-unit-interval=0";

// The VP8 and VP9 encoder rows share this text and differ in these two values alone.
std::string libvpx(const char* threads, const char* cpu_used)
{
    return std::string("threads=") + threads +
           ", end-usage=1, min-quantizer=4, max-quantizer=60, keyframe-mode=1, cpu-used=" + cpu_used +
           ", error-resilient=1, multipass-mode=0, static-threshold=0, deadline=1, token-partitions=2, "
           "buffer-initial-size=150, buffer-optimal-size=200, buffer-size=250, qos=false";
}

// One row of the table: what goes into make, the processor count to pin, and the expected results.
// The companions are one string of names separated by spaces, empty when there are none.
struct preset_case {
    int role;
    int id;
    uint32_t flags;
    const char* factory;
    unsigned cpus;
    std::string properties;
    const char* companions;
};

TEST(presets, encoders_and_decoders_by_id_and_machine)
{
    const std::string x264 = "key-int-max=30, b-adapt=false, byte-stream=true, aud=true, cabac=false, threads=%, "
                             "bframes=0, qp-min=2, qp-max=50, qp-step=4, tune=4";
    const std::string openh264 =
        "gop-size=30, multi-thread=%, qp-min=2, qp-max=50, rate-control=1, usage-type=1, scene-change-detection=false";
    const std::string libav = "direct-rendering=false, max-threads=%, thread-type=2, skip-frame=5";
    // Takes the template by value, so one text serves several rows. It must contain a % sign:
    // without one, find returns npos and replace throws.
    auto with = [](std::string text, const char* n) { return text.replace(text.find('%'), 1, n); };
    // In list order: the capsfilter belonging to the parser, the parser, then the capsfilter of
    // the encoder. Other tests reach the second and third by following first and next.
    const char* h264_enc = "video_encoder/parser/caps video_encoder/parser video_encoder/caps";
    // Rows differing only in processors show the limits. x264 gets 4 threads on 2 or 4 processors
    // and 12 on 12; the avdec decoders get 8 on 2 or 4 and 16 on 16. For vp8enc, cpu-used falls
    // from 5 to 3 to 0 as processors go from 4 to 8 to 64.
    const std::vector<preset_case> cases = {
        // Below four processors x264 gives up trellis quantization.
        {9, 0x501B, H264, "x264enc", 2, with(x264, "4") + ", trellis=false", h264_enc},
        {9, 0x501B, H264, "x264enc", 4, with(x264, "4"), h264_enc},
        {9, 0x501B, H264, "x264enc", 12, with(x264, "12"), h264_enc},
        {9, 0x501A, H264, "openh264enc", 4, with(openh264, "4"), h264_enc},
        {9, 0x501A, H264, "openh264enc", 8, with(openh264, "8"), h264_enc},
        // libvpx VP8 never runs more threads than processors.
        {9, 0x501C, VP8, "vp8enc", 2, libvpx("2", "5"), ""},
        {9, 0x501C, VP8, "vp8enc", 4, libvpx("4", "5"), ""},
        {9, 0x501C, VP8, "vp8enc", 8, libvpx("8", "3"), ""},
        {9, 0x501C, VP8, "vp8enc", 64, libvpx("64", "0"), ""},
        {9, 0x501D, VP9, "vp9enc", 2, libvpx("4", "7"), "video_encoder/parser"},
        {9, 0x501D, VP9, "vp9enc", 12, libvpx("12", "5"), "video_encoder/parser"},
        {9, 0x501D, VP9, "vp9enc", 64, libvpx("64", "2"), "video_encoder/parser"},
        {9, 0x501E, JPEG, "jpegenc", 2, "idct-method=2, quality=10", ""},
        {9, 0x1005, OPUS, "opusenc", 2, "audio-type=2049, complexity=8, bandwidth=1105, bitrate-type=0",
         "audio_encoder/parser"},
        {9, 0x1005, OPUS, "opusenc", 12, "audio-type=2049, complexity=10, bandwidth=1105, bitrate-type=0",
         "audio_encoder/parser"},
        {10, 0x6011, H264, "openh264dec", 2, decoder_tail, "video_decoder/parser"},
        {10, 0x6012, H264, "avdec_h264", 4, with(libav, "8") + ", " + decoder_tail, "video_decoder/parser"},
        {10, 0x6012, H264, "avdec_h264", 16, with(libav, "16") + ", " + decoder_tail, "video_decoder/parser"},
        {10, 0x6013, H265, "avdec_h265", 2, with(libav, "8") + ", " + decoder_tail, "video_decoder/parser"},
        {10, 0x6018, VP8, "vp8dec", 8, "threads=8, " + decoder_tail, ""},
        {10, 0x6018, VP8, "vp8dec", 12, "threads=12, " + decoder_tail, ""},
        {10, 0x6019, VP9, "vp9dec", 2, "threads=4, " + decoder_tail, "video_decoder/parser"},
        {10, 0x601A, JPEG, "jpegdec", 2, decoder_tail, ""},
        {10, 0x2005, OPUS, "opusdec", 2, "apply-gain=false", "audio_decoder/parser"},
    };
    for (const auto& c : cases) {
        // Must come before make, since the thread counts are chosen while the wrapper is created.
        processors pin(c.cpus);
        wrapper_ptr w = make(c.role, c.id, c.flags, c.factory);
        ASSERT_TRUE(w) << c.factory;
        EXPECT_EQ(list_text(w.get()), c.properties) << c.factory << " on " << c.cpus;
        EXPECT_EQ(companion_names(w.get()), c.companions) << c.factory;
        expect_known_properties(w.get());
        // Companions carry property lists of their own, such as the parser's config-interval, and
        // are checked against their own elements.
        for (mmfw_element* k = w->first; k; k = k->next)
            expect_known_properties(k);
    }
}

TEST(presets, parsers_deliver_access_units)
{
    wrapper_ptr enc = make(9, 0x501B, H264, "x264enc");
    ASSERT_TRUE(enc);
    // The first companion is the parser's capsfilter, so the parser is the second; the name check
    // guards the walk against a changed order.
    const mmfw_element* parser = enc->first->next;
    ASSERT_STREQ(parser->name, "video_encoder/parser");
    EXPECT_STREQ(parser->caps, "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au");
    EXPECT_EQ(list_text(parser), "config-interval=-1");
    EXPECT_EQ(parser->position, MMFW_POSITION_AFTER);
}

TEST(presets, rows_of_other_implementations_without_their_elements)
{
    // The presets do not depend on the element: a stand-in shows the rows of
    // implementations this machine lacks.
    processors pin(2);
    // Offers three profiles and asks for high with CABAC, which shows up as cabac=true and
    // dct8x8=true in the list and as the high profile in the caps.
    codec_record high(MMFW_PROFILE_BASELINE | MMFW_PROFILE_MAIN | MMFW_PROFILE_HIGH, MMFW_PROFILE_HIGH,
                      MMFW_ENTROPY_CABAC, MMFW_ENTROPY_CABAC);
    wrapper_ptr vaapi = make(9, 0x5014, H264, "identity", high);
    ASSERT_TRUE(vaapi);
    EXPECT_EQ(list_text(vaapi.get()), "keyframe-period=30, rate-control=2, max-bframes=0, min-qp=1, max-qp=51, "
                                      "refs=2, qos=false, cabac=true, dct8x8=true");
    EXPECT_STREQ(vaapi->caps, "video/x-h264, profile=(string)high");

    codec_record mf_hw;
    // Kind 2 in place of the default 1 gives a list without a threads entry; the same id with kind
    // 1 has one, as the block below shows.
    mmfw_codec_write<int32_t>(mf_hw.bytes, MMFW_CODEC_KIND, 2);
    wrapper_ptr mf = make(9, 0x500A, H264, "identity", mf_hw);
    ASSERT_TRUE(mf);
    EXPECT_EQ(list_text(mf.get()), "gop-size=30, bframes=0, min-qp=1, max-qp=51, qp-i=24, qp-p=24, rc-mode=0, "
                                   "low-latency=true, qos=false, quality-vs-speed=60, cabac=false");
    EXPECT_STREQ(mf->caps, "video/x-h264, profile=(string)main, pixel-aspect-ratio=(fraction)1/1");
    {
        processors many(32);
        wrapper_ptr mf_sw = make(9, 0x500A, H264, "identity");
        // With 32 processors the thread count stops at 16. The 26 characters run up to the first
        // letter of the next property, so a longer number such as 160 would not match.
        EXPECT_EQ(list_text(mf_sw.get()).substr(0, 26), "gop-size=30, threads=16, b");
    }
    wrapper_ptr v4l2 = make(9, 0x5011, H264, "identity");
    ASSERT_TRUE(v4l2);
    EXPECT_STREQ(v4l2->caps, "video/x-h264, profile=(string)main, level=(string)5.1");

    // H.265 0x5013 passes the configure step but has no key-frame row.
    wrapper_ptr msdk = make(9, 0x5013, H265, "identity");
    ASSERT_TRUE(msdk);
    const uint32_t group = 30;
    EXPECT_EQ(mmfw_element_preset_keyframe_interval(msdk.get(), &group), -1);
    // Pairs of id and codec that the presets refuse. The factory is not the cause, as identity
    // served for the wrappers above; 0x6019, for example, is accepted with VP9 in the table but
    // not with VP8.
    EXPECT_EQ(make(9, 0x5001, H265, "identity"), nullptr);
    EXPECT_EQ(make(9, 0x5018, H264, "identity"), nullptr);
    EXPECT_EQ(make(10, 0x6011, H265, "identity"), nullptr);
    EXPECT_EQ(make(10, 0x6019, VP8, "identity"), nullptr);
    EXPECT_EQ(make(9, 0x501B, JPEG, "identity"), nullptr);
    EXPECT_EQ(make(9, 0x1005, mmfw_audio_flags(7), "identity"), nullptr);
}

TEST(presets, h264_profile_caps)
{
    const uint64_t B = MMFW_PROFILE_BASELINE, M = MMFW_PROFILE_MAIN, H = MMFW_PROFILE_HIGH;
    // A requested profile is granted when the mask offers it; in the other rows the result is
    // main. Baseline and main offered with high requested gives main, and so does an empty record.
    struct {
        uint64_t profiles, request;
        const char* profile;
    } cases[] = {
        {B | M | H, H, "high"}, {B | M, H, "main"},      {B | M, M, "main"}, {B, B, "baseline"},
        {M, B, "main"},         {0, 0, "main"},          {B | M | H, B, "baseline"},
    };
    for (const auto& c : cases) {
        wrapper_ptr w = make(9, 0x501B, H264, "x264enc", codec_record(c.profiles, c.request));
        ASSERT_TRUE(w);
        EXPECT_EQ(std::string(w->caps), std::string("video/x-h264, profile=(string)") + c.profile)
            << c.profiles << " asked " << c.request;
        // Third companion in the list, the encoder's own capsfilter.
        EXPECT_STREQ(w->first->next->next->caps, w->caps) << "the capsfilter behind it carries the profile";
    }
    // The override masks win when set.
    codec_record over(B, H);
    // The ordinary mask offers baseline alone, so high can only come from the override.
    mmfw_codec_write<uint64_t>(over.bytes, MMFW_CODEC_PROFILES_OVERRIDE, H);
    wrapper_ptr w = make(9, 0x501B, H264, "x264enc", over);
    EXPECT_STREQ(w->caps, "video/x-h264, profile=(string)high");
}

TEST(presets, keyframe_and_bitrate)
{
    processors pin(2);
    const uint32_t group = 25;
    // The bitrate argument is in bit/s, but x264enc and the 0x5014 row take thousands: 2500000
    // becomes 2500 there and stays 2500000 elsewhere. A null key-frame text skips that step for
    // audio.
    struct {
        int id;
        uint32_t flags;
        const char* factory;
        const char* keyframe;  // the last property after the key-frame preset
        const char* bitrate;   // after a preset of 2500000 bit/s
    } cases[] = {
        {0x501B, H264, "x264enc", "key-int-max=25", "bitrate=2500"},
        {0x501A, H264, "openh264enc", "gop-size=25", "bitrate=2500000"},
        {0x501C, VP8, "vp8enc", "keyframe-max-dist=25", "target-bitrate=2500000"},
        {0x501D, VP9, "vp9enc", "keyframe-max-dist=25", "target-bitrate=2500000"},
        {0x5014, H264, "identity", "keyframe-period=25", "bitrate=2500"},
        {0x1005, OPUS, "opusenc", nullptr, "bitrate=2500000"},
    };
    for (const auto& c : cases) {
        wrapper_ptr w = make(9, c.id, c.flags, c.factory);
        ASSERT_TRUE(w) << c.factory;
        if (c.keyframe) {
            ASSERT_EQ(mmfw_element_preset_keyframe_interval(w.get(), &group), 0);
            // Searches the whole list, so this proves that the new value is present, not where it
            // stands.
            EXPECT_NE(list_text(w.get()).find(c.keyframe), std::string::npos) << c.factory;
        }
        ASSERT_EQ(mmfw_element_preset_bitrate(w.get(), 2500000), 0);
        std::string text = list_text(w.get());
        // Cuts out the last entry, the text after the final comma and space, so the bitrate must
        // have been added at the end. The list needs at least two entries for the cut to work.
        EXPECT_EQ(text.substr(text.rfind(", ") + 2), c.bitrate) << c.factory;
        EXPECT_EQ(mmfw_element_preset_bitrate(w.get(), 0), -1);
    }
    // For JPEG the presets report success yet leave the list as it was, whereas setting a bitrate
    // directly fails with -1.
    wrapper_ptr jpeg = make(9, 0x501E, JPEG, "jpegenc");
    std::string before = list_text(jpeg.get());
    EXPECT_EQ(mmfw_element_preset_keyframe_interval(jpeg.get(), &group), 0);
    EXPECT_EQ(mmfw_element_preset_bitrate(jpeg.get(), 1000000), 0);
    EXPECT_EQ(list_text(jpeg.get()), before); // nothing to set
    EXPECT_EQ(mmfw_element_set_bitrate(jpeg.get(), 1000000), -1);
    // Decoders have neither setting, so both presets return -1, unlike the JPEG encoder's 0.
    wrapper_ptr dec = make(10, 0x6018, VP8, "vp8dec");
    EXPECT_EQ(mmfw_element_preset_bitrate(dec.get(), 1000000), -1);
    EXPECT_EQ(mmfw_element_preset_keyframe_interval(dec.get(), &group), -1);
    EXPECT_EQ(mmfw_element_set_bitrate(nullptr, 1000000), -1);
}

} // namespace
