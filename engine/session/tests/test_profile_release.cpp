// labels: threaded
// Releasing a pipeline waits until it is gone, however long its going
// takes: what the caller frees next (its source registry, at the engine's
// stop the media framework) may still be used until then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mmfw_provider.h"
#include "profile_manager.h"
#include "runtime/nethandle.h"
#include "runtime_fixture.h"

namespace {

// A pipeline whose destruction (on the handle table's scheduler) runs until
// the test lets it go, as a pipeline whose threads are slow to stop does.
std::atomic<int32_t> destruction_started{0};
std::atomic<int32_t> let_go{0};
std::atomic<int32_t> destroyed{0};

void slow_destroy(nethandle_table*, void*, uint64_t)
{
    destruction_started.store(1);
    while (!let_go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    destroyed.store(1);
}

class profile_release : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(nethandle_tables_create(), netresult_ok); }
    void TearDown() override { nethandle_tables_destroy(); }
    netruntime_for_tests runtime_;
};

// Its last reference already given back and its destruction running: the
// release keeps waiting past its patience (shortened to 1 ms) and returns
// only once the pipeline has left the table.
TEST_F(profile_release, a_release_outwaits_a_slow_pipeline_until_it_is_gone)
{
    const uint32_t patience = profile_stop_patience_ms.exchange(1);
    const uint64_t h = nethandle_create(mmfw_pipeline_table(), 64, slow_destroy, nullptr);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(nethandle_release(mmfw_pipeline_table(), h), 0u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!destruction_started.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(destruction_started.load(), 1) << "the pipeline's destruction never started";

    const uint64_t long_before = profile_long_stops.load();
    std::atomic<int32_t> returned{0};
    std::thread release([&] {
        profile_release_pipeline(h, 0);
        returned.store(1);
    });
    while (profile_long_stops.load() < long_before + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(profile_long_stops.load(), long_before + 3) << "the release never waited past its patience";
    EXPECT_EQ(returned.load(), 0) << "the release gave up while the pipeline was still going";
    let_go.store(1);
    release.join();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_FALSE(nethandle_exists(mmfw_pipeline_table(), h));
    profile_stop_patience_ms.store(patience);
}

} // namespace
