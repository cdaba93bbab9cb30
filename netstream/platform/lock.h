// A re-entrant lock that spins briefly before it sleeps.
//
// Table and registry locks are held for a few hundred nanoseconds at a time
// (a tree search, a counter), far less than a sleep and a wake cost, so a
// waiter first spins; only a holder that stays longer puts it to sleep.
#pragma once

#include <atomic>
#include <cstdint>

struct netlock {
    std::atomic<uint32_t> state{0};  // 0 free, 1 held, 2 held with sleepers
    std::atomic<uint64_t> owner{0};  // netplatform_thread_id of the holder, 0 when free
    uint32_t depth = 0;              // entries of the holder (re-entry)
};

// Enters the lock; a thread that holds it enters again. Nothing for nullptr.
void netlock_enter(netlock* lock);

// Leaves one entry; the last one frees the lock. Nothing for nullptr or for
// a thread that does not hold the lock.
void netlock_leave(netlock* lock);

// True when the calling thread holds the lock.
bool netlock_held(const netlock* lock);
