// TLV messages through queues: posting an encoded message to a service
// queue, and the TLV channel, which cuts a peer's byte stream into messages
// and delivers each to its owner through a queue of its own.
//
// The record format, the encoder and the stream decoder are in nettlv.h; this
// file only joins them to the queues (netqueue.h, netmailbox.h).
#pragma once

#include <cstdint>

#include "runtime/netmailbox.h"
#include "runtime/netqueue.h"
#include "runtime/netresult.h"
#include "runtime/nettlv.h"
#include "runtime/netxid.h"

struct netpool;

// Encodes the fields (nettlv_encode) into one block of the service queue's
// own-use pool and posts it to the service queue's queue with sender (may be
// nullptr), type and subtype 0; the queue copies the bytes and the block goes
// back to the pool. The caller supplies the end record as the last field.
// Answers 0 when posted; netresult_bad_argument (-91) for a missing queue or
// fields, a count of 0, or a field its kind does not allow (nothing is
// allocated or posted); netresult_no_resource (-82) when the pool cannot give
// the block or the post fails.
int32_t nettlv_post(netservice_queue* queue, const netxid* sender, uint32_t type,
                    const nettlv_field* fields, uint64_t count);

struct nettlv_channel_desc {
    netxid scheduler_name;        // all zero: the channel's queue drains on a thread of its own
    netxid pool_name;             // all zero: pools of the channel's own
    uint64_t pool_size;           // 1..127 are raised to 128; 0 = no limit / the named pool itself
    netmailbox_callback callback; // receives each decoded message; nullptr: no drain, the owner
                                  // peeks and pops the channel's queue
    void* context[2];             // handed to the callback by address
    uint64_t message_limit;       // largest decoded message; 0 = NETTLV_MESSAGE_LIMIT_DEFAULT
};

struct nettlv_channel {
    netqueue* queue;              // decoded messages waiting for the owner
    netpool* pool;                // own-use pool: the decoder's message buffer
    netxid pool_name;             // copy of the descriptor's
    nettlv_decoder* decoder;      // the stream state: record being collected, message so far
    netmailbox_callback callback;
    void* context[2];
};

// A new channel: its own-use pool (size 1..127 raised to 128; netpool_open of
// the named pool, else a pool of its own with granule 32), then its queue
// (batches of one, 100 ms retry pause, FIFO, the descriptor's scheduler and
// pool name, the adjusted size, nettlv_channel_deliver as handler when a
// callback is given), then its decoder. nullptr for a missing descriptor, a
// named pool that is not registered, or when any part cannot be made (nothing
// is left behind).
nettlv_channel* nettlv_channel_create(const nettlv_channel_desc* desc);

// Destroys the queue (stopping its drain; undelivered messages are dropped),
// the decoder with any partial message, then the own-use pool (released when
// named, else destroyed), frees the channel and clears *slot. netresult_ok,
// also for a missing channel; netresult_busy when called from the channel's
// own callback (nothing changes) or when the drain thread could not be joined
// (the channel is then left allocated for it).
int32_t nettlv_channel_destroy(nettlv_channel** slot);

// Feeds the input's bytes (payload and length) to the channel's decoder. Each
// message they complete is posted to the channel's queue stamped with the
// input's sender, type and subtype. Answers 0; netresult_refused (-100) for an
// invalid record header, a message over the limit, no memory, or a post that
// failed: the partial message is forgotten and the next feed starts with a
// record header (what was posted before stays posted). netresult_bad_argument
// for a missing channel or input, or a null payload with a length.
// Feeds of one channel come from one thread at a time.
int32_t nettlv_channel_feed(nettlv_channel* channel, const netqueue_entry* input);

// The queue handler of a channel (context[0] = the channel): calls the owner's
// callback with the single entry and the owner's context words, counts the
// message consumed when it answered 0, and answers what it answered.
int nettlv_channel_deliver(const netqueue_entry* batch, uint64_t* count, void** context);
