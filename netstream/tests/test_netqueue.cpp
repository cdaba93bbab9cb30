// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/netmailbox.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netqueue.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;


// The same scheduler does two jobs here: runtime_env creates it under this name for the pool
// registry, and the scheduler-mode tests put the name in their queue descriptors.
const netxid default_scheduler = named(NETPOOL_COLLECTOR_SCHEDULER);
const netxid default_pool = named(NETPOOL_DEFAULT_NAME);


// What a scripted handler saw and what it answers.
struct script {
    // Guards the vectors while the handler, which runs on the drain's thread, and the test body
    // both use them.
    std::mutex lock;
    std::vector<std::vector<uint32_t>> calls; // the types of each batch, in order
    std::vector<clock_type::time_point> at;   // when each call came
    std::vector<int> answers;                 // answer of call i; 0 past the end
    // The default lowers nothing. With keep = 1 a batch of four is reported back as one consumed
    // message, and the other three stay queued.
    uint64_t keep = UINT64_MAX;               // lowers *count to this
    std::function<void()> during;             // run inside every call

    // The first call sets inside and holds on until release is set.
    void hold_first_call(std::atomic<bool>& inside, std::atomic<bool>& release)
    {
        // exchange returns the old value, so only the first caller sees false and waits; later
        // calls pass straight through. Both flags are captured by reference and must live as long
        // as calls can still come.
        std::lock_guard<std::mutex> g(lock);
        during = [&inside, &release] {
            if (!inside.exchange(true))
                while (!release.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    size_t call_count()
    {
        // A call is counted when it starts, before its hook runs and before its answer is
        // returned. A count of 1 therefore does not mean the batch has left the queue; tests that
        // need that wait for netqueue_count as well.
        std::lock_guard<std::mutex> g(lock);
        return calls.size();
    }
    std::vector<uint32_t> all_types()
    {
        // Flattens the batches in call order. A message that was handed out again appears once for
        // each time: calls {0} and {0, 7} give 0, 0, 7.
        std::lock_guard<std::mutex> g(lock);
        std::vector<uint32_t> out;
        for (auto& c : calls)
            out.insert(out.end(), c.begin(), c.end());
        return out;
    }
};

// Handler shared by most drain tests. It finds its script through context[0], records the batch,
// picks the answer by the call's index, and may lower *count to consume only the front of the
// batch.
int scripted(const netqueue_entry* batch, uint64_t* count, void** context)
{
    auto* s = static_cast<script*>(context[0]);
    int answer = 0;
    std::function<void()> during;
    {
        std::lock_guard<std::mutex> g(s->lock);
        // Recorded before *count is lowered, so calls shows what the queue offered, not what the
        // handler consumed.
        std::vector<uint32_t> types;
        for (uint64_t i = 0; i < *count; ++i)
            types.push_back(batch[i].type);
        // The index is taken before the push, so the first call reads answers[0]. Calls past the
        // end of answers return 0, which consumes the batch.
        size_t n = s->calls.size();
        s->calls.push_back(types);
        s->at.push_back(clock_type::now());
        if (n < s->answers.size())
            answer = s->answers[n];
        if (*count > s->keep)
            *count = s->keep;
        // The hook is copied under the lock and run after it is released. Hooks may block for a
        // long time, and call_count in the test body would otherwise block with them.
        during = s->during;
    }
    if (during)
        during();
    return answer;
}

// The pieces of the core a queue stands on: clocks, the default scheduler
// and the pool registry with the default pool.
struct runtime_env {
    // The scheduler must exist before the pool registry, whose tables collect on it. EXPECT is
    // used because the ASSERT macros return from the function, which a constructor does not allow.
    runtime_env()
    {
        netclock_init();
        netseq_init();
        EXPECT_EQ(netsched_registry_create(), netresult_ok);
        EXPECT_EQ(netsched_create(&default_scheduler), 0);
        EXPECT_EQ(netpool_registry_init(0), netresult_ok);
    }
    ~runtime_env()
    {
        // Reverse of the start order: the registry goes while its scheduler still exists.
        netpool_registry_term();
        netsched_registry_destroy();
        netseq_term();
    }
};

// Posts one message without a sender and with subtype 0. The length leaves out the terminating
// zero, so the default text is a payload of one byte.
int32_t post_type(netqueue* q, uint32_t type, const char* text = "x")
{
    netspan piece{std::strlen(text), text};
    return netqueue_post(q, nullptr, type, 0, &piece, 1);
}

// With a handler and no scheduler name a queue drains on a thread of its own; with a name it
// drains as work on that scheduler.
enum class drain_mode { thread, scheduler };

struct queue_test : ::testing::Test {
    // As a member it is built before the test body and destroyed after TearDown, so queues
    // destroyed in TearDown still find their scheduler and pools.
    runtime_env env;
};

struct drain_test : queue_test, ::testing::WithParamInterface<drain_mode> {
    // The queue holds a bare pointer to this through context[0]. TearDown destroys the queue
    // before the fixture's members go, so the handler cannot outlive it.
    script s;
    netqueue* q = nullptr;

    netqueue_desc desc(int lifo, uint64_t batch, uint32_t pause_ms = 20)
    {
        netqueue_desc d{};
        d.lifo = lifo;
        d.max_batch = batch;
        d.retry_pause_ms = pause_ms;
        if (GetParam() == drain_mode::scheduler)
            d.scheduler_name = default_scheduler;
        d.handler = scripted;
        d.context[0] = &s;
        return d;
    }
    // Overwrites q without looking at it, so a test that builds several queues in a loop destroys
    // the former one first. Script fields that steer the first call are set before messages are
    // posted, as the drain may start at once.
    void make(int lifo, uint64_t batch, uint32_t pause_ms = 20)
    {
        netqueue_desc d = desc(lifo, batch, pause_ms);
        q = netqueue_create(&d);
        ASSERT_NE(q, nullptr);
    }
    // Posts types 0..n-1 in one batch, so the drain finds all of them at once.
    void post_all(uint32_t n)
    {
        // Single posts could be picked up one by one, and the batch sizes the tests compare would
        // then depend on timing. The entries carry no payload or sender; only the type tells them
        // apart.
        std::vector<netqueue_entry> entries(n);
        for (uint32_t i = 0; i < n; ++i) {
            entries[i] = netqueue_entry{};
            entries[i].type = i;
        }
        ASSERT_EQ(netqueue_post_batch(q, entries.data(), n), netresult_ok);
    }
    // Also right for tests that never set q, such as the mailbox ones: destroying through a
    // pointer to null answers ok.
    void TearDown() override { EXPECT_EQ(netqueue_destroy(&q), netresult_ok); }
};

// The text becomes part of the test's name, where gtest accepts only letters, digits and
// underscores.
std::string mode_name(const ::testing::TestParamInfo<drain_mode>& info)
{
    return info.param == drain_mode::thread ? "own_thread" : "scheduler";
}

// Each TEST_P on drain_test runs twice, once per mode, so both kinds of drain must meet the same
// expectations except where a test asks GetParam.
INSTANTIATE_TEST_SUITE_P(modes, drain_test, ::testing::Values(drain_mode::thread, drain_mode::scheduler), mode_name);

TEST_F(queue_test, gather_post_skips_pieces_without_data)
{
    netqueue_desc d{};
    // Needed even without a handler, since create refuses a batch size of 0. With no handler there
    // is no drain, and messages stay until they are popped or cleared.
    d.max_batch = 1;
    netqueue* q = netqueue_create(&d);
    ASSERT_NE(q, nullptr);
    netxid sender = named("sender.one");
    // The middle piece claims 5 bytes but has no data, so it adds nothing: 3 + 2 gives the length
    // of 5 checked below.
    netspan pieces[] = {{3, "abc"}, {5, nullptr}, {2, "de"}};
    ASSERT_EQ(netqueue_post(q, &sender, 7, 9, pieces, 3), netresult_ok);
    // A message whose only piece is skipped is still queued, with length 0.
    netspan none[] = {{4, nullptr}};
    ASSERT_EQ(netqueue_post(q, nullptr, 8, 0, none, 1), netresult_ok);

    netqueue_entry e[4];
    // In and out value: the room in e on the way in, the number of entries filled on the way out,
    // here 4 and then 2.
    uint64_t n = 4;
    ASSERT_EQ(netqueue_peek(q, e, &n), 1);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(e[0].length, 5u);
    EXPECT_EQ(std::memcmp(e[0].payload, "abcde", 5), 0);
    EXPECT_EQ(e[0].type, 7u);
    EXPECT_EQ(e[0].subtype, 9u);
    EXPECT_STREQ(e[0].sender.printable, "sender.one");
    EXPECT_EQ(e[1].length, 0u);
    EXPECT_TRUE(netxid_is_empty(e[1].sender.raw));

    // Pop hands the message to the caller, who must give it back through the same queue; the free
    // also sets the pointer to null.
    netqueue_msg* m = netqueue_pop(q);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->length, 5u);
    EXPECT_EQ(std::memcmp(netqueue_msg_payload(m), "abcde", 5), 0);
    EXPECT_EQ(netqueue_msg_free(q, &m), netresult_ok);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(netqueue_count(q), 1u);
    netqueue_clear(q);
    EXPECT_EQ(netqueue_count(q), 0u);
    // Set again because the first peek left 2 in it.
    n = 4;
    EXPECT_EQ(netqueue_peek(q, e, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(netqueue_pop(q), nullptr);
    netqueue_destroy(&q);
    EXPECT_EQ(q, nullptr);
}

TEST_F(queue_test, peek_and_pop_follow_the_order)
{
    for (int lifo : {0, 1}) {
        netqueue_desc d{};
        d.lifo = lifo;
        d.max_batch = 1;
        netqueue* q = netqueue_create(&d);
        ASSERT_NE(q, nullptr);
        for (uint32_t t = 0; t < 5; ++t)
            ASSERT_EQ(post_type(q, t), netresult_ok);
        netqueue_entry e[3];
        uint64_t n = 3;
        ASSERT_EQ(netqueue_peek(q, e, &n), 1);
        ASSERT_EQ(n, 3u);
        // Newest first gives 4, 3, 2 and oldest first gives 0, 1, 2.
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(e[i].type, lifo ? 4 - i : i) << "lifo " << lifo;
        // With no room offered, peek answers 0 although five messages are queued.
        n = 0;
        EXPECT_EQ(netqueue_peek(q, e, &n), 0);
        netqueue_msg* m = netqueue_pop(q);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, lifo ? 4u : 0u);
        netqueue_msg_free(q, &m);
        // Four, because the pop removed one of the five and the peeks removed none.
        EXPECT_EQ(netqueue_count(q), 4u);
        netqueue_destroy(&q);
    }
}

TEST_F(queue_test, batch_post_raises_the_count_by_its_entries)
{
    netqueue_desc d{};
    d.max_batch = 1;
    netqueue* q = netqueue_create(&d);
    ASSERT_NE(q, nullptr);
    // Queued first so that the peek can show the batch going in behind it, in its own order: 100,
    // 0, 1, 2.
    ASSERT_EQ(post_type(q, 100), netresult_ok);
    netqueue_entry entries[3]{};
    const char* texts[] = {"one", "two", "three"};
    for (uint32_t i = 0; i < 3; ++i) {
        entries[i].sender = named("batcher");
        entries[i].type = i;
        entries[i].length = std::strlen(texts[i]);
        entries[i].payload = texts[i];
    }
    ASSERT_EQ(netqueue_post_batch(q, entries, 3), netresult_ok);
    EXPECT_EQ(netqueue_count(q), 4u);
    netqueue_entry e[4];
    uint64_t n = 4;
    ASSERT_EQ(netqueue_peek(q, e, &n), 1);
    EXPECT_EQ(e[0].type, 100u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(e[i + 1].type, i);
        // Built from pointer and length, because the posted length does not cover a terminating
        // zero.
        EXPECT_EQ(std::string(static_cast<const char*>(e[i + 1].payload), e[i + 1].length), texts[i]);
        EXPECT_STREQ(e[i + 1].sender.printable, "batcher");
    }
    // An empty batch is a success that changes nothing.
    EXPECT_EQ(netqueue_post_batch(q, entries, 0), netresult_ok);
    EXPECT_EQ(netqueue_count(q), 4u);
    netqueue_destroy(&q);
}

TEST_F(queue_test, own_pool_granule_follows_its_size)
{
    struct {
        uint64_t size;
        uint64_t granule;
    } cases[] = {{0, 16}, {200000, 16}, {262143, 16}, {262144, 128}, {1 << 20, 128}};
    for (auto& c : cases) {
        netqueue_desc d{};
        d.max_batch = 1;
        d.pool_size = c.size;
        netqueue* q = netqueue_create(&d);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->pool->granule, c.granule) << c.size;
        netqueue_destroy(&q);
    }
}

TEST_F(queue_test, named_pool_is_used_and_must_exist)
{
    netqueue_desc d{};
    d.max_batch = 1;
    d.pool_name = default_pool;
    netqueue* q = netqueue_create(&d);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->pool, netpool_default());
    // Measured after the create, so that only the message can raise it. The message is still
    // queued at the destroy, which must hand its bytes back to the shared pool.
    uint64_t before = netpool_used(netpool_default());
    ASSERT_EQ(post_type(q, 1, "payload"), netresult_ok);
    EXPECT_GT(netpool_used(netpool_default()), before);
    netqueue_destroy(&q);
    EXPECT_EQ(netpool_used(netpool_default()), before);

    d.pool_name = named("no.such.pool");
    EXPECT_EQ(netqueue_create(&d), nullptr);
}

TEST_F(queue_test, a_full_pool_refuses_the_post_and_queues_nothing)
{
    netqueue_desc d{};
    d.max_batch = 1;
    d.pool_size = 4096;
    netqueue* q = netqueue_create(&d);
    ASSERT_NE(q, nullptr);
    std::vector<char> big(1500, 'b');
    netspan piece{big.size(), big.data()};
    int posted = 0;
    int32_t r = netresult_ok;
    // Ends because the queue's own pool is limited to 4096 bytes. How many posts fit depends on
    // what each message takes besides its 1500 bytes, so the test asks only for at least one and
    // compares the count with posted.
    while ((r = netqueue_post(q, nullptr, 1, 0, &piece, 1)) == netresult_ok)
        ++posted;
    EXPECT_EQ(r, netresult_failed);
    EXPECT_GE(posted, 1);
    EXPECT_EQ(netqueue_count(q), static_cast<uint64_t>(posted));

    netqueue_entry entries[2]{};
    entries[0].length = entries[1].length = big.size();
    entries[0].payload = entries[1].payload = big.data();
    // A batch goes in whole or not at all: after the failure the count is the same as before.
    EXPECT_EQ(netqueue_post_batch(q, entries, 2), netresult_failed);
    EXPECT_EQ(netqueue_count(q), static_cast<uint64_t>(posted));

    // Freeing one popped message makes room for one of equal size, so a refusal is not lasting and
    // producers may try again.
    netqueue_msg* m = netqueue_pop(q);
    netqueue_msg_free(q, &m);
    EXPECT_EQ(netqueue_post(q, nullptr, 1, 0, &piece, 1), netresult_ok);
    netqueue_destroy(&q);
}

TEST_F(queue_test, bad_input_answers_a_status)
{
    netqueue_desc d{};
    EXPECT_EQ(netqueue_create(nullptr), nullptr);
    EXPECT_EQ(netqueue_create(&d), nullptr); // batch 0
    // The other end of the range is refused as well as 0.
    d.max_batch = UINT64_MAX;
    EXPECT_EQ(netqueue_create(&d), nullptr);
    d.max_batch = 1;
    d.handler = scripted;
    // The name is looked up at create, so a wrong one shows there and not at the first post.
    d.scheduler_name = named("no.such.scheduler");
    EXPECT_EQ(netqueue_create(&d), nullptr);

    netqueue_desc plain{};
    plain.max_batch = 2;
    netqueue* q = netqueue_create(&plain);
    ASSERT_NE(q, nullptr);
    // The two lengths add up to more than 64 bits can hold and would wrap. The real strings are
    // one character long, so the post must refuse before it copies from them.
    netspan huge[] = {{UINT64_MAX - 8, "a"}, {UINT64_MAX - 8, "b"}};
    netspan one{1, "a"};
    EXPECT_EQ(netqueue_post(nullptr, nullptr, 0, 0, &one, 1), netresult_bad_argument);
    EXPECT_EQ(netqueue_post(q, nullptr, 0, 0, nullptr, 1), netresult_bad_argument);
    EXPECT_EQ(netqueue_post(q, nullptr, 0, 0, huge, 2), netresult_bad_argument);
    EXPECT_EQ(netqueue_post(q, nullptr, 0, 0, nullptr, 0), netresult_ok);  // empty message
    EXPECT_EQ(netqueue_post_batch(nullptr, nullptr, 0), netresult_bad_argument);
    EXPECT_EQ(netqueue_post_batch(q, nullptr, 1), netresult_bad_argument);
    uint64_t n = 1;
    netqueue_entry e;
    EXPECT_EQ(netqueue_peek(nullptr, &e, &n), netresult_bad_argument);
    EXPECT_EQ(netqueue_peek(q, &e, nullptr), netresult_bad_argument);
    EXPECT_EQ(netqueue_peek(q, nullptr, &n), netresult_bad_argument);
    // A null array is accepted when no entries are asked for, just as null pieces are with a count
    // of 0.
    n = 0;
    EXPECT_EQ(netqueue_peek(q, nullptr, &n), 0);
    EXPECT_EQ(netqueue_pop(nullptr), nullptr);
    EXPECT_EQ(netqueue_msg_free(nullptr, nullptr), netresult_failed);
    EXPECT_EQ(netqueue_msg_free(q, nullptr), netresult_failed);
    // An address on the stack is no block of the queue's pool, so the free must refuse it.
    int not_a_block = 0;
    auto* stray = reinterpret_cast<netqueue_msg*>(&not_a_block);
    EXPECT_EQ(netqueue_msg_free(q, &stray), netresult_failed);
    netqueue_clear(nullptr);
    EXPECT_EQ(netqueue_wake(nullptr), netresult_bad_argument);
    EXPECT_EQ(netqueue_wake(q), netresult_failed); // no drain
    EXPECT_EQ(netqueue_count(nullptr), 0u);
    EXPECT_EQ(netspan_is_set(nullptr), 0);
    EXPECT_EQ(netspan_is_set(&one), 1);
    // A span counts as set only with both data and a length above 0.
    netspan empty{0, "a"};
    EXPECT_EQ(netspan_is_set(&empty), 0);
    // Null and a pointer to null both answer ok, so cleanup code needs no check of its own.
    EXPECT_EQ(netqueue_destroy(nullptr), netresult_ok);
    netqueue* none = nullptr;
    EXPECT_EQ(netqueue_destroy(&none), netresult_ok);
    netqueue_destroy(&q);

    netmailbox_desc md{};
    EXPECT_EQ(netmailbox_create(nullptr), nullptr);
    EXPECT_EQ(netmailbox_create(&md), nullptr); // no callback
    EXPECT_EQ(netmailbox_post(nullptr, &e), netresult_bad_argument);
    EXPECT_EQ(netmailbox_destroy(nullptr), netresult_ok);
    EXPECT_EQ(netservice_queue_create(nullptr), nullptr);
    netservice_queue_desc sd{};
    sd.pool_name = named("no.such.pool");
    EXPECT_EQ(netservice_queue_create(&sd), nullptr);
    EXPECT_EQ(netservice_queue_destroy(nullptr), netresult_ok);
}

TEST_P(drain_test, fifo_batches_of_four_over_ten_messages)
{
    make(0, 4);
    post_all(10);
    // Ten messages in batches of at most four make 4 + 4 + 2; the drain hands out the short rest
    // without waiting for it to fill up.
    ASSERT_TRUE(eventually([&] { return s.call_count() == 3; }));
    std::lock_guard<std::mutex> g(s.lock);
    EXPECT_EQ(s.calls[0], (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(s.calls[1], (std::vector<uint32_t>{4, 5, 6, 7}));
    EXPECT_EQ(s.calls[2], (std::vector<uint32_t>{8, 9}));
}

TEST_P(drain_test, lifo_hands_out_the_newest_first)
{
    make(1, 4);
    post_all(10);
    ASSERT_TRUE(eventually([&] { return s.call_count() == 3; }));
    std::lock_guard<std::mutex> g(s.lock);
    EXPECT_EQ(s.calls[0], (std::vector<uint32_t>{9, 8, 7, 6}));
    EXPECT_EQ(s.calls[1], (std::vector<uint32_t>{5, 4, 3, 2}));
    EXPECT_EQ(s.calls[2], (std::vector<uint32_t>{1, 0}));
}

TEST_P(drain_test, a_lowered_count_leaves_the_rest_queued_in_order)
{
    // Each call consumes only the first message of its batch, so six messages take six calls and
    // the window moves by one: 0 to 3, then 1 to 4, then 2 to 5. From there it shrinks to 5 alone.
    s.keep = 1;
    make(0, 4);
    post_all(6);
    ASSERT_TRUE(eventually([&] { return netqueue_count(q) == 0; }));
    std::lock_guard<std::mutex> g(s.lock);
    ASSERT_EQ(s.calls.size(), 6u);
    EXPECT_EQ(s.calls[0], (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(s.calls[1], (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(s.calls[3], (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(s.calls[5], (std::vector<uint32_t>{5}));
}

TEST_P(drain_test, answer_5_retries_the_same_batch_after_the_pause)
{
    // The third answer, 0, consumes the batch. Until then nothing leaves the queue, so all three
    // calls see types 0, 1, 2.
    s.answers = {netresult_again, netresult_again, 0};
    make(0, 4, 40);
    post_all(3);
    // The third call is counted before its batch is removed, so both conditions are needed.
    ASSERT_TRUE(eventually([&] { return s.call_count() == 3 && netqueue_count(q) == 0; }));
    std::lock_guard<std::mutex> g(s.lock);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(s.calls[i], (std::vector<uint32_t>{0, 1, 2}));
    // The pause is 40 ms; the bound leaves one millisecond of tolerance.
    EXPECT_GE(s.at[1] - s.at[0], 39ms);
    EXPECT_GE(s.at[2] - s.at[1], 39ms);
}

TEST_P(drain_test, answer_1_or_negative_stops_the_drain_for_good)
{
    for (int stop : {1, -1, -100}) {
        SCOPED_TRACE(stop);
        // Removes the former pass's queue, whose handler could otherwise still touch the script;
        // in the first pass q is null and this does nothing.
        netqueue_destroy(&q);
        {
            std::lock_guard<std::mutex> g(s.lock);
            // The answer is chosen by the number of recorded calls, so without the clear the
            // second pass would read past answers and get 0 instead of stop.
            s.calls.clear();
            s.answers = {stop};
        }
        make(0, 4);
        post_all(2);
        ASSERT_TRUE(eventually([&] { return s.call_count() == 1; }));
        // The call is counted before its answer reaches the drain, so the test waits for the flag
        // itself, read under the queue's own lock.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> g(q->lock);
            return q->stopped == 1;
        }));
        // A stopped own thread still takes posts, which wait for peek and
        // pop; a stopped scheduler drain refuses them, and then queues
        // nothing, because nothing would ever deliver them.
        int32_t r = post_type(q, 50);
        if (GetParam() == drain_mode::thread) {
            EXPECT_EQ(r, netresult_ok);
            // The two messages of the stopped batch are still queued, and the new post makes
            // three.
            EXPECT_EQ(netqueue_count(q), 3u);
        } else {
            EXPECT_EQ(r, netresult_failed);
            EXPECT_EQ(netqueue_count(q), 2u);
            EXPECT_EQ(netqueue_wake(q), netresult_failed);
        }
        // Gives a wrong second call time to show itself.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(s.call_count(), 1u);
        netqueue_entry e[4];
        uint64_t n = 4;
        ASSERT_EQ(netqueue_peek(q, e, &n), 1);
        EXPECT_EQ(e[0].type, 0u);
        // The batch that was in the handler's hands when the drain stopped can be popped again,
        // starting with type 0.
        netqueue_msg* m = netqueue_pop(q);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, 0u);
        netqueue_msg_free(q, &m);
    }
}

TEST_P(drain_test, other_positive_answers_leave_the_batch_queued)
{
    // Three answers of 2 leave the message queued; the fourth call runs past the list, gets 0 and
    // consumes it.
    s.answers = {2, 2, 2};
    make(0, 1);
    post_all(1);
    if (GetParam() == drain_mode::thread) {
        // The own thread calls again at once.
        ASSERT_TRUE(eventually([&] { return s.call_count() == 4 && netqueue_count(q) == 0; }));
    } else {
        // A scheduler drain waits for the next post or wake.
        ASSERT_TRUE(eventually([&] { return s.call_count() == 1; }));
        // Time for a wrong repeat to show: the scheduler drain must not call again by itself.
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(s.call_count(), 1u);
        EXPECT_EQ(netqueue_wake(q), netresult_ok);
        ASSERT_TRUE(eventually([&] { return s.call_count() == 2; }));
        ASSERT_EQ(post_type(q, 1), netresult_ok);
        ASSERT_TRUE(eventually([&] { return s.call_count() >= 3; }));
        // Brings the call that consumes type 0; the drain then goes on to type 1, which is why the
        // last type seen is 1 in this mode.
        EXPECT_EQ(netqueue_wake(q), netresult_ok);
        ASSERT_TRUE(eventually([&] { return netqueue_count(q) == 0; }));
    }
    std::vector<uint32_t> types = s.all_types();
    EXPECT_EQ(types[0], 0u);
    EXPECT_EQ(types.back(), GetParam() == drain_mode::thread ? 0u : 1u);
}

// A post or wake that comes while the handler holds a batch it then leaves
// queued must bring another call: the drain only parks when nothing came
// after its last look at the queue.
TEST_P(drain_test, a_post_or_wake_during_a_call_that_leaves_the_batch_brings_another_call)
{
    std::atomic<bool> release{false};
    std::atomic<bool> inside{false};
    for (bool by_post : {true, false}) {
        SCOPED_TRACE(by_post ? "post" : "wake");
        netqueue_destroy(&q);
        release = false;
        inside = false;
        {
            std::lock_guard<std::mutex> g(s.lock);
            s.calls.clear();
            // The first call leaves its batch queued; later calls answer 0.
            s.answers = {2};
        }
        s.hold_first_call(inside, release);
        make(0, 4);
        post_all(1);
        // Only once the handler is inside has the drain taken its look at the queue, so the post
        // or wake below is sure to come after it.
        ASSERT_TRUE(eventually([&] { return inside.load(); }));
        if (by_post)
            ASSERT_EQ(post_type(q, 7), netresult_ok);
        else
            ASSERT_EQ(netqueue_wake(q), netresult_ok);
        release = true;
        ASSERT_TRUE(eventually([&] { return netqueue_count(q) == 0; })) << s.call_count() << " calls";
        // After a post the second call gets the old message together with the new one, {0} then
        // {0, 7}. After a wake it gets {0} again.
        EXPECT_EQ(s.all_types(), by_post ? (std::vector<uint32_t>{0, 0, 7}) : (std::vector<uint32_t>{0, 0}));
    }
}

TEST_P(drain_test, lifo_removes_exactly_what_it_handed_out)
{
    // The first call holds on while more messages arrive; those must stay
    // queued and be delivered afterwards, newest first.
    std::atomic<bool> release{false};
    std::atomic<bool> inside{false};
    s.hold_first_call(inside, release);
    // With a batch size of 2 the first call holds types 1 and 0, newest first, while 10, 11 and 12
    // arrive in front of them.
    make(1, 2);
    post_all(2);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    for (uint32_t t = 10; t < 13; ++t)
        ASSERT_EQ(post_type(q, t), netresult_ok);
    netqueue_msg* m = netqueue_pop(q); // skips the two in the handler's hands
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 12u);
    netqueue_msg_free(q, &m);
    release = true;
    ASSERT_TRUE(eventually([&] { return netqueue_count(q) == 0; }));
    // After the pop took 12, the end of the first call must remove 1 and 0, not the two messages
    // now at the front. Then 11 and 10 follow in the next call.
    EXPECT_EQ(s.all_types(), (std::vector<uint32_t>{1, 0, 11, 10}));
}

TEST_P(drain_test, many_producers_each_keep_their_order)
{
    constexpr uint32_t producers = 4;
    constexpr uint32_t each = 5000;
    // The next number expected from each producer, indexed by subtype. It has no lock, because the
    // test counts on the handler's calls not overlapping.
    std::vector<uint32_t> next(producers, 0);
    std::atomic<uint32_t> wrong{0};
    std::atomic<uint32_t> seen{0};
    struct ctx {
        std::vector<uint32_t>* next;
        std::atomic<uint32_t>* wrong;
        std::atomic<uint32_t>* seen;
    } c{&next, &wrong, &seen};
    netqueue_desc d = desc(0, 8);
    d.handler = [](const netqueue_entry* batch, uint64_t* count, void** context) -> int {
        auto* c = static_cast<ctx*>(context[0]);
        for (uint64_t i = 0; i < *count; ++i) {
            // Producers may interleave freely, so the order is checked for each one by itself.
            uint32_t expect = (*c->next)[batch[i].subtype]++;
            uint32_t got = 0;
            // Copied out because the payload need not be aligned for a uint32_t.
            std::memcpy(&got, batch[i].payload, sizeof got);
            if (got != expect || batch[i].type != expect)
                c->wrong->fetch_add(1);
        }
        c->seen->fetch_add(static_cast<uint32_t>(*count));
        return 0;
    };
    d.context[0] = &c;
    q = netqueue_create(&d);
    ASSERT_NE(q, nullptr);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < each; ++i) {
                // The piece points at the loop variable, which changes right after the post, so
                // the payload matches only if the queue copied it.
                netspan piece{sizeof i, &i};
                // A refused post queues nothing, so repeating it with the same number keeps this
                // producer's order and makes no duplicate.
                while (netqueue_post(q, nullptr, i, p, &piece, 1) != netresult_ok)
                    std::this_thread::yield();
            }
        });
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(eventually([&] { return seen.load() == producers * each; }, 20000ms));
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(netqueue_count(q), 0u);
}

TEST_P(drain_test, destroy_waits_for_the_handler_and_frees_the_rest)
{
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    // The hook needs its own pointer, since the destroy works on q and sets it to null. It is
    // filled in before anything is posted.
    netqueue* queue = nullptr;
    s.during = [&] {
        inside = true;
        // The first call lasts until the destroy has begun (however late a
        // loaded machine runs the test's thread), so that no second call can
        // start before it, and a while longer, which the destroy must wait.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (queue->running.load() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);
        finished = true;
    };
    netqueue_desc d = desc(0, 1);
    // On a shared pool the usage can still be read after the queue is gone.
    d.pool_name = default_pool;
    q = netqueue_create(&d);
    ASSERT_NE(q, nullptr);
    queue = q;
    uint64_t before = netpool_used(netpool_default());
    post_all(5);
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    EXPECT_EQ(netqueue_destroy(&q), netresult_ok);
    // Set at the very end of the hook, so it is true here only if the destroy waited for the
    // running call.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(q, nullptr);
    // Nothing delivered after the destroy began, nothing left in the pool.
    EXPECT_EQ(s.call_count(), 1u);
    // At most, not equal: the destroy may also give back what the queue itself took before the
    // first measurement.
    EXPECT_LE(netpool_used(netpool_default()), before);
}

TEST_P(drain_test, the_handler_cannot_destroy_its_own_queue)
{
    std::atomic<int32_t> answer{0};
    // The destroy waits for a running call, so from inside that call it would wait for itself. It
    // must answer busy and leave both q and the queue as they are.
    s.during = [&] { answer = netqueue_destroy(&q); };
    make(0, 1);
    post_all(1);
    ASSERT_TRUE(eventually([&] { return s.call_count() == 1; }));
    // The hook stores its answer before the handler returns, and the message leaves only
    // afterwards, so answer is ready once the count is 0.
    ASSERT_TRUE(eventually([&] { return netqueue_count(q) == 0; }));
    EXPECT_EQ(answer.load(), netresult_busy);
    EXPECT_NE(q, nullptr);
}

// Mailboxes and service queues: one message per call.

struct mailbox_probe {
    std::mutex lock;
    std::vector<std::string> got; // payloads in delivery order
    std::vector<clock_type::time_point> at;
    std::vector<int> answers;
};

int mailbox_cb(const netqueue_entry* entry, void** context)
{
    auto* p = static_cast<mailbox_probe*>(context[0]);
    // The number is a marker that is compared and never followed; it shows that the second context
    // slot arrives unchanged.
    EXPECT_EQ(context[1], reinterpret_cast<void*>(0x5150));
    std::lock_guard<std::mutex> g(p->lock);
    // Counts deliveries, not messages, so a repeated message moves on to the next answer.
    size_t n = p->got.size();
    p->got.emplace_back(static_cast<const char*>(entry->payload), entry->length);
    p->at.push_back(clock_type::now());
    return n < p->answers.size() ? p->answers[n] : 0;
}

TEST_P(drain_test, mailbox_consumes_on_0_and_retries_on_5_after_100_ms)
{
    mailbox_probe p;
    // The first delivery consumes "first", the second asks to try "second" again, and the third
    // consumes it. That gives three deliveries for two messages.
    p.answers = {0, netresult_again, 0};
    netmailbox_desc md{};
    if (GetParam() == drain_mode::scheduler)
        md.scheduler_name = default_scheduler;
    md.pool_name = default_pool;
    md.callback = mailbox_cb;
    md.context[0] = &p;
    md.context[1] = reinterpret_cast<void*>(0x5150);
    netmailbox* mb = netmailbox_create(&md);
    ASSERT_NE(mb, nullptr);
    // The descriptor sets neither value, so the mailbox itself chooses one message per call and a
    // pause of 100 ms.
    EXPECT_EQ(mb->queue->desc.max_batch, 1u);
    EXPECT_EQ(mb->queue->desc.retry_pause_ms, 100u);
    netqueue_entry e{};
    e.sender = named("mailer");
    e.payload = "first";
    e.length = 5;
    ASSERT_EQ(netmailbox_post(mb, &e), netresult_ok);
    netspan second{6, "second"};
    // Posting straight to the inner queue reaches the same callback, behind what netmailbox_post
    // put in.
    ASSERT_EQ(netqueue_post(mb->queue, nullptr, 0, 0, &second, 1), netresult_ok);
    ASSERT_TRUE(eventually([&] { return netqueue_count(mb->queue) == 0; }));
    {
        std::lock_guard<std::mutex> g(p.lock);
        EXPECT_EQ(p.got, (std::vector<std::string>{"first", "second", "second"}));
        EXPECT_GE(p.at[2] - p.at[1], 99ms);
    }
    EXPECT_EQ(netmailbox_destroy(&mb), netresult_ok);
    EXPECT_EQ(mb, nullptr);
}

TEST_P(drain_test, service_queue_pools_and_drain)
{
    mailbox_probe p;
    netservice_queue_desc sd{};
    if (GetParam() == drain_mode::scheduler)
        sd.scheduler_name = default_scheduler;
    sd.pool_size = 100;
    sd.lifo = 1;
    sd.callback = mailbox_cb;
    sd.context[0] = &p;
    sd.context[1] = reinterpret_cast<void*>(0x5150);
    netservice_queue* sq = netservice_queue_create(&sd);
    ASSERT_NE(sq, nullptr);
    // The size asked for is raised: 100 becomes 128, and so does 50 in the next test, which is
    // more than rounding up to a power of two.
    EXPECT_EQ(sq->queue->desc.pool_size, 128u);
    EXPECT_EQ(sq->queue->desc.lifo, 1);
    EXPECT_EQ(sq->queue->desc.max_batch, 1u);
    ASSERT_NE(sq->pool, nullptr);
    // This pool is for the user's own blocks, apart from the messages in the queue.
    void* block = netpool_alloc(sq->pool, 64);
    EXPECT_NE(block, nullptr);
    netpool_free(sq->pool, &block);
    netspan piece{5, "hello"};
    ASSERT_EQ(netqueue_post(sq->queue, nullptr, 1, 0, &piece, 1), netresult_ok);
    ASSERT_TRUE(eventually([&] { return netqueue_count(sq->queue) == 0; }));
    EXPECT_EQ(p.got, (std::vector<std::string>{"hello"}));
    EXPECT_EQ(netservice_queue_destroy(&sq), netresult_ok);
    EXPECT_EQ(sq, nullptr);
}

TEST_F(queue_test, service_queue_without_callback_or_limit)
{
    netservice_queue_desc sd{};
    sd.pool_size = 0;
    sd.scheduler_name = default_scheduler; // ignored without a callback
    netservice_queue* sq = netservice_queue_create(&sd);
    ASSERT_NE(sq, nullptr);
    EXPECT_EQ(sq->pool->limited, 0u);
    EXPECT_EQ(sq->queue->pool->limited, 0u);
    // Neither a thread nor a drain task exists, although a scheduler was named, so the message
    // waits until it is popped by hand.
    EXPECT_EQ(sq->queue->thread, nullptr);
    EXPECT_EQ(sq->queue->drain_task, 0u);
    netspan piece{3, "abc"};
    ASSERT_EQ(netqueue_post(sq->queue, nullptr, 4, 0, &piece, 1), netresult_ok);
    netqueue_msg* m = netqueue_pop(sq->queue);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, 4u);
    netqueue_msg_free(sq->queue, &m);
    EXPECT_EQ(netservice_queue_destroy(&sq), netresult_ok);

    // On a named pool: sub-pools carved from it, released at destroy.
    sd.pool_name = default_pool;
    sd.pool_size = 50;
    sq = netservice_queue_create(&sd);
    ASSERT_NE(sq, nullptr);
    EXPECT_EQ(sq->queue->desc.pool_size, 128u);
    // The service gets a sub-pool and not the shared pool itself, so its destroy can release what
    // it holds without touching other users.
    EXPECT_NE(sq->pool, netpool_default());
    EXPECT_EQ(netservice_queue_destroy(&sq), netresult_ok);
}

} // namespace
