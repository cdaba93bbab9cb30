// A PulseAudio server with a null sink and an Xvfb server of the test's
// own, started and stopped by the test, and the test process pointed at
// them (PULSE_SERVER, DISPLAY); what reaches the sink and a window.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gst/gst.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace mmfw_test {

// Runs a command with the environment given, quietly; its exit status.
// (spawn's env entries go through putenv: "NAME" alone removes NAME.)
inline int run_quiet(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int keep_fd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The server goes with the test, also when the test dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep_fd)
                ::close(fd);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

inline void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
}

// pulseaudio -n with the native protocol on a socket of its own and one
// null sink "vnull"; ready when pactl answers.
struct pulse_server {
    std::string dir;
    std::string server;
    pid_t pid = -1;

    bool start()
    {
        char path[] = "/tmp/mmfw-pulse-XXXXXX";
        if (!mkdtemp(path))
            return false;
        dir = path;
        server = "unix:" + dir + "/native";
        pid = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
                     "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1", "-L",
                     "module-null-sink sink_name=vnull"},
                    // No D-Bus: with a DISPLAY it would autolaunch a bus through X first.
                    {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "DISPLAY",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus"});
        setenv("PULSE_SERVER", server.c_str(), 1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (run_quiet("PULSE_SERVER=" + server + " pactl info") == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~pulse_server()
    {
        stop(pid);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// Xvfb -displayfd at 1920x1080x24, no reset when the last client leaves.
struct xvfb_server {
    std::string display;
    pid_t pid = -1;

    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                     "1920x1080x24"},
                    {}, fds[1]);
        ::close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty())
            return false;
        display = ":" + number;
        setenv("DISPLAY", display.c_str(), 1);
        return true;
    }
    // xrandr against this server.
    int xrandr(const std::string& args) const { return run_quiet("DISPLAY=" + display + " xrandr " + args); }
    ~xvfb_server() { stop(pid); }
};

// The loudest RMS (dB) the level element reports on the monitor of the
// null sink within the time given (GStreamer initialised).
inline double loudest_on_monitor(std::chrono::milliseconds limit)
{
    GError* error = nullptr;
    GstElement* p = gst_parse_launch(
        "pulsesrc device=vnull.monitor ! level name=meter interval=100000000 post-messages=true ! fakesink", &error);
    if (!p) {
        g_clear_error(&error);
        return -1000;
    }
    gst_element_set_state(p, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(p);
    double loudest = -1000;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && loudest < -30) {
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 100 * GST_MSECOND, GST_MESSAGE_ELEMENT);
        if (!m)
            continue;
        const GstStructure* s = gst_message_get_structure(m);
        if (s && gst_structure_has_name(s, "level"))
            if (const GValue* rms = gst_structure_get_value(s, "rms")) {
                GValueArray* values = static_cast<GValueArray*>(g_value_get_boxed(rms));
                G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                for (guint i = 0; values && i < values->n_values; ++i)
                    loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(values, i)));
                G_GNUC_END_IGNORE_DEPRECATIONS
            }
        gst_message_unref(m);
    }
    gst_object_unref(bus);
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
    return loudest;
}

// The colour of one pixel of a window, 0xRRGGBB (0 when it cannot be read).
inline uint32_t window_colour(Display* display, Window window, int x, int y)
{
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<uint32_t>(pixel & 0xFFFFFF);
}

// videotestsrc's red (pattern 4) after a lossy encoding.
inline bool reddish(uint32_t rgb)
{
    return (rgb >> 16) >= 0xE0 && ((rgb >> 8) & 0xFF) < 0x20 && (rgb & 0xFF) < 0x20;
}

} // namespace mmfw_test
