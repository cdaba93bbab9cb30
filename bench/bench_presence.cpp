// Presence between copies on one bridge: each copy is the peer program in
// its own namespace running the presence service. Per run: the time from
// starting the services to copy 0 announcing every other copy (0x1901),
// and beside it, in the same run, the time to copy 0's first session (the
// figure of bench_admission). 20 runs for 2 and for 16 copies; median and
// 95th percentile.
// Traffic at rest: bytes each copy sends per second (its veth's counter)
// once every copy is announced, for 2 and 16 copies, beside copies that run
// the bare core without the presence service.
// Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

double p95(const std::vector<double>& v)
{
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(s.size())))];
}

void BM_start_to_announced(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    const int copies = static_cast<int>(state.range(0));
    for (auto _ : state) {
        netrig::Rig rig(copies);
        if (!rig.ok()) {
            state.SkipWithError("no rig");
            return;
        }
        std::vector<std::unique_ptr<peerproc::PeerProcess>> peers;
        for (int i = 0; i < copies; ++i)
            peers.push_back(std::make_unique<peerproc::PeerProcess>(rig.node(i).ns, NETSTREAM_PEER_PATH));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < copies; ++i)
            peers[i]->send("services " + rig.node(i).address + " 1024 0 0");
        auto& first = *peers[0];
        const bool session = first.wait_line("peer 0 ", 60000) >= 0;
        const double session_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int announced = 0;
        for (int from = 0; announced < copies - 1; ++announced) {
            const int at = first.wait_line("event 1901 ", 60000, static_cast<size_t>(from));
            if (at < 0)
                break;
            from = at + 1;
        }
        const bool all = announced == copies - 1;
        const double announced_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!session || !all) {
            state.SkipWithError("no announcement");
            return;
        }
        state.SetIterationTime(announced_s);
        state.counters["session_ms"] = session_s * 1000;
    }
}

// Bytes node i's veth has sent so far.
uint64_t tx_bytes(const netrig::Rig& rig, int i)
{
    std::string out;
    rig.exec_in(i, {"cat", "/sys/class/net/veth0/statistics/tx_bytes"}, &out);
    return std::strtoull(out.c_str(), nullptr, 10);
}

// range(0) copies; range(1) 1 with the presence service, 0 the bare core.
void BM_traffic_at_rest(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    const int copies = static_cast<int>(state.range(0));
    const bool services = state.range(1) != 0;
    constexpr int settle_ms = 5000;
    constexpr int measure_ms = 5000;
    for (auto _ : state) {
        netrig::Rig rig(copies);
        if (!rig.ok()) {
            state.SkipWithError("no rig");
            return;
        }
        std::vector<std::unique_ptr<peerproc::PeerProcess>> peers;
        for (int i = 0; i < copies; ++i) {
            peers.push_back(std::make_unique<peerproc::PeerProcess>(rig.node(i).ns, NETSTREAM_PEER_PATH));
            peers[i]->send(services ? "services " + rig.node(i).address + " 1024 0 0" : "start " + rig.node(i).address);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
        std::vector<uint64_t> before(copies);
        for (int i = 0; i < copies; ++i)
            before[i] = tx_bytes(rig, i);
        std::this_thread::sleep_for(std::chrono::milliseconds(measure_ms));
        double total = 0;
        for (int i = 0; i < copies; ++i)
            total += static_cast<double>(tx_bytes(rig, i) - before[i]);
        state.SetIterationTime(measure_ms / 1000.0);
        state.counters["bytes_per_node_s"] = total / copies / (measure_ms / 1000.0);
    }
}

} // namespace

BENCHMARK(BM_traffic_at_rest)
    ->Args({2, 1})
    ->Args({2, 0})
    ->Args({16, 1})
    ->Args({16, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_start_to_announced)
    ->Arg(2)
    ->Arg(16)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
