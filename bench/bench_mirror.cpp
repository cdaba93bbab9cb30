// A 1080p30 screen mirror between two namespaces over one veth, measured as
// a user sees it: the streamer's X screen (an Xvfb of its own, 1920x1080)
// shows text scrolling over most of it, painted 61 times a second with the
// time of each painting stamped in the top left corner (screen_painter.h:
// off the capture's 60, the stamp's age at a grab drifts through all its
// values within each binding, instead of a constant that changes from one
// binding to the next);
// viewer A binds streamer B (both the engine peer program, the streamer
// capturing that screen through the engine's screen source) and shows the
// picture 1:1 in a 1920x1080 window on a second Xvfb, where the stamp is
// read back as the sink takes each frame (frame_stamp.h). Beside it, in the
// same run, a plain GStreamer RTP reference between the same namespaces:
// ximagesrc of the same screen at 30/1, x264enc with the engine's encoder
// properties as they were at the end of its run, rtph264pay, udpsink;
// udpsrc (4 MiB buffer), rtph264depay, h264parse, avdec_h264 with the
// consumer decoder's properties, videoconvert, ximagesink.
//
// Rows (first argument): the engine (0); the reference drawing at once,
// sync=false (1); the reference drawing by the arrival times with the
// engine's presentation delay, sync=true and ts-offset 66 ms (2). Second
// argument: 0, or 1 % random loss (nftables numgen drop rules on the UDP
// output of both namespaces). Per row, over WINDOW frames after WARMUP:
//   e2e_ms_p50/p95/p99   painted to drawn (the push into the sink returned)
//   net_ms_p50, dec_ms_p50, sink_ms_p50
//                        painted to whole at the decoder's input, decoder
//                        input to the sink, at the sink to drawn
//   fps                  complete pictures drawn (readable stamp) per second
//   freeze_ms            longest time between two pictures drawn
//   kbps                 bits per second leaving the streamer's namespace
//   asked_kbps           the engine encoder's bit rate at the end of the row
//   grab/pass/encin/encout/appsink_ms_p50
//                        the engine's steps on the streamer, each from the
//                        painting: grabbed by ximagesrc, passed by the
//                        live-rate element, into the encoder (after the
//                        conversion), out of it, into the provider's appsink
//   appsrc_ms_p50        painted to out of the viewer's consumer appsrc (the
//                        frame came whole out of the network); the flow
//                        channel's pacing, the datagrams and the reassembly
//                        are the difference to appsink_ms_p50
//   parse_ms_p50         out of the appsrc to the decoder's input
//   appsrc_queued        median buffers left in the viewer's appsrc as each
//                        frame left it (a standing queue there)
//   grabs_per_s          frames grabbed from the screen per second
//   liverate_in_per_s, passed_per_s, encin_per_s, encout_per_s, appsink_per_s
//                        the streamer's video frames per second into the
//                        live-rate element (what the leaky queue after the
//                        grab let through), out of it, into and out of the
//                        encoder; into the provider's appsink only those
//                        followed there from their stamp's grab
//   appsrc_per_s         the viewer's frames per second out of its appsrc
//   first_ms             the viewer's 0x3400 (the reference: the sender's
//                        start) to the first picture
//   first_e2e_ms         painted to drawn of that first picture
//   first_enc_ms         the bind to the streamer's first encoded video
//                        sample (the engine row; on stderr with the other
//                        steps from the bind to the first picture)
//   cpu_viewer, cpu_streamer  % of one processor over the window (/proc)
//   load1                the machine's one-minute load average at the end
// The streamer (and its screen's X server) runs on processors 0 and 1, the
// viewer (and its window's X server) on 2 and 3; VELMORA_BENCH_FIRST_CPU=n
// moves the four to n to n + 3 (so that another run can have 0 to 3). The
// reference rows take
// the engine row's properties: run them together. Five bindings:
// --benchmark_repetitions=5. Needs root and Xvfb; skipped otherwise.
// VELMORA_BENCH_PEER names another engine peer program (an earlier build)
// that every row runs instead of this build's, to compare the two.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine_peer_program.h"
#include "node_fixture.h"
#include "peer/peer_process.h"
#include "rig/netns_rig.h"

namespace {

using peerproc::PeerProcess;

constexpr int WARMUP = 60, WINDOW = 450;
constexpr int WAIT_MS = 30000;

// An Xvfb of 1920x1080 on two processors; its display name once it is up.
class xserver {
public:
    explicit xserver(int first_cpu)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            cpu_set_t two;
            CPU_ZERO(&two);
            CPU_SET(first_cpu, &two);
            CPU_SET(first_cpu + 1, &two);
            sched_setaffinity(0, sizeof two, &two);
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes its display number once it listens, and its newline in
        // a second write: a pipe closed between the two is a fatal error to
        // it, so the line is read whole.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (pid_ > 0 && line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            char part[16];
            ssize_t got = 0;
            if (left.count() <= 0 || (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR))
                break;
            if ((p.revents & (POLLIN | POLLHUP)) && (got = read(fds[0], part, sizeof part)) <= 0)
                break;
            line.append(part, got > 0 ? static_cast<size_t>(got) : 0);
        }
        if (line.find('\n') != std::string::npos)
            name_ = ":" + std::to_string(std::atoi(line.c_str()));
        close(fds[0]);
    }
    ~xserver()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The first of the four processors the run takes (VELMORA_BENCH_FIRST_CPU).
int first_cpu_of_run()
{
    const char* text = std::getenv("VELMORA_BENCH_FIRST_CPU");
    return text ? std::atoi(text) : 0;
}

void pin(const PeerProcess& p, int first_cpu)
{
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(first_cpu, &two);
    CPU_SET(first_cpu + 1, &two);
    sched_setaffinity(p.pid(), sizeof two, &two);
}

// Bytes sent by the non-loopback interfaces of a namespace.
double sent_bytes(const std::string& ns)
{
    std::string out;
    if (!netrig::run_command({"ip", "netns", "exec", ns, "cat", "/proc/net/dev"}, &out))
        return -1;
    std::istringstream in(out);
    std::string line;
    double total = 0;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.find("lo:") != std::string::npos)
            continue;
        std::istringstream fields(line.substr(colon + 1));
        double v[9] = {};
        for (double& x : v)
            fields >> x;
        total += v[8];
    }
    return total;
}

// 1 % of the UDP datagrams each namespace sends, dropped at random.
bool lossy(const netrig::Rig& rig)
{
    for (int i = 0; i < 2; ++i) {
        const std::string& ns = rig.node(i).ns;
        if (!netrig::run_command({"ip", "netns", "exec", ns, "nft", "add table inet loss"}) ||
            !netrig::run_command({"ip", "netns", "exec", ns, "nft",
                                  "add chain inet loss out { type filter hook output priority 0 ; }"}) ||
            !netrig::run_command({"ip", "netns", "exec", ns, "nft",
                                  "add rule inet loss out meta l4proto udp numgen random mod 100 < 1 drop"}))
            return false;
    }
    return true;
}

double load1()
{
    std::ifstream f("/proc/loadavg");
    double v = -1;
    f >> v;
    return v;
}

// The properties the engine's encoder and decoder ran with.
std::string encoder_size = "1920 1080", encoder_properties, decoder_properties;

struct frame_line {
    double captured, received, decoded, drawn, pushed; // us; pushed 0 without an appsrc
};

std::vector<frame_line> frames_of(PeerProcess& p, size_t from)
{
    std::vector<frame_line> out;
    const auto lines = p.lines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind("frame ", 0) != 0)
            continue;
        const auto w = PeerProcess::words(lines[i]);
        if (w.size() == 6)
            out.push_back({std::stod(w[1]), std::stod(w[2]), std::stod(w[3]), std::stod(w[4]), std::stod(w[5])});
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
bool measure(benchmark::State& state, PeerProcess& viewer, PeerProcess& streamer, size_t from, double started_us,
             const std::string& streamer_ns)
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
    answer(streamer, "stages", "stages "); // the steps are counted from here
    answer(viewer, "stages", "stages ");
    const cpu_mark v0 = cpu_of(viewer), s0 = cpu_of(streamer);
    const double bytes0 = sent_bytes(streamer_ns);
    const auto t0 = std::chrono::steady_clock::now();
    const bool whole = wait_frames(viewer, window_from, WINDOW, WINDOW * 100);
    const double bytes1 = sent_bytes(streamer_ns);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const cpu_mark v1 = cpu_of(viewer), s1 = cpu_of(streamer);
    const auto stages = answer(streamer, "stages", "stages ");
    const auto viewer_stages = answer(viewer, "stages", "stages ");
    state.counters["kbps"] = bytes0 >= 0 && bytes1 >= bytes0 ? (bytes1 - bytes0) * 8 / 1000 / seconds : -1;
    state.counters["load1"] = load1();
    const auto frames = frames_of(viewer, window_from);
    if (!whole && frames.size() < 2) {
        state.SkipWithError("the picture stopped");
        return false;
    }
    std::vector<double> e2e, net, dec, sink, pushed, parse;
    double freeze = 0;
    for (size_t i = 1; i < frames.size(); ++i)
        freeze = std::max(freeze, (frames[i].drawn - frames[i - 1].drawn) / 1000.0);
    state.counters["freeze_ms"] = freeze;
    for (const frame_line& f : frames) {
        e2e.push_back((f.drawn - f.captured) / 1000.0);
        if (f.received > 0) {
            net.push_back((f.received - f.captured) / 1000.0);
            dec.push_back((f.decoded - f.received) / 1000.0);
        }
        sink.push_back((f.drawn - f.decoded) / 1000.0);
        if (f.pushed > 0 && f.received > 0) {
            pushed.push_back((f.pushed - f.captured) / 1000.0);
            parse.push_back((f.received - f.pushed) / 1000.0);
        }
    }
    state.counters["e2e_ms_p50"] = quantile(e2e, 0.5);
    state.counters["e2e_ms_p95"] = quantile(e2e, 0.95);
    state.counters["e2e_ms_p99"] = quantile(e2e, 0.99);
    state.counters["net_ms_p50"] = quantile(net, 0.5);
    state.counters["dec_ms_p50"] = quantile(dec, 0.5);
    state.counters["sink_ms_p50"] = quantile(sink, 0.5);
    // The steps of the engine's frames, each from the painting: grabbed,
    // passed by the live-rate element, into and out of the encoder, into the
    // provider's appsink (the streamer), out of the consumer's appsrc (the
    // viewer: whole out of the network), and the appsrc to the decoder.
    // An earlier build's peer (VELMORA_BENCH_PEER) answers the first nine
    // words only, without the counts.
    if (stages.size() >= 9 && stages[1] != "0") {
        const char* names[] = {"grab_ms_p50", "pass_ms_p50", "encin_ms_p50", "encout_ms_p50", "appsink_ms_p50"};
        for (size_t i = 0; i < 5; ++i)
            state.counters[names[i]] = std::stod(stages[3 + i]) / 1000.0;
    }
    // The frames a second at each step, to find where pictures are given up:
    // the leaky queue before the live-rate element keeps the newest grab
    // only, the live-rate element passes at most the encoder's rate.
    if (stages.size() >= 9) {
        state.counters["grabs_per_s"] = std::stod(stages[2]) / seconds;
        state.counters["appsink_per_s"] = std::stod(stages[1]) / seconds;
    }
    if (stages.size() >= 14) {
        const char* names[] = {"liverate_in_per_s", "passed_per_s", "encin_per_s", "encout_per_s"};
        for (size_t i = 0; i < 4; ++i)
            state.counters[names[i]] = std::stod(stages[9 + i]) / seconds;
    }
    if (viewer_stages.size() >= 9)
        state.counters["appsrc_queued"] = std::stod(viewer_stages[8]);
    if (viewer_stages.size() >= 14)
        state.counters["appsrc_per_s"] = std::stod(viewer_stages[13]) / seconds;
    if (!pushed.empty()) {
        state.counters["appsrc_ms_p50"] = quantile(pushed, 0.5);
        state.counters["parse_ms_p50"] = quantile(parse, 0.5);
    }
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

// The monotonic us of a copy's event milliseconds: offset to add.
double event_offset_us(PeerProcess& p)
{
    const auto w = answer(p, "clock", "clock ");
    return w.size() == 3 ? std::stod(w[2]) - std::stod(w[1]) * 1000 : 0;
}

// Where the time from bind to the first picture went: the events of both
// copies in that span, in ms after the bind, on stderr; the first encoded
// sample at the streamer as a counter.
void start_timeline(benchmark::State& state, PeerProcess& viewer, PeerProcess& streamer, size_t viewer_from,
                    size_t streamer_from, double bind_us)
{
    const auto frames = frames_of(viewer, viewer_from);
    if (frames.empty())
        return;
    const double first_us = frames.front().drawn;
    const auto encoded = answer(streamer, "firstencoded", "firstencoded ");
    if (encoded.size() == 2 && encoded[1] != "0")
        state.counters["first_enc_ms"] = (std::stod(encoded[1]) - bind_us) / 1000.0;
    std::fprintf(stderr, "bind to first picture:");
    for (auto [p, from, who] : {std::tuple{&viewer, viewer_from, "viewer"}, std::tuple{&streamer, streamer_from, "streamer"}}) {
        const double offset = event_offset_us(*p);
        const auto lines = p->lines();
        for (size_t i = from; i < lines.size(); ++i) {
            const auto w = PeerProcess::words(lines[i]);
            if (w.size() < 3 || w[0] != "event")
                continue;
            const double at = offset + std::stod(w[2]) * 1000;
            if (at >= bind_us - 1000 && at <= first_us)
                std::fprintf(stderr, " %s %s +%.0f;", who, w[1].c_str(), (at - bind_us) / 1000);
        }
    }
    std::fprintf(stderr, " first encoded video +%.0f; first drawn +%.0f (painted +%.0f, whole at the decoder +%.0f, "
                 "at the sink +%.0f)\n",
                 encoded.size() == 2 ? (std::stod(encoded[1]) - bind_us) / 1000 : -1, (first_us - bind_us) / 1000,
                 (frames.front().captured - bind_us) / 1000,
                 frames.front().received > 0 ? (frames.front().received - bind_us) / 1000 : -1,
                 (frames.front().decoded - bind_us) / 1000);
    // The first of each step on both sides: pipelines built, the first
    // capture, encoded video, buffer into and out of a decoder and into a
    // sink, and how many buffers the decoders had taken by then.
    for (auto [p, who] : {std::pair{&viewer, "viewer"}, std::pair{&streamer, "streamer"}}) {
        const auto w = answer(*p, "firsts", "firsts ");
        if (w.size() != 10)
            continue;
        auto at = [&](size_t i) {
            return w[i] == "0" ? std::string("-") : std::to_string(std::lround((std::stod(w[i]) - bind_us) / 1000));
        };
        std::fprintf(stderr, "  %s: encoder added %s, decoder added %s, sink added %s, first capture %s, first "
                             "encoded video %s, first decoder input %s, first decoded %s, first frame into the sink "
                             "%s (decoder inputs by then %s)\n",
                     who, at(1).c_str(), at(2).c_str(), at(3).c_str(), at(4).c_str(), at(5).c_str(), at(6).c_str(),
                     at(7).c_str(), at(8).c_str(), w[9].c_str());
    }
    for (auto [p, from, who] : {std::tuple{&viewer, viewer_from, "viewer"}, std::tuple{&streamer, streamer_from, "streamer"}}) {
        const auto lines = p->lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].rfind("event 110", 0) == 0)
                std::fprintf(stderr, "  %s: %s\n", who, lines[i].c_str());
    }
}

// The two X servers: the streamer's painted screen, the viewer's window.
struct displays {
    xserver screen{first_cpu_of_run()}, window{first_cpu_of_run() + 2};
};

displays& x_servers()
{
    static displays d;
    return d;
}

// A copy on its two processors, its display set, in mirror mode (the
// streamer painting its screen). False when a step was refused.
bool prepare(PeerProcess& p, bool streamer)
{
    pin(p, first_cpu_of_run() + (streamer ? 0 : 2));
    const std::string& display = streamer ? x_servers().screen.name() : x_servers().window.name();
    return started(p, "display " + display, "display 0") && started(p, "mirror 1920 1080 30", "mirror 0") &&
           (!streamer || started(p, "paint", "paint 0"));
}

void engine_row(benchmark::State& state, const netrig::Rig& rig)
{
    PeerProcess viewer(rig.node(0).ns, engine_peer_program()), streamer(rig.node(1).ns, engine_peer_program());
    if (!prepare(viewer, false) || !prepare(streamer, true)) {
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
    const double bind_us = std::stod(bound[2]);
    const size_t streamer_from = streamer.lines().size();
    if (!measure(state, viewer, streamer, from, bind_us, rig.node(1).ns))
        return;
    start_timeline(state, viewer, streamer, from, streamer_from, bind_us);
    const auto enc = answer(streamer, "properties encoder", "encoder");
    const auto dec = answer(viewer, "properties decoder", "decoder");
    // The reference rows take the properties of a run without loss.
    const bool clean = state.range(1) == 0;
    for (size_t i = 3; i < enc.size(); ++i)
        if (enc[i].rfind("bitrate=", 0) == 0)
            state.counters["asked_kbps"] = std::stod(enc[i].substr(8));
    if (clean && enc.size() > 3) {
        encoder_size = enc[1] + " " + enc[2];
        encoder_properties.clear();
        for (size_t i = 3; i < enc.size(); ++i)
            encoder_properties += " " + enc[i];
        decoder_properties.clear();
        for (size_t i = 1; i < dec.size(); ++i)
            decoder_properties += " " + dec[i];
    }
    viewer.send("unbind " + peer[3] + " " + peer[4]);
    viewer.wait_line("event 1405 ", WAIT_MS, from);
}

void reference_row(benchmark::State& state, const netrig::Rig& rig, int variant)
{
    if (encoder_properties.empty()) {
        state.SkipWithError("run with the engine row: the reference takes its encoder's properties");
        return;
    }
    PeerProcess viewer(rig.node(0).ns, engine_peer_program()), streamer(rig.node(1).ns, engine_peer_program());
    // Drawn at once (0) or 66 ms after the arrival times (2).
    const std::string drawing = variant == 2 ? "2" : "0";
    if (!prepare(viewer, false) || !prepare(streamer, true) ||
        !started(viewer, "refrecv 5004 " + drawing + decoder_properties, "refrecv 0")) {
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
    measure(state, viewer, streamer, from, std::stod(sent[2]), rig.node(1).ns);
}

void BM_mirror_1080p30(benchmark::State& state)
{
    if (!netrig::is_root()) {
        state.SkipWithError("needs root: the copies run in network namespaces");
        return;
    }
    if (x_servers().screen.name().empty() || x_servers().window.name().empty()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    const int row = static_cast<int>(state.range(0));
    for (auto _ : state) {
        netrig::Rig rig(2);
        if (!rig.ok() || !node_fixture::links_up(rig)) {
            state.SkipWithError("no rig");
            return;
        }
        if (state.range(1) && !lossy(rig)) {
            state.SkipWithError("nft refused the loss rules");
            return;
        }
        if (row == 0)
            engine_row(state, rig);
        else
            reference_row(state, rig, row);
    }
}

} // namespace

BENCHMARK(BM_mirror_1080p30)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"row", "loss"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
