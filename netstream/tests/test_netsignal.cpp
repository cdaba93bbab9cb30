// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/netsignal.h"
#include "runtime/nettime.h"
#include "runtime_fixture.h"

namespace {

using namespace std::chrono_literals;

// x starts without a value, so the whole name the tests compare by comes from what netxid_from_str
// writes.
netxid name_of(const std::string& text)
{
    netxid x;
    netxid_from_str(&x, text.c_str());
    return x;
}

// Callbacks that answer what they are told and note who ran.
struct signal_probe {
    // Guards calls, because emits on different threads can run answer_cb at the same moment. The
    // tests read calls without it only after the emits, and any thread they started, have
    // finished.
    std::mutex lock;
    std::vector<int> calls; // tag of each callback called, in order
};

// Handed to a connection by address and read back as words[0], so it must stay where it is for as
// long as an emit can reach that connection.
struct answerer {
    signal_probe* p;
    int tag;
    // 4 declines and leaves the emit's result as it was; the other values used here, 0 and
    // negative ones included, replace it.
    int32_t answer;
};

// Ignores the emitted arguments and logs its tag before answering, so p->calls shows the order of
// the calls even when each answer is overridden or declined.
int32_t answer_cb(uint32_t, const void*, uint64_t, uint64_t, uint64_t, void** words)
{
    auto* a = static_cast<answerer*>(words[0]);
    std::lock_guard<std::mutex> g(a->p->lock);
    a->p->calls.push_back(a->tag);
    return a->answer;
}

// The runtime is a member, so it is built before SetUp and destroyed after TearDown, and the
// registry exists only inside its lifetime.
struct signal_fixture : ::testing::Test {
    netruntime_for_tests runtime;
    netxid name = name_of("test.signal");

    void SetUp() override
    {
        // The registry has to come first, since creating a signal without one fails. A failed
        // ASSERT here also keeps the test body from running.
        ASSERT_EQ(netsignal_registry_create(), netresult_ok);
        ASSERT_EQ(netsignal_create(&name), netresult_ok);
    }
    void TearDown() override { netsignal_registry_destroy(); }

    // Returns the new connection's id, or 0 if it was refused. Ids count from 1 in each signal,
    // which lets the tests compare with exact numbers.
    uint64_t connect(answerer* a)
    {
        netcallback_spec spec = netcallback_make(&answer_cb, a);
        return netsignal_connect(&name, &spec);
    }
};

// answers[i] is what the i-th connected callback returns. With {4, 3, 4, 4} the first callback
// declines, the second sets 3 and the last two leave it, so the emit gives 3.
struct answers_case {
    std::vector<int32_t> answers;
    int32_t expected;
};

struct signal_answers : signal_fixture, ::testing::WithParamInterface<answers_case> {};

TEST_P(signal_answers, last_answer_other_than_declining_wins)
{
    signal_probe p;
    std::vector<answerer> callbacks;
    callbacks.reserve(GetParam().answers.size());
    for (size_t i = 0; i < GetParam().answers.size(); ++i)
        callbacks.push_back({&p, static_cast<int>(i), GetParam().answers[i]});
    // Connecting waits until the vector is complete, because each connection keeps the address of
    // an element and a growing vector could move it.
    for (auto& a : callbacks)
        ASSERT_NE(connect(&a), 0u);

    EXPECT_EQ(netsignal_emit(&name, 1, nullptr, 0, 0, 0), GetParam().expected);
    std::vector<int> order(callbacks.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    EXPECT_EQ(p.calls, order); // every callback, declining ones included, in connection order
}

// {-1, 0} gives 0 and {5, 4, -92} gives -92, so the latest answer wins whatever its sign or size.
// {0, 4} shows that 0 is a real answer, while {} and {4, 4} leave the starting value of -100.
INSTANTIATE_TEST_SUITE_P(cases, signal_answers,
                         ::testing::Values(answers_case{{0, 4}, 0}, answers_case{{7, 4}, 7},
                                           answers_case{{-1, 0}, 0}, answers_case{{4, 4}, -100},
                                           answers_case{{}, -100}, answers_case{{4, 3, 4, 4}, 3},
                                           answers_case{{5, 4, -92}, -92}));

TEST_F(signal_fixture, callback_gets_the_emitted_arguments_and_its_words)
{
    struct seen {
        uint32_t type;
        const void* data;
        uint64_t length, a, b;
        void* user;
        void* extra;
    } s{};
    auto cb = [](uint32_t type, const void* data, uint64_t length, uint64_t a, uint64_t b, void** words) -> int32_t {
        auto* out = static_cast<seen*>(words[0]);
        *out = {type, data, length, a, b, words[0], words[1]};
        return 9;
    };
    int marker = 0;
    // The unary plus turns the lambda into a plain function pointer. That works only while it
    // captures nothing, so whatever it needs must arrive through the words.
    netcallback_spec spec = netcallback_make(+cb, &s, &marker);
    ASSERT_EQ(netsignal_connect(&name, &spec), 1u);
    const char payload[] = "payload";
    // Each argument has a different value, so two swapped ones would show. The length is 8 because
    // sizeof counts the terminator, and the two wide numbers would reveal a cut to 32 bits.
    EXPECT_EQ(netsignal_emit(&name, 0x5A04, payload, sizeof payload, 0x1122334455667788ull, ~0ull), 9);
    EXPECT_EQ(s.type, 0x5A04u);
    // Compares addresses, not text: the callback must be given the emitter's own buffer.
    EXPECT_EQ(s.data, payload);
    EXPECT_EQ(s.length, sizeof payload);
    EXPECT_EQ(s.a, 0x1122334455667788ull);
    EXPECT_EQ(s.b, ~0ull);
    EXPECT_EQ(s.user, &s);
    EXPECT_EQ(s.extra, &marker);
}

// Calls go by ascending id, not by age. Once id 1 is freed, a4 takes it and runs before a2 and a3
// although it was connected last, which gives 4, 2, 3.
TEST_F(signal_fixture, freed_ids_are_used_again_and_called_first)
{
    signal_probe p;
    answerer a1{&p, 1, 0}, a2{&p, 2, 0}, a3{&p, 3, 0}, a4{&p, 4, 0};
    EXPECT_EQ(connect(&a1), 1u);
    EXPECT_EQ(connect(&a2), 2u);
    EXPECT_EQ(connect(&a3), 3u);
    EXPECT_EQ(netsignal_disconnect(&name, 1), netresult_ok);
    EXPECT_EQ(connect(&a4), 1u);
    netsignal_emit(&name, 0, nullptr, 0, 0, 0);
    EXPECT_EQ(p.calls, (std::vector<int>{4, 2, 3}));

    // An id that is not connected answers netresult_no, whether it was never given out, like 77,
    // or has just been freed.
    EXPECT_EQ(netsignal_disconnect(&name, 77), netresult_no);
    EXPECT_EQ(netsignal_disconnect(&name, 1), netresult_ok);
    EXPECT_EQ(netsignal_disconnect(&name, 1), netresult_no);
}

// A signal that does not exist has its own results: connect gives 0, and disconnect answers
// netresult_refused where an unknown id on an existing signal gets netresult_no. The connection on
// test.signal is there to prove that no call strays to it.
TEST_F(signal_fixture, unknown_signal_answers_no_answer_and_calls_nothing)
{
    signal_probe p;
    answerer a{&p, 1, 0};
    ASSERT_NE(connect(&a), 0u);
    netxid other = name_of("test.other");
    EXPECT_EQ(netsignal_emit(&other, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    netcallback_spec spec = netcallback_make(&answer_cb, &a);
    EXPECT_EQ(netsignal_connect(&other, &spec), 0u);
    EXPECT_EQ(netsignal_disconnect(&other, 1), netresult_refused);
    EXPECT_EQ(netsignal_destroy("test.other"), netresult_no);
    EXPECT_TRUE(p.calls.empty());
}

// Creating a name that is taken reports success and must not replace the signal. The answer 6 can
// only come from the connection made before the two further creates.
TEST_F(signal_fixture, creating_an_existing_signal_keeps_its_connections)
{
    signal_probe p;
    answerer a{&p, 1, 6};
    ASSERT_EQ(connect(&a), 1u);
    EXPECT_EQ(netsignal_create(&name), netresult_ok);
    EXPECT_EQ(netsignal_create_str("test.signal"), netresult_ok);
    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), 6);
}

// The text has 40 characters, and the last 8, "tail-end", play no part in the name. Connecting,
// emitting and destroying through the first 32 alone must therefore reach the same signal.
TEST_F(signal_fixture, long_text_names_the_signal_of_its_first_32_characters)
{
    const std::string text40 = "0123456789ABCDEF0123456789ABCDEFtail-end";
    ASSERT_EQ(netsignal_create_str(text40.c_str()), netresult_ok);
    netxid first32 = name_of(text40.substr(0, 32));
    signal_probe p;
    answerer a{&p, 1, 11};
    netcallback_spec spec = netcallback_make(&answer_cb, &a);
    ASSERT_EQ(netsignal_connect(&first32, &spec), 1u);
    EXPECT_EQ(netsignal_emit(&first32, 0, nullptr, 0, 0, 0), 11);
    EXPECT_EQ(netsignal_destroy(text40.substr(0, 32).c_str()), netresult_ok);
    EXPECT_EQ(netsignal_emit(&first32, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
}

// The two unanswered emits differ in cause: at first there is no signal, afterwards there is one
// without connections. Getting id 1 again shows that numbering starts afresh and nothing of the
// old signal is left.
TEST_F(signal_fixture, destroyed_name_is_free_again_at_once)
{
    signal_probe p;
    answerer a{&p, 1, 0};
    ASSERT_NE(connect(&a), 0u);
    EXPECT_EQ(netsignal_destroy("test.signal"), netresult_ok);
    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    EXPECT_EQ(netsignal_create(&name), netresult_ok);
    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER); // a new, empty signal
    EXPECT_EQ(connect(&a), 1u);
    EXPECT_TRUE(p.calls.empty());
}

// Callbacks that reach back into the signals while they run.
struct reentrant {
    netxid* name;
    // Null in the tests that use a single signal.
    netxid* other;
    // Counts runs of the callback itself, apart from the tags that answer_cb logs in signal_probe.
    std::atomic<int> calls{0};
    // Known only once connect has returned, so it must be stored before the first emit that runs
    // the callback.
    uint64_t own_id = 0;
    // The connection the callback removes. The test may set it beforehand, or the callback itself
    // may when it connects during an emit.
    uint64_t added_id = 0;
    int depth = 0;
};

// A disconnect made inside the callback cannot wait for that callback to end, or it would never
// return. Its connection sits between two others, so the log shows whether the walk survives
// losing the entry it stands on.
TEST_F(signal_fixture, callback_disconnecting_itself_returns_at_once_and_the_walk_goes_on)
{
    signal_probe p;
    answerer before{&p, 1, 0}, after{&p, 3, 0};
    reentrant r{&name, nullptr};
    auto self_remover = [](uint32_t, const void*, uint64_t, uint64_t, uint64_t, void** words) -> int32_t {
        auto* r = static_cast<reentrant*>(words[0]);
        ++r->calls;
        EXPECT_EQ(netsignal_disconnect(r->name, r->own_id), netresult_ok);
        return 4;
    };
    ASSERT_EQ(connect(&before), 1u);
    netcallback_spec spec = netcallback_make(+self_remover, &r);
    r.own_id = netsignal_connect(&name, &spec);
    ASSERT_EQ(r.own_id, 2u);
    ASSERT_EQ(connect(&after), 3u);

    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(p.calls, (std::vector<int>{1, 3})); // the connection after it was still called
    // The second emit shows that the removal lasts: r.calls stays at 1 while both neighbours run
    // again.
    netsignal_emit(&name, 0, nullptr, 0, 0, 0);
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(p.calls, (std::vector<int>{1, 3, 1, 3}));
}

// The victim would answer 8 and log 2. Both other callbacks decline, so any result but
// NETSIGNAL_NO_ANSWER would mean that the walk still called it.
TEST_F(signal_fixture, connection_disconnected_by_an_earlier_callback_is_not_called)
{
    signal_probe p;
    answerer victim{&p, 2, 8}, last{&p, 3, 4};
    reentrant r{&name, nullptr};
    auto remover = [](uint32_t, const void*, uint64_t, uint64_t, uint64_t, void** words) -> int32_t {
        auto* r = static_cast<reentrant*>(words[0]);
        ++r->calls;
        EXPECT_EQ(netsignal_disconnect(r->name, r->added_id), netresult_ok);
        return 4;
    };
    netcallback_spec spec = netcallback_make(+remover, &r);
    // The remover has to be connected first: with id 1 it runs before the victim, which gets id 2.
    ASSERT_EQ(netsignal_connect(&name, &spec), 1u);
    r.added_id = connect(&victim);
    ASSERT_EQ(r.added_id, 2u);
    ASSERT_EQ(connect(&last), 3u);
    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(p.calls, (std::vector<int>{3}));
}

TEST_F(signal_fixture, callback_may_connect_emit_and_destroy_without_deadlock)
{
    netxid other = name_of("test.nested");
    ASSERT_EQ(netsignal_create(&other), netresult_ok);
    signal_probe p;
    answerer nested{&p, 50, 21};
    reentrant r{&name, &other};
    // The emitted type picks what the callback does, so one connection covers every kind of
    // re-entry. Types without a branch of their own, such as 9, decline.
    auto busy = [](uint32_t type, const void*, uint64_t, uint64_t, uint64_t, void** words) -> int32_t {
        auto* r = static_cast<reentrant*>(words[0]);
        ++r->calls;
        if (type == 1) {
            // Emit on the same signal again, one level deep.
            return netsignal_emit(r->name, 2, nullptr, 0, 0, 0) + 1000;
        }
        // Ends the recursion begun by type 1: the inner emit returns 2 and the outer one 1002,
        // after two calls.
        if (type == 2)
            return 2;
        if (type == 3) {
            // Connect a callback to the signal being emitted, and emit another signal.
            netcallback_spec spec = netcallback_make(&answer_cb, words[1]);
            r->added_id = netsignal_connect(r->name, &spec);
            return netsignal_emit(r->other, 0, nullptr, 0, 0, 0);
        }
        // Removes connection 2 while the walk still stands on connection 1. The emit then returns
        // this 0 and not 21, because the removed connection is no longer reached.
        if (type == 4) {
            netsignal_destroy("test.nested");
            EXPECT_EQ(netsignal_disconnect(r->name, r->added_id), netresult_ok);
            return 0;
        }
        return 4;
    };
    netcallback_spec spec = netcallback_make(+busy, &r, &nested);
    ASSERT_EQ(netsignal_connect(&name, &spec), 1u);
    netcallback_spec nested_spec = netcallback_make(&answer_cb, &nested);
    ASSERT_EQ(netsignal_connect(&other, &nested_spec), 1u);

    EXPECT_EQ(netsignal_emit(&name, 1, nullptr, 0, 0, 0), 1002);
    EXPECT_EQ(r.calls.load(), 2);

    // The connection made during the walk has a higher id, so the walk
    // reaches it in the same emit: the nested signal's callback answers 21
    // through the first callback, then the new connection is called itself.
    EXPECT_EQ(netsignal_emit(&name, 3, nullptr, 0, 0, 0), 21);
    EXPECT_EQ(r.added_id, 2u);
    EXPECT_EQ(p.calls, (std::vector<int>{50, 50}));
    // Type 9 is declined by the first callback, so the 21 and the one new 50 come from the
    // connection added during the previous emit.
    EXPECT_EQ(netsignal_emit(&name, 9, nullptr, 0, 0, 0), 21);
    EXPECT_EQ(p.calls, (std::vector<int>{50, 50, 50}));

    EXPECT_EQ(netsignal_emit(&name, 4, nullptr, 0, 0, 0), 0);
    EXPECT_EQ(netsignal_emit(&other, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    EXPECT_EQ(netsignal_emit(&name, 9, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
}

// While a callback runs, other threads connect to and emit the same signal
// without waiting for it: no lock of the signal is held during the call.
TEST_F(signal_fixture, no_lock_is_held_while_a_callback_runs)
{
    // Static, so that the callback's thread can name late although the callback itself may capture
    // nothing.
    static signal_probe p;
    static answerer late{&p, 7, 70};
    auto waits_for_another_thread = [](uint32_t type, const void*, uint64_t, uint64_t, uint64_t,
                                       void** words) -> int32_t {
        // The other thread's emit uses type 2 and runs this callback too; declining keeps it from
        // starting yet another thread and leaves the 70 as the result.
        if (type != 1)
            return 4;
        auto* name = static_cast<const netxid*>(words[0]);
        std::atomic<bool> done{false};
        std::atomic<int32_t> nested{0};
        std::thread other([&] {
            netcallback_spec spec = netcallback_make(&answer_cb, &late);
            if (netsignal_connect(name, &spec) != 0)
                nested = netsignal_emit(name, 2, nullptr, 0, 0, 0);
            done = true;
        });
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (!done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        // Must be read before the join, because after it done is true however long the thread
        // took.
        const bool in_time = done.load();
        // The thread refers to done and nested on this stack frame, so it has to end before the
        // callback returns.
        other.join();
        return in_time ? nested.load() : -1;
    };
    netcallback_spec spec = netcallback_make(+waits_for_another_thread, &name);
    ASSERT_NE(netsignal_connect(&name, &spec), 0u);
    // The other thread's emit got the new connection's 70 while the first
    // callback was still running; the outer walk then reaches the new
    // connection too.
    EXPECT_EQ(netsignal_emit(&name, 1, nullptr, 0, 0, 0), 70) << "-1: the other thread was held up";
    // One 7 comes from the other thread's emit and one from the outer walk.
    EXPECT_EQ(p.calls, (std::vector<int>{7, 7}));
}

// A disconnect from another thread returns only when no emit can still be
// running the callback, however many threads emit meanwhile.
TEST_F(signal_fixture, concurrent_emits_connects_and_disconnects)
{
    // One per connection. The flag is set only after disconnect has returned, so a callback that
    // finds it set was started too late.
    struct watched {
        std::atomic<int> disconnected{0};
        std::atomic<int> late_calls{0};
        std::atomic<int> calls{0};
    };
    auto cb = [](uint32_t, const void*, uint64_t, uint64_t, uint64_t, void** words) -> int32_t {
        auto* w = static_cast<watched*>(words[0]);
        if (w->disconnected.load())
            ++w->late_calls;
        ++w->calls;
        return 1;
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> emitters;
    std::atomic<long> emits{0};
    for (int i = 0; i < 4; ++i)
        emitters.emplace_back([&] {
            while (!stop.load()) {
                int32_t r = netsignal_emit(&name, 0, nullptr, 0, 0, 0);
                EXPECT_TRUE(r == 1 || r == NETSIGNAL_NO_ANSWER);
                ++emits;
            }
        });

    constexpr int rounds = 200;
    // Built at its full size because the connections hold the elements' addresses, and atomics
    // could not be moved by a growing vector anyway.
    std::vector<watched> ws(rounds);
    std::vector<std::thread> changers;
    for (int c = 0; c < 2; ++c)
        changers.emplace_back([&, c] {
            // One thread takes the even entries and the other the odd ones, so each entry is
            // connected and disconnected by a single thread.
            for (int i = c; i < rounds; i += 2) {
                netcallback_spec spec = netcallback_make(+cb, &ws[i]);
                uint64_t id = netsignal_connect(&name, &spec);
                ASSERT_NE(id, 0u);
                // Gives the emitters a chance to call the connection before it goes.
                std::this_thread::yield();
                ASSERT_EQ(netsignal_disconnect(&name, id), netresult_ok);
                ws[i].disconnected = 1;
            }
        });
    // The changers are joined before stop is set, so emits keep running through every connect and
    // disconnect.
    for (auto& t : changers)
        t.join();
    stop = true;
    for (auto& t : emitters)
        t.join();
    int calls = 0;
    for (auto& w : ws) {
        EXPECT_EQ(w.late_calls.load(), 0);
        calls += w.calls.load();
    }
    EXPECT_GT(emits.load(), 0);
    // Without at least one call, the zero late calls would prove nothing.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
}

// Bad arguments must give a result and leave nothing behind: the last emit on the valid name finds
// no connection from the refused attempts.
TEST_F(signal_fixture, bad_input_answers_a_status)
{
    netxid zero{};
    EXPECT_EQ(netsignal_create(nullptr), netresult_failed);
    EXPECT_EQ(netsignal_create(&zero), netresult_failed);
    EXPECT_EQ(netsignal_create_str(nullptr), netresult_failed);
    EXPECT_EQ(netsignal_create_str(""), netresult_failed);
    EXPECT_EQ(netsignal_destroy(nullptr), netresult_failed);

    signal_probe p;
    answerer a{&p, 1, 0};
    netcallback_spec spec = netcallback_make(&answer_cb, &a);
    netcallback_spec no_callback{nullptr, &a, nullptr};
    EXPECT_EQ(netsignal_connect(nullptr, &spec), 0u);
    EXPECT_EQ(netsignal_connect(&name, nullptr), 0u);
    EXPECT_EQ(netsignal_connect(&name, &no_callback), 0u);
    EXPECT_EQ(netsignal_disconnect(nullptr, 1), netresult_bad_argument);
    // 0 is what a failed connect returns, so it is rejected as an argument and not looked up as an
    // id.
    EXPECT_EQ(netsignal_disconnect(&name, 0), netresult_bad_argument);
    EXPECT_EQ(netsignal_emit(nullptr, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    EXPECT_EQ(netsignal_emit(&zero, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    nettable_destroy_nested_table(nullptr, nullptr, nullptr);
    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    EXPECT_TRUE(p.calls.empty());
}

// Uses TEST without the fixture, whose SetUp would already have made the registry.
TEST(signal_registry, missing_or_doubled_registry)
{
    netruntime_for_tests runtime;
    netxid name = name_of("test.signal");
    signal_probe p;
    answerer a{&p, 1, 0};
    netcallback_spec spec = netcallback_make(&answer_cb, &a);
    EXPECT_EQ(netsignal_registry(), nullptr);
    EXPECT_EQ(netsignal_create(&name), netresult_failed);
    EXPECT_EQ(netsignal_connect(&name, &spec), 0u);
    EXPECT_EQ(netsignal_disconnect(&name, 1), netresult_refused);
    // Without a registry this is netresult_failed, whereas an unknown name in an existing registry
    // gives netresult_no.
    EXPECT_EQ(netsignal_destroy("test.signal"), netresult_failed);
    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    netsignal_registry_destroy();

    ASSERT_EQ(netsignal_registry_create(), netresult_ok);
    // The refused second create must leave the first registry usable, as the lines after it show.
    EXPECT_EQ(netsignal_registry_create(), netresult_failed);
    // Signals still registered, with connections, go with the registry.
    ASSERT_EQ(netsignal_create(&name), netresult_ok);
    ASSERT_EQ(netsignal_connect(&name, &spec), 1u);
    netsignal_registry_destroy();
    EXPECT_EQ(netsignal_registry(), nullptr);
    // A new registry starts empty, so the name that had a connection before now gets no answer.
    ASSERT_EQ(netsignal_registry_create(), netresult_ok);
    EXPECT_EQ(netsignal_emit(&name, 0, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER);
    netsignal_registry_destroy();
}

} // namespace
