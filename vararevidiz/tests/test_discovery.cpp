// labels: threaded
// Discovery against a PulseAudio server and an Xvfb server of the test's
// own: the null sink's monitor, the RandR monitors, screen changes; and a
// display source that captures what is painted on the screen.
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_fixture.h"
#include "gst_tsan.h"
#include "gst_fixture.h"
#include "mmfw_discovery.h"
#include "mmfw_edid.h"
#include "mmfw_source_registry.h"
#include "platform/displays_x11.h"
#include "runtime/nethandle.h"
#include "runtime/netsignal.h"
#include "runtime/nethash.h"
#include "source_handle_name.h"
#include <gst/video/video.h>

// Last: Xlib defines names that GoogleTest uses.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

using mmfw_test::wait_for;

// One emission of the device signal. The record is held by value, because the handler gets only a
// pointer to it and the tests read it after the handler has returned.
struct event {
    uint32_t code;
    mmfw_device_record record;
};

// Threads of this process.
size_t thread_count()
{
    // Linux lists one directory per thread under /proc/self/task, and the iterator skips "." and
    // "..", so the number of entries is the number of threads, the calling one included.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Their names, for a failure message.
std::string thread_names()
{
    std::string names;
    // A thread may end between the listing and the read of its comm file. The open then fails and
    // the name stays empty, which is harmless in a message.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

// Fixture for tests that run the process's one discovery. A test brings up its server, calls
// start(), and then reads the recorded events through taken() or count(). TearDown checks that
// discovery left neither an enumeration count nor a thread behind.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The baseline has to be counted before discovery starts, or its own threads would be
        // included and TearDown could not notice a leaked one.
        threads_before = thread_count();
        // A scheduler worker that ran a re-enumeration retires soon after,
        // so that the count of threads comes back without a long wait.
        ASSERT_EQ(netsched_set_idle_retire_ms(&default_scheduler, 50), 0);
    }
    void TearDown() override
    {
        // Several tests have already destroyed discovery by now, so this is often the second call
        // in a row; it covers the tests that do not, and those that an ASSERT ended early.
        mmfw_device_monitor_destroy();
        EXPECT_EQ(mmfw_device_monitor_enumerations(), 0u);
        // Discovery's threads are joined; a scheduler worker retires once idle.
        EXPECT_TRUE(wait_for([&] { return thread_count() <= threads_before; }))
            << thread_count() << " threads, " << threads_before << " before: " << thread_names();
        // The idle time belongs to the process-wide default scheduler, so it is put back for the
        // tests that follow.
        netsched_set_idle_retire_ms(&default_scheduler, NETSCHED_WORKER_IDLE_MS);
    }
    netxid default_scheduler = [] {
        netxid n;
        netxid_from_str(&n, NETSCHED_DEFAULT_NAME);
        return n;
    }();
    size_t threads_before = 0;
    // Creates discovery, connects the recording handler and starts it, in that order: a handler
    // connected after the start could miss the first enumeration's events. On return without a
    // failure the first pass is over, so its displays are already in events. The tests pass media
    // 1 for audio and 2 for displays.
    void start(int media, int kind)
    {
        mmfw_source_filter_head filter{0, 1, media, kind};
        ASSERT_EQ(mmfw_device_monitor_create(&filter), 0);
        EXPECT_EQ(mmfw_device_monitor_create(&filter), -1) << "one discovery per process";
        netxid name;
        netxid_from_str(&name, MMFW_DEVICE_SIGNAL);
        // The handler has to convert to a plain function pointer, so it captures nothing and finds
        // the fixture in words[0], where netcallback_make(fn, this) put it. The signal's type
        // argument is the event code.
        netsignal_fn fn = [](uint32_t type, const void* data, uint64_t, uint64_t, uint64_t, void** words) -> int32_t {
            auto* self = static_cast<Discovery*>(words[0]);
            // Discovery emits from threads of its own while the test reads the list, so each
            // access to events takes the lock.
            std::lock_guard<std::mutex> guard(self->lock);
            self->events.push_back({type, *static_cast<const mmfw_device_record*>(data)});
            return netresult_not_mine;
        };
        netcallback_spec spec = netcallback_make(fn, this);
        ASSERT_NE(netsignal_connect(&name, &spec), 0u);
        ASSERT_EQ(mmfw_device_monitor_start(), 0);
        // Start gives up waiting after 3 s; a busy machine may take longer.
        ASSERT_TRUE(wait_for([] { return mmfw_device_monitor_first_pass_done(); }))
            << "discovery's first pass (first enumeration, screen changes watched) did not end";
    }
    // Returns copies of the events with this code in order of arrival. The lock is released on
    // return, so a caller can loop over the result while discovery goes on adding events.
    std::vector<event> taken(uint32_t code)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<event> out;
        for (const event& e : events)
            if (e.code == code)
                out.push_back(e);
        return out;
    }
    size_t count(uint32_t code) { return taken(code).size(); }
    // Guards events. It is not recursive, so taken() and count() must not be called with it held.
    std::mutex lock;
    std::vector<event> events;
};

// Discovery's scheduling of a re-enumeration, taken by the test: the call
// is recorded and parked on the default scheduler (discovery can cancel it
// as usual), and runs only when the test runs it.
struct held_recheck {
    // Static, because the hook is a plain function with no object to reach, and atomic, because
    // discovery's watcher may write these while the test's thread reads them.
    static inline std::atomic<int> scheduled{0};
    static inline std::atomic<uint64_t> delay_ms{0};
    static inline std::atomic<netsched_deferred_fn> callback{nullptr};
    static inline std::atomic<void*> context{nullptr};
    // Stands in for discovery's scheduling call and has the same signature. The requested delay is
    // recorded but not used: NETSCHED_PARKED goes to the scheduler in its place, so the call does
    // not come due by itself.
    static netsched_deferred* defer(const netxid* scheduler, uint64_t delay, netsched_deferred_fn fn, void* ctx,
                                    void* extra)
    {
        delay_ms = delay;
        callback = fn;
        context = ctx;
        // Counted last, so that a thread which sees the new count also sees the callback and
        // context stored before it.
        ++scheduled;
        return netsched_defer(scheduler, NETSCHED_PARKED, fn, ctx, extra);
    }
    // Runs the recorded call on this thread, as a scheduler worker would.
    static void run()
    {
        // The callback takes its context from the first word. defer() must have been called
        // before, or the callback is still null. The call is synchronous: when run() returns, the
        // enumeration has been made.
        void* words[2] = {context.load(), nullptr};
        callback.load()(nullptr, words);
    }
};

std::string text(const mmfw_text_block& b)
{
    char out[1025];
    mmfw_text_block_get(&b, out);
    return out;
}

TEST_F(Discovery, TheNullSinksMonitorIsTheDefaultLoopbackDevice)
{
    mmfw_test::pulse_server pulse;
    ASSERT_TRUE(pulse.start());
    unsetenv("DISPLAY"); // audio discovery runs on without displays
    start(1, MMFW_SOURCE_NATIVE | MMFW_SOURCE_SCREEN);
    // The wait ends at the first record for the null sink's monitor; other audio devices may be
    // announced before it and are passed over.
    ASSERT_TRUE(wait_for([&] {
        for (const event& e : taken(MMFW_EVENT_AUDIO_ADDED))
            if (text(e.record.device) == "vnull.monitor")
                return true;
        return false;
    }));
    for (const event& e : taken(MMFW_EVENT_AUDIO_ADDED)) {
        if (text(e.record.device) != "vnull.monitor")
            continue;
        const mmfw_device_record& r = e.record;
        EXPECT_EQ(r.api, MMFW_AAPI_PULSE);
        // The mask leaves other flags free but requires both of these. Testing the masked value
        // for non-zero would pass with one of them missing.
        EXPECT_EQ(r.flags & (MMFW_DEVICE_LOOPBACK | MMFW_DEVICE_DEFAULT), MMFW_DEVICE_LOOPBACK | MMFW_DEVICE_DEFAULT);
        EXPECT_EQ(r.audio.format.rate, 48000u);
        EXPECT_EQ(r.audio.format.channels, 2);
        EXPECT_EQ(r.audio.format.bits, 16);
        EXPECT_EQ(r.audio.format.order, NETAUDIO_ORDER_LE);
        EXPECT_EQ(r.audio.format.letter, 'S');
        uint8_t digest[32];
        // 13 is the length of "vnull.monitor" without its terminating null, which is not part of
        // the hashed name.
        netsha256_digest("vnull.monitor", 13, digest);
        EXPECT_EQ(std::memcmp(r.id.raw, digest, 32), 0) << "the id is the SHA-256 of the source's name";
    }
    EXPECT_EQ(count(MMFW_EVENT_DISPLAY_ADDED), 0u);
}

TEST_F(Discovery, RandrMonitorsAreDisplaysAndAnnouncedAgainAfterAChange)
{
    mmfw_test::xvfb_server x;
    ASSERT_TRUE(x.start());
    // The geometry reads pixels/millimetres for width, then for height, then the offset: 960
    // pixels over 254 mm by 1080 pixels over 286 mm at x 0. "none" binds no output. LEFT and RIGHT
    // split a 1920x1080 screen into halves.
    ASSERT_EQ(x.xrandr("--setmonitor LEFT 960/254x1080/286+0+0 none"), 0);
    ASSERT_EQ(x.xrandr("--setmonitor RIGHT 960/254x1080/286+960+0 none"), 0);
    start(2, MMFW_SOURCE_SCREEN);
    std::vector<event> displays = taken(MMFW_EVENT_DISPLAY_ADDED);
    // At least two, since the server may also list a monitor of its own beside LEFT and RIGHT. The
    // later counts are therefore taken relative to displays.size().
    ASSERT_GE(displays.size(), 2u);
    bool left = false, right = false;
    for (const event& e : displays) {
        const mmfw_device_record& r = e.record;
        EXPECT_EQ(r.api, MMFW_VAPI_XIMAGE);
        EXPECT_EQ(r.fourcc, netfourcc("BGRx"));
        EXPECT_EQ(text(r.device), x.display);
        std::string name = text(r.name);
        if (name == "LEFT") {
            left = true;
            EXPECT_EQ(r.video.mode.width, 960u);
            EXPECT_EQ(r.video.mode.height, 1080u);
            EXPECT_EQ(r.video.mode.rate_num, 60u);
            // The crop holds left, right, top and bottom, with both ends included: LEFT is 0 to
            // 959, which is 960 columns, and RIGHT begins at column 960 and ends at 1919.
            EXPECT_EQ(r.video.crop[0], 0);
            EXPECT_EQ(r.video.crop[1], 959);
            EXPECT_EQ(r.video.crop[2], 0);
            EXPECT_EQ(r.video.crop[3], 1079);
        } else if (name == "RIGHT") {
            right = true;
            EXPECT_EQ(r.video.crop[0], 960);
            EXPECT_EQ(r.video.crop[1], 1919);
        }
    }
    EXPECT_TRUE(left && right);
    ASSERT_EQ(mmfw_device_monitor_enumerations(), 1u);

    // Three mode switches while the re-enumeration is pending: the test
    // holds it (the 2000 ms window lasts as long as the test needs, however
    // slowly the switches come), so they make one enumeration, which removes
    // every display and announces each again.
    struct restore {
        // Takes the hook out even when an ASSERT leaves the test early; otherwise the next test's
        // re-enumerations would be parked too.
        ~restore() { mmfw_device_monitor_set_defer(nullptr); }
    } restore;
    // The counter is static and keeps its value from an earlier run in the same process, so it is
    // cleared before the hook can count.
    held_recheck::scheduled = 0;
    mmfw_device_monitor_set_defer(held_recheck::defer);
    // A mode must be defined, then added to the output, before it can be selected. The screen then
    // goes from 1920x1080 to 1280x720, back, and to 1280x720 again: three changes of size.
    ASSERT_EQ(x.xrandr("--newmode m1280 74.48 1280 1336 1472 1664 720 721 724 746 -hsync +vsync"), 0);
    ASSERT_EQ(x.xrandr("--addmode screen m1280"), 0);
    ASSERT_EQ(x.xrandr("--output screen --mode m1280"), 0);
    ASSERT_EQ(x.xrandr("--output screen --mode 1920x1080"), 0);
    ASSERT_EQ(x.xrandr("--output screen --mode m1280"), 0);
    // Each switch changes the screen's size, so each is at least one change.
    ASSERT_TRUE(wait_for([] { return mmfw_device_monitor_changes() >= 3; }))
        << "the watcher reported " << mmfw_device_monitor_changes() << " screen changes";
    EXPECT_EQ(held_recheck::scheduled.load(), 1) << "a burst of changes schedules one re-enumeration";
    EXPECT_EQ(held_recheck::delay_ms.load(), 2000u);
    EXPECT_EQ(mmfw_device_monitor_enumerations(), 1u) << "nothing enumerates before the re-enumeration is due";
    // Runs on this thread, so the checks below need no waiting.
    held_recheck::run();
    EXPECT_EQ(mmfw_device_monitor_enumerations(), 2u);
    // With three displays, for example, the first pass adds 3, and the re-enumeration removes
    // those 3 and adds 3 again: 6 added and 3 removed in all.
    EXPECT_EQ(count(MMFW_EVENT_DISPLAY_ADDED), 2 * displays.size());
    EXPECT_EQ(count(MMFW_EVENT_DISPLAY_REMOVED), displays.size());
    // Done here and not left to TearDown, because the hook and the X server are locals and would
    // be gone before TearDown runs.
    mmfw_device_monitor_destroy();
}

// A screen's rate is its mode's refresh rate as RandR tells it, 60/1 where
// the mode has no timings (Xvfb's own).
TEST(X11Displays, RateOfTheModeShown)
{
    // The expected rate is clock / (h * v), with the clock in hertz: 148500000 / (2200 * 1125) =
    // 60. Interlace doubles it, as 74250000 gives 60 too, and double scan halves it: 50350000 /
    // (800 * 525 * 2) = 5035/84. In the last row the divisor, 8589672450, exceeds 32 bits, so the
    // quotient 0.4657 is expected as 466 thousandths.
    struct row {
        const char* what;
        uint64_t clock;
        uint32_t h, v;
        uint64_t flags;
        bool known;
        uint32_t num, den;
    } rows[] = {
        {"1080p60", 148500000, 2200, 1125, 0, true, 60, 1},
        {"1080p at 148.35 MHz", 148350000, 2200, 1125, 0, true, 19780, 330},
        {"1080i: two fields a frame", 74250000, 2200, 1125, RR_Interlace, true, 60, 1},
        {"double scan", 50350000, 800, 525, RR_DoubleScan, true, 5035, 84},
        {"no dot clock (Xvfb)", 0, 2200, 1125, 0, false, 0, 0},
        {"no totals", 148500000, 0, 0, 0, false, 0, 0},
        {"beyond 32 bits: thousandths", 4000000007, 65535, 65535, RR_DoubleScan, true, 466, 1000},
    };
    for (const row& r : rows) {
        uint32_t rate[2] = {0, 0};
        EXPECT_EQ(mmfw_x11_mode_rate(r.clock, r.h, r.v, r.flags, rate), r.known) << r.what;
        if (r.known) {
            // Quotients are compared, so the function may reduce its fraction or not: 19780/330
            // and 1978/33 divide to the same double.
            EXPECT_EQ(static_cast<double>(rate[0]) / rate[1], static_cast<double>(r.num) / r.den) << r.what;
        }
    }
    mmfw_test::xvfb_server x;
    ASSERT_TRUE(x.start());
    mmfw_x11* display = mmfw_x11_open();
    ASSERT_NE(display, nullptr);
    std::vector<mmfw_x11_monitor> monitors;
    ASSERT_EQ(mmfw_x11_list_monitors(display, &monitors), 0);
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(monitors[0].mode.rate_num, 60u) << "Xvfb's mode has no timings";
    EXPECT_EQ(monitors[0].mode.rate_den, 1u);
    // A mode with timings: 74.48 MHz over 1664 x 746.
    ASSERT_EQ(x.xrandr("--newmode m1280 74.48 1280 1336 1472 1664 720 721 724 746 -hsync +vsync"), 0);
    ASSERT_EQ(x.xrandr("--addmode screen m1280"), 0);
    ASSERT_EQ(x.xrandr("--output screen --mode m1280"), 0);
    // The same vector is passed again. The first entry must now be the new mode, so the list has
    // to replace the old contents and not append to them.
    ASSERT_EQ(mmfw_x11_list_monitors(display, &monitors), 0);
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(monitors[0].mode.width, 1280u);
    // Cross-multiplied, so that any form of the fraction passes: reduced, 74480000 / (1664 * 746)
    // is 581875/9698, just under 60. The cast makes the product 64-bit; 581875 * 1664 * 746 would
    // overflow 32 bits.
    EXPECT_EQ(static_cast<uint64_t>(monitors[0].mode.rate_num) * 1664 * 746,
              74480000ull * monitors[0].mode.rate_den);
    mmfw_x11_close(&display);
}

// A re-enumeration that cannot be scheduled leaves no change counted as
// pending: the next change tries again, and once scheduling works discovery
// follows the displays as before.
TEST_F(Discovery, AChangeWhoseRecheckCannotBeScheduledLeavesNoneHanging)
{
    // Static, so that the lambda below can use it without a capture and still convert to a
    // function pointer. It is set to 0 separately, because the initializer runs once per process,
    // not once per run of the test.
    static std::atomic<int> refused{0};
    refused = 0;
    struct restore {
        ~restore() { mmfw_device_monitor_set_defer(nullptr); }
    } restore;
    // A null result tells discovery that nothing was scheduled. The hook is in place before
    // start(), so that the very first change already meets the refusal.
    mmfw_device_monitor_set_defer(
        [](const netxid*, uint64_t, netsched_deferred_fn, void*, void*) -> netsched_deferred* {
            ++refused;
            return nullptr;
        });
    mmfw_test::xvfb_server x;
    ASSERT_TRUE(x.start());
    start(2, MMFW_SOURCE_SCREEN);
    ASSERT_EQ(mmfw_device_monitor_enumerations(), 1u);
    ASSERT_EQ(x.xrandr("--newmode m1280 74.48 1280 1336 1472 1664 720 721 724 746 -hsync +vsync"), 0);
    ASSERT_EQ(x.xrandr("--addmode screen m1280"), 0);
    ASSERT_EQ(x.xrandr("--output screen --mode m1280"), 0);
    ASSERT_TRUE(wait_for([] { return refused.load() >= 1; }));
    // One switch may be reported as several changes, each refused, so the next check compares with
    // this count and not with a fixed number.
    const int first = refused.load();
    ASSERT_EQ(x.xrandr("--output screen --mode 1920x1080"), 0);
    EXPECT_TRUE(wait_for([&] { return refused.load() > first; })) << "a later change must try again";

    // Ordinary scheduling is back, so the next change is re-enumerated after discovery's real
    // delay. The count must then be 2: the refused changes enumerated nothing.
    mmfw_device_monitor_set_defer(nullptr);
    ASSERT_EQ(x.xrandr("--output screen --mode m1280"), 0);
    EXPECT_TRUE(wait_for([] { return mmfw_device_monitor_enumerations() == 2; }));
    mmfw_device_monitor_destroy();
}

// The X server going away under discovery ends neither the process nor
// discovery's destruction.
TEST_F(Discovery, AServerThatGoesAwayIsSurvived)
{
    {
        // Scoped, so that the server ends at the closing brace while discovery is still connected
        // to it. Xlib's default answer to a lost connection is to exit the process, so merely
        // reaching the destroy call below is part of the test.
        mmfw_test::xvfb_server x;
        ASSERT_TRUE(x.start());
        start(2, MMFW_SOURCE_SCREEN);
        ASSERT_EQ(mmfw_device_monitor_enumerations(), 1u);
    }
    mmfw_device_monitor_destroy();
}

// Follows one display from announcement to pixels: discovery announces RIGHT, the registry holds a
// handle for it, an element is created from the handle, and a pipeline built by hand captures the
// square painted on the root window.
TEST(DisplaySource, CapturesWhatIsPaintedOnTheScreen)
{
    mmfw_test::xvfb_server x;
    ASSERT_TRUE(x.start());
    ASSERT_EQ(x.xrandr("--setmonitor RIGHT 960/254x1080/286+960+0 none"), 0);
    ASSERT_EQ(netsignal_create_str(MMFW_DEVICE_SIGNAL), 0);
    mmfw_source_filter filter{1, 1, 2, MMFW_SOURCE_SCREEN, nullptr, {}};
    // The registry exists before discovery starts, so that it is there for the displays announced
    // by the first pass.
    mmfw_source_registry* registry = mmfw_source_registry_create(&filter);
    ASSERT_NE(registry, nullptr);
    mmfw_source_filter_head head{0, 1, 2, MMFW_SOURCE_SCREEN};
    ASSERT_EQ(mmfw_device_monitor_create(&head), 0);
    ASSERT_EQ(mmfw_device_monitor_start(), 0);
    // Start gives up waiting after 3 s; a busy machine may take longer.
    ASSERT_TRUE(wait_for([] { return mmfw_device_monitor_first_pass_done(); }))
        << "discovery's first pass did not end";

    // Paint a green square at (1000, 20) on the root window: (40, 20) of RIGHT.
    Display* d = XOpenDisplay(x.display.c_str());
    ASSERT_NE(d, nullptr);
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    XSetForeground(d, gc, 0x00FF00);
    XFillRectangle(d, DefaultRootWindow(d), gc, 1000, 20, 8, 8);
    // Xlib buffers requests. XSync sends them and waits until the server has handled them, so the
    // square is on the screen before capture starts.
    XSync(d, False);

    // Zero stands for "not found", which the assertion after the loop relies on.
    uint64_t right = 0;
    for (uint64_t h : mmfw_source_registry_list(registry)) {
        if (source_handle_name(h) == "RIGHT")
            right = h;
    }
    ASSERT_NE(right, 0u);
    // The acquired reference keeps the handle's object alive while the element is created from it,
    // and is given back right after.
    auto* obj = static_cast<mmfw_source_handle*>(nethandle_acquire(nethandle_table_at(3), right));
    mmfw_element* source = mmfw_element_create_from_source(obj);
    nethandle_release(nethandle_table_at(3), right);
    ASSERT_NE(source, nullptr);
    // The element goes into the pipeline through plain GStreamer calls below, not through
    // mmfw_pipeline_add_element, which would apply its property list. Without this line it would
    // run with its factory's defaults.
    mmfw_element_apply_properties(G_OBJECT(source->element), source->lists[MMFW_LIST_ELEMENT]);

    GstElement* pipeline = gst_pipeline_new("capture");
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* filter_caps = gst_element_factory_make("capsfilter", nullptr);
    // Fixes the byte order of a pixel to blue, green, red, unused, whatever the source delivers;
    // the byte checks below depend on it.
    GstCaps* caps = gst_caps_from_string("video/x-raw, format=BGRx");
    g_object_set(filter_caps, "caps", caps, nullptr);
    gst_caps_unref(caps);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source->element, convert, filter_caps, sink, nullptr);
    ASSERT_TRUE(gst_element_link_many(source->element, convert, filter_caps, sink, nullptr));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 60 * GST_SECOND);
    ASSERT_NE(sample, nullptr) << "no frame captured within 60 s";
    GstVideoInfo info;
    ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
    // The frame is RIGHT's 960 columns and not the full 1920 of the screen, so the crop was
    // applied.
    EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), 960);
    EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), 1080);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    // The square covers columns 40 to 47 and rows 20 to 27 of RIGHT, so (44, 24) is well inside
    // and (60, 24) outside. At 4 bytes a pixel and a stride of 3840, the green pixel starts at
    // byte 24 * 3840 + 176 = 92336.
    const uint8_t* green = map.data + 24 * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + 44 * 4;
    const uint8_t* outside = map.data + 24 * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + 60 * 4;
    EXPECT_EQ(green[0], 0x00);
    EXPECT_EQ(green[1], 0xFF);
    EXPECT_EQ(green[2], 0x00);
    EXPECT_EQ(outside[1], 0x00);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    // GStreamer requires an element to be in the NULL state before its last reference goes, so the
    // pipeline is stopped before it is released. The wrapper follows, as it still refers to the
    // source element.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    mmfw_element_destroy(&source);
    XFreeGC(d, gc);
    XCloseDisplay(d);
    // Taken down in reverse: discovery, which emits, then the registry, then the signal they
    // share.
    mmfw_device_monitor_destroy();
    mmfw_source_registry_destroy(&registry);
    netsignal_destroy(MMFW_DEVICE_SIGNAL);
    // Waits for the source handles to leave the table, so that none of them lives on into a later
    // test.
    for (uint64_t h = 1; h <= 16; ++h)
        nethandle_wait_gone(nethandle_table_at(3), h);
}

TEST(AudioDeviceFormat, ClampedRateAndChannelsAndTheFormatChoice)
{
    // Each row pairs caps with the format expected of them. The preferences are 48000 Hz and 2
    // channels, moved into the offered range: a rate of 8000 to 22050 gives 22050, and 4 to 8
    // channels give 4. S16LE is taken from the list although F32LE stands first. Caps without the
    // fields, or not audio at all, give 48000 Hz, 2 channels and signed 16 bits.
    struct row {
        const char* caps;
        mmfw_audio_format want;
    } rows[] = {
        {"audio/x-raw, format=(string){ F32LE, S16LE }, rate=(int)[ 8000, 96000 ], channels=(int)[ 1, 8 ]",
         {48000, 2, 16, 0x4C45, 'S', {}}},
        {"audio/x-raw, format=(string)F32LE, rate=(int)[ 8000, 22050 ], channels=(int)1",
         {22050, 1, 32, 0x4C45, 'F', {}}},
        {"audio/x-raw, format=(string)S24_32LE, rate=(int)44100, channels=(int)[ 4, 8 ]",
         {44100, 4, 24, 0x4C45, 'S', {}}},
        {"audio/x-raw, format=(string)U8, rate=(int)8000, channels=(int)1", {8000, 1, 8, 0x4245, 'U', {}}},
        {"audio/x-raw", {48000, 2, 16, 0x4C45, 'S', {}}},
        {"video/x-raw, rate=(int)8000", {48000, 2, 16, 0x4C45, 'S', {}}},
    };
    for (const row& r : rows) {
        GstCaps* caps = gst_caps_from_string(r.caps);
        ASSERT_NE(caps, nullptr) << r.caps;
        mmfw_audio_format f = mmfw_caps_audio_format(caps);
        gst_caps_unref(caps);
        EXPECT_EQ(f.rate, r.want.rate) << r.caps;
        EXPECT_EQ(f.channels, r.want.channels) << r.caps;
        EXPECT_EQ(f.bits, r.want.bits) << r.caps;
        EXPECT_EQ(f.order, r.want.order) << r.caps;
        EXPECT_EQ(f.letter, r.want.letter) << r.caps;
    }
}

TEST(Edid, MonitorNameDescriptor)
{
    uint8_t edid[128] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    // Descriptors are 18 bytes long and start at byte 54, so the second is at 72. The first stays
    // all zero and has to be skipped.
    uint8_t* desc = edid + 72; // second descriptor
    desc[3] = 0xFC;
    // The text field is exactly 13 bytes: ten characters, the newline that ends the name, and two
    // spaces of padding. The literal's terminating null is not copied.
    std::memcpy(desc + 5, "VELMORA 27\n  ", 13);
    char name[32];
    EXPECT_EQ(mmfw_edid_monitor_name(edid, sizeof edid, name, sizeof name), 1);
    EXPECT_STREQ(name, "VELMORA 27");
    EXPECT_EQ(mmfw_edid_monitor_name(edid, 127, name, sizeof name), 0) << "short block";
    edid[1] = 0;
    EXPECT_EQ(mmfw_edid_monitor_name(edid, sizeof edid, name, sizeof name), 0) << "bad header";
    // The buffer held "VELMORA 27" from the first call, so a failed call must clear it and not
    // leave the old name.
    EXPECT_STREQ(name, "");
}

} // namespace
