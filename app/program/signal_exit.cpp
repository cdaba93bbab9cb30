#include "program/signal_exit.h"

#include <gtk/gtk.h>

#include "windows/front_window.h"

namespace {

// Hides every shown top-level window (a tooltip's or a menu's popup is no
// such window). A dialog's modal run ends when its dialog hides, and so
// does a run nested in it: each returns as the one it called returns.
void hide_shown_top_levels()
{
    // Held while they hide: a window's hide may let go of another.
    GList* shown = gtk_window_list_toplevels();
    g_list_foreach(shown, reinterpret_cast<GFunc>(g_object_ref), nullptr);
    for (GList* entry = shown; entry; entry = entry->next) {
        GtkWidget* window = GTK_WIDGET(entry->data);
        if (gtk_widget_get_visible(window) && gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_TOPLEVEL)
            gtk_widget_hide(window);
    }
    g_list_free_full(shown, g_object_unref);
}

} // namespace

void end_on_signal(ZUApplication* application)
{
    if (application) {
        // A close request is what the user sends; under a modal window GTK
        // drops it. Hiding is what the close would do.
        if (const auto main_window = application->find_window<FrontWindow>(WindowKey{}))
            main_window->hide();
        application->hide_all_except({});
    }
    // And what runs outside the application's list: a dialog that code runs
    // on its own (the avatar's file chooser) or the "already running" box.
    hide_shown_top_levels();
    if (application)
        application->quit();
}
