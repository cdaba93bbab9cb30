/*
 * Works on the application's window registry and holds no list of its own. A request to open looks
 * for a registered statistics window with exactly the wanted key and raises it; when there is
 * none, the member create_window has the factory build one, fills its fields and shows it. The
 * other calls walk the registered statistics windows to hide them or reset their fields.
 */
#include "windows/incoming_windows.h"

#include "dialogs/dialog_texts.h"
#include "window/window_factory.h"

using dialog_texts::translated;

namespace {

// The registered statistics window whose key is key, the all-zero key
// included: the registry's own lookup answers the oldest window of any key
// for the zero key, and the chooser window must not stand for a channel's.
std::shared_ptr<StatisticWindow> find_by_key(const ZUApplication& app, const WindowKey& key)
{
    // Windows of other types fail the cast and are skipped, so an equal key on another kind of
    // window is no match.
    for (const auto& entry : app.windows()) {
        auto window = std::dynamic_pointer_cast<StatisticWindow>(entry);
        if (window && window->key == key)
            return window;
    }
    return {};
}

}  // namespace

std::shared_ptr<IncomingWindowsManager> IncomingWindowsManager::instance()
{
    // The constructor is private, so make_shared could not call it; the plain new inside a member
    // can.
    static const std::shared_ptr<IncomingWindowsManager> manager(new IncomingWindowsManager());
    return manager;
}

void IncomingWindowsManager::open(const Glib::RefPtr<Gtk::Application>& application, const ZTRawName& channel_id)
{
    const auto app = as_zu_application(application);
    if (!app)
        return;
    if (const auto window = find_by_key(*app.operator->(), WindowKey(channel_id.data()))) {
        window->raise();
        return;
    }
    create_window(application, translated("Incoming connection"), ZTRawName{}, channel_id, statistic_kind_incoming);
}

std::shared_ptr<StatisticWindow> IncomingWindowsManager::create_window(
    const Glib::RefPtr<Gtk::Application>& application, const Glib::ustring& title, const ZTRawName& source_node_id,
    const ZTRawName& channel_id, int32_t kind)
{
    // The leading :: picks the factory's template; without it the name would mean this member
    // function.
    auto window = ::create_window<StatisticWindow>(application, {});
    if (!window)
        return {};
    // The fields are written before the window is shown, so code that runs at the show can already
    // read them.
    window->title = title;
    window->source_node_id = source_node_id;
    window->channel_id = channel_id;
    window->kind = kind;
    show_window<StatisticWindow>(application, window);
    return window;
}

void IncomingWindowsManager::close_all(const Glib::RefPtr<Gtk::Application>& application)
{
    if (const auto app = as_zu_application(application))
        app->hide_all<StatisticWindow>();
}

void IncomingWindowsManager::refresh_channel(const Glib::RefPtr<Gtk::Application>& application,
                                             const ZTRawName& channel_key)
{
    if (const auto app = as_zu_application(application))
        app->for_each_window<StatisticWindow>([&channel_key](std::shared_ptr<StatisticWindow> window) {
            if (window->selected_channel_key() == channel_key)
                window->reset_fields();
        });
}

void IncomingWindowsManager::refresh_all(const Glib::RefPtr<Gtk::Application>& application)
{
    if (const auto app = as_zu_application(application))
        app->for_each_window<StatisticWindow>([](std::shared_ptr<StatisticWindow> window) { window->reset_fields(); });
}
