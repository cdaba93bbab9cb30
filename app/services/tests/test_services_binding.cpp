// labels: threaded network
// Two copies of the services, each a process in its own namespace running
// the media engine with test sources: the viewer's binder binds channel 0 of
// the streamer, both sides see the binding through the notification centre
// and the streamer's binder takes the viewer as the main window does; the
// viewer's unbind closes the binding on both sides and leaves both binders
// idle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../../vararevidiz/tests/own_servers.h"
#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

using peerproc::PeerProcess;

// Every wait is for a hang, not for speed (PEER_HANG_MS): two copies of the
// services with their media engines start, connect and build pipelines on a
// machine that may be many times slower or busier than a quiet desktop.

// A copy's start: the daemon client may wait five minutes for the core to
// take it (see the peer program), and as long for going online.
constexpr int START_MS = 2 * 300000;

std::string lines_of(PeerProcess& p)
{
    std::string out;
    for (const auto& l : p.lines())
        out += l + "\n";
    return out;
}

// The binder state and change count of the copy's first "binder STATE
// CHANGES" line from `from`; state -1 when none came.
struct BinderLine {
    int state;
    unsigned long long changes;
};
BinderLine next_binder(PeerProcess& p, size_t from)
{
    const int at = p.wait_line("binder ", PEER_HANG_MS, from);
    if (at < 0)
        return {-1, 0};
    const auto w = PeerProcess::words(p.line(at));
    return {std::stoi(w.at(1)), std::stoull(w.at(2))};
}

// The first statistics line of p from `from` whose picture bytes (word 1
// sent, word 2 received) are non-zero at `word`; -1 when none came.
int wait_picture(PeerProcess& p, int word, size_t from)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_HANG_MS);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return -1;
        const int at = p.wait_line("statistics ", static_cast<int>(left.count()), from);
        if (at < 0)
            return -1;
        if (std::stoull(PeerProcess::words(p.line(at)).at(static_cast<size_t>(word))) > 0)
            return at;
        from = static_cast<size_t>(at) + 1;
    }
}

TEST(ServicesBinding, TheViewersBinderBindsTheStreamerAndTheUnbindEndsItOnBothSides)
{
    NETRIG_REQUIRE_ROOT();
    // The viewer's picture goes to a window: an X server of the test's own,
    // which the copies take from the environment.
    mmfw_test::xvfb_server xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.missing;
    netrig::Rig rig(2);
    ASSERT_TRUE(node_fixture::rig_up(rig));
    PeerProcess viewer(rig.node(0).ns, SERVICES_PEER_PATH);
    PeerProcess streamer(rig.node(1).ns, SERVICES_PEER_PATH);
    ASSERT_TRUE(viewer.ok() && streamer.ok());
    viewer.send("name Vera");
    streamer.send("name Sten");
    viewer.send("media 1");
    streamer.send("media 2");
    for (auto* p : {&viewer, &streamer})
        p->send("start");
    ASSERT_GE(viewer.wait_line("started", START_MS), 0) << lines_of(viewer);
    EXPECT_GE(viewer.wait_line("started-media 0", 1), 0) << "the viewer's window" << lines_of(viewer);
    ASSERT_GE(streamer.wait_line("started", START_MS), 0) << lines_of(streamer);
    // Each must know the other before the binding service takes an offer.
    ASSERT_GE(viewer.wait_line("appeared Sten|", PEER_HANG_MS), 0) << lines_of(viewer);
    ASSERT_GE(streamer.wait_line("appeared Vera|", PEER_HANG_MS), 0) << lines_of(streamer);

    size_t from = viewer.lines().size();
    viewer.send("bind");
    ASSERT_GE(viewer.wait_line("bind 1", PEER_HANG_MS, from), 0) << lines_of(viewer);
    const BinderLine bound = next_binder(viewer, from);
    EXPECT_EQ(bound.state, 2) << "bound";
    EXPECT_GE(bound.changes, 2u) << "the channel's opening and its binding";

    // The streamer takes the offer through its centre and binds it in its
    // own binder; then both sides are connected.
    const int offered = streamer.wait_line("viewer_connected Vera 2", PEER_HANG_MS);
    ASSERT_GE(offered, 0) << lines_of(streamer) << lines_of(viewer);
    EXPECT_EQ(next_binder(streamer, static_cast<size_t>(offered)).state, 2);
    ASSERT_GE(viewer.wait_line("streamer_connected Sten 1", PEER_HANG_MS, from), 0) << lines_of(viewer) << lines_of(streamer);
    ASSERT_GE(streamer.wait_line("streamer_connected Vera 2", PEER_HANG_MS, static_cast<size_t>(offered)), 0)
        << lines_of(streamer);

    // The bound channel carries the streamer's test picture.
    EXPECT_GE(wait_picture(streamer, 1, static_cast<size_t>(offered)), 0) << lines_of(streamer);
    EXPECT_GE(wait_picture(viewer, 2, from), 0) << lines_of(viewer);

    from = viewer.lines().size();
    const size_t streamer_from = streamer.lines().size();
    viewer.send("unbind");
    ASSERT_GE(viewer.wait_line("unbind 1", PEER_HANG_MS, from), 0) << lines_of(viewer);
    const BinderLine idle = next_binder(viewer, from);
    EXPECT_EQ(idle.state, 0) << "idle";
    EXPECT_GT(idle.changes, bound.changes);
    for (auto* p : {&viewer, &streamer}) {
        const size_t since = p == &viewer ? from : streamer_from;
        const int closed = p->wait_line("bind_closed ", PEER_HANG_MS, since);
        ASSERT_GE(closed, 0) << lines_of(*p);
        EXPECT_EQ(next_binder(*p, static_cast<size_t>(closed)).state, 0) << lines_of(*p);
    }
    for (auto* p : {&viewer, &streamer}) {
        EXPECT_LT(p->wait_line("bind_failed ", 1), 0) << lines_of(*p);
        EXPECT_LT(p->wait_line("start_failed ", 1), 0) << lines_of(*p);
    }
    // Both copies tear down completely (a leak fails the copy's exit).
    for (auto* p : {&viewer, &streamer}) {
        p->send("quit");
        ASSERT_TRUE(p->wait_exit(PEER_HANG_MS));
        EXPECT_TRUE(WIFEXITED(p->status()) && WEXITSTATUS(p->status()) == 0) << "status " << p->status();
    }
}

} // namespace
