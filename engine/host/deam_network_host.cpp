/*
 * Hands the presence and binding services plain callbacks that reach the daemon host through
 * deam_host_current, read anew when a callback needs the host. The two attach functions overwrite
 * the whole callbacks member of a configuration and leave the rest of the record to their caller.
 * The attribute callbacks read the host's list under attribute_lock and refuse when no host runs.
 */
#include "deam_network_host.h"

#include <cstring>
#include <mutex>

#include "deam_host.h"
#include "net/svc_message.h"
#include "runtime/netsignal.h"

namespace {

uint64_t post_event(void*, uint32_t code, const void* payload, uint64_t length)
{
    return deam_post_event(code, payload, length);
}

// The lock is held across the calls to field, so field must not take attribute_lock again; its
// first result other than netresult_ok ends the walk as refused.
int32_t each_field(void*, p2p_node_field_fn field, void* context)
{
    deam_host* host = deam_host_current.load();
    if (!host)
        return netresult_refused;
    std::lock_guard<std::mutex> hold(host->attribute_lock);
    for (const deam_attribute* a = host->head; a; a = a->next)
        if (field(context, a->name.raw, a->value, a->length) != netresult_ok)
            return netresult_refused;
    return netresult_ok;
}

int32_t sealed_status(void*, void* value, uint64_t capacity, uint64_t* length)
{
    deam_host* host = deam_host_current.load();
    if (!host)
        return netresult_refused;
    netxid status{};
    netxid_from_str(&status, node_status_field);
    std::lock_guard<std::mutex> hold(host->attribute_lock);
    const deam_attribute* a = deam_attribute_find(host, status.raw);
    if (host->sealed.load() != 1 || !a || a->length > capacity)
        return netresult_refused;
    // An empty value copies nothing but still reports its length, 0.
    if (a->length)
        std::memcpy(value, a->value, a->length);
    *length = a->length;
    return netresult_ok;
}

int32_t control(void*, uint32_t code, const void* body, uint64_t length)
{
    static const netxid signal = [] {
        netxid name{};
        netxid_from_str(&name, ENGINE_CONTROL_SIGNAL);
        return name;
    }();
    if (!deam_host_current.load())
        return netresult_refused;
    return netsignal_emit(&signal, code, body, length, 0, 0);
}

} // namespace

void deam_attach_node_service(p2p_node_service_config* config)
{
    config->callbacks = p2p_node_callbacks{post_event, each_field, sealed_status, nullptr};
}

void deam_attach_bind_service(p2p_bind_service_config* config)
{
    netxid_from_str(&config->media_signal, ENGINE_MEDIA_SIGNAL);
    config->callbacks = p2p_bind_callbacks{control, post_event, nullptr};
}
