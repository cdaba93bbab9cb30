// The engine control wrappers against a test handler on the engine control
// signal: the request bytes of each code and the reading of its answer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core_rig.h"
#include "test_engine.h"
#include "deam_service_control.h"
#include "engine_control.h"
#include "mmfw_codec.h"
#include "runtime/netsignal.h"
#include "services/engine_wrappers.h"
#include "base/text_utils.h"

namespace {

using namespace core_rig;

// Writes exactly sizeof(T) bytes, so the template argument sets the field width:
// put<uint64_t>(answer, 16, 6) fills eight bytes although 6 is an int. memcpy is used because
// offsets such as 4 need not suit T's alignment. Nothing checks the buffer's end; offset plus size
// must stay within the answer room.
template <class T> void put(uint8_t* answer, size_t offset, const T& value)
{
    std::memcpy(answer + offset, &value, sizeof value);
}

// A successful answer with a 64-bit count at offset 8; the first eight bytes stay as the caller
// preset them. n is captured by value because the handler runs long after this function has
// returned.
TestEngine::Answer count_answer(uint64_t n)
{
    return [n](const TestEngine::Call&, uint8_t* answer) {
        put(answer, 8, n);
        return 0;
    };
}

// Turns a raw name into the normalised netxid an engine answer carries. The result is dereferenced
// and copied in the return statement, while the local x still exists.
netxid record_of(const ZTRawName& raw)
{
    netxid x{};
    std::memcpy(x.raw, raw.data(), raw.size());
    return *netxid_normalize(&x);
}

// Copies the bytes out, so the result outlives the temporary Payload that a chain of put, text and
// id calls builds in the argument.
std::vector<uint8_t> bytes_of(const Payload& p)
{
    return p.bytes;
}

// Each test gets a fresh host and handler, so recorded calls and answers do not carry over. The
// member order matters: the host is up before the engine connects to the signal, and the engine
// disconnects before the host goes down.
class EngineWrappers : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // half-built rig.
        ASSERT_TRUE(host.ok);
        ASSERT_TRUE(engine.connected());
    }
    HostScope host;
    TestEngine engine;
    const ZTRawName id = filled(0x5C);
};

// Each step calls a wrapper, then compares the last request recorded under its code byte for byte.
// In the requests, audio is 0 and video is 1. Codes without an answer set, such as 0x5425 and
// 0x542C, get TestEngine's default result 0, which the wrappers report as success.
TEST_F(EngineWrappers, RequestsAndAnswersOfEveryCode)
{
    // The three modes differ so that a swap between their places in a request shows up.
    const netvideo_mode m1{1920, 1080, 60, 1}, m2{1280, 720, 30, 1}, m3{640, 360, 25, 1};

    // 0x5400: uint64 0, a, the value, b.
    uint8_t a[16], b[16];
    std::memset(a, 0xA1, sizeof a);
    std::memset(b, 0xB2, sizeof b);
    set_session_parameters(a, 0x1122334455667788ull, b);
    EXPECT_EQ(engine.last(0x5400).request,
              bytes_of(Payload(48).text(8, std::string(16, '\xA1')).put<uint64_t>(24, 0x1122334455667788ull)
                           .text(32, std::string(16, '\xB2'))));

    engine.answer(0x5411, count_answer(3));
    EXPECT_EQ(media_source_count(source_video), 3u);
    EXPECT_EQ(engine.last(0x5411).request, bytes_of(Payload(4).put<int32_t>(0, 1)));

    // The name's length goes at 16 and its text at 24 without a terminator, so the wrapper has to
    // rely on the length.
    engine.answer(0x5412, [](const TestEngine::Call&, uint8_t* answer) {
        put<uint64_t>(answer, 16, 6);
        std::memcpy(answer + 24, "Webcam", 6);
        return 0;
    });
    EXPECT_EQ(media_source_name(source_audio, 2), "Webcam");
    EXPECT_EQ(engine.last(0x5412).request, bytes_of(Payload(8).put<int32_t>(0, 0).put<int32_t>(4, 2)));
    // 1048 is the 24 bytes ahead of the text plus a text field of 1024.
    EXPECT_EQ(engine.last(0x5412).answer_room, 1048u);

    engine.answer(0x5413, [&](const TestEngine::Call&, uint8_t* answer) {
        put(answer, 4, record_of(filled(0x13)));
        return 0;
    });
    EXPECT_EQ(media_source_id(source_video, 4), filled(0x13));
    EXPECT_EQ(engine.last(0x5413).request, bytes_of(Payload(8).put<int32_t>(0, 1).put<int32_t>(4, 4)));

    engine.answer(0x5415, [&](const TestEngine::Call&, uint8_t* answer) {
        put(answer, 4, record_of(filled(0x15)));
        return 0;
    });
    EXPECT_EQ(media_source_current_id(source_audio), filled(0x15));
    EXPECT_EQ(engine.last(0x5415).request, bytes_of(Payload(4)));

    engine.answer(0x5423, count_answer(7));
    EXPECT_EQ(media_source_mode_count(id), 7u);
    // From the id at 4 to the end at 140 there are 136 bytes. The 0x5424 request below puts the
    // mode index at 4, which moves the id to 8 and the end to 144.
    EXPECT_EQ(engine.last(0x5423).request, bytes_of(Payload(140).put<int32_t>(0, 1).id(4, id)));

    // 0x5424 reads the mode at 140 of an answer preset with 1 and the id.
    engine.answer(0x5424, [&](const TestEngine::Call&, uint8_t* answer) {
        put(answer, 140, m1);
        return 0;
    });
    const netvideo_mode got = media_source_mode(id, 5);
    EXPECT_TRUE(netvideo_mode_equals(got, m1));
    EXPECT_EQ(engine.last(0x5424).request, bytes_of(Payload(144).put<int32_t>(0, 1).put<int32_t>(4, 5).id(8, id)));
    // TestEngine copies the answer buffer before it runs the handler, so this shows what the
    // wrapper preset and not the mode written at 140.
    EXPECT_EQ(engine.last(0x5424).answer_before, bytes_of(Payload(1176).put<int32_t>(0, 1).id(4, id)));

    EXPECT_EQ(media_source_set_mode(id, m2), 0);
    // The mode is sent in the same layout 0x5424 answers with; the 16 at 1168 equals the bytes the
    // mode fills from 140.
    EXPECT_EQ(engine.last(0x5425).request,
              bytes_of(Payload(1176).put<int32_t>(0, 1).id(4, id).put(140, m2).put<uint64_t>(1168, 16)));

    engine.answer(0x5427, [](const TestEngine::Call&, uint8_t* answer) {
        put<uint32_t>(answer, 0, 44100);
        return 0;
    });
    EXPECT_EQ(media_source_audio_format(id).rate, 44100u);
    EXPECT_EQ(engine.last(0x5427).request, bytes_of(Payload(140).put<int32_t>(0, 0).id(4, id)));
    // Here the mode starts at offset 0 of the answer, whereas 0x5424 has it at 140.
    engine.answer(0x5428, [&](const TestEngine::Call&, uint8_t* answer) {
        put(answer, 0, m3);
        return 0;
    });
    EXPECT_TRUE(netvideo_mode_equals(media_source_current_mode(id), m3));
    EXPECT_EQ(engine.last(0x5428).request, bytes_of(Payload(140).put<int32_t>(0, 1).id(4, id)));

    // 0x542C: 2312 bytes.
    EXPECT_EQ(add_video_source(id, "Virtual", "A test source", m1, m2, m3), 0);
    // Each text has its length eight bytes ahead of it: 7 at 176 for the name at 184, 13 at 1216
    // for the description at 1224. The modes are not in argument order: m3, passed last, comes
    // first at 2260, and m2 at 2296 ends the record at 2312.
    EXPECT_EQ(engine.last(0x542C).request,
              bytes_of(Payload(2312)
                           .put<int32_t>(0, 1)
                           .put<int32_t>(8, -1)
                           .id(12, id)
                           .put<uint32_t>(160, netfourcc("RGBx"))
                           .put<int32_t>(168, 1)
                           .put<uint64_t>(176, 7)
                           .text(184, "Virtual")
                           .put<int32_t>(1208, 1)
                           .put<uint64_t>(1216, 13)
                           .text(1224, "A test source")
                           .put<int32_t>(2256, 1)
                           .put(2260, m3)
                           .put(2280, m1)
                           .put(2296, m2)));
    // Names are cut to their 1024-byte field.
    add_video_source(id, std::string(1500, 'n'), "", m1, m2, m3);
    // 1024 is 0x400, so its lowest byte, stored first, is 0x00; an uncut 1500 (0x5DC) would give
    // 0xDC. The full length is checked next.
    EXPECT_EQ(engine.last(0x542C).request[176], 0x00);
    uint64_t cut = 0;
    std::memcpy(&cut, engine.last(0x542C).request.data() + 176, sizeof cut);
    EXPECT_EQ(cut, 1024u);

    ZTPictureValue value;
    // A recognisable fill in the head shows that the setters pass the whole struct on, not just
    // the three numbers.
    std::memset(value.head, 0x77, sizeof value.head);
    value.minimum = -100;
    value.maximum = 100;
    value.value = 42;
    using Setter = int (*)(const ZTPictureValue&);
    const std::pair<Setter, uint32_t> setters[] = {{set_video_brightness, 0x5437}, {set_video_contrast, 0x5438},
                                                    {set_video_saturation, 0x5439}, {set_video_hue, 0x543A}};
    for (const auto& [setter, code] : setters) {
        EXPECT_EQ(setter(value), 0);
        EXPECT_EQ(engine.last(code).request, bytes_of(Payload(40).put(8, value))) << std::hex << code;
    }

    // Only the low eight bits reach the request: 0x1FF arrives as 0xFF.
    EXPECT_EQ(set_force_aspect_ratio(0x1FF), 0);
    EXPECT_EQ(engine.last(0x543C).request, bytes_of(Payload(8).put<int32_t>(4, 0xFF)));

    // Three different counts, so a wrapper that asked with another's code would return the wrong
    // number.
    engine.answer(0x543D, count_answer(9));
    engine.answer(0x543E, count_answer(4));
    engine.answer(0x5442, count_answer(2));
    EXPECT_EQ(encoder_count(source_video), 9u);
    EXPECT_EQ(usable_encoder_count(source_audio), 4u);
    EXPECT_EQ(engine.last(0x543E).request, bytes_of(Payload(4)));
    EXPECT_EQ(decoder_count(), 2u);
    EXPECT_EQ(engine.last(0x5442).request, bytes_of(Payload(4).put<int32_t>(0, 1)));

    // The two descriptors fill the answer without a gap: 8 + 888 = 896 and 896 + 912 = 1808.
    // Checking the first and last byte of each catches a copy that starts or stops at the wrong
    // place.
    engine.answer(0x543F, [](const TestEngine::Call&, uint8_t* answer) {
        std::memset(answer + 8, 0xAA, 888);
        std::memset(answer + 896, 0xBB, 912);
        return 0;
    });
    const ZTCodecPair pair = encoder_descriptor_at(source_video, 3);
    EXPECT_EQ(pair.first[0], 0xAA);
    EXPECT_EQ(pair.first[887], 0xAA);
    EXPECT_EQ(pair.second[0], 0xBB);
    EXPECT_EQ(pair.second[911], 0xBB);
    EXPECT_EQ(engine.last(0x543F).request, bytes_of(Payload(8).put<int32_t>(0, 1).put<int32_t>(4, 3)));
    // The index field is preset to -1, so an answer that leaves it unwritten can be told from one
    // for entry 0.
    EXPECT_EQ(engine.last(0x543F).answer_before, bytes_of(Payload(1808).put<int32_t>(0, -1)));

    // Only the second descriptor travels: the request keeps zeros from 8 to 895, although the
    // first half of the pair holds 0xAA.
    EXPECT_EQ(update_video_encoder(source_video, pair, 6), 0);
    EXPECT_EQ(engine.last(0x5441).request,
              bytes_of(Payload(1808).put<int32_t>(0, 6).text(896, std::string(912, '\xBB'))));
}

TEST_F(EngineWrappers, AnswerLongerThanItsTextIsReadToTheField)
{
    // The stated length, 2^30, is far beyond the field. The 1024 bytes of x end exactly at the
    // 1048-byte answer room, so the name must be cut there.
    engine.answer(0x5412, [](const TestEngine::Call&, uint8_t* answer) {
        put<uint64_t>(answer, 16, 1u << 30);
        std::memset(answer + 24, 'x', 1024);
        return 0;
    });
    EXPECT_EQ(media_source_name(source_video, 0), std::string(1024, 'x'));
}

// Whatever negative result the engine gives, these wrappers answer with their own failure value: 0
// for counts, an empty name, no_source_id for ids, -1 for setters, and the initial pair for a
// descriptor.
TEST_F(EngineWrappers, FailingAnswersGiveTheFailureValues)
{
    for (uint32_t code : {0x5400u, 0x5411u, 0x5412u, 0x5413u, 0x5415u, 0x5423u, 0x5424u, 0x5425u, 0x5427u, 0x5428u,
                          0x542Cu, 0x5437u, 0x543Cu, 0x543Du, 0x543Eu, 0x543Fu, 0x5441u, 0x5442u})
        engine.answer(code, [](const TestEngine::Call&, uint8_t* answer) {
            // Some codes pass no answer buffer, and TestEngine then hands the handler a null
            // pointer.
            if (answer)
                std::memset(answer, 0x01, 4); // half-written answers stay unread
            return -100;
        });
    const netvideo_mode m{1, 2, 3, 4};
    EXPECT_EQ(media_source_count(0), 0u);
    EXPECT_EQ(media_source_name(0, 0), "");
    EXPECT_EQ(media_source_id(0, 0), no_source_id);
    EXPECT_EQ(media_source_current_id(1), no_source_id);
    EXPECT_EQ(media_source_mode_count(id), 0u);
    EXPECT_EQ(media_source_mode(id, 0).width, 0u);
    EXPECT_EQ(media_source_set_mode(id, m), -1);
    EXPECT_EQ(media_source_audio_format(id).rate, 0u);
    EXPECT_EQ(media_source_current_mode(id).width, 0u);
    EXPECT_EQ(add_video_source(id, "v", "d", m, m, m), -1);
    EXPECT_EQ(set_video_brightness(ZTPictureValue{}), -1);
    EXPECT_EQ(set_force_aspect_ratio(1), -1);
    EXPECT_EQ(encoder_count(1), 0u);
    EXPECT_EQ(usable_encoder_count(1), 0u);
    EXPECT_EQ(decoder_count(), 0u);
    EXPECT_EQ(encoder_descriptor_at(1, 0), init_codec_descriptor_pair());
    EXPECT_EQ(update_video_encoder(1, init_codec_descriptor_pair(), 0), -1);
}

// Uses TEST and not the fixture, because the fixture would bring up a host.
TEST(EngineWrappersStopped, WithoutTheCoreNothingIsCalled)
{
    const netvideo_mode m{1, 2, 3, 4};
    EXPECT_EQ(media_source_count(0), 0u);
    EXPECT_EQ(media_source_name(1, 0), "");
    EXPECT_EQ(media_source_id(1, 0), no_source_id);
    EXPECT_EQ(media_source_current_id(0), no_source_id);
    EXPECT_EQ(media_source_mode_count(filled(1)), 0u);
    EXPECT_EQ(media_source_set_mode(filled(1), m), -1);
    EXPECT_EQ(add_video_source(filled(1), "v", "d", m, m, m), -1);
    EXPECT_EQ(set_video_hue(ZTPictureValue{}), -1);
    EXPECT_EQ(set_force_aspect_ratio(1), -1);
    EXPECT_EQ(encoder_count(1), 0u);
    EXPECT_EQ(decoder_count(), 0u);
    EXPECT_EQ(encoder_descriptor_at(1, 0), init_codec_descriptor_pair());
    EXPECT_EQ(post_node_attribute(raw("node.status.field"), "x", 1), 0u);
    MediaSourceList list;
    // Both counts read as 0, so refresh has no source to fail on and reports success with empty
    // lists.
    EXPECT_EQ(list.refresh(), 0);
    EXPECT_TRUE(list.audio.empty());
    EXPECT_TRUE(list.video.empty());
}

// A catalogue of video encoders as the engine keeps it: n entries, the last
// `usable` of them usable.
class Catalogue {
public:
    // The handlers capture this, so the catalogue must stay in place while wrappers are called.
    // The usable count is only a number given to the engine; no entry is marked. With n = 5 and
    // usable = 2, the usable ones begin at 5 - 2 = 3.
    Catalogue(TestEngine& engine, int n, int usable) : n_(n)
    {
        for (int i = 0; i < n; ++i) {
            ZTVideoCodecDescriptor d = default_video_codec_descriptor();
            put<int32_t>(d.data(), 0, 1);
            put<int32_t>(d.data(), 20, i + 1);
            std::snprintf(reinterpret_cast<char*>(d.data()) + 280, 256, "encoder %d", i);
            entries.push_back(d);
        }
        engine.answer(0x543D, count_answer(n));
        engine.answer(0x543E, count_answer(usable));
        engine.answer(0x543F, [this](const TestEngine::Call& call, uint8_t* answer) {
            int32_t index = 0;
            std::memcpy(&index, call.request.data() + 4, sizeof index);
            // Checked before the vector is indexed; a position outside the catalogue is answered
            // as an engine failure.
            if (index < 0 || index >= n_)
                return -100;
            std::memcpy(answer + 896, entries[index].data(), 912);
            put(answer, 0, index);
            return 0;
        });
        // A write carries the index at 0, while the read request above has it at 4 behind the
        // kind. The descriptor sits at 896 in both directions.
        engine.answer(0x5441, [this](const TestEngine::Call& call, uint8_t*) {
            int32_t index = 0;
            std::memcpy(&index, call.request.data(), sizeof index);
            std::memcpy(entries[index].data(), call.request.data() + 896, 912);
            return write_result;
        });
    }

    // The profile of entry i: its identifier, and its modes.
    ZTVideoEncoderProfile profile(int i, netvideo_mode min, netvideo_mode max) const
    {
        ZTVideoEncoderProfile p;
        // The identifier is derived from the entry and its position, so a profile matches only the
        // entry it was made for.
        netxid_from_hex(p.uuid.data(), codec_entry_uuid(entries[i], i).c_str());
        p.value_a = 0x0102030405060708ull;
        p.minimum = min;
        p.maximum = max;
        return p;
    }

    std::vector<ZTVideoCodecDescriptor> entries;
    // Read at each write, so a test can change the engine's reply after construction.
    int32_t write_result = 0;

private:
    int n_;
};

TEST_F(EngineWrappers, EncoderProfilesAreCheckedAndWrittenBack)
{
    const netvideo_mode small{640, 360, 30, 1}, large{1920, 1080, 60, 1};
    auto config = ZTConfig::instance();
    Catalogue catalogue(engine, 5, 2);
    // The usable encoders are entries 3 and 4.
    const auto p3 = catalogue.profile(3, small, large);
    const auto p4 = catalogue.profile(4, large, large);

    // Profiles are paired with usable entries by position, starting at entry 3: p3 meets entry 3
    // and p4 meets entry 4. In the reversed list p4 meets entry 3 first.
    EXPECT_EQ(count_encoder_profile_changes({p3, p4}), 1);
    EXPECT_EQ(count_encoder_profile_changes({p3}), 0);
    EXPECT_EQ(count_encoder_profile_changes({p4, p3}), 0); // the first id differs: the walk ends

    struct Case {
        std::vector<ZTVideoEncoderProfile> profiles;
        int usable;
        int32_t write_result;
        int expected;
    } cases[] = {
        {{}, 0, 0, 0},           // nothing to write
        {{}, 2, 0, 1},           // no profiles but usable encoders
        {{p3}, 2, 0, -83},       // numbers differ
        {{p4, p3}, 2, 0, -83},   // ids differ
        {{p3, p4}, 2, -1, -100}, // the engine refuses the write
        {{p3, p4}, 2, 0, 0},
    };
    // apply_encoder_profiles takes its profiles from the shared configuration and its counts from
    // the engine, so both are set anew for each case. The successful case has to stay last, since
    // the checks after the loop read what it wrote.
    for (const auto& c : cases) {
        engine.answer(0x543E, count_answer(c.usable));
        catalogue.write_result = c.write_result;
        config->video_encoder_profiles = c.profiles;
        EXPECT_EQ(apply_encoder_profiles(), c.expected);
    }
    // The last case wrote the usage blocks: two values, minimum, maximum.
    const uint8_t* usage = catalogue.entries[3].data() + 856;
    // The block starts at 856 of the 912-byte descriptor; the maximum at 32 ends it at 904, inside
    // the entry.
    EXPECT_EQ(std::memcmp(usage, &p3.value_a, 8), 0);
    EXPECT_EQ(std::memcmp(usage + 16, &small, 16), 0);
    EXPECT_EQ(std::memcmp(usage + 32, &large, 16), 0);

    // A usable count above the catalogue: the first entry read is missing.
    engine.answer(0x543D, count_answer(2));
    // Succeeds without writing anything, so the answer stays as the caller preset it. That gives
    // -84, distinct from -83 for a mismatch and -100 for a refused write.
    engine.answer(0x543F, [](const TestEngine::Call&, uint8_t*) { return 0; });
    config->video_encoder_profiles = {p3, p4};
    EXPECT_EQ(apply_encoder_profiles(), -84);
    // The configuration is shared beyond this test, so the profiles are taken out again.
    config->video_encoder_profiles.clear();
}

// Two audio and three video sources are announced, and video source 1 has no name. Refresh returns
// -1 there but keeps what it had collected: both audio sources and video 0. Video 2 is not added.
TEST_F(EngineWrappers, RefreshStopsAtASourceWithoutName)
{
    engine.answer(0x5411, [](const TestEngine::Call& call, uint8_t* answer) {
        put<uint64_t>(answer, 8, call.request[0] == 0 ? 2 : 3);
        return 0;
    });
    engine.answer(0x5412, [](const TestEngine::Call& call, uint8_t* answer) {
        // Reads only the lowest byte of each 32-bit field, which is enough for the small kinds and
        // indexes used here.
        const int32_t kind = call.request[0], index = call.request[4];
        const std::string name = kind == 1 && index == 1 ? "" : (kind ? "video " : "audio ") + std::to_string(index);
        put<uint64_t>(answer, 16, name.size());
        std::memcpy(answer + 24, name.data(), name.size());
        return 0;
    });
    engine.answer(0x5423, count_answer(2));
    engine.answer(0x5424, [](const TestEngine::Call& call, uint8_t* answer) {
        // The width encodes the mode index, so mode 1 must come back as 101.
        put<uint32_t>(answer, 140, 100 + call.request[4]);
        return 0;
    });
    MediaSourceList list;
    EXPECT_EQ(list.refresh(), -1);
    ASSERT_EQ(list.audio.size(), 2u);
    EXPECT_EQ(list.audio[1].name, "audio 1");
    ASSERT_EQ(list.video.size(), 1u);
    EXPECT_EQ(list.video[0].name, "video 0");
    ASSERT_EQ(list.video[0].modes.size(), 2u);
    EXPECT_EQ(list.video[0].modes[1].width, 101u);
}

TEST(EngineWrappersNames, ChannelAndStreamNames)
{
    // Builds the name through netxid_format, then copies out the raw bytes the functions under
    // test take.
    auto name = [](const char* format, uint32_t n) {
        netxid x{};
        netxid_format(&x, format, n);
        ZTRawName r;
        std::memcpy(r.data(), x.raw, r.size());
        return r;
    };
    EXPECT_EQ(binding_channel_kind(name("p2p.bnd.%08X.chnl", 3)), 0);
    EXPECT_EQ(binding_channel_kind(name("p2m.bnd.%08X.chnl", 3)), 1);
    EXPECT_EQ(binding_channel_kind(name("stream.%08X", 3)), -1);
    // The number is read back as hexadecimal: 10 is formatted as 0000000A. If the kind asked for
    // is not the name's own, as in the next two checks, the result is 0x7FFFFFFF.
    EXPECT_EQ(binding_channel_number(name("p2m.bnd.%08X.chnl", 10), 1), 10);
    EXPECT_EQ(binding_channel_number(name("p2m.bnd.%08X.chnl", 10), 0), 0x7FFFFFFF);
    EXPECT_EQ(binding_channel_number(name("p2p.bnd.%08X.chnl", 10), 2), 0x7FFFFFFF);
    // The top two bits of these numbers are 00, 01 and 10, matching classes 0, 1 and 2. The first
    // and third names share a prefix, so there the number alone decides.
    EXPECT_EQ(stream_name_class(name("stream.%08X", 0x3FFFFFFF)), 0);
    EXPECT_EQ(stream_name_class(name("split.stream.%08X", 0x40000000)), 1);
    EXPECT_EQ(stream_name_class(name("stream.%08X", 0x80000000)), 2);
    EXPECT_EQ(stream_name_class(name("codec.%08X", 1)), -1);
}

TEST(EngineWrappersModes, FortySixStandardModes)
{
    const auto modes = standard_video_modes();
    ASSERT_EQ(modes.size(), 46u);
    // The entries checked fit pairs of one size at 30 and then 60: indexes 0 and 42 have 30,
    // indexes 1 and 45 have 60.
    EXPECT_TRUE(netvideo_mode_equals(modes.front(), {256, 144, 30, 1}));
    EXPECT_TRUE(netvideo_mode_equals(modes[1], {256, 144, 60, 1}));
    EXPECT_TRUE(netvideo_mode_equals(modes[42], {3360, 1890, 30, 1}));
    EXPECT_TRUE(netvideo_mode_equals(modes.back(), {3840, 2160, 60, 1}));
}

TEST(EngineWrappersAttribute, NodeAttributeCommandReplacesTheHostsAttribute)
{
    HostScope host;
    ASSERT_TRUE(host.ok);
    ASSERT_EQ(deam_context_create(), netresult_ok);
    // Gives the attribute an older, longer value first, so the final check proves replacement,
    // including the shorter length. 19 and 17 count the characters without a terminator.
    ASSERT_EQ(deam_attribute_set("node.status.field", "status.online.value", 19), 0);
    // Subscribed before the post, so that the command cannot pass unseen.
    CommandRecorder commands;
    const uint64_t handle = post_node_attribute(raw("node.status.field"), "status.away.value", 17);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(commands.wait_for(0x3900, 1));
    EXPECT_EQ(commands.of_type(0x3900)[0].payload,
              bytes_of(Payload(568 + 17).id(420, raw("node.status.field")).put<uint64_t>(560, 17)
                           .text(568, "status.away.value")));
    deam_host* h = deam_host_current.load();
    // The attribute found belongs to the host, so the lock is held for the lookup and for reading
    // its value.
    std::lock_guard<std::mutex> lock(h->attribute_lock);
    const deam_attribute* a = deam_attribute_find(h, raw("node.status.field").data());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->value), a->length), "status.away.value");
}

} // namespace
