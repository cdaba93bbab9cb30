// The fixed session keys the channel tests share: a 16-byte header key
// 0x10, 0x11, ... and a 32-byte payload key 0x40, 0x41, ..., as the channels'
// parameters carry them, made into the cipher contexts that open and seal
// their datagrams.
#pragma once

#include <cstdint>

#include "netcrypto/crypto.h"

namespace fixedkeys {

inline void create(netcrypto_aes_ctx** header, netcrypto_aes_ctx** payload)
{
    uint8_t h[16], p[32];
    for (int i = 0; i < 16; ++i)
        h[i] = static_cast<uint8_t>(0x10 + i);
    for (int i = 0; i < 32; ++i)
        p[i] = static_cast<uint8_t>(0x40 + i);
    *header = netcrypto_aes_create(h, sizeof h);
    *payload = netcrypto_aes_create(p, sizeof p);
}

} // namespace fixedkeys
