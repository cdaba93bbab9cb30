/*
 * Looks up words in the gettext domain named in the call, not the program's default one.
 */
#include "dialogs/dialog_texts.h"

#include <libintl.h>

namespace dialog_texts {

Glib::ustring translated(const char* word)
{
    return dgettext("velmorax", word);
}

}  // namespace dialog_texts
