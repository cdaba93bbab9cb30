// links: windows
// A 256 MB update package over HTTPS from a local server, downloaded by the
// update dialog (Yes in its new-version state until it shows the package as
// downloaded: every progress report posted to the GUI thread and shown,
// the reply's hash compared) beside ZTWeb alone into a file in the same
// folder. MB/s from the first progress report to the end (the client's
// 3 s pause before a request is left out) and progress_per_s, the progress
// reports per second (for the dialog, each one a main-loop slot that updates
// its label and bar). Runs in a private namespace with only loopback (see
// https_rig.h), so it needs root, on $DISPLAY or an Xvfb of its own.
#include <benchmark/benchmark.h>

#include <glibmm/main.h>

#include <atomic>

#include "own_xvfb.h"
#include "services/tests/https_rig.h"
#include "settings/storage.h"
#include "window/application.h"
#include "window/window_factory.h"
#include "windows/update_dialog.h"

namespace {

using namespace webtest;

constexpr size_t file_mb = 256;

// Counts the client's progress reports and notes the first one.
struct Counter : IZTWeb {
    std::atomic<uint64_t> reports{0};
    std::atomic<int64_t> first_ns{0};
    std::mutex mutex;
    std::condition_variable done;
    int32_t status = -2;
    Clock::time_point ended{};
    void web_progress(uint64_t, uint64_t) override
    {
        if (reports++ == 0)
            first_ns = Clock::now().time_since_epoch().count();
    }
    void web_reply(const Response& r) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        status = r.status;
        ended = Clock::now();
        done.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports = 0;
        first_ns = 0;
        status = -2;
    }
    Clock::time_point first() const { return Clock::time_point(Clock::duration(first_ns.load())); }
};

struct Setup {
    std::filesystem::path dir;
    std::unique_ptr<Server> server;
    std::string error;
    std::string digest;
    pid_t xvfb = -1;
    Glib::RefPtr<ZUApplication> app;

    Setup()
    {
        error = prepare_certificates(dir);
        if (!error.empty())
            return;
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        std::vector<char> chunk(1 << 20);
        uint32_t x = 2463534242u;
        for (auto& c : chunk) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        std::ofstream out(dir / "package.deb", std::ios::binary);
        for (size_t i = 0; i < file_mb; ++i) {
            out.write(chunk.data(), std::streamsize(chunk.size()));
            EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
        }
        out.close();
        unsigned char d[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, d, &n);
        EVP_MD_CTX_free(ctx);
        digest = bytes_to_hex(d, 32);
        server = std::make_unique<Server>(dir, "trusted", "bench");
        if (!getenv("DISPLAY"))
            xvfb = start_xvfb();
        app = ZUApplication::create("net.velmora.benchupdate", Gio::APPLICATION_NON_UNIQUE);
        app->register_application();
    }
    ~Setup()
    {
        app.reset();
        server.reset();
        stop_xvfb(xvfb);
        remove_certificates(dir);
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void report(benchmark::State& state, double seconds, uint64_t reports)
{
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = file_mb / seconds;
    state.counters["progress_per_s"] = reports / seconds;
}

// One benchmark's client: the shared server (or the benchmark skipped with
// the reason it has none), the client started with a counter listening, and
// stopped again at the end.
struct Client {
    explicit Client(benchmark::State& state) : s(setup())
    {
        if (!s.error.empty()) {
            state.SkipWithError(s.error.c_str());
            return;
        }
        web->add_listener(counter);
        web->start();
        started = true;
    }
    ~Client()
    {
        if (!started)
            return;
        web->stop();
        web->remove_listener(counter);
    }

    Setup& s;
    decltype(ZTWeb::instance()) web = ZTWeb::instance();
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    bool started = false;
};

void BM_ZTWebAlone(benchmark::State& state)
{
    Client client(state);
    if (!client.started)
        return;
    Setup& s = client.s;
    const auto& web = client.web;
    const auto& counter = client.counter;
    const std::string path = VelmoraAppPath().file_path("alone", "deb");
    for (auto _ : state) {
        counter->reset();
        FILE* file = std::fopen(path.c_str(), "wb+");
        web->request(ZTWeb::kind_download, file, s.server->url() + "/file/package.deb", "", "", "", "", "bench", "1",
                     "", "", "", "");
        std::unique_lock<std::mutex> lock(counter->mutex);
        counter->done.wait(lock, [&] { return counter->status != -2; });
        std::fclose(file);
        if (counter->status != 0)
            state.SkipWithError("download failed");
        report(state, std::chrono::duration<double>(counter->ended - counter->first()).count(), counter->reports);
    }
    std::filesystem::remove(path);
}

void BM_UpdateDialog(benchmark::State& state)
{
    Client client(state);
    if (!client.started)
        return;
    Setup& s = client.s;
    const auto& counter = client.counter;
    IZTWeb::Response offer;
    offer.kind = ZTWeb::kind_manifest;
    offer.status = 0;
    offer.response_code = 200;
    offer.body = R"({"version":1,"subject":[{"os":"Linux","cpu":"AMD64","product":"net.velmorax","method":"link",)"
                 R"("url":")" +
                 s.server->url() + R"(/file/package.deb","sha256":")" + s.digest +
                 R"(","type":"deb","major":7,"minor":1}]})";
    for (auto _ : state) {
        counter->reset();
        int final_state = 0;
        Clock::time_point downloaded{};
        // Yes once shown, then watch for the downloaded state.
        Glib::signal_timeout().connect(
            [&] {
                const auto d = s.app->find_window<UpdateDialog>(WindowKey{});
                if (!d || !d->get_visible())
                    return true;
                if (d->state == UpdateDialog::state_new_version) {
                    d->update_button->clicked();
                    return true;
                }
                if (d->state == UpdateDialog::state_downloading)
                    return true;
                downloaded = Clock::now();
                final_state = d->state;
                d->response(Gtk::RESPONSE_DELETE_EVENT);
                return false;
            },
            1);
        run_update_dialog(s.app, {}, offer);
        if (final_state != UpdateDialog::state_downloaded)
            state.SkipWithError("the dialog did not verify the download");
        report(state, std::chrono::duration<double>(downloaded - counter->first()).count(), counter->reports);
        delete_update_file();
    }
}

BENCHMARK(BM_ZTWebAlone)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateDialog)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
