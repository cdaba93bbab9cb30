// The bit-rate ladder and the byte budget of outgoing streams.
#include <gtest/gtest.h>

#include <vector>

#include "engine_bitrate.h"
#include "runtime/netmedia.h"

namespace {

// Copies the fixed array into a vector so that a whole ladder can be compared, and printed on
// failure, in one expectation.
std::vector<uint64_t> ladder(uint32_t w, uint32_t h, int32_t kind, const char (&codec)[5])
{
    uint64_t out[ENGINE_LADDER_STEPS];
    engine_bitrate_ladder({w, h}, kind, netfourcc(codec), out);
    return std::vector<uint64_t>(out, out + ENGINE_LADDER_STEPS);
}

// Eight rungs leave seven gaps of 8900000 / 7, about 1271429. Rung 4 is then 5185714, listed as
// 5190000, so the rungs are rounded to the nearest 10000 and not cut down.
TEST(engine_bitrate, LadderOfA1920By1056H264PointToPointStream)
{
    EXPECT_EQ(ladder(1920, 1056, engine_binding_p2p, "H264"),
              (std::vector<uint64_t>{100000, 1370000, 2640000, 3910000, 5190000, 6460000, 7730000, 9000000}));
}

TEST(engine_bitrate, CeilingsBySizeCodecAndKind)
{
    struct Case {
        uint32_t w, h;
        int32_t kind;
        // An array and not a pointer, because ladder and netfourcc accept only a five-character
        // array.
        char codec[5];
        uint64_t ceiling;
    } cases[] = {
        {3840, 2160, engine_binding_p2p, "MJPG", 50000000},
        {0, 0, engine_binding_p2p, "VP9X", 500000},
        {0, 0, engine_binding_p2p, "H264", 750000},
        {255, 100, engine_binding_p2p, "NONE", 500000},
        {256, 100, engine_binding_p2p, "NONE", 750000},
        {1080, 1920, engine_binding_p2p, "VP8X", 9000000},  // the larger side counts, portrait too
        {8192, 8192, engine_binding_p2p, "av01", 28000000},
        {1280, 720, engine_binding_broadcast, "H264", 3000000},
        {1280, 720, engine_binding_broadcast, "MJPG", 3000000},
        {768, 448, engine_binding_broadcast, "H264", 2000000},
        {3840, 2160, 7, "H264", 2000000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(engine_bitrate_ceiling({c.w, c.h}, c.kind, netfourcc(c.codec)), c.ceiling)
            << c.w << "x" << c.h << " kind " << c.kind << " " << c.codec;
        EXPECT_EQ(ladder(c.w, c.h, c.kind, c.codec).back(), c.ceiling) << "the top rung is the ceiling";
    }
}

// The mean of 100000 and 9000000 bits is 568750 bytes a second. At 60 frames that is 9479 whole
// bytes a frame, plus 141 of overhead makes 9620, and 60 times that is 577200.
TEST(engine_bitrate, ByteBudgetPerFrameWithTheRecordOverhead)
{
    EXPECT_EQ(stream_byte_rate(100000, 9000000, {60, 1}), 577200u);
    EXPECT_EQ(stream_byte_rate(100000, 9000000, {0, 1}), 568750u) << "no valid rate: the mean alone";
    // A rate this far below one frame a second also falls back to the mean.
    EXPECT_EQ(stream_byte_rate(100000, 9000000, {60, 0xFFFFFFFF}), 568750u);
    EXPECT_EQ(stream_byte_rate(64000, 64000, {50, 1}), (160u + 141u) * 50u);
}

} // namespace
