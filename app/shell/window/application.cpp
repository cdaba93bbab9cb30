/*
 * Keeps the registry of shown windows in step with GTK's own list of the application's windows. A
 * window's show and hide arrive at on_window_show and on_window_hide, which lock a weak pointer
 * and pass the window to register_window or unregister_window; those two change both lists. The
 * free functions at the end take a plain Gtk::Application handle, cast it, and do without the
 * registry when the cast fails.
 */
#include "window/application.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "window/window_factory.h"

namespace {

// GTK's own dispatch of the windowing system's events, without the close
// requests aimed at popups: windows that no window manager manages (X11's
// override-redirect windows; on Wayland the compositor dismisses a popup by
// hiding it instead).
void dispatch_event(GdkEvent* event, gpointer)
{
    // The window is tested first because its type can only be asked of a real one. A close request
    // for an ordinary top-level window still goes on to GTK.
    if (event->type == GDK_DELETE && event->any.window &&
        gdk_window_get_window_type(event->any.window) == GDK_WINDOW_TEMP)
        return;
    gtk_main_do_event(event);
}

}  // namespace

Glib::RefPtr<ZUApplication> ZUApplication::create(const Glib::ustring& application_id, Gio::ApplicationFlags flags)
{
    // The RefPtr takes over the new object's first reference without adding another.
    return Glib::RefPtr<ZUApplication>(new ZUApplication(application_id, flags));
}

ZUApplication::ZUApplication(const Glib::ustring& application_id, Gio::ApplicationFlags flags)
    : Gtk::Application(application_id, flags)
{
}

ZUApplication::~ZUApplication() = default;

void ZUApplication::on_startup()
{
    Gtk::Application::on_startup();
    // After GTK's set-up, which installs GTK's dispatch once.
    gdk_event_handler_set(&dispatch_event, nullptr, nullptr);
}

bool ZUApplication::in_gtk_list(Gtk::Window& window)
{
    for (GList* entry = gtk_application_get_windows(gobj()); entry; entry = entry->next)
        if (entry->data == window.gobj())
            return true;
    return false;
}

bool ZUApplication::register_window(const std::shared_ptr<Gtk::Window>& window)
{
    if (!window)
        return false;
    // Windows are compared by address, so a repeated show neither adds a second entry nor changes
    // the window's place in the order.
    const bool added = std::none_of(windows_.begin(), windows_.end(),
                                    [&](const auto& held) { return held.get() == window.get(); });
    if (added)
        windows_.push_back(window);
    // The C call: gtkmm's add_window would connect a hide handler of its
    // own on every show.
    if (!in_gtk_list(*window))
        gtk_application_add_window(gobj(), window->gobj());
    return added;
}

bool ZUApplication::unregister_window(const std::shared_ptr<Gtk::Window>& window)
{
    if (!window)
        return false;
    // Each list is checked on its own, so a window that is in only one of them is still taken out.
    if (in_gtk_list(*window))
        gtk_application_remove_window(gobj(), window->gobj());
    // Dropped after GTK's list: the window is still held while GTK lets go.
    const auto found = std::find_if(windows_.begin(), windows_.end(),
                                    [&](const auto& held) { return held.get() == window.get(); });
    if (found == windows_.end())
        return false;
    // This may drop the registry's last hold on the window; the caller's pointer, such as the one
    // on_window_hide locked, keeps it alive until the return.
    windows_.erase(found);
    return true;
}

void ZUApplication::on_window_show(const std::weak_ptr<Gtk::Window>& window)
{
    if (const auto shown = window.lock())
        register_window(shown);
}

void ZUApplication::on_window_hide(const std::weak_ptr<Gtk::Window>& window)
{
    if (const auto hidden = window.lock())
        unregister_window(hidden);
}

void ZUApplication::hide_all_except(const std::shared_ptr<Gtk::Window>& keep)
{
    const auto shown = windows_;
    // An empty keep matches no entry, so every window is hidden.
    for (const auto& window : shown)
        if (window.get() != keep.get())
            window->hide();
}

Glib::RefPtr<ZUApplication> as_zu_application(const Glib::RefPtr<Gtk::Application>& application)
{
    return Glib::RefPtr<ZUApplication>::cast_dynamic(application);
}

std::shared_ptr<Gtk::Window> get_keyed_window(const Glib::RefPtr<Gtk::Application>& application,
                                              const WindowKey& key, const std::shared_ptr<Gtk::Window>& parent)
{
    const auto app = as_zu_application(application);
    if (!app)
        return {};
    // Dialogs win over age: with the zero key and main window M as parent, a dialog A and a
    // younger plain window B, both transient for M, give A.
    if (auto dialog = app->find_window<Gtk::Dialog>(key, parent, true))
        return dialog;
    return app->find_window<Gtk::Window>(key, parent);
}

void hide_windows_except(const Glib::RefPtr<Gtk::Application>& application, const std::shared_ptr<Gtk::Window>& keep)
{
    if (const auto app = as_zu_application(application))
        app->hide_all_except(keep);
}

int run_dialog(const Glib::RefPtr<Gtk::Application>& application, const std::shared_ptr<VelmoraDialog<>>& dialog)
{
    const auto app = as_zu_application(application);
    if (!app || !dialog)
        return -1;
    return app->attach_window<Gtk::Dialog>(dialog);
}
