// labels: threaded network
// Service control in one rig namespace: the states 0 -> 2 -> 3 -> 1 -> 0,
// what each start makes and keeps, and every refusal. The test thread and
// every thread of the core live in the namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "deam_host.h"
#include "deam_peer_registry.h"
#include "deam_service_control.h"
#include "delivery_send.h"
#include "local_media_settings.h"
#include "node_fixture.h"
#include "rig/netns_rig.h"
#include "runtime/netcallback.h"
#include "runtime/nettopic.h"
#include "services_fixture.h"

namespace {

// Takes one context through start, online, offline and stop, by direct calls and by commands
// posted on its topic, and checks after each step the state and which of the global services,
// settings, registry and key exist. Each test enters a network namespace and makes a host and
// context of its own. A subscriber on the event topic counts presence services, and fake engine
// functions note their calls in globals. Events arrive asynchronously, so a test must settle them
// before it reads the count.
std::atomic<int> node_modes{0};   // 0x1900 events seen: each presence service made posts one

// Runs as a topic callback while the test thread reads the count, hence the atomic. Other event
// types pass uncounted, including the 0x7FFF marker that settle_events() posts.
int count_modes(const netqueue_entry* m, void**)
{
    if (m->type == 0x1900)
        node_modes.fetch_add(1);
    return 0;
}

std::vector<uint8_t> engine_seen;
int engine_starts = 0;
int engine_stops = 0;

// Copies the bytes of the record, so the test can compare them after the start has returned
// without holding on to the pointer. The 0 it returns lets the start go on.
int32_t fake_engine_start(const engine_config* c)
{
    const auto* b = reinterpret_cast<const uint8_t*>(c);
    engine_seen.assign(b, b + sizeof *c);
    ++engine_starts;
    return 0;
}

void fake_engine_stop() { ++engine_stops; }

// Set-up goes from the outside in: namespace, host, context, then subscription. Teardown takes the
// context and host down first and leaves the namespace last. The rig is shared by the whole suite.
class service_control : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without root no rig is made and rig_ stays null, which is why SetUp() tests for root and
        // for the pointer before it uses the rig.
        if (!netrig::is_root())
            return;
        rig_ = new netrig::Rig(1);
        if (rig_->ok())
            node_fixture::links_up(*rig_);
    }
    static void TearDownTestSuite()
    {
        delete rig_;
        rig_ = nullptr;
    }
    void SetUp() override
    {
        NETRIG_REQUIRE_ROOT();
        ASSERT_TRUE(rig_ && rig_->ok()) << (rig_ ? rig_->error() : "no rig");
        // Must come before deam_start(): a new thread inherits the network namespace of the thread
        // that creates it, so threads started earlier would live outside the rig.
        inside_ = std::make_unique<netrig::InNetns>(rig_->node(0).ns);
        ASSERT_TRUE(inside_->ok());
        ASSERT_EQ(deam_start(), netresult_ok);
        ASSERT_EQ(deam_context_create(), netresult_ok);
        context_ = deam_context_current.load();
        netcallback_spec spec = netcallback_make<nettopic_callback>(count_modes, nullptr);
        // Subscribed before any services start, so that the first 0x1900 event is counted too.
        ASSERT_NE(nettopic_subscribe(&context_->event_topic, &spec), 0u);
        // These globals outlive a test, so what an earlier one left must be cleared.
        node_modes.store(0);
        engine_starts = engine_stops = 0;
    }
    void TearDown() override
    {
        // Tests may end with services still running. Destroying the context has to take those down
        // as well, along with the host, which the null checks below confirm.
        deam_context_destroy(&context_);
        EXPECT_EQ(deam_host_current.load(), nullptr);
        EXPECT_EQ(deam_network_services_current.load(), nullptr);
        EXPECT_EQ(local_media_settings_current.load(), nullptr);
        EXPECT_EQ(deam_peer_registry_current.load(), nullptr);
        // Cleared only after the context is gone, so the engine functions of a test are still set
        // during the teardown. The next test then begins without any.
        deam_set_engine_ops(nullptr);
        inside_.reset();
    }
    // Refills the attributes before every start, since a start refuses a list that is not sealed.
    // A test that needs an unsealed list has to call deam_start_services() itself.
    int32_t start(const deam_services_config& r)
    {
        EXPECT_EQ(services_fixture::refill_attributes(r), 0);
        return deam_start_services(context_, &r);
    }
    // Posts a service control command and waits until it was handled.
    void command(uint32_t code, const void* payload = nullptr, uint64_t length = 0)
    {
        // Waiting for the sequence number shows only that the command was handled, not that it
        // succeeded, so callers check the state afterwards. A number of 0 means nothing was posted
        // and there is nothing to wait for.
        const uint64_t seq = deam_post_command(code, payload, length);
        ASSERT_NE(seq, 0u);
        ASSERT_EQ(nettopic_wait_delivered(&context_->command_topic, seq), netresult_ok);
    }
    // Every event posted so far has been delivered.
    void settle_events()
    {
        // The marker is posted behind the earlier events, so once it has been delivered they have
        // been too.
        const uint64_t seq = deam_post_event(0x7FFF, nullptr, 0);
        ASSERT_EQ(nettopic_wait_delivered(&context_->event_topic, seq), netresult_ok);
    }
    int32_t state() const { return context_->state.load(); }

    static netrig::Rig* rig_;
    std::unique_ptr<netrig::InNetns> inside_;
    deam_context* context_ = nullptr;
};

netrig::Rig* service_control::rig_ = nullptr;

TEST_F(service_control, StartsByServiceFlagsAndRefusesTheStreamsItHasNoServiceFor)
{
    // Only 0xA, that is 0x2 and 0x8 together, brings the binding service and with it the delivery
    // services. Role bit 1 asks for send and bit 2 for recv: flags 0xA with roles 2 give recv and
    // no send. With 0x8 or 0x2 alone, roles 3 are ignored and the start still succeeds. The rows
    // with 0x1 or 0x4 set are refused, even 0xF, which contains 0xA.
    const struct {
        uint32_t flags;
        int32_t roles;
        bool started, bind, recv, send;
    } cases[] = {
        {0xA, 3, true, true, true, true},    {0xA, 2, true, true, true, false}, {0xA, 1, true, true, false, true},
        {0xA, 0, true, true, false, false},  {0x8, 3, true, false, false, false}, {0x2, 3, true, false, false, false},
        {0x0, 0, true, false, false, false}, {0x1, 0, false, false, false, false}, {0x4, 0, false, false, false, false},
        {0xF, 3, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "service flags 0x" << std::hex << c.flags << ", delivery roles " << c.roles);
        // Each row counts from zero, so the one event expected below belongs to its own start.
        node_modes.store(0);
        deam_services_config r = services_fixture::record(c.flags);
        r.delivery_roles = c.roles;
        EXPECT_EQ(start(r), c.started ? netresult_ok : netresult_failed);
        EXPECT_EQ(state(), c.started ? deam_services_started : deam_services_stopped);
        settle_events();
        EXPECT_EQ(node_modes.load(), 1) << "the presence service was made (and, refused, destroyed again)";
        deam_network_services* services = deam_network_services_current.load();
        EXPECT_EQ(services != nullptr, c.started);
        if (services) {
            EXPECT_NE(services->node, nullptr);
            EXPECT_EQ(services->bind != nullptr, c.bind) << "the binding service needs 0x2 and 0x8";
            EXPECT_EQ(services->recv != nullptr, c.recv);
            EXPECT_EQ(services->send != nullptr, c.send);
        }
        EXPECT_EQ(local_media_settings_current.load() != nullptr, c.started) << "undone on failure";
        // After a refused start there is nothing to stop, and the result is netresult_no rather
        // than netresult_failed.
        EXPECT_EQ(deam_stop_services(context_), c.started ? netresult_ok : netresult_no);
        EXPECT_EQ(state(), deam_services_stopped);
    }
}

TEST_F(service_control, DeliveryRolesStartTheDeliveryServicesWithTheNetwork)
{
    const struct {
        int32_t roles;
        bool send, recv;
    } cases[] = {{0x3, true, true}, {0x2, false, true}, {0x1, true, false}};
    // Each round stops what it started, so the next finds the scheduler names free again.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "delivery roles " << c.roles);
        deam_services_config r = services_fixture::record(0xA);
        r.delivery_roles = c.roles;
        ASSERT_EQ(start(r), netresult_ok);
        deam_network_services* services = deam_network_services_current.load();
        ASSERT_NE(services, nullptr);
        EXPECT_EQ(services->send != nullptr, c.send);
        EXPECT_EQ(services->recv != nullptr, c.recv);
        EXPECT_EQ(deam_stop_services(context_), netresult_ok);
        EXPECT_EQ(deam_network_services_current.load(), nullptr);
    }
    // A second copy of a delivery service cannot be made while one runs: its
    // scheduler name is taken, and the start undoes everything.
    deam_services_config r = services_fixture::record(0xA);
    r.delivery_roles = 0x1;
    netxid taken{};
    netxid_from_str(&taken, DELIVERY_SEND_SCHEDULER);
    // The test takes the scheduler name itself, which stands in for a running send service. Role 1
    // asks for just that service, so its creation is what fails.
    ASSERT_EQ(netsched_create(&taken), 0);
    EXPECT_EQ(start(r), netresult_failed);
    EXPECT_EQ(deam_network_services_current.load(), nullptr);
    // Gives the name back, or later starts with the send role in this process would fail as well.
    netsched_destroy(&taken);
}

TEST_F(service_control, TheSameIdentityKeepsKeyAndRegistryANewOneReplacesBoth)
{
    // The public half of a key: a freed key's address may come back.
    const auto der_of = [](const EVP_PKEY* key) {
        // The buffer is cut to the length written, so comparing two vectors compares just the
        // encoded keys.
        std::vector<uint8_t> der(512);
        size_t n = 0;
        EXPECT_EQ(netcrypto_rsa_public_der(key, der.data(), der.size(), &n), netresult_ok);
        der.resize(n);
        return der;
    };
    deam_services_config r = services_fixture::record(0x8);
    ASSERT_EQ(start(r), netresult_ok);
    ASSERT_NE(context_->node_key, nullptr);
    // Taken as bytes now, because the key object may be replaced by a later start.
    const std::vector<uint8_t> key = der_of(context_->node_key);
    ASSERT_NE(deam_peer_registry_current.load(), nullptr);
    // A peer the registry knows tells the kept registry from a new one.
    p2p_peer_record peer{};
    netxid_from_str(&peer.node_id, "a.peer");
    netxid_from_str(&peer.endpoint_id, "a.peer.endpoint");
    // Hands the event straight to the registry without going through the topic, so the peer is
    // listed when the call returns and no settling is needed.
    deam_peer_registry_handle(deam_peer_registry_current.load(), 0x1901, &peer, sizeof peer);
    deam_network_services* services = deam_network_services_current.load();
    EXPECT_EQ(start(r), netresult_ok) << "a second start does nothing";
    // Comparing addresses is enough here: the first services were not stopped in between, so a new
    // object could not have taken their place.
    EXPECT_EQ(deam_network_services_current.load(), services);
    EXPECT_EQ(state(), deam_services_started);

    ASSERT_EQ(deam_stop_services(context_), netresult_ok);
    ASSERT_EQ(start(r), netresult_ok);
    EXPECT_EQ(der_of(context_->node_key), key);
    EXPECT_EQ(deam_peer_registry_count(deam_peer_registry_current.load()), 1u) << "the same registry";
    // The services use the very key object of the context and not a copy, so the context must keep
    // it for as long as they run.
    EXPECT_EQ(deam_network_services_current.load()->config.node_key, context_->node_key);

    ASSERT_EQ(deam_stop_services(context_), netresult_ok);
    // Only the identity changes; the rest of the record stays, so the new key and the empty
    // registry can be put down to it.
    netcrypto_random_bytes(r.node.node_identity.raw, NETXID_SIZE);
    ASSERT_EQ(start(r), netresult_ok);
    EXPECT_NE(der_of(context_->node_key), key);
    EXPECT_EQ(deam_peer_registry_count(deam_peer_registry_current.load()), 0u) << "a new registry";
    EXPECT_EQ(std::memcmp(deam_peer_registry_current.load()->identity.raw, r.node.node_identity.raw, 32), 0);

    // A start with a new identity that fails after the renewal: the retry
    // with that identity runs with a key and a registry of its own.
    ASSERT_EQ(deam_stop_services(context_), netresult_ok);
    netcrypto_random_bytes(r.node.node_identity.raw, NETXID_SIZE);
    // Flags 0x1 are refused, but only after the identity has been dealt with. The retry differs
    // from this start in its flags alone, so it meets whatever the failed one left behind.
    r.service_flags = 0x1;
    EXPECT_EQ(start(r), netresult_failed);
    r.service_flags = 0x8;
    ASSERT_EQ(start(r), netresult_ok);
    ASSERT_NE(context_->node_key, nullptr);
    EXPECT_EQ(deam_network_services_current.load()->config.node_key, context_->node_key);
    ASSERT_NE(deam_peer_registry_current.load(), nullptr);
    EXPECT_EQ(std::memcmp(deam_peer_registry_current.load()->identity.raw, r.node.node_identity.raw, 32), 0);
}

TEST_F(service_control, AnAllZeroIdentityOrAShortPayloadChangesNothing)
{
    const deam_services_config good = services_fixture::record(0x8);
    // A good start comes first so that the context holds a record which the refused ones could
    // overwrite.
    ASSERT_EQ(start(good), netresult_ok);
    ASSERT_EQ(deam_stop_services(context_), netresult_ok);
    settle_events();
    // The count is taken after settling; an event of the first start that came late would
    // otherwise look like a new presence service.
    const int modes = node_modes.load();
    deam_services_config zero = services_fixture::record(0x8);
    std::memset(&zero.node.node_identity, 0, sizeof zero.node.node_identity);
    EXPECT_EQ(start(zero), netresult_failed);
    EXPECT_EQ(std::memcmp(&context_->record, &good, sizeof good), 0) << "the stored record stays";
    // One byte short of a full record. The command is still delivered, so only the unchanged count
    // and state show that it was turned down.
    command(deam_control_start, &good, sizeof good - 1);
    settle_events();
    EXPECT_EQ(node_modes.load(), modes) << "no presence service was made";
    EXPECT_EQ(local_media_settings_current.load(), nullptr);
    EXPECT_EQ(state(), deam_services_stopped);
}

TEST_F(service_control, TheCycleThroughEveryStateAndTheCommandsOutsideTheirStates)
{
    const deam_services_config r = services_fixture::record(0x8);
    // A posted start does not pass through start(), so the attributes are refilled by hand.
    EXPECT_EQ(services_fixture::refill_attributes(r), 0);
    command(deam_control_online);
    EXPECT_EQ(state(), deam_services_stopped) << "0xA002 in state 0";
    command(deam_control_start, &r, sizeof r);
    EXPECT_EQ(state(), deam_services_started);
    // In state 2 the services have never been online, so there is nothing to take offline. The
    // direct call reports this as netresult_failed, while the _sync forms below return 0 for
    // failure and nonzero for success.
    EXPECT_EQ(deam_go_offline(context_), netresult_failed) << "0xA003 in state 2";
    command(deam_control_online);
    EXPECT_EQ(state(), deam_services_online);
    command(deam_control_online);
    EXPECT_EQ(state(), deam_services_online) << "0xA002 in state 3";
    // What a start does depends on the state: it is refused in 3, does nothing in 2, and in 1
    // stops the services before starting them again.
    EXPECT_EQ(deam_start_services(context_, &r), netresult_failed) << "0xA001 in state 3";
    EXPECT_EQ(deam_stop_services_sync(), 0u) << "0xA000 in state 3 fails";
    EXPECT_EQ(state(), deam_services_online);
    // Going offline is the only way out of state 3 here; the stop that failed above succeeds once
    // state 1 is reached.
    EXPECT_NE(deam_go_offline_sync(), 0u);
    EXPECT_EQ(state(), deam_services_offline);
    command(deam_control_online);
    EXPECT_EQ(state(), deam_services_offline) << "0xA002 in state 1";
    EXPECT_NE(deam_stop_services_sync(), 0u);
    EXPECT_EQ(state(), deam_services_stopped);
    EXPECT_EQ(deam_network_services_current.load(), nullptr);
    EXPECT_EQ(local_media_settings_current.load(), nullptr);
    EXPECT_NE(deam_peer_registry_current.load(), nullptr) << "the registry lives across starts";
    EXPECT_NE(context_->node_key, nullptr);
}

TEST_F(service_control, OfflineServicesRestartAndAStartThatNeverWentOnlineStops)
{
    const deam_services_config r = services_fixture::record(0x8);
    ASSERT_EQ(start(r), netresult_ok);
    command(deam_control_online);
    ASSERT_NE(deam_go_offline_sync(), 0u);
    // No stop is called first: the start itself has to clear away the offline services, or it
    // would meet the old ones still in place.
    EXPECT_EQ(start(r), netresult_ok) << "0xA001 in state 1 stops, then starts";
    EXPECT_EQ(state(), deam_services_started);
    EXPECT_NE(deam_stop_services_sync(), 0u) << "stopped from state 2";
    EXPECT_EQ(state(), deam_services_stopped);
    ASSERT_EQ(start(r), netresult_ok);
    // The teardown in state 2 stops what runs before key, registry and host go.
}

TEST_F(service_control, TheMediaRoleStartsTheEngineWithItsRecord)
{
    deam_services_config r = services_fixture::record(0x8);
    r.media_role = 1;
    // Without engine functions the media role cannot be met, so the whole start fails, and the
    // local media settings are gone again afterwards.
    EXPECT_EQ(start(r), netresult_failed) << "no engine to start";
    EXPECT_EQ(local_media_settings_current.load(), nullptr);
    const deam_engine_ops ops{fake_engine_start, fake_engine_stop, nullptr};
    deam_set_engine_ops(&ops);
    ASSERT_EQ(start(r), netresult_ok);
    EXPECT_EQ(engine_starts, 1);
    engine_config expected;
    // Built from the same record by the function that makes engine records, so the comparison
    // covers every byte the fake received.
    deam_engine_config_build(&expected, &r);
    ASSERT_EQ(engine_seen.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(engine_seen.data(), &expected, sizeof expected), 0);
    ASSERT_EQ(deam_stop_services(context_), netresult_ok);
    EXPECT_GE(engine_stops, 1);
    // A network start that fails stops the engine again.
    r.service_flags = 0x1;
    // The stop above is only known to have called the engine at least once, so the exact count is
    // checked against this baseline.
    const int stops = engine_stops;
    EXPECT_EQ(start(r), netresult_failed);
    EXPECT_EQ(engine_stops, stops + 1);
}

TEST_F(service_control, NodeFlagsWithoutAModeAnAllZeroUserOrAnOpenListRefuseTheStart)
{
    deam_services_config r = services_fixture::record(0x8);
    r.node_flags = 0x01;  // no bit of 0x0C after translation
    EXPECT_EQ(start(r), netresult_failed);
    std::memset(&r.node.user_id, 0, sizeof r.node.user_id);
    r.node_flags = 0x17;
    EXPECT_EQ(start(r), netresult_failed);
    // One check serves both refusals above: neither may leave the state changed or a service
    // behind.
    EXPECT_EQ(state(), deam_services_stopped);
    EXPECT_EQ(deam_network_services_current.load(), nullptr);
    EXPECT_EQ(local_media_settings_current.load(), nullptr);
    // Builds the record anew, because the zeroed user id would otherwise refuse the start before
    // the attribute list mattered.
    r = services_fixture::record(0x8);
    ASSERT_EQ(services_fixture::refill_attributes(r), 0);
    // Opens the list after it has been refilled. The next start must be the direct call, since
    // start() would refill the list and hide the case.
    deam_host_current.load()->sealed.store(0);
    EXPECT_EQ(deam_start_services(context_, &r), netresult_failed) << "an attribute list that is not sealed";
    // Passes through start() again, whose refill leaves the list sealed, so the earlier refusals
    // are shown to have no lasting effect.
    EXPECT_EQ(start(r), netresult_ok) << "a good record starts after the refusals";
}

} // namespace
