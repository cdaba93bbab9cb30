// An Xvfb (1280x800) for a benchmark run when no display is given.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <string>

// Starts Xvfb with -displayfd, which writes the display number once the
// server accepts clients, and points DISPLAY at it. Its pid, or -1 when it
// could not start; stop it with stop_xvfb.
inline pid_t start_xvfb()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char number[16] = {};
    const ssize_t got = read(fds[0], number, sizeof number - 1);
    close(fds[0]);
    if (got <= 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    setenv("DISPLAY", (":" + std::string(number, size_t(got) - (number[got - 1] == '\n' ? 1 : 0))).c_str(), 1);
    return pid;
}

// Stops a server start_xvfb started; nothing for any other pid.
inline void stop_xvfb(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The display a benchmark draws on: the given DISPLAY as it is (0), or an
// Xvfb of its own (its pid, for stop_xvfb). -1, said on stderr in who's
// name, when there is neither.
inline pid_t xvfb_unless_display(const char* who)
{
    const char* display = getenv("DISPLAY");
    if (display && *display)
        return 0;
    const pid_t pid = start_xvfb();
    if (pid < 0)
        fprintf(stderr, "%s: no display and no Xvfb\n", who);
    return pid;
}
