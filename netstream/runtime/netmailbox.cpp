/*
 * Adapts a netqueue to callbacks that take one message at a time. A create call fills a wrapper
 * record and hands its address to the queue as context[0]; the deliver trampoline recovers the
 * wrapper from there and passes the entry to the user callback. A service queue also holds a pool
 * of its own, made before the queue and given up after it. Destruction is refused from inside the
 * wrapper's own callback, since the queue would be tearing itself down.
 */
#include "runtime/netmailbox.h"

#include <cstring>

#include "runtime/netmem.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"

namespace {

constexpr uint64_t SERVICE_GRANULE = 32;

// Calls the user callback with the single entry; the message counts as
// consumed only when the callback answered 0.
int deliver_one(netmailbox_callback callback, void** user, const netqueue_entry* batch, uint64_t* count)
{
    // The answer goes back unchanged, while any nonzero one leaves the count at 0, so a retry
    // meets the same message again.
    int r = callback(&batch[0], user);
    *count = r == 0 ? 1 : 0;
    return r;
}

netqueue_desc single_message_queue(const netxid& scheduler, const netxid& pool, uint64_t pool_size,
                                   netqueue_handler handler, void* wrapper)
{
    netqueue_desc qd{};
    qd.lifo = 0;
    qd.max_batch = NETMAILBOX_BATCH;
    qd.retry_pause_ms = NETMAILBOX_RETRY_MS;
    qd.scheduler_name = scheduler;
    qd.pool_name = pool;
    qd.pool_size = pool_size;
    qd.handler = handler;
    qd.context[0] = wrapper;
    return qd;
}

} // namespace

int netmailbox_deliver(const netqueue_entry* batch, uint64_t* count, void** context)
{
    auto* mb = static_cast<netmailbox*>(context[0]);
    return deliver_one(mb->callback, mb->context, batch, count);
}

netmailbox* netmailbox_create(const netmailbox_desc* desc)
{
    if (!desc || !desc->callback)
        return nullptr;
    auto* mb = netmem_new<netmailbox>();
    if (!mb)
        return nullptr;
    // Callback and context are filled before the queue is created, because the trampoline reads
    // them through mb as soon as a message is delivered.
    mb->callback = desc->callback;
    mb->context[0] = desc->context[0];
    mb->context[1] = desc->context[1];
    netqueue_desc qd =
        single_message_queue(desc->scheduler_name, desc->pool_name, desc->pool_size, netmailbox_deliver, mb);
    mb->queue = netqueue_create(&qd);
    if (!mb->queue) {
        netmem_delete(&mb);
        return nullptr;
    }
    return mb;
}

int32_t netmailbox_destroy(netmailbox** slot)
{
    if (!slot || !*slot)
        return netresult_ok;
    // Tested before *slot is cleared, so a refused call leaves the caller's handle usable.
    if (netqueue_in_handler((*slot)->queue))
        return netresult_busy;
    netmailbox* mb = *slot;
    *slot = nullptr;
    // A drain thread that was not joined may still reach mb through the queue's context, so mb
    // must not be freed on this path.
    if (netqueue_destroy(&mb->queue) != netresult_ok)
        return netresult_busy;
    netmem_delete(&mb);
    return netresult_ok;
}

int32_t netmailbox_post(netmailbox* mailbox, const netqueue_entry* entry)
{
    if (!mailbox || !entry)
        return netresult_bad_argument;
    netspan piece{entry->length, entry->payload};
    return netqueue_post(mailbox->queue, &entry->sender, entry->type, entry->subtype, &piece, 1);
}

int netservice_deliver(const netqueue_entry* batch, uint64_t* count, void** context)
{
    auto* sq = static_cast<netservice_queue*>(context[0]);
    return deliver_one(sq->callback, sq->context, batch, count);
}

netservice_queue* netservice_queue_create(const netservice_queue_desc* desc)
{
    if (!desc)
        return nullptr;
    auto* sq = netmem_new<netservice_queue>();
    if (!sq)
        return nullptr;
    uint64_t size = desc->pool_size;
    // 0 skips the raise because it has a meaning of its own: 50 becomes 128, 0 stays 0.
    if (size >= 1 && size < NETSERVICE_MIN_POOL)
        size = NETSERVICE_MIN_POOL;
    sq->pool_name = desc->pool_name;
    netxid_normalize(&sq->pool_name);
    sq->callback = desc->callback;
    sq->context[0] = desc->context[0];
    sq->context[1] = desc->context[1];
    bool named = !netxid_is_empty(sq->pool_name.raw);
    if (named) {
        sq->pool = netpool_open(&sq->pool_name, size);
    } else {
        netpool_desc pd{size, SERVICE_GRANULE, 0};
        sq->pool = netpool_create(&pd);
    }
    if (sq->pool) {
        // Without a callback the queue gets no handler, since the trampoline would otherwise call
        // a null pointer.
        netqueue_desc qd = single_message_queue(desc->scheduler_name, sq->pool_name, size,
                                                desc->callback ? netservice_deliver : nullptr, sq);
        qd.lifo = desc->lifo ? 1 : 0;
        sq->queue = netqueue_create(&qd);
    }
    if (!sq->queue) {
        if (named)
            netpool_release(sq->pool);
        else
            netpool_destroy(&sq->pool);
        netmem_delete(&sq);
        return nullptr;
    }
    return sq;
}

int32_t netservice_queue_destroy(netservice_queue** slot)
{
    if (!slot || !*slot)
        return netresult_ok;
    if (netqueue_in_handler((*slot)->queue))
        return netresult_busy;
    netservice_queue* sq = *slot;
    *slot = nullptr;
    if (netqueue_destroy(&sq->queue) != netresult_ok)
        return netresult_busy;
    // The stored name made the same choice at creation, so an opened pool is released and an own
    // one destroyed. Changing sq->pool_name in between would pick the wrong one.
    if (!netxid_is_empty(sq->pool_name.raw))
        netpool_release(sq->pool);
    else
        netpool_destroy(&sq->pool);
    sq->pool = nullptr;
    netmem_delete(&sq);
    return netresult_ok;
}
