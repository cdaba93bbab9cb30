/*
 * Writes service-stream messages into buffers the caller has sized and reads received ones in
 * place.
 */
#include "net/svc_message.h"

#include <cstring>

namespace {

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p)
{
    // Widened before shifting: as a promoted int, a top byte of 0x80 or more would reach the sign
    // bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace

int32_t p2p_svc_encode_field(uint8_t* out, const uint8_t name[NETXID_SIZE], const void* value, uint64_t length)
{
    if (!out || !name || (length && !value) || p2p_svc_field_size(length) > UINT32_MAX)
        return netresult_bad_argument;
    put_be32(out, static_cast<uint32_t>(p2p_svc_field_size(length)));
    put_be32(out + 4, p2p_svc_field);
    std::memcpy(out + P2P_SVC_HEADER_SIZE, name, NETXID_SIZE);
    // An empty field may come with a null value, which memcpy must not be given even for zero
    // bytes.
    if (length)
        std::memcpy(out + P2P_SVC_FIELD_HEADER_SIZE, value, length);
    return netresult_ok;
}

void p2p_svc_encode_marker(uint8_t* out, uint32_t code)
{
    put_be32(out, static_cast<uint32_t>(P2P_SVC_MARKER_SIZE));
    put_be32(out + 4, code);
    put_be32(out + 8, 0);
}

int32_t p2p_svc_parse(const void* data, uint64_t length, p2p_svc_view* view)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // The length test comes before get_be32 so that its four bytes are there to read.
    if (!p || !view || length < P2P_SVC_HEADER_SIZE || get_be32(p) != length)
        return netresult_no;
    *view = {};
    view->code = get_be32(p + 4);
    switch (view->code) {
    case p2p_svc_fields_complete:
    case p2p_svc_announced:
        return netresult_ok;
    case p2p_svc_field: {
        // Without this the subtraction below would wrap; a total of exactly 40 is an empty value.
        if (length < P2P_SVC_FIELD_HEADER_SIZE)
            return netresult_no;
        view->name = p + P2P_SVC_HEADER_SIZE;
        view->value = p + P2P_SVC_FIELD_HEADER_SIZE;
        view->value_length = length - P2P_SVC_FIELD_HEADER_SIZE;
        const uint64_t limit =
            netxid_compare_str(view->name, node_avatar_field) == 0 ? P2P_AVATAR_VALUE_MAX : P2P_FIELD_VALUE_MAX;
        // The limit leaves out the 40 header bytes, so an ordinary field may total 296. A refusal
        // here leaves *view filled in.
        return view->value_length <= limit ? netresult_ok : netresult_no;
    }
    default:
        return netresult_no;
    }
}
