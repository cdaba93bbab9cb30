/* Live rate adjuster.
 *
 * Sits between a live capture source and its encoder. Frames faster than
 * "max-framerate" are dropped on a grid of one interval per passed frame, so
 * the cadence stays even when the input jitters (a frame that carries its
 * duration passes up to half of it early, so that a source at the maximum
 * itself keeps every frame); every 3 s of timestamps, or
 * after a jump of more than 3 s either way or a flush, the grid restarts at
 * the current frame. With "min-framerate" set, the last passed frame is
 * kept and pushed again from the system clock's callback thread whenever a
 * whole tick interval passes without a frame, its timestamp advanced by the
 * wall time since it was kept.
 *
 * A repeat is pushed only while the element is PLAYING and only when the
 * streaming thread is not inside the element (it would otherwise block the
 * clock thread the whole process shares), and no timestamp sent downstream
 * is ever lower than one sent before it.
 *
 *   gst-launch-1.0 videotestsrc is-live=true ! liverate max-framerate=15/1 ! autovideosink
 */
#include "mmfwgstliverate/gstliverate.h"

#include <algorithm>

GST_DEBUG_CATEGORY_STATIC(gst_liverate_debug);
#define GST_CAT_DEFAULT gst_liverate_debug

enum {
    PROP_0,
    PROP_MIN_FRAMERATE,
    PROP_MAX_FRAMERATE,
};

static constexpr GstClockTime kResyncSpan = 3 * GST_SECOND;

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw(ANY)"));

G_DEFINE_TYPE(GstLiveRate, gst_liverate, GST_TYPE_BASE_TRANSFORM)

static void gst_liverate_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec);
static void gst_liverate_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec);
static void gst_liverate_dispose(GObject* object);
static void gst_liverate_finalize(GObject* object);
static GstStateChangeReturn gst_liverate_change_state(GstElement* element, GstStateChange transition);
static GstFlowReturn gst_liverate_transform_ip(GstBaseTransform* trans, GstBuffer* buf);
static gboolean gst_liverate_sink_event(GstBaseTransform* trans, GstEvent* event);
static GstCaps* gst_liverate_transform_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                            GstCaps* filter);

static void gst_liverate_class_init(GstLiveRateClass* klass)
{
    GObjectClass* gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans_class = GST_BASE_TRANSFORM_CLASS(klass);

    gobject_class->set_property = gst_liverate_set_property;
    gobject_class->get_property = gst_liverate_get_property;
    gobject_class->dispose = gst_liverate_dispose;
    gobject_class->finalize = gst_liverate_finalize;

    g_object_class_install_property(
        gobject_class, PROP_MIN_FRAMERATE,
        gst_param_spec_fraction("min-framerate", "Minimum Framerate",
                                "Min framerate in frames per second: when no frame comes for one interval, the last "
                                "frame is sent again with its timestamp moved on (0 switches repeating off)",
                                0, 1, G_MAXINT, 1, 0, 1, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(
        gobject_class, PROP_MAX_FRAMERATE,
        gst_param_spec_fraction("max-framerate", "Maximum Framerate",
                                "Max framerate in frames per second: faster frames are dropped on an even grid and "
                                "the output caps carry this rate (0 switches the limit off)",
                                0, 1, G_MAXINT, 1, 0, 1, GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

    gst_element_class_set_static_metadata(element_class, "Live rate adjuster", "Filter/Effect/Video",
                                          "Adjusts video frames", "Velmora developers");
    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);

    element_class->change_state = GST_DEBUG_FUNCPTR(gst_liverate_change_state);
    trans_class->transform_ip = GST_DEBUG_FUNCPTR(gst_liverate_transform_ip);
    trans_class->sink_event = GST_DEBUG_FUNCPTR(gst_liverate_sink_event);
    trans_class->transform_caps = GST_DEBUG_FUNCPTR(gst_liverate_transform_caps);
    trans_class->passthrough_on_same_caps = FALSE;

    GST_DEBUG_CATEGORY_INIT(gst_liverate_debug, "liverate", 0, "Adjusts video frames");
}

// Forgets the grid and the timestamps sent; the next frame that has a
// timestamp passes and starts them again.
static void reset_grid_locked(GstLiveRate* self)
{
    self->next_pass = GST_CLOCK_TIME_NONE;
    self->resync_deadline = GST_CLOCK_TIME_NONE;
    self->last_pts = GST_CLOCK_TIME_NONE;
    self->last_pushed_pts = GST_CLOCK_TIME_NONE;
    self->last_repeat_pts = GST_CLOCK_TIME_NONE;
}

static void gst_liverate_init(GstLiveRate* self)
{
    self->min_num = 0;
    self->min_den = 1;
    self->max_num = 0;
    self->max_den = 1;
    reset_grid_locked(self);
    self->window_start = GST_CLOCK_TIME_NONE;
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
}

static GstClockTime system_clock_now(GstLiveRate* self)
{
    GstClock* clock = gst_system_clock_obtain();
    if (!clock) {
        GST_ERROR_OBJECT(self, "failed on gst_system_clock_obtain");
        return 0;
    }
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now;
}

// Takes the repeater's clock id out and stops it. Safe from any thread,
// including the clock's own callback.
static void gst_liverate_disable_clock_id(GstLiveRate* self)
{
    GST_OBJECT_LOCK(self);
    GstClockID id = self->clock_id;
    self->clock_id = nullptr;
    GST_OBJECT_UNLOCK(self);
    if (id) {
        gst_clock_id_unschedule(id);
        gst_clock_id_unref(id);
        GST_DEBUG_OBJECT(self, "repeater stopped: the clock thread sends no more copies of the kept frame");
    }
}

static void drop_stored(GstLiveRate* self)
{
    GST_OBJECT_LOCK(self);
    GstBuffer* old = self->stored;
    self->stored = nullptr;
    self->stored_time = 0;
    GST_OBJECT_UNLOCK(self);
    if (old) {
        gst_buffer_unref(old);
        GST_DEBUG_OBJECT(self, "kept frame dropped: a repeat can only come after the next frame passes");
    }
}

static void free_weak_ref(gpointer data)
{
    GWeakRef* ref = static_cast<GWeakRef*>(data);
    g_weak_ref_clear(ref);
    g_free(ref);
}

// One repeater tick, on the system clock's callback thread. The clock holds
// only a weak reference to the element, so an element that is never run
// still goes away and its dispose stops the ticks.
static gboolean gst_liverate_dup_callback(GstClock* clock, GstClockTime time, GstClockID id, gpointer user_data)
{
    GstLiveRate* self = static_cast<GstLiveRate*>(g_weak_ref_get(static_cast<GWeakRef*>(user_data)));
    if (!self)
        return TRUE;
    GST_LOG_OBJECT(self, "push buffer clock time %" G_GUINT64_FORMAT, time);

    GstBuffer* stored = nullptr;
    GstClockTime stored_time = 0;
    GST_OBJECT_LOCK(self);
    const bool playing = GST_STATE(self) == GST_STATE_PLAYING && GST_STATE_PENDING(self) == GST_STATE_VOID_PENDING;
    const bool idle = self->passed == self->tick_snapshot;
    self->tick_snapshot = self->passed;
    if (playing && idle && self->stored && self->clock_id == id) {
        stored = gst_buffer_ref(self->stored);
        stored_time = self->stored_time;
    }
    GST_OBJECT_UNLOCK(self);

    GstBuffer* copy = nullptr;
    if (stored) {
        copy = gst_buffer_copy_deep(stored);
        if (!copy)
            GST_ERROR_OBJECT(self, "failed on gst_buffer_copy_deep");
        else if (GST_BUFFER_PTS_IS_VALID(copy) && stored_time != 0 && time >= stored_time)
            GST_BUFFER_PTS(copy) = GST_BUFFER_PTS(stored) + (time - stored_time);
        gst_buffer_unref(stored);
    }

    GstBaseTransform* trans = GST_BASE_TRANSFORM(self);
    // A stream that has not begun again since the pads were reset gets no
    // data ahead of its segment.
    GstEvent* segment = copy ? gst_pad_get_sticky_event(trans->srcpad, GST_EVENT_SEGMENT, 0) : nullptr;
    if (segment)
        gst_event_unref(segment);
    else if (copy)
        gst_clear_buffer(&copy);
    if (copy && GST_PAD_STREAM_TRYLOCK(trans->sinkpad)) {
        // Holding the sink pad's stream lock keeps the streaming thread out
        // while the repeat goes down.
        bool in_order = true;
        GST_OBJECT_LOCK(self);
        const GstClockTime pts = GST_BUFFER_PTS(copy);
        if (GST_CLOCK_TIME_IS_VALID(pts)) {
            in_order = !GST_CLOCK_TIME_IS_VALID(self->last_pushed_pts) || pts > self->last_pushed_pts;
            if (in_order)
                self->last_pushed_pts = self->last_repeat_pts = pts;
        }
        GST_OBJECT_UNLOCK(self);
        if (in_order) {
            const GstFlowReturn ret = gst_pad_push(trans->srcpad, copy);
            GST_DEBUG_OBJECT(self, "repeated the kept frame at %" GST_TIME_FORMAT ": none came for a tick (%s)",
                             GST_TIME_ARGS(pts), gst_flow_get_name(ret));
        } else {
            GST_DEBUG_OBJECT(self, "repeat skipped: %" GST_TIME_FORMAT " is not after the last frame sent",
                             GST_TIME_ARGS(pts));
            gst_buffer_unref(copy);
        }
        GST_PAD_STREAM_UNLOCK(trans->sinkpad);
    } else {
        if (copy)
            gst_buffer_unref(copy);
        GST_LOG_OBJECT(self, "no repeat this tick: not playing, a frame passed, or the streaming thread is inside");
    }
    gst_object_unref(self);
    return TRUE;
}

// Arms the repeater at the current "min-framerate", or disarms it and drops
// the kept frame when the rate is off.
static void arm_repeater(GstLiveRate* self, gint num, gint den)
{
    gst_liverate_disable_clock_id(self);
    if (num == 0 || den == 0) {
        drop_stored(self);
        return;
    }
    GstClock* clock = gst_system_clock_obtain();
    if (!clock) {
        GST_ERROR_OBJECT(self, "failed on gst_system_clock_obtain");
        return;
    }
    const GstClockTime interval = gst_util_uint64_scale_int(GST_SECOND, den, num);
    const GstClockTime start = gst_clock_get_time(clock) + interval;
    GstClockID id = gst_clock_new_periodic_id(clock, start, interval);
    if (!id) {
        GST_ERROR_OBJECT(self, "failed on gst_clock_new_periodic_id");
        gst_object_unref(clock);
        return;
    }
    GWeakRef* ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, self);
    // Stored before the wait starts, so that the first tick finds it.
    GST_OBJECT_LOCK(self);
    GstClockID old = self->clock_id;
    self->clock_id = gst_clock_id_ref(id);
    GST_OBJECT_UNLOCK(self);
    if (old) { // a setter on another thread armed one meanwhile
        gst_clock_id_unschedule(old);
        gst_clock_id_unref(old);
    }
    if (gst_clock_id_wait_async(id, gst_liverate_dup_callback, ref, free_weak_ref) == GST_CLOCK_OK)
        GST_DEBUG_OBJECT(self, "repeater armed: the last frame goes again every %" GST_TIME_FORMAT " without a new one",
                         GST_TIME_ARGS(interval));
    else
        GST_ERROR_OBJECT(self, "repeater not armed: the system clock refused the periodic wait, no frame is repeated");
    gst_clock_id_unref(id);
    gst_object_unref(clock);
}

static void gst_liverate_set_property(GObject* object, guint prop_id, const GValue* value, GParamSpec* pspec)
{
    GstLiveRate* self = GST_LIVERATE(object);
    const gint num = prop_id == PROP_MIN_FRAMERATE || prop_id == PROP_MAX_FRAMERATE
                         ? gst_value_get_fraction_numerator(value)
                         : 0;
    const gint den = prop_id == PROP_MIN_FRAMERATE || prop_id == PROP_MAX_FRAMERATE
                         ? gst_value_get_fraction_denominator(value)
                         : 0;
    switch (prop_id) {
    case PROP_MIN_FRAMERATE:
        GST_OBJECT_LOCK(self);
        self->min_num = num;
        self->min_den = den;
        GST_OBJECT_UNLOCK(self);
        GST_DEBUG_OBJECT(self, "min framerate %d/%d", num, den);
        arm_repeater(self, num, den);
        break;
    case PROP_MAX_FRAMERATE: {
        GST_OBJECT_LOCK(self);
        const bool changed = self->max_num != num || self->max_den != den;
        self->max_num = num;
        self->max_den = den;
        GST_OBJECT_UNLOCK(self);
        GST_DEBUG_OBJECT(self, "max framerate %d/%d", num, den);
        // The output's caps carry the rate that leaves: downstream (the
        // encoder spends its bit rate per frame of that rate) hears of it.
        if (changed)
            gst_base_transform_reconfigure_src(GST_BASE_TRANSFORM(self));
        break;
    }
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_liverate_get_property(GObject* object, guint prop_id, GValue* value, GParamSpec* pspec)
{
    GstLiveRate* self = GST_LIVERATE(object);
    switch (prop_id) {
    case PROP_MIN_FRAMERATE:
        GST_OBJECT_LOCK(self);
        gst_value_set_fraction(value, self->min_num, self->min_den);
        GST_OBJECT_UNLOCK(self);
        break;
    case PROP_MAX_FRAMERATE:
        GST_OBJECT_LOCK(self);
        gst_value_set_fraction(value, self->max_num, self->max_den);
        GST_OBJECT_UNLOCK(self);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);
        break;
    }
}

static void gst_liverate_dispose(GObject* object)
{
    gst_liverate_disable_clock_id(GST_LIVERATE(object));
    G_OBJECT_CLASS(gst_liverate_parent_class)->dispose(object);
}

static void gst_liverate_finalize(GObject* object)
{
    GstLiveRate* self = GST_LIVERATE(object);
    gst_liverate_disable_clock_id(self);
    drop_stored(self);
    G_OBJECT_CLASS(gst_liverate_parent_class)->finalize(object);
}

static GstStateChangeReturn gst_liverate_change_state(GstElement* element, GstStateChange transition)
{
    GstLiveRate* self = GST_LIVERATE(element);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        gst_liverate_disable_clock_id(self);
        // The stream is over; a later one starts without its old frame and grid.
        drop_stored(self);
        GST_OBJECT_LOCK(self);
        reset_grid_locked(self);
        GST_OBJECT_UNLOCK(self);
    }
    return GST_ELEMENT_CLASS(gst_liverate_parent_class)->change_state(element, transition);
}

static gboolean gst_liverate_sink_event(GstBaseTransform* trans, GstEvent* event)
{
    if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
        GstLiveRate* self = GST_LIVERATE(trans);
        GST_OBJECT_LOCK(self);
        reset_grid_locked(self);
        GST_OBJECT_UNLOCK(self);
    }
    return GST_BASE_TRANSFORM_CLASS(gst_liverate_parent_class)->sink_event(trans, event);
}

// Output caps carry the rate frames leave at: the input's, at most
// "max-framerate"; a variable input (0/1) leaves at "max-framerate", or at
// its own "max-framerate" field where that is lower. Without a maximum the
// caps pass as they are. Any input rate may give an output.
static GstCaps* gst_liverate_transform_caps(GstBaseTransform* trans, GstPadDirection direction, GstCaps* caps,
                                            GstCaps* filter)
{
    GstLiveRate* self = GST_LIVERATE(trans);
    GST_OBJECT_LOCK(self);
    const gint max_num = self->max_num, max_den = self->max_den;
    GST_OBJECT_UNLOCK(self);
    GstCaps* out = gst_caps_copy(caps);
    GValue up_to_max = G_VALUE_INIT;
    if (max_num > 0 && max_den > 0) {
        g_value_init(&up_to_max, GST_TYPE_FRACTION_RANGE);
        gst_value_set_fraction_range_full(&up_to_max, 0, 1, max_num, max_den);
    }
    for (guint i = 0; i < gst_caps_get_size(out); ++i) {
        GstStructure* s = gst_caps_get_structure(out, i);
        if (direction == GST_PAD_SRC) {
            gst_structure_remove_field(s, "framerate");
            continue;
        }
        const GValue* rate = gst_structure_get_value(s, "framerate");
        if (!rate || !G_IS_VALUE(&up_to_max))
            continue;
        const GValue* most = gst_value_get_fraction_range_max(&up_to_max);
        if (GST_VALUE_HOLDS_FRACTION(rate)) {
            // A variable input rate leaves at the maximum, or at the input's
            // own maximum where that is lower.
            const GValue* bound = rate;
            if (gst_value_get_fraction_numerator(rate) == 0) {
                const GValue* input_max = gst_structure_get_value(s, "max-framerate");
                bound = input_max && GST_VALUE_HOLDS_FRACTION(input_max) &&
                                gst_value_get_fraction_numerator(input_max) != 0
                            ? input_max
                            : most;
            }
            const GValue* leaves = gst_value_compare(bound, most) == GST_VALUE_GREATER_THAN ? most : bound;
            gst_structure_set(s, "framerate", GST_TYPE_FRACTION, gst_value_get_fraction_numerator(leaves),
                              gst_value_get_fraction_denominator(leaves), nullptr);
            gst_structure_remove_field(s, "max-framerate");
        } else {
            GValue within = G_VALUE_INIT;
            if (gst_value_intersect(&within, rate, &up_to_max)) {
                gst_structure_take_value(s, "framerate", &within);
            } else {
                gst_structure_set(s, "framerate", GST_TYPE_FRACTION, max_num, max_den, nullptr);
            }
        }
    }
    if (G_IS_VALUE(&up_to_max))
        g_value_unset(&up_to_max);
    if (filter) {
        GstCaps* both = gst_caps_intersect_full(filter, out, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(out);
        out = both;
    }
    GST_DEBUG_OBJECT(self, "%s caps %" GST_PTR_FORMAT, direction == GST_PAD_SINK ? "output" : "input", out);
    return out;
}

static void update_statistics(GstLiveRate* self, GstClockTime now)
{
    if (!GST_CLOCK_TIME_IS_VALID(self->window_start))
        self->window_start = now;
    if (self->window_start + GST_SECOND >= now)
        return;
    const GstClockTime elapsed = now - self->window_start;
    const double pass_fps = elapsed ? self->pass_count * 1e9 / elapsed : 0.0;
    const double skip_fps = elapsed ? self->skip_count * 1e9 / elapsed : 0.0;
    GST_DEBUG_OBJECT(self, "pass video fps %.2f skip video fps %.2f interval time %.2f", pass_fps, skip_fps,
                     elapsed / 1e6);
    self->window_start = now;
    self->pass_count = 0;
    self->skip_count = 0;
}

static GstFlowReturn gst_liverate_transform_ip(GstBaseTransform* trans, GstBuffer* buf)
{
    GstLiveRate* self = GST_LIVERATE(trans);
    const GstClockTime pts = GST_BUFFER_PTS(buf);
    if (!GST_CLOCK_TIME_IS_VALID(pts))
        return GST_FLOW_OK;

    GST_OBJECT_LOCK(self);
    const bool keep = self->min_num != 0 && self->min_den != 0;
    const gint max_num = self->max_num, max_den = self->max_den;
    GST_OBJECT_UNLOCK(self);

    GstClockTime now = 0;
    if (keep || max_num != 0) {
        now = system_clock_now(self);
        update_statistics(self, now);
    }

    GST_OBJECT_LOCK(self);
    // A stream that went back more than the resync span (a restart in the
    // same element) starts a new grid instead of dropping frames until it
    // reaches the old one.
    if (GST_CLOCK_TIME_IS_VALID(self->last_pts) && pts + kResyncSpan < self->last_pts)
        reset_grid_locked(self);
    self->last_pts = pts;
    GST_OBJECT_UNLOCK(self);

    if (max_num != 0 && max_den != 0) {
        const GstClockTime interval = gst_util_uint64_scale_int(GST_SECOND, max_den, max_num);
        // A source that runs at this rate itself stamps its frames a little
        // before or after the grid's points as its thread wakes late or
        // early: a frame that lasts is taken for its grid point while it is
        // less than half of its own duration (and of the interval) early,
        // or every such frame would be dropped and the rate halved.
        const GstClockTime duration = GST_BUFFER_DURATION(buf);
        const GstClockTime early = GST_CLOCK_TIME_IS_VALID(duration) ? std::min(duration, interval) / 2 : 0;
        GST_OBJECT_LOCK(self);
        if (GST_CLOCK_TIME_IS_VALID(self->next_pass) && pts + early < self->next_pass) {
            GST_OBJECT_UNLOCK(self);
            self->skip_count++;
            GST_LOG_OBJECT(self, "skip frames %u pts %" G_GUINT64_FORMAT, self->skip_count, pts);
            return GST_BASE_TRANSFORM_FLOW_DROPPED;
        }
        if (!GST_CLOCK_TIME_IS_VALID(self->next_pass) || !GST_CLOCK_TIME_IS_VALID(self->resync_deadline) ||
            self->resync_deadline < pts) {
            self->next_pass = pts + interval;
            self->resync_deadline = pts + kResyncSpan;
        } else {
            self->next_pass += interval;
        }
        GST_OBJECT_UNLOCK(self);
    }

    // A repeat may have gone out with a later timestamp than this frame was
    // captured at; the frame follows it instead of stepping back in time.
    GST_OBJECT_LOCK(self);
    if (GST_CLOCK_TIME_IS_VALID(self->last_repeat_pts) && pts <= self->last_repeat_pts)
        GST_BUFFER_PTS(buf) = self->last_repeat_pts + 1;
    self->last_repeat_pts = GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID(self->last_pushed_pts) || GST_BUFFER_PTS(buf) > self->last_pushed_pts)
        self->last_pushed_pts = GST_BUFFER_PTS(buf);
    self->passed++;
    GstBuffer* old = nullptr;
    if (keep) {
        old = self->stored;
        self->stored = nullptr;
    }
    GST_OBJECT_UNLOCK(self);

    if (keep) {
        if (old)
            gst_buffer_unref(old);
        GstBuffer* copy = gst_buffer_copy_deep(buf);
        if (!copy)
            GST_ERROR_OBJECT(self, "failed on gst_buffer_copy_deep");
        GST_OBJECT_LOCK(self);
        old = self->stored;
        self->stored = copy;
        self->stored_time = now;
        GST_OBJECT_UNLOCK(self);
        if (old)
            gst_buffer_unref(old);
    }
    self->pass_count++;
    GST_LOG_OBJECT(self, "pass frames %u pts %" G_GUINT64_FORMAT, self->pass_count, GST_BUFFER_PTS(buf));
    return GST_FLOW_OK;
}
