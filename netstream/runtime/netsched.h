// Schedulers: callbacks ("tasks") run on a small pool of worker threads at a
// due time, or when somebody wakes them.
//
// Schedulers are named by a netxid and live in the scheduler registry, an
// object table that runtime start creates (netsched_registry_create) and
// runtime stop destroys. Each scheduler has a dispatcher thread that decides
// what is due (a re-arm to a time already come hands its task to an idle
// worker itself, so that the dispatcher wakes for later times only), a timer
// that wakes the dispatcher at least every 5000 ms, one worker that lives as
// long as the scheduler and extra workers made on demand that retire after
// 10000 ms without work.
//
// A task is in exactly one of three sets: timed (the dispatcher looks at it),
// parked (no due time; only a re-arm brings it back) and kept (its own worker
// runs it again as soon as its callback returns, because the callback re-armed
// it to a time already past).
//
// Callback results: 0 (netresult_ok) and 5 (netresult_again) keep the task;
// anything else (netresult_remove_me, a failure) removes it after the
// callback returns. A kept task that was
// not re-armed during its call is parked (due time INT64_MAX).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/netresult.h"
#include "runtime/nettable.h"
#include "runtime/nettree.h"
#include "runtime/netxid.h"

struct netevent;
struct netthread;
struct nettimer;

// The default scheduler, created by runtime start.
constexpr const char* NETSCHED_DEFAULT_NAME = "411536FE82A54279BBE6B8203A621711";

// Delay and due time meaning "not due": the task is parked.
constexpr uint64_t NETSCHED_PARKED = 0x7FFFFFFFFFFFFFFFull;

// How long an extra worker may stay idle before it retires.
constexpr uint64_t NETSCHED_WORKER_IDLE_MS = 10000;
// Period of the timer that wakes the dispatcher when nothing else does.
constexpr uint32_t NETSCHED_TIMER_PERIOD_MS = 5000;

// A task callback: the scheduler's name, the task id, the task's first and
// second identifiers (all zero when absent), and the address of the stored
// context word, which the extra word follows (context[0], context[1]).
using netsched_fn = int (*)(const netxid* scheduler, uint64_t task_id, const netxid* first,
                            const netxid* second, void** context);

struct netsched_callback {
    netsched_fn callback;  // required
    void* context;         // context[0] of the call
    void* extra;           // context[1] of the call
};

struct netsched_task {
    uint64_t due;              // ms of nettime_mono_ms; NETSCHED_PARKED when not due
    uint64_t rearm_count;      // raised by every re-arm to a finite due time
    uint64_t id;               // never 0; the tree key (byte order, least significant byte first)
    uint32_t refs;             // owner's and netsched_task_get references; 1 at creation
    nettree_node node;         // in exactly one of the three sets
    netxid first;              // copies of the adder's identifiers, zero when absent
    netxid second;
    netxid scheduler_name;     // the scheduler's name
    uint64_t worker_thread;    // thread id of the worker running it now, 0 for none; a
                               // task whose last reference goes while it runs is freed
                               // by that worker when the callback returns
    netsched_callback spec;    // the callback and its two words
    uint32_t set;              // which set holds it (internal)
};

struct netsched_worker;

// The user part of a scheduler registry item; the item header carries the name.
struct netsched {
    nettable_item item;            // registry item header (key = the name)
    uint64_t last_id;              // last task id handed out
    void* timer_context[2];        // the scheduler and a spare word, for the timer callback
    nettree* kept;                 // tasks re-run by their own worker
    nettree* timed;                // tasks the dispatcher examines
    nettree* parked;               // tasks without a due time
    netsched_worker* workers;      // circular list in creation order; the first never retires
    std::mutex* lock;              // guards the sets, task refs and worker ids, worker assignment
    nettimer* timer;               // wakes the dispatcher
    netevent* dispatcher_event;    // auto-reset
    netthread* dispatcher;         // the dispatcher thread
    std::atomic<uint32_t> flags;   // bit 0 running
    std::atomic<uint64_t> idle_retire_ms; // idle time after which an extra worker retires
    std::atomic<uint32_t> worker_count;   // workers in the list
};

// Registry (runtime start and stop).

// Creates the scheduler registry: an object table of schedulers keyed by
// name, with its own collector thread. netresult_ok, netresult_already when it
// exists, netresult_refused when it cannot be made.
int netsched_registry_create();

// Destroys the registry: every scheduler still registered is destroyed by the
// registry's collector (its tasks cancelled, its threads joined). Nothing
// happens when there is no registry. No scheduler call may run meanwhile.
void netsched_registry_destroy();

// The registry table, or nullptr when it does not exist.
nettable* netsched_registry();

// Creates a scheduler. 0 created; -1 when the registry does not exist, name is
// missing or all zero, the name is taken, or the scheduler could not be built.
int netsched_create(const netxid* name);

// Cancels every task (waiting for running ones), then removes the scheduler
// from the registry, so the name is free again at once; its threads and
// memory go when the registry's collector destroys it. Unknown names and
// nullptr are ignored.
void netsched_destroy(const netxid* name);

// The live scheduler of that name, or nullptr. The caller then holds a reader
// reference on the registry and gives it back with netsched_release.
netsched* netsched_find(const netxid* name);

// Gives back the registry reference of netsched_find. Nothing for nullptr.
void netsched_release(netsched* scheduler);

// Makes extra workers of the named scheduler retire after ms of idleness
// instead of NETSCHED_WORKER_IDLE_MS. 0, or -1 for an unknown scheduler or ms 0.
int netsched_set_idle_retire_ms(const netxid* name, uint64_t ms);

// Workers of the scheduler now, the first one included (0 for nullptr).
uint32_t netsched_worker_count(netsched* scheduler);

// Formats a name from a 14-character prefix and an address printed as 16
// upper-case hex digits, zero padded, without "0x" (per-object schedulers).
netxid* netsched_format_name(netxid* out, const char* prefix, const void* address);

// Tasks. Every call finds the scheduler by name, works, and gives the
// registry reference back.

// Adds a task. delay_ms NETSCHED_PARKED parks it; any other delay makes it due
// at now + delay. first and second may be nullptr. Returns the task id, or 0
// when there is no registry, the delay has its top bit set, the scheduler is
// unknown, spec or its callback is missing, or memory runs out.
uint64_t netsched_task_add(const netxid* scheduler, const netxid* first, const netxid* second, uint64_t delay_ms,
                           const netsched_callback* spec);

// Moves the task's due time: 0 runs it as soon as possible, NETSCHED_PARKED
// parks it, anything else makes it due after delay_ms. This is the only way a
// parked task runs again. 0, or -1 when there is no registry, the delay has
// its top bit set, or the scheduler or task does not exist.
int netsched_task_rearm(const netxid* scheduler, uint64_t task_id, uint64_t delay_ms);

// The task with one more reference, or nullptr (unknown id, task being
// removed, missing scheduler). Each reference is given back with
// netsched_task_cancel(wait 0).
netsched_task* netsched_task_get(netsched* scheduler, uint64_t task_id);

// Gives back one reference; the owner cancels a task by giving back the
// reference it got at creation. The last reference removes and frees the
// task. With wait, returns only when the task holds no reference any more or
// is gone, unless the caller is the worker running it (a task may cancel
// itself from its own callback). Unknown ids are ignored.
void netsched_task_cancel(netsched* scheduler, uint64_t task_id, int wait);

// netsched_task_cancel on the scheduler of that name (found and given back
// here). Nothing for an unknown scheduler or task id 0.
void netsched_task_cancel_named(const netxid* scheduler, uint64_t task_id, int wait);

// Cancels every task of the scheduler with wait, one after the other.
void netsched_cancel_all(netsched* scheduler);

// The core of netsched_task_rearm: gives the task the due time due (ms of the
// monotonic clock, or NETSCHED_PARKED) and moves it between the sets.
void netsched_task_set_due(netsched* scheduler, netsched_task* task, uint64_t due);

// Deferred calls: a callback run once after a delay.

struct netsched_deferred;
// Called once with the record and the address of its context word (extra
// follows it).
using netsched_deferred_fn = void (*)(netsched_deferred* record, void** context);

struct netsched_deferred {
    netxid scheduler;                // scheduler that runs it
    uint64_t delay_ms;               // delay from the add
    netsched_deferred_fn callback;   // the user's callback
    void* context;                   // context[0]
    void* extra;                     // context[1]
    uint64_t task_id;                // the task, once added
};

// The task callback of a deferred call: calls the user's callback once and
// answers 1, so the task is removed.
int netsched_deferred_run(const netxid* scheduler, uint64_t task_id, const netxid* first, const netxid* second,
                          void** context);

// Makes a record and adds its task on scheduler after delay_ms. The record,
// or nullptr for a missing scheduler or callback, or when the add fails (the
// record is freed then). The owner ends it with netsched_deferred_cancel,
// whether or not it ran.
netsched_deferred* netsched_defer(const netxid* scheduler, uint64_t delay_ms, netsched_deferred_fn callback,
                                  void* context, void* extra);

// Cancels the deferred call with wait (nothing happens to the task when it
// already ran), frees the record and empties *slot. Nothing for an empty slot.
void netsched_deferred_cancel(netsched_deferred** slot);
