// The user's settings as the core takes them, and the one function that
// applies them: into the start record (`ZTConfig`), which the core reads at
// its next start, and to the running core what a change tells it. The
// settings (app/settings/) build the record from their file and call it
// after every save, the program's start included; this layer knows nothing
// of the file.
//
// Thread: the GUI thread (ZTConfig has no lock: runtime_config.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_bitrate_policy.h"
#include "services/runtime_config.h"

// Built from the settings (core_settings_of, app/settings/), which hold the
// defaults.
struct core_settings {
    ZTRawName user_id{};                  // the display name, zero-padded; all zero for none
    std::vector<uint8_t> avatar;          // the picture the node publishes (JPEG), or none
    bool capture_pointer = false;         // the pointer is drawn into the captured screen
    std::string screencast_token;         // the screen-share portal's restore token, or ""
    engine_bitrate_policy_e bitrate_policy = engine_bitrate_adaptive;
    ZTRawName audio_source_id{};          // the capture source ids the source registry knows
    ZTRawName video_source_id{};
    int32_t video_decoder_index = 0;      // the preferred decoder among the catalogue's
    uint32_t playback_delay_ms = 0;       // the viewer's playback buffer
};

// What a change tells the running core besides its start record.
struct core_settings_news {
    bool user_name = false; // publish the display name (node field node_userid_field)
    bool avatar = false;    // publish the avatar, or none (node field node_avatar_field)
    bool engine = false;    // the bit-rate policy, the playback delay and the pointer capture
};

// Writes settings into config's user fields (user_id, avatar,
// capture_pointer, screencast_token, bitrate_policy, audio_source_id,
// video_source_id, video_decoder_index, playback_delay_ms), then tells the
// running core what news names, in this order: the name, the policy
// (engine_cmd_bitrate_policy), the delay (engine_cmd_playback_delay), the
// avatar, and the pointer capture (engine_cmd_pointer_capture) last, so
// that whoever sees that command knows the others are in. The node fields
// need the daemon host, the engine commands its context; without them
// nothing is told.
void apply_core_settings(ZTConfig& config, const core_settings& settings, const core_settings_news& news = {});

// engine_cmd_playback_delay's record for audio and video together: kind -1,
// the three unset marks 0x8000000000000000 at 8, 16 and 24, the delay in
// nanoseconds at 32; 40 bytes.
std::array<uint8_t, 40> playback_latency_record(uint32_t delay_ms);
