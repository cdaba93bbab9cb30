#include "runtime/netcallback.h"

#include <cstring>

#include "runtime/netresult.h"
#include "runtime/nettable.h"

int netcallback_item_construct(nettable* table, nettable_item* item, void* argument, void* context)
{
    (void)table;
    (void)context;
    auto* spec = static_cast<const netcallback_spec*>(argument);
    if (!item || !spec || !spec->callback)
        return netresult_refused;
    std::memcpy(reinterpret_cast<uint8_t*>(item) + sizeof(nettable_item), spec, sizeof *spec);
    return netresult_ok;
}

nettable_item* netcallback_next(nettable* table, nettable_item* item, const uint8_t last[NETXID_SIZE])
{
    if (!item)
        return nettable_next(table, nullptr, 0);
    if (std::memcmp(item->key.raw, last, NETXID_SIZE) == 0)
        return nettable_next(table, item, 0);
    nettable_item* n = nettable_next(table, nullptr, 0);
    while (n && std::memcmp(n->key.raw, last, NETXID_SIZE) <= 0)
        n = nettable_next(table, n, 0);
    return n;
}
