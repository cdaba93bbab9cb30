// The delivery peer program: one node with both delivery services in the
// namespace it was started in, and a stand-in for the engine around them,
// driven over stdin and stdout.
//
// Commands (one a line):
//   start <address> <index> <audio class> <video class> <send mask>
//   rate <num> <den>                        the answer of control 0x544A (0 0: none)
//   register <kind> <flags> <mode> <stream> <slot>   0x5801 (kind, flags, mode word in hex)
//   attach|detach <binding> <node hex> <endpoint hex|-> <slot>   0x3800 / 0x3801
//   attach-now <binding> <node hex> <endpoint hex|-> <slot>   the attach called
//                                           directly; answers "attached <result>"
//   side <1|2>                              0x3000 / 0x3001
//   link|unlink <binding> <node hex> <id>   0x3700 / 0x3701
//   send <binding> <endpoint hex> <stream> <count> <size> <fps>   0x5800, one frame each
//   stamped <binding> <endpoint hex> <stream> <count> <fps>   0x5800, frames of an
//                                           8 Mbit/s stream at fps (every 15th a 100000-byte
//                                           key frame), each carrying its send time
//   cpu                                     answers "cpu <ns>", the process's CPU time
//   age                                     the reliable channels' clock runs ahead
//   quit
// Every posted command is answered with "done <code hex> <result>" once handled.
// Lines it writes:
//   started <result> <node hex>
//   peer <state> <endpoint hex> <node hex>
//   frames <count> <first> <last> <flagged>  one run of consecutive frame numbers (the
//                                           timestamps) of a 0x5403 call, frames flagged discontinuous
//   event <code hex> <stream> <value> <text>
//   sent <count written> <last result>
//   arrival <frame number> <ns>             a stamped frame handed over, ns after it was sent
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "peer/peer_program.h"
#include "deam_host.h"
#include "delivery_recv.h"
#include "delivery_reorder.h"
#include "delivery_send.h"
#include "engine_messages.h"
#include "net/bind_service.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"
#include "runtime/nettopic.h"

namespace {

// A stamped frame: its send time (monotonic ns, one clock for every
// namespace of the machine) in its first 8 bytes, this mark in the next 8.
constexpr uint64_t STAMP_MARK = 0x504D415453564C44ull;

uint64_t clock_ns(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}
std::atomic<uint32_t> rate_num{0}, rate_den{0};
delivery_send_service* sender = nullptr;
delivery_recv_service* receiver = nullptr;

using peerprogram::emit;

netxid named(const std::string& text)
{
    netxid x{};
    netxid_from_str(&x, text.c_str());
    return x;
}

netxid from_hex(const std::string& text)
{
    netxid x{};
    if (text != "-") {
        netxid_from_hex(x.raw, text.c_str());
        netxid_normalize(&x);
    }
    return x;
}

std::string text_of(const netxid& x) { return x.printable[0] ? std::string(x.printable) : std::string("-"); }

// The engine's stand-in on engine_control_signal.
int32_t on_control(uint32_t code, const void* data, uint64_t, uint64_t a, uint64_t b, void**)
{
    if (code == DELIVERY_CONTROL_VIDEO_MODE) {
        const uint32_t num = rate_num.load(), den = rate_den.load();
        if (!num || !den)
            return netresult_no;
        const uint32_t mode[4] = {1280, 720, num, den};
        std::memcpy(reinterpret_cast<void*>(a), mode, sizeof mode);
        return netresult_ok;
    }
    if (code != DELIVERY_CONTROL_FRAMES)
        return netresult_not_mine;
    uint64_t count = 0, first = 0, last = 0, flagged = 0;
    const auto report = [&] {
        if (count)
            emit("frames %llu %llu %llu %llu", static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(first), static_cast<unsigned long long>(last),
                 static_cast<unsigned long long>(flagged));
        count = flagged = 0;
    };
    for (auto* f = reinterpret_cast<const mmfw_frame*>(a); f; f = f->next) {
        // Frames the sender's full queue refused leave a gap in the numbers
        // within one call: the run after it is a report of its own.
        if (count && f->timestamp != last + 1)
            report();
        if (count++ == 0)
            first = f->timestamp;
        last = f->timestamp;
        if (f->flags & MMFW_FRAME_DISCONT)
            ++flagged;
        uint64_t sent = 0, mark = 0;
        if (f->data && f->size >= 16) {
            std::memcpy(&sent, f->data, 8);
            std::memcpy(&mark, static_cast<const uint8_t*>(f->data) + 8, 8);
        }
        if (mark == STAMP_MARK)
            emit("arrival %llu %llu", static_cast<unsigned long long>(f->timestamp),
                 static_cast<unsigned long long>(clock_ns(CLOCK_MONOTONIC) - sent));
    }
    (void)data;
    (void)b;
    report();
    return netresult_ok;
}

int on_event(const netqueue_entry* m, void**)
{
    const auto* p = static_cast<const uint8_t*>(m->payload);
    switch (m->type) {
    case delivery_evt_recv_rate: {
        delivery_recv_rate_event e;
        std::memcpy(&e, p, sizeof e);
        emit("event 1700 %s %llu %s", text_of(e.stream).c_str(), static_cast<unsigned long long>(e.bits),
             text_of(e.binding).c_str());
        break;
    }
    case delivery_evt_recv_opened:
    case delivery_evt_recv_closed: {
        delivery_recv_stream_event e;
        std::memcpy(&e, p, sizeof e);
        emit("event %X %s %u %s", m->type, text_of(e.stream).c_str(), e.word, text_of(e.binding).c_str());
        break;
    }
    case delivery_evt_send_rate:
    case delivery_evt_send_report: {
        delivery_send_rate_event e;
        std::memcpy(&e, p, sizeof e);
        emit("event %X %s %llu %d", m->type, text_of(e.stream).c_str(), static_cast<unsigned long long>(e.value),
             e.level);
        break;
    }
    case delivery_evt_send_opened:
    case delivery_evt_send_closed: {
        delivery_send_stream_event e;
        std::memcpy(&e, p, sizeof e);
        emit("event %X %s %u %s", m->type, text_of(e.stream).c_str(), e.word, text_of(e.slot).c_str());
        break;
    }
    default:
        break;
    }
    return 0;
}

int32_t on_peer(void* record, void*)
{
    auto* r = static_cast<netstream_peer_report*>(record);
    emit("peer %d %s %s", r->state->state, r->endpoint_id.hex, r->node_id.hex);
    return 0;
}

int32_t start(const std::string& address, int index, int audio_class, int video_class, uint32_t send_mask,
              netxid* node)
{
    if (deam_start() != netresult_ok)
        return -1001;
    netrig::Node n;
    n.address = address;
    n.index = index;
    n.ifname = "veth0";
    n.address_be = inet_addr(address.c_str());
    netstream_node_config c = corefix::core_config(n, 1);
    *node = c.node_id;
    int32_t r = netstream_core_create(&c);
    if (r != netresult_ok)
        return r;
    const netcallback_spec control = netcallback_make<netsignal_fn>(on_control, nullptr);
    const netxid control_name = named(ENGINE_CONTROL_SIGNAL);
    if (!netsignal_connect(&control_name, &control))
        return -1002;
    const netcallback_spec events = netcallback_make<nettopic_callback>(on_event, nullptr);
    const netxid event_topic = named(NETTOPIC_EVENT);
    if (!nettopic_subscribe(&event_topic, &events))
        return -1003;
    receiver = delivery_recv_service_create(audio_class, video_class);
    sender = delivery_send_service_create(send_mask);
    if (!receiver)
        return -1004;
    if (!sender)
        return -1005;
    // Listeners run in the order they were added: by the time a peer line
    // is written, both services know the peer.
    netstream_listener peer{on_peer, {}};
    netstream_add_peer_listener(&peer);
    return netstream_control(netstream_control_start);
}

// Posts a command and waits until the services have handled it.
void post_and_wait(uint32_t code, const void* payload, uint64_t length)
{
    const uint64_t seq = deam_post_command(code, payload, length);
    const netxid topic = named(NETTOPIC_COMMAND);
    emit("done %X %d", code, seq ? nettopic_wait_delivered(&topic, seq) : netresult_refused);
}

// The address set of an attach or detach line: binding, node, endpoint, slot.
engine_address_set read_set(std::istringstream& in)
{
    std::string binding, node, endpoint, slot;
    in >> binding >> node >> endpoint >> slot;
    engine_address_set set{};
    set.address[engine_address_channel] = named(binding);
    set.address[engine_address_node] = from_hex(node);
    set.address[engine_address_endpoint] = from_hex(endpoint);
    set.address[engine_address_sequence] = named(slot);
    return set;
}

void send_frames(const std::string& binding, const std::string& endpoint, const std::string& stream, int count,
                 uint64_t size, int fps)
{
    engine_media_record request{};
    request.binding = named(binding);
    request.endpoint = from_hex(endpoint);
    request.stream = named(stream);
    std::vector<uint8_t> payload(size, 0xA5);
    const netxid media = named(ENGINE_MEDIA_SIGNAL);
    int written = 0;
    int32_t last = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 1; i <= count; ++i) {
        mmfw_frame f{};
        f.timestamp = static_cast<uint64_t>(i);
        f.flags = (i % 30 == 1) ? MMFW_FRAME_KEY : 0;
        f.data = payload.data();
        f.size = size;
        uint64_t total = size;
        last = netsignal_emit(&media, engine_media_frames, &request, sizeof request, reinterpret_cast<uintptr_t>(&f),
                              reinterpret_cast<uintptr_t>(&total));
        if (last == 0)
            ++written;
        if (fps > 0) {
            next += std::chrono::microseconds(1000000 / fps);
            std::this_thread::sleep_until(next);
        }
    }
    emit("sent %d %d", written, last);
}

// Frames of a 30 frames/s, 8 Mbit/s stream (at fps 30), each stamped with
// the time it is handed to the sending service.
void send_stamped(const std::string& binding, const std::string& endpoint, const std::string& stream, int count,
                  int fps)
{
    engine_media_record request{};
    request.binding = named(binding);
    request.endpoint = from_hex(endpoint);
    request.stream = named(stream);
    const netxid media = named(ENGINE_MEDIA_SIGNAL);
    std::vector<uint8_t> payload(100000, 0x5A);
    std::memcpy(payload.data() + 8, &STAMP_MARK, 8);
    int written = 0;
    int32_t last = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const bool key = i % 15 == 0;
        mmfw_frame f{};
        f.timestamp = static_cast<uint64_t>(i + 1);
        f.flags = key ? MMFW_FRAME_KEY : 0;
        f.data = payload.data();
        f.size = key ? 100000 : 33333;
        uint64_t total = f.size;
        const uint64_t now = clock_ns(CLOCK_MONOTONIC);
        std::memcpy(payload.data(), &now, 8);
        last = netsignal_emit(&media, engine_media_frames, &request, sizeof request, reinterpret_cast<uintptr_t>(&f),
                              reinterpret_cast<uintptr_t>(&total));
        if (last == 0)
            ++written;
        if (fps > 0) {
            next += std::chrono::microseconds(1000000 / fps);
            std::this_thread::sleep_until(next);
        }
    }
    emit("sent %d %d", written, last);
}

} // namespace

int main()
{
    peerprogram::run([&](const std::string& cmd, const char* line) {
        std::istringstream in(line);
        std::string word; // the command itself
        in >> word;
        if (cmd == "start") {
            std::string address;
            int index = 0, audio_class = 0, video_class = 0;
            uint32_t mask = 0;
            in >> address >> index >> audio_class >> video_class >> mask;
            netxid node{};
            const int32_t r = start(address, index, audio_class, video_class, mask, &node);
            emit("started %d %s", r, node.hex);
        } else if (cmd == "rate") {
            uint32_t num = 0, den = 0;
            in >> num >> den;
            rate_num = num;
            rate_den = den;
        } else if (cmd == "register") {
            std::string stream, slot;
            uint32_t kind = 0, flags = 0, mode = 0;
            in >> std::hex >> kind >> flags >> mode >> std::dec >> stream >> slot;
            engine_stream_params p{};
            p.queue_limit = (kind & 1) ? 25 : 30;
            p.core_value = p.queue_limit;
            p.byte_budget = (kind & 1) ? 15050 : 577200;
            p.buffer_size = (kind & 1) ? 4096 : 0x40000;
            p.channel_value = 50000000;
            p.min_bitrate = (kind & 1) ? 64000 : 100000;
            p.max_bitrate = (kind & 1) ? 64000 : 9000000;
            p.channel_value2 = (kind & 1) ? 40 : 0;
            p.min_rate_num = 6;
            p.min_rate_den = 1;
            p.rate_num = (kind & 1) ? 50 : 60;
            p.rate_den = 1;
            p.mode_word = mode;
            p.channel_flags = flags;
            p.channel_kind = kind;
            p.stream = named(stream);
            engine_address_set set{};
            set.address[engine_address_sequence] = named(slot);
            const netxid media = named(ENGINE_MEDIA_SIGNAL);
            const int32_t r = netsignal_emit(&media, engine_media_register_stream, &p, sizeof p,
                                             reinterpret_cast<uintptr_t>(&set), 0);
            emit("registered %d", r);
        } else if (cmd == "attach" || cmd == "detach") {
            const engine_address_set set = read_set(in);
            post_and_wait(cmd == "attach" ? delivery_cmd_attach : delivery_cmd_detach, &set, sizeof set);
        } else if (cmd == "attach-now") {
            const engine_address_set set = read_set(in);
            emit("attached %d", sender ? delivery_send_on_attach(sender, &set) : netresult_refused);
        } else if (cmd == "side") {
            int side = 0;
            in >> side;
            engine_session_desc d{};
            post_and_wait(side == 1 ? p2p_bind_cmd_offer_code : p2p_bind_cmd_answer_code, &d, sizeof d);
        } else if (cmd == "link" || cmd == "unlink") {
            std::string binding, node, id;
            in >> binding >> node >> id;
            delivery_link_record r{named(binding), from_hex(node), named(id)};
            post_and_wait(cmd == "link" ? delivery_cmd_link : delivery_cmd_unlink, &r, sizeof r);
        } else if (cmd == "send") {
            std::string binding, endpoint, stream;
            int count = 0, fps = 0;
            uint64_t size = 0;
            in >> binding >> endpoint >> stream >> count >> size >> fps;
            send_frames(binding, endpoint, stream, count, size, fps);
        } else if (cmd == "stamped") {
            std::string binding, endpoint, stream;
            int count = 0, fps = 0;
            in >> binding >> endpoint >> stream >> count >> fps;
            send_stamped(binding, endpoint, stream, count, fps);
        } else if (cmd == "cpu") {
            emit("cpu %llu", static_cast<unsigned long long>(clock_ns(CLOCK_PROCESS_CPUTIME_ID)));
        }
    });
    delivery_send_service_destroy(&sender);
    delivery_recv_service_destroy(&receiver);
    if (netstream_core_handle.load()) {
        netstream_control(netstream_control_stop);
        netstream_core_destroy_wait();
    }
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    emit("bye");
    return 0;
}
