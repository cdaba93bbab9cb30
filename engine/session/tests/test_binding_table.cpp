// labels: threaded
// The binding table: activation in its two modes, the record states a
// binding goes through, and the statistics task's reports.
#include <gtest/gtest.h>

#include "binding_table.h"
#include "deam_service_control.h"
#include "delivery_codes.h"
#include "engine_messages.h"
#include "event_log.h"
#include "runtime/netsched.h"

namespace {

// Builds the address set the tests pass around: channel, node, endpoint and sequence, in that
// order. The unlink test below relies on the order, reading the channel at index 0, the node at 1
// and the sequence at 3. Calls that leave the sequence out share one default, so two such sets
// differ just in the names given.
engine_address_set table_addresses(const char* channel, const char* node, const char* endpoint = "endpoint.b",
                             const char* sequence = "bnd.seq.00000000000000a1")
{
    engine_address_set s{};
    netxid c = name_of(channel), n = name_of(node), e = name_of(endpoint), q = name_of(sequence);
    // A null node or endpoint goes in as a null pointer, not as a parsed name, so the set is built
    // without that name. The result is copied out, since s lives on this stack frame.
    return *engine_address_set_build(&s, &c, node ? &n : nullptr, endpoint ? &e : nullptr, &q);
}

// Drives a binding table directly, with the host and the service context up but no engine started.
// What the table posts is read back through the log.
class binding_table_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(deam_start(), netresult_ok);
        ASSERT_EQ(deam_context_create(), netresult_ok);
        // Needs the host running, because attach looks up its topics and returns false without
        // one. Messages of other codes are dropped, which lets the tests below take the first or
        // last logged message without searching.
        ASSERT_TRUE(log_.attach({engine_event_binding_statistics, engine_event_total_statistics, delivery_cmd_unlink}));
        binding_table_config c{};
        // An arbitrary mark: the broadcast test expects the same 3 back in the totals event.
        c.table_value = 3;
        c.p2p_count = 1;
        // Four broadcast channels give the indices 0 to 3; the broadcast test probes index 4 to
        // see that it has no record.
        c.broadcast_count = 4;
        netxid_from_str(&c.scheduler, NETSCHED_DEFAULT_NAME);
        table_ = binding_table_create(&c);
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override
    {
        // The table goes first, while the topics it reports to still exist. The log must detach
        // before the fixture dies, because its subscription holds a plain pointer to log_.
        binding_table_destroy(&table_);
        log_.detach();
        deam_context* context = deam_context_current.load();
        deam_context_destroy(&context);
    }
    binding_table* table_ = nullptr;
    event_log log_;
};

TEST_F(binding_table_test, activation_answers_by_mode_and_peer)
{
    const engine_address_set a = table_addresses("p2p.bnd.00000000.chnl", "node.a");
    const engine_address_set b = table_addresses("p2p.bnd.00000000.chnl", "node.b");
    const engine_address_set bad = table_addresses("some.other.name", "node.a");
    // Point-to-point activation has to name its peer, so a set without a node is turned down just
    // like a missing set.
    const engine_address_set nobody = table_addresses("p2p.bnd.00000000.chnl", nullptr);
    EXPECT_EQ(binding_table_activate(table_, binding_mode_none, 1, &a, nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(binding_table_activate(table_, binding_mode_p2p, 1, &bad, nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(binding_table_activate(table_, binding_mode_p2p, 1, &nobody, nullptr, nullptr), netresult_bad_argument);
    EXPECT_EQ(binding_table_activate(table_, binding_mode_p2p, 1, nullptr, nullptr, nullptr), netresult_bad_argument);
    // Also shows that none of the four rejected calls above left the table half active.
    EXPECT_EQ(binding_table_deactivate(table_), netresult_no) << "inactive";

    ASSERT_EQ(binding_table_activate(table_, binding_mode_p2p, 1, &a, nullptr, nullptr), netresult_ok);
    // An active table answers by peer: the same one again gives netresult_no, a different one
    // netresult_already. Asking for the other mode gives netresult_no too, so that code alone does
    // not tell a repeat from a mode conflict.
    EXPECT_EQ(binding_table_activate(table_, binding_mode_p2p, 1, &a, nullptr, nullptr), netresult_no);
    EXPECT_EQ(binding_table_activate(table_, binding_mode_p2p, 2, &b, nullptr, nullptr), netresult_already);
    EXPECT_EQ(binding_table_activate(table_, binding_mode_broadcast, 2, nullptr, nullptr, nullptr), netresult_no);
    // The refused calls must not have touched the first activation: its mode and its kind 1 still
    // stand, although two of them asked for kind 2.
    EXPECT_EQ(binding_table_mode(table_), binding_mode_p2p);
    EXPECT_EQ(binding_table_kind(table_), 1);
    // Activation makes the record but does not assign the peer to it; that takes
    // binding_assign_peer. Idle means a record without a peer, -1 no record at all.
    EXPECT_EQ(binding_state(table_, &a.address[0]), binding_idle);

    EXPECT_EQ(binding_table_deactivate(table_), netresult_ok);
    EXPECT_EQ(binding_state(table_, &a.address[0]), -1) << "records go with the activation";
    EXPECT_EQ(binding_table_mode(table_), binding_mode_none);
    EXPECT_EQ(binding_table_activate(table_, binding_mode_p2p, 2, &b, nullptr, nullptr), netresult_ok)
        << "a new peer once the table is free";
}

TEST_F(binding_table_test, broadcast_activation_makes_one_idle_record_per_channel)
{
    const netaudio_format format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    const netvideo_mode mode{1280, 720, 30, 1};
    ASSERT_EQ(binding_table_activate(table_, binding_mode_broadcast, 2, nullptr, &format, &mode), netresult_ok);
    for (uint32_t i = 0; i < 5; ++i) {
        netxid name{};
        // Channel names carry the index as eight hex digits, so the last round asks for
        // p2m.bnd.00000004.chnl, one past the configured four.
        netxid_format(&name, "p2m.bnd.%08X.chnl", i);
        EXPECT_EQ(binding_state(table_, &name), i < 4 ? binding_idle : -1) << i;
    }
    // One 0x1409 per tick even with nothing bound.
    binding_table_tick(table_);
    ASSERT_TRUE(log_.wait_for(engine_event_total_statistics));
    // Taking the last message is sound even if the table's own task has ticked as well: with
    // nothing bound, the other reports would be totals with the same values. The event is copied
    // out before the temporary snapshot goes away.
    const auto totals = log_.snapshot().back().as<binding_totals_event>();
    EXPECT_EQ(totals.table_value, 3);
    EXPECT_EQ(totals.bound_count, 0u);
    EXPECT_EQ(totals.video_mode.width, 1280u);
    EXPECT_EQ(totals.audio_format.rate, 48000u);
}

TEST_F(binding_table_test, records_move_through_their_states)
{
    const engine_address_set a = table_addresses("p2p.bnd.00000000.chnl", "node.a");
    const engine_address_set other = table_addresses("p2p.bnd.00000000.chnl", "node.c", "endpoint.c");
    // The calls below depend on their order, as they walk one record from idle through pending,
    // bound and closing back to idle, trying the wrong calls at each stage.
    EXPECT_EQ(binding_assign_peer(table_, &a), netresult_busy) << "inactive table";
    ASSERT_EQ(binding_table_activate(table_, binding_mode_p2p, 1, &a, nullptr, nullptr), netresult_ok);
    EXPECT_EQ(binding_set_bound(table_, nullptr, &a), netresult_refused) << "idle";
    EXPECT_EQ(binding_assign_peer(table_, &a), netresult_ok);
    EXPECT_EQ(binding_assign_peer(table_, &a), netresult_exists);
    // While the binding is pending, the answer tells a repeated request (netresult_exists) from a
    // rival one (netresult_already). Once it is bound, even the same peer gets netresult_already.
    EXPECT_EQ(binding_assign_peer(table_, &other), netresult_already);
    EXPECT_EQ(binding_set_bound(table_, nullptr, &other), netresult_refused) << "addresses differ";
    EXPECT_EQ(binding_set_bound(table_, nullptr, &a), netresult_ok);
    EXPECT_EQ(binding_set_bound(table_, nullptr, &a), netresult_no);
    EXPECT_EQ(binding_assign_peer(table_, &a), netresult_already) << "bound";
    EXPECT_EQ(binding_not_closing(table_, &a.address[0]), 1);
    // Closing needs the addresses the record holds, so a peer that does not own the channel cannot
    // close it for the one that does.
    EXPECT_EQ(binding_set_closing(table_, &other), netresult_no);
    EXPECT_EQ(binding_set_closing(table_, &a), netresult_ok);
    EXPECT_EQ(binding_not_closing(table_, &a.address[0]), 0);
    EXPECT_EQ(binding_set_closing(table_, &a), netresult_no) << "closing already";

    const netxid stream = name_of("stream.40000000");
    // The record is closing by now and still takes a stream. Direction 1 counts as outgoing, and
    // opening the same name twice succeeds but counts once, so a single close brings the count
    // back to 0.
    EXPECT_EQ(binding_stream_open(table_, &a.address[0], 1, &stream), netresult_ok);
    EXPECT_EQ(binding_stream_open(table_, &a.address[0], 1, &stream), netresult_ok) << "present already";
    EXPECT_EQ(binding_outgoing_count(table_, &a.address[0]), 1u);
    EXPECT_EQ(binding_incoming_count(table_, &a.address[0]), 0u);
    binding_stream_close(table_, &a.address[0], 1, &stream);
    EXPECT_EQ(binding_outgoing_count(table_, &a.address[0]), 0u);

    // A reset needs matching addresses too. It wipes them, which is why the same call succeeds
    // once and then finds nothing to match.
    EXPECT_EQ(binding_reset_if_match(table_, &other), netresult_no);
    EXPECT_EQ(binding_reset_if_match(table_, &a), netresult_ok);
    EXPECT_EQ(binding_state(table_, &a.address[0]), binding_idle);
    EXPECT_EQ(binding_reset_if_match(table_, &a), netresult_no) << "idle: its addresses are gone";
}

// A viewer that vanished and comes back (its node over a new peer
// connection) takes its channel over; anybody else is still refused.
TEST_F(binding_table_test, the_same_node_over_a_new_connection_takes_its_record_over)
{
    const char* channel = "p2m.bnd.00000001.chnl";
    const engine_address_set held = table_addresses(channel, "node.a", "endpoint.a");
    // The rows are tried in turn against the held binding of node.a over endpoint.a. The one that
    // succeeds must stay last: it ends with the channel assigned to the new request, so a later
    // row would find neither an idle record nor the held binding.
    const struct {
        const char* what;
        engine_address_set request;
        int32_t answer;
    } cases[] = {
        {"the same connection", table_addresses(channel, "node.a", "endpoint.a", "bnd.seq.00000000000000b2"), netresult_no},
        {"another node", table_addresses(channel, "node.b", "endpoint.b"), netresult_no},
        {"no connection named", table_addresses(channel, "node.a", nullptr), netresult_no},
        {"the same node anew", table_addresses(channel, "node.a", "endpoint.c", "bnd.seq.00000000000000b3"), netresult_ok},
    };
    ASSERT_EQ(binding_table_activate(table_, binding_mode_broadcast, 2, nullptr, nullptr, nullptr), netresult_ok);
    engine_address_set stale{};
    uint32_t out = 0, in = 0;
    EXPECT_EQ(binding_take_over(table_, &held, &stale, &out, &in), netresult_no) << "idle";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // True on the first pass alone, since a refused take-over leaves the binding in place for
        // the next row. The one outgoing stream gives the take-over something to count.
        if (binding_state(table_, &held.address[0]) == binding_idle) {
            ASSERT_EQ(binding_assign_peer(table_, &held), netresult_ok);
            ASSERT_EQ(binding_set_bound(table_, nullptr, &held), netresult_ok);
            const netxid stream = name_of("stream.40000000");
            ASSERT_EQ(binding_stream_open(table_, &held.address[0], 1, &stream), netresult_ok);
        }
        ASSERT_EQ(binding_take_over(table_, &c.request, &stale, &out, &in), c.answer);
        if (c.answer != netresult_ok) {
            EXPECT_EQ(binding_state(table_, &held.address[0]), binding_bound);
            continue;
        }
        // The record is already reset when the call returns, so the old addresses and stream
        // counts reach the caller just through these outputs. Here stale names endpoint.a, not the
        // endpoint.c of the request.
        EXPECT_EQ(binding_addresses_match(&stale, &held), 1) << "the stale binding's addresses";
        EXPECT_EQ(out, 1u);
        EXPECT_EQ(in, 0u);
        EXPECT_EQ(binding_state(table_, &held.address[0]), binding_idle);
        EXPECT_EQ(binding_outgoing_count(table_, &held.address[0]), 0u) << "its streams are forgotten";
        // Taking over merely frees the record; the newcomer still has to be assigned like any
        // other peer.
        EXPECT_EQ(binding_assign_peer(table_, &c.request), netresult_ok) << "the channel is free for it";
    }
}

// A bound viewer's quiet time per stream class: the answer tells when a
// class turns quiet or is heard again, nothing for other records.
TEST_F(binding_table_test, quiet_viewers_turn_quiet_and_heard_again_per_class)
{
    const engine_address_set a = table_addresses("p2m.bnd.00000000.chnl", "node.a", "endpoint.a");
    ASSERT_EQ(binding_table_activate(table_, binding_mode_broadcast, 2, nullptr, nullptr, nullptr), netresult_ok);
    EXPECT_EQ(binding_set_quiet(table_, &a.address[0], 1, BINDING_QUIET_ADVICE_MS), 0) << "idle";
    ASSERT_EQ(binding_assign_peer(table_, &a), netresult_ok);
    ASSERT_EQ(binding_set_bound(table_, nullptr, &a), netresult_ok);
    EXPECT_EQ(binding_set_quiet(table_, &a.address[0], 3, BINDING_QUIET_ADVICE_MS), 0) << "no such class";
    // The answer is 1 just when a class crosses the limit, in either direction: one millisecond
    // short gives 0, the limit itself 1, five times the limit 0 again. A caller tells the
    // direction from the time it passed in.
    EXPECT_EQ(binding_set_quiet(table_, &a.address[0], 1, BINDING_QUIET_ADVICE_MS - 1), 0);
    EXPECT_EQ(binding_set_quiet(table_, &a.address[0], 1, BINDING_QUIET_ADVICE_MS), 1) << "turned quiet";
    EXPECT_EQ(binding_set_quiet(table_, &a.address[0], 1, 5 * BINDING_QUIET_ADVICE_MS), 0) << "quiet still";
    EXPECT_EQ(binding_set_quiet(table_, &a.address[0], 0, 0), 0) << "the other class is heard";
    // Class 0 was reported last, with 0 ms, yet the quiet time of class 1 is what comes back, so
    // one lively class does not hide a silent one.
    EXPECT_EQ(binding_quiet_ms(table_, &a.address[0]), 5 * BINDING_QUIET_ADVICE_MS);
    EXPECT_EQ(binding_set_quiet(table_, &a.address[0], 1, 0), 1) << "heard again";
    EXPECT_EQ(binding_quiet_ms(table_, &a.address[0]), 0u);
    // Leaves class 1 quiet on purpose, so that the check after the reset proves the time was
    // cleared and not merely zero already.
    ASSERT_EQ(binding_set_quiet(table_, &a.address[0], 1, BINDING_QUIET_ADVICE_MS), 1);
    ASSERT_EQ(binding_set_closing(table_, &a), netresult_ok);
    ASSERT_EQ(binding_reset_if_match(table_, &a), netresult_ok);
    EXPECT_EQ(binding_quiet_ms(table_, &a.address[0]), 0u) << "a reset record starts heard";
}

TEST_F(binding_table_test, addresses_match_on_the_names_both_sides_carry)
{
    // Both sets of a row share the channel and the default sequence, so the node and endpoint
    // columns alone decide the result.
    struct row {
        const char *node_a, *end_a, *node_b, *end_b;
        int match;
    } rows[] = {
        {"n1", "e1", "n1", "e1", 1},
        {"n1", "e1", "n1", nullptr, 1}, // endpoint unknown on one side: not compared
        {"n1", "e1", "n2", "e1", 0},
        {"n1", "e1", "n1", "e2", 0},
        {nullptr, nullptr, nullptr, nullptr, 1}, // the sequence id alone
    };
    for (const row& r : rows) {
        const engine_address_set a = table_addresses("p2p.bnd.00000000.chnl", r.node_a, r.end_a);
        const engine_address_set b = table_addresses("p2p.bnd.00000000.chnl", r.node_b, r.end_b);
        EXPECT_EQ(binding_addresses_match(&a, &b), r.match) << (r.node_a ? r.node_a : "-");
    }
    // A match needs at least one name present on both sides; otherwise two blank sets would pass
    // for the same binding.
    engine_address_set empty{};
    EXPECT_EQ(binding_addresses_match(&empty, &empty), 0) << "nothing compared";
}

TEST_F(binding_table_test, statistics_report_bound_bindings_with_fresh_counters_each_period)
{
    const engine_address_set a = table_addresses("p2p.bnd.00000000.chnl", "node.a");
    ASSERT_EQ(binding_table_activate(table_, binding_mode_p2p, 1, &a, nullptr, nullptr), netresult_ok);
    ASSERT_EQ(binding_assign_peer(table_, &a), netresult_ok);
    binding_table_tick(table_);
    // Waits until what the tick posted has been delivered; without it the count of 0 could just
    // mean that a report was still on its way.
    log_.settle();
    EXPECT_EQ(log_.count(engine_event_binding_statistics), 0u) << "pending bindings are not reported";

    // Counted before the binding is bound, so the task's first report of it
    // holds them whenever that tick comes.
    engine_binding* b = binding_acquire(table_, &a.address[0]);
    // An acquired binding has to be handed back with binding_release, which is done as soon as the
    // counters are set.
    ASSERT_NE(b, nullptr);
    b->out_video.bits += 8000;
    b->in_audio.bits += 64;
    binding_release(table_, b);
    ASSERT_EQ(binding_set_bound(table_, nullptr, &a), netresult_ok);

    // The statistics task of the table reports on its own.
    ASSERT_TRUE(log_.wait_for(engine_event_binding_statistics, 2));
    const auto all = log_.snapshot();
    // Checked before decoding, because as() fills the missing tail of a short payload with zeros
    // and would hide a truncated record.
    ASSERT_EQ(all[0].payload.size(), 736u);
    const auto first = all[0].as<binding_stats_event>();
    const auto second = all[1].as<binding_stats_event>();
    // Expected to be exactly 0 however long after the binding the tick came; the connected time
    // shows up from the second report on.
    EXPECT_EQ(first.connected_ms, 0u);
    EXPECT_EQ(first.out_video_bits, 8000u);
    EXPECT_EQ(first.in_audio_bits, 64u);
    EXPECT_EQ(first.local_kind, 1);
    // Compares the whole set byte for byte, including the parts of it that hold no name.
    EXPECT_EQ(std::memcmp(&first.addresses, &a, sizeof a), 0);
    EXPECT_EQ(second.out_video_bits, 0u) << "each period counts afresh";
    // A lower bound alone, since a busy machine may run the task late.
    EXPECT_GE(second.connected_ms, 900u);
    EXPECT_EQ(log_.count(engine_event_total_statistics), 0u) << "no totals in point-to-point mode";
}

TEST_F(binding_table_test, unlink_carries_channel_node_and_sequence)
{
    const engine_address_set a = table_addresses("p2p.bnd.00000000.chnl", "node.a");
    // Needs no activated table: the command is made from the address set alone.
    EXPECT_EQ(binding_post_unlink(&a), netresult_ok);
    ASSERT_TRUE(log_.wait_for(delivery_cmd_unlink));
    const auto m = log_.snapshot().back();
    // Three names of 136 bytes each make 408. The endpoint at index 2 is left out, so the
    // sequence, index 3 in the set, sits at offset 272.
    ASSERT_EQ(m.payload.size(), 408u);
    EXPECT_EQ(std::memcmp(m.payload.data(), &a.address[0], 136), 0);
    EXPECT_EQ(std::memcmp(m.payload.data() + 136, &a.address[1], 136), 0);
    EXPECT_EQ(std::memcmp(m.payload.data() + 272, &a.address[3], 136), 0);
}

} // namespace
