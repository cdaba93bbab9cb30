// Pipeline events: payload records and the bus handler's reporting.
#include "mmfw_events.h"

#include <cstring>

#include "mmfw_bus.h"
#include "mmfw_element.h"
#include "mmfw_init.h"
#include "runtime/netsignal.h"

namespace {

// The text is parsed into an id on the first call only. Initialising a function-local static is
// thread-safe in C++, so bus, streaming and pushing threads may all make the first call, and they
// share one pointer.
const netxid* pipeline_signal()
{
    static const netxid name = [] {
        netxid n;
        netxid_from_str(&n, MMFW_PIPELINE_SIGNAL);
        return n;
    }();
    return &name;
}

// Part numbers by slot, per side.
constexpr int32_t provider_parts[MMFW_EVENT_SLOTS] = {1, 1, 2, 2, 4, 4};
constexpr int32_t consumer_parts[MMFW_EVENT_SLOTS] = {1, 1, 3, 3, 4, 4};

// An absent slot or an empty name never matches, so a message without an element name is not
// pinned on some part.
bool same_name(const mmfw_element* wrapper, const char* name)
{
    return wrapper && name && name[0] && std::strcmp(wrapper->name, name) == 0;
}

// Packs the first character into the lowest byte and pads short names with spaces: "RGB" gives
// 0x20424752. The loop stops at the terminator, so a short text is not read past its end; text
// must not be null.
uint32_t fourcc_of(const char* text)
{
    uint8_t b[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; i < 4 && text[i]; ++i)
        b[i] = static_cast<uint8_t>(text[i]);
    // The top byte is widened to unsigned first, since shifting it by 24 as an int could reach the
    // sign bit.
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

} // namespace

int32_t mmfw_event_emit(uint32_t code, const void* payload, uint64_t length, uint64_t a, uint64_t b)
{
    if (!netsignal_registry())
        return NETSIGNAL_NO_ANSWER;
    return netsignal_emit(pipeline_signal(), code, payload, length, a, b);
}

int32_t mmfw_event_emit_media(const mmfw_stream_record* stream, const mmfw_frame* first, const uint64_t* bytes)
{
    // The two pointers travel as plain integers, so a handler has to cast them back and use them
    // before it returns.
    return mmfw_event_emit(MMFW_EVENT_MEDIA, stream, sizeof *stream, reinterpret_cast<uintptr_t>(first),
                           reinterpret_cast<uintptr_t>(bytes));
}

int32_t mmfw_event_failing_part(const mmfw_event_source* source, const char* name)
{
    if (!source)
        return 0;
    // The same slot means different parts per side: a match in slot 3 is part 2 for a provider but
    // part 3 for a consumer.
    const int32_t* parts = source->side == MMFW_SIDE_PROVIDER ? provider_parts : consumer_parts;
    for (int i = 0; i < MMFW_EVENT_SLOTS; ++i)
        if (same_name(source->parts[i], name))
            return parts[i];
    return 0;
}

void mmfw_event_caps_from(GstCaps* caps, mmfw_event_caps* out)
{
    *out = {};
    out->audio_fourcc = MMFW_FOURCC_NONE;
    out->video_fourcc = MMFW_FOURCC_NONE;
    // Empty and ANY caps hold no structure to read, so the absent values set above stand.
    if (!caps || gst_caps_is_empty(caps) || gst_caps_is_any(caps))
        return;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const char* format = gst_structure_get_string(s, "format"))
        out->video_fourcc = fourcc_of(format);
    int width = 0, height = 0;
    // A range instead of a fixed integer fails the lookup, and the size then stays 0 by 0.
    if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height)) {
        out->width = static_cast<uint32_t>(width);
        out->height = static_cast<uint32_t>(height);
    }
    int num = 0, den = 0;
    // "max-framerate" goes first because variable-rate caps carry a "framerate" of 0/1.
    if (gst_structure_get_fraction(s, "max-framerate", &num, &den) ||
        gst_structure_get_fraction(s, "framerate", &num, &den)) {
        out->rate_num = static_cast<uint32_t>(num);
        out->rate_den = static_cast<uint32_t>(den);
    }
}

int32_t mmfw_event_emit_caps(GstCaps* caps)
{
    mmfw_event_caps event;
    mmfw_event_caps_from(caps, &event);
    return mmfw_event_emit(MMFW_EVENT_CAPS, &event, sizeof event, 0, 0);
}

int mmfw_event_on_bus(mmfw_event_source* source, const mmfw_bus_message* message)
{
    if (!source || !message)
        return 0;
    // Read once, so one message is judged by a single value even if the pipeline stops meanwhile.
    const bool stopped = source->stopped.load() != 0;
    switch (message->kind) {
    case MMFW_BUS_EOS: {
        // Set before the emit, which is synchronous, so a handler already sees the flag.
        source->error.store(1);
        int32_t side = source->side;
        mmfw_event_emit(MMFW_EVENT_EOS, &side, sizeof side, 0, 0);
        return 1;
    }
    case MMFW_BUS_QOS: {
        if (source->side != MMFW_SIDE_CONSUMER || !message->payload)
            return 0;
        mmfw_event_qos event{};
        event.side = MMFW_SIDE_CONSUMER;
        event.jitter = static_cast<const mmfw_bus_qos*>(message->payload)->jitter;
        mmfw_event_emit(MMFW_EVENT_QOS, &event, sizeof event, 0, 0);
        return 1;
    }
    case MMFW_BUS_WARNING: {
        if (stopped)
            return 0;
        mmfw_event_status event{source->side, source->flags, 0};
        mmfw_event_emit(MMFW_EVENT_WARNING, &event, sizeof event, 0, 0);
        return 1;
    }
    case MMFW_BUS_ERROR: {
        // Stored ahead of the stopped check: an error while stopped is remembered but not
        // reported.
        source->error.store(1);
        if (stopped)
            return 0;
        mmfw_event_status event{source->side, source->flags, mmfw_event_failing_part(source, message->element)};
        mmfw_event_emit(MMFW_EVENT_ERROR, &event, sizeof event, 0, 0);
        return 1;
    }
    case MMFW_BUS_ORIENTATION: {
        if (source->side != MMFW_SIDE_CONSUMER || !message->payload)
            return 0;
        // Slots 4 and 5 are the consumer's audio and video sinks.
        int sink = same_name(source->parts[4], message->element) ? 0
                   : same_name(source->parts[5], message->element) ? 1
                                                                    : -1;
        if (sink < 0)
            return 0;
        int32_t value = *static_cast<const int32_t*>(message->payload);
        uint32_t orientation = value >= 1 && value <= 4 ? static_cast<uint32_t>(value) : 0;
        // The exchange stores and compares in one step. From the initial 0, values 2, 2, 7 emit 2,
        // nothing, then 0, because 7 is out of range.
        if (source->orientation[sink].exchange(orientation) == orientation)
            return 0;
        mmfw_event_orientation event{};
        event.side = MMFW_SIDE_CONSUMER;
        event.name = sink == 0 ? source->audio_name : source->video_name;
        event.orientation = orientation;
        mmfw_event_emit(MMFW_EVENT_ORIENTATION, &event, sizeof event, 0, 0);
        return 1;
    }
    default:
        return 0;
    }
}
