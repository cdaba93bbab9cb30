// The picture kit on pictures the tests draw themselves: every pixel says
// where it came from (red and green the low bytes of x and y, blue their
// high bits), so a size, a crop or an unscaled copy shows in the pixels.
#include <gtest/gtest.h>

#include <gdkmm/pixbufloader.h>
#include <glibmm/error.h>
#include <glibmm/fileutils.h>
#include <glibmm/miscutils.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../window/tests/gtk_test_support.h"
#include "picture/picture.h"

namespace {

namespace fs = std::filesystem;

// The pixel a drawn picture has at (x, y).
struct pixel {
    uint8_t r, g, b;
    bool operator==(const pixel&) const = default;
};
pixel expected_at(int x, int y)
{
    return {uint8_t(x & 0xff), uint8_t(y & 0xff), uint8_t((x >> 8) | ((y >> 8) << 4))};
}

Glib::RefPtr<Gdk::Pixbuf> draw(int width, int height, bool alpha)
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, alpha, 8, width, height);
    for (int y = 0; y < height; ++y) {
        guint8* row = picture->get_pixels() + y * picture->get_rowstride();
        for (int x = 0; x < width; ++x) {
            guint8* p = row + x * picture->get_n_channels();
            const pixel want = expected_at(x, y);
            p[0] = want.r;
            p[1] = want.g;
            p[2] = want.b;
            if (alpha)
                p[3] = 0xc0;
        }
    }
    return picture;
}

pixel pixel_at(const Glib::RefPtr<Gdk::Pixbuf>& picture, int x, int y)
{
    const guint8* p = picture->get_pixels() + y * picture->get_rowstride() + x * picture->get_n_channels();
    return {p[0], p[1], p[2]};
}

std::vector<uint8_t> encode(const Glib::RefPtr<Gdk::Pixbuf>& picture, const char* type)
{
    gchar* data = nullptr;
    gsize size = 0;
    picture->save_to_buffer(data, size, type);
    std::vector<uint8_t> bytes(data, data + size);
    g_free(data);
    return bytes;
}

// The serialized inline form (GdkPixdata): a big-endian header of six words
// (magic "GdkP", total length, type raw 8-bit RGB, rowstride, width,
// height), then the rows.
std::vector<uint8_t> pixdata(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    const uint32_t rowstride = picture->get_width() * 3;
    const uint32_t pixels = rowstride * picture->get_height();
    std::vector<uint8_t> bytes;
    for (uint32_t word : {0x47646b50u, 24 + pixels, 0x01010001u, rowstride, uint32_t(picture->get_width()),
                          uint32_t(picture->get_height())})
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(uint8_t(word >> shift));
    for (int y = 0; y < picture->get_height(); ++y)
        for (int x = 0; x < picture->get_width(); ++x) {
            const pixel p = pixel_at(picture, x, y);
            bytes.insert(bytes.end(), {p.r, p.g, p.b});
        }
    return bytes;
}

// Whether `picture` is `source` pixel for pixel, source offset by (dx, dy).
::testing::AssertionResult same_pixels(const Glib::RefPtr<Gdk::Pixbuf>& picture, int dx = 0, int dy = 0)
{
    for (int y = 0; y < picture->get_height(); ++y)
        for (int x = 0; x < picture->get_width(); ++x)
            if (!(pixel_at(picture, x, y) == expected_at(x + dx, y + dy)))
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is not the source's ("
                                                     << x + dx << ", " << y + dy << ")";
    return ::testing::AssertionSuccess();
}

// The application brings GTK up on the suite's display.
class Pictures : public window_test::GtkApp {};

TEST_F(Pictures, ImageTakesTheRequestedSizeWithTheAspectKeptForAMissingSide)
{
    const auto png = encode(draw(144, 96, false), "png");
    struct Case {
        int32_t width, height;
        int want_width, want_height;
        bool unscaled;
    } cases[] = {
        {64, -1, 64, 42, false},   // 64 * 96 / 144 = 42.67, truncated
        {-1, 50, 75, 50, false},   // 50 * 144 / 96
        {64, 64, 64, 64, false},   // both given: the aspect is not kept
        {-1, -1, 144, 96, true},   // the picture's own size
        {144, 96, 144, 96, true},  // its own size asked for
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        Gtk::Image image;
        ASSERT_EQ(set_image_from_inline(&image, png, picture_encoded, c.width, c.height), 0);
        auto shown = image.get_pixbuf();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->get_width(), c.want_width);
        EXPECT_EQ(shown->get_height(), c.want_height);
        if (c.unscaled) {
            EXPECT_TRUE(same_pixels(shown));
        }
    }
}

TEST_F(Pictures, ModesOtherThanAPictureFileAndUndecodableBytes)
{
    const auto source = draw(144, 96, false);
    const auto png = encode(source, "png");
    Gtk::Image image;
    ASSERT_EQ(set_image_from_inline(&image, png, picture_encoded, 20, 10), 0);
    const auto before = image.get_pixbuf();

    // Mode 0: the serialized inline form, pixels copied.
    Gtk::Image inline_image;
    auto bytes = pixdata(source);
    ASSERT_EQ(set_image_from_inline(&inline_image, bytes, picture_inline_pixdata, -1, -1), 0);
    std::fill(bytes.begin(), bytes.end(), 0);
    ASSERT_TRUE(inline_image.get_pixbuf());
    EXPECT_EQ(inline_image.get_pixbuf()->get_width(), 144);
    EXPECT_TRUE(same_pixels(inline_image.get_pixbuf()));

    // Mode 2 sets nothing, and neither does a missing image.
    EXPECT_EQ(set_image_from_inline(&image, png, 2, -1, -1), -1);
    EXPECT_EQ(image.get_pixbuf(), before);
    EXPECT_EQ(set_image_from_inline(nullptr, png, picture_encoded, -1, -1), -1);

    // Bytes the loader cannot read raise its error; bytes too few to tell
    // a format, and no bytes at all, make no picture. The image keeps what
    // it had.
    EXPECT_THROW(set_image_from_inline(&image, std::vector<uint8_t>(4096, 0x5a), picture_encoded, -1, -1),
                 Glib::Error);
    for (const std::vector<uint8_t>& few : {std::vector<uint8_t>(), std::vector<uint8_t>(300, 0x5a)}) {
        try {
            set_image_from_inline(&image, few, picture_encoded, -1, -1);
            ADD_FAILURE() << few.size() << " bytes made a picture";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "failed on get_pixbuf");
        }
    }
    EXPECT_EQ(image.get_pixbuf(), before);
}

TEST_F(Pictures, DecodedPictureIsACopyOfTheLoaders)
{
    const auto png = encode(draw(33, 17, true), "png");
    auto first = pixbuf_from_bytes(png.data(), png.size());
    auto second = pixbuf_from_bytes(png.data(), png.size());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->gobj(), second->gobj());
    EXPECT_EQ(first->get_width(), 33);
    EXPECT_TRUE(first->get_has_alpha());
    EXPECT_TRUE(same_pixels(first));
}

TEST_F(Pictures, CropTakesTheCentredSquare)
{
    struct Case {
        int width, height;
        bool alpha;
        int side, dx, dy;
    } cases[] = {
        {640, 480, false, 480, 80, 0},  // columns 80 to 559
        {480, 640, true, 480, 0, 80},
        {300, 200, false, 200, 50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        auto square = pixbuf_crop_square(draw(c.width, c.height, c.alpha));
        ASSERT_TRUE(square);
        EXPECT_EQ(square->get_width(), c.side);
        EXPECT_EQ(square->get_height(), c.side);
        EXPECT_EQ(square->get_has_alpha(), c.alpha);
        EXPECT_TRUE(same_pixels(square, c.dx, c.dy));
    }
    // Square already: the same picture.
    auto square = draw(64, 64, false);
    EXPECT_EQ(pixbuf_crop_square(square), square);
    EXPECT_FALSE(pixbuf_crop_square({}));
}

TEST_F(Pictures, FailedFileLoadGivesNoPictureNotTheLastOne)
{
    const fs::path dir = Glib::get_tmp_dir() + "/velmora-pictures-" + std::to_string(getpid());
    fs::create_directories(dir);
    const auto png = encode(draw(40, 30, false), "png");
    std::ofstream(dir / "avatar.png", std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    std::ofstream(dir / "notes.png") << "not a picture";

    auto loaded = pixbuf_from_file((dir / "avatar.png").string());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->get_width(), 40);
    EXPECT_TRUE(same_pixels(loaded));
    // Right after a good load: a missing file and a file that is no picture
    // answer nothing, so a caller never takes the earlier picture for the
    // one the user chose.
    EXPECT_FALSE(pixbuf_from_file((dir / "missing.png").string()));
    EXPECT_FALSE(pixbuf_from_file((dir / "notes.png").string()));
    fs::remove_all(dir);
}

TEST_F(Pictures, JpegFitsTheBufferOrLeavesItAlone)
{
    constexpr size_t avatar_buffer = 0x20000;  // what the settings dialog gives
    std::vector<uint8_t> buffer(avatar_buffer, 0xaa);

    size_t length = buffer.size();
    ASSERT_EQ(pixbuf_to_jpeg(draw(144, 96, false), buffer.data(), length), 0);
    ASSERT_GT(length, 4u);
    ASSERT_LT(length, avatar_buffer);
    EXPECT_EQ(buffer[0], 0xff);
    EXPECT_EQ(buffer[1], 0xd8);
    EXPECT_EQ(buffer[length], 0xaa) << "bytes past the picture were written";
    auto back = pixbuf_from_bytes(buffer.data(), length);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_width(), 144);
    EXPECT_EQ(back->get_height(), 96);

    // Noise does not compress: its JPEG is bigger than the buffer.
    auto noise = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 512, 512);
    std::mt19937 random(7);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512 * 3; ++x)
            noise->get_pixels()[y * noise->get_rowstride() + x] = uint8_t(random());
    ASSERT_GT(encode(noise, "jpeg").size(), avatar_buffer);
    std::fill(buffer.begin(), buffer.end(), 0xaa);
    length = buffer.size();
    EXPECT_NE(pixbuf_to_jpeg(noise, buffer.data(), length), 0);
    EXPECT_EQ(length, avatar_buffer);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xaa), std::ptrdiff_t(avatar_buffer));
}

}  // namespace
