// Two reliable channels over real UDP between two network namespaces of the
// rig: each side's socket is opened inside its namespace; a receive thread
// per side hands what arrives to its channel; the send callback sends each
// datagram to the peer, through a seeded impairment stage (delay, reorder,
// loss) when one is configured. The rig's nftables rule adds random loss.
// Fixed session keys stand in for admission.
//
// No gtest assertions in here: the benchmark uses it too.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "platform/udp_buffers.h"
#include "reliable_fixture.h"
#include "rig/netns_rig.h"

namespace reludp {

// The byte at position i of every test stream: cheap to make and to check
// on the fly, so long transfers need no copy of what they send.
inline uint8_t stream_byte(uint64_t i)
{
    uint64_t x = (i >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>((x >> 29) ^ i);
}

// One side of the pair.
struct end {
    int fd = -1;
    uint32_t peer_address = 0; // network order
    uint16_t peer_port = 0;
    netimpair* stage = nullptr;
    std::thread rx;
    std::atomic<bool> stop{false};
    relfix::side s;
    std::atomic<uint64_t> send_failed{0};
    std::atomic<uint64_t> mismatches{0};

    static void send_one(end* e, const uint8_t* data, size_t length)
    {
        size_t sent = 0;
        netplatform_io_e r = netplatform_udp_send(e->fd, data, length, e->peer_address, e->peer_port, &sent);
        if (r == netplatform_io_would_block) {
            // The socket's buffer is full: wait a little for room, as the
            // transport does, then count the datagram as lost.
            bool rd = false, wr = false;
            netplatform_udp_wait(e->fd, false, true, 5000000, &rd, &wr);
            r = netplatform_udp_send(e->fd, data, length, e->peer_address, e->peer_port, &sent);
        }
        if (r != netplatform_io_ok && r != netplatform_io_transient)
            ++e->send_failed;
    }

    static void output(void* context, netstream_udp_socket*, const uint8_t* data, size_t length, uint32_t, uint16_t)
    {
        send_one(static_cast<end*>(context), data, length);
    }

    static int on_send(uint16_t, const netqueue_entry* d, uint64_t count, void** context)
    {
        auto* e = static_cast<end*>(context[0]);
        for (uint64_t i = 0; i < count; ++i) {
            const auto* bytes = static_cast<const uint8_t*>(d[i].payload);
            if (e->stage)
                netimpair_submit(e->stage, nullptr, bytes, d[i].length, 0, 0, nettime_mono_ms());
            else
                send_one(e, bytes, d[i].length);
        }
        return 0;
    }

    void receive_loop()
    {
        constexpr size_t batch = 64;
        std::vector<uint8_t> buffers(batch * 2048);
        netqueue_entry entries[batch];
        while (!stop.load()) {
            bool rd = false, wr = false;
            if (netplatform_udp_wait(fd, true, false, 5000000, &rd, &wr) <= 0 || !rd)
                continue;
            size_t n = 0;
            while (n < batch) {
                size_t got = 0;
                uint32_t a = 0;
                uint16_t p = 0;
                if (netplatform_udp_recv(fd, &buffers[n * 2048], 2048, &got, &a, &p) != netplatform_io_ok)
                    break;
                entries[n] = netqueue_entry{};
                entries[n].payload = &buffers[n * 2048];
                entries[n].length = got;
                ++n;
            }
            if (n)
                netstream_channel_receive(s.handle, netstream_channel_reliable, entries, n);
        }
    }

    // Checks every delivered byte against the stream, counting mismatches.
    void check_stream()
    {
        s.keep_bytes = false;
        s.on_bytes = [this](const uint8_t* b, uint64_t n) {
            const uint64_t at = s.received_bytes.load();
            for (uint64_t i = 0; i < n; ++i)
                if (b[i] != stream_byte(at + i))
                    ++mismatches;
        };
    }
};

// What a case adds on top of the plain path.
struct path {
    int loss_percent = 0;          // nftables, random, on both sides' output
    netimpair_config impair{};     // delay, reorder, seeded loss on the data direction (a's sends),
                                   // as a delay on one interface of the path would
    bool impaired = false;
    std::string rate;              // tbf on a's output ("50mbit"), empty for none
};

struct udp_pair {
    std::unique_ptr<netrig::Rig> own_rig;
    netrig::Rig& rig;
    end a, b; // a initiates and sends
    netstream_channel_params pa{}, pb{};
    std::string error;

    // A rig of its own, or the caller's (whose nodes 0 and 1 it uses).
    explicit udp_pair(netrig::Rig* shared = nullptr)
        : own_rig(shared ? nullptr : std::make_unique<netrig::Rig>(2)), rig(shared ? *shared : *own_rig)
    {
        pa = relfix::params_for(&a.s, nullptr, true, 5, 9);
        pb = relfix::params_for(&b.s, nullptr, false, 9, 5);
        pa.send = pb.send = end::on_send;
        pa.send_context[0] = &a;
        pb.send_context[0] = &b;
        for (netstream_channel_params* p : {&pa, &pb}) {
            p->send_buffer = 16 << 20;
            p->receive_buffer = 16 << 20;
            // Well above the 50 ms acknowledgement delay plus a 40 ms round
            // trip: a time-out that fires early halves the window.
            p->min_rto_ms = 200;
            p->max_rto_ms = 2000;
        }
    }

    // Opens the sockets in their namespaces, applies the path, creates and
    // connects the channels. False (error says why) on any failure.
    bool start(const path& how)
    {
        if (!rig.ok()) {
            error = "rig: " + rig.error();
            return false;
        }
        const uint16_t port = htons(47011);
        end* ends[2] = {&a, &b};
        for (int i = 0; i < 2; ++i) {
            end* e = ends[i];
            if (!rig.run_in(i, [&] { e->fd = netplatform_udp_open(netrig::Rig::address_be(i + 1), port, 0); }) ||
                e->fd < 0) {
                error = "socket";
                return false;
            }
            // Room for a round's burst, as the transport asks for.
            netplatform_udp_set_buffers(e->fd, 2u << 20, 2u << 20);
            e->peer_address = netrig::Rig::address_be(2 - i);
            e->peer_port = port;
            if (how.loss_percent && !rig.set_loss(i, how.loss_percent)) {
                error = "loss: " + rig.error();
                return false;
            }
            if (how.impaired && i == 0) {
                if (netimpair_create(&e->stage, &how.impair, end::output, e, true) != netresult_ok) {
                    error = "impairment stage";
                    return false;
                }
            }
        }
        if (!how.rate.empty() && !rig.set_rate(0, how.rate)) {
            error = "rate: " + rig.error();
            return false;
        }
        a.s.handle = netstream_channel_create(&pa);
        b.s.handle = netstream_channel_create(&pb);
        if (!a.s.handle || !b.s.handle) {
            error = "channels";
            return false;
        }
        for (end* e : ends)
            e->rx = std::thread([e] { e->receive_loop(); });
        if (netstream_channel_accept(b.s.handle, netstream_channel_reliable) != netresult_ok ||
            netstream_channel_connect(a.s.handle, netstream_channel_reliable) != netresult_ok) {
            error = "open";
            return false;
        }
        if (!relfix::wait_for([&] { return relfix::info_of(a.s.handle).state == 4 && relfix::info_of(b.s.handle).state == 4; }, 10000)) {
            error = "connect";
            return false;
        }
        return true;
    }

    // Writes `bytes` of the test stream from a to b and waits until b has
    // them all (or timeout_ms passes). True when everything arrived.
    bool carry(uint64_t bytes, uint64_t timeout_ms)
    {
        b.check_stream();
        std::vector<uint8_t> chunk(1 << 20);
        const uint64_t end_at = nettime_mono_ms() + timeout_ms;
        for (uint64_t done = 0; done < bytes;) {
            const uint64_t n = std::min<uint64_t>(chunk.size(), bytes - done);
            for (uint64_t i = 0; i < n; ++i)
                chunk[i] = stream_byte(done + i);
            if (!relfix::write_all(a.s.handle, chunk.data(), n, timeout_ms))
                return false;
            done += n;
            if (nettime_mono_ms() > end_at)
                return false;
        }
        const uint64_t left = end_at > nettime_mono_ms() ? end_at - nettime_mono_ms() : 0;
        return relfix::wait_for([&] { return b.s.received_bytes.load() >= bytes; }, left);
    }

    // Also when start failed half-way: no thread or channel outlives the pair.
    ~udp_pair() { finish(); }

    // In this order: the receive threads hand datagrams to the channels;
    // the channels' tasks send into the stages and sockets until the
    // channels are gone (their destroy waits for them); a stage's thread
    // sends from its socket.
    void finish()
    {
        for (end* e : {&a, &b}) {
            e->stop = true;
            if (e->rx.joinable())
                e->rx.join();
        }
        for (end* e : {&a, &b}) {
            const uint64_t h = e->s.handle;
            netstream_channel_destroy(&e->s.handle);
            if (h)
                nethandle_wait_gone(netstream_channel_table(), h);
        }
        for (end* e : {&a, &b}) {
            netimpair_destroy(&e->stage);
            netplatform_udp_close(e->fd);
            e->fd = -1;
        }
    }
};

} // namespace reludp
