#include "runtime/nettlv.h"

#include <cstdlib>
#include <cstring>

#include "runtime/netmem.h"

namespace {

// Smallest message buffer worth allocating; most messages fit.
constexpr uint64_t first_capacity = 1024;

void put_be32(uint8_t* out, uint64_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t get_be32(const uint8_t* in)
{
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
}

// Turns an integer value in place between big-endian and host order; the
// same byte permutation serves both directions.
void swap_integer(uint8_t* value, uint8_t kind)
{
    switch (kind) {
    case nettlv_kind_u16: {
        uint16_t v = static_cast<uint16_t>((value[0] << 8) | value[1]);
        std::memcpy(value, &v, 2);
        break;
    }
    case nettlv_kind_u32: {
        uint32_t v = get_be32(value);
        std::memcpy(value, &v, 4);
        break;
    }
    case nettlv_kind_u64: {
        uint64_t v = (uint64_t(get_be32(value)) << 32) | get_be32(value + 4);
        std::memcpy(value, &v, 8);
        break;
    }
    default: break; // one byte, or not an integer
    }
}

void* block_alloc(const nettlv_allocator& a, uint64_t n)
{
    if (a.alloc)
        return a.alloc(a.context, n);
    return std::malloc(n);
}

void block_free(const nettlv_allocator& a, void* block)
{
    if (!block)
        return;
    if (a.free)
        a.free(a.context, block);
    else
        std::free(block);
}

void drop_buffer(nettlv_decoder* d)
{
    block_free(d->allocator, d->message);
    d->message = nullptr;
    d->message_capacity = 0;
}

// Room for need bytes of message, keeping its first keep bytes (the values
// of the message and what came of the current one). Only called for the value
// of a checked header, so need never passes the decoder's limit.
bool reserve(nettlv_decoder* d, uint64_t need, uint64_t keep)
{
    if (need <= d->message_capacity)
        return true;
    uint64_t capacity = d->message_capacity ? d->message_capacity : first_capacity;
    while (capacity < need)
        capacity *= 2;
    if (capacity > d->message_limit)
        capacity = need > d->message_limit ? need : d->message_limit;
    auto* grown = static_cast<uint8_t*>(block_alloc(d->allocator, capacity));
    if (!grown && capacity > need) {
        // A size-limited source may still hold what is needed now.
        capacity = need;
        grown = static_cast<uint8_t*>(block_alloc(d->allocator, capacity));
    }
    if (!grown)
        return false;
    if (keep)
        std::memcpy(grown, d->message, keep);
    drop_buffer(d);
    d->message = grown;
    d->message_capacity = capacity;
    return true;
}

// The message is over, delivered or not: a large buffer goes back so that one
// big message does not pin its memory for the life of the stream.
void end_message(nettlv_decoder* d)
{
    d->message_length = 0;
    if (d->message_capacity > NETTLV_RETAIN_MAX)
        drop_buffer(d);
}

int32_t fail(nettlv_decoder* d)
{
    nettlv_decoder_reset(d);
    return netresult_refused;
}

// A complete header: checked before any room is made for its value.
int32_t accept_header(nettlv_decoder* d, const uint8_t header[5])
{
    uint8_t kind = header[0];
    uint64_t length = get_be32(header + 1);
    if (nettlv_check_length(length, kind) != netresult_ok)
        return netresult_refused;
    if (length > d->message_limit - d->message_length)
        return netresult_refused;
    d->kind = kind;
    d->length = static_cast<uint32_t>(length);
    d->flags |= NETTLV_HEADER_VALID;
    return netresult_ok;
}

int32_t complete_record(nettlv_decoder* d, const netxid* sender, uint32_t type, uint32_t subtype)
{
    swap_integer(d->message + d->message_length, d->kind);
    d->message_length += d->length;
    d->collected = 0;
    d->flags = 0;
    if (d->kind != nettlv_kind_end)
        return netresult_ok;

    nettlv_message m{};
    m.sender = sender;
    m.type = type;
    m.subtype = subtype;
    m.length = d->message_length;
    m.payload = d->message_length ? d->message : nullptr;
    int32_t r = d->sink(&m, d->sink_context);
    end_message(d);
    return r < 0 ? netresult_refused : netresult_ok;
}

} // namespace

int32_t nettlv_check_length(uint64_t length, uint8_t kind)
{
    bool ok;
    switch (kind) {
    case nettlv_kind_u8: ok = length == 1; break;
    case nettlv_kind_u16: ok = length == 2; break;
    case nettlv_kind_u32: ok = length == 4; break;
    case nettlv_kind_u64: ok = length == 8; break;
    case nettlv_kind_name: ok = length == NETXID_SIZE; break;
    case nettlv_kind_text: ok = length <= NETTLV_TEXT_MAX; break;
    case nettlv_kind_bytes: ok = length <= NETTLV_BYTES_MAX; break;
    case nettlv_kind_list_begin:
    case nettlv_kind_list_item:
    case nettlv_kind_list_end:
    case nettlv_kind_end: ok = length == 0; break;
    default: ok = false; break;
    }
    return ok ? netresult_ok : netresult_bad_argument;
}

int32_t nettlv_encoded_size(const nettlv_field* fields, uint64_t count, uint64_t* size)
{
    if (!fields || count == 0 || !size)
        return netresult_bad_argument;
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const nettlv_field& f = fields[i];
        if (nettlv_check_length(f.length, f.kind) != netresult_ok)
            return netresult_bad_argument;
        if (f.length && !f.value)
            return netresult_bad_argument;
        // Each length is at most 4 MiB, so only an absurd count can wrap.
        if (total > UINT64_MAX - NETTLV_HEADER_SIZE - f.length)
            return netresult_bad_argument;
        total += NETTLV_HEADER_SIZE + f.length;
    }
    *size = total;
    return netresult_ok;
}

void nettlv_encode_header(uint8_t kind, uint32_t length, uint8_t* out)
{
    out[0] = kind;
    put_be32(out + 1, length);
}

int32_t nettlv_encode(const nettlv_field* fields, uint64_t count, uint8_t* out, uint64_t capacity,
                      uint64_t* written)
{
    uint64_t total = 0;
    if (nettlv_encoded_size(fields, count, &total) != netresult_ok || !out || capacity < total)
        return netresult_bad_argument;
    uint8_t* at = out;
    for (uint64_t i = 0; i < count; ++i) {
        const nettlv_field& f = fields[i];
        nettlv_encode_header(f.kind, static_cast<uint32_t>(f.length), at);
        at += NETTLV_HEADER_SIZE;
        if (f.length) {
            std::memcpy(at, f.value, f.length);
            swap_integer(at, f.kind);
        }
        at += f.length;
    }
    if (written)
        *written = total;
    return netresult_ok;
}

nettlv_decoder* nettlv_decoder_create(const nettlv_decoder_desc* desc)
{
    if (!desc || !desc->sink)
        return nullptr;
    // Only one of the two hooks would mix blocks of two sources.
    if (!desc->allocator.alloc != !desc->allocator.free)
        return nullptr;
    auto* d = netmem_new<nettlv_decoder>();
    if (!d)
        return nullptr;
    d->message_limit = desc->message_limit ? desc->message_limit : NETTLV_MESSAGE_LIMIT_DEFAULT;
    d->sink = desc->sink;
    d->sink_context = desc->sink_context;
    d->allocator = desc->allocator;
    return d;
}

void nettlv_decoder_destroy(nettlv_decoder** slot)
{
    if (!slot || !*slot)
        return;
    nettlv_decoder* d = *slot;
    drop_buffer(d);
    netmem_delete(slot);
}

void nettlv_decoder_reset(nettlv_decoder* decoder)
{
    if (!decoder)
        return;
    decoder->collected = 0;
    decoder->flags = 0;
    end_message(decoder);
}

int32_t nettlv_decode_stream(nettlv_decoder* decoder, const netxid* sender, uint32_t type,
                             uint32_t subtype, const void* data, uint64_t size)
{
    if (!decoder || (!data && size))
        return netresult_bad_argument;
    nettlv_decoder* d = decoder;
    const auto* in = static_cast<const uint8_t*>(data);
    uint64_t pos = 0;
    while (pos < size) {
        if (d->collected == 0 && size - pos >= NETTLV_HEADER_SIZE) {
            // A whole header in the input: checked where it lies.
            if (accept_header(d, in + pos) != netresult_ok)
                return fail(d);
            d->collected = NETTLV_HEADER_SIZE;
            pos += NETTLV_HEADER_SIZE;
        } else if (d->collected < NETTLV_HEADER_SIZE) {
            uint64_t n = NETTLV_HEADER_SIZE - d->collected;
            if (n > size - pos)
                n = size - pos;
            std::memcpy(d->header + d->collected, in + pos, n);
            d->collected += n;
            pos += n;
            if (d->collected < NETTLV_HEADER_SIZE)
                break;
            if (accept_header(d, d->header) != netresult_ok)
                return fail(d);
        }
        uint64_t value_at = d->collected - NETTLV_HEADER_SIZE;
        if (value_at < d->length && pos < size) {
            uint64_t n = d->length - value_at;
            if (n > size - pos)
                n = size - pos;
            // Room grows with the bytes that came, not with the length a
            // header claims: five bytes from a peer cannot pin 4 MiB.
            if (!reserve(d, d->message_length + value_at + n, d->message_length + value_at))
                return fail(d);
            std::memcpy(d->message + d->message_length + value_at, in + pos, n);
            d->collected += n;
            pos += n;
        }
        if (d->collected == NETTLV_HEADER_SIZE + d->length &&
            complete_record(d, sender, type, subtype) != netresult_ok)
            return fail(d);
    }
    return netresult_ok;
}
