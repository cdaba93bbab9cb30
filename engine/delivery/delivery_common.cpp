/*
 * Sets up and undoes the runtime objects a delivery service needs: name-keyed tables, a scheduler
 * of its own and three stream-layer listeners. A failed delivery_listen leaves its partial result
 * in the ids, and delivery_unlisten is the matching clean-up.
 */
#include "delivery_common.h"

#include <cstring>

#include "runtime/netpool_registry.h"

nettable* delivery_table_create(uint64_t item_size, nettable_construct_fn construct, nettable_destroy_fn destroy,
                                const char* pool_name, void* context)
{
    nettable_desc d{};
    d.item_size = item_size;
    d.key_kind = nettable_key_name;
    d.construct = construct;
    d.destroy = destroy;
    if (pool_name)
        netxid_from_str(&d.pool_name, pool_name);
    netxid_from_str(&d.scheduler_name, NETSCHED_DEFAULT_NAME);
    d.flags = NETTABLE_TREE_INDEX;
    d.context = context;
    return nettable_create(&d);
}

bool delivery_scheduler_create(const netxid* name)
{
    // A successful find is paired with a release on both paths, even when the name is refused
    // because it is taken.
    if (netsched* existing = netsched_find(name)) {
        netsched_release(existing);
        return false;
    }
    if (netsched_create(name) != 0)
        return false;
    netsched* s = netsched_find(name);
    const bool working = s && netsched_worker_count(s) > 0;
    if (s)
        netsched_release(s);
    if (!working)
        netsched_destroy(name);
    return working;
}

bool delivery_same_name(const netxid& a, const netxid& b) { return std::memcmp(a.raw, b.raw, NETXID_SIZE) == 0; }

bool delivery_listen(delivery_listeners* ids, netstream_listener_fn accept, netstream_listener_fn peer,
                     netstream_listener_fn stream, void* service)
{
    const netstream_listener a{accept, {service, nullptr}};
    const netstream_listener p{peer, {service, nullptr}};
    const netstream_listener s{stream, {service, nullptr}};
    // Each id is stored before it is tested, and the chain stops at the first 0 without writing
    // the later ids. They must therefore be zeroed beforehand, or delivery_unlisten would act on
    // leftover values.
    return (ids->acceptor = netstream_add_stream_acceptor(&a)) != 0 &&
           (ids->peer = netstream_add_peer_listener(&p)) != 0 && (ids->stream = netstream_add_stream_listener(&s)) != 0;
}

void delivery_unlisten(delivery_listeners* ids)
{
    if (ids->acceptor)
        netstream_remove_stream_acceptor(ids->acceptor);
    if (ids->peer)
        netstream_remove_listener_by_table(netstream_listen_peer, ids->peer);
    if (ids->stream)
        netstream_remove_stream_listener(ids->stream);
    *ids = delivery_listeners{};
}
