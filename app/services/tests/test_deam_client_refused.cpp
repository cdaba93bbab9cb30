// A core that cannot come up: the daemon host is taken before the daemon
// client's first use, so its bring-up is refused. A program of its own: the
// client is brought up once per process.
#include <gtest/gtest.h>

#include "deam_recorder.h"
#include "deam_service_control.h"
#include "services/deam_client.h"

namespace {

using namespace core_rig;

TEST(DeamClientRefused, InitializingOnlyAndNeverStarted)
{
    HostScope host;
    ASSERT_TRUE(host.ok);
    auto deam = ZTDeam::instance();
    EXPECT_EQ(deam_context_current.load(), nullptr);
    auto listener = std::make_shared<DeamRecorder>();
    deam->add_listener(listener);
    EXPECT_EQ(deam->bring_up_framework(), -1);
    EXPECT_EQ(listener->calls(), std::vector<std::string>{"initializing"});

    listener->clear();
    CommandRecorder commands;
    EXPECT_EQ(deam->post_command(2), 0);
    EXPECT_EQ(deam->post_command(1), 0);
    EXPECT_EQ(deam->post_command(2), 0);
    ASSERT_TRUE(listener->wait_for_count("starting", 2));
    deam->queue().stop();
    const std::vector<std::string> want = {"starting", "starting"};
    EXPECT_EQ(listener->calls(), want);
    EXPECT_TRUE(commands.messages().empty());
}

} // namespace
