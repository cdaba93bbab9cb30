// links: shell
// env: G_DEBUG=fatal-criticals
// A peer announces any bytes as its avatar picture. The header reader must
// read any bytes, and decoding must take only PNG and JPEG of at most 4096
// pixels a side and 1024 x 1024 pixels in all, within the bounds of their
// scans, segments and chunks, at exactly the size their header names:
// nothing larger or costlier is ever decoded, and drawing the bytes at a
// small size always gives that size, transparent or not. The corpus holds
// the pictures of avatar/tests/picture_bombs.h, bombs and the most that is
// taken.
#include <cstdint>
#include <cstdlib>

#include "avatar/avatar.h"
#include "gdk_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_init_gdk();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const avatar_picture_header header = read_avatar_header(data, size);
    if (header.type == avatar_picture_none)
        fuzz_check(header.width == 0 && header.height == 0 && !header.within_bounds);
    else
        fuzz_check(header.width >= 1 && header.height >= 1);

    const Glib::RefPtr<Gdk::Pixbuf> picture = decode_avatar_picture(data, size);
    if (picture) {
        fuzz_check(avatar_header_decodable(header));
        fuzz_check(picture->get_width() == header.width && picture->get_height() == header.height);
        fuzz_check(picture->get_width() <= avatar_max_side && picture->get_height() <= avatar_max_side);
        fuzz_check(int64_t{picture->get_width()} * picture->get_height() <= avatar_max_pixels);
    }
    if (!avatar_header_decodable(header))
        fuzz_check(!picture);

    const Glib::RefPtr<Gdk::Pixbuf> drawn = pixbuf_from_picture(data, size, 16, 12);
    fuzz_check(drawn && drawn->get_width() == 16 && drawn->get_height() == 12);
    return 0;
}
