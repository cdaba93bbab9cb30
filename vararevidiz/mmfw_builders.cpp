/*
 * Creates the configured element wrappers that pipelines put into their branches, and reads
 * back-end choices and feature flags from the replace-mode blob registry. Video and audio
 * transforms go through two helpers that choose the factory and instance name from the media
 * flags, while the parser and the sink call mmfw_element_create directly. Crop, parser and live
 * rate then queue properties on the new wrapper, and if one can't be put, the wrapper is destroyed
 * and null is returned. The other builders pass on what the creation gives. The scaler first turns
 * its size and FourCC into a caps text in the back-end's memory kind.
 */
#include "mmfw_builders.h"

#include <cstdio>
#include <cstring>

#include "mmfw_element.h"
#include "mmfw_names.h"
#include "mmfw_preset_util.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"

namespace {

// A transform of the builders: role 6 with the back-end's factory; named
// for a video branch, "unknown" (with factory "unknown") otherwise.
mmfw_element* make_video_transform(int transform_id, uint32_t flags, const char* caps, int backend, int index,
                                   const char* name)
{
    // The flags have to be video only; for anything else the factory becomes "unknown", and the
    // instance name tells whether the audio flag was set ("unknown") or not ("unknown_shield").
    bool video = mmfw_flags_video_only(flags);
    const char* factory = video ? mmfw_transform_factory_name(transform_id, backend) : "unknown";
    const char* instance = video ? name : mmfw_flags_audio(flags) ? "unknown" : "unknown_shield";
    return mmfw_element_create(nullptr, MMFW_ROLE_TRANSFORM, transform_id, flags, index, factory, instance, caps,
                               MMFW_POSITION_NONE, nullptr, nullptr, nullptr, 0, backend);
}

mmfw_element* make_audio_transform(int transform_id, uint32_t flags, const char* kind, const char* name_part,
                                   const char* default_part, int index)
{
    bool audio = mmfw_flags_audio(flags);
    char name[MMFW_TEXT_SIZE];
    // The instance name is kind/part, for example "audio_convert/conversion" when no part is
    // given. Unlike the video helper, it stays the same when the flags lack audio; only the
    // factory turns "unknown".
    mmfw_name_format(name, "%s/%s", kind, name_part ? name_part : default_part);
    const char* factory = audio ? mmfw_element_factory_name(MMFW_ROLE_TRANSFORM, transform_id, flags, 1, 0) : "unknown";
    return mmfw_element_create(nullptr, MMFW_ROLE_TRANSFORM, transform_id, flags, index, factory, name, nullptr,
                               MMFW_POSITION_NONE, nullptr, nullptr, nullptr, 1, 0);
}

// Serves sizes and rates alike. Both halves must be set, so {1920, 0} counts as absent just like a
// null pointer; 0 and 0xFFFFFFFF both mean unset.
bool pair_present(const uint32_t pair[2])
{
    return pair && pair[0] != 0 && pair[0] != 0xFFFFFFFFu && pair[1] != 0 && pair[1] != 0xFFFFFFFFu;
}

// The numbers are GstVideoFormat values, so they must follow GStreamer's enum and not the order of
// this table. A FourCC that isn't listed gives 0, the enum's unknown format.
int raw_video_format_number(uint32_t fourcc)
{
    static const struct {
        uint32_t fourcc;
        int format;
    } formats[] = {
        {netfourcc("I420"), 2},  {netfourcc("YV12"), 3},  {netfourcc("RGBx"), 7},  {netfourcc("BGRx"), 8},
        {netfourcc("xRGB"), 9},  {netfourcc("xBGR"), 10}, {netfourcc("RGBA"), 11}, {netfourcc("BGRA"), 12},
        {netfourcc("ARGB"), 13}, {netfourcc("ABGR"), 14}, {netfourcc("NV12"), 23}, {netfourcc("NV21"), 24},
    };
    for (const auto& f : formats)
        if (f.fourcc == fourcc)
            return f.format;
    return 0;
}

// Describes how the planes lie in one frame, from the stored frame's size. For a FourCC without a
// layout here it adds nothing and still succeeds.
bool put_raw_layout(mmfw_element* w, uint32_t fourcc, uint32_t width, uint32_t height)
{
    // Chroma planes of odd sizes round up, as GStreamer reads them and
    // libyuv writes them; for even sizes this is w/2 by h/2.
    const int64_t wd = width, ht = height, cw = (wd + 1) / 2, ch = (ht + 1) / 2;
    // Results are worked out in 64 bits and held at the top of the property's type, so a value
    // slightly too large doesn't wrap to a small or negative one.
    auto as_int = [](int64_t v) { return static_cast<int>(v > INT32_MAX ? INT32_MAX : v); };
    auto frame_size = [](int64_t v) { return static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v); };
    int format = raw_video_format_number(fourcc);
    // Three planes. For 5 by 3 pixels cw is 3 and ch is 2: strides 5, 3, 3, offsets 0, 15, 21 and
    // a frame size of 27. I420 and YV12 share this because their two chroma planes are equally
    // large.
    if (format == 2 || format == 3)
        return mmfw_put(w, mmfw_property_int_array("plane-strides", 1, 3, as_int(wd), as_int(cw), as_int(cw))) &&
               mmfw_put(w, mmfw_property_int_array("plane-offsets", 1, 3, 0, as_int(wd * ht), as_int(wd * ht + cw * ch))) &&
               mmfw_put(w, mmfw_property_uint("frame-size", frame_size(wd * ht + 2 * cw * ch)));
    // One interleaved chroma plane with two bytes per sample pair: 5 by 3 pixels give strides 5
    // and 6, offsets 0 and 15, and again 27 bytes.
    if (format == 23 || format == 24)
        return mmfw_put(w, mmfw_property_int_array("plane-strides", 1, 2, as_int(wd), as_int(2 * cw))) &&
               mmfw_put(w, mmfw_property_int_array("plane-offsets", 1, 2, 0, as_int(wd * ht))) &&
               mmfw_put(w, mmfw_property_uint("frame-size", frame_size(wd * ht + 2 * cw * ch)));
    // Packed formats with four bytes per pixel in a single plane: 5 by 3 pixels give stride 20 and
    // frame size 60.
    if (format >= 7 && format <= 14)
        return mmfw_put(w, mmfw_property_int_array("plane-strides", 1, 1, as_int(4 * wd))) &&
               mmfw_put(w, mmfw_property_int_array("plane-offsets", 1, 1, 0)) &&
               mmfw_put(w, mmfw_property_uint("frame-size", frame_size(4 * wd * ht)));
    return true;
}

const char* memory_feature_of(int backend)
{
    switch (backend) {
    case MMFW_VAPI_GL: return "GLMemory";
    case MMFW_VAPI_VAAPI: return "VASurface";
    case MMFW_VAPI_VULKAN: return "VulkanImage";
    case MMFW_VAPI_D3D11: return "D3D11Memory";
    default: return nullptr;
    }
}

} // namespace

const char* mmfw_memory_feature(int backend) { return memory_feature_of(backend); }

void mmfw_fourcc_text(uint32_t fourcc, char out[5])
{
    int n = 0;
    for (; n < 4; ++n) {
        // The low byte is the first letter, so 0x3231564E reads "NV12". A code padded with spaces
        // ends early: "Y8" followed by two spaces gives "Y8".
        char c = static_cast<char>((fourcc >> (8 * n)) & 0xFF);
        if (c == ' ' || c == '\0')
            break;
        out[n] = c;
    }
    out[n] = '\0';
}

int32_t mmfw_store_get_backend(const char* key, uint32_t index)
{
    // A shorter value reads as its bytes with zeros after them.
    uint8_t bytes[4] = {};
    uint64_t size = 0;
    // A failed read and an empty entry both give 0, so the caller can't tell them from a stored 0.
    if (netblob_read(netruntime_blobs_replace(), key, index, bytes, sizeof bytes, &size) != 0 || size == 0)
        return 0;
    int32_t value;
    // The bytes are taken in the machine's own order; on a little-endian machine a single stored
    // byte 02 reads as 2.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

int32_t mmfw_store_get_video_features(uint32_t backend)
{
    int32_t value = 0;
    uint64_t size = 0;
    int r = netblob_read(netruntime_blobs_replace(), "frmwrk.vid.ftrs", backend, &value, sizeof value, &size);
    // Stricter than mmfw_store_get_backend: a short value is refused, not filled with zeros. The
    // separate unset value keeps a stored 0, meaning no flags, apart from a missing entry.
    return r == 0 && size == sizeof value ? value : MMFW_FEATURES_UNSET;
}

mmfw_element* mmfw_video_crop_create(uint32_t flags, const char* caps, int backend, int index, const int32_t crop[4])
{
    mmfw_element* w = make_video_transform(MMFW_VIDEO_CROP, flags, caps, backend, index, "video_crop");
    // Without crop values the bare transform is returned, which is not a failure.
    if (!w || !crop)
        return w;
    bool ok = true;
    // Both take the same four names but differ in the property type. For {0, 8, 0, 8} only "top"
    // and "bottom" are put, each as 8.
    if (backend == MMFW_VAPI_SOFTWARE || backend == MMFW_VAPI_LIBYUV) {
        static const char* const sides[4] = {"left", "top", "right", "bottom"};
        for (int i = 0; ok && i < 4; ++i)
            if (crop[i])
                ok = mmfw_put(w, backend == MMFW_VAPI_SOFTWARE ? mmfw_property_int(sides[i], crop[i])
                                                               : mmfw_property_uint(sides[i], static_cast<uint32_t>(crop[i])));
    } else if (backend == MMFW_VAPI_GL) {
        // The crop values go to the sink pad's property list, so the pad is requested first;
        // "background" goes to the element itself and is put even when every side is 0.
        if (GstPad* pad = mmfw_element_get_pad(w, 0)) {
            gst_object_unref(pad); // the mixer keeps its requested pad
            static const struct {
                const char* name;
                int side;
            } edges[4] = {{"crop_left", 0}, {"crop_right", 2}, {"crop_top", 1}, {"crop_bottom", 3}};
            // side is the index into crop, whose order is left, top, right, bottom; this table
            // lists right before top, so the two orders must not be mixed up.
            for (const auto& e : edges)
                if (ok && crop[e.side])
                    ok = mmfw_put(w, mmfw_property_int(e.name, crop[e.side]), MMFW_LIST_SINK_PAD);
            ok = ok && mmfw_put(w, mmfw_property_int("background", 3));
        }
    }
    // ok turns false at the first property that can't be put, and a half-configured crop is not
    // handed out.
    if (!ok)
        mmfw_element_destroy(&w);
    return w;
}

void mmfw_scaler_caps_text(int backend, const uint32_t size[2], uint32_t fourcc, char* text, uint64_t size_bytes)
{
    if (!text || !size_bytes)
        return;
    text[0] = '\0';
    // Nothing to restrict, so the text stays empty instead of naming a bare "video/x-raw".
    if (!pair_present(size) && fourcc == MMFW_FOURCC_NONE)
        return;
    int n = std::snprintf(text, size_bytes, "video/x-raw");
    // n counts what snprintf wanted to write, which can exceed the buffer. room then gives 0, and
    // the later parts are left out.
    auto room = [&]() { return n < static_cast<int>(size_bytes) ? size_bytes - n : 0; };
    if (const char* feature = mmfw_memory_feature(backend))
        n += std::snprintf(text + n, room(), "(memory:%s)", feature);
    if (pair_present(size) && room())
        n += std::snprintf(text + n, room(), ", width=%u, height=%u", size[0], size[1]);
    if (fourcc != MMFW_FOURCC_NONE && room()) {
        // For GL, 1280 by 720 and NV12 the whole text is "video/x-raw(memory:GLMemory),
        // width=1280, height=720, format=(string)NV12". n is not advanced here because nothing
        // follows.
        char letters[5];
        mmfw_fourcc_text(fourcc, letters);
        std::snprintf(text + n, room(), ", format=(string)%s", letters);
    }
}

mmfw_element* mmfw_video_scale_create(uint32_t flags, int backend, const uint32_t size[2], uint32_t fourcc, int index)
{
    char caps[MMFW_TEXT_SIZE];
    // With neither size nor FourCC the transform gets an empty caps string, not a null one.
    mmfw_scaler_caps_text(backend, size, fourcc, caps, sizeof caps);
    return make_video_transform(MMFW_VIDEO_SCALE, flags, caps, backend, index, "video_scale");
}

mmfw_element* mmfw_raw_video_parser_create(uint32_t flags, const char* caps, int index, const uint32_t frame_size[2],
                                           const uint32_t video_format[4], uint32_t fourcc)
{
    const char* name = mmfw_flags_audio(flags) ? "audio_parser" : mmfw_flags_video(flags) ? "video_parser"
                                                                                           : "unknown_shield";
    mmfw_element* w = mmfw_element_create(nullptr, MMFW_ROLE_PARSER, MMFW_PARSER_RAW_VIDEO, flags, index,
                                          mmfw_parser_factory_name(flags, "rawvideoparse"), name, caps,
                                          MMFW_POSITION_NONE, nullptr, nullptr, nullptr, 0, 1);
    // Either array missing leaves the parser without any of the properties below, the format
    // included.
    if (!w || !frame_size || !video_format)
        return w;
    // The announced picture and the stored frame may differ. For an I420 frame of 1920 by 1088
    // announced as 1920 by 1080, width and height say 1080 lines, while the chroma offsets 2088960
    // and 2611200 and the frame size 3133440 count all 1088.
    bool ok = mmfw_put(w, mmfw_property_int("format", raw_video_format_number(fourcc))) &&
              mmfw_put(w, mmfw_property_fraction("framerate", video_format[2], video_format[3])) &&
              mmfw_put(w, mmfw_property_fraction("pixel-aspect-ratio", 1, 1)) &&
              mmfw_put(w, mmfw_property_int("width", static_cast<int32_t>(video_format[0]))) &&
              mmfw_put(w, mmfw_property_int("height", static_cast<int32_t>(video_format[1]))) &&
              put_raw_layout(w, fourcc, frame_size[0], frame_size[1]);
    if (!ok)
        mmfw_element_destroy(&w);
    return w;
}

mmfw_element* mmfw_video_live_rate_create(uint32_t flags, int index, const uint32_t min_rate[2],
                                          const uint32_t max_rate[2])
{
    mmfw_element* w = make_video_transform(MMFW_VIDEO_LIVE_RATE, flags, nullptr, MMFW_VAPI_SOFTWARE, index,
                                           "video_live_rate");
    if (!w)
        return w;
    // A rate with either half unset becomes 0/1, so both properties are put in any case: {30, 1}
    // and {0, 0} give 30/1 and 0/1.
    auto rate = [](const char* name, const uint32_t r[2]) {
        return pair_present(r) ? mmfw_property_fraction(name, r[0], r[1]) : mmfw_property_fraction(name, 0, 1);
    };
    if (!mmfw_put(w, rate("min-framerate", min_rate)) || !mmfw_put(w, rate("max-framerate", max_rate)) ||
        !mmfw_put_no_qos(w))
        mmfw_element_destroy(&w);
    return w;
}

mmfw_element* mmfw_video_color_convert_create(uint32_t flags, const char* caps, const char* name_part, int backend,
                                              int index)
{
    char name[MMFW_TEXT_SIZE];
    mmfw_name_format(name, "video_color_convert/%s", name_part ? name_part : "conversion");
    return make_video_transform(MMFW_VIDEO_COLOR_CONVERT, flags, caps, backend, index, name);
}

// Turns a video back-end into the id of its sink. The 0 for other values makes
// mmfw_video_sink_create use the factory "unknown".
int mmfw_video_sink_id(int backend)
{
    switch (backend) {
    case MMFW_VAPI_SOFTWARE: return MMFW_SINK_AUTOVIDEO;
    case MMFW_VAPI_GL: return MMFW_SINK_GLIMAGE;
    case MMFW_VAPI_VAAPI: return MMFW_SINK_VAAPI;
    case MMFW_VAPI_VULKAN: return MMFW_SINK_VULKAN;
    case MMFW_VAPI_V4L2: return MMFW_SINK_V4L2;
    case MMFW_VAPI_OSX: return MMFW_SINK_OSX;
    case MMFW_VAPI_XIMAGE: return MMFW_SINK_XIMAGE;
    case MMFW_VAPI_XVIMAGE: return MMFW_SINK_XVIMAGE;
    case MMFW_VAPI_D3D9: return MMFW_SINK_D3D;
    case MMFW_VAPI_D3D11: return MMFW_SINK_D3D11;
    case MMFW_VAPI_WAYLAND: return MMFW_SINK_WAYLAND;
    case MMFW_VAPI_GTKWAYLAND: return MMFW_SINK_GTKWAYLAND;
    default: return 0;
    }
}

mmfw_element* mmfw_video_sink_create(int backend)
{
    int id = mmfw_video_sink_id(backend);
    const char* factory = id ? mmfw_element_factory_name(MMFW_ROLE_PREVIEW_SINK, id, MMFW_MEDIA_VIDEO, 0, backend)
                             : "unknown";
    // Flags and index are fixed here, video and 1, where the other builders take them from the
    // caller.
    return mmfw_element_create(nullptr, MMFW_ROLE_PREVIEW_SINK, id, MMFW_MEDIA_VIDEO, 1, factory,
                               "video_preview_sink", nullptr, MMFW_POSITION_NONE, nullptr, nullptr, nullptr, 0,
                               backend);
}

mmfw_element* mmfw_audio_convert_create(uint32_t flags, const char* name_part, int index)
{
    // Differs from the resampler only in id and names; the check for an audio branch lies in the
    // shared helper.
    return make_audio_transform(MMFW_AUDIO_CONVERT, flags, "audio_convert", name_part, "conversion", index);
}

mmfw_element* mmfw_audio_resample_create(uint32_t flags, const char* name_part, int index)
{
    return make_audio_transform(MMFW_AUDIO_RESAMPLE, flags, "audio_resample", name_part, "resample", index);
}
