// Peer admission between two rig namespaces.
//
// - Admission: time from creating two nodes (each in its own namespace, with
//   the default timers) to both owners holding the session, in group mode
//   and in connect mode; 20 runs each, the median is the figure. Beside it,
//   the same with test timers (the part of the time that is waiting for a
//   timer) and the handshake's crypto alone on one core (the floor).
//   Counters per admission: RSA private- and public-key operations of both
//   nodes, and the process's processor time.
// - Admission under a flood: the same group-mode admission while a third
//   namespace sends forged hellos (announced forgers, bad signatures) to the
//   node that waits for the key, at rising rates, from one address or from
//   64. Counters: the rate that left the flooder, what the node refused per
//   second, and the processor time of the process per second of flood.
// Needs root; skipped otherwise.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/node.h"
#include "net/peer.h"
#include "net/transport.h"
#include "netcrypto/crypto.h"
#include "netcrypto/hello.h"
#include "netcrypto/keyrecord.h"
#include "platform/udp.h"
#include "rig/netns_rig.h"
#include "runtime/nethandle.h"
#include "runtime/nethost.h"
#include "runtime/netruntime.h"
#include "runtime/nettable.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int FLOOD_SOURCES = 64;

// The owner of one node: counts sessions.
struct Owner {
    std::mutex lock;
    std::condition_variable changed;
    // Guarded by lock. It only grows, so a session reported before wait is called still satisfies
    // the wait.
    int sessions = 0;

    // Static, so it can be handed to the node as a plain callback. The Owner travels as an integer
    // in ctx->handle, written by Node::start, and must therefore stay at its address while the
    // node can report.
    static int32_t on_peer(const netxid*, int32_t event, uint32_t, const void*, uint64_t,
                           const netstream_callback_context* ctx)
    {
        auto* o = reinterpret_cast<Owner*>(ctx->handle);
        if (event == netstream_peer_keyed) {
            // The notification is sent with the lock still held: the waiter cannot return from
            // wait, and so cannot go on to destroy this Owner, before notify_all is done with it.
            std::lock_guard<std::mutex> hold(o->lock);
            ++o->sessions;
            o->changed.notify_all();
        }
        return 0;
    }
    // True as soon as one session is counted, at once if it came earlier; false when limit passes
    // without one.
    bool wait(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, limit, [&] { return sessions > 0; });
    }
};

// User plus system time of the whole process, summed over its threads. Both nodes run in this
// process, and so does the flooder's thread, so a difference of two readings covers them together.
// Example: 1 s and 250000 us of user time with 0 s and 500000 us of system time give 1.75.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What the benchmarks share: the namespaces, one RSA key and one adapter description for each of
// the two nodes. A setup that fails leaves its reason in error, and a benchmark must find error
// empty before it uses the rest.
struct Environment {
    std::unique_ptr<netrig::Rig> rig;
    EVP_PKEY* keys[2] = {};
    nethost_adapter adapters[2] = {};
    std::string error;

    // Stops at the first step that fails, so members filled by later steps are then still empty.
    bool make()
    {
        if (!netrig::is_root())
            return fail("needs root for network namespaces");
        if (netruntime_init(0) != 0)
            return fail("runtime start failed");
        // Namespaces 0 and 1 hold the two nodes, 2 the flooder.
        rig = std::make_unique<netrig::Rig>(3);
        if (!rig->ok())
            return fail("rig: " + rig->error());
        for (int i = 0; i < 2; ++i) {
            keys[i] = netcrypto_rsa_generate();
            bool found = false;
            // The interface may not be listed yet when the rig is ready, so the lookup is
            // repeated: up to 300 tries with 10 ms between them, about 3 s for a node.
            for (int k = 0; k < 300 && !found; ++k) {
                rig->run_in(i, [&] {
                    nethost_adapter* list = nullptr;
                    if (nethost_adapters_list(&list, 13) == 0)
                        for (nethost_adapter* a = list; a; a = a->next)
                            if (a->address == rig->node(i).address_be) {
                                adapters[i] = *a;
                                // The copy outlives the list, which is freed below; its link would
                                // point into freed memory.
                                adapters[i].next = nullptr;
                                found = true;
                            }
                    nethost_adapters_free(&list);
                });
                if (!found)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!keys[i] || !found)
                return fail("keys or veth0");
        }
        // The extra addresses go to the flooder's interface once, here. A flood with more than one
        // source binds its sockets to them.
        for (int k = 0; k < FLOOD_SOURCES; ++k)
            rig->exec_in(2, {"ip", "addr", "add", "10.77.0." + std::to_string(100 + k) + "/24", "dev", "veth0"});
        return true;
    }
    bool fail(const std::string& why)
    {
        error = why;
        return false;
    }
    // The rig goes first and the runtime last. Nodes are given these keys by pointer, so they have
    // to be stopped before this runs; admit_once sees to that by owning its nodes.
    ~Environment()
    {
        rig.reset();
        for (EVP_PKEY*& k : keys)
            netcrypto_rsa_free(&k);
        netruntime_term();
    }
};

Environment* environment()
{
    // Built at the first call and kept, even when make failed, so the result is never null and a
    // failed setup is not tried again by the next benchmark.
    static Environment* env = [] {
        auto* e = new Environment();
        e->make();
        return e;
    }();
    return env;
}

// Short intervals, in milliseconds, that shrink the part of an admission spent waiting for timers.
// Fields not named here stay zero.
netstream_node_timing test_timing()
{
    netstream_node_timing t{};
    t.round_ms = 10;
    t.drain_ms = 20;
    t.announce_ms = 100;
    t.hello_ms = 50;
    t.key_pass_ms = 20;
    t.key_resend_ms = 40;
    t.connect_step_ms = 50;
    return t;
}

// One node with its owner. The destructor's body runs before the members are destroyed, so the
// stop is requested while owner, whose address the node holds, still exists.
struct Node {
    uint64_t handle = 0;
    netstream_transport* transport = nullptr;
    Owner owner;

    // Creates node i inside namespace i and looks up its transport. False when creation gave no
    // handle or no transport has the adapter's address; in the second case the handle is kept, and
    // the destructor stops the node.
    bool start(Environment& env, int i, uint32_t flags, bool fast)
    {
        env.rig->run_in(i, [&] {
            netstream_node_config c{};
            c.group_base_port = NETSTREAM_GROUP_BASE_PORT;
            c.adapter_index = -1;
            c.key_capability = 0x3;
            c.flags = flags | NETSTREAM_NODE_CONFIGURED;
            c.announce_class = 1;
            // Both nodes get the same network key, while the instance ids below differ: 1 for node
            // 0 and 2 for node 1 in the first byte.
            std::memset(c.network_key.raw, 0x5A, 32);
            netxid_normalize(&c.network_key);
            c.instance_id.raw[0] = static_cast<uint8_t>(i + 1);
            netxid_normalize(&c.instance_id);
            c.rsa_key = env.keys[i];
            c.adapters[0] = env.adapters[i];
            c.on_peer = Owner::on_peer;
            // The counterpart of the cast in Owner::on_peer.
            c.context = {nullptr, reinterpret_cast<uint64_t>(&owner)};
            // Without fast the timing stays zeroed, as the rest of the unset configuration.
            if (fast)
                c.timing = test_timing();
            handle = netstream_node_create(&c);
        });
        if (!handle)
            return false;
        // The handle is turned into a pointer just for the walk over the transports; the acquire
        // has to be matched by the release below on every path.
        auto* n = static_cast<netstream_node*>(nethandle_acquire(netstream_node_table(), handle));
        for (nettable_item* it = nettable_next(n->transports, nullptr, 1); it; it = nettable_next(n->transports, it, 1))
            if (netstream_transport_of(it)->adapter.address == env.adapters[i].address)
                transport = netstream_transport_of(it);
        nethandle_release(netstream_node_table(), handle);
        return transport != nullptr;
    }
    ~Node()
    {
        if (handle)
            netstream_node_stop(handle);
    }
};

// The two modes admit alike and differ in one flag: whether peers are found through the group or
// by connecting to an address.
constexpr uint32_t GROUP = NETSTREAM_NODE_GROUP | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY;
constexpr uint32_t CONNECT = NETSTREAM_NODE_CONNECT | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY;

// Figures of one admission, or their sum over several. admit_once adds to what is there, so a
// caller that wants a single run's figures passes a fresh one.
struct Totals {
    double seconds = 0;
    uint64_t rsa_private = 0;
    uint64_t rsa_public = 0;
    double cpu = 0;
};

// One admission: both nodes made, both sessions seen. False on a timeout.
bool admit_once(Environment& env, bool connect, bool fast, Totals* totals,
                const std::function<void(Node&)>& before = {})
{
    // Owned here, so both nodes are stopped on every return, the early ones included, and the next
    // run starts without them.
    auto a = std::make_unique<Node>();
    auto b = std::make_unique<Node>();
    double cpu0 = cpu_seconds();
    // The clock starts before either node exists, so creating them is part of the figure.
    auto t0 = clock_type::now();
    if (connect) {
        // b starts first: a needs the address and port of b's transport to connect to.
        if (!b->start(env, 1, CONNECT, fast) || !a->start(env, 0, CONNECT, fast))
            return false;
        netaddr4 target{b->transport->adapter.address, b->transport->adapter.port};
        if (netstream_node_connect_address(a->handle, &target) != netresult_ok)
            return false;
    } else {
        if (!a->start(env, 0, GROUP, fast))
            return false;
        // Runs between the two starts, when a is up and no peer exists yet. The flood benchmark
        // uses this point to start its load and take its baselines; connect mode does not call it.
        if (before)
            before(*a);
        if (!b->start(env, 1, GROUP, fast))
            return false;
    }
    // The waits follow one another, each with its own 20 s, so a run can take up to about 40 s. If
    // a sees no session, b is not waited for.
    bool ok = a->owner.wait(std::chrono::seconds(20)) && b->owner.wait(std::chrono::seconds(20));
    auto t1 = clock_type::now();
    // Written after a timeout too, but left untouched when a start or the connect failed. The end
    // time was taken before the nodes are stopped, so their teardown is not in it.
    totals->seconds += std::chrono::duration<double>(t1 - t0).count();
    totals->cpu += cpu_seconds() - cpu0;
    for (Node* n : {a.get(), b.get()}) {
        totals->rsa_private += n->transport->handshake.rsa_private.load();
        totals->rsa_public += n->transport->handshake.rsa_public.load();
    }
    return ok;
}

void admission(benchmark::State& state, bool connect, bool fast)
{
    Environment* env = environment();
    if (!env->error.empty()) {
        state.SkipWithError(env->error.c_str());
        return;
    }
    Totals totals;
    int runs = 0;
    for (auto _ : state) {
        Totals one;
        if (!admit_once(*env, connect, fast, &one)) {
            state.SkipWithError("no session within 20 s");
            return;
        }
        // The library is told the time admit_once measured, which leaves the teardown of the nodes
        // out.
        state.SetIterationTime(one.seconds);
        totals.rsa_private += one.rsa_private;
        totals.rsa_public += one.rsa_public;
        totals.cpu += one.cpu;
        ++runs;
    }
    // Averages per admission. With the single iteration registered below, runs is 1 and they are
    // that admission's own counts. The failure paths return earlier, so the division is not
    // reached with no run.
    state.counters["rsa_private"] = static_cast<double>(totals.rsa_private) / runs;
    state.counters["rsa_public"] = static_cast<double>(totals.rsa_public) / runs;
    state.counters["cpu_ms"] = totals.cpu * 1000.0 / runs;
}

void BM_AdmissionGroup(benchmark::State& state)
{
    admission(state, false, false);
}
void BM_AdmissionConnect(benchmark::State& state)
{
    admission(state, true, false);
}
void BM_AdmissionGroupTestTimers(benchmark::State& state)
{
    admission(state, false, true);
}
void BM_AdmissionConnectTestTimers(benchmark::State& state)
{
    admission(state, true, true);
}

// The handshake's crypto on one core: two hellos built and checked, one key
// record built and decrypted (what two nodes do for one session).
void BM_HandshakeCryptoFloor(benchmark::State& state)
{
    Environment* env = environment();
    if (!env->error.empty()) {
        state.SkipWithError(env->error.c_str());
        return;
    }
    netcrypto_sender s{};
    s.key_capability = 0x3;
    netcrypto_receiver rx{};
    netaddr4 source = netaddr4_make(10, 77, 0, 2, 5000);
    netxid id{};
    netxid keyed{};
    // The sender's keyed endpoint id is derived from the same source address and network key that
    // the receiver is given, so both sides describe one endpoint.
    netcrypto_endpoint_id(&source, s.instance_id, rx.network_key, &id, &keyed);
    std::memcpy(s.keyed_endpoint_id, keyed.raw, 32);
    uint8_t hello[NETPROTO_HELLO_SIZE];
    uint8_t record[NETPROTO_KEY_RECORD_SIZE];
    netstream_key_block key{};
    // Drawn once outside the loop, so the timing holds the building and accepting of the record
    // but not the drawing of the key.
    netcrypto_key_block_draw(&key, 2);
    for (auto _ : state) {
        size_t length = 0;
        // One pass for each node's hello. The view is cleared within its pass, before the next one
        // fills a new view.
        for (int k = 0; k < 2; ++k) {
            netcrypto_hello_build(env->keys[0], &s, hello, sizeof hello, &length);
            netcrypto_hello_view view{};
            netcrypto_hello_verify(&rx, netcrypto_bound, &source, hello, sizeof hello, &view);
            netcrypto_hello_view_clear(&view);
        }
        netcrypto_key_record_build(env->keys[0], &s, rx.own_node_group_id, &key, record, sizeof record, &length);
        netcrypto_key_view kv{};
        netcrypto_key_record_accept(&rx, env->keys[0], netcrypto_bound, &source, record, sizeof record, nullptr, &kv);
    }
}

// Forged hellos from the third namespace at `rate` per second, spread over
// `sources` addresses, each first announced at the target.
struct Flood {
    // Cleared by stop and polled by the sending thread. sent and seconds are the thread's
    // progress, stored after each burst; once stop has joined the thread they hold its last
    // values.
    std::atomic<bool> running{true};
    std::atomic<uint64_t> sent{0};
    std::atomic<double> seconds{0};
    std::thread thread;

    void start(Environment& env, const netstream_transport* target, uint64_t rate, int sources)
    {
        // Copied before the thread starts, so the thread does not go through target.
        netaddr4 to = target->broadcast_bound;
        thread = std::thread([this, &env, to, rate, sources] {
            // A network namespace belongs to a thread on Linux, so the flooder's thread enters its
            // own and the sockets it opens below live there. If it cannot enter, nothing is sent
            // and sent stays 0.
            netrig::InNetns in(env.rig->node(2).ns);
            if (!in.ok())
                return;
            std::vector<int> fds;
            std::vector<std::vector<uint8_t>> hellos;
            for (int k = 0; k < sources; ++k) {
                // A single source uses the namespace's own address; several use those added by
                // Environment::make, so sources must not exceed FLOOD_SOURCES.
                uint32_t address = sources == 1 ? env.rig->node(2).address_be : netrig::Rig::address_be(100 + k);
                int fd = netplatform_udp_open(address, 0, 0);
                if (fd < 0)
                    continue;
                // A source without a socket is left out and the rest carry the whole rate. For the
                // others the bound address and port are read back, because the node group id is
                // computed from them.
                netaddr4 self{};
                netplatform_udp_local(fd, &self.address, &self.port);
                netxid ngid{};
                netcrypto_node_group_id(&self, &ngid);
                size_t n = 0;
                netplatform_udp_send(fd, ngid.raw, 32, to.address, to.port, &n); // announced
                // A well-formed hello with a broken signature: the key parses,
                // so refusing it costs the node one RSA public-key operation.
                netcrypto_sender forger{};
                std::memcpy(forger.node_group_id, ngid.raw, 32);
                forger.key_capability = 0x3;
                std::vector<uint8_t> h(NETPROTO_HELLO_SIZE);
                netcrypto_hello_build(env.keys[1], &forger, h.data(), h.size(), &n);
                h[100] ^= 0x01;
                // Pushed together, so one index finds a socket and the hello that carries its id.
                // The hellos are built before the sending starts, which keeps RSA signing out of
                // the paced loop.
                fds.push_back(fd);
                hellos.push_back(std::move(h));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the announces are taken
            auto t0 = clock_type::now();
            uint64_t k = 0;
            while (running.load(std::memory_order_relaxed) && !fds.empty()) {
                // Pacing by total, not by gap: due is how many packets should have left by now,
                // and the inner loop catches up. At 10000 per second a 200 us sleep makes about 2
                // due, at 200000 about 40; a late wake-up gives a larger burst, not a lower rate.
                double due = std::chrono::duration<double>(clock_type::now() - t0).count() * static_cast<double>(rate);
                // running is checked here too, so stop does not wait for a long burst to finish.
                while (k < static_cast<uint64_t>(due) && running.load(std::memory_order_relaxed)) {
                    // Round robin: with 64 sockets, packets 0 and 64 leave from the first one.
                    size_t which = k % fds.size();
                    size_t n = 0;
                    netplatform_udp_send(fds[which], hellos[which].data(), hellos[which].size(), to.address, to.port,
                                         &n);
                    ++k;
                }
                sent.store(k, std::memory_order_relaxed);
                seconds.store(std::chrono::duration<double>(clock_type::now() - t0).count());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            for (int fd : fds)
                netplatform_udp_close(fd);
        });
    }
    // Must run before the Flood is destroyed, since destroying a joinable std::thread ends the
    // program. Without a started thread, as at rate 0, it does no harm.
    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
};

void BM_AdmissionUnderFlood(benchmark::State& state)
{
    Environment* env = environment();
    if (!env->error.empty()) {
        state.SkipWithError(env->error.c_str());
        return;
    }
    // Rate 0 starts no flood and gives the figure the others are compared with.
    const auto rate = static_cast<uint64_t>(state.range(0));
    const int sources = static_cast<int>(state.range(1));
    double flood_seconds = 0;
    double sending_seconds = 0;
    uint64_t flood_sent = 0;
    uint64_t refused = 0;
    uint64_t checks = 0;
    double cpu = 0;
    for (auto _ : state) {
        // New for each iteration, so the flags and counts start afresh.
        auto flood = std::make_unique<Flood>();
        netstream_transport* target = nullptr;
        Totals one;
        double cpu0 = 0;
        auto t0 = clock_type::now();
        uint64_t refused0 = 0;
        bool ok = admit_once(*env, false, false, &one, [&](Node& a) {
            // a, at the lower address, waits for the key: the flood goes to it.
            target = a.transport;
            // The thread spends its setup and 300 ms of these 800 ms before the first forged
            // hello, so the flood has run for somewhat less than 500 ms when b starts.
            if (rate) {
                flood->start(*env, a.transport, rate, sources);
                std::this_thread::sleep_for(std::chrono::milliseconds(800)); // flood running before b starts
            }
            // Baselines are taken after the warm-up, so neither its processor time nor its
            // refusals count towards the admission.
            cpu0 = cpu_seconds();
            t0 = clock_type::now();
            refused0 = a.transport->handshake.rate_limited.load() + a.transport->handshake.hellos_refused.load() +
                       a.transport->handshake.mailbox_dropped.load();
        });
        if (ok && target) {
            refused += target->handshake.rate_limited.load() + target->handshake.hellos_refused.load() +
                       target->handshake.mailbox_dropped.load() - refused0;
            checks += target->handshake.rsa_public.load();
        }
        double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
        // Stopped before the failure check, so the early return below also finds the thread
        // joined, and before sent and seconds are read.
        flood->stop();
        cpu += cpu_seconds() - cpu0;
        if (!ok) {
            state.SkipWithError("no session within 20 s");
            return;
        }
        // Admission time counted from b's start, once the flood is running.
        state.SetIterationTime(seconds);
        flood_seconds += seconds;
        flood_sent += flood->sent.load();
        sending_seconds += flood->seconds.load();
    }
    // Divided by the flooder's own sending time, which began before the measured admission. At
    // rate 0 that time is 0, and the check gives 0 instead of a division by zero.
    state.counters["sent_per_s"] = sending_seconds > 0 ? static_cast<double>(flood_sent) / sending_seconds : 0;
    state.counters["refused_per_s"] = flood_seconds > 0 ? static_cast<double>(refused) / flood_seconds : 0;
    state.counters["rsa_checks"] = static_cast<double>(checks) / static_cast<double>(state.iterations());
    // Processor seconds per second of admission: 1.5 s used within 0.5 s reads as 3 cores. The
    // flooder's thread is included.
    state.counters["cpu_cores"] = flood_seconds > 0 ? cpu / flood_seconds : 0;
}

BENCHMARK(BM_HandshakeCryptoFloor)->Unit(benchmark::kMillisecond);
// One admission per repetition, so the median over the 20 repetitions is a median of single
// admissions, not of averages.
BENCHMARK(BM_AdmissionGroup)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdmissionConnect)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdmissionGroupTestTimers)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdmissionConnectTestTimers)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
// Five rates by two source counts make 10 cases, each repeated 5 times.
BENCHMARK(BM_AdmissionUnderFlood)
    ->ArgsProduct({{0, 1000, 10000, 50000, 200000}, {1, FLOOD_SOURCES}})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Takes down the namespaces, keys and runtime after the last benchmark. If no benchmark that
    // ran asked for the environment, this call first builds it. Nothing may call environment()
    // afterwards, as its static pointer is not reset.
    delete environment();
    return 0;
}
