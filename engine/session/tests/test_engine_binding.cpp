// labels: threaded
// The binding lifecycle in one process, the engine playing each side in
// turn: the viewer's bind command and offer, the streamer's acceptance,
// answer and confirmation, the ends from either side, and what a peer that
// writes its own bind records cannot make the engine do.
#include "binding_fixture.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "engine_binding.h"
#include "engine_bitrate.h"
#include "engine_messages.h"
#include "engine_providers.h"
#include "delivery_reorder.h"
#include "mmfw_events.h"
#include "mmfw_catalogue.h"
#include "mmfw_frame.h"
#include "mmfw_source_registry.h"
#include "platform/memory.h"
#include "runtime/netcallback.h"
#include "runtime/netsignal.h"
#include "../../../vararevidiz/tests/watchdog.h"

namespace {

// A trim that waits until the test lets it go, standing in for a large heap
// on a busy machine.
namespace held_trim {
std::mutex lock;
std::condition_variable change;
bool held = false;

void trim()
{
    std::unique_lock<std::mutex> hold(lock);
    change.wait(hold, [] { return !held; });
}

void install()
{
    std::lock_guard<std::mutex> hold(lock);
    held = true;
    netplatform_memory_set_trim(trim);
}

void release()
{
    {
        std::lock_guard<std::mutex> hold(lock);
        held = false;
    }
    change.notify_all();
}
} // namespace held_trim

// An end of a binding held at one of its steps until the test lets it go:
// a busy machine's scheduling there.
namespace held_end {
std::mutex lock;
std::condition_variable change;
engine_end_step at = engine_end_record_freed;
bool armed = false;
bool reached = false;
bool held = false;

void hold(const netxid*, engine_end_step step)
{
    std::unique_lock<std::mutex> guard(lock);
    if (!armed || step != at)
        return;
    armed = false;
    reached = true;
    change.notify_all();
    change.wait(guard, [] { return !held; });
}

// Holds the next end that gets to the step.
void install(engine_end_step step = engine_end_record_freed)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        at = step;
        armed = held = true;
        reached = false;
    }
    engine_set_end_hold_for_test(hold);
}

bool wait_reached()
{
    std::unique_lock<std::mutex> guard(lock);
    return change.wait_for(guard, std::chrono::seconds(120), [] { return reached; });
}

void release()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        held = armed = false;
    }
    change.notify_all();
}
} // namespace held_end

// Polls until the condition holds; the deadline is for a hang.
template <typename Condition>
bool eventually(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(engine_binding_test, streamer_accepts_answers_binds_and_closes)
{
    start_viewer();
    const std::vector<uint8_t> offer = viewer_offer();
    ASSERT_GT(offer.size(), 816u) << "the offer carries channels";
    const auto codes = log_.codes_seen();
    EXPECT_EQ(codes, (std::vector<uint32_t>{delivery_cmd_link, p2p_bind_cmd_offer_code}))
        << "link record, then the offer";

    start_streamer();
    log_.clear();
    ASSERT_EQ(control_bytes(engine_control_bind_offer, offer), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_accepted));
    EXPECT_EQ(control_bytes(engine_control_bind_offer, offer), netresult_no) << "a repeat from the pending viewer";
    std::vector<uint8_t> other = offer;
    netxid_from_str(reinterpret_cast<netxid*>(other.data() + 4 + 136), "node.other");
    EXPECT_EQ(control_bytes(engine_control_bind_offer, other), netresult_already) << "channel 0 is held";
    log_.settle();
    EXPECT_EQ(log_.count(p2p_bind_cmd_answer_code), 0u) << "accept-at-once 0 waits for the application";

    // The application accepts.
    const engine_session_desc accept = desc_of(2, addresses("node.viewer", "endpoint.viewer"));
    deam_post_command(engine_cmd_bind, &accept, sizeof accept);
    ASSERT_TRUE(log_.wait_for(p2p_bind_cmd_answer_code));
    {
        std::lock_guard<std::mutex> hold(media_.lock);
        EXPECT_FALSE(media_.answer_list.empty());
        ASSERT_FALSE(media_.registrations.empty()) << "outgoing streams registered";
    }
    EXPECT_GT(profile_entry_count(engine_current.load()->profiles), 0u);

    // The viewer's confirmation binds it; repeated, it changes nothing.
    const std::vector<uint8_t> confirm = table_of(2, addresses("node.viewer", "endpoint.viewer"), {});
    ASSERT_EQ(control_bytes(engine_control_bind_confirm, confirm), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_bound));
    EXPECT_EQ(control_bytes(engine_control_bind_confirm, confirm), netresult_refused);
    EXPECT_EQ(control_bytes(engine_control_bind_offer, offer), netresult_already) << "bound: no further offer";
    log_.settle();
    EXPECT_EQ(log_.count(engine_event_bound), 1u);

    // The viewer drops the binding.
    const engine_session_desc drop = desc_of(0, addresses("node.viewer", "endpoint.viewer"));
    ASSERT_EQ(control(engine_control_bind_dropped, drop), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_closed));
    std::vector<uint32_t> events;
    for (uint32_t c : log_.codes_seen())
        if (c >= engine_event_accepted && c <= engine_event_closed)
            events.push_back(c);
    EXPECT_EQ(events, (std::vector<uint32_t>{engine_event_accepted, engine_event_bound, engine_event_stopping,
                                             engine_event_closed}));
    for (const auto& m : log_.snapshot()) {
        if (m.code == engine_event_bound) {
            EXPECT_EQ(m.as<engine_session_desc>().kind, 2) << "bound as the acceptor";
        }
    }
    EXPECT_EQ(profile_entry_count(engine_current.load()->profiles), 0u) << "no provider entry is left";
    EXPECT_FALSE(binding_table_active(engine_current.load()->bindings));
    EXPECT_EQ(control(engine_control_bind_dropped, drop), netresult_no) << "nothing left to end";
}

TEST_F(engine_binding_test, viewer_adopts_the_answer_and_unbinds)
{
    const std::vector<uint8_t> answer = streamer_answer();
    start_viewer();
    viewer_offer();
    log_.clear();
    std::vector<uint8_t> stranger = answer;
    netxid_from_str(reinterpret_cast<netxid*>(stranger.data() + 4 + 136), "node.other");
    EXPECT_EQ(control_bytes(engine_control_bind_answer, stranger), netresult_refused)
        << "an answer for no pending binding";
    EXPECT_EQ(playback_entry_count(engine_current.load()->playback), 0u) << "and nothing was built for it";
    ASSERT_EQ(control_bytes(engine_control_bind_answer, answer), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_bound));
    for (const auto& m : log_.snapshot())
        if (m.code == engine_event_bound)
            EXPECT_EQ(m.as<engine_session_desc>().kind, 1) << "bound as the requester";
    EXPECT_GT(playback_entry_count(engine_current.load()->playback), 0u) << "one consumer entry per stream";
    EXPECT_EQ(control_bytes(engine_control_bind_answer, answer), netresult_refused) << "a repeated answer";

    // Received frames: an unknown stream is refused; the first frames of a
    // known one start it, reported once.
    ASSERT_TRUE(log_.attach({engine_event_stream_started}));
    delivery_stream_descriptor d{};
    d.media = 1;
    d.binding = channel_;
    d.stream = name_of("stream.nobody");
    EXPECT_EQ(control(engine_control_received_frames, &d, sizeof d, nullptr), netresult_refused);
    {
        std::lock_guard<std::mutex> hold(media_.lock);
        uint64_t count = 0;
        std::memcpy(&count, answer.data() + 808, 8);
        for (uint64_t i = 0; i < count; ++i) {
            const auto* c = reinterpret_cast<const engine_channel_desc*>(answer.data() + 816 + i * 1056);
            if ((c->kind & 0x12) == 0x2)
                d.stream = c->stream;
        }
    }
    uint8_t bytes[16] = {0, 0, 0, 1};
    mmfw_frame frame{};
    frame.timestamp = 0;
    frame.flags = MMFW_FRAME_KEY | MMFW_FRAME_TIMESTAMP;
    frame.data = bytes;
    frame.size = sizeof bytes;
    control(engine_control_received_frames, &d, sizeof d, &frame);
    frame.timestamp = 33000000;
    control(engine_control_received_frames, &d, sizeof d, &frame);
    ASSERT_TRUE(log_.wait_for(engine_event_stream_started));
    log_.settle();
    EXPECT_EQ(log_.count(engine_event_stream_started), 1u) << "once per entry";

    // The application unbinds with kind 0: the table's kind goes out, and
    // once the binding has closed its consumer is gone, not just unlisted.
    const auto entries = playback_entries(PROFILE_VIDEO_SLOT);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_NE(entries[0].second, 0u);
    // What the binding freed is given back, but its end is told first: a
    // trim held up (a large heap on a busy machine) keeps the close waiting
    // for nothing. The trim here waits until the close is seen.
    const engine_session_desc unbind = desc_of(0, addresses("node.streamer", "endpoint.streamer"));
    const uint64_t trims = netplatform_memory_trims();
    held_trim::install();
    deam_post_command(engine_cmd_unbind, &unbind, sizeof unbind);
    const ::testing::AssertionResult closed = log_.wait_for(engine_event_closed);
    held_trim::release();
    ASSERT_TRUE(closed) << "the end waited for the trim";
    EXPECT_FALSE(nethandle_exists(mmfw_pipeline_table(), entries[0].second)) << "the consumer outlived its binding";
    EXPECT_TRUE(eventually([&] { return netplatform_memory_trims() > trims; }))
        << "what the binding freed is given back";
    netplatform_memory_set_trim(nullptr);
    for (const auto& m : log_.snapshot())
        if (m.code == p2p_bind_cmd_drop_code)
            EXPECT_EQ(m.as<engine_session_desc>().kind, 1);
    EXPECT_EQ(log_.count(p2p_bind_cmd_drop_code), 1u);
    std::vector<uint32_t> events;
    for (uint32_t c : log_.codes_seen())
        if (c >= engine_event_accepted && c <= engine_event_closed)
            events.push_back(c);
    EXPECT_EQ(events, (std::vector<uint32_t>{engine_event_bound, engine_event_stopping, engine_event_closed}))
        << "the requester's sequence";
    EXPECT_EQ(playback_entry_count(engine_current.load()->playback), 0u) << "no consumer entry is left";
}

TEST_F(engine_binding_test, a_refusal_ends_a_pending_binding_once)
{
    start_viewer();
    viewer_offer();
    log_.clear();
    const engine_session_desc refusal = desc_of(0, addresses("node.streamer", "endpoint.streamer"));
    ASSERT_EQ(control(engine_control_bind_refused, refusal), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_refused));
    EXPECT_GE(control(engine_control_bind_refused, refusal), 0) << "a second refusal";
    log_.settle();
    EXPECT_EQ(log_.codes_seen(), (std::vector<uint32_t>{engine_event_stopping, engine_event_refused}));
}

TEST_F(engine_binding_test, an_offer_during_an_evaluation_is_refused)
{
    start_viewer();
    const std::vector<uint8_t> offer = viewer_offer();
    start_streamer();
    engine_current.load()->evaluating.store(1);
    EXPECT_EQ(control_bytes(engine_control_bind_offer, offer), netresult_already);
    EXPECT_FALSE(binding_table_active(engine_current.load()->bindings)) << "nothing changed";
}

TEST_F(engine_binding_test, rate_advice_is_held_to_the_stream_and_broadcast_changes_nothing)
{
    start_viewer();
    const std::vector<uint8_t> offer = viewer_offer();
    start_streamer(1);
    ASSERT_EQ(control_bytes(engine_control_bind_offer, offer), netresult_ok);
    std::vector<uint8_t> advice = table_of(2, addresses("node.viewer", "endpoint.viewer"), {});
    EXPECT_EQ(control_bytes(engine_control_bind_rate_advice, advice), netresult_no) << "no channel qualifies";
    std::vector<uint8_t> wrong_peer = table_of(2, addresses("node.viewer", "endpoint.someone"), {});
    EXPECT_EQ(control_bytes(engine_control_bind_rate_advice, wrong_peer), netresult_no);
    // Advice of 1/2147483647 and 1000/1 for every outgoing stream: accepted,
    // the cap held between 6/1 and the settled rate.
    const uint32_t tiny[2] = {1, 2147483647}, huge[2] = {1000, 1};
    for (const uint32_t* rate : {tiny, huge}) {
        std::vector<uint8_t> list;
        {
            std::lock_guard<std::mutex> hold(media_.lock);
            list = media_.offer_list;
        }
        uint64_t count = 0;
        std::memcpy(&count, list.data(), 8);
        for (uint64_t i = 0; i < count; ++i) {
            auto* c = reinterpret_cast<engine_channel_desc*>(list.data() + 8 + i * 1056);
            engine_property_slots_init(&c->properties);
            engine_property_put(&c->properties, rate, 8, property_sel_rate_advice, 0);
        }
        EXPECT_EQ(control_bytes(engine_control_bind_rate_advice,
                                table_of(2, addresses("node.viewer", "endpoint.viewer"), list)),
                  netresult_ok);
    }
}

TEST_F(engine_binding_test, combined_streams_register_with_the_combined_slot_and_end_together)
{
    bound_streamer(1, {640, 360, 30, 1}, true);
    {
        std::lock_guard<std::mutex> hold(media_.lock);
        ASSERT_FALSE(media_.registrations.empty());
        for (const auto& set : media_.registrations)
            EXPECT_STREQ(set.address[3].printable, "profile.combined.slot");
    }
    // Both entries share one provider: the binding's end removes them both.
    profile_manager* m = engine_current.load()->profiles;
    ASSERT_EQ(profile_entry_count(m), 2u);
    const engine_session_desc drop = desc_of(0, addresses("node.viewer", "endpoint.viewer"));
    ASSERT_EQ(control(engine_control_bind_dropped, drop), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_closed));
    EXPECT_EQ(profile_entry_count(m), 0u);

    // Stopping the engine with both entries in place releases the shared
    // provider once per entry: only the last release waits for it to go (a
    // wait while the other entry holds it would last its whole 20 s).
    bound_streamer(1, {640, 360, 30, 1}, true);
    ASSERT_EQ(profile_entry_count(engine_current.load()->profiles), 2u);
    // A release that waited while the other entry still holds the provider
    // would wait for good: the stop must come back at all.
    mmfw_test::watchdog dog(std::chrono::seconds(600));
    dog.step = "engine_stop with two entries on one shared provider";
    engine_stop();
}

TEST_F(engine_binding_test, encoder_failures_are_reported_and_video_ones_end_the_bindings)
{
    struct row {
        int32_t side, flags, part;
        const char* text; // null: nothing posted
        bool unbinds;
    } rows[] = {
        {1, 3, 2, "Failed on start audio encoder. Failed on start video encoder.", true},
        {1, 1, 2, "Failed on start audio encoder.", false},
        {0, 2, 4, nullptr, true},
        {0, 2, 3, "Failed on start video decoder. Please try to select another video decoder.", true},
    };
    ASSERT_TRUE(log_.attach({engine_event_decoder_failure}));
    for (const row& r : rows) {
        bound_streamer();
        log_.clear();
        const mmfw_event_status status{r.side, static_cast<uint32_t>(r.flags), r.part};
        EXPECT_EQ(pipeline_event(MMFW_EVENT_ERROR, &status, sizeof status), netresult_ok);
        if (r.unbinds)
            EXPECT_TRUE(log_.wait_for(engine_event_closed)) << r.flags;
        log_.settle();
        std::vector<std::string> texts;
        for (const auto& m : log_.snapshot())
            if (m.code == engine_event_start_failure || m.code == engine_event_decoder_failure)
                texts.push_back(m.as<engine_error_record>().text);
        EXPECT_EQ(texts, r.text ? std::vector<std::string>{r.text} : std::vector<std::string>{}) << r.flags;
        EXPECT_EQ(log_.count(engine_event_stopping), r.unbinds ? 1u : 0u) << r.flags;
    }
}

TEST_F(engine_binding_test, format_events_and_media_without_bound_bindings)
{
    ASSERT_TRUE(log_.attach({engine_event_audio_format, engine_event_video_format}));
    start_streamer();
    mmfw_event_caps none{};
    none.audio_fourcc = none.video_fourcc = netfourcc("NONE");
    EXPECT_EQ(pipeline_event(MMFW_EVENT_CAPS, &none, sizeof none), netresult_ok);
    mmfw_event_caps video = none;
    video.video_fourcc = netfourcc("I420");
    video.width = 1920;
    video.height = 1080;
    EXPECT_EQ(pipeline_event(MMFW_EVENT_CAPS, &video, sizeof video), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_video_format));
    log_.settle();
    EXPECT_EQ(log_.count(engine_event_audio_format), 0u);
    EXPECT_EQ(log_.count(engine_event_video_format), 1u);
    const auto e = log_.snapshot().back().as<engine_video_format_event>();
    EXPECT_EQ(e.mode.rate_num, 60u);
    EXPECT_EQ(e.mode.rate_den, 1u);

    // Encoded media with nobody bound goes nowhere.
    std::atomic<int> frames{0};
    netxid media{};
    netxid_from_str(&media, ENGINE_MEDIA_SIGNAL);
    netcallback_spec spec = netcallback_make<netsignal_fn>(
        +[](uint32_t code, const void*, uint64_t, uint64_t, uint64_t, void** words) -> int32_t {
            if (code != engine_media_frames)
                return netresult_not_mine;
            ++*static_cast<std::atomic<int>*>(words[0]);
            return 0;
        },
        &frames);
    const uint64_t id = netsignal_connect(&media, &spec);
    mmfw_stream_record record{1, 1, name_of("stream.40000000")};
    uint64_t bytes = 0;
    netxid pipeline{};
    netxid_from_str(&pipeline, "8084192F00613DD7187BC4F5262850EF");
    EXPECT_EQ(
        netsignal_emit(&pipeline, MMFW_EVENT_MEDIA, &record, sizeof record, 0, reinterpret_cast<uint64_t>(&bytes)),
        0);
    EXPECT_EQ(frames.load(), 0);
    netsignal_disconnect(&media, id);
}

TEST_F(engine_binding_test, traffic_counts_only_for_the_binding_peer_and_the_last_stream_ends_a_closing_binding)
{
    bound_streamer();
    engine_context* e = engine_current.load();
    uint8_t counter[416] = {};
    std::memcpy(counter, &channel_, sizeof channel_);
    const netxid endpoint = name_of("endpoint.viewer");
    std::memcpy(counter + 136, &endpoint, sizeof endpoint);
    const netxid stream = name_of("stream.40000000");
    std::memcpy(counter + 272, &stream, sizeof stream);
    const uint64_t bits = 12000;
    std::memcpy(counter + 408, &bits, sizeof bits);
    deam_post_event(delivery_evt_send_rate, counter, sizeof counter);
    const netxid stranger = name_of("endpoint.stranger");
    std::memcpy(counter + 136, &stranger, sizeof stranger);
    deam_post_event(delivery_evt_send_rate, counter, sizeof counter);
    log_.settle();
    engine_binding* b = binding_acquire(e->bindings, &channel_);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->out_video.bits.load(), 12000u);
    binding_release(e->bindings, b);

    // An incoming stream keeps the closing binding until it closes.
    uint8_t recv[548] = {};
    std::memcpy(recv, &channel_, sizeof channel_);
    const netxid node = name_of("node.viewer");
    std::memcpy(recv + 136, &node, sizeof node);
    std::memcpy(recv + 272, &endpoint, sizeof endpoint);
    const netxid in = name_of("stream.00000001");
    std::memcpy(recv + 408, &in, sizeof in);
    deam_post_event(delivery_evt_recv_opened, recv, sizeof recv);
    log_.settle();
    EXPECT_EQ(binding_incoming_count(e->bindings, &channel_), 1u);
    const engine_session_desc unbind = desc_of(0, addresses("node.viewer", "endpoint.viewer"));
    ASSERT_EQ(engine_unbind(e, &unbind), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_stopping));
    log_.settle();
    EXPECT_EQ(binding_state(e->bindings, &channel_), binding_closing) << "its stream is still open";
    EXPECT_EQ(log_.count(engine_event_closed), 0u) << "the end is not reported while the record is held";
    deam_post_event(delivery_evt_recv_closed, recv, sizeof recv);
    // The final event comes once the record is free: a bind right after it
    // is not refused as closing.
    ASSERT_TRUE(log_.wait_for(engine_event_closed));
    EXPECT_FALSE(binding_table_active(e->bindings)) << "the last stream ends the binding";
    EXPECT_EQ(binding_not_closing(e->bindings, &channel_), 1);
}

TEST_F(engine_binding_test, bit_rate_changes_follow_the_ladder_and_the_policy)
{
    bound_streamer();
    engine_context* e = engine_current.load();
    const netxid video = first_stream(e->profiles->slots, profile_slot_video(e->profiles));
    ASSERT_FALSE(netxid_is_empty(video.raw));
    e->profiles->video_ladder[0][3] = 3910000;
    EXPECT_EQ(profile_set_bitrate(e->profiles, &video, 0, 3, 1), netresult_ok);
    EXPECT_EQ(e->profiles->video_bitrate.load(), 0u) << "no encoder runs before the stream is bound";
    e->profiles->video_bitrate.store(3910000);
    EXPECT_EQ(profile_set_bitrate(e->profiles, &video, 0, 3, 1), netresult_no) << "unchanged";
    EXPECT_EQ(profile_set_bitrate(e->profiles, &video, 0, 8, 1), netresult_bad_argument);
    EXPECT_EQ(profile_set_bitrate(e->profiles, &video, 0, -1, 1), netresult_bad_argument);
    local_media_settings_set_quality(local_media_settings_current.load(), local_media_bitrate_policy, 1);
    EXPECT_EQ(profile_set_bitrate(e->profiles, &video, 0, 3, 1), netresult_busy) << "constant policy";
}

TEST_F(engine_binding_test, a_bound_stream_plays_its_provider_at_the_start_level)
{
    bound_streamer();
    engine_context* e = engine_current.load();
    ASSERT_TRUE(log_.attach({engine_event_stream_started, engine_event_stream_stopped}));
    const netxid stream = first_stream(e->profiles->slots, profile_slot_video(e->profiles));
    ASSERT_FALSE(netxid_is_empty(stream.raw));
    const delivery_send_stream_event record = stream_bound("profile.video.slot", stream);
    deam_post_event(delivery_evt_send_opened, &record, sizeof record);
    ASSERT_TRUE(log_.wait_for(engine_event_stream_started));
    EXPECT_GT(e->profiles->video_bitrate.load(), 0u);
    EXPECT_EQ(e->profiles->video_bitrate.load(), e->profiles->video_ladder[0][PROFILE_START_LEVEL]);
    EXPECT_EQ(binding_outgoing_count(e->bindings, &channel_), 1u);
    deam_post_event(delivery_evt_send_opened, &record, sizeof record); // a second report changes nothing
    log_.settle();
    EXPECT_EQ(log_.count(engine_event_stream_started), 1u);
    const engine_session_desc drop = desc_of(0, addresses("node.viewer", "endpoint.viewer"));
    ASSERT_EQ(control(engine_control_bind_dropped, drop), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_stream_stopped)) << "the stream's stop is reported";
}

// The negotiation settles one send plan: the delivery service is announced
// its range and the encoder steps along its ladder, whatever codec the
// encoder's own record names.
TEST_F(engine_binding_test, the_encoder_steps_along_the_negotiated_plan)
{
    bound_streamer();
    engine_context* e = engine_current.load();
    engine_stream_params announced{};
    {
        std::lock_guard<std::mutex> hold(media_.lock);
        for (const engine_stream_params& p : media_.stream_params)
            if (p.channel_kind & CHANNEL_KIND_VIDEO)
                announced = p;
    }
    ASSERT_GT(announced.max_bitrate, announced.min_bitrate) << "a video stream was registered";
    EXPECT_EQ(e->profiles->video_ladder[engine_binding_p2p][0], announced.min_bitrate);
    EXPECT_EQ(e->profiles->video_ladder[engine_binding_p2p][ENGINE_LADDER_STEPS - 1], announced.max_bitrate);

    // A plan naming another codec than the encoder's record: the stream
    // plays at that plan's start level.
    netvideo_mode send{};
    ASSERT_EQ(local_media_settings_load(local_media_settings_current.load(), local_media_send_mode, &send, sizeof send),
              netresult_ok);
    const uint32_t negotiated = mmfw_video_codec_fourcc(announced.channel_kind >> 16 & 0xFF);
    const uint32_t other_codec = negotiated == netfourcc("MJPG") ? 1u : 5u; // H264 or MJPG
    const engine_send_plan plan =
        engine_send_plan_of((announced.channel_kind & ~0xFF0000u) | other_codec << 16, &send, engine_binding_p2p);
    ASSERT_NE(plan.codec_fourcc, negotiated);
    ASSERT_NE(plan.ladder[PROFILE_START_LEVEL], e->profiles->video_ladder[engine_binding_p2p][PROFILE_START_LEVEL])
        << "the two codecs give the mode different ladders";
    profile_take_send_plan(e->profiles, plan);
    ASSERT_TRUE(log_.attach({engine_event_stream_started}));
    const netxid stream = first_stream(e->profiles->slots, profile_slot_video(e->profiles));
    ASSERT_FALSE(netxid_is_empty(stream.raw));
    const delivery_send_stream_event record = stream_bound("profile.video.slot", stream);
    deam_post_event(delivery_evt_send_opened, &record, sizeof record);
    ASSERT_TRUE(log_.wait_for(engine_event_stream_started)) << "the stream started";
    EXPECT_EQ(e->profiles->video_bitrate.load(), plan.ladder[PROFILE_START_LEVEL]);
}

// The ends of a binding that meet the viewer's next one. The streamer
// accepts the viewer's first offer as the application does, and the viewer
// confirms it.
class engine_binding_end_test : public engine_binding_test {
protected:
    void SetUp() override
    {
        engine_binding_test::SetUp();
        start_viewer();
        first_ = viewer_offer();
        start_streamer();
        log_.clear();
        ASSERT_EQ(control_bytes(engine_control_bind_offer, first_), netresult_ok);
        const engine_session_desc accept = desc_of(2, old_set_);
        deam_post_command(engine_cmd_bind, &accept, sizeof accept);
        ASSERT_TRUE(log_.wait_for(p2p_bind_cmd_answer_code));
        ASSERT_EQ(control_bytes(engine_control_bind_confirm, table_of(2, old_set_, {})), netresult_ok);
        ASSERT_TRUE(log_.wait_for(engine_event_bound));
    }
    void TearDown() override
    {
        held_end::release();
        engine_set_end_hold_for_test(nullptr);
        engine_binding_test::TearDown();
    }
    // The viewer's next offer: the first with a sequence id of its own.
    std::vector<uint8_t> next_offer() const
    {
        std::vector<uint8_t> second = first_;
        std::memcpy(second.data() + offsetof(engine_session_desc, addresses) + engine_address_sequence * sizeof(netxid),
                    &new_set_.address[engine_address_sequence], sizeof(netxid));
        return second;
    }
    // Accepts the next binding as the application does: unbinds the old
    // one (as its binder names it, without the peer connection), accepts
    // the new one, and expects it answered and bound once confirmed.
    void accept_next()
    {
        engine_session_desc unbind_old = desc_of(0, old_set_);
        unbind_old.addresses.address[engine_address_endpoint] = netxid{};
        deam_post_command(engine_cmd_unbind, &unbind_old, sizeof unbind_old);
        const engine_session_desc accept_new = desc_of(2, new_set_);
        deam_post_command(engine_cmd_bind, &accept_new, sizeof accept_new);
        log_.settle();
        EXPECT_EQ(log_.count(engine_event_start_failure), 0u) << "the new binding failed on its start";
        ASSERT_EQ(log_.count(p2p_bind_cmd_answer_code), 1u) << "the new binding was not answered";
        ASSERT_EQ(control_bytes(engine_control_bind_confirm, table_of(2, new_set_, {})), netresult_ok);
        ASSERT_TRUE(log_.wait_for(engine_event_bound));
        log_.settle();
        EXPECT_EQ(log_.count(engine_event_closed), 1u) << "only the old binding ended";
        EXPECT_EQ(log_.count(engine_event_failed), 0u);
        EXPECT_EQ(log_.count(p2p_bind_cmd_drop_code), 0u) << "the new binding was dropped";
        engine_context* e = engine_current.load();
        engine_address_set bound{};
        ASSERT_EQ(binding_get_addresses(e->bindings, &channel_, &bound), netresult_ok);
        EXPECT_EQ(binding_state(e->bindings, &channel_), binding_bound);
        EXPECT_EQ(std::memcmp(bound.address[engine_address_sequence].raw, new_set_.address[engine_address_sequence].raw,
                              NETXID_SIZE),
                  0);
    }

    std::vector<uint8_t> first_;
    const engine_address_set old_set_ = addresses("node.viewer", "endpoint.viewer");
    const engine_address_set new_set_ = [this] {
        engine_address_set set = old_set_;
        set.address[engine_address_sequence] = name_of("bnd.seq.00000000000000b8");
        return set;
    }();
};

// A viewer that closes and opens its window at once: its next offer reaches
// the streamer while the end of its last binding still runs there, after
// the old record was freed and before the table is let go. The new binding
// binds and is not ended by what is left of the old one.
TEST_F(engine_binding_end_test, an_offer_that_comes_while_the_last_binding_ends_is_bound_when_accepted)
{
    held_end::install();
    log_.clear();
    ASSERT_EQ(control(engine_control_bind_dropped, desc_of(0, old_set_)), netresult_ok);
    ASSERT_TRUE(held_end::wait_reached()) << "the end never freed the record";
    ASSERT_EQ(control_bytes(engine_control_bind_offer, next_offer()), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_accepted));
    held_end::release();
    ASSERT_TRUE(log_.wait_for(engine_event_closed)) << "the old binding's end";
    accept_next();
}

// A viewer that leaves takes its streams down as it tells the streamer so:
// on a busy machine the last stream's close can reach the streamer before
// the end task of the viewer's word has run, and let the table go first.
// That end still stops the binding's encoders, and the viewer's next
// binding starts.
TEST_F(engine_binding_end_test, an_end_that_runs_after_the_last_stream_closed_stops_the_encoders)
{
    engine_context* e = engine_current.load();
    ASSERT_GT(profile_entry_count(e->profiles), 0u);
    const netxid stream = first_stream(e->profiles->slots, profile_slot_video(e->profiles));
    ASSERT_FALSE(netxid_is_empty(stream.raw));
    const delivery_send_stream_event record = stream_bound("profile.video.slot", stream);
    deam_post_event(delivery_evt_send_opened, &record, sizeof record);
    ASSERT_TRUE(eventually([&] { return binding_outgoing_count(e->bindings, &channel_) == 1u; }));

    held_end::install(engine_end_task_begins);
    log_.clear();
    ASSERT_EQ(control(engine_control_bind_dropped, desc_of(0, old_set_)), netresult_ok);
    ASSERT_TRUE(held_end::wait_reached()) << "the viewer's word scheduled no end";
    deam_post_event(delivery_evt_send_closed, &record, sizeof record);
    ASSERT_TRUE(eventually([&] { return !binding_table_active(e->bindings); })) << "the last stream let nothing go";
    held_end::release();
    ASSERT_TRUE(log_.wait_for(engine_event_closed)) << "the old binding's end";
    EXPECT_TRUE(eventually([&] { return profile_entry_count(e->profiles) == 0; }))
        << "the ended binding's encoders still run";

    ASSERT_EQ(control_bytes(engine_control_bind_offer, next_offer()), netresult_ok);
    ASSERT_TRUE(log_.wait_for(engine_event_accepted));
    accept_next();
}

TEST_F(engine_binding_test, a_second_point_to_point_binding_of_the_channels_is_refused)
{
    bound_streamer();
    profile_manager* m = engine_current.load()->profiles;
    const uint32_t entries = profile_entry_count(m);
    ASSERT_GT(entries, 0u);
    EXPECT_EQ(profile_bind_channels(m, &channel_, binding_mode_p2p), netresult_refused);
    EXPECT_EQ(profile_bind_channels(m, &channel_, binding_mode_none), netresult_bad_argument);
    EXPECT_EQ(profile_entry_count(m), entries);
}

} // namespace
