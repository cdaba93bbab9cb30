// The "liverate" plug-in: registered statically by the program
// (gst_plugin_liverate_register) and built as a loadable module for the
// GStreamer tools.
#include "mmfwgstliverate/gstliverate.h"

static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_element_register(plugin, "liverate", GST_RANK_NONE, GST_TYPE_LIVERATE);
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, liverate, "Adjusts video frames", plugin_init,
                  VELMORA_VERSION, "Proprietary", "Velmora", VELMORA_ORIGIN)
