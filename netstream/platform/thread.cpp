// Core threads on POSIX threads. A join that times out never kills the
// thread: it is detached and frees its own record when its body returns. A
// patient join never times out.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

#include "platform/platform.h"
#include "runtime/nettime.h"

struct netthread {
    pthread_t handle;          // the POSIX thread
    netthread_body body;       // what the thread runs
    void* context[2];          // handed to body by address
    // 0 running, 1 body returned, 2 abandoned by a join that timed out.
    std::atomic<int> state;
};

namespace {

void* thread_main(void* arg)
{
    auto* t = static_cast<netthread*>(arg);
    uint64_t seed = static_cast<uint64_t>(nettime_wall_us()) + nettime_mono_ns() / 1000;
    netrand_seed(static_cast<uint32_t>(seed));
    uint32_t code = t->body(t->context);
    int expected = 0;
    if (!t->state.compare_exchange_strong(expected, 1)) {
        // The joiner gave up on us and detached; nobody else owns the record.
        delete t;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

} // namespace

unsigned netplatform_cpu_count()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

uint64_t netplatform_thread_id()
{
    // Asked on every table read; the kernel's answer never changes for a thread.
    thread_local uint64_t id = static_cast<uint64_t>(syscall(SYS_gettid));
    return id;
}

int32_t netthread_start(netthread** out, netthread_body body, void* context0, void* context1)
{
    if (!out || !body)
        return netresult_bad_argument;
    *out = nullptr;
    auto* t = new (std::nothrow) netthread{};
    if (!t)
        return netresult_no_resource;
    t->body = body;
    t->context[0] = context0;
    t->context[1] = context1;
    t->state.store(0);
    if (pthread_create(&t->handle, nullptr, thread_main, t) != 0) {
        delete t;
        return netresult_refused;
    }
    *out = t;
    return netresult_ok;
}

namespace {

// A thread cannot wait for itself: it is left to free its record on return.
int32_t leave_to_itself(netthread* t)
{
    const pthread_t handle = t->handle;
    int expected = 0;
    if (t->state.compare_exchange_strong(expected, 2)) {
        pthread_detach(handle);
        return netresult_busy;
    }
    pthread_detach(t->handle);
    delete t;
    return netresult_ok;
}

// Waits up to timeout_ms for the thread to end: 0 it ended and is joined,
// else the error of the timed join.
int timed_join(netthread* t, unsigned timeout_ms)
{
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int rc;
    do {
        rc = pthread_timedjoin_np(t->handle, nullptr, &deadline);
    } while (rc == EINTR);
    return rc;
}

} // namespace

int32_t netthread_join_patient(netthread** thread, unsigned patience_ms, std::atomic<uint64_t>* long_waits)
{
    if (!thread || !*thread)
        return netresult_ok;
    netthread* t = *thread;
    *thread = nullptr;
    if (pthread_equal(t->handle, pthread_self()))
        return leave_to_itself(t);
    int rc;
    while ((rc = timed_join(t, patience_ms ? patience_ms : 1)) == ETIMEDOUT)
        if (long_waits)
            long_waits->fetch_add(1);
    if (rc != 0)
        pthread_join(t->handle, nullptr);
    delete t;
    return netresult_ok;
}

int32_t netthread_join_timeout(netthread** thread, unsigned timeout_ms)
{
    if (!thread || !*thread)
        return netresult_ok;
    netthread* t = *thread;
    *thread = nullptr;
    if (pthread_equal(t->handle, pthread_self()))
        return leave_to_itself(t);
    const int rc = timed_join(t, timeout_ms);
    if (rc == 0) {
        delete t;
        return netresult_ok;
    }
    // Once the record is marked abandoned the thread may end and free it
    // at any moment: its handle is read before.
    const pthread_t handle = t->handle;
    int expected = 0;
    if (t->state.compare_exchange_strong(expected, 2)) {
        pthread_detach(handle);
        return netresult_busy;
    }
    // The body returned just now: the thread is about to end.
    pthread_join(t->handle, nullptr);
    delete t;
    return netresult_ok;
}

int32_t netthread_join(netthread** thread)
{
    return netthread_join_timeout(thread, 3000);
}

bool netthread_is_current(const netthread* thread)
{
    return thread && pthread_equal(thread->handle, pthread_self());
}
