// labels: threaded
// The main window's start-up sequence, its stopping counterpart, the
// first-run notices and the start watchdog, against the real services over
// a daemon host without network: the engine's side of every control call is
// a test handler, commands are recorded on the command topic, and the
// daemon client's own queue hands its stop and start requests to a recorder
// instead of the core. The settings live in a configuration folder of the
// test's own.
#include <gtest/gtest.h>

#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/system_info.h"
#include "runtime/nettime.h"
#include "dialogs/message_dialog.h"
#include "services/binder.h"
#include "services/deam_client.h"
#include "services/engine_wrappers.h"
#include "services/evaluation.h"
#include "services/runtime_config.h"
#include "services/tests/test_engine.h"
#include "settings/codec_table.h"
#include "settings/settings_manager.h"
#include "settings/storage.h"
#include "settings/tests/unreadable_file.h"
#include "deam_queue.h"
#include "streaming_fixture.h"
#include "window/window_factory.h"
#include "windows/eula_window.h"
#include "windows/front_window.h"

namespace {

using namespace core_rig;
using window_test::wait_until;

template <class T> T read_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    T value{};
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

std::string text_at(const std::vector<uint8_t>& bytes, size_t offset, size_t length)
{
    if (offset + length > bytes.size())
        return {};
    return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, length);
}

ZTRawName raw_at(const std::vector<uint8_t>& bytes, size_t offset)
{
    ZTRawName r{};
    if (offset + r.size() <= bytes.size())
        std::memcpy(r.data(), bytes.data() + offset, r.size());
    return r;
}

const ZTRawName audio_source = raw("virtual.viewer.audio.device");
const ZTRawName video_source = raw("virtual.viewer.video.device");

// The part both virtual-source records share: an added source of no slot,
// its id, its format's FourCC, its name and one format entry.
void expect_source_record(const std::vector<uint8_t>& record, const ZTRawName& id, const std::string& fourcc,
                          const std::string& name)
{
    EXPECT_EQ(read_at<int32_t>(record, 0), 1);
    EXPECT_EQ(read_at<int32_t>(record, 8), -1);
    EXPECT_EQ(raw_at(record, 12), id);
    EXPECT_EQ(text_at(record, 160, fourcc.size()), fourcc);
    EXPECT_EQ(read_at<uint64_t>(record, 176), name.size());
    EXPECT_EQ(text_at(record, 184, name.size()), name);
    EXPECT_EQ(read_at<int32_t>(record, 1208), 1);
    EXPECT_EQ(read_at<uint64_t>(record, 1216), 0u);
}

using deam_test::config_home;
using deam_test::QueueRecorder;

class FrontStart : public streaming_test::StreamingWindows {
protected:
    // Answers the next message dialog with OK, keeping its title and text
    // and that it was shown.
    // With kind, the message's kind (its picture) too.
    void answer_next_message(std::string& title, std::string& text, bool& shown, int32_t* kind = nullptr)
    {
        window_test::when_shown<MessageDialog>(
            [this] { return handle() ? get_window<MessageDialog>(handle(), WindowKey{}) : nullptr; },
            [&title, &text, &shown, kind](MessageDialog& dialog) {
                title = dialog.title;
                text = dialog.message;
                if (kind)
                    *kind = dialog.kind;
                shown = true;
                dialog.response(Gtk::RESPONSE_OK);
            });
    }

    void SetUp() override
    {
        ASSERT_FALSE(config_home().empty());
        setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
        std::filesystem::remove_all(std::filesystem::path(config_home()) / "velmorax");
        const auto manager = AppSettingsManager::instance();
        manager->trouble = settings_trouble::none;
        manager->trouble_told = false;
        manager->on_trouble = nullptr;
        StreamingWindows::SetUp();
        ASSERT_TRUE(engine.connected());

        // The configuration as the program's core start-up leaves it.
        config = ZTConfig::instance();
        config->streamer_role = 2;
        config->viewer_role = 1;
        config->binder_direction = 3;
        config->node_flags = 0x17;
        config->audio_encoder_index = config->video_encoder_index = 0;
        config->audio_playback_value = config->video_playback_value = 4;
        config->pipewire_capture = 0;
        config->broadcast_channels = 0;
        config->instance_id = filled(0x42);
        config->video_encoder_profiles.clear();

        // The daemon client's stop and start requests go to the recorder.
        deam = ZTDeam::instance();
        deam->queue().unsubscribe(deam);
        deam->queue().subscribe(queue);
        deam->command_state = deam_command_start;

        engine.answer(0x5417, [](const TestEngine::Call&, uint8_t*) { return 0; });
        engine.answer(0x5442, [this](const TestEngine::Call&, uint8_t* answer) {
            std::memcpy(answer + 8, &decoders, sizeof decoders);
            return 0;
        });
        set_encoders({1});
        set_displays({});

        window = launch_window<FrontWindow>(handle(), {});
        ASSERT_TRUE(window);
    }
    void TearDown() override
    {
        window.reset();
        StreamingWindows::TearDown();
        if (deam) {
            deam->queue().unsubscribe(queue);
            deam->queue().subscribe(deam);
        }
    }

    // The engine's video encoder catalogue: one entry per value, its
    // availability word.
    void set_encoders(std::vector<int32_t> available, bool pinned = false)
    {
        const uint64_t n = available.size();
        engine.answer(0x543D, [n](const TestEngine::Call&, uint8_t* answer) {
            std::memcpy(answer + 8, &n, sizeof n);
            return 0;
        });
        engine.answer(0x543F, [available, pinned](const TestEngine::Call& call, uint8_t* answer) {
            // An index past the catalogue: an empty entry.
            const int32_t index = read_at<int32_t>(call.request, 4);
            if (index < 0 || static_cast<size_t>(index) >= available.size())
                return 0;
            const int32_t present = 1;
            std::memcpy(answer + 896, &present, 4);
            std::memcpy(answer + 896 + 4, &available[index], 4);
            if (pinned) {
                const netvideo_mode m{1920, 1080, 30, 1};
                std::memcpy(answer + 896 + 856 + 16, &m, sizeof m);
                std::memcpy(answer + 896 + 856 + 32, &m, sizeof m);
            }
            return 0;
        });
    }

    // The capture registry's displays, each with one mode.
    void set_displays(std::vector<ZTRawName> ids)
    {
        engine.answer(0x5411, [ids](const TestEngine::Call& call, uint8_t* answer) {
            const uint64_t n = read_at<int32_t>(call.request, 0) == 1 ? ids.size() : 0;
            std::memcpy(answer + 8, &n, sizeof n);
            return 0;
        });
        engine.answer(0x5412, [](const TestEngine::Call&, uint8_t* answer) {
            const uint64_t length = 7;
            std::memcpy(answer + 16, &length, sizeof length);
            std::memcpy(answer + 24, "Display", 7);
            return 0;
        });
        engine.answer(0x5413, [ids](const TestEngine::Call& call, uint8_t* answer) {
            const auto index = static_cast<size_t>(read_at<int32_t>(call.request, 4));
            if (index >= ids.size())
                return -100;
            Payload id(140);
            id.id(4, ids[index]);
            std::memcpy(answer, id.bytes.data(), id.bytes.size());
            return 0;
        });
    }

    std::vector<TestEngine::Call> calls_of(uint32_t code)
    {
        std::vector<TestEngine::Call> out;
        for (auto& c : engine.calls())
            if (c.code == code)
                out.push_back(c);
        return out;
    }

    static std::shared_ptr<AppSettings> stored_settings()
    {
        DiskIO disk;
        VelmoraAppPath paths;
        return AppSettingsManager::instance()->load_settings(disk, paths);
    }

    TestEngine engine;
    std::shared_ptr<ZTConfig> config;
    std::shared_ptr<ZTDeam> deam;
    std::shared_ptr<QueueRecorder> queue = std::make_shared<QueueRecorder>();
    uint64_t decoders = 1;
    std::shared_ptr<FrontWindow> window;
};

// Role decision: the restart happens once, under a new instance id, and the
// next start finds nothing to switch.
TEST_F(FrontStart, TheRoleFollowsTheUsableVideoEncodersWithOneRestart)
{
    struct Case {
        const char* name;
        int32_t role;
        std::vector<int32_t> encoders;
        bool pinned;
        bool switches;
        int32_t role_after;
    };
    const std::vector<Case> cases = {
        {"streamer without encoders", 2, {}, false, true, 0},
        {"streamer with an unavailable encoder", 2, {0}, false, true, 0},
        {"streamer whose encoder is pinned to one mode", 2, {1}, true, true, 0},
        {"viewer with an encoder", 0, {0, 1}, false, true, 2},
        {"streamer with an encoder", 2, {1}, false, false, 2},
        {"viewer without encoders", 0, {}, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->streamer_role = c.role;
        config->node_flags = 0x17;
        config->instance_id = filled(0x42);
        set_encoders(c.encoders, c.pinned);
        window->on_framework_started();
        const std::vector<int32_t> restart = {deam_command_stop, deam_command_start};
        EXPECT_EQ(queue->drained(deam->queue()), c.switches ? restart : std::vector<int32_t>{});
        EXPECT_EQ(config->streamer_role, c.role_after);
        if (c.switches) {
            const bool streamer = c.role_after != 0;
            EXPECT_EQ(config->audio_encoder_index, streamer ? 0 : -1);
            EXPECT_EQ(config->video_encoder_index, streamer ? 0 : -1);
            EXPECT_EQ(config->node_flags, streamer ? 7 : 6);
            EXPECT_EQ(config->binder_direction, streamer ? 3 : 1);
            EXPECT_NE(config->instance_id, filled(0x42));
            EXPECT_NE(config->instance_id, ZTRawName{});
            // The start after the restart: nothing more to switch.
            window->on_framework_started();
            EXPECT_EQ(queue->drained(deam->queue()), std::vector<int32_t>{});
        }
        // The side menu follows the role the core now runs.
        const bool streamer = config->streamer_role != 0;
        EXPECT_EQ(window->viewer_label->get_visible(), !streamer);
        EXPECT_EQ(window->p2m_button->get_visible(), streamer);
        EXPECT_EQ(window->incoming_button->get_visible(), streamer);
        deam->command_state = deam_command_start;
    }
}

// A codec table that does not fit the engine's catalogue: the file is reset
// at once, and the message comes about a second later, its title and text by
// the failure.
TEST_F(FrontStart, ACodecTableThatDoesNotFitIsResetAndReportedASecondLater)
{
    const std::string information =
        "The current codec hardware configuration does not match with the previous performance evaluation "
        "results.\nPerformance evaluation results have been reset.\nTo provide best compatibility please repeat "
        "the performance evaluation.";
    const std::string error = "Failed to apply performance evaluation results.\nPerformance evaluation results "
                              "have been reset.";
    struct Case {
        const char* name;
        std::function<void()> engine;
        const char* title;
        const std::string& text;
    };
    const std::vector<Case> cases = {
        // One profile, no usable encoder: the numbers differ (-83).
        {"mismatch", [this] { set_encoders({}); }, "Information", information},
        // One usable encoder whose entry the catalogue lacks (-84).
        {"missing",
         [this] {
             engine.answer(0x543E, [](const TestEngine::Call&, uint8_t* answer) {
                 const uint64_t one = 1;
                 std::memcpy(answer + 8, &one, sizeof one);
                 return 0;
             });
             set_encoders({});
         },
         "Information", information},
        // The entry matches, its write-back fails (-100).
        {"write refused",
         [this] {
             engine.answer(0x543E, [](const TestEngine::Call&, uint8_t* answer) {
                 const uint64_t one = 1;
                 std::memcpy(answer + 8, &one, sizeof one);
                 return 0;
             });
             set_encoders({1});
             engine.answer(0x5441, [](const TestEngine::Call&, uint8_t*) { return -100; });
         },
         "Error", error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.engine();
        // The table names the catalogue's entry 0 as the engine gives it.
        ZTVideoCodecDescriptor entry = encoder_descriptor_at(source_video, 0).second;
        auto table = std::make_shared<AppCodecsSettings>();
        table->video_encoders->append(std::make_shared<ZTXMLVideoContainer>(codec_entry_uuid(entry, 0),
                                                                            "640x360@30 Hz", "1920x1080@60 Hz"));
        ASSERT_EQ(save_codecs_settings(table), 0);
        ASSERT_EQ(config->video_encoder_profiles.size(), 1u);

        std::string title, text;
        bool shown = false;
        answer_next_message(title, text, shown);
        const auto started = std::chrono::steady_clock::now();
        window->on_framework_started();
        // The file now holds the default table: nothing to apply.
        EXPECT_TRUE(config->video_encoder_profiles.empty());
        DiskIO disk;
        VelmoraAppPath paths;
        AppSettingsManager::instance()->load_codecs(disk, paths);
        EXPECT_TRUE(config->video_encoder_profiles.empty());
        ASSERT_TRUE(wait_until([&] { return shown; })) << "the codec message never showed";
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(950));
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(text, c.text);
        (void)queue->drained(deam->queue());
        deam->command_state = deam_command_start;
        config->streamer_role = 2;
    }
}

TEST_F(FrontStart, AStoredDecoderThatNoLongerExistsBecomesTheFirst)
{
    struct Case {
        int64_t stored;
        uint64_t decoders;
        int32_t viewer_role;
        int64_t expected;
    };
    const std::vector<Case> cases = {
        {3, 2, 1, 0}, {2, 2, 1, 0}, {1, 2, 1, 1}, {-1, 2, 1, -1}, {0, 0, 1, 0}, {-1, 0, 1, -1}, {3, 2, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << " of " << c.decoders << ", receiving " << c.viewer_role);
        auto settings = stored_settings();
        settings->video_decoder = std::make_shared<ZTXMLNumberObject>(c.stored);
        ASSERT_EQ(save_app_settings(settings), 0);
        decoders = c.decoders;
        config->viewer_role = c.viewer_role;
        window->on_framework_started();
        EXPECT_EQ(stored_settings()->video_decoder->value(), c.expected);
    }
}

// The desktop's screen share gives a restore token with the screen it
// grants: the settings file keeps a new one and the next start hands it to
// discovery, so that the desktop does not ask again. A screen that comes
// without a new token, or goes, writes nothing.
TEST_F(FrontStart, ANewScreenShareTokenIsKeptForTheNextStart)
{
    const ZTRawName screen = filled(0x5C);
    struct Case {
        const char* what;
        const char* granted; // the token discovery holds after the portal's answer
        int32_t removed;
        const char* stored;  // in the settings file afterwards
    } cases[] = {
        {"no token from the portal", "", 0, ""},
        {"a screen gone", "token-1", 1, ""},
        {"a new token", "token-1", 0, "token-1"},
        {"the same token again", "token-1", 0, "token-1"},
        {"the portal replaced it", "token-2", 0, "token-2"},
    };
    config->screencast_token.clear();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Discovery holds what the portal's grant left it; the configuration
        // still has the token of the start.
        const std::string started = config->screencast_token;
        config->screencast_token = c.granted;
        apply_pipe_settings(*config);
        config->screencast_token = started;
        window->on_capture_devices_changed(1, c.removed, screen);
        EXPECT_EQ(stored_settings()->screencast_token->to_string(), c.stored);
        EXPECT_EQ(config->screencast_token, c.stored);
    }

    // The next start: the settings as the program loads them go to discovery.
    config->screencast_token.clear();
    apply_pipe_settings(*config);
    ASSERT_EQ(screencast_token_now(), "");
    apply_core_settings(*config, core_settings_of(*stored_settings()));
    EXPECT_EQ(config->screencast_token, "token-2");
    apply_pipe_settings(*config);
    EXPECT_EQ(screencast_token_now(), "token-2");
}

// A stored default-source id names the first display: its resolution is
// kept and set on that display.
TEST_F(FrontStart, TheCaptureDisplayIsChosenAndAMissingOneReplacedByTheDefault)
{
    const ZTRawName first = filled(0x30);
    const ZTRawName present = filled(0x31);
    const netvideo_mode chosen{1280, 720, 30, 1};
    set_displays({first, present});
    engine.answer(0x5425, [](const TestEngine::Call&, uint8_t*) { return 0; });

    struct Case {
        const char* name;
        ZTRawName stored;
        bool select_refused;
        ZTRawName selected;
        netvideo_mode mode;
        bool mode_set;
        ZTRawName mode_on;
    };
    const std::vector<Case> cases = {
        {"present", present, false, present, chosen, true, present},
        {"default", default_source_id, false, default_source_id, chosen, true, first},
        {"missing", filled(0x77), false, default_source_id, netvideo_mode{}, true, default_source_id},
        {"refused", present, true, present, chosen, false, present},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = stored_settings();
        settings->video_device = std::make_shared<ZTXMLUUIDObject>(c.stored);
        settings->video_resolution = std::make_shared<ZTXMLResolutionObject>(chosen);
        ASSERT_EQ(save_app_settings(settings), 0);
        engine.answer(0x5417, [&](const TestEngine::Call&, uint8_t*) { return c.select_refused ? -100 : 0; });
        const size_t selects = calls_of(0x5417).size();
        const size_t modes = calls_of(0x5425).size();

        window->on_framework_started();

        ASSERT_EQ(calls_of(0x5417).size(), selects + 1);
        const auto select = calls_of(0x5417).back().request;
        EXPECT_EQ(read_at<int32_t>(select, 0), 1);
        EXPECT_EQ(raw_at(select, 4), c.selected);
        ASSERT_EQ(calls_of(0x5425).size(), modes + (c.mode_set ? 1 : 0));
        if (c.mode_set) {
            const auto set = calls_of(0x5425).back().request;
            EXPECT_EQ(raw_at(set, 4), c.mode_on);
            const auto mode = read_at<netvideo_mode>(set, 140);
            EXPECT_EQ(std::memcmp(&mode, &c.mode, sizeof mode), 0);
        }
        const auto after = stored_settings();
        EXPECT_EQ(after->video_device->raw(), c.selected);
        const auto stored_mode = after->video_resolution->mode();
        EXPECT_EQ(std::memcmp(&stored_mode, &c.mode, sizeof stored_mode), 0);
    }

    // A viewer only and a desktop captured through PipeWire choose nothing.
    for (auto setup : {+[](ZTConfig& c) { c.pipewire_capture = 1; }, +[](ZTConfig& c) { c.streamer_role = 0; }}) {
        config->pipewire_capture = 0;
        config->streamer_role = 2;
        setup(*config);
        set_encoders(config->streamer_role ? std::vector<int32_t>{1} : std::vector<int32_t>{});
        const size_t selects = calls_of(0x5417).size();
        window->on_framework_started();
        EXPECT_EQ(calls_of(0x5417).size(), selects);
    }
}

// The receiving side's sources: added with their records and chosen at each
// start, removed at each stop; neither without the virtual-source option.
TEST_F(FrontStart, TheVirtualSourcesComeWithTheStartAndGoWithTheStop)
{
    // The daemon client reports the start on its worker thread.
    std::thread([] { ZTDeam::instance()->notify_started(); }).join();
    ASSERT_TRUE(wait_until([&] { return calls_of(0x541E).size() == 2; })) << "the started report had no effect";

    const auto add_audio = calls_of(0x5429);
    ASSERT_EQ(add_audio.size(), 1u);
    const auto& a = add_audio[0].request;
    ASSERT_EQ(a.size(), 2272u);
    expect_source_record(a, audio_source, "lpcm", "Audio");
    EXPECT_EQ(read_at<int32_t>(a, 168), 1);
    EXPECT_EQ(read_at<int32_t>(a, 2256), 1);
    EXPECT_EQ(read_at<uint32_t>(a, 2260), 48000u);
    EXPECT_EQ(read_at<uint8_t>(a, 2264), 2);
    EXPECT_EQ(read_at<uint8_t>(a, 2265), 16);
    EXPECT_EQ(read_at<uint16_t>(a, 2266), 0x4C45);
    EXPECT_EQ(read_at<uint8_t>(a, 2268), 'S');

    const auto add_video = calls_of(0x542C);
    ASSERT_EQ(add_video.size(), 1u);
    const auto& v = add_video[0].request;
    ASSERT_EQ(v.size(), 2312u);
    expect_source_record(v, video_source, "RGBx", "Display");
    const display_mode d = current_display_mode();
    for (size_t offset : {2260u, 2280u, 2296u}) {
        SCOPED_TRACE(offset);
        EXPECT_EQ(read_at<uint32_t>(v, offset), static_cast<uint32_t>(d.width));
        EXPECT_EQ(read_at<uint32_t>(v, offset + 4), static_cast<uint32_t>(d.height));
        EXPECT_EQ(read_at<uint32_t>(v, offset + 8), static_cast<uint32_t>(d.rate_numerator));
        EXPECT_EQ(read_at<uint32_t>(v, offset + 12), static_cast<uint32_t>(d.rate_denominator));
    }

    const auto chosen = calls_of(0x541E);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].request, Payload(140).put<int32_t>(0, 0).id(4, audio_source).bytes);
    EXPECT_EQ(chosen[1].request, Payload(140).put<int32_t>(0, 1).id(4, video_source).bytes);

    const auto listens = [this] {
        const auto listed = ZTCenterNotify::instance()->listeners();
        return std::count(listed.begin(), listed.end(), std::static_pointer_cast<IZTCenterNotify>(window));
    };
    ASSERT_EQ(listens(), 1);
    std::thread([] { ZTDeam::instance()->notify_stopping(); }).join();
    ASSERT_TRUE(wait_until([&] { return listens() == 0; })) << "the window left the centre at the stop";
    const auto remove_audio = calls_of(0x542B);
    const auto remove_video = calls_of(0x542E);
    ASSERT_EQ(remove_audio.size(), 1u);
    ASSERT_EQ(remove_video.size(), 1u);
    EXPECT_EQ(remove_audio[0].request, Payload(2272).put<int32_t>(0, 1).id(12, audio_source).bytes);
    EXPECT_EQ(remove_video[0].request, Payload(2312).put<int32_t>(0, 1).id(12, video_source).bytes);

    // Without the option neither comes nor goes.
    config->audio_playback_value = config->video_playback_value = 2;
    window->on_framework_started();
    window->on_framework_stopping();
    for (uint32_t code : {0x5429u, 0x542Cu, 0x541Eu, 0x542Bu, 0x542Eu})
        EXPECT_EQ(calls_of(code).size(), code == 0x541Eu ? 2u : 1u) << std::hex << code;
}

// A core that started while the main window was not listening (the
// program posts the start before it makes the window; a loaded machine
// shows the window after the start was told) still gets its start-up
// sequence when the window shows, once: without it no binding finds the
// receiving sources. A start told to the listening window runs it once too.
TEST_F(FrontStart, AWindowShownAfterTheCoreStartedRunsTheStartUpSequenceOnce)
{
    window->hide();
    std::thread([] { ZTDeam::instance()->notify_started(); }).join();
    window_test::settle();
    EXPECT_TRUE(calls_of(0x542C).empty()) << "a hidden window ran the sequence";

    window->show();
    ASSERT_TRUE(wait_until([&] { return calls_of(0x542C).size() == 1; }))
        << "the window shown after the start added no receiving sources";
    window->hide();
    window->show();
    window_test::settle();
    EXPECT_EQ(calls_of(0x542C).size(), 1u) << "the same start ran its sequence again";

    // The next start, told to the shown window: once more, and only once.
    std::thread([] {
        ZTDeam::instance()->notify_stopping();
        ZTDeam::instance()->notify_started();
    }).join();
    ASSERT_TRUE(wait_until([&] { return calls_of(0x542C).size() == 2; })) << "the next start had no effect";
    window_test::settle();
    EXPECT_EQ(calls_of(0x542C).size(), 2u);
    std::thread([] { ZTDeam::instance()->notify_stopping(); }).join();
    window_test::settle();
}

TEST_F(FrontStart, AConfiguredBroadcastStartsAtEveryCoreStart)
{
    const auto binder = ZTBinder::instance();
    window->on_framework_started();
    EXPECT_TRUE(commands.of_type(engine_cmd_broadcast_start).empty()) << "no broadcast configured";
    EXPECT_EQ(binder->state, binder_idle);

    config->broadcast_channels = 8;
    std::vector<std::string> sequences;
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        const uint64_t changes = binder->change_count();
        window->on_framework_started();
        ASSERT_TRUE(commands.wait_for(engine_cmd_broadcast_start, start));
        EXPECT_EQ(binder->state, binder_broadcasting);
        EXPECT_GE(binder->change_count(), changes + 1);
        const auto body = commands.of_type(engine_cmd_broadcast_start).back().payload;
        ASSERT_EQ(body.size(), 272u);
        EXPECT_EQ(raw_at(body, 0), ZTRawName{}) << "no particular peer";
        const std::string sequence = text_at(body, 136, 24);
        EXPECT_EQ(sequence.substr(0, 8), "bnd.seq.");
        EXPECT_EQ(sequence.find_first_not_of("0123456789abcdef", 8), std::string::npos) << sequence;
        sequences.push_back(sequence);
    }
    EXPECT_NE(sequences[0], sequences[1]);
    EXPECT_EQ(commands.of_type(engine_cmd_broadcast_start).size(), 2u);
}

// The notices step of a program start, first run or not, as the program
// reaches it: the settings loaded (and saved) by the core start-up.
class FrontNotices : public FrontStart {
protected:
    void start_program(bool first_run)
    {
        if (!first_run) {
            ASSERT_EQ(save_app_settings(std::make_shared<AppSettings>()), 0);
        }
        const auto manager = AppSettingsManager::instance();
        manager->first_run = false;
        const auto settings = stored_settings();
        ASSERT_EQ(manager->first_run, first_run);
        ASSERT_EQ(save_app_settings(settings), 0);
    }
    // The program's start up to a notice: the core start-up's load (a first
    // run or not) and save, whose result it answers, then the notices step,
    // until shown is raised.
    int start_until_notice(bool first_run, const bool& shown)
    {
        const auto manager = AppSettingsManager::instance();
        manager->first_run = false;
        const auto settings = stored_settings();
        EXPECT_EQ(manager->first_run, first_run);
        const int saved = save_app_settings(settings);
        window->on_start_notices();
        EXPECT_TRUE(wait_until([&] { return shown; })) << "the user was never told";
        return saved;
    }
};

TEST_F(FrontNotices, AFirstRunShowsTheLicenceAndOnAViewerOnlyCopyTheNoticeOverIt)
{
    for (const int32_t role : {2, 0}) {
        SCOPED_TRACE(role ? "streamer" : "viewer only");
        start_program(true);
        config->streamer_role = role;
        std::string text;
        Gtk::Window* notice_parent = nullptr;
        bool shown = false;
        if (role == 0)
            window_test::when_shown<MessageDialog>(
                [this] { return get_window<MessageDialog>(handle(), WindowKey{}); },
                [&](MessageDialog& dialog) {
                    text = dialog.message;
                    notice_parent = dialog.get_transient_for();
                    shown = true;
                    // Meanwhile the settings are saved elsewhere (the
                    // settings dialog, say): that save stays.
                    auto settings = stored_settings();
                    settings->video_decoder = std::make_shared<ZTXMLNumberObject>(7);
                    EXPECT_EQ(save_app_settings(settings), 0);
                    dialog.response(Gtk::RESPONSE_OK);
                });
        window->on_start_notices();

        const auto eula = get_window<EULAWindow>(handle(), WindowKey{});
        ASSERT_TRUE(eula) << "the licence agreement opened";
        EXPECT_TRUE(eula->get_visible());
        EXPECT_TRUE(eula->get_modal());
        EXPECT_EQ(shown, role == 0);
        if (role == 0) {
            EXPECT_EQ(text, "This device does not support streaming mode.\nThe device will not be discoverable as "
                            "the streamer.\nApp is switched to viewer only mode.");
            EXPECT_EQ(notice_parent, eula.get());
            EXPECT_EQ(stored_settings()->video_decoder->value(), 7);
        }
        EXPECT_FALSE(AppSettingsManager::instance()->first_run);
        EXPECT_EQ(window->splash_box, nullptr);
        EXPECT_TRUE(window->update_tick.connected());
        eula->hide();
        window_test::settle();
        std::filesystem::remove_all(std::filesystem::path(config_home()) / "velmorax");
    }
}

TEST_F(FrontNotices, ASecondRunShowsNoNoticeAndAnotherStepReplacesTheUpdateTimer)
{
    start_program(false);
    config->streamer_role = 0;
    ASSERT_NE(window->splash_box, nullptr);
    window->on_start_notices();
    EXPECT_FALSE(get_window<EULAWindow>(handle(), WindowKey{}));
    EXPECT_FALSE(get_window<MessageDialog>(handle(), WindowKey{}));
    EXPECT_EQ(window->splash_box, nullptr);
    sigc::connection first = window->update_tick;
    EXPECT_TRUE(first.connected());
    EXPECT_EQ(FrontWindow::update_timer_period_ms(), 100000u) << "the update timer's period unless a test sets one";

    // A discovery state after the watchdog gave up: the step runs again.
    window->on_start_notices();
    EXPECT_FALSE(first.connected()) << "the first update timer was replaced";
    EXPECT_TRUE(window->update_tick.connected());
}

// The watchdog against a clock moved past its 90 s: the start has failed.
TEST_F(FrontNotices, NoDiscoveryStateWithinTheTimeIsAFailedStart)
{
    start_program(false);
    std::string title, text;
    bool shown = false;
    answer_next_message(title, text, shown);
    // The window was built 90 s and a little ago.
    window->start_time_ms = nettime_mono_ms() - FrontWindow::start_watchdog_ms - 1;
    ASSERT_TRUE(wait_until([&] { return shown; })) << "the failed start was never reported";
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(text, "Failed on start application");
    EXPECT_EQ(window->discovery_status->get_text(), "Error");
    for (Gtk::Widget* w : {static_cast<Gtk::Widget*>(window->p2m_button), static_cast<Gtk::Widget*>(window->p2m_right_button),
                           static_cast<Gtk::Widget*>(window->evaluate_button), static_cast<Gtk::Widget*>(window->evaluate_right_button),
                           static_cast<Gtk::Widget*>(window->incoming_button), static_cast<Gtk::Widget*>(window->incoming_right_button),
                           static_cast<Gtk::Widget*>(window->settings_button), static_cast<Gtk::Widget*>(window->settings_right_button),
                           static_cast<Gtk::Widget*>(window->viewer_label)}) {
        EXPECT_FALSE(w->get_visible()) << w->get_name();
        EXPECT_EQ(std::count(window->left_buttons.begin(), window->left_buttons.end(), w), 0);
        EXPECT_EQ(std::count(window->right_buttons.begin(), window->right_buttons.end(), w), 0);
    }
    // The menu keeps what needs no core.
    EXPECT_EQ(std::count(window->left_buttons.begin(), window->left_buttons.end(), window->about_button), 1);
    // The notices step follows and takes the splash away.
    EXPECT_TRUE(wait_until([&] { return window->splash_box == nullptr; })) << "the splash stayed";
}

TEST_F(FrontNotices, ADiscoveryStateEndsTheWatchdog)
{
    EXPECT_EQ(FrontWindow::start_watchdog_wait_ms(), 90000u) << "the watchdog's wait unless a test sets one";
    const uint64_t built = window->start_time_ms;
    window->start_time_ms = nettime_mono_ms() - FrontWindow::start_watchdog_ms - 1;
    window->discovery_state = 1;
    EXPECT_FALSE(window->on_start_tick());
    window->discovery_state = 0;
    window->start_time_ms = built;
    EXPECT_TRUE(window->on_start_tick()) << "within the time the tick goes on";
    EXPECT_FALSE(get_window<MessageDialog>(handle(), WindowKey{}));
}

std::string whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A settings file that exists but cannot be read (left by a run as root):
// no licence as on a first run, the defaults, a notice that names the file,
// and the file as it was.
TEST_F(FrontNotices, ASettingsFileThatCannotBeReadIsToldAndNotSavedOver)
{
    ASSERT_EQ(save_app_settings(std::make_shared<AppSettings>()), 0);
    const std::string path = VelmoraAppPath().settings_file();
    const std::string before = whole_file(path);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    std::string title, text;
    bool shown = false;
    int32_t kind = -1;
    answer_next_message(title, text, shown, &kind);
    {
        settings_test::NoReadOverride guard;
        ASSERT_TRUE(guard.blocks(path)) << "the file is still readable";
        EXPECT_NE(start_until_notice(false, shown), 0);
    }
    // An error, as its picture says.
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(text, "The settings file cannot be read: " + path +
                        ".\nThe program runs with the default settings and does not save over the file.");
    EXPECT_FALSE(get_window<EULAWindow>(handle(), WindowKey{}));
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(whole_file(path), before);
}

// A settings file cut short beside the user's avatar: the start's load and
// save leave the avatar as it was, the licence shows as on a first run, and
// a notice over it names the damaged file and where its copy is kept.
TEST_F(FrontNotices, ADamagedSettingsFileIsToldWithItsCopyAndCostsNoAvatar)
{
    const VelmoraAppPath paths;
    const std::string path = paths.settings_file();
    const std::vector<uint8_t> avatar(133, 0xA7);
    auto stored = std::make_shared<AppSettings>();
    stored->avatar = std::make_shared<ZTXMLDataObject>(avatar);
    ASSERT_EQ(save_app_settings(stored), 0);
    const std::string whole = whole_file(path);
    const std::string cut = whole.substr(0, whole.size() / 2);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << cut;
    // The start watchdog's notice is not this test's: on a slow machine it
    // could come first.
    window->start_tick.disconnect();
    std::string title, text;
    bool shown = false;
    int32_t kind = -1;
    answer_next_message(title, text, shown, &kind);

    ASSERT_EQ(start_until_notice(true, shown), 0);
    ASSERT_TRUE(shown);

    std::string copy;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        if (entry.path().filename().string().rfind("velmorax.main.xml.damaged-", 0) == 0)
            copy = entry.path().string();
    ASSERT_FALSE(copy.empty()) << "no copy of the damaged file";
    EXPECT_EQ(whole_file(copy), cut);
    EXPECT_EQ(title, "Error");
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(text, "A settings file is damaged and is not used: " + path + ".\nA copy of it is kept as: " + copy + ".");
    EXPECT_EQ(whole_file(paths.avatar_file()), std::string(avatar.begin(), avatar.end()));
    EXPECT_EQ(stored_settings()->avatar->bytes(), avatar);
    const auto eula = get_window<EULAWindow>(handle(), WindowKey{});
    ASSERT_TRUE(eula) << "a first run's licence agreement";
    eula->hide();
    window_test::settle();
}

// The first run's save that cannot write is told, with its folder, and only
// once however many saves fail after it.
TEST_F(FrontNotices, AFailedSaveIsToldOnceWithItsFolder)
{
    const std::filesystem::path folder = std::filesystem::path(config_home()) / "velmorax";
    std::filesystem::remove_all(folder);
    // The settings folder cannot be made: a file stands in its place.
    std::ofstream(folder) << "in the way";
    const auto manager = AppSettingsManager::instance();
    manager->first_run = false;
    stored_settings();
    ASSERT_TRUE(manager->first_run);
    int told = 0;
    std::string text;
    const auto count = [&](MessageDialog& dialog) {
        ++told;
        text = dialog.message;
        dialog.response(Gtk::RESPONSE_OK);
    };
    window_test::when_shown<MessageDialog>([this] { return get_window<MessageDialog>(handle(), WindowKey{}); },
                                           count);
    window->on_start_notices();
    ASSERT_TRUE(wait_until([&] { return told == 1; })) << "the failed save was never told";
    EXPECT_EQ(text, "The settings cannot be saved in the folder: " + folder.string() + ".");

    EXPECT_NE(save_app_settings(std::make_shared<AppSettings>()), 0);
    EXPECT_NE(save_codecs_settings(std::make_shared<AppCodecsSettings>()), 0);
    window_test::settle();
    EXPECT_FALSE(get_window<MessageDialog>(handle(), WindowKey{})) << "told a second time";
    EXPECT_EQ(told, 1);
    if (const auto eula = get_window<EULAWindow>(handle(), WindowKey{}))
        eula->hide();
    window_test::settle();
    std::filesystem::remove(folder);
}

} // namespace
