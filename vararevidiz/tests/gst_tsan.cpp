// ThreadSanitizer's suppressions for GLib, GStreamer and the libraries they
// load (see gst_tsan.h), for the test programs and peer programs outside
// the media framework that run its pipelines.
#include "gst_tsan.h"
