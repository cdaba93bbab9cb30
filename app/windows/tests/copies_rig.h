// Copies of the program side by side, each as if on a computer of its own:
// a node namespace of the network rig (and a UTS namespace, so each names
// its user after its own host name), an Xvfb display of its own (run
// outside the namespace with no TCP port, reached through its socket file),
// its own HOME and XDG folders, and a session bus of its own
// (dbus-run-session) on which python3-dbusmock's notification daemon, and
// any desktop service the test adds (a screen-share portal), answer before
// the program starts.
//
// A copy runs either the window harness, which talks to the test through
// its stdin and stdout (the harness's lines), or the program itself, which
// has no such lines: the test reads its windows and widgets over the
// copy's own accessibility bus (AT-SPI, data/accessible_tree.py) and acts
// on them with xdotool on the copy's display. The program's copies also
// find python3-dbusmock's stand-in session manager on their bus, which logs
// the keep-awake calls GTK makes. Stderr and the helpers' output go to logs
// in the copy's folder, which failures print. Everything a copy started runs
// in one process group, ended by the copy's destructor: SIGTERM first, so
// the program stops its core, SIGKILL for what is left after a generous
// wait.
//
// Deadlines here are for hangs only: a machine ten times slower than any
// seen still finishes well within them, and a helper that gives up says
// what it waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../shell/tests/wm_delete.h"
#include "rig/netns_rig.h"

#if !defined(COPIES_TEST_DATA) || !defined(COPIES_SESSION_MANAGER)
#error COPIES_TEST_DATA names the folder of the helper files of the copies, COPIES_SESSION_MANAGER the session manager template
#endif

namespace copies {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto hang_deadline = std::chrono::seconds(240);

// Asks again after three times what the last asking took, at least 20 ms: a
// look at a program's screen is a new python walking the accessibility tree
// over D-Bus, a fifth of a second of work or more in three processes, and
// at a fixed 20 ms such a wait kept a processor busy for as long as it
// lasted. A wait ends at most a few askings' time after its condition holds.
// A condition that needs several askings (a value seen to change) pauses at
// most `longest_pause` between them: on a starved machine a walk takes tens
// of seconds, and three walks' pause would leave room for few of them
// within the limit.
inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = hang_deadline,
                     std::chrono::milliseconds longest_pause = hang_deadline)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto asked = std::chrono::steady_clock::now();
        if (condition())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now > end)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            longest_pause, std::max<std::chrono::steady_clock::duration>(20ms, 3 * (now - asked))));
    }
}

inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last lines of a log, for failure messages.
inline std::string tail_of(const fs::path& path, size_t lines = 40)
{
    const std::string text = read_file(path);
    size_t start = text.size();
    for (size_t n = 0; n <= lines && start > 0; ++n) {
        const size_t at = text.rfind('\n', start - 1);
        start = at == std::string::npos ? 0 : at;
    }
    return "--- " + path.string() + "\n" + text.substr(start);
}

inline std::string quoted(const std::string& word)
{
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// ImageMagick's PSNR of two pictures of one size, in dB; -1 when it could
// not be measured (identical pictures give "inf", taken as 100).
inline double psnr(const fs::path& a, const fs::path& b, std::string* output)
{
    netrig::run_command({"sh", "-c", "/usr/bin/compare -metric PSNR " + quoted(a) + " " + quoted(b) + " null: 2>&1"},
                        output);
    if (output->rfind("inf", 0) == 0)
        return 100;
    double value = -1;
    return std::sscanf(output->c_str(), "%lf", &value) == 1 ? value : -1;
}

// One widget line of the harness: "widget WINDOW WIDGET X Y W H TEXT", or
// a window line "window WINDOW XID X Y W H TITLE" (widget then "").
struct Widget {
    std::string window;
    std::string id;
    unsigned long xid = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::string text;
};

struct Screen {
    std::vector<Widget> windows;
    std::vector<Widget> widgets;

    const Widget* window(const std::string& id) const
    {
        for (const Widget& w : windows)
            if (w.window == id)
                return &w;
        return nullptr;
    }
    const Widget* widget(const std::string& window_id, const std::string& id) const
    {
        for (const Widget& w : widgets)
            if (w.window == window_id && w.id == id)
                return &w;
        return nullptr;
    }
    // The first widget of this id (for the program: its role) with exactly
    // this text, in the window named so (any window when empty).
    const Widget* find(const std::string& id, const std::string& text, const std::string& window_id = {}) const
    {
        for (const Widget& w : widgets)
            if (w.id == id && w.text == text && (window_id.empty() || w.window == window_id))
                return &w;
        return nullptr;
    }
};

inline std::optional<Widget> parse_widget_line(const std::string& line, bool window_line)
{
    std::istringstream in(line);
    std::string word;
    Widget w;
    in >> word >> w.window;
    if (window_line)
        in >> w.xid;
    else
        in >> w.id;
    in >> w.x >> w.y >> w.width >> w.height;
    if (!in)
        return std::nullopt;
    std::getline(in, w.text);
    if (!w.text.empty() && w.text[0] == ' ')
        w.text.erase(0, 1);
    return w;
}

// A process started by the test in a process group of its own; every
// signal goes to that group, never to a pid that is not positive.
class Group {
public:
    Group() = default;
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    ~Group() { stop(); }

    // Starts argv with env added; stdin/stdout from the given descriptors
    // (-1: /dev/null), stderr to log. False when fork failed.
    bool start(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               const fs::path& log, int in_fd = -1, int out_fd = -1, int keep_fd = -1)
    {
        // A group may be started again once its last run was stopped.
        reaped_ = false;
        status_ = -1;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            setpgid(0, 0);
            for (const auto& [name, value] : env) {
                if (value.empty())
                    unsetenv(name.c_str());
                else
                    setenv(name.c_str(), value.c_str(), 1);
            }
            const int null = open("/dev/null", O_RDWR);
            const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(in_fd >= 0 ? in_fd : null, 0);
            dup2(out_fd >= 0 ? out_fd : (err >= 0 ? err : null), 1);
            dup2(err >= 0 ? err : null, 2);
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != keep_fd)
                    close(fd);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        setpgid(pid_, pid_); // both sides, so no signal can come before it
        return true;
    }

    pid_t pid() const { return pid_; }

    // True once the leader ended (reaped).
    bool ended()
    {
        if (pid_ <= 0)
            return true;
        if (!reaped_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = status;
            }
        }
        return reaped_;
    }
    int status() const { return status_; }

    // SIGTERM to the group, then SIGKILL to what is left after the wait.
    void stop(std::chrono::milliseconds wait = 60s)
    {
        if (pid_ <= 1)
            return;
        signal_group(SIGTERM);
        wait_for([&] { return ended() && !group_alive(); }, wait);
        signal_group(SIGKILL);
        if (!reaped_)
            waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

    void signal_group(int signal) const
    {
        if (pid_ > 1)
            ::kill(-pid_, signal);
    }

private:
    bool group_alive() const { return pid_ > 1 && ::kill(-pid_, 0) == 0; }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// One copy: its namespace (a rig node), its display, its folders, its bus
// and the program run in them.
class Copy {
public:
    Copy(const netrig::Rig& rig, int node, std::string name, const fs::path& folder, fs::path registry = {})
        : rig_(rig), node_(node), name_(std::move(name)), dir_(folder / name_), registry_(std::move(registry))
    {
        for (const char* sub : {"home", "home/.config", "home/.local/share", "home/.cache", "home/.local/state", "run"})
            fs::create_directories(dir_ / sub);
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    ~Copy() { stop(); }

    const std::string& name() const { return name_; }
    const fs::path& dir() const { return dir_; }
    const std::string& display() const { return display_; }
    const netrig::Node& node() const { return rig_.node(node_); }

    // Starts the copy's Xvfb (screen e.g. "1280x800x24") and waits until
    // it accepts connections. An empty text on success, else what failed.
    std::string start_display(const std::string& screen, int dpi = 96)
    {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return "no pipe";
        const bool started =
            xvfb_.start({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-noreset", "-nolisten", "tcp", "-screen",
                         "0", screen, "-dpi", std::to_string(dpi)},
                        {}, dir_ / "xvfb.log", -1, -1, pipe_fds[1]);
        close(pipe_fds[1]);
        std::string number;
        const bool answered = started && wait_for([&] {
            pollfd p{pipe_fds[0], POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                char c = 0;
                if (read(pipe_fds[0], &c, 1) != 1)
                    return true;
                if (c == '\n')
                    return true;
                number += c;
            }
            return xvfb_.ended();
        });
        close(pipe_fds[0]);
        if (!answered || number.empty() || xvfb_.ended())
            return name_ + ": Xvfb gave no display number (waited " + std::to_string(hang_deadline.count()) +
                   " s)\n" + tail_of(dir_ / "xvfb.log");
        display_ = ":" + number;
        return {};
    }

    // A desktop service of the copy's own (e.g. its screen-share portal):
    // started on the copy's bus with the stand-ins at every start, and
    // waited for by its bus name before the program runs.
    void add_bus_service(const std::vector<std::string>& argv, const std::string& bus_name)
    {
        bus_services_.push_back({argv, bus_name});
    }
    // The copy's bus without a notification daemon, as on a desktop that
    // has none: notices must then reach the screen another way.
    void without_notification_daemon() { notification_daemon_ = false; }
    // A variable of the program's environment ("" unsets it), over the
    // copy's own.
    void set_environment(const std::string& name, const std::string& value) { environment_.emplace_back(name, value); }

    // What runs in a copy: the harness (lines on stdin/stdout) or the
    // program (read through the accessibility bus).
    enum class Kind { harness, program };

    // Runs argv in the copy's namespace, under host name `host`, with the
    // copy's folders and display, on a session bus of its own where the
    // notification daemon (and, for the program, the session manager)
    // answers first. `wrap` goes before the program inside the namespace
    // (e.g. a mount namespace of its own). Talk to the harness with
    // send/wait_line, read the program with screen().
    bool start(const std::vector<std::string>& argv, const std::string& host, Kind kind = Kind::harness,
               const std::string& wrap = {})
    {
        kind_ = kind;
        // The bus of an earlier run is gone: the accessibility queries wait
        // for this run's.
        std::error_code gone;
        fs::remove(dir_ / "bus", gone);
        int to_child[2];
        int from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
            return false;
        std::string program = wrap.empty() ? "" : " " + wrap;
        for (const auto& a : argv)
            program += " " + quoted(a);
        const fs::path mock_log = dir_ / "notifications.log";
        // The inner script runs on the new bus: it leaves the bus's address
        // for the accessibility queries, starts the stand-ins, waits for
        // them by name, then runs the program in its place.
        std::string inner = "echo \"$DBUS_SESSION_BUS_ADDRESS\" >" + quoted((dir_ / "bus").string()) + " && ";
        if (notification_daemon_)
            inner += "/usr/bin/python3 -m dbusmock --template notification_daemon >" + quoted(mock_log) +
                     " 2>&1 </dev/null & ";
        if (kind == Kind::program)
            inner += "/usr/bin/python3 -m dbusmock --session -l " + quoted((dir_ / "session-manager.log").string()) + " -t " +
                     quoted(COPIES_SESSION_MANAGER) + " >" +
                     quoted((dir_ / "session-manager.out").string()) + " 2>&1 </dev/null & " +
                     "gdbus wait --session --timeout 240 org.gnome.SessionManager && ";
        for (size_t i = 0; i < bus_services_.size(); ++i) {
            std::string command;
            for (const auto& a : bus_services_[i].argv)
                command += " " + copies::quoted(a);
            inner += command + " >" + copies::quoted((dir_ / ("service-" + std::to_string(i) + ".log")).string()) +
                     " 2>&1 </dev/null & gdbus wait --session --timeout 240 " +
                     copies::quoted(bus_services_[i].name) + " && ";
        }
        if (notification_daemon_)
            inner += "gdbus wait --session --timeout 240 org.freedesktop.Notifications && ";
        inner += "exec" + program;
        const std::string outer = "hostname " + quoted(host) + " && exec dbus-run-session -- sh -c " + copies::quoted(inner);
        const fs::path home = dir_ / "home";
        // A copy of the media framework's module list made once for all
        // copies: each copy scanning every module itself, at once with the
        // others, can outlast the core's start on a busy machine.
        std::error_code failed;
        if (!registry_.empty())
            fs::copy_file(registry_, dir_ / "gst-registry.bin", fs::copy_options::overwrite_existing, failed);
        std::vector<std::pair<std::string, std::string>> env = {
            {"GST_REGISTRY", registry_.empty() || failed ? "" : (dir_ / "gst-registry.bin").string()},
            {"HOME", home},
            {"XDG_CONFIG_HOME", home / ".config"},
            {"XDG_DATA_HOME", home / ".local/share"},
            {"XDG_CACHE_HOME", home / ".cache"},
            {"XDG_STATE_HOME", home / ".local/state"},
            {"XDG_RUNTIME_DIR", dir_ / "run"},
            {"DISPLAY", display_},
            {"GDK_BACKEND", "x11"},
            // The core's start waited for as for a hang, not the half
            // minute a user waits (the program reads it for tests).
            {"VELMORA_CORE_START_WAIT_MS",
             kind == Kind::program ? std::to_string(std::chrono::milliseconds(hang_deadline).count()) : ""},
            // Nor is the start's watchdog a test of speed: a core that is
            // slow to start on a busy machine is not one that failed (the
            // watchdog's own test sets its value on the copy's line).
            {"VELMORA_START_WATCHDOG_MS",
             kind == Kind::program ? std::to_string(std::chrono::milliseconds(hang_deadline).count()) : ""},
            // The program is read through its accessibility bridge.
            {"NO_AT_BRIDGE", kind == Kind::program ? "" : "1"},
            // No sound server: one that is not there is never started.
            {"PULSE_SERVER", "unix:" + (dir_ / "run/no-pulse").string()},
            {"XAUTHORITY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            // An X11 session with no PipeWire unless the test says
            // otherwise, whatever the desktop the tests run from.
            {"XDG_SESSION_TYPE", ""},
            {"PIPEWIRE_RUNTIME_DIR", ""},
        };
        env.insert(env.end(), environment_.begin(), environment_.end());
        const bool started = program_.start(
            {"ip", "netns", "exec", node().ns, "unshare", "--uts", "--", "sh", "-c", outer}, env,
            dir_ / "program.log", to_child[0], from_child[1]);
        close(to_child[0]);
        close(from_child[1]);
        // A restart talks over the new pipes; the lines already taken stay.
        if (in_ >= 0)
            close(in_);
        if (out_ >= 0)
            close(out_);
        in_ = to_child[1];
        out_ = from_child[0];
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
        return started;
    }

    // Sends one line to the program's stdin.
    bool send(const std::string& line)
    {
        const std::string text = line + "\n";
        return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Reads what the program wrote; true when a line arrived.
    bool read_lines()
    {
        bool any = false;
        char buffer[4096];
        for (ssize_t n; out_ >= 0 && (n = read(out_, buffer, sizeof buffer)) > 0;)
            pending_.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
            lines_.push_back(pending_.substr(0, end));
            any = true;
        }
        return any;
    }

    // Waits for a line of the program that starts with prefix, after the
    // lines already taken; the line, or nullopt when the program ended or
    // the deadline passed.
    std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds limit = hang_deadline)
    {
        std::optional<std::string> found;
        wait_for(
            [&] {
                read_lines();
                for (; taken_ < lines_.size(); ++taken_)
                    if (lines_[taken_].rfind(prefix, 0) == 0) {
                        found = lines_[taken_++];
                        return true;
                    }
                return program_.ended();
            },
            limit);
        return found;
    }

    // Every line of the program so far that starts with prefix, whether or
    // not a wait has passed it.
    std::vector<std::string> lines_with(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (auto& [place, line] : placed_lines_with(prefix))
            found.push_back(std::move(line));
        return found;
    }

    // The same, each with its place among all the program's lines, for
    // comparing with lines_taken().
    std::vector<std::pair<size_t, std::string>> placed_lines_with(const std::string& prefix)
    {
        read_lines();
        std::vector<std::pair<size_t, std::string>> found;
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].rfind(prefix, 0) == 0)
                found.emplace_back(i, lines_[i]);
        return found;
    }

    // How many of the program's lines the waits have passed: after screen()
    // on the harness, the place just after its answer. The harness says
    // every line on its GUI thread, so a line placed before it was said
    // before the widgets were read, and one placed after it, after.
    size_t lines_taken() const { return taken_; }

    // The program's visible windows and widgets: the harness's "widgets"
    // (windows and widgets by builder id), or for the program what its
    // accessibility bridge shows (windows by title, widgets by role in
    // `id`, their texts; every widget's `window` is its window's title).
    std::optional<Screen> screen()
    {
        if (kind_ == Kind::program)
            return accessible_screen();
        if (!send("widgets"))
            return std::nullopt;
        Screen s;
        for (;;) {
            const auto line = wait_line("");
            if (!line)
                return std::nullopt;
            if (*line == "end")
                return s;
            if (line->rfind("window ", 0) == 0) {
                if (auto w = parse_widget_line(*line, true))
                    s.windows.push_back(*w);
            } else if (line->rfind("widget ", 0) == 0) {
                if (auto w = parse_widget_line(*line, false))
                    s.widgets.push_back(*w);
            }
        }
    }

    // Waits until the screen satisfies condition; the last screen read.
    std::optional<Screen> wait_screen(const std::function<bool(const Screen&)>& condition,
                                      std::chrono::milliseconds limit = hang_deadline)
    {
        std::optional<Screen> last;
        const bool met = wait_for(
            [&] {
                last = screen();
                // The accessibility bus may not answer yet: only an ended
                // program ends the wait.
                if (!last)
                    return kind_ == Kind::harness || program_.ended();
                return condition(*last);
            },
            limit);
        return met && last ? last : std::nullopt;
    }

    // A screenshot of the whole display (ImageMagick's import).
    bool screenshot(const fs::path& file, std::string* output = nullptr) const
    {
        const std::string command = "DISPLAY=" + display_ + " XAUTHORITY= import -window root " + quoted(file) +
                                    " 2>&1";
        return run_shell(command, output);
    }

    // Scrolling colour bars in a 640x400 window at the top left of the
    // copy's display, run by `moving` until it is stopped: a streamer's
    // encoder kept busy, where a still screen took a minute to send a
    // megabyte.
    bool show_moving_pictures(Group& moving) const
    {
        return moving.start({"gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "horizontal-speed=4",
                             "is-live=true", "!", "video/x-raw,width=640,height=400,framerate=30/1", "!",
                             "videoconvert", "!", "ximagesink"},
                            {{"DISPLAY", display_}, {"XAUTHORITY", ""}}, dir_ / "moving.log");
    }

    // Runs a command with the copy's display (xdotool and the like).
    bool with_display(const std::vector<std::string>& argv, std::string* output = nullptr) const
    {
        std::string command = "DISPLAY=" + display_ + " XAUTHORITY=";
        for (const auto& a : argv)
            command += " " + quoted(a);
        return run_shell(command + " 2>&1", output);
    }

    // Asks a window of the copy to close as a window manager does
    // (WM_DELETE_WINDOW).
    bool close_window(unsigned long xid) const
    {
        return send_wm_delete(display_.c_str(), xid);
    }

    // Bytes veth0 of the copy's namespace received so far; -1 on failure.
    long long received_bytes() const
    {
        std::string text;
        if (!rig_.exec_in(node_, {"cat", "/sys/class/net/veth0/statistics/rx_bytes"}, &text))
            return -1;
        return std::atoll(text.c_str());
    }

    // The copy's session bus address ("" until its bus is up).
    std::string bus() const
    {
        std::string address = read_file(dir_ / "bus");
        while (!address.empty() && (address.back() == '\n' || address.back() == ' '))
            address.pop_back();
        return address;
    }

    // The showing windows and widgets over the copy's accessibility bus;
    // nullopt when the program ended or the query failed (an answer
    // without "end").
    std::optional<Screen> accessible_screen()
    {
        const std::string address = bus();
        if (address.empty() || program_.ended())
            return std::nullopt;
        std::string output;
        run_shell("DBUS_SESSION_BUS_ADDRESS=" + quoted(address) + " DISPLAY=" + display_ +
                      " XAUTHORITY= timeout 120 /usr/bin/python3 " +
                      quoted(std::string(COPIES_TEST_DATA) + "/accessible_tree.py") + " 2>/dev/null",
                  &output);
        Screen s;
        std::istringstream lines(output);
        std::string title;
        for (std::string line; std::getline(lines, line);) {
            if (line == "end")
                return s;
            // "window APP X Y W H TITLE" or "widget ROLE X Y W H NAME"
            std::istringstream fields(line);
            std::string kind;
            Widget w;
            fields >> kind >> w.id >> w.x >> w.y >> w.width >> w.height;
            if (!fields || (kind != "window" && kind != "widget"))
                continue;
            std::getline(fields, w.text);
            if (!w.text.empty() && w.text[0] == ' ')
                w.text.erase(0, 1);
            if (kind == "window") {
                w.window = title = w.text;
                s.windows.push_back(w);
            } else {
                w.window = title;
                s.widgets.push_back(w);
            }
        }
        return std::nullopt;
    }

    // Acts on a widget of a showing window over the copy's accessibility
    // bus, as assistive software does (data/accessible_act.py): action
    // {"press"}, {"select", ROW} or {"items"} on the first widget with this
    // role and name. True when it acted; output gets what it printed.
    bool act(const std::string& window, const std::string& role, const std::string& name,
             const std::vector<std::string>& action, std::string* output = nullptr) const
    {
        const std::string address = bus();
        if (address.empty())
            return false;
        std::string command = "DBUS_SESSION_BUS_ADDRESS=" + quoted(address) + " DISPLAY=" + display_ +
                              " XAUTHORITY= timeout 120 /usr/bin/python3 " +
                              quoted(std::string(COPIES_TEST_DATA) + "/accessible_act.py") + " " + quoted(window) +
                              " " + quoted(role) + " " + quoted(name);
        for (const auto& word : action)
            command += " " + quoted(word);
        return run_shell(command + " 2>&1", output);
    }

    // The X ids of the copy's visible windows with exactly this title.
    std::vector<unsigned long> window_ids(const std::string& title) const
    {
        std::string output;
        with_display({"xdotool", "search", "--onlyvisible", "--name", ".*"}, &output);
        std::vector<unsigned long> found;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::string name;
            with_display({"xdotool", "getwindowname", line}, &name);
            if (name == title + "\n")
                found.push_back(std::stoul(line));
        }
        return found;
    }

    // Clicks the middle of a widget read from screen() (no window manager:
    // screen and root coordinates are one).
    bool click(const Widget& w, std::string* output = nullptr) const
    {
        return with_display({"xdotool", "mousemove", "--sync", std::to_string(w.x + w.width / 2),
                             std::to_string(w.y + w.height / 2), "click", "1"},
                            output);
    }

    // Waits for the window titled so, closes it as a window manager does
    // and waits until it is gone (e.g. the licence agreement of a first
    // run, which is modal). An empty text, or what did not happen.
    std::string close_titled(const std::string& title)
    {
        if (!wait_screen([&](const Screen& s) { return s.window(title) != nullptr; }))
            return name_ + " showed no window titled \"" + title + "\"";
        const auto ids = window_ids(title);
        if (ids.size() != 1)
            return name_ + " has " + std::to_string(ids.size()) + " windows titled \"" + title + "\"";
        if (!close_window(ids[0]))
            return "no WM_DELETE_WINDOW for \"" + title + "\" on " + name_;
        if (!wait_screen([&](const Screen& s) { return !s.window(title); }))
            return "\"" + title + "\" stayed open on " + name_;
        return {};
    }

    // The session manager's log of the calls made to it.
    std::string session_manager_log() const { return read_file(dir_ / "session-manager.log"); }
    std::string notifications_log() const { return read_file(dir_ / "notifications.log"); }

    // Ends the copy's program at once (SIGKILL to its whole group): the
    // computer switched off, as its peers see it.
    void kill_now() { program_.signal_group(SIGKILL); }
    // Stops the program where it stands (SIGSTOP) / lets it go on (SIGCONT).
    void pause() { program_.signal_group(SIGSTOP); }
    void resume() { program_.signal_group(SIGCONT); }

    // The process in the copy's group that runs the program file (its bus
    // and the stand-ins run beside it), or -1 when none does.
    pid_t process_of(const fs::path& program) const
    {
        std::error_code failed;
        const fs::path file = fs::canonical(program, failed);
        for (auto entry = fs::directory_iterator("/proc", failed); !failed && entry != fs::directory_iterator();
             entry.increment(failed)) {
            const std::string name = entry->path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // "pid (comm) state ppid pgrp ...": the name may hold spaces.
            const std::string stat = read_file(entry->path() / "stat");
            const size_t after_name = stat.rfind(')');
            std::istringstream fields(after_name == std::string::npos ? "" : stat.substr(after_name + 1));
            std::string state;
            pid_t parent = 0;
            pid_t group = 0;
            std::error_code unreadable; // a process that ended meanwhile
            if (fields >> state >> parent >> group && group == program_.pid() &&
                fs::read_symlink(entry->path() / "exe", unreadable) == file)
                return static_cast<pid_t>(std::stol(name));
        }
        return -1;
    }
    // Sends the signal to that process alone, as a logout or `kill` does:
    // false when none runs.
    bool signal_process_of(const fs::path& program, int number) const
    {
        const pid_t pid = process_of(program);
        return pid > 1 && ::kill(pid, number) == 0;
    }

    // The process group the copy's program runs in (its bus and stand-ins
    // beside it), or -1 before a start.
    pid_t program_group() const { return program_.pid(); }

    bool ended() { return program_.ended(); }
    // The run's wait status once it ended: dbus-run-session's, which ends
    // with the program's code, or 128 + the number of the signal that
    // ended the program.
    int status() const { return program_.status(); }

    // What the copy wrote, for failure messages.
    std::string logs()
    {
        read_lines();
        std::string out = "=== " + name_ + " (display " + display_ + ")";
        if (program_.ended()) {
            const int status = program_.status();
            out += WIFEXITED(status) ? ", ended with " + std::to_string(WEXITSTATUS(status))
                                     : ", ended by signal " + std::to_string(WTERMSIG(status));
        }
        out += "\n--- stdout\n";
        // The harness's answers about widgets are left out.
        for (const auto& l : lines_)
            if (l.rfind("widget ", 0) != 0 && l.rfind("window ", 0) != 0 && l != "end")
                out += l + "\n";
        out += tail_of(dir_ / "program.log", 60) + "\n" + tail_of(dir_ / "notifications.log", 10);
        if (kind_ == Kind::program)
            out += "\n" + tail_of(dir_ / "session-manager.log", 10);
        for (size_t i = 0; i < bus_services_.size(); ++i)
            out += "\n" + tail_of(dir_ / ("service-" + std::to_string(i) + ".log"), 10);
        return out;
    }

    // Ends the program (it stops its core on SIGTERM) and forgets its lines;
    // the display and the folders stay for the copy's next run.
    void end_program()
    {
        program_.stop();
        for (int* fd : {&in_, &out_})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        pending_.clear();
        lines_.clear();
        taken_ = 0;
    }

    // Ends the program, then the display.
    void stop()
    {
        end_program();
        xvfb_.stop();
    }

    // Ends the program only: start() runs it again on the same display,
    // folders and host, as a user restarting it.
    void stop_program() { program_.stop(); }

    // Asks the program to end (SIGTERM to its group) without waiting for
    // it: copies asked together stop side by side, each then waited for.
    void ask_to_end() const { program_.signal_group(SIGTERM); }

    static bool run_shell(const std::string& command, std::string* output)
    {
        return netrig::run_command({"sh", "-c", command}, output);
    }

private:
    const netrig::Rig& rig_;
    const int node_;
    const std::string name_;
    const fs::path dir_;
    const fs::path registry_;
    std::string display_;
    Group xvfb_;
    Group program_;
    Kind kind_ = Kind::harness;
    struct BusService {
        std::vector<std::string> argv;
        std::string name;
    };
    std::vector<BusService> bus_services_;
    std::vector<std::pair<std::string, std::string>> environment_;
    bool notification_daemon_ = true;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    size_t taken_ = 0;
};

// The step stamps a copy wrote (G_MESSAGES_DEBUG=velmora-steps in its
// environment): each "<step> <monotonic us> <detail>" line of its output,
// in order.
struct step_stamp {
    std::string step;
    double at_s; // the steady clock (CLOCK_MONOTONIC) in seconds
    std::string detail;
};

inline std::vector<step_stamp> steps_of(Copy& copy)
{
    std::vector<step_stamp> out;
    const std::string domain = "velmora-steps-DEBUG: ";
    // GLib writes debug lines to the program's standard output.
    for (const std::string& line : copy.lines_with("")) {
        const size_t at = line.find(domain);
        if (at == std::string::npos)
            continue;
        // After the domain, GLib's time of day ("HH:MM:SS.mmm: "), then ours.
        const size_t text = line.find(": ", at + domain.size());
        if (text == std::string::npos)
            continue;
        std::istringstream words(line.substr(text + 2));
        step_stamp s;
        long long us = 0;
        if (!(words >> s.step >> us))
            continue;
        std::getline(words >> std::ws, s.detail);
        s.at_s = static_cast<double>(us) / 1e6;
        out.push_back(s);
    }
    return out;
}

// The first stamp of the step at or after from_s (with exactly this detail,
// when one is given), or a negative time.
inline double first_step(const std::vector<step_stamp>& steps, const std::string& step, double from_s = 0,
                         const std::string& detail = {})
{
    for (const step_stamp& s : steps)
        if (s.step == step && s.at_s >= from_s && (detail.empty() || s.detail == detail))
            return s.at_s;
    return -1;
}

// A rig and a scratch folder for a number of copies; removes both.
class Copies {
public:
    explicit Copies(int count) : rig_(count)
    {
        char pattern[] = "/tmp/velmora-copies-XXXXXX";
        if (mkdtemp(pattern))
            folder_ = pattern;
    }
    ~Copies()
    {
        for (auto& c : copies_)
            c->ask_to_end();
        copies_.clear();
        if (!folder_.empty() && !keep_)
            fs::remove_all(folder_);
    }

    // Empty when the rig and folder stand, else what failed.
    std::string error() const
    {
        if (!rig_.ok())
            return rig_.error();
        return folder_.empty() ? "no scratch folder" : "";
    }

    Copy& add(const std::string& name)
    {
        copies_.push_back(
            std::make_unique<Copy>(rig_, static_cast<int>(copies_.size()), name, folder_, module_list()));
        return *copies_.back();
    }

    // The media framework's module list, made on first use by
    // gst-inspect-1.0 (which scans every module, opening no network); empty
    // when it could not be made, and each copy then scans for itself.
    fs::path module_list()
    {
        const fs::path list = folder_ / "gst-registry.bin";
        if (!registry_tried_) {
            registry_tried_ = true;
            std::string output;
            netrig::run_command({"sh", "-c", "GST_REGISTRY=" + quoted(list.string()) +
                                                 " gst-inspect-1.0 >/dev/null 2>&1"},
                                &output);
        }
        return fs::exists(list) ? list : fs::path();
    }
    const fs::path& folder() const { return folder_; }
    const netrig::Rig& rig() const { return rig_; }
    // Leaves the folder in place (screenshots and logs of a failure).
    void keep() { keep_ = true; }

    std::string logs()
    {
        std::string out;
        for (auto& c : copies_)
            out += c->logs() + "\n";
        return out;
    }

private:
    netrig::Rig rig_;
    fs::path folder_;
    bool keep_ = false;
    bool registry_tried_ = false;
    std::vector<std::unique_ptr<Copy>> copies_;
};

// A test over copies: the rig is made before each case (root needed), and
// on a failure its folder is kept with every copy's logs.
class CopiesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        rig_ = std::make_unique<Copies>(copies_wanted());
        ASSERT_EQ(rig_->error(), "");
    }
    void TearDown() override
    {
        if (HasFailure() && rig_) {
            rig_->keep();
            std::printf("logs kept in %s\n%s", rig_->folder().c_str(), rig_->logs().c_str());
        }
        rig_.reset();
    }

    virtual int copies_wanted() const { return 2; }

    std::unique_ptr<Copies> rig_;
};

} // namespace copies
