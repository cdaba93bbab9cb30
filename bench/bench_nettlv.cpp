// TLV encode and decode throughput on a bind-record-sized message: the eight
// header records and two channel entries of 133 records each (an offer with
// one audio and one video channel), 1768 bytes of values in 2134 bytes of
// records. Bytes counted are the encoded bytes. The reference is a plain copy
// of the same number of bytes, the floor for any codec that touches them once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/nettlv.h"

namespace {

// Times encoding, decoding and plain copying of one fixed message. bind_message holds the values
// and a table of fields pointing at them; encoded() turns that table into the bytes the decode and
// copy rows read, and its size gives the encode row its buffer. The decode row's sink adds up
// delivered lengths, checked once timing ends. Because the table points into its own object, a
// copied bind_message would still refer to the original's values, so each row builds its own in
// place.
struct bind_message {
    // The header values take 344 bytes (4+4+4+8+32+32+4+256) and each entry 712 (32+4+4+32 plus 64
    // pairs of 10), giving 1768. The decode check relies on this sum, so it must follow any change
    // to the fields.
    uint32_t size = 344 + 712 * 2, type = 0x10, zero = 0, parameter = 1;
    uint64_t sequence = 42;
    uint8_t names[2][32] = {};
    uint8_t text[256] = {};
    struct entry {
        uint8_t name[32] = {}, codec[32] = {};
        uint32_t value = 0, flags = 0x10;
        uint16_t keys[64];
        uint64_t values[64];
    } entries[2];
    std::vector<nettlv_field> fields;

    bind_message()
    {
        fields = {{nettlv_kind_u32, 4, &size},     {nettlv_kind_u32, 4, &type},
                  {nettlv_kind_u32, 4, &zero},     {nettlv_kind_u64, 8, &sequence},
                  {nettlv_kind_name, 32, names[0]}, {nettlv_kind_name, 32, names[1]},
                  {nettlv_kind_u32, 4, &parameter}, {nettlv_kind_bytes, 256, text},
                  {nettlv_kind_list_begin, 0, nullptr}};
        // Iterates by reference because the table stores addresses of the entry's members; a loop
        // copy would leave them dangling.
        for (auto& e : entries) {
            fields.push_back({nettlv_kind_list_item, 0, nullptr});
            fields.push_back({nettlv_kind_name, 32, e.name});
            fields.push_back({nettlv_kind_u32, 4, &e.value});
            fields.push_back({nettlv_kind_u32, 4, &e.flags});
            fields.push_back({nettlv_kind_name, 32, e.codec});
            for (int k = 0; k < 64; ++k) {
                e.keys[k] = static_cast<uint16_t>(k);
                e.values[k] = 1000u + static_cast<uint64_t>(k);
                fields.push_back({nettlv_kind_u16, 2, &e.keys[k]});
                fields.push_back({nettlv_kind_u64, 8, &e.values[k]});
            }
        }
        fields.push_back({nettlv_kind_list_end, 0, nullptr});
        fields.push_back({nettlv_kind_end, 0, nullptr});
    }

    std::vector<uint8_t> encoded() const
    {
        // Sizes first, then encodes into a buffer of exactly that many bytes.
        uint64_t n = 0;
        nettlv_encoded_size(fields.data(), fields.size(), &n);
        std::vector<uint8_t> out(n);
        nettlv_encode(fields.data(), fields.size(), out.data(), n, nullptr);
        return out;
    }
};

int32_t count_sink(const nettlv_message* m, void* ctx)
{
    *static_cast<uint64_t*>(ctx) += m->length;
    return 0;
}

void BM_tlv_encode(benchmark::State& state)
{
    bind_message msg;
    std::vector<uint8_t> out(msg.encoded().size());
    for (auto _ : state) {
        uint64_t written = 0;
        nettlv_encode(msg.fields.data(), msg.fields.size(), out.data(), out.size(), &written);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
    state.counters["records"] = static_cast<double>(msg.fields.size());
}

// Decode fed in pieces of range(0) bytes (0 = the whole message at once).
void BM_tlv_decode(benchmark::State& state)
{
    bind_message msg;
    std::vector<uint8_t> in = msg.encoded();
    uint64_t delivered = 0;
    nettlv_decoder_desc desc{};
    desc.sink = count_sink;
    desc.sink_context = &delivered;
    nettlv_decoder* d = nettlv_decoder_create(&desc);
    // Replacing 0 with the full size also keeps the loop below advancing.
    size_t piece = state.range(0) ? static_cast<size_t>(state.range(0)) : in.size();
    for (auto _ : state) {
        // One decoder serves all pieces and iterations, so a record cut at a piece's end continues
        // in the next call. With 1200, the 2134 bytes go in as 1200 and 934.
        for (size_t pos = 0; pos < in.size(); pos += piece)
            nettlv_decode_stream(d, nullptr, 1, 0, in.data() + pos, std::min(piece, in.size() - pos));
    }
    if (delivered != static_cast<uint64_t>(state.iterations()) * msg.size)
        state.SkipWithError("messages lost");
    nettlv_decoder_destroy(&d);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_reference_copy(benchmark::State& state)
{
    bind_message msg;
    std::vector<uint8_t> in = msg.encoded();
    std::vector<uint8_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        // Exposes the buffer to the optimizer, which could otherwise drop a copy nobody reads.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

} // namespace

BENCHMARK(BM_tlv_encode);
BENCHMARK(BM_tlv_decode)->Arg(0)->Arg(1200)->Arg(64);
BENCHMARK(BM_reference_copy);

BENCHMARK_MAIN();
