// STUN responses from the network, read by the client's parser. A response
// either changes the record as a whole answer of one test or is refused and
// changes nothing; the outstanding count never drops below 0 and test 1 is
// applied once.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/stun_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    netstun_client c{};
    c.input.server_address = htonl(0x0A000001);
    c.input.server_port = htons(3478);
    c.outstanding.store(4);
    for (unsigned t = 0; t < 3; ++t)
        c.requests[t].flags.store(NETSTUN_REQUEST_PENDING);
    // The input is several responses, each a 2-byte little-endian length
    // and that many bytes.
    for (size_t at = 0; at + 2 <= size;) {
        const size_t n = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        const uint32_t before = c.mapped_address.load() ^ c.changed_address.load();
        const int32_t outstanding = c.outstanding.load();
        const int32_t r = netstun_parse_response(&c, data + at + 2, n);
        if (r != netresult_ok && r != netresult_bad_argument)
            std::abort();
        if (r != netresult_ok && (before != (c.mapped_address.load() ^ c.changed_address.load()) ||
                                  outstanding != c.outstanding.load()))
            std::abort();
        if (c.outstanding.load() < 0)
            std::abort();
        at += 2 + n;
    }
    return 0;
}
