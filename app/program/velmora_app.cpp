#include "program/velmora_app.h"

#include <glib.h>
#include <libintl.h>
#include <openssl/rand.h>
#include <glibmm/optioncontext.h>
#include <gtkmm/settings.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/app_info.h"
#include "base/text_utils.h"
#include "dialogs/message_dialog.h"
#include "notify/notifications.h"
#include "base/platform/program_env.h"
#include "resources/resources.h"
#include "services/binder.h"
#include "services/center_notify.h"
#include "services/deam_processing.h"
#include "services/engine_wrappers.h"
#include "services/web_client.h"
#include "settings/platform/files.h"
#include "settings/settings_manager.h"
#include "settings/storage.h"
#include "style/theme.h"
#include "tray/tray_icon.h"
#include "window/window_factory.h"
#include "windows/front_window.h"
#include "windows/update_dialog.h"
#include "deam_service_control.h"
#include "mmfw_types.h"

#ifndef VELMORA_GST_PLUGINS_DIR
#define VELMORA_GST_PLUGINS_DIR ""
#endif
#ifndef VELMORA_LOCALEDIR
#define VELMORA_LOCALEDIR "/usr/local/share/locale"
#endif

namespace {

constexpr char text_domain[] = "velmorax";
// The program's file name, for a usage asked for without arguments.
constexpr char program_name[] = "velmora";
constexpr char remote_command_line_text[] = "a command line from another process was refused";
// The PNG the desktop notifications show (the program's icon).
constexpr uint32_t notification_picture_id = 135;
// The main window's icon in the notification area.
constexpr int32_t tray_icon_resource = 146;
// Time servers the core names at bring-up; nothing here contacts them.
const char* const time_servers[] = {"162.159.200.1", "162.159.200.123", "216.239.35.0", "216.239.35.4"};

// A handle on the application for the toolkit's calls: a reference of its
// own, next to the one its shared pointers hold.
Glib::RefPtr<Gtk::Application> handle_of(VelmoraApp& app)
{
    app.reference();
    return Glib::RefPtr<Gtk::Application>(&app);
}

// Copies up to 32 bytes of text into a zero-padded raw name.
ZTRawName raw_name(const std::string& text)
{
    ZTRawName name{};
    std::memcpy(name.data(), text.data(), std::min(text.size(), name.size()));
    return name;
}

// The locale folder: APP_LOCALE's (when set and not empty) or the program
// folder's "locale", else the installed catalogues.
std::string locale_folder(const std::string& program_folder)
{
    const char* base = std::getenv("APP_LOCALE");
    if (base && *base)
        return std::string(base) + "/locale";
    const std::string beside = program_folder + "/locale";
    return shell_platform::is_folder(beside) ? beside : VELMORA_LOCALEDIR;
}

void set_up_translation(const std::string& folder)
{
    std::setlocale(LC_ALL, "");
    bindtextdomain(text_domain, folder.c_str());
    bind_textdomain_codeset(text_domain, "UTF-8");
    textdomain(text_domain);
}

// Writes the notification picture into folder; its path, or "" when there
// was no picture or it could not be written.
std::string write_notification_picture(const std::string& folder)
{
    const std::vector<uint8_t> png = load_png_resource(notification_picture_id);
    if (png.empty())
        return {};
    const std::string path = folder + "/velmorax.png";
    DiskIO disk;
    return disk.write_bytes(path, png) == 0 ? path : std::string();
}

} // namespace

VelmoraApp::VelmoraApp(const Glib::ustring& toast_option_name)
    : ZUApplication(VelmoraAppInfo().app_id(),
                    Gio::APPLICATION_HANDLES_COMMAND_LINE | Gio::APPLICATION_NON_UNIQUE),
      toast_option(toast_option_name)
{
    auto& servers = ZTInitConfig::instance()->synchro_addresses;
    servers.insert(servers.end(), std::begin(time_servers), std::end(time_servers));
    ZTConfig::instance();
}

VelmoraApp::~VelmoraApp() = default;

std::shared_ptr<VelmoraApp> VelmoraApp::create()
{
    // The shared pointers own the object's first reference.
    std::shared_ptr<VelmoraApp> app(new VelmoraApp(toast_option_name), [](VelmoraApp* a) { a->unreference(); });
    app->name_notifications();
    ZTDeam::instance()->add_listener(app);
    return app;
}

void VelmoraApp::name_notifications() const
{
    const VelmoraAppInfo info;
    auto notifications = Notifications::instance();
    notifications->app_name = info.app_name(false, false);
    notifications->app_user_model_id = info.app_id();
    notifications->activation_argument = "--" + toast_option;
}

command_line_verdict read_command_line(int argc, char** argv, const Glib::ustring& toast_option,
                                       ProgramOptions& options, std::string& text)
{
    static const char* const encoder_options[] = {"vaapi-h264enc", "vaapi-h265enc", "vaapi-vp8enc", "vaapi-vp9enc",
                                                  "vaapi-av1enc"};
    static const char* const encoder_texts[] = {"VAAPI H264 encoder", "VAAPI H265 encoder", "VAAPI VP8 encoder",
                                                "VAAPI VP9 encoder", "VAAPI AV1 encoder"};
    static const char* const decoder_options[] = {"vaapi-h264dec", "vaapi-h265dec", "vaapi-vp8dec", "vaapi-vp9dec",
                                                  "vaapi-av1dec"};
    static const char* const decoder_texts[] = {"VAAPI H264 decoder", "VAAPI H265 decoder", "VAAPI VP8 decoder",
                                                "VAAPI VP9 decoder", "VAAPI AV1 decoder"};

    Glib::OptionContext context;
    // Help is answered here: the parser's own would end the process.
    context.set_help_enabled(false);
    Glib::OptionGroup group("options", "main options", "");
    auto entry = [](const char* name, const char* description) {
        Glib::OptionEntry e;
        e.set_long_name(name);
        e.set_description(description);
        return e;
    };
    // The dialog's text is taken through a slot: an empty one given must be
    // told from none given.
    bool dialog_given = false;
    group.add_entry(entry("dialog", "show dialog with text"),
                    [&](const Glib::ustring&, const Glib::ustring& value, bool) {
                        options.dialog_text = value;
                        dialog_given = true;
                        return true;
                    });
    group.add_entry(entry("theme", "select theme: auto/light/dark"), options.theme);
    group.add_entry(entry("opengl", "enable OpenGL"), options.opengl);
    group.add_entry(entry("xv", "enable X11 video extension"), options.xv);
    group.add_entry(entry("vaapi-proc", "VAAPI video post processing"), options.vaapi_proc);
    for (int codec = 0; codec < vaapi_codec_count; ++codec)
        group.add_entry(entry(encoder_options[codec], encoder_texts[codec]), options.vaapi_encoders[codec]);
    for (int codec = 0; codec < vaapi_codec_count; ++codec)
        group.add_entry(entry(decoder_options[codec], decoder_texts[codec]), options.vaapi_decoders[codec]);
    group.add_entry(entry(toast_option.c_str(), "Toast activation"), options.toast_activated);
    context.add_group(group);

    // The usage names the program as the parser does once it has parsed:
    // help is asked for before that.
    if (!g_get_prgname()) {
        gchar* name = argc > 0 && argv[0] && *argv[0] ? g_path_get_basename(argv[0]) : g_strdup(program_name);
        g_set_prgname(name);
        g_free(name);
    }
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            text = context.get_help(false);
            return command_line_verdict::help;
        }
    }
    // The parser takes the options out of the vector it is given: it gets a
    // copy of the pointers, so that the caller's stays whole.
    std::vector<char*> parsed(argv, argv + argc);
    parsed.push_back(nullptr);
    int parsed_count = argc;
    char** parsed_argv = parsed.data();
    try {
        context.parse(parsed_count, parsed_argv);
    } catch (const Glib::Error& e) {
        text = std::string(e.what()) + "\n\n" + context.get_help(false).raw();
        return command_line_verdict::refused;
    }
    // What the parser takes but the program cannot use: a run that started
    // anyway would leave the user believing it was understood.
    std::string error;
    if (dialog_given && options.dialog_text.empty())
        error = "Missing text for --dialog";
    else if (options.theme != "auto" && options.theme != "light" && options.theme != "dark")
        error = "Unknown value \u201c" + options.theme.raw() + "\u201d for --theme: auto, light or dark";
    // The program takes no arguments; the parser leaves what is not an
    // option, and "--" where options follow it.
    for (int i = 1; i < parsed_count && error.empty(); ++i)
        if (std::strcmp(parsed_argv[i], "--") != 0)
            error = std::string("Unexpected argument \u201c") + parsed_argv[i] + "\u201d";
    if (!error.empty()) {
        text = error + "\n\n" + context.get_help(false).raw();
        return command_line_verdict::refused;
    }
    return command_line_verdict::run;
}

void write_program_environment(const ProgramOptions& options)
{
    if (!options.dialog_text.empty())
        return;
    setenv("LANGUAGE", shell_platform::language_from_locale_environment().c_str(), 0);
    setenv("GTK_CSD", "0", 1);
    // Elements of PipeWire built without the portal's connection (an audio
    // source or sink) find the daemon through this folder; the screens the
    // portal grants come through their own connection.
    const char* screen_folder = std::getenv("APP_PIPEWIRE_SCREEN_PATH");
    if (screen_folder && *screen_folder && shell_platform::session_is_wayland())
        setenv("PIPEWIRE_RUNTIME_DIR", screen_folder, 1);
}

void set_up_program_translation(const std::string& first_argument)
{
    set_up_translation(
        locale_folder(shell_platform::program_folder(first_argument.empty() ? nullptr : first_argument.c_str())));
}

int VelmoraApp::on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line)
{
    // GLib puts the application on the session bus (the notifications and
    // the session manager need it there), where any process can hand it a
    // command line. Only the program's own is read: a second start never
    // gets here (the lock stops it), so one from the bus is a stranger's,
    // and its options would land in the running copy's.
    if (command_line->is_remote()) {
        std::fprintf(stderr, "velmora: %s\n", remote_command_line_text);
        return 1;
    }
    html_register_resource();

    int argc = 0;
    char** arguments = command_line->get_arguments(argc);
    std::string text;
    const command_line_verdict verdict = read_command_line(argc, arguments, toast_option, *this, text);
    const std::string first_argument = argc > 0 && arguments[0] ? arguments[0] : "";
    g_strfreev(arguments);

    if (verdict == command_line_verdict::refused) {
        std::fprintf(stderr, "velmora: %s", text.c_str());
        return 1;
    }
    if (verdict == command_line_verdict::help) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (!dialog_text.empty()) {
        activate();
        return 0;
    }

    // LANGUAGE and GTK_CSD were written by the program entry, before its
    // first thread (write_program_environment).
    set_up_program_translation(first_argument);
    const std::string program_folder =
        shell_platform::program_folder(first_argument.empty() ? nullptr : first_argument.c_str());

    const std::string data_folder = user_config_folder();
    auto notifications = Notifications::instance();
    const std::string picture = write_notification_picture(data_folder);
    if (!picture.empty())
        notifications->icon_path = picture;
    notifications->initialize();

    store_folder_entries(program_folder, data_folder, VELMORA_GST_PLUGINS_DIR);
    activate();
    return 0;
}

void apply_theme_option(const Glib::ustring& theme)
{
    if (theme == "light") {
        ZUTheme::instance()->set_mode(theme_light);
    } else if (theme == "dark") {
        ZUTheme::instance()->set_mode(theme_dark);
        Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = true;
    }
}

int apply_start_values(const VelmoraApp& app, ZTConfig& config)
{
    config.video_mode_class = 2;
    bool any_decoder = false;
    for (bool on : app.vaapi_decoders)
        any_decoder = any_decoder || on;
    const int32_t vaapi = vaapi_feature_value(app.vaapi_proc, any_decoder);
    const char* driver = std::getenv("LIBVA_DRIVER_NAME");
    append_vaapi_records(config, app.vaapi_encoders, app.vaapi_decoders, driver ? driver : "");
    const int stored = store_feature_values(vaapi);
    choose_media_backends(config);
    // On a Wayland session the screens come through the portal and
    // PipeWire; on a Wayland display the picture goes through the Wayland
    // sink into the video window's surface.
    choose_desktop_values(config, shell_platform::session_is_wayland(), shell_platform::display_is_wayland());
    return stored;
}

void VelmoraApp::on_activate()
{
    // The program's own activation, at the end of its command line, is the
    // one that starts the core and opens the main window. A later one (from
    // a process on the session bus) shows the main window that is there:
    // starting again would draw a new instance id and duplicate the window.
    if (activated_) {
        if (const auto window = find_window<FrontWindow>(WindowKey{}))
            window->present();
        return;
    }
    activated_ = true;
    const auto app = handle_of(*this);
    if (!dialog_text.empty()) {
        show_info_dialog(app, {}, VelmoraAppInfo().app_name(false, false), dialog_text);
        stop_core();
        html_unregister_resource();
        return;
    }

    const auto config = ZTConfig::instance();
    apply_start_values(*this, *config);
    start_core();

    apply_theme_option(theme);

    const auto window = launch_window<FrontWindow>(app, {});
    if (!window)
        return;
    window->present();
    auto tray = ZUMenu::instance();
    tray->icon_id = tray_icon_resource;
    tray->window = window->get_window() ? window->get_window()->gobj() : nullptr;
}

int VelmoraApp::start_core()
{
    DiskIO disk;
    VelmoraAppPath paths;
    auto settings = AppSettingsManager::instance()->load_settings(disk, paths);
    auto config = ZTConfig::instance();
    const VelmoraAppInfo info;

    if (RAND_bytes(config->instance_id.data(), static_cast<int>(config->instance_id.size())) != 1)
        g_warning("start: no random bytes for the instance id");
    set_fixed_start_values(*config, raw_name(info.node_system_name()), static_cast<uint16_t>(info.node_code()));
    // A first run, or a name the rule refused, goes by the host's label.
    if (settings->user_name->to_string().empty())
        settings->user_name = std::make_shared<ZTXMLStringObject>(id_to_text(raw_name(info.host_label()).data()));
    // The save applies the user's settings to the core's record
    // (save_app_settings, apply_core_settings), the one place they are set.
    // Always: after the first run the settings file exists.
    (void)save_app_settings(settings);

    ZTDeam::instance()->post_command(deam_command_start);
    delete_update_file();
    ZTWeb::instance()->start();
    return 0;
}

void VelmoraApp::stop_core()
{
    ZTWeb::instance()->stop();

    const auto deam = ZTDeam::instance();
    deam->notify_terminating();
    deam->queue().stop();
    const uint8_t zero[16] = {};
    set_session_parameters(zero, 0, zero);
    deam_go_offline_sync();
    deam->notify_stopping();
    deam_stop_services_sync();
    deam->command_state = deam_command_none;
    deam->notify_terminated();
}

void VelmoraApp::terminating()
{
    binder_unbind(ZTRawName{}, true);
}

void VelmoraApp::terminated()
{
    ZTDeam::instance()->remove_listener(shared_from_this());
    ZTBinder::instance()->reset();
    ZUTheme::instance()->stop();
    auto tray = ZUMenu::instance();
    if (!tray->persistent)
        tray->remove_icon(tray->guid);
    const auto processing = ZTDeamProcessing::instance();
    processing->remove_listener(ZTCenterNotify::instance());
    processing->finalize();
    ZTDeam::instance()->finalize();
}
