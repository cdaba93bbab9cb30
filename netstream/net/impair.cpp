// The test-only impairment stage. Waiting datagrams sit in a map ordered by
// (due time, order key); the order key is the submission number shifted left
// by 16 bits plus a sub-position, so that a duplicate and released held-back
// datagrams land right behind the datagram they follow. Due times are kept in
// nanoseconds: a stage with its own thread reads the monotonic clock at that
// grain, so that a datagram submitted late in a millisecond still waits its
// whole delay (a clock rounded down to milliseconds would let it go up to
// 1 ms early); the caller's millisecond times of a manual stage are whole
// multiples of it.
#include "net/impair.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/nettime.h"

namespace {

constexpr uint32_t DEFAULT_HOLD_MS = 50;
constexpr uint64_t NS_PER_MS = 1000000;

// A time in milliseconds as nanoseconds (UINT64_MAX when it does not fit).
uint64_t ns_of(uint64_t ms)
{
    return ms >= UINT64_MAX / NS_PER_MS ? UINT64_MAX : ms * NS_PER_MS;
}

// A time in nanoseconds as milliseconds, rounded up: a datagram due then is
// due at that millisecond too. UINT64_MAX stays.
uint64_t ms_of(uint64_t ns)
{
    return ns == UINT64_MAX ? UINT64_MAX : ns / NS_PER_MS + (ns % NS_PER_MS ? 1 : 0);
}

uint64_t mix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The k-th draw for datagram index under seed.
uint64_t draw(uint64_t seed, uint64_t index, unsigned k)
{
    return mix64(seed ^ mix64(index * 4 + k + 1));
}

struct datagram {
    netstream_udp_socket* socket;
    uint32_t address;
    uint16_t port;
    size_t length;
    uint8_t* data; // malloc'ed copy
};

struct held_datagram {
    datagram d;
    uint64_t due;       // when it would have left in order (ns)
    uint64_t deadline;  // due + hold: leaves then at the latest (ns)
    uint32_t remaining; // later datagrams still to pass it
    uint64_t seq;       // its own submission number
};

using order_key = std::pair<uint64_t, uint64_t>; // (due ns, seq << 16 | sub)

void free_datagram(datagram* d)
{
    std::free(d->data);
    d->data = nullptr;
}

} // namespace

struct netimpair {
    std::mutex lock;
    std::condition_variable wake;
    netimpair_config cfg;
    bool active = true;
    uint64_t next_index = 0; // fate numbering, restarted by configure
    uint64_t next_seq = 0;   // order numbering, never restarted
    std::map<order_key, datagram> waiting;
    std::deque<held_datagram> held; // in submission order
    netimpair_output_fn output = nullptr;
    void* context = nullptr;
    netimpair_stats stats{};
    netthread* thread = nullptr;
    bool stopping = false;
};

int32_t netimpair_config_check(const netimpair_config* cfg)
{
    if (!cfg)
        return netresult_bad_argument;
    if (cfg->delay_ms > NETIMPAIR_MAX_DELAY_MS || cfg->hold_ms > NETIMPAIR_MAX_HOLD_MS ||
        cfg->drop_permille > NETIMPAIR_PERMILLE || cfg->duplicate_permille > NETIMPAIR_PERMILLE ||
        cfg->reorder_permille > NETIMPAIR_PERMILLE || cfg->reorder_span > NETIMPAIR_MAX_SPAN)
        return netresult_bad_argument;
    return netresult_ok;
}

int32_t netimpair_fate_of(const netimpair_config* cfg, uint64_t index, netimpair_fate* out)
{
    if (!out || netimpair_config_check(cfg) != netresult_ok)
        return netresult_bad_argument;
    *out = netimpair_fate{};
    if (draw(cfg->seed, index, 0) % NETIMPAIR_PERMILLE < cfg->drop_permille) {
        out->drop = true;
        return netresult_ok;
    }
    out->duplicate = draw(cfg->seed, index, 1) % NETIMPAIR_PERMILLE < cfg->duplicate_permille;
    if (draw(cfg->seed, index, 2) % NETIMPAIR_PERMILLE < cfg->reorder_permille) {
        uint32_t span = cfg->reorder_span ? cfg->reorder_span : 1;
        out->hold_back = 1 + static_cast<uint32_t>(draw(cfg->seed, index, 3) % span);
    }
    return netresult_ok;
}

namespace {

size_t held_total(const netimpair* s)
{
    return s->waiting.size() + s->held.size();
}

uint64_t next_due_locked(const netimpair* s)
{
    uint64_t due = UINT64_MAX;
    if (!s->waiting.empty())
        due = s->waiting.begin()->first.first;
    for (const held_datagram& h : s->held)
        if (h.deadline < due)
            due = h.deadline;
    return due;
}

// Moves held datagrams whose deadline has come into the waiting map.
void expire_held_locked(netimpair* s, uint64_t now_ns)
{
    for (auto it = s->held.begin(); it != s->held.end();) {
        if (it->deadline <= now_ns) {
            s->waiting.emplace(order_key{it->deadline, it->seq << 16}, it->d);
            it = s->held.erase(it);
        } else {
            ++it;
        }
    }
}

// Releases every datagram due at now_ns (nanoseconds).
size_t release_locked(netimpair* s, uint64_t now_ns)
{
    expire_held_locked(s, now_ns);
    size_t n = 0;
    while (!s->waiting.empty() && s->waiting.begin()->first.first <= now_ns) {
        auto it = s->waiting.begin();
        datagram d = it->second;
        s->waiting.erase(it);
        s->output(s->context, d.socket, d.data, d.length, d.address, d.port);
        free_datagram(&d);
        ++s->stats.released;
        ++n;
    }
    return n;
}

bool copy_datagram(datagram* d, netstream_udp_socket* socket, const uint8_t* data, size_t length,
                   uint32_t address, uint16_t port)
{
    d->data = static_cast<uint8_t*>(std::malloc(length));
    if (!d->data)
        return false;
    std::memcpy(d->data, data, length);
    d->socket = socket;
    d->address = address;
    d->port = port;
    d->length = length;
    return true;
}

uint32_t stage_thread(void* context[2])
{
    auto* s = static_cast<netimpair*>(context[0]);
    std::unique_lock<std::mutex> hold(s->lock);
    while (!s->stopping) {
        uint64_t now = nettime_mono_ns();
        release_locked(s, now);
        uint64_t due = next_due_locked(s);
        if (due == UINT64_MAX)
            s->wake.wait(hold);
        else if (due > now)
            s->wake.wait_for(hold, std::chrono::nanoseconds(due - now));
    }
    return 0;
}

} // namespace

int32_t netimpair_create(netimpair** out, const netimpair_config* cfg, netimpair_output_fn output, void* context,
                         bool own_thread)
{
    if (!out)
        return netresult_bad_argument;
    *out = nullptr;
    if (!output || netimpair_config_check(cfg) != netresult_ok)
        return netresult_bad_argument;
    auto* s = new (std::nothrow) netimpair;
    if (!s)
        return netresult_no_resource;
    s->cfg = *cfg;
    s->output = output;
    s->context = context;
    if (own_thread && netthread_start(&s->thread, stage_thread, s, nullptr) != netresult_ok) {
        delete s;
        return netresult_no_resource;
    }
    *out = s;
    return netresult_ok;
}

void netimpair_destroy(netimpair** stage)
{
    if (!stage || !*stage)
        return;
    netimpair* s = *stage;
    *stage = nullptr;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->stopping = true;
    }
    s->wake.notify_all();
    if (s->thread && netthread_join_timeout(&s->thread, 10000) != netresult_ok)
        return; // the thread still uses the stage: leak it rather than free it under its feet
    for (auto& [key, d] : s->waiting) {
        free_datagram(&d);
        ++s->stats.discarded;
    }
    for (held_datagram& h : s->held) {
        free_datagram(&h.d);
        ++s->stats.discarded;
    }
    delete s;
}

int32_t netimpair_configure(netimpair* stage, const netimpair_config* cfg, bool active)
{
    if (!stage || netimpair_config_check(cfg) != netresult_ok)
        return netresult_bad_argument;
    {
        std::lock_guard<std::mutex> hold(stage->lock);
        stage->cfg = *cfg;
        stage->active = active;
        stage->next_index = 0;
    }
    stage->wake.notify_all();
    return netresult_ok;
}

bool netimpair_active(const netimpair* stage)
{
    if (!stage)
        return false;
    std::lock_guard<std::mutex> hold(const_cast<netimpair*>(stage)->lock);
    return stage->active;
}

int32_t netimpair_submit(netimpair* stage, netstream_udp_socket* socket, const uint8_t* data, size_t length,
                         uint32_t address, uint16_t port, uint64_t now_ms)
{
    if (!stage || !data || length == 0 || length > NETIMPAIR_MAX_DATAGRAM)
        return netresult_bad_argument;
    netimpair* s = stage;
    bool notify = false;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        const uint64_t now_ns = s->thread ? nettime_mono_ns() : ns_of(now_ms);
        ++s->stats.submitted;
        uint64_t seq = s->next_seq++;
        netimpair_fate fate{};
        uint64_t due = now_ns;
        if (s->active) {
            netimpair_fate_of(&s->cfg, s->next_index++, &fate);
            due = now_ns + ns_of(s->cfg.delay_ms);
        } else if (!s->waiting.empty()) {
            // Switched off: straight through, but never ahead of what waits.
            uint64_t last = s->waiting.rbegin()->first.first;
            if (last > due)
                due = last;
        }
        if (fate.drop) {
            ++s->stats.dropped;
            return netresult_ok;
        }
        size_t copies = fate.duplicate ? 2 : 1;
        if (held_total(s) + copies > NETIMPAIR_MAX_HELD) {
            ++s->stats.overflow;
            return netresult_no_resource;
        }
        uint64_t before = next_due_locked(s);

        // This datagram passes every held one: count them down, and release
        // those whose turn has come right behind it.
        uint64_t sub = 2;
        for (auto it = s->held.begin(); it != s->held.end();) {
            if (--it->remaining == 0) {
                uint64_t at = due > it->due ? due : it->due;
                s->waiting.emplace(order_key{at, (seq << 16) | sub++}, it->d);
                it = s->held.erase(it);
            } else {
                ++it;
            }
        }

        datagram d{};
        if (!copy_datagram(&d, socket, data, length, address, port)) {
            ++s->stats.overflow;
            return netresult_no_resource;
        }
        datagram copy{};
        if (fate.duplicate) {
            if (copy_datagram(&copy, socket, data, length, address, port))
                ++s->stats.duplicated;
            else
                copies = 1;
        }
        if (fate.hold_back) {
            ++s->stats.reordered;
            uint32_t hold_ms = s->cfg.hold_ms ? s->cfg.hold_ms : DEFAULT_HOLD_MS;
            s->held.push_back(held_datagram{d, due, due + ns_of(hold_ms), fate.hold_back, seq});
            if (copies == 2) // the copy goes in order; only the original is late
                s->waiting.emplace(order_key{due, (seq << 16) | 1}, copy);
        } else {
            s->waiting.emplace(order_key{due, seq << 16}, d);
            if (copies == 2)
                s->waiting.emplace(order_key{due, (seq << 16) | 1}, copy);
        }
        if (due <= now_ns)
            release_locked(s, now_ns);
        notify = s->thread && next_due_locked(s) < before;
    }
    if (notify)
        s->wake.notify_all();
    return netresult_ok;
}

size_t netimpair_release_due(netimpair* stage, uint64_t now_ms)
{
    if (!stage)
        return 0;
    std::lock_guard<std::mutex> hold(stage->lock);
    return release_locked(stage, ns_of(now_ms));
}

size_t netimpair_flush(netimpair* stage)
{
    if (!stage)
        return 0;
    size_t n = 0;
    {
        std::lock_guard<std::mutex> hold(stage->lock);
        uint64_t due = stage->waiting.empty() ? 0 : stage->waiting.rbegin()->first.first;
        for (held_datagram& h : stage->held) {
            uint64_t at = h.due > due ? h.due : due;
            stage->waiting.emplace(order_key{at, stage->next_seq++ << 16}, h.d);
            ++n;
        }
        stage->held.clear();
    }
    stage->wake.notify_all();
    return n;
}

uint64_t netimpair_next_due(netimpair* stage)
{
    if (!stage)
        return UINT64_MAX;
    std::lock_guard<std::mutex> hold(stage->lock);
    return ms_of(next_due_locked(stage));
}

size_t netimpair_pending(netimpair* stage)
{
    if (!stage)
        return 0;
    std::lock_guard<std::mutex> hold(stage->lock);
    return held_total(stage);
}

int32_t netimpair_get_stats(netimpair* stage, netimpair_stats* out)
{
    if (!stage || !out)
        return netresult_bad_argument;
    std::lock_guard<std::mutex> hold(stage->lock);
    *out = stage->stats;
    return netresult_ok;
}
