// The user's settings: the record `AppSettings` with its defaults, its file
// "velmorax.main.xml" and the avatar file "velmorax.avatar", and the values
// the core takes of them (core_settings_of), which the program's save hands
// to the core (save_app_settings). The same manager loads and saves the
// codec table (codec_table.h).
//
// The settings file and the avatar file of one save belong together. A save
// first writes both into one pending file (".velmorax.main.xml.pending"
// beside the settings file), then the avatar, then the settings file, and
// removes the pending file last; a load that finds a pending file finishes
// that save before it reads. A process killed anywhere in a save thus
// leaves the pair of the save before or of that save, never one of each.
//
// A settings or codec file that the load refuses (empty, not a well-formed
// document, or larger than settings_file_max), an avatar larger than
// settings_avatar_max, and anything but a regular file in the place of one
// of them (a FIFO, a folder, a symbolic link) are kept aside under the name
// of the file followed by ".damaged-<UTC time>" or ".oversized-<UTC time>",
// so that the next save does not destroy them, and the user hears where
// (settings_trouble::damaged). The avatar has a file of its own: a settings
// file that cannot be used costs the settings, never the avatar.
//
// A file that exists but cannot be read (another user's, left by a run as
// root; an I/O error) is neither kept aside nor saved over: the load gives
// the defaults, and every save refuses until the file can be read again, so
// that the settings come back whole once its owner or mode is mended. The
// user hears of it, and of a save that fails, once a run (settings_trouble).
//
// All on the GUI thread; only the creation of the manager is guarded.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "deam_host.h"
#include "services/core_settings.h"
#include "settings/storage.h"
#include "settings/values.h"
#include "settings/xml_reader.h"

class AppCodecsSettings;

// The largest avatar kept: the largest picture a node may publish.
inline constexpr size_t settings_avatar_max = DEAM_AVATAR_MAX;

// Element names of the main settings file.
namespace settings_keys {
inline const std::string root = "settings";
inline const std::string version = "version";
inline const std::string general = "general";
inline const std::string user_name = "user.info.name";
inline const std::string capture_mouse_pointer = "user.capture.mouse.pointer";
inline const std::string streamer = "streamer";
inline const std::string audio_device = "audio.device";
inline const std::string video_device = "video.device";
inline const std::string video_resolution = "video.resolution";
inline const std::string video_resolution_profile = "video.resolution.profile";
inline const std::string bitrate_policy = "bitrate.policy";
inline const std::string screencast_token = "video.screencast.token";
inline const std::string viewer = "viewer";
inline const std::string playback_delay = "playback.delay";
inline const std::string video_ontop = "video.ontop";
inline const std::string video_decoder = "video.decoder";
inline const std::string video_brightness = "video.brightness";
inline const std::string video_contrast = "video.contrast";
inline const std::string video_saturation = "video.saturation";
inline const std::string video_hue = "video.hue";
inline const std::string codecs_root = "codecs";
} // namespace settings_keys

// Seventeen shared value objects; a copy shares them. Where each setting
// stands in the settings file and its default are in one table
// (settings_manager.cpp), which reading, writing and the defaults follow.
class AppSettings {
public:
    // Every field at its default: no avatar bytes, the others as the table
    // says.
    AppSettings();

    std::shared_ptr<ZTXMLNumberObject> version;
    std::shared_ptr<ZTXMLDataObject> avatar; // a file of its own
    std::shared_ptr<ZTXMLStringObject> user_name;
    std::shared_ptr<ZTXMLBooleanObject> capture_mouse_pointer;
    std::shared_ptr<ZTXMLUUIDObject> audio_device;
    std::shared_ptr<ZTXMLUUIDObject> video_device;
    std::shared_ptr<ZTXMLResolutionObject> video_resolution; // 0x0@0 Hz: automatic
    std::shared_ptr<ZTXMLResolutionProfileObject> video_resolution_profile;
    std::shared_ptr<ZTXMLBitratePolicyObject> bitrate_policy;
    std::shared_ptr<ZTXMLPlaybackObject> playback_delay;
    std::shared_ptr<ZTXMLNumberObject> video_decoder;
    std::shared_ptr<ZTXMLBooleanObject> video_ontop;
    std::shared_ptr<ZTXMLNumberObject> video_brightness;
    std::shared_ptr<ZTXMLNumberObject> video_contrast;
    std::shared_ptr<ZTXMLNumberObject> video_saturation;
    std::shared_ptr<ZTXMLNumberObject> video_hue;
    // The desktop's restore token of its screen-share portal (Wayland): a
    // later start shares the same screen without asking. Empty, and so not
    // written, while there is none: files without it are what they were.
    std::shared_ptr<ZTXMLStringObject> screencast_token;
};

// What kept the settings from their files this run, for the user to hear
// of once.
enum class settings_trouble {
    none,
    unreadable,    // a file of the settings exists and cannot be read
    shared_folder, // others can write into the folder: nothing is written there
    not_saved,     // a save failed (a read-only folder, another user's, a folder in a file's place)
    damaged,       // a file the load refused is kept aside (trouble_copy; empty when it could not be)
};

class AppSettingsManager : public std::enable_shared_from_this<AppSettingsManager> {
public:
    static std::shared_ptr<AppSettingsManager> instance();
    virtual ~AppSettingsManager() = default;

    // Raised by a load that found no settings file, an empty or a damaged
    // one (not by one that exists and cannot be read); lowered by the main
    // window after its first-run notices.
    bool first_run = false;

    // The first trouble of the run, the file or folder it concerns
    // (trouble_path) and, for a damaged file, the name it was kept aside
    // under (trouble_copy). trouble_told is raised by whoever told the user.
    settings_trouble trouble = settings_trouble::none;
    std::string trouble_path;
    std::string trouble_copy;
    bool trouble_told = false;
    // Called when the first trouble is recorded, if set (the main window
    // sets it to tell the user).
    std::function<void()> on_trouble;
    // Records the trouble unless one is recorded already.
    void report_trouble(settings_trouble kind, const std::string& path, const std::string& copy = {});

    // The settings of the file, the others at their defaults, the avatar
    // from its file; a display name that is not a valid name text reads as
    // none. The core's record is not touched. First removes what killed
    // saves left and finishes a save that was cut short. A settings file
    // that cannot be read whole (missing, empty, damaged, too large) gives
    // all defaults but the avatar and raises first_run; an empty, damaged
    // or too large one is kept aside and reported
    // (settings_trouble::damaged). One that exists and cannot be read
    // gives the same, without first_run, and is reported
    // (settings_trouble::unreadable). The avatar is read
    // whatever became of the settings file, so that the save after it
    // writes the avatar back: a missing or unreadable avatar file (reported
    // too) gives no bytes; one that is too large or not a regular file too,
    // and is kept aside.
    std::shared_ptr<AppSettings> load_settings(IZTStorage& storage, const ZTAppPath& paths);

    // Writes the avatar file and the settings file as one pair, with an
    // invalid display name emptied in the record given too; the core's
    // record is not touched (save_app_settings hands the values to it).
    //   0   both written
    //   1   no document came about (ZTXMLManager::write_document); nothing
    //       written
    //  -1   an avatar larger than settings_avatar_max (nothing done), the
    //       settings channel is closed, or a file could not be written: the
    //       files keep the pair of the last save
    //  -2   the settings or the avatar file exists and cannot be read:
    //       nothing written, so that it is not lost
    int save_settings(IZTStorage& storage, const ZTAppPath& paths, std::shared_ptr<AppSettings> settings);

    // The codec table (codec_table.cpp). save_codecs applies the table to
    // ZTConfig only after a written file, and answers -2 without a write
    // when the file exists and cannot be read; load_codecs applies what it
    // read, and gives the default table, ZTConfig untouched, without a file
    // (an unreadable one is reported).
    int save_codecs(IZTStorage& storage, const ZTAppPath& paths, std::shared_ptr<AppCodecsSettings> table);
    std::shared_ptr<AppCodecsSettings> load_codecs(IZTStorage& storage, const ZTAppPath& paths);

    // read_settings_document; a damaged or too large file is kept aside.
    static int read_document(IZTStorage& storage, const ZTPath& path, const ZTXMLKeyMap& map);

private:
    AppSettingsManager() = default;
};

// The values of settings the core takes: the display name when it is a
// valid name text, the avatar, the pointer capture, the restore token, the
// bit-rate policy (bitrate_policy_of), the capture devices, the preferred
// decoder and the playback delay in milliseconds.
core_settings core_settings_of(const AppSettings& settings);

// save_settings on the disk at the application's paths, then the settings
// applied to the core (apply_core_settings, telling the running core what
// news names): saved or not, they are what the user chose, unless the save
// refused an avatar larger than settings_avatar_max. The save's result,
// which the caller shows the user when it is not 0 (the settings were not
// kept). A failure is logged and reported to the manager (report_trouble)
// with the file it cannot read or the folder it cannot write into.
[[nodiscard]] int save_app_settings(std::shared_ptr<AppSettings> settings, const core_settings_news& news = {});

// Reports a failed save of files (the first names the folder): unreadable
// with the first of them that exists and cannot be read, else shared_folder
// or not_saved with their folder.
void report_save_failure(IZTStorage& storage, std::initializer_list<ZTPath> files);
