/*
 * Gives the core its view of the host: a class for the processor count, a filtered list of IPv4
 * adapters, UDP sockets with datagram transfer, and a sleeper for precise waits. Sockets,
 * interfaces and timers are reached through netplatform_ functions; this code adds argument
 * checks, ownership and the mapping to result codes. In both receive paths the length carries the
 * capacity in and the byte count out, so callers set it anew before each receive. The sleeper
 * borrows a UDP socket when no precise timer can be had.
 */
#include "runtime/nethost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/adapters.h"
#include "platform/platform.h"
#include "platform/sleep.h"
#include "platform/udp.h"
#include "runtime/nethash.h"
#include "runtime/nettime.h"

// ---------------------------------------------------------------------------
// Processor class

int nethost_cpu_class_of(unsigned n)
{
    // The class is 0 below 4 processors and grows by one at each doubling from there: 4 gives 1,
    // 12 gives 2 (limits 4 and 8 are passed), 256 gives 7. The cap at 7 also stops limit long
    // before it could overflow.
    int cls = 0;
    for (unsigned limit = 4; cls < 7 && n >= limit; limit <<= 1)
        ++cls;
    return cls;
}

int nethost_cpu_class()
{
    return nethost_cpu_class_of(netplatform_cpu_count());
}

// ---------------------------------------------------------------------------
// IPv4 adapters

uint32_t nethost_adapter_flags(uint32_t address, const uint8_t hwaddr[6], uint32_t if_type)
{
    uint32_t flags = 0;
    if (address != 0)
        flags |= NETHOST_ADAPTER_HAS_ADDRESS;
    if (hwaddr) {
        for (int i = 0; i < 6; ++i)
            if (hwaddr[i] != 0)
                flags |= NETHOST_ADAPTER_HAS_HWADDR;
    }
    switch (if_type) {
    case NETHOST_IFTYPE_LOOPBACK:
        // Loopback counts as LAN too, so a caller that filters on NETHOST_ADAPTER_LAN alone gets
        // it as well.
        flags |= NETHOST_ADAPTER_LOOPBACK | NETHOST_ADAPTER_LAN;
        break;
    case NETHOST_IFTYPE_ETHERNET:
    case NETHOST_IFTYPE_TOKEN_RING:
    case NETHOST_IFTYPE_FDDI:
    case NETHOST_IFTYPE_IEEE80211:
        flags |= NETHOST_ADAPTER_LAN;
        break;
    case NETHOST_IFTYPE_PPP:
        flags |= NETHOST_ADAPTER_PPP;
        break;
    default:
        break;
    }
    return flags;
}

int32_t nethost_adapter_id(const char* name, const uint8_t hwaddr[6], char* out, size_t size)
{
    if (!name || !out || size < 33)
        return netresult_bad_argument;
    // A missing hardware address is hashed as six zeros, so it yields the same identifier as an
    // all-zero one.
    static const uint8_t no_hwaddr[6] = {};
    netsha256 ctx;
    uint8_t digest[NETSHA256_DIGEST_SIZE];
    netsha256_init(&ctx);
    netsha256_update(&ctx, name, std::strlen(name));
    netsha256_update(&ctx, hwaddr ? hwaddr : no_hwaddr, 6);
    netsha256_final(&ctx, digest);
    static const char hex[] = "0123456789ABCDEF";
    // Only the first 16 of the 32 digest bytes are written, two digits each: 0xA7 becomes A, then
    // 7. That fills out[0] to out[31], which with the terminator is why size must be at least 33.
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = '\0';
    return netresult_ok;
}

int nethost_adapters_list(nethost_adapter** list, uint32_t required)
{
    if (!list)
        return -1;
    *list = nullptr;
    netplatform_iface* ifaces = nullptr;
    size_t count = 0;
    if (netplatform_interfaces(&ifaces, &count) != 0)
        return -1;
    // No interfaces at all counts as failure, whereas interfaces that all miss the filter give 0
    // with an empty list.
    if (count == 0) {
        netplatform_interfaces_free(ifaces);
        return -1;
    }
    nethost_adapter* head = nullptr;
    nethost_adapter** tail = &head;
    for (size_t i = 0; i < count; ++i) {
        const netplatform_iface& f = ifaces[i];
        // A Windows adapter without link shows 0.0.0.0; a Linux interface
        // keeps its address while down, which would make the node pick an
        // interface that carries nothing.
        uint32_t address = f.running ? f.address : 0;
        uint32_t mask = f.running ? f.mask : 0;
        uint32_t flags = nethost_adapter_flags(address, f.hwaddr, f.if_type);
        // Every bit in required must be set; 0 filters nothing out. An interface that is not
        // running has address 0 here, so asking for NETHOST_ADAPTER_HAS_ADDRESS drops it.
        if ((flags & required) != required)
            continue;
        void* block = nullptr;
        if (posix_memalign(&block, 64, sizeof(nethost_adapter)) != 0) {
            netplatform_interfaces_free(ifaces);
            // The zeroed next of the last entry ends the chain, so a partly built list can be
            // freed like a finished one.
            nethost_adapters_free(&head);
            return -1;
        }
        std::memset(block, 0, sizeof(nethost_adapter));
        auto* a = static_cast<nethost_adapter*>(block);
        a->flags = flags;
        a->address = address;
        a->mask = mask;
        // Sets every host bit: with a 24-bit mask, host part 5 becomes 255. For an interface that
        // is not running, address and mask are 0 and all 32 bits come out set.
        a->broadcast = address | ~mask;
        std::memcpy(a->hwaddr, f.hwaddr, 6);
        nethost_adapter_id(f.name, f.hwaddr, a->id, sizeof a->id);
        std::snprintf(a->description, sizeof a->description, "%s", f.name);
        *tail = a;
        tail = &a->next;
    }
    netplatform_interfaces_free(ifaces);
    *list = head;
    return 0;
}

void nethost_adapters_free(nethost_adapter** list)
{
    if (!list)
        return;
    nethost_adapter* a = *list;
    *list = nullptr;
    while (a) {
        nethost_adapter* next = a->next;
        std::free(a);
        a = next;
    }
}

// ---------------------------------------------------------------------------
// UDP sockets and datagrams

int32_t netudp_socket_open(netstream_udp_socket** out, uint32_t address, uint16_t port, uint32_t flags)
{
    if (!out)
        return netresult_bad_argument;
    *out = nullptr;
    if (flags & ~(NETUDP_OPEN_REUSE | NETUDP_OPEN_BROADCAST))
        return netresult_bad_argument;
    auto* s = new (std::nothrow) netstream_udp_socket{};
    if (!s)
        return netresult_no_resource;
    unsigned pflags = ((flags & NETUDP_OPEN_REUSE) ? NETPLATFORM_UDP_REUSE : 0u) |
                      ((flags & NETUDP_OPEN_BROADCAST) ? NETPLATFORM_UDP_BROADCAST : 0u);
    s->fd = netplatform_udp_open(address, port, pflags);
    if (s->fd < 0) {
        delete s;
        return netresult_refused;
    }
    *out = s;
    return netresult_ok;
}

int32_t netudp_socket_set_qos(netstream_udp_socket* socket, int dscp)
{
    // 0 is refused because a qos of 0 stands for an unmarked socket; netudp_socket_close tests for
    // it.
    if (!socket || dscp < 1 || dscp > 63)
        return netresult_bad_argument;
    if (socket->fd < 0 || netplatform_udp_set_dscp(socket->fd, dscp) != 0)
        return netresult_refused;
    socket->qos = dscp;
    socket->flow_id = 1;
    return netresult_ok;
}

int32_t netudp_socket_local(const netstream_udp_socket* socket, uint32_t* address, uint16_t* port)
{
    if (!socket || !address || !port)
        return netresult_bad_argument;
    if (netplatform_udp_local(socket->fd, address, port) != 0)
        return netresult_refused;
    return netresult_ok;
}

void netudp_socket_close(netstream_udp_socket** socket)
{
    if (!socket || !*socket)
        return;
    netstream_udp_socket* s = *socket;
    *socket = nullptr;
    // The flow is the socket's own marking: it ends with the socket.
    if (s->qos != 0) {
        s->flow_id = 0;
        s->qos = 0;
    }
    if (s->fd >= 0) {
        netplatform_udp_close(s->fd);
        s->fd = NETUDP_INVALID_SOCKET;
    }
    delete s;
}

int32_t netudp_datagram_create(netudp_datagram** out, uint64_t capacity)
{
    if (!out)
        return netresult_bad_argument;
    *out = nullptr;
    if (capacity == 0 || capacity > NETUDP_MAX_PAYLOAD)
        return netresult_bad_argument;
    void* block = nullptr;
    // Header and payload share one allocation, so a single free releases both.
    size_t size = sizeof(netudp_datagram) + static_cast<size_t>(capacity);
    if (posix_memalign(&block, 64, size) != 0)
        return netresult_no_resource;
    std::memset(block, 0, size);
    auto* d = static_cast<netudp_datagram*>(block);
    // length starts as the capacity, ready for a receive. Before a send it must be set to the
    // payload's size, since netudp_exchange sends everything from sent up to length.
    d->length = capacity;
    *out = d;
    return netresult_ok;
}

void netudp_datagram_destroy(netudp_datagram** datagram)
{
    if (!datagram)
        return;
    std::free(*datagram);
    *datagram = nullptr;
}

namespace {

// The status of a failed transfer; transient errors and dropped oversized
// datagrams are counted on the socket.
int32_t io_status(netstream_udp_socket* s, netplatform_io_e io)
{
    // A would-block, a transient error and a dropped oversized datagram all answer
    // netresult_nothing_now, so callers can simply try again; the counters tell the last two
    // apart.
    switch (io) {
    case netplatform_io_ok:
        return netresult_ok;
    case netplatform_io_would_block:
        return netresult_nothing_now;
    case netplatform_io_transient:
        s->transient_errors.fetch_add(1, std::memory_order_relaxed);
        return netresult_nothing_now;
    case netplatform_io_oversized:
        s->oversized_dropped.fetch_add(1, std::memory_order_relaxed);
        return netresult_nothing_now;
    default:
        return netresult_refused;
    }
}

} // namespace

int32_t netudp_receive(netstream_udp_socket* socket, uint32_t* address, uint16_t* port,
                       void* buffer, uint64_t* length)
{
    return netudp_receive_wait(socket, address, port, buffer, length, 250);
}

int32_t netudp_receive_wait(netstream_udp_socket* socket, uint32_t* address, uint16_t* port,
                            void* buffer, uint64_t* length, unsigned wait_ms)
{
    if (!socket || !address || !port || !buffer || !length || *length == 0)
        return netresult_bad_argument;
    bool readable = false, writable = false;
    // Widened before multiplying: 5000 ms is 5,000,000,000 ns, which would wrap in 32 bits.
    int w = netplatform_udp_wait(socket->fd, true, false, static_cast<int64_t>(wait_ms) * 1000000, &readable, &writable);
    if (w < 0)
        return netresult_refused;
    if (w == 0 || !readable)
        return netresult_nothing_now;
    // Up to here a timeout or a failed wait leaves the caller's length as it was. From here it is
    // 0 unless data arrives, and a call with length 0 is refused.
    uint64_t capacity = *length;
    *length = 0;
    size_t got = 0;
    uint32_t from = 0;
    uint16_t from_port = 0;
    size_t cap = capacity > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(capacity);
    netplatform_io_e io = netplatform_udp_recv(socket->fd, buffer, cap, &got, &from, &from_port);
    if (io != netplatform_io_ok)
        return io_status(socket, io);
    if (got == 0)
        return netresult_nothing_now;
    *length = got;
    *address = from;
    *port = from_port;
    return netresult_ok;
}

int32_t netudp_exchange(netstream_udp_socket* socket, netudp_datagram* send, netudp_datagram* recv,
                        int64_t timeout_ns)
{
    if (!socket)
        return netresult_bad_argument;
    uint64_t remaining = 0;
    if (send) {
        if (send->length < send->sent)
            return netresult_bad_argument;
        // Only the unsent bytes are offered, so the same datagram can be passed again: length 1000
        // with sent 400 leaves 600. The check above keeps the subtraction from wrapping.
        remaining = send->length - send->sent;
        if (remaining > 0 && (send->port == 0 || remaining > NETUDP_MAX_PAYLOAD))
            return netresult_bad_argument;
    }
    uint64_t capacity = 0;
    if (recv) {
        // The capacity is saved and length cleared before the wait, so a timeout or an error
        // leaves 0 there. With length 0 on entry the receive side is left out.
        capacity = recv->length;
        recv->length = 0;
    }
    bool want_write = remaining > 0;
    bool want_read = capacity > 0;
    if (!want_write && !want_read)
        return netresult_bad_argument;
    bool readable = false, writable = false;
    int w = netplatform_udp_wait(socket->fd, want_read, want_write, timeout_ns < 0 ? -1 : timeout_ns, &readable, &writable);
    if (w < 0)
        return netresult_refused;
    int32_t result = netresult_nothing_now;
    // Sending comes first. If it fails, the function returns without reading, even when a datagram
    // is waiting.
    if (writable) {
        size_t sent = 0;
        netplatform_io_e io = netplatform_udp_send(socket->fd, netudp_datagram_data(send) + send->sent,
                                                   static_cast<size_t>(remaining), send->address, send->port, &sent);
        if (io != netplatform_io_ok)
            return io_status(socket, io);
        send->sent += sent;
        send->time_ms = nettime_mono_ms();
        result = netresult_ok;
    }
    if (readable) {
        size_t got = 0;
        size_t cap = capacity > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(capacity);
        netplatform_io_e io = netplatform_udp_recv(socket->fd, netudp_datagram_data(recv), cap, &got,
                                                   &recv->address, &recv->port);
        // The send may already have succeeded when this status is returned; send->sent shows it.
        if (io != netplatform_io_ok)
            return io_status(socket, io);
        // An empty datagram is a success here, with length 0, while netudp_receive_wait reports it
        // as nothing received.
        recv->length = got;
        recv->time_ms = nettime_mono_ms();
        return netresult_ok;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Precise sleeper

netsleep* netsleep_create()
{
    int timer = netplatform_precise_timer();
    if (timer < 0)
        return netsleep_create_spare_socket();
    auto* s = new (std::nothrow) netsleep{};
    if (!s)
        return nullptr;
    s->timer = timer;
    s->spare = nullptr;
    return s;
}

netsleep* netsleep_create_spare_socket()
{
    auto* s = new (std::nothrow) netsleep{};
    if (!s)
        return nullptr;
    // -1 steers netsleep_wait to the socket; 0 would pass its test for a timer.
    s->timer = -1;
    if (netudp_socket_open(&s->spare, 0, 0, 0) != netresult_ok) {
        delete s;
        return nullptr;
    }
    return s;
}

int netsleep_wait(netsleep* sleeper, uint64_t ns)
{
    if (!sleeper)
        return -1;
    // A sleeper works with either a timer or a spare socket. A zero wait returns at once on the
    // timer path, while the socket path hands 0 on to the platform.
    if (sleeper->timer >= 0) {
        if (ns == 0)
            return 0;
        return netplatform_precise_sleep(sleeper->timer, ns);
    }
    if (!sleeper->spare)
        return -1;
    return netplatform_socket_sleep(sleeper->spare->fd, ns);
}

void netsleep_destroy(netsleep** sleeper)
{
    if (!sleeper || !*sleeper)
        return;
    netsleep* s = *sleeper;
    *sleeper = nullptr;
    // spare is null for a sleeper built on a timer, which netudp_socket_close accepts.
    netudp_socket_close(&s->spare);
    delete s;
}
