// The peer program: one stream core in the namespace it was started in,
// driven over stdin and stdout (commands and events in peer_protocol.h).
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admission_fixture.h"
#include "net/node.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "netcrypto/crypto.h"
#include "peer/peer_protocol.h"
#include "runtime/nethost.h"
#include "runtime/netruntime.h"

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


int32_t start(const char* address, int key_mode)
{
    in_addr a{};
    if (inet_pton(AF_INET, address, &a) != 1)
        return netresult_bad_argument;
    netstream_node_config c{};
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
    if (!found)
        return netresult_missing;
    int32_t r = netstream_core_create(&c);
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

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (netruntime_init(0) != 0) {
        emit("error runtime");
        return 2;
    }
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
        } else if (c == "stop") {
            emit("stopped %d", netstream_control(netstream_control_stop));
        } else if (c == "quit") {
            break;
        }
    }
    if (netstream_core_handle.load()) {
        netstream_control(netstream_control_stop);
        netstream_core_destroy_wait();
    }
    netruntime_term();
    return 0;
}
