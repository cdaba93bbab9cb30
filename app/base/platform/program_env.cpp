/*
 * Answers startup questions from environment variables, /proc, the file system and GDK, keeping no
 * state between calls. For the one-copy lock, instance_lock_path picks the path, making the
 * configuration folder if it has to, and take_instance_lock then opens and locks it; an empty path
 * from the first comes out of the second as unusable. The Wayland checks read GDK's default
 * display, which is null until GDK has opened one.
 */
#include "base/platform/program_env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace shell_platform {

bool is_folder(const std::string& path)
{
    struct stat st{};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_user_folder(const std::string& folder)
{
    if (folder.empty())
        return false;
    // The mode applies only to folders made here; an existing one keeps its permissions.
    return g_mkdir_with_parents(folder.c_str(), 0700) == 0 && is_folder(folder);
}

std::string instance_lock_path()
{
    static const char name[] = "velmorax.lock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && is_folder(runtime))
        return std::string(runtime) + "/" + name;
    const std::string config = std::string(g_get_user_config_dir()) + "/velmorax";
    if (!make_user_folder(config))
        return {};
    return config + "/" + name;
}

instance_lock_state take_instance_lock(const std::string& path, int* fd)
{
    *fd = -1;
    if (path.empty())
        return instance_lock_state::unusable;
    // A flock belongs to the open file, so a descriptor inherited across exec could keep the lock
    // alive after this process ends; O_CLOEXEC prevents that. O_NOFOLLOW makes a symbolic link at
    // path fail to open, which counts as unusable.
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0)
        return instance_lock_state::unusable;
    int r;
    do
        r = flock(file, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Read before close, which may overwrite errno.
        const bool held = errno == EWOULDBLOCK;
        close(file);
        return held ? instance_lock_state::held : instance_lock_state::unusable;
    }
    *fd = file;
    return instance_lock_state::acquired;
}

std::string program_folder(const char* argv0)
{
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    std::string path;
    // readlink cuts a long path silently, so a completely filled buffer is treated as unreadable
    // and argv0 is used.
    if (n > 0 && static_cast<size_t>(n) < buffer.size())
        path.assign(buffer.data(), static_cast<size_t>(n));
    else if (argv0)
        path = argv0;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string language_from_locale_environment()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string locale = value;
        std::string modifier;
        // Cut off before the codeset, because erasing from the dot onwards would take the modifier
        // with it.
        if (const size_t at = locale.find('@'); at != std::string::npos) {
            modifier = locale.substr(at);
            locale.erase(at);
        }
        if (const size_t dot = locale.find('.'); dot != std::string::npos)
            locale.erase(dot);
        // The first non-empty variable decides: LC_ALL=C gives no language even when LANG names
        // one.
        if (locale.empty() || locale == "C" || locale == "POSIX")
            return {};
        return locale + modifier;
    }
    return {};
}

bool display_is_wayland()
{
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_WAYLAND_DISPLAY(display);
#else
    return false;
#endif
}

bool session_is_wayland()
{
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (type && std::strcmp(type, "wayland") == 0) || display_is_wayland();
}

} // namespace shell_platform
