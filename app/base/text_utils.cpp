/*
 * Turns raw bytes and UTF-8 texts into the forms other code displays, compares or sends. Each
 * function builds its result from its arguments alone and returns it by value, so there is no
 * order of calls to keep. Bad input gives an empty, unchanged, zero or replaced result rather than
 * an error, so a caller cannot tell "0" from "zz" in hex_to_number by the result.
 */
#include "base/text_utils.h"

#include <glib.h>

#include <charconv>
#include <limits>

std::string id_to_text(const uint8_t* id)
{
    std::string text;
    if (!id)
        return text;
    // The index is tested before the byte, so a name that fills all 32 bytes is never read past
    // its end.
    for (size_t i = 0; i < 32 && id[i] != 0; ++i)
        text.push_back(id[i] < 32 || id[i] > 126 ? '?' : static_cast<char>(id[i]));
    return text;
}

std::string bytes_to_hex(const uint8_t* bytes, size_t n)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    if (!bytes)
        return hex;
    hex.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The high half comes first: 0xA0 gives digit 10, "A", then digit 0, "0".
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0F]);
    }
    return hex;
}

std::vector<std::string> split_string(const std::string& text, const std::string& separator)
{
    std::vector<std::string> pieces;
    if (separator.empty())
        return {text};
    size_t from = 0;
    // For "a::b:" and ":" the pieces found here are "a", "" and "b", and from ends at 5, the
    // length of the text.
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + separator.size())
        pieces.push_back(text.substr(from, at - from));
    // The rest after the last separator is a piece too. When from equals the length, substr gives
    // the empty piece instead of throwing.
    pieces.push_back(text.substr(from));
    return pieces;
}

std::string to_lower_copy(const std::string& text)
{
    std::string lower = text;
    // Compares with plain ranges because tolower follows the locale. Bytes above 127 fall outside
    // "A" to "Z" whether char is signed or not.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool is_display_name_byte(unsigned char c)
{
    return c != 0 && display_name_alphabet.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_name_text(const std::string& text)
{
    if (text.size() < display_name_min_bytes || text.size() > display_name_max_bytes)
        return false;
    // One refused byte is enough. The length above counts bytes, so a two-byte letter counts twice
    // there and fails here.
    for (char c : text)
        if (!is_display_name_byte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string compose_user_agent(const std::string& product, const std::string& version,
                               const std::string& a, const std::string& b, const std::string& c)
{
    std::string agent = product + "/" + version;
    if (a.empty() && b.empty() && c.empty())
        return agent;
    // a is added without a test of its own, so a lone b "y" gives " (; y)".
    agent += " (" + a;
    if (!b.empty())
        agent += "; " + b;
    if (!c.empty())
        agent += "; " + c;
    return agent + ")";
}

std::string strip_url_scheme(const std::string& url)
{
    // The order of the two prefixes does not matter, as no text starts with both: they differ at
    // the fifth character.
    for (std::string_view scheme : {"http://", "https://"})
        if (url.starts_with(scheme))
            return url.substr(scheme.size());
    return url;
}

std::u16string utf8_to_wide(const std::string& text)
{
    // GLib converts well-formed UTF-8 only. g_utf8_make_valid puts U+FFFD in
    // place of each byte that is not part of a well-formed sequence but also
    // treats zero bytes as invalid, so the text is repaired and converted one
    // zero-free run at a time, the zero bytes kept as zero units.
    std::u16string wide;
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find('\0', from);
        if (end == std::string::npos)
            end = text.size();
        if (end > from) {
            // The run has no terminator of its own, so its length is passed; the repaired copy is
            // zero-terminated, which the -1 below relies on. Both GLib results are owned here and
            // freed after the append.
            gchar* valid = g_utf8_make_valid(text.data() + from, static_cast<gssize>(end - from));
            glong units = 0;
            gunichar2* utf16 = g_utf8_to_utf16(valid, -1, nullptr, &units, nullptr);
            if (utf16)
                wide.append(reinterpret_cast<const char16_t*>(utf16), static_cast<size_t>(units));
            g_free(utf16);
            g_free(valid);
        }
        // The end of the text is not a zero byte, so the loop leaves before adding a unit for it.
        // A text that does end in a zero byte comes round once more with an empty run.
        if (end == text.size())
            break;
        wide.push_back(u'\0');
        from = end + 1;
    }
    return wide;
}

uint64_t hex_to_number(const std::string& text)
{
    // from_chars skips no blanks itself, so they are skipped here.
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    if (at == std::string::npos)
        return 0;
    const char* first = text.data() + at;
    const char* last = text.data() + text.size();
    uint64_t value = 0;
    // For an unsigned type from_chars takes no sign, and it knows no "0x" prefix: "-1" is an
    // error, while "0x1A" reads the "0" and stops.
    auto [end, error] = std::from_chars(first, last, value, 16);
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<uint64_t>::max();
    return error == std::errc() ? value : 0;
}
