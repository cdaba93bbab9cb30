#include "runtime/nettopic.h"

#include <cstring>

#include "runtime/netmailbox.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

namespace {

std::atomic<nettable*> g_registry{nullptr};

constexpr uint64_t SUBSCRIBER_KEY_COUNT = 0x7FFFFFFFFFFFFFFFull;

netxid named(const char* text)
{
    netxid x;
    netxid_from_str(&x, text);
    return x;
}

// Finds the live topic under the registry lock and takes a reader reference
// on the registry, which the caller gives back with nettable_release_reader.
nettopic* find_topic(nettable* reg, const netxid* name)
{
    if (!reg || !name)
        return nullptr;
    return reinterpret_cast<nettopic*>(nettable_find_live(reg, name->raw));
}

} // namespace

int nettopic_construct(nettable*, nettable_item* item, void* argument, void*)
{
    auto* t = reinterpret_cast<nettopic*>(item);
    std::memcpy(&t->desc, argument, sizeof t->desc);
    netxid_normalize(&t->desc.pool_name);
    netxid_normalize(&t->desc.scheduler_name);
    t->last_delivered.store(0, std::memory_order_relaxed);

    nettable_desc sd{};
    sd.item_size = sizeof(nettopic_subscriber);
    sd.key_kind = nettable_key_u64;
    sd.first_key = 1;
    sd.key_count = SUBSCRIBER_KEY_COUNT;
    sd.construct = netcallback_item_construct;
    sd.pool_name = named(NETPOOL_DEFAULT_NAME);
    sd.scheduler_name = named(NETPOOL_COLLECTOR_SCHEDULER);
    sd.flags = 0;
    t->subscribers = nettable_create(&sd);
    if (!t->subscribers)
        return 1;

    netmailbox_desc md{};
    md.pool_size = 0;
    md.scheduler_name = t->desc.scheduler_name;
    md.pool_name = t->desc.pool_name;
    md.callback = nettopic_deliver;
    md.context[0] = t;
    t->mailbox = netmailbox_create(&md);
    return t->mailbox ? 0 : 1;
}

void nettopic_destruct(nettable*, nettable_item* item, void*)
{
    auto* t = reinterpret_cast<nettopic*>(item);
    // The delivery stops first, so no walk of the subscribers is under way
    // when their table goes.
    netmailbox_destroy(&t->mailbox);
    nettable_destroy(&t->subscribers);
}

int nettopic_deliver(const netqueue_entry* message, void** words)
{
    auto* t = static_cast<nettopic*>(words[0]);
    nettable* subs = t->subscribers;
    // One reference for the whole walk keeps every subscriber seen in memory,
    // even one that unsubscribes inside its callback.
    nettable_lock(subs);
    if (nettable_read_lock(subs) >= 0) {
        nettable_item* it = nullptr;
        while ((it = nettable_next(subs, it, 0)) != nullptr) {
            nettable_unlock(subs);
            if (!nettable_item_is_deleted(it)) {
                auto* s = reinterpret_cast<nettopic_subscriber*>(it);
                auto fn = netcallback_cast<nettopic_callback>(s->spec.callback);
                if (fn)
                    fn(message, &s->spec.user);
            }
            nettable_lock(subs);
        }
        nettable_read_unlock(subs);
    }
    nettable_unlock(subs);
    // Messages arrive in the order of their numbers (see nettopic_publish);
    // the recorded number never goes down all the same.
    uint64_t seq = 0;
    if (netseq_parse(&seq, &message->sender) == 0) {
        uint64_t last = t->last_delivered.load(std::memory_order_relaxed);
        while (seq > last && !t->last_delivered.compare_exchange_weak(last, seq, std::memory_order_release,
                                                                      std::memory_order_relaxed)) {
        }
    }
    return 0;
}

int32_t nettopic_registry_create()
{
    nettable_desc d{};
    d.item_size = sizeof(nettopic);
    d.key_kind = nettable_key_name;
    d.construct = nettopic_construct;
    d.destroy = nettopic_destruct;
    d.pool_name = named(NETPOOL_DEFAULT_NAME);
    d.scheduler_name = named(NETPOOL_COLLECTOR_SCHEDULER);
    d.flags = NETTABLE_TREE_INDEX;
    return nettable_install(&g_registry, &d) == netresult_ok ? netresult_ok : netresult_failed;
}

void nettopic_registry_destroy()
{
    nettable_uninstall(&g_registry);
}

nettable* nettopic_registry() { return g_registry.load(std::memory_order_acquire); }

int32_t nettopic_create(const netxid* name, const nettopic_desc* desc)
{
    nettable* reg = nettopic_registry();
    if (!reg || !name || !desc || netxid_is_empty(name->raw))
        return netresult_bad_argument;
    nettopic_desc copy = *desc;
    nettable_item* item = nullptr;
    return nettable_insert(reg, name, nullptr, &copy, &item, 0);
}

void nettopic_remove(const netxid* name)
{
    nettable* reg = nettopic_registry();
    if (!reg || !name)
        return;
    nettable_remove(reg, name->raw);
    nettable_wait_readers(reg);
}

uint64_t nettopic_publish(const netxid* topic, const nettopic_message* msg)
{
    if (!msg || (msg->length && !msg->data))
        return 0;
    nettable* reg = nettopic_registry();
    nettopic* t = find_topic(reg, topic);
    if (!t)
        return 0;
    // A number is taken and its message queued in one step, so the topic's
    // queue holds its messages in the order of their numbers: a wait for one
    // number cannot be met by a higher one delivered first. The post neither
    // blocks nor calls out, so a subscriber may publish to its own topic.
    netxid sender;
    netspan piece{msg->length, msg->data};
    netlock_enter(&t->publish_lock);
    netseq_name(&sender, NETTOPIC_SEQ_PREFIX, netseq_next());
    int32_t r = netqueue_post(t->mailbox->queue, &sender, msg->type, msg->subtype, &piece, 1);
    netlock_leave(&t->publish_lock);
    nettable_release_reader(reg);
    uint64_t seq = 0;
    if (r != netresult_ok || netseq_parse(&seq, &sender) != 0)
        return 0;
    return seq;
}

int32_t nettopic_wait_delivered(const netxid* topic, uint64_t seq)
{
    return nettopic_wait_delivered_for(topic, seq, NETTOPIC_WAIT_FOREVER);
}

int32_t nettopic_wait_delivered_for(const netxid* topic, uint64_t seq, uint64_t timeout_ms)
{
    nettable* reg = nettopic_registry();
    if (!reg || !topic)
        return netresult_failed;
    // Whole nanoseconds: a start rounded down to its millisecond would give
    // up to 1 ms before the deadline.
    const uint64_t start = nettime_mono_ns();
    const uint64_t timeout_ns = timeout_ms > UINT64_MAX / 1000000u ? UINT64_MAX : timeout_ms * 1000000u;
    for (;;) {
        uint64_t last = 0;
        {
            // Under the registry lock the collector cannot free the item.
            nettable_lock(reg);
            nettable_item* item = nettable_find(reg, topic->raw);
            if (!item || nettable_item_is_deleted(item)) {
                nettable_unlock(reg);
                return netresult_failed;
            }
            last = reinterpret_cast<nettopic*>(item)->last_delivered.load(std::memory_order_acquire);
            nettable_unlock(reg);
        }
        if (last >= seq)
            return netresult_ok;
        if (timeout_ms != NETTOPIC_WAIT_FOREVER && nettime_mono_ns() - start >= timeout_ns)
            return netresult_busy;
        netbackoff_sleep();
    }
}

uint64_t nettopic_subscribe(const netxid* topic, const netcallback_spec* spec)
{
    if (!spec || !spec->callback)
        return 0;
    nettable* reg = nettopic_registry();
    nettopic* t = find_topic(reg, topic);
    if (!t)
        return 0;
    netcallback_spec copy = *spec;
    nettable_item* item = nullptr;
    uint64_t key = 0;
    if (nettable_insert(t->subscribers, nullptr, nullptr, &copy, &item, 1) == netresult_ok) {
        if (nettable_decode_key(t->subscribers, &item->key, &key) != 0)
            key = 0;
        nettable_release_reader(t->subscribers);
    }
    nettable_release_reader(reg);
    return key;
}

void nettopic_unsubscribe(const netxid* topic, uint64_t key)
{
    nettable* reg = nettopic_registry();
    nettopic* t = find_topic(reg, topic);
    if (!t)
        return;
    netxid id;
    netxid_from_u64(&id, key);
    nettable_remove(t->subscribers, id.raw);
    nettable_wait_readers(t->subscribers);
    nettable_release_reader(reg);
}
