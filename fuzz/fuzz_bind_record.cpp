// links: enginehost
// Record-channel input carrying bind records: the byte stream of
// "p2p.bnd.strm" from a peer, cut into messages by the TLV decoder. Every
// message the record check takes must become an engine channel table that
// holds exactly the record's entries, and must encode back to the bytes it
// came from; every other message must be refused by the check and by the
// table builder alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deam_host.h"
#include "net/bind_record.h"
#include "runtime/netruntime.h"
#include "runtime/nettlv.h"

namespace {

void teardown()
{
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    netruntime_term();
}

bool setup()
{
    if (netruntime_init(0) != 0 || deam_start() != netresult_ok)
        return false;
    std::atexit(teardown);
    return true;
}

void check_record(const uint8_t* m, uint64_t length)
{
    engine_address_set set{};
    netxid_from_str(&set.address[engine_address_node], "fuzz.peer");
    const int64_t n = p2p_bind_record_check(m, length);
    engine_channel_table* table = p2p_bind_record_to_channel_table(m, length, &set, nullptr, 7);
    if (n < 0) {
        if (table)
            std::abort();
        return;
    }
    if (!table || table->count != static_cast<uint64_t>(n) || table->session.kind != 7)
        std::abort();
    auto* record = reinterpret_cast<const p2p_bind_record*>(m);
    for (int64_t i = 0; i < n; ++i) {
        const engine_channel_desc& d = table->channels[i];
        const p2p_bind_entry& e = record->entries[i];
        if (std::memcmp(d.binding.raw, record->channel, NETXID_SIZE) != 0 ||
            std::memcmp(d.slot.raw, e.channel, NETXID_SIZE) != 0 ||
            std::memcmp(d.stream.raw, e.codec_stream, NETXID_SIZE) != 0 ||
            std::memcmp(&d.properties, &e.properties, sizeof d.properties) != 0 ||
            d.flags != static_cast<uint32_t>(e.value) || d.kind != static_cast<uint32_t>(e.flags))
            std::abort();
    }
    void* block = table;
    engine_channel_free(&block);

    // Encoded again and decoded, the record is the same bytes.
    std::vector<nettlv_field> fields(p2p_bind_record_field_count(static_cast<uint64_t>(n)));
    const uint64_t count = p2p_bind_record_fields(record, fields.data());
    uint64_t size = 0;
    if (count != fields.size() || nettlv_encoded_size(fields.data(), count, &size) != 0)
        std::abort();
    std::vector<uint8_t> wire(size);
    if (nettlv_encode(fields.data(), count, wire.data(), size, nullptr) != 0)
        std::abort();
    std::vector<uint8_t> again;
    nettlv_decoder_desc d{};
    d.sink = [](const nettlv_message* msg, void* ctx) -> int32_t {
        static_cast<std::vector<uint8_t>*>(ctx)->assign(msg->payload, msg->payload + msg->length);
        return 0;
    };
    d.sink_context = &again;
    nettlv_decoder* decoder = nettlv_decoder_create(&d);
    if (!decoder || nettlv_decode_stream(decoder, nullptr, 0, 0, wire.data(), wire.size()) != 0 ||
        again.size() != length || std::memcmp(again.data(), m, length) != 0)
        std::abort();
    nettlv_decoder_destroy(&decoder);
}

int32_t sink(const nettlv_message* m, void*)
{
    check_record(m->payload, m->length);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready)
        std::abort();
    nettlv_decoder_desc desc{};
    desc.sink = sink;
    desc.message_limit = 344 + 712 * 8;
    nettlv_decoder* decoder = nettlv_decoder_create(&desc);
    if (!decoder)
        std::abort();
    // Two pieces, cut where the first byte says, as a stream arrives.
    const size_t cut = size ? data[0] % (size + 1) : 0;
    nettlv_decode_stream(decoder, nullptr, 0, 0, data, cut);
    nettlv_decode_stream(decoder, nullptr, 0, 0, data + cut, size - cut);
    nettlv_decoder_destroy(&decoder);
    return 0;
}
