#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "settings/storage.h"
#include "settings_env.h"

namespace {

using settings_test::read_file;
using settings_test::write_file;

class Storage : public ::testing::Test {
protected:
    void SetUp() override { folder = settings_test::make_temp_folder(); }
    void TearDown() override { settings_test::remove_folder(folder); }
    std::string file(const std::string& name) const { return folder + "/" + name; }

    // Names in the folder, the hidden ones included.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(folder.c_str());
        while (dirent* e = dir ? readdir(dir) : nullptr)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        if (dir)
            closedir(dir);
        return names;
    }

    std::string folder;
    DiskIO disk;
};

TEST_F(Storage, MissingAndEmptyFiles)
{
    EXPECT_EQ(disk.read_text(file("missing")), "");
    EXPECT_TRUE(disk.read_bytes(file("missing")).empty());
    EXPECT_EQ(disk.size(file("missing")), -1);
    disk.remove(file("missing"));
    FILE* none = disk.open(file("missing"), "rb");
    EXPECT_EQ(none, nullptr);
    disk.close(none);

    write_file(file("empty"), "");
    EXPECT_EQ(disk.read_text(file("empty")), "");
    EXPECT_EQ(disk.size(file("empty")), 0);

    // Empty writes leave an existing, empty file.
    write_file(file("full"), "old");
    EXPECT_EQ(disk.write_bytes(file("full"), {}), 0);
    EXPECT_EQ(disk.size(file("full")), 0);
    EXPECT_EQ(disk.write_text(file("new"), ""), 0);
    EXPECT_EQ(disk.size(file("new")), 0);
    disk.remove(file("new"));
    EXPECT_EQ(disk.size(file("new")), -1);
}

TEST_F(Storage, BlockBoundariesReadBackWhole)
{
    for (size_t n : {8191, 8192, 8193, 3 * 8192 + 5}) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + n);
        ASSERT_EQ(disk.write_bytes(file("f"), bytes), 0);
        EXPECT_EQ(disk.read_bytes(file("f")), bytes) << n;
        EXPECT_EQ(disk.size(file("f")), static_cast<int32_t>(n));
    }
}

TEST_F(Storage, WritesAreAtomicAndPrivate)
{
    write_file(file("target"), "old");
    chmod(file("target").c_str(), 0644);
    ASSERT_EQ(disk.write_text(file("target"), "new text"), 0);
    EXPECT_EQ(read_file(file("target")), "new text");
    struct stat st {};
    ASSERT_EQ(stat(file("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(listing(), std::vector<std::string>{"target"});

    // A folder that does not exist: -1, nothing made.
    EXPECT_EQ(disk.write_text(folder + "/no/such/file", "x"), -1);
    // A folder in place of the file: rename fails, the folder stays and the
    // temporary file goes.
    mkdir(file("dir").c_str(), 0700);
    EXPECT_EQ(disk.write_text(file("dir"), "x"), -1);
    auto names = listing();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dir", "target"}));
}

TEST_F(Storage, CopyNeedsAReadableSource)
{
    write_file(file("dest"), "keep me");
    EXPECT_EQ(disk.copy(file("dest"), file("missing")), -1);
    EXPECT_EQ(read_file(file("dest")), "keep me");

    write_file(file("src"), std::string(9000, 'z'));
    EXPECT_EQ(disk.copy(file("dest"), file("src")), 0);
    EXPECT_EQ(read_file(file("dest")), std::string(9000, 'z'));
    write_file(file("empty"), "");
    EXPECT_EQ(disk.copy(file("dest"), file("empty")), 0);
    EXPECT_EQ(disk.size(file("dest")), 0);
}

class AppPaths : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(netruntime_init(0), 0); }
    void TearDown() override { netruntime_term(); }
};

TEST_F(AppPaths, FolderFromTheStoreElseTheConfigFolder)
{
    VelmoraAppPath paths;
    std::string config = settings_test::make_temp_folder();
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Without the store entries: the user's configuration folder, never the
    // current directory.
    EXPECT_EQ(paths.settings_file(), config + "/velmorax/velmorax.main.xml");
    struct stat st {};
    ASSERT_EQ(stat((config + "/velmorax").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    settings_test::record_folder("/data/ü");
    EXPECT_EQ(paths.settings_file(), "/data/ü/velmorax.main.xml");
    EXPECT_EQ(paths.codecs_file(), "/data/ü/velmorax.codecs.xml");
    EXPECT_EQ(paths.avatar_file(), "/data/ü/velmorax.avatar");
    EXPECT_EQ(paths.file_path("update", "msi"), "/data/ü/update.msi");
    EXPECT_EQ(paths.file_path("größe", "bin"), "/data/ü/größe.bin");
    EXPECT_EQ(paths.empty_path(), "");

    // Another encoding is not ours to read.
    ASSERT_EQ(property_set_int("fs.path.encoding", 9, 1), 0);
    EXPECT_EQ(paths.avatar_file(), config + "/velmorax/velmorax.avatar");
    settings_test::remove_folder(config);
}

} // namespace
