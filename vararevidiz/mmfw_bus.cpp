/*
 * Runs a GLib main loop for each bus thread record and turns GStreamer bus messages into digests
 * for its handler. Start fills the record and launches the thread; the thread body adds the bus
 * watch and dispatches until a quit source, attached by stop, ends the loop. Starter, stopper and
 * thread share the record, so two atomics govern its life: ready tells that the thread field is
 * stored, and state settles which side frees the record when a stop times out.
 */
#include "mmfw_bus.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "mmfw_frame.h"
#include "runtime/netmem.h"
#include "runtime/netresult.h"
#include "runtime/nettime.h"

namespace {

constexpr size_t text_size = 1152;

// Runs on whichever side is last to use the record. The bus may be null, as for a missing
// pipeline. A caller's own copy of the pointer is stale afterwards.
void release_record(mmfw_bus_thread* r)
{
    if (r->bus)
        gst_object_unref(r->bus);
    if (r->loop)
        g_main_loop_unref(r->loop);
    if (r->main_context)
        g_main_context_unref(r->main_context);
    netmem_delete(&r);
}


// Runs on the bus thread as the callback of the source that stop attaches; G_SOURCE_REMOVE makes
// it one-shot.
gboolean quit_loop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

int32_t state_number(GstState s)
{
    switch (s) {
    case GST_STATE_NULL: return 1;
    case GST_STATE_READY: return 2;
    case GST_STATE_PAUSED: return 3;
    case GST_STATE_PLAYING: return 4;
    default: return 0;
    }
}

const char* or_none(const char* s) { return s && *s ? s : "none"; }

// Error and warning texts: the element's name, the message, the debug text.
void format_problem(char* text, const char* format, const char* element, GError* error, const char* debug)
{
    // format must hold exactly three %s and text must have room for text_size bytes; a longer
    // result is cut and still terminated.
    std::snprintf(text, text_size, format, element, or_none(error ? error->message : nullptr), or_none(debug));
}

} // namespace

uint32_t mmfw_bus_thread_main(void* context[2])
{
    auto* r = static_cast<mmfw_bus_thread*>(context[0]);
    // Has to come before gst_bus_add_watch, or the watch would land on the global default context,
    // which this loop does not serve.
    g_main_context_push_thread_default(r->main_context);
    if (r->bus) {
        // Attaches to the thread-default context, this thread's own.
        r->watch_id = gst_bus_add_watch(r->bus, mmfw_bus_on_message, r);
        // The id is 0 when the bus already has a watch; the loop is then skipped and the body ends
        // at once.
        if (r->watch_id) {
            g_main_loop_run(r->loop);
            gst_bus_remove_watch(r->bus);
            r->watch_id = 0;
        }
    }
    g_main_context_pop_thread_default(r->main_context);
    // A stop that gave up waiting left the record to this thread.
    if (r->state.exchange(1) == 2)
        release_record(r);
    return 0;
}

mmfw_bus_thread* mmfw_bus_thread_start(mmfw_element* pipeline, mmfw_bus_handler handler, const uint64_t* context)
{
    if (!handler)
        return nullptr;
    auto* r = netmem_new<mmfw_bus_thread>();
    if (!r)
        return nullptr;
    r->handler = handler;
    r->pipeline = pipeline;
    if (context)
        std::memcpy(r->context, context, sizeof r->context);
    if (pipeline && pipeline->element)
        r->bus = gst_element_get_bus(pipeline->element);
    r->main_context = g_main_context_new();
    r->loop = g_main_loop_new(r->main_context, FALSE);
    // The thread may run, and even call the handler, before this returns, so the fields its body
    // reads are set above.
    if (netthread_start(&r->thread, mmfw_bus_thread_main, r, nullptr) != netresult_ok) {
        release_record(r);
        return nullptr;
    }
    // Pairs with the acquire load in stop: a stop that sees 1 also sees the thread field.
    r->ready.store(1, std::memory_order_release);
    return r;
}

int32_t mmfw_bus_thread_stop_timeout(mmfw_bus_thread** thread, unsigned timeout_ms)
{
    if (!thread || !*thread)
        return netresult_ok;
    // With the caller's pointer cleared first, a second stop on it finds null and returns
    // netresult_ok.
    mmfw_bus_thread* r = *thread;
    *thread = nullptr;
    // A handler can run before its start has stored the thread record.
    while (!r->ready.load(std::memory_order_acquire))
        std::this_thread::yield();
    // Quitting through the loop's own context also works before the loop
    // has started: the quit waits there until it runs. It goes ahead of
    // the bus watch, which a busy bus keeps ready all the time.
    GSource* quit = g_idle_source_new();
    g_source_set_priority(quit, G_PRIORITY_HIGH);
    g_source_set_callback(quit, quit_loop, r->loop, nullptr);
    // The context takes a reference of its own, so ours can go at once. If the loop never ran, the
    // source goes with the context.
    g_source_attach(quit, r->main_context);
    g_source_unref(quit);
    if (netthread_join_timeout(&r->thread, timeout_ms) == netresult_ok) {
        release_record(r);
        return netresult_ok;
    }
    // Both sides exchange state and the later one frees. If this comes first it reads 0 and leaves
    // 2, which the body then reads and frees on. If the body came first it left 1, so this side
    // frees.
    if (r->state.exchange(2) == 1)
        release_record(r); // it ended just after the wait gave up
    return netresult_busy;
}

int32_t mmfw_bus_thread_stop(mmfw_bus_thread** thread) { return mmfw_bus_thread_stop_timeout(thread, 3000); }

gboolean mmfw_bus_on_message(GstBus*, GstMessage* message, gpointer thread)
{
    auto* r = static_cast<mmfw_bus_thread*>(thread);
    if (!r || !r->handler || !r->bus)
        return FALSE;

    char element[MMFW_TEXT_SIZE] = "";
    GstObject* source = GST_MESSAGE_SRC(message);
    if (source) {
        gchar* name = gst_object_get_name(source);
        if (name)
            std::snprintf(element, sizeof element, "%s", name);
        g_free(name);
    }
    char text[text_size];
    std::snprintf(text, sizeof text, "message '%s' from '%s'", GST_MESSAGE_TYPE_NAME(message), element);
    // The digest points at the local text and element buffers, so a case that rewrites text
    // changes what the handler reads.
    mmfw_bus_message digest{MMFW_BUS_OTHER, source, text, element, nullptr};
    int32_t numbers[2] = {0, 0};
    mmfw_bus_qos qos{};

    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS: digest.kind = MMFW_BUS_EOS; break;
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
        if (is_error)
            gst_message_parse_error(message, &error, &debug);
        else
            gst_message_parse_warning(message, &error, &debug);
        format_problem(text,
                       is_error ? "failed received from element '%s': %s, debugging information: %s"
                                : "warning received from element '%s': %s, debugging information: %s",
                       element, error, debug);
        digest.kind = is_error ? MMFW_BUS_ERROR : MMFW_BUS_WARNING;
        // The parse calls hand over copies, so both are freed once the text is formatted.
        g_clear_error(&error);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_TAG: {
        GstTagList* tags = nullptr;
        gst_message_parse_tag(message, &tags);
        gchar* orientation = nullptr;
        // A tag message without an orientation keeps the OTHER kind and the generic text.
        if (tags && gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation) && orientation) {
            digest.kind = MMFW_BUS_ORIENTATION;
            numbers[0] = static_cast<int32_t>(mmfw_orientation_from_tag(orientation));
            digest.payload = numbers;
            std::snprintf(text, sizeof text, "TAG rotation '%s'", orientation);
        }
        g_free(orientation);
        if (tags)
            gst_tag_list_unref(tags);
        break;
    }
    case GST_MESSAGE_BUFFERING: {
        gint percent = 0;
        gst_message_parse_buffering(message, &percent);
        numbers[0] = percent;
        digest.kind = MMFW_BUS_BUFFERING;
        digest.payload = numbers;
        break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
        GstState old_state, new_state, pending;
        gst_message_parse_state_changed(message, &old_state, &new_state, &pending);
        std::snprintf(text, sizeof text, "state changed element '%s' from '%s' to '%s'", element,
                      gst_element_state_get_name(old_state), gst_element_state_get_name(new_state));
        // A change from READY to PAUSED gives 2 and 3.
        numbers[0] = state_number(old_state);
        numbers[1] = state_number(new_state);
        digest.kind = MMFW_BUS_STATE_CHANGED;
        digest.payload = numbers;
        break;
    }
    case GST_MESSAGE_CLOCK_LOST: digest.kind = MMFW_BUS_CLOCK_LOST; break;
    case GST_MESSAGE_LATENCY: digest.kind = MMFW_BUS_LATENCY; break;
    case GST_MESSAGE_QOS: {
        gboolean live = FALSE;
        guint64 running, stream, timestamp, duration, processed, dropped;
        gint64 jitter;
        gdouble proportion;
        gint quality;
        GstFormat format;
        gst_message_parse_qos(message, &live, &running, &stream, &timestamp, &duration);
        gst_message_parse_qos_values(message, &jitter, &proportion, &quality);
        gst_message_parse_qos_stats(message, &format, &processed, &dropped);
        qos = {live ? 1 : 0, running, stream, timestamp, duration, jitter, proportion, quality,
               static_cast<int32_t>(format), processed, dropped};
        digest.kind = MMFW_BUS_QOS;
        digest.text = nullptr;
        digest.payload = &qos;
        break;
    }
    case GST_MESSAGE_NEED_CONTEXT: {
        const gchar* type = nullptr;
        gst_message_parse_context_type(message, &type);
        digest.kind = MMFW_BUS_NEED_CONTEXT;
        digest.payload = numbers;
        break;
    }
    case GST_MESSAGE_ELEMENT:
        // Other element messages stop here; TRUE keeps the watch while the handler is not called.
        if (!gst_message_has_name(message, "prepare-window-handle"))
            return TRUE;
        digest.kind = MMFW_BUS_PREPARE_WINDOW;
        break;
    case GST_MESSAGE_STREAM_STATUS: return TRUE;
    default: break; // reset-time and the rest: generic
    }
    r->handler(r, &digest, r->context);
    return TRUE;
}
