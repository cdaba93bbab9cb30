// The core's own SHA-256 (with the processor's SHA instructions where it has
// them, and the portable code) against OpenSSL's EVP SHA-256 on the same
// 1 MiB buffer in the same run, and Base64 both ways on 64 KiB.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <vector>

#include "runtime/netbase64.h"
#include "runtime/nethash.h"
#include "runtime/netmem.h"

namespace {

// Byte i is (i * 131 + 17) mod 256, so the data is the same on each run: 17, 148, 23 and so on,
// repeating after 256 bytes.
std::vector<uint8_t> make_data(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(i * 131 + 17);
    return v;
}

void BM_netsha256(benchmark::State& state)
{
    auto data = make_data(static_cast<size_t>(state.range(0)));
    uint8_t digest[32];
    for (auto _ : state) {
        netsha256_digest(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// Runs the whole BM_netsha256 loop between the two switch calls. The switch takes no handle, so it
// is turned off again before later benchmarks run.
void BM_netsha256_portable(benchmark::State& state)
{
    netsha256_force_portable(true);
    BM_netsha256(state);
    netsha256_force_portable(false);
}

void BM_openssl_evp_sha256(benchmark::State& state)
{
    auto data = make_data(static_cast<size_t>(state.range(0)));
    uint8_t digest[32];
    unsigned len = 0;
    // One context serves the whole loop, which keeps its allocation out of the timing.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    for (auto _ : state) {
        // Needed on each pass, because EVP_DigestFinal_ex ends the digest and the context takes no
        // more data until it is initialised again.
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, digest, &len);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_netbase64_encode(benchmark::State& state)
{
    auto data = make_data(64 * 1024);
    for (auto _ : state) {
        size_t n = 0;
        void* text = netbase64_encode(data.data(), data.size(), &n);
        benchmark::DoNotOptimize(text);
        // Freed inside the loop, so the row times the release of each result as well as the
        // encoding.
        netmem_free(&text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_netbase64_decode(benchmark::State& state)
{
    auto data = make_data(64 * 1024);
    size_t tn = 0;
    char* text = netbase64_encode(data.data(), data.size(), &tn);
    for (auto _ : state) {
        size_t n = 0;
        void* bytes = netbase64_decode(text, tn, &n);
        benchmark::DoNotOptimize(bytes);
        netmem_free(&bytes);
    }
    // A char** does not convert to void**, so the pointer is copied to a void* first.
    void* t = text;
    netmem_free(&t);
    // Counts Base64 characters read, about 4/3 of the 65536 source bytes, while the encode row
    // counts source bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(tn));
}

} // namespace

BENCHMARK(BM_netsha256)->Arg(1 << 20);
BENCHMARK(BM_netsha256_portable)->Arg(1 << 20);
BENCHMARK(BM_openssl_evp_sha256)->Arg(1 << 20);
BENCHMARK(BM_netbase64_encode);
BENCHMARK(BM_netbase64_decode);

BENCHMARK_MAIN();
