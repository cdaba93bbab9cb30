// The evaluation's test providers: one audio and one video provider over a
// test registry of their own, fed by a test source element or by pushed
// frames through a virtual source.
#include <cstring>

#include "engine_bitrate.h"
#include "engine_codecs.h"
#include "engine_evaluation.h"
#include "engine_providers.h"
#include "mmfw_provider.h"
#include "mmfw_source.h"
#include "mmfw_source_registry.h"
#include "profile_manager.h"
#include "runtime/netbytes.h"

namespace {

// The half block starts with the codec bytes, then come 16 bytes that start_test does not read,
// then the audio format.
constexpr uint64_t HALF_AUDIO_FORMAT = MMFW_CODEC_AUDIO_SIZE + 16;
constexpr uint64_t HALF_VIDEO_MODE = MMFW_CODEC_VIDEO_SIZE + 16;

// The first character ends up in the lowest byte: "H264" gives 0x34363248. Each char goes through
// uint8_t first, so a negative char cannot sign-extend into the higher bytes.
uint32_t fourcc_of(const char* s)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// Provider flags by the encoder's output FourCC, engine numbering.
uint32_t video_flags_of(uint32_t fourcc)
{
    // Bits 16-23 carry a zero-based codec index that engine_media_flags_to_mmfw translates later:
    // "H264" is 0x10012, index 1, and comes out as 0x20002.
    static const struct {
        const char* fourcc;
        uint32_t flags;
    } table[] = {{"av01", 0x70012}, {"H264", 0x10012}, {"H265", 0x20012}, {"MJPG", 0x50012},
                 {"VP8X", 0x30012}, {"VP9X", 0x40012}, {"theo", 0x60012}};
    for (const auto& t : table)
        if (fourcc == fourcc_of(t.fourcc))
            return t.flags;
    // An unlisted FourCC gets index 0, which converts to 0x10002, a value that no table row
    // produces.
    return 0x12;
}

// The test source's FourCC: an encoder that takes RGB gets I420 and the
// others RGBx, so that the provider's converter always has work to do.
uint32_t test_source_fourcc(uint32_t encoder_input)
{
    // Only these eight FourCCs count as RGB. An encoder that takes "BGRA" is fed I420, one that
    // takes "NV12" is fed RGBx.
    for (const char* rgb : {"RGBA", "BGRA", "ARGB", "xRGB", "ABGR", "xBGR", "RGBx", "BGRx"})
        if (encoder_input == fourcc_of(rgb))
            return netfourcc("I420");
    return netfourcc("RGBx");
}

// Points into the manager, so a write through it changes the manager's own registry and handle.
// This lets one code path serve both media.
struct test_slot {
    mmfw_source_registry** registry;
    uint64_t* provider;
};

// Medium 0 is audio, every other value is video.
test_slot slot_of(profile_manager* m, int32_t media)
{
    return media == 0 ? test_slot{&m->audio_test_registry, &m->audio_test_provider}
                      : test_slot{&m->video_test_registry, &m->video_test_provider};
}

// Also runs when nothing was started or a start broke off halfway: a zero handle and a null
// registry are both skipped.
void stop_one(profile_manager* m, int32_t media)
{
    test_slot s = slot_of(m, media);
    const uint64_t h = *s.provider;
    *s.provider = 0;
    // The provider reads from the test registry, so it is released, and waited for, before the
    // registry is closed.
    profile_release_pipeline(h, 0);
    profile_registry_close(s.registry);
}

// Builds the test chain in order: registry, source, provider, pipeline, play. Once the old test is
// stopped, each failure after the registry exists undoes the chain through stop_one, so a refusal
// leaves no handle or registry in the manager.
int32_t start_test(profile_manager* m, int32_t media, int32_t api, const uint8_t* half, const netxid* stream,
                   const netxid* codec_stream, const void* source, const mmfw_device_record* virtual_source)
{
    // The encoder index is the eight hex digits after "codec." in the stream name:
    // "codec.0000000A.stream.00000001" gives 10.
    uint64_t index = 0;
    uint8_t descriptor[MMFW_CODEC_VIDEO_SIZE] = {};
    // All arguments are checked before the running test is stopped, so a refusal here leaves that
    // test playing. The order counts too: the name is parsed only after the null checks, and the
    // index is used only once it has been parsed.
    if (!m || !half || !stream || !codec_stream || (!source && !virtual_source) ||
        netxid_parse_hex_field(&index, codec_stream->raw, 6, 8) != 0 ||
        (media == 0 ? netcodec_get_audio(static_cast<int32_t>(index), NETCODEC_ENCODER, descriptor)
                    : netcodec_get_video(static_cast<int32_t>(index), NETCODEC_ENCODER, descriptor)) != 0)
        return netresult_refused;
    const uint32_t out_fourcc = netbytes_read<uint32_t>(descriptor, MMFW_CODEC_OUT_FOURCC);
    // One test provider per medium: a leftover one goes first.
    stop_one(m, media);
    test_slot slot = slot_of(m, media);

    // The filter takes the medium as a bit, 1 audio or 2 video, unlike the 0 or 1 of the media
    // parameter. No change callback is set, so adding a test source does not run
    // profile_on_source_change.
    const mmfw_source_filter filter{0, 1, media == 0 ? 1 : 2, MMFW_SOURCE_VIRTUAL | MMFW_SOURCE_TEST, nullptr, {}};
    *slot.registry = mmfw_source_registry_create(&filter);
    if (!*slot.registry)
        return netresult_refused;
    mmfw_source_registry* registry = *slot.registry;

    // Each branch fills in the id of the source it adds. The same id selects the source in the
    // registry and names it in the provider configuration.
    netxid id{};
    int added;
    if (virtual_source) {
        // The virtual source goes into the test registry the provider reads,
        // not into the user's capture list.
        id = virtual_source->id;
        added = media == 0 ? mmfw_source_registry_add_virtual_audio(registry, 1, 0, virtual_source)
                           : mmfw_source_registry_add_virtual_video(registry, 1, 0, virtual_source);
    } else if (media == 0) {
        netxid_from_str(&id, ENGINE_EVAL_AUDIO_SOURCE);
        added = mmfw_source_registry_add_audio_test(registry, api, &id, static_cast<const netaudio_format*>(source), 7,
                                                    1000.0);
    } else {
        netxid_from_str(&id, ENGINE_EVAL_VIDEO_SOURCE);
        // Chosen from the encoder's input format, because the source must differ from it in colour
        // family.
        const uint32_t fourcc = test_source_fourcc(netbytes_read<uint32_t>(descriptor, MMFW_CODEC_IN_FOURCC));
        added = mmfw_source_registry_add_video_test(registry, api, &id, static_cast<const netvideo_mode*>(source),
                                                    fourcc, 0);
    }
    // The provider handle is still 0 here, so stop_one only has the registry to close.
    if (added != 0 || mmfw_source_registry_select(registry, &id) != 0) {
        stop_one(m, media);
        return netresult_refused;
    }

    mmfw_provider_config c;
    mmfw_provider_config_init(&c);
    // Pushed frames are copied: the feeders reuse one buffer.
    const uint32_t stream_flags = virtual_source ? MMFW_STREAM_COPY : 0;
    // Stays 0 for audio, whose fixed rate of 64000 goes to the pipeline build as a separate
    // argument.
    uint64_t video_bitrate = 0;
    if (media == 0) {
        // Opus has codec index 4 in bits 8-15, so 0x411 converts to 0x501. Other audio encoders
        // use index 0 and get 0x101.
        c.flags = engine_media_flags_to_mmfw(out_fourcc == netfourcc("opus") ? 0x411 : 0x11);
        c.audio.stream_flags = stream_flags;
        c.audio.name = *stream;
        c.audio.registry = registry;
        c.audio.source = id;
        std::memcpy(c.audio.codec, half, sizeof c.audio.codec);
        std::memcpy(&c.audio.format, half + HALF_AUDIO_FORMAT, sizeof c.audio.format);
    } else {
        c.flags = engine_media_flags_to_mmfw(video_flags_of(out_fourcc));
        c.video.stream_flags = stream_flags;
        c.video.name = *stream;
        c.video.registry = registry;
        c.video.source = id;
        std::memcpy(c.video.codec, half, sizeof c.video.codec);
        netvideo_mode mode;
        // Copied out because half is a plain byte pointer with no promise of alignment for the
        // struct.
        std::memcpy(&mode, half + HALF_VIDEO_MODE, sizeof mode);
        // The target size is fitted to the width and height steps the encoder's descriptor gives,
        // while the ladder below is computed from the size as requested.
        c.video.target = netvideo_mode_round(mode, netbytes_read<uint32_t>(descriptor, ENGINE_CODEC_VIDEO_WIDTH_STEP),
                                             netbytes_read<uint32_t>(descriptor, ENGINE_CODEC_VIDEO_HEIGHT_STEP));
        uint64_t ladder[ENGINE_LADDER_STEPS];
        engine_bitrate_ladder(engine_video_size{mode.width, mode.height}, 0, out_fourcc, ladder);
        video_bitrate = ladder[ENGINE_LADDER_STEPS - 1];
    }
    *slot.provider = mmfw_provider_create(&c);
    // This second reference is for the calls below only. The one from the creation stays with the
    // manager until stop_one gives it back.
    mmfw_provider* p = *slot.provider ? profile_provider_acquire(*slot.provider) : nullptr;
    const bool ok = p && mmfw_provider_build_pipeline(p, media == 0 ? 64000 : 0, video_bitrate, 0) == 0 &&
                    mmfw_provider_play(p) == 0;
    // Must come before stop_one: that waits until the handle no longer exists, and would wait
    // forever on a reference still held here.
    if (p)
        nethandle_release(mmfw_pipeline_table(), *slot.provider);
    if (!ok) {
        stop_one(m, media);
        return netresult_refused;
    }
    return netresult_ok;
}

} // namespace

// The source format may be null when a virtual source is given. With both present the virtual
// source wins.
int32_t profile_start_audio_test(profile_manager* m, int32_t api, const uint8_t* half, const netxid* stream,
                                 const netxid* codec_stream, const netaudio_format* source,
                                 const mmfw_device_record* virtual_source)
{
    return start_test(m, 0, api, half, stream, codec_stream, source, virtual_source);
}

int32_t profile_start_video_test(profile_manager* m, int32_t api, const uint8_t* half, const netxid* stream,
                                 const netxid* codec_stream, const netvideo_mode* source,
                                 const mmfw_device_record* virtual_source)
{
    return start_test(m, 1, api, half, stream, codec_stream, source, virtual_source);
}

// Medium 0 stops audio and 1 stops video. Any other value, such as -1, passes both tests below and
// stops the two in turn.
void profile_stop_tests(profile_manager* m, int32_t media)
{
    if (!m)
        return;
    if (media != 1)
        stop_one(m, 0);
    if (media != 0)
        stop_one(m, 1);
}
