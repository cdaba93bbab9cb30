// What the message and text-input dialogs share: the translation of their
// button words, and the check that tells Pango markup from plain text.
//
// Thread: any (no GTK).
#pragma once

#include <glibmm/ustring.h>

namespace dialog_texts {

// The message catalogue's translation of word (the text domain "velmorax").
Glib::ustring translated(const char* word);

// Whether Pango takes text as markup. Texts it refuses (an unescaped "<" or
// "&", a tag left open) must be shown as plain text: given to a label as
// markup they would leave it empty.
bool is_markup(const Glib::ustring& text);

}  // namespace dialog_texts
