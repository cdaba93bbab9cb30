// One-way frame latency of a 30 frames/s, 8 Mbit/s stream between two
// network namespaces over a veth: the flow channel (adaptive, whose thread
// spreads each frame over half the frame interval, and plain, which sends
// each frame at once) against a plain UDP send of the same frames cut into
// 1408-byte datagrams. One iteration streams 90 frames (3 s); latency is
// from the frame's submission to its delivery to the receiver. Counters:
// median and 99th percentile in ms, and the share of frames delivered.
// Needs root (the rig makes namespaces); skipped otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "net/channel_flow.h"
#include "platform/udp.h"
#include "rig/netns_rig.h"
#include "runtime/nethandle.h"
#include "runtime/netruntime.h"
#include "runtime/nettime.h"
#include "udp_link.h"

namespace {

constexpr size_t FRAMES = 90;
constexpr uint64_t FRAME_NS = 33333333;
constexpr size_t FRAME_BYTES = 33333; // 8 Mbit/s at 30 frames/s
constexpr size_t KEY_BYTES = 100000;  // every 15th frame

struct latency_log {
    std::mutex lock;
    std::vector<uint64_t> submitted = std::vector<uint64_t>(FRAMES, 0);
    std::vector<double> latency_ms;
};

// A frame: its number in the first 8 bytes, then filler.
std::vector<uint8_t> make_frame(uint64_t k)
{
    std::vector<uint8_t> f(k % 15 == 0 ? KEY_BYTES : FRAME_BYTES, static_cast<uint8_t>(k));
    std::memcpy(f.data(), &k, sizeof k);
    return f;
}

void arrived(latency_log* log, const uint8_t* frame, size_t length)
{
    uint64_t k = 0;
    if (length < sizeof k)
        return;
    std::memcpy(&k, frame, sizeof k);
    const uint64_t now = nettime_mono_ns();
    std::lock_guard<std::mutex> guard(log->lock);
    if (k < FRAMES && log->submitted[k])
        log->latency_ms.push_back(static_cast<double>(now - log->submitted[k]) / 1e6);
}

void report(benchmark::State& state, latency_log& log)
{
    std::lock_guard<std::mutex> guard(log.lock);
    auto& l = log.latency_ms;
    state.counters["delivered"] = static_cast<double>(l.size()) / FRAMES;
    if (l.empty())
        return;
    std::sort(l.begin(), l.end());
    state.counters["lat_med_ms"] = l[l.size() / 2];
    state.counters["lat_p99_ms"] = l[std::min(l.size() - 1, l.size() * 99 / 100)];
}

// Streams FRAMES frames at 30 frames/s through send(k, frame).
template <typename Send>
void stream(latency_log& log, Send send)
{
    const uint64_t start = nettime_mono_ns();
    for (uint64_t k = 0; k < FRAMES; ++k) {
        const uint64_t due = start + k * FRAME_NS;
        const uint64_t now = nettime_mono_ns();
        if (due > now)
            std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        auto f = make_frame(k);
        {
            std::lock_guard<std::mutex> guard(log.lock);
            log.submitted[k] = nettime_mono_ns();
        }
        send(k, f);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

int on_event(uint16_t, uint32_t, const netxid*, const netxid*, const void*, uint64_t, void**) { return 0; }
int on_data(uint16_t, const netxid*, const void* data, uint64_t length, void** context)
{
    arrived(static_cast<latency_log*>(context[0]), static_cast<const uint8_t*>(data), length);
    return 0;
}

netstream_channel_params flow_params(int side, uint32_t flags, udplink::link* own, const udplink::link& peer,
                                     latency_log* log)
{
    netstream_channel_params p = udplink::flow_params(side, flags, own, peer, log);
    p.on_event = on_event;
    p.on_data = on_data;
    return p;
}

void flow_latency(benchmark::State& state, uint32_t flags)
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
    for (auto _ : state) {
        netrig::Rig rig(2);
        udplink::link a, b;
        if (!rig.ok() || !a.open(rig, 0) || !b.open(rig, 1)) {
            state.SkipWithError("rig or sockets");
            break;
        }
        latency_log log, unused;
        const auto pa = flow_params(0, flags, &a, b, &unused);
        const auto pb = flow_params(1, flags, &b, a, &log);
        uint64_t ha = netstream_channel_create(&pa);
        uint64_t hb = netstream_channel_create(&pb);
        if (!ha || !hb) {
            state.SkipWithError("channel creation");
            break;
        }
        a.start(ha, netstream_channel_flow);
        b.start(hb, netstream_channel_flow);
        // Let the sending thread calibrate its sleeper first, as a stream's
        // channel does long before its frames matter.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stream(log, [&](uint64_t k, std::vector<uint8_t>& f) {
            uint64_t n = f.size();
            netstream_channel_send(ha, netstream_channel_flow, k % 15 == 0, f.data(), &n);
        });
        for (uint64_t* h : {&ha, &hb}) {
            const uint64_t gone = *h;
            netstream_channel_destroy(h);
            nethandle_wait_gone(netstream_channel_table(), gone);
        }
        a.close();
        b.close();
        report(state, log);
    }
    netruntime_term();
}

void BM_flow_adaptive(benchmark::State& state)
{
    flow_latency(state, NETSTREAM_CHANNEL_ADAPTIVE | NETSTREAM_CHANNEL_BY_BIT_RATE);
}

void BM_flow_unpaced(benchmark::State& state) { flow_latency(state, 0); }

// The reference: each frame cut into 1408-byte datagrams with a 16-byte
// prefix (frame number, index, count), sent back to back, joined by count.
void BM_udp_reference(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    netclock_init();
    for (auto _ : state) {
        netrig::Rig rig(2);
        int tx = -1, rx = -1;
        rig.run_in(0, [&] { tx = netplatform_udp_open(rig.node(0).address_be, 0, 0); });
        rig.run_in(1, [&] { rx = netplatform_udp_open(rig.node(1).address_be, 0, 0); });
        uint32_t rx_address = 0;
        uint16_t rx_port = 0;
        if (!rig.ok() || tx < 0 || rx < 0 || netplatform_udp_local(rx, &rx_address, &rx_port) != 0) {
            state.SkipWithError("rig or sockets");
            netplatform_udp_close(tx);
            netplatform_udp_close(rx);
            break;
        }
        latency_log log;
        std::atomic<bool> stop{false};
        std::thread receiver([&] {
            std::vector<uint32_t> got(FRAMES, 0);
            uint8_t buffer[2048];
            while (!stop.load()) {
                bool readable = false, writable = false;
                if (netplatform_udp_wait(rx, true, false, 20000000, &readable, &writable) <= 0)
                    continue;
                size_t n = 0;
                uint32_t a = 0;
                uint16_t p = 0;
                while (netplatform_udp_recv(rx, buffer, sizeof buffer, &n, &a, &p) == netplatform_io_ok) {
                    uint64_t k = 0;
                    uint32_t count = 0;
                    std::memcpy(&k, buffer, 8);
                    std::memcpy(&count, buffer + 12, 4);
                    if (k < FRAMES && ++got[k] == count)
                        arrived(&log, buffer, n);
                }
            }
        });
        stream(log, [&](uint64_t k, std::vector<uint8_t>& f) {
            const uint32_t count = static_cast<uint32_t>((f.size() + 1407) / 1408);
            uint8_t d[16 + 1408];
            for (uint32_t i = 0; i < count; ++i) {
                const size_t len = std::min<size_t>(1408, f.size() - i * 1408);
                std::memcpy(d, &k, 8);
                std::memcpy(d + 8, &i, 4);
                std::memcpy(d + 12, &count, 4);
                std::memcpy(d + 16, f.data() + i * 1408, len);
                size_t sent = 0;
                netplatform_udp_send(tx, d, 16 + len, rx_address, rx_port, &sent);
            }
        });
        stop = true;
        receiver.join();
        netplatform_udp_close(tx);
        netplatform_udp_close(rx);
        report(state, log);
    }
}

} // namespace

BENCHMARK(BM_udp_reference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_flow_unpaced)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_flow_adaptive)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
