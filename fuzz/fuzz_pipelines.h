// What the pipeline fuzz targets share: the runtime, GStreamer with the
// built-in plug-ins, the stored choices (sinks that fall back to fake sinks
// without a display or sound server), and decoder descriptors.
#pragma once

#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "mmfw_codec.h"
#include "mmfw_consumer.h"
#include "mmfw_element.h"
#include "mmfw_frame.h"
#include "mmfw_provider.h"
#include "mmfwgstlibyuv/gstlibyuv.h"
#include "mmfwgstliverate/gstliverate.h"
#include "runtime/netblob.h"
#include "runtime/nethandle.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"

// GSlice keeps per-thread magazines that a leak check in the middle of a
// run cannot see through; plain malloc lets it see every block.
__attribute__((constructor)) inline void fuzz_pipelines_plain_slices()
{
    setenv("G_SLICE", "always-malloc", 1);
}

inline void fuzz_pipelines_store(const char* key, uint32_t index, int32_t value)
{
    netblob_put(netruntime_blobs_replace(), key, index, 0, &value, sizeof value);
}

inline void fuzz_pipelines_setup()
{
    static bool done = [] {
        gst_init(nullptr, nullptr);
        gst_plugin_liverate_register();
        gst_plugin_libyuv_register();
        netruntime_init(0);
        std::atexit([] { netruntime_term(); });
        fuzz_pipelines_store("frmwrk.aud.cons.pipe", 0, 1);
        fuzz_pipelines_store("frmwrk.vid.cons.pipe", 0, 1);
        fuzz_pipelines_store("frmwrk.vid.cons.proc", 0, 13);
        fuzz_pipelines_store("frmwrk.vid.cons.proc", 1, 1);
        fuzz_pipelines_store("frmwrk.vid.ftrs", 1, 0x68);
        fuzz_pipelines_store("frmwrk.vid.ftrs", 2, 0x6A);
        fuzz_pipelines_store("frmwrk.vid.ftrs", 13, 0x78);
        return true;
    }();
    (void)done;
}

// Decoder descriptors for the codecs the flags name: Opus, H.264 or VP8
// where this machine has them, else an empty record.
inline void fuzz_pipelines_decoders(mmfw_consumer_config* c)
{
    auto fill = [](uint8_t* r, int32_t impl, uint32_t in) {
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_DIRECTION, 2);
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_KIND, 1);
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_API, 1);
        mmfw_codec_write<int32_t>(r, MMFW_CODEC_IMPL_ID, impl);
        mmfw_codec_write<uint32_t>(r, MMFW_CODEC_IN_FOURCC, in);
    };
    if (((c->flags >> 8) & 0xFF) == 5)
        fill(c->audio_codec, 0x2005, netfourcc("opus"));
    switch ((c->flags >> 16) & 0xFF) {
    case 2: fill(c->video_codec, 0x6012, netfourcc("H264")); break;
    case 4: fill(c->video_codec, 0x6018, netfourcc("VP8X")); break;
    default: break;
    }
}

inline void fuzz_pipelines_play(uint64_t handle)
{
    auto* c = static_cast<mmfw_consumer*>(nethandle_acquire(mmfw_pipeline_table(), handle));
    if (!c)
        return;
    gst_element_set_state(c->pipeline->element, GST_STATE_PLAYING);
    gst_element_get_state(c->pipeline->element, nullptr, nullptr, 5 * GST_SECOND);
    c->state.store(3);
    nethandle_release(mmfw_pipeline_table(), handle);
}

inline void fuzz_pipelines_release(uint64_t& handle)
{
    if (!handle)
        return;
    nethandle_release(mmfw_pipeline_table(), handle);
    nethandle_wait_gone(mmfw_pipeline_table(), handle);
    handle = 0;
}
