#include "platform/host.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "runtime/nethost.h"

namespace {
std::atomic<unsigned> pinned{0};
}

unsigned mmfw_host_processors()
{
    unsigned n = pinned.load(std::memory_order_relaxed);
    if (n)
        return n;
    // The processors this process may run on (taskset, cgroups), which is
    // what thread counts must not exceed; else those online.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

void mmfw_host_set_processors(unsigned count) { pinned.store(count, std::memory_order_relaxed); }

int mmfw_host_cpu_class() { return nethost_cpu_class_of(mmfw_host_processors()); }
