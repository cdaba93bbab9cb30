/*
 * Builds and tears down the single engine host and gives other code its pool, its posting calls
 * and its attribute list. A host is assembled privately and then published through the atomic
 * deam_host_current; the pool, posting and attribute-setting calls read that pointer and answer
 * null, 0 or -1 when it is empty. Stopping withdraws the pointer first, then lets go of what the
 * host held. The attribute list has its own mutex, which the two lookup functions leave to their
 * caller.
 */
#include "deam_host.h"

#include <cstring>
#include <new>

#include "runtime/netpool_registry.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"
#include "runtime/nettopic.h"

std::atomic<deam_host*> deam_host_current{nullptr};

namespace {

void attributes_clear(deam_host* host)
{
    std::lock_guard<std::mutex> hold(host->attribute_lock);
    while (deam_attribute* a = host->head) {
        host->head = a->next;
        delete[] a->value;
        delete a;
    }
    // Tail and count are reset along with the head, so a later append starts a new list instead of
    // writing through a freed node.
    host->tail = nullptr;
    host->count = 0;
}

uint64_t post(const netxid* topic, uint32_t code, const void* payload, uint64_t length)
{
    nettopic_message m{code, 0, length, payload};
    return nettopic_publish(topic, &m);
}

} // namespace

int32_t deam_start()
{
    if (deam_host_current.load() || !netruntime_started())
        return netresult_refused;
    auto* host = new (std::nothrow) deam_host{};
    if (!host)
        return netresult_refused;
    netxid pool_name{};
    netxid_from_str(&pool_name, NETPOOL_DEFAULT_NAME);
    netxid_from_str(&host->command_topic, NETTOPIC_COMMAND);
    netxid_from_str(&host->event_topic, NETTOPIC_EVENT);
    netxid_from_str(&host->control_signal, ENGINE_CONTROL_SIGNAL);
    netxid_from_str(&host->media_signal, ENGINE_MEDIA_SIGNAL);
    host->pool = netpool_open(&pool_name, 0);
    nettopic_desc topic{};
    topic.pool_name = pool_name;
    topic.value = 2;
    bool ok = host->pool != nullptr;
    // Once ok is false the remaining steps are skipped. A topic that already exists is accepted,
    // while each signal below has to be newly created.
    for (const netxid* name : {&host->event_topic, &host->command_topic}) {
        const int32_t r = ok ? nettopic_create(name, &topic) : netresult_refused;
        ok = ok && (r == netresult_ok || r == netresult_exists);
    }
    for (const netxid* name : {&host->control_signal, &host->media_signal})
        ok = ok && netsignal_create(name) == netresult_ok;
    deam_host* expected = nullptr;
    if (ok) {
        // The state is set before the exchange, so a reader of the published pointer finds the
        // host running. The exchange also settles two starts that both passed the first check:
        // only one finds the pointer still null.
        host->state = deam_state_running;
        ok = deam_host_current.compare_exchange_strong(expected, host);
    }
    if (!ok) {
        deam_stop(&host);
        return netresult_refused;
    }
    return netresult_ok;
}

void deam_stop(deam_host** slot)
{
    if (!slot || !*slot)
        return;
    deam_host* host = *slot;
    *slot = nullptr;
    deam_host* expected = host;
    // Only the published host takes down the process-wide names; one that lost the exchange in
    // deam_start must not remove those the winner is using.
    const bool was_current = deam_host_current.compare_exchange_strong(expected, nullptr);
    host->state = deam_state_stopped;
    if (was_current) {
        netsignal_destroy(ENGINE_MEDIA_SIGNAL);
        netsignal_destroy(ENGINE_CONTROL_SIGNAL);
        nettopic_remove(&host->command_topic);
        nettopic_remove(&host->event_topic);
    }
    attributes_clear(host);
    if (host->pool)
        netpool_release(host->pool);
    delete host;
}

netpool* deam_host_pool()
{
    deam_host* host = deam_host_current.load();
    return host && host->state == deam_state_running ? host->pool : nullptr;
}

uint64_t deam_post_command(uint32_t code, const void* payload, uint64_t length)
{
    deam_host* host = deam_host_current.load();
    return host ? post(&host->command_topic, code, payload, length) : 0;
}

uint64_t deam_post_event(uint32_t code, const void* payload, uint64_t length)
{
    deam_host* host = deam_host_current.load();
    return host ? post(&host->event_topic, code, payload, length) : 0;
}

int deam_attribute_set(const char* name, const void* value, uint64_t length)
{
    deam_host* host = deam_host_current.load();
    if (!host || !name || !*name || std::strlen(name) > NETXID_SIZE || (length && !value))
        return -1;
    auto* a = new (std::nothrow) deam_attribute{};
    // A zero-length value still gets a one-byte buffer, while the stored length stays 0.
    uint8_t* copy = new (std::nothrow) uint8_t[length ? length : 1];
    if (!a || !copy) {
        delete a;
        delete[] copy;
        return -1;
    }
    netxid_from_str(&a->name, name);
    if (length)
        std::memcpy(copy, value, length);
    a->value = copy;
    a->length = length;
    // Duplicate names are not looked for: after setting one name to A and then to B the list holds
    // both, and deam_attribute_find keeps returning A.
    std::lock_guard<std::mutex> hold(host->attribute_lock);
    if (host->tail)
        host->tail->next = a;
    else
        host->head = a;
    host->tail = a;
    ++host->count;
    return 0;
}

deam_attribute* deam_attribute_find(deam_host* host, const uint8_t name[NETXID_SIZE])
{
    for (deam_attribute* a = host ? host->head : nullptr; a; a = a->next)
        if (std::memcmp(a->name.raw, name, NETXID_SIZE) == 0)
            return a;
    return nullptr;
}

deam_attribute* deam_attribute_at(deam_host* host, uint64_t index)
{
    deam_attribute* a = host ? host->head : nullptr;
    // An index at or past the end gives null: with two attributes, index 2 steps to the second,
    // then to null.
    for (; a && index; --index)
        a = a->next;
    return a;
}
