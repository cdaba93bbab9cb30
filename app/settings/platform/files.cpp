#include "settings/platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const void* bytes, size_t n)
{
    auto p = static_cast<const char*>(bytes);
    while (n > 0) {
        ssize_t done = ::write(fd, p, n);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

} // namespace

int atomic_write_file(const std::string& path, const void* bytes, size_t n)
{
    if (path.empty())
        return -1;
    std::string folder = folder_of(path);
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A hidden name that no reader asks for: a leftover of a killed save is
    // never taken for the file.
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + base +
                       ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, bytes, n) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return -1;
    }
    // The rename itself lasts only once the folder is on disk.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

void remove_file(const std::string& path)
{
    ::unlink(path.c_str());
}

std::string user_config_folder()
{
    std::string folder = std::string(g_get_user_config_dir()) + "/velmorax";
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

std::string utf16_to_utf8(const std::u16string& text)
{
    if (text.empty())
        return {};
    glong written = 0;
    gchar* out = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()),
                                 nullptr, &written, nullptr);
    if (!out)
        return {};
    std::string result(out, static_cast<size_t>(written));
    g_free(out);
    return result;
}
