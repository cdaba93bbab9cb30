// labels: threaded
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"

namespace {

// The registries collect on the default scheduler.
class blob_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scheduler registry has to exist before a scheduler can be created in it by name.
        ASSERT_EQ(netsched_registry_create(), netresult_ok);
        netxid name;
        netxid_from_str(&name, NETSCHED_DEFAULT_NAME);
        ASSERT_EQ(netsched_create(&name), 0);
    }
    void TearDown() override
    {
        // The codec registries go before the scheduler they collect on. This also runs after tests
        // that never created them.
        netcodec_registries_term();
        netsched_registry_destroy();
    }
};

// Gives the name at position n in the table's own order, or an empty string when the walk ends
// sooner.
std::string entry_name(netblob_registry* r, int n)
{
    int i = 0;
    for (nettable_item* it = nettable_next(r->table, nullptr, 1); it; it = nettable_next(r->table, it, 1), ++i)
        if (i == n) {
            // The name is copied before the reader is released, since the item belongs to the
            // table. Leaving the walk early makes that release this function's task.
            std::string s(it->key.printable);
            nettable_release_reader(r->table);
            return s;
        }
    return "";
}

// Only the first eight bytes have a meaning here: direction, then kind, in the machine's byte
// order. The tag fills the rest, so comparing whole buffers tells descriptors apart.
std::vector<uint8_t> descriptor(size_t size, uint32_t direction, uint32_t kind, uint8_t tag)
{
    std::vector<uint8_t> d(size, tag);
    std::memcpy(d.data(), &direction, 4);
    std::memcpy(d.data() + 4, &kind, 4);
    return d;
}

} // namespace

TEST_F(blob_fixture, names_insert_only_and_replace)
{
    netblob_registry* insert_only = netblob_registry_create(0);
    netblob_registry* replace = netblob_registry_create(1);
    ASSERT_TRUE(insert_only && replace);

    uint32_t a = 1, b = 2, out = 0;
    EXPECT_EQ(netblob_put(insert_only, "synchro.ip", 1, 7, &a, 4), 0);
    // 0xFFFFFFFF means no number: the name stays bare. Another id is appended as eight hex digits,
    // so id 1 above became "synchro.ip00000001". The bare name comes first although it was put
    // second.
    EXPECT_EQ(netblob_put(insert_only, "synchro.ip", 0xFFFFFFFFu, 7, &a, 4), 0);
    EXPECT_EQ(entry_name(insert_only, 0), "synchro.ip");
    EXPECT_EQ(entry_name(insert_only, 1), "synchro.ip00000001");

    // The same name and id form the same key, so the insert-only registry answers -1; index 1
    // still holds a.
    EXPECT_EQ(netblob_put(insert_only, "synchro.ip", 1, 7, &b, 4), -1);
    EXPECT_EQ(netblob_get(insert_only, 1, &out, 4), 0);
    EXPECT_EQ(out, a) << "insert-only keeps the first value";

    EXPECT_EQ(netblob_put(replace, "frmwrk.aud.ftrs", 0xFFFFFFFFu, 1, &a, 4), 0);
    // Here the same key overwrites the value, and the count stays at one.
    EXPECT_EQ(netblob_put(replace, "frmwrk.aud.ftrs", 0xFFFFFFFFu, 1, &b, 4), 0);
    EXPECT_EQ(netblob_count(replace), 1u);
    EXPECT_EQ(netblob_get(replace, 0, &out, 4), 0);
    EXPECT_EQ(out, b);

    uint64_t wide = 0x5555;
    // Reading tells two failures apart: 1 for an entry of another size, -1 for an index with no
    // entry. The preset pattern shows that a size mismatch copies nothing.
    EXPECT_EQ(netblob_get(replace, 0, &wide, 8), 1) << "size differs";
    EXPECT_EQ(wide, 0x5555u) << "out untouched";
    EXPECT_EQ(netblob_get(replace, 1, &out, 4), -1);
    EXPECT_EQ(netblob_get(replace, -1, &out, 4), -1);

    // Writing in place: only an entry of the same size takes the bytes.
    const uint32_t c = 3;
    EXPECT_EQ(netblob_write(replace, 0, &c, 4), 0);
    EXPECT_EQ(netblob_get(replace, 0, &out, 4), 0);
    EXPECT_EQ(out, c);
    EXPECT_EQ(netblob_write(replace, 0, &wide, 8), 1);
    EXPECT_EQ(netblob_get(replace, 0, &out, 4), 0);
    EXPECT_EQ(out, c) << "a size that differs writes nothing";
    EXPECT_EQ(netblob_write(replace, 1, &c, 4), -1);
    EXPECT_EQ(netblob_write(replace, -1, &c, 4), -1);

    // Bad input.
    EXPECT_EQ(netblob_put(nullptr, "x", 0, 0, &a, 4), -1);
    EXPECT_EQ(netblob_put(replace, nullptr, 0, 0, &a, 4), -1);
    EXPECT_EQ(netblob_put(replace, "x", 0, 0, nullptr, 4), -1);
    EXPECT_EQ(netblob_put(replace, "", 0xFFFFFFFFu, 0, &a, 4), -1);
    EXPECT_EQ(netblob_get(nullptr, 0, &out, 4), -1);
    // A null pointer is accepted when the size is 0; such an entry carries just its number, here
    // 3.
    EXPECT_EQ(netblob_put(replace, "empty", 0xFFFFFFFFu, 3, nullptr, 0), 0);
    uint32_t value = 0;
    // Index 0 is now "empty", which sorts ahead of "frmwrk.aud.ftrs". An index is thus a position
    // that a later put can shift, not a lasting handle.
    EXPECT_EQ(netblob_get_value(replace, 0, nullptr, 0, &value), 0);
    EXPECT_EQ(value, 3u);

    netblob_registry_destroy(&insert_only);
    netblob_registry_destroy(&replace);
    EXPECT_EQ(replace, nullptr);
    // Destroying sets the caller's pointer to null, and a second call with that null must do no
    // harm.
    netblob_registry_destroy(&replace);
}

TEST_F(blob_fixture, codec_registries_order_and_checks)
{
    auto first = descriptor(NETCODEC_AUDIO_SIZE, NETCODEC_ENCODER, 5, 0x11);
    auto second = descriptor(NETCODEC_AUDIO_SIZE, NETCODEC_ENCODER, 6, 0x22);
    auto late = descriptor(NETCODEC_AUDIO_SIZE, NETCODEC_ENCODER, 0, 0x33);
    EXPECT_EQ(netcodec_publish_audio(first.data(), 1), -1) << "no registries yet";
    ASSERT_EQ(netcodec_registries_init(), 0);
    EXPECT_EQ(netcodec_registries_init(), -1);

    // The flag-0 descriptor is published first on purpose, so that the order found below cannot be
    // mere publishing order.
    EXPECT_EQ(netcodec_publish_audio(late.data(), 0), 0);
    EXPECT_EQ(netcodec_publish_audio(first.data(), 1), 0);
    EXPECT_EQ(netcodec_publish_audio(second.data(), 1), 0);

    std::vector<uint8_t> out(NETCODEC_AUDIO_SIZE);
    const std::vector<uint8_t>* expect[] = {&first, &second, &late};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(netcodec_get_audio(i, NETCODEC_ENCODER, out.data()), 0) << i;
        EXPECT_EQ(out, *expect[i]) << "flag-1 descriptors first, in publishing order; index " << i;
    }
    EXPECT_EQ(netcodec_get_audio(3, NETCODEC_ENCODER, out.data()), -1);
    // Index 0 exists for encoders, so this fails on the direction alone.
    EXPECT_EQ(netcodec_get_audio(0, 3, out.data()), -1);
    EXPECT_EQ(netcodec_get_audio(-1, NETCODEC_ENCODER, out.data()), -1);
    // Three encoders can be fetched but two are counted: kinds 5 and 6 count, kind 0 does not.
    EXPECT_EQ(netcodec_audio_count_available(NETCODEC_ENCODER), 2u) << "the kind-0 placeholder is not counted";
    EXPECT_EQ(netcodec_audio_count_available(NETCODEC_DECODER), 0u);
    EXPECT_EQ(netcodec_audio_count_available(9), 0u);

    auto bad_direction = descriptor(NETCODEC_AUDIO_SIZE, 3, 1, 0);
    EXPECT_EQ(netcodec_publish_audio(bad_direction.data(), 1), -1);

    std::vector<uint8_t> video(NETCODEC_VIDEO_SIZE);
    for (int i = 0; i < 3; ++i) {
        auto v = descriptor(NETCODEC_VIDEO_SIZE, NETCODEC_DECODER, 1, static_cast<uint8_t>(i));
        EXPECT_EQ(netcodec_publish_video(v.data(), 1), 0);
    }
    EXPECT_EQ(netcodec_get_video(2, NETCODEC_DECODER, video.data()), 0);
    // Byte 100 lies behind the eight-byte head and so holds the tag; tag 2 shows that index 2 is
    // the third one published.
    EXPECT_EQ(video[100], 2);
    EXPECT_EQ(netcodec_get_video(5, NETCODEC_DECODER, video.data()), -1);
    // Video decoders are published by now, yet audio finds none: the two media are kept apart.
    EXPECT_EQ(netcodec_get_audio(0, NETCODEC_DECODER, out.data()), -1);
}

TEST(netvideo, modes_round_and_compare)
{
    // 1366 / 16 = 85.4 goes down to 85 * 16 = 1360; 1368 is exactly 85.5 steps and goes up to
    // 1376. With step 3, 4 goes up to 6 although 3 is nearer. Steps 0 and 1 leave the width as it
    // is.
    struct {
        uint32_t width, step, expect;
    } cases[] = {{1366, 16, 1360}, {1368, 16, 1376}, {4, 3, 6}, {1366, 1, 1366}, {1366, 0, 1366}, {0, 16, 0}};
    for (const auto& c : cases) {
        netvideo_mode m{c.width, 720, 30, 1};
        EXPECT_EQ(netvideo_mode_round(m, c.step, 0).width, c.expect) << c.width << " step " << c.step;
        EXPECT_EQ(netvideo_mode_round(m, c.step, 0).height, 720u);
    }
    // The height has a step of its own: 719 / 16 = 44.9 goes up to 45 * 16 = 720.
    EXPECT_EQ(netvideo_mode_round({1280, 719, 30, 1}, 0, 16).height, 720u);

    std::vector<uint8_t> d(NETCODEC_VIDEO_SIZE, 0);
    // The two modes are equal here, both zero, and still count as differing: unset modes must not
    // pass for a match.
    EXPECT_EQ(netcodec_video_modes_differ(d.data()), 1) << "all-zero modes";
    netvideo_mode m{1920, 1080, 30, 1};
    std::memcpy(d.data() + NETCODEC_VIDEO_EVAL_MODE1_OFFSET, &m, sizeof m);
    std::memcpy(d.data() + NETCODEC_VIDEO_EVAL_MODE2_OFFSET, &m, sizeof m);
    EXPECT_EQ(netcodec_video_modes_differ(d.data()), 0);
    // The size stays equal and only the rate changes, which is enough to differ.
    m.rate_num = 60;
    std::memcpy(d.data() + NETCODEC_VIDEO_EVAL_MODE2_OFFSET, &m, sizeof m);
    EXPECT_EQ(netcodec_video_modes_differ(d.data()), 1);
    // Both copies are identical again, but a rate of 0xFFFFFFFF marks them as incomplete, so
    // equality alone does not make them agree.
    m = {1920, 1080, 0xFFFFFFFFu, 1};
    std::memcpy(d.data() + NETCODEC_VIDEO_EVAL_MODE1_OFFSET, &m, sizeof m);
    std::memcpy(d.data() + NETCODEC_VIDEO_EVAL_MODE2_OFFSET, &m, sizeof m);
    EXPECT_EQ(netcodec_video_modes_differ(d.data()), 1) << "incomplete modes";
    EXPECT_EQ(netcodec_video_modes_differ(nullptr), 1);

    EXPECT_TRUE(netvideo_mode_equals({1, 2, 3, 4}, {1, 2, 3, 4}));
    EXPECT_FALSE(netvideo_mode_equals({1, 2, 3, 4}, {1, 2, 3, 5}));

    struct {
        const char* fourcc;
        uint32_t bits;
    } formats[] = {{"I420", 12}, {"NV21", 12}, {"YUY2", 16}, {"UYVY", 16}, {"NV42", 24},
                   {"xBGR", 32}, {"BGRx", 32}, {"RGB3", 0},  {"i420", 0}};
    for (const auto& f : formats) {
        uint32_t code;
        // The four characters become the code in memory order. Codes are case-sensitive: "I420"
        // has 12 bits, 8 of luma plus 4 of shared chroma, while "i420" is unknown and gives 0.
        std::memcpy(&code, f.fourcc, 4);
        EXPECT_EQ(netfourcc_bits_per_pixel(code), f.bits) << f.fourcc;
    }
}
