// The codec catalogue's descriptor records as the element layer reads them.
//
// A codec descriptor is a flat record of fixed size: 888 bytes for audio,
// 912 for video. An encoder or decoder wrapper keeps a copy of the record
// the provider gives it, which is the descriptor followed by 32 bytes of the
// provider's request (920 bytes for audio, 944 for video). Fields are read
// and written by byte offset, little-endian, through the helpers below.
#pragma once

#include <cstdint>
#include <cstring>
#include "runtime/netbytes.h"

constexpr uint64_t MMFW_CODEC_AUDIO_SIZE = 888;
constexpr uint64_t MMFW_CODEC_VIDEO_SIZE = 912;
constexpr uint64_t MMFW_CODEC_AUDIO_RECORD_SIZE = 920; // descriptor + request tail
constexpr uint64_t MMFW_CODEC_VIDEO_RECORD_SIZE = 944;

// Field offsets shared by audio and video descriptors.
constexpr uint64_t MMFW_CODEC_DIRECTION = 0;     // int32: 1 encoder, 2 decoder
constexpr uint64_t MMFW_CODEC_KIND = 4;          // int32: 0 not usable, 1 software, 2 hardware
constexpr uint64_t MMFW_CODEC_API_CLASS = 8;     // int32: 1 or 2
constexpr uint64_t MMFW_CODEC_IN_FOURCC = 12;    // u32
constexpr uint64_t MMFW_CODEC_OUT_FOURCC = 16;   // u32
constexpr uint64_t MMFW_CODEC_DEVICE = 20;       // int32: device index, -1 none
constexpr uint64_t MMFW_CODEC_IMPL_NAME = 24;    // text of 256 characters
constexpr uint64_t MMFW_CODEC_FACTORY = 536;     // factory-name buffer of 256 characters
constexpr uint64_t MMFW_CODEC_API = 792;         // int32: back-end number, 1 a software GStreamer element
constexpr uint64_t MMFW_CODEC_IMPL_ID = 800;     // int32: fixed implementation id, 0 none
constexpr uint64_t MMFW_CODEC_TEXT_SIZE = 256;

// Video descriptor fields.
constexpr uint64_t MMFW_CODEC_PROFILES = 808;          // u64: bit 1 baseline, bit 2 main, bit 4 high
constexpr uint64_t MMFW_CODEC_ENTROPY = 816;           // u64: bit 1 CABAC
constexpr uint64_t MMFW_CODEC_PROFILES_OVERRIDE = 856; // u64, used when not zero
constexpr uint64_t MMFW_CODEC_ENTROPY_OVERRIDE = 864;  // u64, used when not zero

// The provider's request that follows a video descriptor in a 944-byte record.
constexpr uint64_t MMFW_CODEC_REQ_PROFILE = 912; // u64: 2 baseline, 4 main, 16 high
constexpr uint64_t MMFW_CODEC_REQ_ENTROPY = 920; // byte: bit 1 CABAC wanted

// Profile and entropy bits.
constexpr uint64_t MMFW_PROFILE_BASELINE = 2;
constexpr uint64_t MMFW_PROFILE_MAIN = 4;
constexpr uint64_t MMFW_PROFILE_HIGH = 16;
constexpr uint64_t MMFW_ENTROPY_CABAC = 2;

template <typename T>
inline T mmfw_codec_read(const void* record, uint64_t offset)
{
    return netbytes_read<T>(record, offset);
}

template <typename T>
inline void mmfw_codec_write(void* record, uint64_t offset, T v)
{
    netbytes_write(record, offset, v);
}

// The descriptor's factory-name buffer (256 characters).
inline char* mmfw_codec_factory_buffer(void* record)
{
    return reinterpret_cast<char*>(static_cast<uint8_t*>(record) + MMFW_CODEC_FACTORY);
}
