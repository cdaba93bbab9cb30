#include "program/entry.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "platform/program_env.h"
#include "program/velmora_app.h"
#include "resources/resources.h"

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
