// labels: threaded network
// The presence service between two copies, each the peer program in its own
// namespace running the service over its core: announcement with every
// field (a 100 KB avatar exact), a required stream never opened, a status
// going offline and back, a copy killed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/channel.h"
#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

constexpr uint64_t AVATAR = 100 * 1024;

class node_service_peers : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<netrig::Rig>(2);
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
    }
    void TearDown() override
    {
        for (auto& p : peers_)
            p.reset();
        rig_.reset();
    }
    // Starts copy i with the services: streams is the required-stream word;
    // service flags 0xA run the binding service as well, which opens
    // "p2p.bnd.strm" to every peer. held: the services' deadline clock stands
    // still until "advance".
    peerproc::PeerProcess& start(int i, uint32_t streams, uint64_t deadline_ms = 0, uint32_t flags = 0xA,
                                 bool held = false)
    {
        peers_[i] = std::make_unique<peerproc::PeerProcess>(rig_->node(i).ns, NETSTREAM_PEER_PATH);
        EXPECT_TRUE(peers_[i]->ok());
        if (held) {
            peers_[i]->send("hold");
            EXPECT_GE(peers_[i]->wait_line("held", PEER_START_MS), 0) << "copy " << i << " did not answer hold";
        }
        peers_[i]->send("services " + rig_->node(i).address + " " + std::to_string(AVATAR) + " " +
                        std::to_string(streams) + " " + std::to_string(deadline_ms) + " " + std::to_string(flags));
        const int at = peers_[i]->wait_line("services", PEER_START_MS);
        EXPECT_GE(at, 0) << "copy " << i << " did not answer its start of the services";
        if (at >= 0)
            EXPECT_EQ(peers_[i]->line(at), "services 0");
        return *peers_[i];
    }
    // The endpoint hex of the session copy i sees.
    std::string endpoint_seen_by(int i)
    {
        const int at = peers_[i]->wait_line("peer 0 ", PEER_HANG_MS);
        return at < 0 ? "" : peerproc::PeerProcess::words(peers_[i]->line(at))[2];
    }
    static std::string lines_of(peerproc::PeerProcess& p)
    {
        std::string all;
        for (const std::string& l : p.lines())
            all += l.substr(0, 60) + "\n";
        return all;
    }
    std::unique_ptr<netrig::Rig> rig_;
    std::unique_ptr<peerproc::PeerProcess> peers_[2];
};

TEST_F(node_service_peers, EachSideAnnouncesTheOtherWithEveryFieldOnceTheBindStreamIsOpen)
{
    auto& a = start(0, 0x2);
    auto& b = start(1, 0x2);
    const std::string b_seen_by_a = endpoint_seen_by(0);
    const std::string a_seen_by_b = endpoint_seen_by(1);
    ASSERT_FALSE(b_seen_by_a.empty());
    ASSERT_FALSE(a_seen_by_b.empty());
    // Announced once the bind stream is open (two passes of 500 to 1200 ms
    // on a machine that keeps up; the waits are sized for hangs only).
    for (auto* p : {&a, &b}) {
        const std::string other = p == &a ? b_seen_by_a : a_seen_by_b;
        ASSERT_GE(p->wait_line("event 1901 " + other, PEER_HANG_MS), 0);
        ASSERT_GE(p->wait_line("event 1904 " + other, PEER_HANG_MS), 0);
        EXPECT_GE(p->wait_line("event 1903 node.avatar.field " + std::to_string(AVATAR) + " 0", PEER_HANG_MS), 0)
            << "the avatar whole and exact";
        EXPECT_GE(p->wait_line("event 1903 node.status.field 19 ", PEER_HANG_MS), 0);
        EXPECT_GE(p->wait_line("event 1903 node.name.field ", PEER_HANG_MS), 0);
        EXPECT_GE(p->wait_line("event 1905 " + other, PEER_HANG_MS), 0) << "the other side announced us";
    }
    // Busy: no mode change, the core keeps running.
    size_t seen = a.lines().size();
    a.send("status status.busy.value");
    EXPECT_LT(a.wait_line("event 1900", 2500, seen), 0) << "busy changes no mode";
    EXPECT_LT(b.wait_line("event 1902", 10), 0) << "and the peer stays";
    // Offline: mode 1 after the pause, the core stopped, withdrawn at the
    // peer.
    a.send("status status.offline.value");
    EXPECT_GE(a.wait_line("event 1900 1", PEER_HANG_MS), 0);
    // Withdrawn once the closing session reached the peer.
    EXPECT_GE(b.wait_line("event 1902 " + a_seen_by_b, PEER_HANG_MS), 0) << "withdrawn";
    seen = a.lines().size();
    const size_t b_seen = b.lines().size();
    a.send("status status.online.value");
    EXPECT_GE(a.wait_line("event 1900 3", PEER_HANG_MS, seen), 0) << "online again";
    ASSERT_GE(a.wait_line("peer 0 ", PEER_HANG_MS, seen), 0) << "a new session";
    EXPECT_GE(b.wait_line("event 1901 ", PEER_HANG_MS, b_seen), 0) << "announced again at the peer\n" << lines_of(b) << "a:\n" << lines_of(a);
}

TEST_F(node_service_peers, APeerThatNeverOpensARequiredStreamGoesWithoutEvents)
{
    constexpr int DEADLINE_MS = 2000;
    // Without the binding service nobody opens the required bind stream.
    // The deadlines run on clocks that stand still until the test moves
    // them, so that the peer is still within its deadline when asked about,
    // however long a loaded machine takes to get there.
    auto& a = start(0, 0x2, DEADLINE_MS, 0, true);
    auto& b = start(1, 0x2, DEADLINE_MS, 0, true);
    ASSERT_FALSE(endpoint_seen_by(0).empty());
    ASSERT_FALSE(endpoint_seen_by(1).empty());
    // The program's own peer listener comes before the service's, so the
    // item may appear just after the "peer 0" line: ask until it is there.
    const auto count_is = [&](const char* answer) {
        return [&a, answer] {
            const size_t from = a.lines().size();
            a.send("peers");
            return a.wait_line(answer, 300, from) >= 0;
        };
    };
    ASSERT_TRUE(node_fixture::wait_until(count_is("peers 1"), PEER_HANG_MS)) << "kept while the deadline runs\n"
                                                                     << lines_of(a);
    // Deleted once the (shortened) deadline is past, within a pass or two.
    a.send("advance " + std::to_string(DEADLINE_MS + 1));
    ASSERT_GE(a.wait_line("advanced ", PEER_HANG_MS), 0);
    EXPECT_TRUE(node_fixture::wait_until(count_is("peers 0"), PEER_HANG_MS));
    EXPECT_LT(a.wait_line("event 1901", 10), 0);
    EXPECT_LT(a.wait_line("event 1902", 10), 0);
    EXPECT_LT(b.wait_line("event 1901", 10), 0);
}

TEST_F(node_service_peers, AKilledCopyIsWithdrawn)
{
    auto& a = start(0, 0);
    auto& b = start(1, 0);
    const std::string b_seen_by_a = endpoint_seen_by(0);
    ASSERT_GE(a.wait_line("event 1901 " + b_seen_by_a, PEER_HANG_MS), 0);
    b.kill_now();
    a.send("age");
    EXPECT_GE(a.wait_line("event 1902 " + b_seen_by_a, PEER_HANG_MS), 0) << lines_of(a);
}

TEST_F(node_service_peers, InterfaceCommandsReportAndRestartTheCore)
{
    auto& a = start(0, 0x2);
    auto& b = start(1, 0x2);
    const std::string a_seen_by_b = endpoint_seen_by(1);
    ASSERT_GE(b.wait_line("event 1901 " + a_seen_by_b, PEER_HANG_MS), 0) << lines_of(b);
    // 0x3907: every open interface listed again.
    a.send("nodecmd 3907");
    ASSERT_GE(a.wait_line("nodecmd 3907 0", PEER_HANG_MS), 0);
    EXPECT_GE(a.wait_line("event 1909 ", PEER_HANG_MS), 0) << lines_of(a);
    // 0x3908: the pacing class of every interface; refused without its word.
    a.send("nodecmd 3908 3");
    EXPECT_GE(a.wait_line("nodecmd 3908 0", PEER_HANG_MS), 0);
    a.send("nodecmd 3908");
    EXPECT_GE(a.wait_line("nodecmd 3908 -91", PEER_HANG_MS), 0);
    // An interface added restarts a's core: a loses b and a new session
    // brings each back to the other. b sees a under a new endpoint id (and
    // notices the old session's end only when it times out); a sees b under
    // its old one, since b did not restart.
    const std::string b_seen_by_a = endpoint_seen_by(0);
    const size_t a_seen = a.lines().size(), b_seen = b.lines().size();
    a.send("addiface");
    ASSERT_GE(a.wait_line("addiface 0", PEER_HANG_MS, a_seen), 0);
    EXPECT_GE(a.wait_line("peer 0 " + b_seen_by_a, PEER_HANG_MS, a_seen), 0) << "b's session returns at a\n" << lines_of(a);
    const int again = b.wait_line("peer 0 ", PEER_HANG_MS, b_seen);
    ASSERT_GE(again, 0) << lines_of(b);
    const std::string returned = peerproc::PeerProcess::words(b.line(again))[2];
    EXPECT_NE(returned, a_seen_by_b);
    EXPECT_GE(b.wait_line("event 1901 " + returned, PEER_HANG_MS, b_seen), 0) << "the peer returns\n" << lines_of(b);
    // When b's session came back before a's presence pass ended the old one,
    // b stays announced at a; when a withdrew it first, it announces it again.
    const int withdrawn = a.wait_line("event 1902 " + b_seen_by_a, 10, a_seen);
    if (withdrawn >= 0)
        EXPECT_GE(a.wait_line("event 1901 ", PEER_HANG_MS, static_cast<size_t>(withdrawn)), 0) << lines_of(a);
}

} // namespace
