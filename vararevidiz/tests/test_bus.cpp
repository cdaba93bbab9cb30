// labels: threaded
// Bus threads: the digest of each message kind, handlers only on the bus
// thread's own context, and teardown while messages flow.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gst_fixture.h"
#include "gst_tsan.h"
#include "mmfw_bus.h"
#include "runtime/netresult.h"

namespace {

using mmfw_test::wait_for;
using mmfw_test::wrapper_ptr;

// A digest copied out of the handler call, with where it ran.
struct seen {
    int kind;
    std::string text; // "(null)" for no text
    std::string element;
    std::vector<int64_t> payload;
    // The thread-default main context at the time of the call, read inside the handler so that a
    // test can compare it with the record's main_context.
    GMainContext* context;
    std::thread::id thread;
    // Compared as an address to tell which bus thread made the call; the tests never read through
    // it, so it may outlive the record.
    mmfw_bus_thread* record;
};

// Shared between the bus threads that run handler() and the test that waits on it. The handler
// gets it as a raw address in context[0], so a collector has to stay alive until its bus thread
// can no longer call. The lock guards items; the atomics are read without it.
struct collector {
    std::mutex lock;
    std::vector<seen> items;
    // Raised as the handler's last step, after its item is stored. A test that has seen count
    // reach n can therefore copy at least n items.
    std::atomic<int> count{0};
    std::atomic<bool> hold{false};    // a handler waits while set
    std::atomic<bool> holding{false}; // a handler is waiting

    // Copies text, element and payload into values of its own, so nothing kept here points into
    // the message once the call returns. A null text becomes "(null)", which keeps it apart from
    // an empty one.
    static void handler(mmfw_bus_thread* t, const mmfw_bus_message* m, uint64_t* context)
    {
        auto* self = reinterpret_cast<collector*>(context[0]);
        seen s{m->kind, m->text ? m->text : "(null)", m->element, {}, g_main_context_get_thread_default(),
               std::this_thread::get_id(), t};
        auto* numbers = static_cast<const int32_t*>(m->payload);
        // The kind decides how the untyped payload is read: two int32 values for a state change,
        // one for orientation, buffering and need-context, a struct for QoS. Any other kind must
        // come with a null payload.
        switch (m->kind) {
        case MMFW_BUS_STATE_CHANGED: s.payload = {numbers[0], numbers[1]}; break;
        case MMFW_BUS_ORIENTATION:
        case MMFW_BUS_BUFFERING:
        case MMFW_BUS_NEED_CONTEXT: s.payload = {numbers[0]}; break;
        case MMFW_BUS_QOS: {
            auto* q = static_cast<const mmfw_bus_qos*>(m->payload);
            s.payload = {q->live, q->jitter, q->quality, static_cast<int64_t>(q->processed)};
            break;
        }
        default: EXPECT_EQ(m->payload, nullptr); break;
        }
        {
            // The lock ends with this block, before the wait below, so that copy() still works
            // while a handler is held.
            std::lock_guard<std::mutex> guard(self->lock);
            self->items.push_back(s);
        }
        // Keeps the bus thread inside the handler until the test clears hold. Setting holding
        // tells the test that the handler has really been entered.
        while (self->hold.load()) {
            self->holding.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++self->count;
    }
    std::vector<seen> copy()
    {
        std::lock_guard<std::mutex> guard(lock);
        return items;
    }
    const uint64_t* context() const
    {
        // Static, so the returned pointer stays valid after the call. There is one pair of words
        // per calling thread, not per collector: calling context() on another collector from the
        // same thread overwrites them.
        static thread_local uint64_t words[2];
        words[0] = reinterpret_cast<uint64_t>(this);
        words[1] = 0;
        return words;
    }
};

wrapper_ptr make_pipeline()
{
    return wrapper_ptr(mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0));
}

// The message takes over the new structure, so there is nothing to free here. The name does not
// show in the digest, which gives just the message type: "message 'application' from ...".
GstMessage* application(GstObject* source, const char* name)
{
    return gst_message_new_application(source, gst_structure_new_empty(name));
}

// The message owns the tag list it is given. The closing nullptr ends the variable list of tag and
// value pairs.
GstMessage* tag(GstObject* source, const char* tag_name, const char* value)
{
    return gst_message_new_tag(source, gst_tag_list_new(tag_name, value, nullptr));
}

// Posts one message per row from a single thread, so the handler calls must come in row order.
// Rows of kind -1 must cause no call: of the 18 rows, 16 are expected back.
TEST(bus_thread, digest_of_each_kind)
{
    wrapper_ptr pipe = make_pipeline();
    ASSERT_TRUE(pipe);
    GstElement* encoder = gst_element_factory_make("identity", "video_encoder");
    // The bin takes over the element's floating reference, so the encoder lives as long as the
    // pipeline and is not released here.
    gst_bin_add(GST_BIN(pipe->element), encoder);
    GstObject* src = GST_OBJECT(encoder);
    // Each error or warning message below takes its own copy, so one GError serves three rows and
    // is freed once the rows are built.
    GError* boom = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "boom");
    GstClock* clock = gst_system_clock_obtain();

    struct row {
        GstMessage* message;
        int kind;
        std::string text;
        std::vector<int64_t> payload;
    };
    const std::string generic = "message '%s' from 'video_encoder'";
    auto gen = [&](const char* type) { return "message '" + std::string(type) + "' from 'video_encoder'"; };
    GstMessage* qos = gst_message_new_qos(src, TRUE, 1, 2, 3, 4);
    // The digest carries live, jitter, quality and processed, giving {1, 1234, 700000, 10}. The
    // proportion 0.5 and the dropped count 2 are set but are not among the values compared.
    gst_message_set_qos_values(qos, 1234, 0.5, 700000);
    gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, 10, 2);
    // The expected numbers are enum values: READY to PAUSED is {2, 3}. A tag message counts as an
    // orientation when it carries the orientation tag, while a title stays MMFW_BUS_OTHER. An
    // element message is told by its structure's name: "prepare-window-handle" is passed on,
    // "something-else" is not.
    std::vector<row> rows = {
        {gst_message_new_error(src, boom, "deep"), MMFW_BUS_ERROR,
         "failed received from element 'video_encoder': boom, debugging information: deep", {}},
        {gst_message_new_error(src, boom, nullptr), MMFW_BUS_ERROR,
         "failed received from element 'video_encoder': boom, debugging information: none", {}},
        {gst_message_new_warning(src, boom, nullptr), MMFW_BUS_WARNING,
         "warning received from element 'video_encoder': boom, debugging information: none", {}},
        {gst_message_new_eos(src), MMFW_BUS_EOS, gen("eos"), {}},
        {tag(src, GST_TAG_IMAGE_ORIENTATION, "rotate-90"), MMFW_BUS_ORIENTATION, "TAG rotation 'rotate-90'", {2}},
        {tag(src, GST_TAG_IMAGE_ORIENTATION, "flip-rotate-0"), MMFW_BUS_ORIENTATION, "TAG rotation 'flip-rotate-0'",
         {0}},
        {tag(src, GST_TAG_TITLE, "a title"), MMFW_BUS_OTHER, gen("tag"), {}},
        {gst_message_new_buffering(src, 42), MMFW_BUS_BUFFERING, gen("buffering"), {42}},
        {gst_message_new_state_changed(GST_OBJECT(pipe->element), GST_STATE_READY, GST_STATE_PAUSED,
                                       GST_STATE_VOID_PENDING),
         MMFW_BUS_STATE_CHANGED, "state changed element 'pipeline' from 'READY' to 'PAUSED'", {2, 3}},
        {gst_message_new_clock_lost(src, clock), MMFW_BUS_CLOCK_LOST, gen("clock-lost"), {}},
        {gst_message_new_latency(src), MMFW_BUS_LATENCY, gen("latency"), {}},
        {qos, MMFW_BUS_QOS, "(null)", {1, 1234, 700000, 10}},
        {gst_message_new_need_context(src, "gst.gl.GLDisplay"), MMFW_BUS_NEED_CONTEXT, gen("need-context"), {0}},
        {gst_message_new_element(src, gst_structure_new_empty("prepare-window-handle")), MMFW_BUS_PREPARE_WINDOW,
         gen("element"), {}},
        {gst_message_new_element(src, gst_structure_new_empty("something-else")), -1, "", {}},
        {gst_message_new_stream_status(src, GST_STREAM_STATUS_TYPE_CREATE, encoder), -1, "", {}},
        {gst_message_new_reset_time(src, 5), MMFW_BUS_OTHER, gen("reset-time"), {}},
        {application(src, "end"), MMFW_BUS_OTHER, gen("application"), {}},
    };
    g_error_free(boom);
    gst_object_unref(clock);

    collector c;
    mmfw_bus_thread* t = mmfw_bus_thread_start(pipe.get(), collector::handler, c.context());
    ASSERT_TRUE(t);
    GstBus* bus = gst_element_get_bus(pipe->element);
    std::vector<const row*> passed;
    for (const row& r : rows) {
        // Posting hands the message over to the bus, so each row's message can be posted once and
        // must not be used afterwards.
        gst_bus_post(bus, r.message);
        if (r.kind >= 0)
            passed.push_back(&r);
    }
    gst_object_unref(bus);
    // The two rows to be ignored stand before the last two expected ones. If one of them were
    // passed on, it would shift the comparison below and not just trail behind it.
    ASSERT_TRUE(wait_for([&] { return c.count.load() == static_cast<int>(passed.size()); }));
    const std::vector<seen> got = c.copy();
    ASSERT_EQ(got.size(), passed.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(passed[i]->text);
        EXPECT_EQ(got[i].kind, passed[i]->kind);
        EXPECT_EQ(got[i].text, passed[i]->text);
        EXPECT_EQ(got[i].element, got[i].kind == MMFW_BUS_STATE_CHANGED ? "pipeline" : "video_encoder");
        EXPECT_EQ(got[i].payload, passed[i]->payload);
    }
    EXPECT_EQ(mmfw_bus_thread_stop(&t), netresult_ok);
    EXPECT_EQ(t, nullptr);
}

// Two pipelines, each with its bus thread, while this thread iterates
// GLib's global default context: every handler runs on its own bus thread,
// inside that thread's own context.
TEST(bus_thread, handlers_run_only_on_their_own_thread)
{
    wrapper_ptr pipes[2] = {make_pipeline(), make_pipeline()};
    collector c;
    mmfw_bus_thread* threads[2] = {mmfw_bus_thread_start(pipes[0].get(), collector::handler, c.context()),
                                   mmfw_bus_thread_start(pipes[1].get(), collector::handler, c.context())};
    ASSERT_TRUE(threads[0] && threads[1]);
    const int per_pipe = 50;
    for (int i = 0; i < per_pipe; ++i)
        for (auto& p : pipes) {
            GstBus* bus = gst_element_get_bus(p->element);
            gst_bus_post(bus, application(GST_OBJECT(p->element), "ping"));
            gst_object_unref(bus);
            // Gives the default context a chance to dispatch on this thread. A bus watch attached
            // there by mistake would run its handler here and fail the context and thread checks
            // below.
            g_main_context_iteration(nullptr, FALSE);
        }
    ASSERT_TRUE(wait_for([&] {
        g_main_context_iteration(nullptr, FALSE);
        return c.count.load() == 2 * per_pipe;
    }));
    std::thread::id ran_on[2];
    for (const seen& s : c.copy()) {
        // A record that is not the first is taken for the second; the assertion on the next line
        // then proves that guess.
        const int which = s.record == threads[0] ? 0 : 1;
        ASSERT_EQ(s.record, threads[which]);
        // Reads the live record, so these checks have to come before the threads are stopped.
        EXPECT_EQ(s.context, threads[which]->main_context);
        EXPECT_NE(s.context, g_main_context_default());
        EXPECT_NE(s.thread, std::this_thread::get_id());
        // A default-constructed id stands for no thread: the first item of each record sets the
        // expected thread and later items must match it.
        if (ran_on[which] == std::thread::id())
            ran_on[which] = s.thread;
        EXPECT_EQ(s.thread, ran_on[which]);
    }
    EXPECT_NE(ran_on[0], ran_on[1]);
    // By reference, since stop takes the address of the pointer and sets it to null.
    for (auto& t : threads)
        EXPECT_EQ(mmfw_bus_thread_stop(&t), netresult_ok);
}

// A running pipeline and a poster flood the bus while the bus thread is
// stopped, right after its start or once it dispatches; after stop no
// handler runs any more. Run under ASan and TSan.
TEST(bus_thread, teardown_while_messages_flow)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        wrapper_ptr pipe = make_pipeline();
        GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // A live source paces its frames by the clock instead of producing them as fast as it can.
        g_object_set(source, "is-live", TRUE, nullptr);
        gst_bin_add_many(GST_BIN(pipe->element), source, sink, nullptr);
        ASSERT_TRUE(gst_element_link(source, sink));
        collector c;
        mmfw_bus_thread* t = mmfw_bus_thread_start(pipe.get(), collector::handler, c.context());
        ASSERT_TRUE(t);
        ASSERT_NE(gst_element_set_state(pipe->element, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        std::atomic<bool> posting{true};
        GstBus* bus = gst_element_get_bus(pipe->element);
        std::thread poster([&] {
            while (posting.load())
                gst_bus_post(bus, application(GST_OBJECT(pipe->element), "flood"));
        });
        // Even rounds stop straight away, perhaps before any dispatch; odd rounds wait until more
        // than 10 handler calls have finished.
        if (round % 2)
            ASSERT_TRUE(wait_for([&] { return c.count.load() > 10; }));
        ASSERT_EQ(mmfw_bus_thread_stop(&t), netresult_ok);
        // Read while the poster is still flooding the bus. Those posts and the "late" one would
        // raise the count if anything were still dispatching.
        const int after_stop = c.count.load();
        gst_bus_post(bus, application(GST_OBJECT(pipe->element), "late"));
        posting.store(false);
        // The poster uses bus, pipe and posting by reference, so it is joined before the bus is
        // released and the round's locals go.
        poster.join();
        EXPECT_EQ(c.count.load(), after_stop);
        EXPECT_EQ(mmfw_element_stop(pipe.get()), 0);
        gst_object_unref(bus);
    }
}

TEST(bus_thread, without_a_pipeline_the_thread_ends_at_once)
{
    collector c;
    mmfw_bus_thread* t = mmfw_bus_thread_start(nullptr, collector::handler, c.context());
    ASSERT_TRUE(t);
    // A null pipeline still yields a record, just one without a bus, and it is stopped like any
    // other. With a null handler as well, start answers null.
    EXPECT_EQ(t->bus, nullptr);
    EXPECT_EQ(mmfw_bus_thread_stop(&t), netresult_ok);
    EXPECT_EQ(mmfw_bus_thread_start(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(mmfw_bus_thread_stop(nullptr), netresult_ok);
}

// A handler that does not return in time: stop answers busy without killing
// the thread, which cleans up after itself once the handler returns (its
// hold on the bus goes).
TEST(bus_thread, stop_that_times_out_leaves_the_record_to_its_thread)
{
    wrapper_ptr pipe = make_pipeline();
    GstBus* bus = gst_element_get_bus(pipe->element);
    // Taken before the start, so it counts this test's own reference but not the bus thread's. A
    // return to this number shows that the thread has let go.
    const int baseline = GST_OBJECT_REFCOUNT_VALUE(bus);
    collector c;
    // Set before the message is posted; otherwise the handler could run through before the stop is
    // tried.
    c.hold.store(true);
    mmfw_bus_thread* t = mmfw_bus_thread_start(pipe.get(), collector::handler, c.context());
    ASSERT_TRUE(t);
    gst_bus_post(bus, application(GST_OBJECT(pipe->element), "stuck"));
    // Makes sure the 50 ms run out on a handler in progress, not on a thread that has yet to
    // dispatch.
    ASSERT_TRUE(wait_for([&] { return c.holding.load(); }));
    EXPECT_EQ(mmfw_bus_thread_stop_timeout(&t, 50), netresult_busy);
    // The pointer is cleared on busy too: from here on the record belongs to its thread and the
    // caller has no claim on it.
    EXPECT_EQ(t, nullptr);
    c.hold.store(false);
    // Also keeps the collector alive long enough, as the handler still uses it after hold is
    // cleared. The count is raised before the handler returns, so it is settled once the thread
    // has cleaned up.
    EXPECT_TRUE(wait_for([&] { return GST_OBJECT_REFCOUNT_VALUE(bus) == baseline; }));
    EXPECT_EQ(c.count.load(), 1);
    gst_object_unref(bus);
}

// A handler that stops its own bus thread (as one may on end of stream):
// the thread ends once the handler returns and frees its record.
TEST(bus_thread, a_handler_may_stop_its_own_thread)
{
    wrapper_ptr pipe = make_pipeline();
    GstBus* bus = gst_element_get_bus(pipe->element);
    const int baseline = GST_OBJECT_REFCOUNT_VALUE(bus);
    // Static, because the lambda must capture nothing to convert to a plain function pointer.
    static std::atomic<int32_t> answer{1};
    auto stop_self = [](mmfw_bus_thread* t, const mmfw_bus_message*, uint64_t*) {
        mmfw_bus_thread* self = t;
        answer.store(mmfw_bus_thread_stop(&self));
    };
    // The returned record is not kept: the handler stops the thread itself, and the record may be
    // gone at any time after that.
    ASSERT_TRUE(mmfw_bus_thread_start(pipe.get(), stop_self, nullptr));
    gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(pipe->element)));
    // With no record left to ask, the bus reference count is the sign that the thread has ended.
    // The answer was stored inside the handler, so it is final by then.
    EXPECT_TRUE(wait_for([&] { return GST_OBJECT_REFCOUNT_VALUE(bus) == baseline; }));
    EXPECT_EQ(answer.load(), netresult_busy);
    gst_object_unref(bus);
}

} // namespace
