// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/platform.h"
#include "platform/timer.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;


// What a probe task does when called, and what it saw.
struct probe {
    // Raised as the last touch of the probe in a call. A test that sees runs == n knows the n-th
    // call has done all its steps, though its worker may not have returned to the scheduler yet.
    std::atomic<int> runs{0};
    std::atomic<int> answer{0};
    std::atomic<int> self_rearms{0};     // re-arm itself with delay 0 this many times
    std::atomic<int> sleep_ms{0};        // stay in the callback this long
    // Set by the test; the callback clears it only if its cancel came back within 50 ms. Still
    // true after a run means that the cancel blocked.
    std::atomic<bool> cancel_self{false};
    std::atomic<int> past_rearms{0};     // re-arm itself to a time already past this many times
    std::atomic<bool> finished{false};   // set as the callback returns
    std::atomic<bool> started{false};
    std::atomic<bool> hold{false};       // stay in the callback while set
    std::mutex lock;
    // Guarded by lock, like ids, first_run and first_due. Both vectors grow together, so entry n
    // of each belongs to the same run.
    std::vector<uint64_t> threads;       // worker thread of each run
    std::vector<uint64_t> ids;           // task id of each run
    std::chrono::steady_clock::time_point first_run{};
    std::atomic<bool> note_due{false};   // note the task's due time as its first run begins
    // Stays 0 unless note_due was set before the first run and the task could be looked up.
    uint64_t first_due = 0;
    netxid scheduler{};
};

// One callback serves most tests: the probe's fields choose its steps. context[0] is the first
// pointer given in the netsched_callback, context[1] the second. The order is fixed: record the
// run, announce started, sleep or hold, act on the task itself, then publish finished and runs.
int probe_task(const netxid* scheduler, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    auto* p = static_cast<probe*>(context[0]);
    {
        std::lock_guard<std::mutex> g(p->lock);
        // An empty vector marks the first run, because this run's thread is pushed only further
        // down.
        if (p->threads.empty()) {
            p->first_run = std::chrono::steady_clock::now();
            if (p->note_due) {
                netsched* s = netsched_find(scheduler);
                if (netsched_task* task = netsched_task_get(s, task_id)) {
                    p->first_due = task->due;
                    // Pairs with the netsched_task_get above. With 0 as its last argument this
                    // call does not end the task: tests that go through such a pair still expect
                    // later runs.
                    netsched_task_cancel(s, task_id, 0);
                }
                netsched_release(s);
            }
        }
        p->threads.push_back(netplatform_thread_id());
        p->ids.push_back(task_id);
    }
    p->started = true;
    if (p->sleep_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(p->sleep_ms.load()));
    // Polls rather than blocks, so a test or TearDown ends the wait just by clearing the flag.
    // Until then the task occupies its worker.
    while (p->hold)
        std::this_thread::sleep_for(1ms);
    if (p->cancel_self) {
        netsched* s = netsched_find(scheduler);
        auto t0 = std::chrono::steady_clock::now();
        // The last argument 1 asks to wait for a running callback, which here is the caller
        // itself.
        netsched_task_cancel(s, task_id, 1);
        // Waiting for itself would never end; it must return at once.
        if (std::chrono::steady_clock::now() - t0 < 50ms)
            p->cancel_self = false;
        netsched_release(s);
    }
    if (p->past_rearms > 0) {
        // Lowered before the new due time is set, so the run that follows sees the smaller count
        // and the re-runs come to an end.
        --p->past_rearms;
        netsched* s = netsched_find(scheduler);
        netsched_task* task = netsched_task_get(s, task_id);
        // The 1 is a point on the scheduler's clock, not a delay. It lies in the past as soon as
        // the clock has gone beyond 1 ms.
        netsched_task_set_due(s, task, 1);
        netsched_task_cancel(s, task_id, 0);
        netsched_release(s);
    }
    if (p->self_rearms > 0) {
        // With self_rearms = 2, the first run leaves 1 and re-arms, the second leaves 0 and
        // re-arms, and the third finds 0 and stops: three runs in all.
        --p->self_rearms;
        netsched_task_rearm(scheduler, task_id, 0);
    }
    // Read before runs is raised. A probe on a test's stack may be gone as soon as the test sees
    // the new count, so nothing may touch p after that.
    int answer = p->answer;
    p->finished = true;
    ++p->runs;
    return answer;
}

// Gives each test a fresh registry with one scheduler, known by name. Tests reach it by that name,
// or through find() where they look at its inner sets.
struct sched_fixture : ::testing::Test {
    netxid name{};
    // Probes that outlive the test body, for tests whose tasks may still wait
    // on a hold flag or be due when a failed check ends the body early:
    // TearDown lets them go and stops the scheduler before they go.
    std::deque<probe> owned;

    void SetUp() override
    {
        // As runtime start does: the clock is set before any thread reads it.
        netclock_init();
        // The registry has to exist first: without one netsched_create answers -1, as the test
        // without a registry checks.
        ASSERT_EQ(netsched_registry_create(), netresult_ok);
        netxid_from_str(&name, "test.scheduler");
        ASSERT_EQ(netsched_create(&name), 0);
    }
    void TearDown() override
    {
        // Holds are cleared before anything is stopped. A callback looping on hold never returns
        // by itself, and a scheduler being destroyed waits for its running callbacks.
        for (probe& p : owned)
            p.hold = false;
        netsched_registry_destroy();
        EXPECT_EQ(netsched_registry(), nullptr);
    }

    // Returns the new task's id, or 0 if the scheduler refused it. Only the address of p goes into
    // the task, so p has to outlive its last run.
    uint64_t add(probe& p, uint64_t delay, const netxid* first = nullptr)
    {
        netsched_callback spec{probe_task, &p, nullptr};
        return netsched_task_add(&name, first, nullptr, delay, &spec);
    }
    probe& owned_probe(bool hold)
    {
        // A deque keeps references to earlier elements valid when it grows at the end. Tasks hold
        // these addresses, and a test may take several probes.
        probe& p = owned.emplace_back();
        p.hold = hold;
        return p;
    }
    // The scheduler record, for the few checks that look inside.
    netsched* find()
    {
        netsched* s = netsched_find(&name);
        netsched_release(s);
        return s;
    }
};

TEST_F(sched_fixture, ids_start_at_one_skip_used_ids_and_wrap_past_the_top)
{
    probe p;
    uint64_t a = add(p, NETSCHED_PARKED);
    uint64_t b = add(p, NETSCHED_PARKED);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    netsched* s = find();
    {
        // Adding a task also uses last_id, so a test changes it only under the scheduler's lock.
        std::lock_guard<std::mutex> g(*s->lock);
        // The next add takes the top value, and the one after it has to wrap.
        s->last_id = UINT64_MAX - 1;
    }
    EXPECT_EQ(add(p, NETSCHED_PARKED), UINT64_MAX);
    // Wraps to 1, which is taken, and 2, also taken: 3. Never 0.
    EXPECT_EQ(add(p, NETSCHED_PARKED), 3u);
    // Parked tasks have no due time that comes, so none of the four has run.
    EXPECT_EQ(p.runs.load(), 0);
}

TEST_F(sched_fixture, delay_zero_runs_promptly_and_parked_waits_for_a_rearm)
{
    // Due at once: its due time is the clock's reading as it was added, so
    // the dispatcher hands it out on its next pass, not after a tick.
    probe now_p, parked_p;
    // Set before the add, because a task with delay 0 may start before add() even returns.
    now_p.note_due = true;
    uint64_t id = add(now_p, 0);
    // Read after the add, so it can't be earlier than the clock reading the due time was taken
    // from. A due time pushed to a later tick could exceed it.
    const uint64_t added = nettime_mono_ms();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([&] { return now_p.runs.load() == 1; }));
    {
        std::lock_guard<std::mutex> g(now_p.lock);
        EXPECT_LE(now_p.first_due, added);
    }

    uint64_t parked = add(parked_p, NETSCHED_PARKED);
    ASSERT_NE(parked, 0u);
    // Absence can only be watched for a while: a parked task treated as due would normally have
    // run within these 50 ms.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(parked_p.runs.load(), 0);
    ASSERT_EQ(netsched_task_rearm(&name, parked, 0), 0);
    EXPECT_TRUE(eventually([&] { return parked_p.runs.load() == 1; }));
}

TEST_F(sched_fixture, timed_task_runs_after_its_delay)
{
    probe p;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_NE(add(p, 60), 0u);
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));
    std::lock_guard<std::mutex> g(p.lock);
    // One millisecond of slack covers a clock cut to whole milliseconds. If t0 is at 100.9 and the
    // scheduler reads 100, the due time is 160, only 59.1 ms after t0.
    EXPECT_GE(p.first_run - t0, 59ms) << "ran before its due time";
}

TEST_F(sched_fixture, answers_keep_or_remove_the_task)
{
    // (answer, task kept)
    const std::pair<int, bool> cases[] = {{0, true}, {5, true}, {1, false}, {-1, false}, {2, false}, {-100, false}};
    // The rule is neither the sign nor zero against non-zero: 0 and 5 keep the task, while 1, 2
    // and the negative answers remove it.
    for (auto [answer, kept] : cases) {
        probe p;
        p.answer = answer;
        uint64_t id = add(p, 0);
        ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; })) << answer;
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(p.runs.load(), 1) << "answer " << answer << " without re-arm must not run again";
        if (kept) {
            netsched* s = find();
            {
                std::lock_guard<std::mutex> g(*s->lock);
                // A kept task that did not re-arm sits in the parked set, which is searched by a
                // pointer to the id. A later re-arm can find it there.
                EXPECT_NE(nettree_find(s->parked, &id), nullptr) << "parked after answer " << answer;
            }
            ASSERT_EQ(netsched_task_rearm(&name, id, 0), 0) << answer;
            EXPECT_TRUE(eventually([&] { return p.runs.load() == 2; })) << answer;
            // The probe goes out of scope at the end of this round, so a kept task has to be
            // removed, and a callback still in progress waited for, first.
            netsched_task_cancel(s, id, 1);
        } else {
            // Polled because runs is raised inside the callback, before the scheduler has its
            // answer. A re-arm answers -1 once the id is no longer known.
            EXPECT_TRUE(eventually([&] { return netsched_task_rearm(&name, id, 0) == -1; })) << answer;
        }
    }
}

// A wake that comes while the callback runs is not lost when the callback
// answers 0 without re-arming (queue drains and collectors rely on it).
TEST_F(sched_fixture, rearm_during_the_callback_runs_it_again)
{
    // The hold makes the overlap certain: started is set before the hold loop, so the re-arm below
    // arrives while the callback is still inside.
    probe& p = owned_probe(true);
    uint64_t id = add(p, 0);
    ASSERT_TRUE(eventually([&] { return p.started.load(); }));
    ASSERT_EQ(netsched_task_rearm(&name, id, 0), 0);
    p.hold = false;
    EXPECT_TRUE(eventually([&] { return p.runs.load() == 2; }));
    std::this_thread::sleep_for(20ms);
    // The wake is spent by one extra run: the first call plus one makes 2, and nothing re-arms
    // after that.
    EXPECT_EQ(p.runs.load(), 2);
}

// Re-arms for now from many threads, which hand their tasks to workers
// straight away: every task runs after its last re-arm, and never on two
// workers at once.
struct busy_task {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<uint64_t> asked{0};  // re-arms made
    std::atomic<uint64_t> seen{0};   // re-arms made when its latest run began
};

// Detects overlap without a lock: fetch_add returns the earlier value, so anything but 0 means
// another worker is inside the same task.
int busy_run(const netxid*, uint64_t, const netxid*, const netxid*, void** context)
{
    auto* t = static_cast<busy_task*>(context[0]);
    if (t->inside.fetch_add(1) != 0)
        t->overlaps.fetch_add(1);
    // Taken on entry, so a re-arm counted after this point is not covered by this run and has to
    // bring about another.
    t->seen.store(t->asked.load());
    // Gives other threads a chance to run while inside is still raised, which makes an overlap
    // easier to catch.
    std::this_thread::yield();
    t->inside.fetch_sub(1);
    return 0;
}

TEST_F(sched_fixture, tasks_rearmed_for_now_from_many_threads_run_after_each_rearm_one_worker_at_a_time)
{
    // Sized once and never grown: the tasks keep the addresses of these elements, and atomics
    // can't be moved.
    std::vector<busy_task> tasks(8);
    std::vector<uint64_t> ids;
    for (auto& t : tasks) {
        netsched_callback spec{busy_run, &t, nullptr};
        ids.push_back(netsched_task_add(&name, nullptr, nullptr, NETSCHED_PARKED, &spec));
        ASSERT_NE(ids.back(), 0u);
    }
    std::vector<std::thread> rearming;
    for (int k = 0; k < 4; ++k)
        rearming.emplace_back([&] {
            for (int round = 0; round < 500; ++round)
                for (size_t i = 0; i < tasks.size(); ++i) {
                    // Counted before the re-arm is made, so the run it causes sees it. The other
                    // way round, the last run could store 1999 while asked ends at 2000, and the
                    // check below would never hold.
                    tasks[i].asked.fetch_add(1);
                    EXPECT_EQ(netsched_task_rearm(&name, ids[i], 0), 0);
                }
        });
    for (auto& r : rearming)
        r.join();
    for (size_t i = 0; i < tasks.size(); ++i) {
        // Each task gets 4 threads times 500 rounds, 2000 re-arms. Many may merge into one run, so
        // the check compares counts at the start of the latest run instead of counting runs.
        EXPECT_TRUE(eventually([&] { return tasks[i].seen.load() == tasks[i].asked.load(); }))
            << "task " << i << " never ran after its last re-arm: " << tasks[i].seen.load() << " of "
            << tasks[i].asked.load();
        EXPECT_EQ(tasks[i].overlaps.load(), 0) << "task " << i << " ran on two workers at once";
    }
    // A worker may still be inside a task's last run: the tasks go, each
    // waited for, before their records do.
    for (uint64_t id : ids)
        netsched_task_cancel_named(&name, id, 1);
}

TEST_F(sched_fixture, equal_deadlines_go_out_in_byte_order_of_ids)
{
    // Learn the first worker's thread.
    probe warm;
    // Answer 1 removes the task. The -1 from the re-arm below then shows that the scheduler has
    // dealt with the answer, not merely that the callback ran.
    warm.answer = 1;
    uint64_t warm_id = add(warm, 0);
    ASSERT_TRUE(eventually([&] { return netsched_task_rearm(&name, warm_id, 0) == -1; }));
    // Read without the probe's lock: the task has been removed, so no run can still be adding to
    // the vector.
    uint64_t first_worker = warm.threads[0];

    probe one, big;
    // Each callback stays busy for 30 ms, so the first worker can't finish one task and take the
    // other as well. The thread ids then tell which task was handed out first.
    one.sleep_ms = 30;
    big.sleep_ms = 30;
    netsched* s = find();
    {
        std::lock_guard<std::mutex> g(*s->lock);
        // Ids count on from last_id: 0 gives 1, free again since the warm-up task is gone, and 255
        // below gives 256.
        s->last_id = 0;
    }
    uint64_t id1 = add(one, NETSCHED_PARKED);
    {
        std::lock_guard<std::mutex> g(*s->lock);
        s->last_id = 255;
    }
    uint64_t id256 = add(big, NETSCHED_PARKED);
    ASSERT_EQ(id1, 1u);
    ASSERT_EQ(id256, 256u);
    // One due time for both, so one dispatcher pass sees them together.
    uint64_t due = nettime_mono_ms() + 40;
    // Both records are fetched first so that the two due times can be set close together.
    // netsched_task_set_due takes a clock reading, not a delay, and 40 ms ahead leaves time to set
    // both before either is due.
    netsched_task* t1 = netsched_task_get(s, id1);
    netsched_task* t256 = netsched_task_get(s, id256);
    ASSERT_TRUE(t1 && t256);
    netsched_task_set_due(s, t1, due);
    netsched_task_set_due(s, t256, due);
    // Each call pairs with a netsched_task_get above. The last argument 0 leaves the tasks in
    // place, as both are expected to run below.
    netsched_task_cancel(s, id1, 0);
    netsched_task_cancel(s, id256, 0);
    ASSERT_TRUE(eventually([&] { return one.runs.load() == 1 && big.runs.load() == 1; }));
    // Id 256 (bytes 00 01 ...) sorts before id 1 (01 00 ...): it gets the
    // first idle worker, id 1 a new one.
    EXPECT_EQ(big.threads[0], first_worker);
    EXPECT_NE(one.threads[0], first_worker);
}

TEST_F(sched_fixture, self_rearm_with_delay_zero_reruns_on_the_same_worker)
{
    probe p;
    p.self_rearms = 2;
    add(p, 0);
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 3; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(p.runs.load(), 3);
    std::lock_guard<std::mutex> g(p.lock);
    // All three runs share one thread: a task that re-arms itself for now does not move to another
    // worker.
    EXPECT_EQ(p.threads[0], p.threads[1]);
    EXPECT_EQ(p.threads[1], p.threads[2]);
}

// A re-arm from its own callback to a time already past keeps the task on
// its worker (kept set) for an immediate re-run.
TEST_F(sched_fixture, kept_task_reruns_once_and_comes_back_on_another_threads_rearm)
{
    // The probe re-arms to 1 ms, which is only in the past once the clock
    // (0 at its first reading in this process) has gone beyond it.
    while (nettime_mono_ms() < 3)
        std::this_thread::sleep_for(1ms);
    probe p;
    // The first run lowers this to 0 and sets the past due time; the second finds 0 and leaves the
    // task alone. That makes exactly two runs.
    p.past_rearms = 1;
    uint64_t id = add(p, 0);
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(p.runs.load(), 2) << "parked by its due time after the re-run";
    {
        std::lock_guard<std::mutex> g(p.lock);
        EXPECT_EQ(p.threads[0], p.threads[1]) << "re-run on its own worker";
    }
    netsched* s = find();
    {
        std::lock_guard<std::mutex> g(*s->lock);
        uint64_t key = id;
        // The task is looked up in kept, not in parked as after a plain answer of 0. The re-arm
        // from this thread below has to reach it there too.
        EXPECT_NE(nettree_find(s->kept, &key), nullptr) << "stays in the kept set";
    }
    ASSERT_EQ(netsched_task_rearm(&name, id, 0), 0);
    EXPECT_TRUE(eventually([&] { return p.runs.load() == 3; }));
    // And parking it for good keeps it from running.
    ASSERT_EQ(netsched_task_rearm(&name, id, NETSCHED_PARKED), 0);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(p.runs.load(), 3);
}

TEST_F(sched_fixture, task_cancels_itself)
{
    probe p;
    p.cancel_self = true;
    uint64_t id = add(p, 0);
    ASSERT_TRUE(eventually([&] { return p.runs.load() == 1; }));
    // The probe clears the flag when the cancel is quick, so false is the good outcome.
    EXPECT_FALSE(p.cancel_self.load()) << "cancel with wait from its own callback did not return at once";
    // Cancelling from inside can't remove the task while its callback still runs, and the probe
    // answers 0, which alone would keep it. Removal follows the return, hence the polling.
    EXPECT_TRUE(eventually([&] { return netsched_task_rearm(&name, id, 0) == -1; })) << "removed after the callback";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(p.runs.load(), 1);
}

TEST_F(sched_fixture, cancel_with_wait_from_another_thread_waits_for_the_callback)
{
    probe p;
    // Long enough for the cancel to arrive while the callback still sleeps.
    p.sleep_ms = 80;
    uint64_t id = add(p, 0);
    ASSERT_TRUE(eventually([&] { return p.started.load(); }));
    netsched* s = netsched_find(&name);
    netsched_task_cancel(s, id, 1);
    EXPECT_TRUE(p.finished.load()) << "cancel returned while the callback still ran";
    netsched_release(s);
    // Asked once, without polling: a cancel that waited leaves no task behind when it returns.
    EXPECT_EQ(netsched_task_rearm(&name, id, 0), -1);
}

TEST_F(sched_fixture, extra_worker_comes_for_a_second_due_task_and_retires_when_idle)
{
    // A short expiry lets the extra worker retire within the test. It is set before any task
    // brings a second worker.
    ASSERT_EQ(netsched_set_idle_retire_ms(&name, 40), 0);
    netsched* s = find();
    EXPECT_EQ(netsched_worker_count(s), 1u);
    probe& a = owned_probe(true);
    probe& b = owned_probe(true);
    ASSERT_NE(add(a, 0), 0u);
    ASSERT_NE(add(b, 0), 0u);
    // Neither callback can return while held, so both having started means that two workers are
    // busy at once.
    ASSERT_TRUE(eventually([&] { return a.started.load() && b.started.load(); }));
    EXPECT_EQ(netsched_worker_count(s), 2u);
    a.hold = false;
    b.hold = false;
    ASSERT_TRUE(eventually([&] { return a.runs.load() == 1 && b.runs.load() == 1; }));
    EXPECT_NE(a.threads[0], b.threads[0]) << "both ran at once";
    // Idle past its expiry, the extra worker retires; the first one never.
    EXPECT_TRUE(eventually([&] { return netsched_worker_count(s) == 1; }, 1000ms));
    // More than twice the 40 ms expiry, so a first worker that also retired would show as a count
    // of 0.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(netsched_worker_count(s), 1u);
    // The remaining worker still takes tasks after its long idle time.
    probe& c = owned_probe(false);
    ASSERT_NE(add(c, 0), 0u);
    EXPECT_TRUE(eventually([&] { return c.runs.load() == 1; }));
}

TEST_F(sched_fixture, destroy_waits_for_running_tasks_and_drops_the_others)
{
    probe running, waiting;
    running.sleep_ms = 80;
    add(running, 0);
    add(waiting, NETSCHED_PARKED);
    ASSERT_TRUE(eventually([&] { return running.started.load(); }));
    // Returns only after the running callback has ended, so finished is checked at once. The
    // probes are locals and must not be reached by a task after this test.
    netsched_destroy(&name);
    EXPECT_TRUE(running.finished.load());
    EXPECT_EQ(waiting.runs.load(), 0);
    EXPECT_EQ(netsched_find(&name), nullptr);
    EXPECT_EQ(netsched_task_add(&name, nullptr, nullptr, 0, nullptr), 0u);
    // The name is free again at once.
    EXPECT_EQ(netsched_create(&name), 0);
    probe again;
    add(again, 0);
    EXPECT_TRUE(eventually([&] { return again.runs.load() == 1; }));
}

TEST_F(sched_fixture, create_refuses_zero_and_taken_names_and_identifiers_reach_the_task)
{
    netxid zero{};
    EXPECT_EQ(netsched_create(&zero), -1);
    EXPECT_EQ(netsched_create(&name), -1);
    EXPECT_EQ(netsched_create(nullptr), -1);

    struct seen {
        std::atomic<int> ok{0};
    } s;
    netxid first;
    netxid_from_str(&first, "first.id");
    // Captures nothing, so it converts to the plain function pointer the scheduler takes; its
    // result travels through ctx[0].
    auto check = [](const netxid* sched, uint64_t, const netxid* f, const netxid* sec, void** ctx) -> int {
        auto* st = static_cast<seen*>(ctx[0]);
        // The second identifier was given as null, yet the task receives a pointer to an empty
        // one, so a callback can read it without a null check.
        bool good = std::string(sched->printable) == "test.scheduler" && std::string(f->printable) == "first.id" &&
                    netxid_is_empty(sec->raw) && ctx[1] == reinterpret_cast<void*>(0x1234);
        // 0 means not run yet, 1 all as expected, -1 a mismatch. The wait below ends on either
        // result, and a mismatch fails at once instead of timing out.
        st->ok = good ? 1 : -1;
        return 1;
    };
    netsched_callback spec{check, &s, reinterpret_cast<void*>(0x1234)};
    ASSERT_NE(netsched_task_add(&name, &first, nullptr, 0, &spec), 0u);
    ASSERT_TRUE(eventually([&] { return s.ok.load() != 0; }));
    EXPECT_EQ(s.ok.load(), 1);
}

TEST_F(sched_fixture, deferred_calls_run_once_or_not_at_all)
{
    // Static so that the lambda can reach it without a capture and stay a plain function pointer.
    // It is reset below because a repeated run in the same process would find the old count.
    static std::atomic<int> calls{0};
    calls = 0;
    auto fn = [](netsched_deferred* record, void** context) {
        // The callback gets the address of the context inside its own record, with the last two
        // arguments of netsched_defer as its entries.
        EXPECT_EQ(context, &record->context);
        EXPECT_EQ(context[1], reinterpret_cast<void*>(7));
        ++calls;
    };
    netsched_deferred* soon = netsched_defer(&name, 10, fn, nullptr, reinterpret_cast<void*>(7));
    ASSERT_NE(soon, nullptr);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
    // The caller still holds the record after the call has run, and gives it up here. The cancel
    // also sets the caller's pointer to null.
    netsched_deferred_cancel(&soon);
    EXPECT_EQ(soon, nullptr);

    netsched_deferred* late = netsched_defer(&name, 2000, fn, nullptr, reinterpret_cast<void*>(7));
    ASSERT_NE(late, nullptr);
    // Cancelled long before its 2000 ms are up, so the count stays at 1.
    netsched_deferred_cancel(&late);
    EXPECT_EQ(late, nullptr);
    netsched_deferred_cancel(&late);
    netxid unknown;
    netxid_from_str(&unknown, "nobody");
    EXPECT_EQ(netsched_defer(&unknown, 0, fn, nullptr, nullptr), nullptr);
    EXPECT_EQ(netsched_defer(&name, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(calls.load(), 1);
}

// A table whose collector is a task on a scheduler.
struct counted {
    // Has to come first: the construct and destroy callbacks cast the nettable_item pointer
    // straight to counted.
    nettable_item hdr;
    std::atomic<int>* destroyed;
};

TEST_F(sched_fixture, table_collector_runs_as_a_task)
{
    std::atomic<int> destroyed{0};
    nettable_desc d{};
    d.item_size = sizeof(counted);
    d.flags = NETTABLE_TREE_INDEX;
    d.scheduler_name = name;
    // arg is the pointer passed to nettable_insert, here the shared counter, so each item knows
    // where to report its end.
    d.construct = [](nettable*, nettable_item* item, void* arg, void*) -> int {
        reinterpret_cast<counted*>(item)->destroyed = static_cast<std::atomic<int>*>(arg);
        return 0;
    };
    d.destroy = [](nettable*, nettable_item* item, void*) { ++*reinterpret_cast<counted*>(item)->destroyed; };
    nettable* t = nettable_create(&d);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t->collector_task, 0u);
    for (int i = 0; i < 20; ++i) {
        netxid n;
        netxid_format(&n, "item%d", i);
        ASSERT_EQ(nettable_insert(t, &n, nullptr, &destroyed, nullptr, 0), netresult_ok);
    }
    for (int i = 0; i < 10; ++i) {
        netxid n;
        netxid_format(&n, "item%d", i);
        nettable_remove(t, n.raw);
    }
    // Removal only takes an item out of the table; the collector task may destroy it later, so the
    // count is polled.
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 10; }));
    nettable_destroy(&t);
    // No polling here: destroying the table has also destroyed the other ten items by the time it
    // returns.
    EXPECT_EQ(destroyed.load(), 20);

    // A scheduler that is unknown cannot take the collector.
    netxid_from_str(&d.scheduler_name, "no.such.scheduler");
    EXPECT_EQ(nettable_create(&d), nullptr);
}

TEST(netsched_without_registry, every_call_answers)
{
    netxid n;
    netxid_from_str(&n, "x");
    // The probe pointer is null, which probe_task would dereference. Every add that uses this spec
    // must therefore be refused.
    netsched_callback spec{probe_task, nullptr, nullptr};
    EXPECT_EQ(netsched_registry(), nullptr);
    EXPECT_EQ(netsched_create(&n), -1);
    EXPECT_EQ(netsched_find(&n), nullptr);
    EXPECT_EQ(netsched_task_add(&n, nullptr, nullptr, 0, &spec), 0u);
    EXPECT_EQ(netsched_task_rearm(&n, 1, 0), -1);
    EXPECT_EQ(netsched_set_idle_retire_ms(&n, 10), -1);
    EXPECT_EQ(netsched_task_get(nullptr, 1), nullptr);
    EXPECT_EQ(netsched_worker_count(nullptr), 0u);
    // These calls return nothing to check; the test is that they come back without a registry or
    // with null arguments.
    netsched_destroy(&n);
    netsched_destroy(nullptr);
    netsched_release(nullptr);
    netsched_task_cancel(nullptr, 1, 1);
    netsched_cancel_all(nullptr);
    netsched_task_set_due(nullptr, nullptr, 0);
    netsched_registry_destroy();

    ASSERT_EQ(netsched_registry_create(), netresult_ok);
    EXPECT_EQ(netsched_registry_create(), netresult_already);
    ASSERT_EQ(netsched_create(&n), 0);
    EXPECT_EQ(netsched_task_add(&n, nullptr, nullptr, 1ull << 63, &spec), 0u) << "delay with the top bit";
    EXPECT_EQ(netsched_task_add(&n, nullptr, nullptr, 0, nullptr), 0u);
    netsched_callback empty{};
    EXPECT_EQ(netsched_task_add(&n, nullptr, nullptr, 0, &empty), 0u);
    EXPECT_EQ(netsched_task_add(nullptr, nullptr, nullptr, 0, &spec), 0u);
    EXPECT_EQ(netsched_task_rearm(&n, 0, 0), -1);
    EXPECT_EQ(netsched_task_rearm(&n, 99, 0), -1) << "unknown task";
    EXPECT_EQ(netsched_task_rearm(&n, 1, 1ull << 63), -1);
    EXPECT_EQ(netsched_set_idle_retire_ms(&n, 0), -1);
    netsched* s = netsched_find(&n);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(netsched_task_get(s, 99), nullptr);
    // Asking to wait for an id that is not there must return instead of waiting for a callback
    // that never comes.
    netsched_task_cancel(s, 99, 1);
    netsched_task_cancel(s, 0, 1);
    netsched_task_set_due(s, nullptr, 0);
    netsched_release(s);

    netxid formatted;
    // The name is the prefix followed by the pointer in upper-case hex, padded with zeros on the
    // left.
    netsched_format_name(&formatted, "536632B1338B48", reinterpret_cast<void*>(0xABCDEFull));
    EXPECT_STREQ(formatted.printable, "536632B1338B480000000000ABCDEF");
    EXPECT_EQ(netsched_format_name(nullptr, "x", nullptr), nullptr);
    netsched_registry_destroy();
}

TEST(netevent, auto_reset_wakes_one_wait)
{
    netevent* e = netevent_create();
    ASSERT_NE(e, nullptr);
    // Nothing has set the event, so the limit runs out and the wait reports netresult_nothing_now.
    EXPECT_EQ(netevent_wait_ms(e, 10), netresult_nothing_now);
    netevent_set(e);
    netevent_set(e); // a set event stays set once
    EXPECT_EQ(netevent_wait_ms(e, 0), netresult_ok);
    EXPECT_EQ(netevent_wait_ms(e, 0), netresult_nothing_now) << "the wait cleared it";
    // The delay lets the wait below begin before the event is set, so a sleeping waiter is woken
    // rather than one that finds it already set.
    std::thread setter([e] {
        std::this_thread::sleep_for(20ms);
        netevent_set(e);
    });
    EXPECT_EQ(netevent_wait(e), netresult_ok);
    setter.join();
    // A limit too large for the clock's arithmetic waits without one.
    netevent_set(e);
    EXPECT_EQ(netevent_wait_ms(e, UINT64_MAX), netresult_ok);
    netevent_destroy(&e);
    EXPECT_EQ(e, nullptr);
    netevent_destroy(&e);
    netevent_destroy(nullptr);
    netevent_set(nullptr);
    EXPECT_EQ(netevent_wait(nullptr), netresult_bad_argument);
    EXPECT_EQ(netevent_wait_ms(nullptr, 5), netresult_bad_argument);
}

// Timers.

struct ticks {
    std::atomic<int> count{0};
    std::atomic<int> sleep_ms{0};
    std::atomic<bool> in_callback{false};
    std::atomic<int64_t> first_tick_ns{0};
    std::mutex lock;          // hands self over to the timer thread
    nettimer* self = nullptr;
};

void count_tick(void** context)
{
    auto* t = static_cast<ticks*>(context[0]);
    // Raised first and lowered last, so a test can tell whether a destroy returned while the
    // callback was still inside.
    t->in_callback = true;
    int64_t expected = 0;
    // Stores the time only while the field is still 0, so later ticks leave the first one in
    // place.
    t->first_tick_ns.compare_exchange_strong(expected, std::chrono::steady_clock::now().time_since_epoch().count());
    if (t->sleep_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(t->sleep_ms.load()));
    ++t->count;
    t->in_callback = false;
}

TEST(nettimer, due_then_periodic_change_and_destroy)
{
    ticks t;
    void* ctx[2] = {&t, nullptr};
    auto t0 = std::chrono::steady_clock::now();
    nettimer* timer = nettimer_create(30, 10, count_tick, ctx);
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(eventually([&] { return t.count.load() >= 5; }, 1000ms));
    auto first = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t.first_tick_ns.load()));
    EXPECT_GE(first - t0, 30ms) << "not before its due time";
    // One-shot after a change.
    int before = t.count.load();
    ASSERT_EQ(nettimer_change(timer, 5, 0), netresult_ok);
    ASSERT_TRUE(eventually([&] { return t.count.load() > before; }));
    // Lets a tick already under way at the change finish before the count is taken; the second
    // sleep then has to pass without a new one.
    std::this_thread::sleep_for(60ms);
    int after = t.count.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(t.count.load(), after) << "period 0 fires once";
    // Destroy waits for a callback in progress.
    t.sleep_ms = 60;
    // Due at once and only once. sleep_ms was set before this, so the callback stays inside for 60
    // ms and the destroy below meets it there.
    ASSERT_EQ(nettimer_change(timer, 0, 0), netresult_ok);
    ASSERT_TRUE(eventually([&] { return t.in_callback.load(); }));
    nettimer_destroy(&timer);
    EXPECT_EQ(timer, nullptr);
    EXPECT_FALSE(t.in_callback.load());
    nettimer_destroy(&timer);
    nettimer_destroy(nullptr);
    EXPECT_EQ(nettimer_create(1, 1, nullptr, ctx), nullptr);
    EXPECT_EQ(nettimer_change(nullptr, 1, 1), netresult_bad_argument);
}

TEST(nettimer, a_callback_may_destroy_its_own_timer)
{
    static ticks t;
    auto destroy_self = [](void** context) {
        auto* tk = static_cast<ticks*>(context[0]);
        // The test holds this lock while it creates the timer and stores self, so even an early
        // first tick can't read self before it is set.
        std::lock_guard<std::mutex> g(tk->lock);
        ++tk->count;
        nettimer_destroy(&tk->self);
    };
    void* ctx[2] = {&t, nullptr};
    {
        std::lock_guard<std::mutex> g(t.lock);
        t.count = 0; // static, so that the timer thread's last look outlives the test: reset for a repeated run
        t.self = nettimer_create(5, 5, destroy_self, ctx);
        ASSERT_NE(t.self, nullptr);
    }
    ASSERT_TRUE(eventually([&] { return t.count.load() == 1; }));
    // With a period of 5 ms, a timer still alive would tick about eight times in this span.
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(t.count.load(), 1);
}

} // namespace
