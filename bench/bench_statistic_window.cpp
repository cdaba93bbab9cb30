// links: windows
// A channel statistics event (0x1408) from deam_post_event until a
// statistics window's label shows it, beside a bare notification-centre
// listener that takes the same events in the same run:
//   listener      post to the listener's channel_statistics slot (the
//                 centre's thread)
//   window/N      post to the followed window's connected-time label showing
//                 the record's time, with N statistics windows open (each
//                 following its own broadcast channel; the record is for the
//                 first, the others look at it and drop it)
// One event at a time, the next once the last arrived; lat_p50_us and
// lat_p99_us are post-to-seen times. The window rows measure on the GUI
// thread, which posts and then runs its main loop until the label changed.
// Runs on $DISPLAY, or on an Xvfb of its own (1280x800) when there is none.
#include <benchmark/benchmark.h>

#include <glibmm/main.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "deam_host.h"
#include "engine_messages.h"
#include "engine_reports.h"
#include "gtk_bench.h"
#include "own_xvfb.h"
#include "runtime/nettime.h"
#include "services/center_notify.h"
#include "services/runtime_config.h"
#include "window/window_factory.h"
#include "windows/incoming_windows.h"
#include "windows/statistic_window.h"

namespace {

Glib::RefPtr<ZUApplication> bench_app;

ZTRawName channel_key(uint32_t n)
{
    return broadcast_channel_key(static_cast<int32_t>(n));
}

// A statistics record of broadcast channel 0, kind 2, whose connected time
// is `seconds`; the bare listener finds its post time in the sent audio
// bits.
std::vector<uint8_t> record(uint64_t seconds, uint64_t stamp)
{
    engine_channel_statistics r;
    std::memset(&r, 0, sizeof r);
    r.kind = 2;
    const ZTRawName key = channel_key(0);
    std::memcpy(r.addresses.address[engine_address_channel].raw, key.data(), key.size());
    netxid_normalize(&r.addresses.address[engine_address_channel]);
    netxid_normalize(&r.addresses.address[engine_address_node]);
    r.video_out.local_mode = {1920, 1080, 30, 1};
    r.audio_out.bytes = stamp;
    r.bound_ms = seconds * 1000;
    std::vector<uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return bytes;
}

struct Listener : IZTCenterNotify {
    void channel_statistics(const ZTMediaChannelInfo& info) override
    {
        const uint64_t now = nettime_mono_ns();
        {
            std::lock_guard<std::mutex> lock(mutex);
            latencies.push_back(now - info.audio_send_bytes);
            ++received;
        }
        cv.notify_all();
    }
    void wait_for(uint64_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return received >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t received = 0;
    std::vector<uint64_t> latencies;
};

uint64_t percentile(std::vector<uint64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<uint64_t>& latencies)
{
    state.counters["lat_p50_us"] = static_cast<double>(percentile(latencies, 0.50)) / 1000.0;
    state.counters["lat_p99_us"] = static_cast<double>(percentile(latencies, 0.99)) / 1000.0;
}

void BareListener(benchmark::State& state)
{
    const auto listener = std::make_shared<Listener>();
    ZTCenterNotify::instance()->add_listener(listener);
    uint64_t seconds = 0;
    for (auto _ : state) {
        const auto bytes = record(++seconds % 86400, nettime_mono_ns());
        deam_post_event(engine_event_binding_statistics, bytes.data(), bytes.size());
        listener->wait_for(seconds);
    }
    ZTCenterNotify::instance()->remove_listener(listener);
    report(state, listener->latencies);
}

void Window(benchmark::State& state)
{
    const auto windows = static_cast<uint32_t>(state.range(0));
    ZTConfig::instance()->broadcast_channels = 32;
    const auto manager = IncomingWindowsManager::instance();
    for (uint32_t i = 0; i < windows; ++i)
        manager->open(bench_app, channel_key(i));
    const auto followed = get_window<StatisticWindow>(bench_app, WindowKey(channel_key(0).data()));
    if (!followed) {
        state.SkipWithError("no statistics window");
        return;
    }
    const auto context = Glib::MainContext::get_default();
    std::vector<uint64_t> latencies;
    uint64_t seconds = 0;
    for (auto _ : state) {
        seconds = seconds % 86399 + 1;
        const std::string expected = statistic_duration_text(seconds * 1000);
        const uint64_t sent = nettime_mono_ns();
        const auto bytes = record(seconds, sent);
        deam_post_event(engine_event_binding_statistics, bytes.data(), bytes.size());
        while (followed->connected_value_label->get_text() != expected)
            context->iteration(true);
        latencies.push_back(nettime_mono_ns() - sent);
    }
    manager->close_all(bench_app);
    gtk_bench::drain();
    report(state, latencies);
}

BENCHMARK(BareListener)->Name("listener")->UseRealTime()->Iterations(2000);
BENCHMARK(Window)->Name("window")->ArgName("open")->Arg(1)->Arg(16)->UseRealTime()->Iterations(2000);

}  // namespace

int main(int argc, char** argv)
{
    const pid_t xvfb = xvfb_unless_display("bench_statistic_window");
    if (xvfb < 0)
        return 1;
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    if (deam_start(0) < 0) {
        std::fprintf(stderr, "bench_statistic_window: the daemon host did not start\n");
        stop_xvfb(xvfb);
        return 1;
    }
    ZTCenterNotify::instance();
    gtk_bench::run_in_application(bench_app, &argc, argv);
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    stop_xvfb(xvfb);
    return 0;
}
