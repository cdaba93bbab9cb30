#include "windows/binding_ends.h"

#include <algorithm>
#include <deque>

namespace {

// A binding's reports come within moments of its end: the last few ends told
// are enough to know.
constexpr size_t ends_kept = 64;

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
