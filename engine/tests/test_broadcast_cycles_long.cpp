// labels: long threaded network
// A viewer binds and unbinds a channel of a broadcast again and again, each
// copy of the engine peer program in its own namespace: whatever a binding
// makes on the streamer goes with it, so the streamer's resident memory
// stops growing after the first cycles.
#include <gtest/gtest.h>

#include <cstdio>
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
constexpr const char* CHANNEL = "p2m.bnd.00000000.chnl";
constexpr const char* STAYING_CHANNEL = "p2m.bnd.00000001.chnl";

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

unsigned long resident_kb(PeerProcess& p)
{
    const size_t from = p.lines().size();
    p.send("rss");
    const int at = p.wait_line("rss ", WAIT_MS, from);
    return at < 0 ? 0 : std::stoul(PeerProcess::words(p.line(at))[1]);
}

TEST(broadcast_cycles, TheStreamersMemoryStaysFlatOverBindAndUnbindCycles)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep freed memory: resident sizes mean something in the optimised build (make long)";
#endif
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(3);
    ASSERT_TRUE(rig.ok()) << rig.error();
    ASSERT_TRUE(node_fixture::links_up(rig)) << "a veth0 never came up";
    std::unique_ptr<PeerProcess> copies[3];
    std::string identity[3];
    for (int i : {VIEWER, STAYING, STREAMER}) {
        copies[i] = std::make_unique<PeerProcess>(rig.node(i).ns, ENGINE_PEER_PATH);
        ASSERT_TRUE(copies[i]->ok());
        copies[i]->send(std::string("start A 2 0 ") + (i == STREAMER ? "2" : "1"));
    }
    for (int i : {VIEWER, STAYING, STREAMER}) {
        const int at = copies[i]->wait_line("started ", START_WAIT_MS);
        ASSERT_GE(at, 0) << tail_of(*copies[i]);
        identity[i] = PeerProcess::words(copies[i]->line(at))[2];
    }
    PeerProcess& viewer = *copies[VIEWER];
    PeerProcess& streamer = *copies[STREAMER];
    streamer.send("source 1920 1080");
    ASSERT_GE(streamer.wait_line("source 0", WAIT_MS), 0) << tail_of(streamer);
    for (auto& c : copies)
        c->send("online");
    for (auto& c : copies)
        ASSERT_GE(c->wait_line("online 3", WAIT_MS), 0) << tail_of(*c);
    // Each viewer's and the streamer's sight of the other (event 8103 with
    // the other's identity); the viewers bind over the endpoint they see.
    std::string endpoint[2];
    for (int i : {VIEWER, STAYING}) {
        endpoint[i] = endpoint_of(*copies[i], identity[STREAMER]);
        ASSERT_FALSE(endpoint[i].empty()) << "viewer " << i << " sees the streamer" << tail_of(*copies[i]);
        ASSERT_FALSE(endpoint_of(streamer, identity[i]).empty()) << "the streamer sees viewer " << i
                                                                  << tail_of(streamer);
    }
    streamer.send("broadcast");
    ASSERT_GE(streamer.wait_line("event 1411 ", WAIT_MS), 0) << tail_of(streamer);
    for (int i : {VIEWER, STAYING})
        ASSERT_GE(copies[i]->wait_line("event 1406 ", WAIT_MS), 0) << "viewer " << i << " sees the broadcast"
                                                                   << tail_of(*copies[i]);
    PeerProcess& staying = *copies[STAYING];
    staying.send("bind " + identity[STREAMER] + " " + endpoint[STAYING] + " " + STAYING_CHANNEL);
    ASSERT_GE(staying.wait_line("event 140C ", WAIT_MS), 0) << "the staying viewer plays" << tail_of(staying);

    std::printf("streamer pid %d\n", static_cast<int>(streamer.pid()));
    std::fflush(stdout);
    unsigned long warm_kb = 0, last_kb = 0;
    for (int cycle = 1; cycle <= CYCLES; ++cycle) {
        size_t from = viewer.lines().size();
        const size_t streamer_from = streamer.lines().size();
        // A bind right after an unbind may fail (0x1403) while the
        // binding service still ends the previous one: it is tried again.
        int bound = -1;
        for (int attempt = 0; attempt < 5 && bound < 0; ++attempt) {
            viewer.send("bind " + identity[STREAMER] + " " + endpoint[VIEWER] + " " + CHANNEL);
            for (size_t at = from; bound < 0;) {
                const int next = viewer.wait_line("event 140", WAIT_MS, at);
                if (next < 0)
                    break;
                at = static_cast<size_t>(next) + 1;
                const auto w = PeerProcess::words(viewer.line(next));
                if (w.size() >= 6 && w[5] == CHANNEL && w[1] == "1401")
                    bound = next;
                else if (w.size() >= 6 && w[5] == CHANNEL && w[1] == "1403")
                    break;
            }
            from = viewer.lines().size();
            if (bound < 0 && !bindings_released(viewer, streamer))
                break;
        }
        ASSERT_GE(bound, 0) << "cycle " << cycle << ": bound" << tail_of(viewer) << tail_of(streamer);
        ASSERT_GE(viewer.wait_line("event 140C ", WAIT_MS, static_cast<size_t>(bound)), 0)
            << "cycle " << cycle << ": playing" << tail_of(viewer);
        from = viewer.lines().size();
        viewer.send("unbind " + identity[STREAMER] + " " + endpoint[VIEWER]);
        ASSERT_GE(wait_channel_line(viewer, "event 1405 ", from), 0)
            << "cycle " << cycle << ": closed" << tail_of(viewer);
        ASSERT_GE(wait_channel_line(streamer, "event 1405 ", streamer_from), 0)
            << "cycle " << cycle << ": closed on the streamer" << tail_of(streamer);
        ASSERT_TRUE(bindings_released(viewer, streamer)) << "cycle " << cycle << tail_of(viewer);
        last_kb = resident_kb(streamer);
        ASSERT_GT(last_kb, 0u) << tail_of(streamer);
        if (cycle == WARM_CYCLES)
            warm_kb = last_kb;
        if (cycle % 20 == 0) {
            std::printf("cycle %d: streamer resident %lu kB\n", cycle, last_kb);
            std::fflush(stdout);
        }
    }
    EXPECT_LT(last_kb, warm_kb + GROWTH_LIMIT_KB)
        << "the streamer grew from " << warm_kb << " kB after " << WARM_CYCLES << " cycles to " << last_kb
        << " kB after " << CYCLES;
    for (auto& c : copies) {
        c->send("quit");
        ASSERT_TRUE(c->wait_exit(WAIT_MS));
    }
}

} // namespace
