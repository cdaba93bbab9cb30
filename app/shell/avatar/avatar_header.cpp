#include "avatar/avatar_header.h"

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

avatar_picture_header read_png(const uint8_t* data, size_t length)
{
    // Signature, then the IHDR chunk, which must come first: length 13,
    // type, width and height (big-endian, at most 2^31 - 1).
    if (length < 8 + 4 + 4 + 8)
        return {};
    if (be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return {};
    const uint32_t width = be32(data + 16);
    const uint32_t height = be32(data + 20);
    if (width > 0x7fffffffu || height > 0x7fffffffu)
        return {};
    return sized(avatar_picture_png, width, height);
}

bool is_frame_header(uint8_t marker)
{
    // SOF0..SOF15; 0xC4 (DHT), 0xC8 (JPG) and 0xCC (DAC) share the range.
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

avatar_picture_header read_jpeg(const uint8_t* data, size_t length)
{
    size_t at = 2;  // past SOI
    for (;;) {
        if (at >= length || data[at] != 0xff)
            return {};
        while (at < length && data[at] == 0xff)
            ++at;
        if (at >= length)
            return {};
        const uint8_t marker = data[at++];
        if (marker == 0xd9 || marker == 0xda || marker == 0xd8 || marker == 0x00)
            return {};  // end, scan, a second start, or a stuffed byte outside a scan
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7))
            continue;  // TEM and RSTn carry no length
        if (length - at < 2)
            return {};
        const uint16_t segment = be16(data + at);
        if (segment < 2)
            return {};
        if (is_frame_header(marker)) {
            // Length, precision, height, width.
            if (segment < 8 || length - at < 7)
                return {};
            return sized(avatar_picture_jpeg, be16(data + at + 5), be16(data + at + 3));
        }
        if (length - at < segment)
            return {};
        at += segment;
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
    return header.type != avatar_picture_none && header.width >= 1 && header.width <= avatar_max_side &&
           header.height >= 1 && header.height <= avatar_max_side &&
           int64_t{header.width} * header.height <= avatar_max_pixels;
}
