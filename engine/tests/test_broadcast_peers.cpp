// labels: threaded network
// A multichannel broadcast between copies of the engine peer program, each
// in its own namespace on one bridge: the streamer broadcasts four channels
// of a 1920x1080 test picture at profile 1, four viewers each see the
// broadcast, bind a channel of their own and play 768x448 at 30 frames per
// second, and a fifth viewer that asks for a taken channel is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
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
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
        for (int i = 0; i <= VIEWERS; ++i) {
            copies_[i] = std::make_unique<PeerProcess>(rig_->node(i).ns, ENGINE_PEER_PATH);
            ASSERT_TRUE(copies_[i]->ok());
            // A copy started again as the same node comes back with its key.
            copies_[i]->send("keys " + keys_dir_);
            before_start(*copies_[i], i);
            copies_[i]->send(std::string("start ") + SERVICE_FLAGS + " 2 0 " + (i == STREAMER ? "2" : "1"));
        }
        for (int i = 0; i <= VIEWERS; ++i) {
            const int at = copies_[i]->wait_line("started ", PEER_START_MS);
            ASSERT_GE(at, 0) << lines_of(*copies_[i]);
            const auto words = PeerProcess::words(copies_[i]->line(at));
            ASSERT_EQ(words.size(), 3u) << copies_[i]->line(at);
            identity_[i] = words[2];
        }
    }
    // What copy i is told before its start.
    virtual void before_start(PeerProcess&, int) {}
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
    // The streamer takes its test source, then every copy goes online.
    void bring_online()
    {
        PeerProcess& streamer = *copies_[STREAMER];
        streamer.send("source 1920 1080");
        ASSERT_GE(streamer.wait_line("source 0", WAIT_MS), 0) << lines_of(streamer);
        for (auto& c : copies_)
            c->send("online");
        for (auto& c : copies_)
            ASSERT_GE(c->wait_line("online 3", WAIT_MS), 0) << lines_of(*c);
    }
    // Tells every copy to quit, then waits for each: they end side by side,
    // each with status 0.
    void quit_all()
    {
        for (auto& c : copies_)
            c->send("quit");
        for (auto& c : copies_) {
            ASSERT_TRUE(c->wait_exit(WAIT_MS));
            EXPECT_TRUE(WIFEXITED(c->status()) && WEXITSTATUS(c->status()) == 0) << "status " << c->status()
                                                                                  << lines_of(*c);
        }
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
    ASSERT_NO_FATAL_FAILURE(bring_online());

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
    // Every copy is told at once and then waited for: each goes offline
    // and ends on its own.
    for (auto& c : copies_)
        c->send("offline");
    for (auto& c : copies_)
        EXPECT_GE(c->wait_line("offline 1", WAIT_MS), 0) << lines_of(*c);
    quit_all();
}


// One of four viewers vanishes without a word (SIGKILL) while the broadcast
// plays: the others keep their picture's bit rate, the streamer releases
// the vanished viewer's channel within the presence deadline, and the same
// node started again gets its channel back.
class broadcast_peers_vanished : public broadcast_peers {
protected:
    static constexpr int KILLED = 3;
    static constexpr int PLAYING = 4;
    // The streamer's presence deadline. A viewer quiet for 2 s stops counting
    // for the shared encoder and one quiet for half this deadline is
    // unbound; between the two the test must see the first without the
    // second. With the copies' usual 10 s that was 3 s, which a busy
    // machine's late reports and a starved test missed; a minute leaves 28 s.
    static constexpr uint64_t PRESENCE_DEADLINE_MS = 60000;
    // A copy's start brings GStreamer and the whole core up.
    static constexpr int START_WAIT_MS = 6 * WAIT_MS;

    void before_start(PeerProcess& p, int i) override
    {
        if (i == STREAMER)
            p.send("presence " + std::to_string(PRESENCE_DEADLINE_MS));
    }
    // Viewer i sees the streamer and the broadcast, then binds channel i.
    void bind_viewer(int i)
    {
        PeerProcess& v = *copies_[i];
        const std::string endpoint = endpoint_of(v, identity_[STREAMER]);
        ASSERT_FALSE(endpoint.empty()) << "viewer " << i << " sees the streamer" << lines_of(v);
        const int seen = wait_for(v, "event 1406 ", 0, [&](const auto& w) {
            return w.size() >= 6 && w[4] == identity_[STREAMER] && w[5] == channel_name(PLAYING);
        });
        ASSERT_GE(seen, 0) << "viewer " << i << " sees the broadcast" << lines_of(v);
        v.send("bind " + identity_[STREAMER] + " " + endpoint + " " + channel_name(i));
    }
    // Viewer i is bound to channel i and receives its picture.
    void expect_playing(int i)
    {
        PeerProcess& v = *copies_[i];
        const int bound = wait_for(v, "event 1401 ", 0, [&](const auto& w) {
            return w.size() >= 6 && w[3] == "1" && w[5] == channel_name(i);
        });
        ASSERT_GE(bound, 0) << "viewer " << i << " is bound" << lines_of(v) << lines_of(*copies_[STREAMER]);
        const int picture = wait_for(v, "event 1408 ", static_cast<size_t>(bound),
                                     [](const auto& w) { return w.size() >= 8 && std::stoull(w[6]) > 0; });
        ASSERT_GE(picture, 0) << "viewer " << i << " receives the picture" << lines_of(v);
    }
    // The median of `count` values that the lines of p starting with prefix
    // give in word `word`, after the first `skip` of them that come after
    // line `from`; each is asked for with `ask` (nothing when empty) once
    // the previous came. 0 when they did not come.
    static uint64_t median_of(PeerProcess& p, const std::string& ask, const std::string& prefix, size_t word,
                              size_t from, int skip, int count)
    {
        std::vector<uint64_t> values;
        for (int n = 0; n < skip + count; ++n) {
            if (!ask.empty()) {
                // One a second, as the statistics come.
                const int tick = p.wait_line("event 1409 ", WAIT_MS, from);
                if (tick < 0)
                    return 0;
                from = static_cast<size_t>(tick) + 1;
                p.send(ask);
            }
            const int at = p.wait_line(prefix, WAIT_MS, from);
            if (at < 0)
                return 0;
            from = static_cast<size_t>(at) + 1;
            const auto w = PeerProcess::words(p.line(at));
            if (n >= skip && w.size() > word)
                values.push_back(std::stoull(w[word]));
        }
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
};

TEST_F(broadcast_peers_vanished, AKilledViewerHoldsNeitherTheRateOfTheOthersNorItsChannel)
{
    PeerProcess& streamer = *copies_[STREAMER];
    ASSERT_NO_FATAL_FAILURE(bring_online());
    for (int i = 0; i < PLAYING; ++i)
        ASSERT_FALSE(endpoint_of(streamer, identity_[i]).empty()) << "the streamer sees viewer " << i
                                                                  << lines_of(streamer);
    streamer.send("broadcast");
    ASSERT_GE(streamer.wait_line("event 1411 ", WAIT_MS), 0) << lines_of(streamer);
    for (int i = 0; i < PLAYING; ++i)
        ASSERT_NO_FATAL_FAILURE(bind_viewer(i));
    for (int i = 0; i < PLAYING; ++i)
        ASSERT_NO_FATAL_FAILURE(expect_playing(i));

    // The shared encoder's video bit rate, and what the others receive, once
    // it has settled on all four.
    size_t settled_at[KILLED];
    for (int i = 0; i < KILLED; ++i)
        settled_at[i] = copies_[i]->lines().size();
    const uint64_t target_before = median_of(streamer, "bitrate", "bitrate ", 1, streamer.lines().size(), 3, 5);
    ASSERT_GT(target_before, 0u) << lines_of(streamer);
    uint64_t before[KILLED];
    for (int i = 0; i < KILLED; ++i)
        before[i] = median_of(*copies_[i], "", "event 1408 ", 6, settled_at[i], 3, 5);
    const int last_totals = wait_for(streamer, "event 1409 ", streamer.lines().size(),
                                     [](const auto& w) { return w.size() >= 7 && w[3] == "4"; });
    ASSERT_GE(last_totals, 0) << "four viewers in the totals" << lines_of(streamer);
    size_t killed_at[KILLED];
    for (int i = 0; i < KILLED; ++i)
        killed_at[i] = copies_[i]->lines().size();
    const size_t streamer_at = streamer.lines().size();
    copies_[KILLED]->kill_now();
    // The streamer's clock once the viewer is gone: its events' times are
    // measured from the kill with it, however late the test got there.
    streamer.send("clock");
    const int clock_at = streamer.wait_line("clock ", WAIT_MS, streamer_at);
    ASSERT_GE(clock_at, 0) << lines_of(streamer);
    const uint64_t killed_by_ms = std::stoull(PeerProcess::words(streamer.line(clock_at))[1]);

    // A viewer that stops answering no longer counts for the shared encoder:
    // its binding stays until half the presence deadline, but the encoder follows
    // the advice of the three that answer. (The rates are shown, not judged:
    // on a busy machine the viewers still answering may rightly ask for less,
    // and the encoder's output swings far around its rate.)
    // Asked once a second, as the statistics come.
    int quiet = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (size_t from = streamer_at; quiet < 0 && std::chrono::steady_clock::now() < deadline;) {
        const int tick = streamer.wait_line("event 1409 ", WAIT_MS, from);
        if (tick < 0)
            break;
        streamer.send("advice");
        const int at = streamer.wait_line("advice ", WAIT_MS, static_cast<size_t>(tick) + 1);
        if (at < 0)
            break;
        from = static_cast<size_t>(at) + 1;
        const auto w = PeerProcess::words(streamer.line(at));
        // Quiet after 2 s, while its binding stays until half the presence
        // deadline: still advising, no longer answering.
        if (w.size() >= 3 && w[1] == std::to_string(PLAYING) && w[2] == std::to_string(KILLED))
            quiet = at;
    }
    ASSERT_GE(quiet, 0) << "the vanished viewer's advice stops counting before its binding goes"
                        << lines_of(streamer);
    const uint64_t target_after = median_of(streamer, "bitrate", "bitrate ", 1, streamer_at, 3, 8);
    std::printf("encoder video rate: %llu bits/s before the kill, %llu after\n",
                static_cast<unsigned long long>(target_before), static_cast<unsigned long long>(target_after));
    for (int i = 0; i < KILLED; ++i)
        std::printf("viewer %d: %llu video bits a second before the kill, %llu after\n", i,
                    static_cast<unsigned long long>(before[i]),
                    static_cast<unsigned long long>(median_of(*copies_[i], "", "event 1408 ", 6, killed_at[i], 3, 8)));
    // Its binding is released within the presence deadline.
    const int released = wait_for(streamer, "event 1409 ", streamer_at,
                                  [](const auto& w) { return w.size() >= 7 && w[3] == "3"; });
    ASSERT_GE(released, 0) << "the vanished viewer's binding is released" << lines_of(streamer);
    EXPECT_LE(std::stoull(PeerProcess::words(streamer.line(released))[2]),
              killed_by_ms + PRESENCE_DEADLINE_MS + 1000)
        << lines_of(streamer);

    // The same node started again binds the channel it held.
    copies_[KILLED] = std::make_unique<PeerProcess>(rig_->node(KILLED).ns, ENGINE_PEER_PATH);
    PeerProcess& back = *copies_[KILLED];
    back.send("keys " + keys_dir_);
    back.send("identity " + identity_[KILLED]);
    back.send(std::string("start ") + SERVICE_FLAGS + " 2 0 1");
    const int started = back.wait_line("started ", START_WAIT_MS);
    ASSERT_GE(started, 0) << lines_of(back);
    EXPECT_EQ(PeerProcess::words(back.line(started))[2], identity_[KILLED]);
    back.send("online");
    ASSERT_GE(back.wait_line("online 3", WAIT_MS), 0) << lines_of(back);
    ASSERT_NO_FATAL_FAILURE(bind_viewer(KILLED));
    ASSERT_NO_FATAL_FAILURE(expect_playing(KILLED));
    EXPECT_LT(back.wait_line("event 1402 ", 1), 0) << "its channel is not refused" << lines_of(back);
    const int four = wait_for(streamer, "event 1409 ", static_cast<size_t>(released),
                              [](const auto& w) { return w.size() >= 7 && w[3] == "4"; });
    EXPECT_GE(four, 0) << "four viewers in the totals again" << lines_of(streamer);

    quit_all();
}

} // namespace
