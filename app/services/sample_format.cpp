/*
 * Converts audio formats to and from their short text form. Parsing moves one position from left
 * to right, and each part is searched for from where the last one ended, so the parts must come in
 * order. A missing part leaves its field 0, and the check at the end decides whether the whole
 * record stands.
 */
#include "services/sample_format.h"

#include <cstdio>
#include <cstring>

#include "mmfw_source_builders.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

size_t find_digit(const std::string& text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i)
        if (is_digit(text[i]))
            return i;
    return std::string::npos;
}

// The run of digits at `at` as a number kept modulo 2^32; `at` moves past it.
uint32_t read_digits(const std::string& text, size_t& at)
{
    uint32_t value = 0;
    while (at < text.size() && is_digit(text[at]))
        value = value * 10u + static_cast<uint32_t>(text[at++] - '0');
    return value;
}

} // namespace

netaudio_format parse_sample_format(const std::string& text)
{
    netaudio_format f{};
    if (text.size() < 2)
        return f;
    char first = text[0];
    if (first == 'S' || first == 'U' || first == 'F')
        f.letter = static_cast<uint8_t>(first);

    size_t pos = find_digit(text, 0);
    // Only the low 8 bits of the number are kept, so 272 is stored as 16.
    if (pos != std::string::npos)
        f.bits = static_cast<uint8_t>(read_digits(text, pos));
    else
        pos = text.size();

    if (f.bits > 8) {
        // "LE" is searched through the rest of the text first, so it wins even over a "BE" that
        // stands before it.
        size_t at = text.find("LE", pos);
        if (at != std::string::npos) {
            f.order = NETAUDIO_ORDER_LE;
            pos = at;
        } else if ((at = text.find("BE", pos)) != std::string::npos) {
            f.order = NETAUDIO_ORDER_BE;
            pos = at;
        }
    }

    bool done = pos >= text.size();
    if (!done) {
        size_t at = text.find('@', pos);
        if (at != std::string::npos) {
            // The search skips whatever follows the "@", so in "S16LE@:2" the 2 is taken as the
            // rate and no channels are left to read.
            size_t digit = find_digit(text, at + 1);
            if (digit == std::string::npos) {
                // With no digit after the "@" there can be none after a later ":" either, so the
                // channel step is skipped.
                done = true;
            } else {
                f.rate = read_digits(text, digit);
                pos = digit;
                done = pos >= text.size();
            }
        }
    }
    if (!done) {
        size_t at = text.find(':', pos);
        if (at != std::string::npos) {
            size_t digit = find_digit(text, at + 1);
            if (digit != std::string::npos)
                f.channels = static_cast<uint8_t>(read_digits(text, digit));
        }
    }
    return netaudio_format_valid(f) ? f : netaudio_format{};
}

std::string sample_format_to_text(const netaudio_format& f)
{
    static const netaudio_format none{};
    if (std::memcmp(&f, &none, sizeof f) == 0)
        return {};
    char text[32];
    mmfw_audio_format_text(&f, text);
    int n = static_cast<int>(std::strlen(text));
    // n is the offset where the next part goes: "S16LE" makes it 5, "@48000" adds 6, and ":2" is
    // written at 11.
    if (f.rate)
        n += std::snprintf(text + n, sizeof text - n, "@%u", f.rate);
    if (f.channels)
        std::snprintf(text + n, sizeof text - n, ":%u", static_cast<unsigned>(f.channels));
    return text;
}
