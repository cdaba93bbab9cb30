// Base64 for byte values that travel as text in the settings documents.
//
// The encoder writes standard Base64 (RFC 4648 alphabet, "=" padding). The
// decoder never rejects a text: it also reads the URL-safe and legacy
// characters ('-' and '.' as '+', '_' and ',' as '/'), takes the last group
// with or without padding, and counts every other character as 0.
// Both return blocks of netmem_alloc; the caller frees them with netmem_free.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes n bytes: 4 * ceil(n / 3) characters, the last group padded with
// "==" (n mod 3 = 1) or "=" (n mod 3 = 2). The block holds those characters
// and one NUL after them (not counted); *out_length receives the count.
// nullptr when out_length is null, when bytes is null and n > 0, when the
// text length would not fit a size_t, or when memory runs out; *out_length is
// then 0 (when given). n = 0 gives an empty text (a block holding only NUL).
char* netbase64_encode(const void* bytes, size_t n, size_t* out_length);

// Decodes n characters. *out_length receives the number of bytes: 3 per full
// group of four, plus, when the text is padded (n not a multiple of 4, or
// ending in '='), one byte from the last group's first two characters and a
// second one when its third character is there and is not '='. The block is
// zeroed and one byte longer than *out_length (so it is also terminated);
// callers use *out_length, never the terminator.
// nullptr when out_length is null, when text is null and n > 0, or when
// memory runs out; *out_length is then 0 (when given). n = 0 gives length 0.
uint8_t* netbase64_decode(const char* text, size_t n, size_t* out_length);
