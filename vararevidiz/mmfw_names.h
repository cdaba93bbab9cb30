// Factory-name tables: role, element id, media flags and back-end numbers to
// the GStreamer factory to instantiate and the instance name in a pipeline.
//
// Pure look-ups: no state, no locks, no allocation. The codec functions that
// format a name write it into the 256-character factory-name buffer of the
// codec descriptor they are given and return that buffer, so two threads
// must not ask for names of the same descriptor at once. A factory the
// tables do not know is "unknown" (instance names: "unknown_shield"); making
// an element of that name fails, which callers report as their own failure.
#pragma once

#include <cstdint>

#include "mmfw_types.h"

// Instance name of an element of this role, element id and media flags.
const char* mmfw_element_role_name(int role, int element_id, uint32_t flags);

// Factory of the roles that need no codec descriptor (sources, queues, tee,
// transforms, timestamp overlay, capsfilter, parsers, payloaders, muxers,
// demuxers, preview sinks, appsink, pipeline); "unknown" elsewhere.
const char* mmfw_element_factory_name(int role, int element_id, uint32_t flags, int audio_api, int video_api);

// Factory of a video transform or memory transfer on a back-end.
const char* mmfw_transform_factory_name(int transform_id, int video_api);

// Encoder (role 9) or decoder (role 10) factory of an implementation id for
// the codec of the flags. descriptor may be null where the row needs none;
// the result is a constant or the descriptor's factory-name buffer.
const char* mmfw_codec_factory_name(int role, int impl_id, uint32_t flags, void* descriptor);

// Per-codec tables (implementation id, descriptor or null).
const char* mmfw_h264_encoder_name(int impl_id, void* descriptor);
const char* mmfw_h265_encoder_name(int impl_id, void* descriptor);
const char* mmfw_vp8_encoder_name(int impl_id, void* descriptor);
const char* mmfw_vp9_encoder_name(int impl_id, void* descriptor);
const char* mmfw_h264_decoder_name(int impl_id, void* descriptor);
const char* mmfw_h265_decoder_name(int impl_id, void* descriptor);
const char* mmfw_vp8_decoder_name(int impl_id, void* descriptor);
const char* mmfw_vp9_decoder_name(int impl_id, void* descriptor);

// Android MediaCodec names: "amcvidenc-<implementation name>" when GStreamer
// has that factory, else "unknown", written into the descriptor's buffer.
// "unknown" (a constant) without a descriptor.
const char* mmfw_amc_encoder_name(void* descriptor);
const char* mmfw_amc_decoder_name(void* descriptor);

// Caps names of a branch: media type ("audio", "video", "image") and subtype
// ("x-raw", "x-h264", ...); null when the flags name none.
const char* mmfw_media_type_name(uint32_t flags);
const char* mmfw_media_subtype_name(uint32_t flags);

// The parser factory of a branch: muxed by container ("tsparse",
// "matroskaparse"), Opus audio "opusparse", video the given codec parser
// (null: none); "unknown" otherwise.
const char* mmfw_parser_factory_name(uint32_t flags, const char* video_parser);

// Formats an instance name into a 1024-character field, cut to 1023
// characters (a long owner name cuts the end, never overruns).
void mmfw_name_format(char (&out)[MMFW_TEXT_SIZE], const char* format, ...) __attribute__((format(printf, 2, 3)));

// Audio and video capture-source factories. Video source kind: 0 capture,
// 1 test, 2 appsrc.
const char* mmfw_audio_source_factory(int audio_api, int test);
const char* mmfw_video_source_factory(int video_api, int source_kind);
