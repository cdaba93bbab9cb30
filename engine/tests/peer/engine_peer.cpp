// The engine peer program: one copy of the core in the namespace it was
// started in, driven over stdin and stdout as the application's daemon
// client drives it. Commands:
//   start <service flags> [<node value> [fast [side]]]
//                           host, context, attributes, deam_control_start; "started <state> <own identity hex>";
//                           the node value (the announce pace class) is the application's 2 unless
//                           given; 1 after it gives the node the fast timings of the peer program;
//                           side 1 (viewer) or 2 (streamer) runs the media engine (media role 1,
//                           test sources), the streamer accepting offers at once; the streamer's
//                           broadcast has 4 channels of profile 1 (768x432@30) unless
//                           "channels" and "profile" say otherwise
//   identity <node hex>     the node identity of the next start (a random one unless given): a copy
//                           started again after a kill is the same node; "identity 0"
//   user <name>             the user name ("node.userid.field") of the next start; "user 0"
//   system <name>           the system name of the next start ("zeltra.system" unless given; the
//                           application's copies are "velmora.system"); "system 0"
//   keys <dir>              before start: the node key of this copy is the one kept in <dir> for its
//                           identity, else the key the start makes is kept there, so that a copy
//                           started again with "identity" is the same node, key and all (its peers
//                           pin the key an identity came with); "keys 0"
//   rehello [<n> <ms>]      plays this copy's own bound hello again to every node it heard announce,
//                           as a recording would be played, n times (once unless given) ms apart;
//                           "rehello <hellos sent>"
//   replaced                "replaced <established peers let go of because their sessions had gone>"
//   again                   "again <checked hellos of established peers, each asked after at the core>"
//   refusals                "refusals <pinned ids> <hellos refused for their identity> <key records
//                           refused as replays> <sessions ended for their node id>"
//   presence <ms>           before start: the presence deadline of this copy (10000 unless given);
//                           "presence <ms>"
//   closes <ms>             the time of each closing state of this copy's reliable channels
//                           (30000 unless given); "closes <ms>"
//   rss                     "rss <resident kB>" of this process
//   heap                    "heap <resident kB> <threads> <malloc arenas> <malloc bytes in use>
//                           <malloc bytes from the system>" of this process
//   bitrate                 "bitrate <bits/s>": the video bit rate the providers' encoder was last set to
//   bind <node hex> <endpoint hex> [<binding channel name>]
//                           engine_cmd_bind kind 1 for the peer's channel ("p2p.bnd.00000000.chnl" unless given)
//   unbind <node hex> <endpoint hex>
//                           engine_cmd_unbind kind 0 for the last bound binding
//   channels <count>        the streamer started next broadcasts this many channels (4 unless given)
//   profile <0|1|2>         the broadcast profile of the streamer started next (1 unless given; 0
//                           follows the captured mode); "profile <n>"
//   broadcast | unbroadcast engine_cmd_broadcast_start, _stop with a sequence id of their own; "<command> 0|-1"
//   online | offline | stop deam_control_online, _offline, _stop; "<command> <state>"
//   mirror <width> <height> <fps>
//                           before start: frame stamps on (frame_stamp.h); the viewer's window
//                           takes that mode, the streamer captures a test source of it, and the
//                           video codecs' largest modes are raised to it where smaller
//   display <name>          before start: this copy's X display (DISPLAY); "display 0"
//   paint                   with mirror, before start: the streamer captures its X screen (the
//                           engine's screen source) where a painter (screen_painter.h) scrolls text
//                           and stamps each painting, 61 a second; "paint 0|-1"
//   properties encoder|decoder
//                           "encoder <width> <height> <properties>" of the playing x264enc,
//                           "decoder <properties>" of the playing avdec_h264
//   cpu                     "cpu <user+system ms> <monotonic us>" of this process
//   frames                  "frames <count> <monotonic us>": the video frames that reached this
//                           copy's ximagesinks so far (counted from the first "frames", which
//                           should come before start); after "count", the pictures that reached
//                           its consumers instead
//   count                   before start: the viewer receives without decoding: each video access
//                           unit its consumer takes in whole (out of the consumer's appsrc) is
//                           counted and dropped there, nothing is decoded or drawn; "count 0"
//   clock                   "clock <ms since start> <monotonic us>": event times made monotonic
//   firstencoded            "firstencoded <us>": when the first encoded video sample reached an appsink
//                           (monotonic, 0 before)
//   firsts                  "firsts <encoder added> <decoder added> <sink added> <first capture>
//                           <first encoded video> <first decoder input> <first decoded>
//                           <first frame into a sink> <decoder inputs by then>": the first of each
//                           step of a start (monotonic us, 0 before)
//   provider                "provider <frames> <median us>": capture to the provider's appsink
//   stages                  "stages <frames> <grabs> <grabbed> <passed> <into the encoder> <encoded>
//                           <into the appsink> <queued>": of a captured screen's frames that reached the
//                           provider's appsink since the last "stages", the medians from the
//                           painting to each step (us), and the screen's grabs meanwhile; last,
//                           the median of the buffers left in the consumer's appsrc as its video
//                           frames left it; then the video frames counted meanwhile into the
//                           live-rate element, out of it, into the encoder, out of it, and out of
//                           a consumer's appsrc
//   refrecv <port> <usual 0|1> <decoder properties>
//                           the reference receiver: RTP H.264 from udpsrc (4 MiB buffer) drawn
//                           by ximagesink at once (0), through rtpjitterbuffer by the time
//                           stamps (1), or by the arrival times 66 ms later (2: sync, ts-offset);
//                           "refrecv 0|-1"
//   refsend <host> <port> <width> <height> <fps> <encoder properties>
//                           the reference sender: a live ball test source in I420 (the X screen
//                           at <fps> after paint) through x264enc
//                           to rtph264pay and udpsink; "refsend 0|-1 <monotonic us at start>"
//   age                     the reliable channels' clock runs ahead (a killed peer times out fast)
//   window <width> <height> an X window on $DISPLAY, its id given to the engine with
//                           engine_control_video_output;
//                           "window <result> <X window id>"
//   source <width> <height> [<rate> [<pattern>]]
//                           a video test source of that mode (60 frames/s and videotestsrc pattern 0
//                           unless given) added to the capture registry and selected; "source <result>"
//   decoder <width> <height> <rate>
//                           the largest mode of every H.264 video decoder, written back with
//                           engine_control_decoder_write;
//                           "decoder <result> <entries written>"
//   caps                    "caps encoder|input|sink <W>x<H>@<num>/<den>" for each video encoder's
//                           input, each consumer's video input and video sink, "caps settled ..." for
//                           the settled receive mode (engine_control_receive_mode), then "caps end"
//   sessions                "sessions <live> <up> <held> <channels> <bound peers>": the stream core's
//                           live sessions, those of them whose peer is up (not reported gone), its
//                           sessions not yet freed (live or ended and waiting for their collector),
//                           the open channels and the binding service's peer sessions
//   closings                "closings <n>": the stream core's sessions that a peer's closing message
//                           ended
//   records                 "records <providers> <consumers> <pipelines> <bindings> <streams>": the
//                           engine's provider and consumer entries, the live pipelines, the binding
//                           records and the delivery services' streams
//   avatar <file>           after start: this copy's announced picture becomes the file's bytes, sent to
//                           every peer by the field command as the application's settings send it;
//                           "avatar 0|-1"
//   avatars <ms> <file>...  after start: a thread announces the files in turn, one every <ms> (0: each as
//                           soon as the last one's command was handled), a JPEG carrying a comment
//                           segment with the change's count after its start marker so that every change
//                           is new bytes; "avatars <files> 0|-1"; "avatars" alone stops it ("avatars 0 0")
//   quit                    full teardown
// Per-peer events come back as lines with the milliseconds since start:
//   event 8100|8101 <ms> <node identity hex>
//   event 8102 <ms> <node identity hex> <field name> [<value>]   (the value of node.userid.field)
//   event 8103|8104 <ms> <node identity hex> <endpoint hex>
//   event 190A <ms> <node identity hex> <endpoint hex>  a claim of that identity with another key refused
//   event 1100|1101|1102 <ms> <text>
//   event 1400..1407 <ms> <kind> <node identity hex> <binding channel name>
//   event 140C <ms>         a consumer or provider started playing its stream
//   event 1408 <ms> <bits sent: audio video> <bits received: audio video> <received video WxH@fps>
//   event 1409 <ms> <bound count> <bits sent: audio video> <broadcast video WxH@fps>
//   event 1411|1412 <ms>    this node's broadcast started or stopped
// With stamps on, each drawn frame: "frame <captured> <received> <decoded> <drawn> <pushed>" (us;
// pushed: out of the consumer's appsrc).
// The bind line carries the monotonic microseconds of its post: "bind 0 <us>".
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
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
#include "engine_commands.h"
#include "engine_broadcast.h"
#include "engine_codecs.h"
#include "engine_control.h"
#include "engine_control_call.h"
#include "engine_messages.h"
#include "frame_stamp.h"
#include "mmfw_device.h"
#include "mmfw_source.h"
#include "mmfw_source_registry.h"
#include "net/bind_service.h"
#include "net/channel.h"
#include "net/channel_reliable.h"
#include "net/binding_records.h"
#include "net/identity_pins.h"
#include "net/node.h"
#include "net/node_fields.h"
#include "net/node_service.h"
#include "net/peer.h"
#include "net/stream_core.h"
#include "net/stream_session.h"
#include "net/transport.h"
#include "peer/peer_program.h"
#include "peer/viewer_window.h"
#include "platform/memory.h"
#include "runtime/netblob.h"
#include "runtime/netcallback.h"
#include "runtime/nethandle.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"
#include "screen_painter.h"
#include "services_fixture.h"

#include <gst/gst.h>
#include <openssl/pem.h>

#include "delivery_recv.h"
#include "delivery_send.h"
#include "engine_codecs.h"
#include "mmfw_codec.h"
#include "mmfw_consumer.h"
#include "mmfw_events.h"
#include "mmfw_provider.h"
#include "mmfw_source_registry.h"
#include "profile_manager.h"

// Last: Xlib's macros would shadow names of the headers above.
#include <X11/Xlib.h>

namespace {

uint64_t started_ms = nettime_mono_ms();

using peerprogram::emit;

unsigned long long since_start() { return nettime_mono_ms() - started_ms; }

int on_event(const netqueue_entry* m, void**)
{
    const auto* p = static_cast<const uint8_t*>(m->payload);
    if ((m->type == deam_peer_event_announced || m->type == deam_peer_event_withdrawn) &&
        m->length >= sizeof(deam_peer_pair)) {
        deam_peer_pair pair;
        std::memcpy(&pair, p, sizeof pair);
        emit("event %X %llu %s", m->type, since_start(), pair.node_identity.hex);
    } else if ((m->type == deam_peer_event_endpoint_announced || m->type == deam_peer_event_endpoint_withdrawn ||
                m->type == p2p_event_identity_refused) &&
               m->length >= sizeof(p2p_peer_record)) {
        p2p_peer_record r;
        std::memcpy(&r, p, sizeof r);
        emit("event %X %llu %s %s", m->type, since_start(), r.node_id.hex, r.endpoint_id.hex);
    } else if (m->type == deam_peer_event_field && m->length >= sizeof(deam_peer_field)) {
        deam_peer_field f;
        std::memcpy(&f, p, sizeof f);
        std::string value;
        if (netxid_compare_str(f.name.raw, "node.userid.field") == 0)
            for (uint64_t i = 0; i < f.length && m->length >= sizeof f + i + 1 && p[sizeof f + i]; ++i)
                value += static_cast<char>(p[sizeof f + i] > 32 && p[sizeof f + i] < 127 ? p[sizeof f + i] : '?');
        emit("event 8102 %llu %s %s%s%s", since_start(), f.node_identity.hex, f.name.printable,
             value.empty() ? "" : " ", value.c_str());
    } else if (m->type >= engine_event_accepted && m->type <= engine_event_peer_broadcast_stopped &&
               m->length >= sizeof(engine_session_desc)) {
        engine_session_desc d;
        std::memcpy(&d, p, sizeof d);
        emit("event %X %llu %d %s %s", m->type, since_start(), d.kind, d.addresses.address[engine_address_node].hex,
             d.addresses.address[engine_address_channel].printable);
    } else if (m->type == engine_event_total_statistics && m->length >= sizeof(binding_totals_event)) {
        binding_totals_event t;
        std::memcpy(&t, p, sizeof t);
        emit("event 1409 %llu %llu %llu %llu %dx%d@%d", since_start(), static_cast<unsigned long long>(t.bound_count),
             static_cast<unsigned long long>(t.out_audio_bits), static_cast<unsigned long long>(t.out_video_bits),
             static_cast<int>(t.video_mode.width), static_cast<int>(t.video_mode.height),
             static_cast<int>(t.video_mode.rate_num));
    } else if (m->type == engine_event_broadcast_started || m->type == engine_event_broadcast_stopped) {
        emit("event %X %llu", m->type, since_start());
    } else if (m->type == engine_event_stream_started) {
        emit("event 140C %llu", since_start());
    } else if (m->type == engine_event_binding_statistics && m->length >= sizeof(binding_stats_event)) {
        binding_stats_event e;
        std::memcpy(&e, p, sizeof e);
        emit("event 1408 %llu %llu %llu %llu %llu %dx%d@%d", since_start(),
             static_cast<unsigned long long>(e.out_audio_bits), static_cast<unsigned long long>(e.out_video_bits),
             static_cast<unsigned long long>(e.in_audio_bits), static_cast<unsigned long long>(e.in_video_bits),
             static_cast<int>(e.in_video_local.width), static_cast<int>(e.in_video_local.height),
             static_cast<int>(e.in_video_local.rate_num));
    } else if ((m->type == engine_event_error || m->type == engine_event_start_failure ||
                m->type == engine_event_decoder_failure) &&
               m->length >= sizeof(engine_error_record)) {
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
// The broadcast profile of the next streamer start: 1 (768x432@30) unless
// set; 0 follows the captured mode up to 3840x2160@60, 2 is 1280x720@30.
int32_t broadcast_profile = 1;

// The media part of the start record: test sources, the default devices,
// the first codecs; the viewer receives, the streamer sends.
// The painted screen the streamer captures (paint command).
std::optional<screenpaint::painter> painting;

void fill_media(deam_services_config& r, int side)
{
    r.media_role = 1;
    r.audio.source_kinds = MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
    r.video.source_kinds = painting ? MMFW_SOURCE_SCREEN : MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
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
        r.broadcast_profile = broadcast_profile;
    }
    if (side == 1) {
        r.audio.playback_value = MMFW_SOURCE_VIRTUAL;
        r.video.playback_value = MMFW_SOURCE_VIRTUAL;
    }
}

// The sequence name of the last bind command; its unbind carries it again.
netxid last_sequence{};
// The mode of the mirror command; the viewer window's 640x360@30 without.
netvideo_mode mirror_mode{640, 360, 30, 1};
bool mirroring = false;

// A control call as the application's windows make it; -100 without an engine.
int32_t control(uint32_t code, const void* request, uint64_t length, void* answer = nullptr)
{
    void* words[2] = {engine_current.load(), nullptr};
    if (!words[0])
        return netresult_refused;
    return engine_on_control_call(code, request, length, reinterpret_cast<uint64_t>(answer), 0, words);
}

// The viewer's window: a plain X window on $DISPLAY, kept until quit.
Display* x_display = nullptr;
Window x_window = 0;

void open_window(unsigned width, unsigned height)
{
    int32_t r = netresult_refused;
    if (!x_display)
        x_display = XOpenDisplay(nullptr);
    if (x_display && !x_window && width && height) {
        x_window = XCreateSimpleWindow(x_display, DefaultRootWindow(x_display), 0, 0, width, height, 0, 0, 0);
        XMapWindow(x_display, x_window);
        XSync(x_display, False);
    }
    if (x_window) {
        engine_video_output output{};
        output.window = x_window;
        const int32_t rect[4] = {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
        std::memcpy(output.b, rect, sizeof rect);
        r = control(engine_control_video_output, &output, sizeof output);
    }
    if (r != netresult_ok) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "engine_peer: window: %s (DISPLAY=%s)\n",
                     !x_display  ? "the display did not open"
                     : !x_window ? "no window"
                                 : "the video output was refused (no engine?)",
                     display ? display : "unset");
    }
    emit("window %d %lu", r, static_cast<unsigned long>(x_window));
}

void close_window()
{
    if (x_display)
        XCloseDisplay(x_display);
    x_display = nullptr;
    x_window = 0;
}

// A video test source of the mode, added to the capture registry and
// selected as the application selects a source (engine_control_select_capture).
int32_t add_test_source(unsigned width, unsigned height, unsigned rate, int pattern)
{
    engine_context* e = engine_current.load();
    if (!e || !e->profiles->video_registry)
        return netresult_refused;
    engine_media_id select{1, {}};
    netxid_from_str(&select.id, "streamer.test.picture");
    const netvideo_mode mode{width, height, rate, 1};
    if (mmfw_source_registry_add_video_test(e->profiles->video_registry, MMFW_VAPI_SOFTWARE, &select.id, &mode,
                                            netfourcc("I420"), pattern) != 0)
        return netresult_refused;
    return control(engine_control_select_capture, &select, sizeof select);
}

// Writes the largest mode of every H.264 decoder of the catalogue back with
// engine_control_decoder_write, as the application's codec set-up does. The result of the last
// failing call or 0, and the count written.
int32_t limit_decoders(unsigned width, unsigned height, unsigned rate, int* written)
{
    *written = 0;
    const int32_t media = 1;
    engine_count_answer count{};
    int32_t r = control(engine_control_decoder_count, &media, sizeof media, &count);
    const uint32_t h264 = netfourcc("H264");
    for (uint64_t i = 0; r >= 0 && i < count.count; ++i) {
        const int32_t request[2] = {media, static_cast<int32_t>(i)};
        std::vector<uint8_t> record(8 + MMFW_CODEC_AUDIO_SIZE + MMFW_CODEC_VIDEO_SIZE, 0);
        if (control(engine_control_decoder_at, request, sizeof request, record.data()) < 0)
            continue;
        uint8_t* video = record.data() + 8 + MMFW_CODEC_AUDIO_SIZE;
        uint32_t in = 0;
        std::memcpy(&in, video + MMFW_CODEC_IN_FOURCC, sizeof in);
        if (in != h264)
            continue;
        const netvideo_mode limit{width, height, rate, 1};
        std::memcpy(video + ENGINE_CODEC_VIDEO_LARGEST_OVERRIDE, &limit, sizeof limit);
        r = control(engine_control_decoder_write, record.data(), record.size());
        *written += r >= 0;
    }
    return r;
}

void emit_caps(const char* what, GstCaps* caps)
{
    if (!caps)
        return;
    mmfw_event_caps c{};
    mmfw_event_caps_from(caps, &c);
    emit("caps %s %ux%u@%u/%u", what, c.width, c.height, c.rate_num, c.rate_den);
    gst_caps_unref(caps);
}

GstCaps* pad_caps(mmfw_element* element, const char* pad_name)
{
    if (!element || !element->element)
        return nullptr;
    GstPad* pad = gst_element_get_static_pad(element->element, pad_name);
    if (!pad)
        return nullptr;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    return caps;
}

// Calls fn(slot entry) for every entry of every slot of a slot table.
template <typename Entry, typename Fn>
void each_entry(nettable* slots, Fn fn)
{
    for (nettable_item* it = slots ? nettable_next(slots, nullptr, 1) : nullptr; it; it = nettable_next(slots, it, 1)) {
        nettable* entries = reinterpret_cast<profile_slot*>(it)->entries;
        for (nettable_item* e = nettable_next(entries, nullptr, 1); e; e = nettable_next(entries, e, 1))
            fn(reinterpret_cast<Entry*>(e));
    }
}

template <typename Object, typename Fn>
void with_pipeline(uint64_t handle, Fn fn)
{
    auto* object = handle ? static_cast<Object*>(nethandle_acquire(mmfw_pipeline_table(), handle)) : nullptr;
    if (!object)
        return;
    fn(object);
    nethandle_release(mmfw_pipeline_table(), handle);
}

void report_caps()
{
    if (engine_context* e = engine_current.load()) {
        each_entry<profile_entry>(e->profiles->slots, [](profile_entry* entry) {
            with_pipeline<mmfw_provider>(entry->provider.load(), [](mmfw_provider* p) {
                emit_caps("encoder", pad_caps(p->video_encoder, "sink"));
            });
        });
        each_entry<playback_entry>(e->playback->slots, [](playback_entry* entry) {
            with_pipeline<mmfw_consumer>(entry->consumer.load(), [](mmfw_consumer* c) {
                if (c->video.appsrc && c->video.appsrc->element) {
                    GstCaps* caps = nullptr;
                    g_object_get(c->video.appsrc->element, "caps", &caps, nullptr);
                    emit_caps("input", caps);
                }
                emit_caps("sink", pad_caps(c->video_sink, "sink"));
            });
        });
        netvideo_mode settled{};
        if (control(engine_control_receive_mode, nullptr, 0, &settled) == netresult_ok)
            emit("caps settled %ux%u@%u/%u", settled.width, settled.height, settled.rate_num, settled.rate_den);
    }
    emit("caps end");
}

// Live entries of a table of peers, each with a stream table.
template <typename Peer>
uint32_t streams_of(nettable* peers)
{
    uint32_t n = 0;
    for (nettable_item* it = peers ? nettable_next(peers, nullptr, 1) : nullptr; it; it = nettable_next(peers, it, 1))
        n += nettable_count(reinterpret_cast<Peer*>(it)->streams);
    return n;
}

void report_records()
{
    engine_context* e = engine_current.load();
    uint32_t pipelines = 0;
    if (nethandle_table* t = mmfw_pipeline_table())
        pipelines = static_cast<uint32_t>(nethandle_table_count(t));
    uint32_t streams = 0;
    if (deam_network_services* n = deam_network_services_current.load()) {
        if (n->send)
            streams += streams_of<delivery_send_peer>(n->send->peers);
        if (n->recv)
            streams += streams_of<delivery_recv_peer>(n->recv->peers);
    }
    emit("records %u %u %u %u %u", e ? profile_entry_count(e->profiles) : 0, e ? playback_entry_count(e->playback) : 0,
         pipelines, e ? nettable_count(e->bindings->records) : 0, streams);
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
    return engine_on_control_call(engine_control_select_capture, &select, sizeof select, 0, 0, words);
}

// The largest mode of every video encoder (streamer) or decoder (viewer)
// raised to the mirror mode, written back as the application does
// (engine_control_encoder_write, engine_control_decoder_write). 0 or the failing control's result.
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
        const uint32_t write = side == 2 ? engine_control_encoder_write : engine_control_decoder_write;
        const int32_t result = engine_on_control_call(write, &r, sizeof r, 0, 0, words);
        if (result != 0)
            return result;
    }
    return 0;
}

// The node identity of the next start; random when empty.
netxid fixed_identity{};
// The user name of the next start.
std::string user_name = "user.of.this.copy";
// The system name of the next start; the default one when empty.
std::string system_name;
// Where node keys are kept by identity (keys command); empty: nowhere.
std::string keys_dir;

std::string key_path(const netxid& identity)
{
    return keys_dir + "/" + identity.hex + ".pem";
}

// The key kept for the identity, handed to service control as the key of
// an earlier start of the same identity; false when none is kept.
bool take_kept_key(const netxid& identity)
{
    FILE* f = keys_dir.empty() ? nullptr : std::fopen(key_path(identity).c_str(), "r");
    if (!f)
        return false;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    deam_context* context = deam_context_current.load();
    netxid id = identity;
    netxid_normalize(&id);
    if (!key || !context || deam_peer_registry_create(&id, context->pins) != netresult_ok) {
        EVP_PKEY_free(key);
        return false;
    }
    context->node_key = key;
    context->started_identity = identity;
    return true;
}

void keep_key(const netxid& identity)
{
    deam_context* context = deam_context_current.load();
    FILE* f = keys_dir.empty() || !context || !context->node_key ? nullptr : std::fopen(key_path(identity).c_str(), "w");
    if (!f)
        return;
    PEM_write_PrivateKey(f, context->node_key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}
uint64_t presence_deadline_ms = 10000;

// A number of /proc/self/status (the line's scanf format), 0 when unreadable.
unsigned long status_value(const char* format)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    unsigned long value = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, format, &value) == 1)
            break;
    std::fclose(f);
    return value;
}

// Resident memory of this process in kB (VmRSS), 0 when unreadable.
unsigned long resident_kb() { return status_value("VmRSS: %lu kB"); }

// Threads of this process, 0 when unreadable.
unsigned long thread_count() { return status_value("Threads: %lu"); }

// malloc's own account: its arenas, the bytes in use and the bytes it holds
// from the system.
void report_heap()
{
    const netplatform_memory_state m = netplatform_memory_read();
    emit("heap %lu %lu %zu %zu %zu", resident_kb(), thread_count(), m.arenas, m.in_use_bytes, m.held_bytes);
}

// Items of a table, live or marked deleted and not yet freed.
uint32_t items_held(nettable* t)
{
    if (!t)
        return 0;
    nettable_lock(t);
    uint32_t n = nettable_count(t);
    for (nettable_item* it = t->gone_head; it; it = it->gone_next)
        ++n;
    nettable_unlock(t);
    return n;
}

// Calls fn with every transport of the running node.
template <typename Fn>
void each_transport(Fn fn)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return;
    nethandle_table* table = netstream_node_table();
    const uint64_t handle = core->node.load();
    if (auto* node = handle ? static_cast<netstream_node*>(nethandle_acquire(table, handle)) : nullptr) {
        nettable_each(node->transports, [&](nettable_item* it) {
            fn(netstream_transport_of(it));
            return true;
        });
        nethandle_release(table, handle);
    }
    netstream_core_release(core);
}

// Plays this copy's own bound hello again to every node its transports
// heard announce, established or not, as a recording of it would be played:
// the same bytes from the same socket. The hellos sent.
uint32_t replay_hellos()
{
    uint32_t sent = 0;
    each_transport([&](netstream_transport* t) {
        nettable_each(t->announced, [&](nettable_item* it) {
            const netstream_announced_node* a = netstream_announced_of(it);
            if (netstream_transport_post(t, a->address.address, a->address.port, t->bound_hello,
                                         t->bound_hello_length) == netresult_ok)
                ++sent;
            return true;
        });
    });
    return sent;
}

// Established peers the transports let go of because their sessions had gone.
uint64_t sessions_replaced()
{
    uint64_t n = 0;
    each_transport([&](netstream_transport* t) { n += t->handshake.sessions_replaced.load(); });
    return n;
}

// Checked hellos of established peers: each asked the core after the
// peer's session (node peer event 5).
uint64_t hellos_again()
{
    uint64_t n = 0;
    each_transport([&](netstream_transport* t) { n += t->handshake.hellos_again.load(); });
    return n;
}

void report_sessions()
{
    uint32_t live = 0, up = 0, held = 0, channels = 0, bind = 0;
    if (netstream_core* core = netstream_core_acquire()) {
        live = nettable_count(core->sessions);
        held = items_held(core->sessions);
        for (nettable_item* it = nettable_next(core->sessions, nullptr, 1); it;
             it = nettable_next(core->sessions, it, 1))
            up += (netstream_session_of(it)->flags.load() & NETSTREAM_SESSION_UP) ? 1 : 0;
        netstream_core_release(core);
    }
    if (nethandle_table* t = netstream_channel_table())
        channels = static_cast<uint32_t>(nethandle_table_count(t));
    if (deam_network_services* n = deam_network_services_current.load())
        bind = n->bind ? p2p_bind_session_count(n->bind) : 0;
    emit("sessions %u %u %u %u %u", live, up, held, channels, bind);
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
    presence.peer_deadline_ms = presence_deadline_ms;
    const netstream_node_timing node = admission_fixture::fast_timing();
    deam_set_node_timing(&presence, fast ? &node : nullptr);
    deam_services_config r = services_fixture::record(service_flags, user_name.c_str());
    if (!netxid_is_empty(fixed_identity.raw))
        r.node.node_identity = fixed_identity;
    if (!system_name.empty())
        netxid_from_str(&r.node.system_name, system_name.c_str());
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
    const bool kept = take_kept_key(r.node.node_identity);
    command(deam_control_start, &r, sizeof r);
    if (!kept)
        keep_key(r.node.node_identity);
    if (side == 1 && viewer_window::add(true, mirror_mode) < 0) {
        emit("started -1");
        return;
    }
    if (side == 2 && mirroring && !painting && add_mirror_source() != 0) {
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
    } else if (c == "frames") {
        framestamp::install();
        const framestamp::watch& w = framestamp::current();
        const uint64_t count = w.count_only.load() ? w.to_consumer.load() : w.to_sink.load();
        emit("frames %llu %llu", static_cast<unsigned long long>(count),
             static_cast<unsigned long long>(framestamp::now_us()));
    } else if (c == "count") {
        framestamp::current().count_only = true;
        framestamp::install();
        emit("count 0");
    } else if (c == "display") {
        char name[64] = {};
        if (std::sscanf(line, "%*s %63s", name) != 1)
            return false;
        setenv("DISPLAY", name, 1);
        emit("display 0");
    } else if (c == "paint") {
        painting.emplace();
        // 61 paintings a second, off the screen source's 60 grabs, so that
        // the stamps' age at the grabs drifts through all its values.
        const bool ok = painting->start(nullptr, std::chrono::microseconds(16393));
        if (!ok)
            painting.reset();
        emit("paint %d", ok ? 0 : -1);
    } else if (c == "properties") {
        char which[16] = {};
        std::sscanf(line, "%*s %15s", which);
        const std::string w = which;
        if (w != "encoder" && w != "decoder")
            return false;
        emit("%s%s", which, framestamp::properties(w == "encoder").c_str());
    } else if (c == "provider") {
        emit("provider %s", framestamp::encoded_median().c_str());
    } else if (c == "stages") {
        emit("stages %s", framestamp::stage_medians().c_str());
    } else if (c == "clock") {
        emit("clock %llu %llu", since_start(), static_cast<unsigned long long>(framestamp::now_us()));
    } else if (c == "firstencoded") {
        std::lock_guard<std::mutex> hold(framestamp::current().lock);
        emit("firstencoded %llu", static_cast<unsigned long long>(framestamp::current().first_encoded));
    } else if (c == "firsts") {
        framestamp::watch& w = framestamp::current();
        std::lock_guard<std::mutex> hold(w.lock);
        std::string line = "firsts";
        for (uint64_t v : {w.encoder_added, w.decoder_added, w.sink_added, w.first_capture, w.first_encoded,
                           w.first_input, w.first_decoded, w.first_to_sink, w.inputs_by_sink})
            line += " " + std::to_string(v);
        emit("%s", line.c_str());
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
            "payload=96\" ! " + (usual == 1 ? "rtpjitterbuffer ! " : "") +
            // 2: the sink's waits must not hold the socket's reader, or each
            // datagram is stamped when the previous picture was drawn and the
            // delay grows without bound; behind a queue they are read (and
            // stamped) as they arrive.
            (usual == 2 ? "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! " : "") + "rtph264depay ! h264parse ! avdec_h264" +
            rest_of(line, 3) + " ! videoconvert ! ximagesink qos=false max-lateness=-1 sync=" +
            (usual ? "true" : "false") + (usual == 2 ? " ts-offset=66000000" : "");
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
        const std::string source =
            painting ? "ximagesrc use-damage=false show-pointer=false ! video/x-raw,framerate=" + std::to_string(fps) +
                           "/1 ! videoconvert ! videoscale"
                     : std::string("videotestsrc is-live=true pattern=ball");
        const std::string text = source + " ! video/x-raw,format=I420,width=" + std::to_string(w) +
                                 ",height=" + std::to_string(h) + ",framerate=" + std::to_string(fps) +
                                 "/1 ! x264enc" + rest_of(line, 6) +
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


// The bytes of a file; empty when it cannot be read.
std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return in ? std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}) : std::vector<uint8_t>();
}

// Posts the field command replacing this copy's "node.avatar.field" and
// waits until the host has handled it. false when no host runs.
bool announce_avatar(const std::vector<uint8_t>& picture)
{
    deam_host* host = deam_host_current.load();
    if (!host || picture.empty() || picture.size() > DEAM_AVATAR_MAX)
        return false;
    std::vector<uint8_t> payload(sizeof(p2p_node_field_event) + picture.size());
    p2p_node_field_event head{};
    netxid_from_str(&head.name, node_avatar_field);
    head.length = picture.size();
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, picture.data(), picture.size());
    const uint64_t seq = deam_post_command(p2p_node_cmd_field, payload.data(), payload.size());
    return seq && nettopic_wait_delivered(&host->command_topic, seq) == netresult_ok;
}

// The picture with a comment segment (FF FE, length 10, the count) after
// the start marker of a JPEG; other bytes as they are.
std::vector<uint8_t> with_count(const std::vector<uint8_t>& picture, uint64_t count)
{
    if (picture.size() < 2 || picture[0] != 0xFF || picture[1] != 0xD8)
        return picture;
    std::vector<uint8_t> out(picture.begin(), picture.begin() + 2);
    const uint8_t head[4] = {0xFF, 0xFE, 0x00, 0x0A};
    out.insert(out.end(), head, head + 4);
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(count >> (8 * i)));
    out.insert(out.end(), picture.begin() + 2, picture.end());
    return out;
}

// The avatars command's thread, stopped by the next avatars command or quit.
struct avatar_cycle {
    std::thread worker;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;

    void stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        if (worker.joinable())
            worker.join();
        stopping = false;
    }

    void start(unsigned ms, std::vector<std::vector<uint8_t>> pictures)
    {
        worker = std::thread([this, ms, pictures = std::move(pictures)] {
            uint64_t count = 0;
            std::unique_lock<std::mutex> hold(lock);
            while (!stopping) {
                hold.unlock();
                announce_avatar(with_count(pictures[count % pictures.size()], count));
                ++count;
                hold.lock();
                wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stopping; });
            }
        });
    }
} avatars;

// "avatars <ms> <file>...": the files that could be read, 0 or -1.
void cycle_avatars(const char* line)
{
    avatars.stop();
    std::istringstream words(line);
    std::string word;
    unsigned ms = 0;
    words >> word >> ms;
    std::vector<std::vector<uint8_t>> pictures;
    bool named = false;
    while (words >> word) {
        named = true;
        if (std::vector<uint8_t> p = file_bytes(word); !p.empty() && p.size() + 12 <= DEAM_AVATAR_MAX)
            pictures.push_back(std::move(p));
    }
    if (!named) {
        emit("avatars 0 0");
        return;
    }
    if (pictures.empty() || !deam_host_current.load()) {
        emit("avatars 0 -1");
        return;
    }
    const size_t n = pictures.size();
    avatars.start(ms, std::move(pictures));
    emit("avatars %zu 0", n);
}
} // namespace

int main()
{
    // As the program does at its start.
    netplatform_memory_configure();
    peerprogram::run([&](const std::string& c, const char* line) {
        char cmd[32] = {};
        unsigned flags = 0;
        int node_value = 2, fast = 0, side = 0;
        std::sscanf(line, "%31s %x %d %d %d", cmd, &flags, &node_value, &fast, &side);
        char node[80] = {}, endpoint[80] = {}, channel[40] = {};
        unsigned width = 0;
        if (c == "start") {
            start(flags, node_value, fast != 0, side);
        } else if ((c == "bind" || c == "unbind") &&
                   std::sscanf(line, "%*s %79s %79s %39s", node, endpoint, channel) >= 2) {
            const engine_session_desc d = binding_of(c == "bind" ? 1 : 0, node, endpoint, channel);
            const auto at = static_cast<unsigned long long>(framestamp::now_us());
            const uint64_t seq = deam_post_command(c == "bind" ? engine_cmd_bind : engine_cmd_unbind, &d, sizeof d);
            emit("%s %d %llu", cmd, seq ? 0 : -1, at);
        } else if (c == "presence" && std::sscanf(line, "%*s %u", &width) == 1 && width > 0) {
            presence_deadline_ms = width;
            emit("presence %u", width);
        } else if (c == "closes" && std::sscanf(line, "%*s %u", &width) == 1 && width > 0) {
            netstream_reliable_set_close_ms_for_test(width);
            emit("closes %u", width);
        } else if (c == "identity" && std::sscanf(line, "%*s %79s", node) == 1) {
            netxid_from_hex(fixed_identity.raw, node);
            netxid_normalize(&fixed_identity);
            emit("identity 0");
        } else if (char dir[256] = {}; c == "keys" && std::sscanf(line, "%*s %255s", dir) == 1) {
            keys_dir = dir;
            emit("keys 0");
        } else if (c == "user" && std::sscanf(line, "%*s %79s", node) == 1) {
            user_name = node;
            emit("user 0");
        } else if (c == "system" && std::sscanf(line, "%*s %79s", node) == 1) {
            system_name = node;
            emit("system 0");
        } else if (c == "refusals") {
            deam_context* context = deam_context_current.load();
            netstream_identity_pins* pins = context ? context->pins : nullptr;
            uint64_t ended = 0;
            if (netstream_core* core = netstream_core_acquire()) {
                ended = core->refused_node_ids.load();
                netstream_core_release(core);
            }
            emit("refusals %llu %llu %llu %llu", static_cast<unsigned long long>(netstream_identity_pins_count(pins)),
                 static_cast<unsigned long long>(netstream_identity_pins_refused(pins)),
                 static_cast<unsigned long long>(netstream_identity_pins_replayed(pins)),
                 static_cast<unsigned long long>(ended));
        } else if (c == "avatar") {
            char path[1024] = {};
            const bool sent = std::sscanf(line, "%*s %1023s", path) == 1 && announce_avatar(file_bytes(path));
            emit("avatar %d", sent ? 0 : -1);
        } else if (c == "avatars") {
            cycle_avatars(line);
        } else if (c == "rss") {
            emit("rss %lu", resident_kb());
        } else if (c == "heap") {
            report_heap();
        } else if (c == "bitrate") {
            engine_context* e = engine_current.load();
            emit("bitrate %llu", static_cast<unsigned long long>(e ? e->profiles->video_bitrate.load() : 0));
        } else if (c == "advice") {
            // The bound viewers whose picture rate advice the shared encoder
            // may follow (valid), and of those the ones still answering.
            engine_context* e = engine_current.load();
            int valid = 0, answering = 0;
            if (e) {
                for (nettable_item* it = nettable_next(e->bindings->records, nullptr, 1); it;
                     it = nettable_next(e->bindings->records, it, 1)) {
                    auto* r = reinterpret_cast<engine_binding*>(it);
                    std::lock_guard<std::recursive_mutex> hold(e->bindings->lock);
                    for (int32_t cls : {1, 2})
                        if (r->state == binding_bound && r->advice[cls].valid) {
                            ++valid;
                            answering += binding_viewer_quiet_locked(r, cls) ? 0 : 1;
                            break;
                        }
                }
            }
            emit("advice %d %d", valid, answering);
        } else if (c == "channels" && std::sscanf(line, "%*s %u", &width) == 1) {
            broadcast_channel_count = static_cast<int32_t>(width);
            emit("channels %d", broadcast_channel_count);
        } else if (c == "profile" && std::sscanf(line, "%*s %u", &width) == 1 && width <= 2) {
            broadcast_profile = static_cast<int32_t>(width);
            emit("profile %d", broadcast_profile);
        } else if (c == "broadcast" || c == "unbroadcast") {
            engine_broadcast_request request{};
            request.sequence = new_sequence();
            const uint64_t seq =
                deam_post_command(c == "broadcast" ? engine_cmd_broadcast_start : engine_cmd_broadcast_stop, &request,
                                  sizeof request);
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
        } else if (c == "window") {
            unsigned width = 0, height = 0;
            std::sscanf(line, "%*s %u %u", &width, &height);
            open_window(width, height);
        } else if (c == "source") {
            unsigned width = 0, height = 0, rate = 60;
            int pattern = 0;
            std::sscanf(line, "%*s %u %u %u %d", &width, &height, &rate, &pattern);
            emit("source %d", add_test_source(width, height, rate, pattern));
        } else if (c == "decoder") {
            unsigned width = 0, height = 0, rate = 0;
            std::sscanf(line, "%*s %u %u %u", &width, &height, &rate);
            int written = 0;
            const int32_t r = limit_decoders(width, height, rate, &written);
            emit("decoder %d %d", r, written);
        } else if (c == "caps") {
            report_caps();
        } else if (c == "records") {
            report_records();
        } else if (c == "sessions") {
            report_sessions();
        } else if (c == "rehello") {
            unsigned rounds = 1, every_ms = 0;
            if (std::sscanf(line, "%*s %u %u", &rounds, &every_ms) < 1)
                rounds = 1;
            uint32_t sent = 0;
            for (unsigned i = 0; i < rounds; ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
                sent += replay_hellos();
            }
            emit("rehello %u", sent);
        } else if (c == "again") {
            emit("again %llu", static_cast<unsigned long long>(hellos_again()));
        } else if (c == "replaced") {
            emit("replaced %llu", static_cast<unsigned long long>(sessions_replaced()));
        } else if (c == "closings") {
            // Sessions that ended on the peer's closing message.
            uint64_t n = 0;
            if (netstream_core* core = netstream_core_acquire()) {
                n = core->closings_received.load();
                netstream_core_release(core);
            }
            emit("closings %llu", static_cast<unsigned long long>(n));
        } else {
            bench_command(c, line);
        }
    });
    avatars.stop();
    painting.reset();
    for (GstElement* p : references) {
        gst_element_set_state(p, GST_STATE_NULL);
        gst_object_unref(p);
    }
    framestamp::release();
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
    close_window();
    emit("quit");
    return 0;
}
