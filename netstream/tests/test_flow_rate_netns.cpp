// labels: network
// The flow channel's rate advice over a real path: two namespaces with
// random loss on both sides' output or a bottleneck on the sender's, and a
// sender that makes each frame as large as the last advice asks, as an
// encoder following it does. What the advice is judged by is what the
// receiver got: loss the channel repaired is no reason to lower it, frames
// the receiver gave up are.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/channel_flow.h"
#include "runtime/nethandle.h"
#include "runtime/nettime.h"
#include "runtime_fixture.h"
#include "udp_link.h"

namespace {

constexpr uint64_t LOWEST = 100000, HIGHEST = 9000000;

struct advice_log {
    std::atomic<uint64_t> rate{(LOWEST + HIGHEST) / 2};
};

int on_event(uint16_t, uint32_t code, const netxid*, const netxid*, const void* payload, uint64_t length,
             void** context)
{
    if (code == netstream_channel_rate_advice && length >= sizeof(netstream_rate_advice) && context[0]) {
        netstream_rate_advice a;
        std::memcpy(&a, payload, sizeof a);
        auto* log = static_cast<advice_log*>(context[0]);
        log->rate.store(a.bit_rate);
    }
    return 0;
}

int on_data(uint16_t, const netxid*, const void*, uint64_t, void**) { return 0; }

netstream_channel_params params(int side, udplink::link* own, const udplink::link& peer, advice_log* log)
{
    netstream_channel_params p = udplink::flow_params(
        side, NETSTREAM_CHANNEL_ADAPTIVE | NETSTREAM_CHANNEL_BY_BIT_RATE, own, peer, nullptr);
    p.on_event = on_event;
    p.on_data = on_data;
    p.event_context[0] = log;
    p.min_bit_rate = LOWEST;
    p.max_bit_rate = HIGHEST;
    p.send_buffer = p.receive_buffer = 4 << 20;
    return p;
}

// What the path does to side 0's output.
struct path_case {
    const char* name;
    int loss_percent;   // random loss on both sides' output
    const char* rate;   // a token bucket on side 0's output, or null
};

// The advice at one moment, and whether the 4 s before it ran the stream
// with its loss repaired: the sender sent at least 108 of its 120 frames,
// the receiver took at least 80 % of them (a receiver held up for a while
// takes them late, but takes them) and was never silent for 700 ms (the
// longest a report may take is 766 ms), and the receiver gave up no frame in
// the 8 s before. A controller lowers the advice for frames given up or a
// receiver that stays silent, and takes seconds to climb back (on a busy
// machine 600 kbit/s to 2.3 Mbit/s took 8 s).
struct advice_sample {
    uint64_t rate;
    bool ran;      // the sender sent at least 108 of its 120 frames
    bool repaired; // ran, and the receiver took them as said
};

// Runs a 30 frames/s stream for 25 s over the path, each frame as large as
// the advice asks; the advice sampled every 100 ms over the last 10 s, and
// the receiver's counters.
std::vector<advice_sample> advice_under(const path_case& c, netstream_flow_stats* receiver, std::string* trace)
{
    std::vector<advice_sample> late;
    netrig::Rig rig(2);
    if (!rig.ok() || (c.loss_percent && (!rig.set_loss(0, c.loss_percent) || !rig.set_loss(1, c.loss_percent))) ||
        (c.rate && !rig.set_rate(0, c.rate))) {
        ADD_FAILURE() << rig.error();
        return late;
    }
    udplink::link a, b;
    if (!a.open(rig, 0) || !b.open(rig, 1)) {
        ADD_FAILURE() << "no sockets";
        return late;
    }
    // Seconds of the stream in each socket: a reader the machine holds up
    // for a while loses nothing the path did not drop.
    const int room = 8 << 20;
    for (const int fd : {a.fd, b.fd})
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
    advice_log advice, unused;
    const auto pa = params(0, &a, b, &advice);
    const auto pb = params(1, &b, a, &unused);
    uint64_t ha = netstream_channel_create(&pa);
    uint64_t hb = netstream_channel_create(&pb);
    if (ha == 0 || hb == 0) {
        ADD_FAILURE() << "no channels";
        netstream_channel_destroy(&ha);
        netstream_channel_destroy(&hb);
        return late;
    }
    a.start(ha, netstream_channel_flow);
    b.start(hb, netstream_channel_flow);

    std::vector<uint8_t> bytes(3 * HIGHEST / 8 / 30);
    uint32_t x = 7;
    for (auto& v : bytes) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    constexpr uint64_t second = 1000000000ull, ms = 1000000ull, ms100 = 100 * ms;
    const uint64_t start = nettime_mono_ns();
    uint64_t due = start, next_sample = start + 100 * ms, next_trace = start;
    // Every 100 ms from the start: frames sent, and the receiver's frames
    // delivered and given up.
    std::vector<uint64_t> sent, delivered, given_up;
    for (size_t k = 0;; ++k) {
        const uint64_t now = nettime_mono_ns();
        if (now - start >= 25 * second)
            break;
        if (due > now)
            std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        // A late sender catches up on time, not with a burst of frames.
        due = std::max(due + second / 30, nettime_mono_ns());
        const uint64_t rate = advice.rate.load();
        if (nettime_mono_ns() >= next_sample) {
            netstream_flow_stats now_seen{};
            netstream_flow_get_stats(hb, &now_seen);
            for (; nettime_mono_ns() >= next_sample; next_sample += ms100) {
                sent.push_back(k);
                delivered.push_back(now_seen.messages_delivered);
                given_up.push_back(now_seen.messages_given_up);
                const size_t n = given_up.size();
                const bool ran = n > 40 && sent[n - 1] - sent[n - 41] >= 108;
                size_t quiet = 0, longest_quiet = 0;
                for (size_t i = n > 40 ? n - 40 : 1; i < n; ++i) {
                    quiet = delivered[i] == delivered[i - 1] ? quiet + 1 : 0;
                    longest_quiet = std::max(longest_quiet, quiet);
                }
                const bool repaired = ran && given_up[n - 1] == given_up[n - 1 - std::min<size_t>(n - 1, 80)] &&
                                      longest_quiet < 7 &&
                                      10 * (delivered[n - 1] - delivered[n - 41]) >= 8 * (sent[n - 1] - sent[n - 41]);
                if (next_sample >= start + 15 * second)
                    late.push_back({rate, ran, repaired});
            }
        }
        if (nettime_mono_ns() >= next_trace) {
            next_trace += second;
            trace->append(" ").append(std::to_string(rate / 1000));
        }
        // A key frame every two seconds, three frames' worth.
        const bool key = k % 60 == 0;
        uint64_t n = std::min<uint64_t>(bytes.size(), std::max<uint64_t>(1, rate / 8 / 30 * (key ? 3 : 1)));
        if (netstream_channel_send(ha, netstream_channel_flow, key, bytes.data(), &n) != netresult_ok) {
            ADD_FAILURE() << "the channel refused a frame";
            break;
        }
    }
    netstream_flow_get_stats(hb, receiver);
    EXPECT_TRUE(udplink::end_pair(&ha, &hb, a, b)) << "a channel of the pair was not destroyed";
    return late;
}

// The median advice over the samples after 4 s in which the stream ran (and
// with repaired_only, with its loss repaired), and how many there were.
uint64_t median(const std::vector<advice_sample>& samples, bool repaired_only, size_t* count)
{
    std::vector<uint64_t> v;
    for (const advice_sample& a : samples)
        if (repaired_only ? a.repaired : a.ran)
            v.push_back(a.rate);
    *count = v.size();
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The advice over the last 10 s of a 25 s stream, between 100 kbit/s and
// 9 Mbit/s, starting in the middle, and what the receiver got; each path
// in namespaces of its own, so the cases run side by side. Only the
// moments after 4 s in which the stream ran count, with repaired_only only
// those with the loss repaired too (*count of them).
uint64_t late_advice(const path_case& c, bool repaired_only, size_t* count, std::string* seen)
{
    netruntime_for_tests runtime;
    if (nethandle_tables_create() != netresult_ok) {
        ADD_FAILURE() << "no handle tables";
        return 0;
    }
    netstream_flow_stats receiver{};
    std::string trace;
    const std::vector<advice_sample> late = advice_under(c, &receiver, &trace);
    nethandle_tables_destroy();
    EXPECT_FALSE(late.empty()) << c.name;
    const uint64_t middle = median(late, repaired_only, count);
    std::ostringstream text;
    text << c.name << ": advice in kbit/s each second:" << trace << "; " << receiver.messages_delivered
         << " frames delivered, " << receiver.messages_given_up << " given up; median of the last 10 s " << middle
         << " over " << *count << " samples";
    *seen = text.str();
    return middle;
}

} // namespace

// With 1 % random loss both ways the resends repair the frames; the resend
// share alone caps the rate at half the top (4.5 Mbit/s) and the advice
// holds near that cap: it once sank to 0.5-1 Mbit/s, reading the scatter of
// the resend share for a rising trend, and to its minimum when the reports
// of a receiver the machine held up came late. What is judged is the advice
// while the loss was repaired: a machine so busy that the receiver gave up
// frames (it fell behind the resends it asked for), or that could not run
// the stream at all, gives the controller reason to lower it, so only the
// moments that followed a stretch with the loss repaired count (above); the
// test needs 3 s of them in the last 10, and skips, saying so, when the
// machine left it fewer.
TEST(flow_rate_netns, advice_holds_under_repaired_random_loss)
{
    NETRIG_REQUIRE_ROOT();
    std::string seen;
    size_t count = 0;
    const uint64_t middle = late_advice({"1 % random loss", 1, nullptr}, true, &count, &seen);
    if (count < 30)
        GTEST_SKIP() << "the machine did not run the stream with its loss repaired (frames late or given up) "
                        "through most of the last 10 s, so the advice may fall: "
                     << seen;
    EXPECT_GE(middle, 2500000u) << seen;
}

// A 2 Mbit/s bottleneck without random loss is congestion, and the advice
// comes down to it, once the sender ran the stream (a machine that let it
// send too few frames to fill the bottleneck for most of the last 10 s
// skips the test, saying so).
TEST(flow_rate_netns, advice_falls_to_a_bottleneck)
{
    NETRIG_REQUIRE_ROOT();
    std::string seen;
    size_t count = 0;
    const uint64_t middle = late_advice({"2 Mbit/s bottleneck", 0, "2mbit"}, false, &count, &seen);
    if (count < 30)
        GTEST_SKIP() << "the machine did not let the sender run the stream through most of the last 10 s: " << seen;
    EXPECT_LE(middle, 2000000u) << seen;
}
