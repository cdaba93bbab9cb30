// An Xvfb (1280x800) for a benchmark run when no display is given.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "../vararevidiz/tests/own_servers.h"

// Starts Xvfb on a display number whose lock file it holds (see
// mmfw_test::start_xvfb: a number found through -displayfd is judged free
// by its abstract socket alone, and may be another namespace's server's)
// and points DISPLAY at it once it accepts clients. Its pid, or -1 when it
// could not start; stop it with stop_xvfb.
inline pid_t start_xvfb()
{
    const mmfw_test::xvfb_start started = mmfw_test::start_xvfb("1280x800x24");
    if (started.pid <= 0) {
        fprintf(stderr, "%s\n", started.missing.c_str());
        return -1;
    }
    setenv("DISPLAY", started.display.c_str(), 1);
    return started.pid;
}

// Stops a server start_xvfb started; nothing for any other pid.
inline void stop_xvfb(pid_t pid)
{
    mmfw_test::stop(pid);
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
