// links: enginehost
// Bind records coded per second, 2 and 32 channels: built from the engine's
// channel descriptors and TLV-encoded (encode), and decoded, checked and
// turned into an engine channel table (decode). Beside each, the plain TLV
// codec on the same records: encoding the ready field list, and decoding
// alone, the floor for a bind record's coding.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "deam_host.h"
#include "net/bind_record.h"
#include "runtime/netruntime.h"

namespace {

// Construction brings the runtime up before the host, and destruction takes them down in the
// reverse order. deam_stop takes the address of a pointer, so the current host is first loaded
// into a local.
struct host_up {
    host_up()
    {
        netruntime_init(0);
        deam_start();
    }
    ~host_up()
    {
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
        netruntime_term();
    }
};

// An offer of n channels with every property slot used.
struct offer {
    explicit offer(uint64_t n) : channels(n)
    {
        netxid_from_str(&set.address[engine_address_channel], "p2p.bnd.00000001.chnl");
        netxid_from_str(&set.address[engine_address_sequence], "bnd.seq.0123456789abcdef");
        for (uint64_t i = 0; i < n; ++i) {
            engine_channel_desc& d = channels[i];
            netxid_from_str(&d.slot, "profile.video.slot");
            // Each channel gets its own stream name by adding its index to the last number:
            // channel 1 becomes codec.00000001.stream.40000001. The slot name is the same for all
            // of them.
            netxid_format(&d.stream, "codec.%08X.stream.%08X", 1u, 0x40000000u + static_cast<unsigned>(i));
            d.kind = CHANNEL_KIND_CODEC_STREAM;
            for (unsigned k = 0; k < PROPERTY_SLOT_COUNT; ++k)
                d.properties.slot[k] = {static_cast<int16_t>(0x1000 + k), static_cast<int64_t>(k * 1000)};
        }
        // The record lives as long as the offer and is released in the destructor, so an offer
        // must not be copied: both copies would free the same record.
        record = p2p_bind_record_build(p2p_bind_offer, 7, &set, text, 3, channels.data(), n);
        fields.resize(p2p_bind_record_field_count(n));
        p2p_bind_record_fields(record, fields.data());
        // The size is asked for first so that wire holds exactly one encoded record; the
        // benchmarks take their buffer sizes and byte counts from it.
        uint64_t size = 0;
        nettlv_encoded_size(fields.data(), fields.size(), &size);
        wire.resize(size);
        nettlv_encode(fields.data(), fields.size(), wire.data(), size, nullptr);
    }
    ~offer() { p2p_bind_record_free(record); }
    engine_address_set set{};
    uint8_t text[SESSION_TEXT_SIZE] = {'S', 'c', 'r', 'e', 'e', 'n'};
    std::vector<engine_channel_desc> channels;
    p2p_bind_record* record;
    std::vector<nettlv_field> fields;
    std::vector<uint8_t> wire;
};

void BM_bind_record_encode(benchmark::State& state)
{
    offer o(static_cast<uint64_t>(state.range(0)));
    // Both buffers are sized once, outside the timed loop. That suffices because each pass builds
    // its record from the same inputs as the offer's own.
    std::vector<uint8_t> out(o.wire.size());
    std::vector<nettlv_field> fields(o.fields.size());
    for (auto _ : state) {
        // Building and freeing stay inside the loop, so their cost counts towards the result,
        // unlike in BM_plain_tlv_encode.
        p2p_bind_record* r = p2p_bind_record_build(p2p_bind_offer, 7, &o.set, o.text, 3, o.channels.data(),
                                                   o.channels.size());
        p2p_bind_record_fields(r, fields.data());
        nettlv_encode(fields.data(), fields.size(), out.data(), out.size(), nullptr);
        p2p_bind_record_free(r);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_plain_tlv_encode(benchmark::State& state)
{
    offer o(static_cast<uint64_t>(state.range(0)));
    std::vector<uint8_t> out(o.wire.size());
    for (auto _ : state) {
        nettlv_encode(o.fields.data(), o.fields.size(), out.data(), out.size(), nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// Context for the decoder's sink. Only records that yield a table are counted, so one that is
// refused shows up in decode_loop as lost.
struct decode_into_table {
    const engine_address_set* set;
    uint64_t tables = 0;
    static int32_t sink(const nettlv_message* m, void* context)
    {
        auto* self = static_cast<decode_into_table*>(context);
        void* table = p2p_bind_record_to_channel_table(m->payload, m->length, self->set, m->payload + 88, 3);
        self->tables += table != nullptr;
        // Freed within the same delivery, so tables don't pile up over the iterations and the
        // timing includes their release.
        engine_channel_free(&table);
        return 0;
    }
};

int32_t count_sink(const nettlv_message*, void* context)
{
    ++*static_cast<uint64_t*>(context);
    return 0;
}

// The sink must count into the same variable that delivered points at, starting from zero, since
// the total is compared with the iterations afterwards.
void decode_loop(benchmark::State& state, nettlv_sink sink, void* context, uint64_t* delivered)
{
    offer o(static_cast<uint64_t>(state.range(0)));
    nettlv_decoder_desc desc{};
    desc.sink = sink;
    desc.sink_context = context;
    nettlv_decoder* d = nettlv_decoder_create(&desc);
    for (auto _ : state)
        nettlv_decode_stream(d, nullptr, 0, 0, o.wire.data(), o.wire.size());
    nettlv_decoder_destroy(&d);
    // Each pass feeds one whole record, so the counts must match exactly: 1000 iterations with 999
    // deliveries report an error.
    if (*delivered != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("records lost");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * o.wire.size()));
}

void BM_bind_record_decode(benchmark::State& state)
{
    // Static because the library may call this function several times; the host starts on the
    // first call and stays up until the program exits.
    static host_up host;
    // Only the address set of this offer is used, and it is the same for any channel count.
    // decode_loop builds the offer with the measured number of channels itself.
    offer o(1);
    decode_into_table into{&o.set};
    decode_loop(state, decode_into_table::sink, &into, &into.tables);
}

void BM_plain_tlv_decode(benchmark::State& state)
{
    uint64_t delivered = 0;
    decode_loop(state, count_sink, &delivered, &delivered);
}

} // namespace

BENCHMARK(BM_bind_record_encode)->Arg(2)->Arg(32);
BENCHMARK(BM_plain_tlv_encode)->Arg(2)->Arg(32);
BENCHMARK(BM_bind_record_decode)->Arg(2)->Arg(32);
BENCHMARK(BM_plain_tlv_decode)->Arg(2)->Arg(32);

BENCHMARK_MAIN();
