// A streamer and its viewers, each the engine peer program in its own
// namespace on one bridge, the streamer capturing a 768x448 test picture:
// in the same run, one point-to-point viewer against 4, 8 and 32 viewers of a
// broadcast of 768x448@30 (profile 1), and the same at 1920x1080@30 (the
// profile that follows the captured mode) for 1, 8 and 32 viewers; the label names the mode the last
// viewer receives. Per setting,
// once every viewer plays: the streamer's CPU (user + system time over a
// 5 s window, percent of one core) and resident memory, and the time from
// the last viewer's bind command to its first picture (0x140C) — for the
// broadcast a viewer joining an encoder that runs already, for the
// point-to-point binding a viewer whose bind starts it. The encoder runs
// once whatever the number of viewers; what each viewer adds is its frame
// records, their encryption and its flow channels. Needs root; skipped
// otherwise. The viewers' decoders need an X display: run it under
// xvfb-run. VELMORA_BENCH_PEER names another engine peer program (an
// earlier build, compared in the same run); VELMORA_BENCH_PERF a folder for
// perf records of the streamer over each measured window.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

using clock_type = std::chrono::steady_clock;
using peerproc::PeerProcess;

// A hang deadline: 33 copies bringing up GStreamer on a loaded machine take
// minutes to play.
constexpr int WAIT_MS = 300000;

// utime + stime of a process in clock ticks, -1 when unreadable.
long long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return utime + stime;
}

double rss_mb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::string channel_name(bool broadcast, int i)
{
    char text[32];
    std::snprintf(text, sizeof text, broadcast ? "p2m.bnd.%08X.chnl" : "p2p.bnd.%08X.chnl",
                  static_cast<unsigned>(broadcast ? i : 0));
    return text;
}

// The endpoint of node identity as copy p announced it, or empty.
std::string endpoint_of(PeerProcess& p, const std::string& identity)
{
    size_t from = 0;
    for (;;) {
        const int at = p.wait_line("event 8103 ", WAIT_MS, from);
        if (at < 0)
            return {};
        const auto w = PeerProcess::words(p.line(at));
        if (w.size() >= 5 && w[3] == identity)
            return w[4];
        from = static_cast<size_t>(at) + 1;
    }
}

// The engine peer program of this build, or another one named by
// VELMORA_BENCH_PEER (an earlier build, to compare in the same run).
std::string peer_program()
{
    const char* other = std::getenv("VELMORA_BENCH_PEER");
    return other && *other ? other : ENGINE_PEER_PATH;
}

// The last lines of a copy that did not get where it should, on stderr.
void tell_lines(const std::string& who, PeerProcess& p)
{
    const auto all = p.lines();
    for (size_t i = all.size() > 30 ? all.size() - 30 : 0; i < all.size(); ++i)
        std::fprintf(stderr, "%s: %s\n", who.c_str(), all[i].c_str());
}

// The measured 5 s window. With VELMORA_BENCH_PERF set to a folder, perf
// records the streamer's stacks (DWARF unwinding: release builds keep no
// frame pointers) over it into <folder>/<name>.data.
void record_or_sleep(pid_t pid, const std::string& name)
{
    const char* folder = std::getenv("VELMORA_BENCH_PERF");
    if (folder && *folder && pid > 0) {
        const std::string command = "perf record -q --call-graph dwarf,16384 -F 499 -p " + std::to_string(pid) + " -o " + folder + "/" +
                                    name + ".data -- sleep 5 >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0)
            return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
}

// viewers == 0: one point-to-point viewer; else a broadcast to that many.
void BM_streamer_with_viewers(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    const bool broadcast = state.range(0) > 0;
    // 448: the 768x448 test picture in profile 1; 1080: a 1920x1080@30 one in
    // the profile that follows the captured mode.
    const bool hd = state.range(1) == 1080;
    const int viewers = broadcast ? static_cast<int>(state.range(0)) : 1;
    for (auto _ : state) {
        netrig::Rig rig(viewers + 1);
        if (!rig.ok()) {
            state.SkipWithError("no rig");
            return;
        }
        std::vector<std::unique_ptr<PeerProcess>> copies;
        std::vector<std::string> identity(viewers + 1);
        for (int i = 0; i <= viewers; ++i) {
            copies.push_back(std::make_unique<PeerProcess>(rig.node(i).ns, peer_program()));
            if (i == viewers) {
                copies[i]->send("channels " + std::to_string(broadcast ? viewers : 4));
                copies[i]->send(hd ? "profile 0" : "profile 1");
            }
            copies[i]->send(std::string("start A 2 0 ") + (i == viewers ? "2" : "1"));
        }
        PeerProcess& streamer = *copies[viewers];
        for (int i = 0; i <= viewers; ++i) {
            const int at = copies[i]->wait_line("started 2 ", WAIT_MS);
            if (at < 0) {
                state.SkipWithError("no start");
                return;
            }
            identity[i] = PeerProcess::words(copies[i]->line(at))[2];
        }
        // Every streamer captures the broadcast's mode itself, so the
        // settings differ in their viewers alone.
        streamer.send(hd ? "source 1920 1080 30" : "source 768 448");
        for (auto& c : copies)
            c->send("online");
        std::vector<std::string> endpoint(viewers);
        for (int i = 0; i < viewers; ++i) {
            endpoint[i] = endpoint_of(*copies[i], identity[viewers]);
            if (endpoint[i].empty() || endpoint_of(streamer, identity[i]).empty()) {
                state.SkipWithError("no announcement");
                return;
            }
        }
        if (broadcast) {
            streamer.send("broadcast");
            if (streamer.wait_line("event 1411 ", WAIT_MS) < 0) {
                state.SkipWithError("no broadcast");
                return;
            }
        }
        // All but the last viewer first; the last one's bind is timed.
        double first_picture_ms = 0;
        for (int i = 0; i < viewers; ++i) {
            if (i == viewers - 1 && i > 0) {
                // The others play already: the encoder runs.
                for (int k = 0; k < i; ++k)
                    if (copies[k]->wait_line("event 140C ", WAIT_MS) < 0) {
                        tell_lines("viewer " + std::to_string(k), *copies[k]);
                        tell_lines("streamer", streamer);
                        state.SkipWithError("a viewer never played");
                        return;
                    }
            }
            const auto t0 = clock_type::now();
            copies[i]->send("bind " + identity[viewers] + " " + endpoint[i] + " " + channel_name(broadcast, i));
            if (i == viewers - 1) {
                if (copies[i]->wait_line("event 140C ", WAIT_MS) < 0) {
                    tell_lines("viewer " + std::to_string(i), *copies[i]);
                    tell_lines("streamer", streamer);
                    state.SkipWithError("no picture");
                    return;
                }
                first_picture_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
            }
        }
        for (int i = 0; i < viewers; ++i)
            if (copies[i]->wait_line("event 140C ", WAIT_MS) < 0) {
                tell_lines("viewer " + std::to_string(i), *copies[i]);
                tell_lines("streamer", streamer);
                state.SkipWithError("a viewer never played");
                return;
            }
        // The mode the last viewer receives, from its statistics.
        const int stats = copies[viewers - 1]->wait_line("event 1408 ", WAIT_MS);
        if (stats >= 0) {
            const auto w = PeerProcess::words(copies[viewers - 1]->line(stats));
            if (w.size() >= 8)
                state.SetLabel("viewer receives " + w[7]);
        }
        const size_t lines_before = streamer.lines().size();
        const long long before = cpu_ticks(streamer.pid());
        const auto t1 = clock_type::now();
        record_or_sleep(streamer.pid(), "streamer_" + std::to_string(broadcast ? viewers : 0));
        const long long after = cpu_ticks(streamer.pid());
        const double seconds = std::chrono::duration<double>(clock_type::now() - t1).count();
        const double cpu = 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                           seconds;
        // What the streamer sent over the window (its 0x1409 reports, each the
        // bits of one period summed over its viewers): a starved streamer
        // sends less, so its CPU is read against the bits it moved.
        const auto all = streamer.lines();
        double sent_bits = 0;
        for (size_t k = lines_before; k < all.size(); ++k)
            if (all[k].rfind("event 1409 ", 0) == 0) {
                const auto w = PeerProcess::words(all[k]);
                if (w.size() >= 6)
                    sent_bits += std::stod(w[4]) + std::stod(w[5]);
            }
        const double sent_mbit_s = sent_bits / 1e6 / seconds;
        state.counters["sent_mbit_s"] = sent_mbit_s;
        state.counters["cpu_pct_per_mbit_s"] = sent_mbit_s > 0 ? cpu / sent_mbit_s : 0;
        state.SetIterationTime(first_picture_ms / 1000.0);
        state.counters["streamer_cpu_pct"] = cpu;
        state.counters["streamer_rss_mb"] = rss_mb(streamer.pid());
        state.counters["first_picture_ms"] = first_picture_ms;
        state.counters["cpu_pct_per_viewer"] = cpu / viewers;
        for (auto& c : copies)
            c->send("quit");
        for (auto& c : copies)
            c->wait_exit(WAIT_MS);
    }
}

BENCHMARK(BM_streamer_with_viewers)
    ->ArgNames({"broadcast_viewers", "height"})
    ->Args({0, 448})
    ->Args({4, 448})
    ->Args({8, 448})
    ->Args({32, 448})
    ->Args({0, 1080})
    ->Args({8, 1080})
    ->Args({32, 1080})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
