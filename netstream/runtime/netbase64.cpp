/*
 * Converts bytes to Base64 text and back, moving each group of three bytes or four characters
 * through one 24-bit word. Both directions work out the output length first, allocate a single
 * block and then write without further bounds checks, so the length arithmetic and the loops must
 * stay in step. The caller's length is set to 0 at the start and gets the real count only on
 * success.
 */
#include "runtime/netbase64.h"

#include <array>

#include "runtime/netmem.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> build_values()
{
    // Zero-filled, so '=' and every character not set below decode as six zero bits.
    std::array<uint8_t, 256> v{};
    for (int i = 0; i < 26; ++i) {
        v['A' + i] = uint8_t(i);
        v['a' + i] = uint8_t(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        v['0' + i] = uint8_t(52 + i);
    v['+'] = v['-'] = v['.'] = 62;
    v['/'] = v['_'] = v[','] = 63;
    return v;
}

constexpr std::array<uint8_t, 256> values = build_values();

// The cast keeps characters above 127 from becoming negative indexes where char is signed.
inline uint32_t value_of(char c) { return values[static_cast<uint8_t>(c)]; }

} // namespace

char* netbase64_encode(const void* bytes, size_t n, size_t* out_length)
{
    if (out_length)
        *out_length = 0;
    if (!out_length || (!bytes && n > 0))
        return nullptr;
    // Rounds up without computing n + 2, which could wrap; n = 4 gives 1 + 1 = 2 groups.
    size_t groups = n / 3 + (n % 3 != 0);
    // Leaves room in size_t for four characters per group plus the NUL.
    if (groups > (SIZE_MAX - 1) / 4)
        return nullptr;
    size_t count = groups * 4;
    char* text = static_cast<char*>(netmem_alloc(count + 1));
    if (!text)
        return nullptr;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    char* o = text;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    size_t rest = n - i;
    if (rest > 0) {
        // Leftover bytes sit at the top of the word: the single byte 0x4D yields the indexes 19
        // and 16, so the text is "TQ==".
        uint32_t v = uint32_t(p[i]) << 16;
        if (rest == 2)
            v |= uint32_t(p[i + 1]) << 8;
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    *out_length = count;
    return text;
}

uint8_t* netbase64_decode(const char* text, size_t n, size_t* out_length)
{
    if (out_length)
        *out_length = 0;
    if (!out_length || (!text && n > 0))
        return nullptr;
    bool padded = n > 0 && (n % 4 != 0 || text[n - 1] == '=');
    // The padded group is left out here: "TWFuTQ" (n = 6) gives 1 + 1 - 1 = 1 full group, "TQ=="
    // gives 0.
    size_t full = n / 4 + (n % 4 != 0) - (padded ? 1 : 0);
    size_t tail = 0;
    if (padded) {
        size_t rest = n - full * 4; // 1 to 4 characters
        // "TWE=" has a third character 'E', so tail is 2; "TQ==" and "TQ" give 1.
        tail = 1 + (rest >= 3 && text[full * 4 + 2] != '=');
    }
    size_t length = full * 3 + tail;
    // One byte beyond the decoded ones: the padded last group writes up to
    // two bytes past the full groups, so the block covers every byte written.
    uint8_t* out = static_cast<uint8_t*>(netmem_alloc(length + 1));
    if (!out)
        return nullptr;
    uint8_t* o = out;
    const char* t = text;
    for (size_t g = 0; g < full; ++g, t += 4) {
        uint32_t v = (value_of(t[0]) << 18) | (value_of(t[1]) << 12) | (value_of(t[2]) << 6) | value_of(t[3]);
        *o++ = uint8_t(v >> 16);
        *o++ = uint8_t(v >> 8);
        *o++ = uint8_t(v);
    }
    if (padded) {
        size_t rest = n - full * 4;
        uint32_t v = value_of(t[0]) << 18;
        // Characters past the end are never read; their bits stay 0.
        if (rest >= 2)
            v |= value_of(t[1]) << 12;
        if (rest >= 3)
            v |= value_of(t[2]) << 6;
        *o++ = uint8_t(v >> 16);
        if (tail == 2)
            *o++ = uint8_t(v >> 8);
    }
    *out_length = length;
    return out;
}
