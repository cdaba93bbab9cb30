// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "runtime/netblob.h"
#include "runtime/nethandle.h"
#include "runtime/netmedia.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netruntime.h"
#include "runtime/netsched.h"
#include "runtime/netsignal.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"
#include "test_support.h"

namespace {

// Both counters are bumped from callbacks, which may run on runtime threads, so they are atomic.
// They outlive a single test, so the cycle test zeroes them before it relies on exact totals.
std::atomic<int> delivered{0};
std::atomic<int> destroyed{0};

int count_message(const netqueue_entry*, void**)
{
    delivered.fetch_add(1);
    return 0;
}

// The 7 only has to be recognisable: netsignal_emit must hand this same value back to the emitter,
// which shows that the slot really ran.
int32_t answer_seven(uint32_t, const void*, uint64_t, uint64_t, uint64_t, void**)
{
    return 7;
}

void count_destroy(nethandle_table*, void*, uint64_t)
{
    destroyed.fetch_add(1);
}

// Uses every registry of a started runtime once.
void exercise_started_runtime()
{
    netxid topic;
    netxid_format(&topic, "%s", NETTOPIC_EVENT);
    nettopic_desc desc{};
    ASSERT_EQ(nettopic_create(&topic, &desc), netresult_ok);
    netcallback_spec spec = netcallback_make(count_message, nullptr);
    uint64_t sub = nettopic_subscribe(&topic, &spec);
    ASSERT_NE(sub, 0u);
    nettopic_message msg{0x1400, 1, 0, nullptr};
    uint64_t seq = nettopic_publish(&topic, &msg);
    ASSERT_NE(seq, 0u);
    // Delivery is awaited before the unsubscribe, so the message is counted in this cycle. The
    // exact total of delivered messages at the end depends on this order.
    ASSERT_EQ(nettopic_wait_delivered(&topic, seq), netresult_ok);
    nettopic_unsubscribe(&topic, sub);
    nettopic_remove(&topic);

    netxid signal;
    netxid_format(&signal, "engine_control_signal");
    // The signal is neither disconnected nor removed here. The next cycle creates the same name
    // and again expects 0, so the stop has to clear it.
    ASSERT_EQ(netsignal_create(&signal), 0);
    netcallback_spec slot = netcallback_make(answer_seven, nullptr);
    ASSERT_NE(netsignal_connect(&signal, &slot), 0u);
    EXPECT_EQ(netsignal_emit(&signal, 0x5400, nullptr, 0, 0, 0), 7);

    // One handle per table, released at once. Waiting until it is gone makes the destroy
    // callback's count complete before the runtime stops.
    for (unsigned i = 0; i < 5; ++i) {
        nethandle_table* t = nethandle_table_at(i);
        ASSERT_NE(t, nullptr) << i;
        uint64_t h = nethandle_create(t, 16, count_destroy, nullptr);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(nethandle_release(t, h), 0u);
        EXPECT_EQ(nethandle_wait_gone(t, h), netresult_ok);
    }

    uint32_t ip = 0x0A000001;
    // Nothing takes these entries out again. Each cycle puts the same keys and expects 0, so a
    // start must not find the entries of the cycle before.
    EXPECT_EQ(netblob_put(netruntime_blobs_insert_only(), "synchro.ip", 0, 0, &ip, 4), 0);
    EXPECT_EQ(netblob_put(netruntime_blobs_replace(), "frmwrk.vid.ftrs", 0xFFFFFFFFu, 0, &ip, 4), 0);
    std::vector<uint8_t> codec(NETCODEC_AUDIO_SIZE, 0);
    codec[0] = NETCODEC_ENCODER;
    EXPECT_EQ(netcodec_publish_audio(codec.data(), 1), 0);

    uint8_t* block = static_cast<uint8_t*>(netpool_alloc(netruntime_default_pool(), 4096));
    ASSERT_NE(block, nullptr);
    // netpool_free takes the address of a void pointer, and a uint8_t** does not convert to
    // void**, hence the copy.
    void* b = block;
    EXPECT_EQ(netpool_free(netruntime_default_pool(), &b), netresult_ok);
}

} // namespace

// Threads of this process right now.
size_t thread_count()
{
    size_t n = 0;
    // The kernel lists one directory per thread here, the calling thread included, so the result
    // is at least 1.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

TEST(netruntime, hundred_start_stop_cycles_with_every_registry)
{
    // The count found at entry is the baseline, so the test does not assume that it is zero: a
    // start must add exactly one user and the stop must take it back.
    int users = netruntime_socket_users();
    delivered = 0;
    destroyed = 0;
    // Counted after one start and stop: a sanitizer's own helper thread
    // starts with the first thread the process makes, and stays.
    ASSERT_EQ(netruntime_init(0), 0);
    netruntime_term();
    const size_t threads_before = thread_count();
    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_EQ(netruntime_init(0), 0) << "cycle " << cycle;
        ASSERT_TRUE(netruntime_started());
        ASSERT_NE(netsched_registry(), nullptr);
        ASSERT_NE(nettopic_registry(), nullptr);
        ASSERT_NE(netsignal_registry(), nullptr);
        ASSERT_NE(netruntime_blobs_insert_only(), nullptr);
        ASSERT_NE(netruntime_blobs_replace(), nullptr);
        EXPECT_EQ(netruntime_socket_users(), users + 1);
        // A failed ASSERT in the helper returns from the helper only, so the stop below still runs
        // and the cycle goes on.
        exercise_started_runtime();
        netruntime_term();
        ASSERT_FALSE(netruntime_started());
        ASSERT_EQ(netsched_registry(), nullptr);
        ASSERT_EQ(nettopic_registry(), nullptr);
        ASSERT_EQ(netsignal_registry(), nullptr);
        ASSERT_EQ(nethandle_table_at(0), nullptr);
        ASSERT_EQ(netpool_default(), nullptr);
        ASSERT_EQ(netruntime_blobs_insert_only(), nullptr);
        EXPECT_EQ(netruntime_socket_users(), users);
        // Every dispatcher, worker, collector and timer thread has ended.
        // A joined thread can stay listed in /proc/self/task until the
        // kernel has finished its exit: wait for that with the hang deadline,
        // so that a thread really left behind still fails (and ends the test).
        ASSERT_TRUE(eventually([&] { return thread_count() == threads_before; }))
            << "cycle " << cycle << ": " << thread_count() << " threads, " << threads_before << " before";
    }
    // Each cycle publishes one message and destroys one handle in each of five tables: 100 * 1 =
    // 100 and 100 * 5 = 500.
    EXPECT_EQ(delivered.load(), 100);
    EXPECT_EQ(destroyed.load(), 500);
}

TEST(netruntime, second_start_refused_and_stop_is_safe_when_stopped)
{
    netruntime_term(); // stopped: nothing happens
    ASSERT_EQ(netruntime_init(0), 0);
    nettable* schedulers = netsched_registry();
    EXPECT_EQ(netruntime_init(0), -1);
    EXPECT_EQ(netsched_registry(), schedulers) << "running state untouched";
    EXPECT_NE(netruntime_default_pool(), nullptr);
    netruntime_term();
}

TEST(netruntime, failed_handle_tables_are_cleared_by_the_stop)
{
    // With the failure set at index 3, tables 0 to 2 exist and 3 does not. The test never resets
    // this setting, yet expects the start after the stop to succeed.
    nethandle_tables_fail_at(3);
    EXPECT_EQ(netruntime_init(0), -1);
    EXPECT_TRUE(netruntime_started()) << "a failed start waits for its stop";
    EXPECT_NE(nethandle_table_at(2), nullptr) << "tables made before the failure stay";
    EXPECT_EQ(nethandle_table_at(3), nullptr);
    EXPECT_EQ(netruntime_blobs_insert_only(), nullptr) << "later steps did not run";
    EXPECT_EQ(netruntime_init(0), -1) << "no new start before the stop";
    netruntime_term();
    EXPECT_EQ(nethandle_table_at(0), nullptr);
    EXPECT_EQ(netsched_registry(), nullptr);
    ASSERT_EQ(netruntime_init(0), 0) << "a later start succeeds";
    netruntime_term();
}

TEST(netruntime, default_pool_limit_and_sequence_base)
{
    ASSERT_EQ(netruntime_init(0), 0);
    void* big = netpool_alloc(netruntime_default_pool(), 64ull << 20);
    EXPECT_NE(big, nullptr) << "size 0 means no limit";
    netpool_free(netruntime_default_pool(), &big);
    uint64_t first = netseq_next();
    // The clock is read after the sequence number was taken, so it can only have moved on. At 5000
    // ms the bound is 4294967296 + 5000 + 2 = 4294972298.
    EXPECT_LT(first, (1ull << 32) + nettime_mono_ms() + 2) << "counter 0 and a base below 2^32";
    netruntime_term();

    ASSERT_EQ(netruntime_init(64 * 1024), 0);
    // The request of 1048576 bytes is 16 times the pool's 65536, so it cannot fit even while the
    // pool is empty.
    void* too_big = netpool_alloc(netruntime_default_pool(), 1 << 20);
    EXPECT_EQ(too_big, nullptr) << "a sized default pool keeps its limit";
    netruntime_term();
}
