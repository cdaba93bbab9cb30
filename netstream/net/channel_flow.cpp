#include "net/channel_flow.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "net/flow_pacer.h"
#include "net/flow_rate.h"
#include "net/fragment_slot.h"
#include "net/redundancy.h"
#include "platform/event.h"
#include "runtime/nethost.h"
#include "runtime/netmem.h"
#include "runtime/netqueue.h"
#include "runtime/nettime.h"

namespace {

constexpr uint64_t ms = 1000000;
// A writer that ran a pass within this time keeps the controller going: the
// idle thread then waits this long between passes of its own.
constexpr uint64_t WRITER_PASSES_NS = 200 * ms;
constexpr uint64_t WRITER_PASSES_WAIT_MS = 1000;

std::atomic<netstream_flow_clock_fn> receive_clock_fn{nullptr};
std::atomic<void*> receive_clock_context{nullptr};
// The tests' pacing (netstream_flow_set_pacing); 0: none.
std::atomic<uint64_t> forced_min_sleep_ns{0};
std::atomic<uint64_t> forced_budget_ns{0};

// The receiving side's clock (nanoseconds).
uint64_t receive_now_ns()
{
    const netstream_flow_clock_fn fn = receive_clock_fn.load();
    return fn ? fn(receive_clock_context.load()) : nettime_mono_ns();
}

// ---- Records ------------------------------------------------------------------------

// A received fragment; its bytes follow it.
struct flow_fragment {
    uint64_t sequence;
    uint32_t index;
    uint32_t length;
};
uint8_t* fragment_bytes(flow_fragment* f) { return reinterpret_cast<uint8_t*>(f + 1); }

struct flow_slot {
    flow_fragment** fragments;   // ordered by index
    uint32_t held;
    uint32_t capacity;
    bool in_use;
    uint16_t message;
    uint32_t count;              // fragments of the message
    uint64_t base;               // sequence of its fragment 0
    uint32_t gap_limit;          // 8 for key messages, else 4
    uint32_t gap_made;
    uint64_t received_bytes;
};

// A sent fragment kept for resending: a reference to the counted block its
// payload lies in, or a copy of the payload behind the record.
struct flow_kept {
    netstream_segment_header h;  // as first sent (flags without COPY)
    uint32_t length;
    uint32_t resends;
    bool key;
    const uint8_t* payload;      // in share, or right behind the record
    netshare* share;
};

// Keeps a fragment: nullptr when memory cannot be had. One is made for
// every datagram sent, so it comes from the allocator's fast path (no
// cache-line alignment, which would pass by the thread's cache).
flow_kept* kept_make(const uint8_t* piece, size_t length, netshare* share)
{
    void* block = std::malloc(sizeof(flow_kept) + (share ? 0 : length));
    if (!block)
        return nullptr;
    auto* k = new (block) flow_kept{};
    k->length = static_cast<uint32_t>(length);
    if (share) {
        k->share = netshare_ref(share);
        k->payload = piece;
    } else {
        auto* own = reinterpret_cast<uint8_t*>(k + 1);
        if (length)
            std::memcpy(own, piece, length);
        k->payload = own;
    }
    return k;
}

void kept_free(flow_kept* k)
{
    netshare_release(&k->share);
    std::free(k);
}

struct resend_range {
    uint64_t start;
    uint32_t count;
};

struct pending_report {
    uint16_t message;
    uint32_t bytes;
    uint32_t sends;
};

struct sort_record {
    uint16_t message;
    uint32_t entry;
};

// The message a channel is sending: where its next fragment is, and its
// pacing plan.
struct flow_message {
    const netshare_part* parts;       // the bytes from the next fragment on: the caller's parts, or held
    uint64_t part_count;
    uint64_t part;                    // the part the next fragment starts in
    uint64_t part_at;                 // and where in it
    // What the pacer still sends, the channel's own: part_count parts, the
    // copies of the caller's bytes behind them; the parts in counted blocks
    // hold a reference each. nullptr while the caller's parts serve.
    void* held;
    uint64_t n;                       // bytes of the whole message
    uint64_t fragment_size;           // as it was when the message began
    uint64_t fragments;
    uint64_t next;                    // the next fragment to send
    uint64_t group;                   // fragments between two sleeps (0: no more sleeps)
    uint64_t sleep_ns;
    uint64_t min_sleep;
    uint64_t budget;                  // the frame budget (0: no pacing)
    uint64_t start;
    uint64_t deadline;
    bool key;
};

struct flow_part {
    // The thread.
    netthread* thread;
    std::atomic<bool> running;
    std::atomic<bool> ended;          // the thread left (refused advice); sends are no longer taken
    netevent* wake;
    netqueue* queue;                  // pull-only: the thread takes messages itself, each in parts
    // Bytes of the messages in the queue, their counted blocks included,
    // and the most it takes: a message kept by reference weighs what a copy
    // would.
    std::atomic<uint64_t> queued_bytes;
    uint64_t queue_limit;
    netsleep* sleeper;
    std::atomic<uint64_t> min_sleep_ns;
    std::atomic<bool> pacing;
    std::atomic<bool> settled;        // the thread calibrated its sleeper: writers may send themselves
    std::atomic<uint64_t> writer_pass_ns;  // when a writer last ran a pass itself (0: never)
    double send_ratio;                // smoothed elapsed / budget
    uint64_t last_submit_ns;
    std::atomic<uint64_t> passes;
    bool adaptive;
    bool estimate;                    // the peer takes receiver reports (allowed flag 0x10)

    // Sending: whoever holds send_lock (the thread's pass, or a writer that
    // sends a message on its own thread while nothing waits for the thread).
    std::mutex send_lock;
    uint32_t fragment_size;
    uint64_t sequence;                // from 1
    uint16_t message;                 // from 1, 0 skipped
    netstream_redundancy plan;
    std::deque<flow_kept*> kept;      // kept[i] holds sequence kept_first + i
    // Records of fragments in counted blocks, given back by the trim, for
    // the next fragments: the sending threads make one per datagram and
    // the trim frees hundreds at once, more than the allocator's thread
    // cache takes back.
    std::vector<flow_kept*> spare;
    uint64_t kept_first;
    std::atomic<uint64_t> kept_total;
    uint64_t kept_budget;
    uint64_t pass_sent;               // datagram bytes since the last pass
    uint64_t pass_resent;
    // Fragments and copies encoded but not yet handed to the transport: a
    // paced group or a whole message leaves in one send call.
    uint8_t* batch_bytes;             // NETSTREAM_FLOW_BATCH datagrams of NETSTREAM_SEGMENT_MAX_SIZE
    netqueue_entry batch[NETSTREAM_FLOW_BATCH];
    bool batch_copy[NETSTREAM_FLOW_BATCH];  // a planned copy, else a first transmission
    uint32_t batch_count;
    flow_message current;
    // A message's later groups are with the pacer: the thread takes no
    // queued message and writers send nothing themselves until it ends.
    std::atomic<bool> in_progress;
    bool paced;                       // joined the pacer
    flow_pacer_member pacer;
    bool pacing_forced;               // a test set the minimum sleep: pacing stays on
    uint64_t forced_budget;           // a test's frame budget of every message, or 0

    // Shared between the receiving side and the thread.
    std::mutex lock;
    resend_range resends[NETSTREAM_FLOW_RESEND_TABLE];
    uint32_t resend_count;
    netstream_flow_rate rate;

    // Receiving: the slot queue's worker only.
    flow_slot* slots;
    uint32_t slot_count;
    std::atomic<uint32_t> budget;
    uint32_t min_budget;
    std::atomic<uint32_t> in_use;
    uint64_t next_base;               // from 1
    double arrival_interval_ns;       // smoothed; 0 unknown
    uint16_t last_message;
    uint64_t last_arrival_ns;
    uint64_t next_budget_ns;
    uint64_t next_gap_ns;             // 0: check on the next run
    uint64_t held_bytes;
    sort_record* sort_area;
    flow_slot** slot_order;           // scratch: slots in use by base
    pending_report pending[4];
    uint32_t pending_count;

    // Counters.
    std::atomic<uint64_t> messages_sent, messages_by_writers, messages_dropped, fragments_sent, copies_sent, fragments_resent,
        resends_refused, ranges_sent, loss_sent, reports_sent, send_failures, advice_reports;
    std::atomic<uint64_t> delivered, given_up, fragments_received, fragments_ignored, ranges_received,
        loss_received, reports_received;
};

struct flow_state {
    netstream_channel common;
    bool built;
    flow_part part;
};

flow_state* state_of(netstream_channel* ch) { return reinterpret_cast<flow_state*>(ch); }
flow_part* part_of(netstream_channel* ch) { return &state_of(ch)->part; }

void count(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

// Frames per second of a numerator/denominator pair; 0 when not given.
double frame_rate(uint32_t num, uint32_t den) { return num && den ? static_cast<double>(num) / den : 0.0; }

// ---- Segments out -------------------------------------------------------------------

// Encodes and sends one segment. netresult_ok, or netresult_refused (counted).
int32_t emit_segment(netstream_channel* ch, netstream_segment_header* h, uint16_t nonce, const uint8_t* payload,
                     size_t length, size_t* size_out = nullptr)
{
    uint8_t datagram[NETSTREAM_SEGMENT_MAX_SIZE];
    size_t size = 0;
    h->length = static_cast<uint16_t>(NETSTREAM_SEGMENT_HEADER_SIZE + length);
    if (netstream_channel_encode(ch, h, nonce, payload, length, datagram, sizeof datagram, &size) != netresult_ok) {
        count(part_of(ch)->send_failures);
        return netresult_refused;
    }
    netqueue_entry d;
    netstream_channel_datagram(ch, &d, datagram, size);
    if (netstream_channel_transmit(ch, &d, 1) != netresult_ok) {
        count(part_of(ch)->send_failures);
        return netresult_refused;
    }
    if (size_out)
        *size_out = size;
    return netresult_ok;
}

// Hands the batched datagrams to the transport in one call and counts them.
void flush_batch(netstream_channel* ch)
{
    flow_part* p = part_of(ch);
    if (p->batch_count == 0)
        return;
    const bool sent = netstream_channel_transmit(ch, p->batch, p->batch_count) == netresult_ok;
    for (uint32_t i = 0; i < p->batch_count; ++i) {
        if (!sent)
            count(p->send_failures);
        else if (p->batch_copy[i])
            count(p->copies_sent);
        else {
            count(p->fragments_sent);
            p->pass_sent += p->batch[i].length;
        }
    }
    p->batch_count = 0;
}

// Encodes a data segment of the thread into the batch, sending the batch
// first when it is full.
void batch_segment(netstream_channel* ch, netstream_segment_header* h, uint16_t nonce, const uint8_t* payload,
                   size_t length, bool copy)
{
    flow_part* p = part_of(ch);
    if (p->batch_count == NETSTREAM_FLOW_BATCH)
        flush_batch(ch);
    uint8_t* datagram = p->batch_bytes + static_cast<size_t>(p->batch_count) * NETSTREAM_SEGMENT_MAX_SIZE;
    size_t size = 0;
    h->length = static_cast<uint16_t>(NETSTREAM_SEGMENT_HEADER_SIZE + length);
    if (netstream_channel_encode(ch, h, nonce, payload, length, datagram, NETSTREAM_SEGMENT_MAX_SIZE, &size) !=
        netresult_ok) {
        count(p->send_failures);
        return;
    }
    netstream_channel_datagram(ch, &p->batch[p->batch_count], datagram, size);
    p->batch_copy[p->batch_count] = copy;
    ++p->batch_count;
}

// A header-only control segment with a fresh nonce (reports carry their own).
int32_t send_control(netstream_channel* ch, netstream_segment_header* h, bool own_nonce)
{
    uint16_t nonce = h->nonce;
    if (!own_nonce && netstream_segment_nonce(&nonce) != netresult_ok)
        return netresult_refused;
    return emit_segment(ch, h, nonce, nullptr, 0);
}

int32_t send_loss_signal(netstream_channel* ch)
{
    netstream_segment_header h{};
    h.flags = NETSTREAM_FLOW_LOSS;
    const int32_t r = send_control(ch, &h, false);
    if (r == netresult_ok)
        count(part_of(ch)->loss_sent);
    return r;
}

// ---- Sending side (the thread) --------------------------------------------------------

constexpr size_t kept_spare_max = 512;

// A kept record from the spares when the fragment lies in a counted block
// (its record has no room for a copy), else a new one. Under send_lock.
flow_kept* kept_take(flow_part* p, const uint8_t* piece, size_t length, netshare* share)
{
    if (!share || p->spare.empty())
        return kept_make(piece, length, share);
    flow_kept* k = new (p->spare.back()) flow_kept{};
    p->spare.pop_back();
    k->length = static_cast<uint32_t>(length);
    k->share = netshare_ref(share);
    k->payload = piece;
    return k;
}

// Lets a kept record go, into the spares while they have room. Under
// send_lock (or at the channel's end).
void kept_give(flow_part* p, flow_kept* k)
{
    if (!k->share || p->spare.size() >= kept_spare_max) {
        kept_free(k);
        return;
    }
    netshare_release(&k->share);
    try {
        p->spare.push_back(k);
    } catch (const std::bad_alloc&) {
        std::free(k);
    }
}

void kept_spare_free(flow_part* p)
{
    for (flow_kept* k : p->spare)
        std::free(k);
    p->spare.clear();
}

void kept_release_all(flow_part* p)
{
    for (flow_kept* k : p->kept)
        kept_give(p, k);
    p->kept.clear();
    p->kept_first = p->sequence;
    p->kept_total.store(0, std::memory_order_relaxed);
}

// Trims the kept store in one sweep to below 1/8 of its budget once it
// reached the budget, so trimming stays rare.
void kept_trim(flow_part* p)
{
    uint64_t total = p->kept_total.load(std::memory_order_relaxed);
    if (total < p->kept_budget)
        return;
    while (!p->kept.empty() && total >= p->kept_budget / 8) {
        flow_kept* k = p->kept.front();
        total -= k->length;
        p->kept.pop_front();
        ++p->kept_first;
        kept_give(p, k);
    }
    if (p->kept.empty())
        p->kept_first = p->sequence;
    p->kept_total.store(total, std::memory_order_relaxed);
}

// Sends one fragment: redundancy plan, keep it (by reference when its bytes
// lie in a counted block, else a copy), encode and send, then the planned
// copies.
void flow_emit(netstream_channel* ch, bool key, uint16_t message, uint32_t index, uint32_t fragments,
               const uint8_t* piece, size_t length, netshare* share)
{
    flow_part* p = part_of(ch);
    netstream_redundancy_plan(&p->plan, p->sequence);

    netstream_segment_header h{};
    h.sequence = p->sequence;
    h.flags = key ? NETSTREAM_FLOW_KEY : 0;
    const netstream_flow_fields f{index, fragments, message};
    netstream_flow_fields_set(&h, &f);

    flow_kept* k = kept_take(p, piece, length, share);
    if (k) {
        k->h = h;
        k->key = key;
        if (p->kept.empty())
            p->kept_first = p->sequence;
        p->kept.push_back(k);
        p->kept_total.fetch_add(length, std::memory_order_relaxed);
    } else {
        // Without a kept copy the sequences would no longer line up: start over.
        kept_release_all(p);
        p->kept_first = p->sequence + 1;
    }

    uint16_t nonce = 0;
    if (netstream_segment_nonce(&nonce) != netresult_ok) {
        count(p->send_failures);
    } else {
        batch_segment(ch, &h, nonce, piece, length, false);
    }
    for (uint32_t copies = netstream_redundancy_take(&p->plan, p->sequence); copies > 0; --copies) {
        netstream_segment_header c = h;
        c.flags |= NETSTREAM_FLOW_COPY;
        batch_segment(ch, &c, nonce, piece, length, true);
    }
}

// ---- The shared pacer's part -----------------------------------------------------------

bool paced_step(netstream_channel* ch, uint64_t* due_ns);
void finish_message(netstream_channel* ch);

// The pacer's step of a channel: one group of its message in progress under
// its send lock. When the message ended, the thread is woken only if a
// message waits behind it: a writer wakes the thread for each message it
// queues, and a thread woken while the message was in progress left that
// message queued, which the count here sees; a message queued after the
// count comes with its writer's wake, when nothing is in progress any more.
bool pacer_step(flow_pacer_member* member, uint64_t* due_ns)
{
    auto* ch = static_cast<netstream_channel*>(member->owner);
    flow_part* p = part_of(ch);
    bool more;
    {
        std::lock_guard<std::mutex> hold(p->send_lock);
        more = paced_step(ch, due_ns);
        if (!more) {
            finish_message(ch);
            p->in_progress.store(false);
        }
    }
    if (!more && netqueue_count(p->queue) != 0)
        netevent_set(p->wake);
    return more;
}

// The next `length` bytes of the message, from its parts: in place when one
// part holds them (*share: its counted block, or nullptr), else gathered
// into scratch (*share nullptr). Moves past them.
const uint8_t* next_piece(flow_message* m, size_t length, uint8_t* scratch, netshare** share)
{
    *share = nullptr;
    while (m->part < m->part_count && m->part_at == m->parts[m->part].length) {
        ++m->part;
        m->part_at = 0;
    }
    if (length == 0 || m->part == m->part_count)
        return scratch;
    const netshare_part& first = m->parts[m->part];
    if (first.length - m->part_at >= length) {
        const uint8_t* at = static_cast<const uint8_t*>(first.data) + m->part_at;
        m->part_at += length;
        *share = first.share;
        return at;
    }
    size_t gathered = 0;
    while (gathered < length && m->part < m->part_count) {
        const netshare_part& q = m->parts[m->part];
        const size_t take = static_cast<size_t>(std::min<uint64_t>(q.length - m->part_at, length - gathered));
        std::memcpy(scratch + gathered, static_cast<const uint8_t*>(q.data) + m->part_at, take);
        gathered += take;
        m->part_at += take;
        if (m->part_at == q.length) {
            ++m->part;
            m->part_at = 0;
        }
    }
    return scratch;
}

// Gives back what the channel held of the message: the references to
// counted blocks and the copies.
void release_held(flow_message* m)
{
    if (!m->held)
        return;
    auto* own = static_cast<netshare_part*>(m->held);
    for (uint64_t i = 0; i < m->part_count; ++i)
        netshare_release(&own[i].share);
    netmem_free(&m->held);
    m->parts = nullptr;
    m->part_count = 0;
}

// Makes the rest of the message the channel's own, for the pacer to send
// after the caller returned: a reference to each counted block, a copy of
// the caller's other bytes. False when memory for it cannot be had.
bool hold_rest(flow_message* m)
{
    const uint64_t count = m->part_count - m->part;
    uint64_t copied = 0;
    for (uint64_t i = m->part; i < m->part_count; ++i)
        if (!m->parts[i].share)
            copied += m->parts[i].length - (i == m->part ? m->part_at : 0);
    auto* own = static_cast<netshare_part*>(netmem_alloc(count * sizeof(netshare_part) + copied));
    if (!own)
        return false;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(own + count);
    for (uint64_t k = 0; k < count; ++k) {
        const netshare_part& q = m->parts[m->part + k];
        const uint64_t skip = k == 0 ? m->part_at : 0;
        const uint8_t* from = static_cast<const uint8_t*>(q.data) + skip;
        own[k].length = q.length - skip;
        if (q.share) {
            own[k].data = from;
            own[k].share = netshare_ref(q.share);
        } else {
            if (own[k].length)
                std::memcpy(bytes, from, static_cast<size_t>(own[k].length));
            own[k].data = bytes;
            bytes += own[k].length;
        }
    }
    m->held = own;
    m->parts = own;
    m->part_count = count;
    m->part = 0;
    m->part_at = 0;
    return true;
}

// Sends the fragments of the message in progress up to its next pacing
// sleep. True when fragments remain, with the time its next group is due in
// *due_ns; false when the whole message went out. Under send_lock.
bool paced_step(netstream_channel* ch, uint64_t* due_ns)
{
    flow_part* p = part_of(ch);
    flow_message* m = &p->current;
    const uint64_t c = m->fragment_size;
    uint8_t scratch[NETSTREAM_SEGMENT_MAX_PAYLOAD];
    while (m->next < m->fragments) {
        const uint64_t i = m->next++;
        const size_t length = static_cast<size_t>(std::min<uint64_t>(c, m->n - i * c));
        netshare* share = nullptr;
        const uint8_t* piece = next_piece(m, length, scratch, &share);
        flow_emit(ch, m->key, p->message, static_cast<uint32_t>(i), static_cast<uint32_t>(m->fragments), piece,
                  length, share);
        ++p->sequence;
        if (m->group && i > 0 && i % m->group == 0 && i + 1 < m->fragments) {
            const uint64_t now = nettime_mono_ns();
            const uint64_t sleeps_left = (m->fragments - 1 - i) / m->group + 1;
            uint64_t d = m->sleep_ns;
            if (now + sleeps_left * d > m->deadline)
                d = m->min_sleep;
            flush_batch(ch);
            if (now + d < m->deadline && p->running.load(std::memory_order_relaxed)) {
                *due_ns = now + d;
                return true;
            }
            m->group = 0;
        }
    }
    flush_batch(ch);
    return false;
}

// Ends the message in progress once its last fragment went out: the send
// ratio, the controller's record of it, the message number. Under send_lock.
void finish_message(netstream_channel* ch)
{
    flow_part* p = part_of(ch);
    flow_message* m = &p->current;
    if (m->budget) {
        const double x = static_cast<double>(nettime_mono_ns() - m->start) / static_cast<double>(m->budget);
        p->send_ratio = static_cast<double>(0.2f) * std::max(1.0, x) + static_cast<double>(0.8f) * p->send_ratio;
        // Sending alone takes longer than the frames allow: pacing only adds delay.
        if (p->send_ratio > 2 && !p->pacing_forced) {
            p->pacing.store(false, std::memory_order_relaxed);
            p->min_sleep_ns.store(0, std::memory_order_relaxed);
        }
    }
    if (p->adaptive && p->estimate) {
        std::lock_guard<std::mutex> guard(p->lock);
        netstream_flow_rate_sent(&p->rate, p->message, static_cast<uint32_t>(std::min<uint64_t>(m->n, UINT32_MAX)),
                                 nettime_mono_ns());
    }
    count(p->messages_sent);
    p->message = static_cast<uint16_t>(p->message + 1);
    if (p->message == 0)
        p->message = 1;
    release_held(m);
    *m = flow_message{};
}

// Sends one message, the concatenation of count parts (n bytes), within a
// frame budget of budget_ns (0: no pacing). A message whose pacing plan
// sleeps between groups sends its first group here and leaves the rest to
// the shared pacer, which keeps references to the parts in counted blocks
// and a copy of the other bytes still to go: the channel then has a message
// in progress, and nothing else of it is sent before that ends. Under
// send_lock.
void netstream_flow_send_message(netstream_channel* ch, uint64_t budget_ns, bool key, const netshare_part* parts,
                                 uint64_t count, uint64_t n)
{
    flow_part* p = part_of(ch);
    if (p->message == 0)
        p->message = 1;
    flow_message* m = &p->current;
    *m = flow_message{};
    const uint64_t c = p->fragment_size;
    m->fragment_size = c;
    m->n = n;
    m->key = key;
    m->parts = parts;
    m->part_count = count;
    m->fragments = n / c + (n % c ? 1 : 0);
    m->budget = budget_ns;
    m->min_sleep = p->min_sleep_ns.load(std::memory_order_relaxed);
    if (p->pacing.load(std::memory_order_relaxed))
        netstream_flow_pacing_plan(m->fragments, budget_ns, m->min_sleep, &m->sleep_ns, &m->group);
    m->start = nettime_mono_ns();
    m->deadline = m->start + budget_ns;

    uint64_t due = 0;
    while (paced_step(ch, &due)) {
        // The rest needs the bytes after the caller returns.
        if (hold_rest(m)) {
            p->in_progress.store(true);
            flow_pacer_add(&p->pacer, due);
            return;
        }
        // Without them the rest goes now, unpaced.
        m->group = 0;
    }
    finish_message(ch);
}

// Resends the kept fragments of [start, start + n) that have resends left.
// True when anything went out.
bool netstream_flow_retransmit(netstream_channel* ch, uint64_t start, uint64_t n)
{
    flow_part* p = part_of(ch);
    bool any = false;
    const uint64_t end = start + std::max<uint64_t>(n, 1);
    const uint64_t kept_end = p->kept_first + p->kept.size();
    if (end <= p->kept_first || start >= kept_end || end < start) {
        count(p->resends_refused, std::max<uint64_t>(n, 1));
        return false;
    }
    for (uint64_t q = std::max(start, p->kept_first); q < std::min(end, kept_end); ++q) {
        flow_kept* k = p->kept[q - p->kept_first];
        if (k->resends >= (k->key ? NETSTREAM_FLOW_KEY_RESENDS : NETSTREAM_FLOW_RESENDS)) {
            count(p->resends_refused);
            continue;
        }
        netstream_segment_header h = k->h;
        h.flags |= NETSTREAM_FLOW_RESEND;
        uint16_t nonce = 0;
        size_t size = 0;
        if (netstream_segment_nonce(&nonce) == netresult_ok &&
            emit_segment(ch, &h, nonce, k->payload, k->length, &size) == netresult_ok) {
            ++k->resends;
            p->pass_resent += size;
            count(p->fragments_resent);
            any = true;
        }
    }
    return any;
}

// Takes the ranges the receiving side posted and resends them.
bool take_resends(netstream_channel* ch)
{
    flow_part* p = part_of(ch);
    resend_range ranges[NETSTREAM_FLOW_RESEND_TABLE];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        n = p->resend_count;
        std::memcpy(ranges, p->resends, sizeof(resend_range) * n);
        p->resend_count = 0;
    }
    bool any = false;
    for (uint32_t i = 0; i < n; ++i)
        any |= netstream_flow_retransmit(ch, ranges[i].start, ranges[i].count);
    return any;
}

// Frees a message taken from the queue, with its references to counted
// blocks.
void drop_queued(flow_part* p, netqueue_msg** msg)
{
    void* payload = netqueue_msg_payload(*msg);
    p->queued_bytes.fetch_sub(netshare_queued_parts(payload, nullptr, 0), std::memory_order_relaxed);
    netshare_queued_release(payload);
    netqueue_msg_free(p->queue, msg);
}

// One pass of rate control; false when the advice was refused.
bool rate_pass(netstream_channel* ch)
{
    flow_part* p = part_of(ch);
    netstream_flow_rate_result result{};
    int32_t quality = 0;
    uint64_t bit_rate = 0;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->rate.bytes_sent += p->pass_sent;
        p->rate.bytes_resent += p->pass_resent;
        netstream_flow_rate_run(&p->rate, nettime_mono_ns(), p->passes.load(std::memory_order_relaxed), p->estimate,
                                &result);
        p->fragment_size = p->rate.fragment_size;
        quality = p->rate.quality;
        bit_rate = p->rate.bit_rate;
    }
    p->pass_sent = 0;
    p->pass_resent = 0;
    if (result.flush) {
        kept_release_all(p);
        while (netqueue_msg* msg = netqueue_pop(p->queue)) {
            drop_queued(p, &msg);
            count(p->messages_dropped);
        }
    }
    if (result.report) {
        count(p->advice_reports);
        if (netstream_channel_report_advice(ch, quality, bit_rate) != netresult_ok)
            return false;
    }
    return true;
}

// The frame budget of a message submitted at `submitted` (0: no pacing),
// after the controller took its input. Under send_lock.
uint64_t take_input(flow_part* p, bool has_bytes, uint64_t submitted)
{
    uint64_t budget = 0;
    if (p->adaptive) {
        std::lock_guard<std::mutex> guard(p->lock);
        if (has_bytes)
            netstream_flow_rate_input(&p->rate, p->last_submit_ns, submitted);
        if (p->pacing.load(std::memory_order_relaxed) && p->rate.input_interval_ns > 0)
            budget = std::min<uint64_t>(static_cast<uint64_t>(p->rate.input_interval_ns), 100 * ms);
    }
    p->last_submit_ns = submitted;
    return p->forced_budget ? p->forced_budget : budget;
}

// The end of a pass over the sending side: rate control, the kept store's
// trim, the pass count. False when the advice was refused (the channel
// ends). Under send_lock.
bool end_pass(netstream_channel* ch)
{
    flow_part* p = part_of(ch);
    if (p->adaptive && !rate_pass(ch))
        return false;
    kept_trim(p);
    p->passes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

uint32_t netstream_flow_thread(void* context[2])
{
    auto* ch = static_cast<netstream_channel*>(context[0]);
    flow_part* p = part_of(ch);
    std::vector<netshare_part> parts;
    uint64_t min_sleep = 0;
    // Writers send nothing themselves before pacing is settled.
    if (p->pacing_forced) {
        p->min_sleep_ns.store(forced_min_sleep_ns.load());
        p->pacing.store(true);
    } else if (p->sleeper && netstream_flow_calibrate_sleep(p->sleeper, &min_sleep)) {
        p->min_sleep_ns.store(min_sleep);
        p->pacing.store(true);
    }
    p->settled.store(true);
    while (p->running.load() && !p->ended.load()) {
        // A bounded wait keeps rate control and advice going while no frames
        // come. While writers run the passes themselves the thread wakes
        // only for resends and queued messages, or after a longer wait: the
        // many channels of one writer then cost no timer wake-ups each.
        bool resends;
        {
            std::lock_guard<std::mutex> guard(p->lock);
            resends = p->resend_count > 0;
        }
        if (!resends && (p->in_progress.load() || netqueue_count(p->queue) == 0)) {
            const uint64_t writer = p->writer_pass_ns.load(std::memory_order_relaxed);
            const bool writers_pass = writer != 0 && nettime_mono_ns() - writer < WRITER_PASSES_NS;
            netevent_wait_ms(p->wake, writers_pass ? WRITER_PASSES_WAIT_MS : 100);
        }
        if (!p->running.load() || p->ended.load())
            break;

        std::lock_guard<std::mutex> hold(p->send_lock);
        take_resends(ch);
        // Popped and sent under send_lock: a writer that finds the queue
        // empty and no message in progress under it knows that every
        // earlier message went out.
        netqueue_msg* msg = p->in_progress.load() ? nullptr : netqueue_pop(p->queue);
        if (msg) {
            const bool key = msg->sender.raw[0] != 0;
            const uint64_t submitted = (static_cast<uint64_t>(msg->type) << 32) | msg->subtype;
            const void* payload = netqueue_msg_payload(msg);
            parts.resize(netshare_queued_count(payload));
            const uint64_t n = netshare_queued_parts(payload, parts.data(), parts.size());
            const uint64_t budget = take_input(p, n > 0, submitted);
            netstream_flow_send_message(ch, budget, key, parts.data(), parts.size(), n);
            drop_queued(p, &msg);
        }
        if (!end_pass(ch)) {
            p->ended.store(true);
            break;
        }
    }
    return 0;
}

// ---- Receiving side -------------------------------------------------------------------

void slot_release(flow_part* p, flow_slot* s)
{
    netstream_slot_free_fragments(s, &p->held_bytes);
    if (s->in_use)
        p->in_use.fetch_sub(1, std::memory_order_relaxed);
    *s = flow_slot{};
}

bool slot_complete(const flow_slot* s) { return s->held == s->count; }

// Sends one receiver report with every pending entry; entries that went out
// four times are dropped.
void send_report(netstream_channel* ch)
{
    flow_part* p = part_of(ch);
    if (p->pending_count == 0)
        return;
    netstream_flow_report r{};
    for (uint32_t i = 0; i < p->pending_count; ++i) {
        r.message[i] = p->pending[i].message;
        r.bytes[i] = p->pending[i].bytes;
    }
    netstream_segment_header h{};
    h.flags = NETSTREAM_FLOW_REPORT;
    netstream_flow_report_set(&h, &r);
    if (send_control(ch, &h, true) == netresult_ok)
        count(p->reports_sent);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < p->pending_count; ++i)
        if (++p->pending[i].sends < 4)
            p->pending[kept++] = p->pending[i];
    p->pending_count = kept;
}

void queue_report(netstream_channel* ch, uint16_t message, uint64_t bytes)
{
    flow_part* p = part_of(ch);
    if (!p->adaptive)
        return;
    if (p->pending_count < 4)
        p->pending[p->pending_count++] = {message, static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX)), 0};
    send_report(ch);
}

// Hands a complete slot's message to the data callback.
void slot_deliver(netstream_channel* ch, flow_slot* s)
{
    flow_part* p = part_of(ch);
    auto* joined = static_cast<uint8_t*>(netmem_alloc(s->received_bytes ? s->received_bytes : 1));
    if (!joined) {
        count(p->given_up);
        return;
    }
    uint64_t at = 0;
    for (uint32_t i = 0; i < s->held; ++i) {
        std::memcpy(joined + at, fragment_bytes(s->fragments[i]), s->fragments[i]->length);
        at += s->fragments[i]->length;
    }
    count(p->delivered);
    const netstream_channel_params& pr = ch->params;
    pr.on_data(pr.local_id, &pr.peer_node, joined, at, const_cast<void**>(pr.data_context));
    void* block = joined;
    netmem_free(&block);
}

// The slots in use ordered by base into p->slot_order; their number.
uint32_t slots_by_base(flow_part* p)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < p->slot_count; ++i)
        if (p->slots[i].in_use)
            p->slot_order[n++] = &p->slots[i];
    std::sort(p->slot_order, p->slot_order + n, [](const flow_slot* a, const flow_slot* b) { return a->base < b->base; });
    return n;
}

// Finishes a slot: delivered when complete, else given up; reported in
// adaptive mode; the expected base moves past it.
void slot_finish(netstream_channel* ch, flow_slot* s)
{
    flow_part* p = part_of(ch);
    if (slot_complete(s))
        slot_deliver(ch, s);
    else
        count(p->given_up);
    queue_report(ch, s->message, s->received_bytes);
    p->next_base = std::max(p->next_base, s->base + s->count);
    slot_release(p, s);
}

void netstream_flow_deliver_ready(netstream_channel* ch)
{
    flow_part* p = part_of(ch);
    const uint32_t n = slots_by_base(p);
    for (uint32_t i = 0; i < n; ++i) {
        flow_slot* s = p->slot_order[i];
        if (s->base > p->next_base)
            break;
        if (slot_complete(s))
            slot_finish(ch, s);
    }
}

// Makes room for k more slots within the budget, oldest base first. The
// number of slots evicted.
uint32_t netstream_flow_evict(netstream_channel* ch, uint32_t k)
{
    flow_part* p = part_of(ch);
    const uint32_t n = p->in_use.load(std::memory_order_relaxed);
    const uint32_t b = p->budget.load(std::memory_order_relaxed);
    if (n + k <= b)
        return 0;
    const uint32_t evict = b < n ? n : n + k - b;
    const uint32_t in_order = slots_by_base(p);
    uint32_t done = 0;
    for (uint32_t i = 0; i < in_order && done < evict; ++i, ++done)
        slot_finish(ch, p->slot_order[i]);
    netstream_flow_deliver_ready(ch);
    return done;
}

flow_slot* netstream_flow_find_slot(netstream_channel* ch, uint16_t message, uint32_t fragments, uint64_t base,
                                    bool key)
{
    flow_part* p = part_of(ch);
    flow_slot* free_slot = nullptr;
    for (uint32_t i = 0; i < p->slot_count; ++i) {
        flow_slot& s = p->slots[i];
        if (s.in_use && s.message == message)
            return &s;
        if (!s.in_use && !free_slot)
            free_slot = &s;
    }
    if (!free_slot || fragments == 0 || p->in_use.load(std::memory_order_relaxed) >= p->budget.load())
        return nullptr;
    flow_slot* s = free_slot;
    *s = flow_slot{};
    s->in_use = true;
    s->message = message;
    s->count = fragments;
    s->base = base;
    s->gap_limit = key ? 8 : 4;
    p->in_use.fetch_add(1, std::memory_order_relaxed);

    const uint64_t now = receive_now_ns();
    uint16_t following = static_cast<uint16_t>(p->last_message + 1);
    if (following == 0)
        following = 1;
    if (p->last_arrival_ns && message == following) {
        const double sample = static_cast<double>(now - p->last_arrival_ns);
        p->arrival_interval_ns = p->arrival_interval_ns > 0
                                     ? static_cast<double>(0.8f) * p->arrival_interval_ns + static_cast<double>(0.2f) * sample
                                     : sample;
    }
    p->last_message = message;
    p->last_arrival_ns = now;
    return s;
}

// Files a fragment in index order. 1 stored, 0 duplicate, -1 no room.
int slot_insert(flow_part* p, flow_slot* s, uint64_t sequence, uint32_t index, const uint8_t* bytes, size_t length)
{
    flow_fragment** end = s->fragments + s->held;
    flow_fragment** at =
        std::lower_bound(s->fragments, end, index, [](const flow_fragment* f, uint32_t i) { return f->index < i; });
    if (at != end && (*at)->index == index)
        return 0;
    if (p->held_bytes + length > NETSTREAM_FLOW_MAX_HELD)
        return -1;
    flow_fragment* f = netstream_slot_file<flow_slot, flow_fragment>(
        s, static_cast<uint32_t>(at - s->fragments), 16, s->count, bytes, length, &p->held_bytes);
    if (!f)
        return -1;
    f->sequence = sequence;
    f->index = index;
    return 1;
}

void on_ranges(netstream_channel* ch, const netstream_segment_header* h)
{
    flow_part* p = part_of(ch);
    netstream_flow_ranges r;
    netstream_flow_ranges_get(h, &r);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        for (int i = 0; i < 2; ++i) {
            if (r.first[i] == 0)
                continue;
            count(p->ranges_received);
            bool present = false;
            for (uint32_t k = 0; k < p->resend_count && !present; ++k)
                present = p->resends[k].start == r.first[i];
            if (!present && p->resend_count < NETSTREAM_FLOW_RESEND_TABLE)
                p->resends[p->resend_count++] = {r.first[i], r.count[i] ? r.count[i] : 1u};
        }
    }
    netevent_set(p->wake);
}

void on_data_segment(netstream_channel* ch, const netstream_segment_header* h, const uint8_t* payload, size_t length)
{
    flow_part* p = part_of(ch);
    netstream_flow_fields f;
    netstream_flow_fields_get(h, &f);
    // A fragment that cannot belong to a message of this format (no sender
    // makes an empty fragment either).
    if (length == 0 || f.message == 0 || f.count == 0 || f.count > NETSTREAM_FLOW_MAX_FRAGMENTS || f.index >= f.count ||
        h->sequence <= f.index || f.count > UINT64_MAX - (h->sequence - f.index)) {
        count(p->fragments_ignored);
        return;
    }
    const uint64_t base = h->sequence - f.index;
    if (h->sequence < p->next_base) {
        count(p->fragments_ignored);
        return;
    }
    const uint64_t now = receive_now_ns();
    if (p->arrival_interval_ns > 0 && now >= p->next_budget_ns) {
        p->next_budget_ns = now + 250 * ms;
        const uint32_t old = p->budget.load();
        const double rate = 1e9 / p->arrival_interval_ns;
        const double wanted = static_cast<double>(0.8f) * old + static_cast<double>(0.2f) * rate;
        const uint32_t b = std::min(p->slot_count, std::max(p->min_budget, static_cast<uint32_t>(wanted)));
        p->budget.store(b);
        if (b < old && netstream_flow_evict(ch, 0) > 0)
            send_loss_signal(ch);
        if (h->sequence < p->next_base) {
            count(p->fragments_ignored);
            return;
        }
    }
    const bool key = (h->flags & NETSTREAM_FLOW_KEY) != 0;
    flow_slot* s = netstream_flow_find_slot(ch, f.message, f.count, base, key);
    if (!s) {
        netstream_flow_evict(ch, 1);
        if (h->sequence < p->next_base) {
            count(p->fragments_ignored);
            return;
        }
        s = netstream_flow_find_slot(ch, f.message, f.count, base, key);
        if (!s) {
            count(p->fragments_ignored);
            return;
        }
    }
    if (s->base != base || s->count != f.count) {
        count(p->fragments_ignored);
        return;
    }
    const int stored = slot_insert(p, s, h->sequence, f.index, payload, length);
    if (stored == 0) {
        count(p->fragments_ignored);
        return;
    }
    if (stored < 0) {
        count(p->given_up);
        p->next_base = std::max(p->next_base, s->base + s->count);
        slot_release(p, s);
        netstream_flow_deliver_ready(ch);
        return;
    }
    count(p->fragments_received);
    netstream_flow_deliver_ready(ch);
}

int32_t netstream_flow_on_segment(netstream_channel* ch, const netstream_segment_header* h, const uint8_t* payload,
                                  size_t length)
{
    flow_part* p = part_of(ch);
    if (h->flags & NETSTREAM_FLOW_CONTROL) {
        if (h->flags & NETSTREAM_FLOW_RANGES)
            on_ranges(ch, h);
        if (h->flags & NETSTREAM_FLOW_LOSS) {
            count(p->loss_received);
            if (p->adaptive) {
                std::lock_guard<std::mutex> guard(p->lock);
                netstream_flow_rate_loss(&p->rate, nettime_mono_ns(), p->passes.load(std::memory_order_relaxed));
            }
            netevent_set(p->wake);
        }
        if (h->flags & NETSTREAM_FLOW_REPORT) {
            count(p->reports_received);
            if (p->adaptive) {
                netstream_flow_report r;
                netstream_flow_report_get(h, &r);
                std::lock_guard<std::mutex> guard(p->lock);
                netstream_flow_rate_on_report(&p->rate, &r, nettime_mono_ns());
            }
        }
        return netresult_ok;
    }
    on_data_segment(ch, h, payload, length);
    return netresult_ok;
}

// Cuts [first, first + length) into pieces and adds them to the request
// being built, sending a segment for every two pieces. The number of pieces.
uint64_t add_range(netstream_channel* ch, netstream_flow_ranges* building, int* filled, uint64_t first,
                   uint64_t length, uint64_t room)
{
    const uint64_t piece = netstream_flow_range_piece(length);
    uint64_t pieces = 0;
    for (uint64_t at = 0; at < length && pieces < room; at += piece) {
        const uint64_t n = std::min(piece, length - at);
        building->first[*filled] = first + at;
        building->count[*filled] = static_cast<uint16_t>(n);
        ++pieces;
        if (++*filled == 2) {
            netstream_segment_header h{};
            h.flags = NETSTREAM_FLOW_RANGES;
            netstream_flow_ranges_set(&h, building);
            send_control(ch, &h, false);
            *building = netstream_flow_ranges{};
            *filled = 0;
        }
    }
    count(part_of(ch)->ranges_sent, pieces);
    return pieces;
}

void flush_ranges(netstream_channel* ch, netstream_flow_ranges* building, int* filled)
{
    if (*filled == 0)
        return;
    netstream_segment_header h{};
    h.flags = NETSTREAM_FLOW_RANGES;
    netstream_flow_ranges_set(&h, building);
    send_control(ch, &h, false);
    *building = netstream_flow_ranges{};
    *filled = 0;
}

uint64_t netstream_flow_request_missing(netstream_channel* ch)
{
    flow_part* p = part_of(ch);
    const uint32_t n = slots_by_base(p);
    if (n == 0)
        return 0;
    const uint32_t take = std::max(1u, std::min(n, p->budget.load() / 4));
    uint64_t c = p->next_base;
    uint64_t pieces = 0;
    netstream_flow_ranges building{};
    int filled = 0;
    uint32_t previous_limit = 0;
    for (uint32_t j = 0; j < take && pieces < NETSTREAM_FLOW_MAX_REQUEST_PIECES; ++j) {
        flow_slot* s = p->slot_order[j];
        if (previous_limit && s->gap_limit != previous_limit)
            flush_ranges(ch, &building, &filled);
        previous_limit = s->gap_limit;
        if (s->gap_made < s->gap_limit) {
            uint64_t added = 0;
            auto room = [&] { return NETSTREAM_FLOW_MAX_REQUEST_PIECES - pieces - added; };
            if (c < s->base)
                added += add_range(ch, &building, &filled, c, s->base - c, room());
            uint32_t expected = 0;
            for (uint32_t i = 0; i < s->held && room() > 0; ++i) {
                const uint32_t index = s->fragments[i]->index;
                if (index > expected)
                    added += add_range(ch, &building, &filled, s->base + expected, index - expected, room());
                expected = index + 1;
            }
            if (j + 1 < take && expected < s->count && room() > 0)
                added += add_range(ch, &building, &filled, s->base + expected, s->count - expected, room());
            if (added)
                ++s->gap_made;
            pieces += added;
        }
        c = std::max(c, s->base + s->count);
    }
    flush_ranges(ch, &building, &filled);
    return pieces;
}

int32_t flow_receive(netstream_channel* ch, const netqueue_entry* entries, uint64_t total)
{
    flow_part* p = part_of(ch);
    netstream_segment_check check;
    netstream_channel_segment_check(ch, &check);
    uint8_t payload[NETSTREAM_SEGMENT_MAX_PAYLOAD];
    for (uint64_t from = 0; from < total; from += NETSTREAM_FLOW_CHUNK) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(NETSTREAM_FLOW_CHUNK, total - from));
        // Headers first, to process the run in message order.
        uint32_t sorted = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const netqueue_entry& e = entries[from + i];
            netstream_segment_header h;
            if (!e.payload || netstream_segment_peek(static_cast<const uint8_t*>(e.payload), e.length, ch->header_key,
                                                     &h) != netresult_ok) {
                ch->dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            netstream_flow_fields f;
            netstream_flow_fields_get(&h, &f);
            p->sort_area[sorted++] = {static_cast<uint16_t>((h.flags & NETSTREAM_FLOW_CONTROL) ? 0 : f.message), i};
        }
        std::stable_sort(p->sort_area, p->sort_area + sorted,
                         [](const sort_record& a, const sort_record& b) { return a.message < b.message; });
        for (uint32_t k = 0; k < sorted; ++k) {
            const netqueue_entry& e = entries[from + p->sort_area[k].entry];
            netstream_segment_header h;
            size_t len = 0;
            if (netstream_segment_decode(static_cast<const uint8_t*>(e.payload), e.length, ch->header_key,
                                         ch->payload_key, &check, &h, payload, sizeof payload, &len) != netresult_ok) {
                ch->dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            ch->accepted.fetch_add(1, std::memory_order_relaxed);
            netstream_flow_on_segment(ch, &h, payload, len);
        }
    }
    const uint64_t now = receive_now_ns();
    if (p->next_gap_ns == 0 || now >= p->next_gap_ns) {
        const uint64_t pieces = netstream_flow_request_missing(ch);
        if (pieces) {
            const double interval = p->arrival_interval_ns > 0 ? p->arrival_interval_ns : 100e6;
            p->next_gap_ns = now + std::min<uint64_t>(static_cast<uint64_t>(interval), 100 * ms);
            if (pieces > 63)
                send_loss_signal(ch);
        } else {
            p->next_gap_ns = 0;
        }
    }
    return netresult_ok;
}

// ---- The type's part ----------------------------------------------------------------

void flow_fini(netstream_channel* ch)
{
    flow_state* st = state_of(ch);
    if (!st->built)
        return;
    flow_part* p = &st->part;
    p->running.store(false);
    if (p->thread) {
        netevent_set(p->wake);
        netthread_join(&p->thread);
    }
    // After the thread, which may hand the pacer a message up to its end.
    if (p->paced) {
        flow_pacer_leave(&p->pacer);
        release_held(&p->current);
    }
    if (p->queue)
        while (netqueue_msg* msg = netqueue_pop(p->queue))
            drop_queued(p, &msg);
    netqueue_destroy(&p->queue);
    kept_release_all(p);
    kept_spare_free(p);
    if (p->slots) {
        for (uint32_t i = 0; i < p->slot_count; ++i)
            slot_release(p, &p->slots[i]);
    }
    void* blocks[] = {p->slots, p->sort_area, p->slot_order, p->batch_bytes};
    for (void* b : blocks)
        netmem_free(&b);
    netstream_redundancy_fini(&p->plan);
    netstream_flow_rate_fini(&p->rate);
    netevent_destroy(&p->wake);
    netsleep_destroy(&p->sleeper);
    p->~flow_part();
    st->built = false;
}

int32_t flow_init(netstream_channel* ch)
{
    flow_state* st = state_of(ch);
    new (&st->part) flow_part();
    st->built = true;
    flow_part* p = &st->part;
    const netstream_channel_params& pr = ch->params;

    const double min_fps = frame_rate(pr.min_frame_rate_num, pr.min_frame_rate_den);
    const double max_fps = frame_rate(pr.max_frame_rate_num, pr.max_frame_rate_den);
    const double sizing_min = min_fps > 0 ? min_fps : 6;
    const double sizing_max = max_fps > 0 ? max_fps : 30;

    p->adaptive = (pr.flags & NETSTREAM_CHANNEL_ADAPTIVE) != 0;
    p->estimate = (pr.allowed_flags & NETSTREAM_FLOW_REPORT) != 0;
    p->fragment_size = NETSTREAM_FLOW_MAX_FRAGMENT;
    p->sequence = 1;
    p->kept_first = 1;
    p->message = 1;
    p->next_base = 1;
    p->send_ratio = 1.0;
    p->kept_budget = pr.max_bit_rate ? 2 * pr.max_bit_rate / 8 : 0x100000;
    p->pacing_forced = forced_min_sleep_ns.load() != 0;
    p->forced_budget = p->pacing_forced ? forced_budget_ns.load() : 0;

    p->slot_count = static_cast<uint32_t>(std::clamp(2 * sizing_max, 1.0, 1024.0));
    const uint32_t min_whole = static_cast<uint32_t>(std::min(sizing_min, 1024.0));
    p->min_budget = std::min(p->slot_count, std::max(8u, min_whole + min_whole / 3));
    p->budget.store(p->min_budget);

    p->sleeper = netsleep_create();
    p->slots = static_cast<flow_slot*>(netmem_alloc(sizeof(flow_slot) * p->slot_count));
    p->slot_order = static_cast<flow_slot**>(netmem_alloc(sizeof(flow_slot*) * p->slot_count));
    p->sort_area = static_cast<sort_record*>(netmem_alloc(sizeof(sort_record) * NETSTREAM_FLOW_CHUNK));
    p->batch_bytes = static_cast<uint8_t*>(netmem_alloc(NETSTREAM_FLOW_BATCH * NETSTREAM_SEGMENT_MAX_SIZE));
    if (!p->sleeper || !p->slots || !p->slot_order || !p->sort_area || !p->batch_bytes)
        return netresult_refused;
    if (netstream_redundancy_init(&p->plan, pr.redundant_copies, pr.redundancy_group) != netresult_ok)
        return netresult_refused;

    netstream_flow_rate_config rc{};
    rc.by_bit_rate = (pr.flags & NETSTREAM_CHANNEL_BY_BIT_RATE) != 0;
    rc.min_bit_rate = pr.min_bit_rate;
    rc.max_bit_rate = pr.max_bit_rate;
    rc.min_period_ns = max_fps > 0 ? static_cast<uint64_t>(1e9 / max_fps) : 0;
    rc.max_period_ns = min_fps > 0 ? static_cast<uint64_t>(1e9 / min_fps) : 0;
    if (p->adaptive) {
        rc.sent_records = static_cast<uint32_t>(std::max(1.0, 2 * sizing_max));
        rc.report_entries = rc.sent_records + 4;
    }
    rc.now_ns = nettime_mono_ns();
    if (netstream_flow_rate_init(&p->rate, &rc) != netresult_ok)
        return netresult_refused;

    p->pacer.step = pacer_step;
    p->pacer.owner = ch;
    p->paced = flow_pacer_join();
    if (!p->paced)
        return netresult_refused;
    p->wake = netevent_create();
    netqueue_desc qd{};
    qd.max_batch = 1;
    qd.pool_size = std::max<uint64_t>(pr.send_buffer, NETSTREAM_FLOW_MIN_QUEUE);
    p->queue_limit = qd.pool_size;
    p->queue = netqueue_create(&qd);
    if (!p->wake || !p->queue)
        return netresult_refused;
    p->running.store(true);
    if (netthread_start(&p->thread, netstream_flow_thread, ch, nullptr) != netresult_ok) {
        p->running.store(false);
        p->thread = nullptr;
        return netresult_refused;
    }
    return netresult_ok;
}

// Sends a message on the writer's thread when nothing waits for the
// channel's thread (no queued message, no pass running, no message in
// progress with the pacer): the thread is not woken per message, and each
// of many channels fed by one writer costs that writer its bytes alone (a
// paced message's first group; the pacer sends the rest). False when the
// message must go through the thread.
bool send_inline(netstream_channel* ch, bool key, const netshare_part* parts, uint64_t part_count, uint64_t n,
                 uint64_t now)
{
    flow_part* p = part_of(ch);
    std::unique_lock<std::mutex> hold(p->send_lock, std::try_to_lock);
    if (!hold.owns_lock() || !p->settled.load() || !p->running.load() || p->ended.load() ||
        p->in_progress.load() || netqueue_count(p->queue) != 0)
        return false;
    const uint64_t budget = take_input(p, n > 0, now);
    netstream_flow_send_message(ch, budget, key, parts, part_count, n);
    p->writer_pass_ns.store(now, std::memory_order_relaxed);
    count(p->messages_by_writers);
    if (!end_pass(ch)) {
        p->ended.store(true);
        netevent_set(p->wake);
    }
    return true;
}

// A message that waits for the thread is queued in parts: references to its
// counted blocks, a copy of the other bytes.
int32_t flow_send_parts(netstream_channel* ch, int key_message, const netshare_part* parts, uint64_t count,
                        uint64_t* length)
{
    flow_part* p = part_of(ch);
    if (p->ended.load())
        return netresult_no;
    const netshare_part empty{nullptr, 0, nullptr};
    if (count == 0) {
        parts = &empty;
        count = 1;
    }
    const uint64_t now = nettime_mono_ns();
    if (send_inline(ch, key_message != 0, parts, count, *length, now))
        return netresult_ok;
    netxid sender{};
    sender.raw[0] = key_message ? 1 : 0;
    if (p->queued_bytes.fetch_add(*length) + *length > p->queue_limit ||
        netshare_queue_post(p->queue, &sender, static_cast<uint32_t>(now >> 32), static_cast<uint32_t>(now), parts,
                            count) != netresult_ok) {
        p->queued_bytes.fetch_sub(*length);
        return netresult_no;
    }
    netevent_set(p->wake);
    return netresult_ok;
}

int32_t flow_send(netstream_channel* ch, int key_message, const void* data, uint64_t* length)
{
    const netshare_part whole{data, *length, nullptr};
    return flow_send_parts(ch, key_message, &whole, 1, length);
}

} // namespace

const netstream_channel_ops netstream_flow_ops = {
    sizeof(flow_state), true, flow_init, flow_fini, nullptr, nullptr, nullptr, nullptr, flow_send, flow_receive,
    flow_send_parts,
};

void netstream_flow_set_pacing(uint64_t min_sleep_ns, uint64_t budget_ns)
{
    forced_budget_ns.store(budget_ns);
    forced_min_sleep_ns.store(min_sleep_ns);
}

void netstream_flow_set_receive_clock(netstream_flow_clock_fn fn, void* context)
{
    receive_clock_context.store(context);
    receive_clock_fn.store(fn);
}

bool netstream_flow_calibrate_sleep(netsleep* sleeper, uint64_t* min_sleep_ns)
{
    if (!sleeper || !min_sleep_ns)
        return false;
    *min_sleep_ns = 0;
    static const uint64_t candidates[] = {1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000};
    constexpr size_t count_of = sizeof candidates / sizeof candidates[0];
    for (uint64_t c : candidates)
        for (int i = 0; i < 10; ++i)
            netsleep_wait(sleeper, c);
    uint64_t chosen = 0;
    for (size_t k = 0; k < count_of && !chosen; ++k) {
        const uint64_t start = nettime_mono_ns();
        for (int i = 0; i < 10; ++i)
            netsleep_wait(sleeper, candidates[k]);
        const double average = static_cast<double>(nettime_mono_ns() - start) / 10;
        const bool within = average <= 1.5 * static_cast<double>(candidates[k]);
        const bool below_next = k + 1 == count_of || average < static_cast<double>(candidates[k + 1]);
        if (within && below_next)
            chosen = candidates[k];
    }
    if (chosen == 0 || chosen >= 1000000)
        return false;
    for (int i = 0; i < 10; ++i)
        netsleep_wait(sleeper, chosen);
    *min_sleep_ns = chosen;
    return true;
}

void netstream_flow_pacing_plan(uint64_t fragments, uint64_t budget_ns, uint64_t min_sleep_ns, uint64_t* sleep_ns,
                                uint64_t* group)
{
    if (sleep_ns)
        *sleep_ns = 0;
    if (group)
        *group = 0;
    if (!sleep_ns || !group || fragments <= 4 || budget_ns == 0 || min_sleep_ns == 0)
        return;
    const uint64_t half = (min_sleep_ns + 1000000) / 2;
    const uint64_t step = half - half / 4;
    const uint64_t span = (budget_ns + min_sleep_ns) / 2;
    for (uint64_t d = step; step > 0 && d < span; d += step) {
        const uint64_t possible = span / d;
        if (possible == 0)
            break;
        const uint64_t size = (fragments + possible - 1) / possible;
        if (size > 3) {
            *sleep_ns = d;
            *group = size;
            return;
        }
    }
}

uint64_t netstream_flow_range_piece(uint64_t length)
{
    if (length == 0)
        return 0;
    if (length == 1)
        return 1;
    return std::min<uint64_t>(std::max<uint64_t>(length / 32, 2), 65535);
}

int32_t netstream_flow_get_stats(uint64_t handle, netstream_flow_stats* out)
{
    if (!out)
        return netresult_bad_argument;
    netstream_channel* ch = netstream_channel_acquire(handle);
    if (!ch)
        return netresult_refused;
    if (ch->params.type != netstream_channel_flow || !state_of(ch)->built) {
        netstream_channel_release(ch);
        return netresult_refused;
    }
    flow_part* p = part_of(ch);
    *out = netstream_flow_stats{};
    out->messages_sent = p->messages_sent.load();
    out->messages_by_writers = p->messages_by_writers.load();
    out->fragments_sent = p->fragments_sent.load();
    out->copies_sent = p->copies_sent.load();
    out->fragments_resent = p->fragments_resent.load();
    out->resends_refused = p->resends_refused.load();
    out->ranges_sent = p->ranges_sent.load();
    out->loss_signals_sent = p->loss_sent.load();
    out->reports_sent = p->reports_sent.load();
    out->send_failures = p->send_failures.load();
    out->messages_dropped = p->messages_dropped.load();
    out->kept_bytes = p->kept_total.load();
    out->kept_budget = p->kept_budget;
    out->advice_reports = p->advice_reports.load();
    out->pacing = p->pacing.load() ? 1 : 0;
    out->adaptive = p->adaptive ? 1 : 0;
    out->min_sleep_ns = p->min_sleep_ns.load();
    {
        std::lock_guard<std::mutex> guard(p->lock);
        out->fragment_size = p->rate.fragment_size;
        out->bit_rate = p->rate.bit_rate;
        out->quality = p->rate.quality;
    }
    out->messages_delivered = p->delivered.load();
    out->messages_given_up = p->given_up.load();
    out->fragments_received = p->fragments_received.load();
    out->fragments_ignored = p->fragments_ignored.load();
    out->ranges_received = p->ranges_received.load();
    out->loss_signals_received = p->loss_received.load();
    out->reports_received = p->reports_received.load();
    out->datagrams_dropped = ch->dropped.load();
    out->slot_budget = p->budget.load();
    out->slots_in_use = p->in_use.load();
    netstream_channel_release(ch);
    return netresult_ok;
}
