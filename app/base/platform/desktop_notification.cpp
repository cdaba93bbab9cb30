// GNotification through the default GApplication. GLib hands it to the
// desktop's notification service (org.gtk.Notifications where a GNOME shell
// runs, otherwise org.freedesktop.Notifications).
#include <gio/gio.h>

#include <map>
#include <memory>

#include "base/platform/notification.h"

namespace shell_platform {

namespace {

GApplication* registered_app()
{
    GApplication* app = g_application_get_default();
    return app && g_application_get_is_registered(app) ? app : nullptr;
}

GVariant* bus_call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
                   GVariant* args, const GVariantType* reply)
{
    // A notification server that hangs must not hold the main loop for long.
    constexpr int kTimeoutMs = 2000;
    return g_dbus_connection_call_sync(bus, name, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       kTimeoutMs, nullptr, nullptr);
}

std::string name_owner(GDBusConnection* bus, const char* name)
{
    GVariant* r = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"));
    if (!r)
        return {};
    const gchar* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    std::string out = owner;
    g_variant_unref(r);
    return out;
}

bool name_activatable(GDBusConnection* bus, const char* name)
{
    GVariant* r = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!r)
        return false;
    bool found = false;
    GVariantIter* names = nullptr;
    const gchar* each = nullptr;
    g_variant_get(r, "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &each))
        found = found || g_strcmp0(each, name) == 0;
    g_variant_iter_free(names);
    g_variant_unref(r);
    return found;
}

// Someone on the bus takes GLib's notifications: a GNOME shell's
// org.gtk.Notifications, or a freedesktop server that runs or that the bus
// starts on demand. Without one GLib's call fails later in the main loop
// with a warning that drops the text, while the send looked done.
bool server_present(GDBusConnection* bus)
{
    return !name_owner(bus, "org.gtk.Notifications").empty() ||
           !name_owner(bus, "org.freedesktop.Notifications").empty() ||
           name_activatable(bus, "org.freedesktop.Notifications");
}

// GLib passes a body unchanged; a freedesktop server that lists
// "body-markup" then reads it as markup, where "<" or "&" of a user's name
// would break or restyle the text. The answer is kept per server instance.
bool server_reads_markup(GDBusConnection* bus)
{
    // GLib prefers org.gtk.Notifications, which takes plain text.
    if (!name_owner(bus, "org.gtk.Notifications").empty())
        return false;
    const std::string owner = name_owner(bus, "org.freedesktop.Notifications");
    if (owner.empty())
        return false;
    static std::string known_owner;
    static bool known_markup = false;
    if (owner == known_owner)
        return known_markup;
    GVariant* r = bus_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
    if (!r)
        return false;
    bool markup = false;
    GVariantIter* caps = nullptr;
    const gchar* cap = nullptr;
    g_variant_get(r, "(as)", &caps);
    while (g_variant_iter_loop(caps, "&s", &cap))
        markup = markup || g_strcmp0(cap, "body-markup") == 0;
    g_variant_iter_free(caps);
    g_variant_unref(r);
    known_owner = owner;
    known_markup = markup;
    return markup;
}

GIcon* icon_of(const std::string& icon)
{
    if (icon.empty())
        return nullptr;
    GFile* file = icon.find("://") != std::string::npos ? g_file_new_for_uri(icon.c_str())
                                                        : g_file_new_for_path(icon.c_str());
    GIcon* out = g_file_icon_new(file);
    g_object_unref(file);
    return out;
}

struct bound_action {
    std::function<void(std::int64_t, int)> answer;
};

void on_action(GSimpleAction*, GVariant* parameter, gpointer data)
{
    if (!parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE("(xi)")))
        return;
    gint64 toast = 0;
    gint32 index = 0;
    g_variant_get(parameter, "(xi)", &toast, &index);
    static_cast<bound_action*>(data)->answer(toast, index);
}

}  // namespace

bool notifications_available()
{
    GApplication* app = registered_app();
    return app && g_application_get_dbus_connection(app);
}

std::string running_application_id()
{
    GApplication* app = g_application_get_default();
    const gchar* id = app ? g_application_get_application_id(app) : nullptr;
    return id ? id : "";
}

bool send_notice(const desktop_notice& notice)
{
    if (!notifications_available())
        return false;
    GApplication* app = g_application_get_default();
    if (!server_present(g_application_get_dbus_connection(app)))
        return false;
    GNotification* n = g_notification_new(notice.title.c_str());
    if (server_reads_markup(g_application_get_dbus_connection(app))) {
        gchar* escaped = g_markup_escape_text(notice.body.c_str(), -1);
        g_notification_set_body(n, escaped);
        g_free(escaped);
    } else {
        g_notification_set_body(n, notice.body.c_str());
    }
    if (GIcon* icon = icon_of(notice.icon)) {
        g_notification_set_icon(n, icon);
        g_object_unref(icon);
    }
    switch (notice.priority) {
    case notice_priority::urgent:
        g_notification_set_priority(n, G_NOTIFICATION_PRIORITY_URGENT);
        break;
    case notice_priority::high:
        g_notification_set_priority(n, G_NOTIFICATION_PRIORITY_HIGH);
        break;
    case notice_priority::normal:
        break;
    }
    if (!notice.action.empty()) {
        const std::string detailed = "app." + notice.action;
        g_notification_set_default_action_and_target_value(
            n, detailed.c_str(), g_variant_new("(xi)", static_cast<gint64>(notice.toast), -1));
        for (const auto& [label, index] : notice.buttons)
            g_notification_add_button_with_target_value(
                n, label.c_str(), detailed.c_str(),
                g_variant_new("(xi)", static_cast<gint64>(notice.toast), static_cast<gint32>(index)));
    }
    g_application_send_notification(app, notice.id.c_str(), n);
    g_object_unref(n);
    return true;
}

void withdraw_notice(const std::string& id)
{
    if (!notifications_available())
        return;
    GApplication* app = g_application_get_default();
    g_application_withdraw_notification(app, id.c_str());
    // On the freedesktop road GLib learns the server's number for a notice
    // from the answer to its Notify call, which the main loop handles later;
    // a withdrawal before that is forgotten and the notice stays. So the
    // withdrawal is repeated once more at low priority, after a round trip
    // to the server: by then the answer waits in the main loop ahead of it.
    // A notice already withdrawn is unknown to GLib the second time.
    GVariant* r = bus_call(g_application_get_dbus_connection(app), "org.freedesktop.Notifications",
                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "GetServerInformation",
                           nullptr, nullptr);
    if (r)
        g_variant_unref(r);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer data) -> gboolean {
            if (GApplication* now = g_application_get_default())
                g_application_withdraw_notification(now, static_cast<const char*>(data));
            return G_SOURCE_REMOVE;
        },
        g_strdup(id.c_str()), g_free);
}

bool bind_notice_action(const std::string& name, std::function<void(std::int64_t, int)> answer)
{
    GApplication* app = g_application_get_default();
    if (!app)
        return false;
    GSimpleAction* action = g_simple_action_new(name.c_str(), G_VARIANT_TYPE("(xi)"));
    auto* data = new bound_action{std::move(answer)};
    g_signal_connect_data(action, "activate", G_CALLBACK(on_action), data,
                          [](gpointer d, GClosure*) { delete static_cast<bound_action*>(d); }, GConnectFlags(0));
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    return true;
}

void unbind_notice_action(const std::string& name)
{
    if (GApplication* app = g_application_get_default())
        g_action_map_remove_action(G_ACTION_MAP(app), name.c_str());
}

}  // namespace shell_platform
