// A channel's UDP link for namespace tests and benchmarks: a plain socket
// opened inside a test namespace, a send callback that sends each datagram
// descriptor to its address and port, and a receive thread that hands what
// arrives to a channel in runs, as a channel manager would.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "net/channel.h"
#include "platform/udp.h"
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
                netstream_channel_receive(channel.load(), type, run.data(), n);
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
        }
        return 0;
    }
};

} // namespace udplink
