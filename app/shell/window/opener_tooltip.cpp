#include "window/opener_tooltip.h"

#include <gtk/gtk.h>

namespace {

// Set on a widget whose tooltip is away until the pointer leaves it.
constexpr char kept_away_key[] = "velmora-tooltip-kept-away";
// Set once the widget's leaves are watched.
constexpr char watched_key[] = "velmora-tooltip-watched";

void bring_back(GtkWidget* widget)
{
    if (g_object_steal_data(G_OBJECT(widget), kept_away_key))
        gtk_widget_set_has_tooltip(widget, TRUE);
}

// Only a move of the pointer counts: a modal window's grab and its end
// send the widget leaves of their own while the pointer stays on it.
gboolean on_leave(GtkWidget* widget, GdkEventCrossing* crossing, gpointer)
{
    if (crossing->mode == GDK_CROSSING_NORMAL)
        bring_back(widget);
    return FALSE;
}

// The pointer rests on widget, and on no window shown above it.
bool pointer_on(GtkWidget* widget)
{
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window || !gtk_widget_get_mapped(widget))
        return false;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    if (!under || gdk_window_get_toplevel(under) != gdk_window_get_toplevel(window))
        return false;
    int x = 0;
    int y = 0;
    gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    GtkAllocation area;
    gtk_widget_get_allocation(widget, &area);
    // A widget with a window of its own is at its window's origin.
    if (gtk_widget_get_has_window(widget))
        area.x = area.y = 0;
    return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

} // namespace

void open_hiding_tooltip(Gtk::Widget& opener, const std::function<void()>& open)
{
    GtkWidget* widget = opener.gobj();
    if (!gtk_widget_get_has_tooltip(widget)) {
        open();
        return;
    }
    if (!g_object_get_data(G_OBJECT(widget), watched_key)) {
        gtk_widget_add_events(widget, GDK_LEAVE_NOTIFY_MASK);
        g_signal_connect(widget, "leave-notify-event", G_CALLBACK(on_leave), nullptr);
        g_object_set_data(G_OBJECT(widget), watched_key, GINT_TO_POINTER(1));
    }
    g_object_set_data(G_OBJECT(widget), kept_away_key, GINT_TO_POINTER(1));
    gtk_widget_set_has_tooltip(widget, FALSE);
    // GTK asks again as if the pointer had moved, finds no tooltip there
    // and hides the one it shows.
    gtk_widget_trigger_tooltip_query(widget);

    // Held: the run may let the widget's window go.
    g_object_ref(widget);
    struct After {
        GtkWidget* widget;
        ~After()
        {
            // A pointer that left during a modal run left unseen.
            if (!pointer_on(widget))
                bring_back(widget);
            g_object_unref(widget);
        }
    } after{widget};
    open();
}
