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

#include "mmfw_codec.h"
#include "mmfw_configure.h"
#include "mmfw_element.h"
#include "mmfw_names.h"
#include "platform/host.h"

// GLib's quark table leaves an unreachable block behind when it grows; only
// allocations made in library constructors are forgiven, which needs full
// allocation stacks.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

constexpr size_t HEADER = 22;

mmfw_element* pipeline()
{
    static mmfw_element* p = [] {
        gst_init(nullptr, nullptr);
        return mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0);
    }();
    return p;
}

template <typename T>
T read(const uint8_t* data, size_t at)
{
    T v;
    std::memcpy(&v, data + at, sizeof v);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mmfw_element* pipe = pipeline();
    if (size < HEADER || !pipe)
        return 0;
    const uint8_t mode = data[0];
    const bool video = mode & 1, decoder = mode & 2, real = mode & 4;
    const uint32_t flags = read<uint32_t>(data, 1);
    const int32_t id = read<int32_t>(data, 5);
    mmfw_host_set_processors(data[9]);
    const uint32_t group = read<uint32_t>(data, 10);
    const uint64_t bitrate = read<uint64_t>(data, 14);

    uint8_t record[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
    const size_t room = video ? MMFW_CODEC_VIDEO_RECORD_SIZE : MMFW_CODEC_AUDIO_RECORD_SIZE;
    std::memcpy(record, data + HEADER, size - HEADER < room ? size - HEADER : room);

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
