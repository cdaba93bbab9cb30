// The user's profile as the settings dialog edits it: the rule a display
// name must follow, the message that states it, the initials avatar drawn
// for a name without a picture, the square avatar made from a chosen
// picture (flattened onto the dialog's background) and its JPEG form, and
// the help texts' markup.
//
// Thread: the GUI thread for the pictures (pixbufs); the texts on any.
#pragma once

#include <gdkmm/pixbuf.h>
#include <glibmm/ustring.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/media_records.h"

// Side of the avatar shown in the dialog, and of the avatar stored.
inline constexpr int32_t avatar_view_side = 180;
inline constexpr int32_t avatar_store_side = 480;

// The colour (0xRRGGBB) a chosen picture's transparent and half-transparent
// pixels are laid on: the settings dialog's background in the light theme
// (GTK's Adwaita), which the picture is seen on while it is chosen. The
// stored and published avatar is a JPEG, which keeps no alpha, and one
// picture serves every copy in either theme, so the colour is this fixed one
// rather than the theme's of the moment.
inline constexpr uint32_t avatar_background_colour = 0xf6f5f4;

// The characters a display name may hold, 87 of them.
inline constexpr const char* user_name_symbols =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _+-(){}[]<>!@#$^&*=.,:;|";

// 6 to 32 bytes, each one of user_name_symbols (so nothing outside ASCII).
bool user_name_allowed(const std::string& name);

// "Allowed symbols for velname (from 6 to 32 chars): 'A-Z' 'a-z' '0-9'
// '_+-(){}[]<>!@#$^&*=.,:;| '", the words translated, with `velname` the
// product's word for a display name. Plain text: it holds "<", ">" and "&".
std::string allowed_symbols_message(const std::string& velname);

// The first 32 bytes of the name, zero-padded: the id the avatar of a name
// is drawn from.
ZTRawName user_name_id(const std::string& name);
// The initials and the palette index (0..33) of a name without picture, as
// every copy of the program draws them.
std::string user_name_initials(const std::string& name);
int32_t user_name_colour_index(const std::string& name);

// The name's initials in white on its palette colour, 180 x 180.
Glib::RefPtr<Gdk::Pixbuf> initials_avatar(const std::string& name);

// The picture's centred square scaled bilinearly to side x side (unscaled
// when it has that size already). Empty for an empty picture.
Glib::RefPtr<Gdk::Pixbuf> square_picture(const Glib::RefPtr<Gdk::Pixbuf>& picture, int32_t side);

// The picture laid on `colour` (0xRRGGBB): each pixel becomes
// a * picture + (1 - a) * colour per channel, with a its alpha (0..1), in a
// picture without alpha. A picture without alpha is handed back as it is;
// empty for an empty picture.
Glib::RefPtr<Gdk::Pixbuf> flatten_picture(const Glib::RefPtr<Gdk::Pixbuf>& picture, uint32_t colour);

// The picture as JPEG of at most `limit` bytes: quality 90, then 80, 70 ...
// down to 30 until one fits; empty when none does (or encoding fails). A
// picture with alpha is flattened onto avatar_background_colour first: the
// encoder would otherwise keep the colour hidden under transparent pixels.
std::vector<uint8_t> avatar_jpeg(const Glib::RefPtr<Gdk::Pixbuf>& picture, size_t limit);

// Pango markup of help lines "<b>name</b> - explanation." joined by line
// feeds, each piece translated and then escaped, so a translation holding
// "&" or "<" shows as written.
Glib::ustring help_markup(const std::vector<std::pair<const char*, const char*>>& lines);
