// labels: threaded network
// A peer killed with SIGKILL in the middle of a transfer: the surviving core
// reports the stream closed and the peer gone within the reliable channel's
// deadlines (30 s give-up, 30 s close; passed here on a clock that runs
// ahead), and a copy restarted at the same address is admitted once the old
// session has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "net/channel_reliable.h"
#include "peer/clock_ahead.h"
#include "peer/peer_fixture.h"

namespace {

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

using clockahead::offset_ms;

class killed_peer : public peerfix::two_cores {
protected:
    void SetUp() override
    {
        offset_ms = 0;
        netstream_reliable_set_clock(clockahead::ahead_clock, nullptr);
        two_cores::SetUp();
    }
    void TearDown() override
    {
        two_cores::TearDown();
        netstream_reliable_set_clock(nullptr, nullptr);
    }
};

TEST_F(killed_peer, TheSurvivorReportsTheStreamClosedAndThePeerGoneAndAdmitsItsRestart)
{
    ASSERT_EQ(open_local(netstream_channel_reliable, "test.strm"), netresult_ok);
    ASSERT_TRUE(wait_state("test.strm", netstream_stream_connected));
    // Sends until the case ends, however it ends: a failed assertion returns
    // from the body, and the sender is stopped and joined on the way out.
    struct Sender {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Sender() { finish(); }
        void finish()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } sender;
    sender.thread = std::thread([&] {
        netxid nm = named("test.strm");
        std::vector<uint8_t> chunk(64 * 1024);
        uint64_t offset = 0;
        while (!sender.stop.load()) {
            peerproto::fill_pattern(chunk.data(), offset, chunk.size());
            uint64_t taken = chunk.size();
            if (netstream_send(&peer_id_, &nm, 0, chunk.data(), &taken) < 0)
                break;
            offset += taken;
            if (taken < chunk.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The first megabyte takes seconds to tens of seconds on a loaded
    // machine (both cores under the sanitizers): the wait is for a hang.
    ASSERT_TRUE(peer_wait_total("test.strm", 1u << 20))
        << "the transfer never got going: the peer took " << peer_received("test.strm").first << " bytes";
    peer_->kill_now();
    // 75 s of protocol time (keep-alive, give-up, closing) in a few real
    // seconds.
    std::optional<clockahead::Ticker> ticker;
    ticker.emplace();
    const bool closed = wait_state("test.strm", netstream_stream_closed, 60000);
    const uint64_t closed_at = offset_ms.load();
    const bool gone = local_.wait_count(netstream_listen_peer, netstream_peer_gone, 1, 60000);
    const uint64_t gone_at = offset_ms.load();
    sender.finish();
    EXPECT_TRUE(closed) << "no closed state for the stream of the killed peer";
    EXPECT_TRUE(gone) << "the killed peer was not reported gone";
    // The stream gives up 30 s after its oldest unacknowledged data and
    // waits at most 30 s for its close to be acknowledged before it reports
    // closed; channel 0, idle, sends its keep-alive after 15 s, then the
    // same. Beyond: up to 10 s of protocol time for the reports to arrive.
    EXPECT_LE(closed_at, 70000u) << "the stream outlived its give-up and close times";
    EXPECT_LE(gone_at, 85000u) << "the session outlived channel 0's keep-alive, give-up and close times";
    // The old session ends (its channel 0 removed); then a restarted copy
    // at the same address comes up.
    ASSERT_TRUE(eventually(
        [] {
            netstream_core* core = netstream_core_acquire();
            const uint32_t n = core ? nettable_count(core->sessions) : 1;
            netstream_core_release(core);
            return n == 0;
        },
        std::chrono::milliseconds(60000)));
    ticker.reset();
    start_peer();
    EXPECT_TRUE(local_.wait_count(netstream_listen_peer, netstream_peer_up, 2, 30000)) << "the restart was not admitted";
}

} // namespace
