// The process's threads by name, for tests that check a pipeline or a
// session leaves none of its own behind.
#pragma once

#include <dirent.h>
#include <glib.h>

#include <fstream>
#include <string>
#include <vector>

namespace mmfw_test {

// Names of the process's threads once GLib's idle pooled workers are
// stopped. GStreamer runs every streaming task on GLib's shared thread
// pool: a task that ends hands its thread back to the pool, where it waits
// for work up to GLib's idle time (15 s), often still under the task's
// name ("audio_live_queu"). Such a worker belongs to GLib, not to the
// pipeline; every thread left after they are stopped is one our code or a
// task still running keeps.
inline std::vector<std::string> running_threads()
{
    g_thread_pool_stop_unused_threads();
    std::vector<std::string> names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// The names in one line, for a failure's message.
template <class Names>
std::string joined(const Names& names)
{
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace mmfw_test
