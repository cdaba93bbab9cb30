// What the help and licence windows share to lay out their read-only text:
// sizes as proportions of a layout size taken from the window's size ladder,
// the program's pictures fitted to a width, and the rule that decides, for a
// new allocation, whether the text is built again and at which size.
//
// Thread: the GTK main thread only (pixbufs, text buffers and tags).
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/textbuffer.h>
#include <gtkmm/texttag.h>
#include <gtkmm/window.h>

#include <cstdint>
#include <optional>

#include "scaling/app_scaler.h"

// trunc(side x percent / 100), computed in single precision.
int32_t layout_share(uint32_t side, float percent);

// A text tag's Pango size for a height: trunc(height x percent / 100) points,
// in Pango units (1024 a point).
int32_t layout_font_size(uint32_t height, float percent);

// picture scaled to width, its height h x width / w truncated, bilinearly;
// the picture itself when it measures that already. Empty for an empty
// picture or a width or height that would be 0 or less.
Glib::RefPtr<Gdk::Pixbuf> fit_picture_to_width(const Glib::RefPtr<Gdk::Pixbuf>& picture, int32_t width);

// The program's picture id fitted to width (fit_picture_to_width); empty when
// the picture is missing or does not decode.
Glib::RefPtr<Gdk::Pixbuf> program_picture(uint32_t id, int32_t width);

// Appends " ", picture, " " and after with tag at the end of buffer; nothing
// for an empty picture (its spaces and line breaks go with it).
void append_picture_line(const Glib::RefPtr<Gtk::TextBuffer>& buffer, const Glib::RefPtr<Gdk::Pixbuf>& picture,
                         const Glib::RefPtr<Gtk::TextTag>& tag, const Glib::ustring& after);

// Appends text with tag at the end of buffer.
void append_tagged(const Glib::RefPtr<Gtk::TextBuffer>& buffer, const Glib::ustring& text,
                   const Glib::RefPtr<Gtk::TextTag>& tag);

// A tag named name in buffer's table with word wrapping and left and right
// margins of margin pixels; justification and size as given.
Glib::RefPtr<Gtk::TextTag> create_layout_tag(const Glib::RefPtr<Gtk::TextBuffer>& buffer, const Glib::ustring& name,
                                             Gtk::Justification justification, int32_t pango_size, int32_t margin);

// The size-step rule for a new allocation. Records allocation in scaler
// (last_allocation, and current unless it repeats it) and answers the size to
// build the text at: the ladder step of allocation, or the scaler's minimum
// when allocation fits no step. Empty (nothing to build) for an
// allocation equal to the last one or to the current size, or one on the
// same step as the current size.
std::optional<AppSize> text_size_for_allocation(AppScaler& scaler, AppSize allocation);

// Builds scaler's ladder from the primary monitor, takes its step (the
// scaler's minimum when the ladder is shorter) as the scaler's current size,
// resizes window to it and gives window the scaler's minimum as its minimum
// size. Answers the size taken.
AppSize size_window_to_ladder_step(Gtk::Window& window, AppScaler& scaler, uint32_t step);
