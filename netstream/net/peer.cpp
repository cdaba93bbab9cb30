// The peer table and the announced-node table of a transport.
#include "net/peer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <unordered_map>

#include "net/identity_pins.h"
#include "runtime/netpool_registry.h"
#include "runtime/netqueue.h"
#include "runtime/netsched.h"
#include "runtime/netstep.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

// Set by the first close of a peer, so that a peer closed from two threads
// at once is reported once. Not one of the flags the owner sees.
constexpr uint32_t PEER_CLOSED = 0x80000000u;
// Set on a peer let go of to be admitted afresh: its node stays announced.
constexpr uint32_t PEER_REPLACED = 0x40000000u;

// Without an owner callback the answer is 0, which the callers take as consent, so peers are
// admitted and keyed when nobody listens.
void raise_peer_event(netstream_transport* t, int32_t event, uint32_t argument, const void* record, uint64_t length,
                      int32_t* answer)
{
    int32_t r = 0;
    if (t->config.on_peer)
        r = t->config.on_peer(&t->bound_endpoint_id, event, argument, record, length, &t->config.context);
    if (answer)
        *answer = r;
}

// Builds a peer in place from the candidate, asks the owner through the added event, and installs
// the session at once unless the peer waits for its key. Any answer of -1 refuses the peer and
// leaves constructed at 0.
int peer_construct(nettable* table, nettable_item* item, void* argument, void* context)
{
    netstream_peer* p = new (netstream_peer_of(item)) netstream_peer{};
    auto* t = static_cast<netstream_transport*>(context);
    auto* c = static_cast<const netstream_peer_candidate*>(argument);
    if (!t || !c)
        return -1;
    p->waits_for_key = c->waits_for_key ? 1 : 0;
    p->endpoint_id = c->endpoint_id;
    p->instance_id = c->instance_id;
    p->node_group_id = c->node_group_id;
    p->first_seen = c->first_seen;
    p->source = c->source;
    std::memcpy(p->tag, c->tag, sizeof p->tag);
    p->key = c->key;

    netstream_peer_identity identity{};
    netstream_peer_identity_of(p, &identity);
    // The flag stands just while the owner is being asked, so code reached from the callback can
    // tell a peer under admission from an admitted one.
    p->flags.store(NETSTREAM_PEER_ADDING);
    int32_t answer = 0;
    raise_peer_event(t, netstream_peer_added, p->waits_for_key, &identity, sizeof identity, &answer);
    p->flags.store(0);
    if (answer != 0)
        return -1;

    if (!p->waits_for_key && netstream_install_session(t, p) != netresult_ok)
        return -1;

    // The clock is read after the callbacks, so the time the owner spent on them does not shorten
    // the peer's expiry or its connect deadline.
    uint64_t now = nettime_mono_ms();
    p->inserted_ms = now;
    const netstream_node_timing timing = netstream_node_timing_resolve(&t->config.timing);
    p->expiry_ms = now + timing.expiry_ms;
    p->connect_deadline_ms = now + timing.connect_deadline_ms;
    // Tells peer_destroy that there is a pin to release and perhaps an announced node to remove.
    // It must stay 0 on the refusing paths above, which have not taken the pin.
    p->constructed = 1;
    // A live peer's identity keeps its pinned key however many fresh ids
    // come meanwhile.
    netstream_identity_pins_hold(t->config.pins, &p->instance_id, p->source.address);
    return 0;
}

std::atomic<uint64_t> peers_gone{0};

// Undoes peer_construct. The announced node goes with its peer, except for a replaced peer, whose
// node must stay listed so that it can be greeted again.
void peer_destroy(nettable* table, nettable_item* item, void* context)
{
    auto* t = static_cast<netstream_transport*>(context);
    netstream_peer* p = netstream_peer_of(item);
    if (!p)
        return;
    peers_gone.fetch_add(1, std::memory_order_relaxed);
    if (p->constructed && t && t->announced && !netxid_is_empty(p->node_group_id.raw) &&
        !(p->flags.load() & PEER_REPLACED))
        nettable_remove(t->announced, p->node_group_id.raw);
    if (p->constructed && t)
        netstream_identity_pins_release(t->config.pins, &p->instance_id);
    // The exchange takes the queue out of the peer before it is destroyed, so the pointer cannot
    // be picked up a second time.
    netqueue* queue = p->queue.exchange(nullptr);
    netqueue_destroy(&queue);
    // Wiped with OPENSSL_cleanse because a compiler may drop a plain memset on memory that is
    // about to die.
    OPENSSL_cleanse(&p->key, sizeof p->key);
    // The peer was built by placement new inside the table's item, so its destructor is called by
    // hand and the memory is left to the table.
    p->~netstream_peer();
}

// Gives a newly announced node its address and its two time stamps, the expiry and the next direct
// announcement, both counted from the same clock reading.
int announced_construct(nettable* table, nettable_item* item, void* argument, void* context)
{
    netstream_announced_node* a = new (netstream_announced_of(item)) netstream_announced_node{};
    auto* source = static_cast<const netaddr4*>(argument);
    auto* t = static_cast<const netstream_transport*>(context);
    if (!source || !t)
        return -1;
    a->address = *source;
    uint64_t now = nettime_mono_ms();
    const netstream_node_timing timing = netstream_node_timing_resolve(&t->config.timing);
    a->expiry_ms = now + timing.expiry_ms;
    a->direct_announce_ms = now + timing.direct_announce_ms;
    return 0;
}

void announced_destroy(nettable* table, nettable_item* item, void* context)
{
    netstream_announced_node* a = netstream_announced_of(item);
    if (a)
        a->~netstream_announced_node();
}

nettable* make_table(uint64_t data_size, nettable_construct_fn construct, nettable_destroy_fn destroy, void* context,
                     std::atomic<uint64_t>* changes = nullptr)
{
    nettable_desc desc{};
    desc.changes = changes;
    // Each item is the table's header followed directly by the data. netstream_peer_of and
    // netstream_announced_of count on this layout when they step one header past the item.
    desc.item_size = sizeof(nettable_item) + data_size;
    desc.key_kind = nettable_key_name;
    desc.construct = construct;
    desc.destroy = destroy;
    netxid_from_str(&desc.scheduler_name, NETSCHED_DEFAULT_NAME);
    desc.flags = NETTABLE_TREE_INDEX;
    desc.context = context;
    return nettable_create(&desc);
}

// Strangers of one IPv4 address while making room.
struct address_tally {
    uint32_t strangers = 0;
    // Starts at the largest value so that the first stranger seen becomes the oldest.
    uint64_t oldest_ms = UINT64_MAX;
    netaddr4 oldest{};
};

// Makes room for a new peer from address within the bounds: closes the
// stranger that has to go, if any. False when every place is held by
// established peers.
bool make_room(netstream_transport* t, uint32_t address)
{
    uint32_t peers = 0;
    uint32_t strangers = 0;
    std::unordered_map<uint32_t, address_tally> by_address;
    address_tally overall;
    nettable_each(t->peers, [&](nettable_item* it) {
        const netstream_peer* p = netstream_peer_of(it);
        ++peers;
        // Established peers count towards the total but are never tallied, so none of them can be
        // picked as the one to go.
        if (p->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_ESTABLISHED)
            return true;
        ++strangers;
        address_tally& a = by_address[p->source.address];
        ++a.strangers;
        if (p->inserted_ms < a.oldest_ms) {
            a.oldest_ms = p->inserted_ms;
            a.oldest = p->source;
        }
        if (p->inserted_ms < overall.oldest_ms) {
            overall.oldest_ms = p->inserted_ms;
            overall.oldest = p->source;
        }
        return true;
    });

    // The bounds are tried from narrow to wide: strangers of the new peer's own address, then
    // strangers in all, then peers in all. An address that is at its own limit therefore pays with
    // its own oldest stranger and not with someone else's.
    const address_tally* victim = nullptr;
    auto own = by_address.find(address);
    if (own != by_address.end() && own->second.strangers >= NETSTREAM_STRANGERS_PER_ADDRESS) {
        victim = &own->second;
    } else if (strangers >= NETSTREAM_STRANGER_MAX) {
        for (const auto& [addr, tally] : by_address) {
            // The address with the most strangers loses its oldest one. With 3 strangers at one
            // address and 5 at another, the second gives one up; at 5 each, the address whose
            // oldest stranger came first does.
            if (!victim || tally.strangers > victim->strangers ||
                (tally.strangers == victim->strangers && tally.oldest_ms < victim->oldest_ms))
                victim = &tally;
        }
    } else if (peers >= NETSTREAM_PEER_MAX) {
        if (strangers == 0)
            return false;
        // Here no address stands out, so the oldest stranger of the whole table goes.
        victim = &overall;
    }
    if (!victim)
        return true;
    // The tally holds an address and not an item, so the peer is looked up again. If it has gone
    // in the meantime, there is nothing left to close and the room counts as made.
    nettable_item* it = netstream_peer_find(t, &victim->oldest);
    if (it) {
        netstream_peer_close(t, it);
        netstream_peer_release(t);
    }
    return true;
}

} // namespace

netstream_peer* netstream_peer_of(nettable_item* item)
{
    static_assert(sizeof(nettable_item) % alignof(netstream_peer) == 0, "peer follows the item header");
    return item ? reinterpret_cast<netstream_peer*>(item + 1) : nullptr;
}

netstream_announced_node* netstream_announced_of(nettable_item* item)
{
    static_assert(sizeof(nettable_item) % alignof(netstream_announced_node) == 0, "node follows the item header");
    return item ? reinterpret_cast<netstream_announced_node*>(item + 1) : nullptr;
}

// Lays the four address bytes and then the two port bytes into a cleared id, so the port is part
// of the key: one address with ports 4000 and 4001 makes two peers. Insert and find must both
// build their keys here, or they would miss each other.
netxid* netstream_peer_key(netxid* out, const netaddr4* addr)
{
    if (!out)
        return nullptr;
    std::memset(out, 0, sizeof *out);
    if (addr) {
        std::memcpy(out->raw, &addr->address, 4);
        std::memcpy(out->raw + 4, &addr->port, 2);
    }
    return netxid_normalize(out);
}

int32_t netstream_peer_tables_create(netstream_transport* transport)
{
    if (!transport)
        return netresult_bad_argument;
    // The change counter is handed to the peer table alone; changes to announced nodes do not move
    // it.
    transport->peers =
        make_table(sizeof(netstream_peer), peer_construct, peer_destroy, transport, &netstream_peer_changes());
    transport->announced =
        make_table(sizeof(netstream_announced_node), announced_construct, announced_destroy, transport);
    if (!transport->peers || !transport->announced) {
        // If just one table could be made, it is taken down again, so a failed call leaves no
        // half-built pair behind.
        netstream_peer_tables_destroy(transport);
        return netresult_no_resource;
    }
    return netresult_ok;
}

void netstream_peer_tables_destroy(netstream_transport* transport)
{
    if (!transport)
        return;
    // Peers first: a peer's destroy takes its node off the announced table.
    nettable_destroy(&transport->peers);
    nettable_destroy(&transport->announced);
}

// Answers the peer at the candidate's source address, admitting it first if it is not there.
// nullptr means a bad argument, a full table of established peers or a refused construction.
nettable_item* netstream_peer_insert(netstream_transport* transport, const netstream_peer_candidate* candidate)
{
    if (!transport || !candidate || !transport->peers)
        return nullptr;
    if (candidate->source.address == 0 && candidate->source.port == 0)
        return nullptr;
    // Held over lookup, making room and insertion, so two threads cannot both count the same free
    // place. The mutex is recursive because owner callbacks run under it, from a close as well as
    // from a construction, and may come back here on the same thread.
    std::lock_guard<std::recursive_mutex> hold(transport->admission);
    nettable_item* existing = netstream_peer_find(transport, &candidate->source);
    if (existing)
        return existing;
    if (!make_room(transport, candidate->source.address))
        return nullptr;
    netxid key;
    netstream_peer_key(&key, &candidate->source);
    nettable_item* out = nullptr;
    // The cast drops const just to fit the table's argument type; peer_construct reads the
    // candidate as const again.
    netresult_e r = nettable_insert(transport->peers, &key, &candidate->endpoint_id,
                                    const_cast<netstream_peer_candidate*>(candidate), &out, 1);
    // An item that already exists is as good an answer as a new one, so callers cannot tell the
    // two apart.
    return (r == netresult_ok || r == netresult_exists) ? out : nullptr;
}

uint64_t netstream_peers_gone()
{
    return peers_gone.load(std::memory_order_relaxed);
}

std::atomic<uint64_t>& netstream_peer_changes()
{
    // A local static is initialised on first use and safely between threads, so the counter is
    // ready however early a table asks for it.
    static std::atomic<uint64_t> changes{0};
    return changes;
}

// Answers the peer at addr with a reader on the peer table, which the caller must give back
// through netstream_peer_release. On nullptr no reader is held.
nettable_item* netstream_peer_find(netstream_transport* transport, const netaddr4* addr)
{
    if (!transport || !addr || !transport->peers)
        return nullptr;
    netxid key;
    netstream_peer_key(&key, addr);
    nettable_lock(transport->peers);
    nettable_item* it = nettable_find(transport->peers, key.raw);
    // The reader is taken while the table is still locked, so the item cannot be freed between
    // finding it and holding it.
    if (!it || nettable_item_is_deleted(it) || nettable_read_lock(transport->peers) < 0) {
        nettable_unlock(transport->peers);
        return nullptr;
    }
    nettable_unlock(transport->peers);
    return it;
}

// The table is keyed by address, so a search by endpoint id has to compare peer after peer.
nettable_item* netstream_peer_find_by_id(netstream_transport* transport, const netxid* endpoint_id)
{
    if (!transport || !endpoint_id || !transport->peers)
        return nullptr;
    return nettable_find_first(transport->peers, [&](nettable_item* it) {
        return netxid_compare(netstream_peer_of(it)->endpoint_id.raw, endpoint_id->raw) == 0;
    });
}

// Readers are counted on the table and not on the item, which is why no item is named here.
void netstream_peer_release(netstream_transport* transport)
{
    if (transport && transport->peers)
        nettable_release_reader(transport->peers);
}

// Takes the peer out of use without freeing it: the flags settle who reports, and the item is then
// rekeyed and marked deleted. The caller's own reader remains and must still be released.
void netstream_peer_close(netstream_transport* transport, nettable_item* item)
{
    if (!transport || !item || !transport->peers || nettable_item_is_deleted(item))
        return;
    netstream_peer* p = netstream_peer_of(item);
    // fetch_or answers the bits from before the call, so of two threads closing the same peer just
    // one finds the bit clear and goes on.
    if (p->flags.fetch_or(PEER_CLOSED) & PEER_CLOSED)
        return;
    uint64_t mine = netstream_addr_pack(&p->source);
    // Clears the transport's first peer only if it is this one; another peer's address stored
    // there stays.
    transport->first_peer.compare_exchange_strong(mine, 0);
    // The failed event is for peers that never got established. One that was established loses the
    // flag here and goes without that event.
    if (!(p->flags.fetch_and(~NETSTREAM_PEER_ESTABLISHED) & NETSTREAM_PEER_ESTABLISHED)) {
        uint8_t record[6];
        netaddr4_record(&p->source, record);
        raise_peer_event(transport, netstream_peer_failed, 0, record, sizeof record, nullptr);
    }
    // Freeing the key lets a new peer of this address in at once; the closed
    // item keeps its key for the threads that still hold it.
    nettable_rekey(transport->peers, item);
    nettable_mark_deleted(transport->peers, item);
}

// Lets a peer go so that its node can be admitted afresh: its announced entry is made new again
// and hellos are asked for, then the peer is closed.
void netstream_peer_replace(netstream_transport* transport, nettable_item* item)
{
    if (!transport || !item || !transport->peers || nettable_item_is_deleted(item))
        return;
    netstream_peer* p = netstream_peer_of(item);
    // Set before the close below, because peer_destroy reads it to decide whether the announced
    // node stays. It also makes a second replace of the same peer do nothing.
    if (p->flags.fetch_or(PEER_REPLACED) & PEER_REPLACED)
        return;
    transport->handshake.sessions_replaced.fetch_add(1, std::memory_order_relaxed);
    if (nettable_item* it = netstream_announced_find(transport, &p->node_group_id)) {
        netstream_announced_node* a = netstream_announced_of(it);
        const netstream_node_timing timing = netstream_node_timing_resolve(&transport->config.timing);
        // The entry gets a full expiry period from now, so it does not run out on the old peer's
        // time while the node is being greeted again.
        a->expiry_ms = nettime_mono_ms() + timing.expiry_ms;
        a->flags.fetch_and(~NETSTREAM_ANNOUNCED_ESTABLISHED, std::memory_order_acq_rel);
        a->flags.fetch_or(NETSTREAM_ANNOUNCED_NEW, std::memory_order_acq_rel);
        // netstream_announced_find left a reader on the announced table, and it has to go back to
        // that table, not to the peer table.
        nettable_release_reader(transport->announced);
        transport->state.fetch_or(NETSTREAM_TRANSPORT_SEND_HELLOS, std::memory_order_acq_rel);
    }
    // Runs even if the node was not announced; the peer then goes without hellos being asked for.
    netstream_peer_close(transport, item);
}

int32_t netstream_peer_identity_of(const netstream_peer* peer, netstream_peer_identity* out)
{
    if (!peer || !out)
        return netresult_bad_argument;
    // The whole record is cleared, padding included, because it is handed to the owner as raw
    // bytes with its size.
    std::memset(out, 0, sizeof *out);
    out->endpoint_id = peer->endpoint_id;
    out->instance_id = peer->instance_id;
    out->address = peer->source.address;
    out->port = peer->source.port;
    return netresult_ok;
}

// Hands the peer's key and identity to the owner in the keyed event. It fails when the record
// cannot be allocated or the owner answers anything but 0.
int32_t netstream_install_session(netstream_transport* transport, netstream_peer* peer)
{
    if (!transport || !peer)
        return netresult_bad_argument;
    // The flag is claimed before the work, so a second call answers ok without raising the event
    // again, even while the first is still under way.
    if (peer->flags.fetch_or(NETSTREAM_PEER_KEYED) & NETSTREAM_PEER_KEYED)
        return netresult_ok;
    auto* record = new (std::nothrow) netstream_session_record{};
    if (!record) {
        // The owner has not been told anything yet, so the claim is taken back and a later call
        // may try again.
        peer->flags.fetch_and(~NETSTREAM_PEER_KEYED);
        return netresult_failed;
    }
    netstream_peer_identity_of(peer, &record->identity);
    record->key = peer->key;
    netstep_mark("node.session_keyed", netstep_address(peer->source.address).text);
    int32_t answer = 0;
    raise_peer_event(transport, netstream_peer_keyed, peer->waits_for_key, record, sizeof *record, &answer);
    // The record holds a copy of the key, so it is wiped before it is freed. The owner must copy
    // what it needs during the event.
    OPENSSL_cleanse(record, sizeof *record);
    delete record;
    return answer == 0 ? netresult_ok : netresult_failed;
}

// Strangers are part of the peers and not added to them: ten peers of which four are not
// established give 10 and 4. Without a peer table both counts are 0.
int32_t netstream_peer_counts(netstream_transport* transport, uint32_t* peers, uint32_t* strangers)
{
    if (!transport || !peers || !strangers)
        return netresult_bad_argument;
    *peers = 0;
    *strangers = 0;
    if (!transport->peers)
        return netresult_ok;
    nettable_each(transport->peers, [&](nettable_item* it) {
        ++*peers;
        if (!(netstream_peer_of(it)->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_ESTABLISHED))
            ++*strangers;
        return true;
    });
    return netresult_ok;
}

// Makes the peer's queue on first use, without a lock. Two threads may both build one, but a
// single one gets installed and both callers are answered with it. If creation fails the answer is
// nullptr and the next call tries again.
netqueue* netstream_peer_queue(netstream_transport* transport, netstream_peer* peer)
{
    if (!transport || !peer)
        return nullptr;
    if (netqueue* q = peer->queue.load(std::memory_order_acquire))
        return q;
    netqueue_desc desc{};
    desc.max_batch = NETSTREAM_PEER_QUEUE_BATCH;
    desc.retry_pause_ms = NETSTREAM_QUEUE_RETRY_MS;
    desc.scheduler_name = transport->scheduler_name;
    desc.pool_name = transport->receive_pool_name;
    desc.handler = netstream_peer_queue_forward;
    // The handler finds its transport through this plain pointer, so the queue must not outlive
    // the transport.
    desc.context[0] = transport;
    netqueue* made = netqueue_create(&desc);
    netqueue* none = nullptr;
    if (made && !peer->queue.compare_exchange_strong(none, made, std::memory_order_acq_rel)) {
        netqueue_destroy(&made);
        // The failed exchange has written the installed queue into none, so this answers the other
        // thread's queue and not a null pointer.
        return none;
    }
    return made;
}

// Passes a batch on to the owner's data callback. It answers 0 and leaves the count alone even
// when there is no callback or the batch is empty.
int netstream_peer_queue_forward(const netqueue_entry* batch, uint64_t* count, void** context)
{
    auto* t = context ? static_cast<netstream_transport*>(context[0]) : nullptr;
    if (t && batch && count && *count && t->config.on_data)
        t->config.on_data(&t->bound_endpoint_id, batch, *count, &t->config.context);
    return 0;
}

nettable_item* netstream_announced_insert(netstream_transport* transport, const netxid* node_group_id,
                                          const netaddr4* source)
{
    if (!transport || !node_group_id || !source || !transport->announced || netxid_is_empty(node_group_id->raw))
        return nullptr;
    // With the table full, a node already listed is still found and answered, while a new one gets
    // nullptr. No listed node is pushed out to make room.
    if (nettable_count(transport->announced) >= NETSTREAM_ANNOUNCED_MAX)
        return netstream_announced_find(transport, node_group_id);
    nettable_item* out = nullptr;
    netresult_e r =
        nettable_insert(transport->announced, node_group_id, nullptr, const_cast<netaddr4*>(source), &out, 1);
    return (r == netresult_ok || r == netresult_exists) ? out : nullptr;
}

// Works as netstream_peer_find does, on the announced table: the item comes with a reader taken
// under the lock, and the caller must release it on that table.
nettable_item* netstream_announced_find(netstream_transport* transport, const netxid* node_group_id)
{
    if (!transport || !node_group_id || !transport->announced)
        return nullptr;
    nettable_lock(transport->announced);
    nettable_item* it = nettable_find(transport->announced, node_group_id->raw);
    if (!it || nettable_item_is_deleted(it) || nettable_read_lock(transport->announced) < 0) {
        nettable_unlock(transport->announced);
        return nullptr;
    }
    nettable_unlock(transport->announced);
    return it;
}
