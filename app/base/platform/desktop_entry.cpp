// The application's desktop entry in the XDG data folders: desktop
// notification servers look the application up by it (its id, name and
// icon). An entry this program writes carries the key X-Velmora-Shortcut.
#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <climits>

#include "base/platform/notification.h"

namespace shell_platform {

namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr const char* kMark = "X-Velmora-Shortcut";

std::string entry_in(const char* data_dir, const std::string& id)
{
    gchar* path = g_build_filename(data_dir, "applications", (id + ".desktop").c_str(), nullptr);
    std::string out = path;
    g_free(path);
    return out;
}

// The Exec value for one program without arguments: quoted, with the
// characters the desktop entry format reserves inside quotes escaped and
// "%" doubled.
std::string exec_line(const std::string& program)
{
    std::string out = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

// The program an Exec value starts; empty when it does not parse.
std::string exec_program(const char* exec)
{
    gchar** argv = nullptr;
    if (!exec || !g_shell_parse_argv(exec, nullptr, &argv, nullptr))
        return {};
    std::string program = argv[0];
    g_strfreev(argv);
    std::string out;
    for (std::size_t i = 0; i < program.size(); ++i) {
        out += program[i];
        if (program[i] == '%' && i + 1 < program.size() && program[i + 1] == '%')
            ++i;
    }
    return out;
}

bool read_entry(const std::string& path, desktop_entry_found* found)
{
    GKeyFile* kf = g_key_file_new();
    const bool loaded = g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, nullptr);
    if (loaded) {
        found->path = path;
        found->ours = g_key_file_get_boolean(kf, kGroup, kMark, nullptr);
        gchar* exec = g_key_file_get_string(kf, kGroup, "Exec", nullptr);
        found->program = exec_program(exec);
        g_free(exec);
    } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        // A file that does not read as a key file still names the
        // application: it is someone else's and left alone.
        found->path = path;
        found->ours = false;
        found->program.clear();
    }
    g_key_file_free(kf);
    return !found->path.empty();
}

}  // namespace

std::string user_desktop_entry_path(const std::string& id)
{
    return entry_in(g_get_user_data_dir(), id);
}

bool find_desktop_entry(const std::string& id, desktop_entry_found* found)
{
    *found = desktop_entry_found{};
    if (read_entry(user_desktop_entry_path(id), found))
        return true;
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir)
        if (read_entry(entry_in(*dir, id), found))
            return true;
    return false;
}

bool write_desktop_entry(const std::string& id, const std::string& name, const std::string& program)
{
    GKeyFile* kf = g_key_file_new();
    g_key_file_set_string(kf, kGroup, "Type", "Application");
    g_key_file_set_string(kf, kGroup, "Name", name.c_str());
    g_key_file_set_string(kf, kGroup, "Exec", exec_line(program).c_str());
    g_key_file_set_string(kf, kGroup, "Icon", id.c_str());
    // The installed entry is the one menus show; this one only gives the
    // notifications a name and an icon.
    g_key_file_set_boolean(kf, kGroup, "NoDisplay", TRUE);
    g_key_file_set_boolean(kf, kGroup, kMark, TRUE);
    const std::string path = user_desktop_entry_path(id);
    gchar* dir = g_path_get_dirname(path.c_str());
    bool ok = g_mkdir_with_parents(dir, 0700) == 0;
    g_free(dir);
    // g_key_file_save_to_file writes a temporary file and renames it.
    ok = ok && g_key_file_save_to_file(kf, path.c_str(), nullptr);
    g_key_file_free(kf);
    return ok;
}

std::string program_path()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n))
                                                             : std::string();
}

}  // namespace shell_platform
