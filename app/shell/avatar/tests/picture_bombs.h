// Small PNG and JPEG files that cost a decoder far more than their size
// says, made byte by byte: the shapes a hostile peer announces as its
// avatar. The avatar tests, the avatar benchmark and the fuzz corpus all
// use these, so that the pictures measured are the pictures refused.
//
// Every JPEG here is progressive, side x side pixels: one DC scan that
// gives every block a difference of 0, then AC scans of two bytes each that
// end every block at once (one end-of-band run of at least 16,384 blocks,
// enough for 1024 x 1024). Each AC scan is valid on its own, so a decoder
// that draws the picture after every scan draws it once per scan. Most scan
// one grey component; the many-component ones (CMYK, YCCK, colour at any
// sampling) scan every component, their DC scan interleaved, their AC scans
// going round the components.
//
// Beside them, tall and narrow progressive JPEGs made by libjpeg
// (tests/data/tall_*.jpg, read from the source tree): pictures whose rows
// cost their decoder more than their pixels.
//
// Needs GLib and GIO (the zlib streams of the PNG pictures), and
// VELMORA_SOURCE_DIR.
#pragma once

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace picture_bombs {

using bytes = std::vector<uint8_t>;

inline void put16(bytes& out, uint32_t v)
{
    out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
}

inline void put32(bytes& out, uint32_t v)
{
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// ---- JPEG ----

inline bytes jpeg_segment(uint8_t marker, const bytes& body)
{
    bytes out{0xff, marker};
    put16(out, uint32_t(body.size() + 2));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct jpeg_shape {
    int side = 1024;
    int ac_scans = 1;       // AC scans after the DC scan
    int extra_dht = 0;      // the AC table defined again, before the DC scan
    int extra_dqt = 0;      // the quantisation table defined again
    int extra_dri = 0;      // restart interval segments (interval 0)
    int app_segments = 0;   // APP1 segments of 16 bytes
    bool restarts = false;  // restart interval 1: a restart marker after every block of the DC scan
    int components = 1;     // frame components; only the first is scanned (but see below)
    // Every component scanned: the DC scan interleaves them all, and AC
    // scan i goes to component i modulo the components.
    bool scan_every_component = false;
    int width = 0;                    // when not 0, the width and height in place of side
    int height = 0;
    std::vector<uint8_t> sampling{};  // per component, horizontal << 4 | vertical (none: all 1 x 1)
    int adobe_transform = -1;         // an Adobe APP14 segment of this colour transform (0 CMYK, 2 YCCK)
    int dc_category = 0;              // every block's DC difference of this bit size (0: all flat)
    uint8_t frame = 0xc2;             // the frame header's marker
};

// Bits written most significant first, a 0xFF byte followed by a stuffed
// zero, the last byte padded with ones.
class entropy_bits {
public:
    void put(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = uint8_t(byte_ << 1 | ((value >> i) & 1));
            if (++filled_ == 8)
                flush_byte();
        }
    }
    bytes finish()
    {
        while (filled_ != 0)
            put(1, 1);
        return std::move(out_);
    }

private:
    void flush_byte()
    {
        out_.push_back(byte_);
        if (byte_ == 0xff)
            out_.push_back(0x00);
        byte_ = 0;
        filled_ = 0;
    }
    bytes out_;
    uint8_t byte_ = 0;
    int filled_ = 0;
};

// A progressive JPEG whose every component is scanned (scan_every_component).
inline bytes progressive_jpeg_all_components(const jpeg_shape& shape)
{
    const int width = shape.width ? shape.width : shape.side;
    const int height = shape.height ? shape.height : shape.side;
    const int n = shape.components;
    std::vector<int> h(size_t(n), 1), v(size_t(n), 1);
    for (size_t c = 0; c < size_t(n) && c < shape.sampling.size(); ++c) {
        h[c] = shape.sampling[c] >> 4;
        v[c] = shape.sampling[c] & 15;
    }
    const int h_max = *std::max_element(h.begin(), h.end());
    const int v_max = *std::max_element(v.begin(), v.end());

    bytes out{0xff, 0xd8};
    auto add = [&out](const bytes& part) { out.insert(out.end(), part.begin(), part.end()); };
    if (shape.adobe_transform >= 0)
        add(jpeg_segment(0xee, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, uint8_t(shape.adobe_transform)}));
    bytes dqt{0x00};
    dqt.resize(65, 1);
    add(jpeg_segment(0xdb, dqt));
    bytes sof{8};
    put16(sof, uint32_t(height));
    put16(sof, uint32_t(width));
    sof.push_back(uint8_t(n));
    for (int c = 0; c < n; ++c)
        sof.insert(sof.end(), {uint8_t(c + 1), uint8_t(h[size_t(c)] << 4 | v[size_t(c)]), 0});
    add(jpeg_segment(shape.frame, sof));
    // DC table 0: category 0 coded 0 and, with content, dc_category coded
    // 10. AC table 0: an end-of-band run of 2^14 + 14 more bits, coded 0.
    bytes dc_table{0x00, 1, uint8_t(shape.dc_category ? 1 : 0)};
    dc_table.resize(17, 0);
    dc_table.push_back(0x00);
    if (shape.dc_category)
        dc_table.push_back(uint8_t(shape.dc_category));
    bytes ac_table{0x10, 1};
    ac_table.resize(17, 0);
    ac_table.push_back(0xe0);
    add(jpeg_segment(0xc4, dc_table));
    add(jpeg_segment(0xc4, ac_table));

    // The DC scan, interleaved: MCU by MCU, each component's h x v blocks.
    // With content, each difference leads the component's DC value back
    // towards 0 and by a random amount of the category.
    bytes dc_scan{uint8_t(n)};
    for (int c = 0; c < n; ++c)
        dc_scan.insert(dc_scan.end(), {uint8_t(c + 1), 0x00});
    dc_scan.insert(dc_scan.end(), {0, 0, 0});
    add(jpeg_segment(0xda, dc_scan));
    const int mcus = (width + 8 * h_max - 1) / (8 * h_max) * ((height + 8 * v_max - 1) / (8 * v_max));
    entropy_bits dc_bits;
    std::vector<int> dc(size_t(n), 0);
    uint32_t seed = 12345;
    for (int m = 0; m < mcus; ++m)
        for (int c = 0; c < n; ++c)
            for (int b = 0; b < h[size_t(c)] * v[size_t(c)]; ++b) {
                if (!shape.dc_category) {
                    dc_bits.put(0, 1);
                    continue;
                }
                seed = seed * 1103515245u + 12345u;
                const int k = shape.dc_category;
                const int magnitude = (1 << (k - 1)) + int((seed >> 8) % uint32_t(1 << (k - 1)));
                const bool up = dc[size_t(c)] <= 0;
                dc[size_t(c)] += up ? magnitude : -magnitude;
                dc_bits.put(2, 2);
                dc_bits.put(uint32_t(up ? magnitude : (1 << k) - 1 - magnitude), k);  // negative: one's complement
            }
    add(dc_bits.finish());

    // AC scans, one component each: end-of-band runs of up to 32,767
    // blocks (a run past the scan's last block ends the scan).
    for (int i = 0; i < shape.ac_scans; ++i) {
        const int c = i % n;
        const int columns = (width * h[size_t(c)] + h_max - 1) / h_max;
        const int rows = (height * v[size_t(c)] + v_max - 1) / v_max;
        int blocks = (columns + 7) / 8 * ((rows + 7) / 8);
        add(jpeg_segment(0xda, {1, uint8_t(c + 1), 0x00, 1, 63, 0}));
        entropy_bits ac_bits;
        for (; blocks > 0; blocks -= 32767) {
            ac_bits.put(0, 1);
            ac_bits.put(uint32_t(std::max(std::min(blocks, 32767) - (1 << 14), 0)), 14);
        }
        add(ac_bits.finish());
    }
    out.insert(out.end(), {0xff, 0xd9});
    return out;
}

// A progressive JPEG of the shape, ended by EOI.
inline bytes progressive_jpeg(const jpeg_shape& shape)
{
    if (shape.scan_every_component)
        return progressive_jpeg_all_components(shape);
    bytes out{0xff, 0xd8};
    auto add = [&out](const bytes& part) { out.insert(out.end(), part.begin(), part.end()); };
    for (int i = 0; i < shape.app_segments; ++i)
        add(jpeg_segment(0xe1, bytes(14, 'x')));
    bytes dqt{0x00};
    dqt.resize(65, 1);
    for (int i = 0; i <= shape.extra_dqt; ++i)
        add(jpeg_segment(0xdb, dqt));
    bytes sof{8};
    put16(sof, uint32_t(shape.side));
    put16(sof, uint32_t(shape.side));
    sof.push_back(uint8_t(shape.components));
    for (int c = 0; c < shape.components; ++c)
        sof.insert(sof.end(), {uint8_t(c + 1), 0x11, 0});
    add(jpeg_segment(0xc2, sof));
    // DC table 0: one code of one bit, difference category 0. AC table 0:
    // one code of one bit, an end-of-band run of 2^14 + 14 more bits.
    bytes dc_table{0x00, 1};
    dc_table.resize(17, 0);
    dc_table.push_back(0x00);
    bytes ac_table{0x10, 1};
    ac_table.resize(17, 0);
    ac_table.push_back(0xe0);
    add(jpeg_segment(0xc4, dc_table));
    for (int i = 0; i <= shape.extra_dht; ++i)
        add(jpeg_segment(0xc4, ac_table));
    for (int i = 0; i < shape.extra_dri; ++i)
        add(jpeg_segment(0xdd, {0, 0}));

    const int blocks = (shape.side / 8) * (shape.side / 8);
    if (shape.restarts) {
        add(jpeg_segment(0xdd, {0, 1}));
        add(jpeg_segment(0xda, {1, 1, 0x00, 0, 0, 0}));
        for (int b = 0; b < blocks; ++b) {
            out.push_back(0x7f);  // the block's bit, then padding
            if (b + 1 < blocks)
                out.insert(out.end(), {0xff, uint8_t(0xd0 + b % 8)});
        }
        add(jpeg_segment(0xdd, {0, 0}));
    } else {
        add(jpeg_segment(0xda, {1, 1, 0x00, 0, 0, 0}));
        out.insert(out.end(), size_t(blocks / 8), 0x00);
        if (blocks % 8)
            out.push_back(uint8_t(0xff >> (blocks % 8)));
    }
    const bytes ac_scan = [] {
        bytes scan = jpeg_segment(0xda, {1, 1, 0x00, 1, 63, 0});
        scan.insert(scan.end(), {0x00, 0x01});
        return scan;
    }();
    for (int i = 0; i < shape.ac_scans; ++i)
        add(ac_scan);
    out.insert(out.end(), {0xff, 0xd9});
    return out;
}

// The scan bomb: as many AC scans as fit `size` bytes, at 1024 x 1024.
inline bytes jpeg_scan_bomb(size_t size = 130000)
{
    const size_t head = progressive_jpeg({.ac_scans = 0}).size();
    return progressive_jpeg({.ac_scans = int((size - head) / 12)});
}

// ---- PNG ----

inline uint32_t crc32_of(const uint8_t* data, size_t length, uint32_t crc = 0)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

inline bytes png_chunk(const char* type, const bytes& data)
{
    bytes out;
    put32(out, uint32_t(data.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc32_of(out.data() + 4, out.size() - 4));
    return out;
}

// A zlib stream of `count` zero bytes, at zlib's best compression (about
// a thousand to one).
inline bytes zlib_zeros(size_t count)
{
    GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
    const bytes zeros(65536, 0);
    bytes out;
    uint8_t buffer[65536];
    size_t left = count;
    for (;;) {
        const size_t take = std::min(left, zeros.size());
        gsize read = 0;
        gsize written = 0;
        const GConverterResult result = g_converter_convert(
            G_CONVERTER(compressor), zeros.data(), take, buffer, sizeof buffer,
            take == left ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read, &written, nullptr);
        out.insert(out.end(), buffer, buffer + written);
        left -= read;
        if (result == G_CONVERTER_FINISHED || result == G_CONVERTER_ERROR)
            break;
    }
    g_object_unref(compressor);
    return out;
}

struct png_shape {
    int side = 1024;
    uint8_t colour = 0;      // PNG colour type: 0 grey, 6 RGBA
    uint8_t depth = 8;       // bits per sample
    bool interlaced = false; // Adam7
    int ztxt_chunks = 0;     // zTXt chunks of zlib_zeros(ztxt_size) each
    size_t ztxt_size = 8000000;
    int text_chunks = 0;     // tEXt chunks of 8 bytes
    size_t itxt_bytes = 0;   // one iTXt chunk of that many data bytes (0: none)
    int idat_pieces = 1;     // the image data cut into that many IDAT chunks
    bool icc_bomb = false;   // an iCCP chunk of 8 MB of zeros
};

// The bytes of a side x side picture of all zero samples, each row led by
// filter type 0, as the shape lays them out.
inline size_t png_raw_size(const png_shape& shape)
{
    const size_t sample = size_t(shape.colour == 6 ? 4 : 1) * shape.depth / 8;
    if (!shape.interlaced)
        return size_t(shape.side) * (1 + sample * size_t(shape.side));
    static constexpr int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    size_t size = 0;
    for (const auto& p : passes) {
        const size_t columns = size_t((shape.side - p[0] + p[2] - 1) / p[2]);
        const size_t rows = size_t((shape.side - p[1] + p[3] - 1) / p[3]);
        if (columns && rows)
            size += rows * (1 + sample * columns);
    }
    return size;
}

inline bytes png_picture(const png_shape& shape)
{
    bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto add = [&out](const bytes& part) { out.insert(out.end(), part.begin(), part.end()); };
    bytes ihdr;
    put32(ihdr, uint32_t(shape.side));
    put32(ihdr, uint32_t(shape.side));
    ihdr.insert(ihdr.end(), {shape.depth, shape.colour, 0, 0, uint8_t(shape.interlaced ? 1 : 0)});
    add(png_chunk("IHDR", ihdr));
    if (shape.icc_bomb) {
        bytes iccp{'b', 'o', 'm', 'b', 0, 0};
        const bytes profile = zlib_zeros(8000000);
        iccp.insert(iccp.end(), profile.begin(), profile.end());
        add(png_chunk("iCCP", iccp));
    }
    if (shape.ztxt_chunks > 0) {
        bytes ztxt{'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
        const bytes text = zlib_zeros(shape.ztxt_size);
        ztxt.insert(ztxt.end(), text.begin(), text.end());
        for (int i = 0; i < shape.ztxt_chunks; ++i)
            add(png_chunk("zTXt", ztxt));
    }
    if (shape.itxt_bytes > 0) {
        bytes itxt{'C', 0, 0, 0, 0, 0};
        itxt.resize(std::max(shape.itxt_bytes, itxt.size()), 'x');
        add(png_chunk("iTXt", itxt));
    }
    for (int i = 0; i < shape.text_chunks; ++i)
        add(png_chunk("tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0}));
    const bytes image = zlib_zeros(png_raw_size(shape));
    const size_t pieces = size_t(std::max(shape.idat_pieces, 1));
    for (size_t i = 0; i < pieces; ++i) {
        const size_t from = image.size() * i / pieces;
        const size_t to = image.size() * (i + 1) / pieces;
        add(png_chunk("IDAT", bytes(image.begin() + long(from), image.begin() + long(to))));
    }
    add(png_chunk("IEND", {}));
    return out;
}

// ---- Tall pictures ----

// The bytes of tests/data/`name` (none when it cannot be read).
inline bytes avatar_test_data(const std::string& name)
{
    std::ifstream file(std::string(VELMORA_SOURCE_DIR) + "/app/shell/avatar/tests/data/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// tests/data/arithmetic.jpg (128 x 128, progressive, arithmetic-coded)
// with a comment segment after its first scan that brings its bytes from
// the first scan's entropy-coded data to its end to `span`. The loader
// hands its decoder those bytes 64 KiB at a time: past that, the second
// part begins in the middle of a scan.
inline bytes arithmetic_jpeg_spanning(size_t span)
{
    bytes out = avatar_test_data("arithmetic.jpg");
    size_t at = 2;
    while (at + 4 <= out.size() && out[at + 1] != 0xda)
        at += 2 + size_t(out[at + 2] << 8 | out[at + 3]);
    if (at + 4 > out.size())
        return {};
    const size_t entropy_coded = at + 2 + size_t(out[at + 2] << 8 | out[at + 3]);
    size_t end = entropy_coded;  // the next marker but a stuffed zero or a restart marker
    while (end + 1 < out.size() && !(out[end] == 0xff && out[end + 1] != 0 && (out[end + 1] & 0xf8) != 0xd0))
        ++end;
    const size_t now = out.size() - entropy_coded;
    if (now + 4 > span)
        return {};
    const bytes comment = jpeg_segment(0xfe, bytes(span - now - 4, 'x'));
    out.insert(out.begin() + long(end), comment.begin(), comment.end());
    return out;
}

// Every hostile shape above at a size a peer may announce (at most
// 128 KiB), with the name the fuzz corpus keeps it under. `refused` says
// whether the avatar decoder must refuse it before decoding.
struct picture_bomb {
    std::string name;
    bytes data;
    bool refused;
};

inline std::vector<picture_bomb> all_picture_bombs()
{
    return {
        {"scan_bomb.jpg", jpeg_scan_bomb(), true},
        {"many_tables.jpg", progressive_jpeg({.ac_scans = 9, .extra_dht = 5000}), true},
        {"many_quant_tables.jpg", progressive_jpeg({.ac_scans = 9, .extra_dqt = 1800}), true},
        {"many_restart_intervals.jpg", progressive_jpeg({.ac_scans = 9, .extra_dri = 20000}), true},
        {"many_app_segments.jpg", progressive_jpeg({.ac_scans = 9, .app_segments = 6500}), true},
        {"many_components.jpg", progressive_jpeg({.ac_scans = 9, .components = 10}), true},
        {"restart_every_block.jpg", progressive_jpeg({.ac_scans = 9, .restarts = true}), false},
        {"most_scans.jpg", progressive_jpeg({.ac_scans = 11}), false},
        // Four components make every scan draw four planes and convert
        // each pixel from CMYK (or YCCK, then CMYK) to RGB: 8.5 KB at
        // 1024 x 1024 with 12 scans cost several times a camera picture.
        {"four_components.jpg", progressive_jpeg({.ac_scans = 11, .components = 4, .scan_every_component = true}),
         true},
        {"cmyk.jpg",
         progressive_jpeg({.ac_scans = 11, .components = 4, .scan_every_component = true, .adobe_transform = 0}),
         true},
        {"ycck.jpg",
         progressive_jpeg({.ac_scans = 11, .components = 4, .scan_every_component = true, .adobe_transform = 2}),
         true},
        {"cmyk_wide.jpg",
         progressive_jpeg({.ac_scans = 11, .components = 4, .scan_every_component = true, .width = 4096,
                           .height = 256, .adobe_transform = 0}),
         true},
        {"cmyk_content.jpg",  // 98.6 KB: every block's DC carries 10 bits
         progressive_jpeg({.ac_scans = 11, .components = 4, .scan_every_component = true, .adobe_transform = 0,
                           .dc_category = 10}),
         true},
        {"cmyk_32_scans.jpg",
         progressive_jpeg({.side = 612, .ac_scans = 31, .components = 4, .scan_every_component = true,
                           .adobe_transform = 0}),
         true},
        // The largest CMYK and YCCK pictures of 12 scans that are taken.
        {"cmyk_most.jpg",
         progressive_jpeg({.side = 632, .ac_scans = 11, .components = 4, .scan_every_component = true,
                           .adobe_transform = 0}),
         false},
        {"ycck_most.jpg",
         progressive_jpeg({.side = 568, .ac_scans = 11, .components = 4, .scan_every_component = true,
                           .adobe_transform = 2}),
         false},
        {"text_bomb.png", png_picture({.ztxt_chunks = 14}), true},
        {"icc_bomb.png", png_picture({.icc_bomb = true}), true},
        {"many_text_chunks.png", png_picture({.text_chunks = 6000}), true},
        {"many_idat_chunks.png", png_picture({.idat_pieces = 5000}), true},
        {"deep_rgba.png", png_picture({.colour = 6, .depth = 16}), true},
        {"largest_interlaced_rgba.png", png_picture({.colour = 6, .interlaced = true}), false},
        // Tall and narrow: a baseline picture of the size and sampling,
        // then jpegtran [-arithmetic] -scans, with one DC scan per
        // component and the first component's AC coefficients split into
        // bands. Each row costs about what a hundred pixels of grey cost
        // (32 scans of 8 x 4096 grey: 32 Ki pixels cost half the camera
        // picture). Colour sampled 1x2 / 2x1 / 1x1, 48 x 4096, 32
        // arithmetic-coded scans; CMYK 48 x 4096, 24 scans; grey 96 x 4096,
        // 32 scans: these cost 1.6 to 2.2 times the camera picture.
        {"tall_colour_arithmetic.jpg", avatar_test_data("tall_colour_arithmetic.jpg"), true},
        {"tall_cmyk.jpg", avatar_test_data("tall_cmyk.jpg"), true},
        {"tall_grey.jpg", avatar_test_data("tall_grey.jpg"), true},
        // The widest of each that are taken at 4096 high: grey 16 wide
        // with 32 scans, colour sampled 1x2 / 2x1 / 1x1 80 wide with 12
        // arithmetic-coded scans, colour at 4:2:0 160 wide with 10 scans,
        // CMYK 120 wide with 8 scans.
        {"tall_grey_most.jpg", avatar_test_data("tall_grey_most.jpg"), false},
        {"tall_colour_arithmetic_most.jpg", avatar_test_data("tall_colour_arithmetic_most.jpg"), false},
        {"tall_colour_420_most.jpg", avatar_test_data("tall_colour_420_most.jpg"), false},
        {"tall_cmyk_most.jpg", avatar_test_data("tall_cmyk_most.jpg"), false},
        // Arithmetic coding past 64 KiB from the first scan on: the decoder
        // gives up in the middle of a scan, after decoding the scans
        // before it.
        {"arithmetic_64k.jpg", arithmetic_jpeg_spanning(65536), false},
        {"arithmetic_past_64k.jpg", arithmetic_jpeg_spanning(65536 + 1500), true},
    };
}

}  // namespace picture_bombs
