/*
 * Turns a user's announced picture bytes, or the user's initials when there is no usable picture,
 * into pixbufs of a requested size. Bytes pass a header check, then a gdk-pixbuf loader, then a
 * bilinear scaling; initials are fitted by a search over font sizes. The functions that return a
 * drawn pixbuf share one helper, which hands a cairo context to a callback. `AvatarDecoder` by
 * default runs `decode_avatar_picture` on its worker thread, so that function must stay free of
 * shared state, while the drawing functions are called by the windows.
 */
#include "avatar/avatar.h"

#include <cairomm/surface.h>
#include <gdkmm/general.h>
#include <gdkmm/pixbufloader.h>
#include <glibmm/error.h>
#include <pangomm/fontdescription.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "avatar/avatar_decoder.h"
#include "services/session.h"

namespace {

// Entries are 0xRRGGBB; the alpha byte is added on lookup. The position of an entry decides who
// gets it, so reordering the table recolours users.
constexpr std::array<uint32_t, avatar_palette_size> palette = {
    0x008cd0, 0xd25a18, 0x03803b, 0x162983, 0x751d7f, 0xb00000, 0x007379, 0xcc33cc, 0xff3800,
    0x673b15, 0x6e0094, 0xe2007a, 0xff0000, 0x405762, 0x8a4a89, 0x0400ff, 0xc59303, 0xe95a68,
    0x3c992e, 0x9877f0, 0x6a0053, 0x7f7c00, 0x006f00, 0x009294, 0x003f7c, 0xe7634d, 0x005b9f,
    0x466412, 0x2f0605, 0x002d54, 0x00663a, 0x650000, 0x405771, 0x9aa1a7,
};

// A fresh transparent width x height picture drawn by `draw`.
Glib::RefPtr<Gdk::Pixbuf> draw_picture(int32_t width, int32_t height,
                                       const std::function<void(const Cairo::RefPtr<Cairo::Context>&)>& draw)
{
    // Callers below pass their sizes on unchecked: for a side below 1 the callback does not run,
    // so nothing is scaled to an impossible size.
    if (width < 1 || height < 1)
        return {};
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
    draw(Cairo::Context::create(surface));
    // Cairo may hold drawing back, so it is flushed before the pixels are copied out into the
    // pixbuf.
    surface->flush();
    return Gdk::Pixbuf::create(surface, 0, 0, width, height);
}

// Sizes of the round avatar: a remainder of 0 or 1 by 4 rounds down, 2 or 3 up.
int32_t round4(int32_t size)
{
    // 101 leaves 1 and gives 100; 102 leaves 2 and gives 104. A size of 1 gives 0, which the
    // caller has to handle.
    const int32_t rest = size % 4;
    return rest <= 1 ? size - rest : size + 4 - rest;
}

void set_source_colour(const Cairo::RefPtr<Cairo::Context>& context, const Gdk::RGBA& colour)
{
    context->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
}

}  // namespace

uint32_t avatar_palette_colour(int32_t index)
{
    // Tested while still signed: a negative index cast to size_t would become a huge one.
    if (index < 0 || index >= avatar_palette_size)
        return 0;
    return 0xff000000u | palette[size_t(index)];
}

uint32_t avatar_colour(const ZTSession& session)
{
    // The mask keeps the value within 0..255, so the remainder cannot be negative. A low byte of
    // 255 gives 255 % 34 = 17, the colour 0xffe95a68.
    return avatar_palette_colour(int32_t(session.avatar_hash() & 0xff) % avatar_palette_size);
}

Glib::RefPtr<Gdk::Pixbuf> decode_avatar_picture(const uint8_t* data, size_t length)
{
    const avatar_picture_header header = read_avatar_header(data, length);
    if (!avatar_header_decodable(header))
        return {};
    Glib::RefPtr<Gdk::PixbufLoader> loader;
    try {
        // Naming the loader keeps gdk-pixbuf from choosing another format by looking at the bytes.
        loader = Gdk::PixbufLoader::create(header.type == avatar_picture_png ? "png" : "jpeg");
    } catch (const Glib::Error&) {
        return {};  // that loader is not installed
    }
    // The decoder announces the size it is about to allocate: anything but
    // the header's size is refused there (a size of 0 makes the PNG and JPEG
    // loaders stop before allocating), whatever the header reader missed.
    Gdk::PixbufLoader* raw = loader.get();
    // The slot holds a plain pointer: a RefPtr kept inside the loader's own signal would be a
    // cycle and the loader would never be freed.
    loader->signal_size_prepared().connect([raw, header](int width, int height) {
        if (width != header.width || height != header.height)
            raw->set_size(0, 0);
    });
    bool written = true;
    try {
        loader->write(data, length);
    } catch (const Glib::Error&) {
        written = false;
    }
    // Bytes cut short fail only here; what was decoded until then is kept.
    try {
        // Reached after a failed write too, because gdk-pixbuf warns about a loader released
        // without being closed.
        loader->close();
    } catch (const Glib::Error&) {
    }
    if (!written)
        return {};
    Glib::RefPtr<Gdk::Pixbuf> picture = loader->get_pixbuf();
    // There is no pixbuf when the data ended before the loader had allocated one.
    if (!picture || picture->get_width() != header.width || picture->get_height() != header.height)
        return {};
    return picture;
}

void render_picture(const Cairo::RefPtr<Cairo::Context>& context, const uint8_t* data, size_t length,
                    int32_t width, int32_t height)
{
    if (!context || width < 1 || height < 1)
        return;
    Glib::RefPtr<Gdk::Pixbuf> picture = decode_avatar_picture(data, length);
    if (!picture)
        return;
    Glib::RefPtr<Gdk::Pixbuf> scaled = picture->scale_simple(width, height, Gdk::INTERP_BILINEAR);
    if (!scaled)
        return;
    Gdk::Cairo::set_source_pixbuf(context, scaled, 0, 0);
    context->paint();
}

Glib::RefPtr<Pango::Layout> initials_layout(const Cairo::RefPtr<Cairo::Context>& context, const std::string& text,
                                            int32_t width, int32_t height)
{
    Glib::RefPtr<Pango::Layout> layout = Pango::Layout::create(context);
    layout->set_text(text);
    layout->set_alignment(Pango::ALIGN_LEFT);
    // No width means no wrapping, so the measured height depends on the font size and the text's
    // own line breaks.
    layout->set_width(-1);
    layout->set_auto_dir(true);
    // Widened to 64 bits so that the product cannot overflow. The limit comes from the width,
    // although the sizes tried start at the height.
    const int64_t limit = int64_t(width) * 40 / 100;
    // Measuring has a side effect the search relies on: the layout keeps the font of the latest
    // call.
    auto fits = [&](int32_t points) {
        Pango::FontDescription font("Helvetica Normal Bold " + std::to_string(points));
        font.set_weight(Pango::WEIGHT_BOLD);
        font.set_style(Pango::STYLE_NORMAL);
        font.set_variant(Pango::VARIANT_NORMAL);
        font.set_stretch(Pango::STRETCH_NORMAL);
        layout->set_font_description(font);
        int text_width = 0;
        int text_height = 0;
        layout->get_pixel_size(text_width, text_height);
        return text_height <= limit;
    };
    // The sizes tried are height, height - 2, ... and the first that fits
    // is drawn. Below 1 point Pango falls back to its default size, so the
    // ladder ends at 1 point, which is taken fitting or not (a picture a few
    // pixels wide). Step k of the ladder:
    auto points_at = [height](int64_t k) { return int32_t(std::max<int64_t>(int64_t(height) - 2 * k, 1)); };
    const int64_t last = std::max<int32_t>(height / 2, 0);  // the step at 1 point (or below)
    if (fits(points_at(0)) || last == 0)
        return layout;
    // The text grows with its size, so the first fitting step is found by
    // halving: every new size costs Pango a font lookup of its own, and a
    // picture 512 pixels high would otherwise measure 170 sizes.
    int64_t too_large = 0;
    // Step `too_large` is known not to fit; step `fitting` fits or is the last one, taken
    // regardless. With height 16 and 10 points the largest that fits, steps 4, 2 and 3 (8, 12 and
    // 10 points) are measured and step 3 remains.
    int64_t fitting = last;
    while (fitting - too_large > 1) {
        const int64_t middle = too_large + (fitting - too_large) / 2;
        if (fits(points_at(middle)))
            fitting = middle;
        else
            too_large = middle;
    }
    // Called for its effect: the last size measured may have been one that was too large.
    fits(points_at(fitting));
    return layout;
}

void render_initials(const Cairo::RefPtr<Cairo::Context>& context, const std::string& text, uint32_t colour,
                     int32_t width, int32_t height)
{
    if (!context)
        return;
    set_source_colour(context, rgba_from_colour(colour, false));
    context->paint();
    if (text.empty())
        return;
    Glib::RefPtr<Pango::Layout> layout = initials_layout(context, text, width, height);
    int text_width = 0;
    int text_height = 0;
    layout->get_pixel_size(text_width, text_height);
    context->set_source_rgb(1, 1, 1);
    context->set_antialias(Cairo::ANTIALIAS_SUBPIXEL);
    // Text wider than the picture gets a negative start and is cut equally on both sides: (100 -
    // 120) / 2 = -10.
    context->move_to((width - text_width) / 2, (height - text_height) / 2);
    layout->show_in_cairo_context(context);
}

Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_picture(const uint8_t* data, size_t length, int32_t width, int32_t height)
{
    // Capturing by reference works because the callback has run before `draw_picture` returns.
    return draw_picture(width, height, [&](const Cairo::RefPtr<Cairo::Context>& context) {
        render_picture(context, data, length, width, height);
    });
}

Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_initials(const std::string& text, uint32_t colour, int32_t width,
                                               int32_t height)
{
    return draw_picture(width, height, [&](const Cairo::RefPtr<Cairo::Context>& context) {
        render_initials(context, text, colour, width, height);
    });
}

Glib::RefPtr<Gdk::Pixbuf> draw_node_avatar(const ZTSession& session, const Glib::RefPtr<Gdk::Pixbuf>& picture,
                                           int32_t width, int32_t height)
{
    // An empty picture stands for both none and refused. If scaling fails further down, the result
    // is transparent, without initials.
    if (!picture)
        return pixbuf_from_initials(session.initials(), avatar_colour(session), width, height);
    return draw_picture(width, height, [&](const Cairo::RefPtr<Cairo::Context>& context) {
        if (const auto scaled = picture->scale_simple(width, height, Gdk::INTERP_BILINEAR)) {
            Gdk::Cairo::set_source_pixbuf(context, scaled, 0, 0);
            context->paint();
        }
    });
}

Glib::RefPtr<Gdk::Pixbuf> render_node_avatar_decoded(const ZTSession& session, int32_t width, int32_t height)
{
    const AvatarDecoder::Answer answer = AvatarDecoder::instance().picture(session.node_id(), session.avatar().payload);
    // Not ready differs from ready with an empty picture, which goes on to the initials.
    if (!answer.ready)
        return {};
    return draw_node_avatar(session, answer.picture, width, height);
}

Glib::RefPtr<Gdk::Pixbuf> clip_to_circle(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    if (!picture)
        return {};
    const int32_t width = picture->get_width();
    const int32_t height = picture->get_height();
    return draw_picture(width, height, [&](const Cairo::RefPtr<Cairo::Context>& context) {
        Gdk::Cairo::set_source_pixbuf(context, picture, 0, 0);
        // In a 200 x 100 picture the radius is 100 around (100, 50), so the circle reaches past
        // the top and bottom edges.
        context->arc(width / 2, height / 2, width / 2, 0, 2 * M_PI);
        context->clip();
        context->paint();
    });
}

Glib::RefPtr<Gdk::Pixbuf> render_round_avatar(const Glib::RefPtr<Gdk::Pixbuf>& picture, uint32_t ring_colour)
{
    Glib::RefPtr<Gdk::Pixbuf> round = clip_to_circle(picture);
    if (!round)
        return {};
    const int32_t width = round4(round->get_width());
    const int32_t height = round4(round->get_height());
    // A side of 1 has been rounded down to 0.
    if (width == 0 || height == 0)
        return {};
    if (width != round->get_width() || height != round->get_height())
        round = round->scale_simple(width, height, Gdk::INTERP_BILINEAR);
    if (!round)
        return {};
    // A side of 48 gives 50, rounded to 52, so the picture sits 2 pixels in. Below 40 the rounding
    // takes the extra back (36 gives 37, then 36) and the disc is no larger than the picture.
    const int32_t outer_width = round4(width * 105 / 100);
    const int32_t outer_height = round4(height * 105 / 100);
    return draw_picture(outer_width, outer_height, [&](const Cairo::RefPtr<Cairo::Context>& context) {
        set_source_colour(context, rgba_from_colour(ring_colour, true));
        context->set_antialias(Cairo::ANTIALIAS_SUBPIXEL);
        context->arc(uint32_t(outer_width) / 2, uint32_t(outer_height) / 2, uint32_t(outer_width) / 2, 0, 2 * M_PI);
        context->clip();
        context->paint();
        // Both sizes are multiples of 4, so the halves are exact. The disc's clip still applies to
        // this second paint.
        Gdk::Cairo::set_source_pixbuf(context, round, (outer_width - width) / 2, (outer_height - height) / 2);
        context->paint();
    });
}

Gdk::RGBA rgba_from_colour(uint32_t colour, bool use_alpha)
{
    Gdk::RGBA rgba;
    // Without `use_alpha` a plain 0xRRGGBB value, whose top byte is 0, still comes out opaque.
    rgba.set_rgba(((colour >> 16) & 0xff) / 255.0, ((colour >> 8) & 0xff) / 255.0, (colour & 0xff) / 255.0,
                  use_alpha ? ((colour >> 24) & 0xff) / 255.0 : 1.0);
    return rgba;
}
