// Mailboxes and service queues: a user callback behind a queue that hands
// over one message at a time.
//
// Both are thin wrappers of netqueue (netqueue.h): batches of one message,
// a retry pause of 100 ms, and a trampoline that calls the user callback
// with the single entry. The callback answers as a queue handler does:
// 0 consumed, 5 call again with the same message after 100 ms, 1
// (netresult_stop) or negative stop draining for good.
//
// A mailbox is what topics, the node, the channels and the services receive
// on; a service queue is where TLV messages are posted (nettlv.h) and keeps a
// second pool of its own for building them.
#pragma once

#include <cstdint>

#include "runtime/netqueue.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netpool;

// Batch size and retry pause of every single-message wrapper.
constexpr uint64_t NETMAILBOX_BATCH = 1;
constexpr uint32_t NETMAILBOX_RETRY_MS = 100;

// User callback: the message and the address of the wrapper's two context
// words.
using netmailbox_callback = int (*)(const netqueue_entry* entry, void** context);

struct netmailbox_desc {
    uint64_t pool_size;           // as netqueue_desc::pool_size
    netxid scheduler_name;        // all zero: own drain thread
    netxid pool_name;             // all zero: a pool of the queue's own
    netmailbox_callback callback; // required
    void* context[2];             // handed to the callback by address
};

struct netmailbox {
    netqueue* queue;              // the owner may post to it directly
    netmailbox_callback callback;
    void* context[2];
};

// A new mailbox; nullptr for a missing descriptor or callback, or when the
// queue cannot be made (see netqueue_create).
netmailbox* netmailbox_create(const netmailbox_desc* desc);

// Destroys the queue (stopping its drain; undelivered messages are freed
// without delivery), frees the mailbox and clears *slot. Answers as
// netqueue_destroy: netresult_ok (also for a missing mailbox), or
// netresult_busy when called from the mailbox's own callback (nothing
// changes) or when the drain thread could not be joined (the mailbox is then
// left allocated for it).
int32_t netmailbox_destroy(netmailbox** slot);

// Posts the entry's sender, type, subtype and payload as one message: the
// answers of netqueue_post; netresult_bad_argument for a missing mailbox or
// entry.
int32_t netmailbox_post(netmailbox* mailbox, const netqueue_entry* entry);

// The queue trampoline of a mailbox (context[0] = the mailbox).
int netmailbox_deliver(const netqueue_entry* batch, uint64_t* count, void** context);

struct netservice_queue_desc {
    uint32_t lifo;                // passed to the queue
    netxid scheduler_name;        // all zero: own drain thread
    netxid pool_name;             // all zero: pools of the queue's own
    uint64_t pool_size;           // 1..127 are raised to 128; 0 = no limit / the named pool
    netmailbox_callback callback; // nullptr: no drain, the owner peeks and pops
    void* context[2];
};

struct netservice_queue {
    netqueue* queue;              // where messages are posted
    netpool* pool;                // own-use pool: blocks for building messages
    netxid pool_name;             // copy of the descriptor's
    netmailbox_callback callback;
    void* context[2];
};

// Smallest size of a service queue's pools.
constexpr uint64_t NETSERVICE_MIN_POOL = 128;

// A new service queue: first its own-use pool (netpool_open of the named pool
// with the adjusted size, else a pool of its own with granule 32), then the
// queue with the same scheduler name, pool name and adjusted size. nullptr
// for a missing descriptor, a named pool that is not registered, or when a
// pool or the queue cannot be made (nothing is left behind).
netservice_queue* netservice_queue_create(const netservice_queue_desc* desc);

// Destroys the queue, then the own-use pool, then the record, and clears
// *slot. Answers as netmailbox_destroy.
int32_t netservice_queue_destroy(netservice_queue** slot);

// The queue trampoline of a service queue (context[0] = the service queue).
int netservice_deliver(const netqueue_entry* batch, uint64_t* count, void** context);
