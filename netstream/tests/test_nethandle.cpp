// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "runtime/nethandle.h"
#include "runtime_fixture.h"

namespace {

using namespace std::chrono_literals;

// What the destroy callbacks of a test saw.
struct destroyed_log {
    std::atomic<int> count{0};
    std::atomic<uint64_t> last_handle{0};
    std::atomic<uint64_t> thread_id{0};
    std::atomic<nethandle_table*> table{nullptr};
    std::atomic<int> in_use_at_destroy{-1};
};

// The data block of the test objects: where to report, and a word the
// callback checks to see that the block is intact.
struct payload {
    destroyed_log* log;
    uint64_t check;
    std::atomic<int> in_use;           // threads between acquire and release
    std::atomic<int>* gate;            // when set, the callback waits for it to become 1
    nethandle_table* release_table;    // when set, the callback releases release_handle
    uint64_t release_handle;
};

void destroy_payload(nethandle_table* table, void* data, uint64_t handle)
{
    auto* p = static_cast<payload*>(data);
    if (p->gate)
        while (p->gate->load() == 0)
            std::this_thread::sleep_for(1ms);
    p->log->in_use_at_destroy = p->in_use.load();
    if (p->release_table)
        nethandle_release(p->release_table, p->release_handle);
    EXPECT_EQ(p->check, handle * 3);
    p->log->table = table;
    p->log->last_handle = handle;
    p->log->thread_id = netplatform_thread_id();
    ++p->log->count;
}

struct handle_fixture : ::testing::Test {
    netruntime_for_tests runtime;
    nethandle_table* table = nullptr;
    destroyed_log log;

    void SetUp() override
    {
        table = nethandle_table_create();
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override { nethandle_table_destroy(&table); }

    uint64_t make(payload** out = nullptr)
    {
        void* data = nullptr;
        uint64_t h = nethandle_create(table, sizeof(payload), destroy_payload, &data);
        if (h) {
            auto* p = static_cast<payload*>(data);
            p->log = &log;
            p->check = h * 3;
            if (out)
                *out = p;
        }
        return h;
    }

    // The calling thread holds one acquired reference on held; the
    // creator's references on held and other are still out. Waiting refuses
    // until the thread's reference is back, then both objects go.
    void expect_busy_until_both_go(uint64_t held, uint64_t other)
    {
        EXPECT_EQ(nethandle_wait_gone(table, other), netresult_busy);
        EXPECT_EQ(nethandle_release(table, held), 1u);
        EXPECT_EQ(nethandle_release(table, other), 0u);
        EXPECT_EQ(nethandle_wait_gone(table, other), netresult_ok);
        EXPECT_EQ(nethandle_release(table, held), 0u);
        EXPECT_EQ(nethandle_wait_gone(table, held), netresult_ok);
        EXPECT_EQ(log.count.load(), 2);
    }
};

TEST_F(handle_fixture, handles_count_up_from_one_and_are_never_reused)
{
    payload* p = nullptr;
    EXPECT_EQ(make(&p), 1u);
    EXPECT_EQ(p->log, &log);
    EXPECT_EQ(p->in_use.load(), 0); // the block comes zeroed
    EXPECT_EQ(make(), 2u);
    EXPECT_EQ(nethandle_release(table, 1), 0u);
    EXPECT_EQ(nethandle_wait_gone(table, 1), netresult_ok);
    EXPECT_EQ(make(), 3u);
    EXPECT_EQ(nethandle_acquire(table, 1), nullptr);
}

TEST_F(handle_fixture, last_release_destroys_once_on_the_table_scheduler)
{
    uint64_t h = make();
    ASSERT_EQ(h, 1u);
    EXPECT_EQ(nethandle_release(table, h), 0u);
    EXPECT_EQ(nethandle_acquire(table, h), nullptr);
    EXPECT_EQ(nethandle_release(table, h), 0u);
    EXPECT_EQ(nethandle_wait_gone(table, h), netresult_ok);
    EXPECT_EQ(log.count.load(), 1);
    EXPECT_EQ(log.last_handle.load(), h);
    EXPECT_EQ(log.table.load(), table);
    EXPECT_NE(log.thread_id.load(), netplatform_thread_id());
}

TEST_F(handle_fixture, acquire_release_pairs_keep_the_object)
{
    uint64_t h = make();
    void* a = nethandle_acquire(table, h);
    ASSERT_NE(a, nullptr);
    void* b = nethandle_acquire(table, h);
    EXPECT_EQ(a, b);
    EXPECT_EQ(nethandle_release(table, h), 2u);
    EXPECT_EQ(nethandle_release(table, h), 1u);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(log.count.load(), 0);
    EXPECT_EQ(nethandle_release(table, h), 0u);
    EXPECT_EQ(nethandle_wait_gone(table, h), netresult_ok);
    EXPECT_EQ(log.count.load(), 1);
}

// A use holds the object for the call only, so the creator's release then
// destroys it; a handle with no live object answers the missing value and
// runs nothing.
TEST_F(handle_fixture, use_holds_the_object_for_the_call_only)
{
    payload* p = nullptr;
    const uint64_t h = make(&p);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(nethandle_use<payload>(table, h, -1, [&](payload* q) {
                  EXPECT_EQ(q, p);
                  return 7;
              }),
              7);
    bool ran = false;
    auto note = [&](payload*) {
        ran = true;
        return 7;
    };
    EXPECT_EQ(nethandle_use<payload>(table, 0, -1, note), -1);
    EXPECT_EQ(nethandle_use<payload>(table, h + 1, -1, note), -1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(nethandle_release(table, h), 0u) << "the use left a reference behind";
    EXPECT_EQ(nethandle_wait_gone(table, h), netresult_ok);
    EXPECT_EQ(nethandle_use<payload>(table, h, -1, note), -1);
    EXPECT_FALSE(ran);
}

TEST_F(handle_fixture, released_object_pending_destruction_refuses_everything)
{
    std::atomic<int> gate{0};
    payload* p = nullptr;
    uint64_t h = make(&p);
    p->gate = &gate;
    EXPECT_EQ(nethandle_release(table, h), 0u);
    // The destroy task is held at the gate: the object is still in the table
    // with no reference left.
    EXPECT_EQ(nethandle_acquire(table, h), nullptr);
    EXPECT_EQ(nethandle_release(table, h), 0u);
    EXPECT_EQ(nethandle_release(table, 99), 0u);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        EXPECT_EQ(nethandle_wait_gone(table, h), netresult_ok);
        returned = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned.load());
    gate = 1;
    waiter.join();
    EXPECT_EQ(log.count.load(), 1);
}

TEST_F(handle_fixture, wait_gone_returns_at_once_when_it_cannot_wait)
{
    EXPECT_EQ(nethandle_wait_gone(table, 12345), netresult_ok);
    uint64_t held = make();
    uint64_t other = make();
    ASSERT_NE(nethandle_acquire(table, held), nullptr);
    // The thread keeps an acquired reference: waiting for any object of the
    // table could wait for itself, so it does not.
    EXPECT_EQ(nethandle_wait_gone(table, held), netresult_busy);
    expect_busy_until_both_go(held, other);
}

// A thread's record stays once its references are given back, and the
// records of threads that came and went are freed in bulk: the thread that
// still holds a reference through all that keeps it counted.
TEST_F(handle_fixture, records_of_threads_that_came_and_went_are_freed_and_a_holder_stays_counted)
{
    uint64_t held = make();
    uint64_t other = make();
    ASSERT_NE(nethandle_acquire(table, held), nullptr);
    constexpr int passers = 200;
    for (int i = 0; i < passers; ++i)
        std::thread([&] {
            for (int k = 0; k < 3; ++k) {
                ASSERT_NE(nethandle_acquire(table, other), nullptr);
                nethandle_release(table, other);
            }
            // An idle record does not count as a held reference.
            EXPECT_EQ(nethandle_wait_gone(table, 12345), netresult_ok);
        }).join();
    {
        std::lock_guard<std::mutex> g(table->lock);
        EXPECT_LT(table->readers->count, 80u);
    }
    expect_busy_until_both_go(held, other);
}

// Tables made and destroyed one after another by one thread, each used
// before it goes: the thread's references on each new table are counted
// afresh (without a sanitizer's quarantine the allocator hands a new table
// the address of the last, which the thread remembers a record for).
TEST(handle_tables, each_new_table_counts_the_thread_afresh)
{
    netruntime_for_tests runtime;
    for (int round = 0; round < 50; ++round) {
        nethandle_table* t = nethandle_table_create();
        ASSERT_NE(t, nullptr);
        const uint64_t a = nethandle_create(t, 8, nullptr, nullptr);
        const uint64_t b = nethandle_create(t, 8, nullptr, nullptr);
        EXPECT_EQ(nethandle_wait_gone(t, 999), netresult_ok) << round;
        ASSERT_NE(nethandle_acquire(t, a), nullptr);
        EXPECT_EQ(nethandle_wait_gone(t, b), netresult_busy) << round;
        EXPECT_EQ(nethandle_release(t, a), 1u);
        EXPECT_EQ(nethandle_release(t, b), 0u);
        EXPECT_EQ(nethandle_wait_gone(t, b), netresult_ok) << round;
        nethandle_table_destroy(&t);
    }
}

TEST_F(handle_fixture, destroy_callback_may_release_other_objects)
{
    payload* first = nullptr;
    uint64_t a = make(&first);
    uint64_t b = make();
    first->release_table = table;
    first->release_handle = b;
    EXPECT_EQ(nethandle_release(table, a), 0u);
    EXPECT_EQ(nethandle_wait_gone(table, a), netresult_ok);
    EXPECT_EQ(nethandle_wait_gone(table, b), netresult_ok);
    EXPECT_EQ(log.count.load(), 2);
}

TEST_F(handle_fixture, concurrent_creations_get_distinct_handles)
{
    constexpr int threads = 8, each = 200;
    std::vector<std::vector<uint64_t>> got(threads);
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; ++i)
        ts.emplace_back([&, i] {
            for (int k = 0; k < each; ++k)
                got[i].push_back(nethandle_create(table, 8, nullptr, nullptr));
        });
    for (auto& t : ts)
        t.join();
    std::set<uint64_t> all;
    for (auto& v : got)
        for (uint64_t h : v) {
            EXPECT_NE(h, 0u);
            all.insert(h);
        }
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * each));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<uint64_t>(threads * each));
    // Objects still held when the table goes are freed without their callbacks.
}

// Many threads acquire and release the same objects while their creator lets
// them go: every object is destroyed exactly once, on the table's scheduler,
// with no thread still inside an acquire/release pair.
TEST_F(handle_fixture, destroy_runs_once_after_the_last_release_under_contention)
{
    constexpr int objects = 64, threads = 8;
    std::vector<destroyed_log> logs(objects);
    std::vector<uint64_t> handles(objects);
    std::vector<payload*> blocks(objects);
    for (int i = 0; i < objects; ++i) {
        handles[i] = make(&blocks[i]);
        blocks[i]->log = &logs[i];
    }
    std::atomic<int> started{0};
    std::set<uint64_t> user_threads;
    std::mutex user_lock;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            {
                std::lock_guard<std::mutex> g(user_lock);
                user_threads.insert(netplatform_thread_id());
            }
            ++started;
            for (int round = 0; round < 400; ++round) {
                int i = (round * 7 + t) % objects;
                auto* p = static_cast<payload*>(nethandle_acquire(table, handles[i]));
                if (!p)
                    continue;
                ++p->in_use;
                EXPECT_EQ(p->check, handles[i] * 3);
                EXPECT_EQ(p->log->count.load(), 0);
                --p->in_use;
                nethandle_release(table, handles[i]);
            }
        });
    while (started.load() < threads)
        std::this_thread::yield();
    user_threads.insert(netplatform_thread_id());
    for (int i = 0; i < objects; ++i)
        nethandle_release(table, handles[i]);
    for (auto& t : ts)
        t.join();
    for (int i = 0; i < objects; ++i) {
        EXPECT_EQ(nethandle_wait_gone(table, handles[i]), netresult_ok);
        EXPECT_EQ(logs[i].count.load(), 1) << i;
        EXPECT_EQ(logs[i].in_use_at_destroy.load(), 0) << i;
        EXPECT_EQ(user_threads.count(logs[i].thread_id.load()), 0u) << i;
        EXPECT_EQ(nethandle_acquire(table, handles[i]), nullptr);
    }
    std::this_thread::sleep_for(20ms);
    for (auto& l : logs)
        EXPECT_EQ(l.count.load(), 1);
}

TEST_F(handle_fixture, table_destruction_drops_live_objects_without_callbacks)
{
    make();
    uint64_t acquired = make();
    ASSERT_NE(nethandle_acquire(table, acquired), nullptr);
    nethandle_table_destroy(&table);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(log.count.load(), 0);
}

// A creator that gives up takes its object back at once; should another
// thread hold it meanwhile, the object waits for that thread's release.
TEST_F(handle_fixture, discard_destroys_on_the_calling_thread_unless_another_holds_it)
{
    uint64_t h = make();
    EXPECT_EQ(nethandle_discard(table, h), netresult_ok);
    EXPECT_EQ(log.count.load(), 1);
    EXPECT_EQ(log.last_handle.load(), h);
    EXPECT_EQ(log.thread_id.load(), netplatform_thread_id());
    EXPECT_FALSE(nethandle_exists(table, h));
    EXPECT_EQ(nethandle_discard(table, h), netresult_bad_argument);

    uint64_t held = make();
    std::thread other([&] { ASSERT_NE(nethandle_acquire(table, held), nullptr); });
    other.join();
    EXPECT_EQ(nethandle_discard(table, held), netresult_busy);
    EXPECT_EQ(log.count.load(), 1);
    EXPECT_TRUE(nethandle_exists(table, held));
    EXPECT_EQ(nethandle_release(table, held), 0u); // the other thread's reference
    EXPECT_EQ(nethandle_wait_gone(table, held), netresult_ok);
    EXPECT_EQ(log.count.load(), 2);
    EXPECT_EQ(log.last_handle.load(), held);

    EXPECT_EQ(nethandle_discard(nullptr, 1), netresult_bad_argument);
    EXPECT_EQ(nethandle_discard(table, 0), netresult_bad_argument);
}

TEST_F(handle_fixture, bad_input_answers_a_status)
{
    void* data = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(nethandle_create(nullptr, 8, nullptr, &data), 0u);
    EXPECT_EQ(nethandle_create(table, 0, nullptr, &data), 0u);
    EXPECT_EQ(nethandle_create(table, ~0ull, nullptr, &data), 0u);
    EXPECT_EQ(data, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(nethandle_acquire(nullptr, 1), nullptr);
    EXPECT_EQ(nethandle_acquire(table, 0), nullptr);
    EXPECT_EQ(nethandle_acquire(table, 1), nullptr);
    EXPECT_EQ(nethandle_release(nullptr, 1), 0u);
    EXPECT_EQ(nethandle_release(table, 0), 0u);
    EXPECT_EQ(nethandle_wait_gone(nullptr, 1), netresult_bad_argument);
    EXPECT_EQ(nethandle_wait_gone(table, 0), netresult_bad_argument);
    nethandle_table_destroy(nullptr);
    nethandle_table* none = nullptr;
    nethandle_table_destroy(&none);
    // The failed creations used no handle.
    EXPECT_EQ(nethandle_create(table, 1, nullptr, nullptr), 1u);
}

TEST(handle_tables, five_tables_of_the_runtime)
{
    netruntime_for_tests runtime;
    EXPECT_EQ(nethandle_table_at(0), nullptr);
    ASSERT_EQ(nethandle_tables_create(), netresult_ok);
    EXPECT_EQ(nethandle_tables_create(), netresult_failed);
    std::set<nethandle_table*> distinct;
    for (unsigned slot = 0; slot < NETHANDLE_TABLE_COUNT; ++slot) {
        nethandle_table* t = nethandle_table_at(slot);
        ASSERT_NE(t, nullptr);
        distinct.insert(t);
        // Every table has its own scheduler, named after its address.
        char expected[40];
        std::snprintf(expected, sizeof expected, "96D25219C0EB4C%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t)));
        EXPECT_STREQ(t->scheduler_name.printable, expected);
    }
    EXPECT_EQ(distinct.size(), NETHANDLE_TABLE_COUNT);
    EXPECT_EQ(nethandle_table_at(NETHANDLE_TABLE_COUNT), nullptr);
    EXPECT_EQ(nethandle_table_at(~0u), nullptr);

    nethandle_table* t = nethandle_table_at(2);
    EXPECT_EQ(nethandle_release(t, nethandle_create(t, 16, nullptr, nullptr)), 0u);
    EXPECT_EQ(nethandle_wait_gone(t, 1), netresult_ok);
    nethandle_tables_destroy();
    for (unsigned slot = 0; slot < NETHANDLE_TABLE_COUNT; ++slot)
        EXPECT_EQ(nethandle_table_at(slot), nullptr);
    ASSERT_EQ(nethandle_tables_create(), netresult_ok);
    nethandle_tables_destroy();
}

} // namespace
