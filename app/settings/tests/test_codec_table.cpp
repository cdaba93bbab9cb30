/*
 * Checks how encoder test results become the codec table, and how that table is saved and loaded.
 * The first two tests work on tables in memory; the CodecFile tests go through the disk in the
 * folder Env makes. Those also watch the profile lists in ZTConfig, a single shared instance that
 * outlives each step, so they give the lists a known length before a step and read the length
 * after it.
 */
#include <gtest/gtest.h>

#include "services/sample_format.h"
#include "settings/codec_table.h"
#include "settings_env.h"

namespace {

using settings_test::read_file;
using settings_test::write_file;

// An empty text gives a format with rate 0, which the cases below use as a missing limit.
netaudio_format fmt(const char* text)
{
    return parse_sample_format(text);
}

ZTAudioTestEntry audio_row(bool passed, const char* a, const char* b)
{
    return {passed, fmt(a), fmt(b)};
}

// The video rows stay empty, so the table gets no video element from this record.
ZTEvaluateResults audio_results(int32_t index, std::vector<ZTAudioTestEntry> rows)
{
    ZTEvaluateResults r;
    r.audio_encoder_index = static_cast<uint64_t>(index);
    r.audio_tests = std::move(rows);
    return r;
}

ZTEvaluateResults video_results(int32_t index, std::vector<ZTVideoTestEntry> rows)
{
    ZTEvaluateResults r;
    r.video_encoder_index = static_cast<uint64_t>(index);
    r.video_tests = std::move(rows);
    return r;
}

// The result of get is used unchecked, so name must be a leaf the container has.
std::string entry(const std::shared_ptr<ZTXMLContainer>& c, const char* name)
{
    return c->get(name)->to_string();
}

TEST(CodecTable, AudioLimitsFromTheWalk)
{
    // A passed row gives both limits, even when an incomplete row follows it. When no row passed,
    // the last complete one gives its minimum for both: after failures at 8000 and 22050, both
    // limits are S16LE@22050:1. With no complete row both texts are empty. A maximum with zero
    // channels is replaced by the row's minimum.
    const struct {
        const char* name;
        std::vector<ZTAudioTestEntry> rows;
        const char* minimum;
        const char* maximum;
    } cases[] = {
        {"last passed", {audio_row(false, "S16LE@8000:1", "S16LE@8000:1"), audio_row(true, "S16LE@16000:1", "S16LE@48000:2")},
         "S16LE@16000:1", "S16LE@48000:2"},
        {"incomplete last row", {audio_row(false, "S16LE@8000:1", "x"), audio_row(true, "S16LE@16000:1", "S16LE@44100:2"),
                                 audio_row(false, "", "S16LE@96000:2")},
         "S16LE@16000:1", "S16LE@44100:2"},
        {"none passed", {audio_row(false, "S16LE@8000:1", "S16LE@8000:2"), audio_row(false, "S16LE@22050:1", "S16LE@22050:2"),
                         audio_row(false, "", "")},
         "S16LE@22050:1", "S16LE@22050:1"},
        {"none complete", {audio_row(false, "", "S16LE@8000:2"), audio_row(false, "", "")}, "", ""},
        {"zero channels at the top", {audio_row(true, "S16LE@8000:1", "S16LE@48000:0")}, "S16LE@8000:1", "S16LE@8000:1"},
    };
    for (const auto& c : cases) {
        auto table = results_to_codecs_settings({audio_results(1, c.rows)});
        // Must stop the test here, since the next line indexes the first element.
        ASSERT_EQ(table->audio_encoders->elements().size(), 1u) << c.name;
        auto element = table->audio_encoders->elements()[0];
        EXPECT_EQ(entry(element, "minimum"), c.minimum) << c.name;
        EXPECT_EQ(entry(element, "maximum"), c.maximum) << c.name;
        EXPECT_TRUE(table->video_encoders->elements().empty()) << c.name;
    }
}

TEST(CodecTable, VideoModesFirstRecordWinsAndNoRowsNoElement)
{
    ZTVideoTestEntry rows[] = {{true, {1280, 720, 30, 0}, {1920, 1080, 60000, 1001}}};
    auto first = video_results(2, {rows[0]});
    auto again = video_results(2, {{true, {640, 480, 30, 1}, {640, 480, 30, 1}}});
    auto other = video_results(3, {});
    // Records first and again share index 2, so only the limits of first are kept and 640x480
    // appears nowhere. Record other has index 3 but no rows, so it adds no element.
    auto table = results_to_codecs_settings({first, again, other});
    ASSERT_EQ(table->video_encoders->elements().size(), 1u);
    auto element = table->video_encoders->elements()[0];
    // Rates show as whole frames, rounded down: 60000/1001 is about 59.94 and gives 59. The
    // minimum has a zero denominator, 30 over 0, and must still print as 30.
    EXPECT_EQ(entry(element, "minimum"), "1280x720@30 Hz");
    EXPECT_EQ(entry(element, "maximum"), "1920x1080@59 Hz");
    EXPECT_EQ(entry(element, "uuid"), codec_entry_uuid(first.video_codec, 2));
    EXPECT_TRUE(table->audio_encoders->elements().empty());

    // The cast to a reference throws if the element is not a video container. The profile is built
    // from the element, so rate_num is 59 and not the record's 60000.
    auto profile = video_encoder_profile_from_container(dynamic_cast<ZTXMLVideoContainer&>(*element));
    EXPECT_EQ(profile.maximum.width, 1920u);
    EXPECT_EQ(profile.maximum.rate_num, 59u);
    EXPECT_EQ(profile.value_a, 0u);
    ZTXMLUUIDObject id(codec_entry_uuid(first.video_codec, 2));
    EXPECT_EQ(profile.uuid, id.raw());
}

class CodecFile : public settings_test::Env {
protected:
    int save(std::shared_ptr<AppCodecsSettings> t) { return AppSettingsManager::instance()->save_codecs(disk, paths, t); }
    std::shared_ptr<AppCodecsSettings> load() { return AppSettingsManager::instance()->load_codecs(disk, paths); }

    // Two passed records at indexes 0 and 1, which become two elements. The second has no minimum,
    // to cover a limit that is left out of the file.
    static std::shared_ptr<AppCodecsSettings> two_audio()
    {
        return results_to_codecs_settings(
            {audio_results(0, {audio_row(true, "S16LE@8000:1", "S16LE@48000:2")}),
             audio_results(1, {audio_row(true, "", "F32LE@96000:6")})});
    }

    // Fills the lists with default profiles as markers. Choose counts that the step under test
    // would not produce, so that an unchanged length means untouched lists and a changed one means
    // replaced lists.
    static void set_profiles(size_t audio, size_t video)
    {
        auto config = ZTConfig::instance();
        config->audio_encoder_profiles.assign(audio, ZTAudioEncoderProfile{});
        config->video_encoder_profiles.assign(video, ZTVideoEncoderProfile{});
    }
};

TEST_F(CodecFile, TwoAudioElementsRoundTrip)
{
    set_profiles(5, 5);
    auto table = two_audio();
    ASSERT_EQ(save(table), 0);
    // The match is exact, so it also fixes the indentation and the order of the leaves: maximum,
    // minimum, uuid.
    const std::string text = read_file(paths.codecs_file());
    EXPECT_NE(text.find("<audio>\n    <encoders>\n      <encoder.0>\n        <maximum value=\"S16LE@48000:2\"/>\n"
                        "        <minimum value=\"S16LE@8000:1\"/>\n        <uuid value="),
              std::string::npos)
        << text;
    // A zero minimum has an empty text and is left out.
    EXPECT_NE(text.find("<encoder.1>\n        <maximum value=\"F32LE@96000:6\"/>\n        <uuid value="),
              std::string::npos);
    EXPECT_EQ(text.find("<video>"), std::string::npos);
    EXPECT_EQ(ZTConfig::instance()->audio_encoder_profiles.size(), 2u);
    EXPECT_TRUE(ZTConfig::instance()->video_encoder_profiles.empty());

    // The save has already set the lists to 2 and 0; filling them again proves that the load
    // replaces them by itself.
    set_profiles(5, 5);
    auto loaded = load();
    auto elements = loaded->audio_encoders->elements();
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_TRUE(loaded->video_encoders->elements().empty());
    for (size_t i = 0; i < 2; ++i)
        for (const char* name : {"uuid", "minimum", "maximum"})
            EXPECT_EQ(entry(elements[i], name), entry(table->audio_encoders->elements()[i], name)) << i << name;
    EXPECT_EQ(entry(elements[1], "minimum"), "");
    const auto& profiles = ZTConfig::instance()->audio_encoder_profiles;
    ASSERT_EQ(profiles.size(), 2u);
    // Profiles follow the order of the elements, and the minimum left out of the second comes back
    // as rate 0.
    EXPECT_EQ(profiles[0].maximum.rate, 48000u);
    EXPECT_EQ(profiles[1].minimum.rate, 0u);
    EXPECT_TRUE(ZTConfig::instance()->video_encoder_profiles.empty());
}

TEST_F(CodecFile, DefaultTableAndFailedReads)
{
    set_profiles(3, 3);
    // Saving a table without encoders succeeds and empties both lists, which held 3 each.
    ASSERT_EQ(save(std::make_shared<AppCodecsSettings>()), 0);
    EXPECT_EQ(read_file(paths.codecs_file()),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<codecs>\n  <version value=\"1\"/>\n</codecs>\n");
    EXPECT_TRUE(ZTConfig::instance()->audio_encoder_profiles.empty());
    EXPECT_TRUE(ZTConfig::instance()->video_encoder_profiles.empty());

    // No file: the default table, profiles untouched.
    disk.remove(paths.codecs_file());
    // Filled again because the save above emptied the lists; the 3 must survive a load that finds
    // no file.
    set_profiles(3, 3);
    EXPECT_EQ(load()->version->value(), 1);
    EXPECT_EQ(ZTConfig::instance()->audio_encoder_profiles.size(), 3u);

    // An unknown field is skipped; the element and the rest still load.
    write_file(paths.codecs_file(),
               "<codecs><version value=\"4\"/><video><encoders><encoder.0><colour value=\"red\"/>"
               "<maximum value=\"1920x1080@60 Hz\"/></encoder.0><encoder.7><uuid value=\"AA\"/></encoder.7>"
               "</encoders></video></codecs>");
    auto t = load();
    EXPECT_EQ(t->version->value(), 4);
    // Only encoder.0 is loaded; encoder.7, which comes after a gap in the numbers, adds no
    // element.
    ASSERT_EQ(t->video_encoders->elements().size(), 1u);
    EXPECT_EQ(entry(t->video_encoders->elements()[0], "maximum"), "1920x1080@60 Hz");
    // The missing uuid leaf leaves the prototype's.
    EXPECT_EQ(entry(t->video_encoders->elements()[0], "uuid"), ZTXMLUUIDObject(no_source_id).to_string());
    EXPECT_EQ(ZTConfig::instance()->video_encoder_profiles.size(), 1u);

    // A file cut short, or beyond any real size, is no table: the default
    // one, the profiles untouched, the file kept aside.
    const std::string whole = read_file(paths.codecs_file());
    // Cutting 20 characters ends the first text inside the closing tag of encoders. The second is
    // well formed, but its tags put it 17 bytes over settings_file_max, so only its size can rule
    // it out.
    for (const std::string& refused : {whole.substr(0, whole.size() - 20),
                                       "<codecs>" + std::string(settings_file_max, ' ') + "</codecs>"}) {
        write_file(paths.codecs_file(), refused);
        set_profiles(3, 3);
        EXPECT_TRUE(load()->video_encoders->elements().empty());
        EXPECT_EQ(ZTConfig::instance()->video_encoder_profiles.size(), 3u);
        // The refused file no longer has its own name, so each round has to write a new one.
        EXPECT_EQ(disk.size(paths.codecs_file()), -1);
    }
    // Adds 1 for each name that starts with either prefix. The folder is new for this test, so the
    // total of 2 comes from the two rounds above.
    size_t aside = 0;
    for (const auto& name : settings_test::list_folder(folder))
        aside += name.rfind("velmorax.codecs.xml.damaged-", 0) == 0 || name.rfind("velmorax.codecs.xml.oversized-", 0) == 0;
    EXPECT_EQ(aside, 2u);
}

TEST_F(CodecFile, ProfilesChangeOnlyAfterAWrittenSave)
{
    // A successful save of two_audio would leave 2 audio and 0 video profiles, so 4 and 4 show
    // that nothing was replaced.
    set_profiles(4, 4);
    // Without the settings channel both ways of saving must fail, the one given a storage and
    // paths and the one that takes only the table. TearDown destroys the channel a second time
    // afterwards.
    settings_channel_destroy();
    EXPECT_EQ(save(two_audio()), -1);
    EXPECT_EQ(save_codecs_settings(two_audio()), -1);
    EXPECT_EQ(ZTConfig::instance()->audio_encoder_profiles.size(), 4u);
    EXPECT_EQ(ZTConfig::instance()->video_encoder_profiles.size(), 4u);
    // The folder started empty, so -1 shows that neither save created the file.
    EXPECT_EQ(disk.size(paths.codecs_file()), -1);
}

} // namespace
