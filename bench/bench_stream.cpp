// The stream layer's cost, side by side with the bare reliable channel of
// bench_reliable.cpp, between the same two namespaces in one run:
//   bulk     50 MB on a reliable stream through the stream API (this
//            process's core to the peer program's) against the bare channel
//            over its own UDP sockets; clean and at 1 % loss both ways.
//            MB/s, CPU ms per MB (both ends: this process plus the peer
//            program for the stream; the one process holding both ends for
//            the bare channel).
//   echo     a 64-byte round trip on a stream against the bare channel:
//            median and 99th percentile of 200.
//   setup    from the session's creation on the node's "peer keyed" to peer
//            state 0, and from netstream_open_stream to stream state 1 on
//            both sides: medians of 20.
// Needs root (namespaces); each benchmark runs once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "peer/peer_process.h"
#include "peer/peer_protocol.h"
#include "reliable_udp.h"
#include "runtime/netruntime.h"
#include "test_support.h"

namespace {

// Measures what streams cost above the bare reliable channel, with each benchmark reading the
// clock itself and handing the result over as manual time. The network benchmarks pass rig_ready
// first. The stream ones then start a two_cores, open streams on its session and stop it, while
// the bare ones keep a bare_runtime alive around a udp_pair. Latency samples collect in vectors
// that percentile reduces to counters, and bulk runs go through report_bulk. The rig, the runtime
// and the core are shared by the whole process, so a benchmark takes down what it set up before
// the next one begins.
constexpr uint64_t BULK = 50ull << 20;

netrig::Rig& rig()
{
    // Built on the first call and then kept until the process exits, so all network benchmarks run
    // between the same two nodes.
    static std::unique_ptr<netrig::Rig> r = std::make_unique<netrig::Rig>(2);
    return *r;
}

bool apply_loss(int percent)
{
    netrig::Rig& r = rig();
    // Old impairments are cleared on both nodes first, so a call sets the loss rather than adding
    // to it, and 0 percent means clearing only. If clearing fails, no loss is set and the result
    // is false.
    bool ok = r.clear_impairments(0) && r.clear_impairments(1);
    if (percent)
        ok = ok && r.set_loss(0, percent) && r.set_loss(1, percent);
    return ok;
}

// True when the rig is up with the loss set; else the benchmark is skipped.
bool rig_ready(benchmark::State& state, int loss_percent)
{
    // The order of the tests matters: without root the first one ends the expression, so rig() is
    // never called and no namespaces are built.
    if (!netrig::is_root() || !rig().ok() || !apply_loss(loss_percent)) {
        state.SkipWithError("needs root and the namespace rig");
        return false;
    }
    return true;
}

// std::clock counts the CPU time of all threads in the process, so the work of the core's own
// threads is included, not just that of the benchmark thread.
double process_cpu_s() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// CPU seconds of another process so far (user + system).
double cpu_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The second field of the stat line is the program name in parentheses, which may itself hold
    // spaces or parentheses. Searching for the last one finds its true end. A process that is gone
    // gives an empty line and so 0 seconds.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skipping the parenthesis and the space after it lands on field 3, which is why the count
    // below starts there. Fields 14 and 15 are user and system time in clock ticks: at 100 ticks a
    // second, 150 and 50 make 2 seconds.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes the nearest rank from a sorted copy, leaving the caller's samples in their order. With 200
// samples, 0.5 picks index 100 (99.5 + 0.5) and 0.99 picks index 197 (197.51 cut down). No samples
// give 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}


// This process's core in node 0, the peer program in node 1, one session.
struct two_cores {
    // Collects the peer, state and data reports of this side's core; the waits below are answered
    // from it.
    corefix::Recorder local;
    std::unique_ptr<peerproc::PeerProcess> peer;
    // The node at the far end of the session, known only once a peer-up report has come. The setup
    // benchmark replaces it after each restart.
    netxid peer_id{};
    std::string error;

    // Brings up the runtime, the local core and then the peer program, and returns once a session
    // is up. A failure can leave part of this running, so the caller calls stop() in either case.
    bool start()
    {
        if (netruntime_init(0) != 0)
            return fail("runtime");
        bool ok = false;
        // The core is created, and later started and stopped, inside node 0's namespace, because
        // the benchmark process itself lives outside it.
        rig().run_in(0, [&] {
            netstream_node_config c = corefix::core_config(rig().node(0));
            ok = netstream_core_create(&c) == netresult_ok;
        });
        // The listeners go in before the core is started, so the report of the first session
        // cannot slip past the recorder.
        if (!ok || !local.add({netstream_listen_peer, netstream_listen_state, netstream_listen_data}))
            return fail("core");
        netstream_listener a{peerproto::accept_all, {}};
        netstream_add_stream_acceptor(&a);
        rig().run_in(0, [&] { ok = netstream_control(netstream_control_start) == netresult_ok; });
        peer = std::make_unique<peerproc::PeerProcess>(rig().node(1).ns, NETSTREAM_PEER_PATH);
        peer->send("start " + rig().node(1).address);
        if (!ok || peer->wait_line("started 0", 15000) < 0)
            return fail("peer program");
        // Both cores running does not yet mean they have met. Opening a stream needs the peer's
        // id, which the peer-up report carries.
        if (!local.wait_count(netstream_listen_peer, netstream_peer_up, 1, 20000))
            return fail("no session");
        peer_id = local.of(netstream_listen_peer).front().endpoint;
        return true;
    }
    bool fail(const char* what)
    {
        error = what;
        return false;
    }
    // Undoes start() in reverse: the peer program goes first, then the listeners, the core and
    // last the runtime the core runs on. The core is stopped and destroyed only if one exists, so
    // this also works after a start that failed early.
    void stop()
    {
        peer.reset();
        local.remove_all();
        if (netstream_core_handle.load()) {
            rig().run_in(0, [] { netstream_control(netstream_control_stop); });
            netstream_core_destroy_wait();
        }
        netruntime_term();
    }
    // Opens a reliable stream on the session from start() and succeeds only when both ends have it
    // connected: the local state report and the peer program's line are both awaited. It leaves
    // error empty on failure, which open_or_skip turns into a general message.
    bool open(const char* name)
    {
        netstream_stream_desc d{};
        d.type = netstream_channel_reliable;
        d.send_buffer = d.receive_buffer = peerproto::STREAM_BUFFER;
        d.min_rto_ms = peerproto::MIN_RTO_MS;
        d.max_rto_ms = peerproto::MAX_RTO_MS;
        netxid_from_str(&d.name, name);
        return netstream_open_stream(&peer_id, &d) == netresult_ok && wait_state(name, netstream_stream_connected) &&
               peer->wait_line(std::string("stream 1 ") + name, 15000) >= 0;
    }
    bool wait_state(const char* name, int32_t state, int ms = 15000)
    {
        // The test runs over the recorded reports, so a state reached before the call counts too.
        // A stream name used twice would therefore match its earlier report, which is why the
        // setup benchmark makes a new name each round.
        return local.wait(
            [&](const std::vector<corefix::Report>& rs) {
                for (const corefix::Report& r : rs)
                    if (r.table == netstream_listen_state && r.code == state &&
                        netxid_compare_str(r.name.raw, name) == 0)
                        return true;
                return false;
            },
            ms);
    }
};

// Starts both cores and opens the stream; on failure the benchmark is
// skipped with the reason and the cores are stopped again.
bool open_or_skip(benchmark::State& state, two_cores& t, const char* name)
{
    if (!t.start() || !t.open(name)) {
        state.SkipWithError(t.error.empty() ? "stream did not open" : t.error.c_str());
        t.stop();
        return false;
    }
    return true;
}

// One bulk transfer of BULK bytes: its time, the rate and the CPU spent.
void report_bulk(benchmark::State& state, double seconds, double cpu)
{
    state.SetIterationTime(seconds);
    // BULK is 52428800 bytes, so this is 50. A transfer of 2 seconds that used 1 CPU second
    // reports 25 MB/s and 20 ms per MB.
    const double mb = BULK / 1048576.0;
    state.counters["MB_s"] = mb / seconds;
    state.counters["cpu_ms_per_MB"] = cpu * 1000.0 / mb;
}

void BM_stream_bulk(benchmark::State& state)
{
    // The session and the stream are set up without loss; the loss asked for is applied only
    // afterwards, so it affects the transfer and not the setup.
    if (!rig_ready(state, 0))
        return;
    two_cores t;
    if (!open_or_skip(state, t, "bench.strm"))
        return;
    apply_loss(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The peer program does the receiving in its own process, so its CPU time is added to this
        // one's, both here and at the end.
        const double cpu0 = process_cpu_s() + cpu_of(t.peer->pid());
        const uint64_t t0 = nettime_mono_ns();
        netxid name = named("bench.strm");
        std::vector<uint8_t> chunk(256 * 1024);
        // Sends the pattern in chunks of up to 256 KiB, 200 of them if each is taken whole. The
        // send call writes back how much it took, and the offset moves by just that, so the next
        // chunk is refilled from the first byte not yet taken.
        for (uint64_t offset = 0; offset < BULK;) {
            const uint64_t k = std::min<uint64_t>(chunk.size(), BULK - offset);
            peerproto::fill_pattern(chunk.data(), offset, k);
            uint64_t taken = k;
            if (netstream_send(&t.peer_id, &name, 0, chunk.data(), &taken) < 0)
                break;
            offset += taken;
            // A short count means the stream had no room for the rest; the pause lets it drain
            // instead of spinning, which would inflate the CPU figure.
            if (taken < k)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // The clock runs until the peer program reports the full total received, not until the
        // last byte is accepted here. The word count is tested before the fourth word is read as a
        // number.
        const bool done = t.peer->wait_for(
            [](const std::string& l) {
                auto w = peerproc::PeerProcess::words(l);
                return w.size() == 5 && w[0] == "data" && std::stoull(w[3]) >= BULK;
            },
            600000);
        const double seconds = (nettime_mono_ns() - t0) / 1e9;
        const double cpu = process_cpu_s() + cpu_of(t.peer->pid()) - cpu0;
        uint64_t bad = 0;
        // The fifth word of each data line is added up over the whole run, and any sum but zero
        // fails the transfer, even if the full byte count arrived.
        for (const std::string& l : t.peer->lines()) {
            auto w = peerproc::PeerProcess::words(l);
            if (w.size() == 5 && w[0] == "data")
                bad += std::stoull(w[4]);
        }
        if (!done || bad) {
            state.SkipWithError("transfer incomplete or corrupted");
            break;
        }
        report_bulk(state, seconds, cpu);
    }
    // The rig outlives this benchmark, so the loss is taken off again, also when the transfer
    // failed.
    apply_loss(0);
    t.stop();
}

// The bare reliable channel of bench_reliable.cpp on the same namespaces.
struct bare_runtime {
    // The bare channels run without a core, so the scheduler with the channel layer's name is
    // created here. It is destroyed before the runtime that it needs.
    netxid channel_sched{};
    bare_runtime()
    {
        netruntime_init(0);
        netxid_from_str(&channel_sched, NETSTREAM_CHANNEL_SCHEDULER);
        netsched_create(&channel_sched);
    }
    ~bare_runtime()
    {
        netsched_destroy(&channel_sched);
        netruntime_term();
    }
};

void BM_bare_bulk(benchmark::State& state)
{
    // Unlike the stream run, the loss is already in force when the pair starts; the clock starts
    // only after that.
    if (!rig_ready(state, static_cast<int>(state.range(0))))
        return;
    bare_runtime up;
    for (auto _ : state) {
        reludp::udp_pair p(&rig());
        if (!p.start(reludp::path{})) {
            state.SkipWithError(p.error.c_str());
            p.finish();
            break;
        }
        // Both ends live in this process, so its own CPU time covers sender and receiver.
        const double cpu0 = process_cpu_s();
        const uint64_t t0 = nettime_mono_ns();
        const bool done = p.carry(BULK, 600000);
        const double seconds = (nettime_mono_ns() - t0) / 1e9;
        const double cpu = process_cpu_s() - cpu0;
        p.finish();
        if (!done || p.b.mismatches.load()) {
            state.SkipWithError("transfer incomplete or corrupted");
            break;
        }
        report_bulk(state, seconds, cpu);
    }
    apply_loss(0);
}

constexpr int ECHOES = 200;

void report_echo(benchmark::State& state, const std::vector<double>& us)
{
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_stream_echo(benchmark::State& state)
{
    if (!rig_ready(state, 0))
        return;
    two_cores t;
    if (!open_or_skip(state, t, "echo.strm"))
        return;
    t.peer->send("echo echo.strm");
    t.peer->wait_line("echoing", 5000);
    netxid name = named("echo.strm");
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < ECHOES; ++i) {
            uint8_t msg[64];
            // Each message continues the pattern where the last one ended, so the echoes form one
            // unbroken byte sequence.
            peerproto::fill_pattern(msg, 64 * static_cast<uint64_t>(i), 64);
            uint64_t n = 64;
            const uint64_t t0 = nettime_mono_ns();
            // The recorder's data for the stream adds up over the rounds, so round i waits for 64
            // * (i + 1) bytes: 64 at first, then 128. The next message goes out only after that.
            if (netstream_send(&t.peer_id, &name, 0, msg, &n) != netresult_ok ||
                !t.local.wait_data("echo.strm", 64 * static_cast<size_t>(i + 1), 5000)) {
                state.SkipWithError("echo lost");
                break;
            }
            us.push_back((nettime_mono_ns() - t0) / 1e3);
        }
        // The time reported for the iteration is the median round trip in seconds, not the length
        // of the whole loop.
        state.SetIterationTime(percentile(us, 0.5) / 1e6);
    }
    report_echo(state, us);
    t.stop();
}

void BM_bare_echo(benchmark::State& state)
{
    if (!rig_ready(state, 0))
        return;
    bare_runtime up;
    std::vector<double> us;
    for (auto _ : state) {
        reludp::udp_pair p(&rig());
        if (!p.start(reludp::path{})) {
            state.SkipWithError(p.error.c_str());
            p.finish();
            break;
        }
        p.b.s.keep_bytes = false;
        p.a.s.keep_bytes = false;
        // End b answers straight from its receive callback, so no other thread of the benchmark is
        // needed for the echo. The length is copied because the send call takes it by pointer.
        p.b.s.on_bytes = [&](const uint8_t* b, uint64_t n) {
            uint64_t k = n;
            netstream_channel_send(p.b.s.handle, netstream_channel_reliable, 0, b, &k);
        };
        for (int i = 0; i < ECHOES; ++i) {
            uint8_t msg[64];
            peerproto::fill_pattern(msg, 64 * static_cast<uint64_t>(i), 64);
            uint64_t n = 64;
            const uint64_t t0 = nettime_mono_ns();
            // The count is read before the send; read afterwards, it might already hold a fast
            // echo, and the loop would wait for 64 bytes more than are coming.
            const uint64_t before = p.a.s.received_bytes.load();
            netstream_channel_send(p.a.s.handle, netstream_channel_reliable, 0, msg, &n);
            while (p.a.s.received_bytes.load() < before + 64 && nettime_mono_ns() - t0 < 5000000000ull)
                std::this_thread::yield();
            us.push_back((nettime_mono_ns() - t0) / 1e3);
        }
        p.finish();
        state.SetIterationTime(percentile(us, 0.5) / 1e6);
    }
    report_echo(state, us);
}

void BM_stream_setup(benchmark::State& state)
{
    if (!rig_ready(state, 0))
        return;
    two_cores t;
    if (!t.start()) {
        state.SkipWithError(t.error.c_str());
        t.stop();
        return;
    }
    std::vector<double> up_ms, local_ms, remote_ms;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            // Restart this side: a new node, so a new session at the peer's next hello.
            rig().run_in(0, [] {
                netstream_control(netstream_control_stop);
                netstream_control(netstream_control_start);
            });
            const size_t ups = t.local.count(netstream_listen_peer, netstream_peer_up);
            uint64_t keyed = 0;
            // Polls the core's session table and takes the moment an entry is first seen as the
            // start, so that can be late by about one 200 microsecond pause. The core is acquired
            // and released on every pass rather than held while sleeping.
            for (int w = 0; w < 60000 && !keyed; ++w) {
                netstream_core* core = netstream_core_acquire();
                if (core && nettable_count(core->sessions) > 0)
                    keyed = nettime_mono_ns();
                netstream_core_release(core);
                if (!keyed)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (!keyed || !t.local.wait_count(netstream_listen_peer, netstream_peer_up, ups + 1, 60000)) {
                state.SkipWithError("no session after a restart");
                break;
            }
            up_ms.push_back((nettime_mono_ns() - keyed) / 1e6);
            // Reports from earlier rounds stay recorded, so the newest one is taken, not the first
            // as in start().
            t.peer_id = t.local.of(netstream_listen_peer).back().endpoint;
            const std::string name = "setup" + std::to_string(i) + ".strm";
            netstream_stream_desc d{};
            d.type = netstream_channel_reliable;
            netxid_from_str(&d.name, name.c_str());
            const uint64_t t0 = nettime_mono_ns();
            if (netstream_open_stream(&t.peer_id, &d) != netresult_ok) {
                state.SkipWithError("open failed");
                break;
            }
            bool local_done = false, remote_done = false;
            // Both ends are polled in turn with waits of 1 ms, each noted the first time it is
            // seen. One side's wait can delay the other's sample by about that much, and after 30
            // seconds the round ends without the missing sample.
            while ((!local_done || !remote_done) && nettime_mono_ns() - t0 < 30000000000ull) {
                if (!local_done && t.wait_state(name.c_str(), netstream_stream_connected, 1)) {
                    local_done = true;
                    local_ms.push_back((nettime_mono_ns() - t0) / 1e6);
                }
                if (!remote_done && t.peer->wait_line("stream 1 " + name, 1) >= 0) {
                    remote_done = true;
                    remote_ms.push_back((nettime_mono_ns() - t0) / 1e6);
                }
            }
        }
        state.SetIterationTime(percentile(up_ms, 0.5) / 1e3);
    }
    state.counters["keyed_to_up_ms"] = percentile(up_ms, 0.5);
    state.counters["open_to_connected_local_ms"] = percentile(local_ms, 0.5);
    state.counters["open_to_connected_peer_ms"] = percentile(remote_ms, 0.5);
    t.stop();
}

// The stream layer's own receive hop, without a network: a channel's data
// callback copies each message into mailbox 5, whose drain thread finds the
// session and the stream and calls the data listener. Message sizes of 64
// bytes and of one reliable delivery (360 KiB); MB/s and the time from the
// callback to the listener.
std::atomic<uint64_t> hop_bytes{0};
std::atomic<uint64_t> hop_last_ns{0};

// Runs as the data listener at the end of the hop. The time is stored before the bytes are added,
// so a waiter that sees the new count also sees a time at least as new.
int32_t count_data(void* record, void*)
{
    auto* r = static_cast<netstream_data_report*>(record);
    hop_last_ns = nettime_mono_ns(); // before the count, which the waiter reads first
    hop_bytes += r->length;
    return 0;
}

void BM_stream_receive_hop(benchmark::State& state)
{
    const uint64_t size = static_cast<uint64_t>(state.range(0));
    if (netruntime_init(0) != 0) {
        state.SkipWithError("runtime");
        return;
    }
    netstream_node_config c{};
    c.adapter_index = -1;
    netstream_core_create(&c);
    netstream_core* core = netstream_core_acquire();
    netxid local = named("hop.local"), peer = named("hop.peer"), instance = named("hop.instance");
    netstream_key_block key{};
    key.key_mode = 1;
    key.key_length = 16;
    const uint8_t tag[6] = {};
    // Gives the core a session with the peer directly, with no peer program and no rig, so this
    // benchmark also runs without root.
    netstream_open_service_stream(core, &local, &peer, &instance, 0x02004D0A, 0x3930, tag, &key, 0, nullptr);
    netstream_stream_desc d{};
    d.type = netstream_channel_reliable;
    netxid_from_str(&d.name, "hop.strm");
    netstream_open_stream(&peer, &d);
    netstream_listener l{count_data, {}};
    netstream_add_data_listener(&l);
    // The context handed to the channel callback with every message. It points into the core, so
    // the reference taken above is held until the last message has been delivered.
    void* context[2] = {core->table, reinterpret_cast<void*>(core->handle)};
    std::vector<uint8_t> msg(size, 0x5A);
    std::vector<double> us;
    // At least 64 MiB and at least 1000 messages: 64-byte messages give 1048576 of them, while
    // 368640-byte ones give 368640000 bytes.
    const uint64_t total = std::max<uint64_t>(64ull << 20, size * 1000);
    for (auto _ : state) {
        hop_bytes = 0;
        // Latency: one message at a time.
        for (int i = 0; i < 200; ++i) {
            const uint64_t before = hop_bytes.load();
            const uint64_t t0 = nettime_mono_ns();
            // A result other than 0 means the message was not taken, so it is offered again; the
            // time spent retrying counts towards the latency.
            while (netstream_on_channel_data(NETSTREAM_LOW_CHANNELS, &peer, msg.data(), size, context) != 0)
                std::this_thread::yield();
            while (hop_bytes.load() < before + size)
                std::this_thread::yield();
            us.push_back((hop_last_ns.load() - t0) / 1e3);
        }
        // Throughput: as fast as the mailbox takes them.
        hop_bytes = 0;
        // Each latency message was waited for, so none is still on its way that could add to the
        // count just reset.
        const uint64_t t0 = nettime_mono_ns();
        for (uint64_t sent = 0; sent < total; sent += size)
            while (netstream_on_channel_data(NETSTREAM_LOW_CHANNELS, &peer, msg.data(), size, context) != 0)
                std::this_thread::yield();
        // Rounds the total down to whole messages. Both registered sizes divide their total
        // exactly, so here it waits for every byte sent.
        while (hop_bytes.load() < total / size * size)
            std::this_thread::yield();
        const double seconds = (nettime_mono_ns() - t0) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["MB_s"] = total / 1048576.0 / seconds;
    }
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    // The reference is given back before the core is destroyed, and the runtime ends last.
    netstream_core_release(core);
    netstream_core_destroy_wait();
    netruntime_term();
}

// One iteration each, as the functions repeat their measurements themselves. The argument here is
// the message size; for the bulk pairs below it is the loss in percent, with stream and bare
// channel side by side for each loss.
BENCHMARK(BM_stream_receive_hop)->Arg(64)->Arg(368640)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stream_bulk)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_bulk)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stream_bulk)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_bulk)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_stream_echo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_echo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_stream_setup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
