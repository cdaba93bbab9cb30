/*
 * Runs the life of the one stream core of a process: it builds and tears down its schedulers,
 * pools, tables and mailboxes, starts and stops the network node, and carries the node's callbacks
 * to sessions and listeners. Interface and most peer callbacks are copied to a mailbox and handled
 * later on its thread, while datagrams go straight to the session's channel manager. State, node
 * epoch and control flag, all atomics, tie these threads together. The core is reached through a
 * counted handle, which must be acquired before use and released after. Datagrams that arrive
 * before their session takes them wait in a bounded hold under its own lock.
 */
#include "net/stream_core.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "net/channel.h"
#include "net/channel_manager.h"
#include "net/channel_reliable.h"
#include "net/held.h"
#include "net/identity_pins.h"
#include "net/node.h"
#include "net/peer.h"
#include "net/stream_api.h"
#include "net/stream_session.h"
#include "runtime/nethandle.h"
#include "runtime/netmailbox.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/netstep.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

// The handle of the published core, 0 when there is none. Creation sets it by compare-and-swap
// from 0 and destruction clears it only if it still holds that core's handle, so at most one core
// is published at a time.
std::atomic<uint64_t> netstream_core_handle{0};

namespace {

// While set, peer_handler answers netresult_again before it looks at the entry, so peer events are
// put off rather than lost.
std::atomic<bool> hold_peer_events{false};

// Peer events posted to mailbox 4 carry the node epoch they were raised in
// after the record.
struct peer_post_tail {
    uint64_t epoch;
};

netxid name_of(const char* text)
{
    netxid x;
    netxid_from_str(&x, text);
    return x;
}

// Creates and registers scheduler i under its name. It counts as usable only with at least one
// worker.
bool make_scheduler(netstream_core* core, unsigned i, const char* name)
{
    core->scheduler_names[i] = name_of(name);
    if (netsched_create(&core->scheduler_names[i]) != 0)
        return false;
    // Marked before the worker check, so that a scheduler that came up without workers is still
    // destroyed with the core.
    core->scheduler_made[i] = true;
    netsched* s = netsched_find(&core->scheduler_names[i]);
    const bool ok = s && netsched_worker_count(s) >= 1;
    netsched_release(s);
    return ok;
}

// Creates pool i and registers it by name, which is how the mailboxes find it. The pool is stored
// in the core only once registered, because destruction unregisters and destroys exactly the pools
// stored there; a pool that fails to register is destroyed here.
bool make_pool(netstream_core* core, unsigned i, const char* name, uint64_t size, uint64_t granule)
{
    core->pool_names[i] = name_of(name);
    netpool_desc d{size, granule, 0};
    netpool* p = netpool_create(&d);
    if (!p)
        return false;
    if (netpool_register(&core->pool_names[i], p) != netresult_ok) {
        netpool_destroy(&p);
        return false;
    }
    core->pools[i] = p;
    return true;
}

int control_handler(const netqueue_entry* entry, void** context);
int iface_handler(const netqueue_entry* entry, void** context);
int peer_handler(const netqueue_entry* entry, void** context);

// Creates mailbox i either on a named pool or, with pool null, with a pool_size of its own. The
// context carries the handle table and the handle instead of a core pointer, so a handler that
// runs late finds the core gone instead of touching freed memory.
bool make_mailbox(netstream_core* core, unsigned i, netmailbox_callback cb, const char* pool, uint64_t pool_size)
{
    netmailbox_desc d{};
    d.callback = cb;
    d.pool_size = pool_size;
    if (pool)
        d.pool_name = name_of(pool);
    d.context[0] = core->table;
    d.context[1] = reinterpret_cast<void*>(core->handle);
    core->mailbox[i] = netmailbox_create(&d);
    return core->mailbox[i] != nullptr;
}

// The core of a handler's context, acquired; nullptr when it is gone.
netstream_core* core_of_context(void** context)
{
    auto* table = static_cast<nethandle_table*>(context[0]);
    return static_cast<netstream_core*>(nethandle_acquire(table, reinterpret_cast<uint64_t>(context[1])));
}

// The counterpart of core_of_context for the node's callbacks. A result other than nullptr holds a
// reference that the callback must release on every path.
netstream_core* core_of_callback(const netstream_callback_context* context)
{
    if (!context)
        return nullptr;
    return static_cast<netstream_core*>(nethandle_acquire(context->table, context->handle));
}

// Stops the stored node: the state goes to stopped, every up session is
// reported gone and every session deleted, then the node is stopped.
uint64_t stop(netstream_core* core)
{
    // The state changes before the epoch. From here on netstream_on_node_peer turns new events
    // away, and the epoch step makes peer_handler drop those already queued. With a node running
    // at epoch 5, stop makes it 6 and the next start 7, so a queued event tagged 5 never matches
    // again.
    core->state.store(NETSTREAM_CORE_STOPPED, std::memory_order_release);
    core->node_epoch.fetch_add(1, std::memory_order_acq_rel);
    int32_t value = NETSTREAM_CORE_STOPPED;
    netstream_core_post_event(core->listeners, netstream_core_state, &value, sizeof value);
    if (core->sessions) {
        // Reported before the table is cleared, since the reports are made from the session
        // records themselves.
        nettable_each(core->sessions, [&](nettable_item* it) {
            netstream_report_peer_gone(core, netstream_session_of(it));
            return true;
        });
        nettable_clear(core->sessions);
    }
    // The exchange takes the node handle out of the core in one step, so a second stop finds 0 and
    // has no node to stop. The stopped event is posted in either case.
    const uint64_t node = core->node.exchange(0, std::memory_order_acq_rel);
    if (node && netstream_node_stop(node) == netresult_ok)
        return 0;
    return node; // still on its way out: the caller waits without holding the core
}

// Creates a node from the stored configuration, the current interface list and this core's
// callbacks. On failure it answers netresult_refused and the core is left without a node, also
// when an earlier node was stopped to make room.
int32_t start(netstream_core* core, uint64_t* stopped_node)
{
    // A start while started would leak the running node with its threads
    // and sockets: it is stopped first.
    if (core->node.load(std::memory_order_acquire)) {
        const uint64_t old = stop(core);
        if (stopped_node)
            *stopped_node = old;
        netstream_core_wait_node(old);
        // The old node has been waited for here, so the caller is told that there is nothing left
        // to wait for.
        if (stopped_node)
            *stopped_node = 0;
    }
    netstream_node_config c = core->config;
    // The list kept by netstream_iface_add and netstream_iface_remove replaces the adapters given
    // at creation, so changes made to it count from the next start.
    netstream_iface_copy(core, c.adapters);
    c.on_interface = netstream_on_node_interface;
    c.on_peer = netstream_on_node_peer;
    c.on_data = netstream_on_node_data;
    c.context = {core->table, core->handle};
    const uint64_t node = netstream_node_create(&c);
    if (!node)
        return netresult_refused;
    // The epoch is raised before the state says started, the order netstream_on_node_peer relies
    // on. Peer callbacks that the new node makes before the state changes are answered -1.
    core->node_epoch.fetch_add(1, std::memory_order_acq_rel);
    core->node.store(node, std::memory_order_release);
    core->state.store(NETSTREAM_CORE_STARTED, std::memory_order_release);
    int32_t value = NETSTREAM_CORE_STARTED;
    netstream_core_post_event(core->listeners, netstream_core_state, &value, sizeof value);
    return netresult_ok;
}

// Runs a control request queued by netstream_post_control. Only a clash with another control in
// progress puts the entry off for another try; any other failure, such as an unknown type, uses
// the entry up and is reported to nobody.
int control_handler(const netqueue_entry* entry, void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_ok;
    uint64_t old = 0;
    const int32_t r = netstream_core_control(core, entry->type, &old);
    // The reference is given back before the wait, so a node that is slow to go does not keep the
    // core alive.
    netstream_core_release(core);
    netstream_core_wait_node(old);
    return r == netresult_already ? netresult_again : netresult_ok;
}

// Turns the node's interface events into core events for the listeners of table 1. Types it does
// not know are dropped.
int iface_handler(const netqueue_entry* entry, void** context)
{
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_ok;
    switch (entry->type) {
    case netstream_iface_opened:
    case 1:
    case 2: {
        nethost_adapter record{};
        // A payload shorter than a full record is not read at all; listeners then get a zeroed
        // record rather than a partly filled one.
        if (entry->length >= sizeof record)
            std::memcpy(&record, entry->payload, sizeof record);
        std::memset(&record, 0, 8);
        // The kinds of core events lie one above the interface event types: type 1 goes out as
        // kind 2 and type 2 as kind 3.
        netstream_core_post_event(core->listeners, static_cast<int32_t>(entry->type) + 1, &record, sizeof record);
        break;
    }
    case netstream_iface_error: {
        // The same kind of event tells both outcomes by its value: 0 for an interface error, 1
        // when the number of interfaces changed.
        int32_t v = 0;
        netstream_core_post_event(core->listeners, netstream_core_ifaces, &v, sizeof v);
        break;
    }
    case netstream_iface_more:
    case netstream_iface_fewer: {
        int32_t v = 1;
        netstream_core_post_event(core->listeners, netstream_core_ifaces, &v, sizeof v);
        break;
    }
    default:
        break;
    }
    netstream_core_release(core);
    return netresult_ok;
}

// The node gave up a stranger at that address (its handshake ran out of
// time, or a newer stranger took its place): a session made for it whose
// channel 0 never connected goes with it. Such a session cannot come up any
// more (the node sends its key record no longer, and takes its datagrams no
// longer), and would otherwise wait for channel 0's open to time out, so
// that a stream of strangers could keep a session each for a minute and
// more, far past the bound of the node's stranger table. A stranger that
// tries again is admitted afresh and keyed a new session.
void forget_stranger_sessions(netstream_core* core, uint32_t address, uint16_t port)
{
    nettable_each(core->sessions, [&](nettable_item* it) {
        netstream_session* s = netstream_session_of(it);
        // Both flags must be clear. A session that is up or still opening is kept, even at the
        // very same address and port.
        if (s->address == address && s->port == port &&
            !(s->flags.load(std::memory_order_acquire) & (NETSTREAM_SESSION_UP | NETSTREAM_SESSION_OPENING)))
            netstream_session_delete(core, s);
        return true;
    });
}

// Handles the peer events that netstream_on_node_peer queued: makes the session of a keyed peer,
// and reports failed addresses and refused identities. Events of an unexpected type, epoch or
// length are used up without effect.
int peer_handler(const netqueue_entry* entry, void** context)
{
    if (hold_peer_events.load())
        return netresult_again;
    netstream_core* core = core_of_context(context);
    if (!core)
        return netresult_ok;
    // The tail is the last 8 bytes of the entry and is copied out because it may lie unaligned. A
    // failed-peer event with a 6-byte record is posted as 14 bytes, and 14 - 8 gives back the
    // length 6 that the checks below compare. An entry too short for a tail is never current.
    peer_post_tail tail{};
    const bool tailed = entry->length >= sizeof tail;
    if (tailed)
        std::memcpy(&tail, static_cast<const uint8_t*>(entry->payload) + entry->length - sizeof tail, sizeof tail);
    const uint64_t length = tailed ? entry->length - sizeof tail : 0;
    // Events of a node that is no longer the running one are dropped: a
    // session made for them would sit on a dead node and refuse the peer's
    // admission after the restart.
    const bool current = tailed && tail.epoch == core->node_epoch.load(std::memory_order_acquire) &&
                         core->state.load(std::memory_order_acquire) == NETSTREAM_CORE_STARTED;
    if (current && entry->type == netstream_peer_keyed && length >= sizeof(netstream_session_record)) {
        // Worked on as a copy, so that the queued record stays as it came and the entry can be
        // handled again from the start after netresult_again.
        netstream_session_record r;
        std::memcpy(&r, entry->payload, sizeof r);
        netxid_normalize(&r.identity.endpoint_id);
        netxid_normalize(&r.identity.instance_id);
        const int32_t made =
            netstream_open_service_stream(core, &entry->sender, &r.identity.endpoint_id, &r.identity.instance_id,
                                          r.identity.address, r.identity.port, r.identity.tag, &r.key,
                                          entry->subtype != 0 ? 1 : 0, nullptr);
        // The copy holds the session key, so it is wiped before either way out. OPENSSL_cleanse is
        // used because the compiler may drop a plain memset of a variable that is not read again.
        OPENSSL_cleanse(&r, sizeof r);
        // The peer's earlier session, dropped a moment ago, is not freed
        // yet: the new one follows once it is.
        if (made == netresult_deleted) {
            // Each path that leaves early must release the core itself; a reference left behind
            // would keep the core from ever being destroyed.
            netstream_core_release(core);
            return netresult_again;
        }
    } else if (current && entry->type == netstream_peer_failed && length >= 6) {
        // The record is 4 bytes of address followed by 2 bytes of port, with no identity. The peer
        // is therefore reported by address alone, with three normalized zero ids.
        const auto* p = static_cast<const uint8_t*>(entry->payload);
        netstream_peer_state s{};
        s.state = netstream_peer_address;
        std::memcpy(&s.address, p, 4);
        std::memcpy(&s.port, p + 4, 2);
        forget_stranger_sessions(core, s.address, s.port);
        netxid zero{};
        netxid_normalize(&zero);
        netstream_report_peer(core->listeners, &zero, &zero, &zero, &s);
    } else if (current && entry->type == netstream_peer_identity_refused &&
               length >= sizeof(netstream_peer_identity)) {
        netstream_peer_identity id;
        std::memcpy(&id, entry->payload, sizeof id);
        netxid_normalize(&id.endpoint_id);
        netxid_normalize(&id.instance_id);
        netstream_peer_state s{};
        s.state = netstream_peer_refused;
        s.address = id.address;
        s.port = id.port;
        netstream_report_peer(core->listeners, &id.endpoint_id, &id.instance_id, &id.instance_id, &s);
    }
    netstream_core_release(core);
    return netresult_ok;
}

// Queues a peer event with the epoch appended as a second piece, so the record itself stays
// unchanged at the front of the payload. A null record is sent with length 0, leaving the tail
// alone. Returns 0 when queued and -1 otherwise, the form the node's callback answers in.
int32_t post_peer_event(netstream_core* core, const netxid* endpoint_id, int32_t event, uint32_t argument,
                        const void* record, uint64_t length, uint64_t epoch)
{
    peer_post_tail tail{epoch};
    netspan pieces[2] = {{record ? length : 0, record}, {sizeof tail, &tail}};
    return netqueue_post(core->mailbox[netstream_mb_peer]->queue, endpoint_id, static_cast<uint32_t>(event),
                         argument, pieces, 2) == netresult_ok
               ? 0
               : -1;
}

// A live session of the endpoint: one dropped, though not yet freed, is no
// longer the peer's, and a session of the peer admitted afresh waits for
// it to be freed (peer_handler).
bool live_session(netstream_core* core, const uint8_t* endpoint_id)
{
    // Only a yes or no leaves the lock and no reference is kept, so the answer can be out of date
    // as soon as it is returned. Callers that need the session itself use netstream_session_find.
    nettable_lock(core->sessions);
    const nettable_item* it = nettable_find(core->sessions, endpoint_id);
    const bool live = it && !nettable_item_is_deleted(it);
    nettable_unlock(core->sessions);
    return live;
}

bool same_address_closing(netstream_session* s, uint32_t address, uint16_t port)
{
    return s->address == address && s->port == port &&
           (s->flags.load(std::memory_order_acquire) & NETSTREAM_SESSION_CLOSING);
}

} // namespace

void netstream_core_hold_peer_events(bool on) { hold_peer_events.store(on); }

nethandle_table* netstream_core_table() { return nethandle_table_at(NETSTREAM_CORE_SLOT); }

// The handle may go stale between the load and the acquire, in which case the result is nullptr
// just as when no core exists. Each result that is not nullptr needs one netstream_core_release.
netstream_core* netstream_core_acquire()
{
    const uint64_t h = netstream_core_handle.load(std::memory_order_acquire);
    if (!h)
        return nullptr;
    return static_cast<netstream_core*>(nethandle_acquire(netstream_core_table(), h));
}

void netstream_core_release(netstream_core* core)
{
    if (core)
        nethandle_release(core->table, core->handle);
}

// Builds the core step by step and publishes it last. It does not start a node: that takes a start
// request through netstream_control or netstream_post_control. A core already in place gives
// netresult_refused.
int32_t netstream_core_create(const netstream_node_config* config)
{
    if (!config)
        return netresult_bad_argument;
    // An early way out that saves building a second core. Two creations at the same moment can
    // both pass it, and the compare-and-swap at the end decides between them.
    if (netstream_core* existing = netstream_core_acquire()) {
        netstream_core_release(existing);
        return netresult_refused;
    }
    // A shared pool size of 0 means that pool is not made at all. Sizes from 1 up to just below
    // the minimum are refused before anything is built.
    const auto small = [](uint64_t n) { return n >= 1 && n < NETSTREAM_SHARED_POOL_MIN; };
    if (small(config->receive_pool_size) || small(config->send_pool_size))
        return netresult_bad_argument;
    nethandle_table* table = netstream_core_table();
    void* data = nullptr;
    const uint64_t handle = table ? nethandle_create(table, sizeof(netstream_core), netstream_core_destroy, &data) : 0;
    if (!handle)
        return netresult_refused;
    netstream_core* core = new (data) netstream_core{};
    core->handle = handle;
    core->table = table;
    core->config = *config;
    // Callbacks in the caller's configuration are not used: start fills in the core's own,
    // together with a context that names this core.
    core->config.on_interface = nullptr;
    core->config.on_peer = nullptr;
    core->config.on_data = nullptr;
    core->config.context = {};
    // Pins given by the caller stay the caller's. Only a set made here is recorded in own_pins,
    // the one that destruction frees.
    if (!core->config.pins)
        core->config.pins = core->own_pins = netstream_identity_pins_create();
    for (unsigned i = 0; i < NETSTREAM_CORE_IFACES; ++i) {
        core->ifaces[i] = config->adapters[i];
        // The links belong to the caller's list and may not outlive it, so they are not kept.
        core->ifaces[i].next = nullptr;
    }
    // The chain stops at the first failure, and its order matters: the listener set needs the
    // core's pool and scheduler, and the mailboxes name pools that must be registered by then.
    bool ok = core->config.pins && make_scheduler(core, netstream_sched_core, NETSTREAM_CORE_SCHEDULER) &&
              make_pool(core, netstream_pool_core, NETSTREAM_CORE_POOL, NETSTREAM_CORE_POOL_SIZE,
                        NETSTREAM_CORE_POOL_GRANULE) &&
              make_pool(core, netstream_pool_session, NETSTREAM_SESSION_POOL, NETSTREAM_CORE_POOL_SIZE,
                        NETSTREAM_SESSION_POOL_GRANULE);
    if (ok && config->receive_pool_size)
        ok = make_pool(core, netstream_pool_recv, NETSTREAM_RELIABLE_RECV_POOL, config->receive_pool_size,
                       NETSTREAM_SHARED_POOL_GRANULE);
    if (ok && config->send_pool_size)
        ok = make_pool(core, netstream_pool_send, NETSTREAM_RELIABLE_SEND_POOL, config->send_pool_size,
                       NETSTREAM_SHARED_POOL_GRANULE);
    ok = ok && netstream_listener_set_create(core) == netresult_ok &&
         make_scheduler(core, netstream_sched_channel, NETSTREAM_CHANNEL_SCHEDULER) &&
         make_pool(core, netstream_pool_reliable, NETSTREAM_RELIABLE_SMALL_POOL, NETSTREAM_RELIABLE_POOL_SIZE,
                   NETSTREAM_RELIABLE_POOL_GRANULE) &&
         make_scheduler(core, netstream_sched_manager, NETSTREAM_MANAGER_SCHEDULER) &&
         make_pool(core, netstream_pool_manager, NETSTREAM_MANAGER_POOL, NETSTREAM_MANAGER_POOL_SIZE,
                   NETSTREAM_MANAGER_POOL_GRANULE) &&
         netstream_session_table_create(core) == netresult_ok;
    ok = ok && netstream_block_table_create(core) == netresult_ok;
    // The mailboxes come last, because their handlers reach the sessions, listeners and tables
    // made above. Only the data mailbox gets a size of its own; the others draw on a named pool.
    ok = ok && make_mailbox(core, netstream_mb_control, control_handler, NETSTREAM_CORE_POOL, 0) &&
         make_mailbox(core, netstream_mb_events, netstream_channel_event_handler, NETSTREAM_CORE_POOL, 0) &&
         make_mailbox(core, netstream_mb_iface, iface_handler, NETSTREAM_CORE_POOL, 0) &&
         make_mailbox(core, netstream_mb_peer, peer_handler, NETSTREAM_CORE_POOL, 0) &&
         make_mailbox(core, netstream_mb_data, netstream_channel_data_handler, nullptr, NETSTREAM_DATA_MAILBOX_SIZE) &&
         make_mailbox(core, netstream_mb_session, netstream_session_bytes_handler, NETSTREAM_SESSION_POOL, 0);
    if (!ok) {
        // Releasing the only reference runs netstream_core_destroy on the half-built core, so that
        // function has to cope with parts that were never made. The wait makes sure the pool and
        // scheduler names are given up before the caller can try again.
        nethandle_release(table, handle);
        nethandle_wait_gone(table, handle);
        return netresult_refused;
    }
    uint64_t expected = 0;
    // If another creation published its core first, this one is taken down again and the published
    // core stays untouched.
    if (!netstream_core_handle.compare_exchange_strong(expected, handle)) {
        nethandle_release(table, handle);
        nethandle_wait_gone(table, handle);
        return netresult_refused;
    }
    // Until this flag is set netstream_core_control answers netresult_refused, even to a caller
    // that already found the published handle.
    core->flags.fetch_or(NETSTREAM_CORE_READY, std::memory_order_acq_rel);
    return netresult_ok;
}

// Gives back the reference held since creation and waits until the last user has let go and the
// core is destroyed. A caller that still holds a core reference of its own would be waiting for
// itself.
int32_t netstream_core_destroy_wait()
{
    const uint64_t h = netstream_core_handle.load(std::memory_order_acquire);
    nethandle_table* table = netstream_core_table();
    if (!h || !table)
        return netresult_refused;
    nethandle_release(table, h);
    return nethandle_wait_gone(table, h);
}

// Called by the handle table once the last reference is gone, for a complete core as well as for
// one whose creation failed partway.
void netstream_core_destroy(nethandle_table*, void* data, uint64_t handle)
{
    auto* core = static_cast<netstream_core*>(data);
    if (!core)
        return;
    uint64_t expected = handle;
    // Does nothing when the published handle is another core's, as after losing the race at the
    // end of netstream_core_create.
    netstream_core_handle.compare_exchange_strong(expected, 0);
    // A core that never became ready cannot have started a node, so there is nothing to stop.
    if (core->flags.load() & NETSTREAM_CORE_READY) {
        uint64_t old = 0;
        netstream_core_control(core, netstream_control_stop, &old);
        netstream_core_wait_node(old);
    }
    // The mailboxes go first: their handlers reach sessions and listeners.
    for (netmailbox*& m : core->mailbox)
        netmailbox_destroy(&m);
    netstream_session_table_destroy(core);
    nettable_destroy(&core->blocks);
    netstream_listener_set_destroy(core);
    // Schedulers go in falling index order, after the mailboxes and tables, and only those
    // recorded as made.
    for (unsigned i = netstream_sched_count; i-- > 0;)
        if (core->scheduler_made[i])
            netsched_destroy(&core->scheduler_names[i]);
    for (unsigned i = 0; i < netstream_pool_count; ++i) {
        if (!core->pools[i])
            continue;
        // The name goes first, so that no look-up can hand out a pool that is being destroyed.
        netpool_unregister(&core->pool_names[i]);
        netpool_destroy(&core->pools[i]);
    }
    netstream_identity_pins_destroy(&core->own_pins);
    if (core->early) {
        // The whole array is wiped, not just the slots in use, because slots already handed over
        // or expired can still hold peers' bytes.
        OPENSSL_cleanse(core->early, sizeof(netstream_early_datagram) * NETSTREAM_EARLY_MAX);
        delete[] core->early;
        core->early = nullptr;
    }
    // The object was built by placement new in memory of the handle table, so only its destructor
    // is run here and the storage is not freed.
    core->~netstream_core();
}

// Carries out a control request on the calling thread and returns only when a node it stopped is
// gone. The core is released before that wait.
int32_t netstream_control(uint32_t type)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    uint64_t old = 0;
    const int32_t r = netstream_core_control(core, type, &old);
    netstream_core_release(core);
    netstream_core_wait_node(old);
    return r;
}

// Runs one control request at a time. On return *stopped_node is a node still on its way out,
// which the caller should wait for after releasing the core, or 0.
int32_t netstream_core_control(netstream_core* core, uint32_t type, uint64_t* stopped_node)
{
    if (stopped_node)
        *stopped_node = 0;
    if (type > netstream_control_start)
        return netresult_bad_argument;
    if (!core || !(core->flags.load(std::memory_order_acquire) & NETSTREAM_CORE_READY))
        return netresult_refused;
    // The flag works as a lock that is tried but never waited for: whoever finds it set gets
    // netresult_already and changes nothing. Every path below must reach the line that clears it,
    // or no later control could run.
    if (core->flags.fetch_or(NETSTREAM_CORE_CONTROL, std::memory_order_acq_rel) & NETSTREAM_CORE_CONTROL)
        return netresult_already;
    int32_t r = netresult_ok;
    if (type == netstream_control_restart) {
        r = netresult_unsupported;
    } else if (type == netstream_control_start) {
        r = start(core, stopped_node);
    } else {
        const uint64_t old = stop(core);
        if (stopped_node)
            *stopped_node = old;
    }
    core->flags.fetch_and(~NETSTREAM_CORE_CONTROL, std::memory_order_acq_rel);
    return r;
}

void netstream_core_wait_node(uint64_t node) { netstream_core_wait_gone(netstream_node_table(), node); }

// Polls until the handle no longer exists, without a time limit. Handle 0 returns at once, so
// results of stop can be passed on unchecked.
void netstream_core_wait_gone(nethandle_table* table, uint64_t handle)
{
    while (handle && nethandle_exists(table, handle))
        netbackoff_sleep();
}

// Only queues the request; the answer says whether the post worked, not whether the control did.
// The type is first checked when control_handler runs.
int32_t netstream_post_control(uint32_t type)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    netqueue_entry e{};
    e.type = type;
    const int32_t r = netmailbox_post(core->mailbox[netstream_mb_control], &e);
    netstream_core_release(core);
    return r;
}

// Puts the record in the first free slot; an empty id marks a slot as free, which is why a record
// without an id is refused. Ids are not compared, so the same id added twice takes two slots. A
// full list gives netresult_no_resource.
int32_t netstream_iface_add(netstream_core* core, const nethost_adapter* record)
{
    if (!core || !record || record->id[0] == '\0')
        return netresult_bad_argument;
    std::lock_guard<std::mutex> hold(core->iface_lock);
    for (nethost_adapter& slot : core->ifaces) {
        if (slot.id[0] == '\0') {
            slot = *record;
            slot.next = nullptr;
            return netresult_ok;
        }
    }
    return netresult_no_resource;
}

int32_t netstream_iface_remove(netstream_core* core, const char* id)
{
    if (!core || !id)
        return netresult_failed;
    std::lock_guard<std::mutex> hold(core->iface_lock);
    unsigned found = NETSTREAM_CORE_IFACES;
    // Stops at the first match. The comparison is bounded by the size of the id field, so an id
    // that fills it without a terminator is not read past its end.
    for (unsigned i = 0; i < NETSTREAM_CORE_IFACES && found == NETSTREAM_CORE_IFACES; ++i)
        if (core->ifaces[i].id[0] != '\0' &&
            std::strncmp(core->ifaces[i].id, id, sizeof core->ifaces[i].id) == 0)
            found = i;
    if (found == NETSTREAM_CORE_IFACES)
        return netresult_failed;
    std::memset(&core->ifaces[found], 0, sizeof(nethost_adapter));
    // Closes the gap and keeps the order. Removing B from A, B, C, D leaves A in slot 0, moves C
    // to slot 1 and D to slot 2, and zeroes slot 3. Free slots therefore stay at the end.
    unsigned low = 0;
    for (unsigned i = 0; i < NETSTREAM_CORE_IFACES; ++i) {
        if (core->ifaces[i].id[0] == '\0')
            continue;
        if (i != low) {
            core->ifaces[low] = core->ifaces[i];
            std::memset(&core->ifaces[i], 0, sizeof(nethost_adapter));
        }
        ++low;
    }
    return netresult_ok;
}

// Copies all slots, free ones included, under the lock, so the caller never sees a list in the
// middle of a removal.
void netstream_iface_copy(netstream_core* core, nethost_adapter out[NETSTREAM_CORE_IFACES])
{
    if (!core || !out)
        return;
    std::lock_guard<std::mutex> hold(core->iface_lock);
    std::memcpy(out, core->ifaces, sizeof core->ifaces);
}

// Queues the node's interface event for iface_handler, with the event as the entry type. Returns 0
// when queued, -1 when there is no core or the post failed.
int32_t netstream_on_node_interface(const netxid* endpoint_id, int32_t event, const void* record, uint64_t length,
                                    const netstream_callback_context* context)
{
    netstream_core* core = core_of_callback(context);
    if (!core)
        return -1;
    netspan piece{record ? length : 0, record};
    const int32_t r = netqueue_post(core->mailbox[netstream_mb_iface]->queue, endpoint_id,
                                    static_cast<uint32_t>(event), 0, &piece, 1);
    netstream_core_release(core);
    return r == netresult_ok ? 0 : -1;
}

// Answers the node's questions about peers at once on the node's thread and queues the events that
// take real work. The meaning of the answer depends on the event; -1 stands for a refusal or a
// record too short to read.
int32_t netstream_on_node_peer(const netxid* endpoint_id, int32_t event, uint32_t argument, const void* record,
                               uint64_t length, const netstream_callback_context* context)
{
    netstream_core* core = core_of_callback(context);
    if (!core)
        return -1;
    // The state first, then the epoch: a start bumps the epoch before it
    // says started, so a node seen started is tagged with its own epoch. Read
    // the other way round, an event of the node just started could carry the
    // epoch of the one before it and be dropped after the transport was told
    // the session was made, leaving the peer keyed on a session nobody has.
    const bool started = core->state.load(std::memory_order_acquire) == NETSTREAM_CORE_STARTED;
    const uint64_t epoch = core->node_epoch.load(std::memory_order_acquire);
    int32_t answer = 0;
    if (!started) {
        answer = -1;
    } else if (event == netstream_peer_query) {
        // 1 when the endpoint has a live session, 0 when it has none.
        answer = -1;
        if (record && length >= NETXID_SIZE)
            answer = live_session(core, static_cast<const uint8_t*>(record)) ? 1 : 0;
    } else if (event == netstream_peer_hello_again) {
        answer = 0;
        if (record && length >= sizeof(netstream_peer_identity)) {
            netstream_peer_identity id;
            std::memcpy(&id, record, sizeof id);
            netxid_normalize(&id.endpoint_id);
            // No live session of an established peer: it went meanwhile.
            // A hello of the peer itself (argument 0) finds it again at
            // once; a new instance at its address (1) stands for a copy
            // started again, whose session is asked for an answer that a
            // live one gives, and which ends only when that new instance
            // completes its handshake and the answer did not come.
            answer = 1;
            // A find that succeeds holds a reader reference on the session table, which keeps the
            // session valid until the release below.
            if (nettable_item* it = netstream_session_find(core, &id.endpoint_id)) {
                netstream_session* s = netstream_session_of(it);
                answer = netstream_session_gone(core, s, argument == 0) ? 1 : 0;
                if (!answer && argument != 0)
                    netstream_session_probe(s);
                nettable_release_reader(core->sessions);
            }
        }
    } else if (event == netstream_peer_added) {
        answer = -1;
        if (record && length >= sizeof(netstream_peer_identity)) {
            netstream_peer_identity id;
            std::memcpy(&id, record, sizeof id);
            // Closing sessions at the new peer's address are deleted before the check for a live
            // session. Otherwise a peer that closed and came straight back would be refused
            // because of its own old session.
            nettable_each(core->sessions, [&](nettable_item* it) {
                netstream_session* s = netstream_session_of(it);
                if (same_address_closing(s, id.address, id.port))
                    netstream_session_delete(core, s);
                return true;
            });
            const bool has = live_session(core, id.endpoint_id.raw);
            answer = has || netstream_core_is_blocked(core, id.address, id.port, id.tag) ? -1 : 0;
        }
    } else if (event == netstream_peer_keyed) {
        answer = -1;
        if (record && length >= sizeof(netstream_session_record)) {
            const auto* r = static_cast<const netstream_session_record*>(record);
            // Checked again although netstream_peer_added asked the same, since a session may have
            // come up during the handshake. Answer 0 means only that the record is queued;
            // peer_handler makes the session later.
            if (!live_session(core, r->identity.endpoint_id.raw))
                answer = post_peer_event(core, endpoint_id, event, argument, record, length, epoch);
        }
    } else {
        answer = post_peer_event(core, endpoint_id, event, argument, record, length, epoch);
    }
    netstream_core_release(core);
    return answer;
}

namespace {

// Drops the held datagrams that match. Under the hold lock.
template <typename Match>
void early_drop(netstream_core* core, Match match)
{
    // Each datagram removed this way counts as dropped, unlike those that
    // netstream_early_hand_over takes out.
    core->early_count =
        netstream_held_drop_if(core->early, core->early_count, match, [&] { core->early_dropped.fetch_add(1); });
}

void early_expire(netstream_core* core, uint64_t now)
{
    // A datagram exactly NETSTREAM_EARLY_MS old is still kept; one millisecond more and it goes.
    early_drop(core, [&](const netstream_early_datagram& e) { return now - e.at_ms > NETSTREAM_EARLY_MS; });
}

// True, with a reader reference of the sessions and the session's manager
// in *manager, once the peer's session takes its datagrams; false (and no
// reference) while it has none, or while its channel 0 has no slot yet.
bool routed_session(netstream_core* core, const netxid& endpoint, uint64_t* manager)
{
    nettable_item* it = netstream_session_find(core, &endpoint);
    if (!it)
        return false;
    const netstream_session* s = netstream_session_of(it);
    if (!(s->flags.load(std::memory_order_acquire) & NETSTREAM_SESSION_ROUTED)) {
        nettable_release_reader(core->sessions);
        return false;
    }
    *manager = s->manager;
    return true;
}

// Keeps a peer's datagrams while no session takes them; false (nothing
// kept) when its session came to take them meanwhile.
bool early_keep(netstream_core* core, const netqueue_entry* batch, uint64_t count)
{
    // The whole batch is taken to come from the sender of its first entry.
    const netxid& endpoint = batch[0].sender;
    std::lock_guard<std::mutex> hold(core->early_lock);
    // A session starts taking its datagrams under this lock: one that takes
    // them by now is found here.
    uint64_t manager = 0;
    if (routed_session(core, endpoint, &manager)) {
        nettable_release_reader(core->sessions);
        return false;
    }
    const uint64_t now = netstream_held_now_ms();
    early_expire(core, now);
    uint32_t mine = 0;
    // Counts what this peer already has in the hold, so that a single peer cannot take more than
    // NETSTREAM_EARLY_PER_PEER of the shared slots.
    for (uint32_t i = 0; i < core->early_count; ++i)
        mine += std::memcmp(core->early[i].endpoint.raw, endpoint.raw, NETXID_SIZE) == 0;
    const bool first = mine == 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The array is allocated when first needed. If that fails, the datagrams are counted as
        // dropped and nothing else is affected.
        if (!core->early)
            core->early = new (std::nothrow) netstream_early_datagram[NETSTREAM_EARLY_MAX];
        // Checked for each datagram, so one that is too long or has no payload is skipped while
        // later ones of the batch can still be kept. The length limit also guards the copy into
        // the fixed-size slot below.
        if (!core->early || core->early_count >= NETSTREAM_EARLY_MAX || mine >= NETSTREAM_EARLY_PER_PEER ||
            !batch[i].payload || batch[i].length > NETSTREAM_EARLY_BYTES) {
            core->early_dropped.fetch_add(1);
            continue;
        }
        netstream_early_datagram& e = core->early[core->early_count++];
        e.endpoint = endpoint;
        e.at_ms = now;
        e.length = static_cast<uint32_t>(batch[i].length);
        std::memcpy(e.bytes, batch[i].payload, batch[i].length);
        ++mine;
        core->early_kept.fetch_add(1);
    }
    if (first && mine > 0)
        netstep_mark("core.data_before_session");
    // True even when every datagram was dropped: the batch is dealt with, and false would make
    // netstream_on_node_data try it again.
    return true;
}

} // namespace

// Opens the session for its peer's datagrams and passes on those held so far. Both happen under
// the hold lock, so early_keep either stores a datagram before this runs, and it is handed over
// here, or sees the flag and sends it back to be routed. Without that lock a datagram could be
// stored after the hold was emptied and stay there until it expired.
void netstream_early_hand_over(netstream_core* core, const netxid* endpoint_id, netstream_session* session)
{
    if (!core || !endpoint_id || !session)
        return;
    const uint64_t manager = session->manager;
    std::lock_guard<std::mutex> hold(core->early_lock);
    session->flags.fetch_or(NETSTREAM_SESSION_ROUTED, std::memory_order_acq_rel);
    if (core->early_count == 0)
        return;
    early_expire(core, netstream_held_now_ms());
    const auto of_peer = [&](const netstream_early_datagram& e) {
        return std::memcmp(e.endpoint.raw, endpoint_id->raw, NETXID_SIZE) == 0;
    };
    // Large enough for any case, since early_keep never holds more than NETSTREAM_EARLY_MAX
    // datagrams in total.
    netqueue_entry mine[NETSTREAM_EARLY_MAX];
    uint64_t n = 0;
    for (uint32_t i = 0; i < core->early_count; ++i) {
        const netstream_early_datagram& e = core->early[i];
        if (!of_peer(e))
            continue;
        netqueue_entry& q = mine[n++];
        q = netqueue_entry{};
        q.sender = e.endpoint;
        // The entries point into the hold instead of copying, so the slots may be dropped or moved
        // only after netstream_demux has returned.
        q.payload = e.bytes;
        q.length = e.length;
    }
    if (n && manager)
        netstream_demux(manager, mine, n);
    if (n && netstep_enabled())
        netstep_mark("core.data_handed_to_session");
    // Handed over (or, with no manager, of no use): they leave the hold
    // without counting as dropped.
    core->early_count = netstream_held_drop_if(core->early, core->early_count, of_peer, [] {});
    // The array exists only while something is held; early_keep allocates it again for the next
    // early datagram.
    if (core->early_count == 0) {
        delete[] core->early;
        core->early = nullptr;
    }
}

// Passes a batch to the channel manager of the sender's session, or to the hold while no session
// takes it. Returns -1 only when the core is gone; datagrams dropped on the way still give 0.
int32_t netstream_on_node_data(const netxid*, const netqueue_entry* batch, uint64_t count,
                               const netstream_callback_context* context)
{
    if (!batch || count == 0)
        return 0;
    netstream_core* core = core_of_callback(context);
    if (!core)
        return -1;
    // Goes round again only when early_keep found that the session had begun to take datagrams
    // after the first look. The next round then normally routes the batch directly.
    for (;;) {
        uint64_t manager = 0;
        if (routed_session(core, batch[0].sender, &manager)) {
            if (manager)
                netstream_demux(manager, batch, count);
            // Released only after the demux, so that the session is not freed while its manager is
            // being used. A routed session without a manager lets the batch go unread.
            nettable_release_reader(core->sessions);
            break;
        }
        if (early_keep(core, batch, count))
            break;
    }
    netstream_core_release(core);
    return 0;
}
