/*
 * Keeps at most one settings channel open, held in a single atomic pointer. Create claims that
 * pointer first and then builds the pool, its registered name and the queues, so
 * settings_channel_get can already return the channel while it is incomplete; destroy takes the
 * pointer out first and then tears the parts down.
 */
#include "settings_channel.h"

#include <atomic>

#include "runtime/netmailbox.h"
#include "runtime/netmem.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netxid.h"

namespace {

std::atomic<settings_channel*> open_channel{nullptr};

netxid pool_name()
{
    netxid name{};
    netxid_from_str(&name, settings_channel_pool_name);
    return name;
}

} // namespace

settings_channel* settings_channel_get()
{
    return open_channel.load();
}

int settings_channel_create()
{
    auto* channel = netmem_new<settings_channel>();
    if (!channel)
        return -1;
    settings_channel* expected = nullptr;
    // The claim comes before the name is registered, so a second create stops here without
    // touching the first one's pool.
    if (!open_channel.compare_exchange_strong(expected, channel)) {
        netmem_delete(&channel);
        return -1;
    }
    const netpool_desc pool_desc{settings_channel_pool_size, settings_channel_granule, 0};
    channel->pool = netpool_create(&pool_desc);
    netxid name = pool_name();
    bool ok = channel->pool && netpool_register(&name, channel->pool) == 0;
    if (!ok) {
        // The name was not ours: destroy must not remove it.
        netpool_destroy(&channel->pool);
    }
    for (auto& queue : channel->queues) {
        if (!ok)
            break;
        netservice_queue_desc desc{};
        desc.pool_name = name;
        queue = netservice_queue_create(&desc);
        ok = queue != nullptr;
    }
    if (!ok) {
        settings_channel_destroy();
        return -1;
    }
    return 0;
}

void settings_channel_destroy()
{
    settings_channel* channel = open_channel.exchange(nullptr);
    if (!channel)
        return;
    // The queues live on the pool, so they go first.
    for (auto& queue : channel->queues)
        netservice_queue_destroy(&queue);
    // No pool here means that create failed before it owned the name.
    if (channel->pool) {
        netxid name = pool_name();
        netpool_unregister(&name);
        netpool_destroy(&channel->pool);
    }
    netmem_delete(&channel);
}
