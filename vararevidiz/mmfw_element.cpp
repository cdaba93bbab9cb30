/*
 * Wraps a GStreamer element or pipeline in an mmfw_element that holds its texts, property lists,
 * probes, callbacks and companion wrappers. A wrapper is made from plain arguments or a source
 * handle and configured at once; its stored properties reach the element and its pads only when it
 * is added to a pipeline. Companions hang in a doubly linked list at their holder, which gives
 * their order around the main element and destroys them with it. Destruction undoes the set-up in
 * a fixed order, callbacks first and the element last. Apart from the one-time set-ups nothing
 * here locks, so calls that touch the same wrappers must not overlap.
 */
#include "mmfw_element.h"

#include <gst/video/colorbalance.h>
#include <gst/video/videooverlay.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mmfw_configure.h"
#include "mmfw_names.h"
#include "mmfw_source.h"
#include "runtime/netmem.h"

GST_DEBUG_CATEGORY_STATIC(mmfw_element_debug);
#define GST_CAT_DEFAULT mmfw_element_debug

namespace {

// Called by the two functions here that log, since either may be the first to run. A second thread
// arriving during the set-up waits in g_once_init_enter until the category is usable.
void ensure_debug_category()
{
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        GST_DEBUG_CATEGORY_INIT(mmfw_element_debug, "mmfwelement", 0, "media framework element wrappers");
        g_once_init_leave(&once, 1);
    }
}

// Sinks the automatic sinks (autovideosink, autoaudiosink) may not choose.
// Where no display answers, autovideosink tries every video sink it knows,
// and DirectFB's sink, finding no frame buffer, takes the whole process
// down (a segmentation fault in DirectFB's own dispatch thread). Without
// it the automatic sink falls back to a fake sink and posts a warning.
// Asked for by name, such a sink is still made.
void keep_fatal_sinks_out_of_automatic_choice()
{
    static gsize once = 0;
    if (!g_once_init_enter(&once))
        return;
    // The lookup gives null where the plugin is not installed, and then there is nothing to lower.
    // A found feature comes with a reference, dropped below.
    for (const char* name : {"dfbvideosink"})
        if (GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name)) {
            // The automatic sinks pass over factories without rank, while gst_element_factory_make
            // goes by name and ignores the rank. The change holds for the whole process.
            gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
            gst_object_unref(feature);
        }
    g_once_init_leave(&once, 1);
}

// The field must have MMFW_TEXT_SIZE bytes. A longer text is cut to fit with its terminator, and
// null is stored as an empty text.
void copy_text(char* field, const char* text)
{
    g_strlcpy(field, text ? text : "", MMFW_TEXT_SIZE);
}

// Companion lists: a wrapper sits in the list of its holder.
void list_append(mmfw_element* holder, mmfw_element* w)
{
    // w must be in no list at this point: its links are overwritten, not undone.
    w->holder = holder;
    w->prev = holder->last;
    w->next = nullptr;
    if (holder->last)
        holder->last->next = w;
    else
        holder->first = w;
    holder->last = w;
}

// Counterpart of list_append for companions that come after the main element. The newest one
// stands first, which mmfw_element_chain relies on when it walks from the end.
void list_prepend(mmfw_element* holder, mmfw_element* w)
{
    w->holder = holder;
    w->next = holder->first;
    w->prev = nullptr;
    if (holder->first)
        holder->first->prev = w;
    else
        holder->last = w;
    holder->first = w;
}

// Does nothing for a wrapper in no list, so unlinking twice is harmless. The owner field stays as
// it is; mmfw_element_detach clears it separately.
void list_unlink(mmfw_element* w)
{
    mmfw_element* holder = w->holder;
    if (!holder)
        return;
    if (w->prev)
        w->prev->next = w->next;
    else
        holder->first = w->next;
    if (w->next)
        w->next->prev = w->prev;
    else
        holder->last = w->prev;
    w->next = w->prev = nullptr;
    w->holder = nullptr;
}

// Value types the property lists may carry.
bool applicable_type(GType type)
{
    // Switching on the fundamental type admits types derived from these too. Enumerations, flags
    // and objects have other fundamentals and are refused as values; an enumeration property is
    // reached with an integer, which convert_value handles.
    switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN:
    case G_TYPE_INT:
    case G_TYPE_UINT:
    case G_TYPE_LONG:
    case G_TYPE_ULONG:
    case G_TYPE_INT64:
    case G_TYPE_UINT64:
    case G_TYPE_FLOAT:
    case G_TYPE_DOUBLE:
    case G_TYPE_STRING:
    case G_TYPE_POINTER: return true;
    default: break;
    }
    // These three are compared exactly. A structure is a boxed type, and other boxed types such as
    // caps stay refused.
    return type == GST_TYPE_FRACTION || type == GST_TYPE_STRUCTURE || type == GST_TYPE_ARRAY;
}

// value converted to the property's type into out (initialised here).
// Enumerations and flags are given as plain integers, so those are set by
// number; other types go through GLib's and GStreamer's transforms.
bool convert_value(const GValue* value, GParamSpec* spec, GValue* out)
{
    // On success out holds a value that the caller must unset; on failure it is unset here
    // already.
    GType target = spec->value_type;
    g_value_init(out, target);
    GType source = G_VALUE_TYPE(value);
    // The number is not checked against the enumeration here. g_param_value_validate in
    // mmfw_object_set_property later replaces an unknown number by the property's default, and
    // masks unknown bits of flags.
    if (G_TYPE_IS_ENUM(target) && (source == G_TYPE_INT || source == G_TYPE_UINT)) {
        g_value_set_enum(out, source == G_TYPE_INT ? g_value_get_int(value) : static_cast<gint>(g_value_get_uint(value)));
        return true;
    }
    if (G_TYPE_IS_FLAGS(target) && (source == G_TYPE_INT || source == G_TYPE_UINT)) {
        g_value_set_flags(out, source == G_TYPE_UINT ? g_value_get_uint(value) : static_cast<guint>(g_value_get_int(value)));
        return true;
    }
    if (g_value_type_compatible(source, target)) {
        g_value_copy(value, out);
        return true;
    }
    // A registered transform can still fail on the particular value, for instance a text that does
    // not parse, so both answers count.
    if (g_value_type_transformable(source, target) && g_value_transform(value, out))
        return true;
    g_value_unset(out);
    return false;
}


void apply_to_pad(mmfw_element* w, int direction, GPtrArray* list)
{
    // This test must come before the pad is fetched: mmfw_element_get_pad may request a new pad,
    // and an element without pad properties must not gain one.
    if (!list || list->len == 0)
        return;
    GstPad* pad = mmfw_element_get_pad(w, direction);
    if (!pad)
        return;
    mmfw_element_apply_properties(G_OBJECT(pad), list);
    gst_object_unref(pad);
}

// The first pad an iterator gives (a resync restarts the walk), with a
// reference; null when done or on error.
GstPad* first_pad(GstIterator* it)
{
    GstPad* pad = nullptr;
    GValue item = G_VALUE_INIT;
    for (bool walking = true; walking;) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK:
            // Takes its own reference, because resetting the item drops the one the iterator gave.
            pad = GST_PAD(g_value_dup_object(&item));
            g_value_reset(&item);
            walking = false;
            break;
        case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
        default: walking = false; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return pad;
}

// Decides which pads may be given back to their element. The name is only a first filter: a
// demuxer's "src_0" passes it, but its template says "sometimes", and such a pad belongs to the
// element. Without a template the name alone decides.
bool pad_is_requested(GstPad* pad)
{
    if (!mmfw_pad_is_request(pad))
        return false;
    GstPadTemplate* templ = gst_pad_get_pad_template(pad);
    if (!templ)
        return true;
    bool request = GST_PAD_TEMPLATE_PRESENCE(templ) == GST_PAD_REQUEST;
    gst_object_unref(templ);
    return request;
}

// The result is borrowed. When it comes from a child of a bin, held carries the reference that
// keeps it alive, and the caller drops held after the last use; when the element itself has the
// interface, held stays null.
GstColorBalance* color_balance_of(mmfw_element* w, GstElement** held)
{
    *held = nullptr;
    if (!w->element)
        return nullptr;
    if (GST_IS_COLOR_BALANCE(w->element))
        return GST_COLOR_BALANCE(w->element);
    if (GST_IS_BIN(w->element)) {
        *held = gst_bin_get_by_interface(GST_BIN(w->element), GST_TYPE_COLOR_BALANCE);
        if (*held)
            return GST_COLOR_BALANCE(*held);
    }
    return nullptr;
}

// Pipelines count as well, because color_balance_of searches a bin for a child with the interface.
bool balance_role(const mmfw_element* w)
{
    return w->role == MMFW_ROLE_TRANSFORM || w->role == MMFW_ROLE_PREVIEW_SINK || w->role == MMFW_ROLE_PIPELINE;
}

// The first channel whose label contains name; a reference the caller drops.
GstColorBalanceChannel* find_channel(GstColorBalance* balance, const char* name)
{
    for (const GList* l = gst_color_balance_list_channels(balance); l; l = l->next) {
        auto* channel = GST_COLOR_BALANCE_CHANNEL(l->data);
        // The match is a case-sensitive substring, so "BRIGHTNESS" finds a channel labelled
        // "XV_BRIGHTNESS". The list belongs to the balance object, hence the extra reference on
        // the channel handed out.
        if (channel->label && name && std::strstr(channel->label, name))
            return GST_COLOR_BALANCE_CHANNEL(g_object_ref(channel));
    }
    return nullptr;
}

} // namespace

// Returns a configured wrapper or null, with nothing left behind on failure. For a pipeline the
// factory text becomes the pipeline's name; with a device, the device makes the element and the
// factory text is only stored.
mmfw_element* mmfw_element_create(mmfw_element* owner, int role, int element_id, uint32_t flags, int index,
                                  const char* factory, const char* name, const char* caps, int position,
                                  GstDevice* device, const void* audio_record, const void* video_record,
                                  int audio_backend, int backend)
{
    ensure_debug_category();
    auto* w = netmem_new<mmfw_element>();
    if (!w)
        return nullptr;
    w->position = position;
    w->index = index;
    w->role = role;
    w->element_id = element_id;
    w->flags = flags;
    w->owner = owner;
    w->audio_backend = audio_backend;
    w->backend = backend;
    copy_text(w->factory, factory);
    copy_text(w->name, name);
    copy_text(w->caps, caps);
    // The records are copied whole, so a non-null one must be at least as large as the wrapper's
    // field.
    if (audio_record)
        std::memcpy(w->audio_codec, audio_record, sizeof w->audio_codec);
    if (video_record)
        std::memcpy(w->video_codec, video_record, sizeof w->video_codec);
    if (owner) {
        // Companions of companions collect at the top-level wrapper.
        mmfw_element* holder = owner->owner ? owner->owner : owner;
        // Companions before the main element gather at the end of the list, the others at its
        // front. Created in the order B1, A1, B2, A2 (B before, A after), they stand as A2, A1,
        // B1, B2.
        if (position == MMFW_POSITION_BEFORE)
            list_append(holder, w);
        else
            list_prepend(holder, w);
    }

    GstElement* element = nullptr;
    if (role == MMFW_ROLE_PIPELINE)
        element = gst_pipeline_new(w->factory);
    else if (device)
        element = gst_device_create_element(device, nullptr);
    else {
        // The rank has to be lowered before the automatic sink exists, since it makes its choice
        // by rank when it changes state.
        if (std::strncmp(w->factory, "auto", 4) == 0)
            keep_fatal_sinks_out_of_automatic_choice();
        element = gst_element_factory_make(w->factory, w->name);
    }
    // New elements come with a floating reference. Sinking it gives the wrapper a reference of its
    // own, so the element survives its removal from a bin.
    if (element)
        w->element = GST_ELEMENT(gst_object_ref_sink(element));
    // The lists must exist before the configuration runs, because mmfw_element_add_property
    // refuses a wrapper without them.
    for (auto& list : w->lists)
        list = mmfw_property_list_new();
    if (!w->element || mmfw_element_configure(w, flags) != 0) {
        GST_DEBUG("no element \"%s\" (%s): %s", w->name, w->factory, w->element ? "configure failed" : "no factory");
        // Destroy copes with a half-made wrapper and also takes it out of the holder's list, which
        // it has already joined.
        mmfw_element_destroy(&w);
        return nullptr;
    }
    return w;
}

// Makes a stand-alone wrapper with no owner, device or element id, choosing the factory from role
// and flags. Where the factory name stays "unknown", as for transforms, encoders, decoders,
// preview sinks and captures with video, no element can be made and the result is null. Both
// record arguments are ignored.
mmfw_element* mmfw_element_create_generic(int role, uint32_t flags, int index, const char* name, const char* caps,
                                          const void*, const void*, int audio_backend, int backend)
{
    const char* factory = "unknown";
    bool audio = mmfw_flags_audio(flags), video = mmfw_flags_video(flags);
    switch (role) {
    case MMFW_ROLE_CAPTURE:
        factory = audio && !video ? mmfw_element_factory_name(role, 0, flags, audio_backend, 0) : "unknown";
        break;
    case MMFW_ROLE_TRANSFORM:
    case MMFW_ROLE_ENCODER:
    case MMFW_ROLE_DECODER:
    case MMFW_ROLE_PREVIEW_SINK: break;
    case MMFW_ROLE_PARSER: factory = mmfw_parser_factory_name(flags, nullptr); break;
    default: factory = mmfw_element_factory_name(role, 0, flags, audio_backend, backend); break;
    }
    return mmfw_element_create(nullptr, role, 0, flags, index, factory,
                               name ? name : mmfw_element_role_name(role, 0, flags), caps, MMFW_POSITION_NONE,
                               nullptr, nullptr, nullptr, audio_backend, backend);
}

namespace {

// Lowers every fixed "framerate" (but a variable 0/1) and "max-framerate"
// of a caps text above max_rate to it. The text stays as it is when it does
// not parse or the result would not fit.
void lower_caps_rate(char* caps, size_t room, const uint32_t max_rate[2])
{
    // A zero in either part means no limit. The parts go into signed GStreamer fractions, so
    // larger values are turned away before the casts.
    if (!max_rate || max_rate[0] == 0 || max_rate[1] == 0 || max_rate[0] > G_MAXINT || max_rate[1] > G_MAXINT)
        return;
    GstCaps* parsed = caps[0] ? gst_caps_from_string(caps) : nullptr;
    if (!parsed)
        return;
    const gint num = static_cast<gint>(max_rate[0]), den = static_cast<gint>(max_rate[1]);
    bool lowered = false;
    for (guint i = 0; i < gst_caps_get_size(parsed); ++i) {
        GstStructure* st = gst_caps_get_structure(parsed, i);
        for (const char* field : {"framerate", "max-framerate"}) {
            gint n = 0, d = 0;
            // Ranges and lists are not plain fractions and are passed over. With a limit of 30/1,
            // a rate of 60/1 becomes 30/1, while 25/1 and 30000/1001 stay, the latter being
            // slightly below 30.
            if (!gst_structure_get_fraction(st, field, &n, &d) || n <= 0 || d <= 0 ||
                gst_util_fraction_compare(n, d, num, den) <= 0)
                continue;
            gst_structure_set(st, field, GST_TYPE_FRACTION, num, den, nullptr);
            lowered = true;
        }
    }
    if (lowered) {
        gchar* text = gst_caps_to_string(parsed);
        // The strict comparison leaves room for the terminator.
        if (text && std::strlen(text) < room)
            std::memcpy(caps, text, std::strlen(text) + 1);
        g_free(text);
    }
    gst_caps_unref(parsed);
}

} // namespace

mmfw_element* mmfw_element_create_from_source(mmfw_source_handle* handle, const uint32_t* max_rate)
{
    mmfw_source* s = mmfw_source_handle_get(handle, -1);
    if (!s)
        return nullptr;
    const mmfw_source_ops& ops = handle->ops;
    int role = 0, element_id = 0, audio_api = 0, video_api = 0;
    uint32_t flags = 0;
    GstDevice* device = nullptr;
    char factory[MMFW_TEXT_SIZE] = {}, name[MMFW_TEXT_SIZE] = {}, caps[MMFW_TEXT_SIZE] = {};
    // Each getter returns non-zero on failure, and the first failure ends the chain before any
    // wrapper exists, so nothing needs undoing.
    if (ops.get_role(s, &role) || ops.get_element_id(s, &element_id) || ops.get_media_flags(s, &flags) ||
        ops.get_audio_api(s, &audio_api) || ops.get_video_api(s, &video_api) ||
        ops.get_factory_name(s, factory, sizeof factory) || ops.get_element_name(s, name, sizeof name) ||
        ops.get_caps(s, caps, sizeof caps) || ops.get_device(s, &device))
        return nullptr;
    // Must run before the wrapper is made, because creation copies the caps text and then
    // configures the element.
    lower_caps_rate(caps, sizeof caps, max_rate);
    mmfw_element* w = mmfw_element_create(nullptr, role, element_id, flags, 1, factory, name, caps,
                                          MMFW_POSITION_NONE, device, nullptr, nullptr, audio_api, video_api);
    if (!w)
        return nullptr;
    uint64_t count = 0;
    // From here on failure is signalled by w being null after destroy: the loop below is then
    // skipped or ended, and null is returned.
    if (ops.get_property_count(s, &count) != 0)
        mmfw_element_destroy(&w);
    for (uint64_t i = 0; w && i < count; ++i) {
        mmfw_property* p = nullptr;
        mmfw_property* copy = nullptr;
        // The wrapper gets its own copy of each property, and the source keeps its own. A copy
        // that was not accepted into the list still belongs to this function and is freed below.
        if (ops.get_property_at(s, static_cast<int>(i), &p) != 0 || !(copy = mmfw_property_copy(p)) ||
            mmfw_element_add_property(w, MMFW_LIST_ELEMENT, copy) != 0) {
            mmfw_property_free(&copy);
            mmfw_element_destroy(&w);
        }
    }
    return w;
}

void mmfw_element_destroy(mmfw_element** wrapper)
{
    if (!wrapper || !*wrapper)
        return;
    mmfw_element* w = *wrapper;
    // Signals are cut first, so that the handlers cannot run with a wrapper that is being taken
    // apart.
    if (w->pad_added_handler && w->element)
        g_signal_handler_disconnect(w->element, w->pad_added_handler);
    if (w->format_changed_handler && w->element)
        g_signal_handler_disconnect(w->element, w->format_changed_handler);
    for (auto& probe : w->probes) {
        if (probe.id && probe.pad)
            gst_pad_remove_probe(probe.pad, probe.id);
        if (probe.pad)
            gst_object_unref(probe.pad);
        probe = {};
    }
    for (auto& list : w->lists)
        if (list) {
            g_ptr_array_unref(list);
            list = nullptr;
        }
    // Each companion is unlinked before it is destroyed, which moves w->last on and ends the loop.
    // The companion's own unlinking then finds no holder.
    while (w->last) {
        mmfw_element* companion = w->last;
        list_unlink(companion);
        mmfw_element_destroy(&companion);
    }
    if (w->element && GST_IS_APP_SRC(w->element) && w->appsrc_callbacks.need_data) {
        // The callbacks point at this wrapper, which is about to go.
        GstAppSrcCallbacks none = {};
        gst_app_src_set_callbacks(GST_APP_SRC(w->element), &none, nullptr, nullptr);
    }
    if (w->element && GST_IS_APP_SINK(w->element) && w->appsink_callbacks.new_sample) {
        GstAppSinkCallbacks none = {};
        gst_app_sink_set_callbacks(GST_APP_SINK(w->element), &none, nullptr, nullptr);
    }
    if (w->element) {
        // Requested pads go back while the element is still whole and in its bin; each call also
        // frees the iterator it is given.
        mmfw_element_release_request_pads(w, gst_element_iterate_src_pads(w->element));
        mmfw_element_release_request_pads(w, gst_element_iterate_sink_pads(w->element));
        if (w->bin) {
            // The bin drops its reference here, and the wrapper's own one keeps the element alive
            // for the state change below.
            gst_bin_remove(w->bin, w->element);
            gst_object_unref(w->bin);
            w->bin = nullptr;
        }
        // GStreamer requires an element to be in the NULL state before its last reference goes.
        gst_element_set_state(w->element, GST_STATE_NULL);
        gst_object_unref(w->element);
        w->element = nullptr;
    }
    // Needed when a companion is destroyed directly: its holder would otherwise keep a pointer to
    // freed memory.
    list_unlink(w);
    netmem_delete(wrapper);
}

// On success the list owns the property; on failure it is untouched and stays with the caller.
int mmfw_element_add_property(mmfw_element* wrapper, int list, mmfw_property* property)
{
    if (!wrapper || !property || list < 0 || list > 2 || !wrapper->lists[list])
        return netresult_failed;
    mmfw_property_list_put(wrapper->lists[list], property);
    return netresult_ok;
}

int mmfw_object_set_property(GObject* object, const mmfw_property* p)
{
    ensure_debug_category();
    if (!object || !p || !G_IS_VALUE(&p->value) || !applicable_type(G_VALUE_TYPE(&p->value)))
        return netresult_failed;
    // Elements differ in the properties they have, so a missing or read-only one is an ordinary
    // failure that is logged, not a reason to stop the element.
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(object), p->name);
    if (!spec || !(spec->flags & G_PARAM_WRITABLE)) {
        GST_DEBUG("%s has no writable property \"%s\"; skipped", G_OBJECT_TYPE_NAME(object), p->name);
        return netresult_failed;
    }
    GValue converted = G_VALUE_INIT;
    if (!convert_value(&p->value, spec, &converted)) {
        GST_DEBUG("\"%s\" of %s takes no %s; skipped", p->name, G_OBJECT_TYPE_NAME(object),
                  G_VALUE_TYPE_NAME(&p->value));
        return netresult_failed;
    }
    // A value outside the property's range is brought to its nearest end.
    if (g_param_value_validate(spec, &converted))
        GST_DEBUG("\"%s\" of %s clamped to its range", p->name, G_OBJECT_TYPE_NAME(object));
    g_object_set_property(object, p->name, &converted);
    g_value_unset(&converted);
    return netresult_ok;
}

void mmfw_element_apply_properties(GObject* object, GPtrArray* list)
{
    if (!object || !list)
        return;
    // Results are ignored on purpose of the loop's contract: a property the object does not take
    // must not keep the following ones from being set.
    for (guint i = 0; i < list->len; ++i)
        mmfw_object_set_property(object, static_cast<const mmfw_property*>(g_ptr_array_index(list, i)));
}

int mmfw_pipeline_add_element(mmfw_element* pipeline, mmfw_element* wrapper)
{
    // A set bin field means the wrapper is already in a pipeline, so a second add fails. Pipelines
    // themselves cannot be nested.
    if (!pipeline || !wrapper || pipeline->role != MMFW_ROLE_PIPELINE || wrapper->role == MMFW_ROLE_PIPELINE ||
        !pipeline->element || !wrapper->element || wrapper->bin)
        return netresult_failed;
    if (!gst_bin_add(GST_BIN(pipeline->element), wrapper->element))
        return netresult_failed;
    // This reference keeps the pipeline object alive until the wrapper is destroyed, so the two
    // wrappers may go in either order.
    wrapper->bin = GST_BIN(gst_object_ref(pipeline->element));
    mmfw_element_apply_properties(G_OBJECT(wrapper->element), wrapper->lists[MMFW_LIST_ELEMENT]);
    // Pad properties follow the element's own ones. Properties put into the lists after this point
    // are not sent by this function.
    apply_to_pad(wrapper, 1, wrapper->lists[MMFW_LIST_SRC_PAD]);
    apply_to_pad(wrapper, 0, wrapper->lists[MMFW_LIST_SINK_PAD]);
    return netresult_ok;
}

// Returns a referenced pad, tried in three steps: the static pad, the first existing pad of that
// direction, then a newly requested one. On a tee the first call therefore requests a source pad,
// and later calls return an existing pad and not a further branch.
GstPad* mmfw_element_get_pad(mmfw_element* wrapper, int direction)
{
    if (!wrapper || !wrapper->element)
        return nullptr;
    GstElement* e = wrapper->element;
    GstPad* pad = gst_element_get_static_pad(e, direction ? "src" : "sink");
    if (pad)
        return pad;
    pad = first_pad(direction ? gst_element_iterate_src_pads(e) : gst_element_iterate_sink_pads(e));
    if (pad)
        return pad;
    GstPadTemplate* templ =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(e), direction ? "src_%u" : "sink_%u");
    return templ ? gst_element_request_pad(e, templ, nullptr, nullptr) : nullptr;
}

// Goes by the name alone, so it also says 1 for numbered pads that the element made by itself;
// pad_is_requested adds the template check.
int mmfw_pad_is_request(GstPad* pad)
{
    if (!pad)
        return 0;
    gchar* name = gst_pad_get_name(pad);
    char text[256] = {};
    g_strlcpy(text, name ? name : "", sizeof text);
    g_free(name);
    return std::strstr(text, "src_") || std::strstr(text, "sink_") ? 1 : 0;
}

void mmfw_element_release_request_pads(mmfw_element* wrapper, GstIterator* pads)
{
    if (!pads)
        return;
    // Collect first: releasing a pad changes the element's pad list under
    // the iterator.
    std::vector<GstPad*> found;
    GValue item = G_VALUE_INIT;
    for (bool walking = true; walking;) {
        switch (gst_iterator_next(pads, &item)) {
        case GST_ITERATOR_OK: {
            auto* pad = GST_PAD(g_value_get_object(&item));
            // The extra reference keeps the pad valid after the item is reset and through its
            // release below.
            if (pad_is_requested(pad))
                found.push_back(GST_PAD(gst_object_ref(pad)));
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            // The walk starts over after a resync, so the pads gathered so far are dropped;
            // otherwise they would be collected and released twice.
            for (GstPad* p : found)
                gst_object_unref(p);
            found.clear();
            gst_iterator_resync(pads);
            break;
        default: walking = false; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(pads);
    for (GstPad* pad : found) {
        GstElement* parent = GST_ELEMENT(gst_pad_get_parent(pad));
        if (parent) {
            // Releasing does not consume the reference taken while collecting, so that one is
            // dropped separately below.
            gst_element_release_request_pad(parent, pad);
            gst_object_unref(parent);
        }
        gst_object_unref(pad);
    }
    (void)wrapper;
}

// Returns 0 for no element or a failed state change, 1 for NULL, 2 for READY, 3 for PAUSED and 4
// for PLAYING. The zero timeout means it does not wait: an element still on its way from READY to
// PAUSED is reported as 2.
int mmfw_element_get_state(mmfw_element* wrapper)
{
    if (!wrapper)
        return 0;
    GstElement* e = wrapper->element ? wrapper->element : GST_ELEMENT(wrapper->bin);
    if (!e)
        return 0;
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(e, &current, &pending, 0) == GST_STATE_CHANGE_FAILURE)
        return 0;
    switch (current) {
    case GST_STATE_READY: return 2;
    case GST_STATE_PAUSED: return 3;
    case GST_STATE_PLAYING: return 4;
    default: return 1;
    }
}

int mmfw_element_stop(mmfw_element* wrapper)
{
    if (!wrapper || !wrapper->element)
        return netresult_failed;
    GstStateChangeReturn r = gst_element_set_state(wrapper->element, GST_STATE_NULL);
    if (r == GST_STATE_CHANGE_FAILURE)
        return netresult_failed;
    // Waits at most 40 times 50 ms, 2 seconds in all. The result is ok after that whatever the
    // last answer was; only a refusal of the request itself counts as failure.
    for (int i = 0; r == GST_STATE_CHANGE_ASYNC && i < 40; ++i)
        r = gst_element_get_state(wrapper->element, nullptr, nullptr, 50 * GST_MSECOND);
    return netresult_ok;
}

int mmfw_element_set_max_framerate(mmfw_element* wrapper, const uint32_t fraction[2])
{
    if (!wrapper || !wrapper->element || !fraction || wrapper->role != MMFW_ROLE_TRANSFORM ||
        wrapper->element_id != MMFW_VIDEO_LIVE_RATE || !fraction[1])
        return netresult_failed;
    // A fraction takes two gint arguments in this variable argument list, so the casts are needed
    // for the types to match.
    g_object_set(wrapper->element, "max-framerate", static_cast<gint>(fraction[0]), static_cast<gint>(fraction[1]),
                 nullptr);
    return netresult_ok;
}

int mmfw_element_set_render_rectangle(mmfw_element* wrapper, const int32_t rectangle[4])
{
    if (!wrapper || !wrapper->element || !rectangle)
        return netresult_failed;
    GstElement* overlay = nullptr;
    // Both branches end with one reference, so the single unref below serves for either.
    if (GST_IS_VIDEO_OVERLAY(wrapper->element))
        overlay = GST_ELEMENT(gst_object_ref(wrapper->element));
    else if (GST_IS_BIN(wrapper->element))
        overlay = gst_bin_get_by_interface(GST_BIN(wrapper->element), GST_TYPE_VIDEO_OVERLAY);
    if (!overlay)
        return netresult_failed;
    // The overlay answers whether it took the rectangle: a sink without
    // render rectangles (ximagesink always fills its window) does not.
    // The size must be given (both above 0) or both -1 for the whole window.
    const bool whole = rectangle[2] == -1 && rectangle[3] == -1;
    const bool sized = rectangle[2] > 0 && rectangle[3] > 0;
    const gboolean taken = (whole || sized) && gst_video_overlay_set_render_rectangle(
                                                   GST_VIDEO_OVERLAY(overlay), rectangle[0], rectangle[1],
                                                   rectangle[2], rectangle[3]);
    gst_object_unref(overlay);
    return taken ? netresult_ok : netresult_failed;
}

// Success does not mean a channel was found: without a color balance or a matching label the
// result is still ok and the fields stay INT64_MIN, which the caller has to test.
int mmfw_element_color_balance_get(mmfw_element* wrapper, const char* name, mmfw_balance_value* out)
{
    if (out)
        *out = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
    if (!wrapper || !out || !balance_role(wrapper))
        return netresult_failed;
    GstElement* held = nullptr;
    GstColorBalance* balance = color_balance_of(wrapper, &held);
    if (!balance)
        return netresult_ok;
    if (GstColorBalanceChannel* channel = find_channel(balance, name)) {
        out->minimum = channel->min_value;
        out->maximum = channel->max_value;
        out->value = gst_color_balance_get_value(balance, channel);
        g_object_unref(channel);
    }
    if (held)
        gst_object_unref(held);
    return netresult_ok;
}

int mmfw_element_color_balance_set(mmfw_element* wrapper, const char* name, const mmfw_balance_value* in)
{
    // Equal ends would divide by zero in the scaling below.
    if (!wrapper || !in || !balance_role(wrapper) || in->maximum == in->minimum)
        return netresult_failed;
    GstElement* held = nullptr;
    GstColorBalance* balance = color_balance_of(wrapper, &held);
    GstColorBalanceChannel* channel = balance ? find_channel(balance, name) : nullptr;
    int result = netresult_failed;
    if (channel) {
        double lo = channel->min_value, hi = channel->max_value;
        // Scales linearly from the caller's range to the channel's. With 75 in 0 to 100 and a
        // channel of -1000 to 1000, this gives 0.75 * 2000 - 1000 = 500. Converting before
        // subtracting avoids integer overflow at the far ends.
        double target = (static_cast<double>(in->value) - static_cast<double>(in->minimum)) /
                            (static_cast<double>(in->maximum) - static_cast<double>(in->minimum)) * (hi - lo) +
                        lo;
        if (std::isfinite(target)) {
            // A value outside the caller's range is clamped: 150 in the example gives 2000 and is
            // set as 1000. The cast below cuts off the fraction.
            target = target < lo ? lo : target > hi ? hi : target;
            gst_color_balance_set_value(balance, channel, static_cast<gint>(target));
            result = netresult_ok;
        }
        g_object_unref(channel);
    }
    if (held)
        gst_object_unref(held);
    return result;
}

// Afterwards the companion stands alone: its former holder no longer destroys it, so the caller
// must. With the owner cleared, companions created for it later gather at it.
void mmfw_element_detach(mmfw_element* companion)
{
    if (!companion)
        return;
    list_unlink(companion);
    companion->owner = nullptr;
}

void mmfw_element_adopt_companions(mmfw_element* to, mmfw_element* from)
{
    if (!to || !from || to == from)
        return;
    // Taking from the front and appending keeps the order. In the chain, adopted companions stand
    // nearer to the main element than those it already had.
    while (mmfw_element* c = from->first) {
        list_unlink(c);
        c->owner = to;
        list_append(to, c);
    }
}

// Gives the elements in linking order: companions before, the wrapper, companions after, each
// group in order of creation. The list A2, A1, B1, B2 yields B1, B2, wrapper, A1, A2. The return
// value is the full count even when it exceeds room, so a call with null out tells the size
// needed.
size_t mmfw_element_chain(mmfw_element* wrapper, mmfw_element** out, size_t room)
{
    if (!wrapper)
        return 0;
    std::vector<mmfw_element*> before, after;
    for (mmfw_element* c = wrapper->last; c; c = c->prev)
        (c->position == MMFW_POSITION_BEFORE ? before : after).push_back(c);
    size_t n = 0;
    auto put = [&](mmfw_element* w) {
        if (n < room && out)
            out[n] = w;
        ++n;
    };
    // The walk from the end met this group newest first, so it is read backwards; the group after
    // the wrapper was met oldest first and is used as it is.
    for (auto it = before.rbegin(); it != before.rend(); ++it)
        put(*it);
    put(wrapper);
    for (mmfw_element* c : after)
        put(c);
    return n;
}

void mmfw_element_on_pad_added(GstElement*, GstPad* pad, mmfw_element* wrapper)
{
    if (!wrapper || !wrapper->pad_added)
        return;
    gchar* name = gst_pad_get_name(pad);
    char text[256] = {};
    g_strlcpy(text, name ? name : "", sizeof text);
    g_free(name);
    // Borrowed from the signal and valid only during the callback, which must take its own
    // reference to keep the pad.
    wrapper->current_pad = pad;
    wrapper->pad_added(wrapper, text, wrapper->pad_added_context);
    wrapper->current_pad = nullptr;
}

// Packs the signal's values into arrays that live only for the duration of the call, and passes
// the callback's answer back to the emitter; 0 when no callback is set.
int mmfw_element_on_format_changed(GstElement*, int width, int height, int a, int b, int c, int d,
                                   mmfw_element* wrapper)
{
    if (!wrapper || !wrapper->format_changed)
        return 0;
    int size[2] = {width, height};
    int format[4] = {a, b, c, d};
    return wrapper->format_changed(wrapper, size, format, wrapper->format_changed_context);
}
