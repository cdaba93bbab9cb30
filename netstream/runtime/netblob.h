// Named blob and codec registries, and the video-mode helpers they share with
// the codec catalogue and the session engine.
//
// A blob registry is a process-wide store of small named byte values that
// components publish at start-up and others read back by position in name
// order. Entry names are a text ("synchro.ip") or a text followed by "%08X"
// of an index, so one family sorts by index. The codec registries are four
// insert-only blob registries holding codec descriptors (888-byte audio,
// 912-byte video records) for audio encoders, audio decoders, video encoders
// and video decoders.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct nettable;

struct netblob_registry {
    uint32_t replace; // 1: storing a name removes an existing entry first; 0: a taken name fails
    nettable* table;  // entries by name; collector on the default scheduler
};

// A new registry (replace 0 or 1), or nullptr when the table cannot be made
// (the default scheduler must exist).
netblob_registry* netblob_registry_create(uint32_t replace);

// Destroys the table (waiting for its collector), frees the registry and
// clears *registry. Nothing happens for nullptr.
void netblob_registry_destroy(netblob_registry** registry);

// Stores size bytes under text (index 0xFFFFFFFF) or "%s%08X" of text and
// index. In replace mode an entry of that name goes first. 0 stored; -1 for
// a missing argument, a taken name (live or being deleted) or no memory.
// size 0 stores an empty value.
int netblob_put(netblob_registry* registry, const char* text, uint32_t index, uint32_t value, const void* bytes,
                uint64_t size);

// Copies the n-th live entry in name order (from 0) into out when its size
// equals size: 0. A size that differs copies nothing: 1. -1 for n < 0, fewer
// than n + 1 entries or a missing argument.
int netblob_get(netblob_registry* registry, int32_t n, void* out, uint64_t size);

// Like netblob_get, also giving the entry's value word (nullptr to skip).
int netblob_get_value(netblob_registry* registry, int32_t n, void* out, uint64_t size, uint32_t* value);

// Overwrites the bytes of the n-th live entry in name order when its size
// equals size: 0. A size that differs writes nothing: 1. -1 for n < 0, fewer
// than n + 1 entries or a missing argument. Readers of the entry at the same
// time may see part of the old bytes and part of the new.
int netblob_write(netblob_registry* registry, int32_t n, const void* bytes, uint64_t size);

// Reads the live entry named text (index 0xFFFFFFFF) or "%s%08X" of text and
// index: *size = its byte size, and its first min(size, room) bytes are
// copied into out. 0 found; 1 no live entry of that name; -1 for a missing
// argument.
int netblob_read(netblob_registry* registry, const char* text, uint32_t index, void* out, uint64_t room,
                 uint64_t* size);

// Live entries (0 for nullptr).
uint32_t netblob_count(const netblob_registry* registry);

// Codec registries.

constexpr uint64_t NETCODEC_AUDIO_SIZE = 888;
constexpr uint64_t NETCODEC_VIDEO_SIZE = 912;
constexpr uint32_t NETCODEC_ENCODER = 1;
constexpr uint32_t NETCODEC_DECODER = 2;

// Creates the four codec registries. 0; -1 when they exist already or one
// cannot be made (those made are destroyed again).
int netcodec_registries_init();

// Destroys the four registries. Nothing happens when they do not exist.
void netcodec_registries_term();

// Publishes a descriptor under "audio.enc.%08X" / "audio.dec.%08X" (by the
// descriptor's first word, the direction) with the registry's live count;
// flag 0 adds 0x80000000 so such entries sort after every flag-1 entry.
// 0 stored; -1 for another direction, missing registries or a taken name.
int netcodec_publish_audio(const void* descriptor, int flag);
// The same for 912-byte video descriptors ("video.enc.%08X", "video.dec.%08X").
int netcodec_publish_video(const void* descriptor, int flag);

// Copies the n-th live descriptor (name order, from 0) of that direction.
// 0; -1 for a direction other than 1 or 2, n < 0, missing registries, no
// such entry or an entry of another size.
int netcodec_get_audio(int32_t n, uint32_t direction, void* out);
int netcodec_get_video(int32_t n, uint32_t direction, void* out);

// Removes the first live descriptor (name order) of the audio (video 0) or
// video (video 1) registry of that direction; its name is free again at
// once. 0 removed; 1 the registry is empty; -1 for a bad direction or
// missing registries.
int netcodec_remove_first(int video, uint32_t direction);

// Number of audio descriptors of that direction whose kind (second word) is
// not 0, the placeholder; 0 for a bad direction, missing registries or any
// failed read.
uint64_t netcodec_audio_count_available(uint32_t direction);

// 0 when both evaluated video modes of the descriptor are complete (no field
// 0 or all ones) and equal; 1 otherwise (also for nullptr).
int netcodec_video_modes_differ(const void* descriptor);

// Byte offsets of the two evaluated video modes inside a video descriptor.
constexpr uint64_t NETCODEC_VIDEO_EVAL_MODE1_OFFSET = 872;
constexpr uint64_t NETCODEC_VIDEO_EVAL_MODE2_OFFSET = 888;

// Video modes.

struct netvideo_mode {
    uint32_t width;
    uint32_t height;
    uint32_t rate_num; // frame-rate numerator
    uint32_t rate_den; // frame-rate denominator
};

bool netvideo_mode_equals(netvideo_mode a, netvideo_mode b);

// Rounds width (and height) to a multiple of its step: down when the
// remainder is below step / 2, else up. A step of 0 or 1, or a field of 0,
// leaves the field as it is.
netvideo_mode netvideo_mode_round(netvideo_mode mode, uint32_t width_step, uint32_t height_step);

// Audio sample formats.

constexpr uint16_t NETAUDIO_ORDER_LE = 0x4C45; // 'LE', little-endian samples
constexpr uint16_t NETAUDIO_ORDER_BE = 0x4245; // 'BE', big-endian samples

// One audio sample format; all zero is no format. Read S16LE@48000:2 for
// signed 16-bit little-endian samples at 48000 Hz on two channels.
struct netaudio_format {
    uint32_t rate;       // samples per second
    uint8_t channels;    // number of channels
    uint8_t bits;        // bits per sample
    uint16_t order;      // NETAUDIO_ORDER_LE or _BE for samples above 8 bits; 0 when not given
    uint8_t letter;      // 'S' signed, 'U' unsigned integer, 'F' floating point; 0 when not given
    uint8_t reserved[3]; // zero
};
static_assert(sizeof(netaudio_format) == 12, "netaudio_format layout");

// Rate, channels and bits all non-zero, rate not 0xFFFFFFFF, channels and
// bits not 255.
constexpr bool netaudio_format_valid(const netaudio_format& f)
{
    return f.rate != 0 && f.rate != 0xFFFFFFFFu && f.channels != 0 && f.channels != 255 && f.bits != 0 &&
           f.bits != 255;
}

// Bits per pixel of a FourCC (first letter in the least significant byte);
// 0 for formats the core does not know.
uint32_t netfourcc_bits_per_pixel(uint32_t fourcc);

// The FourCC of four letters, first in the least significant byte.
constexpr uint32_t netfourcc(const char (&s)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
