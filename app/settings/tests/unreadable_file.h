// A file this thread cannot read, as a file left by a run under another
// account is: mode 0000, and while a NoReadOverride lives the thread lacks
// the capabilities that let root read it all the same (CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH). Capabilities are per thread: only the thread that
// made the guard loses them, and gets them back when it goes. For a user
// other than root the mode alone does it.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace settings_test {

class NoReadOverride {
public:
    NoReadOverride()
    {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~NoReadOverride()
    {
        if (active_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    NoReadOverride(const NoReadOverride&) = delete;
    NoReadOverride& operator=(const NoReadOverride&) = delete;

    // True when this thread can no longer open path for reading (access()
    // would answer with root's full capabilities).
    static bool blocks(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return errno == EACCES;
        ::close(fd);
        return false;
    }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

} // namespace settings_test
