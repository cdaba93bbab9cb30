// The configure step every new element wrapper passes through, and the
// presets it gives each role (the encoders' and decoders' are in
// mmfw_codec_presets.h).
//
// Presets are not set on the element: they are appended to the wrapper's
// property lists and applied when the element is added to its pipeline, so a
// caller may still replace one by adding a property of the same name. Three
// things act at once: a capsfilter's caps, an appsrc's callbacks and caps,
// and the live flag of a PipeWire capture source. Enumerations and flags are
// given as plain integers.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct mmfw_element;

// Runs the role's preset: first an encoder's caps text, then a capsfilter
// companion for a caps text (not for capsfilters and appsrcs), then the
// role's table. Its failure fails the creation.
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
