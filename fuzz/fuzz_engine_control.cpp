// links: engine_session
// Bind records as a peer can shape them, handed to the engine's control
// handler the way the binding service hands them over (0x5406-0x540F): an
// engine with test sources and no network takes an arbitrary request of an
// arbitrary length, point to point or while it runs a broadcast of four
// channels (offers for "p2m.bnd.%08X.chnl" names, peers' broadcasts
// starting and ending); between inputs every binding it made is undone.
//
// Input: one byte choosing the code (0x5406 + (byte & 0x7F) % 10) and, with
// bit 7, the broadcast; then the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deam_service_control.h"
#include "engine.h"
#include "engine_binding.h"
#include "engine_broadcast.h"
#include "engine_control_call.h"
#include "engine_playback.h"
#include "engine_providers.h"
#include "local_media_settings.h"
#include "mmfw_source.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netcallback.h"
#include "runtime/netsignal.h"
#include "runtime/netruntime.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:g_intern_string\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace {

void store(const char* key, uint32_t index, int32_t value)
{
    netblob_put(netruntime_blobs_replace(), key, index, 0, &value, sizeof value);
}

// Stands in for the binding and sending delivery services on the media
// signal: lists, registrations and frames are taken.
int32_t take_media(uint32_t code, const void*, uint64_t, uint64_t, uint64_t, void**)
{
    return (code >= 0x5000 && code <= 0x5002) || code == 0x5800 || code == 0x5801 ? 0 : 4;
}

engine_context* setup()
{
    static engine_context* engine = [] {
        if (deam_start() != 0 || deam_context_create() != 0)
            std::abort();
        deam_services_config record{};
        record.p2p_channels = 1;
        record.p2p_profile = 2;
        record.broadcast_profile = 1;
        record.broadcast_channels = 4;
        record.media_init_arg1 = 2;
        record.audio.format = netaudio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
        if (local_media_settings_create(&record) != 0)
            std::abort();
        store("frmwrk.vid.prov.proc", 0, 13);
        store("frmwrk.vid.prov.proc", 1, 1);
        engine_config c{};
        deam_engine_config_build(&c, &record);
        c.send_mask = 3;
        c.receive_mask = 0;
        c.accept_at_once = 1;
        c.audio.source_kinds = MMFW_SOURCE_TEST;
        c.video.source_kinds = MMFW_SOURCE_TEST;
        c.audio.encoder_index = c.video.encoder_index = -1;
        c.audio.decoder_index = c.video.decoder_index = -1;
        netxid_from_str(&c.audio.capture_source, "4DD8585565C0473D9CBBEFABB2DA57AA");
        netxid_from_str(&c.video.capture_source, "4DD8585565C0473D9CBBEFABB2DA57AA");
        if (engine_start(&c) != 0)
            std::abort();
        static netxid media{};
        netxid_from_str(&media, ENGINE_MEDIA_SIGNAL);
        netcallback_spec spec = netcallback_make<netsignal_fn>(take_media, nullptr);
        if (!netsignal_connect(&media, &spec))
            std::abort();
        std::atexit([] {
            engine_stop();
            local_media_settings_destroy();
            deam_context* context = deam_context_current.load();
            deam_context_destroy(&context);
        });
        return engine_current.load();
    }();
    return engine;
}

} // namespace

// The engine comes up (every GStreamer plugin loaded, half a minute on a
// loaded machine) before the first input, outside the per-input timeout.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    engine_context* e = setup();
    if (size < 1)
        return 0;
    const uint32_t code = 0x5406 + (data[0] & 0x7F) % 10;
    if (data[0] & 0x80) {
        engine_address_set everyone{};
        if (engine_start_broadcast(e, &everyone) != 0)
            std::abort();
    }
    // The request in a block of its own, so reads past its end are caught.
    std::vector<uint8_t> request(data + 1, data + size);
    void* words[2] = {e, nullptr};
    engine_on_control_call(code, request.empty() ? nullptr : request.data(), request.size(), 0, 0, words);
    // Undo what the record made.
    engine_cancel_end_tasks(e);
    profile_stop_all(e->profiles);
    playback_stop_consumers(e->playback, nullptr);
    binding_table_deactivate(e->bindings);
    e->evaluating.store(0);
    return 0;
}
