/*
 * Checks a record codec from both sides: field lists are encoded to wire bytes, and a stream
 * decoder turns fed bytes back into messages. On the wire a record is one kind byte, a four-byte
 * big-endian length and the value, and a 0xFF record closes the message. Test data runs through
 * the encoding helper into a collector, whose decoder calls a sink that copies the message for
 * comparison with host-order bytes. The collector also supplies the allocator, so buffer growth,
 * reuse and injected failures are observed on the same path. Its decoder has to be destroyed
 * before the heap's balance is read.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/netresult.h"
#include "runtime/nettlv.h"
#include "runtime/netxid.h"

namespace {

using bytes = std::vector<uint8_t>;

// Owns copies of everything, because the decoder reuses its buffer for later messages. The
// defaulted equality lets whole vectors of messages be compared at once.
struct delivered {
    std::string sender; // printable name, empty for none
    uint32_t type;
    uint32_t subtype;
    bytes payload;
    bool operator==(const delivered&) const = default;
};

// Counts blocks so that tests can see when and how much the decoder allocates;
// fail_after makes the n-th allocation and all after it fail.
struct counting_heap {
    // Counts granted blocks only; a refused request changes none of the counters.
    int allocations = 0;
    int outstanding = 0;
    uint64_t largest = 0;
    // Negative switches the failure off. With 0 the very first request fails, with 1 one block is
    // granted and the next request fails.
    int fail_after = -1;
    uint64_t max_block = UINT64_MAX; // a size-limited pool

    static void* alloc(void* ctx, uint64_t n)
    {
        auto* h = static_cast<counting_heap*>(ctx);
        // Both refusals come before the counters, so once fail_after is reached the count stands
        // still and later requests keep failing until a test resets the field.
        if ((h->fail_after >= 0 && h->allocations >= h->fail_after) || n > h->max_block)
            return nullptr;
        ++h->allocations;
        ++h->outstanding;
        if (n > h->largest)
            h->largest = n;
        return std::malloc(n);
    }
    static void release(void* ctx, void* block)
    {
        // Lowers the balance for whatever it is handed, so the count only holds if each release
        // matches one granted block.
        --static_cast<counting_heap*>(ctx)->outstanding;
        std::free(block);
    }
};

// A decoder whose messages land in a vector.
struct collector {
    std::vector<delivered> messages;
    // A negative value makes the sink refuse the message and record nothing.
    int32_t answer = 0;
    // Lives inside the collector, so it still exists when the destructor body destroys the decoder
    // that releases blocks into it.
    counting_heap heap;
    nettlv_decoder* decoder = nullptr;

    // A limit of 0 selects the decoder's default message limit.
    explicit collector(uint64_t limit = 0)
    {
        nettlv_decoder_desc desc{};
        desc.message_limit = limit;
        desc.sink = &collector::sink;
        // The decoder keeps this address and that of the heap member, so a collector must stay
        // where it was constructed and must not be copied or moved.
        desc.sink_context = this;
        desc.allocator = {&counting_heap::alloc, &counting_heap::release, &heap};
        decoder = nettlv_decoder_create(&desc);
    }
    ~collector()
    {
        // A decoder may still hold its retained buffer or a half-collected message here.
        // Destroying it first is what brings the balance to zero.
        nettlv_decoder_destroy(&decoder);
        EXPECT_EQ(heap.outstanding, 0) << "decoder leaked message buffers";
    }
    static int32_t sink(const nettlv_message* m, void* ctx)
    {
        auto* self = static_cast<collector*>(ctx);
        // Refuses before anything is stored, so messages stays empty while a test plays a failing
        // owner.
        if (self->answer < 0)
            return self->answer;
        // A null sender becomes an empty string, and an empty payload skips the pointer arithmetic
        // because its pointer is null.
        delivered d{m->sender ? std::string(m->sender->printable) : std::string(), m->type, m->subtype,
                    m->length ? bytes(m->payload, m->payload + m->length) : bytes()};
        // Pins the rule in both directions: an empty message has a null payload, any other has a
        // real pointer.
        EXPECT_TRUE(m->length == 0 ? m->payload == nullptr : m->payload != nullptr);
        self->messages.push_back(std::move(d));
        return 0;
    }
    int32_t feed(const bytes& b, uint32_t type = 7, uint32_t subtype = 9)
    {
        return feed(b.data(), b.size(), type, subtype);
    }
    // Passes an arbitrary slice to the decoder, including an empty one, so callers can cut a
    // stream at any byte. The sender is the same on each call, and the status comes back
    // unchecked.
    int32_t feed(const uint8_t* p, size_t n, uint32_t type = 7, uint32_t subtype = 9)
    {
        netxid from;
        netxid_from_str(&from, "peer.a");
        return nettlv_decode_stream(decoder, &from, type, subtype, p, n);
    }
};

// Asks for the size first, allocates exactly that, then requires the encoder to report the same
// number. A u32 field plus an end record gives 5 + 4 + 5 = 14 bytes. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value.
bytes encode(const std::vector<nettlv_field>& fields)
{
    uint64_t size = 0;
    EXPECT_EQ(nettlv_encoded_size(fields.data(), fields.size(), &size), netresult_ok);
    bytes out(size);
    uint64_t written = 0;
    EXPECT_EQ(nettlv_encode(fields.data(), fields.size(), out.data(), out.size(), &written), netresult_ok);
    EXPECT_EQ(written, size);
    return out;
}

// Copies a value as it lies in memory, so expected payloads follow the host's byte order without
// the test having to know it.
bytes host_bytes(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    return bytes(b, b + n);
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A message shaped like a bind record with one channel: header records, a
// list with one element of a name, two integers, a name and 64 key/value
// slots, then the list end and the end record. Fills the payload the decoder
// must deliver for it.
struct bind_like {
    // The size value equals the length of the payload: 344 bytes of header values (three u32, a
    // u64, two names, a u32 and 256 bytes) and 712 for the list element (72 bytes, then 64 slots
    // of 10).
    uint32_t size = 344 + 712, type = 0x10, zero = 0, parameter = 0xFFFFFFFF;
    uint64_t sequence = 0x0102030405060708ull;
    uint8_t seq_name[32], chnl_name[32], text[256], entry_name[32], codec_name[32];
    uint32_t value = 3, flags = 0x10;
    uint16_t keys[64];
    uint64_t slot_values[64];
    // These entries point at the members above, so the object must outlive any encoding and must
    // not be copied, since a copy's fields would still refer to the original.
    std::vector<nettlv_field> fields;
    bytes payload;

    bind_like()
    {
        std::memset(seq_name, 's', 32);
        std::memset(chnl_name, 'c', 32);
        for (int i = 0; i < 256; ++i)
            text[i] = static_cast<uint8_t>(i);
        std::memset(entry_name, 'e', 32);
        std::memset(codec_name, 'k', 32);
        // Takes the value's bytes into the payload at once while the field keeps only a pointer,
        // so a member must have its final value before it is added. Markers have length 0 and add
        // nothing to the payload.
        auto add = [&](uint8_t kind, uint64_t n, const void* v) {
            fields.push_back({kind, n, v});
            if (n)
                payload = cat({payload, host_bytes(v, n)});
        };
        add(nettlv_kind_u32, 4, &size);
        add(nettlv_kind_u32, 4, &type);
        add(nettlv_kind_u32, 4, &zero);
        add(nettlv_kind_u64, 8, &sequence);
        add(nettlv_kind_name, 32, seq_name);
        add(nettlv_kind_name, 32, chnl_name);
        add(nettlv_kind_u32, 4, &parameter);
        add(nettlv_kind_bytes, 256, text);
        add(nettlv_kind_list_begin, 0, nullptr);
        add(nettlv_kind_list_item, 0, nullptr);
        add(nettlv_kind_name, 32, entry_name);
        add(nettlv_kind_u32, 4, &value);
        add(nettlv_kind_u32, 4, &flags);
        add(nettlv_kind_name, 32, codec_name);
        // Each slot gets its own key and value, 0x100 + i and 0xA000000000000000 + i, so a swapped
        // or lost slot changes the payload.
        for (int i = 0; i < 64; ++i) {
            keys[i] = static_cast<uint16_t>(0x100 + i);
            slot_values[i] = 0xA000000000000000ull + static_cast<uint64_t>(i);
            add(nettlv_kind_u16, 2, &keys[i]);
            add(nettlv_kind_u64, 8, &slot_values[i]);
        }
        add(nettlv_kind_list_end, 0, nullptr);
        add(nettlv_kind_end, 0, nullptr);
    }
};

// The smallest message with a value: a u32 record holding 1 (five header bytes, four value bytes),
// then a five-byte end record.
const bytes fourteen = {0x02, 0, 0, 0, 4, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0};

// Takes an int so that loops can count to 256; a uint8_t counter would wrap at 255 and never
// finish. Callers pass 0 to 255.
bool valid_kind(int k)
{
    return k <= 0x03 || (k >= 0x60 && k <= 0x62) || (k >= 0xF0 && k <= 0xF2) || k == 0xFF;
}

} // namespace

TEST(nettlv, length_table_for_every_kind)
{
    struct {
        uint8_t kind;
        // Kinds with one legal length repeat it, because the loop tries all three entries.
        uint64_t allowed[3];
        // The neighbours of each legal length and some 64-bit values. For 0x61 and 0x62, 1ull <<
        // 32 would turn into the permitted 0 if the check cut the length to 32 bits.
        uint64_t refused[4];
    } cases[] = {
        {0x00, {1, 1, 1}, {0, 2, 8, 1ull << 32}},
        {0x01, {2, 2, 2}, {0, 1, 3, 4}},
        {0x02, {4, 4, 4}, {0, 3, 5, 8}},
        {0x03, {8, 8, 8}, {0, 4, 7, 9}},
        {0x60, {32, 32, 32}, {0, 31, 33, 136}},
        {0x61, {0, 1, 1024}, {1025, 4096, 1ull << 32, UINT64_MAX}},
        {0x62, {0, 1024, 4194304}, {4194305, 1ull << 32, 0xFFFFFFFFull, UINT64_MAX}},
        {0xF0, {0, 0, 0}, {1, 2, 4, 32}},
        {0xF1, {0, 0, 0}, {1, 2, 4, 32}},
        {0xF2, {0, 0, 0}, {1, 2, 4, 32}},
        {0xFF, {0, 0, 0}, {1, 2, 4, 32}},
    };
    for (const auto& c : cases) {
        for (uint64_t n : c.allowed)
            EXPECT_EQ(nettlv_check_length(n, c.kind), netresult_ok) << int(c.kind) << " " << n;
        for (uint64_t n : c.refused)
            EXPECT_EQ(nettlv_check_length(n, c.kind), netresult_bad_argument) << int(c.kind) << " " << n;
    }
    for (int k = 0; k < 256; ++k) {
        if (valid_kind(k))
            continue;
        // These include the lengths that the fixed-size kinds accept, so a refusal here can only
        // come from the kind.
        for (uint64_t n : {0ull, 1ull, 2ull, 4ull, 8ull, 32ull})
            EXPECT_EQ(nettlv_check_length(n, static_cast<uint8_t>(k)), netresult_bad_argument) << k;
    }
}

TEST(nettlv, encodes_records_byte_for_byte)
{
    uint32_t one = 1;
    EXPECT_EQ(encode({{0x02, 4, &one}, {0xFF, 0, nullptr}}), fourteen);

    uint8_t u8 = 0xAB;
    uint16_t u16 = 0x1234;
    uint32_t u32 = 0x89ABCDEF;
    uint64_t u64 = 0x0102030405060708ull;
    uint8_t name[32];
    // Gives bytes 0xC0 to 0xDF with no terminator, so the name has to be copied as 32 raw bytes.
    for (int i = 0; i < 32; ++i)
        name[i] = static_cast<uint8_t>(0xC0 + i);
    // The array has a terminating zero, but the field's length of 2 keeps it off the wire.
    const char text[] = "hi";
    // Starts with a zero byte, which a string-style copy would stop at.
    const uint8_t raw[] = {0x00, 0xFF, 0x10};
    struct {
        nettlv_field field;
        bytes expect;
    } cases[] = {
        {{0x00, 1, &u8}, {0x00, 0, 0, 0, 1, 0xAB}},
        {{0x01, 2, &u16}, {0x01, 0, 0, 0, 2, 0x12, 0x34}},
        {{0x02, 4, &u32}, {0x02, 0, 0, 0, 4, 0x89, 0xAB, 0xCD, 0xEF}},
        {{0x03, 8, &u64}, {0x03, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}},
        {{0x60, 32, name}, cat({{0x60, 0, 0, 0, 32}, bytes(name, name + 32)})},
        {{0x61, 2, text}, {0x61, 0, 0, 0, 2, 'h', 'i'}},
        {{0x61, 0, nullptr}, {0x61, 0, 0, 0, 0}},
        {{0x62, 3, raw}, {0x62, 0, 0, 0, 3, 0x00, 0xFF, 0x10}},
        {{0xF0, 0, nullptr}, {0xF0, 0, 0, 0, 0}},
        {{0xF1, 0, nullptr}, {0xF1, 0, 0, 0, 0}},
        {{0xF2, 0, nullptr}, {0xF2, 0, 0, 0, 0}},
        {{0xFF, 0, nullptr}, {0xFF, 0, 0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encode({c.field}), c.expect) << int(c.field.kind);

    // Lengths above 16 bits are written in all four length bytes.
    bytes big(0x012345);
    // The length 0x012345 is 74565, so its bytes must appear as 00 01 23 45 after the kind.
    bytes enc = encode({{0x62, big.size(), big.data()}});
    EXPECT_EQ(bytes(enc.begin(), enc.begin() + 5), (bytes{0x62, 0x00, 0x01, 0x23, 0x45}));
}

TEST(nettlv, encoder_refuses_what_breaks_the_kind_table)
{
    uint8_t buf[64];
    // One byte more than the largest value, so the oversized fields below still point at memory
    // that really has that many bytes.
    std::vector<uint8_t> large(NETTLV_BYTES_MAX + 1);
    uint32_t one = 1;
    const nettlv_field refused[] = {
        {0x00, 2, buf}, {0x60, 31, buf}, {0x61, 1025, large.data()},
        {0x10, 0, nullptr}, {0x10, 4, buf}, {0x62, NETTLV_BYTES_MAX + 1, large.data()},
        {0xFF, 1, buf}, {0x02, 4, nullptr}, // a value must be there when it has a length
    };
    for (const auto& f : refused) {
        // The bad field second: the good one before it must not be written either.
        nettlv_field fields[] = {{0x02, 4, &one}, f};
        // An arbitrary marker: a refused call must leave the output parameter as it was.
        uint64_t size = 77;
        EXPECT_EQ(nettlv_encoded_size(fields, 2, &size), netresult_bad_argument) << int(f.kind);
        EXPECT_EQ(size, 77u);
        // Refilled for each case. Had the encoder written the good first field before checking the
        // second, buf[0] would be 0x02.
        std::memset(buf, 0xEE, sizeof buf);
        uint64_t written = 77;
        EXPECT_EQ(nettlv_encode(fields, 2, buf, sizeof buf, &written), netresult_bad_argument);
        EXPECT_EQ(written, 77u);
        EXPECT_EQ(buf[0], 0xEE);
    }
    uint64_t size = 0;
    // Both variable kinds at their upper bound, so the limits are shown to be inclusive. Each
    // record adds five header bytes to its value.
    nettlv_field top[] = {{0x61, 1024, large.data()}, {0x62, NETTLV_BYTES_MAX, large.data()}};
    EXPECT_EQ(nettlv_encoded_size(top, 2, &size), netresult_ok);
    EXPECT_EQ(size, 1024 + 5 + NETTLV_BYTES_MAX + 5);
}

TEST(nettlv, encoder_bad_arguments_answer_a_status)
{
    uint32_t one = 1;
    nettlv_field fields[] = {{0x02, 4, &one}, {0xFF, 0, nullptr}};
    uint8_t out[14];
    uint64_t size = 0;
    EXPECT_EQ(nettlv_encoded_size(nullptr, 2, &size), netresult_bad_argument);
    EXPECT_EQ(nettlv_encoded_size(fields, 0, &size), netresult_bad_argument);
    EXPECT_EQ(nettlv_encoded_size(fields, 2, nullptr), netresult_bad_argument);
    // The last argument is null in these calls; it is optional, as the successful call further
    // down shows.
    EXPECT_EQ(nettlv_encode(nullptr, 2, out, sizeof out, nullptr), netresult_bad_argument);
    EXPECT_EQ(nettlv_encode(fields, 0, out, sizeof out, nullptr), netresult_bad_argument);
    EXPECT_EQ(nettlv_encode(fields, 2, nullptr, sizeof out, nullptr), netresult_bad_argument);
    // One byte short: nothing is written.
    std::memset(out, 0xEE, sizeof out);
    // The message needs 14 bytes. The capacity must be checked against the whole encoded size
    // before the first record is written, or out[0] would change.
    EXPECT_EQ(nettlv_encode(fields, 2, out, 13, nullptr), netresult_bad_argument);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(nettlv_encode(fields, 2, out, sizeof out, nullptr), netresult_ok);
    EXPECT_EQ(bytes(out, out + 14), fourteen);
}

TEST(nettlv, one_byte_at_a_time_delivers_the_message_in_host_order)
{
    collector c;
    ASSERT_NE(c.decoder, nullptr);
    for (size_t i = 0; i < fourteen.size(); ++i) {
        ASSERT_EQ(c.feed(&fourteen[i], 1, 0x42, 3), netresult_ok);
        // The count has to go from 0 to 1 exactly on the last byte, when the end record's header
        // is complete, and not when the u32 value is.
        EXPECT_EQ(c.messages.size(), i + 1 == fourteen.size() ? 1u : 0u);
    }
    uint32_t one = 1;
    ASSERT_EQ(c.messages.size(), 1u);
    // The wire carries the value as 00 00 00 01, while the payload must hold it as a uint32_t lies
    // in this machine's memory.
    EXPECT_EQ(c.messages[0], (delivered{"peer.a", 0x42, 3, host_bytes(&one, 4)}));
}

TEST(nettlv, pieces_of_any_size_give_the_same_messages)
{
    bind_like bind;
    uint8_t u8 = 0x5A;
    const char text[] = "text value";
    std::vector<nettlv_field> second = {{0x00, 1, &u8}, {0x61, 10, text}, {0xFF, 0, nullptr}};
    std::vector<nettlv_field> markers = {{0xF0, 0, nullptr}, {0xF1, 0, nullptr}, {0xF2, 0, nullptr},
                                         {0xFF, 0, nullptr}};
    // Five messages back to back with nothing between them, so the decoder must find each boundary
    // from the end record alone. The repeated first message shows that nothing is left over from
    // the ones in between.
    bytes stream = cat({encode(bind.fields), fourteen, encode(second), encode(markers), encode(bind.fields)});
    uint32_t one = 1;
    const std::vector<delivered> expect = {
        {"peer.a", 7, 9, bind.payload},
        {"peer.a", 7, 9, host_bytes(&one, 4)},
        {"peer.a", 7, 9, cat({{0x5A}, bytes(text, text + 10)})},
        {"peer.a", 7, 9, {}}, // markers and the end record carry nothing
        {"peer.a", 7, 9, bind.payload},
    };
    // Guards the helper itself: if its layout drifted, the comparisons below could agree on the
    // wrong shape.
    ASSERT_EQ(bind.payload.size(), 344u + 712u);

    {
        collector whole;
        ASSERT_EQ(whole.feed(stream), netresult_ok);
        EXPECT_EQ(whole.messages, expect);
    }
    {
        collector single;
        // The address fed is that of the loop's own copy, gone after the iteration, so the decoder
        // must take the byte during the call and not keep the pointer.
        for (uint8_t b : stream)
            ASSERT_EQ(single.feed(&b, 1), netresult_ok);
        EXPECT_EQ(single.messages, expect);
    }
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        // Odd seeds cut pieces of 0 to 7 bytes, which often split the five-byte headers; even
        // seeds go up to 900, which can span many records. Size 0 is included, so empty feeds must
        // change nothing.
        std::uniform_int_distribution<size_t> piece(0, seed % 2 ? 7 : 900);
        collector random;
        size_t pos = 0;
        while (pos < stream.size()) {
            // Clips the last piece to what is left; a piece of 0 just leads to another draw.
            size_t n = std::min(piece(rng), stream.size() - pos);
            ASSERT_EQ(random.feed(stream.data() + pos, n), netresult_ok);
            pos += n;
        }
        EXPECT_EQ(random.messages, expect) << "seed " << seed;
    }
}

TEST(nettlv, random_field_lists_round_trip)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(1234);
    const uint8_t kinds[] = {0x00, 0x01, 0x02, 0x03, 0x60, 0x61, 0x62, 0xF0, 0xF1, 0xF2};
    for (int round = 0; round < 200; ++round) {
        std::vector<bytes> values;
        std::vector<nettlv_field> fields;
        bytes expect;
        // Zero to eleven fields. With zero the stream is a lone end record, which must still
        // deliver one empty message.
        int count = static_cast<int>(rng() % 12);
        values.reserve(count);
        for (int i = 0; i < count; ++i) {
            uint8_t kind = kinds[rng() % sizeof kinds];
            uint64_t n = 0;
            switch (kind) {
            case 0x00: n = 1; break;
            case 0x01: n = 2; break;
            case 0x02: n = 4; break;
            case 0x03: n = 8; break;
            case 0x60: n = 32; break;
            // The modulus gives 0 to 1024, so both ends of the permitted range can occur.
            case 0x61: n = rng() % 1025; break;
            case 0x62: n = rng() % 3000; break;
            default: n = 0; break;
            }
            bytes v(n);
            for (auto& b : v)
                b = static_cast<uint8_t>(rng());
            values.push_back(v);
            // Fields point into the vectors held by values, which therefore has to live until the
            // list is encoded. An empty value is passed as null.
            fields.push_back({kind, n, n ? values.back().data() : nullptr});
            // The random bytes are taken as host memory. Encoding and decoding both convert
            // integers, so the payload must come back unchanged.
            expect = cat({expect, v});
        }
        fields.push_back({0xFF, 0, nullptr});
        bytes stream = encode(fields);
        collector c;
        size_t pos = 0;
        while (pos < stream.size()) {
            size_t n = std::min<size_t>(rng() % 64, stream.size() - pos);
            ASSERT_EQ(c.feed(stream.data() + pos, n), netresult_ok);
            pos += n;
        }
        ASSERT_EQ(c.messages.size(), 1u) << round;
        EXPECT_EQ(c.messages[0].payload, expect) << round;
    }
}

TEST(nettlv, every_invalid_header_is_refused_and_the_stream_recovers)
{
    std::vector<bytes> bad_headers;
    for (int k = 0; k < 256; ++k)
        if (!valid_kind(k))
            bad_headers.push_back({static_cast<uint8_t>(k), 0, 0, 0, 0});
    // Legal kinds with illegal lengths. The nonzero byte sits in different positions, for example
    // 1, 0, 0, 0 for 16777216, so a check that looked only at the low length byte would miss some.
    const bytes wrong_lengths[] = {
        {0x00, 0, 0, 0, 0}, {0x00, 0, 0, 0, 2}, {0x01, 0, 0, 0, 3}, {0x02, 0, 0, 0, 8},
        {0x03, 0, 0, 0, 4}, {0x60, 0, 0, 0, 31}, {0x60, 0, 0, 0, 33}, {0x61, 0, 0, 4, 1},
        {0x62, 0, 0x40, 0, 1}, {0x62, 0xFF, 0xFF, 0xFF, 0xFF}, {0xF0, 0, 0, 0, 1},
        {0xF1, 1, 0, 0, 0}, {0xF2, 0, 0, 1, 0}, {0xFF, 0, 0, 0, 1}, {0xFF, 0x80, 0, 0, 0},
    };
    bad_headers.insert(bad_headers.end(), std::begin(wrong_lengths), std::end(wrong_lengths));

    uint32_t one = 1;
    for (const bytes& h : bad_headers) {
        collector c;
        // Half a message first, then the bad header split across two feeds.
        uint32_t lost = 0xDEAD;
        // A complete u32 record with no end record, so its four bytes stay collected when the bad
        // header arrives.
        bytes half = encode({{0x02, 4, &lost}});
        ASSERT_EQ(c.feed(half), netresult_ok);
        ASSERT_EQ(c.feed(h.data(), 3), netresult_ok);
        // The header becomes complete two bytes into this feed. The valid message behind it must
        // be dropped with the rest of the feed, which is why nothing is delivered.
        EXPECT_EQ(c.feed(cat({bytes(h.begin() + 3, h.end()), fourteen})), netresult_refused)
            << int(h[0]) << " " << int(h[4]);
        EXPECT_TRUE(c.messages.empty());
        // The decoder object does not show up in this count, so the single block is the one that
        // holds the four collected bytes.
        EXPECT_EQ(c.heap.allocations, 1) << "only the half message's buffer";
        // The next feed starts a header; the half message before is forgotten.
        ASSERT_EQ(c.feed(fourteen), netresult_ok);
        ASSERT_EQ(c.messages.size(), 1u);
        EXPECT_EQ(c.messages[0].payload, host_bytes(&one, 4));
    }
}

TEST(nettlv, a_header_is_checked_before_anything_is_allocated)
{
    const bytes headers[] = {
        {0x62, 0xFF, 0xFF, 0xFF, 0xFF}, // 4 GiB announced
        {0x62, 0x00, 0x40, 0x00, 0x01}, // one byte over the largest value
        {0x7E, 0x7F, 0xFF, 0xFF, 0xFF}, // unknown kind with a huge length
        {0x61, 0x00, 0x00, 0x04, 0x01}, // text one byte too long
    };
    for (const bytes& h : headers) {
        collector c;
        EXPECT_EQ(c.feed(h), netresult_refused);
        EXPECT_EQ(c.heap.allocations, 0) << int(h[0]);
    }
    // A valid 4 MiB header takes memory only for the bytes that follow it.
    collector lazy;
    // The header passes the kind table, but only 10 of the announced 4194304 bytes follow. The
    // message stays incomplete and its buffer is released by the collector's destructor.
    EXPECT_EQ(lazy.feed(cat({bytes{0x62, 0x00, 0x40, 0x00, 0x00}, bytes(10, 1)})), netresult_ok);
    EXPECT_LE(lazy.heap.largest, 1024u);
    // One the decoder's limit does not allow is refused before anything.
    collector small(1000);
    // The kind table would accept this length; only the smaller message limit rules it out, and it
    // does so from the header alone.
    EXPECT_EQ(small.feed(bytes{0x62, 0x00, 0x40, 0x00, 0x00}), netresult_refused);
    EXPECT_EQ(small.heap.allocations, 0);
}

TEST(nettlv, one_message_is_capped_and_its_excess_refused)
{
    // Records that each fit but together pass the limit: the record that would
    // pass it is refused and everything collected before it is forgotten.
    collector c(100);
    uint8_t v[40] = {};
    // A record is 45 bytes on the wire but counts as 40 towards the limit: 40, then 80, and the
    // third would make 120 against a limit of 100.
    bytes rec = encode({{0x62, 40, v}});
    ASSERT_EQ(c.feed(rec), netresult_ok);
    ASSERT_EQ(c.feed(rec), netresult_ok);
    EXPECT_EQ(c.feed(rec), netresult_refused);
    EXPECT_TRUE(c.messages.empty());
    uint32_t one = 1;
    ASSERT_EQ(c.feed(fourteen), netresult_ok);
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].payload, host_bytes(&one, 4));

    // A message of exactly the limit is delivered.
    uint8_t exact[96] = {};
    exact[95] = 0x77;
    // The values add up to 96 + 4 = 100. Their headers and the end record bring the wire size to
    // 115, so this passes only because headers are not counted.
    ASSERT_EQ(c.feed(encode({{0x62, 96, exact}, {0x02, 4, &one}, {0xFF, 0, nullptr}})), netresult_ok);
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_EQ(c.messages[1].payload.size(), 100u);

    // The default limit takes one largest value and the records around it, but
    // not two largest values.
    collector d;
    bytes big(NETTLV_BYTES_MAX, 0x5C);
    bytes big_rec = encode({{0x62, big.size(), big.data()}});
    // The first fourteen bytes are a message of their own. The large record joins the following
    // u32 in a second one, hence the maximum plus 4.
    ASSERT_EQ(d.feed(cat({fourteen, big_rec, fourteen})), netresult_ok);
    ASSERT_EQ(d.messages.size(), 2u);
    EXPECT_EQ(d.messages[1].payload.size(), NETTLV_BYTES_MAX + 4);
    // No end record follows, so this value stays collected and the next one would take the message
    // past the default limit.
    ASSERT_EQ(d.feed(big_rec), netresult_ok);
    EXPECT_EQ(d.feed(big_rec), netresult_refused);
    // Growth by doubling must be cut off at the limit and not overshoot it.
    EXPECT_LE(d.heap.largest, NETTLV_MESSAGE_LIMIT_DEFAULT);
}

TEST(nettlv, failures_forget_the_partial_message)
{
    uint32_t one = 1, two = 2;
    bytes first_half = encode({{0x02, 4, &two}});
    // A sink that refuses, then accepts again.
    collector c;
    c.answer = -1;
    // The sink refuses the first message, made of the values 2 and 1, and the rest of the feed
    // goes with it.
    EXPECT_EQ(c.feed(cat({first_half, fourteen, fourteen})), netresult_refused);
    c.answer = 0;
    EXPECT_TRUE(c.messages.empty());
    // The payload must be the four bytes of 1. If the refused message had been kept, the 2 would
    // still stand in front.
    ASSERT_EQ(c.feed(fourteen), netresult_ok);
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0].payload, host_bytes(&one, 4));

    // No memory: the feed fails as for a refused header, and the decoder works
    // again once memory is back.
    collector m;
    // Nothing has been allocated yet, so the request for the first value's buffer is the one that
    // fails.
    m.heap.fail_after = 0;
    EXPECT_EQ(m.feed(fourteen), netresult_refused);
    m.heap.fail_after = -1;
    ASSERT_EQ(m.feed(cat({first_half, fourteen})), netresult_ok);
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_EQ(m.messages[0].payload, cat({host_bytes(&two, 4), host_bytes(&one, 4)}));

    // A limited source that cannot give the doubled buffer still gives what
    // the message needs; beyond that the feed fails.
    collector limited;
    limited.heap.max_block = 1500;
    bytes value(1496, 0x3C);
    // The values need 1496 + 4 = 1500 bytes, exactly the largest block this heap grants, so the
    // decoder must fall back from a doubled size to the size it needs.
    ASSERT_EQ(limited.feed(encode({{0x62, value.size(), value.data()}, {0x02, 4, &one}, {0xFF, 0, nullptr}})),
              netresult_ok);
    ASSERT_EQ(limited.messages.size(), 1u);
    EXPECT_EQ(limited.messages[0].payload, cat({value, host_bytes(&one, 4)}));
    // One byte more than the heap can give, though well within the kind table and the default
    // limit, so the refusal comes from the allocation.
    EXPECT_EQ(limited.feed(encode({{0x62, 1501, bytes(1501).data()}})), netresult_refused);

    // An explicit reset in the middle of a value.
    collector r;
    // Seven bytes are a full header and two of the four value bytes. Without the reset, the next
    // feed would be read as the rest of that value.
    ASSERT_EQ(r.feed(first_half.data(), 7), netresult_ok);
    nettlv_decoder_reset(r.decoder);
    ASSERT_EQ(r.feed(fourteen), netresult_ok);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].payload, host_bytes(&one, 4));
}

TEST(nettlv, small_messages_reuse_one_buffer_and_large_ones_give_theirs_back)
{
    collector c;
    bind_like bind;
    bytes msg = encode(bind.fields);
    ASSERT_EQ(c.feed(msg), netresult_ok);
    // Recorded, not assumed, because the buffer may grow in several steps during the first
    // message.
    int after_first = c.heap.allocations;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(c.feed(msg), netresult_ok);
    EXPECT_EQ(c.messages.size(), 51u);
    EXPECT_EQ(c.heap.allocations, after_first);
    // The one block left is the buffer kept for the next message.
    EXPECT_EQ(c.heap.outstanding, 1);

    // Twice the size that may be retained, so the buffer must be released after delivery, while
    // the decoder is still alive.
    bytes big(NETTLV_RETAIN_MAX * 2);
    ASSERT_EQ(c.feed(encode({{0x62, big.size(), big.data()}, {0xFF, 0, nullptr}})), netresult_ok);
    EXPECT_EQ(c.heap.outstanding, 0);
}

TEST(nettlv, decoder_bad_arguments_answer_a_status)
{
    EXPECT_EQ(nettlv_decoder_create(nullptr), nullptr);
    nettlv_decoder_desc desc{};
    EXPECT_EQ(nettlv_decoder_create(&desc), nullptr) << "no sink";
    desc.sink = [](const nettlv_message*, void*) -> int32_t { return 0; };
    // Only half of the pair is set. Accepting it would leave the decoder with blocks it has no way
    // to release.
    desc.allocator.alloc = &counting_heap::alloc;
    EXPECT_EQ(nettlv_decoder_create(&desc), nullptr) << "alloc without free";
    // With neither function set, the decoder must work with an allocator of its own.
    desc.allocator = {};
    nettlv_decoder* d = nettlv_decoder_create(&desc);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->message_limit, NETTLV_MESSAGE_LIMIT_DEFAULT);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);

    EXPECT_EQ(nettlv_decode_stream(nullptr, nullptr, 0, 0, fourteen.data(), fourteen.size()),
              netresult_bad_argument);
    // Three bytes of the first header, which gives the refused call below some state it could
    // damage.
    ASSERT_EQ(nettlv_decode_stream(d, nullptr, 0, 0, fourteen.data(), 3), netresult_ok);
    // A null pointer is an error only together with a length; the same pointer with length 0 is
    // accepted two calls later.
    EXPECT_EQ(nettlv_decode_stream(d, nullptr, 0, 0, nullptr, 5), netresult_bad_argument);
    EXPECT_EQ(d->collected, 3u) << "a refused call leaves the state alone";
    EXPECT_EQ(nettlv_decode_stream(d, nullptr, 0, 0, nullptr, 0), netresult_ok);
    // The remaining 11 of the 14 bytes finish the message, so neither call in between disturbed
    // the position.
    EXPECT_EQ(nettlv_decode_stream(d, nullptr, 0, 0, fourteen.data() + 3, 11), netresult_ok);
    nettlv_decoder_reset(nullptr);
    // Destroying clears the caller's pointer, which is what makes the second call on the same
    // variable harmless.
    nettlv_decoder_destroy(&d);
    EXPECT_EQ(d, nullptr);
    nettlv_decoder_destroy(&d);
    nettlv_decoder_destroy(nullptr);

    // A message without a sender is handed on with a null sender.
    collector c;
    ASSERT_EQ(nettlv_decode_stream(c.decoder, nullptr, 1, 2, fourteen.data(), fourteen.size()), netresult_ok);
    ASSERT_EQ(c.messages.size(), 1u);
    // The collector writes a null sender as an empty string.
    EXPECT_EQ(c.messages[0].sender, "");
}
