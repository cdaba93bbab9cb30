// A 1080p30 mirror between two namespaces over one veth: viewer A binds
// streamer B (both the engine peer program, media engine on, a live
// moving-ball test source of 1920x1080 at 30/1 in I420 on B, a 1920x1080
// window on A), beside a plain GStreamer RTP reference between the same
// two namespaces made for the benchmark: a live test source of the size
// the engine's provider encodes, x264enc with the provider's properties as
// they were at the end of the engine's run, rtph264pay, udpsink; udpsrc
// with a 4 MiB buffer, rtph264depay, h264parse, avdec_h264 with the
// consumer decoder's properties, videoconvert, ximagesink.
//
// Each frame carries its capture time in the picture (frame_stamp.h); the
// viewer reads it where the sink takes the frame. Per row, over 300 frames
// after 60 of warm-up:
//   e2e_ms_p50/p95/p99   capture to drawn (the push into the sink returned)
//   net_ms_p50           capture to whole at the decoder's input (capture,
//                        encode, send, network, receive, reorder, reassembly,
//                        and the wait in the consumer's queue while its sink
//                        holds the frame before)
//   enc_ms_p50           capture to the encoded sample at the streamer's
//                        appsink (the provider's 0x5A04; the reference's
//                        sender has none)
//   dec_ms_p50           decoder input to the sink (decode, convert)
//   sink_ms_p50          at the sink to drawn (the sink's wait and drawing)
//   fps                  frames drawn with a readable stamp per second
//   first_ms             the viewer's 0x3400 (the reference: the sender's
//                        start, the receiver playing) to the first picture
//   first_e2e_ms         the first picture's capture to drawn
//   cpu_viewer, cpu_streamer  % of one processor over the window (/proc)
// Rows: the engine (0); the reference drawing at once with slice threads
// (1) and with frame threads (2); a usual RTP receiver (3): rtpjitterbuffer
// at its default 200 ms and a sink drawing by the time stamps. The engine
// has no reordering timer (a gap waits for eight frames, not for a time).
// The reference rows take the engine row's properties: run them together.
// Both ends share two processors. Needs root and a display (xvfb-run);
// skipped otherwise.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

using peerproc::PeerProcess;

constexpr int WARMUP = 60, WINDOW = 300;
constexpr int WAIT_MS = 30000;

// The properties the engine's encoder and decoder ran with.
std::string encoder_size = "1920 1080", encoder_properties, decoder_properties;

struct frame_line {
    double captured, received, decoded, drawn; // us
};

std::vector<frame_line> frames_of(PeerProcess& p, size_t from)
{
    std::vector<frame_line> out;
    const auto lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind("frame ", 0) != 0)
            continue;
        const auto w = PeerProcess::words(lines[i]);
        if (w.size() == 5)
            out.push_back({std::stod(w[1]), std::stod(w[2]), std::stod(w[3]), std::stod(w[4])});
    }
    return out;
}

// Waits until copy p printed n frame lines from `from`; false after ms.
bool wait_frames(PeerProcess& p, size_t from, size_t n, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (frames_of(p, from).size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const size_t seen = p.lines().size();
        p.wait_line("frame ", static_cast<int>(std::min<long>(left.count(), 1000)), seen);
    }
    return true;
}

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The last line of p starting with prefix from `from`, as words; empty
// when none came within WAIT_MS.
std::vector<std::string> answer(PeerProcess& p, const std::string& command, const std::string& prefix)
{
    const size_t from = p.lines().size();
    p.send(command);
    const int at = p.wait_line(prefix, WAIT_MS, from);
    return at < 0 ? std::vector<std::string>{} : PeerProcess::words(p.line(at));
}

struct cpu_mark {
    double ms = 0, us = 0;
};

cpu_mark cpu_of(PeerProcess& p)
{
    const auto w = answer(p, "cpu", "cpu ");
    return w.size() == 3 ? cpu_mark{std::stod(w[1]), std::stod(w[2])} : cpu_mark{};
}

double cpu_percent(const cpu_mark& a, const cpu_mark& b)
{
    return b.us > a.us ? 100.0 * (b.ms - a.ms) / ((b.us - a.us) / 1000.0) : -1;
}

// The measurement window of a running mirror: viewer frames after the
// warm-up, the CPU of both copies over it. False when frames stopped.
bool measure(benchmark::State& state, PeerProcess& viewer, PeerProcess& streamer, size_t from, double started_us)
{
    if (!wait_frames(viewer, from, 1, WAIT_MS)) {
        state.SkipWithError("no picture reached the viewer");
        return false;
    }
    const frame_line first = frames_of(viewer, from).front();
    state.counters["first_ms"] = (first.drawn - started_us) / 1000.0;
    state.counters["first_e2e_ms"] = (first.drawn - first.captured) / 1000.0;
    if (!wait_frames(viewer, from, WARMUP, WAIT_MS)) {
        state.SkipWithError("the picture stopped");
        return false;
    }
    const size_t window_from = viewer.lines().size();
    const cpu_mark v0 = cpu_of(viewer), s0 = cpu_of(streamer);
    const bool whole = wait_frames(viewer, window_from, WINDOW, WINDOW * 100);
    const cpu_mark v1 = cpu_of(viewer), s1 = cpu_of(streamer);
    const auto frames = frames_of(viewer, window_from);
    if (!whole && frames.size() < 2) {
        state.SkipWithError("the picture stopped");
        return false;
    }
    std::vector<double> e2e, net, dec, sink;
    for (const frame_line& f : frames) {
        e2e.push_back((f.drawn - f.captured) / 1000.0);
        if (f.received > 0) {
            net.push_back((f.received - f.captured) / 1000.0);
            dec.push_back((f.decoded - f.received) / 1000.0);
        }
        sink.push_back((f.drawn - f.decoded) / 1000.0);
    }
    state.counters["e2e_ms_p50"] = quantile(e2e, 0.5);
    state.counters["e2e_ms_p95"] = quantile(e2e, 0.95);
    state.counters["e2e_ms_p99"] = quantile(e2e, 0.99);
    state.counters["net_ms_p50"] = quantile(net, 0.5);
    state.counters["dec_ms_p50"] = quantile(dec, 0.5);
    state.counters["sink_ms_p50"] = quantile(sink, 0.5);
    state.counters["fps"] = static_cast<double>(frames.size() - 1) * 1e6 / (frames.back().drawn - frames.front().drawn);
    // Capture to the encoded sample leaving the streamer's pipeline.
    const auto provider = answer(streamer, "provider", "provider ");
    if (provider.size() == 3 && provider[1] != "0")
        state.counters["enc_ms_p50"] = std::stod(provider[2]) / 1000.0;
    state.counters["cpu_viewer"] = cpu_percent(v0, v1);
    state.counters["cpu_streamer"] = cpu_percent(s0, s1);
    return true;
}

// Sends a command and checks that its answer starts with expect.
bool started(PeerProcess& p, const std::string& command, const std::string& expect)
{
    const auto w = answer(p, command, expect.substr(0, expect.find(' ') + 1));
    std::string line;
    for (const std::string& word : w)
        line += (line.empty() ? "" : " ") + word;
    return line.rfind(expect, 0) == 0;
}

void engine_row(benchmark::State& state, const netrig::Rig& rig)
{
    PeerProcess viewer(rig.node(0).ns, ENGINE_PEER_PATH), streamer(rig.node(1).ns, ENGINE_PEER_PATH);
    for (PeerProcess* p : {&viewer, &streamer})
        if (!started(*p, "mirror 1920 1080 30", "mirror 0")) {
            state.SkipWithError("the peer program did not take the mirror mode");
            return;
        }
    // The application's service flags ("A"), its pace class, viewer 1 and
    // streamer 2.
    if (!started(viewer, "start A 2 0 1", "started 2") || !started(streamer, "start A 2 0 2", "started 2") ||
        !started(streamer, "online", "online 3") || !started(viewer, "online", "online 3")) {
        state.SkipWithError("the copies did not start (is there a display?)");
        return;
    }
    const int seen = viewer.wait_line("event 8103 ", WAIT_MS);
    if (seen < 0 || streamer.wait_line("event 8103 ", WAIT_MS) < 0) {
        state.SkipWithError("the copies did not see each other");
        return;
    }
    const auto peer = PeerProcess::words(viewer.line(seen));
    const size_t from = viewer.lines().size();
    const auto bound = answer(viewer, "bind " + peer[3] + " " + peer[4], "bind ");
    if (bound.size() != 3 || bound[1] != "0") {
        state.SkipWithError("the bind command was refused");
        return;
    }
    if (!measure(state, viewer, streamer, from, std::stod(bound[2])))
        return;
    const auto enc = answer(streamer, "properties encoder", "encoder");
    const auto dec = answer(viewer, "properties decoder", "decoder");
    if (enc.size() > 3) {
        encoder_size = enc[1] + " " + enc[2];
        encoder_properties.clear();
        for (size_t i = 3; i < enc.size(); ++i)
            encoder_properties += " " + enc[i];
    }
    decoder_properties.clear();
    for (size_t i = 1; i < dec.size(); ++i)
        decoder_properties += " " + dec[i];
    viewer.send("unbind " + peer[3] + " " + peer[4]);
    viewer.wait_line("event 1405 ", WAIT_MS, from);
}

void reference_row(benchmark::State& state, const netrig::Rig& rig, int variant)
{
    if (encoder_properties.empty()) {
        state.SkipWithError("run with the engine row: the reference takes its encoder's properties");
        return;
    }
    // Thread types: 1 frame, 2 slice.
    std::string decoder = std::regex_replace(decoder_properties, std::regex(" thread-type=\\S+"), "");
    decoder += variant == 2 ? " thread-type=1" : " thread-type=2";
    PeerProcess viewer(rig.node(0).ns, ENGINE_PEER_PATH), streamer(rig.node(1).ns, ENGINE_PEER_PATH);
    const std::string usual = variant == 3 ? "1" : "0";
    if (!started(viewer, "mirror 1920 1080 30", "mirror 0") ||
        !started(viewer, "refrecv 5004 " + usual + decoder, "refrecv 0")) {
        state.SkipWithError("the reference receiver did not start (is there a display?)");
        return;
    }
    const size_t from = viewer.lines().size();
    const auto sent = answer(streamer, "refsend " + rig.node(0).address + " 5004 " + encoder_size + " 30" +
                                           encoder_properties,
                             "refsend ");
    if (sent.size() != 3 || sent[1] != "0") {
        state.SkipWithError("the reference sender did not start");
        return;
    }
    measure(state, viewer, streamer, from, std::stod(sent[2]));
}

void BM_mirror_1080p30(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root: the copies run in network namespaces");
        return;
    }
    const int variant = static_cast<int>(state.range(0));
    for (auto _ : state) {
        netrig::Rig rig(2);
        if (!rig.ok() || !node_fixture::links_up(rig)) {
            state.SkipWithError("no rig");
            return;
        }
        if (variant == 0)
            engine_row(state, rig);
        else
            reference_row(state, rig, variant);
    }
}

} // namespace

BENCHMARK(BM_mirror_1080p30)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    // Both ends on two processors, as taskset -c 0,1 would (the copies
    // inherit it).
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    sched_setaffinity(0, sizeof two, &two);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
