/*
 * Drives the node's core services through the states stopped, offline, started and online.
 * Commands reach deam_on_service_control, which hands each to the matching step function; that
 * function checks context->state, does the work and stores the new state last. A start builds
 * media settings, peer registry, engine, node key and network services in that order, and a
 * failing step tears down what runs. The context and the network services are reached through two
 * atomic pointers, while engine operations and timings sit behind settings_lock. A host has to run
 * before the context is created, and the context before commands can have an effect.
 */
#include "deam_service_control.h"

#include <cstring>
#include <future>
#include <mutex>

#include "deam_host.h"
#include "deam_network_host.h"
#include "deam_peer_registry.h"
#include "delivery_recv.h"
#include "delivery_send.h"
#include "engine_messages.h"
#include "local_media_settings.h"
#include "net/bind_service.h"
#include "net/identity_pins.h"
#include "net/node_service.h"
#include "netcrypto/crypto.h"
#include "runtime/netcallback.h"
#include "runtime/netmem.h"
#include "runtime/netstep.h"
#include "runtime/nettopic.h"

// Both pointers are set by compare-and-exchange once the object behind them is complete, so a
// reader gets null or a finished object, and a second creator finds the place taken and undoes its
// own work.
std::atomic<deam_context*> deam_context_current{nullptr};
std::atomic<deam_network_services*> deam_network_services_current{nullptr};

namespace {

std::mutex settings_lock;             // guards the two records below
deam_engine_ops engine_ops{};
p2p_node_timing presence_timing{};
netstream_node_timing node_timing{};

// Hands out a copy so that the lock is free again before an operation runs. The mutex is not
// recursive: an engine that asked for deam_presence_deadline_ms from inside its start would
// deadlock if the lock were still held.
deam_engine_ops current_engine_ops()
{
    std::lock_guard<std::mutex> hold(settings_lock);
    return engine_ops;
}

int ignore_message(const netqueue_entry*, void**)
{
    return 0;
}

// Subscribes the ignoring subscriber to both topics: event first.
bool subscribe_ignoring(const netxid* event_topic, const netxid* command_topic, uint64_t* event_key,
                        uint64_t* command_key)
{
    netcallback_spec spec = netcallback_make<nettopic_callback>(ignore_message, nullptr);
    *event_key = nettopic_subscribe(event_topic, &spec);
    *command_key = *event_key ? nettopic_subscribe(command_topic, &spec) : 0;
    // When only the second subscription fails, event_key stays set; the caller's cleanup through
    // destroy_services gives it back.
    return *command_key != 0;
}

// A key of 0 means not subscribed. Clearing the key afterwards makes a second call harmless.
void unsubscribe(const netxid* topic, uint64_t* key)
{
    if (*key)
        nettopic_unsubscribe(topic, *key);
    *key = 0;
}

void engine_stop()
{
    const deam_engine_ops ops = current_engine_ops();
    if (ops.stop)
        ops.stop();
}

// What 0xA000 ends: the network services, the engine, the local media
// settings, in this order.
void stop_running_services()
{
    deam_stop_network_services();
    engine_stop();
    local_media_settings_destroy();
}

// Leaves context->state, the peer registry and the node key as they are; the next start judges for
// itself what has to be made again.
int32_t start_failed(deam_context* context)
{
    stop_running_services();
    (void)context;
    return netresult_failed;
}

// Ends what exists of the network services, in this order: the two
// subscriptions, sending delivery, receiving delivery, binding, presence.
void destroy_services(deam_network_services* services)
{
    unsubscribe(&services->event_topic, &services->event_key);
    unsubscribe(&services->command_topic, &services->command_key);
    delivery_send_service_destroy(&services->send);
    delivery_recv_service_destroy(&services->recv);
    p2p_bind_service_destroy(&services->bind);
    p2p_node_service_destroy(&services->node);
    netmem_delete(&services);
}

// The binding service for the network configuration: the binder direction
// gives the roles (1 offers, 2 serves, 3 both), the local media settings the
// point-to-point and broadcast profiles.
p2p_bind_service* start_bind_service(const deam_network_config* config)
{
    local_media_settings* media = local_media_settings_current.load();
    deam_bind_service_args args;
    deam_bind_service_args_build(&args, config, local_media_settings_quality(media, local_media_p2p_profile),
                                 local_media_settings_quality(media, local_media_broadcast_profile));
    p2p_bind_service_config bind{};
    // Bits other than the two roles are dropped: a direction of 6 leaves 2, which only serves.
    bind.roles = args.binder_direction & (P2P_BIND_ROLE_OFFER | P2P_BIND_ROLE_SERVE);
    bind.p2p_parameter = args.p2p_profile;
    bind.p2m_parameter = args.broadcast_profile;
    deam_attach_bind_service(&bind);
    return p2p_bind_service_create(&bind);
}

// Posts a service control code, waits for its delivery and answers its
// sequence number when the state is then the expected one.
uint64_t post_and_wait(uint32_t code, int32_t expected)
{
    deam_context* context = deam_context_current.load();
    if (!context)
        return 0;
    const uint64_t seq = deam_post_command(code, nullptr, 0);
    if (!seq || nettopic_wait_delivered(&context->command_topic, seq) != netresult_ok)
        return 0;
    // Delivery alone proves little, because the handler's result is not passed back. A stop posted
    // while online is delivered but refused, the state stays 3, and the answer is 0. Going offline
    // from state 0 also answers 0, since the state is then not 1.
    return context->state.load() == expected ? seq : 0;
}

} // namespace

void deam_set_engine_ops(const deam_engine_ops* ops)
{
    std::lock_guard<std::mutex> hold(settings_lock);
    engine_ops = ops ? *ops : deam_engine_ops{};
}

void deam_set_node_timing(const p2p_node_timing* presence, const netstream_node_timing* node)
{
    std::lock_guard<std::mutex> hold(settings_lock);
    presence_timing = presence ? *presence : p2p_node_timing{};
    node_timing = node ? *node : netstream_node_timing{};
}

uint64_t deam_presence_deadline_ms()
{
    std::lock_guard<std::mutex> hold(settings_lock);
    return presence_timing.peer_deadline_ms ? presence_timing.peer_deadline_ms : P2P_PEER_DEADLINE_MS;
}

int32_t deam_context_create()
{
    deam_host* host = deam_host_current.load();
    if (!host || deam_context_current.load())
        return netresult_refused;
    deam_context* context = netmem_new<deam_context>();
    if (!context)
        return netresult_refused;
    context->event_topic = host->event_topic;
    context->command_topic = host->command_topic;
    context->state.store(deam_services_stopped);
    context->pins = netstream_identity_pins_create();
    // The subscription is live before the context is published. A start command arriving in that
    // gap is turned down by deam_start_services, which accepts only the published context.
    netcallback_spec control = netcallback_make<nettopic_callback>(deam_on_service_control, context);
    context->command_key = nettopic_subscribe(&context->command_topic, &control);
    netcallback_spec ignore = netcallback_make<nettopic_callback>(ignore_message, nullptr);
    context->event_key = context->command_key ? nettopic_subscribe(&context->event_topic, &ignore) : 0;
    deam_context* expected = nullptr;
    // All failures meet here, and publishing comes last in the condition so that an incomplete
    // context is never visible. A subscription that was not made has key 0 and is skipped by the
    // cleanup.
    if (!context->pins || !context->event_key || !deam_context_current.compare_exchange_strong(expected, context)) {
        unsubscribe(&context->command_topic, &context->command_key);
        unsubscribe(&context->event_topic, &context->event_key);
        netstream_identity_pins_destroy(&context->pins);
        netmem_delete(&context);
        return netresult_refused;
    }
    return netresult_ok;
}

void deam_context_destroy(deam_context** slot)
{
    if (!slot || !*slot)
        return;
    deam_context* context = *slot;
    // Two commands cover the running states: from 3 the first leads to 1 and the second to 0; from
    // 2 the first is refused and the second goes straight to 0. Their answers are ignored because
    // the steps below stop whatever is left.
    deam_go_offline_sync();
    deam_stop_services_sync();
    // Whatever still runs (an offline step that failed, a topic that went
    // away) stops here, before the key, the registry and the host go.
    unsubscribe(&context->command_topic, &context->command_key);
    unsubscribe(&context->event_topic, &context->event_key);
    stop_running_services();
    netcrypto_rsa_free(&context->node_key);
    // The registry holds pins of its listed peers: it goes first.
    deam_peer_registry_destroy();
    netstream_identity_pins_destroy(&context->pins);
    deam_context* expected = context;
    // The context stays published until here because post_and_wait needs it for the two commands
    // above. The exchange clears the pointer only if it still names this context.
    deam_context_current.compare_exchange_strong(expected, nullptr);
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    netmem_delete(&context);
    *slot = nullptr;
}

// Results are dropped here; a sender learns the outcome from context->state, as post_and_wait
// does.
int deam_on_service_control(const netqueue_entry* message, void** words)
{
    auto* context = static_cast<deam_context*>(words[0]);
    switch (message->type) {
    case deam_control_start:
        // A short payload is no start record: nothing happens.
        if (message->length >= sizeof(deam_services_config)) {
            deam_services_config record;
            std::memcpy(&record, message->payload, sizeof record);
            deam_start_services(context, &record);
        }
        break;
    case deam_control_online:
        deam_go_online(context);
        break;
    case deam_control_offline:
        deam_go_offline(context);
        break;
    case deam_control_stop:
        deam_stop_services(context);
        break;
    default:
        break;
    }
    return 0;
}

// A restart from state 1 with the same identity keeps the node key and the peer registry and
// renews only media settings, engine and network services. A new identity renews the key and the
// registry too.
int32_t deam_start_services(deam_context* context, const deam_services_config* record)
{
    if (!context || !record || context != deam_context_current.load())
        return netresult_failed;
    const int32_t state = context->state.load();
    if (state == deam_services_started)
        return netresult_ok;
    if (state == deam_services_online)
        return netresult_failed;
    if (netxid_is_empty(record->node.node_identity.raw))
        return netresult_failed;
    // Offline services are stopped first, as 0xA000 would.
    if (state == deam_services_offline)
        deam_stop_services(context);
    // Judged against the last successful start: a renewal that failed left
    // no key or registry behind, and a retry must make them again.
    const bool changed = std::memcmp(record->node.node_identity.raw, context->started_identity.raw, NETXID_SIZE) != 0 ||
                         !context->node_key || !deam_peer_registry_current.load();
    netstep_mark("core.start");
    // A new node key costs one processor a few hundred milliseconds, which
    // the media engine's start (GStreamer's modules, the catalogue) covers:
    // it is drawn beside the steps before it, and taken where the key
    // belongs in the order.
    std::future<EVP_PKEY*> drawn_key;
    if (changed)
        drawn_key = std::async(std::launch::async, netcrypto_rsa_generate);
    // For failures while the key may still be in the making: get() waits for the thread and takes
    // the key over, which would otherwise have no owner. Steps after the key was taken call
    // start_failed directly.
    const auto failed = [&] {
        if (drawn_key.valid()) {
            EVP_PKEY* unused = drawn_key.get();
            netcrypto_rsa_free(&unused);
        }
        return start_failed(context);
    };
    std::memcpy(&context->record, record, sizeof *record);
    if (local_media_settings_create(record) != netresult_ok)
        return failed();
    if (changed) {
        // Zeroed before the old registry goes, so that a failure from here on makes the next start
        // count as changed, even with the same identity.
        std::memset(&context->started_identity, 0, sizeof context->started_identity);
        deam_peer_registry_destroy();
        netxid identity = record->node.node_identity;
        netxid_normalize(&identity);
        if (deam_peer_registry_create(&identity, context->pins) != netresult_ok)
            return failed();
    }
    // Other media roles run without an engine. For role 1 a missing start operation counts as a
    // failure, just like a negative answer.
    if (record->media_role == 1) {
        const deam_engine_ops ops = current_engine_ops();
        engine_config config;
        deam_engine_config_build(&config, record);
        if (!ops.start || ops.start(&config) < 0)
            return failed();
        netstep_mark("core.engine_started");
    }
    if (changed) {
        // The network services that were configured with the old key have ended by now; get() then
        // waits for the thread that draws the new one.
        netcrypto_rsa_free(&context->node_key);
        context->node_key = drawn_key.get();
        if (!context->node_key)
            return start_failed(context);
        netstep_mark("core.node_key");
    }
    deam_network_config network;
    deam_network_config_build(&network, record, context->node_key);
    if (deam_start_network_services(&network) != netresult_ok)
        return start_failed(context);
    netstep_mark("core.network_started");
    // Stored as the record spells it, because the next start compares the raw bytes with memcmp.
    // State 2 follows last and so stands for a complete start.
    context->started_identity = record->node.node_identity;
    context->state.store(deam_services_started);
    return netresult_ok;
}

int32_t deam_go_online(deam_context* context)
{
    deam_network_services* services = deam_network_services_current.load();
    if (!context || context->state.load() != deam_services_started || !services || !services->node)
        return netresult_no;
    // The state changes only after this call has succeeded, so a failed attempt can be repeated
    // from state 2.
    if (p2p_node_go_online(services->node) != netresult_ok)
        return netresult_failed;
    netstep_mark("core.online");
    context->state.store(deam_services_online);
    return netresult_ok;
}

int32_t deam_go_offline(deam_context* context)
{
    if (!context)
        return netresult_failed;
    const int32_t state = context->state.load();
    if (state == deam_services_stopped || state == deam_services_offline)
        return netresult_ok;
    if (state != deam_services_online)
        return netresult_failed;
    const deam_engine_ops ops = current_engine_ops();
    // Pipelines halt before the presence check below, so they are halted even when the call then
    // fails and the state stays 3.
    if (ops.halt_pipelines)
        ops.halt_pipelines();
    deam_network_services* services = deam_network_services_current.load();
    if (!services || !services->node)
        return netresult_failed;
    p2p_node_go_offline(services->node);
    deam_peer_registry_withdraw_all(deam_peer_registry_current.load());
    context->state.store(deam_services_offline);
    return netresult_ok;
}

int32_t deam_stop_services(deam_context* context)
{
    if (!context)
        return netresult_no;
    const int32_t state = context->state.load();
    // State 3 is refused: an online node has to go offline first, which withdraws its peers.
    if (state != deam_services_offline && state != deam_services_started)
        return netresult_no;
    stop_running_services();
    context->state.store(deam_services_stopped);
    return netresult_ok;
}

int32_t deam_start_network_services(const deam_network_config* config)
{
    deam_host* host = deam_host_current.load();
    if (!config || !host || deam_network_services_current.load())
        return netresult_refused;
    deam_network_services* services = netmem_new<deam_network_services>();
    if (!services)
        return netresult_refused;
    services->config = *config;
    services->event_topic = host->event_topic;
    services->command_topic = host->command_topic;
    bool ok = false;
    // The loop runs once; break leads each failing step to the one cleanup below it, where ok is
    // still false.
    do {
        deam_node_start_record start;
        deam_node_start_record_build(&start, &services->config);
        p2p_node_service_config node{};
        if (deam_node_service_config_build(&node, &start) != netresult_ok)
            break;
        {
            std::lock_guard<std::mutex> hold(settings_lock);
            node.timing = presence_timing;
            node.node.timing = node_timing;
        }
        // The peers' pinned keys outlive each start's core.
        if (deam_context* context = deam_context_current.load())
            node.node.pins = context->pins;
        deam_attach_node_service(&node);
        services->node = p2p_node_service_create(&node);
        if (!services->node)
            break;
        const uint32_t bind_and_delivery = DEAM_SERVICE_BIND_STREAM | DEAM_SERVICE_DELIVERY;
        // Both flags are required together: with 0x2 but not 0x8 set, the masked value is 0x2
        // instead of 0xA, and delivery and binding are passed over without this counting as a
        // failure.
        if ((config->service_flags & bind_and_delivery) == bind_and_delivery) {
            if (config->delivery_roles & DEAM_DELIVERY_RECEIVE) {
                deam_recv_delivery_args recv;
                deam_recv_delivery_args_build(&recv, &services->config);
                services->recv = delivery_recv_service_create(recv.audio_class, recv.video_class);
                if (!services->recv)
                    break;
            }
            if (config->delivery_roles & DEAM_DELIVERY_SEND) {
                deam_send_delivery_args send;
                deam_send_delivery_args_build(&send, &services->config);
                services->send = delivery_send_service_create(static_cast<uint32_t>(send.send_mask));
                if (!services->send)
                    break;
            }
            services->bind = start_bind_service(&services->config);
            if (!services->bind)
                break;
        }
        // Only the binding stream and media delivery are services of this
        // build; the message and feature streams have none.
        if (config->service_flags & (DEAM_SERVICE_MSG_STREAM | DEAM_SERVICE_FTR_STREAM))
            break;
        if (!subscribe_ignoring(&services->event_topic, &services->command_topic, &services->event_key,
                                &services->command_key))
            break;
        deam_network_services* expected = nullptr;
        // Publishing is the final step; if another start got there first, ok stays false and this
        // set is destroyed.
        ok = deam_network_services_current.compare_exchange_strong(expected, services);
    } while (false);
    if (!ok) {
        destroy_services(services);
        return netresult_refused;
    }
    return netresult_ok;
}

void deam_stop_network_services()
{
    // The exchange takes the pointer out in one step, so of two callers only one destroys the
    // services, and other readers see null before the teardown begins.
    deam_network_services* services = deam_network_services_current.exchange(nullptr);
    if (!services)
        return;
    destroy_services(services);
}

uint64_t deam_stop_services_sync()
{
    return post_and_wait(deam_control_stop, deam_services_stopped);
}

uint64_t deam_go_offline_sync()
{
    return post_and_wait(deam_control_offline, deam_services_offline);
}

uint64_t engine_post_event(uint32_t code, const void* payload, uint64_t length)
{
    if (!deam_context_current.load())
        return 0;
    return deam_post_event(code, payload, length);
}

uint64_t engine_post_error(uint32_t code, int32_t origin, int32_t result, const char* first, const char* second)
{
    engine_error_record record;
    engine_error_record_build(&record, origin, result, first, second);
    return engine_post_event(code, &record, sizeof record);
}
