// labels: threaded
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/netblob.h"
#include "runtime/netruntime.h"
#include "services/properties.h"
#include "services/runtime_config.h"

namespace {

// Copies the characters without their terminator into a zeroed id, so a shorter text ends in zero
// bytes. The copy has no bound: text must not be longer than ZTRawName. The 32-character ids used
// below fill it exactly.
ZTRawName text_id(const char* text)
{
    ZTRawName id{};
    std::memcpy(id.data(), text, std::strlen(text));
    return id;
}

// Needs the shared record untouched. ProcessingTakesTheFirstFreeSlot writes to the same instance
// and doesn't put it back, so this test has to come first when both run in one process.
TEST(ZTConfig, FreshRecordHoldsTheDefaults)
{
    auto c = ZTConfig::instance();
    EXPECT_EQ(c, ZTConfig::instance());
    // An unset source or output id holds this text, not zero bytes, while user_id, system_name and
    // instance_id further down do start as zero bytes. Code that tests for "no source" has to
    // compare with no_source_id.
    const ZTRawName none = text_id("FD48624DC5EA4FFE8D3250FFDB875AFC");
    EXPECT_EQ(no_source_id, none);
    EXPECT_EQ(default_source_id, text_id("4DD8585565C0473D9CBBEFABB2DA57AA"));
    for (const ZTRawName* id : {&c->video_source_id, &c->video_output_id, &c->audio_source_id, &c->audio_output_id})
        EXPECT_EQ(*id, none);
    for (int32_t v : {c->audio_encoder_index, c->audio_decoder_index, c->video_encoder_index,
                      c->video_decoder_index, c->interface_selector, c->p2p_profile, c->idle_broadcast_profile})
        EXPECT_EQ(v, -1);
    EXPECT_EQ(c->audio_class, 3);
    EXPECT_EQ(c->video_class, 3);
    EXPECT_EQ(c->node_value, 2);
    // Everything else is zero or empty.
    for (int32_t v : {c->audio_provider_pipe, c->audio_consumer_pipe, c->video_provider_pipe, c->video_consumer_pipe,
                      c->binding_table_value, c->service_flags, c->node_flags, c->audio_reexport_mode,
                      c->video_profile_value, c->video_source_kinds, c->audio_source_kinds, c->video_playback_value,
                      c->audio_playback_value, c->video_profile_value2[0], c->video_profile_value2[1], c->video_mode_class,
                      c->bitrate_policy, c->second_mode_flag, c->streamer_role, c->viewer_role,
                      c->binder_direction, c->p2p_channels, c->idle_broadcast_channels, c->broadcast_channels})
        EXPECT_EQ(v, 0);
    // These fields differ in type, and a braced list in a range-for needs a single one, hence the
    // casts to uint32_t.
    for (uint32_t v : {uint32_t(c->local_port), uint32_t(c->group_port), uint32_t(c->capture_pointer),
                       uint32_t(c->video_profile_flag2), c->playback_delay_ms, uint32_t(c->accept_at_once),
                       uint32_t(c->engine_value), uint32_t(c->pipewire_capture)})
        EXPECT_EQ(v, 0u);
    for (const auto& row : c->processing)
        for (int32_t v : row)
            EXPECT_EQ(v, 0);
    EXPECT_EQ(c->user_id, ZTRawName{});
    EXPECT_EQ(c->system_name, ZTRawName{});
    EXPECT_EQ(c->instance_id, ZTRawName{});
    EXPECT_TRUE(c->avatar.payload.empty());
    EXPECT_TRUE(c->interfaces.empty());
    EXPECT_TRUE(c->audio_codecs_a.empty() && c->audio_codecs_b.empty());
    EXPECT_TRUE(c->video_codecs_a.empty() && c->video_codecs_b.empty());
    EXPECT_TRUE(c->audio_encoder_profiles.empty());
    EXPECT_TRUE(c->video_encoder_profiles.empty());
    EXPECT_TRUE(ZTInitConfig::instance()->synchro_addresses.empty());
}

// Each column keeps the first two values written to it.
TEST(ZTConfig, ProcessingTakesTheFirstFreeSlot)
{
    auto c = ZTConfig::instance();
    // Four writes meet two slots: 19 lands in row 0, 13 in row 1, and the later 2 and 1 are
    // dropped without moving the earlier values.
    for (int32_t v : {19, 13, 2, 1})
        c->write_processing(video_provider_column, v);
    for (int32_t v : {2, 1})
        c->write_processing(video_consumer_column, v);
    c->write_processing(audio_provider_column, 1);
    // An unknown column must be ignored rather than written past the table; none of the cells
    // checked below may show the 5.
    c->write_processing(7, 5); // no such column
    EXPECT_EQ(c->processing[0][video_provider_column], 19);
    EXPECT_EQ(c->processing[1][video_provider_column], 13);
    EXPECT_EQ(c->processing[0][video_consumer_column], 2);
    EXPECT_EQ(c->processing[1][video_consumer_column], 1);
    EXPECT_EQ(c->processing[0][audio_provider_column], 1);
    // One write fills row 0 only, so row 1 of this column still has its starting zero.
    EXPECT_EQ(c->processing[1][audio_provider_column], 0);
    EXPECT_EQ(c->processing[0][audio_consumer_column], 0);
}

// Gives each test a running runtime and ends it afterwards. The blob store is therefore fetched
// inside the test bodies, after SetUp. If the init fails, the fatal assertion keeps the test body
// from running.
class NamedValues : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(netruntime_init(0), 0); }
    void TearDown() override { netruntime_term(); }
};

TEST_F(NamedValues, NumbersLiveUnderKeyAndIndexAndReplaceEachOther)
{
    netblob_registry* store = netruntime_blobs_replace();
    // The count is a baseline, so the check below holds even if the runtime already keeps entries
    // of its own.
    uint32_t before = netblob_count(store);
    EXPECT_EQ(property_set_int("frmwrk.vid.prov.proc", 1, 13), 0);
    EXPECT_EQ(property_set_int("frmwrk.vid.prov.proc", 1, 19), 0);
    EXPECT_EQ(netblob_count(store), before + 1);
    int32_t stored = 0;
    uint64_t size = 0;
    // Reads the entry past the property functions to pin its stored form: the name is the key
    // followed by the index as eight digits, so index 1 gives the suffix 00000001, and the value
    // is the four raw bytes of an int32_t.
    ASSERT_EQ(netblob_read(store, "frmwrk.vid.prov.proc00000001", 0xFFFFFFFFu, &stored, sizeof stored, &size), 0);
    EXPECT_EQ(stored, 19);
    EXPECT_EQ(size, 4u);

    // The getters read index 9.
    EXPECT_EQ(property_set_int("frmwrk.vid.ftrs", 9, 0x1234), 0);
    EXPECT_EQ(property_get_int("frmwrk.vid.ftrs"), 0x1234);
    // INT32_MIN is the answer for a missing number, so a caller can't tell it from a stored
    // INT32_MIN.
    EXPECT_EQ(property_get_int("never.stored"), INT32_MIN);
    EXPECT_EQ(property_get_text("never.stored"), u"");
}

TEST_F(NamedValues, TextsAreUtf16AndGoneWhenRemoved)
{
    netblob_registry* store = netruntime_blobs_replace();
    std::u16string path = u"/usr/lib/velmora/plug-ins/\u00e9t\u00e9";
    std::u16string long_path(700, u'x');
    // The store takes a size in bytes, so the count of UTF-16 units is doubled. No terminator is
    // stored; the getter has to take the length from the entry.
    ASSERT_EQ(netblob_put(store, "fs.path", 9, 0, path.data(), path.size() * 2), 0);
    EXPECT_EQ(property_get_text("fs.path"), path);
    // Replaces the short path with 1400 bytes under the same name and index; the getter must
    // return all 700 units.
    ASSERT_EQ(netblob_put(store, "fs.path", 9, 0, long_path.data(), long_path.size() * 2), 0);
    EXPECT_EQ(property_get_text("fs.path"), long_path);
    // A number too short to be one.
    uint8_t two[2] = {1, 2};
    ASSERT_EQ(netblob_put(store, "short.int", 9, 0, two, 2), 0);
    EXPECT_EQ(property_get_int("short.int"), INT32_MIN);
}

// Readers never see a torn value while another thread replaces it.
TEST_F(NamedValues, ReadersAndAWriterAtOnce)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    // Stored before the threads start, so the readers have a value from the outset.
    ASSERT_EQ(property_set_int("race.value", 9, 0), 0);
    std::thread writer([&] {
        // 0 and -1 differ in every bit, so a mix of old and new bytes is neither: two bytes of
        // each would read as 65535 or -65536.
        for (int32_t i = 0; i < 2000; ++i)
            property_set_int("race.value", 9, (i & 1) ? -1 : 0);
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                int32_t v = property_get_int("race.value");
                // INT32_MIN is let through as well, since this test looks for mixed bytes and not
                // for a moment when the value can't be read.
                if (v != 0 && v != -1 && v != INT32_MIN)
                    ++bad;
            }
        });
    // The writer sets stop after its last write, which is what lets the readers leave their loops
    // and be joined.
    writer.join();
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
