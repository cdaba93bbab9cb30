// links: vararevidiz
// Codec descriptors as the codec-table file brings them into the registries:
// arbitrary 888-byte (audio) and 912-byte (video) records with arbitrary
// media flags and implementation ids go through the factory-name tables and
// the encoder and decoder wrapper creation with their presets, and the
// wrapper joins and leaves a pipeline so that every pending property meets
// the element.
//
// Input: byte 0 bit 0 video (else audio), bit 1 decoder (else encoder),
// bit 2 the table's own factory when installed (else a stand-in element, so
// that presets of implementations this machine lacks run too); u32 media
// flags; int32 implementation id; byte processor count (0: the machine's);
// u32 key-frame group; u64 bit rate; then the descriptor bytes, which fill
// a zeroed 920- or 944-byte record (descriptor and the provider's request).
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <vector>

#include "mmfw_catalogue.h"
#include "mmfw_codec.h"
#include "mmfw_codec_presets.h"
#include "mmfw_element.h"
#include "mmfw_init.h"
#include "mmfw_names.h"
#include "platform/host.h"
#include "runtime/netbytes.h"
#include "runtime/netruntime.h"

// GLib's quark table leaves an unreachable block behind when it grows; only
// allocations made in library constructors are forgiven, which needs full
// allocation stacks.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:g_intern_string\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

constexpr size_t HEADER = 22;

using record_bytes = std::vector<uint8_t>;

// This machine's catalogue, one list per registry (audio encoders, audio
// decoders, video encoders, video decoders).
std::vector<record_bytes> catalogue[4];

void snapshot_catalogue()
{
    for (int k = 0; k < 4; ++k) {
        bool video = k >= 2;
        uint32_t direction = 1 + (k & 1);
        for (int32_t i = 0;; ++i) {
            record_bytes r(video ? MMFW_CODEC_VIDEO_SIZE : MMFW_CODEC_AUDIO_SIZE);
            if ((video ? netcodec_get_video(i, direction, r.data()) : netcodec_get_audio(i, direction, r.data())) != 0)
                break;
            catalogue[k].push_back(r);
        }
    }
}

// The registry of the record's direction refilled with the catalogue and the
// record (published with flag 0), sorted and checked.
void sort_beside_catalogue(const uint8_t* record, bool video)
{
    uint32_t direction = mmfw_codec_read<uint32_t>(record, MMFW_CODEC_DIRECTION);
    if (direction != 1 && direction != 2)
        return;
    const auto& base = catalogue[(video ? 2 : 0) + (direction - 1)];
    if (video)
        mmfw_codec_video_registry_empty(direction);
    else
        mmfw_codec_audio_registry_empty(direction);
    for (const record_bytes& r : base)
        if ((video ? netcodec_publish_video(r.data(), 1) : netcodec_publish_audio(r.data(), 1)) != 0)
            __builtin_trap();
    if ((video ? netcodec_publish_video(record, 0) : netcodec_publish_audio(record, 0)) != 0)
        __builtin_trap();
    if ((video ? mmfw_codec_video_list_sort(direction) : mmfw_codec_list_sort(direction)) != 0)
        __builtin_trap();
    uint32_t previous = 0xFFFFFFFFu;
    size_t n = 0;
    for (;; ++n) {
        record_bytes r(video ? MMFW_CODEC_VIDEO_SIZE : MMFW_CODEC_AUDIO_SIZE);
        if ((video ? netcodec_get_video(static_cast<int32_t>(n), direction, r.data())
                   : netcodec_get_audio(static_cast<int32_t>(n), direction, r.data())) != 0)
            break;
        uint32_t rank = video ? mmfw_codec_video_rank(r.data()) : mmfw_codec_audio_rank(r.data());
        if (mmfw_codec_read<int32_t>(r.data(), MMFW_CODEC_POSITION) != static_cast<int32_t>(n) || rank > previous)
            __builtin_trap();
        previous = rank;
    }
    if (n != base.size() + 1)
        __builtin_trap(); // nothing lost, nothing doubled
}

mmfw_element* pipeline()
{
    static mmfw_element* p = [] {
        if (netruntime_init(0) != 0 || mmfw_init(2, 0) != 0)
            __builtin_trap();
        snapshot_catalogue();
        return mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0);
    }();
    return p;
}

} // namespace

// Start-up (GStreamer and its plug-ins) runs before the first input: it is
// no input's time, and on a busy machine it outlasts the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    pipeline();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mmfw_element* pipe = pipeline();
    if (size < HEADER || !pipe)
        return 0;
    const uint8_t mode = data[0];
    const bool video = mode & 1, decoder = mode & 2, real = mode & 4;
    const uint32_t flags = netbytes_read<uint32_t>(data, 1);
    const int32_t id = netbytes_read<int32_t>(data, 5);
    mmfw_host_set_processors(data[9]);
    const uint32_t group = netbytes_read<uint32_t>(data, 10);
    const uint64_t bitrate = netbytes_read<uint64_t>(data, 14);

    uint8_t record[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
    const size_t room = video ? MMFW_CODEC_VIDEO_RECORD_SIZE : MMFW_CODEC_AUDIO_RECORD_SIZE;
    std::memcpy(record, data + HEADER, size - HEADER < room ? size - HEADER : room);

    int chosen = video ? mmfw_video_codec_impl_id(flags, record) : mmfw_audio_codec_impl_id(flags, record);
    int fixed = mmfw_codec_read<int32_t>(record, MMFW_CODEC_IMPL_ID);
    if (fixed && chosen != fixed)
        __builtin_trap(); // a fixed id is never replaced
    sort_beside_catalogue(record, video);

    const int role = decoder ? MMFW_ROLE_DECODER : MMFW_ROLE_ENCODER;
    const char* factory = mmfw_codec_factory_name(role, id, flags, record);
    if (std::strlen(factory) >= MMFW_CODEC_TEXT_SIZE)
        __builtin_trap(); // every name fits the descriptor's buffer
    GstElementFactory* found = real ? gst_element_factory_find(factory) : nullptr;
    if (found)
        gst_object_unref(found);
    mmfw_element* w = mmfw_element_create(nullptr, role, id, flags, 1, found ? factory : "identity",
                                          mmfw_element_role_name(role, id, flags), nullptr, 0, nullptr,
                                          video ? nullptr : record, video ? record : nullptr, 0, 1);
    if (w) {
        mmfw_h264_encoder_caps(w);
        mmfw_element_preset_keyframe_interval(w, &group);
        mmfw_element_preset_bitrate(w, bitrate);
        if (mmfw_pipeline_add_element(pipe, w) == 0)
            mmfw_element_set_bitrate(w, bitrate);
        mmfw_element_destroy(&w);
    }
    mmfw_host_set_processors(0);
    return 0;
}
