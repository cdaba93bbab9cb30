// Whole-file storage and the application's file names. `IZTStorage` reads
// and writes whole files by path; `DiskIO` does it on the local disk, every
// write atomic (a temporary file beside the target, flushed, renamed over
// it), so a reader sees the old or the new file, never a part. `ZTAppPath`
// knows the files' names and their folder; `VelmoraAppPath` takes the folder
// from the property store ("fs.path", recorded by the program entry), or the
// user's configuration folder when the store has none.
//
// Paths are UTF-8 texts with "/" separators. No state and no lock: calls on
// different files are independent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using ZTPath = std::string;

class IZTStorage {
public:
    virtual ~IZTStorage() = default;
    // A stdio handle for the file opened with mode, or nullptr.
    virtual FILE* open(const ZTPath& path, const std::string& mode) = 0;
    // fclose and clear; a null handle is left alone.
    virtual void close(FILE*& file) = 0;
    // The file's bytes; "" when it is missing, unreadable or empty.
    virtual std::string read_text(const ZTPath& path) = 0;
    // Replaces the file with the text's bytes: 0, or -1 (file unchanged).
    virtual int write_text(const ZTPath& path, const std::string& text) = 0;
    // The file's bytes; empty when it is missing or a read fails part-way.
    virtual std::vector<uint8_t> read_bytes(const ZTPath& path) = 0;
    // Replaces the file with the bytes (no bytes: an empty file): 0, or -1
    // with the old file intact.
    virtual int write_bytes(const ZTPath& path, const std::vector<uint8_t>& bytes) = 0;
    // Copies source over destination: 0; -1 when the source cannot be read
    // (destination untouched) or the write fails.
    virtual int copy(const ZTPath& destination, const ZTPath& source) = 0;
    // The file's size in bytes, or -1.
    virtual int32_t size(const ZTPath& path) = 0;
    // Deletes the file; a missing file is no error.
    virtual void remove(const ZTPath& path) = 0;

    // The operations below have plain forms built on the ones above, for
    // storages that have nothing better.

    // The file's bytes when it holds at most limit bytes, without reading
    // a larger file whole: storage_read_ok, storage_read_missing,
    // storage_read_too_large, and for storages that can tell them,
    // storage_read_not_regular and storage_read_unreadable (the plain form
    // answers missing for both). bytes is empty unless ok.
    virtual int read_bytes_within(const ZTPath& path, size_t limit, std::vector<uint8_t>& bytes);
    // Moves the file from to to, a name no file has yet: 0, or -1 with
    // nothing moved (also when to exists).
    virtual int rename_to_new(const ZTPath& from, const ZTPath& to);
    // Removes what writes of path that never finished (a killed process)
    // left beside it. Nothing to do for a storage whose writes leave nothing.
    virtual void remove_leftovers(const ZTPath& path);
};

// Results of IZTStorage::read_bytes_within.
inline constexpr int storage_read_ok = 0;
inline constexpr int storage_read_missing = -1;
inline constexpr int storage_read_too_large = -2;
// Something other than a regular file has the name (a FIFO, a folder, a
// link ...): never opened for its bytes.
inline constexpr int storage_read_not_regular = -3;
// The file exists but cannot be read (no permission, an I/O error).
inline constexpr int storage_read_unreadable = -4;

class DiskIO : public IZTStorage {
public:
    FILE* open(const ZTPath& path, const std::string& mode) override;
    void close(FILE*& file) override;
    std::string read_text(const ZTPath& path) override;
    int write_text(const ZTPath& path, const std::string& text) override;
    std::vector<uint8_t> read_bytes(const ZTPath& path) override;
    int write_bytes(const ZTPath& path, const std::vector<uint8_t>& bytes) override;
    int copy(const ZTPath& destination, const ZTPath& source) override;
    int32_t size(const ZTPath& path) override;
    void remove(const ZTPath& path) override;
    int read_bytes_within(const ZTPath& path, size_t limit, std::vector<uint8_t>& bytes) override;
    int rename_to_new(const ZTPath& from, const ZTPath& to) override;
    void remove_leftovers(const ZTPath& path) override;

    // A new file at path opened "wb+", or nullptr: never through a link and
    // never an existing file (errno EEXIST when the name is taken), nor in
    // a folder others can write into (EPERM).
    FILE* create_new(const ZTPath& path);
};

class ZTAppPath {
public:
    virtual ~ZTAppPath() = default;
    virtual ZTPath settings_file() const = 0; // "velmorax.main.xml"
    virtual ZTPath codecs_file() const = 0;   // "velmorax.codecs.xml"
    virtual ZTPath empty_path() const = 0;
    virtual ZTPath avatar_file() const = 0;   // "velmorax.avatar"
    // name "." extension in the folder.
    virtual ZTPath file_path(const std::string& name, const std::string& extension) const = 0;
};

class VelmoraAppPath : public ZTAppPath {
public:
    ZTPath settings_file() const override;
    ZTPath codecs_file() const override;
    ZTPath empty_path() const override { return {}; }
    ZTPath avatar_file() const override;
    ZTPath file_path(const std::string& name, const std::string& extension) const override;

    // The folder: "fs.path" when "fs.path.encoding" is 2 and the text is
    // not empty, else the user's configuration folder "velmorax" (made
    // 0700, with any missing parent, when missing).
    static std::string folder();
};
