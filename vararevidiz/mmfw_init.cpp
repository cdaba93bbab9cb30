/*
 * Brings up the media framework in steps that build on each other: the pipeline signal, GStreamer
 * with its modules and built-in plug-ins, then the codec catalogue and libyuv's processor flags.
 * The GStreamer part is tried on each start until it has succeeded once, which a flag remembers,
 * while the catalogue is rebuilt by each start that reaches it. A step that fails leaves its
 * reason in one shared text buffer and ends the start. That buffer and the flag have no lock, so
 * starts and module loads must not overlap.
 */
#include "mmfw_init.h"

#include <gst/gst.h>
#include <libyuv/cpu_id.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "mmfw_catalogue.h"
#include "mmfw_libyuv_cache.h"
#include "mmfwgstlibyuv/gstlibyuv.h"
#include "mmfwgstliverate/gstliverate.h"
#include "runtime/netblob.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"

namespace {

struct module {
    const char* file;
    const char* package;
};

// Loading stops at the first failure, so this order decides which module is reported when several
// are absent.
const module modules[MMFW_MODULE_COUNT] = {
    {"libgstcoreelements.so", "libgstreamer1.0-0"},
    {"libgstapp.so", "gstreamer1.0-plugins-base"},
    {"libgstaudioconvert.so", "gstreamer1.0-plugins-base"},
    {"libgstaudioresample.so", "gstreamer1.0-plugins-base"},
    {"libgstrawparse.so", "gstreamer1.0-plugins-base"},
    {"libgstopus.so", "gstreamer1.0-plugins-base"},
    {"libgstopusparse.so", "gstreamer1.0-plugins-bad"},
    {"libgstvideobox.so", "gstreamer1.0-plugins-good"},
    {"libgstvideofilter.so", "gstreamer1.0-plugins-good"},
    {"libgstvideoconvertscale.so", "gstreamer1.0-plugins-base"},
    {"libgstvideoparsersbad.so", "gstreamer1.0-plugins-bad"},
    {"libgstvideocrop.so", "gstreamer1.0-plugins-good"},
    {"libgstvpx.so", "gstreamer1.0-plugins-good"},
    {"libgstximagesrc.so", "gstreamer1.0-plugins-good"},
    {"libgstpulseaudio.so", "gstreamer1.0-plugins-good"},
    {"libgstx264.so", "gstreamer1.0-plugins-ugly"},
    {"libgstopenh264.so", "gstreamer1.0-plugins-bad"},
    {"libgstlibav.so", "gstreamer1.0-libav"},
    {"libgstopengl.so", "gstreamer1.0-gl"},
    {"libgstaudiotestsrc.so", "gstreamer1.0-plugins-base"},
    {"libgstvideotestsrc.so", "gstreamer1.0-plugins-base"},
    {"libgstximagesink.so", "gstreamer1.0-x"},
    {"libgstxvimagesink.so", "gstreamer1.0-x"},
};

// Handed out by pointer in mmfw_init_failure, so a kept pointer shows the next call's text.
char failure[1024];
std::atomic<int> cpu_flags{0};
// Set only once all three have succeeded; after a failed module load the next start goes through
// the whole list again.
bool started = false; // GStreamer, modules and built-in plug-ins are up

// Arguments the format has no place for are ignored, and a text longer than the buffer is cut but
// still terminated.
void fail(const char* format, const char* a = "", const char* b = "", const char* c = "")
{
    std::snprintf(failure, sizeof failure, format, a, b, c);
}

// The plug-in folder from the store, "" when none is recorded.
void plugin_folder(char (&out)[1024])
{
    out[0] = 0;
    uint64_t size = 0;
    // A failed read gives an empty text, which mmfw_load_plugins takes as GStreamer's own folder.
    if (netblob_read(netruntime_blobs_replace(), "fs.path", 10, out, sizeof out - 1, &size) != 0)
        out[0] = 0;
    // The terminator goes right after the bytes read; a reported size of 1023 or more puts it in
    // the last byte.
    out[size < sizeof out - 1 ? size : sizeof out - 1] = 0;
}

} // namespace

const char* mmfw_module_name(int index) { return index >= 0 && index < MMFW_MODULE_COUNT ? modules[index].file : nullptr; }

const char* mmfw_module_package(int index)
{
    return index >= 0 && index < MMFW_MODULE_COUNT ? modules[index].package : nullptr;
}

const char* mmfw_init_failure() { return failure; }

const char* mmfw_gst_plugins_dir() { return MMFW_GST_PLUGINS_DIR; }

int mmfw_libyuv_cpu_flags() { return cpu_flags.load(); }

int mmfw_load_plugins(const char* folder)
{
    failure[0] = 0;
    const char* dir = folder && *folder ? folder : MMFW_GST_PLUGINS_DIR;
    GstRegistry* registry = gst_registry_get();
    for (const module& m : modules) {
        char path[1024];
        std::snprintf(path, sizeof path, "%s/%s", dir, m.file);
        GError* error = nullptr;
        GstPlugin* plugin = gst_plugin_load_file(path, &error);
        // The error's text is not kept: success is judged by plugin alone, and the message names
        // file, folder and package.
        if (error)
            g_error_free(error);
        if (!plugin) {
            fail("The media module %s cannot be loaded from %s: install the Debian package %s", m.file, dir,
                 m.package);
            return netresult_failed;
        }
        // A module GStreamer already holds is added again as itself.
        gboolean added = gst_registry_add_plugin(registry, plugin);
        // A refused add still counts as success when the registry knows a plug-in of that name.
        // The name belongs to plugin, so the lookup comes before the unref; the lookup returns a
        // reference of its own, dropped below.
        GstPlugin* held = added ? nullptr : gst_registry_find_plugin(registry, gst_plugin_get_name(plugin));
        gst_object_unref(plugin);
        if (held)
            gst_object_unref(held);
        if (!added && !held) {
            fail("The media module %s cannot be added to GStreamer's registry", m.file);
            return netresult_failed;
        }
    }
    return netresult_ok;
}

int mmfw_init(int catalogue_class, int level)
{
    failure[0] = 0;
    if (netsignal_create_str(MMFW_PIPELINE_SIGNAL) != netresult_ok) {
        fail("The pipeline signal cannot be created");
        return netresult_failed;
    }
    if (!started) {
        // When GStreamer was initialised elsewhere before, its debug threshold is left as it is.
        if (!gst_is_initialized()) {
            if (!gst_init_check(nullptr, nullptr, nullptr)) {
                fail("GStreamer cannot be initialised");
                return netresult_failed;
            }
            // GStreamer's debug output stays off, as GST_DEBUG=0 would have it.
            // Set through its own call: this may run on any thread, and
            // writing the environment while other threads read it (gettext
            // does, on the GUI thread) can crash them. The program sets
            // GST_DEBUG itself before its first thread.
            gst_debug_set_threshold_from_string("0", TRUE);
        }
        char folder[1024];
        plugin_folder(folder);
        // The loader has already written the reason, so a message set here would overwrite the
        // module's name.
        if (mmfw_load_plugins(folder) != 0)
            return netresult_failed;
        gst_plugin_liverate_register();
        gst_plugin_libyuv_register();
        started = true;
    }
    // Checked after GStreamer is up: a call refused here has still set started, and the next one
    // goes from the signal straight to this test.
    if ((catalogue_class != 1 && catalogue_class != 2) || level < 0 || level > 2) {
        fail("Catalogue class or level out of range");
        return netresult_failed;
    }
    // A second start rebuilds the catalogue instead of adding a copy of it.
    mmfw_codec_catalogue_clear();
    // Evaluation stops at the first nonzero status. The sorts come last so that they see the
    // entries of the calls before them.
    if (mmfw_codecs_opus() != 0 || mmfw_codecs_video_placeholders() != 0 ||
        mmfw_codecs_libvpx_encoders(catalogue_class, level) != 0 ||
        mmfw_codecs_platform_encoders(catalogue_class, level) != 0 ||
        mmfw_codecs_software_decoders(catalogue_class, level) != 0 || mmfw_codecs_vaapi_decoders() != 0 ||
        mmfw_codec_list_sort(1) != 0 || mmfw_codec_list_sort(2) != 0 || mmfw_codec_video_list_sort(1) != 0 ||
        mmfw_codec_video_list_sort(2) != 0) {
        fail("The codec catalogue cannot be published");
        return netresult_failed;
    }
    cpu_flags.store(libyuv::InitCpuFlags());
    return netresult_ok;
}

// started stays set, so a later mmfw_init creates the signal and the catalogue anew but does not
// load the modules again.
void mmfw_term()
{
    mmfw_libyuv_convert_cache_free();
    mmfw_codec_catalogue_clear();
    netsignal_destroy(MMFW_PIPELINE_SIGNAL);
}
