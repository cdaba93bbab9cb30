/*
 * Passes step stamps to one process-wide sink. The once and first variants filter through a shared
 * set of (step, key) pairs, once using key 0, before the plain mark.
 */
#include "runtime/netstep.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace {

std::atomic<netstep_sink> current_sink{nullptr};

int64_t mono_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void netstep_set_sink(netstep_sink sink) { current_sink.store(sink); }

bool netstep_enabled() { return current_sink.load(std::memory_order_relaxed) != nullptr; }

void netstep_mark(const char* step, const char* detail)
{
    // Loaded once into a local, so a sink removed after the test cannot make the call go through
    // null.
    const netstep_sink sink = current_sink.load(std::memory_order_relaxed);
    if (sink && step)
        sink(step, detail ? detail : "", mono_us());
}

namespace {

// True the first time (step, key) is asked for.
bool first_of(const char* step, uint64_t key)
{
    static std::mutex lock;
    // Holds copies of the names, so equal text matches whatever its address; entries stay until
    // exit.
    static std::set<std::pair<std::string, uint64_t>> marked;
    std::lock_guard<std::mutex> hold(lock);
    return marked.emplace(step, key).second;
}

} // namespace

void netstep_mark_once(const char* step, const char* detail)
{
    netstep_mark_first(step, 0, detail);
}

void netstep_mark_first(const char* step, uint64_t key, const char* detail)
{
    // The sink test comes first, so a mark made without one does not use up the pair.
    if (netstep_enabled() && step && first_of(step, key))
        netstep_mark(step, detail);
}

netstep_address::netstep_address(uint32_t network_order)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}
