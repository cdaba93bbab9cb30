// Branch assembly: merges, companion order, undone memory pairs, bridges,
// two-pass linking around a tee and the muxer's inputs, on real elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_fixture.h"
#include "mmfw_branch.h"
#include "mmfw_element.h"
#include "mmfw_property.h"

namespace {

using mmfw_test::list_text;
using mmfw_test::wrapper_ptr;

constexpr uint32_t RAW_VIDEO = mmfw_video_flags(1), RAW_AUDIO = mmfw_audio_flags(1);

// Creates an element that stands on its own: no owner and no position, so it enters a branch only
// through fixture::add. `pass` differs from 1 only in the tee test, where 2 marks the elements
// that belong behind the tee's second queue.
mmfw_element* make(int role, int id, uint32_t flags, const char* factory, const char* name, int pass = 1,
                   const char* caps = nullptr, int backend = MMFW_VAPI_SOFTWARE)
{
    return mmfw_element_create(nullptr, role, id, flags, pass, factory, name, caps, MMFW_POSITION_NONE, nullptr,
                               nullptr, nullptr, 0, backend);
}

// Creates an element tied to `owner`, with the owner's flags. The tests don't append it to a
// branch themselves: it hangs on the owner's list, starting at owner->first, until
// mmfw_branches_assemble splices it in at the side that `position` names. The returned pointer can
// therefore be ignored.
mmfw_element* companion(mmfw_element* owner, int position, const char* name)
{
    return mmfw_element_create(owner, MMFW_ROLE_PARSER, 0, owner->flags, 1, "identity", name, nullptr, position,
                               nullptr, nullptr, nullptr, 0, 1);
}

// A pipeline with its three branch slots.
struct fixture {
    // As a member, the pipeline is released after the body of ~fixture has run, so the branches
    // are destroyed while the pipeline wrapper still exists.
    wrapper_ptr pipeline{make(MMFW_ROLE_PIPELINE, 0, 0, "branches", "branches")};
    // Indexed by branch kind: 0 audio, 1 video, 2 muxed. A kind that the constructor isn't given
    // stays null here and in the assembly.
    mmfw_branch* branches[3] = {};
    mmfw_assembly assembly{};

    // The assembly only borrows the pipeline and the branches; the fixture destroys both. `side`
    // chooses between provider and consumer rules, which differ in the order of companions. The
    // remembered slots start out null, and a test fills in the ones it watches.
    explicit fixture(int side, std::initializer_list<int> kinds)
    {
        assembly.side = side;
        assembly.pipeline = pipeline.get();
        for (int k : kinds)
            assembly.branches[k] = branches[k] = mmfw_branch_create(k);
    }
    ~fixture()
    {
        for (auto& b : branches)
            mmfw_branch_destroy(&b);
    }
    // Appends at the end, so the order of the calls is the order of the branch before assembly.
    // The returned pointer is for setting up the test: assembly can merge or drop the element, so
    // afterwards look it up again with mmfw_branch_at. The checks are EXPECTs because a function
    // that returns a value can't use ASSERT.
    mmfw_element* add(int kind, mmfw_element* e)
    {
        EXPECT_NE(e, nullptr);
        EXPECT_EQ(mmfw_branch_append(branches[kind], e), 0);
        return e;
    }
    // The branch's element names in order, separated by spaces, such as "src e sink". The loop
    // ends at the null that mmfw_branch_at gives past the last element.
    std::string names(int kind) const
    {
        std::string out;
        for (size_t i = 0; mmfw_element* e = mmfw_branch_at(branches[kind], i); ++i)
            out += (out.empty() ? "" : " ") + std::string(e->name);
        return out;
    }
};

// The element linked to the other end of a static pad, or null when the pad doesn't exist, isn't
// linked, or its peer has no parent element. The reference is dropped before returning, so the
// result is good for comparing only while the pipeline lives. A tee's outputs are request pads, so
// ask from the queue's "sink" side instead.
GstElement* peer_of(mmfw_element* e, const char* pad_name)
{
    GstPad* pad = gst_element_get_static_pad(e->element, pad_name);
    if (!pad)
        return nullptr;
    GstPad* peer = gst_pad_get_peer(pad);
    gst_object_unref(pad);
    if (!peer)
        return nullptr;
    GstElement* parent = gst_pad_get_parent_element(peer);
    gst_object_unref(peer);
    if (parent)
        gst_object_unref(parent); // the pipeline keeps it
    return parent;
}

// Two neighbouring queues become one, and so do two neighbouring identity elements on the same
// back-end although their ids differ. The surviving name is that of the first, and the properties
// of the second must not get lost.
TEST(branch, like_neighbours_merge_with_both_property_sets_and_move_remembered_slots)
{
    fixture f(MMFW_ASSEMBLE_CONSUMER, {MMFW_BRANCH_VIDEO});
    f.add(1, make(MMFW_ROLE_CAPTURE, 0, RAW_VIDEO, "videotestsrc", "src"));
    mmfw_element* q1 = f.add(1, make(MMFW_ROLE_LIVE_QUEUE, 0, RAW_VIDEO, "queue", "encoder_queue"));
    mmfw_element* q2 = f.add(1, make(MMFW_ROLE_LIVE_QUEUE, 0, RAW_VIDEO, "queue", "ending_queue"));
    // Set only on the second queue (7 ms in nanoseconds), so finding it on the merged queue proves
    // that the second property set was carried over.
    mmfw_element_add_property(q2, MMFW_LIST_ELEMENT, mmfw_property_uint("max-size-time", 7000000));
    // A colour convert and a flip on one back-end become one element; the
    // flip the engine reads must follow it.
    mmfw_element* convert = f.add(1, make(MMFW_ROLE_TRANSFORM, 0x800A, RAW_VIDEO, "identity", "convert"));
    mmfw_element* flip = f.add(1, make(MMFW_ROLE_TRANSFORM, 0x8005, RAW_VIDEO, "identity", "flip"));
    mmfw_element_add_property(flip, MMFW_LIST_ELEMENT, mmfw_property_bool("silent", 0));
    companion(flip, MMFW_POSITION_AFTER, "flip_parser");
    f.add(1, make(MMFW_ROLE_PREVIEW_SINK, 0, RAW_VIDEO, "fakesink", "sink"));
    // The pipeline's own slots.
    mmfw_element* reform = convert;
    // The slots are variables apart from `convert`, `flip` and `q1`, because assembly rewrites
    // them through the pointers below. After it, the test uses the slots and the branch, not the
    // earlier pointers, which may belong to an element that was merged away.
    mmfw_element* remembered_flip = flip;
    mmfw_element* queue_slot = q1;
    f.assembly.remembered[0] = &reform;
    f.assembly.remembered[1] = &remembered_flip;
    f.assembly.remembered[2] = &queue_slot;

    ASSERT_EQ(mmfw_branches_assemble(&f.assembly), 0);
    // Six appended elements shrink to four, and the flip's companion makes the fifth. It outlives
    // its owner's merge and lands behind the merged element.
    EXPECT_EQ(f.names(1), "src encoder_queue convert flip_parser sink");
    mmfw_element* queue = mmfw_branch_at(f.branches[1], 1);
    EXPECT_NE(list_text(queue).find("max-size-time"), std::string::npos);
    EXPECT_NE(list_text(queue).find("leaky"), std::string::npos);
    // Read from the GStreamer object itself, so the merged value has to be applied and not just
    // listed.
    EXPECT_EQ(mmfw_test::property_text(G_OBJECT(queue->element), "max-size-time"), "7000000");
    mmfw_element* merged = mmfw_branch_at(f.branches[1], 2);
    EXPECT_EQ(reform, merged);
    EXPECT_EQ(remembered_flip, merged);
    EXPECT_EQ(queue_slot, queue);
    // identity has `silent` on by default, so "false" can only come from the flip's property.
    EXPECT_EQ(mmfw_test::property_text(G_OBJECT(merged->element), "silent"), "false");
    ASSERT_EQ(mmfw_branches_link(&f.assembly), 0);
}

// Companions placed before their owner keep the order of their creation on both sides. Those
// placed after it keep that order for a provider but come out reversed for a consumer. Befores and
// afters are created alternately, so the two groups have to be sorted apart.
TEST(branch, companions_splice_in_each_pipelines_order)
{
    struct row {
        int side;
        const char* expected;
    } rows[] = {
        {MMFW_ASSEMBLE_PROVIDER, "src b1 b2 e a1 a2 sink"},
        {MMFW_ASSEMBLE_CONSUMER, "src b1 b2 e a2 a1 sink"},
    };
    for (const auto& r : rows) {
        fixture f(r.side, {MMFW_BRANCH_VIDEO});
        f.add(1, make(MMFW_ROLE_CAPTURE, 0, RAW_VIDEO, "videotestsrc", "src"));
        mmfw_element* e = f.add(1, make(MMFW_ROLE_TRANSFORM, 0x8003, RAW_VIDEO, "identity", "e"));
        companion(e, MMFW_POSITION_BEFORE, "b1");
        companion(e, MMFW_POSITION_AFTER, "a1");
        companion(e, MMFW_POSITION_BEFORE, "b2");
        companion(e, MMFW_POSITION_AFTER, "a2");
        f.add(1, make(MMFW_ROLE_PREVIEW_SINK, 0, RAW_VIDEO, "fakesink", "sink"));
        ASSERT_EQ(mmfw_branches_assemble(&f.assembly), 0);
        EXPECT_EQ(f.names(1), r.expected);
        EXPECT_EQ(e->first, nullptr); // the branch owns them now
        ASSERT_EQ(mmfw_branches_link(&f.assembly), 0);
        // Index 5 is the last companion, a2 for the provider and a1 for the consumer, so this
        // checks that the links follow the spliced order up to the sink.
        EXPECT_STREQ(GST_OBJECT_NAME(peer_of(mmfw_branch_at(f.branches[1], 5), "src")), "sink");
    }
    // A companion placed neither before nor after its owner fails the build.
    fixture f(MMFW_ASSEMBLE_PROVIDER, {MMFW_BRANCH_VIDEO});
    mmfw_element* e = f.add(1, make(MMFW_ROLE_TRANSFORM, 0x8003, RAW_VIDEO, "identity", "e"));
    companion(e, MMFW_POSITION_NONE, "stray");
    EXPECT_EQ(mmfw_branches_assemble(&f.assembly), -1);
}

// A download directly followed by the upload for the same memory cancels out. Removing one pair
// can bring another together: once gldown and glup are gone, vkdown stands next to vkup and that
// pair goes too.
TEST(branch, download_upload_pairs_vanish_and_clear_remembered_slots)
{
    fixture f(MMFW_ASSEMBLE_CONSUMER, {MMFW_BRANCH_VIDEO});
    f.add(1, make(MMFW_ROLE_CAPTURE, 0, RAW_VIDEO, "videotestsrc", "src"));
    // Stand-ins of alternating factories, so that no two neighbours merge.
    f.add(1, make(MMFW_ROLE_TRANSFORM, MMFW_VULKAN_DOWNLOAD, RAW_VIDEO, "identity", "vkdown"));
    mmfw_element* down = f.add(1, make(MMFW_ROLE_TRANSFORM, MMFW_GL_DOWNLOAD, RAW_VIDEO, "queue", "gldown"));
    f.add(1, make(MMFW_ROLE_TRANSFORM, MMFW_GL_UPLOAD, RAW_VIDEO, "identity", "glup"));
    f.add(1, make(MMFW_ROLE_TRANSFORM, MMFW_VULKAN_UPLOAD, RAW_VIDEO, "queue", "vkup"));
    // An upload before a download is no such pair.
    f.add(1, make(MMFW_ROLE_TRANSFORM, MMFW_D3D11_UPLOAD, RAW_VIDEO, "identity", "d3dup"));
    f.add(1, make(MMFW_ROLE_TRANSFORM, MMFW_D3D11_DOWNLOAD, RAW_VIDEO, "queue", "d3ddown"));
    f.add(1, make(MMFW_ROLE_PREVIEW_SINK, 0, RAW_VIDEO, "fakesink", "sink"));
    // The slot points at an element that is about to be removed. It must come back as null, or its
    // reader would be left with a pointer to an element no longer in the branch.
    mmfw_element* reform = down;
    f.assembly.remembered[3] = &reform;
    ASSERT_EQ(mmfw_branches_assemble(&f.assembly), 0);
    // The inner pair goes first; the outer one meets after the rescan.
    EXPECT_EQ(f.names(1), "src d3dup d3ddown sink");
    EXPECT_EQ(reform, nullptr);
}

// The capsfilter's caps say which memory reaches the GL element. Plain video/x-raw needs an upload
// in between, named after the element before it, while GLMemory can be taken as it is. In the
// third row only the capsfilter carries audio flags, which is enough to leave the bridge out.
TEST(branch, bridges_only_where_memory_cannot_meet)
{
    struct row {
        uint32_t flags;
        const char* caps;         // what the predecessor gives
        const char* expected;
    } rows[] = {
        {RAW_VIDEO, "video/x-raw", "src caps caps/video_glupload/branch_1 gl sink"},
        {RAW_VIDEO, "video/x-raw(memory:GLMemory)", "src caps gl sink"},
        {RAW_AUDIO, "video/x-raw", "src caps gl sink"}, // only video elements get bridges
    };
    for (const auto& r : rows) {
        fixture f(MMFW_ASSEMBLE_PROVIDER, {MMFW_BRANCH_VIDEO});
        f.add(1, make(MMFW_ROLE_CAPTURE, 0, RAW_VIDEO, "videotestsrc", "src"));
        f.add(1, make(MMFW_ROLE_CAPSFILTER, 0, r.flags, "capsfilter", "caps", 1, r.caps));
        f.add(1, make(MMFW_ROLE_TRANSFORM, MMFW_VIDEO_COLOR_CONVERT, RAW_VIDEO, "glcolorconvert", "gl", 1, nullptr,
                      MMFW_VAPI_GL));
        f.add(1, make(MMFW_ROLE_PREVIEW_SINK, 0, RAW_VIDEO, "fakesink", "sink"));
        ASSERT_EQ(mmfw_branches_assemble(&f.assembly), 0) << r.caps;
        EXPECT_EQ(f.names(1), r.expected) << r.caps;
    }
}

// Assembly puts two queues right behind the tee, which makes seven elements of the five added.
// They sit side by side in the branch but are not linked to each other: the first feeds the pass 1
// elements and the second the pass 2 elements, giving tee, q1, preview and tee, q2, encode, out.
TEST(branch, two_passes_link_around_the_tee)
{
    fixture f(MMFW_ASSEMBLE_PROVIDER, {MMFW_BRANCH_VIDEO});
    f.add(1, make(MMFW_ROLE_CAPTURE, 0, RAW_VIDEO, "videotestsrc", "src"));
    mmfw_element* tee = f.add(1, make(MMFW_ROLE_TEE, 0, RAW_VIDEO, "tee", "tee"));
    mmfw_element* preview = f.add(1, make(MMFW_ROLE_PREVIEW_SINK, 0, RAW_VIDEO, "fakesink", "preview"));
    mmfw_element* encode = f.add(1, make(MMFW_ROLE_TRANSFORM, 0x8003, RAW_VIDEO, "identity", "encode", 2));
    mmfw_element* out = f.add(1, make(MMFW_ROLE_PREVIEW_SINK, 0, RAW_VIDEO, "fakesink", "out", 2));
    ASSERT_EQ(mmfw_branches_assemble(&f.assembly), 0);
    ASSERT_EQ(mmfw_branch_size(f.branches[1]), 7u); // the tee's two queues joined
    ASSERT_EQ(mmfw_branches_link(&f.assembly), 0);
    // Positions 2 and 3 follow src and tee. Neighbours in the branch aren't necessarily linked
    // here, so each link is checked through the pads.
    mmfw_element* q1 = mmfw_branch_at(f.branches[1], 2);
    mmfw_element* q2 = mmfw_branch_at(f.branches[1], 3);
    EXPECT_EQ(peer_of(q1, "sink"), tee->element);
    EXPECT_EQ(peer_of(q2, "sink"), tee->element);
    EXPECT_EQ(peer_of(q1, "src"), preview->element);
    EXPECT_EQ(peer_of(q2, "src"), encode->element);
    EXPECT_EQ(peer_of(encode, "src"), out->element);

    // Without a tee every element is pass 1 and forms one chain.
    fixture g(MMFW_ASSEMBLE_PROVIDER, {MMFW_BRANCH_VIDEO});
    mmfw_element* src = g.add(1, make(MMFW_ROLE_CAPTURE, 0, RAW_VIDEO, "videotestsrc", "src"));
    mmfw_element* sink = g.add(1, make(MMFW_ROLE_PREVIEW_SINK, 0, RAW_VIDEO, "fakesink", "sink"));
    ASSERT_EQ(mmfw_branches_assemble(&g.assembly), 0);
    ASSERT_EQ(mmfw_branches_link(&g.assembly), 0);
    EXPECT_EQ(peer_of(src, "src"), sink->element);
}

// The inputs of the muxer are linked by a step of their own, mmfw_branches_link_muxer, which comes
// after each branch has been assembled and linked within itself.
TEST(branch, audio_and_video_end_in_the_muxer)
{
    // True when assembling and linking both succeed. The cases below that leave out the muxer or
    // the video elements still pass this stage, so their failure belongs to the muxer step alone.
    auto build = [](fixture& f, bool with_muxer, bool video_elements) {
        f.add(0, make(MMFW_ROLE_CAPTURE, 0, RAW_AUDIO, "audiotestsrc", "asrc"));
        if (video_elements)
            f.add(1, make(MMFW_ROLE_CAPTURE, 0, RAW_VIDEO, "videotestsrc", "vsrc"));
        // Added before the sink, so the muxer is element 0 of the muxed branch, where the test
        // looks it up.
        if (with_muxer)
            f.add(2, make(MMFW_ROLE_MUXER, 0, mmfw_muxed_flags(3), "matroskamux", "mux"));
        f.add(2, make(MMFW_ROLE_PREVIEW_SINK, 0, mmfw_muxed_flags(3), "fakesink", "msink"));
        return mmfw_branches_assemble(&f.assembly) == 0 && mmfw_branches_link(&f.assembly) == 0;
    };
    fixture f(MMFW_ASSEMBLE_PROVIDER, {0, 1, 2});
    ASSERT_TRUE(build(f, true, true));
    ASSERT_EQ(mmfw_branches_link_muxer(&f.assembly), 0);
    mmfw_element* mux = mmfw_branch_at(f.branches[2], 0);
    // The audio and video branches hold one element each, so element 0 is also the last one, whose
    // output must reach the muxer.
    EXPECT_EQ(peer_of(mmfw_branch_at(f.branches[0], 0), "src"), mux->element);
    EXPECT_EQ(peer_of(mmfw_branch_at(f.branches[1], 0), "src"), mux->element);

    // A muxed branch without a muxer is an error, and so is a video branch that exists but is
    // empty.
    fixture no_muxer(MMFW_ASSEMBLE_PROVIDER, {0, 1, 2});
    ASSERT_TRUE(build(no_muxer, false, true));
    EXPECT_EQ(mmfw_branches_link_muxer(&no_muxer.assembly), -1);
    fixture empty_video(MMFW_ASSEMBLE_PROVIDER, {0, 1, 2});
    ASSERT_TRUE(build(empty_video, true, false));
    EXPECT_EQ(mmfw_branches_link_muxer(&empty_video.assembly), -1);
    // With no muxed branch at all there is nothing to join, and the step succeeds.
    fixture no_muxed(MMFW_ASSEMBLE_PROVIDER, {0, 1});
    EXPECT_EQ(mmfw_branches_link_muxer(&no_muxed.assembly), 0);
}

} // namespace
