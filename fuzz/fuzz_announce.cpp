// links: netstream
// Announce datagrams: the 32 bytes that any host on the LAN may send to the
// group ports. Input: the datagram from a fixed source; a 38-byte input is
// also read as a 6-byte source record followed by the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/endpoint.h"
#include "tests/crypto_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const netaddr4 source = crypto_fixture::sender_address();
    static uint8_t own[32];
    static const bool ready = [] {
        crypto_fixture::node_group_id(crypto_fixture::receiver_address(), own);
        return true;
    }();
    (void)ready;

    int32_t r = netcrypto_announce_verify(&source, data, size, own);
    int32_t c = netcrypto_announce_classify(data, size, own);
    if (data && size != 32 && (r != netresult_refused || c != netresult_refused))
        __builtin_trap();
    if (r == netresult_ok || r == netresult_no) {
        if (size != 32 || c != r)
            __builtin_trap();
    }

    if (size == 38) {
        netaddr4 from{};
        std::memcpy(&from.address, data, 4);
        std::memcpy(&from.port, data + 4, 2);
        r = netcrypto_announce_verify(&from, data + 6, 32, own);
        if (r == netresult_ok) {
            netxid expect;
            if (netcrypto_node_group_id(&from, &expect) != netresult_ok || std::memcmp(expect.raw, data + 6, 32) != 0)
                __builtin_trap();
        }
    }
    return 0;
}
