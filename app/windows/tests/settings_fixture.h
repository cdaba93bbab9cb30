// What the settings dialog's tests share: the window-test application over
// a running daemon host whose commands are recorded, an engine on the
// engine control signal that answers from a small table of capture
// sources, display modes and video decoders, a settings folder of the
// process's own, and a run of the dialog that acts on it once it shows.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "deam_service_control.h"
#include "mmfw_codec.h"
#include "net/node_service.h"
#include "services/runtime_config.h"
#include "services/tests/core_rig.h"
#include "services/tests/test_engine.h"
#include "settings/settings_manager.h"
#include "window/tests/gtk_test_support.h"
#include "windows/settings_dialog.h"
#include "windows/tests/settings_catalogue.h"

namespace settings_test {

using core_rig::filled;
using core_rig::raw;
using core_rig::TestEngine;

// GLib reads the configuration folder once per process: it is set before
// anything asks, to a folder of this process's own.
inline const std::filesystem::path config_home = [] {
    char pattern[] = "/tmp/velmora-settings-XXXXXX";
    const char* made = mkdtemp(pattern);
    const std::filesystem::path home = made ? made : "/tmp";
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    return home;
}();

// The folder goes with the process.
inline const struct ConfigHomeRemoval {
    ~ConfigHomeRemoval()
    {
        std::error_code ignored;
        std::filesystem::remove_all(config_home, ignored);
    }
} config_home_removal;

inline std::filesystem::path settings_folder()
{
    return config_home / "velmorax";
}

inline std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class SettingsDialogTest : public window_test::GtkApp {
protected:
    void SetUp() override
    {
        // The desktop's theme from GSettings' memory backend, chosen before
        // the theme follower first reads it: the dialog's look is the
        // test's, never the machine's.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        GtkApp::SetUp();
        ASSERT_TRUE(host.ok);
        ASSERT_EQ(deam_context_create(), netresult_ok);
        ASSERT_TRUE(commands.subscribed());
        std::filesystem::remove_all(settings_folder());
        saved_roles = {ZTConfig::instance()->streamer_role, ZTConfig::instance()->pipewire_capture};
        ZTConfig::instance()->streamer_role = 1;
        ZTConfig::instance()->pipewire_capture = 0;
        engine = std::make_unique<TestEngine>();
        ASSERT_TRUE(engine->connected());
        serve(*engine, core);
    }
    void TearDown() override
    {
        GtkApp::TearDown();
        engine.reset();
        deam_context* context = deam_context_current.load();
        deam_context_destroy(&context);
        ZTConfig::instance()->streamer_role = saved_roles.first;
        ZTConfig::instance()->pipewire_capture = uint8_t(saved_roles.second);
    }

    // The engine goes: no engine control call is answered. (The daemon
    // host stays: it carries the settings channel every save needs.)
    void stop_engine() { engine.reset(); }

    // Two microphones, two displays with modes, three decoders.
    void typical_core()
    {
        core.audio = {{"Microphone", filled(0xA1)}, {"Headset", filled(0xA2)}};
        core.video = {{"Display 1", filled(0xB1)}, {"Display 2", filled(0xB2)}};
        core.modes[filled(0xB1)] = {{1920, 1080, 60, 1}, {1280, 720, 30, 1}, {0, 0, 0, 0}};
        core.modes[filled(0xB2)] = {{3840, 2160, 30000, 1001}};
        core.decoders = {decoder(0, 1, "auto", "H264", {}, {}),
                         decoder(2, 1, "VA-API", "H264", {1920, 1080, 60, 1}, {4096, 2304, 60, 1}),
                         decoder(1, 2, "libav", "VP9X", {3840, 2160, 30, 1}, {0, 0, 0, 0})};
    }

    // One case of a table: no stored file, the typical core changed by
    // change_core, the defaults changed by edit stored.
    void start_case(const std::function<void(Catalogue&)>& change_core, const std::function<void(AppSettings&)>& edit)
    {
        std::filesystem::remove_all(settings_folder());
        core = Catalogue{};
        typical_core();
        if (change_core)
            change_core(core);
        store([&](AppSettings& s) {
            if (edit)
                edit(s);
        });
    }

    // The stored settings, as the program reads them.
    static std::shared_ptr<AppSettings> stored()
    {
        DiskIO disk;
        VelmoraAppPath paths;
        return AppSettingsManager::instance()->load_settings(disk, paths);
    }
    // Stores the defaults changed by edit.
    static void store(const std::function<void(AppSettings&)>& edit)
    {
        auto settings = std::make_shared<AppSettings>();
        edit(*settings);
        ASSERT_EQ(save_app_settings(settings), 0);
    }
    static std::filesystem::path settings_file() { return settings_folder() / "velmorax.main.xml"; }

    // Builds and runs the dialog through the factory; once it shows, act on
    // it, then answer response. The dialog after its run.
    std::shared_ptr<SettingsDialog> run_dialog_with(int response, std::function<void(SettingsDialog&)> act = {})
    {
        window_test::when_shown<SettingsDialog>([this] { return app->find_window<SettingsDialog>(WindowKey{}); },
                                                [act, response](SettingsDialog& dialog) {
                                                    if (act)
                                                        act(dialog);
                                                    dialog.response(response);
                                                });
        return create_window<SettingsDialog>(handle(), {}, WindowKey{});
    }

    std::vector<TestEngine::Call> calls(uint32_t code)
    {
        std::vector<TestEngine::Call> out;
        if (engine)
            for (auto& call : engine->calls())
                if (call.code == code)
                    out.push_back(call);
        return out;
    }
    // The ids told with 0x5417, as {kind, id}.
    std::vector<std::pair<int32_t, ZTRawName>> told_sources()
    {
        std::vector<std::pair<int32_t, ZTRawName>> out;
        for (const auto& call : calls(0x5417)) {
            EXPECT_EQ(call.request.size(), 140u);
            int32_t kind = 0;
            std::memcpy(&kind, call.request.data(), sizeof kind);
            out.emplace_back(kind, id_at(call.request, 4));
        }
        return out;
    }

    static std::vector<std::string> rows(Gtk::ComboBoxText* combo)
    {
        std::vector<std::string> out;
        for (const auto& row : combo->get_model()->children()) {
            Glib::ustring text;
            row.get_value(0, text);
            out.push_back(text);
        }
        return out;
    }

    core_rig::HostScope host;
    core_rig::CommandRecorder commands;
    std::unique_ptr<TestEngine> engine;
    Catalogue core;
    std::pair<int32_t, int32_t> saved_roles;
};

}  // namespace settings_test
