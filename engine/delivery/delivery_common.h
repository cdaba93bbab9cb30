// What the two delivery services share: table and task plumbing, and the
// lock-free counter reads of their rate tasks.
#pragma once

#include <cstdint>

#include "net/stream_api.h"
#include "runtime/netcallback.h"
#include "runtime/netsched.h"
#include "runtime/netsignal.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

// A table of fixed-size items keyed by name, tree index, collector on the
// default scheduler; pool_name may be null (the heap).
nettable* delivery_table_create(uint64_t item_size, nettable_construct_fn construct, nettable_destroy_fn destroy,
                                const char* pool_name, void* context);

// Makes the service's scheduler, which must not exist yet, and checks that
// it has a worker. false when either fails (a scheduler that was made is
// destroyed again).
bool delivery_scheduler_create(const netxid* name);

// The keys of the live items that pass the test (up to room), walked under
// a reader reference; their number. Callers remove items by these keys
// afterwards, with no walk under way.
template <typename Item, typename Test>
unsigned delivery_collect_keys(nettable* table, Test test, netxid* keys, unsigned room)
{
    unsigned n = 0;
    nettable_each<Item>(table, [&](Item* item) {
        if (n < room && test(*item))
            keys[n++] = reinterpret_cast<nettable_item*>(item)->key;
        return true;
    });
    return n;
}

// Two names equal over their 32 raw bytes.
bool delivery_same_name(const netxid& a, const netxid& b);


// The peer listener of a delivery service (its context the service): a peer
// that comes up enters the service's peer table, one that is gone leaves it.
template <typename Service>
int32_t delivery_on_peer_state(void* record, void*)
{
    auto* r = static_cast<netstream_peer_report*>(record);
    auto* s = static_cast<Service*>(r->context[0]);
    if (r->zero != 0 || !r->state)
        return 0;
    if (r->state->state == netstream_peer_up)
        nettable_insert(s->peers, &r->endpoint_id, nullptr, &r->node_id, nullptr, 0);
    else if (r->state->state == netstream_peer_gone)
        nettable_remove(s->peers, r->endpoint_id.raw);
    return 0;
}

// The three network-core listeners of a delivery service.
struct delivery_listeners {
    uint64_t acceptor;
    uint64_t peer;
    uint64_t stream;
};

// Registers the stream acceptor, the peer listener and the stream listener,
// each with the service as context. false when one fails (those made stay
// for delivery_unlisten).
bool delivery_listen(delivery_listeners* ids, netstream_listener_fn accept, netstream_listener_fn peer,
                     netstream_listener_fn stream, void* service);
// Removes whichever of them exist.
void delivery_unlisten(delivery_listeners* ids);
