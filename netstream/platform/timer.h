// Periodic timers: a callback on the timer's own thread after a due time and
// then every period.
//
// Each timer runs its callbacks on one thread of its own, one at a time, so a
// slow callback delays the next tick instead of overlapping it. Callbacks
// should be short (schedulers only set an event from theirs).
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct nettimer;

// Gets the address of the timer's two context words.
using nettimer_fn = void (*)(void** context);

// Starts a timer that calls callback after due_ms and then every period_ms
// (period 0: once). context points at two words that are copied into the
// timer (nullptr: both zero). nullptr for a missing callback or when the
// thread cannot be started.
nettimer* nettimer_create(uint32_t due_ms, uint32_t period_ms, nettimer_fn callback, void* const* context);

// Re-arms the timer: next call after due_ms, then every period_ms.
// netresult_ok, or netresult_bad_argument for nullptr.
netresult_e nettimer_change(nettimer* timer, uint32_t due_ms, uint32_t period_ms);

// Stops the timer and clears *slot. A callback running at that moment is
// waited for (unless the callback itself destroys its timer); no callback
// starts afterwards. Nothing happens for a missing timer.
void nettimer_destroy(nettimer** slot);
