#include "runtime/netpool_registry.h"

#include <atomic>
#include <cstring>

#include "runtime/netmem.h"
#include "runtime/nettable.h"

namespace {

// A registry item: the registered pool and the table of its sub-pools.
struct netpool_entry {
    nettable_item header;
    netpool* pool;      // the registered pool (not owned)
    nettable* subpools; // sub-pools carved from it; keys generated from 0
};

// A sub-pool item; its second identifier is the name of the entry it was
// carved from. Whoever destroys the sub-pool first (a release, or the
// collector after the name went) takes it out of here, so it is destroyed
// once.
struct netpool_sub_entry {
    nettable_item header;
    std::atomic<netpool*> pool;
};

struct netpool_registry {
    nettable* table;
    netpool* default_pool;
};

std::atomic<netpool_registry*> registry{nullptr};

struct entry_argument {
    netpool* pool;
    nettable* subpools;
};

struct sub_argument {
    netpool* parent;
    uint64_t size;
};

netxid named(const char* text)
{
    netxid x;
    netxid_from_str(&x, text);
    return x;
}

int entry_construct(nettable*, nettable_item* item, void* argument, void*)
{
    auto* entry = reinterpret_cast<netpool_entry*>(item);
    auto* arg = static_cast<entry_argument*>(argument);
    entry->pool = arg->pool;
    entry->subpools = arg->subpools;
    return 0;
}

void entry_destroy(nettable*, nettable_item* item, void*)
{
    auto* entry = reinterpret_cast<netpool_entry*>(item);
    // A refused construct leaves subpools empty; the caller destroys the
    // table it made itself.
    nettable_destroy(&entry->subpools);
}

int sub_construct(nettable*, nettable_item* item, void* argument, void*)
{
    auto* sub = reinterpret_cast<netpool_sub_entry*>(item);
    auto* arg = static_cast<sub_argument*>(argument);
    netpool* pool = netpool_create_sub(arg->parent, arg->size);
    if (!pool)
        return 1;
    sub->pool.store(pool);
    return 0;
}

void sub_destroy(nettable*, nettable_item* item, void*)
{
    auto* sub = reinterpret_cast<netpool_sub_entry*>(item);
    netpool* pool = sub->pool.exchange(nullptr);
    netpool_destroy(&pool);
}

nettable* make_table(uint64_t item_size, uint32_t key_kind, uint64_t key_count, nettable_construct_fn construct,
                     nettable_destroy_fn destroy)
{
    nettable_desc desc{};
    desc.item_size = item_size;
    desc.key_kind = key_kind;
    desc.first_key = 0;
    desc.key_count = key_count;
    desc.construct = construct;
    desc.destroy = destroy;
    desc.scheduler_name = named(NETPOOL_COLLECTOR_SCHEDULER);
    desc.flags = NETTABLE_TREE_INDEX;
    return nettable_create(&desc);
}

// The live entry of that name with a reader reference on the registry table
// taken, or nullptr (no reference held).
netpool_entry* find_entry(nettable* table, const netxid* name)
{
    return reinterpret_cast<netpool_entry*>(nettable_find_live(table, name->raw));
}

// When pool is a sub-pool of entry: destroys it, removes its item and
// answers true.
bool release_sub(netpool_entry* entry, netpool* pool)
{
    nettable* subs = entry->subpools;
    bool found = false;
    nettable_each<netpool_sub_entry>(subs, [&](netpool_sub_entry* sub) {
        netpool* expected = pool;
        if (!sub->pool.compare_exchange_strong(expected, nullptr))
            return true;
        // The walk's reference keeps the item valid while it is removed.
        nettable_remove(subs, sub->header.key.raw);
        found = true;
        return false;
    });
    if (found)
        netpool_destroy(&pool);
    return found;
}

} // namespace

int32_t netpool_registry_init(uint64_t default_size)
{
    if (registry.load())
        return netresult_failed;
    auto* r = netmem_new<netpool_registry>();
    if (!r)
        return netresult_failed;
    netpool_registry* expected = nullptr;
    if (!registry.compare_exchange_strong(expected, r)) {
        netmem_delete(&r);
        return netresult_failed;
    }
    r->table = make_table(sizeof(netpool_entry), nettable_key_name, 0, entry_construct, entry_destroy);
    netpool_desc desc{default_size, NETPOOL_DEFAULT_GRANULE, 0};
    r->default_pool = r->table ? netpool_create(&desc) : nullptr;
    netxid name = named(NETPOOL_DEFAULT_NAME);
    if (!r->default_pool || netpool_register(&name, r->default_pool) != netresult_ok) {
        netpool_registry_term();
        return netresult_failed;
    }
    return netresult_ok;
}

void netpool_registry_term()
{
    netpool_registry* r = registry.load();
    if (!r)
        return;
    netxid name = named(NETPOOL_DEFAULT_NAME);
    netpool_unregister(&name);
    nettable_destroy(&r->table);
    netpool_destroy(&r->default_pool);
    registry.store(nullptr);
    netmem_delete(&r);
}

netpool* netpool_default()
{
    netpool_registry* r = registry.load();
    return r ? r->default_pool : nullptr;
}

int32_t netpool_register(const netxid* name, netpool* pool)
{
    netpool_registry* r = registry.load();
    if (!r || !r->table || !name || !pool || netxid_is_empty(name->raw))
        return netresult_failed;
    entry_argument arg{pool, make_table(sizeof(netpool_sub_entry), nettable_key_u32, 1ull << 32, sub_construct,
                                        sub_destroy)};
    if (!arg.subpools)
        return netresult_failed;
    nettable_item* item = nullptr;
    netresult_e result = nettable_insert(r->table, name, nullptr, &arg, &item, 0);
    if (result != netresult_ok) {
        nettable_destroy(&arg.subpools);
        return netresult_failed;
    }
    return netresult_ok;
}

void netpool_unregister(const netxid* name)
{
    netpool_registry* r = registry.load();
    if (!r || !r->table || !name)
        return;
    nettable_remove(r->table, name->raw);
}

netpool* netpool_open(const netxid* name, uint64_t n)
{
    netpool_registry* r = registry.load();
    if (!r || !r->table || !name)
        return nullptr;
    netpool_entry* entry = find_entry(r->table, name);
    if (!entry)
        return nullptr;
    netpool* pool = nullptr;
    if (n == 0) {
        pool = entry->pool;
    } else {
        sub_argument arg{entry->pool, n};
        nettable_item* item = nullptr;
        if (nettable_insert(entry->subpools, nullptr, &entry->header.key, &arg, &item, 0) == netresult_ok)
            pool = reinterpret_cast<netpool_sub_entry*>(item)->pool.load();
    }
    nettable_release_reader(r->table);
    return pool;
}

void netpool_release(netpool* pool)
{
    netpool_registry* r = registry.load();
    if (!r || !r->table || !pool)
        return;
    nettable_each<netpool_entry>(r->table, [&](netpool_entry* entry) {
        return !(entry->pool == pool || release_sub(entry, pool));
    });
}

int netpool_exists(const netxid* name)
{
    netpool_registry* r = registry.load();
    if (!r || !r->table || !name)
        return 0;
    nettable_lock(r->table);
    nettable_item* item = nettable_find(r->table, name->raw);
    int live = item && !nettable_item_is_deleted(item);
    nettable_unlock(r->table);
    return live;
}
