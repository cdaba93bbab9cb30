#include <gtest/gtest.h>

#include <cstring>

#include "services/runtime_config.h"
#include "settings/settings_manager.h"
#include "settings_env.h"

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
                                                       s.video_hue.get()})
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

    // An empty file is a first start too.
    write_file(paths.settings_file(), "");
    manager->first_run = false;
    load();
    EXPECT_TRUE(manager->first_run);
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
    EXPECT_EQ(ZTConfig::instance()->audio_source_id, default_source_id);
    EXPECT_EQ(ZTConfig::instance()->video_source_id, default_source_id);
    EXPECT_EQ(ZTConfig::instance()->video_output_id, default_source_id);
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
    ASSERT_EQ(save(s), 0);
    auto loaded = load();
    EXPECT_EQ(texts(*loaded), texts(*s));
    EXPECT_EQ(loaded->version->value(), 7);
    EXPECT_NE(read_file(paths.settings_file()).find("<version value=\"7\"/>"), std::string::npos);
}

TEST_F(Manager, NodeRecordFromPolicyDelayAndName)
{
    auto config = ZTConfig::instance();
    const struct {
        const char* policy;
        int32_t constant;
    } policies[] = {{"constant", 1}, {"adaptive", 0}, {"fast", 0}};
    for (const auto& p : policies) {
        write_settings("", "", std::string("<bitrate.policy value=\"") + p.policy + "\"/>");
        auto s = load();
        EXPECT_EQ(config->constant_bitrate, p.constant) << p.policy;
        EXPECT_EQ(s->bitrate_policy->to_string(), p.constant ? "constant" : "adaptive");
    }
    const struct {
        const char* delay;
        uint32_t ms;
    } delays[] = {{"1000", 1000}, {"1234", 3000}, {"0", 0}};
    for (const auto& d : delays) {
        write_settings("", std::string("<playback.delay value=\"") + d.delay + "\"/>");
        load();
        EXPECT_EQ(config->playback_delay_ms, d.ms) << d.delay;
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
        EXPECT_EQ(config->user_id, expected) << n.name;
        // Saving empties it in the file too.
        auto fresh = std::make_shared<AppSettings>();
        fresh->user_name->from_string(n.name);
        ASSERT_EQ(save(fresh), 0);
        EXPECT_EQ(read_file(paths.settings_file()).find("user.info.name") != std::string::npos, n.kept) << n.name;
    }
}

TEST_F(Manager, OneUnknownLeafKeepsTheOtherSettings)
{
    write_settings("<user.info.name value=\"dave_the_user\"/><added.later value=\"1\"/>", "<video.hue value=\"12\"/>");
    auto s = load();
    EXPECT_FALSE(manager->first_run);
    EXPECT_EQ(s->user_name->to_string(), "dave_the_user");
    EXPECT_EQ(s->video_hue->value(), 12);

    // Not XML at all: defaults, first_run left alone.
    write_file(paths.settings_file(), "not a settings file");
    EXPECT_EQ(texts(*load()), texts(AppSettings()));
    EXPECT_FALSE(manager->first_run);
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
        EXPECT_EQ(ZTConfig::instance()->avatar.payload, bytes) << n;
    }
    disk.remove(paths.avatar_file());
    EXPECT_TRUE(load()->avatar->bytes().empty());
}

TEST_F(Manager, NoChannelNoSave)
{
    ASSERT_EQ(save(std::make_shared<AppSettings>()), 0);
    const std::string before = read_file(paths.settings_file());
    settings_channel_destroy();
    auto s = std::make_shared<AppSettings>();
    s->video_hue->from_string("99");
    EXPECT_EQ(save(s), -1);
    save_app_settings(s); // logs, never throws
    EXPECT_EQ(read_file(paths.settings_file()), before);
}

} // namespace
