// Screens on a Wayland session: discovery asks the desktop's screen-share
// portal, lists the monitor it grants, and the provider captures its
// picture through PipeWire; refusals, a portal that never answers and a
// share the portal ends are each announced as the screen gone, with
// everything of the session freed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mmfw_discovery.h"
#include "mmfw_element.h"
#include "pipeline_fixture.h"
#include "platform/pipewire_capture.h"
#include "running_threads.h"
#include "screencast_fixture.h"

namespace {

using mmfw_test::with_object;

constexpr uint32_t screen_width = 640, screen_height = 360;
// More frames than the picture's stream has buffers (pipewiresink's pool
// holds 16): a capture that kept the buffers would stop before.
constexpr size_t stream_buffers = 40;

// Display events the registry passed on: added 1 / removed 0 with the id.
struct change_log {
    std::mutex lock;
    std::vector<std::pair<int, netxid>> events;
    size_t count(int added)
    {
        std::lock_guard<std::mutex> hold(lock);
        size_t n = 0;
        for (const auto& e : events)
            n += e.first == added;
        return n;
    }
};
change_log changes;

int on_change(mmfw_source_registry*, int added, const netxid* id, const mmfw_text_block*, uint64_t*)
{
    std::lock_guard<std::mutex> hold(changes.lock);
    changes.events.emplace_back(added, id ? *id : netxid{});
    return 0;
}

// Names of the process's threads once GLib's idle pool workers are stopped,
// without those that GLib and GStreamer keep for the process once made.
std::multiset<std::string> threads()
{
    std::multiset<std::string> names;
    for (const std::string& name : mmfw_test::running_threads())
        if (name != "gdbus" && name != "gmain" && name != "GstSystemClock" && name.rfind("pool-", 0) != 0)
            names.insert(name);
    return names;
}

using mmfw_test::joined;

// A decoded picture, as RGB rows.
struct picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// The pictures of an H.264 stream.
std::vector<picture> decode(const std::vector<mmfw_test::media_frame>& frames)
{
    std::vector<picture> out;
    GError* error = nullptr;
    GstElement* p = gst_parse_launch("appsrc name=in caps=video/x-h264,stream-format=byte-stream,alignment=au "
                                     "format=time ! h264parse ! avdec_h264 ! videoconvert ! "
                                     "video/x-raw,format=RGB ! appsink name=out sync=false",
                                     &error);
    g_clear_error(&error);
    if (!p)
        return out;
    GstElement* in = gst_bin_get_by_name(GST_BIN(p), "in");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
    gst_element_set_state(p, GST_STATE_PLAYING);
    for (const auto& f : frames)
        gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(f.data.data(), f.data.size()));
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 60 * GST_SECOND)) {
        picture pic;
        GstVideoInfo info;
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            pic.width = GST_VIDEO_INFO_WIDTH(&info);
            pic.height = GST_VIDEO_INFO_HEIGHT(&info);
            const size_t stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
            for (int y = 0; y < pic.height; ++y)
                pic.rgb.insert(pic.rgb.end(), map.data + y * stride, map.data + y * stride + pic.width * 3);
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
        out.push_back(std::move(pic));
    }
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(sink);
    gst_object_unref(p);
    return out;
}

// What keeps the picture from being the stream's size with the colour bars
// (white, yellow, cyan, green, magenta, red, blue, each a seventh of the
// width; in the reverse order when `reversed`); empty when it shows them.
std::string bars_missing(const picture& pic, bool reversed = false)
{
    if (pic.width != static_cast<int>(screen_width) || pic.height != static_cast<int>(screen_height))
        return "a picture of " + std::to_string(pic.width) + "x" + std::to_string(pic.height);
    const uint8_t bars[7][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                {255, 0, 255},   {255, 0, 0},   {0, 0, 255}};
    for (int i = 0; i < 7; ++i) {
        const uint8_t* px = pic.at(static_cast<int>((2 * i + 1) * screen_width / 14), static_cast<int>(screen_height / 4));
        const uint8_t* bar = bars[reversed ? 6 - i : i];
        for (int c = 0; c < 3; ++c)
            if (std::abs(px[c] - bar[c]) > 40)
                return "bar " + std::to_string(i) + " channel " + std::to_string(c) + " is " + std::to_string(px[c]);
    }
    return "";
}

void expect_bars(const picture& pic)
{
    EXPECT_EQ(bars_missing(pic), "");
}

class screencast : public mmfw_test::pipelines {
protected:
    mmfw_test::session_bus bus;
    mmfw_test::pipewire_server pipewire;
    mmfw_test::screen_node screen;
    mmfw_test::session_links links;
    mmfw_test::mock_portal portal;
    mmfw_source_registry* screens = nullptr;
    uint32_t node = 0;

    void SetUp() override
    {
        pipelines::SetUp();
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        ASSERT_TRUE(bus.start()) << bus.missing;
        ASSERT_TRUE(pipewire.start()) << pipewire.missing;
        {
            std::lock_guard<std::mutex> hold(changes.lock);
            changes.events.clear();
        }
        mmfw_device_monitor_set_screencast(1, nullptr);
        mmfw_device_monitor_set_screencast_deadlines(0, 0);
    }
    void TearDown() override
    {
        std::vector<uint64_t> listed = screens ? mmfw_source_registry_list(screens) : std::vector<uint64_t>{};
        mmfw_source_registry_destroy(&screens);
        for (uint64_t s : listed)
            EXPECT_TRUE(mmfw_test::gone(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), s));
        mmfw_device_monitor_destroy();
        screen.stop();
        pipelines::TearDown();
    }

    // The picture's node, the links to it, and the portal answering so.
    void share(const std::string& answer)
    {
        ASSERT_TRUE(screen.start(screen_width, screen_height)) << "no program for the screen's node";
        ASSERT_TRUE(mmfw_test::wait_for([&] { return (node = pipewire.node_id(screen.name)) != 0; }))
            << "the node " << screen.name << " never appeared on the daemon";
        links.start(pipewire, screen.name);
        start_portal(answer);
    }
    void start_portal(const std::string& answer)
    {
        ASSERT_TRUE(portal.start(mmfw_test::mock_portal::parameters(pipewire.socket, node, screen_width, screen_height,
                                                                    answer)))
            << portal.missing;
    }

    // Discovery of screens with a registry that follows it.
    void discover()
    {
        mmfw_source_filter_head head{0, 1, 2, MMFW_SOURCE_SCREEN};
        ASSERT_EQ(mmfw_device_monitor_create(&head), 0);
        mmfw_source_filter filter{1, 1, 2, MMFW_SOURCE_SCREEN, on_change, {}};
        screens = mmfw_source_registry_create(&filter);
        ASSERT_NE(screens, nullptr);
        ASSERT_EQ(mmfw_device_monitor_start(), 0);
        ASSERT_TRUE(mmfw_test::wait_for([] { return mmfw_device_monitor_first_pass_done(); }, std::chrono::minutes(2)))
            << "the portal's answer never ended discovery's first pass";
    }

    // The daemon's links and the states of its nodes and links, for a
    // failure's message.
    std::string graph()
    {
        return "links:\n" + pipewire.tool("pw-link -l") + "\nobjects:\n" +
               pipewire.tool("pw-dump | grep -E '\"(state|error|node.name|link.output.node|link.input.node)\"'");
    }

    // A playing provider encoding the screen at its own size.
    uint64_t capture()
    {
        mmfw_provider_config c = provider_config(MMFW_MEDIA_VIDEO | 0x00020000, screen_width, screen_height);
        c.video.registry = screens;
        netxid_from_str(&c.video.source, MMFW_DEFAULT_SOURCE_ID);
        c.cursor = 1;
        uint64_t h = mmfw_provider_create(&c);
        EXPECT_NE(h, 0u);
        EXPECT_TRUE(with_object<mmfw_provider>(h, [](mmfw_provider* p) {
            EXPECT_EQ(mmfw_provider_build_pipeline(p, 0, 4000000, 0), 0);
            EXPECT_STREQ(p->video_source->factory, "pipewiresrc");
            return mmfw_provider_play(p) == 0;
        }));
        return h;
    }
};

// The portal's monitor is listed as a PipeWire screen on the portal's
// remote, captured with the pointer and kept across sessions by its token,
// and its frames show the node's picture; the capture goes on past the
// stream's own buffers (it gives each one back).
TEST_F(screencast, lists_the_monitor_and_captures_its_picture)
{
    share("grant");
    discover();
    std::vector<uint64_t> listed = mmfw_source_registry_list(screens);
    ASSERT_EQ(listed.size(), 1u);
    int32_t fd = -1;
    EXPECT_EQ(mmfw_source_get_fd(listed[0], &fd), 1);
    EXPECT_GE(fd, 0);
    uint8_t text[64] = {};
    netbuf path{};
    path.data = text;
    path.capacity = sizeof text;
    EXPECT_EQ(mmfw_source_get_path(listed[0], &path), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(text), std::to_string(node).c_str());
    EXPECT_EQ(mmfw_device_monitor_restore_token(), "token-1");
    const std::string calls = mmfw_test::mock_portal::control("Calls");
    EXPECT_NE(calls.find("'cursor_mode': <uint32 2>"), std::string::npos) << calls;
    EXPECT_NE(calls.find("'persist_mode': <uint32 2>"), std::string::npos) << calls;
    EXPECT_NE(calls.find("'types': <uint32 1>"), std::string::npos) << calls;

    uint64_t h = capture();
    ASSERT_TRUE(wait_log([&] { return log.frames.size() >= stream_buffers; }, std::chrono::minutes(2)))
        << log.frames.size() << " frames came from the screen; " << graph();
    std::vector<mmfw_test::media_frame> frames;
    {
        std::lock_guard<std::mutex> hold(log.lock);
        frames = log.frames;
    }
    const std::vector<picture> pictures = decode(frames);
    ASSERT_FALSE(pictures.empty()) << "none of " << frames.size() << " frames decoded";
    expect_bars(pictures.front());

    EXPECT_EQ(mmfw_provider_stop(h), 0);
    mmfw_test::release_pipeline(h);
}

// The screen changes its size while it is captured (the user picks another
// monitor, or its resolution changes): the stream renegotiates in place, the
// capture takes the new size and goes on, and the encoder is still given
// the size it was built for, the new picture scaled into it.
TEST_F(screencast, a_screen_that_changes_size_goes_on_streaming)
{
    struct row {
        uint32_t width, height;
    } rows[] = {{320, 180}, {960, 540}, {screen_width, screen_height}};
    screen.program = MMFW_RESIZING_SCREEN;
    // The capture reaches the daemon through the portal's remote alone: this
    // process's own PipeWire folder has no daemon, as on a desktop whose
    // daemon is elsewhere (the screen's node is told where it is).
    screen.runtime_dir = pipewire.dir;
    setenv("PIPEWIRE_RUNTIME_DIR", (pipewire.dir + "/no-daemon").c_str(), 1);
    share("grant");
    discover();
    ASSERT_EQ(mmfw_source_registry_list(screens).size(), 1u);
    uint64_t h = capture();
    ASSERT_TRUE(wait_log([&] { return log.frames.size() >= 10; }, std::chrono::minutes(2)))
        << log.frames.size() << " frames came from the screen; " << graph();
    bool reversed = false;
    for (const row& r : rows) {
        const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
        SCOPED_TRACE(size);
        screen.resize(r.width, r.height);
        reversed = !reversed;
        ASSERT_TRUE(mmfw_test::wait_for([&] { return screen.has_reported("frames " + size); }, std::chrono::minutes(2)))
            << "the capture never took the new size; the screen reported:\n" << screen.reported << graph();
        // The frames of the new size come out of the encoder once those
        // still on their way (the chain's queues) are out: the last picture,
        // decoded from the key frame before it, is looked at after every
        // further batch of frames until it shows the new picture.
        std::string missing = "no frame";
        for (size_t wanted = stream_buffers; !missing.empty(); wanted += stream_buffers) {
            size_t before = 0;
            {
                std::lock_guard<std::mutex> hold(log.lock);
                before = log.frames.size();
            }
            ASSERT_TRUE(wait_log([&] { return log.frames.size() >= before + stream_buffers; }, std::chrono::minutes(2)))
                << log.frames.size() - before << " frames came in the last batch after the change (" << missing
                << "); " << graph();
            std::vector<mmfw_test::media_frame> frames;
            {
                std::lock_guard<std::mutex> hold(log.lock);
                size_t key = log.frames.size() - 1;
                while (key > 0 && !(log.frames[key].flags & MMFW_FRAME_KEY))
                    --key;
                frames.assign(log.frames.begin() + static_cast<std::ptrdiff_t>(key), log.frames.end());
            }
            const std::vector<picture> pictures = decode(frames);
            ASSERT_FALSE(pictures.empty()) << "none of " << frames.size() << " frames decoded";
            missing = bars_missing(pictures.back(), reversed);
            ASSERT_TRUE(missing.empty() || wanted < 10 * stream_buffers)
                << "after " << wanted << " frames the picture still is not the new one: " << missing;
        }
    }
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    mmfw_test::release_pipeline(h);
}

// What a frame's size tells against the caps of the source's pad: only
// fixed raw video in system memory has a size to compare with.
TEST(pipewire_frame_size, fits_only_the_size_its_caps_give)
{
    gst_init(nullptr, nullptr);
    struct row {
        const char* caps;
        gsize size;
        bool fits;
    } rows[] = {
        {"video/x-raw, format=BGRx, width=64, height=36", 64 * 36 * 4, true},
        {"video/x-raw, format=BGRx, width=64, height=36", 32 * 18 * 4, false},
        {"video/x-raw, format=BGRx, width=64, height=36", 128 * 72 * 4, false},
        {"video/x-raw, format=NV12, width=64, height=36", 64 * 36 * 3 / 2, true},
        {"video/x-raw(memory:DMABuf), format=BGRx, width=64, height=36", 1, true},
        {"video/x-raw, format=BGRx, width=[ 1, 64 ], height=36", 1, true},
        {"audio/x-raw, format=S16LE, rate=48000, channels=2", 1, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.caps);
        GstCaps* caps = gst_caps_from_string(r.caps);
        ASSERT_NE(caps, nullptr);
        EXPECT_EQ(mmfw_pipewire_frame_fits(caps, r.size), r.fits) << r.size << " bytes";
        gst_caps_unref(caps);
    }
}

// The size watch on a source's pad: a frame that does not fit its caps is
// dropped (the source is asked to negotiate); when the same caps come back
// with frames of the same size, those pass as they are (rows padded beyond
// the width: asking again would restart the stream forever), and a frame of
// yet another size asks again, as one that does not fit new caps does.
TEST(pipewire_frame_size, a_frame_of_another_size_asks_for_new_caps)
{
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* p = gst_parse_launch("appsrc name=in format=time ! appsink name=out sync=false", &error);
    ASSERT_NE(p, nullptr) << (error ? error->message : "");
    GstElement* in = gst_bin_get_by_name(GST_BIN(p), "in");
    GstElement* out = gst_bin_get_by_name(GST_BIN(p), "out");
    ASSERT_TRUE(mmfw_pipewire_follow_size(in));
    auto set_caps = [&](int width, int height) {
        GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, width,
                                            "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 30, 1,
                                            nullptr);
        gst_app_src_set_caps(GST_APP_SRC(in), caps);
        gst_caps_unref(caps);
    };
    guint64 number = 0;
    auto push = [&](gsize size) {
        GstBuffer* b = gst_buffer_new_allocate(nullptr, size, nullptr);
        GST_BUFFER_OFFSET(b) = number++;
        GST_BUFFER_PTS(b) = number * GST_MSECOND;
        gst_app_src_push_buffer(GST_APP_SRC(in), b);
    };
    set_caps(64, 36);
    ASSERT_NE(gst_element_set_state(p, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    push(64 * 36 * 4); // 0 fits
    push(36 * 320);    // 1 padded rows: dropped, a negotiation asked for
    push(36 * 320);    // 2 the same caps again: taken as they are
    push(36 * 320);    // 3
    push(32 * 18 * 4); // 4 another size under the same caps: dropped
    set_caps(32, 18);
    push(32 * 18 * 4); // 5 fits the new caps
    push(64 * 36 * 4); // 6 the old size under the new caps: dropped
    push(32 * 18 * 4); // 7
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    std::vector<guint64> passed;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 60 * GST_SECOND)) {
        passed.push_back(GST_BUFFER_OFFSET(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    EXPECT_EQ(passed, (std::vector<guint64>{0, 2, 3, 5, 7}));
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_object_unref(p);
}

// The user ends the share while the screen streams: the screen is announced
// gone, and the session with its PipeWire connection and threads is freed.
TEST_F(screencast, a_share_the_portal_closes_is_the_screen_gone)
{
    const std::multiset<std::string> before = threads();
    share("grant");
    discover();
    ASSERT_EQ(mmfw_source_registry_list(screens).size(), 1u);
    uint64_t h = capture(); // playing: its stream is connected to the node
    // As a compositor does: the node goes with the session.
    screen.stop();
    EXPECT_NE(mmfw_test::mock_portal::control("CloseSessions").find("uint32 1"), std::string::npos);
    ASSERT_TRUE(mmfw_test::wait_for([] { return changes.count(0) == 1; })) << "the screen was not announced gone";
    EXPECT_TRUE(mmfw_source_registry_list(screens).empty());
    EXPECT_EQ(mmfw_provider_stop(h), 0);
    mmfw_test::release_pipeline(h);
    std::vector<uint64_t> listed = mmfw_source_registry_list(screens);
    mmfw_source_registry_destroy(&screens);
    mmfw_device_monitor_destroy();
    // The capture's streaming threads and the PipeWire connection's loop
    // end after their joins return: wait for them. (Threads GLib and
    // GStreamer keep for the process once made are not the session's.)
    auto of_the_session = [](const std::multiset<std::string>& names) {
        size_t n = 0;
        for (const std::string& name : names)
            n += name.rfind("video_", 0) == 0 || name.rfind("pipewire", 0) == 0;
        return n;
    };
    std::multiset<std::string> after;
    EXPECT_TRUE(mmfw_test::wait_for([&] { return of_the_session(after = threads()) == of_the_session(before); }))
        << joined(after);
}

// A portal that refuses, one that never answers and none at all: discovery
// ends its first pass, lists nothing and announces the screen gone.
TEST_F(screencast, refused_or_unanswered_sessions_are_the_screen_gone)
{
    struct row {
        const char* answer; // "" no portal on the bus
    } rows[] = {{"cancel-select"}, {"silent-select"}, {""}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.answer);
        {
            std::lock_guard<std::mutex> hold(changes.lock);
            changes.events.clear();
        }
        mmfw_test::mock_portal refusing;
        if (*r.answer) {
            node = 1;
            ASSERT_TRUE(refusing.start(mmfw_test::mock_portal::parameters(pipewire.socket, node, 1, 1, r.answer)))
                << refusing.missing;
        }
        // The portal's deadline, made short for the case that never answers.
        mmfw_device_monitor_set_screencast_deadlines(1500, 1500);
        discover();
        EXPECT_TRUE(mmfw_test::wait_for([] { return changes.count(0) == 1; })) << "no screen-gone report";
        EXPECT_EQ(changes.count(1), 0u);
        EXPECT_TRUE(mmfw_source_registry_list(screens).empty());
        mmfw_source_registry_destroy(&screens);
        mmfw_device_monitor_destroy();
    }
}

// A stored token goes to the portal, and the token of the restored session
// replaces it.
TEST_F(screencast, the_restore_token_goes_to_the_portal)
{
    share("grant");
    mmfw_device_monitor_set_screencast(0, "token-1");
    discover();
    ASSERT_EQ(mmfw_source_registry_list(screens).size(), 1u);
    const std::string calls = mmfw_test::mock_portal::control("Calls");
    EXPECT_NE(calls.find("'restore_token': <'token-1'>"), std::string::npos) << calls;
    EXPECT_NE(calls.find("'cursor_mode': <uint32 1>"), std::string::npos) << "the pointer hidden: " << calls;
    EXPECT_EQ(mmfw_device_monitor_restore_token(), "restored-from-token-1");
}

} // namespace

