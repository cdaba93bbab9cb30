// 32-byte identifiers: the name of every object of the core.
//
// Identity is the 32 raw bytes compared byte by byte. A text name is stored as
// its first 32 characters padded with NUL bytes; a binary name (digest, key,
// big-endian number) uses all 32 bytes. The record carries two derived forms,
// a printable copy and a hex text, so any name can be shown without more work.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t NETXID_SIZE = 32;

struct netxid {
    uint8_t raw[NETXID_SIZE];   // the identity
    char printable[NETXID_SIZE];// raw with bytes 1..31 and 127..255 shown as '?'; NUL stays NUL
    uint8_t terminator[4];      // always zero, so printable is a terminated string
    char hex[68];               // 64 upper-case hex digits of raw, then NUL
};
static_assert(sizeof(netxid) == 136, "netxid layout");

// Refills printable, terminator and hex from raw. Returns x (nullptr stays nullptr).
netxid* netxid_normalize(netxid* x);

// printf-style text into a 66-byte buffer (longer text is cut), clears the
// record, keeps the first min(length, 32) characters as raw, normalises.
netxid* netxid_format(netxid* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Same formatting into the 32 raw bytes only (no derived parts).
uint8_t* netxid_format_raw(uint8_t raw[NETXID_SIZE], const char* format, ...) __attribute__((format(printf, 2, 3)));

// Raw bytes 0..7 hold value big-endian, the rest zero; normalised.
netxid* netxid_from_u64(netxid* out, uint64_t value);

// Sets raw from a text (first 32 characters, NUL padded) and normalises.
netxid* netxid_from_str(netxid* out, const char* text);

// Clears size bytes of text, then writes "%02X" for the first min(size/2, 32)
// raw bytes; always terminated and never longer than size - 1.
char* netxid_to_hex(const uint8_t raw[NETXID_SIZE], char* text, int size);

// Clears raw and reads up to 64 hex digits of text into it: digit i goes into
// byte i/2 (even i sets it, odd i shifts it left by 4 and adds). A non-hex
// character counts as 0; an odd count leaves the last byte holding one digit.
uint8_t* netxid_from_hex(uint8_t raw[NETXID_SIZE], const char* text);

// Reads count characters of raw's printable form from offset as an unsigned
// hex number (reading stops at the first non-digit). Returns 0 and sets *out,
// or -1 when the field lies outside the 32 bytes or begins with NUL.
int netxid_parse_hex_field(uint64_t* out, const uint8_t raw[NETXID_SIZE], unsigned offset, unsigned count);

// a ^= b, byte by byte. Returns a.
uint8_t* netxid_xor(uint8_t a[NETXID_SIZE], const uint8_t b[NETXID_SIZE]);

// -1 when text is longer than 32 characters; otherwise the byte-wise
// comparison of raw with text padded by NUL to 32 bytes (0 means equal).
int netxid_compare_str(const uint8_t raw[NETXID_SIZE], const char* text);

// Reverses the 32 bytes in place. Returns raw.
uint8_t* netxid_reverse(uint8_t raw[NETXID_SIZE]);

// Byte-wise order of two raw names: <0, 0, >0. A missing name sorts first.
int netxid_compare(const uint8_t a[NETXID_SIZE], const uint8_t b[NETXID_SIZE]);

// True when all 32 raw bytes are zero, or raw is missing (no name).
bool netxid_is_empty(const uint8_t raw[NETXID_SIZE]);
