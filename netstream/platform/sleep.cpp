// The precise sleeper on clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME),
// and the spare-socket wait that stands in where that clock cannot be used.
#include "platform/sleep.h"

#include <poll.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

int netplatform_precise_timer()
{
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    // A deadline already passed: returns at once when the clock can be
    // slept on at all.
    if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &now, nullptr) != 0)
        return -1;
    return CLOCK_MONOTONIC;
}

int netplatform_precise_sleep(int timer, uint64_t ns)
{
    if (timer < 0)
        return -1;
    // The default slack of 50 us would make every short pacing sleep late by
    // about that much. Checked on every sleep, since other code of the
    // thread may set it back.
    if (prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL) > 1)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto clock = static_cast<clockid_t>(timer);
    timespec deadline;
    if (clock_gettime(clock, &deadline) != 0)
        return -1;
    uint64_t nsec = static_cast<uint64_t>(deadline.tv_nsec) + ns % 1000000000u;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000u + nsec / 1000000000u);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000u);
    int rc;
    while ((rc = clock_nanosleep(clock, TIMER_ABSTIME, &deadline, nullptr)) == EINTR) {
    }
    return rc == 0 ? 0 : -1;
}

int netplatform_socket_sleep(int fd, uint64_t ns)
{
    if (fd < 0)
        return -1;
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return -1;
    // Resumed after a signal towards the same deadline, like the timer.
    uint64_t start = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
    uint64_t deadline = ns > UINT64_MAX - start ? UINT64_MAX : start + ns;
    for (;;) {
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
            return -1;
        uint64_t at = static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
        uint64_t left = at >= deadline ? 0 : deadline - at;
        timespec limit{static_cast<time_t>(left / 1000000000u), static_cast<long>(left % 1000000000u)};
        int n = ppoll(&p, 1, &limit, nullptr);
        if (n == 0)
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}
