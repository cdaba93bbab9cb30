/*
 * Recognises binding and stream names held in netxid records. Both binding parsers share one
 * helper and differ in the prefix they pass, while the stream test formats each wildcard name and
 * compares whole records.
 */
#include "engine_names.h"

#include <cstring>

namespace {

uint32_t parse_binding_name(const netxid* name, const char* prefix)
{
    constexpr unsigned prefix_length = 8;
    constexpr unsigned name_length = 21;
    if (!name || std::memcmp(name->raw, prefix, prefix_length) != 0)
        return ENGINE_NOT_A_BINDING;
    // Normalising and measuring work on a copy, so the caller's record stays unchanged.
    netxid copy = *name;
    netxid_normalize(&copy);
    if (std::strlen(copy.printable) != name_length)
        return ENGINE_NOT_A_BINDING;
    uint64_t number = 0;
    // In "p2p.bnd.0000002A.chnl" the 8 digits from offset 8 give 42; 8 + 8 + 5 characters make the
    // required 21.
    if (netxid_parse_hex_field(&number, copy.raw, prefix_length, 8) != 0)
        return ENGINE_NOT_A_BINDING;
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
    netxid_format_raw(wildcard, "stream.%08X", ENGINE_STREAM_WILDCARD);
    if (std::memcmp(name, wildcard, NETXID_SIZE) == 0)
        return 0;
    netxid_format_raw(wildcard, "split.stream.%08X", ENGINE_STREAM_WILDCARD);
    return std::memcmp(name, wildcard, NETXID_SIZE) == 0 ? 0 : 1;
}
