/*
 * Joins the TLV encoder and stream decoder to message queues. Outgoing fields are encoded into a
 * temporary pool block, posted and the block given back. Incoming bytes go from a feed through the
 * decoder to its sink, which posts each finished message to the channel's queue; the queue's
 * handler then passes it to the owner's callback. Feeding and delivery meet only at that queue, so
 * the callback may run on another thread than the feed. The decoder borrows the channel's pool,
 * which must therefore outlive it.
 */
#include "runtime/nettlv_channel.h"

#include "runtime/netmem.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"

namespace {

constexpr uint64_t CHANNEL_GRANULE = 32;

void* pool_alloc(void* pool, uint64_t n)
{
    return netpool_alloc(static_cast<netpool*>(pool), n);
}

void pool_free(void* pool, void* block)
{
    netpool_free(static_cast<netpool*>(pool), &block);
}

// The decoder's sink: every complete message becomes one queued message.
int32_t post_decoded(const nettlv_message* m, void* context)
{
    // The payload lies in the decoder's buffer and is valid only during this call, so the owner
    // later sees the queue's copy. The post's result goes back to the decoder, where a failure
    // ends the feed.
    auto* ch = static_cast<nettlv_channel*>(context);
    netspan piece{m->length, m->payload};
    return netqueue_post(ch->queue, m->sender, m->type, m->subtype, &piece, 1);
}

void release_pool(nettlv_channel* ch)
{
    if (!ch->pool)
        return;
    // Must choose as nettlv_channel_create did when it got the pool, so pool_name may not change
    // while the channel lives.
    if (!netxid_is_empty(ch->pool_name.raw))
        netpool_release(ch->pool);
    else
        netpool_destroy(&ch->pool);
    ch->pool = nullptr;
}

} // namespace

int32_t nettlv_post(netservice_queue* queue, const netxid* sender, uint32_t type,
                    const nettlv_field* fields, uint64_t count)
{
    if (!queue)
        return netresult_bad_argument;
    uint64_t size = 0;
    // Checks every field before anything is allocated. A u32 field and the end record give (4 + 5)
    // + (0 + 5) = 14 bytes.
    if (nettlv_encoded_size(fields, count, &size) != netresult_ok)
        return netresult_bad_argument;
    void* block = netpool_alloc(queue->pool, size);
    if (!block)
        return netresult_no_resource;
    int32_t r = nettlv_encode(fields, count, static_cast<uint8_t*>(block), size, nullptr);
    if (r == netresult_ok) {
        netspan piece{size, block};
        r = netqueue_post(queue->queue, sender, type, 0, &piece, 1) == netresult_ok ? netresult_ok
                                                                                   : netresult_no_resource;
    }
    // Reached after a failed encode or post too, so the block goes back on every path.
    netpool_free(queue->pool, &block);
    return r;
}

int nettlv_channel_deliver(const netqueue_entry* batch, uint64_t* count, void** context)
{
    auto* ch = static_cast<nettlv_channel*>(context[0]);
    int r = ch->callback(&batch[0], ch->context);
    *count = r == 0 ? 1 : 0;
    return r;
}

nettlv_channel* nettlv_channel_create(const nettlv_channel_desc* desc)
{
    if (!desc)
        return nullptr;
    auto* ch = netmem_new<nettlv_channel>();
    if (!ch)
        return nullptr;
    uint64_t size = desc->pool_size;
    if (size >= 1 && size < NETSERVICE_MIN_POOL)
        size = NETSERVICE_MIN_POOL;
    ch->pool_name = desc->pool_name;
    netxid_normalize(&ch->pool_name);
    ch->callback = desc->callback;
    ch->context[0] = desc->context[0];
    ch->context[1] = desc->context[1];

    if (!netxid_is_empty(ch->pool_name.raw)) {
        ch->pool = netpool_open(&ch->pool_name, size);
    } else {
        netpool_desc pd{size, CHANNEL_GRANULE, 0};
        ch->pool = netpool_create(&pd);
    }
    if (ch->pool) {
        netqueue_desc qd{};
        qd.lifo = 0;
        // The handler reads only batch[0] and counts at most one message, so it depends on batches
        // of one.
        qd.max_batch = NETMAILBOX_BATCH;
        qd.retry_pause_ms = NETMAILBOX_RETRY_MS;
        qd.scheduler_name = desc->scheduler_name;
        qd.pool_name = ch->pool_name;
        qd.pool_size = size;
        qd.handler = desc->callback ? nettlv_channel_deliver : nullptr;
        qd.context[0] = ch;
        ch->queue = netqueue_create(&qd);
    }
    if (ch->queue) {
        nettlv_decoder_desc dd{};
        dd.message_limit = desc->message_limit;
        dd.sink = post_decoded;
        dd.sink_context = ch;
        dd.allocator = {pool_alloc, pool_free, ch->pool};
        ch->decoder = nettlv_decoder_create(&dd);
    }
    // Each part is made only if the one before it was, so this one test covers a failure of any of
    // them.
    if (!ch->decoder) {
        netqueue_destroy(&ch->queue);
        release_pool(ch);
        netmem_delete(&ch);
        return nullptr;
    }
    return ch;
}

int32_t nettlv_channel_destroy(nettlv_channel** slot)
{
    if (!slot || !*slot)
        return netresult_ok;
    nettlv_channel* ch = *slot;
    // On failure, a queue pointer still set means nothch was torn down, and the caller keeps its
    // slot to try again.
    if (netqueue_destroy(&ch->queue) != netresult_ok) {
        // From the channel's own callback nothing has changed; otherwise the
        // drain thread still runs with the channel as its context.
        if (ch->queue)
            return netresult_busy;
        *slot = nullptr;
        return netresult_busy;
    }
    *slot = nullptr;
    // The decoder returns its message buffer to the channel's pool, so it goes before the pool
    // does.
    nettlv_decoder_destroy(&ch->decoder);
    release_pool(ch);
    netmem_delete(&ch);
    return netresult_ok;
}

int32_t nettlv_channel_feed(nettlv_channel* channel, const netqueue_entry* input)
{
    if (!channel || !input)
        return netresult_bad_argument;
    // A message split over two inputs carries the sender, type and subtype of the second, which
    // completed it.
    return nettlv_decode_stream(channel->decoder, &input->sender, input->type, input->subtype,
                                input->payload, input->length);
}
