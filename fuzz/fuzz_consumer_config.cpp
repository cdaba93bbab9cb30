// links: vararevidiz
// Consumer configurations as a peer's answer can shape them: arbitrary
// media flags, video mode, display flags and latencies (with real decoder
// descriptors of the codecs the flags name) build a consumer, which is then
// stopped and destroyed.
//
// Input: u32 flags, four u32 of the video mode, u32 display flags, i64 audio
// latency, i64 video latency, i32 x4 render rectangle.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_pipelines.h"

// GLib's quark table (see the codec-descriptor target); and the sanitizer's
// own record of a thread's stack attributes, which clang 14's runtime
// leaves behind for threads GStreamer starts.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\nleak:g_intern_string\nleak:GetThreadStackTopAndBottom\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// Start-up (GStreamer and its plug-ins) runs before the first input: it is
// no input's time, and on a busy machine it outlasts the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_pipelines_setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_pipelines_setup();
    mmfw_consumer_config c{};
    size_t at = 0;
    auto take = [&](void* out, size_t n) {
        size_t k = at < size ? std::min(n, size - at) : 0;
        if (k)
            std::memcpy(out, data + at, k);
        at += n;
    };
    take(&c.flags, 4);
    take(&c.video_format, 16);
    take(&c.display_flags, 4);
    take(&c.audio_latency, 8);
    take(&c.video_latency, 8);
    take(c.rect, 16);
    fuzz_pipelines_decoders(&c);
    uint64_t h = mmfw_consumer_create(&c);
    if (h) {
        mmfw_consumer_stop(h);
        fuzz_pipelines_release(h);
    }
    return 0;
}
