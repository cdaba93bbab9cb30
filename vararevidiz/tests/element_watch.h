// Counts GStreamer elements made and not yet finalised, through the tracer
// hook every element creation passes, so a test can show that a failed
// creation or a destroyed wrapper leaves no element behind.
#pragma once

#include <gst/gst.h>

#include <atomic>

namespace mmfw_test {

class element_watch {
public:
    // The hook stays registered for the rest of the program (GStreamer keeps
    // the tracer), so it is registered once.
    element_watch()
    {
        static GstTracer* tracer = [] {
            GType type = g_type_register_static_simple(GST_TYPE_TRACER, "MmfwTestElementWatch", sizeof(GstTracerClass),
                                                       nullptr, sizeof(GstTracer), nullptr, GTypeFlags(0));
            auto* t = GST_TRACER(g_object_new(type, nullptr));
            gst_tracing_register_hook(t, "element-new", G_CALLBACK(on_new));
            return t;
        }();
        (void)tracer;
    }

    // Elements made since the first watch and still alive.
    static int alive() { return count().load(); }

private:
    static std::atomic<int>& count()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static void on_finalised(gpointer, GObject*) { --count(); }
    static void on_new(GObject*, GstClockTime, GstElement* element)
    {
        ++count();
        g_object_weak_ref(G_OBJECT(element), on_finalised, nullptr);
    }
};

} // namespace mmfw_test
