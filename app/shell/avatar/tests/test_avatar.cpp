// Avatars on pictures and sessions the tests make themselves: solid-colour
// pictures encoded by gdk-pixbuf, hand-made headers for what an encoder
// would never write, and peers' sessions built from their node fields.
// Pictures are drawn off screen; no display is needed.
#include <gtest/gtest.h>

#include <cairomm/surface.h>
#include <gdkmm/pixbufloader.h>
#include <gdkmm/wrap_init.h>
#include <glibmm/error.h>
#include <glibmm/init.h>
#include <pangomm/init.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "avatar/avatar.h"
#include "avatar/tests/picture_bombs.h"
#include "picture/picture.h"
#include "services/session.h"

namespace {

using bytes = std::vector<uint8_t>;

struct rgba {
    uint8_t r, g, b, a;
    bool operator==(const rgba&) const = default;
};

std::ostream& operator<<(std::ostream& out, const rgba& p)
{
    return out << "rgba(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}

rgba opaque(uint32_t colour)
{
    return {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour), 0xff};
}

rgba pixel_at(const Glib::RefPtr<Gdk::Pixbuf>& picture, int x, int y)
{
    const guint8* p = picture->get_pixels() + y * picture->get_rowstride() + x * picture->get_n_channels();
    return {p[0], p[1], p[2], picture->get_has_alpha() ? p[3] : uint8_t(0xff)};
}

bool near(const rgba& a, const rgba& b, int tolerance)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
           std::abs(a.a - b.a) <= tolerance;
}

// Whether every pixel of `picture` is `want`.
::testing::AssertionResult every_pixel(const Glib::RefPtr<Gdk::Pixbuf>& picture, const rgba& want, int tolerance = 0)
{
    if (!picture)
        return ::testing::AssertionFailure() << "no picture";
    for (int y = 0; y < picture->get_height(); ++y)
        for (int x = 0; x < picture->get_width(); ++x)
            if (!near(pixel_at(picture, x, y), want, tolerance))
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << pixel_at(picture, x, y) << ", not " << want;
    return ::testing::AssertionSuccess();
}

constexpr rgba transparent{0, 0, 0, 0};

Glib::RefPtr<Gdk::Pixbuf> solid(int width, int height, uint32_t colour)
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, width, height);
    picture->fill(colour << 8 | 0xff);
    return picture;
}

bytes encode(const Glib::RefPtr<Gdk::Pixbuf>& picture, const char* type)
{
    gchar* data = nullptr;
    gsize size = 0;
    picture->save_to_buffer(data, size, type);
    bytes out(data, data + size);
    g_free(data);
    return out;
}

void append(bytes& to, std::initializer_list<uint8_t> more)
{
    to.insert(to.end(), more);
}

// A PNG signature and an IHDR chunk of the given size (CRC not checked by
// the header reader), with some bytes after it.
bytes png_header(uint32_t width, uint32_t height)
{
    bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
        append(out, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    append(out, {8, 2, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 4, 'I', 'D', 'A', 'T', 1, 2, 3, 4, 0, 0, 0, 0});
    return out;
}

// JPEG pieces: start of image, a JFIF segment, a Huffman table segment, a
// frame header of three components, a scan header.
const bytes soi{0xff, 0xd8};
const bytes app0{0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
const bytes dht{0xff, 0xc4, 0x00, 0x05, 0x00, 0x00, 0x00};
const bytes sos{0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00};
bytes sof(uint8_t marker, uint16_t width, uint16_t height)
{
    return {0xff, marker, 0x00, 0x11, 8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width),
            3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
}
bytes join(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A 1 x 1 GIF and a small SVG document: pictures gdk-pixbuf reads, but not
// from a peer.
const bytes gif{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0xff, 0, 0, 0, 0, 0, ',', 0, 0, 0, 0,
                1, 0, 1, 0, 0, 2, 2, 'D', 1, 0, ';'};
bytes svg()
{
    const std::string text = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\">"
                             "<rect width=\"8\" height=\"8\" fill=\"#ff0000\"/></svg>";
    return bytes(text.begin(), text.end());
}

std::array<uint8_t, 32> raw_name(const std::string& text)
{
    std::array<uint8_t, 32> name{};
    std::memcpy(name.data(), text.data(), std::min(text.size(), name.size()));
    return name;
}

// A session whose avatar hash is `hash`, found among names "peer 0", "peer 1", ...
ZTSession session_with_hash(uint8_t hash)
{
    for (int i = 0;; ++i) {
        ZTSession session(raw_name("peer " + std::to_string(i)).data());
        if (session.avatar_hash() == hash)
            return session;
    }
}

// The C++ wrappers of GLib, Pango and GDK objects without a GTK
// application: the avatars need no display.
class Avatars : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Glib::init();
        Pango::init();
        Gdk::wrap_init();
    }
};

TEST_F(Avatars, PaletteColourOfTheHashByteModulo34)
{
    struct Case {
        uint8_t hash;
        uint32_t colour;
    } cases[] = {
        {0, 0xff008cd0},   // index 0
        {33, 0xff9aa1a7},  // index 33, the last
        {34, 0xff008cd0},  // wraps to 0
        {255, 0xffe95a68}, // 255 mod 34 = 17
        {100, 0xff405771}, // 100 mod 34 = 32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.hash));
        const ZTSession session = session_with_hash(c.hash);
        EXPECT_EQ(avatar_colour(session), c.colour);
        // Another copy of the program sees the same description.
        const ZTSession again(session.name().data());
        EXPECT_EQ(avatar_colour(again), c.colour);
    }
    EXPECT_EQ(avatar_palette_colour(-1), 0u);
    EXPECT_EQ(avatar_palette_colour(34), 0u);
}

TEST_F(Avatars, ColourToRgba)
{
    struct Case {
        uint32_t colour;
        bool use_alpha;
        double r, g, b, a;
    } cases[] = {
        {0x80ff0000, true, 1, 0, 0, 128 / 255.0},
        {0x80ff0000, false, 1, 0, 0, 1},
        {0x00123456, true, 0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0, 0},
        {0xff00ff7f, true, 0, 1, 0x7f / 255.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colour);
        const Gdk::RGBA rgba = rgba_from_colour(c.colour, c.use_alpha);
        EXPECT_DOUBLE_EQ(rgba.get_red(), c.r);
        EXPECT_DOUBLE_EQ(rgba.get_green(), c.g);
        EXPECT_DOUBLE_EQ(rgba.get_blue(), c.b);
        EXPECT_DOUBLE_EQ(rgba.get_alpha(), c.a);
    }
}

TEST_F(Avatars, HeaderNamesPngOrJpegAndItsSize)
{
    const bytes png = encode(solid(144, 96, 0x0000ff), "png");
    const bytes jpeg = encode(solid(144, 96, 0x0000ff), "jpeg");
    struct Case {
        const char* what;
        bytes data;
        avatar_picture_type type;
        int32_t width, height;
    } cases[] = {
        {"encoded PNG", png, avatar_picture_png, 144, 96},
        {"encoded JPEG", jpeg, avatar_picture_jpeg, 144, 96},
        {"PNG header of 60000 x 40000", png_header(60000, 40000), avatar_picture_png, 60000, 40000},
        {"PNG with a zero side", png_header(0, 5), avatar_picture_none, 0, 0},
        {"PNG beyond 2^31", png_header(0x80000000u, 5), avatar_picture_none, 0, 0},
        {"PNG cut inside IHDR", bytes(png.begin(), png.begin() + 20), avatar_picture_none, 0, 0},
        {"PNG whose first chunk is not IHDR",
         [&] {
             bytes b = png;
             b[12] = 'X';
             return b;
         }(),
         avatar_picture_none, 0, 0},
        {"JPEG frame after other segments", join({soi, app0, dht, sof(0xc2, 300, 200), sos}), avatar_picture_jpeg, 300,
         200},
        {"JPEG with fill bytes", join({soi, {0xff, 0xff}, sof(0xc0, 65535, 7)}), avatar_picture_jpeg, 65535, 7},
        {"JPEG restart marker before the frame", join({soi, {0xff, 0xd0}, sof(0xc1, 9, 8)}), avatar_picture_jpeg, 9, 8},
        {"JPEG scan before any frame", join({soi, app0, sos, sof(0xc0, 9, 8)}), avatar_picture_none, 0, 0},
        {"JPEG end before any frame", join({soi, {0xff, 0xd9}, sof(0xc0, 9, 8)}), avatar_picture_none, 0, 0},
        {"JPEG Huffman table only", join({soi, dht}), avatar_picture_none, 0, 0},
        {"JPEG byte between segments", join({soi, app0, {0x00}, sof(0xc0, 9, 8)}), avatar_picture_none, 0, 0},
        {"JPEG segment longer than the bytes", join({soi, {0xff, 0xe1, 0x40, 0x00, 1, 2}}), avatar_picture_none, 0, 0},
        {"JPEG segment length below 2", join({soi, {0xff, 0xe1, 0x00, 0x01}, sof(0xc0, 9, 8)}), avatar_picture_none, 0,
         0},
        {"JPEG frame of height 0", join({soi, sof(0xc0, 9, 0)}), avatar_picture_none, 0, 0},
        {"JPEG frame cut short", bytes{0xff, 0xd8, 0xff, 0xc0, 0x00, 0x11, 8, 0}, avatar_picture_none, 0, 0},
        {"GIF", gif, avatar_picture_none, 0, 0},
        {"SVG", svg(), avatar_picture_none, 0, 0},
        {"BMP", encode(solid(4, 4, 0xff0000), "bmp"), avatar_picture_none, 0, 0},
        {"empty", bytes{}, avatar_picture_none, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const avatar_picture_header header = read_avatar_header(c.data.data(), c.data.size());
        EXPECT_EQ(header.type, c.type);
        EXPECT_EQ(header.width, c.width);
        EXPECT_EQ(header.height, c.height);
    }
    EXPECT_EQ(read_avatar_header(nullptr, 100).type, avatar_picture_none);
}

// Up to 4096 a side and 1024 x 1024 in all: a few kilobytes of PNG that
// name 4096 x 4096 pixels are refused before any decoder sees them.
TEST_F(Avatars, OnlyPngAndJpegWithinTheSizeCapsAreDrawn)
{
    constexpr uint32_t blue = 0x0000ff;
    const bytes huge = encode(solid(4096, 4096, blue), "png");
    ASSERT_LT(huge.size(), 131072u) << "a picture a peer may announce";
    struct Case {
        const char* what;
        bytes data;
        bool drawn;
        int tolerance;  // JPEG is lossy
    } cases[] = {
        {"PNG", encode(solid(16, 16, blue), "png"), true, 0},
        {"JPEG", encode(solid(16, 16, blue), "jpeg"), true, 8},
        {"PNG 4096 wide", encode(solid(4096, 1, blue), "png"), true, 0},
        {"PNG 4097 wide", encode(solid(4097, 1, blue), "png"), false, 0},
        {"PNG 4097 high", encode(solid(1, 4097, blue), "png"), false, 0},
        {"JPEG 4096 high", encode(solid(8, 4096, blue), "jpeg"), true, 8},
        {"JPEG 4097 wide", encode(solid(4097, 8, blue), "jpeg"), false, 0},
        {"PNG 1024 x 1024", encode(solid(1024, 1024, blue), "png"), true, 0},
        {"PNG 1025 x 1024", encode(solid(1025, 1024, blue), "png"), false, 0},
        {"JPEG 1024 x 1024", encode(solid(1024, 1024, blue), "jpeg"), true, 8},
        {"JPEG 1024 x 1025", encode(solid(1024, 1025, blue), "jpeg"), false, 0},
        {"PNG 4096 x 4096", huge, false, 0},
        {"PNG header claiming 60000 x 60000", png_header(60000, 60000), false, 0},
        {"JPEG header claiming 65535 x 65535", join({soi, sof(0xc0, 65535, 65535), sos}), false, 0},
        {"bytes of no picture", bytes(200, 0x5a), false, 0},
        {"no bytes", bytes{}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto picture = pixbuf_from_picture(c.data.data(), c.data.size(), 8, 8);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->get_width(), 8);
        EXPECT_EQ(picture->get_height(), 8);
        EXPECT_TRUE(every_pixel(picture, c.drawn ? opaque(blue) : transparent, c.tolerance));
        // The header alone decides.
        EXPECT_EQ(avatar_header_decodable(read_avatar_header(c.data.data(), c.data.size())), c.drawn);
    }
}

// Pictures of a few kilobytes that would keep a decoder busy for seconds
// (the scan bomb: 10,000 scans of 12 bytes, each drawn again at
// 1024 x 1024) are refused from their bytes; the most an encoder writes
// still decodes.
TEST_F(Avatars, PicturesThatCostMoreThanTheirSizeAreRefusedBeforeDecoding)
{
    for (const picture_bombs::picture_bomb& bomb : picture_bombs::all_picture_bombs()) {
        SCOPED_TRACE(bomb.name);
        ASSERT_FALSE(bomb.data.empty()) << "a picture of tests/data not read";
        ASSERT_LE(bomb.data.size(), 131072u) << "a picture a peer may announce";
        const avatar_picture_header header = read_avatar_header(bomb.data.data(), bomb.data.size());
        // A bomb that passed the header would keep the decoder busy for
        // minutes here: stop before decoding it.
        ASSERT_EQ(avatar_header_decodable(header), !bomb.refused);
        const auto picture = decode_avatar_picture(bomb.data.data(), bomb.data.size());
        if (bomb.refused) {
            EXPECT_FALSE(picture);
        } else {
            ASSERT_TRUE(picture);
            EXPECT_EQ(picture->get_width(), header.width);
            EXPECT_EQ(picture->get_height(), header.height);
        }
    }
}

// Each count at its bound is taken and one past it refused; so are the
// shapes no encoder writes. Only the header reader runs.
TEST_F(Avatars, CountsAtTheirBoundsAreTakenAndPastThemRefused)
{
    using picture_bombs::png_picture;
    using picture_bombs::progressive_jpeg;
    const bytes bomb = picture_bombs::jpeg_scan_bomb();
    // A frame header after the first scan, and a byte between segments.
    bytes second_frame = progressive_jpeg({.side = 16});
    const bytes frame = sof(0xc0, 16, 16);
    second_frame.insert(second_frame.end() - 2, frame.begin(), frame.end());
    bytes stray_byte = progressive_jpeg({.side = 16});
    stray_byte.insert(stray_byte.begin() + 2 + 69 + 13, 0x00);  // after the frame header
    bytes stray_after_table = progressive_jpeg({.side = 16});
    stray_after_table.insert(stray_after_table.begin() + 2 + 69, 0x5a);  // after the DQT segment
    bytes long_chunk = png_picture({.side = 16});
    long_chunk[long_chunk.size() - 12] = 0x80;  // IEND's length past 2^31 - 1
    bytes odd_depth = png_picture({.side = 16});
    odd_depth[24] = 7;
    // 16-bit RGBA rows of 8 x 1,073,764,990 bytes times 2,147,437,317 rows
    // come to 2^64 and 3.5 MB: the sides must be checked before their product.
    bytes wrapping = png_header(1073764990u, 2147437317u);
    wrapping[24] = 16;
    wrapping[25] = 6;
    // Shapes of every component scanned, as an encoder's colour and CMYK.
    auto colour = [](int side, int scans, std::vector<uint8_t> sampling) {
        return progressive_jpeg({.side = side, .ac_scans = scans - 1, .components = 3, .scan_every_component = true,
                                 .sampling = std::move(sampling)});
    };
    auto four = [](int side, int scans, int transform, uint8_t frame = 0xc2) {
        return progressive_jpeg({.side = side, .ac_scans = scans - 1, .components = 4, .scan_every_component = true,
                                 .adobe_transform = transform, .frame = frame});
    };
    auto grey_tall = [](int width, int scans) {
        return progressive_jpeg({.ac_scans = scans - 1, .scan_every_component = true, .width = width, .height = 4096});
    };
    bytes odd_sampling = colour(16, 1, {0x22, 0x11, 0x11});
    odd_sampling[2 + 69 + 11] = 0x51;  // the first component's sampling in the frame header
    struct Case {
        const char* what;
        bytes data;
        bool decodable;
    } cases[] = {
        {"32 scans at 16 x 16", progressive_jpeg({.side = 16, .ac_scans = 31}), true},
        {"33 scans at 16 x 16", progressive_jpeg({.side = 16, .ac_scans = 32}), false},
        {"12 scans at 1024 x 1024", progressive_jpeg({.ac_scans = 11}), true},
        {"13 scans at 1024 x 1024", progressive_jpeg({.ac_scans = 12}), false},
        {"the scan bomb cut to half", bytes(bomb.begin(), bomb.begin() + 65536), false},
        {"64 table segments", progressive_jpeg({.side = 16, .extra_dht = 62}), true},
        {"65 table segments", progressive_jpeg({.side = 16, .extra_dht = 63}), false},
        {"16 quantisation table segments", progressive_jpeg({.side = 16, .extra_dqt = 15}), true},
        {"17 quantisation table segments", progressive_jpeg({.side = 16, .extra_dqt = 16}), false},
        {"16 restart interval segments", progressive_jpeg({.side = 16, .extra_dri = 16}), true},
        {"17 restart interval segments", progressive_jpeg({.side = 16, .extra_dri = 17}), false},
        {"64 application segments", progressive_jpeg({.side = 16, .app_segments = 64}), true},
        {"65 application segments", progressive_jpeg({.side = 16, .app_segments = 65}), false},
        {"4 components", progressive_jpeg({.side = 16, .components = 4}), true},
        {"5 components", progressive_jpeg({.side = 16, .components = 5}), false},
        {"a second frame header", second_frame, false},
        {"a byte between segments after the frame", stray_byte, false},
        {"a byte between segments before the frame", stray_after_table, false},
        {"PNG of 512 chunks", png_picture({.side = 16, .text_chunks = 509}), true},
        {"PNG of 513 chunks", png_picture({.side = 16, .text_chunks = 510}), false},
        {"PNG of 4096 bytes of metadata", png_picture({.side = 16, .itxt_bytes = 4096}), true},
        {"PNG of 4097 bytes of metadata", png_picture({.side = 16, .itxt_bytes = 4097}), false},
        {"PNG 1024 x 1024 of 8-bit RGBA", png_picture({.colour = 6}), true},
        {"PNG 1024 x 1024 of 16-bit RGBA", png_picture({.colour = 6, .depth = 16}), false},
        {"PNG chunk longer than 2^31 - 1", long_chunk, false},
        {"PNG bit depth 7", odd_depth, false},
        {"PNG whose image bytes wrap 64 bits", wrapping, false},
        // The work of decoding: every component's plane and the colour
        // conversion, for every scan.
        {"colour at 4:2:0, 10 scans at 1024 x 1024", colour(1024, 10, {0x22, 0x11, 0x11}), true},
        {"colour at 4:2:0, 11 scans at 1024 x 1024", colour(1024, 11, {0x22, 0x11, 0x11}), true},
        {"colour at 4:2:0, 12 scans at 1024 x 1024", colour(1024, 12, {0x22, 0x11, 0x11}), false},
        {"colour upsampled 4 times across, 12 scans at 1024 x 1024", colour(1024, 12, {0x41, 0x11, 0x11}), false},
        {"colour at 4:4:4, 10 scans at 832 x 832", colour(832, 10, {0x11, 0x11, 0x11}), true},
        {"colour at 4:4:4, 1 scan at 840 x 840", colour(840, 1, {0x11, 0x11, 0x11}), false},
        {"a sampling factor of 5", odd_sampling, false},
        {"CMYK, 12 scans at 632 x 632", four(632, 12, 0), true},
        {"CMYK, 12 scans at 640 x 640", four(640, 12, 0), false},
        {"CMYK, 18 scans at 512 x 512", four(512, 18, 0), true},
        {"CMYK, 18 scans at 520 x 520", four(520, 18, 0), false},
        {"four components, no Adobe segment, 12 scans at 640 x 640", four(640, 12, -1), false},
        {"YCCK, 12 scans at 568 x 568", four(568, 12, 2), true},
        {"YCCK, 12 scans at 576 x 576", four(576, 12, 2), false},
        {"CMYK, 1 scan at 720 x 720", four(720, 1, 0), true},
        {"CMYK, 1 scan at 728 x 728", four(728, 1, 0), false},
        {"CMYK arithmetic-coded, 12 scans at 632 x 632", four(632, 12, 0, 0xca), true},
        {"CMYK arithmetic-coded, 12 scans at 640 x 640", four(640, 12, 0, 0xca), false},
        {"CMYK baseline, 1 scan at 1024 x 1024", four(1024, 1, 0, 0xc0), true},
        {"CMYK baseline, 2 scans at 1024 x 1024", four(1024, 2, 0, 0xc0), false},
        {"CMYK sequential arithmetic-coded, 2 scans at 1024 x 1024", four(1024, 2, 0, 0xc9), false},
        // Every row of every scan, whatever the width.
        {"grey, 32 scans at 16 x 4096", grey_tall(16, 32), true},
        {"grey, 32 scans at 24 x 4096", grey_tall(24, 32), false},
        {"grey, 16 scans at 128 x 4096", grey_tall(128, 16), true},
        {"grey, 16 scans at 136 x 4096", grey_tall(136, 16), false},
        // The loader's 64 KiB from the first scan on.
        {"arithmetic-coded, 64 KiB from the first scan on", picture_bombs::arithmetic_jpeg_spanning(65536), true},
        {"arithmetic-coded, a byte more", picture_bombs::arithmetic_jpeg_spanning(65537), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(avatar_header_decodable(read_avatar_header(c.data.data(), c.data.size())), c.decodable);
    }
    EXPECT_FALSE(read_avatar_header(wrapping.data(), wrapping.size()).within_bounds);
}

// The loader hands its decoder an arithmetic-coded picture 64 KiB at a
// time from the first scan's data on: within them it decodes, a byte past
// them it gives up in the middle of a scan, as the check expects.
TEST_F(Avatars, ArithmeticCodedPicturesAreTakenWhereTheLoaderDecodesThem)
{
    const bytes fits = picture_bombs::arithmetic_jpeg_spanning(65536);
    const bytes past = picture_bombs::arithmetic_jpeg_spanning(65537);
    ASSERT_FALSE(fits.empty());
    ASSERT_FALSE(past.empty());
    const auto picture = decode_avatar_picture(fits.data(), fits.size());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->get_width(), 128);
    auto loader = Gdk::PixbufLoader::create("jpeg");
    EXPECT_THROW(
        {
            loader->write(past.data(), past.size());
            loader->close();
        },
        Glib::Error);
    EXPECT_FALSE(decode_avatar_picture(past.data(), past.size()));
}

TEST_F(Avatars, PicturesOfOtherFormatsAreNotDecodedAtAll)
{
    // Each of these is a picture gdk-pixbuf reads with its other loaders; a
    // peer's picture is never handed to them.
    struct Case {
        const char* what;
        bytes data;
    } cases[] = {
        {"GIF", gif},
        {"SVG", svg()},
        {"BMP", encode(solid(8, 8, 0xff0000), "bmp")},
        {"TIFF", encode(solid(8, 8, 0xff0000), "tiff")},
        {"ICO", encode(solid(8, 8, 0xff0000), "ico")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(pixbuf_from_bytes(c.data.data(), c.data.size()));
        EXPECT_FALSE(decode_avatar_picture(c.data.data(), c.data.size()));
        EXPECT_TRUE(every_pixel(pixbuf_from_picture(c.data.data(), c.data.size(), 8, 8), transparent));
    }
}

TEST_F(Avatars, APictureCutShortKeepsWhatWasDecoded)
{
    // Rows of noise, so that the compressed rows fill the file evenly.
    auto source = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 64, 64);
    uint32_t seed = 12345;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64 * 3; ++x) {
            seed = seed * 1103515245u + 12345u;
            source->get_pixels()[y * source->get_rowstride() + x] = uint8_t(seed >> 16);
        }
    const bytes png = encode(source, "png");
    const bytes cut(png.begin(), png.begin() + png.size() * 2 / 3);
    const auto picture = decode_avatar_picture(cut.data(), cut.size());
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->get_width(), 64);
    for (int x = 0; x < 64; ++x)
        ASSERT_EQ(pixel_at(picture, x, 0), pixel_at(source, x, 0)) << "pixel (" << x << ", 0)";
}

TEST_F(Avatars, InitialsOnAnOpaqueSquareOfTheColour)
{
    constexpr uint32_t colour = 0xff3c992e;
    const auto picture = pixbuf_from_initials("AB", colour, 180, 180);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->get_width(), 180);
    ASSERT_EQ(picture->get_height(), 180);
    const rgba background = opaque(colour);
    int untouched = 0;
    int white = 0;
    int left = 180, right = -1, top = 180, bottom = -1;
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 180; ++x) {
            const rgba p = pixel_at(picture, x, y);
            ASSERT_EQ(p.a, 0xff) << "pixel (" << x << ", " << y << ")";
            // White drawn over the colour: every channel between the two.
            ASSERT_TRUE(p.r >= background.r && p.g >= background.g && p.b >= background.b)
                << "pixel (" << x << ", " << y << ") is " << p;
            if (p == background) {
                ++untouched;
                continue;
            }
            white += p == rgba{0xff, 0xff, 0xff, 0xff};
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    EXPECT_GT(untouched, 180 * 180 / 2);
    EXPECT_GT(white, 0);
    // The letters sit in the middle, at most 40 % of the width high.
    EXPECT_NEAR(left, 179 - right, 8);  // logical extents centred; ink differs by the side bearings
    EXPECT_LE(bottom - top + 1, 72);

    // Alpha of the colour is ignored; no text leaves the colour alone.
    EXPECT_TRUE(every_pixel(pixbuf_from_initials("", 0x00123456, 20, 10), opaque(0x123456)));
    EXPECT_FALSE(pixbuf_from_initials("AB", colour, 0, 10));
    EXPECT_FALSE(pixbuf_from_initials("AB", colour, 10, -1));
}

TEST_F(Avatars, InitialsTakeTheLargestSizeThatFitsAndStopAtOnePoint)
{
    struct Case {
        int32_t width, height;
        int32_t points;  // expected font size; 0: whatever the search finds
    } cases[] = {
        {180, 180, 0}, {512, 512, 0}, {64, 32, 0}, {37, 80, 0}, {200, 333, 0},
        {100, 20, 20},  // fits at once: the height is the first size
        {1, 40, 1},     // 40 % of 1 pixel is 0: no size fits
        {2, 2, 1},      // 2, then 0, which Pango would take as its default size
        {3, 9, 1},
        {4, 1, 1},
    };
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, 8, 8);
    auto context = Cairo::Context::create(surface);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const auto layout = initials_layout(context, "AB", c.width, c.height);
        Pango::FontDescription font = layout->get_font_description();
        const int32_t points = font.get_size() / PANGO_SCALE;
        int text_width = 0, text_height = 0;
        layout->get_pixel_size(text_width, text_height);
        const int32_t limit = c.width * 40 / 100;
        if (c.points) {
            EXPECT_EQ(points, c.points);
        } else {
            EXPECT_EQ((c.height - points) % 2, 0) << points;
            EXPECT_LE(text_height, limit);
            // Two points more, the next size tried before, would not fit.
            font.set_size((points + 2) * PANGO_SCALE);
            layout->set_font_description(font);
            layout->get_pixel_size(text_width, text_height);
            EXPECT_GT(text_height, limit);
        }
        EXPECT_EQ(font.get_weight(), Pango::WEIGHT_BOLD);
        const auto picture = pixbuf_from_initials("AB", 0xff008cd0, c.width, c.height);
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->get_width(), c.width);
    }
}

TEST_F(Avatars, PeerShowsInitialsUntilItsPictureArrives)
{
    // The peer's avatar as the decoder's worker and the windows make it.
    const auto shown_avatar = [](const ZTSession& session, int32_t width, int32_t height) {
        const ZTBuffer avatar = session.avatar();
        return draw_node_avatar(session, decode_avatar_picture(avatar.payload.data(), avatar.payload.size()),
                                width, height);
    };
    ZTSession session(raw_name("Ada Lovelace").data());
    const uint32_t colour = avatar_colour(session);
    const auto initials = shown_avatar(session, 64, 64);
    ASSERT_TRUE(initials);
    EXPECT_EQ(pixel_at(initials, 0, 0), opaque(colour));
    EXPECT_EQ(pixel_at(initials, 63, 63), opaque(colour));
    const auto expected = pixbuf_from_initials("AL", colour, 64, 64);
    EXPECT_EQ(0, std::memcmp(initials->get_pixels(), expected->get_pixels(),
                             size_t(initials->get_rowstride()) * 64));

    const bytes png = encode(solid(32, 32, 0x00ff00), "png");
    parse_node_fields(session, raw_name(node_avatar_field).data(), ZTBuffer(png));
    EXPECT_TRUE(every_pixel(shown_avatar(session, 64, 48), opaque(0x00ff00)));

    // A picture the avatar does not decode counts as none: the initials
    // come back, for another format as for a size past the cap.
    for (const bytes& refused : {gif, png_header(100000, 100000)}) {
        parse_node_fields(session, raw_name(node_avatar_field).data(), ZTBuffer(refused));
        const auto shown = shown_avatar(session, 64, 64);
        ASSERT_TRUE(shown);
        EXPECT_EQ(0, std::memcmp(shown->get_pixels(), expected->get_pixels(), size_t(shown->get_rowstride()) * 64));
    }
}

TEST_F(Avatars, CircleDiameterIsTheWidth)
{
    const auto wide = clip_to_circle(solid(100, 60, 0xff0000));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->get_width(), 100);
    EXPECT_EQ(wide->get_height(), 60);
    struct Case {
        int x, y;
        bool inside;
    } cases[] = {
        {0, 0, false}, {99, 59, false}, {50, 30, true},
        {50, 0, true},   // radius 50 around (50, 30) covers the full height here
        {10, 30, true},  // inside only because the width sets the radius
        {5, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
        EXPECT_EQ(pixel_at(wide, c.x, c.y), c.inside ? opaque(0xff0000) : transparent);
    }
    EXPECT_FALSE(clip_to_circle({}));
}

TEST_F(Avatars, RoundAvatarSizesAndRing)
{
    constexpr uint32_t picture_colour = 0x0000ff;
    constexpr uint32_t ring = 0xffff8000;
    struct Case {
        int in_width, in_height;
        int out_width, out_height;
        int offset;  // of the picture inside the ring, both ways
    } cases[] = {
        {100, 100, 104, 104, 2},  // 105 rounds down to 104
        {102, 102, 108, 108, 2},  // scaled to 104 first (remainder 2 up); 109 down to 108
        {101, 101, 104, 104, 2},  // 100, as 100
        {256, 256, 268, 268, 6},
        {3, 3, 4, 4, 0},
        {100, 60, 104, 64, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_width) + " x " + std::to_string(c.in_height));
        const auto round = render_round_avatar(solid(c.in_width, c.in_height, picture_colour), ring);
        ASSERT_TRUE(round);
        EXPECT_EQ(round->get_width(), c.out_width);
        EXPECT_EQ(round->get_height(), c.out_height);
        if (c.offset < 2 || c.in_width != c.in_height)
            continue;
        const int middle = c.out_height / 2;
        EXPECT_EQ(pixel_at(round, 0, 0), transparent);
        EXPECT_EQ(pixel_at(round, middle, middle), opaque(picture_colour));
        EXPECT_TRUE(near(pixel_at(round, c.offset - 1, middle), opaque(ring), 1)) << pixel_at(round, c.offset - 1, middle);
    }
    // A ring colour of alpha 0 leaves no ring.
    const auto unringed = render_round_avatar(solid(100, 100, picture_colour), ring & 0x00ffffff);
    ASSERT_TRUE(unringed);
    EXPECT_EQ(pixel_at(unringed, 1, 52).a, 0);
    EXPECT_EQ(pixel_at(unringed, 52, 52), opaque(picture_colour));
    // A picture of 1 pixel rounds to nothing.
    EXPECT_FALSE(render_round_avatar(solid(1, 1, picture_colour), ring));
    EXPECT_FALSE(render_round_avatar({}, ring));
}

}  // namespace
