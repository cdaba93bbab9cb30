#include "picture/picture.h"

#include <gdkmm/pixbufloader.h>
#include <glibmm/error.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_pixdata(const std::vector<uint8_t>& bytes)
{
    // The inline format is deprecated in favour of resources; the program
    // reads its own pictures as PNG and keeps this form for old callers.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return Gdk::Pixbuf::create_from_inline(static_cast<int>(bytes.size()), bytes.data(), true);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

int32_t set_image_from_inline(Gtk::Image* image, const std::vector<uint8_t>& bytes, int32_t mode,
                              int32_t width, int32_t height)
{
    if (!image)
        return -1;
    Glib::RefPtr<Gdk::Pixbuf> picture;
    if (mode == picture_encoded)
        picture = pixbuf_from_bytes(bytes.data(), bytes.size());
    else if (mode == picture_inline_pixdata)
        picture = pixbuf_from_pixdata(bytes);
    if (!picture)
        return -1;

    const int own_width = picture->get_width();
    const int own_height = picture->get_height();
    if (width == -1 && height == -1) {
        width = own_width;
        height = own_height;
    } else if (width == -1) {
        width = height * own_width / own_height;
    } else if (height == -1) {
        height = width * own_height / own_width;
    }
    if (width != own_width || height != own_height) {
        // A side of 0 or less is no picture: scale_simple answers null.
        picture = width > 0 && height > 0 ? picture->scale_simple(width, height, Gdk::INTERP_BILINEAR)
                                          : Glib::RefPtr<Gdk::Pixbuf>();
    }
    if (!picture)
        return -1;
    image->set(picture);
    return 0;
}

Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_bytes(const uint8_t* data, size_t length)
{
    Glib::RefPtr<Gdk::PixbufLoader> loader = Gdk::PixbufLoader::create();
    if (!loader)
        return {};
    try {
        if (length > 0)
            loader->write(data, length);
    } catch (...) {
        // A loader dropped unclosed complains; the write's error is the
        // one that counts.
        try {
            loader->close();
        } catch (const Glib::Error&) {
        }
        throw;
    }
    // Closing before taking the picture: loaders that cannot decode piece
    // by piece make it only here. A close that fails after a picture was
    // begun (cut bytes) reports its error; one that fails with no picture
    // at all (too few bytes to tell the format) is the missing picture below.
    try {
        loader->close();
    } catch (const Glib::Error&) {
        if (loader->get_pixbuf())
            throw;
    }
    Glib::RefPtr<Gdk::Pixbuf> picture = loader->get_pixbuf();
    if (!picture)
        throw std::runtime_error("failed on get_pixbuf");
    return picture->copy();
}

Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_file(const std::string& path)
{
    // A failed load answers nothing: handing back an earlier picture would
    // make the caller take a picture the user did not choose.
    try {
        return Gdk::Pixbuf::create_from_file(path);
    } catch (const Glib::Error&) {
        return {};
    }
}

Glib::RefPtr<Gdk::Pixbuf> pixbuf_crop_square(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    if (!picture)
        return {};
    const int width = picture->get_width();
    const int height = picture->get_height();
    if (width == height)
        return picture;
    const int side = std::min(width, height);
    const double x_offset = height < width ? (width - height) * 0.5 : 0.0;
    const double y_offset = width < height ? (height - width) * 0.5 : 0.0;
    Glib::RefPtr<Gdk::Pixbuf> square = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, picture->get_has_alpha(), 8, side, side);
    if (!square)
        return {};
    picture->scale(square, 0, 0, side, side, -x_offset, -y_offset, 1.0, 1.0, Gdk::INTERP_BILINEAR);
    return square;
}

int32_t pixbuf_to_jpeg(const Glib::RefPtr<Gdk::Pixbuf>& picture, uint8_t* buffer, size_t& length)
{
    gchar* encoded = nullptr;
    gsize encoded_size = 0;
    picture->save_to_buffer(encoded, encoded_size, "jpeg", {"quality"}, {"90"});
    int32_t result = -1;
    if (encoded_size <= length) {
        std::memcpy(buffer, encoded, encoded_size);
        length = encoded_size;
        result = 0;
    }
    g_free(encoded);
    return result;
}
