// A 30 frames/s, 8 Mbit/s video stream between two namespaces, through the
// delivery services and beside the bare flow channel, in the same run and
// the same namespaces.
//
// Delivery: two delivery peer programs, one in each namespace; the
// streamer's sending service writes frame records of a flow stream (mode
// word 0) and the viewer's receiving service reorders them and hands them
// to its engine stand-in (0x5403). Each frame carries the time it was
// handed to the sending service; the viewer takes its latency on the same
// monotonic clock (one clock for every namespace of the machine).
// Reference: a plain flow channel (the channel a mode-0 stream uses) between
// two sockets of this process in the same namespaces, the same frames.
//
// 300 frames (10 s), every 15th a 100000-byte key frame, the others 33333
// bytes. Counters, for each: one-way latency median and 99th percentile in
// ms, share of frames delivered, CPU per frame in µs (delivery: both peer
// processes; reference: this process, both ends; each less its CPU at
// rest, measured over 2 s before the streams); and the delivery/reference
// ratios. Argument: loss in percent on
// the streamer's outgoing datagrams (at 2 % the reordering waits for eight
// frames before it gives up a gap).
// Needs root (the rig makes namespaces); skipped otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.h"
#include "net/channel_flow.h"
#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"
#include "runtime/nethandle.h"
#include "runtime/netruntime.h"
#include "udp_link.h"

namespace {

using peerproc::PeerProcess;

constexpr int FRAMES = 300;
constexpr uint64_t FRAME_NS = 33333333;
constexpr size_t FRAME_BYTES = 33333; // 8 Mbit/s at 30 frames/s
constexpr size_t KEY_BYTES = 100000;  // every 15th

const std::string BINDING = "p2p.bnd.00000001.chnl";
const std::string LINK_ID = "bnd.seq.00000000000000aa";
const std::string VIDEO = "stream.40000000";
const std::string VIDEO_SLOT = "profile.video.slot";

struct figures {
    double median_ms = 0, p99_ms = 0, delivered = 0, cpu_us = 0;
};

// CPU at rest, ns per second of elapsed time: the peer programs' cores
// and this process's threads keep running between frames; their share is
// taken off the stream's CPU.
struct idle_rates {
    double peers = 0, self = 0;
};

uint64_t cpu_less_idle(uint64_t cpu_ns, double idle_per_s, uint64_t elapsed_ns)
{
    const double idle = idle_per_s * static_cast<double>(elapsed_ns) / 1e9;
    return static_cast<double>(cpu_ns) > idle ? static_cast<uint64_t>(static_cast<double>(cpu_ns) - idle) : 0;
}

figures summarize(std::vector<double> latency_ms, uint64_t cpu_ns)
{
    figures f;
    f.delivered = static_cast<double>(latency_ms.size()) / FRAMES;
    f.cpu_us = static_cast<double>(cpu_ns) / 1e3 / FRAMES;
    if (latency_ms.empty())
        return f;
    std::sort(latency_ms.begin(), latency_ms.end());
    f.median_ms = latency_ms[latency_ms.size() / 2];
    f.p99_ms = latency_ms[std::min(latency_ms.size() - 1, latency_ms.size() * 99 / 100)];
    return f;
}

uint64_t mono_ns() { return clock_ns(CLOCK_MONOTONIC); }

// The CPU time a peer program reports, or 0.
uint64_t peer_cpu_ns(PeerProcess& p)
{
    const size_t from = p.lines().size();
    p.send("cpu");
    const int at = p.wait_line("cpu ", 5000, from);
    if (at < 0)
        return 0;
    const auto w = PeerProcess::words(p.line(at));
    return w.size() == 2 ? std::stoull(w[1]) : 0;
}

// ---- delivery ----

struct copies {
    std::unique_ptr<PeerProcess> process[2];
    std::string node[2], peer[2];
};

bool start_copies(netrig::Rig& rig, copies& c)
{
    for (int i = 0; i < 2; ++i) {
        c.process[i] = std::make_unique<PeerProcess>(rig.node(i).ns, DELIVERY_PEER_PATH);
        if (!c.process[i]->ok())
            return false;
        c.process[i]->send("start " + rig.node(i).address + " " + std::to_string(i) + " 2 2 3");
        const int at = c.process[i]->wait_line("started 0 ", 20000);
        if (at < 0)
            return false;
        c.node[i] = PeerProcess::words(c.process[i]->line(at))[2];
    }
    for (int i = 0; i < 2; ++i) {
        const int at = c.process[i]->wait_line("peer 0 ", 20000);
        if (at < 0)
            return false;
        c.peer[i] = PeerProcess::words(c.process[i]->line(at))[2];
    }
    // The viewer links the binding; the streamer registers the video stream
    // (a flow stream, mode word 0), answers and attaches.
    PeerProcess& streamer = *c.process[0];
    PeerProcess& viewer = *c.process[1];
    viewer.send("link " + BINDING + " " + c.node[0] + " " + LINK_ID);
    if (viewer.wait_line("done 3700 0", 10000) < 0)
        return false;
    streamer.send("register 2 2 0 " + VIDEO + " " + VIDEO_SLOT);
    if (streamer.wait_line("registered 0", 5000) < 0)
        return false;
    streamer.send("side 2");
    streamer.send("attach " + BINDING + " " + c.node[1] + " - " + VIDEO_SLOT);
    return streamer.wait_line("event 1802 " + VIDEO, 15000) >= 0 && viewer.wait_line("event 1701 " + VIDEO, 15000) >= 0;
}

idle_rates measure_idle(copies& c)
{
    const uint64_t t0 = mono_ns();
    const uint64_t p0 = peer_cpu_ns(*c.process[0]) + peer_cpu_ns(*c.process[1]);
    const uint64_t s0 = process_cpu_ns();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const uint64_t p1 = peer_cpu_ns(*c.process[0]) + peer_cpu_ns(*c.process[1]);
    const uint64_t s1 = process_cpu_ns();
    const double seconds = static_cast<double>(mono_ns() - t0) / 1e9;
    return {static_cast<double>(p1 - p0) / seconds, static_cast<double>(s1 - s0) / seconds};
}

bool delivery_stream(copies& c, double idle_per_s, figures* out)
{
    PeerProcess& streamer = *c.process[0];
    PeerProcess& viewer = *c.process[1];
    const size_t sent_from = streamer.lines().size();
    const size_t arrivals_from = viewer.lines().size();
    const uint64_t t0 = mono_ns();
    const uint64_t cpu0 = peer_cpu_ns(streamer) + peer_cpu_ns(viewer);
    streamer.send("stamped " + BINDING + " " + c.peer[0] + " " + VIDEO + " " + std::to_string(FRAMES) + " 30");
    if (streamer.wait_line("sent ", 60000, sent_from) < 0)
        return false;
    // The last frames' records, and at loss the reordering's wait for the
    // frames after a gap; what has not come by then is lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint64_t cpu1 = peer_cpu_ns(streamer) + peer_cpu_ns(viewer);
    const uint64_t elapsed = mono_ns() - t0;
    std::vector<double> latency;
    const auto lines = viewer.lines();
    for (size_t i = arrivals_from; i < lines.size(); ++i) {
        const auto w = PeerProcess::words(lines[i]);
        if (w.size() == 3 && w[0] == "arrival")
            latency.push_back(static_cast<double>(std::stoull(w[2])) / 1e6);
    }
    *out = summarize(latency, cpu_less_idle(cpu1 - cpu0, idle_per_s, elapsed));
    return true;
}

// ---- the bare flow channel ----

struct latency_log {
    std::mutex lock;
    std::vector<double> latency_ms;
};

// A frame carries its send time in its first 8 bytes.
int on_event(uint16_t, uint32_t, const netxid*, const netxid*, const void*, uint64_t, void**) { return 0; }
int on_data(uint16_t, const netxid*, const void* data, uint64_t length, void** context)
{
    uint64_t sent = 0;
    if (length < sizeof sent)
        return 0;
    std::memcpy(&sent, data, sizeof sent);
    const uint64_t now = mono_ns();
    auto* log = static_cast<latency_log*>(context[0]);
    std::lock_guard<std::mutex> guard(log->lock);
    log->latency_ms.push_back(static_cast<double>(now - sent) / 1e6);
    return 0;
}

netstream_channel_params flow_params(int side, udplink::link* own, const udplink::link& peer, latency_log* log)
{
    netstream_channel_params p = udplink::flow_params(side, 0, own, peer, log);
    p.on_event = on_event;
    p.on_data = on_data;
    return p;
}

bool flow_stream(netrig::Rig& rig, double idle_per_s, figures* out)
{
    udplink::link a, b;
    if (!a.open(rig, 0) || !b.open(rig, 1))
        return false;
    latency_log log, unused;
    const auto pa = flow_params(0, &a, b, &unused);
    const auto pb = flow_params(1, &b, a, &log);
    uint64_t ha = netstream_channel_create(&pa);
    uint64_t hb = netstream_channel_create(&pb);
    if (!ha || !hb)
        return false;
    a.start(ha, netstream_channel_flow);
    b.start(hb, netstream_channel_flow);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<uint8_t> frame(KEY_BYTES, 0x5A);
    const uint64_t cpu0 = process_cpu_ns();
    const uint64_t start = mono_ns();
    for (uint64_t k = 0; k < FRAMES; ++k) {
        const uint64_t due = start + k * FRAME_NS;
        const uint64_t now = mono_ns();
        if (due > now)
            std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        const bool key = k % 15 == 0;
        uint64_t n = key ? KEY_BYTES : FRAME_BYTES;
        const uint64_t stamp = mono_ns();
        std::memcpy(frame.data(), &stamp, sizeof stamp);
        netstream_channel_send(ha, netstream_channel_flow, key, frame.data(), &n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const uint64_t cpu1 = process_cpu_ns();
    const uint64_t elapsed = mono_ns() - start;
    for (uint64_t* h : {&ha, &hb}) {
        const uint64_t gone = *h;
        netstream_channel_destroy(h);
        nethandle_wait_gone(netstream_channel_table(), gone);
    }
    a.close();
    b.close();
    std::lock_guard<std::mutex> guard(log.lock);
    *out = summarize(log.latency_ms, cpu_less_idle(cpu1 - cpu0, idle_per_s, elapsed));
    return true;
}

void put(benchmark::State& state, const std::string& prefix, const figures& f)
{
    state.counters[prefix + "lat_med_ms"] = f.median_ms;
    state.counters[prefix + "lat_p99_ms"] = f.p99_ms;
    state.counters[prefix + "delivered"] = f.delivered;
    state.counters[prefix + "cpu_us_per_frame"] = f.cpu_us;
}

void BM_delivery_vs_flow(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    if (netruntime_init(0) != 0) {
        state.SkipWithError("runtime start failed");
        netruntime_term();
        return;
    }
    const int loss = static_cast<int>(state.range(0));
    for (auto _ : state) {
        netrig::Rig rig(2);
        if (!rig.ok() || !node_fixture::links_up(rig)) {
            state.SkipWithError("rig");
            break;
        }
        copies c;
        if (!start_copies(rig, c)) {
            state.SkipWithError("the delivery stream did not open");
            break;
        }
        if (loss && !rig.set_loss(0, loss)) {
            state.SkipWithError("loss rule");
            break;
        }
        const idle_rates idle = measure_idle(c);
        figures delivery, flow;
        if (!delivery_stream(c, idle.peers, &delivery)) {
            state.SkipWithError("the streamer did not send");
            break;
        }
        if (!flow_stream(rig, idle.self, &flow)) {
            state.SkipWithError("flow channels");
            break;
        }
        for (auto& p : c.process)
            p->send("quit");
        for (auto& p : c.process)
            p->wait_exit(20000);
        state.counters["dlv_idle_cpu_ms_per_s"] = idle.peers / 1e6;
        state.counters["flow_idle_cpu_ms_per_s"] = idle.self / 1e6;
        put(state, "dlv_", delivery);
        put(state, "flow_", flow);
        if (flow.median_ms > 0)
            state.counters["ratio_lat_med"] = delivery.median_ms / flow.median_ms;
        if (flow.p99_ms > 0)
            state.counters["ratio_lat_p99"] = delivery.p99_ms / flow.p99_ms;
        if (flow.cpu_us > 0)
            state.counters["ratio_cpu"] = delivery.cpu_us / flow.cpu_us;
    }
    netruntime_term();
}

} // namespace

BENCHMARK(BM_delivery_vs_flow)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
