// Encoder and decoder presets: the properties that make each implementation
// encode or decode live media with low latency, their companion parsers,
// the H.264 profile caps, and the key-frame and bit-rate settings. Like
// every preset they are queued on the wrapper's property lists
// (mmfw_configure.h) and keyed by the wrapper's implementation id
// (mmfw_encoder_id, mmfw_decoder_id).
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct mmfw_element;

// The role presets of an encoder and a decoder, by the codec of the flags,
// and the per-codec tables they run. Fails for an implementation id without
// a row or a preset that cannot be queued.
int mmfw_encoder_configure(mmfw_element* wrapper, uint32_t flags);
int mmfw_h264_encoder_configure(mmfw_element* wrapper);
int mmfw_h265_encoder_configure(mmfw_element* wrapper);
int mmfw_vp8_encoder_configure(mmfw_element* wrapper);
int mmfw_vp9_encoder_configure(mmfw_element* wrapper);
// Writes the H.264 profile caps into the wrapper's caps text. Fails for an
// id without a row.
int mmfw_h264_encoder_caps(mmfw_element* wrapper);
int mmfw_decoder_configure(mmfw_element* wrapper, uint32_t flags);
int mmfw_h264_decoder_configure(mmfw_element* wrapper);
int mmfw_h265_decoder_configure(mmfw_element* wrapper);

// The key-frame interval of an encoder, group_length[0] frames per group.
// Fails for a wrapper that is not an encoder or an id without a row.
int mmfw_element_preset_keyframe_interval(mmfw_element* wrapper, const uint32_t* group_length);

// Queues the bit rate (bits per second) of an encoder in its own unit.
// Fails when the wrapper is not an encoder, the rate is 0 or the id or codec
// has no row.
int mmfw_element_preset_bitrate(mmfw_element* wrapper, uint64_t bitrate);

// Sets the bit rate of the running encoder at once, in the same units.
int mmfw_element_set_bitrate(mmfw_element* wrapper, uint64_t bitrate);
