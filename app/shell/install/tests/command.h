// Running the tools the installation tests check with: a command's exit
// status and what it printed, and folders of their own for each case.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace install_test {

struct Result {
    int status = -1;  // the exit code, or -1 when the command did not run or end by itself
    std::string out;
    std::string err;
    std::string what() const { return "exit " + std::to_string(status) + "\n" + out + err; }
};

// Runs argv (found on PATH) with the test's environment plus `extra`.
inline Result run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra = {})
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar** env = g_get_environ();
    for (const auto& [name, value] : extra)
        env = g_environ_setenv(env, name.c_str(), value.c_str(), TRUE);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    Result r;
    if (g_spawn_sync(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait_status,
                     &error)) {
        r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
        r.out = out ? out : "";
        r.err = err ? err : "";
    } else {
        r.err = error->message;
        g_error_free(error);
    }
    g_free(out);
    g_free(err);
    g_strfreev(env);
    return r;
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder under the system's temporary folder, removed with what it holds.
class TempFolder {
public:
    TempFolder()
    {
        gchar* made = g_dir_make_tmp("velmora-install-XXXXXX", nullptr);
        path_ = made ? made : "";
        g_free(made);
    }
    ~TempFolder()
    {
        if (!path_.empty())
            run({"rm", "-rf", path_});
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace install_test
