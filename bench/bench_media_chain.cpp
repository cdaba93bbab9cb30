// links: vararevidiz_testchain
// Encoding chains through element wrappers against GStreamer's own parser
// and gst-launch-1.0 with the same elements and properties, on two cores
// (the process pins itself to processors 0 and 1, as taskset -c 0,1 would):
//  - building, linking and tearing down a chain, wrappers against
//    gst_parse_launch of the same description;
//  - each Linux encoder's frame rate at its presets, 720p and 1080p, moving
//    test pattern, I420, wrappers against a gst-launch-1.0 process (fps and
//    fps_launch; ratio = wrappers' rate / the process's); the process's
//    start (a one-buffer pipeline) is taken off its time.
#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "encode_chain.h"
#include "mmfw_types.h"
#include "bench_gst_main.h"
#include "runtime/netruntime.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

struct encoder_row {
    const char* name;
    int id;
    uint32_t flags;
};

const encoder_row encoders[] = {
    {"x264enc", MMFW_ENC_X264, mmfw_video_flags(MMFW_VIDEO_H264)},
    {"openh264enc", MMFW_ENC_OPENH264, mmfw_video_flags(MMFW_VIDEO_H264)},
    {"vp8enc", MMFW_ENC_VP8, mmfw_video_flags(MMFW_VIDEO_VP8)},
    {"vp9enc", MMFW_ENC_VP9, mmfw_video_flags(MMFW_VIDEO_VP9)},
};

// A chain of a test source (not live: as fast as the encoder goes, frames
// frames), the encoder at its presets and an appsink.
bool build_chain(mmfw_chain::chain* c, mmfw_chain::source* src, const encoder_row& e, uint32_t width,
                 uint32_t height, int frames)
{
    if (!mmfw_chain::video_test_source(src, width, height, 30))
        return false;
    mmfw_source* s = src->handle.slot[0];
    src->handle.ops.set_property(s, mmfw_property_bool("is-live", 0));
    src->handle.ops.set_property(s, mmfw_property_int("num-buffers", frames));
    return mmfw_chain::build(c, {mmfw_element_create_from_source(&src->handle),
                                 mmfw_chain::encoder(e.id, e.flags, 30, 4000000),
                                 mmfw_element_create_generic(MMFW_ROLE_APPSINK, e.flags, 1, nullptr, nullptr,
                                                             nullptr, nullptr, 0, 0)});
}

// Runs gst-launch-1.0 on the description (one argument per word, as a shell
// would pass it) and gives its wall time in seconds; -1 when it fails.
double run_process(const std::string& description)
{
    std::vector<std::string> words = {"gst-launch-1.0", "-q"};
    for (size_t at = 0; at < description.size();) {
        size_t end = description.find(' ', at);
        if (end == std::string::npos)
            end = description.size();
        if (end > at)
            words.push_back(description.substr(at, end - at));
        at = end + 1;
    }
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    auto start = clock_type::now();
    pid_t pid;
    if (posix_spawnp(&pid, "gst-launch-1.0", nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double process_start_seconds()
{
    static double s = run_process("videotestsrc num-buffers=1 ! fakesink");
    return s;
}

void BM_build_chain_wrappers(benchmark::State& state)
{
    for (auto _ : state) {
        mmfw_chain::source src;
        mmfw_chain::chain c;
        if (!build_chain(&c, &src, encoders[0], 1280, 720, 1)) {
            state.SkipWithError("chain not built");
            return;
        }
        mmfw_chain::destroy(&c);
    }
}

void BM_build_chain_parse_launch(benchmark::State& state)
{
    mmfw_chain::source src;
    mmfw_chain::chain c;
    if (!build_chain(&c, &src, encoders[0], 1280, 720, 1)) {
        state.SkipWithError("chain not built");
        return;
    }
    std::string text = mmfw_chain::describe(c.order);
    mmfw_chain::destroy(&c);
    for (auto _ : state) {
        GError* error = nullptr;
        GstElement* p = gst_parse_launch(text.c_str(), &error);
        if (!p) {
            state.SkipWithError(error ? error->message : "no pipeline");
            g_clear_error(&error);
            return;
        }
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
}

// Seconds from PLAYING to the last frame through the wrappers; -1 when the
// chain cannot be built or frames are missing.
double run_wrappers(const encoder_row& e, uint32_t width, uint32_t height, int frames)
{
    mmfw_chain::source src;
    mmfw_chain::chain c;
    if (!build_chain(&c, &src, e, width, height, frames))
        return -1;
    GstAppSink* sink = GST_APP_SINK(mmfw_chain::find(&c, MMFW_ROLE_APPSINK)->element);
    auto start = clock_type::now();
    gst_element_set_state(c.pipeline->element, GST_STATE_PLAYING);
    int got = 0;
    while (GstSample* sample = gst_app_sink_try_pull_sample(sink, 60 * GST_SECOND)) {
        ++got;
        gst_sample_unref(sample);
    }
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    mmfw_chain::destroy(&c);
    return got == frames ? seconds : -1;
}

// Both ways in turns, three times each, the best time of each kept: other
// work on the two processors slows single runs a lot.
void BM_encode(benchmark::State& state)
{
    const encoder_row& e = encoders[state.range(0)];
    const uint32_t height = static_cast<uint32_t>(state.range(1)), width = height * 16 / 9;
    const int frames = height > 720 ? 90 : 150;
    state.SetLabel(e.name);
    std::string text;
    {
        mmfw_chain::source src;
        mmfw_chain::chain c;
        if (!build_chain(&c, &src, e, width, height, frames)) {
            state.SkipWithError("chain not built");
            return;
        }
        text = mmfw_chain::describe(c.order);
        mmfw_chain::destroy(&c);
    }
    double best_wrappers = 1e9, best_launch = 1e9;
    for (auto _ : state) {
        for (int turn = 0; turn < 3; ++turn) {
            double w = run_wrappers(e, width, height, frames);
            double l = run_process(text);
            if (w < 0 || l < 0) {
                state.SkipWithError(w < 0 ? "wrapper chain failed" : ("gst-launch-1.0 failed: " + text).c_str());
                return;
            }
            best_wrappers = std::min(best_wrappers, w);
            best_launch = std::min(best_launch, l - process_start_seconds());
        }
        state.SetIterationTime(best_wrappers);
    }
    state.counters["fps"] = frames / best_wrappers;
    state.counters["fps_launch"] = frames / best_launch;
    state.counters["ratio"] = best_launch / best_wrappers;
}

void encoder_args(benchmark::internal::Benchmark* b)
{
    for (int e = 0; e < 4; ++e)
        for (int h : {720, 1080})
            b->Args({e, h});
}

BENCHMARK(BM_build_chain_wrappers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_chain_parse_launch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode)->Apply(encoder_args)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    return bench_gst_main(argc, argv);
}
