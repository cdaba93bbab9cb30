// labels: long network
// 50 MB byte for byte on a reliable stream "test.strm" between two stream
// cores, clean and at 2 % loss both ways.
#include <gtest/gtest.h>

#include "net/channel.h"
#include "peer/peer_fixture.h"

namespace {

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

// Minutes under the sanitizers: run in the optimised build (make long); the
// sanitizer suite carries a few megabytes over the same path
// (test_stream_peers).
class bulk : public peerfix::two_cores, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "50 MB transfers run in the optimised build (make long)";
#endif
        two_cores::SetUp();
    }
};

TEST_P(bulk, FiftyMegabytesArriveByteForByte)
{
    const int loss = GetParam();
    ASSERT_EQ(open_local(netstream_channel_reliable, "test.strm"), netresult_ok);
    ASSERT_TRUE(wait_state("test.strm", netstream_stream_connected));
    ASSERT_TRUE(peer_has("stream 1 test.strm 1"));
    if (loss) {
        ASSERT_TRUE(rig_->set_loss(0, loss));
        ASSERT_TRUE(rig_->set_loss(1, loss));
    }
    const uint64_t n = 50ull << 20;
    ASSERT_EQ(send_local("test.strm", n, 900000), n);
    ASSERT_TRUE(peer_wait_total("test.strm", n, 900000));
    EXPECT_EQ(peer_received("test.strm"), std::make_pair(n, uint64_t{0}));
    rig_->clear_impairments(0);
    rig_->clear_impairments(1);
}

INSTANTIATE_TEST_SUITE_P(loss, bulk, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "loss" + std::to_string(i.param); });

} // namespace
