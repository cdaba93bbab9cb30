// Shared by the service control tests and the engine peer program: a start
// record as the application's daemon client writes it, and the attribute
// refill that precedes every services start.
#pragma once

#include <cstring>

#include "deam_host.h"
#include "deam_services_config.h"
#include "netcrypto/crypto.h"

namespace services_fixture {

// The application's record: bidirectional, send mask 2, receive mask 1,
// node flags 0x17, group port 60149, the given service flags, media role 0
// and no delivery (no engine in these tests), a random node identity.
inline deam_services_config record(uint32_t service_flags, const char* user = "user.of.this.copy")
{
    deam_services_config r{};
    r.binder_direction = 3;
    r.send_mask = 2;
    r.receive_mask = 1;
    r.node_flags = 0x17;
    r.delivery_roles = 0;
    r.media_role = 0;
    r.node_value = 2;
    r.service_flags = service_flags;
    r.node.group_port = 60149;
    netxid_from_str(&r.node.system_name, DEAM_DEFAULT_SYSTEM_NAME);
    netxid_from_str(&r.node.user_id, user);
    netcrypto_random_bytes(r.node.node_identity.raw, NETXID_SIZE);
    netxid_normalize(&r.node.node_identity);
    r.node.adapter_index = -1;
    r.node.binding_table_value = 3;
    r.media_init_arg1 = 2;
    r.p2p_channels = 1;
    r.p2p_profile = 2;
    r.broadcast_profile = 2;
    r.audio.reexport_mode = 256;
    r.audio.source_kinds = 1;
    r.audio.audio_class = 2;
    r.audio.playback_value = 4;
    r.audio.format = netaudio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    r.video.profile_value = 256;
    r.video.source_kinds = 4;
    r.video.video_class = 2;
    r.video.playback_value = 4;
    r.second_mode_flag = 1;
    return r;
}

// Clears the attribute list, reopens it, sets the four attributes of a
// services start and seals it. 0, or -1 when a step failed.
inline int refill_attributes(const deam_services_config& r, const char* status = "status.online.value")
{
    deam_host* host = deam_host_current.load();
    if (!host)
        return -1;
    deam_attributes_clear(host);
    host->sealed.store(0);
    const char* direction = "direction.bidirectional.value";
    if (deam_attribute_set("node.userid.field", r.node.user_id.raw, NETXID_SIZE) != 0 ||
        deam_attribute_set("node.binder.direction.field", direction, std::strlen(direction)) != 0 ||
        deam_attribute_set("node.status.field", status, std::strlen(status)) != 0)
        return -1;
    deam_attribute_set("node.avatar.field", "avatar", 6);
    return deam_attributes_seal();
}

} // namespace services_fixture
