// The handshake thread of a group-mode transport.
#include "net/handshake.h"

#include <chrono>
#include <utility>
#include <vector>

#include "net/admission.h"
#include "net/peer.h"
#include "net/transport.h"
#include "netcrypto/wire.h"
#include "platform/platform.h"
#include "runtime/netqueue.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

// Runs the admission side of a transport as one loop: each round may drain queued records, expire
// stale nodes and peers, announce, send hellos and resend key records, then sleeps. Short records
// go to the announce check and long ones to the hello or key record check, but a long record is
// looked at only if its first bytes name a node in the announced table. The transport holds the
// shared state: tables, queues, counters and atomic state bits through which work is requested.
// Whoever queues records wakes the loop through the records lock and condition.
void count(std::atomic<uint64_t>& counter)
{
    // Relaxed order is enough for a plain tally: no add is lost, but a reader may conclude nothing
    // about other memory from the value.
    counter.fetch_add(1, std::memory_order_relaxed);
}

bool running(const netstream_transport* t)
{
    return (t->state.load(std::memory_order_acquire) & NETSTREAM_TRANSPORT_RUNNING) != 0;
}

// The long record's sender: the announced node its first 32 bytes name.
bool announced_address(netstream_transport* t, const uint8_t* ngid_bytes, netaddr4* out)
{
    netxid ngid;
    netwire_set_id(&ngid, ngid_bytes);
    nettable_item* item = netstream_announced_find(t, &ngid);
    if (!item)
        return false;
    *out = netstream_announced_of(item)->address;
    // A successful find must be paired with this release, so the address is copied out first. The
    // failed find above returns without one.
    nettable_release_reader(t->announced);
    return true;
}

// Posts just the id that opens the record, not the record itself. A full or absent queue drops the
// id and counts it, so a flood of bad records cannot grow the mailbox without bound.
void post_unhandled(netstream_transport* t, const uint8_t* ngid_bytes)
{
    if (!t->unhandled || netqueue_count(t->unhandled) >= NETSTREAM_UNHANDLED_MAX) {
        count(t->handshake.mailbox_dropped);
        return;
    }
    netspan piece{NETXID_SIZE, ngid_bytes};
    if (netqueue_post(t->unhandled, nullptr, 0, 0, &piece, 1) != netresult_ok)
        count(t->handshake.mailbox_dropped);
}

void direct_announces(netstream_transport* t, uint64_t now)
{
    if (!t->announced || netstream_adapter_group_port(&t->adapter) == 0)
        return;
    nettable_each(t->announced, [&](nettable_item* it) {
        netstream_announced_node* a = netstream_announced_of(it);
        if ((a->flags.load(std::memory_order_acquire) & NETSTREAM_ANNOUNCED_ESTABLISHED) ||
            now < a->direct_announce_ms)
            return true;
        // Announced nodes may be forged sources: what goes to them is paced.
        if (netstream_rate_take(&t->limit_direct, a->address.address, now, false) != netresult_ok) {
            count(t->handshake.rate_limited);
            return true;
        }
        netstream_send_announce(t, &a->address);
        return true;
    });
}

// The pause between two rounds of the handshake thread: a round, or less
// when records arrive. True when they did: they are drained at once, where
// the periodic drain would leave a node's announce, hello or key record
// waiting up to a drain period at every step of an admission. A burst is
// taken by one drain, and what arrives during a drain by the one right
// after it.
bool records_or_round(netstream_transport* t, uint32_t round_ms)
{
    // The flag is tested under the lock, so a wake-up sent before the wait begins is not lost, and
    // a spurious wake-up goes back to waiting for the rest of the round.
    std::unique_lock<std::mutex> hold(t->records_lock);
    t->records_arrived.wait_for(hold, std::chrono::milliseconds(round_ms), [&] { return t->records_waiting; });
    // Reads and clears the flag in one hold of the lock. Records posted after this set it again,
    // so the next wait returns at once.
    return std::exchange(t->records_waiting, false);
}

} // namespace

// A configured interval wins over the class. Otherwise each call draws afresh in 10 ms steps:
// class 1 gives 500 to 1500 ms, class 2 1000 to 3000, class 3 1500 to 5000. In class 1 a remainder
// of 37 gives (37 + 50) * 10 = 870 ms.
uint64_t netstream_announce_interval(const netstream_node_config* config)
{
    if (!config)
        return 500;
    if (config->timing.announce_ms)
        return config->timing.announce_ms;
    // A node command may change the class while the handshake runs.
    switch (__atomic_load_n(&config->announce_class, __ATOMIC_RELAXED)) {
    case 1:
        return (netrand_u64() % 101 + 50) * 10;
    case 2:
        return (netrand_u64() % 201 + 100) * 10;
    case 3:
        return (netrand_u64() % 351 + 150) * 10;
    default:
        return 500;
    }
}

uint64_t netstream_hello_interval(const netstream_node_config* config)
{
    if (!config)
        return 100;
    if (config->timing.hello_ms)
        return config->timing.hello_ms;
    // The remainder is 0 to 40, so the result runs from 100 to 500 ms in steps of 10.
    return (netrand_u64() % 41 + 10) * 10;
}

uint32_t netstream_drain_short_records(netstream_transport* transport)
{
    netstream_transport* t = transport;
    if (!t || !t->short_records)
        return 0;
    uint32_t taken = 0;
    while (netqueue_msg* msg = netqueue_pop(t->short_records)) {
        // The queue message carries the sender in its header fields: type holds the address and
        // subtype the port.
        netaddr4 source{msg->type, static_cast<uint16_t>(msg->subtype)};
        // The table size is tested again for each record, since an accepted announce may have
        // filled the last place during this same drain.
        if (t->announced && nettable_count(t->announced) < NETSTREAM_ANNOUNCED_MAX)
            netcrypto_accept_announce(t, &source, netqueue_msg_payload(msg), msg->length);
        else
            count(t->handshake.announces_refused);
        netqueue_msg_free(t->short_records, &msg);
        // Refused announces count too: the result is the number of records popped, not accepted.
        ++taken;
    }
    return taken;
}

uint32_t netstream_drain_long_records(netstream_transport* transport)
{
    netstream_transport* t = transport;
    if (!t || !t->long_records)
        return 0;
    uint32_t taken = 0;
    while (netqueue_msg* msg = netqueue_pop(t->long_records)) {
        ++taken;
        netaddr4 source{msg->type, static_cast<uint16_t>(msg->subtype)};
        const uint8_t* body = netqueue_msg_payload(msg);
        uint64_t length = msg->length;
        netaddr4 announced{};
        // The length test must come first, because the lookup reads a whole id from the body.
        if (length < NETXID_SIZE || !announced_address(t, body, &announced)) {
            count(t->handshake.unknown_groups);
            netqueue_msg_free(t->long_records, &msg);
            continue;
        }
        // Each check refuses the other's length before any work, so the
        // length picks the one that can succeed.
        int32_t r = netresult_refused;
        if (length == NETPROTO_HELLO_SIZE)
            r = netcrypto_verify_hello_bound(t, &announced, &source, body, length);
        else if (length == NETPROTO_KEY_RECORD_SIZE)
            r = netcrypto_accept_key_record_bound(t, &source, body, length);
        else
            count(t->handshake.malformed);
        // A busy result is the one failure that leaves no id in the unhandled queue. The record is
        // freed below in either case.
        if (r < 0 && r != netresult_busy)
            post_unhandled(t, body);
        netqueue_msg_free(t->long_records, &msg);
    }
    return taken;
}

// Drops entries whose expiry time has been reached (an expiry of 1000 goes at now 1000) unless
// they are established. Both tables are handled in two steps, collecting during the walk and
// removing after it, so neither is changed while being walked.
void netstream_expiry_pass(netstream_transport* transport, uint64_t now_ms)
{
    netstream_transport* t = transport;
    if (!t)
        return;
    if (t->announced) {
        std::vector<netxid> gone;
        nettable_each(t->announced, [&](nettable_item* it) {
            const netstream_announced_node* a = netstream_announced_of(it);
            if (a->expiry_ms <= now_ms && !(a->flags.load(std::memory_order_acquire) & NETSTREAM_ANNOUNCED_ESTABLISHED))
                gone.push_back(it->key);
            return true;
        });
        for (const netxid& key : gone)
            nettable_remove(t->announced, key.raw);
    }
    if (t->peers) {
        std::vector<netaddr4> gone;
        nettable_each(t->peers, [&](nettable_item* it) {
            const netstream_peer* p = netstream_peer_of(it);
            if (p->expiry_ms <= now_ms && !(p->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_ESTABLISHED))
                gone.push_back(p->source);
            return true;
        });
        for (const netaddr4& a : gone) {
            nettable_item* it = netstream_peer_find(t, &a);
            if (!it)
                continue;
            const netstream_peer* p = netstream_peer_of(it);
            // The address may have a new peer by now.
            if (p->expiry_ms <= now_ms && !(p->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_ESTABLISHED))
                netstream_peer_close(t, it);
            // Pairs with the successful find above and is due whether or not the peer was closed.
            netstream_peer_release(t);
        }
    }
}

uint32_t netstream_send_hellos(netstream_transport* transport)
{
    netstream_transport* t = transport;
    if (!t || !t->announced || t->bound_hello_length == 0)
        return 0;
    uint32_t sent = 0;
    uint64_t now = nettime_mono_ms();
    nettable_each(t->announced, [&](nettable_item* it) {
        netstream_announced_node* a = netstream_announced_of(it);
        uint32_t flags = a->flags.load(std::memory_order_acquire);
        // The new flag marks nodes still owed a hello, which keeps repeated rounds from sending to
        // the same node again.
        if (!(flags & NETSTREAM_ANNOUNCED_NEW))
            return true;
        if (!(flags & NETSTREAM_ANNOUNCED_ESTABLISHED)) {
            if (netstream_rate_take(&t->limit_replies, a->address.address, now, false) != netresult_ok) {
                count(t->handshake.rate_limited);
                return true; // keeps its new flag: a later round sends it
            }
            if (netstream_transport_post(t, a->address.address, a->address.port, t->bound_hello,
                                         t->bound_hello_length) == netresult_ok)
                ++sent;
        }
        // Reached for established nodes as well: they lose the flag without being sent a hello.
        a->flags.fetch_and(~NETSTREAM_ANNOUNCED_NEW, std::memory_order_acq_rel);
        return true;
    });
    return sent;
}

uint32_t netstream_handshake_thread(void* context[2])
{
    auto* t = static_cast<netstream_transport*>(context[0]);
    if (!t)
        return 1;
    // Resolved once, so these periods stay fixed for the thread's life, while the announce and
    // hello intervals are worked out from the configuration each time.
    const netstream_node_timing timing = netstream_node_timing_resolve(&t->config.timing);
    // Zero deadlines make every periodic step due in the first round.
    uint64_t next_drain = 0;
    uint64_t next_expiry = 0;
    uint64_t next_announce = 0;
    uint64_t next_hello = 0;
    uint64_t last_key_pass = 0;
    bool first_key_pass = true;
    bool records = false;
    while (running(t)) {
        uint64_t now = nettime_mono_ms();
        if (records || now >= next_drain) {
            netstream_drain_short_records(t);
            netstream_drain_long_records(t);
            next_drain = now + timing.drain_ms;
        }
        if (now >= next_expiry) {
            netstream_expiry_pass(t, now);
            next_expiry = now + timing.expiry_pass_ms;
        }
        if (now >= next_announce) {
            netstream_send_announce(t, nullptr);
            direct_announces(t, now);
            next_announce = now + netstream_announce_interval(&t->config);
        }
        // Clearing and reading the request bit is one atomic step, so a request raised just
        // afterwards stays set for the next round.
        bool asked = t->state.fetch_and(~NETSTREAM_TRANSPORT_SEND_HELLOS, std::memory_order_acq_rel) &
                     NETSTREAM_TRANSPORT_SEND_HELLOS;
        if (asked || now >= next_hello) {
            netstream_send_hellos(t);
            next_hello = now + netstream_hello_interval(&t->config);
        }
        // The first request is served at once, as there is no earlier pass to measure from. Later
        // ones keep their bit until the period is over: with a period of 1000 and a last pass at
        // 5000, a request seen at 5400 waits for the first round at 6000 or later.
        if ((t->state.load(std::memory_order_acquire) & NETSTREAM_TRANSPORT_KEYS_PENDING) &&
            (first_key_pass || now - last_key_pass >= timing.key_pass_ms)) {
            // Cleared before the resend, so a request raised while it runs is kept for another
            // pass.
            t->state.fetch_and(~NETSTREAM_TRANSPORT_KEYS_PENDING, std::memory_order_acq_rel);
            netstream_resend_key_records(t);
            last_key_pass = now;
            first_key_pass = false;
        }
        records = records_or_round(t, timing.round_ms);
    }
    return 0;
}

// Call this after the records are queued: a thread woken earlier could drain an empty queue, clear
// the flag and leave them to the periodic drain.
void netstream_records_posted(netstream_transport* t)
{
    {
        std::lock_guard<std::mutex> hold(t->records_lock);
        t->records_waiting = true;
    }
    // Notifying after the lock is released spares the woken thread from blocking on it straight
    // away.
    t->records_arrived.notify_one();
}
