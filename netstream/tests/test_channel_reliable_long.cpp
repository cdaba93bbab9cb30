// labels: network long
#include "reliable_net_case.h"

namespace {

// 64 MB over real UDP between two namespaces, at 0, 1 and 5 % loss with
// 20 ms delay and reordering. Minutes under the sanitizers, so these run only
// in an optimised build without them (`make long`); the sanitizer suite
// carries smaller sizes over the same paths (test_channel_reliable_net).
using reliable_long = reliable_net_fixture;

TEST_P(reliable_long, carries_the_stream_byte_exact)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "64 MB transfers run in the optimised build (make long)";
#endif
    carry(GetParam(), 900000);
}

INSTANTIATE_TEST_SUITE_P(paths, reliable_long,
                         ::testing::Values(reliable_net_case{"clean", 0, 0, 0, 64 << 20},
                                           reliable_net_case{"loss1_delay20_reorder", 1, 20, 20, 64 << 20},
                                           reliable_net_case{"loss5_delay20_reorder", 5, 20, 20, 64 << 20}),
                         reliable_net_case_name);

} // namespace
