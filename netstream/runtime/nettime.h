// Clocks, random numbers, threads and sequence identifiers.
//
// The clock and sequence-number states are process-wide; runtime start
// creates them (netclock_init, netseq_init) before anything else of the core
// runs and runtime stop removes them.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

// Microseconds since 1970-01-01 00:00:00 UTC.
int64_t nettime_wall_us();

// Nanoseconds since runtime start; never smaller than a value already handed
// to any thread; 0 when the clock cannot be read.
uint64_t nettime_mono_ns();

// Milliseconds of nettime_mono_ns.
inline uint64_t nettime_mono_ms() { return nettime_mono_ns() / 1000000u; }

// Milliseconds of a clock that also counts the time the machine slept (the
// monotonic clock stands still meanwhile); 0 when it cannot be read. Only
// differences of two readings mean anything: a copy that wakes tells by it
// how long it has not heard a peer, where its monotonic clock says no time
// passed.
uint64_t nettime_boot_ms();
// For tests: adds ms to every later nettime_boot_ms reading (the monotonic
// clock stays as it is), as a sleep of the machine does. 0 takes it back.
void nettime_boot_advance_for_test(uint64_t ms);

// Takes the clock's base reading (monotonic time 0). Idempotent.
void netclock_init();
// Forgets the clock state.
void netclock_term();

// The calling thread's own generator: 0..32767. Never glibc's rand().
int netrand15();
// Seeds the calling thread's generator.
void netrand_seed(uint32_t seed);
// Eight netrand15 results, low 8 bits each, the first the most significant byte.
uint64_t netrand_u64();

// The core's random back-off between two looks of a polling wait: 5 to 20 ms.
void netbackoff_sleep();
// The re-arm delay of a polling scheduler task: 5 + (netrand_u64 & 15) ms.
int64_t netbackoff_task_delay_ms();

// One core thread. The body gets the address of the two context words; its
// return value is the thread's exit code.
struct netthread;
using netthread_body = uint32_t (*)(void* context[2]);

// Starts a core thread running body; the thread seeds its generator first.
// Returns netresult_ok, netresult_bad_argument or netresult_refused.
int32_t netthread_start(netthread** out, netthread_body body, void* context0, void* context1);

// Waits up to 3000 ms for the thread to end, then frees the record and clears
// *thread. A thread that does not end in time is never killed: it is detached
// and frees its own record when it finally returns. Returns netresult_ok,
// netresult_busy when the thread was left running, netresult_ok for no record.
int32_t netthread_join(netthread** thread);
// Same with a caller's time limit in milliseconds.
int32_t netthread_join_timeout(netthread** thread, unsigned timeout_ms);
// Waits for the thread to end however long it takes, so that nothing it
// uses is freed under it, then frees the record and clears *thread. Each
// time patience_ms pass with the thread still running, *long_waits (when
// given) goes up by one. A thread joining itself cannot wait: it is left to
// free its record on return (netresult_busy). netresult_ok otherwise.
int32_t netthread_join_patient(netthread** thread, unsigned patience_ms, std::atomic<uint64_t>* long_waits);

// True when the caller runs on that thread.
bool netthread_is_current(const netthread* thread);

// Creates the sequence-number state: counter 0, random base below 2^32.
void netseq_init();
void netseq_term();

// counter + mono ms + base + 1; each call advances the counter by one, so two
// calls within one millisecond differ by exactly one.
uint64_t netseq_next();

// The eight prefixes of sequence names, in the order netseq_parse tries them.
extern const char* const netseq_prefixes[8];

// Formats a sequence name "%s%016llx" from an 8-character prefix and a number.
netxid* netseq_name(netxid* out, const char* prefix, uint64_t number);

// 0 and the number when name starts with a known prefix, else -1.
int netseq_parse(uint64_t* out, const netxid* name);
