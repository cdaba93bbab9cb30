#include "net/channel_manager.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "net/held.h"
#include "net/segment.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "runtime/netstep.h"
#include "runtime/nettime.h"

namespace {

// A slot's channel while netstream_channel_open builds it: taken, not open.
constexpr uint64_t opening = UINT64_MAX;

bool is_open(uint64_t channel) { return channel != 0 && channel != opening; }

bool key_block_usable(const netstream_key_block& k)
{
    return (k.key_mode == 1 && k.key_length == 16) || (k.key_mode == 2 && k.key_length == 32);
}

// An initial sequence number in 1..0x20000000. It goes on the wire as the
// start of a reliable channel's numbering, so it comes from the
// cryptographic generator; the thread's generator only stands in should
// that ever fail.
uint64_t draw_sequence()
{
    uint64_t r = 0;
    if (netcrypto_random_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r) != netresult_ok)
        r = netrand_u64();
    const uint64_t s = r % (NETSTREAM_SEQUENCE_RANGE + 1);
    return s ? s : 1;
}

void key_of(uint16_t id, netxid* out)
{
    std::memset(out, 0, sizeof *out);
    out->raw[0] = static_cast<uint8_t>(id >> 8);
    out->raw[1] = static_cast<uint8_t>(id);
}

// The insert argument of a slot.
struct slot_arg {
    netstream_manager* manager;
    uint32_t type;
    uint64_t user_value;
    uint64_t initial_sequence;
};

int slot_construct(nettable* table, nettable_item* item, void* argument, void*)
{
    auto* a = static_cast<const slot_arg*>(argument);
    netstream_channel_slot* s = new (netstream_channel_slot_of(item)) netstream_channel_slot{};
    uint64_t id = 0;
    if (!a || !a->manager || nettable_decode_key(table, &item->key, &id) != 0)
        return -1;
    s->local_id = static_cast<uint16_t>(id);
    s->remote_id = s->local_id;
    s->initial_sequence = a->initial_sequence;
    s->type = a->type;
    s->user_value = a->user_value;

    netqueue_desc q{};
    q.max_batch = NETSTREAM_SLOT_QUEUE_BATCH;
    q.retry_pause_ms = NETSTREAM_SLOT_RETRY_MS;
    netxid_from_str(&q.scheduler_name, NETSTREAM_MANAGER_SCHEDULER);
    netxid_from_str(&q.pool_name, NETSTREAM_MANAGER_POOL);
    q.handler = netstream_slot_deliver;
    q.context[0] = a->manager->table;
    q.context[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(a->manager->handle));
    s->queue = netqueue_create(&q);
    return s->queue ? 0 : -1;
}

// Runs once no reader can reach the slot: the queue stops first, so that no
// batch reaches the channel after it was let go.
void slot_destroy(nettable*, nettable_item* item, void*)
{
    netstream_channel_slot* s = netstream_channel_slot_of(item);
    if (!s)
        return;
    netqueue_destroy(&s->queue);
    uint64_t channel = s->channel.exchange(0);
    if (is_open(channel))
        netstream_channel_destroy(&channel);
    s->~netstream_channel_slot();
}

nettable* make_slot_table(netstream_manager* m, bool low)
{
    nettable_desc d{};
    d.changes = &netstream_route_changes();
    d.item_size = sizeof(nettable_item) + sizeof(netstream_channel_slot);
    d.key_kind = nettable_key_u16;
    d.first_key = low ? 0 : NETSTREAM_LOW_CHANNELS;
    d.key_count = low ? NETSTREAM_LOW_CHANNELS : NETSTREAM_HIGH_CHANNELS;
    d.construct = slot_construct;
    d.destroy = slot_destroy;
    netxid_from_str(&d.scheduler_name, NETSCHED_DEFAULT_NAME);
    d.flags = NETTABLE_TREE_INDEX;
    d.context = m;
    return nettable_create(&d);
}

// ---- Demultiplexing -------------------------------------------------------------------

// Reads the destination, the sender and the flags of one received datagram. False when
// it is dropped (and counted): the size checks come before any decryption,
// so a datagram too short to hold a segment header is never read past its
// end.
bool route_one(netstream_manager* m, const netqueue_entry& e, uint16_t* destination, uint16_t* sender,
               uint16_t* flags)
{
    if (!e.payload || e.length < NETSTREAM_DEMUX_PREFIX + NETSTREAM_SEGMENT_HEADER_SIZE) {
        m->counters.malformed.fetch_add(1, std::memory_order_release);
        return false;
    }
    const auto* segment = static_cast<const uint8_t*>(e.payload) + NETSTREAM_DEMUX_PREFIX;
    const uint64_t length = e.length - NETSTREAM_DEMUX_PREFIX;
    netstream_segment_header h;
    if (netstream_segment_peek(segment, length, m->header_key, &h) != netresult_ok) {
        m->counters.malformed.fetch_add(1, std::memory_order_release);
        return false;
    }
    // Every channel refuses this header too; it need not travel there.
    if (h.length < NETSTREAM_SEGMENT_HEADER_SIZE || h.length > length) {
        m->counters.mismatch.fetch_add(1, std::memory_order_release);
        return false;
    }
    *destination = h.destination;
    *sender = netstream_segment_sender(&h);
    *flags = h.flags;
    return true;
}

// Hands a run of a flow channel's control segments to the channel on this
// thread when nothing of the slot's waits in its queue or is being handed
// over: the run then keeps its place behind every earlier one. Under a
// reader reference of the slot. False when the run must go through the queue.
bool hand_over_at_once(netstream_channel_slot* s, const netqueue_entry* run, uint64_t n, bool control_only)
{
    if (!control_only || s->type != netstream_channel_flow)
        return false;
    std::unique_lock<std::mutex> hold(s->receive_lock, std::try_to_lock);
    // The count holds the queue's messages until the handler's run of them
    // is retired, so 0 also means that no handler still holds any.
    if (!hold.owns_lock() || netqueue_count(s->queue) != 0)
        return false;
    netstream_channel_receive(s->channel.load(std::memory_order_acquire), s->type, run, n);
    return true;
}

// ---- The hold: segments for channels about to start -------------------------------

// Drops the held entries that match: each counts as unopened. Under the
// hold lock.
template <typename Match>
void hold_drop(netstream_manager* m, Match match)
{
    m->hold_count = netstream_held_drop_if(m->hold, m->hold_count, match, [&] {
        m->counters.held.fetch_sub(1, std::memory_order_release);
        m->counters.unopened.fetch_add(1, std::memory_order_release);
    });
}

void hold_expire(netstream_manager* m, uint64_t now)
{
    hold_drop(m, [&](const netstream_held_segment& h) { return now - h.at_ms > NETSTREAM_MANAGER_HOLD_MS; });
}

// Keeps a run for a slot whose channel has not started; what does not fit
// is dropped as unopened. False (nothing kept) when the channel started
// meanwhile: the run then goes the usual way.
bool hold_run(netstream_manager* m, netstream_channel_slot* s, const netqueue_entry* run, uint64_t n)
{
    std::lock_guard<std::mutex> hold(m->hold_lock);
    if (s->started.load(std::memory_order_acquire))
        return false;
    const uint64_t now = netstream_held_now_ms();
    hold_expire(m, now);
    uint32_t mine = 0;
    for (uint32_t i = 0; i < m->hold_count; ++i)
        mine += m->hold[i].destination == s->local_id;
    for (uint64_t i = 0; i < n; ++i) {
        if (!m->hold)
            m->hold = new (std::nothrow) netstream_held_segment[NETSTREAM_MANAGER_HOLD_MAX];
        if (!m->hold || m->hold_count >= NETSTREAM_MANAGER_HOLD_MAX || mine >= NETSTREAM_MANAGER_HOLD_PER_CHANNEL ||
            run[i].length > NETSTREAM_SEGMENT_MAX_SIZE) {
            m->counters.unopened.fetch_add(1, std::memory_order_release);
            continue;
        }
        netstream_held_segment& h = m->hold[m->hold_count++];
        h.destination = s->local_id;
        h.sender = static_cast<uint16_t>(run[i].subtype);
        h.length = static_cast<uint32_t>(run[i].length);
        h.at_ms = now;
        std::memcpy(h.bytes, run[i].payload, run[i].length);
        ++mine;
        m->counters.held.fetch_add(1, std::memory_order_release);
    }
    return true;
}

// A slot's channel has started: its held segments from the channel's peer
// go to its queue, ahead of anything the demultiplexer posts from now on
// (it posts directly only once the flag is set, which happens after them).
void hold_release(netstream_manager* m, netstream_channel_slot* s)
{
    std::lock_guard<std::mutex> hold(m->hold_lock);
    if (m->hold_count) {
        hold_expire(m, netstream_held_now_ms());
        netqueue_entry run[NETSTREAM_MANAGER_HOLD_MAX];
        uint64_t n = 0, taken = 0, mismatched = 0;
        const auto mine = [&](const netstream_held_segment& h) { return h.destination == s->local_id; };
        for (uint32_t i = 0; i < m->hold_count; ++i) {
            const netstream_held_segment& h = m->hold[i];
            if (!mine(h))
                continue;
            ++taken;
            if (h.sender != s->remote_id) {
                ++mismatched;
                continue;
            }
            netqueue_entry& e = run[n++];
            e = netqueue_entry{};
            e.type = h.destination;
            e.subtype = h.sender;
            e.payload = h.bytes;
            e.length = h.length;
        }
        m->counters.held.fetch_sub(taken, std::memory_order_release);
        m->counters.mismatch.fetch_add(mismatched, std::memory_order_release);
        if (n && netqueue_post_batch(s->queue, run, n) == netresult_ok)
            m->counters.posted.fetch_add(n, std::memory_order_release);
        else
            m->counters.refused.fetch_add(n, std::memory_order_release);
        if (n && netstep_enabled())
            netstep_mark("demux.held_handed", s->local_id == 0 ? "channel 0" : "");
        // Posted (the queue copied them) or counted: they leave the hold.
        m->hold_count = netstream_held_drop_if(m->hold, m->hold_count, mine, [] {});
    }
    if (m->hold_count == 0) {
        delete[] m->hold;
        m->hold = nullptr;
    }
    s->started.store(true, std::memory_order_release);
}

// Posts out[0..n), all for one destination, to that channel's queue, or
// hands a run of flow control segments to the channel at once. Entries
// whose sender id is not the channel's peer id are left out: the channel
// would refuse them. flags[i] holds the header flags of out[i].
void post_run(netstream_manager* m, netqueue_entry* out, const uint16_t* flags, uint64_t n)
{
    const auto destination = static_cast<uint16_t>(out[0].type);
    nettable* table = netstream_manager_channels(m, destination);
    netstream_channel_slot* s = netstream_channel_lookup(table, destination, 0);
    if (!s) {
        m->counters.unknown.fetch_add(n, std::memory_order_release);
        return;
    }
    if (!s->started.load(std::memory_order_acquire) && hold_run(m, s, out, n)) {
        nettable_release_reader(table);
        return;
    }
    uint64_t kept = 0;
    bool control_only = true;
    for (uint64_t i = 0; i < n; ++i)
        if (out[i].subtype == s->remote_id) {
            control_only = control_only && (flags[i] & NETSTREAM_FLOW_CONTROL) != 0;
            out[kept++] = out[i];
        }
    if (kept < n)
        m->counters.mismatch.fetch_add(n - kept, std::memory_order_release);
    if (kept) {
        if (hand_over_at_once(s, out, kept, control_only)) {
            m->counters.direct.fetch_add(kept, std::memory_order_relaxed);
            m->counters.posted.fetch_add(kept, std::memory_order_release);
        } else if (netqueue_post_batch(s->queue, out, kept) == netresult_ok)
            m->counters.posted.fetch_add(kept, std::memory_order_release);
        else
            m->counters.refused.fetch_add(kept, std::memory_order_release);
    }
    nettable_release_reader(table);
}

void demux_chunk(netstream_manager* m, const netqueue_entry* in, uint64_t count)
{
    // Sort keys: destination above, arrival index below, so that each
    // channel's datagrams stay in the order they arrived.
    static_assert(NETSTREAM_DEMUX_CHUNK <= 256, "the arrival index takes 8 bits of a sort key");
    uint32_t keys[NETSTREAM_DEMUX_CHUNK];
    uint16_t senders[NETSTREAM_DEMUX_CHUNK];
    uint16_t arrived_flags[NETSTREAM_DEMUX_CHUNK];
    uint64_t n = 0;
    for (uint64_t i = 0; i < count; ++i) {
        uint16_t destination = 0;
        if (route_one(m, in[i], &destination, &senders[i], &arrived_flags[i]))
            keys[n++] = static_cast<uint32_t>(destination) << 8 | static_cast<uint32_t>(i);
    }
    std::sort(keys, keys + n);
    if (n > 0)
        m->heard_ms.store(nettime_boot_ms(), std::memory_order_relaxed);

    netqueue_entry out[NETSTREAM_DEMUX_CHUNK];
    uint16_t flags[NETSTREAM_DEMUX_CHUNK];
    for (uint64_t k = 0; k < n; ++k) {
        const uint32_t i = keys[k] & 0xFF;
        flags[k] = arrived_flags[i];
        netqueue_entry& o = out[k];
        std::memset(&o.sender, 0, sizeof o.sender);
        o.type = keys[k] >> 8;
        o.subtype = senders[i];
        o.payload = static_cast<const uint8_t*>(in[i].payload) + NETSTREAM_DEMUX_PREFIX;
        o.length = in[i].length - NETSTREAM_DEMUX_PREFIX;
    }
    for (uint64_t k = 0; k < n;) {
        uint64_t j = k + 1;
        while (j < n && out[j].type == out[k].type)
            ++j;
        post_run(m, out + k, flags + k, j - k);
        k = j;
    }
}

// ---- Opening ----------------------------------------------------------------------------

int32_t open_channel(uint64_t manager, const netstream_channel_open_args* args, bool active)
{
    if (!args || !args->payload_key)
        return netresult_bad_argument;
    netstream_manager* m = netstream_manager_acquire(manager);
    if (!m)
        return netresult_refused;
    nettable* table = args->low_table ? m->low : m->high;
    netstream_channel_slot* s = netstream_channel_lookup(table, args->local_id, 0);
    if (!s) {
        netstream_manager_release(m);
        return netresult_not_found;
    }
    uint64_t expected = 0;
    if (!s->channel.compare_exchange_strong(expected, opening)) {
        nettable_release_reader(table);
        netstream_manager_release(m);
        return netresult_no;
    }
    // The remote id is published with the channel handle below; the
    // demultiplexer reads it only from an open slot.
    s->remote_id = args->remote_id;

    netstream_channel_params p{};
    p.on_event = m->desc.on_event;
    p.on_data = m->desc.on_data;
    p.send = m->desc.send;
    std::memcpy(p.event_context, m->desc.event_context, sizeof p.event_context);
    std::memcpy(p.data_context, m->desc.data_context, sizeof p.data_context);
    std::memcpy(p.send_context, m->desc.send_context, sizeof p.send_context);
    p.local_node = m->desc.local_node;
    p.peer_node = m->desc.peer_node;
    p.local_id = args->local_id;
    p.remote_id = args->remote_id;
    p.opaque = args->opaque;
    p.initial_sequence = s->initial_sequence;
    p.sequence_limit = NETSTREAM_MANAGER_SEQUENCE_LIMIT;
    p.send_buffer = args->send_buffer;
    p.receive_buffer = args->receive_buffer;
    p.type = s->type;
    p.flags = args->flags | (active ? NETSTREAM_CHANNEL_INITIATOR : 0);
    p.peer_address = m->desc.peer_address;
    p.peer_port = m->desc.peer_port;
    p.handshake_interval_ms = NETSTREAM_MANAGER_HANDSHAKE_MS;
    p.min_rto_ms = args->min_rto_ms ? args->min_rto_ms : NETSTREAM_MANAGER_MIN_RTO_MS;
    p.max_rto_ms = args->max_rto_ms ? args->max_rto_ms : NETSTREAM_MANAGER_MAX_RTO_MS;
    p.header_key = m->key;
    p.payload_key = *args->payload_key;
    p.redundant_copies = static_cast<uint32_t>(s->user_value);
    p.redundancy_group = static_cast<uint32_t>(s->user_value >> 32);
    p.bit_rate = args->bit_rate;
    p.min_bit_rate = args->min_bit_rate;
    p.max_bit_rate = args->max_bit_rate;
    if (args->min_frame_rate) {
        p.min_frame_rate_num = args->min_frame_rate->num;
        p.min_frame_rate_den = args->min_frame_rate->den;
    }
    if (args->max_frame_rate) {
        p.max_frame_rate_num = args->max_frame_rate->num;
        p.max_frame_rate_den = args->max_frame_rate->den;
    }
    p.filter_switch = args->filter_switch;
    p.allowed_flags = args->allowed_flags;

    const uint64_t channel = netstream_channel_create(&p);
    OPENSSL_cleanse(&p.header_key, sizeof p.header_key);
    OPENSSL_cleanse(&p.payload_key, sizeof p.payload_key);
    if (channel == 0) {
        s->remote_id = s->local_id;
        s->channel.store(0, std::memory_order_release);
        nettable_release_reader(table);
        netstream_manager_release(m);
        return netresult_refused;
    }
    s->channel.store(channel, std::memory_order_release);
    netstream_route_changes().fetch_add(1, std::memory_order_release);
    // The slot's segments are held until the channel has started (a
    // channel not yet started ignores them), and then handed to it. The
    // slot stays while this thread's reader reference lasts, even should
    // it be freed meanwhile.
    const int32_t r = active ? netstream_channel_connect(channel, s->type) : netstream_channel_accept(channel, s->type);
    hold_release(m, s);
    nettable_release_reader(table);
    netstream_manager_release(m);
    return r;
}

} // namespace

// ---- Lifecycle --------------------------------------------------------------------

nethandle_table* netstream_manager_table() { return nethandle_table_at(NETSTREAM_MANAGER_SLOT); }

uint64_t netstream_manager_create(const netstream_manager_desc* desc)
{
    if (!desc || !desc->on_event || !desc->send || !desc->on_data || !key_block_usable(desc->key))
        return 0;
    nethandle_table* table = netstream_manager_table();
    void* data = nullptr;
    const uint64_t handle = table ? nethandle_create(table, sizeof(netstream_manager), netstream_manager_destroy,
                                                     &data)
                                  : 0;
    if (handle == 0)
        return 0;
    auto* m = new (data) netstream_manager{};
    m->handle = handle;
    m->table = table;
    m->desc = *desc;
    OPENSSL_cleanse(&m->desc.key, sizeof m->desc.key);
    m->key = desc->key;
    m->next_sequence.store(draw_sequence(), std::memory_order_relaxed);
    m->heard_ms.store(nettime_boot_ms(), std::memory_order_relaxed);
    m->header_key = netcrypto_aes_create(m->key.key, m->key.key_length);
    if (m->header_key) {
        m->low = make_slot_table(m, true);
        m->high = make_slot_table(m, false);
    }
    if (!m->header_key || !m->low || !m->high) {
        nethandle_discard(table, handle);
        return 0;
    }
    return handle;
}

void netstream_manager_drop(uint64_t* handle)
{
    if (!handle || *handle == 0)
        return;
    nethandle_release(netstream_manager_table(), *handle);
    *handle = 0;
}

void netstream_manager_destroy(nethandle_table*, void* data, uint64_t)
{
    auto* m = static_cast<netstream_manager*>(data);
    if (!m)
        return;
    nettable_destroy(&m->low);
    nettable_destroy(&m->high);
    if (m->hold) {
        OPENSSL_cleanse(m->hold, sizeof(netstream_held_segment) * NETSTREAM_MANAGER_HOLD_MAX);
        delete[] m->hold;
        m->hold = nullptr;
    }
    netcrypto_aes_destroy(&m->header_key);
    OPENSSL_cleanse(&m->key, sizeof m->key);
    m->~netstream_manager();
}

netstream_manager* netstream_manager_acquire(uint64_t handle)
{
    nethandle_table* table = netstream_manager_table();
    if (!table || handle == 0)
        return nullptr;
    return static_cast<netstream_manager*>(nethandle_acquire(table, handle));
}

void netstream_manager_release(netstream_manager* manager)
{
    if (manager)
        nethandle_release(manager->table, manager->handle);
}

nettable* netstream_manager_channels(const netstream_manager* manager, uint16_t id)
{
    if (!manager)
        return nullptr;
    return id < NETSTREAM_LOW_CHANNELS ? manager->low : manager->high;
}

int32_t netstream_manager_stats(uint64_t handle, netstream_demux_stats* out)
{
    if (!out)
        return netresult_bad_argument;
    netstream_manager* m = netstream_manager_acquire(handle);
    if (!m)
        return netresult_refused;
    const netstream_demux_counters& c = m->counters;
    // The outcomes first, received last: a datagram is counted as received
    // before its outcome, so the copy never shows more outcomes than
    // datagrams, and outcomes that add up to received were read while no
    // batch was being sorted.
    out->posted = c.posted.load(std::memory_order_acquire);
    out->malformed = c.malformed.load(std::memory_order_acquire);
    out->unknown = c.unknown.load(std::memory_order_acquire);
    out->mismatch = c.mismatch.load(std::memory_order_acquire);
    out->refused = c.refused.load(std::memory_order_acquire);
    out->unopened = c.unopened.load(std::memory_order_acquire);
    // After the outcomes: a held datagram leaves the hold before it is
    // counted in its outcome.
    out->held = c.held.load(std::memory_order_acquire);
    out->direct = c.direct.load(std::memory_order_acquire);
    out->received = c.received.load(std::memory_order_acquire);
    netstream_manager_release(m);
    return netresult_ok;
}

// ---- Channel slots ----------------------------------------------------------------

netstream_channel_slot* netstream_channel_slot_of(nettable_item* item)
{
    static_assert(sizeof(nettable_item) % alignof(netstream_channel_slot) == 0, "slot follows the item header");
    return item ? reinterpret_cast<netstream_channel_slot*>(item + 1) : nullptr;
}

int32_t netstream_channel_alloc(uint64_t manager, uint32_t type, const uint64_t* user_value, uint16_t* id,
                                int low_table)
{
    if (!id || type < netstream_channel_paced || type > netstream_channel_reliable)
        return netresult_bad_argument;
    netstream_manager* m = netstream_manager_acquire(manager);
    if (!m)
        return netresult_refused;
    nettable* table = low_table ? m->low : m->high;
    slot_arg a{m, type, user_value ? *user_value : 0, m->next_sequence.load(std::memory_order_relaxed)};
    nettable_item* item = nullptr;
    const netresult_e r = nettable_insert(table, nullptr, nullptr, &a, &item, 1);
    int32_t answer = netresult_refused;
    if (r == netresult_ok) {
        *id = netstream_channel_slot_of(item)->local_id;
        nettable_release_reader(table);
        m->next_sequence.store(draw_sequence(), std::memory_order_relaxed);
        answer = netresult_ok;
    }
    netstream_manager_release(m);
    return answer;
}

int32_t netstream_channel_free(uint64_t manager, uint16_t id, int low_table)
{
    netstream_manager* m = netstream_manager_acquire(manager);
    if (!m)
        return netresult_refused;
    nettable* table = low_table ? m->low : m->high;
    netxid key;
    key_of(id, &key);
    nettable_lock(table);
    nettable_item* item = nettable_find(table, key.raw);
    const bool live = item && !nettable_item_is_deleted(item);
    if (live)
        nettable_remove(table, key.raw);
    nettable_unlock(table);
    if (live) {
        std::lock_guard<std::mutex> hold(m->hold_lock);
        hold_drop(m, [&](const netstream_held_segment& h) { return h.destination == id; });
    }
    netstream_manager_release(m);
    return live ? netresult_ok : netresult_not_found;
}

int32_t netstream_channel_open(uint64_t manager, const netstream_channel_open_args* args)
{
    return open_channel(manager, args, false);
}

int32_t netstream_channel_open_active(uint64_t manager, const netstream_channel_open_args* args)
{
    return open_channel(manager, args, true);
}

std::atomic<uint64_t>& netstream_route_changes()
{
    static std::atomic<uint64_t> changes{0};
    return changes;
}

netstream_channel_slot* netstream_channel_lookup(nettable* table, uint16_t id, int must_be_open)
{
    if (!table)
        return nullptr;
    netxid key;
    key_of(id, &key);
    nettable_lock(table);
    nettable_item* item = nettable_find(table, key.raw);
    netstream_channel_slot* s = nullptr;
    if (item && !nettable_item_is_deleted(item)) {
        s = netstream_channel_slot_of(item);
        if (must_be_open && !is_open(s->channel.load(std::memory_order_acquire)))
            s = nullptr;
        if (s && nettable_read_lock(table) < 0)
            s = nullptr;
    }
    nettable_unlock(table);
    return s;
}

// ---- Receiving --------------------------------------------------------------------

int32_t netstream_demux(uint64_t manager, const netqueue_entry* entries, uint64_t count)
{
    if (!entries && count > 0)
        return netresult_bad_argument;
    netstream_manager* m = netstream_manager_acquire(manager);
    if (!m)
        return netresult_refused;
    m->counters.received.fetch_add(count, std::memory_order_relaxed);
    for (uint64_t base = 0; base < count; base += NETSTREAM_DEMUX_CHUNK)
        demux_chunk(m, entries + base, std::min<uint64_t>(NETSTREAM_DEMUX_CHUNK, count - base));
    netstream_manager_release(m);
    return netresult_ok;
}

int32_t netstream_manager_silence_ms(uint64_t manager, uint64_t* silence)
{
    netstream_manager* m = netstream_manager_acquire(manager);
    if (!m)
        return netresult_refused;
    const uint64_t heard = m->heard_ms.load(std::memory_order_relaxed);
    const uint64_t now = nettime_boot_ms();
    *silence = now > heard ? now - heard : 0;
    netstream_manager_release(m);
    return netresult_ok;
}

int32_t netstream_manager_heard_ms(uint64_t manager, uint64_t* heard)
{
    netstream_manager* m = netstream_manager_acquire(manager);
    if (!m)
        return netresult_refused;
    *heard = m->heard_ms.load(std::memory_order_relaxed);
    netstream_manager_release(m);
    return netresult_ok;
}

int netstream_slot_deliver(const netqueue_entry* batch, uint64_t* count, void** context)
{
    if (!context || !batch || !count || *count == 0)
        return netresult_ok;
    auto* table = static_cast<nethandle_table*>(context[0]);
    const auto handle = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context[1]));
    auto* m = table ? static_cast<netstream_manager*>(nethandle_acquire(table, handle)) : nullptr;
    if (!m)
        return netresult_refused;
    const auto id = static_cast<uint16_t>(batch[0].type);
    nettable* slots = netstream_manager_channels(m, id);
    netstream_channel_slot* s = netstream_channel_lookup(slots, id, 1);
    if (s && !netqueue_in_handler(s->queue)) {
        // The batch comes from the queue of a slot that was freed, whose id
        // a new slot took meanwhile: it was meant for the channel let go
        // with the old slot, and the new channel's own queue hands it its
        // runs, one at a time.
        nettable_release_reader(slots);
        s = nullptr;
    }
    if (s) {
        const uint64_t channel = s->channel.load(std::memory_order_acquire);
        const uint32_t type = s->type;
        nettable_release_reader(slots);
        // The slot stays while its queue runs this handler. A channel that
        // refuses its run has already dropped and counted what it could not
        // take; the batch is done either way.
        std::lock_guard<std::mutex> hold(s->receive_lock);
        netstream_channel_receive(channel, type, batch, *count);
    }
    nethandle_release(table, handle);
    return netresult_ok;
}
