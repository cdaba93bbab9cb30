// GLib allocates its quark table in a library constructor and, when the
// table grows, leaves the old block unreachable on purpose (other threads
// may still read it); GStreamer registers enough quarks to make it grow.
// Only allocations made while a shared library is being initialised are
// suppressed, so every leak of the media framework's own calls still fails
// the test. Telling those apart needs the full stack of each allocation: the
// fast unwinder stops at GLib's first frame.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\n";
}

extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
