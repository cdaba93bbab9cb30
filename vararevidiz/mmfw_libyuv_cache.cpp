/*
 * Converts single raw frames under one lock, keeping a processor and two frame descriptors alive
 * between calls. A conversion checks its arguments, takes the lock, rebuilds the cached objects if
 * the key differs, points the input descriptor at the caller's frame, asks the processor which
 * work buffer will receive the result and points the output descriptor there. That query also runs
 * the counting pass, whose stage total decides between a plain copy and a real run. A result
 * without a copy target stays in processor memory, so a rebuild or free ends its life.
 */
#include "mmfw_libyuv_cache.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The process-wide cache: the processor, its two descriptors and the key
// it was built for.
struct convert_cache {
    std::mutex lock;
    mmfw_libyuv* processor = nullptr;
    mmfw_libyuv_buffer* input = nullptr;
    mmfw_libyuv_buffer* output = nullptr;
    // Atomic because the count is read without taking the lock.
    std::atomic<uint64_t> builds{0};
};

convert_cache& cache()
{
    // Built on first use; the language makes this initialisation thread-safe, so the mutex exists
    // before any caller locks it.
    static convert_cache c;
    return c;
}

// The caller holds the lock. Clearing the processor pointer makes the next key comparison fail,
// which forces a rebuild.
void free_locked(convert_cache& c)
{
    mmfw_libyuv_buffer_free(&c.input);
    mmfw_libyuv_buffer_free(&c.output);
    mmfw_libyuv_destroy(&c.processor);
}

// A null processor never matches, which covers the first call and a cache that was freed. The key
// is read from the processor's own fields, so no second copy has to be kept in step.
bool same_key(const mmfw_libyuv* p, uint32_t in_fourcc, uint32_t out_fourcc, const mmfw_crop& crop,
              const mmfw_size& in, const mmfw_size& out)
{
    return p && p->input_fourcc == in_fourcc && p->output_fourcc == out_fourcc && p->crop.left == crop.left &&
           p->crop.top == crop.top && p->crop.right == crop.right && p->crop.bottom == crop.bottom &&
           p->input_width == in.width && p->input_height == in.height && p->output_width == out.width &&
           p->output_height == out.height;
}

int32_t rotation_of(int32_t orientation)
{
    switch (orientation) {
    case 2: return 90;
    case 3: return 180;
    case 4: return 270;
    default: return 0;
    }
}

} // namespace

int mmfw_libyuv_convert_cached(uint32_t input_fourcc, uint32_t output_fourcc, uint32_t bits_per_pixel,
                               const mmfw_crop* crop, int32_t orientation, const mmfw_size* input_size,
                               const mmfw_size* output_size, const netspan* input_frame, const netspan* copy_to,
                               mmfw_libyuv_result* result)
{
    if (!result)
        return netresult_failed;
    *result = {nullptr, 0};
    if (!input_size || !output_size || !netspan_is_set(input_frame))
        return netresult_failed;
    const uint64_t in_bytes = mmfw_libyuv_build_output_buffer_size(input_fourcc, input_size);
    const uint64_t out_bytes = mmfw_libyuv_build_output_buffer_size(output_fourcc, output_size);
    // A count of 0 means a format without a known layout or an unusable size. Spare bytes are
    // accepted: a 640x480 I420 frame needs 307200 + 153600 = 460800 bytes, and a longer span
    // passes.
    if (in_bytes == 0 || out_bytes == 0 || input_frame->length < in_bytes)
        return netresult_failed;
    if (copy_to && (!copy_to->data || copy_to->length < out_bytes))
        return netresult_failed;
    const mmfw_crop edges = crop ? *crop : mmfw_crop{0, 0, 0, 0};
    const int32_t rotation = rotation_of(orientation);

    convert_cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    if (!same_key(c.processor, input_fourcc, output_fourcc, edges, *input_size, *output_size)) {
        free_locked(c);
        // Both frame sizes are given so that the work memory holds the
        // result whatever bits per pixel the caller names.
        c.processor = mmfw_libyuv_create(output_fourcc, input_fourcc, &edges, bits_per_pixel, input_size, in_bytes,
                                         output_size, out_bytes, nullptr, nullptr);
        c.input = mmfw_libyuv_buffer_alloc(input_fourcc, input_size);
        c.output = mmfw_libyuv_buffer_alloc(output_fourcc, output_size);
        // A partial build is torn down completely; otherwise the next call could match the
        // processor's key and use a missing descriptor.
        if (!c.processor || !c.input || !c.output) {
            free_locked(c);
            return netresult_failed;
        }
        c.builds.fetch_add(1, std::memory_order_relaxed);
    }
    uint8_t* in_memory = static_cast<uint8_t*>(const_cast<void*>(input_frame->data));
    if (mmfw_libyuv_buffer_set(c.input, in_memory, input_fourcc, input_size) != 0)
        return netresult_failed;
    // Must come before stage_total is read, because this call counts the stages for the current
    // rotation.
    uint8_t* out_memory = mmfw_libyuv_get_output_buffer(c.processor, rotation, 0, 0, c.input);
    if (!out_memory || mmfw_libyuv_buffer_set(c.output, out_memory, output_fourcc, output_size) != 0)
        return netresult_failed;
    if (c.processor->stage_total == 0) {
        // Nothing to convert: the result is the input itself, copied so that
        // it lives as long as any other result.
        std::memcpy(out_memory, in_memory, out_bytes);
    } else if (mmfw_libyuv_processing(c.processor, rotation, 0, 0, c.input, c.output) != 0) {
        return netresult_failed;
    }
    if (copy_to) {
        uint8_t* dest = static_cast<uint8_t*>(const_cast<void*>(copy_to->data));
        std::memcpy(dest, out_memory, out_bytes);
        *result = {dest, out_bytes};
    } else {
        *result = {out_memory, out_bytes};
    }
    return netresult_ok;
}

void mmfw_libyuv_convert_cache_free()
{
    convert_cache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    free_locked(c);
}

// Relaxed order is enough for a lone counter that guards no other data.
uint64_t mmfw_libyuv_convert_cache_builds() { return cache().builds.load(std::memory_order_relaxed); }
