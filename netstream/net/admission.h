// Peer admission: what a transport does with the handshake records a
// stranger sends it, and the session keys that come out of them.
//
// Group mode (bound records): nodes announce their node group id on the
// LAN; a node that accepts an announce sends the announcer its bound hello;
// a checked hello admits its sender. Of two nodes the one whose bound
// endpoint id compares greater (32 unsigned bytes: in effect the greater
// IPv4 address, then port) is the keyer: it draws the session key, installs
// it at once and sends the other its bound key record until the other's
// hellos stop or the record has gone 16 times; the other installs the key
// from the record.
//
// Connect mode (anonymous records): the connecting node sends its anonymous
// hello to one address; the node there admits it as keyer and its connect
// thread sends the anonymous key record (node_threads.h); the connecting
// node admits the sender of that record and installs its key.
//
// Every step reports to the owner through the configuration's peer
// callback: event 0 (query: a nonzero answer refuses before anything is
// made), 1 (peer inserted), 2 (session installed), 3 (peer failed); see
// node_config.h and peer.h.
//
// Hardening beyond the record checks of the crypto layer:
// - work a stranger can trigger is rate limited per source address and per
//   transport (admission_limit.h): hello checks, key record decryptions,
//   replies, new announced nodes;
// - an announce must come from the transport's subnet, and a hello from the
//   IPv4 address whose announce named it;
// - an anonymous key record is only decrypted when it comes from the address
//   this node is connecting to: it is the answer to our hello and to nothing
//   else, so no stranger can make the node spend a private-key operation or
//   admit a replayed record from another source;
// - a key record that fails a check is dropped without closing the peer
//   waiting for it: its source address may be forged, and a real record may
//   still come; the peer keeps its own deadline.
//
// Statuses common to every call: netresult_bad_argument (-91) for null
// pointers; netresult_busy (-92) when a rate limit held the work back (the
// record is dropped, nothing else changes).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>

#include "net/endpoint.h"
#include "netcrypto/hello.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netstream_transport;
struct netstream_peer;

// Sends of one bound key record before the keyer gives up on the peer.
constexpr uint64_t NETSTREAM_KEY_SENDS_MAX = 16;
// Entries the unhandled-record mailbox holds at most (the rest is dropped).
constexpr uint64_t NETSTREAM_UNHANDLED_MAX = 64;

// True when the side with own_id draws the key against the side with
// peer_id: own_id compares greater over 32 unsigned bytes (equal: false,
// both wait). False for nulls.
bool netstream_is_keyer(const netxid* own_id, const netxid* peer_id);

// The receiver record of the crypto layer for this transport (its network
// key, own bound keyed endpoint id, node group id and address, and the
// ignore-own-address flag). netresult_ok; netresult_bad_argument for nulls.
int32_t netstream_transport_receiver(const netstream_transport* transport, netcrypto_receiver* out);

// ---- Announces (group mode) ----------------------------------------------------

// Takes an announce from source: 32 bytes naming source's node group id.
// A new node enters the announced-node table (within its bound and the
// announce rate limit); a known one must come from the address it was first
// announced from. The node's new flag and the transport's send-hellos flag
// are set, so that the handshake thread sends it the bound hello.
//   0 accepted; 1 the own announce; -100 wrong length, the id of another
//   endpoint, a source outside the transport's subnet, a full table;
//   -92 rate limited.
int32_t netcrypto_accept_announce(netstream_transport* transport, const netaddr4* source, const uint8_t* body,
                                  size_t len);

// Posts the transport's 32-byte node group id to the broadcast send queue,
// to destination, or without one (nullptr) to the eight group endpoints
// (stopping at the first post that fails).
//   netresult_ok; the failing post's result; netresult_refused without a
//   broadcast send queue (connect mode).
int32_t netstream_send_announce(netstream_transport* transport, const netaddr4* destination);

// ---- Hellos ------------------------------------------------------------------------

// Checks a bound hello from source whose first 32 bytes named the announced
// node at announced, and admits its sender (netcrypto_admit_peer_bound).
//   1 own hello; otherwise the admission's answer; -100 a failed check or a
//   source whose IPv4 address is not the announced one; -92 rate limited.
int32_t netcrypto_verify_hello_bound(netstream_transport* transport, const netaddr4* announced,
                                     const netaddr4* source, const uint8_t* body, size_t len);

// Checks an anonymous hello from source (connect mode) and admits its sender
// (netcrypto_admit_peer). Answers as above.
int32_t netcrypto_verify_hello(netstream_transport* transport, const netaddr4* source, const uint8_t* body,
                               size_t len);

// Admits the sender of a checked bound hello: keyer decision; a known
// endpoint id only gets its key record resent (keyer) and answers 1; the
// keyer draws the key (mode 2 when both sides take 32-byte keys); event 0;
// the peer goes into the table (events 1 and, for the keyer, 2); the keyer
// builds the bound key record and marks it for sending.
//   0 admitted; 1 already known, or refused by the owner; -100 no key, a
//   failed insert (refused at event 1 or 2, or a table full of established
//   peers), or a key record that could not be built (the peer is closed).
int32_t netcrypto_admit_peer_bound(netstream_transport* transport, const netcrypto_hello_view* hello,
                                   const netaddr4* announced, const netaddr4* source);

// Admits the sender of a checked anonymous hello: this side is always the
// keyer; the reply (a keyed peer whose key record the connect thread sends)
// is rate limited per source. Answers as above (1 also when a peer is
// already at that source).
int32_t netcrypto_admit_peer(netstream_transport* transport, const netcrypto_hello_view* hello,
                             const netaddr4* source);

// ---- Key records -------------------------------------------------------------------

// Builds the bound (or anonymous) key record of the transport for the peer,
// whose key block and node group id are set, under peer_key; stores it in
// the peer (bound_key_record or anonymous_key_record; the length is
// published last). netresult_ok; netresult_refused when the record cannot
// be built.
int32_t netcrypto_build_key_record_bound(netstream_transport* transport, EVP_PKEY* peer_key, netstream_peer* peer);
int32_t netcrypto_build_key_record(netstream_transport* transport, EVP_PKEY* peer_key, netstream_peer* peer);

// Takes a bound key record from source: the peer at source must wait for
// this side's key (not keyed, the other side the keyer), the record must
// name the peer's node group id, decrypt with the own key, check, and carry
// the peer's endpoint id and instance id. The session is then installed
// (event 2); a refusal by the owner closes the peer.
//   0 session installed; 1 nothing to do (no peer at that source, or
//   already keyed); -100 rejected (the peer stays: see above); -92 rate
//   limited.
int32_t netcrypto_accept_key_record_bound(netstream_transport* transport, const netaddr4* source,
                                          const uint8_t* record, size_t len);

// Takes an anonymous key record from source (connect mode): only from the
// target of a connect under way, only when no peer is at source yet; it
// must decrypt and check; event 0; the sender is inserted waiting for no
// further key, with the record's key block, and the session installed.
//   0 peer admitted and keyed; 1 own record; -100 rejected (not the
//   connect target, a peer already there, a failed check, refused by the
//   owner); -92 rate limited.
int32_t netcrypto_accept_key_record(netstream_transport* transport, const netaddr4* source, const uint8_t* record,
                                    size_t len);

// The key record resend pass of group mode (handshake thread): for every
// peer this side keys for that is not established and whose resend time has
// come: after NETSTREAM_KEY_SENDS_MAX sends it is closed; otherwise, when
// its resend flag is set, the flag is cleared and the bound key record goes
// to the address where the peer was first seen, at most once per key resend
// interval; the last allowed send holds the peer for the key hold time. A
// peer asked for again before its time keeps the transport's key-records-
// pending flag set, so that a later pass sends it. Nothing happens for null.
void netstream_resend_key_records(netstream_transport* transport);
