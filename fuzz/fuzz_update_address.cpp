// links: windowsupdate
// A manifest entry's "method" and "url" choose the download address: for
// any texts, a recognised method gives an address, a cloud drive's file id
// stays one query value, and no other method gives one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text_utils.h"
#include "windows/update_manifest.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

// Input: the method, a NUL byte, the url (all of it the method when there
// is no NUL).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const void* nul = size ? std::memchr(text, 0, size) : nullptr;
    const size_t split = nul ? static_cast<const char*>(nul) - text : size;
    const std::string method(text, split);
    const std::string url = nul ? std::string(text + split + 1, size - split - 1) : std::string();

    const auto address = update_download_address(method, url);
    const bool known = method == update_method_link || method == update_method_dropbox ||
                       method == update_method_googledrive;
    check(known || !address);
    if (!address)
        return 0;
    if (method == update_method_link) {
        check(address->url == url && address->detailed_agent);
    } else if (method == update_method_dropbox) {
        check(address->url.size() == url.size() && address->url.find("dl=0") == std::string::npos &&
              !address->detailed_agent);
    } else {
        const std::string head = googledrive_download_endpoint + "id=";
        const std::string tail = "&confirm=yes";
        check(address->url.compare(0, head.size(), head) == 0);
        check(address->url.size() > head.size() + tail.size());
        const std::string id = address->url.substr(head.size(), address->url.size() - head.size() - tail.size());
        check(address->url.compare(address->url.size() - tail.size(), tail.size(), tail) == 0);
        check(id.find_first_of("&#?/= ") == std::string::npos);
    }
    return 0;
}
