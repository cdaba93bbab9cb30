// Avatars and text pictures: every user of the network is drawn with the
// picture it announced or, without one, with its initials in white on a
// square whose colour follows from the user's description, so that a user
// has the same colour on every copy of the program. The main window's user
// tiles, the video and statistics windows and the settings dialog draw
// their users with these.
//
// Colours are 0xAARRGGBB; a function that ignores alpha uses the low 24
// bits. Pictures are drawn on ARGB32 cairo surfaces, which start fully
// transparent.
//
// Thread: the functions keep no state but the shared decoder's; the
// windows call them on the GTK main thread.
#pragma once

#include <cairomm/context.h>
#include <gdkmm/pixbuf.h>
#include <gdkmm/rgba.h>
#include <pangomm/layout.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "avatar/avatar_header.h"

class ZTSession;

// Number of colours in the avatar palette.
inline constexpr int32_t avatar_palette_size = 34;

// Colour `index` (0..33) of the palette, opaque; 0 for an index outside it.
uint32_t avatar_palette_colour(int32_t index);

// The colour of a user without picture: the palette colour of
// (avatar_hash & 0xFF) mod 34, opaque. The settings dialog draws the local
// user with the same rule on its own session.
uint32_t avatar_colour(const ZTSession& session);

// A peer's picture decoded at its own size. Only PNG and JPEG are taken,
// each by its own loader, and only when the header names a size the
// header rules allow (avatar_header_decodable); the decoder is held to that
// size. Empty for
// anything else. A picture cut short gives the part that was decoded.
// Never throws.
Glib::RefPtr<Gdk::Pixbuf> decode_avatar_picture(const uint8_t* data, size_t length);

// Paints the picture in `length` bytes at `data`, scaled bilinearly to
// width x height, at the context's origin. Bytes that do not decode, or that
// are refused by decode_avatar_picture, paint nothing; nothing is raised.
void render_picture(const Cairo::RefPtr<Cairo::Context>& context, const uint8_t* data, size_t length,
                    int32_t width, int32_t height);

// Fills the context with `colour` (opaque) and draws `text` in white bold,
// centred, at the largest size of the search (height, height - 2, ... down
// to 1 point) whose text is at most 40 % of `width` high.
void render_initials(const Cairo::RefPtr<Cairo::Context>& context, const std::string& text, uint32_t colour,
                     int32_t width, int32_t height);

// The layout render_initials draws for `text` in a width x height picture:
// the last of the size search.
Glib::RefPtr<Pango::Layout> initials_layout(const Cairo::RefPtr<Cairo::Context>& context, const std::string& text,
                                            int32_t width, int32_t height);

// render_picture on a fresh width x height picture: fully transparent when
// the bytes do not decode. Empty for a side below 1.
Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_picture(const uint8_t* data, size_t length, int32_t width, int32_t height);

// render_initials on a fresh width x height picture. Empty for a side below 1.
Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_initials(const std::string& text, uint32_t colour, int32_t width,
                                               int32_t height);

// A peer's avatar with its picture decoded already (decode_avatar_picture):
// the picture, else (none, or one refused, which decodes to an empty one)
// its initials on its avatar colour.
Glib::RefPtr<Gdk::Pixbuf> draw_node_avatar(const ZTSession& session, const Glib::RefPtr<Gdk::Pixbuf>& picture,
                                           int32_t width, int32_t height);

// The same avatar with the picture decoded by the shared AvatarDecoder
// (avatar_decoder.h), which the windows draw peers with: empty while the
// picture is being decoded, until the decoder's signal_decoded tells its
// node. The initials come at once. GUI thread.
Glib::RefPtr<Gdk::Pixbuf> render_node_avatar_decoded(const ZTSession& session, int32_t width, int32_t height);

// The picture inside the centred circle whose diameter is its width (also
// for a picture that is not square), transparent outside; same size. Empty
// for an empty picture.
Glib::RefPtr<Gdk::Pixbuf> clip_to_circle(const Glib::RefPtr<Gdk::Pixbuf>& picture);

// The picture cut to a circle on a disc of `ring_colour` (alpha used) about
// 5 % larger: sides brought to multiples of 4 first (remainder 0 or 1 down,
// 2 or 3 up), the disc round4(side * 105 / 100). A 256 x 256 picture gives
// 268 x 268 with the picture at (6, 6). Empty for an empty picture or one
// whose sides round to 0.
Glib::RefPtr<Gdk::Pixbuf> render_round_avatar(const Glib::RefPtr<Gdk::Pixbuf>& picture, uint32_t ring_colour);

// Red, green and blue are the colour's bytes / 255; alpha the top byte / 255
// with use_alpha, else 1.
Gdk::RGBA rgba_from_colour(uint32_t colour, bool use_alpha);
