/*
 * Fills a new table item with a copy of the caller's spec, so the spec itself need not outlive the
 * insertion.
 */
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
    // The table's item size must cover the header plus a whole spec.
    std::memcpy(reinterpret_cast<uint8_t*>(item) + sizeof(nettable_item), spec, sizeof *spec);
    return netresult_ok;
}
