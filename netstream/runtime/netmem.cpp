/*
 * Pads heap requests to whole 64-byte units and zeroes the padding too, so 65 bytes become 128.
 */
#include "runtime/netmem.h"

#include <cstdlib>
#include <cstring>

void* netmem_alloc(size_t n)
{
    // Above this bound the sum below would wrap and round to 0.
    if (n == 0 || n > SIZE_MAX - (NETMEM_ALIGN - 1))
        return nullptr;
    // aligned_alloc wants a multiple of the alignment.
    size_t rounded = (n + NETMEM_ALIGN - 1) & ~(NETMEM_ALIGN - 1);
    void* p = std::aligned_alloc(NETMEM_ALIGN, rounded);
    if (p)
        std::memset(p, 0, rounded);
    return p;
}

void netmem_free(void** block)
{
    if (!block || !*block)
        return;
    std::free(*block);
    *block = nullptr;
}
