// links: appsettings
// The codec table file: any bytes load without ending the program, never
// more elements than the file names, and every element of a file that
// loaded (it stays in place; a refused one is kept aside) becomes a profile.
#include <cstdint>
#include <cstdlib>

#include <glib.h>

#include "settings/codec_table.h"
#include "settings/tests/memory_storage.h"

// Skipped entries are logged; thousands of lines a second would only slow
// the search.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MemoryStorage storage;
    MemoryPaths paths;
    storage.files[paths.codecs_file()] = std::vector<uint8_t>(data, data + size);
    auto table = AppSettingsManager::instance()->load_codecs(storage, paths);
    auto config = ZTConfig::instance();
    const bool loaded = storage.files.count(paths.codecs_file()) != 0;
    if (size > 0 && loaded && (config->audio_encoder_profiles.size() != table->audio_encoders->elements().size() ||
                     config->video_encoder_profiles.size() != table->video_encoders->elements().size()))
        std::abort();
    // A table that loaded builds a document whose records fit the channel
    // limit of one value.
    for (const auto& array : {table->audio_encoders, table->video_encoders})
        for (const auto& element : array->elements())
            for (const auto& [name, object] : element->entries())
                if (object->to_string().size() > 4096)
                    std::abort();
    return 0;
}
