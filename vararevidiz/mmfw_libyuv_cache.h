// One-shot conversion of single raw frames through one process-wide frame
// processor, kept between calls and rebuilt only when the formats, sizes or
// crop change (rotation and bits per pixel do not rebuild it).
//
// Conversions are serialised by a lock: the engine's control handler calls
// in from several threads at once. The processor owns its work memory; it
// never borrows the providers' external buffers, which their libyuv elements
// may be writing.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>

#include "mmfw_libyuv.h"
#include "runtime/netresult.h"

// Where a conversion left its result.
struct mmfw_libyuv_result {
    const uint8_t* address; // the converted frame
    uint64_t size;          // its bytes
};

// Converts one tightly packed frame (input_frame: {bytes, address}).
// orientation 2, 3, 4 rotates by 90, 180, 270 degrees clockwise, any other
// value not at all; output_size is the size after rotation.
//
// With copy_to set, the result is copied there before the lock is left and
// *result points at copy_to->data; that is the form for callers that may run
// beside others. Without it, *result points into the cache's own memory,
// which the next conversion from any thread overwrites.
//
// Fails (result zeroed) for a null argument, an input frame
// shorter than its format and size need, a copy_to too small for the result,
// a processor that cannot be made for these formats, sizes and crop, or a
// failed run.
int mmfw_libyuv_convert_cached(uint32_t input_fourcc, uint32_t output_fourcc, uint32_t bits_per_pixel,
                               const mmfw_crop* crop, int32_t orientation, const mmfw_size* input_size,
                               const mmfw_size* output_size, const netspan* input_frame, const netspan* copy_to,
                               mmfw_libyuv_result* result);

// Frees the cached processor and its descriptors (the engine's stop). The
// next conversion builds a new one.
void mmfw_libyuv_convert_cache_free();

// How many processors the cache has built since the process started; lets a
// caller see whether a conversion reused the cached one.
uint64_t mmfw_libyuv_convert_cache_builds();
