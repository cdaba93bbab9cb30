// VelmoraApp: the program's application object. It reads the command line
// (the options, translation, the data folder, the notification picture and
// the program's folders in the store of named values; an unknown option, a
// value the program cannot use or an argument is refused with the usage),
// and at its first activation hands the core its codec records, feature
// values and back-ends, starts the core, applies the theme and opens the
// main window (a later activation presents it). At the end of the program
// `stop_core` stops the HTTP worker and the core; the core's "terminating"
// and "terminated" notices release the services in order.
//
// Ownership: made by `create` and owned by shared pointers (a Glib::RefPtr
// would not let `terminated` reach the object through its own weak
// pointer); the program entry keeps it until the core has been stopped.
//
// Threads: everything runs on the GUI thread (the thread of `main`) except
// the two daemon notices, which arrive on the thread that stops the core:
// the GUI thread too, from `stop_core`.
#pragma once

#include <giomm/applicationcommandline.h>

#include <glibmm/ustring.h>

#include <memory>
#include <string>

#include "program/start_values.h"
#include "services/deam_client.h"
#include "window/application.h"

// The option that a desktop notification starts the program with.
inline constexpr char toast_option_name[] = "toast_activated";

// The option values, as the command line left them.
struct ProgramOptions {
    Glib::ustring theme = "auto";
    Glib::ustring dialog_text;
    bool opengl = false;
    bool xv = false;
    bool vaapi_proc = false;
    vaapi_codec_flags vaapi_encoders{};
    vaapi_codec_flags vaapi_decoders{};
    bool toast_activated = false;
};

// What a command line asks for.
enum class command_line_verdict {
    run,     // the options were read into their values
    help,    // "--help" or "-h": the text is the usage
    refused, // an unknown option, one that needs a value given none, a
             // value the program cannot use (a theme other than auto,
             // light or dark, an empty dialog text) or an argument that is
             // not an option: the text is the error, a blank line and the
             // usage
};

// Reads the program's options from argv (argc entries, left as they are)
// into options; toast_option names the notification's switch. The usage
// names the program by argv[0]'s file name (GLib's program name, set here
// when unset). Needs no display.
command_line_verdict read_command_line(int argc, char** argv, const Glib::ustring& toast_option,
                                       ProgramOptions& options, std::string& text);

// The environment a run with options needs, written by the program entry
// before the first thread exists (glibc's setenv is not safe while another
// thread reads the environment, and GLib, GTK, GStreamer and PipeWire all
// do): LANGUAGE from the locale variables when it is unset, GTK_CSD "0" and,
// when the screens come through PipeWire (a Wayland session or display), a
// non-empty APP_PIPEWIRE_SCREEN_PATH as PIPEWIRE_RUNTIME_DIR. Nothing for a
// "--dialog" run. GDK's display must be open when it is to be asked.
void write_program_environment(const ProgramOptions& options);

// Binds the text domain "velmorax" to the catalogues of the program started
// as first_argument (its argv[0]): APP_LOCALE's, those beside the program or
// the installed ones; the language is the locale's (or LANGUAGE's).
void set_up_program_translation(const std::string& first_argument);

class VelmoraApp : public ZUApplication,
                   public IZTDeam,
                   public ProgramOptions,
                   public std::enable_shared_from_this<VelmoraApp> {
public:
    // A new application object wired to the notification service and the
    // daemon client (whose first use brings the core up); empty when it
    // cannot be made.
    static std::shared_ptr<VelmoraApp> create();

    ~VelmoraApp() override;

    // Starts the core with the settings of the data folder: 0. Throws
    // std::system_error when the HTTP client's worker cannot be started.
    int start_core();

    // Stops the HTTP worker, then takes the core offline and stops it,
    // raising "terminating" first and "terminated" last. Safe to call again:
    // a second call finds nothing to stop.
    static void stop_core();

    void terminating() override;
    void terminated() override;

    // The notification's switch; the option values are the ProgramOptions.
    const Glib::ustring toast_option;

protected:
    // Use create; subclasses (tests) call it with "toast_activated".
    explicit VelmoraApp(const Glib::ustring& toast_option_name);
    // Gives the notification service the program's name, its id and the
    // option a toast's activation carries (create does it).
    void name_notifications() const;

    // Reads the program's own command line only: one from another process
    // (the application is on the session bus) is refused with 1, unread.
    int on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line) override;
    // Once per run it starts everything; later it presents the main window.
    void on_activate() override;

private:
    bool activated_ = false; // the run's activation has begun
};

// The theme option at activation: "light" and "dark" fix the theme
// follower's mode (dark also sets GTK's dark preference); any other text
// leaves it following the desktop. Needs GTK.
void apply_theme_option(const Glib::ustring& theme);

// The activation's start values, applied to the configuration and the
// store: mode class 2, the VA-API records of the switches (driver text from
// LIBVA_DRIVER_NAME), the nine feature values and this platform's
// back-ends. 0; -1 when a store entry could not be written.
int apply_start_values(const VelmoraApp& app, ZTConfig& config);
