// The translation of the dialogs' button words.
//
// Thread: any (no GTK).
#pragma once

#include <glibmm/ustring.h>

// Marks a text kept in a table for the message catalogue, as gettext's
// convention names it: the text as it is, translated where it is shown.
#ifndef N_
#define N_(text) text
#endif

namespace dialog_texts {

// The message catalogue's translation of word (the text domain "velmorax").
Glib::ustring translated(const char* word);

}  // namespace dialog_texts
