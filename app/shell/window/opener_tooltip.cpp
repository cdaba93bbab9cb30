#include "window/opener_tooltip.h"

#include <gtk/gtk.h>

namespace {

// Set on a widget whose tooltip is away until the pointer is off it.
constexpr char kept_away_key[] = "velmora-tooltip-kept-away";
// The number of runs of open under way for the widget: while one runs,
// nothing brings the tooltip back.
constexpr char running_key[] = "velmora-tooltip-running";
// Set once the widget's leaves are watched.
constexpr char watched_key[] = "velmora-tooltip-watched";
// Set while a look at the pointer's place is armed for the widget.
constexpr char looking_key[] = "velmora-tooltip-looking";
// How often the pointer's place is looked at while the tooltip is away and
// the pointer rests on the widget: well within GTK's hover time before a
// tooltip (500 ms), so a pointer that moved off, under a window covering
// the widget, finds the tooltip back when it returns.
constexpr guint look_interval_ms = 100;

bool running(GtkWidget* widget)
{
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), running_key)) > 0;
}

void bring_back(GtkWidget* widget)
{
    if (g_object_steal_data(G_OBJECT(widget), kept_away_key))
        gtk_widget_set_has_tooltip(widget, TRUE);
}

// The widget's area on the screen; empty while it is not shown.
GdkRectangle screen_area(GtkWidget* widget)
{
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window || !gtk_widget_get_mapped(widget))
        return {};
    GtkAllocation area;
    gtk_widget_get_allocation(widget, &area);
    // A widget with a window of its own is at its window's origin.
    if (gtk_widget_get_has_window(widget))
        area.x = area.y = 0;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(window, &x, &y);
    return {x + area.x, y + area.y, area.width, area.height};
}

bool inside(const GdkRectangle& area, double x, double y)
{
    return x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height;
}

// The pointer lies within the widget's area now, whatever window covers it
// there: a window that maps over the widget or goes away from over it
// sends the widget crossings of its own while the pointer rests, and under
// a window manager a window that went leaves its frame there a little
// longer.
bool pointer_over(GtkWidget* widget)
{
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return inside(screen_area(widget), x, y);
}

// A leave by a move of the pointer off the widget, judged by where the
// pointer was as it left: a modal window's grab and its end send leaves of
// their own while the pointer stays, and so does a window that maps over
// the widget.
gboolean on_leave(GtkWidget* widget, GdkEventCrossing* crossing, gpointer)
{
    if (crossing->mode == GDK_CROSSING_NORMAL && !running(widget) &&
        !inside(screen_area(widget), crossing->x_root, crossing->y_root))
        bring_back(widget);
    return FALSE;
}

gboolean look_at_pointer(gpointer data)
{
    auto* widget = static_cast<GtkWidget*>(data);
    if (!g_object_get_data(G_OBJECT(widget), kept_away_key))
        return G_SOURCE_REMOVE;
    if (running(widget))
        return G_SOURCE_CONTINUE;
    // A widget no longer shown has its tooltip again for its next showing.
    if (!gtk_widget_get_mapped(widget) || !pointer_over(widget)) {
        bring_back(widget);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void done_looking(gpointer data)
{
    auto* widget = static_cast<GtkWidget*>(data);
    g_object_set_data(G_OBJECT(widget), looking_key, nullptr);
    g_object_unref(widget);
}

// While the pointer rests on the widget its leave may never come (a window
// over the widget, such as a popover below a button, takes the pointer's
// way off it): its place is looked at until it is off.
void look_until_off(GtkWidget* widget)
{
    if (g_object_get_data(G_OBJECT(widget), looking_key))
        return;
    g_object_set_data(G_OBJECT(widget), looking_key, GINT_TO_POINTER(1));
    g_timeout_add_full(G_PRIORITY_DEFAULT, look_interval_ms, look_at_pointer, g_object_ref(widget), done_looking);
}

} // namespace

void open_hiding_tooltip(Gtk::Widget& opener, const std::function<void()>& open)
{
    GtkWidget* widget = opener.gobj();
    if (!gtk_widget_get_has_tooltip(widget) && !g_object_get_data(G_OBJECT(widget), kept_away_key)) {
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
    const int runs = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), running_key));
    g_object_set_data(G_OBJECT(widget), running_key, GINT_TO_POINTER(runs + 1));
    struct After {
        GtkWidget* widget;
        ~After()
        {
            const int runs = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), running_key)) - 1;
            g_object_set_data(G_OBJECT(widget), running_key, GINT_TO_POINTER(runs));
            // Where the pointer went during the run counts only now: it
            // may have left and come back over the window the run showed.
            if (runs == 0) {
                if (!gtk_widget_get_mapped(widget) || !pointer_over(widget))
                    bring_back(widget);
                else
                    look_until_off(widget);
            }
            g_object_unref(widget);
        }
    } after{widget};
    open();
}
