// Peer admission: announces, hellos, key records and session keys.
#include "net/admission.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "net/identity_pins.h"
#include "net/node.h"
#include "net/peer.h"
#include "net/transport.h"
#include "netcrypto/keyrecord.h"
#include "netcrypto/wire.h"
#include "runtime/nethandle.h"
#include "runtime/netqueue.h"
#include "runtime/netstep.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

void count(std::atomic<uint64_t>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

bool same_address(const netaddr4& a, const netaddr4& b)
{
    return a.address == b.address && a.port == b.port;
}

// Event 0: may the peer with this endpoint id be admitted?
bool owner_admits(netstream_transport* t, const netxid* endpoint_id)
{
    if (!t->config.on_peer)
        return true;
    return t->config.on_peer(&t->bound_endpoint_id, netstream_peer_query, 0, endpoint_id, sizeof *endpoint_id,
                             &t->config.context) == 0;
}

// Asks the owner about an established peer whose node greets again (event
// 5; argument 0: its own hello, 1: a new instance's at its address): false
// when its session is gone, and the node is to let go of it. A session that
// lives stays, whatever the hello: anybody can play one again.
bool owner_keeps_session(netstream_transport* t, const netstream_peer* p, uint32_t argument)
{
    if (!t->config.on_peer)
        return true;
    netstream_peer_identity identity{};
    netstream_peer_identity_of(p, &identity);
    return t->config.on_peer(&t->bound_endpoint_id, netstream_peer_hello_again, argument, &identity,
                             sizeof identity, &t->config.context) == 0;
}

// The established peers at the IPv4 address of source, other than the one
// with endpoint_id, are asked after (event 5, argument 1): one whose session
// is gone is let go of; a live one is asked for an answer, which counts once
// the new instance completes its handshake. Another copy on that machine
// answers and stays.
void ask_sessions_at(netstream_transport* t, const netaddr4& source, const netxid& endpoint_id)
{
    std::vector<netstream_peer_identity> others;
    nettable_each(t->peers, [&](nettable_item* it) {
        const netstream_peer* p = netstream_peer_of(it);
        if ((p->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_ESTABLISHED) &&
            p->source.address == source.address && netxid_compare(p->endpoint_id.raw, endpoint_id.raw) != 0) {
            others.emplace_back();
            netstream_peer_identity_of(p, &others.back());
        }
        return true;
    });
    for (const netstream_peer_identity& other : others) {
        const netaddr4 a{other.address, other.port};
        nettable_item* it = netstream_peer_find(t, &a);
        if (!it)
            continue;
        netstream_peer* p = netstream_peer_of(it);
        if (netxid_compare(p->endpoint_id.raw, other.endpoint_id.raw) == 0 && !owner_keeps_session(t, p, 1))
            netstream_peer_replace(t, it);
        netstream_peer_release(t);
    }
}

// A key record carries no freshness: one whose session key was installed
// for that instance id before is a recording played again (a keyer draws a
// fresh key for every peer it admits).
bool fresh_session_key(netstream_transport* t, const netxid& instance_id, const netstream_key_block& key,
                       const netaddr4& source)
{
    if (!t->config.pins)
        return true;
    if (netstream_identity_pins_session_key(t->config.pins, &instance_id, &key, source.address) != netresult_duplicate)
        return true;
    count(t->handshake.key_records_replayed);
    return false;
}

// A session key that was never installed (the owner refused the session) was
// not used: the keyer's next send of the same record is no replay.
void unused_session_key(netstream_transport* t, const netxid& instance_id, const netstream_key_block& key)
{
    if (t->config.pins)
        netstream_identity_pins_forget_session_key(t->config.pins, &instance_id, &key);
}

int32_t take(netstream_transport* t, netstream_rate_limiter* limiter, uint32_t address)
{
    if (netstream_rate_take(limiter, address, nettime_mono_ms(), false) == netresult_ok)
        return netresult_ok;
    count(t->handshake.rate_limited);
    return netresult_busy;
}

// True while this node is connecting to source: the only sender whose
// anonymous key record answers a hello of ours.
bool connecting_to(netstream_transport* t, const netaddr4* source)
{
    if (!t->node_table || !t->node_handle)
        return false;
    auto* node = static_cast<netstream_node*>(nethandle_acquire(t->node_table, t->node_handle));
    if (!node)
        return false;
    bool expected = node->connect_state.load(std::memory_order_acquire) == netstream_connect_connecting &&
                    node->connect_target.load(std::memory_order_acquire) == netstream_addr_pack(source);
    nethandle_release(t->node_table, t->node_handle);
    return expected;
}

netcrypto_sender sender_of(const netstream_transport* t, netcrypto_variant_e variant)
{
    netcrypto_sender self{};
    std::memcpy(self.node_group_id, t->node_group_id.raw, 32);
    const netxid& keyed = variant == netcrypto_bound ? t->bound_keyed_endpoint_id : t->anonymous_keyed_endpoint_id;
    std::memcpy(self.keyed_endpoint_id, keyed.raw, 32);
    std::memcpy(self.instance_id, t->config.instance_id.raw, 32);
    self.key_capability = t->config.key_capability;
    return self;
}

// The receiver record for one record form: own records of the anonymous
// form carry the anonymous keyed endpoint id.
netcrypto_receiver receiver_of(const netstream_transport* t, netcrypto_variant_e variant)
{
    netcrypto_receiver rx{};
    netstream_transport_receiver(t, &rx);
    if (variant == netcrypto_anonymous && !netxid_is_empty(t->anonymous_keyed_endpoint_id.raw))
        std::memcpy(rx.own_keyed_endpoint_id, t->anonymous_keyed_endpoint_id.raw, 32);
    return rx;
}

bool from_own_address(const netstream_transport* t, const netaddr4* source)
{
    return (t->config.flags & NETSTREAM_NODE_IGNORE_OWN) && (source->address != 0 || source->port != 0) &&
           source->address == t->adapter.address;
}

int32_t build_key_record(netstream_transport* t, EVP_PKEY* peer_key, netstream_peer* peer, netcrypto_variant_e variant)
{
    if (!t || !peer_key || !peer)
        return netresult_bad_argument;
    netcrypto_sender self = sender_of(t, variant);
    uint8_t record[NETPROTO_KEY_RECORD_SIZE];
    size_t length = 0;
    count(t->handshake.rsa_public);
    int32_t r = netcrypto_key_record_build(peer_key, &self, peer->node_group_id.raw, &peer->key, record,
                                           sizeof record, &length);
    if (r != netresult_ok || length != NETPROTO_KEY_RECORD_SIZE)
        return netresult_refused;
    if (variant == netcrypto_bound) {
        std::memcpy(peer->bound_key_record, record, sizeof record);
        peer->bound_key_record_length.store(length, std::memory_order_release);
    } else {
        std::memcpy(peer->anonymous_key_record, record, sizeof record);
        peer->anonymous_key_record_length.store(length, std::memory_order_release);
    }
    return netresult_ok;
}

// What both admissions share once the keyer is known: key, query, insert.
// The new peer's item with a reader reference, or nullptr with *answer set.
nettable_item* admit(netstream_transport* t, const netcrypto_hello_view* hello, bool keyer, const netaddr4& first_seen,
                     const netaddr4& source, int32_t* answer)
{
    netstream_peer_candidate c{};
    c.waits_for_key = keyer ? 0 : 1;
    c.endpoint_id = hello->endpoint_id;
    c.instance_id = hello->instance_id;
    c.node_group_id = hello->node_group_id;
    c.first_seen = first_seen;
    c.source = source;
    if (keyer) {
        uint32_t mode = netcrypto_key_mode_choose(hello->flags, t->config.key_capability);
        if (netcrypto_key_block_draw(&c.key, mode) != netresult_ok) {
            *answer = netresult_refused;
            return nullptr;
        }
    }
    if (!owner_admits(t, &hello->endpoint_id)) {
        OPENSSL_cleanse(&c.key, sizeof c.key);
        *answer = netresult_no;
        return nullptr;
    }
    nettable_item* item = netstream_peer_insert(t, &c);
    OPENSSL_cleanse(&c.key, sizeof c.key);
    if (!item) {
        *answer = netresult_refused;
        return nullptr;
    }
    // Another peer may hold that address already; it stays as it is.
    if (netxid_compare(netstream_peer_of(item)->endpoint_id.raw, hello->endpoint_id.raw) != 0) {
        netstream_peer_release(t);
        *answer = netresult_no;
        return nullptr;
    }
    *answer = netresult_ok;
    return item;
}

} // namespace

bool netstream_is_keyer(const netxid* own_id, const netxid* peer_id)
{
    if (!own_id || !peer_id)
        return false;
    return std::memcmp(own_id->raw, peer_id->raw, NETXID_SIZE) > 0;
}

int32_t netstream_transport_receiver(const netstream_transport* transport, netcrypto_receiver* out)
{
    if (!transport || !out)
        return netresult_bad_argument;
    std::memset(out, 0, sizeof *out);
    std::memcpy(out->network_key, transport->config.network_key.raw, 32);
    std::memcpy(out->own_keyed_endpoint_id, transport->bound_keyed_endpoint_id.raw, 32);
    std::memcpy(out->own_node_group_id, transport->node_group_id.raw, 32);
    out->ignore_own_address = (transport->config.flags & NETSTREAM_NODE_IGNORE_OWN) != 0;
    out->own_address.address = transport->adapter.address;
    out->own_address.port = transport->adapter.port;
    return netresult_ok;
}

int32_t netcrypto_accept_announce(netstream_transport* transport, const netaddr4* source, const uint8_t* body,
                                  size_t len)
{
    netstream_transport* t = transport;
    if (!t || !source || !body)
        return netresult_bad_argument;
    const uint8_t* own = netxid_is_empty(t->node_group_id.raw) ? nullptr : t->node_group_id.raw;
    int32_t c = netcrypto_announce_classify(body, len, own);
    if (c == netresult_no) {
        count(t->handshake.own_records);
        return netresult_no;
    }
    uint32_t mask = t->adapter.mask;
    if (c != netresult_ok || (mask != 0 && (source->address & mask) != (t->adapter.address & mask))) {
        count(t->handshake.announces_refused);
        return netresult_refused;
    }
    netxid ngid;
    netwire_set_id(&ngid, body);
    nettable_item* item = netstream_announced_find(t, &ngid);
    if (!item) {
        if (!t->announced || nettable_count(t->announced) >= NETSTREAM_ANNOUNCED_MAX) {
            count(t->handshake.announces_refused);
            return netresult_refused;
        }
        if (take(t, &t->limit_announces, source->address) != netresult_ok)
            return netresult_busy;
        if (netcrypto_announce_verify(source, body, len, own) != netresult_ok) {
            count(t->handshake.announces_refused);
            return netresult_refused;
        }
        item = netstream_announced_insert(t, &ngid, source);
        if (!item) {
            count(t->handshake.announces_refused);
            return netresult_refused;
        }
        netstep_mark("node.announce_heard", netstep_address(source->address).text);
        // A node heard of for the first time may have come up after this
        // node's last announce, and drops the hello that answers it as a
        // record of a node it does not know: it is told of this node now,
        // not an announce period (seconds) later. Once per node, paced as
        // every direct announce.
        if (netstream_adapter_group_port(&t->adapter) != 0 && take(t, &t->limit_direct, source->address) == netresult_ok)
            netstream_send_announce(t, source);
    }
    netstream_announced_node* a = netstream_announced_of(item);
    // The id is a hash of the announcer's address: the same bytes from
    // elsewhere are a copy.
    if (!same_address(a->address, *source)) {
        nettable_release_reader(t->announced);
        count(t->handshake.announces_refused);
        return netresult_refused;
    }
    a->flags.fetch_or(NETSTREAM_ANNOUNCED_NEW, std::memory_order_acq_rel);
    nettable_release_reader(t->announced);
    t->state.fetch_or(NETSTREAM_TRANSPORT_SEND_HELLOS, std::memory_order_acq_rel);
    count(t->handshake.announces_accepted);
    return netresult_ok;
}

int32_t netstream_send_announce(netstream_transport* transport, const netaddr4* destination)
{
    if (!transport)
        return netresult_bad_argument;
    if (!transport->bcast_queue)
        return netresult_refused;
    netspan piece{NETPROTO_ANNOUNCE_SIZE, transport->node_group_id.raw};
    if (destination)
        return netqueue_post(transport->bcast_queue, nullptr, destination->address, destination->port, &piece, 1);
    netstep_mark_once("node.first_announce");
    for (const netaddr4& group : transport->group_endpoints) {
        int32_t r = netqueue_post(transport->bcast_queue, nullptr, group.address, group.port, &piece, 1);
        if (r != netresult_ok)
            return r;
    }
    return netresult_ok;
}

namespace {

// The owner hears once per identity that a known one came with another
// key: the user is told who was refused, and why.
void report_refused(netstream_transport* t, const netcrypto_hello_view& view, const netaddr4& source)
{
    if (!t->config.on_peer || !netstream_identity_pins_first_refusal(t->config.pins, &view.instance_id))
        return;
    netstream_peer_identity identity{};
    identity.endpoint_id = view.endpoint_id;
    identity.instance_id = view.instance_id;
    identity.address = source.address;
    identity.port = source.port;
    t->config.on_peer(&t->bound_endpoint_id, netstream_peer_identity_refused, 0, &identity, sizeof identity,
                      &t->config.context);
}

// A checked hello may not claim this node's own instance id (its own
// hellos were told apart before: this one comes from another endpoint), nor
// an instance id this copy met with another key.
bool identity_holds(netstream_transport* t, const netcrypto_hello_view& view, const netaddr4& source)
{
    if (netxid_compare(view.instance_id.raw, t->config.instance_id.raw) == 0) {
        netstream_identity_pins_refuse(t->config.pins);
        return false;
    }
    if (!t->config.pins)
        return true;
    uint8_t digest[32];
    if (netstream_identity_key_digest(view.public_key, digest) != netresult_ok)
        return false;
    if (netstream_identity_pins_check(t->config.pins, &view.instance_id, digest, source.address) == netresult_ok)
        return true;
    report_refused(t, view, source);
    return false;
}

int32_t verify_hello(netstream_transport* t, netcrypto_variant_e variant, const netaddr4* announced,
                     const netaddr4* source, const uint8_t* body, size_t len)
{
    if (len != NETPROTO_HELLO_SIZE || (announced && source->address != announced->address)) {
        count(t->handshake.hellos_refused);
        return netresult_refused;
    }
    if (from_own_address(t, source)) {
        count(t->handshake.own_records);
        return netresult_no;
    }
    if (take(t, &t->limit_checks, source->address) != netresult_ok)
        return netresult_busy;
    netcrypto_receiver rx = receiver_of(t, variant);
    netcrypto_hello_view view{};
    count(t->handshake.rsa_public);
    int32_t r = netcrypto_hello_verify(&rx, variant, source, body, len, &view);
    if (r == netresult_no) {
        count(t->handshake.own_records);
        return netresult_no;
    }
    if (r != netresult_ok) {
        count(t->handshake.hellos_refused);
        return netresult_refused;
    }
    count(t->handshake.hellos_accepted);
    netstep_mark("node.hello_accepted", netstep_address(source->address).text);
    if (!identity_holds(t, view, *source)) {
        netcrypto_hello_view_clear(&view);
        count(t->handshake.identities_refused);
        return netresult_refused;
    }
    r = variant == netcrypto_bound ? netcrypto_admit_peer_bound(t, &view, announced, source)
                                   : netcrypto_admit_peer(t, &view, source);
    netcrypto_hello_view_clear(&view);
    return r;
}

} // namespace

int32_t netcrypto_verify_hello_bound(netstream_transport* transport, const netaddr4* announced,
                                     const netaddr4* source, const uint8_t* body, size_t len)
{
    if (!transport || !announced || !source || !body)
        return netresult_bad_argument;
    return verify_hello(transport, netcrypto_bound, announced, source, body, len);
}

int32_t netcrypto_verify_hello(netstream_transport* transport, const netaddr4* source, const uint8_t* body,
                               size_t len)
{
    if (!transport || !source || !body)
        return netresult_bad_argument;
    return verify_hello(transport, netcrypto_anonymous, nullptr, source, body, len);
}

int32_t netcrypto_admit_peer_bound(netstream_transport* transport, const netcrypto_hello_view* hello,
                                   const netaddr4* announced, const netaddr4* source)
{
    netstream_transport* t = transport;
    if (!t || !hello || !hello->public_key || !announced || !source)
        return netresult_bad_argument;
    bool keyer = netstream_is_keyer(&t->bound_endpoint_id, &hello->endpoint_id);

    // A hello of a known peer: the keyer's record may have been lost, so it
    // goes again (the resend pass keeps the pace). An established peer sends
    // no hellos while it holds this node established: its hello says it
    // lost the session (it slept or was cut off past its deadline), unless
    // somebody plays a recording, and nothing tells the two apart. So the
    // hello only finds out what is known already: a session that ended, or
    // that was silent past its limit, is gone and the hello admits the peer
    // afresh now; any other stays as it is.
    nettable_item* known = netstream_peer_find_by_id(t, &hello->endpoint_id);
    if (known) {
        netstream_peer* p = netstream_peer_of(known);
        const uint32_t flags = p->flags.load(std::memory_order_acquire);
        if (keyer && !(flags & NETSTREAM_PEER_ESTABLISHED)) {
            p->flags.fetch_or(NETSTREAM_PEER_RESEND_KEY, std::memory_order_acq_rel);
            t->state.fetch_or(NETSTREAM_TRANSPORT_KEYS_PENDING, std::memory_order_acq_rel);
        }
        if (flags & NETSTREAM_PEER_ESTABLISHED)
            count(t->handshake.hellos_again);
        const bool gone = (flags & NETSTREAM_PEER_ESTABLISHED) && !owner_keeps_session(t, p, 0);
        if (gone)
            netstream_peer_replace(t, known);
        netstream_peer_release(t);
        if (!gone)
            return netresult_no;
    } else {
        // A new instance greets from the address of an established peer:
        // that copy may have been killed and started again, so its earlier
        // session is asked whether it still answers.
        ask_sessions_at(t, *source, hello->endpoint_id);
    }

    int32_t answer = netresult_ok;
    nettable_item* item = admit(t, hello, keyer, *announced, *source, &answer);
    if (!item)
        return answer;
    if (keyer) {
        netstream_peer* p = netstream_peer_of(item);
        if (netcrypto_build_key_record_bound(t, hello->public_key, p) != netresult_ok) {
            netstream_peer_close(t, item);
            netstream_peer_release(t);
            return netresult_refused;
        }
        p->flags.fetch_or(NETSTREAM_PEER_RESEND_KEY, std::memory_order_acq_rel);
        t->state.fetch_or(NETSTREAM_TRANSPORT_KEYS_PENDING, std::memory_order_acq_rel);
    }
    netstream_peer_release(t);
    return netresult_ok;
}

int32_t netcrypto_admit_peer(netstream_transport* transport, const netcrypto_hello_view* hello,
                             const netaddr4* source)
{
    netstream_transport* t = transport;
    if (!t || !hello || !hello->public_key || !source)
        return netresult_bad_argument;
    nettable_item* known = netstream_peer_find(t, source);
    if (known) {
        netstream_peer_release(t);
        return netresult_no;
    }
    // A keyed peer costs a key, a table place and twenty key record sends:
    // a replayed hello from many sources must not buy that at line rate.
    if (take(t, &t->limit_replies, source->address) != netresult_ok)
        return netresult_busy;
    int32_t answer = netresult_ok;
    nettable_item* item = admit(t, hello, true, *source, *source, &answer);
    if (!item)
        return answer;
    if (netcrypto_build_key_record(t, hello->public_key, netstream_peer_of(item)) != netresult_ok) {
        netstream_peer_close(t, item);
        netstream_peer_release(t);
        return netresult_refused;
    }
    netstream_peer_release(t);
    return netresult_ok;
}

int32_t netcrypto_build_key_record_bound(netstream_transport* transport, EVP_PKEY* peer_key, netstream_peer* peer)
{
    return build_key_record(transport, peer_key, peer, netcrypto_bound);
}

int32_t netcrypto_build_key_record(netstream_transport* transport, EVP_PKEY* peer_key, netstream_peer* peer)
{
    return build_key_record(transport, peer_key, peer, netcrypto_anonymous);
}

int32_t netcrypto_accept_key_record_bound(netstream_transport* transport, const netaddr4* source,
                                          const uint8_t* record, size_t len)
{
    netstream_transport* t = transport;
    if (!t || !source || !record)
        return netresult_bad_argument;
    if (len != NETPROTO_KEY_RECORD_SIZE) {
        count(t->handshake.key_records_refused);
        return netresult_refused;
    }
    nettable_item* item = netstream_peer_find(t, source);
    if (!item) {
        count(t->handshake.key_records_refused);
        return netresult_not_found;
    }
    netstream_peer* p = netstream_peer_of(item);
    auto refuse = [&](std::atomic<uint64_t>& counter, int32_t answer) {
        netstream_peer_release(t);
        count(counter);
        return answer;
    };
    // Everything up to the decryption is free to check: only a record that
    // a waiting peer could have sent costs a private-key operation.
    if (netstream_is_keyer(&t->bound_endpoint_id, &p->endpoint_id))
        return refuse(t->handshake.key_records_refused, netresult_refused);
    if (p->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_KEYED) {
        netstream_peer_release(t);
        return netresult_no;
    }
    if (std::memcmp(record, p->node_group_id.raw, 32) != 0)
        return refuse(t->handshake.key_records_refused, netresult_refused);
    if (take(t, &t->limit_decrypts, source->address) != netresult_ok) {
        netstream_peer_release(t);
        return netresult_busy;
    }
    netcrypto_receiver rx = receiver_of(t, netcrypto_bound);
    netcrypto_key_view view{};
    count(t->handshake.rsa_private);
    int32_t r = netcrypto_key_record_accept(&rx, t->rsa_key, netcrypto_bound, source, record, len,
                                            p->node_group_id.raw, &view);
    if (r == netresult_no)
        return refuse(t->handshake.own_records, netresult_refused);
    if (r != netresult_ok || netxid_compare(view.endpoint_id.raw, p->endpoint_id.raw) != 0 ||
        netxid_compare(view.instance_id.raw, p->instance_id.raw) != 0 ||
        !fresh_session_key(t, view.instance_id, view.key, *source)) {
        OPENSSL_cleanse(&view.key, sizeof view.key);
        return refuse(t->handshake.key_records_refused, netresult_refused);
    }
    p->key = view.key;
    if (netstream_install_session(t, p) != netresult_ok) {
        unused_session_key(t, view.instance_id, view.key);
        OPENSSL_cleanse(&view.key, sizeof view.key);
        netstream_peer_close(t, item);
        return refuse(t->handshake.key_records_refused, netresult_refused);
    }
    OPENSSL_cleanse(&view.key, sizeof view.key);
    netstream_peer_release(t);
    count(t->handshake.key_records_accepted);
    return netresult_ok;
}

int32_t netcrypto_accept_key_record(netstream_transport* transport, const netaddr4* source, const uint8_t* record,
                                    size_t len)
{
    netstream_transport* t = transport;
    if (!t || !source || !record)
        return netresult_bad_argument;
    if (len != NETPROTO_KEY_RECORD_SIZE || !connecting_to(t, source)) {
        count(t->handshake.key_records_refused);
        return netresult_refused;
    }
    nettable_item* present = netstream_peer_find(t, source);
    if (present) {
        netstream_peer_release(t);
        count(t->handshake.key_records_refused);
        return netresult_refused;
    }
    if (take(t, &t->limit_decrypts, source->address) != netresult_ok)
        return netresult_busy;
    netcrypto_receiver rx = receiver_of(t, netcrypto_anonymous);
    netcrypto_key_view view{};
    count(t->handshake.rsa_private);
    int32_t r = netcrypto_key_record_accept(&rx, t->rsa_key, netcrypto_anonymous, source, record, len, nullptr, &view);
    if (r == netresult_no) {
        count(t->handshake.own_records);
        return netresult_no;
    }
    if (r != netresult_ok || netxid_compare(view.instance_id.raw, t->config.instance_id.raw) == 0 ||
        !fresh_session_key(t, view.instance_id, view.key, *source)) {
        OPENSSL_cleanse(&view.key, sizeof view.key);
        count(t->handshake.key_records_refused);
        return netresult_refused;
    }
    int32_t answer = netresult_refused;
    if (owner_admits(t, &view.endpoint_id)) {
        netstream_peer_candidate c{};
        c.waits_for_key = 1;
        c.endpoint_id = view.endpoint_id;
        c.instance_id = view.instance_id;
        c.node_group_id = view.node_group_id;
        c.first_seen = *source;
        c.source = *source;
        c.key = view.key;
        nettable_item* item = netstream_peer_insert(t, &c);
        OPENSSL_cleanse(&c.key, sizeof c.key);
        if (item) {
            netstream_peer* p = netstream_peer_of(item);
            if (netxid_compare(p->endpoint_id.raw, view.endpoint_id.raw) == 0) {
                if (netstream_install_session(t, p) == netresult_ok)
                    answer = netresult_ok;
                else
                    netstream_peer_close(t, item);
            }
            netstream_peer_release(t);
        }
    }
    if (answer != netresult_ok)
        unused_session_key(t, view.instance_id, view.key);
    OPENSSL_cleanse(&view.key, sizeof view.key);
    count(answer == netresult_ok ? t->handshake.key_records_accepted : t->handshake.key_records_refused);
    return answer;
}

void netstream_resend_key_records(netstream_transport* transport)
{
    netstream_transport* t = transport;
    if (!t || !t->peers)
        return;
    const netstream_node_timing timing = netstream_node_timing_resolve(&t->config.timing);
    uint64_t now = nettime_mono_ms();
    bool waiting = false;
    std::vector<netaddr4> give_up;
    nettable_each(t->peers, [&](nettable_item* it) {
        netstream_peer* p = netstream_peer_of(it);
        uint64_t length = p->bound_key_record_length.load(std::memory_order_acquire);
        uint32_t flags = p->flags.load(std::memory_order_acquire);
        if (p->waits_for_key || length == 0 || (flags & NETSTREAM_PEER_ESTABLISHED))
            return true;
        if (now < p->next_key_send_ms) {
            // Asked for again too soon: it goes once its time has come.
            waiting = waiting || (flags & NETSTREAM_PEER_RESEND_KEY);
            return true;
        }
        if (p->key_sends >= NETSTREAM_KEY_SENDS_MAX) {
            give_up.push_back(p->source);
            return true;
        }
        if (!(p->flags.fetch_and(~NETSTREAM_PEER_RESEND_KEY, std::memory_order_acq_rel) & NETSTREAM_PEER_RESEND_KEY))
            return true;
        netstream_transport_post(t, p->first_seen.address, p->first_seen.port, p->bound_key_record, length);
        ++p->key_sends;
        p->next_key_send_ms = now + timing.key_resend_ms;
        if (p->key_sends >= NETSTREAM_KEY_SENDS_MAX)
            p->next_key_send_ms = now + timing.key_hold_ms;
        return true;
    });
    if (waiting)
        t->state.fetch_or(NETSTREAM_TRANSPORT_KEYS_PENDING, std::memory_order_acq_rel);
    for (const netaddr4& a : give_up) {
        nettable_item* it = netstream_peer_find(t, &a);
        if (it) {
            netstream_peer_close(t, it);
            netstream_peer_release(t);
        }
    }
}
