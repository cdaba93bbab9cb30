// The processing thread and the dispatcher of the receive pipeline.
#include "net/transport_dispatch.h"

#include <cstring>
#include <mutex>

#include "net/admission.h"
#include "net/peer.h"
#include "net/transport.h"
#include "platform/event.h"
#include "platform/timer.h"
#include "platform/udp.h"
#include "runtime/netqueue.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

// Longest the processing thread sleeps without a wake: the tick wakes it
// every 20 ms anyway, this only bounds a lost wake.
constexpr uint64_t PROCESS_WAIT_MS = 100;

void tally(std::atomic<uint64_t>& counter, uint64_t n = 1)
{
    counter.fetch_add(n, std::memory_order_relaxed);
}

netaddr4 source_of(const netqueue_entry& e)
{
    return netaddr4{e.type, static_cast<uint16_t>(e.subtype)};
}

bool same_source(const netqueue_entry& a, const netqueue_entry& b)
{
    return a.type == b.type && a.subtype == b.subtype;
}

// Connect mode: the datagrams of a source without a peer.
void examine_strangers(netstream_transport* t, const netqueue_entry* run, uint64_t n)
{
    uint32_t flags = t->config.flags;
    if (!(flags & NETSTREAM_NODE_CONNECT)) {
        tally(t->handshake.strangers_dropped, n);
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const netqueue_entry& e = run[i];
        if (!e.payload || e.length < sizeof(netudp_datagram) ||
            e.length - sizeof(netudp_datagram) < NETSTREAM_HANDSHAKE_MIN) {
            tally(t->handshake.strangers_dropped);
            continue;
        }
        netaddr4 source = source_of(e);
        const uint8_t* body = static_cast<const uint8_t*>(e.payload) + sizeof(netudp_datagram);
        size_t length = e.length - sizeof(netudp_datagram);
        int32_t r = netresult_refused;
        if (flags & NETSTREAM_NODE_ADMIT_HELLO) {
            r = netcrypto_verify_hello(t, &source, body, length);
            if (r == netresult_ok || r == netresult_no) {
                uint64_t none = 0;
                t->first_peer.compare_exchange_strong(none, netstream_addr_pack(&source));
            }
        }
        // The key record check refuses a hello's length at once, and the
        // hello check a key record's: only one of them does any work.
        if (r < 0 && r != netresult_busy && (flags & NETSTREAM_NODE_ADMIT_KEY))
            netcrypto_accept_key_record(t, &source, body, length);
    }
}

// Hands a peer's run to the data callback on this thread, as its queue's
// drain would, when this thread runs the dispatch queue's handler and
// nothing of the peer waits in its queue or is being handed over. That
// handler is the only one that posts to peer queues, one batch at a time, so
// the run keeps its place behind every earlier one, and the reports of many
// peers cost no worker wake-up each. False when the run must go through the
// queue.
bool hand_over_at_once(netstream_transport* t, netstream_peer* p, netqueue_entry* run, uint64_t n)
{
    // The count holds the queue's messages until the handler's run of them
    // is retired, so 0 also means that no drain still holds any.
    netqueue* queue = p->queue.load(std::memory_order_acquire);
    if (!netqueue_in_handler(t->dispatch_queue) || (queue && netqueue_count(queue) != 0))
        return false;
    void* context[2] = {t, nullptr};
    netstream_peer_queue_forward(run, &n, context);
    return true;
}

void merge(const netqueue_entry* in, netqueue_entry* out, uint64_t begin, uint64_t middle, uint64_t end)
{
    uint64_t i = begin;
    uint64_t j = middle;
    for (uint64_t k = begin; k < end; ++k) {
        // Ties take the left run first: that keeps arrival order.
        if (i < middle && (j >= end || netstream_compare_source(&in[i], &in[j]) <= 0))
            out[k] = in[i++];
        else
            out[k] = in[j++];
    }
}

} // namespace

void netstream_process_tick(void** context)
{
    auto* t = context ? static_cast<netstream_transport*>(context[0]) : nullptr;
    if (t)
        netevent_set(t->wake);
}

uint32_t netstream_process_ring(netstream_transport* transport)
{
    netstream_transport* t = transport;
    if (!t || !t->ring_a || !t->ring_b || !t->dispatch_queue)
        return 0;
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> hold(t->ring_lock);
        n = t->ring_a_count;
        for (uint32_t i = 0; i < n; ++i) {
            const netqueue_entry& a = t->ring_a[i];
            netqueue_entry& b = t->ring_b[i];
            std::memcpy(const_cast<void*>(b.payload), a.payload, a.length);
            b.sender = a.sender;
            b.type = a.type;
            b.subtype = a.subtype;
            b.length = a.length;
        }
        t->ring_a_count = 0;
    }
    if (n && netqueue_post_batch(t->dispatch_queue, t->ring_b, n) != netresult_ok)
        tally(t->handshake.queue_dropped, n);
    return n;
}

uint32_t netstream_process_thread(void* context[2])
{
    auto* t = static_cast<netstream_transport*>(context[0]);
    if (!t)
        return 1;
    while (t->state.load(std::memory_order_acquire) & NETSTREAM_TRANSPORT_RUNNING) {
        uint32_t waiting = 0;
        {
            std::lock_guard<std::mutex> hold(t->ring_lock);
            waiting = t->ring_a_count;
        }
        if (waiting == 0) {
            netevent_wait_ms(t->wake, PROCESS_WAIT_MS);
            continue;
        }
        netstream_process_ring(t);
    }
    return 0;
}

int32_t netstream_process_start(netstream_transport* transport)
{
    if (!transport)
        return netresult_bad_argument;
    if (!transport->process_thread &&
        netthread_start(&transport->process_thread, netstream_process_thread, transport, nullptr) != netresult_ok)
        return netresult_refused;
    if (!transport->tick) {
        void* context[2] = {transport, nullptr};
        transport->tick =
            nettimer_create(NETSTREAM_PROCESS_TICK_MS, NETSTREAM_PROCESS_TICK_MS, netstream_process_tick, context);
        if (!transport->tick)
            return netresult_refused;
    }
    return netresult_ok;
}

int netstream_compare_source(const netqueue_entry* a, const netqueue_entry* b)
{
    if (!a || !b)
        return (a != nullptr) - (b != nullptr);
    // Both fields hold network-order values: their bytes are the wire bytes.
    int r = std::memcmp(&a->type, &b->type, 4);
    if (r)
        return r;
    auto pa = static_cast<uint16_t>(a->subtype);
    auto pb = static_cast<uint16_t>(b->subtype);
    return std::memcmp(&pa, &pb, 2);
}

int32_t netstream_sort_by_source(netqueue_entry* entries, netqueue_entry* scratch, uint64_t count)
{
    if (count && (!entries || !scratch))
        return netresult_bad_argument;
    // Bottom-up merge sort, runs doubling; stable and without allocation.
    netqueue_entry* in = entries;
    netqueue_entry* out = scratch;
    for (uint64_t width = 1; width < count; width *= 2) {
        for (uint64_t begin = 0; begin < count; begin += 2 * width) {
            uint64_t middle = begin + width < count ? begin + width : count;
            uint64_t end = begin + 2 * width < count ? begin + 2 * width : count;
            merge(in, out, begin, middle, end);
        }
        netqueue_entry* swap = in;
        in = out;
        out = swap;
    }
    if (in != entries)
        std::memcpy(entries, in, count * sizeof *entries);
    return netresult_ok;
}

int32_t netstream_dispatch_batch(netstream_transport* transport, const netqueue_entry* sorted, uint64_t count,
                                 netqueue_entry* scratch)
{
    netstream_transport* t = transport;
    if (!t || (count && (!sorted || !scratch)))
        return netresult_bad_argument;
    uint64_t begin = 0;
    while (begin < count) {
        uint64_t end = begin + 1;
        while (end < count && same_source(sorted[begin], sorted[end]))
            ++end;
        const netqueue_entry* run = sorted + begin;
        uint64_t n = end - begin;
        begin = end;

        netaddr4 source = source_of(run[0]);
        nettable_item* item = (run[0].subtype <= 0xFFFF) ? netstream_peer_find(t, &source) : nullptr;
        if (item) {
            netstream_peer* p = netstream_peer_of(item);
            if (!(p->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_CLOSING)) {
                for (uint64_t i = 0; i < n; ++i) {
                    scratch[i] = run[i];
                    scratch[i].sender = p->endpoint_id;
                }
                if (!hand_over_at_once(t, p, scratch, n)) {
                    netqueue* queue = netstream_peer_queue(t, p);
                    if (!queue || netqueue_post_batch(queue, scratch, n) != netresult_ok)
                        tally(t->handshake.queue_dropped, n);
                }
                netstream_peer_release(t);
                continue;
            }
            // Closed at the owner's wish: what it sent now may start anew.
            netstream_peer_close(t, item);
            netstream_peer_release(t);
        }
        examine_strangers(t, run, n);
    }
    return netresult_ok;
}

int netstream_dispatch_queue_handler(const netqueue_entry* batch, uint64_t* count, void** context)
{
    auto* t = context ? static_cast<netstream_transport*>(context[0]) : nullptr;
    if (!t || !batch || !count || !t->sort_a || !t->sort_b)
        return netresult_ok;
    for (uint64_t done = 0; done < *count;) {
        uint64_t n = *count - done;
        if (n > NETSTREAM_SORT_ENTRIES)
            n = NETSTREAM_SORT_ENTRIES;
        std::memcpy(t->sort_a, batch + done, n * sizeof *batch);
        netstream_sort_by_source(t->sort_a, t->sort_b, n);
        netstream_dispatch_batch(t, t->sort_a, n, t->sort_b);
        done += n;
    }
    return netresult_ok;
}
