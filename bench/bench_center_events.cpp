// links: appservices
// Core events from deam_post_event to a notification centre listener slot,
// beside a bare subscriber of the event topic that takes the same events in
// the same run: the services' overhead (copy into a shared buffer, the
// receiver's queue and worker, the centre's decoding and dispatch).
//
// Two events: channel statistics 0x1408 (736 bytes, slot channel_statistics)
// and a node field 0x8102 carrying a 100 KB avatar (slot
// node_property_changed, stored in the peer's session first).
//
// Burst rows: one iteration posts a burst and ends when the last event has
// reached the listener; items/s counts events. Ping rows: one event at a
// time, the next once the listener has it; lat_p50_us and lat_p99_us are
// post-to-slot times. The bare rows run first: once made, the event
// receiver takes every event, so it would load the bare rows too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "deam_host.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"
#include "services/center_notify.h"

namespace {

constexpr uint32_t code_statistics = 0x1408;
constexpr uint32_t code_field = 0x8102;
constexpr size_t avatar_bytes = 100 * 1024;

// Where an event carries its post time: the statistics' bound time, the
// first 8 bytes of the field value.
constexpr size_t statistics_stamp = 728;
constexpr size_t field_stamp = 280;

struct Sink {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t received = 0;
    std::vector<uint64_t> latencies;

    void take(uint64_t sent_ns)
    {
        const uint64_t now = nettime_mono_ns();
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++received;
            latencies.push_back(now - sent_ns);
        }
        cv.notify_all();
    }
    void wait_for(uint64_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return received >= n; });
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        received = 0;
        latencies.clear();
    }
};

Sink sink;
std::atomic<int> route{1}; // 0 the services, 1 the bare subscriber

class Listener : public IZTCenterNotify {
public:
    void channel_statistics(const ZTMediaChannelInfo& info) override
    {
        if (route == 0)
            sink.take(info.connected_ms);
    }
    void node_property_changed(ZTSession&, const uint8_t*, const ZTBuffer& value) override
    {
        uint64_t sent = 0;
        std::memcpy(&sent, value.payload.data(), sizeof sent);
        if (route == 0)
            sink.take(sent);
    }
};

int bare_subscriber(const netqueue_entry* entry, void**)
{
    if (route != 1)
        return 0;
    const auto* p = static_cast<const uint8_t*>(entry->payload);
    uint64_t sent = 0;
    if (entry->type == code_statistics)
        std::memcpy(&sent, p + statistics_stamp, sizeof sent);
    else if (entry->type == code_field)
        std::memcpy(&sent, p + field_stamp, sizeof sent);
    else
        return 0;
    sink.take(sent);
    return 0;
}

std::vector<uint8_t> record_of(const char* text)
{
    netxid x{};
    netxid_from_str(&x, text);
    std::vector<uint8_t> b(sizeof x);
    std::memcpy(b.data(), &x, sizeof x);
    return b;
}

struct Core {
    Core()
    {
        deam_start(0);
        netxid topic{};
        netxid_from_str(&topic, NETTOPIC_EVENT);
        const netcallback_spec spec = netcallback_make(&bare_subscriber, nullptr);
        nettopic_subscribe(&topic, &spec);
        statistics.assign(736, 0);
        field = record_of("bench.peer");
        auto field_name = record_of("node.avatar.field");
        field.insert(field.end(), field_name.begin(), field_name.end());
        const uint64_t length = avatar_bytes;
        field.resize(280 + avatar_bytes, 0x5A);
        std::memcpy(field.data() + 272, &length, sizeof length);
    }
    // The services' side, made on the first services row.
    void with_services()
    {
        if (center)
            return;
        center = ZTCenterNotify::instance();
        center->add_listener(std::make_shared<Listener>());
        // The peer whose field the 0x8102 events carry.
        std::vector<uint8_t> pair = record_of("bench.peer");
        auto name = record_of("bench.peer.i");
        pair.insert(pair.end(), name.begin(), name.end());
        deam_post_event(0x8100, pair.data(), pair.size());
    }
    void post(uint32_t code)
    {
        std::vector<uint8_t>& payload = code == code_statistics ? statistics : field;
        const uint64_t now = nettime_mono_ns();
        std::memcpy(payload.data() + (code == code_statistics ? statistics_stamp : field_stamp), &now, sizeof now);
        deam_post_event(code, payload.data(), payload.size());
    }
    std::shared_ptr<ZTCenterNotify> center;
    std::vector<uint8_t> statistics;
    std::vector<uint8_t> field;
};

Core& core()
{
    static Core c;
    return c;
}

uint64_t percentile(std::vector<uint64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, uint64_t events)
{
    std::vector<uint64_t> lat;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        lat = sink.latencies;
    }
    state.SetItemsProcessed(static_cast<int64_t>(events));
    state.counters["lat_p50_us"] = static_cast<double>(percentile(lat, 0.50)) / 1000.0;
    state.counters["lat_p99_us"] = static_cast<double>(percentile(lat, 0.99)) / 1000.0;
}

// Arguments: route (0 services, 1 bare subscriber), event code.
void Burst(benchmark::State& state)
{
    Core& c = core();
    route = static_cast<int>(state.range(0));
    if (route == 0)
        c.with_services();
    const auto code = static_cast<uint32_t>(state.range(1));
    const uint64_t burst = code == code_statistics ? 2000 : 100;
    uint64_t events = 0;
    sink.reset();
    for (auto _ : state) {
        const uint64_t base = sink.received;
        for (uint64_t i = 0; i < burst; ++i)
            c.post(code);
        sink.wait_for(base + burst);
        events += burst;
    }
    report(state, events);
}

void Ping(benchmark::State& state)
{
    Core& c = core();
    route = static_cast<int>(state.range(0));
    if (route == 0)
        c.with_services();
    const auto code = static_cast<uint32_t>(state.range(1));
    uint64_t events = 0;
    sink.reset();
    for (auto _ : state) {
        const uint64_t base = sink.received;
        c.post(code);
        sink.wait_for(base + 1);
        ++events;
    }
    report(state, events);
}

template <int64_t Bare> void args(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"bare", "code"});
    for (int64_t code : {code_statistics, code_field})
        b->Args({Bare, code});
    b->UseRealTime();
}

BENCHMARK(Burst)->Apply(args<1>);
BENCHMARK(Ping)->Apply(args<1>)->Iterations(2000);
BENCHMARK(Burst)->Apply(args<0>);
BENCHMARK(Ping)->Apply(args<0>)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
