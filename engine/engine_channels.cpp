/*
 * Builds channel lists and channel tables, each as one block from the host pool: a header followed
 * by n descriptors. The size functions return 0 for a count above the limit, and the create
 * functions turn that 0, like a failed allocation, into null. A new block is zeroed, then gets its
 * count and initialised property slots. engine_channel_free hands a block back to the host pool.
 */
#include "engine_channels.h"

#include <cstring>

#include "deam_host.h"
#include "runtime/netpool.h"
#include "runtime/netresult.h"

namespace {

void* host_alloc_zeroed(uint64_t size)
{
    netpool* pool = deam_host_pool();
    if (!pool || size == 0)
        return nullptr;
    void* block = netpool_alloc(pool, size);
    if (block)
        std::memset(block, 0, size);
    return block;
}

void init_descriptors(engine_channel_desc* channels, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        engine_property_slots_init(&channels[i].properties);
}

} // namespace

uint64_t engine_channel_list_size(uint64_t n)
{
    // Zero marks a refused count. A count of 0 still yields the header size, so an empty list is a
    // real block.
    return n > ENGINE_CHANNELS_MAX ? 0 : sizeof(engine_channel_list) + n * sizeof(engine_channel_desc);
}

uint64_t engine_channel_table_size(uint64_t n)
{
    return n > ENGINE_CHANNELS_MAX ? 0 : sizeof(engine_channel_table) + n * sizeof(engine_channel_desc);
}

engine_address_set* engine_address_set_build(engine_address_set* set, const netxid* channel, const netxid* node,
                                             const netxid* endpoint, const netxid* sequence)
{
    if (!set)
        return nullptr;
    // The wipe comes before the copies, so no source may point into set itself. A null source
    // leaves its address zero.
    std::memset(set, 0, sizeof *set);
    const netxid* sources[engine_address_count] = {channel, node, endpoint, sequence};
    for (unsigned i = 0; i < engine_address_count; ++i)
        if (sources[i])
            set->address[i] = *sources[i];
    return set;
}

engine_channel_list* engine_channel_list_create(uint64_t n)
{
    const uint64_t size = engine_channel_list_size(n);
    auto* list = static_cast<engine_channel_list*>(size ? host_alloc_zeroed(size) : nullptr);
    if (!list)
        return nullptr;
    list->count = n;
    init_descriptors(list->channels, n);
    return list;
}

engine_channel_list* engine_channel_list_clone(const engine_channel_list* list)
{
    if (!list)
        return nullptr;
    engine_channel_list* copy = engine_channel_list_create(list->count);
    // The descriptors are copied byte for byte over the freshly initialised ones, property slots
    // included.
    if (copy && list->count)
        std::memcpy(copy->channels, list->channels, list->count * sizeof(engine_channel_desc));
    return copy;
}

engine_channel_table* engine_channel_table_create(const uint8_t* text, const engine_address_set* set, int32_t kind,
                                                  uint64_t n)
{
    const uint64_t size = engine_channel_table_size(n);
    if (!set || !size)
        return nullptr;
    auto* table = static_cast<engine_channel_table*>(host_alloc_zeroed(size));
    if (!table)
        return nullptr;
    table->session.kind = kind;
    engine_address_set_build(&table->session.addresses, &set->address[0], &set->address[1], &set->address[2],
                             &set->address[3]);
    // Reads ENGINE_TEXT_SIZE bytes whatever the text's length, so the source must be that large.
    if (text)
        std::memcpy(table->session.text, text, ENGINE_TEXT_SIZE);
    table->count = n;
    init_descriptors(table->channels, n);
    return table;
}

int32_t engine_channel_free(void** slot)
{
    // Nothing to free counts as success, even without a pool.
    if (!slot || !*slot)
        return netresult_ok;
    netpool* pool = deam_host_pool();
    if (!pool)
        return netresult_failed;
    return netpool_free(pool, slot);
}
