// Links between neighbouring wrappers, caps tests, memory transfers between
// back-ends and the merging of like neighbours.
//
// These run on the thread that builds the pipeline before it leaves NULL;
// the demuxer link also runs inside the demuxer's pad-added callback on its
// streaming thread. Caps, pad references and features made for a test are
// released before returning.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
// A question answers 1 yes, 0 no, or netresult_failed.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct mmfw_element;

// Links upstream's output to downstream's input: a new request pad of a tee,
// a compatible request pad of a muxer, the current (or a compatible) pad of
// a demuxer, else the elements' own pads. Fails for a missing wrapper or a
// link that cannot be made (a tee's new pad is released again then).
int mmfw_element_link(mmfw_element* upstream, mmfw_element* downstream);

// 1 when upstream's output caps can intersect downstream's input caps (with
// the caps features text applied to downstream's, when not null or empty),
// 0 when not, netresult_failed for a missing wrapper or caps that cannot be
// found.
int mmfw_element_can_link(mmfw_element* upstream, mmfw_element* downstream, const void* unused,
                          const char* features);

// 1 when the wrapper's caps on that side (1 source, 0 sink) are ANY, 0
// other caps, netresult_failed none.
int mmfw_element_caps_is_any(mmfw_element* wrapper, int direction);

// 1 when one structure of the wrapper's caps on that side carries the ANY
// caps feature, 0 when none does, netresult_failed when no caps are found.
int mmfw_element_caps_has_any_feature(mmfw_element* wrapper, int direction);

// 1 when the caps on that side intersect text (with ", format=(string)X" of
// the FourCC unless 'NONE'), 0 when not, netresult_failed when no caps are
// found or the text does not parse.
int mmfw_element_accepts_format(mmfw_element* wrapper, int direction, const char* text, uint32_t fourcc);

// The upload or download element that bridges upstream's and downstream's
// memory back-ends (Vulkan first, then OpenGL, then Direct3D 11), named
// "<upstream>/<kind>/branch_<index>"; null when the two link as they are,
// caps are missing, no rule applies or it cannot be made.
mmfw_element* mmfw_memory_transfer_create(mmfw_element* upstream, mmfw_element* downstream);

// One wrapper that replaces two like neighbours: the first's numbers and
// names, the caps joined (the second's structure name, fields and features,
// then the first's fields the second lacks), and the first's then the
// second's element properties. The caller destroys the two. Null when a caps
// text does not parse, the join is empty or the wrapper cannot be made.
mmfw_element* mmfw_element_merge(mmfw_element* first, mmfw_element* second);
