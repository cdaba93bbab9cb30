// The daemon host: the process-wide root of the session engine. While it
// runs it holds the host pool, from which channel lists and channel tables
// are taken and to which their owners give them back.
//
// This is the part of the host that the networking services need today:
// start, stop, the running state and the pool. The host needs the core
// runtime (netruntime_init) to be up before it starts and to stay up until
// it has stopped.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/netresult.h"

struct netpool;

// Host states.
enum deam_state_e : int32_t {
    deam_state_stopped = 0,
    deam_state_running = 1,
};

struct deam_host {
    netpool* pool;         // the runtime's default pool, opened by name (use count + 1)
    int32_t state;         // deam_state_e
};

// The running host, or null. Written last by deam_start and cleared first
// by deam_stop.
extern std::atomic<deam_host*> deam_host_current;

// Starts the host. netresult_ok; netresult_refused when a host is already
// running (it stays untouched), the runtime is not up or the pool cannot be
// opened (nothing is left behind).
int32_t deam_start();

// Stops the host in *slot and clears it; nothing for null.
void deam_stop(deam_host** slot);

// The host pool of the running host, or null.
netpool* deam_host_pool();
