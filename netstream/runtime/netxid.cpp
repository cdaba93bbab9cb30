/*
 * Builds, converts and compares 32-byte names. The functions that fill a whole record clear it,
 * set the raw bytes and finish with normalisation, which derives the printable and hex forms.
 * Those that work on raw bytes alone skip that last step, so a record changed through them needs
 * netxid_normalize before its text forms are used. Comparisons look at the raw bytes only.
 */
#include "runtime/netxid.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t format_buffer_size = 66;

void vformat_raw(uint8_t raw[NETXID_SIZE], const char* format, va_list ap)
{
    char text[format_buffer_size] = {};
    // Formatting finishes before raw is cleared, so arguments of netxid_format_raw may point into
    // the old raw bytes. netxid_format clears its record first, so there they would read zeros.
    int n = std::vsnprintf(text, sizeof text, format, ap);
    std::memset(raw, 0, NETXID_SIZE);
    if (n <= 0)
        return;
    // n is the length before cutting and may exceed the buffer: for 100 characters n is 100, text
    // holds 65 and 32 are kept.
    size_t len = std::strlen(text);
    std::memcpy(raw, text, len < NETXID_SIZE ? len : NETXID_SIZE);
}

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

} // namespace

netxid* netxid_normalize(netxid* x)
{
    if (!x)
        return x;
    std::memset(x->printable, 0, sizeof x->printable);
    std::memset(x->terminator, 0, sizeof x->terminator);
    std::memset(x->hex, 0, sizeof x->hex);
    for (size_t i = 0; i < NETXID_SIZE; ++i) {
        uint8_t b = x->raw[i];
        // Zero passes through, so a short name ends where its text ends: bytes 0x41, 0x00, 0x07
        // become 'A', NUL, '?'.
        x->printable[i] = (b >= 1 && b <= 31) || b >= 127 ? '?' : static_cast<char>(b);
    }
    netxid_to_hex(x->raw, x->hex, sizeof x->hex);
    return x;
}

netxid* netxid_format(netxid* out, const char* format, ...)
{
    if (!out || !format)
        return out;
    std::memset(out, 0, sizeof *out);
    va_list ap;
    va_start(ap, format);
    vformat_raw(out->raw, format, ap);
    va_end(ap);
    return netxid_normalize(out);
}

uint8_t* netxid_format_raw(uint8_t raw[NETXID_SIZE], const char* format, ...)
{
    if (!raw || !format)
        return raw;
    va_list ap;
    va_start(ap, format);
    vformat_raw(raw, format, ap);
    va_end(ap);
    return raw;
}

netxid* netxid_from_u64(netxid* out, uint64_t value)
{
    if (!out)
        return out;
    std::memset(out, 0, sizeof *out);
    // With the high byte first, byte-wise comparison of two such names matches numeric order. 258
    // puts 1 in byte 6 and 2 in byte 7.
    for (int i = 0; i < 8; ++i)
        out->raw[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return netxid_normalize(out);
}

netxid* netxid_from_str(netxid* out, const char* text)
{
    if (!out)
        return out;
    std::memset(out, 0, sizeof *out);
    // At most 32 characters are read, so a text that long needs no terminator.
    if (text)
        std::memcpy(out->raw, text, strnlen(text, NETXID_SIZE));
    return netxid_normalize(out);
}

char* netxid_to_hex(const uint8_t raw[NETXID_SIZE], char* text, int size)
{
    if (!text || size <= 0)
        return text;
    std::memset(text, 0, static_cast<size_t>(size));
    if (!raw)
        return text;
    static const char digits[] = "0123456789ABCDEF";
    // Size 68 gives 34, capped to 32 bytes. Size 64 gives 32, but 64 digits would leave no room
    // for the terminator, so 31 bytes are written.
    size_t bytes = static_cast<size_t>(size) / 2;
    if (bytes > NETXID_SIZE)
        bytes = NETXID_SIZE;
    // size/2 bytes need size characters plus the terminator: keep one back.
    if (bytes * 2 > static_cast<size_t>(size) - 1)
        bytes = (static_cast<size_t>(size) - 1) / 2;
    for (size_t i = 0; i < bytes; ++i) {
        text[2 * i] = digits[raw[i] >> 4];
        text[2 * i + 1] = digits[raw[i] & 15];
    }
    return text;
}

uint8_t* netxid_from_hex(uint8_t raw[NETXID_SIZE], const char* text)
{
    if (!raw)
        return raw;
    std::memset(raw, 0, NETXID_SIZE);
    if (!text)
        return raw;
    size_t n = strnlen(text, 2 * NETXID_SIZE);
    // "A5F" gives the bytes 0xA5 and 0x0F: the unpaired last digit stays in the low half.
    for (size_t i = 0; i < n; ++i) {
        int v = hex_digit_value(text[i]);
        if (i % 2 == 0)
            raw[i / 2] = static_cast<uint8_t>(v);
        else
            raw[i / 2] = static_cast<uint8_t>((raw[i / 2] << 4) + v);
    }
    return raw;
}

int netxid_parse_hex_field(uint64_t* out, const uint8_t raw[NETXID_SIZE], unsigned offset, unsigned count)
{
    // Offset and count are bounded separately first, so their sum cannot wrap round and pass the
    // last test.
    if (!out || !raw || offset > NETXID_SIZE || count > NETXID_SIZE || offset + count > NETXID_SIZE)
        return -1;
    char field[NETXID_SIZE + 1] = {};
    for (unsigned i = 0; i < count; ++i) {
        uint8_t b = raw[offset + i];
        field[i] = (b >= 1 && b <= 31) || b >= 127 ? '?' : static_cast<char>(b);
    }
    // A count of 0 also ends here. A field that starts with some other non-digit succeeds with 0,
    // and a value too large for 64 bits comes out as the largest one.
    if (field[0] == '\0')
        return -1;
    *out = std::strtoull(field, nullptr, 16);
    return 0;
}

uint8_t* netxid_xor(uint8_t a[NETXID_SIZE], const uint8_t b[NETXID_SIZE])
{
    if (!a || !b)
        return a;
    for (size_t i = 0; i < NETXID_SIZE; ++i)
        a[i] ^= b[i];
    return a;
}

int netxid_compare_str(const uint8_t raw[NETXID_SIZE], const char* text)
{
    if (!raw || !text)
        return -1;
    // Looking one character past the limit tells a text of exactly 32 from a longer one.
    size_t n = strnlen(text, NETXID_SIZE + 1);
    if (n > NETXID_SIZE)
        return -1;
    uint8_t padded[NETXID_SIZE] = {};
    std::memcpy(padded, text, n);
    return std::memcmp(raw, padded, NETXID_SIZE);
}

uint8_t* netxid_reverse(uint8_t raw[NETXID_SIZE])
{
    if (!raw)
        return raw;
    for (size_t i = 0; i < NETXID_SIZE / 2; ++i) {
        uint8_t t = raw[i];
        raw[i] = raw[NETXID_SIZE - 1 - i];
        raw[NETXID_SIZE - 1 - i] = t;
    }
    return raw;
}

// This overload serves callers with byte pointers; the one taking untyped pointers has the
// signature a tree comparator needs.
int netxid_compare(const uint8_t a[NETXID_SIZE], const uint8_t b[NETXID_SIZE])
{
    if (!a || !b)
        return a == b ? 0 : (a ? 1 : -1);
    return std::memcmp(a, b, NETXID_SIZE);
}

// nettree_create relies on this to choose between a named pool and the heap.
bool netxid_is_empty(const uint8_t raw[NETXID_SIZE])
{
    if (!raw)
        return true;
    for (size_t i = 0; i < NETXID_SIZE; ++i)
        if (raw[i])
            return false;
    return true;
}
