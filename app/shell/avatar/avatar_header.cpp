#include "avatar/avatar_header.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint16_t be16(const uint8_t* p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

avatar_picture_header sized(avatar_picture_type type, uint32_t width, uint32_t height)
{
    if (width == 0 || height == 0)
        return {};
    return {type, int32_t(width), int32_t(height)};
}

// Bytes per row of a PNG's image data (filter byte left out), or 0 for a
// colour type and bit depth PNG does not have.
uint64_t png_row_bytes(uint32_t width, uint8_t depth, uint8_t colour)
{
    uint32_t channels = 0;
    bool depth_allowed = false;
    switch (colour) {
    case 0:  // grey
        channels = 1;
        depth_allowed = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        break;
    case 3:  // palette
        channels = 1;
        depth_allowed = depth == 1 || depth == 2 || depth == 4 || depth == 8;
        break;
    case 2:  // RGB
        channels = 3;
        depth_allowed = depth == 8 || depth == 16;
        break;
    case 4:  // grey and alpha
        channels = 2;
        depth_allowed = depth == 8 || depth == 16;
        break;
    case 6:  // RGBA
        channels = 4;
        depth_allowed = depth == 8 || depth == 16;
        break;
    default:
        break;
    }
    if (!depth_allowed)
        return 0;
    return (uint64_t{width} * channels * depth + 7) / 8;
}

bool is_chunk(const uint8_t* type, const char* name)
{
    return std::memcmp(type, name, 4) == 0;
}

avatar_picture_header read_png(const uint8_t* data, size_t length)
{
    // Signature, then the IHDR chunk, which must come first: length 13,
    // type, width and height (big-endian, at most 2^31 - 1), bit depth and
    // colour type.
    if (length < 8 + 4 + 4 + 8)
        return {};
    if (be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return {};
    const uint32_t width = be32(data + 16);
    const uint32_t height = be32(data + 20);
    if (width > 0x7fffffffu || height > 0x7fffffffu)
        return {};
    avatar_picture_header header = sized(avatar_picture_png, width, height);
    if (header.type == avatar_picture_none || length < 8 + 4 + 4 + 10)
        return header;
    // Sides within the caps first: the product of a row's bytes (up to
    // 2^31 x 64 bits) and the height would wrap 64 bits.
    if (width > uint32_t(avatar_max_side) || height > uint32_t(avatar_max_side))
        return header;
    const uint64_t row = png_row_bytes(width, data[24], data[25]);
    if (row == 0 || row * height > uint64_t(avatar_max_png_image_bytes))
        return header;

    // Every chunk: 4 bytes of length, 4 of type, the data, 4 of CRC.
    int32_t chunks = 0;
    uint64_t metadata = 0;
    size_t at = 8;
    while (length - at >= 8) {
        const uint32_t size = be32(data + at);
        const uint8_t* type = data + at + 4;
        if (size > 0x7fffffffu || ++chunks > avatar_max_png_chunks)
            return header;
        if (is_chunk(type, "zTXt") || is_chunk(type, "iTXt") || is_chunk(type, "iCCP")) {
            metadata += size;
            if (metadata > uint64_t(avatar_max_png_compressed_metadata))
                return header;
        }
        if (is_chunk(type, "IEND") || length - at - 8 < uint64_t{size} + 4)
            break;  // the end, or a chunk cut short
        at += 12 + size_t(size);
    }
    header.within_bounds = true;
    return header;
}

bool is_frame_header(uint8_t marker)
{
    // SOF0..SOF15; 0xC4 (DHT), 0xC8 (JPG) and 0xCC (DAC) share the range.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

bool is_restart(uint8_t marker)
{
    return marker >= 0xd0 && marker <= 0xd7;
}

// The segments of a JPEG that make its decoder work, counted.
struct jpeg_counts {
    int32_t scans = 0;
    int32_t tables = 0;
    int32_t quant = 0;
    int32_t restart_intervals = 0;
    int32_t application = 0;

    // Counts the segment of `marker`; false once a count is past its bound.
    bool count(uint8_t marker)
    {
        if (marker == 0xda)
            return ++scans <= avatar_max_jpeg_scans;
        if (marker == 0xc4 || marker == 0xcc)
            return ++tables <= avatar_max_jpeg_table_segments;
        if (marker == 0xdb)
            return ++quant <= avatar_max_jpeg_quant_segments;
        if (marker == 0xdd)
            return ++restart_intervals <= avatar_max_jpeg_restart_segments;
        if ((marker >= 0xe0 && marker <= 0xef) || marker == 0xfe)
            return ++application <= avatar_max_jpeg_app_segments;
        return true;
    }
};

// What a JPEG's frame makes its decoder do, counted scan by scan in samples
// (see avatar_max_jpeg_work): every scan decodes the blocks of its
// components, and the picture is drawn again after it, every component's
// plane at its own sampling, every pixel converted to RGB, and every row
// and row of blocks at its own cost.
struct jpeg_work {
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;
    uint8_t ids[avatar_max_jpeg_components] = {};
    int64_t planes[avatar_max_jpeg_components] = {};  // samples of each component, padded to whole MCUs
    int64_t all_planes = 0;
    int64_t block_rows[avatar_max_jpeg_components] = {};  // rows of blocks of each component
    int64_t all_block_rows = 0;
    int64_t per_pixel = 0;  // samples' worth of work per pixel to draw it, upsampling left out
    int64_t per_row = 0;    // samples' worth of work per row to draw it
    bool arithmetic = false;
    bool progressive = false;
    bool ycck = false;  // an Adobe segment asked for YCCK
    int32_t scans = 0;
    int64_t total = 0;

    // Reads the components of the frame header at `p` (its length first);
    // false for sampling factors JPEG does not have.
    bool frame(uint8_t marker, const uint8_t* p, int32_t count, int32_t frame_width, int32_t frame_height)
    {
        width = frame_width;
        height = frame_height;
        components = count;
        // SOF2, SOF6, SOF10 and SOF14 are progressive.
        progressive = (marker & 0x03) == 0x02;
        // SOF9..SOF11 and SOF13..SOF15 are arithmetic-coded.
        arithmetic = (marker & 0x08) != 0;
        int32_t h[avatar_max_jpeg_components] = {};
        int32_t v[avatar_max_jpeg_components] = {};
        int32_t h_max = 1;
        int32_t v_max = 1;
        for (int32_t c = 0; c < count; ++c) {
            ids[c] = p[8 + 3 * c];
            h[c] = p[9 + 3 * c] >> 4;
            v[c] = p[9 + 3 * c] & 0x0f;
            if (h[c] < 1 || h[c] > 4 || v[c] < 1 || v[c] > 4)
                return false;
            h_max = std::max(h_max, h[c]);
            v_max = std::max(v_max, v[c]);
        }
        const int64_t mcu_columns = (int64_t{width} + 8 * h_max - 1) / (8 * h_max);
        const int64_t mcu_rows = (int64_t{height} + 8 * v_max - 1) / (8 * v_max);
        int64_t upsampled = 0;
        int64_t upsampled_slowly = 0;
        for (int32_t c = 0; c < count; ++c) {
            planes[c] = mcu_columns * h[c] * 8 * mcu_rows * v[c] * 8;
            all_planes += planes[c];
            block_rows[c] = mcu_rows * v[c];
            all_block_rows += block_rows[c];
            // Upsampling by 2 (or not at all) each way has fast paths;
            // any other factor is done sample by sample.
            const bool fast = (h_max == h[c] || h_max == 2 * h[c]) && (v_max == v[c] || v_max == 2 * v[c]);
            upsampled_slowly += fast ? 0 : 1;
            upsampled += h[c] == h_max && v[c] == v_max ? 0 : 1;
        }
        per_pixel = avatar_jpeg_work_per_pixel + upsampled_slowly;
        per_row = avatar_jpeg_work_per_row + avatar_jpeg_work_per_upsampled_row * upsampled;
        return true;
    }

    // An application segment: Adobe's names the colour transform.
    void application(uint8_t marker, const uint8_t* p, size_t size)
    {
        static constexpr uint8_t adobe[5] = {'A', 'd', 'o', 'b', 'e'};
        if (marker == 0xee && size >= 12 && std::memcmp(p, adobe, 5) == 0 && p[11] == 2)
            ycck = true;
    }

    // Counts a scan of the components named at `p` (selector and tables,
    // two bytes each); false once past a bound.
    bool scan(const uint8_t* p, int32_t count)
    {
        ++scans;
        // A progressive picture, or one of several scans, keeps every
        // coefficient of every component until its last scan.
        if ((progressive || scans > 1) && all_planes > avatar_max_jpeg_coefficients)
            return false;
        int64_t colour = per_pixel;
        if (components == 4)
            colour += ycck ? avatar_jpeg_ycck_work_per_pixel : avatar_jpeg_cmyk_work_per_pixel;
        total += all_planes + colour * width * height + per_row * height +
                 avatar_jpeg_work_per_block_row * all_block_rows;
        for (int32_t i = 0; i < count; ++i)
            for (int32_t c = 0; c < components; ++c)
                if (ids[c] == p[2 * i]) {
                    total += planes[c] + avatar_jpeg_work_per_block_row * block_rows[c];
                    break;
                }
        return total <= avatar_max_jpeg_work;
    }
};

// The end of a scan's entropy-coded data from `at`: the 0xFF of the next
// marker that is neither a stuffed zero nor a restart marker, or `length`.
size_t skip_entropy_coded(const uint8_t* data, size_t length, size_t at)
{
    for (;;) {
        const void* found = std::memchr(data + at, 0xff, length - at);
        if (!found)
            return length;
        at = size_t(static_cast<const uint8_t*>(found) - data);
        size_t next = at + 1;
        while (next < length && data[next] == 0xff)
            ++next;  // fill bytes
        if (next >= length)
            return length;
        if (data[next] != 0x00 && !is_restart(data[next]))
            return next - 1;
        at = next + 1;
    }
}

avatar_picture_header read_jpeg(const uint8_t* data, size_t length)
{
    avatar_picture_header header;  // none until the frame header
    bool framed = false;
    jpeg_counts counts;
    jpeg_work work;
    size_t at = 2;  // past SOI
    size_t entropy_coded = 0;  // where the first scan's entropy-coded data begins (0: no scan yet)
    // The walk reached the end of the picture or of its bytes.
    auto ended = [&] {
        if (!framed)
            return avatar_picture_header{};
        if (work.arithmetic && entropy_coded > 0 && at - entropy_coded > avatar_max_arithmetic_jpeg_bytes)
            return header;
        header.within_bounds = true;
        return header;
    };
    // Before the frame header, no picture; after it, one out of bounds.
    auto out_of_bounds = [&] { return framed ? header : avatar_picture_header{}; };
    for (;;) {
        if (at >= length)
            return ended();
        if (data[at] != 0xff)
            return out_of_bounds();
        while (at < length && data[at] == 0xff)
            ++at;
        if (at >= length)
            return ended();
        const uint8_t marker = data[at++];
        if (marker == 0xd9)
            return ended();
        if (marker == 0xd8 || marker == 0x00 || (marker == 0xda && !framed))
            return out_of_bounds();  // a second start, a stuffed byte outside a scan, a scan before the frame
        if (marker == 0x01 || is_restart(marker))
            continue;  // TEM and RSTn carry no length
        if (length - at < 2)
            return ended();
        const uint16_t segment = be16(data + at);
        if (segment < 2)
            return out_of_bounds();
        if (is_frame_header(marker)) {
            if (framed)
                return out_of_bounds();  // one frame per picture
            // Length, precision, height, width, components.
            if (segment < 8 || length - at < 7)
                return {};
            header = sized(avatar_picture_jpeg, be16(data + at + 5), be16(data + at + 3));
            if (header.type == avatar_picture_none || length - at < 8)
                return header;
            const uint8_t components = data[at + 7];
            if (components < 1 || components > avatar_max_jpeg_components || segment != 8 + 3 * components)
                return header;
            if (length - at < segment)
                return header;  // its components cut short
            if (!work.frame(marker, data + at, components, header.width, header.height))
                return header;
            framed = true;
        } else if (marker == 0xda) {
            // Length, components, and two bytes each, then three.
            if (length - at >= 3) {
                const uint8_t components = data[at + 2];
                if (components < 1 || components > avatar_max_jpeg_components || segment != 6 + 2 * components)
                    return out_of_bounds();
                if (length - at >= segment && !work.scan(data + at + 3, components))
                    return out_of_bounds();
            }
        } else if (marker >= 0xe0 && marker <= 0xef && length - at >= segment) {
            work.application(marker, data + at + 2, segment - 2);
        }
        if (!counts.count(marker))
            return out_of_bounds();
        if (marker == 0xda &&
            int64_t{counts.scans} * header.width * header.height > avatar_max_jpeg_scan_pixels)
            return out_of_bounds();
        if (length - at < segment)
            return ended();  // cut short
        at += segment;
        if (marker == 0xda) {
            if (entropy_coded == 0)
                entropy_coded = at;
            at = skip_entropy_coded(data, length, at);
        }
    }
}

}  // namespace

avatar_picture_header read_avatar_header(const uint8_t* data, size_t length)
{
    static constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!data)
        return {};
    if (length >= 8 && std::memcmp(data, png_signature, 8) == 0)
        return read_png(data, length);
    if (length >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return read_jpeg(data, length);
    return {};
}

bool avatar_header_decodable(const avatar_picture_header& header)
{
    return header.type != avatar_picture_none && header.within_bounds && header.width >= 1 &&
           header.width <= avatar_max_side && header.height >= 1 && header.height <= avatar_max_side &&
           int64_t{header.width} * header.height <= avatar_max_pixels;
}
