// Processor facts: identification leaves through <cpuid.h>, the processor
// count from sysconf.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <unistd.h>

#include <cstring>

#include "base/platform/system.h"

namespace shell_platform {

std::string cpu_vendor_bytes()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // A zero return means the processor lacks the leaf; the result is then empty, as on other
    // architectures.
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx))
        return {};
    char vendor[12];
    // Leaf 0 spreads the text over EBX, EDX and ECX in that order; copying in register order would
    // scramble it.
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    return std::string(vendor, sizeof vendor);
#else
    return {};
#endif
}

std::string cpu_brand_bytes()
{
#if defined(__x86_64__) || defined(__i386__)
    // __get_cpuid_max gives 0 when there are no extended leaves, which fails this test too.
    if (__get_cpuid_max(0x80000000, nullptr) < 0x80000004)
        return {};
    std::string brand;
    for (unsigned int leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
        unsigned int regs[4] = {};
        __get_cpuid(leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
        // Three leaves of 16 bytes make 48, any NUL padding included.
        brand.append(reinterpret_cast<const char*>(regs), sizeof regs);
    }
    return brand;
#else
    return {};
#endif
}

long online_processors()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which becomes 0 here.
    return n > 0 ? n : 0;
}

}  // namespace shell_platform
