#include "net/channel_paced.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "net/fragment_slot.h"
#include "net/redundancy.h"
#include "runtime/nethost.h"
#include "runtime/netmailbox.h"
#include "runtime/netmem.h"
#include "runtime/nettime.h"

namespace {

// One held fragment: its sequence and a copy of its bytes (which follow it).
struct paced_fragment {
    uint64_t sequence;
    uint32_t length;
};

uint8_t* fragment_bytes(paced_fragment* f) { return reinterpret_cast<uint8_t*>(f + 1); }

struct paced_slot {
    paced_fragment** fragments;   // ordered by sequence
    uint32_t held;                // fragments in use
    uint32_t capacity;            // room in fragments
    uint16_t message;             // 0 = free
    uint32_t total;               // the message's length
    uint64_t received_bytes;
};

struct paced_part {
    // Sending side: the worker thread only.
    uint64_t interval_ns;
    uint64_t sequence;            // fragment sequence, from 0
    uint16_t message;             // message number being sent, 1.. (0 skipped)
    uint64_t next_send_ns;        // the schedule: when the next segment may go
    netstream_redundancy plan;
    netsleep* sleeper;
    netmailbox* mailbox;
    std::atomic<bool> stopping;
    // Receiving side: the slot queue's worker only.
    paced_slot slots[NETSTREAM_PACED_SLOTS];
    uint64_t held_bytes;
    // Counters.
    std::atomic<uint64_t> messages_sent, fragments_sent, copies_sent, bytes_sent, send_failures;
    std::atomic<uint64_t> first_send_ns, last_send_ns;
    std::atomic<uint64_t> schedule_restarts; // times the worker fell too far behind
    std::atomic<uint64_t> lag_forgiven_ns;   // schedule time given up by those restarts
    std::atomic<uint64_t> delivered, evicted, discarded, ignored;
};

struct paced_state {
    netstream_channel common;
    bool built;                   // part was constructed (fini may run without init)
    paced_part part;
};

paced_state* state_of(netstream_channel* ch) { return reinterpret_cast<paced_state*>(ch); }

// ---- Reassembly ---------------------------------------------------------------------

void slot_clear(paced_part* p, paced_slot* s)
{
    netstream_slot_free_fragments(s, &p->held_bytes);
    *s = paced_slot{};
}

// The slot's first held sequence, 0 for an empty slot.
uint64_t slot_first(const paced_slot* s) { return s->held ? s->fragments[0]->sequence : 0; }

paced_slot* slot_for(paced_part* p, uint16_t message)
{
    for (auto& s : p->slots)
        if (s.message == message)
            return &s;
    for (auto& s : p->slots)
        if (s.message == 0)
            return &s;
    // No free slot: the message whose first fragment is oldest gives way.
    paced_slot* victim = &p->slots[0];
    for (auto& s : p->slots)
        if (slot_first(&s) < slot_first(victim))
            victim = &s;
    p->evicted.fetch_add(1, std::memory_order_relaxed);
    slot_clear(p, victim);
    return victim;
}

// Files a copy of the fragment in sequence order. 1 stored, 0 a duplicate,
// -1 when it cannot be stored.
int slot_insert(paced_part* p, paced_slot* s, uint64_t sequence, const uint8_t* bytes, size_t length)
{
    paced_fragment** end = s->fragments + s->held;
    paced_fragment** at = std::lower_bound(s->fragments, end, sequence,
                                           [](const paced_fragment* f, uint64_t q) { return f->sequence < q; });
    if (at != end && (*at)->sequence == sequence)
        return 0;
    if (p->held_bytes + length > NETSTREAM_PACED_MAX_HELD)
        return -1;
    paced_fragment* f = netstream_slot_file<paced_slot, paced_fragment>(
        s, static_cast<uint32_t>(at - s->fragments), 8, 0, bytes, length, &p->held_bytes);
    if (!f)
        return -1;
    f->sequence = sequence;
    return 1;
}

// Joins a complete slot's fragments and hands the message to the data callback.
void slot_deliver(netstream_channel* ch, paced_part* p, paced_slot* s)
{
    auto* joined = static_cast<uint8_t*>(netmem_alloc(s->total));
    if (joined) {
        uint64_t at = 0;
        for (uint32_t i = 0; i < s->held && at + s->fragments[i]->length <= s->total; ++i) {
            std::memcpy(joined + at, fragment_bytes(s->fragments[i]), s->fragments[i]->length);
            at += s->fragments[i]->length;
        }
        if (at == s->total) {
            const netstream_channel_params& pr = ch->params;
            p->delivered.fetch_add(1, std::memory_order_relaxed);
            pr.on_data(pr.local_id, &pr.peer_node, joined, s->total, const_cast<void**>(pr.data_context));
        } else {
            p->discarded.fetch_add(1, std::memory_order_relaxed);
        }
        void* block = joined;
        netmem_free(&block);
    } else {
        p->discarded.fetch_add(1, std::memory_order_relaxed);
    }
}

int32_t paced_on_segment(netstream_channel* ch, const netstream_segment_header* h, const uint8_t* payload,
                         size_t length, void*)
{
    paced_part* p = &state_of(ch)->part;
    netstream_paced_fields f;
    netstream_paced_fields_get(h, &f);
    // No sender makes message number 0, an empty message or an empty
    // fragment; a fragment that says so cannot belong to a message that
    // could complete.
    if (length == 0 || f.message == 0 || f.total_length == 0 || length > f.total_length) {
        p->ignored.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    paced_slot* s = slot_for(p, f.message);
    if (s->message == 0) {
        s->message = f.message;
        s->total = f.total_length;
        s->received_bytes = 0;
    } else if (s->total != f.total_length) {
        p->ignored.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const int stored = slot_insert(p, s, h->sequence, payload, length);
    if (stored == 0) {
        p->ignored.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (stored < 0) {
        p->discarded.fetch_add(1, std::memory_order_relaxed);
        slot_clear(p, s);
        return 0;
    }
    for (auto& slot : p->slots) {
        if (slot.message == 0)
            continue;
        if (slot.received_bytes == slot.total) {
            slot_deliver(ch, p, &slot);
            slot_clear(p, &slot);
        } else if (slot.received_bytes > slot.total) {
            p->discarded.fetch_add(1, std::memory_order_relaxed);
            slot_clear(p, &slot);
        }
    }
    return 0;
}

// ---- Sending ------------------------------------------------------------------------

// Waits until the schedule lets the next segment go. False when the channel
// is going away.
bool pace(paced_part* p)
{
    if (p->interval_ns == 0)
        return !p->stopping.load(std::memory_order_relaxed);
    uint64_t now = nettime_mono_ns();
    if (p->next_send_ns == 0) {
        p->next_send_ns = now;
    } else if (now > p->next_send_ns + NETSTREAM_PACED_MAX_LAG_NS) {
        // Starved of the processor: start again from now rather than burst.
        p->schedule_restarts.fetch_add(1, std::memory_order_relaxed);
        p->lag_forgiven_ns.fetch_add(now - p->next_send_ns, std::memory_order_relaxed);
        p->next_send_ns = now;
    }
    // Sleep in slices so that a slow rate never holds up destruction long.
    constexpr uint64_t slice = 20000000;
    while (now < p->next_send_ns) {
        if (p->stopping.load(std::memory_order_relaxed))
            return false;
        const uint64_t left = p->next_send_ns - now;
        if (netsleep_wait(p->sleeper, left < slice ? left : slice) != 0)
            break;
        now = nettime_mono_ns();
    }
    p->next_send_ns += p->interval_ns;
    return !p->stopping.load(std::memory_order_relaxed);
}

// Encodes one segment of the paced layout and hands it to the send callback.
int32_t paced_emit(netstream_channel* ch, netstream_segment_header* h, uint16_t nonce, const uint8_t* piece,
                   size_t length)
{
    paced_part* p = &state_of(ch)->part;
    uint8_t datagram[NETSTREAM_SEGMENT_MAX_SIZE];
    size_t size = 0;
    int32_t r = netstream_channel_encode(ch, h, nonce, piece, length, datagram, sizeof datagram, &size);
    if (r != netresult_ok)
        return netresult_refused;
    netqueue_entry d;
    netstream_channel_datagram(ch, &d, datagram, size);
    if (netstream_channel_transmit(ch, &d, 1) != netresult_ok)
        return netresult_refused;
    p->bytes_sent.fetch_add(size, std::memory_order_relaxed);
    return netresult_ok;
}

// Sends one message: its fragments at the pacing rate, each followed by the
// copies planned on it. netresult_ok, or netresult_refused when a fragment
// could not be encoded or sent (the rest of the message is abandoned).
int32_t netstream_paced_send_message(netstream_channel* ch, const uint8_t* data, uint64_t n)
{
    paced_part* p = &state_of(ch)->part;
    if (p->message == 0)
        p->message = 1;
    const uint16_t message = p->message;
    p->message = static_cast<uint16_t>(p->message + 1);
    if (p->message == 0)
        p->message = 1;

    for (uint64_t at = 0; at < n; at += NETSTREAM_SEGMENT_MAX_PAYLOAD) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(n - at, NETSTREAM_SEGMENT_MAX_PAYLOAD));
        netstream_redundancy_plan(&p->plan, p->sequence);
        uint16_t nonce = 0;
        if (netstream_segment_nonce(&nonce) != netresult_ok || !pace(p)) {
            p->send_failures.fetch_add(1, std::memory_order_relaxed);
            return netresult_refused;
        }
        netstream_segment_header h{};
        h.length = static_cast<uint16_t>(NETSTREAM_SEGMENT_HEADER_SIZE + length);
        h.sequence = p->sequence;
        const netstream_paced_fields f{static_cast<uint32_t>(n), message};
        netstream_paced_fields_set(&h, &f);
        if (paced_emit(ch, &h, nonce, data + at, length) != netresult_ok) {
            p->send_failures.fetch_add(1, std::memory_order_relaxed);
            return netresult_refused;
        }
        const uint64_t now = nettime_mono_ns();
        uint64_t unset = 0;
        p->first_send_ns.compare_exchange_strong(unset, now, std::memory_order_relaxed);
        p->last_send_ns.store(now, std::memory_order_relaxed);
        p->fragments_sent.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t copies = netstream_redundancy_take(&p->plan, p->sequence); copies > 0; --copies) {
            h.flags = NETSTREAM_PACED_COPY;
            if (paced_emit(ch, &h, nonce, data + at, length) == netresult_ok)
                p->copies_sent.fetch_add(1, std::memory_order_relaxed);
        }
        ++p->sequence;
    }
    p->messages_sent.fetch_add(1, std::memory_order_relaxed);
    return netresult_ok;
}

// The mailbox callback: one posted message, sent whole.
int netstream_paced_worker(const netqueue_entry* entry, void** context)
{
    auto* ch = static_cast<netstream_channel*>(context[0]);
    if (!ch || !entry)
        return netresult_ok;
    netstream_paced_send_message(ch, static_cast<const uint8_t*>(entry->payload), entry->length);
    return netresult_ok;
}

// ---- The type's part ----------------------------------------------------------------

void paced_fini(netstream_channel* ch)
{
    paced_state* st = state_of(ch);
    if (!st->built)
        return;
    paced_part* p = &st->part;
    p->stopping.store(true);
    netmailbox_destroy(&p->mailbox);
    for (auto& s : p->slots)
        slot_clear(p, &s);
    netstream_redundancy_fini(&p->plan);
    netsleep_destroy(&p->sleeper);
    p->~paced_part();
    st->built = false;
}

int32_t paced_init(netstream_channel* ch)
{
    paced_state* st = state_of(ch);
    new (&st->part) paced_part();
    st->built = true;
    paced_part* p = &st->part;
    p->interval_ns = netstream_paced_interval_ns(ch->params.bit_rate);
    p->message = 1;
    p->sleeper = netsleep_create();
    if (!p->sleeper)
        return netresult_refused;
    if (netstream_redundancy_init(&p->plan, ch->params.redundant_copies, ch->params.redundancy_group) !=
        netresult_ok)
        return netresult_refused;
    netmailbox_desc desc{};
    desc.pool_size = std::max<uint64_t>(ch->params.send_buffer, NETSTREAM_PACED_MIN_QUEUE);
    desc.callback = netstream_paced_worker;
    desc.context[0] = ch;
    p->mailbox = netmailbox_create(&desc);
    return p->mailbox ? netresult_ok : netresult_refused;
}

int32_t paced_send(netstream_channel* ch, int, const void* data, uint64_t* length)
{
    if (*length > NETSTREAM_PACED_MAX_MESSAGE)
        return netresult_bad_argument;
    netqueue_entry e{};
    e.length = *length;
    e.payload = data;
    // The whole length counts as taken either way: a message goes whole or not at all.
    return netmailbox_post(state_of(ch)->part.mailbox, &e) == netresult_ok ? netresult_ok : netresult_no;
}

int32_t paced_receive(netstream_channel* ch, const netqueue_entry* entries, uint64_t count)
{
    return netstream_channel_decode_run(ch, entries, count, paced_on_segment, nullptr);
}

} // namespace

const netstream_channel_ops netstream_paced_ops = {
    sizeof(paced_state), true, paced_init, paced_fini, nullptr, nullptr, nullptr, nullptr, paced_send, paced_receive, nullptr,
};

uint64_t netstream_paced_interval_ns(uint64_t bit_rate)
{
    const uint64_t per_second = bit_rate / NETSTREAM_PACED_SEGMENT_BITS;
    return per_second ? 1000000000ull / per_second : 0;
}

int32_t netstream_paced_get_stats(uint64_t handle, netstream_paced_stats* out)
{
    if (!out)
        return netresult_bad_argument;
    netstream_channel* ch = netstream_channel_acquire(handle);
    if (!ch)
        return netresult_refused;
    if (ch->params.type != netstream_channel_paced || !state_of(ch)->built) {
        netstream_channel_release(ch);
        return netresult_refused;
    }
    const paced_part* p = &state_of(ch)->part;
    *out = netstream_paced_stats{};
    out->interval_ns = p->interval_ns;
    out->messages_sent = p->messages_sent.load();
    out->fragments_sent = p->fragments_sent.load();
    out->copies_sent = p->copies_sent.load();
    out->bytes_sent = p->bytes_sent.load();
    out->send_failures = p->send_failures.load();
    out->first_send_ns = p->first_send_ns.load();
    out->last_send_ns = p->last_send_ns.load();
    out->schedule_restarts = p->schedule_restarts.load();
    out->lag_forgiven_ns = p->lag_forgiven_ns.load();
    out->messages_delivered = p->delivered.load();
    out->messages_evicted = p->evicted.load();
    out->messages_discarded = p->discarded.load();
    out->fragments_ignored = p->ignored.load();
    out->datagrams_dropped = ch->dropped.load();
    netstream_channel_release(ch);
    return netresult_ok;
}
