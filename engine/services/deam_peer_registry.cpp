/*
 * Turns a topic's presence and session events into per-peer application events. The handler picks
 * a function by event code, which looks the peer up in a keyed table and either changes its
 * endpoints or puts an event on the peer's own queue. That queue fills until the peer's announced
 * flag is set, after which it is emptied on each new event. Announcing runs on one path and
 * withdrawing on two, so the atomic flags decide who posts and a shared lock keeps the order. A
 * found peer is held through a table reader until released, and creation publishes the registry
 * only after subscribing it.
 */
#include "deam_peer_registry.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "deam_host.h"
#include "deam_service_control.h"
#include "engine_messages.h"
#include "net/binding_records.h"
#include "net/identity_pins.h"
#include "runtime/netcallback.h"
#include "runtime/netmem.h"
#include "runtime/netqueue.h"
#include "runtime/netsched.h"
#include "runtime/netstep.h"
#include "runtime/nettopic.h"

std::atomic<deam_peer_registry*> deam_peer_registry_current{nullptr};
void (*deam_peer_registry_announce_pause)(deam_peer_registry*) = nullptr;

namespace {

nettable_desc table_desc(uint64_t item_size, nettable_construct_fn construct, nettable_destroy_fn destroy,
                         void* context = nullptr)
{
    nettable_desc t{};
    t.item_size = item_size;
    t.key_kind = nettable_key_name;
    t.construct = construct;
    t.destroy = destroy;
    // The table hands this pointer back to its construct and destroy callbacks. The peer table
    // passes its registry here to reach the pins; endpoint tables need none and leave it null.
    t.context = context;
    netxid_from_str(&t.scheduler_name, NETSCHED_DEFAULT_NAME);
    t.flags = NETTABLE_TREE_INDEX;
    return t;
}

int endpoint_construct(nettable*, nettable_item* item, void* argument, void*)
{
    auto* e = reinterpret_cast<deam_peer_endpoint*>(item);
    e->flags.store(0);
    e->record = *static_cast<const p2p_peer_record*>(argument);
    return 0;
}

int peer_construct(nettable*, nettable_item* item, void* argument, void* context)
{
    auto* p = reinterpret_cast<deam_peer*>(item);
    p->flags.store(0);
    p->record = *static_cast<const p2p_peer_record*>(argument);
    p->presence_timing = 0;
    netqueue_desc q{};
    q.max_batch = 1;
    q.retry_pause_ms = 100;
    // Creation is chained: without a queue no endpoint table is tried, so the single test of
    // endpoints below covers both failures.
    p->queue = netqueue_create(&q);
    const nettable_desc t = table_desc(sizeof(deam_peer_endpoint), endpoint_construct, nullptr);
    p->endpoints = p->queue ? nettable_create(&t) : nullptr;
    if (!p->endpoints) {
        netqueue_destroy(&p->queue);
        return -1;
    }
    // A listed user's identity keeps the key it was met with for as long
    // as its tile can show it.
    netstream_identity_pins_hold(static_cast<deam_peer_registry*>(context)->pins, &p->record.instance_id,
                                 p->record.address);
    return 0;
}

void peer_destroy(nettable*, nettable_item* item, void* context)
{
    auto* p = reinterpret_cast<deam_peer*>(item);
    // endpoints is set only when construction got as far as taking the pin, so testing it keeps a
    // half-built peer from releasing a pin it never held. The release must use the same
    // instance_id as the hold, which is why the peer's record is not replaced later.
    if (p->endpoints)
        netstream_identity_pins_release(static_cast<deam_peer_registry*>(context)->pins, &p->record.instance_id);
    netqueue_destroy(&p->queue);
    nettable_destroy(&p->endpoints);
}

// The key of a table from a 32-byte name in a peer's record.
netxid key_of(const netxid& name)
{
    // Starts from zero and takes over only the raw bytes, then normalizes them. Inserts and
    // look-ups both build their keys here; a key made another way could miss an item that is in
    // the table.
    netxid key{};
    std::memcpy(key.raw, name.raw, NETXID_SIZE);
    return *netxid_normalize(&key);
}

// A non-null result comes with a reader hold on the peer table, which the caller must end with
// release_peer on each path out. A null result holds nothing and needs no release.
deam_peer* find_peer(deam_peer_registry* registry, const netxid& identity)
{
    const netxid key = key_of(identity);
    return reinterpret_cast<deam_peer*>(nettable_find_live(registry->peers, key.raw));
}

void release_peer(deam_peer_registry* registry)
{
    nettable_release_reader(registry->peers);
}

deam_peer_pair pair_of(const deam_peer* peer)
{
    deam_peer_pair pair{};
    pair.node_identity = key_of(peer->record.node_id);
    pair.instance_id = peer->record.instance_id;
    return pair;
}

// Queues one peer event and flushes it at once when the peer is announced.
void queue_event(deam_peer* peer, uint32_t code, const netspan* pieces, uint64_t count)
{
    // Even an announced peer's event goes through the queue, so it cannot overtake events still
    // held from before. When the post fails the event is dropped and no flush is tried.
    if (netqueue_post(peer->queue, nullptr, code, 0, pieces, count) != netresult_ok)
        return;
    if (peer->flags.load() & DEAM_PEER_ANNOUNCED)
        deam_peer_flush(peer);
}

void on_session_event(deam_peer_registry* registry, uint32_t code, const uint8_t* payload, uint64_t length)
{
    if (length < sizeof(engine_session_desc))
        return;
    engine_session_desc desc;
    // The payload is a plain byte pointer with no promised alignment, so it is copied before its
    // fields are read. Bytes beyond the structure are not passed on.
    std::memcpy(&desc, payload, sizeof desc);
    deam_peer* peer = find_peer(registry, desc.addresses.address[engine_address_node]);
    if (!peer)
        return;
    const netspan piece{sizeof desc, &desc};
    // The offset keeps the engine's order: 0x1400 becomes 0x8105, 0x1403 becomes 0x8108 and 0x1407
    // becomes 0x810C.
    queue_event(peer, deam_peer_event_session_first + (code - engine_event_accepted), &piece, 1);
    release_peer(registry);
}

void on_peer_up(deam_peer_registry* registry, const p2p_peer_record& record)
{
    const netxid key = key_of(record.node_id);
    // A copy never lists itself: a session naming the local identity is
    // somebody else's claim.
    if (netxid_is_empty(key.raw) || netxid_compare(key.raw, registry->identity.raw) == 0)
        return;
    nettable_item* item = nullptr;
    // An existing peer is as good as a new one here: it keeps the record it was made with, and
    // this call only adds an endpoint. The final 1 pairs with release_peer below, while the
    // endpoint insert passes 0 and has nothing to release.
    const netresult_e r = nettable_insert(registry->peers, &key, nullptr, const_cast<p2p_peer_record*>(&record),
                                          &item, 1);
    if (r != netresult_ok && r != netresult_exists)
        return;
    auto* peer = reinterpret_cast<deam_peer*>(item);
    // Further endpoints of a node are its other connections, with the same
    // instance: an endpoint of another instance claims a node it is not.
    const netxid endpoint = key_of(record.endpoint_id);
    nettable_item* e = nullptr;
    // For a peer just made the instance comparison holds by itself, since its record is this very
    // one. It only filters later records for a node already listed.
    if (!netxid_is_empty(endpoint.raw) &&
        netxid_compare(peer->record.instance_id.raw, record.instance_id.raw) == 0)
        nettable_insert(peer->endpoints, &endpoint, nullptr, const_cast<p2p_peer_record*>(&record), &e, 0);
    release_peer(registry);
}

// Withdrawals of a peer and its endpoints come from the event thread (a
// peer gone) and from service control (going offline) at once. Each side
// posts the endpoint's 0x8104 before the node's 0x8101, but with the two
// interleaved one side could clear a flag and post later than the other
// posts the node's withdrawal: the pairs are withdrawn under one lock.
std::mutex withdraw_lock;

void on_peer_gone(deam_peer_registry* registry, const p2p_peer_record& record)
{
    deam_peer* peer = find_peer(registry, record.node_id);
    if (!peer)
        return;
    std::lock_guard<std::mutex> guard(withdraw_lock);
    const netxid key = key_of(record.endpoint_id);
    auto* e = reinterpret_cast<deam_peer_endpoint*>(nettable_find_live(peer->endpoints, key.raw));
    if (e) {
        deam_peer_endpoint_withdraw(e);
        // The endpoint's reader hold ends before the removal, and e must not be used from here on.
        nettable_release_reader(peer->endpoints);
        nettable_remove(peer->endpoints, key.raw);
        // Only the peer's last endpoint takes the peer with it.
        if (nettable_count(peer->endpoints) == 0)
            deam_peer_withdraw(registry, peer);
    }
    release_peer(registry);
}

void on_field(deam_peer_registry* registry, const uint8_t* payload, uint64_t length)
{
    if (length < sizeof(p2p_node_field_event))
        return;
    p2p_node_field_event head;
    std::memcpy(&head, payload, sizeof head);
    // The value length comes from the peer: it must fit the payload.
    if (head.length > length - sizeof head)
        return;
    deam_peer* peer = find_peer(registry, head.record.node_id);
    if (!peer)
        return;
    // Fields come only from the node's own endpoints.
    const netxid endpoint = key_of(head.record.endpoint_id);
    nettable_item* e = nettable_find_live(peer->endpoints, endpoint.raw);
    if (!e) {
        release_peer(registry);
        return;
    }
    // Only the endpoint's presence mattered, so its hold ends here; the peer's own hold stays
    // until the event is queued.
    nettable_release_reader(peer->endpoints);
    deam_peer_field field{};
    field.node_identity = key_of(peer->record.node_id);
    field.name = head.name;
    field.length = head.length;
    // The two pieces form one payload, so a 5-byte value gives an event of 285 bytes. An empty
    // value passes a null pointer with length 0.
    const netspan pieces[2] = {{sizeof field, &field}, {head.length, head.length ? payload + sizeof head : nullptr}};
    queue_event(peer, deam_peer_event_field, pieces, 2);
    release_peer(registry);
}

void on_peer_info(deam_peer_registry* registry, const uint8_t* payload, uint64_t length)
{
    if (length < sizeof(p2p_peer_info))
        return;
    p2p_peer_info info;
    std::memcpy(&info, payload, sizeof info);
    deam_peer* peer = find_peer(registry, info.record.node_id);
    if (!peer)
        return;
    // fetch_or returns the flags from before, so only the first report stores a difference and
    // later ones leave it alone. The field is unsigned: a peer stamp ahead of the local one shows
    // up as a very large value.
    if (!(peer->flags.fetch_or(DEAM_PEER_TIMED) & DEAM_PEER_TIMED))
        peer->presence_timing = info.local_stamp - info.peer_stamp;
    release_peer(registry);
}

void on_announced(deam_peer_registry* registry, const p2p_peer_record& record)
{
    deam_peer* peer = find_peer(registry, record.node_id);
    if (!peer)
        return;
    // Called with the peer held but the lock still free. The mutex is not recursive, so a hook
    // that withdraws peers would deadlock if this moved inside the guarded block.
    if (deam_peer_registry_announce_pause)
        deam_peer_registry_announce_pause(registry);
    {
        // Under the withdrawal lock: a node going offline (or the peer's
        // last endpoint going) between the look-up and here has withdrawn
        // the peer, and an announcement after its withdrawal posts nothing.
        std::lock_guard<std::mutex> guard(withdraw_lock);
        if (!(peer->flags.load() & DEAM_PEER_WITHDRAWN)) {
            // Only the call that sets the flag posts 0x8100. An announcement over a second
            // connection skips this and goes on to its own 0x8103.
            if (!(peer->flags.fetch_or(DEAM_PEER_ANNOUNCED) & DEAM_PEER_ANNOUNCED)) {
                const deam_peer_pair pair = pair_of(peer);
                netstep_mark("registry.announced", netstep_address(record.address).text);
                engine_post_event(deam_peer_event_announced, &pair, sizeof pair);
            }
            const netxid key = key_of(record.endpoint_id);
            auto* e = reinterpret_cast<deam_peer_endpoint*>(nettable_find_live(peer->endpoints, key.raw));
            if (e) {
                // The flush sits between the two announcements to give the order 0x8100, held
                // events, 0x8103. If the endpoint is unknown nothing is flushed here, and the held
                // events go out with the next event queued for the peer.
                deam_peer_flush(peer);
                if (!(e->flags.fetch_or(DEAM_PEER_ANNOUNCED) & DEAM_PEER_ANNOUNCED))
                    engine_post_event(deam_peer_event_endpoint_announced, &e->record, sizeof e->record);
                nettable_release_reader(peer->endpoints);
            }
        }
    }
    release_peer(registry);
}

// Takes a snapshot, so callers may remove items while going through it. An item can be gone by the
// time its key is used, hence the fresh look-up for each key.
std::vector<netxid> keys_of(nettable* table)
{
    std::vector<netxid> keys;
    nettable_each(table, [&](nettable_item* item) {
        keys.push_back(item->key);
        return true;
    });
    return keys;
}

// Accepts payloads longer than the record and ignores the rest; on a short one out is left
// unwritten.
bool read_record(const void* payload, uint64_t length, p2p_peer_record* out)
{
    if (length < sizeof *out)
        return false;
    std::memcpy(out, payload, sizeof *out);
    return true;
}

} // namespace

int32_t deam_peer_registry_create(const netxid* identity, netstream_identity_pins* pins)
{
    deam_host* host = deam_host_current.load();
    if (!identity || !host || deam_peer_registry_current.load())
        return netresult_refused;
    auto* registry = netmem_new<deam_peer_registry>();
    if (!registry)
        return netresult_refused;
    registry->identity = *identity;
    // The fields the callbacks use are set before the table and the subscription exist, because
    // events may arrive as soon as the subscription is made.
    registry->pins = pins;
    registry->event_topic = host->event_topic;
    const nettable_desc t = table_desc(sizeof(deam_peer), peer_construct, peer_destroy, registry);
    registry->peers = nettable_create(&t);
    if (registry->peers) {
        netcallback_spec spec = netcallback_make<nettopic_callback>(deam_peer_registry_on_event, registry);
        registry->event_key = nettopic_subscribe(&registry->event_topic, &spec);
    }
    deam_peer_registry* expected = nullptr;
    // A zero event_key stands for a failed table as well as a failed subscription. The exchange
    // settles a race between two creators that both passed the check at the top: the loser finds a
    // registry published and undoes its own steps.
    if (!registry->event_key || !deam_peer_registry_current.compare_exchange_strong(expected, registry)) {
        if (registry->event_key)
            nettopic_unsubscribe(&registry->event_topic, registry->event_key);
        nettable_destroy(&registry->peers);
        netmem_delete(&registry);
        return netresult_refused;
    }
    return netresult_ok;
}

void deam_peer_registry_destroy()
{
    // The exchange hands the pointer to one caller only, so a second call finds null and frees
    // nothing twice.
    deam_peer_registry* registry = deam_peer_registry_current.exchange(nullptr);
    if (!registry)
        return;
    // The order matters: the handler is cut off before the table it uses goes, and the table goes
    // before the registry because peer_destroy still reads the registry's pins.
    nettopic_unsubscribe(&registry->event_topic, registry->event_key);
    nettable_destroy(&registry->peers);
    netmem_delete(&registry);
}

int deam_peer_registry_on_event(const netqueue_entry* message, void** words)
{
    deam_peer_registry_handle(static_cast<deam_peer_registry*>(words[0]), message->type, message->payload,
                              message->length);
    return 0;
}

void deam_peer_registry_handle(deam_peer_registry* registry, uint32_t code, const void* payload, uint64_t length)
{
    // A null payload is let through with length 0, since each handler checks the length before it
    // reads.
    if (!registry || (length && !payload))
        return;
    const auto* bytes = static_cast<const uint8_t*>(payload);
    p2p_peer_record record;
    // The session codes are handled as one unbroken range. For the record events a short payload
    // makes the condition false, and as no later code matches either, the event is ignored with
    // record never read.
    if (code >= engine_event_accepted && code <= engine_event_peer_broadcast_stopped)
        on_session_event(registry, code, bytes, length);
    else if (code == p2p_event_peer_up && read_record(payload, length, &record))
        on_peer_up(registry, record);
    else if (code == p2p_event_peer_gone && read_record(payload, length, &record))
        on_peer_gone(registry, record);
    else if (code == p2p_event_field)
        on_field(registry, bytes, length);
    else if (code == p2p_event_peer_info)
        on_peer_info(registry, bytes, length);
    else if (code == p2p_event_announced_us && read_record(payload, length, &record))
        on_announced(registry, record);
}

void deam_peer_flush(deam_peer* peer)
{
    if (!peer)
        return;
    for (;;) {
        netqueue_entry entry;
        uint64_t count = 1;
        // Peeking and popping are separate steps, so two flushes of one peer must not overlap:
        // both could post the same entry, and then one would pop an entry nobody posted.
        if (netqueue_peek(peer->queue, &entry, &count) != 1)
            return;
        engine_post_event(entry.type, entry.payload, entry.length);
        // The message is taken off and freed only after its payload has been handed to the engine.
        netqueue_msg* msg = netqueue_pop(peer->queue);
        netqueue_msg_free(peer->queue, &msg);
    }
}

void deam_peer_withdraw(deam_peer_registry* registry, deam_peer* peer)
{
    if (!registry || !peer)
        return;
    // One withdrawal per announcement, whichever thread gets here first;
    // the peer is never announced again (a returning node is a new peer).
    if (peer->flags.fetch_and(~DEAM_PEER_ANNOUNCED) & DEAM_PEER_ANNOUNCED) {
        const deam_peer_pair pair = pair_of(peer);
        engine_post_event(deam_peer_event_withdrawn, &pair, sizeof pair);
    }
    peer->flags.fetch_or(DEAM_PEER_WITHDRAWN);
    // Copied because the removal re-keys the item, so a reference into it would change while in
    // use.
    const netxid key = peer->hdr.key;
    nettable_remove(registry->peers, key.raw);
}

void deam_peer_endpoint_withdraw(deam_peer_endpoint* endpoint)
{
    // Clears the flag and posts in one decision, so a repeated call posts nothing. It does not
    // remove the endpoint; the callers do that after ending their reader hold.
    if (endpoint && (endpoint->flags.fetch_and(~DEAM_PEER_ANNOUNCED) & DEAM_PEER_ANNOUNCED))
        engine_post_event(deam_peer_event_endpoint_withdrawn, &endpoint->record, sizeof endpoint->record);
}

void deam_peer_registry_withdraw_all(deam_peer_registry* registry)
{
    if (!registry)
        return;
    // Keys first: a removal re-keys its item, which would move it under a walk.
    for (const netxid& peer_key : keys_of(registry->peers)) {
        auto* peer = reinterpret_cast<deam_peer*>(nettable_find_live(registry->peers, peer_key.raw));
        if (!peer)
            continue;
        // Taken anew for each peer, after the look-up, so the event thread can get in between
        // peers. The look-up gives null for a peer that thread has already removed.
        std::lock_guard<std::mutex> guard(withdraw_lock);
        for (const netxid& key : keys_of(peer->endpoints)) {
            auto* e = reinterpret_cast<deam_peer_endpoint*>(nettable_find_live(peer->endpoints, key.raw));
            if (!e)
                continue;
            deam_peer_endpoint_withdraw(e);
            nettable_release_reader(peer->endpoints);
            nettable_remove(peer->endpoints, key.raw);
        }
        // Comes after the endpoint loop so that each 0x8104 precedes the peer's 0x8101. The peer's
        // reader hold is ended last, once nothing uses the pointer any more.
        deam_peer_withdraw(registry, peer);
        release_peer(registry);
    }
}

uint32_t deam_peer_registry_count(const deam_peer_registry* registry)
{
    return registry ? nettable_count(registry->peers) : 0;
}
