// Base64 texts come from settings documents on disk: any bytes must decode
// without reading or writing outside the blocks, and what decodes must
// encode and decode back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/netbase64.h"
#include "runtime/netmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    size_t n = 0;
    uint8_t* bytes = netbase64_decode(text, size, &n);
    if (!bytes)
        return 0;
    // 3 bytes per group of four characters at most, and the block is
    // terminated one byte past them.
    if (n > (size / 4 + 1) * 3 || bytes[n] != 0)
        std::abort();

    size_t tn = 0;
    char* again = netbase64_encode(bytes, n, &tn);
    if (!again || tn != 4 * ((n + 2) / 3))
        std::abort();
    size_t bn = 0;
    uint8_t* back = netbase64_decode(again, tn, &bn);
    if (!back || bn != n || std::memcmp(back, bytes, n) != 0)
        std::abort();

    void* p = bytes;
    netmem_free(&p);
    p = again;
    netmem_free(&p);
    p = back;
    netmem_free(&p);
    return 0;
}
