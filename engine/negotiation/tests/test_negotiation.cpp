// Channel offers, codec choice and matching, answer lists and settled
// formats, over codec registries the tests fill.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "deam_host.h"
#include "engine_bitrate.h"
#include "engine_codecs.h"
#include "engine_messages.h"
#include "engine_negotiation.h"
#include "local_media_settings.h"
#include "negotiation_fixture.h"
#include "net/property_slots.h"
#include "runtime/netruntime.h"

namespace {

using namespace negfix;

// The codec number of a channel's kind, by medium.
uint32_t video_codec_of(const engine_channel_desc& c) { return c.kind >> 16 & 0xFF; }

// Three published decoders and two streams make five channels. The streams come first, then the
// audio decoder, then the video decoders in registry order.
TEST_F(negotiation, ViewerOfferHasTwoStreamChannelsAndOneChannelPerDecoder)
{
    publish(audio_codec(NETCODEC_DECODER, 1, "opus"));
    publish(video_codec(NETCODEC_DECODER, 2, "H264", {1920, 1080, 60, 1}));
    publish(video_codec(NETCODEC_DECODER, 1, "VP8X", {1920, 1080, 60, 1}));
    // The same request runs under both binding forms, and the expected difference is the "split."
    // in front of the stream names.
    struct Case {
        const char* binding;
        const char* audio_name;
        const char* video_name;
    } cases[] = {
        {"p2p.bnd.00000001.chnl", "stream.00000000", "stream.40000000"},
        {"p2m.bnd.00000001.chnl", "split.stream.00000000", "split.stream.40000000"},
    };
    for (const Case& c : cases) {
        Result r;
        // With no peer record this is a first offer, so only the local list is filled.
        ASSERT_EQ(negotiate(c.binding, viewer_request(), nullptr, &r), 0) << c.binding;
        ASSERT_NE(r.local(), nullptr);
        EXPECT_EQ(r.remote(), nullptr);
        const engine_channel_list* l = r.local();
        ASSERT_EQ(l->count, 5u) << c.binding;
        // An audio codec number sits from bit 8 and a video one from bit 16, so Opus, number 4,
        // appears as 0x400.
        EXPECT_EQ(l->channels[0].kind, 0x1u | 4u << 8) << "audio, Opus";
        EXPECT_EQ(l->channels[1].kind, 0x2u | 1u << 16) << "video, the chosen decoder's H.264";
        EXPECT_STREQ(l->channels[0].stream.printable, c.audio_name);
        EXPECT_STREQ(l->channels[1].stream.printable, c.video_name);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(l->channels[i].flags, ENGINE_STREAM_RECEIVE | 2u) << "receive, quality mark of class 2";
            EXPECT_STREQ(l->channels[i].slot.printable, i == 0 ? "profile.audio.slot" : "profile.video.slot");
        }
        for (int i = 2; i < 5; ++i)
            EXPECT_NE(l->channels[i].kind & CHANNEL_KIND_CODEC_STREAM, 0u) << i;
        // Channel 3 is the first video decoder, yet its name says 00000000: audio and video
        // registries count separately, and the Opus decoder in channel 2 does not use up a number.
        EXPECT_STREQ(l->channels[3].stream.printable, "codec.00000000.stream.40000000");
        EXPECT_EQ(l->channels[3].flags, ENGINE_CODEC_DECODER | ENGINE_CODEC_HARDWARE);
    }
}

// Five encoders are published but only one per medium is offered, which gives two streams and two
// codec channels. Opus and AAC are alike in availability, so the one published first wins.
TEST_F(negotiation, BroadcastStreamerOffersExactlyItsChosenEncoders)
{
    publish(audio_codec(NETCODEC_ENCODER, 1, "opus"));
    publish(audio_codec(NETCODEC_ENCODER, 1, "aac "));
    publish(video_codec(NETCODEC_ENCODER, 1, "H264", {1920, 1080, 60, 1}));
    publish(video_codec(NETCODEC_ENCODER, 2, "VP8X", {1920, 1080, 60, 1}));
    publish(video_codec(NETCODEC_ENCODER, 1, "VP9X", {1920, 1080, 60, 1}));
    Result r;
    ASSERT_EQ(negotiate("p2m.bnd.00000002.chnl", streamer_request(), nullptr, &r), 0);
    const engine_channel_list* l = r.local();
    ASSERT_EQ(l->count, 4u);
    EXPECT_STREQ(l->channels[2].stream.printable, "codec.00000000.stream.00000000");
    EXPECT_STREQ(l->channels[3].stream.printable, "codec.00000001.stream.40000000") << "hardware VP8 beats H.264";
    // Number 3 is VP8, so the stream channel names the same codec as the encoder channel after it.
    EXPECT_EQ(video_codec_of(l->channels[1]), 3u);
}

// The combined stream replaces the separate audio and video ones, and its kind has the bits 0x1,
// 0x2 and 0x4 set together. Audio is still requested, but with no audio encoder in the registry no
// codec channel is added for it.
TEST_F(negotiation, SendCombinedIsOneChannelOfAllThreeBits)
{
    publish(video_codec(NETCODEC_ENCODER, 1, "H264", {1920, 1080, 60, 1}));
    engine_negotiation_request q = streamer_request();
    q.send_combined = 1;
    Result r;
    ASSERT_EQ(negotiate("p2p.bnd.00000003.chnl", q, nullptr, &r), 0);
    const engine_channel_list* l = r.local();
    ASSERT_EQ(l->count, 2u) << "one stream channel, one video encoder (no audio encoder)";
    EXPECT_EQ(l->channels[0].kind & 0xFF, 0x7u);
    EXPECT_STREQ(l->channels[0].stream.printable, "stream.80000000");
}

// The name lacks the "p2p." or "p2m." in front. A refusal has to leave both pointers null, as
// there is no list to hand over.
TEST_F(negotiation, ANameOfNeitherFormIsRefused)
{
    Result r;
    EXPECT_EQ(negotiate("bnd.00000001.chnl", viewer_request(), nullptr, &r), netresult_refused);
    EXPECT_EQ(r.local(), nullptr);
    EXPECT_EQ(r.remote(), nullptr);
}

// The hardware VP8 encoder at index 1 beats the software H.264 at index 0. Both decoders are
// hardware, so index 0 wins even though the second one handles a larger picture.
TEST_F(negotiation, ChoiceTakesHardwareFirstThenTheLowerIndex)
{
    publish(video_codec(NETCODEC_ENCODER, 1, "H264", {1920, 1080, 60, 1}));
    publish(video_codec(NETCODEC_ENCODER, 2, "VP8X", {1920, 1080, 60, 1}));
    publish(video_codec(NETCODEC_DECODER, 2, "H264", {1920, 1080, 60, 1}));
    publish(video_codec(NETCODEC_DECODER, 2, "H264", {3840, 2160, 60, 1}));
    engine_codec_choice c;
    engine_choose_codecs(0x3, 0x2, 0, 1, 0x2, 0, 1, &c);
    EXPECT_EQ(c.video_encoder_index, 1);
    EXPECT_EQ(c.video_decoder_index, 0);
    // No audio codec was published, and -1 is how the choice reports that there is none.
    EXPECT_EQ(c.audio_encoder_index, -1);
}

// Each case leaves a different pass to find the match. In the second the sender has only hardware
// and the receiver only software. In the third the receiver's hardware H.264 is of no use, as the
// sender has no H.264 encoder, and the software VP8 on both sides is taken.
TEST_F(negotiation, PassesWalkHardwareFirstAndTheOrderTheLevelsAllow)
{
    struct Case {
        const char* what;
        std::vector<Codec> sender, receiver;
        int64_t sender_level, receiver_level;
        uint32_t codec;
    } cases[] = {
        {"pass 1 takes VP9 before H.264", {{"H264", true}, {"VP9X", true}}, {{"H264", true}, {"VP9X", true}}, 4096,
         4096, 4},
        {"pass 2, plain order at level 4096", {{"H264", true}}, {{"H265", false}, {"H264", false}}, 12288, 4096, 1},
        {"pass 4 takes VP8", {{"VP8X", false}}, {{"H264", true}, {"VP8X", false}}, 4096, 4096, 3},
    };
    for (const Case& c : cases) {
        List sender = codec_list(c.sender, ENGINE_CODEC_ENCODER), receiver = codec_list(c.receiver, ENGINE_CODEC_DECODER);
        engine_channel_desc s{}, r{};
        EXPECT_EQ(engine_match_codec_by_passes(engine_medium_video, c.sender_level, c.receiver_level, sender.get(), &s,
                                               receiver.get(), &r),
                  0)
            << c.what;
        // Both outputs are checked, because a match is only usable when the two sides name the
        // same codec.
        EXPECT_EQ(video_codec_of(s), c.codec) << c.what;
        EXPECT_EQ(video_codec_of(r), c.codec) << c.what;
    }
}

TEST_F(negotiation, TheReceiversPreferenceFirstThenTheSenders)
{
    List sender = codec_list({{"H264", false, true}}, ENGINE_CODEC_ENCODER);
    List receiver = codec_list({{"H265", false, true}, {"H264", false}, {"H264", true}}, ENGINE_CODEC_DECODER);
    engine_channel_desc s{}, r{};
    ASSERT_EQ(engine_match_preferred_codec(engine_medium_video, sender.get(), &s, receiver.get(), &r), 0);
    EXPECT_EQ(video_codec_of(s), 1u);
    EXPECT_EQ(video_codec_of(r), 1u);
    EXPECT_NE(r.flags & ENGINE_CODEC_HARDWARE, 0u) << "a hardware decoder first";
}

// The first masks settle on their common bits: 0x14 and 0x4 give 0x4, and 0x12 and 0x6 give 0x2.
// The second masks do the same in the first and third cases, where 0x3 and 0x1 give 0x1. In the
// middle case, where the first mask settles on 0x2, both second masks read as zero although the
// two sides share 0x2.
TEST_F(negotiation, H264MasksSettleOnWhatBothSidesShare)
{
    struct Case {
        int64_t receiver_first, sender_first, receiver_second, sender_second;
        int64_t first, receiver_second_out, sender_second_out;
    } cases[] = {
        {0x14, 0x4, 0x2, 0x2, 0x4, 2, 2},
        {0x12, 0x6, 0x2, 0x2, 0x2, 0, 0},
        {0x4, 0x4, 0x3, 0x1, 0x4, 0x1, 0x1},
    };
    for (const Case& c : cases) {
        List sender = h264_list(ENGINE_CODEC_ENCODER, c.sender_first, c.sender_second);
        List receiver = h264_list(ENGINE_CODEC_DECODER, c.receiver_first, c.receiver_second);
        engine_channel_desc s{}, r{};
        ASSERT_EQ(engine_match_codec(engine_medium_video, 1u << 16, sender.get(), 0, &s, receiver.get(), 0, &r), 0);
        // The settled masks are read from channel 0, the stream, while h264_list put the originals
        // on channel 1, the codec. Reading channel 1 here would not show the outcome of the match.
        const engine_property_slots& rs = receiver.get()->channels[0].properties;
        const engine_property_slots& ss = sender.get()->channels[0].properties;
        EXPECT_EQ(engine_property_get(&rs, property_key_decoder_mask1), c.first)
            << c.receiver_first << "/" << c.sender_first;
        EXPECT_EQ(engine_property_get(&ss, property_key_encoder_mask1), c.first);
        EXPECT_EQ(engine_property_get(&rs, property_key_decoder_mask2), c.receiver_second_out);
        EXPECT_EQ(engine_property_get(&ss, property_key_encoder_mask2), c.sender_second_out);
    }
}

// Runs the same viewer twice, first to make an offer and then with a peer's answer to it. The
// answer must come back as the remote list byte for byte, and the local list must equal the first
// offer.
TEST_F(negotiation, APeerAnswerIsAdoptedUnchanged)
{
    publish(video_codec(NETCODEC_DECODER, 2, "H264", {1920, 1080, 60, 1}));
    Result offer;
    ASSERT_EQ(negotiate("p2p.bnd.00000004.chnl", viewer_request(), nullptr, &offer), 0);
    // A clone, so that the edit below leaves the offer intact for the last comparison.
    List peer(engine_channel_list_clone(offer.local()));
    // A marker value that differs from the offer, so a remote list rebuilt from the local side
    // would fail the comparison.
    peer.get()->channels[0].flags = 0x1234;
    // The record only points at the list, and peer stays its owner, so peer must outlive the call.
    engine_peer_record record{engine_peer_answer, 1, peer.get()};
    Result r;
    ASSERT_EQ(negotiate("p2p.bnd.00000004.chnl", viewer_request(), &record, &r), 0);
    // Checked first, because the number of bytes compared next is worked out from the count.
    ASSERT_EQ(r.remote()->count, peer.get()->count);
    EXPECT_EQ(std::memcmp(r.remote(), peer.get(), engine_channel_list_size(peer.get()->count)), 0);
    EXPECT_EQ(std::memcmp(r.local(), offer.local(), engine_channel_list_size(offer.local()->count)), 0);
}

// The first case is capped by the decoder. In the second a 2560x1600 source within 1080 lines
// would be 1728 wide, and the encoder's 30 frames win over 60. In the third 1000 becomes 1024, the
// nearest multiple of 64, so the settled size can be slightly above the source.
TEST_F(negotiation, SendModeFromBothSidesLimitsAndTheSource)
{
    struct Case {
        netvideo_mode encoder_limit, decoder_limit, source;
        netvideo_mode settled;
    } cases[] = {
        {{3840, 2160, 60, 1}, {1920, 1080, 60, 1}, {2560, 1440, 60, 1}, {1920, 1056, 60, 1}},
        {{1920, 1080, 30, 1}, {3840, 2160, 60, 1}, {2560, 1600, 60, 1}, {1728, 1056, 30, 1}},
        {{3840, 2160, 60, 1}, {1920, 1080, 60, 1}, {1000, 1000, 60, 1}, {1024, 1024, 60, 1}}, // square: 64 x 64 steps
    };
    for (const Case& c : cases) {
        const auto encoder = video_codec(NETCODEC_ENCODER, 2, "H264", c.encoder_limit, 16, 16);
        engine_negotiation_request q = streamer_request();
        q.first_source_mode = q.current_source_mode = q.stored_source_mode = c.source;
        engine_video_set set{};
        // Without a complete receive mode the call returns 1 and settles nothing, as the next test
        // shows.
        set.receive_mode = {1920, 1080, 60, 1};
        set.decoder_limit = c.decoder_limit;
        engine_property_slots local, remote;
        // Both tables start out holding the encoder limit, so finding the settled mode in remote
        // afterwards proves the entry was replaced.
        for (engine_property_slots* t : {&local, &remote}) {
            engine_property_slots_init(t);
            engine_property_put(t, &c.encoder_limit, sizeof c.encoder_limit, property_sel_encoder_limit, 0);
        }
        ASSERT_EQ(engine_settle_send_video_mode(settings(), 0, &q, encoder.data(), &set, &local, &remote), 0);
        EXPECT_EQ(stored_mode(local_media_send_mode), c.settled) << c.source.width << "x" << c.source.height;
        netvideo_mode written{};
        engine_property_get_mode(&written, &remote, property_key_encoder_limit);
        EXPECT_EQ(written, c.settled) << "the answer carries the settled mode";
    }
}

// Two ways of not settling that callers must tell apart: 1 when the peer gave no usable receive
// mode, and a refusal when the source itself has no usable size.
TEST_F(negotiation, IncompletePeerModesLeaveTheSlotAndZeroSizesAreRefused)
{
    const auto encoder = video_codec(NETCODEC_ENCODER, 2, "H264", {3840, 2160, 60, 1});
    engine_negotiation_request q = streamer_request();
    engine_video_set set{};
    set.decoder_limit = {1920, 1080, 60, 1};
    engine_property_slots local, remote;
    engine_property_slots_init(&local);
    engine_property_slots_init(&remote);
    EXPECT_EQ(engine_settle_send_video_mode(settings(), 0, &q, encoder.data(), &set, &local, &remote), 1)
        << "no receive mode from the peer";
    // Holds because SetUp made fresh settings and nothing has stored a send mode in them yet.
    EXPECT_EQ(stored_size(local_media_send_mode), 0u);

    // Completes the peer's side, so the second call gets past the first condition and the source
    // modes decide.
    set.receive_mode = {1920, 1080, 60, 1};
    q.first_source_mode = {};
    // A width with no height counts as unusable, just like the two empty modes around it.
    q.current_source_mode = {1920, 0, 60, 1};
    q.stored_source_mode = {};
    EXPECT_EQ(engine_settle_send_video_mode(settings(), 0, &q, encoder.data(), &set, &local, &remote),
              netresult_refused)
        << "a source of no height";
}

TEST_F(negotiation, BroadcastModesFollowTheProfileAndTheSourcesAspect)
{
    // A limit far above both expected sizes, so the encoder does not restrict the result and the
    // profile decides.
    publish(video_codec(NETCODEC_ENCODER, 2, "H264", {4096, 4096, 60, 1}));
    struct Case {
        int32_t profile;
        netvideo_mode source, settled;
    } cases[] = {
        {1, {1920, 1080, 60, 1}, {768, 448, 30, 1}},
        {2, {1080, 1920, 60, 1}, {704, 1280, 30, 1}},
    };
    for (const Case& c : cases) {
        // The profile is part of the settings, so each case needs a new set, and settings() below
        // has to be called after this.
        restart_settings(2, 2, 0, 0, 0, c.profile);
        netvideo_mode out{};
        ASSERT_EQ(engine_broadcast_video_mode(settings(), &c.source, nullptr, &out), 0);
        EXPECT_EQ(out, c.settled);
        // The mode is also kept in the settings, where later callers can read it without working
        // it out again.
        EXPECT_EQ(local_media_settings_broadcast_mode(settings()), c.settled);
    }
}

// Peer, local and remote all announce 44100, yet 48000 is what gets stored and answered, so the
// send format does not follow the lists.
TEST_F(negotiation, SendAudioIsAlwaysTheFixedFormat)
{
    List peer = audio_stream_list({44100, 2, 16, NETAUDIO_ORDER_LE, 'S', {}});
    List local = audio_stream_list({44100, 2, 16, NETAUDIO_ORDER_LE, 'S', {}});
    List remote = audio_stream_list({44100, 2, 16, NETAUDIO_ORDER_LE, 'S', {}});
    engine_negotiation_request q = streamer_request();
    engine_work_channels work{};
    ASSERT_EQ(engine_apply_negotiated_formats(settings(), 0x1, &q, local.get(), remote.get(), peer.get(),
                                              engine_peer_offer, 2, 0, &work),
              0);
    const netaudio_format fixed{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    netaudio_format stored{};
    ASSERT_EQ(local_media_settings_load(settings(), local_media_send_format, &stored, sizeof stored), 0);
    // A comparison of raw bytes includes the trailing array of the format, which is why both sides
    // are zero-initialised.
    EXPECT_EQ(std::memcmp(&stored, &fixed, sizeof fixed), 0);
    netaudio_format answered{};
    // This entry held 44100 before the call, so reading 48000 shows that the answer list is
    // rewritten in place.
    engine_property_get_audio_format(&answered, &remote.get()->channels[0].properties, property_key_encoder_format);
    EXPECT_EQ(answered.rate, 48000u);

    // Replaces the settings the earlier call used, so the next one must fetch the pointer again.
    restart_settings(2, 2, 0, 0, -1, 0);
    EXPECT_EQ(engine_apply_negotiated_formats(settings(), 0x1, &q, local.get(), remote.get(), peer.get(),
                                              engine_peer_offer, 2, 0, &work),
              netresult_bad_argument)
        << "point-to-point profile -1 refuses the answer";
}

} // namespace

namespace {

using namespace negfix;

// engine_stream_parameters is not handed the settings, yet its mode word changes after
// restart_settings, so it looks up the current ones itself. The same p is reused throughout, and
// each group of expectations belongs to the call just above it.
TEST_F(negotiation, StreamParametersOfAudioVideoAndCombinedStreams)
{
    const netxid name = [] {
        netxid x{};
        return *netxid_from_str(&x, "stream.40000000");
    }();
    engine_stream_params p;
    const netvideo_mode settled{1920, 1056, 30, 1};
    ASSERT_EQ(engine_stream_parameters(0x1, 0x102, &name, &settled, engine_binding_p2p, &p), 0);
    EXPECT_EQ(p.queue_limit, 25u);
    EXPECT_EQ(p.core_value, 25u);
    // 64000 bits are 8000 bytes a second, or 160 for each of 50 packets. With 141 of overhead that
    // is 301, times 50.
    EXPECT_EQ(p.byte_budget, 15050u);
    EXPECT_EQ(p.buffer_size, 4096u);
    EXPECT_EQ(p.min_bitrate, 64000u);
    EXPECT_EQ(p.max_bitrate, 64000u);
    EXPECT_EQ(p.rate_num, 50u);
    EXPECT_EQ(p.mode_word, 0u) << "audio class 2";
    EXPECT_EQ(p.channel_flags, 0x102u);

    ASSERT_EQ(engine_stream_parameters(0x2 | 1u << 16, 0x102, &name, &settled, engine_binding_p2p, &p), 0);
    EXPECT_EQ(p.queue_limit, 30u);
    EXPECT_EQ(p.buffer_size, 0x40000u);
    EXPECT_EQ(p.min_bitrate, 100000u);
    EXPECT_EQ(p.max_bitrate, 9000000u);
    // The same figure the bit-rate test gets for 100000 to 9000000 at 60 frames, although the
    // settled rate here is 30.
    EXPECT_EQ(p.byte_budget, 577200u);
    EXPECT_EQ(p.rate_num, 30u);
    EXPECT_EQ(p.min_rate_num, 6u);
    EXPECT_EQ(p.mode_word, 3u) << "video class 2, adaptive, second mode flag";
    EXPECT_STREQ(p.stream.printable, "stream.40000000");

    const netvideo_mode no_rate{1920, 1056, 0, 1};
    ASSERT_EQ(engine_stream_parameters(0x7 | 1u << 16, 0x102, &name, &no_rate, engine_binding_p2p, &p), 0);
    EXPECT_EQ(p.rate_num, 60u) << "a rate with a zero part becomes 60/1";
    EXPECT_EQ(p.rate_den, 1u);
    // 100000 from the lowest rung plus 64000 for the audio carried in the same stream.
    EXPECT_EQ(p.min_bitrate, 164000u) << "the ladder plus the audio rate";
    EXPECT_EQ(p.core_value, 15u);
    // A peer that announced no complete receive mode leaves none settled.
    ASSERT_EQ(engine_stream_parameters(0x2 | 1u << 16, 0x102, &name, nullptr, engine_binding_p2p, &p), 0);
    EXPECT_EQ(p.max_bitrate, 750000u) << "the H.264 ceiling of a 0x0 mode";
    EXPECT_EQ(p.rate_num, 60u);

    // Policy 1 takes the video mode word from 3 to 0, although the video class and the second mode
    // flag keep their values.
    restart_settings(3, 2, 1, 1, 0, 1);
    ASSERT_EQ(engine_stream_parameters(0x2 | 1u << 16, 0x102, &name, &settled, engine_binding_p2p, &p), 0);
    EXPECT_EQ(p.mode_word, 0u) << "a constant bit-rate policy";
    // Audio class 3 appears in both places: in the settings above and in the low bits of the
    // flags, 0x103 in place of 0x102.
    ASSERT_EQ(engine_stream_parameters(0x1, 0x103, &name, &settled, engine_binding_p2p, &p), 0);
    EXPECT_EQ(p.mode_word, 4u) << "audio class 3";
}

} // namespace
