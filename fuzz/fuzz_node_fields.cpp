// links: appservices
// Node fields come from peers: any names and values, in any number. Input:
// records of a 32-byte field name, a length byte and that many value bytes.
// The session keeps at most its limit of unknown fields, and its display
// name is valid UTF-8 whatever the bytes.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "services/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t zero[32] = {};
    ZTSession session(zero, zero);
    size_t at = 0;
    while (size - at >= 33) {
        const uint8_t* name = data + at;
        size_t n = data[at + 32];
        at += 33;
        if (n > size - at)
            n = size - at;
        parse_node_fields(session, name, ZTBuffer(std::vector<uint8_t>(data + at, data + at + n)));
        at += n;
    }
    if (session.fields().size() > ZTSession::max_fields)
        std::abort();
    std::string shown = session.display_name();
    if (!g_utf8_validate(shown.data(), static_cast<gssize>(shown.size()), nullptr))
        std::abort();
    if (session.initials().size() > 8)
        std::abort();
    (void)session.avatar_hash();
    (void)session.status();
    return 0;
}
