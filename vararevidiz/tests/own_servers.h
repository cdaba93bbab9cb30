// The servers a test needs, each one of the test's own: a PulseAudio server
// with a null sink, an Xvfb server of a known screen, a window manager on
// it, a headless Wayland compositor and a session bus.
// Each start() waits until its server answers (never a fixed time) and
// points this process at it (PULSE_SERVER, DISPLAY,
// DBUS_SESSION_BUS_ADDRESS); when it does not come up, start() is false and
// `missing` says what was missing. The servers end with the object, and
// with the test process when it dies. Shared by the tests of every
// subsystem and by the benchmarks; needs no library.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace mmfw_test {

// How long a server may take to come up: minutes, for a machine ten times
// slower and busy; a server that takes longer is taken as hung.
inline constexpr std::chrono::seconds server_start_limit{120};

// Runs a command through the shell, quietly; its exit status.
inline int run_quiet(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Starts a program with the environment changed by env (through putenv:
// "NAME" alone removes NAME), its output thrown away and every descriptor
// but keep_fd closed. The child is killed when the test process ends.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int keep_fd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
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

// Whether the child has ended (reaped here); its exit status in *status.
inline bool ended(pid_t& pid, int* status)
{
    if (pid <= 0 || waitpid(pid, status, WNOHANG) != pid)
        return false;
    pid = -1;
    return true;
}

// Reads the first line a child writes to fd, until the child ends or the
// start limit passes; empty when there is none.
inline std::string first_line(int fd)
{
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            continue;
        char c;
        if (read(fd, &c, 1) != 1)
            return {}; // the writer went away before a whole line
        if (c == '\n')
            return line;
        line += c;
    }
    return {};
}

// Whether the Unix socket at path takes a connection.
inline bool socket_accepts(const std::string& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Why a started server is not there: "<program> is not installed" when it
// could not be run, "<program> ended" when it ended, else "<program> gave
// no answer within <limit>".
inline std::string not_up(pid_t& pid, const std::string& program, const std::string& answer)
{
    int status = 0;
    if (ended(pid, &status))
        return WIFEXITED(status) && WEXITSTATUS(status) == 127
                   ? program + " is not installed (tools/packages.txt)"
                   : program + " ended before it " + answer;
    return program + " did not " + answer + " within " + std::to_string(server_start_limit.count()) + " s";
}

// pulseaudio -n with the native protocol on a socket of its own and one
// null sink "vnull"; up when `pactl info` answers on that socket.
struct pulse_server {
    std::string dir;
    std::string server;
    std::string missing;
    pid_t pid = -1;

    bool start()
    {
        char path[] = "/tmp/mmfw-pulse-XXXXXX";
        if (!mkdtemp(path)) {
            missing = "a directory for PulseAudio";
            return false;
        }
        dir = path;
        server = "unix:" + dir + "/native";
        pid = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
                     "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1", "-L",
                     "module-null-sink sink_name=vnull"},
                    // No D-Bus: with a DISPLAY it would autolaunch a bus through X first.
                    {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "DISPLAY",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus"});
        setenv("PULSE_SERVER", server.c_str(), 1);
        const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && pid > 0 && !ended(pid, &status)) {
            if (run_quiet("PULSE_SERVER=" + server + " pactl info") == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        missing = "a PulseAudio server of the test's own: " + not_up(pid, "pulseaudio", "answered pactl info");
        if (run_quiet("command -v pactl") != 0)
            missing += " (pactl is not installed)";
        return false;
    }
    ~pulse_server()
    {
        stop(pid);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// An Xvfb server on a display number of its own, with one screen of the
// size given and no reset when the last client leaves. Not through
// -displayfd: with it Xvfb takes no lock file and judges a number free by its
// abstract socket, which only its own network namespace sees; one started in
// another namespace then takes a number in use, replaces that server's socket
// file (the only way in for clients in other namespaces, such as the rig's
// peer programs) and removes it when it ends, so those clients no longer
// reach their server. With a number given, Xvfb first takes
// /tmp/.X<n>-lock and ends when another server holds it; the next number is
// tried then. The numbers start above the low ones such servers take, at a
// place of this process's own. Up once the lock file names it and its socket
// file takes a connection.
struct xvfb_start {
    pid_t pid = -1;
    std::string display; // ":<n>"
    std::string missing; // why there is none
};

inline xvfb_start start_xvfb(const std::string& screen)
{
    auto lock_path = [](int n) { return "/tmp/.X" + std::to_string(n) + "-lock"; };
    // The pid a lock file names, or -1.
    auto lock_owner = [&](int n) {
        char text[32] = {};
        const int fd = ::open(lock_path(n).c_str(), O_RDONLY);
        if (fd < 0)
            return pid_t(-1);
        const ssize_t got = read(fd, text, sizeof text - 1);
        ::close(fd);
        return got > 0 ? static_cast<pid_t>(std::atol(text)) : pid_t(-1);
    };
    auto accepts = [](int n) { return socket_accepts("/tmp/.X11-unix/X" + std::to_string(n)); };
    xvfb_start out;
    constexpr int first = 300, span = 600;
    int refused = 0;
    for (int i = 0; i < span && refused < 20; ++i) {
        const int n = first + (static_cast<int>(getpid()) + i) % span;
        if (access(lock_path(n).c_str(), F_OK) == 0)
            continue; // another server's, or one it left behind
        pid_t pid = spawn({"Xvfb", ":" + std::to_string(n), "-noreset", "-nolisten", "tcp", "-screen", "0", screen}, {});
        if (pid <= 0) {
            out.missing = "an Xvfb server of the test's own: no process for it (fork failed)";
            return out;
        }
        const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && !ended(pid, &status)) {
            if (lock_owner(n) == pid && accepts(n)) {
                out.pid = pid;
                out.display = ":" + std::to_string(n);
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid > 0) {
            out.missing = "an Xvfb server of the test's own: Xvfb did not take :" + std::to_string(n) +
                          " and accept connections within " + std::to_string(server_start_limit.count()) + " s";
            stop(pid);
            return out;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
            out.missing = "an Xvfb server of the test's own: Xvfb is not installed (tools/packages.txt)";
            return out;
        }
        ++refused; // another server took the number first
    }
    out.missing = "an Xvfb server of the test's own: no free display number from :" + std::to_string(first);
    return out;
}

// An Xvfb server of the test's own (start_xvfb), which this process then uses.
struct xvfb_server {
    std::string screen = "1920x1080x24";
    std::string display;
    std::string missing;
    pid_t pid = -1;

    xvfb_server() = default;
    explicit xvfb_server(std::string size) : screen(std::move(size)) {}

    bool start()
    {
        xvfb_start started = start_xvfb(screen);
        if (started.pid <= 0) {
            missing = started.missing;
            return false;
        }
        pid = started.pid;
        display = started.display;
        setenv("DISPLAY", display.c_str(), 1);
        return true;
    }
    // xrandr against this server.
    int xrandr(const std::string& args) const { return run_quiet("DISPLAY=" + display + " xrandr " + args); }
    ~xvfb_server() { stop(pid); }
};

// openbox managing the screen of an X server of the test's own, as a
// desktop does: it frames and places the windows, and a window that goes
// away under the pointer leaves its frame there until openbox has taken it
// down. Up once it has named its check window on the root window, which it
// does when it manages the screen.
struct window_manager {
    std::string missing;
    pid_t pid = -1;

    bool start(const std::string& display)
    {
        pid = spawn({"openbox", "--sm-disable"}, {"DISPLAY=" + display});
        const std::string check =
            "DISPLAY=" + display + " xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id #'";
        const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && pid > 0 && !ended(pid, &status)) {
            if (run_quiet(check) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        missing = "a window manager: " + not_up(pid, "openbox", "managed the screen");
        return false;
    }
    ~window_manager() { stop(pid); }
};

// A screen of the size given ("WxHxDEPTH") with its window manager, started
// once in the process, before GTK opens its display; each case is a process
// of its own. Empty when both are up, else what is missing.
inline const std::string& own_desktop(const std::string& screen)
{
    static xvfb_server server(screen);
    static window_manager manager;
    static const std::string missing = [] {
        if (!server.start())
            return server.missing;
        return manager.start(server.display) ? std::string() : manager.missing;
    }();
    return missing;
}

// A headless Wayland compositor (weston) with one output of the size given,
// drawn in memory (pixman) so that weston-screenshooter can read it back
// (allowed by --debug; its desktop shell places windows where it likes,
// a full-screen one fills the output from its top-left corner). Its socket
// lies in a runtime folder of its own. Up once the socket takes a
// connection; this process then uses it (XDG_RUNTIME_DIR,
// WAYLAND_DISPLAY, GDK_BACKEND=wayland, and no DISPLAY).
struct weston_server {
    int width = 1280;
    int height = 800;
    std::string dir;
    std::string socket_name = "wayland-velmora";
    std::string missing;
    pid_t pid = -1;

    bool start()
    {
        char path[] = "/tmp/mmfw-weston-XXXXXX";
        if (!mkdtemp(path)) {
            missing = "a runtime folder for weston";
            return false;
        }
        dir = path;
        pid = spawn({"weston", "--backend=headless-backend.so", "--use-pixman", "--debug",
                     "--idle-time=0", "--socket=" + socket_name, "--width=" + std::to_string(width),
                     "--height=" + std::to_string(height)},
                    {"XDG_RUNTIME_DIR=" + dir, "WAYLAND_DISPLAY", "DISPLAY"});
        const std::string address = dir + "/" + socket_name;
        const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && pid > 0 && !ended(pid, &status)) {
            if (socket_accepts(address)) {
                setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
                setenv("WAYLAND_DISPLAY", socket_name.c_str(), 1);
                setenv("GDK_BACKEND", "wayland", 1);
                unsetenv("DISPLAY");
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        missing = "a Wayland compositor of the test's own: ";
        if (pid > 0)
            missing += not_up(pid, "weston", "took connections on " + address);
        else if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
            missing += "weston is not installed (tools/packages.txt)";
        else
            missing += "weston ended before it took connections on " + address;
        return false;
    }
    ~weston_server()
    {
        stop(pid);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// A session bus daemon; up once it has written its address, which it does
// when it listens.
struct session_bus {
    std::string address;
    std::string missing;
    pid_t pid = -1;

    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            missing = "a pipe for dbus-daemon";
            return false;
        }
        pid = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(fds[1])},
                    {}, fds[1]);
        ::close(fds[1]);
        address = first_line(fds[0]);
        ::close(fds[0]);
        if (address.empty()) {
            missing = "a session bus of the test's own: " + not_up(pid, "dbus-daemon", "gave its address");
            return false;
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        return true;
    }
    ~session_bus() { stop(pid); }
};

} // namespace mmfw_test
