// The binding records shared with the networking services: layouts, the
// host pool they come from, and the binding-name parsers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "deam_host.h"
#include "engine_reports.h"
#include "net/binding_records.h"
#include "net/binding_names.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"

namespace {

// Checks the binding records byte by byte: fixed offsets, creating, cloning and viewing channel
// tables and lists, the look-ups between codec streams and plain streams, and the name parsers.
// The runtime starts once for the suite, while each fixture test gets its own host, found through
// deam_host_current, and the tables and lists come from that host's pool. Tests therefore free
// their blocks before the host stops, and a test that stops the host itself starts another before
// it ends. The report and name tests use no fixture and start no host.
class engine_channels : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(netruntime_init(0), 0); }
    static void TearDownTestSuite() { netruntime_term(); }
    void SetUp() override { ASSERT_EQ(deam_start(), netresult_ok); }
    // Reads deam_host_current afresh instead of keeping a pointer from SetUp, since a test may
    // have stopped that host and started another.
    void TearDown() override
    {
        deam_host* host = deam_host_current.load();
        deam_stop(&host);
    }
};

// Returns the netxid by value, copied through the pointer that netxid_from_str gives back, so
// nothing refers to the local x after the return.
netxid name_of(const char* text)
{
    netxid x{};
    return *netxid_from_str(&x, text);
}

// Pins the layout as plain numbers, because a moved field would still compile but would no longer
// match what peers send. The stream name at 280 has 136 bytes before the properties start at 416.
TEST_F(engine_channels, LayoutOffsetsMatchTheRecordsPeersExchange)
{
    EXPECT_EQ(offsetof(engine_session_desc, addresses), 4u);
    EXPECT_EQ(offsetof(engine_session_desc, text), 548u);
    EXPECT_EQ(offsetof(engine_channel_table, count), 808u);
    EXPECT_EQ(offsetof(engine_channel_table, channels), 816u);
    EXPECT_EQ(offsetof(engine_channel_desc, flags), 272u);
    EXPECT_EQ(offsetof(engine_channel_desc, kind), 276u);
    EXPECT_EQ(offsetof(engine_channel_desc, stream), 280u);
    EXPECT_EQ(offsetof(engine_channel_desc, properties), 416u);
    // A size is the header plus 1056 bytes per channel: three channels in a table give 816 + 3168
    // = 3984, two in a list give 8 + 2112 = 2120.
    EXPECT_EQ(engine_channel_table_size(3), 816u + 3 * 1056u);
    EXPECT_EQ(engine_channel_list_size(2), 8u + 2 * 1056u);
    // Zero is the refusal value here, so a caller has to test for it before using the result as a
    // length.
    EXPECT_EQ(engine_channel_table_size(BINDING_CHANNELS_MAX + 1), 0u) << "no size past the bound";
}

// Ignores its arguments and answers a fixed 7, so an emit that returns 7 shows that the connected
// handler was reached.
int32_t answer_seven(uint32_t, const void*, uint64_t, uint64_t, uint64_t, void**)
{
    return 7;
}

// Follows both signals through a stop and a restart of the host: connected and answering, then
// gone, then present again without the old handler.
TEST_F(engine_channels, EngineSignalsLiveExactlyWhileTheHostRuns)
{
    const netxid names[] = {name_of(ENGINE_CONTROL_SIGNAL), name_of(ENGINE_MEDIA_SIGNAL)};
    const netcallback_spec spec = netcallback_make<netsignal_fn>(answer_seven, nullptr);
    for (const netxid& n : names) {
        const uint64_t id = netsignal_connect(&n, &spec);
        ASSERT_NE(id, 0u) << n.printable;
        EXPECT_EQ(netsignal_emit(&n, 0x5406, nullptr, 0, 0, 0), 7);
    }
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    for (const netxid& n : names) {
        // Emitting after the stop gives NETSIGNAL_NO_ANSWER, and connecting gives id 0, the value
        // that the first loop ruled out for a live signal.
        EXPECT_EQ(netsignal_emit(&n, 0x5406, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER) << n.printable;
        EXPECT_EQ(netsignal_connect(&n, &spec), 0u);
    }
    // The restart also gives TearDown a running host to stop.
    ASSERT_EQ(deam_start(), netresult_ok) << "a restarted host makes its signals again";
    for (const netxid& n : names)
        EXPECT_EQ(netsignal_emit(&n, 0x5406, nullptr, 0, 0, 0), NETSIGNAL_NO_ANSWER) << "no old connection survives";
}

TEST_F(engine_channels, AddressSetKeepsOnlyTheGivenAddresses)
{
    engine_address_set set;
    // Filled with 0xAB so that a slot the builder fails to write shows up as non-zero.
    std::memset(&set, 0xAB, sizeof set);
    const netxid channel = name_of("p2p.bnd.0000000A.chnl");
    const netxid sequence = name_of("bnd.seq.0123456789abcdef");
    // The arguments map to slots 0 to 3 in order. The two null ones must come out as zeroed slots
    // 1 and 2, not as skipped ones.
    engine_address_set_build(&set, &channel, nullptr, nullptr, &sequence);
    EXPECT_EQ(std::memcmp(&set.address[0], &channel, sizeof channel), 0);
    EXPECT_EQ(std::memcmp(&set.address[3], &sequence, sizeof sequence), 0);
    const netxid zero{};
    EXPECT_EQ(std::memcmp(&set.address[1], &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&set.address[2], &zero, sizeof zero), 0);
}

TEST_F(engine_channels, TablesAndListsComeFromTheHostPoolInitialised)
{
    engine_address_set set;
    const netxid channel = name_of("p2p.bnd.00000000.chnl");
    engine_address_set_build(&set, &channel, nullptr, nullptr, nullptr);
    uint8_t text[SESSION_TEXT_SIZE] = {'S', 'c', 'r', 'e', 'e', 'n'};
    // A non-zero byte behind a run of zeros: a copy that stopped at the first zero after the word
    // would lose it and fail the comparison of the whole text.
    text[255] = 0x7E;
    // The third argument becomes session.kind and the fourth the channel count; both are 2 here.
    engine_channel_table* table = engine_channel_table_create(text, &set, 2, 2);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->session.kind, 2);
    EXPECT_EQ(std::memcmp(table->session.text, text, sizeof text), 0);
    EXPECT_EQ(std::memcmp(&table->session.addresses, &set, sizeof set), 0);
    EXPECT_EQ(table->zero, 0u);
    EXPECT_EQ(table->count, 2u);
    // Each slot has to start as key 0 with PROPERTY_UNSET, whatever the pool block held before.
    for (uint64_t i = 0; i < 2; ++i)
        for (const engine_property_slot& s : table->channels[i].properties.slot) {
            const int16_t key = s.key;
            const int64_t value = s.value;
            EXPECT_EQ(key, 0);
            EXPECT_EQ(value, PROPERTY_UNSET);
        }
    // The text is optional: null gives an all-zero text field, and a table with no channels is
    // still a valid block.
    engine_channel_table* textless = engine_channel_table_create(nullptr, &set, 1, 0);
    ASSERT_NE(textless, nullptr);
    const uint8_t zero[SESSION_TEXT_SIZE] = {};
    EXPECT_EQ(std::memcmp(textless->session.text, zero, sizeof zero), 0);

    // An empty list is a real block with count 0, so null can stand for failure alone.
    engine_channel_list* empty = engine_channel_list_create(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0u);
    engine_channel_list* list = engine_channel_list_create(2);
    ASSERT_NE(list, nullptr);
    list->channels[1].flags = 0x100;
    list->channels[1].properties.slot[3] = {0x1500, 42};
    // The clone is compared over all 2120 bytes, which covers the count and both descriptors,
    // including the slot changed just above.
    engine_channel_list* copy = engine_channel_list_clone(list);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, list, engine_channel_list_size(2)), 0);

    // The blocks go back while their host still runs. The loop frees through its own copy of each
    // pointer, so table, list and the others keep their old values and must not be used
    // afterwards.
    for (void* block : {static_cast<void*>(table), static_cast<void*>(textless), static_cast<void*>(empty),
                        static_cast<void*>(list), static_cast<void*>(copy)})
        EXPECT_EQ(engine_channel_free(&block), netresult_ok);

    // Unlike the text, the address set is required, and a count one above BINDING_CHANNELS_MAX
    // gives null instead of a shortened table.
    EXPECT_EQ(engine_channel_table_create(nullptr, nullptr, 1, 1), nullptr);
    EXPECT_EQ(engine_channel_table_create(nullptr, &set, 1, BINDING_CHANNELS_MAX + 1), nullptr);
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
    EXPECT_EQ(engine_channel_list_create(0), nullptr) << "no host, no list";
    EXPECT_EQ(engine_channel_table_create(nullptr, &set, 1, 1), nullptr);
    EXPECT_EQ(deam_start(), netresult_ok);
    EXPECT_EQ(deam_start(), netresult_refused) << "one host at a time";
}

TEST_F(engine_channels, SetCloneAndSessionDescriptorCopyWholeRecords)
{
    engine_channel_list* list = engine_channel_list_create(2);
    ASSERT_NE(list, nullptr);
    engine_channel_desc d{};
    engine_property_slots_init(&d.properties);
    d.kind = 0x2;
    d.flags = 0x100;
    // Success returns the list itself and failure returns null. With a count of 2 the last valid
    // index is 1, so index 2 is refused.
    EXPECT_EQ(engine_channel_list_set(list, 1, &d), list);
    EXPECT_EQ(std::memcmp(&list->channels[1], &d, sizeof d), 0);
    EXPECT_EQ(engine_channel_list_set(list, 2, &d), nullptr) << "index = count";

    engine_address_set set;
    const netxid channel = name_of("p2p.bnd.00000001.chnl"), node = name_of("node"), endpoint = name_of("endpoint"),
                 sequence = name_of("bnd.seq.0123456789abcdef");
    engine_address_set_build(&set, &channel, &node, &endpoint, &sequence);
    const uint8_t text[SESSION_TEXT_SIZE] = {'c', 'a', 'm'};
    engine_channel_table* table = engine_channel_table_create(text, &set, 2, 3);
    ASSERT_NE(table, nullptr);
    table->channels[2] = d;
    table->channels[0].properties.slot[0] = {0x1500, 9};
    // The table differs from a fresh one in its first and last channel, so a clone that copied the
    // header or only some of the 3 descriptors would not match over 3984 bytes.
    engine_channel_table* copy = engine_channel_table_clone(table);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, table, engine_channel_table_size(3)), 0) << "header, count and descriptors";

    engine_session_desc desc;
    // The 0xCC fill makes any byte that the builder leaves unwritten fail the comparison of the
    // whole record.
    std::memset(&desc, 0xCC, sizeof desc);
    engine_session_desc_build(&desc, table);
    EXPECT_EQ(std::memcmp(&desc, &table->session, sizeof desc), 0);

    for (void* block : {static_cast<void*>(list), static_cast<void*>(table), static_cast<void*>(copy)})
        EXPECT_EQ(engine_channel_free(&block), netresult_ok);
}

TEST_F(engine_channels, ViewsTakeOnlyBytesWhoseLengthMatchesTheirCount)
{
    // Room for exactly two channels, 816 + 2112 = 2928 bytes, all zero until the count is written
    // at offset 808.
    std::vector<uint8_t> bytes(engine_channel_table_size(2));
    uint64_t n = 2;
    std::memcpy(bytes.data() + 808, &n, 8);
    EXPECT_NE(engine_channel_table_view(bytes.data(), bytes.size()), nullptr);
    EXPECT_EQ(engine_channel_table_view(bytes.data(), bytes.size() - 1), nullptr);
    // The count occupies bytes 808 to 815, so 815 bytes cut off its last byte and no count can be
    // read.
    EXPECT_EQ(engine_channel_table_view(bytes.data(), 815), nullptr);
    n = 3;
    std::memcpy(bytes.data() + 808, &n, 8);
    EXPECT_EQ(engine_channel_table_view(bytes.data(), bytes.size()), nullptr) << "a count past the bytes";
    // Times 1056 this count wraps in 64 bits to 1568, so an unguarded size would come out as 2384,
    // less than the 2928 bytes held. The view has to bound the count before it multiplies.
    n = UINT64_MAX / 1056 + 2;
    std::memcpy(bytes.data() + 808, &n, 8);
    EXPECT_EQ(engine_channel_table_view(bytes.data(), bytes.size()), nullptr) << "a count that wraps";
    std::vector<uint8_t> list(8);
    EXPECT_NE(engine_channel_list_view(list.data(), 8), nullptr) << "an empty list is 8 bytes";
    EXPECT_EQ(engine_channel_list_view(list.data(), 7), nullptr);
    EXPECT_EQ(engine_channel_list_view(nullptr, 8), nullptr);
}

// Sets up two streams and the two codec streams that carry them, then looks from stream to codec
// stream and back. Only the number after the last dot ties a pair together: 40000002 joins
// channels 0 and 1, 00000001 joins channels 2 and 3.
TEST_F(engine_channels, CodecAndStreamLookUpsTakePlainAndSplitNames)
{
    engine_channel_list* list = engine_channel_list_create(4);
    ASSERT_NE(list, nullptr);
    engine_stream_name_build(&list->channels[0].stream, 1, 1, 2);           // split.stream.40000002
    list->channels[0].kind = 0x2;
    // The codec name holds the codec number 7 and the stream number, but no split prefix, so a
    // split stream has to be matched without its prefix.
    engine_codec_stream_name_build(&list->channels[1].stream, 7, 0x40000002);
    list->channels[1].kind = CHANNEL_KIND_CODEC_STREAM | 0x2;
    engine_codec_stream_name_build(&list->channels[2].stream, 8, 0x00000001);
    list->channels[2].kind = CHANNEL_KIND_CODEC_STREAM | 0x1;
    engine_stream_name_build(&list->channels[3].stream, 0, 0, 1);           // stream.00000001
    list->channels[3].kind = 0x1;

    netxid out{};
    const netxid plain = name_of("stream.40000002"), split = name_of("split.stream.40000002");
    // The plain and the split spelling both lead to channel 1, although channel 0 itself has the
    // split name.
    EXPECT_EQ(engine_channel_list_find_codec_stream(list, plain.raw, &out), 1);
    EXPECT_STREQ(out.printable, "codec.00000007.stream.40000002");
    EXPECT_EQ(engine_channel_list_find_codec_stream(list, split.raw, &out), 1);
    const netxid audio = name_of("stream.00000001");
    EXPECT_EQ(engine_channel_list_find_codec_stream(list, audio.raw, &out), 1);
    EXPECT_STREQ(out.printable, "codec.00000008.stream.00000001");

    // The reverse look-up takes a codec stream name and returns a pointer into the list, not a
    // copy, so the result lasts only as long as the list.
    EXPECT_EQ(engine_channel_list_find_stream(list, list->channels[1].stream.raw), &list->channels[0]);
    EXPECT_EQ(engine_channel_list_find_stream(list, list->channels[2].stream.raw), &list->channels[3]);
    // No digits follow the last dot, so there is no stream number to search for and the answer is
    // null.
    const netxid bad = name_of("codec.00000007.stream.");
    EXPECT_EQ(engine_channel_list_find_stream(list, bad.raw), nullptr);

    // A codec stream name that does not read ends the search, even with a
    // match behind it.
    netxid_from_str(&list->channels[1].stream, "codec.00000007.stream.");
    EXPECT_EQ(engine_channel_list_find_codec_stream(list, audio.raw, &out), 0);
    void* block = list;
    EXPECT_EQ(engine_channel_free(&block), netresult_ok);
}

TEST(engine_eval_report, InitialStateMarksEveryCodecAbsent)
{
    // 1920 bytes come before the entries and each of the two codecs takes 40, so the entries start
    // at 1920 and 1960. The 0xAB fill exposes bytes the initialiser leaves alone.
    std::vector<uint8_t> report(1920 + 40 * 2, 0xAB);
    engine_eval_report_init(report.data(), 2);
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, report.data() + at, 4);
        return v;
    };
    // The part before the entries has two halves 920 bytes apart, with the same marks at the same
    // relative offsets.
    for (size_t half : {size_t{0}, size_t{920}}) {
        EXPECT_EQ(u32(half + 12), 0x454E4F4Eu);
        EXPECT_EQ(u32(half + 16), 0x454E4F4Eu);
        EXPECT_EQ(u32(half + 20), 0xFFFFFFFFu);
    }
    EXPECT_EQ(u32(1920), 0xFFFFFFFFu);
    EXPECT_EQ(u32(1960), 0xFFFFFFFFu);
    // Only the first four bytes of an entry are set to ones; the four after them are zero, as at
    // offset 24 after the mark at 20.
    EXPECT_EQ(u32(1964), 0u);
    EXPECT_EQ(u32(24), 0u);
}

// A name that parses has 21 characters: an 8-character prefix, 8 hex digits and a 5-character
// ending. 0000000A reads as 10, while 20 or 22 characters are refused, and so is the other
// parser's prefix.
TEST(engine_names, BindingNamesParseByTheirPrefixLengthAndNumber)
{
    struct Case {
        const char* name;
        uint32_t p2p;
        uint32_t p2m;
    } cases[] = {
        {"p2p.bnd.0000000A.chnl", 10, BINDING_NAME_NONE},
        {"p2p.bnd.0000000A.xxxx", 10, BINDING_NAME_NONE},   // the ending is not compared
        {"p2m.bnd.0000000A.chnl", BINDING_NAME_NONE, 10},
        {"p2p.bnd.0000000A.chn", BINDING_NAME_NONE, BINDING_NAME_NONE},
        {"p2p.bnd.0000000A.chnlx", BINDING_NAME_NONE, BINDING_NAME_NONE},
        {"stream.00000001", BINDING_NAME_NONE, BINDING_NAME_NONE},
        {"", BINDING_NAME_NONE, BINDING_NAME_NONE},
    };
    for (const Case& c : cases) {
        const netxid n = name_of(c.name);
        EXPECT_EQ(engine_parse_p2p_binding_name(&n), c.p2p) << c.name;
        EXPECT_EQ(engine_parse_p2m_binding_name(&n), c.p2m) << c.name;
    }
    EXPECT_EQ(engine_parse_p2p_binding_name(nullptr), BINDING_NAME_NONE);
}

// The wildcard is matched as exact text, so ffffffff in lower case counts as specific, and so does
// the neighbouring FFFFFFFE.
TEST(engine_names, OnlyTheWildcardAndEmptyStreamNamesAreUnspecific)
{
    struct Case {
        const char* name;
        int specific;
    } cases[] = {
        {"", 0}, {"stream.FFFFFFFF", 0}, {"split.stream.FFFFFFFF", 0},
        {"stream.FFFFFFFE", 1}, {"stream.ffffffff", 1}, {"split.stream.00000000", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine_stream_name_is_specific(name_of(c.name).raw), c.specific) << c.name;
}

} // namespace
