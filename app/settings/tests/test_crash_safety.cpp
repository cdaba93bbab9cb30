#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "services/runtime_config.h"
#include "settings/codec_table.h"
#include "settings/settings_manager.h"
#include "settings_env.h"

namespace {

using settings_test::read_file;

// The application's files in a folder of the test's own.
class FolderPaths : public ZTAppPath {
public:
    explicit FolderPaths(std::string folder) : folder_(std::move(folder)) {}
    ZTPath settings_file() const override { return file_path("velmorax.main", "xml"); }
    ZTPath codecs_file() const override { return file_path("velmorax.codecs", "xml"); }
    ZTPath empty_path() const override { return {}; }
    ZTPath avatar_file() const override { return file_path("velmorax", "avatar"); }
    ZTPath file_path(const std::string& name, const std::string& extension) const override
    {
        return folder_ + "/" + name + "." + extension;
    }

private:
    std::string folder_;
};

// One of the two records the saving child alternates between.
std::shared_ptr<AppSettings> version(int which)
{
    auto s = std::make_shared<AppSettings>();
    s->user_name->from_string(which == 0 ? "alpha_user" : "bravo_user");
    s->video_hue->from_string(std::to_string(which + 1));
    s->avatar = std::make_shared<ZTXMLDataObject>(std::vector<uint8_t>(which == 0 ? 3000 : 20000, which == 0 ? 'A' : 'B'));
    return s;
}

[[noreturn]] void save_forever(const std::string& folder, int ready)
{
    if (netruntime_init(0) != 0 || settings_channel_create() != 0)
        _exit(3);
    DiskIO disk;
    FolderPaths paths(folder);
    auto manager = AppSettingsManager::instance();
    auto a = version(0), b = version(1);
    if (manager->save_settings(disk, paths, a) != 0)
        _exit(4);
    char one = 1;
    if (write(ready, &one, 1) != 1)
        _exit(5);
    for (int i = 0;; ++i)
        manager->save_settings(disk, paths, i % 2 ? a : b);
}

class CrashSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Memory-backed when the system has it: a kill tests the rename,
        // not the disk's flush time, and 200 rounds stay quick.
        if (access("/dev/shm", W_OK) == 0)
            setenv("TMPDIR", "/dev/shm", 1);
        folder = settings_test::make_temp_folder();
    }
    void TearDown() override { settings_test::remove_folder(folder); }
    std::string folder;
};

// The children are forked before this process starts any thread of its
// own, so each may start the runtime itself. Four save side by side, each in
// a folder of its own, so that the 200 kills take a quarter of the time.
TEST_F(CrashSafety, KillDuringSaveLeavesOneCompleteVersion)
{
    constexpr int side_by_side = 4;
    constexpr int rounds = 200 / side_by_side;
    std::mt19937 random(std::random_device{}());
    DiskIO disk;
    auto manager = AppSettingsManager::instance();
    std::vector<std::string> folders;
    for (int i = 0; i < side_by_side; ++i) {
        folders.push_back(folder + "/" + std::to_string(i));
        ASSERT_EQ(mkdir(folders.back().c_str(), 0700), 0);
    }
    for (int round = 0; round < rounds; ++round) {
        pid_t children[side_by_side];
        int ready_fds[side_by_side];
        for (int i = 0; i < side_by_side; ++i) {
            int pipe_fds[2];
            ASSERT_EQ(pipe(pipe_fds), 0);
            children[i] = fork();
            ASSERT_GE(children[i], 0);
            if (children[i] == 0) {
                close(pipe_fds[0]);
                save_forever(folders[i], pipe_fds[1]);
            }
            close(pipe_fds[1]);
            ready_fds[i] = pipe_fds[0];
        }
        for (int fd : ready_fds) {
            pollfd ready{fd, POLLIN, 0};
            ASSERT_EQ(poll(&ready, 1, 30000), 1) << "a saving child never got going";
            char byte = 0;
            ASSERT_EQ(read(fd, &byte, 1), 1) << "a saving child ended early";
            close(fd);
        }
        for (pid_t child : children) {
            // The moment of the kill is what the test varies.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
            ASSERT_EQ(kill(child, SIGKILL), 0);
        }
        for (int i = 0; i < side_by_side; ++i) {
            int status = 0;
            ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
            ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

            FolderPaths paths(folders[i]);
            manager->first_run = false;
            auto loaded = manager->load_settings(disk, paths);
            ASSERT_FALSE(manager->first_run) << "round " << round;
            std::string name = loaded->user_name->to_string();
            ASSERT_TRUE(name == "alpha_user" || name == "bravo_user") << "round " << round << ": " << name;
            EXPECT_EQ(loaded->video_hue->value(), name == "alpha_user" ? 1 : 2) << "round " << round;
            // The avatar of the same save as the settings.
            auto avatar = loaded->avatar->bytes();
            ASSERT_EQ(avatar, version(name == "alpha_user" ? 0 : 1)->avatar->bytes())
                << "round " << round << ": " << name << " with " << avatar.size() << " avatar bytes";
            // The files themselves hold that pair once the load is done.
            EXPECT_NE(read_file(paths.settings_file()).find(name), std::string::npos) << "round " << round;
            const auto expected = version(name == "alpha_user" ? 0 : 1)->avatar->bytes();
            EXPECT_EQ(read_file(paths.avatar_file()), std::string(expected.begin(), expected.end())) << "round " << round;
            // Nothing of the killed save is left once the load is done.
            ASSERT_EQ(settings_test::list_folder(folders[i]),
                      (std::vector<std::string>{"velmorax.avatar", "velmorax.main.xml"}))
                << "round " << round;
        }
    }
}

// A save that finds no room: run as root in a private mount namespace, with
// a tiny tmpfs over the folder, filled up.
TEST_F(CrashSafety, FullDiskKeepsTheOldFilesAndProfiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0);
    ASSERT_EQ(netruntime_init(0), 0);
    ASSERT_EQ(settings_channel_create(), 0);
    DiskIO disk;
    FolderPaths paths(folder);
    auto manager = AppSettingsManager::instance();

    auto table = results_to_codecs_settings({});
    ASSERT_EQ(manager->save_codecs(disk, paths, table), 0);
    ASSERT_EQ(manager->save_settings(disk, paths, version(0)), 0);
    const std::string codecs = read_file(paths.codecs_file());
    const std::string main = read_file(paths.settings_file());

    {
        FILE* filler = std::fopen((folder + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::vector<char> block(4096, 'f');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }

    auto config = ZTConfig::instance();
    config->audio_encoder_profiles.assign(3, ZTAudioEncoderProfile{});
    ZTEvaluateResults r;
    r.audio_tests = {{true, {48000, 2, 16, 0, 'S', {}}, {48000, 2, 16, 0, 'S', {}}}};
    EXPECT_EQ(manager->save_codecs(disk, paths, results_to_codecs_settings({r})), -1);
    EXPECT_EQ(config->audio_encoder_profiles.size(), 3u);
    EXPECT_EQ(read_file(paths.codecs_file()), codecs);

    EXPECT_EQ(manager->save_settings(disk, paths, version(1)), -1);
    EXPECT_EQ(read_file(paths.settings_file()), main);
    settings_test::record_folder(folder);
    EXPECT_EQ(save_app_settings(version(1)), -1);
    EXPECT_EQ(save_codecs_settings(results_to_codecs_settings({r})), -1);
    EXPECT_EQ(read_file(paths.settings_file()), main);
    EXPECT_EQ(settings_test::list_folder(folder),
              (std::vector<std::string>{"filler", "velmorax.avatar", "velmorax.codecs.xml", "velmorax.main.xml"}));

    settings_channel_destroy();
    netruntime_term();
    EXPECT_EQ(umount(folder.c_str()), 0);
}

} // namespace
