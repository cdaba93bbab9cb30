// Reliable channel throughput between two network namespaces over one veth,
// side by side with iperf3 over TCP and over UDP on the same veth in the
// same run, on three paths:
//   clean   the plain veth;
//   loss1   1 % random loss both ways (nftables); the reliable channel also
//           gets 5 ms delay on its data direction from its impairment stage;
//           iperf3 gets the loss only (this kernel has no netem to delay its
//           packets), and its UDP test gives up on the EPERM that the drop
//           rule returns to the sender, so it has no figure there;
//   tbf50   a 50 Mbit/s token bucket on the sender's veth: how close the
//           congestion control gets to the bottleneck.
// Counters: MiB/s delivered, the same in Mbit/s (10^6 bits/s, the unit of
// the bottleneck) and, on tbf50, as a share of the 50 Mbit/s bottleneck in
// percent; CPU ms per MiB (both ends: for the channel the whole process,
// which holds both; for iperf3 the sum of its client and server), and for
// the channel its resends and window reductions.
// Needs root (namespaces); each benchmark runs once.
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "reliable_udp.h"
#include "runtime/netpool_registry.h"

namespace {

struct runtime_up {
    netxid channel_sched{};
    runtime_up()
    {
        netclock_init();
        netsched_registry_create();
        netxid name;
        netxid_from_str(&name, NETSCHED_DEFAULT_NAME);
        netsched_create(&name);
        netpool_registry_init(0);
        nethandle_tables_create();
        netxid_from_str(&channel_sched, NETSTREAM_CHANNEL_SCHEDULER);
        netsched_create(&channel_sched);
    }
    ~runtime_up()
    {
        nethandle_tables_destroy();
        netsched_destroy(&channel_sched);
        netpool_registry_term();
        netsched_registry_destroy();
    }
};

netrig::Rig& rig()
{
    static std::unique_ptr<netrig::Rig> r = std::make_unique<netrig::Rig>(2);
    return *r;
}

enum path_e { clean = 0, loss1 = 1, tbf50 = 2 };

// The token bucket of tbf50, in Mbit/s (10^6 bits/s, as tc counts).
constexpr double TBF50_MBIT_S = 50.0;

uint64_t bytes_for(int path)
{
    switch (path) {
    case loss1:
        return 16ull << 20;
    case tbf50:
        return 32ull << 20;
    default:
        return 64ull << 20;
    }
}

bool apply(int path)
{
    netrig::Rig& r = rig();
    bool ok = r.clear_impairments(0) && r.clear_impairments(1);
    if (path == loss1)
        ok = ok && r.set_loss(0, 1) && r.set_loss(1, 1);
    if (path == tbf50)
        ok = ok && r.set_rate(0, std::to_string(static_cast<int>(TBF50_MBIT_S)) + "mbit");
    return ok;
}

double process_cpu_s() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The delivery rate of bytes in seconds, in MiB/s and in Mbit/s; on tbf50
// also as a share of the bottleneck, computed in its own unit.
void rate_counters(benchmark::State& state, int path, double bytes, double seconds)
{
    state.counters["MiB_s"] = bytes / 1048576.0 / seconds;
    const double mbit_s = bytes * 8.0 / 1e6 / seconds;
    state.counters["Mbit_s"] = mbit_s;
    if (path == tbf50)
        state.counters["bottleneck_pct"] = 100.0 * mbit_s / TBF50_MBIT_S;
}

void BM_reliable(benchmark::State& state)
{
    const int path = static_cast<int>(state.range(0));
    if (!netrig::is_root() || !rig().ok() || !apply(path)) {
        state.SkipWithError("needs root and the namespace rig");
        return;
    }
    runtime_up up;
    const uint64_t bytes = bytes_for(path);
    for (auto _ : state) {
        reludp::udp_pair p(&rig());
        reludp::path how;
        if (path == loss1) {
            how.impaired = true;
            how.impair = netimpair_config{77, 5, 0, 0, 0, 0, 0};
        }
        if (!p.start(how)) {
            state.SkipWithError(p.error.c_str());
            p.finish();
            return;
        }
        const double cpu0 = process_cpu_s();
        const uint64_t t0 = nettime_mono_ns();
        const bool done = p.carry(bytes, 600000);
        const double seconds = (nettime_mono_ns() - t0) / 1e9;
        const double cpu = process_cpu_s() - cpu0;
        const auto ia = relfix::info_of(p.a.s.handle);
        p.finish();
        if (!done || p.b.mismatches.load()) {
            state.SkipWithError("transfer incomplete or corrupted");
            return;
        }
        state.SetIterationTime(seconds);
        const double mib = bytes / 1048576.0;
        rate_counters(state, path, static_cast<double>(bytes), seconds);
        state.counters["cpu_ms_per_MiB"] = cpu * 1000.0 / mib;
        state.counters["resent"] = static_cast<double>(ia.resent);
        state.counters["timer_resent"] = static_cast<double>(ia.resent_by_timer);
        state.counters["reductions"] = static_cast<double>(ia.reductions);
        state.counters["final_cwnd_KB"] = ia.congestion_window / 1024.0;
    }
}

// The number after "key": in text, searching from the first occurrence of
// anchor; -1 when missing.
double json_number(const std::string& text, const std::string& anchor, const std::string& key)
{
    size_t at = text.find("\"" + anchor + "\"");
    if (at == std::string::npos)
        return -1;
    at = text.find("\"" + key + "\"", at);
    if (at == std::string::npos)
        return -1;
    at = text.find(':', at);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + 1, nullptr);
}

void iperf(benchmark::State& state, bool udp)
{
    const int path = static_cast<int>(state.range(0));
    if (!netrig::is_root() || !rig().ok() || !apply(path)) {
        state.SkipWithError("needs root and the namespace rig");
        return;
    }
    const uint64_t bytes = bytes_for(path);
    for (auto _ : state) {
        std::string server_out;
        std::thread server([&] {
            rig().exec_in(1, {"iperf3", "-s", "-1", "-p", "5211", "-B", rig().node(1).address}, &server_out);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::vector<std::string> argv = {"iperf3", "-c", rig().node(1).address, "-p", "5211", "-J",
                                         "-n", std::to_string(bytes)};
        if (udp)
            for (const char* a : {"-u", "-b", "0", "-l", "1400"})
                argv.push_back(a);
        std::string out;
        const bool ok = rig().exec_in(0, argv, &out);
        server.join();
        const double bps = udp ? json_number(out, "sum", "bits_per_second") : json_number(out, "sum_received", "bits_per_second");
        const double seconds = udp ? json_number(out, "sum", "seconds") : json_number(out, "sum_received", "seconds");
        const double host = json_number(out, "cpu_utilization_percent", "host_total");
        const double remote = json_number(out, "cpu_utilization_percent", "remote_total");
        if (!ok || bps <= 0 || seconds <= 0) {
            state.SkipWithError(udp && path == loss1 ? "iperf3 UDP stops on the drop rule's EPERM" : "iperf3 failed");
            return;
        }
        state.SetIterationTime(seconds);
        const double delivered = bps / 8 * seconds;
        rate_counters(state, path, delivered, seconds);
        state.counters["cpu_ms_per_MiB"] = (host + remote) / 100.0 * seconds * 1000.0 / (delivered / 1048576.0);
        if (udp)
            state.counters["lost_percent"] = json_number(out, "sum", "lost_percent");
    }
}

void BM_iperf3_tcp(benchmark::State& state) { iperf(state, false); }
void BM_iperf3_udp(benchmark::State& state) { iperf(state, true); }

// Path by path, the three side by side.
BENCHMARK(BM_reliable)->Arg(clean)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iperf3_tcp)->Arg(clean)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iperf3_udp)->Arg(clean)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reliable)->Arg(loss1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iperf3_tcp)->Arg(loss1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iperf3_udp)->Arg(loss1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reliable)->Arg(tbf50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iperf3_tcp)->Arg(tbf50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_iperf3_udp)->Arg(tbf50)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
