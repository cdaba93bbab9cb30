/*
 * Converts typed settings values to the text kept in a settings document and back. For each kind,
 * to_string writes a form that its from_string can read; a conversion that throws does so before
 * the member is assigned. The choice kinds share one lookup over fixed word lists, and the same
 * lists supply the rows and row numbers of the settings window.
 */
#include "settings/values.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "runtime/netbase64.h"
#include "runtime/netmem.h"
#include "runtime/netxid.h"
#include "services/sample_format.h"
#include "base/text_utils.h"

namespace {

// The order here is the row order of the list shown. The vector is static because choice objects
// keep a pointer to it, not a copy, so it has to outlive them.
const std::vector<std::string>& profile_words()
{
    static const std::vector<std::string> words = {xml_words::automatic, xml_words::maximum_profile,
                                                   xml_words::super,     xml_words::high,
                                                   xml_words::medium,    xml_words::classic,
                                                   xml_words::low};
    return words;
}

const std::vector<std::string>& policy_words()
{
    static const std::vector<std::string> words = {xml_words::adaptive, xml_words::constant};
    return words;
}

const std::vector<std::string>& delay_words()
{
    static const std::vector<std::string> words = {
        xml_words::delay_0,    xml_words::delay_250,  xml_words::delay_500,  xml_words::delay_1000,
        xml_words::delay_1500, xml_words::delay_2000, xml_words::delay_2500, xml_words::delay_3000};
    return words;
}

// Text that is not listed lands on the last row: among the delays "500" gives 2, while "700" gives
// 7. The list must not be empty, or words.size() - 1 would wrap around.
size_t index_or_last(const std::vector<std::string>& words, const std::string& text)
{
    auto it = std::find(words.begin(), words.end(), text);
    return it == words.end() ? words.size() - 1 : static_cast<size_t>(it - words.begin());
}

// std::stoul limited to 32 bits (unsigned long is 64 bits here).
uint32_t to_u32(const std::string& text)
{
    // Conversion stops at the first character after the number, so "1920x1080" gives 1920; this
    // lets parse_resolution pass the rest of the text uncut.
    unsigned long value = std::stoul(text);
    if (value > std::numeric_limits<uint32_t>::max())
        throw std::out_of_range("video mode part above 32 bits");
    return static_cast<uint32_t>(value);
}

// The text of data() of a kind: one buffer per kind, replaced on each call.
const void* render(std::string& buffer, std::string text)
{
    buffer = std::move(text);
    return buffer.c_str();
}

} // namespace

std::string ZTXMLBooleanObject::to_string() const
{
    return value_ ? "YES" : "NO";
}

void ZTXMLBooleanObject::from_string(const std::string& text)
{
    value_ = text == "YES" ? 1 : 0;
}

std::string ZTXMLNumberObject::to_string() const
{
    return std::to_string(value_);
}

void ZTXMLNumberObject::from_string(const std::string& text)
{
    // Text after the number is ignored: "12abc" stores 12.
    value_ = std::stoll(text, nullptr, 10);
}

// The match is exact, case included, so "High" becomes the fallback. The constructors below send
// their initial text through here as well, and each fallback is in its own list, so an object
// built by them always holds a listed word.
void ZTXMLChoiceObject::from_string(const std::string& text)
{
    text_ = std::find(words_->begin(), words_->end(), text) != words_->end() ? text : *fallback_;
}

ZTXMLResolutionProfileObject::ZTXMLResolutionProfileObject(const std::string& text)
    : ZTXMLChoiceObject(profile_words(), xml_words::low)
{
    from_string(text);
}

ZTXMLBitratePolicyObject::ZTXMLBitratePolicyObject(const std::string& text)
    : ZTXMLChoiceObject(policy_words(), xml_words::adaptive)
{
    from_string(text);
}

ZTXMLPlaybackObject::ZTXMLPlaybackObject(const std::string& text)
    : ZTXMLChoiceObject(delay_words(), xml_words::delay_3000)
{
    from_string(text);
}

std::string ZTXMLUUIDObject::to_string() const
{
    return bytes_to_hex(raw_.data(), raw_.size());
}

const void* ZTXMLUUIDObject::data() const
{
    static std::string buffer;
    return render(buffer, to_string());
}

void ZTXMLUUIDObject::from_string(const std::string& text)
{
    netxid_from_hex(raw_.data(), text.c_str());
}

std::string ZTXMLDimensionObject::to_string() const
{
    return sample_format_to_text(format_);
}

const void* ZTXMLDimensionObject::data() const
{
    static std::string buffer;
    return render(buffer, to_string());
}

void ZTXMLDimensionObject::from_string(const std::string& text)
{
    format_ = parse_sample_format(text);
}

// The zero mode is written as "0x0@0 Hz", which parse_resolution turns back into the zero mode
// without throwing.
std::string ZTXMLResolutionObject::to_string() const
{
    return format_resolution(mode_, true);
}

const void* ZTXMLResolutionObject::data() const
{
    static std::string buffer;
    return render(buffer, to_string());
}

void ZTXMLResolutionObject::from_string(const std::string& text)
{
    mode_ = parse_resolution(text);
}

std::string ZTXMLDataObject::to_string() const
{
    if (bytes_.empty())
        return {};
    size_t n = 0;
    // The encoded buffer belongs to this method: n characters are copied out before netmem_free
    // releases it.
    char* text = netbase64_encode(bytes_.data(), bytes_.size(), &n);
    if (!text)
        return {};
    std::string out(text, n);
    netmem_free(reinterpret_cast<void**>(&text));
    return out;
}

void ZTXMLDataObject::from_string(const std::string& text)
{
    if (text.empty())
        return;
    size_t n = 0;
    // When the decoder returns null the old bytes stay; otherwise they are replaced by a copy and
    // the decoder's buffer is released.
    uint8_t* bytes = netbase64_decode(text.data(), text.size(), &n);
    if (!bytes)
        return;
    bytes_.assign(bytes, bytes + n);
    netmem_free(reinterpret_cast<void**>(&bytes));
}

// In "1920x1080@60 Hz" the 'x' is at 4 and the '@' at 9, giving 1920, 1080 and 60 over 1. Text
// without an 'x' gives the zero mode, but "x1080@60 Hz" throws, since no number comes before the
// 'x'.
netvideo_mode parse_resolution(const std::string& text)
{
    netvideo_mode mode{};
    size_t x = text.find('x');
    if (x != std::string::npos) {
        mode.width = to_u32(text);
        size_t at = text.find('@', x);
        if (at != std::string::npos) {
            mode.height = to_u32(text.substr(x + 1));
            // The rate is read only if a space follows the '@' somewhere: "1920x1080@60Hz" leaves
            // it zero, and the check below then drops the whole mode.
            if (text.find(' ', at) != std::string::npos) {
                mode.rate_num = to_u32(text.substr(at + 1));
                mode.rate_den = 1;
            }
        }
    }
    // One missing part discards the others, so no caller gets a half-filled mode. 0xFFFFFFFF
    // passes to_u32 and is stopped here.
    for (uint32_t v : {mode.width, mode.height, mode.rate_num, mode.rate_den})
        if (v == 0 || v == 0xFFFFFFFFu)
            return netvideo_mode{};
    return mode;
}

// A fractional rate does not survive a round trip: 60000/1001 is written as 59 and read back as
// 59/1.
std::string format_resolution(const netvideo_mode& mode, bool with_rate)
{
    // The largest width and height take 21 characters and the largest rate 14 more, so the second
    // snprintf may cut the suffix; the text stays terminated.
    char text[32];
    int n = std::snprintf(text, sizeof text, "%ux%u", mode.width, mode.height);
    if (with_rate && n >= 0 && static_cast<size_t>(n) < sizeof text - 1) {
        double den = mode.rate_den ? mode.rate_den : 1;
        auto rate = static_cast<unsigned>(static_cast<double>(mode.rate_num) / den);
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "@%u Hz", rate);
    }
    return text;
}

std::vector<std::string> resolution_profile_names()
{
    return profile_words();
}

std::vector<std::string> bitrate_policy_names()
{
    return policy_words();
}

std::vector<std::string> playback_delay_names()
{
    return delay_words();
}

engine_bitrate_policy_e bitrate_policy_of(const std::string& word)
{
    return word == xml_words::constant ? engine_bitrate_constant : engine_bitrate_adaptive;
}

const std::string& bitrate_policy_word(engine_bitrate_policy_e policy)
{
    return policy == engine_bitrate_constant ? xml_words::constant : xml_words::adaptive;
}

size_t bitrate_policy_index(const std::string& text)
{
    return index_or_last(policy_words(), text);
}

size_t playback_delay_index(const std::string& text)
{
    return index_or_last(delay_words(), text);
}
