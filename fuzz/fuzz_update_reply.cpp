// links: windowsupdate
// The update dialog's next state after a reply, and the figures of a
// download's progress: for any reply, a state from 2 to 9 that the reply
// allows (a download is accepted only complete, hashed right and within the
// limit), and for any progress a percentage without wrapping and a fraction
// between 0 and 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "windows/update_manifest.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

template <class T>
T take(const uint8_t* data, size_t size, size_t& at)
{
    T value{};
    const size_t n = at < size ? std::min(sizeof value, size - at) : 0;
    if (n)
        std::memcpy(&value, data + at, n);
    at += sizeof value;
    return value;
}

}  // namespace

// Input (little-endian, missing bytes 0): int32 state, int32 kind, int32
// status, int64 code, int32 manifest answer, byte hash-equal, u64 received,
// u64 progress total, u64 progress received.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t at = 0;
    const int state = take<int32_t>(data, size, at);
    UpdateReplyFacts facts;
    facts.kind = take<int32_t>(data, size, at);
    facts.status = take<int32_t>(data, size, at);
    facts.code = take<int64_t>(data, size, at);
    facts.manifest = take<int32_t>(data, size, at);
    facts.hash_equal = take<uint8_t>(data, size, at) & 1;
    facts.received = take<uint64_t>(data, size, at);

    const int next = update_state_for_reply(state, facts);
    check(next == 2 || next == 4 || (next >= 6 && next <= 9));
    if (next == 2)
        check(state == 1 && facts.status == 0 && facts.kind == 1 && facts.code == 200 && facts.manifest == 1);
    if (next == 4)
        check(state == 3 && facts.status == 0 && facts.kind == 2 && facts.code == 200 && facts.hash_equal &&
              facts.received <= update_download_limit);
    if (state != 1 && state != 3)
        check(next == 9);

    const uint64_t total = take<uint64_t>(data, size, at);
    const uint64_t received = take<uint64_t>(data, size, at);
    const auto view = update_progress_view(total, received);
    check(view.received_kb == received / 1024 && view.total_kb == total / 1024);
    check(view.fraction >= 0.0 && view.fraction <= 1.0);
    check(view.bar_text.size() >= 3 && view.bar_text.compare(view.bar_text.size() - 2, 2, " %") == 0);
    if (received <= total && total >= 1024)
        check(std::stoull(view.bar_text) <= 100);
    return 0;
}
