// Token buckets per source address and transport-wide.
#include "net/admission_limit.h"

#include <cstring>

namespace {

uint32_t refilled(const netstream_rate_bucket& b, uint32_t burst, uint32_t rate, uint64_t now_ms)
{
    uint64_t full = static_cast<uint64_t>(burst) * 1000u;
    uint64_t elapsed = now_ms > b.refill_ms ? now_ms - b.refill_ms : 0;
    // rate tokens per second = rate milli-tokens per ms.
    uint64_t milli = b.milli + elapsed * rate;
    return static_cast<uint32_t>(milli < full ? milli : full);
}

// A multiplicative hash that spreads the addresses of one subnet (which
// differ in their last byte, the high byte of the network-order word).
unsigned set_of(uint32_t address)
{
    return static_cast<unsigned>((address * 2654435761u) >> 24) % (NETSTREAM_LIMIT_SLOTS / NETSTREAM_LIMIT_WAYS);
}

netstream_rate_bucket* bucket_for(netstream_rate_limiter* l, uint32_t address, uint64_t now_ms, bool* known)
{
    *known = true;
    netstream_rate_bucket* set = l->slots + set_of(address) * NETSTREAM_LIMIT_WAYS;
    netstream_rate_bucket* oldest = set;
    for (unsigned w = 0; w < NETSTREAM_LIMIT_WAYS; ++w) {
        netstream_rate_bucket* b = set + w;
        if (b->address == address && b->refill_ms != 0)
            return b;
        if (b->refill_ms < oldest->refill_ms)
            oldest = b;
    }
    *known = false;
    oldest->address = address;
    oldest->milli = l->limits.source_burst * 1000u;
    oldest->refill_ms = now_ms ? now_ms : 1;
    return oldest;
}

} // namespace

int32_t netstream_rate_init(netstream_rate_limiter* limiter, const netstream_rate_limits* limits)
{
    if (!limiter || !limits)
        return netresult_bad_argument;
    std::lock_guard<std::mutex> hold(limiter->lock);
    limiter->limits = *limits;
    std::memset(limiter->slots, 0, sizeof limiter->slots);
    limiter->global.address = 0;
    limiter->global.milli = limits->global_burst * 1000u;
    limiter->global.refill_ms = 0;
    limiter->taken.store(0);
    limiter->refused.store(0);
    return netresult_ok;
}

int32_t netstream_rate_take(netstream_rate_limiter* limiter, uint32_t address, uint64_t now_ms, bool skip_global)
{
    if (!limiter)
        return netresult_bad_argument;
    std::lock_guard<std::mutex> hold(limiter->lock);
    const netstream_rate_limits& lim = limiter->limits;
    bool check_source = lim.source_rate != 0;
    bool check_global = lim.global_rate != 0 && !skip_global;

    netstream_rate_bucket* source = nullptr;
    uint32_t source_milli = 0;
    if (check_source) {
        bool known = false;
        source = bucket_for(limiter, address, now_ms, &known);
        source_milli = refilled(*source, lim.source_burst, lim.source_rate, now_ms);
        // A new slot is not proof of quiet: an address flood would find
        // only new slots.
        if (known && source_milli >= lim.source_burst * 1000u)
            check_global = false;
    }
    uint32_t global_milli = 0;
    if (check_global)
        global_milli = refilled(limiter->global, lim.global_burst, lim.global_rate, now_ms);

    // Refills are stored even when the take fails, so that the slot counts
    // as seen now: a source that keeps knocking is not the first to be
    // evicted (eviction would hand it a full bucket).
    bool allowed = !(check_source && source_milli < 1000) && !(check_global && global_milli < 1000);
    uint32_t cost = allowed ? 1000 : 0;
    if (source) {
        source->milli = source_milli - cost;
        source->refill_ms = now_ms ? now_ms : 1;
    }
    if (check_global) {
        limiter->global.milli = global_milli - cost;
        limiter->global.refill_ms = now_ms;
    }
    if (!allowed) {
        limiter->refused.fetch_add(1, std::memory_order_relaxed);
        return netresult_busy;
    }
    limiter->taken.fetch_add(1, std::memory_order_relaxed);
    return netresult_ok;
}
