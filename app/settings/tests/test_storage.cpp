/*
 * Exercises disk access and the choice of settings paths against real files. The first fixture
 * gives every test its own temporary folder, and the tests compare the code a call returns with
 * what is then on disk, so that a failed write or copy must also leave the old content alone. The
 * second fixture runs each test between netruntime_init and netruntime_term and follows the
 * settings folder as entries in the property store change.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

    // Tests compare this with names in sorted order, so they rely on list_folder giving sorted
    // names without the dot entries.
    std::vector<std::string> listing() const { return settings_test::list_folder(folder); }

    std::string folder;
    DiskIO disk;
};

TEST_F(Storage, MissingAndEmptyFiles)
{
    EXPECT_EQ(disk.read_text(file("missing")), "");
    EXPECT_TRUE(disk.read_bytes(file("missing")).empty());
    // A missing file and an empty one both read as empty; only the size tells them apart, -1
    // against 0.
    EXPECT_EQ(disk.size(file("missing")), -1);
    disk.remove(file("missing"));
    FILE* none = disk.open(file("missing"), "rb");
    EXPECT_EQ(none, nullptr);
    // The failed open gave a null handle, so close has to accept null.
    disk.close(none);

    write_file(file("empty"), "");
    EXPECT_EQ(disk.read_text(file("empty")), "");
    EXPECT_EQ(disk.size(file("empty")), 0);

    // Empty writes leave an existing, empty file.
    write_file(file("full"), "old");
    // The file held three bytes before, so size 0 shows that an empty write truncates instead of
    // being skipped.
    EXPECT_EQ(disk.write_bytes(file("full"), {}), 0);
    EXPECT_EQ(disk.size(file("full")), 0);
    EXPECT_EQ(disk.write_text(file("new"), ""), 0);
    EXPECT_EQ(disk.size(file("new")), 0);
    disk.remove(file("new"));
    EXPECT_EQ(disk.size(file("new")), -1);
}

TEST_F(Storage, BlockBoundariesReadBackWhole)
{
    // One byte below, exactly at and one byte above 8192, then three blocks and a rest of 5 (24581
    // bytes). A loop that loses the short last block or stops at a full one fails here.
    for (size_t n : {8191, 8192, 8193, 3 * 8192 + 5}) {
        std::vector<uint8_t> bytes(n);
        // Adding n shifts the pattern between rounds, which reuse one file: byte 0 is 255 for
        // 8191, 0 for 8192 and 1 for 8193. Content left from the round before would not compare
        // equal.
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
    // Starting from 0644 proves that 0600 comes from the write itself; rewriting the old file in
    // place would have kept its mode.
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
    EXPECT_EQ(listing(), (std::vector<std::string>{"dir", "target"}));
}

TEST_F(Storage, CopyNeedsAReadableSource)
{
    write_file(file("dest"), "keep me");
    // The destination is the first argument. The source has to be opened before the destination is
    // touched, or a missing source would cost the old content.
    EXPECT_EQ(disk.copy(file("dest"), file("missing")), -1);
    EXPECT_EQ(read_file(file("dest")), "keep me");

    write_file(file("src"), std::string(9000, 'z'));
    EXPECT_EQ(disk.copy(file("dest"), file("src")), 0);
    EXPECT_EQ(read_file(file("dest")), std::string(9000, 'z'));
    write_file(file("empty"), "");
    // An empty source is valid, unlike a missing one: the copy succeeds and the destination
    // shrinks from 9000 bytes to 0.
    EXPECT_EQ(disk.copy(file("dest"), file("empty")), 0);
    EXPECT_EQ(disk.size(file("dest")), 0);
}

TEST_F(Storage, BoundedReadsNeverReadPastTheLimit)
{
    // Holds one byte at the start so that the empty check below proves the call clears the vector
    // even when it fails.
    std::vector<uint8_t> bytes{1};
    EXPECT_EQ(disk.read_bytes_within(file("missing"), 10, bytes), storage_read_missing);
    EXPECT_TRUE(bytes.empty());
    mkdir(file("dir").c_str(), 0700);
    EXPECT_EQ(disk.read_bytes_within(file("dir"), 10, bytes), storage_read_not_regular);

    // The limit is inclusive: 10 bytes pass a limit of 10, 11 do not.
    const struct {
        size_t size, limit;
        int result;
    } cases[] = {{0, 0, storage_read_ok}, {10, 10, storage_read_ok}, {11, 10, storage_read_too_large},
                 {20000, 20000, storage_read_ok}, {20001, 20000, storage_read_too_large}};
    for (const auto& c : cases) {
        std::string text(c.size, 'q');
        write_file(file("f"), text);
        EXPECT_EQ(disk.read_bytes_within(file("f"), c.limit, bytes), c.result) << c.size;
        // A refused read yields no bytes at all, not the first part up to the limit. The vector
        // still holds the previous case's text when the call starts, so it has to be cleared.
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.result == storage_read_ok ? text : "") << c.size;
    }

    // A sparse file of 1 GiB is refused from its size, not read: a read of
    // it whole would take a gigabyte of memory.
    int fd = open(file("huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
    EXPECT_EQ(disk.read_bytes_within(file("huge"), 4u << 20, bytes), storage_read_too_large);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(Storage, RenameToNewNeverReplaces)
{
    write_file(file("a"), "first");
    write_file(file("b"), "second");
    // A plain rename would replace the target silently; here an existing target means -1 and both
    // files keep their content.
    EXPECT_EQ(disk.rename_to_new(file("a"), file("b")), -1);
    EXPECT_EQ(read_file(file("a")), "first");
    EXPECT_EQ(read_file(file("b")), "second");
    EXPECT_EQ(disk.rename_to_new(file("a"), file("c")), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(read_file(file("c")), "first");
    EXPECT_EQ(disk.rename_to_new(file("missing"), file("d")), -1);
}

TEST_F(Storage, LeftoversOfKilledWritesGoAndNothingElse)
{
    // Near misses of the leftover pattern, which is a dot, the target's name, a dot and exactly
    // six letters or digits. They have seven characters, three, a dash among the six, another
    // target's name or no leading dot.
    const std::vector<std::string> kept = {".target.XXXXXX1", ".target.XYZ", ".target.ab-c12", ".target.pending",
                                           ".target2.Ab12Cd", "target", "target.Ab12Cd"};
    for (const auto& name : kept)
        write_file(file(name), "x");
    for (const auto& name : {".target.Ab12Cd", ".target.000000", ".target.zzzzzz"})
        write_file(file(name), "left by a killed write");
    disk.remove_leftovers(file("target"));
    auto sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listing(), sorted);
}

// A failed assertion in SetUp skips the test body, but TearDown still runs.
class AppPaths : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(netruntime_init(0), 0); }
    void TearDown() override { netruntime_term(); }
};

TEST_F(AppPaths, FolderFromTheStoreElseTheConfigFolder)
{
    // The same object is asked again after each change below, so the folder must be looked up on
    // every call and not remembered.
    VelmoraAppPath paths;
    std::string config = settings_test::make_temp_folder();
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // Without the store entries: the user's configuration folder, never the
    // current directory.
    EXPECT_EQ(paths.settings_file(), config + "/velmorax/velmorax.main.xml");
    struct stat st {};
    // Nothing in the test makes this subfolder: asking for the path creates it, open to the owner
    // only.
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
    // The recorded folder has not been removed; the changed encoding entry alone sends the path
    // back to the configuration folder.
    EXPECT_EQ(paths.avatar_file(), config + "/velmorax/velmorax.avatar");
    settings_test::remove_folder(config);
}

} // namespace
