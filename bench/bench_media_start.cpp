// links: vararevidiz
// Media start, discovery and source look-up, each beside its reference in
// the same run:
// - the first mmfw_init of a process (GStreamer, modules, built-in
//   plug-ins, catalogue) against a first gst_init_check alone, each in a
//   fresh child process; a second mmfw_init (catalogue only);
// - discovery's first pass (device monitor, RandR monitors, watcher thread)
//   against a bare GstDeviceMonitor start plus one XRRGetMonitors, with a
//   PulseAudio and an Xvfb server of the benchmark's own;
// - a registry find among 100 sources against a scan of 100 ids.
#include <X11/extensions/Xrandr.h>
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "../vararevidiz/tests/desktop_fixture.h"
#include "mmfw_discovery.h"
#include "mmfw_init.h"
#include "mmfw_source_registry.h"
#include "runtime/nethandle.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"

#undef None

namespace {

using clock_type = std::chrono::steady_clock;

// Seconds fn takes in a fresh child process; a negative value when it failed.
double in_child(const std::function<bool()>& fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        auto t0 = clock_type::now();
        bool ok = fn();
        double s = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (!ok)
            s = -1;
        (void)!write(fds[1], &s, sizeof s);
        _exit(0);
    }
    close(fds[1]);
    double s = -1;
    if (read(fds[0], &s, sizeof s) != sizeof s)
        s = -1;
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return s;
}

void first_call(benchmark::State& state, const std::function<bool()>& fn)
{
    for (auto _ : state) {
        double s = in_child(fn);
        if (s < 0) {
            state.SkipWithError("the start failed");
            return;
        }
        state.SetIterationTime(s);
    }
}

void BM_FirstStart_GstInitCheckAlone(benchmark::State& state)
{
    first_call(state, [] { return gst_init_check(nullptr, nullptr, nullptr) == TRUE; });
}
BENCHMARK(BM_FirstStart_GstInitCheckAlone)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_FirstStart_MmfwInit(benchmark::State& state)
{
    first_call(state, [] { return netruntime_init(0) == 0 && mmfw_init(2, 0) == 0; });
}
BENCHMARK(BM_FirstStart_MmfwInit)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The rest runs in this process, with the runtime and a first start made.
bool started()
{
    static bool ok = netruntime_init(0) == 0 && mmfw_init(2, 0) == 0;
    return ok;
}

void BM_SecondStart_MmfwInit(benchmark::State& state)
{
    if (!started()) {
        state.SkipWithError("media start failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(mmfw_init(2, 0));
}
BENCHMARK(BM_SecondStart_MmfwInit)->Unit(benchmark::kMillisecond);

struct desktop {
    mmfw_test::pulse_server pulse;
    mmfw_test::xvfb_server x;
    bool ok = pulse.start() && x.start() && x.xrandr("--setmonitor LEFT 960/254x1080/286+0+0 none") == 0;
};

desktop& servers()
{
    static desktop d;
    return d;
}

void BM_Discovery_FirstPass(benchmark::State& state)
{
    if (!started() || !servers().ok) {
        state.SkipWithError("no servers");
        return;
    }
    for (auto _ : state) {
        mmfw_source_filter_head filter{0, 1, 3, MMFW_SOURCE_NATIVE | MMFW_SOURCE_SCREEN};
        auto t0 = clock_type::now();
        if (mmfw_device_monitor_create(&filter) != 0 || mmfw_device_monitor_start() != 0) {
            state.SkipWithError("discovery failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        mmfw_device_monitor_destroy();
    }
}
BENCHMARK(BM_Discovery_FirstPass)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Discovery_BareMonitorAndRandr(benchmark::State& state)
{
    if (!started() || !servers().ok) {
        state.SkipWithError("no servers");
        return;
    }
    for (auto _ : state) {
        auto t0 = clock_type::now();
        GstDeviceMonitor* monitor = gst_device_monitor_new();
        gst_device_monitor_start(monitor);
        Display* d = XOpenDisplay(nullptr);
        int n = 0;
        XRRMonitorInfo* m = d ? XRRGetMonitors(d, DefaultRootWindow(d), True, &n) : nullptr;
        state.SetIterationTime(std::chrono::duration<double>(clock_type::now() - t0).count());
        if (m)
            XRRFreeMonitors(m);
        if (d)
            XCloseDisplay(d);
        gst_device_monitor_stop(monitor);
        gst_object_unref(monitor);
    }
}
BENCHMARK(BM_Discovery_BareMonitorAndRandr)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// 100 virtual sources; the look-up of the last one.
void BM_RegistryFind100(benchmark::State& state)
{
    if (!started()) {
        state.SkipWithError("media start failed");
        return;
    }
    mmfw_source_filter filter{1, 1, 2, MMFW_SOURCE_VIRTUAL, nullptr, {}};
    mmfw_source_registry* r = mmfw_source_registry_create(&filter);
    mmfw_device_record v;
    mmfw_device_record_init(&v);
    v.fourcc = netfourcc("I420");
    v.api = MMFW_VAPI_SOFTWARE;
    v.virt.mode = {1280, 720, 30, 1};
    netxid first{};
    for (int i = 0; i < 100; ++i) {
        netxid_format(&v.id, "virtual.%d", i);
        if (i == 0)
            first = v.id;
        mmfw_source_registry_add_virtual_video(r, 1, 0, &v);
    }
    for (auto _ : state) // the first added is the last listed
        benchmark::DoNotOptimize(mmfw_source_registry_find(r, first.raw, 1));
    std::vector<uint64_t> handles = mmfw_source_registry_list(r);
    mmfw_source_registry_destroy(&r);
    for (uint64_t h : handles)
        nethandle_wait_gone(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), h);
}
BENCHMARK(BM_RegistryFind100);

void BM_RegistryFind100_ReferenceScan(benchmark::State& state)
{
    std::vector<netxid> ids(100);
    for (int i = 0; i < 100; ++i)
        netxid_format(&ids[i], "virtual.%d", 99 - i);
    netxid wanted;
    netxid_format(&wanted, "virtual.%d", 0);
    for (auto _ : state) {
        size_t at = 0;
        for (; at < ids.size(); ++at)
            if (std::memcmp(ids[at].raw, wanted.raw, 32) == 0)
                break;
        benchmark::DoNotOptimize(at);
    }
}
BENCHMARK(BM_RegistryFind100_ReferenceScan);

} // namespace

BENCHMARK_MAIN();
