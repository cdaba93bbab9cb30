#include "runtime/netsignal.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"

namespace {

static_assert(offsetof(netsignal, connections) == sizeof(nettable_item),
              "the connection table must be the first user word of a signal");

std::atomic<nettable*> registry_table{nullptr};

// Connections an emit takes from the table per visit to its lock.
constexpr int emit_batch = 8;

netxid named(const char* text)
{
    netxid x;
    netxid_from_str(&x, text);
    return x;
}

int signal_construct(nettable* table, nettable_item* item, void* argument, void* context)
{
    (void)table;
    (void)argument;
    (void)context;
    nettable_desc desc{};
    desc.item_size = sizeof(netsignal_connection);
    desc.key_kind = nettable_key_u64;
    desc.first_key = 1;
    desc.key_count = 0x7FFFFFFFFFFFFFFFull;
    desc.construct = netcallback_item_construct;
    desc.pool_name = named(NETPOOL_DEFAULT_NAME);
    desc.scheduler_name = named(NETSCHED_DEFAULT_NAME);
    // Sorted list, lowest free key: a walk calls connections in id order and
    // ids of disconnected callbacks are used again.
    desc.flags = 0;
    auto* sig = reinterpret_cast<netsignal*>(item);
    sig->connections = nettable_create(&desc);
    return sig->connections ? netresult_ok : netresult_refused;
}

// The live signal of that name with a registry reader reference taken, or
// nullptr (no reference held).
netsignal* find_signal(nettable* reg, const netxid* name)
{
    return reinterpret_cast<netsignal*>(nettable_find_live(reg, name->raw));
}

} // namespace

void nettable_destroy_nested_table(nettable* table, nettable_item* item, void* context)
{
    (void)table;
    (void)context;
    if (!item)
        return;
    auto** nested = reinterpret_cast<nettable**>(reinterpret_cast<uint8_t*>(item) + sizeof(nettable_item));
    nettable_destroy(nested);
}

int32_t netsignal_registry_create()
{
    nettable_desc desc{};
    desc.item_size = sizeof(netsignal);
    desc.key_kind = nettable_key_name;
    desc.construct = signal_construct;
    desc.destroy = nettable_destroy_nested_table;
    desc.pool_name = named(NETPOOL_DEFAULT_NAME);
    desc.scheduler_name = named(NETSCHED_DEFAULT_NAME);
    desc.flags = NETTABLE_TREE_INDEX;
    return nettable_install(&registry_table, &desc) == netresult_ok ? netresult_ok : netresult_failed;
}

void netsignal_registry_destroy()
{
    nettable_uninstall(&registry_table);
}

nettable* netsignal_registry()
{
    return registry_table.load(std::memory_order_acquire);
}

int32_t netsignal_create(const netxid* name)
{
    nettable* reg = netsignal_registry();
    if (!reg || !name || netxid_is_empty(name->raw))
        return netresult_failed;
    nettable_item* out = nullptr;
    netresult_e r = nettable_insert(reg, name, nullptr, nullptr, &out, 0);
    return r == netresult_ok || r == netresult_exists ? netresult_ok : netresult_failed;
}

int32_t netsignal_create_str(const char* name)
{
    if (!name)
        return netresult_failed;
    netxid x = named(name);
    return netsignal_create(&x);
}

int32_t netsignal_destroy(const char* name)
{
    nettable* reg = netsignal_registry();
    if (!reg || !name)
        return netresult_failed;
    netxid x = named(name);
    bool known;
    {
        nettable_lock(reg);
        nettable_item* it = nettable_find(reg, x.raw);
        known = it && !nettable_item_is_deleted(it);
        nettable_unlock(reg);
    }
    nettable_remove(reg, x.raw);
    nettable_wait_readers(reg);
    return known ? netresult_ok : netresult_not_found;
}

uint64_t netsignal_connect(const netxid* name, const netcallback_spec* spec)
{
    nettable* reg = netsignal_registry();
    if (!reg || !name || !spec || !spec->callback)
        return 0;
    netsignal* sig = find_signal(reg, name);
    if (!sig)
        return 0;
    uint64_t id = 0;
    nettable_item* item = nullptr;
    // The argument is only read by the construct callback.
    if (nettable_insert(sig->connections, nullptr, nullptr, const_cast<netcallback_spec*>(spec), &item, 1) ==
        netresult_ok) {
        nettable_lock(sig->connections);
        if (nettable_decode_key(sig->connections, &item->key, &id) != 0)
            id = 0;
        nettable_unlock(sig->connections);
        nettable_release_reader(sig->connections);
    }
    nettable_release_reader(reg);
    return id;
}

int32_t netsignal_disconnect(const netxid* name, uint64_t id)
{
    if (!name || id == 0)
        return netresult_bad_argument;
    nettable* reg = netsignal_registry();
    if (!reg)
        return netresult_refused;
    netsignal* sig = find_signal(reg, name);
    if (!sig)
        return netresult_refused;
    netxid key;
    netxid_from_u64(&key, id);
    bool known;
    {
        nettable_lock(sig->connections);
        nettable_item* it = nettable_find(sig->connections, key.raw);
        known = it && !nettable_item_is_deleted(it);
        nettable_unlock(sig->connections);
    }
    nettable_remove(sig->connections, key.raw);
    nettable_wait_readers(sig->connections);
    nettable_release_reader(reg);
    return known ? netresult_ok : netresult_not_found;
}

int32_t netsignal_emit(const netxid* name, uint32_t type, const void* data, uint64_t length, uint64_t a, uint64_t b)
{
    nettable* reg = netsignal_registry();
    if (!reg || !name)
        return NETSIGNAL_NO_ANSWER;
    netsignal* sig = find_signal(reg, name);
    if (!sig)
        return NETSIGNAL_NO_ANSWER;
    int32_t result = NETSIGNAL_NO_ANSWER;
    nettable* conns = sig->connections;
    // One reference for the whole walk keeps every connection seen in memory,
    // even one disconnected while its callback runs. The walk takes a few
    // connections per visit to the lock; one disconnected after it was taken
    // is marked deleted before its disconnect returns, and is skipped.
    nettable_lock(conns);
    if (nettable_read_lock(conns) >= 0) {
        nettable_item* it = nullptr;
        for (;;) {
            nettable_item* taken[emit_batch];
            int n = 0;
            while (n < emit_batch) {
                nettable_item* next = nettable_next(conns, it, 0);
                if (!next)
                    break;
                it = next;
                taken[n++] = it;
            }
            // An empty visit ends the walk, so connections made by the
            // callbacks of the last batch, with higher ids, are reached too.
            if (n == 0)
                break;
            nettable_unlock(conns);
            for (int i = 0; i < n; ++i) {
                if (nettable_item_is_deleted(taken[i]))
                    continue;
                auto* c = reinterpret_cast<netsignal_connection*>(taken[i]);
                auto fn = netcallback_cast<netsignal_fn>(c->spec.callback);
                int32_t r = fn(type, data, length, a, b, &c->spec.user);
                if (r != netresult_not_mine)
                    result = r;
            }
            nettable_lock(conns);
        }
        nettable_read_unlock(conns);
    }
    nettable_unlock(conns);
    nettable_release_reader(reg);
    return result;
}
