// links: engine_session
// The encoder evaluation beside plain encoder throughput, in one run on two
// cores:
// - per video encoder of the catalogue, one evaluation of that encoder with
//   the first available audio encoder over test sources, on the ladder up to
//   1280x720 at 30/1 (14 modes) and on the whole ladder (46), with 2000 ms
//   steps: its duration, the largest mode it passed (boundary_width x
//   boundary_height @ boundary_rate) and the modes marked passed;
// - one evaluation as the program starts it (every pair of the catalogue in
//   one run, the whole ladder, the engine's own step): per video encoder
//   the wall time of its pairs (<factory>_s) and the largest mode it passed
//   (<factory>_w x <factory>_h @ <factory>_r), and the process's resident
//   memory before it, at its peak and after it (rss_*_mb);
// - per encoder, at each mode of the short ladder and at 1920x1080,
//   2560x1440 and 3840x2160, "videotestsrc ! encoder !
//   fakesink" at the mode as fast as it goes, with the encoder settings the
//   providers use and the bit rate of the evaluation's step: frames per
//   second (150 frames, or those of 3 s). A mode the evaluation passed
//   should show at least 25 here.
#include <benchmark/benchmark.h>
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../engine/tests/services_fixture.h"
#include "bench_gst_main.h"
#include "deam_host.h"
#include "deam_service_control.h"
#include "engine.h"
#include "engine_bitrate.h"
#include "engine_codecs.h"
#include "engine_evaluation.h"
#include "local_media_settings.h"
#include "mmfw_names.h"
#include "mmfw_source.h"
#include "mmfw_source_builders.h"
#include "platform/host.h"
#include "platform/memory.h"
#include "runtime/netblob.h"
#include "runtime/netcallback.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"
#include "runtime/nettopic.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A line of /proc/self/status in MB (VmRSS, VmHWM), 0 when unreadable.
double status_mb(const char* key)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    double kb = 0;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
            kb = std::atof(line + n + 1);
            break;
        }
    std::fclose(f);
    return kb / 1024.0;
}

// Starts the peak (VmHWM) again from the resident size now.
void reset_peak()
{
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

struct encoder {
    std::vector<uint8_t> descriptor;
    std::string factory;
};

std::vector<encoder> video_encoders()
{
    std::vector<encoder> out;
    for (uint32_t i = 0; i < netcodec_count(1, NETCODEC_ENCODER); ++i) {
        std::vector<uint8_t> d(MMFW_CODEC_VIDEO_SIZE);
        if (netcodec_get_video(static_cast<int32_t>(i), NETCODEC_ENCODER, d.data()) != 0 ||
            mmfw_codec_read<int32_t>(d.data(), MMFW_CODEC_KIND) == 0)
            continue;
        const char* f = mmfw_codec_factory_name(
            9, mmfw_codec_read<int32_t>(d.data(), MMFW_CODEC_IMPL_ID),
            mmfw_video_media_flags_from_fourcc(mmfw_codec_read<uint32_t>(d.data(), MMFW_CODEC_OUT_FOURCC)), d.data());
        out.push_back({d, f ? f : "unknown"});
    }
    return out;
}

// Leaves the one encoder (and the placeholder) in the video encoder list.
void catalogue_of(const encoder& only)
{
    while (netcodec_remove_first(1, NETCODEC_ENCODER) == 0) {
    }
    netcodec_publish_video(only.descriptor.data(), 1);
}

// One evaluation from its start to the end of its thread, timed; false
// (the benchmark skipped) when it did not start.
bool evaluate(benchmark::State& state, engine_context* engine, const engine_eval_request& request)
{
    const auto t0 = clock_type::now();
    if (engine_evaluation_start(engine->evaluation, &request, sizeof request) != netresult_ok) {
        state.SkipWithError("the evaluation did not start");
        return false;
    }
    while (engine->evaluating.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
    return true;
}

void BM_Evaluation(benchmark::State& state, encoder e, std::vector<encoder> all, netvideo_mode largest)
{
    engine_context* engine = engine_current.load();
    catalogue_of(e);
    engine_eval_request request{};
    request.audio_api = 1;
    request.video_api = 1;
    request.largest = largest;
    engine->evaluation->step_ms = 2000;
    for (auto _ : state) {
        if (!evaluate(state, engine, request))
            break;
        // The boundary: the largest passed entry of the ladder.
        netvideo_mode best{};
        uint64_t measured = 0;
        for (const engine_eval_entry& entry : engine->evaluation->video_entries) {
            if (entry.passed)
                best = engine_eval_entry_mode(entry);
        }
        std::vector<engine_eval_entry> marked = engine->evaluation->video_entries;
        engine_eval_mark_passed(marked.data(), marked.size());
        for (const engine_eval_entry& entry : marked)
            measured += entry.passed;
        state.counters["boundary_width"] = best.width;
        state.counters["boundary_height"] = best.height;
        state.counters["boundary_rate"] = best.rate_num;
        state.counters["modes_passed"] = static_cast<double>(measured);
        engine_evaluation_reset(engine->evaluation);
    }
    // Back to the whole catalogue for the next benchmark.
    while (netcodec_remove_first(1, NETCODEC_ENCODER) == 0) {
    }
    for (const encoder& x : all)
        netcodec_publish_video(x.descriptor.data(), 1);
}

// The results the evaluation posts (0x1416 with entries): when each came
// and what it held.
struct result_log {
    struct result {
        clock_type::time_point at;
        std::string video_factory;
        std::vector<engine_eval_entry> entries;
    };
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<result> results;
    netxid topic{};
    uint64_t key = 0;

    static int on_message(const netqueue_entry* m, void** words)
    {
        auto* self = static_cast<result_log*>(words[0]);
        const auto* p = static_cast<const uint8_t*>(m->payload);
        if (m->type != 0x1416 || m->length < ENGINE_EVAL_REPORT_HEAD)
            return 0;
        uint64_t n = 0;
        std::memcpy(&n, p + ENGINE_EVAL_COUNT_AT, sizeof n);
        if (n == 0 || m->length < ENGINE_EVAL_REPORT_HEAD + n * sizeof(engine_eval_entry) ||
            m->length < ENGINE_EVAL_VIDEO_CODEC_AT + MMFW_CODEC_VIDEO_SIZE)
            return 0;
        result r{clock_type::now(), {}, std::vector<engine_eval_entry>(n)};
        std::vector<uint8_t> video(p + ENGINE_EVAL_VIDEO_CODEC_AT, p + ENGINE_EVAL_VIDEO_CODEC_AT + MMFW_CODEC_VIDEO_SIZE);
        const char* f = mmfw_codec_factory_name(
            9, mmfw_codec_read<int32_t>(video.data(), MMFW_CODEC_IMPL_ID),
            mmfw_video_media_flags_from_fourcc(mmfw_codec_read<uint32_t>(video.data(), MMFW_CODEC_OUT_FOURCC)),
            video.data());
        r.video_factory = f ? f : "unknown";
        std::memcpy(r.entries.data(), p + ENGINE_EVAL_REPORT_HEAD, n * sizeof(engine_eval_entry));
        std::lock_guard<std::mutex> hold(self->lock);
        self->results.push_back(std::move(r));
        self->arrived.notify_all();
        return 0;
    }
    bool attach()
    {
        deam_host* host = deam_host_current.load();
        if (!host)
            return false;
        topic = host->event_topic;
        netcallback_spec spec = netcallback_make<nettopic_callback>(on_message, this);
        key = nettopic_subscribe(&topic, &spec);
        return key != 0;
    }
    ~result_log()
    {
        if (key)
            nettopic_unsubscribe(&topic, key);
    }
};

void BM_FullEvaluation(benchmark::State& state)
{
    engine_context* engine = engine_current.load();
    result_log log;
    if (!log.attach()) {
        state.SkipWithError("no event topic");
        return;
    }
    // The dialog's start record: test sources through the first source
    // builder, no limit.
    engine_eval_request request{};
    request.audio_api = 1;
    request.video_api = 1;
    const uint64_t pairs = video_encoders().size() * netcodec_audio_count_available(NETCODEC_ENCODER);
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> hold(log.lock);
            log.results.clear();
        }
        const double rss_before = status_mb("VmRSS");
        const double anon_before = status_mb("RssAnon");
        reset_peak();
        const auto t0 = clock_type::now();
        if (!evaluate(state, engine, request))
            break;
        std::unique_lock<std::mutex> hold(log.lock);
        // The last result is posted before the thread ends; the topic may
        // still be delivering it.
        log.arrived.wait_for(hold, std::chrono::seconds(120), [&] { return log.results.size() >= pairs; });
        auto previous = t0;
        std::map<std::string, double> seconds;
        std::map<std::string, netvideo_mode> best;
        for (const auto& r : log.results) {
            seconds[r.video_factory] += std::chrono::duration<double>(r.at - previous).count();
            previous = r.at;
            std::vector<engine_eval_entry> marked = r.entries;
            engine_eval_mark_passed(marked.data(), marked.size());
            netvideo_mode& top = best[r.video_factory];
            for (const engine_eval_entry& entry : marked)
                if (entry.kind == 1 && entry.passed) {
                    const netvideo_mode m = engine_eval_entry_mode(entry);
                    if (uint64_t(m.width) * m.height * m.rate_num / std::max(m.rate_den, 1u) >=
                        uint64_t(top.width) * top.height * top.rate_num / std::max(top.rate_den, 1u))
                        top = m;
                }
        }
        for (const auto& [factory, s] : seconds) {
            state.counters[factory + "_s"] = s;
            state.counters[factory + "_w"] = best[factory].width;
            state.counters[factory + "_h"] = best[factory].height;
            state.counters[factory + "_r"] = best[factory].rate_num;
        }
        state.counters["results"] = static_cast<double>(log.results.size());
        state.counters["pairs"] = static_cast<double>(pairs);
        hold.unlock();
        engine_evaluation_reset(engine->evaluation);
        state.counters["rss_before_mb"] = rss_before;
        state.counters["rss_peak_mb"] = status_mb("VmHWM");
        state.counters["rss_after_mb"] = status_mb("VmRSS");
        // Of it, what is not the code of the libraries loaded meanwhile.
        state.counters["anon_before_mb"] = anon_before;
        state.counters["anon_after_mb"] = status_mb("RssAnon");
    }
}

// The providers' settings of the common software encoders, and the bit
// rate in the unit the element takes.
std::string encoder_element(const encoder& e, uint64_t bitrate)
{
    const unsigned processors = mmfw_host_processors();
    const std::string four = std::to_string(std::max(4u, processors));
    const int cls = std::min(mmfw_host_cpu_class(), 4);
    static const int vp8_cpu_used[] = {5, 5, 3, 2, 0};
    static const int vp9_cpu_used[] = {7, 7, 5, 4, 2};
    const std::string f = e.factory;
    if (f == "x264enc")
        return f + " b-adapt=false byte-stream=true aud=true cabac=false bframes=0 qp-min=2 qp-max=50 qp-step=4"
                   " tune=zerolatency" + (cls == 0 ? " trellis=false" : "") + " threads=" + four +
               " bitrate=" + std::to_string(bitrate / 1000);
    if (f == "openh264enc")
        return f + " multi-thread=" + four +
               " qp-min=2 qp-max=50 rate-control=1 usage-type=1 scene-change-detection=false bitrate=" +
               std::to_string(bitrate);
    if (f == "vp8enc" || f == "vp9enc") {
        const bool vp9 = f == "vp9enc";
        return f + " threads=" + (vp9 ? four : std::to_string(processors)) +
               " end-usage=1 min-quantizer=4 max-quantizer=60 keyframe-mode=1 cpu-used=" +
               std::to_string(vp9 ? vp9_cpu_used[cls] : vp8_cpu_used[cls]) +
               " error-resilient=1 multipass-mode=0 static-threshold=0 deadline=1 token-partitions=2 target-bitrate=" +
               std::to_string(bitrate);
    }
    return f;
}

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer counter)
{
    static_cast<std::atomic<uint64_t>*>(counter)->fetch_add(1);
    return GST_PAD_PROBE_OK;
}

// Frames per second of the plain pipeline: 150 frames, or what came out
// in 3 s for an encoder far below real time.
void BM_PlainEncoder(benchmark::State& state, encoder e, netvideo_mode mode)
{
    uint64_t ladder[ENGINE_LADDER_STEPS];
    engine_bitrate_ladder(engine_video_size{mode.width, mode.height}, 0,
                          mmfw_codec_read<uint32_t>(e.descriptor.data(), MMFW_CODEC_OUT_FOURCC), ladder);
    const std::string launch = "videotestsrc num-buffers=150 ! video/x-raw,format=I420,width=" +
                               std::to_string(mode.width) + ",height=" + std::to_string(mode.height) +
                               ",framerate=30/1 ! " + encoder_element(e, ladder[ENGINE_LADDER_STEPS - 1]) +
                               " ! fakesink name=out sync=false";
    for (auto _ : state) {
        GError* error = nullptr;
        GstElement* p = gst_parse_launch(launch.c_str(), &error);
        if (!p || error) {
            state.SkipWithError(error ? error->message : "no pipeline");
            if (error)
                g_error_free(error);
            if (p)
                gst_object_unref(p);
            return;
        }
        std::atomic<uint64_t> frames{0};
        GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "out");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &frames, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
        GstBus* bus = gst_element_get_bus(p);
        const auto t0 = clock_type::now();
        gst_element_set_state(p, GST_STATE_PLAYING);
        bool failed = false;
        while (clock_type::now() - t0 < std::chrono::seconds(3)) {
            GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND,
                                                       static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            if (!m)
                continue;
            failed = GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR;
            gst_message_unref(m);
            break;
        }
        const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        gst_object_unref(bus);
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
        if (failed || frames.load() == 0) {
            state.SkipWithError("the pipeline failed");
            return;
        }
        state.SetIterationTime(s);
        state.counters["fps"] = static_cast<double>(frames.load()) / s;
    }
}

// The provider back-end choices the application stores on Linux.
void store_linux_choices()
{
    const struct {
        const char* key;
        uint32_t index;
        int32_t value;
    } choices[] = {{"frmwrk.aud.prov.pipe", 0, 7}, {"frmwrk.vid.prov.pipe", 0, 9}, {"frmwrk.vid.prov.proc", 0, 13},
                   {"frmwrk.vid.prov.proc", 1, 1}};
    for (const auto& c : choices)
        netblob_put(netruntime_blobs_replace(), c.key, c.index, 0, &c.value, sizeof c.value);
}

} // namespace

int main(int argc, char** argv)
{
    // As the program does at its start.
    netplatform_memory_configure();
    bench_pin_two_cores();
    gst_init(&argc, &argv);
    if (deam_start() != netresult_ok || deam_context_create() != netresult_ok)
        return 1;
    deam_services_config record = services_fixture::record(0xA);
    if (local_media_settings_create(&record) != netresult_ok)
        return 1;
    store_linux_choices();
    engine_config config{};
    deam_engine_config_build(&config, &record);
    config.send_mask = 3;
    config.receive_mask = 0;
    config.audio.source_kinds = MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
    config.video.source_kinds = MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
    config.audio.encoder_index = config.video.encoder_index = -1;
    config.audio.decoder_index = config.video.decoder_index = -1;
    if (engine_start(&config) != netresult_ok)
        return 1;
    const std::vector<encoder> all = video_encoders();
    netvideo_mode ladder[46];
    const netvideo_mode largest{1280, 720, 30, 1};
    const uint64_t n = engine_eval_build_ladder(&largest, nullptr, ladder);
    std::vector<engine_eval_entry> entries(n);
    engine_eval_build_ladder(&largest, entries.data(), ladder);
    std::vector<netvideo_mode> plain;
    for (const engine_eval_entry& entry : entries)
        plain.push_back(engine_eval_entry_mode(entry));
    for (const netvideo_mode& m : {netvideo_mode{1920, 1080, 30, 1}, netvideo_mode{2560, 1440, 30, 1},
                                   netvideo_mode{3840, 2160, 30, 1}})
        plain.push_back(m);
    benchmark::RegisterBenchmark("BM_FullEvaluation", BM_FullEvaluation)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    for (const encoder& e : all) {
        benchmark::RegisterBenchmark(("BM_Evaluation/" + e.factory + "/to1280x720").c_str(), BM_Evaluation, e, all,
                                     largest)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("BM_Evaluation/" + e.factory + "/whole").c_str(), BM_Evaluation, e, all,
                                     netvideo_mode{0, 0, 0, 0})
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
        for (const netvideo_mode& m : plain) {
            benchmark::RegisterBenchmark(
                ("BM_PlainEncoder/" + e.factory + "/" + std::to_string(m.width) + "x" + std::to_string(m.height)).c_str(),
                BM_PlainEncoder, e, m)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    engine_stop();
    local_media_settings_destroy();
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
    return 0;
}
