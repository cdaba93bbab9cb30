// links: enginehost
// Service-stream messages from a peer, handed to the presence service's
// data listener for a peer it knows. Input: a run of messages, each a
// 2-byte little-endian length and that many bytes. Whatever arrives, the
// fields a peer can queue stay within the per-peer bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "deam_host.h"
#include "deam_network_host.h"
#include "net/node_service.h"
#include "net/stream_api.h"
#include "runtime/netruntime.h"
#include "runtime/nettable.h"

namespace {

// Made once by setup and kept for the whole run, so the peer's queue carries over from one input
// to the next unless it is emptied.
p2p_node_service* service = nullptr;
netxid endpoint{};

void teardown()
{
    p2p_node_service_destroy(&service);
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    netruntime_term();
}

bool setup()
{
    if (netruntime_init(0) != 0 || deam_start() != netresult_ok)
        return false;
    const char* online = status_online_value;
    if (deam_attribute_set(node_status_field, online, std::strlen(online)) != 0 || deam_attributes_seal() != 0)
        return false;
    p2p_node_service_config c{};
    c.node.adapter_index = -1;
    c.node.flags = 0x9;
    c.node.core_key_mode = 1;
    for (netxid* x : {&c.node.node_id, &c.node.instance_id, &c.node.network_key}) {
        std::memset(x->raw, 0x3C, 8);
        netxid_normalize(x);
    }
    deam_attach_node_service(&c);
    service = p2p_node_service_create(&c);
    if (!service)
        return false;
    // Registered only once the service exists; a failure before this point ends in abort, which
    // runs no atexit handlers.
    std::atexit(teardown);
    netxid_from_str(&endpoint, "fuzz.peer.endpoint");
    netstream_peer_state state{};
    state.state = netstream_peer_up;
    netstream_peer_report up{};
    up.endpoint_id = endpoint;
    up.state = &state;
    up.context[0] = service;
    // Reporting the endpoint as up puts it in the peer table, where each input later looks it up;
    // the count of 1 confirms it.
    p2p_node_on_peer_state(&up, nullptr);
    return nettable_count(service->peers) == 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready)
        std::abort();
    netstream_data_report r{};
    r.endpoint_id = endpoint;
    netxid_from_str(&r.name, "p2p.svc.strm");
    r.context[0] = service;
    for (size_t at = 0; at + 2 <= size;) {
        // The length is cut to the bytes left: 05 00 41 42 asks for 5 but gives n = 2, and at
        // moves to 4, ending the loop. A lone last byte is ignored.
        const size_t n = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
        r.data = data + at + 2;
        r.length = n;
        p2p_svc_on_message(&r, nullptr);
        at += 2 + n;
    }
    nettable_item* item = nettable_find_live(service->peers, endpoint.raw);
    if (!item)
        std::abort();
    // The peer record lies directly behind the item header, so p is valid only as long as the item
    // is.
    p2p_node_peer* p = reinterpret_cast<p2p_node_peer*>(reinterpret_cast<uint8_t*>(item) + sizeof(nettable_item));
    {
        // The lock is part of the peer record, so this scope must close before the table's reader
        // is released.
        std::lock_guard<std::mutex> hold(p->in_lock);
        uint64_t bytes = 0;
        for (const p2p_node_field& f : p->in)
            bytes += f.value.size();
        if (bytes != p->in_bytes || bytes > P2P_PEER_FIELD_BYTES_MAX || p->in.size() > P2P_PEER_FIELD_COUNT_MAX)
            std::abort();
        // List and byte count are reset together: 10 bytes left in in_bytes beside an empty list
        // would fail the sum check on the next input.
        p->in.clear();
        p->in_bytes = 0;
    }
    nettable_release_reader(service->peers);
    return 0;
}
