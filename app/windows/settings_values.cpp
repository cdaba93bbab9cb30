/*
 * Works out what the settings dialog's lists select, store and display, from plain values alone. A
 * source list passes through two steps sharing one SourceChoice: preselect_source picks the row
 * and id, and saved_source_id takes that result back to tell an untouched row from a new choice.
 * The row texts rest on two helpers, one judging a mode complete and one formatting it.
 */
#include "windows/settings_values.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dialogs/dialog_texts.h"
#include "mmfw_codec.h"
#include "services/evaluation.h"
#include "services/runtime_config.h"

using dialog_texts::translated;

namespace {

bool mode_complete(const netvideo_mode& m)
{
    for (const uint32_t v : {m.width, m.height, m.rate_num, m.rate_den})
        if (v == 0 || v == 0xFFFFFFFFu)
            return false;
    return true;
}

std::string mode_with_rate(const netvideo_mode& m)
{
    char text[64];
    // Integer division drops the fraction, so 60000 / 1001 shows as 59 Hz; the zero test keeps the
    // division defined.
    const uint32_t rate = m.rate_den ? m.rate_num / m.rate_den : m.rate_num;
    std::snprintf(text, sizeof text, "%ux%u@%u Hz", m.width, m.height, rate);
    return text;
}

}  // namespace

SourceChoice preselect_source(const ZTRawName& stored, const std::vector<ZTRawName>& ids)
{
    if (ids.empty())
        return {};
    if (stored == default_source_id || stored == no_source_id)
        return {0, stored};
    const auto found = std::find(ids.begin(), ids.end(), stored);
    if (found != ids.end())
        return {static_cast<int32_t>(found - ids.begin()), *found};
    return {0, ids.front()};
}

ZTRawName saved_source_id(bool disabled, const std::vector<ZTRawName>& ids, int32_t active_row,
                          const SourceChoice& preselected)
{
    if (disabled)
        return no_source_id;
    // Row 0 may stand for the default-source id, so the preselected id must be tried before
    // ids[0]. A preselected no-source id falls through, because capture is enabled by now and
    // returning it would switch capture off again.
    if (active_row >= 0 && active_row == preselected.row && preselected.id != no_source_id)
        return preselected.id;
    if (active_row >= 0 && static_cast<size_t>(active_row) < ids.size())
        return ids[static_cast<size_t>(active_row)];
    return ids.empty() ? default_source_id : no_source_id;
}

std::string playback_row_text(const std::string& delay_word)
{
    if (delay_word == "0")
        return translated("Minimum latency") + " / " + translated("no buffer");
    return translated("Smooth playback") + " / " + translated("buffer") + " " + delay_word + " " +
           translated("millisecond(s)");
}

std::string mode_row_text(const netvideo_mode& mode)
{
    return mode_complete(mode) ? mode_with_rate(mode) : translated("Automatic best").raw();
}

std::string decoder_row_text(const ZTVideoCodecDescriptor& d)
{
    const auto kind = mmfw_codec_read<int32_t>(d.data(), MMFW_CODEC_KIND);
    if (kind == 0)
        return translated("Automatic best");
    const auto platform = mmfw_codec_read<int32_t>(d.data(), MMFW_CODEC_API_CLASS);
    // Also the text for pairs not matched below, such as platform 1 with kind 2. N_ only marks the
    // literals for the catalogue; the lookup happens in the return statement.
    const char* kind_text = N_("Platform hardware decoder");
    if (platform == 1 && kind == 1)
        kind_text = N_("Platform software decoder");
    else if (platform == 2 && kind == 2)
        kind_text = N_("Third party hardware decoder");
    else if (platform == 2 && kind == 1)
        kind_text = N_("Third party software decoder");
    const std::string name_text = codec_display_name(d);
    // The usage block's two modes: the second when complete, else the first.
    constexpr size_t first_mode = 872;
    netvideo_mode mode{};
    // Copied out of the descriptor's raw bytes, which need not be aligned for a netvideo_mode.
    std::memcpy(&mode, d.data() + first_mode + sizeof mode, sizeof mode);
    if (!mode_complete(mode))
        std::memcpy(&mode, d.data() + first_mode, sizeof mode);
    return translated(kind_text) + " / " + name_text + " / " + codec_input_display_name(d) + " / " +
           mode_with_rate(mode) + " max.";
}
