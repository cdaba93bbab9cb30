// The precise sleeper's timer: absolute deadlines on the monotonic clock.
#pragma once

#include <cstdint>

// The timer the precise sleeper uses (CLOCK_MONOTONIC), or -1 when this
// system cannot sleep on it to an absolute deadline.
int netplatform_precise_timer();

// Sleeps ns nanoseconds on timer to an absolute deadline; a signal resumes
// the sleep towards the same deadline. Lowers the calling thread's timer
// slack to 1 ns when it is higher. 0, or -1 when the sleep failed.
int netplatform_precise_sleep(int timer, uint64_t ns);

// Waits up to ns nanoseconds for fd to become readable. 0 when the time ran
// out, -1 when the wait failed or fd became readable.
int netplatform_socket_sleep(int fd, uint64_t ns);
