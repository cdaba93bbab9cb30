// The header of a peer's avatar picture, read from its bytes before any
// decoder sees them. A peer may announce any bytes as its picture; only PNG
// and JPEG are decoded, each by its own loader, and only up to
// `avatar_max_side` pixels a side and `avatar_max_pixels` in all, so that a
// hostile picture can neither reach the other image decoders nor make the
// program allocate a huge picture or spend long decoding it: 50 KB of PNG
// can name 4096 x 4096 pixels, which take the decoder about half a second,
// where 1024 x 1024 take some 30 ms.
//
// The size alone does not bound the work. The JPEG loader draws the whole
// picture again after every scan of a progressive JPEG, and 130 KB hold
// 10,000 scans of 12 bytes (a quarter of a minute at 1024 x 1024); the PNG
// loader inflates every compressed text and colour profile chunk, at up to
// a thousand to one. So the reader also walks every segment or chunk of the
// picture and counts what makes a decoder work (`within_bounds`): scans,
// table and marker segments, chunks, compressed metadata, the bytes of the
// image data, and for a JPEG the work of its decoder, sample by sample and
// row by row (`avatar_max_jpeg_work`). What passes costs its decoder at most about
// what an ordinary camera picture of 1024 x 1024 costs; bench/bench_avatar
// compares the costliest picture that passes with one.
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

// Most scans (SOS segments) of a JPEG. A progressive encoder writes 10 for
// colour, 6 for grey and 18 for CMYK.
inline constexpr int32_t avatar_max_jpeg_scans = 32;
// Most scans times pixels of a JPEG: the loader draws the whole picture
// after each scan of a progressive one. Twelve are allowed at
// 1024 x 1024, 32 up to 620 x 620.
inline constexpr int64_t avatar_max_jpeg_scan_pixels = 12 * avatar_max_pixels;

// The work of decoding a JPEG, in samples: each scan decodes the blocks of
// the components it names, and then the loader draws the whole picture
// again, so every scan also costs
//   - every component's plane, at its own sampling (a plane of 4:2:0
//     colour has a quarter of the pixels), padded to whole MCUs: the
//     inverse transform and, before the last scan, the smoothing of every
//     block;
//   - per pixel `avatar_jpeg_work_per_pixel` to draw it (upsampling by 2
//     or not at all, the conversion of grey or YCbCr, the copy into the
//     picture), one more for each component upsampled by another factor
//     (done sample by sample), and for four components the conversion
//     from CMYK, or from YCCK to CMYK and then from CMYK, which neither
//     the decoder nor the loader does in vector code;
//   - per row of the picture `avatar_jpeg_work_per_row`, and
//     `avatar_jpeg_work_per_upsampled_row` more for each component of
//     another sampling than the largest: the work each row costs whatever
//     its width (the decoder is asked for the row, upsamples and converts
//     it in calls of their own, and the loader copies it);
//   - per row of blocks of every component `avatar_jpeg_work_per_block_row`
//     (the inverse transform and the smoothing set up for the row), and
//     as much again for each row of blocks of the components the scan
//     names (their entropy-coded data decoded row by row).
// These weights follow the measured cost of each part against a plane's
// sample; Huffman and arithmetic coding are counted alike (an arithmetic
// scan costs no more per block). A row costs about what a hundred pixels
// of grey cost, so a picture 8 pixels wide and 4096 high with 32 scans
// (32 Ki pixels) costs its decoder more than half the camera picture,
// almost all of it in rows. The row weights are about twice the cost
// measured, as rows and upsampling weighed more against the camera
// picture on another processor. An ordinary progressive camera picture of
// 1024 x 1024 (colour at 4:2:0, the ten scans of libjpeg's progression)
// comes to 73 Mi samples, grey at 1024 x 1024 with twelve scans to 78 Mi.
inline constexpr int64_t avatar_jpeg_work_per_pixel = 4;
inline constexpr int64_t avatar_jpeg_cmyk_work_per_pixel = 8;
inline constexpr int64_t avatar_jpeg_ycck_work_per_pixel = 12;
inline constexpr int64_t avatar_jpeg_work_per_row = 512;
inline constexpr int64_t avatar_jpeg_work_per_upsampled_row = 256;
inline constexpr int64_t avatar_jpeg_work_per_block_row = 128;
// Most work of a JPEG: a seventh more than the camera picture. Twelve
// scans of CMYK are taken up to 632 x 632, of YCCK up to 568 x 568; an
// encoder's 18 scans of CMYK up to 512 x 512; colour at 4:2:0 up to 11
// scans at 1024 x 1024; at 4096 high, 32 scans of grey up to 16 wide and
// ten of colour at 4:2:0 up to 160 wide.
inline constexpr int64_t avatar_max_jpeg_work = 84 * avatar_max_pixels;
// Most bytes of an arithmetic-coded JPEG from its first scan's
// entropy-coded data to its end. The loader hands its decoder the bytes
// from there on 64 KiB at a time, and more only where the decoder waits
// for them; the arithmetic decoder cannot wait in the middle of a scan
// and gives up there, after up to some 30 ms of decoding. A later part
// could begin only where the decoder waits at a marker between scans,
// which the scans of a picture seldom line up with: past 64 KiB, an
// arithmetic-coded picture is refused.
inline constexpr size_t avatar_max_arithmetic_jpeg_bytes = 65536;
// Most samples of all the components' planes of a progressive JPEG, or of
// one of several scans: its decoder keeps every coefficient of them (two
// bytes a sample) from the first scan to the last, in memory it has to
// fill first. The camera picture has 1.5 Mi (3 MiB); 4:4:4 colour is taken
// up to 832 x 832, four components up to 720 x 720.
inline constexpr int64_t avatar_max_jpeg_coefficients = 2 * avatar_max_pixels;
// Most Huffman and arithmetic conditioning table segments (DHT, DAC), most
// quantisation table segments (DQT), most restart interval segments (DRI)
// and most application and comment segments (APPn, COM) of a JPEG. An
// encoder writes one table segment per table or per scan, one DRI, and a
// few application segments.
inline constexpr int32_t avatar_max_jpeg_table_segments = 64;
inline constexpr int32_t avatar_max_jpeg_quant_segments = 16;
inline constexpr int32_t avatar_max_jpeg_restart_segments = 16;
inline constexpr int32_t avatar_max_jpeg_app_segments = 64;
// Most components of a JPEG frame (grey 1, colour 3, CMYK 4).
inline constexpr int32_t avatar_max_jpeg_components = 4;

// Most chunks of a PNG, image data chunks included (an encoder cuts its
// image data into chunks of 8 KiB or more).
inline constexpr int32_t avatar_max_png_chunks = 512;
// Most bytes of compressed metadata (zTXt, iTXt and iCCP chunk data) of a
// PNG in all; inflated at most a thousand to one, some 4 MB.
inline constexpr int64_t avatar_max_png_compressed_metadata = 4096;
// Most bytes of a PNG's image data once inflated (rows without their
// filter bytes): 1024 x 1024 pixels of 8-bit RGBA.
inline constexpr int64_t avatar_max_png_image_bytes = int64_t{4} * avatar_max_pixels;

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
    // True when the whole picture stays within the bounds above. A picture
    // cut short is judged by the part there is: the rest costs nothing.
    bool within_bounds = false;
};

// Reads the type and the size of the picture in `length` bytes at `data`.
// PNG: the 8-byte signature followed by the 13-byte IHDR chunk. JPEG: the
// start-of-image marker, then marker segments one after the other (fill
// bytes 0xFF allowed between them, nothing else) up to the first frame
// header (SOF0..SOF15 but DHT, JPG and DAC). Type none, size 0 x 0, for
// anything else: other formats, a header cut short, a zero side, a JPEG that
// reaches its scan or its end before a frame header.
//
// Then walks the rest up to its end (IEND, EOI, or the last byte) for
// `within_bounds`. PNG: every chunk's length and type; a length past
// 2^31 - 1, or a colour type and bit depth PNG does not have, is out of
// bounds. JPEG: every segment, and a scan's entropy-coded data up to the
// next marker that is no restart marker; a second frame header, a byte
// between segments, a segment length below 2, a frame or scan header of
// another length than its components ask for, or a sampling factor outside
// 1..4 is out of bounds, and so is an arithmetic-coded picture of more than
// avatar_max_arithmetic_jpeg_bytes from its first scan's data on.
avatar_picture_header read_avatar_header(const uint8_t* data, size_t length);

// True when the header names PNG or JPEG with both sides in
// 1..avatar_max_side, at most avatar_max_pixels in all, and the picture is
// within bounds.
bool avatar_header_decodable(const avatar_picture_header& header);
