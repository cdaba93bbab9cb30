// labels: threaded
// The presence service without a network: a service over a core that is
// created but never started, one peer item made from a peer-up report, and
// service messages and commands handed to it directly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "deam_host.h"
#include "deam_network_host.h"
#include "net/node_service.h"
#include "net/stream_api.h"
#include "net/svc_message.h"
#include "node_fixture.h"
#include "runtime/netqueue.h"
#include "runtime/nettable.h"
#include "test_support.h"

namespace {

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

class node_service : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(deam_start(), netresult_ok);
        const char* online = "status.online.value";
        ASSERT_EQ(deam_attribute_set(node_status_field, online, std::strlen(online)), 0);
        ASSERT_EQ(deam_attributes_seal(), 0);
        p2p_node_service_config c{};
        c.node = node_fixture::config(nullptr, node_fixture::GROUP_FLAGS);
        c.node.on_interface = nullptr;
        c.node.on_peer = nullptr;
        c.node.on_data = nullptr;
        std::memset(c.node.node_id.raw, 0x21, 8);
        netxid_normalize(&c.node.node_id);
        deam_attach_node_service(&c);
        service_ = p2p_node_service_create(&c);
        ASSERT_NE(service_, nullptr);
        endpoint_ = named("endpoint.of.the.peer");
        report_peer(endpoint_, netstream_peer_up);
        ASSERT_EQ(nettable_count(service_->peers), 1u);
    }
    void report_peer(const netxid& endpoint, int32_t what)
    {
        netstream_peer_state state{};
        state.state = what;
        netstream_peer_report r{};
        r.endpoint_id = endpoint;
        r.state = &state;
        r.context[0] = service_;
        p2p_node_on_peer_state(&r, nullptr);
    }
    void TearDown() override
    {
        p2p_node_service_destroy(&service_);
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
    }
    void deliver(const std::vector<uint8_t>& m) { deliver_to(endpoint_, m); }
    void deliver_to(const netxid& endpoint, const std::vector<uint8_t>& m)
    {
        netstream_data_report r{};
        r.endpoint_id = endpoint;
        r.name = named(NETSTREAM_SERVICE_STREAM);
        r.data = m.data();
        r.length = m.size();
        r.context[0] = service_;
        p2p_svc_on_message(&r, nullptr);
    }
    static std::vector<uint8_t> field(const std::string& name, uint64_t length, uint8_t fill)
    {
        std::vector<uint8_t> m(p2p_svc_field_size(length));
        const netxid n = named(name.c_str());
        std::vector<uint8_t> value(length, fill);
        p2p_svc_encode_field(m.data(), n.raw, value.data(), length);
        return m;
    }
    // The queued fields of the peer: name and value size, in order.
    std::vector<std::pair<std::string, size_t>> queued() { return queued_of(endpoint_); }
    std::vector<std::pair<std::string, size_t>> queued_of(const netxid& endpoint, int32_t* flags = nullptr)
    {
        std::vector<std::pair<std::string, size_t>> out;
        nettable_item* item = nettable_find_live(service_->peers, endpoint.raw);
        if (!item)
            return out;
        auto* p = reinterpret_cast<p2p_node_peer*>(reinterpret_cast<uint8_t*>(item) + sizeof(nettable_item));
        {
            std::lock_guard<std::mutex> hold(p->in_lock);
            for (const p2p_node_field& f : p->in)
                out.emplace_back(f.name.printable, f.value.size());
        }
        if (flags)
            *flags = p->flags.load();
        nettable_release_reader(service_->peers);
        return out;
    }
    static std::vector<uint8_t> marker(uint32_t code)
    {
        std::vector<uint8_t> m(P2P_SVC_MARKER_SIZE);
        p2p_svc_encode_marker(m.data(), code);
        return m;
    }
    p2p_node_service* service_ = nullptr;
    netxid endpoint_{};
};

TEST_F(node_service, ANewerValueReplacesTheQueuedOneOfItsName)
{
    deliver(field("node.name.field", 10, 'a'));
    deliver(field("node.avatar.field", 131072, 'b'));
    deliver(field("node.name.field", 20, 'c'));
    deliver(field("node.status.field", 257, 'd'));   // over its limit: dropped
    using Q = std::vector<std::pair<std::string, size_t>>;
    EXPECT_EQ(queued(), (Q{{"node.name.field", 20}, {"node.avatar.field", 131072}}));
}

TEST_F(node_service, APeerCannotQueueFieldsBeyondTheBounds)
{
    for (uint64_t i = 0; i < P2P_PEER_FIELD_COUNT_MAX + 10; ++i)
        deliver(field("field." + std::to_string(i), 1, 'x'));
    EXPECT_EQ(queued().size(), P2P_PEER_FIELD_COUNT_MAX);
    EXPECT_EQ(service_->fields_dropped.load(), 10u);
}

// The core may hand over a session's service messages before its peer-up:
// they wait for it, so the peer still completes; a session gone before its
// peer-up leaves nothing behind for a later one under that key.
TEST_F(node_service, ServiceMessagesBeforeThePeerUpAreKeptForIt)
{
    using Q = std::vector<std::pair<std::string, size_t>>;
    const netxid early = named("endpoint.heard.early");
    deliver_to(early, field("node.name.field", 7, 'n'));
    deliver_to(early, marker(p2p_svc_fields_complete));
    deliver_to(early, marker(p2p_svc_announced));
    report_peer(early, netstream_peer_up);
    int32_t flags = 0;
    EXPECT_EQ(queued_of(early, &flags), (Q{{"node.name.field", 7}}));
    EXPECT_EQ(flags & (P2P_PEER_FIELDS_COMPLETE | P2P_PEER_ANNOUNCED_US),
              P2P_PEER_FIELDS_COMPLETE | P2P_PEER_ANNOUNCED_US);

    const netxid gone = named("endpoint.gone.early");
    deliver_to(gone, marker(p2p_svc_fields_complete));
    report_peer(gone, netstream_peer_gone);
    report_peer(gone, netstream_peer_up);
    flags = 0;
    EXPECT_EQ(queued_of(gone, &flags), Q{});
    EXPECT_EQ(flags & P2P_PEER_FIELDS_COMPLETE, 0);
}

// Kept messages are bounded: per session as a peer's fields, and in the
// number of sessions (the oldest session's go first).
TEST_F(node_service, MessagesKeptBeforeThePeerUpAreBounded)
{
    const netxid flood = named("endpoint.flooding");
    for (uint64_t i = 0; i < P2P_PEER_FIELD_COUNT_MAX + 12; ++i)
        deliver_to(flood, field("field." + std::to_string(i), 1, 'x'));
    EXPECT_EQ(service_->fields_dropped.load(), 10u);
    for (uint64_t i = 0; i < P2P_EARLY_SESSIONS_MAX; ++i)
        deliver_to(named(("endpoint.early." + std::to_string(i)).c_str()), marker(p2p_svc_fields_complete));
    report_peer(flood, netstream_peer_up);
    EXPECT_EQ(queued_of(flood), (std::vector<std::pair<std::string, size_t>>{})) << "the oldest session's went";
    const netxid last = named(("endpoint.early." + std::to_string(P2P_EARLY_SESSIONS_MAX - 1)).c_str());
    report_peer(last, netstream_peer_up);
    int32_t flags = 0;
    queued_of(last, &flags);
    EXPECT_EQ(flags & P2P_PEER_FIELDS_COMPLETE, P2P_PEER_FIELDS_COMPLETE);
}

TEST_F(node_service, AStatusCommandWithAnUnknownValueQueuesNoStatus)
{
    const uint64_t before = netqueue_count(service_->status_requests);
    const char* value = "status.sleeping.value";
    std::vector<uint8_t> payload(sizeof(p2p_node_field_event) + std::strlen(value));
    p2p_node_field_event head{};
    head.name = named(node_status_field);
    head.length = std::strlen(value);
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, value, head.length);
    EXPECT_EQ(p2p_node_command_run(service_, 0x3900, payload.data(), payload.size()), netresult_refused);
    EXPECT_EQ(netqueue_count(service_->status_requests), before);

    const char* busy = "status.busy.value";
    head.length = std::strlen(busy);
    payload.resize(sizeof head + head.length);
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, busy, head.length);
    EXPECT_EQ(p2p_node_command_run(service_, 0x3900, payload.data(), payload.size()), netresult_ok);
    EXPECT_EQ(netqueue_count(service_->status_requests), before + 1);
}

// A change recorded while a pass runs over no peers waits for the next pass
// instead of being overwritten by the pass's count of zero peers.
TEST_F(node_service, AChangeRecordedDuringAPassWithoutPeersIsKept)
{
    nettable_remove(service_->peers, endpoint_.raw);
    ASSERT_EQ(nettable_count(service_->peers), 0u);
    // The pass reads the clock as it starts; the hook records a change there,
    // as another thread reporting a peer would.
    struct probe {
        p2p_node_service* service;
        int calls;
    } p{service_, 0};
    p2p_node_service_set_clock(
        [](void* context) -> uint64_t {
            auto* q = static_cast<probe*>(context);
            if (q->calls++ == 0)
                q->service->changes.fetch_add(1);
            return 1000;
        },
        &p);
    service_->changes.store(1);
    p2p_node_run_pass(service_);
    p2p_node_service_set_clock(nullptr, nullptr);
    EXPECT_EQ(p.calls, 1) << "the pass ran";
    EXPECT_EQ(service_->changes.load(), 1) << "the change made during the pass is still recorded";
    p2p_node_run_pass(service_);
    EXPECT_EQ(service_->changes.load(), 0) << "the next pass took it";
}

// A peer waits for no presence run once it can move on: a peer whose
// fields become complete is announced, and its announcement of this node
// handed on, by passes made at once, in either order of the two markers.
// The presence task's runs are put an hour away, so only those passes can
// do it.
class node_service_prompt : public node_service,
                            public ::testing::WithParamInterface<std::vector<uint32_t>> {};

TEST_P(node_service_prompt, APeerThatCanMoveOnIsPassedWithoutWaitingForThePresenceTask)
{
    service_->config.timing.pass_min_ms = 3600 * 1000;
    ASSERT_EQ(p2p_node_go_online(service_), netresult_ok);
    service_->task_state.store(3);   // as the first run leaves it, listeners registered
    int32_t flags = 0;
    deliver(field("node.name.field", 10, 'a'));
    for (uint32_t code : GetParam())
        deliver(marker(code));
    EXPECT_TRUE(eventually([&] {
        queued_of(endpoint_, &flags);
        return (flags & (P2P_PEER_ANNOUNCED | P2P_PEER_ANNOUNCED_US)) == P2P_PEER_ANNOUNCED;
    })) << "announced, and its announcement of us handed on; flags " << flags;
    EXPECT_TRUE(queued().empty()) << "the announcement handed the peer's fields on";
}

INSTANTIATE_TEST_SUITE_P(markers, node_service_prompt,
                         ::testing::Values(std::vector<uint32_t>{p2p_svc_fields_complete, p2p_svc_announced},
                                           std::vector<uint32_t>{p2p_svc_announced, p2p_svc_fields_complete}),
                         [](const auto& info) { return info.index == 0 ? "complete_first" : "announced_first"; });

} // namespace
