// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/netmailbox.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;


// Names the scheduler that runtime_env creates and that SetUp puts into the topic's description
// when the parameter asks for scheduler delivery, so the two uses cannot drift apart.
const netxid default_scheduler = named(NETPOOL_COLLECTOR_SCHEDULER);
const netxid default_pool = named(NETPOOL_DEFAULT_NAME);


// Clocks, sequence numbers, the default scheduler, the pool registry and the
// topic registry, as runtime start makes them.
struct runtime_env {
    // The steps use EXPECT because a constructor cannot hold the ASSERT macros, which return from
    // the function they stand in. A failed step is therefore reported while the later ones still
    // run.
    runtime_env()
    {
        netclock_init();
        netseq_init();
        EXPECT_EQ(netsched_registry_create(), netresult_ok);
        EXPECT_EQ(netsched_create(&default_scheduler), 0);
        EXPECT_EQ(netpool_registry_init(0), netresult_ok);
        EXPECT_EQ(nettopic_registry_create(), netresult_ok);
    }
    // Undoes the constructor in reverse: the topics go first, because a topic draws on a pool and
    // may be drained by the scheduler, both of which are torn down after it.
    ~runtime_env()
    {
        nettopic_registry_destroy();
        netpool_registry_term();
        netsched_registry_destroy();
        netseq_term();
    }
};

// A subscriber that notes the messages it gets.
struct listener {
    int tag = 0;
    // Has to be set whenever order is: listen_cb tests order alone before it locks through this
    // pointer.
    std::mutex* order_lock = nullptr;
    std::vector<int>* order = nullptr;  // tags of the calls, shared by several listeners
    std::atomic<uint32_t> calls{0};
    std::vector<std::string> payloads;  // written on the delivery thread only
    // Optional hook that runs inside the delivery, before calls is raised. While it runs, calls
    // still holds the number of earlier messages, so it reads 0 during the first one.
    std::function<void(const netqueue_entry*)> also;
};

// Takes the listener from the first user word and checks the second against the marker that
// topic_test::subscribe passes, which shows that both words arrive unchanged. The count goes up
// last, after the payload is stored and the hook has returned.
int listen_cb(const netqueue_entry* message, void** words)
{
    auto* l = static_cast<listener*>(words[0]);
    EXPECT_EQ(words[1], reinterpret_cast<void*>(0xE7));
    if (l->order) {
        std::lock_guard<std::mutex> g(*l->order_lock);
        l->order->push_back(l->tag);
    }
    // Copies the bytes by their length, so the listener keeps nothing that points into the queue
    // entry.
    l->payloads.emplace_back(static_cast<const char*>(message->payload), message->length);
    if (l->also)
        l->also(message);
    // The release pairs with the acquire loads in the tests: a test that sees the new count also
    // sees the payload and whatever the hook wrote.
    l->calls.fetch_add(1, std::memory_order_release);
    return 0;
}

// Chooses how the topic under test is drained. The thread case leaves the scheduler name in the
// description zeroed, the scheduler case fills it in.
enum class drain_mode { thread, scheduler };

// Builds the runtime and one topic afresh for each test and mode. The env member outlives the test
// body, so the topic is destroyed after the body's local listeners are gone; a test must see its
// messages delivered, or its subscribers removed, before it returns.
struct topic_test : ::testing::TestWithParam<drain_mode> {
    runtime_env env;
    netxid name = named("test.topic");

    void SetUp() override
    {
        nettopic_desc d{};
        d.pool_name = default_pool;
        if (GetParam() == drain_mode::scheduler)
            d.scheduler_name = default_scheduler;
        // An arbitrary value that without_subscribers_a_message_is_still_consumed reads back from
        // the stored description.
        d.value = 2;
        ASSERT_EQ(nettopic_create(&name, &d), netresult_ok);
    }

    // Returns the subscription key, with 0 meaning refusal. The listener is handed over by
    // address, so it has to stay in place for as long as callbacks can reach it.
    uint64_t subscribe(listener* l)
    {
        netcallback_spec spec = netcallback_make(&listen_cb, l, reinterpret_cast<void*>(0xE7));
        return nettopic_subscribe(&name, &spec);
    }
    // Returns the message's sequence number, or 0 if it was refused. Callers pass temporaries that
    // die while the message may still be queued, so the tests count on the payload being copied
    // during the call.
    uint64_t publish(const std::string& text, uint32_t type = 1)
    {
        nettopic_message m{type, 0, text.size(), text.data()};
        return nettopic_publish(&name, &m);
    }
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, and the names must
// differ from one another.
std::string mode_name(const ::testing::TestParamInfo<drain_mode>& info)
{
    return info.param == drain_mode::thread ? "own_thread" : "scheduler";
}

INSTANTIATE_TEST_SUITE_P(modes, topic_test, ::testing::Values(drain_mode::thread, drain_mode::scheduler), mode_name);

TEST_P(topic_test, keys_are_reused_lowest_first_and_called_in_key_order)
{
    std::mutex lock;
    std::vector<int> order;
    listener a, b, c;
    a.tag = 1, b.tag = 2, c.tag = 3;
    for (listener* l : {&a, &b, &c})
        l->order_lock = &lock, l->order = &order;
    // Worked through: a gets key 1 and b key 2, then a leaves and c takes the free key 1. One
    // message therefore calls c (tag 3) before b (tag 2), which gives the order {3, 2} although c
    // subscribed last.
    EXPECT_EQ(subscribe(&a), 1u);
    EXPECT_EQ(subscribe(&b), 2u);
    nettopic_unsubscribe(&name, 1);
    EXPECT_EQ(subscribe(&c), 1u);
    uint64_t seq = publish("one");
    ASSERT_NE(seq, 0u);
    ASSERT_EQ(nettopic_wait_delivered(&name, seq), netresult_ok);
    // The wait has already covered both callbacks; taking the lock they wrote under makes their
    // entries in order visible to this thread.
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(order, (std::vector<int>{3, 2}));
    EXPECT_EQ(a.calls.load(), 0u);
}

TEST_P(topic_test, messages_carry_the_sequence_name_and_payload)
{
    listener l;
    netxid sender{};
    uint32_t type = 0, subtype = 0;
    // Copies the fields out during the call, since the entry is not looked at once the callback
    // has returned.
    l.also = [&](const netqueue_entry* m) {
        sender = m->sender;
        type = m->type;
        subtype = m->subtype;
    };
    ASSERT_NE(subscribe(&l), 0u);
    nettopic_message m{0xA002, 7, 5, "hello"};
    uint64_t seq = nettopic_publish(&name, &m);
    ASSERT_NE(seq, 0u);
    ASSERT_EQ(nettopic_wait_delivered(&name, seq), netresult_ok);
    // The wait has succeeded by now, but the plain variables set in the hook are published through
    // calls, so they are read only after an acquire load has seen the new count.
    ASSERT_TRUE(eventually([&] { return l.calls.load(std::memory_order_acquire) == 1; }));
    char expect[40];
    // The sender name is the prefix followed by the number as 16 lower-case hex digits: 26 becomes
    // ops.seq.000000000000001a. That is 24 characters and a terminator, which fits the 40 bytes.
    std::snprintf(expect, sizeof expect, "ops.seq.%016" PRIx64, seq);
    EXPECT_STREQ(sender.printable, expect);
    EXPECT_EQ(type, 0xA002u);
    EXPECT_EQ(subtype, 7u);
    EXPECT_EQ(l.payloads, (std::vector<std::string>{"hello"}));

    // Empty payloads pass as well.
    nettopic_message empty{1, 0, 0, nullptr};
    seq = nettopic_publish(&name, &empty);
    ASSERT_NE(seq, 0u);
    ASSERT_EQ(nettopic_wait_delivered(&name, seq), netresult_ok);
    ASSERT_TRUE(eventually([&] { return l.calls.load(std::memory_order_acquire) == 2; }));
    EXPECT_EQ(l.payloads.back(), "");
}

TEST_P(topic_test, without_subscribers_a_message_is_still_consumed)
{
    uint64_t seq = publish("nobody");
    ASSERT_NE(seq, 0u);
    ASSERT_EQ(nettopic_wait_delivered(&name, seq), netresult_ok);
    auto start = clock_type::now();
    EXPECT_EQ(nettopic_wait_delivered(&name, seq), netresult_ok);
    EXPECT_LT(clock_type::now() - start, 5ms); // no sleep for a number already delivered
    // The registry stays locked from the lookup to the last check, because the topic pointer is
    // used for all of them.
    nettable_lock(nettopic_registry());
    auto* t = reinterpret_cast<nettopic*>(nettable_find(nettopic_registry(), name.raw));
    ASSERT_NE(t, nullptr);
    // One message was published to this fresh topic, so the delivered mark must equal its number
    // exactly, and the queue must be empty although no callback took the message.
    EXPECT_EQ(t->last_delivered.load(), seq);
    EXPECT_EQ(t->desc.value, 2u);
    EXPECT_EQ(netqueue_count(t->mailbox->queue), 0u);
    nettable_unlock(nettopic_registry());
}

// A timed wait on a stuck subscriber gives up, and never before its
// deadline: the deadline falls anywhere within a millisecond of the clock and
// between the wait's sleeps, so many short waits are measured, each from
// before its call.
TEST_P(topic_test, a_timed_wait_gives_up_no_sooner_than_its_deadline)
{
    std::atomic<bool> release{false};
    listener l;
    // Holds the delivery inside the callback, so the number stays undelivered for as long as the
    // test needs it to.
    l.also = [&](const netqueue_entry*) {
        while (!release.load())
            std::this_thread::sleep_for(1ms);
    };
    ASSERT_NE(subscribe(&l), 0u);
    const uint64_t seq = publish("stuck");
    ASSERT_NE(seq, 0u);
    // No early return: the stuck subscriber refers to this frame.
    for (int round = 0; round < 60 && !HasFailure(); ++round) {
        const auto start = clock_type::now();
        // The last argument is the limit in milliseconds; netresult_busy is the answer when it
        // runs out, as opposed to netresult_failed for a topic that is not found.
        EXPECT_EQ(nettopic_wait_delivered_for(&name, seq, 10), netresult_busy);
        const auto waited = clock_type::now() - start;
        EXPECT_GE(waited, 10ms) << "round " << round << ": "
                                << std::chrono::duration<double, std::milli>(waited).count() << " ms";
    }
    // Frees the callback and then waits without a limit, so the delivery is done with l and
    // release before this frame ends.
    release = true;
    EXPECT_EQ(nettopic_wait_delivered_for(&name, seq, NETTOPIC_WAIT_FOREVER), netresult_ok);
}

// Two publishers: one takes its number and then copies a large payload,
// while the other keeps publishing small messages. A wait for the first one's
// number returns only once its own message is delivered, however many higher
// numbers the other publisher got in the meantime.
TEST_P(topic_test, a_wait_with_two_publishers_returns_only_after_its_own_message)
{
    std::atomic<bool> open{false};
    std::mutex lock;
    std::vector<uint64_t> delivered;
    listener l;
    l.also = [&](const netqueue_entry* m) {
        // Only the large message, type 2, is held back until open is set; the small ones of type 1
        // pass straight through.
        if (m->type == 2)
            while (!open.load())
                std::this_thread::sleep_for(1ms);
        uint64_t seq = 0;
        // Reads the number back out of the sender name. A failed ASSERT here leaves the lambda,
        // not the test.
        ASSERT_EQ(netseq_parse(&seq, &m->sender), 0);
        std::lock_guard<std::mutex> g(lock);
        delivered.push_back(seq);
    };
    ASSERT_NE(subscribe(&l), 0u);
    std::atomic<bool> big_done{false};
    std::atomic<uint32_t> small{0};
    std::atomic<uint64_t> last_small{0};
    std::thread other([&] {
        while (!big_done.load()) {
            const uint64_t s = publish("small", 1);
            EXPECT_NE(s, 0u);
            // No compare-and-swap is needed to keep the maximum, because this thread alone writes
            // last_small.
            if (s > last_small.load())
                last_small.store(s);
            small.fetch_add(1);
        }
    });
    // Makes sure the other publisher is really running before the large message is sent; otherwise
    // the two might not overlap at all.
    const bool started = eventually([&] { return small.load() > 0; }, 20000ms);
    // 8u << 20 is 8,388,608 bytes, so the copy takes long enough for the other thread to be given
    // numbers in the meantime.
    const std::string payload(8u << 20, 'b');
    // If the other thread never got going, nothing is published here and the test fails further
    // down. It must not return at this point, as destroying a thread that has not been joined ends
    // the program.
    const uint64_t seq = started ? publish(payload, 2) : 0;
    big_done = true;
    other.join();
    ASSERT_TRUE(started) << "the other publisher never published";
    ASSERT_NE(seq, 0u);
    // Its subscriber holds the message back, so it is not delivered yet.
    const int32_t early = nettopic_wait_delivered_for(&name, seq, 100);
    bool seen;
    {
        std::lock_guard<std::mutex> g(lock);
        seen = std::find(delivered.begin(), delivered.end(), seq) != delivered.end();
    }
    // EXPECT rather than ASSERT, because the test has to go on to open the gate: the blocked
    // callback still refers to variables of this frame.
    EXPECT_EQ(early, netresult_busy) << "the wait returned before the message was delivered";
    EXPECT_FALSE(seen);
    open = true;
    // Either number may be the higher one, depending on who published last. Waiting for the larger
    // covers both messages and everything numbered below them.
    ASSERT_EQ(nettopic_wait_delivered(&name, std::max(seq, last_small.load())), netresult_ok);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_NE(std::find(delivered.begin(), delivered.end(), seq), delivered.end());
    EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end())) << "delivered in the order of their numbers";
}

TEST_P(topic_test, unknown_topics_and_bad_input)
{
    netxid other = named("no.such.topic");
    listener l;
    // A complete spec, so that the refusal for the other topic can only come from its name.
    netcallback_spec spec = netcallback_make(&listen_cb, &l);
    nettopic_message m{1, 0, 1, "x"};
    EXPECT_EQ(nettopic_publish(&other, &m), 0u);
    EXPECT_EQ(nettopic_subscribe(&other, &spec), 0u);
    EXPECT_EQ(nettopic_wait_delivered(&other, 1), netresult_failed);
    nettopic_unsubscribe(&other, 1);

    EXPECT_EQ(nettopic_publish(nullptr, &m), 0u);
    EXPECT_EQ(nettopic_publish(&name, nullptr), 0u);
    // A null payload is refused here because the length is 4; with length 0 it is accepted, as
    // messages_carry_the_sequence_name_and_payload shows.
    nettopic_message no_data{1, 0, 4, nullptr};
    EXPECT_EQ(nettopic_publish(&name, &no_data), 0u);
    EXPECT_EQ(nettopic_subscribe(nullptr, &spec), 0u);
    EXPECT_EQ(nettopic_subscribe(&name, nullptr), 0u);
    netcallback_spec no_callback{};
    EXPECT_EQ(nettopic_subscribe(&name, &no_callback), 0u);
    EXPECT_EQ(nettopic_wait_delivered(nullptr, 1), netresult_failed);
    nettopic_unsubscribe(nullptr, 1);
    // 0 is what subscribe returns on failure, so a caller may pass that result on without checking
    // it first.
    nettopic_unsubscribe(&name, 0);
    nettopic_unsubscribe(&name, 12345); // unknown key: nothing removed
    nettopic_remove(nullptr);
    nettopic_remove(&other);

    nettopic_desc d{};
    // The name alone decides: this description differs from the one SetUp used, and the answer is
    // still that the topic exists.
    EXPECT_EQ(nettopic_create(&name, &d), netresult_exists);
    EXPECT_EQ(nettopic_create(nullptr, &d), netresult_bad_argument);
    EXPECT_EQ(nettopic_create(&other, nullptr), netresult_bad_argument);
    netxid zero{};
    EXPECT_EQ(nettopic_create(&zero, &d), netresult_bad_argument);
    d.pool_name = named("no.such.pool");
    // Name and description are well formed here, so the answer is netresult_refused for the
    // missing pool rather than netresult_bad_argument.
    EXPECT_EQ(nettopic_create(&other, &d), netresult_refused);
    EXPECT_EQ(nettopic_registry_create(), netresult_failed); // exists already
}

TEST_P(topic_test, unsubscribing_inside_the_callback_returns_at_once)
{
    listener l;
    // Atomic because the test thread stores it after subscribe returns, while the hook reads it on
    // the delivering thread.
    std::atomic<uint64_t> key{0};
    std::atomic<bool> returned{false};
    l.also = [&](const netqueue_entry*) {
        // True during the first message only, since listen_cb raises calls after the hook has
        // returned.
        if (l.calls.load() == 0) {
            nettopic_unsubscribe(&name, key.load());
            returned = true;
        }
    };
    key = subscribe(&l);
    ASSERT_NE(key.load(), 0u);
    // The key is stored before this publish, so the hook finds it. Message "a" makes the listener
    // leave, and "b" then meets no subscriber, which leaves calls at 1 even though both were
    // delivered.
    publish("a");
    uint64_t last = publish("b");
    ASSERT_EQ(nettopic_wait_delivered(&name, last), netresult_ok);
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(l.calls.load(), 1u);
}

TEST_P(topic_test, a_subscriber_leaving_inside_its_callback_does_not_hide_the_others)
{
    // The leaving subscriber gets a new random key; the walk must still reach
    // every subscriber after the key it had.
    for (int round = 0; round < 20; ++round) {
        listener first, second, third;
        std::atomic<uint64_t> key{0};
        // Needs no guard against a second call, since a single message is published in each round.
        first.also = [&](const netqueue_entry*) { nettopic_unsubscribe(&name, key.load()); };
        key = subscribe(&first);
        uint64_t k2 = subscribe(&second);
        uint64_t k3 = subscribe(&third);
        ASSERT_TRUE(key.load() && k2 && k3);
        uint64_t last = publish("x");
        ASSERT_EQ(nettopic_wait_delivered(&name, last), netresult_ok);
        EXPECT_EQ(first.calls.load(), 1u);
        EXPECT_EQ(second.calls.load(), 1u) << "round " << round;
        EXPECT_EQ(third.calls.load(), 1u) << "round " << round;
        // These two must leave before the round ends, because their listeners are locals of the
        // loop body; the first one has already removed itself.
        nettopic_unsubscribe(&name, k2);
        nettopic_unsubscribe(&name, k3);
    }
}

TEST_P(topic_test, removing_a_topic_drops_undelivered_messages)
{
    listener l;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    l.also = [&](const netqueue_entry*) {
        inside = true;
        while (!release.load())
            std::this_thread::sleep_for(1ms);
    };
    ASSERT_NE(subscribe(&l), 0u);
    // The queue that delivers the topic's messages, watched by the releaser
    // below (it lives until the blocked delivery has returned).
    netqueue* queue = nullptr;
    {
        nettable* registry = nettopic_registry();
        // The live lookup takes a reader hold on the registry, which nettable_release_reader gives
        // back once the queue pointer has been copied out.
        auto* topic = reinterpret_cast<nettopic*>(nettable_find_live(registry, name.raw));
        ASSERT_NE(topic, nullptr);
        queue = topic->mailbox->queue;
        nettable_release_reader(registry);
    }
    // Measured with the topic and its subscriber in place but before any message, so messages left
    // behind would show up as extra use at the end.
    uint64_t used = netpool_used(netpool_default());
    publish("first");
    // Once the callback is known to be stuck on the first message, the five that follow must pile
    // up behind it.
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(publish("later"), 0u);
    nettopic_remove(&name);
    EXPECT_EQ(publish("gone"), 0u);
    EXPECT_EQ(nettopic_wait_delivered(&name, 1), netresult_failed);
    // Messages queued for a removed topic may still go out until its
    // destruction stops the queue; the blocked delivery returns only after
    // that, so what it drops is every message behind it.
    std::atomic<bool> stopped{false};
    // This has to be a second thread: the test thread is about to block in
    // nettopic_registry_destroy, which cannot finish while the callback is still waiting for
    // release.
    std::thread releaser([&] {
        // If the queue does not stop in time, eventually gives false and the callback is released
        // all the same, so the test fails instead of hanging.
        stopped = eventually([&] { return queue->running.load() == 0; });
        release = true;
    });
    // Waits until every topic is collected, the removed one included.
    nettopic_registry_destroy();
    releaser.join();
    EXPECT_TRUE(stopped) << "destroying the registry did not stop the removed topic's queue";
    // Of the six messages accepted, only the first reached the listener; the five queued behind it
    // were dropped.
    EXPECT_EQ(l.calls.load(), 1u);
    // Less than the first reading is fine, because the topic and its subscription, counted in that
    // reading, may have been freed too.
    EXPECT_LE(netpool_used(netpool_default()), used);
    ASSERT_EQ(nettopic_registry_create(), netresult_ok); // for the fixture's tear-down
}

TEST_P(topic_test, the_name_is_free_again_after_remove)
{
    nettopic_remove(&name);
    // Left zeroed in both modes, so the second topic does not depend on the test parameter as the
    // first one did.
    nettopic_desc d{};
    ASSERT_EQ(nettopic_create(&name, &d), netresult_ok); // own pool, own thread
    listener l;
    ASSERT_NE(subscribe(&l), 0u);
    uint64_t seq = publish("again");
    ASSERT_EQ(nettopic_wait_delivered(&name, seq), netresult_ok);
    ASSERT_TRUE(eventually([&] { return l.calls.load(std::memory_order_acquire) == 1; }));
}

// Several publishers at once: every subscriber gets every message, each
// publisher's in its own order.
struct order_check {
    static constexpr uint32_t publishers = 4;
    // The index expected next from each publisher. Plain integers will do, as one subscriber's
    // calls come one after another and the test reads them after seeing total.
    uint32_t next[publishers] = {};
    std::atomic<uint32_t> total{0};
    std::atomic<uint32_t> wrong{0};
};

// The subtype tells which publisher sent the message and the payload holds its running index. On a
// mismatch the expected index stays put: if 3 is expected and 4 arrives, 4 is counted as wrong and
// so is each later one, so a single gap cannot go unnoticed.
int order_cb(const netqueue_entry* message, void** words)
{
    auto* c = static_cast<order_check*>(words[0]);
    uint32_t index = 0;
    // Copied with memcpy, so the payload need not be aligned for a uint32_t.
    std::memcpy(&index, message->payload, sizeof index);
    uint32_t p = message->subtype;
    if (p >= order_check::publishers || index != c->next[p])
        c->wrong.fetch_add(1);
    else
        ++c->next[p];
    c->total.fetch_add(1, std::memory_order_release);
    return 0;
}

TEST_P(topic_test, many_publishers_reach_every_subscriber_in_order)
{
    // With four publishers, each subscriber should count 40000 messages in thread mode and 20000
    // in scheduler mode.
    const uint32_t each = GetParam() == drain_mode::thread ? 10000 : 5000;
    order_check checks[3];
    for (auto& c : checks) {
        netcallback_spec spec = netcallback_make(&order_cb, &c);
        ASSERT_NE(nettopic_subscribe(&name, &spec), 0u);
    }
    // Sized before the threads start and written one element per thread, so it needs no lock; it
    // is read after the joins.
    std::vector<uint64_t> last(order_check::publishers);
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < order_check::publishers; ++p)
        threads.emplace_back([&, p] {
            for (uint32_t i = 0; i < each; ++i) {
                // The payload is the loop variable itself, which changes on the next pass.
                // Receiving the right indexes thus also shows that publish copied it.
                nettopic_message m{1, p, sizeof i, &i};
                uint64_t seq = nettopic_publish(&name, &m);
                ASSERT_NE(seq, 0u);
                last[p] = seq;
            }
        });
    for (auto& t : threads)
        t.join();
    for (uint64_t seq : last)
        ASSERT_EQ(nettopic_wait_delivered(&name, seq), netresult_ok);
    for (auto& c : checks) {
        ASSERT_TRUE(eventually([&] { return c.total.load() == order_check::publishers * each; }, 20000ms));
        EXPECT_EQ(c.wrong.load(), 0u);
        for (uint32_t n : c.next)
            EXPECT_EQ(n, each);
    }
}

// Subscribers come and go while messages flow; once unsubscribe has
// returned, the callback is never called again.
struct churner {
    // Set after unsubscribe has returned. The release store and the acquire load in churn_cb
    // ensure that a call seeing it set really came too late, and such calls are counted in late.
    std::atomic<bool> gone{false};
    std::atomic<uint32_t> late{0};
    std::atomic<uint32_t> calls{0};
};

int churn_cb(const netqueue_entry*, void** words)
{
    auto* c = static_cast<churner*>(words[0]);
    if (c->gone.load(std::memory_order_acquire))
        c->late.fetch_add(1);
    c->calls.fetch_add(1);
    return 0;
}

// Leaves from inside its own callback from the third message on (once its
// key is known: messages can arrive before subscribe has returned it).
struct self_remover {
    netxid topic;
    std::atomic<uint64_t> key{0};
    std::atomic<uint32_t> calls{0};
    // Zero until the removal, so it also serves as the mark that the subscriber has already left.
    std::atomic<uint32_t> calls_at_removal{0};
};

// Example: if the key becomes known before the fifth message, calls three and four pass by with a
// key of 0, the fifth unsubscribes and calls_at_removal becomes 5. From then on calls must stay at
// 5 as well.
int self_remove_cb(const netqueue_entry*, void** words)
{
    auto* s = static_cast<self_remover*>(words[0]);
    uint32_t n = s->calls.fetch_add(1) + 1;
    uint64_t key = s->key.load();
    if (n >= 3 && key && !s->calls_at_removal.load()) {
        nettopic_unsubscribe(&s->topic, key);
        s->calls_at_removal = n;
    }
    return 0;
}

TEST_P(topic_test, unsubscribing_during_delivery_is_safe)
{
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        uint32_t i = 0;
        while (!stop.load()) {
            nettopic_message m{1, 0, sizeof i, &i};
            nettopic_publish(&name, &m);
            ++i;
            // Yields after every 64 messages, to let the delivering and subscribing threads in
            // between.
            if ((i & 63) == 0)
                std::this_thread::yield();
        }
    });
    std::atomic<uint32_t> late{0};
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t)
        churners.emplace_back([&] {
            for (int round = 0; round < 60; ++round) {
                churner c;
                netcallback_spec spec = netcallback_make(&churn_cb, &c);
                uint64_t key = nettopic_subscribe(&name, &spec);
                ASSERT_NE(key, 0u);
                // Each subscription hears the flood before it leaves, so that
                // every unsubscribe lands while deliveries run, however late
                // a loaded machine lets the first one come.
                EXPECT_TRUE(eventually([&] { return c.calls.load() > 0; }, 10000ms)) << "round " << round;
                std::this_thread::sleep_for(std::chrono::microseconds(200 + 50 * round % 7));
                nettopic_unsubscribe(&name, key);
                c.gone.store(true, std::memory_order_release);
                // Gives a late call time to show itself while c still exists, before its count is
                // added up and the round ends.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                late += c.late.load();
            }
        });
    // Built at its final size, because the elements hold atomics and cannot be moved, and the
    // subscriptions keep their addresses.
    std::vector<self_remover> removers(20);
    for (auto& r : removers) {
        r.topic = name;
        netcallback_spec spec = netcallback_make(&self_remove_cb, &r);
        // The flood is already running, so the callback may be called several times before this
        // assignment stores the key.
        r.key = nettopic_subscribe(&name, &spec);
        ASSERT_NE(r.key.load(), 0u);
    }
    for (auto& t : churners)
        t.join();
    uint64_t seq = publish("end");
    stop = true;
    publisher.join();
    ASSERT_EQ(nettopic_wait_delivered(&name, seq), netresult_ok);
    // Published after the flood has been joined, so it comes behind the last flood message. Once
    // it is delivered, a remover that was still being called would show more calls than at its
    // removal.
    uint64_t final_seq = publish("after");
    ASSERT_EQ(nettopic_wait_delivered(&name, final_seq), netresult_ok);
    EXPECT_EQ(late.load(), 0u);
    for (auto& r : removers) {
        EXPECT_NE(r.calls_at_removal.load(), 0u);
        EXPECT_EQ(r.calls.load(), r.calls_at_removal.load());
    }
}

} // namespace
