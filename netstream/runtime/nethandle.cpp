#include "runtime/nethandle.h"

#include <atomic>
#include <new>

#include "platform/platform.h"
#include "runtime/netmem.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

// The calling thread's count of references acquired on a table's objects.
struct nethandle_reader {
    nettree_node node;        // readers tree node; key = &thread_id
    uint64_t thread_id;
    uint64_t count;           // 0: idle, kept for the thread's next acquisition
};

namespace {

using guard = std::lock_guard<std::mutex>;

// A thread's record stays in the readers tree when its count drops to 0: an
// acquisition and its release, the pair every message through a channel
// makes, then cost neither an allocation nor a tree insertion and removal.
// Idle records are freed all at once when the tree grows past prune_at
// (threads that stopped using the table, or ended); prune_at then doubles
// the records left, so the cost stays constant per acquisition.
constexpr uint32_t reader_prune_floor = 32;

// Each thread remembers its records of the last few tables it used, so that
// neither an acquisition nor a release searches the readers tree. Read and
// written under the table's lock; a slot is good while its table's serial
// and prune generation match.
struct reader_cache_slot {
    const nethandle_table* table;
    uint64_t serial;
    uint64_t prune_gen;
    nethandle_reader* reader;
};
constexpr size_t reader_cache_slots = 8;
thread_local reader_cache_slot reader_cache[reader_cache_slots];

std::atomic<uint64_t> next_table_serial{1};

std::atomic<nethandle_table*> runtime_tables[NETHANDLE_TABLE_COUNT];

uint64_t current_thread_id()
{
    thread_local uint64_t id = netplatform_thread_id();
    return id;
}

nethandle_object* find_object(nethandle_table* t, uint64_t handle)
{
    auto at = t->by_handle.find(handle);
    return at == t->by_handle.end() ? nullptr : at->second;
}

// Takes the object out of the table. Called under the lock.
void unlink_object(nethandle_table* t, nethandle_object* o)
{
    t->by_handle.erase(o->handle);
}

reader_cache_slot& cache_slot(const nethandle_table* t)
{
    return reader_cache[t->serial % reader_cache_slots];
}

// The calling thread's record, or nullptr when it has none. Called under the
// lock.
nethandle_reader* find_reader(nethandle_table* t)
{
    const reader_cache_slot& slot = cache_slot(t);
    if (slot.table == t && slot.serial == t->serial && slot.prune_gen == t->prune_gen)
        return slot.reader;
    uint64_t tid = current_thread_id();
    nettree_node* n = nettree_find(t->readers, &tid);
    return n ? static_cast<nethandle_reader*>(n->owner) : nullptr;
}

// Frees every idle reader record. Called under the lock.
void prune_idle_readers(nethandle_table* t)
{
    ++t->prune_gen;
    nettree_node* n = nettree_first(t->readers);
    while (n) {
        nettree_node* next = nettree_next(t->readers, n);
        auto* r = static_cast<nethandle_reader*>(n->owner);
        if (r->count == 0) {
            nettree_remove(t->readers, n);
            netmem_delete(&r);
        }
        n = next;
    }
    const uint32_t left = t->readers->count;
    t->prune_at = left * 2 > reader_prune_floor ? left * 2 : reader_prune_floor;
}

// The calling thread's record, made with count 0 when it has none, and
// remembered in the thread's cache; nullptr when memory runs out. Called
// under the lock.
nethandle_reader* reader_of_caller(nethandle_table* t)
{
    nethandle_reader* r = find_reader(t);
    if (!r) {
        if (t->readers->count >= t->prune_at)
            prune_idle_readers(t);
        r = netmem_new<nethandle_reader>();
        if (!r)
            return nullptr;
        r->thread_id = current_thread_id();
        r->node.key = &r->thread_id;
        r->node.owner = r;
        if (!nettree_insert(t->readers, &r->node)) {
            netmem_delete(&r);
            return nullptr;
        }
    }
    cache_slot(t) = reader_cache_slot{t, t->serial, t->prune_gen, r};
    return r;
}

void free_object(nethandle_object* o)
{
    netmem_free(&o->data);
    netmem_delete(&o);
}

int destroy_task(const netxid* scheduler, uint64_t task_id, const netxid* first, const netxid* second,
                 void** context)
{
    (void)scheduler;
    (void)task_id;
    (void)first;
    (void)second;
    auto* t = static_cast<nethandle_table*>(context[0]);
    auto* o = static_cast<nethandle_object*>(context[1]);
    if (o->destroy)
        o->destroy(t, o->data, o->handle);
    {
        guard g(t->lock);
        unlink_object(t, o);
    }
    free_object(o);
    return netresult_remove_me;
}

void table_free(nethandle_table* t)
{
    // Objects whose destroy task never ran (cancelled with the scheduler, or
    // never added) go without their destroy callbacks: what they refer to
    // may be gone already at this point of the stop.
    for (auto& [handle, object] : t->by_handle)
        free_object(object);
    t->by_handle.clear();
    while (nettree_node* n = nettree_first(t->readers)) {
        nettree_remove(t->readers, n);
        auto* r = static_cast<nethandle_reader*>(n->owner);
        netmem_delete(&r);
    }
    nettree_destroy(&t->readers);
    t->~nethandle_table();
    void* mem = t;
    netmem_free(&mem);
}

} // namespace

nethandle_table* nethandle_table_create()
{
    void* mem = netmem_alloc(sizeof(nethandle_table));
    if (!mem)
        return nullptr;
    auto* t = new (mem) nethandle_table();
    t->serial = next_table_serial.fetch_add(1, std::memory_order_relaxed);
    t->prune_at = reader_prune_floor;
    netsched_format_name(&t->scheduler_name, "96D25219C0EB4C", t);
    nettree_desc desc{};
    desc.compare = netkey_compare8;
    t->readers = nettree_create(&desc);
    if (!t->readers || netsched_create(&t->scheduler_name) != netresult_ok) {
        table_free(t);
        return nullptr;
    }
    return t;
}

void nethandle_table_destroy(nethandle_table** table)
{
    if (!table || !*table)
        return;
    nethandle_table* t = *table;
    *table = nullptr;
    netsched_destroy(&t->scheduler_name);
    table_free(t);
}

namespace {
// Tests make the n-th table of the next nethandle_tables_create fail.
std::atomic<int> tables_fail_at{-1};
} // namespace

void nethandle_tables_fail_at(int n)
{
    tables_fail_at.store(n);
}

int32_t nethandle_tables_create()
{
    for (auto& slot : runtime_tables)
        if (slot.load(std::memory_order_acquire))
            return netresult_failed;
    int fail_at = tables_fail_at.exchange(-1);
    int n = 0;
    for (auto& slot : runtime_tables) {
        nethandle_table* t = n++ == fail_at ? nullptr : nethandle_table_create();
        if (!t)
            return netresult_failed;
        slot.store(t, std::memory_order_release);
    }
    return netresult_ok;
}

void nethandle_tables_destroy()
{
    for (auto& slot : runtime_tables) {
        nethandle_table* t = slot.exchange(nullptr, std::memory_order_acq_rel);
        nethandle_table_destroy(&t);
    }
}

uint64_t nethandle_table_count(nethandle_table* t)
{
    if (!t)
        return 0;
    guard g(t->lock);
    return t->by_handle.size();
}

nethandle_table* nethandle_table_at(unsigned slot)
{
    if (slot >= NETHANDLE_TABLE_COUNT)
        return nullptr;
    return runtime_tables[slot].load(std::memory_order_acquire);
}

uint64_t nethandle_create(nethandle_table* t, uint64_t size, nethandle_destroy_fn destroy, void** data_out)
{
    if (!t || size == 0)
        return 0;
    auto* o = netmem_new<nethandle_object>();
    if (!o)
        return 0;
    o->data = netmem_alloc(static_cast<size_t>(size));
    if (!o->data) {
        netmem_delete(&o);
        return 0;
    }
    o->refs = 1;
    o->destroy = destroy;
    void* data = o->data;
    uint64_t handle;
    {
        guard g(t->lock);
        handle = ++t->last_handle;
        o->handle = handle;
        try {
            t->by_handle.emplace(handle, o);
        } catch (const std::bad_alloc&) {
            handle = 0;
        }
    }
    if (!handle) {
        free_object(o);
        return 0;
    }
    if (data_out)
        *data_out = data;
    return handle;
}

void* nethandle_acquire(nethandle_table* t, uint64_t handle)
{
    if (!t || handle == 0)
        return nullptr;
    guard g(t->lock);
    nethandle_object* o = find_object(t, handle);
    if (!o || o->refs == 0)
        return nullptr;
    // An acquisition that cannot be counted for the thread is refused, so
    // that wait_gone never misses a reference the thread holds.
    nethandle_reader* r = reader_of_caller(t);
    if (!r)
        return nullptr;
    ++o->refs;
    ++r->count;
    return o->data;
}

uint64_t nethandle_release(nethandle_table* t, uint64_t handle)
{
    if (!t || handle == 0)
        return 0;
    nethandle_object* o;
    {
        guard g(t->lock);
        o = find_object(t, handle);
        if (!o || o->refs == 0)
            return 0;
        uint64_t left = --o->refs;
        nethandle_reader* r = find_reader(t);
        if (r && r->count > 0)
            --r->count;
        if (left)
            return left;
    }
    netsched_callback spec{};
    spec.callback = destroy_task;
    spec.context = t;
    spec.extra = o;
    netsched_task_add(&t->scheduler_name, nullptr, nullptr, 0, &spec);
    return 0;
}

int32_t nethandle_discard(nethandle_table* t, uint64_t handle)
{
    if (!t || handle == 0)
        return netresult_bad_argument;
    nethandle_object* o;
    {
        guard g(t->lock);
        o = find_object(t, handle);
        if (!o || o->refs == 0)
            return netresult_bad_argument;
        if (o->refs == 1) {
            // Out of the table first: nobody acquires it while it goes.
            o->refs = 0;
            unlink_object(t, o);
        } else {
            o = nullptr;
        }
    }
    if (!o) {
        nethandle_release(t, handle);
        return netresult_busy;
    }
    if (o->destroy)
        o->destroy(t, o->data, o->handle);
    free_object(o);
    return netresult_ok;
}

bool nethandle_exists(nethandle_table* t, uint64_t handle)
{
    if (!t || handle == 0)
        return false;
    guard g(t->lock);
    return find_object(t, handle) != nullptr;
}

int32_t nethandle_wait_gone(nethandle_table* t, uint64_t handle)
{
    if (!t || handle == 0)
        return netresult_bad_argument;
    {
        guard g(t->lock);
        const nethandle_reader* r = find_reader(t);
        if (r && r->count > 0)
            return netresult_busy;
    }
    for (;;) {
        {
            guard g(t->lock);
            if (!find_object(t, handle))
                return netresult_ok;
        }
        netbackoff_sleep();
    }
}
