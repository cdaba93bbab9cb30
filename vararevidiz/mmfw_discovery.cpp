#include "mmfw_discovery.h"

#include <gst/gst.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/displays_x11.h"
#include "platform/screencast_portal.h"
#include "runtime/nethash.h"
#include "runtime/netsched.h"
#include "runtime/netsignal.h"
#include "runtime/nettime.h"

namespace {

struct monitor_state {
    std::atomic<uint64_t> pending{0};    // screen changes since the last enumeration
    netsched_deferred* deferred = nullptr; // the pending re-enumeration
    std::mutex defer_lock;               // guards deferred
    std::atomic<int> first_pass{0};      // 1 from start until the thread's first pass is done
    mmfw_source_filter_head filter{};
    GstDeviceMonitor* devices = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    netthread* thread = nullptr;
    std::mutex enum_lock;                // one enumeration at a time
    std::vector<netxid> display_ids;     // displays of the last enumeration
    mmfw_x11* x = nullptr;               // the enumerations' own X connection
    mmfw_x11_watch* watch = nullptr;
    std::atomic<uint64_t> enumerations{0};
    std::atomic<uint64_t> changes{0};    // screen changes the watcher reported
    mmfw_screencast* screencast = nullptr; // the portal's session on Wayland
    bool detached = false;               // a stop called on the discovery thread itself left it running on this state
};

std::mutex state_lock;
monitor_state* state = nullptr;
std::atomic<mmfw_defer_fn> defer_fn{nullptr};

// What the next portal session asks for, and the token the last one gave.
std::mutex screencast_lock;
mmfw_screencast_options screencast_options;
std::string screencast_token;

netxid signal_name()
{
    netxid n;
    netxid_from_str(&n, MMFW_DEVICE_SIGNAL);
    return n;
}

void emit(uint32_t code, const mmfw_device_record& r, uint64_t size)
{
    netxid n = signal_name();
    netsignal_emit(&n, code, &r, size, 0, 0);
}

void digest_text(netxid* id, const char* text)
{
    std::memset(id, 0, sizeof *id);
    netsha256_digest(text, std::strlen(text), id->raw);
    netxid_normalize(id);
}

// ---------------------------------------------------------------------------
// Displays

void enumerate_displays(monitor_state* m)
{
    std::lock_guard<std::mutex> guard(m->enum_lock);
    m->enumerations.fetch_add(1);
    for (const netxid& id : m->display_ids) {
        mmfw_device_record r;
        mmfw_device_record_init(&r);
        r.id = id;
        r.api = MMFW_VAPI_XIMAGE;
        emit(MMFW_EVENT_DISPLAY_REMOVED, r, MMFW_DEVICE_DISPLAY_SIZE);
    }
    m->display_ids.clear();
    std::vector<mmfw_x11_monitor> monitors;
    if (mmfw_x11_list_monitors(m->x, &monitors) != 0)
        return;
    const char* display = mmfw_x11_display_name(m->x);
    for (const mmfw_x11_monitor& mon : monitors) {
        mmfw_device_record r;
        mmfw_device_record_init(&r);
        r.id = mon.id;
        r.fourcc = netfourcc("BGRx");
        mmfw_text_block_set(&r.name, mon.name, 0);
        mmfw_text_block_set(&r.device, display, 0);
        r.api = MMFW_VAPI_XIMAGE;
        r.video.mode = mon.mode;
        // ximagesrc's end edges are inclusive.
        r.video.crop[0] = mon.x;
        r.video.crop[1] = static_cast<int64_t>(mon.x) + mon.width - 1;
        r.video.crop[2] = mon.y;
        r.video.crop[3] = static_cast<int64_t>(mon.y) + mon.height - 1;
        m->display_ids.push_back(mon.id);
        emit(MMFW_EVENT_DISPLAY_ADDED, r, MMFW_DEVICE_DISPLAY_SIZE);
    }
}

void display_recheck(netsched_deferred*, void** context)
{
    auto* m = static_cast<monitor_state*>(*context);
    if (m->pending.exchange(0) == 0)
        return;
    enumerate_displays(m);
}

void on_screen_change(void* context)
{
    auto* m = static_cast<monitor_state*>(context);
    std::lock_guard<std::mutex> guard(m->defer_lock);
    m->changes.fetch_add(1);
    if (m->pending.fetch_add(1) != 0)
        return;
    netsched_deferred_cancel(&m->deferred);
    netxid scheduler;
    netxid_from_str(&scheduler, NETSCHED_DEFAULT_NAME);
    const mmfw_defer_fn defer = defer_fn.load();
    m->deferred = (defer ? defer : netsched_defer)(&scheduler, 2000, display_recheck, m, nullptr);
    // Without a scheduled call the next change must schedule one.
    if (!m->deferred)
        m->pending.store(0);
}

// ---------------------------------------------------------------------------
// Screens through the desktop's portal (Wayland)

// A portal screen's id: the portal's own stream id where it gives one, else
// the stream's place in the answer, so that a restored session lists the
// same screens under the same ids.
netxid screencast_id(const mmfw_screencast_stream* stream, size_t index)
{
    char text[300];
    if (stream && !stream->id.empty())
        std::snprintf(text, sizeof text, "screencast.%s", stream->id.c_str());
    else
        std::snprintf(text, sizeof text, "screencast.%zu", index);
    netxid id;
    digest_text(&id, text);
    return id;
}

void screencast_removed(const netxid& id)
{
    mmfw_device_record r;
    mmfw_device_record_init(&r);
    r.id = id;
    r.api = MMFW_VAPI_PIPEWIRE;
    emit(MMFW_EVENT_DISPLAY_REMOVED, r, MMFW_DEVICE_DISPLAY_SIZE);
}

// The screens of a session are gone: every listed one is announced removed.
// Without a listed one the first screen the session would have given is,
// so that a refused or unanswered portal still tells the listeners that
// there is no screen.
void screencast_gone(monitor_state* m)
{
    std::lock_guard<std::mutex> guard(m->enum_lock);
    if (m->display_ids.empty())
        m->display_ids.push_back(screencast_id(nullptr, 0));
    for (const netxid& id : m->display_ids)
        screencast_removed(id);
    m->display_ids.clear();
}

void screencast_done(void* context, const mmfw_screencast_result& result)
{
    auto* m = static_cast<monitor_state*>(context);
    m->enumerations.fetch_add(1);
    if (result.status != MMFW_SCREENCAST_GRANTED) {
        screencast_gone(m);
    } else {
        {
            std::lock_guard<std::mutex> guard(screencast_lock);
            if (!result.restore_token.empty())
                screencast_token = result.restore_token;
        }
        std::lock_guard<std::mutex> guard(m->enum_lock);
        for (size_t i = 0; i < result.streams.size(); ++i) {
            const mmfw_screencast_stream& st = result.streams[i];
            mmfw_device_record r;
            mmfw_device_record_init(&r);
            r.fd = result.fd;
            r.id = screencast_id(&st, i);
            char name[64], node[16];
            std::snprintf(name, sizeof name, "Screen %zu", i + 1);
            std::snprintf(node, sizeof node, "%u", st.node);
            mmfw_text_block_set(&r.name, name, 0);
            mmfw_text_block_set(&r.device, node, 0);
            r.api = MMFW_VAPI_PIPEWIRE;
            // The portal tells no refresh rate: 60/1, as for a screen
            // whose rate is unknown.
            r.video.mode = {st.width, st.height, 60, 1};
            m->display_ids.push_back(r.id);
            emit(MMFW_EVENT_DISPLAY_ADDED, r, MMFW_DEVICE_DISPLAY_SIZE);
        }
    }
    m->first_pass.store(0);
}

gboolean screencast_end_idle(gpointer context)
{
    auto* m = static_cast<monitor_state*>(context);
    mmfw_screencast_end(&m->screencast);
    return G_SOURCE_REMOVE;
}

// The user stopped sharing: the screens are gone, and with them the
// session and its PipeWire remote (ended outside the portal's callback).
void screencast_closed(void* context)
{
    auto* m = static_cast<monitor_state*>(context);
    screencast_gone(m);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, screencast_end_idle, m, nullptr);
    g_source_attach(idle, m->context);
    g_source_unref(idle);
}

void screencast_begin(monitor_state* m)
{
    mmfw_screencast_options options;
    {
        std::lock_guard<std::mutex> guard(screencast_lock);
        options = screencast_options;
        if (!screencast_token.empty())
            options.restore_token = screencast_token;
    }
    m->screencast = mmfw_screencast_start(options, {screencast_done, screencast_closed, m});
}

// ---------------------------------------------------------------------------
// Devices

std::string structure_text(const GstStructure* s, const char* field)
{
    if (!s || !gst_structure_has_field(s, field))
        return "";
    if (gst_structure_get_field_type(s, field) == G_TYPE_STRING)
        return gst_structure_get_string(s, field);
    gchar* text = gst_value_serialize(gst_structure_get_value(s, field));
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

bool is_pulse_device(GstDevice* device)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name") != nullptr;
}

void audio_device(monitor_state*, GstDevice* device, bool added, const char* name)
{
    if (!is_pulse_device(device))
        return;
    gchar* internal = nullptr;
    g_object_get(device, "internal-name", &internal, nullptr);
    std::string id_text = internal ? internal : "";
    g_free(internal);
    if (id_text.empty())
        return;
    mmfw_device_record r;
    mmfw_device_record_init(&r);
    r.audio = {};
    r.audio.index = -1;
    digest_text(&r.id, id_text.c_str());
    r.api = MMFW_AAPI_PULSE;
    if (!added) {
        emit(MMFW_EVENT_AUDIO_REMOVED, r, MMFW_DEVICE_AUDIO_SIZE);
        return;
    }
    GstStructure* props = gst_device_get_properties(device);
    if (structure_text(props, "device.class") == "monitor")
        r.flags |= MMFW_DEVICE_LOOPBACK;
    gboolean is_default = FALSE;
    if (props && gst_structure_get_boolean(props, "is-default", &is_default) && is_default)
        r.flags |= MMFW_DEVICE_DEFAULT;
    if (props)
        gst_structure_free(props);
    mmfw_text_block_set(&r.name, name, 0);
    mmfw_text_block_set(&r.device, id_text.c_str(), 0);
    GstCaps* caps = gst_device_get_caps(device);
    r.audio.format = mmfw_caps_audio_format(caps);
    if (caps)
        gst_caps_unref(caps);
    r.audio.object = device;
    emit(MMFW_EVENT_AUDIO_ADDED, r, MMFW_DEVICE_AUDIO_SIZE);
}

void video_device(GstDevice* device, bool added, const char* name)
{
    if (!*name)
        return;
    mmfw_device_record r;
    mmfw_device_record_init(&r);
    digest_text(&r.id, name);
    if (!added) {
        emit(MMFW_EVENT_VIDEO_REMOVED, r, MMFW_DEVICE_VIDEO_SIZE);
        return;
    }
    mmfw_text_block_set(&r.name, name, 0);
    r.video.device = reinterpret_cast<uint64_t>(device);
    emit(MMFW_EVENT_VIDEO_ADDED, r, MMFW_DEVICE_VIDEO_SIZE);
}

void on_device(monitor_state* m, GstDevice* device, bool added)
{
    gchar* display = gst_device_get_display_name(device);
    char name[1024];
    if (display && *display)
        std::snprintf(name, sizeof name, "%s", display);
    else
        std::snprintf(name, sizeof name, "device %p", static_cast<void*>(device));
    g_free(display);
    GstCaps* caps = gst_device_get_caps(device);
    gchar* klass = gst_device_get_device_class(device);
    gchar* caps_text = caps ? gst_caps_to_string(caps) : nullptr;
    if (caps_text && klass) {
        bool audio = g_str_has_prefix(caps_text, "audio/x-raw") && std::strstr(klass, "Audio/Source");
        bool video = g_str_has_prefix(caps_text, "video/x-raw") && std::strstr(klass, "Video/Source");
        if (audio && (m->filter.media & 1) && (m->filter.kind & 1))
            audio_device(m, device, added, name);
        else if (video && (m->filter.media & 2) && (m->filter.kind & 1))
            video_device(device, added, name);
    }
    g_free(caps_text);
    g_free(klass);
    if (caps)
        gst_caps_unref(caps);
}

gboolean bus_watch(GstBus*, GstMessage* message, gpointer data)
{
    auto* m = static_cast<monitor_state*>(data);
    GstDevice* device = nullptr;
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_DEVICE_ADDED:
        gst_message_parse_device_added(message, &device);
        on_device(m, device, true);
        break;
    case GST_MESSAGE_DEVICE_REMOVED:
        gst_message_parse_device_removed(message, &device);
        on_device(m, device, false);
        break;
    case GST_MESSAGE_DEVICE_CHANGED: {
        GstDevice* old = nullptr;
        gst_message_parse_device_changed(message, &device, &old);
        on_device(m, old, false);
        on_device(m, device, true);
        if (old)
            gst_object_unref(old);
        break;
    }
    default:
        break;
    }
    if (device)
        gst_object_unref(device);
    return TRUE;
}

// The names of the set bits joined by "|", "none" for no bit, "unknown"
// after them when the value exceeds the known bits.
std::string bits_text(int32_t value, std::initializer_list<const char*> names)
{
    std::string out;
    int bit = 0;
    for (const char* n : names) {
        if (value & (1 << bit))
            out += (out.empty() ? "" : "|") + std::string(n);
        ++bit;
    }
    if (value >= (1 << bit))
        out += (out.empty() ? "" : "|") + std::string("unknown");
    return out.empty() ? "none" : out;
}

void cleanup(monitor_state* m, guint watch_id)
{
    m->first_pass.store(0);
    mmfw_screencast_end(&m->screencast);
    mmfw_x11_watch_stop(&m->watch);
    {
        std::lock_guard<std::mutex> guard(m->defer_lock);
        netsched_deferred_cancel(&m->deferred);
    }
    if (m->devices) {
        gst_device_monitor_stop(m->devices);
        if (watch_id) { // a source of the thread's own context
            GstBus* bus = gst_device_monitor_get_bus(m->devices);
            gst_bus_remove_watch(bus);
            gst_object_unref(bus);
        }
        gst_object_unref(m->devices);
        m->devices = nullptr;
    }
    mmfw_x11_close(&m->x);
}

// A monitor without filters starts every device provider of rank marginal
// or above. PipeWire's (GStreamer plug-in of PipeWire 0.3.65) hides
// PulseAudio's devices, which are the ones discovery takes (PipeWire's Pulse
// server lists the same sources), and frees its registry proxy twice when it
// stops: it is given no rank, so that no monitor starts it.
void leave_out_pipewire_devices()
{
    if (GstDeviceProviderFactory* f = gst_device_provider_factory_find("pipewiredeviceprovider")) {
        gst_plugin_feature_set_rank(GST_PLUGIN_FEATURE(f), GST_RANK_NONE);
        gst_object_unref(f);
    }
}

uint32_t discovery_thread(void* context[2])
{
    auto* m = static_cast<monitor_state*>(context[0]);
    g_main_context_push_thread_default(m->context);
    guint watch_id = 0;
    bool ok = m->loop != nullptr;
    if (ok && (m->filter.kind & 3)) {
        leave_out_pipewire_devices();
        m->devices = gst_device_monitor_new();
        ok = m->devices != nullptr;
        if (ok) {
            // Only the providers of the devices taken here (sources of the
            // media asked for) start: without a filter the monitor also
            // starts sink-only ones, such as Vulkan's, which opens a Vulkan
            // instance to list the graphics cards.
            if (m->filter.media & 1)
                gst_device_monitor_add_filter(m->devices, "Audio/Source", nullptr);
            if (m->filter.media & 2)
                gst_device_monitor_add_filter(m->devices, "Video/Source", nullptr);
            if (m->filter.option)
                gst_device_monitor_set_show_all_devices(m->devices, TRUE);
            std::string name = "enum-bus." + bits_text(m->filter.direction, {"source", "sink"}) + "." +
                               bits_text(m->filter.media, {"audio", "video"}) + "." +
                               bits_text(m->filter.kind, {"native", "screen", "virtual", "test"});
            GstBus* bus = gst_device_monitor_get_bus(m->devices);
            gst_object_set_name(GST_OBJECT(bus), name.c_str());
            watch_id = gst_bus_add_watch(bus, bus_watch, m);
            gst_object_unref(bus);
            ok = watch_id != 0 && gst_device_monitor_start(m->devices);
        }
    }
    bool asking = false; // the portal's answer ends the first pass
    if (ok && (m->filter.kind & 2)) {
        if (!mmfw_screencast_wanted(true)) // a Wayland session needs no X screen
            m->x = mmfw_x11_open();
        if (mmfw_screencast_wanted(m->x != nullptr)) {
            mmfw_x11_close(&m->x); // XWayland shows only part of the desktop
            screencast_begin(m);
            asking = true;
        } else if (m->x) {
            enumerate_displays(m);
            m->watch = mmfw_x11_watch_start(on_screen_change, m);
        }
    }
    if (ok) {
        if (!asking)
            m->first_pass.store(0);
        g_main_loop_run(m->loop);
    }
    cleanup(m, watch_id);
    g_main_context_pop_thread_default(m->context);
    return 0;
}

// Ends the discovery thread's main loop and joins the thread. The loop may
// not run yet: quitting it through its own context reaches it whenever it
// does; that quit is taken back after the join, so a later run of the same
// loop is not ended by it. False only when called on the discovery thread
// itself (from a callback of its loop), which cannot wait for its own end:
// the thread then runs on, with its state, until it returns.
bool quit_and_join(monitor_state* m)
{
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m->loop, nullptr);
    g_source_attach(quit, m->context);
    g_main_loop_quit(m->loop);
    // The loop ends at the quit and the thread then only takes its monitor
    // down, which on a slow or busy machine takes seconds: waited for,
    // since a thread left running keeps its state and no monitor could
    // start again in this process.
    const bool joined = netthread_join_patient(&m->thread, 3000, nullptr) == netresult_ok;
    if (joined)
        g_source_destroy(quit);
    else
        m->detached = true;
    g_source_unref(quit);
    return joined;
}

void free_state(monitor_state* m)
{
    if (m->loop)
        g_main_loop_unref(m->loop);
    if (m->context)
        g_main_context_unref(m->context);
    delete m;
}

// Clamps the start value into an int field of the first raw audio structure
// that has it.
int clamp_field(const GstCaps* caps, const char* field, int start)
{
    for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        if (!gst_structure_has_name(s, "audio/x-raw") || !gst_structure_has_field(s, field))
            continue;
        const GValue* v = gst_structure_get_value(s, field);
        if (G_VALUE_HOLDS_INT(v))
            return g_value_get_int(v);
        if (GST_VALUE_HOLDS_INT_RANGE(v))
            return CLAMP(start, gst_value_get_int_range_min(v), gst_value_get_int_range_max(v));
        return start;
    }
    return start;
}

// True when a raw audio structure lists this format.
bool caps_has_format(const GstCaps* caps, const char* format)
{
    for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        if (!gst_structure_has_name(s, "audio/x-raw"))
            continue;
        const GValue* v = gst_structure_get_value(s, "format");
        if (!v)
            continue;
        if (G_VALUE_HOLDS_STRING(v) && std::strcmp(g_value_get_string(v), format) == 0)
            return true;
        if (GST_VALUE_HOLDS_LIST(v))
            for (guint j = 0; j < gst_value_list_get_size(v); ++j) {
                const GValue* e = gst_value_list_get_value(v, j);
                if (G_VALUE_HOLDS_STRING(e) && std::strcmp(g_value_get_string(e), format) == 0)
                    return true;
            }
    }
    return false;
}

std::string first_format(const GstCaps* caps)
{
    for (guint i = 0; caps && i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        const GValue* v = gst_structure_has_name(s, "audio/x-raw") ? gst_structure_get_value(s, "format") : nullptr;
        if (v && G_VALUE_HOLDS_STRING(v))
            return g_value_get_string(v);
        if (v && GST_VALUE_HOLDS_LIST(v) && gst_value_list_get_size(v) > 0 &&
            G_VALUE_HOLDS_STRING(gst_value_list_get_value(v, 0)))
            return g_value_get_string(gst_value_list_get_value(v, 0));
    }
    return "";
}

} // namespace

mmfw_audio_format mmfw_caps_audio_format(const GstCaps* caps)
{
    mmfw_audio_format f{};
    f.rate = static_cast<uint32_t>(clamp_field(caps, "rate", 48000));
    f.channels = static_cast<uint8_t>(clamp_field(caps, "channels", 2));
    std::string text = "S16LE";
    if (!caps_has_format(caps, "S16LE")) {
        if (caps_has_format(caps, "F32LE"))
            text = "F32LE";
        else if (!first_format(caps).empty())
            text = first_format(caps);
    }
    unsigned bits = 0;
    for (char c : text) {
        if (c == '_')
            break;
        if (c >= '0' && c <= '9')
            bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    f.bits = static_cast<uint8_t>(bits ? bits : 16);
    f.order = text.find("LE") != std::string::npos ? NETAUDIO_ORDER_LE : NETAUDIO_ORDER_BE;
    f.letter = 'S';
    for (char c : text)
        if (c == 'U' || c == 'S' || c == 'F') {
            f.letter = static_cast<uint8_t>(c);
            break;
        }
    return f;
}

int mmfw_device_monitor_create(const mmfw_source_filter_head* filter)
{
    if (!filter)
        return netresult_failed;
    std::lock_guard<std::mutex> guard(state_lock);
    if (state)
        return netresult_failed;
    auto* m = new monitor_state{};
    m->filter = *filter;
    m->context = g_main_context_new();
    m->loop = g_main_loop_new(m->context, FALSE);
    if (netsignal_create_str(MMFW_DEVICE_SIGNAL) != netresult_ok) {
        free_state(m);
        return netresult_failed;
    }
    state = m;
    return netresult_ok;
}

int mmfw_device_monitor_start()
{
    monitor_state* m;
    {
        std::lock_guard<std::mutex> guard(state_lock);
        m = state;
    }
    if (!m || m->thread || m->detached)
        return netresult_failed;
    m->first_pass.store(1);
    if (netthread_start(&m->thread, discovery_thread, m, nullptr) != netresult_ok) {
        m->first_pass.store(0);
        return netresult_failed;
    }
    uint64_t start = nettime_mono_ms();
    while (m->first_pass.load() && nettime_mono_ms() - start <= 3000)
        g_usleep(100 * 1000);
    return netresult_ok;
}

void mmfw_device_monitor_destroy()
{
    monitor_state* m;
    {
        std::lock_guard<std::mutex> guard(state_lock);
        m = state;
        state = nullptr;
    }
    if (!m)
        return;
    netsignal_destroy(MMFW_DEVICE_SIGNAL);
    if (m->detached || (m->thread && !quit_and_join(m)))
        return; // the thread still runs: its state must stay
    free_state(m);
}

int mmfw_device_monitor_stop()
{
    monitor_state* m;
    {
        std::lock_guard<std::mutex> guard(state_lock);
        m = state;
    }
    if (!m || !m->thread)
        return 0;
    if (!quit_and_join(m))
        return netresult_failed;
    std::lock_guard<std::mutex> guard(m->enum_lock);
    m->display_ids.clear();
    return 1;
}

void mmfw_device_monitor_set_screencast(int cursor, const char* restore_token)
{
    std::lock_guard<std::mutex> guard(screencast_lock);
    screencast_options.cursor = cursor != 0;
    screencast_token = restore_token ? restore_token : "";
}

std::string mmfw_device_monitor_restore_token()
{
    std::lock_guard<std::mutex> guard(screencast_lock);
    return screencast_token;
}

void mmfw_device_monitor_set_screencast_deadlines(uint32_t answer_ms, uint32_t dialog_ms)
{
    std::lock_guard<std::mutex> guard(screencast_lock);
    const mmfw_screencast_options defaults;
    screencast_options.answer_ms = answer_ms ? answer_ms : defaults.answer_ms;
    screencast_options.dialog_ms = dialog_ms ? dialog_ms : defaults.dialog_ms;
}

void mmfw_device_monitor_set_defer(mmfw_defer_fn fn)
{
    defer_fn.store(fn);
}

uint64_t mmfw_device_monitor_enumerations()
{
    std::lock_guard<std::mutex> guard(state_lock);
    return state ? state->enumerations.load() : 0;
}

bool mmfw_device_monitor_first_pass_done()
{
    std::lock_guard<std::mutex> guard(state_lock);
    return state && state->thread && state->first_pass.load() == 0;
}

uint64_t mmfw_device_monitor_changes()
{
    std::lock_guard<std::mutex> guard(state_lock);
    return state ? state->changes.load() : 0;
}
