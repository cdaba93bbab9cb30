// The performance evaluation dialog: starts the engine's benchmark of the
// encoders, follows its reports, and on Ok saves the codec table built from
// them, writes it into the video encoder catalogue and restarts the core.
// Reset saves the empty table instead. Its layout is the builder document
// "evaluate_dialog".
// create_window<EvaluateDialog> builds, keys and runs it; found and closed
// with dismiss_window<EvaluateDialog>.
//
// Threads: built, run, shown and hidden on the GUI thread; members are
// touched only there.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
//   IZTCenterNotify: the notification centre's thread.
//   IZTDeam: the daemon client's worker thread.
// The two service listeners copy what they get and hand it to the GUI
// thread (post_to_gui), where it is dropped when the dialog is gone.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/separator.h>

#include <cstdint>
#include <vector>

#include "services/center_notify.h"
#include "services/deam_client.h"
#include "services/evaluation.h"
#include "services/runtime_config.h"
#include "style/theme.h"
#include "window/window_base.h"

class EvaluateDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZUTheme,
      public IZTCenterNotify,
      public IZTDeam,
      public std::enable_shared_from_this<EvaluateDialog> {
public:
    // States of the dialog.
    enum : int32_t { state_built = 0, state_ready = 1, state_running = 2, state_finished = 3 };

    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    EvaluateDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Shows the saved table's rows, listens while it runs, and stops the
    // evaluation when it ends, whatever the state. The response.
    int run() override;

    // The largest mode the evaluations of every later dialog test (all
    // zero: the whole ladder). Copies under test measure a short ladder.
    static void set_mode_limit_for_test(const netvideo_mode& limit);

    // Presentation of states 1 to 3; another number is only stored.
    void set_state(int32_t value);

    // Start, Cancel or Ok, by the state.
    void on_action();
    void on_details_clicked();
    void on_reset_clicked();
    void on_theme_changed(int32_t theme) override;

    // Listener slots: each hands its work to the GUI thread.
    void evaluate_results(const ZTEvaluateResults& results) override;
    void started() override;

    // On the GUI thread: one report; the core started again; the last
    // report's second passed.
    void on_evaluate_results(const ZTEvaluateResults& results);
    void on_framework_started();
    void on_evaluation_complete();

    int32_t state = state_built;
    std::vector<ZTAudioEncoderProfile> audio_rows;
    std::vector<ZTVideoEncoderProfile> video_rows;
    // The reports with test entries of the current run, in arrival order.
    std::vector<ZTEvaluateResults> results;
    netvideo_mode mode_limit{};

    Gtk::Label* progress_label = nullptr;
    Gtk::Label* message_label = nullptr;
    Gtk::Separator* up_separator = nullptr;
    Gtk::Separator* down_separator = nullptr;
    Gtk::ProgressBar* evaluate_progress = nullptr;
    Gtk::Button* action_button = nullptr;
    Gtk::Button* details_button = nullptr;
    Gtk::Button* reset_button = nullptr;
    Gtk::Image* icon_image = nullptr;

private:
    void start();
    void cancel();
    void apply();
    // Stops and starts the core again.
    static void restart_core();

    // Kept from the run's start: closing takes the dialog out of its
    // application, and the dialogs it opens need one.
    Glib::RefPtr<Gtk::Application> application;
};
