// Starts the peer program in a rig namespace without waiting for it, sends
// it commands and reads its event lines; kills it by pid.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// How long a peer program may take to answer its start: a hang deadline. A
// start brings up the core, makes keys and, for the engine's program,
// GStreamer under the sanitizers; several copies starting at a load of 117
// on 8 cores took minutes.
constexpr int PEER_START_MS = 400000;

// How long a wait for what a peer program reports may take before it counts
// as a hang: a session with another copy, an event, a stream's frames. On
// two busy processors with other suites beside, copies under the sanitizers
// took more than the 20 s such waits once had.
constexpr int PEER_HANG_MS = 120000;

namespace peerproc {

class PeerProcess {
public:
    // Starts `ip netns exec <ns> <program>`; ok() tells whether it runs.
    PeerProcess(const std::string& ns, const std::string& program)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execlp("ip", "ip", "netns", "exec", ns.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) {
            close(to_);
            close(from_);
            to_ = from_ = -1;
            return;
        }
        reader_ = std::thread([this] { read_lines(); });
    }
    ~PeerProcess()
    {
        if (pid_ > 0 && !exited_) {
            send("quit");
            if (!wait_exit(20000))
                kill_now();
        }
        if (to_ >= 0)
            close(to_);
        if (reader_.joinable())
            reader_.join();
        if (from_ >= 0)
            close(from_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(const std::string& command)
    {
        const std::string line = command + "\n";
        if (to_ >= 0 && write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return;
    }
    // Waits up to ms for a line that starts with prefix, after index from;
    // its index, or -1.
    int wait_line(const std::string& prefix, int ms, size_t from = 0)
    {
        std::unique_lock<std::mutex> hold(lock_);
        int found = -1;
        changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].rfind(prefix, 0) == 0) {
                    found = static_cast<int>(i);
                    return true;
                }
            return closed_;
        });
        return found;
    }
    // Waits for a line for which pred holds.
    bool wait_for(const std::function<bool(const std::string&)>& pred, int ms)
    {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] {
            for (const std::string& l : lines_)
                if (pred(l))
                    return true;
            return closed_;
        }) && [&] {
            for (const std::string& l : lines_)
                if (pred(l))
                    return true;
            return false;
        }();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return lines_;
    }
    std::string line(int i)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return i >= 0 && static_cast<size_t>(i) < lines_.size() ? lines_[static_cast<size_t>(i)] : std::string();
    }
    // The event's words.
    static std::vector<std::string> words(const std::string& l)
    {
        std::istringstream in(l);
        std::vector<std::string> out;
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    }
    void kill_now()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait_exit(20000);
        }
    }
    // Waits for the process to end; true when it did.
    bool wait_exit(int ms)
    {
        for (int waited = 0; waited <= ms; waited += 5) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = status;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    int status() const { return status_; }

private:
    void read_lines()
    {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0)
                break;
            partial.append(buf, static_cast<size_t>(n));
            size_t nl;
            std::vector<std::string> got;
            while ((nl = partial.find('\n')) != std::string::npos) {
                got.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
            if (!got.empty()) {
                std::lock_guard<std::mutex> hold(lock_);
                lines_.insert(lines_.end(), got.begin(), got.end());
            }
            changed_.notify_all();
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

} // namespace peerproc
