// The engine peer program: one copy of the core in the namespace it was
// started in, driven over stdin and stdout as the application's daemon
// client drives it. Commands:
//   start <service flags> [<node value> [fast [side]]]
//                           host, context, attributes, 0xA001; "started <state> <own identity hex>";
//                           the node value (the announce pace class) is the application's 2 unless
//                           given; 1 after it gives the node the fast timings of the peer program;
//                           side 1 (viewer) or 2 (streamer) runs the media engine (media role 1,
//                           test sources), the streamer accepting offers at once; the streamer's
//                           broadcast has 4 channels of profile 1 (768x432@30)
//   bind <node hex> <endpoint hex> [<binding channel name>]
//                           0x3400 kind 1 for the peer's channel ("p2p.bnd.00000000.chnl" unless given)
//   unbind <node hex> <endpoint hex>
//                           0x3401 kind 0 for the last bound binding
//   channels <count>        the streamer started next broadcasts this many channels (4 unless given)
//   source <width> <height> a video test source of that size (60 frames/s) captured from now on;
//                           "source <result>"
//   broadcast | unbroadcast 0x3404, 0x3405 with a sequence id of their own; "<command> 0|-1"
//   online | offline | stop 0xA002, 0xA003, 0xA000; "<command> <state>"
//   age                     the reliable channels' clock runs ahead (a killed peer times out fast)
//   quit                    full teardown
// Per-peer events come back as lines with the milliseconds since start:
//   event 8100|8101 <ms> <node identity hex>
//   event 8102 <ms> <node identity hex> <field name>
//   event 8103|8104 <ms> <node identity hex> <endpoint hex>
//   event 1100|1101 <ms> <text>
//   event 1400..1407 <ms> <kind> <node identity hex> <binding channel name>
//   event 140C <ms>         a consumer or provider started playing its stream
//   event 1408 <ms> <bits sent: audio video> <bits received: audio video> <received video WxH@fps>
//   event 1409 <ms> <bound count> <bits sent: audio video> <broadcast video WxH@fps>
//   event 1411|1412 <ms>    this node's broadcast started or stopped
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
#include "engine_broadcast.h"
#include "engine_channels.h"
#include "engine_control.h"
#include "engine_control_call.h"
#include "engine_messages.h"
#include "mmfw_device.h"
#include "mmfw_source.h"
#include "mmfw_source_registry.h"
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
    } else if (m->type >= 0x1400 && m->type <= 0x1407 && m->length >= sizeof(engine_session_desc)) {
        engine_session_desc d;
        std::memcpy(&d, p, sizeof d);
        emit("event %X %llu %d %s %s", m->type, since_start(), d.kind, d.addresses.address[engine_address_node].hex,
             d.addresses.address[engine_address_channel].printable);
    } else if (m->type == 0x1409 && m->length >= sizeof(binding_totals_event)) {
        binding_totals_event t;
        std::memcpy(&t, p, sizeof t);
        emit("event 1409 %llu %llu %llu %llu %dx%d@%d", since_start(), static_cast<unsigned long long>(t.bound_count),
             static_cast<unsigned long long>(t.out_audio_bits), static_cast<unsigned long long>(t.out_video_bits),
             static_cast<int>(t.video_mode.width), static_cast<int>(t.video_mode.height),
             static_cast<int>(t.video_mode.rate_num));
    } else if (m->type == 0x1411 || m->type == 0x1412) {
        emit("event %X %llu", m->type, since_start());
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
    } else if ((m->type == 0x1100 || m->type == 0x1101) && m->length >= sizeof(engine_error_record)) {
        engine_error_record e;
        std::memcpy(&e, p, sizeof e);
        e.text[sizeof e.text - 1] = 0;
        emit("event %X %llu %s", m->type, since_start(), e.text);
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

// The broadcast channel count of a streamer started next.
int32_t broadcast_channel_count = 4;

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
    if (side == 2) {
        r.broadcast_channels = broadcast_channel_count;
        r.broadcast_profile = 1;
    }
    if (side == 1) {
        r.audio.playback_value = 0;
        r.video.playback_value = MMFW_SOURCE_VIRTUAL;
    }
}

// The sequence name of the last bind command; its unbind carries it again.
netxid last_sequence{};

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
    record.virt.mode = netvideo_mode{640, 360, 30, 1};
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

// The binding channel of the last bind command; its unbind names it again.
netxid last_channel{};

netxid new_sequence()
{
    netxid sequence{};
    netxid_format(&sequence, "%s%016llx", "bnd.seq.", static_cast<unsigned long long>(netseq_next()));
    return sequence;
}

engine_session_desc binding_of(int32_t kind, const char* node_hex, const char* endpoint_hex, const char* channel_name)
{
    engine_session_desc d{};
    d.kind = kind;
    netxid node{}, endpoint{};
    if (kind == 1) {
        last_sequence = new_sequence();
        netxid_from_str(&last_channel, channel_name[0] ? channel_name : "p2p.bnd.00000000.chnl");
    }
    const netxid sequence = last_sequence;
    const netxid channel = last_channel;
    netxid_from_hex(node.raw, node_hex);
    netxid_from_hex(endpoint.raw, endpoint_hex);
    netxid_normalize(&node);
    netxid_normalize(&endpoint);
    engine_address_set_build(&d.addresses, &channel, &node, &endpoint, &sequence);
    return d;
}

// Adds a video test source of that size to the capture registry and
// selects it. 0 or the failing step's result.
int32_t add_capture_source(unsigned width, unsigned height)
{
    engine_context* e = engine_current.load();
    if (!e || !e->profiles->video_registry)
        return netresult_refused;
    netxid id{};
    netxid_format(&id, "test.source.%ux%u", width, height);
    const netvideo_mode mode{width, height, 60, 1};
    if (mmfw_source_registry_add_video_test(e->profiles->video_registry, MMFW_VAPI_SOFTWARE, &id, &mode,
                                            netfourcc("I420"), 0) != 0)
        return netresult_refused;
    void* words[2] = {e, nullptr};
    engine_media_id select{1, id};
    return engine_on_control_call(0x5417, &select, sizeof select, 0, 0, words);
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
    emit("started %d %s", state(), r.node.node_identity.hex);
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::optional<clockahead::Ticker> ticker;
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {};
        unsigned flags = 0;
        int node_value = 2, fast = 0, side = 0;
        if (std::sscanf(line, "%31s %x %d %d %d", cmd, &flags, &node_value, &fast, &side) < 1)
            continue;
        const std::string c = cmd;
        char node[80] = {}, endpoint[80] = {}, channel[40] = {};
        unsigned width = 0, height = 0;
        if (c == "start") {
            start(flags, node_value, fast != 0, side);
        } else if ((c == "bind" || c == "unbind") &&
                   std::sscanf(line, "%*s %79s %79s %39s", node, endpoint, channel) >= 2) {
            const engine_session_desc d = binding_of(c == "bind" ? 1 : 0, node, endpoint, channel);
            const uint64_t seq = deam_post_command(c == "bind" ? 0x3400 : 0x3401, &d, sizeof d);
            emit("%s %d", cmd, seq ? 0 : -1);
        } else if (c == "channels" && std::sscanf(line, "%*s %u", &width) == 1) {
            broadcast_channel_count = static_cast<int32_t>(width);
            emit("channels %d", broadcast_channel_count);
        } else if (c == "source" && std::sscanf(line, "%*s %u %u", &width, &height) == 2) {
            emit("source %d", add_capture_source(width, height));
        } else if (c == "broadcast" || c == "unbroadcast") {
            engine_broadcast_request request{};
            request.sequence = new_sequence();
            const uint64_t seq =
                deam_post_command(c == "broadcast" ? 0x3404 : 0x3405, &request, sizeof request);
            emit("%s %d", cmd, seq ? 0 : -1);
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
        }
    }
    ticker.reset();
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
    emit("quit");
    return 0;
}
