// links: vararevidiz
// env: G_DEBUG=fatal-criticals
// Caps negotiation of the libyuv element with arbitrary caps pairs and
// orientation methods. Input: one byte of method, one byte of direction,
// then the fixed side's caps text and the other side's caps text separated
// by a zero byte. Negotiation must end in fixed caps or in empty ones, and
// a fixed video output must have a real size. No GStreamer assertion may
// fire on the way: criticals are fatal (G_DEBUG above).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include "tests/gst_plugins_fixture.h"

// GLib keeps every quark (caps field names, structure names) for the life
// of the process; GStreamer caches type and format tables the same way, and
// its caps parser leaks the values of a text it gives up on half-way.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\nleak:g_quark_from_string\nleak:g_quark_from_static_string\nleak:g_type_register\n"
           "leak:gst_value_register\nleak:gst_caps_from_string\nleak:g_intern_string\nleak:g_intern_static_string\n";
}

// Deeply nested caps texts recurse far: the suppressions above need the
// whole stack of each allocation. A fatal critical ends in a breakpoint
// trap: reported as a crash, so that libFuzzer keeps the input.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=255:handle_sigtrap=1";
}

namespace {

GstBaseTransform* element()
{
    static GstBaseTransform* e = [] {
        g_setenv("GST_DEBUG", "0", TRUE);
        gst_with_builtin_plugins();
        GstElement* made = gst_element_factory_make("libyuv", nullptr);
        if (!made)
            std::abort();
        gst_object_ref_sink(made);
        return GST_BASE_TRANSFORM(made);
    }();
    return e;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

int parse_criticals = 0;
void count_critical(const gchar*, GLogLevelFlags, const gchar*, gpointer) { ++parse_criticals; }

// GStreamer's own caps parser asserts on some texts it lets through (a
// structure name such as "/0"): what it cannot parse without one is no
// caps that could reach the element, and its assertion is not the
// element's. Criticals are counted, not fatal, for the parse alone.
GstCaps* parse_caps(const std::string& text)
{
    const GLogLevelFlags fatal = g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
    const guint handler = g_log_set_handler("GStreamer", G_LOG_LEVEL_CRITICAL, count_critical, nullptr);
    parse_criticals = 0;
    GstCaps* caps = gst_caps_from_string(text.c_str());
    g_log_remove_handler("GStreamer", handler);
    g_log_set_always_fatal(fatal);
    if (caps && parse_criticals) {
        gst_caps_unref(caps);
        caps = nullptr;
    }
    return caps;
}

} // namespace

// Start-up (GStreamer and its plug-ins) runs before the first input: it is
// no input's time, and on a busy machine it outlasts the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    element();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    GstBaseTransform* trans = element();
    GstBaseTransformClass* klass = GST_BASE_TRANSFORM_GET_CLASS(trans);
    // Methods 0 to 9, auto and custom included; custom is refused.
    g_object_set(trans, "video-direction", GstVideoOrientationMethod(data[0] % 10), nullptr);
    const GstPadDirection direction = data[1] & 1 ? GST_PAD_SRC : GST_PAD_SINK;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    // Deeply nested values only exercise GStreamer's own caps parser, which
    // leaks what it has read of a nested value it then refuses.
    size_t nesting = 0;
    for (char c : text)
        nesting += c == '{' || c == '<' || c == '(' || c == '[';
    if (nesting > 24)
        return 0;
    const size_t split = text.find('\0');
    const std::string fixed_text = text.substr(0, split);
    const std::string other_text = split == std::string::npos ? "video/x-raw" : text.substr(split + 1);

    // Each side is cut to what its pad accepts, as negotiation does.
    GstElementClass* eclass = GST_ELEMENT_GET_CLASS(trans);
    GstCaps* fixed_template = gst_pad_template_get_caps(
        gst_element_class_get_pad_template(eclass, direction == GST_PAD_SINK ? "sink" : "src"));
    GstCaps* other_template = gst_pad_template_get_caps(
        gst_element_class_get_pad_template(eclass, direction == GST_PAD_SINK ? "src" : "sink"));
    GstCaps* fixed = parse_caps(fixed_text);
    GstCaps* other = parse_caps(other_text);
    if (fixed) {
        GstCaps* cut = gst_caps_intersect(fixed, fixed_template);
        gst_caps_unref(fixed);
        fixed = cut;
    }
    if (other) {
        GstCaps* cut = gst_caps_intersect(other, other_template);
        gst_caps_unref(other);
        other = cut;
    }
    gst_caps_unref(fixed_template);
    gst_caps_unref(other_template);
    if (fixed && !gst_caps_is_empty(fixed) && !gst_caps_is_any(fixed) && other) {
        fixed = gst_caps_fixate(fixed);
        GstCaps* offered = klass->transform_caps(trans, direction, fixed, other);
        check(offered != nullptr);
        if (!gst_caps_is_empty(offered) && !gst_caps_is_any(offered)) {
            GstCaps* result = klass->fixate_caps(trans, direction, fixed, gst_caps_ref(offered));
            check(result != nullptr);
            check(gst_caps_is_empty(result) || gst_caps_is_fixed(result));
            GstVideoInfo info;
            if (gst_caps_is_fixed(result) && gst_video_info_from_caps(&info, result))
                check(GST_VIDEO_INFO_WIDTH(&info) > 0 && GST_VIDEO_INFO_HEIGHT(&info) > 0);
            gst_caps_unref(result);
        }
        gst_caps_unref(offered);
    }
    if (fixed)
        gst_caps_unref(fixed);
    if (other)
        gst_caps_unref(other);
    return 0;
}
