// links: enginehost
// Record-channel input of "p2p.bnd.strm" from a peer, cut into messages by
// the TLV decoder and handed to the binding service's dispatcher for a bind
// session it knows, with a test engine on the engine control signal. The
// first input byte scripts the engine (0 accept, answering offers with an
// answer list and the answer command, 1 busy, 2 fail, 3 take and stay
// quiet). Whatever arrives, every request reaches the engine whole, in the
// session's name, and with a table that holds exactly its channel count.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deam_host.h"
#include "deam_network_host.h"
#include "net/bind_record.h"
#include "net/bind_service.h"
#include "net/binding_records.h"
#include "net/record_channel.h"
#include "net/stream_core.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"
#include "runtime/nettlv.h"

namespace {

p2p_bind_service* service = nullptr;
netxid endpoint{}, node{}, control{}, media{};
uint64_t connection = 0;
uint8_t script = 0;

bool is_table(uint32_t code)
{
    return code == p2p_bind_ctl_offer || code == p2p_bind_ctl_answer || code == p2p_bind_ctl_confirm ||
           code == p2p_bind_ctl_update;
}

int32_t on_control(uint32_t code, const void* data, uint64_t length, uint64_t, uint64_t, void**)
{
    if (code < p2p_bind_ctl_incompatible || code > p2p_bind_ctl_state)
        return netresult_not_mine;
    const auto* d = static_cast<const engine_session_desc*>(data);
    if (!d || length < sizeof *d ||
        std::memcmp(&d->addresses.address[engine_address_endpoint], &endpoint, sizeof endpoint) != 0 ||
        std::memcmp(&d->addresses.address[engine_address_node], &node, sizeof node) != 0)
        std::abort();
    if (is_table(code)) {
        const auto* t = static_cast<const engine_channel_table*>(data);
        if (t->count > BINDING_CHANNELS_MAX || length != engine_channel_table_size(t->count))
            std::abort();
    }
    switch (script % 4) {
    case 1:
        return code == p2p_bind_ctl_offer ? -79 : 0;
    case 2:
        return netresult_failed;
    case 3:
        return 0;
    default:
        break;
    }
    if (code == p2p_bind_ctl_offer) {
        const auto* t = static_cast<const engine_channel_table*>(data);
        engine_channel_list* list = engine_channel_list_create(t->count);
        if (list) {
            std::memcpy(list->channels, t->channels, t->count * sizeof(engine_channel_desc));
            netsignal_emit(&media, p2p_bind_media_answer_list, list, engine_channel_list_size(list->count),
                           reinterpret_cast<uintptr_t>(&t->session.addresses), 0);
            void* block = list;
            engine_channel_free(&block);
        }
        p2p_bind_command_run(service, p2p_bind_cmd_answer_code, &t->session, sizeof t->session);
    }
    return 0;
}

// The pump's stream write: takes everything, keeps nothing.
int32_t discard(const netxid*, const netxid*, int, const void*, uint64_t*)
{
    return netresult_ok;
}

void teardown()
{
    p2p_bind_service_destroy(&service);
    netsignal_disconnect(&control, connection);
    p2p_channel_set_send(nullptr);
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    netstream_core_destroy_wait();
    netruntime_term();
}

bool setup()
{
    if (netruntime_init(0) != 0)
        return false;
    netstream_node_config c{};
    c.adapter_index = -1;
    c.flags = 0x9;
    c.core_key_mode = 1;
    for (netxid* x : {&c.node_id, &c.instance_id, &c.network_key}) {
        std::memset(x->raw, 0x3C, 8);
        netxid_normalize(x);
    }
    if (netstream_core_create(&c) != netresult_ok || deam_start() != netresult_ok)
        return false;
    netxid_from_str(&control, ENGINE_CONTROL_SIGNAL);
    netxid_from_str(&media, ENGINE_MEDIA_SIGNAL);
    const netcallback_spec spec = netcallback_make<netsignal_fn>(on_control, nullptr);
    connection = netsignal_connect(&control, &spec);
    p2p_bind_service_config b{};
    b.roles = P2P_BIND_ROLE_OFFER | P2P_BIND_ROLE_SERVE;
    b.p2p_parameter = 1;
    b.p2m_parameter = 2;
    deam_attach_bind_service(&b);
    service = p2p_bind_service_create(&b);
    netxid_from_str(&endpoint, "fuzz.bind.endpoint");
    netxid_from_str(&node, "fuzz.bind.node");
    if (!connection || !service || p2p_bind_session_add(service, &endpoint, &node, 4) != netresult_ok)
        return false;
    // The session's stream is open and its writes vanish, so what the
    // service answers never piles up.
    p2p_channel_set_send(discard);
    const uint64_t sender = p2p_bind_session_sender(service, &endpoint);
    netstream_state_report open{};
    open.endpoint_id = endpoint;
    open.state = netstream_stream_connected;
    netxid_from_str(&open.name, P2P_BIND_STREAM);
    open.instance.raw[0] = 1;
    open.context[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(sender));
    p2p_sender_on_stream_state(&open, nullptr);
    std::atexit(teardown);
    return true;
}

int32_t sink(const nettlv_message* m, void*)
{
    p2p_bind_dispatch(service, &endpoint, m->payload, m->length);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready)
        std::abort();
    if (size == 0)
        return 0;
    script = data[0];
    nettlv_decoder_desc desc{};
    desc.sink = sink;
    desc.message_limit = 344 + 712 * 8;
    nettlv_decoder* decoder = nettlv_decoder_create(&desc);
    if (!decoder)
        std::abort();
    nettlv_decode_stream(decoder, nullptr, 0, 0, data + 1, size - 1);
    nettlv_decoder_destroy(&decoder);
    return 0;
}
