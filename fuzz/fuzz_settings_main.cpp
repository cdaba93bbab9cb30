// links: appsettings
// The main settings file as the user's disk may hold it, damaged or written
// by hand: a load must never end the program; a file that does not load
// whole is a first run and is kept aside, byte for byte, while one that
// loads stays where it is; whatever a load gives saves and loads back the
// same; and the avatar beside the file comes through the load and the save
// untouched, whatever the file holds.
#include <cstdint>
#include <cstdlib>

#include <glib.h>

#include "runtime/netruntime.h"
#include "settings/settings_manager.h"
#include "settings/tests/memory_storage.h"
#include "settings_channel.h"

namespace {

std::vector<std::string> texts(const AppSettings& s)
{
    std::vector<std::string> out;
    for (const ZTXMLObject* o : std::initializer_list<const ZTXMLObject*>{
             s.version.get(), s.user_name.get(), s.capture_mouse_pointer.get(), s.audio_device.get(),
             s.video_device.get(), s.video_resolution.get(), s.video_resolution_profile.get(),
             s.bitrate_policy.get(), s.playback_delay.get(), s.video_decoder.get(), s.video_ontop.get(),
             s.video_brightness.get(), s.video_contrast.get(), s.video_saturation.get(), s.video_hue.get()})
        out.push_back(o->to_string());
    return out;
}

bool start()
{
    if (netruntime_init(0) != 0 || settings_channel_create() != 0)
        return false;
    std::atexit([] {
        settings_channel_destroy();
        netruntime_term();
    });
    return true;
}

} // namespace

// Skipped entries are logged; thousands of lines a second would only slow
// the search.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = start();
    if (!ready)
        std::abort();
    MemoryStorage storage;
    MemoryPaths paths;
    storage.files[paths.settings_file()] = std::vector<uint8_t>(data, data + size);
    const std::vector<uint8_t> avatar = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    storage.files[paths.avatar_file()] = avatar;
    auto manager = AppSettingsManager::instance();
    manager->first_run = false;
    auto settings = manager->load_settings(storage, paths);
    const std::vector<uint8_t> bytes(data, data + size);
    bool kept_aside = false;
    for (const auto& [name, held] : storage.files)
        kept_aside = kept_aside || (name.rfind(paths.settings_file() + ".", 0) == 0 && held == bytes);
    bool in_place = storage.files.count(paths.settings_file()) != 0;
    if (manager->first_run ? size != 0 && (!kept_aside || in_place) : !in_place)
        std::abort();
    if (settings->avatar->bytes() != avatar)
        std::abort();
    if (manager->save_settings(storage, paths, settings) != 0 || storage.files[paths.avatar_file()] != avatar)
        std::abort();
    auto again = manager->load_settings(storage, paths);
    if (texts(*again) != texts(*settings))
        std::abort();
    return 0;
}
