#include "net/channel_reliable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "net/segment.h"
#include "runtime/netmem.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/netstep.h"
#include "runtime/nettime.h"

namespace {

// ---- Process-wide settings --------------------------------------------------------

std::atomic<netstream_reliable_clock_fn> clock_fn{nullptr};
std::atomic<void*> clock_context{nullptr};
std::atomic<uint32_t> goback_mode{netstream_reliable_goback_onward};
std::atomic<uint64_t> test_close_ms{0};

// The time of each closing state.
uint64_t close_ms()
{
    const uint64_t ms = test_close_ms.load();
    return ms ? ms : NETSTREAM_RELIABLE_CLOSE_MS;
}
// Channels that hold the shared receive pool: its free space is split
// between them.
std::atomic<uint64_t> shared_recv_holders{0};

constexpr uint64_t SEG = NETSTREAM_SEGMENT_MAX_SIZE;       // 1440
constexpr uint64_t HDR = NETSTREAM_SEGMENT_HEADER_SIZE;    // 32
constexpr uint64_t PIECE = NETSTREAM_SEGMENT_MAX_PAYLOAD;  // 1408
constexpr uint64_t INF = NETSCHED_PARKED;
constexpr uint64_t DEADLINE_MASK = (1ull << 60) - 1;
constexpr uint64_t DEFAULT_WAIT_MS = 100;
constexpr uint64_t HELD_RETRY_MS = 20;      // a refused delivery is offered again after this
constexpr uint64_t RELEASE_ON_FULL = 11520; // eight full segments
constexpr uint32_t MISSING_TABLE = 16;
constexpr uint64_t RELIABLE_FIRST_SLOTS = 8; // datagram slots a channel starts with
constexpr uint32_t GOBACK_TABLE = 2;
constexpr uint64_t MISSING_WALK = 7;        // gap sequences asked for one by one at most

// Channel flags (the type's own, beside the once-only event bits of the
// common part).
constexpr uint32_t CF_LINGER = 0x40;
constexpr uint32_t CF_KEEPALIVE_OUT = 0x80;
constexpr uint32_t CF_GOBACK_ASKED = 0x100;
constexpr uint32_t CF_WINDOW_LIMITED = 0x200;

// A queued request for one segment's control part.
struct ctrl_item {
    ctrl_item* prev;
    ctrl_item* next;
    uint16_t flags;
    uint32_t value;
    uint64_t control;
};

// Written bytes waiting to go out, then owned by their segment until the
// peer acknowledges them. The data follows the record in the same block.
struct chunk {
    chunk* prev;
    chunk* next;
    uint64_t id;
    uint32_t length;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// A sent segment that takes a sequence number, kept until acknowledged.
struct seg {
    uint64_t seq;
    uint16_t flags;
    uint32_t value;
    uint64_t control;
    uint64_t first_send;  // ms
    uint64_t last_send;   // ms, of the latest (re)send
    uint64_t deadline;    // retransmission deadline, ms
    uint32_t resent;      // 1 once sent again
    uint32_t length;      // payload bytes
    chunk* data;          // nullptr for a header-only segment
};

// A received segment: filed by sequence, then held in order until the data
// callback takes it. block (from the receive pool, the segment's length)
// holds the payload.
struct rentry {
    rentry* prev;
    rentry* next;
    uint64_t seq;
    uint16_t flags;
    uint32_t value;       // the control part's value (a close's reason)
    uint32_t length;      // payload bytes
    uint32_t size;        // bytes of block: the segment's length
    uint8_t* block;
};

template <typename T>
struct ilist {
    T* head = nullptr;
    T* tail = nullptr;
    uint64_t count = 0;
    void push_back(T* n)
    {
        n->next = nullptr;
        n->prev = tail;
        if (tail)
            tail->next = n;
        else
            head = n;
        tail = n;
        ++count;
    }
    void unlink(T* n)
    {
        if (n->prev)
            n->prev->next = n->next;
        else
            head = n->next;
        if (n->next)
            n->next->prev = n->prev;
        else
            tail = n->prev;
        n->prev = n->next = nullptr;
        --count;
    }
};

// The retransmission list: sequences are consecutive from the front, so a
// ring indexed by sequence - front sequence finds any of them at once.
struct seg_ring {
    seg** slots = nullptr;
    uint64_t cap = 0;
    uint64_t head = 0;
    uint64_t count = 0;
    seg* at(uint64_t i) const { return slots[(head + i) & (cap - 1)]; }
    seg* front() const { return count ? at(0) : nullptr; }
    seg* find(uint64_t seq) const
    {
        if (!count || seq < at(0)->seq || seq - at(0)->seq >= count)
            return nullptr;
        return at(seq - at(0)->seq);
    }
    bool push(seg* s)
    {
        if (count == cap) {
            const uint64_t nc = cap ? cap * 2 : 64;
            auto** n = static_cast<seg**>(netmem_alloc(nc * sizeof(seg*)));
            if (!n)
                return false;
            for (uint64_t i = 0; i < count; ++i)
                n[i] = at(i);
            netmem_free(reinterpret_cast<void**>(&slots));
            slots = n;
            cap = nc;
            head = 0;
        }
        slots[(head + count) & (cap - 1)] = s;
        ++count;
        return true;
    }
    seg* pop()
    {
        seg* s = slots[head];
        head = (head + 1) & (cap - 1);
        --count;
        return s;
    }
};

// One requested sequence and when it was asked for.
struct asked_entry {
    uint64_t seq;
    uint64_t at;
};

// The type's state beside the common part.
struct rel {
    std::recursive_mutex lock;     // everything below that names no other lock
    std::mutex control_lock;       // control list
    std::mutex sendbuf_lock;       // chunk list, chunk counter and byte total
    std::atomic<uint64_t> word{0}; // state << 60 | deadline
    std::atomic<uint32_t> flags{0};
    std::atomic<bool> wake_pending{false};
    uint64_t service_task = 0;
    uint64_t keepalive_task = 0;
    uint32_t close_reason = 0;
    uint32_t peer_close_reason = NETSTREAM_RELIABLE_NO_REASON; // value of the peer's close taken in order

    // Sequence numbers.
    uint64_t next_seq = 0, seq_limit = 0, connect_seq = 0, close_seq = 0;
    uint64_t expected = 0, in_order = 0, acked = 0;

    // Timing, ms.
    uint64_t give_up = 0;
    int64_t last_sample = 0, srtt = -1, last_deadline = -1, ambiguity = -1;
    uint32_t backoff = 0;
    uint64_t next_ack_time = 0, next_probe_time = 0, next_keepalive = 0;

    // Windows, bytes.
    uint64_t cw = SEG, cw_usable = SEG, ss = 0, pw = SEG, pw_usable = SEG;
    uint32_t peer_adv = SEG, my_adv = 0;
    uint64_t round_marker = 0, window_marker = 0, round_done = 0;
    uint32_t retrans_round = 0;
    uint64_t w_red = 0, hold = 0, hold_count = 0;

    // Requests from the peer; the counter that drives acknowledgements.
    uint64_t goback[GOBACK_TABLE] = {};
    uint64_t missing[MISSING_TABLE] = {};
    uint64_t counter = 0, counter_at_ack = 0;

    // Requests of ours, so a gap is asked for once per round trip.
    asked_entry asked[MISSING_TABLE] = {};
    uint32_t asked_next = 0;
    asked_entry asked_goback = {};

    // Receiving.
    rentry** slots = nullptr; // filed segments by sequence % nslots
    uint64_t nslots = 0;
    uint64_t slot_limit = 0;  // nslots grows up to this (see file_room)
    uint64_t filed = 0;
    uint64_t highest_filed = 0;
    ilist<rentry> ready;      // in order, not yet taken by the data callback
    uint64_t held_bytes = 0;

    // Sending.
    seg_ring sent;
    ilist<ctrl_item> control;
    ctrl_item* queued_ack = nullptr;
    ilist<chunk> chunks;
    uint64_t chunk_bytes = 0;
    uint64_t chunk_counter = 0;

    // Memory.
    netpool* small = nullptr;   // items and records; nullptr: the heap
    netpool* recv = nullptr;
    bool recv_shared = false;
    netpool* chunkpool = nullptr;
    bool chunk_shared = false;
    uint8_t* scratch = nullptr; // datagram slots, grown on demand up to 256
    uint64_t scratch_slots = 0;
    uint8_t* dbuf = nullptr;    // delivery buffer, grown on demand
    uint64_t dbuf_size = 0;
    netqueue_entry desc[NETSTREAM_RELIABLE_BATCH] = {};

    // Statistics.
    uint64_t sent_total = 0, sent_acks = 0, sent_gobacks = 0, sent_missing = 0, sent_probes = 0, resent = 0;
    uint64_t resent_by_timer = 0, reductions = 0;
    uint64_t received_total = 0, received_acks = 0, received_gobacks = 0, received_missing = 0,
             received_probes = 0, received_duplicates = 0, no_space = 0, delivered_bytes = 0;
};

// The handle-table block of a reliable channel.
struct reliable_channel {
    netstream_channel base;
    rel* r;
};

rel* rel_of(netstream_channel* ch) { return reinterpret_cast<reliable_channel*>(ch)->r; }

uint64_t now_ms() { return netstream_reliable_now_ms(); }

// ---- State word ---------------------------------------------------------------------

uint32_t state_of(const rel* r) { return static_cast<uint32_t>(r->word.load() >> 60); }
uint64_t deadline_of(const rel* r) { return r->word.load() & DEADLINE_MASK; }

// Writes state and deadline together, only when the new word is not below
// the current one: the state never goes back.
bool set_state(rel* r, uint32_t state, uint64_t deadline)
{
    const uint64_t w = (static_cast<uint64_t>(state) << 60) | (deadline & DEADLINE_MASK);
    uint64_t cur = r->word.load();
    while (w >= cur) {
        if (r->word.compare_exchange_weak(cur, w))
            return true;
    }
    return false;
}

// ---- Memory -------------------------------------------------------------------------

template <typename T>
T* small_new(rel* r)
{
    return static_cast<T*>(netpool_record_alloc(r->small, sizeof(T)));
}

template <typename T>
void small_delete(rel* r, T** p)
{
    void* v = *p;
    netpool_record_free(r->small, &v);
    *p = nullptr;
}

uint64_t pool_free(netpool* p)
{
    if (!p)
        return 0;
    if (!p->limited)
        return 0xFFFFFFFFull;
    const uint64_t used = netpool_used(p);
    return used >= p->size ? 0 : p->size - used;
}

void chunk_free(rel* r, chunk** c)
{
    if (!*c)
        return;
    void* v = *c;
    netpool_free(r->chunkpool, &v);
    *c = nullptr;
}

void seg_free(rel* r, seg** s)
{
    if (!*s)
        return;
    chunk_free(r, &(*s)->data);
    small_delete(r, s);
}

void rentry_free(rel* r, rentry** e)
{
    if (!*e)
        return;
    void* b = (*e)->block;
    netpool_free(r->recv, &b);
    small_delete(r, e);
}

// Free receive space: the receive pool's free bytes, split between the
// channels that share it. No floor: a full receiver says 0, so the sender
// waits and probes instead of sending into space that is not there.
uint64_t recv_window(const rel* r)
{
    uint64_t f = pool_free(r->recv);
    if (r->recv_shared) {
        uint64_t n = shared_recv_holders.load();
        f /= n ? n : 1;
    }
    return f;
}

uint32_t advertised_window(const rel* r)
{
    uint64_t w = recv_window(r);
    if (w > 0xFFFFFFFFull)
        w = 0xFFFFFFFFull;
    return static_cast<uint32_t>(w / SEG * SEG);
}

// The round trip we go by: the smoothed estimate, or before the first
// sample the last sample field (which starts as the initial estimate).
uint64_t rtt_estimate(const rel* r)
{
    int64_t v = r->srtt >= 0 ? r->srtt : r->last_sample;
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// ---- Tasks --------------------------------------------------------------------------

int32_t wake(netstream_channel* ch, rel* r)
{
    r->wake_pending.store(true);
    return netsched_task_rearm(&ch->scheduler_name, r->service_task, 0) == 0 ? netresult_ok : netresult_refused;
}

// ---- Control items ------------------------------------------------------------------

// netstream_reliable_queue_control: one acknowledgement at a time (a later
// one only moves the queued one's sequence); every other item at the tail.
int32_t queue_control(netstream_channel* ch, rel* r, uint16_t flags, uint32_t value, uint64_t control,
                      bool wake_task)
{
    ctrl_item* item = nullptr;
    {
        std::lock_guard<std::mutex> g(r->control_lock);
        if ((flags & NETSTREAM_RELIABLE_ACK) && r->queued_ack) {
            r->queued_ack->control = control;
        } else {
            item = small_new<ctrl_item>(r);
            if (!item) {
                netstream_channel_fail(ch);
                return netresult_refused;
            }
            item->flags = flags;
            item->value = value;
            item->control = control;
            r->control.push_back(item);
            if (flags & NETSTREAM_RELIABLE_ACK)
                r->queued_ack = item;
        }
    }
    if (wake_task && wake(ch, r) != netresult_ok) {
        netstream_channel_fail(ch);
        return netresult_refused;
    }
    return netresult_ok;
}

// netstream_sendq_next, control part: the item the next segment carries,
// unlinked, or nullptr. While hold_close is set a close item stays queued.
ctrl_item* next_control(rel* r, bool hold_close)
{
    std::lock_guard<std::mutex> g(r->control_lock);
    const auto eligible = [&](const ctrl_item* it) { return !hold_close || !(it->flags & NETSTREAM_RELIABLE_CLOSE); };
    ctrl_item* pick = r->queued_ack;
    if (!pick) {
        ctrl_item* last_goback = nullptr;
        for (ctrl_item* it = r->control.head; it; it = it->next)
            if (it->flags & NETSTREAM_RELIABLE_GOBACK)
                last_goback = it;
        if (last_goback) {
            // A go-back covers every request from its sequence on.
            const uint64_t a = last_goback->control;
            for (ctrl_item* it = r->control.head; it;) {
                ctrl_item* next = it->next;
                if (it != last_goback && (it->flags & (NETSTREAM_RELIABLE_GOBACK | NETSTREAM_RELIABLE_MISSING)) &&
                    it->control >= a) {
                    r->control.unlink(it);
                    small_delete(r, &it);
                }
                it = next;
            }
        }
        for (ctrl_item* it = r->control.head; it && !pick; it = it->next)
            if (it->flags & (NETSTREAM_RELIABLE_GOBACK | NETSTREAM_RELIABLE_MISSING))
                pick = it;
        for (ctrl_item* it = r->control.head; it && !pick; it = it->next)
            if ((it->flags & 0xFF) && eligible(it))
                pick = it;
        for (ctrl_item* it = r->control.head; it && !pick; it = it->next)
            if (eligible(it))
                pick = it;
    }
    if (pick) {
        r->control.unlink(pick);
        if (pick == r->queued_ack)
            r->queued_ack = nullptr;
    }
    return pick;
}

// ---- Timing -------------------------------------------------------------------------

// netstream_reliable_rto_deadline. Deadlines handed out never go back in
// time, so the retransmission list stays ordered by deadline.
uint64_t rto_deadline(netstream_channel* ch, rel* r, uint64_t now)
{
    uint64_t base;
    if (state_of(r) < netstream_reliable_connected) {
        base = ch->params.handshake_interval_ms;
    } else {
        const uint64_t rt = rtt_estimate(r) * 160 / 100;
        base = rt < ch->params.min_rto_ms ? ch->params.min_rto_ms : rt;
        if (base > ch->params.max_rto_ms)
            base = ch->params.max_rto_ms;
        base <<= r->backoff;
    }
    const uint64_t d = now + base;
    if (r->last_deadline >= 0 && d < static_cast<uint64_t>(r->last_deadline))
        return static_cast<uint64_t>(r->last_deadline);
    r->last_deadline = static_cast<int64_t>(d);
    return d;
}

// ---- Close --------------------------------------------------------------------------

// netstream_reliable_close: 0, 1 when already closing, -100 when the close
// could not be queued. The owner's close keeps its place behind the bytes
// already written (see close_waits); the others go out at once.
int32_t close_with(netstream_channel* ch, rel* r, uint32_t reason, bool wake_task)
{
    if (state_of(r) >= netstream_reliable_closing)
        return netresult_no;
    set_state(r, netstream_reliable_closing, now_ms() + close_ms());
    r->close_reason = reason;
    return queue_control(ch, r, NETSTREAM_RELIABLE_CLOSE, reason, 0, wake_task);
}

// True while the close must not go out yet: the owner closed with written
// bytes still queued, and the next segment cannot carry the last of them
// (more follow, or the window has no room for it now). Everything the
// writer was told was taken reaches the peer before the close; the close
// flag rides the segment with the last queued bytes.
bool close_waits(const rel* r, const chunk* head)
{
    if (state_of(r) != netstream_reliable_closing || r->close_reason != netstream_reliable_by_owner || !head)
        return false;
    const uint64_t allowed = r->pw_usable < r->cw_usable ? r->pw_usable : r->cw_usable;
    return head->next != nullptr || allowed < HDR + head->length;
}

// True when bytes the writer was told were taken may not have reached the
// peer: some are still queued, or a segment carrying some is unacknowledged.
bool written_bytes_unconfirmed(rel* r)
{
    {
        std::lock_guard<std::mutex> g(r->sendbuf_lock);
        if (r->chunks.head)
            return true;
    }
    for (uint64_t i = 0; i < r->sent.count; ++i)
        if (r->sent.at(i)->length)
            return true;
    return false;
}

// The closing time of an owner's close ran out with written bytes not yet
// acknowledged: the close becomes a give-up. Bytes still queued are dropped,
// and the close goes out at once with reason 4, so a peer that takes it
// knows it was cut short. False when there is nothing to turn (the close
// is not the owner's or is no longer queued).
bool abort_waiting_close(rel* r, uint64_t now)
{
    if (r->close_reason != netstream_reliable_by_owner)
        return false;
    {
        std::lock_guard<std::mutex> g(r->control_lock);
        ctrl_item* it = r->control.head;
        while (it && !(it->flags & NETSTREAM_RELIABLE_CLOSE))
            it = it->next;
        if (!it)
            return false;
        it->value = netstream_reliable_gave_up;
    }
    r->close_reason = netstream_reliable_gave_up;
    {
        std::lock_guard<std::mutex> g(r->sendbuf_lock);
        while (chunk* c = r->chunks.head) {
            r->chunks.unlink(c);
            r->chunk_bytes -= c->length;
            chunk_free(r, &c);
        }
    }
    set_state(r, netstream_reliable_closing, now + close_ms());
    return true;
}

// netstream_reliable_probe.
void probe(netstream_channel* ch, rel* r, uint64_t now, bool wake_task)
{
    if (state_of(r) != netstream_reliable_connected || now < r->next_probe_time)
        return;
    r->next_probe_time = now + NETSTREAM_RELIABLE_PROBE_MS;
    queue_control(ch, r, NETSTREAM_RELIABLE_PROBE, 0, 0, wake_task);
}

// ---- Sending ------------------------------------------------------------------------

int32_t encode_segment(netstream_channel* ch, const seg* s, uint16_t nonce, uint8_t* out, size_t* out_len)
{
    netstream_segment_header h{};
    h.length = static_cast<uint16_t>(HDR + s->length);
    h.sequence = s->seq;
    h.flags = s->flags;
    const netstream_reliable_fields f{s->value, s->control};
    netstream_reliable_fields_set(&h, &f);
    return netstream_channel_encode(ch, &h, nonce, s->data ? s->data->data() : nullptr, s->length, out, SEG,
                                    out_len);
}

// Grows the datagram slots to at least `slots` (at most the batch), the
// descriptors pointing at the new ones. Slots already written are kept. A
// failed growth leaves the slots as they were; false then.
bool scratch_room(netstream_channel* ch, rel* r, uint64_t slots)
{
    if (slots > NETSTREAM_RELIABLE_BATCH)
        slots = NETSTREAM_RELIABLE_BATCH;
    if (slots <= r->scratch_slots)
        return true;
    auto* grown = static_cast<uint8_t*>(netmem_alloc(slots * SEG));
    if (!grown)
        return false;
    if (r->scratch) {
        std::memcpy(grown, r->scratch, r->scratch_slots * SEG);
        std::memset(r->scratch, 0, r->scratch_slots * SEG);
        netmem_free(reinterpret_cast<void**>(&r->scratch));
    }
    r->scratch = grown;
    for (uint64_t i = 0; i < slots; ++i) {
        const uint64_t length = i < r->scratch_slots ? r->desc[i].length : 0;
        netstream_channel_datagram(ch, &r->desc[i], r->scratch + i * SEG, length);
    }
    r->scratch_slots = slots;
    return true;
}

// Grows the delivery buffer to hold `bytes` (at most the delivery maximum),
// doubling so that a busy channel settles on its size. False when the
// memory is not there; the buffer is then as it was.
bool dbuf_room(rel* r, uint64_t bytes)
{
    if (bytes <= r->dbuf_size)
        return true;
    const uint64_t size = std::min(std::max(bytes, 2 * r->dbuf_size), NETSTREAM_RELIABLE_DELIVERY_MAX);
    auto* grown = static_cast<uint8_t*>(netmem_alloc(size));
    if (!grown)
        return false;
    if (r->dbuf) {
        std::memset(r->dbuf, 0, r->dbuf_size);
        netmem_free(reinterpret_cast<void**>(&r->dbuf));
    }
    r->dbuf = grown;
    r->dbuf_size = size;
    return true;
}

uint16_t fresh_nonce()
{
    uint16_t n = 0;
    if (netstream_segment_nonce(&n) != netresult_ok)
        n = static_cast<uint16_t>(0x8000u | (static_cast<unsigned>(netrand15()) & 0x7FFFu));
    return n;
}

// netstream_reliable_retransmit: a fresh nonce, re-encoded, sent alone. A
// send the callback refuses counts as lost on the way: the timer takes it up
// again.
void retransmit(netstream_channel* ch, rel* r, seg* s, uint64_t now, bool keep_deadline)
{
    ++r->retrans_round;
    ++r->resent;
    size_t len = 0;
    if (encode_segment(ch, s, fresh_nonce(), r->scratch, &len) == netresult_ok) {
        netqueue_entry d = r->desc[0];
        d.length = len;
        netstream_channel_transmit(ch, &d, 1);
    }
    if (!keep_deadline)
        s->deadline = rto_deadline(ch, r, now);
    s->resent = 1;
    s->last_send = now;
}

// netstream_reliable_send: one send pass.
int32_t send_pass(netstream_channel* ch, rel* r, uint64_t now)
{
    uint64_t t = now;
    uint64_t deadline = rto_deadline(ch, r, t);
    uint16_t nonce = fresh_nonce();
    uint32_t nonce_uses = 0;
    uint64_t n = 0;
    int32_t result = netresult_ok;
    bool stop = false;

    while (!stop) {
        const uint32_t st = state_of(r);
        if (st < netstream_reliable_closing && r->next_seq + 1 >= r->seq_limit) {
            // The last sequence number left is the close segment's.
            if (close_with(ch, r, netstream_reliable_sequence_end, false) < 0) {
                result = netresult_refused;
                break;
            }
            continue;
        }
        chunk* ck = nullptr;
        bool hold_close = false;
        if (st == netstream_reliable_connected || st == netstream_reliable_closing) {
            std::lock_guard<std::mutex> g(r->sendbuf_lock);
            ck = r->chunks.head;
            hold_close = close_waits(r, ck);
        }
        ctrl_item* ci = next_control(r, hold_close);
        if (!ci && !ck) {
            if ((r->flags.load() & CF_LINGER) && st == netstream_reliable_connected) {
                // Everything written is out: close behind it.
                if (close_with(ch, r, netstream_reliable_lingered, false) < 0)
                    result = netresult_refused;
                if (netstream_channel_report_once(ch, netstream_channel_send_finished) == netresult_refused)
                    netstream_channel_fail(ch);
                if (result == netresult_ok)
                    continue;
            }
            break;
        }
        const uint16_t cflags = ci ? ci->flags : 0;
        bool with_data = ck != nullptr && !(cflags & NETSTREAM_RELIABLE_GOBACK) && st < netstream_reliable_close_sent;
        if (!ci && !with_data)
            break;
        uint64_t size = HDR + (with_data ? ck->length : 0);
        const uint64_t allowed = r->pw_usable < r->cw_usable ? r->pw_usable : r->cw_usable;
        if (with_data && allowed < size) {
            r->flags.fetch_or(CF_WINDOW_LIMITED);
            if (!ci)
                break;
            with_data = false;
            size = HDR;
        }

        seg* s = small_new<seg>(r);
        if (!s) {
            small_delete(r, &ci);
            netstream_channel_fail(ch);
            result = netresult_refused;
            break;
        }
        s->flags = cflags;
        s->value = ci ? ci->value : 0;
        s->control = ci ? ci->control : 0;
        small_delete(r, &ci);
        if (with_data) {
            std::lock_guard<std::mutex> g(r->sendbuf_lock);
            r->chunks.unlink(ck);
            r->chunk_bytes -= ck->length;
            s->data = ck;
            s->length = ck->length;
        }

        if (st == netstream_reliable_closing && (cflags & NETSTREAM_RELIABLE_CLOSE)) {
            set_state(r, netstream_reliable_close_sent, now + close_ms());
            r->close_seq = r->next_seq;
            if (netstream_channel_report_once(ch, netstream_channel_closing) == netresult_refused) {
                netstream_channel_fail(ch);
                result = netresult_refused;
            }
        }

        const bool sequenced = netstream_reliable_sequenced(cflags, s->length);
        if (sequenced) {
            s->seq = r->next_seq++;
            r->round_marker = r->window_marker = s->seq;
            if (r->cw_usable >= size)
                r->cw_usable -= size;
            if (r->pw_usable >= size)
                r->pw_usable -= size;
        }
        if (cflags & NETSTREAM_RELIABLE_GOBACK) {
            r->flags.fetch_and(~CF_GOBACK_ASKED);
            ++r->sent_gobacks;
        }
        if (cflags & NETSTREAM_RELIABLE_ACK)
            ++r->sent_acks;
        if (cflags & NETSTREAM_RELIABLE_MISSING)
            ++r->sent_missing;
        if (cflags & NETSTREAM_RELIABLE_PROBE)
            ++r->sent_probes;
        ++r->sent_total;
        s->first_send = s->last_send = t;
        s->deadline = deadline;

        size_t len = 0;
        if (encode_segment(ch, s, nonce, r->scratch + n * SEG, &len) == netresult_ok) {
            r->desc[n].length = len;
            ++n;
        }
        if (sequenced) {
            if (!r->sent.push(s)) {
                seg_free(r, &s);
                netstream_channel_fail(ch);
                result = netresult_refused;
                stop = true;
            }
        } else {
            seg_free(r, &s);
        }

        if (++nonce_uses > 16) {
            t = now_ms();
            deadline = rto_deadline(ch, r, t);
            nonce = fresh_nonce();
            nonce_uses = 1;
        }
        if (n == r->scratch_slots) {
            // What the callback refuses stays in the retransmission list.
            if (netstream_channel_transmit(ch, r->desc, n) != netresult_ok)
                stop = true;
            n = 0;
            // A pass that fills the slots gets more of them for what follows.
            scratch_room(ch, r, std::min<uint64_t>(2 * r->scratch_slots, NETSTREAM_RELIABLE_BATCH));
        }
    }
    if (n > 0)
        netstream_channel_transmit(ch, r->desc, n);
    return result;
}

// ---- Acknowledgements and congestion ----------------------------------------------------

// netstream_reliable_on_ack: releases what the peer acknowledged.
void on_ack(netstream_channel* ch, rel* r, uint64_t now)
{
    uint64_t sum = 0;
    bool released = false;
    bool sampled = false;
    int64_t sample = 0;
    while (r->sent.count && r->sent.front()->seq <= r->acked) {
        seg* s = r->sent.pop();
        released = true;
        if (!s->resent) {
            sample = static_cast<int64_t>(now - s->first_send);
            sampled = true;
            r->ambiguity = -1;
        } else if (r->ambiguity == -1) {
            r->ambiguity = static_cast<int64_t>(now + (ch->params.min_rto_ms + ch->params.max_rto_ms) / 4);
        }
        if (s->flags & NETSTREAM_RELIABLE_KEEPALIVE)
            r->flags.fetch_and(~CF_KEEPALIVE_OUT);
        sum += s->length;
        seg_free(r, &s);
    }
    if (sum) {
        netstream_channel_report_bytes(ch, netstream_channel_acked_bytes, sum);
        // A close waiting behind written bytes has its time counted from
        // the last progress: a long queue on a slow path still drains.
        if (state_of(r) == netstream_reliable_closing)
            set_state(r, netstream_reliable_closing, now + close_ms());
    }
    if (sampled) {
        r->backoff = 0;
        r->last_sample = sample;
        const int64_t base = r->srtt >= 0 ? r->srtt : sample;
        r->srtt = base * 80 / 100 + sample * 20 / 100;
    } else if (released && r->ambiguity >= 0 && now >= static_cast<uint64_t>(r->ambiguity) && r->backoff == 0) {
        r->backoff = 1;
    }
}

void grow(rel* r)
{
    const uint64_t W = r->pw;
    if (r->cw < r->ss) {
        r->cw = r->cw > W ? W : r->cw * 2;
        if (r->cw > r->ss)
            r->cw = r->ss;
    } else {
        r->cw = r->cw > W ? W : r->cw + SEG;
        if (r->cw > r->ss)
            r->ss = r->cw;
    }
    if (r->cw < SEG)
        r->cw = SEG;
}

// netstream_reliable_congestion_round, once per round trip.
void congestion_round(rel* r)
{
    if (r->retrans_round >= 3) {
        if (r->w_red == 0) {
            r->hold = 16;
            r->w_red = r->cw;
        } else {
            const uint64_t w2 = r->w_red * 10 / 100 + r->cw * 90 / 100;
            if (r->w_red / SEG < w2 / SEG)
                r->hold += 4;
            r->hold = r->hold < 16 ? 16 : (r->hold > 128 ? 128 : r->hold);
            r->w_red = w2;
        }
        r->hold_count = 0;
        ++r->reductions;
        r->ss = r->ss / 2 < SEG ? SEG : r->ss / 2;
        r->cw = r->cw / 2 < SEG ? SEG : r->cw / 2;
    } else if (r->flags.load() & CF_WINDOW_LIMITED) {
        r->flags.fetch_and(~CF_WINDOW_LIMITED);
        if (r->w_red / SEG <= r->cw / SEG) {
            // At or above the size of the last reduction: grow one step
            // every few rounds, fewer the longer it holds.
            if (r->hold_count > 0)
                --r->hold_count;
            else
                r->hold_count = r->hold;
            if (r->hold_count == 0) {
                if (r->hold > 0)
                    --r->hold;
                grow(r);
            }
        } else {
            // Below it: grow back every round.
            grow(r);
        }
    }
    r->retrans_round = 0;
    r->cw_usable = r->cw;
}

void deliver(netstream_channel* ch, rel* r);

// netstream_reliable_after_ack. -100 when an event was refused.
int32_t after_ack(netstream_channel* ch, rel* r, uint64_t now)
{
    on_ack(ch, r, now);
    if (r->acked >= r->window_marker) {
        // A shut window is taken as it is: nothing goes into it but probes.
        r->pw = r->pw_usable = r->peer_adv;
        if (r->peer_adv < SEG)
            probe(ch, r, now, false);
    }
    if (r->acked >= r->round_marker && r->round_marker != r->round_done) {
        congestion_round(r);
        r->round_done = r->round_marker;
    }
    const uint32_t st = state_of(r);
    if (st == netstream_reliable_handshaken && r->acked >= r->connect_seq) {
        set_state(r, netstream_reliable_connected, 0);
        if (netstream_channel_report_once(ch, netstream_channel_connected) == netresult_refused) {
            netstream_channel_fail(ch);
            return netresult_refused;
        }
        if (r->keepalive_task && netsched_task_rearm(&ch->scheduler_name, r->keepalive_task, 0) != 0) {
            netstream_channel_fail(ch);
            return netresult_refused;
        }
        deliver(ch, r); // data filed with the acknowledgement that completed the handshake
    } else if (st == netstream_reliable_close_sent && r->acked >= r->close_seq) {
        set_state(r, netstream_reliable_closed, now + close_ms());
        if (netstream_channel_report_once(ch, netstream_channel_closed) == netresult_refused) {
            netstream_channel_fail(ch);
            return netresult_refused;
        }
    }
    return netresult_ok;
}

// ---- Receiving ----------------------------------------------------------------------

// Drops filed segments from the highest sequence down until at least
// `want` bytes are free again or nothing is filed.
void release_from_back(rel* r, uint64_t want)
{
    uint64_t freed = 0;
    uint64_t s = r->highest_filed;
    while (r->filed && freed < want && s >= r->expected) {
        rentry*& slot = r->slots[s % r->nslots];
        if (slot && slot->seq == s) {
            freed += slot->size;
            rentry_free(r, &slot);
            --r->filed;
        }
        if (s == 0)
            break;
        --s;
    }
    while (r->filed && !(r->slots[s % r->nslots] && r->slots[s % r->nslots]->seq == s))
        --s;
    r->highest_filed = r->filed ? s : r->expected;
}

// True when sequence `seq` has a slot, growing the slots when it lies
// beyond them. They start at one per full segment the receive space holds,
// but small segments take far less of it: the space holds one of a bare
// header per 32 bytes, and a sender whose window counts bytes sends that
// many. A segment the space could hold is filed, not dropped to come back a
// time-out later; the slots grow (doubling) up to one per header-sized
// segment of the space. False beyond that, or when memory runs out.
bool file_room(rel* r, uint64_t seq)
{
    const uint64_t ahead = seq - r->expected;
    if (ahead < r->nslots)
        return true;
    if (ahead >= r->slot_limit)
        return false;
    uint64_t n = r->nslots;
    while (n <= ahead)
        n *= 2;
    if (n > r->slot_limit)
        n = r->slot_limit;
    auto* grown = static_cast<rentry**>(netmem_alloc(n * sizeof(rentry*)));
    if (!grown)
        return false;
    // Every filed sequence lies in [expected, expected + nslots): each keeps
    // a slot of its own in the larger ring.
    for (uint64_t i = 0; i < r->nslots; ++i)
        if (rentry* e = r->slots[i])
            grown[e->seq % n] = e;
    netmem_free(reinterpret_cast<void**>(&r->slots));
    r->slots = grown;
    r->nslots = n;
    return true;
}

// netstream_reliable_store_segment. -89 when the receive space is exhausted.
int32_t store_segment(rel* r, const netstream_segment_header* h, const uint8_t* payload, size_t n)
{
    const uint32_t size = h->length;
    if (size < HDR || size > SEG)
        return netresult_ok;
    rentry*& slot = r->slots[h->sequence % r->nslots];
    if (slot)
        return netresult_ok; // the same sequence is already filed
    rentry* e = small_new<rentry>(r);
    if (!e)
        return netresult_no_space;
    void* block = netpool_alloc(r->recv, size);
    if (!block && h->sequence == r->expected && r->filed) {
        // The segment everybody waits for goes before the ones behind it.
        release_from_back(r, RELEASE_ON_FULL);
        block = netpool_alloc(r->recv, size);
    }
    if (!block) {
        small_delete(r, &e);
        return netresult_no_space;
    }
    netstream_reliable_fields f;
    netstream_reliable_fields_get(h, &f);
    e->seq = h->sequence;
    e->flags = h->flags;
    e->value = f.value;
    e->length = static_cast<uint32_t>(n);
    e->size = size;
    e->block = static_cast<uint8_t*>(block);
    if (n)
        std::memcpy(e->block, payload, n);
    slot = e;
    if (r->filed == 0 || h->sequence > r->highest_filed)
        r->highest_filed = h->sequence;
    ++r->filed;
    return netresult_ok;
}

// Adds m to a request table unless present; a full table drops it.
void table_add(uint64_t* table, uint32_t size, uint64_t m)
{
    for (uint32_t i = 0; i < size; ++i)
        if (table[i] == m)
            return;
    for (uint32_t i = 0; i < size; ++i)
        if (table[i] == 0) {
            table[i] = m;
            return;
        }
}

struct receive_context {
    rel* r;
    uint64_t now;
    bool wake;
};

// netstream_reliable_on_segment: the control part of one decoded segment.
// -100 refuses it (the segment alone).
int32_t on_segment(netstream_channel* ch, rel* r, const netstream_segment_header* h, size_t n, receive_context* rc)
{
    uint32_t st = state_of(r);
    if (st < netstream_reliable_opening || st >= netstream_reliable_removed)
        return netresult_ok;
    const uint16_t flags = h->flags;
    netstream_reliable_fields f;
    netstream_reliable_fields_get(h, &f);

    if (st == netstream_reliable_opening) {
        const bool initiator = ch->initiator != 0;
        if ((flags & NETSTREAM_RELIABLE_CONNECT) && initiator)
            return netresult_refused;
        if ((flags & NETSTREAM_RELIABLE_REPLY) && !initiator)
            return netresult_refused;
        if (!(flags & (NETSTREAM_RELIABLE_CONNECT | NETSTREAM_RELIABLE_REPLY))) {
            // Only the acknowledgement is taken: it may come just before the
            // reply it belongs with.
            if ((flags & NETSTREAM_RELIABLE_ACK) && f.control > r->acked && f.control < r->next_seq) {
                r->acked = f.control;
                ++r->received_acks;
            }
            return netresult_ok;
        }
        r->in_order = h->sequence;
        r->expected = h->sequence + 1;
        r->highest_filed = r->expected;
        if (!initiator && queue_control(ch, r, NETSTREAM_RELIABLE_REPLY, 1, 0, false) != netresult_ok)
            return netresult_refused;
        r->counter += 1;
        set_state(r, netstream_reliable_handshaken, rc->now + NETSTREAM_RELIABLE_OPEN_MS);
        st = netstream_reliable_handshaken;
        rc->wake = true;
    }

    ++r->received_total;
    if (flags & NETSTREAM_RELIABLE_GOBACK) {
        ++r->received_gobacks;
        table_add(r->goback, GOBACK_TABLE, f.control);
        if (f.control)
            rc->wake = true;
    }
    if (flags & NETSTREAM_RELIABLE_MISSING) {
        ++r->received_missing;
        table_add(r->missing, MISSING_TABLE, f.control);
        if (f.control)
            rc->wake = true;
    }
    if (flags & NETSTREAM_RELIABLE_ACK) {
        ++r->received_acks;
        // An acknowledgement of a sequence never sent is ignored.
        if (f.control > r->acked && f.control < r->next_seq) {
            r->acked = f.control;
            rc->wake = true;
        }
    }
    if (flags & NETSTREAM_RELIABLE_WINDOW) {
        r->peer_adv = f.value;
        if (f.value == 0)
            probe(ch, r, rc->now, false);
        rc->wake = true;
    }
    if (flags & NETSTREAM_RELIABLE_PROBE)
        ++r->received_probes;
    if (st >= netstream_reliable_connected) {
        if (flags & NETSTREAM_RELIABLE_PROBE)
            r->counter += 2;
    } else if (netstream_reliable_sequenced(flags, n)) {
        r->counter += 2;
    }
    return netresult_ok;
}

int32_t on_decoded(netstream_channel* ch, const netstream_segment_header* h, const uint8_t* payload, size_t n,
                   void* context)
{
    auto* rc = static_cast<receive_context*>(context);
    rel* r = rc->r;
    const uint32_t st = state_of(r);
    if (on_segment(ch, r, h, n, rc) != netresult_ok) {
        // Dropped alone; the rest of the run goes on.
        ch->accepted.fetch_sub(1, std::memory_order_relaxed);
        ch->dropped.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    // The segment whose acknowledgement completes the handshake may carry
    // the peer's first data: it is filed now (and handed on once the channel
    // reports connected) rather than dropped and resent a time-out later.
    const bool completes = st == netstream_reliable_handshaken && r->acked >= r->connect_seq;
    if (netstep_enabled() && st == netstream_reliable_handshaken && !completes && n > 0 &&
        netstream_reliable_sequenced(h->flags, n))
        netstep_mark("reliable.not_filed", ch->params.local_id == 0 ? "channel 0" : "");
    if (((st >= netstream_reliable_connected && st < netstream_reliable_removed) || completes) &&
        netstream_reliable_sequenced(h->flags, n)) {
        if (h->sequence < r->expected) {
            r->counter += 2;
            ++r->received_duplicates;
        } else if (file_room(r, h->sequence)) {
            if (store_segment(r, h, payload, n) == netresult_no_space)
                ++r->no_space;
        }
    }
    return 0;
}

// netstream_reliable_deliver: takes the in-order prefix, then hands what is
// held in order to the data callback. Bytes the callback refuses stay held
// (they still occupy receive space) and are offered again later.
void deliver(netstream_channel* ch, rel* r)
{
    for (;;) {
        rentry*& slot = r->slots[r->expected % r->nslots];
        if (slot && slot->seq == r->expected) {
            rentry* e = slot;
            slot = nullptr;
            --r->filed;
            if (e->flags & NETSTREAM_RELIABLE_CLOSE) {
                r->peer_close_reason = e->value;
                close_with(ch, r, netstream_reliable_by_peer, false);
            }
            if (e->length) {
                r->ready.push_back(e);
                r->held_bytes += e->length;
            } else {
                rentry_free(r, &e);
            }
            ++r->expected;
            r->in_order = r->expected - 1;
            ++r->counter;
            continue;
        }
        if (r->filed && state_of(r) >= netstream_reliable_closing) {
            // Closing: nobody asks for the gap any more; what lies behind
            // it comes again with the peer's timer.
            for (uint64_t s = r->expected; r->filed && s <= r->highest_filed; ++s) {
                rentry*& f = r->slots[s % r->nslots];
                if (f && f->seq == s) {
                    rentry_free(r, &f);
                    --r->filed;
                }
            }
        }
        break;
    }
    if (r->filed == 0)
        r->highest_filed = r->expected;

    uint64_t total = 0;
    const netstream_channel_params& p = ch->params;
    while (r->ready.head) {
        const uint8_t* data;
        uint64_t size = 0;
        uint64_t taken = 0;
        uint64_t joined = 0;
        for (rentry* e = r->ready.head; e && joined + e->length <= NETSTREAM_RELIABLE_DELIVERY_MAX; e = e->next)
            joined += e->length;
        if (!r->ready.head->next || joined <= r->ready.head->length || !dbuf_room(r, joined)) {
            data = r->ready.head->block;
            size = r->ready.head->length;
            taken = 1;
        } else {
            for (rentry* e = r->ready.head; e && size + e->length <= joined; e = e->next) {
                std::memcpy(r->dbuf + size, e->block, e->length);
                size += e->length;
                ++taken;
            }
            data = r->dbuf;
        }
        if (p.on_data(p.local_id, &p.peer_node, data, size, const_cast<void**>(p.data_context)) != 0)
            break;
        for (uint64_t i = 0; i < taken; ++i) {
            rentry* e = r->ready.head;
            r->ready.unlink(e);
            rentry_free(r, &e);
        }
        r->held_bytes -= size;
        r->delivered_bytes += size;
        total += size;
    }
    if (total)
        netstream_channel_report_bytes(ch, netstream_channel_delivered_bytes, total);
}

// How long a request for the same sequence waits before it is repeated: the
// answer to the first one needs a round trip.
uint64_t ask_guard(const rel* r)
{
    const uint64_t rtt = rtt_estimate(r);
    return rtt + rtt / 4 + 2;
}

// netstream_reliable_request_missing.
void request_missing(netstream_channel* ch, rel* r, uint64_t now)
{
    if (state_of(r) != netstream_reliable_connected || r->filed == 0)
        return;
    const uint64_t guard = ask_guard(r);
    uint64_t count = 0;
    bool too_many = false;
    uint64_t s = r->expected;
    while (s <= r->highest_filed) {
        const rentry* e = r->slots[s % r->nslots];
        if (e && e->seq == s) {
            ++s;
            continue;
        }
        const uint64_t start = s;
        while (s <= r->highest_filed && !(r->slots[s % r->nslots] && r->slots[s % r->nslots]->seq == s))
            ++s;
        if (count + (s - start) > MISSING_WALK) {
            too_many = true;
            break;
        }
        count += s - start;
        for (uint64_t q = start; q < s; ++q) {
            bool recent = false;
            for (const asked_entry& a : r->asked)
                if (a.seq == q && now - a.at < guard)
                    recent = true;
            if (recent)
                continue;
            r->asked[r->asked_next] = {q, now};
            r->asked_next = (r->asked_next + 1) % MISSING_TABLE;
            queue_control(ch, r, NETSTREAM_RELIABLE_MISSING, 0, q, false);
        }
    }
    if (too_many && !(r->flags.load() & CF_GOBACK_ASKED)) {
        if (r->asked_goback.seq == r->expected && now - r->asked_goback.at < guard)
            return;
        r->flags.fetch_or(CF_GOBACK_ASKED);
        if (queue_control(ch, r, NETSTREAM_RELIABLE_GOBACK, 0, r->expected, false) != netresult_ok)
            r->flags.fetch_and(~CF_GOBACK_ASKED);
        else
            r->asked_goback = {r->expected, now};
    }
}

// ---- Service step -------------------------------------------------------------------

// Before a resend while not yet closing: a segment older than the give-up
// time ends the channel instead. True when it did.
bool gives_up(netstream_channel* ch, rel* r, const seg* s, uint64_t now)
{
    if (state_of(r) > netstream_reliable_connected || now - s->first_send <= r->give_up)
        return false;
    close_with(ch, r, netstream_reliable_gave_up, false);
    return true;
}

// netstream_reliable_service: one step; *delay is when it must run again.
int32_t service(netstream_channel* ch, rel* r, uint64_t now, uint64_t* delay)
{
    *delay = INF;
    uint32_t st = state_of(r);
    if (st <= netstream_reliable_created || st >= netstream_reliable_removed)
        return netresult_ok;
    if (st == netstream_reliable_opening || st == netstream_reliable_handshaken)
        r->cw_usable = r->pw_usable = SEG;

    const uint64_t dl = deadline_of(r);
    if (dl && now >= dl) {
        switch (st) {
        case netstream_reliable_opening:
        case netstream_reliable_handshaken:
            close_with(ch, r, netstream_reliable_open_timeout, false);
            break;
        case netstream_reliable_closing:
        case netstream_reliable_close_sent:
            // A close of the owner or a linger whose written bytes the peer
            // has not all acknowledged by now ends as a give-up, never as an
            // orderly close: the writer was told they were taken.
            if (st == netstream_reliable_closing && abort_waiting_close(r, now))
                break;
            if ((r->close_reason == netstream_reliable_by_owner || r->close_reason == netstream_reliable_lingered) &&
                written_bytes_unconfirmed(r))
                r->close_reason = netstream_reliable_gave_up;
            set_state(r, netstream_reliable_closed, now + close_ms());
            if (netstream_channel_report_once(ch, netstream_channel_closed) == netresult_refused) {
                netstream_channel_fail(ch);
                return netresult_refused;
            }
            break;
        case netstream_reliable_closed:
            set_state(r, netstream_reliable_removed, 0);
            if (netstream_channel_report_once(ch, netstream_channel_removed) == netresult_refused)
                netstream_channel_fail(ch);
            return netresult_ok;
        default:
            break;
        }
        st = state_of(r);
    }
    uint64_t wait = st == netstream_reliable_connected ? INF : DEFAULT_WAIT_MS;

    if (after_ack(ch, r, now) != netresult_ok)
        return netresult_refused;

    // Requests of the peer, then the timer. A request for a segment that
    // was resent less than a round trip ago is already answered.
    const uint64_t guard = rtt_estimate(r);
    bool gave_up = false;
    for (uint64_t& m : r->missing) {
        const uint64_t q = m;
        m = 0;
        if (gave_up || q == 0 || q <= r->acked)
            continue;
        seg* s = r->sent.find(q);
        if (!s || (s->resent && now - s->last_send < guard))
            continue;
        if (gives_up(ch, r, s, now))
            gave_up = true;
        else
            retransmit(ch, r, s, now, true);
    }
    for (uint64_t& gb : r->goback) {
        const uint64_t g = gb;
        gb = 0;
        if (gave_up || g == 0 || g <= r->acked || !r->sent.count)
            continue;
        if (goback_mode.load() == netstream_reliable_goback_up_to) {
            for (uint64_t i = 0; i < r->sent.count && r->sent.at(i)->seq <= g && !gave_up; ++i) {
                seg* s = r->sent.at(i);
                if (gives_up(ch, r, s, now))
                    gave_up = true;
                else
                    retransmit(ch, r, s, now, false);
            }
        } else {
            uint64_t budget = r->cw < SEG ? SEG : r->cw;
            const uint64_t first = g < r->sent.front()->seq ? 0 : g - r->sent.front()->seq;
            for (uint64_t i = first; i < r->sent.count && !gave_up; ++i) {
                seg* s = r->sent.at(i);
                // The first one is missing for sure; the ones behind it that
                // went out less than a round trip ago are still on their way.
                if (now - s->last_send < guard && (i != first || s->resent))
                    continue;
                if (gives_up(ch, r, s, now)) {
                    gave_up = true;
                    break;
                }
                retransmit(ch, r, s, now, false);
                const uint64_t size = HDR + s->length;
                if (budget <= size)
                    break;
                budget -= size;
            }
        }
    }
    for (uint64_t i = 0; i < r->sent.count && !gave_up; ++i) {
        seg* s = r->sent.at(i);
        if (s->deadline > now)
            break;
        if (gives_up(ch, r, s, now)) {
            gave_up = true;
        } else {
            retransmit(ch, r, s, now, false);
            ++r->resent_by_timer;
        }
    }
    st = state_of(r);

    // A window that opened again after we said it was (nearly) shut.
    if ((st == netstream_reliable_handshaken || st == netstream_reliable_connected) && r->my_adv < SEG) {
        const uint32_t w = advertised_window(r);
        if (w >= SEG && queue_control(ch, r, NETSTREAM_RELIABLE_WINDOW, w, 0, false) == netresult_ok)
            r->my_adv = w;
    }

    // A gap still open: ask again once the answer to the last request is
    // overdue, even when no segment arrives to prompt it (the request or
    // its answer may have been lost, and nothing else would follow).
    if (st == netstream_reliable_connected && r->filed) {
        request_missing(ch, r, now);
        const uint64_t again = ask_guard(r);
        if (again < wait)
            wait = again;
    }

    // Bytes held for a data callback that refused them before.
    if (r->ready.head) {
        deliver(ch, r);
        if (r->ready.head && wait > HELD_RETRY_MS)
            wait = HELD_RETRY_MS;
    }

    uint64_t ack_wait = INF;
    if (r->counter != r->counter_at_ack) {
        if (now >= r->next_ack_time || r->counter - r->counter_at_ack > 1 ||
            (ch->params.flags & NETSTREAM_CHANNEL_ACK_AT_ONCE)) {
            const uint32_t w = advertised_window(r);
            if (queue_control(ch, r, NETSTREAM_RELIABLE_ACK | NETSTREAM_RELIABLE_WINDOW, w, r->in_order, false) ==
                netresult_ok) {
                r->my_adv = w;
                r->counter_at_ack = r->counter;
                r->next_ack_time = now + NETSTREAM_RELIABLE_ACK_DELAY_MS;
            }
        } else {
            ack_wait = r->next_ack_time - now;
            if (ack_wait > NETSTREAM_RELIABLE_ACK_DELAY_MS)
                ack_wait = NETSTREAM_RELIABLE_ACK_DELAY_MS;
        }
    }

    if (send_pass(ch, r, now) != netresult_ok)
        return netresult_refused;

    st = state_of(r);
    if (st < netstream_reliable_closing && r->next_seq + 1 >= r->seq_limit)
        close_with(ch, r, netstream_reliable_sequence_end, true);

    // While the peer's window is shut, probe until it opens.
    if (st == netstream_reliable_connected && r->acked >= r->window_marker && r->peer_adv < SEG) {
        const uint64_t left = r->next_probe_time > now ? r->next_probe_time - now : 0;
        if (left < wait)
            wait = left;
    }
    if (r->sent.count) {
        const seg* s = r->sent.front();
        const uint64_t left = s->deadline > now ? s->deadline - now : 0;
        if (left < wait)
            wait = left;
    }
    if (ack_wait < wait)
        wait = ack_wait;
    *delay = wait;
    return netresult_ok;
}

int service_task(const netxid*, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    const auto handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context[0]));
    netstream_channel* ch = netstream_channel_acquire(handle);
    if (!ch)
        return netresult_refused;
    rel* r = rel_of(ch);
    int answer = netresult_ok;
    uint64_t delay = INF;
    {
        std::lock_guard<std::recursive_mutex> g(r->lock);
        r->wake_pending.store(false);
        if (service(ch, r, now_ms(), &delay) < 0) {
            netstream_channel_fail(ch);
            answer = netresult_refused;
        }
    }
    if (answer == netresult_ok) {
        if (netsched_task_rearm(&ch->scheduler_name, task_id, delay) != 0) {
            netstream_channel_fail(ch);
            answer = netresult_refused;
        } else if (r->wake_pending.exchange(false) && delay != 0) {
            // A wake that came while this step ran must not be lost to the
            // re-arm above.
            netsched_task_rearm(&ch->scheduler_name, task_id, 0);
        }
    }
    netstream_channel_release(ch);
    return answer;
}

int keepalive_task(const netxid*, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    const auto handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context[0]));
    netstream_channel* ch = netstream_channel_acquire(handle);
    if (!ch)
        return netresult_refused;
    rel* r = rel_of(ch);
    int answer = netresult_ok;
    uint64_t delay = INF;
    {
        std::lock_guard<std::recursive_mutex> g(r->lock);
        const uint32_t st = state_of(r);
        const uint64_t now = now_ms();
        if (st == netstream_reliable_connected) {
            if (now >= r->next_keepalive) {
                if (!(r->flags.load() & CF_KEEPALIVE_OUT)) {
                    r->flags.fetch_or(CF_KEEPALIVE_OUT);
                    if (queue_control(ch, r, NETSTREAM_RELIABLE_KEEPALIVE, 0, 0, true) != netresult_ok)
                        answer = netresult_refused;
                }
                r->next_keepalive = now + NETSTREAM_RELIABLE_KEEPALIVE_MS;
            }
            delay = r->next_keepalive - now;
        }
    }
    if (answer == netresult_ok && netsched_task_rearm(&ch->scheduler_name, task_id, delay) != 0)
        answer = netresult_refused;
    if (answer != netresult_ok)
        netstream_channel_fail(ch);
    netstream_channel_release(ch);
    return answer;
}

// ---- Operations ---------------------------------------------------------------------

netpool* open_named(const char* name)
{
    netxid id;
    netxid_from_str(&id, name);
    return netpool_exists(&id) ? netpool_open(&id, 0) : nullptr;
}

int32_t reliable_init(netstream_channel* ch)
{
    const netstream_channel_params& p = ch->params;
    if (p.flags & NETSTREAM_CHANNEL_ADAPTIVE)
        return netresult_refused;
    rel* r = new (std::nothrow) rel();
    if (!r)
        return netresult_refused;
    reinterpret_cast<reliable_channel*>(ch)->r = r;

    set_state(r, netstream_reliable_created, 0);
    r->give_up = 2 * p.max_rto_ms >= 30002 ? 2 * p.max_rto_ms : NETSTREAM_RELIABLE_GIVE_UP_MS;
    r->last_sample = static_cast<int64_t>((p.min_rto_ms + p.max_rto_ms) / 4);
    r->next_seq = r->connect_seq = p.initial_sequence;
    r->seq_limit = p.sequence_limit;
    r->acked = r->round_marker = r->window_marker = p.initial_sequence - 1;
    r->ss = p.send_buffer / 2;
    if (r->ss < SEG)
        r->ss = SEG;

    r->small = open_named(NETSTREAM_RELIABLE_SMALL_POOL);
    if (p.flags & NETSTREAM_CHANNEL_SHARED_RECV_POOL) {
        r->recv = open_named(NETSTREAM_RELIABLE_RECV_POOL);
        if (r->recv) {
            r->recv_shared = true;
            shared_recv_holders.fetch_add(1);
        }
    }
    if (!r->recv) {
        const netpool_desc d{p.receive_buffer, 64, 0};
        r->recv = netpool_create(&d);
    }
    if (p.flags & NETSTREAM_CHANNEL_SHARED_SEND_POOL) {
        r->chunkpool = open_named(NETSTREAM_RELIABLE_SEND_POOL);
        r->chunk_shared = r->chunkpool != nullptr;
    }
    if (!r->chunkpool) {
        uint64_t size = p.send_buffer % PIECE ? p.send_buffer + PIECE : p.send_buffer;
        if (size < 8192)
            size = 8192;
        const netpool_desc d{size, 128, 0};
        r->chunkpool = netpool_create(&d);
    }
    if (!r->recv || !r->chunkpool)
        return netresult_refused;

    // One slot per sequence that may be filed ahead of the next expected.
    uint64_t span = r->recv->limited ? r->recv->size : NETSTREAM_CHANNEL_MAX_BUFFER;
    if (span > NETSTREAM_CHANNEL_MAX_BUFFER)
        span = NETSTREAM_CHANNEL_MAX_BUFFER;
    r->nslots = span / SEG + 1;
    r->slot_limit = span / HDR + 1;
    r->slots = static_cast<rentry**>(netmem_alloc(r->nslots * sizeof(rentry*)));
    // Most channels carry a few segments at a time: the datagram slots and
    // the delivery buffer grow with what the channel moves.
    if (!r->slots || !scratch_room(ch, r, RELIABLE_FIRST_SLOTS))
        return netresult_refused;

    netsched_callback spec{service_task, reinterpret_cast<void*>(static_cast<uintptr_t>(ch->handle)), nullptr};
    r->service_task = netsched_task_add(&ch->scheduler_name, &ch->name, nullptr, INF, &spec);
    if (!r->service_task)
        return netresult_refused;
    if (p.local_id == 0) {
        netsched_callback ka{keepalive_task, reinterpret_cast<void*>(static_cast<uintptr_t>(ch->handle)), nullptr};
        r->keepalive_task = netsched_task_add(&ch->scheduler_name, &ch->name, nullptr, INF, &ka);
        if (!r->keepalive_task)
            return netresult_refused;
    }
    return netresult_ok;
}

void reliable_fini(netstream_channel* ch)
{
    rel* r = rel_of(ch);
    if (!r)
        return;
    if (netsched* s = netsched_find(&ch->scheduler_name)) {
        if (r->service_task)
            netsched_task_cancel(s, r->service_task, 1);
        if (r->keepalive_task)
            netsched_task_cancel(s, r->keepalive_task, 1);
        netsched_release(s);
    }
    if (r->slots) {
        for (uint64_t i = 0; i < r->nslots; ++i)
            rentry_free(r, &r->slots[i]);
    }
    while (rentry* e = r->ready.head) {
        r->ready.unlink(e);
        rentry_free(r, &e);
    }
    while (r->sent.count) {
        seg* s = r->sent.pop();
        seg_free(r, &s);
    }
    netmem_free(reinterpret_cast<void**>(&r->sent.slots));
    while (ctrl_item* c = r->control.head) {
        r->control.unlink(c);
        small_delete(r, &c);
    }
    while (chunk* c = r->chunks.head) {
        r->chunks.unlink(c);
        chunk_free(r, &c);
    }
    if (r->recv_shared) {
        shared_recv_holders.fetch_sub(1);
        netpool_release(r->recv);
    } else {
        netpool_destroy(&r->recv);
    }
    if (r->chunk_shared)
        netpool_release(r->chunkpool);
    else
        netpool_destroy(&r->chunkpool);
    if (r->small)
        netpool_release(r->small);
    netmem_free(reinterpret_cast<void**>(&r->slots));
    if (r->scratch)
        std::memset(r->scratch, 0, r->scratch_slots * SEG);
    netmem_free(reinterpret_cast<void**>(&r->scratch));
    if (r->dbuf)
        std::memset(r->dbuf, 0, r->dbuf_size);
    netmem_free(reinterpret_cast<void**>(&r->dbuf));
    delete r;
    reinterpret_cast<reliable_channel*>(ch)->r = nullptr;
}

int32_t reliable_connect(netstream_channel* ch)
{
    rel* r = rel_of(ch);
    std::lock_guard<std::recursive_mutex> g(r->lock);
    if (!ch->initiator)
        return netresult_busy;
    if (state_of(r) >= netstream_reliable_opening)
        return netresult_no;
    set_state(r, netstream_reliable_opening, now_ms() + NETSTREAM_RELIABLE_OPEN_MS);
    return queue_control(ch, r, NETSTREAM_RELIABLE_CONNECT, 1, 0, true);
}

int32_t reliable_accept(netstream_channel* ch)
{
    rel* r = rel_of(ch);
    std::lock_guard<std::recursive_mutex> g(r->lock);
    if (ch->initiator)
        return netresult_busy;
    if (state_of(r) >= netstream_reliable_opening)
        return netresult_no;
    set_state(r, netstream_reliable_opening, now_ms() + NETSTREAM_RELIABLE_OPEN_MS);
    // The service keeps an eye on the open deadline.
    if (wake(ch, r) != netresult_ok) {
        netstream_channel_fail(ch);
        return netresult_refused;
    }
    return netresult_ok;
}

int32_t reliable_close(netstream_channel* ch)
{
    rel* r = rel_of(ch);
    std::lock_guard<std::recursive_mutex> g(r->lock);
    return close_with(ch, r, netstream_reliable_by_owner, true);
}

int32_t reliable_linger(netstream_channel* ch)
{
    rel* r = rel_of(ch);
    const uint32_t before = r->flags.fetch_or(CF_LINGER);
    if (wake(ch, r) != netresult_ok) {
        netstream_channel_fail(ch);
        return netresult_refused;
    }
    return (before & CF_LINGER) ? netresult_no : netresult_ok;
}

// netstream_reliable_write.
int32_t reliable_send(netstream_channel* ch, int, const void* data, uint64_t* length)
{
    rel* r = rel_of(ch);
    const uint64_t n = *length;
    *length = 0;
    if (state_of(r) != netstream_reliable_connected)
        return netresult_no;
    uint64_t taken = 0;
    {
        std::lock_guard<std::mutex> g(r->sendbuf_lock);
        const auto* bytes = static_cast<const uint8_t*>(data);
        while (taken < n) {
            const uint64_t piece = n - taken < PIECE ? n - taken : PIECE;
            auto* c = static_cast<chunk*>(netpool_alloc(r->chunkpool, sizeof(chunk) + piece));
            if (!c)
                break;
            if (++r->chunk_counter == 0)
                r->chunk_counter = 1;
            c->id = r->chunk_counter;
            c->length = static_cast<uint32_t>(piece);
            std::memcpy(c->data(), bytes + taken, piece);
            r->chunks.push_back(c);
            r->chunk_bytes += piece;
            taken += piece;
        }
    }
    *length = taken;
    if (taken == 0)
        return netresult_no;
    if (wake(ch, r) != netresult_ok) {
        netstream_channel_fail(ch);
        return netresult_refused;
    }
    return netresult_ok;
}

// netstream_reliable_receive. Datagrams that fail a check are dropped one
// by one and counted; the rest of the run is still taken.
int32_t reliable_receive(netstream_channel* ch, const netqueue_entry* entries, uint64_t count)
{
    rel* r = rel_of(ch);
    std::lock_guard<std::recursive_mutex> g(r->lock);
    receive_context rc{r, now_ms(), false};
    netstream_channel_decode_run(ch, entries, count, on_decoded, &rc);
    // Nothing reaches the data callback before the connected event.
    if (state_of(r) != netstream_reliable_handshaken)
        deliver(ch, r);
    if (state_of(r) < netstream_reliable_closing)
        request_missing(ch, r, rc.now);
    bool queued;
    {
        std::lock_guard<std::mutex> cg(r->control_lock);
        queued = r->control.head != nullptr;
    }
    if (r->counter != r->counter_at_ack || rc.wake || queued) {
        if (wake(ch, r) != netresult_ok) {
            netstream_channel_fail(ch);
            return netresult_refused;
        }
    }
    return netresult_ok;
}

const netstream_channel_ops reliable_ops = {
    sizeof(reliable_channel), false,          reliable_init, reliable_fini,    reliable_connect,
    reliable_accept,          reliable_close, reliable_linger, reliable_send, reliable_receive, nullptr,
};

} // namespace

const netstream_channel_ops* netstream_reliable_channel_ops() { return &reliable_ops; }

uint64_t netstream_reliable_now_ms()
{
    netstream_reliable_clock_fn fn = clock_fn.load();
    return fn ? fn(clock_context.load()) : nettime_mono_ms();
}

void netstream_reliable_set_clock(netstream_reliable_clock_fn fn, void* context)
{
    clock_context.store(context);
    clock_fn.store(fn);
}

int32_t netstream_reliable_set_goback(uint32_t mode)
{
    if (mode != netstream_reliable_goback_onward && mode != netstream_reliable_goback_up_to)
        return netresult_bad_argument;
    goback_mode.store(mode);
    return netresult_ok;
}

void netstream_reliable_set_close_ms_for_test(uint64_t ms)
{
    test_close_ms.store(ms);
}

int32_t netstream_reliable_get_info(uint64_t handle, netstream_reliable_info* out)
{
    if (!out)
        return netresult_bad_argument;
    netstream_channel* ch = netstream_channel_acquire(handle);
    if (!ch)
        return netresult_refused;
    int32_t result = netresult_refused;
    if (ch->params.type == netstream_channel_reliable && rel_of(ch)) {
        rel* r = rel_of(ch);
        std::lock_guard<std::recursive_mutex> g(r->lock);
        *out = {};
        out->state = state_of(r);
        out->close_reason = r->close_reason;
        out->peer_close_reason = r->peer_close_reason;
        out->deadline_ms = deadline_of(r);
        out->next_sequence = r->next_seq;
        out->expected = r->expected;
        out->highest_acked = r->acked;
        out->congestion_window = r->cw;
        out->slow_start_threshold = r->ss;
        out->peer_window = r->pw;
        out->peer_advertised = r->peer_adv;
        out->advertised = r->my_adv;
        out->smoothed_rtt_ms = r->srtt;
        out->backoff = r->backoff;
        out->unacked_segments = r->sent.count;
        {
            std::lock_guard<std::mutex> sg(r->sendbuf_lock);
            out->queued_bytes = r->chunk_bytes;
        }
        out->filed_segments = r->filed;
        out->held_bytes = r->held_bytes;
        out->receive_window = recv_window(r);
        out->sent_total = r->sent_total;
        out->sent_acks = r->sent_acks;
        out->sent_gobacks = r->sent_gobacks;
        out->sent_missing = r->sent_missing;
        out->sent_probes = r->sent_probes;
        out->resent = r->resent;
        out->resent_by_timer = r->resent_by_timer;
        out->reductions = r->reductions;
        out->received_total = r->received_total;
        out->received_acks = r->received_acks;
        out->received_gobacks = r->received_gobacks;
        out->received_missing = r->received_missing;
        out->received_probes = r->received_probes;
        out->received_duplicates = r->received_duplicates;
        out->no_space = r->no_space;
        out->refused = ch->dropped.load();
        out->delivered_bytes = r->delivered_bytes;
        result = netresult_ok;
    }
    netstream_channel_release(ch);
    return result;
}

int32_t netstream_reliable_probe(uint64_t handle)
{
    netstream_channel* ch = netstream_channel_acquire(handle);
    if (!ch)
        return netresult_refused;
    int32_t result = netresult_refused;
    if (ch->params.type == netstream_channel_reliable && rel_of(ch)) {
        rel* r = rel_of(ch);
        std::lock_guard<std::recursive_mutex> g(r->lock);
        if (!r->keepalive_task || state_of(r) != netstream_reliable_connected) {
            result = netresult_no;
        } else {
            // The keep-alive task sends one when its time has come and none
            // is out: both hold now.
            r->flags.fetch_and(~CF_KEEPALIVE_OUT);
            r->next_keepalive = now_ms();
            result = netsched_task_rearm(&ch->scheduler_name, r->keepalive_task, 0) == 0 ? netresult_ok
                                                                                       : netresult_refused;
        }
    }
    netstream_channel_release(ch);
    return result;
}

int32_t netstream_reliable_wake(uint64_t handle)
{
    netstream_channel* ch = netstream_channel_acquire(handle);
    if (!ch)
        return netresult_refused;
    int32_t result = netresult_refused;
    if (ch->params.type == netstream_channel_reliable && rel_of(ch)) {
        rel* r = rel_of(ch);
        result = wake(ch, r);
        if (result == netresult_ok && r->keepalive_task &&
            netsched_task_rearm(&ch->scheduler_name, r->keepalive_task, 0) != 0)
            result = netresult_refused;
    }
    netstream_channel_release(ch);
    return result;
}
