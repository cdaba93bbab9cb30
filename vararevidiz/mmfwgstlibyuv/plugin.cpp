// The "libyuv" plug-in: registered statically by the program
// (gst_plugin_libyuv_register) and built as a loadable module for the
// GStreamer tools.
#include "mmfwgstlibyuv/gstlibyuv.h"

static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_element_register(plugin, "libyuv", GST_RANK_NONE, GST_TYPE_LIBYUV);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, libyuv, "Convert / Crop / Rotate / Scale using libyuv",
                  plugin_init, VELMORA_VERSION, "Proprietary", "Velmora", VELMORA_ORIGIN)
