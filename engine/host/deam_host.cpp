/*
 * Brings the process-wide host up and down and keeps the attribute list of the local node.
 * deam_start builds a host step by step and publishes it in deam_host_current once every step has
 * succeeded; deam_stop undoes the steps and also cleans up after a failed start. Posting, setting
 * and sealing reach the host through that pointer and fail while it is null. The attributes form a
 * singly linked list under attribute_lock, filled by deam_attribute_set and changed later by field
 * commands from the command topic.
 */
#include "deam_host.h"

#include <openssl/rand.h>

#include <cstring>
#include <new>

#include "net/binding_records.h"
#include "net/node_fields.h"
#include "net/node_service.h"
#include "runtime/netcallback.h"
#include "runtime/netpool_registry.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"
#include "settings_channel.h"

std::atomic<deam_host*> deam_host_current{nullptr};

namespace {

bool is_status_value(const void* value, uint64_t length)
{
    // Comparing the lengths first keeps memcmp inside both texts and refuses a value that carries
    // its terminating NUL.
    for (const char* s : node_status_values)
        if (length == std::strlen(s) && std::memcmp(value, s, length) == 0)
            return true;
    return false;
}

uint64_t post(const netxid* topic, uint32_t code, const void* payload, uint64_t length)
{
    nettopic_message m{code, 0, length, payload};
    return nettopic_publish(topic, &m);
}

// Seeds the random generator with the wall clock, the monotonic clock and
// sixteen draws of the runtime's small generator.
void seed_random()
{
    uint8_t seed[32];
    const uint64_t wall = static_cast<uint64_t>(nettime_wall_us());
    const uint64_t mono = nettime_mono_ns() / 1000;
    std::memcpy(seed, &wall, 8);
    std::memcpy(seed + 8, &mono, 8);
    for (unsigned i = 0; i < 16; ++i)
        seed[16 + i] = static_cast<uint8_t>(netrand15());
    RAND_seed(seed, sizeof seed);
}

bool start_steps(deam_host* host, uint64_t runtime_argument)
{
    if (!netruntime_started()) {
        // Set before the call, so deam_stop calls netruntime_term even when the initialisation
        // fails.
        host->owns_runtime = 1;
        if (netruntime_init(runtime_argument) != 0)
            return false;
    }
    if (settings_channel_create() != 0)
        return false;
    // deam_stop reads the running state as the sign that the settings channel exists and has to be
    // closed, so it is set right after the channel is created.
    host->state = deam_state_running;
    seed_random();
    netxid pool_name{};
    netxid_from_str(&pool_name, DEAM_HOST_POOL);
    host->pool = netpool_open(&pool_name, 0);
    if (!host->pool)
        return false;
    nettopic_desc topic{};
    topic.pool_name = pool_name;
    topic.value = 2;
    // A topic that already exists is accepted, whereas the signals below must be newly created.
    for (const netxid* name : {&host->event_topic, &host->command_topic}) {
        const int32_t r = nettopic_create(name, &topic);
        if (r != netresult_ok && r != netresult_exists)
            return false;
    }
    for (const netxid* name : {&host->control_signal, &host->media_signal})
        if (netsignal_create(name) != netresult_ok)
            return false;
    // The host is bound to the subscription and comes back to the handler as words[0]; a key of 0
    // means the subscription failed.
    netcallback_spec spec = netcallback_make<nettopic_callback>(deam_on_attribute_command, host);
    host->attribute_key = nettopic_subscribe(&host->command_topic, &spec);
    return host->attribute_key != 0;
}

} // namespace

int32_t deam_start(uint64_t runtime_argument)
{
    if (deam_host_current.load())
        return netresult_refused;
    auto* host = new (std::nothrow) deam_host{};
    if (!host)
        return netresult_refused;
    // The names are filled in before any step can fail, because deam_stop uses the topic names in
    // its clean-up.
    netxid_from_str(&host->command_topic, NETTOPIC_COMMAND);
    netxid_from_str(&host->event_topic, NETTOPIC_EVENT);
    netxid_from_str(&host->control_signal, ENGINE_CONTROL_SIGNAL);
    netxid_from_str(&host->media_signal, ENGINE_MEDIA_SIGNAL);
    bool ok = start_steps(host, runtime_argument);
    deam_host* expected = nullptr;
    // Two concurrent starts can both pass the check at the top. The exchange lets one of them
    // publish its host; the other sees a non-null pointer and tears its own host down.
    ok = ok && deam_host_current.compare_exchange_strong(expected, host);
    if (!ok) {
        deam_stop(&host);
        return netresult_refused;
    }
    binding_records_set_pool(host->pool);
    return netresult_ok;
}

void deam_stop(deam_host** slot)
{
    if (!slot || !*slot)
        return;
    deam_host* host = *slot;
    *slot = nullptr;
    // The pointer is cleared before the parts are taken down, so later posts and look-ups find no
    // host. The exchange leaves the pointer alone when it holds another host.
    deam_host* expected = host;
    const bool was_current = deam_host_current.compare_exchange_strong(expected, nullptr);
    if (was_current)
        binding_records_set_pool(nullptr);
    const bool started = host->state == deam_state_running;
    host->state = deam_state_stopped;
    // A field command arriving between this and the unsubscribe finds no record to replace, so it
    // adds nothing to the emptied list.
    deam_attributes_clear(host);
    if (host->attribute_key)
        nettopic_unsubscribe(&host->command_topic, host->attribute_key);
    // A host that lost the race to another one must leave its topics alone.
    if (was_current || !deam_host_current.load()) {
        netsignal_destroy(ENGINE_MEDIA_SIGNAL);
        netsignal_destroy(ENGINE_CONTROL_SIGNAL);
        nettopic_remove(&host->event_topic);
        nettopic_remove(&host->command_topic);
    }
    if (host->pool)
        netpool_release(host->pool);
    if (started)
        settings_channel_destroy();
    if (host->owns_runtime)
        netruntime_term();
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

int deam_attribute_validate(const uint8_t name[NETXID_SIZE], const void* value, uint64_t length)
{
    if (!name || (length && !value))
        return -1;
    if (netxid_compare_str(name, node_status_field) == 0)
        return is_status_value(value, length) ? 0 : -1;
    // The limits are inclusive: under an ordinary name 256 bytes pass and 257 are refused.
    const uint64_t limit = netxid_compare_str(name, node_avatar_field) == 0 ? DEAM_AVATAR_MAX : DEAM_ATTRIBUTE_MAX;
    return length <= limit ? 0 : -1;
}

deam_attribute* deam_attribute_new(const netxid* name, const void* value, uint64_t length)
{
    if (!name || (length && !value))
        return nullptr;
    auto* a = new (std::nothrow) deam_attribute{};
    // An empty value still gets one byte, so value is non-null in every record made here.
    uint8_t* copy = new (std::nothrow) uint8_t[length ? length : 1];
    if (!a || !copy) {
        // Either allocation may have failed alone; deleting a null pointer does nothing, so both
        // cases share this path.
        delete a;
        delete[] copy;
        return nullptr;
    }
    a->name = *name;
    // Look-ups compare all 32 bytes with this normalised form, so a search name must match it
    // beyond the printable text too.
    netxid_normalize(&a->name);
    if (length)
        std::memcpy(copy, value, length);
    a->value = copy;
    a->length = length;
    return a;
}

void deam_attribute_free(deam_attribute** record)
{
    if (!record || !*record)
        return;
    delete[] (*record)->value;
    delete *record;
    *record = nullptr;
}

int deam_attribute_set(const char* name, const void* value, uint64_t length)
{
    deam_host* host = deam_host_current.load();
    if (!host || !name || !*name || host->sealed.load())
        return -1;
    netxid key{};
    netxid_from_str(&key, name);
    if (deam_attribute_validate(key.raw, value, length) != 0)
        return -1;
    deam_attribute* a = deam_attribute_new(&key, value, length);
    if (!a)
        return -1;
    // The record is complete before the lock is taken, so the lock covers just the linking and the
    // count.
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
    // Index 0 is the head. With three records, index 2 gives the last one and 3 runs off the end
    // to null.
    for (; a && index; --index)
        a = a->next;
    return a;
}

void deam_attributes_clear(deam_host* host)
{
    if (!host)
        return;
    // Detaches one record per round under the lock and frees it after the lock is released. The
    // tail has to become null with the last record, since an append tests the tail to see whether
    // the list is empty.
    for (;;) {
        deam_attribute* a = nullptr;
        {
            std::lock_guard<std::mutex> hold(host->attribute_lock);
            a = host->head;
            if (!a)
                break;
            host->head = a->next;
            if (!host->head)
                host->tail = nullptr;
            --host->count;
        }
        deam_attribute_free(&a);
    }
}

int deam_attributes_seal()
{
    deam_host* host = deam_host_current.load();
    if (!host)
        return -1;
    netxid status{};
    netxid_from_str(&status, node_status_field);
    bool valid = false;
    {
        std::lock_guard<std::mutex> hold(host->attribute_lock);
        const deam_attribute* a = deam_attribute_find(host, status.raw);
        // Checked while the lock is held, because a field command could otherwise replace and free
        // the record during the comparison.
        valid = a && is_status_value(a->value, a->length);
    }
    // The result is 0 without a valid status as well, so a caller learns the outcome from the
    // sealed flag and not from the return value.
    if (valid)
        host->sealed.store(1);
    return 0;
}

int deam_attributes_unseal()
{
    deam_host* host = deam_host_current.load();
    if (!host)
        return -1;
    host->sealed.store(0);
    return 0;
}

int deam_on_attribute_command(const netqueue_entry* message, void** words)
{
    auto* host = static_cast<deam_host*>(words[0]);
    // The lower bound keeps the subtraction below from wrapping: with the 568-byte head, a payload
    // of 578 bytes leaves 10 for the value.
    if (message->type != p2p_node_cmd_field || message->length < sizeof(p2p_node_field_event))
        return 0;
    p2p_node_field_event head;
    std::memcpy(&head, message->payload, sizeof head);
    const netxid name = head.name;
    const uint64_t length = head.length;
    // The length comes with the command: it must fit the payload.
    if (length > message->length - sizeof head)
        return 0;
    const uint8_t* value = static_cast<const uint8_t*>(message->payload) + sizeof head;
    if (deam_attribute_validate(name.raw, value, length) != 0)
        return 0;
    // Built before the search, so running out of memory leaves the old record in place.
    deam_attribute* fresh = deam_attribute_new(&name, value, length);
    if (!fresh)
        return 0;
    deam_attribute* old = nullptr;
    {
        std::lock_guard<std::mutex> hold(host->attribute_lock);
        deam_attribute* prev = nullptr;
        for (deam_attribute* a = host->head; a; prev = a, a = a->next) {
            if (std::memcmp(a->name.raw, name.raw, NETXID_SIZE) == 0) {
                old = a;
                break;
            }
        }
        // Unlinks the old record, then appends the new one: replacing B in A, B, C gives A, C, B.
        // Replacing a sole record leaves head and tail null in between, and the append then treats
        // the list as empty.
        if (old) {
            (prev ? prev->next : host->head) = old->next;
            if (host->tail == old)
                host->tail = prev;
            fresh->next = nullptr;
            if (host->tail)
                host->tail->next = fresh;
            else
                host->head = fresh;
            host->tail = fresh;
        }
    }
    // One record is left over, either the replaced one or, when the name was not in the list, the
    // new one. It is freed outside the lock.
    deam_attribute_free(old ? &old : &fresh);
    return 0;
}
