/*
 * Walks the desktop portal through one screen-share session as a chain of asynchronous D-Bus
 * calls. mmfw_screencast_start opens a private bus connection and calls next, which sends the call
 * for the current step; the handler of its answer moves the step on and calls next again, until
 * on_remote holds the PipeWire descriptor. A refusal, error or deadline on the way leads to
 * finish, which reports the outcome once. The handlers share the mmfw_screencast object, kept
 * alive by a plain counter without locks, so everything must run on the thread of its context.
 * mmfw_screencast_end takes back the starter's reference.
 */
#include "platform/screencast_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREENCAST = "org.freedesktop.portal.ScreenCast";
constexpr const char* REQUEST = "org.freedesktop.portal.Request";
constexpr const char* SESSION = "org.freedesktop.portal.Session";

// The two CURSOR_ values serve twice: as bits to test in the portal's AvailableCursorModes, and
// one at a time as the cursor_mode option of SelectSources.
constexpr uint32_t SOURCE_MONITOR = 1;
constexpr uint32_t CURSOR_HIDDEN = 1;
constexpr uint32_t CURSOR_EMBEDDED = 2;
constexpr uint32_t PERSIST_UNTIL_REVOKED = 2;

// The order is the order of the calls, since handlers advance with ++step, and also the index into
// the names of step_name. A new step needs its place in both lists and a case in next.
enum step : int { step_cursor_modes, step_create, step_select, step_start, step_open, step_done };

const char* step_name(int s)
{
    static const char* const names[] = {"AvailableCursorModes", "CreateSession", "SelectSources", "Start",
                                        "OpenPipeWireRemote", ""};
    return names[s];
}

} // namespace

// All fields are touched on the thread of the context only. Every pending
// call and timer holds a reference; the last one frees the session.
struct mmfw_screencast {
    // The first reference belongs to whoever called mmfw_screencast_start and is given up in
    // mmfw_screencast_end.
    int refs = 1;
    bool ended = false;    // mmfw_screencast_end was called: no more callbacks
    bool finished = false; // done was called
    GMainContext* context = nullptr;
    GDBusConnection* bus = nullptr;
    GCancellable* cancel = nullptr;
    mmfw_screencast_options options;
    mmfw_screencast_callbacks callbacks{};
    std::string sender;  // our unique name as request paths spell it
    std::string session; // session object path, once created
    // Empty while no Response is expected, so on_response ignores a signal that arrives then.
    std::string request; // request awaited
    guint response_sub = 0;
    // Unlike response_sub, this one outlives the single request: it stands from the answer of
    // CreateSession until mmfw_screencast_end.
    guint closed_sub = 0;
    GSource* deadline = nullptr;
    int step = step_cursor_modes;
    // Shared by session and request tokens, so no two tokens of one session carry the same number.
    unsigned tokens = 0;
    uint32_t cursor_modes = 0;
    // Handed to done by reference; its descriptor is closed when the last reference goes, so a
    // user that needs it longer has to duplicate it.
    mmfw_screencast_result result;
};

namespace {

mmfw_screencast* hold(mmfw_screencast* s)
{
    ++s->refs;
    return s;
}

// Frees the session with the last reference, so a caller must not touch s afterwards unless it
// holds another one.
void drop(mmfw_screencast* s)
{
    if (--s->refs > 0)
        return;
    if (s->result.fd >= 0)
        close(s->result.fd);
    if (s->cancel)
        g_object_unref(s->cancel);
    if (s->bus)
        g_object_unref(s->bus);
    if (s->context)
        g_main_context_unref(s->context);
    delete s;
}

// Ends the wait for the current request: Response subscription, deadline and awaited path go
// together. It must run before next arms the following step, because response_sub and deadline
// have room for one each. Calling it with nothing pending does nothing.
void stop_waiting(mmfw_screencast* s)
{
    if (s->response_sub) {
        g_dbus_connection_signal_unsubscribe(s->bus, s->response_sub);
        s->response_sub = 0;
    }
    if (s->deadline) {
        // Destroying the source also runs its destroy notify, which drops the session reference
        // the timer held; the unref after it gives back only the GSource itself.
        g_source_destroy(s->deadline);
        g_source_unref(s->deadline);
        s->deadline = nullptr;
    }
    s->request.clear();
}

void close_portal_session(mmfw_screencast* s)
{
    if (s->session.empty() || !s->bus)
        return;
    // No callback and no cancellable: the answer does not matter, and the call still goes out
    // after mmfw_screencast_end has cancelled the others. Clearing the path afterwards keeps the
    // session from being closed twice.
    g_dbus_connection_call(s->bus, PORTAL_NAME, s->session.c_str(), SESSION, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    s->session.clear();
}

// The single way to an outcome. The first caller wins: a deadline that fires after a refusal, or a
// late error, finds finished set and returns. Calls still in flight are not cancelled here; their
// handlers see finished and throw the reply away.
void finish(mmfw_screencast* s, mmfw_screencast_status status)
{
    if (s->finished || s->ended)
        return;
    s->finished = true;
    stop_waiting(s);
    s->result.status = status;
    // Read before step becomes step_done, whose name is empty; otherwise a failure could not tell
    // which request it stopped at.
    s->result.step = status == MMFW_SCREENCAST_GRANTED ? "" : step_name(s->step);
    // A failure may come after Start already delivered streams, as when OpenPipeWireRemote fails,
    // so they are cleared to keep the result from naming nodes nobody can reach.
    if (status != MMFW_SCREENCAST_GRANTED) {
        close_portal_session(s);
        s->result.streams.clear();
    }
    s->step = step_done;
    if (s->callbacks.done)
        s->callbacks.done(s->callbacks.context, s->result);
}

// A reference held across a callback that may end the session.
struct held {
    mmfw_screencast* s;
    explicit held(mmfw_screencast* session) : s(hold(session)) {}
    ~held() { drop(s); }
};

void next(mmfw_screencast* s);

gboolean on_deadline(gpointer data)
{
    auto* s = static_cast<mmfw_screencast*>(data);
    held h(s);
    // The timer has fired and G_SOURCE_REMOVE will destroy it, so only our own reference is
    // released. With the pointer cleared, stop_waiting inside finish leaves the source alone.
    if (s->deadline) {
        g_source_unref(s->deadline);
        s->deadline = nullptr;
    }
    finish(s, MMFW_SCREENCAST_NO_ANSWER);
    return G_SOURCE_REMOVE;
}

// The timer owns a session reference that its destroy notify drops, whether it fires or
// stop_waiting destroys it first. It is attached to the session's context, so it never runs beside
// another handler.
void arm_deadline(mmfw_screencast* s, uint32_t ms)
{
    s->deadline = g_timeout_source_new(ms);
    g_source_set_callback(s->deadline, on_deadline, hold(s), [](gpointer data) {
        drop(static_cast<mmfw_screencast*>(data));
    });
    g_source_attach(s->deadline, s->context);
}

// Stream list of Start's answer: a(ua{sv}).
void read_streams(mmfw_screencast* s, GVariant* streams)
{
    GVariantIter iter;
    g_variant_iter_init(&iter, streams);
    guint32 node = 0;
    GVariant* props = nullptr;
    // Each round yields a new reference in props, released at the end of the loop body; the id
    // read with "&s" points into props and is copied before that.
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
        mmfw_screencast_stream st;
        st.node = node;
        gint32 a = 0, b = 0;
        if (g_variant_lookup(props, "position", "(ii)", &a, &b)) {
            st.x = a;
            st.y = b;
        }
        // A size is taken only when both numbers are positive, which also makes the casts to
        // unsigned exact. (2560, 1440) is stored as it is; (0, 0) or a missing entry leaves width
        // and height at 0, meaning unknown.
        if (g_variant_lookup(props, "size", "(ii)", &a, &b) && a > 0 && b > 0) {
            st.width = static_cast<uint32_t>(a);
            st.height = static_cast<uint32_t>(b);
        }
        g_variant_lookup(props, "source_type", "u", &st.source_type);
        const gchar* id = nullptr;
        if (g_variant_lookup(props, "id", "&s", &id))
            st.id = id;
        s->result.streams.push_back(st);
        g_variant_unref(props);
    }
}

void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data)
{
    auto* s = static_cast<mmfw_screencast*>(data);
    // Closed can come before or after the outcome. Before it, the session counts as cancelled and
    // done is called; after a grant, closed is called; after a failure nothing more is reported.
    if (s->ended)
        return;
    held h(s);
    s->session.clear(); // closed already: nothing to close on end
    if (!s->finished)
        return finish(s, MMFW_SCREENCAST_CANCELLED);
    if (s->result.status == MMFW_SCREENCAST_GRANTED && s->callbacks.closed)
        s->callbacks.closed(s->callbacks.context);
}

void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                 gpointer data)
{
    auto* s = static_cast<mmfw_screencast*>(data);
    // Only the Response of the request now awaited counts; one for an earlier path, or a second
    // one for the same path, is ignored.
    if (s->ended || s->finished || s->request != path)
        return;
    held h(s);
    stop_waiting(s);
    // The portal answers 0 for success and 1 when the user cancelled; any other code is reported
    // as failed.
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    if (code == 1) {
        g_variant_unref(results);
        return finish(s, MMFW_SCREENCAST_CANCELLED);
    }
    if (code != 0) {
        g_variant_unref(results);
        return finish(s, MMFW_SCREENCAST_FAILED);
    }
    bool ok = true;
    switch (s->step) {
    case step_create: {
        // A string in the portals of today, an object path in old ones.
        GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
        if (handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH)))
            s->session = g_variant_get_string(handle, nullptr);
        if (handle)
            g_variant_unref(handle);
        // An absent handle leaves the string empty, which is no valid object path either, so both
        // cases fail here. A bad path is cleared so that finish does not try to call Close on it.
        ok = g_variant_is_object_path(s->session.c_str());
        if (ok)
            s->closed_sub = g_dbus_connection_signal_subscribe(s->bus, nullptr, SESSION, "Closed", s->session.c_str(),
                                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_closed, s,
                                                               nullptr);
        else
            s->session.clear();
        break;
    }
    case step_start: {
        if (GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"))) {
            read_streams(s, streams);
            g_variant_unref(streams);
        }
        const gchar* token = nullptr;
        if (g_variant_lookup(results, "restore_token", "&s", &token))
            s->result.restore_token = token;
        // Success without a single stream would leave nothing to capture, so it counts as a
        // failure.
        ok = !s->result.streams.empty();
        break;
    }
    default:
        break;
    }
    g_variant_unref(results);
    if (!ok)
        return finish(s, MMFW_SCREENCAST_FAILED);
    // Reached only after a good answer; SelectSources has nothing to read from its results and
    // comes here directly.
    ++s->step;
    next(s);
}

// Finishes a portal call into *reply (nullptr and *error on failure).
// False when the session ended or finished meanwhile: the reply and the
// error are dropped, and the caller has nothing more to do.
bool finish_call(mmfw_screencast* s, GObject* source, GAsyncResult* res, GVariant** reply, GError** error)
{
    *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error);
    // Replies can still arrive after a deadline or a Closed signal has settled the outcome.
    // Freeing them here lets each handler simply return on false.
    if (!s->ended && !s->finished)
        return true;
    if (*reply)
        g_variant_unref(*reply);
    *reply = nullptr;
    g_clear_error(error);
    return false;
}

void on_request_sent(GObject* source, GAsyncResult* res, gpointer data)
{
    auto* s = static_cast<mmfw_screencast*>(data);
    held h(s);
    drop(s); // the call's own reference; h keeps the session for this call
    GError* error = nullptr;
    GVariant* reply = nullptr;
    if (!finish_call(s, source, res, &reply, &error))
        return;
    // An error reply means the portal never took the request, so no Response will follow and
    // waiting for the deadline would be pointless.
    if (!reply) {
        g_clear_error(&error);
        return finish(s, MMFW_SCREENCAST_FAILED);
    }
    // The path is borrowed from the reply, which is why the reply is released last.
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // A portal older than the predictable request paths answers on another
    // one: follow it. A Response it sent there already would be lost, so
    // the deadline still stands.
    if (s->request != path) {
        g_dbus_connection_signal_unsubscribe(s->bus, s->response_sub);
        s->request = path;
        s->response_sub = g_dbus_connection_signal_subscribe(s->bus, nullptr, REQUEST, "Response", path, nullptr,
                                                             G_DBUS_SIGNAL_FLAGS_NONE, on_response, s, nullptr);
    }
    g_variant_unref(reply);
}

// Sends a request whose answer comes as a Response signal; the options
// builder gets the handle token added.
void send_request(mmfw_screencast* s, const char* method, const char* session_arg, const char* parent,
                  GVariantBuilder* options, uint32_t deadline_ms)
{
    char token[64];
    // With process 4321 on bus name :1.42, CreateSession takes number 1 for its session token and
    // 2 for its request token. The request token then ends in 4321_2 and the awaited path in
    // /request/1_42/ followed by that token.
    std::snprintf(token, sizeof token, "velmora%u_%u", static_cast<unsigned>(getpid()), ++s->tokens);
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token));
    s->request = std::string(PORTAL_PATH) + "/request/" + s->sender + "/" + token;
    // Subscribed before the call: the answer may come before the reply.
    s->response_sub = g_dbus_connection_signal_subscribe(s->bus, nullptr, REQUEST, "Response", s->request.c_str(),
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, s, nullptr);
    arm_deadline(s, deadline_ms);
    // The three shapes match the portal's signatures: CreateSession takes options alone,
    // SelectSources a session, Start a session and a parent window. An empty parent string is not
    // null, so it still selects the third form.
    GVariant* params = nullptr;
    if (!session_arg)
        params = g_variant_new("(a{sv})", options);
    else if (!parent)
        params = g_variant_new("(oa{sv})", session_arg, options);
    else
        params = g_variant_new("(osa{sv})", session_arg, parent, options);
    // The reply only names the request object; the real answer is the Response signal. The
    // reference taken here is dropped by on_request_sent, which also runs when the call is
    // cancelled.
    g_dbus_connection_call(s->bus, PORTAL_NAME, PORTAL_PATH, SCREENCAST, method, params, G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NONE, static_cast<int>(deadline_ms), s->cancel, on_request_sent,
                           hold(s));
}

void on_cursor_modes(GObject* source, GAsyncResult* res, gpointer data)
{
    auto* s = static_cast<mmfw_screencast*>(data);
    held h(s);
    drop(s);
    GError* error = nullptr;
    GVariant* reply = nullptr;
    if (!finish_call(s, source, res, &reply, &error))
        return;
    // This step's answer is the reply itself, not a signal, so the deadline is taken down here.
    stop_waiting(s);
    if (!reply) {
        // No portal on the bus, or one without screen casts.
        const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        g_clear_error(&error);
        return finish(s, timed_out ? MMFW_SCREENCAST_NO_ANSWER : MMFW_SCREENCAST_FAILED);
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A value of another type leaves cursor_modes at 0, and next then sends no cursor_mode at all.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
        s->cursor_modes = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    ++s->step;
    next(s);
}

void on_remote(GObject* source, GAsyncResult* res, gpointer data)
{
    auto* s = static_cast<mmfw_screencast*>(data);
    held h(s);
    drop(s);
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, res, &error);
    g_clear_error(&error);
    int fd = -1;
    // The reply carries an index into the descriptor list, not a descriptor. Releasing the list
    // closes its own copy and leaves ours open.
    if (reply && fds) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        fd = g_unix_fd_list_get(fds, index, nullptr); // our own duplicate
    }
    if (reply)
        g_variant_unref(reply);
    if (fds)
        g_object_unref(fds);
    // A descriptor that arrives after the outcome was reported has no owner, so it is closed here
    // instead of leaking.
    if (s->ended || s->finished) {
        if (fd >= 0)
            close(fd);
        return;
    }
    stop_waiting(s);
    if (fd < 0)
        return finish(s, MMFW_SCREENCAST_FAILED);
    // Stored before finish, because done reads it from the result; from here drop closes it.
    s->result.fd = fd;
    finish(s, MMFW_SCREENCAST_GRANTED);
}

// Sends the call of the current step and returns at once. It expects stop_waiting to have run for
// the step before and, from step_select on, a valid session path.
void next(mmfw_screencast* s)
{
    const uint32_t answer = s->options.answer_ms;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    switch (s->step) {
    case step_cursor_modes:
        arm_deadline(s, answer);
        g_dbus_connection_call(s->bus, PORTAL_NAME, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", SCREENCAST, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, static_cast<int>(answer), s->cancel, on_cursor_modes, hold(s));
        break;
    case step_create: {
        char token[64];
        std::snprintf(token, sizeof token, "velmora%u_s%u", static_cast<unsigned>(getpid()), ++s->tokens);
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token));
        send_request(s, "CreateSession", nullptr, nullptr, &options, answer);
        break;
    }
    case step_select: {
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(SOURCE_MONITOR));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        uint32_t cursor = 0;
        // With modes 3, a wanted pointer gives 2 (embedded) and an unwanted one gives 1 (hidden).
        // With modes 1, a wanted pointer still gives 1, as the portal cannot draw it. If neither
        // case applies, the option is left out and the portal uses its default.
        if (s->options.cursor && (s->cursor_modes & CURSOR_EMBEDDED))
            cursor = CURSOR_EMBEDDED;
        else if (s->cursor_modes & CURSOR_HIDDEN)
            cursor = CURSOR_HIDDEN;
        if (cursor)
            g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
        // Asks the portal to remember the choice until the user revokes it; Start may then answer
        // with a restore_token for a later session.
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
        if (!s->options.restore_token.empty())
            g_variant_builder_add(&options, "{sv}", "restore_token",
                                  g_variant_new_string(s->options.restore_token.c_str()));
        send_request(s, "SelectSources", s->session.c_str(), nullptr, &options, answer);
        break;
    }
    case step_start:
        // The one step that waits for a person, hence the longer deadline; the empty string means
        // the dialog has no parent window.
        send_request(s, "Start", s->session.c_str(), "", &options, s->options.dialog_ms);
        break;
    case step_open:
        arm_deadline(s, answer);
        g_dbus_connection_call_with_unix_fd_list(
            s->bus, PORTAL_NAME, PORTAL_PATH, SCREENCAST, "OpenPipeWireRemote",
            g_variant_new("(o@a{sv})", s->session.c_str(), g_variant_builder_end(&options)), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(answer), nullptr, s->cancel, on_remote, hold(s));
        return;
    default:
        break;
    }
    // The cursor modes step never uses the builder, so its contents are released here.
    g_variant_builder_clear(&options);
}

// Runs from an idle source so that done comes after mmfw_screencast_start has returned the session
// to its caller.
gboolean report_no_bus(gpointer data)
{
    auto* s = static_cast<mmfw_screencast*>(data);
    finish(s, MMFW_SCREENCAST_FAILED);
    return G_SOURCE_REMOVE;
}

} // namespace

bool mmfw_screencast_wanted(bool x_usable)
{
    // A session type of wayland decides even when X is usable, as it may be through Xwayland.
    // Otherwise, with WAYLAND_DISPLAY=wayland-0, a usable X gives false and an unusable one true.
    // An empty variable counts as unset.
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::strcmp(type, "wayland") == 0)
        return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland && !x_usable;
}

mmfw_screencast* mmfw_screencast_start(const mmfw_screencast_options& options,
                                       const mmfw_screencast_callbacks& callbacks)
{
    auto* s = new mmfw_screencast{};
    s->options = options;
    s->callbacks = callbacks;
    s->context = g_main_context_ref_thread_default();
    s->cancel = g_cancellable_new();
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // GLib expects the error pointer to be null when it is passed on, so it is cleared before the
    // next call uses it.
    g_clear_error(&error);
    // A connection of the session's own: what it subscribed to and what
    // it still awaits ends with it.
    if (address)
        s->bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    g_clear_error(&error);
    g_free(address);
    if (!s->bus) {
        GSource* idle = g_idle_source_new();
        g_source_set_callback(idle, report_no_bus, hold(s), [](gpointer data) {
            drop(static_cast<mmfw_screencast*>(data));
        });
        g_source_attach(idle, s->context);
        g_source_unref(idle);
        return s;
    }
    // With exit-on-close set, GDBus would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(s->bus, FALSE);
    // Request paths spell the unique name without ':' and with '_' for '.'.
    for (const char* c = g_dbus_connection_get_unique_name(s->bus); c && *c; ++c)
        if (*c != ':')
            s->sender += *c == '.' ? '_' : *c;
    next(s);
    return s;
}

void mmfw_screencast_end(mmfw_screencast** session)
{
    if (!session || !*session)
        return;
    mmfw_screencast* s = *session;
    *session = nullptr;
    // Set before anything is cancelled, so that the handlers run by the loop below stay silent.
    s->ended = true;
    g_cancellable_cancel(s->cancel);
    if (s->bus) {
        stop_waiting(s);
        // Signal subscriptions carry the session pointer without a reference, so they must be gone
        // before the last drop.
        if (s->closed_sub)
            g_dbus_connection_signal_unsubscribe(s->bus, s->closed_sub);
        s->closed_sub = 0;
        close_portal_session(s);
        // Close was only queued; without the flush, shutting the connection could lose it and
        // leave the portal session to be cleaned up by the portal.
        g_dbus_connection_flush_sync(s->bus, nullptr, nullptr);
        g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
    } else {
        stop_waiting(s);
    }
    // The cancelled calls report back through the context: let them, so
    // that their references go and the session is freed here.
    GMainContext* context = g_main_context_ref(s->context);
    // With one call pending refs is 2: its handler runs with a cancelled error, releases its
    // reference, and the loop ends at 1. Other sources of the same context may be dispatched
    // meanwhile.
    while (s->refs > 1)
        g_main_context_iteration(context, TRUE);
    drop(s);
    g_main_context_unref(context);
}
