// Cost of sealing and opening segments, per core.
//
// BM_segment_encode builds one datagram (header pack, payload copy, padding,
// header and payload encryption); BM_segment_decode takes one apart again
// with every check (header decryption, checks, payload decryption). Each runs
// next to the bare OpenSSL work over the same bytes (BM_reference_*: two
// keyed EVP AES-ECB contexts owned by the loop, the header under the 16-byte
// key and the padded payload under the 32-byte key, nothing else), so the
// gap is what the segment layer itself costs. Bytes per second count whole
// datagrams. Arguments: payload bytes before padding (0: header only, as an
// acknowledgement; 1: 15 bytes of padding; 1408: a full segment). The
// threaded runs compare two cores sharing one pair of key contexts (as a
// channel's sending and receiving threads do) with two cores that each have
// their own pair (as two channels do).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "net/segment.h"
#include "netcrypto/crypto.h"

namespace {

uint8_t header_key_bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
uint8_t payload_key_bytes[32] = {32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
                                 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

struct keys {
    netcrypto_aes_ctx* header = netcrypto_aes_create(header_key_bytes, sizeof header_key_bytes);
    netcrypto_aes_ctx* payload = netcrypto_aes_create(payload_key_bytes, sizeof payload_key_bytes);
};

keys& shared_keys()
{
    static keys k;
    return k;
}

netstream_segment_header header_for(size_t n)
{
    netstream_segment_header h{};
    h.length = static_cast<uint16_t>(32 + n);
    h.sequence = 1;
    netstream_flow_fields f{0, 1, 1};
    netstream_flow_fields_set(&h, &f);
    netstream_segment_route(&h, 0x8421, 9, 5);
    return h;
}

void BM_segment_encode(benchmark::State& state)
{
    keys& k = shared_keys();
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> payload(n, 0x5A);
    uint8_t out[NETSTREAM_SEGMENT_MAX_SIZE];
    netstream_segment_header h = header_for(n);
    size_t len = 0;
    for (auto _ : state) {
        if (netstream_segment_encode(&h, payload.data(), n, k.header, k.payload, out, sizeof out, &len) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * netstream_segment_size(n));
}

// The same with key contexts of the thread's own, as two channels have.
void BM_segment_encode_own_keys(benchmark::State& state)
{
    keys k;
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> payload(n, 0x5A);
    uint8_t out[NETSTREAM_SEGMENT_MAX_SIZE];
    netstream_segment_header h = header_for(n);
    size_t len = 0;
    for (auto _ : state) {
        if (netstream_segment_encode(&h, payload.data(), n, k.header, k.payload, out, sizeof out, &len) != 0)
            state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * netstream_segment_size(n));
    netcrypto_aes_destroy(&k.header);
    netcrypto_aes_destroy(&k.payload);
}

void BM_segment_decode(benchmark::State& state)
{
    keys& k = shared_keys();
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> payload(n, 0x5A);
    uint8_t datagram[NETSTREAM_SEGMENT_MAX_SIZE];
    netstream_segment_header h = header_for(n);
    size_t len = 0;
    netstream_segment_encode(&h, payload.data(), n, k.header, k.payload, datagram, sizeof datagram, &len);
    const netstream_segment_check check{9, 5, NETSTREAM_FLOW_FLAGS, NETSTREAM_FLOW_FLAGS, 2};
    uint8_t plain[NETSTREAM_SEGMENT_MAX_PAYLOAD];
    netstream_segment_header got;
    size_t got_len = 0;
    for (auto _ : state) {
        if (netstream_segment_decode(datagram, len, k.header, k.payload, &check, &got, plain, sizeof plain,
                                     &got_len) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(plain);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}

// ---- The bare OpenSSL work over the same bytes, for reference ---------------------

EVP_CIPHER_CTX* keyed(const EVP_CIPHER* cipher, const uint8_t* key, int encrypt)
{
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(c, cipher, key, nullptr, encrypt, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    return c;
}

void reference(benchmark::State& state, int encrypt)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const int body = static_cast<int>(netstream_segment_padded(n));
    EVP_CIPHER_CTX* hc = keyed(EVP_aes_128_ecb(), header_key_bytes, encrypt);
    EVP_CIPHER_CTX* pc = keyed(EVP_aes_256_ecb(), payload_key_bytes, encrypt);
    uint8_t in[NETSTREAM_SEGMENT_MAX_SIZE];
    uint8_t out[NETSTREAM_SEGMENT_MAX_SIZE];
    std::memset(in, 0x5A, sizeof in);
    int written = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(hc, out, &written, in, 32);
        if (body > 0)
            EVP_CipherUpdate(pc, out + 32, &written, in + 32, body);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (32 + body));
    EVP_CIPHER_CTX_free(hc);
    EVP_CIPHER_CTX_free(pc);
}

void BM_reference_evp_encrypt(benchmark::State& state) { reference(state, 1); }
void BM_reference_evp_decrypt(benchmark::State& state) { reference(state, 0); }

} // namespace

#define SIZES Arg(0)->Arg(1)->Arg(1408)
BENCHMARK(BM_segment_encode)->SIZES;
BENCHMARK(BM_reference_evp_encrypt)->SIZES;
BENCHMARK(BM_segment_decode)->SIZES;
BENCHMARK(BM_reference_evp_decrypt)->SIZES;
BENCHMARK(BM_segment_encode)->Arg(1408)->Threads(2);
BENCHMARK(BM_segment_encode_own_keys)->Arg(1408)->Threads(2);
BENCHMARK(BM_segment_decode)->Arg(1408)->Threads(2);
BENCHMARK(BM_reference_evp_encrypt)->Arg(1408)->Threads(2);

BENCHMARK_MAIN();
