#include "program/entry.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/memory.h"
#include "avatar/avatar_decoder.h"
#include "base/platform/exit_signals.h"
#include "base/platform/program_env.h"
#include "dialogs/dialog_texts.h"
#include "program/signal_exit.h"
#include "program/velmora_app.h"
#include "resources/resources.h"
#include "engine_evaluation.h"
#include "runtime/netstep.h"
#include "services/deam_client.h"
#include "windows/evaluate_dialog.h"
#include "windows/front_window.h"

namespace {

constexpr char already_running_title[] = N_("Information");
constexpr char already_running_text[] = N_("The application is already running");
constexpr char no_display_text[] = "no display: set DISPLAY or WAYLAND_DISPLAY";
// G_MESSAGES_DEBUG=velmora-steps shows the step stamps.
constexpr char step_log_domain[] = "velmora-steps";

// Tells the user that a copy runs, in the user's language: a message box
// where a display can be opened, else a line on stderr.
void tell_already_running(const ProgramOptions& options, const char* first_argument)
{
    const bool shown = gtk_init_check(nullptr, nullptr);
    write_program_environment(options);
    set_up_program_translation(first_argument ? first_argument : "");
    const Glib::ustring title = dialog_texts::translated(already_running_title);
    const Glib::ustring text = dialog_texts::translated(already_running_text);
    if (!shown) {
        std::fprintf(stderr, "velmora: %s: %s\n", title.c_str(), text.c_str());
        return;
    }
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

// A whole number from the environment variable name (milliseconds or a
// rate, as the variable says); false when it is unset or not such a number.
bool whole_number_of(const char* name, unsigned long long& value)
{
    const char* text = std::getenv(name);
    if (!text || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *end == '\0';
}

// The step stamps of the first seconds, as debug lines of their own domain:
// "<step> <monotonic us> <detail>".
void log_step(const char* step, const char* detail, int64_t mono_us)
{
    g_log(step_log_domain, G_LOG_LEVEL_DEBUG, "%s %" PRId64 " %s", step, mono_us, detail);
}

} // namespace

int velmora_main(int argc, char** argv)
{
    // A logout, a shutdown, Ctrl-C or a closed terminal ends the program
    // as its user's close does, from its first line on: a box shown before
    // the application exists closes too.
    shell_platform::catch_exit_signals();
    shell_platform::answer_exit_signal([](int) { end_on_signal(nullptr); });

    // The environment is written here, before any thread exists: a write
    // while another thread reads it can crash that thread. GStreamer's debug
    // output stays off.
    setenv("GST_DEBUG", "0", 1);
    if (!g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, step_log_domain))
        netstep_set_sink(&log_step);
    netstep_mark("program.start");

    // Before any thread: the threads of bindings and evaluations come and
    // go, and each would leave an arena of its own behind, with what their
    // large frames freed resident at its top.
    netplatform_memory_configure();

    // Help and a refused option need neither a display nor the lock.
    ProgramOptions options;
    std::string text;
    switch (read_command_line(argc, argv, toast_option_name, options, text)) {
    case command_line_verdict::help:
        std::fputs(text.c_str(), stdout);
        return 0;
    case command_line_verdict::refused:
        std::fprintf(stderr, "velmora: %s", text.c_str());
        return 1;
    case command_line_verdict::run:
        break;
    }

    int lock = -1;
    switch (shell_platform::take_instance_lock(shell_platform::instance_lock_path(), &lock)) {
    case shell_platform::instance_lock_state::unusable:
        return -1;
    case shell_platform::instance_lock_state::held:
        tell_already_running(options, argc > 0 ? argv[0] : nullptr);
        return 0;
    case shell_platform::instance_lock_state::acquired:
        break;
    }
    // GTK would end the process with a bare "cannot open display" when the
    // application starts; opening it here starts no thread.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "velmora: %s\n", no_display_text);
        close(lock);
        return 1;
    }
    write_program_environment(options);

    // Copies under test on a busy machine, each core built with sanitizers,
    // may take longer than the core's half minute to start: the suite sets
    // the wait for a hang here.
    unsigned long long ms = 0;
    if (whole_number_of("VELMORA_CORE_START_WAIT_MS", ms))
        deam_client_set_start_wait_for_test(ms);
    // Tests of the start watchdog and of the update check wait seconds for
    // what takes a minute and a half.
    if (whole_number_of("VELMORA_START_WATCHDOG_MS", ms))
        FrontWindow::set_start_watchdog_for_test(ms);
    if (whole_number_of("VELMORA_UPDATE_TICK_MS", ms) && ms <= std::numeric_limits<unsigned>::max())
        FrontWindow::set_update_period_for_test(static_cast<unsigned>(ms));

    // A test's evaluation measures the ladder up to "WIDTHxHEIGHT@RATE"
    // only: the whole ladder takes many minutes in a sanitizer build.
    if (const char* limit = std::getenv("VELMORA_EVALUATION_LIMIT")) {
        unsigned width = 0, height = 0, rate = 0;
        char end = 0;
        if (std::sscanf(limit, "%ux%u@%u%c", &width, &height, &rate, &end) == 3 && width && height && rate)
            EvaluateDialog::set_mode_limit_for_test(netvideo_mode{width, height, rate, 1});
    }
    // And counts a step as kept up from this many frames a second: the test
    // checks the way to the stored table, whatever this machine's speed.
    unsigned long long pass_rate = 0;
    if (whole_number_of("VELMORA_EVALUATION_PASS_FPS", pass_rate) && pass_rate <= 1000)
        engine_eval_set_pass_rate_for_test(static_cast<uint32_t>(pass_rate));

    int code = 0;
    auto app = VelmoraApp::create();
    if (app)
        shell_platform::answer_exit_signal([weak = std::weak_ptr<VelmoraApp>(app)](int) {
            if (const auto running = weak.lock())
                end_on_signal(running.get());
        });
    // A signal that came before the main loop: the core is not started.
    if (app && !shell_platform::exit_signal_caught())
        code = app->run(argc, argv);
    // The windows are gone: the worker that decodes peers' pictures ends
    // after the picture it decodes.
    AvatarDecoder::instance().stop();
    VelmoraApp::stop_core();
    html_unregister_resource();
    close(lock);
    app.reset();
    return code;
}
