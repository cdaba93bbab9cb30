// Device records: what discovery announces on the device signal, and what
// the source registry hands the source builders for test and virtual
// sources.
//
// One layout with three tails: audio (devices and test sources), video
// (capture devices and displays) and virtual video. The offsets are fixed:
// engine code reads records of other components by them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mmfw_source.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

// The device signal and its events.
constexpr const char* MMFW_DEVICE_SIGNAL = "D32875A981327316FB362453AC876437";
constexpr uint32_t MMFW_EVENT_AUDIO_ADDED = 0x5B00;
constexpr uint32_t MMFW_EVENT_AUDIO_REMOVED = 0x5B01;
constexpr uint32_t MMFW_EVENT_VIDEO_ADDED = 0x5B02;
constexpr uint32_t MMFW_EVENT_VIDEO_REMOVED = 0x5B03;
constexpr uint32_t MMFW_EVENT_DISPLAY_ADDED = 0x5B04;
constexpr uint32_t MMFW_EVENT_DISPLAY_REMOVED = 0x5B05;

// Record flags.
constexpr uint32_t MMFW_DEVICE_NO_TIMESTAMP = 0x1; // builders leave "do-timestamp" out
constexpr uint32_t MMFW_DEVICE_DEFAULT = 0x2;
constexpr uint32_t MMFW_DEVICE_LOOPBACK = 0x4;

// Crop edge not set.
constexpr int64_t MMFW_CROP_UNSET = INT64_MIN;

#pragma pack(push, 4)
// A fixed text: value word, length, up to 1024 bytes (no terminator needed).
struct mmfw_text_block {
    uint32_t value;
    uint32_t reserved;
    uint64_t length;
    char text[1024];
};

struct alignas(8) mmfw_device_record {
    int32_t fd;              // -1; a virtual PipeWire source's stream
    netxid id;               // the source id
    int32_t reserved0;
    uint64_t block_size;     // appsrc "blocksize" of a virtual source; 0 none
    uint32_t fourcc;         // 'NONE' but for displays and virtual sources
    uint32_t reserved1;
    mmfw_text_block name;    // display name
    mmfw_text_block device;  // device text: audio device id, PipeWire path, X display name
    uint32_t flags;          // MMFW_DEVICE_*
    int32_t reserved2;
    int32_t api;             // mmfw_audio_api or mmfw_video_api
    union {
        struct {
            mmfw_audio_format format;
            int32_t index;         // -1; the wave of a test source
            int32_t reserved;
            union {
                GstDevice* object; // valid during the emit only
                double frequency;  // tone of a test source
            };
        } audio;
        struct {
            netvideo_mode mode;    // current mode
            int32_t reserved;
            int32_t index;         // pattern of a test source, monitor index, -1 none
            int32_t reserved2;
            uint64_t device;       // GstDevice of a capture device, monitor handle of a display
            int64_t crop[4];       // start x, end x, start y, end y (displays)
            double scale;          // displays: 1.0
        } video;
        struct {
            netvideo_mode mode;    // current mode
            int32_t reserved;
            netvideo_mode first;   // first mode
            netvideo_mode third;   // third mode
        } virt;
    };
};
#pragma pack(pop)
static_assert(alignof(mmfw_device_record) == 8);

static_assert(offsetof(mmfw_device_record, id) == 4);
static_assert(offsetof(mmfw_device_record, block_size) == 144);
static_assert(offsetof(mmfw_device_record, fourcc) == 152);
static_assert(offsetof(mmfw_device_record, name) == 160);
static_assert(offsetof(mmfw_device_record, device) + offsetof(mmfw_text_block, length) == 1208);
static_assert(offsetof(mmfw_device_record, flags) == 2240);
static_assert(offsetof(mmfw_device_record, api) == 2248);
static_assert(offsetof(mmfw_device_record, audio.format) == 2252);
static_assert(offsetof(mmfw_device_record, audio.index) == 2264);
static_assert(offsetof(mmfw_device_record, audio.object) == 2272);
static_assert(offsetof(mmfw_device_record, video.index) == 2272);
static_assert(offsetof(mmfw_device_record, video.device) == 2280);
static_assert(offsetof(mmfw_device_record, video.crop) == 2288);
static_assert(offsetof(mmfw_device_record, video.scale) == 2320);
static_assert(offsetof(mmfw_device_record, virt.first) == 2272);
static_assert(offsetof(mmfw_device_record, virt.third) == 2288);
static_assert(sizeof(mmfw_device_record) == 2328);

// Record sizes by form.
constexpr uint64_t MMFW_DEVICE_AUDIO_SIZE = 2280;
constexpr uint64_t MMFW_DEVICE_VIDEO_SIZE = 2288;
constexpr uint64_t MMFW_DEVICE_DISPLAY_SIZE = 2328;

// A record with fd -1, FourCC 'NONE', index -1, crop unset and scale 1.0
// (the video fields; audio records set their index again).
void mmfw_device_record_init(mmfw_device_record* record);

// Copies text (cut to 1024 bytes) into a text block with its value word.
void mmfw_text_block_set(mmfw_text_block* block, const char* text, uint32_t value);

// The text of a block as a NUL-terminated copy in out (1025 bytes).
void mmfw_text_block_get(const mmfw_text_block* block, char (&out)[1025]);
