// VelmoraApp: the program's application object. It reads the command line
// (the options, translation, the data folder, the notification picture and
// the program's folders in the store of named values), and at activation
// hands the core its codec records, feature values and back-ends, starts
// the core, applies the theme and opens the main window. At the end of the
// program `stop_core` stops the HTTP worker and the core; the core's
// "terminating" and "terminated" notices release the services in order.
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

#include <memory>
#include <string>

#include "program/start_values.h"
#include "services/deam_client.h"
#include "window/application.h"

class VelmoraApp : public ZUApplication, public IZTDeam, public std::enable_shared_from_this<VelmoraApp> {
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

    // The option values, as the command line left them.
    const Glib::ustring toast_option;
    Glib::ustring theme = "auto";
    Glib::ustring dialog_text;
    bool opengl = false;
    bool xv = false;
    bool vaapi_proc = false;
    vaapi_codec_flags vaapi_encoders{};
    vaapi_codec_flags vaapi_decoders{};
    bool toast_activated = false;

protected:
    // Use create; subclasses (tests) call it with "toast_activated".
    explicit VelmoraApp(const Glib::ustring& toast_option_name);
    // Gives the notification service the program's name, its id and the
    // option a toast's activation carries (create does it).
    void name_notifications() const;

    int on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line) override;
    void on_activate() override;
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
