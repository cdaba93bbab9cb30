// ThreadSanitizer and GStreamer: GLib's mutexes and atomics are built
// without the sanitizer, so the order they give to a buffer handed from one
// thread to another (allocated here, freed there) is invisible to it. The
// allocator calls made inside GLib, GStreamer and the plug-ins the tests
// use are left out of its checks; every access made by Velmora's own code
// is still checked.
// Include it in one source file of a test program.
#pragma once

extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgstreamer-1.0.so.0\n"
           "called_from_lib:libgstbase-1.0.so.0\n"
           "called_from_lib:libgstapp-1.0.so.0\n"
           "called_from_lib:libgstcoreelements.so\n"
           "called_from_lib:libgstvideotestsrc.so\n"
           "called_from_lib:libgstapp.so\n"
           // GLib's own GMutex is a futex; an unlock it makes looks unpaired.
           "mutex:libgstcoreelements.so\n"
           "mutex:libgstreamer-1.0.so.0\n"
           "mutex:libglib-2.0.so.0\n";
}
