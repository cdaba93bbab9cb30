// A PNG of one colour, made by gdk-pixbuf, for the cases that hand a peer's
// picture to the windows or the decoder.
#pragma once

#include <gdkmm/pixbuf.h>

#include <cstdint>
#include <vector>

namespace avatar_test {

// side x side pixels of colour 0xRRGGBB, opaque.
inline std::vector<uint8_t> solid_png(int side, uint32_t colour)
{
    auto picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, side, side);
    picture->fill(colour << 8 | 0xff);
    gchar* data = nullptr;
    gsize size = 0;
    picture->save_to_buffer(data, size, "png");
    std::vector<uint8_t> out(data, data + size);
    g_free(data);
    return out;
}

} // namespace avatar_test
