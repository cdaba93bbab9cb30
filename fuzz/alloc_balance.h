// Lets a target free what each input made before libFuzzer's per-input leak
// check looks: allocations less frees of the whole process, counted through
// the sanitizer's malloc and free hooks (sanitizer builds only: elsewhere the
// hook call is missing and nothing is counted). A target whose runtime frees
// an input's last blocks on its own threads (a scheduler's worker, a table's
// deferred destroy) waits for the count to come back before it returns; a
// real leak never comes back, the wait ends after a second and the check
// finds it. Without this libFuzzer sees memory kept between inputs and turns
// its leak check off for the rest of the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace alloc_balance {

inline std::atomic<int64_t> outstanding{0};
inline bool counting = false;

inline void count_malloc(const volatile void*, size_t) { outstanding.fetch_add(1, std::memory_order_relaxed); }
inline void count_free(const volatile void*) { outstanding.fetch_sub(1, std::memory_order_relaxed); }

// Starts counting; once, after the target's runtime is up (what that made
// is no input's).
inline void install()
{
    if (!counting && __sanitizer_install_malloc_and_free_hooks)
        counting = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free) != 0;
}

// The count as an input starts.
inline int64_t mark() { return outstanding.load(std::memory_order_relaxed); }

// Waits until the process has freed as many blocks as it allocated since
// the mark, for a second at most.
inline void wait(int64_t since)
{
    if (!counting)
        return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (outstanding.load(std::memory_order_relaxed) > since && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

} // namespace alloc_balance
