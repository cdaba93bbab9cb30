// Linked into the GTK test programs that build many widget classes in one
// process. GLib drops its first quark block on purpose once a process passes
// 2048 quarks; the block was allocated by GLib's constructor while the dynamic
// loader started the program (tools/lsan.supp names the loader's _dl_init for
// it). GTK's link opener likewise leaks the parent window's handle text on
// X11 (tools/lsan.supp names gtk_show_uri_on_window). GLib, GTK and libc are
// built without frame pointers, so the fast unwinder stops inside them and
// never sees the frame a suppression names: these programs record allocation
// stacks the slow way. The frames those names sit in are within the first
// ten (the loader's frame is the deepest, about the seventh): the stacks
// are cut there, which keeps the slow unwinder's cost per allocation to a
// third of a full stack's (a window test's processor time 9.2 s with full
// stacks, 6.0 s with ten frames). A leak's report shows those ten frames.
// An ASAN_OPTIONS of the environment that sets an option still wins.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=10";
}
