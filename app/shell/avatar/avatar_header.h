// The header of a peer's avatar picture, read from its bytes before any
// decoder sees them. A peer may announce any bytes as its picture; only PNG
// and JPEG are decoded, each by its own loader, and only up to
// `avatar_max_side` pixels a side and `avatar_max_pixels` in all, so that a
// hostile picture can neither reach the other image decoders nor make the
// program allocate a huge picture or spend long decoding it: 50 KB of PNG
// can name 4096 x 4096 pixels, which take the GUI thread about half a
// second to decode, where 1024 x 1024 take some 30 ms.
//
// Pure functions over bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest width or height of a peer's picture that is decoded.
inline constexpr int32_t avatar_max_side = 4096;
// Most pixels of a peer's picture that is decoded: 1024 x 1024, twice the
// side of the pictures the settings dialog makes (480 x 480) and more than
// any window draws an avatar at on a 4K screen.
inline constexpr int64_t avatar_max_pixels = int64_t{1024} * 1024;

// What the first bytes of a picture announce.
enum avatar_picture_type : int32_t {
    avatar_picture_none = 0,  // neither PNG nor JPEG, or a header that cannot be read
    avatar_picture_png = 1,   // PNG signature and an IHDR chunk
    avatar_picture_jpeg = 2,  // JPEG start of image and a frame header
};

struct avatar_picture_header {
    avatar_picture_type type = avatar_picture_none;
    int32_t width = 0;   // pixels, as the header says; 0 with type none
    int32_t height = 0;
};

// Reads the type and the size of the picture in `length` bytes at `data`.
// PNG: the 8-byte signature followed by the 13-byte IHDR chunk. JPEG: the
// start-of-image marker, then marker segments one after the other (fill
// bytes 0xFF allowed between them, nothing else) up to the first frame
// header (SOF0..SOF15 but DHT, JPG and DAC). Type none, size 0 x 0, for
// anything else: other formats, a header cut short, a zero side, a JPEG that
// reaches its scan or its end before a frame header.
avatar_picture_header read_avatar_header(const uint8_t* data, size_t length);

// True when the header names PNG or JPEG with both sides in
// 1..avatar_max_side and at most avatar_max_pixels in all.
bool avatar_header_decodable(const avatar_picture_header& header);
