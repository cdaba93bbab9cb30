#include "dialogs/dialog_texts.h"

#include <libintl.h>
#include <pango/pango.h>

namespace dialog_texts {

Glib::ustring translated(const char* word)
{
    return dgettext("velmorax", word);
}

bool is_markup(const Glib::ustring& text)
{
    return pango_parse_markup(text.c_str(), -1, 0, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace dialog_texts
