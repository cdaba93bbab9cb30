// SIGTERM, SIGINT and SIGHUP asking the program to end: the first is
// answered on the thread of GLib's default main context, also when it came
// before that context ran; a later one from outside ends the process at
// once, by that signal; one the process raises itself (as GIO does when the
// session bus goes) does not; one the process was started ignoring stays
// ignored. Catching signals is process-wide: every case runs in a child
// process of its own, which tells the test through pipes what it reached.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/platform/exit_signals.h"

namespace {

using namespace std::chrono_literals;

// For a hang only: the child answers in microseconds.
constexpr auto hang_deadline = 120s;

// What the child's answer does after telling the test (byte 'A').
enum class answer_kind {
    quit,       // ends the main loop: the child exits with the answered number
    stay,       // keeps the loop running: a way out that is slow to end
    raise_self, // raises SIGTERM itself, then ends the loop
};

// Failures the child reports as its exit code.
constexpr int wrong_thread = 90;
constexpr int not_recorded = 91;

// A child that catches the ending signals (ignoring `ignored` first, when
// not 0), says 'R', waits for the test's 'G' and then runs GLib's default
// main context until its answer ends it.
class CatchingChild {
public:
    CatchingChild(answer_kind kind, int ignored = 0)
    {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            run(kind, ignored, to_child[0], from_child[1]);
        }
        close(to_child[0]);
        close(from_child[1]);
        to_child_ = to_child[1];
        from_child_ = from_child[0];
    }
    ~CatchingChild()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {to_child_, from_child_})
            if (fd >= 0)
                close(fd);
    }

    bool started() const { return pid_ > 0; }

    // Waits for the child's byte; false when another came, or none within
    // the deadline.
    bool heard(char expected)
    {
        pollfd p{from_child_, POLLIN, 0};
        char got = 0;
        return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(hang_deadline).count())) == 1 &&
               read(from_child_, &got, 1) == 1 && got == expected;
    }
    void go() { ASSERT_EQ(write(to_child_, "G", 1), 1); }
    void send(int number) { ASSERT_EQ(kill(pid_, number), 0); }

    // The child's wait status once it ended; -1 when it did not end within
    // the deadline.
    int status()
    {
        const auto end = std::chrono::steady_clock::now() + hang_deadline;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) != pid_) {
            if (std::chrono::steady_clock::now() > end)
                return -1;
            g_usleep(10000);
        }
        reaped_ = true;
        return status;
    }

private:
    [[noreturn]] static void run(answer_kind kind, int ignored, int commands, int reports)
    {
        static answer_kind how;
        static int report_fd;
        static pthread_t main_thread;
        static GMainLoop* loop;
        static int answered;
        how = kind;
        report_fd = reports;
        main_thread = pthread_self();
        loop = g_main_loop_new(nullptr, FALSE);
        if (ignored)
            signal(ignored, SIG_IGN);
        if (!shell_platform::catch_exit_signals())
            _exit(92);
        shell_platform::answer_exit_signal([](int number) {
            if (!pthread_equal(pthread_self(), main_thread))
                _exit(wrong_thread);
            if (shell_platform::exit_signal_caught() != number)
                _exit(not_recorded);
            answered = number;
            if (write(report_fd, "A", 1) != 1)
                _exit(93);
            if (how == answer_kind::raise_self)
                raise(SIGTERM);
            if (how != answer_kind::stay)
                g_main_loop_quit(loop);
        });
        char byte = 0;
        if (write(reports, "R", 1) != 1 || read(commands, &byte, 1) != 1)
            _exit(94);
        g_main_loop_run(loop);
        _exit(answered);
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    bool reaped_ = false;
};

std::string described(int status)
{
    if (WIFEXITED(status))
        return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// Each signal, sent before the main context runs, is kept for it and
// answered there with its number.
TEST(ExitSignals, TheFirstIsAnsweredOnTheMainContextsThread)
{
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(number));
        CatchingChild child(answer_kind::quit);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.heard('R'));
        child.send(number);
        child.go();
        EXPECT_TRUE(child.heard('A'));
        const int status = child.status();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == number) << described(status);
    }
}

// While the first one's way out goes on, another signal from outside ends
// the process by itself, whichever of the three came first.
TEST(ExitSignals, ASecondEndsTheProcessAtOnce)
{
    const struct {
        int first;
        int second;
    } cases[] = {{SIGTERM, SIGTERM}, {SIGTERM, SIGINT}, {SIGINT, SIGHUP}, {SIGHUP, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.first)) + ", then " + strsignal(c.second));
        CatchingChild child(answer_kind::stay);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.heard('R'));
        child.go();
        child.send(c.first);
        ASSERT_TRUE(child.heard('A'));
        child.send(c.second);
        const int status = child.status();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.second) << described(status);
    }
}

// GIO raises SIGTERM in the process when the session bus goes away, as it
// does during a logout that sent SIGTERM first: that is no second request.
TEST(ExitSignals, OneTheProcessRaisesItselfDoesNotEndIt)
{
    CatchingChild child(answer_kind::raise_self);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.heard('R'));
    child.go();
    child.send(SIGTERM);
    EXPECT_TRUE(child.heard('A'));
    const int status = child.status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << described(status);
}

// A program started with SIGHUP ignored (nohup, a background job) keeps
// ignoring it; the others still ask it to end.
TEST(ExitSignals, OneIgnoredAtTheStartStaysIgnored)
{
    CatchingChild child(answer_kind::quit, SIGHUP);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.heard('R'));
    child.send(SIGHUP);
    child.send(SIGTERM);
    child.go();
    EXPECT_TRUE(child.heard('A'));
    const int status = child.status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == SIGTERM) << described(status);
}

} // namespace
