// Publish/subscribe topics: named asynchronous broadcasts.
//
// Publishers on any thread post a message to a topic by name and get a
// sequence number back; the topic's mailbox (netmailbox.h) delivers every
// message, one at a time and in the order in which the posts reached it, to
// every current subscriber, in ascending subscriber-key order. Topics live in
// the process-wide topic registry, an object table (nettable.h) keyed by the
// 32-byte topic name, which runtime start creates with
// nettopic_registry_create; each topic keeps its subscribers in an object
// table of its own, whose generated keys are the subscriber keys (lowest free
// key first, so freed keys are handed out again).
//
// Subscriber callbacks run on the topic's delivery thread (its own thread, or
// a worker of the topic's scheduler) with no lock held. A callback may
// publish to any topic, subscribe, or unsubscribe itself or others; its own
// unsubscribe does not wait. It must not wait for the delivery of a later
// message of its own topic: its thread is the one that would deliver it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/lock.h"
#include "runtime/netcallback.h"
#include "runtime/netqueue.h"
#include "runtime/netresult.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

struct netmailbox;

// The topics of the system, made by the daemon host.
constexpr const char* NETTOPIC_COMMAND = "3EE9AA43CAB550BA949DEDF84BE1AB0D";
constexpr const char* NETTOPIC_EVENT = "DA2C5472A45AEC34C729AAFC6A5B3F30";
// Prefix of the sender name of every topic message, followed by the 16
// lower-case hex digits of its sequence number.
constexpr const char* NETTOPIC_SEQ_PREFIX = "ops.seq.";

// A subscriber callback: the message (sender "ops.seq.<16 hex digits>",
// type, subtype, payload) and the address of the subscriber's stored user
// word (words[0]), which its extra word follows (words[1]). Its answer is
// ignored.
using nettopic_callback = int (*)(const netqueue_entry* message, void** words);

// Given when a topic is created.
struct nettopic_desc {
    netxid pool_name;       // pool of the topic's mailbox; all zero: a pool of its own
    netxid scheduler_name;  // all zero: the mailbox drains on its own thread; else on that scheduler
    uint32_t value;         // kept with the topic, not interpreted here
};

// A topic, the user part of a registry item (the header carries the name).
struct nettopic {
    nettable_item hdr;
    netmailbox* mailbox;                 // delivers the messages
    nettable* subscribers;               // nettopic_subscriber items
    nettopic_desc desc;                  // copy of the descriptor
    std::atomic<uint64_t> last_delivered;// highest sequence number delivered so far
    netlock publish_lock;                // numbering and queueing of a message are one step
};

// A subscriber, the user part of a subscriber-table item (the header
// carries the key, coded big-endian).
struct nettopic_subscriber {
    nettable_item hdr;
    netcallback_spec spec;               // copied at subscribe (netcallback_item_construct)
};
static_assert(offsetof(nettopic_subscriber, spec) == sizeof(nettable_item), "spec follows the item header");

// Publish input.
struct nettopic_message {
    uint32_t type;
    uint32_t subtype;
    uint64_t length;     // payload bytes
    const void* data;    // may be nullptr only with length 0
};

// Registry lifetime (runtime start and stop).

// Creates the topic registry: items from the default pool, collector on the
// default scheduler, tree index. Both must exist.
// netresult_ok; netresult_failed when the registry exists already or the
// table cannot be made.
int32_t nettopic_registry_create();

// Destroys the registry and with it every topic still registered (waiting,
// as table destruction does, until each is collected). No publish,
// subscribe, unsubscribe or wait may run meanwhile. Nothing happens when
// there is no registry.
void nettopic_registry_destroy();

// The registry table, or nullptr while there is none.
nettable* nettopic_registry();

// Topics.

// Creates the topic: nettable_insert on the registry with the name and the
// descriptor as construct argument. netresult_ok created;
// netresult_exists a topic of that name exists (nothing changes);
// netresult_deleted the name is held by a topic not yet collected;
// netresult_refused the mailbox or subscriber table could not be made;
// netresult_bad_argument no registry, a missing or all-zero name, or a
// missing descriptor.
int32_t nettopic_create(const netxid* name, const nettopic_desc* desc);

// Removes the topic (the name is free again at once) and waits until no
// thread holds a reader reference on the registry, unless the calling thread
// holds one itself. The collector then stops its delivery, frees undelivered
// messages without delivering them and frees the topic. Unknown names and
// nullptr change nothing.
void nettopic_remove(const netxid* name);

// The registry's construct and destroy callbacks.
int nettopic_construct(nettable* table, nettable_item* item, void* argument, void* context);
void nettopic_destruct(nettable* table, nettable_item* item, void* context);

// The mailbox callback of every topic (words[0] = the topic): calls each
// live subscriber, then records the message's sequence number. Answers 0.
int nettopic_deliver(const netqueue_entry* message, void** words);

// Publishing and subscribing.

// Posts the message to the topic. The sequence number (never 0), or 0 when
// there is no registry or topic, topic or msg is missing, msg has a length
// without data, or the mailbox's pool cannot hold the message: nothing is
// queued then.
uint64_t nettopic_publish(const netxid* topic, const nettopic_message* msg);

// Waits, looking every 5 to 20 ms and without a time limit, until the
// topic's highest delivered sequence number is at least seq. A topic's
// messages are queued in the order of their numbers, so that is when the
// message numbered seq has been delivered, whoever else publishes meanwhile.
// netresult_ok; netresult_failed when there is no registry, topic is missing,
// or the topic does not exist or is removed while waiting.
int32_t nettopic_wait_delivered(const netxid* topic, uint64_t seq);

// No time limit for nettopic_wait_delivered_for.
constexpr uint64_t NETTOPIC_WAIT_FOREVER = UINT64_MAX;

// As nettopic_wait_delivered, but gives up once timeout_ms have passed
// without the delivery: netresult_busy then (a stuck subscriber holds the
// topic's delivery thread; the message may still be delivered later).
int32_t nettopic_wait_delivered_for(const netxid* topic, uint64_t seq, uint64_t timeout_ms);

// Adds a subscriber whose callback is a nettopic_callback stored in spec
// (netcallback_make). The subscriber key (at least 1), or 0 when there is no
// registry or topic, topic or spec is missing, spec has no callback, or the
// subscriber table refuses the item.
uint64_t nettopic_subscribe(const netxid* topic, const netcallback_spec* spec);

// Removes the subscriber and returns once no other thread walks the topic's
// subscribers, so the callback is never called again after the return (from
// inside a callback it returns at once; the subscriber misses every later
// message). An unknown topic returns at once; an unknown key removes nothing
// but still waits.
void nettopic_unsubscribe(const netxid* topic, uint64_t key);
