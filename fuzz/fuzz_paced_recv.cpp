// links: netstream
// Paced channel receive path: any run of datagrams a peer or a stranger may
// send, as garbage or as segments sealed with the channel's fixed keys.
// Nothing may crash, a run is never refused for a bad datagram, and every
// delivered message is a readable block of sane size.
#include "channel_recv_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzchan::fixture* f = fuzzchan::get(netstream_channel_paced, 0);
    fuzzchan::feed(f, data, size);
    return 0;
}
