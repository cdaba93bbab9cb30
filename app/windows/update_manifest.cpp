/*
 * Turns manifest JSON into one offer and makes the decisions that follow from it. The parser walks
 * the entries in order through small typed helpers, for which a member of the wrong type is simply
 * missing, and stops at the first match. The offer's version then goes to is_newer_version, its
 * method and url to update_download_address, and the facts of a finished request to
 * update_state_for_reply. No state is kept between calls.
 */
#include "windows/update_manifest.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "base/text_utils.h"

namespace {

// Frees the whole tree on every return path. Item and text pointers taken from the tree are valid
// only as long as the root.
struct JsonDeleter {
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// cJSON_GetObjectItem finds names in any letter case, the first one first.
const cJSON* member(const cJSON* object, const char* name)
{
    // The type test is false for null too, so a lookup in a missing or non-object element yields
    // null instead of failing.
    return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, name) : nullptr;
}

// A text member; another JSON type counts as missing.
const char* text_member(const cJSON* object, const char* name)
{
    const cJSON* item = member(object, name);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

// The integer part of a number member that fits 32 bits; anything else
// (another type, infinity from "1e999", a value out of range) is missing.
std::optional<int32_t> int_member(const cJSON* object, const char* name)
{
    const cJSON* item = member(object, name);
    if (!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble))
        return std::nullopt;
    // Truncated before the range test: 2147483647.9 becomes 2147483647 and fits, 2147483648 does
    // not. Converting a double outside the range would be undefined.
    const double whole = std::trunc(item->valuedouble);
    if (whole < double(INT32_MIN) || whole > double(INT32_MAX))
        return std::nullopt;
    return int32_t(whole);
}

bool same_text(const char* value, const std::string& wanted)
{
    return to_lower_copy(value) == to_lower_copy(wanted);
}

bool is_unreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

std::string percent_encoded(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so bytes from 0x80 up give a digit index of 8 to 15 and not a negative one. A
    // space, 0x20, becomes "%20".
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    // Resumes behind the inserted text, so a replacement is not scanned again. The searched text
    // must not be empty, or the loop would not end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

int parse_update_manifest(const std::string& body, const std::string& cpu, const std::string& product,
                          const std::string& os, int32_t& major, int32_t& minor, std::string& method,
                          std::string& url, std::string& sha256, std::string& type)
{
    // c_str ends the text at its first NUL byte; cJSON_Parse ignores what
    // follows the first complete value.
    const std::unique_ptr<cJSON, JsonDeleter> root(cJSON_Parse(body.c_str()));
    if (!root)
        return -1;
    const cJSON* subject = member(root.get(), "subject");
    if (!member(root.get(), "version") || !subject)
        return -1;

    const cJSON* entry = nullptr;
    // Completeness is tested before the match: an entry for another system lacking "minor" ends
    // the parse with -1 if it comes first, but goes unseen if it follows the match.
    cJSON_ArrayForEach(entry, subject)
    {
        const char* entry_os = text_member(entry, "os");
        const char* entry_cpu = text_member(entry, "cpu");
        const char* entry_product = text_member(entry, "product");
        const char* entry_method = text_member(entry, "method");
        const char* entry_url = text_member(entry, "url");
        const char* entry_sha256 = text_member(entry, "sha256");
        const char* entry_type = text_member(entry, "type");
        const auto entry_major = int_member(entry, "major");
        const auto entry_minor = int_member(entry, "minor");
        if (!entry_os || !entry_cpu || !entry_product || !entry_method || !entry_url || !entry_sha256 ||
            !entry_type || !entry_major || !entry_minor)
            return -1;
        if (same_text(entry_cpu, cpu) && same_text(entry_product, product) && same_text(entry_os, os)) {
            // Reached only with all nine members present, so the outputs change together. The
            // strings are copied here, before the tree is freed.
            major = *entry_major;
            minor = *entry_minor;
            method = entry_method;
            url = entry_url;
            sha256 = entry_sha256;
            type = entry_type;
            return 1;
        }
    }
    return 0;
}

bool is_newer_version(int32_t major, int32_t minor, int32_t running_major, int32_t running_minor)
{
    // Compared as numbers, not as text: 1.10 is newer than 1.9, and 2.0 is newer than both. An
    // equal version is not newer.
    return major > running_major || (major == running_major && minor > running_minor);
}

std::optional<UpdateDownloadAddress> update_download_address(const std::string& method, const std::string& url)
{
    // The method is compared exactly, unlike the entry's processor, product and system; another
    // letter case yields no address.
    if (method == update_method_link)
        return UpdateDownloadAddress{url, true};
    if (method == update_method_dropbox)
        return UpdateDownloadAddress{replace_all(url, "dl=0", "dl=1"), false};
    if (method == update_method_googledrive) {
        const auto pieces = split_string(strip_url_scheme(url), "/");
        if (pieces.size() < 4 || pieces[3].empty())
            return std::nullopt;
        return UpdateDownloadAddress{googledrive_download_endpoint + "id=" + percent_encoded(pieces[3]) +
                                         "&confirm=yes",
                                     false};
    }
    return std::nullopt;
}

int update_state_for_reply(int state, const UpdateReplyFacts& facts)
{
    // The same numbers as UpdateDialog's state constants, repeated because this code does without
    // GTK; both sets must change together.
    constexpr int checked_newer = 2, downloaded = 4, up_to_date = 6, internet_problem = 7,
                  server_unreachable = 8, failed = 9;
    if (state != 1 && state != 3)
        return failed;
    // Status is examined before kind and code, since the HTTP code is valid only with status 0.
    if (facts.status == 2)
        return server_unreachable;
    if (facts.status == 3)
        return internet_problem;
    if (facts.status != 0)
        return failed;
    if (state == 1) {
        if (facts.kind != 1)
            return failed;
        // A manifest that does not exist on the server counts as nothing offered, not as a
        // failure.
        if (facts.code == 404)
            return up_to_date;
        if (facts.code != 200)
            return failed;
        return facts.manifest == 1 ? checked_newer : facts.manifest == 0 ? up_to_date : failed;
    }
    // The status decides first: the hash of a transfer that did not end
    // with the whole file says nothing.
    if (facts.kind != 2 || facts.code != 200 || facts.received > update_download_limit)
        return failed;
    return facts.hash_equal ? downloaded : failed;
}

UpdateProgressView update_progress_view(uint64_t total, uint64_t received)
{
    UpdateProgressView view;
    view.received_kb = received / 1024;
    view.total_kb = total / 1024;
    // Tests the truncated figure, so a total of 1023 bytes still shows "0 %"; it also keeps a zero
    // total out of the divisions.
    if (view.total_kb != 0) {
        // 128 bits: received * 100 cannot wrap.
        const auto percent = static_cast<unsigned __int128>(received) * 100 / total;
        // Taken from bytes, not from the truncated kB: 1536 of 3072 bytes shows 1 of 3 kB but "50
        // %". More bytes than announced can pass 100 here, while the fraction below stops at 1.
        view.bar_text = std::to_string(static_cast<uint64_t>(std::min<unsigned __int128>(percent, UINT64_MAX))) + " %";
        view.fraction = std::min(1.0, double(received) / double(total));
    } else {
        view.bar_text = "0 %";
    }
    return view;
}
