/*
 * Remembers, for the whole process, which binding ends were told and which error texts wait for
 * the next one. Both live in function statics without a lock, and both forget: old ends drop off
 * the queue, and reasons go once taken.
 */
#include "windows/binding_ends.h"

#include <algorithm>
#include <array>
#include <deque>

#include "services/binder.h"

namespace {

// A binding's reports come within moments of its end: the last few ends told
// are enough to know.
constexpr size_t ends_kept = 64;

std::array<std::string, 3>& kept_reasons()
{
    static std::array<std::string, 3> texts;
    return texts;
}

bool is_zero(const ZTRawName& name)
{
    return std::all_of(name.begin(), name.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

bool binder_holds_other_binding(const ZTMediaBindDescriptor& binding)
{
    const auto channel = ZTBinder::instance()->find_channel(binding.channel_name);
    if (!channel)
        return false;
    const auto differs = [](const ZTRawName& reported, const ZTRawName& held) {
        return !is_zero(reported) && !is_zero(held) && reported != held;
    };
    // One differing id is enough; an id that is zero on either side decides nothing.
    return differs(binding.sequence_id, channel->sequence_id) || differs(binding.peer_id, channel->peer_id);
}

bool binding_end_untold(const ZTRawName& sequence_id)
{
    static std::deque<ZTRawName> told;
    if (is_zero(sequence_id))
        return true;
    if (std::find(told.begin(), told.end(), sequence_id) != told.end())
        return false;
    told.push_back(sequence_id);
    // The 65th end pushes out the oldest, which would then count as untold again.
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
    // With "a" and "c" kept and the middle text empty, this gives "a c".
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
