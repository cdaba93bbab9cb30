// labels: network long
#include <gtest/gtest.h>

#include "reliable_udp.h"
#include "runtime_fixture.h"

namespace {

// 64 MB over real UDP between two namespaces, at 0, 1 and 5 % loss with
// 20 ms delay and reordering. Minutes under the sanitizers, so these run only
// in an optimised build without them (`make long`); the sanitizer suite
// carries smaller sizes over the same paths (test_channel_reliable_net).
struct net_case {
    const char* name;
    int loss_percent;      // nftables numgen random, both directions
    uint32_t delay_ms;     // impairment stage, data direction
    uint32_t reorder_permille;
    uint64_t bytes;
};

class reliable_net : public ::testing::TestWithParam<net_case> {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "64 MB transfers run in the optimised build (make long)";
#endif
        NETRIG_REQUIRE_ROOT();
        ASSERT_EQ(nethandle_tables_create(), netresult_ok);
        netxid_from_str(&sched_, NETSTREAM_CHANNEL_SCHEDULER);
        ASSERT_EQ(netsched_create(&sched_), 0);
        up_ = true;
    }
    void TearDown() override
    {
        if (!up_)
            return;
        nethandle_tables_destroy();
        netsched_destroy(&sched_);
    }
    netxid sched_{};
    bool up_ = false;
    netruntime_for_tests runtime_;
};

TEST_P(reliable_net, carries_the_stream_byte_exact)
{
    const net_case& c = GetParam();
    reludp::udp_pair p;
    reludp::path how;
    how.loss_percent = c.loss_percent;
    if (c.delay_ms || c.reorder_permille) {
        how.impaired = true;
        how.impair = netimpair_config{0xC0FFEE, c.delay_ms, 0, 0, c.reorder_permille, 8, 0};
    }
    ASSERT_TRUE(p.start(how)) << p.error;
    const uint64_t t0 = nettime_mono_ms();
    const bool done = p.carry(c.bytes, 900000);
    const uint64_t took = nettime_mono_ms() - t0;
    const auto ia = relfix::info_of(p.a.s.handle);
    const auto ib = relfix::info_of(p.b.s.handle);
    p.finish();
    EXPECT_TRUE(done) << "delivered " << p.b.s.received_bytes.load() << " of " << c.bytes;
    EXPECT_EQ(p.b.mismatches.load(), 0u);
    EXPECT_EQ(ib.delivered_bytes, c.bytes);
    if (c.loss_percent) {
        EXPECT_GT(ia.resent, 0u);
    }
    std::printf("%s: %.1f MB in %llu ms, resent %llu (timer %llu), reductions %llu, missing %llu, go-back %llu\n",
                c.name, c.bytes / 1048576.0, static_cast<unsigned long long>(took),
                static_cast<unsigned long long>(ia.resent), static_cast<unsigned long long>(ia.resent_by_timer),
                static_cast<unsigned long long>(ia.reductions), static_cast<unsigned long long>(ib.sent_missing),
                static_cast<unsigned long long>(ib.sent_gobacks));
}

INSTANTIATE_TEST_SUITE_P(paths, reliable_net,
                         ::testing::Values(net_case{"clean", 0, 0, 0, 64 << 20},
                                           net_case{"loss1_delay20_reorder", 1, 20, 20, 64 << 20},
                                           net_case{"loss5_delay20_reorder", 5, 20, 20, 64 << 20}),
                         [](const ::testing::TestParamInfo<net_case>& i) { return std::string(i.param.name); });

} // namespace
