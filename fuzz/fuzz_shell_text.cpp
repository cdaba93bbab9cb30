// links: shellbase
// Texts from settings files, peers' display names and update manifests reach
// the shell's text helpers: any bytes must give a number, well-formed UTF-16,
// a printable name of at most 32 characters and a consistent name verdict.
#include <glib.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text_utils.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void check_hex(const std::string& text)
{
    const uint64_t value = hex_to_number(text);
    size_t at = text.find_first_not_of(" \t\n\v\f\r");
    size_t end = at;
    while (end < text.size() && is_hex_digit(text[end]))
        ++end;
    if (at == std::string::npos || end == at) {
        check(value == 0);
        return;
    }
    // The digit run without its leading zeros decides the value.
    size_t first = text.find_first_not_of('0', at);
    if (first == std::string::npos || first >= end) {
        check(value == 0);
        return;
    }
    if (end - first > 16) {
        check(value == UINT64_MAX);
        return;
    }
    uint64_t expect = 0;
    for (size_t i = first; i < end; ++i) {
        const char c = text[i];
        expect = expect * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    check(value == expect);
}

void check_wide(const std::string& text)
{
    const std::u16string wide = utf8_to_wide(text);
    check(text.empty() == wide.empty());
    for (size_t i = 0; i < wide.size(); ++i) {
        const char16_t u = wide[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            check(i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF);
            ++i;
        } else {
            check(u < 0xDC00 || u > 0xDFFF);
        }
    }
    // Well-formed input without zero bytes comes back unchanged through GLib.
    if (std::memchr(text.data(), 0, text.size()) == nullptr &&
        g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        glong n = 0;
        gchar* back = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(wide.data()),
                                      static_cast<glong>(wide.size()), nullptr, &n, nullptr);
        check(back && std::string(back, static_cast<size_t>(n)) == text);
        g_free(back);
    }
}

void check_id(const uint8_t* data, size_t size)
{
    uint8_t id[32] = {};
    std::memcpy(id, data, size < 32 ? size : 32);
    const std::string text = id_to_text(id);
    check(text.size() <= 32);
    for (char c : text)
        check(c >= 32 && c <= 126);
    check(text.size() == 32 || id[text.size()] == 0);
}

void check_name(const std::string& text)
{
    const bool valid = is_valid_name_text(text);
    bool expect = text.size() >= 6 && text.size() <= 32;
    for (char c : text)
        expect = expect && c != '\0' && display_name_alphabet.find(c) != std::string_view::npos;
    check(valid == expect);
    // Folding keeps a valid name valid.
    if (valid)
        check(is_valid_name_text(to_lower_copy(text)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_hex(text);
    check_wide(text);
    check_id(data, size);
    check_name(text);
    return 0;
}
