// Pictures for the windows: decoding the program's own picture bytes,
// putting them into image widgets at a requested size, loading a picture
// file the user chose, cutting its centred square and encoding it as JPEG
// (the avatar the settings dialog stores).
//
// Thread: the GTK main thread only (pixbufs and widgets).
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/image.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Modes of set_image_from_inline: what its bytes are.
enum picture_bytes_mode : int32_t {
    picture_inline_pixdata = 0,  // a serialized inline pixbuf (GdkPixdata)
    picture_encoded = 1,         // a picture file's bytes (PNG and whatever gdk-pixbuf reads)
};

// Decodes `bytes` as `mode` says and sets the picture on `image` at
// width x height pixels. -1 for one side keeps the aspect ratio (the side is
// computed with truncating integer division); -1 for both keeps the
// picture's own size. A different size is scaled bilinearly; the picture's
// own size is set unscaled.
// Returns 0 when a picture was set; -1, leaving the image unchanged, for a
// null image, a mode that is neither of the two, or nothing to set.
// Decoding errors (Glib::Error, and "failed on get_pixbuf" of
// pixbuf_from_bytes) reach the caller.
int32_t set_image_from_inline(Gtk::Image* image, const std::vector<uint8_t>& bytes, int32_t mode,
                              int32_t width, int32_t height);

// A new picture decoded from `length` bytes at `data` with a pixbuf loader.
// Throws the loader's Glib::Error for bytes it cannot read, and
// std::runtime_error "failed on get_pixbuf" when no picture was begun at
// all (no bytes, or too few to tell a format). Callers decode
// the program's own pictures, which always decode.
Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_bytes(const uint8_t* data, size_t length);

// The picture in the file at `path` (UTF-8); an empty pointer when the file
// is missing or is not a picture. Never throws.
Glib::RefPtr<Gdk::Pixbuf> pixbuf_from_file(const std::string& path);

// The centred square of `picture`, side min(width, height): the same picture
// when it is square already, otherwise a new RGB picture (with alpha exactly
// when the source has it), its offset half the excess (a half pixel for an
// odd excess, blended). Empty for an empty picture.
Glib::RefPtr<Gdk::Pixbuf> pixbuf_crop_square(const Glib::RefPtr<Gdk::Pixbuf>& picture);

// Encodes `picture` as JPEG of quality 90. When the result fits the
// `length` bytes at `buffer`, copies it there, sets `length` to its size and
// returns 0; otherwise returns -1 and leaves buffer and length alone.
// Encoder errors (Glib::Error) reach the caller.
int32_t pixbuf_to_jpeg(const Glib::RefPtr<Gdk::Pixbuf>& picture, uint8_t* buffer, size_t& length);
