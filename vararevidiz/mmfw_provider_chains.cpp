// A provider's element chains.
#include "mmfw_provider_chains.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "mmfw_branch.h"
#include "mmfw_builders.h"
#include "mmfw_catalogue.h"
#include "mmfw_codec.h"
#include "mmfw_codec_presets.h"
#include "mmfw_frame.h"
#include "mmfw_link.h"
#include "mmfw_names.h"
#include "mmfw_preset_util.h"
#include "mmfw_provider.h"
#include "mmfw_source_registry.h"
#include "mmfw_types.h"

namespace {

// Appends e to the branch; on failure destroys it. e, or null.
mmfw_element* append(mmfw_branch* branch, mmfw_element* e)
{
    // A null e skips the append, so callers can pass the result of a create call straight in and
    // test only what comes back.
    if (e && mmfw_branch_append(branch, e) != 0)
        mmfw_element_destroy(&e);
    return e;
}

} // namespace

// Builds the muxed branch as a muxer followed by an application sink, both added to the end of
// branch in that order. *appsink is cleared first and set only when everything succeeded, so after
// a failure the caller reads null there, while elements already appended stay in the branch.
int mmfw_provider_mux_branch(mmfw_branch* branch, uint32_t flags, mmfw_sample_fn sample, const uint64_t* context,
                             mmfw_element** appsink)
{
    if (!branch || !appsink)
        return netresult_failed;
    *appsink = nullptr;
    // Keeps all three media bits, unlike the audio and video branches, which keep only their own.
    // Each branch also keeps a different byte of the flags: bits 8-15 for audio, 16-23 for video
    // and 24-31 here.
    const uint32_t muxed = flags & (MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO | MMFW_MEDIA_MUXED | 0xFF000000u);
    // A container without a muxer has the factory "unknown", which cannot be made.
    if (!append(branch, mmfw_element_create_generic(MMFW_ROLE_MUXER, muxed, 1, "muxer", nullptr, nullptr, nullptr,
                                                    0, 0)))
        return netresult_failed;
    mmfw_element* sink = append(branch, mmfw_element_create_generic(MMFW_ROLE_APPSINK, muxed, 1, nullptr, nullptr,
                                                                    nullptr, nullptr, 0, 0));
    // The sink is tested before its callbacks are set. A sink that refuses them is already in the
    // branch and stays there, but it is not reported through *appsink.
    if (!sink || mmfw_appsink_set_callbacks(sink, sample, context, nullptr, nullptr) != 0)
        return netresult_failed;
    *appsink = sink;
    return netresult_ok;
}

namespace {

// A source acquired from its registry for the length of a build.
struct acquired_source {
    // The fields fill in order: handle once the source is found, object once it is acquired, s
    // once the source itself is reached. Users test s alone, since a non-null s implies a held
    // object.
    uint64_t handle = 0;
    mmfw_source_handle* object = nullptr;
    mmfw_source* s = nullptr;

    // A null registry, an id that is not found, or a handle that cannot be acquired each end the
    // chain early and leave s null. The constructor has no other way to report failure.
    acquired_source(mmfw_source_registry* registry, const netxid& id)
    {
        if (!registry)
            return;
        handle = mmfw_source_registry_find(registry, id.raw, 0);
        if (handle)
            object = static_cast<mmfw_source_handle*>(
                nethandle_acquire(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), handle));
        if (object)
            s = mmfw_source_handle_get(object, -1);
    }
    // Tests object and not s: a source that was acquired but gave no s still holds a reference
    // that must be given back.
    ~acquired_source()
    {
        if (object)
            nethandle_release(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), handle);
    }
    // Copying is barred because two copies would release the one acquired reference twice.
    acquired_source(const acquired_source&) = delete;
    acquired_source& operator=(const acquired_source&) = delete;

    const mmfw_source_ops& ops() const { return object->ops; }
    // Calls whichever integer getter of the source's table is named by op. A failing getter reads
    // as 0, so callers cannot tell a failure from a real 0. Like ops and mode, it needs a source
    // whose s is not null.
    int read_int(int (*const mmfw_source_ops::*op)(mmfw_source*, int*)) const
    {
        int v = 0;
        return (object->ops.*op)(s, &v) == 0 ? v : 0;
    }
    // Clears *out before asking, so a getter that fails without writing leaves a zero mode, which
    // mode_valid rejects. This lets the build ignore the result for optional modes.
    bool mode(int32_t key, netvideo_mode* out) const
    {
        *out = {};
        return object->ops.get_value(s, key, out, sizeof *out) == 0;
    }
};

// Both 0 and 0xFFFFFFFF count as unset in each of the four fields. A mode with only its size
// filled in is therefore invalid too, and a valid one has a rate denominator that can be divided
// by.
bool mode_valid(const netvideo_mode& m)
{
    auto ok = [](uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; };
    return ok(m.width) && ok(m.height) && ok(m.rate_num) && ok(m.rate_den);
}

// Applies the rule of mode_valid to a bare {numerator, denominator} pair.
bool fraction_valid(const uint32_t f[2])
{
    return f[0] != 0 && f[0] != 0xFFFFFFFFu && f[1] != 0 && f[1] != 0xFFFFFFFFu;
}

mmfw_element* live_queue(uint32_t flags, int pass, const char* name, uint32_t buffers)
{
    mmfw_element* q = mmfw_element_create_generic(MMFW_ROLE_LIVE_QUEUE, flags, pass, name, nullptr, nullptr, nullptr,
                                                  0, 0);
    // A queue that refuses its limit is destroyed instead of being used with a default size. The
    // limit counts buffers, not bytes or time.
    if (q && !mmfw_put(q, mmfw_property_uint("max-size-buffers", buffers)))
        mmfw_element_destroy(&q);
    return q;
}

mmfw_element* appsink(mmfw_provider* p, uint32_t flags, int pass, int slot)
{
    mmfw_element* sink = mmfw_element_create_generic(MMFW_ROLE_APPSINK, flags, pass, nullptr, nullptr, nullptr,
                                                     nullptr, 0, 0);
    // The handler is given the provider's handle rather than its address, so on its streaming
    // thread it can acquire the provider for the call. The second word selects the aggregation
    // buffer that belongs to this sink.
    const uint64_t context[2] = {p->handle, static_cast<uint64_t>(slot)};
    if (sink && mmfw_appsink_set_callbacks(sink, &mmfw_provider_on_sample, context, nullptr, nullptr) != 0)
        mmfw_element_destroy(&sink);
    return sink;
}

// An encoder of the codec record: id and factory by flags and record, the
// record's API as back-end.
mmfw_element* encoder(uint32_t flags, uint8_t* record, bool video, int pass)
{
    int id = video ? mmfw_video_codec_impl_id(flags, record) : mmfw_audio_codec_impl_id(flags, record);
    const char* factory = mmfw_codec_factory_name(MMFW_ROLE_ENCODER, id, flags, record);
    int api = mmfw_codec_read<int32_t>(record, MMFW_CODEC_API);
    // The record is passed in either the audio or the video position and the other one is null.
    // The element name differs by medium as well.
    return mmfw_element_create(nullptr, MMFW_ROLE_ENCODER, id, flags, pass, factory,
                               video ? "video_encoder" : "audio_encoder", nullptr, MMFW_POSITION_NONE, nullptr,
                               video ? nullptr : record, video ? record : nullptr, 0, api);
}

// The tee and preview sink of a branch with the preview flag.
bool add_preview(mmfw_provider* p, mmfw_branch_builder& chain, uint32_t flags, bool encoding, mmfw_element* sink)
{
    // The tee is needed only when something besides the preview consumes the stream, that is an
    // encoder or a muxed pipeline. Otherwise the preview sink simply ends the chain. Tee and sink
    // belong to pass 1; what follows the tee is created with pass 2.
    if ((encoding || mmfw_flags_muxed(p->config.flags)) &&
        !chain.add(mmfw_element_create_generic(MMFW_ROLE_TEE, flags, 1, nullptr, nullptr, nullptr, nullptr, 0, 0)))
        return false;
    // With sync off the sink shows each buffer as it arrives instead of waiting for its timestamp
    // on the pipeline clock. The add comes first because it also catches a null sink before a
    // property is put on it.
    if (!chain.add(sink) || !mmfw_put(sink, mmfw_property_bool("sync", 0)))
        return false;
    p->preview_sink = sink;
    return true;
}

// The GPU memory kind of a caps text, 0 for system memory.
int memory_kind_of(const char* caps)
{
    // The first kind in table order whose feature name occurs anywhere in the text wins. An empty
    // text gives 0.
    for (int kind : MMFW_MEMORY_KINDS)
        if (std::strstr(caps, mmfw_memory_feature(kind)))
            return kind;
    return 0;
}

// The processing back-end by the source's output caps and the two stored
// choices.
int choose_backend(const char* source_caps, int stored0, int stored1)
{
    // Works in two steps: first a GPU memory kind that the source can deliver and that is one of
    // the stored choices, then a fallback on the stored choices alone. Empty or unparsable caps go
    // straight to the fallback.
    GstCaps* caps = source_caps[0] ? gst_caps_from_string(source_caps) : nullptr;
    int chosen = 0;
    // ANY caps intersect with everything, so they would select the first stored GPU kind without
    // saying anything about the source's real memory.
    if (caps && !gst_caps_is_any(caps)) {
        // The order of MMFW_MEMORY_KINDS decides here, not the order of the stored choices: if the
        // source can deliver both stored kinds, the one listed earlier in the table is taken.
        for (int kind : MMFW_MEMORY_KINDS) {
            if (kind != stored0 && kind != stored1)
                continue;
            char text[128];
            std::snprintf(text, sizeof text, "video/x-raw(memory:%s)", mmfw_memory_feature(kind));
            GstCaps* probe = gst_caps_from_string(text);
            bool meets = probe && gst_caps_can_intersect(caps, probe);
            if (probe)
                gst_caps_unref(probe);
            if (meets) {
                chosen = kind;
                break;
            }
        }
    }
    if (caps)
        gst_caps_unref(caps);
    if (chosen)
        return chosen;
    // No stored GPU kind matches the source, so a stored back-end without a GPU memory feature is
    // preferred, stored0 before stored1. If both need GPU memory, stored0 is used all the same.
    if (!mmfw_memory_feature(stored0))
        return stored0;
    if (!mmfw_memory_feature(stored1))
        return stored1;
    return stored0;
}

// The libyuv properties of a libyuv transform.
bool put_libyuv(mmfw_provider* p, mmfw_element* e, uint32_t bits)
{
    // Fails for a null element and succeeds without doing anything for any back-end but libyuv.
    // Callers can thus wrap a create-and-add call in it and get the null check for free.
    if (!e || e->backend != MMFW_VAPI_LIBYUV)
        return e != nullptr;
    if (!mmfw_put(e, mmfw_property_uint("bits", bits)))
        return false;
    const mmfw_provider_config& c = p->config;
    // A partly filled set counts as no buffers at all and is not an error; the element then runs
    // with its bits property only.
    if (!c.size1 || !c.buffer1 || !c.size2 || !c.buffer2)
        return true;
    return mmfw_put(e, mmfw_property_pointer("buffer1", c.buffer1)) &&
           mmfw_put(e, mmfw_property_pointer("buffer2", c.buffer2)) &&
           mmfw_put(e, mmfw_property_uint64("size1", c.size1)) && mmfw_put(e, mmfw_property_uint64("size2", c.size2));
}

// Appends in place, so text must already be terminated within size. For example "video/x-raw" with
// I420 becomes "video/x-raw, format=(string)I420". A buffer that is too small cuts the text off
// without any report.
void caps_append_format(char* text, size_t size, uint32_t fourcc)
{
    char letters[5];
    mmfw_fourcc_text(fourcc, letters);
    size_t n = std::strlen(text);
    std::snprintf(text + n, size - n, ", format=(string)%s", letters);
}

} // namespace

// Gives the average bits per pixel of a raw format: I420 has 8 bits of luma and 4 of subsampled
// chroma per pixel, hence 12. An unknown code, 'NONE' included, gives 0, which drops out when the
// video branch takes the larger of two formats.
uint32_t mmfw_fourcc_bits(uint32_t fourcc)
{
    static const struct {
        const char* fourcc;
        uint32_t bits;
    } table[] = {{"I420", 12}, {"NV12", 12}, {"NV21", 12}, {"YV12", 12}, {"I422", 16}, {"NV16", 16},
                 {"NV61", 16}, {"YV16", 16}, {"YUY2", 16}, {"UYVY", 16}, {"I444", 24}, {"NV24", 24},
                 {"NV42", 24}, {"YV24", 24}, {"RGBA", 32}, {"BGRA", 32}, {"ARGB", 32}, {"ABGR", 32},
                 {"xRGB", 32}, {"xBGR", 32}, {"RGBx", 32}, {"BGRx", 32}};
    for (const auto& row : table) {
        // The first letter goes into the lowest byte, so "NV12" becomes 0x3231564E. The last
        // letter is widened to unsigned before its shift by 24, which could otherwise reach the
        // sign bit of an int.
        uint32_t f = static_cast<uint8_t>(row.fourcc[0]) | static_cast<uint8_t>(row.fourcc[1]) << 8 |
                     static_cast<uint8_t>(row.fourcc[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(row.fourcc[3])) << 24;
        if (f == fourcc)
            return row.bits;
    }
    return 0;
}

// Maps a stored back-end number to a preview sink id: kind 2 gives 0x4006 and kind 7 gives 0x4002.
// Kind 6 and everything outside 1 to 8 give id 0 and the factory "unknown", which cannot be made,
// so a preview with such a setting fails its branch. The lower bound is tested first so that a
// negative kind never indexes the table.
mmfw_element* mmfw_audio_sink_create(int kind, uint32_t flags, int index, const char* name)
{
    static const int ids[] = {0, 0x4001, 0x4006, 0x4007, 0x4004, 0x4005, 0, 0x4002, 0x4003};
    int id = kind > 0 && kind < static_cast<int>(std::size(ids)) ? ids[kind] : 0;
    const char* factory = id ? mmfw_element_factory_name(MMFW_ROLE_PREVIEW_SINK, id, flags, kind, 0) : "unknown";
    return mmfw_element_create(nullptr, MMFW_ROLE_PREVIEW_SINK, id, flags, index, factory, name, nullptr,
                               MMFW_POSITION_NONE, nullptr, nullptr, nullptr, kind, 0);
}

// The finished chain is source, queue (not for an appsrc), tee and preview sink if asked for,
// resampler, converter if needed, encoder, queue, and last an application sink or, when muxed, a
// second queue. Elements are remembered in the provider as they are made, so after a failure some
// of those pointers are already set.
int mmfw_provider_audio_branch(mmfw_provider* p, uint64_t bitrate)
{
    mmfw_provider_config& c = p->config;
    // Only the audio bit and the audio byte go to the elements. The tests for muxing therefore
    // read c.flags and not this subset.
    const uint32_t flags = c.flags & (MMFW_MEDIA_AUDIO | 0xFF00u);
    const bool preview = c.audio.stream_flags & MMFW_STREAM_PREVIEW;
    // Elements behind the preview tee carry pass 2. Without a preview there is no such split and
    // everything is pass 1.
    const int pe = preview ? 2 : 1;
    // Holds the source until the function returns, on every path, so its operations can be called
    // throughout the build.
    acquired_source source(c.audio.registry, c.audio.source);
    if (!source.s)
        return netresult_failed;
    mmfw_branch_builder chain(p->branches[MMFW_BRANCH_AUDIO]);
    mmfw_element* src = chain.add(mmfw_element_create_from_source(source.object));
    if (!src)
        return netresult_failed;
    p->audio_source = src;
    source.ops().get_fourcc(source.s, &p->audio_fourcc);
    const int audio_api = source.read_int(&mmfw_source_ops::get_audio_api);
    // Pushed audio enters on the caller's thread and gets no queue here. A capturing source is
    // followed by one of 50 buffers, which lets it run on while later elements are busy.
    if (src->role == MMFW_ROLE_APPSRC) {
        p->audio_appsrc = src;
        src->appsrc_mode = c.audio.stream_flags & MMFW_STREAM_PACED
                               ? MMFW_APPSRC_WAIT_NEED_DATA | MMFW_APPSRC_ONE_IN_FLIGHT
                               : 0;
    } else if (!chain.add(live_queue(flags, 1, "audio_source_queue", 50))) {
        return netresult_failed;
    }
    const bool encoding = mmfw_codec_read<int32_t>(c.audio.codec, MMFW_CODEC_DIRECTION) != 0;
    if (preview &&
        !add_preview(p, chain, flags, encoding,
                     mmfw_audio_sink_create(mmfw_store_get_backend("frmwrk.aud.prov.pipe", 0), flags, 1,
                                            "audio_preview_sink")))
        return netresult_failed;
    if (!encoding)
        return netresult_ok;
    chain.add(mmfw_audio_resample_create(flags, "resampler", pe));
    mmfw_element* enc = chain.add(encoder(flags, c.audio.codec, false, pe));
    // The additions above are not checked one by one; chain.failed gathers them. It has to be
    // tested before enc is used, because a failed add leaves no encoder to preset.
    if (chain.failed || mmfw_element_preset_bitrate(enc, bitrate) != 0)
        return netresult_failed;
    p->audio_encoder = enc;
    chain.add(live_queue(flags, pe, nullptr, 50));
    // Sources of these four APIs get a converter without a test. For the others the link test
    // decides: negative means that the test itself failed, 0 that source and encoder have no
    // common format and need the converter.
    bool convert = audio_api == MMFW_AAPI_WASAPI || audio_api == MMFW_AAPI_WASAPI2 || audio_api == MMFW_AAPI_PULSE ||
                   audio_api == MMFW_AAPI_PIPEWIRE;
    if (!convert) {
        int can = mmfw_element_can_link(src, enc, nullptr, nullptr);
        if (can < 0)
            return netresult_failed;
        convert = can == 0;
    }
    // The converter is decided on only once the encoder exists to be tested, so it is inserted
    // afterwards, between resampler and encoder.
    if (convert)
        chain.insert_before(enc, mmfw_audio_convert_create(flags, "convert", pe));
    // A muxed branch ends in a queue, and the muxed branch supplies the sink. Otherwise the branch
    // gets its own sink, which feeds the audio aggregation slot.
    if (mmfw_flags_muxed(c.flags))
        chain.add(live_queue(flags, pe, nullptr, 50));
    else
        p->audio_appsink = chain.add(appsink(p, flags, pe, MMFW_SINK_AUDIO));
    return chain.failed ? netresult_failed : netresult_ok;
}

// The full chain is source, queue, tee and preview sink, live rate, crop or parser, padding,
// scaler, encoder, queue, then a sink or a second queue; several of these are optional. Converters
// are inserted last, once all the link tests are known. A probe build stops after source, queue,
// one converter and a sink.
int mmfw_provider_video_branch(mmfw_provider* p, uint64_t bitrate, int probe)
{
    mmfw_provider_config& c = p->config;
    const uint32_t flags = c.flags & (MMFW_MEDIA_VIDEO | 0xFF0000u);
    const bool preview = c.video.stream_flags & MMFW_STREAM_PREVIEW;
    const int pe = preview ? 2 : 1;
    acquired_source source(c.video.registry, c.video.source);
    if (!source.s)
        return netresult_failed;
    if (!probe) {
        // The padded and frame modes are optional, so their results are ignored and validity is
        // tested later. The current mode and the scale are required.
        source.mode(MMFW_KEY_FIRST_MODE, &p->padded_mode);
        source.mode(MMFW_KEY_THIRD_MODE, &p->frame_mode);
        double scale = 0;
        if (!source.mode(MMFW_KEY_CURRENT_MODE, &p->video_mode) ||
            source.ops().get_value(source.s, MMFW_KEY_SCALE, &scale, sizeof scale) != 0)
            return netresult_failed;
        // Scales the size to real pixels, cutting off fractions: 1366 wide at 1.25 is 1707.5 and
        // becomes 1707. A scale of 0 counts as unscaled, since multiplying by it would leave an
        // empty picture.
        if (scale != 1.0 && scale != 0.0) {
            p->video_mode.width = static_cast<uint32_t>(p->video_mode.width * scale);
            p->video_mode.height = static_cast<uint32_t>(p->video_mode.height * scale);
        }
        p->target_mode = c.video.target;
        if (!mode_valid(p->target_mode))
            return netresult_failed;
    }
    // The live-rate element passes at most the rate of the bit rate's band
    // or the viewer's advice, and neither goes above the highest band's cap
    // (the target's rate where that is lower). The screen is grabbed at twice
    // that rate (never above the monitor's): the live-rate element then finds
    // a grab within a quarter interval of each of its grid points, where
    // grabs at the stream's own rate lost a frame each time a grab came late
    // or landed while the encoder still held the one before. The source's
    // reported mode stays the monitor's.
    uint32_t highest[2] = {};
    // The largest bit rate selects the top band: 60/1 is doubled to 120/1, and a lower target of
    // 30000/1001 to 60000/1001. A numerator that would overflow when doubled is left as it is.
    if (!probe) {
        mmfw_framerate_for_bitrate(UINT64_MAX, &p->target_mode, highest);
        if (highest[0] <= UINT32_MAX / 2)
            highest[0] *= 2;
    }
    mmfw_branch_builder chain(p->branches[MMFW_BRANCH_VIDEO]);
    mmfw_element* src = chain.add(mmfw_element_create_from_source(source.object, probe ? nullptr : highest));
    if (!src)
        return netresult_failed;
    p->video_source = src;
    source.ops().get_fourcc(source.s, &p->video_fourcc);
    // Starts out empty so that a source giving no caps text is handled as one with unknown caps:
    // the back-end then comes from the stored choices alone.
    char source_caps[MMFW_TEXT_SIZE] = {};
    source.ops().get_caps(source.s, source_caps, sizeof source_caps);
    if (src->role == MMFW_ROLE_APPSRC) {
        p->video_appsrc = src;
        if (c.video.stream_flags & MMFW_STREAM_PACED)
            src->appsrc_mode = MMFW_APPSRC_WAIT_NEED_DATA | MMFW_APPSRC_ONE_IN_FLIGHT;
    } else {
        // The capture's thread hands its frames to the encoder's through one
        // place that a newer grab takes over: a frame waits for the encoder
        // at most until the next grab. Holding two and dropping the newest
        // when the encoder fell behind kept every encoded frame two encoding
        // times old (40-130 ms on a busy machine).
        mmfw_element* q = chain.add(live_queue(flags, 1, "video_source_queue", 1));
        // Leaky 2 makes a GStreamer queue drop its old buffer when a new one arrives. With room
        // for one buffer it therefore holds the newest frame.
        if (!q || !mmfw_put(q, mmfw_property_int("leaky", 2)))
            return netresult_failed;
    }
    const int stored0 = mmfw_store_get_backend("frmwrk.vid.prov.proc", 0);
    const int stored1 = mmfw_store_get_backend("frmwrk.vid.prov.proc", 1);
    // Both stored choices must be set, even though only one will be used. choose_backend relies on
    // this, as 0 is its own mark for no match.
    if (stored0 == 0 || stored1 == 0)
        return netresult_failed;
    const int backend = choose_backend(source_caps, stored0, stored1);
    if (probe) {
        chain.add(mmfw_video_color_convert_create(flags, nullptr, "inter", backend, 1));
        mmfw_element* sink = chain.add(mmfw_element_create_generic(MMFW_ROLE_APPSINK, flags, 1, nullptr, nullptr,
                                                                   nullptr, nullptr, 0, 0));
        const uint64_t context[2] = {p->handle, MMFW_SINK_VIDEO};
        // The probe sink gets a caps handler and no sample handler, because only the source's
        // format is wanted. chain.failed is tested first, so a missing sink is never given
        // callbacks.
        if (chain.failed ||
            mmfw_appsink_set_callbacks(sink, nullptr, nullptr, &mmfw_provider_on_probe_caps, context) != 0)
            return netresult_failed;
        p->video_appsink = sink;
        return netresult_ok;
    }
    int is_screen = 0;
    source.ops().has_kind(source.s, MMFW_SOURCE_SCREEN, &is_screen);
    // The pointer option has a different property name in each capture API. An API that is not
    // listed leaves cursor null, and the setting is then passed over without an error.
    if (is_screen) {
        const char* cursor = nullptr;
        switch (source.read_int(&mmfw_source_ops::get_video_api)) {
        case MMFW_VAPI_AVF: cursor = "capture-screen-cursor"; break;
        case MMFW_VAPI_XIMAGE: cursor = "show-pointer"; break;
        case MMFW_VAPI_D3D11: cursor = "show-cursor"; break;
        case MMFW_VAPI_DX9: cursor = "cursor"; break;
        default: break;
        }
        if (cursor && !mmfw_put(src, mmfw_property_bool(cursor, c.cursor != 0)))
            return netresult_failed;
        if (source.read_int(&mmfw_source_ops::get_video_api) == MMFW_VAPI_AVF &&
            !mmfw_put(src, mmfw_property_bool("capture-screen-mouse-clicks", c.mouse_clicks != 0)))
            return netresult_failed;
    }
    const bool encoding = mmfw_codec_read<int32_t>(c.video.codec, MMFW_CODEC_DIRECTION) != 0;
    if (preview && !add_preview(p, chain, flags, encoding,
                                mmfw_video_sink_create(mmfw_store_get_backend("frmwrk.vid.prov.pipe", 0))))
        return netresult_failed;
    if (!encoding)
        return netresult_ok;

    const uint32_t fourcc_in = mmfw_codec_read<uint32_t>(c.video.codec, MMFW_CODEC_IN_FOURCC);
    // Takes the larger of the source's and the encoder's input format: NV12 at 12 and BGRx at 32
    // give 32.
    const uint32_t bits = std::max(mmfw_fourcc_bits(p->video_fourcc), mmfw_fourcc_bits(fourcc_in));
    const int32_t features = mmfw_store_get_video_features(static_cast<uint32_t>(backend));
    // The unset mark is ruled out before the bit is looked at, so that its own bits are not read
    // as features. With the bit the back-end crops by itself; without it a raw video parser does
    // the cutting.
    const bool crops = features != MMFW_FEATURES_UNSET && (features & 0x10);
    uint32_t cap[2];
    // This one cap serves three uses below: the limit of the live-rate element, the provider's
    // stored bit-rate cap and the encoder's key-frame interval.
    mmfw_framerate_for_bitrate(bitrate, &p->target_mode, cap);
    const uint32_t* min_rate = fraction_valid(c.min_rate) ? c.min_rate : nullptr;
    p->live_rate = chain.add(mmfw_video_live_rate_create(flags, pe, min_rate, cap));
    if (!p->live_rate)
        return netresult_failed;
    // The bit rate's cap holds from the start: advice that comes before
    // the first change of the bit rate is bounded by it too.
    {
        std::lock_guard<std::mutex> hold(p->rate_lock);
        std::memcpy(p->bitrate_cap, cap, sizeof p->bitrate_cap);
    }

    // Crop: the frame's margins beyond the video mode. A video mode larger
    // than its frame has no margins to cut: the build is refused.
    mmfw_element* parser = nullptr;
    if (mode_valid(p->frame_mode)) {
        // Also protects the unsigned subtractions below, which would wrap to huge margins. A frame
        // of 1920x1088 with a video mode of 1920x1080 gives right 0 and bottom 8.
        if (p->video_mode.width > p->frame_mode.width || p->video_mode.height > p->frame_mode.height)
            return netresult_failed;
        const uint32_t right = p->frame_mode.width - p->video_mode.width;
        const uint32_t bottom = p->frame_mode.height - p->video_mode.height;
        if ((right || bottom) && right != 0x7FFFFFFFu && bottom != 0x7FFFFFFFu) {
            char caps[MMFW_TEXT_SIZE];
            std::snprintf(caps, sizeof caps, "video/x-raw, width=%u, height=%u", p->video_mode.width,
                          p->video_mode.height);
            // A cropping libyuv element can convert in the same step, so its caps name the
            // encoder's input format. In the other cases the source's format is kept and only the
            // size changes.
            caps_append_format(caps, sizeof caps, backend == MMFW_VAPI_LIBYUV && crops ? fourcc_in : p->video_fourcc);
            if (crops) {
                const int32_t rect[4] = {0, 0, static_cast<int32_t>(right), static_cast<int32_t>(bottom)};
                if (!put_libyuv(p, chain.add(mmfw_video_crop_create(flags, caps, backend, pe, rect)), bits))
                    return netresult_failed;
            } else {
                const uint32_t frame_size[2] = {p->frame_mode.width, p->frame_mode.height};
                const uint32_t video[4] = {p->video_mode.width, p->video_mode.height, p->video_mode.rate_num,
                                           p->video_mode.rate_den};
                // The parser is told the full frame size as well as the visible size and format.
                // It is remembered because a scaler behind it must be tested against it.
                parser = chain.add(mmfw_raw_video_parser_create(flags, caps, pe, frame_size, video, p->video_fourcc));
                if (!parser)
                    return netresult_failed;
            }
        }
    }
    const bool padded = mode_valid(p->padded_mode);
    if (padded) {
        char caps[MMFW_TEXT_SIZE];
        std::snprintf(caps, sizeof caps, "video/x-raw, width=%u, height=%u", p->padded_mode.width,
                      p->padded_mode.height);
        // No borders are computed here: the caps give the padded size, and autocrop leaves it to
        // the element to work out the borders from its input and output sizes.
        mmfw_element* box = chain.add(mmfw_element_create(
            nullptr, MMFW_ROLE_TRANSFORM, MMFW_VIDEO_PADDING, flags, pe,
            mmfw_transform_factory_name(MMFW_VIDEO_PADDING, MMFW_VAPI_SOFTWARE), "video_padding", caps,
            MMFW_POSITION_NONE, nullptr, nullptr, nullptr, 0, MMFW_VAPI_SOFTWARE));
        if (!box || !mmfw_put(box, mmfw_property_bool("autocrop", 1)) || !mmfw_put_no_qos(box))
            return netresult_failed;
    }
    const netvideo_mode& t = p->target_mode;
    const bool same_size = t.width == p->video_mode.width && t.height == p->video_mode.height;
    const bool same_padded = t.width == p->padded_mode.width && t.height == p->padded_mode.height;
    // A PipeWire screen may change its size while it streams (another
    // monitor picked, the resolution changed): its frames are scaled into
    // the size the encoder was built for, whatever size they come in.
    const bool resizable = source.read_int(&mmfw_source_ops::get_video_api) == MMFW_VAPI_PIPEWIRE;
    mmfw_element* scaler = nullptr;
    bool links = true;
    // Scaling is left out only when the target equals the video mode and, with padding, the padded
    // size as well. For a 1920x1080 video padded to 1920x1088, a 1920x1080 target still needs the
    // scaler to get back to its size.
    if (!(same_size && (!padded || same_padded)) || resizable) {
        const uint32_t size[2] = {t.width, t.height};
        scaler = chain.add(mmfw_video_scale_create(flags, backend, size,
                                                   backend == MMFW_VAPI_LIBYUV ? fourcc_in : MMFW_FOURCC_NONE, pe));
        if (!put_libyuv(p, scaler, bits))
            return netresult_failed;
        if (parser) {
            int can = mmfw_element_can_link(parser, scaler, nullptr, nullptr);
            if (can < 0)
                return netresult_failed;
            links = can == 1;
        }
    }
    mmfw_element* enc = chain.add(encoder(flags, c.video.codec, true, pe));
    // Interval and bit rate are both preset before the encoder is remembered, so video_encoder is
    // set only for an encoder that took both.
    if (!enc || mmfw_element_preset_keyframe_interval(enc, cap) != 0 ||
        mmfw_element_preset_bitrate(enc, bitrate) != 0)
        return netresult_failed;
    p->video_encoder = enc;
    if (scaler) {
        int can = mmfw_element_can_link(scaler, enc, nullptr, nullptr);
        if (can < 0)
            return netresult_failed;
        links = links && can == 1;
    }
    // This queue must not drop anything: it holds encoded frames, and later frames may refer to a
    // lost one. Frames are dropped only ahead of the encoder.
    if (!chain.add(live_queue(flags, pe, nullptr, 32)) || !mmfw_put(chain.items.back(), mmfw_property_int("leaky", 0)))
        return netresult_failed;

    // Converters, unless every part of the chain meets the encoder as it is.
    const int encoder_api = mmfw_codec_read<int32_t>(c.video.codec, MMFW_CODEC_API);
    // Any failed link test around parser, scaler or encoder asks for converters, and a V4L2
    // encoder gets them in every case.
    bool needed = !links || encoder_api == MMFW_VAPI_V4L2;
    if (!needed) {
        char feature[64] = {};
        // Source and encoder may agree on a format in system memory yet not in the source's GPU
        // memory, so the test is narrowed to that memory. Without a GPU kind no feature is passed.
        if (const char* kind = mmfw_memory_feature(memory_kind_of(source_caps)))
            std::snprintf(feature, sizeof feature, "memory:%s", kind);
        int can = mmfw_element_can_link(src, enc, nullptr, feature[0] ? feature : nullptr);
        if (can < 0)
            return netresult_failed;
        needed = can == 0;
    }
    // A PipeWire stream names its format only when it starts (a desktop's
    // screens come as BGRx or BGRA), and pipewiresrc takes only a format the
    // element after it accepts: without a converter no encoder meets it.
    if (!needed && !std::strstr(source_caps, "format") && p->video_fourcc == MMFW_FOURCC_NONE && resizable)
        needed = true;
    // Caps that name no format cannot show a mismatch in the link test, so the encoder is asked
    // directly about the format the source reported.
    if (!needed && !std::strstr(source_caps, "format")) {
        int accepts = mmfw_element_accepts_format(enc, 0, "video/x-raw", p->video_fourcc);
        if (accepts < 0)
            return netresult_failed;
        needed = accepts == 0;
    }
    if (needed) {
        // With a scaler there are two converters, one ahead of it and one ahead of the encoder.
        // Without one, only the second is added.
        if (scaler &&
            !put_libyuv(p, chain.insert_before(scaler, mmfw_video_color_convert_create(flags, nullptr, "convert2scaler",
                                                                                        backend, pe)),
                        bits))
            return netresult_failed;
        char caps[MMFW_TEXT_SIZE] = {};
        switch (backend) {
        case MMFW_VAPI_SOFTWARE:
        case MMFW_VAPI_GL:
        case MMFW_VAPI_VAAPI:
        case MMFW_VAPI_V4L2:
        case MMFW_VAPI_LIBYUV:
        case MMFW_VAPI_D3D11: {
            std::snprintf(caps, sizeof caps, "video/x-raw%s",
                          backend == MMFW_VAPI_GL      ? "(memory:GLMemory)"
                          : backend == MMFW_VAPI_D3D11 ? "(memory:D3D11Memory)"
                                                       : "");
            caps_append_format(caps, sizeof caps, fourcc_in);
            const bool keeps = encoder_api == 6 || encoder_api == 15 || encoder_api == 16 || encoder_api == 17 ||
                               encoder_api == 24;
            // For these three back-ends the caps text is dropped again unless the encoder's API is
            // in the list above. GL, VAAPI and V4L2 keep it, and a back-end outside the switch
            // never gets one. An empty text is passed on as null, which leaves the converter's
            // output format to negotiation.
            if ((backend == MMFW_VAPI_SOFTWARE || backend == MMFW_VAPI_LIBYUV || backend == MMFW_VAPI_D3D11) && !keeps)
                caps[0] = '\0';
            break;
        }
        default: break;
        }
        if (!put_libyuv(p, chain.insert_before(enc, mmfw_video_color_convert_create(flags, caps[0] ? caps : nullptr,
                                                                                     "convert2encoder", backend, pe)),
                        bits))
            return netresult_failed;
    }
    if (mmfw_flags_muxed(c.flags))
        chain.add(live_queue(flags, pe, nullptr, 32));
    else
        p->video_appsink = chain.add(appsink(p, flags, pe, MMFW_SINK_VIDEO));
    // Catches the last additions, which are not checked where they are made. A null video_appsink
    // is possible after a failure here.
    return chain.failed ? netresult_failed : netresult_ok;
}
