// Pipeline events: record layouts, what the bus handler reports in which
// state, failing parts, orientation changes and the probe's caps events.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "gst_fixture.h"
#include "mmfw_bus.h"
#include "mmfw_events.h"
#include "mmfw_init.h"
#include "runtime/netsignal.h"

namespace {

// One call of the signal's handler, copied so it can be read after the emit returns. length is
// kept apart from bytes because a null record leaves bytes empty whatever its length.
struct seen_event {
    uint32_t code;
    uint64_t length;
    std::vector<uint8_t> bytes;
    uint64_t a, b;
};

std::mutex seen_lock;
// Global, so SetUp has to empty it for each test. The tests read it without the lock straight
// after posting, which relies on record having run before the emit returns.
std::vector<seen_event> seen;

int32_t record(uint32_t type, const void* data, uint64_t length, uint64_t a, uint64_t b, void**)
{
    std::lock_guard<std::mutex> hold(seen_lock);
    const auto* p = static_cast<const uint8_t*>(data);
    seen.push_back({type, length, p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>{}, a, b});
    return 0;
}

class events : public ::testing::Test {
protected:
    netxid name{};
    uint64_t id = 0;
    mmfw_element elements[MMFW_EVENT_SLOTS]{};
    mmfw_event_source source{};

    // The signal has to exist before a handler can be connected to it. names must hold at least
    // MMFW_EVENT_SLOTS entries, and their order matters: slot 2 is the one a later test clears to
    // lose "aenc".
    void SetUp() override
    {
        netxid_from_str(&name, MMFW_PIPELINE_SIGNAL);
        ASSERT_EQ(netsignal_create_str(MMFW_PIPELINE_SIGNAL), 0);
        netcallback_spec spec{};
        spec = netcallback_make(&record, nullptr);
        id = netsignal_connect(&name, &spec);
        ASSERT_NE(id, 0u);
        seen.clear();
        const char* names[] = {"asrc", "vsrc", "aenc", "venc", "asink", "vsink"};
        for (int i = 0; i < MMFW_EVENT_SLOTS; ++i) {
            std::strcpy(elements[i].name, names[i]);
            source.parts[i] = &elements[i];
        }
        netxid_from_str(&source.audio_name, "stream.audio");
        netxid_from_str(&source.video_name, "stream.video");
        source.flags = 0x00020203;
    }
    void TearDown() override
    {
        netsignal_disconnect(&name, id);
        netsignal_destroy(MMFW_PIPELINE_SIGNAL);
    }

    // payload is read according to kind: a mmfw_bus_qos for QoS, an int32_t for orientation. The
    // message lives on this stack frame, so its address is good for this call alone.
    void post(int kind, const char* element, const void* payload = nullptr)
    {
        mmfw_bus_message m{};
        m.kind = kind;
        m.element = element;
        m.text = "";
        m.payload = payload;
        mmfw_event_on_bus(&source, &m);
    }
    // The size check does not stop the test, so the copy takes the smaller of the two sizes and
    // leaves the rest of out zero.
    template <typename T> T payload(size_t i)
    {
        T out{};
        EXPECT_EQ(seen.at(i).bytes.size(), sizeof out);
        std::memcpy(&out, seen.at(i).bytes.data(), std::min(sizeof out, seen.at(i).bytes.size()));
        return out;
    }
};

// Where a netxid starts at offset 4, the next checked field is at 4 + 136 = 140. The same span
// after offset 8 gives 144, the length the media test expects for a whole stream record.
TEST(events_layout, fields_sit_where_the_engine_reads_them)
{
    EXPECT_EQ(offsetof(mmfw_event_status, part), 8u);
    EXPECT_EQ(offsetof(mmfw_stream_record, name), 8u);
    EXPECT_EQ(offsetof(mmfw_event_caps, audio_value), 4u);
    EXPECT_EQ(offsetof(mmfw_event_caps, audio_value2), 12u);
    EXPECT_EQ(offsetof(mmfw_event_caps, video_fourcc), 16u);
    EXPECT_EQ(offsetof(mmfw_event_caps, rate_den), 32u);
    EXPECT_EQ(offsetof(mmfw_event_resized, name), 4u);
    EXPECT_EQ(offsetof(mmfw_event_resized, audio_flags), 140u);
    EXPECT_EQ(offsetof(mmfw_event_resized, video_flags), 144u);
    EXPECT_EQ(offsetof(mmfw_event_rate, zero), 140u);
    EXPECT_EQ(offsetof(mmfw_event_rate, rate_num), 148u);
    EXPECT_EQ(offsetof(mmfw_event_orientation, orientation), 140u);
    EXPECT_EQ(offsetof(mmfw_event_qos, jitter), 8u);
}

TEST_F(events, running_pipeline_reports_everything_with_its_lengths)
{
    source.side = MMFW_SIDE_CONSUMER;
    mmfw_bus_qos qos{};
    qos.jitter = -1234567;
    post(MMFW_BUS_EOS, "");
    post(MMFW_BUS_QOS, "vsink", &qos);
    post(MMFW_BUS_WARNING, "vsink");
    post(MMFW_BUS_ERROR, "vsink");
    post(MMFW_BUS_STATE_CHANGED, "vsink");
    // Five messages give four records, since a state change is not reported. source.stopped is
    // still zero from the fixture, so the warning and the error get through.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].code, MMFW_EVENT_EOS);
    EXPECT_EQ(seen[0].length, 4u);
    // The end-of-stream record is one 32-bit value: 0 for this consumer, 1 for the provider in the
    // next test.
    EXPECT_EQ(payload<int32_t>(0), 0);
    EXPECT_EQ(seen[1].code, MMFW_EVENT_QOS);
    EXPECT_EQ(payload<mmfw_event_qos>(1).jitter, -1234567);
    EXPECT_EQ(seen[2].code, MMFW_EVENT_WARNING);
    auto warning = payload<mmfw_event_status>(2);
    EXPECT_EQ(warning.flags, 0x00020203u);
    EXPECT_EQ(warning.part, 0); // a warning never names a part
    EXPECT_EQ(seen[3].code, MMFW_EVENT_ERROR);
    EXPECT_EQ(payload<mmfw_event_status>(3).part, 4);
    for (const auto& e : seen)
        EXPECT_EQ(e.a | e.b, 0u);
}

TEST_F(events, stopped_pipeline_reports_end_of_stream_only_but_keeps_the_error_flag)
{
    source.side = MMFW_SIDE_PROVIDER;
    source.stopped = 1;
    post(MMFW_BUS_WARNING, "vsrc");
    post(MMFW_BUS_ERROR, "vsrc");
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(source.error.load(), 1);
    // Cleared so that the last check shows end of stream raising the flag by itself, not the error
    // above.
    source.error = 0;
    post(MMFW_BUS_EOS, "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].code, MMFW_EVENT_EOS);
    EXPECT_EQ(payload<int32_t>(0), 1);
    EXPECT_EQ(source.error.load(), 1);
}

TEST_F(events, failing_part_follows_the_instance_name_and_side)
{
    // Sources give part 1 and sinks 4 on both sides, while the encoder slots give 2 on side 1 and
    // 3 on side 0. An unknown, empty or null name gives 0, and the error is still reported.
    struct row {
        int32_t side;
        const char* element;
        int32_t part;
    } rows[] = {
        {1, "asrc", 1}, {1, "vsrc", 1}, {1, "aenc", 2}, {1, "venc", 2}, {1, "asink", 4}, {1, "vsink", 4},
        {0, "asrc", 1}, {0, "vsrc", 1}, {0, "aenc", 3}, {0, "venc", 3}, {0, "asink", 4}, {0, "vsink", 4},
        {1, "queue0", 0}, {0, "", 0},  {0, nullptr, 0},
    };
    for (const auto& r : rows) {
        seen.clear();
        source.side = r.side;
        post(MMFW_BUS_ERROR, r.element);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].length, 12u);
        auto status = payload<mmfw_event_status>(0);
        EXPECT_EQ(status.side, r.side);
        EXPECT_EQ(status.part, r.part) << r.side << " " << (r.element ? r.element : "null");
    }
    // An absent remembered element never matches an empty name.
    source.parts[2] = nullptr;
    // On this side, 0 from the last row, "aenc" answered 3 in the table. With its slot null the
    // lookup has to step over the gap and answer 0.
    EXPECT_EQ(mmfw_event_failing_part(&source, "aenc"), 0);
}

TEST_F(events, orientation_is_reported_once_per_change_and_per_sink)
{
    source.side = MMFW_SIDE_CONSUMER;
    int32_t rotate90 = 2, rotate0 = 1, other = 0;
    post(MMFW_BUS_ORIENTATION, "vsink", &rotate90);
    post(MMFW_BUS_ORIENTATION, "vsink", &rotate90);
    post(MMFW_BUS_ORIENTATION, "asink", &rotate90);
    post(MMFW_BUS_ORIENTATION, "venc", &rotate0); // not a sink
    post(MMFW_BUS_ORIENTATION, "vsink", &rotate0);
    post(MMFW_BUS_ORIENTATION, "asink", &other);
    // Six posts give four records: vsink 2, asink 2, vsink 1, asink 0. The repeated vsink 2 and
    // the one from venc are dropped. Each sink's last value is remembered separately, so asink's 2
    // counts as a change although vsink already reported 2.
    ASSERT_EQ(seen.size(), 4u);
    auto first = payload<mmfw_event_orientation>(0);
    EXPECT_EQ(seen[0].code, MMFW_EVENT_ORIENTATION);
    EXPECT_EQ(seen[0].length, 144u);
    EXPECT_EQ(first.orientation, 2u);
    EXPECT_EQ(std::memcmp(&first.name, &source.video_name, sizeof(netxid)), 0);
    auto audio = payload<mmfw_event_orientation>(1);
    EXPECT_EQ(std::memcmp(&audio.name, &source.audio_name, sizeof(netxid)), 0);
    EXPECT_EQ(payload<mmfw_event_orientation>(2).orientation, 1u);
    EXPECT_EQ(payload<mmfw_event_orientation>(3).orientation, 0u);
}

TEST(events_caps, sample_caps_become_the_format_record)
{
    // A fourcc holds its first letter in the lowest byte: "I420" is 0x49, 0x34, 0x32, 0x30, read
    // as 0x30323449. Short names are padded with spaces, so "Y4" ends in two 0x20 bytes. A width
    // without a height leaves both at 0.
    struct row {
        const char* caps;
        uint32_t fourcc, width, height, num, den;
    } rows[] = {
        {"video/x-raw, format=I420, width=640, height=360, framerate=30/1", 0x30323449, 640, 360, 30, 1},
        {"video/x-raw, format=BGRx, width=8, height=8, framerate=0/1, max-framerate=60/1", 0x78524742, 8, 8, 60, 1},
        {"video/x-raw, width=8", MMFW_FOURCC_NONE, 0, 0, 0, 0},
        {"video/x-h264, format=Y4, width=2, height=2", 0x20203459, 2, 2, 0, 0},
    };
    for (const auto& r : rows) {
        GstCaps* caps = gst_caps_from_string(r.caps);
        ASSERT_NE(caps, nullptr);
        // Left uninitialised, so mmfw_event_caps_from has to write each checked field itself, also
        // when the caps lack it.
        mmfw_event_caps e;
        mmfw_event_caps_from(caps, &e);
        gst_caps_unref(caps);
        EXPECT_EQ(e.audio_fourcc, MMFW_FOURCC_NONE) << r.caps;
        EXPECT_EQ(e.audio_value | e.audio_value2, 0u);
        EXPECT_EQ(e.video_fourcc, r.fourcc) << r.caps;
        EXPECT_EQ(e.width, r.width) << r.caps;
        EXPECT_EQ(e.height, r.height);
        EXPECT_EQ(e.rate_num, r.num) << r.caps;
        EXPECT_EQ(e.rate_den, r.den);
    }
}

TEST_F(events, every_probe_sample_is_reported_and_media_carries_its_chain)
{
    GstCaps* caps = gst_caps_from_string("video/x-raw, format=NV12, width=4, height=4, framerate=30/1");
    for (int i = 0; i < 3; ++i)
        mmfw_event_emit_caps(caps);
    gst_caps_unref(caps);
    mmfw_stream_record stream{1, 1, source.video_name};
    uint64_t bytes = 99;
    // No real frame lies behind this pointer. The test compares addresses, so the emit must pass
    // the chain on without reading through it.
    const auto* chain = reinterpret_cast<const mmfw_frame*>(&bytes);
    EXPECT_EQ(mmfw_event_emit_media(&stream, chain, &bytes), 0);
    ASSERT_EQ(seen.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].code, MMFW_EVENT_CAPS);
        EXPECT_EQ(seen[i].length, 36u);
    }
    EXPECT_EQ(seen[3].code, MMFW_EVENT_MEDIA);
    EXPECT_EQ(seen[3].length, 144u);
    EXPECT_EQ(seen[3].a, reinterpret_cast<uintptr_t>(chain));
    EXPECT_EQ(seen[3].b, reinterpret_cast<uintptr_t>(&bytes));
    // Without the signal nothing answers.
    netsignal_disconnect(&name, id);
    netsignal_destroy(MMFW_PIPELINE_SIGNAL);
    EXPECT_EQ(mmfw_event_emit_media(&stream, chain, &bytes), -100);
    // Put back because TearDown still destroys the signal after this test has already done so.
    ASSERT_EQ(netsignal_create_str(MMFW_PIPELINE_SIGNAL), 0);
}

} // namespace
