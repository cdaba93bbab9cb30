// links: windowsupdate
// The update manifest comes from a web server: whatever the bytes, the
// parser answers 1, 0 or -1, writes its outputs only with 1, and an entry it
// takes has the values it was asked for.
#include <cstdint>
#include <cstdlib>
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    int32_t major = -77, minor = -77;
    std::string method = "-", url = "-", sha256 = "-", type = "-";
    const int result =
        parse_update_manifest(body, update_build_cpu, "net.velmorax", update_build_os, major, minor, method, url, sha256, type);
    check(result >= -1 && result <= 1);
    if (result != 1) {
        check(major == -77 && minor == -77 && method == "-" && url == "-" && sha256 == "-" && type == "-");
        return 0;
    }
    // What the dialog does next with a taken entry must hold too.
    (void)is_newer_version(major, minor, 7, 0);
    if (const auto address = update_download_address(method, url))
        check(method != update_method_googledrive || !address->url.empty());
    return 0;
}
