/*
 * Finds out whether the desktop prefers dark applications and passes later changes to a callback.
 * DesktopThemeWatch::open tries the portal first and turns to GSettings only when the portal gives
 * no value, so a watch follows one source at most. Both the first read and the change signals go
 * through the same two conversion functions, which reduce a GVariant to 0 or 1. Each signal
 * connection owns a heap copy of the callback, which GLib frees through free_handler after the
 * destructor disconnects.
 */
#include "base/platform/desktop_theme.h"

#include <gio/gio.h>

#include <cstring>

namespace shell_platform {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* portal_settings = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* color_scheme_key = "color-scheme";
constexpr const char* interface_schema = "org.gnome.desktop.interface";

using change_handler = DesktopThemeWatch::change_handler;

// Has the shape of a GClosureNotify for the GSettings signal; the D-Bus subscription wants a
// one-argument GDestroyNotify, which free_handler_notify provides.
void free_handler(gpointer handler, GClosure* = nullptr) {
    delete static_cast<change_handler*>(handler);
}

void free_handler_notify(gpointer handler) { free_handler(handler); }

// SettingChanged (namespace, key, value) of the portal.
void on_portal_setting_changed(GDBusConnection*, const char*, const char*, const char*,
                               const char*, GVariant* parameters, gpointer handler) {
    // g_variant_get needs a value that matches its format string, so a signal with other arguments
    // is dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const char* name_space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The "&s" strings point into parameters and must not be freed, while "v" yields a new
    // reference that is released below.
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // The subscription matches only the namespace argument, so other keys of that namespace arrive
    // here as well and are filtered out.
    if (std::strcmp(name_space, appearance_namespace) == 0 &&
        std::strcmp(key, color_scheme_key) == 0)
        (*static_cast<change_handler*>(handler))(portal_color_scheme_state(value));
    g_variant_unref(value);
}

void on_gsettings_changed(GSettings* settings, const char* key, gpointer handler) {
    GVariant* value = g_settings_get_value(settings, key);
    (*static_cast<change_handler*>(handler))(gsettings_color_scheme_state(value));
    g_variant_unref(value);
}

// The portal's answer to Read, or null when it gives none within timeout_ms.
GVariant* read_portal(GDBusConnection* bus, int timeout_ms) {
    GError* error = nullptr;
    // Blocks the calling thread until the answer or the time-out. The call takes over the floating
    // argument tuple, and a reply of another type than "(v)" counts as an error.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portal_name, portal_path, portal_settings, "Read",
        g_variant_new("(ss)", appearance_namespace, color_scheme_key), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!reply) {
        g_debug("desktop portal gives no color-scheme: %s", error->message);
        g_error_free(error);
        return nullptr;
    }
    GVariant* value = nullptr;
    // Opens only the outer variant; the value may hold a further one, which
    // portal_color_scheme_state unwraps. The caller owns the reference.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// The interface schema when it is installed and has the key; g_settings_new
// would abort the process on a missing schema.
GSettingsSchema* find_interface_schema() {
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    if (!schemas)
        return nullptr;
    // TRUE searches the parent sources too, so a schema installed in any of the system's data
    // folders is found.
    GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, interface_schema, TRUE);
    if (schema && !g_settings_schema_has_key(schema, color_scheme_key)) {
        g_settings_schema_unref(schema);
        schema = nullptr;
    }
    return schema;
}

}  // namespace

// What the destructor has to undo. Either bus with signal_id or settings with handler_id is set,
// never both, and the struct holds one reference to that object.
struct DesktopThemeWatch::subscription {
    GDBusConnection* bus = nullptr;
    unsigned signal_id = 0;
    GSettings* settings = nullptr;
    gulong handler_id = 0;
};

std::unique_ptr<DesktopThemeWatch> DesktopThemeWatch::open(change_handler on_change,
                                                           int portal_timeout_ms) {
    std::unique_ptr<DesktopThemeWatch> watch(new DesktopThemeWatch());

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_debug("no session bus for the desktop portal: %s", error->message);
        g_error_free(error);
    } else if (GVariant* value = read_portal(bus, portal_timeout_ms)) {
        watch->state_at_open = portal_color_scheme_state(value);
        g_variant_unref(value);
        watch->from = desktop_theme_origin::portal;
        watch->live = new subscription();
        // The reference from g_bus_get_sync passes to the subscription, so it is not released on
        // this path.
        watch->live->bus = bus;
        watch->live->signal_id = g_dbus_connection_signal_subscribe(
            bus, portal_name, portal_settings, "SettingChanged", portal_path,
            appearance_namespace, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting_changed,
            new change_handler(on_change), free_handler_notify);
        return watch;
    } else {
        // The portal gave no value, so the bus is of no further use and the GSettings attempt
        // below starts without it.
        g_object_unref(bus);
    }

    if (GSettingsSchema* schema = find_interface_schema()) {
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        // The settings object keeps its own reference to the schema.
        g_settings_schema_unref(schema);
        GVariant* value = g_settings_get_value(settings, color_scheme_key);
        watch->state_at_open = gsettings_color_scheme_state(value);
        g_variant_unref(value);
        watch->from = desktop_theme_origin::gsettings;
        watch->live = new subscription();
        watch->live->settings = settings;
        watch->live->handler_id = g_signal_connect_data(
            settings, "changed::color-scheme", G_CALLBACK(on_gsettings_changed),
            new change_handler(std::move(on_change)), free_handler, GConnectFlags(0));
    }
    // With neither source, the members keep their defaults: state 0, origin none and a null live.
    return watch;
}

DesktopThemeWatch::~DesktopThemeWatch() {
    if (!live)
        return;
    if (live->bus) {
        // A signal already queued for the context is dropped by GDBus; the
        // handler is freed once the context has let go of it.
        g_dbus_connection_signal_unsubscribe(live->bus, live->signal_id);
        g_object_unref(live->bus);
    }
    if (live->settings) {
        // Disconnecting comes before the unref, because another holder could keep the settings
        // object alive and its handler firing. It also lets GLib free the callback copy.
        g_signal_handler_disconnect(live->settings, live->handler_id);
        g_object_unref(live->settings);
    }
    delete live;
}

int32_t portal_color_scheme_state(GVariant* value) {
    if (!value)
        return 0;
    GVariant* inner = g_variant_ref(value);
    // Exactly one reference is held at any time: the next level is taken before the current one is
    // released. A uint32 1 inside two variants takes two rounds and ends as dark.
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    // The type is tested before each getter, since g_variant_get_uint32 and g_variant_get_int32
    // accept only their own type.
    bool dark = (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) &&
                 g_variant_get_uint32(inner) == 1) ||
                (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32) &&
                 g_variant_get_int32(inner) == 1);
    g_variant_unref(inner);
    return dark ? 1 : 0;
}

int32_t gsettings_color_scheme_state(GVariant* value) {
    if (!value)
        return 0;
    // GSettings stores an enumeration as its nick, so the string is the usual case; "default" or
    // "prefer-light" gives 0.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return std::strcmp(g_variant_get_string(value, nullptr), "prefer-dark") == 0 ? 1 : 0;
    return portal_color_scheme_state(value);
}

}  // namespace shell_platform
