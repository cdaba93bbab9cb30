// labels: threaded
// One-shot converter: one cached processor across orientations, a new one
// for a new size, pass-through frames, and callers on two threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mmfw_libyuv_cache.h"
#include "tests/libyuv_frame.h"

namespace {

constexpr uint32_t I420 = netfourcc("I420");
constexpr uint32_t NV12 = netfourcc("NV12");
constexpr uint32_t BGRx = netfourcc("BGRx");

// The cache outlives a single test, so it is emptied on both sides: no test begins with a
// processor left by another, and none leaves one behind.
struct cache_fixture : ::testing::Test {
    void SetUp() override { mmfw_libyuv_convert_cache_free(); }
    void TearDown() override { mmfw_libyuv_convert_cache_free(); }
};

// What a processor of its own makes of the frame.
std::vector<uint8_t> expected(uint32_t in_fourcc, uint32_t out_fourcc, mmfw_size in_size, mmfw_size out_size,
                              int rotation, const test_frame& in)
{
    processor_ptr p = make_processor(out_fourcc, in_fourcc, in_size, out_size);
    test_frame out(out_fourcc, out_size);
    EXPECT_EQ(mmfw_libyuv_processing(p.get(), rotation, 0, 0, in.desc, out.desc), 0);
    // Returned as a copy because the frame and its memory end with this function.
    return std::vector<uint8_t>(out.mem.data(), out.mem.data() + out.mem.size());
}

// Wraps the cached call with no cropping. The orientation is a code and not degrees: in these
// tests 0 leaves the picture upright, 2 stands for 90 and 4 for 270. When copy_to is given, the
// result's address is expected to be that destination.
int convert(uint32_t in_fourcc, uint32_t out_fourcc, int orientation, mmfw_size in_size, mmfw_size out_size,
            const test_frame& in, mmfw_libyuv_result* result, const netspan* copy_to = nullptr)
{
    const mmfw_crop no_crop = {0, 0, 0, 0};
    const netspan frame = {in.mem.size(), in.mem.data()};
    return mmfw_libyuv_convert_cached(in_fourcc, out_fourcc, 32, &no_crop, orientation, &in_size, &out_size, &frame,
                                      copy_to, result);
}

// Takes a copy, so the comparison does not depend on how long the memory behind the result stays
// valid.
std::vector<uint8_t> bytes(const mmfw_libyuv_result& r) { return std::vector<uint8_t>(r.address, r.address + r.size); }

TEST_F(cache_fixture, OneProcessorForTwoOrientationsANewOneForANewSize)
{
    const mmfw_size in_size = {64, 36}, square = {36, 36}, smaller = {32, 18};
    test_frame in(BGRx, in_size);
    in.mem.fill(5);
    // The counter is compared by difference, because earlier tests in the same process may already
    // have raised it.
    const uint64_t before = mmfw_libyuv_convert_cache_builds();
    mmfw_libyuv_result r{};
    // A square output stays 36x36 under either quarter turn, so the two calls differ in nothing
    // but orientation.
    ASSERT_EQ(convert(BGRx, NV12, 2, in_size, square, in, &r), 0);
    EXPECT_EQ(bytes(r), expected(BGRx, NV12, in_size, square, 90, in));
    ASSERT_EQ(convert(BGRx, NV12, 4, in_size, square, in, &r), 0);
    EXPECT_EQ(bytes(r), expected(BGRx, NV12, in_size, square, 270, in));
    // Two conversions, one build: the orientation belongs to the run and not to what identifies a
    // cached processor.
    EXPECT_EQ(mmfw_libyuv_convert_cache_builds(), before + 1);

    ASSERT_EQ(convert(BGRx, NV12, 0, in_size, smaller, in, &r), 0);
    // 32 * 18 = 576 luma bytes and 9 chroma rows of 32 make 864, so the size must follow the new
    // output.
    EXPECT_EQ(r.size, mmfw_libyuv_build_output_buffer_size(NV12, &smaller));
    EXPECT_EQ(bytes(r), expected(BGRx, NV12, in_size, smaller, 0, in));
    EXPECT_EQ(mmfw_libyuv_convert_cache_builds(), before + 2);
}

TEST_F(cache_fixture, PassThroughFrameComesBackAsACopy)
{
    const mmfw_size size = {7, 5};
    test_frame in(I420, size);
    in.mem.fill(8);
    mmfw_libyuv_result r{};
    ASSERT_EQ(convert(I420, I420, 0, size, size, in, &r), 0);
    // Equal format and size need no conversion stage, yet the result must not point into the
    // caller's frame, which the caller may reuse or free.
    EXPECT_NE(r.address, in.mem.data());
    EXPECT_EQ(bytes(r), std::vector<uint8_t>(in.mem.data(), in.mem.data() + in.mem.size()));
}

TEST_F(cache_fixture, RefusesShortFramesAndSmallDestinations)
{
    const mmfw_size size = {16, 8};
    test_frame in(BGRx, size);
    // Starts out non-null with size 1, so the two checks after the first call prove that a failure
    // clears the result.
    mmfw_libyuv_result r{reinterpret_cast<const uint8_t*>(1), 1};
    const mmfw_crop no_crop = {0, 0, 0, 0};
    // One byte less than the 16 * 8 * 4 = 512 the input format needs.
    const netspan short_frame = {in.mem.size() - 1, in.mem.data()};
    EXPECT_EQ(mmfw_libyuv_convert_cached(BGRx, I420, 32, &no_crop, 0, &size, &size, &short_frame, nullptr, &r), -1);
    EXPECT_EQ(r.address, nullptr);
    EXPECT_EQ(r.size, 0u);
    // I420 at 16x8 takes 192 bytes, so 10 cannot hold the result.
    guarded_block small(10);
    const netspan too_small = {small.size(), small.data()};
    EXPECT_EQ(convert(BGRx, I420, 0, size, size, in, &r, &too_small), -1);
    EXPECT_EQ(convert(BGRx, netfourcc("MJPG"), 0, size, size, in, &r), -1);
    const mmfw_crop outside = {-1, 0, 0, 0};
    const netspan frame = {in.mem.size(), in.mem.data()};
    EXPECT_EQ(mmfw_libyuv_convert_cached(BGRx, I420, 32, &outside, 0, &size, &size, &frame, nullptr, &r), -1);
}

// Two threads converting different sizes rebuild the cache under each
// other; every result copied out is the right one.
TEST_F(cache_fixture, TwoThreadsAtOnce)
{
    struct job {
        mmfw_size in_size, out_size;
        // The same turn twice, as the converter's code and as the degrees the processor takes for
        // the expected frame.
        int orientation, rotation;
    };
    const job jobs[2] = {{{64, 36}, {32, 18}, 0, 0}, {{48, 30}, {30, 48}, 2, 90}};
    // Both threads add to one counter, which is judged once after they have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (const job& j : jobs) {
        // The job is copied into the thread, while the counter is taken by reference and stays
        // alive because both threads are joined before it goes out of scope.
        threads.emplace_back([&wrong, j] {
            test_frame in(BGRx, j.in_size);
            in.mem.fill(j.in_size.width);
            const std::vector<uint8_t> want = expected(BGRx, NV12, j.in_size, j.out_size, j.rotation, in);
            guarded_block dest(want.size());
            // Each thread has a destination of its own. Bytes copied there stay put when the other
            // thread makes the cache rebuild for its size.
            const netspan copy_to = {dest.size(), dest.data()};
            // Repeated so that the calls of the two threads have many chances to overlap; a single
            // pass could finish before the other thread starts.
            for (int i = 0; i < 200; ++i) {
                mmfw_libyuv_result r{};
                if (convert(BGRx, NV12, j.orientation, j.in_size, j.out_size, in, &r, &copy_to) != 0 ||
                    r.address != dest.data() || bytes(r) != want)
                    wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
