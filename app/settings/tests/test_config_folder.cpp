// The settings on a fresh account, where the user's configuration folder and
// its parents may not exist yet, and where they cannot be made. Each case
// runs in a forked child: GLib reads XDG_CONFIG_HOME once per process, and
// the read-only case needs a mount namespace of its own. The children are
// forked before this process starts any thread.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/codec_table.h"
#include "settings/settings_manager.h"
#include "settings_env.h"

namespace {

// What a child reports in its exit status.
constexpr int settings_saved = 1;
constexpr int codecs_saved = 2;
constexpr int settings_loaded_back = 4;
constexpr int no_mount_namespace = 99;

// Saves and loads through the application's own paths with XDG_CONFIG_HOME
// at config_home; read_only, when not empty, is made a read-only bind mount
// of itself first.
[[noreturn]] void save_and_load(const std::string& config_home, const std::string& read_only)
{
    if (!read_only.empty() &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
         mount(nullptr, read_only.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
        _exit(no_mount_namespace);
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    if (netruntime_init(0) != 0 || settings_channel_create() != 0)
        _exit(98);
    auto settings = std::make_shared<AppSettings>();
    settings->user_name->from_string("kate_the_user");
    int status = 0;
    if (save_app_settings(settings) == 0)
        status |= settings_saved;
    if (save_codecs_settings(std::make_shared<AppCodecsSettings>()) == 0)
        status |= codecs_saved;
    DiskIO disk;
    VelmoraAppPath paths;
    auto manager = AppSettingsManager::instance();
    manager->first_run = false;
    if (manager->load_settings(disk, paths)->user_name->to_string() == "kate_the_user" && !manager->first_run)
        status |= settings_loaded_back;
    _exit(status);
}

class ConfigFolder : public ::testing::Test {
protected:
    void SetUp() override { base = settings_test::make_temp_folder(); }
    void TearDown() override { settings_test::remove_folder(base); }

    int run_child(const std::string& config_home, const std::string& read_only = {})
    {
        pid_t child = fork();
        if (child == 0)
            save_and_load(config_home, read_only);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status);
    }

    std::string base;
};

TEST_F(ConfigFolder, AFreshAccountGetsTheWholePath)
{
    const std::string config_home = base + "/home/newuser/.config";
    EXPECT_EQ(run_child(config_home), settings_saved | codecs_saved | settings_loaded_back);
    struct stat st {};
    ASSERT_EQ(stat((config_home + "/velmorax").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(settings_test::list_folder(config_home + "/velmorax"),
              (std::vector<std::string>{"velmorax.avatar", "velmorax.codecs.xml", "velmorax.main.xml"}));
}

// A folder of ours that lets others in (made by hand, or by an older
// version) is closed before anything is written into it.
TEST_F(ConfigFolder, OurFolderIsMadePrivate)
{
    const std::string config_home = base + "/home/user/.config";
    ASSERT_EQ(system(("mkdir -p '" + config_home + "/velmorax'").c_str()), 0);
    ASSERT_EQ(chmod((config_home + "/velmorax").c_str(), 0777), 0);
    EXPECT_EQ(run_child(config_home), settings_saved | codecs_saved | settings_loaded_back);
    struct stat st {};
    ASSERT_EQ(stat((config_home + "/velmorax").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Saves that cannot write tell their caller; the load after them is a first
// run.
TEST_F(ConfigFolder, AParentThatCannotHoldTheFolderFailsTheSaves)
{
    settings_test::write_file(base + "/plain-file", "not a folder");
    EXPECT_EQ(run_child(base + "/plain-file/.config"), 0) << "a parent that is a file";

    ASSERT_EQ(mkdir((base + "/locked").c_str(), 0700), 0);
    if (geteuid() != 0)
        GTEST_SKIP() << "a read-only mount needs root";
    int status = run_child(base + "/locked/.config", base + "/locked");
    if (status == no_mount_namespace)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << "a read-only parent";
    EXPECT_EQ(settings_test::list_folder(base + "/locked"), std::vector<std::string>{});
}

} // namespace
