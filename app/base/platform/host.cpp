// Host facts from the kernel's UTS names.
#include <sys/utsname.h>
#include <unistd.h>

#include "base/platform/system.h"

namespace shell_platform {

std::string host_name()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::string kernel_release()
{
    struct utsname names {};
    if (uname(&names) != 0)
        return {};
    return names.release;
}

}  // namespace shell_platform
