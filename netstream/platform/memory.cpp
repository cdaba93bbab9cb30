#include "platform/memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void netplatform_memory_configure()
{
    mallopt(M_ARENA_MAX, NETPLATFORM_ARENAS_MAX);
    // Either setting turns off glibc's growing of both.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(NETPLATFORM_MMAP_THRESHOLD));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(NETPLATFORM_TRIM_THRESHOLD));
}

namespace {

std::atomic<uint64_t> trims{0};

} // namespace

void netplatform_memory_trim()
{
    malloc_trim(0);
    trims.fetch_add(1, std::memory_order_relaxed);
}

uint64_t netplatform_memory_trims()
{
    return trims.load(std::memory_order_relaxed);
}

netplatform_memory_state netplatform_memory_read()
{
    netplatform_memory_state out{};
    char* text = nullptr;
    size_t size = 0;
    if (FILE* f = open_memstream(&text, &size)) {
        malloc_info(0, f);
        std::fclose(f);
        for (const char* at = text; at && (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
            ++out.arenas;
        std::free(text);
    }
    const struct mallinfo2 m = mallinfo2();
    out.held_bytes = m.arena + m.hblkhd;
    out.in_use_bytes = m.uordblks + m.hblkhd;
    return out;
}
