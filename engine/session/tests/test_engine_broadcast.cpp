// labels: threaded
// The multichannel broadcast in one process: the streamer's start and stop
// commands, the channels viewers bind, the one provider they share and the
// bit rate their advice gives it, the totals of every period, and the
// announcements that presence and the peers' own broadcasts cause.
#include "binding_fixture.h"

#include <chrono>
#include <set>
#include <string>

#include "binding_table.h"
#include "engine_broadcast.h"
#include "net/binding_names.h"
#include "net/node_service.h"
#include "profile_manager.h"

namespace {

// The id has the shape the presence test checks on generated ones: the 8 characters "bnd.seq." and
// 16 digits make 24.
constexpr const char* BROADCAST_SEQUENCE = "bnd.seq.00000000000000c4";

// The number is printed as eight upper-case hex digits, so channel 4 becomes
// "p2m.bnd.00000004.chnl" and channel 10 would end in 0000000A. The 21 characters and the
// terminator fit the 32-byte buffer.
std::string channel_name(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "p2m.bnd.%08X.chnl", static_cast<unsigned>(i));
    return text;
}

// Everything but the sequence stays zero. The same request serves start and stop, and the started
// event carries the sequence back.
engine_broadcast_request broadcast_request()
{
    engine_broadcast_request r{};
    r.sequence = name_of(BROADCAST_SEQUENCE);
    return r;
}

class engine_broadcast_test : public engine_binding_test {
protected:
    void SetUp() override
    {
        engine_binding_test::SetUp();
        // Counts and waits in the tests see just the codes attached here, so a test that needs
        // another code has to attach it before the action it watches.
        ASSERT_TRUE(log_.attach({engine_event_error, engine_event_peer_broadcast_started,
                                 engine_event_peer_broadcast_stopped, engine_event_total_statistics,
                                 engine_event_stream_started, engine_event_stream_stopped,
                                 engine_event_broadcast_started, engine_event_broadcast_stopped,
                                 p2p_bind_cmd_announce_code, p2p_bind_cmd_announce_end_code}));
        // The broadcast start depends on these two settings. Four channels give the viewers the
        // names 0 to 3 and leave 4 for the announcement; a profile of -1 in place of 1 makes the
        // start fail.
        local_media_settings* lms = local_media_settings_current.load();
        local_media_settings_set_quality(lms, local_media_broadcast_channels, 4);
        local_media_settings_set_quality(lms, local_media_broadcast_profile, 1);
    }
    // One viewer's offer for broadcast channel i (each from an engine of its own).
    std::vector<uint8_t> offer_for(int i)
    {
        const std::string node = "node.viewer" + std::to_string(i);
        const std::string endpoint = "endpoint.viewer" + std::to_string(i);
        // A process runs one engine at a time, as engine_start refuses a second. The tests
        // therefore collect the viewers' offers first and start the streamer afterwards.
        start_viewer();
        return viewer_offer(channel_name(i).c_str(), node.c_str(), endpoint.c_str());
    }
    // The streamer, accepting at once, captures a 1920x1080 test picture.
    void start_broadcaster()
    {
        start_streamer(1);
        engine_context* e = engine_current.load();
        // The id ties the two steps together: the source is registered under it and then selected
        // by it, so the order matters. The picture is larger than the 768x448 the totals report,
        // which shows that the mode comes from the broadcast and not from the capture.
        const netxid id = name_of("test.source.1080p");
        const netvideo_mode mode{1920, 1080, 60, 1};
        ASSERT_EQ(mmfw_source_registry_add_video_test(e->profiles->video_registry, MMFW_VAPI_SOFTWARE, &id, &mode,
                                                      netfourcc("I420"), 0),
                  0);
        engine_media_id select{1, id};
        ASSERT_EQ(control(engine_control_select_capture, select), netresult_ok);
        // Whatever the engine start and the selection reported is dropped, so later counts begin
        // at zero.
        log_.clear();
    }
    // The broadcaster with its broadcast started (engine_event_broadcast_started seen).
    void start_broadcast()
    {
        // An ASSERT inside a helper returns from that helper alone. The macro passes the failure
        // on, so no start command goes to a streamer that did not come up.
        ASSERT_NO_FATAL_FAILURE(start_broadcaster());
        post_broadcast(engine_cmd_broadcast_start);
        ASSERT_TRUE(log_.wait_for(engine_event_broadcast_started));
    }
    void post_broadcast(uint32_t code)
    {
        // Posting does not wait for the outcome. Callers wait for the started, stopped or error
        // event before they look at the engine's state.
        const engine_broadcast_request r = broadcast_request();
        deam_post_command(code, &r, sizeof r);
    }
    // Viewer i's offer taken and confirmed: the channel is bound.
    void bind_viewer(int i, const std::vector<uint8_t>& offer)
    {
        // The offer has to be taken before the confirm. Both name the same node, endpoint and
        // channel, so i must be the index that offer_for was given.
        ASSERT_EQ(control_bytes(engine_control_bind_offer, offer), netresult_ok);
        const std::string node = "node.viewer" + std::to_string(i);
        const std::string endpoint = "endpoint.viewer" + std::to_string(i);
        const std::string channel = channel_name(i);
        ASSERT_EQ(control_bytes(engine_control_bind_confirm,
                                table_of(2, addresses(node.c_str(), endpoint.c_str(), channel.c_str()), {})),
                  netresult_ok);
    }
    // The last engine_event_total_statistics that arrived after `from` of them.
    binding_totals_event totals_after(size_t from)
    {
        // The wait is for a count, but the newest report is returned. With from = 3 it waits for a
        // fourth, and if a fifth is already there, the fifth is the answer. A timeout fails the
        // test without ending it, and the result is then an older report or zeros.
        EXPECT_TRUE(log_.wait_for(engine_event_total_statistics, from + 1));
        binding_totals_event last{};
        for (const auto& m : log_.snapshot())
            if (m.code == engine_event_total_statistics)
                last = m.as<binding_totals_event>();
        return last;
    }
};

// Follows a start from the posted command to its two announcements, the table it fills and the
// periodic totals, then starts again to show that a running table is not rebuilt.
TEST_F(engine_broadcast_test, a_start_makes_one_idle_record_per_channel_and_announces_the_offer)
{
    ASSERT_NO_FATAL_FAILURE(start_broadcast());
    engine_context* e = engine_current.load();
    log_.settle(); // the announcement goes on the other topic
    const auto started = [&] {
        for (const auto& m : log_.snapshot())
            if (m.code == engine_event_broadcast_started)
                return m;
        return event_log::message{};
    }();
    // The payload is twice 136 bytes, and the request's sequence id begins at the second half.
    EXPECT_EQ(started.payload.size(), 272u);
    EXPECT_EQ(std::memcmp(started.payload.data() + 136, name_of(BROADCAST_SEQUENCE).raw, NETXID_SIZE), 0);
    ASSERT_EQ(log_.count(p2p_bind_cmd_announce_code), 1u);
    for (const auto& m : log_.snapshot())
        if (m.code == p2p_bind_cmd_announce_code) {
            const auto d = m.as<engine_session_desc>();
            EXPECT_EQ(d.kind, 2);
            EXPECT_EQ(netxid_compare_str(d.addresses.address[engine_address_channel].raw, "p2m.bnd.00000004.chnl"), 0)
                << "the name after the viewers' channels";
            EXPECT_EQ(std::memcmp(d.addresses.address[engine_address_sequence].raw, name_of(BROADCAST_SEQUENCE).raw,
                                  NETXID_SIZE),
                      0);
        }

    // The table holds one record for each of the four configured channels, idle because no offer
    // has come in. A name without a record answers -1, which keeps "missing" apart from "idle".
    EXPECT_EQ(binding_table_mode(e->bindings), binding_mode_broadcast);
    for (int i = 0; i < 4; ++i) {
        const netxid name = name_of(channel_name(i).c_str());
        EXPECT_EQ(binding_state(e->bindings, &name), binding_idle) << channel_name(i);
    }
    const netxid fifth = name_of(channel_name(4).c_str());
    EXPECT_EQ(binding_state(e->bindings, &fifth), -1) << "no record past the count";

    // Every period reports the totals, with nobody bound as well.
    const binding_totals_event t = totals_after(0);
    // The bit counts are zero without viewers, yet the video mode and audio format are filled in
    // already. The width 768 at the source's 16:9 shape gives 768 * 1080 / 1920 = 432 lines,
    // reported as 448.
    EXPECT_EQ(t.bound_count, 0u);
    EXPECT_EQ(t.out_audio_bits, 0u);
    EXPECT_EQ(t.out_video_bits, 0u);
    EXPECT_EQ(t.video_mode.width, 768u);
    EXPECT_EQ(t.video_mode.height, 448u) << "432 rounds to 448";
    EXPECT_EQ(t.video_mode.rate_num, 30u);
    EXPECT_EQ(t.audio_format.rate, 48000u);
    // The count is read before the wait, so the report that satisfies it has to be a new one and
    // cannot be the one checked above.
    const size_t seen = log_.count(engine_event_total_statistics);
    EXPECT_EQ(totals_after(seen).bound_count, 0u) << "and again the next period";

    // A second start finds the table active: it stays as it is.
    EXPECT_EQ(binding_table_activate(e->bindings, binding_mode_broadcast, 2, nullptr, nullptr, nullptr), netresult_no);
    post_broadcast(engine_cmd_broadcast_start);
    // The log was not cleared since the first start, hence a count of 2. A repeated start is
    // answered with the same event and without an error.
    ASSERT_TRUE(log_.wait_for(engine_event_broadcast_started, 2));
    for (int i = 0; i < 4; ++i) {
        const netxid name = name_of(channel_name(i).c_str());
        EXPECT_EQ(binding_state(e->bindings, &name), binding_idle);
    }
    EXPECT_EQ(log_.count(engine_event_error), 0u);
}

// Binds two viewers, opens one video stream by a posted event, feeds in bit rate advice and then
// stops the broadcast, checking at each stage what the viewers share and what each keeps for
// itself.
TEST_F(engine_broadcast_test, viewers_share_one_provider_and_its_rate_follows_the_least_advice)
{
    const std::vector<uint8_t> offers[2] = {offer_for(0), offer_for(1)};
    const std::vector<uint8_t> late = offer_for(0);  // another viewer wants channel 0 too
    ASSERT_NO_FATAL_FAILURE(start_broadcast());
    engine_context* e = engine_current.load();

    bind_viewer(0, offers[0]);
    // Taken after the first viewer's binding as the reference for the second. It must be above
    // zero, or the equality below would hold with no provider at all.
    const uint32_t entries = profile_entry_count(e->profiles);
    ASSERT_GT(entries, 0u);
    bind_viewer(1, offers[1]);
    EXPECT_EQ(profile_entry_count(e->profiles), entries) << "the second viewer's streams join the same entries";
    std::vector<uint8_t> taken = late;
    // The late offer was built with viewer 0's node name. Writing another name at byte 140, after
    // the leading 4 bytes and one 136-byte address, makes it come from a different node, so the
    // answer is about the occupied channel and not about a repeated offer.
    netxid_from_str(reinterpret_cast<netxid*>(taken.data() + 4 + 136), "node.viewer9");
    EXPECT_EQ(control_bytes(engine_control_bind_offer, taken), netresult_already) << "channel 0 is bound";

    // Both viewers count in the totals.
    const size_t seen = log_.count(engine_event_total_statistics);
    EXPECT_EQ(totals_after(seen).bound_count, 2u);

    // The first viewer's video stream is bound: the one encoder plays.
    profile_slot* slot = profile_slot_video(e->profiles);
    ASSERT_NE(slot, nullptr);
    // Both ids are copied by value while the slot is being read, so they can still be used after
    // the reader is released. The walk goes on to the end and keeps the last entry whose name
    // parses as a split stream.
    netxid stream{}, slot_name = slot->hdr.key;
    for (nettable_item* it = nettable_next(slot->entries, nullptr, 1); it; it = nettable_next(slot->entries, it, 1))
        if (engine_parse_stream_name(&it->key, stream_name_split) == 1)
            stream = it->key;
    nettable_release_reader(e->profiles->slots);
    ASSERT_FALSE(netxid_is_empty(stream.raw)) << "a split video stream";
    // The test posts the sending service's "opened" event itself. Binding, node and peer repeat
    // viewer 0's confirmed addresses, and slot and stream are the names just read from the table.
    delivery_send_stream_event record{};
    record.binding = name_of(channel_name(0).c_str());
    record.node = name_of("node.viewer0");
    record.peer = name_of("endpoint.viewer0");
    record.slot = slot_name;
    record.stream = stream;
    deam_post_event(delivery_evt_send_opened, &record, sizeof record);
    // The ladder row and the bit rate are read after this event, since the posted event is handled
    // on another thread. The starting rate is compared with the ladder entry itself, so a changed
    // ladder needs no new number here.
    ASSERT_TRUE(log_.wait_for(engine_event_stream_started));
    EXPECT_EQ(e->profiles->ladder_row.load(), 1) << "the broadcast row";
    EXPECT_EQ(e->profiles->video_ladder[1][7], 2000000u) << "the ceiling of a 768x448 broadcast";
    EXPECT_EQ(e->profiles->video_bitrate.load(), e->profiles->video_ladder[1][PROFILE_START_LEVEL]);

    auto advise = [&](int i, uint64_t bitrate, int32_t level) {
        // The report is laid out by hand: channel at 0, endpoint at 136, stream at 272, the 8-byte
        // bit rate at 408 and the 4-byte level at 416. The last four of the 424 bytes stay zero.
        uint8_t report[424] = {};
        const netxid channel = name_of(channel_name(i).c_str());
        const netxid endpoint = name_of(("endpoint.viewer" + std::to_string(i)).c_str());
        std::memcpy(report, channel.raw, NETXID_SIZE);
        std::memcpy(report + 136, endpoint.raw, NETXID_SIZE);
        std::memcpy(report + 272, stream.raw, NETXID_SIZE);
        std::memcpy(report + 408, &bitrate, sizeof bitrate);
        std::memcpy(report + 416, &level, sizeof level);
        // The first settle lets earlier events finish, the second lets this report take effect, so
        // the caller can read video_bitrate straight away.
        log_.settle();
        deam_post_event(delivery_evt_send_report, report, sizeof report);
        log_.settle();
    };
    // Traced: viewer 0 alone gives 4000000; viewer 1's 2500000 lowers the shared rate; viewer 0
    // repeating 4000000 changes nothing, because viewer 1's last advice is remembered and
    // min(4000000, 2500000) is still 2500000.
    advise(0, 4000000, 5);
    EXPECT_EQ(e->profiles->video_bitrate.load(), 4000000u);
    advise(1, 2500000, 3);
    EXPECT_EQ(e->profiles->video_bitrate.load(), 2500000u) << "the least of both viewers";
    advise(0, 4000000, 5);
    EXPECT_EQ(e->profiles->video_bitrate.load(), 2500000u) << "the slower viewer still holds it down";
    for (int i = 0; i < 2; ++i) {
        const netxid name = name_of(channel_name(i).c_str());
        // Advice is stored per binding although the rate is shared: index 1 is video, and the
        // levels 5 and 3 stay with their viewers. Each acquire is paired with a release.
        engine_binding* b = binding_acquire(e->bindings, &name);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->advice[1].level, i == 0 ? 5 : 3);
        binding_release(e->bindings, b);
    }

    // The stop ends the announcement, the provider, the table and the
    // sending service's registrations of the broadcast's streams.
    log_.clear();
    // The counter is read under the service's lock and before the stop is posted, so the check
    // below can ask for exactly one more.
    const size_t forgets = [&] {
        std::lock_guard<std::mutex> hold(media_.lock);
        return media_.forgets;
    }();
    post_broadcast(engine_cmd_broadcast_stop);
    ASSERT_TRUE(log_.wait_for(engine_event_broadcast_stopped));
    {
        // Nothing settles between the stopped event and this check, so the registrations have to
        // be forgotten before the stop is reported.
        std::lock_guard<std::mutex> hold(media_.lock);
        EXPECT_EQ(media_.forgets, forgets + 1) << "the registrations outlived the broadcast";
    }
    log_.settle();
    EXPECT_EQ(log_.count(p2p_bind_cmd_announce_end_code), 1u);
    for (const auto& m : log_.snapshot())
        if (m.code == p2p_bind_cmd_announce_end_code) {
            // The end carries kind 1 where the announcement carried kind 2, and names the same
            // channel, the one after the viewers' four.
            const auto d = m.as<engine_session_desc>();
            EXPECT_EQ(d.kind, 1);
            EXPECT_EQ(netxid_compare_str(d.addresses.address[engine_address_channel].raw, "p2m.bnd.00000004.chnl"), 0);
        }
    // The stop task reports the stream after it took the entry out.
    EXPECT_TRUE(log_.wait_for(engine_event_stream_stopped)) << "the provider's stream stopped";
    EXPECT_EQ(profile_entry_count(e->profiles), 0u) << "no provider is left";
    EXPECT_FALSE(binding_table_active(e->bindings));
    EXPECT_EQ(binding_table_mode(e->bindings), binding_mode_none);
}

// Posts the same peer's presence before and during a broadcast. Without one it must cause nothing;
// with one, each event leads to an announcement addressed to that peer.
TEST_F(engine_broadcast_test, presence_announces_the_running_broadcast_to_each_peer)
{
    start_broadcaster();
    uint8_t presence[sizeof(p2p_peer_record)] = {};
    const netxid node = name_of("node.newcomer"), endpoint = name_of("endpoint.newcomer");
    std::memcpy(presence, node.raw, NETXID_SIZE);
    std::memcpy(presence + 136, endpoint.raw, NETXID_SIZE);
    deam_post_event(p2p_event_announced_us, presence, sizeof presence);
    // There is no event to wait for when nothing should happen, so settling comes before the zero
    // count.
    log_.settle();
    EXPECT_EQ(log_.count(p2p_bind_cmd_announce_code), 0u) << "no broadcast runs";
    EXPECT_FALSE(binding_table_active(engine_current.load()->bindings));

    post_broadcast(engine_cmd_broadcast_start);
    ASSERT_TRUE(log_.wait_for(engine_event_broadcast_started));
    log_.settle(); // the start's own announcement is in before the clear
    log_.clear();
    // The same peer is reported twice on purpose: repeats are not merged, so two announcements
    // must follow.
    deam_post_event(p2p_event_announced_us, presence, sizeof presence);
    deam_post_event(p2p_event_announced_us, presence, sizeof presence);
    ASSERT_TRUE(log_.wait_for(p2p_bind_cmd_announce_code, 2));
    std::set<std::string> sequences;
    for (const auto& m : log_.snapshot()) {
        if (m.code != p2p_bind_cmd_announce_code)
            continue;
        const auto d = m.as<engine_session_desc>();
        EXPECT_EQ(std::memcmp(d.addresses.address[engine_address_node].raw, node.raw, NETXID_SIZE), 0);
        EXPECT_EQ(std::memcmp(d.addresses.address[engine_address_endpoint].raw, endpoint.raw, NETXID_SIZE), 0);
        EXPECT_EQ(netxid_compare_str(d.addresses.address[engine_address_channel].raw, "p2m.bnd.00000004.chnl"), 0);
        const std::string sequence(reinterpret_cast<const char*>(d.addresses.address[engine_address_sequence].raw));
        EXPECT_EQ(sequence.rfind("bnd.seq.", 0), 0u) << sequence;
        EXPECT_EQ(sequence.size(), 24u) << sequence;
        // A set drops equal strings, so its size of 2 below proves that the two ids differ.
        sequences.insert(sequence);
    }
    EXPECT_EQ(sequences.size(), 2u) << "each announcement has a sequence id of its own";
    EXPECT_EQ(log_.count(engine_event_broadcast_started), 0u) << "presence does not restart the broadcast";
}

// Makes the announcement fail while a viewer is bound. The failure must stay with the newcomer:
// the table remains in broadcast mode and channel 0 remains bound.
TEST_F(engine_broadcast_test, a_failed_announcement_to_a_new_peer_keeps_the_bound_viewers)
{
    const std::vector<uint8_t> offer = offer_for(0);
    ASSERT_NO_FATAL_FAILURE(start_broadcast());
    engine_context* e = engine_current.load();
    bind_viewer(0, offer);
    log_.settle();
    log_.clear();
    // Detached after the viewer is bound, since the offer and confirm come first, and before the
    // presence event that needs a taker.
    media_.detach(); // the binding service is gone: the offer list finds no taker
    uint8_t presence[sizeof(p2p_peer_record)] = {};
    std::memcpy(presence, name_of("node.newcomer").raw, NETXID_SIZE);
    deam_post_event(p2p_event_announced_us, presence, sizeof presence);
    log_.settle();
    EXPECT_EQ(log_.count(p2p_bind_cmd_announce_code), 0u);
    EXPECT_EQ(binding_table_mode(e->bindings), binding_mode_broadcast);
    const netxid channel = name_of(channel_name(0).c_str());
    EXPECT_EQ(binding_state(e->bindings, &channel), binding_bound);
}

TEST_F(engine_broadcast_test, a_peers_broadcast_ending_on_a_broadcasting_node_only_reports_it)
{
    const std::vector<uint8_t> offer = offer_for(0);
    ASSERT_NO_FATAL_FAILURE(start_broadcast());
    engine_context* e = engine_current.load();
    bind_viewer(0, offer);
    // SetUp does not attach these two codes. Without this line the check that no end starts would
    // pass whatever the engine did.
    ASSERT_TRUE(log_.attach({engine_event_stopping, engine_event_closed}));
    log_.clear();
    // The descriptor carries the bound viewer's own node, endpoint and channel, so a handler that
    // wrongly ended the matching binding would be noticed.
    const engine_session_desc ended = desc_of(2, addresses("node.viewer0", "endpoint.viewer0", channel_name(0).c_str()));
    for (uint32_t code : {0x540Du, 0x540Eu})
        EXPECT_EQ(control(code, &ended, sizeof ended - 1), netresult_bad_argument) << "a cut descriptor";
    EXPECT_EQ(control(engine_control_peer_broadcast_stopped, ended), netresult_ok);
    EXPECT_EQ(control(engine_control_peer_broadcast_started, ended), netresult_ok);
    log_.settle();
    EXPECT_EQ(log_.count(engine_event_peer_broadcast_stopped), 1u);
    EXPECT_EQ(log_.count(engine_event_peer_broadcast_started), 1u);
    EXPECT_EQ(log_.count(engine_event_stopping) + log_.count(engine_event_closed), 0u) << "no end starts";
    const netxid channel = name_of(channel_name(0).c_str());
    EXPECT_EQ(binding_state(e->bindings, &channel), binding_bound) << "the viewer stays bound";
}

// A start finds the table in point-to-point mode and fails with netresult_already. A stop is still
// reported, but must take neither the binding nor its providers with it.
TEST_F(engine_broadcast_test, broadcast_commands_leave_a_point_to_point_binding_alone)
{
    bound_streamer();
    engine_context* e = engine_current.load();
    log_.clear();
    post_broadcast(engine_cmd_broadcast_start);
    ASSERT_TRUE(log_.wait_for(engine_event_error));
    log_.settle();
    EXPECT_EQ(log_.count(engine_event_broadcast_started), 0u) << "no broadcast starts beside the binding";
    EXPECT_EQ(log_.count(p2p_bind_cmd_announce_code), 0u);
    for (const auto& m : log_.snapshot())
        if (m.code == engine_event_error)
            EXPECT_EQ(m.as<engine_error_record>().result, netresult_already);

    // A stop without a broadcast still reports, and the binding runs on.
    log_.clear();
    post_broadcast(engine_cmd_broadcast_stop);
    ASSERT_TRUE(log_.wait_for(engine_event_broadcast_stopped));
    log_.settle();
    EXPECT_EQ(log_.count(p2p_bind_cmd_announce_end_code), 1u);
    EXPECT_EQ(log_.count(engine_event_stopping), 0u);
    EXPECT_EQ(binding_table_mode(e->bindings), binding_mode_p2p);
    EXPECT_EQ(binding_state(e->bindings, &channel_), binding_bound) << "the binding runs on";
    EXPECT_GT(profile_entry_count(e->profiles), 0u);
}

TEST_F(engine_broadcast_test, a_start_without_a_broadcast_profile_fails_and_leaves_the_table)
{
    start_broadcaster();
    // Written after the engine is up and just before the command, which shows that the start
    // command reads the current setting and not a value kept from the engine's start.
    local_media_settings_set_quality(local_media_settings_current.load(), local_media_broadcast_profile, -1);
    post_broadcast(engine_cmd_broadcast_start);
    ASSERT_TRUE(log_.wait_for(engine_event_error));
    log_.settle();
    EXPECT_EQ(log_.count(engine_event_broadcast_started), 0u);
    EXPECT_EQ(log_.count(p2p_bind_cmd_announce_code), 0u);
    for (const auto& m : log_.snapshot())
        if (m.code == engine_event_error) {
            // The error names the command that failed as its origin, which lets a listener tie the
            // report to its request.
            const auto error = m.as<engine_error_record>();
            EXPECT_EQ(error.origin, static_cast<int32_t>(engine_cmd_broadcast_start));
            EXPECT_EQ(error.result, netresult_refused);
            EXPECT_STREQ(error.text, "Failed on start broadcast.");
        }
    // A start that fails must not leave an active table, because an active table would turn down
    // the next activation.
    EXPECT_FALSE(binding_table_active(engine_current.load()->bindings));
}

} // namespace
