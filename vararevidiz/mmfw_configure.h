// The configure step every new element wrapper passes through, and the
// presets it gives each role.
//
// Presets are not set on the element: they are appended to the wrapper's
// property lists and applied when the element is added to its pipeline, so a
// caller may still replace one by adding a property of the same name. Three
// things act at once: a capsfilter's caps, an appsrc's callbacks and caps,
// and the live flag of a PipeWire capture source. Enumerations and flags are
// given as plain integers.
#pragma once

#include <cstdint>

struct mmfw_element;

// Runs the role's preset: first an encoder's caps text, then a capsfilter
// companion for a caps text (not for capsfilters and appsrcs), then the
// role's table. 0; -1 to fail the creation.
int mmfw_element_configure(mmfw_element* wrapper, uint32_t flags);

// Two live queues behind a tee, for branches index and index + 1.
int mmfw_tee_add_live_queues(mmfw_element* tee, uint32_t flags);

int mmfw_transform_configure(mmfw_element* wrapper);
int mmfw_muxer_configure(mmfw_element* wrapper, uint32_t flags);
int mmfw_sink_configure(mmfw_element* wrapper, uint32_t flags);

// A companion parser of wrapper: role 11, same flags and index, instance
// name "<owner>/parser", the given factory, element id and position, caps
// text or null. Null when it cannot be made.
mmfw_element* mmfw_parser_companion(mmfw_element* owner, const char* factory, int element_id, int position,
                                    const char* caps);

// Encoder and decoder presets.

int mmfw_encoder_configure(mmfw_element* wrapper, uint32_t flags);
int mmfw_h264_encoder_configure(mmfw_element* wrapper);
int mmfw_h265_encoder_configure(mmfw_element* wrapper);
int mmfw_vp8_encoder_configure(mmfw_element* wrapper);
int mmfw_vp9_encoder_configure(mmfw_element* wrapper);
// Writes the H.264 profile caps into the wrapper's caps text. 0; -1 for an
// id without a row.
int mmfw_h264_encoder_caps(mmfw_element* wrapper);
int mmfw_decoder_configure(mmfw_element* wrapper, uint32_t flags);
int mmfw_h264_decoder_configure(mmfw_element* wrapper);
int mmfw_h265_decoder_configure(mmfw_element* wrapper);

// The key-frame interval of an encoder, group_length[0] frames per group.
// 0; -1 for a wrapper that is not an encoder or an id without a row.
int mmfw_element_preset_keyframe_interval(mmfw_element* wrapper, const uint32_t* group_length);

// Queues the bit rate (bits per second) of an encoder in its own unit.
// 0; -1 when the wrapper is not an encoder, the rate is 0 or the id or codec
// has no row.
int mmfw_element_preset_bitrate(mmfw_element* wrapper, uint64_t bitrate);

// Sets the bit rate of the running encoder at once, in the same units.
int mmfw_element_set_bitrate(mmfw_element* wrapper, uint64_t bitrate);
