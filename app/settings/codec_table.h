// The codec table: for each encoder the performance evaluation tested, its
// catalogue identifier and the smallest and largest format of its passed
// tests. It lives in "velmorax.codecs.xml" and fills the encoder profiles of
// `ZTConfig`.
#pragma once

#include <memory>
#include <vector>

#include "services/evaluation.h"
#include "services/runtime_config.h"
#include "settings/containers.h"
#include "settings/settings_manager.h"

// Three shared handles; a copy shares the objects.
class AppCodecsSettings {
public:
    // Version 1, both lists empty.
    AppCodecsSettings();

    std::shared_ptr<ZTXMLNumberObject> version;
    std::shared_ptr<ZTXMLArrayObject> audio_encoders; // of ZTXMLAudioContainer, prefix "audio"
    std::shared_ptr<ZTXMLArrayObject> video_encoders; // of ZTXMLVideoContainer, prefix "video"
};

// One element per encoder with test rows, first record of an encoder
// winning, in the order of the results.
std::shared_ptr<AppCodecsSettings> results_to_codecs_settings(const std::vector<ZTEvaluateResults>& results);

// The profile of an element; all zero when an entry is missing.
ZTAudioEncoderProfile audio_encoder_profile_from_container(const ZTXMLAudioContainer& container);
ZTVideoEncoderProfile video_encoder_profile_from_container(const ZTXMLVideoContainer& container);

// The profiles of the table's elements, in list order, replacing what the
// two lists held.
void codecs_settings_rows(const AppCodecsSettings& table, std::vector<ZTAudioEncoderProfile>& audio,
                          std::vector<ZTVideoEncoderProfile>& video);

// Replaces ZTConfig's two profile lists by the table's elements.
std::shared_ptr<AppCodecsSettings> apply_codecs_settings(std::shared_ptr<AppCodecsSettings> table);

// save_codecs on the disk at the application's paths: its result, which the
// caller shows the user when it is not 0. A failure is logged and reported
// to the settings manager (report_save_failure).
[[nodiscard]] int save_codecs_settings(std::shared_ptr<AppCodecsSettings> table);
