// labels: threaded network
// Two copies in two namespaces, each with both delivery services and a
// stand-in for the engine (the delivery peer program): attached streams
// open on both sides, carry frame records in order and report their rates,
// and every way a stream ends is reported on both sides.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rig/netns_rig.h"
#include "node_fixture.h"
#include "peer/peer_process.h"
#include "test_support.h"

namespace {

using peerproc::PeerProcess;

const std::string BINDING = "p2p.bnd.00000001.chnl";
const std::string LINK_ID = "bnd.seq.00000000000000aa";
const std::string VIDEO = "stream.40000000";
const std::string AUDIO = "stream.00000000";
const std::string VIDEO_SLOT = "profile.video.slot";
const std::string AUDIO_SLOT = "profile.audio.slot";

std::vector<std::string> words(const std::string& l) { return PeerProcess::words(l); }

// Polls a condition over the copies' lines until it holds or ms pass.
template <typename Pred>
bool until(Pred pred, int ms)
{
    return eventually(pred, std::chrono::milliseconds(ms));
}

struct Copy {
    std::unique_ptr<PeerProcess> process;
    std::string node;      // node id, hex
    std::string peer;      // the other copy's endpoint id, hex
};

class delivery_netns : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<netrig::Rig>(2);
        ASSERT_TRUE(node_fixture::rig_up(*rig_));
        for (int i = 0; i < 2; ++i) {
            copies_[i].process = std::make_unique<PeerProcess>(rig_->node(i).ns, DELIVERY_PEER_PATH);
            ASSERT_TRUE(copies_[i].process->ok());
            copies_[i].process->send("start " + rig_->node(i).address + " " + std::to_string(i) + " 2 2 3");
            const int at = copies_[i].process->wait_line("started", PEER_START_MS);
            ASSERT_GE(at, 0) << "copy " << i << " did not start";
            const auto w = words(copies_[i].process->line(at));
            ASSERT_EQ(w.size(), 3u);
            ASSERT_EQ(w[1], "0");
            copies_[i].node = w[2];
        }
        for (int i = 0; i < 2; ++i) {
            const int at = copies_[i].process->wait_line("peer 0 ", PEER_HANG_MS);
            ASSERT_GE(at, 0) << "copy " << i << " saw no peer";
            copies_[i].peer = words(copies_[i].process->line(at))[2];
        }
    }
    void TearDown() override
    {
        if (HasFailure())
            for (int i = 0; i < 2; ++i)
                if (copies_[i].process)
                    for (const std::string& l : copies_[i].process->lines())
                        if (l.rfind("frames", 0) != 0 && l.find(" 0 ") == std::string::npos)
                            std::printf("copy %d: %s\n", i, l.c_str());
        for (auto& c : copies_)
            c.process.reset();
        rig_.reset();
    }
    PeerProcess& streamer() { return *copies_[0].process; }
    PeerProcess& viewer() { return *copies_[1].process; }

    // The viewer links the binding; the streamer registers, answers and attaches.
    void bind(const std::string& video_flags = "2", const std::string& mode = "0")
    {
        viewer().send("link " + BINDING + " " + copies_[0].node + " " + LINK_ID);
        ASSERT_GE(viewer().wait_line("done 3700 0", PEER_HANG_MS), 0) << "the viewer links before the stream comes";
        streamer().send("register 2 " + video_flags + " " + mode + " " + VIDEO + " " + VIDEO_SLOT);
        ASSERT_GE(streamer().wait_line("registered 0", PEER_HANG_MS), 0);
        streamer().send("side 2");
        streamer().send("attach " + BINDING + " " + copies_[1].node + " - " + VIDEO_SLOT);
    }
    // Sends count frames; *written is how many the streamer's sender took
    // (a flow stream's full queue refuses frames, more of them the busier
    // the machine).
    void send(int count, int size, int fps, int* written = nullptr)
    {
        const size_t from = streamer().lines().size();
        streamer().send("send " + BINDING + " " + copies_[0].peer + " " + VIDEO + " " + std::to_string(count) + " " +
                        std::to_string(size) + " " + std::to_string(fps));
        const int at = streamer().wait_line("sent ", PEER_HANG_MS, from);
        ASSERT_GE(at, 0);
        if (written)
            *written = std::stoi(words(streamer().line(at)).at(1));
    }
    // Every frame number the viewer's engine got, in hand-over order, and
    // the numbers that came flagged discontinuous.
    void handed_over(std::vector<uint64_t>* numbers, std::vector<uint64_t>* flagged_first)
    {
        for (const std::string& l : viewer().lines()) {
            const auto w = words(l);
            if (w.size() != 5 || w[0] != "frames")
                continue;
            const uint64_t count = std::stoull(w[1]), first = std::stoull(w[2]), flagged = std::stoull(w[4]);
            for (uint64_t i = 0; i < count; ++i)
                numbers->push_back(first + i);
            if (flagged)
                flagged_first->push_back(first);
        }
    }
    uint64_t frames_seen()
    {
        std::vector<uint64_t> n, f;
        handed_over(&n, &f);
        return n.size();
    }
    // Sum of the values of the copy's events of that code and stream.
    static uint64_t event_sum(PeerProcess& p, const std::string& code, const std::string& stream, int* count = nullptr)
    {
        uint64_t sum = 0;
        for (const std::string& l : p.lines()) {
            const auto w = words(l);
            if (w.size() >= 4 && w[0] == "event" && w[1] == code && w[2] == stream) {
                sum += std::stoull(w[3]);
                if (count)
                    ++*count;
            }
        }
        return sum;
    }

    std::unique_ptr<netrig::Rig> rig_;
    Copy copies_[2];
};

TEST_F(delivery_netns, AttachedStreamCarriesFramesInOrderAndReportsItsRate)
{
    // A second registration of the name replaces the first: the stream
    // opens as a flow stream (type 2), not as a reliable one (3).
    streamer().send("register 2 3 0 " + VIDEO + " " + VIDEO_SLOT);
    ASSERT_GE(streamer().wait_line("registered 0", PEER_HANG_MS), 0);
    bind("2");
    ASSERT_GE(streamer().wait_line("event 1802 " + VIDEO, PEER_HANG_MS), 0) << "the stream never opened";
    const int opened = viewer().wait_line("event 1701 " + VIDEO, PEER_HANG_MS);
    ASSERT_GE(opened, 0);
    const auto w = words(viewer().line(opened));
    EXPECT_EQ(std::stoul(w[3]) & 0xFF, 2u) << "the stream's type is the second registration's";
    EXPECT_EQ(w[4], BINDING) << "the link names the binding";

    send(120, 1000, 60);
    ASSERT_TRUE(until([&] { return frames_seen() >= 120; }, PEER_HANG_MS))
        << frames_seen() << " of 120 frames arrived";
    std::vector<uint64_t> numbers, flagged;
    handed_over(&numbers, &flagged);
    ASSERT_EQ(numbers.size(), 120u);
    for (size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], i + 1);
    EXPECT_EQ(flagged, (std::vector<uint64_t>{1})) << "only the first frame of the stream";

    // Rate reports: every byte once, in bits; idle periods report 0.
    ASSERT_TRUE(until([&] { return event_sum(streamer(), "1800", VIDEO) >= 120u * 1000u * 8u; }, PEER_HANG_MS));
    EXPECT_EQ(event_sum(streamer(), "1800", VIDEO), 120u * 1000u * 8u);
    ASSERT_TRUE(until([&] { return event_sum(viewer(), "1700", VIDEO) >= 120u * 1000u * 8u; }, PEER_HANG_MS));
    EXPECT_EQ(event_sum(viewer(), "1700", VIDEO), 120u * 1000u * 8u);
    const size_t idle_from = streamer().lines().size();
    EXPECT_GE(streamer().wait_line("event 1800 " + VIDEO + " 0 ", PEER_HANG_MS, idle_from), 0);

    // Detach ends the sender's stream. (A flow channel's close does not
    // reach the other end; the viewer's side ends with its unlink.)
    streamer().send("detach " + BINDING + " " + copies_[1].node + " - " + VIDEO_SLOT);
    const int closed = streamer().wait_line("event 1803 " + VIDEO, PEER_HANG_MS);
    EXPECT_GE(closed, 0);
    viewer().send("unlink " + BINDING + " " + copies_[0].node + " " + LINK_ID);
    EXPECT_GE(viewer().wait_line("event 1702 " + VIDEO, PEER_HANG_MS), 0);
    EXPECT_EQ(frames_seen(), 120u) << "no frame is handed over twice or after the end";
    // The service's rate task, shared by all streams, reports a closed one
    // no more: after a few of its periods no 0x1800 follows the close.
    if (closed >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * 200));
        EXPECT_LT(streamer().wait_line("event 1800 " + VIDEO, 0, static_cast<size_t>(closed) + 1), 0)
            << "a rate report after the stream closed";
    }
}

TEST_F(delivery_netns, AStopWithStreamsAttachedLeavesNothingBehind)
{
    // Both copies stop with their streams open and frames still queued: the
    // services' teardown must free every channel (the sanitizer's leak check
    // fails the exit otherwise).
    bind();
    ASSERT_GE(streamer().wait_line("event 1802 " + VIDEO, PEER_HANG_MS), 0);
    ASSERT_GE(viewer().wait_line("event 1701 " + VIDEO, PEER_HANG_MS), 0);
    send(30, 1000, 0);
    for (int i = 0; i < 2; ++i) {
        PeerProcess& p = *copies_[i].process;
        p.send("quit");
        ASSERT_TRUE(p.wait_exit(30000)) << "copy " << i << " did not stop";
        EXPECT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0)
            << "copy " << i << " ended with status " << p.status();
        EXPECT_GE(p.wait_line("bye", 0), 0);
    }
}

TEST_F(delivery_netns, AttachAnswersAndDetachByNodeIgnoresTheEndpoint)
{
    streamer().send("register 2 2 0 " + VIDEO + " " + VIDEO_SLOT);
    ASSERT_GE(streamer().wait_line("registered 0", PEER_HANG_MS), 0);
    const std::string to_viewer = BINDING + " " + copies_[1].node + " - ";
    struct Step {
        std::string slot;
        std::string answer;
        const char* why;
    } steps[] = {
        {"profile.none.slot", "attached 1", "a slot with no registration attaches nothing"},
        {VIDEO_SLOT, "attached 0", "the registered slot attaches"},
        {VIDEO_SLOT, "attached -100", "a second attach of the same streams is refused"},
    };
    for (const Step& step : steps) {
        const size_t from = streamer().lines().size();
        streamer().send("attach-now " + to_viewer + step.slot);
        const int at = streamer().wait_line("attached ", PEER_HANG_MS, from);
        ASSERT_GE(at, 0);
        EXPECT_EQ(streamer().line(at), step.answer) << step.why;
    }
    ASSERT_GE(streamer().wait_line("event 1802 " + VIDEO, PEER_HANG_MS), 0);

    // Named by node, the endpoint (here the streamer's own node id, no peer
    // of it) does not matter.
    streamer().send("detach " + BINDING + " " + copies_[1].node + " " + copies_[0].node + " " + VIDEO_SLOT);
    EXPECT_GE(streamer().wait_line("event 1803 " + VIDEO, PEER_HANG_MS), 0);
}

TEST_F(delivery_netns, AKilledPeerEndsTheStreams)
{
    bind();
    ASSERT_GE(streamer().wait_line("event 1802 " + VIDEO, PEER_HANG_MS), 0);
    ASSERT_GE(viewer().wait_line("event 1701 " + VIDEO, PEER_HANG_MS), 0);
    streamer().send("age");
    ASSERT_GE(streamer().wait_line("aging", PEER_HANG_MS), 0);
    viewer().kill_now();
    EXPECT_GE(streamer().wait_line("event 1803 " + VIDEO, PEER_HANG_MS), 0);
}

TEST_F(delivery_netns, AnUnlinkedPeersStreamIsClosed)
{
    streamer().send("register 2 2 0 " + VIDEO + " " + VIDEO_SLOT);
    ASSERT_GE(streamer().wait_line("registered 0", PEER_HANG_MS), 0);
    streamer().send("attach " + BINDING + " " + copies_[1].node + " - " + VIDEO_SLOT);
    ASSERT_GE(streamer().wait_line("event 1802 " + VIDEO, PEER_HANG_MS), 0);
    send(30, 500, 60);
    EXPECT_LT(viewer().wait_line("event 1701", 500), 0) << "the viewer never took it";
    EXPECT_EQ(frames_seen(), 0u);
}

TEST_F(delivery_netns, AdaptiveFlowStreamReportsItsRate)
{
    bind("2", "3");
    ASSERT_GE(viewer().wait_line("event 1701 " + VIDEO, PEER_HANG_MS), 0);
    send(180, 4000, 60);
    EXPECT_GE(streamer().wait_line("event 1801 " + VIDEO, PEER_HANG_MS), 0) << "no rate report of the channel";
}

TEST_F(delivery_netns, UnderLossFramesArriveInOrderOrAfterAFlaggedGapNeverTwice)
{
    bind();
    ASSERT_GE(viewer().wait_line("event 1701 " + VIDEO, PEER_HANG_MS), 0);
    ASSERT_TRUE(rig_->set_loss(0, 2));
    int written = 0;
    send(300, 2000, 60, &written);
    ASSERT_GT(written, 0) << "the streamer's sender took no frame";
    // Of the frames the sender took, the loss costs some and the last may
    // wait behind a gap for eight more that never come: five in six arrive.
    const uint64_t expected = static_cast<uint64_t>(written) * 5 / 6;
    ASSERT_TRUE(until([&] { return frames_seen() >= expected; }, PEER_HANG_MS))
        << frames_seen() << " of the " << written << " frames the sender took arrived";
    std::vector<uint64_t> numbers, flagged;
    handed_over(&numbers, &flagged);
    for (size_t i = 1; i < numbers.size(); ++i) {
        ASSERT_GT(numbers[i], numbers[i - 1]) << "out of order or twice at " << i;
        if (numbers[i] != numbers[i - 1] + 1) {
            EXPECT_NE(std::find(flagged.begin(), flagged.end(), numbers[i]), flagged.end())
                << "a gap before " << numbers[i] << " without the flag";
        }
    }
}

} // namespace
