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

} // namespace
