// A receiver made before the core: its subscription failed (0), and its
// finalize skips the unsubscription and still ends its worker. A program of
// its own: the receiver is made once per process.
#include <gtest/gtest.h>

#include "core_rig.h"
#include "services/deam_processing.h"

namespace {

using namespace core_rig;

TEST(DeamProcessingUnsubscribed, FinalizeWithoutSubscription)
{
    auto receiver = ZTDeamProcessing::instance();
    EXPECT_EQ(receiver->subscription(), 0u);
    receiver->finalize();
    EXPECT_EQ(receiver->subscription(), 0u);
    // Later instance() calls do not subscribe again.
    HostScope host;
    ASSERT_TRUE(host.ok);
    EXPECT_EQ(ZTDeamProcessing::instance()->subscription(), 0u);
}

} // namespace
