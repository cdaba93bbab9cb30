#include "base/platform/exit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <glib-unix.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace shell_platform {

namespace {

constexpr int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe the handler wakes the main context through: read end, write end.
int wake_pipe[2] = {-1, -1};
// The first caught signal, 0 before it. The handler's only state: an atomic
// int is lock-free here, so it is safe in a signal handler.
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::function<void(int)>& current_answer()
{
    static std::function<void(int)> answer;
    return answer;
}

// A signal this process sent itself: raise (tgkill) or kill of its own id.
bool sent_by_this_process(const siginfo_t* info)
{
    return info && info->si_pid == getpid() &&
           (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE);
}

// Async-signal-safe only: atomics, write, sigaction, raise.
void on_ending_signal(int number, siginfo_t* info, void*)
{
    const int saved_errno = errno;
    int none = 0;
    if (first_signal.compare_exchange_strong(none, number)) {
        const char byte = 1;
        // A full pipe already holds a wake-up.
        [[maybe_unused]] const ssize_t written = write(wake_pipe[1], &byte, 1);
    } else if (!sent_by_this_process(info)) {
        // Asked again: the default action ends the process as soon as this
        // handler returns (the signal is blocked until then).
        struct sigaction plain{};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        sigaction(number, &plain, nullptr);
        raise(number);
    }
    errno = saved_errno;
}

gboolean on_wake(int fd, GIOCondition, gpointer)
{
    char bytes[16];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    // Copied: the answer may set another one.
    const auto answer = current_answer();
    if (answer)
        answer(first_signal.load());
    return G_SOURCE_REMOVE;
}

} // namespace

bool catch_exit_signals()
{
    if (wake_pipe[0] >= 0)
        return true;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return false;
    }
    // Ahead of redraws and idle work: on a busy GUI thread the answer
    // would otherwise wait behind them.
    GSource* wake = g_unix_fd_source_new(wake_pipe[0], G_IO_IN);
    g_source_set_priority(wake, G_PRIORITY_HIGH);
    g_source_set_callback(wake, G_SOURCE_FUNC(on_wake), nullptr, nullptr);
    g_source_attach(wake, nullptr);
    g_source_unref(wake);

    struct sigaction caught{};
    caught.sa_sigaction = on_ending_signal;
    caught.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&caught.sa_mask);
    for (int number : ending_signals)
        sigaddset(&caught.sa_mask, number);
    for (int number : ending_signals) {
        struct sigaction before{};
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        sigaction(number, &caught, nullptr);
    }
    return true;
}

void answer_exit_signal(std::function<void(int)> answer)
{
    current_answer() = std::move(answer);
}

int exit_signal_caught()
{
    return first_signal.load();
}

} // namespace shell_platform
