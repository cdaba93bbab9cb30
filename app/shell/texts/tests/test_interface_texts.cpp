// The texts the windows build from values, first as the untranslated English
// the catalogue template holds, then through a small German catalogue built
// here with msgfmt: each word is looked up on its own, so a word the
// catalogue lacks stays English in an otherwise German text.
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <libintl.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <optional>
#include <string>

#include "runtime/netxid.h"
#include "texts/interface_texts.h"

namespace {

// Words of the German test catalogue. "kbit/sec" is left out on purpose.
const char* const german_catalogue = R"po(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "Automatic best"
msgstr "Automatisch beste"
msgid "Medium resolution"
msgstr "Mittlere Auflösung"
msgid "Unknown"
msgstr "Unbekannt"
msgid "no buffer"
msgstr "kein Puffer"
msgid "buffer"
msgstr "Puffer"
msgid "millisecond(s)"
msgstr "Millisekunde(n)"
msgid "Multichannel streamer"
msgstr "Mehrkanal-Streamer"
msgid "HD"
msgstr "HD"
msgid "quality"
msgstr "Qualität"
msgid "channel(s)"
msgstr "Kanäle"
msgid "Main channel"
msgstr "Hauptkanal"
msgid "Channel"
msgstr "Kanal"
msgid "N/A"
msgstr "k. A."
msgid "Gbit/sec"
msgstr "Gbit/s"
msgid "Mbit/sec"
msgstr "Mbit/s"
msgid "bit/sec"
msgstr "Bit/s"
)po";

// Builds a raw channel name from a format with one 32-bit conversion, such as "p2m.bnd.%08X.chnl".
// The text is first written into a zeroed netxid; memcpy then takes name.size() bytes from id.raw,
// which must hold at least that many.
ZTRawName channel_name(const char* format, uint32_t number)
{
    netxid id{};
    netxid_format(&id, format, number);
    ZTRawName name;
    std::memcpy(name.data(), id.raw, name.size());
    return name;
}

// Runs under the locale C.UTF-8 with the test catalogue bound to the
// program's domain; LANGUAGE is put back after each case.
class InterfaceTexts : public ::testing::Test {
protected:
    // Runs once, before the first case, and lays the catalogue out where gettext looks for it:
    // <directory>/de/LC_MESSAGES/velmorax.mo. It needs msgfmt on the PATH. A failed ASSERT returns
    // from this function at once, so the domain is bound only after a successful build.
    static void SetUpTestSuite()
    {
        // Stays null as long as the GLib calls succeed, which lets the same variable serve
        // g_dir_make_tmp and then g_spawn_sync. The messages that read it are evaluated only after
        // a failure.
        GError* error = nullptr;
        locale_dir_ = g_dir_make_tmp("velmora-texts-XXXXXX", &error);
        ASSERT_NE(locale_dir_, nullptr) << error->message;
        const std::string messages = std::string(locale_dir_) + "/de/LC_MESSAGES";
        ASSERT_EQ(g_mkdir_with_parents(messages.c_str(), 0700), 0) << messages;
        const std::string po = messages + "/velmorax.po";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before msgfmt reads it.
        std::ofstream(po) << german_catalogue;
        const std::string mo = messages + "/velmorax.mo";
        // The array borrows its pointers from `mo` and `po`, which must outlive the spawn call,
        // and the closing null ends the argument list.
        const char* argv[] = {"msgfmt", "--check", "-o", mo.c_str(), po.c_str(), nullptr};
        gchar* errors = nullptr;
        gint status = 0;
        // True here means only that msgfmt was started and waited for; its own failure shows in
        // `status`, which is checked separately below. Its error output is collected in `errors`.
        ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                 nullptr, &errors, &status, &error))
            << error->message;
        // Copied so that the GLib buffer can be freed before the next ASSERT, which would leave
        // the function on failure and skip a later g_free.
        const std::string msgfmt_errors = errors ? errors : "";
        g_free(errors);
        ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << "msgfmt failed: " << msgfmt_errors;
        bindtextdomain("velmorax", locale_dir_);
        // Makes gettext hand out translations such as "Mittlere Auflösung" in UTF-8, as
        // Glib::ustring expects, whatever the locale's own codeset.
        bind_textdomain_codeset("velmorax", "UTF-8");
    }

    // Undoes the setup from the inside out: g_rmdir removes only empty directories, so both files
    // go first, then LC_MESSAGES, "de" and the temporary directory itself.
    static void TearDownTestSuite()
    {
        // Null when the temporary directory could not be made; there is nothing to remove then.
        if (!locale_dir_)
            return;
        const std::string messages = std::string(locale_dir_) + "/de/LC_MESSAGES";
        for (const char* file : {"/velmorax.po", "/velmorax.mo"})
            g_remove((messages + file).c_str());
        for (const std::string& dir : {messages, std::string(locale_dir_) + "/de", std::string(locale_dir_)})
            g_rmdir(dir.c_str());
        g_free(locale_dir_);
        locale_dir_ = nullptr;
    }

    // Keeps the LANGUAGE the program was started with and clears it, so each case begins with
    // untranslated English unless it sets a language itself.
    void SetUp() override
    {
        // Copied into a string at once, because the pointer from getenv may not survive the change
        // to the environment that follows.
        if (const char* language = std::getenv("LANGUAGE"))
            saved_language_ = language;
        use_language(std::nullopt);
    }

    // With nothing saved this unsets LANGUAGE, so a variable that was absent is absent again and
    // not merely empty.
    void TearDown() override { use_language(saved_language_); }

    // Sets or clears LANGUAGE. gettext keeps the translations it found
    // under the locale's name, not under LANGUAGE; naming the current domain
    // again makes it drop them.
    static void use_language(const std::optional<std::string>& language)
    {
        if (language)
            g_setenv("LANGUAGE", language->c_str(), TRUE);
        else
            g_unsetenv("LANGUAGE");
        // gettext ignores LANGUAGE while the locale is plain "C", so the German case depends on
        // this call. It is repeated on each use, which also repairs a locale that an earlier case
        // changed.
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr) << "the locale C.UTF-8";
        textdomain(textdomain(nullptr));
    }

    // Allocated by g_dir_make_tmp and shared by the whole suite; TearDownTestSuite frees it.
    static inline gchar* locale_dir_ = nullptr;
    // Empty when LANGUAGE was not set before the case.
    std::optional<std::string> saved_language_;
};

// Beside the seven known words, near misses show that the comparison is exact: another case, a
// trailing blank and the empty word all give "Unknown".
TEST_F(InterfaceTexts, ProfileWordsNameTheirResolutionAndAnythingElseIsUnknown)
{
    const struct {
        const char* word;
        const char* expected;
    } cases[] = {
        {"automatic", "Automatic best"},       {"maximum", "Maximum resolution"}, {"super", "Super resolution"},
        {"high", "High resolution"},           {"medium", "Medium resolution"},   {"classic", "Classic resolution"},
        {"low", "Low resolution"},             {"Automatic", "Unknown"},          {"LOW", "Unknown"},
        {"low ", "Unknown"},                   {"", "Unknown"},                   {"minimum", "Unknown"},
    };
    // raw() compares the bytes as std::string; Glib::ustring's own comparison follows the
    // collation of the current locale.
    for (const auto& c : cases)
        EXPECT_EQ(profile_display_name(std::string(c.word)).raw(), c.expected) << '"' << c.word << '"';
    // A default-constructed settings value counts as "automatic", and this line depends on that
    // default.
    EXPECT_EQ(profile_display_name(ZTXMLResolutionProfileObject()).raw(), "Automatic best");
    EXPECT_EQ(profile_display_name(ZTXMLResolutionProfileObject("classic")).raw(), "Classic resolution");
}

TEST_F(InterfaceTexts, PlaybackDelayIsNoBufferOrItsMilliseconds)
{
    const struct {
        const char* word;
        const char* expected;
    } cases[] = {
        {"0", "no buffer"},
        {"250", "buffer 250 millisecond(s)"},
        {"3000", "buffer 3000 millisecond(s)"},
        {"00", "buffer 00 millisecond(s)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buffer_latency_text(std::string(c.word)).raw(), c.expected) << '"' << c.word << '"';
    // The default playback value has the text form "500"; changing that default changes this
    // expectation.
    EXPECT_EQ(buffer_latency_text(ZTXMLPlaybackObject()).raw(), "buffer 500 millisecond(s)");
    EXPECT_EQ(buffer_latency_text(ZTXMLPlaybackObject("0")).raw(), "no buffer");
}

// The last case is the largest uint32_t, which would show as -1 if the count were ever converted
// to a signed number.
TEST_F(InterfaceTexts, BroadcastDescriptionCountsItsChannels)
{
    const struct {
        uint32_t channels;
        const char* expected;
    } cases[] = {
        {0, "Unknown"},
        {4, "Multichannel streamer / HD quality / 4 channel(s)"},
        {8, "Multichannel streamer / HD quality / 8 channel(s)"},
        {32, "Multichannel streamer / HD quality / 32 channel(s)"},
        {4294967295u, "Multichannel streamer / HD quality / 4294967295 channel(s)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stream_description(c.channels).raw(), c.expected) << c.channels;
}

// Point-to-point names give "Main channel" whatever number they carry, while broadcast names show
// theirs plus one: 9 becomes "Channel 10". A different prefix, a different shape or an all-zero
// name gives "N/A".
TEST_F(InterfaceTexts, BroadcastChannelsCountFromOneAndOtherNamesAreNotChannels)
{
    const struct {
        ZTRawName name;
        const char* expected;
    } cases[] = {
        {channel_name("p2p.bnd.%08X.chnl", 0), "Main channel"},
        {channel_name("p2p.bnd.%08X.chnl", 0xABCDEF01u), "Main channel"},
        {channel_name("p2m.bnd.%08X.chnl", 0), "Channel 1"},
        {channel_name("p2m.bnd.%08X.chnl", 9), "Channel 10"},
        {channel_name("p2m.bnd.%08X.chnl", 31), "Channel 32"},
        // The highest numbers a name can carry count on without wrapping.
        {channel_name("p2m.bnd.%08X.chnl", 0x80000000u), "Channel 2147483649"},
        {channel_name("p2m.bnd.%08X.chnl", 0xFFFFFFFFu), "Channel 4294967296"},
        {channel_name("stream.%08X", 1), "N/A"},
        {channel_name("p2x.bnd.%08X.chnl", 1), "N/A"},
        {ZTRawName{}, "N/A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(channel_display_name(c.name).raw(), c.expected) << reinterpret_cast<const char*>(c.name.data());
}

// Elements that name no known language are passed over, not treated as the end of the search. In
// "pt_PT:xx::ja_JP" neither "pt_pt" nor "pt" is a code, "xx" and the empty element match nothing,
// and "ja_jp" matches by its first piece "ja".
TEST_F(InterfaceTexts, LanguageCodeIsTheFirstElementThatNamesAKnownLanguage)
{
    const struct {
        std::optional<std::string> language;
        const char* expected;
    } cases[] = {
        {std::nullopt, "en"},
        {"", "en"},
        {"ru_RU", "ru"},
        {"hy", "hy"},
        {"pt_BR", "pt_br"},
        {"pt_PT", "en"},
        {"es_US", "es_us"},
        {"ES_US", "es_us"},
        {"es_MX", "es"},
        {"zh_Hans", "zh_hans"},
        {"zh_CN", "zh_hans"},
        {"zh_SG.GB2312", "zh_hans"},
        {"zh_TW", "en"},
        {"zh", "en"},
        {"de_DE:fr", "de"},
        {"de_AT.UTF-8", "de"},
        // Codesets and modifiers go before matching.
        {"de.UTF-8", "de"},
        {"pt_BR.UTF-8", "pt_br"},
        {"es_US.ISO-8859-1@euro", "es_us"},
        {"it@euro", "it"},
        {".UTF-8:@euro:ru", "ru"},
        {"pt_PT:xx::ja_JP", "ja"},
        {"::it", "it"},
        {"_de", "en"},
        {"english", "en"},
        {"fr_CA:en_US", "fr"},
    };
    for (const auto& c : cases) {
        // LANGUAGE changes from case to case within this one test; TearDown puts the original
        // value back after the last.
        use_language(c.language);
        EXPECT_EQ(ui_language().raw(), c.expected) << "LANGUAGE=" << c.language.value_or("(unset)");
    }
}

// The cases sit on both sides of the limits: 1000 keeps its unit, and 1001 moves up and rounds
// from 1.001 to "1.00". 1,006,000 is 1.006 Mbit and rounds to "1.01".
TEST_F(InterfaceTexts, BitRateTakesTheLargestUnitItExceedsWithTwoDecimals)
{
    const struct {
        uint64_t bits;
        const char* expected;
    } cases[] = {
        {0, "0 bit/sec"},
        {1000, "1000 bit/sec"},
        {1001, "1.00 kbit/sec"},
        {1006000, "1.01 Mbit/sec"},
        {1000000, "1000.00 kbit/sec"},
        {2500000, "2.50 Mbit/sec"},
        {1000000000, "1000.00 Mbit/sec"},
        {1500000000, "1.50 Gbit/sec"},
        {UINT64_MAX, "18446744073.71 Gbit/sec"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bitrate_text(c.bits).raw(), c.expected) << c.bits;
}

// A process-wide C++ locale with a decimal comma and grouping must not reach
// the numbers.
TEST_F(InterfaceTexts, BitRateNumbersIgnoreTheProcessLocale)
{
    // With this facet in use, 1234.57 would be written "1.234,57": a decimal comma, and a point
    // after each group of three digits.
    struct CommaPoint : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The new locale owns the facet and deletes it with its last copy, so no delete is needed
    // here. Streams created from now on start with it.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPoint));
    const Glib::ustring small = bitrate_text(999);
    const Glib::ustring large = bitrate_text(1234567890123);
    // Put back before the checks, so that a failed expectation cannot leave the comma locale in
    // force. Setting a named C++ locale also sets the C library's locale to that name; the next
    // SetUp chooses C.UTF-8 again.
    std::locale::global(previous);
    EXPECT_EQ(small.raw(), "999 bit/sec");
    EXPECT_EQ(large.raw(), "1234.57 Gbit/sec");
}

// Covers whole translated texts and one with a gap: 1500 gives "1.50 kbit/sec", the number
// formatted as ever and the unit left in English.
TEST_F(InterfaceTexts, GermanCatalogueTranslatesEachWordOnItsOwn)
{
    use_language("de");
    EXPECT_EQ(ui_language().raw(), "de");
    // The texts are built while this array is initialized, so the language must be set before it.
    // The loop below only compares finished strings.
    const struct {
        Glib::ustring text;
        const char* expected;
    } cases[] = {
        {profile_display_name(std::string("medium")), "Mittlere Auflösung"},
        {profile_display_name(std::string("Medium")), "Unbekannt"},
        // Not in the catalogue: stays English.
        {profile_display_name(std::string("low")), "Low resolution"},
        {buffer_latency_text(std::string("0")), "kein Puffer"},
        {buffer_latency_text(std::string("250")), "Puffer 250 Millisekunde(n)"},
        {stream_description(0), "Unbekannt"},
        {stream_description(16), "Mehrkanal-Streamer / HD Qualität / 16 Kanäle"},
        {channel_display_name(channel_name("p2p.bnd.%08X.chnl", 5)), "Hauptkanal"},
        {channel_display_name(channel_name("p2m.bnd.%08X.chnl", 3)), "Kanal 4"},
        {channel_display_name(channel_name("stream.%08X", 3)), "k. A."},
        {bitrate_text(0), "0 Bit/s"},
        {bitrate_text(1500), "1.50 kbit/sec"},
        {bitrate_text(2500000), "2.50 Mbit/s"},
        {bitrate_text(1500000000), "1.50 Gbit/s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text.raw(), c.expected);

    // Without LANGUAGE the same calls answer in English again.
    use_language(std::nullopt);
    // The same channel name gave "Kanal 4" above, so this also shows that use_language made
    // gettext drop the translation it had kept.
    EXPECT_EQ(channel_display_name(channel_name("p2m.bnd.%08X.chnl", 3)).raw(), "Channel 4");
    EXPECT_EQ(stream_description(16).raw(), "Multichannel streamer / HD quality / 16 channel(s)");
}

}  // namespace
