/*
 * Copies the user's settings into the start record, then tells the running core what changed: node
 * fields through post_node_attribute(), engine options through a helper that needs the daemon
 * context. The record is written whatever news says, so a change the core cannot take now is still
 * there for its next start.
 */
#include "services/core_settings.h"

#include <algorithm>
#include <cstring>

#include "deam_host.h"
#include "engine_commands.h"
#include "net/node_fields.h"
#include "services/core_link.h"
#include "services/engine_wrappers.h"

namespace {

// Zero-padded to the full size of the name; a longer text is cut there and then has no terminator.
ZTRawName field_name(const char* text)
{
    ZTRawName name{};
    std::memcpy(name.data(), text, std::min(std::strlen(text), name.size()));
    return name;
}

void post_engine_command(uint32_t code, const void* payload, uint64_t length)
{
    // Without a context the command is dropped, not kept for later.
    if (core_context_exists())
        deam_post_command(code, payload, length);
}

} // namespace

void apply_core_settings(ZTConfig& config, const core_settings& settings, const core_settings_news& news)
{
    config.user_id = settings.user_id;
    const ZTBuffer avatar(settings.avatar);
    config.avatar.source = avatar.source;
    config.avatar.code = avatar.code;
    config.avatar.subtype = avatar.subtype;
    config.avatar.payload = avatar.payload;
    config.capture_pointer = settings.capture_pointer ? 1 : 0;
    config.screencast_token = settings.screencast_token;
    config.bitrate_policy = settings.bitrate_policy;
    config.audio_source_id = settings.audio_source_id;
    config.video_source_id = settings.video_source_id;
    config.video_decoder_index = settings.video_decoder_index;
    config.playback_delay_ms = settings.playback_delay_ms;

    if (news.user_name)
        post_node_attribute(field_name(node_userid_field), settings.user_id.data(), settings.user_id.size());
    if (news.engine) {
        const int32_t policy = settings.bitrate_policy;
        post_engine_command(engine_cmd_bitrate_policy, &policy, sizeof policy);
        const auto latency = playback_latency_record(settings.playback_delay_ms);
        post_engine_command(engine_cmd_playback_delay, latency.data(), latency.size());
    }
    // An empty avatar goes out as null with length 0, which withdraws the picture.
    if (news.avatar)
        post_node_attribute(field_name(node_avatar_field), settings.avatar.empty() ? nullptr : settings.avatar.data(),
                            settings.avatar.size());
    if (news.engine) {
        const engine_option_request capture{1, settings.capture_pointer ? 1 : 0};
        post_engine_command(engine_cmd_pointer_capture, &capture, sizeof capture);
    }
}

std::array<uint8_t, 40> playback_latency_record(uint32_t delay_ms)
{
    std::array<uint8_t, 40> record{};
    const int32_t both = -1;
    const uint64_t unset = 0x8000000000000000ull;
    // Widened before multiplying, since 32 bits would wrap from 4295 ms on. A delay of 250 ms
    // gives 250000000.
    const int64_t nanoseconds = int64_t(delay_ms) * 1000000;
    std::memcpy(record.data(), &both, sizeof both);
    // The kind fills bytes 0 to 3 only; 4 to 7 keep the initialiser's zeros.
    for (size_t offset : {8, 16, 24})
        std::memcpy(record.data() + offset, &unset, sizeof unset);
    std::memcpy(record.data() + 32, &nanoseconds, sizeof nanoseconds);
    return record;
}
