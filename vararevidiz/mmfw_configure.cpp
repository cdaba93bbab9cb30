/*
 * Gives a newly made element wrapper the settings of its role and implementation id. The role
 * decides which preset runs; the transform, muxer and sink presets then pick a row by element id,
 * backend or container and queue it with mmfw_put, where the first property that cannot be queued
 * fails the row. Some roles also need neighbours, namely capsfilters, parsers and live queues,
 * which are made through mmfw_element_create and so pass through the same configure step. The
 * wrapper's caps text must be final before its capsfilter companion is made.
 */
#include "mmfw_codec_presets.h"
#include "mmfw_configure.h"

#include <gst/base/gstbasesrc.h>

#include <algorithm>
#include <cstdio>

#include "mmfw_element.h"
#include "mmfw_frame.h"
#include "mmfw_names.h"
#include "mmfw_preset_util.h"
#include "platform/host.h"
#include "platform/pipewire_capture.h"

namespace {

// Parses text into caps; null when it does not parse.
GstCaps* parse_caps(const char* text) { return text && *text ? gst_caps_from_string(text) : nullptr; }

// Applies the wrapper's caps text to the element at once. An empty text fails like one that does
// not parse, so a capsfilter without caps cannot be configured, while configure_appsrc tests for a
// text first because its caps are optional.
bool set_caps_now(mmfw_element* w, bool appsrc)
{
    GstCaps* caps = parse_caps(w->caps);
    if (!caps)
        return false;
    if (appsrc)
        gst_app_src_set_caps(GST_APP_SRC(w->element), caps);
    else
        g_object_set(w->element, "caps", caps, nullptr);
    // Both setters take their own reference, so the one from parsing is dropped here.
    gst_caps_unref(caps);
    return true;
}

// Feeds by callback rather than by signal: the wrapper itself is the user data of need_data and
// enough_data, with no destroy notice, so it must stay alive for as long as the appsrc can call
// back.
int configure_appsrc(mmfw_element* w)
{
    if (!GST_IS_APP_SRC(w->element))
        return netresult_failed;
    // Data is wanted from the start: pushes made before the appsrc first
    // asks wait in its queue until the pipeline runs.
    w->appsrc_mode = MMFW_APPSRC_WAIT_NEED_DATA;
    w->data_wanted.store(1);
    w->appsrc_callbacks = {};
    w->appsrc_callbacks.need_data = mmfw_appsrc_on_need_data;
    w->appsrc_callbacks.enough_data = mmfw_appsrc_on_enough_data;
    gst_app_src_set_callbacks(GST_APP_SRC(w->element), &w->appsrc_callbacks, w, nullptr);
    // With block off a push returns even when the queue is full, which lets the pusher drop frames
    // instead of stalling. Signals are off because the callbacks do the same job.
    if (!mmfw_put(w, mmfw_property_bool("emit-signals", 0)) || !mmfw_put(w, mmfw_property_bool("block", 0)) ||
        !mmfw_put(w, mmfw_property_bool("automatic-eos", 0)))
        return netresult_failed;
    if (w->caps[0] && !set_caps_now(w, true))
        return netresult_failed;
    return netresult_ok;
}

// A queue blocks on whichever limit is reached first, and 0 switches a limit off. All three must
// be 0, since the element's own defaults would otherwise still bound it by count, bytes or time.
bool put_unlimited_queue(mmfw_element* w)
{
    return mmfw_put(w, mmfw_property_uint("max-size-buffers", 0)) &&
           mmfw_put(w, mmfw_property_uint("max-size-bytes", 0)) &&
           mmfw_put(w, mmfw_property_uint64("max-size-time", 0));
}

int configure_appsink(mmfw_element* w, uint32_t flags)
{
    bool ok = mmfw_put(w, mmfw_property_uint("max-buffers", 0)) && mmfw_put(w, mmfw_property_uint64("max-bytes", 0)) &&
              mmfw_put(w, mmfw_property_uint64("max-time", 0)) &&
              mmfw_put(w, mmfw_property_bool("enable-last-sample", 0)) &&
              mmfw_put(w, mmfw_property_bool("emit-signals", 0)) && mmfw_put(w, mmfw_property_bool("sync", 0)) &&
              mmfw_put(w, mmfw_property_bool("qos", 0)) &&
              mmfw_put(w, mmfw_property_uint("blocksize", mmfw_flags_video_only(flags) ? 1024 : 128));
    return ok ? netresult_ok : netresult_failed;
}

// "n-threads" of the software scaler and converter: processors, 1 to 4.
uint32_t converter_threads() { return std::clamp(mmfw_host_processors(), 1u, 4u); }

// Base properties of the sinks that draw or play in time.
bool put_sink_base(mmfw_element* w)
{
    // A max-lateness of -1 switches the lateness limit off, so late buffers are still shown, and
    // qos off keeps the sink from telling elements upstream to skip work. A later property may
    // override these: the consumer queues enable-last-sample again as 1 for its video sink.
    return mmfw_put(w, mmfw_property_int64("max-lateness", -1)) && mmfw_put(w, mmfw_property_bool("qos", 0)) &&
           mmfw_put(w, mmfw_property_bool("sync", 1)) && mmfw_put(w, mmfw_property_bool("enable-last-sample", 0));
}

} // namespace

mmfw_element* mmfw_parser_companion(mmfw_element* owner, const char* factory, int element_id, int position,
                                    const char* caps)
{
    char name[MMFW_TEXT_SIZE];
    mmfw_name_format(name, "%s/parser", owner->name);
    return mmfw_element_create(owner, MMFW_ROLE_PARSER, element_id, owner->flags, owner->index, factory, name, caps,
                               position, nullptr, nullptr, nullptr, 1, 1);
}

int mmfw_element_configure(mmfw_element* w, uint32_t flags)
{
    if (!w)
        return netresult_failed;
    if (w->role == MMFW_ROLE_ENCODER && mmfw_flags_video_only(flags)) {
        uint32_t codec = mmfw_flags_video_codec(flags);
        // Must run before the caps test below: it writes the profile caps into w->caps, from which
        // the companion capsfilter is then made.
        if (codec == MMFW_VIDEO_H264 && mmfw_h264_encoder_caps(w) != 0)
            return netresult_failed;
        if (codec == MMFW_VIDEO_H265) {
            // Only these implementations may encode H.265. Any other id fails here, before a
            // companion or a property exists.
            static const int accepted[] = {MMFW_ENC_VT_H265_HW,     MMFW_ENC_VT_H265, MMFW_ENC_ANDROID_H265,
                                           MMFW_ENC_MF_H265_DEVICE, MMFW_ENC_MF_H265, MMFW_ENC_MSDK_H265,
                                           MMFW_ENC_VAAPI_H265};
            if (std::find(std::begin(accepted), std::end(accepted), w->element_id) == std::end(accepted))
                return netresult_failed;
        }
    }
    // A capsfilter is left out because it would otherwise make a companion for its own caps, and
    // that one another, without end. An appsrc sets its caps on itself.
    if (w->caps[0] && w->role != MMFW_ROLE_CAPSFILTER && w->role != MMFW_ROLE_APPSRC) {
        char name[MMFW_TEXT_SIZE];
        mmfw_name_format(name, "%s/caps", w->name);
        // The companion carries the same text and comes back through this function as a
        // capsfilter, where the text is parsed. Text that does not parse therefore fails the owner
        // too.
        if (!mmfw_element_create(w, MMFW_ROLE_CAPSFILTER, 0, flags, w->index, "capsfilter", name, w->caps,
                                 MMFW_POSITION_AFTER, nullptr, nullptr, nullptr, w->audio_backend, w->backend))
            return netresult_failed;
    }
    switch (w->role) {
    case MMFW_ROLE_CAPTURE:
        if (w->backend == MMFW_VAPI_PIPEWIRE && GST_IS_BASE_SRC(w->element)) {
            gst_base_src_set_live(GST_BASE_SRC(w->element), TRUE);
            mmfw_pipewire_follow_size(w->element);
        }
        return netresult_ok;
    case MMFW_ROLE_APPSRC: return configure_appsrc(w);
    case MMFW_ROLE_TEE: return mmfw_tee_add_live_queues(w, flags);
    case MMFW_ROLE_BUFFER_QUEUE: return put_unlimited_queue(w) ? netresult_ok : netresult_failed;
    case MMFW_ROLE_LIVE_QUEUE:
        // Leaky means that a full queue drops a buffer instead of blocking the thread that feeds
        // it. With the unlimited sizes put first nothing is ever full, so the setting takes effect
        // only once a later property lowers a limit, as the tee branches do.
        return put_unlimited_queue(w) && mmfw_put(w, mmfw_property_int("leaky", 1)) &&
                       mmfw_put(w, mmfw_property_bool("silent", 1))
                   ? netresult_ok
                   : netresult_failed;
    case MMFW_ROLE_TRANSFORM: return mmfw_transform_configure(w);
    case MMFW_ROLE_CAPSFILTER: return set_caps_now(w, false) ? netresult_ok : netresult_failed;
    case MMFW_ROLE_ENCODER: return mmfw_encoder_configure(w, flags);
    case MMFW_ROLE_DECODER: return mmfw_decoder_configure(w, flags);
    case MMFW_ROLE_PARSER:
    case MMFW_ROLE_DEPAYLOADER:
    case MMFW_ROLE_PIPELINE: return netresult_ok;
    case MMFW_ROLE_PAYLOADER: return mmfw_put(w, mmfw_property_uint("mtu", 512)) ? netresult_ok : netresult_failed;
    case MMFW_ROLE_MUXER: return mmfw_muxer_configure(w, flags);
    case MMFW_ROLE_DEMUXER: {
        uint32_t container = mmfw_flags_container(flags);
        if (container != 1 && container != 3 && container != 4)
            return netresult_ok;
        return mmfw_parser_companion(w, mmfw_parser_factory_name(flags, nullptr), 0, MMFW_POSITION_BEFORE, nullptr)
                   ? netresult_ok
                   : netresult_failed;
    }
    case MMFW_ROLE_PREVIEW_SINK: return mmfw_sink_configure(w, flags);
    case MMFW_ROLE_APPSINK: return configure_appsink(w, flags);
    default: return netresult_failed; // 7 and anything outside 1 to 18 have no preset
    }
}

// Names and numbers the branches from the tee's own index: a tee with index 3 gets queues 3 and 4,
// whose names end in branch_3 and branch_4.
int mmfw_tee_add_live_queues(mmfw_element* tee, uint32_t flags)
{
    const char* kind = "unknown_shield";
    if (mmfw_flags_audio(flags) && mmfw_flags_video(flags))
        kind = "muxed_live_queue";
    else if (mmfw_flags_audio(flags))
        kind = "audio_live_queue";
    else if (mmfw_flags_video(flags))
        kind = "video_live_queue";
    for (int branch = 0; branch < 2; ++branch) {
        unsigned index = static_cast<unsigned>(tee->index + branch);
        char name[MMFW_TEXT_SIZE];
        mmfw_name_format(name, "%s/%s/branch_%u", tee->name, kind, index);
        mmfw_element* queue = mmfw_element_create(tee, MMFW_ROLE_LIVE_QUEUE, 0, flags, static_cast<int>(index),
                                                  "queue", name, nullptr, MMFW_POSITION_AFTER, nullptr, nullptr,
                                                  nullptr, 1, 1);
        // Replaces the 0 that the live-queue preset put under the same name. Each branch then
        // holds one buffer at most, and a slow branch loses buffers rather than holding up the
        // other.
        if (!queue || !mmfw_put(queue, mmfw_property_uint("max-size-buffers", 1)))
            return netresult_failed;
    }
    return netresult_ok;
}

// An id listed without properties succeeds, and so does a known id on a backend its case does not
// name: the element keeps its defaults. Only an id outside the list fails.
int mmfw_transform_configure(mmfw_element* w)
{
    const int b = w->backend;
    bool ok = true;
    switch (w->element_id) {
    case MMFW_AUDIO_CONVERT:
    case MMFW_VIDEO_PADDING:
    case MMFW_VIDEO_RATE:
    case MMFW_VIDEO_LIVE_RATE:
    case MMFW_VIDEO_COLOR_BALANCE:
    case MMFW_VULKAN_UPLOAD:
    case MMFW_VULKAN_DOWNLOAD: break;
    case MMFW_AUDIO_RESAMPLE:
        ok = mmfw_put(w, mmfw_property_int("resample-method", 4)) && mmfw_put(w, mmfw_property_int("quality", 10));
        break;
    case MMFW_VIDEO_REFORM:
        if (b == MMFW_VAPI_GL)
            ok = mmfw_put(w, mmfw_property_bool("ortho", 1)) && mmfw_put_no_qos(w);
        else if (b == MMFW_VAPI_D3D11)
            ok = mmfw_put(w, mmfw_property_bool("ortho", 1)) && mmfw_put(w, mmfw_property_int("method", 1));
        break;
    case MMFW_VIDEO_SCALE:
        if (b == MMFW_VAPI_SOFTWARE)
            ok = mmfw_put(w, mmfw_property_uint("n-threads", converter_threads())) &&
                 mmfw_put(w, mmfw_property_uint("method", 5)) && mmfw_put(w, mmfw_property_double("envelope", 1.0)) &&
                 mmfw_put(w, mmfw_property_double("sharpness", 1.0)) &&
                 mmfw_put(w, mmfw_property_bool("add-borders", 0)) && mmfw_put_no_qos(w);
        else if (b == MMFW_VAPI_VAAPI)
            ok = mmfw_put(w, mmfw_property_int("scale-method", 2)) && mmfw_put_no_qos(w);
        break;
    case MMFW_VIDEO_CROP:
        if (b == MMFW_VAPI_SOFTWARE || b == MMFW_VAPI_LIBYUV)
            ok = mmfw_put_no_qos(w);
        break;
    case MMFW_VIDEO_FLIP:
        if (b == MMFW_VAPI_SOFTWARE || b == MMFW_VAPI_VAAPI || b == MMFW_VAPI_LIBYUV)
            ok = mmfw_put(w, mmfw_property_int("video-direction", 8)) && mmfw_put_no_qos(w);
        else if (b == MMFW_VAPI_GL)
            ok = mmfw_put(w, mmfw_property_int("video-direction", 8));
        else if (b == MMFW_VAPI_D3D11)
            ok = mmfw_put(w, mmfw_property_int("video-direction", 8)) && mmfw_put(w, mmfw_property_int("method", 1)) &&
                 mmfw_put(w, mmfw_property_bool("ortho", 1)) && mmfw_put_no_qos(w);
        break;
    case MMFW_VIDEO_OVERLAY:
    case MMFW_VIDEO_SHADER:
    case MMFW_GL_UPLOAD:
    case MMFW_GL_DOWNLOAD:
    case MMFW_D3D11_UPLOAD:
    case MMFW_D3D11_DOWNLOAD: ok = mmfw_put_no_qos(w); break;
    case MMFW_VIDEO_COLOR_CONVERT:
        if (b == MMFW_VAPI_SOFTWARE)
            ok = mmfw_put(w, mmfw_property_uint("n-threads", converter_threads())) && mmfw_put_no_qos(w);
        else if (b == MMFW_VAPI_GL)
            ok = mmfw_put_no_qos(w);
        break;
    default: return netresult_failed;
    }
    return ok ? netresult_ok : netresult_failed;
}

// Container 1 needs a companion parser behind the muxer as well as its properties; the chain of
// tests makes the parser first, so nothing is queued when that fails. Containers 5 and 6 need
// nothing, and a number outside 1 to 6 fails.
int mmfw_muxer_configure(mmfw_element* w, uint32_t flags)
{
    switch (mmfw_flags_container(flags)) {
    case 1:
        // alignment counts transport packets per output buffer: 64 packets of 188 bytes make 12032
        // bytes. The three intervals are in ticks of the 90 kHz clock, so 90 is 1 ms and the
        // tables are repeated very often, letting a receiver that joins late start soon.
        return mmfw_parser_companion(w, mmfw_parser_factory_name(flags, nullptr), 0, MMFW_POSITION_AFTER, nullptr) &&
                       mmfw_put(w, mmfw_property_int("alignment", 64)) &&
                       mmfw_put(w, mmfw_property_uint("pat-interval", 90)) &&
                       mmfw_put(w, mmfw_property_uint("pmt-interval", 90)) &&
                       mmfw_put(w, mmfw_property_uint("si-interval", 90))
                   ? netresult_ok
                   : netresult_failed;
    case 2:
    case 3:
    case 4: return mmfw_put(w, mmfw_property_bool("streamable", 1)) ? netresult_ok : netresult_failed;
    case 5:
    case 6: return netresult_ok;
    default: return netresult_failed;
    }
}

int mmfw_sink_configure(mmfw_element* w, uint32_t)
{
    bool ok = true;
    switch (w->element_id) {
    case MMFW_SINK_PULSE:
    case MMFW_SINK_OSXAUDIO:
    case MMFW_SINK_OPENSLES:
    case MMFW_SINK_WASAPI:
    case MMFW_SINK_WASAPI2:
    case MMFW_SINK_DIRECTSOUND:
        // buffer-time is in microseconds, so the device buffer holds 100 ms.
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("provide-clock", 1)) &&
             mmfw_put(w, mmfw_property_int64("buffer-time", 100000)) && mmfw_put(w, mmfw_property_int("slave-method", 1));
        break;
    case MMFW_SINK_PIPEWIRE:
    case MMFW_SINK_WAYLAND:
    case MMFW_SINK_GTKWAYLAND: ok = put_sink_base(w); break;
    case MMFW_SINK_GLIMAGE:
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("force-aspect-ratio", 1)) &&
             mmfw_put(w, mmfw_property_fraction("pixel-aspect-ratio", 1, 1));
        break;
    case MMFW_SINK_VAAPI:
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("force-aspect-ratio", 1)) &&
             mmfw_put(w, mmfw_property_int("display", 0));
        break;
    case MMFW_SINK_OSX:
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("force-aspect-ratio", 1)) &&
             mmfw_put(w, mmfw_property_fraction("pixel-aspect-ratio", 1, 1)) &&
             mmfw_put(w, mmfw_property_bool("message-forward", 0));
        break;
    case MMFW_SINK_D3D:
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("enable-navigation-events", 0)) &&
             mmfw_put(w, mmfw_property_bool("force-aspect-ratio", 1));
        break;
    case MMFW_SINK_D3D11:
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("enable-navigation-events", 0)) &&
             mmfw_put(w, mmfw_property_bool("force-aspect-ratio", 1)) &&
             mmfw_put(w, mmfw_property_fraction("pixel-aspect-ratio", 1, 1));
        break;
    case MMFW_SINK_XIMAGE:
        // This sink and the two below declare pixel-aspect-ratio as a string property, so the
        // ratio is given as text and not as a fraction.
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("force-aspect-ratio", 0)) &&
             mmfw_put(w, mmfw_property_string("pixel-aspect-ratio", "1/1"));
        break;
    case MMFW_SINK_XVIMAGE:
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("double-buffer", 1)) &&
             mmfw_put(w, mmfw_property_bool("force-aspect-ratio", 1)) &&
             mmfw_put(w, mmfw_property_string("pixel-aspect-ratio", "1/1"));
        break;
    case MMFW_SINK_V4L2:
        ok = put_sink_base(w) && mmfw_put(w, mmfw_property_bool("force-aspect-ratio", 1)) &&
             mmfw_put(w, mmfw_property_string("pixel-aspect-ratio", "1/1"));
        break;
    case MMFW_SINK_TCPCLIENT:
        // Nothing builds this sink; it never addresses a host beyond this machine.
        ok = mmfw_put(w, mmfw_property_string("host", "127.0.0.1"));
        break;
    // Unlike in the transform preset, an id without a case is accepted and keeps the element's own
    // defaults.
    default: break;
    }
    return ok ? netresult_ok : netresult_failed;
}
