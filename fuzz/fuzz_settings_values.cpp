// links: appsettings
// The text readers of the settings values: video modes, numbers,
// identifiers and encoder-list indices. The standard conversion errors are
// their documented answer to text without a number; nothing else may escape,
// and what they accept must print and read back the same where its text is
// not cut.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "settings/containers.h"
#include "settings/values.h"

namespace {

template <typename F>
void allow_conversion_errors(F f)
{
    try {
        f();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    allow_conversion_errors([&] {
        netvideo_mode mode = parse_resolution(text);
        std::string printed = format_resolution(mode, true);
        netvideo_mode again = parse_resolution(printed);
        // The text is cut at 31 characters: only modes whose text fits
        // (every real one) must read back.
        if (mode.rate_den == 1 && printed.size() < 31 && !netvideo_mode_equals(mode, again))
            std::abort();
    });
    allow_conversion_errors([&] {
        ZTXMLNumberObject n;
        n.from_string(text);
        ZTXMLNumberObject back;
        back.from_string(n.to_string());
        if (back.value() != n.value())
            std::abort();
    });
    ZTXMLUUIDObject id(text);
    if (ZTXMLUUIDObject(id.to_string()).raw() != id.raw())
        std::abort();
    allow_conversion_errors([&] {
        ZTXMLArrayObject array(std::make_shared<ZTXMLVideoContainer>(), "video");
        array.set_by_path("codecs/video/encoders/encoder.0/uuid", "AB");
        array.set_by_path("codecs/video/encoders/encoder." + text, "1280x720@30 Hz");
        if (array.elements().size() > 2)
            std::abort();
    });
    return 0;
}
