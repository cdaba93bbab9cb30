#include "windows/binding_ends.h"

#include <algorithm>
#include <array>
#include <deque>

namespace {

// A binding's reports come within moments of its end: the last few ends told
// are enough to know.
constexpr size_t ends_kept = 64;

std::array<std::string, 3>& kept_reasons()
{
    static std::array<std::string, 3> texts;
    return texts;
}

}  // namespace

bool binding_end_untold(const ZTRawName& sequence_id)
{
    static std::deque<ZTRawName> told;
    if (std::all_of(sequence_id.begin(), sequence_id.end(), [](uint8_t b) { return b == 0; }))
        return true;
    if (std::find(told.begin(), told.end(), sequence_id) != told.end())
        return false;
    told.push_back(sequence_id);
    if (told.size() > ends_kept)
        told.pop_front();
    return true;
}

void record_end_reason(end_reason kind, const std::string& text)
{
    kept_reasons().at(static_cast<size_t>(kind)) = text;
}

std::string take_end_reason()
{
    std::string reason;
    for (std::string& text : kept_reasons()) {
        if (text.empty())
            continue;
        if (!reason.empty())
            reason += ' ';
        reason += text;
        text.clear();
    }
    return reason;
}
