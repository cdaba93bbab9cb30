// links: engine_media
// The receiving side of delivery streams: each input is a run of buffers
// (a 2-byte little-endian length before each) handed one after the other to
// the reordering of one stream, so its state carries across them as on a
// real stream. Every frame handed to the engine is walked whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deam_host.h"
#include "delivery_reorder.h"
#include "runtime/netsignal.h"

namespace {

int32_t on_control(uint32_t code, const void*, uint64_t, uint64_t a, uint64_t b, void**)
{
    if (code != DELIVERY_CONTROL_FRAMES)
        return netresult_not_mine;
    uint64_t total = 0, sum = 0;
    for (auto* f = reinterpret_cast<const mmfw_frame*>(a); f; f = f->next) {
        for (uint64_t i = 0; i < f->size; ++i)
            sum += f->data[i];
        total += f->size;
    }
    if (total != *reinterpret_cast<const uint64_t*>(b))
        std::abort();
    return sum == 0xFFFFFFFFFFFFFFFFull ? -100 : 0;
}

void teardown()
{
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
}

bool setup()
{
    if (deam_start() != netresult_ok)
        return false;
    netxid name{};
    netxid_from_str(&name, ENGINE_CONTROL_SIGNAL);
    const netcallback_spec spec = netcallback_make<netsignal_fn>(on_control, nullptr);
    if (!netsignal_connect(&name, &spec))
        return false;
    std::atexit(teardown);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready)
        return 0;
    delivery_recv_frames frames{};
    if (delivery_recv_frames_init(&frames) != 0)
        return 0;
    netxid peer{}, stream{};
    netxid_from_str(&peer, "peer");
    netxid_from_str(&stream, "stream.40000000");
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = data[at] | static_cast<size_t>(data[at + 1]) << 8;
        at += 2;
        if (n > size - at)
            n = size - at;
        delivery_recv_parse_frames(&frames, (n & 1) ? 0x1 : 0x2, &peer, &stream, data + at, n);
        if (delivery_recv_frames_waiting(&frames) > DELIVERY_REORDER_WAIT)
            std::abort(); // the gap rule keeps the tree small
        at += n;
    }
    delivery_recv_frames_term(&frames);
    return 0;
}
