// links: windows
// One change of a picture slider in the picture adjustment window, 100
// changes per row, on the GUI thread, with the settings folder on tmpfs
// (/dev/shm) or on the work disk (a folder in the current directory):
//   change_and_save   the slider moves: label, engine call (0x5438 through
//                     the engine control signal of a running daemon host,
//                     answered by a recording handler)
//                     and the settings file saved at once, as each change
//                     did before stores were held back
//   change            the slider moves: label and engine call; the store
//                     waits for the slider's release or 250 ms of rest
//   save              the settings saved alone (save_app_settings of a
//                     loaded record), for reference
// A GUI frame is 16 ms: a change that costs more stutters a drag.
// Runs on $DISPLAY, or on an Xvfb of its own (1280x800) when there is none.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "deam_host.h"
#include "gtk_bench.h"
#include "own_xvfb.h"
#include "runtime/netblob.h"
#include "runtime/netruntime.h"
#include "services/properties.h"
#include "settings/settings_manager.h"
#include "settings/storage.h"
#include "services/tests/test_engine.h"
#include "base/text_utils.h"
#include "window/window_factory.h"
#include "windows/bcsh_window.h"

namespace {

Glib::RefPtr<ZUApplication> bench_app;
std::string folders[2];  // tmpfs, work disk

// Points the application's settings folder at folder.
void use_folder(const std::string& folder)
{
    const std::u16string wide = utf8_to_wide(folder);
    property_set_int("fs.path.encoding", 9, 2);
    netblob_put(netruntime_blobs_replace(), "fs.path", 9, 0, wide.data(), wide.size() * 2);
}

std::string make_folder(const std::string& pattern)
{
    std::string name = pattern;
    const char* made = mkdtemp(name.data());
    return made ? std::string(made) : std::string();
}

void run_changes(benchmark::State& state, bool save)
{
    use_folder(folders[state.range(0)]);
    const auto window = open_window<BCSHWindow>(bench_app, {});
    if (!window) {
        state.SkipWithError("no picture window");
        return;
    }
    const auto adjustment = window->adjustment(picture_contrast);
    int value = 0;
    for (auto _ : state) {
        value = (value + 1) % 101;
        adjustment->set_value(value);
        if (save && window->store_pending() != 0) {
            state.SkipWithError("the save failed");
            break;
        }
    }
    window->hide();
}

void ChangeAndSave(benchmark::State& state) { run_changes(state, true); }
void Change(benchmark::State& state) { run_changes(state, false); }

void Save(benchmark::State& state)
{
    use_folder(folders[state.range(0)]);
    DiskIO disk;
    VelmoraAppPath paths;
    const auto settings = AppSettingsManager::instance()->load_settings(disk, paths);
    for (auto _ : state) {
        if (save_app_settings(settings) != 0) {
            state.SkipWithError("the save failed");
            break;
        }
    }
}

BENCHMARK(ChangeAndSave)->Name("change_and_save")->ArgName("disk")->Arg(0)->Arg(1)->Iterations(100)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Change)->Name("change")->ArgName("disk")->Arg(0)->Arg(1)->Iterations(100)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Save)->Name("save")->ArgName("disk")->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    folders[0] = make_folder("/dev/shm/velmora-bench-XXXXXX");
    folders[1] = make_folder(std::filesystem::current_path().string() + "/velmora-bench-XXXXXX");
    if (folders[0].empty() || folders[1].empty()) {
        std::fprintf(stderr, "bench_picture_slider: no settings folders\n");
        return 1;
    }
    const pid_t xvfb = xvfb_unless_display("bench_picture_slider");
    int result = 1;
    if (xvfb >= 0) {
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        if (deam_start(0) < 0) {
            std::fprintf(stderr, "bench_picture_slider: the daemon host did not start\n");
        } else {
            core_rig::TestEngine engine;
            gtk_bench::run_in_application(bench_app, &argc, argv);
            deam_host* host = deam_host_current.load();
            deam_stop(&host);
            result = 0;
        }
        stop_xvfb(xvfb);
    }
    for (const auto& folder : folders) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return result;
}
