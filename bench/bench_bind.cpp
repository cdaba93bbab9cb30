// A binding negotiated between two copies on one bridge, each the peer
// program in its own namespace running the presence and binding services
// with the scripted test engine (which answers every offer at once). Per
// iteration: the time from the offer command on copy 0 to copy 1's engine
// getting the confirm (0x5409: offer, answer and confirm, three records),
// and beside it, in the same iteration, the time to copy 1's engine getting
// the offer (0x5407, the first record alone). 2 and 32 channels; median and
// 95th percentile of 20 bindings on one pair.
// Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

using clock_type = std::chrono::steady_clock;

double p95(const std::vector<double>& v)
{
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(s.size())))];
}

// The pair of copies, announced to each other, kept across iterations.
struct pair {
    std::unique_ptr<netrig::Rig> rig;
    std::unique_ptr<peerproc::PeerProcess> copies[2];
    bool ok = false;

    pair()
    {
        rig = std::make_unique<netrig::Rig>(2);
        if (!rig->ok())
            return;
        for (int i = 0; i < 2; ++i) {
            copies[i] = std::make_unique<peerproc::PeerProcess>(rig->node(i).ns, NETSTREAM_PEER_PATH);
            copies[i]->send("services " + rig->node(i).address + " 0 2 0 10");
        }
        ok = copies[0]->wait_line("event 1901 ", 30000) >= 0 && copies[1]->wait_line("event 1901 ", 30000) >= 0;
    }
};

void BM_offer_to_confirm(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    // Made at the first run, ended (copies quit, namespaces removed) at exit.
    static pair copies_pair;
    pair* p = &copies_pair;
    if (!p->ok) {
        state.SkipWithError("no pair");
        return;
    }
    static unsigned next = 0;
    const std::string channels = std::to_string(state.range(0));
    for (auto _ : state) {
        char seq[17];
        std::snprintf(seq, sizeof seq, "%016x", ++next);
        const std::string name = std::string("bnd.seq.") + seq;
        const size_t from = p->copies[1]->lines().size();
        const auto start = clock_type::now();
        p->copies[0]->send(std::string("offer ") + seq + " " + channels);
        const bool offered = p->copies[1]->wait_line("ctl 5407 1 " + channels + " " + name, 10000, from) >= 0;
        const double offer_s = std::chrono::duration<double>(clock_type::now() - start).count();
        const bool confirmed = p->copies[1]->wait_line("ctl 5409 1 0 " + name, 10000, from) >= 0;
        const double confirm_s = std::chrono::duration<double>(clock_type::now() - start).count();
        if (!offered || !confirmed) {
            state.SkipWithError("no binding");
            return;
        }
        state.SetIterationTime(confirm_s);
        state.counters["offer_ms"] = offer_s * 1000;
    }
}

} // namespace

BENCHMARK(BM_offer_to_confirm)
    ->Arg(2)
    ->Arg(32)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
