// labels: threaded network
// The binding service between two copies, each the peer program in its own
// namespace running the presence and binding services with a scripted test
// engine: an offer answered and confirmed, a busy engine, a refusal, a drop
// and the hold of the dropped offer, a peer of an older protocol level, an
// unanswered offer, a peer gone with offers open, channel updates and
// broadcasts; and record channels opened on a stream long connected.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* SEQ = "0123456789abcdef";
const std::string SEQ_NAME = std::string("bnd.seq.") + SEQ;
// What a copy must do is waited for until a hang is plain (PEER_HANG_MS):
// starts, offers and answers between two processes take many seconds on a
// busy machine. What a copy must not do is watched for the windows the
// protocol's timings give.

class bind_service_peers : public ::testing::Test {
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
    // Starts copy i with both services; before that its engine mode, its
    // binding timings and, when given, the protocol level it announces.
    // Its answer is read by expect_services.
    void launch(int i, const std::string& engine, const std::string& times, int level = 0)
    {
        peers_[i] = std::make_unique<peerproc::PeerProcess>(rig_->node(i).ns, NETSTREAM_PEER_PATH);
        peerproc::PeerProcess& p = *peers_[i];
        EXPECT_TRUE(p.ok());
        if (level)
            p.send("level " + std::to_string(level));
        p.send("engine " + engine);
        p.send("bindtimes " + times);
        p.send("services " + rig_->node(i).address + " 0 2 0 10");
    }
    void expect_services(int i)
    {
        peerproc::PeerProcess& p = *peers_[i];
        const int at = p.wait_line("services", PEER_HANG_MS);
        ASSERT_GE(at, 0) << lines_of(p);
        EXPECT_EQ(p.line(at), "services 0");
    }
    // Both copies up, each announcing the other (so each bind stream is
    // open). Both start at once: neither waits for the other's start.
    void start_pair(const std::string& engine_a, const std::string& engine_b, const std::string& times_a = "1000 60000 90000",
                    const std::string& times_b = "1000 60000 90000", int level_b = 0)
    {
        launch(0, engine_a, times_a);
        launch(1, engine_b, times_b, level_b);
        for (int i = 0; i < 2; ++i)
            ASSERT_NO_FATAL_FAILURE(expect_services(i));
        for (auto& p : peers_)
            ASSERT_GE(p->wait_line("event 1901 ", PEER_HANG_MS), 0) << lines_of(*p);
    }
    peerproc::PeerProcess& a() { return *peers_[0]; }
    peerproc::PeerProcess& b() { return *peers_[1]; }
    // Sends an offer of n channels; the hash of the list offered.
    std::string offer(peerproc::PeerProcess& p, int n, const char* seq = SEQ)
    {
        const size_t from = p.lines().size();
        p.send(std::string("offer ") + seq + " " + std::to_string(n));
        const int at = p.wait_line("offered ", PEER_HANG_MS, from);
        EXPECT_GE(at, 0);
        const auto w = peerproc::PeerProcess::words(p.line(at));
        EXPECT_EQ(w.size(), 3u);
        EXPECT_EQ(w.size() > 2 ? w[2] : "", "0") << "the offer list registered";
        return w.size() > 1 ? w[1] : "";
    }
    static size_t count(peerproc::PeerProcess& p, const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& l : p.lines())
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
    static std::string lines_of(peerproc::PeerProcess& p)
    {
        std::string all;
        for (const std::string& l : p.lines())
            all += l.substr(0, 90) + "\n";
        return all;
    }
    // No new line with the prefix for ms (the count stays).
    static bool stays(peerproc::PeerProcess& p, const std::string& prefix, int ms)
    {
        const size_t before = count(p, prefix);
        return p.wait_line(prefix, ms, p.lines().size()) < 0 && count(p, prefix) == before;
    }
    std::unique_ptr<netrig::Rig> rig_;
    std::unique_ptr<peerproc::PeerProcess> peers_[2];
};

TEST_F(bind_service_peers, AnOfferIsAnsweredAndConfirmedWithTheTableOffered)
{
    start_pair("accept", "accept");
    const std::string hash = offer(a(), 2);
    // Parameter 1 (point to point), 2 channels, equal to the list offered.
    const std::string table = " 1 2 " + SEQ_NAME + " " + hash;
    ASSERT_GE(b().wait_line("ctl 5407" + table, PEER_HANG_MS), 0) << lines_of(b());
    ASSERT_GE(a().wait_line("ctl 5408" + table, PEER_HANG_MS), 0) << lines_of(a());
    ASSERT_GE(b().wait_line("ctl 5409 1 0 " + SEQ_NAME, PEER_HANG_MS), 0) << lines_of(b());
    EXPECT_TRUE(stays(b(), "ctl 5407", 2500)) << "the answer stops the resends";
    EXPECT_EQ(count(a(), "ctl 540F"), 0u);
    EXPECT_EQ(count(b(), "ctl 540F"), 0u);
}

TEST_F(bind_service_peers, ABusyEngineAnswersBusyAndTheResendsStop)
{
    start_pair("accept", "busy");
    offer(a(), 1);
    ASSERT_GE(b().wait_line("ctl 5407 1 1 " + SEQ_NAME, PEER_HANG_MS), 0);
    ASSERT_GE(a().wait_line("ctl 540A 1 0 " + SEQ_NAME, PEER_HANG_MS), 0) << lines_of(a());
    // Resends the offering side sent before it took the answer may still be
    // on their way. A record it sends now reaches the peer behind them on
    // the same ordered channel: after it, no offer may follow.
    a().send(std::string("announce ") + SEQ + " 1");
    ASSERT_GE(a().wait_line("announced ", PEER_HANG_MS), 0);
    ASSERT_GE(b().wait_line("ctl 540D ", PEER_HANG_MS), 0) << lines_of(b());
    EXPECT_TRUE(stays(b(), "ctl 5407", 2500)) << lines_of(b());
    EXPECT_EQ(count(a(), "ctl 540F"), 0u) << "busy is no failure";
}

TEST_F(bind_service_peers, ARefusalReachesTheOfferingEngine)
{
    start_pair("accept", "quiet");
    offer(a(), 1);
    ASSERT_GE(b().wait_line("ctl 5407 ", PEER_HANG_MS), 0);
    b().send(std::string("refuse ") + SEQ);
    ASSERT_GE(a().wait_line("ctl 540B 1 0 " + SEQ_NAME, PEER_HANG_MS), 0) << lines_of(a());
    EXPECT_TRUE(stays(b(), "ctl 5407", 2500));
}

TEST_F(bind_service_peers, ADroppedOfferIsHeldOffAndHandedOnAfterTheHold)
{
    constexpr int HOLD_MS = 4000;
    start_pair("accept", "quiet", "1000 60000 90000", "1000 60000 " + std::to_string(HOLD_MS));
    offer(a(), 1);
    ASSERT_GE(b().wait_line("ctl 5407 ", PEER_HANG_MS), 0);
    b().send(std::string("drop ") + SEQ);
    ASSERT_GE(a().wait_line("ctl 540F 2 0 " + SEQ_NAME, PEER_HANG_MS), 0) << lines_of(a());
    EXPECT_TRUE(stays(b(), "ctl 5407", 1500)) << "the drop stops the resends";
    // The same offer again: ignored while the hold lasts, handed on after.
    const size_t handed = count(b(), "ctl 5407");
    const auto sent = clock_type::now();
    offer(a(), 1);
    const int at = b().wait_line("ctl 5407 ", PEER_HANG_MS, b().lines().size());
    ASSERT_GE(at, 0) << lines_of(b());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent).count();
    EXPECT_GE(waited, 2000) << "held off (resent every second meanwhile)";
    EXPECT_EQ(count(b(), "ctl 5407"), handed + 1);
}

TEST_F(bind_service_peers, AnOfferFromAnOlderPeerIsReportedAndDropped)
{
    start_pair("accept", "accept", "1000 60000 90000", "1000 60000 90000", 3);
    offer(b(), 1);
    ASSERT_GE(a().wait_line("ctl 5406 1 0 " + SEQ_NAME, PEER_HANG_MS), 0) << lines_of(a());
    ASSERT_GE(a().wait_line("ctl 540F 0 0 " + SEQ_NAME, PEER_HANG_MS), 0);
    EXPECT_EQ(count(a(), "ctl 5407"), 0u) << "never handed to the engine";
    ASSERT_GE(b().wait_line("ctl 540F 2 0 " + SEQ_NAME, PEER_HANG_MS), 0) << "the older peer gets a drop";
}

TEST_F(bind_service_peers, AnUnansweredOfferGoesOnceASecondUntilItsDeadline)
{
    constexpr int DEADLINE_MS = 3000;
    start_pair("accept", "quiet", "1000 " + std::to_string(DEADLINE_MS) + " 90000");
    const auto sent = clock_type::now();
    offer(a(), 1);
    ASSERT_GE(a().wait_line("ctl 540F 0 0 " + SEQ_NAME, PEER_HANG_MS), 0) << lines_of(a());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent).count();
    EXPECT_GE(waited, DEADLINE_MS);
    ASSERT_GE(b().wait_line("ctl 540F 2 0 " + SEQ_NAME, PEER_HANG_MS), 0) << "a drop follows the last offer";
    // Sent at 0, 1, 2 and 3 s (fewer when a pass came late): every one
    // reaches the engine, since none was dropped before.
    const size_t offers = count(b(), "ctl 5407 ");
    EXPECT_GE(offers, 3u) << lines_of(b());
    EXPECT_LE(offers, 4u) << lines_of(b());
    EXPECT_TRUE(stays(b(), "ctl 5407", 2000)) << "nothing after the deadline";
}

TEST_F(bind_service_peers, APeerGoneWithAPendingAndASeenOfferReportsBoth)
{
    start_pair("quiet", "quiet");
    offer(a(), 1, "00000000000000a1");
    offer(b(), 1, "00000000000000b2");
    ASSERT_GE(a().wait_line("ctl 5407 1 1 bnd.seq.00000000000000b2", PEER_HANG_MS), 0);
    ASSERT_GE(b().wait_line("ctl 5407 1 1 bnd.seq.00000000000000a1", PEER_HANG_MS), 0);
    // Killed: a's reliable channels age fast, so the session is found dead
    // within seconds.
    b().kill_now();
    a().send("age");
    ASSERT_GE(a().wait_line("ctl 540F 1 0 bnd.seq.00000000000000a1", PEER_HANG_MS), 0) << lines_of(a());
    ASSERT_GE(a().wait_line("ctl 540F 2 0 bnd.seq.00000000000000b2", PEER_HANG_MS), 0) << lines_of(a());
}

TEST_F(bind_service_peers, UpdatesAndBroadcastsReachThePeersEngine)
{
    start_pair("accept", "accept");
    offer(a(), 1);
    ASSERT_GE(b().wait_line("ctl 5409 ", PEER_HANG_MS), 0);
    a().send(std::string("update ") + SEQ + " 3");
    int at = a().wait_line("updated ", PEER_HANG_MS);
    ASSERT_GE(at, 0);
    auto w = peerproc::PeerProcess::words(a().line(at));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2], "0");
    EXPECT_GE(b().wait_line("ctl 540C 1 3 " + SEQ_NAME + " " + w[1], PEER_HANG_MS), 0) << lines_of(b());
    a().send(std::string("announce ") + SEQ + " 2");
    ASSERT_GE(a().wait_line("announced ", PEER_HANG_MS), 0);
    EXPECT_GE(b().wait_line("ctl 540D 2 0 " + SEQ_NAME, PEER_HANG_MS), 0) << lines_of(b());
    a().send(std::string("announce_end ") + SEQ);
    EXPECT_GE(b().wait_line("ctl 540E 2 0 " + SEQ_NAME, PEER_HANG_MS), 0) << lines_of(b());
    EXPECT_EQ(count(b(), "ctl 540F"), 0u);
}

// Record channels opened on a stream that connected long before: the
// sender still finds it open and the receiver still binds to it, although
// the stream's reports went out before either existed.
TEST_F(bind_service_peers, RecordChannelsOpenedAfterTheirStreamConnectedCarryRecords)
{
    for (int i = 0; i < 2; ++i) {
        peers_[i] = std::make_unique<peerproc::PeerProcess>(rig_->node(i).ns, NETSTREAM_PEER_PATH);
        peers_[i]->send("start " + rig_->node(i).address);
    }
    for (auto& p : peers_)
        ASSERT_GE(p->wait_line("started 0", PEER_HANG_MS), 0) << lines_of(*p);
    for (auto& p : peers_)
        ASSERT_GE(p->wait_line("peer 0 ", PEER_HANG_MS), 0);
    a().send("open 3 rec.strm");
    ASSERT_GE(b().wait_line("stream 1 rec.strm", PEER_HANG_MS), 0) << lines_of(b());
    ASSERT_GE(a().wait_line("stream 1 rec.strm", PEER_HANG_MS), 0) << lines_of(a());
    b().send("receiver rec.strm");
    ASSERT_GE(b().wait_line("receiver ", PEER_HANG_MS), 0);
    EXPECT_NE(b().line(b().wait_line("receiver ", 10)), "receiver 0");
    a().send("records rec.strm 3");
    ASSERT_GE(a().wait_line("records 3", PEER_HANG_MS), 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_GE(b().wait_line("record rec.strm 4 " + std::to_string(i), PEER_HANG_MS), 0) << lines_of(b());
}

} // namespace
