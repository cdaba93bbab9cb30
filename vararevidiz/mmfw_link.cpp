/*
 * Links element wrappers, tests whether their caps agree, and builds wrappers that bridge two
 * others or combine them. Linking chooses pads by role, because tees, muxers and demuxers need a
 * pad requested or searched for. The caps queries share a fallback chain, from caps set on an
 * application element down to what a pad allows or its template declares. Caps obtained on the way
 * are owned references, released by the function that asked for them. The queries answer 1 or 0,
 * and netresult_failed when there is nothing to compare.
 */
#include "mmfw_link.h"

#include <cstdio>
#include <cstring>

#include "mmfw_builders.h"
#include "mmfw_element.h"
#include "mmfw_names.h"

namespace {

// GST_PAD_LINK_OK is 0 and the refusals are negative values.
bool linked(GstPadLinkReturn r) { return r >= GST_PAD_LINK_OK; }

// Null or empty text gives null, as does text GStreamer cannot parse. Otherwise the caller owns
// the returned caps.
GstCaps* parse_caps(const char* text) { return text && *text ? gst_caps_from_string(text) : nullptr; }

// The caps an appsrc or appsink was given; null when none or another role.
GstCaps* app_caps(mmfw_element* w)
{
    // The type check guards the cast, since the role is only the wrapper's own label. Both getters
    // hand over a new reference, or null when no caps were set.
    if (w->role == MMFW_ROLE_APPSRC && GST_IS_APP_SRC(w->element))
        return gst_app_src_get_caps(GST_APP_SRC(w->element));
    if (w->role == MMFW_ROLE_APPSINK && GST_IS_APP_SINK(w->element))
        return gst_app_sink_get_caps(GST_APP_SINK(w->element));
    return nullptr;
}

// Allowed caps of the pad, else (with current set) its current caps, else
// its template caps.
GstCaps* pad_caps(GstPad* pad, bool current)
{
    if (!pad)
        return nullptr;
    // An unlinked pad has no allowed caps, so before linking the fallbacks below decide. Each
    // getter returns a reference of its own, which lets the caller unref the result whichever one
    // answered.
    GstCaps* caps = gst_pad_get_allowed_caps(pad);
    if (!caps && current)
        caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_get_pad_template_caps(pad);
    return caps;
}

// Direction 1 is the src side and 0 the sink side. The caps carry their own reference and stay
// valid after the pad is released.
GstCaps* wrapper_pad_caps(mmfw_element* w, int direction, bool current)
{
    GstPad* pad = mmfw_element_get_pad(w, direction);
    GstCaps* caps = pad_caps(pad, current);
    if (pad)
        gst_object_unref(pad);
    return caps;
}

// Which memory transfer bridges back-ends a (upstream) and b (downstream).
struct transfer_rule {
    int id;
    const char* kind;
    int backend;
};

// The order of the tests is a priority: Vulkan, then GL, then D3D11, with the downstream side
// first in each pair. GL into Vulkan therefore gives a Vulkan upload, and Vulkan into GL a Vulkan
// download, because GL is not looked at until both Vulkan tests fail. When neither side uses one
// of the three, the result is false and out is not written.
bool pick_transfer(int a, int b, transfer_rule* out)
{
    if (b == MMFW_VAPI_VULKAN)
        *out = {MMFW_VULKAN_UPLOAD, "video_vulkanupload", MMFW_VAPI_VULKAN};
    else if (a == MMFW_VAPI_VULKAN)
        *out = {MMFW_VULKAN_DOWNLOAD, "video_vulkandownload", MMFW_VAPI_VULKAN};
    else if (b == MMFW_VAPI_GL)
        *out = {MMFW_GL_UPLOAD, "video_glupload", MMFW_VAPI_GL};
    else if (a == MMFW_VAPI_GL)
        *out = {MMFW_GL_DOWNLOAD, "video_gldownload", MMFW_VAPI_GL};
    else if (b == MMFW_VAPI_D3D11)
        *out = {MMFW_D3D11_UPLOAD, "video_d3d11upload", MMFW_VAPI_D3D11};
    else if (a == MMFW_VAPI_D3D11)
        *out = {MMFW_D3D11_DOWNLOAD, "video_d3d11download", MMFW_VAPI_D3D11};
    else
        return false;
    return true;
}

// The caps text joined from two: the second's first structure with the
// first's fields it lacks, in the second's caps features. Empty text when
// either has no structure; false when a text does not parse.
bool join_caps(const char* first, const char* second, char* out, size_t size)
{
    out[0] = '\0';
    // With one side empty the other text is taken over verbatim, without parsing; two empty texts
    // give an empty result.
    if (!first[0] || !second[0]) {
        g_strlcpy(out, first[0] ? first : second, size);
        return true;
    }
    GstCaps* a = parse_caps(first);
    GstCaps* b = parse_caps(second);
    bool ok = a && b;
    // Caps can parse and still hold no structure, as ANY and EMPTY do. The output then stays empty
    // although the function returns true, and the merge below tests for that case.
    if (ok && gst_caps_get_size(a) > 0 && gst_caps_get_size(b) > 0) {
        GstStructure* joined = gst_structure_copy(gst_caps_get_structure(b, 0));
        const GstStructure* sa = gst_caps_get_structure(a, 0);
        for (int i = 0; i < gst_structure_n_fields(sa); ++i) {
            const gchar* field = gst_structure_nth_field_name(sa, i);
            // Fields of the second win. Joining "video/x-raw, width=640, format=NV12" with
            // "video/x-raw, format=I420" keeps I420 and adds width=640.
            if (!gst_structure_has_field(joined, field))
                gst_structure_set_value(joined, field, gst_structure_get_value(sa, field));
        }
        GstCaps* result = gst_caps_new_empty();
        GstCapsFeatures* features = gst_caps_get_features(b, 0);
        // The append takes ownership of both the structure and the features, so neither is freed
        // here. The features are copied because b still owns the originals.
        gst_caps_append_structure_full(result, joined, features ? gst_caps_features_copy(features) : nullptr);
        gchar* text = gst_caps_to_string(result);
        g_strlcpy(out, text, size);
        g_free(text);
        gst_caps_unref(result);
    }
    if (a)
        gst_caps_unref(a);
    if (b)
        gst_caps_unref(b);
    return ok;
}

} // namespace

int mmfw_element_link(mmfw_element* up, mmfw_element* down)
{
    if (!up || !down || !up->element || !down->element)
        return netresult_failed;
    // A tee has one src pad for each branch, so a new one is requested before linking.
    if (up->role == MMFW_ROLE_TEE) {
        GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(up->element), "src_%u");
        GstPad* src = templ ? gst_element_request_pad(up->element, templ, nullptr, nullptr) : nullptr;
        if (!src)
            return netresult_failed;
        GstPad* sink = gst_element_get_static_pad(down->element, "sink");
        bool ok = sink && linked(gst_pad_link(src, sink));
        if (sink)
            gst_object_unref(sink);
        // A pad that was requested but not linked is given back, or the tee would keep an unused
        // branch. Releasing it does not drop the reference held here, so the unref that follows is
        // needed on both paths.
        if (!ok)
            gst_element_release_request_pad(up->element, src);
        gst_object_unref(src); // the tee keeps its pad until the wrapper goes
        return ok ? netresult_ok : netresult_failed;
    }
    if (down->role == MMFW_ROLE_MUXER) {
        GstPad* src = gst_element_get_static_pad(up->element, "src");
        if (!src)
            return netresult_failed;
        // The muxer's sink pad is chosen by matching caps against the source, and GStreamer may
        // request a new pad for this.
        GstPad* sink = gst_element_get_compatible_pad(down->element, src, nullptr);
        bool ok = sink && linked(gst_pad_link(src, sink));
        if (sink)
            gst_object_unref(sink);
        gst_object_unref(src);
        return ok ? netresult_ok : netresult_failed;
    }
    if (up->role == MMFW_ROLE_DEMUXER) {
        GstPad* sink = gst_element_get_static_pad(down->element, "sink");
        if (!sink)
            return netresult_failed;
        // A pad already recorded in current_pad takes precedence over a search by caps. The extra
        // reference makes both branches leave one to release, so the wrapper's own reference is
        // untouched.
        GstPad* src = up->current_pad ? GST_PAD(gst_object_ref(up->current_pad))
                                      : gst_element_get_compatible_pad(up->element, sink, nullptr);
        bool ok = src && linked(gst_pad_link(src, sink));
        if (src)
            gst_object_unref(src);
        gst_object_unref(sink);
        return ok ? netresult_ok : netresult_failed;
    }
    return gst_element_link(up->element, down->element) ? netresult_ok : netresult_failed;
}

int mmfw_element_can_link(mmfw_element* up, mmfw_element* down, const void*, const char* features)
{
    if (!up || !down || !up->element || !down->element)
        return netresult_failed;
    GstCaps* up_caps = nullptr;
    // The upstream caps text outranks the caps of the element itself. The downstream side is
    // judged by its element or pad alone, and its caps text is not consulted.
    if (up->caps[0])
        up_caps = parse_caps(up->caps);
    else if (!(up_caps = app_caps(up)))
        up_caps = wrapper_pad_caps(up, 1, false);
    GstCaps* down_caps = app_caps(down);
    if (!down_caps)
        down_caps = wrapper_pad_caps(down, 0, false);
    int result = netresult_failed;
    if (up_caps && down_caps) {
        if (features && *features) {
            // The features are replaced on a copy, since the caps may be shared with the element.
            // Each structure gets freshly parsed features because gst_caps_set_features takes
            // ownership of what it is given.
            GstCaps* copy = gst_caps_copy(down_caps);
            for (guint i = 0; i < gst_caps_get_size(copy); ++i)
                gst_caps_set_features(copy, i, gst_caps_features_from_string(features));
            gst_caps_unref(down_caps);
            down_caps = copy;
        }
        // Intersecting means that at least one format satisfies both sides. If either side has no
        // caps, the result stays netresult_failed, which callers can tell from a plain 0.
        result = gst_caps_can_intersect(up_caps, down_caps) ? 1 : 0;
    }
    if (up_caps)
        gst_caps_unref(up_caps);
    if (down_caps)
        gst_caps_unref(down_caps);
    return result;
}

// The caps a wrapper stands for on one side: an application element's own
// caps, a capsfilter's caps text, else what its pad would carry. A new
// reference, or null.
static GstCaps* wrapper_side_caps(mmfw_element* w, int direction)
{
    GstCaps* caps = app_caps(w);
    if (!caps && w->role == MMFW_ROLE_CAPSFILTER)
        caps = parse_caps(w->caps);
    // Current caps are allowed as a fallback here, unlike in the link test, so a pad with a
    // negotiated format can report it before its template is used.
    if (!caps)
        caps = wrapper_pad_caps(w, direction, true);
    return caps;
}

int mmfw_element_caps_is_any(mmfw_element* w, int direction)
{
    if (!w || !w->element)
        return netresult_failed;
    GstCaps* caps = wrapper_side_caps(w, direction);
    if (!caps)
        return netresult_failed;
    int any = gst_caps_is_any(caps) ? 1 : 0;
    gst_caps_unref(caps);
    return any;
}

int mmfw_element_caps_has_any_feature(mmfw_element* w, int direction)
{
    if (!w || !w->element)
        return netresult_failed;
    GstCaps* caps = wrapper_side_caps(w, direction);
    if (!caps)
        return netresult_failed;
    // This asks about the features of each structure, as in "video/x-raw(ANY)", and stops at the
    // first hit. Caps that are ANY as a whole hold no structures and so give 0.
    int any = 0;
    for (guint i = 0; i < gst_caps_get_size(caps) && !any; ++i) {
        GstCapsFeatures* features = gst_caps_get_features(caps, i);
        any = features && gst_caps_features_is_any(features) ? 1 : 0;
    }
    gst_caps_unref(caps);
    return any;
}

int mmfw_element_accepts_format(mmfw_element* w, int direction, const char* text, uint32_t fourcc)
{
    if (!w || !w->element || !text)
        return netresult_failed;
    char built[MMFW_TEXT_SIZE];
    // The format is appended as one more field: "video/x-raw" with the letters I420 becomes
    // "video/x-raw, format=(string)I420".
    if (fourcc != MMFW_FOURCC_NONE) {
        char letters[5];
        mmfw_fourcc_text(fourcc, letters);
        std::snprintf(built, sizeof built, "%s, format=(string)%s", text, letters);
    } else {
        g_strlcpy(built, text, sizeof built);
    }
    GstCaps* caps = app_caps(w);
    if (!caps) {
        // Only a static pad with this exact name is considered. A missing one yields null caps and
        // ends in the failure below.
        GstPad* pad = gst_element_get_static_pad(w->element, direction ? "src" : "sink");
        caps = pad_caps(pad, false);
        if (pad)
            gst_object_unref(pad);
    }
    if (!caps)
        return netresult_failed;
    GstCaps* wanted = parse_caps(built);
    // Text that does not parse is a failure, not a 0, so it cannot be mistaken for a format the
    // element refuses.
    int result = wanted ? (gst_caps_can_intersect(caps, wanted) ? 1 : 0) : netresult_failed;
    if (wanted)
        gst_caps_unref(wanted);
    gst_caps_unref(caps);
    return result;
}

mmfw_element* mmfw_memory_transfer_create(mmfw_element* up, mmfw_element* down)
{
    if (!up || !down || !mmfw_flags_video(up->flags) || mmfw_flags_audio(up->flags))
        return nullptr;
    // Only a definite 0 goes on. A 1 means the two link directly, and a failure means the caps are
    // unknown; neither calls for a transfer.
    if (mmfw_element_can_link(up, down, nullptr, nullptr) != 0)
        return nullptr;
    transfer_rule rule;
    if (!pick_transfer(up->backend, down->backend, &rule))
        return nullptr;
    char name[MMFW_TEXT_SIZE];
    // The name is built from the upstream wrapper: "dec" with index 0 and a GL upload gives
    // "dec/video_glupload/branch_0".
    mmfw_name_format(name, "%s/%s/branch_%u", up->name, rule.kind, static_cast<unsigned>(up->index));
    return mmfw_element_create(nullptr, MMFW_ROLE_TRANSFORM, rule.id, up->flags, up->index,
                               mmfw_transform_factory_name(rule.id, rule.backend), name, nullptr, MMFW_POSITION_NONE,
                               nullptr, nullptr, nullptr, 0, rule.backend);
}

mmfw_element* mmfw_element_merge(mmfw_element* first, mmfw_element* second)
{
    if (!first || !second)
        return nullptr;
    char caps[MMFW_TEXT_SIZE];
    if (!join_caps(first->caps, second->caps, caps, sizeof caps))
        return nullptr;
    // Both wrappers had caps text but no joined text came out, so merging would silently drop a
    // restriction.
    if (first->caps[0] && second->caps[0] && !caps[0])
        return nullptr;
    // Role, id, flags, factory, name and back-ends come from the first wrapper; the second
    // contributes only caps and properties.
    mmfw_element* merged = mmfw_element_create(nullptr, first->role, first->element_id, first->flags, first->index,
                                               first->factory, first->name, caps, MMFW_POSITION_NONE, nullptr,
                                               nullptr, nullptr, first->audio_backend, first->backend);
    if (!merged)
        return nullptr;
    // The first wrapper's properties are added before the second's. Both sources keep their lists,
    // since copies are what is added.
    for (mmfw_element* from : {first, second}) {
        GPtrArray* list = from->lists[MMFW_LIST_ELEMENT];
        for (guint i = 0; list && i < list->len; ++i) {
            mmfw_property* copy = mmfw_property_copy(static_cast<mmfw_property*>(g_ptr_array_index(list, i)));
            // After a successful add the copy is left to the merged wrapper; after a refusal it is
            // still owned here and must be freed. The caller receives the wrapper with the
            // properties added so far.
            if (mmfw_element_add_property(merged, MMFW_LIST_ELEMENT, copy) != 0) {
                mmfw_property_free(&copy);
                return merged; // copying stops at the first that cannot be added
            }
        }
    }
    return merged;
}
