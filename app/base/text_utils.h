// Text helpers shared by the services, the settings and the shell: printable
// forms of 32-byte raw names, hexadecimal, splitting and case folding, the
// display-name rule, user-agent and address texts, UTF-8 to UTF-16 and the
// hexadecimal reader. None of them keeps state; all are safe on any thread.
//
// Texts are UTF-8 `std::string`s throughout; only `utf8_to_wide` leaves that
// form, for the few callers that need UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The 87 characters a display name may hold, in this order.
inline constexpr std::string_view display_name_alphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _+-(){}[]<>!@#$^&*=.,:;|";

// Shortest and longest display name in bytes.
inline constexpr size_t display_name_min_bytes = 6;
inline constexpr size_t display_name_max_bytes = 32;

// Words the whole program shares.
// Names of the viewer's virtual audio and video devices.
inline const std::string virtual_viewer_audio_device = "virtual.viewer.audio.device";
inline const std::string virtual_viewer_video_device = "virtual.viewer.video.device";
// File name of the update manifest under the site address.
inline const std::string update_manifest_name = "update.json";
// Download methods an update manifest entry may name.
inline const std::string update_method_googledrive = "googledrive";
inline const std::string update_method_dropbox = "dropbox";
inline const std::string update_method_link = "link";
// The downloaded installer in the application-data folder: the base name and
// the extensions its left-overs may carry.
inline const std::string update_file_name = "update";
inline const std::string update_file_extensions[] = {"msi", "exe", "bin"};

// Printable text of a 32-byte raw name: the bytes up to the first zero byte,
// each byte from 1 to 31 or from 127 to 255 shown as "?". At most 32
// characters; empty for a null pointer.
std::string id_to_text(const uint8_t* id);

// `n` bytes (32 unless given) as 2 * n upper-case hexadecimal digits, two per
// byte in order. Empty for a null pointer.
std::string bytes_to_hex(const uint8_t* bytes, size_t n = 32);

// The pieces of `text` between occurrences of `separator`, in order. Adjacent
// separators, and a separator at the start or the end, give empty pieces; a
// text without the separator gives one piece, the whole text; an empty text
// gives one empty piece. An empty separator also gives the whole text as one
// piece.
std::vector<std::string> split_string(const std::string& text, const std::string& separator);

// A copy with "A" to "Z" turned into "a" to "z". Every other byte, UTF-8
// sequences included, passes unchanged whatever the locale.
std::string to_lower_copy(const std::string& text);

// True when `c` is one of the display-name alphabet.
bool is_display_name_byte(unsigned char c);

// The display-name rule: 6 to 32 bytes, each one of the display-name alphabet.
bool is_valid_name_text(const std::string& text);

// An HTTP user-agent text: product "/" version, then, when any comment is not
// empty, " (" a, "; " b when b is not empty, "; " c when c is not empty, ")".
// An empty a with a non-empty b thus gives "product/version (; b)".
std::string compose_user_agent(const std::string& product, const std::string& version,
                               const std::string& a, const std::string& b, const std::string& c);

// A copy without one leading "http://", or else without one leading
// "https://"; any other text unchanged.
std::string strip_url_scheme(const std::string& url);

// UTF-16 of a UTF-8 text (`wchar_t` is 32 bits on this system, so callers
// get char16_t units). Every byte that does not belong to a well-formed
// sequence (stray continuation bytes, cut sequences, overlong forms, encoded
// surrogates, values above U+10FFFF) becomes U+FFFD; a zero byte becomes a
// zero unit. The result is always well-formed UTF-16; "" gives "".
std::u16string utf8_to_wide(const std::string& text);

// The hexadecimal number at the start of `text`: leading blanks (space, tab,
// line breaks) are skipped, then hexadecimal digits are read up to the first
// other character. 0 when no digit follows the blanks (a sign or a "0x"
// prefix is not a digit); 2^64 - 1 when the digits do not fit 64 bits.
uint64_t hex_to_number(const std::string& text);
