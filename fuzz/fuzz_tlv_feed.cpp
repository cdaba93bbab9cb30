// links: netruntime
// The TLV channel and its stream decoder fed bytes from a peer in arbitrary
// pieces.
//
// Input: byte 0 picks the decoder's message limit, bytes 1..8 seed the piece
// sizes, the rest is the stream. The same stream fed whole to a second decoder
// must give the same messages up to the first refusal, and refuse at the same
// point, and both must agree with a plain whole-buffer reading of the format;
// after a refusal the pieced decoder goes on with the next piece. A TLV
// channel fed the same pieces must queue the messages of that reading (its
// own sink never refuses), each stamped with the input's sender, type and
// subtype.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/netqueue.h"
#include "runtime/netresult.h"
#include "runtime/nettlv.h"
#include "runtime/nettlv_channel.h"

namespace {

struct record_of {
    std::vector<std::vector<uint8_t>> messages;
    uint64_t limit = 0;
    bool frozen = false; // stop recording after the first refusal
};

int32_t sink(const nettlv_message* m, void* ctx)
{
    auto* r = static_cast<record_of*>(ctx);
    if (m->length > r->limit || (m->length != 0) != (m->payload != nullptr) || m->type != 0x11 ||
        m->subtype != 0x22)
        std::abort();
    if (!r->frozen)
        r->messages.emplace_back(m->payload, m->payload + m->length);
    // A sink that refuses now and then, so that the refusal path runs too.
    return (m->length % 251) == 250 ? -1 : 0;
}

nettlv_decoder* make(record_of* r, uint64_t limit)
{
    nettlv_decoder_desc desc{};
    desc.message_limit = limit;
    desc.sink = sink;
    desc.sink_context = r;
    nettlv_decoder* d = nettlv_decoder_create(&desc);
    if (!d)
        std::abort();
    r->limit = d->message_limit;
    return d;
}

// The messages of a stream read whole by a plain second reading of the
// format, up to the first refusal (of the format, or of a sink that refuses
// as `sink` does when sink_refuses); answers whether one came.
bool reference(const uint8_t* p, size_t n, uint64_t limit, std::vector<std::vector<uint8_t>>* out,
               bool sink_refuses = true)
{
    std::vector<uint8_t> message;
    size_t pos = 0;
    while (n - pos >= 5) {
        uint8_t kind = p[pos];
        uint64_t length = (uint64_t(p[pos + 1]) << 24) | (uint64_t(p[pos + 2]) << 16) |
                          (uint64_t(p[pos + 3]) << 8) | p[pos + 4];
        bool ok = (kind == 0x00 && length == 1) || (kind == 0x01 && length == 2) ||
                  (kind == 0x02 && length == 4) || (kind == 0x03 && length == 8) ||
                  (kind == 0x60 && length == 32) || (kind == 0x61 && length <= 1024) ||
                  (kind == 0x62 && length <= 4194304) || (kind >= 0xF0 && kind <= 0xF2 && length == 0) ||
                  (kind == 0xFF && length == 0);
        if (!ok || message.size() + length > limit)
            return true;
        if (n - pos - 5 < length)
            return false;
        const uint8_t* v = p + pos + 5;
        if (kind >= 0x01 && kind <= 0x03) {
            uint64_t x = 0;
            for (uint64_t i = 0; i < length; ++i)
                x = (x << 8) | v[i];
            uint8_t host[8];
            if (length == 2) { uint16_t y = uint16_t(x); std::memcpy(host, &y, 2); }
            if (length == 4) { uint32_t y = uint32_t(x); std::memcpy(host, &y, 4); }
            if (length == 8) std::memcpy(host, &x, 8);
            message.insert(message.end(), host, host + length);
        } else {
            message.insert(message.end(), v, v + length);
        }
        pos += 5 + length;
        if (kind == 0xFF) {
            out->push_back(message);
            if (sink_refuses && message.size() % 251 == 250)
                return true;
            message.clear();
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    uint64_t limit = data[0] == 0 ? 0 : uint64_t(data[0]) * 16;
    uint64_t state;
    std::memcpy(&state, data + 1, 8);
    state |= 1;
    // Piece sizes up to 2^k - 1, k from the seed, so that tiny and large
    // pieces both come up.
    uint64_t mask = (uint64_t(1) << (1 + state % 13)) - 1;
    const uint8_t* stream = data + 9;
    size_t length = size - 9;

    record_of whole_rec, piece_rec;
    nettlv_decoder* whole = make(&whole_rec, limit);
    nettlv_decoder* pieced = make(&piece_rec, limit);

    int32_t whole_result = nettlv_decode_stream(whole, nullptr, 0x11, 0x22, stream, length);
    int32_t piece_result = netresult_ok;
    size_t pos = 0;
    while (pos < length) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        size_t n = static_cast<size_t>(state & mask);
        if (n > length - pos)
            n = length - pos;
        // A copy of exactly the piece, so that a read past it is caught.
        std::vector<uint8_t> piece(stream + pos, stream + pos + n);
        int32_t r = nettlv_decode_stream(pieced, nullptr, 0x11, 0x22, piece.data(), n);
        if (r != netresult_ok && r != netresult_refused)
            std::abort();
        if (r != netresult_ok && piece_result == netresult_ok) {
            piece_result = r;
            piece_rec.frozen = true;
        }
        pos += n;
    }
    if (whole_result != piece_result || whole_rec.messages != piece_rec.messages)
        std::abort();
    std::vector<std::vector<uint8_t>> expect;
    bool refused = reference(stream, length, whole_rec.limit, &expect);
    if (refused != (whole_result == netresult_refused) || expect != whole_rec.messages)
        std::abort();

    nettlv_decoder_destroy(&whole);
    nettlv_decoder_destroy(&pieced);

    // The channel, fed the same pieces up to its first refusal.
    nettlv_channel_desc cd{};
    cd.message_limit = whole_rec.limit;
    nettlv_channel* channel = nettlv_channel_create(&cd);
    if (!channel)
        std::abort();
    netxid sender{};
    sender.raw[0] = 0x5E;
    int32_t channel_result = netresult_ok;
    state = 0;
    std::memcpy(&state, data + 1, 8);
    state |= 1;
    for (pos = 0; pos < length && channel_result == netresult_ok;) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        size_t n = static_cast<size_t>(state & mask);
        if (n > length - pos)
            n = length - pos;
        std::vector<uint8_t> piece(stream + pos, stream + pos + n);
        netqueue_entry input{};
        input.sender = sender;
        input.type = 0x11;
        input.subtype = 0x22;
        input.length = n;
        input.payload = piece.data();
        channel_result = nettlv_channel_feed(channel, &input);
        pos += n;
    }
    std::vector<std::vector<uint8_t>> queued;
    while (netqueue_msg* m = netqueue_pop(channel->queue)) {
        if (std::memcmp(m->sender.raw, sender.raw, sizeof sender.raw) != 0 || m->type != 0x11 || m->subtype != 0x22)
            std::abort();
        queued.emplace_back(netqueue_msg_payload(m), netqueue_msg_payload(m) + m->length);
        netqueue_msg_free(channel->queue, &m);
    }
    std::vector<std::vector<uint8_t>> plain;
    bool plain_refused = reference(stream, length, whole_rec.limit, &plain, false);
    if (plain_refused != (channel_result == netresult_refused) || queued != plain)
        std::abort();
    nettlv_channel_destroy(&channel);
    return 0;
}
