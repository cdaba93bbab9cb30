// Auto-reset events: a flag that one waiter consumes.
//
// Setting an event that is already set changes nothing; a wait returns at
// once when the event is set and clears it, so each set wakes one wait.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct netevent;

// A new event, not set. nullptr when memory runs out.
netevent* netevent_create();

// Frees the event and clears *event. Nothing happens for a missing one. No
// thread may wait on it any more.
void netevent_destroy(netevent** event);

// Sets the event, waking one waiter. Nothing happens for nullptr.
void netevent_set(netevent* event);

// Waits until the event is set, then clears it. netresult_ok, or
// netresult_bad_argument for nullptr.
netresult_e netevent_wait(netevent* event);

// Same with a limit in milliseconds: netresult_ok when the event was set,
// netresult_nothing_now when the time ran out, netresult_bad_argument for
// nullptr.
netresult_e netevent_wait_ms(netevent* event, uint64_t timeout_ms);
