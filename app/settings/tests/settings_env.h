// Shared set-up of the settings tests: a private configuration folder
// recorded in the property store as the program entry records it, the core
// runtime and the settings channel open as the daemon host opens them.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/netblob.h"
#include "runtime/netruntime.h"
#include "services/properties.h"
#include "settings/storage.h"
#include "settings_channel.h"
#include "base/text_utils.h"

namespace settings_test {

// A fresh folder under the test's temporary directory; removed by the
// caller's fixture.
inline std::string make_temp_folder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-settings-XXXXXX";
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return pattern;
}

inline void remove_folder(const std::string& folder)
{
    if (!folder.empty())
        std::system(("rm -rf '" + folder + "'").c_str());
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in folder, hidden ones included, sorted.
inline std::vector<std::string> list_folder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (dirent* e = dir ? readdir(dir) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (dir)
        closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

inline void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Records folder as the application-data folder: "fs.path" as UTF-16 and
// "fs.path.encoding" 2.
inline void record_folder(const std::string& folder)
{
    std::u16string wide = utf8_to_wide(folder);
    ASSERT_EQ(property_set_int("fs.path.encoding", 9, 2), 0);
    ASSERT_EQ(netblob_put(netruntime_blobs_replace(), "fs.path", 9, 0, wide.data(), wide.size() * 2), 0);
}

class Env : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = make_temp_folder();
        ASSERT_EQ(netruntime_init(0), 0);
        ASSERT_EQ(settings_channel_create(), 0);
        record_folder(folder);
    }

    void TearDown() override
    {
        settings_channel_destroy();
        netruntime_term();
        remove_folder(folder);
    }

    std::string file(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    DiskIO disk;
    VelmoraAppPath paths;
};

} // namespace settings_test
