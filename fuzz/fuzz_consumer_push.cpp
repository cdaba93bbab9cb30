// links: vararevidiz
// Frames as they come from a peer into real consumers: an H.264 video
// consumer and an Opus audio consumer (both playing) take arbitrary frame
// chains: flags, time stamps, orientation, sizes and bytes.
//
// Input: records of byte medium (bit 0: video), byte flags, u64 time
// stamp, byte orientation, u16 size, then size bytes; bit 7 of the medium
// byte ends the current chain after this frame.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_pipelines.h"

// GLib's quark table (see the codec-descriptor target); the sanitizer's
// own record of a thread's stack attributes, which clang 14's runtime
// leaves behind for threads GStreamer starts; and the block Mesa's GL
// driver keeps in its globals, lost when GLX unloads the driver at the
// video consumer's end (see vararevidiz/tests/lsan_suppressions.cpp).
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dl_init\nleak:g_intern_string\nleak:GetThreadStackTopAndBottom\nleak:libGLX_mesa.so\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

struct consumers {
    uint64_t handle[2] = {};
    consumers()
    {
        fuzz_pipelines_setup();
        for (int media = 0; media < 2; ++media) {
            mmfw_consumer_config c{};
            c.flags = media ? MMFW_MEDIA_VIDEO | 0x00020000u : MMFW_MEDIA_AUDIO | 0x0500u;
            c.video_format = {320, 180, 30, 1};
            fuzz_pipelines_decoders(&c);
            handle[media] = mmfw_consumer_create(&c);
            fuzz_pipelines_play(handle[media]);
        }
    }
    ~consumers()
    {
        for (uint64_t& h : handle) {
            mmfw_consumer_stop(h);
            fuzz_pipelines_release(h);
        }
    }
};

void push(uint64_t handle, int media, std::vector<mmfw_frame>& chain)
{
    if (chain.empty())
        return;
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i].next = &chain[i + 1];
    chain.back().next = nullptr;
    auto* c = static_cast<mmfw_consumer*>(nethandle_acquire(mmfw_pipeline_table(), handle));
    if (c) {
        mmfw_consumer_push_frames(c, media, chain.data());
        nethandle_release(mmfw_pipeline_table(), handle);
    }
    chain.clear();
}

consumers& shared_consumers()
{
    static consumers pair;
    return pair;
}

} // namespace

// Start-up (GStreamer and its plug-ins) runs before the first input: it is
// no input's time, and on a busy machine it outlasts the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    shared_consumers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    consumers& pair = shared_consumers();
    std::vector<mmfw_frame> chain[2];
    size_t at = 0;
    while (at + 13 <= size) {
        const uint8_t medium = data[at];
        const int media = medium & 1;
        mmfw_frame f{};
        f.flags = data[at + 1];
        std::memcpy(&f.timestamp, data + at + 2, 8);
        f.orientation = data[at + 10];
        uint16_t n;
        std::memcpy(&n, data + at + 11, 2);
        at += 13;
        n = static_cast<uint16_t>(std::min<size_t>(n, size - at));
        f.data = const_cast<uint8_t*>(data + at);
        f.size = n;
        at += n;
        chain[media].push_back(f);
        if (medium & 0x80)
            push(pair.handle[media], media, chain[media]);
    }
    for (int media = 0; media < 2; ++media)
        push(pair.handle[media], media, chain[media]);
    return 0;
}
