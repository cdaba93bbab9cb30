// The broadcast and group-port receive threads.
#include "net/transport_group.h"

#include "net/handshake.h"
#include "net/node.h"
#include "net/transport.h"
#include "net/transport_recv.h"
#include "platform/platform.h"
#include "runtime/nethandle.h"
#include "runtime/nethost.h"
#include "runtime/netqueue.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

// Relaxed order is enough because the counters only add up; no other data is published through
// them.
void tally(std::atomic<uint64_t>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// A missing mailbox counts as a dropped record, just like a post the queue does not take.
// netstream_records_posted runs only after a successful post, so it is never called for a record
// that was not queued.
void post_record(netstream_transport* t, netqueue* mailbox, const netaddr4& source, const uint8_t* data,
                 uint64_t length)
{
    netspan piece{length, data};
    if (!mailbox || netqueue_post(mailbox, nullptr, source.address, source.port, &piece, 1) != netresult_ok) {
        tally(t->handshake.mailbox_dropped);
        return;
    }
    netstream_records_posted(t);
}

bool in_subnet(const netstream_transport* t, uint32_t address)
{
    uint32_t mask = t->adapter.mask;
    return mask != 0 && t->adapter.address != 0 && (address & mask) == (t->adapter.address & mask);
}

bool same(const netaddr4& a, uint32_t address, uint16_t port)
{
    return a.address == address && a.port == port;
}

// The length goes in as the buffer's capacity and comes back as the datagram's size. An empty
// datagram is turned into "nothing now", so the callers never post a record without payload.
int32_t read_one(netstream_udp_socket* socket, uint8_t* buffer, unsigned wait_ms, netaddr4* source,
                 uint64_t* length)
{
    *length = NETPROTO_MAX_DATAGRAM;
    int32_t r = netudp_receive_wait(socket, &source->address, &source->port, buffer, length, wait_ms);
    if (r == netresult_ok && *length == 0)
        return netresult_nothing_now;
    return r;
}

// False (and counted) when the source sends more than any node of this
// system would: its datagrams would only crowd the mailboxes.
bool admitted_arrival(netstream_transport* t, const netaddr4& source)
{
    if (netstream_rate_take(&t->limit_arrivals, source.address, nettime_mono_ms(), false) == netresult_ok)
        return true;
    tally(t->handshake.rate_limited);
    return false;
}

using step_fn = int32_t (*)(netstream_transport*, uint8_t*, unsigned);

// Both threads share this loop and differ only in socket and step. The running flag is read
// between steps, so a close is noticed after at most one wait or one error pause.
uint32_t receive_loop(netstream_transport* t, netstream_udp_socket* socket, step_fn step)
{
    if (!t || !socket)
        return 1;
    uint8_t buffer[NETPROTO_MAX_DATAGRAM];
    bool in_error = false;
    while (t->state.load(std::memory_order_acquire) & NETSTREAM_TRANSPORT_RUNNING) {
        int32_t r = step(t, buffer, NETSTREAM_GROUP_WAIT_MS);
        if (r == netresult_refused) {
            tally(t->handshake.group_errors);
            // Three refused reads in a row add 3 to group_errors but raise one event. Any other
            // result, even a wait that ran out, ends the run, and the next error is reported
            // again.
            if (!in_error)
                netstream_transport_event(t, netstream_iface_error, nullptr, 0);
            in_error = true;
            netplatform_sleep_ms(NETSTREAM_RECEIVE_ERROR_PAUSE_MS);
            continue;
        }
        in_error = false;
    }
    return 0;
}

} // namespace

int32_t netstream_bcast_recv_step(netstream_transport* transport, uint8_t* buffer, unsigned wait_ms)
{
    netstream_transport* t = transport;
    if (!t || !buffer || !t->broadcast)
        return netresult_bad_argument;
    netaddr4 source{};
    uint64_t length = 0;
    int32_t r = read_one(t->broadcast, buffer, wait_ms, &source, &length);
    if (r != netresult_ok)
        return r;
    // Still ok: the datagram was read, and a refusal here must not look like a socket error to the
    // loop.
    if (!admitted_arrival(t, source))
        return netresult_ok;
    post_record(t, length <= NETSTREAM_SHORT_RECORD ? t->short_records : t->long_records, source, buffer, length);
    return netresult_ok;
}

int32_t netstream_group_recv_step(netstream_transport* transport, uint8_t* buffer, unsigned wait_ms)
{
    netstream_transport* t = transport;
    if (!t || !buffer || !t->group)
        return netresult_bad_argument;
    netaddr4 source{};
    uint64_t length = 0;
    int32_t r = read_one(t->group, buffer, wait_ms, &source, &length);
    if (r != netresult_ok)
        return r;
    // Checked ahead of the length and rate tests, so the transport's own traffic neither counts as
    // refused nor uses up its address's allowance.
    if (same(source, t->adapter.address, t->adapter.port) || same(t->broadcast_bound, source.address, source.port))
        return netresult_ok;
    if (length > NETSTREAM_SHORT_RECORD) {
        tally(t->handshake.announces_refused);
        return netresult_ok;
    }
    if (!admitted_arrival(t, source))
        return netresult_ok;
    // The acquired node has to be released on every path below; only the null case may return
    // early.
    auto* node = t->node_table && t->node_handle
                     ? static_cast<netstream_node*>(nethandle_acquire(t->node_table, t->node_handle))
                     : nullptr;
    if (!node) {
        if (in_subnet(t, source.address))
            post_record(t, t->short_records, source, buffer, length);
        return netresult_ok;
    }
    // The walk stops at the first match; going on would let a later transport overwrite true with
    // false.
    bool own = false;
    nettable_each(node->transports, [&](nettable_item* it) {
        own = same(netstream_transport_of(it)->broadcast_bound, source.address, source.port);
        return !own;
    });
    // Posting needs a second walk, because the sender may be the last transport in the table and
    // nothing may be queued before that is known.
    if (!own) {
        nettable_each(node->transports, [&](nettable_item* it) {
            netstream_transport* other = netstream_transport_of(it);
            // The subnet tested is the other transport's, and a drop is counted on that transport
            // too, not on the one that read the datagram.
            if (in_subnet(other, source.address) &&
                (other->state.load(std::memory_order_acquire) & NETSTREAM_TRANSPORT_RUNNING))
                post_record(other, other->short_records, source, buffer, length);
            return true;
        });
    }
    nethandle_release(t->node_table, t->node_handle);
    return netresult_ok;
}

uint32_t netstream_bcast_recv_thread(void* context[2])
{
    auto* t = static_cast<netstream_transport*>(context[0]);
    return receive_loop(t, t ? t->broadcast : nullptr, netstream_bcast_recv_step);
}

uint32_t netstream_group_recv_thread(void* context[2])
{
    auto* t = static_cast<netstream_transport*>(context[0]);
    return receive_loop(t, t ? t->group : nullptr, netstream_group_recv_step);
}

// The transport must already be marked running, or the new threads leave their loops at once. A
// thread already present is skipped, and when the second start fails the first thread keeps
// running.
int32_t netstream_group_receive_start(netstream_transport* transport)
{
    if (!transport)
        return netresult_bad_argument;
    if (transport->broadcast && !transport->bcast_thread &&
        netthread_start(&transport->bcast_thread, netstream_bcast_recv_thread, transport, nullptr) != netresult_ok)
        return netresult_refused;
    if (transport->group && !transport->group_thread &&
        netthread_start(&transport->group_thread, netstream_group_recv_thread, transport, nullptr) != netresult_ok)
        return netresult_refused;
    return netresult_ok;
}
