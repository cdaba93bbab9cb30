// The runtime configuration: everything the core reads when it starts. The
// application fills `ZTConfig` at start-up and the windows change it before
// they restart the core; the daemon client reads it on its worker thread
// while a start runs. No lock: writers finish before they post the start.
// `ZTInitConfig` holds the time-server addresses published at bring-up.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_bitrate_policy.h"
#include "runtime/netmedia.h"
#include "services/evaluation.h"
#include "services/event_queue.h"
#include "services/media_records.h"

// "FD48624DC5EA4FFE8D3250FFDB875AFC": no source chosen.
extern const ZTRawName no_source_id;
// "4DD8585565C0473D9CBBEFABB2DA57AA": the system's default device.
extern const ZTRawName default_source_id;

// One network interface the start record names.
struct ZTInterfaceRecord {
    ZTNetAddress address_a;
    ZTNetAddress address_b;
    ZTNetAddress address_c;
    int32_t id = 0;
    std::string name;
    std::string description;
};

// One encoder of the codec table: the smallest and the largest format of its
// passed tests.
struct ZTAudioEncoderProfile {
    ZTRawName uuid{}; // the encoder's catalogue identifier
    uint64_t value_a = 0;
    uint64_t value_b = 0;
    netaudio_format minimum{};
    netaudio_format maximum{};
};

struct ZTVideoEncoderProfile {
    ZTRawName uuid{};
    uint64_t value_a = 0;
    uint64_t value_b = 0;
    netvideo_mode minimum{};
    netvideo_mode maximum{};
};

// Field-by-field copies, for callers that hold profiles by reference.
ZTAudioEncoderProfile copy_audio_encoder_profile(const ZTAudioEncoderProfile& profile);
ZTVideoEncoderProfile copy_video_encoder_profile(const ZTVideoEncoderProfile& profile);

// Columns of `ZTConfig::processing`.
enum ZTProcessingColumn : int { audio_provider_column = 0, audio_consumer_column, video_provider_column, video_consumer_column };

// A field that fills one of the start record's (deam_services_config.h,
// build_start_record) carries that field's name.
class ZTConfig : public std::enable_shared_from_this<ZTConfig> {
public:
    // Created with its defaults on the first call; std::bad_weak_ptr once it
    // was destroyed at exit.
    static std::shared_ptr<ZTConfig> instance();

    // Writes value into a column of `processing`: row 0 when it holds 0,
    // else row 1 when it holds 0, else nowhere. Writing the back-ends of a
    // column in order of preference thus keeps the first two.
    void write_processing(int column, int32_t value);

    std::vector<ZTInterfaceRecord> interfaces;
    int32_t audio_provider_pipe = 0;
    int32_t audio_consumer_pipe = 0;
    int32_t video_provider_pipe = 0;
    int32_t video_consumer_pipe = 0;
    int32_t processing[2][4] = {}; // rows 0 and 1 of the four columns
    uint16_t local_port = 0;
    uint16_t group_port = 0;
    int32_t interface_selector = -1;
    int32_t binding_table_value = 0;
    int32_t service_flags = 0;
    int32_t node_value = 2;
    int32_t node_flags = 0;
    ZTRawName user_id{};
    ZTRawName system_name{};
    ZTRawName instance_id{};
    ZTBuffer avatar;
    ZTRawName video_source_id = no_source_id;
    ZTRawName video_output_id = no_source_id;
    ZTRawName audio_source_id = no_source_id;
    ZTRawName audio_output_id = no_source_id;
    int32_t audio_reexport_mode = 0;
    int32_t video_profile_value = 0;
    int32_t video_source_kinds = 0;
    int32_t audio_source_kinds = 0;
    int32_t video_playback_value = 0;
    int32_t audio_playback_value = 0;
    uint8_t capture_pointer = 0;
    std::string screencast_token; // the screen-share portal's restore token (settings)
    uint8_t video_profile_flag2 = 0;
    int32_t video_profile_value2[2] = {0, 0};
    int32_t video_mode_class = 0;
    int32_t bitrate_policy = engine_bitrate_adaptive; // an engine_bitrate_policy_e
    int32_t second_mode_flag = 0;
    uint32_t playback_delay_ms = 0;
    uint8_t accept_at_once = 0;
    uint8_t engine_value = 0;
    // The application's own codec records, published at every start.
    std::vector<ZTAudioCodecDescriptor> audio_codecs_a;
    std::vector<ZTAudioCodecDescriptor> audio_codecs_b;
    std::vector<ZTVideoCodecDescriptor> video_codecs_a;
    std::vector<ZTVideoCodecDescriptor> video_codecs_b;
    std::vector<ZTAudioEncoderProfile> audio_encoder_profiles;
    std::vector<ZTVideoEncoderProfile> video_encoder_profiles;
    int32_t audio_encoder_index = -1;
    int32_t audio_decoder_index = -1;
    int32_t video_encoder_index = -1;
    int32_t video_decoder_index = -1;
    int32_t audio_class = 3;
    int32_t video_class = 3;
    int32_t streamer_role = 0;
    int32_t viewer_role = 0;
    int32_t binder_direction = 0;
    int32_t p2p_channels = 0;
    int32_t p2p_profile = -1;
    // broadcast_channels and broadcast_profile of the record while no
    // broadcast is set.
    int32_t idle_broadcast_channels = 0;
    int32_t idle_broadcast_profile = -1;
    int32_t broadcast_channels = 0; // 4, 8, 16 or 32 while a broadcast is set
    uint8_t pipewire_capture = 0;

private:
    ZTConfig() = default;
};

class ZTInitConfig : public std::enable_shared_from_this<ZTInitConfig> {
public:
    static std::shared_ptr<ZTInitConfig> instance();

    std::vector<std::string> synchro_addresses; // IPv4 address texts

private:
    ZTInitConfig() = default;
};
