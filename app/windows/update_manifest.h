// The update check's rules, without GTK: reading the manifest "update.json"
// and picking the entry for this build, comparing versions, the address a
// download method leads to, the state a reply leads the update dialog to,
// and the figures of a download's progress.
//
// Thread: any; nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What this build asks the manifest for. The processor and the product
// travel in the manifest's "cpu" and "product"; the installer type is the
// only one this build accepts (a Debian package handed to the desktop).
inline const std::string update_build_os = "Linux";
inline const std::string update_build_cpu = "AMD64";
inline const std::string update_build_type = "deb";

// Largest download the update dialog takes: a transfer past it ends in the
// failed state and its file is deleted.
inline constexpr uint64_t update_download_limit = uint64_t(1) << 30;

// Reads body (up to its first NUL byte; text after the first complete JSON
// value is ignored) as an update manifest: an object with "version" (any
// value) and "subject" (entries, examined in order). Member names are found
// in any letter case, the first of a name counting. Each entry needs the
// texts "os", "cpu", "product", "method", "url", "sha256", "type" and the
// numbers "major" and "minor"; a member of another JSON type, a number that
// is not finite or whose integer part does not fit 32 bits counts as
// missing, and an element that is not an object lacks them all.
//
// 1: the first entry whose "cpu", "product" and "os" equal cpu, product and
//    os (both lower-cased) was found; the outputs take its values (the
//    integer parts of the numbers).
// 0: a manifest without an entry for them (an empty "subject" included).
// -1: not a manifest: no JSON, no "version" or "subject", or an entry
//    lacking a member met before the match.
// The outputs are untouched unless the result is 1.
int parse_update_manifest(const std::string& body, const std::string& cpu, const std::string& product,
                          const std::string& os, int32_t& major, int32_t& minor, std::string& method,
                          std::string& url, std::string& sha256, std::string& type);

// True when major.minor is newer than running_major.running_minor.
bool is_newer_version(int32_t major, int32_t minor, int32_t running_major, int32_t running_minor);

// How an offered installer is fetched.
struct UpdateDownloadAddress {
    std::string url;
    // The detailed user agent ("link"), or the short one with the browser
    // parts "Mozilla" "5.0" (the cloud drives).
    bool detailed_agent = true;
};

// The cloud drive's direct-download endpoint; "id=", the file id and
// "&confirm=yes" follow it.
inline const std::string googledrive_download_endpoint = "https://drive.usercontent.google.com/download?";

// The address a manifest entry's method and url lead to:
// "link": url unchanged;
// "dropbox": url with every "dl=0" replaced by "dl=1";
// "googledrive": the endpoint with the file id, the fourth "/"-separated
//   piece of url after its "http://" or "https://" (every byte outside
//   letters, digits, "-", "_", "." and "~" percent-encoded, so the id
//   stays one query value).
// Nothing for another method, or a "googledrive" url with fewer than four
// pieces or an empty fourth one.
std::optional<UpdateDownloadAddress> update_download_address(const std::string& method, const std::string& url);

// What a finished request of the update dialog tells it.
struct UpdateReplyFacts {
    int32_t kind = 0;          // 1 manifest, 2 download
    int32_t status = -1;       // the HTTP client's status
    int64_t code = 0;          // HTTP code, valid with status 0
    int manifest = -1;         // the manifest check's answer (1 newer, 0 nothing newer, -1 invalid)
    bool hash_equal = false;   // the received bytes hash to the offer's "sha256"
    uint64_t received = 0;     // bytes written into the download file
};

// The update dialog's next state after a reply to its own request, taken in
// state `state` (1 checking, 3 downloading; every other state gives 9).
// Checking: a manifest answered 200 gives 2 (newer), 6 (nothing newer) or 9
// (invalid); 404 gives 6; another code, or a reply of another kind, 9.
// Downloading: a complete download (status 0, kind 2, HTTP 200) of at most
// the limit gives 4 when its hash is the offer's, else 9; any other reply
// with status 0 gives 9. In both: status 2 gives 8 (connection failed or
// refused), status 3 gives 7 (host not resolved, timed out), anything else
// 9.
int update_state_for_reply(int state, const UpdateReplyFacts& facts);

// A download's progress as the dialog shows it.
struct UpdateProgressView {
    uint64_t received_kb = 0; // bytes / 1024, truncated
    uint64_t total_kb = 0;
    std::string bar_text;     // "50 %"; "0 %" while the total is under 1 kB
    double fraction = 0.0;    // 0 to 1
};

UpdateProgressView update_progress_view(uint64_t total, uint64_t received);
