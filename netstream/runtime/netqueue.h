// Message queues: producers on any thread post messages, a drain hands them
// to a handler in batches.
//
// A message is a sender name, a type, a subtype and a payload; post copies
// all of it into one block of the queue's pool, so a post costs one
// allocation and one copy, and the handler reads the payloads in place. The
// drain runs either on a thread of the queue's own or as a task on a named
// scheduler (netsched.h); a queue without a handler has no drain and its owner
// takes the messages with peek and pop.
//
// The handler answers what happened to its batch:
//   0                      consumed (the whole batch, or the leading entries
//                          it left in *count)
//   5 (netresult_again)    nothing consumed; call again after the retry pause
//   1 (netresult_stop), or any negative
//                          nothing consumed; stop draining for good (the
//                          queue stays usable for peek and pop)
//   any other positive     nothing consumed; own thread: call again at once;
//                          scheduler: wait for the next post or wake
//
// Locking: one lock per queue guards the message list and the count. The
// handler runs with no queue lock held, on the queue's own thread or on one
// scheduler worker at a time, so a queue never has two handler calls at once.
// Messages are handed out in the order their posts took the lock (FIFO) or
// newest first (LIFO).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netevent;
struct netpool;
struct netthread;

// One piece of a gather list.
struct netspan {
    uint64_t length;   // bytes
    const void* data;  // the bytes; nullptr = the piece is skipped
};

// 1 when both the length and the pointer are non-zero, else 0 (also for
// nullptr).
int netspan_is_set(const netspan* span);

// A message as the handler and peek see it; elsewhere a general descriptor
// of bytes from a sender.
struct netqueue_entry {
    netxid sender;         // sender name; all zero when none was given
    uint32_t type;
    uint32_t subtype;
    uint64_t length;       // payload bytes
    const void* payload;   // inside the queued message: valid until the message is removed
};

// Handler of a drain: the batch, the number of entries in it (the handler may
// lower it to the leading entries it consumed, never raise it) and the
// address of the queue's two context words. Answers as described above.
using netqueue_handler = int (*)(const netqueue_entry* batch, uint64_t* count, void** context);

// Creation parameters.
struct netqueue_desc {
    int lifo;                  // 0: oldest message first; else newest first
    uint64_t max_batch;        // most entries per handler call; at least 1
    uint32_t retry_pause_ms;   // pause after a handler answered 5
    netxid scheduler_name;     // all zero: own drain thread; else a drain task on that scheduler
    netxid pool_name;          // all zero: a pool of the queue's own; else that registered pool
    uint64_t pool_size;        // own pool: limit in bytes, 0 = none; named pool: 0 = the pool
                               // itself, n > 0 = a sub-pool of n bytes carved from it
    netqueue_handler handler;  // nullptr: no drain
    void* context[2];          // handed to the handler by address
};

// One queued message: a single pool block, header and payload together.
struct netqueue_msg {
    netqueue_msg* prev;      // towards the oldest message
    netqueue_msg* next;      // towards the newest message
    netxid sender;           // all zero when none was given
    uint32_t type;
    uint32_t subtype;
    uint64_t length;         // payload bytes, which follow this header in the block
};

// The payload bytes of a message (they follow its header).
inline uint8_t* netqueue_msg_payload(netqueue_msg* msg) { return reinterpret_cast<uint8_t*>(msg + 1); }

struct netqueue {
    uint64_t drain_task;            // scheduler mode: id of the drain task
    netqueue_msg* head;             // oldest message
    netqueue_msg* tail;             // newest message
    netpool* pool;                  // the messages' pool
    std::mutex lock;                // guards the list, count, idle, poked, stopped and the hand-out
    netevent* wake;                 // own-thread mode: the drain thread's event
    netthread* thread;              // own-thread mode: the drain thread
    std::atomic<int> running;       // 1 while the drain may hand out messages; destroy clears it
    netqueue_desc desc;             // copy of the descriptor
    uint64_t count;                 // queued messages, those in the handler's hands included
    netqueue_entry* batch;          // max_batch entries handed to the handler
    netqueue_msg** in_hand;         // the messages behind batch
    uint64_t in_hand_count;         // entries of in_hand in use (a handler call is under way)
    netqueue_msg** spent;           // consumed messages taken off the list, to be freed
    uint32_t idle;                  // 1 when the drain waits for a post to wake it
    uint32_t poked;                 // 1 when a post or wake came after the drain's last look
    uint32_t stopped;               // 1 when the handler ended draining for good
    uint32_t own_pool;              // 1 when pool was created by the queue
    std::atomic<uint64_t> drainer;  // platform id of the thread running the handler, 0 = none
};

// A new queue; nullptr for a missing descriptor, a maximum batch of 0, a
// named pool that is not registered, a scheduler that cannot take the drain
// task, or when memory, the event or the thread cannot be had (nothing is
// left behind).
netqueue* netqueue_create(const netqueue_desc* desc);

// Stops the drain (waiting for a handler call under way), frees every queued
// message, lets go of the pool, frees the queue and clears *slot.
// netresult_ok, also for a missing queue; netresult_busy, nothing changed,
// when called from the queue's own handler, which must not destroy its
// queue; netresult_busy with *slot cleared when the drain thread could not
// be joined (a handler that does not return): the queue is then left
// allocated, so that the thread never touches freed memory, and whatever the
// handler's context points to must stay as well.
int32_t netqueue_destroy(netqueue** slot);

// Posts one message whose payload is the concatenation of the pieces in
// order; pieces with a null data pointer are skipped. sender may be nullptr.
// Either the message is queued and the answer is netresult_ok, or nothing is
// queued and the answer is a failure:
//   netresult_bad_argument  missing queue, pieces missing with a count, or
//                           lengths that add up beyond 2^64
//   netresult_failed        the pool cannot give the block, or (scheduler
//                           mode) the handler has stopped the drain, so the
//                           message would never be delivered
int32_t netqueue_post(netqueue* queue, const netxid* sender, uint32_t type, uint32_t subtype,
                      const netspan* pieces, uint64_t piece_count);

// Posts one message per entry (sender, type, subtype and the entry's payload;
// a null payload pointer counts as empty), appended together in entry order.
// All or nothing, with the answers of netqueue_post; a count of 0 queues
// nothing and answers netresult_ok.
int32_t netqueue_post_batch(netqueue* queue, const netqueue_entry* entries, uint64_t count);

// Copies entries of up to *count messages, oldest first (FIFO) or newest
// first (LIFO), without removing them; *count becomes the number copied.
// 1 when entries were copied; 0 with *count = 0 when the queue is empty or
// the capacity is 0; netresult_bad_argument for a missing queue or count, or
// a missing out with a capacity.
int32_t netqueue_peek(netqueue* queue, netqueue_entry* out, uint64_t* count);

// Removes the oldest (FIFO) or newest (LIFO) message that is not in the
// handler's hands and gives it to the caller, who frees it with
// netqueue_msg_free. nullptr when there is none or no queue.
netqueue_msg* netqueue_pop(netqueue* queue);

// Frees a message of netqueue_pop back to the queue's pool and clears *msg.
// netresult_ok (also for an empty slot); netresult_failed for a missing
// queue or slot or a block the pool does not hold.
int32_t netqueue_msg_free(netqueue* queue, netqueue_msg** msg);

// Pops and frees every message that is not in the handler's hands.
void netqueue_clear(netqueue* queue);

// Wakes the drain. Scheduler mode: re-arms the drain task to run at once and
// answers the re-arm's result (netresult_failed once the drain has stopped).
// Own-thread mode: sets the drain event and answers netresult_ok.
// netresult_failed for a queue without drain; netresult_bad_argument for a
// missing queue.
int32_t netqueue_wake(netqueue* queue);

// The number of queued messages (read under the lock); 0 without a queue.
uint64_t netqueue_count(netqueue* queue);

// True when the calling thread is running the queue's handler right now (a
// wrapper's destroy is refused then); false for nullptr.
bool netqueue_in_handler(const netqueue* queue);
