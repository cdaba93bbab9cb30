/*
 * Fills the codec registry with audio and video records and puts them in order of preference.
 * Fixed tables turn a codec, an API and a software or hardware kind into an implementation id, and
 * probes create the matching GStreamer element to see whether it can be had here. The builders
 * combine id, name, raw format and largest mode into a record and publish it with position -1.
 * Sorting comes after the builders: it copies one direction's records out, empties that part of
 * the registry, ranks the copies and publishes them again with their final positions. Direction is
 * 1 for encoders and 2 for decoders throughout.
 */
#include "mmfw_catalogue.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mmfw_codec.h"
#include "mmfw_names.h"
#include "mmfw_source.h"
#include "mmfw_types.h"
#include "platform/host.h"
#include "platform/vaapi.h"

namespace {

// The array reference takes a literal of exactly four characters; another length does not compile.
constexpr uint32_t fourcc(const char (&s)[5]) { return netfourcc(s); }

// The builders make a selector by shifting the codec up 16 bits, so 0x30000 gives 3 here.
uint32_t selector_codec(uint32_t selector) { return mmfw_flags_video_codec(selector); }

// ---------------------------------------------------------------------------
// Implementation ids

enum probe_kind { NO_PROBE, PROBE_ENCODER, PROBE_DECODER };

// One implementation that can be answered for a codec, an API and a kind. Codec numbers follow
// mmfw_video_codec_fourcc_by_selector: 2 H264, 3 H265, 4 VP8, 5 VP9, 6 AV1, 7 MJPG.
struct impl_row {
    uint32_t codec;    // video codec (selector bits 16-23)
    // Tested by ANDing with MMFW_CODEC_SOFTWARE or MMFW_CODEC_HARDWARE, so those constants have to
    // be the same bits as SW and HW.
    int kinds;         // bit 0 software, bit 1 hardware
    int api;
    int id;
    // A row with false is answered from the table alone, so its caller still has to probe before
    // it publishes, as the VA-API builders do.
    bool probe;        // answered only when the factory exists
    const char* name;
};

constexpr int SW = 1, HW = 2, ANY = 3;

// The first row that fits wins. Codec 4 with API 24 as software gives 0x501C and the name Libvpx,
// provided its factory exists. Encoder ids lie in 0x50xx and decoder ids in 0x60xx, so an id shows
// its direction.
const impl_row encoder_rows[] = {
    {2, SW, 12, 0x501A, false, "OpenH264"},
    {2, ANY, 17, 0x5005, false, "Android Media Codec"},
    {2, SW, 22, 0x501B, false, "x264"},
    {2, HW, 3, 0x5014, false, "VA-API"},
    {2, HW, 4, 0x5019, false, "OpenMAX"},
    {2, HW, 6, 0x5011, true, "Video4Linux2"},
    {3, ANY, 17, 0x5006, false, "Android Media Codec"},
    {3, HW, 3, 0x5015, false, "VA-API"},
    {4, SW, 24, 0x501C, true, "Libvpx"},
    {4, ANY, 17, 0x5007, false, "Android Media Codec"},
    {4, HW, 3, 0x5016, false, "VA-API"},
    {5, SW, 24, 0x501D, true, "Libvpx"},
    {5, ANY, 17, 0x5008, false, "Android Media Codec"},
    {5, HW, 3, 0x5017, false, "VA-API"},
    {6, HW, 3, 0x5018, false, "VA-API"},
    {7, SW, 1, 0x501E, false, "GStreamer"},
};

// Video4Linux2 has API 6 for H264 but 7 for H265; mmfw_codec_mode_limit accepts either number for
// its 1080-line limit.
const impl_row decoder_rows[] = {
    {2, SW, 11, 0x6012, true, "Libav"},
    {2, SW, 12, 0x6011, false, "OpenH264"},
    {2, ANY, 17, 0x6003, false, "Android Media Codec"},
    {2, HW, 3, 0x600B, false, "VA-API"},
    {2, HW, 4, 0x6010, false, "OpenMAX"},
    {2, HW, 6, 0x6007, true, "Video4Linux2"},
    {2, HW, 19, 0x6014, true, "Direct3D 11"},
    {3, SW, 11, 0x6013, true, "Libav"},
    {3, SW, 21, 0x600A, false, "Intel Media SDK"},
    {3, ANY, 17, 0x6004, false, "Android Media Codec"},
    {3, HW, 3, 0x600C, false, "VA-API"},
    {3, HW, 7, 0x6008, true, "Video4Linux2"},
    {3, HW, 19, 0x6015, true, "Direct3D 11"},
    {4, SW, 24, 0x6018, true, "Libvpx"},
    {4, ANY, 17, 0x6005, false, "Android Media Codec"},
    {4, HW, 3, 0x600D, false, "VA-API"},
    {4, HW, 19, 0x6016, true, "Direct3D 11"},
    {5, SW, 24, 0x6019, true, "Libvpx"},
    {5, ANY, 17, 0x6006, false, "Android Media Codec"},
    {5, HW, 3, 0x600E, false, "VA-API"},
    {5, HW, 19, 0x6017, true, "Direct3D 11"},
    {6, HW, 3, 0x600F, false, "VA-API"},
    {7, SW, 1, 0x601A, false, "GStreamer"},
};

// Looks up one row, with the table's length taken from its type. Returns 0 when nothing fits, and
// name is written just on success, so after a 0 the caller's buffer holds what it held before.
template <size_t N>
int choose_id(const impl_row (&rows)[N], bool encoder, uint32_t selector, int api, int kind, int device, char* name,
              uint64_t size)
{
    // Requires one definite kind: a request for both at once, or for none, gets no answer.
    if (kind != MMFW_CODEC_SOFTWARE && kind != MMFW_CODEC_HARDWARE)
        return 0;
    for (const impl_row& r : rows) {
        if (r.codec != selector_codec(selector) || r.api != api || !(r.kinds & kind))
            continue;
        // A failed probe ends the search instead of trying further rows, so the answer is 0 even
        // if a later row would fit.
        if (r.probe && !(encoder ? mmfw_encoder_exists(r.id, device) : mmfw_decoder_exists(r.id, device)))
            return 0;
        if (name && size)
            std::snprintf(name, size, "%s", r.name);
        return r.id;
    }
    return 0;
}

// The factory of an id the probes know: the codec's name table, given the
// record.
using name_fn = const char* (*)(int, void*);

// Groups ids by codec, since each codec has its own naming function. A table row marked for
// probing needs its id in this list as well; otherwise the null from here makes the probe answer 0
// and the row is never given out.
name_fn encoder_table(int id)
{
    switch (id) {
    case MMFW_ENC_MF_H264_DEVICE: case MMFW_ENC_MF_H264: case MMFW_ENC_V4L2_H264: case MMFW_ENC_VAAPI_H264:
    case MMFW_ENC_OPENH264: case MMFW_ENC_X264:
        return mmfw_h264_encoder_name;
    case MMFW_ENC_MF_H265_DEVICE: case MMFW_ENC_MF_H265: case MMFW_ENC_VAAPI_H265:
        return mmfw_h265_encoder_name;
    case MMFW_ENC_MF_VP8_DEVICE: case MMFW_ENC_MF_VP8: case MMFW_ENC_VAAPI_VP8: case MMFW_ENC_VP8:
        return mmfw_vp8_encoder_name;
    case MMFW_ENC_MF_VP9_DEVICE: case MMFW_ENC_MF_VP9: case MMFW_ENC_VAAPI_VP9: case MMFW_ENC_VP9:
        return mmfw_vp9_encoder_name;
    default:
        return nullptr;
    }
}

// The decoder side of the same rule: an id that is not listed cannot be probed, and
// mmfw_decoder_exists answers 0 for it.
name_fn decoder_table(int id)
{
    switch (id) {
    case MMFW_DEC_V4L2_H264: case MMFW_DEC_VAAPI_H264: case MMFW_DEC_AV_H264: case MMFW_DEC_D3D11_H264:
        return mmfw_h264_decoder_name;
    case MMFW_DEC_V4L2_H265: case MMFW_DEC_VAAPI_H265: case MMFW_DEC_AV_H265: case MMFW_DEC_D3D11_H265:
        return mmfw_h265_decoder_name;
    case MMFW_DEC_VAAPI_VP8: case MMFW_DEC_D3D11_VP8: case MMFW_DEC_VP8:
        return mmfw_vp8_decoder_name;
    case MMFW_DEC_VAAPI_VP9: case MMFW_DEC_D3D11_VP9: case MMFW_DEC_VP9:
        return mmfw_vp9_decoder_name;
    default:
        return nullptr;
    }
}

// Answers 1 if the element can really be created, and then also writes the kind it found into the
// record. On any failure the record's kind keeps its earlier value, so callers read it after a 1.
int probe(name_fn table, int id, void* record, const char* element_name)
{
    if (!table || !record)
        return 0;
    const char* factory = table(id, record);
    if (!factory || !*factory)
        return 0;
    GstElementFactory* f = gst_element_factory_find(factory);
    if (!f)
        return 0;
    // A factory can be registered and still fail to create its element, so finding the factory is
    // not enough.
    GstElement* e = gst_element_factory_create(f, element_name);
    int answer = 0;
    if (e) {
        // Hardware elements carry the word in their class string, as in
        // Codec/Encoder/Video/Hardware; a class without it, or a missing one, counts as software.
        const char* klass = gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS);
        mmfw_codec_write<int32_t>(record, MMFW_CODEC_KIND,
                                  klass && std::strstr(klass, "/Hardware") ? MMFW_CODEC_HARDWARE : MMFW_CODEC_SOFTWARE);
        // A new element holds a floating reference. Sinking it first makes it ours, and the unref
        // then destroys the element.
        gst_object_unref(gst_object_ref_sink(e));
        answer = 1;
    }
    gst_object_unref(f);
    return answer;
}

// A scratch record for the id-and-index probes.
struct scratch {
    uint8_t bytes[MMFW_CODEC_VIDEO_SIZE] = {};
    // The naming functions get a record and not a device index, so the index travels in the
    // record. The kind stays 0 until a probe succeeds.
    explicit scratch(int device)
    {
        mmfw_codec_write<uint32_t>(bytes, MMFW_CODEC_IN_FOURCC, MMFW_FOURCC_NONE);
        mmfw_codec_write<uint32_t>(bytes, MMFW_CODEC_OUT_FOURCC, MMFW_FOURCC_NONE);
        mmfw_codec_write<int32_t>(bytes, MMFW_CODEC_DEVICE, device);
    }
};

// ---------------------------------------------------------------------------
// Maximum modes

struct limit {
    // The rate is in whole frames per second; rounded turns it into a fraction over 1.
    uint32_t width, height, rate;
};

// A square bound treats both orientations alike: 1080x1920 fits wherever 1920x1080 does.
constexpr limit sq(uint32_t side, uint32_t rate) { return {side, side, rate}; }

// The largest modes of one software codec and direction, by CPU class.
struct class_row {
    uint32_t codec;
    int direction;
    int api_a, api_b; // APIs the row answers (api_b -1 for one)
    // Indexed by CPU class 0 to 7, weakest first, and no entry is below the one before it. All
    // eight are needed, as a missing one would be filled with zeros.
    limit by_class[8];
};

// APIs 12 and 22 share the first row: an H264 encoder on a class 4 machine gets 2048x2048 at 60. A
// pair of codec and API without a row falls through to other_api_limit.
const class_row class_rows[] = {
    {2, 1, 12, 22, {sq(1024, 30), sq(1280, 30), sq(1600, 30), sq(2048, 30), sq(2048, 60), sq(2560, 60), sq(3360, 60), sq(3840, 60)}},
    {2, 2, 11, -1, {sq(1600, 30), sq(2048, 30), sq(2048, 60), sq(2560, 60), sq(3360, 60), sq(3840, 60), sq(4096, 60), sq(4096, 60)}},
    {2, 2, 12, -1, {sq(1024, 30), sq(1280, 30), sq(1600, 60), sq(2048, 60), sq(2560, 60), sq(3360, 60), sq(3840, 60), sq(4096, 60)}},
    {3, 1, 23, -1, {sq(960, 30), sq(1024, 30), sq(1280, 30), sq(1600, 30), sq(2048, 30), sq(2048, 60), sq(2560, 60), sq(3360, 60)}},
    {3, 2, 11, -1, {sq(1024, 30), sq(1280, 30), sq(1600, 30), sq(2048, 60), sq(2560, 60), sq(3360, 60), sq(3840, 60), sq(4096, 60)}},
    {4, 1, 24, -1, {sq(1024, 30), sq(1600, 30), sq(2048, 30), sq(2048, 60), sq(2560, 60), sq(3360, 60), sq(3840, 60), sq(4096, 60)}},
    {4, 2, 24, -1, {sq(1024, 30), sq(1600, 30), sq(2048, 60), sq(2560, 60), sq(3360, 60), sq(3840, 60), sq(4096, 60), sq(4096, 60)}},
    {5, 1, 24, -1, {sq(960, 30), sq(1024, 30), sq(1600, 30), sq(2048, 30), sq(2048, 60), sq(2560, 60), sq(3360, 60), sq(3840, 60)}},
    {5, 2, 24, -1, {sq(1024, 30), sq(1600, 30), sq(2048, 30), sq(2048, 60), sq(2560, 60), sq(3360, 60), sq(3840, 60), sq(4096, 60)}},
};

// The software codecs' limits for APIs without a row of their own.
limit other_api_limit(uint32_t codec, int direction, int api)
{
    const limit uhd{3840, 2160, 30}, fhd{1920, 1080, 30};
    bool encoder = direction == 1;
    // API 15 matters for codecs 2 and 3 in both directions, API 16 for encoders alone. An H265
    // decoder on API 16 therefore gets the general 2048x2048 at 30.
    switch (codec) {
    case 2:
        if (api == 15)
            return uhd;
        if (encoder)
            return api == 16 ? fhd : sq(1024, 30);
        return sq(1280, 30);
    case 3:
        if (api == 15)
            return uhd;
        if (encoder)
            return api == 16 ? fhd : sq(1280, 30);
        return sq(2048, 30);
    case 4:
        if (encoder)
            return api == 16 ? fhd : sq(1600, 30);
        return sq(2048, 30);
    // Can stand for VP9 because mmfw_codec_mode_limit lets just H264 to VP9 through to here.
    default: // VP9
        if (encoder)
            return api == 16 ? fhd : sq(1280, 30);
        return sq(1600, 30);
    }
}

limit software_limit(uint32_t codec, int direction, int api)
{
    // The class is used as an array index, so it is held to 0..7; a class of 9 would read the last
    // entry.
    int cpu = std::clamp(mmfw_host_cpu_class(), 0, 7);
    for (const class_row& r : class_rows)
        if (r.codec == codec && r.direction == direction && (api == r.api_a || api == r.api_b))
            return r.by_class[cpu];
    return other_api_limit(codec, direction, api);
}

netvideo_mode rounded(limit l, const uint32_t steps[2])
{
    // Null steps leave the mode as the table gives it.
    netvideo_mode m{l.width, l.height, l.rate, 1};
    return steps ? netvideo_mode_round(m, steps[0], steps[1]) : m;
}

// ---------------------------------------------------------------------------
// Records

struct video_record {
    // Starts zeroed, so a field that a builder does not write reads as 0; the placeholders get
    // their kind 0 this way.
    uint8_t bytes[MMFW_CODEC_VIDEO_SIZE] = {};
};

// Cuts text to MMFW_CODEC_TEXT_SIZE with its terminator, so the field at offset must have that
// much room.
void write_text(void* record, uint64_t offset, const char* text)
{
    std::snprintf(reinterpret_cast<char*>(static_cast<uint8_t*>(record) + offset), MMFW_CODEC_TEXT_SIZE, "%s", text);
}

int64_t codec_parameter(uint32_t codec)
{
    switch (codec) {
    case 2: return 4;
    case 3: return 3;
    default: return 15;
    }
}

// A video record as every builder fills it.
struct video_spec {
    // direction picks which side of the codec is raw, and origin picks the raw format.
    int direction, kind, origin, api, id;
    uint32_t codec;
    uint32_t steps[2];
    // Not owned. publish_video copies it into the record, so a local buffer of the builder is
    // enough as long as it lives through that call.
    const char* display;
    // Some builders leave this empty at first and set it before publishing, since the limit
    // depends on the kind and the API.
    netvideo_mode max;
};

// Writes the record and publishes it; the result is 0 on success, which the builders test for.
int publish_video(const video_spec& s)
{
    video_record r;
    uint32_t codec_fourcc = mmfw_video_codec_fourcc_by_selector(s.codec << 16);
    // System codecs exchange NV12 with the pipeline, library codecs I420.
    uint32_t raw = s.origin == MMFW_ORIGIN_SYSTEM ? fourcc("NV12") : fourcc("I420");
    mmfw_codec_write<int32_t>(r.bytes, MMFW_CODEC_DIRECTION, s.direction);
    mmfw_codec_write<int32_t>(r.bytes, MMFW_CODEC_KIND, s.kind);
    mmfw_codec_write<int32_t>(r.bytes, MMFW_CODEC_ORIGIN, s.origin);
    // An encoder takes raw frames in and gives the codec out, a decoder the other way round. A
    // VA-API H264 encoder reads NV12 to H264, its decoder H264 to NV12.
    mmfw_codec_write<uint32_t>(r.bytes, MMFW_CODEC_IN_FOURCC, s.direction == 1 ? raw : codec_fourcc);
    mmfw_codec_write<uint32_t>(r.bytes, MMFW_CODEC_OUT_FOURCC, s.direction == 1 ? codec_fourcc : raw);
    // Not placed yet; sort_registry writes the real position.
    mmfw_codec_write<int32_t>(r.bytes, MMFW_CODEC_POSITION, -1);
    write_text(r.bytes, MMFW_CODEC_DISPLAY_NAME, s.display);
    mmfw_codec_write<int32_t>(r.bytes, MMFW_CODEC_API, s.api);
    mmfw_codec_write<int32_t>(r.bytes, MMFW_CODEC_IMPL_ID, s.id);
    mmfw_codec_write<int64_t>(r.bytes, MMFW_CODEC_PARAMETER, codec_parameter(s.codec));
    mmfw_codec_write(r.bytes, MMFW_CODEC_MIN_MODE, netvideo_mode_round({64, 64, 1, 1}, s.steps[0], s.steps[1]));
    mmfw_codec_write(r.bytes, MMFW_CODEC_MAX_MODE, s.max);
    mmfw_codec_write<uint32_t>(r.bytes, MMFW_CODEC_STEPS, s.steps[0]);
    // The two steps sit side by side as 32-bit values, hence the offset of 4.
    mmfw_codec_write<uint32_t>(r.bytes, MMFW_CODEC_STEPS + 4, s.steps[1]);
    return netcodec_publish_video(r.bytes, 1);
}

// A software codec of a codec library: published when the id is answered.
int publish_library(int catalogue_class, int level, int direction, uint32_t codec, int api, const uint32_t steps[2])
{
    char name[MMFW_CODEC_TEXT_SIZE] = {};
    uint32_t selector = codec << 16;
    // One call gives both the id and the display name, so name is filled whenever id is not 0.
    int id = direction == 1 ? mmfw_video_encoder_id(selector, api, MMFW_CODEC_SOFTWARE, 0, -1, name, sizeof name)
                            : mmfw_video_decoder_id(selector, api, MMFW_CODEC_SOFTWARE, 0, -1, name, sizeof name);
    // A library that is not installed is no failure: the builder goes on to its next codec, and a
    // nonzero result is left for a publish that failed.
    if (!id)
        return 0;
    video_spec s{direction, MMFW_CODEC_SOFTWARE, MMFW_ORIGIN_LIBRARY, api, id, codec, {steps[0], steps[1]}, name, {}};
    s.max = mmfw_codec_mode_limit(catalogue_class, level, api, steps, MMFW_CODEC_SOFTWARE, direction, selector);
    return publish_video(s);
}

constexpr uint32_t library_steps[2] = {8, 4};
constexpr uint32_t system_steps[2] = {32, 8};

// The four codecs in the order the platform builders publish them.
constexpr uint32_t platform_order[4] = {MMFW_VIDEO_H265, MMFW_VIDEO_H264, MMFW_VIDEO_VP8, MMFW_VIDEO_VP9};

// Gives the compressed side's format, which is the output of an encoder and the input of a
// decoder.
uint32_t codec_fourcc_of(const void* record)
{
    int direction = mmfw_codec_read<int32_t>(record, MMFW_CODEC_DIRECTION);
    return mmfw_codec_read<uint32_t>(record, direction == 1 ? MMFW_CODEC_OUT_FOURCC : MMFW_CODEC_IN_FOURCC);
}

// Ranks by kind, direction and origin; higher sorts first. stepped tells mmfw_codec_video_rank
// whether a codec bonus may be added on top.
uint32_t base_rank(const void* record, bool* stepped)
{
    *stepped = false;
    int kind = mmfw_codec_read<int32_t>(record, MMFW_CODEC_KIND);
    // Placeholder records have kind 0 and get the top rank. The highest real one, a system
    // hardware encoder with its codec bonus, reaches 0x501FFFFD, so placeholders stay at the
    // front.
    if (kind == 0)
        return 0x7FFFFFFF;
    int direction = mmfw_codec_read<int32_t>(record, MMFW_CODEC_DIRECTION);
    uint32_t rank = direction == 1 ? 0x3FFFFFFF : direction == 2 ? 0x1FFFFFFF : 0;
    int origin = mmfw_codec_read<int32_t>(record, MMFW_CODEC_ORIGIN);
    uint32_t add = 0;
    // The steps order system hardware, system software, library hardware, library software. The
    // closest two lie 0x02000000 apart and the largest codec bonus is 0x1FFFFF, so a bonus cannot
    // lift a record over the next step.
    if (origin == MMFW_ORIGIN_SYSTEM)
        add = kind == MMFW_CODEC_HARDWARE ? 0x0FFFFFFF : kind == MMFW_CODEC_SOFTWARE ? 0x07FFFFFF : 0;
    else if (origin == MMFW_ORIGIN_LIBRARY)
        add = kind == MMFW_CODEC_HARDWARE ? 0x03FFFFFF : kind == MMFW_CODEC_SOFTWARE ? 0x01FFFFFF : 0;
    *stepped = add != 0;
    return rank + add;
}

using rank_fn = uint32_t (*)(const void*);

int sort_registry(bool video, uint32_t direction, rank_fn rank)
{
    // Has to match the record type that the getter fills, as the buffers below are sized by it.
    const uint64_t size = video ? MMFW_CODEC_VIDEO_SIZE : MMFW_CODEC_AUDIO_SIZE;
    std::vector<std::vector<uint8_t>> records;
    for (int32_t i = 0;; ++i) {
        std::vector<uint8_t> r(size);
        // Reads indexes from 0 until the getter refuses one, which marks the end of the list.
        int got = video ? netcodec_get_video(i, direction, r.data()) : netcodec_get_audio(i, direction, r.data());
        if (got != 0)
            break;
        records.push_back(std::move(r));
    }
    // Goes after the copying, which needs the records, and before the publishing, which would
    // otherwise add each of them a second time.
    video ? mmfw_codec_video_registry_empty(direction) : mmfw_codec_audio_registry_empty(direction);
    // Equal ranks keep the order in which the builders published them.
    std::stable_sort(records.begin(), records.end(),
                     [rank](const auto& a, const auto& b) { return rank(a.data()) > rank(b.data()); });
    for (size_t i = 0; i < records.size(); ++i) {
        // Positions count from 0 in the sorted order and replace the -1 of the builders.
        mmfw_codec_write<int32_t>(records[i].data(), MMFW_CODEC_POSITION, static_cast<int32_t>(i));
        int r = video ? netcodec_publish_video(records[i].data(), 1) : netcodec_publish_audio(records[i].data(), 1);
        if (r != 0)
            return netresult_failed;
    }
    return 0;
}

} // namespace

uint32_t mmfw_audio_codec_fourcc(unsigned index)
{
    static const uint32_t table[] = {fourcc("lpcm"), fourcc("alaw"), fourcc("ulaw"),
                                     fourcc("OGG "), fourcc("opus"), fourcc("aac ")};
    return index < 6 ? table[index] : MMFW_FOURCC_NONE;
}

// Counts from 1, and its tail differs from the selector order below: 5 is MJPG and 7 is av01 here,
// while selector codec 6 is av01 and 7 is MJPG. The two numberings cannot be swapped.
uint32_t mmfw_video_codec_fourcc(unsigned index)
{
    static const uint32_t table[] = {fourcc("H264"), fourcc("H265"), fourcc("VP8X"), fourcc("VP9X"),
                                     fourcc("MJPG"), fourcc("theo"), fourcc("av01")};
    return index >= 1 && index <= 7 ? table[index - 1] : MMFW_FOURCC_NONE;
}

uint32_t mmfw_video_codec_fourcc_by_selector(uint32_t selector)
{
    static const uint32_t table[] = {fourcc("H264"), fourcc("H265"), fourcc("VP8X"), fourcc("VP9X"),
                                     fourcc("av01"), fourcc("MJPG"), fourcc("theo")};
    uint32_t codec = selector_codec(selector);
    // Selector codecs start at 2, so 3 reads table[1], H265. Values outside 2 to 8 give
    // MMFW_FOURCC_NONE.
    return codec >= 2 && codec <= 8 ? table[codec - 2] : MMFW_FOURCC_NONE;
}

// The unnamed int has no effect on the answer. device matters for rows that are probed, and name
// may be null when the id alone is wanted.
int mmfw_video_encoder_id(uint32_t selector, int api, int kind, int, int device, char* name, uint64_t size)
{
    return choose_id(encoder_rows, true, selector, api, kind, device, name, size);
}

int mmfw_video_decoder_id(uint32_t selector, int api, int kind, int, int device, char* name, uint64_t size)
{
    return choose_id(decoder_rows, false, selector, api, kind, device, name, size);
}

// An id already in the record wins over everything else. Otherwise the codec in flags is added to
// a base for the direction, so a software Opus decoder without an id gives 0x2005.
int mmfw_audio_codec_impl_id(uint32_t flags, const void* record)
{
    if (!record)
        return 0;
    int fixed = mmfw_codec_read<int32_t>(record, MMFW_CODEC_IMPL_ID);
    if (fixed)
        return fixed;
    int direction = mmfw_codec_read<int32_t>(record, MMFW_CODEC_DIRECTION);
    if (direction != 1 && direction != 2)
        return 0;
    int base = direction == 1 ? 0x1000 : 0x2000;
    switch (mmfw_flags_audio_codec(flags)) {
    case MMFW_AUDIO_ALAW: return base + 1;
    case MMFW_AUDIO_MULAW: return base + 2;
    case MMFW_AUDIO_VORBIS: return base + 3;
    case 6: return base + 4; // MPEG audio
    case MMFW_AUDIO_OPUS: {
        int kind = mmfw_codec_read<int32_t>(record, MMFW_CODEC_KIND);
        if (kind == MMFW_CODEC_SOFTWARE)
            return base + 5;
        // Hardware Opus has an id for API 6 alone; other APIs get 0.
        if (kind == MMFW_CODEC_HARDWARE && mmfw_codec_read<int32_t>(record, MMFW_CODEC_API) == 6)
            return base + 6;
        return 0;
    }
    default: return 0;
    }
}

// Returns the record's own id if it has one, else looks it up from the codec in flags and the API,
// kind and device in the record. A probed row makes this create a GStreamer element, so the call
// is not always cheap.
int mmfw_video_codec_impl_id(uint32_t flags, const void* record)
{
    if (!record)
        return 0;
    int fixed = mmfw_codec_read<int32_t>(record, MMFW_CODEC_IMPL_ID);
    if (fixed)
        return fixed;
    int direction = mmfw_codec_read<int32_t>(record, MMFW_CODEC_DIRECTION);
    int api = mmfw_codec_read<int32_t>(record, MMFW_CODEC_API);
    int kind = mmfw_codec_read<int32_t>(record, MMFW_CODEC_KIND);
    int device = mmfw_codec_read<int32_t>(record, MMFW_CODEC_DEVICE);
    if (direction == 1)
        return mmfw_video_encoder_id(flags, api, kind, 0, device, nullptr, 0);
    if (direction == 2)
        return mmfw_video_decoder_id(flags, api, kind, 0, device, nullptr, 0);
    return 0;
}

int mmfw_encoder_probe(int impl_id, void* record) { return probe(encoder_table(impl_id), impl_id, record, "encoder"); }

int mmfw_decoder_probe(int impl_id, void* record) { return probe(decoder_table(impl_id), impl_id, record, "decoder"); }

int mmfw_encoder_exists(int impl_id, int device)
{
    scratch s(device);
    return mmfw_encoder_probe(impl_id, s.bytes);
}

int mmfw_encoder_is_hardware(int impl_id, int device)
{
    scratch s(device);
    // The order counts: the probe writes the kind that the second test reads.
    return mmfw_encoder_probe(impl_id, s.bytes) &&
           mmfw_codec_read<int32_t>(s.bytes, MMFW_CODEC_KIND) == MMFW_CODEC_HARDWARE;
}

int mmfw_decoder_exists(int impl_id, int device)
{
    scratch s(device);
    return mmfw_decoder_probe(impl_id, s.bytes);
}

// Gives the largest mode to offer. The branches go from special to general, so level 2 of class 2
// is settled before the kind is looked at. Class 2 software decoding of H264 with API 11 on a
// class 3 machine gives 2560x2560 at 60, before rounding.
netvideo_mode mmfw_codec_mode_limit(int catalogue_class, int level, int api, const uint32_t steps[2], int kind,
                                    int direction, uint32_t selector)
{
    // Stays in force where no branch applies, such as class 1 with a level other than 2.
    limit l = sq(768, 30);
    uint32_t codec = selector_codec(selector);
    if (catalogue_class == 2 && level == 2) {
        l = sq(1024, 30);
    } else if (catalogue_class == 2 && kind == MMFW_CODEC_HARDWARE) {
        // These are the two Video4Linux2 APIs; CPU classes 0 and 1 get 30 frames per second,
        // higher ones 60.
        if (api == 6 || api == 7)
            l = {1920, 1080, mmfw_host_cpu_class() < 2 ? 30u : 60u};
        else
            l = {3840, 2160, 60};
    } else if (catalogue_class == 2 && kind == MMFW_CODEC_SOFTWARE) {
        if (codec >= MMFW_VIDEO_H264 && codec <= MMFW_VIDEO_VP9)
            l = software_limit(codec, direction, api);
        else if (codec == 7)
            l = sq(1024, 30);
        else
            l = direction == 1 ? sq(1280, 30) : sq(2048, 30);
    } else if (catalogue_class == 1 && level == 2) {
        l = sq(256, 30);
    }
    return rounded(l, steps);
}

// Encoders get 4096 up to class 3, 8192 for classes 4 to 6 and 12288 from 7. Decoders get 4096
// below class 2, 8192 up to class 4 and 0 from 5, which the ranking reads as no cap.
uint32_t mmfw_codec_capability_limit(int direction, int cpu_class)
{
    if (direction == 1)
        return cpu_class < 4 ? 4096 : cpu_class < 7 ? 8192 : 12288;
    return cpu_class < 2 ? 4096 : cpu_class < 5 ? 8192 : 0;
}

uint32_t mmfw_codec_audio_rank(const void* record)
{
    bool stepped;
    return base_rank(record, &stepped);
}

// Adds a codec bonus to the base rank, so codecs of the same kind and origin get an order among
// themselves.
uint32_t mmfw_codec_video_rank(const void* record)
{
    bool stepped;
    uint32_t rank = base_rank(record, &stepped);
    if (!stepped)
        return rank;
    int direction = mmfw_codec_read<int32_t>(record, MMFW_CODEC_DIRECTION);
    uint32_t cap = mmfw_codec_capability_limit(direction, mmfw_host_cpu_class());
    // Encoders count as strong from CPU class 4, decoders from class 2.
    bool strong = cap == 0 || cap >= 8192;
    bool library_weak = mmfw_codec_read<int32_t>(record, MMFW_CODEC_ORIGIN) == MMFW_ORIGIN_LIBRARY && !strong;
    uint32_t f = codec_fourcc_of(record);
    // Weak library codecs rank H264, VP8, H265, VP9, while the others rank H265, VP9, H264, VP8. A
    // software x264 encoder on a class 2 machine gets 0x41FFFFFE plus 0x1FFFFF, which is
    // 0x421FFFFD.
    if (f == fourcc("H264"))
        return rank + (library_weak ? 0x1FFFFF : 0x7FFFF);
    if (f == fourcc("H265"))
        return rank + (library_weak ? 0x7FFFF : 0x1FFFFF);
    if (f == fourcc("VP8X"))
        return rank + (library_weak ? 0xFFFFF : 0x3FFFF);
    if (f == fourcc("VP9X"))
        return rank + (library_weak ? 0x3FFFF : 0xFFFFF);
    return rank;
}

int mmfw_codecs_opus()
{
    uint8_t r[MMFW_CODEC_AUDIO_SIZE] = {};
    for (int direction = 1; direction <= 2; ++direction) {
        // The buffer is shared by both loops, so it is cleared each time to keep fields of the
        // previous record out.
        std::memset(r, 0, sizeof r);
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_DIRECTION, direction);
        mmfw_codec_write<uint32_t>(r, MMFW_CODEC_IN_FOURCC, MMFW_FOURCC_NONE);
        mmfw_codec_write<uint32_t>(r, MMFW_CODEC_OUT_FOURCC, MMFW_FOURCC_NONE);
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_POSITION, -1);
        if (netcodec_publish_audio(r, 1) != 0)
            return netresult_failed;
    }
    const mmfw_audio_format format{48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
    for (int direction = 1; direction <= 2; ++direction) {
        std::memset(r, 0, sizeof r);
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_DIRECTION, direction);
        // Setting a kind separates these records from the placeholders above, whose kind stays 0.
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_KIND, MMFW_CODEC_SOFTWARE);
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_ORIGIN, MMFW_ORIGIN_LIBRARY);
        mmfw_codec_write<uint32_t>(r, MMFW_CODEC_IN_FOURCC, direction == 1 ? fourcc("lpcm") : fourcc("opus"));
        mmfw_codec_write<uint32_t>(r, MMFW_CODEC_OUT_FOURCC, direction == 1 ? fourcc("opus") : fourcc("lpcm"));
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_POSITION, -1);
        write_text(r, MMFW_CODEC_DISPLAY_NAME, "Opus");
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_API, 1);
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_IMPL_ID, direction == 1 ? int{MMFW_ENC_OPUS} : int{MMFW_DEC_OPUS});
        mmfw_codec_write<int64_t>(r, MMFW_CODEC_PARAMETER, 1);
        // Default and maximum are the same format, 48000 Hz stereo with 16-bit samples.
        mmfw_codec_write(r, MMFW_CODEC_AUDIO_DEFAULT, format);
        mmfw_codec_write(r, MMFW_CODEC_AUDIO_MAXIMUM, format);
        if (netcodec_publish_audio(r, 1) != 0)
            return netresult_failed;
    }
    return netresult_ok;
}

int mmfw_codecs_video_placeholders()
{
    for (int direction = 1; direction <= 2; ++direction) {
        // Kind, id and API stay 0, which is what makes base_rank put these records first.
        video_record r;
        mmfw_codec_write<int32_t>(r.bytes, MMFW_CODEC_DIRECTION, direction);
        mmfw_codec_write<uint32_t>(r.bytes, MMFW_CODEC_IN_FOURCC, MMFW_FOURCC_NONE);
        mmfw_codec_write<uint32_t>(r.bytes, MMFW_CODEC_OUT_FOURCC, MMFW_FOURCC_NONE);
        mmfw_codec_write<int32_t>(r.bytes, MMFW_CODEC_POSITION, -1);
        if (netcodec_publish_video(r.bytes, 1) != 0)
            return netresult_failed;
    }
    return netresult_ok;
}

int mmfw_codecs_libvpx_encoders(int catalogue_class, int level)
{
    for (uint32_t codec : {MMFW_VIDEO_VP8, MMFW_VIDEO_VP9})
        if (publish_library(catalogue_class, level, 1, codec, MMFW_CAPI_LIBVPX, library_steps) != 0)
            return netresult_failed;
    return netresult_ok;
}

int mmfw_codecs_platform_encoders(int catalogue_class, int level)
{
    // VA-API: published only where the driver gave GStreamer the factory.
    for (uint32_t codec : platform_order) {
        // The VA-API rows are answered without a look at the machine, so the id alone proves
        // nothing and the probe below is needed.
        int id = mmfw_video_encoder_id(codec << 16, MMFW_CAPI_VAAPI, MMFW_CODEC_HARDWARE, 0, -1, nullptr, 0);
        uint8_t work[MMFW_CODEC_VIDEO_SIZE] = {};
        mmfw_codec_write<int32_t>(work, MMFW_CODEC_DEVICE, -1);
        if (!id || !mmfw_encoder_probe(id, work))
            continue;
        // The kind comes from the probe and not from the request, so the record, its limit and its
        // rank follow what the element says of itself.
        int kind = mmfw_codec_read<int32_t>(work, MMFW_CODEC_KIND);
        video_spec s{1, kind, MMFW_ORIGIN_SYSTEM, MMFW_CAPI_VAAPI, id, codec, {system_steps[0], system_steps[1]},
                     "VA-API", {}};
        s.max = mmfw_codec_mode_limit(catalogue_class, level, MMFW_CAPI_VAAPI, system_steps, kind, 1, codec << 16);
        if (publish_video(s) != 0)
            return netresult_failed;
    }
    // x264 first: the encoder the engine's latency figures are taken with.
    for (int api : {MMFW_CAPI_X264, MMFW_CAPI_OPENH264}) {
        int id = mmfw_video_encoder_id(MMFW_VIDEO_H264 << 16, api, MMFW_CODEC_SOFTWARE, 0, -1, nullptr, 0);
        uint8_t work[MMFW_CODEC_VIDEO_SIZE] = {};
        mmfw_codec_write<int32_t>(work, MMFW_CODEC_DEVICE, -1);
        if (!id || !mmfw_encoder_probe(id, work))
            continue;
        int kind = mmfw_codec_read<int32_t>(work, MMFW_CODEC_KIND);
        char name[MMFW_CODEC_TEXT_SIZE];
        // Repeats the lookup that gave id, this time for the name. It runs after the probe, so
        // name is filled before it is used.
        mmfw_video_encoder_id(MMFW_VIDEO_H264 << 16, api, MMFW_CODEC_SOFTWARE, 0, -1, name, sizeof name);
        video_spec s{1, kind, MMFW_ORIGIN_LIBRARY, api, id, MMFW_VIDEO_H264, {library_steps[0], library_steps[1]},
                     name, {}};
        s.max = mmfw_codec_mode_limit(catalogue_class, level, api, library_steps, kind, 1, MMFW_VIDEO_H264 << 16);
        if (publish_video(s) != 0)
            return netresult_failed;
    }
    return netresult_ok;
}

int mmfw_codecs_software_decoders(int catalogue_class, int level)
{
    const struct {
        uint32_t codec;
        int api;
    } order[] = {{MMFW_VIDEO_VP8, MMFW_CAPI_LIBVPX}, {MMFW_VIDEO_VP9, MMFW_CAPI_LIBVPX}, {MMFW_VIDEO_H264, MMFW_CAPI_LIBAV}};
    // A decoder whose factory is absent is skipped inside publish_library, so the list goes on
    // without it.
    for (const auto& o : order)
        if (publish_library(catalogue_class, level, 2, o.codec, o.api, library_steps) != 0)
            return netresult_failed;
    return netresult_ok;
}

int mmfw_codecs_vaapi_decoders()
{
    int cpu = mmfw_host_cpu_class();
    for (uint32_t codec : platform_order) {
        int id = mmfw_video_decoder_id(codec << 16, MMFW_CAPI_VAAPI, MMFW_CODEC_HARDWARE, 0, -1, nullptr, 0);
        // This check uses a scratch record and drops the kind it finds; the record below is
        // published as hardware regardless.
        if (!id || !mmfw_decoder_exists(id, -1))
            continue;
        uint32_t w, h;
        // w and h have no starting values, so this call has to set both.
        mmfw_vaapi_decoder_limit(static_cast<int>(codec), &w, &h);
        netvideo_mode max{w, h, 60, 1};
        // The weakest CPU class is held to 2048 a side at 30: a driver limit of 4096x2304 becomes
        // 2048x2048, while one of 1920x1088 keeps its size.
        if (cpu == 0)
            max = {std::min(w, 2048u), std::min(h, 2048u), 30, 1};
        video_spec s{2, MMFW_CODEC_HARDWARE, MMFW_ORIGIN_SYSTEM, MMFW_CAPI_VAAPI, id, codec,
                     {system_steps[0], system_steps[1]}, "VA-API", max};
        if (publish_video(s) != 0)
            return netresult_failed;
    }
    return netresult_ok;
}

// Call it after the builders, for one direction at a time; records published later keep position
// -1 until the next sort.
int mmfw_codec_list_sort(uint32_t direction) { return sort_registry(false, direction, mmfw_codec_audio_rank); }

int mmfw_codec_video_list_sort(uint32_t direction) { return sort_registry(true, direction, mmfw_codec_video_rank); }

void mmfw_codec_audio_registry_empty(uint32_t direction)
{
    // Removes the first record until the registry refuses, so an empty list ends the loop at once.
    // The first argument is 0 for audio and 1 for video.
    while (netcodec_remove_first(0, direction) == 0) {
    }
}

void mmfw_codec_video_registry_empty(uint32_t direction)
{
    while (netcodec_remove_first(1, direction) == 0) {
    }
}

// Empties audio and video in both directions, so the builders can publish again without doubling
// records.
void mmfw_codec_catalogue_clear()
{
    mmfw_codec_audio_registry_empty(1);
    mmfw_codec_audio_registry_empty(2);
    mmfw_codec_video_registry_empty(1);
    mmfw_codec_video_registry_empty(2);
}
