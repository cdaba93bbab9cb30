// A tightly packed frame in guarded memory with its descriptor, and a
// processor that frees itself: what the frame-processor tests, the
// converter tests and the fuzz target share.
#pragma once

#include <memory>

#include "mmfw_libyuv.h"
#include "runtime/netmedia.h"
#include "tests/guard_pages.h"

// Ties the lifetime of processors and test frames to C++ scope, so a test that returns early still
// releases them. The deleter passes the address of its own parameter, because the destroy call
// takes a pointer to the pointer; unique_ptr skips it for null.
struct processor_deleter {
    void operator()(mmfw_libyuv* p) const { mmfw_libyuv_destroy(&p); }
};
using processor_ptr = std::unique_ptr<mmfw_libyuv, processor_deleter>;

struct test_frame {
    test_frame(uint32_t fourcc, mmfw_size size)
        : size(size), mem(mmfw_libyuv_build_output_buffer_size(fourcc, &size)),
          desc(mmfw_libyuv_buffer_alloc(fourcc, &size))
    {
        // Runs after both initializers, since it needs the block and the descriptor; &size here is
        // the constructor's parameter, not the member.
        mmfw_libyuv_buffer_set(desc, mem.data(), fourcc, &size);
    }
    // The descriptor goes first; mem is destroyed after this body.
    ~test_frame() { mmfw_libyuv_buffer_free(&desc); }
    // A copy would free the same descriptor twice.
    test_frame(const test_frame&) = delete;
    test_frame& operator=(const test_frame&) = delete;

    uint8_t* plane(int i) const { return desc->planes[i].data; }
    int stride(int i) const { return desc->planes[i].stride; }
    bool same_bytes(const test_frame& o) const
    {
        // The size test keeps memcmp inside the shorter block; format and dimensions are not
        // compared.
        return mem.size() == o.mem.size() && std::memcmp(mem.data(), o.mem.data(), mem.size()) == 0;
    }

    mmfw_size size;
    guarded_block mem;
    mmfw_libyuv_buffer* desc;
};

// Formats go output first, but sizes go input first.
inline processor_ptr make_processor(uint32_t out, uint32_t in, mmfw_size in_size, mmfw_size out_size,
                                    mmfw_crop crop = {0, 0, 0, 0}, const netspan* ext1 = nullptr,
                                    const netspan* ext2 = nullptr, uint32_t bits = 32)
{
    return processor_ptr(mmfw_libyuv_create(out, in, &crop, bits, &in_size, 0, &out_size, 0, ext1, ext2));
}
