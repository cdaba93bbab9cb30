// labels: threaded
// Bind records byte for byte: the wire form of a drop and of an offer, the
// decoded layout, the checks on a received record's length, and the engine
// channel table a received offer becomes.
#include <gtest/gtest.h>

#include <cstddef>

#include "net/bind_record.h"
#include "record_fixture.h"

namespace {

using recordfix::RecordTest;
using recordfix::Wire;
using recordfix::tlv;

::testing::Environment* const runtime_env =
    ::testing::AddGlobalTestEnvironment(new node_fixture::RuntimeEnvironment);

// Decodes a run of wire bytes into its messages.
std::vector<std::vector<uint8_t>> decode(const std::vector<uint8_t>& wire)
{
    // The sink is a captureless lambda, so it reaches this vector through sink_context. Each
    // payload is copied in, which lets the messages outlive the decoder destroyed below.
    std::vector<std::vector<uint8_t>> out;
    nettlv_decoder_desc d{};
    d.sink = [](const nettlv_message* m, void* context) -> int32_t {
        static_cast<std::vector<std::vector<uint8_t>>*>(context)->emplace_back(m->payload, m->payload + m->length);
        return 0;
    };
    d.sink_context = &out;
    nettlv_decoder* decoder = nettlv_decoder_create(&d);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // After a decode error the messages gathered so far are still returned, so callers assert the
    // count before indexing.
    EXPECT_EQ(nettlv_decode_stream(decoder, nullptr, 0, 0, wire.data(), wire.size()), 0);
    nettlv_decoder_destroy(&decoder);
    return out;
}

// Fixture with an open sender reported as connected and an address set shared by sending, expected
// bytes and table building. The tests compare the whole captured wire, starting at sequence number
// 1, so anything sent during set-up would break them.
class bind_record : public RecordTest {
protected:
    void SetUp() override
    {
        RecordTest::SetUp();
        sender_ = open_sender();
        ASSERT_NE(sender_, 0u);
        report_state(p2p_sender_on_stream_state, sender_, netstream_stream_connected, recordfix::instance_of(1));
        channel_ = named("p2p.bnd.0000000A.chnl");
        const netxid node = named("peer.node"), endpoint = named("peer.endpoint");
        const netxid sequence = named("bnd.seq.00112233aabbccdd");
        // The order of the addresses matters: header() writes address 3 and then address 0 from
        // this set, and the drop test compares the decoded sequence_name with address 3.
        engine_address_set_build(&set_, &channel_, &node, &endpoint, &sequence);
    }
    // The 8 header records of a record, by hand.
    std::vector<uint8_t> header(uint32_t size, uint32_t type, uint64_t sequence, int32_t parameter,
                                const uint8_t* text)
    {
        // The size passed in is the decoded length, not the number of wire bytes. The header's
        // payloads are 4 + 4 + 4 + 8 + 32 + 32 + 4 + 256 = 344 bytes, and each listed channel adds
        // 712.
        std::vector<uint8_t> w;
        const uint32_t zero = 0;
        const uint8_t no_text[SESSION_TEXT_SIZE] = {};
        tlv(w, 0x02, &size, 4, true);
        tlv(w, 0x02, &type, 4, true);
        tlv(w, 0x02, &zero, 4, true);
        tlv(w, 0x03, &sequence, 8, true);
        tlv(w, 0x60, set_.address[3].raw, 32);
        tlv(w, 0x60, set_.address[0].raw, 32);
        tlv(w, 0x02, &parameter, 4, true);
        // The text field has a fixed width: a null text still goes out as 256 zero bytes, so the
        // header's length never varies.
        tlv(w, 0x62, text ? text : no_text, 256);
        return w;
    }
    uint64_t sender_ = 0;
    netxid channel_{};
    engine_address_set set_{};
};

TEST_F(bind_record, ADropIsTheHeaderAndTheEndAndDecodesTo344Bytes)
{
    ASSERT_EQ(p2p_bind_record_send(sender_, p2p_bind_drop, &set_, 4, nullptr, -1, nullptr, 0), netresult_ok);
    std::vector<uint8_t> expect = header(344, 0x40, 1, -1, nullptr);
    tlv(expect, 0xFF, nullptr, 0);
    // Wait for the full length first, since the snapshot is compared whole; missing bytes end the
    // test here instead of showing up as a confusing mismatch.
    ASSERT_TRUE(Wire::get().wait_bytes(expect.size()));
    EXPECT_EQ(Wire::get().snapshot(), expect);

    const auto messages = decode(expect);
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].size(), 344u);
    EXPECT_EQ(p2p_bind_record_check(messages[0].data(), messages[0].size()), 0);
    p2p_bind_record r;
    std::memcpy(&r, messages[0].data(), sizeof r);
    // Three 4-byte fields put the sequence at offset 12 of the record, which is not a multiple of
    // 8. EXPECT_EQ binds its arguments by reference, so the fields are copied into ordinary locals
    // first.
    const uint32_t type = r.type;
    const int32_t parameter = r.parameter;
    const uint64_t sequence = r.sequence;
    EXPECT_EQ(type, 0x40u);
    EXPECT_EQ(parameter, -1);
    EXPECT_EQ(sequence, 1u);
    EXPECT_EQ(std::memcmp(r.sequence_name, set_.address[3].raw, 32), 0);
}

TEST_F(bind_record, AnOfferOfTwoChannelsComesBackAsTheTableOffered)
{
    engine_channel_list* list = engine_channel_list_create(2);
    ASSERT_NE(list, nullptr);
    for (uint64_t i = 0; i < 2; ++i) {
        engine_channel_desc& d = list->channels[i];
        // The binding is not among the fields written per entry on the wire. The final memcmp
        // covers it all the same, so building the table has to put it back.
        d.binding = channel_;
        netxid_from_str(&d.slot, i ? "profile.video.slot" : "");
        d.flags = 0x100 + static_cast<uint32_t>(i);
        d.kind = i ? 0x2u : CHANNEL_KIND_CODEC_STREAM;
        netxid_format(&d.stream, "codec.%08X.stream.%08X", 3u, 0x40000000u + static_cast<unsigned>(i));
        // The first and last of the 64 slots are filled, so a loop that stops short or starts late
        // is caught; the negative value checks that the sign survives all 8 bytes.
        d.properties.slot[0] = {0x1500, 4};
        d.properties.slot[63] = {0x2501, -7};
    }
    uint8_t text[SESSION_TEXT_SIZE] = {'D', 'e', 's', 'k'};
    text[200] = 0x99;  // raw bytes past the first zero travel too
    ASSERT_EQ(p2p_bind_record_send(sender_, p2p_bind_offer, &set_, 4, text, 3, list->channels, 2), netresult_ok);
    ASSERT_EQ(p2p_bind_record_send(sender_, p2p_bind_drop, &set_, 4, nullptr, -1, nullptr, 0), netresult_ok);

    // 344 + 2 × 712 = 1768, where an entry is 32 + 4 + 4 + 32 = 72 bytes followed by 64 slots of
    // 10.
    std::vector<uint8_t> expect = header(1768, 0x10, 1, 3, text);
    // 0xF0 opens the list, 0xF1 precedes each entry and 0xF2 closes the list. These markers have
    // no payload and add nothing to the 1768 decoded bytes.
    tlv(expect, 0xF0, nullptr, 0);
    for (uint64_t i = 0; i < 2; ++i) {
        const engine_channel_desc& d = list->channels[i];
        tlv(expect, 0xF1, nullptr, 0);
        tlv(expect, 0x60, d.slot.raw, 32);
        tlv(expect, 0x02, &d.flags, 4, true);
        tlv(expect, 0x02, &d.kind, 4, true);
        tlv(expect, 0x60, d.stream.raw, 32);
        // Every slot is sent, including those left unset, which keeps the entry size fixed and
        // lets a slot be found by its index alone.
        for (const engine_property_slot& s : d.properties.slot) {
            const int16_t key = s.key;
            const int64_t value = s.value;
            tlv(expect, 0x01, &key, 2, true);
            tlv(expect, 0x03, &value, 8, true);
        }
    }
    tlv(expect, 0xF2, nullptr, 0);
    tlv(expect, 0xFF, nullptr, 0);
    std::vector<uint8_t> drop = header(344, 0x40, 2, -1, nullptr);
    tlv(drop, 0xFF, nullptr, 0);
    ASSERT_TRUE(Wire::get().wait_bytes(expect.size() + drop.size()));
    std::vector<uint8_t> both = expect;
    both.insert(both.end(), drop.begin(), drop.end());
    EXPECT_EQ(Wire::get().snapshot(), both) << "the offer whole, then the drop with the next sequence number";

    const auto messages = decode(expect);
    ASSERT_EQ(messages.size(), 1u);
    const std::vector<uint8_t>& offer = messages[0];
    ASSERT_EQ(offer.size(), 1768u);
    // Slot k of an entry: key at 72 + 10k, value at 74 + 10k.
    const uint8_t* entry1 = offer.data() + 344 + 712;
    int16_t key;
    int64_t value;
    // For slot 63 the key is at 702 and the value at 704, so the value ends at 712, exactly where
    // the entry and the whole record end.
    std::memcpy(&key, entry1 + 72 + 10 * 63, 2);
    std::memcpy(&value, entry1 + 74 + 10 * 63, 8);
    EXPECT_EQ(key, 0x2501);
    EXPECT_EQ(value, -7);

    engine_channel_table* table = p2p_bind_record_to_channel_table(offer.data(), offer.size(), &set_, text, 3);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count, 2u);
    EXPECT_EQ(table->session.kind, 3);
    // memcmp over the full array, because a string comparison would stop at the zero after "Desk"
    // and miss the byte at index 200.
    EXPECT_EQ(std::memcmp(table->session.text, text, sizeof text), 0);
    EXPECT_EQ(std::memcmp(table->channels, list->channels, 2 * sizeof(engine_channel_desc)), 0)
        << "816 + 1056 × 2 bytes equal to the list offered";
    // Both blocks are freed last, as the comparison above still reads the list. The loop passes
    // the address of a copy, so table and list themselves must not be used afterwards.
    void* blocks[] = {table, list};
    for (void* b : blocks)
        EXPECT_EQ(engine_channel_free(&b), netresult_ok);
}

TEST(bind_record_check, TakesARecordOnlyWhenLengthAndSizeFieldAgree)
{
    // entries is the expected result: the number of channel entries, or -1 for a refusal. Zero is
    // a valid answer, given for a bare header, so it must not be read as failure.
    struct Case {
        uint64_t length;
        uint32_t size;
        int64_t entries;
    } cases[] = {
        {344, 344, 0},
        {344 + 712, 344 + 712, 1},
        {343, 343, -1},                       // below the header
        {344, 345, -1},                       // size field disagrees
        {344 + 712, 344, -1},                 // more bytes than the size says
        {344 + 711, 344 + 711, -1},           // not a whole entry
        {344 + 712 * 4097, 344 + 712 * 4097, -1}, // past the channel bound
    };
    for (const Case& c : cases) {
        // The record is all zeros apart from the size field in its first 4 bytes, so only the two
        // lengths can decide the outcome.
        std::vector<uint8_t> record(c.length);
        std::memcpy(record.data(), &c.size, 4);
        EXPECT_EQ(p2p_bind_record_check(record.data(), record.size()), c.entries) << c.length << " " << c.size;
    }
    EXPECT_EQ(p2p_bind_record_check(nullptr, 344), -1);
}

TEST_F(bind_record, RefusesWhatItCannotBuildOrCheck)
{
    EXPECT_EQ(p2p_bind_record_send(sender_, p2p_bind_offer, nullptr, 4, nullptr, 0, nullptr, 0),
              netresult_bad_argument);
    // A count of 1 with no channel array must be refused before any entry is read.
    EXPECT_EQ(p2p_bind_record_send(sender_, p2p_bind_offer, &set_, 4, nullptr, 0, nullptr, 1),
              netresult_bad_argument);
    // The size field agrees with the length here, so the refusal can only come from the entry
    // being one byte short: 1055 - 344 = 711.
    std::vector<uint8_t> short_record(344 + 711);
    const uint32_t size = 344 + 711;
    std::memcpy(short_record.data(), &size, 4);
    EXPECT_EQ(p2p_bind_record_to_channel_table(short_record.data(), short_record.size(), &set_, nullptr, 0),
              nullptr);
    // No length is passed to this call, so the size field inside the record is what tells it that
    // the last entry is incomplete.
    EXPECT_EQ(p2p_bind_record_serialize(sender_, reinterpret_cast<const p2p_bind_record*>(short_record.data()), 4),
              netresult_bad_argument);
}

} // namespace
