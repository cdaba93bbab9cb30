// The receiving service's stream acceptor, asked as the network core asks
// it when a peer opens a stream: the channel parameters it gives audio and
// video streams, and the frame rate it takes from the engine (0x544A).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "delivery_recv.h"
#include "net/stream_core.h"
#include "net/stream_session.h"
#include "deam_host.h"
#include "record_fixture.h"
#include "runtime/netsignal.h"

namespace {

int main_env = [] {
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);
    return 0;
}();

// The engine's answer to 0x544A: the video mode it plays; 0/0 answers no.
std::atomic<uint32_t> mode_num{0}, mode_den{0};

int32_t on_control(uint32_t code, const void*, uint64_t, uint64_t a, uint64_t, void**)
{
    if (code != DELIVERY_CONTROL_VIDEO_MODE)
        return netresult_not_mine;
    if (!mode_num.load() || !mode_den.load())
        return netresult_no;
    const uint32_t mode[4] = {1920, 1080, mode_num.load(), mode_den.load()};
    std::memcpy(reinterpret_cast<void*>(a), mode, sizeof mode);
    return netresult_ok;
}

class delivery_acceptor : public recordfix::RecordTest {
protected:
    // The engine's control signal and host pool come with its daemon host.
    void start_above() override { ASSERT_EQ(deam_start(), netresult_ok); }
    void stop_above() override
    {
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
    }
    void SetUp() override
    {
        RecordTest::SetUp();
        mode_num = mode_den = 0;
        const netcallback_spec spec = netcallback_make<netsignal_fn>(on_control, nullptr);
        control_ = netsignal_connect(&control_name_, &spec);
        ASSERT_NE(control_, 0u);
        service_ = delivery_recv_service_create(2, 2);
        ASSERT_NE(service_, nullptr);
        peer_ = named("endpoint.acceptor.test");
        // The peer comes up as the core reports it.
        netstream_peer_state state{};
        state.state = netstream_peer_up;
        const netxid instance = recordfix::instance_of(7), node = named("node.acceptor.test");
        netstream_core* core = netstream_core_acquire();
        ASSERT_NE(core, nullptr);
        netstream_report_peer(core->listeners, &peer_, &instance, &node, &state);
        netstream_core_release(core);
        ASSERT_TRUE(eventually([&] { return ask(0x2).receive_buffer == DELIVERY_VIDEO_BUFFER; }))
            << "the peer never became known";
    }
    void TearDown() override
    {
        delivery_recv_service_destroy(&service_);
        netsignal_disconnect(&control_name_, control_);
        RecordTest::TearDown();
    }
    // What the acceptors make of a stream of those class bits from the peer.
    netstream_stream_desc ask(uint32_t class_bits)
    {
        netstream_stream_desc d{};
        d.class_bits = class_bits;
        d.type = 2;
        d.name = named(class_bits & 0x1 ? "stream.00000000" : "stream.40000000");
        const netxid instance = recordfix::instance_of(9);
        netstream_core* core = netstream_core_acquire();
        if (core) {
            netstream_ask_acceptors(core->listeners, &peer_, &instance, &d);
            netstream_core_release(core);
        }
        return d;
    }

    const netxid control_name_ = named(ENGINE_CONTROL_SIGNAL);
    uint64_t control_ = 0;
    delivery_recv_service* service_ = nullptr;
    netxid peer_{};
};

TEST_F(delivery_acceptor, AudioAndVideoGetTheirBuffersAndRates)
{
    struct Case {
        uint32_t class_bits;
        uint32_t num, den;               // the engine's 0x544A answer (0/0: none)
        uint64_t buffer;
        netstream_frame_rate max_rate;
        uint32_t options;                // video class 2: a flow channel
        const char* what;
    } cases[] = {
        {0x1, 30, 1, 0x10000, {50, 1}, 0, "audio: 64 KiB, 50/1 whatever the engine plays"},
        {0x2, 0, 0, 0x400000, {60, 1}, 1, "video without an answer: 4 MiB, 60/1"},
        {0x2, 30000, 1001, 0x400000, {30000, 1001}, 1, "video: the engine's rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mode_num = c.num;
        mode_den = c.den;
        const netstream_stream_desc d = ask(c.class_bits);
        EXPECT_EQ(d.receive_buffer, c.buffer);
        EXPECT_EQ(d.min_frame_rate.num, 6u);
        EXPECT_EQ(d.min_frame_rate.den, 1u);
        EXPECT_EQ(d.max_frame_rate.num, c.max_rate.num);
        EXPECT_EQ(d.max_frame_rate.den, c.max_rate.den);
        EXPECT_EQ(d.options, c.options);
    }
}

TEST_F(delivery_acceptor, StreamsOfOtherClassesAndPeersAreLeftAlone)
{
    const netstream_stream_desc other = ask(0x8);
    EXPECT_EQ(other.receive_buffer, NETSTREAM_SERVICE_STREAM_BUFFER);
    EXPECT_EQ(other.max_frame_rate.num, 0u);

    peer_ = named("endpoint.never.seen");
    const netstream_stream_desc stranger = ask(0x2);
    EXPECT_EQ(stranger.receive_buffer, NETSTREAM_SERVICE_STREAM_BUFFER);
    EXPECT_EQ(stranger.max_frame_rate.num, 0u);
}

} // namespace
