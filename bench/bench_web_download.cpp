// links: appservices
// A 512 MB download over HTTPS from a local server: ZTWeb (transfer, SHA-256
// as the bytes arrive, progress) beside the curl command on the same server
// and file, with SHA-256 alone as the bound. MB/s and CPU seconds of the
// client (the server is another process). Runs in a private namespace (see
// https_rig.h), so it needs root like the HTTP client's tests.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <openssl/evp.h>

#include "services/tests/https_rig.h"
#include "services/web_client.h"

namespace {

using namespace webtest;

// Counts MiB chunks: the number of 1 << 20 byte writes or hash updates, and the numerator of
// MB_per_s. The chunk size and this constant must change together.
constexpr size_t file_mb = 512;
constexpr double file_bytes = file_mb * 1024.0 * 1024.0;

// User plus kernel time: 1 s and 600000 us user with 0 s and 700000 us system gives 2.3.
double cpu_seconds(const rusage& r)
{
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF covers every thread of the process, so work the client does off the calling thread
// counts too. Only differences between two calls are meaningful.
double self_cpu()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpu_seconds(r);
}

// One MiB from a xorshift generator with a fixed seed, so each run sends and hashes the same
// bytes. The seed must not be zero, as zero would stay zero.
std::vector<char> chunk()
{
    std::vector<char> bytes(1 << 20);
    uint32_t x = 2463534242u;
    for (auto& c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// The certificates, the file and the server, made on first use.
struct Setup {
    std::filesystem::path dir;
    std::unique_ptr<Server> server;
    std::string error;

    Setup()
    {
        error = prepare_certificates(dir);
        // Leaves server null, so callers must check error before touching it.
        if (!error.empty())
            return;
        std::ofstream out(dir / "big.bin", std::ios::binary);
        auto bytes = chunk();
        for (size_t i = 0; i < file_mb; ++i)
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushes the last buffered bytes, so the file is whole before the server starts.
        out.close();
        server = std::make_unique<Server>(dir, "trusted", "bench");
    }
    // The server goes first, since it was started on this directory.
    ~Setup() { server.reset(), remove_certificates(dir); }
};

Setup& setup()
{
    // Built once by the first download benchmark and shared with the next; destroyed at process
    // exit.
    static Setup s;
    return s;
}

// The benchmark thread sleeps on done while the callbacks arrive on another thread, so the mutex
// guards the times and the status.
struct Watch : IZTWeb {
    std::mutex mutex;
    std::condition_variable done;
    Clock::time_point started{};
    Clock::time_point ended{};
    // -2 means no reply yet and 0 success; other values end the wait as a failure.
    int32_t status = -2;
    void web_progress(uint64_t, uint64_t) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first report sets the start, which leaves connection setup out of the measured
        // time.
        if (started == Clock::time_point{})
            started = Clock::now();
    }
    void web_reply(const Response& r) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = Clock::now();
        status = r.status;
        done.notify_all();
    }
};

void report(benchmark::State& state, double seconds, double cpu)
{
    // The rows use manual time, so this value is the iteration's time. The counters are
    // overwritten each iteration and show the last one: 512 MB in 2 s gives 256.
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = file_mb / seconds;
    state.counters["cpu_s"] = cpu;
}

void BM_ZTWebDownload(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    auto web = ZTWeb::instance();
    auto watch = std::make_shared<Watch>();
    web->add_listener(watch);
    web->start();
    for (auto _ : state) {
        {
            // Without this reset, the previous iteration's status would end the next wait at once.
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->started = {};
            watch->status = -2;
        }
        FILE* sink = std::fopen("/dev/null", "wb");
        // Read before the request, so cpu_s also includes the connection setup that the MB/s time
        // omits.
        double cpu0 = self_cpu();
        web->request(ZTWeb::kind_download, sink, s.server->url(), "file/big.bin", "", "", "", "bench", "1", "", "",
                     "", "");
        std::unique_lock<std::mutex> lock(watch->mutex);
        // The predicate also covers a reply that came before the wait began.
        watch->done.wait(lock, [&] { return watch->status != -2; });
        double cpu = self_cpu() - cpu0;
        std::fclose(sink);
        if (watch->status != 0)
            state.SkipWithError("download failed");
        report(state, std::chrono::duration<double>(watch->ended - watch->started).count(), cpu);
    }
    web->stop();
    web->remove_listener(watch);
}

void BM_CurlCommand(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::string url = s.server->url() + "/file/big.bin";
    for (auto _ : state) {
        // argv points into these strings, so args must stay unchanged until the spawn.
        std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", "/dev/null", url};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Times the whole process, from spawn to exit, including curl's startup and connection.
        auto begin = Clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl did not start");
            break;
        }
        int status = 0;
        rusage usage{};
        // Reaps the child and yields its usage alone, so neither this process nor the server is
        // counted.
        wait4(pid, &status, 0, &usage);
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("curl failed");
        report(state, seconds, cpu_seconds(usage));
    }
}

void BM_Sha256Alone(benchmark::State& state)
{
    // Generated outside the loop, so only hashing is timed.
    auto bytes = chunk();
    for (auto _ : state) {
        double cpu0 = self_cpu();
        auto begin = Clock::now();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (size_t i = 0; i < file_mb; ++i)
            EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
        unsigned char digest[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, digest, &n);
        EVP_MD_CTX_free(ctx);
        // Keeps the compiler from discarding the digest as unused.
        benchmark::DoNotOptimize(digest);
        report(state, std::chrono::duration<double>(Clock::now() - begin).count(), self_cpu() - cpu0);
    }
}

BENCHMARK(BM_ZTWebDownload)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlCommand)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Alone)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
