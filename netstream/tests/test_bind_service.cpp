// labels: threaded
// The binding service without a network: a core that is never started, two
// bind sessions made by hand, records handed straight to the dispatcher and
// commands run on the test's thread. Shows the command results, the reports
// of failed commands and records, that a drop is never answered with a
// drop, and the bound on the offers a session remembers.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "deam_host.h"
#include "deam_network_host.h"
#include "net/bind_record.h"
#include "net/bind_service.h"
#include "record_fixture.h"
#include "runtime/netsignal.h"

namespace {

using recordfix::RecordTest;

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

// One control request the engine got.
struct request {
    // Tests compare this with the hexadecimal codes: 0x5407 for an offer's channel table, 0x540F
    // for a report of a failure or a drop.
    uint32_t code;
    int32_t state;        // the descriptor's leading word
    // Stays 0 for a code outside the table set, so a 0 here does not prove that a table was empty.
    uint64_t channels;    // table requests: the channel count
    std::string sequence; // address 3
};

// A test engine on engine_control_signal: records every request and
// answers with the result set for its code (0 by default).
struct engine {
    // Covers the append to requests and the lookup in answers within one callback, and the swap in
    // take().
    std::mutex lock;
    std::vector<request> requests;
    // Setting answers[0x5407] to -1 makes the engine fail each offer, while -79 makes it busy. An
    // entry stays in force until the test overwrites it.
    std::map<uint32_t, int32_t> answers;

    // Static because the signal takes a plain function. The engine comes back through words[0],
    // which SetUp fills by passing &engine_ to netcallback_make.
    static int32_t on_control(uint32_t code, const void* data, uint64_t, uint64_t, uint64_t, void** words)
    {
        auto* e = static_cast<engine*>(words[0]);
        const auto* d = static_cast<const engine_session_desc*>(data);
        // Only these four codes carry a channel table, and reading count from another payload
        // would read memory that is no count. The leading word and the addresses are read through
        // the session descriptor for every code, so a table has to begin with that same layout.
        const bool table = code == 0x5407 || code == 0x5408 || code == 0x5409 || code == 0x540C;
        std::lock_guard<std::mutex> hold(e->lock);
        e->requests.push_back({code, d->kind, table ? static_cast<const engine_channel_table*>(data)->count : 0,
                               d->addresses.address[engine_address_sequence].printable});
        // Looks up with find and not operator[], so that asking for an unset code gives 0 without
        // adding an entry.
        auto it = e->answers.find(code);
        return it == e->answers.end() ? 0 : it->second;
    }
    std::vector<request> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        // Leaves the list empty, so each call gives just the requests since the last one. Tests
        // also call it for that effect alone, to discard what their preparation caused.
        return std::exchange(requests, {});
    }
};

// Builds one service with two sessions for every test. Commands go in through p2p_bind_command_run
// and records through receive(); the effects are then read at two places, the requests in engine_
// and the sender queue of the first session.
class bind_service : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        ASSERT_EQ(deam_start(), netresult_ok);
        control_ = named(ENGINE_CONTROL_SIGNAL);
        // The spec keeps the address of engine_, a member of the fixture, so the connection must
        // be cut in TearDown before the fixture object goes away.
        const netcallback_spec spec = netcallback_make<netsignal_fn>(engine::on_control, &engine_);
        connection_ = netsignal_connect(&control_, &spec);
        ASSERT_NE(connection_, 0u);
        p2p_bind_service_config c{};
        // Both roles are needed, since the tests start offers of their own and also take in offers
        // and answer them.
        c.roles = P2P_BIND_ROLE_OFFER | P2P_BIND_ROLE_SERVE;
        c.p2p_parameter = 1;
        c.p2m_parameter = 2;
        c.timing.resend_ms = 50;
        deam_attach_bind_service(&c);
        service_ = p2p_bind_service_create(&c);
        ASSERT_NE(service_, nullptr);
        e1_ = named("endpoint.one");
        n1_ = named("node.one");
        e2_ = named("endpoint.two");
        n2_ = named("node.two");
        // The session pairs an endpoint with a node, and a command may name its peer by either
        // one. Two sessions also let a test see that losing one peer leaves the other in place.
        ASSERT_EQ(p2p_bind_session_add(service_, &e1_, &n1_, 4), netresult_ok);
        ASSERT_EQ(p2p_bind_session_add(service_, &e2_, &n2_, 4), netresult_ok);
    }
    // Undoes SetUp in reverse: the service goes while its signal and host still exist, then the
    // engine's connection, then the host. GoogleTest also runs this after a failed ASSERT in
    // SetUp, in which case service_ may still be null and connection_ 0.
    void TearDown() override
    {
        p2p_bind_service_destroy(&service_);
        netsignal_disconnect(&control_, connection_);
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
        RecordTest::TearDown();
    }
    // A session descriptor: state, channel name, node, endpoint, sequence.
    static engine_session_desc desc(int32_t state, const char* channel, const netxid* node, const netxid* endpoint,
                                    const char* sequence = "bnd.seq.0000000000000001")
    {
        engine_session_desc d{};
        d.kind = state;
        netxid ch{}, seq{};
        // A null channel leaves that address out of the set altogether, which is how the cases
        // without a channel name are made. The sequence is always present.
        if (channel)
            netxid_from_str(&ch, channel);
        netxid_from_str(&seq, sequence);
        engine_address_set_build(&d.addresses, channel ? &ch : nullptr, node, endpoint, &seq);
        return d;
    }
    // Media request 0x5000 or 0x5001 with a list of n channels.
    int32_t register_list(uint32_t code, const engine_session_desc& d, uint64_t n)
    {
        engine_channel_list* list = engine_channel_list_create(n);
        const netxid media = named(ENGINE_MEDIA_SIGNAL);
        // The signal's arguments are plain integers, so the address set travels as a pointer in
        // one of them. The list is freed right after the emit and d is often a temporary, so
        // neither may be needed by the handler once the emit returns.
        const int32_t r = netsignal_emit(&media, code, list, engine_channel_list_size(n),
                                         reinterpret_cast<uintptr_t>(&d.addresses), 0);
        void* block = list;
        engine_channel_free(&block);
        return r;
    }
    // A record of the peer at endpoint e1 handed to the dispatcher.
    int32_t receive(uint32_t type, const char* sequence, uint64_t n = 0)
    {
        // The descriptor names no node or endpoint, because the sending peer is told to the
        // dispatcher separately, as e1_.
        const engine_session_desc d = desc(0, "p2p.bnd.00000001.chnl", nullptr, nullptr, sequence);
        std::vector<engine_channel_desc> channels(n);
        p2p_bind_record* r =
            p2p_bind_record_build(type, 1, &d.addresses, nullptr, type == p2p_bind_drop ? -1 : 1, channels.data(), n);
        // Passes the record's own size as the payload length, so the size check holds and the test
        // reaches the handling of the record's type.
        const int32_t result = p2p_bind_dispatch(service_, &e1_, r, r->size);
        p2p_bind_record_free(r);
        return result;
    }
    // Nothing empties this queue without a network, so the difference between two readings is the
    // number of records sent to the first peer in between.
    uint64_t queued_to_e1() { return p2p_sender_queued(p2p_bind_session_sender(service_, &e1_)); }

    engine engine_;
    netxid control_{};
    uint64_t connection_ = 0;
    p2p_bind_service* service_ = nullptr;
    netxid e1_{}, n1_{}, e2_{}, n2_{};
};

TEST_F(bind_service, CommandResults)
{
    const char* p2p = "p2p.bnd.00000001.chnl";
    const char* p2m = "p2m.bnd.00000002.chnl";
    const netxid unknown = named("endpoint.unknown");
    // The lists decide which cases succeed. The p2p name has an answer list for e1 only and an
    // offer list for e2 only, so an offer to e1 gives 1 while one to n2, the same peer as e2,
    // gives 0. The p2m offer list names no peer.
    ASSERT_EQ(register_list(p2p_bind_media_answer_list, desc(0, p2p, nullptr, &e1_), 1), 0);
    ASSERT_EQ(register_list(p2p_bind_media_offer_list, desc(0, p2p, nullptr, &e2_), 1), 0);
    ASSERT_EQ(register_list(p2p_bind_media_offer_list, desc(0, p2m, nullptr, nullptr), 2), 0) << "global";
    // The rows run in order against one service, so a row sees what earlier rows left behind.
    // Results differ by cause: -91 for a missing name or peer, -100 for an unusable name or a
    // missing node, 1 when nothing matches.
    struct {
        uint32_t code;
        engine_session_desc d;
        int32_t result;
        const char* what;
    } const cases[] = {
        {0x3000, desc(1, nullptr, nullptr, &e1_), -91, "offer: no channel name"},
        {0x3000, desc(1, p2p, nullptr, nullptr), -91, "offer: no peer"},
        {0x3000, desc(1, "p2p.bnd.1.chnl", nullptr, &e1_), -100, "offer: a name of neither form"},
        {0x3000, desc(1, p2p, nullptr, &e1_), 1, "offer: no offer list for the name"},
        {0x3000, desc(1, p2p, &n2_, nullptr), 0, "offer: started"},
        {0x3001, desc(2, nullptr, &n1_, &e1_), -91, "answer: no channel name"},
        {0x3001, desc(2, "channel", &n1_, &e1_), -100, "answer: a name of neither form"},
        {0x3001, desc(2, p2p, nullptr, &e1_), -100, "answer: no node"},
        {0x3001, desc(2, p2p, &n2_, &e2_), 1, "answer: no answer list"},
        {0x3001, desc(2, p2p, &n1_, &e1_), 0, "answer: sent"},
        {0x3002, desc(0, nullptr, nullptr, &e1_), -91, "drop: no channel name"},
        {0x3002, desc(0, p2p, nullptr, nullptr), -91, "drop: no peer"},
        {0x3002, desc(0, p2p, nullptr, &unknown), 1, "drop: no session"},
        {0x3002, desc(0, p2p, nullptr, &e2_), 0, "drop: sent"},
        {0x3003, desc(0, p2p, &n1_, nullptr), 0, "refuse: sent"},
        {0x3004, desc(1, nullptr, nullptr, nullptr), -91, "announce: no channel name"},
        {0x3004, desc(1, "p2x.bnd.00000002.chnl", nullptr, nullptr), -100, "announce: a name of neither form"},
        {0x3004, desc(1, "p2m.bnd.00000003.chnl", nullptr, nullptr), 1, "announce: not registered"},
        {0x3004, desc(1, p2m, nullptr, nullptr), 0, "announce: to every session"},
        {0x3005, desc(1, p2m, nullptr, &unknown), 1, "announce end: no session"},
        {0x3005, desc(1, p2m, nullptr, nullptr), 0, "announce end: sent"},
        {0x3006, desc(1, p2m, nullptr, nullptr), 1, "another code"},
    };
    for (const auto& c : cases) {
        engine_.take();
        EXPECT_EQ(p2p_bind_command_run(service_, c.code, &c.d, sizeof c.d), c.result) << c.what;
        const std::vector<request> got = engine_.take();
        // Only a failed offer or answer is reported to the engine. A failed drop, such as the one
        // without a channel name, still returns -91 but causes no request.
        const bool reported = (c.code == 0x3000 || c.code == 0x3001) && c.result != 0;
        ASSERT_EQ(got.size(), reported ? 1u : 0u) << c.what;
        if (reported) {
            EXPECT_EQ(got[0].code, 0x540Fu) << c.what;
            EXPECT_EQ(got[0].state, c.d.kind) << c.what << ": the command's own state";
        }
    }
    // With its full size this command would give 1, as e1 has no offer list. One byte less gives
    // -91, so the length is judged before the content.
    const engine_session_desc d = desc(1, p2p, nullptr, &e1_);
    EXPECT_EQ(p2p_bind_command_run(service_, 0x3000, &d, sizeof d - 1), -91) << "a short payload";
}

TEST_F(bind_service, AFailedRecordIsReportedAndDroppedButADropIsNeverAnsweredWithOne)
{
    engine_.answers[0x5407] = -1;
    engine_.answers[0x540F] = -1;
    const uint64_t before = queued_to_e1();
    // Dispatch answers ok although the engine fails: the result speaks of the record, which was
    // well formed, and the engine's failure shows in the report and the queued drop.
    ASSERT_EQ(receive(p2p_bind_offer, "bnd.seq.00000000000000aa", 2), netresult_ok);
    std::vector<request> got = engine_.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, 0x5407u);
    EXPECT_EQ(got[0].channels, 2u);
    EXPECT_EQ(got[1].code, 0x540Fu);
    EXPECT_EQ(got[1].state, p2p_bind_state_failed);
    EXPECT_EQ(queued_to_e1(), before + 1) << "the failed offer is answered with a drop";
    // The peer drops; our engine fails to take the report.
    ASSERT_EQ(receive(p2p_bind_drop, "bnd.seq.00000000000000aa"), netresult_ok);
    got = engine_.take();
    // The first request tells of the peer's drop. The engine answers it with -1, which brings a
    // second report, of the failure, and that one's -1 leads to no third.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].state, p2p_bind_state_dropped);
    EXPECT_EQ(got[1].state, p2p_bind_state_failed);
    // If a drop could be answered with a drop, two failing sides would send them to each other
    // without end.
    EXPECT_EQ(queued_to_e1(), before + 1) << "no drop for a drop";
    // A busy engine is no failure: a busy record goes back, nothing else.
    engine_.answers[0x5407] = -79;
    // Uses a new sequence name because the offer ending in aa has already been dropped. The queue
    // ends at before + 2: the drop from the first step and now the busy record.
    ASSERT_EQ(receive(p2p_bind_offer, "bnd.seq.00000000000000bb", 1), netresult_ok);
    got = engine_.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(queued_to_e1(), before + 2);
}

TEST_F(bind_service, MalformedRecordsNeverReachTheEngine)
{
    const engine_session_desc d = desc(0, "p2p.bnd.00000001.chnl", nullptr, nullptr);
    p2p_bind_record* r = p2p_bind_record_build(p2p_bind_offer, 1, &d.addresses, nullptr, 1, nullptr, 0);
    EXPECT_EQ(p2p_bind_dispatch(service_, &e1_, r, r->size - 1), netresult_bad_argument) << "short of its size";
    // The field now claims 712 bytes more than the block holds, so a dispatcher that went by it
    // would read past the end.
    r->size += 712;
    EXPECT_EQ(p2p_bind_dispatch(service_, &e1_, r, 344), netresult_bad_argument) << "size field disagrees";
    p2p_bind_record_free(r);
    EXPECT_TRUE(engine_.take().empty());
    // A malformed record gets no drop either: the count is still 0, not only unchanged.
    EXPECT_EQ(queued_to_e1(), 0u);
}

TEST_F(bind_service, TheSeenOffersOfAPeerAreBoundedAndADroppedOneStaysHeld)
{
    engine_.answers[0x5407] = 0;
    ASSERT_EQ(receive(p2p_bind_offer, "bnd.seq.held000000000000"), netresult_ok);
    const engine_session_desc drop = desc(0, "p2p.bnd.00000001.chnl", nullptr, &e1_, "bnd.seq.held000000000000");
    // Our own drop puts the offer on hold. An offer that was merely seen gets no such protection,
    // as the end of this test shows.
    ASSERT_EQ(p2p_bind_command_run(service_, 0x3002, &drop, sizeof drop), 0);
    char seq[33];
    // Sends 40 more distinct names than a session remembers, so old entries have to make room. The
    // held offer is the oldest of all and would be the first to go if age alone decided.
    for (unsigned i = 0; i < P2P_BIND_SEEN_MAX + 40; ++i) {
        std::snprintf(seq, sizeof seq, "bnd.seq.%016x", i);
        ASSERT_EQ(receive(p2p_bind_offer, seq), netresult_ok);
    }
    EXPECT_EQ(p2p_bind_seen_count(service_, &e1_), static_cast<int64_t>(P2P_BIND_SEEN_MAX));
    engine_.take();
    ASSERT_EQ(receive(p2p_bind_offer, "bnd.seq.held000000000000"), netresult_ok);
    EXPECT_TRUE(engine_.take().empty()) << "the dropped offer is still held off";
    // The same offer twice before any drop reaches the engine twice.
    ASSERT_EQ(receive(p2p_bind_offer, seq), netresult_ok);
    ASSERT_EQ(receive(p2p_bind_offer, seq), netresult_ok);
    EXPECT_EQ(engine_.take().size(), 2u);
}

TEST_F(bind_service, TwoOffersWithOneSequenceNameLeaveNothingPendingWhenThePeerGoes)
{
    const char* p2p = "p2p.bnd.00000001.chnl";
    ASSERT_EQ(register_list(p2p_bind_media_offer_list, desc(0, p2p, nullptr, &e1_), 1), 0);
    const engine_session_desc d = desc(1, p2p, nullptr, &e1_);
    ASSERT_EQ(p2p_bind_command_run(service_, 0x3000, &d, sizeof d), 0);
    // Repeats the very same sequence name. Both commands succeed, yet no pending offer remains
    // under that name, as the single report below shows.
    ASSERT_EQ(p2p_bind_command_run(service_, 0x3000, &d, sizeof d), 0);
    const engine_session_desc other = desc(1, p2p, nullptr, &e1_, "bnd.seq.0000000000000002");
    ASSERT_EQ(p2p_bind_command_run(service_, 0x3000, &other, sizeof other), 0);
    engine_.take();
    netstream_peer_state gone{};
    gone.state = netstream_peer_gone;
    netstream_peer_report report{};
    report.endpoint_id = e1_;
    report.node_id = n1_;
    report.state = &gone;
    report.context[0] = service_;
    // Calls the peer state callback directly, with the service in context[0]. The state is passed
    // by pointer, so gone has to live until the call returns.
    p2p_bind_on_peer_state(&report, nullptr);
    const std::vector<request> got = engine_.take();
    ASSERT_EQ(got.size(), 1u) << "only the second sequence name is pending";
    EXPECT_EQ(got[0].code, 0x540Fu);
    EXPECT_EQ(got[0].state, p2p_bind_state_pending_lost);
    EXPECT_EQ(got[0].sequence, "bnd.seq.0000000000000002");
    // Waits instead of checking once, since the session need not be removed yet when the callback
    // returns. Of the two sessions made in SetUp, one is left.
    EXPECT_TRUE(node_fixture::wait_until([&] { return p2p_bind_session_count(service_) == 1; }));
}

} // namespace
