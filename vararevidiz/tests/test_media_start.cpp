// Media start and the codec catalogue: what mmfw_init publishes on this
// machine, the mode limits, the ranking, and the choice of implementations.
// GStreamer is started by mmfw_init itself here, not by a fixture.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mmfw_catalogue.h"
#include "mmfw_codec.h"
#include "mmfw_init.h"
#include "mmfw_source.h"
#include "platform/host.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"

namespace {

// Starts the runtime once before the first test and ends it after the last. The tests then fill
// the codec catalogue, either through mmfw_init or with records published by hand, read it back
// through registry, and compare it with expected records or ids. The catalogue and the processor
// count are shared by the whole process, so a test sets the count before the call that depends on
// it, and fixtures or test ends put both back. Implementation choice, probes and fourcc tables are
// checked directly, without reading the catalogue.
class environment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(netruntime_init(0), 0); }
    void TearDown() override { netruntime_term(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Registering in a
// namespace-scope initialiser makes it happen before main runs the tests, and again in the child
// that the threadsafe death test starts.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new environment);

using record = std::vector<uint8_t>;

// Walks the indices from 0 until the getter returns non-zero, so the end of the list and a failed
// read look alike, and an empty catalogue gives an empty vector. Direction 1 is encoders and 2 is
// decoders.
std::vector<record> registry(bool video, uint32_t direction)
{
    std::vector<record> out;
    for (int32_t i = 0;; ++i) {
        // A new zeroed record for each index, so bytes the getter might leave alone read as zero
        // and not as the previous entry.
        record r(video ? MMFW_CODEC_VIDEO_SIZE : MMFW_CODEC_AUDIO_SIZE);
        if ((video ? netcodec_get_video(i, direction, r.data()) : netcodec_get_audio(i, direction, r.data())) != 0)
            return out;
        out.push_back(r);
    }
}

int32_t i32(const record& r, uint64_t offset) { return mmfw_codec_read<int32_t>(r.data(), offset); }

// A video record as this machine's catalogue must hold it.
record video(int direction, int kind, int origin, const char* in, const char* out, int position, const char* name,
             int api, int id, int64_t parameter, netvideo_mode max, uint32_t ws, uint32_t hs)
{
    // Starts from zeros because expect_records compares whole records: a byte not written below is
    // thereby expected to be zero.
    record r(MMFW_CODEC_VIDEO_SIZE, 0);
    mmfw_codec_write<int32_t>(r.data(), 0, direction);
    mmfw_codec_write<int32_t>(r.data(), 4, kind);
    mmfw_codec_write<int32_t>(r.data(), 8, origin);
    // The two codes are exactly four characters with no terminator, hence memcpy and not strcpy.
    std::memcpy(r.data() + 12, in, 4);
    std::memcpy(r.data() + 16, out, 4);
    mmfw_codec_write<int32_t>(r.data(), 20, position);
    // The next field starts at 792, so the name and its terminator have 512 bytes.
    std::strcpy(reinterpret_cast<char*>(r.data() + 280), name);
    mmfw_codec_write<int32_t>(r.data(), 792, api);
    mmfw_codec_write<int32_t>(r.data(), 800, id);
    mmfw_codec_write<int64_t>(r.data(), 808, parameter);
    // Kind 0 is the placeholder entry: its modes and steps stay zero, whatever max, ws and hs the
    // caller gives.
    if (kind) {
        mmfw_codec_write(r.data(), 824, netvideo_mode{64, 64, 1, 1});
        mmfw_codec_write(r.data(), 840, max);
        mmfw_codec_write<uint32_t>(r.data(), 904, ws);
        mmfw_codec_write<uint32_t>(r.data(), 908, hs);
    }
    return r;
}

// Builds the expected audio record. Only Opus occurs as a real codec here, so its name, api, ids
// and formats are fixed, and the caller varies just direction, kind, codes and position. With kind
// 0 everything from the name on stays zero.
record audio(int direction, int kind, const char* in, const char* out, int position)
{
    record r(MMFW_CODEC_AUDIO_SIZE, 0);
    mmfw_codec_write<int32_t>(r.data(), 0, direction);
    mmfw_codec_write<int32_t>(r.data(), 4, kind);
    std::memcpy(r.data() + 12, in, 4);
    std::memcpy(r.data() + 16, out, 4);
    mmfw_codec_write<int32_t>(r.data(), 20, position);
    if (kind) {
        mmfw_codec_write<int32_t>(r.data(), 8, 2);
        std::strcpy(reinterpret_cast<char*>(r.data() + 280), "Opus");
        mmfw_codec_write<int32_t>(r.data(), 792, 1);
        // The same ids that the ImplementationIds test expects for flags 0x501 with api 1: 0x1005
        // to encode, 0x2005 to decode.
        mmfw_codec_write<int32_t>(r.data(), 800, direction == 1 ? 0x1005 : 0x2005);
        mmfw_codec_write<int64_t>(r.data(), 808, 1);
        const uint8_t format[12] = {0x80, 0xBB, 0, 0, 2, 16, 0x45, 0x4C, 'S', 0, 0, 0};
        std::memcpy(r.data() + 824, format, 12);
        std::memcpy(r.data() + 836, format, 12);
    }
    return r;
}

// The size check comes first because the loop indexes want by got's length. A failed ASSERT leaves
// only this helper, not the calling test, so one wrong list does not hide the result of the next.
void expect_records(const std::vector<record>& got, const std::vector<record>& want, const char* what)
{
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        for (size_t b = 0; b < got[i].size(); ++b)
            ASSERT_EQ(got[i][b], want[i][b]) << what << " record " << i << " byte " << b;
}

const netvideo_mode sq1024{1024, 1024, 30, 1};

// The processor count must be set before mmfw_init, since both the ranking and the mode limits in
// the records depend on it. TearDown also runs after a failed ASSERT, so neither the count nor the
// started state carries over to the next test.
class MediaStart : public ::testing::Test {
protected:
    void SetUp() override { mmfw_host_set_processors(2); }
    void TearDown() override
    {
        mmfw_host_set_processors(0);
        mmfw_term();
    }
};

// The start as the engine makes it, on a machine with two processors and
// no VA-API driver: every record byte for byte, in ranked order.
TEST_F(MediaStart, PublishesThisMachinesCatalogueRanked)
{
    ASSERT_EQ(mmfw_init(2, 0), 0) << mmfw_init_failure();
    EXPECT_STREQ(mmfw_init_failure(), "");
    EXPECT_TRUE(gst_is_initialized());
    // EXPECT and not ASSERT, so one run reports all the missing elements. A factory that is found
    // comes with a reference, which is dropped here.
    for (const char* f : {"liverate", "libyuv", "x264enc", "openh264enc", "vp8enc", "avdec_h264", "pulsesrc", "ximagesrc"}) {
        GstElementFactory* factory = gst_element_factory_find(f);
        EXPECT_NE(factory, nullptr) << f;
        if (factory)
            gst_object_unref(factory);
    }
    netxid name;
    netxid_from_str(&name, MMFW_PIPELINE_SIGNAL);
    // Has no captures, so it converts to the plain function pointer the callback spec takes. It is
    // connected only to see that a non-zero id comes back and is then disconnected.
    netsignal_fn answer = [](uint32_t, const void*, uint64_t, uint64_t, uint64_t, void**) -> int32_t { return 0; };
    netcallback_spec spec = netcallback_make(answer, nullptr);
    uint64_t id = netsignal_connect(&name, &spec);
    EXPECT_NE(id, 0u) << "pipeline signal";
    netsignal_disconnect(&name, id);

    expect_records(registry(false, 1), {audio(1, 0, "NONE", "NONE", 0), audio(1, 1, "lpcm", "opus", 1)}, "audio encoders");
    expect_records(registry(false, 2), {audio(2, 0, "NONE", "NONE", 0), audio(2, 1, "opus", "lpcm", 1)}, "audio decoders");
    // Two processors are a weak machine: among codec libraries H.264 leads,
    // then VP8 and VP9; x264 and OpenH264 rank equal and keep the builders' order.
    expect_records(registry(true, 1),
                   {video(1, 0, 0, "NONE", "NONE", 0, "", 0, 0, 0, {}, 0, 0),
                    video(1, 1, 2, "I420", "H264", 1, "x264", 22, 0x501B, 4, sq1024, 8, 4),
                    video(1, 1, 2, "I420", "H264", 2, "OpenH264", 12, 0x501A, 4, sq1024, 8, 4),
                    video(1, 1, 2, "I420", "VP8X", 3, "Libvpx", 24, 0x501C, 15, sq1024, 8, 4),
                    video(1, 1, 2, "I420", "VP9X", 4, "Libvpx", 24, 0x501D, 15, {960, 960, 30, 1}, 8, 4)},
                   "video encoders");
    // Limits differ by direction on the same machine: VP9 decodes up to 1024 where its encoder
    // stops at 960, and H.264 through libav reaches 1600. Positions count from 0 in each list,
    // with the placeholder at 0.
    expect_records(registry(true, 2),
                   {video(2, 0, 0, "NONE", "NONE", 0, "", 0, 0, 0, {}, 0, 0),
                    video(2, 1, 2, "H264", "I420", 1, "Libav", 11, 0x6012, 4, {1600, 1600, 30, 1}, 8, 4),
                    video(2, 1, 2, "VP8X", "I420", 2, "Libvpx", 24, 0x6018, 15, sq1024, 8, 4),
                    video(2, 1, 2, "VP9X", "I420", 3, "Libvpx", 24, 0x6019, 15, sq1024, 8, 4)},
                   "video decoders");
}

TEST_F(MediaStart, SecondStartRebuildsWithoutCopiesAndClearEmpties)
{
    ASSERT_EQ(mmfw_init(2, 0), 0) << mmfw_init_failure();
    auto first = registry(true, 1);
    // There is no mmfw_term between the two starts. If the second one appended instead of
    // rebuilding, the list would be longer than first and the size check would fail.
    ASSERT_EQ(mmfw_init(2, 0), 0) << mmfw_init_failure();
    expect_records(registry(true, 1), first, "after the second start");
    mmfw_codec_catalogue_clear();
    for (uint32_t d : {1u, 2u}) {
        EXPECT_TRUE(registry(false, d).empty());
        EXPECT_TRUE(registry(true, d).empty());
    }
}

TEST_F(MediaStart, ClassOrLevelOutOfRangeFails)
{
    // Each pair steps just past one end: class 3 and 0, then level 3 and -1, with the other value
    // kept in range.
    for (auto [cls, level] : {std::pair{3, 0}, {2, 3}, {0, 0}, {1, -1}}) {
        EXPECT_EQ(mmfw_init(cls, level), -1) << cls << "/" << level;
        EXPECT_NE(std::string(mmfw_init_failure()), "");
    }
    EXPECT_TRUE(gst_is_initialized()) << "GStreamer stays initialised";
}

// A plug-in folder of links to every module but x264's: the start fails
// naming the package to install. In a process of its own, since GStreamer
// loads modules once per process.
TEST(MediaStartModules, MissingModuleFailsNamingItsPackage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code carries the outcome: 2 if no folder could be made, 0 if mmfw_init
    // returned -1 as wanted, 1 for any other result. The pattern is matched against stderr, so the
    // failure text is printed first, and the folder is removed by hand because _exit runs no
    // destructors.
    EXPECT_EXIT(
        {
            char dir[] = "/tmp/mmfw-modules-XXXXXX";
            if (!mkdtemp(dir))
                _exit(2);
            for (int i = 0; i < MMFW_MODULE_COUNT; ++i) {
                // The names come from the module table itself, so a module added there gets its
                // link without a change here.
                std::string name = mmfw_module_name(i);
                if (name != "libgstx264.so")
                    std::filesystem::create_symlink(std::string(mmfw_gst_plugins_dir()) + "/" + name,
                                                    std::string(dir) + "/" + name);
            }
            netblob_put(netruntime_blobs_replace(), "fs.path", 10, 0, dir, std::strlen(dir));
            int r = mmfw_init(2, 0);
            std::fprintf(stderr, "result %d: %s\n", r, mmfw_init_failure());
            std::filesystem::remove_all(dir);
            _exit(r == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "result -1: .*libgstx264.so.*gstreamer1.0-plugins-ugly");
}

// ---------------------------------------------------------------------------
// Mode limits

TEST(CodecLimits, ByCatalogueClassApiAndProcessorClass)
{
    struct row {
        unsigned processors;
        int cls, level, api, kind, direction;
        uint32_t codec;
        uint32_t steps[2];
        netvideo_mode want;
    } rows[] = {
        {2, 2, 0, 24, 1, 1, 5, {8, 4}, {960, 960, 30, 1}},      // VP9 encoder, class 0
        {2, 2, 0, 22, 1, 1, 2, {8, 4}, {1024, 1024, 30, 1}},    // x264
        {2, 2, 0, 12, 1, 1, 2, {8, 4}, {1024, 1024, 30, 1}},    // OpenH264
        {64, 2, 2, 24, 1, 2, 4, {8, 4}, {1024, 1024, 30, 1}},   // level 2: whatever the processor
        {2, 2, 0, 6, 2, 1, 2, {32, 8}, {1920, 1080, 30, 1}},    // V4L2 hardware, weak
        {8, 2, 0, 6, 2, 1, 2, {32, 8}, {1920, 1080, 60, 1}},    // V4L2 hardware, class 2
        {2, 2, 0, 3, 2, 1, 3, {32, 8}, {3840, 2160, 60, 1}},    // other hardware
        {2, 2, 0, 16, 1, 1, 2, {32, 8}, {1920, 1080, 30, 1}},   // software API 16
        {16, 2, 0, 11, 1, 2, 2, {8, 4}, {2560, 2560, 60, 1}},   // libav H.264, class 3
        {256, 2, 0, 24, 1, 1, 4, {8, 4}, {4096, 4096, 60, 1}},  // VP8 encoder, class 7
        {2, 2, 0, 1, 1, 1, 7, {8, 4}, {1024, 1024, 30, 1}},     // MJPEG
        {2, 2, 0, 1, 1, 2, 6, {8, 4}, {2048, 2048, 30, 1}},     // other codec, decoder
        {2, 1, 2, 24, 1, 1, 4, {8, 4}, {256, 256, 30, 1}},      // class 1, level 2
        {2, 1, 0, 24, 1, 1, 4, {8, 4}, {768, 768, 30, 1}},      // otherwise
        {2, 2, 0, 24, 0, 1, 4, {8, 4}, {768, 768, 30, 1}},      // class 2, kind 0
    };
    for (const row& r : rows) {
        mmfw_host_set_processors(r.processors);
        // The codec number sits in the upper 16 bits of the selector, so 5 is passed as 0x50000.
        // The count is set anew for each row: VP8 encoding gets 4096x4096 at 60 with 256
        // processors, while at level 2 even 64 processors leave VP8 decoding at 1024x1024.
        netvideo_mode m = mmfw_codec_mode_limit(r.cls, r.level, r.api, r.steps, r.kind, r.direction, r.codec << 16);
        EXPECT_TRUE(netvideo_mode_equals(m, r.want))
            << "api " << r.api << " codec " << r.codec << " processors " << r.processors << ": " << m.width << "x"
            << m.height << "@" << m.rate_num;
    }
    // No fixture does this here; the loop uses only EXPECT, so a failing row still gets this far.
    mmfw_host_set_processors(0);
}

// ---------------------------------------------------------------------------
// Ranking: the sort over synthetic registries.

class CodecRanking : public ::testing::Test {
protected:
    // These tests publish their own records, so entries left by an earlier start would change both
    // the ids and the positions.
    void SetUp() override { mmfw_codec_catalogue_clear(); }
    void TearDown() override
    {
        mmfw_codec_catalogue_clear();
        mmfw_host_set_processors(0);
    }
    // The record's size alone decides between the video and the audio list, which works only while
    // the two sizes differ.
    static void publish(const record& r, int flag = 1)
    {
        ASSERT_EQ(r.size() == MMFW_CODEC_VIDEO_SIZE ? netcodec_publish_video(r.data(), flag)
                                                    : netcodec_publish_audio(r.data(), flag),
                  0);
    }
    // Also checks that the sort renumbered the list: records are published with position -1 and
    // must come back as 0, 1, 2 and so on.
    static std::vector<int> ids(bool video, uint32_t direction)
    {
        std::vector<int> out;
        int position = 0;
        for (const record& r : registry(video, direction)) {
            EXPECT_EQ(i32(r, MMFW_CODEC_POSITION), position++);
            out.push_back(i32(r, MMFW_CODEC_IMPL_ID));
        }
        return out;
    }
};

TEST_F(CodecRanking, HardwareSystemCodecsBeforeLibrariesAndPlaceholderFirst)
{
    mmfw_host_set_processors(2);
    // Published in an order the sort has to change: the library codec first and the placeholder
    // last. Expected are the placeholder, then H.265 and H.264 in hardware, then VP8 from the
    // library.
    publish(video(1, 1, 2, "I420", "VP8X", -1, "Libvpx", 24, 0x501C, 15, {}, 8, 4));
    publish(video(1, 2, 1, "NV12", "H264", -1, "VA-API", 3, 0x5014, 4, {}, 32, 8));
    publish(video(1, 2, 1, "NV12", "H265", -1, "VA-API", 3, 0x5015, 3, {}, 32, 8), 0); // a file-made record
    publish(video(1, 0, 0, "NONE", "NONE", -1, "", 0, 0, 0, {}, 0, 0));
    ASSERT_EQ(mmfw_codec_video_list_sort(1), 0);
    EXPECT_EQ(ids(true, 1), (std::vector<int>{0, 0x5015, 0x5014, 0x501C}));
}

TEST_F(CodecRanking, LibraryDecodersFollowTheProcessor)
{
    for (auto [processors, want] : {std::pair{16u, std::vector<int>{0x6019, 0x6012}},
                                    std::pair{4u, std::vector<int>{0x6012, 0x6019}}}) {
        // Without this the second round would find four records instead of two. Both rounds
        // publish in the same order, so only the processor count can turn the result around: VP9
        // leads with 16, H.264 with 4.
        mmfw_codec_catalogue_clear();
        mmfw_host_set_processors(processors);
        publish(video(2, 1, 2, "H264", "I420", -1, "Libav", 11, 0x6012, 4, {}, 8, 4));
        publish(video(2, 1, 2, "VP9X", "I420", -1, "Libvpx", 24, 0x6019, 15, {}, 8, 4));
        ASSERT_EQ(mmfw_codec_video_list_sort(2), 0);
        EXPECT_EQ(ids(true, 2), want) << processors << " processors";
    }
}

TEST_F(CodecRanking, AudioPlaceholderThenOpus)
{
    // Published in reverse of the expected order, so the test passes only if the sort moves the
    // placeholder to the front.
    publish(audio(1, 1, "lpcm", "opus", -1));
    publish(audio(1, 0, "NONE", "NONE", -1));
    ASSERT_EQ(mmfw_codec_list_sort(1), 0);
    EXPECT_EQ(ids(false, 1), (std::vector<int>{0, 0x1005}));
}

// ---------------------------------------------------------------------------
// Implementation choice and probes

TEST(CodecChoice, ImplementationIds)
{
    ASSERT_EQ(mmfw_init(2, 0), 0) << mmfw_init_failure(); // GStreamer with its modules
    struct row {
        uint32_t flags;
        int direction, kind, api, fixed;
        int want;
    } rows[] = {
        {0x20002, 1, 2, 6, 0, 0},        // V4L2 H.264 encoder: no device here
        {0x20002, 1, 1, 3, 0, 0},        // VA-API is hardware only
        {0x20002, 1, 9, 22, 0x5009, 0x5009}, // a fixed id wins
        {0x20002, 1, 1, 22, 0, 0x501B},
        {0x20002, 1, 1, 12, 0, 0x501A},
        {0x20002, 1, 2, 3, 0, 0x5014},
        {0x20002, 1, 1, 17, 0, 0x5005},
        {0x40002, 1, 1, 24, 0, 0x501C},  // probed: vp8enc exists
        {0x50002, 1, 1, 24, 0, 0x501D},
        {0x60002, 1, 2, 3, 0, 0x5018},
        {0x70002, 1, 1, 1, 0, 0x501E},
        {0x20002, 3, 1, 22, 0, 0},       // no such direction
        {0x20002, 2, 1, 11, 0, 0x6012},  // decoders by the catalogue's choice
        {0x40002, 2, 1, 24, 0, 0x6018},
        {0x20002, 2, 2, 19, 0, 0},       // no Direct3D 11 factory
        {0x30002, 2, 2, 3, 0, 0x600C},
    };
    // The upper half of flags selects the codec: 0x40002 and 0x50002 with the same api 24 give
    // 0x501C and 0x501D. A result of 0 means that no implementation fits.
    for (const row& r : rows) {
        record rec(MMFW_CODEC_VIDEO_SIZE, 0);
        mmfw_codec_write<int32_t>(rec.data(), 0, r.direction);
        mmfw_codec_write<int32_t>(rec.data(), 4, r.kind);
        mmfw_codec_write<int32_t>(rec.data(), 20, -1);
        mmfw_codec_write<int32_t>(rec.data(), 792, r.api);
        mmfw_codec_write<int32_t>(rec.data(), 800, r.fixed);
        EXPECT_EQ(mmfw_video_codec_impl_id(r.flags, rec.data()), r.want) << std::hex << r.flags << " api " << r.api;
    }
    struct arow {
        uint32_t flags;
        int direction, kind, api;
        int want;
    } arows[] = {{0x501, 1, 1, 1, 0x1005}, {0x501, 2, 1, 1, 0x2005}, {0x501, 1, 2, 6, 0x1006}, {0x501, 1, 2, 4, 0},
                 {0x201, 1, 1, 1, 0x1001}, {0x301, 2, 1, 1, 0x2002}, {0x401, 1, 1, 1, 0x1003}, {0x601, 2, 1, 1, 0x2004},
                 {0x101, 1, 1, 1, 0}};
    // Here the codec is in the second byte of flags: 0x501 leads to Opus and 0x201 to 0x1001,
    // while 0x101 gives 0.
    for (const arow& r : arows) {
        record rec(MMFW_CODEC_AUDIO_SIZE, 0);
        mmfw_codec_write<int32_t>(rec.data(), 0, r.direction);
        mmfw_codec_write<int32_t>(rec.data(), 4, r.kind);
        mmfw_codec_write<int32_t>(rec.data(), 792, r.api);
        EXPECT_EQ(mmfw_audio_codec_impl_id(r.flags, rec.data()), r.want) << std::hex << r.flags;
    }
    // Room for three characters and the terminator, so "x264" comes back as "x26" while the id is
    // still returned in full.
    char name[4];
    EXPECT_EQ(mmfw_video_encoder_id(0x20000, 22, 1, 0, -1, name, sizeof name), 0x501B);
    EXPECT_STREQ(name, "x26") << "the display name is cut to the buffer";
    mmfw_term();
}

TEST(CodecChoice, ProbesPresentAndAbsentFactories)
{
    ASSERT_EQ(mmfw_init(2, 0), 0) << mmfw_init_failure();
    record rec(MMFW_CODEC_VIDEO_SIZE, 0);
    // 7 is a kind the probe does not write here, so a change shows. It is set again before the
    // second probe because the first, successful one replaced it with 1.
    mmfw_codec_write<int32_t>(rec.data(), 4, 7);
    EXPECT_EQ(mmfw_decoder_probe(0x6018, rec.data()), 1);
    EXPECT_EQ(i32(rec, 4), 1) << "vp8dec is software";
    mmfw_codec_write<int32_t>(rec.data(), 4, 7);
    EXPECT_EQ(mmfw_decoder_probe(0x6016, rec.data()), 0) << "no d3d11vp8dec here";
    EXPECT_EQ(i32(rec, 4), 7) << "a failed probe leaves the kind";
    EXPECT_EQ(mmfw_decoder_probe(0x6001, rec.data()), 0) << "an id the probe does not know";
    EXPECT_EQ(mmfw_encoder_exists(0x501B, -1), 1);
    EXPECT_EQ(mmfw_encoder_exists(0x501A, -1), 1);
    EXPECT_EQ(mmfw_encoder_is_hardware(0x501B, -1), 0);
    // The ImplementationIds test still gets 0x5014 as the choice for api 3, so a chosen id does
    // not prove that the encoder is present; that takes this call.
    EXPECT_EQ(mmfw_encoder_exists(0x5014, -1), 0) << "no VA-API encoder without a render node";
    EXPECT_EQ(mmfw_encoder_exists(0x5011, -1), 0);
    EXPECT_EQ(mmfw_encoder_exists(0x1234, -1), 0);
    EXPECT_EQ(mmfw_decoder_exists(0x6012, -1), 1);
    EXPECT_EQ(mmfw_decoder_exists(0x600B, -1), 0);
    mmfw_term();
}

TEST(CodecTables, FourccsByIndexAndSelector)
{
    // Index and selector number the codecs differently: av01 is index 7 but selector 6, MJPG index
    // 5 but selector 7, so one must not be passed for the other. Numbers without a codec give
    // MMFW_FOURCC_NONE.
    EXPECT_EQ(mmfw_audio_codec_fourcc(3), netfourcc("OGG "));
    EXPECT_EQ(mmfw_audio_codec_fourcc(6), MMFW_FOURCC_NONE);
    EXPECT_EQ(mmfw_video_codec_fourcc(0), MMFW_FOURCC_NONE);
    EXPECT_EQ(mmfw_video_codec_fourcc(5), netfourcc("MJPG"));
    EXPECT_EQ(mmfw_video_codec_fourcc(7), netfourcc("av01"));
    EXPECT_EQ(mmfw_video_codec_fourcc_by_selector(6 << 16), netfourcc("av01"));
    EXPECT_EQ(mmfw_video_codec_fourcc_by_selector(7 << 16), netfourcc("MJPG"));
    EXPECT_EQ(mmfw_video_codec_fourcc_by_selector(9 << 16), MMFW_FOURCC_NONE);
}

} // namespace
