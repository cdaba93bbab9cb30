/*
 * Fills fixed-layout event payloads in memory the caller owns. Each builder clears the whole
 * record first, so bytes it does not set stay zero, then writes its fields and returns the same
 * pointer.
 */
#include "engine_messages.h"

#include <cstdio>
#include <cstring>

engine_error_record* engine_error_record_build(engine_error_record* out, int32_t origin, int32_t result,
                                               const char* first, const char* second)
{
    if (!out)
        return nullptr;
    std::memset(out, 0, sizeof *out);
    out->origin = origin;
    out->result = result;
    // Without a first sentence the second is ignored too.
    if (!first)
        return out;
    if (second)
        std::snprintf(out->text, sizeof out->text, "%s. %s.", first, second);
    else
        std::snprintf(out->text, sizeof out->text, "%s.", first);
    return out;
}

engine_audio_format_event* engine_audio_format_event_build(engine_audio_format_event* out, uint32_t fourcc,
                                                           const netaudio_format* format)
{
    // Unlike the error record, out must not be null here.
    std::memset(out, 0, sizeof *out);
    out->minus_one = -1;
    out->fourcc = fourcc;
    if (format)
        out->format = *format;
    return out;
}

engine_video_format_event* engine_video_format_event_build(engine_video_format_event* out, uint32_t fourcc,
                                                           const netvideo_mode* mode)
{
    std::memset(out, 0, sizeof *out);
    out->minus_one = -1;
    out->fourcc = fourcc;
    if (mode) {
        out->mode = *mode;
        // One zero part replaces both: 30/0 becomes 60/1. The caller's mode is untouched, and a
        // null mode leaves 0/0.
        if (mode->rate_num == 0 || mode->rate_den == 0) {
            out->mode.rate_num = 60;
            out->mode.rate_den = 1;
        }
    }
    return out;
}
