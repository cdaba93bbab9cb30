// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "runtime/nettime.h"

TEST(nettime, mono_never_runs_backwards_across_threads)
{
    netclock_init();
    std::atomic<uint64_t> last{0};
    std::atomic<bool> backwards{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                uint64_t seen = last.load();
                uint64_t now = nettime_mono_ns();
                if (now < seen)
                    backwards = true;
                while (seen < now && !last.compare_exchange_weak(seen, now)) {
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(backwards);
    int64_t wall = nettime_wall_us();
    EXPECT_GT(wall, 1700000000ll * 1000000);
}

TEST(netrand, range_and_per_thread_state)
{
    netrand_seed(7);
    int a = netrand15();
    std::set<int> values;
    for (int i = 0; i < 1000; ++i) {
        int v = netrand15();
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
        values.insert(v);
    }
    EXPECT_GT(values.size(), 900u);
    // Another thread's draws do not disturb this thread's sequence.
    netrand_seed(7);
    std::thread([] {
        for (int i = 0; i < 100; ++i)
            netrand15();
    }).join();
    EXPECT_EQ(netrand15(), a);
    // Eight draws, low byte of each, the first the most significant.
    netrand_seed(11);
    uint64_t expected = 0;
    for (int i = 0; i < 8; ++i)
        expected = (expected << 8) | static_cast<uint64_t>(netrand15() & 0xFF);
    netrand_seed(11);
    EXPECT_EQ(netrand_u64(), expected);
    for (int i = 0; i < 50; ++i) {
        int64_t d = netbackoff_task_delay_ms();
        EXPECT_GE(d, 5);
        EXPECT_LE(d, 20);
    }
}

TEST(netrand, backoff_sleeps_5_to_20_ms)
{
    for (int i = 0; i < 5; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        netbackoff_sleep();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_GE(ms, 5);
        EXPECT_LT(ms, 200);
    }
}

namespace {
std::atomic<bool> release_thread{false};
uint32_t quick_body(void* ctx[2])
{
    *static_cast<int*>(ctx[0]) = 42;
    return 7;
}
uint32_t stubborn_body(void* ctx[2])
{
    while (!release_thread.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    static_cast<std::atomic<int>*>(ctx[0])->store(1);
    return 0;
}
} // namespace

TEST(netthread, join_ends_and_clears)
{
    int value = 0;
    netthread* t = nullptr;
    ASSERT_EQ(netthread_start(&t, quick_body, &value, nullptr), netresult_ok);
    EXPECT_EQ(netthread_join(&t), netresult_ok);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(netthread_join(&t), netresult_ok) << "no record: nothing happens";
    EXPECT_EQ(netthread_start(nullptr, quick_body, nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(netthread_start(&t, nullptr, nullptr, nullptr), netresult_bad_argument);
}

TEST(netthread, join_time_out_detaches_without_killing)
{
    static std::atomic<int> finished{0};
    release_thread = false;
    netthread* t = nullptr;
    ASSERT_EQ(netthread_start(&t, stubborn_body, &finished, nullptr), netresult_ok);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(netthread_join_timeout(&t, 100), netresult_busy);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(t, nullptr);
    // The thread still runs and finishes its work when released.
    release_thread = true;
    for (int i = 0; i < 400 && !finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(finished.load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A join that gives up leaves the record to the thread, which may end and
// free it at once: the joiner must not touch the record after marking it
// abandoned. Nothing else orders the two here, so ThreadSanitizer sees a
// read of the freed record if the joiner makes one.
uint32_t short_body(void**)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}

TEST(netthread, a_given_up_join_leaves_the_record_to_the_thread)
{
    for (int round = 0; round < 3; ++round) {
        netthread* t = nullptr;
        ASSERT_EQ(netthread_start(&t, short_body, nullptr, nullptr), netresult_ok);
        EXPECT_EQ(netthread_join_timeout(&t, 5), netresult_busy);
        EXPECT_EQ(t, nullptr);
    }
    // The abandoned threads end and free their records meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(netseq, next_and_parse)
{
    netclock_init();
    netseq_init();
    uint64_t a = netseq_next();
    uint64_t b = netseq_next();
    EXPECT_GE(b, a + 1);
    // Within one millisecond two numbers differ by exactly one (retry if the
    // clock ticked between them).
    bool seen_one = false;
    for (int i = 0; i < 100 && !seen_one; ++i) {
        uint64_t x = netseq_next(), y = netseq_next();
        seen_one = (y - x == 1);
    }
    EXPECT_TRUE(seen_one);

    netxid name;
    netseq_name(&name, "bnd.seq.", 0x1F);
    uint64_t v = 0;
    EXPECT_EQ(netseq_parse(&v, &name), 0);
    EXPECT_EQ(v, 31u);
    for (const char* prefix : netseq_prefixes) {
        netseq_name(&name, prefix, 0xABCDEF0123456789ull);
        ASSERT_EQ(netseq_parse(&v, &name), 0) << prefix;
        EXPECT_EQ(v, 0xABCDEF0123456789ull);
    }
    netxid_format(&name, "xyz.seq.%016llx", 5ull);
    EXPECT_EQ(netseq_parse(&v, &name), -1);

    // Many threads never get the same number.
    std::vector<std::thread> threads;
    std::vector<std::vector<uint64_t>> got(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i)
                got[t].push_back(netseq_next());
        });
    for (auto& t : threads)
        t.join();
    std::set<uint64_t> all;
    for (auto& g : got)
        all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 20000u);
    netseq_term();
}
