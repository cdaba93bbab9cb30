// The records the notification centre builds from engine reports, each from
// a byte table written at the report's offsets with a distinct value per
// field, so that a swapped or shifted offset shows.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "services/media_records.h"

namespace {

// A zeroed buffer of a report's size, filled through chained calls and then turned into the
// report's struct. Fields a test does not write read as zero.
class Bytes {
public:
    explicit Bytes(size_t size) : bytes_(size, 0) {}

    // T sets the width of the write, so integer fields name it explicitly, while formats and modes
    // are copied as whole structs.
    template <class T> Bytes& put(size_t offset, const T& value)
    {
        EXPECT_LE(offset + sizeof value, bytes_.size());
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
        return *this;
    }
    // Copies exactly size bytes and adds no terminator, so a test can place a NUL inside the text
    // or leave it out altogether.
    Bytes& text(size_t offset, const char* text, size_t size)
    {
        std::memcpy(bytes_.data() + offset, text, size);
        return *this;
    }
    // A 32-byte name of one repeated byte.
    Bytes& name(size_t offset, uint8_t fill)
    {
        std::memset(bytes_.data() + offset, fill, 32);
        return *this;
    }
    // Copies the bytes into a Record, which has to be trivially copyable. The size check also pins
    // the struct's layout: a report that grows or shrinks fails here, before its shifted fields
    // confuse the comparisons.
    template <class Record> Record as() const
    {
        EXPECT_EQ(bytes_.size(), sizeof(Record));
        Record r;
        std::memcpy(&r, bytes_.data(), sizeof r);
        return r;
    }

private:
    std::vector<uint8_t> bytes_;
};

// The expected counterpart of Bytes::name with the same fill byte.
ZTRawName filled(uint8_t fill)
{
    ZTRawName n;
    n.fill(fill);
    return n;
}

// Derives the channel count from the rate, so formats with different rates mostly differ in more
// than one field: 1001 gives 1 channel and 1002 gives 2. The braces zero the whole format first,
// which the bytewise comparison relies on.
netaudio_format audio(uint32_t rate)
{
    netaudio_format f{};
    f.rate = rate;
    f.channels = static_cast<uint8_t>(rate % 7 + 1);
    f.bits = 16;
    f.order = NETAUDIO_ORDER_LE;
    f.letter = 'S';
    return f;
}

// Four consecutive numbers, so a swapped pair of fields shows; bases such as 3001 and 3101 lie far
// enough apart that two modes share no value.
netvideo_mode video(uint32_t width)
{
    return {width, width + 1, width + 2, width + 3};
}

// Compares all bytes of the struct, including those that no field assignment here touches.
void expect_format(const netaudio_format& got, const netaudio_format& want)
{
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "rate " << got.rate << " want " << want.rate;
}

void expect_mode(const netvideo_mode& got, const netvideo_mode& want)
{
    EXPECT_TRUE(netvideo_mode_equals(got, want)) << "width " << got.width << " want " << want.width;
}

TEST(MediaRecords, BindDescriptorFromTheSessionDescriptor)
{
    Bytes b(804);
    // The four names start 136 bytes apart, but only the first 32 bytes of each slot are filled.
    b.put<int32_t>(0, 7).name(4, 0xA0).name(140, 0xA1).name(276, 0xA2).name(412, 0xA3);
    // The text ends at its first NUL; the second block is not part of it.
    b.text(548, "Screen 1\0tail", 13).text(676, "second", 6);
    const ZTMediaBindDescriptor d(b.as<engine_session_desc>());
    EXPECT_EQ(d.kind, 7);
    EXPECT_EQ(d.channel_name, filled(0xA0));
    EXPECT_EQ(d.peer_id, filled(0xA1));
    EXPECT_EQ(d.aux_name, filled(0xA2));
    EXPECT_EQ(d.sequence_id, filled(0xA3));
    EXPECT_EQ(d.text, "Screen 1");

    // A first block without NUL stops at its 128 bytes.
    Bytes full(804);
    // 256 letters from offset 548 run through both 128-byte blocks up to the record's end at 804,
    // so reading on past the first block would give a longer text.
    std::vector<char> letters(256, 'x');
    full.text(548, letters.data(), letters.size());
    EXPECT_EQ(ZTMediaBindDescriptor(full.as<engine_session_desc>()).text, std::string(128, 'x'));
    EXPECT_EQ(ZTMediaBindDescriptor(Bytes(804).as<engine_session_desc>()).text, "");
}

TEST(MediaRecords, ChannelInfoFromTheStatisticsReport)
{
    Bytes b(736);
    b.put<int32_t>(0, 11).name(4, 0xB0).name(140, 0xB1).name(276, 0xB2).name(412, 0xB3);
    // Each audio direction takes 40 bytes: two 12-byte formats, the flags, and the byte counter at
    // the next multiple of eight, which leaves a gap at 580.
    b.put(552, audio(1001)).put(564, audio(1002)).put<int32_t>(576, 1).put<uint64_t>(584, 1003);
    b.put(592, audio(2001)).put(604, audio(2002)).put<int32_t>(616, 2).put<uint64_t>(624, 2003);
    // The video directions follow the same pattern with 16-byte modes, 48 bytes each.
    b.put(632, video(3001)).put(648, video(3101)).put<int32_t>(664, 3).put<uint64_t>(672, 3003);
    b.put(680, video(4001)).put(696, video(4101)).put<int32_t>(712, 4).put<uint64_t>(720, 4003);
    // 3723000 ms is 1 hour, 2 minutes and 3 seconds.
    b.put<uint64_t>(728, 3723000);
    const ZTMediaChannelInfo info(b.as<engine_channel_statistics>());

    expect_format(info.audio_send_format_a, audio(1001));
    expect_format(info.audio_send_format_b, audio(1002));
    EXPECT_EQ(info.audio_send_flags, 1);
    EXPECT_EQ(info.audio_send_bytes, 1003u);
    expect_format(info.audio_receive_format_a, audio(2001));
    expect_format(info.audio_receive_format_b, audio(2002));
    EXPECT_EQ(info.audio_receive_flags, 2);
    EXPECT_EQ(info.audio_receive_bytes, 2003u);
    expect_mode(info.video_send_mode_a, video(3001));
    expect_mode(info.video_send_mode_b, video(3101));
    EXPECT_EQ(info.video_send_flags, 3);
    EXPECT_EQ(info.video_send_bytes, 3003u);
    expect_mode(info.video_receive_mode_a, video(4001));
    expect_mode(info.video_receive_mode_b, video(4101));
    EXPECT_EQ(info.video_receive_flags, 4);
    EXPECT_EQ(info.video_receive_bytes, 4003u);
    EXPECT_EQ(info.connected_ms, 3723000u);
    EXPECT_EQ(info.binding.kind, 11);
    EXPECT_EQ(info.binding.channel_name, filled(0xB0));
    EXPECT_EQ(info.binding.peer_id, filled(0xB1));
    EXPECT_EQ(info.binding.aux_name, filled(0xB2));
    EXPECT_EQ(info.binding.sequence_id, filled(0xB3));
    // The statistics report supplies the binding's kind and names, while its text stays empty.
    EXPECT_EQ(info.binding.text, "");
}

TEST(MediaRecords, TotalInfoFromTheTotalsReport)
{
    Bytes b(64);
    // A negative number shows that the field is read as signed.
    b.put<int32_t>(0, -5).put(4, audio(48000)).put(16, video(1280));
    b.put<uint64_t>(32, 101).put<uint64_t>(40, 202).put<uint64_t>(48, 303).put<uint64_t>(56, 4);
    const ZTMediaTotalInfo t(b.as<engine_total_statistics>());
    EXPECT_EQ(t.value, -5);
    expect_format(t.audio_format, audio(48000));
    expect_mode(t.video_mode, video(1280));
    EXPECT_EQ(t.audio_bytes, 101u);
    EXPECT_EQ(t.video_bytes, 202u);
    EXPECT_EQ(t.elapsed_ms, 303u);
    EXPECT_EQ(t.bindings, 4u);
}

TEST(MediaRecords, StreamDescriptorFromTheStreamReport)
{
    Bytes b(420);
    // The descriptor does not keep the report's order: the number at offset 0 becomes value_b, the
    // one at 4 value_c and the one at 8 value_a.
    b.put<int32_t>(0, 100).put<int32_t>(4, 200).put<int32_t>(8, 300);
    b.name(12, 0xC0).name(148, 0xC1).name(284, 0xC2);
    const ZTMediaStreamDescriptor d(b.as<engine_stream_event>());
    EXPECT_EQ(d.value_a, 300);
    EXPECT_EQ(d.value_b, 100);
    EXPECT_EQ(d.value_c, 200);
    EXPECT_EQ(d.name_a, filled(0xC0));
    EXPECT_EQ(d.name_b, filled(0xC1));
    EXPECT_EQ(d.stream_name, filled(0xC2));
}

TEST(MediaRecords, NetInterfaceFromTheInterfaceReport)
{
    Bytes b(200);
    b.put<int32_t>(8, 42);
    // Address and port take six bytes together, so the three pairs start at 12, 18 and 24 with no
    // padding between them.
    b.put<uint32_t>(12, 0x0100000A).put<uint16_t>(16, 0x3412);
    b.put<uint32_t>(18, 0x00FFFFFF).put<uint16_t>(22, 0x7856);
    b.put<uint32_t>(24, 0xFF00000A).put<uint16_t>(28, 0xBC9A);
    b.text(72, "veth-a\0junk", 11).text(136, "Ethernet", 9);
    const ZTNetInterface i(b.as<nethost_adapter>());
    EXPECT_EQ(i.id, 42);
    // Unary plus hands EXPECT_EQ a value, so it does not bind a reference to the member itself.
    // The numbers come back just as they were written, with no byte swapping.
    EXPECT_EQ(+i.address_a.address, 0x0100000Au);
    EXPECT_EQ(+i.address_a.port, 0x3412);
    EXPECT_EQ(+i.address_b.address, 0x00FFFFFFu);
    EXPECT_EQ(+i.address_b.port, 0x7856);
    EXPECT_EQ(+i.address_c.address, 0xFF00000Au);
    EXPECT_EQ(+i.address_c.port, 0xBC9A);
    EXPECT_EQ(i.name, "veth-a");
    EXPECT_EQ(i.description, "Ethernet");

    // Fields without NUL end with the field.
    Bytes full(200);
    // 128 letters fill both 64-byte fields from 72 to the end at 200, so a name read past its
    // field would run into the description.
    std::vector<char> letters(128, 'n');
    full.text(72, letters.data(), 128);
    const ZTNetInterface cut(full.as<nethost_adapter>());
    EXPECT_EQ(cut.name, std::string(64, 'n'));
    EXPECT_EQ(cut.description, std::string(64, 'n'));
}

} // namespace
