/* Convert / Crop / Rotate / Scale using libyuv.
 *
 * Converts raw video in system memory between the formats of its pad
 * templates, crops the edges given by "left", "right", "top" and "bottom",
 * and turns the picture by "video-direction" (with "auto", by the stream's
 * image-orientation tags). With "opt-out" the converted frame goes
 * downstream in the processor's own work memory without a copy; then only
 * one output buffer can be out at a time and frames that arrive while it is
 * held are dropped. "buffer1"/"size1" and "buffer2"/"size2" lend the
 * processor its two work buffers, so that a chain of libyuv elements passes
 * frames along inside them.
 *
 *   gst-launch-1.0 videotestsrc ! libyuv video-direction=90r ! ximagesink
 */
#include "mmfwgstlibyuv/gstlibyuv.h"

#include <gst/video/videodirection.h>

#include "video_format_fourcc.h"

// Turns each raw frame into the negotiated output through a frame processor. Settings and
// orientation tags are stored under the object lock. The method among them passes from proposed to
// configuring to active as caps are negotiated and frames run. set_info builds the processor or
// chooses pass-through, and before_transform calls it again when a setting changed but the caps
// did not. For a frame that needs work, prepare_output_buffer first finds the output memory, then
// transform_frame runs the processor on the mapped frames. The processor sits in a counted record
// shared with zero-copy buffers downstream, so rebuilding it does not pull memory from under them.
GST_DEBUG_CATEGORY(gst_libyuv_debug);
#define GST_CAT_DEFAULT gst_libyuv_debug

// Ids start at 1 because GObject reserves 0. A new property needs its id here, an install call in
// class_init and a case in both the setter and the getter.
enum {
    PROP_0,
    PROP_LEFT,
    PROP_RIGHT,
    PROP_TOP,
    PROP_BOTTOM,
    PROP_BITS,
    PROP_VIDEO_DIRECTION,
    PROP_OPT_OUT,
    PROP_BUFFER1,
    PROP_BUFFER2,
    PROP_SIZE1,
    PROP_SIZE2,
};

#define SINK_FORMATS "{ I420, YV12, NV12, UYVY, YUY2, NV21, RGBA, BGRA, ABGR, ARGB, BGRx, RGBx, xBGR, xRGB }"
// Holds all of SINK_FORMATS plus Y42B, Y444 and NV24, which can be produced but not accepted.
// Output in one of these three therefore always differs from the input format and rules out
// pass-through.
#define SRC_FORMATS \
    "{ I420, YV12, Y42B, Y444, NV12, NV21, UYVY, YUY2, NV24, RGBA, BGRA, ABGR, ARGB, BGRx, RGBx, xBGR, xRGB }"
// The argument is pasted between string literals, so it must itself be a literal or a macro that
// expands to one. Both pads share the size and framerate ranges this way and differ in their
// format list alone.
#define RAW_CAPS(formats)                                                                                     \
    "video/x-raw, format = (string) " formats ", width = (int) [ 1, max ], height = (int) [ 1, max ], "      \
    "framerate = (fraction) [ 0, max ]"

// The caps name no memory feature, which in GStreamer means plain system memory.
static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RAW_CAPS(SINK_FORMATS)));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RAW_CAPS(SRC_FORMATS)));

// "video-direction" is GStreamer's video-direction interface, as on
// videoflip, so applications can turn the picture without knowing the element.
static void gst_libyuv_video_direction_init(GstVideoDirectionInterface*) {}

// Also generates gst_libyuv_get_type and gst_libyuv_parent_class, which the overrides below use to
// chain up. The interface has to be added here, because class_init overrides a property that the
// interface declares.
G_DEFINE_TYPE_WITH_CODE(GstLibYUV, gst_libyuv, GST_TYPE_VIDEO_FILTER,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_VIDEO_DIRECTION, gst_libyuv_video_direction_init))

static void gst_libyuv_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_libyuv_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void gst_libyuv_finalize(GObject* object);
static gboolean gst_libyuv_set_info(GstVideoFilter* filter, GstCaps* incaps, GstVideoInfo* in_info,
                                    GstCaps* outcaps, GstVideoInfo* out_info);
static GstFlowReturn gst_libyuv_transform_frame(GstVideoFilter* filter, GstVideoFrame* in_frame,
                                                GstVideoFrame* out_frame);
static GstFlowReturn gst_libyuv_prepare_output_buffer(GstBaseTransform* trans, GstBuffer* input,
                                                      GstBuffer** outbuf);
static gboolean gst_libyuv_sink_event(GstBaseTransform* trans, GstEvent* event);
static void gst_libyuv_before_transform(GstBaseTransform* trans, GstBuffer* buffer);
static gboolean gst_libyuv_filter_meta(GstBaseTransform* trans, GstQuery* query, GType api,
                                       const GstStructure* params);

// The static-strings flag lets GObject keep the name, nick and blurb pointers without copying
// them, so texts passed with these flags must live as long as the class. String literals do.
static const GParamFlags kCropFlags =
    GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_CONTROLLABLE | GST_PARAM_MUTABLE_PLAYING);
// The "mutable in READY" flag informs applications and tools; GObject does not refuse a later set
// because of it. A change of "bits" while frames flow is therefore still handled, by
// before_transform.
static const GParamFlags kReadyFlags =
    GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_CONTROLLABLE | GST_PARAM_MUTABLE_READY);

// A property's id and the texts gst-inspect-1.0 shows for it.
struct property_text {
    guint id;
    const char* name;
    const char* nick;
    const char* blurb;
};

static void gst_libyuv_class_init(GstLibYUVClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);
    GstVideoFilterClass* filter_class = GST_VIDEO_FILTER_CLASS(klass);

    gobject_class->set_property = gst_libyuv_set_property;
    gobject_class->get_property = gst_libyuv_get_property;
    gobject_class->finalize = gst_libyuv_finalize;

    static const property_text kEdges[] = {
        {PROP_LEFT, "left", "Left", "Pixels to crop at left (input pixels; 0 crops nothing)"},
        {PROP_RIGHT, "right", "Right", "Pixels to crop at right (input pixels; 0 crops nothing)"},
        {PROP_TOP, "top", "Top", "Pixels to crop at top (input rows; 0 crops nothing)"},
        {PROP_BOTTOM, "bottom", "Bottom", "Pixels to crop at bottom (input rows; 0 crops nothing)"},
    };
    for (const auto& e : kEdges)
        g_object_class_install_property(gobject_class, e.id,
                                        g_param_spec_uint(e.name, e.nick, e.blurb, 0, G_MAXUINT, 0, kCropFlags));
    // For a 640x480 frame, 12 bits ask for 307200 * 12 / 8 = 460800 bytes and 32 bits for 1228800.
    g_object_class_install_property(
        gobject_class, PROP_BITS,
        g_param_spec_uint("bits", "Bits",
                          "Bits per pixel the work buffers are sized for at least: the larger frame's pixel count "
                          "times bits / 8 bytes",
                          12, 32, 32, kReadyFlags));
    // The parameter's type, default and texts come from the interface; only the id is chosen here,
    // so that the setter and getter can switch on it.
    g_object_class_override_property(gobject_class, PROP_VIDEO_DIRECTION, "video-direction");
    g_object_class_install_property(
        gobject_class, PROP_OPT_OUT,
        g_param_spec_boolean("opt-out", "Optimize output",
                             "Optimize output: zero-copy, frames go downstream in the work memory itself; one output "
                             "buffer can be out at a time and frames arriving while it is held are dropped",
                             FALSE, kReadyFlags));
    static const property_text kBuffers[] = {
        {PROP_BUFFER1, "buffer1", "Video processing first buffer",
         "Video proc buffer: first work buffer lent to the processor (used only when buffer1, buffer2, size1 and "
         "size2 are all set; otherwise the element allocates its own)"},
        {PROP_BUFFER2, "buffer2", "Video processing second buffer",
         "Video proc buffer: second work buffer lent to the processor (used only when buffer1, buffer2, size1 and "
         "size2 are all set; otherwise the element allocates its own)"},
    };
    for (const auto& b : kBuffers)
        g_object_class_install_property(gobject_class, b.id,
                                        g_param_spec_pointer(b.name, b.nick, b.blurb, kReadyFlags));
    static const property_text kSizes[] = {
        {PROP_SIZE1, "size1", "Video processing first buffer size",
         "Video proc buffer size: bytes of buffer1 (0: none lent)"},
        {PROP_SIZE2, "size2", "Video processing second buffer size",
         "Video proc buffer size: bytes of buffer2 (0: none lent)"},
    };
    for (const auto& z : kSizes)
        g_object_class_install_property(gobject_class, z.id,
                                        g_param_spec_uint64(z.name, z.nick, z.blurb, 0, G_MAXUINT64, 0, kReadyFlags));

    gst_element_class_set_static_metadata(element_class, "Convert / Crop / Rotate / Scale", "Filter/Converter/Video",
                                          "Convert / Crop / Rotate / Scale using libyuv", "Velmora developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    // Equal caps on both pads may still need a crop or a turn: set_info
    // decides pass-through itself.
    trans_class->passthrough_on_same_caps = FALSE;
    trans_class->transform_caps = GST_DEBUG_FUNCPTR(gst_libyuv_transform_caps);
    trans_class->fixate_caps = GST_DEBUG_FUNCPTR(gst_libyuv_fixate_caps);
    trans_class->prepare_output_buffer = GST_DEBUG_FUNCPTR(gst_libyuv_prepare_output_buffer);
    trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_libyuv_sink_event);
    trans_class->before_transform = GST_DEBUG_FUNCPTR(gst_libyuv_before_transform);
    trans_class->filter_meta = GST_DEBUG_FUNCPTR(gst_libyuv_filter_meta);
    filter_class->set_info = GST_DEBUG_FUNCPTR(gst_libyuv_set_info);
    filter_class->transform_frame = GST_DEBUG_FUNCPTR(gst_libyuv_transform_frame);

    // The category must be initialised before instances log to it, and class_init runs before the
    // first instance exists.
    GST_DEBUG_CATEGORY_INIT(gst_libyuv_debug, "libyuv", 0, "Convert / Crop / Rotate / Scale using libyuv");
    gst_type_mark_as_plugin_api(GST_TYPE_VIDEO_ORIENTATION_METHOD, GstPluginAPIFlags(0));
}

// GObject hands over zero-filled instance memory, so the crop edges, opt_out, the lent buffers,
// pickup and the work pointers start as 0, FALSE or nullptr without being set here.
static void gst_libyuv_init(GstLibYUV* self)
{
    self->bits = 32;
    self->video_direction = GST_VIDEO_ORIENTATION_IDENTITY;
    self->proposed = GST_VIDEO_ORIENTATION_IDENTITY;
    self->configuring = GST_VIDEO_ORIENTATION_IDENTITY;
    // "auto" is never a method frames are processed with: it stands for "none
    // applied yet", so the first caps set or frame always counts as a change.
    self->active = GST_VIDEO_ORIENTATION_AUTO;
}

// For log lines only. The class is peeked, not referenced, so nothing has to be released; while
// the enum class does not exist yet, or for a value outside the enum, the text is "invalid".
static const char* method_nick(GstVideoOrientationMethod method)
{
    GEnumClass* klass = G_ENUM_CLASS(g_type_class_peek(GST_TYPE_VIDEO_ORIENTATION_METHOD));
    GEnumValue* v = klass ? g_enum_get_value(klass, method) : nullptr;
    return v ? v->value_nick : "invalid";
}

// Must agree with gst_libyuv_method_steps: these are exactly the methods given a rotation of 90 or
// 270 there. A method listed in one place alone would get output dimensions that do not match the
// turned picture.
gboolean gst_libyuv_method_turns(GstVideoOrientationMethod method)
{
    return method == GST_VIDEO_ORIENTATION_90R || method == GST_VIDEO_ORIENTATION_90L ||
           method == GST_VIDEO_ORIENTATION_UL_LR || method == GST_VIDEO_ORIENTATION_UR_LL;
}

// Breaks a method down into a left-right mirror and a clockwise rotation, the two operations the
// processor calls take. Identity, and any value without a case, comes out as no mirror and no
// rotation.
void gst_libyuv_method_steps(GstVideoOrientationMethod method, gint* mirror, gint* rotation)
{
    *mirror = 0;
    *rotation = 0;
    switch (method) {
    case GST_VIDEO_ORIENTATION_90R: *rotation = 90; break;
    case GST_VIDEO_ORIENTATION_180: *rotation = 180; break;
    case GST_VIDEO_ORIENTATION_90L: *rotation = 270; break;
    case GST_VIDEO_ORIENTATION_HORIZ: *mirror = 1; break;
    // A left-right mirror followed by a half turn leaves the columns in place and reverses the
    // rows, which is a vertical flip.
    case GST_VIDEO_ORIENTATION_VERT: *mirror = 1, *rotation = 180; break;
    // The two diagonal pairs hold for mirroring before turning; with the order swapped, 270 and 90
    // would change places. In a 4x2 picture the pixel at (3,1) is mirrored to (0,1), and 270
    // degrees clockwise then moves it to (1,3), its coordinates exchanged as a flip over the
    // upper-left to lower-right diagonal requires.
    case GST_VIDEO_ORIENTATION_UL_LR: *mirror = 1, *rotation = 270; break;
    case GST_VIDEO_ORIENTATION_UR_LL: *mirror = 1, *rotation = 90; break;
    default: break;
    }
}

GstVideoOrientationMethod gst_libyuv_pick_up_method(GstLibYUV* self)
{
    GST_OBJECT_LOCK(self);
    // pickup is raised by a changed proposal, a finished set_info and each transformed frame. Once
    // it is cleared here, repeated calls return the same method until a new proposal arrives.
    if (self->pickup) {
        if (self->configuring != self->proposed)
            GST_DEBUG_OBJECT(self, "changing configuring method from '%s' to proposed '%s'",
                             method_nick(self->configuring), method_nick(self->proposed));
        self->configuring = self->proposed;
        self->pickup = FALSE;
    }
    // Copied while the lock is held, since another thread may propose a method as soon as it is
    // released.
    GstVideoOrientationMethod method = self->configuring;
    GST_OBJECT_UNLOCK(self);
    return method;
}

// Shared by the property setter and the tag handler. It works out the method in effect and, if
// that differs from the current proposal, stores it and asks for renegotiation; negotiation and
// the streaming thread take it up later.
static void gst_libyuv_set_method(GstLibYUV* self, GstVideoOrientationMethod method, gboolean from_tag)
{
    GST_DEBUG_OBJECT(self, "set method '%s' from_tag %d", method_nick(method), from_tag);
    // Rejected before anything is stored, so the previous direction stays in force and can still
    // be read back from the property.
    if (method == GST_VIDEO_ORIENTATION_CUSTOM) {
        GST_WARNING_OBJECT(self, "unsupported custom orientation");
        return;
    }
    GST_OBJECT_LOCK(self);
    GstVideoOrientationMethod tag_method = GST_VIDEO_ORIENTATION_IDENTITY;
    if (from_tag)
        tag_method = method;
    else
        self->video_direction = method;
    // "auto" is resolved to a concrete method here, so proposed, and whatever is later copied from
    // it, does not carry "auto". That keeps the starting value of active distinct from every real
    // method. With the property on "auto" and a tag for 90R, the result is 90R; with the property
    // on 180, it is 180.
    const GstVideoOrientationMethod effective =
        self->video_direction == GST_VIDEO_ORIENTATION_AUTO ? tag_method : self->video_direction;
    // A tag while the property is not auto leaves everything as it is.
    if (from_tag && self->video_direction != GST_VIDEO_ORIENTATION_AUTO) {
        GST_OBJECT_UNLOCK(self);
        return;
    }
    const bool changed = effective != self->proposed;
    if (changed) {
        GST_DEBUG_OBJECT(self, "changing method from '%s' to '%s'", method_nick(self->proposed),
                         method_nick(effective));
        // Raised together with the new proposal under one lock, so a reader that sees pickup set
        // finds the matching method.
        self->pickup = TRUE;
        self->proposed = effective;
    }
    // The object lock is not recursive, so it is given up before calling into the base class. That
    // call just marks the source pad; the renegotiation itself happens with a later buffer on the
    // streaming thread.
    GST_OBJECT_UNLOCK(self);
    if (changed)
        gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
}

// Stores a crop edge or bits and flags renegotiation if the value is new. Moving left from 0 to 8
// flags it; setting 8 again does not. The rebuilding is left to set_info, because the processor
// belongs to the streaming thread.
static void set_uint_reconfigure(GstLibYUV* self, guint* field, guint value)
{
    GST_OBJECT_LOCK(self);
    // Compared and written under the same lock, so two concurrent setters cannot both judge
    // against the same old value.
    const bool changed = *field != value;
    *field = value;
    GST_OBJECT_UNLOCK(self);
    if (changed)
        gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
}

static void gst_libyuv_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstLibYUV* self = GST_LIBYUV(object);
    switch (prop_id) {
    case PROP_LEFT: set_uint_reconfigure(self, &self->left, g_value_get_uint(value)); break;
    case PROP_RIGHT: set_uint_reconfigure(self, &self->right, g_value_get_uint(value)); break;
    case PROP_TOP: set_uint_reconfigure(self, &self->top, g_value_get_uint(value)); break;
    case PROP_BOTTOM: set_uint_reconfigure(self, &self->bottom, g_value_get_uint(value)); break;
    case PROP_BITS: set_uint_reconfigure(self, &self->bits, g_value_get_uint(value)); break;
    case PROP_VIDEO_DIRECTION:
        gst_libyuv_set_method(self, GstVideoOrientationMethod(g_value_get_enum(value)), FALSE);
        break;
    // Needs no renegotiation: prepare_output_buffer reads the flag for each frame, so a change
    // applies from the next one.
    case PROP_OPT_OUT:
        GST_OBJECT_LOCK(self);
        self->opt_out = g_value_get_boolean(value);
        GST_OBJECT_UNLOCK(self);
        break;
    // Storing a lent buffer or its size does not start a rebuild, and before_transform does not
    // compare them. They count from the next set_info on, so the pointer and its size should both
    // be in place before caps are set.
    case PROP_BUFFER1:
    case PROP_BUFFER2:
        GST_OBJECT_LOCK(self);
        (prop_id == PROP_BUFFER1 ? self->buffer1 : self->buffer2) = g_value_get_pointer(value);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_SIZE1:
    case PROP_SIZE2:
        GST_OBJECT_LOCK(self);
        (prop_id == PROP_SIZE1 ? self->size1 : self->size2) = g_value_get_uint64(value);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        return;
    }
    GST_LOG_OBJECT(self, "prop_id %d bits %d left %d right %d bottom %d top %d", prop_id, self->bits, self->left,
                   self->right, self->bottom, self->top);
}

// Returns the settings as they were made: with "video-direction" on "auto" the answer is "auto",
// not the method a tag led to. The lock keeps each read from overlapping a setter in another
// thread.
static void gst_libyuv_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstLibYUV* self = GST_LIBYUV(object);
    GST_OBJECT_LOCK(self);
    switch (prop_id) {
    case PROP_LEFT: g_value_set_uint(value, self->left); break;
    case PROP_RIGHT: g_value_set_uint(value, self->right); break;
    case PROP_TOP: g_value_set_uint(value, self->top); break;
    case PROP_BOTTOM: g_value_set_uint(value, self->bottom); break;
    case PROP_BITS: g_value_set_uint(value, self->bits); break;
    case PROP_VIDEO_DIRECTION: g_value_set_enum(value, self->video_direction); break;
    case PROP_OPT_OUT: g_value_set_boolean(value, self->opt_out); break;
    case PROP_BUFFER1: g_value_set_pointer(value, self->buffer1); break;
    case PROP_BUFFER2: g_value_set_pointer(value, self->buffer2); break;
    case PROP_SIZE1: g_value_set_uint64(value, self->size1); break;
    case PROP_SIZE2: g_value_set_uint64(value, self->size2); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec); break;
    }
    GST_OBJECT_UNLOCK(self);
}

static void work_unref(gst_libyuv_work* work)
{
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes what other threads did to the record visible before it is
    // destroyed. A null record is accepted, as there is none in pass-through.
    if (work && work->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        mmfw_libyuv_destroy(&work->processor);
        delete work;
    }
}

// Release of a zero-copy output buffer: touches only the work record, never
// the element, which may be gone by now.
static void gst_libyuv_buffer_destroy(gpointer data)
{
    gst_libyuv_work* work = static_cast<gst_libyuv_work*>(data);
    GST_LOG("zero-copy output buffer released: the element may hand out the next one");
    // held goes down before the reference is dropped, because work_unref may delete the record.
    // The order cannot be swapped.
    work->held.fetch_sub(1, std::memory_order_acq_rel);
    work_unref(work);
}

// Gives up the element's share of the processor together with its two descriptors. set_info calls
// it before every rebuild and finalize calls it at the end.
static void free_processor(GstLibYUV* self)
{
    if (self->work)
        GST_DEBUG_OBJECT(self, "frame processor released: its work memory goes once no zero-copy buffer holds it");
    mmfw_libyuv_buffer_free(&self->in_desc);
    mmfw_libyuv_buffer_free(&self->out_desc);
    work_unref(self->work);
    self->work = nullptr;
}

static void gst_libyuv_finalize(GObject* object)
{
    // Runs before chaining up, since the parent's finalize ends with the instance no longer
    // usable.
    free_processor(GST_LIBYUV(object));
    G_OBJECT_CLASS(gst_libyuv_parent_class)->finalize(object);
}

static gboolean gst_libyuv_sink_event(GstBaseTransform* trans, GstEvent* event)
{
    GstLibYUV* self = GST_LIBYUV(trans);
    if (GST_EVENT_TYPE(event) == GST_EVENT_TAG) {
        GstTagList* tags = nullptr;
        // The list still belongs to the event, so it is not freed here. It is read before the
        // event is passed on, because the parent handler takes ownership of the event.
        gst_event_parse_tag(event, &tags);
        GstVideoOrientationMethod method;
        if (tags && gst_video_orientation_from_tag(tags, &method)) {
            GST_DEBUG_OBJECT(self, "handling 'image-orientation' tag event");
            gst_libyuv_set_method(self, method, TRUE);
        }
    }
    return GST_BASE_TRANSFORM_CLASS(gst_libyuv_parent_class)->sink_event(trans, event);
}

// Returning FALSE removes a metadata type from what is offered upstream in the allocation query.
// Crop rectangles attached to buffers are held back, since cropping here follows the edge
// properties; other types pass.
static gboolean gst_libyuv_filter_meta(GstBaseTransform* trans, GstQuery* query, GType api,
                                       const GstStructure* params)
{
    return api != GST_VIDEO_CROP_META_API_TYPE;
}

// Called by GstVideoFilter when caps are set, and by before_transform with null caps. The caps
// arguments must therefore stay unused; everything needed comes from the two video infos.
static gboolean gst_libyuv_set_info(GstVideoFilter* filter, GstCaps* incaps, GstVideoInfo* in_info,
                                    GstCaps* outcaps, GstVideoInfo* out_info)
{
    GstLibYUV* self = GST_LIBYUV(filter);
    const uint32_t in_fourcc = mmfw_video_format_to_fourcc(GST_VIDEO_INFO_FORMAT(in_info));
    const uint32_t out_fourcc = mmfw_video_format_to_fourcc(GST_VIDEO_INFO_FORMAT(out_info));
    // One consistent snapshot of the settings is taken, so the slower work below runs without the
    // lock while setters stay free to change the fields.
    GST_OBJECT_LOCK(self);
    const GstVideoOrientationMethod method = self->configuring;
    const mmfw_crop crop = {gint32(self->left), gint32(self->top), gint32(self->right), gint32(self->bottom)};
    const guint bits = self->bits;
    const netspan ext1 = {self->size1, self->buffer1};
    const netspan ext2 = {self->size2, self->buffer2};
    GST_OBJECT_UNLOCK(self);
    // Records what this setup is for, in pass-through as well; before_transform compares against
    // it to notice later changes.
    self->built_crop = crop;
    self->built_bits = bits;
    const mmfw_size in_size = {guint(GST_VIDEO_INFO_WIDTH(in_info)), guint(GST_VIDEO_INFO_HEIGHT(in_info))};
    const mmfw_size out_size = {guint(GST_VIDEO_INFO_WIDTH(out_info)), guint(GST_VIDEO_INFO_HEIGHT(out_info))};
    GST_DEBUG_OBJECT(self,
                     "reconfigured rotate '%s' in format '%s' size %ux%u frame %" G_GSIZE_FORMAT
                     " out format '%s' size %ux%u frame %" G_GSIZE_FORMAT,
                     method_nick(method), GST_VIDEO_INFO_NAME(in_info), in_size.width, in_size.height,
                     GST_VIDEO_INFO_SIZE(in_info), GST_VIDEO_INFO_NAME(out_info), out_size.width, out_size.height,
                     GST_VIDEO_INFO_SIZE(out_info));

    // Comes first on both paths, so that pass-through ends up with no work record. Zero-copy
    // buffers still downstream keep the old record alive through their own references.
    free_processor(self);
    // Equal caps are not enough. A 640x480 I420 stream that stays 640x480 I420 still needs the
    // processor when left is 8, as the remaining 632 columns have to fill the output width, or
    // when the method is a half turn.
    const bool passthrough = method == GST_VIDEO_ORIENTATION_IDENTITY && in_size.width == out_size.width &&
                             in_size.height == out_size.height &&
                             GST_VIDEO_INFO_FORMAT(in_info) == GST_VIDEO_INFO_FORMAT(out_info) && crop.left == 0 &&
                             crop.top == 0 && crop.right == 0 && crop.bottom == 0;
    GST_DEBUG_OBJECT(self, "set passthrough %d", passthrough);
    // Set before the processor is created. If creation then fails, pass-through is off and work is
    // null, and prepare_output_buffer refuses frames instead of sending them on unconverted.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), passthrough);
    if (!passthrough) {
        mmfw_libyuv* processor =
            mmfw_libyuv_create(out_fourcc, in_fourcc, &crop, bits, &in_size, GST_VIDEO_INFO_SIZE(in_info), &out_size,
                               GST_VIDEO_INFO_SIZE(out_info), &ext1, &ext2);
        if (!processor) {
            GST_ERROR_OBJECT(self, "failed on mmfw_libyuv_create");
            return FALSE;
        }
        // One reference for the element and no buffers held. As held starts at 0 in the new
        // record, a buffer still out from the previous processor does not make this one count as
        // busy.
        self->work = new gst_libyuv_work{{1}, {0}, processor};
        self->in_desc = mmfw_libyuv_buffer_alloc(in_fourcc, &in_size);
        if (!self->in_desc) {
            GST_ERROR_OBJECT(self, "failed on mmfw_libyuv_buffer_alloc in");
            return FALSE;
        }
        self->out_desc = mmfw_libyuv_buffer_alloc(out_fourcc, &out_size);
        if (!self->out_desc) {
            GST_ERROR_OBJECT(self, "failed on mmfw_libyuv_buffer_alloc out");
            return FALSE;
        }
    }

    GST_OBJECT_LOCK(self);
    GST_DEBUG_OBJECT(self, "changing active method from '%s' to configuring '%s'", method_nick(self->active),
                     method_nick(self->configuring));
    // Reached after a successful setup only; on failure active keeps its old value, so a pending
    // method change still counts as a change at the next frame.
    self->active = self->configuring;
    self->pickup = TRUE;
    // A method may have been proposed while this setup was running. Marking the pad once more
    // makes sure it is negotiated rather than left waiting.
    const bool renegotiate = self->configuring != self->proposed;
    GST_OBJECT_UNLOCK(self);
    if (renegotiate)
        gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
    return TRUE;
}

// A method, crop or bits change that leaves the caps as they are does not
// bring a new caps set, yet may need the processor rebuilt or pass-through
// switched: do it here, before the frame is transformed.
static void gst_libyuv_before_transform(GstBaseTransform* trans, GstBuffer* buffer)
{
    GstLibYUV* self = GST_LIBYUV(trans);
    GstVideoFilter* filter = GST_VIDEO_FILTER(trans);
    // Before the first successful caps set, the filter's in_info and out_info do not describe a
    // stream, so there is nothing to rebuild from.
    if (!filter->negotiated)
        return;
    const GstVideoOrientationMethod method = gst_libyuv_pick_up_method(self);
    GST_OBJECT_LOCK(self);
    // Compares the settings with those of the last setup. If left was 0 then and is 8 now, the
    // processor is rebuilt, or pass-through is left, with the caps unchanged.
    const bool changed = method != self->active || self->left != guint(self->built_crop.left) ||
                         self->top != guint(self->built_crop.top) || self->right != guint(self->built_crop.right) ||
                         self->bottom != guint(self->built_crop.bottom) || self->bits != self->built_bits;
    GST_OBJECT_UNLOCK(self);
    if (changed && !gst_libyuv_set_info(filter, nullptr, &filter->in_info, nullptr, &filter->out_info))
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                          ("Could not build a frame processor for the new crop, bits or direction"),
                          ("mmfw_libyuv_create failed: a crop that leaves no picture, or no memory for work buffers"));
}

// Bytes one output frame takes, preferring the size stored in the processor over one computed from
// format and dimensions. Requires a work record; the caller checks that first and treats a result
// of 0 as an error.
static uint64_t output_size_of(GstLibYUV* self)
{
    const mmfw_libyuv* p = self->work->processor;
    if (p->output_frame_size)
        return p->output_frame_size;
    const mmfw_size size = {p->output_width, p->output_height};
    return mmfw_libyuv_build_output_buffer_size(p->output_fourcc, &size);
}

// A frame of at least size bytes from the pool agreed with the next
// element, or nullptr where there is none or it cannot give one.
static GstBuffer* pool_frame(GstBaseTransform* trans, uint64_t size)
{
    // Returns a new reference, or null if no pool was agreed on; the reference is dropped again
    // before returning.
    GstBufferPool* pool = gst_base_transform_get_buffer_pool(trans);
    if (!pool)
        return nullptr;
    GstBuffer* frame = nullptr;
    // The size is looked at only if a frame was acquired, so frame stays null when activation or
    // acquisition fails. With null parameters, a pool that has reached its limit makes the call
    // wait until a frame comes back.
    if ((gst_buffer_pool_is_active(pool) || gst_buffer_pool_set_active(pool, TRUE)) &&
        gst_buffer_pool_acquire_buffer(pool, &frame, nullptr) == GST_FLOW_OK && gst_buffer_get_size(frame) < size) {
        GST_WARNING_OBJECT(trans, "pool frames smaller than %" G_GUINT64_FORMAT " bytes: allocating", size);
        // Dropping the last reference returns the frame to its pool instead of freeing it.
        gst_buffer_unref(frame);
        frame = nullptr;
    }
    // An acquired buffer holds its own reference to the pool, so the pool outlives this one.
    gst_object_unref(pool);
    return frame;
}

// Picks the output memory in one of three ways: the input itself in pass-through, a pool or newly
// allocated frame for copying, or the processor's work memory for zero-copy. In the last two cases
// the new buffer is handed to the base class, which passes it to transform_frame.
static GstFlowReturn gst_libyuv_prepare_output_buffer(GstBaseTransform* trans, GstBuffer* input,
                                                      GstBuffer** outbuf)
{
    GstLibYUV* self = GST_LIBYUV(trans);
    GST_LOG_OBJECT(self, "prepare");
    // Handing back the input buffer itself tells the base class that no separate output exists. No
    // extra reference is taken for it.
    if (gst_base_transform_is_passthrough(trans)) {
        GST_LOG_OBJECT(self, "passthrough mode");
        *outbuf = input;
        return GST_FLOW_OK;
    }
    if (!self->work || !self->in_desc) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("No frame processor for a frame that needs one"),
                          ("the caps were never set, or building the processor for them failed"));
        return GST_FLOW_ERROR;
    }
    const uint64_t size = output_size_of(self);
    if (size == 0) {
        GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Output frame size unknown"),
                          ("no byte size for format %" GST_FOURCC_FORMAT " at %ux%u",
                           GST_FOURCC_ARGS(self->work->processor->output_fourcc), self->work->processor->output_width,
                           self->work->processor->output_height));
        return GST_FLOW_ERROR;
    }
    // opt_out may be set from any thread, so both values are copied once and used for the whole
    // frame.
    GST_OBJECT_LOCK(self);
    const gboolean zero_copy = self->opt_out;
    const GstVideoOrientationMethod method = self->active;
    GST_OBJECT_UNLOCK(self);

    // Lent work buffers smaller than an output frame cannot be handed on.
    const mmfw_libyuv* p = self->work->processor;
    // Both buffers have to be large enough, because the processor chooses the memory it returns
    // and the choice is not known at this point.
    const bool fits = p->work1->byte_size >= size && p->work2->byte_size >= size;
    if (zero_copy && !fits)
        GST_WARNING_OBJECT(self, "work buffers smaller than %" G_GUINT64_FORMAT " bytes: copying", size);
    if (!zero_copy || !fits) {
        // Into a frame of the pool the next element offered (a video sink's
        // own images): the sink then shows the frame as it is, where it
        // would copy a buffer of ours into an image of its own for every
        // draw.
        *outbuf = pool_frame(trans, size);
        if (!*outbuf)
            *outbuf = gst_buffer_new_allocate(nullptr, size, nullptr);
        if (!*outbuf) {
            GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Could not allocate an output frame"),
                              ("gst_buffer_new_allocate of %" G_GUINT64_FORMAT " bytes failed", size));
            return GST_FLOW_ERROR;
        }
    } else {
        gst_libyuv_work* work = self->work;
        // Tested before the processor is called, as converting this frame would overwrite the
        // picture the earlier buffer still shows downstream. The drop is not an error: the base
        // class discards the frame and the stream goes on.
        if (work->held.load(std::memory_order_acquire) > 0) {
            GST_DEBUG_OBJECT(self, "output is busy");
            return GST_BASE_TRANSFORM_FLOW_DROPPED;
        }
        gint mirror = 0, rotation = 0;
        gst_libyuv_method_steps(method, &mirror, &rotation);
        GstMapInfo map;
        if (!gst_buffer_map(input, &map, GST_MAP_READ)) {
            GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Could not read the input frame"),
                              ("gst_buffer_map for reading failed"));
            return GST_FLOW_ERROR;
        }
        // The descriptor borrows the mapped address, which is valid until the unmap below.
        self->in_desc->planes[0] = {map.data, 0};
        uint8_t* memory = mmfw_libyuv_get_output_buffer(work->processor, rotation, 0, mirror, self->in_desc);
        gst_buffer_unmap(input, &map);
        // Cleared so that no pointer to unmapped input stays behind in the descriptor.
        self->in_desc->planes[0] = {nullptr, 0};
        if (!memory) {
            GST_ELEMENT_ERROR(self, STREAM, FAILED, ("Could not convert the frame into the zero-copy output"),
                              ("mmfw_libyuv_get_output_buffer failed"));
            return GST_FLOW_ERROR;
        }
        // Both counts go up before the buffer exists, because its release callback lowers both and
        // may run in another thread. The added reference keeps the work memory alive even if the
        // element drops its own.
        work->refs.fetch_add(1, std::memory_order_relaxed);
        work->held.fetch_add(1, std::memory_order_acq_rel);
        *outbuf = gst_buffer_new_wrapped_full(GstMemoryFlags(0), memory, size, 0, size, work,
                                              gst_libyuv_buffer_destroy);
        if (!*outbuf) {
            // No buffer was made that could run the callback later, so it is called directly to
            // take back both counts. Otherwise held would stay at 1 and later frames would be
            // dropped as busy.
            gst_libyuv_buffer_destroy(work);
            GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT, ("Could not wrap the zero-copy output frame"),
                              ("gst_buffer_new_wrapped_full of %" G_GUINT64_FORMAT " bytes failed", size));
            return GST_FLOW_ERROR;
        }
    }
    // The base class copies timestamps and flags in its own prepare_output_buffer, which this one
    // replaces, so it has to be done here. A failure gives a warning, and the frame still goes on.
    GstBaseTransformClass* klass = GST_BASE_TRANSFORM_GET_CLASS(trans);
    if (klass->copy_metadata && !klass->copy_metadata(trans, input, *outbuf))
        GST_ELEMENT_WARNING(self, STREAM, NOT_IMPLEMENTED, ("could not copy metadata"), (nullptr));
    return GST_FLOW_OK;
}

// Points a descriptor at the planes of a mapped frame without copying pixels. The pointers hold
// only while that frame stays mapped, so the descriptor is refilled for each frame.
static void describe_frame(mmfw_libyuv_buffer* desc, const GstVideoFrame* frame)
{
    // All four entries are written, so pointers from an earlier frame cannot linger. For NV12,
    // with two planes, entries 2 and 3 become null with stride 0.
    const guint n = GST_VIDEO_FRAME_N_PLANES(frame);
    for (guint i = 0; i < 4; ++i)
        desc->planes[i] = i < n ? mmfw_libyuv_plane{static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, i)),
                                                    GST_VIDEO_FRAME_PLANE_STRIDE(frame, i)}
                                : mmfw_libyuv_plane{nullptr, 0};
    desc->plane_count = gint32(n);
}

// GstVideoFilter calls this with both frames mapped. It describes them to the processor, settles
// the method for this frame and runs the conversion.
static GstFlowReturn gst_libyuv_transform_frame(GstVideoFilter* filter, GstVideoFrame* in_frame,
                                                GstVideoFrame* out_frame)
{
    GstLibYUV* self = GST_LIBYUV(filter);
    if (self->work) {
        describe_frame(self->in_desc, in_frame);
        describe_frame(self->out_desc, out_frame);
    }
    GST_LOG_OBJECT(self, "in_size %d out_size %d", int(GST_VIDEO_FRAME_SIZE(in_frame)),
                   int(GST_VIDEO_FRAME_SIZE(out_frame)));
    GST_OBJECT_LOCK(self);
    // A method may have been taken up since the last setup, for instance by a caps query from
    // another thread; it becomes the active one with this frame.
    if (self->active != self->configuring) {
        GST_DEBUG_OBJECT(self, "changing active '%s' to configuring '%s' input %ux%u output %ux%u",
                         method_nick(self->active), method_nick(self->configuring), GST_VIDEO_FRAME_WIDTH(in_frame),
                         GST_VIDEO_FRAME_HEIGHT(in_frame), GST_VIDEO_FRAME_WIDTH(out_frame),
                         GST_VIDEO_FRAME_HEIGHT(out_frame));
        self->active = self->configuring;
    }
    // Lets the next pick-up look at the proposal again.
    self->pickup = TRUE;
    const GstVideoOrientationMethod method = self->active;
    GST_OBJECT_UNLOCK(self);
    if (!self->work)
        return GST_FLOW_OK;

    // Taken from the local copy of the method, so mirror and rotation belong together even if the
    // settings change meanwhile.
    gint mirror = 0, rotation = 0;
    gst_libyuv_method_steps(method, &mirror, &rotation);
    mmfw_libyuv* p = self->work->processor;
    if (mmfw_libyuv_processing(p, rotation, 0, mirror, self->in_desc, self->out_desc) != 0) {
        // The output was never (or only partly) written: it must not reach
        // the encoder.
        GST_WARNING_OBJECT(self, "failed on mmfw_libyuv_processing");
        return GST_BASE_TRANSFORM_FLOW_DROPPED;
    }
    // With no stage in the processor nothing has written the output, so the picture is copied as
    // it is. The copy works for matching formats; if it fails, the frame is dropped rather than
    // sent on with undefined content.
    if (p->stage_total == 0 && !gst_video_frame_copy(out_frame, in_frame)) {
        GST_WARNING_OBJECT(self, "failed on gst_video_frame_copy");
        return GST_BASE_TRANSFORM_FLOW_DROPPED;
    }
    return GST_FLOW_OK;
}
