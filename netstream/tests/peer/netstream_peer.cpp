// The peer program: one stream core in the namespace it was started in,
// driven over stdin and stdout (commands and events in peer_protocol.h).
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission_fixture.h"
#include "deam_host.h"
#include "net/node.h"
#include "net/node_service.h"
#include "net/svc_message.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "netcrypto/crypto.h"
#include "peer/clock_ahead.h"
#include "peer/peer_protocol.h"
#include "runtime/nethost.h"
#include "runtime/netruntime.h"
#include "runtime/nettable.h"
#include "runtime/nettopic.h"

namespace {

std::mutex out_lock;
std::mutex state_lock;
netxid last_peer{};
bool have_peer = false;
std::map<std::string, uint64_t> received; // bytes per stream name
std::map<std::string, uint64_t> sent;
std::string echo_name; // data on this stream goes straight back, unreported

void emit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void emit(const char* fmt, ...)
{
    std::lock_guard<std::mutex> hold(out_lock);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The node service's clock while held: it moves only by "advance".
std::atomic<uint64_t> held_ms{0};
uint64_t held_clock(void*) { return held_ms.load(); }

std::string text_of(const netxid& x) { return std::string(x.printable); }

int32_t on_peer(void* record, void*)
{
    auto* r = static_cast<netstream_peer_report*>(record);
    if (r->state->state == netstream_peer_up) {
        std::lock_guard<std::mutex> hold(state_lock);
        last_peer = r->endpoint_id;
        have_peer = true;
    }
    emit("peer %d %s %d %d", r->state->state, r->endpoint_id.hex, r->state->peer_level, r->state->peer_key_mode);
    return 0;
}

int32_t on_state(void* record, void*)
{
    auto* r = static_cast<netstream_state_report*>(record);
    emit("stream %d %s %d", r->state, text_of(r->name).c_str(), r->key_mode);
    return 0;
}

int32_t on_data(void* record, void*)
{
    auto* r = static_cast<netstream_data_report*>(record);
    const std::string name = text_of(r->name);
    bool echo = false;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        echo = name == echo_name;
    }
    if (echo) {
        uint64_t n = r->length;
        netstream_send(&r->endpoint_id, &r->name, 0, r->data, &n);
        return 0;
    }
    uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        offset = received[name];
        received[name] = offset + r->length;
    }
    const uint64_t bad = peerproto::pattern_mismatches(static_cast<const uint8_t*>(r->data), offset, r->length);
    emit("data %s %llu %llu %llu", name.c_str(), static_cast<unsigned long long>(r->length),
         static_cast<unsigned long long>(offset + r->length), static_cast<unsigned long long>(bad));
    return 0;
}


// The configuration of a core on the adapter with that address.
int32_t node_config(const char* address, int key_mode, netstream_node_config* out)
{
    in_addr a{};
    if (inet_pton(AF_INET, address, &a) != 1)
        return netresult_bad_argument;
    netstream_node_config& c = *out;
    c = {};
    c.group_base_port = NETSTREAM_GROUP_BASE_PORT;
    c.adapter_index = -1;
    c.key_capability = key_mode == 2 ? 0x3 : 0x1;
    c.flags = NETSTREAM_NODE_GROUP | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY | NETSTREAM_NODE_CONFIGURED;
    c.announce_class = 1;
    std::memset(c.network_key.raw, 0x5A, 32);
    netxid_normalize(&c.network_key);
    netcrypto_random_bytes(c.instance_id.raw, 32);
    netxid_normalize(&c.instance_id);
    netcrypto_random_bytes(c.node_id.raw, 32);
    netxid_normalize(&c.node_id);
    c.core_key_mode = key_mode;
    c.timing = admission_fixture::fast_timing();
    nethost_adapter* list = nullptr;
    if (nethost_adapters_list(&list, 13) != 0)
        return netresult_refused;
    bool found = false;
    for (nethost_adapter* n = list; n; n = n->next) {
        if (n->address == a.s_addr) {
            c.adapters[0] = *n;
            c.adapters[0].next = nullptr;
            found = true;
        }
    }
    nethost_adapters_free(&list);
    return found ? netresult_ok : netresult_missing;
}

int32_t start(const char* address, int key_mode)
{
    netstream_node_config c;
    int32_t r = node_config(address, key_mode, &c);
    if (r != netresult_ok)
        return r;
    r = netstream_core_create(&c);
    if (r != netresult_ok)
        return r;
    netstream_listener peer{on_peer, {}}, state{on_state, {}}, data{on_data, {}}, accept{peerproto::accept_all, {}};
    netstream_add_peer_listener(&peer);
    netstream_add_stream_listener(&state);
    netstream_add_data_listener(&data);
    netstream_add_stream_acceptor(&accept);
    return netstream_control(netstream_control_start);
}

bool peer_of(netxid* out)
{
    std::lock_guard<std::mutex> hold(state_lock);
    *out = last_peer;
    return have_peer;
}

void send_bulk(const std::string& name, uint64_t total)
{
    netxid peer, n;
    netxid_from_str(&n, name.c_str());
    if (!peer_of(&peer)) {
        emit("sent %s %d 0", name.c_str(), netresult_no);
        return;
    }
    std::vector<uint8_t> chunk(256 * 1024);
    uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        offset = sent[name];
    }
    const uint64_t end = offset + total;
    int32_t r = netresult_ok;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (offset < end && std::chrono::steady_clock::now() < deadline) {
        const uint64_t n_bytes = std::min<uint64_t>(chunk.size(), end - offset);
        peerproto::fill_pattern(chunk.data(), offset, n_bytes);
        uint64_t taken = n_bytes;
        r = netstream_send(&peer, &n, 0, chunk.data(), &taken);
        if (r < 0)
            break;
        offset += taken;
        if (taken < n_bytes)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard<std::mutex> hold(state_lock);
        sent[name] = offset;
    }
    emit("sent %s %d %llu", name.c_str(), r, static_cast<unsigned long long>(offset - (end - total)));
}

void send_frames(const std::string& name, int count, uint64_t size, int fps)
{
    netxid peer, n;
    netxid_from_str(&n, name.c_str());
    int done = 0;
    if (peer_of(&peer)) {
        std::vector<uint8_t> frame(size);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            peerproto::fill_pattern(frame.data(), 0, size);
            uint64_t taken = size;
            if (netstream_send(&peer, &n, 1, frame.data(), &taken) == netresult_ok && taken == size)
                ++done;
            next += std::chrono::microseconds(1000000 / fps);
            std::this_thread::sleep_until(next);
        }
    }
    emit("frames %s %d", name.c_str(), done);
}

// Services mode: the presence service owns the core; its events come back
// as lines:
//   event 1900 <mode>
//   event 1901|1902|1904|1905 <peer endpoint hex>
//   event 1903 <field name> <value length> <value bytes off the pattern>
p2p_node_service* service = nullptr;
uint64_t event_key = 0;

int on_service_event(const netqueue_entry* m, void**)
{
    const auto* p = static_cast<const uint8_t*>(m->payload);
    if (m->type == p2p_event_mode && m->length >= 4) {
        int32_t mode;
        std::memcpy(&mode, p, 4);
        emit("event 1900 %d", mode);
    } else if (m->type >= p2p_event_peer_up && m->type <= p2p_event_announced_us && m->type != p2p_event_field &&
               m->length >= sizeof(p2p_peer_record)) {
        p2p_peer_record r;
        std::memcpy(&r, p, sizeof r);
        emit("event %X %s", m->type, r.endpoint_id.hex);
    } else if (m->type == p2p_event_field && m->length >= sizeof(p2p_node_field_event)) {
        p2p_node_field_event e;
        std::memcpy(&e, p, sizeof e);
        const uint64_t bad = peerproto::pattern_mismatches(p + sizeof e, 0, e.length);
        emit("event 1903 %s %llu %llu", e.name.printable, static_cast<unsigned long long>(e.length),
             static_cast<unsigned long long>(bad));
    }
    return 0;
}

// services <address> <avatar bytes> <stream word> <peer deadline ms>
int32_t start_services(const char* address, uint64_t avatar, uint32_t streams, uint64_t deadline_ms)
{
    p2p_node_service_config c{};
    int32_t r = node_config(address, 1, &c.node);
    if (r != netresult_ok)
        return r;
    c.streams = streams;
    c.timing.peer_deadline_ms = deadline_ms;
    if (deam_start() != netresult_ok)
        return netresult_refused;
    const char* online = "status.online.value";
    const std::string name = std::string("peer ") + address;
    std::vector<uint8_t> picture(avatar);
    peerproto::fill_pattern(picture.data(), 0, avatar);
    if (deam_attribute_set(P2P_STATUS_FIELD, online, std::strlen(online)) != 0 ||
        deam_attribute_set("node.name.field", name.data(), name.size()) != 0 ||
        (avatar && deam_attribute_set(P2P_AVATAR_FIELD, picture.data(), picture.size()) != 0))
        return netresult_refused;
    netcallback_spec e = netcallback_make<nettopic_callback>(on_service_event, nullptr);
    event_key = nettopic_subscribe(&deam_host_current.load()->event_topic, &e);
    service = p2p_node_service_create(&c);
    if (!service)
        return netresult_refused;
    netstream_listener peer{on_peer, {}}, state{on_state, {}}, accept{peerproto::accept_all, {}};
    netstream_add_peer_listener(&peer);
    netstream_add_stream_listener(&state);
    netstream_add_stream_acceptor(&accept);
    return p2p_node_go_online(service);
}

// The application's status command: 0x3900 with "node.status.field".
uint64_t post_status(const char* status)
{
    std::vector<uint8_t> payload(sizeof(p2p_node_field_event) + std::strlen(status));
    p2p_node_field_event head{};
    netxid_from_str(&head.name, P2P_STATUS_FIELD);
    head.length = std::strlen(status);
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, status, head.length);
    return deam_post_command(0x3900, payload.data(), payload.size());
}

void stop_services()
{
    deam_host* host = deam_host_current.load();
    if (host && event_key)
        nettopic_unsubscribe(&host->event_topic, event_key);
    p2p_node_service_destroy(&service);
    deam_stop(&host);
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (netruntime_init(0) != 0) {
        emit("error runtime");
        return 2;
    }
    std::optional<clockahead::Ticker> ticker;
    char line[512];
    while (std::fgets(line, sizeof line, stdin)) {
        char cmd[32] = {}, a[128] = {};
        unsigned long long n1 = 0, n2 = 0, n3 = 0;
        const int got = std::sscanf(line, "%31s %127s %llu %llu %llu", cmd, a, &n1, &n2, &n3);
        if (got < 1)
            continue;
        const std::string c = cmd;
        if (c == "start") {
            emit("started %d", start(a, got >= 3 ? static_cast<int>(n1) : 1));
        } else if (c == "open") {
            // open <type> <name>
            char name[64] = {};
            unsigned type = 0;
            std::sscanf(line, "%*s %u %63s", &type, name);
            netstream_stream_desc d{};
            d.type = static_cast<uint8_t>(type);
            d.send_buffer = d.receive_buffer = peerproto::STREAM_BUFFER;
            d.min_rto_ms = peerproto::MIN_RTO_MS;
            d.max_rto_ms = peerproto::MAX_RTO_MS;
            d.bit_rate = 20000000;
            d.min_bit_rate = 1000000;
            d.max_bit_rate = 100000000;
            d.max_frame_rate = {60, 1};
            netxid_from_str(&d.name, name);
            netxid peer;
            emit("open %d", peer_of(&peer) ? netstream_open_stream(&peer, &d) : netresult_no);
        } else if (c == "send") {
            send_bulk(a, n1);
        } else if (c == "frames") {
            send_frames(a, static_cast<int>(n1), n2, static_cast<int>(n3 ? n3 : 30));
        } else if (c == "close") {
            netxid peer, n;
            netxid_from_str(&n, a);
            if (peer_of(&peer))
                netstream_close_stream(&peer, &n);
            emit("closed %s", a);
        } else if (c == "echo") {
            {
                std::lock_guard<std::mutex> hold(state_lock);
                echo_name = a;
            }
            emit("echoing %s", a);
        } else if (c == "linger") {
            netxid peer, n;
            netxid_from_str(&n, a);
            netstream_core* core = netstream_core_acquire();
            if (core && peer_of(&peer))
                netstream_peer_stream_shutdown(core, &peer, &n, netstream_shutdown_linger);
            netstream_core_release(core);
            emit("lingered %s", a);
        } else if (c == "services") {
            emit("services %d", start_services(a, n1, static_cast<uint32_t>(n2), n3));
        } else if (c == "age") {
            // The reliable channels' clock runs ahead from now on.
            clockahead::offset_ms = 0;
            netstream_reliable_set_clock(clockahead::ahead_clock, nullptr);
            ticker.emplace();
            emit("aging");
        } else if (c == "hold") {
            held_ms = nettime_mono_ms();
            p2p_node_service_set_clock(held_clock, nullptr);
            emit("held");
        } else if (c == "advance") {
            // advance <ms>
            const unsigned long long by = std::strtoull(a, nullptr, 10);
            held_ms += by;
            emit("advanced %llu", by);
        } else if (c == "peers") {
            emit("peers %u", service ? nettable_count(service->peers) : 0u);
        } else if (c == "status") {
            emit("status %d", post_status(a) ? 0 : -1);
        } else if (c == "stop") {
            emit("stopped %d", netstream_control(netstream_control_stop));
        } else if (c == "quit") {
            break;
        }
    }
    ticker.reset();
    if (service) {
        netstream_control(netstream_control_stop);
        stop_services();
    }
    if (netstream_core_handle.load()) {
        netstream_control(netstream_control_stop);
        netstream_core_destroy_wait();
    }
    netruntime_term();
    return 0;
}
