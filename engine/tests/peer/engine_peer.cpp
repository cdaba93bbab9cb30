// The engine peer program: one copy of the core in the namespace it was
// started in, driven over stdin and stdout as the application's daemon
// client drives it. Commands:
//   start <service flags> [<node value> [fast [side]]]
//                           host, context, attributes, 0xA001; "started <state> <own identity hex>";
//                           the node value (the announce pace class) is the application's 2 unless
//                           given; 1 after it gives the node the fast timings of the peer program;
//                           side 1 (viewer) or 2 (streamer) runs the media engine (media role 1,
//                           test sources), the streamer accepting offers at once
//   bind <node hex> <endpoint hex>
//                           0x3400 kind 1 for the peer's "p2p.bnd.00000000.chnl"
//   unbind <node hex> <endpoint hex>
//                           0x3401 kind 0 for the same binding
//   online | offline | stop 0xA002, 0xA003, 0xA000; "<command> <state>"
//   mirror <width> <height> <fps>
//                           before start: frame stamps on (frame_stamp.h); the viewer's window
//                           takes that mode, the streamer captures a test source of it, and the
//                           video codecs' largest modes are raised to it where smaller
//   encoder | decoder       "encoder <width> <height> <properties>" of the playing x264enc,
//                           "decoder <properties>" of the playing avdec_h264
//   cpu                     "cpu <user+system ms> <monotonic us>" of this process
//   provider                "provider <frames> <median us>": capture to the provider's appsink
//   refrecv <port> <usual 0|1> <decoder properties>
//                           the reference receiver: RTP H.264 from udpsrc (4 MiB buffer) drawn
//                           by ximagesink at once (0), or through rtpjitterbuffer by the time
//                           stamps (1); "refrecv 0|-1"
//   refsend <host> <port> <width> <height> <fps> <encoder properties>
//                           the reference sender: a live ball test source in I420 through x264enc
//                           to rtph264pay and udpsink; "refsend 0|-1 <monotonic us at start>"
//   age                     the reliable channels' clock runs ahead (a killed peer times out fast)
//   quit                    full teardown
// Per-peer events come back as lines with the milliseconds since start:
//   event 8100|8101 <ms> <node identity hex>
//   event 8102 <ms> <node identity hex> <field name>
//   event 8103|8104 <ms> <node identity hex> <endpoint hex>
//   event 1101 <ms> <text>
//   event 1400..1405 <ms> <kind> <node identity hex>
//   event 140C <ms>         a consumer or provider started playing its stream
//   event 1408 <ms> <bits sent: audio video> <bits received: audio video> <received video WxH@fps>
// With stamps on, each drawn frame: "frame <captured> <received> <decoded> <drawn>" (us).
// The bind line carries the monotonic microseconds of its post: "bind 0 <us>".
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admission_fixture.h"
#include "binding_table.h"
#include "deam_host.h"
#include "deam_peer_registry.h"
#include "deam_service_control.h"
#include "engine.h"
#include "engine_channels.h"
#include "engine_control.h"
#include "engine_control_call.h"
#include "engine_codecs.h"
#include "engine_messages.h"
#include "frame_stamp.h"
#include "mmfw_device.h"
#include "mmfw_source.h"
#include "runtime/netblob.h"
#include "runtime/netruntime.h"
#include "peer/clock_ahead.h"
#include "runtime/netcallback.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"
#include "services_fixture.h"

namespace {

std::mutex out_lock;
uint64_t started_ms = nettime_mono_ms();

void emit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* fmt, ...)
{
    std::lock_guard<std::mutex> hold(out_lock);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

unsigned long long since_start() { return nettime_mono_ms() - started_ms; }

int on_event(const netqueue_entry* m, void**)
{
    const auto* p = static_cast<const uint8_t*>(m->payload);
    if ((m->type == 0x8100 || m->type == 0x8101) && m->length >= sizeof(deam_peer_pair)) {
        deam_peer_pair pair;
        std::memcpy(&pair, p, sizeof pair);
        emit("event %X %llu %s", m->type, since_start(), pair.node_identity.hex);
    } else if ((m->type == 0x8103 || m->type == 0x8104) && m->length >= sizeof(p2p_peer_record)) {
        p2p_peer_record r;
        std::memcpy(&r, p, sizeof r);
        emit("event %X %llu %s %s", m->type, since_start(), r.node_id.hex, r.endpoint_id.hex);
    } else if (m->type == 0x8102 && m->length >= sizeof(deam_peer_field)) {
        deam_peer_field f;
        std::memcpy(&f, p, sizeof f);
        emit("event 8102 %llu %s %s", since_start(), f.node_identity.hex, f.name.printable);
    } else if (m->type >= 0x1400 && m->type <= 0x1405 && m->length >= sizeof(engine_session_desc)) {
        engine_session_desc d;
        std::memcpy(&d, p, sizeof d);
        emit("event %X %llu %d %s", m->type, since_start(), d.kind, d.addresses.address[engine_address_node].hex);
    } else if (m->type == 0x140C) {
        emit("event 140C %llu", since_start());
    } else if (m->type == 0x1408 && m->length >= sizeof(binding_stats_event)) {
        binding_stats_event e;
        std::memcpy(&e, p, sizeof e);
        emit("event 1408 %llu %llu %llu %llu %llu %dx%d@%d", since_start(),
             static_cast<unsigned long long>(e.out_audio_bits), static_cast<unsigned long long>(e.out_video_bits),
             static_cast<unsigned long long>(e.in_audio_bits), static_cast<unsigned long long>(e.in_video_bits),
             static_cast<int>(e.in_video_local.width), static_cast<int>(e.in_video_local.height),
             static_cast<int>(e.in_video_local.rate_num));
    } else if (m->type == 0x1101 && m->length >= sizeof(engine_error_record)) {
        engine_error_record e;
        std::memcpy(&e, p, sizeof e);
        e.text[sizeof e.text - 1] = 0;
        emit("event 1101 %llu %s", since_start(), e.text);
    }
    return 0;
}

int32_t state()
{
    deam_context* c = deam_context_current.load();
    return c ? c->state.load() : -1;
}

// Posts a service control command and waits until it was handled.
void command(uint32_t code, const void* payload = nullptr, uint64_t length = 0)
{
    deam_context* c = deam_context_current.load();
    const uint64_t seq = c ? deam_post_command(code, payload, length) : 0;
    if (seq)
        nettopic_wait_delivered(&c->command_topic, seq);
}

void store_int(const char* key, uint32_t index, int32_t value)
{
    netblob_put(netruntime_blobs_replace(), key, index, 0, &value, sizeof value);
}

// The media choices the application stores on Linux: audio pipes 7, video
// on plain X.
void store_linux_choices()
{
    for (const char* key : {"frmwrk.aud.prov.pipe", "frmwrk.aud.cons.pipe"})
        store_int(key, 0, 7);
    store_int("frmwrk.vid.prov.pipe", 0, 9);
    store_int("frmwrk.vid.prov.proc", 0, 13);
    store_int("frmwrk.vid.prov.proc", 1, 1);
    store_int("frmwrk.vid.cons.pipe", 0, 9);
    store_int("frmwrk.vid.cons.proc", 0, 13);
    store_int("frmwrk.vid.cons.proc", 1, 1);
    store_int("frmwrk.vid.ftrs", 1, 0x68);
    store_int("frmwrk.vid.ftrs", 2, 0x6A);
    store_int("frmwrk.vid.ftrs", 13, 0x78);
}

// The media part of the start record: test sources, the default devices,
// the first codecs; the viewer receives, the streamer sends.
void fill_media(deam_services_config& r, int side)
{
    r.media_role = 1;
    r.audio.source_kinds = MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
    r.video.source_kinds = MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
    r.audio.encoder_index = r.video.encoder_index = -1;
    r.audio.decoder_index = r.video.decoder_index = -1;
    for (netxid* id : {&r.audio.capture_source, &r.video.capture_source, &r.audio.playback_device,
                       &r.video.playback_device})
        netxid_from_str(id, MMFW_DEFAULT_SOURCE_ID);
    r.send_mask = side == 2 ? 3 : 0;  // sound and picture
    r.receive_mask = side == 1 ? 3 : 0;
    r.accept_at_once = side == 2 ? 1 : 0;
    if (side == 1) {
        r.audio.playback_value = 0;
        r.video.playback_value = MMFW_SOURCE_VIRTUAL;
    }
}

// The sequence name of the last bind command; its unbind carries it again.
netxid last_sequence{};
// The mode of the mirror command; the viewer window's 640x360@30 without.
netvideo_mode mirror_mode{640, 360, 30, 1};
bool mirroring = false;

// The viewer's picture goes to a virtual video output of 640x360 at 30
// frames per second, the one the application adds for its window. 0 or the
// failing control's result.
int32_t add_viewer_window()
{
    void* words[2] = {engine_current.load(), nullptr};
    std::vector<uint8_t> request(8 + 2304, 0);  // the record as the control reads it
    const int32_t side = 1;
    std::memcpy(request.data(), &side, sizeof side);
    mmfw_device_record record;
    mmfw_device_record_init(&record);
    netxid_from_str(&record.id, "viewer.window");
    record.virt.mode = mirror_mode;
    record.fourcc = netfourcc("I420");
    const char* name = "Video window";
    std::memcpy(record.name.text, name, std::strlen(name));
    record.name.length = std::strlen(name);
    std::memcpy(request.data() + 8, &record, 2304);
    int32_t r = engine_on_control_call(0x542C, request.data(), request.size(), 0, 0, words);
    if (r < 0)
        return r;
    engine_media_id select{1, record.id};
    return engine_on_control_call(0x541E, &select, sizeof select, 0, 0, words);
}

engine_session_desc binding_of(int32_t kind, const char* node_hex, const char* endpoint_hex)
{
    engine_session_desc d{};
    d.kind = kind;
    netxid channel{}, node{}, endpoint{};
    if (kind == 1)
        netxid_format(&last_sequence, "%s%016llx", "bnd.seq.", static_cast<unsigned long long>(netseq_next()));
    const netxid sequence = last_sequence;
    netxid_from_str(&channel, "p2p.bnd.00000000.chnl");
    netxid_from_hex(node.raw, node_hex);
    netxid_from_hex(endpoint.raw, endpoint_hex);
    netxid_normalize(&node);
    netxid_normalize(&endpoint);
    engine_address_set_build(&d.addresses, &channel, &node, &endpoint, &sequence);
    return d;
}

// The streamer's capture source: a live moving-ball test source of the
// mirror mode in I420, selected. 0 or the failing step's result.
int32_t add_mirror_source()
{
    engine_context* e = engine_current.load();
    if (!e || !e->profiles || !e->profiles->video_registry)
        return -1;
    engine_media_id select{1, {}};
    netxid_from_str(&select.id, "bench.mirror.source");
    if (mmfw_source_registry_add_video_test(e->profiles->video_registry, MMFW_VAPI_SOFTWARE, &select.id, &mirror_mode,
                                            netfourcc("I420"), 18) != 0)
        return -1;
    void* words[2] = {e, nullptr};
    return engine_on_control_call(0x5417, &select, sizeof select, 0, 0, words);
}

// The largest mode of every video encoder (streamer) or decoder (viewer)
// raised to the mirror mode, written back as the application does (0x5441,
// 0x5446). 0 or the failing control's result.
int32_t raise_codec_limits(int side)
{
    const uint32_t direction = side == 2 ? NETCODEC_ENCODER : NETCODEC_DECODER;
    void* words[2] = {engine_current.load(), nullptr};
    for (uint32_t i = 0; i < netcodec_count(1, direction); ++i) {
        engine_descriptor_record r{};
        r.index = static_cast<int32_t>(i);
        if (netcodec_get_video(r.index, direction, r.video) != 0 || mmfw_codec_read<int32_t>(r.video, 0) == 0)
            continue;
        const netvideo_mode largest = mmfw_codec_read<netvideo_mode>(r.video, ENGINE_CODEC_VIDEO_LARGEST);
        if (largest.width >= mirror_mode.width && largest.height >= mirror_mode.height)
            continue;
        mmfw_codec_write<netvideo_mode>(r.video, ENGINE_CODEC_VIDEO_LARGEST_OVERRIDE, mirror_mode);
        const int32_t result = engine_on_control_call(side == 2 ? 0x5441 : 0x5446, &r, sizeof r, 0, 0, words);
        if (result != 0)
            return result;
    }
    return 0;
}

void start(uint32_t service_flags, int32_t node_value, bool fast, int side)
{
    if (side)
        engine_install();
    if (deam_start() != netresult_ok || deam_context_create() != netresult_ok) {
        emit("started -1");
        return;
    }
    netcallback_spec spec = netcallback_make<nettopic_callback>(on_event, nullptr);
    nettopic_subscribe(&deam_context_current.load()->event_topic, &spec);
    p2p_node_timing presence{};
    presence.peer_deadline_ms = 10000;
    const netstream_node_timing node = admission_fixture::fast_timing();
    deam_set_node_timing(&presence, fast ? &node : nullptr);
    deam_services_config r = services_fixture::record(service_flags);
    r.node_value = node_value;
    r.delivery_roles = 3;  // both delivery services, as the application runs them
    if (side) {
        store_linux_choices();
        fill_media(r, side);
    }
    if (services_fixture::refill_attributes(r) != 0) {
        emit("started -1");
        return;
    }
    command(deam_control_start, &r, sizeof r);
    if (side == 1 && (!engine_current.load() || add_viewer_window() < 0)) {
        emit("started -1");
        return;
    }
    if (side == 2 && mirroring && add_mirror_source() != 0) {
        emit("started -1");
        return;
    }
    if (mirroring && raise_codec_limits(side) != 0) {
        emit("started -1");
        return;
    }
    emit("started %d %s", state(), r.node.node_identity.hex);
}

// A reference pipeline of the benchmarks, playing; null when it failed.
GstElement* reference_start(const std::string& text)
{
    GError* error = nullptr;
    GstElement* p = gst_parse_launch(text.c_str(), &error);
    if (!p) {
        emit("reference refused: %s", error ? error->message : "?");
        g_clear_error(&error);
        return nullptr;
    }
    if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
        return nullptr;
    }
    return p;
}

std::vector<GstElement*> references;

// The text after the first `skip` words of a line, without its newline.
std::string rest_of(const char* line, int skip)
{
    std::string l = line;
    size_t at = 0;
    for (int i = 0; i < skip && at != std::string::npos; ++i) {
        at = l.find_first_not_of(' ', at);
        at = at == std::string::npos ? at : l.find(' ', at);
    }
    l = at == std::string::npos ? std::string() : l.substr(at);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    return l;
}

// The bench commands; false when the line is none of them.
bool bench_command(const std::string& c, const char* line)
{
    if (c == "mirror") {
        unsigned w = 0, h = 0, fps = 0;
        if (std::sscanf(line, "%*s %u %u %u", &w, &h, &fps) != 3)
            return false;
        mirror_mode = netvideo_mode{w, h, fps, 1};
        mirroring = true;
        framestamp::current().emit = [](const std::string& l) { emit("%s", l.c_str()); };
        framestamp::current().source_width = static_cast<int>(w);
        framestamp::install();
        emit("mirror 0");
    } else if (c == "encoder" || c == "decoder") {
        emit("%s%s", c.c_str(), framestamp::properties(c == "encoder").c_str());
    } else if (c == "provider") {
        emit("provider %s", framestamp::encoded_median().c_str());
    } else if (c == "cpu") {
        emit("cpu %llu %llu", framestamp::cpu_ms(), static_cast<unsigned long long>(framestamp::now_us()));
    } else if (c == "refrecv") {
        int port = 0, usual = 0;
        if (std::sscanf(line, "%*s %d %d", &port, &usual) != 2)
            return false;
        framestamp::install();
        // 1: a jitter buffer of GStreamer's default 200 ms and a sink that
        // draws by the time stamps, as a usual RTP receiver.
        const std::string text =
            "udpsrc port=" + std::to_string(port) +
            " buffer-size=4194304 caps=\"application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,"
            "payload=96\" ! " + (usual ? "rtpjitterbuffer ! " : "") + "rtph264depay ! h264parse ! avdec_h264" +
            rest_of(line, 3) + " ! videoconvert ! ximagesink qos=false max-lateness=-1 sync=" +
            (usual ? "true" : "false");
        GstElement* p = reference_start(text);
        if (p)
            references.push_back(p);
        emit("refrecv %d", p ? 0 : -1);
    } else if (c == "refsend") {
        char host[64] = {};
        unsigned port = 0, w = 0, h = 0, fps = 0;
        if (std::sscanf(line, "%*s %63s %u %u %u %u", host, &port, &w, &h, &fps) != 5)
            return false;
        framestamp::install();
        const std::string text = "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=" +
                                 std::to_string(w) + ",height=" + std::to_string(h) + ",framerate=" +
                                 std::to_string(fps) + "/1 ! x264enc" + rest_of(line, 6) +
                                 " ! rtph264pay config-interval=-1 pt=96 ! udpsink host=" + host +
                                 " port=" + std::to_string(port);
        const auto at = static_cast<unsigned long long>(framestamp::now_us());
        GstElement* p = reference_start(text);
        if (p)
            references.push_back(p);
        emit("refsend %d %llu", p ? 0 : -1, at);
    } else {
        return false;
    }
    return true;
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::optional<clockahead::Ticker> ticker;
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {};
        unsigned flags = 0;
        int node_value = 2, fast = 0, side = 0;
        if (std::sscanf(line, "%31s %x %d %d %d", cmd, &flags, &node_value, &fast, &side) < 1)
            continue;
        const std::string c = cmd;
        char node[80] = {}, endpoint[80] = {};
        if (c == "start") {
            start(flags, node_value, fast != 0, side);
        } else if ((c == "bind" || c == "unbind") && std::sscanf(line, "%*s %79s %79s", node, endpoint) == 2) {
            const engine_session_desc d = binding_of(c == "bind" ? 1 : 0, node, endpoint);
            const auto at = static_cast<unsigned long long>(framestamp::now_us());
            const uint64_t seq = deam_post_command(c == "bind" ? 0x3400 : 0x3401, &d, sizeof d);
            emit("%s %d %llu", cmd, seq ? 0 : -1, at);
        } else if (c == "online") {
            command(deam_control_online);
            emit("online %d %llu", state(), since_start());
        } else if (c == "offline") {
            deam_go_offline_sync();
            emit("offline %d", state());
        } else if (c == "stop") {
            deam_stop_services_sync();
            emit("stop %d", state());
        } else if (c == "age") {
            clockahead::offset_ms = 0;
            netstream_reliable_set_clock(clockahead::ahead_clock, nullptr);
            ticker.emplace();
            emit("aging");
        } else if (c == "quit") {
            break;
        } else {
            bench_command(c, line);
        }
    }
    for (GstElement* p : references) {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
    framestamp::release();
    ticker.reset();
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
    emit("quit");
    return 0;
}
