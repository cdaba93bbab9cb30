// The main window's start-up sequence after each core start and its
// counterpart when the core stops, its notices step and its start watchdog.
#include "windows/front_window.h"

#include <glibmm/main.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/system_info.h"
#include "dialogs/dialog_texts.h"
#include "dialogs/message_dialog.h"
#include "runtime/netresult.h"
#include "runtime/nettime.h"
#include "services/binder.h"
#include "services/deam_client.h"
#include "services/engine_wrappers.h"
#include "services/runtime_config.h"
#include "settings/codec_table.h"
#include "settings/settings_manager.h"
#include "settings/storage.h"
#include "window/application.h"
#include "window/window_factory.h"
#include "windows/eula_window.h"

using dialog_texts::translated;

namespace {

// Node role flags a role switch writes.
constexpr int32_t streamer_role_flags = 7;
constexpr int32_t viewer_only_role_flags = 6;

constexpr unsigned codec_message_delay_ms = 1000;

// Set by tests before the first window (0: the defaults).
std::atomic<uint64_t> test_start_watchdog_ms{0};
std::atomic<unsigned> test_update_period_ms{0};

// Video encoders of the catalogue that are available and whose evaluated
// modes leave them a range.
uint64_t usable_video_encoders()
{
    const uint64_t n = encoder_count(source_video);
    uint64_t usable = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const ZTVideoCodecDescriptor video = encoder_descriptor_at(source_video, static_cast<int32_t>(i)).second;
        int32_t available = 0;
        std::memcpy(&available, video.data() + sizeof(int32_t), sizeof available);
        if (available != 0 && video_codec_descriptor_is_valid(video))
            ++usable;
    }
    return usable;
}

// Writes the role into the runtime configuration: streamer (both encoder
// choices the first, bidirectional binder) or viewer only (no encoders,
// outgoing binder).
void set_node_role(ZTConfig& config, bool streamer)
{
    config.audio_encoder_index = streamer ? 0 : -1;
    config.video_encoder_index = streamer ? 0 : -1;
    config.node_flags = streamer ? streamer_role_flags : viewer_only_role_flags;
    config.streamer_role = streamer ? 2 : 0;
    config.binder_direction = streamer ? 3 : 1;
}

// The mode of the primary display, as the engine's video modes hold it.
netvideo_mode primary_display_mode()
{
    const display_mode m = current_display_mode();
    return {static_cast<uint32_t>(m.width), static_cast<uint32_t>(m.height), static_cast<uint32_t>(m.rate_numerator),
            static_cast<uint32_t>(m.rate_denominator)};
}

// Widgets the document lacks stay null.
void show_widget(Gtk::Widget* widget, bool shown)
{
    if (widget)
        widget->set_visible(shown);
}

std::shared_ptr<AppSettings> load_app_settings()
{
    DiskIO disk;
    VelmoraAppPath paths;
    return AppSettingsManager::instance()->load_settings(disk, paths);
}

// The stored decoder index exists among `decoders`, or -1 (none chosen):
// else the first decoder is stored. True when the settings changed.
bool repair_decoder_choice(AppSettings& settings, uint64_t decoders)
{
    const int64_t stored = settings.video_decoder->value();
    if (stored < static_cast<int64_t>(decoders))
        return false;
    settings.video_decoder = std::make_shared<ZTXMLNumberObject>(0);
    return true;
}

}  // namespace

bool FrontWindow::on_framework_started()
{
    const auto config = ZTConfig::instance();

    // The saved codec table, its profiles applied to the engine's encoders;
    // a table that does not fit is replaced by the default one, and the user
    // hears of it a second later.
    {
        DiskIO disk;
        VelmoraAppPath paths;
        AppSettingsManager::instance()->load_codecs(disk, paths);
    }
    const int applied = apply_encoder_profiles();
    if (applied < 0) {
        (void)save_codecs_settings(std::make_shared<AppCodecsSettings>());
        codec_message.disconnect();
        codec_message = Glib::signal_timeout().connect(
            sigc::bind(sigc::mem_fun(*this, &FrontWindow::on_codec_setup_failed), std::make_shared<int32_t>(applied)),
            codec_message_delay_ms);
    }

    // Streamer or viewer only, from the encoders this machine has: a change
    // restarts the core under a new instance id, and the sequence runs again
    // after that start.
    const bool can_stream = usable_video_encoders() > 0;
    if ((config->streamer_role != 0) != can_stream) {
        set_node_role(*config, can_stream);
        if (RAND_bytes(config->instance_id.data(), static_cast<int>(config->instance_id.size())) != 1)
            g_warning("start: no random bytes for the new instance id");
        const auto deam = ZTDeam::instance();
        deam->post_command(deam_command_stop);
        deam->post_command(deam_command_start);
        return false;
    }

    if (config->viewer_role != 0) {
        const uint64_t decoders = decoder_count();
        const auto settings = load_app_settings();
        if (repair_decoder_choice(*settings, decoders))
            (void)save_app_settings(settings);
    }

    // The side menu: a viewer only has no multichannel or incoming entries.
    const bool streamer = config->streamer_role != 0;
    show_widget(viewer_label, !streamer);
    if (!streamer) {
        for (Gtk::Widget* widget :
             std::initializer_list<Gtk::Widget*>{p2m_right_button, p2m_button, incoming_right_button, incoming_button})
            show_widget(widget, false);
        remove_menu_pair(p2m_button, p2m_right_button);
        remove_menu_pair(incoming_button, incoming_right_button);
    } else {
        add_menu_pair(p2m_button, p2m_right_button);
        add_menu_pair(incoming_button, incoming_right_button);
        show_widget(p2m_button, true);
        show_widget(incoming_button, true);
        // The text buttons only while the right column is open.
        const bool right_column_open = about_right_button && about_right_button->get_visible();
        show_widget(p2m_right_button, right_column_open);
        show_widget(incoming_right_button, right_column_open);
        set_menu_sensitive(true);
    }

    add_receiving_sources(*config, primary_display_mode());

    if (streamer && !config->pipewire_capture) {
        const auto settings = load_app_settings();
        ZTRawName device = settings->video_device->raw();
        netvideo_mode mode = settings->video_resolution->mode();
        MediaSourceList sources;
        // The display the stored id names: the default-source id stands for
        // the first one, as the settings dialog stores it for an untouched
        // list, and keeps its resolution as any other display does.
        const ZTVideoSource* display = nullptr;
        if (sources.refresh() == 0 && !sources.video.empty()) {
            const auto named = std::find_if(sources.video.begin(), sources.video.end(),
                                            [&](const ZTVideoSource& source) { return source.id == device; });
            if (named != sources.video.end())
                display = &*named;
            else if (device == default_source_id)
                display = &sources.video.front();
        }
        if (!display) {
            device = default_source_id;
            mode = netvideo_mode{};
            settings->video_device = std::make_shared<ZTXMLUUIDObject>(device);
            settings->video_resolution = std::make_shared<ZTXMLResolutionObject>(mode);
            (void)save_app_settings(settings);
        }
        // The engine takes the default-source id for a selection, but a mode
        // only for the display's own id.
        if (select_media_source(0, source_video, device) >= 0)
            media_source_set_mode(display ? display->id : device, mode);
    }

    if (config->broadcast_channels != 0)
        ZTBinder::instance()->start_broadcast();
    return false;
}

void FrontWindow::keep_screencast_token()
{
    // A screen the desktop's share dialog granted may come with a new
    // restore token: kept in the settings and handed to discovery at the
    // next start, the desktop does not ask again.
    const std::string token = screencast_token_now();
    if (token.empty() || token == ZTConfig::instance()->screencast_token)
        return;
    const auto settings = load_app_settings();
    settings->screencast_token = std::make_shared<ZTXMLStringObject>(token);
    (void)save_app_settings(settings);
}

bool FrontWindow::on_framework_stopping()
{
    // PIPEWIRE_RUNTIME_DIR was written by the program entry before its
    // first thread: no environment is written here, while the core's and
    // GStreamer's threads run.
    const auto config = ZTConfig::instance();
    remove_receiving_sources(*config);
    clear_tiles();
    create_tile(ZTRawName{});
    ZTCenterNotify::instance()->remove_listener(shared_from_this());
    return false;
}

bool FrontWindow::on_codec_setup_failed(std::shared_ptr<int32_t> code)
{
    const auto app = get_application();
    const auto parent = get_keyed_window(app, WindowKey{}, shared_from_this());
    Glib::ustring title;
    Glib::ustring text;
    if (*code == netresult_missing || *code == netresult_mismatch) {
        title = translated("Information");
        text = Glib::ustring(translated("The current codec hardware configuration does not match with the previous "
                                        "performance evaluation results")) +
               ".\n" + translated("Performance evaluation results have been reset") + ".\n" +
               translated("To provide best compatibility please repeat the performance evaluation") + ".";
    } else {
        title = translated("Error");
        text = Glib::ustring(translated("Failed to apply performance evaluation results")) + ".\n" +
               translated("Performance evaluation results have been reset") + ".";
    }
    show_error_dialog(app, parent, title, text);
    return false;
}

static Glib::ustring settings_trouble_text(settings_trouble trouble, const std::string& path,
                                           const std::string& copy)
{
    switch (trouble) {
    case settings_trouble::damaged:
        return translated("A settings file is damaged and is not used") + ": " + path + ".\n" +
               (copy.empty() ? translated("It could not be kept aside") + "."
                             : translated("A copy of it is kept as") + ": " + copy + ".");
    case settings_trouble::unreadable:
        return translated("The settings file cannot be read") + ": " + path + ".\n" +
               translated("The program runs with the default settings and does not save over the file") + ".";
    case settings_trouble::shared_folder:
        return translated("The settings cannot be saved in the folder") + ": " + path + ".\n" +
               translated("Other users can write into this folder") + ".";
    case settings_trouble::not_saved:
    case settings_trouble::none:
        break;
    }
    return translated("The settings cannot be saved in the folder") + ": " + path + ".";
}

void FrontWindow::arm_settings_notice()
{
    if (!settings_notice.connected())
        settings_notice = Glib::signal_idle().connect(sigc::mem_fun(*this, &FrontWindow::on_settings_trouble));
}

bool FrontWindow::on_settings_trouble()
{
    const auto manager = AppSettingsManager::instance();
    if (manager->trouble == settings_trouble::none || manager->trouble_told)
        return false;
    manager->trouble_told = true;
    const auto app = get_application();
    // Settings lost or not kept: an error, titled as its picture says.
    show_error_dialog(app, get_keyed_window(app, WindowKey{}, shared_from_this()), translated("Error"),
                      settings_trouble_text(manager->trouble, manager->trouble_path, manager->trouble_copy));
    return false;
}

bool FrontWindow::on_start_notices()
{
    // From now on the user hears of what keeps the settings from their
    // files, and of what the start-up met before: once a run.
    {
        const auto manager = AppSettingsManager::instance();
        manager->on_trouble = [weak = std::weak_ptr<FrontWindow>(shared_from_this())] {
            if (const auto window = weak.lock())
                window->arm_settings_notice();
        };
        if (manager->trouble != settings_trouble::none && !manager->trouble_told)
            arm_settings_notice();
    }
    load_app_settings();
    if (splash_box) {
        gtk_widget_destroy(GTK_WIDGET(splash_box->gobj()));
        splash_box = nullptr;
        set_menu_sensitive(true);
    }
    const auto manager = AppSettingsManager::instance();
    if (manager->first_run) {
        const auto app = get_application();
        std::shared_ptr<Gtk::Window> parent = get_keyed_window(app, WindowKey{}, shared_from_this());
        if (const auto eula = launch_window<EULAWindow>(app, parent)) {
            eula->set_modal(true);
            parent = eula;
        }
        if (ZTConfig::instance()->streamer_role == 0)
            show_info_dialog(app, parent, translated("Information"),
                             Glib::ustring(translated("This device does not support streaming mode")) + ".\n" +
                                 translated("The device will not be discoverable as the streamer") + ".\n" +
                                 translated("App is switched to viewer only mode") + ".");
        // The settings are read again only now: what was saved while the
        // notices were open (the settings dialog, say) stays.
        const auto settings = load_app_settings();
        manager->first_run = false;
        (void)save_app_settings(settings);
    }
    // One update timer: a second notices step (a discovery state after the
    // watchdog gave up) replaces the first.
    update_tick.disconnect();
    update_tick = Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::on_update_timer),
                                                 update_timer_period_ms());
    return false;
}

void FrontWindow::set_start_watchdog_for_test(uint64_t ms)
{
    test_start_watchdog_ms = ms;
}

void FrontWindow::set_update_period_for_test(unsigned ms)
{
    test_update_period_ms = ms;
}

uint64_t FrontWindow::start_watchdog_wait_ms()
{
    const uint64_t ms = test_start_watchdog_ms;
    return ms ? ms : start_watchdog_ms;
}

unsigned FrontWindow::update_timer_period_ms()
{
    const unsigned ms = test_update_period_ms;
    return ms ? ms : update_period_ms;
}

bool FrontWindow::on_start_tick()
{
    if (discovery_state.load() != 0)
        return false;
    if (start_time_ms + start_watchdog_wait_ms() >= nettime_mono_ms())
        return true;

    // No discovery state in time: the core did not start. The menu keeps
    // only what needs no core.
    if (discovery_status)
        discovery_status->set_text(translated("Error"));
    for (Gtk::Widget* widget : std::initializer_list<Gtk::Widget*>{
             p2m_right_button, p2m_button, evaluate_right_button, evaluate_button, incoming_right_button,
             incoming_button, settings_right_button, settings_button})
        show_widget(widget, false);
    remove_menu_pair(p2m_button, p2m_right_button);
    remove_menu_pair(evaluate_button, evaluate_right_button);
    remove_menu_pair(incoming_button, incoming_right_button);
    remove_menu_pair(settings_button, settings_right_button);
    show_widget(viewer_label, false);
    if (!find_tile(ZTRawName{}))
        create_tile(ZTRawName{});
    start_notices.disconnect();
    start_notices = Glib::signal_timeout().connect(sigc::mem_fun(*this, &FrontWindow::on_start_notices),
                                                   start_notices_delay_ms);
    show_error_dialog(get_application(), shared_from_this(), translated("Error"),
                      translated("Failed on start application"));
    return false;
}
