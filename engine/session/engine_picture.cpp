/*
 * Turns picture requests into operations on the GStreamer elements of the consumers that play a
 * video slot. A request arrives as a control code in engine_picture_control or as a queued command
 * in engine_picture_command, which maps it to a control code and passes it on; expose goes
 * straight to its own function. Colour and scale act on the consumer of the slot's first live
 * entry, while aspect ratio, rectangle and expose visit the slot's video consumers. A consumer
 * pointer is valid only inside the callback that runs while its handle is held.
 */
#include "engine_picture.h"

#include <gst/video/videooverlay.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine.h"
#include "engine_commands.h"
#include "mmfw_consumer.h"
#include "mmfw_element.h"
#include "mmfw_provider.h"
#include "mmfw_types.h"
#include "runtime/netbytes.h"

namespace {

// True only for a preview sink with a live element, so callers may dereference c->video_sink and
// its element after a true result.
bool sink_among(const mmfw_consumer* c, std::initializer_list<int> ids)
{
    const mmfw_element* sink = c ? c->video_sink : nullptr;
    if (!sink || !sink->element || sink->role != MMFW_ROLE_PREVIEW_SINK)
        return false;
    for (int id : ids)
        if (sink->element_id == id)
            return true;
    return false;
}

// Runs fn on the acquired consumer of a handle; false when it is gone.
template <typename Fn>
bool with_consumer(uint64_t handle, Fn fn)
{
    // The false argument is the result when the handle no longer resolves; fn has not run in that
    // case.
    return nethandle_use<mmfw_consumer>(mmfw_pipeline_table(), handle, false, [&](mmfw_consumer* c) {
        fn(c);
        return true;
    });
}

// Runs fn on the consumer of the target slot's first live entry. -100
// when there is no slot, entry or consumer.
template <typename Fn>
int32_t with_first_consumer(playback_manager* m, Fn fn)
{
    profile_slot* slot = playback_slot_video(m);
    if (!slot)
        return netresult_refused;
    // Stays refused when the slot has no live entry or the consumer is gone, because fn then never
    // runs to replace it.
    int32_t r = netresult_refused;
    if (nettable_item* it = nettable_first(slot->entries)) {
        with_consumer(reinterpret_cast<playback_entry*>(it)->consumer.load(), [&](mmfw_consumer* c) { r = fn(c); });
        nettable_release_reader(slot->entries);
    }
    // Gives back the reader reference on m->slots that came with the slot. It has to follow the
    // last use of slot and its entries.
    nettable_release_reader(m->slots);
    return r;
}

// Runs fn on the consumer of every video entry of the target slot, once
// per consumer (the entries of a combined slot share one). false when
// there is no slot.
template <typename Fn>
bool each_video_consumer(playback_manager* m, Fn fn)
{
    profile_slot* slot = playback_slot_video(m);
    if (!slot)
        return false;
    std::vector<uint64_t> seen;
    nettable_each<playback_entry>(slot->entries, [&](playback_entry* e) {
        const uint64_t h = e->consumer.load();
        // Returning true skips this entry and goes on with the walk. Without the handle check a
        // combined slot of two entries would run fn twice on one consumer.
        if (!(e->desc.flags & MMFW_MEDIA_VIDEO) || std::find(seen.begin(), seen.end(), h) != seen.end())
            return true;
        seen.push_back(h);
        with_consumer(h, fn);
        return true;
    });
    nettable_release_reader(m->slots);
    return true;
}

// The video sink as an overlay when it implements the interface itself.
GstVideoOverlay* sink_overlay(const mmfw_consumer* c)
{
    GstElement* sink = c->video_sink ? c->video_sink->element : nullptr;
    return sink && GST_IS_VIDEO_OVERLAY(sink) ? GST_VIDEO_OVERLAY(sink) : nullptr;
}

// False for a null element, an unknown property or a read-only one. Element classes differ in what
// they offer, so callers ask this before they set a property by name.
bool has_writable(GstElement* element, const char* name)
{
    GParamSpec* spec = element ? g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) : nullptr;
    return spec && (spec->flags & G_PARAM_WRITABLE);
}

// Returns 0 on success and nonzero on failure, -1 when the property could not be created. The
// property belongs to this function and is freed after a failed set too.
int set_double(GstElement* element, const char* name, double value)
{
    mmfw_property* p = mmfw_property_double(name, value);
    const int r = p ? mmfw_object_set_property(G_OBJECT(element), p) : -1;
    mmfw_property_free(&p);
    return r;
}

// A channel value in [minimum, maximum] as a percentage, truncated toward
// zero; INT64_MIN for an empty range or a result beyond int64.
int64_t percent(int64_t value, int64_t minimum, int64_t maximum)
{
    if (maximum == minimum)
        return INT64_MIN;
    // The operands become doubles before the subtraction, so a range as wide as int64 cannot
    // overflow. For example -500 in [-1000, 1000] gives 500 / 2000 * 100 = 25, and 1 in [0, 3]
    // gives 33. A value outside its range is not clamped: 15 in [0, 10] gives 150.
    const double p = (static_cast<double>(value) - static_cast<double>(minimum)) /
                     (static_cast<double>(maximum) - static_cast<double>(minimum)) * 100.0;
    // 2^63 is exact in double; anything at or beyond it does not fit.
    if (!std::isfinite(p) || p >= 9223372036854775808.0 || p < -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(std::trunc(p));
}

} // namespace

// display_flags is the copy of the manager's features taken when the consumer was created, so a
// later change of those features does not alter the answer for an existing consumer.
mmfw_element* engine_picture_balance_element(const mmfw_consumer* c)
{
    if (!c || !(c->config.display_flags & 1))
        return nullptr;
    if (c->balance)
        return c->balance;
    return sink_among(c, {MMFW_SINK_XVIMAGE, MMFW_SINK_V4L2}) ? c->video_sink : nullptr;
}

int engine_picture_aspect_sink(const mmfw_consumer* c)
{
    return sink_among(c, {MMFW_SINK_GLIMAGE, MMFW_SINK_VAAPI, MMFW_SINK_OSX, MMFW_SINK_D3D11, MMFW_SINK_XVIMAGE,
                          MMFW_SINK_V4L2})
               ? 1
               : 0;
}

int32_t engine_get_color_channel(playback_manager* m, const char* channel, engine_color_balance_record* answer)
{
    if (!m || !answer)
        return netresult_refused;
    // Filled before the lookup, so a refusal and a missing channel both leave the four fields at
    // INT64_MIN; the return value tells the two apart.
    answer->given = answer->minimum = answer->maximum = answer->value = INT64_MIN;
    return with_first_consumer(m, [&](mmfw_consumer* c) -> int32_t {
        mmfw_element* balance = engine_picture_balance_element(c);
        mmfw_balance_value read{};
        if (!balance || mmfw_element_color_balance_get(balance, channel, &read) != 0)
            return netresult_refused;
        // A successful read whose value is INT64_MIN means the element lacks this channel. The
        // call still returns ok and the answer keeps its INT64_MIN fields.
        if (read.value != INT64_MIN) {
            answer->given = 1;
            answer->minimum = 0;
            answer->maximum = 100;
            // This can still be INT64_MIN while given is 1, when the channel's range is empty.
            answer->value = percent(read.value, read.minimum, read.maximum);
        }
        return netresult_ok;
    });
}

int32_t engine_set_color_channel(playback_manager* m, const char* channel, const engine_color_balance_record* request)
{
    if (!m || !request)
        return netresult_refused;
    // Passes the caller's own range through unchanged, whereas the get reports in 0..100. A value
    // read by the get can be sent back as it is, because its record carries that range along.
    const mmfw_balance_value in{request->given, request->minimum, request->maximum, request->value};
    return with_first_consumer(m, [&](mmfw_consumer* c) -> int32_t {
        mmfw_element* balance = engine_picture_balance_element(c);
        return balance && mmfw_element_color_balance_set(balance, channel, &in) == 0 ? netresult_ok
                                                                                    : netresult_refused;
    });
}

int32_t engine_get_brightness(playback_manager* m, engine_color_balance_record* a)
{
    return engine_get_color_channel(m, ENGINE_CHANNEL_BRIGHTNESS, a);
}
int32_t engine_get_contrast(playback_manager* m, engine_color_balance_record* a)
{
    return engine_get_color_channel(m, ENGINE_CHANNEL_CONTRAST, a);
}
int32_t engine_get_saturation(playback_manager* m, engine_color_balance_record* a)
{
    return engine_get_color_channel(m, ENGINE_CHANNEL_SATURATION, a);
}
int32_t engine_get_hue(playback_manager* m, engine_color_balance_record* a)
{
    return engine_get_color_channel(m, ENGINE_CHANNEL_HUE, a);
}
int32_t engine_set_brightness(playback_manager* m, const engine_color_balance_record* r)
{
    return engine_set_color_channel(m, ENGINE_CHANNEL_BRIGHTNESS, r);
}
int32_t engine_set_contrast(playback_manager* m, const engine_color_balance_record* r)
{
    return engine_set_color_channel(m, ENGINE_CHANNEL_CONTRAST, r);
}
int32_t engine_set_saturation(playback_manager* m, const engine_color_balance_record* r)
{
    return engine_set_color_channel(m, ENGINE_CHANNEL_SATURATION, r);
}
int32_t engine_set_hue(playback_manager* m, const engine_color_balance_record* r)
{
    return engine_set_color_channel(m, ENGINE_CHANNEL_HUE, r);
}

mmfw_element* engine_picture_scale_element(const mmfw_consumer* c)
{
    if (!c)
        return nullptr;
    // The sink scales where it can (d3d11videosink does); on Linux the GL
    // reform element ("gltransformation") is the one that has the two
    // properties, the flip elements do not.
    for (mmfw_element* w : {c->video_sink, c->flip, c->reform}) {
        // The order of the list decides: a sink with both properties wins over the flip and reform
        // elements. Members that are null are passed over.
        GstElement* el = w ? w->element : nullptr;
        if (has_writable(el, "scale-x") && has_writable(el, "scale-y"))
            return w;
    }
    return nullptr;
}

int32_t engine_set_scale(playback_manager* m, const engine_scale_record* request)
{
    // Infinity and NaN are turned away before any element is touched.
    if (!m || !request || !std::isfinite(request->horizontal) || !std::isfinite(request->vertical))
        return netresult_refused;
    return with_first_consumer(m, [&](mmfw_consumer* c) -> int32_t {
        mmfw_element* target = (c->config.display_flags & 2) ? engine_picture_scale_element(c) : nullptr;
        // The two properties are set one after the other, and scale-y is tried only once scale-x
        // was accepted. A refusal can therefore come after scale-x has already changed.
        return target && set_double(target->element, "scale-x", request->horizontal) == 0 &&
                       set_double(target->element, "scale-y", request->vertical) == 0
                   ? netresult_ok
                   : netresult_refused;
    });
}

int32_t engine_set_force_aspect(playback_manager* m, const engine_aspect_record* request)
{
    if (!m || !request)
        return netresult_no;
    bool set = false;
    if (!each_video_consumer(m, [&](mmfw_consumer* c) {
            // The sink test must come first: it proves that video_sink and its element exist
            // before the second test dereferences them.
            if (!engine_picture_aspect_sink(c) || !has_writable(c->video_sink->element, "force-aspect-ratio"))
                return;
            g_object_set(c->video_sink->element, "force-aspect-ratio", request->flag != 0 ? TRUE : FALSE, nullptr);
            set = true;
        }))
        return netresult_no;
    // A slot without a suitable sink gives refused, while a missing slot has already returned
    // netresult_no above.
    return set ? netresult_ok : netresult_refused;
}

int32_t engine_set_render_rectangle(playback_manager* m, const engine_rectangle_record* request)
{
    if (!m || !request)
        return netresult_no;
    bool set = false;
    each_video_consumer(m, [&](mmfw_consumer* c) {
        if (!sink_overlay(c))
            return;
        const int32_t rectangle[4] = {request->x, request->y, request->width, request->height};
        // The call stands left of the || so that it runs for each overlay sink. With set first,
        // the first success would short-circuit the rest and leave their rectangles unchanged.
        set = mmfw_element_set_render_rectangle(c->video_sink, rectangle) == 0 || set;
    });
    return set ? netresult_ok : netresult_no;
}

int32_t engine_expose_video(playback_manager* m)
{
    if (!m)
        return netresult_no;
    bool drawn = false;
    each_video_consumer(m, [&](mmfw_consumer* c) {
        // The overlay belongs to the sink element and is used here without a reference of its own;
        // the held consumer handle covers the call.
        GstVideoOverlay* overlay = sink_overlay(c);
        if (!overlay)
            return;
        gst_video_overlay_expose(overlay);
        gst_video_overlay_expose(overlay);
        drawn = true;
    });
    return drawn ? netresult_ok : netresult_no;
}

int32_t engine_picture_control(engine_context* e, uint32_t code, const void* request, uint64_t answer)
{
    // Indexed by the distance of a code from the first of its group, so both the get codes and the
    // set codes must be consecutive and in this order. The get code one above
    // engine_control_get_brightness picks index 1, contrast.
    static const char* const channels[4] = {ENGINE_CHANNEL_BRIGHTNESS, ENGINE_CHANNEL_CONTRAST,
                                            ENGINE_CHANNEL_SATURATION, ENGINE_CHANNEL_HUE};
    playback_manager* m = e ? e->playback : nullptr;
    // The gets are handled ahead of the request check because they need an answer and no request.
    if (code >= engine_control_get_brightness && code <= engine_control_get_hue) {
        if (!answer)
            return netresult_bad_argument;
        engine_color_balance_record a{};
        // The answer is an address carried as an integer and must point to a whole record. Copying
        // it in first means that a get refused for lack of a playback writes the same bytes back.
        std::memcpy(&a, reinterpret_cast<const void*>(answer), sizeof a);
        const int32_t r = engine_get_color_channel(m, channels[code - engine_control_get_brightness], &a);
        std::memcpy(reinterpret_cast<void*>(answer), &a, sizeof a);
        return r;
    }
    // From here on a request is required whatever the code, so a code that is not handled below
    // also gives netresult_bad_argument when the request is null.
    if (!request)
        return netresult_bad_argument;
    if (code >= engine_control_brightness && code <= engine_control_hue) {
        // The control path receives no length: the caller must supply a complete record for the
        // code. The command path checks the length before it comes here.
        const auto r = netbytes_read<engine_color_balance_record>(request, 0);
        return engine_set_color_channel(m, channels[code - engine_control_brightness], &r);
    }
    if (code == engine_control_picture_scale) {
        const auto r = netbytes_read<engine_scale_record>(request, 0);
        return engine_set_scale(m, &r);
    }
    if (code == engine_control_force_aspect) {
        const auto r = netbytes_read<engine_aspect_record>(request, 0);
        return engine_set_force_aspect(m, &r);
    }
    if (code == engine_control_render_rectangle) {
        const auto r = netbytes_read<engine_rectangle_record>(request, 0);
        return engine_set_render_rectangle(m, &r);
    }
    return netresult_not_mine;
}

// Results of the operations are dropped, since a queued command has no one to answer; an unknown
// command type simply falls through to 0.
int engine_picture_command(engine_context* e, const netqueue_entry* message)
{
    if (!e || !message)
        return 0;
    if (message->type == engine_cmd_expose_video) {
        engine_expose_video(e->playback);
        return 0;
    }
    // The commands take the control codes' records.
    struct command_control {
        uint32_t command;
        uint64_t size;
        uint32_t control;
    };
    // Pairs each command with the smallest payload it needs and the control code that does the
    // work. A new picture command needs a row here and a branch in engine_picture_control that
    // reads a record of the same size.
    static const command_control commands[] = {
        {engine_cmd_brightness, sizeof(engine_color_balance_record), engine_control_brightness},
        {engine_cmd_contrast, sizeof(engine_color_balance_record), engine_control_contrast},
        {engine_cmd_saturation, sizeof(engine_color_balance_record), engine_control_saturation},
        {engine_cmd_hue, sizeof(engine_color_balance_record), engine_control_hue},
        {engine_cmd_picture_scale, sizeof(engine_scale_record), engine_control_picture_scale},
        {engine_cmd_force_aspect, sizeof(engine_aspect_record), engine_control_force_aspect},
        {engine_cmd_render_rectangle, sizeof(engine_rectangle_record), engine_control_render_rectangle},
    };
    for (const command_control& c : commands)
        if (c.command == message->type) {
            // A longer payload is accepted and only its leading record is read. The answer is 0
            // because the table holds no get codes.
            if (message->payload && message->length >= c.size)
                engine_picture_control(e, c.control, message->payload, 0);
            break;
        }
    return 0;
}
