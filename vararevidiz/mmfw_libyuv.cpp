/*
 * Takes a video frame from one pixel format and size to another by a chain of libyuv calls, with
 * I420 as the common form in between. A run is first planned as a list of stages and then carried
 * out: each stage reads the frame the previous one left and writes into a free one of two work
 * buffers, and the last writes into the caller's output. Buffer records describe planes over
 * memory and say who owns it, which decides what is freed. Counters, sizing record and in-use
 * marks live in the processor, so it serves one run at a time.
 */
#include "mmfw_libyuv.h"

#include <cstdlib>
#include <cstring>

#include <libyuv.h>

#include "runtime/netmedia.h"
#include "runtime/netmem.h"

namespace {

constexpr uint32_t kI420 = netfourcc("I420");
constexpr uint32_t kYV12 = netfourcc("YV12");
constexpr uint32_t kNV12 = netfourcc("NV12");
constexpr uint32_t kNV21 = netfourcc("NV21");
constexpr uint32_t kI422 = netfourcc("I422");
constexpr uint32_t kYV16 = netfourcc("YV16");
constexpr uint32_t kNV16 = netfourcc("NV16");
constexpr uint32_t kNV61 = netfourcc("NV61");
constexpr uint32_t kI444 = netfourcc("I444");
constexpr uint32_t kYV24 = netfourcc("YV24");
constexpr uint32_t kNV24 = netfourcc("NV24");
constexpr uint32_t kNV42 = netfourcc("NV42");
constexpr uint32_t kYUY2 = netfourcc("YUY2");
constexpr uint32_t kUYVY = netfourcc("UYVY");
constexpr uint32_t kRGBA = netfourcc("RGBA");
constexpr uint32_t kBGRA = netfourcc("BGRA");
constexpr uint32_t kARGB = netfourcc("ARGB");
constexpr uint32_t kABGR = netfourcc("ABGR");
constexpr uint32_t kRGBx = netfourcc("RGBx");
constexpr uint32_t kBGRx = netfourcc("BGRx");
constexpr uint32_t kxRGB = netfourcc("xRGB");
constexpr uint32_t kxBGR = netfourcc("xBGR");

// std::aligned_alloc wants a size that is a multiple of the alignment, so block sizes are rounded
// up to this step as well.
constexpr size_t kWorkAlign = 4096;
constexpr int32_t kMaxScaleSource = 32768;

enum class stage_kind { crop, to_i420, mirror, scale, rotate, to_nv12, output };

// One stage of a run: what it does and what it produces.
struct stage {
    stage_kind kind;
    uint32_t fourcc;
    mmfw_size size;
};

// A plan needs at most six: crop or to_i420, then mirror, scale, rotate, to_nv12 and output.
// plan_stages writes without a bounds check, so a new kind of stage must still fit.
constexpr int kMaxStages = 7;

bool is_rgb32(uint32_t f)
{
    return f == kRGBA || f == kBGRA || f == kARGB || f == kABGR || f == kRGBx || f == kBGRx || f == kxRGB ||
           f == kxBGR;
}

// Both the size and the pointer of a lent buffer are given.
bool span_set(const netspan* s) { return s && s->length != 0 && s->data != nullptr; }

// False when the product does not fit in 64 bits; out then holds a wrapped value that must not be
// used.
bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Chroma columns or rows for v luma ones: 5 gives 3, 4 gives 2. Widening comes before the
// addition, so the largest 32-bit value does not wrap to 0.
uint64_t half_up(uint32_t v) { return (static_cast<uint64_t>(v) + 1) / 2; }

// One edge set to MMFW_CROP_NONE switches the whole crop off, whatever the others hold. Four zero
// edges count as no crop too, which saves an I420 input the extra stage.
bool crop_active(const mmfw_crop& c)
{
    if (c.left == MMFW_CROP_NONE || c.top == MMFW_CROP_NONE || c.right == MMFW_CROP_NONE ||
        c.bottom == MMFW_CROP_NONE)
        return false;
    return c.left != 0 || c.top != 0 || c.right != 0 || c.bottom != 0;
}

// Rounds up to whole alignment steps, 5000 bytes to 8192. A sum that wraps past 64 bits comes out
// smaller than bytes and is refused. The block is zeroed and goes back through std::free, as in
// mmfw_libyuv_buffer_free.
void* work_alloc(uint64_t bytes)
{
    uint64_t rounded = (bytes + kWorkAlign - 1) / kWorkAlign * kWorkAlign;
    if (rounded < bytes || rounded > SIZE_MAX)
        return nullptr;
    void* p = std::aligned_alloc(kWorkAlign, static_cast<size_t>(rounded));
    if (p)
        std::memset(p, 0, static_cast<size_t>(rounded));
    return p;
}

// Makes one of three kinds of record: over a lent span, over a fresh block of bytes or, with bytes
// 0, one without memory, as the sizing record needs. The format stays MMFW_FOURCC_NONE until
// take_work or hand_over gives the buffer a frame.
mmfw_libyuv_buffer* work_record(const mmfw_size& geometry, const netspan* lent, uint64_t bytes)
{
    mmfw_libyuv_buffer* r = netmem_new<mmfw_libyuv_buffer>();
    if (!r)
        return nullptr;
    r->fourcc = MMFW_FOURCC_NONE;
    r->width = geometry.width;
    r->height = geometry.height;
    if (lent) {
        r->memory = static_cast<uint8_t*>(const_cast<void*>(lent->data));
        r->byte_size = lent->length;
        r->ownership = mmfw_libyuv_lent;
        return r;
    }
    r->ownership = mmfw_libyuv_processor;
    if (bytes) {
        r->memory = static_cast<uint8_t*>(work_alloc(bytes));
        if (!r->memory) {
            netmem_delete(&r);
            return nullptr;
        }
        r->byte_size = bytes;
    }
    return r;
}

// Y, U and V of an I420 record.
struct yuv {
    uint8_t* y;
    int sy;
    uint8_t* u;
    int su;
    uint8_t* v;
    int sv;
};

// Takes the planes as they lie, with no exchange of U and V, so it must be used on I420 frames
// only.
bool i420_planes(const mmfw_libyuv_buffer* r, yuv* out)
{
    *out = {r->planes[0].data, r->planes[0].stride, r->planes[1].data, r->planes[1].stride,
            r->planes[2].data,  r->planes[2].stride};
    return out->y && out->u && out->v;
}

// The first (up to) three planes of a record, chroma exchanged for the YV
// formats so that u is always U.
bool yuv_planes(const mmfw_libyuv_buffer* r, int count, yuv* out)
{
    *out = {r->planes[0].data, r->planes[0].stride, r->planes[1].data, r->planes[1].stride,
            r->planes[2].data,  r->planes[2].stride};
    if (r->fourcc == kYV12 || r->fourcc == kYV16 || r->fourcc == kYV24) {
        std::swap(out->u, out->v);
        std::swap(out->su, out->sv);
    }
    // Only the first count planes have to be present; the others may be null in out and must not
    // be read.
    if (!out->y)
        return false;
    if (count >= 2 && !out->u)
        return false;
    if (count >= 3 && !out->v)
        return false;
    return true;
}

// Converts the rectangle (x, y, w, h) of src, any input format, to I420 in
// dst. The rectangle is reached through src's own planes and strides, so
// padded frames crop as well as tight ones. Packed 4:2:2 starts at an even
// column, the first of a macro-pixel.
int convert_to_i420(const mmfw_libyuv_buffer* src, int x, int y, int w, int h, const yuv& d)
{
    const uint32_t f = src->fourcc;
    yuv s;
    if (f == kI420 || f == kYV12 || f == kI422 || f == kYV16 || f == kI444 || f == kYV24) {
        if (!yuv_planes(src, 3, &s))
            return netresult_failed;
        // 4:2:2 and 4:4:4 carry a chroma row for every luma row, 4:2:0 one for two. For a
        // rectangle at (6, 10), chroma starts at column 3, row 5 in I420, at column 3, row 10 in
        // I422 and at column 6, row 10 in I444.
        const bool full_rows = f != kI420 && f != kYV12;
        const int cx = (f == kI444 || f == kYV24) ? x : x / 2;
        const int cy = full_rows ? y : y / 2;
        const uint8_t* sy = s.y + static_cast<ptrdiff_t>(y) * s.sy + x;
        const uint8_t* su = s.u + static_cast<ptrdiff_t>(cy) * s.su + cx;
        const uint8_t* sv = s.v + static_cast<ptrdiff_t>(cy) * s.sv + cx;
        if (f == kI420 || f == kYV12)
            return libyuv::I420Copy(sy, s.sy, su, s.su, sv, s.sv, d.y, d.sy, d.u, d.su, d.v, d.sv, w, h);
        if (f == kI422 || f == kYV16)
            return libyuv::I422ToI420(sy, s.sy, su, s.su, sv, s.sv, d.y, d.sy, d.u, d.su, d.v, d.sv, w, h);
        return libyuv::I444ToI420(sy, s.sy, su, s.su, sv, s.sv, d.y, d.sy, d.u, d.su, d.v, d.sv, w, h);
    }
    if (f == kNV12 || f == kNV21) {
        if (!yuv_planes(src, 2, &s))
            return netresult_failed;
        const uint8_t* sy = s.y + static_cast<ptrdiff_t>(y) * s.sy + x;
        // U and V lie side by side as byte pairs, so the column is rounded down to a pair: x of 6
        // and of 7 both start at byte 6. Starting at an odd byte would exchange U and V.
        const uint8_t* suv = s.u + static_cast<ptrdiff_t>(y / 2) * s.su + (x / 2) * 2;
        auto fn = f == kNV12 ? libyuv::NV12ToI420 : libyuv::NV21ToI420;
        return fn(sy, s.sy, suv, s.su, d.y, d.sy, d.u, d.su, d.v, d.sv, w, h);
    }
    if (!yuv_planes(src, 1, &s))
        return netresult_failed;
    if (f == kYUY2 || f == kUYVY) {
        // Four bytes hold two pixels, so x of 6 and of 7 both start at byte 12.
        const uint8_t* p = s.y + static_cast<ptrdiff_t>(y) * s.sy + (x / 2) * 4;
        auto fn = f == kYUY2 ? libyuv::YUY2ToI420 : libyuv::UYVYToI420;
        return fn(p, s.sy, d.y, d.sy, d.u, d.su, d.v, d.sv, w, h);
    }
    // What is left at this point must be 32-bit RGB; another format fails the stage instead of
    // being read as four bytes per pixel.
    if (!is_rgb32(f))
        return netresult_failed;
    const uint8_t* p = s.y + static_cast<ptrdiff_t>(y) * s.sy + static_cast<ptrdiff_t>(x) * 4;
    // libyuv names packed RGB by 32-bit word order, ours by byte order.
    decltype(&libyuv::ARGBToI420) fn = libyuv::ARGBToI420;
    // RGBA lies in memory as R, G, B, A; as a little-endian word that is A, B, G, R from the top,
    // hence libyuv's ABGR. BGRA and BGRx keep the default. The x formats share their partner's
    // function because the fourth byte has no part in the YUV result.
    if (f == kRGBA || f == kRGBx)
        fn = libyuv::ABGRToI420;
    else if (f == kARGB || f == kxRGB)
        fn = libyuv::BGRAToI420;
    else if (f == kABGR || f == kxBGR)
        fn = libyuv::RGBAToI420;
    return fn(p, s.sy, d.y, d.sy, d.u, d.su, d.v, d.sv, w, h);
}

// Converts an I420 frame to the output format of dst.
int convert_from_i420(const yuv& s, mmfw_libyuv_buffer* dst, int w, int h)
{
    const uint32_t f = dst->fourcc;
    yuv d;
    if (f == kYV12 || f == kI422 || f == kYV16 || f == kI444 || f == kYV24) {
        if (!yuv_planes(dst, 3, &d))
            return netresult_failed;
        // YV12 differs from I420 only in the order of its chroma planes, which yuv_planes has
        // already exchanged, so a plain copy does it.
        if (f == kYV12)
            return libyuv::I420Copy(s.y, s.sy, s.u, s.su, s.v, s.sv, d.y, d.sy, d.u, d.su, d.v, d.sv, w, h);
        auto fn = (f == kI422 || f == kYV16) ? libyuv::I420ToI422 : libyuv::I420ToI444;
        return fn(s.y, s.sy, s.u, s.su, s.v, s.sv, d.y, d.sy, d.u, d.su, d.v, d.sv, w, h);
    }
    if (f == kNV12 || f == kNV21) {
        if (!yuv_planes(dst, 2, &d))
            return netresult_failed;
        auto fn = f == kNV12 ? libyuv::I420ToNV12 : libyuv::I420ToNV21;
        return fn(s.y, s.sy, s.u, s.su, s.v, s.sv, d.y, d.sy, d.u, d.su, w, h);
    }
    if (!yuv_planes(dst, 1, &d))
        return netresult_failed;
    if (f == kYUY2 || f == kUYVY) {
        auto fn = f == kYUY2 ? libyuv::I420ToYUY2 : libyuv::I420ToUYVY;
        return fn(s.y, s.sy, s.u, s.su, s.v, s.sv, d.y, d.sy, w, h);
    }
    if (!is_rgb32(f))
        return netresult_failed;
    // The same byte-order mapping as on the way in. libyuv writes 255 as alpha, so the x formats
    // carry 255 in their spare byte.
    decltype(&libyuv::I420ToARGB) fn = libyuv::I420ToARGB;
    if (f == kRGBA || f == kRGBx)
        fn = libyuv::I420ToABGR;
    else if (f == kARGB || f == kxRGB)
        fn = libyuv::I420ToBGRA;
    else if (f == kABGR || f == kxBGR)
        fn = libyuv::I420ToRGBA;
    return fn(s.y, s.sy, s.u, s.su, s.v, s.sv, d.y, d.sy, w, h);
}

// plan_stages lets only the three angles named here reach a rotate stage, so the default does not
// come into play.
libyuv::RotationMode rotation_mode(int32_t rotation)
{
    switch (rotation) {
    case 90: return libyuv::kRotate90;
    case 180: return libyuv::kRotate180;
    case 270: return libyuv::kRotate270;
    default: return libyuv::kRotate0;
    }
}

// The stages a run needs, in order, with what each produces. -1 for a
// rotation other than 0, 90, 180 or 270.
int plan_stages(const mmfw_libyuv* p, int32_t rotation, int32_t mirror, stage plan[kMaxStages])
{
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
        return netresult_failed;
    int n = 0;
    // cur follows the size of the frame after the stages planned so far. It begins with the
    // cropped size, which equals the input size when nothing is cropped.
    mmfw_size cur = {static_cast<uint32_t>(p->cropped_width), static_cast<uint32_t>(p->cropped_height)};
    const mmfw_size out = {p->output_width, p->output_height};
    const bool turned = rotation == 90 || rotation == 270;
    // Scaling comes before rotation, so a quarter turn scales to the output size with its sides
    // exchanged. For an output of 720x1280 at 90 degrees, a 1920x1080 frame is scaled to 1280x720
    // and then turned.
    const mmfw_size target = turned ? mmfw_size{out.height, out.width} : out;
    // The crop stage converts as it copies, so it takes the place of to_i420 and also runs for an
    // I420 input.
    if (crop_active(p->crop))
        plan[n++] = {stage_kind::crop, kI420, cur};
    else if (p->input_fourcc != kI420)
        plan[n++] = {stage_kind::to_i420, kI420, cur};
    // Mirroring precedes rotation: left and right are those of the picture before it is turned.
    if (mirror)
        plan[n++] = {stage_kind::mirror, kI420, cur};
    if (cur.width != target.width || cur.height != target.height) {
        cur = target;
        plan[n++] = {stage_kind::scale, kI420, cur};
    }
    if (rotation != 0)
        plan[n++] = {stage_kind::rotate, kI420, out};
    // NV24 is reached through NV12, which counts as a stage of its own, so
    // that its intermediate frame alternates between the work buffers like
    // every other.
    if (p->output_fourcc == kNV24)
        plan[n++] = {stage_kind::to_nv12, kNV12, out};
    // I420 to I420 at the same size, with no crop, mirror or rotation, ends with an empty plan;
    // mmfw_libyuv_processing then answers ok and leaves the output untouched.
    if (p->output_fourcc != kI420)
        plan[n++] = {stage_kind::output, p->output_fourcc, out};
    return n;
}

// Counting pass: the stage total, with the sizing record walked along.
int count_stages(mmfw_libyuv* p, int32_t rotation, int32_t mirror, stage plan[kMaxStages])
{
    // stage_total must belong to the plan in hand, as the run finds its last stage by comparing
    // the counter with it. A refused rotation leaves both at 0.
    p->stage_counter = 0;
    p->stage_total = 0;
    int n = plan_stages(p, rotation, mirror, plan);
    if (n < 0)
        return netresult_failed;
    for (int i = 0; i < n; ++i) {
        ++p->stage_total;
        // After the loop, sizing holds the format and size of the last stage's result; an empty
        // plan leaves it as it was.
        p->sizing->fourcc = plan[i].fourcc;
        p->sizing->width = plan[i].size.width;
        p->sizing->height = plan[i].size.height;
    }
    return n;
}

// A free work buffer, in use from now on, laid out for the stage's result.
mmfw_libyuv_buffer* take_work(mmfw_libyuv* p, const stage& s)
{
    // 0 stands for a format without a known size or for an overflow, and no buffer is handed out
    // for it. A lent buffer that is too small is passed over here, since creation does not compare
    // its length with the frame.
    uint64_t need = mmfw_libyuv_build_output_buffer_size(s.fourcc, &s.size);
    for (mmfw_libyuv_buffer* w : {p->work1, p->work2}) {
        if (w->in_use || w->ownership < mmfw_libyuv_processor || !w->memory || w->byte_size < need || need == 0)
            continue;
        // Lays tight planes from the buffer's first byte, replacing the layout of its previous
        // use.
        if (mmfw_libyuv_buffer_set(w, w->memory, s.fourcc, &s.size) != 0)
            return nullptr;
        w->in_use = 1;
        return w;
    }
    return nullptr;
}

// Records whose ownership ranks below mmfw_libyuv_processor keep their mark, so this can be called
// on whatever a stage has read.
void release(mmfw_libyuv_buffer* r)
{
    if (r->ownership >= mmfw_libyuv_processor)
        r->in_use = 0;
}

// Tests the start of the output's first plane against the whole extent of the source's memory, so
// an output that begins further inside the work buffer is caught too.
bool same_work_buffer(const mmfw_libyuv_buffer* src, const mmfw_libyuv_buffer* out)
{
    if (src->ownership < mmfw_libyuv_processor || !src->memory || !out->planes[0].data)
        return false;
    return out->planes[0].data >= src->memory && out->planes[0].data < src->memory + src->byte_size;
}

int run_stage(const mmfw_libyuv* p, const stage& s, const mmfw_libyuv_buffer* src, mmfw_libyuv_buffer* dst,
              int32_t rotation)
{
    // Source sides come from the record, result sides from the plan. They differ when cropping,
    // scaling or making a quarter turn of a frame that is not square.
    const int sw = static_cast<int>(src->width);
    const int sh = static_cast<int>(src->height);
    const int dw = static_cast<int>(s.size.width);
    const int dh = static_cast<int>(s.size.height);
    yuv in, out;
    switch (s.kind) {
    case stage_kind::crop:
        if (!i420_planes(dst, &out))
            return netresult_failed;
        return convert_to_i420(src, p->crop.left, p->crop.top, dw, dh, out);
    case stage_kind::to_i420:
        if (!i420_planes(dst, &out))
            return netresult_failed;
        return convert_to_i420(src, 0, 0, sw, sh, out);
    case stage_kind::mirror:
        if (!i420_planes(src, &in) || !i420_planes(dst, &out))
            return netresult_failed;
        return libyuv::I420Mirror(in.y, in.sy, in.u, in.su, in.v, in.sv, out.y, out.sy, out.u, out.su, out.v, out.sv,
                                  sw, sh);
    case stage_kind::scale:
        // This limit belongs to scaling alone: a source side above 32768 passes the other stages
        // and fails only when the size has to change.
        if (sw <= 0 || sh <= 0 || sw > kMaxScaleSource || sh > kMaxScaleSource || dw <= 0 || dh <= 0)
            return netresult_failed;
        if (!i420_planes(src, &in) || !i420_planes(dst, &out))
            return netresult_failed;
        return libyuv::I420Scale(in.y, in.sy, in.u, in.su, in.v, in.sv, sw, sh, out.y, out.sy, out.u, out.su, out.v,
                                 out.sv, dw, dh, libyuv::kFilterBox);
    case stage_kind::rotate:
        if (!i420_planes(src, &in) || !i420_planes(dst, &out))
            return netresult_failed;
        // libyuv takes the sides of the unturned source: 1280x720 at 90 degrees fills the 720x1280
        // planes that the plan gave dst.
        return libyuv::I420Rotate(in.y, in.sy, in.u, in.su, in.v, in.sv, out.y, out.sy, out.u, out.su, out.v, out.sv,
                                  sw, sh, rotation_mode(rotation));
    case stage_kind::to_nv12:
    case stage_kind::output:
        // An NV12 source can come only from to_nv12, as an NV12 input has become I420 in the first
        // stage. This pair is therefore the second half of an NV24 output.
        if (src->fourcc == kNV12 && dst->fourcc == kNV24) {
            if (!src->planes[0].data || !src->planes[1].data || !dst->planes[0].data || !dst->planes[1].data)
                return netresult_failed;
            return libyuv::NV12ToNV24(src->planes[0].data, src->planes[0].stride, src->planes[1].data,
                                      src->planes[1].stride, dst->planes[0].data, dst->planes[0].stride,
                                      dst->planes[1].data, dst->planes[1].stride, dw, dh);
        }
        // The source is I420 by now: either the first stage converted it or it came in that way.
        if (!i420_planes(src, &in))
            return netresult_failed;
        return convert_from_i420(in, dst, dw, dh);
    }
    return netresult_failed;
}

// External buffers shared between processors: an input that lies in one of
// them is read from there and that buffer is kept until the first stage has
// read it; otherwise a work buffer still marked in use is freed.
mmfw_libyuv_buffer* hand_over(mmfw_libyuv* p, mmfw_libyuv_buffer* source)
{
    // The input is recognised by address: its first plane has to begin at the first byte of the
    // lent memory.
    for (mmfw_libyuv_buffer* w : {p->work1, p->work2}) {
        if (source->planes[0].data && source->planes[0].data == w->memory) {
            // The input's own strides are copied, so a padded frame is read with its real layout.
            // From here on the work record stands in for the input, which lets the run free it
            // after the first stage.
            std::memcpy(w->planes, source->planes, sizeof w->planes);
            w->plane_count = source->plane_count;
            w->fourcc = source->fourcc;
            w->width = source->width;
            w->height = source->height;
            w->in_use = 1;
            source = w;
        } else if (w->in_use) {
            w->in_use = 0;
        }
    }
    return source;
}

} // namespace

// Bytes of a tightly packed frame, or 0 for a null size, an unlisted format or an overflow. Odd
// sides round chroma up: 5x3 takes 15 + 2*3*2 = 27 bytes as I420, 15 + 2*3*3 = 33 as I422 and
// 4*3*3 = 36 as YUY2.
uint64_t mmfw_libyuv_build_output_buffer_size(uint32_t f, const mmfw_size* size)
{
    if (!size)
        return 0;
    const uint64_t w = size->width, h = size->height;
    const uint64_t cw = half_up(size->width), ch = half_up(size->height);
    uint64_t luma = w * h; // below 2^64 for 32-bit sides
    uint64_t chroma = 0, total = 0;
    if (f == kI420 || f == kYV12 || f == kNV12 || f == kNV21) {
        if (!mul_u64(2 * cw, ch, &chroma))
            return 0;
    } else if (f == kI422 || f == kYV16 || f == kNV16 || f == kNV61) {
        if (!mul_u64(2 * cw, h, &chroma))
            return 0;
    } else if (f == kYUY2 || f == kUYVY) {
        return mul_u64(4 * cw, h, &total) ? total : 0;
    } else if (f == kI444 || f == kYV24 || f == kNV24 || f == kNV42) {
        return mul_u64(3, luma, &total) ? total : 0;
    } else if (is_rgb32(f)) {
        return mul_u64(4, luma, &total) ? total : 0;
    } else {
        return 0;
    }
    return __builtin_add_overflow(luma, chroma, &total) ? 0 : total;
}

int mmfw_libyuv_get_planes(uint32_t f, const mmfw_size* size, uint8_t* memory, mmfw_libyuv_plane planes[4],
                           int32_t* plane_count)
{
    // Cleared before the checks, so a failed call leaves no plane of an earlier layout behind.
    for (int i = 0; i < 4; ++i)
        planes[i] = {nullptr, 0};
    if (plane_count)
        *plane_count = 0;
    // A nonzero size also proves that the whole frame fits in 64 bits, so the offsets computed
    // below cannot wrap.
    if (!size || size->width == 0 || size->height == 0 || mmfw_libyuv_build_output_buffer_size(f, size) == 0)
        return netresult_failed;
    const uint64_t w = size->width, h = size->height;
    const uint64_t cw = half_up(size->width), ch = half_up(size->height);
    // Offsets from memory; pointer arithmetic is done on integers so that a
    // null memory gives the offsets themselves.
    uint64_t off[3] = {0, 0, 0}, stride[3] = {0, 0, 0};
    int n = 0;
    if (f == kI420 || f == kYV12) {
        // 5x3 gives strides 5, 3, 3 and offsets 0, 15, 21, which ends at the 27 bytes of the size
        // function. For YV12 the middle plane is V; yuv_planes exchanges the two for the
        // conversions.
        n = 3, stride[0] = w, stride[1] = stride[2] = cw, off[1] = w * h, off[2] = w * h + cw * ch;
    } else if (f == kNV12 || f == kNV21) {
        n = 2, stride[0] = w, stride[1] = 2 * cw, off[1] = w * h;
    } else if (f == kI422 || f == kYV16) {
        n = 3, stride[0] = w, stride[1] = stride[2] = cw, off[1] = w * h, off[2] = w * h + cw * h;
    } else if (f == kI444 || f == kYV24) {
        n = 3, stride[0] = stride[1] = stride[2] = w, off[1] = w * h, off[2] = 2 * w * h;
    } else if (f == kNV24 || f == kNV42) {
        n = 2, stride[0] = w, stride[1] = 2 * w, off[1] = w * h;
    } else if (f == kYUY2 || f == kUYVY) {
        n = 1, stride[0] = 4 * cw;
    } else if (is_rgb32(f)) {
        n = 1, stride[0] = 4 * w;
    } else {
        return netresult_failed;
    }
    // libyuv takes strides as int. At four bytes per pixel the widest row that passes is 536870911
    // pixels.
    for (int i = 0; i < n; ++i)
        if (stride[i] > INT32_MAX)
            return netresult_failed;
    const uintptr_t base = reinterpret_cast<uintptr_t>(memory);
    for (int i = 0; i < n; ++i)
        planes[i] = {reinterpret_cast<uint8_t*>(base + off[i]), static_cast<int32_t>(stride[i])};
    if (plane_count)
        *plane_count = n;
    return netresult_ok;
}

// Knows nothing of how long memory is, so the caller must check that first, as take_work does. The
// record's own memory and byte_size stay as they were. On a failed layout the planes are already
// cleared while format and sides keep their old values.
int mmfw_libyuv_buffer_set(mmfw_libyuv_buffer* record, uint8_t* memory, uint32_t fourcc, const mmfw_size* size)
{
    if (!record)
        return netresult_failed;
    if (mmfw_libyuv_get_planes(fourcc, size, memory, record->planes, &record->plane_count) != 0)
        return netresult_failed;
    record->fourcc = fourcc;
    record->width = size->width;
    record->height = size->height;
    return netresult_ok;
}

// Gives a record without pixels: the planes come later through mmfw_libyuv_buffer_set, and the
// memory behind them stays the caller's to free.
mmfw_libyuv_buffer* mmfw_libyuv_buffer_alloc(uint32_t fourcc, const mmfw_size* size)
{
    mmfw_libyuv_buffer* r = netmem_new<mmfw_libyuv_buffer>();
    if (!r)
        return nullptr;
    r->fourcc = fourcc;
    if (size) {
        r->width = size->width;
        r->height = size->height;
    }
    r->in_use = 1;
    r->ownership = mmfw_libyuv_caller;
    return r;
}

// Frees memory only when the processor allocated it; lent and caller-owned memory outlives its
// record. Null is accepted, which lets mmfw_libyuv_destroy take down a half-built processor.
void mmfw_libyuv_buffer_free(mmfw_libyuv_buffer** record)
{
    if (!record || !*record)
        return;
    if ((*record)->ownership == mmfw_libyuv_processor)
        std::free((*record)->memory);
    netmem_delete(record);
}

mmfw_libyuv* mmfw_libyuv_create(uint32_t output_fourcc, uint32_t input_fourcc, const mmfw_crop* crop,
                                uint32_t bits_per_pixel, const mmfw_size* input_size, uint64_t input_frame_size,
                                const mmfw_size* output_size, uint64_t output_frame_size, const netspan* external1,
                                const netspan* external2)
{
    // Sides are handed to libyuv as int, hence the INT32_MAX bound.
    if (!input_size || !output_size || input_size->width == 0 || input_size->height == 0 ||
        output_size->width == 0 || output_size->height == 0 || input_size->width > INT32_MAX ||
        input_size->height > INT32_MAX || output_size->width > INT32_MAX || output_size->height > INT32_MAX)
        return nullptr;
    const mmfw_crop edges = crop ? *crop : mmfw_crop{0, 0, 0, 0};
    // Kept in 64 bits so that two large edges cannot overflow when added. A width of 1920 with
    // left 8 and right 8 leaves 1904.
    int64_t cropped_w = input_size->width, cropped_h = input_size->height;
    if (crop_active(edges)) {
        // A negative edge or one that leaves no picture would have libyuv
        // read outside the frame.
        if (edges.left < 0 || edges.top < 0 || edges.right < 0 || edges.bottom < 0)
            return nullptr;
        cropped_w -= static_cast<int64_t>(edges.left) + edges.right;
        cropped_h -= static_cast<int64_t>(edges.top) + edges.bottom;
        if (cropped_w <= 0 || cropped_h <= 0)
            return nullptr;
    }

    // One lent buffer is not enough: unless both are given, neither is used and both work buffers
    // are allocated.
    const bool external = span_set(external1) && span_set(external2);
    const uint64_t in_pixels = uint64_t{input_size->width} * input_size->height;
    const uint64_t out_pixels = uint64_t{output_size->width} * output_size->height;
    // The larger frame by area, the output on a tie. It gives the records their first size and
    // feeds the bits-per-pixel estimate.
    const mmfw_size geometry = in_pixels > out_pixels ? *input_size : *output_size;
    uint64_t bytes = 0;
    if (!external) {
        uint64_t bits_total = 0;
        if (!mul_u64(uint64_t{geometry.width} * geometry.height, bits_per_pixel, &bits_total))
            return nullptr;
        // A frame that a stage leaves in a work buffer fits in the larger of these two: a cropped
        // one is no bigger than the input, one scaled for a quarter turn needs the same bytes with
        // its sides exchanged, and NV12 takes as much as I420.
        const uint64_t in_i420 = mmfw_libyuv_build_output_buffer_size(kI420, input_size);
        const uint64_t out_i420 = mmfw_libyuv_build_output_buffer_size(kI420, output_size);
        if (in_i420 == 0 || out_i420 == 0)
            return nullptr;
        // The largest of the five wins. 1920x1080 to 1280x720 at 32 bits per pixel gives 8294400
        // bytes from the first, against 3110400 for the input as I420.
        for (uint64_t candidate : {bits_total / 8, input_frame_size, output_frame_size, in_i420, out_i420})
            bytes = candidate > bytes ? candidate : bytes;
    }

    mmfw_libyuv* p = netmem_new<mmfw_libyuv>();
    if (!p)
        return nullptr;
    p->output_fourcc = output_fourcc;
    p->input_fourcc = input_fourcc;
    p->crop = edges;
    p->cropped_width = static_cast<int32_t>(cropped_w);
    p->cropped_height = static_cast<int32_t>(cropped_h);
    p->input_width = input_size->width;
    p->input_height = input_size->height;
    p->output_width = output_size->width;
    p->output_height = output_size->height;
    p->input_frame_size = input_frame_size;
    p->output_frame_size = output_frame_size;
    p->external_buffers = external ? 1 : 0;
    p->work1 = work_record(geometry, external ? external1 : nullptr, bytes);
    // Each record is made only if the one before it was, so the test of sizing below covers all
    // three.
    p->work2 = p->work1 ? work_record(geometry, external ? external2 : nullptr, bytes) : nullptr;
    p->sizing = p->work2 ? work_record(geometry, nullptr, 0) : nullptr;
    if (!p->sizing) {
        mmfw_libyuv_destroy(&p);
        return nullptr;
    }
    return p;
}

void mmfw_libyuv_destroy(mmfw_libyuv** processor)
{
    if (!processor || !*processor)
        return;
    mmfw_libyuv* p = *processor;
    mmfw_libyuv_buffer_free(&p->sizing);
    mmfw_libyuv_buffer_free(&p->work1);
    mmfw_libyuv_buffer_free(&p->work2);
    netmem_delete(processor);
}

int mmfw_libyuv_processing(mmfw_libyuv* p, int32_t rotation, int32_t reserved, int32_t mirror,
                           mmfw_libyuv_buffer* input, mmfw_libyuv_buffer* output)
{
    if (!p || !input)
        return netresult_failed;
    // The plan is built from the processor's fields but the pixels are read through the record, so
    // the two have to agree.
    if (input->fourcc != p->input_fourcc || input->width != p->input_width || input->height != p->input_height)
        return netresult_failed;
    stage plan[kMaxStages];
    const int n = count_stages(p, rotation, mirror, plan);
    if (n < 0)
        return netresult_failed;
    // Without an output the call only counts, leaving stage_total and sizing filled in.
    if (n == 0 || !output)
        return netresult_ok;
    if (output->fourcc != p->output_fourcc || output->width != p->output_width ||
        output->height != p->output_height)
        return netresult_failed;

    mmfw_libyuv_buffer* source = input;
    if (p->external_buffers)
        source = hand_over(p, source);
    // NV12 at 1920x1080 to RGBA at 1280x720 runs three stages: to_i420 fills work1, scale reads it
    // and fills work2, and output reads that and writes the caller's frame.
    for (int i = 0; i < n; ++i) {
        ++p->stage_counter;
        const bool last = p->stage_counter == p->stage_total;
        // The last stage must not write over the frame it reads.
        mmfw_libyuv_buffer* dest = last ? (same_work_buffer(source, output) ? nullptr : output) : take_work(p, plan[i]);
        if (!dest || run_stage(p, plan[i], source, dest, rotation) != 0) {
            // Both are freed, or a later run could find no buffer to take.
            release(p->work1);
            release(p->work2);
            return netresult_failed;
        }
        // Released only after dest was taken, so a stage is not given the buffer it reads. The one
        // freed here is what the next stage can write into.
        release(source);
        source = dest;
    }
    return netresult_ok;
}

// Recounts the stages and so overwrites the counters and the sizing record; it must not be called
// while a run on the same processor is under way.
uint8_t* mmfw_libyuv_get_output_buffer(mmfw_libyuv* p, int32_t rotation, int32_t reserved, int32_t mirror,
                                       mmfw_libyuv_buffer* input)
{
    if (!p || !input)
        return nullptr;
    stage plan[kMaxStages];
    const int n = count_stages(p, rotation, mirror, plan);
    if (n < 0)
        return nullptr;
    // The work buffers alternate, so the stage count tells where the last result can go without
    // covering its source. An input from outside passes through work1 and work2 in a run of three,
    // which makes the answer work1; with two stages it is work2. An input already in work1
    // reverses the answers.
    const bool in_first = input->planes[0].data && input->planes[0].data == p->work1->memory;
    const bool odd = n % 2 == 1;
    return in_first == odd ? p->work2->memory : p->work1->memory;
}
