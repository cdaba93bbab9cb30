/* A test screen as a compositor offers it to a screen share: a PipeWire
 * video stream node that can change its size in place, as a desktop's does
 * when the user picks another monitor or the resolution changes (a new
 * EnumFormat on the live stream, and the link renegotiates).
 *
 * Arguments: width, height, node name. Each line "<width>x<height>" on
 * standard input offers that size from then on; the end of the input ends
 * the program. The picture is seven colour bars (white, yellow, cyan,
 * green, magenta, red, blue, each a seventh of the width) in that order at
 * the first size and in the reverse order after each change, so that a
 * consumer that scales the frames can still tell them apart.
 *
 * Standard output gets one line "format <width>x<height>" each time the
 * consumer agrees on a format, and "frames <width>x<height>" once the first
 * frame of that size went out.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

struct screen {
    struct pw_main_loop* loop;
    struct pw_stream* stream;
    struct spa_hook listener;
    uint32_t width, height; /* the size offered */
    unsigned picture;       /* changes so far: odd ones show the bars reversed */
    int has_format;
    struct spa_video_info_raw format; /* the size agreed */
    uint32_t stride;
    int reported_frames;
    char line[64];
    size_t line_length;
};

static const struct spa_pod* offer(struct spa_pod_builder* b, uint32_t width, uint32_t height)
{
    return spa_pod_builder_add_object(
        b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE(width, height)),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(30, 1)));
}

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param)
{
    struct screen* s = data;
    if (id != SPA_PARAM_Format)
        return;
    s->has_format = 0;
    if (!param || spa_format_video_raw_parse(param, &s->format) < 0)
        return;
    s->stride = SPA_ROUND_UP_N(s->format.size.width * 4, 4);
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1];
    params[0] = spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(s->stride * s->format.size.height), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(s->stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
    pw_stream_update_params(s->stream, params, 1);
    s->has_format = 1;
    s->reported_frames = 0;
    printf("format %ux%u\n", s->format.size.width, s->format.size.height);
    fflush(stdout);
}

static void paint(const struct screen* s, uint8_t* pixels)
{
    static const uint8_t bars[7][4] = {{255, 255, 255, 255}, {0, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 0, 255},
                                       {255, 0, 255, 255},   {0, 0, 255, 255},   {255, 0, 0, 255}}; /* B G R x */
    const uint32_t width = s->format.size.width;
    for (uint32_t x = 0; x < width; ++x) {
        uint32_t bar = x * 7 / width;
        if (s->picture % 2)
            bar = 6 - bar;
        memcpy(pixels + x * 4, bars[bar], 4);
    }
    for (uint32_t y = 1; y < s->format.size.height; ++y)
        memcpy(pixels + y * s->stride, pixels, width * 4);
}

static void on_process(void* data)
{
    struct screen* s = data;
    struct pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
    if (!b)
        return;
    struct spa_data* d = &b->buffer->datas[0];
    const uint32_t size = s->stride * s->format.size.height;
    if (s->has_format && d->data && d->maxsize >= size) {
        paint(s, d->data);
        d->chunk->offset = 0;
        d->chunk->size = size;
        d->chunk->stride = (int32_t)s->stride;
        if (!s->reported_frames) {
            s->reported_frames = 1;
            printf("frames %ux%u\n", s->format.size.width, s->format.size.height);
            fflush(stdout);
        }
    } else {
        d->chunk->size = 0;
    }
    pw_stream_queue_buffer(s->stream, b);
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void resize(struct screen* s, const char* line)
{
    unsigned width, height;
    if (sscanf(line, "%ux%u", &width, &height) != 2 || !width || !height)
        return;
    s->width = width;
    s->height = height;
    ++s->picture;
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1] = {offer(&b, width, height)};
    pw_stream_update_params(s->stream, params, 1);
}

static void on_input(void* data, int fd, uint32_t mask)
{
    struct screen* s = data;
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) == 1) {
        if (c == '\n') {
            s->line[s->line_length] = '\0';
            s->line_length = 0;
            resize(s, s->line);
            return;
        }
        if (s->line_length + 1 < sizeof s->line)
            s->line[s->line_length++] = c;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        pw_main_loop_quit(s->loop);
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s width height node-name\n", argv[0]);
        return 2;
    }
    struct screen s = {0};
    s.width = (uint32_t)strtoul(argv[1], NULL, 10);
    s.height = (uint32_t)strtoul(argv[2], NULL, 10);
    pw_init(&argc, &argv);
    s.loop = pw_main_loop_new(NULL);
    struct pw_loop* loop = pw_main_loop_get_loop(s.loop);
    s.stream = pw_stream_new_simple(loop, argv[3],
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                      PW_KEY_NODE_NAME, argv[3], NULL),
                                    &stream_events, &s);
    uint8_t buffer[1024];
    struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const struct spa_pod* params[1] = {offer(&b, s.width, s.height)};
    if (!s.stream ||
        pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_MAP_BUFFERS, params, 1) < 0) {
        fprintf(stderr, "no stream on the PipeWire daemon\n");
        return 1;
    }
    struct spa_source* input = pw_loop_add_io(loop, STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false, on_input, &s);
    pw_main_loop_run(s.loop);
    pw_loop_destroy_source(loop, input);
    pw_stream_destroy(s.stream);
    pw_main_loop_destroy(s.loop);
    pw_deinit();
    return 0;
}
