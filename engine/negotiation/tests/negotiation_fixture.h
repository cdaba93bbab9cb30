// What the negotiation tests share: a runtime with its codec registries, a
// daemon host for the host pool, the local media settings of a start
// record, and builders of codec descriptors, requests and channel lists.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "deam_host.h"
#include "deam_services_config.h"
#include "engine_codecs.h"
#include "engine_negotiation.h"
#include "local_media_settings.h"
#include "net/binding_names.h"
#include "net/property_slots.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"

// Fills zeroed codec descriptors and requests, hand-builds channel lists, and runs each test
// between a host start and a host stop. A test publishes descriptors into the codec registries,
// shapes a viewer or streamer request, and calls negotiate, whose two lists land in a Result.
// Lists built by hand skip the registries and go straight to the matching functions. The runtime
// lasts for the whole suite, while host, settings and registries are per test, so TearDown has to
// empty the registries itself. Lists held in a test body are freed when the body ends, before
// TearDown stops the host.
inline bool operator==(const netvideo_mode& a, const netvideo_mode& b) { return netvideo_mode_equals(a, b); }
inline std::ostream& operator<<(std::ostream& out, const netvideo_mode& m)
{
    return out << m.width << "x" << m.height << "@" << m.rate_num << "/" << m.rate_den;
}

namespace negfix {

// A list of the host pool, given back at the end of the scope.
class List {
public:
    // Takes ownership of the list. With the assignment operator deleted, a List is set once, here
    // or by a move, and cannot be pointed at another list later.
    explicit List(engine_channel_list* list = nullptr) : list_(list) {}
    ~List() { engine_channel_free(reinterpret_cast<void**>(&list_)); }
    // Clearing the source leaves one owner, since both destructors run and the second would
    // otherwise free the same list again.
    List(List&& other) noexcept : list_(other.list_) { other.list_ = nullptr; }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    engine_channel_list* get() const { return list_; }

private:
    engine_channel_list* list_;
};

// Both results of a negotiation.
struct Result {
    // Both pointers start as null so that the destructor has defined values to work on when a
    // negotiation is refused or leaves one side out.
    engine_negotiation_result r{nullptr, nullptr};
    ~Result()
    {
        engine_channel_free(reinterpret_cast<void**>(&r.local));
        engine_channel_free(reinterpret_cast<void**>(&r.remote));
    }
    engine_channel_list* local() const { return r.local; }
    engine_channel_list* remote() const { return r.remote; }
};

// The array reference makes the compiler insist on exactly four characters and a terminator, which
// is why a shorter code is padded, as in "aac ". An encoder turns I420 into fourcc and a decoder
// does the reverse, so direction alone decides which end gets the compressed format.
inline std::vector<uint8_t> video_codec(uint32_t direction, int32_t availability, const char (&fourcc)[5],
                                        netvideo_mode largest, uint32_t width_step = 16, uint32_t height_step = 16,
                                        uint64_t mask1 = 0, uint64_t mask2 = 0)
{
    // publish tells video from audio by this length, so the vector must keep exactly this size.
    std::vector<uint8_t> d(MMFW_CODEC_VIDEO_SIZE, 0);
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_DIRECTION, static_cast<int32_t>(direction));
    // The tests pass 2 for a codec that is expected to show up as hardware and 1 for one that is
    // not.
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_KIND, availability);
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_API_CLASS, 2);
    const bool encoder = direction == NETCODEC_ENCODER;
    mmfw_codec_write<uint32_t>(d.data(), MMFW_CODEC_IN_FOURCC, encoder ? netfourcc("I420") : netfourcc(fourcc));
    mmfw_codec_write<uint32_t>(d.data(), MMFW_CODEC_OUT_FOURCC, encoder ? netfourcc(fourcc) : netfourcc("I420"));
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_DEVICE, -1);
    // The lower limit is fixed, so tests vary only the largest mode.
    mmfw_codec_write<netvideo_mode>(d.data(), ENGINE_CODEC_VIDEO_SMALLEST, netvideo_mode{64, 64, 1, 1});
    mmfw_codec_write<netvideo_mode>(d.data(), ENGINE_CODEC_VIDEO_LARGEST, largest);
    mmfw_codec_write<uint64_t>(d.data(), ENGINE_CODEC_VIDEO_MASK1, mask1);
    mmfw_codec_write<uint64_t>(d.data(), ENGINE_CODEC_VIDEO_MASK2, mask2);
    mmfw_codec_write<uint32_t>(d.data(), ENGINE_CODEC_VIDEO_WIDTH_STEP, width_step);
    mmfw_codec_write<uint32_t>(d.data(), ENGINE_CODEC_VIDEO_HEIGHT_STEP, height_step);
    return d;
}

// Serves as both formats of each audio descriptor and as the send and receive format of each
// request, so the two agree unless a test changes one.
constexpr netaudio_format STEREO_48K{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {0, 0, 0}};

// Works as video_codec does, with lpcm as the uncompressed end, and relies on the audio size for
// publish to pick the right registry.
inline std::vector<uint8_t> audio_codec(uint32_t direction, int32_t availability, const char (&fourcc)[5])
{
    std::vector<uint8_t> d(MMFW_CODEC_AUDIO_SIZE, 0);
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_DIRECTION, static_cast<int32_t>(direction));
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_KIND, availability);
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_API_CLASS, 2);
    const bool encoder = direction == NETCODEC_ENCODER;
    mmfw_codec_write<uint32_t>(d.data(), MMFW_CODEC_IN_FOURCC, encoder ? netfourcc("lpcm") : netfourcc(fourcc));
    mmfw_codec_write<uint32_t>(d.data(), MMFW_CODEC_OUT_FOURCC, encoder ? netfourcc(fourcc) : netfourcc("lpcm"));
    mmfw_codec_write<int32_t>(d.data(), MMFW_CODEC_DEVICE, -1);
    mmfw_codec_write<netaudio_format>(d.data(), ENGINE_CODEC_AUDIO_FORMAT1, STEREO_48K);
    mmfw_codec_write<netaudio_format>(d.data(), ENGINE_CODEC_AUDIO_FORMAT2, STEREO_48K);
    return d;
}

// One codec stream channel of a hand-made list.
struct Codec {
    // netfourcc_of reads four characters from here without looking for a terminator.
    const char* fourcc;
    bool hardware;
    // The default lets a list entry be written as {"H264", true} when preference plays no part.
    bool preferred = false;
};

class negotiation : public ::testing::Test {
protected:
    // Runs once for the suite, so whatever the runtime holds, the codec registries included,
    // carries over from test to test unless TearDown clears it.
    static void SetUpTestSuite() { ASSERT_EQ(netruntime_init(0), 0); }
    static void TearDownTestSuite() { netruntime_term(); }
    void SetUp() override
    {
        ASSERT_EQ(deam_start(), netresult_ok);
        // Audio and video class 2, bit-rate policy 0, the second mode flag set, point-to-point
        // profile 0 and broadcast profile 1. Expected values such as mode word 3 for video depend
        // on these, so changing one here shifts results in several tests.
        restart_settings(2, 2, 0, 1, 0, 1);
    }
    void TearDown() override
    {
        // The settings go first and the host last, the reverse of SetUp.
        local_media_settings_destroy();
        // Covers audio (0) and video (1) in both directions, removing the first entry until the
        // call reports there is none left. A leftover codec would shift the indices and channel
        // counts the next test expects.
        for (int video = 0; video < 2; ++video)
            for (uint32_t direction : {NETCODEC_ENCODER, NETCODEC_DECODER})
                while (netcodec_remove_first(video, direction) == 0) {
                }
        // deam_stop wants the address of a host pointer, so it gets a local copy of the current
        // one.
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
    }

    // The local media settings of a start record with these quality values.
    void restart_settings(int32_t audio_class, int32_t video_class, int32_t policy, int32_t second_mode,
                          int32_t p2p_profile, int32_t broadcast_profile)
    {
        // Any pointer taken from settings() before this call is stale afterwards; fetch it again.
        local_media_settings_destroy();
        auto config = std::make_unique<deam_services_config>();
        // Fields not set below read as zero, so the settings depend only on the six arguments.
        std::memset(config.get(), 0, sizeof *config);
        config->audio.audio_class = audio_class;
        config->video.video_class = video_class;
        config->bitrate_policy = policy;
        config->second_mode_flag = second_mode;
        config->p2p_profile = p2p_profile;
        config->broadcast_profile = broadcast_profile;
        ASSERT_EQ(local_media_settings_create(config.get()), netresult_ok);
    }
    // Reads the current pointer on each call, which keeps it right after restart_settings.
    local_media_settings* settings() { return local_media_settings_current.load(); }
    // A failed load is not reported: the caller sees the zeroed mode instead.
    netvideo_mode stored_mode(unsigned slot)
    {
        netvideo_mode m{};
        local_media_settings_load(settings(), slot, &m, sizeof m);
        return m;
    }
    // Returns zero when the load fails, which lets a test tell a slot that was never written from
    // one that holds a mode.
    uint64_t stored_size(unsigned slot)
    {
        netvideo_mode m{};
        return local_media_settings_load(settings(), slot, &m, sizeof m) == 0 ? sizeof m : 0;
    }

    // The order of calls matters: a codec's place in its registry is the index seen in codec
    // choices and in channel names.
    static void publish(const std::vector<uint8_t>& d)
    {
        if (d.size() == MMFW_CODEC_VIDEO_SIZE)
            ASSERT_EQ(netcodec_publish_video(d.data(), 1), 0);
        else
            ASSERT_EQ(netcodec_publish_audio(d.data(), 1), 0);
    }

    static engine_negotiation_request base_request()
    {
        engine_negotiation_request q{};
        // Index 0 is a real registry entry, so having no preferred codec is written as -1 and
        // cannot be left to the zero initialisation.
        q.preferred_audio_encoder = q.preferred_video_encoder = -1;
        q.preferred_audio_decoder = q.preferred_video_decoder = -1;
        q.receive_mode = {1920, 1080, 60, 1};
        // All three source modes agree, so a test that wants another source has to replace all of
        // them.
        q.first_source_mode = q.current_source_mode = q.stored_source_mode = {1920, 1080, 60, 1};
        q.scale = 1;
        q.receive_format = q.send_format = STEREO_48K;
        q.audio_send_level = q.audio_receive_level = 4096;
        q.video_send_level = q.video_receive_level = 8192;
        return q;
    }
    // Mask 0x3 is audio (0x1) plus video (0x2). The send side stays zero, so this peer only
    // receives.
    static engine_negotiation_request viewer_request()
    {
        engine_negotiation_request q = base_request();
        q.receive_mask = 0x3;
        q.receive_audio = q.receive_video = 1;
        return q;
    }
    static engine_negotiation_request streamer_request()
    {
        engine_negotiation_request q = base_request();
        q.send_mask = 0x3;
        q.send_audio = q.send_video = 1;
        return q;
    }
    // The prefix of the binding name, "p2p." or "p2m.", selects the kind of session. A null peer
    // asks for a first offer, and a peer record supplies the other side's list. The lists are
    // written into out, which owns them from then on.
    static int32_t negotiate(const char* binding, const engine_negotiation_request& q, const engine_peer_record* peer,
                             Result* out)
    {
        netxid name{};
        netxid_from_str(&name, binding);
        return engine_negotiate_formats(0x3, &name, &q, peer, 0, &out->r);
    }

    // A video stream channel "stream.40000000" followed by codec channels.
    static List codec_list(const std::vector<Codec>& codecs, uint32_t side)
    {
        // One extra entry, because channel 0 is the stream and codec i sits at channel i + 1.
        List l(engine_channel_list_create(codecs.size() + 1));
        engine_channel_desc& stream = l.get()->channels[0];
        stream.kind = 0x2;
        engine_stream_name_build(&stream.stream, 0, 1, 0);
        for (size_t i = 0; i < codecs.size(); ++i) {
            engine_channel_desc& c = l.get()->channels[i + 1];
            // The codec number sits above bit 16 and the medium in the low bits, so H.264, number
            // 1, adds 0x10000 to the video bit and the codec-stream bit.
            c.kind = CHANNEL_KIND_CODEC_STREAM | 0x2 |
                     static_cast<uint32_t>(engine_video_codec_from_fourcc(netfourcc_of(codecs[i].fourcc))) << 16;
            c.flags = side | (codecs[i].hardware ? ENGINE_CODEC_HARDWARE : 0) |
                      (codecs[i].preferred ? ENGINE_CODEC_PREFERRED : 0);
            // The index makes each name distinct: the second codec becomes
            // "codec.00000001.stream.40000000".
            engine_codec_stream_name_build(&c.stream, static_cast<uint32_t>(i), ENGINE_VIDEO_STREAM_BASE);
        }
        return l;
    }
    // A video stream channel and one H.264 codec channel with both masks.
    static List h264_list(uint32_t side, int64_t first, int64_t second)
    {
        List l = codec_list({{"H264", true}}, side);
        engine_property_slots* t = &l.get()->channels[1].properties;
        const bool encoder = side == ENGINE_CODEC_ENCODER;
        // The returned position is where the next property goes, so the second mask has to be put
        // with it or it would land on the first.
        const int32_t at = engine_property_put(t, &first, sizeof first,
                                               encoder ? property_sel_encoder_mask1 : property_sel_decoder_mask1, 0);
        engine_property_put(t, &second, sizeof second,
                            encoder ? property_sel_encoder_mask2 : property_sel_decoder_mask2, at);
        return l;
    }
    // One audio stream channel "stream.00000000" announcing format as its
    // send, receive, encoder and decoder formats.
    static List audio_stream_list(const netaudio_format& format)
    {
        List l(engine_channel_list_create(1));
        engine_channel_desc& c = l.get()->channels[0];
        c.kind = 0x1;
        engine_stream_name_build(&c.stream, 0, 0, 0);
        int32_t at = 0;
        // Each put continues at the position the last one returned, so the four entries follow one
        // another in the table.
        for (property_selector_e selector : {property_sel_send_format, property_sel_receive_format,
                                             property_sel_encoder_format, property_sel_decoder_format})
            at = engine_property_put_audio(&c.properties, &format, sizeof format, selector, at);
        return l;
    }
    // Codec holds a plain pointer, which netfourcc's array parameter cannot take. The first
    // character goes into the lowest byte, so "H264" gives 0x34363248. Going through uint8_t keeps
    // a character above 127 from spreading its sign into the higher bytes.
    static uint32_t netfourcc_of(const char* s)
    {
        return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
               static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
    }
};

} // namespace negfix
