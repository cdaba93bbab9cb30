// labels: threaded
// The peer session registry, fed presence and binding events on the event
// topic as the presence service and the engine post them; what it posts
// for the application is read back from the same topic.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "deam_host.h"
#include "deam_peer_registry.h"
#include "deam_service_control.h"
#include "net/binding_records.h"
#include "net/identity_pins.h"
#include "runtime/netcallback.h"
#include "runtime/nettable.h"
#include "runtime/nettopic.h"

namespace {

struct event {
    uint32_t code;
    std::vector<uint8_t> payload;
};

std::mutex seen_lock;
std::vector<event> seen;

int capture(const netqueue_entry* m, void**)
{
    if (m->type < 0x8100 || m->type > 0x810C)
        return 0;
    const auto* p = static_cast<const uint8_t*>(m->payload);
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back({m->type, std::vector<uint8_t>(p, p + m->length)});
    return 0;
}

netxid named(const char* text)
{
    netxid x{};
    return *netxid_from_str(&x, text);
}

p2p_peer_record presence(const char* node, const char* endpoint)
{
    p2p_peer_record r{};
    r.node_id = named(node);
    r.endpoint_id = named(endpoint);
    r.instance_id = named((std::string("instance.") + node).c_str());
    r.address = 0x0100000A;
    r.port = 0xF5EA;
    r.key_mode = 1;
    return r;
}

class peer_registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(deam_start(), netresult_ok);
        ASSERT_EQ(deam_context_create(), netresult_ok);
        const netxid self = named("local.node");
        ASSERT_EQ(deam_peer_registry_create(&self), netresult_ok);
        netcallback_spec spec = netcallback_make<nettopic_callback>(capture, nullptr);
        topic_ = deam_host_current.load()->event_topic;
        ASSERT_NE(nettopic_subscribe(&topic_, &spec), 0u);
        std::lock_guard<std::mutex> hold(seen_lock);
        seen.clear();
    }
    void TearDown() override
    {
        deam_context* context = deam_context_current.load();
        deam_context_destroy(&context);
    }
    void post(uint32_t code, const void* payload, uint64_t length) { last_ = deam_post_event(code, payload, length); }
    void post(uint32_t code, const p2p_peer_record& r) { post(code, &r, sizeof r); }
    // Every event posted so far handled, and every event those posted too.
    std::vector<event> settle()
    {
        EXPECT_EQ(nettopic_wait_delivered(&topic_, last_), netresult_ok);
        const uint64_t marker = deam_post_event(0x7FFF, nullptr, 0);
        EXPECT_EQ(nettopic_wait_delivered(&topic_, marker), netresult_ok);
        std::lock_guard<std::mutex> hold(seen_lock);
        std::vector<event> out;
        out.swap(seen);
        return out;
    }
    static std::vector<uint32_t> codes(const std::vector<event>& events)
    {
        std::vector<uint32_t> out;
        for (const event& e : events)
            out.push_back(e.code);
        return out;
    }
    static engine_session_desc session_for(const char* node)
    {
        engine_session_desc d{};
        d.kind = 1;
        d.addresses.address[engine_address_node] = named(node);
        return d;
    }
    netxid topic_{};
    uint64_t last_ = 0;
};

using codes_t = std::vector<uint32_t>;

TEST_F(peer_registry, EventsOfAnUnannouncedPeerWaitForItsAnnouncement)
{
    const p2p_peer_record a = presence("node.a", "endpoint.a1");
    post(0x1901, a);
    const engine_session_desc bound = session_for("node.a");
    post(0x1401, &bound, sizeof bound);
    EXPECT_EQ(codes(settle()), codes_t{}) << "held";
    post(0x1905, a);
    const std::vector<event> events = settle();
    ASSERT_EQ(codes(events), (codes_t{0x8100, 0x8106, 0x8103}));
    deam_peer_pair pair;
    ASSERT_EQ(events[0].payload.size(), sizeof pair);
    std::memcpy(&pair, events[0].payload.data(), sizeof pair);
    EXPECT_STREQ(pair.node_identity.printable, "node.a");
    EXPECT_STREQ(pair.instance_id.printable, "instance.node.a");
    EXPECT_EQ(std::memcmp(events[1].payload.data(), &bound, sizeof bound), 0);
    EXPECT_EQ(std::memcmp(events[2].payload.data(), &a, sizeof a), 0);
    post(0x1905, a);
    EXPECT_EQ(codes(settle()), codes_t{}) << "a second announcement posts nothing";
    post(0x1404, &bound, sizeof bound);
    EXPECT_EQ(codes(settle()), codes_t{0x8109}) << "an announced peer's events flow at once";
}

TEST_F(peer_registry, ThePeerGoesWithItsLastEndpointAndMayReturn)
{
    const p2p_peer_record a1 = presence("node.a", "endpoint.a1"), a2 = presence("node.a", "endpoint.a2");
    post(0x1901, a1);
    post(0x1901, a2);
    post(0x1905, a1);
    post(0x1905, a2);
    EXPECT_EQ(codes(settle()), (codes_t{0x8100, 0x8103, 0x8103}));
    post(0x1902, presence("node.a", "endpoint.unknown"));
    EXPECT_EQ(codes(settle()), codes_t{}) << "an endpoint it never had takes nothing";
    post(0x1902, a1);
    EXPECT_EQ(codes(settle()), codes_t{0x8104}) << "one of two endpoints";
    post(0x1902, a2);
    EXPECT_EQ(codes(settle()), (codes_t{0x8104, 0x8101}));
    EXPECT_EQ(deam_peer_registry_count(deam_peer_registry_current.load()), 0u);
    post(0x1901, a1);
    post(0x1905, a1);
    EXPECT_EQ(codes(settle()), (codes_t{0x8100, 0x8103})) << "reported again";
}

TEST_F(peer_registry, UnknownPeersAndShortOrOverlongPayloadsPostNothing)
{
    const engine_session_desc stranger = session_for("node.x");
    post(0x1401, &stranger, sizeof stranger);
    post(0x1902, presence("node.x", "endpoint.x"));
    post(0x1905, presence("node.x", "endpoint.x"));
    const p2p_peer_record a = presence("node.a", "endpoint.a1");
    post(0x1901, a);
    post(0x1905, a);
    EXPECT_EQ(codes(settle()), (codes_t{0x8100, 0x8103}));
    // A field whose stated length runs past the payload, then a good one.
    std::vector<uint8_t> field(sizeof(p2p_node_field_event) + 3);
    p2p_node_field_event head{};
    head.record = a;
    head.name = named("node.name.field");
    head.length = 4;
    std::memcpy(field.data(), &head, sizeof head);
    std::memcpy(field.data() + sizeof head, "Ada", 3);
    post(0x1903, field.data(), field.size());
    post(0x1401, &stranger, sizeof stranger - 1);
    post(0x1905, &a, sizeof a - 1);
    EXPECT_EQ(codes(settle()), codes_t{});
    head.length = 3;
    std::memcpy(field.data(), &head, sizeof head);
    post(0x1903, field.data(), field.size());
    const std::vector<event> events = settle();
    ASSERT_EQ(codes(events), codes_t{0x8102});
    ASSERT_EQ(events[0].payload.size(), sizeof(deam_peer_field) + 3);
    deam_peer_field f;
    std::memcpy(&f, events[0].payload.data(), sizeof f);
    EXPECT_STREQ(f.node_identity.printable, "node.a");
    EXPECT_STREQ(f.name.printable, "node.name.field");
    EXPECT_EQ(f.length, 3u);
    EXPECT_EQ(std::memcmp(events[0].payload.data() + sizeof f, "Ada", 3), 0);
}

// The registry lists no session that names the local identity, and a
// node's fields come only from its own endpoints: not from a session of
// another instance that names the node, nor from an endpoint never reported
// up.
TEST_F(peer_registry, NoSessionTakesTheLocalIdentityOrAnotherNodesFields)
{
    const p2p_peer_record self = presence("local.node", "endpoint.self");
    post(0x1901, self);
    post(0x1905, self);
    const p2p_peer_record a = presence("node.a", "endpoint.a1");
    post(0x1901, a);
    post(0x1905, a);
    EXPECT_EQ(codes(settle()), (codes_t{0x8100, 0x8103}));

    p2p_peer_record impostor = presence("node.a", "endpoint.c");
    impostor.instance_id = named("instance.of.another");
    const p2p_peer_record unreported = presence("node.a", "endpoint.a9");
    const auto field_from = [&](const p2p_peer_record& from, const char* value) {
        std::vector<uint8_t> field(sizeof(p2p_node_field_event) + std::strlen(value));
        p2p_node_field_event head{};
        head.record = from;
        head.name = named("node.userid.field");
        head.length = std::strlen(value);
        std::memcpy(field.data(), &head, sizeof head);
        std::memcpy(field.data() + sizeof head, value, head.length);
        post(0x1903, field.data(), field.size());
    };
    post(0x1901, impostor);
    post(0x1905, impostor);
    field_from(impostor, "impostor");
    field_from(unreported, "unreported");
    field_from(self, "self");
    EXPECT_EQ(codes(settle()), codes_t{});

    field_from(a, "Ada");
    const std::vector<event> events = settle();
    ASSERT_EQ(codes(events), codes_t{0x8102});
    EXPECT_EQ(std::memcmp(events[0].payload.data() + sizeof(deam_peer_field), "Ada", 3), 0);
}

TEST_F(peer_registry, GoingOfflineWithdrawsEveryEndpointThenEveryPeer)
{
    for (const char* n : {"node.a", "node.b"}) {
        const p2p_peer_record r = presence(n, (std::string("endpoint.") + n).c_str());
        post(0x1901, r);
        post(0x1905, r);
    }
    post(0x1901, presence("node.c", "endpoint.c"));  // never announced: goes silently
    EXPECT_EQ(codes(settle()), (codes_t{0x8100, 0x8103, 0x8100, 0x8103}));
    deam_peer_registry_withdraw_all(deam_peer_registry_current.load());
    EXPECT_EQ(codes(settle()), (codes_t{0x8104, 0x8101, 0x8104, 0x8101}));
    EXPECT_EQ(deam_peer_registry_count(deam_peer_registry_current.load()), 0u);
}

// An announcement handled while the node goes offline: the withdrawal
// comes between the announcement's look-up of its peer and its posting.
// The application must not see the node announced after its withdrawal.
TEST_F(peer_registry, AnAnnouncementMetByGoingOfflinePostsNothingAfterTheWithdrawal)
{
    const p2p_peer_record a = presence("node.a", "endpoint.a1");
    post(0x1901, a);
    EXPECT_EQ(codes(settle()), codes_t{});
    static int pauses;
    pauses = 0;
    deam_peer_registry_announce_pause = [](deam_peer_registry* registry) {
        ++pauses;
        deam_peer_registry_withdraw_all(registry);
    };
    deam_peer_registry_handle(deam_peer_registry_current.load(), 0x1905, &a, sizeof a);
    deam_peer_registry_announce_pause = nullptr;
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(codes(settle()), codes_t{}) << "never announced, so nothing to withdraw either";
    EXPECT_EQ(deam_peer_registry_count(deam_peer_registry_current.load()), 0u);

    // An announced node whose endpoint is announced again as it goes
    // offline: its withdrawal is the last word.
    post(0x1901, a);
    post(0x1905, a);
    EXPECT_EQ(codes(settle()), (codes_t{0x8100, 0x8103}));
    deam_peer_registry_announce_pause = [](deam_peer_registry* registry) {
        deam_peer_registry_withdraw_all(registry);
    };
    deam_peer_registry_handle(deam_peer_registry_current.load(), 0x1905, &a, sizeof a);
    deam_peer_registry_announce_pause = nullptr;
    EXPECT_EQ(codes(settle()), (codes_t{0x8104, 0x8101}));

    // The node coming back is a new peer, announced as usual.
    post(0x1901, a);
    post(0x1905, a);
    EXPECT_EQ(codes(settle()), (codes_t{0x8100, 0x8103}));
}

// A listed peer holds the pin of its instance id in the context's table:
// however many fresh ids come, its key stays the one it was met with until
// it is withdrawn; then its id ages as any other.
TEST_F(peer_registry, AListedPeersPinOutlastsAnyFloodUntilItIsWithdrawn)
{
    deam_context* context = deam_context_current.load();
    netstream_identity_pins* pins = context->pins;
    deam_peer_registry_destroy();
    const netxid self = named("local.node");
    ASSERT_EQ(deam_peer_registry_create(&self, pins), netresult_ok);
    const p2p_peer_record a = presence("node.a", "endpoint.a1");
    uint8_t met[32], other[32];
    std::memset(met, 0xA1, sizeof met);
    std::memset(other, 0xB2, sizeof other);
    // Its hello pinned the key it was met with.
    ASSERT_EQ(netstream_identity_pins_check(pins, &a.instance_id, met, a.address), netresult_ok);
    post(0x1901, a);
    post(0x1905, a);
    ASSERT_EQ(codes(settle()), (codes_t{0x8100, 0x8103}));
    // Fresh ids, each from an address of its own: more than the table holds.
    uint32_t fresh = 0;
    const auto flood = [&] {
        for (uint64_t n = 0; n <= NETSTREAM_PINS_MAX; ++n, ++fresh) {
            netxid id{};
            std::memcpy(id.raw, &fresh, sizeof fresh);
            id.raw[31] = 0x3C;
            netxid_normalize(&id);
            ASSERT_EQ(netstream_identity_pins_check(pins, &id, other, 0x0A000000 + fresh), netresult_ok);
        }
    };
    flood();
    EXPECT_EQ(netstream_identity_pins_check(pins, &a.instance_id, other, a.address), netresult_refused);

    post(0x1902, a);
    ASSERT_EQ(codes(settle()), (codes_t{0x8104, 0x8101}));
    // The withdrawn peer lets go of the pin when its item is freed.
    deam_peer_registry* registry = deam_peer_registry_current.load();
    nettable_wait_readers(registry->peers);
    while (nettable_collect(registry->peers))
        nettable_wait_readers(registry->peers);
    flood();
    EXPECT_EQ(netstream_identity_pins_check(pins, &a.instance_id, other, a.address), netresult_ok) << "forgotten";
}

} // namespace
