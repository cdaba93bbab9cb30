// links: settingsprofile
// env: G_DEBUG=fatal-criticals
// A display name typed into the settings dialog, or any 0 to 64 bytes: the
// name rule answers, and the name's initials avatar is always a 180 x 180
// picture on one of the palette's colours, whatever the bytes (blanks only,
// zero bytes, broken UTF-8, overlong names).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "avatar/avatar.h"
#include "gdk_fuzz.h"
#include "windows/settings_profile.h"

// Drawing the initials loads fontconfig's configuration and font list, which
// it keeps for the life of the process: named here, so that the target runs
// clean with or without the suite's suppression file.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_init_gdk();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64)
        return 0;
    const std::string name(reinterpret_cast<const char*>(data), size);
    const bool allowed = user_name_allowed(name);
    if (allowed)
        fuzz_check(size >= 6 && size <= 32);

    const int32_t index = user_name_colour_index(name);
    fuzz_check(index >= 0 && index < avatar_palette_size);
    fuzz_check(user_name_initials(name).size() <= 2);

    const auto picture = initials_avatar(name);
    fuzz_check(picture && picture->get_width() == 180 && picture->get_height() == 180);
    // The corner is the name's colour: the letters stay inside.
    const uint32_t colour = avatar_palette_colour(index);
    const guint8* corner = picture->get_pixels();
    fuzz_check(corner[0] == (colour >> 16 & 0xFF) && corner[1] == (colour >> 8 & 0xFF) && corner[2] == (colour & 0xFF));
    return 0;
}
