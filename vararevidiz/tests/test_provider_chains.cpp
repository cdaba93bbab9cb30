// A provider's element chains, built into real pipelines.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "gst_fixture.h"
#include "mmfw_branch.h"
#include "mmfw_element.h"
#include "mmfw_property.h"
#include "mmfw_provider_chains.h"

namespace {

using mmfw_test::wrapper_ptr;

// Builds a fresh branch for each container number from 1 to 6 and inspects its elements without
// running a pipeline; the handler and its context are null because no sample flows.
TEST(provider_chains, muxer_branch_by_container)
{
    struct row {
        uint32_t container;
        const char* factory;
    } rows[] = {{1, "mpegtsmux"}, {2, "flvmux"}, {3, "matroskamux"}, {4, "webmmux"}, {5, "oggmux"}, {6, "wavenc"}};
    for (const auto& r : rows) {
        mmfw_branch* branch = mmfw_branch_create(MMFW_BRANCH_MUXED);
        mmfw_element* sink = nullptr;
        // Codec bits do not reach the muxer branch.
        ASSERT_EQ(mmfw_provider_mux_branch(branch, mmfw_muxed_flags(r.container) | 0x00020500, nullptr, nullptr,
                                           &sink), 0) << r.factory;
        // Asserted, not just expected, as the checks below index elements 0 and 1.
        ASSERT_EQ(mmfw_branch_size(branch), 2u);
        mmfw_element* muxer = mmfw_branch_at(branch, 0);
        EXPECT_EQ(muxer->role, MMFW_ROLE_MUXER);
        EXPECT_STREQ(muxer->name, "muxer");
        EXPECT_STREQ(muxer->factory, r.factory);
        EXPECT_EQ(muxer->flags, mmfw_muxed_flags(r.container));
        EXPECT_EQ(sink, mmfw_branch_at(branch, 1));
        EXPECT_EQ(sink->role, MMFW_ROLE_APPSINK);
        EXPECT_EQ(sink->index, 1);
        mmfw_branch_destroy(&branch);
    }
    mmfw_branch* branch = mmfw_branch_create(MMFW_BRANCH_MUXED);
    // A non-null dummy, never dereferenced: the null check below passes only if the refused call
    // clears its output.
    mmfw_element* sink = reinterpret_cast<mmfw_element*>(&branch);
    // Container 7 passes the provider's configuration check but has no muxer here, so it is
    // refused at this step.
    EXPECT_EQ(mmfw_provider_mux_branch(branch, mmfw_muxed_flags(7), nullptr, nullptr, &sink), -1);
    EXPECT_EQ(sink, nullptr);
    mmfw_branch_destroy(&branch);
}

// Atomic because the handler counts on a streaming thread while the test's thread polls.
std::atomic<int> samples{0};

int count_sample(mmfw_element*, mmfw_frame*, uint32_t size, uint64_t* context)
{
    // 77 is the marker the test puts in its context, so a sample counts only if that context
    // arrived with it.
    if (size > 0 && context[0] == 77)
        ++samples;
    return 0;
}

TEST(provider_chains, muxed_audio_reaches_the_sample_handler)
{
    wrapper_ptr pipeline{mmfw_element_create(nullptr, MMFW_ROLE_PIPELINE, 0, 0, 1, "muxed", "muxed", nullptr, 0,
                                             nullptr, nullptr, nullptr, 0, 0)};
    mmfw_assembly a{};
    a.side = MMFW_ASSEMBLE_PROVIDER;
    a.pipeline = pipeline.get();
    a.branches[0] = mmfw_branch_create(MMFW_BRANCH_AUDIO);
    // Slot 1 stays null from the zero initialisation: only audio feeds the muxer.
    a.branches[2] = mmfw_branch_create(MMFW_BRANCH_MUXED);
    mmfw_element* src = mmfw_element_create(nullptr, MMFW_ROLE_CAPTURE, 0, mmfw_audio_flags(1), 1, "audiotestsrc",
                                            "asrc", nullptr, 0, nullptr, nullptr, nullptr, 0, 0);
    ASSERT_NE(src, nullptr);
    mmfw_element_add_property(src, MMFW_LIST_ELEMENT, mmfw_property_int("num-buffers", 20));
    ASSERT_EQ(mmfw_branch_append(a.branches[0], src), 0);
    const uint64_t context[2] = {77, 0};
    mmfw_element* sink = nullptr;
    ASSERT_EQ(mmfw_provider_mux_branch(a.branches[2], mmfw_muxed_flags(3), &count_sample, context, &sink), 0);
    // These three steps work on the same assembly in this order, and a failure in one ends the
    // test before anything plays.
    ASSERT_EQ(mmfw_branches_assemble(&a), 0);
    ASSERT_EQ(mmfw_branches_link(&a), 0);
    ASSERT_EQ(mmfw_branches_link_muxer(&a), 0);
    // Reset before playing, so a repeated run in one process cannot pass on an old count.
    samples = 0;
    // A change still under way is fine here; only outright failure is refused.
    ASSERT_NE(gst_element_set_state(pipeline->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(mmfw_test::wait_for([] { return samples.load() > 0; }));
    // Stopped before the branches are destroyed, while their elements may still be streaming.
    mmfw_element_stop(pipeline.get());
    for (auto& b : a.branches)
        mmfw_branch_destroy(&b);
}

} // namespace
