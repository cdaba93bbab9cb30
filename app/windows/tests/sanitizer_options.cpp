// The window tests build every window of the program in one process, which
// takes GLib past 2048 quarks: GLib then drops its first quark block on
// purpose, allocated by its constructor while the dynamic loader starts the
// program (tools/lsan.supp names the loader's _dl_init for it). GLib has no
// frame pointers, so the fast unwinder stops inside it and the loader's
// frame is never seen: these tests record allocation stacks the slow way.
// An ASAN_OPTIONS of the environment that sets the option still wins.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
