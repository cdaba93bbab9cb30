#include "program/signal_exit.h"

#include <gtk/gtk.h>

#include "windows/front_window.h"

void end_on_signal(ZUApplication* application)
{
    if (!application) {
        GList* shown = gtk_window_list_toplevels();
        for (GList* entry = shown; entry; entry = entry->next) {
            GtkWidget* window = GTK_WIDGET(entry->data);
            if (gtk_widget_get_visible(window) && gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_TOPLEVEL)
                gtk_widget_hide(window);
        }
        g_list_free(shown);
        return;
    }
    // A close request is what the user sends; under a modal window GTK drops
    // it. Hiding is what the close would do.
    if (const auto main_window = application->find_window<FrontWindow>(WindowKey{}))
        main_window->hide();
    application->hide_all_except({});
    application->quit();
}
