// links: settingsprofile
// env: G_DEBUG=fatal-criticals
// A display name typed into the settings dialog, or any 0 to 64 bytes: the
// name rule answers, and the name's initials avatar is always a 180 x 180
// picture on one of the palette's colours, whatever the bytes (blanks only,
// zero bytes, broken UTF-8, overlong names).
#include <gdkmm/wrap_init.h>
#include <glibmm/init.h>
#include <pangomm/init.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "avatar/avatar.h"
#include "windows/settings_profile.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Glib::init();
    Pango::init();
    Gdk::wrap_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64)
        return 0;
    const std::string name(reinterpret_cast<const char*>(data), size);
    const bool allowed = user_name_allowed(name);
    if (allowed)
        check(size >= 6 && size <= 32);

    const int32_t index = user_name_colour_index(name);
    check(index >= 0 && index < avatar_palette_size);
    check(user_name_initials(name).size() <= 2);

    const auto picture = initials_avatar(name);
    check(picture && picture->get_width() == 180 && picture->get_height() == 180);
    // The corner is the name's colour: the letters stay inside.
    const uint32_t colour = avatar_palette_colour(index);
    const guint8* corner = picture->get_pixels();
    check(corner[0] == (colour >> 16 & 0xFF) && corner[1] == (colour >> 8 & 0xFF) && corner[2] == (colour & 0xFF));
    return 0;
}
