// An in-memory storage for the settings fuzz targets and benchmarks: files are map entries,
// so a load reads the fuzzer's bytes exactly as the disk would give them.
#pragma once

#include <map>

#include "settings/storage.h"

// Keeps each file as one entry of a map from path to bytes, so a caller can plant a file by
// filling the map and inspect a save by looking in it. The text calls go through the byte calls,
// so both see the same contents. The three plain forms the interface offers are inherited
// unchanged.
class MemoryStorage : public IZTStorage {
public:
    std::map<ZTPath, std::vector<uint8_t>> files;

    // A map entry has no stdio handle, so callers get the nullptr that stands for a failed open.
    FILE* open(const ZTPath&, const std::string&) override { return nullptr; }
    void close(FILE*& file) override { file = nullptr; }
    std::string read_text(const ZTPath& path) override
    {
        auto bytes = read_bytes(path);
        return std::string(bytes.begin(), bytes.end());
    }
    int write_text(const ZTPath& path, const std::string& text) override
    {
        return write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
    std::vector<uint8_t> read_bytes(const ZTPath& path) override
    {
        // A lookup with find adds no entry; indexing would create an empty file, and size would
        // then answer 0 instead of -1.
        auto it = files.find(path);
        return it == files.end() ? std::vector<uint8_t>{} : it->second;
    }
    int write_bytes(const ZTPath& path, const std::vector<uint8_t>& bytes) override
    {
        files[path] = bytes;
        return 0;
    }
    int copy(const ZTPath& destination, const ZTPath& source) override
    {
        auto it = files.find(source);
        if (it == files.end())
            return -1;
        // Adding the destination to a std::map leaves the source's iterator valid.
        files[destination] = it->second;
        return 0;
    }
    int32_t size(const ZTPath& path) override
    {
        auto it = files.find(path);
        return it == files.end() ? -1 : static_cast<int32_t>(it->second.size());
    }
    void remove(const ZTPath& path) override { files.erase(path); }
};

// Fixed names, no property store needed.
class MemoryPaths : public ZTAppPath {
public:
    ZTPath settings_file() const override { return "main.xml"; }
    ZTPath codecs_file() const override { return "codecs.xml"; }
    ZTPath empty_path() const override { return {}; }
    ZTPath avatar_file() const override { return "avatar"; }
    ZTPath file_path(const std::string& name, const std::string& extension) const override
    {
        return name + "." + extension;
    }
};
