// labels: threaded network
// A multichannel broadcast between copies of the engine peer program, each
// in its own namespace on one bridge: the streamer broadcasts four channels
// of a 1920x1080 test picture at profile 1, four viewers each see the
// broadcast, bind a channel of their own and play 768x448 at 30 frames per
// second, and a fifth viewer that asks for a taken channel is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

constexpr const char* SERVICE_FLAGS = "A";
constexpr int VIEWERS = 5;          // the last one finds every channel taken
constexpr int STREAMER = VIEWERS;   // namespace and copy index of the streamer
// Every wait is for a hang, not for speed: six copies start at once (each
// makes its RSA key and brings up GStreamer) and build their pipelines on
// whatever cores the machine has free; 30 s was missed on two busy cores.
constexpr int WAIT_MS = 180000;

using peerproc::PeerProcess;

std::string channel_name(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "p2m.bnd.%08X.chnl", static_cast<unsigned>(i));
    return text;
}

class broadcast_peers : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<netrig::Rig>(VIEWERS + 1);
        ASSERT_TRUE(rig_->ok()) << rig_->error();
        ASSERT_TRUE(node_fixture::links_up(*rig_)) << "a veth0 never came up";
        for (int i = 0; i <= VIEWERS; ++i) {
            copies_[i] = std::make_unique<PeerProcess>(rig_->node(i).ns, ENGINE_PEER_PATH);
            ASSERT_TRUE(copies_[i]->ok());
            copies_[i]->send(std::string("start ") + SERVICE_FLAGS + " 2 0 " + (i == STREAMER ? "2" : "1"));
        }
        for (int i = 0; i <= VIEWERS; ++i) {
            const int at = copies_[i]->wait_line("started ", WAIT_MS);
            ASSERT_GE(at, 0) << lines_of(*copies_[i]);
            const auto words = PeerProcess::words(copies_[i]->line(at));
            ASSERT_EQ(words.size(), 3u) << copies_[i]->line(at);
            identity_[i] = words[2];
        }
    }
    void TearDown() override
    {
        for (auto& c : copies_)
            c.reset();
        rig_.reset();
    }
    static std::string lines_of(PeerProcess& p)
    {
        std::string all;
        for (const std::string& l : p.lines())
            all += l.substr(0, 110) + "\n";
        return all;
    }
    // The first line of p from `from` that starts with prefix and whose
    // words satisfy ok, within the deadline; -1 when none came.
    template <typename Fn>
    static int wait_for(PeerProcess& p, const std::string& prefix, size_t from, Fn ok)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int at = p.wait_line(prefix, std::max<int>(static_cast<int>(left.count()), 1), from);
            if (at < 0)
                return -1;
            if (ok(PeerProcess::words(p.line(at))))
                return at;
            from = static_cast<size_t>(at) + 1;
        }
        return -1;
    }
    // The endpoint of node `identity` as copy p announced it (event 8103).
    static std::string endpoint_of(PeerProcess& p, const std::string& identity)
    {
        const int at = wait_for(p, "event 8103 ", 0, [&](const auto& w) { return w.size() >= 5 && w[3] == identity; });
        return at < 0 ? std::string() : PeerProcess::words(p.line(at))[4];
    }
    std::unique_ptr<netrig::Rig> rig_;
    std::unique_ptr<PeerProcess> copies_[VIEWERS + 1];
    std::string identity_[VIEWERS + 1];
};

TEST_F(broadcast_peers, FourViewersPlayTheirChannelsAndAFifthIsRefusedATakenOne)
{
    PeerProcess& streamer = *copies_[STREAMER];
    streamer.send("source 1920 1080");
    ASSERT_GE(streamer.wait_line("source 0", WAIT_MS), 0) << lines_of(streamer);
    for (auto& c : copies_)
        c->send("online");
    for (auto& c : copies_)
        ASSERT_GE(c->wait_line("online 3", WAIT_MS), 0) << lines_of(*c);

    // Every binding stream is open once each side has the other complete.
    std::string streamer_endpoint[VIEWERS];
    for (int i = 0; i < VIEWERS; ++i) {
        ASSERT_FALSE(endpoint_of(streamer, identity_[i]).empty()) << "the streamer sees viewer " << i
                                                                  << lines_of(streamer);
        streamer_endpoint[i] = endpoint_of(*copies_[i], identity_[STREAMER]);
        ASSERT_FALSE(streamer_endpoint[i].empty()) << "viewer " << i << " sees the streamer" << lines_of(*copies_[i]);
    }

    streamer.send("broadcast");
    const int started = streamer.wait_line("event 1411 ", WAIT_MS);
    ASSERT_GE(started, 0) << lines_of(streamer);
    const int idle = wait_for(streamer, "event 1409 ", static_cast<size_t>(started),
                              [](const auto& w) { return w.size() >= 7 && w[3] == "0"; });
    ASSERT_GE(idle, 0) << "the totals of an empty broadcast" << lines_of(streamer);
    EXPECT_EQ(PeerProcess::words(streamer.line(idle))[6], "768x448@30");

    // Each of the four viewers sees the broadcast and binds its own channel.
    for (int i = 0; i < 4; ++i) {
        PeerProcess& v = *copies_[i];
        const int seen = wait_for(v, "event 1406 ", 0, [&](const auto& w) {
            return w.size() >= 6 && w[4] == identity_[STREAMER] && w[5] == channel_name(4);
        });
        ASSERT_GE(seen, 0) << "viewer " << i << " sees the broadcast" << lines_of(v) << lines_of(streamer);
        v.send("bind " + identity_[STREAMER] + " " + streamer_endpoint[i] + " " + channel_name(i));
    }
    for (int i = 0; i < 4; ++i) {
        PeerProcess& v = *copies_[i];
        const int bound = wait_for(v, "event 1401 ", 0, [&](const auto& w) {
            return w.size() >= 6 && w[3] == "1" && w[5] == channel_name(i);
        });
        ASSERT_GE(bound, 0) << "viewer " << i << " is bound" << lines_of(v) << lines_of(streamer);
        ASSERT_GE(v.wait_line("event 140C ", WAIT_MS, static_cast<size_t>(bound)), 0)
            << "viewer " << i << " plays" << lines_of(v);
        const int picture = wait_for(v, "event 1408 ", static_cast<size_t>(bound), [](const auto& w) {
            return w.size() >= 8 && std::stoull(w[6]) > 0;
        });
        ASSERT_GE(picture, 0) << "viewer " << i << " receives the picture" << lines_of(v);
        EXPECT_EQ(PeerProcess::words(v.line(picture))[7], "768x448@30") << "viewer " << i;
    }
    // One provider per medium serves them all: its streams start once, not
    // once per viewer.
    size_t provider_starts = 0;
    for (const std::string& l : streamer.lines())
        provider_starts += l.rfind("event 140C ", 0) == 0;
    EXPECT_GE(provider_starts, 1u);
    EXPECT_LE(provider_starts, 2u) << lines_of(streamer);
    const int all = wait_for(streamer, "event 1409 ", static_cast<size_t>(idle),
                             [](const auto& w) { return w.size() >= 7 && w[3] == "4" && std::stoull(w[5]) > 0; });
    ASSERT_GE(all, 0) << "four viewers in the totals" << lines_of(streamer);

    // The fifth viewer asks for channel 0, which is bound: it is refused.
    PeerProcess& late = *copies_[4];
    late.send("bind " + identity_[STREAMER] + " " + streamer_endpoint[4] + " " + channel_name(0));
    const int refused = late.wait_line("event 1402 ", WAIT_MS);
    ASSERT_GE(refused, 0) << lines_of(late) << lines_of(streamer);
    EXPECT_LT(late.wait_line("event 1401 ", 1), 0) << "never bound";
    EXPECT_LT(streamer.wait_line("event 1101 ", 1), 0) << "no failure on the streamer" << lines_of(streamer);

    // The stop ends the broadcast on the streamer and for its viewers.
    const size_t before_stop = streamer.lines().size();
    streamer.send("unbroadcast");
    ASSERT_GE(streamer.wait_line("event 1412 ", WAIT_MS, before_stop), 0) << lines_of(streamer);
    for (int i = 0; i < 4; ++i)
        ASSERT_GE(copies_[i]->wait_line("event 1407 ", WAIT_MS), 0) << "viewer " << i << lines_of(*copies_[i]);
    for (auto& c : copies_) {
        c->send("offline");
        EXPECT_GE(c->wait_line("offline 1", WAIT_MS), 0) << lines_of(*c);
    }
    for (auto& c : copies_) {
        c->send("quit");
        ASSERT_TRUE(c->wait_exit(WAIT_MS));
        EXPECT_TRUE(WIFEXITED(c->status()) && WEXITSTATUS(c->status()) == 0) << "status " << c->status()
                                                                              << lines_of(*c);
    }
}

} // namespace
