// ThreadSanitizer and GStreamer: GLib's mutexes and atomics are built
// without the sanitizer, so the order they give to a buffer handed from one
// thread to another (allocated here, freed there) is invisible to it. The
// calls made inside GLib, GStreamer and the plug-ins the tests use (and the
// libraries those load: PipeWire's and PulseAudio's clients, the X
// extensions ximagesrc uses) are left out of its checks; every access made
// by Velmora's own code is still checked. Each name must match one library.
// Include it in one source file of a test program.
//
// Under ThreadSanitizer the program also takes GLib's mutex, recursive
// mutex and condition calls itself and tells the sanitizer of each: GLib
// and GStreamer hand frames, buffers and elements between threads under
// these locks (a streaming thread's last work before a pipeline stops, an
// element finalised after it), and without them Velmora's own code on
// either side would look unordered.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>

namespace gst_tsan {

// The library's own function of that name.
template <class Fn> Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace gst_tsan

extern "C" {

void g_mutex_lock(GMutex* m)
{
    static const auto real = gst_tsan::next<void (*)(GMutex*)>("g_mutex_lock");
    real(m);
    __tsan_acquire(m);
}

gboolean g_mutex_trylock(GMutex* m)
{
    static const auto real = gst_tsan::next<gboolean (*)(GMutex*)>("g_mutex_trylock");
    const gboolean taken = real(m);
    if (taken)
        __tsan_acquire(m);
    return taken;
}

void g_mutex_unlock(GMutex* m)
{
    static const auto real = gst_tsan::next<void (*)(GMutex*)>("g_mutex_unlock");
    __tsan_release(m);
    real(m);
}

void g_rec_mutex_lock(GRecMutex* m)
{
    static const auto real = gst_tsan::next<void (*)(GRecMutex*)>("g_rec_mutex_lock");
    real(m);
    __tsan_acquire(m);
}

gboolean g_rec_mutex_trylock(GRecMutex* m)
{
    static const auto real = gst_tsan::next<gboolean (*)(GRecMutex*)>("g_rec_mutex_trylock");
    const gboolean taken = real(m);
    if (taken)
        __tsan_acquire(m);
    return taken;
}

void g_rec_mutex_unlock(GRecMutex* m)
{
    static const auto real = gst_tsan::next<void (*)(GRecMutex*)>("g_rec_mutex_unlock");
    __tsan_release(m);
    real(m);
}

void g_cond_wait(GCond* c, GMutex* m)
{
    static const auto real = gst_tsan::next<void (*)(GCond*, GMutex*)>("g_cond_wait");
    __tsan_release(m);
    real(c, m);
    __tsan_acquire(m);
}

gboolean g_cond_wait_until(GCond* c, GMutex* m, gint64 end_time)
{
    static const auto real = gst_tsan::next<gboolean (*)(GCond*, GMutex*, gint64)>("g_cond_wait_until");
    __tsan_release(m);
    const gboolean signalled = real(c, m, end_time);
    __tsan_acquire(m);
    return signalled;
}

} // extern "C"
#endif

extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libgstreamer-1.0.so.0\n"
           "called_from_lib:libgstbase-1.0.so.0\n"
           "called_from_lib:libgstapp-1.0.so.0\n"
           "called_from_lib:libgstvideo-1.0.so.0\n"
           "called_from_lib:libgstaudio-1.0.so.0\n"
           "called_from_lib:libgstpbutils-1.0.so.0\n"
           "called_from_lib:libgsttag-1.0.so.0\n"
           "called_from_lib:libgstgl-1.0.so.0\n"
           "called_from_lib:libgstallocators-1.0.so.0\n"
           "called_from_lib:libgstcoreelements.so\n"
           "called_from_lib:libgstvideotestsrc.so\n"
           "called_from_lib:libgstapp.so\n"
           "called_from_lib:libgstvideoconvertscale.so\n"
           "called_from_lib:libgstximagesrc.so\n"
           // The engine's encoders, decoders, parsers and converters, and
           // the codec libraries under them.
           "called_from_lib:libgstopus.so\n"
           "called_from_lib:libgstopusparse.so\n"
           "called_from_lib:libgstvpx.so\n"
           "called_from_lib:libgstx264.so\n"
           "called_from_lib:libgstopenh264.so\n"
           "called_from_lib:libgstlibav.so\n"
           "called_from_lib:libgstvaapi.so\n"
           "called_from_lib:libgstvideoparsersbad.so\n"
           "called_from_lib:libgstrawparse.so\n"
           "called_from_lib:libgstaudioconvert.so\n"
           "called_from_lib:libgstaudioresample.so\n"
           "called_from_lib:libgstaudiotestsrc.so\n"
           "called_from_lib:libgstvideofilter.so\n"
           "called_from_lib:libgstvideobox.so\n"
           "called_from_lib:libgstvideocrop.so\n"
           "called_from_lib:libgstopengl.so\n"
           "called_from_lib:libgstximagesink.so\n"
           "called_from_lib:libgstxvimagesink.so\n"
           "called_from_lib:libopus.so\n"
           "called_from_lib:libvpx.so\n"
           "called_from_lib:libx264.so\n"
           "called_from_lib:libopenh264.so\n"
           "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavutil.so\n"
           // The device providers a device monitor starts, and their clients.
           "called_from_lib:libgstpulseaudio.so\n"
           "called_from_lib:libgstvideo4linux2.so\n"
           "called_from_lib:libgstpipewire.so\n"
           "called_from_lib:libgstvulkan.so\n"
           "called_from_lib:libgstdecklink.so\n"
           "called_from_lib:libgstuvch264.so\n"
           "called_from_lib:libpipewire-0.3.so\n"
           "called_from_lib:libspa-support.so\n"
           "called_from_lib:libpulse.so\n"
           "called_from_lib:libpulsecommon\n"
           "called_from_lib:libXext.so\n"
           "called_from_lib:libXfixes.so\n"
           "called_from_lib:libXdamage.so\n"
           "called_from_lib:libXrandr.so\n"
           // GLib's own GMutex is a futex; an unlock it makes looks unpaired.
           "mutex:libgstcoreelements.so\n"
           "mutex:libgstopus.so\n"
           "mutex:libgstopusparse.so\n"
           "mutex:libgstvpx.so\n"
           "mutex:libgstx264.so\n"
           "mutex:libgstopenh264.so\n"
           "mutex:libgstlibav.so\n"
           "mutex:libgstvideoparsersbad.so\n"
           "mutex:libgstrawparse.so\n"
           "mutex:libgstaudioconvert.so\n"
           "mutex:libgstaudioresample.so\n"
           "mutex:libgstaudiotestsrc.so\n"
           "mutex:libgstvideofilter.so\n"
           "mutex:libgstvideobox.so\n"
           "mutex:libgstvideocrop.so\n"
           "mutex:libgstvideoconvertscale.so\n"
           "mutex:libgstvideotestsrc.so\n"
           "mutex:libgstapp.so\n"
           "mutex:libgstbase-1.0.so.0\n"
           "mutex:libgstvideo-1.0.so.0\n"
           "mutex:libgstaudio-1.0.so.0\n"
           "mutex:libgstreamer-1.0.so.0\n"
           "mutex:libglib-2.0.so.0\n"
           // Xlib itself cannot be left out: it gives its display locks back
           // through calls that end in a jump, so that the unlock seems to
           // come from its caller and would no longer pair with the lock
           // taken inside it. Its lock bookkeeping instead, and races between
           // two of its own accesses on the connection ximagesrc hands
           // between GStreamer's threads. For the same reason a display lock
           // seems held long after Xlib let it go, and every lock taken
           // meanwhile seems to be taken under it: lock orders through Xlib
           // are not reported.
           // The audio ring buffer is filled by the sink's element and read
           // by PulseAudio's thread through GStreamer's audio base library,
           // ordered by locks the sanitizer does not see.
           "race:libgstaudio-1.0.so.0\n"
           "race:libgstpulseaudio.so\n"
           "mutex:libX11.so\n"
           "race:libX11.so\n"
           "deadlock:libX11.so\n"
           // Orc's lock guards its one-time set-up (orc_init), which the
           // first element to use Orc runs on its streaming thread between
           // GStreamer's pad locks; the order pairs GStreamer's locks with a
           // lock taken for that set-up only.
           "deadlock:liborc-0.4.so\n"
           // Orc's code allocator locks a static mutex that the sanitizer
           // has seen destroyed by an earlier library set-up and initialised
           // again behind its back (a double lock of a destroyed mutex, all
           // inside Orc).
           "mutex:liborc-0.4.so\n";
}
