// links: appservices
// Sample format texts come from settings files and the codec table: any text
// must give a valid format or the all-zero one, and a valid format's text
// must read back as the same format.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/sample_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    netaudio_format f = parse_sample_format(text);
    static const netaudio_format none{};
    bool zero = std::memcmp(&f, &none, sizeof f) == 0;
    if (!zero && !netaudio_format_valid(f))
        std::abort();
    std::string printed = sample_format_to_text(f);
    if (zero != printed.empty())
        std::abort();
    netaudio_format again = parse_sample_format(printed);
    // The order is written as "BE" when none was given.
    if (!zero && f.bits > 8 && f.order == 0)
        f.order = NETAUDIO_ORDER_BE;
    if (std::memcmp(&f, &again, sizeof f) != 0)
        std::abort();
    return 0;
}
