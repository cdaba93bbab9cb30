// links: engine_services
// Service control between two copies on one bridge, each the engine peer
// program in its own namespace: per run, 0xA001 to state 2 and 0xA002 to
// the other copy's endpoint announcement (0x8103); beside it, in the same
// run and namespaces, the presence service alone from start to 0x1901 (the
// figure of bench_presence), so the difference is the engine's overhead.
// Both run the announce pace class 1 and the fast node timings of the peer
// program. 20 runs; median and
// 95th percentile. Needs root; skipped otherwise.
// In one process: engine event 0x1401 of an announced peer to a
// subscriber's 0x8106, beside a bare event post to a subscriber.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "deam_host.h"
#include "deam_peer_registry.h"
#include "deam_service_control.h"
#include "net/binding_records.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"
#include "runtime/netcallback.h"
#include "runtime/nettopic.h"

namespace {

using clock_type = std::chrono::steady_clock;

double p95(const std::vector<double>& v)
{
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[std::min(s.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(s.size())))];
}

double ms_since(clock_type::time_point t)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

void BM_services_start_and_announce(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    for (auto _ : state) {
        netrig::Rig rig(2);
        if (!rig.ok()) {
            state.SkipWithError("no rig");
            return;
        }
        double start_ms = 0, announce_ms = 0, presence_ms = 0;
        {
            std::unique_ptr<peerproc::PeerProcess> copies[2];
            for (int i = 0; i < 2; ++i)
                copies[i] = std::make_unique<peerproc::PeerProcess>(rig.node(i).ns, ENGINE_PEER_PATH);
            const auto t0 = clock_type::now();
            copies[0]->send("start 8 1 1");
            if (copies[0]->wait_line("started 2", 30000) < 0) {
                state.SkipWithError("no start");
                return;
            }
            start_ms = ms_since(t0);
            copies[1]->send("start 8 1 1");
            copies[0]->send("online");
            if (copies[1]->wait_line("started 2", 30000) < 0 || copies[0]->wait_line("online 3", 10000) < 0) {
                state.SkipWithError("no start");
                return;
            }
            const auto t1 = clock_type::now();
            copies[1]->send("online");
            if (copies[0]->wait_line("event 8103 ", 30000) < 0) {
                state.SkipWithError("no announcement");
                return;
            }
            announce_ms = ms_since(t1);
        }
        {
            std::unique_ptr<peerproc::PeerProcess> copies[2];
            for (int i = 0; i < 2; ++i)
                copies[i] = std::make_unique<peerproc::PeerProcess>(rig.node(i).ns, NETSTREAM_PEER_PATH);
            const auto t0 = clock_type::now();
            for (int i = 0; i < 2; ++i)
                copies[i]->send("services " + rig.node(i).address + " 1024 0 0");
            if (copies[0]->wait_line("event 1901 ", 60000) < 0) {
                state.SkipWithError("no presence announcement");
                return;
            }
            presence_ms = ms_since(t0);
        }
        state.SetIterationTime(announce_ms / 1000.0);
        state.counters["start_ms"] = start_ms;
        state.counters["announce_ms"] = announce_ms;
        state.counters["presence_only_ms"] = presence_ms;
    }
}

// One process: a host, a context and a registry with one announced peer.
struct event_waiter {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t seen = 0;
    uint32_t code = 0;
};

int on_event(const netqueue_entry* m, void** words)
{
    auto* w = static_cast<event_waiter*>(words[0]);
    if (m->type != w->code)
        return 0;
    std::lock_guard<std::mutex> hold(w->lock);
    ++w->seen;
    w->changed.notify_all();
    return 0;
}

// Posts code (with payload) and waits until the subscriber saw expect.
void round_trips(benchmark::State& state, uint32_t post_code, uint32_t expect_code, const void* payload,
                 uint64_t length)
{
    if (deam_start() != netresult_ok || deam_context_create() != netresult_ok) {
        state.SkipWithError("no host");
        return;
    }
    netxid self{};
    netxid_from_str(&self, "bench.local.node");
    deam_peer_registry_create(&self);
    event_waiter w;
    w.code = expect_code;
    netcallback_spec spec = netcallback_make<nettopic_callback>(on_event, &w);
    nettopic_subscribe(&deam_context_current.load()->event_topic, &spec);
    p2p_peer_record peer{};
    netxid_from_str(&peer.node_id, "bench.peer");
    netxid_from_str(&peer.endpoint_id, "bench.peer.endpoint");
    deam_post_event(0x1901, &peer, sizeof peer);
    deam_post_event(0x1905, &peer, sizeof peer);
    for (auto _ : state) {
        std::unique_lock<std::mutex> hold(w.lock);
        const uint64_t target = w.seen + 1;
        hold.unlock();
        deam_post_event(post_code, payload, length);
        hold.lock();
        w.changed.wait(hold, [&] { return w.seen >= target; });
    }
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
}

void BM_engine_event_to_peer_event(benchmark::State& state)
{
    engine_session_desc bound{};
    bound.kind = 1;
    netxid_from_str(&bound.addresses.address[engine_address_node], "bench.peer");
    round_trips(state, 0x1401, 0x8106, &bound, sizeof bound);
}

void BM_bare_event_post(benchmark::State& state)
{
    engine_session_desc payload{};
    round_trips(state, 0x7001, 0x7001, &payload, sizeof payload);
}

} // namespace

BENCHMARK(BM_engine_event_to_peer_event)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_event_post)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_services_start_and_announce)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("p95", p95)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
