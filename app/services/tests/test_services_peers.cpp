// labels: network long
// Three copies of the services, each a process in its own namespace on one
// rig: two with one display name appear at the third with the suffixes ""
// and " (1)", with their status and a 100 KB avatar; a stopped copy and a
// killed one are gone at the third, and a restarted one appears again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>

#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

using peerproc::PeerProcess;

// Waits are for a hang, not for speed. A copy's start may take the daemon
// client's whole wait for the core (see the peer program), then goes online.
// Twice the peer program's five-minute wait for the core.
constexpr int START_MS = 2 * 300000;

// Looks at the copy's lines every 20 ms until pred holds or ms passed.
bool wait_until(PeerProcess& p, const std::function<bool(const std::vector<std::string>&)>& pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred(p.lines())) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool wait_count(PeerProcess& p, const std::string& line, int n, int ms)
{
    return wait_until(p, [&](const std::vector<std::string>& lines) {
        return std::count(lines.begin(), lines.end(), line) >= n;
    }, ms);
}

std::string lines_of(PeerProcess& p)
{
    std::string out;
    for (const auto& l : p.lines())
        out += l + "\n";
    return out;
}

TEST(ServicesPeers, CopiesAppearWithSuffixesAndGoAway)
{
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(3);
    ASSERT_TRUE(rig.ok()) << rig.error();
    PeerProcess c(rig.node(2).ns, SERVICES_PEER_PATH);
    PeerProcess a(rig.node(0).ns, SERVICES_PEER_PATH);
    ASSERT_TRUE(a.ok() && c.ok());
    for (auto* p : {&c, &a}) {
        p->send(p == &c ? "name Carol" : "name Dana");
        p->send("direction 3");
    }
    a.send("avatar 100000");
    c.send("start");
    a.send("start");
    ASSERT_GE(c.wait_line("started", START_MS), 0) << lines_of(c);
    ASSERT_GE(a.wait_line("started", START_MS), 0) << lines_of(a);
    ASSERT_TRUE(wait_count(c, "appeared Dana|- status.online.value", 1, PEER_HANG_MS))
        << "C:\n" << lines_of(c) << "A:\n" << lines_of(a);
    EXPECT_GE(c.wait_line("property Dana node.avatar.field 100000", PEER_HANG_MS), 0) << lines_of(c);

    PeerProcess b(rig.node(1).ns, SERVICES_PEER_PATH);
    ASSERT_TRUE(b.ok());
    b.send("name Dana");
    b.send("direction 3");
    b.send("start");
    ASSERT_TRUE(wait_count(c, "appeared Dana|_(1) status.online.value", 1, PEER_HANG_MS))
        << "C:\n" << lines_of(c) << "B:\n" << lines_of(b);

    // A stops and B is killed: both are gone at C. The core reports a copy
    // that went quiet once its sessions expire, a minute later by the
    // keep-alive and give-up of its reliable channels; with no live session
    // left, C's clock for them runs ahead, so that minute takes a few real
    // seconds. It runs at the normal pace again before A comes back.
    const auto started = std::chrono::steady_clock::now();
    a.send("stop");
    b.kill_now();
    c.send("age");
    ASSERT_TRUE(wait_count(c, "gone Dana", 2, PEER_HANG_MS)) << lines_of(c) << "A:\n" << lines_of(a);
    std::printf("stopped and killed copies gone after %lld s\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
                        .count()));
    c.send("unage");
    ASSERT_GE(c.wait_line("unage", PEER_HANG_MS), 0) << lines_of(c);
    ASSERT_GE(a.wait_line("stopped", PEER_HANG_MS), 0) << lines_of(a);
    // A starts again and appears again (its sessions with C are made anew):
    // a start of its own first, which may take as long as the first one.
    a.send("start");
    ASSERT_TRUE(wait_count(a, "started", 2, START_MS)) << lines_of(a);
    ASSERT_TRUE(wait_until(c, [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("appeared Dana|", 0) == 0; }) >= 3;
    }, PEER_HANG_MS)) << lines_of(c);
}

} // namespace
