// Signals: named synchronous calls between components that do not link to
// each other.
//
// The emitting thread itself calls every connected callback in turn, in
// ascending connection-id order, and gets one integer back: the last answer
// other than netresult_not_mine (4), with which a callback declines a call
// that is not its business. Signals live in the process-wide signal registry
// (an object table keyed by the 32-byte name) that runtime start creates
// with netsignal_registry_create; each signal keeps its connections in an
// object table of its own.
//
// No lock is held while a callback runs: an emit holds only reader
// references on the registry and on the signal's connection table. Emits may
// run on any number of threads at once, so a callback must be safe to call
// concurrently. A callback may emit signals, connect, or disconnect itself or
// others; a disconnect from inside a callback does not wait.
#pragma once

#include <cstdint>

#include "runtime/netcallback.h"
#include "runtime/netresult.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

// What emit answers when no callback answered anything but 4, when the
// signal has no connection, or when the registry or the signal is missing.
constexpr int32_t NETSIGNAL_NO_ANSWER = netresult_refused;

// A connected callback. It gets the emitter's arguments as given and the
// address of the connection's stored user word (words[0]), which the extra
// word follows (words[1]). Answering netresult_not_mine declines the call;
// any other answer is a result.
using netsignal_fn = int32_t (*)(uint32_t type, const void* data, uint64_t length, uint64_t a, uint64_t b,
                                 void** words);

// A signal, the user part of a registry item (the header carries the name).
struct netsignal {
    nettable_item hdr;
    nettable* connections; // connection table; must stay the first user word
};

// A connection, the user part of a connection-table item (the header carries
// the connection id, coded big-endian in the key).
struct netsignal_connection {
    nettable_item hdr;
    netcallback_spec spec; // copied at connect
};

// Registry lifetime (runtime start and stop).

// Creates the signal registry: items from the default pool, collector on the
// default scheduler, tree index. Both must exist.
// netresult_ok; netresult_failed when the registry exists already or the
// table cannot be made.
int32_t netsignal_registry_create();

// Destroys the registry and with it every signal still registered (waiting,
// as table destruction does, until each is collected). No emit, connect or
// disconnect may run meanwhile. Nothing happens when there is no registry.
void netsignal_registry_destroy();

// The registry table, or nullptr while there is none.
nettable* netsignal_registry();

// Signals.

// Creates the signal of that name with an empty connection table.
// netresult_ok when it was created or already exists (existing connections
// are kept); netresult_failed when there is no registry, name is missing or
// all zero, or the insertion failed (also while a signal of that name is
// deleted but not yet collected).
int32_t netsignal_create(const netxid* name);

// As netsignal_create with the name made from the first 32 characters of the
// text (fewer when it is shorter), zero-padded. netresult_failed for nullptr.
int32_t netsignal_create_str(const char* name);

// Removes the signal named as in netsignal_create_str, then waits until no
// thread holds a reader reference on the registry, so until no emit on any
// signal is in progress, unless the calling thread holds one itself (a
// callback destroying a signal does not wait). The name is free again at
// once; the signal and its connections are freed by the registry's
// collector. An unknown name removes nothing, but the wait still happens.
// netresult_ok when a signal was removed; netresult_not_found for an unknown name;
// netresult_failed when there is no registry or name is nullptr.
int32_t netsignal_destroy(const char* name);

// Connects a callback. The callback record (callback, user data, extra word) is copied.
// Returns the connection id: the lowest id from 1 that no connection holds,
// so ids of disconnected callbacks are used again. 0 when there is no
// registry or no such signal, name or the record is missing, the record has no
// callback, or the insertion failed.
uint64_t netsignal_connect(const netxid* name, const netcallback_spec* spec);

// Removes the connection, then waits until no thread walks the signal's
// connection table, unless the calling thread does (as inside a callback).
// After it returns from another thread the callback is not running and will
// not be called again. An unknown id removes nothing; the wait still happens.
// netresult_ok when a connection was removed; netresult_not_found for an
// unknown id; netresult_refused when there is no registry or no such signal;
// netresult_bad_argument for a missing name or id 0.
int32_t netsignal_disconnect(const netxid* name, uint64_t id);

// Calls every connection of the signal in ascending id order with the
// arguments as given. Returns the last answer other than netresult_not_mine,
// or NETSIGNAL_NO_ANSWER (-100) when every callback declined, the signal has
// no connection, name is missing, or the registry or the signal is missing.
// A connection is called by every emit that starts after its connect
// returned and before its disconnect; one made during an emit with an id
// above the callback being run may be called by that emit too.
int32_t netsignal_emit(const netxid* name, uint32_t type, const void* data, uint64_t length, uint64_t a, uint64_t b);

// Destroy callback of tables whose items begin, after the header, with the
// pointer of another object table (signal items and their connection
// tables): destroys that table and clears the pointer.
void nettable_destroy_nested_table(nettable* table, nettable_item* item, void* context);
