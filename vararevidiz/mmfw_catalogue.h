// The codec catalogue: every audio and video encoder and decoder this
// machine can use, one codec descriptor each (mmfw_codec.h), published into
// the core's four codec registries; the largest mode each may be offered
// for; the order of each registry; the implementation-id choice and the
// probes that find out whether GStreamer can make an implementation here.
//
// Builders and sorts run on the thread that starts or stops the media
// services; the registries guard their own tables. The choice functions are
// pure; the probes make and release one GStreamer element and may run on
// any thread once GStreamer is initialised.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>

#include "runtime/netmedia.h"
#include "runtime/netresult.h"

// Descriptor fields besides those of mmfw_codec.h.
constexpr uint64_t MMFW_CODEC_ORIGIN = 8;         // int32: 0 none, 1 system codec service, 2 codec library
constexpr uint64_t MMFW_CODEC_POSITION = 20;      // int32: -1 as built, the registry index after sorting
constexpr uint64_t MMFW_CODEC_DISPLAY_NAME = 280; // text of 256 characters
constexpr uint64_t MMFW_CODEC_PARAMETER = 808;    // int64: 1 Opus, 4 H.264, 3 H.265, 15 VP8 and VP9
constexpr uint64_t MMFW_CODEC_AUDIO_DEFAULT = 824; // 12-byte audio format
constexpr uint64_t MMFW_CODEC_AUDIO_MAXIMUM = 836; // 12-byte audio format
constexpr uint64_t MMFW_CODEC_MIN_MODE = 824;     // netvideo_mode
constexpr uint64_t MMFW_CODEC_MAX_MODE = 840;     // netvideo_mode
constexpr uint64_t MMFW_CODEC_STEPS = 904;        // u32 width step, u32 height step

// Codec kinds and origins.
constexpr int MMFW_CODEC_SOFTWARE = 1;
constexpr int MMFW_CODEC_HARDWARE = 2;
constexpr int MMFW_ORIGIN_SYSTEM = 1;
constexpr int MMFW_ORIGIN_LIBRARY = 2;

// Codec APIs of video records (besides the back-end numbers of mmfw_types.h).
constexpr int MMFW_CAPI_ELEMENT = 1;
constexpr int MMFW_CAPI_VAAPI = 3;
constexpr int MMFW_CAPI_LIBAV = 11;
constexpr int MMFW_CAPI_OPENH264 = 12;
constexpr int MMFW_CAPI_X264 = 22;
constexpr int MMFW_CAPI_LIBVPX = 24;

// FourCC tables; every other input gives 'NONE'.
// Audio codec index 0-5: 'lpcm', 'alaw', 'ulaw', 'OGG ', 'opus', 'aac '.
uint32_t mmfw_audio_codec_fourcc(unsigned index);
// Video codec index 1-7: 'H264', 'H265', 'VP8X', 'VP9X', 'MJPG', 'theo', 'av01'.
uint32_t mmfw_video_codec_fourcc(unsigned index);
// Codec selector (the video codec in bits 16-23: 2 H.264 ... 6 AV1, 7 MJPEG, 8 Theora).
uint32_t mmfw_video_codec_fourcc_by_selector(uint32_t selector);

// Implementation id of a video encoder or decoder for the codec of the
// selector, the API and the kind (1 software, 2 hardware); 0 for none. The
// rows that depend on a factory answer only when it can be made (device is
// the device index handed to the probe, -1 for none). With an id and a
// buffer, the display name is written into it (cut to size).
int mmfw_video_encoder_id(uint32_t selector, int api, int kind, int unused, int device, char* name, uint64_t size);
int mmfw_video_decoder_id(uint32_t selector, int api, int kind, int unused, int device, char* name, uint64_t size);

// The implementation id of a codec record for the media flags: the record's
// fixed id when not 0, else chosen by codec, direction, kind and API.
int mmfw_audio_codec_impl_id(uint32_t flags, const void* record);
int mmfw_video_codec_impl_id(uint32_t flags, const void* record);

// Probes: 1 when the factory of the id can be made here (as an element named
// "encoder" or "decoder"), with the record's kind set to 2 when its klass
// says "/Hardware", else 1; 0 for an unknown id or a factory GStreamer
// cannot make (the kind untouched). Device-numbered names take the record's
// device index.
int mmfw_encoder_probe(int impl_id, void* record);
int mmfw_decoder_probe(int impl_id, void* record);
// The probes on a scratch record holding the device index.
int mmfw_encoder_exists(int impl_id, int device);
int mmfw_encoder_is_hardware(int impl_id, int device);
int mmfw_decoder_exists(int impl_id, int device);

// Maximum modes.

// The largest mode a record may be offered for, rounded to the steps
// {width, height}: by catalogue class (1 or 2) and level, API, kind,
// direction and codec selector, and for software codecs by the processor
// class (mmfw_host_cpu_class).
netvideo_mode mmfw_codec_mode_limit(int catalogue_class, int level, int api, const uint32_t steps[2], int kind,
                                    int direction, uint32_t selector);

// The dimension a processor of this class handles in that direction; 0 for
// no limit.
uint32_t mmfw_codec_capability_limit(int direction, int cpu_class);

// Ranks: higher first; the placeholder (kind 0) highest.
uint32_t mmfw_codec_audio_rank(const void* record);
uint32_t mmfw_codec_video_rank(const void* record);

// Builders: each publishes with the numbering flag 1 and fails at the
// first failed publish.

// The two audio placeholders, the Opus encoder and the Opus decoder.
int mmfw_codecs_opus();
// The encoder and decoder placeholders of the video registries.
int mmfw_codecs_video_placeholders();
// libvpx VP8 and VP9 encoders, when their factories exist.
int mmfw_codecs_libvpx_encoders(int catalogue_class, int level);
// The platform's H.264 encoders and hardware encoders: VA-API encoders
// (H.265, H.264, VP8, VP9) when their factories exist, then x264 and
// OpenH264.
int mmfw_codecs_platform_encoders(int catalogue_class, int level);
// libvpx VP8 and VP9 and libav H.264 decoders, when their factories exist.
int mmfw_codecs_software_decoders(int catalogue_class, int level);
// VA-API decoders (H.265, H.264, VP8, VP9) when their factories exist,
// limited to what the driver decodes.
int mmfw_codecs_vaapi_decoders();

// Sorts the audio or the video registry of one direction by rank, keeping
// the order of equal ranks, and writes each record's index into its
// position field. Fails when a record cannot be read or republished.
int mmfw_codec_list_sort(uint32_t direction);
int mmfw_codec_video_list_sort(uint32_t direction);

// Removes every record of one registry.
void mmfw_codec_audio_registry_empty(uint32_t direction);
void mmfw_codec_video_registry_empty(uint32_t direction);
// Empties the audio encoder, audio decoder, video encoder and video decoder
// registries, in that order.
void mmfw_codec_catalogue_clear();
