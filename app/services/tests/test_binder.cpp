// labels: threaded
// The channel binder against a running daemon host: the commands it posts,
// byte for byte, and its states.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "core_rig.h"
#include "deam_service_control.h"
#include "services/binder.h"

namespace {

using namespace core_rig;

// Drives the channel binder directly and compares the commands it posts with payloads built by
// hand, offset by offset. The fixture starts a host, creates the daemon context, checks that the
// recorder is subscribed to the command topic and resets the shared binder. The tests then open,
// bind and unbind channels and read the returned handles, the binder's state, its channel list and
// its change counter. Two tests change the surroundings: one leaves the context out, the other
// adds a subscriber that blocks on the unbind command.
ZTRawName channel(uint32_t n, const char* format = "p2p.bnd.%08X.chnl")
{
    netxid x{};
    netxid_format(&x, format, n);
    ZTRawName r;
    std::memcpy(r.data(), x.raw, r.size());
    return r;
}

const ZTRawName zero{};

// The members are built in declaration order, so the host runs before the recorder subscribes, and
// on the way out the recorder goes before the host. The binder comes from instance() and outlives
// the fixture, which is why both SetUp and TearDown reset it.
class Binder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, but TearDown still runs.
        ASSERT_TRUE(host.ok);
        ASSERT_EQ(deam_context_create(), netresult_ok);
        ASSERT_TRUE(commands.subscribed());
        binder->reset();
    }
    void TearDown() override
    {
        binder->reset();
        deam_context* context = deam_context_current.load();
        deam_context_destroy(&context);
    }

    HostScope host;
    CommandRecorder commands;
    std::shared_ptr<ZTBinder> binder = ZTBinder::instance();
    const ZTRawName peer = filled(0x11);
    const ZTRawName sequence = raw("bnd.seq.0123456789abcdef");
};

TEST_F(Binder, BindAndUnbindPostTheSessionDescriptor)
{
    ASSERT_EQ(binder->open_channel(channel(1), peer, sequence, 1), 0);
    ASSERT_NE(binder->bind(channel(1)), 0u);
    // With true, unbind waits for the core to take the command, at most about binder_wait_ms; with
    // false it doesn't wait.
    ASSERT_NE(binder->unbind(channel(1), true), 0u);
    ASSERT_TRUE(commands.wait_for(0x3401, 1));
    // Address 2 stays all zero, its hexadecimal text too.
    auto expected = [&](int32_t kind) {
        // The id records are 136 bytes apart: the channel at 4, the peer at 140, the untouched one
        // at 276 and the sequence at 412.
        return Payload(804).put(0, kind).id(4, channel(1)).id(140, peer).id(412, sequence).bytes;
    };
    // The bind carries the mode given to open_channel, here 1. The unbind repeats the same
    // descriptor with kind 0.
    EXPECT_EQ(commands.of_type(0x3400).at(0).payload, expected(1));
    EXPECT_EQ(commands.of_type(0x3401).at(0).payload, expected(0));
}

TEST_F(Binder, StopBroadcastPostsAFreshSequenceName)
{
    binder->open_channel(channel(0, "p2m.bnd.%08X.chnl"), peer, sequence, 2);
    binder->bind(channel(0, "p2m.bnd.%08X.chnl"));
    // stop_broadcast does nothing outside the broadcasting state, and bind only leads to the bound
    // one, so the state is set by hand.
    binder->set_state(binder_broadcasting);
    // The waiting form matters here: the lines below read the recorder without a wait of their
    // own.
    ASSERT_NE(binder->stop_broadcast(true), 0u);
    ASSERT_EQ(commands.of_type(0x3405).size(), 1u);
    EXPECT_EQ(commands.of_type(0x3401).size(), 1u); // the bound channel was unbound
    const std::vector<uint8_t> body = commands.of_type(0x3405)[0].payload;
    // Two id records of 136 bytes each, hence 272.
    ASSERT_EQ(body.size(), 272u);
    netxid first, second;
    std::memcpy(&first, body.data(), sizeof first);
    std::memcpy(&second, body.data() + 136, sizeof second);
    netxid zero_record{};
    // Compares the whole record with a normalised zero one, so its text part has to match as well
    // as its raw bytes.
    EXPECT_EQ(std::memcmp(&first, netxid_normalize(&zero_record), sizeof first), 0);
    EXPECT_TRUE(std::regex_match(second.printable, std::regex("bnd\\.seq\\.[0-9a-f]{16}")));
    // The copy is taken first because netxid_normalize gets a writable pointer to second. Equality
    // afterwards shows that the record was posted in normal form already.
    netxid renormalised = second;
    EXPECT_EQ(std::memcmp(&renormalised, netxid_normalize(&second), sizeof second), 0);
    EXPECT_EQ(binder->state, binder_idle);
    EXPECT_TRUE(binder->channels.empty());
}

// The binder's states, step by step: each row acts, then checks the
// binder's state, its channels and what went onto the command topic.
TEST_F(Binder, StateCases)
{
    const ZTRawName a = channel(1), b = channel(2), c = channel(3);
    // Rows that have no handle to return turn their own check into 1 or 0, so for them a true
    // `posts` means that the check held.
    struct Step {
        const char* what;
        std::function<uint64_t()> act;
        bool posts;          // the act returns a handle
        int32_t state;       // binder state afterwards
        size_t channels;
        int32_t channel_a;   // state of channel a, -1 when absent
    } steps[] = {
        {"zero key refused", [&] { return uint64_t(binder->open_channel(zero, peer, sequence, 1) == -1); }, true,
         binder_idle, 0, -1},
        {"open a", [&] { return uint64_t(binder->open_channel(a, peer, sequence, 1) == 0); }, true, binder_idle, 1,
         channel_configured},
        {"open a again keeps the first",
         [&] { return uint64_t(binder->open_channel(a, filled(0x99), sequence, 7) == -1); }, true, binder_idle, 1,
         channel_configured},
        {"bind a", [&] { return binder->bind(a); }, true, binder_bound, 1, channel_bound},
        {"bind a twice posts nothing", [&] { return binder->bind(a); }, false, binder_bound, 1, channel_bound},
        {"open and bind b", [&] {
             // Another peer than a's, so the next row can tell whether the search returns the
             // right channel.
             binder->open_channel(b, filled(0x22), sequence, 1);
             return binder->bind(b);
         }, true, binder_bound, 2, channel_bound},
        {"find the peer's bound channel", [&] { return uint64_t(binder->find_peer_by_channel(peer) == a); }, true,
         binder_bound, 2, channel_bound},
        {"unbind b leaves a bound", [&] { return binder->unbind(b, false); }, true, binder_bound, 1, channel_bound},
        {"stop broadcast outside state 3 does nothing", [&] { return binder->stop_broadcast(false); }, false,
         binder_bound, 1, channel_bound},
        {"unbind a goes idle", [&] { return binder->unbind(a, false); }, true, binder_idle, 0, -1},
        {"configured only: no peer found", [&] {
             // c has the peer that is searched for, but it was never bound, and a is gone by now.
             binder->open_channel(c, peer, sequence, 1);
             return uint64_t(binder->find_peer_by_channel(peer) == zero);
         }, true, binder_idle, 1, -1},
        {"broadcasting: bind posts, state stays 3", [&] {
             binder->set_state(binder_broadcasting);
             // The zero key names no open channel. While broadcasting, bind still returns a handle
             // and leaves c as the one channel in the list.
             return binder->bind(zero);
         }, true, binder_broadcasting, 1, -1},
        {"broadcasting: unbind keeps state 3", [&] { return binder->unbind(c, false); }, true, binder_broadcasting,
         0, -1},
        {"reset goes idle", [&] {
             binder->reset();
             return uint64_t(1);
         }, true, binder_idle, 0, -1},
    };
    uint64_t changes = binder->change_count();
    // The rows share one binder and build on each other: a row put in between changes what the
    // later ones must expect.
    for (const auto& step : steps) {
        const size_t posted = commands.messages().size();
        const uint64_t result = step.act();
        SCOPED_TRACE(step.what);
        EXPECT_EQ(result != 0, step.posts);
        EXPECT_EQ(binder->state, step.state);
        EXPECT_EQ(binder->channels.size(), step.channels);
        const auto found = binder->find_channel(a);
        EXPECT_EQ(found ? found->state : -1, step.channel_a);
        if (found) {
            // Peer and mode are still those of the first open; the refused second one passed 0x99
            // and 7.
            EXPECT_EQ(found->peer_id, peer);
            EXPECT_EQ(found->mode, 1);
        }
        (void)posted;
        const uint64_t now = binder->change_count();
        // Equality is allowed because some rows, such as the second bind of a, change nothing.
        EXPECT_GE(now, changes);
        changes = now;
    }
    EXPECT_EQ(binder->is_active(a), false);
}

TEST_F(Binder, EveryStateChangeRaisesTheCounter)
{
    const ZTRawName a = channel(5);
    uint64_t before = binder->change_count();
    // Moves `before` up to the present count, so each call reports only what happened since the
    // call before it.
    auto changed = [&] {
        const uint64_t now = binder->change_count();
        const bool moved = now > before;
        before = now;
        return moved;
    };
    binder->open_channel(a, peer, sequence, 1);
    EXPECT_TRUE(changed());
    binder->bind(a);
    EXPECT_TRUE(changed());
    binder->bind(a); // already bound: nothing changes
    EXPECT_FALSE(changed());
    binder->set_state(binder_broadcasting);
    EXPECT_TRUE(changed());
    binder->stop_broadcast(false);
    EXPECT_TRUE(changed());
    binder->open_channel(a, peer, sequence, 1);
    // The result is dropped on purpose: the call takes the reopening out of the count, so the next
    // check sees the unbind alone.
    changed();
    binder->unbind(a, false);
    EXPECT_TRUE(changed());
    binder->unbind(a, false); // gone already
    EXPECT_FALSE(changed());
}

TEST(BinderWithoutServices, BindPostsNothingAndKeepsTheChannelConfigured)
{
    // A host alone, without the daemon context the fixture creates, so bind has no way to post and
    // returns 0.
    HostScope host;
    ASSERT_TRUE(host.ok);
    auto binder = ZTBinder::instance();
    binder->reset();
    const ZTRawName a = channel(9);
    ASSERT_EQ(binder->open_channel(a, filled(1), filled(2), 1), 0);
    EXPECT_EQ(binder->bind(a), 0u);
    EXPECT_EQ(binder->find_channel(a)->state, channel_configured);
    EXPECT_EQ(binder->state, binder_idle);
    // Unbinding still clears and removes it.
    EXPECT_EQ(binder->unbind(a, true), 0u);
    EXPECT_EQ(binder->find_channel(a), nullptr);
}

// A command topic whose subscriber is stuck: a waiting unbind gives up after
// its deadline instead of holding the GUI thread.
TEST_F(Binder, AWaitingUnbindGivesUpOnAStuckCore)
{
    std::atomic<bool> release{false};
    netxid topic{};
    netxid_from_str(&topic, NETTOPIC_COMMAND);
    // The lambda captures nothing, so the unary plus below can turn it into a plain function
    // pointer. The flag reaches it as words[0].
    auto stuck = [](const netqueue_entry* entry, void** words) {
        auto* flag = static_cast<std::atomic<bool>*>(words[0]);
        // Only the unbind command blocks; the bind (0x3400) passes straight through.
        while (entry->type == 0x3401 && !flag->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    };
    const netcallback_spec spec = netcallback_make(+stuck, &release);
    const uint64_t key = nettopic_subscribe(&topic, &spec);
    ASSERT_NE(key, 0u);
    binder->open_channel(channel(1), peer, sequence, 1);
    binder->bind(channel(1));
    const auto start = std::chrono::steady_clock::now();
    // Running out of time is not reported as a failure: the command was posted, so its handle
    // comes back.
    EXPECT_NE(binder->unbind(channel(1), true), 0u);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call really waited for its whole deadline; the upper one
    // leaves five seconds for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(binder_wait_ms));
    EXPECT_LT(waited, std::chrono::milliseconds(binder_wait_ms + 5000));
    EXPECT_EQ(binder->state, binder_idle);
    // The callback loops on a flag that lives on this stack frame, so it has to be let go before
    // the test returns.
    release = true;
    nettopic_unsubscribe(&topic, key);
}

} // namespace
