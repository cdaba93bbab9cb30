// Local HTTPS and plain HTTP servers for the HTTP client's tests and the
// programs' update tests, and the test CAs their certificates come from
// (made by the openssl command). Nothing here enters a namespace: see
// https_rig.h for the private one of the client's tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text_utils.h"

extern char** environ;

namespace webtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The server program: https_server.py beside this header.
inline std::string server_script()
{
    return (std::filesystem::path(VELMORA_SOURCE_DIR) / "app/services/tests/https_server.py").string();
}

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

// A certificate `name`.pem (key `name`.key) for the openssl subjectAltName
// `alt_names`, signed by the CA `ca`-ca.pem.
inline bool sign_certificate(const std::filesystem::path& dir, const std::string& ca, const std::string& name,
                             const std::string& common_name, const std::string& alt_names)
{
    const std::string d = dir.string() + "/";
    std::ofstream(d + name + ".ext") << "subjectAltName=" << alt_names << "\n";
    const std::string quiet = " >/dev/null 2>&1";
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + common_name +
               "' -keyout " + d + name + ".key -out " + d + name + ".csr" + quiet) == 0 &&
           run("openssl x509 -req -days 2 -in " + d + name + ".csr -CA " + d + ca + "-ca.pem -CAkey " + d + ca +
               "-ca.key -CAcreateserial -extfile " + d + name + ".ext -out " + d + name + ".pem" + quiet) == 0;
}

// A CA and a server certificate for 127.0.0.1 signed by it.
inline bool make_ca(const std::filesystem::path& dir, const std::string& name)
{
    std::string d = dir.string() + "/" + name;
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
               " test CA' -keyout " + d + "-ca.key -out " + d + "-ca.pem >/dev/null 2>&1") == 0 &&
           sign_certificate(dir, name, name, "localhost", "IP:127.0.0.1,DNS:localhost");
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
        std::vector<std::string> args = {"/usr/bin/python3", server_script(), "--log", log_.string(), "--root", dir.string(),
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
