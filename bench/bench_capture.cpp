// links: vararevidiz
// Capturing a 1920x1080 screen at 30/1 with the product's screen source, up
// to where the encoder takes each frame, two ways in the same run:
//   pipewire   a Wayland desktop's screen through the ScreenCast portal and
//              PipeWire: a PipeWire daemon and a session bus of the
//              benchmark's own with the mock portal on it
//              (screencast_fixture.h), and the screen's stream node made by
//              a child process of this program, as a compositor would:
//              videotestsrc in BGRx (the format desktops hand screens over
//              in) at 30/1 into pipewiresink, newest frame first (see
//              feed());
//   ximagesrc  an X screen (an Xvfb of its own, 1920x1080) that a child
//              process of this program repaints 60 times a second
//              (screen_painter.h).
// Discovery finds the screen and the provider builds its video chain with
// the source builders and the processing choices the engine stores (x264
// encoder, 6 Mbit/s), as for a stream. A probe on the encoder's sink pad
// takes every frame and drops it: the encoder does no work, so what is
// measured is the capture and the chain before the encoder.
//
// Latency: the feeder (pipewire) and the painter (ximagesrc) write the time
// a frame is made, from the monotonic clock every process of the machine
// shares, into the picture as stamp blocks (frame_stamp.h, top left
// corner); the probe reads the stamp back from the converted frame at the
// encoder's input and takes it from the time there. On X this includes
// the wait for ximagesrc's next grab (it polls the screen, painted 60
// times a second, at the monitor's rate); on PipeWire the frame is pushed,
// and the node's copy into the stream's buffer and the daemon's graph
// cycle are counted in.
//
// Counters per row, over WINDOW frames at the encoder after WARMUP:
//   cpu_ms_per_frame     this process's CPU time (every thread: capture,
//                        conversion, PipeWire's loop, discovery) over the
//                        frames that reached the encoder; the processes of
//                        the screen (feeder, painter, PipeWire daemon, X
//                        server) are not counted
//   latency_ms_p50/p95   made to the encoder's input, of each picture's
//                        first frame there
//   source_ms_p50,       made to the capture element's output, the same
//   source_repeats       way, and frames out of it repeating a picture
//   repeats              frames at the encoder showing the picture of the
//                        frame before (a screen grabbed again before it
//                        changed)
//   unread               frames at the encoder whose stamp could not be read
//   fps, source_fps      frames per second at the encoder, and out of the
//                        capture element
// The process is not pinned: load on the machine shows in the latency and
// the frame rates more than in the CPU time per frame. Each run takes the
// rows one after the other; run it a few times to see them side by side
// at changing load.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../vararevidiz/tests/screencast_fixture.h"
#include "bench_clock.h"
#include "bench_provider.h"
#include "mmfw_branch.h"
#include "mmfw_discovery.h"
#include "mmfw_element.h"
#include "mmfw_init.h"
#include "mmfw_provider.h"
#include "mmfw_source_registry.h"
#include "runtime/nethandle.h"
#include "runtime/netruntime.h"

#include "../engine/tests/peer/screen_painter.h"
#undef None
#undef Status

namespace {

constexpr uint32_t WIDTH = 1920, HEIGHT = 1080;
constexpr uint64_t WARMUP = 60, WINDOW = 300;
// For a hang: the servers and the WARMUP + WINDOW frames take seconds
// here; a machine ten times slower still comes in well within it.
constexpr auto HANG = std::chrono::minutes(5);

std::string self_path;


// Stamps read from frames: the time each new picture took to get there,
// and how many frames showed a picture already seen or none readable.
struct stamp_log {
    std::mutex lock;
    std::vector<double> latency_ms;
    uint64_t last = 0, repeats = 0, unread = 0;

    void note(GstPad* pad, GstBuffer* b, uint64_t now)
    {
        uint64_t made = 0;
        GstCaps* caps = gst_pad_get_current_caps(pad);
        GstVideoInfo vi;
        GstVideoFrame f;
        if (b && caps && gst_video_info_from_caps(&vi, caps) && gst_video_frame_map(&f, &vi, b, GST_MAP_READ)) {
            made = framestamp::read(&f, static_cast<int>(WIDTH));
            gst_video_frame_unmap(&f);
        }
        if (caps)
            gst_caps_unref(caps);
        std::lock_guard<std::mutex> hold(lock);
        if (!made || made > now)
            ++unread;
        else if (made == last)
            ++repeats;
        else
            latency_ms.push_back(static_cast<double>(now - made) / 1000.0);
        if (made)
            last = made;
    }
};

// What the capture element's output and the encoder's input saw: stamps
// within the window, and the process's CPU time, the time and the
// source's frame count at the window's ends.
struct meter {
    std::atomic<uint64_t> at_encoder{0}, from_source{0};
    std::atomic<bool> open{false};
    stamp_log source_stamps, encoder_stamps;
    uint64_t cpu[2] = {}, source[2] = {};
    std::chrono::steady_clock::time_point at[2];

    void mark(int end)
    {
        cpu[end] = process_cpu_ns();
        at[end] = std::chrono::steady_clock::now();
        source[end] = from_source.load();
        open = end == 0;
    }
    static GstPadProbeReturn on_source(GstPad* pad, GstPadProbeInfo* info, gpointer self)
    {
        auto* m = static_cast<meter*>(self);
        const uint64_t now = framestamp::now_us();
        m->from_source.fetch_add(1);
        if (m->open)
            m->source_stamps.note(pad, GST_PAD_PROBE_INFO_BUFFER(info), now);
        return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn on_encoder(GstPad* pad, GstPadProbeInfo* info, gpointer self)
    {
        auto* m = static_cast<meter*>(self);
        const uint64_t now = framestamp::now_us();
        const uint64_t n = m->at_encoder.load() + 1;
        if (n > WARMUP + WINDOW)
            return GST_PAD_PROBE_DROP;
        if (n == WARMUP)
            m->mark(0);
        if (n > WARMUP)
            m->encoder_stamps.note(pad, GST_PAD_PROBE_INFO_BUFFER(info), now);
        if (n == WARMUP + WINDOW)
            m->mark(1);
        m->at_encoder.store(n);
        return GST_PAD_PROBE_DROP; // the encoder never takes it
    }
    static double percentile(std::vector<double> v, double p)
    {
        if (v.empty())
            return -1;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    }
    void report(benchmark::State& state)
    {
        const double seconds = std::chrono::duration<double>(at[1] - at[0]).count();
        state.counters["cpu_ms_per_frame"] = static_cast<double>(cpu[1] - cpu[0]) / 1e6 / WINDOW;
        state.counters["fps"] = WINDOW / seconds;
        state.counters["source_fps"] = static_cast<double>(source[1] - source[0]) / seconds;
        std::lock_guard<std::mutex> hold(encoder_stamps.lock);
        state.counters["latency_ms_p50"] = percentile(encoder_stamps.latency_ms, 0.50);
        state.counters["latency_ms_p95"] = percentile(encoder_stamps.latency_ms, 0.95);
        state.counters["repeats"] = static_cast<double>(encoder_stamps.repeats);
        state.counters["unread"] = static_cast<double>(encoder_stamps.unread);
        std::lock_guard<std::mutex> hold_source(source_stamps.lock);
        state.counters["source_ms_p50"] = percentile(source_stamps.latency_ms, 0.50);
        state.counters["source_repeats"] = static_cast<double>(source_stamps.repeats);
        state.SetIterationTime(seconds);
    }
};

void add_probe(mmfw_element* e, const char* pad_name, GstPadProbeCallback fn, meter* m)
{
    GstPad* pad = gst_element_get_static_pad(e->element, pad_name);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, fn, m, nullptr);
    gst_object_unref(pad);
}

// The video chain's elements, "a ! b ! c".
std::string chain_text(mmfw_provider* p)
{
    std::string text;
    mmfw_branch* branch = p->branches[MMFW_BRANCH_VIDEO];
    for (size_t i = 0; i < mmfw_branch_size(branch); ++i)
        text += (i ? " ! " : "") + std::string(mmfw_branch_at(branch, i)->factory);
    return text;
}

// A provider of the screen the registry lists first, encoding 1920x1080
// at 30/1 with x264 as a stream does.
mmfw_provider_config screen_config(mmfw_source_registry* screens)
{
    mmfw_provider_config c;
    mmfw_provider_config_init(&c);
    c.flags = MMFW_MEDIA_VIDEO | 0x00020000;
    c.video.registry = screens;
    netxid_from_str(&c.video.source, MMFW_DEFAULT_SOURCE_ID);
    c.video.target = {WIDTH, HEIGHT, 30, 1};
    netxid_from_str(&c.video.name, "stream.00000002");
    c.cursor = 1;
    bench_x264_codec(c.video.codec);
    return c;
}

// Discovery of screens and a registry following it; the registry, once it
// lists a screen (null, said in *why, when none came).
mmfw_source_registry* discover_screen(std::string* why)
{
    mmfw_source_filter_head head{0, 1, 2, MMFW_SOURCE_SCREEN};
    mmfw_source_filter filter{1, 1, 2, MMFW_SOURCE_SCREEN, nullptr, {}};
    if (mmfw_device_monitor_create(&head) != 0) {
        *why = "discovery could not be made";
        return nullptr;
    }
    mmfw_source_registry* screens = mmfw_source_registry_create(&filter);
    if (!screens || mmfw_device_monitor_start() != 0) {
        *why = "discovery did not start";
    } else if (!mmfw_test::wait_for([&] { return !mmfw_source_registry_list(screens).empty(); }, HANG)) {
        *why = "discovery listed no screen";
    } else {
        return screens;
    }
    mmfw_source_registry_destroy(&screens);
    mmfw_device_monitor_destroy();
    return nullptr;
}

// Captures the listed screen until WINDOW frames past WARMUP reached the
// encoder, and reports them; once frames flow, after_first runs.
void capture(benchmark::State& state, mmfw_source_registry* screens, const char* factory,
             const std::function<void()>& after_first)
{
    meter m;
    mmfw_provider_config c = screen_config(screens);
    const uint64_t h = mmfw_provider_create(&c);
    auto* p = h ? static_cast<mmfw_provider*>(nethandle_acquire(mmfw_pipeline_table(), h)) : nullptr;
    std::string failure;
    if (!p || mmfw_provider_build_pipeline(p, 0, 6000000, 0) != 0 || !p->video_encoder) {
        failure = "the provider cannot be built";
    } else if (std::strcmp(p->video_source->factory, factory) != 0) {
        failure = std::string("the screen source is ") + p->video_source->factory + ", not " + factory;
    } else {
        std::fprintf(stderr, "%s: %s\n", factory, chain_text(p).c_str());
        add_probe(p->video_source, "src", &meter::on_source, &m);
        add_probe(p->video_encoder, "sink", &meter::on_encoder, &m);
        if (mmfw_provider_play(p) != 0)
            failure = "the provider does not play";
    }
    if (p)
        nethandle_release(mmfw_pipeline_table(), h);
    if (failure.empty()) {
        if (!mmfw_test::wait_for([&] { return m.at_encoder.load() > 0; }, HANG))
            failure = "no frame reached the encoder";
        after_first();
    }
    if (failure.empty() && !mmfw_test::wait_for([&] { return m.at_encoder.load() >= WARMUP + WINDOW; }, HANG))
        failure = std::to_string(m.at_encoder.load()) + " of " + std::to_string(WARMUP + WINDOW) +
                  " frames reached the encoder";
    if (h) {
        mmfw_provider_stop(h);
        nethandle_release(mmfw_pipeline_table(), h);
        nethandle_wait_gone(mmfw_pipeline_table(), h);
    }
    if (!failure.empty())
        state.SkipWithError(failure.c_str());
    else
        m.report(state);
}

void end_discovery(mmfw_source_registry** screens)
{
    mmfw_source_registry_destroy(screens);
    mmfw_device_monitor_destroy();
}

// A Wayland desktop sharing its screen: bus, PipeWire daemon, the screen's
// node made by this program (--feed), the links a session manager makes
// and the portal granting the node.
struct wayland_desktop {
    mmfw_test::session_bus bus;
    mmfw_test::pipewire_server pipewire;
    mmfw_test::screen_node screen;
    std::optional<mmfw_test::session_links> links;
    mmfw_test::mock_portal portal;
    std::string missing;

    bool start()
    {
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        if (!bus.start() || !pipewire.start()) {
            missing = bus.missing + pipewire.missing;
            return false;
        }
        if (!screen.start_program({self_path, "--feed", std::to_string(WIDTH), std::to_string(HEIGHT), screen.name})) {
            missing = "the screen's node: no process for it";
            return false;
        }
        uint32_t node = 0;
        if (!mmfw_test::wait_for([&] { return (node = pipewire.node_id(screen.name)) != 0; }, HANG)) {
            missing = "the node " + screen.name + " never appeared on the daemon";
            return false;
        }
        links.emplace();
        links->start(pipewire, screen.name);
        if (!portal.start(mmfw_test::mock_portal::parameters(pipewire.socket, node, WIDTH, HEIGHT, "grant"))) {
            missing = portal.missing;
            return false;
        }
        mmfw_device_monitor_set_screencast(1, nullptr);
        return true;
    }
};

void BM_Capture_PipeWirePortal(benchmark::State& state)
{
    for (auto _ : state) {
        wayland_desktop desktop;
        std::string why;
        mmfw_source_registry* screens = nullptr;
        if (!desktop.start() || !(screens = discover_screen(&why))) {
            state.SkipWithError((desktop.missing + why).c_str());
            break;
        }
        // The link made stays with the daemon; the links' polling (a tool
        // run every 50 ms) would count in this process's time.
        capture(state, screens, "pipewiresrc", [&] { desktop.links.reset(); });
        end_discovery(&screens);
    }
}
BENCHMARK(BM_Capture_PipeWirePortal)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Capture_XImageSrc(benchmark::State& state)
{
    for (auto _ : state) {
        setenv("XDG_SESSION_TYPE", "x11", 1);
        unsetenv("WAYLAND_DISPLAY");
        mmfw_test::xvfb_server x("1920x1080x24");
        if (!x.start()) {
            state.SkipWithError(x.missing.c_str());
            break;
        }
        pid_t painter = mmfw_test::spawn({self_path, "--paint", x.display}, {});
        std::string why;
        mmfw_source_registry* screens = discover_screen(&why);
        if (!screens) {
            mmfw_test::stop(painter);
            state.SkipWithError(why.c_str());
            break;
        }
        capture(state, screens, "ximagesrc", [] {});
        end_discovery(&screens);
        mmfw_test::stop(painter);
    }
}
BENCHMARK(BM_Capture_XImageSrc)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// --feed <width> <height> <node name>: the screen's stream node, each frame
// stamped with the time it was made, until killed.
int feed(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    gst_init(nullptr, nullptr);
    framestamp::install(); // stamps every videotestsrc frame as it leaves
    // The identity and no provide mode: see screencast_screen.py. As a
    // compositor hands frames over: each once it is drawn (the sink not
    // synchronised, where it would hold each for the live source's
    // latency, a frame's time), and the newest only (a one-frame leaky
    // queue: otherwise the live source, held up while no capture is
    // linked, pushes its backlog for good, each frame waiting in the
    // stream's buffers behind the ones before).
    const std::string text = std::string("videotestsrc is-live=true pattern=smpte100 ! video/x-raw,format=BGRx,width=") +
                             argv[2] + ",height=" + argv[3] +
                             ",framerate=30/1 ! queue leaky=downstream max-size-buffers=1 max-size-bytes=0 max-size-time=0 ! "
                             "identity drop-allocation=true ! pipewiresink sync=false "
                             "stream-properties=\"p,media.class=Video/Source,node.name=" + argv[4] + "\"";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
    if (!pipeline) {
        std::fprintf(stderr, "%s\n", error ? error->message : "no pipeline");
        return 1;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return 0;
}

// --paint <display>: paints that display until killed.
int paint(int argc, char** argv)
{
    screenpaint::painter painter;
    if (argc < 3 || !painter.start(argv[2]))
        return 1;
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    self_path = n > 0 ? std::string(path, static_cast<size_t>(n)) : argv[0];
    if (argc >= 2 && std::strcmp(argv[1], "--feed") == 0)
        return feed(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "--paint") == 0)
        return paint(argc, argv);
    if (netruntime_init(0) != 0 || mmfw_init(2, 0) != 0)
        return 1;
    bench_store_provider_choices();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    netruntime_term();
    return 0;
}
