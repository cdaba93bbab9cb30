// A channel's UDP link for namespace tests and benchmarks: a plain socket
// opened inside a test namespace, a send callback that sends each datagram
// descriptor to its address and port, and a receive thread that hands what
// arrives to a channel in runs, as a channel manager would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "net/channel.h"
#include "net/segment.h"
#include "platform/udp.h"
#include "runtime/nethandle.h"
#include "rig/netns_rig.h"

namespace udplink {

struct link {
    int fd = -1;
    uint32_t address = 0; // bound address and port, network order
    uint16_t port = 0;
    std::atomic<uint64_t> channel{0};
    uint32_t type = 0;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread receiver;
    // Sees each datagram handed to the socket to send (sent true, whether
    // the path then dropped it or not) or received from it, on
    // the thread that did it; set it before start(). For tests that need to
    // know what the path lost.
    std::function<void(bool sent, const uint8_t* data, size_t length)> tap;
    // Called on the receive thread after each run was handed to the channel
    // (set before start()): the channel's counters then include the run.
    std::function<void()> took;

    // Opens the socket inside node i's namespace on an ephemeral port.
    bool open(const netrig::Rig& rig, int i)
    {
        rig.run_in(i, [&] { fd = netplatform_udp_open(rig.node(i).address_be, 0, 0); });
        return fd >= 0 && netplatform_udp_local(fd, &address, &port) == 0;
    }

    // Starts handing received datagrams to the channel behind handle.
    void start(uint64_t handle, uint32_t channel_type)
    {
        channel = handle;
        type = channel_type;
        receiver = std::thread([this] { run(); });
    }

    void run()
    {
        std::vector<std::vector<uint8_t>> buffers(64, std::vector<uint8_t>(2048));
        std::vector<netqueue_entry> run(64);
        while (!stop.load()) {
            bool readable = false, writable = false;
            if (netplatform_udp_wait(fd, true, false, 20000000, &readable, &writable) <= 0 || !readable)
                continue;
            size_t n = 0;
            while (n < buffers.size()) {
                size_t got = 0;
                uint32_t a = 0;
                uint16_t p = 0;
                if (netplatform_udp_recv(fd, buffers[n].data(), buffers[n].size(), &got, &a, &p) != netplatform_io_ok)
                    break;
                run[n] = netqueue_entry{};
                run[n].payload = buffers[n].data();
                run[n].length = got;
                ++n;
            }
            if (n) {
                received += n;
                if (tap)
                    for (size_t i = 0; i < n; ++i)
                        tap(false, buffers[i].data(), run[i].length);
                netstream_channel_receive(channel.load(), type, run.data(), n);
                if (took)
                    took();
            }
        }
    }

    void close()
    {
        stop = true;
        if (receiver.joinable())
            receiver.join();
        netplatform_udp_close(fd);
        fd = -1;
    }
    ~link() { close(); }

    // The send callback: context[0] is the link.
    static int send(uint16_t, const netqueue_entry* d, uint64_t count, void** context)
    {
        auto* self = static_cast<link*>(context[0]);
        for (uint64_t i = 0; i < count; ++i) {
            size_t sent = 0;
            // A datagram the path drops (nftables answers EPERM) is lost like any other.
            netplatform_udp_send(self->fd, d[i].payload, d[i].length, d[i].type, static_cast<uint16_t>(d[i].subtype),
                                 &sent);
            if (self->tap)
                self->tap(true, static_cast<const uint8_t*>(d[i].payload), d[i].length);
        }
        return 0;
    }
};

// A 30 frames/s flow channel of side 0 (the initiator, local id 5) or side 1
// (id 9) sending over own to peer, with fixed keys and a 1 to 8 Mbit/s
// range; the caller adds its event and data callbacks.
inline netstream_channel_params flow_params(int side, uint32_t flags, link* own, const link& peer, void* data_context)
{
    netstream_channel_params p{};
    p.send = link::send;
    p.send_context[0] = own;
    p.data_context[0] = data_context;
    netxid_from_str(&p.local_node, side == 0 ? "node.a" : "node.b");
    netxid_from_str(&p.peer_node, side == 0 ? "node.b" : "node.a");
    p.local_id = side == 0 ? 5 : 9;
    p.remote_id = side == 0 ? 9 : 5;
    p.send_buffer = p.receive_buffer = 1 << 20;
    p.type = netstream_channel_flow;
    p.flags = flags | (side == 0 ? NETSTREAM_CHANNEL_INITIATOR : 0);
    p.peer_address = peer.address;
    p.peer_port = peer.port;
    p.min_rto_ms = 1000;
    p.max_rto_ms = 2010;
    p.handshake_interval_ms = 250;
    p.header_key = {1, 16, {}};
    p.payload_key = {2, 32, {}};
    for (int k = 0; k < 32; ++k) {
        p.header_key.key[k] = static_cast<uint8_t>(k < 16 ? 0x10 + k : 0);
        p.payload_key.key[k] = static_cast<uint8_t>(0x40 + k);
    }
    p.min_bit_rate = 1000000;
    p.max_bit_rate = 8000000;
    p.min_frame_rate_num = 6;
    p.min_frame_rate_den = 1;
    p.max_frame_rate_num = 30;
    p.max_frame_rate_den = 1;
    p.filter_switch = p.allowed_flags = NETSTREAM_FLOW_FLAGS;
    return p;
}

// Ends a test's channel pair: destroys both channels, waits until each is
// gone, then closes both links. False when a channel did not go.
inline bool end_pair(uint64_t* ha, uint64_t* hb, link& a, link& b)
{
    bool gone = true;
    for (uint64_t* h : {ha, hb}) {
        const uint64_t handle = *h;
        netstream_channel_destroy(h);
        gone = nethandle_wait_gone(netstream_channel_table(), handle) == netresult_ok && gone;
    }
    a.close();
    b.close();
    return gone;
}

// Ends the pair when it goes out of scope with a channel of it still there:
// a case that returns early on a failed assertion ends the channels before
// the links and what their taps write to go.
struct pair_ending {
    uint64_t* ha;
    uint64_t* hb;
    link& a;
    link& b;
    ~pair_ending()
    {
        if (*ha || *hb)
            end_pair(ha, hb, a, b);
    }
};

} // namespace udplink
