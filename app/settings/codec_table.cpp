/*
 * Turns evaluation results into a table of encoder limits, carries that table to and from its XML
 * document and copies it into the encoder profiles of ZTConfig. results_to_codecs_settings reduces
 * the test rows of a result to a minimum and a maximum. save_codecs builds the node tree and
 * applies the table once it is written; load_codecs reads the same key paths back and applies what
 * it got. Both end in codecs_settings_rows, which converts elements to profiles by way of their
 * text.
 */
#include "settings/codec_table.h"

#include <glib.h>

#include <algorithm>

#include "services/sample_format.h"
#include "settings/xml_writer.h"

namespace {

// One overload for each value type lets walk_limits put the same question to audio formats and
// video modes.
bool incomplete(const netaudio_format& f)
{
    return !netaudio_format_valid(f);
}

bool incomplete(const netvideo_mode& m)
{
    // One bad number spoils the whole mode: 1920x1080 with the rate 60/0 is incomplete, and so is
    // a mode with all four at zero.
    for (uint32_t v : {m.width, m.height, m.rate_num, m.rate_den})
        if (v == 0 || v == 0xFFFFFFFFu)
            return true;
    return false;
}

// The limits of an encoder from its test rows, walked from the last: the
// minimum is the latest complete first value back to the last passed row,
// the maximum that row's second value (or the minimum when incomplete).
template <typename Row, typename Value>
std::pair<Value, Value> walk_limits(const std::vector<Row>& rows, Value Row::*first, Value Row::*second)
{
    Value minimum{};
    Value maximum{};
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        // A complete minimum is kept for the rest of the walk, an incomplete one is overwritten by
        // the next row. With three complete video rows of which only row 0 passed, the minimum is
        // row 2's first mode and the maximum row 0's second.
        if (incomplete(minimum))
            minimum = (*row).*first;
        if (row->passed) {
            maximum = (*row).*second;
            break;
        }
    }
    // This also covers a walk that met no passed row: both limits are then the same value.
    if (incomplete(maximum))
        maximum = minimum;
    return {minimum, maximum};
}

// The identifier text, or "" for an encoder without rows or seen before.
template <typename Codec>
std::string new_uuid(bool has_rows, const Codec& codec, int32_t index, std::vector<std::string>& seen)
{
    if (!has_rows)
        return {};
    std::string uuid = codec_entry_uuid(codec, index);
    // An identifier seen before gives "", which the caller takes as no element, so the first
    // record of an encoder stays.
    if (std::find(seen.begin(), seen.end(), uuid) != seen.end())
        return {};
    seen.push_back(uuid);
    return uuid;
}

// Shared by both kinds of profile: Object is the value class that parses the limit texts, and get
// takes the plain format or mode out of it.
template <typename Profile, typename Object, typename Container, typename Get>
Profile profile_from(const Container& container, Get get)
{
    Profile profile{};
    auto uuid = container.get(xml_words::uuid);
    auto minimum = container.get(xml_words::minimum);
    auto maximum = container.get(xml_words::maximum);
    // All three entries are checked before the first is used, so a profile is never half filled.
    if (!uuid || !minimum || !maximum)
        return profile;
    ZTXMLUUIDObject id(uuid->to_string());
    profile.uuid = id.raw();
    // The container hands out base class pointers, so each limit is parsed again from its text
    // into the concrete class that get needs.
    Object low, high;
    low.from_string(minimum->to_string());
    high.from_string(maximum->to_string());
    profile.minimum = get(low);
    profile.maximum = get(high);
    return profile;
}

// The "encoders" node of a list: encoder.<i> with the entries in name order.
std::shared_ptr<ZTXMLNode> encoders_node(const ZTXMLArrayObject& array)
{
    auto node = std::make_shared<ZTXMLNode>(array.plural_name());
    size_t i = 0;
    for (const auto& element : array.elements()) {
        // Numbers start at 0 and have no gaps, as set_by_path demands when the elements are read
        // back in order: encoder.0, then encoder.1.
        auto item = std::make_shared<ZTXMLNode>(array.singular_name() + xml_words::dot + std::to_string(i++));
        for (const auto& [name, object] : element->entries())
            item->add_child(std::make_shared<ZTXMLField>(name, object->to_string()));
        node->add_child(item);
    }
    return node;
}

} // namespace

// Each list gets an empty container as prototype, from which set_by_path makes new elements of the
// right kind.
AppCodecsSettings::AppCodecsSettings()
    : version(std::make_shared<ZTXMLNumberObject>(1)),
      audio_encoders(std::make_shared<ZTXMLArrayObject>(std::make_shared<ZTXMLAudioContainer>(), xml_words::audio)),
      video_encoders(std::make_shared<ZTXMLArrayObject>(std::make_shared<ZTXMLVideoContainer>(), xml_words::video))
{
}

std::shared_ptr<AppCodecsSettings> results_to_codecs_settings(const std::vector<ZTEvaluateResults>& results)
{
    auto table = std::make_shared<AppCodecsSettings>();
    // Separate lists for audio and video: a result that repeats an audio encoder can still add a
    // new video encoder.
    std::vector<std::string> audio_seen, video_seen;
    for (const auto& r : results) {
        auto [audio_min, audio_max] = walk_limits(r.audio_tests, &ZTAudioTestEntry::format_a, &ZTAudioTestEntry::format_b);
        auto [video_min, video_max] = walk_limits(r.video_tests, &ZTVideoTestEntry::mode_a, &ZTVideoTestEntry::mode_b);
        std::string audio_uuid = new_uuid(!r.audio_tests.empty(), r.audio_codec, r.audio_encoder_index, audio_seen);
        std::string video_uuid = new_uuid(!r.video_tests.empty(), r.video_codec, r.video_encoder_index, video_seen);
        // Without test rows the limits above are only default values; the empty identifier keeps
        // them out of the table.
        if (!audio_uuid.empty())
            table->audio_encoders->append(std::make_shared<ZTXMLAudioContainer>(
                audio_uuid, sample_format_to_text(audio_min), sample_format_to_text(audio_max)));
        if (!video_uuid.empty())
            table->video_encoders->append(std::make_shared<ZTXMLVideoContainer>(
                video_uuid, format_resolution(video_min, true), format_resolution(video_max, true)));
    }
    return table;
}

ZTAudioEncoderProfile audio_encoder_profile_from_container(const ZTXMLAudioContainer& container)
{
    return profile_from<ZTAudioEncoderProfile, ZTXMLDimensionObject>(
        container, [](const ZTXMLDimensionObject& o) { return o.format(); });
}

ZTVideoEncoderProfile video_encoder_profile_from_container(const ZTXMLVideoContainer& container)
{
    return profile_from<ZTVideoEncoderProfile, ZTXMLResolutionObject>(
        container, [](const ZTXMLResolutionObject& o) { return o.mode(); });
}

std::shared_ptr<AppCodecsSettings> apply_codecs_settings(std::shared_ptr<AppCodecsSettings> table)
{
    auto config = ZTConfig::instance();
    // The lists of ZTConfig are passed by reference and rewritten in place.
    codecs_settings_rows(*table, config->audio_encoder_profiles, config->video_encoder_profiles);
    return table;
}

void codecs_settings_rows(const AppCodecsSettings& table, std::vector<ZTAudioEncoderProfile>& audio,
                          std::vector<ZTVideoEncoderProfile>& video)
{
    audio.clear();
    video.clear();
    // An element of another container type is skipped, while one that lacks an entry still adds an
    // all zero profile.
    for (const auto& element : table.audio_encoders->elements())
        if (auto* c = dynamic_cast<const ZTXMLAudioContainer*>(element.get()))
            audio.push_back(audio_encoder_profile_from_container(*c));
    for (const auto& element : table.video_encoders->elements())
        if (auto* c = dynamic_cast<const ZTXMLVideoContainer*>(element.get()))
            video.push_back(video_encoder_profile_from_container(*c));
}

int AppSettingsManager::save_codecs(IZTStorage& storage, const ZTAppPath& paths,
                                    std::shared_ptr<AppCodecsSettings> table)
{
    auto codecs = std::make_shared<ZTXMLNode>(settings_keys::codecs_root);
    codecs->add_child(std::make_shared<ZTXMLField>(settings_keys::version, table->version->to_string()));
    for (const auto& array : {table->audio_encoders, table->video_encoders}) {
        auto encoders = encoders_node(*array);
        // An empty list writes no section at all; load_codecs starts from empty lists, so it comes
        // back empty.
        if (encoders->children().empty())
            continue;
        auto section = std::make_shared<ZTXMLNode>(array->prefix());
        section->add_child(encoders);
        codecs->add_child(section);
    }
    ZTXMLNode holder;
    holder.add_child(codecs);
    // A table file that cannot be read is not replaced.
    std::vector<uint8_t> last;
    // Only the result code matters here, the bytes are not used. Every outcome other than
    // unreadable goes on to the write.
    if (storage.read_bytes_within(paths.codecs_file(), settings_file_max, last) == storage_read_unreadable) {
        g_warning("settings: %s cannot be read; nothing saved over it", paths.codecs_file().c_str());
        return -2;
    }
    int r = ZTXMLManager::instance()->write_document(storage, paths.codecs_file(), holder);
    // A table that did not reach its file does not reach the engine either.
    if (r == 0)
        apply_codecs_settings(table);
    return r;
}

std::shared_ptr<AppCodecsSettings> AppSettingsManager::load_codecs(IZTStorage& storage, const ZTAppPath& paths)
{
    storage.remove_leftovers(paths.codecs_file());
    auto table = std::make_shared<AppCodecsSettings>();
    const std::string root = settings_keys::codecs_root + xml_words::slash;
    // The map shares the value objects of table, so what is read through it lands in table itself.
    // The paths must match the nodes that save_codecs builds.
    const ZTXMLKeyMap map = {
        {root + settings_keys::version, table->version},
        {root + xml_words::audio + xml_words::slash + xml_words::encoders, table->audio_encoders},
        {root + xml_words::video + xml_words::slash + xml_words::encoders, table->video_encoders},
    };
    // A failed read may have filled part of table, so a fresh default one is returned instead, and
    // the profiles in ZTConfig stay as they were.
    if (read_document(storage, paths.codecs_file(), map) != 0)
        return std::make_shared<AppCodecsSettings>();
    return apply_codecs_settings(table);
}

int save_codecs_settings(std::shared_ptr<AppCodecsSettings> table)
{
    DiskIO storage;
    VelmoraAppPath paths;
    int r = AppSettingsManager::instance()->save_codecs(storage, paths, std::move(table));
    // Covers the refusal (-2) as well as a failed write; in both cases ZTConfig keeps its earlier
    // profiles.
    if (r != 0) {
        g_warning("settings: saving %s failed (%d)", paths.codecs_file().c_str(), r);
        report_save_failure(storage, {paths.codecs_file()});
    }
    return r;
}
