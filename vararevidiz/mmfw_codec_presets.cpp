/*
 * Turns the element id and flags of a codec wrapper into GStreamer property settings, parser
 * companions, H.264 caps text and bit-rate changes. The two general configure functions choose by
 * the codec in the flags passed in, and the codec functions then choose by the wrapper's element
 * id, so an id that does not belong to the codec is normally refused. Settings are put in &&
 * chains: the first one that fails ends the chain, and nothing here takes back those already put.
 * Profile, entropy and kind are read from the record the wrapper holds, so it must be filled in
 * before configuring. Encoder parsers go after the element, decoder parsers before it.
 */
#include "mmfw_codec_presets.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "mmfw_configure.h"
#include "mmfw_element.h"
#include "mmfw_names.h"
#include "mmfw_preset_util.h"
#include "platform/host.h"

namespace {

// The VA-API block of encoder ids runs one past VP9; no table has a row for
// that last id.
constexpr int VAAPI_BLOCK_END = MMFW_ENC_VAAPI_VP9 + 1;

// The access-unit alignment every frame count and key flag of the system
// assumes: one buffer per frame.
constexpr const char* H264_PARSER_CAPS = "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au";
constexpr const char* H265_PARSER_CAPS = "video/x-h265, stream-format=(string)byte-stream, alignment=(string)au";

// Software (1) or hardware (2). A record of kind 0 matches neither, so callers that test for 1 or
// 2 then leave the dependent property unset.
int32_t impl_kind(const mmfw_element* w) { return mmfw_codec_read<int32_t>(w->video_codec, MMFW_CODEC_KIND); }

// A nonzero override replaces the built-in set and is not merged with it: built-in 22 (baseline,
// main, high) with override 2 leaves baseline alone. An override of 0 means there is none, so it
// cannot express an empty set.
uint64_t profile_set(const mmfw_element* w)
{
    uint64_t v = mmfw_codec_read<uint64_t>(w->video_codec, MMFW_CODEC_PROFILES_OVERRIDE);
    return v ? v : mmfw_codec_read<uint64_t>(w->video_codec, MMFW_CODEC_PROFILES);
}

// Same rule as profile_set, decided separately: a record may override its entropy bits and keep
// its built-in profiles.
uint64_t entropy_set(const mmfw_element* w)
{
    uint64_t v = mmfw_codec_read<uint64_t>(w->video_codec, MMFW_CODEC_ENTROPY_OVERRIDE);
    return v ? v : mmfw_codec_read<uint64_t>(w->video_codec, MMFW_CODEC_ENTROPY);
}

// Lies just past the 912-byte descriptor, so the wrapper must hold the full 944-byte record.
// Callers compare the value for equality, so a combined request such as 6 (baseline and main)
// matches no profile.
uint64_t requested_profile(const mmfw_element* w)
{
    return mmfw_codec_read<uint64_t>(w->video_codec, MMFW_CODEC_REQ_PROFILE);
}

// One byte, where the descriptor's entropy sets are 64-bit; only the CABAC bit is tested.
uint8_t requested_entropy(const mmfw_element* w) { return w->video_codec[MMFW_CODEC_REQ_ENTROPY]; }

// CABAC needs both sides: the codec must offer it and the request must ask for it. Entropy set 2
// with request 2 gives true; set 2 with request 0, or set 0 with request 2, gives false.
bool cabac_rule(const mmfw_element* w)
{
    return (entropy_set(w) & MMFW_ENTROPY_CABAC) && (requested_entropy(w) & MMFW_ENTROPY_CABAC);
}

// Thread counts: processors when above the floor, else the floor.
uint32_t at_least(uint32_t floor) { return std::max(mmfw_host_processors(), floor); }
// This one has a ceiling too: 2 processors give 4 threads, 12 give 12 and 64 give 16.
uint32_t clamped_4_16() { return std::clamp(mmfw_host_processors(), 4u, 16u); }

// Reduces the companion to success or failure. The H.264 and H.265 encoders call
// mmfw_parser_companion themselves because they must set a property on the parser it returns.
// Audio callers pass no video parser name and leave the choice to the flags.
bool put_parser(mmfw_element* w, const char* video_parser, int element_id, int position, const char* caps)
{
    return mmfw_parser_companion(w, mmfw_parser_factory_name(w->flags, video_parser), element_id, position, caps) !=
           nullptr;
}

// The Media Foundation list shared by the H.264, H.265, VP8 and VP9 rows.
bool put_mf_list(mmfw_element* w, bool with_qp, int quality_software, int quality_hardware, bool cabac)
{
    // The kind steers two settings below: the thread count, put for software only, and which of
    // the two quality values applies.
    int32_t kind = impl_kind(w);
    bool ok = true;
    if (kind == 1)
        ok = mmfw_put(w, mmfw_property_uint("threads", clamped_4_16()));
    // Quantizer limits go to the H.264 and H.265 rows; the VP8 and VP9 rows pass false. Both
    // picture types start at 24, inside the range 1 to 51.
    if (with_qp)
        ok = ok && mmfw_put(w, mmfw_property_uint("bframes", 0)) && mmfw_put(w, mmfw_property_uint("min-qp", 1)) &&
             mmfw_put(w, mmfw_property_uint("max-qp", 51)) && mmfw_put(w, mmfw_property_uint("qp-i", 24)) &&
             mmfw_put(w, mmfw_property_uint("qp-p", 24));
    ok = ok && mmfw_put(w, mmfw_property_int("rc-mode", 0)) && mmfw_put(w, mmfw_property_bool("low-latency", 1)) &&
         mmfw_put_no_qos(w);
    // For H.264 the pair is 30 and 60, so a software record gets 30 and a hardware record 60. Kind
    // 0 skips the property and still succeeds.
    if (ok && (kind == 1 || kind == 2))
        ok = mmfw_put(w, mmfw_property_int("quality-vs-speed", kind == 1 ? quality_software : quality_hardware));
    // The parameter says whether the row has the property at all, not its value. When it does,
    // false is written out too, so the result does not hang on the element's default.
    if (ok && cabac)
        ok = mmfw_put(w, mmfw_property_bool("cabac", cabac_rule(w)));
    return ok;
}

bool put_android_list(mmfw_element* w)
{
    return mmfw_put(w, mmfw_property_uint("i-frame-interval", 0)) && mmfw_put_no_qos(w);
}

// With frame reordering off there are no B-frames, so pictures leave the encoder in the order they
// entered and none waits for a later one.
bool put_videotoolbox_list(mmfw_element* w)
{
    return mmfw_put_no_qos(w) && mmfw_put(w, mmfw_property_bool("realtime", 1)) &&
           mmfw_put(w, mmfw_property_bool("allow-frame-reordering", 0)) &&
           mmfw_put(w, mmfw_property_double("quality", 0.5));
}

// libvpx encoders. VP8's threads never outnumber the processors: its
// threads spin when they do, and the encoder falls far below real time.
bool put_libvpx_list(mmfw_element* w, bool vp9)
{
    // Both tables are indexed by processor class, 0 the slowest. Higher cpu-used values trade
    // quality for speed, so slow machines get the larger ones: class 0 gives 5 for VP8 and 7 for
    // VP9, class 3 gives 2 and 4.
    static const int vp8_cpu_used[] = {5, 5, 3, 2, 0};
    static const int vp9_cpu_used[] = {7, 7, 5, 4, 2};
    // Each table has five entries, so a class above 4 uses the last one. A negative class is not
    // caught and must not occur.
    int cls = std::min(mmfw_host_cpu_class(), 4);
    // On two processors VP9 gets 4 threads and VP8 gets 2.
    uint32_t threads = vp9 ? at_least(4) : mmfw_host_processors();
    return mmfw_put(w, mmfw_property_int("threads", static_cast<int32_t>(threads))) &&
           mmfw_put(w, mmfw_property_int("end-usage", 1)) && mmfw_put(w, mmfw_property_int("min-quantizer", 4)) &&
           mmfw_put(w, mmfw_property_int("max-quantizer", 60)) && mmfw_put(w, mmfw_property_int("keyframe-mode", 1)) &&
           mmfw_put(w, mmfw_property_int("cpu-used", vp9 ? vp9_cpu_used[cls] : vp8_cpu_used[cls])) &&
           mmfw_put(w, mmfw_property_int("error-resilient", 1)) &&
           mmfw_put(w, mmfw_property_int("multipass-mode", 0)) &&
           mmfw_put(w, mmfw_property_int("static-threshold", 0)) && mmfw_put(w, mmfw_property_int64("deadline", 1)) &&
           mmfw_put(w, mmfw_property_int("token-partitions", 2)) &&
           mmfw_put(w, mmfw_property_int("buffer-initial-size", 150)) &&
           mmfw_put(w, mmfw_property_int("buffer-optimal-size", 200)) &&
           mmfw_put(w, mmfw_property_int("buffer-size", 250)) && mmfw_put_no_qos(w);
}

// Used by H.265 only. The H.264 row spells out the same six settings and then adds cabac and
// dct8x8, so a change meant for both must be made in both places.
bool put_vaapi_list(mmfw_element* w)
{
    return mmfw_put(w, mmfw_property_int("rate-control", 2)) && mmfw_put(w, mmfw_property_uint("max-bframes", 0)) &&
           mmfw_put(w, mmfw_property_uint("min-qp", 1)) && mmfw_put(w, mmfw_property_uint("max-qp", 51)) &&
           mmfw_put(w, mmfw_property_uint("refs", 2)) && mmfw_put_no_qos(w);
}

// These are properties of GStreamer's video decoder base class, not of one implementation, which
// is why one tail can serve each accepted video decoder whatever its id.
bool put_decoder_tail(mmfw_element* w)
{
    return mmfw_put_no_qos(w) && mmfw_put(w, mmfw_property_bool("discard-corrupted-frames", 0)) &&
           mmfw_put(w, mmfw_property_int("automatic-request-sync-point-flags", 0)) &&
           mmfw_put(w, mmfw_property_bool("automatic-request-sync-points", 0)) &&
           mmfw_put(w, mmfw_property_uint64("min-force-key-unit-interval", 0));
}

// Slice threads: frame threads would hold back the first picture by one
// frame per thread, a delay every frame of a live mirror carries.
bool put_libav_list(mmfw_element* w)
{
    // The floor of 8 applies to small machines too: 4 processors give 8 threads, 16 give 16.
    return mmfw_put(w, mmfw_property_bool("direct-rendering", 0)) &&
           mmfw_put(w, mmfw_property_int("max-threads", static_cast<int32_t>(at_least(8)))) &&
           mmfw_put(w, mmfw_property_int("thread-type", 2)) && mmfw_put(w, mmfw_property_int("skip-frame", 5));
}

// The bit-rate property of an encoder and its value; name null: nothing to
// set (success). false when the wrapper or id has no row.
struct bitrate_setting {
    const char* name;
    // Already in the unit the property takes, so callers pass it on without scaling.
    uint64_t value;
    // Read by the preset only, to choose a signed property over an unsigned one.
    bool as_int;
};

// Has three outcomes: false for no row, true with a name for a value to set, and true with a null
// name for an encoder that is accepted with nothing to set. The output is cleared first, so the
// last case needs no more than a return.
bool bitrate_for(const mmfw_element* w, uint64_t bitrate, bool live, bitrate_setting* out)
{
    *out = {nullptr, 0, false};
    // A bit rate of 0 is refused here, so both the preset and the live change fail on it.
    if (!w || w->role != MMFW_ROLE_ENCODER || bitrate == 0)
        return false;
    // The wrapper's own flags decide between audio and video. Opus is the only audio codec with a
    // row.
    if (!mmfw_flags_video(w->flags)) {
        if (mmfw_flags_audio_codec(w->flags) != MMFW_AUDIO_OPUS)
            return false;
        *out = {"bitrate", bitrate, true};
        return true;
    }
    // The wide range test comes last so that ids named before it keep their own row even if they
    // lie within it. That last row takes kilobits: 4500000 becomes 4500, and the division drops
    // the remainder. JPEG has no rate to set, which is fine when presetting but a failure for a
    // live change.
    int id = w->element_id;
    if ((id >= MMFW_ENC_ANDROID_H264 && id <= MMFW_ENC_ANDROID_VP9) || id == MMFW_ENC_OPENH264)
        *out = {"bitrate", bitrate, false};
    else if (id == MMFW_ENC_OMX_H264 || id == MMFW_ENC_VP8 || id == MMFW_ENC_VP9)
        *out = {"target-bitrate", bitrate, false};
    else if (id == MMFW_ENC_V4L2_H264)
        return true;
    else if (id == MMFW_ENC_JPEG)
        return !live;
    else if (id >= MMFW_ENC_VT_H264_HW && id <= MMFW_ENC_X264)
        *out = {"bitrate", bitrate / 1000, false};
    else
        return false;
    return true;
}

} // namespace

// The codec comes from the flags argument, while parser names come from the wrapper's own flags,
// so the two must agree.
int mmfw_encoder_configure(mmfw_element* w, uint32_t flags)
{
    if (!w)
        return netresult_failed;
    if (mmfw_flags_video(flags)) {
        switch (mmfw_flags_video_codec(flags)) {
        case MMFW_VIDEO_H264: return mmfw_h264_encoder_configure(w);
        case MMFW_VIDEO_H265: return mmfw_h265_encoder_configure(w);
        case MMFW_VIDEO_VP8: return mmfw_vp8_encoder_configure(w);
        case MMFW_VIDEO_VP9: return mmfw_vp9_encoder_configure(w);
        // Accepted with the element's defaults, whatever the id; no property or parser is added.
        case MMFW_VIDEO_AV1:
        case MMFW_VIDEO_THEORA: return netresult_ok;
        case MMFW_VIDEO_JPEG:
            if (w->element_id != MMFW_ENC_JPEG)
                return netresult_failed;
            return mmfw_put(w, mmfw_property_int("idct-method", 2)) && mmfw_put(w, mmfw_property_int("quality", 10))
                       ? netresult_ok
                       : netresult_failed;
        default: return netresult_failed;
        }
    }
    if (!mmfw_flags_audio(flags))
        return netresult_failed;
    uint32_t codec = mmfw_flags_audio_codec(flags);
    // Codecs 1 to 6 are valid, but only Opus has settings; the others succeed untouched.
    if (codec < 1 || codec > 6)
        return netresult_failed;
    if (codec != MMFW_AUDIO_OPUS)
        return netresult_ok;
    // Processor classes 0 and 1 get complexity 8, higher ones 10. The parser goes in without caps.
    bool ok = mmfw_put(w, mmfw_property_int("audio-type", 2049)) &&
              mmfw_put(w, mmfw_property_int("complexity", mmfw_host_cpu_class() < 2 ? 8 : 10)) &&
              mmfw_put(w, mmfw_property_int("bandwidth", 1105)) && mmfw_put(w, mmfw_property_int("bitrate-type", 0)) &&
              put_parser(w, nullptr, 0, MMFW_POSITION_AFTER, nullptr);
    return ok ? netresult_ok : netresult_failed;
}

// The only codec function here that also sets the key-frame interval, 30 pictures where the
// encoder counts in pictures. It comes before the id switch, so an id of another codec may already
// have received its interval when the switch refuses it.
int mmfw_h264_encoder_configure(mmfw_element* w)
{
    const uint32_t group = 30;
    // Also guards the switch below: a null wrapper or one that is not an encoder fails here,
    // before its id is read.
    if (mmfw_element_preset_keyframe_interval(w, &group) != 0)
        return netresult_failed;
    bool ok = true;
    switch (w->element_id) {
    case MMFW_ENC_VT_H264_HW:
    case MMFW_ENC_VT_H264: ok = put_videotoolbox_list(w); break;
    case MMFW_ENC_ANDROID_H264: ok = put_android_list(w); break;
    case MMFW_ENC_V4L2_H264: ok = mmfw_put_no_qos(w); break;
    case MMFW_ENC_MF_H264_DEVICE:
    case MMFW_ENC_MF_H264:
        ok = put_mf_list(w, true, 30, 60, true);
        break;
    case MMFW_ENC_MSDK_H264:
        // The hardware switch follows the record: true for kind 2, false otherwise.
        ok = mmfw_put(w, mmfw_property_uint("b-frames", 0)) && mmfw_put(w, mmfw_property_uint("rate-control", 1)) &&
             mmfw_put(w, mmfw_property_bool("hardware", impl_kind(w) == 2));
        break;
    case MMFW_ENC_VAAPI_H264:
        // The 8x8 transform exists only from the High profile up, so dct8x8 needs High both
        // offered and requested. A set of 22 with request 16 turns it on; the same set with
        // request 4 turns it off.
        ok = mmfw_put(w, mmfw_property_int("rate-control", 2)) && mmfw_put(w, mmfw_property_uint("max-bframes", 0)) &&
             mmfw_put(w, mmfw_property_uint("min-qp", 1)) && mmfw_put(w, mmfw_property_uint("max-qp", 51)) &&
             mmfw_put(w, mmfw_property_uint("refs", 2)) && mmfw_put_no_qos(w) &&
             mmfw_put(w, mmfw_property_bool("cabac", cabac_rule(w))) &&
             mmfw_put(w, mmfw_property_bool("dct8x8", (profile_set(w) & MMFW_PROFILE_HIGH) &&
                                                          requested_profile(w) == MMFW_PROFILE_HIGH));
        break;
    case MMFW_ENC_OMX_H264:
        ok = mmfw_put(w, mmfw_property_uint("b-frames", 0)) && mmfw_put(w, mmfw_property_uint("control-rate", 2));
        break;
    case MMFW_ENC_OPENH264:
        ok = mmfw_put(w, mmfw_property_uint("multi-thread", at_least(4))) &&
             mmfw_put(w, mmfw_property_uint("qp-min", 2)) && mmfw_put(w, mmfw_property_uint("qp-max", 50)) &&
             mmfw_put(w, mmfw_property_int("rate-control", 1)) && mmfw_put(w, mmfw_property_int("usage-type", 1)) &&
             mmfw_put(w, mmfw_property_bool("scene-change-detection", 0));
        break;
    // CABAC is off here whatever the record and request say, unlike the Media Foundation and
    // VA-API rows. The last term writes trellis for class 0 only; for a higher class its left side
    // is already true and the property is left alone.
    case MMFW_ENC_X264:
        // Below four processors x264 gives up trellis quantization: with
        // CAVLC (no CABAC) trellis is a quarter of its time, and on two
        // processors a 1080p screen then fell short of 30 pictures a second.
        // Without it the encoder keeps the rate, at some 1.4 dB less on text
        // at the same bit rate.
        ok = mmfw_put(w, mmfw_property_bool("b-adapt", 0)) && mmfw_put(w, mmfw_property_bool("byte-stream", 1)) &&
             mmfw_put(w, mmfw_property_bool("aud", 1)) && mmfw_put(w, mmfw_property_bool("cabac", 0)) &&
             mmfw_put(w, mmfw_property_uint("threads", at_least(4))) && mmfw_put(w, mmfw_property_uint("bframes", 0)) &&
             mmfw_put(w, mmfw_property_uint("qp-min", 2)) && mmfw_put(w, mmfw_property_uint("qp-max", 50)) &&
             mmfw_put(w, mmfw_property_uint("qp-step", 4)) && mmfw_put(w, mmfw_property_int("tune", 4)) &&
             (mmfw_host_cpu_class() > 0 || mmfw_put(w, mmfw_property_bool("trellis", 0)));
        break;
    default: return netresult_failed;
    }
    if (!ok)
        return netresult_failed;
    // The companion is kept because it needs a setting of its own. The caps hold the output to
    // byte-stream with one access unit per buffer.
    mmfw_element* parser = mmfw_parser_companion(w, mmfw_parser_factory_name(w->flags, "h264parse"),
                                                 MMFW_PARSER_H264, MMFW_POSITION_AFTER, H264_PARSER_CAPS);
    // With -1 the parser repeats the parameter sets at each IDR picture, so a decoder can start at
    // any of them. A null parser short-circuits to failure.
    return parser && mmfw_put(parser, mmfw_property_int("config-interval", -1)) ? netresult_ok : netresult_failed;
}

// Sets no key-frame interval, unlike the H.264 function, and reads the id without a null check:
// the wrapper must be valid.
int mmfw_h265_encoder_configure(mmfw_element* w)
{
    bool ok = true;
    switch (w->element_id) {
    case MMFW_ENC_VT_H265_HW:
    case MMFW_ENC_VT_H265: ok = put_videotoolbox_list(w); break;
    case MMFW_ENC_ANDROID_H265: ok = put_android_list(w); break;
    case MMFW_ENC_MF_H265_DEVICE:
    case MMFW_ENC_MF_H265: ok = put_mf_list(w, true, 20, 40, false); break;
    // Nothing to set, but the id is accepted and still gets its parser below.
    case MMFW_ENC_MSDK_H265: break;
    case MMFW_ENC_VAAPI_H265: ok = put_vaapi_list(w); break;
    default: return netresult_failed;
    }
    if (!ok)
        return netresult_failed;
    mmfw_element* parser = mmfw_parser_companion(w, mmfw_parser_factory_name(w->flags, "h265parse"),
                                                 MMFW_PARSER_H265, MMFW_POSITION_AFTER, H265_PARSER_CAPS);
    return parser && mmfw_put(parser, mmfw_property_int("config-interval", -1)) ? netresult_ok : netresult_failed;
}

// Each row returns directly because VP8 needs no parser companion.
int mmfw_vp8_encoder_configure(mmfw_element* w)
{
    switch (w->element_id) {
    case MMFW_ENC_ANDROID_VP8: return put_android_list(w) ? netresult_ok : netresult_failed;
    case MMFW_ENC_MF_VP8_DEVICE:
    case MMFW_ENC_MF_VP8: return put_mf_list(w, false, 20, 40, false) ? netresult_ok : netresult_failed;
    case MMFW_ENC_VAAPI_VP8:
        return mmfw_put(w, mmfw_property_int("rate-control", 2)) && mmfw_put_no_qos(w) ? netresult_ok
                                                                                     : netresult_failed;
    case MMFW_ENC_VP8: return put_libvpx_list(w, false) ? netresult_ok : netresult_failed;
    default: return netresult_failed;
    }
}

// Accepted ids share the ending: vp9parse after the encoder, without caps, and only once the
// settings succeeded.
int mmfw_vp9_encoder_configure(mmfw_element* w)
{
    bool ok = true;
    switch (w->element_id) {
    case MMFW_ENC_ANDROID_VP9: ok = put_android_list(w); break;
    case MMFW_ENC_MF_VP9_DEVICE:
    case MMFW_ENC_MF_VP9: ok = put_mf_list(w, false, 5, 10, false); break;
    case MMFW_ENC_VAAPI_VP9: ok = mmfw_put(w, mmfw_property_int("rate-control", 2)) && mmfw_put_no_qos(w); break;
    case MMFW_ENC_VP9: ok = put_libvpx_list(w, true); break;
    default: return netresult_failed;
    }
    return ok && put_parser(w, "vp9parse", MMFW_PARSER_VP9, MMFW_POSITION_AFTER, nullptr) ? netresult_ok
                                                                                          : netresult_failed;
}

// Writes the caps text into the wrapper. VideoToolbox and Android ids succeed with the text left
// as it was, so success does not mean that caps were written.
int mmfw_h264_encoder_caps(mmfw_element* w)
{
    if (!w)
        return netresult_failed;
    switch (w->element_id) {
    case MMFW_ENC_VT_H264_HW:
    case MMFW_ENC_VT_H264:
    case MMFW_ENC_ANDROID_H264: return netresult_ok;
    case MMFW_ENC_MF_H264_DEVICE:
    case MMFW_ENC_MF_H264:
    case MMFW_ENC_V4L2_H264:
    case MMFW_ENC_MSDK_H264:
    case MMFW_ENC_VAAPI_H264:
    case MMFW_ENC_OMX_H264:
    case MMFW_ENC_OPENH264:
    case MMFW_ENC_X264: break;
    default: return netresult_failed;
    }
    // A profile is used only when it is both offered and requested; anything else falls back to
    // main. Set 6 (baseline, main) with request 16 gives main; set 2 with request 2 gives
    // baseline.
    uint64_t profiles = profile_set(w), request = requested_profile(w);
    const char* profile = "main";
    if ((profiles & MMFW_PROFILE_HIGH) && request == MMFW_PROFILE_HIGH)
        profile = "high";
    else if ((profiles & MMFW_PROFILE_MAIN) && request == MMFW_PROFILE_MAIN)
        profile = "main";
    else if ((profiles & MMFW_PROFILE_BASELINE) && request == MMFW_PROFILE_BASELINE)
        profile = "baseline";
    const char* extra = "";
    if (w->element_id == MMFW_ENC_MF_H264_DEVICE || w->element_id == MMFW_ENC_MF_H264)
        extra = ", pixel-aspect-ratio=(fraction)1/1";
    else if (w->element_id == MMFW_ENC_V4L2_H264)
        extra = ", level=(string)5.1";
    // For V4L2 with High this gives "video/x-h264, profile=(string)high, level=(string)5.1".
    std::snprintf(w->caps, sizeof w->caps, "video/x-h264, profile=(string)%s%s", profile, extra);
    return netresult_ok;
}

// Video decoders get their codec settings first and the shared tail last; audio returns before the
// tail.
int mmfw_decoder_configure(mmfw_element* w, uint32_t flags)
{
    if (!w)
        return netresult_failed;
    if (!mmfw_flags_video(flags)) {
        uint32_t codec = mmfw_flags_audio_codec(flags);
        if (!mmfw_flags_audio(flags) || codec < 1 || codec > 6)
            return netresult_failed;
        if (codec != MMFW_AUDIO_OPUS)
            return netresult_ok;
        return mmfw_put(w, mmfw_property_bool("apply-gain", 0)) &&
                       put_parser(w, nullptr, 0, MMFW_POSITION_BEFORE, nullptr)
                   ? netresult_ok
                   : netresult_failed;
    }
    int id = w->element_id;
    bool ok = true;
    switch (mmfw_flags_video_codec(flags)) {
    // Comparing with 0 relies on netresult_ok being 0.
    case MMFW_VIDEO_H264: ok = mmfw_h264_decoder_configure(w) == 0; break;
    case MMFW_VIDEO_H265: ok = mmfw_h265_decoder_configure(w) == 0; break;
    // Only the libvpx decoder takes a thread count; the other accepted ids go straight to the
    // tail, and none gets a parser.
    case MMFW_VIDEO_VP8:
        if (id == MMFW_DEC_VP8)
            ok = mmfw_put(w, mmfw_property_int("threads", static_cast<int32_t>(at_least(8))));
        else if (id != MMFW_DEC_ANDROID_VP8 && id != MMFW_DEC_VAAPI_VP8 && id != MMFW_DEC_D3D11_VP8)
            return netresult_failed;
        break;
    case MMFW_VIDEO_VP9:
        if (id != MMFW_DEC_ANDROID_VP9 && id != MMFW_DEC_VAAPI_VP9 && id != MMFW_DEC_D3D11_VP9 && id != MMFW_DEC_VP9)
            return netresult_failed;
        // The parser serves each accepted id, hardware ones included; only libvpx then gets
        // threads, with a floor of 4 against VP8's 8.
        ok = put_parser(w, "vp9parse", MMFW_PARSER_VP9, MMFW_POSITION_BEFORE, nullptr);
        if (ok && id == MMFW_DEC_VP9)
            ok = mmfw_put(w, mmfw_property_int("threads", static_cast<int32_t>(at_least(4))));
        break;
    case MMFW_VIDEO_JPEG:
        if (id != MMFW_DEC_JPEG)
            return netresult_failed;
        break;
    // No id check here: these codecs need only the shared tail.
    case MMFW_VIDEO_AV1:
    case MMFW_VIDEO_THEORA: break;
    default: return netresult_failed;
    }
    return ok && put_decoder_tail(w) ? netresult_ok : netresult_failed;
}

// Ids in the empty cases are accepted with nothing to set; they still need h264parse in front.
int mmfw_h264_decoder_configure(mmfw_element* w)
{
    bool ok = true;
    switch (w->element_id) {
    case MMFW_DEC_VT_HW:
    case MMFW_DEC_VT:
    case MMFW_DEC_ANDROID_H264:
    case MMFW_DEC_VAAPI_H264:
    case MMFW_DEC_OMX_H264:
    case MMFW_DEC_OPENH264:
    case MMFW_DEC_D3D11_H264: break;
    // With -1 the decoder base class sets no limit on consecutive errors, so a run of damaged
    // pictures does not end the stream.
    case MMFW_DEC_V4L2_H264: ok = mmfw_put(w, mmfw_property_int("max-errors", -1)); break;
    case MMFW_DEC_MSDK_H264: ok = mmfw_put(w, mmfw_property_bool("hardware", impl_kind(w) == 2)); break;
    case MMFW_DEC_AV_H264: ok = put_libav_list(w); break;
    default: return netresult_failed;
    }
    return ok && put_parser(w, "h264parse", MMFW_PARSER_H264, MMFW_POSITION_BEFORE, nullptr) ? netresult_ok
                                                                                             : netresult_failed;
}

int mmfw_h265_decoder_configure(mmfw_element* w)
{
    // The VideoToolbox ids also appear in the H.264 switch: one id covers both codecs.
    static const int accepted[] = {MMFW_DEC_VT_HW, MMFW_DEC_VT, MMFW_DEC_ANDROID_H265, MMFW_DEC_V4L2_H265, MMFW_DEC_MSDK_H265, MMFW_DEC_VAAPI_H265, MMFW_DEC_AV_H265, MMFW_DEC_D3D11_H265};
    if (std::find(std::begin(accepted), std::end(accepted), w->element_id) == std::end(accepted))
        return netresult_failed;
    if (!put_parser(w, "h265parse", MMFW_PARSER_H265, MMFW_POSITION_BEFORE, nullptr))
        return netresult_failed;
    // Only the libav decoder has settings of its own; for the rest the left side is true and
    // put_libav_list is not called.
    return w->element_id != MMFW_DEC_AV_H265 || put_libav_list(w) ? netresult_ok : netresult_failed;
}

// The length is in pictures, but not each encoder counts that way. VideoToolbox gets a fixed time
// of 1000000000 ns, one second, and Android and V4L2 get a fixed 1, so the argument has no effect
// on them. JPEG succeeds with nothing set, having no key frames to space.
int mmfw_element_preset_keyframe_interval(mmfw_element* w, const uint32_t* group_length)
{
    if (!w || !group_length || w->role != MMFW_ROLE_ENCODER)
        return netresult_failed;
    // The libvpx property is a signed int, so a length of 3000000000 is cut to 2147483647 there;
    // the other rows that take it pass it unsigned and uncut.
    const uint32_t g = *group_length;
    const int id = w->element_id;
    bool ok;
    if (id >= MMFW_ENC_VT_H264_HW && id <= MMFW_ENC_VT_H265)
        ok = mmfw_put(w, mmfw_property_uint64("max-keyframe-interval-duration", 1000000000ull));
    else if (id >= MMFW_ENC_ANDROID_H264 && id <= MMFW_ENC_ANDROID_VP9)
        ok = mmfw_put(w, mmfw_property_uint("i-frame-interval", 1));
    else if ((id >= MMFW_ENC_MF_H264_DEVICE && id <= MMFW_ENC_MF_VP9) || id == MMFW_ENC_OPENH264)
        ok = mmfw_put(w, mmfw_property_uint("gop-size", g));
    else if (id == MMFW_ENC_V4L2_H264)
        ok = mmfw_put(w, mmfw_property_uint64("min-force-key-unit-interval", 1));
    else if (id == MMFW_ENC_MSDK_H264)
        ok = mmfw_put(w, mmfw_property_uint("gop-size", g)) && mmfw_put(w, mmfw_property_uint("i-frames", g));
    else if (id >= MMFW_ENC_VAAPI_H264 && id <= VAAPI_BLOCK_END)
        ok = mmfw_put(w, mmfw_property_uint("keyframe-period", g));
    else if (id == MMFW_ENC_OMX_H264)
        ok = mmfw_put(w, mmfw_property_uint("periodicity-idr", g)) &&
             mmfw_put(w, mmfw_property_uint("interval-intraframes", g));
    else if (id == MMFW_ENC_X264)
        ok = mmfw_put(w, mmfw_property_uint("key-int-max", g));
    else if (id == MMFW_ENC_VP8 || id == MMFW_ENC_VP9)
        ok = mmfw_put(w, mmfw_property_int("keyframe-max-dist", static_cast<int32_t>(std::min<uint32_t>(g, INT_MAX))));
    else if (id == MMFW_ENC_JPEG)
        ok = true;
    else
        return netresult_failed;
    return ok ? netresult_ok : netresult_failed;
}

// Puts the rate through the wrapper's property list. Values too large for the property are capped,
// not wrapped: 5000000000 for a property in bits becomes 4294967295, while for x264 it is first
// divided to 5000000 and fits.
int mmfw_element_preset_bitrate(mmfw_element* w, uint64_t bitrate)
{
    bitrate_setting s;
    if (!bitrate_for(w, bitrate, false, &s))
        return netresult_failed;
    // V4L2 and JPEG end here: accepted, with no property to put.
    if (!s.name)
        return netresult_ok;
    if (s.as_int)
        return mmfw_put(w, mmfw_property_int(s.name, static_cast<int32_t>(std::min<uint64_t>(s.value, INT_MAX))))
                   ? netresult_ok
                   : netresult_failed;
    return mmfw_put(w, mmfw_property_uint(s.name, static_cast<uint32_t>(std::min<uint64_t>(s.value, UINT_MAX))))
               ? netresult_ok
               : netresult_failed;
}

// Changes the rate on the element itself, so it fails until the wrapper has one. JPEG fails here
// although its preset succeeds.
int mmfw_element_set_bitrate(mmfw_element* w, uint64_t bitrate)
{
    bitrate_setting s;
    // The order matters: bitrate_for rejects a null wrapper, so the element field is read only
    // from a valid one.
    if (!bitrate_for(w, bitrate, true, &s) || !w->element)
        return netresult_failed;
    if (!s.name)
        return netresult_ok;
    // Sent as 64-bit whatever the row's as_int says, and without the preset's caps.
    mmfw_property* p = mmfw_property_uint64(s.name, s.value);
    int result = mmfw_object_set_property(G_OBJECT(w->element), p);
    // This function made the property and frees it whether or not setting it worked; the result
    // was saved beforehand.
    mmfw_property_free(&p);
    return result;
}
