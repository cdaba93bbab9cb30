// labels: threaded network
// The stream core on its own: creation limits, controls, the interface
// table, core events from the node, listener ids and removal, and how the
// acceptors' answers merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "manager_fixture.h"
#include "net/channel_reliable.h"
#include "net/held.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/netstep.h"
#include "test_support.h"

namespace {

using corefix::Recorder;

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

class stream_core : public ::testing::Test {
protected:
    void TearDown() override
    {
        recorder_.remove_all();
        if (netstream_core_handle.load())
            EXPECT_EQ(netstream_core_destroy_wait(), netresult_ok);
        EXPECT_EQ(netstream_core_handle.load(), 0u);
    }
    netstream_node_config plain_config()
    {
        netstream_node_config c = node_fixture::config(nullptr, node_fixture::GROUP_FLAGS);
        c.on_interface = nullptr;
        c.on_peer = nullptr;
        c.on_data = nullptr;
        return c;
    }
    int32_t create_plain()
    {
        const netstream_node_config c = plain_config();
        return netstream_core_create(&c);
    }
    static int pool_exists(const char* name)
    {
        const netxid n = named(name);
        return netpool_exists(&n);
    }
    Recorder recorder_;
};

TEST_F(stream_core, CreationRefusesASecondCoreAndPoolsBelow2048)
{
    netstream_node_config c = plain_config();
    c.receive_pool_size = 2047;
    EXPECT_EQ(netstream_core_create(&c), netresult_bad_argument);
    c.receive_pool_size = 0;
    c.send_pool_size = 1;
    EXPECT_EQ(netstream_core_create(&c), netresult_bad_argument);
    EXPECT_EQ(netstream_core_handle.load(), 0u);

    c.send_pool_size = 0;
    c.receive_pool_size = 2048;
    ASSERT_EQ(netstream_core_create(&c), netresult_ok);
    const uint64_t first = netstream_core_handle.load();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(pool_exists(NETSTREAM_RELIABLE_RECV_POOL), 1);
    EXPECT_EQ(pool_exists(NETSTREAM_RELIABLE_SEND_POOL), 0) << "size 0 makes no pool";
    EXPECT_EQ(netstream_core_create(&c), netresult_refused);
    EXPECT_EQ(netstream_core_handle.load(), first) << "the first core stays";

    EXPECT_EQ(netstream_control(netstream_control_restart), netresult_unsupported);
    EXPECT_EQ(netstream_control(3), netresult_bad_argument);

    EXPECT_EQ(netstream_core_destroy_wait(), netresult_ok);
    EXPECT_EQ(netstream_control(netstream_control_stop), netresult_refused);
    EXPECT_EQ(pool_exists(NETSTREAM_RELIABLE_RECV_POOL), 0);
    EXPECT_EQ(pool_exists(NETSTREAM_CORE_POOL), 0);
}

TEST_F(stream_core, InterfaceRemovalCompactsTheTableInOrder)
{
    netstream_node_config c = plain_config();
    for (int i = 0; i < 3; ++i)
        std::snprintf(c.adapters[i].id, sizeof c.adapters[i].id, "%032X", 0xA0 + i);
    ASSERT_EQ(netstream_core_create(&c), netresult_ok);
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    char second[40];
    std::snprintf(second, sizeof second, "%032X", 0xA1);
    EXPECT_EQ(netstream_iface_remove(core, "NOSUCHADAPTER"), netresult_failed);
    EXPECT_EQ(netstream_iface_remove(core, second), netresult_ok);
    nethost_adapter table[NETSTREAM_CORE_IFACES];
    netstream_iface_copy(core, table);
    char expect[40];
    std::snprintf(expect, sizeof expect, "%032X", 0xA0);
    EXPECT_STREQ(table[0].id, expect);
    std::snprintf(expect, sizeof expect, "%032X", 0xA2);
    EXPECT_STREQ(table[1].id, expect) << "the third record moves into the second slot";
    EXPECT_EQ(table[2].id[0], '\0');
    EXPECT_EQ(netstream_iface_remove(core, second), netresult_failed) << "gone already";
    netstream_core_release(core);
}

TEST_F(stream_core, StartStopStartAndTheNodesInterfaceEvents)
{
    NODE_RIG(rig, 1);
    node_fixture::in_ns(rig, 0, [&] {
        netstream_node_config c = corefix::core_config(rig.node(0));
        ASSERT_EQ(netstream_core_create(&c), netresult_ok);
    });
    ASSERT_TRUE(recorder_.add({netstream_listen_core}));
    node_fixture::in_ns(rig, 0, [&] {
        EXPECT_EQ(netstream_control(netstream_control_start), netresult_ok);
        EXPECT_EQ(netstream_control(netstream_control_stop), netresult_ok);
        EXPECT_EQ(netstream_control(netstream_control_stop), netresult_ok) << "a stop when stopped is a stop";
        EXPECT_EQ(netstream_control(netstream_control_start), netresult_ok);
        // A start while started replaces the node, stopping the old one.
        EXPECT_EQ(netstream_control(netstream_control_start), netresult_ok);
    });
    ASSERT_TRUE(recorder_.wait_count(netstream_listen_core, netstream_core_state, 6));
    std::vector<int32_t> states;
    size_t opened = 0;
    for (const corefix::Report& r : recorder_.of(netstream_listen_core)) {
        if (r.code == netstream_core_state)
            states.push_back(r.value);
        if (r.code == netstream_core_iface_opened) {
            ++opened;
            ASSERT_EQ(r.bytes.size(), sizeof(nethost_adapter));
            EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 8), std::vector<uint8_t>(8, 0));
            nethost_adapter a;
            std::memcpy(&a, r.bytes.data(), sizeof a);
            EXPECT_EQ(a.address, rig.node(0).address_be);
        }
    }
    // The replacing start stops the old node first: 2, 0, 0, 2, 0, 2.
    EXPECT_EQ(states, (std::vector<int32_t>{2, 0, 0, 2, 0, 2}));
    EXPECT_TRUE(recorder_.wait_count(netstream_listen_core, netstream_core_iface_opened, 3)) << opened;
    node_fixture::in_ns(rig, 0, [&] { EXPECT_EQ(netstream_control(netstream_control_stop), netresult_ok); });
}

TEST_F(stream_core, AnInterfaceAddedInTheNamespaceIsReported)
{
    NODE_RIG(rig, 1);
    node_fixture::in_ns(rig, 0, [&] {
        // Without configured adapters the node watches the interface list.
        netstream_node_config c = node_fixture::config(nullptr, node_fixture::CONNECT_FLAGS);
        c.timing = admission_fixture::fast_timing();
        ASSERT_EQ(netstream_core_create(&c), netresult_ok);
    });
    ASSERT_TRUE(recorder_.add({netstream_listen_core}));
    node_fixture::in_ns(rig, 0, [&] { ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok); });
    ASSERT_TRUE(rig.exec_in(0, {"ip", "link", "add", "v7a", "type", "veth", "peer", "name", "v7b"}));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "addr", "add", "10.79.0.1/24", "dev", "v7a"}));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "link", "set", "v7b", "up"}));
    ASSERT_TRUE(rig.exec_in(0, {"ip", "link", "set", "v7a", "up"}));
    EXPECT_TRUE(recorder_.wait([](const std::vector<corefix::Report>& rs) {
        for (const corefix::Report& r : rs)
            if (r.code == netstream_core_ifaces && r.value == 1)
                return true;
        return false;
    }));
    node_fixture::in_ns(rig, 0, [&] { EXPECT_EQ(netstream_control(netstream_control_stop), netresult_ok); });
}

TEST_F(stream_core, AControlPostedWhileAnotherRunsRunsAfterIt)
{
    ASSERT_EQ(create_plain(), netresult_ok);
    ASSERT_TRUE(recorder_.add({netstream_listen_core}));
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    // A control under way holds the flag; a second one is refused with -79.
    core->flags.fetch_or(NETSTREAM_CORE_CONTROL);
    EXPECT_EQ(netstream_control(netstream_control_stop), netresult_already);
    ASSERT_EQ(netstream_post_control(netstream_control_stop), netresult_ok);
    EXPECT_FALSE(recorder_.wait_count(netstream_listen_core, netstream_core_state, 1, 350))
        << "the posted stop ran while the other control held the core";
    core->flags.fetch_and(~NETSTREAM_CORE_CONTROL);
    netstream_core_release(core);
    EXPECT_TRUE(recorder_.wait_count(netstream_listen_core, netstream_core_state, 1));
}

size_t thread_count()
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// The workers of every registered scheduler, by name.
std::map<std::string, uint32_t> scheduler_workers()
{
    std::map<std::string, uint32_t> workers;
    nettable_each<netsched>(netsched_registry(), [&](netsched* s) {
        workers[std::string(reinterpret_cast<const char*>(s->item.key.raw), NETXID_SIZE)] = netsched_worker_count(s);
        return true;
    });
    return workers;
}

// The process's threads less the workers of the schedulers in `kept`, and
// whether exactly those schedulers are registered. A scheduler that outlives
// the core (the runtime's default one, the handle tables') grows a worker
// whenever a task comes due while its workers are busy, as the core's
// tables and timers make them on a loaded machine, and ends it only after
// its idle time: such a worker belongs to the process, not to the core.
struct Threads {
    size_t others = 0;
    bool same_schedulers = false;
    std::string text;
};
Threads threads_besides(const std::map<std::string, uint32_t>& kept)
{
    const std::map<std::string, uint32_t> before = scheduler_workers();
    const size_t all = thread_count();
    const std::map<std::string, uint32_t> after = scheduler_workers();
    Threads t;
    t.same_schedulers = before.size() == kept.size() && after.size() == kept.size();
    uint32_t workers = 0;
    for (const auto& [name, count] : after) {
        t.same_schedulers = t.same_schedulers && kept.count(name) && before.count(name);
        // Only workers listed on both sides of the count: a scheduler lists a
        // worker only while its thread runs, so none is taken for a thread
        // that was not counted (a worker starting or ending in between counts
        // as another thread, and the wait below looks again).
        if (kept.count(name) && before.count(name))
            workers += std::min(count, before.at(name));
    }
    t.others = all > workers ? all - workers : 0;
    t.text = std::to_string(all) + " threads, " + std::to_string(workers) + " of them workers of " +
             std::to_string(kept.size()) + " lasting schedulers; " + std::to_string(after.size()) +
             " schedulers registered";
    return t;
}

TEST_F(stream_core, NoThreadIsLeftOnceTheCoreIsDestroyed)
{
    NODE_RIG(rig, 1);
    const auto cycle = [&] {
        node_fixture::in_ns(rig, 0, [&] {
            netstream_node_config c = corefix::core_config(rig.node(0));
            ASSERT_EQ(netstream_core_create(&c), netresult_ok);
            ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok);
            ASSERT_EQ(netstream_control(netstream_control_stop), netresult_ok);
        });
        ASSERT_EQ(netstream_core_destroy_wait(), netresult_ok);
    };
    // Counted after one cycle: a sanitizer's helper thread starts with the
    // first thread the process makes, and stays.
    cycle();
    const std::map<std::string, uint32_t> kept = scheduler_workers();
    // Settled: the same count over half a second, once the first core's
    // schedulers have gone (their threads end in the registry's collector).
    Threads before = threads_besides(kept);
    for (int same = 0; same < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Threads now = threads_besides(kept);
        same = now.same_schedulers && now.others == before.others ? same + 1 : 0;
        before = now;
    }
    cycle();
    // Every thread the second core made ends; the lasting schedulers may
    // keep a worker they grew meanwhile until its idle time is up.
    Threads after;
    EXPECT_TRUE(eventually([&] {
        after = threads_besides(kept);
        return after.same_schedulers && after.others <= before.others;
    })) << after.text << "; before the second core: " << before.text;
}

// Listener ids and removal.

std::atomic<int> blocking_calls{0};
std::atomic<bool> release_blocked{false};
std::atomic<uint64_t> self_id{0};
std::atomic<int> self_removed{0};

int32_t blocking_listener(void*, void*)
{
    blocking_calls++;
    while (!release_blocked.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

int32_t self_removing_listener(void*, void*)
{
    netstream_remove_listener_by_table(netstream_listen_core, self_id.load());
    self_removed++;
    return 0;
}

void post_core_event()
{
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    int32_t v = 1;
    netstream_core_post_event(core->listeners, netstream_core_ifaces, &v, sizeof v);
    netstream_core_release(core);
}

TEST_F(stream_core, ListenerIdsStartAtOneAndAreGivenOutAgain)
{
    ASSERT_EQ(create_plain(), netresult_ok);
    netstream_listener l = recorder_.listener(netstream_listen_peer);
    EXPECT_EQ(netstream_add_peer_listener(&l), 1u);
    EXPECT_EQ(netstream_add_peer_listener(&l), 2u);
    netstream_listener s = recorder_.listener(netstream_listen_state);
    EXPECT_EQ(netstream_add_stream_listener(&s), 1u) << "each table counts on its own";
    netstream_remove_listener_by_table(netstream_listen_peer, 1);
    netstream_remove_listener_by_table(netstream_listen_peer, 1); // twice: nothing
    netstream_remove_listener_by_table(7, 2);                     // no such table
    netstream_remove_listener_by_table(netstream_listen_peer, 0); // no such id
    EXPECT_EQ(netstream_add_peer_listener(&l), 1u);
    EXPECT_EQ(netstream_add_peer_listener(&l), 3u);
    netstream_listener none{};
    EXPECT_EQ(netstream_add_peer_listener(&none), 0u) << "no callback";
    for (uint64_t id : {1, 2, 3})
        netstream_remove_listener_by_table(netstream_listen_peer, id);
    netstream_remove_stream_listener(1);
    ASSERT_EQ(netstream_core_destroy_wait(), netresult_ok);
    EXPECT_EQ(netstream_add_peer_listener(&l), 0u) << "no core";
}

TEST_F(stream_core, RemovalWaitsForARunningCallAndReturnsAtOnceFromItsOwnListener)
{
    ASSERT_EQ(create_plain(), netresult_ok);
    blocking_calls = 0;
    release_blocked = false;
    self_removed = 0;
    netstream_listener blocking{blocking_listener, {nullptr, nullptr}};
    netstream_listener self{self_removing_listener, {nullptr, nullptr}};
    const uint64_t blocking_id = netstream_add_listener(netstream_listen_core, &blocking);
    self_id = netstream_add_listener(netstream_listen_core, &self);
    ASSERT_NE(blocking_id, 0u);
    ASSERT_NE(self_id.load(), 0u);
    post_core_event();
    ASSERT_TRUE(eventually([] { return blocking_calls.load() == 1; }));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        netstream_remove_listener_by_table(netstream_listen_core, blocking_id);
        removed = true;
    });
    EXPECT_FALSE(eventually([&] { return removed.load(); }, std::chrono::milliseconds(300)))
        << "the removal returned while its listener was running";
    release_blocked = true;
    remover.join();
    EXPECT_TRUE(removed.load());
    // The self-removing listener ran after the blocking one and returned.
    ASSERT_TRUE(eventually([] { return self_removed.load() == 1; }));
    post_core_event();
    recorder_.add({netstream_listen_core});
    post_core_event();
    ASSERT_TRUE(recorder_.wait_count(netstream_listen_core, netstream_core_ifaces, 1));
    EXPECT_EQ(blocking_calls.load(), 1) << "a removed listener is not called again";
    EXPECT_EQ(self_removed.load(), 1);
}

// Acceptors.

struct acceptor_answer {
    int32_t accept;
    netstream_accept_result values;
};

int32_t scripted_acceptor(void* request, void* result)
{
    auto* q = static_cast<netstream_accept_request*>(request);
    auto* a = static_cast<const acceptor_answer*>(q->context[0]);
    if (a->accept)
        *static_cast<netstream_accept_result*>(result) = a->values;
    return a->accept;
}

netstream_stream_desc asked(std::vector<acceptor_answer>& answers)
{
    std::vector<uint64_t> ids;
    for (acceptor_answer& a : answers) {
        netstream_listener l{scripted_acceptor, {&a, nullptr}};
        ids.push_back(netstream_add_stream_acceptor(&l));
    }
    netstream_stream_desc d{};
    d.type = netstream_channel_flow;
    d.class_bits = 0x10;
    netxid_from_str(&d.name, "test.strm");
    netstream_core* core = netstream_core_acquire();
    netxid peer = named("peer"), instance = named("0000000000000001");
    netstream_ask_acceptors(core->listeners, &peer, &instance, &d);
    netstream_core_release(core);
    for (uint64_t id : ids)
        netstream_remove_stream_acceptor(id);
    return d;
}

TEST_F(stream_core, AcceptorsMergeLastValuesOredBitsAndTheFirstOwner)
{
    ASSERT_EQ(create_plain(), netresult_ok);
    acceptor_answer first{1, {}}, passing{0, {}}, second{1, {}};
    first.values.send_buffer = 1 << 20;
    first.values.receive_buffer = 1 << 20;
    first.values.options = 0x1;
    first.values.type_bits = 0x0100;
    first.values.bit_rate = 111;
    netxid_from_str(&first.values.owner, "first.owner");
    passing.values.send_buffer = 77;
    second.values.send_buffer = 1000;          // raised to 2048
    second.values.receive_buffer = 1ull << 30; // lowered to 32 MiB
    second.values.options = 0x4;
    second.values.type_bits = 0x020000;
    second.values.bit_rate = 222;
    second.values.max_frame_rate = {30, 1};
    netxid_from_str(&second.values.owner, "second.owner");
    std::vector<acceptor_answer> answers{first, passing, second};
    const netstream_stream_desc d = asked(answers);
    EXPECT_EQ(d.send_buffer, NETSTREAM_ACCEPT_MIN_BUFFER);
    EXPECT_EQ(d.receive_buffer, NETSTREAM_ACCEPT_MAX_BUFFER);
    EXPECT_EQ(d.bit_rate, 222u);
    EXPECT_EQ(d.max_frame_rate.num, 30u);
    EXPECT_EQ(d.options, 0x5u);
    EXPECT_EQ(d.type, netstream_channel_flow);
    EXPECT_EQ(d.type_extra[0], 0x01);
    EXPECT_EQ(d.type_extra[1], 0x02);
    EXPECT_EQ(netxid_compare_str(d.owner.raw, "first.owner"), 0);
    EXPECT_EQ(d.class_bits, 0x10u);

    std::vector<acceptor_answer> nobody{passing};
    const netstream_stream_desc n = asked(nobody);
    EXPECT_EQ(n.send_buffer, 0x8000u);
    EXPECT_EQ(n.receive_buffer, 0x8000u);
    EXPECT_EQ(n.bit_rate, 0u);
    EXPECT_EQ(n.max_frame_rate.num, 0u);
    EXPECT_EQ(n.min_frame_rate.num, 0u);
    EXPECT_TRUE(netxid_is_empty(n.owner.raw));
}

TEST_F(stream_core, APeerWithoutAddressGetsNoSessionAndNoChannel)
{
    ASSERT_EQ(create_plain(), netresult_ok);
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    netxid local = named("local"), peer = named("peer"), instance = named("instance");
    netstream_key_block key{};
    key.key_mode = 1;
    key.key_length = 16;
    const uint8_t tag[6] = {};
    nettable_item* item = nullptr;
    // No address and no port: no channel manager, so channel 0 cannot open.
    EXPECT_EQ(netstream_open_service_stream(core, &local, &peer, &instance, 0, 0, tag, &key, 0, &item),
              netresult_refused);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(netstream_session_find(core, &peer), nullptr) << "the session was deleted at once";
    // An address and a usable key: a session with "p2p.svc.strm" on channel 0
    // (another peer: the deleted session keeps its name until collected).
    peer = named("peer.two");
    ASSERT_EQ(netstream_open_service_stream(core, &local, &peer, &instance, 0x02004D0A, 0x3930, tag, &key, 0, &item),
              netresult_ok);
    netstream_session* s = netstream_session_of(item);
    netxid svc = named(NETSTREAM_SERVICE_STREAM);
    nettable_item* st = netstream_stream_find(s, &svc);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(netstream_stream_of(st)->local_id, 0);
    nettable_release_reader(s->streams);
    nettable_item* again = nullptr;
    EXPECT_EQ(netstream_open_service_stream(core, &local, &peer, &instance, 0x02004D0A, 0x3930, tag, &key, 0, &again),
              netresult_exists);
    EXPECT_EQ(again, item);
    nettable_release_reader(core->sessions);
    nettable_release_reader(core->sessions);
    netstream_core_release(core);
}

// The holds' clock, held still while a case looks at what they keep and
// moved by hand past their time: how long a loaded machine takes between
// two steps of the case is not what the case is about.
std::atomic<uint64_t> held_ms{0};
struct StillHeldClock {
    StillHeldClock()
    {
        held_ms = nettime_mono_ms();
        netstream_held_set_clock([](void*) { return held_ms.load(); }, nullptr);
    }
    ~StillHeldClock() { netstream_held_set_clock(nullptr, nullptr); }
};

// The side that drew the session key starts channel 0 at once; its connect
// request often reaches this side before the session is made here. What a
// peer sends then waits, within a share and for the hold's time, for its
// session.
TEST_F(stream_core, WhatAPeerSendsBeforeItsSessionIsMadeReachesTheSession)
{
    const StillHeldClock clock;
    ASSERT_EQ(create_plain(), netresult_ok);
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    const netstream_callback_context ctx{core->table, core->handle};
    const netstream_key_block key = mgrfix::key_block(0x5A);
    netxid local = named("local"), peer = named("early.peer"), other = named("other.peer"),
           third = named("third.peer"), fourth = named("fourth.peer"), instance = named("instance");
    auto from = [&](const netxid& sender, const std::vector<std::string>& texts) {
        std::vector<std::vector<uint8_t>> d;
        for (const std::string& t : texts)
            d.push_back(mgrfix::paced_segment(key, key, 0, 0, static_cast<uint16_t>(d.size() + 1), t));
        std::vector<netqueue_entry> e = mgrfix::entries_of(d);
        for (netqueue_entry& x : e)
            x.sender = sender;
        EXPECT_EQ(netstream_on_node_data(&local, e.data(), e.size(), &ctx), 0);
    };
    auto held = [&] {
        std::lock_guard<std::mutex> hold(core->early_lock);
        return core->early_count;
    };
    from(peer, {"first", "second", "beyond the peer's share"});
    from(other, {"another peer's"});
    EXPECT_EQ(core->early_kept.load(), 3u);
    EXPECT_EQ(core->early_dropped.load(), 1u);

    const uint8_t tag[6] = {};
    nettable_item* item = nullptr;
    ASSERT_EQ(netstream_open_service_stream(core, &local, &peer, &instance, 0x02004D0A, 0x3930, tag, &key, 0, &item),
              netresult_ok);
    netstream_demux_stats st{};
    ASSERT_EQ(netstream_manager_stats(netstream_session_of(item)->manager, &st), netresult_ok);
    EXPECT_EQ(st.received, 2u) << "the peer's share, not the other peer's";
    EXPECT_EQ(st.posted, 2u) << "handed to channel 0 once it started";
    nettable_release_reader(core->sessions);
    EXPECT_EQ(held(), 1u) << "the other peer's stays until its session or its time comes";
    EXPECT_EQ(core->early_dropped.load(), 1u) << "what was handed over counts as no loss";

    // The other peer's is kept for the hold's time and goes after it, when
    // the hold is next used.
    held_ms += NETSTREAM_EARLY_MS;
    from(third, {"at the end of the other's time"});
    EXPECT_EQ(held(), 2u);
    EXPECT_EQ(core->early_dropped.load(), 1u);
    held_ms += 1;
    from(fourth, {"after it"});
    EXPECT_EQ(held(), 2u) << "the third peer's and the fourth's";
    EXPECT_EQ(core->early_dropped.load(), 2u) << "the other peer's, too old";
    netstream_core_release(core);
}

// What a step stamp of the session's making does in the case below.
std::function<void()> on_session_made;
void session_made_sink(const char* step, const char*, int64_t)
{
    if (std::strcmp(step, "session.made") == 0 && on_session_made)
        on_session_made();
}

// The session can be found before its channel 0 has a slot: a datagram of
// the peer that comes in between waits as one from before the session, and
// reaches channel 0 when it starts, instead of finding no channel and
// waiting for the peer to send it again.
TEST_F(stream_core, WhatAPeerSendsWhileItsSessionIsBeingMadeReachesTheSession)
{
    ASSERT_EQ(create_plain(), netresult_ok);
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    const netstream_callback_context ctx{core->table, core->handle};
    const netstream_key_block key = mgrfix::key_block(0x5A);
    const netxid local = named("local"), peer = named("making.peer"), instance = named("instance");
    int sent = 0;
    on_session_made = [&] {
        const std::vector<std::vector<uint8_t>> d{mgrfix::paced_segment(key, key, 0, 0, 1, "meanwhile")};
        std::vector<netqueue_entry> e = mgrfix::entries_of(d);
        e[0].sender = peer;
        EXPECT_EQ(netstream_on_node_data(&local, e.data(), e.size(), &ctx), 0);
        ++sent;
    };
    netstep_set_sink(session_made_sink);
    const uint8_t tag[6] = {};
    nettable_item* item = nullptr;
    const int32_t opened =
        netstream_open_service_stream(core, &local, &peer, &instance, 0x02004D0A, 0x3930, tag, &key, 0, &item);
    netstep_set_sink(nullptr);
    on_session_made = nullptr;
    ASSERT_EQ(opened, netresult_ok);
    ASSERT_EQ(sent, 1) << "the session's making is stamped";
    netstream_demux_stats st{};
    EXPECT_EQ(netstream_manager_stats(netstream_session_of(item)->manager, &st), netresult_ok);
    nettable_release_reader(core->sessions);
    EXPECT_EQ(st.unknown, 0u) << "it found no channel";
    EXPECT_EQ(st.received, 1u);
    EXPECT_EQ(st.posted, 1u) << "handed to channel 0 once it started";
    EXPECT_EQ(core->early_dropped.load(), 0u);
    netstream_core_release(core);
}

TEST_F(stream_core, TheNodesPeerQuestionsAreAnsweredFromSessionsAndBlocks)
{
    NODE_RIG(rig, 1);
    node_fixture::in_ns(rig, 0, [&] {
        netstream_node_config c = corefix::core_config(rig.node(0));
        ASSERT_EQ(netstream_core_create(&c), netresult_ok);
    });
    netstream_core* core = netstream_core_acquire();
    ASSERT_NE(core, nullptr);
    const netstream_callback_context ctx{core->table, core->handle};
    netstream_peer_identity id{};
    id.endpoint_id = named("known.peer");
    id.address = 0x05004D0A;
    id.port = 0x3930;
    // Stopped: every question is refused.
    EXPECT_EQ(netstream_on_node_peer(&id.endpoint_id, netstream_peer_added, 0, &id, sizeof id, &ctx), -1);
    node_fixture::in_ns(rig, 0, [&] { ASSERT_EQ(netstream_control(netstream_control_start), netresult_ok); });
    EXPECT_EQ(netstream_on_node_peer(&id.endpoint_id, netstream_peer_query, 0, &id.endpoint_id, sizeof(netxid), &ctx), 0);
    EXPECT_EQ(netstream_on_node_peer(&id.endpoint_id, netstream_peer_added, 0, &id, sizeof id, &ctx), 0);

    netstream_key_block key{};
    key.key_mode = 1;
    key.key_length = 16;
    netxid local = named("local"), instance = named("instance");
    nettable_item* item = nullptr;
    ASSERT_EQ(netstream_open_service_stream(core, &local, &id.endpoint_id, &instance, id.address, id.port, id.tag, &key,
                                            0, &item),
              netresult_ok);
    netstream_session* session = netstream_session_of(item);
    nettable_release_reader(core->sessions);
    // A peer with a session: it has an owner and may not be added again.
    EXPECT_EQ(netstream_on_node_peer(&id.endpoint_id, netstream_peer_query, 0, &id.endpoint_id, sizeof(netxid), &ctx), 1);
    EXPECT_EQ(netstream_on_node_peer(&id.endpoint_id, netstream_peer_added, 0, &id, sizeof id, &ctx), -1);
    netstream_session_record keyed{};
    keyed.identity = id;
    keyed.key = key;
    EXPECT_EQ(netstream_on_node_peer(&id.endpoint_id, netstream_peer_keyed, 0, &keyed, sizeof keyed, &ctx), -1);

    // A closing session at the address of a new peer goes before it is admitted.
    session->flags.fetch_or(NETSTREAM_SESSION_CLOSING);
    netstream_peer_identity next = id;
    next.endpoint_id = named("next.peer");
    EXPECT_EQ(netstream_on_node_peer(&next.endpoint_id, netstream_peer_added, 0, &next, sizeof next, &ctx), 0);
    EXPECT_EQ(netstream_session_find(core, &id.endpoint_id), nullptr);

    // An address blocked with port 0 refuses every port of it.
    EXPECT_EQ(netstream_block_address(id.address, 0), netresult_ok);
    next.port = 0x1111;
    EXPECT_EQ(netstream_on_node_peer(&next.endpoint_id, netstream_peer_added, 0, &next, sizeof next, &ctx), -1);
    next.address = 0x06004D0A;
    EXPECT_EQ(netstream_on_node_peer(&next.endpoint_id, netstream_peer_added, 0, &next, sizeof next, &ctx), 0);
    netstream_core_release(core);
    node_fixture::in_ns(rig, 0, [&] { EXPECT_EQ(netstream_control(netstream_control_stop), netresult_ok); });
}

TEST_F(stream_core, BlocksRefuseEmptyArgumentsAndAnswerWithoutACore)
{
    const uint8_t zero_tag[6] = {}, tag[6] = {2, 0, 0, 0, 0, 9};
    netxid zero{};
    EXPECT_EQ(netstream_block_mac(tag), netresult_refused);
    ASSERT_EQ(create_plain(), netresult_ok);
    EXPECT_EQ(netstream_block_mac(zero_tag), netresult_bad_argument);
    EXPECT_EQ(netstream_block_address(0, 0), netresult_bad_argument);
    EXPECT_EQ(netstream_block_node(&zero), netresult_bad_argument);
    EXPECT_EQ(netstream_block_mac(tag), netresult_ok);
    EXPECT_EQ(netstream_block_address(0x0A4D0001, 0), netresult_ok);
    netstream_core* core = netstream_core_acquire();
    EXPECT_TRUE(netstream_core_is_blocked(core, 0x0A4D0001, 1234, zero_tag)) << "port 0 blocks every port";
    EXPECT_FALSE(netstream_core_is_blocked(core, 0x0A4D0002, 1234, zero_tag));
    EXPECT_TRUE(netstream_core_is_blocked(core, 0x0A4D0002, 1234, tag));
    netstream_core_release(core);
    netxid peer = named("nobody");
    netstream_stream_desc d{};
    netxid_from_str(&d.name, NETSTREAM_SERVICE_STREAM);
    EXPECT_EQ(netstream_open_stream(&peer, &d), netresult_refused);
    netxid_from_str(&d.name, "test.strm");
    EXPECT_EQ(netstream_open_stream(&peer, &d), netresult_refused) << "no session";
    uint64_t length = 4;
    EXPECT_EQ(netstream_send(&peer, &d.name, 0, "abcd", &length), netresult_no);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(netstream_close_session_streams(&peer), netresult_no);
}

} // namespace
