// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/impair.h"
#include "runtime/nettime.h"

namespace {

// What the stage released: datagram number (its first 4 bytes), time.
struct Released {
    uint32_t number;
    uint64_t at_ms;
    // Times count as well as numbers, so comparing two result vectors checks content, order and
    // release moment in one step.
    bool operator==(const Released& o) const { return number == o.number && at_ms == o.at_ms; }
};

// Handed to the stage as its callback context. Manual tests set now before the calls that release,
// because output stamps each datagram with it. With a stage that runs its own thread the tests
// leave now alone, so at_ms stays 0 there.
struct Sink {
    std::mutex lock;
    std::vector<Released> out;
    uint64_t now = 0; // the virtual clock of manual stages

    static void output(void* context, netstream_udp_socket*, const uint8_t* data, size_t length, uint32_t, uint16_t)
    {
        auto* s = static_cast<Sink*>(context);
        uint32_t n = 0;
        // A datagram shorter than four bytes fills just the part of n it has and leaves the rest
        // zero; a longer one is cut to its number.
        std::memcpy(&n, data, std::min(length, sizeof n));
        // A stage with its own thread calls this from that thread, so the append has to be guarded
        // against the test thread.
        std::lock_guard<std::mutex> hold(s->lock);
        s->out.push_back({n, s->now});
    }
};

// Shares are in permille, so 50 means 5 %. With one datagram per millisecond, a span of 3 is
// normally used up long before the 40 ms hold ends, so held datagrams are mostly released by being
// passed and not by timeout.
netimpair_config lossy_config(uint64_t seed)
{
    netimpair_config cfg{};
    cfg.seed = seed;
    cfg.delay_ms = 20;
    cfg.drop_permille = 50;
    cfg.duplicate_permille = 30;
    cfg.reorder_permille = 100;
    cfg.reorder_span = 3;
    cfg.hold_ms = 40;
    return cfg;
}

// Feeds count numbered datagrams, one per millisecond of virtual time, and
// pumps the stage until it is empty.
std::vector<Released> run_manual(const netimpair_config& cfg, uint32_t count, netimpair_stats* stats = nullptr)
{
    Sink sink;
    netimpair* stage = nullptr;
    EXPECT_EQ(netimpair_create(&stage, &cfg, Sink::output, &sink, false), netresult_ok);
    // EXPECT does not stop the run, so a failed creation has to leave here before the null stage
    // is used.
    if (!stage)
        return {};
    for (uint32_t i = 0; i < count; ++i) {
        // The clock starts at 1000, so datagram n is submitted at 1000 + n and its release time
        // can be checked from its number alone.
        sink.now = 1000 + i;
        // What is due at this millisecond goes out before the new datagram enters, as it would
        // with a stage polled once per tick.
        netimpair_release_due(stage, sink.now);
        EXPECT_EQ(netimpair_submit(stage, nullptr, reinterpret_cast<const uint8_t*>(&i), sizeof i, 0x0100000A, 9000,
                                   sink.now),
                  netresult_ok);
    }
    // The guard ends the loop after 100000 rounds, so a stage that fails to empty gives a wrong
    // result and not a hang.
    for (int guard = 0; netimpair_pending(stage) > 0 && guard < 100000; ++guard) {
        // Jumps straight to the next due time. The max keeps the clock from running backwards when
        // that time has already passed.
        sink.now = std::max(sink.now, netimpair_next_due(stage));
        netimpair_release_due(stage, sink.now);
    }
    // The counters have to be read before the stage is destroyed, and after the pump, so that
    // released includes the last datagrams.
    if (stats)
        netimpair_get_stats(stage, stats);
    netimpair_destroy(&stage);
    EXPECT_EQ(stage, nullptr);
    return sink.out;
}

TEST(NetImpair, SameSeedGivesTheSameDatagramsInTheSameOrderAtTheSameTimes)
{
    auto a = run_manual(lossy_config(42), 2000);
    auto b = run_manual(lossy_config(42), 2000);
    auto c = run_manual(lossy_config(43), 2000);
    // Two empty runs would compare equal and prove nothing.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(NetImpair, FatesFollowTheConfiguredShares)
{
    netimpair_stats st{};
    auto out = run_manual(lossy_config(7), 20000, &st);
    EXPECT_EQ(st.submitted, 20000u);
    // 5 % dropped, 3 % of the rest duplicated, 10 % reordered: within a few
    // standard deviations of 20000 draws.
    EXPECT_NEAR(static_cast<double>(st.dropped), 1000.0, 150.0);
    // 20000 less the expected 1000 drops leaves 19000: 3 % of that is 570 duplicates and 10 % is
    // 1900 reordered.
    EXPECT_NEAR(static_cast<double>(st.duplicated), 570.0, 120.0);
    EXPECT_NEAR(static_cast<double>(st.reordered), 1900.0, 200.0);
    // Holds exactly whatever the draws were: a drop removes one release and a duplicate adds one.
    EXPECT_EQ(st.released, st.submitted - st.dropped + st.duplicated);
    EXPECT_EQ(out.size(), st.released);
    // Nothing is discarded because run_manual pumps the stage empty before it destroys it.
    EXPECT_EQ(st.discarded, 0u);

    // Every number that was not dropped arrives, duplicates exactly twice.
    std::vector<int> seen(20000, 0);
    for (const Released& r : out)
        ++seen[r.number];
    // A fate depends on the configuration and the datagram's index, so it can be computed again
    // here without the stage. The index equals the number because run_manual submits them in order
    // from 0.
    netimpair_config cfg = lossy_config(7);
    for (uint32_t i = 0; i < 20000; ++i) {
        netimpair_fate f{};
        ASSERT_EQ(netimpair_fate_of(&cfg, i, &f), netresult_ok);
        EXPECT_EQ(seen[i], f.drop ? 0 : (f.duplicate ? 2 : 1)) << "datagram " << i;
    }
}

TEST(NetImpair, DelayAndReorderingAreWhatTheFatesSay)
{
    netimpair_config cfg = lossy_config(99);
    // Without drops and duplicates each number comes out once, which the position table below
    // relies on.
    cfg.drop_permille = 0;
    cfg.duplicate_permille = 0;
    auto out = run_manual(cfg, 3000);
    ASSERT_EQ(out.size(), 3000u);
    // Counts neighbours in the output whose numbers go down. About 300 of the 3000 datagrams are
    // held back, so the bound of 100 leaves ample room for chance.
    size_t inversions = 0;
    for (size_t k = 0; k < out.size(); ++k) {
        // Submitted at 1000 + n: never earlier than 20 ms later.
        EXPECT_GE(out[k].at_ms, 1000u + out[k].number + 20u);
        if (k > 0 && out[k].number < out[k - 1].number)
            ++inversions;
    }
    EXPECT_GT(inversions, 100u);
    // A datagram that was not held back leaves in order among its kind.
    uint32_t last_in_order = 0;
    // The first in-order datagram has no predecessor to be compared with, and its number may be 0,
    // so the starting value of last_in_order cannot stand for "none".
    bool first = true;
    for (const Released& r : out) {
        netimpair_fate f{};
        netimpair_fate_of(&cfg, r.number, &f);
        if (f.hold_back)
            continue;
        if (!first) {
            EXPECT_GT(r.number, last_in_order);
        }
        last_in_order = r.number;
        first = false;
    }
    // A held datagram leaves behind every in-order datagram of the
    // hold_back that followed it.
    std::vector<size_t> position(3000);
    for (size_t k = 0; k < out.size(); ++k)
        position[out[k].number] = k;
    size_t checked = 0;
    // Stopping NETIMPAIR_MAX_SPAN short of the end keeps n + hold_back inside the 3000 submitted
    // datagrams.
    for (uint32_t n = 0; n + NETIMPAIR_MAX_SPAN < 3000; ++n) {
        netimpair_fate f{};
        netimpair_fate_of(&cfg, n, &f);
        // With hold_back 3, datagram 10 is compared with 11, 12 and 13. With hold_back 0 the loop
        // body does not run.
        for (uint32_t later = n + 1; f.hold_back && later <= n + f.hold_back; ++later) {
            netimpair_fate g{};
            netimpair_fate_of(&cfg, later, &g);
            // A later datagram that is itself held back may leave after n, so it says nothing
            // about the order.
            if (!g.hold_back) {
                EXPECT_LT(position[later], position[n]) << "datagram " << n << " and " << later;
                ++checked;
            }
        }
    }
    // Ensures the comparison above really ran on a fair number of pairs.
    EXPECT_GT(checked, 100u);
}

TEST(NetImpair, AHeldDatagramLeavesAfterItsHoldWhenNothingFollows)
{
    netimpair_config cfg{};
    cfg.delay_ms = 5;
    // 1000 permille holds back every datagram, so the outcome does not depend on the seed.
    cfg.reorder_permille = 1000;
    cfg.reorder_span = 1;
    cfg.hold_ms = 30;
    Sink sink;
    netimpair* stage = nullptr;
    ASSERT_EQ(netimpair_create(&stage, &cfg, Sink::output, &sink, false), netresult_ok);
    uint32_t n = 1;
    ASSERT_EQ(netimpair_submit(stage, nullptr, reinterpret_cast<uint8_t*>(&n), sizeof n, 1, 1, 100), netresult_ok);
    // Submitted at 100, plus 5 ms delay and 30 ms hold, gives 135. One millisecond earlier nothing
    // may leave.
    EXPECT_EQ(netimpair_next_due(stage), 135u);
    EXPECT_EQ(netimpair_release_due(stage, 134), 0u);
    sink.now = 135;
    EXPECT_EQ(netimpair_release_due(stage, 135), 1u);
    ASSERT_EQ(sink.out.size(), 1u);
    EXPECT_EQ(sink.out[0].number, 1u);
    // UINT64_MAX means that nothing waits.
    EXPECT_EQ(netimpair_next_due(stage), UINT64_MAX);
    netimpair_destroy(&stage);
}

TEST(NetImpair, FlushLetsHeldDatagramsGoBehindWhatWaits)
{
    netimpair_config cfg{};
    cfg.delay_ms = 10;
    cfg.hold_ms = 5000;
    Sink sink;
    netimpair* stage = nullptr;
    ASSERT_EQ(netimpair_create(&stage, &cfg, Sink::output, &sink, false), netresult_ok);
    uint32_t n = 0;
    netimpair_submit(stage, nullptr, reinterpret_cast<uint8_t*>(&n), sizeof n, 1, 1, 100);
    cfg.reorder_permille = 1000; // every datagram from here on is held back
    // Datagram 0 is already waiting under the old settings and keeps its due time of 110; the new
    // share applies to later submissions.
    ASSERT_EQ(netimpair_configure(stage, &cfg, true), netresult_ok);
    n = 1;
    netimpair_submit(stage, nullptr, reinterpret_cast<uint8_t*>(&n), sizeof n, 1, 1, 101);
    EXPECT_EQ(netimpair_next_due(stage), 110u);
    // At 111 the delay of datagram 1 is over too (101 + 10), so its hold of 5000 ms is the one
    // thing still keeping it back.
    sink.now = 111;
    EXPECT_EQ(netimpair_release_due(stage, 111), 1u) << "datagram 1 waits for its hold";
    EXPECT_EQ(netimpair_pending(stage), 1u);
    // The result counts the holds that were ended, so a second call finds none. Flushing sends
    // nothing itself: datagram 1 goes out with the release call that follows.
    EXPECT_EQ(netimpair_flush(stage), 1u);
    EXPECT_EQ(netimpair_flush(stage), 0u);
    EXPECT_EQ(netimpair_release_due(stage, 111), 1u);
    ASSERT_EQ(sink.out.size(), 2u);
    EXPECT_EQ(sink.out[0].number, 0u);
    EXPECT_EQ(sink.out[1].number, 1u);
    netimpair_destroy(&stage);
    EXPECT_EQ(netimpair_flush(nullptr), 0u);
}

TEST(NetImpair, SwitchedOffPassesStraightThroughBehindWhatWaits)
{
    netimpair_config cfg{};
    cfg.delay_ms = 10;
    Sink sink;
    netimpair* stage = nullptr;
    ASSERT_EQ(netimpair_create(&stage, &cfg, Sink::output, &sink, false), netresult_ok);
    EXPECT_TRUE(netimpair_active(stage));
    uint32_t n = 1;
    sink.now = 100;
    netimpair_submit(stage, nullptr, reinterpret_cast<uint8_t*>(&n), sizeof n, 1, 1, 100);
    // Switching off keeps datagram 1 waiting for its old due time instead of sending or discarding
    // it.
    ASSERT_EQ(netimpair_configure(stage, &cfg, false), netresult_ok);
    EXPECT_FALSE(netimpair_active(stage));
    n = 2;
    netimpair_submit(stage, nullptr, reinterpret_cast<uint8_t*>(&n), sizeof n, 1, 1, 101);
    EXPECT_TRUE(sink.out.empty()); // 2 must not overtake 1
    sink.now = 110;
    // Datagram 2 leaves together with 1 at 110. Had the delay still applied to it, it would have
    // been due at 111.
    EXPECT_EQ(netimpair_release_due(stage, 110), 2u);
    ASSERT_EQ(sink.out.size(), 2u);
    EXPECT_EQ(sink.out[0].number, 1u);
    EXPECT_EQ(sink.out[1].number, 2u);
    n = 3;
    sink.now = 111;
    // No release call follows, so the output has to happen inside the submission itself.
    netimpair_submit(stage, nullptr, reinterpret_cast<uint8_t*>(&n), sizeof n, 1, 1, 111);
    ASSERT_EQ(sink.out.size(), 3u); // nothing waits: out at once
    netimpair_destroy(&stage);
}

TEST(NetImpair, OwnThreadReleasesOnTheMonotonicClock)
{
    netimpair_config cfg{};
    cfg.delay_ms = 20;
    cfg.seed = 5;
    cfg.reorder_permille = 200;
    cfg.reorder_span = 2;
    // A held datagram leaves at its hold's end when no later one passes it
    // by then. The order compared below is the one in which later datagrams
    // pass it, so the hold must outlast any pause of this thread between two
    // submissions: at the default 50 ms, a loaded machine that put the
    // thread off that long released one early.
    cfg.hold_ms = 5000;
    Sink sink;
    netimpair* stage = nullptr;
    ASSERT_EQ(netimpair_create(&stage, &cfg, Sink::output, &sink, true), netresult_ok);
    // Taken before the first submission, so the 20 ms delay is a sure lower bound for the time
    // until the stage is empty.
    uint64_t start = nettime_mono_ms();
    for (uint32_t i = 0; i < 200; ++i)
        ASSERT_EQ(netimpair_submit(stage, nullptr, reinterpret_cast<uint8_t*>(&i), sizeof i, 1, 1, 0), netresult_ok);
    // The last ones may wait out their hold: a deadline for hangs only.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (netimpair_pending(stage) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(netimpair_pending(stage), 0u);
    EXPECT_GE(nettime_mono_ms() - start, 20u);
    netimpair_destroy(&stage);
    // The order is that of the manual stage with the same seed.
    auto manual = run_manual(cfg, 200);
    std::lock_guard<std::mutex> hold(sink.lock);
    ASSERT_EQ(sink.out.size(), manual.size());
    // Release times are left out because sink.now stays 0 in the threaded run.
    for (size_t k = 0; k < manual.size(); ++k)
        EXPECT_EQ(sink.out[k].number, manual[k].number) << "position " << k;
}

TEST(NetImpair, DestroyDiscardsWhatWaits)
{
    netimpair_config cfg{};
    // Long enough that no datagram falls due between the first submission and the pending check
    // below.
    cfg.delay_ms = 5000;
    Sink sink;
    netimpair* stage = nullptr;
    ASSERT_EQ(netimpair_create(&stage, &cfg, Sink::output, &sink, true), netresult_ok);
    uint32_t n = 0;
    for (int i = 0; i < 10; ++i)
        netimpair_submit(stage, nullptr, reinterpret_cast<uint8_t*>(&n), sizeof n, 1, 1, 0);
    EXPECT_EQ(netimpair_pending(stage), 10u);
    netimpair_destroy(&stage);
    EXPECT_EQ(stage, nullptr);
    EXPECT_TRUE(sink.out.empty());
}

TEST(NetImpair, BadInputAnswersAStatus)
{
    netimpair_config good{};
    Sink sink;
    netimpair* stage = nullptr;
    EXPECT_EQ(netimpair_create(nullptr, &good, Sink::output, &sink, false), netresult_bad_argument);
    EXPECT_EQ(netimpair_create(&stage, nullptr, Sink::output, &sink, false), netresult_bad_argument);
    EXPECT_EQ(netimpair_create(&stage, &good, nullptr, &sink, false), netresult_bad_argument);
    EXPECT_EQ(stage, nullptr);

    struct Case {
        const char* what;
        netimpair_config cfg;
    };
    // Each entry puts one field just past its limit and leaves the others at zero, so a refusal
    // can be traced to that field. The values are positional: seed, delay, drop, duplicate,
    // reorder, span, hold.
    const Case bad[] = {
        {"delay", {0, NETIMPAIR_MAX_DELAY_MS + 1, 0, 0, 0, 0, 0}},
        {"drop", {0, 0, 1001, 0, 0, 0, 0}},
        {"duplicate", {0, 0, 0, 1001, 0, 0, 0}},
        {"reorder", {0, 0, 0, 0, 1001, 0, 0}},
        {"span", {0, 0, 0, 0, 0, NETIMPAIR_MAX_SPAN + 1, 0}},
        {"hold", {0, 0, 0, 0, 0, 0, NETIMPAIR_MAX_HOLD_MS + 1}},
    };
    // The check, creation and the fate function must all refuse the same configurations.
    for (const Case& c : bad) {
        EXPECT_EQ(netimpair_config_check(&c.cfg), netresult_bad_argument) << c.what;
        EXPECT_EQ(netimpair_create(&stage, &c.cfg, Sink::output, &sink, false), netresult_bad_argument) << c.what;
        netimpair_fate f{};
        EXPECT_EQ(netimpair_fate_of(&c.cfg, 0, &f), netresult_bad_argument) << c.what;
    }
    EXPECT_EQ(netimpair_config_check(nullptr), netresult_bad_argument);
    EXPECT_EQ(netimpair_fate_of(&good, 0, nullptr), netresult_bad_argument);

    // A configuration of all zeros is valid, so the refusals below come from the other arguments.
    ASSERT_EQ(netimpair_create(&stage, &good, Sink::output, &sink, false), netresult_ok);
    uint8_t byte = 0;
    EXPECT_EQ(netimpair_submit(nullptr, nullptr, &byte, 1, 1, 1, 0), netresult_bad_argument);
    EXPECT_EQ(netimpair_submit(stage, nullptr, nullptr, 1, 1, 1, 0), netresult_bad_argument);
    EXPECT_EQ(netimpair_submit(stage, nullptr, &byte, 0, 1, 1, 0), netresult_bad_argument);
    EXPECT_EQ(netimpair_submit(stage, nullptr, &byte, NETIMPAIR_MAX_DATAGRAM + 1, 1, 1, 0), netresult_bad_argument);
    EXPECT_EQ(netimpair_configure(stage, nullptr, true), netresult_bad_argument);
    EXPECT_EQ(netimpair_configure(nullptr, &good, true), netresult_bad_argument);
    EXPECT_EQ(netimpair_get_stats(stage, nullptr), netresult_bad_argument);
    EXPECT_EQ(netimpair_get_stats(nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(netimpair_release_due(nullptr, 0), 0u);
    EXPECT_EQ(netimpair_next_due(nullptr), UINT64_MAX);
    EXPECT_EQ(netimpair_pending(nullptr), 0u);
    EXPECT_FALSE(netimpair_active(nullptr));
    // The first call sets stage to null, the second then gets a pointer to null, and the third
    // gets no pointer at all; both must be harmless.
    netimpair_destroy(&stage);
    netimpair_destroy(&stage);
    netimpair_destroy(nullptr);
}

} // namespace
