// Element builders for the pipelines: crop, scaler, raw video parser, live
// rate, colour conversion, video sink, audio conversion; the back-end
// choices the application stores at start-up.
//
// Every builder makes a top-level wrapper (no owner, position 0) through
// mmfw_element_create, whose configure step adds the role's presets, then
// adds what follows from its arguments. A branch of the wrong kind gets the
// factory "unknown", so the builder returns null.
#pragma once

#include <cstdint>

struct mmfw_element;

// The int32 stored in the replace-mode blob registry under key and the
// eight upper-case hex digits of index; 0 when the entry is missing,
// deleted or empty.
int32_t mmfw_store_get_backend(const char* key, uint32_t index);

// The feature flags stored under "frmwrk.vid.ftrs" for a video back-end;
// 0x80000000 when the entry is missing, empty or not exactly 4 bytes.
int32_t mmfw_store_get_video_features(uint32_t backend);

constexpr int32_t MMFW_FEATURES_UNSET = static_cast<int32_t>(0x80000000u);

// Crop transform (0x8004) cutting crop = {left, top, right, bottom} pixels.
// Back-end 1: int "left"... each only when not 0; 13: the same as uint;
// 2 (GL mixer): its sink pad is requested at once and gets "crop_left",
// "crop_right", "crop_top", "crop_bottom", the element "background" 3.
mmfw_element* mmfw_video_crop_create(uint32_t flags, const char* caps, int backend, int index, const int32_t crop[4]);

// Scaler (0x8003) with a capsfilter for the output size (a pair of
// {width, height}, or null) and FourCC ('NONE' for any) in the back-end's
// memory.
mmfw_element* mmfw_video_scale_create(uint32_t flags, int backend, const uint32_t size[2], uint32_t fourcc,
                                      int index);

// The scaler's output caps text into text (size bytes); empty when neither
// a size nor a FourCC is given.
void mmfw_scaler_caps_text(int backend, const uint32_t size[2], uint32_t fourcc, char* text, uint64_t size_bytes);

// Raw video parser (0x7001) for bare frames of frame_size {width, height} in
// the given FourCC, announced as video_format {width, height, rate
// numerator, rate denominator}.
mmfw_element* mmfw_raw_video_parser_create(uint32_t flags, const char* caps, int index, const uint32_t frame_size[2],
                                           const uint32_t video_format[4], uint32_t fourcc);

// Live-rate limiter (0x8009, the "liverate" element) between two rates
// {numerator, denominator}; a missing or invalid rate is 0/1.
mmfw_element* mmfw_video_live_rate_create(uint32_t flags, int index, const uint32_t min_rate[2],
                                          const uint32_t max_rate[2]);

// Colour converter (0x800A) named "video_color_convert/<name part>"
// ("conversion" by default) with the given caps.
mmfw_element* mmfw_video_color_convert_create(uint32_t flags, const char* caps, const char* name_part, int backend,
                                              int index);

// The video sink of a back-end (1 autovideosink, 2 glimagesinkelement,
// 9 ximagesink, 10 xvimagesink, ...), with its presets by sink id.
mmfw_element* mmfw_video_sink_create(int backend);

// The sink id a video back-end's sink gets; 0 for none.
int mmfw_video_sink_id(int backend);

// Audio converter (0x3001) and resampler (0x3002) of an audio branch.
mmfw_element* mmfw_audio_convert_create(uint32_t flags, const char* name_part, int index);
mmfw_element* mmfw_audio_resample_create(uint32_t flags, const char* name_part, int index);

// FourCC letters, low byte first, ended by a space or the fourth letter.
void mmfw_fourcc_text(uint32_t fourcc, char out[5]);

// GPU memory kinds in the order the pipelines try them: OpenGL, VA-API,
// Direct3D 11, Vulkan.
constexpr int MMFW_MEMORY_KINDS[4] = {2, 3, 19, 5};

// The caps feature name of a back-end's memory ("GLMemory", "VASurface",
// "VulkanImage", "D3D11Memory"); null for system memory.
const char* mmfw_memory_feature(int backend);
