// The keys this copy has met each peer identity with, as a known-hosts file
// keeps them, and the session keys it installed for each.
//
// Every copy holds the same network key, so a checked hello proves that its
// sender holds the private half of the key it carries, not that the
// instance id it claims is its own. A copy draws a fresh identity and a
// fresh RSA key at every start and keeps the pair for the whole run, so
// within one run of this copy an instance id always comes with one key:
// the first key a checked hello shows for an id is pinned to it, and a
// later hello that claims the id with another key is refused. What this
// cannot do: tell the first contact apart from an impostor (whoever is first
// to claim an id that is new to this copy has it pinned to its own key),
// nor outlive the table's owner.
//
// Key records carry no freshness on the wire, so a recorded one can be
// replayed from its sender's address after the sender has gone. A keyer
// draws a fresh session key for each new peer: a key record whose session
// key this copy already installed for that instance id is a replay, and is
// refused.
//
// Bounds: the table holds at most NETSTREAM_PINS_MAX ids, of which at most
// NETSTREAM_PINS_PER_ADDRESS came in from one source IPv4 address. A fresh
// id over its address's bound takes the place of that address's id used
// least recently; over the table's bound, of the id used least recently of
// all. An id is used by its checked hellos and by its session's
// authenticated messages (netstream_identity_pins_touch). An id that is held
// (a live peer, session or listed user of this copy has it: see
// netstream_identity_pins_hold) is never pushed out, so no flood of fresh
// ids, from any number of addresses, can make a live copy's id new to this
// copy again. When every place an id could take is held, the fresh id goes
// in over the bound: the holders' own tables bound those.
//
// Every call is thread-safe.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "netcrypto/keyrecord.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netstream_identity_pins;

// Ids the table holds at most, ids that came in from one source IPv4
// address, and session keys remembered per id.
constexpr uint64_t NETSTREAM_PINS_MAX = 16384;
constexpr uint32_t NETSTREAM_PINS_PER_ADDRESS = 16;
constexpr unsigned NETSTREAM_PIN_SESSION_KEYS = 8;

// An empty table, or nullptr when memory runs out.
netstream_identity_pins* netstream_identity_pins_create();
// Frees the table and clears *pins. Nothing for null.
void netstream_identity_pins_destroy(netstream_identity_pins** pins);

// The SHA-256 of the DER form of key's public half, into digest.
// netresult_ok; netresult_bad_argument for nulls; netresult_refused when
// the key has no DER form.
int32_t netstream_identity_key_digest(const EVP_PKEY* key, uint8_t digest[32]);

// Pins the key digest to the id when the id is new (or was pushed out) and
// answers netresult_ok, the id counting against the bound of source (the
// hello's IPv4 address, network order); netresult_ok also when the id is
// pinned to this digest; netresult_refused (counted) when it is pinned to
// another. netresult_bad_argument for nulls or an all-zero id.
int32_t netstream_identity_pins_check(netstream_identity_pins* pins, const netxid* id, const uint8_t digest[32],
                                      uint32_t source);

// Marks a refusal of the id as told (asked once the table refused a hello
// of the id): true the first time for an id the table holds, so that a
// refusal is told once per identity, not once per hello; false after that,
// for an id the table does not hold, and for nulls.
bool netstream_identity_pins_first_refusal(netstream_identity_pins* pins, const netxid* id);

// Holds the id's pin while something of this copy lives on it (a peer of
// a transport, a listed user): a held id is never pushed out. A hold of an
// id the table does not have yet makes its entry, with no key (the next
// checked hello pins one), counted against source. Holds count: each hold
// is given back with one release. Nothing for nulls or an all-zero id; a
// release of an id that is not held does nothing.
void netstream_identity_pins_hold(netstream_identity_pins* pins, const netxid* id, uint32_t source);
void netstream_identity_pins_release(netstream_identity_pins* pins, const netxid* id);

// The id was used now: its session's authenticated traffic keeps it as
// recent as a checked hello does. Nothing for an id the table does not
// hold or nulls.
void netstream_identity_pins_touch(netstream_identity_pins* pins, const netxid* id);

// Remembers a session key about to be installed for the id, whose key
// record came from source: netresult_ok when it is new to that id;
// netresult_duplicate (counted) when it was installed for that id before.
// netresult_bad_argument for nulls or an empty key.
int32_t netstream_identity_pins_session_key(netstream_identity_pins* pins, const netxid* id,
                                            const netstream_key_block* key, uint32_t source);

// Forgets a session key remembered for the id whose installation then
// failed (the owner refused the session): the keyer sends that record again
// until it is answered, and the next copy must not be taken for a replay.
// Nothing when the key is not remembered or for nulls.
void netstream_identity_pins_forget_session_key(netstream_identity_pins* pins, const netxid* id,
                                                const netstream_key_block* key);

// Counts a hello refused for claiming the own node's instance id.
void netstream_identity_pins_refuse(netstream_identity_pins* pins);

// What the table refused so far: hellos whose key was not the pinned one or
// that claimed the own instance id, and session keys installed before. 0
// for null.
uint64_t netstream_identity_pins_refused(const netstream_identity_pins* pins);
uint64_t netstream_identity_pins_replayed(const netstream_identity_pins* pins);
// Ids in the table. 0 for null.
uint64_t netstream_identity_pins_count(const netstream_identity_pins* pins);
