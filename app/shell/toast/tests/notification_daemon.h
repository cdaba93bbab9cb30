// A stand-in desktop notification server for the tests: python-dbusmock's
// notification_daemon template on the case's own session bus (each case
// runs in a dbus-run-session of its own). Its calls are read back through
// the mock's own interface, and it sends ActionInvoked as a server does
// when the user clicks.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../../../vararevidiz/tests/own_servers.h"

namespace toast_test {

using namespace std::chrono_literals;

// Runs the default main context until cond holds; false when the deadline
// (for a hang: the stand-in is a Python program that may start slowly on a
// busy machine) passed first.
template <class Cond> bool eventually(Cond cond, std::chrono::milliseconds deadline = 120s)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// One Notify call as the server received it.
struct notify_call {
    std::string app_name;
    std::string summary;
    std::string body;
    std::vector<std::string> actions; // key, label, key, label...
    std::string desktop_entry;        // the "desktop-entry" hint
    int urgency = -1;                 // the "urgency" hint; -1 without one
    std::string image_path;           // the "image-path" hint
    int server_id = 0;                // the id the server answered (1, 2, ...)
};

class notification_daemon {
public:
    // capabilities: the server's GetCapabilities answer, blank-separated;
    // empty: the template's own list (which holds "body-markup").
    explicit notification_daemon(const std::string& capabilities = "")
    {
        std::vector<std::string> args = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
                                          "notification_daemon"};
        if (!capabilities.empty()) {
            args.push_back("-p");
            args.push_back("{\"capabilities\": \"" + capabilities + "\"}");
        }
        pid_ = mmfw_test::spawn(args, {});
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    }
    ~notification_daemon()
    {
        mmfw_test::stop(pid_);
        if (bus_)
            g_object_unref(bus_);
    }

    // Waits until the server owns its name.
    bool start()
    {
        if (!bus_ || pid_ <= 0 || !eventually([&] { return owns_name(); }))
            return false;
        // The template takes CloseNotification's id as a signed number, so
        // the call as servers define it (an unsigned one) would be refused.
        GVariant* r = mock_call("AddMethod",
                                g_variant_new("(sssss)", "org.freedesktop.Notifications", "CloseNotification", "u",
                                              "", "self.EmitSignal('', 'NotificationClosed', 'uu', [args[0], 3])"),
                                nullptr);
        if (r)
            g_variant_unref(r);
        return r != nullptr;
    }

    // The arguments of each recorded call of method, in order (owned: free
    // with unref_calls).
    std::vector<std::vector<GVariant*>> method_calls(const char* method) const
    {
        std::vector<std::vector<GVariant*>> out;
        GVariant* r = mock_call("GetMethodCalls", g_variant_new("(s)", method), "(a(tav))");
        if (!r)
            return out;
        GVariantIter* calls = nullptr;
        g_variant_get(r, "(a(tav))", &calls);
        guint64 when = 0;
        GVariantIter* args = nullptr;
        while (g_variant_iter_next(calls, "(tav)", &when, &args)) {
            std::vector<GVariant*> a;
            GVariant* v = nullptr;
            while (g_variant_iter_next(args, "v", &v))
                a.push_back(v);
            g_variant_iter_free(args);
            out.push_back(std::move(a));
        }
        g_variant_iter_free(calls);
        g_variant_unref(r);
        return out;
    }
    static void unref_calls(std::vector<std::vector<GVariant*>>& calls)
    {
        for (auto& a : calls)
            for (GVariant* x : a)
                g_variant_unref(x);
        calls.clear();
    }

    std::vector<notify_call> notifies() const
    {
        std::vector<notify_call> out;
        auto calls = method_calls("Notify");
        int server_id = 0;
        for (const auto& a : calls) {
            notify_call call;
            if (a.size() == 8) {
                call.app_name = g_variant_get_string(a[0], nullptr);
                call.summary = g_variant_get_string(a[3], nullptr);
                call.body = g_variant_get_string(a[4], nullptr);
                GVariantIter it;
                const gchar* s = nullptr;
                g_variant_iter_init(&it, a[5]);
                while (g_variant_iter_next(&it, "&s", &s))
                    call.actions.push_back(s);
                const gchar* entry = nullptr;
                if (g_variant_lookup(a[6], "desktop-entry", "&s", &entry))
                    call.desktop_entry = entry;
                guchar urgency = 0;
                if (g_variant_lookup(a[6], "urgency", "y", &urgency))
                    call.urgency = urgency;
                const gchar* image = nullptr;
                if (g_variant_lookup(a[6], "image-path", "&s", &image))
                    call.image_path = image;
                const guint32 replaces = g_variant_get_uint32(a[1]);
                call.server_id = replaces ? static_cast<int>(replaces) : ++server_id;
            }
            out.push_back(call);
        }
        unref_calls(calls);
        return out;
    }

    // The server ids of the CloseNotification calls so far.
    std::vector<int> closes() const
    {
        std::vector<int> out;
        auto calls = method_calls("CloseNotification");
        for (const auto& a : calls)
            if (!a.empty())
                out.push_back(static_cast<int>(g_variant_get_uint32(a[0])));
        unref_calls(calls);
        return out;
    }

    // The user answered notification server_id with the action key.
    void invoke(int server_id, const std::string& key) const
    {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        g_variant_builder_add(&args, "v", g_variant_new_uint32(static_cast<guint32>(server_id)));
        g_variant_builder_add(&args, "v", g_variant_new_string(key.c_str()));
        GVariant* r = mock_call("EmitSignal",
                                g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us",
                                              &args),
                                nullptr);
        if (r)
            g_variant_unref(r);
    }

private:
    bool owns_name() const
    {
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean owned = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &owned);
            g_variant_unref(r);
        }
        return owned;
    }

    GVariant* mock_call(const char* method, GVariant* args, const char* reply) const
    {
        return g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.DBus.Mock", method, args,
                                           reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                           nullptr, nullptr);
    }

    pid_t pid_ = -1;
    GDBusConnection* bus_ = nullptr;
};

}  // namespace toast_test
