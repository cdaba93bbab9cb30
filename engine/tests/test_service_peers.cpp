// labels: threaded network
// Two copies, each the engine peer program in its own namespace, brought
// up and down through service control as the daemon client does it: each
// sees the other as per-peer events once both went online, loses it when it
// is killed, and withdraws every peer when it goes offline itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "net/channel_reliable.h"
#include "net/stream_session.h"
#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"
#include "wait_for.h"

namespace {

// The application's service flags: the binding service runs, and a peer is
// complete once its "p2p.bnd.strm" is open.
constexpr const char* SERVICE_FLAGS = "A";

class service_peers : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        start_servers();
        if (HasFatalFailure())
            return;
        rig_ = std::make_unique<netrig::Rig>(rig_size());
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
        // A start makes the node's RSA-2048 key, a random prime search whose
        // time has a long tail and grows with the load (1.7 to 2.9 s a key
        // measured at a load of 60 on 8 cores), and brings up GStreamer under
        // ASan: a whole start took 4 s at that load, and missed 20 s at a load
        // of 100, and more than 90 s for the second of two copies started one
        // after the other at a load of 117. Nothing here measures how fast a
        // copy starts, so the bound only tells a copy that never answers from
        // a slow one; both start at once, so the set-up waits for the slower.
        for (int i = 0; i < 2; ++i) {
            copies_[i] = std::make_unique<peerproc::PeerProcess>(rig_->node(i).ns, ENGINE_PEER_PATH);
            ASSERT_TRUE(copies_[i]->ok());
            // A copy started again as the same node comes back with its key.
            copies_[i]->send("keys " + keys_dir_);
            before_start(*copies_[i], i);
            copies_[i]->send(start_line(i));
        }
        for (int i = 0; i < 2; ++i) {
            const int at = copies_[i]->wait_line("started ", PEER_START_MS);
            ASSERT_GE(at, 0) << "copy " << i << " did not answer its start within " << PEER_START_MS / 1000
                             << " s; its lines: " << lines_of(*copies_[i]);
            const auto words = peerproc::PeerProcess::words(copies_[i]->line(at));
            ASSERT_EQ(words.size(), 3u) << copies_[i]->line(at);
            EXPECT_EQ(words[1], "2") << "state 2 after 0xA001";
            identity_[i] = words[2];
        }
    }
    // Namespaces on the copies' bridge: one per copy, and any the test adds.
    virtual int rig_size() const { return 2; }
    // The command that starts copy i, and what it is told before.
    virtual std::string start_line(int) const { return std::string("start ") + SERVICE_FLAGS; }
    virtual void before_start(peerproc::PeerProcess&, int) {}
    // What the copies need beside the network, started before them.
    virtual void start_servers() {}
    void TearDown() override
    {
        for (auto& c : copies_)
            c.reset();
        rig_.reset();
        if (!keys_dir_.empty())
            std::filesystem::remove_all(keys_dir_);
    }
    // Where the copies keep their node keys by identity.
    std::string keys_dir_ = [] {
        char dir[] = "/tmp/velmora-peer-keys.XXXXXX";
        return mkdtemp(dir) ? std::string(dir) : std::string();
    }();
    // The time of each closing state of a reliable channel in the tests
    // that set it.
    static constexpr int close_state_ms = 3000;
    // The milliseconds field of copy i's line that starts with prefix.
    static long long ms_of(peerproc::PeerProcess& p, int at) { return std::stoll(peerproc::PeerProcess::words(p.line(at))[2]); }
    // Sends 0xA002 to copy i; the copy's clock when it was handled.
    long long online(int i)
    {
        copies_[i]->send("online");
        const int at = copies_[i]->wait_line("online ", PEER_HANG_MS);
        EXPECT_GE(at, 0);
        if (at < 0)
            return -1;
        EXPECT_EQ(peerproc::PeerProcess::words(copies_[i]->line(at))[1], "3") << "state 3 after 0xA002";
        return ms_of(*copies_[i], at);
    }
    static std::string lines_of(peerproc::PeerProcess& p)
    {
        std::string all;
        for (const std::string& l : p.lines())
            all += l.substr(0, 90) + "\n";
        return all;
    }
    // The established peers copy p let go of because their sessions had gone.
    static std::string ask_replaced(peerproc::PeerProcess& p)
    {
        const size_t from = p.lines().size();
        p.send("replaced");
        const int at = p.wait_line("replaced ", PEER_HANG_MS, from);
        return at < 0 ? std::string("none") : peerproc::PeerProcess::words(p.line(at))[1];
    }
    static std::vector<std::string> ask_words(peerproc::PeerProcess& p, const std::string& command)
    {
        const size_t from = p.lines().size();
        p.send(command);
        const std::string reply = command.substr(0, command.find(' ')) + " ";
        const int at = p.wait_line(reply, PEER_HANG_MS, from);
        return at < 0 ? std::vector<std::string>{} : peerproc::PeerProcess::words(p.line(at));
    }
    static long long again_of(peerproc::PeerProcess& p)
    {
        const auto w = ask_words(p, "again");
        return w.size() == 2 ? std::stoll(w[1]) : -1;
    }
    // Where a replay case starts: each copy's lines so far, and how many
    // hellos of established peers it has asked the core after.
    struct replay_start {
        size_t from[2];
        long long again[2];
    };
    replay_start mark_replay()
    {
        replay_start start{};
        for (int i = 0; i < 2; ++i) {
            start.from[i] = copies_[i]->lines().size();
            start.again[i] = again_of(*copies_[i]);
            EXPECT_GE(start.again[i], 0) << "copy " << i << " told no count of hellos again";
        }
        return start;
    }
    void meet()
    {
        online(1);
        online(0);
        ASSERT_GE(copies_[0]->wait_line("event 8103 ", PEER_HANG_MS), 0) << lines_of(*copies_[0]);
        ASSERT_GE(copies_[1]->wait_line("event 8103 ", PEER_HANG_MS), 0) << lines_of(*copies_[1]);
    }
    // Neither copy let go of the other, both hold the one session up with
    // its binding stream open, and neither withdrew the other since the
    // lines from[i].
    void expect_nothing_ended(const size_t (&from)[2])
    {
        for (int i = 0; i < 2; ++i) {
            auto& p = *copies_[i];
            SCOPED_TRACE("copy " + std::to_string(i));
            EXPECT_EQ(ask_words(p, "replaced"), (std::vector<std::string>{"replaced", "0"})) << lines_of(p);
            std::vector<std::string> sessions;
            EXPECT_TRUE(mmfw_test::wait_for([&] {
                sessions = ask_words(p, "sessions");
                return sessions.size() == 6 && sessions[1] == "1" && sessions[2] == "1" && sessions[5] == "1";
            })) << ::testing::PrintToString(sessions);
            const std::vector<std::string> lines = p.lines();
            for (size_t l = from[i]; l < lines.size(); ++l) {
                EXPECT_NE(lines[l].rfind("event 8104 ", 0), 0u) << lines_of(p);
                EXPECT_NE(lines[l].rfind("event 8101 ", 0), 0u) << lines_of(p);
            }
        }
    }
    std::unique_ptr<netrig::Rig> rig_;
    std::unique_ptr<peerproc::PeerProcess> copies_[2];
    std::string identity_[2];
};

TEST_F(service_peers, EachCopySeesTheOtherAnnouncedAndLosesItWhenItIsKilled)
{
    auto& a = *copies_[0];
    auto& b = *copies_[1];
    const long long b_online = online(1);
    online(0);
    const int announced = a.wait_line("event 8100 ", PEER_HANG_MS);
    ASSERT_GE(announced, 0) << lines_of(a);
    EXPECT_EQ(peerproc::PeerProcess::words(a.line(announced))[3], identity_[1]);
    const int endpoint = a.wait_line("event 8103 ", PEER_HANG_MS, static_cast<size_t>(announced));
    ASSERT_GE(endpoint, 0) << "the endpoint follows the node" << lines_of(a);
    EXPECT_EQ(peerproc::PeerProcess::words(a.line(endpoint))[3], identity_[1]);
    const int b_sees_a = b.wait_line("event 8100 ", PEER_HANG_MS);
    ASSERT_GE(b_sees_a, 0) << lines_of(b);
    // The first presence pass comes 500 to 1200 ms after 0xA002: nothing of
    // the other copy can be announced before half a second has passed.
    EXPECT_GE(ms_of(b, b_sees_a) - b_online, 500);
    ASSERT_GE(b.wait_line("event 8103 ", PEER_HANG_MS, static_cast<size_t>(b_sees_a)), 0);

    const size_t before = a.lines().size();
    a.send("age");
    b.kill_now();
    const int gone = a.wait_line("event 8104 ", PEER_HANG_MS, before);
    ASSERT_GE(gone, 0) << lines_of(a);
    const int withdrawn = a.wait_line("event 8101 ", PEER_HANG_MS, before);
    ASSERT_GE(withdrawn, 0) << lines_of(a);
    EXPECT_LT(gone, withdrawn) << "the endpoint goes before the node";
    EXPECT_EQ(peerproc::PeerProcess::words(a.line(withdrawn))[3], identity_[1]);

    a.send("offline");
    EXPECT_GE(a.wait_line("offline 1", PEER_HANG_MS), 0);
    a.send("stop");
    EXPECT_GE(a.wait_line("stop 0", PEER_HANG_MS), 0);
}

// A copy killed and started again as the same node on the same address
// comes back with a new endpoint and session. The survivor ends the earlier
// session as soon as the new one names its node: when it announces the new
// endpoint, the earlier session's peer is no longer up (where it stayed up
// until channel 0 gave up on the keep-alive, close to a minute), and its
// sessions, channels and the binding service's sessions come back to what
// one peer holds once the earlier session's channels have closed.
TEST_F(service_peers, ACopyStartedAgainAsTheSameNodeEndsItsEarlierSession)
{
    auto& a = *copies_[0];
    // The survivor's closes that nobody answers take 3 s a state, not 30:
    // what the test waits for is the same.
    a.send("closes " + std::to_string(close_state_ms));
    ASSERT_GE(a.wait_line("closes ", PEER_HANG_MS), 0) << lines_of(a);
    online(1);
    online(0);
    const int first = a.wait_line("event 8103 ", PEER_HANG_MS);
    ASSERT_GE(first, 0) << lines_of(a);
    const std::string old_endpoint = peerproc::PeerProcess::words(a.line(first))[4];
    // The stream core's live sessions, those whose peer is up, its sessions
    // not yet freed, the open channels and the binding service's sessions.
    const auto sessions = [&a] {
        const size_t from = a.lines().size();
        a.send("sessions");
        const int at = a.wait_line("sessions ", PEER_HANG_MS, from);
        return at < 0 ? std::vector<std::string>{} : peerproc::PeerProcess::words(a.line(at));
    };
    // One peer's level, once its binding stream is open.
    std::vector<std::string> one;
    ASSERT_TRUE(mmfw_test::wait_for([&] {
        one = sessions();
        return one.size() == 6 && one[1] == "1" && one[2] == "1" && one[3] == "1" && one[5] == "1";
    })) << ::testing::PrintToString(one);

    copies_[1]->kill_now();
    copies_[1] = std::make_unique<peerproc::PeerProcess>(rig_->node(1).ns, ENGINE_PEER_PATH);
    auto& b = *copies_[1];
    b.send("keys " + keys_dir_);
    b.send("identity " + identity_[1]);
    b.send(start_line(1));
    const int started = b.wait_line("started ", PEER_START_MS);
    ASSERT_GE(started, 0) << lines_of(b);
    ASSERT_EQ(peerproc::PeerProcess::words(b.line(started))[2], identity_[1]);
    online(1);
    int again = -1;
    for (size_t from = static_cast<size_t>(first) + 1; again < 0;) {
        const int at = a.wait_line("event 8103 ", PEER_HANG_MS, from);
        ASSERT_GE(at, 0) << "the copy started again is announced" << lines_of(a);
        const auto w = peerproc::PeerProcess::words(a.line(at));
        if (w.size() >= 5 && w[3] == identity_[1] && w[4] != old_endpoint)
            again = at;
        from = static_cast<size_t>(at) + 1;
    }
    const auto now = sessions();
    ASSERT_EQ(now.size(), 6u);
    EXPECT_EQ(now[2], "1") << "the earlier session's peer is still up beside the new one";
    // The closes of the earlier session's channels wait for a peer that
    // never answers: a state's time for each close to be acknowledged, one
    // more before the channel is removed.
    std::vector<std::string> left;
    EXPECT_TRUE(mmfw_test::wait_for([&] { return (left = sessions()) == one; }, std::chrono::minutes(5)))
        << ::testing::PrintToString(left) << " where one peer holds " << ::testing::PrintToString(one);
}

// A copy that goes offline withdraws its peers on its own side and tells
// them: the other copy withdraws it because its session ended on the
// closing message, not because the session's keep-alive gave up on a
// silent peer close to a minute later.
TEST_F(service_peers, GoingOfflineWithdrawsEveryPeerAndTellsThemBeforeTheServicesStop)
{
    auto& a = *copies_[0];
    auto& b = *copies_[1];
    online(0);
    online(1);
    ASSERT_GE(a.wait_line("event 8103 ", PEER_HANG_MS), 0) << lines_of(a);
    ASSERT_GE(b.wait_line("event 8103 ", PEER_HANG_MS), 0) << lines_of(b);
    const auto closings = [](peerproc::PeerProcess& p) {
        const size_t from = p.lines().size();
        p.send("closings");
        const int at = p.wait_line("closings ", PEER_HANG_MS, from);
        return at < 0 ? std::string("none") : peerproc::PeerProcess::words(p.line(at))[1];
    };
    EXPECT_EQ(closings(b), "0");
    const size_t b_before = b.lines().size();
    const size_t before = a.lines().size();
    a.send("offline");
    const int offline = a.wait_line("offline ", PEER_HANG_MS, before);
    ASSERT_GE(offline, 0);
    EXPECT_EQ(a.line(offline), "offline 1");
    const int gone = a.wait_line("event 8104 ", PEER_HANG_MS, before);
    const int withdrawn = a.wait_line("event 8101 ", PEER_HANG_MS, before);
    ASSERT_GE(gone, 0) << lines_of(a);
    ASSERT_GE(withdrawn, 0) << lines_of(a);
    EXPECT_LT(gone, withdrawn);

    const int b_withdrawn = b.wait_line("event 8101 ", PEER_HANG_MS, b_before);
    ASSERT_GE(b_withdrawn, 0) << lines_of(b);
    EXPECT_EQ(peerproc::PeerProcess::words(b.line(b_withdrawn))[3], identity_[0]);
    EXPECT_EQ(closings(b), "1") << "the other copy's session did not end on the closing message";
    a.send("stop");
    EXPECT_GE(a.wait_line("stop 0", PEER_HANG_MS), 0);
}

// A third namespace on the bridge runs an impostor: a copy that claims copy
// 1's node id, under a name of its own. Every copy holds the same network
// key, so its hellos check; but copy 0 met copy 1's id with copy 1's key,
// and copy 1 never takes its own id from elsewhere: both refuse it and count
// the refusal, copy 0 tells of it once, keeps copy 1's fields and lists one
// copy 1, and the impostor gets no session at all (a binding to copy 1's id
// can only reach copy 1).
class impostor_peers : public service_peers {
protected:
    int rig_size() const override { return 3; }
    static std::vector<std::string> ask(peerproc::PeerProcess& p, const std::string& command)
    {
        const size_t from = p.lines().size();
        p.send(command);
        const int at = p.wait_line(command + " ", PEER_HANG_MS, from);
        return at < 0 ? std::vector<std::string>{} : peerproc::PeerProcess::words(p.line(at));
    }
    // Hellos copy p refused for the identity they claimed.
    static long long refused(peerproc::PeerProcess& p)
    {
        const auto w = ask(p, "refusals");
        return w.size() == 5 ? std::stoll(w[2]) : -1;
    }
};

TEST_F(impostor_peers, ACopyThatClaimsAnotherCopysNodeIdIsRefusedAndTakesNothingOfIt)
{
    auto& a = *copies_[0];
    auto& b = *copies_[1];
    online(1);
    online(0);
    const int seen = a.wait_line("event 8103 ", PEER_HANG_MS);
    ASSERT_GE(seen, 0) << lines_of(a);
    ASSERT_EQ(peerproc::PeerProcess::words(a.line(seen))[3], identity_[1]);
    ASSERT_GE(b.wait_line("event 8103 ", PEER_HANG_MS), 0) << lines_of(b);

    peerproc::PeerProcess c(rig_->node(2).ns, ENGINE_PEER_PATH);
    ASSERT_TRUE(c.ok());
    c.send("identity " + identity_[1]);
    c.send("user impostor");
    c.send(std::string("start ") + SERVICE_FLAGS);
    const int started = c.wait_line("started ", PEER_START_MS);
    ASSERT_GE(started, 0) << lines_of(c);
    ASSERT_EQ(peerproc::PeerProcess::words(c.line(started))[2], identity_[1]);
    c.send("online");
    ASSERT_GE(c.wait_line("online 3", PEER_HANG_MS), 0) << lines_of(c);

    // Copy 0 refuses the claim of a pinned id, copy 1 the claim of its own;
    // the impostor's hellos keep coming while it hears the copies announce.
    EXPECT_TRUE(mmfw_test::wait_for([&] { return refused(a) >= 3 && refused(b) > 0; },
                                    std::chrono::milliseconds(PEER_HANG_MS)))
        << "refused by copy 0: " << refused(a) << ", by copy 1: " << refused(b);
    // Copy 0 tells of the refused claim once, however many hellos it
    // refused; copy 1's own id is no identity it met with a key.
    const auto told = [](peerproc::PeerProcess& p) {
        std::vector<std::string> nodes;
        for (const std::string& l : p.lines()) {
            const auto w = peerproc::PeerProcess::words(l);
            if (w.size() >= 4 && w[0] == "event" && w[1] == "190A")
                nodes.push_back(w[3]);
        }
        return nodes;
    };
    EXPECT_GE(a.wait_line("event 190A ", PEER_HANG_MS), 0) << lines_of(a);
    EXPECT_EQ(told(a), std::vector<std::string>{identity_[1]}) << lines_of(a);
    EXPECT_TRUE(told(b).empty()) << lines_of(b);
    // The impostor sees the two copies too and keeps claiming; it never
    // gets a session, so nothing of it reaches their services.
    const auto c_refused = ask(c, "refusals");
    ASSERT_EQ(c_refused.size(), 5u);
    EXPECT_EQ(c_refused[4], "0") << "no session ever named a node id the impostor refused";
    const auto sessions = ask(c, "sessions");
    ASSERT_EQ(sessions.size(), 6u);
    EXPECT_EQ(sessions[2], "0") << "no session of the impostor comes up";
    EXPECT_EQ(ask(a, "sessions").at(1), "1") << "copy 0 keeps its one session, with copy 1";

    int announced = 0;
    for (const std::string& l : a.lines()) {
        const auto w = peerproc::PeerProcess::words(l);
        if (w.size() >= 4 && w[0] == "event" && w[1] == "8100")
            ++announced;
        if (w.size() >= 6 && w[0] == "event" && w[1] == "8102" && w[4] == "node.userid.field")
            EXPECT_EQ(w[5], "user.of.this.copy") << "copy 1's name stays";
    }
    EXPECT_EQ(announced, 1) << lines_of(a);
    for (const std::string& l : b.lines())
        if (l.rfind("event ", 0) == 0)
            EXPECT_EQ(l.find(identity_[1]), std::string::npos) << "copy 1 never lists its own id: " << l;
    EXPECT_LT(c.wait_line("event 8100 ", 1, 0), 0) << "nobody lists the impostor's side" << lines_of(c);
}

// A copy killed without a word, with the reliable channels' clock as it is
// (no "age"): the survivor's channel 0 would give up on the keep-alive only
// 30 s after its first unanswered one and close for another 30 s, and the
// killed node stayed listed past its presence deadline. Its endpoint and its
// node go at the deadline the survivor was given: silent that long since the
// kill at most, and at the least since the last keep-alive the copy answered
// before it.
class presence_deadline_peers : public service_peers {
protected:
    static constexpr long long DEADLINE_MS = 30000;
    // A presence pass comes every 0.5 to 1.2 s; the rest is for a busy
    // machine's late pass.
    static constexpr long long PASS_SLACK_MS = 5000;
    void before_start(peerproc::PeerProcess& p, int i) override
    {
        if (i == 0)
            p.send("presence " + std::to_string(DEADLINE_MS));
    }
    // Copy 0's clock now (ms since its start).
    long long clock_of_a()
    {
        auto& a = *copies_[0];
        const size_t from = a.lines().size();
        a.send("clock");
        const int at = a.wait_line("clock ", PEER_HANG_MS, from);
        EXPECT_GE(at, 0) << lines_of(a);
        return at < 0 ? -1 : std::stoll(peerproc::PeerProcess::words(a.line(at))[1]);
    }
};

TEST_F(presence_deadline_peers, AKilledCopyIsWithdrawnAtThePresenceDeadline)
{
    auto& a = *copies_[0];
    online(1);
    online(0);
    const int endpoint = a.wait_line("event 8103 ", PEER_HANG_MS);
    ASSERT_GE(endpoint, 0) << lines_of(a);
    ASSERT_EQ(peerproc::PeerProcess::words(a.line(endpoint))[3], identity_[1]);

    const size_t before = a.lines().size();
    const long long alive_ms = clock_of_a();
    copies_[1]->kill_now();
    const long long killed_by_ms = clock_of_a();
    ASSERT_GE(alive_ms, 0);
    ASSERT_GE(killed_by_ms, 0);
    const int gone = a.wait_line("event 8104 ", PEER_HANG_MS, before);
    ASSERT_GE(gone, 0) << lines_of(a);
    const int withdrawn = a.wait_line("event 8101 ", PEER_HANG_MS, before);
    ASSERT_GE(withdrawn, 0) << lines_of(a);
    EXPECT_EQ(peerproc::PeerProcess::words(a.line(withdrawn))[3], identity_[1]);
    EXPECT_LT(gone, withdrawn) << "the endpoint goes before the node";
    const long long gone_ms = ms_of(a, gone);
    std::printf("withdrawn %lld ms after the kill at the latest, %lld ms after the copy was last seen alive (deadline %lld ms)\n",
                gone_ms - killed_by_ms, gone_ms - alive_ms, DEADLINE_MS);
    EXPECT_LE(gone_ms, killed_by_ms + DEADLINE_MS + PASS_SLACK_MS) << "killed by " << killed_by_ms << "\n" << lines_of(a);
    EXPECT_GE(gone_ms, alive_ms + DEADLINE_MS - static_cast<long long>(NETSTREAM_RELIABLE_KEEPALIVE_MS))
        << "alive at " << alive_ms << "\n" << lines_of(a);

    a.send("offline");
    EXPECT_GE(a.wait_line("offline 1", PEER_HANG_MS), 0);
    a.send("stop");
    EXPECT_GE(a.wait_line("stop 0", PEER_HANG_MS), 0);
}

// A copy whose process stops past the presence deadline, as a laptop that
// sleeps, and then goes on: the other copy withdrew it at the deadline and
// dropped its session; the woken copy still holds its own. Each lists the
// other again within 10 s: the woken copy finds that it stood still and
// replaces the session that its peer no longer has, keeping the peer's
// entry meanwhile (it withdraws nothing), instead of either side waiting
// for channel 0 to give up and close (30 s and more) before a new session
// could be made. Both ways, since the
// two sides of a session differ (copy 1's address compares greater: it
// draws the session key): copy 1 stops just past the deadline and finds
// what was sent to it meanwhile, as a stopped process does; copy 0 stops
// for longer, past the closes of the old code, and receives nothing
// meanwhile, as a machine asleep.
TEST_F(presence_deadline_peers, ACopyThatStopsPastThePresenceDeadlineIsListedAgainBothWaysWhenItGoesOn)
{
    online(1);
    online(0);
    ASSERT_GE(copies_[0]->wait_line("event 8103 ", PEER_HANG_MS), 0) << lines_of(*copies_[0]);
    ASSERT_GE(copies_[1]->wait_line("event 8103 ", PEER_HANG_MS), 0) << lines_of(*copies_[1]);
    // The line of p that lists the node of copy `of` again, from line `from` on.
    const auto listed = [this](peerproc::PeerProcess& p, int of, size_t from) {
        return mmfw_test::wait_for(
            [&] {
                const std::vector<std::string> lines = p.lines();
                for (size_t i = from; i < lines.size(); ++i) {
                    const auto w = peerproc::PeerProcess::words(lines[i]);
                    if (w.size() >= 5 && w[0] == "event" && w[1] == "8103" && w[3] == identity_[of])
                        return true;
                }
                return false;
            },
            std::chrono::milliseconds(PEER_HANG_MS));
    };
    struct Pause {
        int copy;
        bool deaf;          // what is sent to it meanwhile is lost
        int after_deadline_s; // how long it stays stopped once the other withdrew it
    };
    for (const Pause pause : {Pause{1, false, 0}, Pause{0, true, 35}}) {
        SCOPED_TRACE("copy " + std::to_string(pause.copy) + " stopped");
        auto& sleeper = *copies_[pause.copy];
        const int awake = 1 - pause.copy;
        auto& other = *copies_[awake];
        const std::string deaf_table = "velmora_asleep";
        if (pause.deaf) {
            ASSERT_TRUE(rig_->exec_in(pause.copy, {"nft", "add", "table", "inet", deaf_table}));
            ASSERT_TRUE(rig_->exec_in(pause.copy, {"nft", "add", "chain", "inet", deaf_table, "in",
                                                   "{ type filter hook input priority 0; }"}));
            ASSERT_TRUE(rig_->exec_in(pause.copy, {"nft", "add", "rule", "inet", deaf_table, "in", "meta",
                                                   "l4proto", "udp", "drop"}));
        }
        const size_t other_from = other.lines().size();
        const std::string replaced_before = ask_replaced(sleeper);
        ASSERT_NE(replaced_before, "none");
        const long long sleeper_replaced = std::stoll(replaced_before);
        ASSERT_EQ(::kill(sleeper.pid(), SIGSTOP), 0);
        const int withdrawn = other.wait_line("event 8104 ", PEER_HANG_MS, other_from);
        ASSERT_GE(withdrawn, 0) << "the stopped copy stayed listed\n" << lines_of(other);
        std::this_thread::sleep_for(std::chrono::seconds(pause.after_deadline_s));
        if (pause.deaf) {
            ASSERT_TRUE(rig_->exec_in(pause.copy, {"nft", "delete", "table", "inet", deaf_table}));
        }

        const size_t other_again = other.lines().size();
        const size_t sleeper_again = sleeper.lines().size();
        const auto woke = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(sleeper.pid(), SIGCONT), 0);
        const auto seconds_since = [&woke] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - woke).count();
        };
        ASSERT_TRUE(listed(other, pause.copy, other_again)) << "the woken copy was not listed again\n"
                                                            << lines_of(other);
        const double other_lists = seconds_since();
        // The woken copy keeps the other's entry while it replaces the
        // session it still held: it lets go of the old one and has a new
        // one up, with its binding stream open, and never withdraws the
        // other meanwhile.
        ASSERT_TRUE(mmfw_test::wait_for(
            [&] {
                const std::string n = ask_replaced(sleeper);
                return n != "none" && std::stoll(n) > sleeper_replaced;
            },
            std::chrono::milliseconds(PEER_HANG_MS)))
            << "the woken copy kept the session the other had given up\n"
            << lines_of(sleeper);
        std::vector<std::string> up;
        ASSERT_TRUE(mmfw_test::wait_for(
            [&] {
                const size_t from = sleeper.lines().size();
                sleeper.send("sessions");
                const int at = sleeper.wait_line("sessions ", PEER_HANG_MS, from);
                up = at < 0 ? std::vector<std::string>{} : peerproc::PeerProcess::words(sleeper.line(at));
                return up.size() == 6 && up[1] == "1" && up[2] == "1" && up[5] == "1";
            },
            std::chrono::milliseconds(PEER_HANG_MS)))
            << ::testing::PrintToString(up);
        const double sleeper_lists = seconds_since();
        const std::vector<std::string> lines = sleeper.lines();
        for (size_t l = sleeper_again; l < lines.size(); ++l) {
            EXPECT_NE(lines[l].rfind("event 8104 ", 0), 0u) << "the woken copy withdrew the other\n" << lines_of(sleeper);
            EXPECT_NE(lines[l].rfind("event 8101 ", 0), 0u) << "the woken copy withdrew the other\n" << lines_of(sleeper);
        }
        std::printf("copy %d stopped %s: listed again by the other %.1f s after it went on, holds a new session "
                    "with it after %.1f s\n",
                    pause.copy, pause.deaf ? "deaf" : "hearing", other_lists, sleeper_lists);
        // Both ways within 10 s. Before the last rounds, the earlier
        // sessions had to end by their own timers first (31 to 61 s).
        EXPECT_LT(other_lists, 10.0) << lines_of(other);
        EXPECT_LT(sleeper_lists, 10.0) << lines_of(sleeper);
        // Each side is left with the one session, up, of the copy as it is
        // now, and its binding stream open.
        for (peerproc::PeerProcess* p : {&sleeper, &other}) {
            std::vector<std::string> now;
            EXPECT_TRUE(mmfw_test::wait_for([&] {
                const size_t from = p->lines().size();
                p->send("sessions");
                const int at = p->wait_line("sessions ", PEER_HANG_MS, from);
                now = at < 0 ? std::vector<std::string>{} : peerproc::PeerProcess::words(p->line(at));
                return now.size() == 6 && now[1] == "1" && now[2] == "1" && now[5] == "1";
            })) << ::testing::PrintToString(now);
        }
    }
}

// A copy killed and started again as a new identity (as the program does at
// every start) on the same address: the survivor lists the new one and
// drops the old one within seconds, its session asked for an answer when
// the new instance greeted from its node's address, instead of showing both
// until the old one's presence deadline (four minutes here, so that no
// other timer can stand in for it).
class restarted_peers : public service_peers {
protected:
    static constexpr long long DEADLINE_MS = 240000;
    void before_start(peerproc::PeerProcess& p, int i) override
    {
        if (i == 0)
            p.send("presence " + std::to_string(DEADLINE_MS));
    }
};

TEST_F(restarted_peers, ACopyKilledAndStartedAgainAsANewIdentityReplacesItsEarlierEntry)
{
    auto& a = *copies_[0];
    online(1);
    online(0);
    ASSERT_GE(a.wait_line("event 8103 ", PEER_HANG_MS), 0) << lines_of(a);
    const size_t before = a.lines().size();
    copies_[1]->kill_now();
    copies_[1] = std::make_unique<peerproc::PeerProcess>(rig_->node(1).ns, ENGINE_PEER_PATH);
    auto& b = *copies_[1];
    b.send("keys " + keys_dir_);
    b.send(start_line(1));
    const int started = b.wait_line("started ", PEER_START_MS);
    ASSERT_GE(started, 0) << lines_of(b);
    const std::string fresh = peerproc::PeerProcess::words(b.line(started))[2];
    ASSERT_NE(fresh, identity_[1]);
    online(1);
    // The line of a from `before` on: event `code` naming identity.
    const auto event_of = [&](const std::string& code, const std::string& identity) {
        int found = -1;
        mmfw_test::wait_for(
            [&] {
                const std::vector<std::string> lines = a.lines();
                for (size_t i = before; i < lines.size() && found < 0; ++i) {
                    const auto w = peerproc::PeerProcess::words(lines[i]);
                    if (w.size() >= 4 && w[0] == "event" && w[1] == code && w[3] == identity)
                        found = static_cast<int>(i);
                }
                return found >= 0;
            },
            std::chrono::milliseconds(PEER_HANG_MS));
        return found;
    };
    const int listed = event_of("8103", fresh);
    ASSERT_GE(listed, 0) << "the copy started again was not listed\n" << lines_of(a);
    const int dropped = event_of("8101", identity_[1]);
    ASSERT_GE(dropped, 0) << "the killed copy stayed listed beside its new start\n" << lines_of(a);
    std::printf("the earlier entry went %lld ms after the new one came (presence deadline %lld ms)\n",
                ms_of(a, dropped) - ms_of(a, listed), DEADLINE_MS);
    // Its node peer goes once the dropped session is freed.
    EXPECT_TRUE(mmfw_test::wait_for([&] { return ask_replaced(a) == "1"; })) << "the earlier peer was not let go of";
    EXPECT_EQ(ask_replaced(a), "1") << "the earlier peer was let go of more than once";
}

// A recording of a copy's hello played to the other while their session
// lives (the same bytes from the same socket, either way) ends nothing. A
// copy cannot tell such a recording from the hello of a peer that lost the
// session, so the hello only looks at what the session knows (ended, or
// silent past its limit); it arms nothing. Each replay reaches that path
// (the node counts the hellos of established peers it asked the core after).
TEST_F(service_peers, AHelloPlayedAgainDuringALiveSessionEndsNothing)
{
    meet();
    if (HasFatalFailure())
        return;
    auto& a = *copies_[0];
    auto& b = *copies_[1];
    const replay_start start = mark_replay();
    if (HasFailure())
        return;
    const long long a_before = start.again[0];
    const long long b_before = start.again[1];
    // Played a few times over more than a probe's wait, both ways.
    constexpr int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        EXPECT_EQ(ask_words(a, "rehello"), (std::vector<std::string>{"rehello", "1"}));
        EXPECT_EQ(ask_words(b, "rehello"), (std::vector<std::string>{"rehello", "1"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(NETSTREAM_SESSION_PROBE_MS / 2));
    }
    // Every replay reached the path that asks after the session (the
    // network between two namespaces loses none).
    EXPECT_TRUE(mmfw_test::wait_for([&] { return again_of(a) >= a_before + rounds; }))
        << "copy 1's replays reached copy 0's hello-again path " << again_of(a) - a_before << " times";
    EXPECT_TRUE(mmfw_test::wait_for([&] { return again_of(b) >= b_before + rounds; }))
        << "copy 0's replays reached copy 1's hello-again path " << again_of(b) - b_before << " times";
    // Past the last probe's wait and a presence pass after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(NETSTREAM_SESSION_PROBE_MS + 2000));
    expect_nothing_ended(start.from);
}

// A watches B. A recording of B's hello is played to A from B's address and
// port, ten times a second, while everything else of B is lost for 4 s (as
// Wi-Fi roaming or a busy switch does); A's hellos go to B the same way. A
// live session keeps the silence limit it has without the replays (30 s),
// so both keep it. Before, each replayed hello asked the session for an
// answer and ended it when none came within 3 s: 3 to 4 s into the loss.
TEST_F(service_peers, ARecordedHelloPlayedDuringAShortLossEndsNothing)
{
    meet();
    if (HasFatalFailure())
        return;
    auto& a = *copies_[0];
    auto& b = *copies_[1];
    const replay_start start = mark_replay();
    if (HasFailure())
        return;
    const long long a_before = start.again[0];
    const long long b_before = start.again[1];
    // Everything of B's namespace is lost but the hellos (558 bytes, a UDP
    // length of 566), either way.
    const std::string table = "velmora_loss";
    ASSERT_TRUE(rig_->exec_in(1, {"nft", "add", "table", "inet", table}));
    for (const char* hook : {"input", "output"}) {
        ASSERT_TRUE(rig_->exec_in(1, {"nft", "add", "chain", "inet", table, hook,
                                      std::string("{ type filter hook ") + hook + " priority 0; }"}));
        ASSERT_TRUE(rig_->exec_in(1, {"nft", "add", "rule", "inet", table, hook, "udp", "length", "!=", "566", "drop"}));
    }
    constexpr int loss_ms = 4000;
    constexpr int every_ms = 100;
    const auto lost = std::chrono::steady_clock::now();
    const std::string replay = "rehello " + std::to_string(loss_ms / every_ms) + " " + std::to_string(every_ms);
    const size_t a_at = a.lines().size();
    const size_t b_at = b.lines().size();
    a.send(replay);
    b.send(replay);
    const int a_done = a.wait_line("rehello ", PEER_HANG_MS, a_at);
    const int b_done = b.wait_line("rehello ", PEER_HANG_MS, b_at);
    std::this_thread::sleep_until(lost + std::chrono::milliseconds(loss_ms));
    ASSERT_TRUE(rig_->exec_in(1, {"nft", "delete", "table", "inet", table}));
    ASSERT_GE(a_done, 0) << lines_of(a);
    ASSERT_GE(b_done, 0) << lines_of(b);
    // The replays reached both copies' hello-again path during the loss.
    EXPECT_GE(again_of(a) - a_before, 10) << "B's replays reached A";
    EXPECT_GE(again_of(b) - b_before, 10) << "A's replays reached B";
    // Past a probe's wait after the loss, and a presence pass after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(NETSTREAM_SESSION_PROBE_MS + 2000));
    expect_nothing_ended(start.from);
}

// Copy 0 the viewer, copy 1 the streamer, both running the media engine.
// Both reach one PulseAudio server with a null sink (by its socket path)
// and one Xvfb server of the test's own.
class mirror_peers : public service_peers {
protected:
    std::string start_line(int i) const override
    {
        return std::string("start ") + SERVICE_FLAGS + " 2 0 " + (i == 0 ? "1" : "2");
    }
    void start_servers() override
    {
        ASSERT_TRUE(pulse_.start());
        ASSERT_TRUE(xvfb_.start());
        gst_init(nullptr, nullptr);
        // A window read after its owner ended is a failed check, not the
        // end of the test program.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display_ = XOpenDisplay(xvfb_.display.c_str());
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override
    {
        service_peers::TearDown();
        if (display_)
            XCloseDisplay(display_);
    }
    // The word at index of copy p's first line from `from` that starts with prefix, or -1.
    static int wait_event(peerproc::PeerProcess& p, const std::string& prefix, size_t from = 0)
    {
        return p.wait_line(prefix, PEER_HANG_MS, from);
    }
    // Sends a command and answers the words of its reply line.
    static std::vector<std::string> ask(peerproc::PeerProcess& p, const std::string& command)
    {
        const size_t from = p.lines().size();
        p.send(command);
        const std::string reply = command.substr(0, command.find(' ')) + " ";
        const int at = p.wait_line(reply, PEER_HANG_MS, from);
        return at < 0 ? std::vector<std::string>{} : peerproc::PeerProcess::words(p.line(at));
    }
    // Both copies go online: the words of the viewer's announcement of the
    // streamer ("event 8103 <ms> <node> <endpoint>") once each has seen the
    // other, for the binding service opens its stream to a peer once the
    // peer is complete; empty when one did not.
    std::vector<std::string> meet()
    {
        online(1);
        online(0);
        const int endpoint = wait_event(*copies_[0], "event 8103 ");
        if (endpoint < 0 || wait_event(*copies_[1], "event 8103 ") < 0)
            return {};
        return peerproc::PeerProcess::words(copies_[0]->line(endpoint));
    }
    // The "caps" lines of copy p: "<what> <mode>" each.
    static std::vector<std::string> caps_of(peerproc::PeerProcess& p)
    {
        const size_t from = p.lines().size();
        p.send("caps");
        const int end = p.wait_line("caps end", PEER_HANG_MS, from);
        std::vector<std::string> out;
        for (int i = static_cast<int>(from); i < end; ++i) {
            const auto w = peerproc::PeerProcess::words(p.line(i));
            if (w.size() == 3 && w[0] == "caps")
                out.push_back(w[1] + " " + w[2]);
        }
        return out;
    }
    // The first 0x1408 line of copy p from `from` whose bit counts (words
    // 3-6: sent audio, sent video, received audio, received video) are
    // non-zero where `wanted` has a 1, within a hang deadline; -1 when none came.
    static int wait_traffic(peerproc::PeerProcess& p, const int (&wanted)[4], size_t from)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_HANG_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now())
                                                .count());
            const int at = p.wait_line("event 1408 ", std::max(ms, 1), from);
            if (at < 0)
                return -1;
            const auto w = peerproc::PeerProcess::words(p.line(at));
            bool all = w.size() >= 8;
            for (int i = 0; all && i < 4; ++i)
                all = !wanted[i] || std::stoull(w[3 + i]) > 0;
            if (all)
                return at;
            from = static_cast<size_t>(at) + 1;
        }
        return -1;
    }
    // Waits until neither copy holds anything of a binding: no provider or
    // consumer entry, no pipeline, no binding record, no delivery stream.
    void expect_nothing_left()
    {
        const std::vector<std::string> none{"records", "0", "0", "0", "0", "0"};
        for (auto& c : copies_) {
            std::vector<std::string> left;
            EXPECT_TRUE(mmfw_test::wait_for([&] { return (left = ask(*c, "records")) == none; },
                                            std::chrono::milliseconds(PEER_HANG_MS)))
                << ::testing::PrintToString(left) << lines_of(*c);
        }
    }
    mmfw_test::pulse_server pulse_;
    mmfw_test::xvfb_server xvfb_;
    Display* display_ = nullptr;
};

// The streamer's 1280x720@30 red test picture and its test tone reach the
// viewer's X window and the null sink. The viewer's H.264 decoders take at
// most 640x360@30, so the streamer encodes 640x360@30 (the source's aspect
// within the limit; the catalogue's steps, at most 32x8, keep it whole) and
// the viewer's consumer expects that mode.
TEST_F(mirror_peers, TheViewerBindsTheStreamersChannelAndBothSidesEndTheBinding)
{
    auto& a = *copies_[0];
    auto& b = *copies_[1];
    const auto window = ask(a, "window 640 360");
    ASSERT_EQ(window.size(), 3u);
    ASSERT_EQ(window[1], "0") << "0x5400 takes the window";
    const Window window_id = std::stoul(window[2]);
    const auto limited = ask(a, "decoder 640 360 30");
    ASSERT_EQ(limited.size(), 3u);
    ASSERT_EQ(limited[1], "0") << "0x5446 writes the limit";
    ASSERT_GE(std::stoi(limited[2]), 1) << "an H.264 decoder";
    ASSERT_EQ(ask(b, "source 1280 720 30 4"), (std::vector<std::string>{"source", "0"}));

    const auto seen = meet();
    ASSERT_EQ(seen.size(), 5u) << lines_of(a) << lines_of(b);
    ASSERT_EQ(seen[3], identity_[1]);

    a.send("bind " + seen[3] + " " + seen[4]);
    ASSERT_GE(wait_event(a, "bind 0"), 0);
    const int offered = wait_event(b, "event 1400 ");
    ASSERT_GE(offered, 0) << "the streamer takes the offer" << lines_of(b) << lines_of(a);
    EXPECT_EQ(peerproc::PeerProcess::words(b.line(offered))[4], identity_[0]);
    const int a_bound = wait_event(a, "event 1401 ");
    ASSERT_GE(a_bound, 0) << "the viewer adopts the answer" << lines_of(a) << lines_of(b);
    EXPECT_EQ(peerproc::PeerProcess::words(a.line(a_bound))[3], "1");
    const int b_bound = wait_event(b, "event 1401 ", static_cast<size_t>(offered));
    ASSERT_GE(b_bound, 0) << "the streamer takes the confirmation" << lines_of(b);
    EXPECT_EQ(peerproc::PeerProcess::words(b.line(b_bound))[3], "2");

    // The streamer's providers play their test sources into the bound
    // streams; the viewer's consumers start on the first frames, and each
    // side's statistics count the bits of the sound and of the picture.
    ASSERT_GE(wait_event(a, "event 140C ", static_cast<size_t>(a_bound)), 0)
        << "the viewer's consumers get frames" << lines_of(a) << lines_of(b);
    const int sent = wait_traffic(b, {1, 1, 0, 0}, static_cast<size_t>(b_bound));
    ASSERT_GE(sent, 0) << "the streamer sends sound and picture" << lines_of(b);
    const int received = wait_traffic(a, {0, 0, 1, 1}, static_cast<size_t>(a_bound));
    ASSERT_GE(received, 0) << "the viewer receives sound and picture" << lines_of(a);
    EXPECT_EQ(peerproc::PeerProcess::words(a.line(received)).back(), "640x360@30") << "the settled receive mode";

    // The picture fills the top left 640x360 of the window.
    uint32_t colour = 0;
    EXPECT_TRUE(mmfw_test::wait_for(
        [&] { return mmfw_test::reddish(colour = mmfw_test::window_colour(display_, window_id, 320, 176)); },
        std::chrono::milliseconds(PEER_HANG_MS)))
        << "the red picture at the window's centre, last read " << std::hex << colour;
    EXPECT_GT(mmfw_test::loudest_on_monitor(std::chrono::milliseconds(PEER_HANG_MS)), -30.0)
        << "the tone reaches the null sink";

    // The encoder takes the mode's size at the rate the live-rate element
    // lets through: the mode's 30/1, or less where the viewer's advice
    // lowered it on a busy machine.
    const auto encoded = caps_of(b);
    ASSERT_FALSE(encoded.empty()) << lines_of(b);
    for (const std::string& caps : encoded) {
        int width = 0, height = 0, num = 0, den = 0;
        ASSERT_EQ(std::sscanf(caps.c_str(), "encoder %dx%d@%d/%d", &width, &height, &num, &den), 4) << caps;
        EXPECT_EQ(width, 640) << caps;
        EXPECT_EQ(height, 360) << caps;
        EXPECT_EQ(den, 1) << caps;
        EXPECT_GE(num, 1) << caps;
        EXPECT_LE(num, 30) << caps;
    }
    const auto played = caps_of(a);
    EXPECT_EQ(played, (std::vector<std::string>{"input 640x360@30/1", "sink 640x360@30/1", "settled 640x360@30/1"}))
        << lines_of(a);

    // While bound: the viewer's sound and picture consumers, the streamer's
    // two providers, one binding record and two delivery streams each.
    EXPECT_EQ(ask(a, "records"), (std::vector<std::string>{"records", "0", "2", "2", "1", "2"}));
    EXPECT_EQ(ask(b, "records"), (std::vector<std::string>{"records", "2", "0", "2", "1", "2"}));

    a.send("unbind " + seen[3] + " " + seen[4]);
    for (auto* p : {&a, &b}) {
        const int closing = wait_event(*p, "event 1404 ");
        ASSERT_GE(closing, 0) << lines_of(*p);
        ASSERT_GE(wait_event(*p, "event 1405 ", static_cast<size_t>(closing)), 0) << lines_of(*p);
    }
    expect_nothing_left();
    for (auto* p : {&a, &b}) {
        EXPECT_LT(p->wait_line("event 1101 ", 1, 0), 0) << "no failure was posted" << lines_of(*p);
        EXPECT_LT(p->wait_line("event 1102 ", 1, 0), 0) << "no decoder failed" << lines_of(*p);
    }
    a.send("offline");
    EXPECT_GE(a.wait_line("offline 1", PEER_HANG_MS), 0);
    b.send("offline");
    EXPECT_GE(b.wait_line("offline 1", PEER_HANG_MS), 0);
    // Both copies tear down completely: a leak check failing in either
    // (a stream's sender kept after its binding ended) changes the status.
    for (auto* p : {&a, &b}) {
        p->send("quit");
        ASSERT_TRUE(p->wait_exit(PEER_HANG_MS)) << "a copy still running after its quit";
        EXPECT_TRUE(WIFEXITED(p->status()) && WEXITSTATUS(p->status()) == 0) << "status " << p->status();
    }
}

// The streamer broadcasts and the viewer watches its first channel until
// the broadcast stops and the viewer unbinds: nothing of it is left on
// either side (the streamer's sending service keeps no stream towards the
// viewer), and the viewer's point-to-point binding then gets the streamer's
// sound and picture as it would have before the broadcast.
TEST_F(mirror_peers, AfterABroadcastWithAViewerTheStreamerServesPointToPoint)
{
    auto& a = *copies_[0];
    auto& b = *copies_[1];
    ASSERT_EQ(ask(b, "source 1280 720 30"), (std::vector<std::string>{"source", "0"}));
    const auto seen = meet();
    ASSERT_EQ(seen.size(), 5u) << lines_of(a) << lines_of(b);

    b.send("broadcast");
    ASSERT_GE(wait_event(b, "event 1411 "), 0) << lines_of(b);
    ASSERT_GE(wait_event(a, "event 1406 "), 0) << "the viewer sees the broadcast" << lines_of(a);
    a.send("bind " + seen[3] + " " + seen[4] + " p2m.bnd.00000000.chnl");
    const int watching = wait_event(a, "event 1401 ");
    ASSERT_GE(watching, 0) << lines_of(a) << lines_of(b);
    ASSERT_GE(wait_traffic(a, {0, 0, 1, 1}, static_cast<size_t>(watching)), 0)
        << "the viewer receives the broadcast" << lines_of(a);

    const size_t stopping = a.lines().size();
    b.send("unbroadcast");
    ASSERT_GE(wait_event(b, "event 1412 "), 0) << lines_of(b);
    ASSERT_GE(wait_event(a, "event 1407 ", stopping), 0) << lines_of(a);
    // The viewer's window goes with the broadcast's end and unbinds.
    a.send("unbind " + seen[3] + " " + seen[4]);
    expect_nothing_left();

    const size_t a_from = a.lines().size();
    const size_t b_from = b.lines().size();
    a.send("bind " + seen[3] + " " + seen[4]);
    const int bound = wait_event(a, "event 1401 ", a_from);
    ASSERT_GE(bound, 0) << "the viewer adopts the answer" << lines_of(a) << lines_of(b);
    EXPECT_GE(wait_traffic(b, {1, 1, 0, 0}, b_from), 0) << "the streamer sends sound and picture" << lines_of(b);
    EXPECT_GE(wait_traffic(a, {0, 0, 1, 1}, static_cast<size_t>(bound)), 0)
        << "the viewer receives sound and picture" << lines_of(a);
    for (auto* p : {&a, &b})
        EXPECT_LT(p->wait_line("event 1101 ", 1, 0), 0) << "no failure was posted" << lines_of(*p);

    a.send("quit");
    b.send("quit");
    for (auto* p : {&a, &b}) {
        ASSERT_TRUE(p->wait_exit(PEER_HANG_MS)) << "a copy still running after its quit";
        EXPECT_TRUE(WIFEXITED(p->status()) && WEXITSTATUS(p->status()) == 0) << "status " << p->status();
    }
}

// A viewer told to count before its start receives as any viewer does,
// but its consumer counts each picture it takes in whole and drops it:
// nothing reaches its decoder or its sink, and the count grows as the
// pictures come.
class counting_peers : public mirror_peers {
protected:
    void before_start(peerproc::PeerProcess& p, int i) override
    {
        if (i == 0) {
            p.send("count");
            p.send("frames");
        }
    }
    // The count of the viewer's "frames".
    static long long counted(peerproc::PeerProcess& p)
    {
        const auto w = ask(p, "frames");
        return w.size() == 3 ? std::stoll(w[1]) : -1;
    }
};

TEST_F(counting_peers, ACountingViewerTakesThePicturesWithoutDecodingThem)
{
    auto& a = *copies_[0];
    auto& b = *copies_[1];
    ASSERT_GE(a.wait_line("count 0", PEER_HANG_MS), 0) << lines_of(a);
    ASSERT_EQ(ask(b, "source 640 360 30"), (std::vector<std::string>{"source", "0"}));
    const auto seen = meet();
    ASSERT_EQ(seen.size(), 5u) << lines_of(a) << lines_of(b);
    a.send("bind " + seen[3] + " " + seen[4]);
    const int bound = wait_event(a, "event 1401 ");
    ASSERT_GE(bound, 0) << lines_of(a) << lines_of(b);
    ASSERT_GE(wait_event(a, "event 140C ", static_cast<size_t>(bound)), 0) << lines_of(a);
    ASSERT_GE(wait_traffic(a, {0, 0, 1, 1}, static_cast<size_t>(bound)), 0) << lines_of(a);

    // The count keeps growing while the stream plays.
    long long first = 0, later = 0;
    EXPECT_TRUE(mmfw_test::wait_for([&] { return (first = counted(a)) > 0; }, std::chrono::milliseconds(PEER_HANG_MS)))
        << lines_of(a);
    EXPECT_TRUE(
        mmfw_test::wait_for([&] { return (later = counted(a)) > first; }, std::chrono::milliseconds(PEER_HANG_MS)))
        << first << " " << later;
    // "firsts": words 6-8 are the first decoder input, decoded frame and
    // frame into a sink; the decoder was built and got nothing.
    const auto firsts = ask(a, "firsts");
    ASSERT_EQ(firsts.size(), 10u);
    EXPECT_NE(firsts[2], "0") << "a decoder was built";
    EXPECT_EQ(firsts[6], "0") << "nothing into the decoder";
    EXPECT_EQ(firsts[7], "0") << "nothing decoded";
    EXPECT_EQ(firsts[8], "0") << "nothing into the sink";
    EXPECT_LT(a.wait_line("event 1102 ", 1, 0), 0) << "no decoder failed" << lines_of(a);

    a.send("quit");
    b.send("quit");
    for (auto* p : {&a, &b}) {
        ASSERT_TRUE(p->wait_exit(PEER_HANG_MS)) << "a copy still running after its quit";
        EXPECT_TRUE(WIFEXITED(p->status()) && WEXITSTATUS(p->status()) == 0) << "status " << p->status();
    }
}

} // namespace
