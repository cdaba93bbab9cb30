// labels: network threaded
// Two flow channels in two network namespaces over real UDP, with fixed
// session keys and random loss on the sender's path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "net/channel_flow.h"
#include "net/segment.h"
#include "fixed_keys.h"
#include "flow_account.h"
#include "netcrypto/crypto.h"
#include "runtime/nethandle.h"
#include "runtime/nettime.h"
#include "runtime_fixture.h"
#include "udp_link.h"

namespace {

struct receiver_log {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> frames;
};

int on_event(uint16_t, uint32_t, const netxid*, const netxid*, const void*, uint64_t, void**) { return 0; }
int on_data(uint16_t, const netxid*, const void* data, uint64_t length, void** context)
{
    auto* log = static_cast<receiver_log*>(context[0]);
    std::lock_guard<std::mutex> guard(log->lock);
    const auto* b = static_cast<const uint8_t*>(data);
    log->frames.emplace_back(b, b + length);
    return 0;
}

std::vector<uint8_t> frame(size_t k)
{
    std::vector<uint8_t> b(k % 15 == 0 ? 100000 : 33333);
    uint32_t x = static_cast<uint32_t>(k) * 2654435761u + 7;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

netstream_channel_params flow_params(int side, udplink::link* out, const udplink::link& peer, receiver_log* log)
{
    netstream_channel_params p = udplink::flow_params(
        side, NETSTREAM_CHANNEL_ADAPTIVE | NETSTREAM_CHANNEL_BY_BIT_RATE, out, peer, log);
    p.on_event = on_event;
    p.on_data = on_data;
    return p;
}

// Side 0's first-hand data datagrams: the message each one carried (in
// sending order), which frame each message carried, and which of them
// reached side 1, read off both sockets with the fixed session keys.
struct path_log {
    netcrypto_aes_ctx* header_key = nullptr;
    netcrypto_aes_ctx* payload_key = nullptr;
    std::mutex lock;
    std::vector<std::pair<uint64_t, uint16_t>> sent; // sequence, message
    std::set<uint64_t> arrived;
    flowaccount::carriers carried;
    uint16_t newest = 0; // the newest message that reached side 1

    path_log() { fixedkeys::create(&header_key, &payload_key); }
    ~path_log()
    {
        netcrypto_aes_destroy(&header_key);
        netcrypto_aes_destroy(&payload_key);
    }

    void see(bool sent_now, const uint8_t* d, size_t n)
    {
        netstream_segment_check check{9, 5, 0, 0, netstream_channel_flow};
        netstream_segment_header h{};
        std::vector<uint8_t> payload(2048);
        size_t got = 0;
        if (netstream_segment_decode(d, n, header_key, payload_key, &check, &h, payload.data(), payload.size(),
                                     &got) != netresult_ok ||
            (h.flags & NETSTREAM_FLOW_CONTROL))
            return;
        netstream_flow_fields f{};
        netstream_flow_fields_get(&h, &f);
        std::lock_guard<std::mutex> guard(lock);
        if (!sent_now)
            newest = std::max(newest, f.message);
        if (h.flags & NETSTREAM_FLOW_RESEND)
            return;
        if (sent_now) {
            sent.emplace_back(h.sequence, f.message);
            carried.sent(f, payload.data(), got);
        } else {
            arrived.insert(h.sequence);
        }
    }
};

} // namespace

TEST(flow_netns, frames_cross_a_lossy_veth_whole_and_in_order)
{
    NETRIG_REQUIRE_ROOT();
    netruntime_for_tests runtime;
    ASSERT_EQ(nethandle_tables_create(), netresult_ok);
    {
        netrig::Rig rig(2);
        ASSERT_TRUE(rig.ok()) << rig.error();
        ASSERT_TRUE(rig.set_loss(0, 2)) << rig.error();

        flowaccount::behind behind; // before the links, whose threads feed it
        udplink::link a, b;
        ASSERT_TRUE(a.open(rig, 0));
        ASSERT_TRUE(b.open(rig, 1));
        receiver_log log_a, log_b;
        path_log path;
        a.tap = [&](bool sent_now, const uint8_t* d, size_t n) {
            if (sent_now)
                path.see(true, d, n);
        };
        b.tap = [&](bool sent_now, const uint8_t* d, size_t n) {
            if (!sent_now)
                path.see(false, d, n);
        };
        b.took = [&] {
            netstream_flow_stats s{};
            if (netstream_flow_get_stats(b.channel.load(), &s) != netresult_ok)
                return;
            std::lock_guard<std::mutex> guard(path.lock);
            behind.after_run(s, path.newest);
        };
        const auto pa = flow_params(0, &a, b, &log_a);
        const auto pb = flow_params(1, &b, a, &log_b);
        uint64_t ha = netstream_channel_create(&pa);
        uint64_t hb = netstream_channel_create(&pb);
        const udplink::pair_ending ending{&ha, &hb, a, b};
        ASSERT_NE(ha, 0u);
        ASSERT_NE(hb, 0u);
        a.start(ha, netstream_channel_flow);
        b.start(hb, netstream_channel_flow);

        // The receiver asks for missing fragments only as newer datagrams
        // arrive, and gives a frame up only when newer frames need its slot:
        // once the stream stops, a frame still being repaired (on a starved
        // machine repairs lag further behind) stays open, and every whole
        // frame behind it waits. So the stream goes on, as a live one does,
        // past the measured frames until each of them was delivered or given
        // up (the rate controller may slow the sender a long way on a loaded
        // machine).
        //
        // Ten frames a second: the receiver asks again for a missing range
        // at every gap check (each frame interval, at most 100 ms) and the
        // sender resends a fragment at most 4 times (8 for key frames), so a
        // stream is repaired only while both sides keep up with its rate. At
        // 30 frames a second a starved machine (busy loops on every core)
        // used the resends up before they arrived, and whole runs of frames
        // were given up; at this rate the same machine keeps up.
        //
        // A machine starved further sends a message or two a second of the
        // ten: the frames wait in the sender's queue (the sender drops them
        // unsent when it had to resend as much as it sent), and once the
        // queue holds its limit the channel refuses new ones, which a live
        // writer drops. Settling the measured frames then takes a minute or
        // more: the time allowed is for a hang.
        const size_t frames = 60;
        size_t sent = 0;
        size_t refused = 0; // measured frames the channel did not take
        bool decided = false;
        const uint64_t until = nettime_mono_ms() + 300000;
        for (uint64_t due = nettime_mono_ns(); sent < frames || nettime_mono_ms() < until; ++sent) {
            if (sent >= frames) {
                netstream_flow_stats now{};
                netstream_flow_get_stats(hb, &now);
                decided = now.messages_delivered + now.messages_given_up >= frames;
                if (decided)
                    break;
            }
            const uint64_t now = nettime_mono_ns();
            if (due > now)
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
            due += 100000000ull;
            auto f = frame(sent);
            uint64_t n = f.size();
            const int32_t taken = netstream_channel_send(ha, netstream_channel_flow, sent % 15 == 0, f.data(), &n);
            if (taken == netresult_no) {
                refused += sent < frames;
                continue;
            }
            EXPECT_EQ(taken, netresult_ok);
            if (taken != netresult_ok)
                break;
        }
        EXPECT_TRUE(decided) << "every measured frame delivered or given up";
        netstream_flow_stats sa{}, sb{};
        EXPECT_EQ(netstream_flow_get_stats(ha, &sa), netresult_ok);
        EXPECT_EQ(netstream_flow_get_stats(hb, &sb), netresult_ok);
        EXPECT_TRUE(udplink::end_pair(&ha, &hb, a, b)) << "a channel of the pair was not destroyed";

        // Which frames lost a datagram on its first way (dropped by the rule,
        // or by a receive buffer a starved reader let fill): a frame is given
        // up only for a loss or by a receiver that fell behind (see
        // flow_account.h), and how many of those the resends save depends
        // on how fast both sides run, so the test needs only some of them.
        // A frame that no message carried was dropped unsent by the sender.
        std::vector<uint16_t> message_of(frames); // per measured frame, 0: dropped unsent
        std::set<uint16_t> damaged;
        {
            std::lock_guard<std::mutex> guard(path.lock);
            for (const auto& [sequence, message] : path.sent)
                if (!path.arrived.count(sequence))
                    damaged.insert(message);
            for (size_t k = 0; k < frames; ++k)
                message_of[k] = path.carried.message_of(frame(k));
        }
        std::set<size_t> whole;
        {
            std::lock_guard<std::mutex> guard(log_b.lock);
            size_t next = 0;
            for (const auto& got : log_b.frames) {
                while (next < sent && got != frame(next))
                    ++next;
                ASSERT_LT(next, sent) << "a frame arrived damaged, twice or out of order";
                whole.insert(next++);
            }
        }
        size_t repaired = 0, unsent = 0;
        for (size_t k = 0; k < frames; ++k) {
            if (message_of[k] == 0) {
                ++unsent;
                EXPECT_FALSE(whole.count(k)) << "frame " << k << " was delivered, though no message carried it";
                continue;
            }
            const bool lost = damaged.count(message_of[k]) != 0;
            if (whole.count(k))
                repaired += lost;
            else if (!lost && !behind.gave_up(message_of[k]))
                ADD_FAILURE() << "frame " << k << " lost nothing and was not delivered, though the receiver sent "
                              << "no loss signal while it was open (" << behind.signals() << " sent)";
        }
        EXPECT_LE(unsent, sa.messages_dropped + refused) << "frames that never left the sender, of " << frames;
        EXPECT_GT(repaired, 0u) << "no frame that lost a datagram was delivered whole, of " << damaged.size()
                                << " that lost one; " << sb.messages_given_up << " given up, " << sa.resends_refused
                                << " resends refused, " << sa.loss_signals_received << " loss signals";
        EXPECT_GT(sa.fragments_resent, 0u) << "2 % loss over " << sa.fragments_sent << " fragments";
        EXPECT_GT(sb.ranges_sent, 0u);
        EXPECT_GT(sa.reports_received, 0u);
    }
    nethandle_tables_destroy();
}
