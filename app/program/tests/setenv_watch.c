/* Loaded into the program under test with LD_PRELOAD: every setenv,
 * unsetenv and putenv made while more than one thread runs is written to
 * the file that SETENV_WATCH_FILE names, one line each ("setenv NAME with
 * N threads"), before the call goes on to the C library. glibc's
 * environment is not safe to write while another thread reads it. An
 * unsetenv of a variable that is not set writes nothing (GTK's start
 * unsets DESKTOP_AUTOSTART_ID whether or not it is there). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The "Threads:" count of /proc/self/status; 0 when it cannot be read. */
static int thread_count(void)
{
    char text[4096];
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    const char* line = strstr(text, "\nThreads:");
    return line ? atoi(line + 9) : 0;
}

static void note(const char* call, const char* name)
{
    int threads = thread_count();
    const char* file = getenv("SETENV_WATCH_FILE");
    if (threads <= 1 || !file)
        return;
    char line[512];
    int length = snprintf(line, sizeof line, "%s %.*s with %d threads\n", call,
                          (int)strcspn(name, "="), name, threads);
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (length > 0 && write(fd, line, (size_t)length) < 0) {
        /* Nothing to do: the test reads what arrived. */
    }
    close(fd);
}

int setenv(const char* name, const char* value, int overwrite)
{
    static int (*next)(const char*, const char*, int);
    if (!next)
        next = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
    note("setenv", name);
    return next(name, value, overwrite);
}

int unsetenv(const char* name)
{
    static int (*next)(const char*);
    if (!next)
        next = (int (*)(const char*))dlsym(RTLD_NEXT, "unsetenv");
    if (getenv(name))
        note("unsetenv", name);
    return next(name);
}

int putenv(char* text)
{
    static int (*next)(char*);
    if (!next)
        next = (int (*)(char*))dlsym(RTLD_NEXT, "putenv");
    note("putenv", text);
    return next(text);
}
