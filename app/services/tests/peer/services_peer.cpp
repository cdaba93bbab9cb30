// One copy of the application's services in the namespace it was started
// in: the daemon client with its core, the notification centre and the
// channel binder, driven over stdin and stdout. Commands: "name TEXT",
// "direction N", "avatar BYTES", "start", "stop", "quit"; for a copy that
// runs the media engine with test sources: "media 1" (a viewer) or "media 2"
// (a streamer) before its start, then "bind" (the viewer binds channel 0 of
// the first peer it saw) and "unbind". Event lines: "appeared NAME|SUFFIX
// STATUS", "property NAME FIELD LENGTH", "gone NAME", "started", "stopped",
// "started-media <0|result>", "<slot> NAME KIND" for the binding slots,
// "statistics VIDEO_SENT VIDEO_RECEIVED" (bytes of the last second),
// "binder STATE CHANGES" after every binder call and "bind|unbind <0|1>"
// (1 when a command was posted). "age" runs the reliable channels' clock
// ahead (a lost peer's deadlines pass in a few real seconds), "unage" lets
// it run at the normal pace again from where it got to; both answer with
// their name.
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include "admission_fixture.h"
#include "deam_recorder.h"
#include "engine.h"
#include "mmfw_source.h"
#include "netcrypto/crypto.h"
#include "peer/clock_ahead.h"
#include "peer/viewer_window.h"
#include "runtime/nettime.h"
#include "services/binder.h"
#include "services/center_notify.h"
#include "services/properties.h"

namespace {

// How long the daemon client waits for the core to take a start command (and
// then the online one): a wait for a hang. Under the sanitizers a copy's
// start is work (keys, GStreamer, the media engine): about 18 s of which
// 11 s of processor time on a lightly loaded machine, so two minutes were
// outlasted at load 115 and the start was given up.
constexpr uint64_t START_WAIT_MS = 300000;

std::mutex out_lock;
// The binder belongs to the GUI thread; here the command loop and the
// centre's worker share it under this lock.
std::mutex binder_lock;
// 1 viewer, 2 streamer, 0 no media engine.
int media_side = 0;

void emit(const std::string& line)
{
    std::lock_guard<std::mutex> hold(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string word(std::string text)
{
    for (char& c : text)
        if (c == ' ')
            c = '_';
    return text.empty() ? "-" : text;
}

void emit_binder()
{
    auto binder = ZTBinder::instance();
    emit("binder " + std::to_string(binder->state) + " " + std::to_string(binder->change_count()));
}

ZTRawName channel_zero()
{
    return core_rig::raw("p2p.bnd.00000000.chnl");
}

class Printer : public IZTCenterNotify, public IZTDeam {
public:
    void node_appeared(ZTSession& s) override
    {
        emit("appeared " + word(s.display_name()) + "|" + word(s.display_suffix()) + " " + s.status());
    }
    void node_gone(ZTSession& s) override { emit("gone " + word(s.display_name())); }
    void node_property_changed(ZTSession& s, const uint8_t* field, const ZTBuffer& value) override
    {
        const std::string name(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), 32));
        emit("property " + word(s.display_name()) + " " + name + " " + std::to_string(value.payload.size()));
    }
    // As the main window does: a viewer's offer that the engine took is
    // bound on this side too, and a closed binding leaves the binder.
    void viewer_connected(ZTSession& s, const ZTMediaBindDescriptor& d) override
    {
        emit_binding("viewer_connected", s, d);
        if (d.kind != 2)
            return;
        std::lock_guard<std::mutex> hold(binder_lock);
        binder_open_channel(d.channel_name, d.peer_id, d.sequence_id, d.kind);
        binder_bind(d.channel_name);
        emit_binder();
    }
    void streamer_connected(ZTSession& s, const ZTMediaBindDescriptor& d) override
    {
        emit_binding("streamer_connected", s, d);
    }
    void channel_statistics(const ZTMediaChannelInfo& info) override
    {
        emit("statistics " + std::to_string(info.video_send_bytes) + " " + std::to_string(info.video_receive_bytes));
    }
    void bind_refused(ZTSession& s, const ZTMediaBindDescriptor& d) override { emit_binding("bind_refused", s, d); }
    void bind_failed(ZTSession& s, const ZTMediaBindDescriptor& d) override { emit_binding("bind_failed", s, d); }
    void bind_stopping(ZTSession& s, const ZTMediaBindDescriptor& d) override { emit_binding("bind_stopping", s, d); }
    void bind_closed(ZTSession& s, const ZTMediaBindDescriptor& d) override
    {
        emit_binding("bind_closed", s, d);
        std::lock_guard<std::mutex> hold(binder_lock);
        binder_unbind(d.channel_name, false);
        emit_binder();
    }
    void error_occurred(const std::string& text) override { emit("error " + word(text)); }
    void start_failed(const std::string& text) override { emit("start_failed " + word(text)); }
    void started() override
    {
        // The viewer's picture needs its window once the engine runs.
        if (media_side == 1)
            emit("started-media " + std::to_string(viewer_window::add()));
        emit("started");
    }
    void stopped() override { emit("stopped"); }

private:
    static void emit_binding(const char* slot, ZTSession& s, const ZTMediaBindDescriptor& d)
    {
        emit(std::string(slot) + " " + word(s.display_name()) + " " + std::to_string(d.kind));
    }
};

// The media part of the configuration: test sources and the default
// devices, the first codecs; a viewer receives sound and picture into its
// window, a streamer sends them and leaves the answer to its binder.
void configure_media(ZTConfig& c, int side)
{
    media_side = side;
    engine_install();
    p2p_node_timing presence{};
    presence.peer_deadline_ms = 10000;
    deam_set_node_timing(&presence, nullptr);
    c.video_codecs_a.clear();
    c.audio_source_kinds = c.video_source_kinds = MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
    c.audio_source_id = c.video_source_id = c.audio_output_id = c.video_output_id = default_source_id;
    c.audio_encoder_index = c.video_encoder_index = -1;
    c.audio_decoder_index = c.video_decoder_index = -1;
    c.streamer_role = side == 2 ? 3 : 0;
    c.viewer_role = side == 1 ? 3 : 0;
    c.accept_at_once = 0;
    if (side == 1) {
        c.audio_playback_value = 0;
        c.video_playback_value = MMFW_SOURCE_VIRTUAL;
    }
    // The back-ends of this platform: audio pipes 7, video on plain X.
    c.audio_provider_pipe = c.audio_consumer_pipe = 7;
    c.video_provider_pipe = c.video_consumer_pipe = 9;
    for (int column : {video_provider_column, video_consumer_column}) {
        c.processing[0][column] = 13;
        c.processing[1][column] = 1;
    }
    // The features the evaluation stores for them.
    property_set_int("frmwrk.vid.ftrs", 1, 0x68);
    property_set_int("frmwrk.vid.ftrs", 2, 0x6A);
    property_set_int("frmwrk.vid.ftrs", 13, 0x78);
}

// The viewer's binding of the first peer's channel 0, as the video window
// opens it.
void bind_first_peer(ZTCenterNotify& center)
{
    std::lock_guard<std::mutex> hold(binder_lock);
    const auto sessions = center.sessions();
    uint64_t handle = 0;
    if (!sessions.empty()) {
        char sequence[32];
        std::snprintf(sequence, sizeof sequence, "bnd.seq.%016llx", static_cast<unsigned long long>(netseq_next()));
        binder_open_channel(channel_zero(), sessions.front()->node_id(), core_rig::raw(sequence), 1);
        handle = binder_bind(channel_zero());
    }
    emit(std::string("bind ") + (handle ? "1" : "0"));
    emit_binder();
}

void unbind_channel_zero()
{
    std::lock_guard<std::mutex> hold(binder_lock);
    const uint64_t handle = binder_unbind(channel_zero(), true);
    emit(std::string("unbind ") + (handle ? "1" : "0"));
    emit_binder();
}

} // namespace

int main()
{
    // A peer has the presence service's own 30 s to complete: with 5 s, a
    // peer whose fields (a 100 KB avatar among them) took longer to arrive
    // on a busy machine was deleted and its exchange begun again, for ever,
    // and the copies never appeared at each other.
    const p2p_node_timing presence{30000, 100, 100, 100, 200};
    // Short timings, but for how long a node that announced itself, and a
    // peer, may take to get through the handshake (fast_timing keeps the
    // default minute). With 3 s, on a busy machine one copy dropped the
    // other half-way while that other finished its side: the pair was left
    // with a session on one side only until its keep-alive gave up, and the
    // next try was dropped the same way. A copy that stops or is killed is
    // gone by its sessions, not by this.
    const netstream_node_timing node = admission_fixture::fast_timing();
    deam_set_node_timing(&presence, &node);
    // A start makes the node's RSA key and brings the services (and a media
    // engine) up: on a busy machine the core took longer than the client's
    // 30 s, which gave the start up and left the copy silent. The tests wait
    // for a hang, so the copy's start does too.
    deam_client_set_start_wait_for_test(START_WAIT_MS);
    auto deam = ZTDeam::instance();
    deam_set_engine_ops(&core_rig::stand_in_engine);
    auto center = ZTCenterNotify::instance();
    auto printer = std::make_shared<Printer>();
    center->add_listener(printer);
    deam->add_listener(printer);
    auto config = ZTConfig::instance();
    core_rig::fill_config(*config);
    config->avatar = ZTBuffer();
    netcrypto_random_bytes(config->instance_id.data(), config->instance_id.size());

    std::optional<clockahead::Ticker> ticker;
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "name")
            config->user_id = core_rig::raw(argument);
        else if (command == "direction")
            config->binder_direction = std::stoi(argument);
        else if (command == "avatar")
            config->avatar = ZTBuffer(std::vector<uint8_t>(std::stoul(argument), 0x5A));
        else if (command == "start")
            deam->post_command(2);
        else if (command == "stop")
            deam->post_command(1);
        else if (command == "media")
            configure_media(*config, std::stoi(argument));
        else if (command == "bind")
            bind_first_peer(*center);
        else if (command == "unbind")
            unbind_channel_zero();
        else if (command == "age") {
            netstream_reliable_set_clock(clockahead::ahead_clock, nullptr);
            ticker.emplace();
            emit("age");
        } else if (command == "unage") {
            ticker.reset();
            emit("unage");
        } else if (command == "quit")
            break;
    }
    ticker.reset();
    deam->post_command(1);
    deam->queue().stop();
    center->remove_listener(printer);
    ZTDeamProcessing::instance()->finalize();
    deam->finalize();
    return 0;
}
