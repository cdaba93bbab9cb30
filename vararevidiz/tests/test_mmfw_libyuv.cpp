// Frame processor: layouts, stage planning, every conversion against
// libyuv's own call at odd and even sizes, crops, the whole chain, and work
// buffers shared between processors. All frames end at a guard page.
#include <gtest/gtest.h>

#include <libyuv.h>

#include <vector>

#include "tests/libyuv_frame.h"

namespace {

// The YV codes carry the same planes as I420, I422 and I444 with V stored ahead of U, so a test
// that mixes up the two families swaps colours without changing any size.
constexpr uint32_t I420 = netfourcc("I420");
constexpr uint32_t YV12 = netfourcc("YV12");
constexpr uint32_t NV12 = netfourcc("NV12");
constexpr uint32_t NV21 = netfourcc("NV21");
constexpr uint32_t I422 = netfourcc("I422");
constexpr uint32_t YV16 = netfourcc("YV16");
constexpr uint32_t I444 = netfourcc("I444");
constexpr uint32_t YV24 = netfourcc("YV24");
constexpr uint32_t NV24 = netfourcc("NV24");
constexpr uint32_t YUY2 = netfourcc("YUY2");
constexpr uint32_t UYVY = netfourcc("UYVY");
constexpr uint32_t BGRx = netfourcc("BGRx");
constexpr uint32_t BGRA = netfourcc("BGRA");
constexpr uint32_t RGBA = netfourcc("RGBA");
constexpr uint32_t RGBx = netfourcc("RGBx");
constexpr uint32_t ARGB = netfourcc("ARGB");
constexpr uint32_t xRGB = netfourcc("xRGB");
constexpr uint32_t ABGR = netfourcc("ABGR");
constexpr uint32_t xBGR = netfourcc("xBGR");

// Takes the four bytes of the code as they lie in memory and passes the length explicitly, because
// no terminator follows them.
std::string name(uint32_t f) { return std::string(reinterpret_cast<const char*>(&f), 4); }

// Our FourCCs name packed RGB by bytes, libyuv's by 32-bit words.
uint32_t libyuv_fourcc(uint32_t f)
{
    // Bytes R, G, B, A read as one little-endian 32-bit word put A in the top byte and R in the
    // lowest, which libyuv spells ABGR. The x formats share the code of their alpha twin, since
    // the fourth byte sits in the same place.
    if (f == RGBA || f == RGBx)
        return libyuv::FOURCC_ABGR;
    // Bytes B, G, R, A make the word A-R-G-B, the layout libyuv's ARGB calls work on.
    if (f == BGRA || f == BGRx)
        return libyuv::FOURCC_ARGB;
    // With alpha first in memory the word ends in A, so bytes A, R, G, B come out as BGRA.
    if (f == ARGB || f == xRGB)
        return libyuv::FOURCC_BGRA;
    if (f == ABGR || f == xBGR)
        return libyuv::FOURCC_RGBA;
    // Planar, semi-planar and YUY2 or UYVY codes mean the same layout on both sides and need no
    // translation.
    return f;
}

// Passes both records to the processor and hands back its result, which the tests read as 0 for
// success and -1 for a refusal. Rotation is in degrees and the argument between it and mirror
// stays 0.
int run(mmfw_libyuv* p, test_frame& in, test_frame& out, int rotation = 0, int mirror = 0)
{
    return mmfw_libyuv_processing(p, rotation, 0, mirror, in.desc, out.desc);
}

TEST(FrameLayout, SizesAndPlanesRoundChromaUp)
{
    struct row {
        uint32_t fourcc;
        mmfw_size size;
        uint64_t bytes;
        int planes;
        // Offsets of the second and third plane from the start of the frame, 0 where the format
        // has no such plane.
        uint64_t off1, off2;
        int s0, s1, s2;
    };
    // Chroma sides round up: for I420 at 7x5 luma takes 35 bytes and each chroma plane 4x3 = 12,
    // so the planes start at 0, 35 and 47 and the frame ends at 59. NV12 pairs the samples, giving
    // a stride of 8. YUY2 stores 4 bytes for two pixels, so 7 pixels need 4 groups, a stride of
    // 16, and 5 rows make 80 bytes.
    const row rows[] = {
        {I420, {7, 5}, 59, 3, 35, 47, 7, 4, 4},   {I420, {8, 6}, 72, 3, 48, 60, 8, 4, 4},
        {YV12, {7, 5}, 59, 3, 35, 47, 7, 4, 4},   {NV12, {7, 5}, 59, 2, 35, 0, 7, 8, 0},
        {NV21, {8, 6}, 72, 2, 48, 0, 8, 8, 0},    {I422, {7, 5}, 75, 3, 35, 55, 7, 4, 4},
        {I444, {7, 5}, 105, 3, 35, 70, 7, 7, 7},  {NV24, {7, 5}, 105, 2, 35, 0, 7, 14, 0},
        {YUY2, {7, 5}, 80, 1, 0, 0, 16, 0, 0},    {UYVY, {8, 6}, 96, 1, 0, 0, 16, 0, 0},
        {BGRx, {7, 5}, 140, 1, 0, 0, 28, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(name(r.fourcc) + " " + std::to_string(r.size.width) + "x" + std::to_string(r.size.height));
        EXPECT_EQ(mmfw_libyuv_build_output_buffer_size(r.fourcc, &r.size), r.bytes);
        // Left uninitialised, so the checks on planes 1 and 2 of a one-plane format pass only if
        // the call also writes zeros into the entries it does not use.
        mmfw_libyuv_plane planes[4];
        int32_t count = 0;
        // A null base address turns each plane pointer into a plain offset, which lets the table
        // compare layouts without allocating a frame.
        ASSERT_EQ(mmfw_libyuv_get_planes(r.fourcc, &r.size, nullptr, planes, &count), 0);
        EXPECT_EQ(count, r.planes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(planes[1].data), r.off1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(planes[2].data), r.off2);
        EXPECT_EQ(planes[0].stride, r.s0);
        EXPECT_EQ(planes[1].stride, r.s1);
        EXPECT_EQ(planes[2].stride, r.s2);
    }
    const mmfw_size hd = {1920, 1080}, vga = {640, 480}, odd = {7, 5};
    // 1920 * 1080 * 3 / 2 = 3110400.
    EXPECT_EQ(mmfw_libyuv_build_output_buffer_size(I420, &hd), 3110400u);
    EXPECT_EQ(mmfw_libyuv_build_output_buffer_size(YUY2, &vga), 614400u);
    EXPECT_EQ(mmfw_libyuv_build_output_buffer_size(BGRx, &vga), 1228800u);
    // NV16 halves chroma across but not down: 35 luma bytes plus 5 rows of 8 make 75.
    EXPECT_EQ(mmfw_libyuv_build_output_buffer_size(netfourcc("NV16"), &odd), 75u);
    // A format without a fixed raw layout has size 0, the same answer an overflowing size gets
    // below.
    EXPECT_EQ(mmfw_libyuv_build_output_buffer_size(netfourcc("MJPG"), &vga), 0u);
    // Four bytes for each of about 2^64 pixels does not fit in 64 bits. The call has to report 0
    // here, as a wrapped product would look like a usable, much smaller size.
    const mmfw_size huge = {0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(mmfw_libyuv_build_output_buffer_size(BGRx, &huge), 0u);
    mmfw_libyuv_plane planes[4];
    // Starts at 7 so that the zero expected below can only come from the failing call itself.
    int32_t count = 7;
    EXPECT_EQ(mmfw_libyuv_get_planes(netfourcc("MJPG"), &vga, nullptr, planes, &count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(planes[0].data, nullptr);
}

TEST(FrameProcessor, StagesAndResultBuffer)
{
    struct row {
        const char* what;
        uint32_t in, out;
        mmfw_size in_size, out_size;
        mmfw_crop crop;
        int rotation, mirror;
        int stages;
        // In these rows an odd number of stages ends in the first work buffer and an even number,
        // zero included, in the second, because stages alternate between the two.
        int result_buffer; // 1 or 2
    };
    // The output size is the size after turning, so 1280x720 turned by 90 into 720x1280 needs no
    // scaling: to I420, turn, to BGRA, three stages. In the five-stage row the crop leaves 60x32,
    // which is mirrored, scaled to 30x16, turned to 16x30 and converted to NV12. The crop stage
    // already delivers I420, so it counts once.
    const row rows[] = {
        {"same format and size", I420, I420, {64, 36}, {64, 36}, {0, 0, 0, 0}, 0, 0, 0, 2},
        {"BGRx to smaller I420", BGRx, I420, {1920, 1080}, {640, 360}, {0, 0, 0, 0}, 0, 0, 2, 2},
        {"NV12 turned to BGRA", NV12, BGRA, {1280, 720}, {720, 1280}, {0, 0, 0, 0}, 90, 0, 3, 1},
        {"crop edges all 0", BGRx, I420, {64, 36}, {64, 36}, {0, 0, 0, 0}, 0, 0, 1, 1},
        {"an edge switched off", BGRx, I420, {64, 36}, {64, 36}, {2, 2, 0, MMFW_CROP_NONE}, 0, 0, 1, 1},
        {"crop to the output size", BGRx, I420, {64, 36}, {60, 32}, {2, 2, 2, 2}, 0, 0, 1, 1},
        {"crop, scale, mirror, turn", BGRx, NV12, {64, 36}, {16, 30}, {2, 2, 2, 2}, 270, 1, 5, 1},
        {"NV24 through NV12", I420, NV24, {64, 36}, {64, 36}, {0, 0, 0, 0}, 0, 0, 2, 2},
        {"mirror only", I420, I420, {64, 36}, {64, 36}, {0, 0, 0, 0}, 0, 1, 1, 1},
        {"half turn", YV12, I420, {64, 36}, {64, 36}, {0, 0, 0, 0}, 180, 0, 2, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The output format comes before the input format in this call, while the sizes go input
        // first.
        processor_ptr p = make_processor(r.out, r.in, r.in_size, r.out_size, r.crop);
        ASSERT_TRUE(p);
        test_frame in(r.in, r.in_size);
        // A null output record is allowed: the result then stays in a work buffer, and the run
        // still plans and counts its stages.
        EXPECT_EQ(mmfw_libyuv_processing(p.get(), r.rotation, 0, r.mirror, in.desc, nullptr), 0);
        EXPECT_EQ(p->stage_total, r.stages);
        // Asked with the same orientation as the run, since rotation and mirror change the number
        // of stages and with it the buffer that holds the result.
        uint8_t* result = mmfw_libyuv_get_output_buffer(p.get(), r.rotation, 0, r.mirror, in.desc);
        EXPECT_EQ(result, r.result_buffer == 1 ? p->work1->memory : p->work2->memory);
    }
}

// Same-size conversions to I420 against libyuv's own tight-frame call (I420
// itself needs no stage; the caller passes it on).
TEST(FrameProcessor, ToI420MatchesLibyuv)
{
    const uint32_t inputs[] = {YV12, NV12, NV21, YUY2, UYVY, RGBA, BGRA, ARGB, ABGR, RGBx, BGRx, xRGB, xBGR};
    // 7x5 brings in rounded-up chroma, and 1x1 is the extreme case, where a single pixel still
    // owns a whole chroma sample.
    for (mmfw_size size : {mmfw_size{8, 6}, mmfw_size{7, 5}, mmfw_size{1, 1}}) {
        for (uint32_t f : inputs) {
            SCOPED_TRACE(name(f) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
            test_frame in(f, size), out(I420, size), want(I420, size);
            in.mem.fill(f);
            processor_ptr p = make_processor(I420, f, size, size);
            ASSERT_EQ(run(p.get(), in, out), 0);
            // Source size and crop size are equal and both crop offsets are 0, so libyuv converts
            // the whole frame. It finds the planes by itself from one block of memory, which works
            // because the input frame is stored tightly.
            ASSERT_EQ(libyuv::ConvertToI420(in.mem.data(), in.mem.size(), want.plane(0), want.stride(0),
                                            want.plane(1), want.stride(1), want.plane(2), want.stride(2), 0, 0,
                                            int(size.width), int(size.height), int(size.width), int(size.height),
                                            libyuv::kRotate0, libyuv_fourcc(f)),
                      0);
            // Output and reference have the same format and size, so equal bytes mean that each
            // plane matches, the rounded chroma edges included.
            EXPECT_TRUE(out.same_bytes(want));
        }
    }
}

// Same-size conversions from I420 against libyuv's own call: the tight-frame
// ConvertFromI420 where its layout is ours, the plane call otherwise.
TEST(FrameProcessor, FromI420MatchesLibyuv)
{
    const uint32_t outputs[] = {YV12, NV12, NV21, I422, YV16, I444, YV24, NV24, YUY2, UYVY,
                                RGBA, BGRA, ARGB, ABGR, RGBx, BGRx, xRGB, xBGR};
    for (mmfw_size size : {mmfw_size{8, 6}, mmfw_size{7, 5}}) {
        const int w = int(size.width), h = int(size.height);
        for (uint32_t f : outputs) {
            SCOPED_TRACE(name(f) + " " + std::to_string(w) + "x" + std::to_string(h));
            test_frame in(I420, size), out(f, size), want(f, size);
            in.mem.fill(f + 1);
            processor_ptr p = make_processor(f, I420, size, size);
            ASSERT_EQ(run(p.get(), in, out), 0);
            const bool semi_planar = f == NV12 || f == NV21;
            int r;
            // ConvertFromI420 has no NV24 case. The reference goes through NV12, the same two
            // steps the processor plans for this format; a direct widening from I420 would be a
            // different path.
            if (f == NV24) {
                test_frame nv12(NV12, size);
                ASSERT_EQ(libyuv::I420ToNV12(in.plane(0), in.stride(0), in.plane(1), in.stride(1), in.plane(2),
                                             in.stride(2), nv12.plane(0), nv12.stride(0), nv12.plane(1),
                                             nv12.stride(1), w, h),
                          0);
                r = libyuv::NV12ToNV24(nv12.plane(0), nv12.stride(0), nv12.plane(1), nv12.stride(1), want.plane(0),
                                       want.stride(0), want.plane(1), want.stride(1), w, h);
            } else if (semi_planar && w % 2) {
                // ConvertFromI420 strides an odd-width chroma plane by the
                // width, one byte short of the row libyuv writes.
                auto fn = f == NV12 ? libyuv::I420ToNV12 : libyuv::I420ToNV21;
                // At width 7 a chroma row holds 4 pairs, 8 bytes, and the plane call takes that
                // stride from the frame's own layout.
                r = fn(in.plane(0), in.stride(0), in.plane(1), in.stride(1), in.plane(2), in.stride(2), want.plane(0),
                       want.stride(0), want.plane(1), want.stride(1), w, h);
            } else {
                // A packed format gets its stride spelled out, because YUY2 at width 7 has 16-byte
                // rows where twice the width would give 14. For planar formats 0 lets libyuv
                // derive the strides from the width.
                const bool packed = want.desc->plane_count == 1;
                r = libyuv::ConvertFromI420(in.plane(0), in.stride(0), in.plane(1), in.stride(1), in.plane(2),
                                            in.stride(2), want.mem.data(), packed ? want.stride(0) : 0, w, h,
                                            libyuv_fourcc(f));
            }
            // All three branches leave their status in r, so a libyuv refusal shows up here and
            // not as a puzzling byte mismatch.
            ASSERT_EQ(r, 0);
            EXPECT_TRUE(out.same_bytes(want));
        }
    }
}

// Crop, mirror, scale, rotation and output format in one run against the
// same chain of libyuv calls.
TEST(FrameProcessor, WholeChainMatchesLibyuvSteps)
{
    const mmfw_size in_size = {37, 23};
    // The edges are amounts cut from left, top, right and bottom: 37 - 3 - 4 = 30 columns and 23 -
    // 2 - 1 = 20 rows.
    const mmfw_crop crop = {3, 2, 4, 1}; // leaves 30 x 20
    // Scaling happens before the quarter turn, so the scaler aims at the output size with its
    // sides exchanged.
    const mmfw_size scaled = {13, 9}, out_size = {9, 13};
    test_frame in(BGRx, in_size), out(NV12, out_size);
    in.mem.fill(7);
    processor_ptr p = make_processor(NV12, BGRx, in_size, out_size, crop);
    ASSERT_TRUE(p);
    ASSERT_EQ(run(p.get(), in, out, 90, 1), 0);
    // Crop with conversion, mirror, scale, turn and the step to NV12: one stage for each reference
    // call below.
    EXPECT_EQ(p->stage_total, 5);

    test_frame cropped(I420, {30, 20}), mirrored(I420, {30, 20}), small(I420, scaled), turned(I420, out_size),
        want(NV12, out_size);
    // Skips the 2 cropped rows and then 3 pixels of 4 bytes. The stride remains that of the full
    // frame, which is how the right-hand crop is stepped over.
    const uint8_t* origin = in.plane(0) + 2 * in.stride(0) + 3 * 4;
    ASSERT_EQ(libyuv::ARGBToI420(origin, in.stride(0), cropped.plane(0), cropped.stride(0), cropped.plane(1),
                                 cropped.stride(1), cropped.plane(2), cropped.stride(2), 30, 20),
              0);
    // Mirroring has to come before the turn: a left-right flip followed by a quarter turn gives
    // another picture than the same two steps in the other order.
    ASSERT_EQ(libyuv::I420Mirror(cropped.plane(0), cropped.stride(0), cropped.plane(1), cropped.stride(1),
                                 cropped.plane(2), cropped.stride(2), mirrored.plane(0), mirrored.stride(0),
                                 mirrored.plane(1), mirrored.stride(1), mirrored.plane(2), mirrored.stride(2), 30, 20),
              0);
    // The filter is part of the expected result. Another filter mode averages other source pixels,
    // and the byte comparison at the end would no longer hold.
    ASSERT_EQ(libyuv::I420Scale(mirrored.plane(0), mirrored.stride(0), mirrored.plane(1), mirrored.stride(1),
                                mirrored.plane(2), mirrored.stride(2), 30, 20, small.plane(0), small.stride(0),
                                small.plane(1), small.stride(1), small.plane(2), small.stride(2), 13, 9,
                                libyuv::kFilterBox),
              0);
    // Turning 13x9 into 9x13 also exchanges the chroma sides, from 7x5 to 5x7, as the I420 layout
    // of the turned frame expects.
    ASSERT_EQ(libyuv::I420Rotate(small.plane(0), small.stride(0), small.plane(1), small.stride(1), small.plane(2),
                                 small.stride(2), turned.plane(0), turned.stride(0), turned.plane(1),
                                 turned.stride(1), turned.plane(2), turned.stride(2), 13, 9, libyuv::kRotate90),
              0);
    ASSERT_EQ(libyuv::I420ToNV12(turned.plane(0), turned.stride(0), turned.plane(1), turned.stride(1),
                                 turned.plane(2), turned.stride(2), want.plane(0), want.stride(0), want.plane(1),
                                 want.stride(1), 9, 13),
              0);
    EXPECT_TRUE(out.same_bytes(want));
}

// ARGB and xRGB are one byte order: the same picture through the crop stage
// and through the to-I420 stage.
TEST(FrameProcessor, ArgbAndXrgbAgreeThroughCropAndConversion)
{
    const mmfw_size size = {16, 10};
    // Filled in loop order: entries 0 to 2 are ARGB and 3 to 5 are xRGB, each with the zero crop,
    // the switched-off crop and the crop of 2 left columns. The comparisons below rely on these
    // positions.
    std::vector<std::unique_ptr<test_frame>> results;
    for (uint32_t f : {ARGB, xRGB}) {
        test_frame in(f, size);
        // Both formats are filled with the same argument, without which comparing results across
        // them would mean nothing.
        in.mem.fill(3);
        for (mmfw_crop crop : {mmfw_crop{0, 0, 0, 0}, mmfw_crop{0, 0, 0, MMFW_CROP_NONE}, mmfw_crop{2, 0, 0, 0}}) {
            // Only the third crop removes anything: 16 - 2 = 14 columns, with all 10 rows kept.
            const mmfw_size out_size = {crop.left == 2 ? 14u : 16u, 10};
            results.push_back(std::make_unique<test_frame>(I420, out_size));
            processor_ptr p = make_processor(I420, f, size, out_size, crop);
            ASSERT_EQ(run(p.get(), in, *results.back()), 0);
        }
    }
    // Zero edges take the crop stage and a switched-off edge takes the to-I420 stage, so equality
    // here says both stages convert alike.
    EXPECT_TRUE(results[0]->same_bytes(*results[1]));
    // Entries 0 and 3 differ in the input format alone, as do 2 and 5.
    EXPECT_TRUE(results[0]->same_bytes(*results[3]));
    EXPECT_TRUE(results[2]->same_bytes(*results[5]));
    // The crop keeps the right part of the uncropped picture's luma rows.
    for (int y = 0; y < 10; ++y)
        EXPECT_EQ(std::memcmp(results[2]->plane(0) + y * 14, results[0]->plane(0) + y * 16 + 2, 14), 0);
}

TEST(FrameProcessor, Yv12KeepsChromaInPlace)
{
    const mmfw_size size = {8, 6};
    test_frame in(YV12, size), out(I420, size);
    // Each plane gets a constant of its own, so a swapped chroma pair is visible in a single byte.
    // At 8x6 luma has 48 bytes and each chroma plane 4x3 = 12.
    std::memset(in.plane(0), 100, 48);
    std::memset(in.plane(1), 200, 12); // V comes first in YV12
    std::memset(in.plane(2), 50, 12);
    processor_ptr p = make_processor(I420, YV12, size, size);
    ASSERT_EQ(run(p.get(), in, out), 0);
    // I420 stores U first, so the 50 written to the last YV12 plane must arrive in plane 1, and V
    // in plane 2. Byte 11 is the last of its plane.
    EXPECT_EQ(out.plane(1)[0], 50);
    EXPECT_EQ(out.plane(2)[11], 200);
}

TEST(FrameProcessor, RefusesCropsThatLeaveTheFrame)
{
    const mmfw_size size = {64, 36}, one = {1, 1};
    struct row {
        mmfw_crop crop;
        mmfw_size out;
        bool made;
    };
    // A crop must leave at least one column and one row. Cutting 64 of 64 columns leaves none and
    // 40 + 30 = 70 exceeds the width, while 63 and 35 leave exactly one pixel. With one edge set
    // to MMFW_CROP_NONE the other edges are not judged, so the -1 beside it is accepted. The
    // 0x7FFFFFFE row checks an edge close to the largest int.
    const row rows[] = {
        {{-1, 0, 0, 0}, size, false},
        {{0, -1, 2, 2}, size, false},
        {{0, 0, 64, 0}, size, false},
        {{40, 0, 30, 0}, size, false},
        {{0, 0, 0, 36}, size, false},
        {{-1, 0, 0, MMFW_CROP_NONE}, size, true}, // cropping off
        {{63, 35, 0, 0}, one, true},
        {{0x7FFFFFFE, 0, 0, 0}, size, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.crop.left) + "," + std::to_string(r.crop.top) + "," +
                     std::to_string(r.crop.right) + "," + std::to_string(r.crop.bottom));
        processor_ptr p = make_processor(I420, BGRx, size, r.out, r.crop);
        // A refused crop shows as an empty handle at creation, before any frame is involved.
        EXPECT_EQ(bool(p), r.made);
        // Accepted crops are also run, so a processor that is created but cannot work on its frame
        // fails the test too.
        if (p) {
            test_frame in(BGRx, size), out(I420, r.out);
            EXPECT_EQ(run(p.get(), in, out), 0);
        }
    }
    const mmfw_size empty = {0, 36};
    // A zero side is refused for the input as well as for the output.
    EXPECT_FALSE(make_processor(I420, BGRx, empty, size));
    EXPECT_FALSE(make_processor(I420, BGRx, size, empty));
}

TEST(FrameProcessor, ScaleSourceLimit)
{
    // libyuv's scaler takes sources up to 32768 pixels wide. The output differs in width, so a
    // scale stage is needed, and its failure must come back as the result of the run.
    for (uint32_t width : {32768u, 32769u}) {
        const mmfw_size in_size = {width, 2}, out_size = {16, 2};
        test_frame in(I420, in_size), out(I420, out_size);
        processor_ptr p = make_processor(I420, I420, in_size, out_size);
        EXPECT_EQ(run(p.get(), in, out), width > 32768 ? -1 : 0) << width;
    }
}

// A run refuses records that do not match the processor, and a failed run
// leaves both work buffers free for the next one.
TEST(FrameProcessor, FailedRunFreesWorkBuffers)
{
    const mmfw_size in_size = {64, 36}, out_size = {32, 18};
    processor_ptr p = make_processor(I420, BGRx, in_size, out_size);
    test_frame in(BGRx, in_size), out(I420, out_size), other(I420, in_size), wrong_format(NV12, out_size);
    in.mem.fill(1);
    // The three refusals cover a right format with the wrong size, a right size with the wrong
    // format, and an angle that is no quarter turn.
    EXPECT_EQ(run(p.get(), in, other), -1);
    EXPECT_EQ(run(p.get(), in, wrong_format), -1);
    EXPECT_EQ(run(p.get(), in, out, 45), -1);

    mmfw_libyuv_buffer* blank = mmfw_libyuv_buffer_alloc(I420, &out_size); // no planes
    // A record without plane addresses is refused, unlike a null record, which asks for the result
    // to stay in the work buffer.
    EXPECT_EQ(mmfw_libyuv_processing(p.get(), 0, 0, 0, in.desc, blank), -1);
    mmfw_libyuv_buffer_free(&blank);
    // Checked after all four refusals: a mark left set by any of them would keep the buffer taken
    // for later runs.
    EXPECT_EQ(p->work1->in_use, 0);
    EXPECT_EQ(p->work2->in_use, 0);
    EXPECT_EQ(run(p.get(), in, out), 0);
}

// Two processors lent the same two buffers pass a frame along inside them,
// with the same result as copying it out between them.
TEST(FrameProcessor, ExternalBuffersHandOver)
{
    const mmfw_size big = {64, 36}, mid = {32, 18}, turned = {18, 32};
    // Sized for the largest frame in the test, 64 * 36 * 4 = 9216 bytes, so both processors fit
    // their stages into the same blocks.
    const uint64_t bytes = mmfw_libyuv_build_output_buffer_size(BGRx, &big);
    guarded_block a(bytes), b(bytes);
    const netspan ext1 = {bytes, a.data()}, ext2 = {bytes, b.data()};
    // Conversion and scaling are two stages, so this processor finishes in the second block. The
    // next one starts by reading there and writes its turned frame to the first, which is why both
    // can take the blocks in the same order.
    processor_ptr first = make_processor(I420, BGRx, big, mid, {0, 0, 0, 0}, &ext1, &ext2);
    processor_ptr second = make_processor(NV12, I420, mid, turned, {0, 0, 0, 0}, &ext1, &ext2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->external_buffers, 1);
    EXPECT_EQ(first->work1->ownership, mmfw_libyuv_lent);

    test_frame in(BGRx, big);
    in.mem.fill(9);
    // The address is known before the run, so a record can be built around it and given to the run
    // as its output.
    uint8_t* handed = mmfw_libyuv_get_output_buffer(first.get(), 0, 0, 0, in.desc);
    ASSERT_EQ(handed, b.data());
    mmfw_libyuv_buffer* middle = mmfw_libyuv_buffer_alloc(I420, &mid);
    ASSERT_EQ(mmfw_libyuv_buffer_set(middle, handed, I420, &mid), 0);
    // The output record points at the processor's own result buffer. This is accepted because the
    // last stage reads the first block and writes the second.
    ASSERT_EQ(mmfw_libyuv_processing(first.get(), 0, 0, 0, in.desc, middle), 0);

    // A copy of the frame in between, converted by a processor of its own.
    test_frame copy(I420, mid), want(NV12, turned), out(NV12, turned);
    // Has to happen before the second processor runs, since that one uses the same two blocks for
    // its own stages.
    std::memcpy(copy.mem.data(), handed, copy.mem.size());
    processor_ptr own = make_processor(NV12, I420, mid, turned);
    ASSERT_EQ(run(own.get(), copy, want, 90), 0);

    // Reads the frame in the second block, turns it into the first and writes NV12 to separate
    // memory, so no stage overwrites its own source.
    ASSERT_EQ(mmfw_libyuv_processing(second.get(), 90, 0, 0, middle, out.desc), 0);
    EXPECT_TRUE(out.same_bytes(want));
    EXPECT_EQ(second->work1->in_use + second->work2->in_use, 0);

    // A last stage that would write over the buffer it reads is refused.
    mmfw_libyuv_buffer* onto = mmfw_libyuv_buffer_alloc(NV12, &turned);
    ASSERT_EQ(mmfw_libyuv_buffer_set(onto, b.data(), NV12, &turned), 0);
    // Same size and one format change make a single stage, so nothing lies between input and
    // output. Both records point at the second block, and the run must return -1.
    processor_ptr single = make_processor(NV12, I420, mid, mid, {0, 0, 0, 0}, &ext1, &ext2);
    mmfw_libyuv_buffer* same = mmfw_libyuv_buffer_alloc(NV12, &mid);
    ASSERT_EQ(mmfw_libyuv_buffer_set(same, b.data(), NV12, &mid), 0);
    EXPECT_EQ(mmfw_libyuv_processing(single.get(), 0, 0, 0, middle, same), -1);
    mmfw_libyuv_buffer_free(&same);
    mmfw_libyuv_buffer_free(&onto);
    mmfw_libyuv_buffer_free(&middle);
}

// Work memory holds every stage even when the caller names fewer bits per
// pixel than the formats need.
TEST(FrameProcessor, WorkMemoryCoversEveryStage)
{
    const mmfw_size in_size = {7, 5}, out_size = {5, 7};
    // The last argument claims 12 bits for a pixel, though BGRx takes 32. Even I420 is
    // underestimated at an odd size: 35 pixels at 12 bits are 52.5 bytes, while the rounded chroma
    // planes bring the frame to 59.
    processor_ptr p = make_processor(BGRx, NV12, in_size, out_size, {0, 0, 0, 0}, nullptr, nullptr, 12);
    ASSERT_TRUE(p);
    EXPECT_GE(p->work1->byte_size, mmfw_libyuv_build_output_buffer_size(I420, &in_size));
    // Work memory starts on a 4096-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p->work1->memory) % 4096, 0u);
    test_frame in(NV12, in_size), out(BGRx, out_size);
    in.mem.fill(4);
    // Conversion, mirror, turn and conversion to BGRx all pass through the work buffers at odd
    // sizes, so a buffer sized from the 12 bits alone would be overrun here.
    EXPECT_EQ(run(p.get(), in, out, 270, 1), 0);
}

} // namespace
