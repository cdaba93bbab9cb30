/*
 * Keeps private copies of byte values in a name-ordered table and copies them out again by
 * position or by name. Storing formats the name and inserts an item, for which the table's
 * construct callback allocates and fills a block; the destroy callback frees it. Access by
 * position goes through one walking helper, while reading by name looks the item up and gives its
 * reader reference back itself.
 */
#include "runtime/netblob.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "runtime/netmem.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

namespace {

// An entry of a blob registry: the table's item header, then the value.
struct blob_entry {
    // Must stay the first member, because the callbacks and netblob_read cast nettable_item
    // pointers to blob_entry.
    nettable_item header;
    uint32_t value;
    uint8_t* data; // zeroed 64-byte-aligned block of size bytes, owned here
    uint64_t size;
};

// Carries the arguments of netblob_put through nettable_insert to blob_construct; bytes still
// points at the caller's memory.
struct blob_put_args {
    uint32_t value;
    const void* bytes;
    uint64_t size;
};

int blob_construct(nettable*, nettable_item* item, void* argument, void*)
{
    auto* entry = reinterpret_cast<blob_entry*>(item);
    auto* args = static_cast<blob_put_args*>(argument);
    // A zero-sized value still gets a block, so a present entry always has data.
    entry->data = static_cast<uint8_t*>(netmem_alloc(args->size ? args->size : 1));
    if (!entry->data)
        return -1;
    // bytes may be null when size is 0, and memcpy must not be given a null pointer even then.
    if (args->size)
        std::memcpy(entry->data, args->bytes, args->size);
    entry->size = args->size;
    entry->value = args->value;
    return 0;
}

void blob_destroy(nettable*, nettable_item* item, void*)
{
    auto* entry = reinterpret_cast<blob_entry*>(item);
    // netmem_free takes the address of a void pointer, hence the local copy; the entry's own field
    // is cleared separately.
    void* data = entry->data;
    netmem_free(&data);
    entry->data = nullptr;
}

} // namespace

netblob_registry* netblob_registry_create(uint32_t replace)
{
    auto* registry = netmem_new<netblob_registry>();
    if (!registry)
        return nullptr;
    registry->replace = replace ? 1 : 0;
    nettable_desc desc{};
    // The item size covers the whole entry, so the value fields have room behind the header.
    desc.item_size = sizeof(blob_entry);
    desc.key_kind = nettable_key_name;
    desc.construct = blob_construct;
    desc.destroy = blob_destroy;
    netxid_from_str(&desc.scheduler_name, NETSCHED_DEFAULT_NAME);
    desc.flags = NETTABLE_TREE_INDEX;
    desc.context = registry;
    registry->table = nettable_create(&desc);
    if (!registry->table) {
        netmem_delete(&registry);
        return nullptr;
    }
    return registry;
}

void netblob_registry_destroy(netblob_registry** registry)
{
    if (!registry || !*registry)
        return;
    // The table goes first, since its pointer is kept in the registry block that is freed next.
    nettable_destroy(&(*registry)->table);
    netmem_delete(registry);
}

int netblob_put(netblob_registry* registry, const char* text, uint32_t index, uint32_t value, const void* bytes,
                uint64_t size)
{
    if (!registry || !registry->table || !text || (size && !bytes))
        return -1;
    netxid name;
    // 0xFFFFFFFF is reserved for "no index" and cannot number an entry. The eight fixed digits
    // keep name order equal to index order: 00000009 sorts before 00000010, where a bare 10 would
    // come before 9.
    if (index == 0xFFFFFFFFu)
        netxid_format(&name, "%s", text);
    else
        netxid_format(&name, "%s%08X", text, index);
    if (netxid_is_empty(name.raw))
        return -1;
    // Removal and insertion are two separate calls, so a reader in between finds no entry, and a
    // failed insertion leaves the old value gone.
    if (registry->replace)
        nettable_remove(registry->table, name.raw);
    blob_put_args args{value, bytes, size};
    nettable_item* item = nullptr;
    netresult_e r = nettable_insert(registry->table, &name, nullptr, &args, &item, 0);
    return r == netresult_ok ? 0 : -1;
}

namespace {

// Runs use on the n-th live entry in name order under a reader reference
// and answers its result; -1 when there is no such entry.
template <typename Use>
int with_entry(netblob_registry* registry, int32_t n, Use use)
{
    if (!registry || !registry->table || n < 0)
        return -1;
    int32_t i = 0;
    int result = -1;
    nettable_each<blob_entry>(registry->table, [&](blob_entry* entry) {
        // Compares before counting: n = 2 passes over positions 0 and 1 and runs use on the third
        // entry. Returning true continues the walk and false ends it, so the cost grows with n.
        if (i++ != n)
            return true;
        result = use(entry);
        return false;
    });
    return result;
}

} // namespace

int netblob_get_value(netblob_registry* registry, int32_t n, void* out, uint64_t size, uint32_t* value)
{
    if (size && !out)
        return -1;
    return with_entry(registry, n, [&](blob_entry* entry) {
        // A mismatch leaves both out and *value untouched. Positions shift as names come and go,
        // so n may mean another entry on the next call.
        if (entry->size != size)
            return 1;
        if (size)
            std::memcpy(out, entry->data, size);
        if (value)
            *value = entry->value;
        return 0;
    });
}

int netblob_write(netblob_registry* registry, int32_t n, const void* bytes, uint64_t size)
{
    if (size && !bytes)
        return -1;
    // Overwrites the block in place; the entry's size and value word stay as they were.
    return with_entry(registry, n, [&](blob_entry* entry) {
        if (entry->size != size)
            return 1;
        if (size)
            std::memcpy(entry->data, bytes, size);
        return 0;
    });
}

int netblob_get(netblob_registry* registry, int32_t n, void* out, uint64_t size)
{
    return netblob_get_value(registry, n, out, size, nullptr);
}

int netblob_read(netblob_registry* registry, const char* text, uint32_t index, void* out, uint64_t room,
                 uint64_t* size)
{
    if (!registry || !registry->table || !text || !size)
        return -1;
    *size = 0;
    netxid name;
    if (index == 0xFFFFFFFFu)
        netxid_format(&name, "%s", text);
    else
        netxid_format(&name, "%s%08X", text, index);
    // A found item comes with a reader reference, so each path after the null check has to reach
    // nettable_release_reader.
    nettable_item* item = nettable_find_live(registry->table, name.raw);
    if (!item)
        return 1;
    auto* entry = reinterpret_cast<blob_entry*>(item);
    *size = entry->size;
    // *size keeps the full size, so a caller can notice a cut: a 100-byte entry with room 64
    // copies 64 bytes and reports 100.
    uint64_t n = entry->size < room ? entry->size : room;
    // A null out is allowed and just queries the size.
    if (n && out)
        std::memcpy(out, entry->data, n);
    nettable_release_reader(registry->table);
    return 0;
}

uint32_t netblob_count(const netblob_registry* registry)
{
    return registry ? nettable_count(registry->table) : 0;
}
