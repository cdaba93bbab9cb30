// What the provider benchmarks set up as the engine does: the video
// provider's processing choices the application stores on Linux, and the
// x264 encoder's codec record.
#pragma once

#include <cstdint>

#include "mmfw_codec.h"
#include "mmfw_types.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"

// Video on plain X (9), processing 13 then 1, features 0x78 (13).
inline void bench_store_provider_choices()
{
    const struct {
        const char* key;
        uint32_t index;
        int32_t value;
    } choices[] = {{"frmwrk.vid.prov.pipe", 0, 9},
                   {"frmwrk.vid.prov.proc", 0, 13},
                   {"frmwrk.vid.prov.proc", 1, 1},
                   {"frmwrk.vid.ftrs", 13, 0x78}};
    for (const auto& c : choices)
        netblob_put(netruntime_blobs_replace(), c.key, c.index, 0, &c.value, sizeof c.value);
}

// x264 from I420 to H.264, baseline or main profile, main asked.
inline void bench_x264_codec(uint8_t* record)
{
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_DIRECTION, 1);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_KIND, 1);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_API, 22);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_IMPL_ID, MMFW_ENC_X264);
    mmfw_codec_write<uint32_t>(record, MMFW_CODEC_IN_FOURCC, netfourcc("I420"));
    mmfw_codec_write<uint32_t>(record, MMFW_CODEC_OUT_FOURCC, netfourcc("H264"));
    mmfw_codec_write<uint64_t>(record, MMFW_CODEC_PROFILES, MMFW_PROFILE_BASELINE | MMFW_PROFILE_MAIN);
    mmfw_codec_write<uint64_t>(record, MMFW_CODEC_REQ_PROFILE, MMFW_PROFILE_MAIN);
}
