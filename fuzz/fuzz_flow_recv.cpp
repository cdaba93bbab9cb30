// links: netstream
// Flow channel receive path (adaptive, bit-rate advice): any run of
// datagrams a peer or a stranger may send, as garbage or as segments sealed
// with the channel's fixed keys: data fragments, range requests, loss
// signals and receiver reports reach the slots, the resend table and the
// rate controller. Nothing may crash, a run is never refused for a bad
// datagram, and every delivered message is a readable block of sane size.
#include "channel_recv_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzchan::fixture* f = fuzzchan::get(netstream_channel_flow, NETSTREAM_CHANNEL_ADAPTIVE | NETSTREAM_CHANNEL_BY_BIT_RATE);
    fuzzchan::feed(f, data, size);
    return 0;
}
