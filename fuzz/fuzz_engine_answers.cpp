// links: appservices
// The engine control wrappers read answers that the engine writes: any
// bytes, any result. Input: a result byte (odd: the engine refuses), then
// the bytes the engine writes into every answer buffer (as many as fit).
// Nothing is read past an answer buffer, a text past its field, and no
// count the engine gives makes a wrapper loop without end.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "deam_host.h"
#include "engine_control.h"
#include "runtime/netsignal.h"
#include "services/engine_wrappers.h"

namespace {

std::vector<uint8_t> answer_bytes;
int32_t answer_result = 0;

int32_t engine(uint32_t, const void*, uint64_t, uint64_t a, uint64_t b, void**)
{
    auto* answer = reinterpret_cast<uint8_t*>(a);
    const uint64_t room = b ? *reinterpret_cast<const uint64_t*>(b) : 0;
    // An empty answer copies nothing: its vector has no data to copy from.
    const uint64_t n = std::min<uint64_t>(room, answer_bytes.size());
    if (answer && n)
        std::memcpy(answer, answer_bytes.data(), n);
    return answer_result;
}

bool start_core()
{
    if (deam_start(0) < 0)
        return false;
    netxid signal{};
    netxid_from_str(&signal, ENGINE_CONTROL_SIGNAL);
    netsignal_create(&signal);
    const netcallback_spec spec = netcallback_make(&engine, nullptr);
    return netsignal_connect(&signal, &spec) != 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool up = start_core();
    if (!up || size < 1)
        return 0;
    answer_result = data[0] & 1 ? -100 : 0;
    answer_bytes.assign(data + 1, data + size);
    const ZTRawName id{};
    volatile uint64_t sink = 0;
    sink = sink + media_source_count(0) + media_source_mode_count(id) + encoder_count(1) + usable_encoder_count(1) +
           decoder_count();
    sink = sink + media_source_name(1, 0).size() + media_source_id(0, 0)[0] + media_source_current_id(1)[31];
    sink = sink + media_source_mode(id, 0).width + media_source_audio_format(id).rate +
           media_source_current_mode(id).height;
    const ZTCodecPair pair = encoder_descriptor_at(1, 0);
    sink = sink + pair.first[887] + pair.second[911];
    // Every count answer carries the same count here: walk the lists when
    // it is small (a large one is walked to its cap, which is only slow).
    if (media_source_count(0) <= 8) {
        MediaSourceList list;
        list.refresh();
        sink = sink + list.audio.size() + list.video.size();
    }
    ZTVideoEncoderProfile profile;
    sink = sink + static_cast<uint64_t>(count_encoder_profile_changes({profile, profile}));
    return 0;
}
