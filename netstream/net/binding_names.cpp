/*
 * Builds and parses the fixed-form texts that name binding channels and media streams, and maps
 * video FourCCs to codec numbers. Builders print an id as eight hex digits into a netxid; parsers
 * check prefix and printed length before reading those digits back, so a builder's format and its
 * parser must change together. Stream ids carry their media class in the top two bits, which both
 * directions rely on. The codec functions share one numbering, used as table index and as result.
 * The functions keep no state between calls and work only on constant tables and the caller's
 * buffers.
 */
#include "net/binding_names.h"

#include <cstdio>
#include <cstring>

namespace {

// The prefix is compared on the raw bytes first, so most foreign names are rejected before any
// copying. For example, "p2p.bnd.0000002A.chnl" has 8 + 8 + 5 = 21 characters and gives 42.
uint32_t parse_binding_name(const netxid* name, const char* prefix)
{
    constexpr unsigned prefix_length = 8;
    constexpr unsigned name_length = 21;
    if (!name || std::memcmp(name->raw, prefix, prefix_length) != 0)
        return BINDING_NAME_NONE;
    // Normalizing works in place and the caller's record is const, hence the copy.
    netxid copy = *name;
    netxid_normalize(&copy);
    if (std::strlen(copy.printable) != name_length)
        return BINDING_NAME_NONE;
    uint64_t number = 0;
    if (netxid_parse_hex_field(&number, copy.raw, prefix_length, 8) != 0)
        return BINDING_NAME_NONE;
    return static_cast<uint32_t>(number);
}

} // namespace

uint32_t engine_parse_p2p_binding_name(const netxid* name)
{
    return parse_binding_name(name, "p2p.bnd.");
}

uint32_t engine_parse_p2m_binding_name(const netxid* name)
{
    return parse_binding_name(name, "p2m.bnd.");
}

int engine_stream_name_is_specific(const uint8_t name[NETXID_SIZE])
{
    if (netxid_is_empty(name))
        return 0;
    uint8_t wildcard[NETXID_SIZE];
    netxid_format_raw(wildcard, "stream.%08X", STREAM_ID_WILDCARD);
    if (std::memcmp(name, wildcard, NETXID_SIZE) == 0)
        return 0;
    netxid_format_raw(wildcard, "split.stream.%08X", STREAM_ID_WILDCARD);
    return std::memcmp(name, wildcard, NETXID_SIZE) == 0 ? 0 : 1;
}

namespace {

// Indexed by media class, so the order must follow stream_class_e.
constexpr uint32_t class_base[] = {0, 0x40000000u, 0x80000000u};

// Both tables are indexed by the split or kind value, and each prefix must equal the text before
// the % of its format.
const char* const stream_formats[] = {"stream.%08X", "split.stream.%08X"};
const char* const stream_prefixes[] = {"stream.", "split.stream."};

const char* const audio_names[] = {"PCM", "ALAW", "ULAW", "VORBIS", "OPUS", "AAC"};
// The position is the codec number, so it must agree with codec_fourccs and the two order tables
// below.
const char* const video_names[] = {"RAW", "H264", "H265", "VP8", "VP9", "MJPEG", "THEORA", "AV1"};

// Entries are codec numbers. Both orders need the same length, because engine_video_codec_next
// takes its bound from this one.
const int32_t modern_order[] = {7, 2, 4, 1, 3, 5};
const int32_t plain_order[] = {1, 3, 2, 4, 7, 5};

constexpr uint32_t fourcc_of(const char (&s)[5])
{
    // The casts to uint8_t stop a negative char from spreading its sign into the higher bytes.
    // "H264" becomes 0x34363248.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

const uint32_t raw_formats[] = {
    0x20203859,       fourcc_of("Y16 "), fourcc_of("Y800"), fourcc_of("I420"), fourcc_of("V210"), fourcc_of("Y211"),
    fourcc_of("Y411"), fourcc_of("NV21"), fourcc_of("IY41"), fourcc_of("NV61"), fourcc_of("IMC1"), fourcc_of("CXY1"),
    fourcc_of("IYU1"), fourcc_of("NV12"), fourcc_of("YV12"), fourcc_of("I422"), fourcc_of("V422"), fourcc_of("Y422"),
    fourcc_of("NV42"), fourcc_of("IMC2"), fourcc_of("IYU2"), fourcc_of("YUY2"), fourcc_of("BXY2"), fourcc_of("IMC3"),
    fourcc_of("YV24"), fourcc_of("NV24"), fourcc_of("I444"), fourcc_of("IMC4"), fourcc_of("V655"), fourcc_of("NV16"),
    fourcc_of("YV16"), fourcc_of("IF09"), fourcc_of("YVU9"), fourcc_of("YUV9"), fourcc_of("RGBA"), fourcc_of("BGRA"),
    fourcc_of("Y42B"), fourcc_of("Y41B"), fourcc_of("ARGB"), fourcc_of("xRGB"), fourcc_of("CLPL"), fourcc_of("Y41P"),
    fourcc_of("YUVP"), fourcc_of("UYVP"), fourcc_of("ABGR"), fourcc_of("xBGR"), fourcc_of("CLJR"), fourcc_of("Y41T"),
    fourcc_of("Y42T"), fourcc_of("YVYU"), fourcc_of("YUNV"), fourcc_of("UYNV"), fourcc_of("AYUV"), fourcc_of("IUYV"),
    fourcc_of("IYUV"), fourcc_of("YUYV"), fourcc_of("ISaW"), fourcc_of("GREY"), fourcc_of("VYUY"), fourcc_of("UYVY"),
    fourcc_of("cyuv"), fourcc_of("RGBx"), fourcc_of("BGRx"),
};
static_assert(sizeof raw_formats / sizeof raw_formats[0] == 63, "the raw pixel formats");

const struct {
    uint32_t fourcc;
    int32_t codec;
} codec_fourccs[] = {{fourcc_of("H264"), 1}, {fourcc_of("H265"), 2}, {fourcc_of("VP8X"), 3}, {fourcc_of("VP9X"), 4},
                     {fourcc_of("MJPG"), 5}, {fourcc_of("theo"), 6}, {fourcc_of("av01"), 7}};

// N is deduced from the table, so a name appended there moves the bound with it. The buffer must
// hold CODEC_NAME_SIZE bytes.
template <size_t N>
char* codec_name(const char* const (&names)[N], uint32_t number, char* buffer)
{
    if (!buffer)
        return nullptr;
    if (number < N)
        std::snprintf(buffer, CODEC_NAME_SIZE, "%s", names[number]);
    else
        std::snprintf(buffer, CODEC_NAME_SIZE, "UNKNOWN (subtype 0x%08X)", number);
    return buffer;
}

} // namespace

netxid* engine_stream_name_build(netxid* out, uint32_t split, int32_t media_class, uint32_t index)
{
    if (!out)
        return nullptr;
    // Clearing comes before the split check, so a rejected split still leaves a zero record.
    std::memset(out, 0, sizeof *out);
    if (split > 1)
        return nullptr;
    uint32_t id = 0;
    // With class -1 the index is already a complete id. Otherwise the base is added: class 1 with
    // index 5 gives 0x40000005. For classes 0 and 1 the index must stay below 0x40000000, or the
    // name parses back as another class.
    if (media_class == -1)
        id = index;
    else if (media_class >= 0 && media_class <= 2)
        id = index + class_base[media_class];
    return netxid_format(out, stream_formats[split], id);
}

int32_t engine_parse_stream_name(const netxid* name, int32_t kind)
{
    if (!name || kind < 0 || kind > 1)
        return -1;
    const char* prefix = stream_prefixes[kind];
    const size_t prefix_length = std::strlen(prefix);
    uint8_t reference[NETXID_SIZE];
    // Formatted only to measure the expected length; any id prints as eight digits, so the value
    // has no influence.
    netxid_format_raw(reference, stream_formats[kind], 0x7FFFFFFFu);
    if (std::memcmp(name->raw, prefix, prefix_length) != 0)
        return -1;
    netxid copy = *name;
    netxid_normalize(&copy);
    if (std::strlen(copy.printable) != strnlen(reinterpret_cast<const char*>(reference), NETXID_SIZE))
        return -1;
    uint64_t id = 0;
    if (netxid_parse_hex_field(&id, copy.raw, static_cast<unsigned>(prefix_length), 8) != 0)
        return -1;
    // The top bit is tested first because combined ids also exceed 0x3FFFFFFF and would otherwise
    // count as video.
    if (id & 0x80000000u)
        return stream_class_combined;
    return id > 0x3FFFFFFF ? stream_class_video : stream_class_audio;
}

netxid* engine_codec_stream_name_build(netxid* out, uint32_t codec, uint32_t stream_id)
{
    return out ? netxid_format(out, "codec.%08X.stream.%08X", codec, stream_id) : nullptr;
}

int codec_stream_name_id(const uint8_t name[NETXID_SIZE], uint32_t* out)
{
    uint64_t id = 0;
    // Only the eight digits are examined, not the text around them; 22 is "codec." (6), the codec
    // (8) and ".stream." (8). On failure *out keeps its old value.
    if (!name || !out || netxid_parse_hex_field(&id, name, CODEC_STREAM_ID_AT, 8) != 0)
        return -1;
    *out = static_cast<uint32_t>(id);
    return 0;
}

char* engine_audio_codec_name(uint32_t number, char* buffer)
{
    return codec_name(audio_names, number, buffer);
}

char* engine_video_codec_name(uint32_t number, char* buffer)
{
    return codec_name(video_names, number, buffer);
}

int32_t engine_video_codec_from_fourcc(uint32_t fourcc)
{
    // Matching is exact, including letter case.
    for (const auto& c : codec_fourccs)
        if (c.fourcc == fourcc)
            return c.codec;
    for (uint32_t raw : raw_formats)
        if (raw == fourcc)
            return 0;
    return CODEC_NONE;
}

int32_t engine_video_codec_next(uint32_t previous, int32_t modern)
{
    const int32_t* order = modern ? modern_order : plain_order;
    constexpr size_t n = sizeof modern_order / sizeof modern_order[0];
    if (previous == static_cast<uint32_t>(CODEC_NONE))
        return order[0];
    // Stopping one short keeps order[i + 1] in range and lets the last codec fall through to
    // CODEC_NONE. The plain walk is 1, 3, 2, 4, 7, 5, then 255; passing that 255 back in starts
    // over.
    for (size_t i = 0; i + 1 < n; ++i)
        if (static_cast<uint32_t>(order[i]) == previous)
            return order[i + 1];
    return CODEC_NONE;
}
