#include "runtime/nettable.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/event.h"
#include "platform/platform.h"
#include "runtime/netpool_registry.h"
#include "runtime/netmem.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

namespace {

// One thread's references on a table.
struct reader_entry {
    nettree_node node;          // key = &thread_id
    uint64_t thread_id;         // netplatform_thread_id of the reader
    std::atomic<uint64_t> count;// its references; raised under the table lock only
    uint64_t since;             // table epoch when the count last went from 0 to 1
};

// A thread's entry stays in the readers tree when its count drops to 0, so
// that the next look-up costs neither an allocation nor a tree insertion.
// Idle entries are freed all at once when the tree grows past prune_at
// (threads that stopped reading, or ended); prune_at then doubles the
// entries left, so the cost stays constant per look-up.
constexpr uint32_t reader_prune_floor = 32;

// Each thread remembers its entries of the last few tables it read, so that
// giving a reference back needs neither the table lock nor a tree search.
// An entry cannot go away while its thread holds a reference on it, which is
// exactly when a release may use it.
struct reader_cache_slot {
    const nettable* table;
    uint64_t serial;            // the table's serial (tables may reuse an address)
    uint64_t prune_gen;         // the table's prune generation when cached
    reader_entry* entry;
};
// A thread that walks many small tables in turn (a broadcast's frame visits
// a few tables per viewer) keeps them all here.
constexpr size_t reader_cache_slots = 128;
thread_local reader_cache_slot reader_cache[reader_cache_slots];

std::atomic<uint64_t> next_table_serial{1};

reader_cache_slot& cache_slot(const nettable* t)
{
    // Tables lie at least a cache line apart; the multiplication spreads the
    // bits above that over the slot number.
    const uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(t)) >> 6;
    static_assert(reader_cache_slots == 128, "the shift below takes 7 bits");
    return reader_cache[(v * 0x9E3779B97F4A7C15ull) >> 57];
}

struct guard {
    explicit guard(netlock& l) : lock(l) { netlock_enter(&lock); }
    ~guard() { netlock_leave(&lock); }
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    netlock& lock;
};

uint64_t current_thread_id()
{
    thread_local uint64_t id = netplatform_thread_id();
    return id;
}

bool is_deleted(const nettable_item* item)
{
    return (item->flags.load(std::memory_order_acquire) & NETTABLE_ITEM_DELETED) != 0;
}

// What a look-up by key finds has changed (table lock held).
void note_change(nettable* t)
{
    if (t->desc.changes)
        t->desc.changes->fetch_add(1, std::memory_order_release);
}

bool key_freed(const nettable_item* item)
{
    return (item->flags.load(std::memory_order_relaxed) & NETTABLE_ITEM_KEY_FREED) != 0;
}

bool has_tree(const nettable* t)
{
    return (t->desc.flags & NETTABLE_TREE_INDEX) != 0;
}

uint64_t kind_max(uint32_t kind)
{
    switch (kind) {
    case nettable_key_u8: return 0xFFu;
    case nettable_key_u16: return 0xFFFFu;
    case nettable_key_u32: return 0xFFFFFFFFu;
    default: return UINT64_MAX;
    }
}

void code_key(uint32_t kind, uint64_t v, netxid* out)
{
    std::memset(out, 0, sizeof *out);
    switch (kind) {
    case nettable_key_hex16:
        netxid_format_raw(out->raw, "%016" PRIX64, v);
        break;
    case nettable_key_u8:
        out->raw[0] = static_cast<uint8_t>(v);
        break;
    case nettable_key_u16:
    case nettable_key_u32:
    case nettable_key_u64: {
        int width = kind == nettable_key_u16 ? 2 : (kind == nettable_key_u32 ? 4 : 8);
        for (int i = 0; i < width; ++i)
            out->raw[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
        break;
    }
    default:
        break;
    }
    netxid_normalize(out);
}

bool decode_key(uint32_t kind, const uint8_t* raw, uint64_t* out)
{
    int width;
    switch (kind) {
    case nettable_key_hex16: width = 16; break;
    case nettable_key_u8: width = 1; break;
    case nettable_key_u16: width = 2; break;
    case nettable_key_u32: width = 4; break;
    case nettable_key_u64: width = 8; break;
    default: return false;
    }
    for (size_t i = static_cast<size_t>(width); i < NETXID_SIZE; ++i)
        if (raw[i] != 0)
            return false;
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        if (kind == nettable_key_hex16) {
            uint8_t c = raw[i];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return false;
            v = (v << 4) | static_cast<uint64_t>(d);
        } else {
            v = (v << 8) | raw[i];
        }
    }
    *out = v;
    return true;
}

// Items: zeroed, 64-byte aligned records. Every item of a table is made and
// freed here, so that the table's pool can take over in one place.
nettable_item* item_alloc(nettable* t)
{
    void* mem = t->pool ? netpool_alloc(t->pool, t->desc.item_size) : netmem_alloc(t->desc.item_size);
    if (!mem)
        return nullptr;
    auto* item = new (mem) nettable_item();
    item->node.key = &item->serial;
    item->node.owner = item;
    return item;
}

void item_free(nettable* t, nettable_item* item)
{
    void* block = item;
    if (t->pool)
        netpool_free(t->pool, &block);
    else
        netmem_free(&block);
}

// Index: a tree, or a doubly linked list, sorted by key and, among items of
// one key, newest first. Items of one key other than the newest have had
// their key freed; so can the newest.

// Serial 0, which no item has, marks a probe that matches every item of its
// key; items have serials from 1 on. a and b point at a nettable_order: a
// probe, or an item's serial with its key right behind.
int order_compare(const void* a, const void* b)
{
    const auto* x = static_cast<const nettable_order*>(a);
    const auto* y = static_cast<const nettable_order*>(b);
    const int c = std::memcmp(x->key, y->key, NETXID_SIZE);
    if (c != 0 || x->serial == 0 || y->serial == 0)
        return c;
    return x->serial > y->serial ? -1 : (x->serial < y->serial ? 1 : 0);
}

// Where item sorts, as the index compares it.
const nettable_order* order_of(const nettable_item* item)
{
    return reinterpret_cast<const nettable_order*>(&item->serial);
}

// A probe for key raw with serial s.
nettable_order probe_of(const uint8_t* raw, uint64_t s)
{
    nettable_order p;
    p.serial = s;
    std::memcpy(p.key, raw, NETXID_SIZE);
    return p;
}

// The newest item of that key, whatever its state, or nullptr.
nettable_item* index_newest(nettable* t, const uint8_t* raw)
{
    if (has_tree(t)) {
        // Most keys have one item: any item of the key that still owns it is
        // the newest, and the search stops at the first item of the key.
        const nettable_order any = probe_of(raw, 0);
        nettree_node* n = nettree_find(t->index, &any);
        if (!n || !key_freed(static_cast<nettable_item*>(n->owner)))
            return n ? static_cast<nettable_item*>(n->owner) : nullptr;
        // No serial is above the probe's, so it sorts before every item of
        // the key.
        const nettable_order probe = probe_of(raw, UINT64_MAX);
        n = nettree_lower_bound(t->index, &probe);
        if (!n)
            return nullptr;
        auto* it = static_cast<nettable_item*>(n->owner);
        return std::memcmp(it->key.raw, raw, NETXID_SIZE) == 0 ? it : nullptr;
    }
    for (nettable_item* it = t->list; it; it = it->next) {
        int c = std::memcmp(it->key.raw, raw, NETXID_SIZE);
        if (c == 0)
            return it;
        if (c > 0)
            break;
    }
    return nullptr;
}

// The item that key names (live or deleted), or nullptr.
nettable_item* index_find(nettable* t, const uint8_t* raw)
{
    nettable_item* it = index_newest(t, raw);
    return it && !key_freed(it) ? it : nullptr;
}

// Links a new item at its place; its key is set and names no item.
void index_link(nettable* t, nettable_item* item)
{
    item->serial = ++t->inserted;
    if (has_tree(t)) {
        nettree_insert(t->index, &item->node);
        return;
    }
    nettable_item* prev = nullptr;
    nettable_item* at = t->list;
    while (at && order_compare(order_of(at), order_of(item)) < 0) {
        prev = at;
        at = at->next;
    }
    item->prev = prev;
    item->next = at;
    if (at)
        at->prev = item;
    if (prev)
        prev->next = item;
    else
        t->list = item;
}

// True when item is linked into the index.
bool index_holds(nettable* t, const nettable_item* item)
{
    if (has_tree(t))
        return nettree_find(t->index, order_of(item)) == &item->node;
    for (nettable_item* it = t->list; it; it = it->next)
        if (it == item)
            return true;
    return false;
}

void index_unlink(nettable* t, nettable_item* item)
{
    if (has_tree(t)) {
        nettree_remove(t->index, &item->node);
        return;
    }
    if (item->prev)
        item->prev->next = item->next;
    else if (t->list == item)
        t->list = item->next;
    if (item->next)
        item->next->prev = item->prev;
    item->next = item->prev = nullptr;
}

nettable_item* index_first(nettable* t)
{
    if (has_tree(t)) {
        nettree_node* n = nettree_first(t->index);
        return n ? static_cast<nettable_item*>(n->owner) : nullptr;
    }
    return t->list;
}

nettable_item* index_next(nettable* t, nettable_item* item)
{
    if (has_tree(t)) {
        nettree_node* n = nettree_next(t->index, &item->node);
        return n ? static_cast<nettable_item*>(n->owner) : nullptr;
    }
    return item->next;
}

bool index_empty(nettable* t)
{
    return has_tree(t) ? t->index->count == 0 : t->list == nullptr;
}

// Readers (table lock held).

reader_entry* find_reader(nettable* t, uint64_t tid)
{
    nettree_node* n = nettree_find(t->readers, &tid);
    return n ? static_cast<reader_entry*>(n->owner) : nullptr;
}

// The smallest start epoch among threads holding references; UINT64_MAX
// when none does. The acquire load of each count pairs with the release of
// the reader's last reference: what the reader did with the items happens
// before anything is freed on the strength of this answer.
uint64_t oldest_reader_epoch(nettable* t)
{
    uint64_t oldest = UINT64_MAX;
    for (nettree_node* n = nettree_first(t->readers); n; n = nettree_next(t->readers, n)) {
        auto* e = static_cast<reader_entry*>(n->owner);
        if (e->count.load(std::memory_order_acquire) > 0 && e->since < oldest)
            oldest = e->since;
    }
    return oldest;
}

// Frees reader entries: the idle ones, or all of them (table lock held).
void drop_readers(nettable* t, bool idle_only)
{
    t->prune_gen.fetch_add(1, std::memory_order_release);
    nettree_node* n = nettree_first(t->readers);
    while (n) {
        nettree_node* next = nettree_next(t->readers, n);
        auto* e = static_cast<reader_entry*>(n->owner);
        if (!idle_only || e->count.load(std::memory_order_acquire) == 0) {
            nettree_remove(t->readers, n);
            netmem_delete(&e);
        }
        n = next;
    }
    uint32_t left = t->readers->count;
    t->prune_at = left * 2 > reader_prune_floor ? left * 2 : reader_prune_floor;
}

// Gives back one of the calling thread's references on its entry e. Returns
// the reader total after it, or -1 when the thread holds none. Only the
// owning thread changes its count, so no compare-and-swap is needed. The
// release store comes last: once the count is down, the table's destroyer
// may go ahead and free the table, so nothing of it is touched afterwards.
int64_t entry_release(nettable* t, reader_entry* e)
{
    uint64_t c = e->count.load(std::memory_order_relaxed);
    if (c == 0)
        return -1;
    uint64_t total = t->reader_total.fetch_sub(1, std::memory_order_relaxed) - 1;
    e->count.store(c - 1, std::memory_order_release);
    return static_cast<int64_t>(total);
}

// Deletion (table lock held). True when the item was live until now.
bool mark_deleted_locked(nettable* t, nettable_item* item)
{
    if (is_deleted(item))
        return false;
    item->flags.fetch_or(NETTABLE_ITEM_DELETED, std::memory_order_release);
    t->count.fetch_sub(1, std::memory_order_relaxed);
    item->deleted_epoch = t->epoch++;
    item->gone_next = nullptr;
    if (t->gone_tail)
        t->gone_tail->gone_next = item;
    else
        t->gone_head = item;
    t->gone_tail = item;
    note_change(t);
    return true;
}

// Frees the item's key for a new item; the item itself neither moves nor
// changes, so that a reader holding it and a walk standing on it are not
// disturbed (table lock held).
netresult_e free_key_locked(nettable* t, nettable_item* item)
{
    if (!item || !index_holds(t, item))
        return netresult_refused;
    if (!key_freed(item)) {
        item->flags.fetch_or(NETTABLE_ITEM_KEY_FREED, std::memory_order_relaxed);
        note_change(t);
    }
    return netresult_ok;
}

// Picks a generated key for item and links it (table lock held).
bool assign_generated_key(nettable* t, nettable_item* item)
{
    uint32_t kind = t->desc.key_kind;
    if (t->desc.flags & NETTABLE_SEQUENTIAL) {
        // Keys are never reused, so no item can hold the next one.
        if (t->keys_spent)
            return false;
        uint64_t v = t->next_key;
        if (v == t->key_last)
            t->keys_spent = 1;
        else
            ++t->next_key;
        code_key(kind, v, &item->key);
        index_link(t, item);
        return true;
    }
    // Lowest free: walk the index in key order (which is numeric order for
    // generated keys) and stop at the first gap. Freed keys are gaps.
    uint64_t candidate = t->desc.first_key;
    netxid coded;
    code_key(kind, candidate, &coded);
    for (nettable_item* it = index_first(t); it; it = index_next(t, it)) {
        int c = std::memcmp(it->key.raw, coded.raw, NETXID_SIZE);
        if (c < 0 || key_freed(it))
            continue;
        if (c > 0)
            break;
        if (candidate == t->key_last)
            return false;
        code_key(kind, ++candidate, &coded);
    }
    std::memcpy(&item->key, &coded, sizeof coded);
    index_link(t, item);
    return true;
}

// Collector driving.

uint32_t collector_thread_main(void* context[2])
{
    auto* t = static_cast<nettable*>(context[0]);
    bool more = false;
    while (t->running.load(std::memory_order_acquire)) {
        // While readers hold deleted items back, look again after the core's
        // back-off; otherwise sleep until somebody deletes something.
        if (more)
            netevent_wait_ms(t->wake, static_cast<uint64_t>(netbackoff_task_delay_ms()));
        else
            netevent_wait(t->wake);
        if (!t->running.load(std::memory_order_acquire))
            break;
        more = nettable_collect(t);
    }
    return 0;
}

bool on_scheduler(const nettable* t)
{
    return !netxid_is_empty(t->desc.scheduler_name.raw);
}

// The collector as a scheduler task: a pass, then another look after the
// back-off while readers hold items back. Otherwise it answers 0 without a
// re-arm, which parks it unless a wake re-armed it during the pass (parking
// it explicitly here would swallow such a wake).
int collector_task_main(const netxid* scheduler, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    auto* t = static_cast<nettable*>(context[0]);
    if (nettable_collect(t) &&
        netsched_task_rearm(scheduler, task_id, static_cast<uint64_t>(netbackoff_task_delay_ms())) < 0)
        return netresult_refused;
    return netresult_ok;
}

bool collector_start(nettable* t)
{
    if (on_scheduler(t)) {
        netsched_callback spec{collector_task_main, t, nullptr};
        t->collector_task = netsched_task_add(&t->desc.scheduler_name, nullptr, nullptr, NETSCHED_PARKED, &spec);
        return t->collector_task != 0;
    }
    t->wake = netevent_create();
    if (!t->wake)
        return false;
    t->running.store(1);
    if (netthread_start(&t->collector, collector_thread_main, t, nullptr) != netresult_ok) {
        t->running.store(0);
        return false;
    }
    return true;
}

// Stops the collector. False when its thread could not be joined and may
// still touch the table, which must then stay allocated.
bool collector_stop(nettable* t)
{
    if (t->collector_task) {
        // Waits for a pass in progress. Without the scheduler the task is
        // gone already.
        if (netsched* s = netsched_find(&t->desc.scheduler_name)) {
            netsched_task_cancel(s, t->collector_task, 1);
            netsched_release(s);
        }
        t->collector_task = 0;
        return true;
    }
    if (!t->collector)
        return true;
    t->running.store(0, std::memory_order_release);
    netevent_set(t->wake);
    return netthread_join(&t->collector) == netresult_ok;
}

void table_free(nettable* t)
{
    nettree_destroy(&t->index);
    // Reader entries are owned by the table, not by the tree: free them first.
    if (t->readers)
        drop_readers(t, false);
    nettree_destroy(&t->readers);
    netevent_destroy(&t->wake);
    if (t->pool)
        netpool_release(t->pool);
    t->~nettable();
    void* mem = t;
    netmem_free(&mem);
}

} // namespace

nettable* nettable_create(const nettable_desc* desc)
{
    if (!desc || desc->item_size < sizeof(nettable_item) || desc->key_kind > nettable_key_u64)
        return nullptr;
    uint64_t key_last = 0;
    if (desc->key_kind != nettable_key_name) {
        uint64_t max = kind_max(desc->key_kind);
        if (desc->key_count == 0 || desc->first_key > max)
            return nullptr;
        // A range wider than the kind can code is cut to what it can.
        key_last = desc->key_count - 1 > max - desc->first_key ? max : desc->first_key + desc->key_count - 1;
    }
    void* mem = netmem_alloc(sizeof(nettable));
    if (!mem)
        return nullptr;
    auto* t = new (mem) nettable();
    std::memcpy(&t->desc, desc, sizeof *desc);
    netxid_normalize(&t->desc.pool_name);
    netxid_normalize(&t->desc.scheduler_name);
    t->next_key = desc->first_key;
    t->key_last = key_last;
    t->epoch = 1;
    t->prune_at = reader_prune_floor;
    t->serial = next_table_serial.fetch_add(1, std::memory_order_relaxed);

    nettree_desc readers_desc{};
    readers_desc.pool_name = t->desc.pool_name;
    readers_desc.compare = netkey_compare8;
    t->readers = nettree_create(&readers_desc);
    bool ok = t->readers != nullptr;
    if (ok && has_tree(t)) {
        nettree_desc index_desc{};
        index_desc.pool_name = t->desc.pool_name;
        index_desc.compare = order_compare;
        t->index = nettree_create(&index_desc);
        ok = t->index != nullptr;
    }
    if (ok && !netxid_is_empty(t->desc.pool_name.raw)) {
        t->pool = netpool_open(&t->desc.pool_name, 0);
        ok = t->pool != nullptr;
    }
    if (ok)
        ok = collector_start(t);
    if (!ok) {
        collector_stop(t);
        table_free(t);
        return nullptr;
    }
    return t;
}

nettable* nettable_create_named(uint64_t item_size, nettable_construct_fn construct, nettable_destroy_fn destroy,
                                const netxid* scheduler_name, void* context)
{
    nettable_desc desc{};
    desc.item_size = item_size;
    desc.key_kind = nettable_key_name;
    desc.construct = construct;
    desc.destroy = destroy;
    desc.scheduler_name = *scheduler_name;
    desc.flags = NETTABLE_TREE_INDEX;
    desc.context = context;
    return nettable_create(&desc);
}

int32_t nettable_install(std::atomic<nettable*>* slot, const nettable_desc* desc)
{
    if (!slot || slot->load(std::memory_order_acquire))
        return netresult_already;
    nettable* t = nettable_create(desc);
    if (!t)
        return netresult_refused;
    nettable* expected = nullptr;
    if (!slot->compare_exchange_strong(expected, t, std::memory_order_acq_rel)) {
        nettable_destroy(&t);
        return netresult_already;
    }
    return netresult_ok;
}

void nettable_uninstall(std::atomic<nettable*>* slot)
{
    if (!slot)
        return;
    nettable* t = slot->exchange(nullptr, std::memory_order_acq_rel);
    nettable_destroy(&t);
}

void nettable_destroy(nettable** table)
{
    if (!table || !*table)
        return;
    nettable* t = *table;
    *table = nullptr;
    {
        guard g(t->lock);
        for (nettable_item* it = index_first(t); it; it = index_next(t, it))
            mark_deleted_locked(t, it);
    }
    nettable_wake_collector(t);
    // Destruction lends the collector a hand, so it also completes when the
    // collector's scheduler went away first.
    for (bool helped = false;; helped = true) {
        {
            guard g(t->lock);
            if (index_empty(t) && t->collecting == 0)
                break;
        }
        if (helped)
            netbackoff_sleep();
        nettable_collect(t);
    }
    if (!collector_stop(t))
        return; // the collector thread still runs: leaving the table allocated is the safe choice
    table_free(t);
}

netresult_e nettable_insert(nettable* t, const netxid* name, const netxid* second, void* argument,
                            nettable_item** out, int hold)
{
    if (out)
        *out = nullptr;
    if (!t)
        return netresult_refused;
    bool named = t->desc.key_kind == nettable_key_name;
    // An all-zero name is no name.
    if (named != (name != nullptr && !netxid_is_empty(name->raw)))
        return netresult_refused;
    nettable_item* item = item_alloc(t);
    if (!item)
        return netresult_refused;
    if (named) {
        std::memcpy(item->key.raw, name->raw, NETXID_SIZE);
        netxid_normalize(&item->key);
    }
    if (second) {
        std::memcpy(item->second.raw, second->raw, NETXID_SIZE);
        netxid_normalize(&item->second);
    }

    guard g(t->lock);
    if (named) {
        nettable_item* found = index_find(t, item->key.raw);
        if (found) {
            item_free(t, item);
            if (is_deleted(found))
                return netresult_deleted;
            if (hold && nettable_read_lock(t) < 0)
                return netresult_refused;
            if (out)
                *out = found;
            return netresult_exists;
        }
        index_link(t, item);
    } else if (!assign_generated_key(t, item)) {
        item_free(t, item);
        return netresult_no_resource;
    }
    bool accepted = !t->desc.construct || t->desc.construct(t, item, argument, t->desc.context) == 0;
    if (accepted && hold && nettable_read_lock(t) < 0)
        accepted = false;
    if (!accepted) {
        if (t->desc.destroy)
            t->desc.destroy(t, item, t->desc.context);
        index_unlink(t, item);
        item_free(t, item);
        return netresult_refused;
    }
    t->count.fetch_add(1, std::memory_order_relaxed);
    note_change(t);
    if (out)
        *out = item;
    return netresult_ok;
}

void nettable_lock(nettable* t)
{
    if (t)
        netlock_enter(&t->lock);
}

void nettable_unlock(nettable* t)
{
    if (t)
        netlock_leave(&t->lock);
}

nettable_item* nettable_find(nettable* t, const uint8_t key[NETXID_SIZE])
{
    if (!t || !key)
        return nullptr;
    guard g(t->lock);
    return index_find(t, key);
}

int64_t nettable_read_lock(nettable* t)
{
    if (!t)
        return -1;
    guard g(t->lock);
    uint64_t tid = current_thread_id();
    reader_cache_slot& slot = cache_slot(t);
    reader_entry* e = nullptr;
    if (slot.table == t && slot.serial == t->serial && slot.prune_gen == t->prune_gen.load(std::memory_order_relaxed))
        e = slot.entry;
    else
        e = find_reader(t, tid);
    if (!e) {
        if (t->readers->count >= t->prune_at)
            drop_readers(t, true);
        e = netmem_new<reader_entry>();
        if (!e)
            return -1;
        e->thread_id = tid;
        e->node.key = &e->thread_id;
        e->node.owner = e;
        nettree_insert(t->readers, &e->node);
    }
    slot = reader_cache_slot{t, t->serial, t->prune_gen.load(std::memory_order_relaxed), e};
    // Only this thread changes its own count, so the load and the store
    // below cannot miss one of its releases.
    if (e->count.load(std::memory_order_relaxed) == 0)
        e->since = t->epoch;
    e->count.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int64_t>(t->reader_total.fetch_add(1, std::memory_order_relaxed) + 1);
}

int64_t nettable_read_unlock(nettable* t)
{
    if (!t)
        return -1;
    reader_cache_slot& slot = cache_slot(t);
    if (slot.table == t && slot.serial == t->serial &&
        slot.prune_gen == t->prune_gen.load(std::memory_order_acquire))
        return entry_release(t, slot.entry);
    // Not cached (another table took the slot): look the entry up.
    guard g(t->lock);
    reader_entry* e = find_reader(t, current_thread_id());
    return e ? entry_release(t, e) : -1;
}

void nettable_release_reader(nettable* t)
{
    nettable_read_unlock(t);
}

nettable_item* nettable_first(nettable* t)
{
    if (!t)
        return nullptr;
    guard g(t->lock);
    nettable_item* it = index_first(t);
    while (it && is_deleted(it))
        it = index_next(t, it);
    if (it && nettable_read_lock(t) < 0)
        return nullptr;
    return it;
}

nettable_item* nettable_next(nettable* t, nettable_item* item, int hold)
{
    if (!t)
        return nullptr;
    guard g(t->lock);
    nettable_item* it = item ? index_next(t, item) : index_first(t);
    while (it && is_deleted(it))
        it = index_next(t, it);
    if (hold) {
        if (!item && it && nettable_read_lock(t) < 0)
            return nullptr;
        if (item && !it)
            nettable_read_unlock(t);
    }
    return it;
}

bool nettable_item_matches(nettable* t, const nettable_item* item, const netxid* name, const netxid* second)
{
    (void)t;
    if (!item)
        return false;
    if (name && !netxid_is_empty(name->raw) &&
        (key_freed(item) || std::memcmp(item->key.raw, name->raw, NETXID_SIZE) != 0))
        return false;
    if (second && !netxid_is_empty(second->raw) && std::memcmp(item->second.raw, second->raw, NETXID_SIZE) != 0)
        return false;
    return true;
}

bool nettable_item_is_deleted(const nettable_item* item)
{
    return item && is_deleted(item);
}

uint32_t nettable_count(const nettable* t)
{
    return t ? t->count.load(std::memory_order_relaxed) : 0;
}

int nettable_decode_key(const nettable* t, const netxid* key, uint64_t* out)
{
    if (!t || !key || !out)
        return -1;
    return decode_key(t->desc.key_kind, key->raw, out) ? 0 : -1;
}

nettable_item* nettable_find_live(nettable* t, const uint8_t key[NETXID_SIZE])
{
    if (!t || !key)
        return nullptr;
    guard g(t->lock);
    nettable_item* it = index_find(t, key);
    if (!it || is_deleted(it) || nettable_read_lock(t) < 0)
        return nullptr;
    return it;
}

namespace {

// Marks the live item with that key deleted; with free_name its key names it
// no more, so that the name is free again at once.
void remove_by_key(nettable* t, const uint8_t key[NETXID_SIZE], bool free_name)
{
    if (!t || !key)
        return;
    bool wake = false;
    {
        guard g(t->lock);
        nettable_item* it = index_find(t, key);
        if (!it || is_deleted(it))
            return;
        if (free_name)
            free_key_locked(t, it);
        wake = mark_deleted_locked(t, it);
    }
    if (wake)
        nettable_wake_collector(t);
}

} // namespace

void nettable_remove(nettable* t, const uint8_t key[NETXID_SIZE])
{
    remove_by_key(t, key, true);
}

void nettable_remove_keep_key(nettable* t, const uint8_t key[NETXID_SIZE])
{
    remove_by_key(t, key, false);
}

netresult_e nettable_rekey(nettable* t, nettable_item* item)
{
    if (!t || !item)
        return netresult_refused;
    guard g(t->lock);
    return free_key_locked(t, item);
}

void nettable_mark_deleted(nettable* t, nettable_item* item)
{
    if (!t || !item)
        return;
    {
        guard g(t->lock);
        mark_deleted_locked(t, item);
    }
    nettable_wake_collector(t);
}

void nettable_clear(nettable* t)
{
    if (!t)
        return;
    {
        guard g(t->lock);
        for (nettable_item* it = index_first(t); it; it = index_next(t, it))
            mark_deleted_locked(t, it);
    }
    nettable_wake_collector(t);
}

void nettable_wake_collector(nettable* t)
{
    if (!t)
        return;
    if (t->collector_task)
        netsched_task_rearm(&t->desc.scheduler_name, t->collector_task, 0);
    else if (t->wake)
        netevent_set(t->wake);
}

void nettable_wait_readers(nettable* t)
{
    if (!t)
        return;
    uint64_t target;
    {
        guard g(t->lock);
        reader_entry* own = find_reader(t, current_thread_id());
        if (own && own->count.load(std::memory_order_relaxed) > 0)
            return;
        // Readers that arrive from now on start after target and cannot see
        // anything removed before this call.
        target = t->epoch++;
    }
    for (;;) {
        {
            guard g(t->lock);
            if (oldest_reader_epoch(t) > target)
                return;
        }
        netbackoff_sleep();
    }
}

bool nettable_collect(nettable* t)
{
    if (!t)
        return false;
    nettable_item* batch = nullptr;
    nettable_item** tail = &batch;
    bool remaining;
    {
        guard g(t->lock);
        // Deleted items wait in deletion order, so the ones that no current
        // reader can hold form a prefix of the queue.
        uint64_t oldest = oldest_reader_epoch(t);
        while (t->gone_head && t->gone_head->deleted_epoch < oldest) {
            nettable_item* it = t->gone_head;
            t->gone_head = it->gone_next;
            if (!t->gone_head)
                t->gone_tail = nullptr;
            index_unlink(t, it);
            it->gone_next = nullptr;
            *tail = it;
            tail = &it->gone_next;
        }
        remaining = t->gone_head != nullptr;
        if (batch)
            ++t->collecting;
    }
    if (!batch)
        return remaining;
    while (batch) {
        nettable_item* next = batch->gone_next;
        if (t->desc.destroy)
            t->desc.destroy(t, batch, t->desc.context);
        item_free(t, batch);
        batch = next;
    }
    guard g(t->lock);
    --t->collecting;
    return remaining;
}
