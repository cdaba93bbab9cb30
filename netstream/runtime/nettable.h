// Object tables: keyed containers with deferred destruction.
//
// A table holds items keyed by a 32-byte identifier: a name chosen by the
// caller, or a key the table generates from a numeric range. Removing an item
// only marks it deleted; a collector frees deleted items later, once no
// reader can still be using them. A reader looks an item up under the table
// lock, takes a reader reference, leaves the lock, uses the item for as long
// as it likes and releases the reference afterwards; meanwhile other threads
// insert and remove freely. Items are never freed under a reader's feet,
// readers never block writers, and no lock is held while an item is in use.
//
// The look-up pattern used throughout the core:
//
//     nettable_lock(t);
//     nettable_item* it = nettable_find(t, key);
//     if (!it || nettable_item_is_deleted(it)) { nettable_unlock(t); return not found; }
//     nettable_read_lock(t);
//     nettable_unlock(t);
//     ... use it ...
//     nettable_release_reader(t);
//
// What a reference protects: reader references are counted per thread. A
// deleted item is freed once every thread that held a reference when the item
// was marked deleted has released all of its references on the table. A
// thread whose first reference came later cannot have found the item live,
// so it does not hold the item back. This keeps a table that always has some
// reader (a busy registry) collecting, where a single table-wide count would
// never reach zero. A pointer handed to another thread is covered only while
// the giving thread keeps its own reference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/lock.h"

#include "runtime/netresult.h"
#include "runtime/nettree.h"
#include "runtime/netxid.h"

struct netevent;
struct netthread;
struct netpool;
struct nettable;
struct nettable_item;

// Key kinds of nettable_desc::key_kind.
enum nettable_key_kind_e : uint32_t {
    nettable_key_name = 0,   // names chosen by the caller
    nettable_key_hex16 = 1,  // the value as 16 upper-case hex digits ("%016llX")
    nettable_key_u8 = 2,     // one byte
    nettable_key_u16 = 3,    // two bytes big-endian
    nettable_key_u32 = 4,    // four bytes big-endian
    nettable_key_u64 = 5,    // eight bytes big-endian
};

// Flags of nettable_desc::flags.
constexpr uint32_t NETTABLE_SEQUENTIAL = 1u << 0;  // generated keys are never reused
constexpr uint32_t NETTABLE_TREE_INDEX = 1u << 1;  // tree index; else a sorted list

// Flags of nettable_item::flags.
constexpr uint32_t NETTABLE_ITEM_DELETED = 1u << 0;
// The item's key no longer names it: look-ups by key pass it by and a new
// item may take the key. The item keeps its key and its place in the order.
constexpr uint32_t NETTABLE_ITEM_KEY_FREED = 1u << 1;

// Accepts a new item (0) or refuses it (any other value). Runs under the table
// lock, with the item already linked into the index.
using nettable_construct_fn = int (*)(nettable* table, nettable_item* item, void* argument, void* context);
// Runs before a deleted item is freed (without the table lock), and after a
// refused construct (under it).
using nettable_destroy_fn = void (*)(nettable* table, nettable_item* item, void* context);

struct nettable_desc {
    uint64_t item_size;              // bytes per item, header included
    uint32_t key_kind;               // nettable_key_kind_e
    uint64_t first_key;              // lowest generated key
    uint64_t key_count;              // number of generated keys from first_key on
    nettable_construct_fn construct; // may be nullptr
    nettable_destroy_fn destroy;     // may be nullptr
    netxid pool_name;                // registered pool for items; all zero: the heap
    netxid scheduler_name;           // scheduler running the collector; all zero: own thread
    uint32_t flags;                  // NETTABLE_SEQUENTIAL, NETTABLE_TREE_INDEX
    void* context;                   // handed to both callbacks
    // Advanced (release) after every change of what a look-up by key finds:
    // an insertion, a deletion, a freed key. Several tables may share one
    // counter; a caller that keeps what it found beside the counter's value
    // knows it still holds while the value stays. nullptr: none.
    std::atomic<uint64_t>* changes;
};

// Where an item sorts: by the 32 bytes of its key, and among items of the
// same key (only one of them can be named by it) the newest first. An item
// holds the same fields in the same places (its serial right before its
// key), so the index compares the item's own bytes: one cache line, no
// pointer to follow.
struct nettable_order {
    uint64_t serial;                 // the table's count of insertions when it came
    uint8_t key[NETXID_SIZE];        // the key's raw bytes
};

// The header at the start of every item; the caller's data follows it
// (item_size - sizeof(nettable_item) bytes, zeroed at insert).
//
// An item's key never changes once it is inserted, so a reader may read it
// without the table lock for as long as it holds the item, and an item keeps
// its place in the order until the collector frees it.
struct nettable_item {
    std::atomic<uint32_t> flags;     // NETTABLE_ITEM_DELETED, NETTABLE_ITEM_KEY_FREED
    nettable_item* next;             // sorted list (list index)
    nettable_item* prev;
    nettree_node node;               // tree index: key = &serial (laid out as nettable_order), owner = the item
    uint64_t serial;                 // its insertion number, right before the key (nettable_order)
    netxid key;                      // the item's key
    netxid second;                   // optional second identifier; all zero for none
    uint64_t deleted_epoch;          // table epoch when the item was marked deleted
    nettable_item* gone_next;        // collector queue, in deletion order
};

static_assert(offsetof(nettable_item, key) - offsetof(nettable_item, serial) == offsetof(nettable_order, key) &&
                  offsetof(netxid, raw) == 0,
              "an item's serial and key are laid out as nettable_order");

struct nettable {
    std::atomic<uint32_t> count;     // live items (inserted and not marked deleted)
    uint64_t collector_task;         // collector task id on a scheduler, else 0
    nettable_item* list;             // first item of the sorted list (list index)
    nettree* index;                  // items by key (tree index)
    nettree* readers;                // reader entries by thread id (count 0: idle)
    std::atomic<uint64_t> reader_total; // sum of all reader references
    netpool* pool;                   // pool of the items, or nullptr for the heap
    std::atomic<uint32_t> running;   // 1 while the own collector thread should run
    netlock lock;                    // re-entrant; guards everything below and the index
    netevent* wake;                  // wakes the own collector thread
    netthread* collector;            // the own collector thread
    uint64_t next_key;               // next sequential key
    nettable_desc desc;              // copy of the descriptor
    uint64_t key_last;               // last generated key, cut to the kind's width
    uint32_t keys_spent;             // 1 when every sequential key has been handed out
    uint64_t epoch;                  // advanced by each deletion and each reader wait
    nettable_item* gone_head;        // deleted items, oldest first
    nettable_item* gone_tail;
    uint32_t collecting;             // collector passes running destroy callbacks
    uint32_t prune_at;               // reader entries beyond which idle ones are freed
    std::atomic<uint64_t> prune_gen; // advanced each time reader entries are freed
    uint64_t serial;                 // process-unique number of this table
    uint64_t inserted;               // insertions so far (serials of the items' order)
};

// Creation and destruction.

// A new table. nullptr for a missing descriptor, an item size below the
// header, an unknown key kind, a generated kind with key count 0 or a first
// key beyond the kind's width, a pool name that no registered pool has
// (items come from that pool, or from the heap when no pool is named), a
// scheduler that cannot take the collector task, or lack of memory; nothing
// is left behind.
nettable* nettable_create(const nettable_desc* desc);

// The table most services keep: items of item_size keyed by name, with the
// tree index, items from the heap and the collector on the named scheduler;
// construct and destroy may be nullptr and get context. As nettable_create.
nettable* nettable_create_named(uint64_t item_size, nettable_construct_fn construct, nettable_destroy_fn destroy,
                                const netxid* scheduler_name, void* context);

// Marks every live item deleted, waits until the collector has destroyed and
// freed all of them, stops the collector, frees the table and clears *table.
// The caller must not hold a reader reference on the table; the collector's
// scheduler must still exist. Nothing happens for a missing table.
void nettable_destroy(nettable** table);

// A process-wide registry held in slot: makes a table from desc and installs
// it when the slot is empty.
//   netresult_ok: installed;
//   netresult_already: the slot holds a table already, or another thread
//   installed one meanwhile (nothing left behind);
//   netresult_refused: the table could not be made.
int32_t nettable_install(std::atomic<nettable*>* slot, const nettable_desc* desc);

// Takes the registry out of slot and destroys it; nothing for an empty slot.
void nettable_uninstall(std::atomic<nettable*>* slot);

// Insertion.

// Inserts an item. Kind 0 needs a name; generated kinds take none. second
// may be nullptr. With hold, the calling thread also gets a reader reference
// when the result is netresult_ok or netresult_exists, which it releases with
// nettable_release_reader after using *out. Results:
//   netresult_ok          inserted, *out = the new item
//   netresult_exists      the name is taken by a live item, *out = that item
//   netresult_deleted     the name is taken by a deleted item, *out = nullptr
//   netresult_no_resource no free generated key, *out = nullptr
//   netresult_refused     missing table, name against the key kind, no
//                         memory, or construct refused; *out = nullptr
netresult_e nettable_insert(nettable* table, const netxid* name, const netxid* second, void* argument,
                            nettable_item** out, int hold);

// Look-up and walking. nettable_find, nettable_read_lock and
// nettable_read_unlock are called with the table lock held; the others take
// it themselves.

void nettable_lock(nettable* table);
void nettable_unlock(nettable* table);

// The item named by that 32-byte key, live or deleted, or nullptr. An item
// whose key was freed (nettable_remove, nettable_rekey) is named by it no more.
nettable_item* nettable_find(nettable* table, const uint8_t key[NETXID_SIZE]);

// Adds a reader reference of the calling thread. Returns the reader total, or
// -1 without taking a reference (missing table, no memory).
int64_t nettable_read_lock(nettable* table);
// Gives back one reference of the calling thread. Returns the reader total,
// or -1 when the thread holds none (nothing changes then). Needs no lock: it
// may be called with or without the table lock held.
int64_t nettable_read_unlock(nettable* table);
// The same, for callers that do not hold the table lock.
void nettable_release_reader(nettable* table);

// The first live item in key order with a reader reference taken, or
// nullptr (no reference held).
nettable_item* nettable_first(nettable* table);

// The next live item after item in key order; the first for nullptr. With
// hold, starting from nullptr takes a reader reference when an item is
// returned, and reaching the end from an item drops it; a caller that stops
// early drops it with nettable_release_reader. A walk with hold keeps every
// item seen valid until the reference is dropped. Items never move, so a walk
// visits every item that is live from its start to its end exactly once,
// whatever other threads insert and remove meanwhile; the item it stands on
// may be removed under it.
nettable_item* nettable_next(nettable* table, nettable_item* item, int hold);

// The look-up pattern above in one call: the live item with that key with a
// reader reference of the calling thread taken (give it back with
// nettable_release_reader), or nullptr with no reference held. Takes the
// table lock itself.
nettable_item* nettable_find_live(nettable* table, const uint8_t key[NETXID_SIZE]);

// True when name (nullptr or all zero matches anything) and second (same)
// both match the item's key and second. An item whose key was freed matches
// no name.
bool nettable_item_matches(nettable* table, const nettable_item* item, const netxid* name, const netxid* second);

// True when the item is marked deleted (false for nullptr).
bool nettable_item_is_deleted(const nettable_item* item);

// Live items of the table (0 for nullptr).
uint32_t nettable_count(const nettable* table);

// The number coded in a generated key of this table: 0 and *out, or -1 for a
// name table, a missing argument or a key that is not a coding of the kind.
int nettable_decode_key(const nettable* table, const netxid* key, uint64_t* out);

// Removal.

// Removes the live item with that key and frees the name at once, so the
// name can be inserted again while the old item waits for its collector. The
// old item keeps its key: a thread that holds it reads the same key as
// before. A missing or deleted item is left as it is.
void nettable_remove(nettable* table, const uint8_t key[NETXID_SIZE]);

// Marks the live item with that key deleted, its key still naming it; inserting
// the same name answers netresult_deleted until the collector has freed it.
void nettable_remove_keep_key(nettable* table, const uint8_t key[NETXID_SIZE]);

// Frees the item's name: look-ups by its key no longer find it and a new
// item may take the key, while the item itself stays as it is (live or
// deleted), keeps its key and its place in the order, and is still seen by
// walks while live. netresult_ok (also when the name was freed before), or
// netresult_refused when the item is missing or not in the table.
netresult_e nettable_rekey(nettable* table, nettable_item* item);

// Marks the item deleted (once; count drops by one) and wakes the collector.
void nettable_mark_deleted(nettable* table, nettable_item* item);

// Marks every live item deleted and wakes the collector.
void nettable_clear(nettable* table);

// Makes the collector run soon.
void nettable_wake_collector(nettable* table);

// Returns at once when the calling thread holds a reader reference on the
// table; otherwise waits, looking every 5 to 20 ms, until every thread that
// held a reference at the call has released all of its references. After it
// returns, nothing removed before the call is in use by any reader.
void nettable_wait_readers(nettable* table);

// One collector pass: frees every deleted item that no reader can still use,
// running the destroy callback first. Returns true when deleted items remain
// (readers still hold them back). Called by the collector; exposed for
// tests and for owners that collect by hand.
bool nettable_collect(nettable* table);

// The first live item in key order, as T* (a record that begins with its
// item), that test accepts, with the walk's reader reference kept for the
// caller (give it back with nettable_release_reader); nullptr, with no
// reference held, when test accepts none or the table is missing. Every item
// seen stays valid while test runs.
template <typename T = nettable_item, typename Test>
T* nettable_find_first(nettable* table, Test test)
{
    if (!table)
        return nullptr;
    for (nettable_item* it = nettable_next(table, nullptr, 1); it; it = nettable_next(table, it, 1))
        if (test(reinterpret_cast<T*>(it)))
            return reinterpret_cast<T*>(it);
    return nullptr;
}

// Runs fn on each live item in key order, as T*, until fn answers false. The
// walk holds a reader reference, so every item seen stays valid while fn
// runs; the reference is dropped however the walk ends. Nothing happens for
// a missing table.
template <typename T = nettable_item, typename Fn>
void nettable_each(nettable* table, Fn fn)
{
    if (nettable_find_first<T>(table, [&](T* item) { return !fn(item); }))
        nettable_release_reader(table);
}
