// The local media settings and the engine's error and format records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "deam_host.h"
#include "deam_service_control.h"
#include "deam_services_config.h"
#include "engine_messages.h"
#include "local_media_settings.h"
#include "net/binding_records.h"

namespace {

// Checks the single current settings record, which is created from a services configuration and
// then read for modes, formats, stored values and channel lists, along with the builders of error
// and format events. Each fixture test runs on its own host. The settings are destroyed before
// that host stops, because the lists they hold come from its pool. The message tests use no
// fixture, and the one that needs a host starts and stops it itself.
class local_media : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(deam_start(), netresult_ok); }
    void TearDown() override
    {
        local_media_settings_destroy();
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
    }
    // Builds a valid configuration in which only the broadcast profile varies, so a test can
    // relate a change in mode or format to that one field.
    static deam_services_config record(int32_t broadcast_profile)
    {
        deam_services_config r{};
        r.audio.audio_class = 2;
        r.video.video_class = 1;
        r.bitrate_policy = 0;
        r.second_mode_flag = 1;
        r.p2p_channels = 1;
        r.p2p_profile = 2;
        r.broadcast_channels = 8;
        r.broadcast_profile = broadcast_profile;
        return r;
    }
};

// Profiles 0 to 2 select a mode and the 48000 Hz default format. For 3 and -1 creation still
// succeeds, but mode and format stay zero.
TEST_F(local_media, BroadcastProfilesSelectModeAndDefaultFormat)
{
    const struct {
        int32_t profile;
        netvideo_mode mode;
        bool format;
    } cases[] = {
        {0, {3840, 2160, 60, 1}, true}, {1, {768, 432, 30, 1}, true}, {2, {1280, 720, 30, 1}, true},
        {3, {}, false},                 {-1, {}, false},
    };
    for (const auto& c : cases) {
        const deam_services_config r = record(c.profile);
        ASSERT_EQ(local_media_settings_create(&r), netresult_ok);
        local_media_settings* s = local_media_settings_current.load();
        const netvideo_mode m = local_media_settings_broadcast_mode(s);
        EXPECT_EQ(std::memcmp(&m, &c.mode, sizeof m), 0) << "profile " << c.profile;
        const netaudio_format f = local_media_settings_audio_format(s);
        const netaudio_format expected =
            c.format ? netaudio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}} : netaudio_format{};
        EXPECT_EQ(std::memcmp(&f, &expected, sizeof f), 0) << "profile " << c.profile;
        // Expected values in index order, from audio_class to broadcast_profile. The loop runs to
        // local_media_quality_count, so a new quality index needs an entry here. The profile comes
        // back as given, even when it selects no mode.
        const int32_t values[] = {2, 1, 0, 1, 1, 2, 8, c.profile};
        for (unsigned i = 0; i < local_media_quality_count; ++i)
            EXPECT_EQ(local_media_settings_quality(s, i), values[i]) << i;
        EXPECT_EQ(local_media_settings_create(&r), netresult_exists) << "one record at a time";
        // Without this the next round's create would be refused with netresult_exists.
        local_media_settings_destroy();
    }
    local_media_settings_destroy();
    EXPECT_EQ(local_media_settings_current.load(), nullptr) << "destroying nothing does nothing";
}

TEST_F(local_media, StoredValuesAreCopiesThatTheNextStoreReplaces)
{
    const deam_services_config r = record(2);
    ASSERT_EQ(local_media_settings_create(&r), netresult_ok);
    local_media_settings* s = local_media_settings_current.load();
    netaudio_format f{44100, 1, 16, NETAUDIO_ORDER_LE, 'S', {}};
    ASSERT_EQ(local_media_settings_store(s, local_media_send_format, &f, sizeof f), netresult_ok);
    const void* first = s->stored[local_media_send_format].buffer;
    // Changing f after the first store leaves the stored copy as it was; it takes the second store
    // to make the load below return 8000 instead of 44100.
    f.rate = 8000;
    ASSERT_EQ(local_media_settings_store(s, local_media_send_format, &f, sizeof f), netresult_ok);
    EXPECT_EQ(s->stored[local_media_send_format].size, sizeof f);
    (void)first;  // freed by the second store: the sanitizer would see a leak otherwise
    netaudio_format out{};
    ASSERT_EQ(local_media_settings_load(s, local_media_send_format, &out, sizeof out), netresult_ok);
    EXPECT_EQ(out.rate, 8000u);
    netvideo_mode m{};
    // A load needs the exact size that was stored. A wrong size and an empty slot both give
    // netresult_no, while slot 8 lies outside the range and gives netresult_bad_argument.
    EXPECT_EQ(local_media_settings_load(s, local_media_send_format, &m, sizeof m), netresult_no) << "wrong size";
    EXPECT_EQ(local_media_settings_load(s, 2, &m, sizeof m), netresult_no) << "an empty slot";
    EXPECT_EQ(local_media_settings_store(s, 8, &m, sizeof m), netresult_bad_argument);
}

// One thread replaces the lists 200 times while the other asks for copies. A copy has to stay
// whole and usable even if its source is replaced straight afterwards.
TEST_F(local_media, ListsAreHandedOutAsCopiesWhileOtherThreadsReplaceThem)
{
    const deam_services_config r = record(2);
    ASSERT_EQ(local_media_settings_create(&r), netresult_ok);
    local_media_settings* s = local_media_settings_current.load();
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            // Lengths cycle through 1, 2 and 3, so the reader meets lists of changing size.
            engine_channel_list* local = engine_channel_list_create(1 + i % 3);
            engine_channel_list* remote = engine_channel_list_create(2);
            local->channels[0].flags = static_cast<uint32_t>(i);
            // Both lists are handed over here and the writer does not free them; the reader, by
            // contrast, frees each copy it receives.
            local_media_settings_set_lists(s, local, remote);
        }
    });
    for (int i = 0; i < 200; ++i) {
        engine_channel_list* copy = local_media_settings_local_list(s);
        // The reader may run before the first list is set and then gets null. The loop uses EXPECT
        // because a return from a failed ASSERT would destroy a joinable thread and end the
        // process.
        if (copy) {
            EXPECT_GE(copy->count, 1u);
            void* block = copy;
            engine_channel_free(&block);
        }
    }
    // After the join no more stores can happen, so the current list must be that of the last
    // round, with flags 199.
    writer.join();
    engine_channel_list* last = local_media_settings_local_list(s);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->channels[0].flags, 199u);
    void* block = last;
    engine_channel_free(&block);
}

// Each part gets a full stop and the two are joined by a space; a null second part leaves one
// sentence.
TEST(engine_messages, ErrorTextsAreSentencesCutAt1023Characters)
{
    engine_error_record e;
    engine_error_record_build(&e, 0, 0, "The application versions are incompatible",
                              "Please update the application to the latest version");
    EXPECT_STREQ(e.text,
                 "The application versions are incompatible. Please update the application to the latest version.");
    engine_error_record_build(&e, 0x3404, -100, "Failed on start broadcast", nullptr);
    EXPECT_STREQ(e.text, "Failed on start broadcast.");
    EXPECT_EQ(e.origin, 0x3404);
    EXPECT_EQ(e.result, -100);
    // 2000 characters exceed the field, so the first 1023 are kept and the terminator lands at
    // index 1023, with the tail dropped.
    const std::string long_text(2000, 'x');
    engine_error_record_build(&e, 0, 0, long_text.c_str(), "tail");
    EXPECT_EQ(std::strlen(e.text), 1023u);
    EXPECT_EQ(e.text[1023], '\0');
}

TEST(engine_messages, FormatEventsAreZeroButMinusOneFourCCAndFormat)
{
    const netaudio_format f{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    engine_audio_format_event a;
    std::memset(&a, 0xEE, sizeof a);
    engine_audio_format_event_build(&a, 0x53554F50, &f);
    // A rate of 0 is replaced by 60 in the event, as expected_mode shows; width, height and the
    // last field pass through unchanged.
    const netvideo_mode zero_rate{1920, 1080, 0, 1};
    engine_video_format_event v;
    std::memset(&v, 0xEE, sizeof v);
    engine_video_format_event_build(&v, 0x30323449, &zero_rate);
    const netvideo_mode expected_mode{1920, 1080, 60, 1};
    const struct {
        const uint8_t* bytes;
        size_t size;
        const void* format;
        size_t format_size;
        uint32_t fourcc;
    } cases[] = {{reinterpret_cast<const uint8_t*>(&a), sizeof a, &f, sizeof f, 0x53554F50},
                 {reinterpret_cast<const uint8_t*>(&v), sizeof v, &expected_mode, sizeof expected_mode, 0x30323449}};
    // Both events share one layout: -1 at offset 8, the fourcc at 160 and the format at 2260.
    // Comparing the whole payload with a zeroed buffer also proves that the builder cleared the
    // 0xEE fill everywhere else.
    for (const auto& c : cases) {
        std::vector<uint8_t> expected(c.size, 0);
        const int32_t minus_one = -1;
        std::memcpy(expected.data() + 8, &minus_one, 4);
        std::memcpy(expected.data() + 160, &c.fourcc, 4);
        std::memcpy(expected.data() + 2260, c.format, c.format_size);
        EXPECT_EQ(std::memcmp(c.bytes, expected.data(), c.size), 0) << c.size << "-byte payload";
    }
}

TEST(engine_messages, NoEventIsPostedWithoutTheServiceControlContext)
{
    ASSERT_EQ(deam_start(), netresult_ok);
    // Id 0 means nothing was posted. The direct deam_post_event below succeeds on the same host,
    // so the refusal comes from the absent context and not from the host.
    EXPECT_EQ(engine_post_error(0x1101, 0, 0, "Failed on start connection", nullptr), 0u);
    EXPECT_NE(deam_post_event(0x1101, nullptr, 0), 0u) << "the host itself posts";
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
}

} // namespace
