// links: engine_media
// The receiving side of delivery streams, one record at a time: the
// reordering with its hand-off to a stand-in engine, against the record
// channel's decode of the same one-frame messages (the TLV stream decoder),
// for payloads of a 30 frames/s, 8 Mbit/s video stream (33 kB) and of audio
// (160 bytes). Items are records; bytes are payload bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "deam_host.h"
#include "delivery_frames.h"
#include "delivery_reorder.h"
#include "runtime/netsignal.h"
#include "runtime/nettlv.h"

namespace {

// Stands in for the engine: it accepts frame records without looking at them, so the hand-off is
// timed with no engine work behind it. Other codes are declined.
int32_t on_control(uint32_t code, const void*, uint64_t, uint64_t, uint64_t, void**)
{
    return code == DELIVERY_CONTROL_FRAMES ? 0 : netresult_not_mine;
}

struct host {
    uint64_t connection = 0;
    host()
    {
        deam_start();
        netxid name{};
        netxid_from_str(&name, ENGINE_CONTROL_SIGNAL);
        const netcallback_spec spec = netcallback_make<netsignal_fn>(on_control, nullptr);
        connection = netsignal_connect(&name, &spec);
    }
    ~host()
    {
        deam_host* h = deam_host_current.load();
        deam_stop(&h);
    }
};

// Lays out a record as header then payload. The total length counts both, so a 160-byte payload
// gives NETFRAME_HEADER_SIZE + 160.
std::vector<uint8_t> flat_record(uint64_t sequence, size_t payload)
{
    netframe_record h{};
    h.total_length = static_cast<uint32_t>(NETFRAME_HEADER_SIZE + payload);
    h.format = NETFRAME_FORMAT;
    h.sequence = sequence;
    std::vector<uint8_t> out(sizeof h + payload, 0x5A);
    std::memcpy(out.data(), &h, sizeof h);
    return out;
}

void BM_Reorder(benchmark::State& state)
{
    // The library may call this function several times to settle the iteration count, and once
    // more for each payload size. Being static, the host starts the core once and stops it at
    // program exit.
    static host h;
    const size_t payload = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> record = flat_record(1, payload);
    delivery_recv_frames frames{};
    delivery_recv_frames_init(&frames);
    netxid peer{}, stream{};
    netxid_from_str(&peer, "peer");
    netxid_from_str(&stream, "stream.40000000");
    uint64_t sequence = 1;
    for (auto _ : state) {
        // Only the sequence number changes between records. Counting 1, 2, 3 without gaps, along
        // with a fresh reorder state per run, means no record has to wait for an earlier one.
        std::memcpy(record.data() + offsetof(netframe_record, sequence), &sequence, sizeof sequence);
        ++sequence;
        benchmark::DoNotOptimize(
            delivery_recv_parse_frames(&frames, 0x2, &peer, &stream, record.data(), record.size()));
    }
    delivery_recv_frames_term(&frames);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload));
}

void BM_RecordChannelDecode(benchmark::State& state)
{
    const size_t payload = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(payload, 0x5A);
    uint32_t total = static_cast<uint32_t>(payload + NETFRAME_HEADER_SIZE), format = 1, flags = 0;
    uint64_t sequence = 1, time = 0;
    uint8_t name[NETXID_SIZE] = {};
    // The entries point at the locals above and stand in wire order: one list item holding the
    // header fields, the name and the payload. The three 64-bit fields after the sequence share
    // one zero variable.
    const nettlv_field fields[] = {
        {nettlv_kind_list_begin, 0, nullptr}, {nettlv_kind_list_item, 0, nullptr}, {nettlv_kind_u32, 4, &total},
        {nettlv_kind_u32, 4, &format},        {nettlv_kind_u32, 4, &flags},        {nettlv_kind_u64, 8, &sequence},
        {nettlv_kind_u64, 8, &time},          {nettlv_kind_u64, 8, &time},         {nettlv_kind_u64, 8, &time},
        {nettlv_kind_name, NETXID_SIZE, name}, {nettlv_kind_bytes, payload, data.data()},
        {nettlv_kind_list_end, 0, nullptr},   {nettlv_kind_end, 0, nullptr}};
    std::vector<uint8_t> wire(netframe_encoded_size(payload));
    uint64_t written = 0;
    nettlv_encode(fields, sizeof fields / sizeof fields[0], wire.data(), wire.size(), &written);
    nettlv_decoder_desc d{};
    d.sink = [](const nettlv_message* m, void*) -> int32_t {
        benchmark::DoNotOptimize(m->payload);
        return 0;
    };
    nettlv_decoder* decoder = nettlv_decoder_create(&d);
    // Each call passes one whole message, limited to the bytes the encoder wrote, so one decoder
    // serves the entire loop.
    for (auto _ : state)
        benchmark::DoNotOptimize(nettlv_decode_stream(decoder, nullptr, 0, 0, wire.data(), written));
    nettlv_decoder_destroy(&decoder);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload));
}

// 8 Mbit/s is 1,000,000 bytes a second, and over 30 frames that gives 33333 bytes each. Both
// benchmarks take the same sizes so that their rows can be compared.
BENCHMARK(BM_Reorder)->Arg(160)->Arg(33333);
BENCHMARK(BM_RecordChannelDecode)->Arg(160)->Arg(33333);

} // namespace

BENCHMARK_MAIN();
