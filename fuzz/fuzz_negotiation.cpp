// links: engine_media
// The negotiation against fixed codec registries with a peer list made of
// the input: the first byte picks the peer mode (offer or answer), the rest
// becomes whole channel descriptors. The answer lists must stay within the
// counts the answer allows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "deam_host.h"
#include "deam_services_config.h"
#include "engine_codecs.h"
#include "engine_negotiation.h"
#include "local_media_settings.h"

namespace {

// Registered with atexit at the end of setup, so it runs once at process exit and not between
// inputs. It undoes setup in reverse order: the settings were created after the host started, so
// they go first. deam_stop takes the address of a pointer, hence the local copy of the atomic's
// value.
void teardown()
{
    local_media_settings_destroy();
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
}

// Builds one zero-filled codec record, so a field not written here is 0, and publishes it as an
// array of one.
void publish_video(uint32_t direction, int32_t availability, uint32_t fourcc)
{
    uint8_t d[MMFW_CODEC_VIDEO_SIZE] = {};
    mmfw_codec_write<int32_t>(d, MMFW_CODEC_DIRECTION, static_cast<int32_t>(direction));
    mmfw_codec_write<int32_t>(d, MMFW_CODEC_KIND, availability);
    // The fourcc names the compressed side: what an encoder puts out, or what a decoder takes in.
    mmfw_codec_write<uint32_t>(d, direction == NETCODEC_ENCODER ? MMFW_CODEC_OUT_FOURCC : MMFW_CODEC_IN_FOURCC, fourcc);
    mmfw_codec_write<netvideo_mode>(d, ENGINE_CODEC_VIDEO_LARGEST, netvideo_mode{3840, 2160, 60, 1});
    mmfw_codec_write<uint32_t>(d, ENGINE_CODEC_VIDEO_WIDTH_STEP, 16);
    mmfw_codec_write<uint32_t>(d, ENGINE_CODEC_VIDEO_HEIGHT_STEP, 16);
    mmfw_codec_write<uint64_t>(d, ENGINE_CODEC_VIDEO_MASK1, 0x14);
    mmfw_codec_write<uint64_t>(d, ENGINE_CODEC_VIDEO_MASK2, 0x2);
    netcodec_publish_video(d, 1);
}

void publish_audio(uint32_t direction)
{
    uint8_t d[MMFW_CODEC_AUDIO_SIZE] = {};
    mmfw_codec_write<int32_t>(d, MMFW_CODEC_DIRECTION, static_cast<int32_t>(direction));
    mmfw_codec_write<int32_t>(d, MMFW_CODEC_KIND, 1);
    mmfw_codec_write<uint32_t>(d, direction == NETCODEC_ENCODER ? MMFW_CODEC_OUT_FOURCC : MMFW_CODEC_IN_FOURCC,
                               netfourcc("opus"));
    const netaudio_format f{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    mmfw_codec_write<netaudio_format>(d, ENGINE_CODEC_AUDIO_FORMAT1, f);
    mmfw_codec_write<netaudio_format>(d, ENGINE_CODEC_AUDIO_FORMAT2, f);
    netcodec_publish_audio(d, 1);
}

bool setup()
{
    if (deam_start() != netresult_ok)
        return false;
    auto config = std::make_unique<deam_services_config>();
    // Fields not set below stay zero.
    std::memset(config.get(), 0, sizeof *config);
    config->audio.audio_class = 2;
    config->video.video_class = 2;
    config->broadcast_profile = 1;
    if (local_media_settings_create(config.get()) != netresult_ok)
        return false;
    // Both directions get the same four codecs, so sending and receiving inputs each find
    // candidates. H264 is published with a different availability value from the other two video
    // codecs.
    for (uint32_t direction : {NETCODEC_ENCODER, NETCODEC_DECODER}) {
        publish_audio(direction);
        publish_video(direction, 2, netfourcc("H264"));
        publish_video(direction, 1, netfourcc("VP9X"));
        publish_video(direction, 1, netfourcc("VP8X"));
    }
    std::atexit(teardown);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs once per process and keeps its result: after a failed setup each later input returns at
    // once.
    static const bool ready = setup();
    if (!ready || size < 2)
        return 0;
    // Bits of the first byte steer the run: 0x03, for example, gives a peer offer, the send
    // direction and the p2p binding.
    const int32_t mode = (data[0] & 1) ? engine_peer_offer : engine_peer_answer;
    const bool send = data[0] & 2;
    // A trailing partial descriptor is dropped, so two and a half descriptors give n = 2. Fewer
    // bytes than one descriptor give an empty list, which is still negotiated.
    const uint64_t n = std::min<uint64_t>((size - 1) / sizeof(engine_channel_desc), 16);
    engine_channel_list* peer = engine_channel_list_create(n);
    if (!peer)
        return 0;
    // The bytes are copied unfiltered, so descriptor fields can hold any value. data + 1 may be
    // misaligned for the struct, which memcpy tolerates.
    std::memcpy(peer->channels, data + 1, n * sizeof(engine_channel_desc));
    engine_negotiation_request q{};
    q.preferred_audio_encoder = q.preferred_video_encoder = q.preferred_audio_decoder = q.preferred_video_decoder = -1;
    // Each input requests one direction only; the other direction's fields stay zero from the
    // initialiser.
    if (send) {
        q.send_mask = 0x3;
        q.send_audio = q.send_video = 1;
    } else {
        q.receive_mask = 0x3;
        q.receive_audio = q.receive_video = 1;
    }
    q.receive_mode = q.first_source_mode = q.current_source_mode = q.stored_source_mode = {1920, 1080, 60, 1};
    q.scale = 1;
    q.audio_send_level = q.video_send_level = q.audio_receive_level = q.video_receive_level = 8192;
    netxid binding{};
    netxid_from_str(&binding, (data[0] & 4) ? "p2m.bnd.00000001.chnl" : "p2p.bnd.00000001.chnl");
    // The record points at the peer list, which therefore has to outlive the negotiation.
    engine_peer_record record{mode, 2, peer};
    engine_negotiation_result result{nullptr, nullptr};
    // The call stands first in the condition, so answers are negotiated too, but only a successful
    // offer has its lists checked.
    if (engine_negotiate_formats(0x3, &binding, &q, &record, 0, &result) == 0 && mode == engine_peer_offer) {
        // At most two stream channels and their codec channels on each side.
        if (!result.local || !result.remote || result.local->count > 8 || result.remote->count > 8 ||
            result.local->count != result.remote->count)
            std::abort();
    }
    // Reached whether or not the negotiation succeeded, so one input's lists don't pile up over
    // the run.
    engine_channel_free(reinterpret_cast<void**>(&result.local));
    engine_channel_free(reinterpret_cast<void**>(&result.remote));
    engine_channel_free(reinterpret_cast<void**>(&peer));
    return 0;
}
