// Handle tables: 64-bit handles that other threads hold instead of pointers.
//
// Whoever wants to use an object acquires it by handle, which returns its
// data block and adds a reference, and releases it afterwards; no operation
// keeps the pointer past its own release. The creator's reference is
// released when the object is to go. The last release does not destroy the
// object on the releasing thread: a task on the table's own scheduler calls
// the object's destroy callback, with no lock held, and frees it. So a
// release may come from inside a callback or from a thread holding locks of
// its own.
//
// Handles are the table's counter plus one: the first handle of a table is
// 1, handles are never reused while the table exists, and 0 is never a
// handle.
//
// Runtime start makes five tables (nethandle_tables_create); which kinds of
// object use which slot is fixed by their owners.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "runtime/netresult.h"
#include "runtime/nettree.h"
#include "runtime/netxid.h"

struct nethandle_table;
struct nethandle_reader;

// Releases whatever the data block refers to; the table frees the block
// itself afterwards. Runs on a worker of the table's scheduler.
using nethandle_destroy_fn = void (*)(nethandle_table* table, void* data, uint64_t handle);

// One object.
struct nethandle_object {
    uint64_t handle;              // key in the table's map
    uint64_t refs;                // references; 0 once released, destruction pending
    nethandle_destroy_fn destroy; // may be nullptr
    void* data;                   // the zeroed data block
};

struct nethandle_table {
    uint64_t last_handle;         // last handle handed out
    nettree* readers;             // per-thread acquired-reference counts, by thread id
    std::unordered_map<uint64_t, nethandle_object*> by_handle; // the objects, by handle
    std::mutex lock;              // guards the counter, the readers, the map and every count
    netxid scheduler_name;        // the table's own scheduler, "96D25219C0EB4C%p"
    uint64_t serial;              // unique per table (a table may reuse an address)
    uint64_t prune_gen;           // advanced each time idle reader records are freed
    uint32_t prune_at;            // reader records beyond which idle ones are freed
};

// Number of tables that runtime start makes.
constexpr unsigned NETHANDLE_TABLE_COUNT = 5;

// A table with a scheduler of its own. nullptr when memory runs out or the
// scheduler cannot be made (the scheduler registry must exist); nothing is
// left behind.
nethandle_table* nethandle_table_create();

// Destroys the table's scheduler (destroy tasks that are running are waited
// for, pending ones are cancelled), then frees every object still in the
// table without calling its destroy callback, and the table; clears *table.
// Nothing happens for a missing table. No other thread may use the table.
void nethandle_table_destroy(nethandle_table** table);

// Creates the runtime's five tables in slot order. netresult_ok; netresult_failed
// when the tables exist already or fewer than five were made (those made stay
// until nethandle_tables_destroy).
int32_t nethandle_tables_create();

// For tests: the next nethandle_tables_create fails at table n (0 to 4),
// keeping the n tables made before it. Negative: no failure.
void nethandle_tables_fail_at(int n);

// Destroys the runtime's tables in slot order. Nothing happens for empty slots.
void nethandle_tables_destroy();

// The number of objects in the table (released ones included, until their
// destroy task has run); 0 for a missing table.
uint64_t nethandle_table_count(nethandle_table* table);

// The runtime's table in that slot (0 to 4), or nullptr for an empty or
// out-of-range slot.
nethandle_table* nethandle_table_at(unsigned slot);

// Creates an object with a zeroed data block of size bytes and one reference,
// the creator's. *data_out (when given) receives the block. Returns the
// handle, or 0 when the table is missing, size is 0, or memory or the
// insertion fails.
uint64_t nethandle_create(nethandle_table* table, uint64_t size, nethandle_destroy_fn destroy, void** data_out);

// The object's data block with one more reference, counted for the calling
// thread. nullptr when the table is missing, handle is 0 or unknown, the
// object is already released (destruction pending), or the thread's count
// cannot be recorded.
void* nethandle_acquire(nethandle_table* table, uint64_t handle);

// Gives back one reference and lowers the calling thread's count when it has
// one. Returns the references left: 0 when this was the last (the destroy
// task is added on the table's scheduler), and 0 for a missing table, an
// unknown handle or one already at 0 (nothing changes then). A destroy task
// that cannot be added leaves the object unreachable until the table goes.
uint64_t nethandle_release(nethandle_table* table, uint64_t handle);

// Takes back an object that its creator never handed out, so that a
// creation that fails half-way leaves nothing behind when it returns. When
// the creator's reference is the only one, the object leaves the table at
// once and its destroy callback runs on the calling thread, then its block
// is freed. When another thread acquired it meanwhile (it guessed the
// handle), this is nethandle_release: the last reference destroys it later.
// netresult_ok when destroyed here; netresult_busy when only released;
// netresult_bad_argument for a missing table or handle 0, an unknown handle
// or one already released.
int32_t nethandle_discard(nethandle_table* table, uint64_t handle);

// Waits, looking every 5 to 20 ms, until the object has left the table (its
// destroy task has run). Never call it while holding the reference that
// keeps the object alive: a thread that holds acquired references on any
// object of the table returns at once.
// netresult_ok when the object is gone (or was never created); netresult_busy
// when the calling thread holds acquired references on the table;
// netresult_bad_argument for a missing table or handle 0.
int32_t nethandle_wait_gone(nethandle_table* table, uint64_t handle);

// True while the object is in the table (released objects included, until
// their destroy task has run); false for a missing table or handle 0. Lets a
// thread that holds references on other objects of the table wait for one
// that it holds none on.
bool nethandle_exists(nethandle_table* table, uint64_t handle);

// Runs fn on the object of handle, as T* (its data block), with a reference
// held for the call, and answers fn's result; missing when no live object
// has that handle (handle 0 included), and fn does not run then.
template <typename T, typename R, typename Fn>
R nethandle_use(nethandle_table* table, uint64_t handle, R missing, Fn fn)
{
    auto* object = handle ? static_cast<T*>(nethandle_acquire(table, handle)) : nullptr;
    if (!object)
        return missing;
    R r = fn(object);
    nethandle_release(table, handle);
    return r;
}
