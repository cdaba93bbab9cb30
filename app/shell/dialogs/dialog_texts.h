// The translation of the dialogs' button words.
//
// Thread: any (no GTK).
#pragma once

#include <glibmm/ustring.h>

namespace dialog_texts {

// The message catalogue's translation of word (the text domain "velmorax").
Glib::ustring translated(const char* word);

}  // namespace dialog_texts
