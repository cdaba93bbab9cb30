// The connect thread, the interface monitor and the maintenance task.
#include "net/node_threads.h"

#include <vector>

#include "net/node.h"
#include "net/peer.h"
#include "net/transport.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "runtime/nethandle.h"
#include "runtime/nethost.h"
#include "runtime/netqueue.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"

namespace {

// The node behind the thread's context while it runs, with a handle
// reference; nullptr once it stops or is gone.
netstream_node* running_node(void* context[2])
{
    auto* table = static_cast<nethandle_table*>(context[0]);
    auto handle = reinterpret_cast<uintptr_t>(context[1]);
    // A handle of 0 counts as no handle, so a context that was never filled ends the thread's loop
    // in its first round.
    if (!table || !handle)
        return nullptr;
    auto* node = static_cast<netstream_node*>(nethandle_acquire(table, handle));
    if (!node)
        return nullptr;
    // The flag is read while the reference is held, so the node cannot go away under the check.
    // The reference is given back here because a caller that gets nullptr ends its loop without
    // calling let_go.
    if (!node->running.load(std::memory_order_acquire)) {
        nethandle_release(table, handle);
        return nullptr;
    }
    return node;
}

// Gives back the reference running_node took. Each node that running_node answers needs exactly
// one let_go, and the node must not be touched after it.
void let_go(void* context[2])
{
    nethandle_release(static_cast<nethandle_table*>(context[0]), reinterpret_cast<uintptr_t>(context[1]));
}

// Reports the target as failed to the owner. t is null when no transport could be chosen for the
// target; the event then carries an empty id in place of the transport's endpoint id.
void connect_failed(netstream_node* node, const netstream_transport* t, const netaddr4& target)
{
    if (!node->config.on_peer)
        return;
    netxid none{};
    uint8_t record[6];
    netaddr4_record(&target, record);
    node->config.on_peer(t ? &t->bound_endpoint_id : &none, netstream_peer_failed, 0, record, sizeof record,
                         &node->config.context);
}

void raise_everywhere(netstream_node* node, int32_t event)
{
    nettable_each(node->transports, [&](nettable_item* it) {
        netstream_transport_event(netstream_transport_of(it), event, nullptr, 0);
        return true;
    });
}

// Sends the anonymous key records this side keyed, and gives up on the
// peers whose key exchange outlived the connect deadline.
void send_key_records(netstream_transport* t, uint64_t now)
{
    // Late peers are gathered by address and closed after the walk, since a close rekeys and marks
    // items of the table being walked. Addresses are kept rather than item pointers because no
    // reader is held on the items once the walk is over.
    std::vector<netaddr4> late;
    nettable_each(t->peers, [&](nettable_item* it) {
        netstream_peer* p = netstream_peer_of(it);
        uint64_t length = p->anonymous_key_record_length.load(std::memory_order_acquire);
        if (length == 0 || (p->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_ESTABLISHED))
            return true;
        // The deadline was set when the peer was constructed. With a 10 s deadline, a peer
        // admitted at 20000 still gets its key record at 29999 and counts as late at 30000.
        if (now >= p->connect_deadline_ms)
            late.push_back(p->source);
        else
            netstream_transport_post(t, p->source.address, p->source.port, p->anonymous_key_record, length);
        return true;
    });
    for (const netaddr4& a : late) {
        nettable_item* it = netstream_peer_find(t, &a);
        if (!it)
            continue;
        const netstream_peer* p = netstream_peer_of(it);
        // The peer is looked at again because its key exchange may have completed between the walk
        // and this lookup; an established peer must not be closed here.
        if (p->anonymous_key_record_length.load(std::memory_order_acquire) != 0 &&
            !(p->flags.load(std::memory_order_acquire) & NETSTREAM_PEER_ESTABLISHED))
            netstream_peer_close(t, it); // event 3
        // Pairs with the reader netstream_peer_find left on the table, and is due whether or not
        // the peer was closed.
        netstream_peer_release(t);
    }
}

} // namespace

// Moves the connect state by compare-exchange alone, so a state another thread set in the meantime
// is never overwritten. The key records of all transports are served in the same step, whatever
// the connect state is.
int32_t netstream_connect_step(netstream_node* node, uint64_t now_ms, uint64_t* deadline_ms)
{
    if (!node || !deadline_ms || !node->transports)
        return netresult_bad_argument;
    const netstream_node_timing timing = netstream_node_timing_resolve(&node->config.timing);
    // A local copy is needed because a failed compare-exchange writes the state it found into its
    // first argument.
    int32_t requested = netstream_connect_requested;
    // The deadline is set just once per request, by the step that takes it up: a request seen at
    // 5000 with a 10000 ms deadline runs until 15000, and later steps leave that value alone.
    if (node->connect_state.compare_exchange_strong(requested, netstream_connect_connecting))
        *deadline_ms = now_ms + timing.connect_deadline_ms;

    // Not an else branch: the step that takes up a request goes on here, so the first hello does
    // not wait for the next step.
    if (node->connect_state.load(std::memory_order_acquire) == netstream_connect_connecting) {
        // Address and port travel packed in one atomic value, so a target changed meanwhile is
        // never read half old and half new.
        netaddr4 target = netstream_addr_unpack(node->connect_target.load(std::memory_order_acquire));
        netstream_transport* t = netstream_node_transport_for(node, &target);
        bool reached = false;
        if (t) {
            nettable_item* peer = netstream_peer_find(t, &target);
            // A peer in the table at the target's address is enough to count as connected; its
            // established flag is not asked for.
            if (peer) {
                reached = true;
                netstream_peer_release(t);
                int32_t connecting = netstream_connect_connecting;
                node->connect_state.compare_exchange_strong(connecting, netstream_connect_connected);
            } else if (now_ms < *deadline_ms && t->anonymous_hello_length) {
                netstream_transport_post(t, target.address, target.port, t->anonymous_hello,
                                         t->anonymous_hello_length);
            }
        }
        // Also reached without a transport, so a target that no transport serves still fails at
        // the deadline. The hello needs now_ms below the deadline and the failure needs it at or
        // past it, so one step never does both.
        if (!reached && now_ms >= *deadline_ms) {
            int32_t connecting = netstream_connect_connecting;
            // Only the winner of this exchange reports the failure, which keeps a request that was
            // changed meanwhile from being reported as failed.
            if (node->connect_state.compare_exchange_strong(connecting, netstream_connect_idle))
                connect_failed(node, t, target);
        }
        // The chosen transport comes with a reader on the transport table. It is released last
        // because connect_failed still reads the transport's endpoint id.
        if (t)
            nettable_release_reader(node->transports);
    }

    nettable_each(node->transports, [&](nettable_item* it) {
        netstream_transport* t = netstream_transport_of(it);
        if (t->peers)
            send_key_records(t, now_ms);
        return true;
    });
    return netresult_ok;
}

uint32_t netstream_connect_thread(void* context[2])
{
    // Zero lies in the past of any clock value, so the first round acts at once.
    uint64_t next_step = 0;
    uint64_t deadline = 0;
    while (netstream_node* node = running_node(context)) {
        const netstream_node_timing timing = netstream_node_timing_resolve(&node->config.timing);
        uint64_t now = nettime_mono_ms();
        if (now >= next_step) {
            netstream_connect_step(node, now, &deadline);
            // Counted from now and not from the previous stamp, so a late round is not made up for
            // by a burst of steps: with 500 ms steps, a step due at 1500 but run at 1510 puts the
            // next one at 2010.
            next_step = now + timing.connect_step_ms;
        }
        // The reference is given back before the sleep so that a sleeping thread does not hold the
        // node. The timing is a copy and stays usable afterwards.
        let_go(context);
        netplatform_sleep_ms(timing.round_ms);
    }
    return 0;
}

int32_t netstream_iface_check(netstream_node* node, int32_t* previous)
{
    if (!node || !previous || !node->transports)
        return netresult_bad_argument;
    nethost_adapter* list = nullptr;
    // A failed listing leaves *previous as it was, so the next good check is compared with the
    // last count really taken.
    if (nethost_adapters_list(&list, node->required_flags) != 0) {
        raise_everywhere(node, netstream_iface_error);
        return netresult_refused;
    }
    int32_t selected = 0;
    int32_t position = 0;
    // The position advances for unselected adapters too, as the selection goes by an adapter's
    // place in the whole list as well as by its id.
    for (const nethost_adapter* a = list; a; a = a->next, ++position)
        if (netstream_adapter_selected(&node->config, position, a->id))
            ++selected;
    nethost_adapters_free(&list);
    // Stored before the test for zero, so that a recovery is noticed: after a check that selected
    // none, a check that selects two compares 2 with 0 and raises the event for more.
    int32_t before = *previous;
    *previous = selected;
    if (selected == 0) {
        raise_everywhere(node, netstream_iface_error);
        return netresult_refused;
    }
    // A previous count of -1 means there is nothing to compare with, so the first check raises no
    // change event.
    if (before >= 0 && selected != before)
        raise_everywhere(node, selected > before ? netstream_iface_more : netstream_iface_fewer);
    return netresult_ok;
}

uint32_t netstream_iface_monitor_thread(void* context[2])
{
    uint64_t next_check = 0;
    int32_t previous = -1;
    while (netstream_node* node = running_node(context)) {
        const netstream_node_timing timing = netstream_node_timing_resolve(&node->config.timing);
        uint64_t now = nettime_mono_ms();
        if (now >= next_check) {
            netstream_iface_check(node, &previous);
            // Counted after the check and whatever its result, so a reader who sees the new number
            // knows that the check has finished.
            node->iface_checks.fetch_add(1, std::memory_order_release);
            next_check = now + timing.monitor_ms;
        }
        let_go(context);
        netplatform_sleep_ms(timing.round_ms);
    }
    return 0;
}

namespace {

// A flood of checked hellos with fresh ids makes and drops strangers by the
// thousand: their queues, keys and sessions are freed, but the allocator
// keeps the pages for itself, spread over its arenas, so that what the
// strangers took stays resident after they went. The pass has the free
// pages handed back once a stranger table's worth of peers has gone since it
// last did, and once more when the strangers are all gone; the allocator's
// own thread does it, as the pass runs among the scheduler's timed tasks.
void give_back_strangers(netstream_node* node)
{
    // The counter is shared by all transports of the process, so peers of other nodes move it too;
    // the node keeps its own mark to measure from.
    const uint64_t gone = netstream_peers_gone();
    if (gone == node->peers_gone_at_trim)
        return;
    bool quiet = true;
    if (gone - node->peers_gone_at_trim < NETSTREAM_STRANGER_MAX) {
        nettable_each(node->transports, [&](nettable_item* it) {
            uint32_t peers = 0;
            uint32_t strangers = 0;
            netstream_peer_counts(netstream_transport_of(it), &peers, &strangers);
            // Answering false ends the walk, so the first transport that still has a stranger
            // settles the matter.
            quiet = strangers == 0;
            return quiet;
        });
        if (!quiet)
            return;
    }
    // The mark takes the value read at the start, so peers that went during the walk count towards
    // the next trim.
    node->peers_gone_at_trim = gone;
    netplatform_memory_trim_later();
}

} // namespace

uint32_t netstream_maintenance_pass(netstream_node* node)
{
    if (!node || !node->transports || !node->mailbox)
        return 0;
    nettable_each(node->transports, [&](nettable_item* it) {
        netstream_transport* t = netstream_transport_of(it);
        if (!t->unhandled)
            return true;
        bool stuck = false;
        while (!stuck) {
            netqueue_msg* msg = netqueue_pop(t->unhandled);
            if (!msg)
                break;
            netspan piece{msg->length, netqueue_msg_payload(msg)};
            // A refused post ends the draining of this transport for this pass; what is still
            // queued there waits for a later one.
            stuck = netqueue_post(node->mailbox, nullptr, 0, 0, &piece, 1) != netresult_ok;
            netqueue_msg_free(t->unhandled, &msg);
        }
        return true;
    });

    // The keys are gathered first and the transports removed after both loops, so the table is not
    // changed while it is walked.
    std::vector<netxid> doomed;
    while (netqueue_msg* msg = netqueue_pop(node->mailbox)) {
        // The id is read from the start of the payload, so a message shorter than an id is dropped
        // unread.
        if (msg->length >= NETXID_SIZE) {
            const uint8_t* ngid = netqueue_msg_payload(msg);
            nettable_each(node->transports, [&](nettable_item* it) {
                const netstream_transport* t = netstream_transport_of(it);
                // A transport without a group id is never matched, whatever the message holds.
                if (!netxid_is_empty(t->node_group_id.raw) && netxid_compare(t->node_group_id.raw, ngid) == 0)
                    doomed.push_back(it->key);
                return true;
            });
        }
        netqueue_msg_free(node->mailbox, &msg);
    }
    uint32_t removed = 0;
    for (const netxid& key : doomed) {
        // One transport can be listed twice when two messages name its group, so the count
        // decides: going from 3 to 2 adds one, and the repeated key leaves it at 2 and adds
        // nothing.
        uint32_t before = nettable_count(node->transports);
        nettable_remove(node->transports, key.raw);
        removed += nettable_count(node->transports) < before ? 1 : 0;
    }
    give_back_strangers(node);
    return removed;
}

int netstream_maintenance_timer(const netxid* scheduler, uint64_t task_id, const netxid* first, const netxid* second,
                                void** context)
{
    if (!context)
        return netresult_remove_me;
    auto* table = static_cast<nethandle_table*>(context[0]);
    auto handle = reinterpret_cast<uintptr_t>(context[1]);
    auto* node = table && handle ? static_cast<netstream_node*>(nethandle_acquire(table, handle)) : nullptr;
    if (!node)
        return netresult_remove_me;
    netstream_maintenance_pass(node);
    // The timing is read while the node is still held; the re-arm after the release needs just
    // this copy.
    const netstream_node_timing timing = netstream_node_timing_resolve(&node->config.timing);
    nethandle_release(table, handle);
    netsched_task_rearm(scheduler, task_id, timing.maintenance_ms);
    return netresult_ok;
}

int32_t netstream_node_threads_start(netstream_node* node)
{
    if (!node)
        return netresult_bad_argument;
    void* table = node->handle_table;
    // The tasks get the handle and not the node's address, so each of their rounds can find out
    // that the node is gone.
    void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(node->handle));
    const netstream_node_timing timing = netstream_node_timing_resolve(&node->config.timing);
    netsched_callback spec{netstream_maintenance_timer, table, handle};
    node->maintenance_task = netsched_task_add(&node->scheduler_name, nullptr, nullptr, timing.maintenance_ms, &spec);
    if (!node->maintenance_task)
        return netresult_refused;
    if (!(node->config.flags & NETSTREAM_NODE_CONFIGURED) &&
        netthread_start(&node->monitor_thread, netstream_iface_monitor_thread, table, handle) != netresult_ok)
        return netresult_refused;
    if ((node->config.flags & NETSTREAM_NODE_CONNECT) &&
        netthread_start(&node->connect_thread, netstream_connect_thread, table, handle) != netresult_ok)
        return netresult_refused;
    return netresult_ok;
}
