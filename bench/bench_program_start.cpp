// links: X11
// From exec to the main window mapped: the program (`velmora`, which
// brings the core up, starts it and opens its main window) beside a bare
// gtkmm program that shows the same builder definition. Both run through
// "ip netns exec" in a rig namespace (the program's core opens the
// network there, never in the machine's own), with fresh folders; a copy
// is killed once its window is mapped, outside the timing.
// Runs on $DISPLAY, or on an Xvfb of its own (1280x800) when there is none.
#include <benchmark/benchmark.h>

#include "own_xvfb.h"

// Before Xlib, whose None macro would break gtest's headers.
#include "rig/netns_rig.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::unique_ptr<netrig::Rig> rig;
std::string scratch;

// The _NET_WM_PID of a window; 0 without one.
long window_pid(Display* x, Window w)
{
    const Atom property = XInternAtom(x, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(x, w, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data && count == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

// Starts program in the namespace and waits until a top-level window of
// its process is mapped. False after two minutes (a hang).
bool start_and_wait_mapped(const char* program, pid_t* child)
{
    *child = -1;
    Display* x = XOpenDisplay(nullptr);
    if (!x)
        return false;
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);
    fs::remove_all(scratch);
    fs::create_directories(scratch + "/run");
    *child = fork();
    if (*child < 0) {
        XCloseDisplay(x);
        return false;
    }
    if (*child == 0) {
        setenv("HOME", scratch.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (scratch + "/run").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        execlp("ip", "ip", "netns", "exec", rig->node(0).ns.c_str(), program, static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    bool mapped = false;
    while (!mapped && std::chrono::steady_clock::now() < end) {
        while (!mapped && XPending(x)) {
            XEvent event;
            XNextEvent(x, &event);
            // The map comes after GTK set the window's properties.
            mapped = event.type == MapNotify && window_pid(x, event.xmap.window) == *child;
        }
        if (!mapped) {
            pollfd ready{ConnectionNumber(x), POLLIN, 0};
            poll(&ready, 1, 100);
        }
    }
    XCloseDisplay(x);
    return mapped;
}

// Ends the copy started; nothing when none was (never kill() a pid of 0
// or below: that signals a process group or every process).
void stop(pid_t child)
{
    if (child <= 0)
        return;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

void BM_ExecToMapped(benchmark::State& state, const char* program)
{
    for (auto _ : state) {
        pid_t child = -1;
        const bool mapped = start_and_wait_mapped(program, &child);
        state.PauseTiming();
        stop(child);
        state.ResumeTiming();
        if (!mapped) {
            state.SkipWithError("no window was mapped within two minutes");
            break;
        }
    }
}

BENCHMARK_CAPTURE(BM_ExecToMapped, velmora, VELMORA_PROGRAM)
    ->Name("exec_to_mapped/velmora")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);
BENCHMARK_CAPTURE(BM_ExecToMapped, bare_gtkmm, BARE_WINDOW_PROGRAM)
    ->Name("exec_to_mapped/bare_gtkmm_same_definition")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
    if (!netrig::is_root()) {
        std::fprintf(stderr, "bench_program_start: needs root for its network namespace\n");
        return 1;
    }
    const pid_t xvfb = xvfb_unless_display("bench_program_start");
    if (xvfb < 0)
        return 1;
    setenv("NO_AT_BRIDGE", "1", 1);
    rig = std::make_unique<netrig::Rig>(1);
    if (!rig->ok()) {
        std::fprintf(stderr, "bench_program_start: %s\n", rig->error().c_str());
        return 1;
    }
    char pattern[] = "/tmp/velmora-bench-start-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    scratch = pattern;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(scratch);
    rig.reset();
    stop_xvfb(xvfb);
    return 0;
}
