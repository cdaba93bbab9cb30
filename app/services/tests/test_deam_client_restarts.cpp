// labels: network threaded
// The GUI thread saves the configuration in a loop while restarts run on
// the daemon worker (a program of its own: the client comes up once per
// process, inside the test namespace).
#include <gtest/gtest.h>

#include "deam_recorder.h"
#include "rig/netns_rig.h"
#include "runtime/netblob.h"
#include "runtime/netruntime.h"

namespace {

using namespace core_rig;

// The GUI thread saves the configuration while restarts run: the worker
// builds from the copy each start took.
TEST(DeamClient, RestartsWhileTheConfigurationChanges)
{
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(1);
    ASSERT_TRUE(rig.ok()) << rig.error();
    ASSERT_TRUE(rig.run_in(0, [&] {
        auto deam = ZTDeam::instance();
        deam_set_engine_ops(&stand_in_engine);
        // No time servers: the bring-up stores none and still succeeds.
        char text[32];
        uint64_t size = 0;
        EXPECT_NE(netblob_read(netruntime_blobs_insert_only(), "synchro.ip", 0, text, sizeof text, &size), 0);
        ASSERT_NE(deam_context_current.load(), nullptr);
        auto listener = std::make_shared<DeamRecorder>();
        deam->add_listener(listener);
        auto config = ZTConfig::instance();
        fill_config(*config);
        for (int round = 1; round <= 3; ++round) {
            deam->post_command(1);
            deam->post_command(2);
            // Saving settings and a codec table replaces these while the
            // worker starts.
            for (int i = 0; i < 200; ++i) {
                config->avatar = ZTBuffer(std::vector<uint8_t>(static_cast<size_t>(i + 1), 0x11));
                config->video_codecs_b.assign(static_cast<size_t>(i % 3), default_video_codec_descriptor());
                config->video_encoder_profiles.resize(static_cast<size_t>(i % 4));
            }
            ASSERT_TRUE(listener->wait_for_count("started", round));
        }
        deam->post_command(1);
        ASSERT_TRUE(listener->wait_for_count("stopped", 3));
        deam->queue().stop();
        deam->finalize();
        deam_set_engine_ops(nullptr);
    }));
}

} // namespace
