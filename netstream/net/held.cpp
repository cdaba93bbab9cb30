#include "net/held.h"

#include <atomic>

#include "runtime/nettime.h"

namespace {

std::atomic<netstream_held_clock_fn> clock_fn{nullptr};
std::atomic<void*> clock_context{nullptr};

} // namespace

void netstream_held_set_clock(netstream_held_clock_fn fn, void* context)
{
    clock_context.store(context);
    clock_fn.store(fn);
}

uint64_t netstream_held_now_ms()
{
    netstream_held_clock_fn fn = clock_fn.load();
    return fn ? fn(clock_context.load()) : nettime_mono_ms();
}
