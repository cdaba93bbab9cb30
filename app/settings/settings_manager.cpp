#include "settings/settings_manager.h"

#include <glib.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "services/runtime_config.h"
#include "settings/platform/files.h"
#include "settings/xml_writer.h"
#include "base/text_utils.h"

namespace {

using namespace settings_keys;

// One setting of the main file: the section it is written in (the root
// for none), its element, its object in the record, and how the record
// gets its default.
struct setting_row {
    const std::string* section;
    const std::string* element;
    std::function<std::shared_ptr<ZTXMLObject>(const AppSettings&)> object;
    std::function<void(AppSettings&)> set_default;
};

template <class Object, class Value>
setting_row row(const std::string* section, const std::string& element, std::shared_ptr<Object> AppSettings::*member,
                Value value)
{
    return {section, &element, [member](const AppSettings& s) -> std::shared_ptr<ZTXMLObject> { return s.*member; },
            [member, value](AppSettings& s) { s.*member = std::make_shared<Object>(value); }};
}

// Every setting of the main file (all but the avatar, which has a file of
// its own), in the order they are written: a section's settings follow one
// another. A setting whose text is empty is left out of the file.
const std::vector<setting_row>& settings_table()
{
    static const std::vector<setting_row> table = {
        row(nullptr, version, &AppSettings::version, 5),
        row(&general, user_name, &AppSettings::user_name, std::string()),
        row(&general, capture_mouse_pointer, &AppSettings::capture_mouse_pointer, true),
        // The id the source registry maps to the first source; the settings
        // dialog stores and compares the same form.
        row(&streamer, audio_device, &AppSettings::audio_device, default_source_id),
        row(&streamer, video_device, &AppSettings::video_device, default_source_id),
        row(&streamer, video_resolution, &AppSettings::video_resolution, netvideo_mode{}),
        row(&streamer, video_resolution_profile, &AppSettings::video_resolution_profile, xml_words::automatic),
        row(&streamer, bitrate_policy, &AppSettings::bitrate_policy, xml_words::adaptive),
        row(&streamer, screencast_token, &AppSettings::screencast_token, std::string()),
        row(&viewer, playback_delay, &AppSettings::playback_delay, xml_words::delay_500),
        row(&viewer, video_decoder, &AppSettings::video_decoder, 0),
        row(&viewer, video_ontop, &AppSettings::video_ontop, false),
        row(&viewer, video_brightness, &AppSettings::video_brightness, 50),
        row(&viewer, video_contrast, &AppSettings::video_contrast, 50),
        row(&viewer, video_saturation, &AppSettings::video_saturation, 50),
        row(&viewer, video_hue, &AppSettings::video_hue, 0),
    };
    return table;
}

// The file's key paths and the record's objects under them.
ZTXMLKeyMap key_map(const AppSettings& s)
{
    ZTXMLKeyMap map;
    for (const setting_row& r : settings_table())
        map[root + xml_words::slash + (r.section ? *r.section + xml_words::slash : std::string()) + *r.element] =
            r.object(s);
    return map;
}

// The document of a record: the root element with each setting in its
// section.
std::shared_ptr<ZTXMLNode> settings_document(const AppSettings& s)
{
    auto document = std::make_shared<ZTXMLNode>(root);
    std::shared_ptr<ZTXMLNode> section;
    for (const setting_row& r : settings_table()) {
        auto field = std::make_shared<ZTXMLField>(*r.element, r.object(s)->to_string());
        if (!r.section) {
            document->add_child(field);
            continue;
        }
        if (!section || section->name != *r.section) {
            section = std::make_shared<ZTXMLNode>(*r.section);
            document->add_child(section);
        }
        section->add_child(field);
    }
    return document;
}

// The pending save file: beside the settings file, hidden.
ZTPath pending_save_file(const ZTAppPath& paths)
{
    ZTPath settings = paths.settings_file();
    size_t name = settings.rfind('/') + 1; // 0 without a folder
    return settings.substr(0, name) + "." + settings.substr(name) + ".pending";
}

// The pending save file's bytes: this line, the settings text's and the
// avatar's byte counts (32 bits each, little-endian), the text, the avatar.
// It exists only between the steps of one save and is read by this program
// alone.
constexpr char pending_magic[] = "velmorax-save 1\n";
constexpr size_t pending_head = sizeof pending_magic - 1 + 8;

struct saved_pair {
    std::string text;
    std::vector<uint8_t> avatar;
};

void put_u32(std::vector<uint8_t>& out, size_t n)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<uint8_t>(n >> shift));
}

size_t get_u32(const uint8_t* in)
{
    return size_t{in[0]} | size_t{in[1]} << 8 | size_t{in[2]} << 16 | size_t{in[3]} << 24;
}

std::vector<uint8_t> encode_pending(const saved_pair& pair)
{
    std::vector<uint8_t> out(pending_magic, pending_magic + sizeof pending_magic - 1);
    put_u32(out, pair.text.size());
    put_u32(out, pair.avatar.size());
    out.insert(out.end(), pair.text.begin(), pair.text.end());
    out.insert(out.end(), pair.avatar.begin(), pair.avatar.end());
    return out;
}

std::optional<saved_pair> decode_pending(const std::vector<uint8_t>& bytes)
{
    constexpr size_t magic_size = sizeof pending_magic - 1;
    if (bytes.size() < pending_head || std::memcmp(bytes.data(), pending_magic, magic_size) != 0)
        return std::nullopt;
    size_t text = get_u32(bytes.data() + magic_size), avatar = get_u32(bytes.data() + magic_size + 4);
    if (text > settings_file_max || avatar > settings_avatar_max || bytes.size() != pending_head + text + avatar)
        return std::nullopt;
    auto at = bytes.begin() + pending_head;
    return saved_pair{std::string(at, at + text), std::vector<uint8_t>(at + text, bytes.end())};
}

// Moves a file the load refuses out of the way of the next save, to the
// first free name of path "." reason "-<UTC time>" with "-2", "-3" ...
// after it, and reports where it went.
void keep_aside(IZTStorage& storage, const ZTPath& path, const char* reason)
{
    const auto manager = AppSettingsManager::instance();
    GDateTime* now = g_date_time_new_now_utc();
    gchar* stamp = g_date_time_format(now, "%Y%m%dT%H%M%SZ");
    const std::string aside = path + "." + reason + "-" + (stamp ? stamp : "0");
    g_free(stamp);
    g_date_time_unref(now);
    for (int i = 1; i <= 100; ++i) {
        std::string name = i == 1 ? aside : aside + "-" + std::to_string(i);
        if (storage.rename_to_new(path, name) == 0) {
            g_warning("settings: %s is %s and not used; it is kept as %s", path.c_str(), reason, name.c_str());
            manager->report_trouble(settings_trouble::damaged, path, name);
            return;
        }
    }
    g_warning("settings: %s is %s and not used; it could not be kept aside", path.c_str(), reason);
    manager->report_trouble(settings_trouble::damaged, path);
}

// The avatar file's bytes; none when it is missing, unreadable (reported),
// too large or not a regular file (both kept aside).
std::vector<uint8_t> read_avatar(IZTStorage& storage, const ZTPath& path)
{
    std::vector<uint8_t> bytes;
    switch (storage.read_bytes_within(path, settings_avatar_max, bytes)) {
    case storage_read_too_large:
        keep_aside(storage, path, "oversized");
        break;
    case storage_read_not_regular:
        keep_aside(storage, path, "damaged");
        break;
    case storage_read_unreadable:
        g_warning("settings: %s cannot be read; no avatar", path.c_str());
        AppSettingsManager::instance()->report_trouble(settings_trouble::unreadable, path);
        break;
    }
    return bytes;
}

// The first of paths that exists and cannot be read, or "".
ZTPath unreadable_among(IZTStorage& storage, std::initializer_list<ZTPath> paths)
{
    for (const ZTPath& path : paths) {
        std::vector<uint8_t> bytes;
        if (storage.read_bytes_within(path, settings_file_max, bytes) == storage_read_unreadable)
            return path;
    }
    return {};
}

// Writes the avatar, then the settings file: 0, or -1 after the first
// write that failed.
int write_pair(IZTStorage& storage, const ZTAppPath& paths, const saved_pair& pair)
{
    if (storage.write_bytes(paths.avatar_file(), pair.avatar) != 0)
        return -1;
    return storage.write_text(paths.settings_file(), pair.text) == 0 ? 0 : -1;
}

// Finishes a save that a pending file records. The pair when its files
// still cannot be written (the pending file stays: that pair is the
// settings), else nothing.
std::optional<saved_pair> finish_pending_save(IZTStorage& storage, const ZTAppPath& paths)
{
    const ZTPath pending = pending_save_file(paths);
    std::vector<uint8_t> bytes;
    int r = storage.read_bytes_within(pending, pending_head + settings_file_max + settings_avatar_max, bytes);
    if (r == storage_read_missing)
        return std::nullopt;
    std::optional<saved_pair> pair = decode_pending(bytes);
    if (!pair) {
        // A save writes it whole or not at all: this one came from
        // elsewhere.
        keep_aside(storage, pending, "damaged");
        return std::nullopt;
    }
    if (write_pair(storage, paths, *pair) != 0) {
        g_warning("settings: the last save cannot be finished; its settings are read from %s", pending.c_str());
        return pair;
    }
    storage.remove(pending);
    return std::nullopt;
}

// A display name that is not a valid name text is none: the program's
// start names the node by the host's label instead.
void drop_invalid_name(AppSettings& settings)
{
    if (!is_valid_name_text(settings.user_name->to_string()))
        settings.user_name = std::make_shared<ZTXMLStringObject>();
}

} // namespace

AppSettings::AppSettings() : avatar(std::make_shared<ZTXMLDataObject>())
{
    for (const setting_row& r : settings_table())
        r.set_default(*this);
}

std::shared_ptr<AppSettingsManager> AppSettingsManager::instance()
{
    static std::shared_ptr<AppSettingsManager> manager(new AppSettingsManager);
    return manager;
}

int AppSettingsManager::read_document(IZTStorage& storage, const ZTPath& path, const ZTXMLKeyMap& map)
{
    int r = read_settings_document(storage, path, map);
    if (r == settings_read_unreadable) {
        g_warning("settings: %s cannot be read; the defaults are used and it is not saved over", path.c_str());
        instance()->report_trouble(settings_trouble::unreadable, path);
    } else if (r == settings_read_damaged)
        keep_aside(storage, path, "damaged");
    else if (r == settings_read_too_large)
        keep_aside(storage, path, "oversized");
    return r;
}

std::shared_ptr<AppSettings> AppSettingsManager::load_settings(IZTStorage& storage, const ZTAppPath& paths)
{
    for (const ZTPath& path : {paths.settings_file(), paths.avatar_file(), pending_save_file(paths)})
        storage.remove_leftovers(path);
    auto settings = std::make_shared<AppSettings>();
    int r = 0;
    std::vector<uint8_t> avatar;
    if (std::optional<saved_pair> pending = finish_pending_save(storage, paths)) {
        r = read_settings_text(pending->text, key_map(*settings));
        avatar = std::move(pending->avatar);
    } else {
        r = read_document(storage, paths.settings_file(), key_map(*settings));
        // Whatever became of the settings file, the avatar in its own file
        // is the user's: the save that follows writes it back, not none.
        avatar = read_avatar(storage, paths.avatar_file());
    }
    if (r != settings_read_ok) {
        // A file that cannot be read is there all the same: this is no
        // first run, and nothing is saved over it.
        if (r != settings_read_unreadable)
            first_run = true;
        // Nothing of a file read only in part.
        settings = std::make_shared<AppSettings>();
    } else
        drop_invalid_name(*settings);
    settings->avatar = std::make_shared<ZTXMLDataObject>(std::move(avatar));
    return settings;
}

int AppSettingsManager::save_settings(IZTStorage& storage, const ZTAppPath& paths,
                                      std::shared_ptr<AppSettings> settings)
{
    // An avatar the next load would refuse is never written.
    if (settings->avatar->bytes().size() > settings_avatar_max) {
        g_warning("settings: an avatar of %zu bytes is larger than %zu; nothing saved",
                  settings->avatar->bytes().size(), settings_avatar_max);
        return -1;
    }
    drop_invalid_name(*settings);
    const AppSettings& s = *settings;
    const auto document = settings_document(s);
    ZTXMLNode holder;
    holder.add_child(document);
    saved_pair pair{{}, s.avatar->bytes()};
    if (int r = ZTXMLManager::instance()->render_document(holder, pair.text); r != 0)
        return r;

    // A file of the pair that cannot be read is not replaced: it may be
    // the user's settings of a run under another account.
    if (const ZTPath unreadable = unreadable_among(storage, {paths.settings_file(), paths.avatar_file()});
        !unreadable.empty()) {
        g_warning("settings: %s cannot be read; nothing saved over it", unreadable.c_str());
        return -2;
    }

    // The avatar of the last save, to go back to should the settings file
    // fail after the avatar was written.
    std::vector<uint8_t> last_avatar;
    bool can_undo = storage.read_bytes_within(paths.avatar_file(), settings_avatar_max, last_avatar) != storage_read_too_large;
    const ZTPath pending = pending_save_file(paths);
    if (storage.write_bytes(pending, encode_pending(pair)) != 0)
        return -1;
    if (storage.write_bytes(paths.avatar_file(), pair.avatar) != 0) {
        storage.remove(pending);
        return -1;
    }
    if (storage.write_text(paths.settings_file(), pair.text) != 0) {
        // Back to the last save's pair. When even that fails, the pending
        // file stays and the next load finishes this save.
        if (can_undo && storage.write_bytes(paths.avatar_file(), last_avatar) == 0)
            storage.remove(pending);
        return -1;
    }
    storage.remove(pending);
    return 0;
}

core_settings core_settings_of(const AppSettings& settings)
{
    core_settings values;
    const std::string name = settings.user_name->to_string();
    if (is_valid_name_text(name))
        std::memcpy(values.user_id.data(), name.data(), name.size());
    values.avatar = settings.avatar->bytes();
    values.capture_pointer = settings.capture_mouse_pointer->value();
    values.screencast_token = settings.screencast_token->to_string();
    values.bitrate_policy = bitrate_policy_of(settings.bitrate_policy->to_string());
    values.audio_source_id = settings.audio_device->raw();
    values.video_source_id = settings.video_device->raw();
    values.video_decoder_index = static_cast<int32_t>(static_cast<uint32_t>(settings.video_decoder->value()));
    // The delay words are all decimal numbers.
    values.playback_delay_ms = static_cast<uint32_t>(std::stoul(settings.playback_delay->to_string()));
    return values;
}

void AppSettingsManager::report_trouble(settings_trouble kind, const std::string& path, const std::string& copy)
{
    if (trouble != settings_trouble::none || kind == settings_trouble::none)
        return;
    trouble = kind;
    trouble_path = path;
    trouble_copy = copy;
    if (on_trouble)
        on_trouble();
}

void report_save_failure(IZTStorage& storage, std::initializer_list<ZTPath> files)
{
    const auto manager = AppSettingsManager::instance();
    if (const ZTPath unreadable = unreadable_among(storage, files); !unreadable.empty()) {
        manager->report_trouble(settings_trouble::unreadable, unreadable);
        return;
    }
    const ZTPath file = *files.begin();
    const std::string folder = file.substr(0, file.rfind('/'));
    manager->report_trouble(folder_open_to_others(folder) ? settings_trouble::shared_folder : settings_trouble::not_saved,
                            folder);
}

int save_app_settings(std::shared_ptr<AppSettings> settings, const core_settings_news& news)
{
    DiskIO storage;
    VelmoraAppPath paths;
    int r = AppSettingsManager::instance()->save_settings(storage, paths, settings);
    // The avatar a node may not publish is the one value the save refuses
    // before it looks at the files.
    if (settings->avatar->bytes().size() <= settings_avatar_max)
        apply_core_settings(*ZTConfig::instance(), core_settings_of(*settings), news);
    if (r != 0) {
        g_warning("settings: saving %s failed (%d)", paths.settings_file().c_str(), r);
        report_save_failure(storage, {paths.settings_file(), paths.avatar_file()});
    }
    return r;
}
