// The UDP transport: opening, closing and the send paths.
#include "net/transport.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "net/handshake.h"
#include "net/node.h"
#include "net/peer.h"
#include "net/stun_client.h"
#include "net/transport_dispatch.h"
#include "net/transport_group.h"
#include "net/transport_recv.h"
#include "netcrypto/crypto.h"
#include "netcrypto/hello.h"
#include "platform/event.h"
#include "platform/timer.h"
#include "platform/udp.h"
#include "platform/udp_buffers.h"
#include "runtime/nethandle.h"
#include "runtime/netmem.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netqueue.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

// Binding the port with an exclusive socket first makes "taken" mean taken:
// sockets that share a port with SO_REUSEPORT would otherwise also join a
// group that another process (or another node in this one) already made on
// that port, and the kernel would spread this node's datagrams over both.
constexpr int UNICAST_BIND_TRIES = 4;

uint16_t exclusive_port(uint32_t address, uint16_t port)
{
    int fd = netplatform_udp_open(address, port, 0);
    if (fd < 0)
        return 0;
    uint32_t bound_address = 0;
    uint16_t bound_port = 0;
    int r = netplatform_udp_local(fd, &bound_address, &bound_port);
    netplatform_udp_close(fd);
    return r == 0 ? bound_port : 0;
}

void close_unicast(netstream_transport* t)
{
    for (auto& s : t->unicast)
        netudp_socket_close(&s);
}

// Four sockets on one port of the interface address, with SO_REUSEADDR and
// SO_REUSEPORT so that four threads read in parallel and the kernel spreads
// the senders over them.
bool open_unicast(netstream_transport* t)
{
    uint32_t address = t->adapter.address;
    uint16_t wanted = t->adapter.port != 0 ? htons(t->config.unicast_port) : 0;
    for (int attempt = 0; attempt < UNICAST_BIND_TRIES; ++attempt) {
        uint16_t port = wanted ? exclusive_port(address, wanted) : 0;
        if (!port) // the configured port is taken (or none was asked for): an ephemeral one
            port = exclusive_port(address, 0);
        if (!port)
            return false;
        bool all = true;
        for (auto& s : t->unicast) {
            if (netudp_socket_open(&s, address, port, NETUDP_OPEN_REUSE) != netresult_ok) {
                all = false;
                break;
            }
        }
        if (all) {
            uint32_t bound_address = 0;
            uint16_t bound_port = 0;
            if (netudp_socket_local(t->unicast[0], &bound_address, &bound_port) != netresult_ok) {
                close_unicast(t);
                return false;
            }
            t->adapter.address = bound_address;
            t->adapter.port = bound_port;
            return true;
        }
        // Someone took the port between the probe and the bind: again.
        close_unicast(t);
    }
    return false;
}

void configure_unicast(netstream_transport* t)
{
    for (netstream_udp_socket* s : t->unicast) {
        netplatform_udp_set_buffers(s->fd, NETSTREAM_UNICAST_BUFFER, NETSTREAM_UNICAST_BUFFER);
        // Marking is a wish to the network, not a condition of working.
        netudp_socket_set_qos(s, NETSTREAM_UNICAST_DSCP);
    }
    netplatform_udp_buffers(t->unicast[0]->fd, &t->send_buffer, &t->receive_buffer);
}

bool open_broadcast(netstream_transport* t)
{
    if (netudp_socket_open(&t->broadcast, t->adapter.address, 0, NETUDP_OPEN_BROADCAST) != netresult_ok)
        return false;
    netplatform_udp_set_buffers(t->broadcast->fd, NETSTREAM_GROUP_BUFFER, NETSTREAM_GROUP_BUFFER);
    return netudp_socket_local(t->broadcast, &t->broadcast_bound.address, &t->broadcast_bound.port) == netresult_ok;
}

// The first free group port of base..base+7 on every interface. None free is
// no failure: the transport then hears only announces sent to it directly.
void open_group(netstream_transport* t)
{
    uint16_t bound = 0;
    for (unsigned j = 0; j < NETSTREAM_GROUP_PORTS; ++j) {
        uint16_t port = htons(static_cast<uint16_t>(t->config.group_base_port + j));
        if (netudp_socket_open(&t->group, 0, port, 0) == netresult_ok) {
            netplatform_udp_set_buffers(t->group->fd, NETSTREAM_GROUP_BUFFER, NETSTREAM_GROUP_BUFFER);
            bound = port;
            break;
        }
    }
    netstream_adapter_set_group_port(&t->adapter, bound);
    for (unsigned j = 0; j < NETSTREAM_GROUP_PORTS; ++j) {
        t->group_endpoints[j].address = t->adapter.broadcast;
        t->group_endpoints[j].port = htons(static_cast<uint16_t>(t->config.group_base_port + j));
    }
}

bool make_pool(netpool** pool, netxid* name, const char* prefix, const netstream_transport* t)
{
    netsched_format_name(name, prefix, t);
    netpool_desc desc{NETSTREAM_TRANSPORT_POOL, NETSTREAM_TRANSPORT_POOL_GRANULE, 0};
    *pool = netpool_create(&desc);
    if (!*pool)
        return false;
    if (netpool_register(name, *pool) != netresult_ok) {
        netpool_destroy(pool);
        return false;
    }
    return true;
}

void drop_pool(netpool** pool, const netxid* name)
{
    if (!*pool)
        return;
    netpool_unregister(name);
    netpool_destroy(pool);
}

// A queue on the transport's scheduler (or, without handler, with no drain).
netqueue* make_queue(netstream_transport* t, uint64_t batch, const netxid* pool_name, uint64_t own_pool_size,
                     const netxid* scheduler, netqueue_handler handler)
{
    netqueue_desc desc{};
    desc.max_batch = batch;
    desc.retry_pause_ms = NETSTREAM_QUEUE_RETRY_MS;
    if (handler && scheduler)
        desc.scheduler_name = *scheduler;
    if (pool_name)
        desc.pool_name = *pool_name;
    else
        desc.pool_size = own_pool_size;
    desc.handler = handler;
    desc.context[0] = t;
    return netqueue_create(&desc);
}

bool build_hellos(netstream_transport* t)
{
    netcrypto_sender self{};
    std::memcpy(self.node_group_id, t->node_group_id.raw, 32);
    std::memcpy(self.keyed_endpoint_id, t->bound_keyed_endpoint_id.raw, 32);
    std::memcpy(self.instance_id, t->config.instance_id.raw, 32);
    self.key_capability = t->config.key_capability;
    size_t length = 0;
    if (netcrypto_hello_build(t->rsa_key, &self, t->bound_hello, sizeof t->bound_hello, &length) != netresult_ok)
        return false;
    t->bound_hello_length = length;
    if (!(t->config.flags & NETSTREAM_NODE_CONNECT))
        return true;
    std::memcpy(self.keyed_endpoint_id, t->anonymous_keyed_endpoint_id.raw, 32);
    if (netcrypto_hello_build(t->rsa_key, &self, t->anonymous_hello, sizeof t->anonymous_hello, &length) !=
        netresult_ok)
        return false;
    t->anonymous_hello_length = length;
    return true;
}

bool make_rings(netstream_transport* t)
{
    t->sort_a = static_cast<netqueue_entry*>(netmem_alloc(NETSTREAM_SORT_ENTRIES * sizeof(netqueue_entry)));
    t->sort_b = static_cast<netqueue_entry*>(netmem_alloc(NETSTREAM_SORT_ENTRIES * sizeof(netqueue_entry)));
    t->ring_a = static_cast<netqueue_entry*>(netmem_alloc(NETSTREAM_RING_ENTRIES * sizeof(netqueue_entry)));
    t->ring_b = static_cast<netqueue_entry*>(netmem_alloc(NETSTREAM_RING_ENTRIES * sizeof(netqueue_entry)));
    t->ring_buffers = static_cast<uint8_t*>(netmem_alloc(2u * NETSTREAM_RING_ENTRIES * NETSTREAM_RECEIVE_BUFFER));
    t->wake = netevent_create();
    if (!t->sort_a || !t->sort_b || !t->ring_a || !t->ring_b || !t->ring_buffers || !t->wake)
        return false;
    for (unsigned i = 0; i < NETSTREAM_RING_ENTRIES; ++i) {
        t->ring_a[i].payload = t->ring_buffers + static_cast<size_t>(i) * NETSTREAM_RECEIVE_BUFFER;
        t->ring_b[i].payload =
            t->ring_buffers + static_cast<size_t>(NETSTREAM_RING_ENTRIES + i) * NETSTREAM_RECEIVE_BUFFER;
    }
    return true;
}

bool is_sendable(const netstream_transport* t, const netstream_udp_socket* socket, uint32_t address, uint16_t port,
                 uint64_t length)
{
    if (length == 0 || length > NETPROTO_MAX_DATAGRAM || port == 0 || address == 0)
        return false;
    if (socket == t->broadcast) // announces go to broadcast addresses by design
        return true;
    return address != 0xFFFFFFFFu && !(t->adapter.mask != 0 && address == t->adapter.broadcast);
}

void count_sent(netstream_transport* t, uint64_t length)
{
    t->last_sent_length.store(static_cast<uint32_t>(length), std::memory_order_relaxed);
    t->sent_count.fetch_add(1, std::memory_order_relaxed);
}

// Output of the impairment stage: the socket send, with the stage's errors
// counted, never reported (the stage is a test device, not a path the
// owner's decisions depend on).
void impaired_output(void* context, netstream_udp_socket* socket, const uint8_t* data, size_t length,
                     uint32_t address, uint16_t port)
{
    auto* t = static_cast<netstream_transport*>(context);
    size_t sent = 0;
    netplatform_io_e io = netplatform_udp_send(socket->fd, data, length, address, port, &sent);
    if (io == netplatform_io_ok)
        count_sent(t, length);
    else if (io == netplatform_io_failed)
        t->send_counters.socket_errors.fetch_add(1, std::memory_order_relaxed);
    else
        t->send_counters.dropped_busy.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

uint16_t netstream_adapter_group_port(const nethost_adapter* adapter)
{
    if (!adapter)
        return 0;
    uint16_t port = 0;
    std::memcpy(&port, adapter->reserved, sizeof port);
    return port;
}

void netstream_adapter_set_group_port(nethost_adapter* adapter, uint16_t port)
{
    if (adapter)
        std::memcpy(adapter->reserved, &port, sizeof port);
}

netstream_transport* netstream_transport_of(nettable_item* item)
{
    static_assert(sizeof(nettable_item) % alignof(netstream_transport) == 0, "transport follows the item header");
    return item ? reinterpret_cast<netstream_transport*>(item + 1) : nullptr;
}

uint64_t netstream_addr_pack(const netaddr4* addr)
{
    return addr ? (static_cast<uint64_t>(addr->port) << 32) | addr->address : 0;
}

netaddr4 netstream_addr_unpack(uint64_t packed)
{
    netaddr4 a{};
    a.address = static_cast<uint32_t>(packed);
    a.port = static_cast<uint16_t>(packed >> 32);
    return a;
}

void netstream_transport_event(netstream_transport* transport, int32_t event, const void* record, uint64_t length)
{
    if (!transport || !transport->config.on_interface)
        return;
    transport->config.on_interface(&transport->bound_endpoint_id, event, record, length, &transport->config.context);
}

int netstream_transport_open(nettable* table, nettable_item* item, void* argument, void* context)
{
    if (!item)
        return -1;
    // The item arrives zeroed; the record is built in place so that its locks
    // and atomics are proper objects, and close can tell what exists.
    netstream_transport* t = new (netstream_transport_of(item)) netstream_transport{};
    auto* arg = static_cast<const netstream_transport_arg*>(argument);
    if (!arg)
        return -1;

    // 1. Configuration.
    t->adapter = arg->adapter;
    t->adapter.next = nullptr;
    t->config = arg->config;
    t->config.timing = netstream_node_timing_resolve(&arg->config.timing);
    t->node_table = arg->node_table;
    t->node_handle = arg->node_handle;
    netsched_format_name(&t->scheduler_name, NETSTREAM_TRANSPORT_SCHEDULER_PREFIX, t);

    netstream_rate_init(&t->limit_replies, &NETSTREAM_LIMIT_REPLIES);
    netstream_rate_init(&t->limit_checks, &NETSTREAM_LIMIT_CHECKS);
    netstream_rate_init(&t->limit_decrypts, &NETSTREAM_LIMIT_DECRYPTS);
    netstream_rate_init(&t->limit_announces, &NETSTREAM_LIMIT_ANNOUNCES);
    netstream_rate_init(&t->limit_direct, &NETSTREAM_LIMIT_DIRECT);
    netstream_rate_init(&t->limit_arrivals, &NETSTREAM_LIMIT_ARRIVALS);

    // 2. The node's key, or one of our own.
    if (t->config.rsa_key) {
        t->rsa_key = t->config.rsa_key;
    } else {
        t->rsa_key = netcrypto_rsa_generate();
        t->own_key = true;
        if (!t->rsa_key)
            return -1;
    }

    // 3. Peer and announced-node tables.
    if (netstream_peer_tables_create(t) != netresult_ok)
        return -1;

    // 4. Unicast sockets.
    if (!open_unicast(t))
        return -1;
    configure_unicast(t);

    // 5. Bound identifiers.
    netaddr4 unicast{t->adapter.address, t->adapter.port};
    netcrypto_tag_index_draw();
    if (netcrypto_endpoint_id(&unicast, t->config.instance_id.raw, t->config.network_key.raw, &t->bound_endpoint_id,
                              &t->bound_keyed_endpoint_id) != netresult_ok)
        return -1;

    // 6. Group mode: the broadcast socket.
    bool group = (t->config.flags & NETSTREAM_NODE_GROUP) != 0;
    bool connect = (t->config.flags & NETSTREAM_NODE_CONNECT) != 0;
    if (group && !open_broadcast(t))
        return -1;

    // 7. Connect mode: anonymous identifiers.
    if (connect) {
        netaddr4 anonymous = netaddr4_anonymous();
        netcrypto_tag_index_draw();
        if (netcrypto_endpoint_id(&anonymous, t->config.instance_id.raw, t->config.network_key.raw,
                                  &t->anonymous_endpoint_id, &t->anonymous_keyed_endpoint_id) != netresult_ok)
            return -1;
    }

    // 8. Group mode: node group id, group-port socket, group endpoints.
    if (group) {
        if (netcrypto_node_group_id(&t->broadcast_bound, &t->node_group_id) != netresult_ok)
            return -1;
        open_group(t);
    }

    // 9. Pools, record mailboxes, scheduler, hellos.
    if (!make_pool(&t->send_pool, &t->send_pool_name, NETSTREAM_SEND_POOL_PREFIX, t) ||
        !make_pool(&t->receive_pool, &t->receive_pool_name, NETSTREAM_RECEIVE_POOL_PREFIX, t))
        return -1;
    t->short_records = make_queue(t, 1, nullptr, NETSTREAM_SHORT_RECORD_POOL, nullptr, nullptr);
    t->long_records = make_queue(t, 1, nullptr, NETSTREAM_LONG_RECORD_POOL, nullptr, nullptr);
    if (!t->short_records || !t->long_records)
        return -1;
    if (netsched_create(&t->scheduler_name) != 0)
        return -1;
    t->scheduler_made = true;
    if (!build_hellos(t))
        return -1;

    // 10. Queues; from here on the transport runs.
    netxid default_pool{};
    netxid_from_str(&default_pool, NETPOOL_DEFAULT_NAME);
    t->unhandled = make_queue(t, 1, &default_pool, 0, nullptr, nullptr);
    if (group)
        t->bcast_queue = make_queue(t, NETSTREAM_BCAST_BATCH, &t->send_pool_name, 0, &t->scheduler_name,
                                    netstream_bcast_send_handler);
    t->unicast_queue = make_queue(t, NETSTREAM_UNICAST_BATCH, &t->send_pool_name, 0, &t->scheduler_name,
                                  netstream_unicast_send_handler);
    t->dispatch_queue = make_queue(t, NETSTREAM_DISPATCH_BATCH, &t->receive_pool_name, 0, &t->scheduler_name,
                                   netstream_dispatch_queue_handler);
    if (!t->unhandled || (group && !t->bcast_queue) || !t->unicast_queue || !t->dispatch_queue)
        return -1;
    t->state.fetch_or(NETSTREAM_TRANSPORT_RUNNING);

    // 11. Rings and the wake event of the receive pipeline.
    if (!make_rings(t))
        return -1;

    // 12. Receive threads, the processing thread and its tick.
    if (netstream_receive_start(t) != netresult_ok || netstream_process_start(t) != netresult_ok)
        return -1;

    // 13. Group mode: the handshake thread and the group receive threads.
    if (group) {
        if (netthread_start(&t->handshake_thread, netstream_handshake_thread, t, nullptr) != netresult_ok ||
            netstream_group_receive_start(t) != netresult_ok)
            return -1;
    }

    // 14. Connect mode with a STUN server: the client probes the address
    // translation in front of this interface.
    if (connect && (t->config.stun_address != 0 || t->config.stun_port != 0)) {
        const netstun_input probe{t->config.stun_address, t->config.stun_port, t->adapter.address, t->adapter.port};
        t->stun = netstun_client_create(&probe);
        if (!t->stun)
            return -1;
    }

    // 15. Opened.
    t->state.fetch_or(NETSTREAM_TRANSPORT_OPENED);
    if (t->adapter.address != 0 || t->adapter.port != 0)
        netstream_transport_event(t, netstream_iface_opened, &t->adapter, sizeof t->adapter);
    return 0;
}

void netstream_transport_close(nettable* table, nettable_item* item, void* context)
{
    netstream_transport* t = netstream_transport_of(item);
    if (!t)
        return;
    if (t->state.fetch_and(~NETSTREAM_TRANSPORT_OPENED) & NETSTREAM_TRANSPORT_OPENED) {
        if (t->adapter.address != 0 || t->adapter.port != 0)
            netstream_transport_event(t, netstream_iface_closed, &t->adapter, sizeof t->adapter);
    }
    t->state.fetch_and(~NETSTREAM_TRANSPORT_RUNNING);
    netevent_set(t->wake);

    netthread_join(&t->group_thread);
    netthread_join(&t->bcast_thread);
    netthread_join(&t->handshake_thread);
    netstream_receive_stop(t);
    nettimer_destroy(&t->tick);
    netthread_join(&t->process_thread);
    auto* stun = static_cast<netstun_client*>(t->stun);
    netstun_client_destroy(&stun);
    t->stun = nullptr;

    // No new send enters the impairment stage from here on.
    t->impair.store(nullptr);

    // The send queues drain into the sockets, or into the stage, from the
    // transport's scheduler: they stop (waiting for a drain under way) before
    // the stage and the sockets go.
    netqueue_destroy(&t->unhandled);
    netqueue_destroy(&t->dispatch_queue);
    netqueue_destroy(&t->bcast_queue);
    netqueue_destroy(&t->unicast_queue);
    netqueue_destroy(&t->short_records);
    netqueue_destroy(&t->long_records);

    // A drain that read the stage before it was switched off has ended; the
    // stage's thread sends from the sockets, so it goes before them.
    netimpair_destroy(&t->impair_stage);

    close_unicast(t);
    netudp_socket_close(&t->broadcast);
    netudp_socket_close(&t->group);
    netstream_peer_tables_destroy(t);
    if (t->scheduler_made)
        netsched_destroy(&t->scheduler_name);
    drop_pool(&t->send_pool, &t->send_pool_name);
    drop_pool(&t->receive_pool, &t->receive_pool_name);

    netevent_destroy(&t->wake);
    netmem_delete(&t->ring_buffers);
    netmem_delete(&t->ring_a);
    netmem_delete(&t->ring_b);
    netmem_delete(&t->sort_a);
    netmem_delete(&t->sort_b);
    if (t->own_key)
        netcrypto_rsa_free(&t->rsa_key);
    t->rsa_key = nullptr;
    t->~netstream_transport();
}

namespace {

// Sends the gathered datagrams in as few system calls as the platform
// allows, each error classified for the datagram it belongs to. false when a
// socket error ended the send (the rest of the batch is not sent).
bool send_gathered(netstream_transport* t, netstream_udp_socket* socket, const netplatform_udp_datagram* gathered,
                   size_t n)
{
    size_t done = 0;
    while (done < n) {
        size_t taken = 0;
        const netplatform_io_e io = netplatform_udp_send_batch(socket->fd, gathered + done, n - done, &taken);
        for (size_t i = 0; i < taken; ++i)
            count_sent(t, gathered[done + i].length);
        done += taken;
        if (io == netplatform_io_ok)
            break;
        // The datagram at `done` failed alone: lost, or the end of the send.
        if (io == netplatform_io_failed) {
            t->send_counters.socket_errors.fetch_add(1, std::memory_order_relaxed);
            netstream_transport_event(t, netstream_iface_error, nullptr, 0);
            return false;
        }
        if (io == netplatform_io_transient)
            socket->transient_errors.fetch_add(1, std::memory_order_relaxed);
        t->send_counters.dropped_busy.fetch_add(1, std::memory_order_relaxed);
        ++done;
    }
    return true;
}

} // namespace

int32_t netstream_udp_send(netstream_transport* transport, netstream_udp_socket* socket,
                           const netqueue_entry* batch, uint64_t count)
{
    if (!transport || !socket || (!batch && count))
        return netresult_bad_argument;
    netimpair* stage = transport->impair.load(std::memory_order_acquire);
    netplatform_udp_datagram gathered[NETPLATFORM_UDP_BATCH_MAX];
    size_t n = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const netqueue_entry& e = batch[i];
        uint32_t address = e.type;
        auto port = static_cast<uint16_t>(e.subtype);
        if (!e.payload || e.subtype > 0xFFFF || !is_sendable(transport, socket, address, port, e.length)) {
            transport->send_counters.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (stage) {
            netimpair_submit(stage, socket, static_cast<const uint8_t*>(e.payload), e.length, address, port,
                             nettime_mono_ms());
            continue;
        }
        gathered[n++] = netplatform_udp_datagram{e.payload, static_cast<size_t>(e.length), address, port};
        if (n == NETPLATFORM_UDP_BATCH_MAX) {
            if (!send_gathered(transport, socket, gathered, n))
                return netresult_refused;
            n = 0;
        }
    }
    if (n > 0 && !send_gathered(transport, socket, gathered, n))
        return netresult_refused;
    return netresult_ok;
}

netstream_udp_socket* netstream_transport_next_socket(netstream_transport* transport)
{
    if (!transport)
        return nullptr;
    // Two senders may take the same index at once; that only repeats a socket.
    uint32_t index = transport->next_socket.fetch_add(1, std::memory_order_relaxed) % NETSTREAM_UNICAST_SOCKETS;
    for (unsigned k = 0; k < NETSTREAM_UNICAST_SOCKETS; ++k) {
        netstream_udp_socket* s = transport->unicast[(index + k) % NETSTREAM_UNICAST_SOCKETS];
        if (s)
            return s;
    }
    return nullptr;
}

int netstream_unicast_send_handler(const netqueue_entry* batch, uint64_t* count, void** context)
{
    auto* t = context ? static_cast<netstream_transport*>(context[0]) : nullptr;
    if (!t || !count)
        return netresult_bad_argument;
    netstream_udp_socket* socket = netstream_transport_next_socket(t);
    if (!socket)
        return netresult_refused;
    int32_t r = netstream_udp_send(t, socket, batch, *count);
    if (r != netresult_ok)
        netstream_transport_event(t, netstream_iface_error, nullptr, 0);
    return r;
}

int netstream_bcast_send_handler(const netqueue_entry* batch, uint64_t* count, void** context)
{
    auto* t = context ? static_cast<netstream_transport*>(context[0]) : nullptr;
    if (!t || !count)
        return netresult_bad_argument;
    if (!t->broadcast)
        return netresult_refused;
    int32_t r = netstream_udp_send(t, t->broadcast, batch, *count);
    if (r != netresult_ok)
        netstream_transport_event(t, netstream_iface_error, nullptr, 0);
    return r;
}

int32_t netstream_transport_post(netstream_transport* transport, uint32_t address, uint16_t port, const void* data,
                                 size_t length)
{
    if (!transport || !data || length == 0 || length > NETPROTO_MAX_DATAGRAM)
        return netresult_bad_argument;
    if (!(transport->state.load(std::memory_order_acquire) & NETSTREAM_TRANSPORT_RUNNING) || !transport->unicast_queue)
        return netresult_refused;
    netspan piece{length, data};
    return netqueue_post(transport->unicast_queue, nullptr, address, port, &piece, 1) == netresult_ok
               ? netresult_ok
               : netresult_failed;
}

namespace {

// The transport a thread last found for a node's peer address, kept with
// netstream_peer_changes() as it was before the look-up. Every channel of a
// broadcast sends from the few threads that deliver frames, so a small
// table per thread keeps every viewer's transport without a lock of its own.
struct transport_pick {
    const netstream_node* node;
    uint64_t handle;
    uint64_t address;
    netstream_transport* transport;
    uint64_t changes;
};
constexpr size_t transport_picks = 64;
thread_local transport_pick picks[transport_picks];

transport_pick& pick_of(uint64_t handle, uint64_t address)
{
    return picks[((address ^ (handle << 48)) * 0x9E3779B97F4A7C15ull) >> 58];
}
static_assert(transport_picks == 64, "pick_of takes 6 bits");

// The kept transport for that address, with a reader reference on the
// node's transports; nullptr when none is kept or anything changed since.
// The count is read under the table's lock, which a removal of the
// transport holds while it advances the count: an unchanged count means the
// transport was not removed before the reference was taken.
netstream_transport* picked(netstream_node* node, uint64_t handle, uint64_t address)
{
    const transport_pick& p = pick_of(handle, address);
    if (!p.transport || p.node != node || p.handle != handle || p.address != address)
        return nullptr;
    netstream_transport* t = nullptr;
    nettable_lock(node->transports);
    if (netstream_peer_changes().load(std::memory_order_acquire) == p.changes &&
        nettable_read_lock(node->transports) >= 0)
        t = p.transport;
    nettable_unlock(node->transports);
    return t;
}

} // namespace

int32_t netstream_transport_send(const netqueue_entry* batch, uint64_t count,
                                 const netstream_callback_context* context)
{
    if (!batch || count == 0 || !context || !context->table || !context->handle)
        return -1;
    netaddr4 destination{batch[0].type, static_cast<uint16_t>(batch[0].subtype)};
    if (destination.address == 0 && destination.port == 0)
        return -1;
    auto* node = static_cast<netstream_node*>(nethandle_acquire(context->table, context->handle));
    if (!node)
        return -1;
    const uint64_t address = netstream_addr_pack(&destination);
    netstream_transport* t = node->transports ? picked(node, context->handle, address) : nullptr;
    if (!t) {
        const uint64_t changes = netstream_peer_changes().load(std::memory_order_acquire);
        t = netstream_transport_by_peer(node, &destination);
        pick_of(context->handle, address) = transport_pick{node, context->handle, address, t, changes};
    }
    if (!t && (node->config.flags & NETSTREAM_NODE_CONNECT)) {
        nettable_item* it = nettable_find_first(node->transports, [&](nettable_item* item) {
            return netstream_transport_of(item)->first_peer.load(std::memory_order_acquire) == address;
        });
        if (it)
            t = netstream_transport_of(it); // keeps the walk's reader reference
    }
    int32_t r = -1;
    if (t) {
        netstream_udp_socket* socket = netstream_transport_next_socket(t);
        r = socket && netstream_udp_send(t, socket, batch, count) == netresult_ok ? 0 : -1;
        nettable_release_reader(node->transports);
    }
    nethandle_release(context->table, context->handle);
    return r;
}

int32_t netstream_transport_impair(netstream_transport* transport, const netimpair_config* cfg)
{
    if (!transport)
        return netresult_bad_argument;
    if (cfg && netimpair_config_check(cfg) != netresult_ok)
        return netresult_bad_argument;
    std::lock_guard<std::mutex> hold(transport->impair_lock);
    netimpair* stage = transport->impair_stage;
    if (!cfg) {
        // Senders that loaded the stage a moment ago still submit to it;
        // switched off, it passes their datagrams straight on.
        transport->impair.store(nullptr, std::memory_order_release);
        netimpair_config off{};
        return stage ? netimpair_configure(stage, &off, false) : netresult_ok;
    }
    if (stage) {
        int32_t r = netimpair_configure(stage, cfg, true);
        if (r == netresult_ok)
            transport->impair.store(stage, std::memory_order_release);
        return r;
    }
    int32_t r = netimpair_create(&stage, cfg, impaired_output, transport, true);
    if (r != netresult_ok)
        return r;
    transport->impair_stage = stage;
    transport->impair.store(stage, std::memory_order_release);
    return netresult_ok;
}
