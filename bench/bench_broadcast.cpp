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
// otherwise. The viewers' windows need an X display: run it under
// xvfb-run. VELMORA_BENCH_PEER names another engine peer program (an
// earlier build, compared in the same run); VELMORA_BENCH_PERF a folder for
// perf records of the streamer over each measured window. The streamer's
// threads and malloc's bytes in use follow its resident memory.
//
// The viewers receive as viewers on machines of their own would, yet cost
// this machine little: each is started with the peer program's "count",
// so its consumer takes every picture in whole and counts it there without
// decoding or drawing it. Decoding would not fit: 32 viewers of the 1080
// rows each take a third to over half a core to decode their picture, more
// than the 8 cores of the machine hold beside the streamer, and the
// starved viewers then fall to a few pictures a second and the streamer's
// figures describe the machine. Every row counts the same way (32 viewers
// at 768x448 and 8 at 1080 fit only on an idle machine, and the rows are
// compared with each other), so the streamer's figures never depend on
// the cores its viewers leave over. VELMORA_BENCH_DECODE=1 makes the
// viewers decode and draw again (each viewer's pictures are then the
// frames that reached its video sink), for a machine with the cores for
// them; viewers_decode says which way a run's viewers went (1 where every
// one decoded: that too where an earlier peer program does not know
// "count").
//
// Each viewer's pictures per second over the window are the whole pictures
// its consumer took; the slowest viewer and the mean are given, and the
// mean of the viewers' CPU (percent of one core) over the window. Then,
// in the same namespaces, the cost of the bytes alone: a plain sender (one
// connected UDP socket per viewer, a frame's datagrams of a whole segment
// each sent each 1/30 s in sendmmsg calls of 16, no encryption) moves the
// bit rate the streamer sent to
// the same viewers; its CPU over 5 s beside the streamer's says how close
// the streamer comes to what the kernel needs for the same flows.
//
// The pinned rows (BM_broadcast_pinned) give the streamer two processors of
// its own and its viewers the others (each copy's affinity, inherited from
// the thread that starts it; the plain sender's threads the same way): a
// broadcast of 1, 4, 8, 16 and 32 viewers of the 768x448 picture in profile
// 1 and of a 1024x576@30 one in the profile that follows the captured mode.
// They need at least 4 processors and say so otherwise. A row whose slowest
// viewer counted fewer than 28 pictures a second is marked starved (its
// label, the counter starved): it says nothing of the streamer's cost and
// gives no ratio. The others give the streamer's CPU and resident memory
// over the one-viewer row of their size (cpu_over_one_viewer,
// rss_mb_per_added_viewer), and what the added viewers cost it beside what
// they cost the plain sender (added_cpu_pct, added_plain_cpu_pct).
//
// Two rows follow the streamer's memory instead: viewers killed one after
// the other (streamer_killed_viewers) and a viewer's point-to-point binding
// made and ended 40 times (streamer_bind_cycles); each says so above it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_peer_program.h"
#include "net/channel_flow.h"
#include "net/segment.h"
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

// The count of frames copy p's video sinks took, and when (us), or
// {-1, 0} without an answer. A copy that did not answer the "frames" it was
// given before its start (an earlier peer program without the command:
// commands are answered in order, and it has started since) is not asked.
std::pair<long long, long long> frames_now(PeerProcess& p)
{
    if (p.wait_line("frames ", 0) < 0)
        return {-1, 0};
    const size_t from = p.lines().size();
    p.send("frames");
    const int at = p.wait_line("frames ", WAIT_MS, from);
    if (at < 0)
        return {-1, 0};
    const auto w = PeerProcess::words(p.line(at));
    if (w.size() < 3)
        return {-1, 0};
    return {std::stoll(w[1]), std::stoll(w[2])};
}

constexpr int PLAIN_PORT = 47001;
// The datagrams the streamer sends: whole segments of a flow channel.
constexpr size_t PLAIN_DATAGRAM = NETSTREAM_SEGMENT_MAX_SIZE;

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The processors of the pinned rows: the streamer's two and the viewers'.
struct processor_split {
    cpu_set_t streamer, viewers;
};

// The last two processors this process may use for the streamer, the rest
// for the viewers; false with fewer than 4.
bool split_processors(processor_split* out)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 4)
        return false;
    CPU_ZERO(&out->streamer);
    CPU_ZERO(&out->viewers);
    int streamer = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (streamer < 2) {
            CPU_SET(cpu, &out->streamer);
            ++streamer;
        } else {
            CPU_SET(cpu, &out->viewers);
        }
    }
    return true;
}

// The calling thread runs on `cpus` while it lives (nothing when null), and
// what it starts meanwhile inherits them: a copy forked then keeps them.
class pinned_thread {
public:
    explicit pinned_thread(const cpu_set_t* cpus)
    {
        if (!cpus)
            return;
        pinned_ = sched_getaffinity(0, sizeof before_, &before_) == 0 && sched_setaffinity(0, sizeof *cpus, cpus) == 0;
    }
    ~pinned_thread()
    {
        if (pinned_)
            sched_setaffinity(0, sizeof before_, &before_);
    }
    pinned_thread(const pinned_thread&) = delete;
    pinned_thread& operator=(const pinned_thread&) = delete;

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// The plain sender's CPU (percent of one core) moving mbit_s in all, split
// evenly over one UDP flow to each viewer node, from node `from` of the rig,
// 30 frames a second in datagrams of a whole segment, handed to the kernel
// as the flow channel hands its groups (sendmmsg, NETSTREAM_FLOW_BATCH at a
// time); measured over 5 s after 1 s of warm-up. With split, the sender runs
// on the streamer's processors and the receivers on the viewers'. -1 when a
// socket could not be made.
double plain_sender_cpu(const netrig::Rig& rig, int from, int viewers, double mbit_s, const processor_split* split)
{
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<netrig::NetnsThread>> sinks;
    for (int i = 0; i < viewers; ++i)
        sinks.push_back(std::make_unique<netrig::NetnsThread>(rig.node(i).ns, [&stop, split] {
            if (split)
                sched_setaffinity(0, sizeof split->viewers, &split->viewers);
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(PLAIN_PORT);
            timeval tv{0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (fd >= 0)
                    close(fd);
                return;
            }
            char buffer[2048];
            while (!stop.load())
                (void)recv(fd, buffer, sizeof buffer, 0);
            close(fd);
        }));
    double cpu = -1;
    netrig::NetnsThread sender(rig.node(from).ns, [&] {
        if (split)
            sched_setaffinity(0, sizeof split->streamer, &split->streamer);
        std::vector<int> fds;
        for (int i = 0; i < viewers; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(PLAIN_PORT);
            a.sin_addr.s_addr = rig.node(i).address_be;
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (fd >= 0)
                    close(fd);
                break;
            }
            fds.push_back(fd);
        }
        if (static_cast<int>(fds.size()) == viewers) {
            const size_t frame_bytes = static_cast<size_t>(mbit_s * 1e6 / 8.0 / 30.0 / viewers);
            std::vector<char> payload(PLAIN_DATAGRAM, 'x');
            iovec pieces[NETSTREAM_FLOW_BATCH];
            mmsghdr batch[NETSTREAM_FLOW_BATCH];
            const auto period = std::chrono::microseconds(1000000 / 30);
            auto next = clock_type::now();
            const auto measure_from = next + std::chrono::seconds(1);
            const auto end = measure_from + std::chrono::seconds(5);
            double cpu_from = 0;
            bool measuring = false;
            while (clock_type::now() < end) {
                if (!measuring && clock_type::now() >= measure_from) {
                    measuring = true;
                    cpu_from = thread_cpu_seconds();
                }
                for (int fd : fds) {
                    for (size_t sent = 0; sent < frame_bytes;) {
                        unsigned n = 0;
                        for (; n < NETSTREAM_FLOW_BATCH && sent < frame_bytes; ++n) {
                            pieces[n] = {payload.data(), std::min(PLAIN_DATAGRAM, frame_bytes - sent)};
                            batch[n] = {};
                            batch[n].msg_hdr.msg_iov = &pieces[n];
                            batch[n].msg_hdr.msg_iovlen = 1;
                            sent += pieces[n].iov_len;
                        }
                        (void)sendmmsg(fd, batch, n, 0);
                    }
                }
                next += period;
                std::this_thread::sleep_until(next);
            }
            cpu = 100.0 * (thread_cpu_seconds() - cpu_from) / 5.0;
        }
        for (int fd : fds)
            close(fd);
    });
    sender.join();
    stop = true;
    for (auto& t : sinks)
        t->join();
    return cpu;
}

// The one-viewer broadcast of each picture size in the pinned rows: its
// streamer's CPU and resident size, once it ran unstarved.
struct one_viewer_row {
    double cpu_pct = 0, rss_mb = 0, plain_cpu_pct = 0;
};
std::map<int64_t, one_viewer_row>& one_viewer_rows()
{
    static std::map<int64_t, one_viewer_row> rows;
    return rows;
}

// Fewer pictures a second than this at the slowest viewer: starved.
constexpr double STARVED_FPS = 28;

// viewers == 0: one point-to-point viewer; else a broadcast to that many.
// height 448: the 768x448 test picture in profile 1; 576 and 1080: a
// 1024x576@30 or 1920x1080@30 one in the profile that follows the captured
// mode. With split, the streamer runs on its two processors, the viewers on
// theirs.
void streamer_rows(benchmark::State& state, int64_t broadcast_viewers, int64_t height, const processor_split* split)
{
    const bool broadcast = broadcast_viewers > 0;
    const int viewers = broadcast ? static_cast<int>(broadcast_viewers) : 1;
    const std::string source = height == 1080  ? "source 1920 1080 30"
                               : height == 576 ? "source 1024 576 30"
                                               : "source 768 448";
    for (auto _ : state) {
        netrig::Rig rig(viewers + 1);
        if (!rig.ok()) {
            state.SkipWithError("no rig");
            return;
        }
        std::vector<std::unique_ptr<PeerProcess>> copies;
        std::vector<std::string> identity(viewers + 1);
        const char* decode = std::getenv("VELMORA_BENCH_DECODE");
        const bool viewers_decode = decode && std::string(decode) == "1";
        for (int i = 0; i <= viewers; ++i) {
            {
                const pinned_thread pin(split ? (i == viewers ? &split->streamer : &split->viewers) : nullptr);
                copies.push_back(std::make_unique<PeerProcess>(rig.node(i).ns, engine_peer_program()));
            }
            if (i < viewers && !viewers_decode)
                copies[i]->send("count");
            if (i < viewers)
                copies[i]->send("frames"); // counts the pictures from now on
            if (i == viewers) {
                copies[i]->send("channels " + std::to_string(broadcast ? viewers : 4));
                copies[i]->send(height == 448 ? "profile 1" : "profile 0");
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
        // Commands are answered in order: a viewer that has started without
        // answering "count" decodes.
        int decoding = 0;
        for (int i = 0; i < viewers; ++i)
            decoding += viewers_decode || copies[i]->wait_line("count ", 0) < 0 ? 1 : 0;
        state.counters["viewers_decode"] = static_cast<double>(decoding) / viewers;
        // Every streamer captures the broadcast's mode itself, so the
        // settings differ in their viewers alone.
        streamer.send(source);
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
        std::vector<std::pair<long long, long long>> drawn_before(viewers);
        for (int i = 0; i < viewers; ++i)
            drawn_before[i] = frames_now(*copies[i]);
        std::vector<long long> viewer_ticks(viewers);
        for (int i = 0; i < viewers; ++i)
            viewer_ticks[i] = cpu_ticks(copies[i]->pid());
        const size_t lines_before = streamer.lines().size();
        const long long before = cpu_ticks(streamer.pid());
        const auto t1 = clock_type::now();
        record_or_sleep(streamer.pid(), "streamer_" + std::to_string(broadcast ? viewers : 0));
        const long long after = cpu_ticks(streamer.pid());
        long long viewer_ticks_sum = 0;
        for (int i = 0; i < viewers; ++i)
            viewer_ticks_sum += cpu_ticks(copies[i]->pid()) - viewer_ticks[i];
        const double seconds = std::chrono::duration<double>(clock_type::now() - t1).count();
        double slowest_fps = -1, fps_sum = 0;
        for (int i = 0; i < viewers; ++i) {
            const auto now = frames_now(*copies[i]);
            const double fps = now.first < 0 || drawn_before[i].first < 0 || now.second <= drawn_before[i].second
                                   ? 0
                                   : 1e6 * static_cast<double>(now.first - drawn_before[i].first) /
                                         static_cast<double>(now.second - drawn_before[i].second);
            fps_sum += fps;
            slowest_fps = slowest_fps < 0 ? fps : std::min(slowest_fps, fps);
        }
        const double cpu = 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                           seconds;
        // What the streamer sent over the window (a broadcast's 0x1409
        // reports, each the bits of one period summed over its viewers; the
        // point-to-point binding's own 0x1408 reports): a starved streamer
        // sends less, so its CPU is read against the bits it moved.
        const auto all = streamer.lines();
        double sent_bits = 0;
        for (size_t k = lines_before; k < all.size(); ++k) {
            const auto w = PeerProcess::words(all[k]);
            if (broadcast && w.size() >= 6 && w[0] == "event" && w[1] == "1409")
                sent_bits += std::stod(w[4]) + std::stod(w[5]);
            if (!broadcast && w.size() >= 5 && w[0] == "event" && w[1] == "1408")
                sent_bits += std::stod(w[3]) + std::stod(w[4]);
        }
        const double sent_mbit_s = sent_bits / 1e6 / seconds;
        state.counters["sent_mbit_s"] = sent_mbit_s;
        state.counters["cpu_pct_per_mbit_s"] = sent_mbit_s > 0 ? cpu / sent_mbit_s : 0;
        state.SetIterationTime(first_picture_ms / 1000.0);
        state.counters["streamer_cpu_pct"] = cpu;
        state.counters["streamer_rss_mb"] = rss_mb(streamer.pid());
        // Where the streamer's memory is: its threads and malloc's bytes in
        // use ("heap <rss kB> <threads> <arenas> <in use> <from system>").
        const size_t heap_from = streamer.lines().size();
        streamer.send("heap");
        const int heap_at = streamer.wait_line("heap ", WAIT_MS, heap_from);
        if (heap_at >= 0) {
            const auto w = PeerProcess::words(streamer.line(heap_at));
            if (w.size() >= 6) {
                state.counters["streamer_threads"] = std::stod(w[2]);
                state.counters["malloc_in_use_mb"] = std::stod(w[4]) / 1048576.0;
            }
        }
        state.counters["first_picture_ms"] = first_picture_ms;
        state.counters["cpu_pct_per_viewer"] = cpu / viewers;
        state.counters["viewer_fps_min"] = slowest_fps;
        state.counters["viewer_fps_mean"] = fps_sum / viewers;
        // What a viewer took meanwhile: the cores the viewers leave the
        // streamer on this machine.
        state.counters["viewer_cpu_pct_mean"] = 100.0 * static_cast<double>(viewer_ticks_sum) /
                                                static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds / viewers;
        for (auto& c : copies)
            c->send("quit");
        for (auto& c : copies)
            c->wait_exit(WAIT_MS);
        // The bytes alone, the same flows from the same namespace.
        const double plain = plain_sender_cpu(rig, viewers, viewers, sent_mbit_s, split);
        state.counters["plain_sender_cpu_pct"] = plain;
        state.counters["streamer_over_plain"] = plain > 0 ? cpu / plain : 0;
        if (!split)
            continue;
        // The streamer's cost over the one-viewer broadcast of its size,
        // where neither starved.
        const bool starved = slowest_fps < STARVED_FPS;
        state.counters["starved"] = starved ? 1 : 0;
        const double rss = state.counters["streamer_rss_mb"];
        if (starved) {
            state.SetLabel("starved: the slowest viewer counted " + std::to_string(static_cast<int>(slowest_fps)) +
                           " pictures a second");
            continue;
        }
        if (viewers == 1) {
            one_viewer_rows()[height] = {cpu, rss, plain};
            continue;
        }
        const auto one = one_viewer_rows().find(height);
        if (one != one_viewer_rows().end() && one->second.cpu_pct > 0) {
            state.counters["cpu_over_one_viewer"] = cpu / one->second.cpu_pct;
            // What the added viewers cost the streamer beside what they cost
            // the plain sender: the kernel's share of it is in both.
            state.counters["added_cpu_pct"] = cpu - one->second.cpu_pct;
            state.counters["added_plain_cpu_pct"] = plain - one->second.plain_cpu_pct;
            state.counters["rss_mb_per_added_viewer"] = (rss - one->second.rss_mb) / (viewers - 1);
        }
    }
}

void BM_streamer_with_viewers(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    streamer_rows(state, state.range(0), state.range(1), nullptr);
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

// The streamer on two processors of its own, its viewers on the others.
void BM_broadcast_pinned(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    processor_split split;
    if (!split_processors(&split)) {
        state.SkipWithError("needs at least 4 processors: two of the streamer's own, the others for its viewers");
        return;
    }
    streamer_rows(state, state.range(0), state.range(1), &split);
}

BENCHMARK(BM_broadcast_pinned)
    ->ArgNames({"broadcast_viewers", "height"})
    ->ArgsProduct({{1, 4, 8, 16, 32}, {448, 576}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The streamer's memory, ("heap <rss kB> <threads> <arenas> <in use> <from
// system>") as it reports it: resident MB, arenas, malloc's bytes in use and
// held from the system in MB. Empty when it did not answer.
struct heap_reading {
    double rss_mb = 0, in_use_mb = 0, held_mb = 0, arenas = 0;
};
bool read_heap(PeerProcess& p, heap_reading* out)
{
    const size_t from = p.lines().size();
    p.send("heap");
    const int at = p.wait_line("heap ", WAIT_MS, from);
    if (at < 0)
        return false;
    const auto w = PeerProcess::words(p.line(at));
    if (w.size() < 6)
        return false;
    out->rss_mb = std::stod(w[1]) / 1024.0;
    out->arenas = std::stod(w[3]);
    out->in_use_mb = std::stod(w[4]) / 1048576.0;
    out->held_mb = std::stod(w[5]) / 1048576.0;
    return true;
}

double peak_mb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A broadcast of 768x448 to four counting viewers, the last of which is
// killed (SIGKILL) eight times, each time once the others and it play, and
// a new copy binds its channel again once the streamer has released the
// vanished viewer's binding: the streamer's resident memory before the
// first kill, at its peak (VmHWM) and after the eighth viewer's binding,
// with malloc's arenas and bytes in use and held. The target: after within
// 20 MB of before.
void BM_streamer_killed_viewers(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    constexpr int VIEWERS = 4;
    constexpr int KILLED = VIEWERS - 1;
    constexpr int KILLS = 8;
    for (auto _ : state) {
        netrig::Rig rig(VIEWERS + 1);
        if (!rig.ok()) {
            state.SkipWithError("no rig");
            return;
        }
        std::vector<std::unique_ptr<PeerProcess>> copies;
        std::vector<std::string> identity(VIEWERS + 1);
        const auto start_copy = [&](int i) {
            copies[i] = std::make_unique<PeerProcess>(rig.node(i).ns, engine_peer_program());
            if (i < VIEWERS) {
                copies[i]->send("count");
            } else {
                copies[i]->send("channels " + std::to_string(VIEWERS));
                copies[i]->send("profile 1");
            }
            copies[i]->send(std::string("start A 2 0 ") + (i == VIEWERS ? "2" : "1"));
        };
        const auto started = [&](int i) {
            const int at = copies[i]->wait_line("started 2 ", WAIT_MS);
            if (at >= 0)
                identity[i] = PeerProcess::words(copies[i]->line(at))[2];
            return at >= 0;
        };
        // Viewer i binds channel i once it sees the streamer, and plays.
        const auto bind_and_play = [&](int i) {
            const std::string endpoint = endpoint_of(*copies[i], identity[VIEWERS]);
            if (endpoint.empty())
                return false;
            copies[i]->send("bind " + identity[VIEWERS] + " " + endpoint + " " + channel_name(true, i));
            return copies[i]->wait_line("event 140C ", WAIT_MS) >= 0;
        };
        // The streamer's totals count n viewers (from line `from` on).
        const auto totals = [&](int n, size_t from) {
            PeerProcess& s = *copies[VIEWERS];
            for (;;) {
                const int at = s.wait_line("event 1409 ", WAIT_MS, from);
                if (at < 0)
                    return false;
                const auto w = PeerProcess::words(s.line(at));
                if (w.size() >= 4 && w[3] == std::to_string(n))
                    return true;
                from = static_cast<size_t>(at) + 1;
            }
        };
        copies.resize(VIEWERS + 1);
        for (int i = 0; i <= VIEWERS; ++i)
            start_copy(i);
        for (int i = 0; i <= VIEWERS; ++i)
            if (!started(i)) {
                state.SkipWithError("no start");
                return;
            }
        PeerProcess& streamer = *copies[VIEWERS];
        streamer.send("source 768 448");
        for (auto& c : copies)
            c->send("online");
        streamer.send("broadcast");
        if (streamer.wait_line("event 1411 ", WAIT_MS) < 0) {
            state.SkipWithError("no broadcast");
            return;
        }
        for (int i = 0; i < VIEWERS; ++i)
            if (!bind_and_play(i)) {
                tell_lines("viewer " + std::to_string(i), *copies[i]);
                state.SkipWithError("a viewer never played");
                return;
            }
        if (!totals(VIEWERS, 0)) {
            state.SkipWithError("the totals never counted every viewer");
            return;
        }
        heap_reading before, after;
        if (!read_heap(streamer, &before)) {
            state.SkipWithError("no heap reading");
            return;
        }
        // Per kill, from the reading just before it: the most the bytes in
        // use and the resident size rose while the vanished viewer was still
        // bound, and the resident size once its binding was released; their
        // means over the kills.
        double quiet_in_use_mb = 0, quiet_rss_mb = 0, released_rss_mb = 0;
        for (int k = 0; k < KILLS; ++k) {
            heap_reading at_kill;
            if (!read_heap(streamer, &at_kill)) {
                state.SkipWithError("no heap reading");
                return;
            }
            double kill_in_use = 0, kill_rss = 0;
            size_t from = streamer.lines().size();
            copies[KILLED]->kill_now();
            // Until its binding is released, once a second as the totals
            // come: what the streamer allocates for the vanished viewer.
            for (bool released = false; !released;) {
                const int at = streamer.wait_line("event 1409 ", WAIT_MS, from);
                if (at < 0) {
                    tell_lines("streamer", streamer);
                    state.SkipWithError("the vanished viewer's binding stayed");
                    return;
                }
                from = static_cast<size_t>(at) + 1;
                const auto w = PeerProcess::words(streamer.line(at));
                released = w.size() >= 4 && w[3] == std::to_string(VIEWERS - 1);
                heap_reading now;
                if (read_heap(streamer, &now)) {
                    if (released) {
                        released_rss_mb += (now.rss_mb - at_kill.rss_mb) / KILLS;
                    } else {
                        kill_in_use = std::max(kill_in_use, now.in_use_mb - at_kill.in_use_mb);
                        kill_rss = std::max(kill_rss, now.rss_mb - at_kill.rss_mb);
                    }
                }
            }
            quiet_in_use_mb += kill_in_use / KILLS;
            quiet_rss_mb += kill_rss / KILLS;
            if (k == KILLS - 1)
                break;
            const size_t again = streamer.lines().size();
            start_copy(KILLED);
            if (!started(KILLED)) {
                state.SkipWithError("no start again");
                return;
            }
            copies[KILLED]->send("online");
            if (!bind_and_play(KILLED) || !totals(VIEWERS, again)) {
                tell_lines("viewer", *copies[KILLED]);
                state.SkipWithError("a new viewer never played");
                return;
            }
        }
        if (!read_heap(streamer, &after)) {
            state.SkipWithError("no heap reading");
            return;
        }
        state.counters["rss_before_mb"] = before.rss_mb;
        state.counters["rss_peak_mb"] = peak_mb(streamer.pid());
        state.counters["rss_after_mb"] = after.rss_mb;
        state.counters["growth_mb"] = after.rss_mb - before.rss_mb;
        state.counters["kill_quiet_in_use_rise_mb"] = quiet_in_use_mb;
        state.counters["kill_quiet_rss_rise_mb"] = quiet_rss_mb;
        state.counters["kill_released_rss_rise_mb"] = released_rss_mb;
        state.counters["arenas_before"] = before.arenas;
        state.counters["arenas_after"] = after.arenas;
        state.counters["malloc_in_use_before_mb"] = before.in_use_mb;
        state.counters["malloc_in_use_after_mb"] = after.in_use_mb;
        state.counters["malloc_held_before_mb"] = before.held_mb;
        state.counters["malloc_held_after_mb"] = after.held_mb;
        // The last viewer killed has ended already.
        copies[KILLED].reset();
        for (auto& c : copies)
            if (c)
                c->send("quit");
        for (auto& c : copies)
            if (c)
                c->wait_exit(WAIT_MS);
    }
}

BENCHMARK(BM_streamer_killed_viewers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One viewer binds the streamer's point-to-point channel (768x448, profile
// 1), plays and unbinds, 40 times, as a user opens and closes the video
// window: the streamer's memory before the first binding, after 5 and after
// 40 cycles, at its peak (VmHWM), with malloc's arenas and bytes in use and
// held after 5 and 40. The target: after 40 within 50 MB of after 5.
void BM_streamer_bind_cycles(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root");
        return;
    }
    constexpr int CYCLES = 40;
    constexpr int EARLY = 5;
    for (auto _ : state) {
        netrig::Rig rig(2);
        if (!rig.ok()) {
            state.SkipWithError("no rig");
            return;
        }
        PeerProcess viewer(rig.node(0).ns, engine_peer_program());
        PeerProcess streamer(rig.node(1).ns, engine_peer_program());
        viewer.send("count");
        streamer.send("profile 1");
        viewer.send("start A 2 0 1");
        streamer.send("start A 2 0 2");
        const int v_at = viewer.wait_line("started 2 ", WAIT_MS);
        const int s_at = streamer.wait_line("started 2 ", WAIT_MS);
        if (v_at < 0 || s_at < 0) {
            state.SkipWithError("no start");
            return;
        }
        const std::string viewer_id = PeerProcess::words(viewer.line(v_at))[2];
        const std::string streamer_id = PeerProcess::words(streamer.line(s_at))[2];
        streamer.send("source 768 448");
        viewer.send("online");
        streamer.send("online");
        const std::string endpoint = endpoint_of(viewer, streamer_id);
        if (endpoint.empty() || endpoint_of(streamer, viewer_id).empty()) {
            state.SkipWithError("no announcement");
            return;
        }
        heap_reading before, early, after;
        if (!read_heap(streamer, &before)) {
            state.SkipWithError("no heap reading");
            return;
        }
        for (int cycle = 0; cycle < CYCLES; ++cycle) {
            const size_t v_from = viewer.lines().size();
            const size_t s_from = streamer.lines().size();
            viewer.send("bind " + streamer_id + " " + endpoint + " " + channel_name(false, 0));
            if (viewer.wait_line("event 140C ", WAIT_MS, v_from) < 0) {
                tell_lines("viewer", viewer);
                state.SkipWithError("no picture");
                return;
            }
            viewer.send("unbind " + streamer_id + " " + endpoint);
            // Each side's final event comes once its record is free.
            if (viewer.wait_line("event 1405 ", WAIT_MS, v_from) < 0 ||
                streamer.wait_line("event 1405 ", WAIT_MS, s_from) < 0) {
                tell_lines("streamer", streamer);
                state.SkipWithError("the binding did not close");
                return;
            }
            if (cycle + 1 == EARLY && !read_heap(streamer, &early)) {
                state.SkipWithError("no heap reading");
                return;
            }
        }
        if (!read_heap(streamer, &after)) {
            state.SkipWithError("no heap reading");
            return;
        }
        state.counters["rss_before_mb"] = before.rss_mb;
        state.counters["rss_after_5_mb"] = early.rss_mb;
        state.counters["rss_after_40_mb"] = after.rss_mb;
        state.counters["rss_peak_mb"] = peak_mb(streamer.pid());
        state.counters["growth_5_to_40_mb"] = after.rss_mb - early.rss_mb;
        state.counters["arenas_after_5"] = early.arenas;
        state.counters["arenas_after_40"] = after.arenas;
        state.counters["malloc_in_use_after_5_mb"] = early.in_use_mb;
        state.counters["malloc_in_use_after_40_mb"] = after.in_use_mb;
        state.counters["malloc_held_after_5_mb"] = early.held_mb;
        state.counters["malloc_held_after_40_mb"] = after.held_mb;
        viewer.send("quit");
        streamer.send("quit");
        viewer.wait_exit(WAIT_MS);
        streamer.wait_exit(WAIT_MS);
    }
}

BENCHMARK(BM_streamer_bind_cycles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
