// GStreamer started once per test program with the two built-in plug-ins
// registered the way the program registers them.
#pragma once

#include <gst/gst.h>

#include <mutex>

#include "mmfwgstlibyuv/gstlibyuv.h"
#include "mmfwgstliverate/gstliverate.h"

inline void gst_with_builtin_plugins()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        gst_plugin_liverate_register();
        gst_plugin_libyuv_register();
    });
}
