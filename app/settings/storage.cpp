/*
 * Gives the settings code its file access and the paths of its files. In DiskIO the text calls go
 * through the byte calls, a write or copy ends in atomic_write_file, and the bounded read turns
 * the platform's result into a storage_read code. The IZTStorage bodies are fallbacks for a
 * storage that does not override them, built from size, read_bytes, copy and remove.
 * VelmoraAppPath looks its folder up again for each path it composes.
 */
#include "settings/storage.h"

#include <unistd.h>

#include <cerrno>

#include "services/properties.h"
#include "settings/platform/files.h"

namespace {

constexpr size_t read_block = 8192;

} // namespace

FILE* DiskIO::open(const ZTPath& path, const std::string& mode)
{
    return std::fopen(path.c_str(), mode.c_str());
}

void DiskIO::close(FILE*& file)
{
    if (!file)
        return;
    std::fclose(file);
    // The caller's pointer is cleared through the reference, so a second close of it does nothing.
    file = nullptr;
}

std::string DiskIO::read_text(const ZTPath& path)
{
    std::vector<uint8_t> bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

int DiskIO::write_text(const ZTPath& path, const std::string& text)
{
    return write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> DiskIO::read_bytes(const ZTPath& path)
{
    std::vector<uint8_t> result;
    FILE* file = open(path, "rb");
    if (!file)
        return result;
    uint8_t block[read_block];
    for (;;) {
        size_t n = std::fread(block, 1, sizeof block, file);
        result.insert(result.end(), block, block + n);
        // What was read before an error is dropped, so a caller gets the whole file or nothing,
        // never a truncated one.
        if (std::ferror(file)) {
            result.clear();
            break;
        }
        // A file of exactly 8192 bytes fills the first block without reaching the end; the next
        // read gives 0 bytes and ends the loop.
        if (n < sizeof block && std::feof(file))
            break;
    }
    close(file);
    return result;
}

int DiskIO::write_bytes(const ZTPath& path, const std::vector<uint8_t>& bytes)
{
    return atomic_write_file(path, bytes.data(), bytes.size());
}

int DiskIO::copy(const ZTPath& destination, const ZTPath& source)
{
    FILE* probe = open(source, "rb");
    if (!probe)
        return -1;
    close(probe);
    // An empty result of a readable file may still be a read error: tell it
    // from an empty file by its size.
    std::vector<uint8_t> bytes = read_bytes(source);
    if (bytes.empty() && size(source) != 0)
        return -1;
    return write_bytes(destination, bytes);
}

int32_t DiskIO::size(const ZTPath& path)
{
    FILE* file = open(path, "rb");
    if (!file)
        return -1;
    long size = -1;
    long start = std::ftell(file);
    if (start >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
        if (std::fseek(file, start, SEEK_SET) != 0)
            size = -1;
    }
    close(file);
    // A file above INT32_MAX bytes answers -1, just as one that cannot be opened.
    return size < 0 || size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

void DiskIO::remove(const ZTPath& path)
{
    remove_file(path);
}

int DiskIO::read_bytes_within(const ZTPath& path, size_t limit, std::vector<uint8_t>& bytes)
{
    switch (read_file_within(path, limit, bytes)) {
    case file_read::ok:
        return storage_read_ok;
    case file_read::too_large:
        return storage_read_too_large;
    case file_read::not_regular:
        return storage_read_not_regular;
    case file_read::unreadable:
        return storage_read_unreadable;
    case file_read::missing:
        break;
    }
    return storage_read_missing;
}

int DiskIO::rename_to_new(const ZTPath& from, const ZTPath& to)
{
    // The leading :: selects the platform function; without it the method would call itself
    // without end.
    return ::rename_to_new(from, to);
}

void DiskIO::remove_leftovers(const ZTPath& path)
{
    remove_write_leftovers(path);
}

FILE* DiskIO::create_new(const ZTPath& path)
{
    int fd = create_new_file(path);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "wb+");
    if (!file) {
        // The cleanup below can change errno, so the reason fdopen failed is saved and put back
        // for the caller.
        const int error = errno;
        ::close(fd);
        remove_file(path);
        errno = error;
    }
    return file;
}

int IZTStorage::read_bytes_within(const ZTPath& path, size_t limit, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    int32_t n = size(path);
    if (n < 0)
        return storage_read_missing;
    if (static_cast<uint64_t>(n) > limit)
        return storage_read_too_large;
    bytes = read_bytes(path);
    // The file may have grown since size looked at it, so the limit is checked again on the bytes
    // read.
    if (bytes.size() > limit) {
        bytes.clear();
        return storage_read_too_large;
    }
    // An empty result of a file that had bytes is a failed read.
    return bytes.empty() && n != 0 ? storage_read_missing : storage_read_ok;
}

int IZTStorage::rename_to_new(const ZTPath& from, const ZTPath& to)
{
    // A taken name is refused, and the source is removed only after a successful copy, so a
    // failure leaves it in place.
    if (size(to) >= 0 || copy(to, from) != 0)
        return -1;
    remove(from);
    return 0;
}

void IZTStorage::remove_leftovers(const ZTPath&) {}

std::string VelmoraAppPath::folder()
{
    // The stored folder is used only under encoding 2, converted from UTF-16; if it comes out
    // empty, the user's configuration folder serves.
    if (property_get_int("fs.path.encoding") == 2) {
        std::string stored = utf16_to_utf8(property_get_text("fs.path"));
        if (!stored.empty())
            return stored;
    }
    return user_config_folder();
}

ZTPath VelmoraAppPath::settings_file() const
{
    return file_path("velmorax.main", "xml");
}

ZTPath VelmoraAppPath::codecs_file() const
{
    return file_path("velmorax.codecs", "xml");
}

ZTPath VelmoraAppPath::avatar_file() const
{
    return file_path("velmorax", "avatar");
}

ZTPath VelmoraAppPath::file_path(const std::string& name, const std::string& extension) const
{
    return folder() + "/" + name + "." + extension;
}
