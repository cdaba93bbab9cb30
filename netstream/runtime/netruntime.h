// Runtime start and stop: the process-wide objects every procedural part of
// the system finds by name.
//
// netruntime_init builds, in this order: the clock, the scheduler registry
// with the default scheduler, the pool registry with the default pool, the
// sequence-number state, the default buffer pool, the topic and signal
// registries, the five handle tables, the insert-only and the replace-mode
// blob registries and the four codec registries. netruntime_term removes
// whatever exists of them in the reverse order. Start and stop run while no
// other part of the core runs.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct netblob_registry;
struct netpool;

// Starts the runtime with a default pool of default_pool_size bytes (0: no
// limit). 0 started; -1 when the runtime is already started or any step
// fails. A failed start leaves what it made until netruntime_term.
int netruntime_init(uint64_t default_pool_size);

// Stops the runtime: safe on a fully or a partly started runtime, and a no-op
// on a stopped one. Blocks while tables wait for their readers and
// schedulers join their threads.
void netruntime_term();

// True between a start (even a failed one) and its stop.
bool netruntime_started();

// The insert-only blob registry ("synchro.ip") and the replace-mode one
// ("frmwrk.aud.ftrs", "frmwrk.vid.ftrs"); nullptr while they do not exist.
netblob_registry* netruntime_blobs_insert_only();
netblob_registry* netruntime_blobs_replace();

// The default pool as opened by runtime start; nullptr when stopped.
netpool* netruntime_default_pool();

// Socket layer users: the count a platform start-up would hang on. Linux
// needs none; the count is kept so start and stop pairs balance.
int32_t netruntime_socket_users();
