// Screens captured through PipeWire (pipewiresrc on the portal's remote).
//
// A screen's stream changes its format in place when the user picks
// another monitor or the resolution changes: the producer offers the new
// size and the link renegotiates without stopping the stream. pipewiresrc
// of PipeWire 0.3.65 takes the new format for its stream but keeps the old
// caps on its pad, so frames of the new size would go on under the old
// caps (a smaller frame taken for a larger one, a larger one torn into
// stripes of its first rows). The watch installed here tells such frames
// by their size, drops them and has the source negotiate again: pipewiresrc
// then reconnects its stream to the same node on the same remote and sets
// the caps the stream now has, and the elements after it (a scaler in
// front of the encoder) take the new size.
//
// Thread: the watch runs on the source's streaming thread.
#pragma once

#include <gst/gst.h>

// Installs the watch on the source pad of a pipewiresrc. False when the
// element has no source pad.
bool mmfw_pipewire_follow_size(GstElement* source);

// Whether a frame of `size` bytes belongs to raw video `caps`: true when the
// caps are not fixed raw video in system memory (nothing to compare with).
bool mmfw_pipewire_frame_fits(GstCaps* caps, gsize size);
