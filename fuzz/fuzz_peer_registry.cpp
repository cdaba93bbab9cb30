// links: engine_services
// The peer session registry fed sequences of presence (p2p_event_peer_up
// to p2p_event_announced_us) and binding (engine_event_accepted to
// engine_event_peer_broadcast_stopped) events with arbitrary payloads and
// lengths, as the presence service and a peer's fields deliver them. Each
// input is a list of events: one byte picks the code, two give the payload
// length (little-endian), the payload follows. The node then goes offline:
// every peer must be gone afterwards, and what the input made freed (the
// runtime frees a removed peer's blocks on its own threads: the input waits
// for them), so that libFuzzer's per-input leak check stays on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc_balance.h"
#include "deam_host.h"
#include "deam_peer_registry.h"
#include "deam_service_control.h"
#include "engine_messages.h"
#include "net/node_service.h"

namespace {

void teardown()
{
    deam_context* context = deam_context_current.load();
    deam_context_destroy(&context);
}

bool setup()
{
    if (deam_start() != netresult_ok || deam_context_create() != netresult_ok)
        return false;
    netxid self{};
    netxid_from_str(&self, "fuzz.local.node");
    if (deam_peer_registry_create(&self) != netresult_ok)
        return false;
    std::atexit(teardown);
    alloc_balance::install();
    return true;
}

bool ready()
{
    static const bool up = setup();
    return up;
}

// The code byte indexes this table: its order is the seed corpus's.
const uint32_t codes[] = {engine_event_accepted,
                          engine_event_bound,
                          engine_event_refused,
                          engine_event_failed,
                          engine_event_stopping,
                          engine_event_closed,
                          engine_event_peer_broadcast_started,
                          engine_event_peer_broadcast_stopped,
                          p2p_event_peer_up,
                          p2p_event_peer_gone,
                          p2p_event_field,
                          p2p_event_peer_info,
                          p2p_event_announced_us,
                          p2p_event_mode,
                          deam_peer_event_announced};

} // namespace

// The registry and its runtime, made before the first input so that no
// input owns them.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ready();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!ready())
        return 0;
    const int64_t mark = alloc_balance::mark();
    deam_peer_registry* registry = deam_peer_registry_current.load();
    size_t at = 0;
    while (at + 3 <= size) {
        const uint32_t code = codes[data[at] % (sizeof codes / sizeof codes[0])];
        uint16_t length;
        std::memcpy(&length, data + at + 1, 2);
        at += 3;
        const size_t n = length < size - at ? length : size - at;
        // The payload in a block of exactly its length.
        const std::vector<uint8_t> payload(data + at, data + at + n);
        deam_peer_registry_handle(registry, code, payload.empty() ? nullptr : payload.data(), n);
        at += n;
    }
    // Each input starts from an empty registry.
    deam_peer_registry_withdraw_all(registry);
    if (deam_peer_registry_count(registry) != 0)
        std::abort();
    alloc_balance::wait(mark);
    return 0;
}
