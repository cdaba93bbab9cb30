// GLib allocates its quark table in a library constructor and, when the
// table grows, leaves the old block unreachable on purpose (other threads
// may still read it); GStreamer registers enough quarks to make it grow.
// Fontconfig, which text elements load through Pango, keeps parts of its
// parsed configuration the same way. Only those are suppressed: allocations
// made while a shared library is being initialised, and inside fontconfig,
// which the media framework never calls itself; every leak of its own calls
// still fails the test. Telling those apart needs the full stack of each
// allocation: the fast unwinder stops at GLib's first frame.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\n"
           // Each later growth of the quark table drops the block before
           // it; whichever call makes the quark that passes the mark is on
           // the stack: a copy that has shown a picture passes it making
           // one from a static string.
           "leak:g_intern_string\n"
           "leak:g_intern_static_string\n"
           "leak:g_quark_from_string\n"
           "leak:g_quark_from_static_string\n"
           // GStreamer's Vulkan device provider drops the error text of a
           // failed instance open (no Vulkan driver here) when discovery's
           // device monitor starts every provider.
           "leak:gst_vulkan_error_to_g_error\n"
           // ximagesrc of GStreamer 1.22 never frees the "display-name" it
           // copies when the property is set.
           "leak:libgstximagesrc.so\n"
           // libXext now and then loses the per-display MIT-SHM record that
           // ximagesink's XShmQueryExtension adds (XextAddDisplay) when one
           // sink opens its X connection while another closes its own on a
           // different thread; the connections themselves are freed.
           "leak:XextAddDisplay\n"
           // GStreamer's PulseAudio device provider is one object per
           // process: every start after its first loses a libpulse request
           // record (88 bytes; a bare device monitor started three times
           // shows two), as discovery's restart around a refill does.
           "leak:libgstpulseaudio.so\n"
           // libpulse's own thread loses the record of a timing request
           // still on its way when a playing stream is torn down, as a
           // viewer closed by its window does (88 bytes, no frame of ours).
           "leak:pa_stream_update_timing_info\n"
           // Mesa's software GL driver keeps a block it makes once, while
           // GLX sets up a display's screen, in the driver's own globals
           // (128 bytes, Mesa 22.3.6-1+deb12u2). GLX unloads the driver
           // when the last display that used it closes, as a GL pipeline's
           // end does, and the block is left with nothing pointing at it.
           // The driver's own frames have no names once it is unloaded;
           // GLX's frame, the first named one, sits about thirteen deep.
           "leak:libGLX_mesa.so\n"
           "leak:libfontconfig.so\n";
}

// Sixteen frames reach every name above (Mesa's GLX frame, the deepest, is
// about the thirteenth) and cost half of a full slow stack.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=16";
}
