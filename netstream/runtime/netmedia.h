// Media types the layers share: the codec registries, video modes, audio
// sample formats and FourCC helpers.
//
// The codec registries are four insert-only blob registries
// (runtime/netblob.h) holding codec descriptors (888-byte audio, 912-byte
// video records) for audio encoders, audio decoders, video encoders and
// video decoders. Video modes, audio formats and FourCCs are the plain
// values the codec catalogue, the media framework and the session engine
// pass between them.
#pragma once

#include <cstdint>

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

// Live descriptors of the audio (video 0) or video (video 1) registry of
// that direction; 0 for a bad direction or missing registries.
uint32_t netcodec_count(int video, uint32_t direction);

// Overwrites the n-th live video descriptor of that direction with the 912
// bytes at descriptor. 0; -1 for a bad direction, missing registries or no
// such entry.
int netcodec_write_video(int32_t n, uint32_t direction, const void* descriptor);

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
