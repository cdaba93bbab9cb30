// The services start record and the records derived from it.
//
// The application's daemon client posts deam_services_config (4456 bytes)
// with service control 0xA001. The services start keeps a copy and derives
// one record per service from it: engine_config for the media engine,
// deam_network_config for the network services, the node start record for
// the presence service, and the short argument records of the two delivery
// services and the binding service. They cross from one subsystem into
// another as bytes, so every offset below is part of the format. Integers
// are in host (little-endian) order; identifiers are full netxid records;
// bytes not named are zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine_bitrate_policy.h"
#include "runtime/nethost.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

typedef struct evp_pkey_st EVP_PKEY;
struct p2p_node_service_config;

#pragma pack(push, 1)

// 3632 bytes: the node block, handed to the presence service as it is.
struct deam_node_block {
    uint16_t group_port;          // group base port (60149)
    uint16_t second_port;         // the node's unicast port; 0 ephemeral
    uint8_t reserved0[6];
    netxid system_name;           // "zeltra.system" by default; never all zero
    netxid user_id;               // the user identifier; also "node.userid.field"; never all zero
    netxid node_identity;         // 32 random bytes per copy; a change renews key and peer registry
    uint8_t reserved2[2];
    int32_t adapter_index;        // -1: every interface the records allow
    nethost_adapter interfaces[16]; // interface records; unused ones zero
    int32_t binding_table_value;  // also engine_config.binding_table_value (3)
    int32_t reserved1;            // zero from the application
};

// 344 bytes: the audio part of the engine configuration.
struct deam_audio_part {
    int32_t reexport_mode;        // capture re-export mode (256)
    int32_t encoder_index;        // written only with a non-zero send mask
    int32_t source_kinds;         // source kind flags (1)
    netxid capture_source;        // selected capture source
    int32_t audio_class;          // quality value 1; first receiving delivery argument (2)
    int32_t decoder_index;        // written only with a non-zero receive mask
    int32_t playback_value;       // (4)
    netxid playback_device;       // selected playback device
    uint8_t reserved[24];
    netaudio_format format;       // 48000 Hz, 2 channels, 16 bits, "LE", 'S'
    uint8_t reserved1[4];
    uint64_t playback_delay_ns;   // the playback delay setting in ns
};

// 320 bytes: the video part of the engine configuration.
struct deam_video_part {
    int32_t profile_value;        // profile manager value, video side (256)
    int32_t encoder_index;        // written only with a non-zero send mask
    int32_t source_kinds;         // source kind flags (4 or 2)
    netxid capture_source;        // selected capture source
    int32_t video_class;          // quality value 2; second receiving delivery argument (2)
    int32_t decoder_index;        // written only with a non-zero receive mask
    int32_t playback_value;       // (4)
    netxid playback_device;       // selected playback device
    int32_t profile_flag1;        // profile manager value (one byte, zero-extended)
    int32_t profile_flag2;        // profile manager value (one byte, zero-extended)
    uint64_t profile_value2;      // profile manager value (0, or the two u32 6 and 1)
    uint64_t playback_delay_ns;   // the same value as the audio part's
};

// 4456 bytes: the payload of service control 0xA001.
struct deam_services_config {
    int32_t binder_direction;     // 1 outgoing, 2 incoming, 3 bidirectional
    int32_t send_mask;            // bit 0 sends in bindings it requests, bit 1 in those it accepts
    int32_t receive_mask;         // the same bits for receiving
    uint32_t node_flags;          // translated for the presence service (0x17)
    int32_t delivery_roles;       // 0x2 receiving delivery service, 0x1 sending one
    int32_t media_role;           // 1 media engine; 2 node mode 2 without engine; else node mode 1
    int32_t node_value;           // 1 and 3 pass, every other value becomes 2
    uint32_t service_flags;       // 0x2 "p2p.bnd.strm" required, 0x8 media delivery; 0x1, 0x4 refused
    deam_node_block node;         // offset 32
    uint8_t reserved0[64];        // offset 3664, carried into deam_network_config
    int32_t media_init_arg1;      // 3728: first argument of the media framework start (2)
    int32_t media_init_arg2;      // 3732: second argument (0)
    uint64_t node_value1;         // 3736: to the node start record 3648
    uint64_t node_value2;         // 3744: to the node start record 3656
    uint64_t reserved1;           // 3752
    int32_t p2p_channels;         // 3760: quality value 5, point-to-point channel count
    int32_t p2p_profile;          // 3764: quality value 6, point-to-point profile
    int32_t broadcast_channels;   // 3768: quality value 7, broadcast channel count (0, 4, 8, 16, 32)
    int32_t broadcast_profile;    // 3772: quality value 8, broadcast profile
    deam_audio_part audio;        // 3776
    deam_video_part video;        // 4120
    int32_t bitrate_policy;       // 4440: quality value 3, an engine_bitrate_policy_e
    int32_t second_mode_flag;     // 4444: quality value 4
    int32_t accept_at_once;       // 4448: accept incoming binds at once when non-zero
    int32_t engine_value;         // 4452: profile manager and negotiation value
};

// 696 bytes: the media engine's start record (media role 1 only).
struct engine_config {
    int32_t accept_at_once;       // deam_services_config 4448
    int32_t engine_value;         // 4452
    int32_t media_init_arg1;      // 3728
    int32_t media_init_arg2;      // 3732
    int32_t send_mask;            // 4
    int32_t receive_mask;         // 8
    deam_audio_part audio;        // 3776..4119
    deam_video_part video;        // 4120..4439
    int32_t binding_table_value;  // 3656
    int32_t reserved;
};

// 3776 bytes: what the network services start with; they keep a copy.
struct deam_network_config {
    int32_t send_mask;            // 4
    int32_t receive_mask;         // 8
    int32_t binder_direction;     // 0
    int32_t reserved0;
    deam_node_block node;         // 32..3663
    uint32_t node_flags;          // 12, untranslated
    int32_t delivery_roles;       // 16
    int32_t media_role;           // 20
    int32_t node_value;           // 24
    uint8_t reserved1[64];        // 3664..3727
    uint32_t service_flags;       // 28
    int32_t reserved2;
    uint64_t node_value1;         // 3736
    uint64_t node_value2;         // 3744
    uint64_t reserved3;           // 3752
    int32_t audio_class;          // 3924
    int32_t video_class;          // 4268
    EVP_PKEY* node_key;           // the node's RSA key pair, owned by the service control
};

// 3744 bytes: the presence service's start record.
struct deam_node_start_record {
    deam_node_block node;         // deam_network_config 16..3647
    uint32_t node_flags;          // translated (deam_node_flags_translate)
    int32_t node_mode;            // 2 when the media role is 2, else 1
    int32_t node_value;           // 1 or 3 as they are, else 2
    int32_t reserved0;
    uint64_t node_value1;         // deam_network_config 3736
    uint64_t node_value2;         // deam_network_config 3744
    uint8_t reserved1[64];
    EVP_PKEY* node_key;           // 3728
    uint32_t service_flags;       // 3736
    int32_t reserved2;
};

// The receiving delivery service's argument: the two classes.
struct deam_recv_delivery_args {
    int32_t audio_class;          // 3924
    int32_t video_class;          // 4268
};

// The sending delivery service's argument.
struct deam_send_delivery_args {
    int32_t send_mask;            // 4
};

// The binding service's argument: five int32.
struct deam_bind_service_args {
    int32_t binder_direction;     // 0
    int32_t send_mask;            // 4
    int32_t receive_mask;         // 8
    int32_t p2p_profile;          // the local media settings' point-to-point profile
    int32_t broadcast_profile;    // the local media settings' broadcast profile
};

#pragma pack(pop)

static_assert(sizeof(deam_node_block) == 3632, "node block layout");
static_assert(sizeof(deam_audio_part) == 344, "audio part layout");
static_assert(sizeof(deam_video_part) == 320, "video part layout");
static_assert(sizeof(deam_services_config) == 4456, "services start record layout");
static_assert(offsetof(deam_services_config, node) + offsetof(deam_node_block, node_identity) == 314, "identity");
static_assert(offsetof(deam_services_config, node) + offsetof(deam_node_block, interfaces) == 456, "interfaces");
static_assert(offsetof(deam_services_config, media_init_arg1) == 3728, "media arguments");
static_assert(offsetof(deam_services_config, audio) + offsetof(deam_audio_part, audio_class) == 3924, "audio class");
static_assert(offsetof(deam_services_config, audio) + offsetof(deam_audio_part, format) == 4096, "audio format");
static_assert(offsetof(deam_services_config, video) + offsetof(deam_video_part, video_class) == 4268, "video class");
static_assert(offsetof(deam_services_config, video) + offsetof(deam_video_part, playback_delay_ns) == 4432, "delay");
static_assert(sizeof(engine_config) == 696, "engine configuration layout");
static_assert(offsetof(engine_config, binding_table_value) == 688, "binding table value");
static_assert(sizeof(deam_network_config) == 3776, "network configuration layout");
static_assert(offsetof(deam_network_config, node_flags) == 3648, "network configuration node flags");
static_assert(offsetof(deam_network_config, service_flags) == 3728, "network configuration service flags");
static_assert(offsetof(deam_network_config, node_key) == 3768, "network configuration node key");
static_assert(sizeof(deam_node_start_record) == 3744, "node start record layout");
static_assert(offsetof(deam_node_start_record, node_value1) == 3648, "node start record values");
static_assert(offsetof(deam_node_start_record, node_key) == 3728, "node start record key");
static_assert(sizeof(deam_bind_service_args) == 20, "binding service arguments");

// Service flags.
constexpr uint32_t DEAM_SERVICE_BIND_STREAM = 0x2;   // peers must offer "p2p.bnd.strm"
constexpr uint32_t DEAM_SERVICE_DELIVERY = 0x8;      // media delivery
constexpr uint32_t DEAM_SERVICE_MSG_STREAM = 0x1;    // "p2p.msg.strm": refused
constexpr uint32_t DEAM_SERVICE_FTR_STREAM = 0x4;    // "p2p.ftr.strm": refused
// Delivery roles.
constexpr int32_t DEAM_DELIVERY_SEND = 0x1;
constexpr int32_t DEAM_DELIVERY_RECEIVE = 0x2;
// The application's system name when its own is empty.
constexpr const char* DEAM_DEFAULT_SYSTEM_NAME = "zeltra.system";

// The application's node flags and the flags the presence service sees:
// 0x01, 0x02, 0x10 and 0x20 are kept, 0x04 and 0x08 trade places, every
// other bit is dropped (0x17 becomes 0x1B).
uint32_t deam_node_flags_translate(uint32_t flags);

// Fills the derived records from a start record. Each zeroes its output
// first; out and record must not be null.
void deam_engine_config_build(engine_config* out, const deam_services_config* record);
void deam_network_config_build(deam_network_config* out, const deam_services_config* record, EVP_PKEY* node_key);
void deam_node_start_record_build(deam_node_start_record* out, const deam_network_config* config);
void deam_recv_delivery_args_build(deam_recv_delivery_args* out, const deam_network_config* config);
void deam_send_delivery_args_build(deam_send_delivery_args* out, const deam_network_config* config);
// The two profiles come from the local media settings.
void deam_bind_service_args_build(deam_bind_service_args* out, const deam_network_config* config, int32_t p2p_profile,
                                  int32_t broadcast_profile);

// The presence service's configuration for a node start record: the system
// name is the network key, the node identity both the stream core's node id
// and the instance id, the interface records the adapter list, the second
// port the unicast port, the translated flags the node flags; node mode 2
// gives 32-byte session keys, the node value is the announce class, the
// two node values the stream core's receive and send pool sizes, and the
// service flags' 0x1, 0x2 and 0x4 the required peer streams. The key is
// lent, not copied. netresult_ok; netresult_bad_argument for a null
// argument or an all-zero user identifier (the presence service checks the
// other names and the flags itself).
int32_t deam_node_service_config_build(p2p_node_service_config* out, const deam_node_start_record* record);
