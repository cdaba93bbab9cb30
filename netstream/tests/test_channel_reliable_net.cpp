// labels: network
#include "reliable_net_case.h"

namespace {

// The sizes here keep the suite quick under the sanitizers;
// test_channel_reliable_long carries 64 MB over the same paths in an
// optimised build.
using reliable_net = reliable_net_fixture;

TEST_P(reliable_net, carries_the_stream_byte_exact)
{
    carry(GetParam(), 50000);
}

INSTANTIATE_TEST_SUITE_P(paths, reliable_net,
                         ::testing::Values(reliable_net_case{"clean", 0, 0, 0, 8 << 20},
                                           reliable_net_case{"loss1_delay20_reorder", 1, 20, 20, 4 << 20},
                                           reliable_net_case{"loss5_delay20_reorder", 5, 20, 20, 2 << 20}),
                         reliable_net_case_name);

// A close right behind a large write: everything the channel took goes out
// and is acknowledged before the close, and the receiver has every byte by
// the time it reports the peer's close.
using reliable_net_close = reliable_net_fixture;

TEST_F(reliable_net_close, a_close_right_after_a_write_waits_for_the_written_bytes)
{
    constexpr uint64_t bytes = 2u << 20;
    reludp::udp_pair p;
    ASSERT_TRUE(p.start(reludp::path{})) << p.error;
    p.b.check_stream();
    std::vector<uint8_t> data(bytes);
    for (uint64_t i = 0; i < bytes; ++i)
        data[i] = reludp::stream_byte(i);
    // The send buffer takes it all at once: nothing has gone out yet when
    // the close comes.
    uint64_t n = bytes;
    ASSERT_EQ(netstream_channel_send(p.a.s.handle, netstream_channel_reliable, 0, data.data(), &n), netresult_ok);
    ASSERT_EQ(n, bytes);
    ASSERT_EQ(netstream_channel_close(p.a.s.handle, netstream_channel_reliable), netresult_ok);

    ASSERT_TRUE(relfix::wait_for(
        [&] { return p.a.s.has_event(netstream_channel_closed) && p.b.s.has_event(netstream_channel_closed); }, 60000))
        << "closed: sender " << p.a.s.has_event(netstream_channel_closed) << ", receiver "
        << p.b.s.has_event(netstream_channel_closed);
    const auto ia = relfix::info_of(p.a.s.handle);
    const auto ib = relfix::info_of(p.b.s.handle);
    p.finish();
    EXPECT_EQ(ib.delivered_bytes, bytes) << "the receiver took the close before the written bytes";
    EXPECT_EQ(p.b.mismatches.load(), 0u);
    EXPECT_EQ(ia.close_reason, uint32_t(netstream_reliable_by_owner));
    EXPECT_EQ(ib.close_reason, uint32_t(netstream_reliable_by_peer));
    EXPECT_EQ(ia.queued_bytes, 0u);
}

} // namespace
