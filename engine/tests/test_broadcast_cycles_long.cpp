// labels: long threaded network
// A viewer binds and unbinds a channel of a broadcast again and again, each
// copy of the engine peer program in its own namespace: whatever a binding
// makes on the streamer goes with it, so the streamer's resident memory
// stops growing after the first cycles. The same with a viewer killed
// (SIGKILL) after each bind and started again: the streamer releases the
// vanished viewer's binding, and what it keeps of it stops growing.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

using peerproc::PeerProcess;

constexpr int VIEWER = 0;
constexpr int STAYING = 1;   // a second viewer, bound all along: the broadcast's encoders keep running
constexpr int STREAMER = 2;
constexpr int WAIT_MS = 30000;
constexpr int START_WAIT_MS = 6 * WAIT_MS;  // a start brings GStreamer and the whole core up
constexpr int CYCLES = 200;
constexpr int WARM_CYCLES = 20;             // caches and pools fill during the first cycles
constexpr unsigned long GROWTH_LIMIT_KB = 2048;
constexpr int KILLS = 20;
constexpr int WARM_KILLS = 10;
constexpr unsigned long KILL_GROWTH_LIMIT_KB = 8192;
constexpr const char* CHANNEL = "p2m.bnd.00000000.chnl";
constexpr const char* STAYING_CHANNEL = "p2m.bnd.00000001.chnl";

// The binding events (0x14xx but the statistics 1408 and 1409) of p.
std::string bindings_of(PeerProcess& p)
{
    std::string all;
    for (const std::string& l : p.lines())
        if (l.rfind("event 14", 0) == 0 && l.rfind("event 1408", 0) != 0 && l.rfind("event 1409", 0) != 0)
            all += l.substr(0, 110) + "\n";
    return all;
}

std::string tail_of(PeerProcess& p)
{
    const auto lines = p.lines();
    std::string all;
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
        all += lines[i].substr(0, 110) + "\n";
    return all;
}

// The first line of p after `from` that starts with prefix and names the
// channel (word 5); -1 when none came in time.
int wait_channel_line(PeerProcess& p, const std::string& prefix, size_t from)
{
    for (;;) {
        const int at = p.wait_line(prefix, WAIT_MS, from);
        if (at < 0)
            return -1;
        const auto w = PeerProcess::words(p.line(at));
        if (w.size() >= 6 && w[5] == CHANNEL)
            return at;
        from = static_cast<size_t>(at) + 1;
    }
}

// Asks p for its records until its binding records are gone (the viewer's
// table is released after its last stream closed, a little after the close
// event), once a statistics period of the streamer; false when they stay.
bool bindings_released(PeerProcess& p, PeerProcess& streamer)
{
    size_t tick = streamer.lines().size();
    for (int n = 0; n < WAIT_MS / 1000; ++n) {
        const size_t from = p.lines().size();
        p.send("records");
        const int at = p.wait_line("records ", WAIT_MS, from);
        if (at < 0)
            return false;
        const auto w = PeerProcess::words(p.line(at));
        if (w.size() >= 5 && w[4] == "0")
            return true;
        const int next = streamer.wait_line("event 1409 ", WAIT_MS, tick);
        if (next < 0)
            return false;
        tick = static_cast<size_t>(next) + 1;
    }
    return false;
}

// The endpoint of node `identity` as copy p announced it (event 8103);
// empty when it did not come.
std::string endpoint_of(PeerProcess& p, const std::string& identity)
{
    for (size_t from = 0;;) {
        const int at = p.wait_line("event 8103 ", WAIT_MS, from);
        if (at < 0)
            return std::string();
        const auto w = PeerProcess::words(p.line(at));
        if (w.size() >= 5 && w[3] == identity)
            return w[4];
        from = static_cast<size_t>(at) + 1;
    }
}

// The three copies online, the streamer broadcasting, the staying viewer
// bound and playing.
class broadcast_cycles : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers keep freed memory: resident sizes mean something in the optimised build "
                        "(make long)";
#endif
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<netrig::Rig>(3);
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
        for (int i : {VIEWER, STAYING, STREAMER}) {
            copies_[i] = std::make_unique<PeerProcess>(rig_->node(i).ns, ENGINE_PEER_PATH);
            ASSERT_TRUE(copies_[i]->ok());
            copies_[i]->send(std::string("start A 2 0 ") + (i == STREAMER ? "2" : "1"));
        }
        for (int i : {VIEWER, STAYING, STREAMER}) {
            const int at = copies_[i]->wait_line("started ", START_WAIT_MS);
            ASSERT_GE(at, 0) << tail_of(*copies_[i]);
            identity_[i] = PeerProcess::words(copies_[i]->line(at))[2];
        }
        PeerProcess& streamer = *copies_[STREAMER];
        streamer.send("source 1920 1080");
        ASSERT_GE(streamer.wait_line("source 0", WAIT_MS), 0) << tail_of(streamer);
        for (auto& c : copies_)
            c->send("online");
        for (auto& c : copies_)
            ASSERT_GE(c->wait_line("online 3", WAIT_MS), 0) << tail_of(*c);
        // Each viewer's and the streamer's sight of the other (event 8103
        // with the other's identity); the viewers bind over the endpoint
        // they see.
        for (int i : {VIEWER, STAYING}) {
            endpoint_[i] = endpoint_of(*copies_[i], identity_[STREAMER]);
            ASSERT_FALSE(endpoint_[i].empty()) << "viewer " << i << " sees the streamer" << tail_of(*copies_[i]);
            ASSERT_FALSE(endpoint_of(streamer, identity_[i]).empty()) << "the streamer sees viewer " << i
                                                                      << tail_of(streamer);
        }
        streamer.send("broadcast");
        ASSERT_GE(streamer.wait_line("event 1411 ", WAIT_MS), 0) << tail_of(streamer);
        for (int i : {VIEWER, STAYING})
            ASSERT_GE(copies_[i]->wait_line("event 1406 ", WAIT_MS), 0) << "viewer " << i << " sees the broadcast"
                                                                        << tail_of(*copies_[i]);
        PeerProcess& staying = *copies_[STAYING];
        staying.send("bind " + identity_[STREAMER] + " " + endpoint_[STAYING] + " " + STAYING_CHANNEL);
        ASSERT_GE(staying.wait_line("event 140C ", WAIT_MS), 0) << "the staying viewer plays" << tail_of(staying);
        std::printf("streamer pid %d\n", static_cast<int>(streamer.pid()));
        std::fflush(stdout);
    }
    void TearDown() override
    {
        for (auto& c : copies_)
            c.reset();
        rig_.reset();
    }

    // The viewer binds CHANNEL at once (nothing of an earlier binding is
    // left to refuse it) and plays.
    void bind_and_play(int cycle)
    {
        PeerProcess& viewer = *copies_[VIEWER];
        const size_t from = viewer.lines().size();
        viewer.send("bind " + identity_[STREAMER] + " " + endpoint_[VIEWER] + " " + CHANNEL);
        int bound = -1;
        for (size_t at = from; bound < 0;) {
            const int next = viewer.wait_line("event 140", WAIT_MS, at);
            if (next < 0)
                break;
            at = static_cast<size_t>(next) + 1;
            const auto w = PeerProcess::words(viewer.line(next));
            if (w.size() >= 6 && w[5] == CHANNEL && w[1] == "1401")
                bound = next;
            else if (w.size() >= 6 && w[5] == CHANNEL && (w[1] == "1402" || w[1] == "1403"))
                break;
        }
        ASSERT_GE(bound, 0) << "cycle " << cycle << ": bound" << tail_of(viewer) << tail_of(*copies_[STREAMER]);
        ASSERT_GE(viewer.wait_line("event 140C ", WAIT_MS, static_cast<size_t>(bound)), 0)
            << "cycle " << cycle << ": playing" << tail_of(viewer);
    }

    // Runs `cycles` cycles and reads the streamer's memory after each; the
    // growth after the first `warm` cycles stays under the limit.
    void expect_flat(int cycles, int warm, unsigned long limit_kb, const std::function<void(int)>& cycle)
    {
        PeerProcess& streamer = *copies_[STREAMER];
        unsigned long warm_kb = 0, last_kb = 0;
        for (int n = 1; n <= cycles; ++n) {
            ASSERT_NO_FATAL_FAILURE(cycle(n));
            const size_t from = streamer.lines().size();
            streamer.send("heap");
            const int at = streamer.wait_line("heap ", WAIT_MS, from);
            ASSERT_GE(at, 0) << tail_of(streamer);
            const auto w = PeerProcess::words(streamer.line(at));
            ASSERT_GE(w.size(), 6u) << streamer.line(at);
            last_kb = std::stoul(w[1]);
            if (n == warm)
                warm_kb = last_kb;
            if (n % report_every_ == 0 || n == warm) {
                std::printf("cycle %d: streamer resident %s kB, %s threads, %s malloc arenas, %s bytes in use, "
                            "%s from the system\n",
                            n, w[1].c_str(), w[2].c_str(), w[3].c_str(), w[4].c_str(), w[5].c_str());
                std::fflush(stdout);
            }
        }
        EXPECT_LT(last_kb, warm_kb + limit_kb) << "the streamer grew from " << warm_kb << " kB after " << warm
                                               << " cycles to " << last_kb << " kB after " << cycles;
    }

    std::unique_ptr<netrig::Rig> rig_;
    std::unique_ptr<PeerProcess> copies_[3];
    std::string identity_[3];
    std::string endpoint_[2];
    int report_every_ = 20;
};

TEST_F(broadcast_cycles, TheStreamersMemoryStaysFlatOverBindAndUnbindCycles)
{
    PeerProcess& viewer = *copies_[VIEWER];
    PeerProcess& streamer = *copies_[STREAMER];
    expect_flat(CYCLES, WARM_CYCLES, GROWTH_LIMIT_KB, [&](int cycle) {
        const size_t streamer_from = streamer.lines().size();
        ASSERT_NO_FATAL_FAILURE(bind_and_play(cycle));
        const size_t from = viewer.lines().size();
        viewer.send("unbind " + identity_[STREAMER] + " " + endpoint_[VIEWER]);
        // Each side's final event comes once its record is free.
        ASSERT_GE(wait_channel_line(viewer, "event 1405 ", from), 0)
            << "cycle " << cycle << ": closed" << tail_of(viewer);
        ASSERT_GE(wait_channel_line(streamer, "event 1405 ", streamer_from), 0)
            << "cycle " << cycle << ": closed on the streamer" << tail_of(streamer);
        ASSERT_TRUE(bindings_released(viewer, streamer)) << "cycle " << cycle << tail_of(viewer);
    });
}

// Each cycle the viewer binds, plays and is killed; the streamer releases
// its binding (the vanished viewer's end), and the viewer starts again with
// its identity. Whatever the streamer keeps of a killed viewer's binding
// must stop growing after the first kills: the session of each killed copy
// ends when the copy comes back as the same node (it used to stay until its
// channel 0 gave up, with its streams and channels, so that several were
// alive at once). Over 20 kills the malloc bytes in use stay level (about
// 75 MB); the resident size still rises a little, as the malloc arenas
// (at their cap, 8 per core, by the fourth kill) settle.
TEST_F(broadcast_cycles, TheStreamersMemoryStopsGrowingOverKilledViewers)
{
    PeerProcess& streamer = *copies_[STREAMER];
    report_every_ = 1;
    expect_flat(KILLS, WARM_KILLS, KILL_GROWTH_LIMIT_KB, [&](int cycle) {
        if (cycle > 1) {
            // Started again as the same node.
            copies_[VIEWER] = std::make_unique<PeerProcess>(rig_->node(VIEWER).ns, ENGINE_PEER_PATH);
            PeerProcess& back = *copies_[VIEWER];
            back.send("identity " + identity_[VIEWER]);
            back.send("start A 2 0 1");
            ASSERT_GE(back.wait_line("started ", START_WAIT_MS), 0) << tail_of(back);
            back.send("online");
            ASSERT_GE(back.wait_line("online 3", WAIT_MS), 0) << tail_of(back);
            endpoint_[VIEWER] = endpoint_of(back, identity_[STREAMER]);
            ASSERT_FALSE(endpoint_[VIEWER].empty())
                << "cycle " << cycle << ": sees the streamer" << tail_of(back) << tail_of(streamer);
            ASSERT_GE(back.wait_line("event 1406 ", WAIT_MS), 0) << "cycle " << cycle << ": sees the broadcast"
                                                                 << tail_of(back);
        }
        const size_t streamer_from = streamer.lines().size();
        ASSERT_NO_FATAL_FAILURE(bind_and_play(cycle));
        copies_[VIEWER]->kill_now();
        ASSERT_GE(wait_channel_line(streamer, "event 1405 ", streamer_from), 0)
            << "cycle " << cycle << ": the vanished viewer's binding is released" << bindings_of(streamer);
    });
}

} // namespace
