// The unicast receive threads and their hand-off into ring A.
#include "net/transport_recv.h"

#include <cstring>

#include "net/transport.h"
#include "platform/event.h"
#include "platform/platform.h"
#include "platform/udp.h"
#include "runtime/netqueue.h"
#include "runtime/nettime.h"

int64_t netstream_receive_wait_next(int64_t wait_ns, bool received)
{
    if (received) {
        int64_t half = wait_ns / 2;
        return half < NETSTREAM_RECEIVE_WAIT_MIN_NS ? NETSTREAM_RECEIVE_WAIT_MIN_NS : half;
    }
    if (wait_ns > NETSTREAM_RECEIVE_WAIT_MAX_NS / 2)
        return NETSTREAM_RECEIVE_WAIT_MAX_NS;
    int64_t twice = wait_ns * 2;
    return twice < NETSTREAM_RECEIVE_WAIT_MIN_NS ? NETSTREAM_RECEIVE_WAIT_MIN_NS : twice;
}

int32_t netstream_udp_receive_batch(netstream_transport* transport, netstream_udp_socket* socket,
                                    netudp_datagram** buffers, uint64_t* count, int64_t timeout_ns)
{
    if (!transport || !socket || !buffers || !count || *count == 0)
        return netresult_bad_argument;
    uint64_t capacity = *count;
    *count = 0;
    if (timeout_ns < 0)
        timeout_ns = 0;
    uint64_t start = nettime_mono_ns();
    uint64_t n = 0;
    bool waited = false;
    netplatform_udp_slot slots[NETPLATFORM_UDP_BATCH_MAX];
    // Skipped datagrams (oversized, transient errors) count against the batch
    // too, so that a stream of them cannot keep the loop here for ever.
    for (uint64_t reads = 0; n < capacity && reads < 2 * capacity;) {
        // The buffers from n on, up to the first missing one, in one call.
        size_t room = 0;
        while (room < NETPLATFORM_UDP_BATCH_MAX && n + room < capacity && buffers[n + room]) {
            slots[room].buffer = netudp_datagram_data(buffers[n + room]);
            slots[room].capacity = NETPROTO_MAX_DATAGRAM;
            ++room;
        }
        if (room == 0)
            return n ? (*count = n, netresult_ok) : netresult_bad_argument;
        size_t got = 0;
        netplatform_io_e io = netplatform_udp_recv_batch(socket->fd, slots, room, &got);
        if (io == netplatform_io_ok) {
            reads += got;
            const uint64_t now_ms = nettime_mono_ms();
            for (size_t i = 0; i < got; ++i) {
                if (slots[i].oversized) {
                    socket->oversized_dropped.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                // A datagram behind a dropped one moves down into the first free buffer.
                netudp_datagram* d = buffers[n];
                if (slots[i].buffer != netudp_datagram_data(d))
                    std::memcpy(netudp_datagram_data(d), slots[i].buffer, slots[i].length);
                d->address = slots[i].address;
                d->port = slots[i].port;
                d->pad = 0;
                d->sent = 0;
                d->length = slots[i].length;
                d->time_ms = now_ms;
                ++n;
            }
            // Fewer than asked for: nothing more was waiting. After a wait
            // this takes every datagram that came meanwhile, not only the
            // one that ended it.
            if (got < room && n > 0)
                break;
        } else if (io == netplatform_io_transient) {
            ++reads;
            socket->transient_errors.fetch_add(1, std::memory_order_relaxed);
        } else if (io == netplatform_io_would_block) {
            if (n > 0 || waited)
                break;
            int64_t left = timeout_ns - static_cast<int64_t>(nettime_mono_ns() - start);
            int w = netplatform_udp_wait_read_or_wake(socket->fd, transport->receive_stop_fd, left > 0 ? left : 0);
            if (w < 0)
                return netresult_refused;
            if (w != 1) {
                if (w == 0)
                    transport->receive_idle_waits.fetch_add(1, std::memory_order_relaxed);
                break;
            }
            waited = true;
            continue;
        } else {
            if (n == 0)
                return netresult_refused;
            break; // hand over what came; the error shows again at the next read
        }
        if (static_cast<int64_t>(nettime_mono_ns() - start) >= timeout_ns && n > 0)
            break;
    }
    *count = n;
    return n ? netresult_ok : netresult_no;
}

uint32_t netstream_receive_handoff(netstream_transport* transport, netudp_datagram* const* buffers, uint64_t count)
{
    if (!transport || !buffers || !transport->ring_a || !transport->ring_buffers)
        return 0;
    uint32_t taken = 0;
    uint32_t last_length = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(transport->ring_lock);
        for (uint64_t i = 0; i < count; ++i) {
            const netudp_datagram* d = buffers[i];
            if (!d || d->length > NETPROTO_MAX_DATAGRAM)
                continue;
            if (transport->ring_a_count >= NETSTREAM_RING_ENTRIES) {
                transport->ring_dropped.fetch_add(count - i, std::memory_order_relaxed);
                break;
            }
            uint32_t slot = transport->ring_a_count++;
            uint8_t* buffer = transport->ring_buffers + static_cast<size_t>(slot) * NETSTREAM_RECEIVE_BUFFER;
            std::memcpy(buffer, d, sizeof(netudp_datagram) + d->length);
            netqueue_entry* e = &transport->ring_a[slot];
            std::memset(&e->sender, 0, sizeof e->sender);
            e->type = d->address;
            e->subtype = d->port;
            e->length = sizeof(netudp_datagram) + d->length;
            e->payload = buffer;
            last_length = static_cast<uint32_t>(d->length);
            ++taken;
        }
        wake = transport->ring_a_count >= NETSTREAM_WAKE_AT;
    }
    if (count) {
        transport->received_count.fetch_add(static_cast<uint32_t>(count), std::memory_order_relaxed);
        if (taken)
            transport->last_received_length.store(last_length, std::memory_order_relaxed);
    }
    if (wake)
        netevent_set(transport->wake);
    return taken;
}

uint32_t netstream_recv_thread(void* context[2])
{
    auto* t = static_cast<netstream_transport*>(context[0]);
    auto slot = reinterpret_cast<uintptr_t>(context[1]);
    if (!t || slot >= NETSTREAM_UNICAST_SOCKETS || !t->unicast[slot])
        return 1;
    netstream_udp_socket* socket = t->unicast[slot];
    netudp_datagram* buffers[NETSTREAM_RECEIVE_BATCH] = {};
    for (auto& b : buffers) {
        if (netudp_datagram_create(&b, NETPROTO_MAX_DATAGRAM) != netresult_ok) {
            for (auto& f : buffers)
                netudp_datagram_destroy(&f);
            return 1;
        }
    }
    int64_t wait_ns = NETSTREAM_RECEIVE_WAIT_MAX_NS;
    // A wait ends with the first datagram, and the transport's close ends
    // it at once through the stop descriptor: with one, every wait is an
    // idle one, long enough to cost nothing, short enough to look at the
    // socket again now and then. Short waits would only run out between
    // datagrams (between the viewers' reports of a broadcast they were half
    // of the receive threads' wake-ups). Without a stop descriptor, waits
    // stay short.
    const bool stoppable = t->receive_stop_fd >= 0;
    bool in_error = false;
    while (t->state.load(std::memory_order_acquire) & NETSTREAM_TRANSPORT_RUNNING) {
        uint64_t n = NETSTREAM_RECEIVE_BATCH;
        int32_t r = netstream_udp_receive_batch(t, socket, buffers, &n, stoppable ? NETSTREAM_RECEIVE_IDLE_WAIT_NS : wait_ns);
        if (r == netresult_refused) {
            t->receive_errors.fetch_add(1, std::memory_order_relaxed);
            if (!in_error)
                netstream_transport_event(t, netstream_iface_error, nullptr, 0);
            in_error = true;
            netplatform_sleep_ms(NETSTREAM_RECEIVE_ERROR_PAUSE_MS);
            continue;
        }
        in_error = false;
        if (r != netresult_ok) {
            wait_ns = netstream_receive_wait_next(wait_ns, false);
            continue;
        }
        netstream_receive_handoff(t, buffers, n);
        wait_ns = netstream_receive_wait_next(wait_ns, true);
    }
    for (auto& b : buffers)
        netudp_datagram_destroy(&b);
    return 0;
}

int32_t netstream_receive_start(netstream_transport* transport)
{
    if (!transport)
        return netresult_bad_argument;
    // Made before the threads, closed after them; without it their waits
    // stay short.
    if (transport->receive_stop_fd < 0)
        transport->receive_stop_fd = netplatform_wake_fd_create();
    for (uintptr_t slot = 0; slot < NETSTREAM_UNICAST_SOCKETS; ++slot) {
        if (!transport->unicast[slot] || transport->receive_threads[slot])
            continue;
        if (netthread_start(&transport->receive_threads[slot], netstream_recv_thread, transport,
                            reinterpret_cast<void*>(slot)) != netresult_ok)
            return netresult_refused;
    }
    return netresult_ok;
}

void netstream_receive_stop(netstream_transport* transport)
{
    if (!transport)
        return;
    netplatform_wake_fd_signal(transport->receive_stop_fd);
    for (auto& thread : transport->receive_threads)
        netthread_join(&thread);
    netplatform_udp_close(transport->receive_stop_fd);
    transport->receive_stop_fd = -1;
}
