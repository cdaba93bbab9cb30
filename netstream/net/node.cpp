// The node: creation, the transport table, connect and peer operations.
#include "net/node.h"

#include <cstring>
#include <new>
#include <vector>

#include "net/node_threads.h"
#include "net/peer.h"
#include "net/transport.h"
#include "runtime/nethandle.h"
#include "runtime/netpool_registry.h"
#include "runtime/netqueue.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

// Records with an empty identifier count as unused. netstream_adapter_selected relies on this
// answer to tell "no names given, take every adapter" from "take only the named ones".
bool configured_ids(const netstream_node_config* config)
{
    for (const nethost_adapter& a : config->adapters)
        if (a.id[0] != '\0')
            return true;
    return false;
}

// Runs the callback synchronously on the calling thread. A null endpoint_id is replaced by an
// all-zero one, so the callback gets a valid pointer even when the peer's identity is unknown. It
// is handed the address of the context field, not the context value itself.
void peer_failed(netstream_node* node, const netxid* endpoint_id, const netaddr4* target)
{
    if (!node->config.on_peer)
        return;
    netxid none{};
    uint8_t record[6];
    netaddr4_record(target, record);
    node->config.on_peer(endpoint_id ? endpoint_id : &none, netstream_peer_failed, 0, record, sizeof record,
                         &node->config.context);
}

// Each item is the table's header with the transport in the same allocation. The table opens and
// closes transports through the two callbacks, with the node as their context, so destroying the
// table is what closes them. A null result is left for the caller to check.
nettable* make_transport_table(netstream_node* node)
{
    nettable_desc desc{};
    desc.item_size = sizeof(nettable_item) + sizeof(netstream_transport);
    desc.changes = &netstream_peer_changes();
    desc.key_kind = nettable_key_name;
    desc.construct = netstream_transport_open;
    desc.destroy = netstream_transport_close;
    netxid_from_str(&desc.scheduler_name, NETSCHED_DEFAULT_NAME);
    desc.flags = NETTABLE_TREE_INDEX;
    desc.context = node;
    return nettable_create(&desc);
}

// Opens a transport for the adapter; false when it does not open.
bool insert_transport(netstream_node* node, const nethost_adapter* adapter)
{
    // The argument lives only for the duration of the insert, so whatever the transport needs
    // later has to be copied out of it.
    auto* arg = new (std::nothrow) netstream_transport_arg{};
    if (!arg)
        return false;
    arg->adapter = *adapter;
    // The copied link would point into a list that this record no longer belongs to.
    arg->adapter.next = nullptr;
    arg->config = node->config;
    arg->node_table = node->handle_table;
    arg->node_handle = node->handle;
    netxid key;
    netxid_from_str(&key, adapter->id);
    nettable_item* out = nullptr;
    netresult_e r = nettable_insert(node->transports, &key, nullptr, arg, &out, 0);
    delete arg;
    // Two adapters with one identifier: the first one holds the name.
    return r == netresult_ok || r == netresult_exists;
}

// The adapters the node may use, in list order; false when listing fails.
bool candidate_adapters(const netstream_node* node, std::vector<nethost_adapter>* out)
{
    out->clear();
    if (node->config.flags & NETSTREAM_NODE_CONFIGURED) {
        // Filtering here shifts positions: if record 0 lacks a required flag, record 1 becomes
        // position 0 of the result, and that is the position an adapter index is compared with.
        for (const nethost_adapter& a : node->config.adapters)
            if (a.id[0] != '\0' && (a.flags & node->required_flags) == node->required_flags)
                out->push_back(a);
        return true;
    }
    nethost_adapter* list = nullptr;
    if (nethost_adapters_list(&list, node->required_flags) != 0)
        return false;
    // Only the values of these copies may be used later. Their next pointers still refer to the
    // list freed below, and insert_transport nulls the one in the copy it passes on.
    for (const nethost_adapter* a = list; a; a = a->next)
        out->push_back(*a);
    nethost_adapters_free(&list);
    return true;
}

// Every non-null result holds a reference and must be paired with release on each return path.
// Handle 0 and a missing table both give nullptr.
netstream_node* acquire(uint64_t handle)
{
    nethandle_table* table = netstream_node_table();
    return table && handle ? static_cast<netstream_node*>(nethandle_acquire(table, handle)) : nullptr;
}

// The node may be destroyed by this call, so the caller must not touch it afterwards.
void release(netstream_node* node)
{
    nethandle_release(node->handle_table, node->handle);
}

// Both bits have to be set; a connect-mode node that admits only hello records gives false.
bool connect_with_keys(const netstream_node* node)
{
    uint32_t want = NETSTREAM_NODE_CONNECT | NETSTREAM_NODE_ADMIT_KEY;
    return (node->config.flags & want) == want;
}

// fn(transport, peer) for the peer at addr on each transport of the node,
// with the references of both held while it runs.
template <typename Fn>
void each_peer_at(netstream_node* node, const netaddr4* addr, Fn fn)
{
    // Returning true keeps the walk going, so a peer known on two transports is visited twice. The
    // peer reference taken by the find is dropped only after fn returns, so fn must not keep the
    // peer pointer.
    nettable_each(node->transports, [&](nettable_item* it) {
        netstream_transport* t = netstream_transport_of(it);
        if (nettable_item* peer = netstream_peer_find(t, addr)) {
            fn(t, peer);
            netstream_peer_release(t);
        }
        return true;
    });
}

} // namespace

// Zero means "use the default": round_ms 0 becomes 100, while round_ms 250 stays 250. A null
// argument resolves as a record of zeros. The caller's record is not changed.
netstream_node_timing netstream_node_timing_resolve(const netstream_node_timing* timing)
{
    netstream_node_timing t{};
    if (timing)
        t = *timing;
    auto fill = [](uint32_t& field, uint32_t fallback) {
        if (field == 0)
            field = fallback;
    };
    fill(t.round_ms, 100);
    fill(t.drain_ms, 200);
    fill(t.expiry_pass_ms, 30000);
    fill(t.expiry_ms, static_cast<uint32_t>(NETSTREAM_PEER_EXPIRY_MS));
    fill(t.direct_announce_ms, static_cast<uint32_t>(NETSTREAM_DIRECT_ANNOUNCE_MS));
    fill(t.key_pass_ms, 500);
    fill(t.key_resend_ms, 1000);
    fill(t.key_hold_ms, 20000);
    fill(t.connect_step_ms, 500);
    fill(t.connect_deadline_ms, static_cast<uint32_t>(NETSTREAM_CONNECT_DEADLINE_MS));
    fill(t.monitor_ms, 3000);
    fill(t.maintenance_ms, static_cast<uint32_t>(NETSTREAM_MAINTENANCE_MS));
    // announce_ms and hello_ms stay 0: drawn at random by default.
    return t;
}

nethandle_table* netstream_node_table()
{
    return nethandle_table_at(NETSTREAM_NODE_SLOT);
}

int32_t netstream_node_config_check(const netstream_node_config* config)
{
    if (!config)
        return netresult_bad_argument;
    uint32_t f = config->flags;
    bool connect = (f & NETSTREAM_NODE_CONNECT) != 0;
    bool group = (f & NETSTREAM_NODE_GROUP) != 0;
    // Equal values mean both modes or neither, and each of those is refused, as are unknown flag
    // bits and a configuration with no admission method.
    if ((f & ~NETSTREAM_NODE_FLAGS_ALL) || connect == group ||
        !(f & (NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY)))
        return netresult_bad_argument;
    // The whole port range has to fit in 16 bits: with N group ports the highest base allowed is
    // 65536 - N, whose last port is 65535.
    if (group && (config->group_base_port < NETSTREAM_LOWEST_PORT ||
                  config->group_base_port > 0xFFFF - (NETSTREAM_GROUP_PORTS - 1)))
        return netresult_bad_argument;
    if (config->unicast_port != 0 && config->unicast_port < NETSTREAM_LOWEST_PORT)
        return netresult_bad_argument;
    if (config->adapter_index < -1)
        return netresult_bad_argument;
    return netresult_ok;
}

// A configured index, or one named loopback record, makes the whole node loopback only, because a
// candidate must hold all the returned bits. In group mode such a node needs 13 + 32 + 64 = 109;
// in connect mode it needs 45.
uint32_t netstream_node_required_flags(const netstream_node_config* config)
{
    if (!config)
        return NETSTREAM_NODE_REQUIRED_FLAGS;
    bool loopback = config->adapter_index >= 0;
    for (const nethost_adapter& a : config->adapters)
        if (a.id[0] != '\0' && (a.flags & NETSTREAM_NODE_LOOPBACK_FLAG))
            loopback = true;
    uint32_t flags = NETSTREAM_NODE_REQUIRED_FLAGS | (loopback ? NETSTREAM_NODE_LOOPBACK_FLAG : 0);
    if (config->flags & NETSTREAM_NODE_GROUP)
        flags |= NETSTREAM_NODE_LAN_FLAG;
    else
        flags &= ~NETSTREAM_NODE_LAN_FLAG;
    return flags;
}

// An adapter index takes precedence over names, and names over the default of taking everything.
bool netstream_adapter_selected(const netstream_node_config* config, int32_t index, const char* id)
{
    if (!config || !id)
        return false;
    if (config->adapter_index >= 0)
        return index == config->adapter_index;
    if (!configured_ids(config))
        return true;
    // The comparison covers only the candidate's length, so candidate "eth1" matches a configured
    // "eth10", but candidate "eth10" does not match a configured "eth1". An empty candidate would
    // match every record, hence the early false.
    size_t length = strnlen(id, NETHOST_ADAPTER_ID_SIZE);
    if (length == 0)
        return false;
    for (const nethost_adapter& a : config->adapters)
        if (a.id[0] != '\0' && std::strncmp(a.id, id, length) == 0)
            return true;
    return false;
}

uint64_t netstream_node_create(const netstream_node_config* config)
{
    if (netstream_node_config_check(config) != netresult_ok)
        return 0;
    nethandle_table* table = netstream_node_table();
    if (!table)
        return 0;
    void* data = nullptr;
    uint64_t handle = nethandle_create(table, sizeof(netstream_node), netstream_node_destroy, &data);
    if (!handle)
        return 0;
    // The handle table owns the storage, so the object is built in place and
    // netstream_node_destroy runs the destructor by hand.
    netstream_node* node = new (data) netstream_node{};
    // Handle and table are set first because insert_transport passes them on to each transport.
    node->handle = handle;
    node->handle_table = table;
    node->peers_gone_at_trim = netstream_peers_gone();
    node->config = *config;
    node->config.timing = netstream_node_timing_resolve(&config->timing);
    // The links copied from the creator's records point into memory the node does not own.
    for (nethost_adapter& a : node->config.adapters)
        a.next = nullptr;
    netxid_from_str(&node->scheduler_name, NETSCHED_DEFAULT_NAME);
    // Needed before candidate_adapters, which filters by these flags.
    node->required_flags = netstream_node_required_flags(config);

    bool ok = false;
    std::vector<nethost_adapter> adapters;
    // The loop runs once; break is the common way out for a failed step, leaving ok false so that
    // the cleanup below runs.
    do {
        netqueue_desc mailbox{};
        mailbox.max_batch = 1;
        mailbox.retry_pause_ms = NETSTREAM_QUEUE_RETRY_MS;
        netxid_from_str(&mailbox.pool_name, NETPOOL_DEFAULT_NAME);
        node->mailbox = netqueue_create(&mailbox);
        node->transports = make_transport_table(node);
        if (!node->mailbox || !node->transports)
            break;
        if (!candidate_adapters(node, &adapters))
            break;
        // Selecting no adapter is not a failure here; the count after the loop decides that.
        bool failed = false;
        for (size_t position = 0; position < adapters.size() && !failed; ++position) {
            const nethost_adapter& a = adapters[position];
            if (netstream_adapter_selected(&node->config, static_cast<int32_t>(position), a.id))
                failed = !insert_transport(node, &a);
        }
        if (failed)
            break;
        if (connect_with_keys(node)) {
            // This record goes in with address and mask 0, so the subnet match in
            // netstream_node_transport_for passes over it and it serves only as the fallback.
            nethost_adapter any{};
            std::strncpy(any.id, NETSTREAM_ANY_INTERFACE, sizeof any.id - 1);
            if (!insert_transport(node, &any))
                break;
        }
        // With the any-interface transport in place the node is accepted even if no adapter was
        // selected; without it, at least one adapter must have been.
        ok = nettable_count(node->transports) > 0;
    } while (false);
    if (ok) {
        // The flag is set before the threads start, since they loop only while it is 1 and would
        // otherwise end at once.
        node->running.store(1, std::memory_order_release);
        ok = netstream_node_threads_start(node) == netresult_ok;
        if (!ok) {
            // Cleared before the joins, or a thread that did start would keep looping and the join
            // would not return.
            node->running.store(0, std::memory_order_release);
            netthread_join(&node->connect_thread);
            netthread_join(&node->monitor_thread);
        }
    }
    if (!ok) {
        // Drops the creator's reference and waits for netstream_node_destroy to finish, so a
        // failed creation leaves no transport open when 0 is returned.
        nethandle_release(table, handle);
        nethandle_wait_gone(table, handle);
        return 0;
    }
    return handle;
}

int32_t netstream_node_stop(uint64_t handle)
{
    if (!handle)
        return netresult_bad_argument;
    netstream_node* node = acquire(handle);
    if (!node)
        return netresult_refused;
    // Kept in a local because the node itself may be gone after the second release, while the wait
    // still needs the table.
    nethandle_table* table = node->handle_table;
    node->running.store(0, std::memory_order_release);
    // The reference taken above keeps the node alive while its threads wind down.
    netthread_join(&node->connect_thread);
    netthread_join(&node->monitor_thread);
    nethandle_release(table, handle); // ours
    nethandle_release(table, handle); // the creator's
    return nethandle_wait_gone(table, handle);
}

void netstream_node_destroy(nethandle_table* table, void* data, uint64_t handle)
{
    auto* node = static_cast<netstream_node*>(data);
    if (!node)
        return;
    // Repeats the stop sequence because the node can also get here without netstream_node_stop, as
    // after a failed creation.
    node->running.store(0, std::memory_order_release);
    netthread_join(&node->connect_thread);
    netthread_join(&node->monitor_thread);
    // The task is cancelled before the mailbox and transports are destroyed, so that it cannot run
    // on a node being taken apart. The lookup of the scheduler takes a reference, which is given
    // back.
    if (node->maintenance_task) {
        netsched* scheduler = netsched_find(&node->scheduler_name);
        if (scheduler) {
            netsched_task_cancel(scheduler, node->maintenance_task, 1);
            netsched_release(scheduler);
        }
        node->maintenance_task = 0;
    }
    netqueue_destroy(&node->mailbox);
    nettable_destroy(&node->transports);
    // Only the destructor runs; the memory goes back with the handle.
    node->~netstream_node();
}

netstream_transport* netstream_node_transport_for(netstream_node* node, const netaddr4* target)
{
    if (!node || !target || !node->transports)
        return nullptr;
    nettable_item* it = nettable_find_first(node->transports, [&](nettable_item* item) {
        const netstream_transport* t = netstream_transport_of(item);
        uint32_t address = t->adapter.address;
        uint32_t mask = t->adapter.mask;
        return address != 0 && mask != 0 && (target->address & mask) == (address & mask);
    });
    return it ? netstream_transport_of(it) : netstream_transport_any(node);
}

netstream_transport* netstream_transport_any(netstream_node* node)
{
    if (!node || !node->transports)
        return nullptr;
    netxid key;
    netxid_from_str(&key, NETSTREAM_ANY_INTERFACE);
    // The reader reference is taken while the table is locked, so the item cannot be removed
    // between the find and the reference. The lock is dropped on both paths; the reference stays
    // with the caller on success.
    nettable_lock(node->transports);
    nettable_item* it = nettable_find(node->transports, key.raw);
    if (!it || nettable_item_is_deleted(it) || nettable_read_lock(node->transports) < 0) {
        nettable_unlock(node->transports);
        return nullptr;
    }
    nettable_unlock(node->transports);
    return netstream_transport_of(it);
}

netstream_transport* netstream_transport_by_peer(netstream_node* node, const netaddr4* addr)
{
    if (!node || !addr || !node->transports)
        return nullptr;
    nettable_item* it = nettable_find_first(node->transports, [&](nettable_item* item) {
        netstream_transport* t = netstream_transport_of(item);
        if (!netstream_peer_find(t, addr))
            return false;
        // Only the presence of the peer matters, so its reference is dropped at once. The result
        // therefore says the peer was there during the search, not that it still is.
        netstream_peer_release(t);
        return true;
    });
    return it ? netstream_transport_of(it) : nullptr;
}

int32_t netstream_node_connect_address(uint64_t handle, const netaddr4* target)
{
    if (!target || (target->address == 0 && target->port == 0))
        return netresult_bad_argument;
    netstream_node* node = acquire(handle);
    if (!node)
        return netresult_refused;
    if (!connect_with_keys(node)) {
        release(node);
        return netresult_busy;
    }
    int32_t idle = netstream_connect_idle;
    // Of several callers that find the state idle, one moves it to starting and goes on; the
    // others take this branch and report the failure for their own target.
    if (!node->connect_state.compare_exchange_strong(idle, netstream_connect_starting)) {
        peer_failed(node, nullptr, target);
        release(node);
        return netresult_already;
    }
    // Finishes what netstream_node_close_peer only marked, so that a reconnect does not meet the
    // old closing peer. Peers without the mark are left alone.
    each_peer_at(node, target, [](netstream_transport* t, nettable_item* peer) {
        if (netstream_peer_of(peer)->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_CLOSING)
            netstream_peer_close(t, peer);
    });
    netstream_transport* t = netstream_node_transport_for(node, target);
    if (!t) {
        // A refused connect must not hold the state, or no connect would
        // ever be accepted again.
        node->connect_state.store(netstream_connect_idle);
        peer_failed(node, nullptr, target);
        release(node);
        return netresult_refused;
    }
    uint64_t wanted = netstream_addr_pack(target);
    uint64_t none = 0;
    // Takes effect only while the transport has no first peer (value 0); an earlier one is kept.
    t->first_peer.compare_exchange_strong(none, wanted);
    // Ends the reference that came with t, which must not be used below this point.
    nettable_release_reader(node->transports);
    // The target is stored before the state becomes requested, so whoever sees the request also
    // finds its target.
    node->connect_target.store(wanted);
    int32_t starting = netstream_connect_starting;
    // An exchange rather than a plain store: if netstream_node_close_peer has set the state to
    // idle in the meantime, it stays idle and the request is not raised.
    node->connect_state.compare_exchange_strong(starting, netstream_connect_requested);
    release(node);
    return netresult_ok;
}

int32_t netstream_node_close_peer(uint64_t handle, const netaddr4* addr)
{
    if (!addr)
        return netresult_bad_argument;
    netstream_node* node = acquire(handle);
    if (!node)
        return netresult_refused;
    if (!connect_with_keys(node)) {
        release(node);
        return netresult_busy;
    }
    // Set whatever the state was, so this also abandons a connect under way and lets a new one be
    // accepted, even when no peer is found at the address.
    node->connect_state.store(netstream_connect_idle);
    each_peer_at(node, addr, [](netstream_transport*, nettable_item* peer) {
        // Only the mark is set here; a later netstream_node_connect_address to the same address
        // closes the peer.
        netstream_peer_of(peer)->flags.fetch_or(NETSTREAM_PEER_CLOSING);
    });
    release(node);
    return netresult_ok;
}

int32_t netstream_node_peer_established(uint64_t handle, const netxid* endpoint_id)
{
    if (!endpoint_id)
        return netresult_bad_argument;
    netstream_node* node = acquire(handle);
    if (!node)
        return netresult_refused;
    bool group = (node->config.flags & NETSTREAM_NODE_GROUP) != 0;
    bool found = false;
    nettable_each(node->transports, [&](nettable_item* it) {
        netstream_transport* t = netstream_transport_of(it);
        nettable_item* peer = netstream_peer_find_by_id(t, endpoint_id);
        if (!peer)
            return true;
        netstream_peer* p = netstream_peer_of(peer);
        // In group mode the announced node is found through the peer's group id on the same
        // transport. It may be missing, which does not stop the peer itself from being marked. Its
        // reference belongs to the announced table and is released there, apart from the peer's.
        if (group) {
            nettable_item* announced = netstream_announced_find(t, &p->node_group_id);
            if (announced) {
                netstream_announced_of(announced)->flags.fetch_or(NETSTREAM_ANNOUNCED_ESTABLISHED);
                nettable_release_reader(t->announced);
            }
        }
        p->flags.fetch_or(NETSTREAM_PEER_ESTABLISHED);
        netstream_peer_release(t);
        // The walk goes on after a hit, since the same endpoint may be a peer on several
        // transports.
        found = true;
        return true;
    });
    release(node);
    return found ? netresult_ok : netresult_not_found;
}

namespace {

// fn(transport) for every transport of the node: netresult_refused for no
// node, else netresult_ok.
template <typename Fn>
int32_t each_transport(uint64_t handle, Fn fn)
{
    // The node's reference is held for the whole walk, so a concurrent stop cannot close the
    // transports while fn uses them.
    netstream_node* node = acquire(handle);
    if (!node)
        return netresult_refused;
    nettable_each(node->transports, [&](nettable_item* it) {
        fn(netstream_transport_of(it));
        return true;
    });
    release(node);
    return netresult_ok;
}

} // namespace

int32_t netstream_node_list_interfaces(uint64_t handle)
{
    int32_t listed = 0;
    const int32_t r = each_transport(handle, [&](netstream_transport* t) {
        // The any-interface transport stands for no single interface and is neither reported nor
        // counted.
        if (t->adapter.address == 0)
            return;
        // The first 8 bytes are cleared in a copy, leaving the transport's own adapter record
        // intact.
        nethost_adapter record = t->adapter;
        std::memset(&record, 0, 8);
        netstream_transport_event(t, netstream_iface_listed, &record, sizeof record);
        ++listed;
    });
    // A count is zero or more and netresult_refused is negative, so the caller can tell them
    // apart.
    return r == netresult_ok ? listed : r;
}

int32_t netstream_node_set_announce_class(uint64_t handle, int32_t announce_class)
{
    // The handshake thread reads the class at every round.
    return each_transport(handle, [&](netstream_transport* t) {
        // Relaxed order is enough because the class is a single value that no other data depends
        // on; the atomic store only keeps the concurrent reader from seeing a torn value.
        __atomic_store_n(&t->config.announce_class, announce_class, __ATOMIC_RELAXED);
    });
}

int32_t netstream_node_impair(uint64_t handle, const netimpair_config* cfg)
{
    // Checked once up front, so a bad configuration is refused before any transport is changed. A
    // null cfg is passed through to the transports.
    if (cfg && netimpair_config_check(cfg) != netresult_ok)
        return netresult_bad_argument;
    int32_t result = netresult_ok;
    const int32_t r = each_transport(handle, [&](netstream_transport* t) {
        const int32_t one = netstream_transport_impair(t, cfg);
        // Keeps the first failure but still tries the rest: if the second of three transports
        // fails, the first and third have taken the configuration and the second's status is
        // returned. Nothing is rolled back.
        if (one != netresult_ok && result == netresult_ok)
            result = one;
    });
    return r != netresult_ok ? r : result;
}
