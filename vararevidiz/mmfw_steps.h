// Step stamps of a pipeline's elements (runtime/netstep.h): the moments a
// first picture passes on its way to the screen. Callers install them only
// while the stamps are on; each stamps once and then goes.
#pragma once

#include <gst/gst.h>

// Stamps step when the first buffer reaches the element's sink pad, before
// the element has done anything with it. Nothing for an element without a
// sink pad.
void mmfw_mark_first_buffer(GstElement* element, const char* step);

// Stamps step once the element has taken its first buffer whole: when the
// push that handed it over has returned with success. A video sink has drawn
// the picture by then (a sink that prerolls has shown it and drawn it again
// on playing); a push that ends in a flush or an error is not stamped, and
// the next one's end is waited for instead. step must outlive the
// element's pads.
void mmfw_mark_first_drawn(GstElement* element, const char* step);
