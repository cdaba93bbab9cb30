// The values the program hands the core at activation: VA-API codec
// records, feature values, back-ends, and the program's folders in the
// store of named values, read back byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deam_services_config.h"
#include "mmfw_source.h"
#include "mmfw_types.h"
#include "program/start_values.h"
#include "runtime/netblob.h"
#include "runtime/netruntime.h"
#include "services/deam_client.h"
#include "settings/settings_manager.h"
#include "settings/tests/memory_storage.h"

namespace {

// Copies the value out with memcpy, so the offset need not be aligned for T and no typed pointer
// is laid over the byte record. The result is in host byte order. Nothing checks the range: offset
// plus sizeof T has to stay inside the record's 912 bytes.
template <class T>
T field(const ZTVideoCodecDescriptor& record, size_t offset)
{
    T value;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

// Reads up to the first zero byte, so the text field must be terminated within the record. "iHD"
// at offset 24 ends where the zero fill after its three letters begins.
std::string text_at(const ZTVideoCodecDescriptor& record, size_t offset)
{
    return std::string(reinterpret_cast<const char*>(record.data() + offset));
}

// Takes exactly four bytes, because a code fills its field and has no terminator. The codes at 12
// and 16 lie side by side, and text_at on the first would run on into the second.
std::string fourcc_at(const ZTVideoCodecDescriptor& record, size_t offset)
{
    return std::string(reinterpret_cast<const char*>(record.data() + offset), 4);
}

// One expected record: decoder and codec go into the call, in and out are the four-letter codes at
// offsets 12 and 16, and mode_limits is the 64-bit word at offset 808.
struct RecordCase {
    bool decoder;
    int codec;
    const char* in;
    const char* out;
    uint64_t mode_limits;
};

// Every record of the ten switches, with every byte the record may hold.
TEST(VaapiRecords, HoldTheirCodecDirectionAndLimitsAndNothingElse)
{
    // An encoder takes NV12 and gives the codec's code; a decoder takes that code and gives I420.
    // The limits depend on the codec alone: H.264 has 4 and H.265 has 2 in both directions, the
    // others 0.
    const RecordCase cases[] = {
        {false, vaapi_h264, "NV12", "H264", 4}, {false, vaapi_h265, "NV12", "H265", 2},
        {false, vaapi_vp8, "NV12", "VP8X", 0},  {false, vaapi_vp9, "NV12", "VP9X", 0},
        {false, vaapi_av1, "NV12", "av01", 0},  {true, vaapi_h264, "H264", "I420", 4},
        {true, vaapi_h265, "H265", "I420", 2},  {true, vaapi_vp8, "VP8X", "I420", 0},
        {true, vaapi_vp9, "VP9X", "I420", 0},   {true, vaapi_av1, "av01", "I420", 0},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
        const ZTVideoCodecDescriptor r = vaapi_codec_record(c.decoder, c.codec, "iHD", 2);
        ASSERT_EQ(r.size(), 912u);
        EXPECT_EQ(field<int32_t>(r, 0), c.decoder ? 2 : 1);
        EXPECT_EQ(field<int32_t>(r, 4), 2);
        EXPECT_EQ(field<int32_t>(r, 8), 1);
        EXPECT_EQ(fourcc_at(r, 12), c.in);
        EXPECT_EQ(fourcc_at(r, 16), c.out);
        EXPECT_EQ(field<int32_t>(r, 20), -1);
        EXPECT_EQ(text_at(r, 24), "iHD");
        EXPECT_EQ(text_at(r, 280), "VA-API");
        EXPECT_EQ(field<uint64_t>(r, 792), 3u);
        EXPECT_EQ(field<uint64_t>(r, 800), 0u);
        EXPECT_EQ(field<uint64_t>(r, 808), c.mode_limits);
        // Four 32-bit words each, compared as raw bytes. The two blocks follow one another, 824 to
        // 839 and 840 to 855, which is why a single range of 32 bytes clears both further down.
        const uint32_t smallest[] = {64, 64, 1, 1};
        const uint32_t largest[] = {3840, 2160, 60, 1};
        EXPECT_EQ(std::memcmp(r.data() + 824, smallest, sizeof smallest), 0);
        EXPECT_EQ(std::memcmp(r.data() + 840, largest, sizeof largest), 0);
        EXPECT_EQ(field<uint32_t>(r, 904), 32u);
        EXPECT_EQ(field<uint32_t>(r, 908), 32u);

        // Zero everywhere else: clear the written fields and compare.
        ZTVideoCodecDescriptor rest = r;
        // Each pair is an offset and a length. {0, 24} takes the four numbers and two codes at the
        // front, and the text ranges cover just the letters, so a stray byte behind "iHD" or
        // "VA-API" still shows up. The word at 800 is not cleared, since it has to be zero anyway.
        for (auto [offset, size] : std::vector<std::pair<size_t, size_t>>{
                 {0, 24}, {24, 3}, {280, 6}, {792, 8}, {808, 8}, {824, 32}, {904, 8}})
            std::memset(rest.data() + offset, 0, size);
        EXPECT_EQ(rest, ZTVideoCodecDescriptor{});
    }
}

TEST(VaapiRecords, ModeClassOneCapsAt768AndLongDriverNamesAreCut)
{
    // Longer than the 256 bytes between the driver text at 24 and the next text at 280. Of the 400
    // letters 255 are kept, and the last byte of the field, at 279, stays zero as the terminator.
    const std::string driver(400, 'd');
    const ZTVideoCodecDescriptor r = vaapi_codec_record(false, vaapi_h264, driver, 1);
    const uint32_t largest[] = {768, 768, 30, 1};
    EXPECT_EQ(std::memcmp(r.data() + 840, largest, sizeof largest), 0);
    EXPECT_EQ(text_at(r, 24), std::string(255, 'd'));
    EXPECT_EQ(r[24 + 255], 0);
    EXPECT_EQ(text_at(r, 280), "VA-API"); // the driver text does not run into it
}

TEST(VaapiRecords, AppendedInCodecOrderEncodersThenDecoders)
{
    // The config is one instance shared by the tests in this process. Both lists are emptied
    // first, so that the sizes checked below count only what this test appended.
    auto config = ZTConfig::instance();
    config->video_codecs_a.clear();
    config->video_codecs_b.clear();
    config->video_mode_class = 2;
    // With no codec switched on, neither list may grow.
    append_vaapi_records(*config, {}, {}, "");
    EXPECT_TRUE(config->video_codecs_a.empty());
    EXPECT_TRUE(config->video_codecs_b.empty());

    // AV1 is set before H.265 on purpose: the records must come out in the order of the codec
    // indexes, H.265 first, whatever order the flags were set in. Encoders go to list a and
    // decoders to list b.
    vaapi_codec_flags encoders{};
    encoders[vaapi_av1] = encoders[vaapi_h265] = true;
    vaapi_codec_flags decoders{};
    decoders[vaapi_vp9] = true;
    append_vaapi_records(*config, encoders, decoders, "");
    ASSERT_EQ(config->video_codecs_a.size(), 2u);
    // The codec's own code is the output of an encoder, at 16, but the input of a decoder, at 12.
    // The opposite field would read NV12 or I420 for every codec and tell nothing about the order.
    EXPECT_EQ(fourcc_at(config->video_codecs_a[0], 16), "H265");
    EXPECT_EQ(fourcc_at(config->video_codecs_a[1], 16), "av01");
    ASSERT_EQ(config->video_codecs_b.size(), 1u);
    EXPECT_EQ(fourcc_at(config->video_codecs_b[0], 12), "VP9X");
    EXPECT_EQ(text_at(config->video_codecs_b[0], 24), "");
}

TEST(FeatureValues, VaapiValueFollowsPostProcessingAndDecoders)
{
    // Without post-processing the value is 0, and decoders alone do not change that. With it the
    // base is 44 and decoders add 2, which gives 46.
    struct {
        bool proc, decoder;
        int32_t value;
    } const cases[] = {{false, false, 0}, {false, true, 0}, {true, false, 44}, {true, true, 46}};
    for (const auto& c : cases)
        EXPECT_EQ(vaapi_feature_value(c.proc, c.decoder), c.value) << c.proc << c.decoder;
}

// Brings the runtime up before each test and takes it down after, so that a test finds only its
// own entries in the store. The exact counts of 9 and 6 below depend on this.
class Store : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(netruntime_init(0), 0); }
    void TearDown() override { netruntime_term(); }

    // The entry's bytes; false when it is absent.
    static bool read(const char* name, uint32_t index, std::vector<uint8_t>* bytes)
    {
        // The buffer is larger than the entries read here and is cut to the reported size
        // afterwards, so callers can check the length as well as the bytes. If the read fails it
        // keeps its 512 zero bytes.
        bytes->assign(512, 0);
        uint64_t size = 0;
        if (netblob_read(netruntime_blobs_replace(), name, index, bytes->data(), bytes->size(), &size) != 0)
            return false;
        bytes->resize(size);
        return true;
    }
    // Gives INT32_MIN when the entry is absent or is not four bytes long, so a wrong size fails
    // the caller's comparison too. The absent case ends there because the buffer is then still 512
    // bytes long.
    static int32_t read_int(const char* name, uint32_t index)
    {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(read(name, index, &bytes)) << name << index;
        int32_t value = INT32_MIN;
        if (bytes.size() == 4)
            std::memcpy(&value, bytes.data(), 4);
        return value;
    }
};

TEST_F(Store, NineFeatureValuesUnderTheirBackends)
{
    // The 46 passed in is the VA-API value for post-processing with decoders; it must come back
    // under "frmwrk.vid.ftrs" at index 3.
    ASSERT_EQ(store_feature_values(46), 0);
    struct {
        const char* name;
        uint32_t index;
        int32_t value;
    } const expected[] = {
        {"frmwrk.aud.ftrs", 1, 12}, {"frmwrk.vid.ftrs", 1, 104}, {"frmwrk.vid.ftrs", 3, 46},
        {"frmwrk.vid.ftrs", 2, 106}, {"frmwrk.vid.ftrs", 13, 120}, {"frmwrk.aud.ftrs", 2, 3},
        {"frmwrk.aud.ftrs", 3, 3},  {"frmwrk.vid.ftrs", 19, 106}, {"frmwrk.vid.ftrs", 18, 2},
    };
    for (const auto& e : expected)
        EXPECT_EQ(read_int(e.name, e.index), e.value) << e.name << " " << e.index;
    // One name with different indexes makes separate entries, so the nine rows are nine entries.
    // The count also catches an extra one that no row names.
    EXPECT_EQ(netblob_count(netruntime_blobs_replace()), 9u);
}

// The six folder entries, byte for byte, with their value words (entries
// are numbered in name order: "fs.path." sorts before "fs.path0").
TEST_F(Store, FolderEntriesByteForByte)
{
    const std::string program = "/opt/velmora/bin";
    // The last letter is two bytes in UTF-8 but a single UTF-16 unit. This path is therefore 29
    // bytes here and 28 units, or 56 bytes, in the store.
    const std::string data = "/home/ann/.config/velmorax-\xC3\xA9";
    const std::string plugins = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";
    ASSERT_EQ(store_folder_entries(program, data, plugins), 0);
    netblob_registry* store = netruntime_blobs_replace();
    ASSERT_EQ(netblob_count(store), 6u);

    std::vector<uint8_t> bytes;
    ASSERT_TRUE(read("fs.path", 0, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), program);
    ASSERT_TRUE(read("fs.path", 10, &bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), plugins);
    ASSERT_TRUE(read("fs.path", 9, &bytes));
    const std::u16string units = u"/home/ann/.config/velmorax-\u00E9";
    ASSERT_EQ(bytes.size(), units.size() * 2); // no terminator
    EXPECT_EQ(std::memcmp(bytes.data(), units.data(), bytes.size()), 0);
    // An encoding entry has the index of the path it describes: 0 for the program and plugin
    // folders, kept byte for byte as given, and 2 for the data folder at index 9, kept as UTF-16.
    EXPECT_EQ(read_int("fs.path.encoding", 0), 0);
    EXPECT_EQ(read_int("fs.path.encoding", 9), 2);
    EXPECT_EQ(read_int("fs.path.encoding", 10), 0);

    // Value words: 0 for the three numbers, then 1 for the three paths.
    const uint32_t words[] = {0, 0, 0, 1, 1, 1};
    // Follows the numbering of the entries: the three encodings of four bytes, then the paths at
    // indexes 0, 9 and 10, which are the program, data and plugin folders.
    const uint64_t sizes[] = {4, 4, 4, program.size(), units.size() * 2, plugins.size()};
    for (int n = 0; n < 6; ++n) {
        std::vector<uint8_t> out(sizes[n]);
        // Neither expected word is 99, so a call that succeeds without writing the word is
        // noticed.
        uint32_t word = 99;
        ASSERT_EQ(netblob_get_value(store, n, out.data(), out.size(), &word), 0) << n;
        EXPECT_EQ(word, words[n]) << n;
    }
}

TEST(Backends, PulseAudioGlThenLibyuvSoftwareProviderXImageSink)
{
    auto config = ZTConfig::instance();
    // Cleared in the shared config, so that the non-zero cells checked below must come from the
    // call.
    std::memset(config->processing, 0, sizeof config->processing);
    choose_media_backends(*config);
    EXPECT_EQ(config->audio_provider_pipe, 7);
    EXPECT_EQ(config->audio_consumer_pipe, 7);
    const int32_t rows[2][4] = {{1, 1, 2, 2}, {1, 1, 13, 13}};
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(config->processing[row][column], rows[row][column]) << row << "," << column;
    EXPECT_EQ(config->video_provider_pipe, 1);
    EXPECT_EQ(config->video_consumer_pipe, 9);
}

// The desktop decides how screens are captured and where the picture goes;
// the capture's values follow. Whatever the desktop, the video sources are
// the screens: a streamer on Wayland with no screen kind would list none.
TEST(DesktopValues, WaylandCapturesThroughPipeWireFromScreenSources)
{
    // The two flags are the input, the rest is the expected outcome. Either flag turns PipeWire
    // capture on and makes the capture values {6, 1}, but only the display flag moves the picture
    // to the Wayland sink. A session without a display therefore captures through PipeWire and
    // still draws with XImage.
    struct Case {
        bool session;
        bool display;
        uint8_t pipewire;
        int32_t consumer;
        int32_t capture[2];
    } cases[] = {
        {false, false, 0, MMFW_VAPI_XIMAGE, {0, 0}},
        // A Wayland session whose windows are on XWayland.
        {true, false, 1, MMFW_VAPI_XIMAGE, {6, 1}},
        {true, true, 1, MMFW_VAPI_WAYLAND, {6, 1}},
        {false, true, 1, MMFW_VAPI_WAYLAND, {6, 1}},
    };
    auto config = ZTConfig::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.session) + " session, " + std::to_string(c.display) + " display");
        // No expected PipeWire or capture value is 7, so a field that the calls leave untouched
        // fails the case.
        config->pipewire_capture = 7;
        config->video_source_kinds = 7;
        config->video_profile_value2[0] = config->video_profile_value2[1] = 7;
        // The order matters: the back-ends come with the XImage sink, which the desktop step may
        // replace, and the capture values follow from what the desktop step chose.
        choose_media_backends(*config);
        choose_desktop_values(*config, c.session, c.display);
        choose_capture_values(*config);
        EXPECT_EQ(config->pipewire_capture, c.pipewire);
        EXPECT_EQ(config->video_consumer_pipe, c.consumer);
        EXPECT_EQ(config->video_source_kinds, static_cast<int32_t>(MMFW_SOURCE_SCREEN));
        EXPECT_EQ(config->video_profile_value2[0], c.capture[0]);
        EXPECT_EQ(config->video_profile_value2[1], c.capture[1]);
    }
    // The last case leaves PipeWire capture and the Wayland sink in the shared config; both are
    // put back for tests that run later in this process.
    config->pipewire_capture = 0;
    choose_media_backends(*config);
}

} // namespace

// A start after a run that saved the user's choices: the start record
// carries each of them beside the fixed values, none put back to its
// default by the start.
TEST(FixedStartValues, TheStartRecordCarriesTheSavedSettings)
{
    MemoryStorage storage;
    MemoryPaths paths;
    const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings><version value=\"5\"/>"
                             "<general><user.info.name value=\"lena_the_user\"/>"
                             "<user.capture.mouse.pointer value=\"NO\"/></general>"
                             "<streamer><audio.device value=\"" + std::string(64, 'A') + "\"/>"
                             "<bitrate.policy value=\"constant\"/></streamer>"
                             "<viewer><playback.delay value=\"0\"/><video.decoder value=\"3\"/></viewer></settings>\n";
    storage.files[paths.settings_file()] = std::vector<uint8_t>(text.begin(), text.end());
    auto& config = *ZTConfig::instance();
    // The opposite of the saved "constant", so the policy found in the record can only have come
    // from the settings.
    config.bitrate_policy = engine_bitrate_adaptive;
    const auto settings = AppSettingsManager::instance()->load_settings(storage, paths);
    ZTRawName system{};
    system[0] = 's';
    // The fixed values go in before the saved settings are applied, and the record is built last,
    // from the config that holds both.
    set_fixed_start_values(config, system, 4321);
    // The start's save hands them to the core (save_app_settings).
    apply_core_settings(config, core_settings_of(*settings));
    config.streamer_role = config.viewer_role = 3; // the encoder and decoder indexes are written then
    auto record = std::make_unique<deam_services_config>();
    build_start_record(config, record.get());

    EXPECT_EQ(record->bitrate_policy, engine_bitrate_constant);
    // A saved delay of 0 is a real choice and has to arrive as 0, not be taken for a missing
    // value.
    EXPECT_EQ(record->audio.playback_delay_ns, 0u);
    EXPECT_EQ(record->video.decoder_index, 3);
    EXPECT_EQ(record->video.profile_flag1, 0) << "the pointer is not captured";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record->node.user_id.raw)), "lena_the_user");
    // The saved device is 64 hex digits, two to a byte: "AA" becomes 0xAA, 32 times over.
    EXPECT_EQ(std::memcmp(record->audio.capture_source.raw, std::string(32, '\xAA').data(), 32), 0);
    // The fixed values.
    EXPECT_EQ(record->node.group_port, 4321);
    EXPECT_EQ(record->node_flags, 0x17u);
    EXPECT_EQ(record->service_flags, 10u);
    EXPECT_EQ(record->second_mode_flag, 1);
    EXPECT_EQ(record->p2p_channels, 1);
    EXPECT_EQ(record->broadcast_profile, 2);
    EXPECT_EQ(record->audio.audio_class, 2);
    EXPECT_EQ(record->video.video_class, 2);
    // The saved text names a device only under the streamer, so playback keeps the default source
    // id.
    EXPECT_EQ(std::memcmp(record->video.playback_device.raw, default_source_id.data(), 32), 0);
}
