/*
 * Builds display texts by comparing a value with known words or limits, looking up each fixed word
 * on its own with dgettext and gluing the pieces together with join_words. The overloads that take
 * a settings object turn it into its text form and call the string overload, so the choice of
 * words is made in one place. ui_language stands apart: it translates nothing and maps the
 * LANGUAGE variable to one of a fixed set of codes.
 */
#include "texts/interface_texts.h"

#include <glibmm/miscutils.h>
#include <libintl.h>

#include <array>
#include <iomanip>
#include <locale>
#include <sstream>

#include "services/engine_wrappers.h"
#include "base/text_utils.h"

namespace {

// Every call below names the domain with a literal message beside it, which
// is what the catalogue template is drawn from.
constexpr const char* text_domain = "velmorax";

// Puts the separator between words only: `before` is empty for the first word and becomes the
// separator after it. An empty word still gets its separator, so {"a", "", "b"} with "/" gives
// "a//b".
Glib::ustring join_words(std::initializer_list<std::string> words, const char* separator)
{
    std::string text;
    const char* before = "";
    for (const std::string& word : words) {
        text += before;
        text += word;
        before = separator;
    }
    return text;
}

}  // namespace

Glib::ustring profile_display_name(const std::string& profile_word)
{
    if (profile_word == xml_words::automatic)
        return dgettext(text_domain, "Automatic best");
    if (profile_word == xml_words::maximum_profile)
        return dgettext(text_domain, "Maximum resolution");
    if (profile_word == xml_words::super)
        return dgettext(text_domain, "Super resolution");
    if (profile_word == xml_words::high)
        return dgettext(text_domain, "High resolution");
    if (profile_word == xml_words::medium)
        return dgettext(text_domain, "Medium resolution");
    if (profile_word == xml_words::classic)
        return dgettext(text_domain, "Classic resolution");
    if (profile_word == xml_words::low)
        return dgettext(text_domain, "Low resolution");
    return dgettext(text_domain, "Unknown");
}

Glib::ustring profile_display_name(const ZTXMLResolutionProfileObject& profile)
{
    return profile_display_name(profile.to_string());
}

Glib::ustring buffer_latency_text(const std::string& delay_word)
{
    // Compared as text, not as a number: "00" is not "0" and is shown as "buffer 00
    // millisecond(s)".
    if (delay_word == xml_words::delay_0)
        return dgettext(text_domain, "no buffer");
    return join_words({dgettext(text_domain, "buffer"), delay_word, dgettext(text_domain, "millisecond(s)")}, " ");
}

Glib::ustring buffer_latency_text(const ZTXMLPlaybackObject& delay)
{
    return buffer_latency_text(delay.to_string());
}

Glib::ustring stream_description(uint32_t channel_count)
{
    if (channel_count == 0)
        return dgettext(text_domain, "Unknown");
    // Two inner joins with blanks come first, so that the slashes of the last join fall only
    // between whole phrases.
    const std::string quality = join_words({dgettext(text_domain, "HD"), dgettext(text_domain, "quality")}, " ");
    const std::string channels = join_words({std::to_string(channel_count), dgettext(text_domain, "channel(s)")}, " ");
    return join_words({dgettext(text_domain, "Multichannel streamer"), quality, channels}, " / ");
}

Glib::ustring channel_display_name(const ZTRawName& channel_name)
{
    const int kind = binding_channel_kind(channel_name);
    if (kind == 0)
        return dgettext(text_domain, "Main channel");
    // Kinds other than 0 and 1 must leave here, before the number is read from the name.
    if (kind != 1)
        return dgettext(text_domain, "N/A");
    // The name carries eight hexadecimal digits: read them back unsigned and
    // count on in 64 bits, so channel FFFFFFFF is not shown as channel 0 (nor
    // 80000000 and above as negative numbers).
    const uint32_t number = static_cast<uint32_t>(binding_channel_number(channel_name, kind));
    return join_words({dgettext(text_domain, "Channel"), std::to_string(uint64_t{number} + 1)}, " ");
}

Glib::ustring ui_language()
{
    // "es_us" has to stand before "es": the element "es_us" also has the first piece "es" and
    // would otherwise be answered with the shorter code. "pt_br" and "zh_hans" hold a "_"
    // themselves, so only a whole element can match them.
    static constexpr std::array<const char*, 14> codes = {"en", "de", "fr",    "it",      "tr",    "pl", "ko",
                                                          "ja", "ru", "hy", "pt_br", "zh_hans", "es_us", "es"};
    for (const std::string& element : split_string(Glib::getenv("LANGUAGE"), ":")) {
        // A locale name's codeset and modifier ("de_DE.UTF-8", "ca_ES@valencia")
        // say nothing of the language: without dropping them, "pt_BR.UTF-8"
        // would match nothing and "es_US.UTF-8" only "es".
        const std::string lower = to_lower_copy(element.substr(0, element.find_first_of(".@")));
        // The simplified script is what mainland China and Singapore write.
        if (lower == "zh_cn" || lower == "zh_sg")
            return "zh_hans";
        const std::string first_piece = split_string(lower, "_").front();
        // A shorter first piece means that something was cut off at a "_": "es_mx" leaves "es", 2
        // of 5 characters.
        const bool has_region = first_piece.size() < lower.size();
        for (const char* code : codes) {
            if (lower == code || (has_region && first_piece == code))
                return code;
        }
    }
    return "en";
}

Glib::ustring bitrate_text(uint64_t bits_per_second)
{
    struct Step {
        uint64_t above;
        double divisor;
        const char* unit;
    };
    // Largest unit first, since the loop stops at the first limit exceeded; in rising order
    // 2,500,000 would come out in kbit. The comparison is strict, so a rate equal to a limit stays
    // in the unit below.
    const Step steps[] = {
        {1000000000, 1e9, dgettext(text_domain, "Gbit/sec")},
        {1000000, 1e6, dgettext(text_domain, "Mbit/sec")},
        {1000, 1e3, dgettext(text_domain, "kbit/sec")},
    };
    std::ostringstream number;
    // A new stream takes the global C++ locale, which could bring in a decimal comma or digit
    // grouping.
    number.imbue(std::locale::classic());
    const char* unit = nullptr;
    for (const Step& step : steps) {
        if (bits_per_second > step.above) {
            number << std::fixed << std::setprecision(2) << static_cast<double>(bits_per_second) / step.divisor;
            unit = step.unit;
            break;
        }
    }
    // No limit was exceeded, so the stream is still empty and takes the whole number, 0 included.
    if (!unit) {
        number << bits_per_second;
        unit = dgettext(text_domain, "bit/sec");
    }
    return join_words({number.str(), unit}, " ");
}
