#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <thread>

#include "services/runtime_config.h"
#include "settings/codec_table.h"
#include "settings/settings_manager.h"
#include "settings_env.h"
#include "unreadable_file.h"

namespace {

using settings_test::read_file;
using settings_test::write_file;

class Manager : public settings_test::Env {
protected:
    void SetUp() override
    {
        Env::SetUp();
        manager = AppSettingsManager::instance();
        manager->first_run = false;
        manager->trouble = settings_trouble::none;
        manager->trouble_path.clear();
    }

    // The written text of every field of a record, in key order.
    static std::vector<std::string> texts(const AppSettings& s)
    {
        std::vector<std::string> out;
        for (const ZTXMLObject* o :
             std::initializer_list<const ZTXMLObject*>{s.version.get(), s.avatar.get(), s.user_name.get(),
                                                       s.capture_mouse_pointer.get(), s.audio_device.get(),
                                                       s.video_device.get(), s.video_resolution.get(),
                                                       s.video_resolution_profile.get(), s.bitrate_policy.get(),
                                                       s.playback_delay.get(), s.video_decoder.get(),
                                                       s.video_ontop.get(), s.video_brightness.get(),
                                                       s.video_contrast.get(), s.video_saturation.get(),
                                                       s.video_hue.get(), s.screencast_token.get()})
            out.push_back(o->to_string());
        return out;
    }

    std::shared_ptr<AppSettings> load() { return manager->load_settings(disk, paths); }
    int save(std::shared_ptr<AppSettings> s) { return manager->save_settings(disk, paths, s); }

    // A settings file holding the given viewer and general leaves.
    void write_settings(const std::string& general, const std::string& viewer = {},
                        const std::string& streamer = {})
    {
        write_file(paths.settings_file(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings><general>" +
                                              general + "</general><streamer>" + streamer + "</streamer><viewer>" +
                                              viewer + "</viewer></settings>\n");
    }

    // The names in the folder that a refused file was kept under: name "."
    // reason "-<time>".
    std::vector<std::string> kept_aside(const std::string& name, const std::string& reason) const
    {
        std::vector<std::string> found;
        for (const auto& entry : settings_test::list_folder(folder))
            if (entry.rfind(name + "." + reason + "-", 0) == 0)
                found.push_back(entry);
        return found;
    }

    // A record with a name, a hue and an avatar of its own.
    static std::shared_ptr<AppSettings> record(const std::string& name, int hue, std::vector<uint8_t> avatar)
    {
        auto s = std::make_shared<AppSettings>();
        s->user_name->from_string(name);
        s->video_hue->from_string(std::to_string(hue));
        s->avatar = std::make_shared<ZTXMLDataObject>(std::move(avatar));
        return s;
    }

    std::shared_ptr<AppSettingsManager> manager;
};

TEST_F(Manager, FirstStartGivesDefaultsAndLeavesTheNodeRecord)
{
    auto config = ZTConfig::instance();
    config->user_id.fill(0x55);
    config->playback_delay_ms = 1234;
    auto s = load();
    EXPECT_TRUE(manager->first_run);
    EXPECT_EQ(texts(*s), texts(AppSettings()));
    EXPECT_EQ(config->user_id[0], 0x55);
    EXPECT_EQ(config->playback_delay_ms, 1234u);
}

TEST_F(Manager, DefaultsFileElementByElement)
{
    ASSERT_EQ(save(std::make_shared<AppSettings>()), 0);
    const std::string device = "4DD8585565C0473D9CBBEFABB2DA57AA";
    std::string device_hex;
    for (char c : device) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(c));
        device_hex += two;
    }
    EXPECT_EQ(read_file(paths.settings_file()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<settings>\n"
              "  <version value=\"5\"/>\n"
              "  <general>\n"
              "    <user.capture.mouse.pointer value=\"YES\"/>\n"
              "  </general>\n"
              "  <streamer>\n"
              "    <audio.device value=\"" + device_hex + "\"/>\n"
              "    <video.device value=\"" + device_hex + "\"/>\n"
              "    <video.resolution value=\"0x0@0 Hz\"/>\n"
              "    <video.resolution.profile value=\"automatic\"/>\n"
              "    <bitrate.policy value=\"adaptive\"/>\n"
              "  </streamer>\n"
              "  <viewer>\n"
              "    <playback.delay value=\"500\"/>\n"
              "    <video.decoder value=\"0\"/>\n"
              "    <video.ontop value=\"NO\"/>\n"
              "    <video.brightness value=\"50\"/>\n"
              "    <video.contrast value=\"50\"/>\n"
              "    <video.saturation value=\"50\"/>\n"
              "    <video.hue value=\"0\"/>\n"
              "  </viewer>\n"
              "</settings>\n");
    auto loaded = load();
    EXPECT_FALSE(manager->first_run);
    EXPECT_EQ(texts(*loaded), texts(AppSettings()));
    // The default devices are the default-source id, the source registry's
    // first source.
    EXPECT_EQ(core_settings_of(*loaded).audio_source_id, default_source_id);
    EXPECT_EQ(core_settings_of(*loaded).video_source_id, default_source_id);
}

// Every setting away from its default, as a save writes the file: each
// comes back from its own element, and a save writes the file again byte
// for byte.
TEST_F(Manager, EverySettingReadsAndWritesAtItsElement)
{
    const std::string device_a(64, 'A'), device_b(64, 'B');
    const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                             "<settings>\n"
                             "  <version value=\"6\"/>\n"
                             "  <general>\n"
                             "    <user.info.name value=\"kate_the_user\"/>\n"
                             "    <user.capture.mouse.pointer value=\"NO\"/>\n"
                             "  </general>\n"
                             "  <streamer>\n"
                             "    <audio.device value=\"" + device_a + "\"/>\n"
                             "    <video.device value=\"" + device_b + "\"/>\n"
                             "    <video.resolution value=\"1280x720@30 Hz\"/>\n"
                             "    <video.resolution.profile value=\"high\"/>\n"
                             "    <bitrate.policy value=\"constant\"/>\n"
                             "    <video.screencast.token value=\"token-1\"/>\n"
                             "  </streamer>\n"
                             "  <viewer>\n"
                             "    <playback.delay value=\"0\"/>\n"
                             "    <video.decoder value=\"4\"/>\n"
                             "    <video.ontop value=\"YES\"/>\n"
                             "    <video.brightness value=\"11\"/>\n"
                             "    <video.contrast value=\"12\"/>\n"
                             "    <video.saturation value=\"13\"/>\n"
                             "    <video.hue value=\"-14\"/>\n"
                             "  </viewer>\n"
                             "</settings>\n";
    write_file(paths.settings_file(), text);
    auto s = load();
    ASSERT_FALSE(manager->first_run);
    const auto loaded = texts(*s), defaults = texts(AppSettings());
    const std::vector<std::string> expected = {"6", "", "kate_the_user", "NO", device_a, device_b, "1280x720@30 Hz",
                                               "high", "constant", "0", "4", "YES", "11", "12", "13", "-14",
                                               "token-1"};
    EXPECT_EQ(loaded, expected);
    for (size_t i = 0; i < loaded.size(); ++i)
        if (i != 1) // the avatar, in a file of its own
            EXPECT_NE(loaded[i], defaults[i]) << "field " << i << " reads as its default";
    ASSERT_EQ(save(s), 0);
    EXPECT_EQ(read_file(paths.settings_file()), text);
}

TEST_F(Manager, LoadEqualsSave)
{
    auto s = std::make_shared<AppSettings>();
    s->user_name->from_string("Carol [x]");
    s->capture_mouse_pointer->from_string("NO");
    s->audio_device->from_string(std::string(64, 'C'));
    s->video_resolution->from_string("1920x1080@60 Hz");
    s->video_resolution_profile->from_string("super");
    s->bitrate_policy->from_string("constant");
    s->playback_delay->from_string("2500");
    s->video_decoder->from_string("3");
    s->video_ontop->from_string("YES");
    s->video_brightness->from_string("-10");
    s->video_hue->from_string("180");
    s->version->from_string("7");
    s->screencast_token->from_string("3f0c-restore token");
    ASSERT_EQ(save(s), 0);
    auto loaded = load();
    EXPECT_EQ(texts(*loaded), texts(*s));
    EXPECT_EQ(core_settings_of(*loaded).screencast_token, "3f0c-restore token");
    EXPECT_EQ(loaded->version->value(), 7);
    EXPECT_NE(read_file(paths.settings_file()).find("<version value=\"7\"/>"), std::string::npos);
}

TEST_F(Manager, CoreValuesFromPolicyDelayAndName)
{
    const struct {
        const char* policy;
        int32_t constant;
    } policies[] = {{"constant", 1}, {"adaptive", 0}, {"fast", 0}};
    for (const auto& p : policies) {
        write_settings("", "", std::string("<bitrate.policy value=\"") + p.policy + "\"/>");
        auto s = load();
        EXPECT_EQ(core_settings_of(*s).bitrate_policy, p.constant) << p.policy;
        EXPECT_EQ(s->bitrate_policy->to_string(), p.constant ? "constant" : "adaptive");
    }
    const struct {
        const char* delay;
        uint32_t ms;
    } delays[] = {{"1000", 1000}, {"1234", 3000}, {"0", 0}};
    for (const auto& d : delays) {
        write_settings("", std::string("<playback.delay value=\"") + d.delay + "\"/>");
        EXPECT_EQ(core_settings_of(*load()).playback_delay_ms, d.ms) << d.delay;
    }
    const struct {
        std::string name;
        bool kept;
    } names[] = {{"abcde", false},
                 {"abcdef", true},
                 {std::string(32, 'n'), true},
                 {std::string(33, 'n'), false},
                 {"abc/def", false},
                 {"caf\xC3\xA9" "ab", false}};
    for (const auto& n : names) {
        write_settings("<user.info.name value=\"" + n.name + "\"/>");
        auto s = load();
        EXPECT_EQ(s->user_name->to_string(), n.kept ? n.name : "") << n.name;
        ZTRawName expected{};
        if (n.kept)
            std::memcpy(expected.data(), n.name.data(), n.name.size());
        EXPECT_EQ(core_settings_of(*s).user_id, expected) << n.name;
        // Saving empties it in the file too.
        auto fresh = std::make_shared<AppSettings>();
        fresh->user_name->from_string(n.name);
        ASSERT_EQ(save(fresh), 0);
        EXPECT_EQ(read_file(paths.settings_file()).find("user.info.name") != std::string::npos, n.kept) << n.name;
    }
}

// The core's record changes at the program's save alone: a load leaves it,
// the save hands it every value the core takes, also when the files could
// not be written (the user chose them), but never an avatar too large to
// publish.
TEST_F(Manager, TheProgramsSaveAloneHandsTheCoreItsValues)
{
    auto config = ZTConfig::instance();
    const auto mark = [&] {
        config->user_id.fill(0x55);
        config->avatar.payload = {1, 2, 3};
        config->capture_pointer = 1;
        config->screencast_token = "earlier";
        config->bitrate_policy = engine_bitrate_adaptive;
        config->audio_source_id.fill(0x66);
        config->video_source_id.fill(0x67);
        config->video_decoder_index = 9;
        config->playback_delay_ms = 1234;
    };
    auto s = record("frank_the_user", 0, {0xFF, 0xD8, 0xFF});
    s->capture_mouse_pointer->from_string("NO");
    s->screencast_token->from_string("token-7");
    s->bitrate_policy->from_string("constant");
    s->audio_device->from_string(std::string(64, 'A'));
    s->video_device->from_string(std::string(64, 'B'));
    s->video_decoder->from_string("2");
    s->playback_delay->from_string("1500");
    ASSERT_EQ(save(s), 0);
    mark();
    const auto loaded = load();
    EXPECT_EQ(config->user_id[0], 0x55) << "a load leaves the core's record";
    EXPECT_EQ(config->playback_delay_ms, 1234u);

    const auto expect_applied = [&](const char* what) {
        ZTRawName name{};
        std::memcpy(name.data(), "frank_the_user", 14);
        EXPECT_EQ(config->user_id, name) << what;
        EXPECT_EQ(config->avatar.payload, (std::vector<uint8_t>{0xFF, 0xD8, 0xFF})) << what;
        EXPECT_EQ(config->capture_pointer, 0) << what;
        EXPECT_EQ(config->screencast_token, "token-7") << what;
        EXPECT_EQ(config->bitrate_policy, engine_bitrate_constant) << what;
        EXPECT_EQ(config->audio_source_id, loaded->audio_device->raw()) << what;
        EXPECT_EQ(config->video_source_id, loaded->video_device->raw()) << what;
        EXPECT_NE(config->audio_source_id, config->video_source_id) << what;
        EXPECT_EQ(config->video_decoder_index, 2) << what;
        EXPECT_EQ(config->playback_delay_ms, 1500u) << what;
    };
    ASSERT_EQ(save_app_settings(loaded), 0);
    expect_applied("saved");

    mark();
    settings_channel_destroy();
    EXPECT_EQ(save_app_settings(loaded), -1);
    expect_applied("not saved");

    mark();
    loaded->avatar = std::make_shared<ZTXMLDataObject>(std::vector<uint8_t>(settings_avatar_max + 1));
    EXPECT_EQ(save_app_settings(loaded), -1);
    EXPECT_EQ(config->user_id[0], 0x55) << "the save refused the avatar";
    EXPECT_EQ(config->avatar.payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(Manager, OneUnknownLeafKeepsTheOtherSettings)
{
    write_settings("<user.info.name value=\"dave_the_user\"/><added.later value=\"1\"/>", "<video.hue value=\"12\"/>");
    auto s = load();
    EXPECT_FALSE(manager->first_run);
    EXPECT_EQ(s->user_name->to_string(), "dave_the_user");
    EXPECT_EQ(s->video_hue->value(), 12);
}

TEST_F(Manager, AvatarBytesComeBackWhole)
{
    for (size_t n : {0, 1, 2, 3, 8192, 100001}) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(i * 31 + 7);
        auto s = std::make_shared<AppSettings>();
        s->avatar = std::make_shared<ZTXMLDataObject>(bytes);
        ASSERT_EQ(save(s), 0);
        auto loaded = load();
        EXPECT_EQ(loaded->avatar->bytes(), bytes) << n;
        EXPECT_EQ(core_settings_of(*loaded).avatar, bytes) << n;
    }
    disk.remove(paths.avatar_file());
    EXPECT_TRUE(load()->avatar->bytes().empty());
}

// A file that does not parse whole gives nothing of itself: the defaults and
// a first run, as a missing file does, and the file is kept aside for the
// user instead of being overwritten by the next save.
TEST_F(Manager, DamagedFilesGiveAFirstRunAndAreKeptAside)
{
    ASSERT_EQ(save(record("erin_the_user", 33, {})), 0);
    const std::string whole = read_file(paths.settings_file());
    std::string random(3000, '\0');
    uint32_t state = 12345;
    for (auto& c : random)
        c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut in half", whole.substr(0, whole.size() / 2)},
        {"cut before the last line", whole.substr(0, whole.rfind("</settings>"))},
        {"random bytes", random},
        {"not XML", "not a settings file"},
    };
    for (const auto& c : cases) {
        settings_test::remove_folder(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        write_file(paths.settings_file(), c.bytes);
        manager->first_run = false;
        auto s = load();
        EXPECT_TRUE(manager->first_run) << c.name;
        EXPECT_EQ(texts(*s), texts(AppSettings())) << c.name;
        auto aside = kept_aside("velmorax.main.xml", "damaged");
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(read_file(file(aside[0])), c.bytes) << c.name;
        EXPECT_EQ(disk.size(paths.settings_file()), -1) << c.name;
        // The save that follows a first run leaves the damaged file alone.
        ASSERT_EQ(save(s), 0) << c.name;
        EXPECT_EQ(read_file(file(aside[0])), c.bytes) << c.name;
    }
    // A second damaged file in the same second gets a name of its own.
    write_file(paths.settings_file(), "<settings>");
    load();
    write_file(paths.settings_file(), "<settings><");
    load();
    EXPECT_EQ(kept_aside("velmorax.main.xml", "damaged").size(), 3u);
}

// Files far larger than any the program writes are refused before they are
// read, and kept aside; a file at the bound still loads.
TEST_F(Manager, OversizedFilesAreRefusedAndKeptAside)
{
    const std::string head = "<?xml version=\"1.0\"?>\n<settings><general><user.info.name value=\"frank_user\"/>"
                             "</general><!-- ";
    const std::string tail = " --></settings>\n";
    auto padded = [&](size_t size) { return head + std::string(size - head.size() - tail.size(), 'p') + tail; };
    for (size_t size : {settings_file_max, settings_file_max + 1}) {
        const bool refused = size > settings_file_max;
        write_file(paths.settings_file(), padded(size));
        manager->first_run = false;
        auto s = load();
        EXPECT_EQ(manager->first_run, refused) << size;
        EXPECT_EQ(s->user_name->to_string(), refused ? "" : "frank_user") << size;
        EXPECT_EQ(kept_aside("velmorax.main.xml", "oversized").size(), refused ? 1u : 0u) << size;
    }

    std::vector<uint8_t> picture(settings_avatar_max, 0x5A);
    ASSERT_EQ(save(record("frank_user", 1, picture)), 0);
    EXPECT_EQ(load()->avatar->bytes(), picture);
    // One byte more: the settings still load, without the picture, which is
    // kept aside; a save never writes such a picture.
    write_file(paths.avatar_file(), std::string(settings_avatar_max + 1, 'Z'));
    manager->first_run = false;
    auto s = load();
    EXPECT_FALSE(manager->first_run);
    EXPECT_EQ(s->user_name->to_string(), "frank_user");
    EXPECT_TRUE(s->avatar->bytes().empty());
    auto aside = kept_aside("velmorax.avatar", "oversized");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(file(aside[0])).size(), settings_avatar_max + 1);
    const std::string before = read_file(paths.settings_file());
    EXPECT_EQ(save(record("frank_user", 2, std::vector<uint8_t>(settings_avatar_max + 1, 1))), -1);
    EXPECT_EQ(read_file(paths.settings_file()), before);
}

// A save that cannot write one of its two files fails as a whole and leaves
// the pair of the save before.
TEST_F(Manager, AFailedPartFailsTheWholeSave)
{
    const std::vector<uint8_t> old_picture(500, 'o'), new_picture(700, 'n');
    for (bool avatar_blocked : {true, false}) {
        const std::string blocked = avatar_blocked ? paths.avatar_file() : paths.settings_file();
        settings_test::remove_folder(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(save(record("gina_the_user", 1, old_picture)), 0);
        const std::string settings_before = read_file(paths.settings_file());
        const std::string avatar_before = read_file(paths.avatar_file());
        // A folder where the file goes: no write can replace it.
        disk.remove(blocked);
        ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);

        EXPECT_EQ(save(record("hank_the_user", 2, new_picture)), -1) << avatar_blocked;
        if (avatar_blocked)
            EXPECT_EQ(read_file(paths.settings_file()), settings_before);
        else
            EXPECT_EQ(read_file(paths.avatar_file()), avatar_before);
        EXPECT_EQ(settings_test::list_folder(folder), (std::vector<std::string>{"velmorax.avatar", "velmorax.main.xml"}));
        manager->first_run = false;
        auto s = load();
        if (avatar_blocked) {
            // The old settings; the picture is lost with its file, not by the save.
            EXPECT_EQ(s->user_name->to_string(), "gina_the_user");
        } else {
            // The settings are lost with their file; the avatar of the old
            // pair stays.
            EXPECT_TRUE(manager->first_run);
            EXPECT_EQ(s->avatar->bytes(), old_picture);
            EXPECT_EQ(read_file(paths.avatar_file()), avatar_before);
        }
    }
}

// A save cut short by a kill leaves its pending file (and maybe temporary
// files); the next load finishes that save and clears the rest away.
TEST_F(Manager, LoadFinishesACutSaveAndRemovesLeftovers)
{
    ASSERT_EQ(save(record("ivan_the_user", 1, std::vector<uint8_t>(10, 'i'))), 0);
    const std::string old_settings = read_file(paths.settings_file());
    ASSERT_EQ(save(record("jane_the_user", 2, std::vector<uint8_t>(20, 'j'))), 0);
    const std::string new_settings = read_file(paths.settings_file());
    const std::string new_avatar = read_file(paths.avatar_file());

    // What a save killed after its pending file and its avatar left:
    // the pending file, the new avatar and the old settings file.
    const std::string pending = file(".velmorax.main.xml.pending");
    std::string record_bytes = "velmorax-save 1\n";
    for (size_t n : {new_settings.size(), new_avatar.size()})
        for (int shift = 0; shift < 32; shift += 8)
            record_bytes += static_cast<char>(n >> shift);
    write_file(pending, record_bytes + new_settings + new_avatar);
    write_file(paths.settings_file(), old_settings);
    for (const char* leftover : {".velmorax.main.xml.Ab12Cd", ".velmorax.avatar.x9Y8z7", "..velmorax.main.xml.pending.QwErTy"})
        write_file(file(leftover), "half");
    write_file(file(".velmorax.main.xml.keepme1"), "not ours");

    auto s = load();
    EXPECT_EQ(s->user_name->to_string(), "jane_the_user");
    EXPECT_EQ(s->avatar->bytes(), std::vector<uint8_t>(20, 'j'));
    EXPECT_EQ(read_file(paths.settings_file()), new_settings);
    EXPECT_EQ(settings_test::list_folder(folder),
              (std::vector<std::string>{".velmorax.main.xml.keepme1", "velmorax.avatar", "velmorax.main.xml"}));

    // A pending file that no save wrote is kept aside; the files are read.
    write_file(pending, "velmorax-save 1\n garbage");
    EXPECT_EQ(load()->user_name->to_string(), "jane_the_user");
    EXPECT_EQ(kept_aside(".velmorax.main.xml.pending", "damaged").size(), 1u);
}

TEST_F(Manager, NoChannelNoSave)
{
    ASSERT_EQ(save(std::make_shared<AppSettings>()), 0);
    const std::string before = read_file(paths.settings_file());
    settings_channel_destroy();
    auto s = std::make_shared<AppSettings>();
    s->video_hue->from_string("99");
    EXPECT_EQ(save(s), -1);
    EXPECT_EQ(save_app_settings(s), -1);
    EXPECT_EQ(read_file(paths.settings_file()), before);
}

// Releases a reader that waits in open() on the FIFO at path once the hang
// deadline has passed, and says whether it had to: a load must never wait
// for a writer that never comes.
class FifoWatch {
public:
    explicit FifoWatch(std::string path)
        : thread_([this, path = std::move(path)] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (done_changed_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; }))
                  return;
              waited_ = true;
              const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
              if (fd >= 0)
                  ::close(fd);
          })
    {
    }
    // True when nothing waited on the FIFO.
    bool finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
        return !waited_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    bool waited_ = false;
    std::thread thread_;
};

// A FIFO, a link or a folder where a file of the settings belongs is no
// file of ours: the load neither waits on it nor reads through it, keeps it
// aside under its damaged name (a link as the link: what it points to stays
// as it was) and goes on as for a damaged file; the save that follows works.
TEST_F(Manager, AnythingButARegularFileIsKeptAsideWithoutWaiting)
{
    const std::string victim = folder + "/../" + std::filesystem::path(folder).filename().string() + ".victim";
    enum class Kind { fifo, link, folder };
    const struct {
        const char* what;
        ZTPath (*path)(const VelmoraAppPath&);
        Kind kind;
    } cases[] = {
        {"settings FIFO", [](const VelmoraAppPath& p) { return p.settings_file(); }, Kind::fifo},
        {"settings link", [](const VelmoraAppPath& p) { return p.settings_file(); }, Kind::link},
        {"settings folder", [](const VelmoraAppPath& p) { return p.settings_file(); }, Kind::folder},
        {"avatar FIFO", [](const VelmoraAppPath& p) { return p.avatar_file(); }, Kind::fifo},
        {"avatar link", [](const VelmoraAppPath& p) { return p.avatar_file(); }, Kind::link},
        {"codec table FIFO", [](const VelmoraAppPath& p) { return p.codecs_file(); }, Kind::fifo},
        {"pending save FIFO",
         [](const VelmoraAppPath& p) {
             const ZTPath s = p.settings_file();
             return s.substr(0, s.rfind('/') + 1) + ".velmorax.main.xml.pending";
         },
         Kind::fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings_test::remove_folder(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(save(record("gina_the_user", 4, {1, 2, 3})), 0);
        const std::string path = c.path(paths);
        const std::string name = path.substr(path.rfind('/') + 1);
        // What a link points to: a well-formed file of the same kind.
        const std::string target = read_file(path);
        write_file(victim, target);
        ::unlink(path.c_str());
        switch (c.kind) {
        case Kind::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::link:
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
            break;
        case Kind::folder:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        }
        FifoWatch watch(path);
        const bool is_settings = path == paths.settings_file();
        manager->first_run = false;
        manager->trouble = settings_trouble::none;
        std::shared_ptr<AppSettings> loaded = load();
        if (path == paths.codecs_file())
            manager->load_codecs(disk, paths);
        EXPECT_TRUE(watch.finish()) << "the load waited on the FIFO";

        EXPECT_EQ(manager->first_run, is_settings);
        EXPECT_EQ(loaded->user_name->to_string(), is_settings ? "" : "gina_the_user");
        if (path == paths.avatar_file())
            EXPECT_TRUE(loaded->avatar->bytes().empty());
        struct stat st {};
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "still in its place";
        const auto aside = kept_aside(name, "damaged");
        ASSERT_EQ(aside.size(), 1u);
        ASSERT_EQ(lstat(file(aside[0]).c_str(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), c.kind == Kind::fifo);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.kind == Kind::link);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.kind == Kind::folder);
        EXPECT_EQ(read_file(victim), target) << "what the link points to stays";
        EXPECT_EQ(manager->trouble, settings_trouble::damaged);
        EXPECT_EQ(manager->trouble_path, path);
        EXPECT_EQ(manager->trouble_copy, file(aside[0]));
        EXPECT_EQ(save(loaded), 0);
        EXPECT_EQ(manager->trouble, settings_trouble::damaged) << "the save adds no trouble";
    }
    ::unlink(victim.c_str());
}

// Whatever keeps the settings file from being used (cut short, not a
// document, too large, a FIFO, a folder or a link in its place, gone, or
// unreadable), the avatar beside it is the user's: the load gives it with
// the defaults, and the save that follows (every start makes one) leaves
// its file as it was. A file kept aside is reported with the name of its
// copy, for the user to hear where it went.
TEST_F(Manager, AnUnusableSettingsFileNeverCostsTheAvatar)
{
    enum class Kind { cut, empty, not_xml, oversized, fifo, folder, link, missing, unreadable };
    const struct {
        const char* what;
        Kind kind;
        const char* aside; // the reason of its kept copy, or none
    } cases[] = {
        {"cut short", Kind::cut, "damaged"},
        // No save leaves an empty file: it was cut short as well.
        {"empty", Kind::empty, "damaged"},
        {"not XML", Kind::not_xml, "damaged"},
        {"too large", Kind::oversized, "oversized"},
        {"a FIFO", Kind::fifo, "damaged"},
        {"a folder", Kind::folder, "damaged"},
        {"a link", Kind::link, "damaged"},
        {"missing", Kind::missing, nullptr},
        {"mode 0000", Kind::unreadable, nullptr},
    };
    // A picture's bytes as the settings dialog leaves them; the manager
    // never looks inside.
    std::string picture = "\x89PNG\r\n\x1a\n";
    while (picture.size() < 133)
        picture += static_cast<char>(picture.size() * 7);
    const std::vector<uint8_t> avatar(picture.begin(), picture.end());
    const std::string victim = folder + ".victim";
    const std::string settings = paths.settings_file();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings_test::remove_folder(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(save(record("kira_the_user", 5, avatar)), 0);
        const std::string whole = read_file(settings);
        std::string kept; // what the copy must hold
        switch (c.kind) {
        case Kind::cut:
            kept = whole.substr(0, whole.size() / 2);
            write_file(settings, kept);
            break;
        case Kind::empty:
            write_file(settings, kept);
            break;
        case Kind::not_xml:
            kept = "not a settings file";
            write_file(settings, kept);
            break;
        case Kind::oversized:
            kept = whole + std::string(settings_file_max, ' ');
            write_file(settings, kept);
            break;
        case Kind::fifo:
            ASSERT_EQ(::unlink(settings.c_str()), 0);
            ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
            break;
        case Kind::folder:
            ASSERT_EQ(::unlink(settings.c_str()), 0);
            ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
            break;
        case Kind::link:
            write_file(victim, whole);
            ASSERT_EQ(::unlink(settings.c_str()), 0);
            ASSERT_EQ(symlink(victim.c_str(), settings.c_str()), 0);
            break;
        case Kind::missing:
            ASSERT_EQ(::unlink(settings.c_str()), 0);
            break;
        case Kind::unreadable:
            ASSERT_EQ(chmod(settings.c_str(), 0), 0);
            break;
        }
        manager->first_run = false;
        manager->trouble = settings_trouble::none;
        {
            settings_test::NoReadOverride guard;
            if (c.kind == Kind::unreadable)
                ASSERT_TRUE(guard.blocks(settings)) << "the file is still readable";
            // The program's start: a load, then a save of what it gave.
            const auto loaded = load();
            EXPECT_EQ(manager->first_run, c.kind != Kind::unreadable);
            EXPECT_EQ(loaded->user_name->to_string(), "") << "the settings are the defaults";
            EXPECT_EQ(loaded->avatar->bytes(), avatar);
            EXPECT_EQ(save(loaded), c.kind == Kind::unreadable ? -2 : 0);
        }
        EXPECT_EQ(read_file(paths.avatar_file()), picture) << "the avatar file after the save";

        if (c.aside) {
            const auto aside = kept_aside("velmorax.main.xml", c.aside);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(manager->trouble, settings_trouble::damaged);
            EXPECT_EQ(manager->trouble_path, settings);
            EXPECT_EQ(manager->trouble_copy, file(aside[0]));
            if (!kept.empty() || c.kind == Kind::empty)
                EXPECT_EQ(read_file(file(aside[0])), kept);
        } else {
            EXPECT_EQ(manager->trouble,
                      c.kind == Kind::unreadable ? settings_trouble::unreadable : settings_trouble::none);
        }
        // The next start finds the pair the save wrote, avatar and all.
        manager->first_run = false;
        if (c.kind == Kind::unreadable)
            ASSERT_EQ(chmod(settings.c_str(), 0600), 0);
        const auto next = load();
        EXPECT_FALSE(manager->first_run);
        EXPECT_EQ(next->avatar->bytes(), avatar);
        EXPECT_EQ(next->user_name->to_string(), c.kind == Kind::unreadable ? "kira_the_user" : "");
    }
    ::unlink(victim.c_str());
}

// A file of the settings that exists but cannot be read (mode 0000 and a
// thread without root's override, as a file left by a run under another
// account) is neither taken for a first run nor kept aside nor saved over:
// the defaults are used, every save refuses, and the trouble names it. Once
// it can be read again, everything in it comes back.
TEST_F(Manager, AFileThatCannotBeReadIsNeverReplaced)
{
    const struct {
        const char* what;
        ZTPath (*path)(const VelmoraAppPath&);
    } cases[] = {
        {"settings", [](const VelmoraAppPath& p) { return p.settings_file(); }},
        {"avatar", [](const VelmoraAppPath& p) { return p.avatar_file(); }},
        {"codec table", [](const VelmoraAppPath& p) { return p.codecs_file(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings_test::remove_folder(folder);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(save(record("hana_the_user", 6, {7, 7, 7})), 0);
        ASSERT_EQ(manager->save_codecs(disk, paths, std::make_shared<AppCodecsSettings>()), 0);
        const std::string path = c.path(paths);
        const std::string before = read_file(path);
        const auto names_before = settings_test::list_folder(folder);
        manager->trouble = settings_trouble::none;
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        {
            settings_test::NoReadOverride guard;
            ASSERT_TRUE(guard.blocks(path)) << "the file is still readable";
            manager->first_run = false;
            const auto loaded = load();
            if (path == paths.codecs_file())
                manager->load_codecs(disk, paths);
            EXPECT_FALSE(manager->first_run) << "no first run: the file is there";
            EXPECT_EQ(manager->trouble, settings_trouble::unreadable);
            EXPECT_EQ(manager->trouble_path, path);
            if (path == paths.settings_file())
                EXPECT_EQ(loaded->user_name->to_string(), "");
            EXPECT_EQ(save(record("other_user", 1, {})), path == paths.codecs_file() ? 0 : -2);
            EXPECT_EQ(manager->save_codecs(disk, paths, std::make_shared<AppCodecsSettings>()),
                      path == paths.codecs_file() ? -2 : 0);
        }
        EXPECT_EQ(settings_test::list_folder(folder), names_before) << "nothing kept aside, nothing left";
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        EXPECT_EQ(read_file(path), before);
        if (path != paths.codecs_file()) {
            const auto back = load();
            EXPECT_EQ(back->user_name->to_string(), "hana_the_user");
            EXPECT_EQ(back->avatar->bytes(), (std::vector<uint8_t>{7, 7, 7}));
        }
    }
}

// A folder that others can write into is not written into: whoever can
// write there can put a link in the place of a file of ours. The trouble
// names the folder.
TEST_F(Manager, AFolderOthersCanWriteIntoIsNotWrittenInto)
{
    ASSERT_EQ(save(record("ines_the_user", 2, {})), 0);
    const std::string before = read_file(paths.settings_file());
    for (const mode_t mode : {0777, 0770, 01777}) {
        SCOPED_TRACE(mode);
        manager->trouble = settings_trouble::none;
        ASSERT_EQ(chmod(folder.c_str(), mode), 0);
        EXPECT_EQ(save_app_settings(record("someone_else", 3, {})), -1);
        EXPECT_EQ(save_codecs_settings(std::make_shared<AppCodecsSettings>()), -1);
        EXPECT_EQ(manager->trouble, settings_trouble::shared_folder);
        EXPECT_EQ(manager->trouble_path, folder);
        EXPECT_EQ(read_file(paths.settings_file()), before);
        EXPECT_EQ(settings_test::list_folder(folder), (std::vector<std::string>{"velmorax.avatar", "velmorax.main.xml"}));
    }
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(save_app_settings(record("ines_the_user", 3, {})), 0);
}

} // namespace
