// Frame processor: turns one raw video frame into another with libyuv.
//
// A run crops, converts to I420, mirrors, scales, rotates and converts to the
// output format, in that order, skipping the stages a frame does not need.
// A counting pass first works out how many stages apply; intermediate
// results then alternate between two work buffers and the last stage writes
// straight into the caller's output, so a caller may ask beforehand which
// work buffer will hold the result and hand that memory on without a copy.
//
// Layouts are tight: for odd sizes chroma planes are (w + 1) / 2 wide and
// 4:2:0 chroma (h + 1) / 2 high, as libyuv writes them.
//
// No locking: a processor runs on one thread at a time.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>

#include "runtime/netqueue.h"
#include "runtime/netresult.h"

#include "mmfw_types.h" // MMFW_FOURCC_NONE

// Crop edges in pixels. An edge of MMFW_CROP_NONE switches cropping off.
struct mmfw_crop {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
constexpr int32_t MMFW_CROP_NONE = 0x7FFFFFFF;

struct mmfw_size {
    uint32_t width;
    uint32_t height;
};

// One plane of a frame.
struct mmfw_libyuv_plane {
    uint8_t* data;  // first byte of the plane; nullptr when the slot is unused
    int32_t stride; // bytes from one row to the next
};

// Who owns the memory of a frame buffer record.
enum mmfw_libyuv_ownership_e : int32_t {
    mmfw_libyuv_caller = 0,    // a descriptor of the caller's memory; never re-described or freed
    mmfw_libyuv_processor = 1, // allocated and freed by the processor
    mmfw_libyuv_lent = 2,      // lent by the caller as an external work buffer; never freed
};

// One frame in memory.
struct mmfw_libyuv_buffer {
    uint8_t* memory;              // the bytes owned or borrowed; nullptr for a pure descriptor
    mmfw_libyuv_plane planes[4];  // plane slots; those beyond plane_count are cleared
    int32_t plane_count;          // 1 to 3; 0 while undescribed
    uint32_t fourcc;              // MMFW_FOURCC_NONE until described
    uint64_t byte_size;           // bytes at memory (0 for a descriptor)
    uint32_t width;
    uint32_t height;
    int32_t in_use;               // set while it holds a stage result a later stage still reads
    int32_t ownership;            // mmfw_libyuv_ownership_e
};

// The processor. Immutable after creation apart from the per-run counters
// and the work buffers' in-use flags.
struct mmfw_libyuv {
    uint32_t output_fourcc;
    uint32_t input_fourcc;
    mmfw_crop crop;
    int32_t cropped_width;        // input width without the cropped edges (the input width without a crop)
    int32_t cropped_height;
    uint32_t input_width;
    uint32_t input_height;
    uint32_t output_width;        // after rotation
    uint32_t output_height;
    uint64_t input_frame_size;    // bytes; 0 = not given
    uint64_t output_frame_size;   // bytes; 0 = not given
    mmfw_libyuv_buffer* work1;
    mmfw_libyuv_buffer* work2;
    mmfw_libyuv_buffer* sizing;   // a record without memory for the counting pass
    int32_t stage_counter;
    int32_t stage_total;
    int32_t external_buffers;     // 1 when both work buffers are lent by the caller
};

// Byte size of a tightly packed frame of this FourCC and size: 4:2:0 formats
// w·h + 2·⌈w/2⌉·⌈h/2⌉, 4:2:2 planar and semi-planar w·h + 2·⌈w/2⌉·h,
// YUY2 and UYVY 4·⌈w/2⌉·h, 4:4:4 3·w·h, 32-bit RGB 4·w·h. 0 for any other
// FourCC, a null size, or a size whose byte count does not fit 64 bits.
uint64_t mmfw_libyuv_build_output_buffer_size(uint32_t fourcc, const mmfw_size* size);

// Fills planes[0..3] and *plane_count for a tightly packed frame at memory
// (nullptr gives the planes as offsets from 0). Fails for a FourCC
// without a layout (I420, YV12, NV12, NV21, I422, YV16, I444, YV24, NV24,
// NV42, YUY2, UYVY and the eight 32-bit RGB formats have one), a size with a
// zero side or a stride above INT32_MAX; on failure every slot is cleared.
int mmfw_libyuv_get_planes(uint32_t fourcc, const mmfw_size* size, uint8_t* memory, mmfw_libyuv_plane planes[4],
                           int32_t* plane_count);

// Lays the record's planes out over memory as a tight frame of this FourCC
// and size and stores FourCC and size; memory pointer and byte size stay.
// Fails (planes cleared) as mmfw_libyuv_get_planes does.
int mmfw_libyuv_buffer_set(mmfw_libyuv_buffer* record, uint8_t* memory, uint32_t fourcc, const mmfw_size* size);

// A descriptor record for a frame the caller points the planes of: the given
// FourCC and size, in use, ownership caller, no memory. nullptr when memory
// runs out. Free it with mmfw_libyuv_buffer_free.
mmfw_libyuv_buffer* mmfw_libyuv_buffer_alloc(uint32_t fourcc, const mmfw_size* size);

// Frees a record (and its memory when the processor owns it) and clears *record.
void mmfw_libyuv_buffer_free(mmfw_libyuv_buffer** record);

// A new processor, or nullptr when a size has a zero side, the crop is
// active (some edge non-zero, none MMFW_CROP_NONE) with a negative edge or
// edges that leave no picture, or memory runs out. With both external
// buffers set (netspan_is_set) the work buffers borrow them; otherwise the
// processor allocates two zeroed, 4096-byte-aligned buffers large enough for
// any stage: max(larger frame by pixel count × bits ÷ 8, both frame sizes,
// I420 of either size).
mmfw_libyuv* mmfw_libyuv_create(uint32_t output_fourcc, uint32_t input_fourcc, const mmfw_crop* crop,
                                uint32_t bits_per_pixel, const mmfw_size* input_size, uint64_t input_frame_size,
                                const mmfw_size* output_size, uint64_t output_frame_size, const netspan* external1,
                                const netspan* external2);

// Frees the processor and what it owns and clears *processor; null is a no-op.
void mmfw_libyuv_destroy(mmfw_libyuv** processor);

// Runs the stages for one frame. rotation is 0, 90, 180 or 270 degrees
// clockwise; reserved is ignored; mirror non-zero mirrors left to right
// before scaling. Without an output record only the counting pass runs.
// With no stage to run (same format and size, nothing else asked) nothing is
// written: the caller passes such a frame on itself. Fails for a
// null processor or input, an input or output record whose FourCC or size is
// not the processor's, another rotation, a stage that finds no plane it
// needs or no free work buffer large enough, or a libyuv error (the output
// may then be partly written; the work buffers are free again).
int mmfw_libyuv_processing(mmfw_libyuv* processor, int32_t rotation, int32_t reserved, int32_t mirror,
                           mmfw_libyuv_buffer* input, mmfw_libyuv_buffer* output);

// The memory of the work buffer in which a run with these arguments leaves
// its result when the caller passes that memory as the output; it is never
// the buffer the last stage reads. nullptr when the counting pass fails.
uint8_t* mmfw_libyuv_get_output_buffer(mmfw_libyuv* processor, int32_t rotation, int32_t reserved, int32_t mirror,
                                       mmfw_libyuv_buffer* input);
