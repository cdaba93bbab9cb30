// One reliable transfer over real UDP between two namespaces, as the network
// tests of the reliable channel run it at several sizes and losses.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "reliable_udp.h"
#include "runtime_fixture.h"

struct reliable_net_case {
    const char* name;
    int loss_percent;      // nftables numgen random, both directions
    uint32_t delay_ms;     // impairment stage, data direction
    uint32_t reorder_permille;
    uint64_t bytes;
};

// The runtime, handle tables and channel scheduler a transfer needs.
class reliable_net_fixture : public ::testing::TestWithParam<reliable_net_case> {
protected:
    void SetUp() override
    {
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

    // Carries c.bytes from one namespace to the other within limit_ms and
    // checks that every byte arrived as sent.
    void carry(const reliable_net_case& c, uint64_t limit_ms)
    {
        reludp::udp_pair p;
        reludp::path how;
        how.loss_percent = c.loss_percent;
        if (c.delay_ms || c.reorder_permille) {
            how.impaired = true;
            how.impair = netimpair_config{0xC0FFEE, c.delay_ms, 0, 0, c.reorder_permille, 8, 0};
        }
        ASSERT_TRUE(p.start(how)) << p.error;
        const uint64_t t0 = nettime_mono_ms();
        const bool done = p.carry(c.bytes, limit_ms);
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

    netxid sched_{};
    bool up_ = false;
    netruntime_for_tests runtime_;
};

inline std::string reliable_net_case_name(const ::testing::TestParamInfo<reliable_net_case>& i)
{
    return i.param.name;
}
