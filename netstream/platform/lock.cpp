// Re-entrant lock: a three-state futex word (through std::atomic wait and
// notify) with a short spin first.
#include "platform/lock.h"

#include "platform/platform.h"

namespace {

// A thread that already owns the lock only raises depth. Others try to turn state from 0 to 1, and
// after 200 failed tries sleep with state at 2. Depth needs no atomic, as only the holder touches
// it.
constexpr int spin_tries = 200;

uint64_t self_id()
{
    thread_local uint64_t id = netplatform_thread_id();
    return id;
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

void netlock_enter(netlock* lock)
{
    if (!lock)
        return;
    uint64_t self = self_id();
    // Relaxed order is enough: only this thread stores its own id, so a match means it holds the
    // lock.
    if (lock->owner.load(std::memory_order_relaxed) == self) {
        ++lock->depth;
        return;
    }
    bool got = false;
    for (int i = 0; i < spin_tries && !got; ++i) {
        uint32_t expected = 0;
        got = lock->state.load(std::memory_order_relaxed) == 0 &&
              lock->state.compare_exchange_weak(expected, 1, std::memory_order_acquire);
        if (!got)
            cpu_relax();
    }
    // Mark the lock as having a sleeper, then sleep until it changes.
    if (!got)
        while (lock->state.exchange(2, std::memory_order_acquire) != 0)
            lock->state.wait(2, std::memory_order_relaxed);
    lock->owner.store(self, std::memory_order_relaxed);
    lock->depth = 1;
}

void netlock_leave(netlock* lock)
{
    if (!lock || lock->owner.load(std::memory_order_relaxed) != self_id())
        return;
    if (--lock->depth > 0)
        return;
    // Cleared before state is released; done later, it could wipe the next holder's id.
    lock->owner.store(0, std::memory_order_relaxed);
    // A woken sleeper retakes the lock with 2, as others may still sleep, so this may notify
    // nobody.
    if (lock->state.exchange(0, std::memory_order_release) == 2)
        lock->state.notify_one();
}

bool netlock_held(const netlock* lock)
{
    return lock && lock->owner.load(std::memory_order_relaxed) == self_id();
}
