#include "program/entry.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/program_env.h"
#include "program/velmora_app.h"
#include "resources/resources.h"
#include "services/deam_client.h"
#include "windows/evaluate_dialog.h"

namespace {

constexpr char already_running_title[] = "Information";
constexpr char already_running_text[] = "The application is already running";

// Tells the user that a copy runs: a message box where a display can be
// opened, else a line on stderr.
void tell_already_running()
{
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "velmora: %s: %s\n", already_running_title, already_running_text);
        return;
    }
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            already_running_text);
    gtk_window_set_title(GTK_WINDOW(box), already_running_title);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

} // namespace

int velmora_main(int argc, char** argv)
{
    int lock = -1;
    switch (shell_platform::take_instance_lock(shell_platform::instance_lock_path(), &lock)) {
    case shell_platform::instance_lock_state::unusable:
        return -1;
    case shell_platform::instance_lock_state::held:
        tell_already_running();
        return 0;
    case shell_platform::instance_lock_state::acquired:
        break;
    }

    // Copies under test on a busy machine, each core built with sanitizers,
    // may take longer than the core's half minute to start: the suite sets
    // the wait for a hang here.
    if (const char* wait = std::getenv("VELMORA_CORE_START_WAIT_MS")) {
        char* end = nullptr;
        const unsigned long long ms = std::strtoull(wait, &end, 10);
        if (end != wait && *end == '\0')
            deam_client_set_start_wait_for_test(ms);
    }

    // A test's evaluation measures the ladder up to "WIDTHxHEIGHT@RATE"
    // only: the whole ladder takes many minutes in a sanitizer build.
    if (const char* limit = std::getenv("VELMORA_EVALUATION_LIMIT")) {
        unsigned width = 0, height = 0, rate = 0;
        char end = 0;
        if (std::sscanf(limit, "%ux%u@%u%c", &width, &height, &rate, &end) == 3 && width && height && rate)
            EvaluateDialog::set_mode_limit_for_test(netvideo_mode{width, height, rate, 1});
    }

    int code = 0;
    auto app = VelmoraApp::create();
    if (app)
        code = app->run(argc, argv);
    VelmoraApp::stop_core();
    html_unregister_resource();
    close(lock);
    app.reset();
    return code;
}
