// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/netmailbox.h"
#include "runtime/netpool_registry.h"
#include "runtime/netqueue.h"
#include "runtime/netsched.h"
#include "runtime/nettlv.h"
#include "runtime/nettlv_channel.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;



// Owns its sender and payload, so it can be compared after the queue entry it was copied from is
// gone.
struct seen {
    std::string sender;
    uint32_t type;
    uint32_t subtype;
    bytes payload;
    bool operator==(const seen&) const = default;
};

// What the owner of a channel received, filled on the drain thread.
struct owner {
    // Guards messages, which the callback fills on one thread while the test polls and compares on
    // another.
    std::mutex lock;
    std::vector<seen> messages;
    // Optional hook, run before the message is recorded and without the lock held. A nonzero
    // result is returned at once and the message is not recorded.
    std::function<int(const netqueue_entry*)> during;

    static int callback(const netqueue_entry* e, void** context)
    {
        // Slot 0 is filled with the fixture's owner when the channel is made.
        auto* self = static_cast<owner*>(context[0]);
        if (self->during)
            if (int r = self->during(e))
                return r;
        auto* p = static_cast<const uint8_t*>(e->payload);
        std::lock_guard<std::mutex> g(self->lock);
        // Copies the payload while the entry is still valid, inside the callback.
        self->messages.push_back({e->sender.printable, e->type, e->subtype,
                                  e->length ? bytes(p, p + e->length) : bytes()});
        return 0;
    }
    // Takes the lock on each call, so it can be polled while the callback is adding messages.
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return messages.size();
    }
};

// The entry borrows the vector's storage, so the vector must stay alive and unchanged until the
// feed returns. An empty vector gives a null payload with length 0.
netqueue_entry input(const bytes& b, uint32_t type = 0x31, uint32_t subtype = 4, const char* from = "peer.b")
{
    netqueue_entry e{};
    netxid_from_str(&e.sender, from);
    e.type = type;
    e.subtype = subtype;
    e.length = b.size();
    e.payload = b.empty() ? nullptr : b.data();
    return e;
}

// A u32 record holding 1 and an end record; it decodes to the four bytes that host_u32(1) returns.
const bytes fourteen = {0x02, 0, 0, 0, 4, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0};

bytes host_u32(uint32_t v)
{
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

class nettlv_channel_test : public ::testing::Test {
protected:
    netruntime_for_tests runtime;
    // Channels made below hold a pointer to this object, so a test has to destroy its channel
    // before the fixture goes away.
    owner got;

    // Null names and a size of 0 leave the descriptor fields zeroed. Without a callback, decoded
    // messages stay in the channel's queue for the test to take.
    nettlv_channel* make(const char* scheduler = nullptr, const char* pool = nullptr, uint64_t size = 0,
                         bool with_callback = true)
    {
        nettlv_channel_desc d{};
        if (scheduler)
            d.scheduler_name = named(scheduler);
        if (pool)
            d.pool_name = named(pool);
        d.pool_size = size;
        d.callback = with_callback ? owner::callback : nullptr;
        d.context[0] = &got;
        return nettlv_channel_create(&d);
    }

    netservice_queue* service_queue(uint64_t size = 0)
    {
        netservice_queue_desc d{};
        d.pool_size = size;
        return netservice_queue_create(&d);
    }
};

} // namespace

TEST_F(nettlv_channel_test, post_queues_the_encoded_records)
{
    netservice_queue* sq = service_queue();
    ASSERT_NE(sq, nullptr);
    uint32_t one = 1;
    nettlv_field fields[] = {{0x02, 4, &one}, {0xFF, 0, nullptr}};
    netxid sender = named("svc.a");
    ASSERT_EQ(nettlv_post(sq, &sender, 0x77, fields, 2), netresult_ok);

    netqueue_entry e{};
    uint64_t n = 1;
    // Peeking leaves the message queued, which is why the count is still 1 after the refusals
    // below.
    ASSERT_EQ(netqueue_peek(sq->queue, &e, &n), 1);
    EXPECT_EQ(std::string(e.sender.printable), "svc.a");
    EXPECT_EQ(e.type, 0x77u);
    EXPECT_EQ(e.subtype, 0u);
    auto* p = static_cast<const uint8_t*>(e.payload);
    EXPECT_EQ(bytes(p, p + e.length), fourteen);
    // The records are encoded in a block from this pool and then queued, so a block not returned
    // would show up here on the successful path.
    EXPECT_EQ(netpool_used(sq->pool), 0u) << "the encoding block goes back to the pool";

    // Refusals queue nothing.
    uint8_t two[2] = {};
    // A u8 field with two bytes breaks the kind table, so the post must fail before anything is
    // queued.
    nettlv_field bad[] = {{0x00, 2, two}, {0xFF, 0, nullptr}};
    EXPECT_EQ(nettlv_post(sq, &sender, 1, bad, 2), netresult_bad_argument);
    EXPECT_EQ(nettlv_post(sq, &sender, 1, fields, 0), netresult_bad_argument);
    EXPECT_EQ(nettlv_post(sq, &sender, 1, nullptr, 2), netresult_bad_argument);
    EXPECT_EQ(nettlv_post(nullptr, &sender, 1, fields, 2), netresult_bad_argument);
    EXPECT_EQ(netqueue_count(sq->queue), 1u);
    EXPECT_EQ(nettlv_post(sq, nullptr, 2, fields, 2), netresult_ok) << "no sender is allowed";
    EXPECT_EQ(netqueue_count(sq->queue), 2u);
    EXPECT_EQ(netservice_queue_destroy(&sq), netresult_ok);

    // A message larger than the service queue's pool cannot be built.
    netservice_queue* small = service_queue(100);
    ASSERT_NE(small, nullptr);
    bytes big(8192);
    nettlv_field large[] = {{0x62, big.size(), big.data()}, {0xFF, 0, nullptr}};
    // The encoded message takes 8192 + 5 + 5 bytes, far more than a pool of 100 is asked to hold.
    // The failure is reported as missing resources and not as a bad argument, since the fields are
    // valid.
    EXPECT_EQ(nettlv_post(small, nullptr, 1, large, 2), netresult_no_resource);
    EXPECT_EQ(netqueue_count(small->queue), 0u);
    EXPECT_EQ(netservice_queue_destroy(&small), netresult_ok);
}

TEST_F(nettlv_channel_test, fed_bytes_reach_the_owner_as_messages)
{
    // Runs the same traffic twice, first with no scheduler named and then on the default one; the
    // result must not depend on which thread drains the queue.
    for (const char* scheduler : {(const char*)nullptr, NETSCHED_DEFAULT_NAME}) {
        got.messages.clear();
        nettlv_channel* ch = make(scheduler);
        ASSERT_NE(ch, nullptr);
        for (uint8_t b : fourteen) {
            // This vector dies at the end of the iteration, so the channel has to take the byte
            // during the call.
            bytes one{b};
            netqueue_entry in = input(one);
            ASSERT_EQ(nettlv_channel_feed(ch, &in), netresult_ok);
        }
        bytes two_messages = fourteen;
        // Adds a second message of 16 bytes: a u8 record with 0x5A, a marker and an end record.
        // The marker leaves no trace in the payload.
        two_messages.insert(two_messages.end(), {0x00, 0, 0, 0, 1, 0x5A, 0xF0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0});
        // Sender, type and subtype come from the entry that carries the bytes, so both messages
        // completed by this feed must show the new values.
        netqueue_entry in = input(two_messages, 0x32, 5, "peer.c");
        ASSERT_EQ(nettlv_channel_feed(ch, &in), netresult_ok);

        // Delivery happens on another thread, so the test waits for the count before it looks at
        // the contents.
        ASSERT_TRUE(eventually([&] { return got.count() == 3; })) << got.count();
        std::vector<seen> expect = {{"peer.b", 0x31, 4, host_u32(1)},
                                    {"peer.c", 0x32, 5, host_u32(1)},
                                    {"peer.c", 0x32, 5, {0x5A}}};
        std::lock_guard<std::mutex> g(got.lock);
        EXPECT_EQ(got.messages, expect) << (scheduler ? "scheduler" : "own thread");
        nettlv_channel_destroy(&ch);
        EXPECT_EQ(ch, nullptr);
    }
}

TEST_F(nettlv_channel_test, an_encoded_post_decodes_to_its_values)
{
    netservice_queue* sq = service_queue();
    nettlv_channel* ch = make(nullptr, nullptr, 0, false);
    ASSERT_NE(sq, nullptr);
    ASSERT_NE(ch, nullptr);
    uint64_t seq = 0x0102030405060708ull;
    uint16_t key = 0xBEEF;
    uint8_t name[32];
    std::memset(name, 'n', sizeof name);
    nettlv_field fields[] = {{0x03, 8, &seq}, {0xF0, 0, nullptr}, {0x60, 32, name},
                             {0x01, 2, &key}, {0xF2, 0, nullptr}, {0xFF, 0, nullptr}};
    ASSERT_EQ(nettlv_post(sq, nullptr, 9, fields, 6), netresult_ok);

    // Popping hands the message over to the test, which must free it through the same queue.
    netqueue_msg* posted = netqueue_pop(sq->queue);
    ASSERT_NE(posted, nullptr);
    netqueue_entry in{};
    in.type = posted->type;
    in.length = posted->length;
    in.payload = netqueue_msg_payload(posted);
    ASSERT_EQ(nettlv_channel_feed(ch, &in), netresult_ok);
    // Freed before the result is read, so the decoded message must hold its own copy of the
    // values.
    netqueue_msg_free(sq->queue, &posted);

    // Without a callback the owner takes the messages from the channel's queue.
    netqueue_entry out{};
    uint64_t n = 1;
    ASSERT_EQ(netqueue_peek(ch->queue, &out, &n), 1);
    // The u64, the name and the u16 lie at offsets 0, 8 and 40 without padding; the three empty
    // records add nothing.
    bytes expect(8 + 32 + 2);
    std::memcpy(expect.data(), &seq, 8);
    std::memcpy(expect.data() + 8, name, 32);
    std::memcpy(expect.data() + 40, &key, 2);
    auto* p = static_cast<const uint8_t*>(out.payload);
    EXPECT_EQ(bytes(p, p + out.length), expect);
    EXPECT_EQ(out.type, 9u);
    EXPECT_EQ(nettlv_channel_destroy(&ch), netresult_ok);
    EXPECT_EQ(netservice_queue_destroy(&sq), netresult_ok);
}

TEST_F(nettlv_channel_test, refused_input_drops_the_partial_message_only)
{
    nettlv_channel* ch = make();
    ASSERT_NE(ch, nullptr);
    bytes first = fourteen;
    netqueue_entry in = input(first);
    ASSERT_EQ(nettlv_channel_feed(ch, &in), netresult_ok);
    // Half a message, then a u16 record claiming three bytes.
    bytes bad = {0x02, 0, 0, 0, 4, 0, 0, 0, 9, 0x01, 0, 0, 0, 3, 1, 2, 3};
    in = input(bad);
    // The value 9 is already collected when the length 3 is refused for kind 0x01, so it must be
    // thrown away with its message.
    EXPECT_EQ(nettlv_channel_feed(ch, &in), netresult_refused);
    // A header announcing 4 GiB is refused as well.
    bytes huge = {0x62, 0xFF, 0xFF, 0xFF, 0xFF};
    in = input(huge);
    EXPECT_EQ(nettlv_channel_feed(ch, &in), netresult_refused);
    in = input(fourteen, 0x40);
    ASSERT_EQ(nettlv_channel_feed(ch, &in), netresult_ok);
    // The message finished before the bad input still arrives, so the total is two: a refusal
    // touches only the unfinished message.
    ASSERT_TRUE(eventually([&] { return got.count() == 2; }));
    {
        std::lock_guard<std::mutex> g(got.lock);
        EXPECT_EQ(got.messages[0].payload, host_u32(1));
        // A leftover 9 from the refused input would appear in front of the 1 here.
        EXPECT_EQ(got.messages[1], (seen{"peer.b", 0x40, 4, host_u32(1)}));
    }
    EXPECT_EQ(nettlv_channel_destroy(&ch), netresult_ok);

    // The channel's pool bounds what one message may hold.
    nettlv_channel* small = make(nullptr, nullptr, 100);
    ASSERT_NE(small, nullptr);
    // The length bytes 00 00 20 00 give 8192, which the kind table permits. Only the pool size of
    // 100 stands in the way.
    bytes big = {0x62, 0, 0, 0x20, 0};
    big.resize(5 + 0x2000, 0x11);
    in = input(big);
    EXPECT_EQ(nettlv_channel_feed(small, &in), netresult_refused);
    EXPECT_EQ(nettlv_channel_destroy(&small), netresult_ok);
}

TEST_F(nettlv_channel_test, named_pools_and_bad_arguments)
{
    nettlv_channel* ch = make(nullptr, NETPOOL_DEFAULT_NAME, 4096);
    ASSERT_NE(ch, nullptr);
    netqueue_entry in = input(fourteen);
    ASSERT_EQ(nettlv_channel_feed(ch, &in), netresult_ok);
    ASSERT_TRUE(eventually([&] { return got.count() == 1; }));
    EXPECT_EQ(nettlv_channel_destroy(&ch), netresult_ok);
    // An unknown pool name makes creation fail; there is no fallback to another pool.
    EXPECT_EQ(make(nullptr, "no.such.pool", 0), nullptr);

    EXPECT_EQ(nettlv_channel_create(nullptr), nullptr);
    EXPECT_EQ(nettlv_channel_destroy(nullptr), netresult_ok);
    // The pointer is already null from the earlier destroy, and destroying again must still answer
    // ok.
    EXPECT_EQ(nettlv_channel_destroy(&ch), netresult_ok);
    EXPECT_EQ(nettlv_channel_feed(nullptr, &in), netresult_bad_argument);
    ch = make();
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(nettlv_channel_feed(ch, nullptr), netresult_bad_argument);
    in.payload = nullptr;
    // The length is still 14, so a null payload is an error; with the length set to 0 the same
    // entry is accepted.
    EXPECT_EQ(nettlv_channel_feed(ch, &in), netresult_bad_argument);
    in.length = 0;
    EXPECT_EQ(nettlv_channel_feed(ch, &in), netresult_ok);

    // The owner cannot destroy its channel from its own callback.
    std::atomic<int> answer{0};
    // Installed while no message is under way, since only an empty feed has reached this channel.
    // It captures locals by reference, so the channel must be destroyed before the test returns.
    got.during = [&](const netqueue_entry*) {
        // A copy of the pointer, so that a destroy which cleared it would be noticed without
        // losing the test's own handle.
        nettlv_channel* self = ch;
        answer = nettlv_channel_destroy(&self);
        // If the pointer had changed, -1 would keep the message from being recorded, and the wait
        // for the second message would fail.
        return self == ch ? 0 : -1;
    };
    in = input(fourteen);
    ASSERT_EQ(nettlv_channel_feed(ch, &in), netresult_ok);
    // One message came from the first channel and one from this feed; the empty feed added none.
    ASSERT_TRUE(eventually([&] { return got.count() == 2; }));
    EXPECT_EQ(answer.load(), netresult_busy);
    // The same call succeeds from outside the callback, so the earlier busy answer left the
    // channel usable.
    EXPECT_EQ(nettlv_channel_destroy(&ch), netresult_ok);
}
