/*
 * Works out the rates of an outgoing stream and writes them into its registration parameters. The
 * video size, binding kind and codec give a ceiling, the ceiling gives an eight-step ladder, and
 * the ladder is kept in a send plan. The parameters take the two ends of that ladder, and the byte
 * budget is computed from them; audio streams use a fixed rate and ignore the plan. The mode word
 * comes from the quality values of the current local media settings, which read as 0 when no
 * record exists.
 */
#include "engine_bitrate.h"

#include <algorithm>
#include <cstring>

#include "engine_messages.h"
#include "local_media_settings.h"
#include "mmfw_catalogue.h"
#include "runtime/netmedia.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

namespace {

struct ceiling_step {
    uint32_t from;     // the larger side, at least
    uint64_t ceiling;  // bit/s
};

// Point-to-point ceilings by the larger side, highest first.
constexpr ceiling_step P2P_CEILINGS[] = {
    {8192, 28000000}, {7680, 24000000}, {6144, 20000000}, {5120, 14000000}, {4096, 12000000},
    {3840, 10000000}, {3360, 9000000},  {2560, 8000000},  {2048, 7000000},  {1920, 6000000},
    {1600, 5000000},  {1280, 4000000},  {1024, 3000000},  {768, 2000000},   {640, 1500000},
    {512, 1000000},   {256, 750000},    {0, 500000},
};

constexpr uint64_t BROADCAST_HIGH = 3000000;
constexpr uint64_t OTHER_CEILING = 2000000;

// All ones counts as unset just as 0 does. Keeping 0 out also protects the divisions by the rate
// in stream_byte_rate.
bool rate_term_valid(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }

} // namespace

uint64_t engine_bitrate_ceiling(engine_video_size size, int32_t binding_kind, uint32_t codec_fourcc)
{
    // Taking the larger side gives portrait and landscape the same ceiling: 1080x1920 is treated
    // like 1920x1080.
    const uint32_t side = std::max(size.width, size.height);
    if (binding_kind == engine_binding_broadcast)
        return side >= 1280 ? BROADCAST_HIGH : OTHER_CEILING;
    if (binding_kind != engine_binding_p2p)
        return OTHER_CEILING;
    uint64_t ceiling = 0;
    // The first match wins, so the table must stay sorted from high to low. A side of 1900 misses
    // the 1920 row and takes 5000000 from the 1600 row. The last row starts at 0, so every size
    // finds a ceiling.
    for (const ceiling_step& s : P2P_CEILINGS)
        if (side >= s.from) {
            ceiling = s.ceiling;
            break;
        }
    // The product is formed before the shift: 1920x1080 in H264 gives 6000000 * 3 >> 1 = 9000000.
    if (codec_fourcc == netfourcc("H264") || codec_fourcc == netfourcc("VP8X"))
        return ceiling * 3 >> 1;
    if (codec_fourcc == netfourcc("MJPG"))
        return ceiling * 5;
    return ceiling;
}

void engine_bitrate_ladder(engine_video_size size, int32_t binding_kind, uint32_t codec_fourcc,
                           uint64_t out[ENGINE_LADDER_STEPS])
{
    const uint64_t ceiling = engine_bitrate_ceiling(size, binding_kind, codec_fourcc);
    // The lowest possible ceiling is 500000, so the subtraction cannot wrap below zero. For
    // 9000000 the step is 8900000 / 7 = 1271428, and the first step above the floor is 1371428,
    // rounded to 1370000.
    const uint64_t step = (ceiling - ENGINE_LADDER_FLOOR) / (ENGINE_LADDER_STEPS - 1);
    out[0] = ENGINE_LADDER_FLOOR;
    // The division above loses up to 6 bit/s over seven steps, which the rounding normally
    // restores: 8999996 becomes 9000000. A ceiling of 1125000 (H264 with a larger side of 256 to
    // 511) is no multiple of 10000; its last step is 1124996 and ends at 1120000.
    for (unsigned k = 1; k < ENGINE_LADDER_STEPS; ++k)
        out[k] = (ENGINE_LADDER_FLOOR + k * step + 5000) / 10000 * 10000;
}

uint64_t stream_byte_rate(uint64_t lowest, uint64_t highest, engine_frame_rate rate)
{
    // The shift by 4 does two things at once: it halves the sum for the mean and divides by 8 to
    // turn bits into bytes.
    const float mean = static_cast<float>((lowest + highest) >> 4);
    if (!rate_term_valid(rate.num) || !rate_term_valid(rate.den))
        return static_cast<uint64_t>(mean);
    const float fps = static_cast<float>(rate.num) / static_cast<float>(rate.den);
    // The share of a frame is cut to whole bytes before the overhead is added. Audio at 64000
    // bit/s and 50 frames gives 8000 / 50 = 160, then (160 + 141) * 50 = 15050.
    const float per_frame = static_cast<float>(static_cast<uint64_t>(mean / fps));
    return static_cast<uint64_t>((per_frame + ENGINE_FRAME_OVERHEAD) * fps);
}

namespace {

// Constant values of the three stream kinds.
struct stream_constants {
    uint64_t queue_limit, core_value, buffer_size, channel_value2;
};
constexpr stream_constants AUDIO_STREAM{25, 25, 4096, 40};
constexpr stream_constants VIDEO_STREAM{30, 30, 0x40000, 0};
constexpr stream_constants COMBINED_STREAM{0, 15, 4096, 0};
constexpr uint64_t CHANNEL_VALUE = 50000000;
constexpr uint64_t AUDIO_RATE = 64000;
constexpr uint32_t AUDIO_FRAMES = 50;

uint32_t mode_word(local_media_settings* s, bool audio)
{
    if (audio)
        return local_media_settings_quality(s, local_media_audio_class) == 3 ? 4 : 0;
    // The second mode flag counts only for video class 2 with the adaptive policy. With no
    // settings record the class reads 0 and the word is 0.
    if (local_media_settings_quality(s, local_media_video_class) != 2 ||
        local_media_settings_quality(s, local_media_bitrate_policy) != engine_bitrate_adaptive)
        return 0;
    return local_media_settings_quality(s, local_media_second_mode_flag) == 1 ? 3 : 1;
}

void set_constants(engine_stream_params* p, const stream_constants& c)
{
    p->queue_limit = c.queue_limit;
    p->core_value = c.core_value;
    p->buffer_size = c.buffer_size;
    p->channel_value = CHANNEL_VALUE;
    p->channel_value2 = c.channel_value2;
    p->min_rate_num = 6;
    p->min_rate_den = 1;
}

} // namespace

engine_send_plan engine_send_plan_of(uint32_t channel_kind, const netvideo_mode* send_mode, int32_t binding_kind)
{
    // A missing mode becomes 0x0, which point to point lands in the last table row: 500000 before
    // the codec factor.
    const netvideo_mode mode = send_mode ? *send_mode : netvideo_mode{};
    engine_send_plan plan{};
    plan.binding_kind = binding_kind;
    plan.codec_fourcc = mmfw_video_codec_fourcc(channel_kind >> 16 & 0xFF);
    engine_bitrate_ladder({mode.width, mode.height}, binding_kind, plan.codec_fourcc, plan.ladder);
    return plan;
}

int32_t engine_stream_parameters(uint32_t kind, uint32_t flags, const netxid* stream_name,
                                 const netvideo_mode* send_mode, int32_t binding_kind, engine_stream_params* p)
{
    // The plan is made for every kind of channel, even where the function below does not use it.
    return engine_stream_parameters_of_plan(kind, flags, stream_name, send_mode,
                                            engine_send_plan_of(kind, send_mode, binding_kind), p);
}

int32_t engine_stream_parameters_of_plan(uint32_t kind, uint32_t flags, const netxid* stream_name,
                                         const netvideo_mode* send_mode, const engine_send_plan& plan,
                                         engine_stream_params* p)
{
    // Clearing first matters for the early returns below, which leave the remaining fields at
    // zero.
    std::memset(p, 0, sizeof *p);
    p->channel_flags = flags;
    p->channel_kind = kind;
    p->stream = *stream_name;
    local_media_settings* settings = local_media_settings_current.load();
    // Combined means 0x4 together with 0x1 or 0x2. Kind 0x5 therefore skips the audio branch and
    // ends with just a mode word, while 0x4 alone is not combined and gets none.
    const bool combined = (kind & 0x4) && (kind & 0x3);
    if ((kind & 0x1) && !combined) {
        set_constants(p, AUDIO_STREAM);
        p->min_bitrate = p->max_bitrate = AUDIO_RATE;
        p->byte_budget = stream_byte_rate(AUDIO_RATE, AUDIO_RATE, {AUDIO_FRAMES, 1});
        p->rate_num = AUDIO_FRAMES;
        p->rate_den = 1;
        p->mode_word = mode_word(settings, true);
        return netresult_ok;
    }
    if (!combined && !(kind & 0x2))
        return netresult_ok;
    p->mode_word = mode_word(settings, false);
    if (!(kind & 0x2))
        return netresult_ok; // a combined stream without video carries only its mode word
    // Without a settled send mode (the peer announced no complete receive
    // mode) the stream takes the values of a 0x0 mode.
    const netvideo_mode mode = send_mode ? *send_mode : netvideo_mode{};
    // One bad term discards the whole rate: 30/0 is announced as 60/1.
    const bool rate_valid = rate_term_valid(mode.rate_num) && rate_term_valid(mode.rate_den);
    const engine_frame_rate rate = rate_valid ? engine_frame_rate{mode.rate_num, mode.rate_den}
                                              : engine_frame_rate{60, 1};
    set_constants(p, combined ? COMBINED_STREAM : VIDEO_STREAM);
    // The audio share raises both ends of the range, so a ladder from 100000 to 500000 is
    // announced as 164000 to 564000.
    const uint64_t extra = combined ? AUDIO_RATE : 0;
    p->min_bitrate = plan.ladder[0] + extra;
    p->max_bitrate = plan.ladder[ENGINE_LADDER_STEPS - 1] + extra;
    // The budget always assumes 60 frames per second, whatever rate is announced below. For 100000
    // to 9000000 bit/s this gives 568750 bytes, 9479 per frame, and (9479 + 141) * 60 = 577200.
    p->byte_budget = stream_byte_rate(p->min_bitrate, p->max_bitrate, {60, 1});
    p->rate_num = rate.num;
    p->rate_den = rate.den;
    return netresult_ok;
}
