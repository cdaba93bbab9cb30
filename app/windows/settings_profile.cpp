/*
 * Turns a user name and a chosen picture into what a profile shows and stores. The name's bytes
 * become a raw id, and the session built from that id yields both initials and colour, so equal
 * names get equal avatars. Pictures are cropped square and scaled separately from JPEG encoding,
 * which first flattens transparency. Nothing is kept between calls.
 */
#include "windows/settings_profile.h"

#include <glibmm/markup.h>
#include <algorithm>
#include <cstring>

#include "avatar/avatar.h"
#include "dialogs/dialog_texts.h"
#include "picture/picture.h"
#include "services/session.h"

using dialog_texts::translated;

namespace {

ZTSession name_session(const std::string& name)
{
    const ZTRawName id = user_name_id(name);
    return ZTSession(id.data());
}

}  // namespace

bool user_name_allowed(const std::string& name)
{
    // The limits count bytes, not characters: 6 and 32 pass, 5 and 33 fail.
    if (name.size() < 6 || name.size() > 32)
        return false;
    const std::string symbols = user_name_symbols;
    return std::all_of(name.begin(), name.end(), [&](char c) { return c != 0 && symbols.find(c) != std::string::npos; });
}

std::string allowed_symbols_message(const std::string& velname)
{
    return translated("Allowed symbols for") + " " + velname + " (" + translated("from") + " 6 " + translated("to") +
           " 32 " + translated("chars") + "): 'A-Z' 'a-z' '0-9' '_+-(){}[]<>!@#$^&*=.,:;| '";
}

ZTRawName user_name_id(const std::string& name)
{
    ZTRawName id{};
    // The id starts zeroed, so a shorter name is padded with zeros; a longer one is cut at the
    // id's size.
    std::memcpy(id.data(), name.data(), std::min(name.size(), id.size()));
    return id;
}

std::string user_name_initials(const std::string& name)
{
    return name_session(name).initials();
}

int32_t user_name_colour_index(const std::string& name)
{
    return int32_t(name_session(name).avatar_hash()) % avatar_palette_size;
}

Glib::RefPtr<Gdk::Pixbuf> initials_avatar(const std::string& name)
{
    const ZTSession session = name_session(name);
    return pixbuf_from_initials(session.initials(), avatar_colour(session), avatar_view_side, avatar_view_side);
}

Glib::RefPtr<Gdk::Pixbuf> square_picture(const Glib::RefPtr<Gdk::Pixbuf>& picture, int32_t side)
{
    const auto square = pixbuf_crop_square(picture);
    if (!square)
        return {};
    // A crop already at the wanted size is returned as it is, without resampling.
    if (square->get_width() == side && square->get_height() == side)
        return square;
    return square->scale_simple(side, side, Gdk::INTERP_BILINEAR);
}

Glib::RefPtr<Gdk::Pixbuf> flatten_picture(const Glib::RefPtr<Gdk::Pixbuf>& picture, uint32_t colour)
{
    // Null and opaque pictures pass straight through, so the result may be the caller's own object
    // rather than a copy.
    if (!picture || !picture->get_has_alpha())
        return picture;
    const int width = picture->get_width();
    const int height = picture->get_height();
    auto flat = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, width, height);
    if (!flat)
        return {};
    // fill takes RGBA, so the colour moves up one byte and gets full alpha: 0x102030 becomes
    // 0x102030ff.
    flat->fill(colour << 8 | 0xff);
    picture->composite(flat, 0, 0, width, height, 0, 0, 1.0, 1.0, Gdk::INTERP_NEAREST, 255);
    return flat;
}

std::vector<uint8_t> avatar_jpeg(const Glib::RefPtr<Gdk::Pixbuf>& given, size_t limit)
{
    const auto picture = flatten_picture(given, avatar_background_colour);
    if (!picture)
        return {};
    // Tries at most seven qualities, 90 down to 30, and returns the first result within the limit.
    for (int quality = 90; quality >= 30; quality -= 10) {
        gchar* buffer = nullptr;
        gsize size = 0;
        const std::string value = std::to_string(quality);
        const gboolean saved = gdk_pixbuf_save_to_buffer(picture->gobj(), &buffer, &size, "jpeg", nullptr, "quality",
                                                         value.c_str(), nullptr);
        std::vector<uint8_t> bytes;
        // An oversized result leaves bytes empty, which sends the loop on to the next quality; a
        // failed save ends it.
        if (saved && size <= limit)
            bytes.assign(reinterpret_cast<uint8_t*>(buffer), reinterpret_cast<uint8_t*>(buffer) + size);
        g_free(buffer);
        if (!saved)
            return {};
        if (!bytes.empty())
            return bytes;
    }
    // Even quality 30 was too large; callers see the same empty vector as for a null picture or
    // failed save.
    return {};
}

Glib::ustring help_markup(const std::vector<std::pair<const char*, const char*>>& lines)
{
    Glib::ustring markup;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            markup += "\n";
        // Escaping follows translation, so a "<" or "&" in translated text cannot break the
        // markup.
        markup += "<b>" + Glib::Markup::escape_text(translated(lines[i].first)) + "</b> - " +
                  Glib::Markup::escape_text(translated(lines[i].second)) + ".";
    }
    return markup;
}
