/*
 * Checks which marked steps reach the process's sink, with what detail and time. The sink, keep,
 * appends each mark to one shared list under a lock, and steps_seen turns that list into
 * "step/detail" strings so that a case can compare the whole sequence at once. The fixture empties
 * the list before it installs the sink.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/netstep.h"

namespace {

struct Seen {
    std::string step;
    std::string detail;
    int64_t mono_us;
};

std::mutex seen_lock;
std::vector<Seen> seen;

// A mark made without a detail arrives as an empty string, which is why such entries end in a bare
// slash.
void keep(const char* step, const char* detail, int64_t mono_us)
{
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back({step, detail, mono_us});
}

std::vector<std::string> steps_seen()
{
    std::lock_guard<std::mutex> hold(seen_lock);
    std::vector<std::string> out;
    for (const Seen& s : seen)
        out.push_back(s.step + "/" + s.detail);
    return out;
}

// The sink is process-wide: each case installs it and removes it again.
struct StepStamps : ::testing::Test {
    void SetUp() override
    {
        seen.clear();
        netstep_set_sink(&keep);
    }
    void TearDown() override { netstep_set_sink(nullptr); }
};

TEST_F(StepStamps, WithoutASinkNothingIsMarkedOrKept)
{
    // Undoes the install done by SetUp.
    netstep_set_sink(nullptr);
    EXPECT_FALSE(netstep_enabled());
    netstep_mark("test.quiet");
    netstep_mark_first("test.quiet_first", 1);
    netstep_set_sink(&keep);
    EXPECT_TRUE(netstep_enabled());
    // Marked while quiet: not remembered as marked either.
    netstep_mark_first("test.quiet_first", 1);
    EXPECT_EQ(steps_seen(), (std::vector<std::string>{"test.quiet_first/"}));
}

TEST_F(StepStamps, AStepReachesTheSinkOnTheSteadyClockWithItsDetail)
{
    // Cut to whole microseconds like the stamps, so the bounds checked below are inclusive.
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    // The address is passed in network byte order, hence htonl.
    netstep_mark("test.step", netstep_address(htonl(0xC0A80002u)).text); // 192.168.0.2
    netstep_mark("test.step");
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    ASSERT_EQ(steps_seen(), (std::vector<std::string>{"test.step/192.168.0.2", "test.step/"}));
    for (const Seen& s : seen) {
        EXPECT_GE(s.mono_us, before);
        EXPECT_LE(s.mono_us, after);
    }
}

TEST_F(StepStamps, AFirstStepIsMarkedOncePerKeyAndAOnceStepOnce)
{
    for (int round = 0; round < 3; ++round) {
        netstep_mark_first("test.first", 7);
        netstep_mark_first("test.first", 8);
        netstep_mark_once("test.once", "x");
    }
    // Keys 7 and 8 each get through in the first round only. The key is not part of the text, so
    // their entries look alike.
    EXPECT_EQ(steps_seen(), (std::vector<std::string>{"test.first/", "test.first/", "test.once/x"}));
}

} // namespace
