// What the HTTP client's tests and benchmarks share: a private mount and
// network namespace entered before any thread starts (loopback only, so no
// request can leave the machine), the system bundle libcurl reads replaced
// by a test CA, and the servers and CAs of https_server.h.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "services/tests/https_server.h"

namespace webtest {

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

} // namespace webtest
