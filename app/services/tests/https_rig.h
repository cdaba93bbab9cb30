// What the HTTP client's tests and benchmarks share: a private mount and
// network namespace entered before any thread starts (loopback only, so no
// request can leave the machine), test CAs made by the openssl command, the
// system bundle libcurl reads replaced by one of them, and local HTTPS and
// plain HTTP servers.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/text_utils.h"

extern char** environ;

namespace webtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";

// unshare fails once a second thread exists, so this runs from a static
// initialiser, before main. "" when the namespaces were entered.
inline std::string enter_namespaces()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + std::strerror(errno);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    return up ? "" : "loopback up failed";
}

inline const std::string namespace_error = enter_namespaces();

inline int run(const std::string& command)
{
    return std::system(command.c_str());
}

inline std::string read_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string sha256_upper(const std::string& bytes)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    return bytes_to_hex(d, sizeof d);
}

// A CA and a server certificate for 127.0.0.1 signed by it.
inline bool make_ca(const std::filesystem::path& dir, const std::string& name)
{
    std::string d = dir.string() + "/" + name;
    std::ofstream(d + ".ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    std::string quiet = " >/dev/null 2>&1";
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
               " test CA' -keyout " + d + "-ca.key -out " + d + "-ca.pem" + quiet) == 0 &&
           run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + d +
               ".key -out " + d + ".csr" + quiet) == 0 &&
           run("openssl x509 -req -days 2 -in " + d + ".csr -CA " + d + "-ca.pem -CAkey " + d +
               "-ca.key -CAcreateserial -extfile " + d + ".ext -out " + d + ".pem" + quiet) == 0;
}

// Makes the two CAs in a new folder under /tmp ("trusted" and "stranger")
// and binds the trusted CA over the system bundle. "" on success.
inline std::string prepare_certificates(std::filesystem::path& dir)
{
    if (!namespace_error.empty())
        return namespace_error;
    char name[] = "/tmp/velmora-web-XXXXXX";
    if (!mkdtemp(name))
        return "mkdtemp failed";
    dir = name;
    if (!make_ca(dir, "trusted") || !make_ca(dir, "stranger"))
        return "openssl failed";
    std::filesystem::copy_file(dir / "trusted-ca.pem", dir / "bundle.crt");
    if (mount((dir / "bundle.crt").c_str(), system_bundle, nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind mount: ") + std::strerror(errno);
    return "";
}

inline void remove_certificates(const std::filesystem::path& dir)
{
    umount2(system_bundle, MNT_DETACH);
    std::filesystem::remove_all(dir);
}

// One server process on 127.0.0.1; TLS with the named certificate, plain
// HTTP when cert is empty.
class Server {
public:
    // port 0: a free port.
    Server(const std::filesystem::path& dir, const std::string& cert, const std::string& tag, int port = 0)
    {
        log_ = dir / (tag + ".log");
        std::filesystem::remove(log_);
        std::string script = (std::filesystem::path(VELMORA_SOURCE_DIR) / "app/services/tests/https_server.py").string();
        std::vector<std::string> args = {"/usr/bin/python3", script, "--log", log_.string(), "--root", dir.string(),
                                         "--port", std::to_string(port)};
        if (!cert.empty()) {
            args.insert(args.end(), {"--cert", (dir / (cert + ".pem")).string(), "--key",
                                     (dir / (cert + ".key")).string()});
        }
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~Server()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    std::string url(bool tls = true) const
    {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    // The logged requests, one JSON line each.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    bool wait_requests(size_t n, std::chrono::milliseconds limit = 10s) const
    {
        auto deadline = Clock::now() + limit;
        while (requests().size() < n) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms); // polling a file another process writes
        }
        return true;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = 0;
    int port_ = 0;
};

} // namespace webtest
