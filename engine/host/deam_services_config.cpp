/*
 * Turns one services start record into the records the engine and the network services start with,
 * by plain field copies and a few choices of value. engine_config comes straight from the start
 * record; deam_network_config must be built before the node start record and the three short
 * argument records, which read from it. Node flags travel raw until the node start record, where
 * they are translated once, and the presence service configuration is then built from that record.
 * No state is kept between calls.
 */
#include "deam_services_config.h"

#include <cstring>

#include "net/node_service.h"
#include "runtime/netresult.h"

uint32_t deam_node_flags_translate(uint32_t flags)
{
    uint32_t out = flags & (0x01 | 0x02 | 0x10 | 0x20);
    // Both tests read flags and not out, so the swap cannot feed on itself: 0x0C stays 0x0C, and
    // 0x04 gives 0x08. A second translation would swap the bits back.
    if (flags & 0x04)
        out |= 0x08;
    if (flags & 0x08)
        out |= 0x04;
    return out;
}

void deam_engine_config_build(engine_config* out, const deam_services_config* record)
{
    std::memset(out, 0, sizeof *out);
    out->accept_at_once = record->accept_at_once;
    out->engine_value = record->engine_value;
    out->media_init_arg1 = record->media_init_arg1;
    out->media_init_arg2 = record->media_init_arg2;
    out->send_mask = record->send_mask;
    out->receive_mask = record->receive_mask;
    out->audio = record->audio;
    out->video = record->video;
    out->binding_table_value = record->node.binding_table_value;
}

void deam_network_config_build(deam_network_config* out, const deam_services_config* record, EVP_PKEY* node_key)
{
    std::memset(out, 0, sizeof *out);
    out->send_mask = record->send_mask;
    out->receive_mask = record->receive_mask;
    out->binder_direction = record->binder_direction;
    out->node = record->node;
    out->node_flags = record->node_flags;
    out->delivery_roles = record->delivery_roles;
    out->media_role = record->media_role;
    out->node_value = record->node_value;
    // The reserved names do not match up: reserved0 of the start record lands in reserved1, and
    // its reserved1 in reserved3 below.
    std::memcpy(out->reserved1, record->reserved0, sizeof out->reserved1);
    out->service_flags = record->service_flags;
    out->node_value1 = record->node_value1;
    out->node_value2 = record->node_value2;
    out->reserved3 = record->reserved1;
    out->audio_class = record->audio.audio_class;
    out->video_class = record->video.video_class;
    out->node_key = node_key;
}

void deam_node_start_record_build(deam_node_start_record* out, const deam_network_config* config)
{
    std::memset(out, 0, sizeof *out);
    out->node = config->node;
    out->node_flags = deam_node_flags_translate(config->node_flags);
    out->node_mode = config->media_role == 2 ? 2 : 1;
    // Inputs 0, 1, 2 and 3 give 2, 1, 2 and 3.
    out->node_value = config->node_value == 1 || config->node_value == 3 ? config->node_value : 2;
    out->node_value1 = config->node_value1;
    out->node_value2 = config->node_value2;
    out->node_key = config->node_key;
    out->service_flags = config->service_flags;
}

void deam_recv_delivery_args_build(deam_recv_delivery_args* out, const deam_network_config* config)
{
    out->audio_class = config->audio_class;
    out->video_class = config->video_class;
}

void deam_send_delivery_args_build(deam_send_delivery_args* out, const deam_network_config* config)
{
    out->send_mask = config->send_mask;
}

void deam_bind_service_args_build(deam_bind_service_args* out, const deam_network_config* config, int32_t p2p_profile,
                                  int32_t broadcast_profile)
{
    out->binder_direction = config->binder_direction;
    out->send_mask = config->send_mask;
    out->receive_mask = config->receive_mask;
    out->p2p_profile = p2p_profile;
    out->broadcast_profile = broadcast_profile;
}

// The checks come before the first write, so a refused call leaves out as it was. On success the
// whole of out is replaced, callbacks included, so deam_attach_node_service has to run after this
// function.
int32_t deam_node_service_config_build(p2p_node_service_config* out, const deam_node_start_record* record)
{
    if (!out || !record || netxid_is_empty(record->node.user_id.raw))
        return netresult_bad_argument;
    const deam_node_block& n = record->node;
    *out = p2p_node_service_config{};
    netstream_node_config& c = out->node;
    c.group_base_port = n.group_port;
    c.unicast_port = n.second_port;
    c.network_key = n.system_name;
    c.node_id = n.node_identity;
    c.instance_id = n.node_identity;
    netxid_normalize(&c.network_key);
    netxid_normalize(&c.node_id);
    netxid_normalize(&c.instance_id);
    c.adapter_index = n.adapter_index;
    // interfaces holds 16 entries, so NETSTREAM_NODE_ADAPTERS must not exceed 16. A next pointer
    // carried over in a copied record would mean nothing here, so it is cleared.
    for (unsigned i = 0; i < NETSTREAM_NODE_ADAPTERS; ++i) {
        c.adapters[i] = n.interfaces[i];
        c.adapters[i].next = nullptr;
    }
    c.key_capability = record->node_mode == 2 ? 0x3 : 0x1;
    c.flags = record->node_flags;
    c.core_key_mode = record->node_mode;
    c.announce_class = record->node_value;
    c.receive_pool_size = record->node_value1;
    c.send_pool_size = record->node_value2;
    c.rsa_key = record->node_key;
    // Other service flags stop here: 0x0A, the bind stream and media delivery, leaves 0x02.
    out->streams = record->service_flags & (P2P_REQUIRE_BND | P2P_REQUIRE_MSG | P2P_REQUIRE_FTR);
    return netresult_ok;
}
