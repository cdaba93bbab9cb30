// Drawing the program's pictures with cairo. Every motif is drawn in a
// box of 100 x 100 units (square pictures) or 100 units high (wide ones),
// scaled to the picture's size, on a transparent background.
#pragma once

#include <cairo.h>

#include "picture_table.h"

namespace pictures {

// Draws picture onto cr, whose surface is picture.width x picture.height.
void draw_picture(cairo_t* cr, const Picture& picture);

// Draws the program's icon onto a size x size surface.
void draw_icon(cairo_t* cr, int size);

}  // namespace pictures
