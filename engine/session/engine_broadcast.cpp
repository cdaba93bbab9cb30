#include "engine_broadcast.h"

#include <cstring>

#include "deam_host.h"
#include "deam_service_control.h"
#include "engine.h"
#include "engine_binding.h"
#include "engine_local_media.h"
#include "engine_messages.h"
#include "engine_negotiation.h"
#include "engine_providers.h"
#include "local_media_settings.h"
#include "net/bind_service.h"
#include "runtime/netsignal.h"
#include "runtime/nettime.h"

namespace {

// A viewer's outgoing streams go with the broadcast. Left attached, the
// sending delivery service keeps them open towards that peer, which takes
// one stream of each kind: its next binding with this node would get none.
int detach_viewer(const netxid* channel, const netxid*, void* context)
{
    auto* engine = static_cast<engine_context*>(context);
    engine_address_set set{};
    if (binding_get_addresses(engine->bindings, channel, &set) == netresult_ok)
        profile_detach_streams(engine->profiles, &set);
    return 0;
}

} // namespace

netxid engine_broadcast_name(engine_context* engine)
{
    netxid name{};
    netxid_format(&name, "p2m.bnd.%08X.chnl", static_cast<unsigned>(engine->bindings->config.broadcast_count));
    return name;
}

int32_t engine_start_broadcast(engine_context* engine, const engine_address_set* set)
{
    engine_session_desc d{};
    d.kind = 2;
    d.addresses = *set;
    int32_t r = engine_current_source_name(engine, 1, d.text);
    if (r < 0)
        return r;
    engine_broadcast_source source;
    if (engine_broadcast_sources(engine, &source) != netresult_ok)
        return netresult_refused;
    local_media_settings* lms = local_media_settings_current.load();
    if (source.has_audio)
        local_media_settings_set_audio_format(lms, &source.audio);
    netvideo_mode mode{};
    if (engine_broadcast_video_mode(lms, &source.current, &source.stored, &mode) != netresult_ok)
        return netresult_refused;
    const netaudio_format audio = local_media_settings_audio_format(lms);
    r = engine_activate_bindings(engine, binding_mode_broadcast, 2, nullptr, &audio, &mode);
    if (r < 0)
        return r;
    // An active table of a point-to-point binding makes no broadcast: it
    // would be announced without channels to bind.
    if (r != netresult_ok && binding_table_mode(engine->bindings) != binding_mode_broadcast)
        return netresult_already;
    const bool activated = r == netresult_ok;
    d.addresses.address[engine_address_channel] = engine_broadcast_name(engine);
    if (engine_prepare_media(engine, 2, &d.addresses, nullptr, 0) < 0) {
        // Only the start that made the table takes it down again: a peer's
        // announcement that fails must not end the viewers already bound.
        if (activated)
            binding_table_deactivate(engine->bindings);
        return netresult_refused;
    }
    deam_post_command(p2p_bind_cmd_announce_code, &d, sizeof d);
    return netresult_ok;
}

void engine_on_broadcast_start(engine_context* engine, const engine_broadcast_request* request)
{
    engine_address_set set{};
    set.address[engine_address_channel] = request->name;
    set.address[engine_address_sequence] = request->sequence;
    const int32_t r = engine_start_broadcast(engine, &set);
    if (r < 0)
        engine_post_error(engine_event_error, engine_cmd_broadcast_start, r, "Failed on start broadcast", nullptr);
    else
        engine_post_event(engine_event_broadcast_started, request, sizeof *request);
}

void engine_on_broadcast_stop(engine_context* engine, const engine_broadcast_request* request)
{
    engine_session_desc d{};
    d.kind = 1;
    d.addresses.address[engine_address_channel] = engine_broadcast_name(engine);
    d.addresses.address[engine_address_sequence] = request->sequence;
    deam_post_command(p2p_bind_cmd_announce_end_code, &d, sizeof d);
    if (binding_table_mode(engine->bindings) == binding_mode_broadcast) {
        binding_table_walk_bound(engine->bindings, detach_viewer, engine);
        profile_stop_all(engine->profiles);
        binding_table_deactivate(engine->bindings);
        // The broadcast's stream registrations end with it: the sending
        // service would otherwise keep them until the next binding.
        netsignal_emit(&engine->media_signal, engine_media_forget_streams, nullptr, 0, 0, 0);
        engine_post_held_final(engine, nullptr);
    }
    engine_post_event(engine_event_broadcast_stopped, request, sizeof *request);
}

void engine_on_peer_announced(engine_context* engine, const void* record)
{
    if (binding_table_mode(engine->bindings) != binding_mode_broadcast)
        return;
    const auto* bytes = static_cast<const uint8_t*>(record);
    engine_address_set set{};
    std::memcpy(&set.address[engine_address_node], bytes, sizeof(netxid));
    std::memcpy(&set.address[engine_address_endpoint], bytes + sizeof(netxid), sizeof(netxid));
    netxid_format(&set.address[engine_address_sequence], "%s%016llx", "bnd.seq.",
                  static_cast<unsigned long long>(netseq_next()));
    engine_start_broadcast(engine, &set);
}
