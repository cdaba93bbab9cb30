// ThreadSanitizer and GStreamer: GLib's mutexes and atomics are built
// without the sanitizer, so the order they give to a buffer handed from one
// thread to another (allocated here, freed there) is invisible to it. The
// calls made inside GLib, GStreamer and the plug-ins the tests use (and the
// libraries those load: PipeWire's and PulseAudio's clients, the X
// extensions ximagesrc uses) are left out of its checks; every access made
// by Velmora's own code is still checked. Each name must match one library.
// Include it in one source file of a test program.
#pragma once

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
           "mutex:libgstreamer-1.0.so.0\n"
           "mutex:libglib-2.0.so.0\n"
           // Xlib itself cannot be left out: it gives its display locks back
           // through calls that end in a jump, so that the unlock seems to
           // come from its caller and would no longer pair with the lock
           // taken inside it. Its lock bookkeeping instead, and races between
           // two of its own accesses on the connection ximagesrc hands
           // between GStreamer's threads.
           "mutex:libX11.so\n"
           "race:libX11.so\n";
}
