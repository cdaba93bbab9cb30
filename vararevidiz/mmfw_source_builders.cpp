/*
 * Fills source descriptors from device records in one pattern: create the descriptor, set its
 * factory and caps, then store its values and element properties. The device, display and test
 * builders start with create, which has mmfw_source_new write the operation table that the later
 * calls go through. The two virtual set-ups receive a descriptor that already exists and do the
 * filling alone. Caps text is built in place, so the media type has to be set before fields are
 * appended. Markers such as -1, MMFW_CROP_UNSET and MMFW_FOURCC_NONE in a record mean "not given"
 * and leave the matching property or field out. No state is kept between calls.
 */
#include "mmfw_source_builders.h"

#include <cstdio>
#include <cstring>

#include "mmfw_builders.h"
#include "mmfw_names.h"
#include "runtime/netmedia.h"

namespace {

// The array reference takes exactly four characters and the terminator, so a tag of another length
// does not compile.
constexpr uint32_t fourcc(const char (&s)[5]) { return netfourcc(s); }

// Zero and all ones both count as "not given" in a mode field.
bool set_field(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }

// "do-timestamp" TRUE unless the record asks for none.
void add_timestamp(mmfw_source_ops* ops, mmfw_source* s, const mmfw_device_record* r)
{
    if (!(r->flags & MMFW_DEVICE_NO_TIMESTAMP))
        ops->set_property(s, mmfw_property_bool("do-timestamp", 1));
}

// The record's name and id made into a new descriptor.
mmfw_source* create(mmfw_source_ops* ops, const mmfw_device_record* r, const netxid* id, uint32_t kind,
                    uint32_t media, GstDevice* device, int is_default, int loopback, int audio_api, int video_api)
{
    // The name buffer points into text, so text has to stay alive until mmfw_source_new has
    // returned.
    char text[1025];
    netbuf name = mmfw_device_record_name(r, text);
    return mmfw_source_new(ops, id, &name, MMFW_ROLE_CAPTURE, kind, media, device, is_default, loopback, audio_api,
                           video_api);
}

// The caps of raw audio in the record's format after the media type.
void audio_caps(mmfw_source_ops* ops, mmfw_source* s, const char* media_type, const mmfw_audio_format& f)
{
    char format[16];
    mmfw_audio_format_text(&f, format);
    // 48000 Hz, two channels and signed 16-bit little-endian give "audio/x-raw, rate=48000,
    // channels=2, layout=(string)interleaved, format=(string)S16LE".
    ops->set_caps_format(s, "%s, rate=%d, channels=%d, layout=(string)interleaved, format=(string)%s", media_type,
                         static_cast<int>(f.rate), f.channels, format);
}

// Tells whether a record brings its own id; the test builders format one from the parameters when
// it does not.
bool any_byte(const netxid& id)
{
    return !netxid_is_empty(id.raw);
}

// The memory kind prefix of a video caps text by API.
const char* video_media_type(int api) { return api == MMFW_VAPI_D3D11 ? "video/x-raw(memory:D3D11Memory)" : "video/x-raw"; }

// Writes size and rate as two independent pairs; a pair with one field missing is dropped whole.
// 1920x1080 with rate 60/0 adds "width=1920, height=1080" and no rate.
void video_size_and_rate(mmfw_source_ops* ops, mmfw_source* s, const netvideo_mode& m)
{
    if (set_field(m.width) && set_field(m.height))
        ops->append_caps_format(s, "width=%u, height=%u", m.width, m.height);
    // A framerate of 0/1 means a variable rate in GStreamer, so the record's rate is given as the
    // upper bound and frames may come slower.
    if (set_field(m.rate_num) && set_field(m.rate_den))
        ops->append_caps_format(s, "framerate=(fraction)0/1, max-framerate=(fraction)%u/%u", m.rate_num, m.rate_den);
}

// Keeps a half-filled mode from being stored: readers of the stored value see either a whole mode
// or zeros.
netvideo_mode complete_or_zero(const netvideo_mode& m) { return mmfw_video_mode_complete(&m) ? m : netvideo_mode{}; }

void store_scale(mmfw_source_ops* ops, mmfw_source* s, double scale)
{
    ops->set_value(s, MMFW_KEY_SCALE, &scale, sizeof scale);
}

// A live source fed by the application, in time format.
void live_stream_properties(mmfw_source_ops* ops, mmfw_source* s)
{
    ops->set_property(s, mmfw_property_int("stream-type", 0));
    ops->set_property(s, mmfw_property_bool("is-live", 1));
    ops->set_property(s, mmfw_property_int("format", 2));
}

// Its queue: the record's block size (when set), no byte limit, and new
// buffers dropped once it holds max_buffers or max_time (0: no limit).
void leaky_queue_properties(mmfw_source_ops* ops, mmfw_source* s, const mmfw_device_record* r, uint64_t max_buffers,
                            uint64_t max_time)
{
    // A block size of 0 leaves the element's own default in place.
    if (r->block_size)
        ops->set_property(s, mmfw_property_uint("blocksize", static_cast<uint32_t>(r->block_size)));
    // appsrc has a byte limit of its own by default; without this line large raw frames could fill
    // the queue before max_buffers or max_time counts.
    ops->set_property(s, mmfw_property_uint64("max-bytes", 0));
    ops->set_property(s, mmfw_property_int("leaky-type", 1));
    ops->set_property(s, mmfw_property_uint64("max-buffers", max_buffers));
    ops->set_property(s, mmfw_property_uint64("max-time", max_time));
}

} // namespace

// Clears the record, then marks the fields where zero would be a real value: descriptor 0, index 0
// and an edge at 0 are all valid. Callers have to run this before filling a record, or the
// builders would take zeros for given values.
void mmfw_device_record_init(mmfw_device_record* r)
{
    std::memset(r, 0, sizeof *r);
    r->fd = -1;
    r->fourcc = MMFW_FOURCC_NONE;
    r->video.index = -1;
    for (int64_t& edge : r->video.crop)
        edge = MMFW_CROP_UNSET;
    r->video.scale = 1.0;
}

// Stores text cut to the block's size. A text that fills the block has no terminator, so readers
// have to go by length, as mmfw_text_block_get does.
void mmfw_text_block_set(mmfw_text_block* block, const char* text, uint32_t value)
{
    std::memset(block, 0, sizeof *block);
    block->value = value;
    size_t n = text ? std::strlen(text) : 0;
    block->length = n < sizeof block->text ? n : sizeof block->text;
    // A null text has n = 0, which keeps the null pointer away from memcpy.
    if (n)
        std::memcpy(block->text, text, block->length);
}

void mmfw_text_block_get(const mmfw_text_block* block, char (&out)[1025])
{
    // The stored length is limited again here, since a record can arrive from elsewhere with a
    // length larger than its text; the copy and the terminator then stay within bounds.
    uint64_t n = block->length < sizeof block->text ? block->length : sizeof block->text;
    std::memcpy(out, block->text, n);
    out[n] = 0;
}

// The length counts the terminator, so "Mic" gives 4. It is measured on the copy, which means a
// zero byte inside the stored name ends it early.
netbuf mmfw_device_record_name(const mmfw_device_record* record, char (&text)[1025])
{
    mmfw_text_block_get(&record->name, text);
    netbuf b{};
    b.value = record->name.value;
    b.data = reinterpret_cast<uint8_t*>(text);
    b.length = std::strlen(text) + 1;
    b.capacity = sizeof text;
    return b;
}

void mmfw_audio_format_text(const mmfw_audio_format* f, char out[16])
{
    // A format may come without its letter; "%c" of 0 would end the text
    // there and drop the bits, so the letter is left out instead.
    const char letter[2] = {static_cast<char>(f->letter), 0};
    // Byte order has no meaning for one-byte samples, hence the test for more than 8 bits. The
    // longest result is a letter, three digits and two letters, which is 7 bytes with the
    // terminator.
    std::snprintf(out, 16, "%s%hhu%s", letter, f->bits,
                  f->bits > 8 ? (f->order == NETAUDIO_ORDER_LE ? "LE" : "BE") : "");
}

// The comparison is exact, case included: "h264" is not "H264" and ends as raw video, as does a
// record without a FourCC. The result also serves as the media argument of mmfw_source_new for
// virtual sources.
uint32_t mmfw_video_media_flags_from_fourcc(uint32_t f)
{
    if (f == fourcc("H264"))
        return 0x20002;
    if (f == fourcc("H265"))
        return 0x30002;
    if (f == fourcc("VP8X"))
        return 0x40002;
    if (f == fourcc("VP9X"))
        return 0x50002;
    if (f == fourcc("av01"))
        return 0x60002;
    if (f == fourcc("MJPG"))
        return 0x70002;
    if (f == fourcc("theo"))
        return 0x80002;
    return 0x10002;
}

uint32_t mmfw_audio_media_flags_from_fourcc(uint32_t f)
{
    static const uint32_t aac[] = {fourcc("aac "), fourcc("aace"), fourcc("aacf"), fourcc("aacg"),
                                   fourcc("aach"), fourcc("aacl"), fourcc("aacp"), fourcc("aacs")};
    // The eight AAC tags share one result, so a further variant needs an entry in the table and no
    // new branch.
    for (uint32_t a : aac)
        if (f == a)
            return 0x601;
    if (f == fourcc("opus"))
        return 0x501;
    if (f == fourcc("OGG "))
        return 0x401;
    if (f == fourcc("alaw"))
        return 0x201;
    if (f == fourcc("ulaw"))
        return 0x301;
    return 0x101;
}

// Builds the source for a real audio device. An incomplete format is refused before anything is
// created, because the caps text needs rate, channels and sample format together. What follows
// depends on the API: each element has its own property names for choosing the device.
mmfw_source* mmfw_source_new_audio_device(mmfw_source_ops* ops, const mmfw_device_record* r)
{
    if (!ops || !r || !mmfw_audio_format_complete(&r->audio.format))
        return nullptr;
    const char* factory = mmfw_audio_source_factory(r->api, 0);
    mmfw_source* s = create(ops, r, &r->id, MMFW_SOURCE_NATIVE, MMFW_MEDIA_AUDIO, r->audio.object,
                            (r->flags & MMFW_DEVICE_DEFAULT) ? 1 : 0, (r->flags & MMFW_DEVICE_LOOPBACK) ? 1 : 0, r->api, 0);
    if (!s)
        return nullptr;
    audio_caps(ops, s, "audio/x-raw", r->audio.format);
    ops->set_factory_name(s, factory);
    // The FourCC is fixed here; the record's own FourCC is not read by this builder.
    ops->set_fourcc(s, fourcc("lpcm"));
    ops->set_value(s, MMFW_KEY_AUDIO_FORMAT, &r->audio.format, sizeof r->audio.format);
    add_timestamp(ops, s, r);
    char device[1025];
    mmfw_text_block_get(&r->device, device);
    // An empty device text sets no property, which leaves the choice of device to the element or
    // to the index below.
    if (device[0])
        ops->set_property(s, mmfw_property_string(r->api == MMFW_AAPI_PIPEWIRE ? "target-object" : "device", device));
    // The WASAPI elements would otherwise offer their clock to the pipeline; with this off the
    // pipeline takes its clock from elsewhere.
    if (r->api == MMFW_AAPI_WASAPI || r->api == MMFW_AAPI_WASAPI2)
        ops->set_property(s, mmfw_property_bool("provide-clock", 0));
    // Index 0 is a valid device and is written; -1 alone means none. CoreAudio takes the number
    // under "device".
    if (r->audio.index != -1)
        ops->set_property(s, mmfw_property_int(r->api == MMFW_AAPI_COREAUDIO ? "device" : "device-index", r->audio.index));
    return s;
}

// Builds the source for a screen. Size, rate and format enter the caps just for the APIs listed in
// the tests below, while the record's mode is stored unchanged for every API. The final switch
// tells the element which screen to capture, in the terms of that API.
mmfw_source* mmfw_source_new_display(mmfw_source_ops* ops, const mmfw_device_record* r)
{
    if (!ops || !r)
        return nullptr;
    int api = r->api;
    mmfw_source* s = create(ops, r, &r->id, MMFW_SOURCE_SCREEN, MMFW_MEDIA_VIDEO, nullptr, 0, 0, 0, api);
    if (!s)
        return nullptr;
    ops->set_factory_name(s, mmfw_video_source_factory(api, 0));
    // Sets the base text that the later appends extend, so it has to come first. The appended
    // pieces carry no leading comma; joining them is left to append_caps_format.
    ops->set_caps(s, video_media_type(api));
    // PipeWire is not in this list, so a format given in its record does not reach the caps.
    bool fourcc_api = api == MMFW_VAPI_XIMAGE || api == MMFW_VAPI_AVF || api == MMFW_VAPI_D3D11 || api == MMFW_VAPI_DX9;
    if (r->fourcc != MMFW_FOURCC_NONE && fourcc_api) {
        char text[5];
        mmfw_fourcc_text(r->fourcc, text);
        ops->set_fourcc(s, r->fourcc);
        ops->append_caps_format(s, "format=(string)%s", text);
    }
    const netvideo_mode& m = r->video.mode;
    if (set_field(m.width) && set_field(m.height) && (api == MMFW_VAPI_D3D11 || api == MMFW_VAPI_DX9))
        ops->append_caps_format(s, "width=%u, height=%u", m.width, m.height);
    // The same 60/1 becomes a fixed "framerate=(fraction)60/1" for XImage and DX9, and a variable
    // rate with a maximum of 60/1 for AVF and D3D11. Other APIs get no rate in the caps.
    if (set_field(m.rate_num) && set_field(m.rate_den)) {
        if (api == MMFW_VAPI_XIMAGE || api == MMFW_VAPI_DX9)
            ops->append_caps_format(s, "framerate=(fraction)%u/%u", m.rate_num, m.rate_den);
        else if (api == MMFW_VAPI_AVF || api == MMFW_VAPI_D3D11)
            ops->append_caps_format(s, "framerate=(fraction)0/1, max-framerate=(fraction)%u/%u", m.rate_num,
                                    m.rate_den);
    }
    // The crop array holds both horizontal edges before the vertical ones: crop[1] is the right
    // edge, not the top. The names have to stay in this order. An edge of 0 is a given value and
    // is written.
    static const char* const edges[4] = {"startx", "endx", "starty", "endy"};
    for (int i = 0; i < 4; ++i)
        if (r->video.crop[i] != MMFW_CROP_UNSET)
            ops->set_property(s, mmfw_property_uint(edges[i], static_cast<uint32_t>(r->video.crop[i])));
    store_scale(ops, s, r->video.scale);
    ops->set_value(s, MMFW_KEY_CURRENT_MODE, &m, sizeof m);
    ops->set_property(s, mmfw_property_uint("blocksize", 65536));
    add_timestamp(ops, s, r);
    char device[1025];
    mmfw_text_block_get(&r->device, device);
    switch (api) {
    case MMFW_VAPI_AVF:
        ops->set_property(s, mmfw_property_bool("capture-screen", 1));
        if (r->video.index != -1)
            ops->set_property(s, mmfw_property_int("device-index", r->video.index));
        break;
    case MMFW_VAPI_XIMAGE:
        // Without XDamage the element grabs the whole picture for each frame instead of collecting
        // the changed areas.
        ops->set_property(s, mmfw_property_bool("use-damage", 0));
        if (device[0])
            ops->set_property(s, mmfw_property_string("display-name", device));
        break;
    case MMFW_VAPI_D3D11:
        // Zero means that no monitor handle was given.
        if (r->video.device)
            ops->set_property(s, mmfw_property_uint64("monitor-handle", r->video.device));
        break;
    case MMFW_VAPI_DX9:
        if (r->video.index != -1)
            ops->set_property(s, mmfw_property_int("monitor", r->video.index));
        break;
    case MMFW_VAPI_PIPEWIRE:
        // A screen the portal granted: its PipeWire remote and node.
        if (r->fd >= 0)
            ops->set_property(s, mmfw_property_int("fd", r->fd));
        if (device[0])
            ops->set_property(s, mmfw_property_string("path", device));
        // The stream has a few buffers only (the compositor's): frames are
        // copied out at once, so that the chain holding frames (queues,
        // the encoder's look-ahead) never starves the stream.
        ops->set_property(s, mmfw_property_bool("always-copy", 1));
        break;
    // Any other API keeps the common settings made above and names no particular screen.
    default:
        break;
    }
    return s;
}

// Builds a synthetic video source. The record's video.index is the pattern number here, not a
// device index. The mode goes into the caps without any check for unset fields, so the caller has
// to give a whole one.
mmfw_source* mmfw_source_new_video_test(mmfw_source_ops* ops, const mmfw_device_record* r)
{
    if (!ops || !r)
        return nullptr;
    const netvideo_mode& m = r->video.mode;
    char text[5];
    mmfw_fourcc_text(r->fourcc, text);
    netxid id;
    // A formatted id depends on the parameters alone, so the same test gets the same id again
    // after the list is refilled: I420, pattern 0, 3840x2160 at 60/1 gives
    // "vtest.I420.0.3840x2160.60/1".
    if (any_byte(r->id))
        id = r->id;
    else
        netxid_format(&id, "vtest.%s.%d.%ux%u.%u/%u", text, r->video.index, m.width, m.height, m.rate_num, m.rate_den);
    mmfw_source* s = create(ops, r, &id, MMFW_SOURCE_TEST, MMFW_MEDIA_VIDEO, nullptr, 0, 0, 0, r->api);
    if (!s)
        return nullptr;
    ops->set_caps_format(s, "%s, width=%u, height=%u, framerate=(fraction)0/1, max-framerate=(fraction)%u/%u, "
                            "format=(string)%s",
                         video_media_type(r->api), m.width, m.height, m.rate_num, m.rate_den, text);
    // The second argument picks the test element; the device and display builders pass 0.
    ops->set_factory_name(s, mmfw_video_source_factory(r->api, 1));
    ops->set_fourcc(s, r->fourcc);
    store_scale(ops, s, 1.0);
    ops->set_value(s, MMFW_KEY_CURRENT_MODE, &m, sizeof m);
    ops->set_property(s, mmfw_property_int("pattern", r->video.index));
    ops->set_property(s, mmfw_property_bool("is-live", 1));
    add_timestamp(ops, s, r);
    // Scrolls the picture by one pixel per frame, so that even a still pattern changes from frame
    // to frame.
    if (r->api == MMFW_VAPI_SOFTWARE)
        ops->set_property(s, mmfw_property_int("horizontal-speed", 1));
    return s;
}

// Builds a synthetic audio source; audio.index is the waveform number here.
mmfw_source* mmfw_source_new_audio_test(mmfw_source_ops* ops, const mmfw_device_record* r)
{
    if (!ops || !r)
        return nullptr;
    const mmfw_audio_format& f = r->audio.format;
    char text[5];
    mmfw_fourcc_text(r->fourcc, text);
    netxid id;
    // A 440 Hz tone of wave 0 at 48000 Hz in stereo gives "atest.lpcm.0.440.48000.2". Sample
    // format and fractions of a hertz are not part of the text, so tests that differ just in those
    // need an id from the caller.
    if (any_byte(r->id))
        id = r->id;
    else
        netxid_format(&id, "atest.%s.%d.%.0f.%d.%d", text, r->audio.index, r->audio.frequency,
                      static_cast<int>(f.rate), f.channels);
    mmfw_source* s = create(ops, r, &id, MMFW_SOURCE_TEST, MMFW_MEDIA_AUDIO, nullptr, 0, 0, r->api, 0);
    if (!s)
        return nullptr;
    audio_caps(ops, s, "audio/x-raw", f);
    ops->set_factory_name(s, mmfw_audio_source_factory(r->api, 1));
    ops->set_fourcc(s, r->fourcc);
    ops->set_value(s, MMFW_KEY_AUDIO_FORMAT, &f, sizeof f);
    ops->set_property(s, mmfw_property_bool("is-live", 1));
    ops->set_property(s, mmfw_property_uint("blocksize", 2048));
    ops->set_property(s, mmfw_property_int("wave", r->audio.index));
    add_timestamp(ops, s, r);
    // Zero leaves the element's default pitch.
    if (r->audio.frequency != 0)
        ops->set_property(s, mmfw_property_double("freq", r->audio.frequency));
    return s;
}

// Fills a descriptor that add_virtual has created. PipeWire records become a capture from a remote
// node, software records an application-fed stream; any other API keeps empty caps and the common
// values. The result is 0 on each path, null arguments included, so it cannot be used to detect
// failure.
int mmfw_source_setup_virtual_video(mmfw_source* s, mmfw_source_ops* ops, const mmfw_device_record* r)
{
    if (!s || !ops || !r)
        return 0;
    netvideo_mode current = r->virt.mode; // read pair by pair for the caps
    netvideo_mode first = complete_or_zero(r->virt.first);
    netvideo_mode third = complete_or_zero(r->virt.third);
    // The stored mode is whole or zero, but the caps below use current itself, so a pair that is
    // set still reaches them when the mode as a whole is incomplete.
    netvideo_mode current_whole = complete_or_zero(current);
    uint32_t flags = mmfw_video_media_flags_from_fourcc(r->fourcc);
    char text[5];
    mmfw_fourcc_text(r->fourcc, text);
    ops->set_fourcc(s, r->fourcc);
    bool pipewire = r->api == MMFW_VAPI_PIPEWIRE;
    ops->set_factory_name(s, mmfw_video_source_factory(r->api, pipewire ? 0 : 2));
    ops->set_caps(s, "");
    if (pipewire) {
        // Written without a test for -1. mmfw_source_get_fd and mmfw_source_get_path read these
        // two properties back by name.
        ops->set_property(s, mmfw_property_int("fd", r->fd));
        char path[1025];
        mmfw_text_block_get(&r->device, path);
        ops->set_property(s, mmfw_property_string("path", path));
        bool has_size = set_field(current.width) && set_field(current.height);
        bool has_rate = set_field(current.rate_num) && set_field(current.rate_den);
        // The media type is written when there is something to constrain. With no format, size or
        // rate the caps stay empty and nothing below adds to them.
        if (r->fourcc != MMFW_FOURCC_NONE || has_size || has_rate)
            ops->set_caps_format(s, "%s/%s", mmfw_media_type_name(flags), mmfw_media_subtype_name(flags));
        if (r->fourcc != MMFW_FOURCC_NONE)
            ops->append_caps_format(s, "format=(string)%s", text);
        video_size_and_rate(ops, s, current);
    } else if (r->api == MMFW_VAPI_SOFTWARE) {
        live_stream_properties(ops, s);
        ops->set_caps_format(s, "%s/%s", mmfw_media_type_name(flags), mmfw_media_subtype_name(flags));
        if (r->fourcc != MMFW_FOURCC_NONE)
            ops->append_caps_format(s, "format=(string)%s", text);
        // A complete third mode takes precedence over the current one in the caps; the two are
        // still stored separately below.
        video_size_and_rate(ops, s, mmfw_video_mode_complete(&r->virt.third) ? r->virt.third : current);
        // One waiting frame at most and no time limit: a frame that arrives before the last one is
        // taken is dropped, which keeps delay low.
        leaky_queue_properties(ops, s, r, 1, 0);
    }
    store_scale(ops, s, 1.0);
    ops->set_value(s, MMFW_KEY_CURRENT_MODE, &current_whole, sizeof current_whole);
    ops->set_value(s, MMFW_KEY_FIRST_MODE, &first, sizeof first);
    ops->set_value(s, MMFW_KEY_THIRD_MODE, &third, sizeof third);
    add_timestamp(ops, s, r);
    return 0;
}

// Fills an application-fed audio descriptor made by add_virtual. As with video, the result is 0
// even for null arguments.
int mmfw_source_setup_virtual_audio(mmfw_source* s, mmfw_source_ops* ops, const mmfw_device_record* r)
{
    if (!s || !ops || !r)
        return 0;
    uint32_t flags = mmfw_audio_media_flags_from_fourcc(r->fourcc);
    ops->set_fourcc(s, r->fourcc);
    char media[64];
    std::snprintf(media, sizeof media, "%s/%s", mmfw_media_type_name(flags), mmfw_media_subtype_name(flags));
    audio_caps(ops, s, media, r->audio.format);
    ops->set_value(s, MMFW_KEY_AUDIO_FORMAT, &r->audio.format, sizeof r->audio.format);
    live_stream_properties(ops, s);
    add_timestamp(ops, s, r);
    // Audio is limited by duration, not by count: 1000000000 ns lets one second queue up before
    // new buffers are dropped.
    leaky_queue_properties(ops, s, r, 0, 1000000000);
    return 0;
}
