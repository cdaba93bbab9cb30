#include "settings/platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The length of mkstemp's random part of a temporary name.
constexpr size_t temp_suffix_length = 6;

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The hidden name of path's temporary files without the random part:
// ".<name>.".
std::string temp_prefix(const std::string& path)
{
    return "." + base_of(path) + ".";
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
    if (folder_open_to_others(folder)) {
        errno = EPERM;
        return -1;
    }
    size_t slash = path.rfind('/');
    // A hidden name that no reader asks for: a leftover of a killed save is
    // never taken for the file, and remove_write_leftovers knows it.
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + temp_prefix(path) +
                       std::string(temp_suffix_length, 'X');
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

int create_new_file(const std::string& path)
{
    if (path.empty() || folder_open_to_others(folder_of(path))) {
        errno = EPERM;
        return -1;
    }
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

file_read read_file_within(const std::string& path, size_t limit, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
    // fstat below refuses it; O_NOFOLLOW: a link is refused (ELOOP).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return file_read::missing;
        // A link, a socket (ENXIO), or a FIFO or device we may not open.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return file_read::not_regular;
        return file_read::unreadable;
    }
    struct stat st {};
    file_read result = file_read::ok;
    if (::fstat(fd, &st) != 0)
        result = file_read::unreadable;
    else if (!S_ISREG(st.st_mode))
        result = file_read::not_regular;
    else if (static_cast<uint64_t>(st.st_size) > limit)
        result = file_read::too_large;
    else {
        // One byte beyond the limit tells a file that grew since the stat.
        bytes.resize(static_cast<size_t>(st.st_size) + 1);
        size_t have = 0;
        for (;;) {
            if (have == bytes.size()) {
                if (have > limit) {
                    result = file_read::too_large;
                    break;
                }
                bytes.resize(std::min(limit + 1, std::max<size_t>(have * 2, 8192)));
            }
            ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result = file_read::unreadable;
                break;
            }
            if (n == 0)
                break;
            have += static_cast<size_t>(n);
        }
        if (result == file_read::ok && have > limit)
            result = file_read::too_large;
        bytes.resize(have);
    }
    ::close(fd);
    if (result != file_read::ok)
        bytes.clear();
    return result;
}

int rename_to_new(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a second name, then the first goes.
    if (::link(from.c_str(), to.c_str()) != 0)
        return -1;
    ::unlink(from.c_str());
    return 0;
}

size_t remove_write_leftovers(const std::string& path)
{
    const std::string prefix = temp_prefix(path);
    DIR* dir = ::opendir(folder_of(path).c_str());
    if (!dir)
        return 0;
    std::vector<std::string> leftovers;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() != prefix.size() + temp_suffix_length || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        bool random_part = true;
        for (size_t i = prefix.size(); i < name.size(); ++i)
            random_part = random_part && g_ascii_isalnum(name[i]);
        if (random_part)
            leftovers.push_back(name);
    }
    ::closedir(dir);
    size_t removed = 0;
    for (const auto& name : leftovers)
        removed += ::unlink((folder_of(path) + "/" + name).c_str()) == 0 ? 1 : 0;
    return removed;
}

void remove_file(const std::string& path)
{
    ::unlink(path.c_str());
}

int make_private_folder(const std::string& folder)
{
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
        return -1;
    // An older folder, or one made by hand, may let others in: ours is
    // closed. Another user's folder is left as it is.
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        g_warning("settings: the folder %s cannot be made private: %s", folder.c_str(), g_strerror(errno));
    return 0;
}

bool folder_open_to_others(const std::string& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0);
}

std::string user_config_folder()
{
    std::string folder = std::string(g_get_user_config_dir()) + "/velmorax";
    if (make_private_folder(folder) != 0)
        g_warning("settings: the folder %s cannot be made: %s", folder.c_str(), g_strerror(errno));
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
