// labels: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/event_queue.h"

using namespace std::chrono_literals;

namespace {

// Each call makes a separate buffer that differs only in its code, which is what the journal later
// shows.
std::shared_ptr<ZTBuffer> item(int32_t code)
{
    auto b = std::make_shared<ZTBuffer>();
    b->code = code;
    return b;
}

// The order in which every listener saw every item, across listeners.
struct Journal {
    // Guards entries, which the delivering thread writes while the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> entries;

    // Joins name and code into one string, so listener "a" receiving item 99 leaves "a99".
    void add(const std::string& who, int32_t code)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            entries.push_back(who + std::to_string(code));
        }
        // Notifies after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        changed.notify_all();
    }
    // Waits (at most 10 s) until n entries stand; returns a copy.
    std::vector<std::string> wait_for(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A timeout is not reported: the caller gets whatever has arrived, and its comparison then
        // shows the incomplete list. If n entries already stand it returns at once, so it cannot
        // prove that nothing more will come.
        changed.wait_for(lock, 10s, [&] { return entries.size() >= n; });
        return entries;
    }
};

// Writes each item to the journal first and runs the hook afterwards, both on the thread that
// delivers. A test woken by the journal may therefore still be ahead of the hook's effects. The
// journal is held by reference and must outlive the recorder.
class QueueRecorder : public IZTAsyncQueue {
public:
    QueueRecorder(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
    void on_item(std::shared_ptr<ZTBuffer> b) override
    {
        journal_.add(name_, b->code);
        // Calling an empty std::function throws, and most recorders have no hook.
        if (hook)
            hook(b->code);
    }
    // Not guarded by a lock, so set it before the queue starts or after a stop has returned.
    std::function<void(int32_t)> hook;

private:
    Journal& journal_;
    std::string name_;
};

using Strings = std::vector<std::string>;

// Yields between checks instead of sleeping, so short-lived conditions are noticed quickly. The
// condition is tested before the deadline, hence at least once, and has to do its own locking when
// it reads shared data.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(ZTBuffer, OwnsItsPayload)
{
    // Null source and null data with length zero are accepted and give an all-zero source and an
    // empty payload.
    ZTBuffer empty(nullptr, 7, 3, nullptr, 0);
    EXPECT_TRUE(empty.payload.empty());
    EXPECT_EQ(empty.code, 7);
    EXPECT_EQ(empty.subtype, 3);
    EXPECT_EQ(empty.source, (std::array<uint8_t, 32>{}));

    uint8_t source[32];
    for (int i = 0; i < 32; ++i)
        source[i] = static_cast<uint8_t>(i + 1);
    const uint8_t data[] = {1, 2, 3};
    ZTBuffer a(source, 0x8102, 5, data, sizeof data);
    ZTBuffer b = a;
    // Changing the copy must leave a's payload at 1, 2, 3; a shared payload would show the 9 in
    // both.
    b.payload[0] = 9;
    EXPECT_EQ(a.payload, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(b.source[31], 32);
    EXPECT_EQ(b.code, 0x8102);
    ZTBuffer value(std::vector<uint8_t>{4, 5});
    EXPECT_EQ(value.code, 0);
    EXPECT_EQ(value.payload, (std::vector<uint8_t>{4, 5}));
}

// Items posted before start come in the first batch, each listener in
// posting order, every listener seeing item n before any sees n + 1; an item
// posted from on_item waits for a later batch.
TEST(ZTAsyncQueue, FirstBatchInOrderAcrossListeners)
{
    Journal journal;
    ZTAsyncQueue queue;
    auto a = std::make_shared<QueueRecorder>(journal, "a");
    auto b = std::make_shared<QueueRecorder>(journal, "b");
    // Runs inside delivery, so posting from on_item must not block. Item 99 is posted while b has
    // yet to see item 0, and still comes after b3.
    a->hook = [&](int32_t code) {
        if (code == 0)
            queue.post(item(99));
    };
    // Subscription order decides who sees an item first, hence a before b in each pair below.
    queue.subscribe(a);
    queue.subscribe(b);
    for (int32_t i = 0; i < 4; ++i)
        queue.post(item(i));
    queue.start();
    EXPECT_EQ(journal.wait_for(10), (Strings{"a0", "b0", "a1", "b1", "a2", "b2", "a3", "b3", "a99", "b99"}));
    queue.stop();
}

// An item posted for later comes no earlier than its delay, after what was
// posted before it came due, and in the order the items come due; one that
// a stop finds not yet due comes after the next start.
TEST(ZTAsyncQueue, ItemsPostedForLaterComeOnceDueInTheOrderTheyComeDue)
{
    Journal journal;
    ZTAsyncQueue queue;
    auto a = std::make_shared<QueueRecorder>(journal, "a");
    // Guards the map of arrival times, which the hook fills on the worker thread.
    std::mutex mutex;
    std::map<int32_t, std::chrono::steady_clock::time_point> came;
    a->hook = [&](int32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        came[code] = std::chrono::steady_clock::now();
    };
    queue.subscribe(a);
    queue.start();
    // Taken before the items are posted, so the measured waits can only come out longer than the
    // real ones and the lower bounds below hold.
    const auto posted = std::chrono::steady_clock::now();
    // The longest delay is posted first and the undelayed item last, so delivery in posting order
    // would give 3, 2, 1 and fail.
    queue.post_after(item(3), 300ms);
    queue.post_after(item(2), 150ms);
    queue.post(item(1));
    EXPECT_EQ(journal.wait_for(3), (Strings{"a1", "a2", "a3"}));
    // The journal has an item before the hook has stamped it.
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return came.size() == 3;
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only lower bounds are checked, as a busy machine may deliver late.
        EXPECT_GE(came[2] - posted, 150ms);
        EXPECT_GE(came[3] - posted, 300ms);
    }

    queue.post_after(item(4), 200ms);
    queue.stop();
    // Sleeps past the 200 ms delay with no worker, so item 4 falls due while the queue is stopped.
    std::this_thread::sleep_for(300ms);
    // Three entries already stand, so this returns at once with the current list; a delivery
    // during the stop would make it four.
    EXPECT_EQ(journal.wait_for(3).size(), 3u) << "an item came while no worker ran";
    queue.start();
    EXPECT_EQ(journal.wait_for(4), (Strings{"a1", "a2", "a3", "a4"}));
    queue.stop();
}

TEST(ZTAsyncQueue, DoubleSubscriptionAndSingleRemoval)
{
    Journal journal;
    ZTAsyncQueue queue;
    auto a = std::make_shared<QueueRecorder>(journal, "a");
    auto stranger = std::make_shared<QueueRecorder>(journal, "s");
    // A second subscription of the same listener is kept, so each item reaches it twice.
    queue.subscribe(a);
    queue.subscribe(a);
    // Removing a listener that was never subscribed must leave the others alone.
    queue.unsubscribe(stranger);
    queue.start();
    queue.post(item(1));
    EXPECT_EQ(journal.wait_for(2), (Strings{"a1", "a1"}));
    // Takes away one of the two subscriptions, so item 2 arrives once.
    queue.unsubscribe(a);
    queue.post(item(2));
    EXPECT_EQ(journal.wait_for(3), (Strings{"a1", "a1", "a2"}));
    queue.stop();
}

// Subscribing or unsubscribing during a batch takes effect with the next one.
TEST(ZTAsyncQueue, ChangesDuringBatchCountFromNext)
{
    Journal journal;
    ZTAsyncQueue queue;
    auto a = std::make_shared<QueueRecorder>(journal, "a");
    auto b = std::make_shared<QueueRecorder>(journal, "b");
    // Item 0 swaps a for b in the middle of the batch. Item 1 belongs to the same batch and still
    // goes to a, while item 5 goes to b alone.
    a->hook = [&](int32_t code) {
        if (code == 0) {
            queue.subscribe(b);
            queue.unsubscribe(a);
            queue.post(item(5));
        }
    };
    queue.subscribe(a);
    queue.post(item(0));
    queue.post(item(1));
    queue.start();
    EXPECT_EQ(journal.wait_for(3), (Strings{"a0", "a1", "b5"}));
    queue.stop();
}

TEST(ZTAsyncQueue, StopWhenIdleIsPromptAndRestartDeliversItemsPostedMeanwhile)
{
    Journal journal;
    ZTAsyncQueue queue;
    auto a = std::make_shared<QueueRecorder>(journal, "a");
    queue.subscribe(a);
    // Stops right after each start, so the repeated rounds can catch the worker at different
    // points of its startup.
    for (int round = 0; round < 20; ++round) {
        queue.start();
        auto begin = std::chrono::steady_clock::now();
        queue.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    }
    queue.stop(); // a second stop finds no worker
    queue.post(item(1));
    queue.post(item(2));
    // Read without the journal's lock, which is fine because no worker runs after the stop.
    EXPECT_TRUE(journal.entries.empty());
    queue.start();
    EXPECT_EQ(journal.wait_for(2), (Strings{"a1", "a2"}));
    queue.stop();
}

// A stop during a batch lets the running on_item finish and drops the rest of
// the batch; items left undelivered are not handed out by a later start.
TEST(ZTAsyncQueue, StopDuringBatchFinishesCurrentItemAndDropsTheRest)
{
    Journal journal;
    ZTAsyncQueue queue;
    auto a = std::make_shared<QueueRecorder>(journal, "a");
    // The first latch tells the test that the worker is inside on_item; the second holds it there
    // until the stop has been requested.
    std::latch entered(1), release(1);
    a->hook = [&](int32_t code) {
        if (code == 0) {
            entered.count_down();
            release.wait();
        }
    };
    queue.subscribe(a);
    for (int32_t i = 0; i < 3; ++i)
        queue.post(item(i));
    queue.start();
    entered.wait();
    // Needs its own thread: stop waits for the running on_item, which waits for release, so
    // calling it here would never return.
    std::thread stopper([&] { queue.stop(); });
    // Waits until the stop has taken hold before releasing the worker, which could otherwise go on
    // to item 1.
    ASSERT_TRUE(wait_until([&] { return !queue.is_running(); }));
    release.count_down();
    stopper.join();
    EXPECT_EQ(journal.wait_for(1), (Strings{"a0"}));

    // The worker has ended once stopper is joined, so the hook can be replaced without a lock.
    a->hook = nullptr;
    queue.post(item(7));
    queue.start();
    // a7 directly after a0 shows that items 1 and 2 are gone for good.
    EXPECT_EQ(journal.wait_for(2), (Strings{"a0", "a7"}));
    queue.stop();
}

// Stopping from the worker would mean waiting for itself, so stop throws
// resource_deadlock_would_occur and the queue stays usable for the regular stop below.
TEST(ZTAsyncQueue, StopOnWorkerThreadFails)
{
    Journal journal;
    ZTAsyncQueue queue;
    auto a = std::make_shared<QueueRecorder>(journal, "a");
    std::atomic<int> caught{0};
    a->hook = [&](int32_t) {
        try {
            queue.stop();
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::resource_deadlock_would_occur)
                caught = 1;
        }
    };
    queue.subscribe(a);
    queue.start();
    queue.post(item(1));
    journal.wait_for(1);
    // Returns only after the running on_item has finished, so caught has its final value when it
    // is checked.
    queue.stop();
    EXPECT_EQ(caught, 1);
}

TEST(ZTAsyncQueue, DestroyingARunningQueueStopsIt)
{
    Journal journal;
    auto a = std::make_shared<QueueRecorder>(journal, "a");
    {
        ZTAsyncQueue queue;
        queue.subscribe(a);
        queue.start();
        queue.post(item(1));
        journal.wait_for(1);
    }
    // The queue's destructor has run by now; journal and listener are declared outside the block
    // so that they outlive it.
    EXPECT_EQ(journal.entries, (Strings{"a1"}));
}

// Many posting threads: nothing lost, each thread's items in its own order.
TEST(ZTAsyncQueue, ConcurrentPostersLoseNothing)
{
    struct Counter : IZTAsyncQueue {
        std::mutex mutex;
        // One slot per posting thread, starting at -1 so that the first code, 0, passes as prev +
        // 1. The parentheses matter: braces around 4 and -1 would make a vector of two elements.
        std::vector<int32_t> last = std::vector<int32_t>(4, -1);
        std::atomic<int> total{0};
        bool ordered = true;
        void on_item(std::shared_ptr<ZTBuffer> b) override
        {
            std::lock_guard<std::mutex> lock(mutex);
            int32_t& prev = last[b->subtype];
            // Once false it stays false. After code 4 only 5 is accepted, so a gap, a repeat or a
            // swap within one thread's items shows.
            ordered = ordered && b->code == prev + 1;
            prev = b->code;
            ++total;
        }
    };
    auto counter = std::make_shared<Counter>();
    ZTAsyncQueue queue;
    queue.subscribe(counter);
    queue.start();
    std::vector<std::thread> posters;
    // t is captured by value because the loop goes on changing it while the threads run.
    for (int32_t t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int32_t i = 0; i < 2000; ++i) {
                auto b = item(i);
                // Set before the post, since the worker may read the buffer as soon as it is
                // queued.
                b->subtype = t;
                queue.post(b);
            }
        });
    for (auto& p : posters)
        p.join();
    // 4 threads times 2000 items; a lost item keeps the total below 8000 and the wait runs into
    // its limit.
    EXPECT_TRUE(wait_until([&] { return counter->total == 8000; }));
    queue.stop();
    std::lock_guard<std::mutex> lock(counter->mutex);
    EXPECT_TRUE(counter->ordered);
}

TEST(ZTInitializer, OneOfEightRacingThreadsWins)
{
    for (int round = 0; round < 50; ++round) {
        // A new object for each round, because it can be won only once.
        ZTInitializer once;
        std::latch go(8);
        std::atomic<int> wins{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                // Holds each thread until all eight have arrived, so that the calls to initialize
                // fall as close together as possible.
                go.arrive_and_wait();
                if (once.initialize())
                    ++wins;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(wins, 1);
        EXPECT_FALSE(once.initialize());
    }
}

} // namespace
