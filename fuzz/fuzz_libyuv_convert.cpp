// links: vararevidiz
// One-shot conversions as the application asks for them: a conversion
// request (flags, input FourCC, output FourCC, crop, orientation, input and
// output size, as in the control call) followed by the frame's bytes. Any
// formats, sizes, crops and bytes must be refused or converted without a
// read or write outside the frames, which end at guard pages because libyuv
// itself is not sanitized. The same request also runs through a processor
// of its own, with or without lent work buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mmfw_libyuv_cache.h"
#include "tests/libyuv_frame.h"

namespace {

#pragma pack(push, 1)
struct request {
    uint32_t flags; // bit 0: repeat the bytes to a whole frame; bit 1: mirror; bit 2: lend work buffers;
                    // bit 3: lend them one byte short; bit 4: copy the result out
    uint32_t input_fourcc;
    uint32_t output_fourcc;
    int32_t crop[4];
    int32_t orientation;
    uint32_t input_size[2];
    uint32_t output_size[2];
};
#pragma pack(pop)

const uint32_t kFourccs[] = {
    netfourcc("I420"), netfourcc("YV12"), netfourcc("NV12"), netfourcc("NV21"), netfourcc("I422"),
    netfourcc("YV16"), netfourcc("I444"), netfourcc("YV24"), netfourcc("NV24"), netfourcc("NV42"),
    netfourcc("YUY2"), netfourcc("UYVY"), netfourcc("RGBA"), netfourcc("BGRA"), netfourcc("ARGB"),
    netfourcc("ABGR"), netfourcc("RGBx"), netfourcc("BGRx"), netfourcc("xRGB"), netfourcc("xBGR"),
    netfourcc("NV16"), netfourcc("MJPG"),
};

// Small values pick a known format so that the fuzzer reaches the stages;
// anything else is taken as it is.
uint32_t fourcc_of(uint32_t v)
{
    return v < 256 ? kFourccs[v % (sizeof kFourccs / sizeof kFourccs[0])] : v;
}

// Sides beyond what a test frame should allocate are folded down, except
// those above INT32_MAX, which must be refused as they are.
mmfw_size size_of(const uint32_t v[2])
{
    mmfw_size s = {v[0], v[1]};
    if (s.width > INT32_MAX || s.height > INT32_MAX)
        return s;
    if (uint64_t{s.width} * s.height > (1u << 16)) {
        s.width %= 257;
        s.height %= 257;
    }
    return s;
}

void fill_frame(guarded_block& frame, const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < frame.size(); ++i)
        frame.data()[i] = n ? bytes[i % n] : 0;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < sizeof(request))
        return 0;
    request r;
    std::memcpy(&r, data, sizeof r);
    const uint8_t* bytes = data + sizeof r;
    const size_t n = size - sizeof r;
    const uint32_t in_fourcc = fourcc_of(r.input_fourcc), out_fourcc = fourcc_of(r.output_fourcc);
    const mmfw_size in_size = size_of(r.input_size), out_size = size_of(r.output_size);
    const mmfw_crop crop = {r.crop[0], r.crop[1], r.crop[2], r.crop[3]};
    const uint64_t in_bytes = mmfw_libyuv_build_output_buffer_size(in_fourcc, &in_size);
    const uint64_t out_bytes = mmfw_libyuv_build_output_buffer_size(out_fourcc, &out_size);
    const size_t frame_bytes = (r.flags & 1) && in_bytes ? in_bytes : n;
    if (frame_bytes == 0 || frame_bytes > (1u << 20))
        return 0;
    guarded_block frame(frame_bytes);
    fill_frame(frame, bytes, n);

    // Through the cache.
    const netspan input = {frame.size(), frame.data()};
    std::unique_ptr<guarded_block> dest;
    netspan copy_to = {0, nullptr};
    if ((r.flags & 16) && out_bytes && out_bytes <= (1u << 20)) {
        dest = std::make_unique<guarded_block>(out_bytes);
        copy_to = {dest->size(), dest->data()};
    }
    mmfw_libyuv_result result{};
    const int rc = mmfw_libyuv_convert_cached(in_fourcc, out_fourcc, 32, &crop, r.orientation, &in_size, &out_size,
                                              &input, dest ? &copy_to : nullptr, &result);
    if (rc == 0) {
        check(result.address && result.size == out_bytes);
        check(frame.size() >= in_bytes);
        volatile uint8_t sink = result.address[0] ^ result.address[result.size - 1];
        (void)sink;
    } else {
        check(!result.address && result.size == 0);
    }

    // Through a processor of its own, writing into a guarded frame.
    if (in_bytes == 0 || out_bytes == 0 || frame.size() < in_bytes || out_bytes > (1u << 20))
        return 0;
    const int32_t rotation = (r.orientation & 3) * 90;
    std::unique_ptr<guarded_block> lend1, lend2;
    netspan ext1 = {0, nullptr}, ext2 = {0, nullptr};
    if (r.flags & 4) {
        mmfw_size bigger = in_size.width * uint64_t{in_size.height} > out_size.width * uint64_t{out_size.height}
                               ? in_size
                               : out_size;
        uint64_t need = mmfw_libyuv_build_output_buffer_size(netfourcc("I420"), &bigger);
        need = need > out_bytes ? need : out_bytes;
        need = need > in_bytes ? need : in_bytes;
        if (r.flags & 8)
            need -= 1;
        if (need == 0 || need > (1u << 21))
            return 0;
        lend1 = std::make_unique<guarded_block>(need);
        lend2 = std::make_unique<guarded_block>(need);
        ext1 = {need, lend1->data()};
        ext2 = {need, lend2->data()};
    }
    processor_ptr p = make_processor(out_fourcc, in_fourcc, in_size, out_size, crop, &ext1, &ext2, 12);
    if (!p)
        return 0;
    mmfw_libyuv_buffer* in = mmfw_libyuv_buffer_alloc(in_fourcc, &in_size);
    check(in != nullptr);
    if (mmfw_libyuv_buffer_set(in, frame.data(), in_fourcc, &in_size) != 0) {
        // A format with a size but no plane layout (NV16): nothing to run.
        mmfw_libyuv_buffer_free(&in);
        return 0;
    }
    test_frame out(out_fourcc, out_size);
    const int32_t mirror = (r.flags >> 1) & 1;
    uint8_t* predicted = mmfw_libyuv_get_output_buffer(p.get(), rotation, 0, mirror, in);
    check(predicted == p->work1->memory || predicted == p->work2->memory);
    if (out.desc->plane_count > 0 && mmfw_libyuv_processing(p.get(), rotation, 0, mirror, in, out.desc) == 0)
        check(p->stage_counter == p->stage_total);
    check(p->work1->in_use == 0 && p->work2->in_use == 0);
    mmfw_libyuv_buffer_free(&in);
    return 0;
}
