#include "settings/settings_manager.h"

#include <glib.h>

#include <cstring>

#include "services/runtime_config.h"
#include "settings/xml_writer.h"
#include "shell/base/text_utils.h"

namespace {

using namespace settings_keys;

std::string path_of(std::initializer_list<std::string> names)
{
    std::string path;
    for (const auto& name : names)
        path += (path.empty() ? "" : xml_words::slash) + name;
    return path;
}

// The file's key paths and the record's objects under them (all but the
// avatar).
ZTXMLKeyMap key_map(const AppSettings& s)
{
    return {
        {path_of({root, version}), s.version},
        {path_of({root, general, user_name}), s.user_name},
        {path_of({root, general, capture_mouse_pointer}), s.capture_mouse_pointer},
        {path_of({root, streamer, audio_device}), s.audio_device},
        {path_of({root, streamer, video_device}), s.video_device},
        {path_of({root, streamer, video_resolution}), s.video_resolution},
        {path_of({root, streamer, video_resolution_profile}), s.video_resolution_profile},
        {path_of({root, streamer, bitrate_policy}), s.bitrate_policy},
        {path_of({root, viewer, playback_delay}), s.playback_delay},
        {path_of({root, viewer, video_decoder}), s.video_decoder},
        {path_of({root, viewer, video_ontop}), s.video_ontop},
        {path_of({root, viewer, video_brightness}), s.video_brightness},
        {path_of({root, viewer, video_contrast}), s.video_contrast},
        {path_of({root, viewer, video_saturation}), s.video_saturation},
        {path_of({root, viewer, video_hue}), s.video_hue},
    };
}

std::shared_ptr<ZTXMLNode> section(const std::string& name,
                                   std::initializer_list<std::pair<std::string, std::shared_ptr<ZTXMLObject>>> fields)
{
    auto node = std::make_shared<ZTXMLNode>(name);
    for (const auto& [field, object] : fields)
        node->add_child(std::make_shared<ZTXMLField>(field, object->to_string()));
    return node;
}

} // namespace

AppSettings::AppSettings()
    : version(std::make_shared<ZTXMLNumberObject>(5)), avatar(std::make_shared<ZTXMLDataObject>()),
      user_name(std::make_shared<ZTXMLStringObject>()), capture_mouse_pointer(std::make_shared<ZTXMLBooleanObject>(true)),
      // The id the source registry maps to the first source; the settings
      // dialog stores and compares the same form.
      audio_device(std::make_shared<ZTXMLUUIDObject>(default_source_id)),
      video_device(std::make_shared<ZTXMLUUIDObject>(default_source_id)),
      video_resolution(std::make_shared<ZTXMLResolutionObject>()),
      video_resolution_profile(std::make_shared<ZTXMLResolutionProfileObject>(xml_words::automatic)),
      bitrate_policy(std::make_shared<ZTXMLBitratePolicyObject>(xml_words::adaptive)),
      playback_delay(std::make_shared<ZTXMLPlaybackObject>(xml_words::delay_500)),
      video_decoder(std::make_shared<ZTXMLNumberObject>(0)), video_ontop(std::make_shared<ZTXMLBooleanObject>(false)),
      video_brightness(std::make_shared<ZTXMLNumberObject>(50)), video_contrast(std::make_shared<ZTXMLNumberObject>(50)),
      video_saturation(std::make_shared<ZTXMLNumberObject>(50)), video_hue(std::make_shared<ZTXMLNumberObject>(0))
{
}

std::shared_ptr<AppSettingsManager> AppSettingsManager::instance()
{
    static std::shared_ptr<AppSettingsManager> manager(new AppSettingsManager);
    return manager;
}

int AppSettingsManager::read_document(IZTStorage& storage, const ZTPath& path, const ZTXMLKeyMap& map)
{
    return read_settings_document(storage, path, map);
}

std::shared_ptr<AppSettings> AppSettingsManager::load_settings(IZTStorage& storage, const ZTAppPath& paths)
{
    auto settings = std::make_shared<AppSettings>();
    if (read_document(storage, paths.settings_file(), key_map(*settings)) != 0) {
        first_run = true;
        return std::make_shared<AppSettings>();
    }
    settings->avatar = std::make_shared<ZTXMLDataObject>(storage.read_bytes(paths.avatar_file()));
    return apply_to_node(settings);
}

int AppSettingsManager::save_settings(IZTStorage& storage, const ZTAppPath& paths,
                                      std::shared_ptr<AppSettings> settings)
{
    apply_to_node(settings);
    const AppSettings& s = *settings;
    auto document = std::make_shared<ZTXMLNode>(root);
    document->add_child(std::make_shared<ZTXMLField>(version, s.version->to_string()));
    document->add_child(section(general, {{user_name, s.user_name}, {capture_mouse_pointer, s.capture_mouse_pointer}}));
    document->add_child(section(streamer, {{audio_device, s.audio_device},
                                           {video_device, s.video_device},
                                           {video_resolution, s.video_resolution},
                                           {video_resolution_profile, s.video_resolution_profile},
                                           {bitrate_policy, s.bitrate_policy}}));
    document->add_child(section(viewer, {{playback_delay, s.playback_delay},
                                         {video_decoder, s.video_decoder},
                                         {video_ontop, s.video_ontop},
                                         {video_brightness, s.video_brightness},
                                         {video_contrast, s.video_contrast},
                                         {video_saturation, s.video_saturation},
                                         {video_hue, s.video_hue}}));
    ZTXMLNode holder;
    holder.add_child(document);
    if (storage.write_bytes(paths.avatar_file(), s.avatar->bytes()) != 0)
        g_warning("settings: the avatar file could not be written");
    return ZTXMLManager::instance()->write_document(storage, paths.settings_file(), holder);
}

std::shared_ptr<AppSettings> AppSettingsManager::apply_to_node(std::shared_ptr<AppSettings> settings)
{
    auto config = ZTConfig::instance();
    std::string name = settings->user_name->to_string();
    config->user_id.fill(0);
    if (is_valid_name_text(name))
        std::memcpy(config->user_id.data(), name.data(), name.size());
    else
        settings->user_name = std::make_shared<ZTXMLStringObject>();
    ZTBuffer avatar(settings->avatar->bytes());
    config->avatar.source = avatar.source;
    config->avatar.code = avatar.code;
    config->avatar.subtype = avatar.subtype;
    config->avatar.payload = avatar.payload;
    config->capture_pointer = settings->capture_mouse_pointer->value() ? 1 : 0;
    config->constant_bitrate = settings->bitrate_policy->to_string() == xml_words::constant ? 1 : 0;
    config->audio_source_id = settings->audio_device->raw();
    config->video_source_id = settings->video_device->raw();
    config->audio_output_id = default_source_id;
    config->video_output_id = default_source_id;
    config->decoder_index = static_cast<int32_t>(static_cast<uint32_t>(settings->video_decoder->value()));
    // The delay words are all decimal numbers.
    config->playback_delay_ms = static_cast<uint32_t>(std::stoul(settings->playback_delay->to_string()));
    return settings;
}

void save_app_settings(std::shared_ptr<AppSettings> settings)
{
    DiskIO storage;
    VelmoraAppPath paths;
    if (int r = AppSettingsManager::instance()->save_settings(storage, paths, std::move(settings)); r != 0)
        g_warning("settings: saving %s failed (%d)", paths.settings_file().c_str(), r);
}
