// A desktop's screen sharing as a Wayland session offers it, made of real
// parts: a PipeWire daemon of the test's own, a stream node on it showing a
// known picture (videotestsrc into pipewiresink, or a stream that changes its
// size in place), the links a session manager would make, and a
// mock ScreenCast portal (screencast_portal_mock.py, python3-dbusmock) on a
// session bus of the test's own that hands out connections to that daemon.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "own_servers.h"
#include "wait_for.h"

namespace mmfw_test {

// Output of a shell command (empty when it cannot run).
inline std::string command_output(const std::string& command)
{
    std::string out;
    if (FILE* f = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
            out.append(buffer, n);
        pclose(f);
    }
    return out;
}

// `pipewire` with a runtime folder of its own; up once its socket takes a
// connection. PIPEWIRE_RUNTIME_DIR points this process at it.
struct pipewire_server {
    std::string dir;
    std::string socket;
    std::string missing;
    pid_t pid = -1;

    bool start()
    {
        char path[] = "/tmp/mmfw-pipewire-XXXXXX";
        if (!mkdtemp(path)) {
            missing = "a directory for PipeWire";
            return false;
        }
        dir = path;
        socket = dir + "/pipewire-0";
        // No session bus for the daemon: its portal module would take the
        // test's mock portal for the real one.
        pid = spawn({"pipewire"}, {"XDG_RUNTIME_DIR=" + dir, "PIPEWIRE_RUNTIME_DIR=" + dir, "HOME=" + dir,
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus", "DISPLAY"});
        setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
        const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && pid > 0 && !ended(pid, &status)) {
            if (accepts())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        missing = "a PipeWire daemon of the test's own: " + not_up(pid, "pipewire", "take connections on " + socket);
        return false;
    }
    bool accepts() const
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    // A PipeWire tool against this daemon.
    std::string tool(const std::string& args) const
    {
        return command_output("PIPEWIRE_RUNTIME_DIR=" + dir + " " + args);
    }
    // The id of the node of that name, 0 when there is none.
    uint32_t node_id(const std::string& name) const
    {
        const std::string listing = tool("pw-cli ls Node");
        uint32_t id = 0;
        size_t at = 0;
        while (at < listing.size()) {
            size_t end = listing.find('\n', at);
            if (end == std::string::npos)
                end = listing.size();
            const std::string line = listing.substr(at, end - at);
            unsigned value;
            if (std::sscanf(line.c_str(), " id %u,", &value) == 1)
                id = value;
            else if (line.find("node.name = \"" + name + "\"") != std::string::npos)
                return id;
            at = end + 1;
        }
        return 0;
    }
    ~pipewire_server()
    {
        stop(pid);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
};

// The picture of the screen, in a program of its own as a desktop's is: a
// stream node named "velmora-test-screen". By default screencast_screen.py
// (videotestsrc into pipewiresink); `program` names another that takes the
// same arguments and input, such as the stream that changes its size in
// place (MMFW_RESIZING_SCREEN), whose standard output the test reads.
struct screen_node {
    std::string name = "velmora-test-screen";
    std::string program;
    std::string runtime_dir; // the daemon's folder; empty: this process's PIPEWIRE_RUNTIME_DIR
    pid_t pid = -1;
    int input = -1;   // the program's standard input: sizes, one a line
    int reports = -1; // the program's standard output
    std::string reported;

    bool start(uint32_t width, uint32_t height)
    {
        const std::string script = std::string(VELMORA_SOURCE_DIR) + "/vararevidiz/tests/screencast_screen.py";
        std::vector<std::string> args;
        if (program.empty())
            args = {"/usr/bin/python3", script};
        else
            args = {program};
        args.insert(args.end(), {std::to_string(width), std::to_string(height), name});
        return start_program(std::move(args));
    }
    // Another program making the node (named `name`): its arguments, the
    // first a path; it takes the same input and writes its reports as the
    // default one.
    bool start_program(std::vector<std::string> args)
    {
        if (!runtime_dir.empty())
            args.insert(args.begin(), {"/usr/bin/env", "PIPEWIRE_RUNTIME_DIR=" + runtime_dir});
        // Made before the fork: the child of a threaded process only execs.
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2], out[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(fds[0], 0);
            dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(fds[0]);
        ::close(out[1]);
        input = fds[1];
        reports = out[0];
        return pid > 0;
    }
    // Whether the program has written that line so far.
    bool has_reported(const std::string& line)
    {
        char buffer[512];
        ssize_t n;
        while (reports >= 0 && (n = ::read(reports, buffer, sizeof buffer)) > 0)
            reported.append(buffer, static_cast<size_t>(n));
        return ("\n" + reported).find("\n" + line + "\n") != std::string::npos;
    }
    void resize(uint32_t width, uint32_t height)
    {
        const std::string line = std::to_string(width) + "x" + std::to_string(height) + "\n";
        (void)!write(input, line.data(), line.size());
    }
    void stop()
    {
        if (input >= 0)
            ::close(input);
        if (reports >= 0)
            ::close(reports);
        input = reports = -1;
        mmfw_test::stop(pid);
    }
    ~screen_node() { stop(); }
};

// What a session manager does for a stream node: links the screen's output
// port to every input port that appears (only capture streams have one).
struct session_links {
    const pipewire_server* server = nullptr;
    std::string output;
    std::atomic<bool> running{false};
    std::thread thread;

    void start(const pipewire_server& s, const std::string& node)
    {
        server = &s;
        output = node + ":out_0";
        running = true;
        // Asked again on every round: a port that goes and comes back under
        // its name (a stream that reconnects) needs a new link, and one
        // that exists is refused harmlessly.
        thread = std::thread([this] {
            while (running) {
                const std::string inputs = server->tool("pw-link -i");
                size_t at = 0;
                while (at < inputs.size()) {
                    size_t end = inputs.find('\n', at);
                    if (end == std::string::npos)
                        end = inputs.size();
                    const std::string port = inputs.substr(at, end - at);
                    if (!port.empty())
                        server->tool("pw-link '" + output + "' '" + port + "'");
                    at = end + 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~session_links()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
};

// The mock portal on the current session bus; up once its name answers.
struct mock_portal {
    std::string missing;
    pid_t pid = -1;

    // Its parameters: the daemon's socket, the node it grants with its size,
    // and how it answers (see screencast_portal_mock.py).
    static std::string parameters(const std::string& socket, uint32_t node, uint32_t width, uint32_t height,
                                  const std::string& answer)
    {
        return "{\"socket\": \"" + socket + "\", \"node\": \"" + std::to_string(node) + "\", \"width\": \"" +
               std::to_string(width) + "\", \"height\": \"" + std::to_string(height) + "\", \"answer\": \"" +
               answer + "\"}";
    }

    // The portal's command line, for this bus or another's (a copy's).
    static std::vector<std::string> command(const std::string& parameters_json)
    {
        const std::string tmpl = std::string(VELMORA_SOURCE_DIR) + "/vararevidiz/tests/screencast_portal_mock.py";
        return {"/usr/bin/python3", "-m", "dbusmock", "--template", tmpl, "-p", parameters_json};
    }

    bool start(const std::string& parameters_json)
    {
        pid = spawn(command(parameters_json), {});
        const auto deadline = std::chrono::steady_clock::now() + server_start_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline && pid > 0 && !ended(pid, &status)) {
            if (run_quiet("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path "
                          "/org/freedesktop/portal/desktop --method org.freedesktop.DBus.Peer.Ping") == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        missing = "the mock portal: " + not_up(pid, "/usr/bin/python3 -m dbusmock (python3-dbusmock)", "take its bus name");
        return false;
    }
    // A method of the mock's test interface; its reply as gdbus prints it.
    static std::string control(const std::string& method)
    {
        return command_output("gdbus call --session --dest org.freedesktop.portal.Desktop --object-path "
                              "/org/freedesktop/portal/desktop --method org.velmora.test.Portal." + method);
    }
    ~mock_portal() { stop(pid); }
};

} // namespace mmfw_test
