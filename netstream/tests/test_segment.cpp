/*
 * Pins the segment datagram format from both ends: encoded segments must equal ciphertext made
 * outside this code, and decoding that ciphertext must give the fields back. The fixture holds the
 * two AES contexts, builds three sample headers and wraps encode and decode, so a test can take a
 * header, derive the matching check from it and make a round trip. The samples set their layout
 * fields before the route, because one layout shares bytes with the nonce. Further tests cover
 * size limits, refusals, bad arguments, nonces across a fork and a second thread, and seed files
 * kept on disk.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/segment.h"
#include "netcrypto/crypto.h"

namespace {

std::vector<uint8_t> from_hex(const std::string& hex)
{
    // Two digits make one byte, so an odd last digit is lost in the division. The constants have
    // to be plain digit pairs: stoul throws on a pair that does not start with a number.
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string sha256_hex(const uint8_t* data, size_t len)
{
    uint8_t d[32];
    unsigned n = 0;
    // n comes back as the digest length, 32 for SHA-256, which gives 64 digits. They are lower
    // case because the result is compared as text with flow_sha256.
    EVP_Digest(data, len, d, &n, EVP_sha256(), nullptr);
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Repeatable filler: byte i is from + i * step cut to eight bits. With from 3 and step 7, byte 36
// is 255 and byte 37 is 262 - 256 = 6.
std::vector<uint8_t> counting(size_t n, uint8_t from, uint8_t step)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(from + i * step);
    return v;
}

// Fixed keys: header key 00..0f (AES-128), payload key 20..3f (AES-256).
// The expected datagrams below were built from the layout by a separate
// script and encrypted with `openssl enc -aes-128-ecb` / `-aes-256-ecb
// -nopad`; nothing of this code took part.
class segment_test : public ::testing::Test {
protected:
    // When an ASSERT fails in here, gtest skips the test body but still runs TearDown, so the
    // bodies use both contexts without checking them again.
    void SetUp() override
    {
        auto hk = counting(16, 0x00, 1);
        auto pk = counting(32, 0x20, 1);
        header_key_ = netcrypto_aes_create(hk.data(), hk.size());
        payload_key_ = netcrypto_aes_create(pk.data(), pk.size());
        ASSERT_NE(header_key_, nullptr);
        ASSERT_NE(payload_key_, nullptr);
    }
    void TearDown() override
    {
        // The fixture owns just these two contexts. A test that creates another one, like the
        // wrong-key case below, has to destroy it itself.
        netcrypto_aes_destroy(&header_key_);
        netcrypto_aes_destroy(&payload_key_);
    }

    // Reliable acknowledgement with window: header only.
    static netstream_segment_header ack_header()
    {
        netstream_segment_header h{};
        h.length = 32;
        h.flags = NETSTREAM_RELIABLE_ACK | NETSTREAM_RELIABLE_WINDOW;
        // The control value needs 33 bits, so a layout that kept only its low 32 would lose the
        // leading 1 and fail the decode test.
        netstream_reliable_fields f{4320, 0x0000000123456789ull};
        netstream_reliable_fields_set(&h, &f);
        netstream_segment_route(&h, 0x9A5B, 0x0102, 0x0304);
        return h;
    }
    // Paced fragment of one byte: the last piece of a 1409-byte message.
    static netstream_segment_header paced_header()
    {
        netstream_segment_header h{};
        // A segment carries at most 1408 payload bytes, so a 1409-byte message leaves 1409 - 1408
        // = 1 byte for its last piece. The length field counts header and real payload, 32 + 1 =
        // 33, and leaves the padding out.
        h.length = 33;
        h.sequence = 7;
        netstream_paced_fields f{1409, 2};
        netstream_paced_fields_set(&h, &f);
        netstream_segment_route(&h, 0x8001, 0x0005, 0x0009);
        return h;
    }
    // Flow key fragment of a full 1408 bytes.
    static netstream_segment_header flow_header()
    {
        netstream_segment_header h{};
        // 32 header bytes plus 1408 payload bytes. 1408 is 88 whole blocks of 16, so this sample
        // gets no random padding and its ciphertext is the same on each run.
        h.length = 1440;
        h.sequence = 0x0102030405060708ull;
        h.flags = NETSTREAM_FLOW_KEY;
        netstream_flow_fields f{3, 9, 0xFFFF};
        netstream_flow_fields_set(&h, &f);
        netstream_segment_route(&h, 0xFFFF, 0x0100, 0x0101);
        return h;
    }

    // Builds the expectations that h itself satisfies: its own destination and the sender
    // recovered from its route. Both filter values are 0, which turns the flag filter off, and
    // type 0 leaves out the reliable flag rules that the cases with type 3 rely on.
    netstream_segment_check check_for(const netstream_segment_header& h, uint32_t type = 0) const
    {
        return {h.destination, netstream_segment_sender(&h), 0, 0, type};
    }

    int32_t decode(const std::vector<uint8_t>& d, const netstream_segment_check& c, netstream_segment_header* h,
                   std::vector<uint8_t>* payload)
    {
        // The buffer starts as 0xEE so that bytes the decoder counts but never writes stand out in
        // a comparison. It is then cut to the reported count n, which is why a refused datagram
        // shows up in the tests as an empty payload.
        payload->assign(NETSTREAM_SEGMENT_MAX_SIZE, 0xEE);
        size_t n = 0;
        int32_t r = netstream_segment_decode(d.data(), d.size(), header_key_, payload_key_, &c, h, payload->data(),
                                             payload->size(), &n);
        payload->resize(n);
        return r;
    }

    std::vector<uint8_t> encode(const netstream_segment_header& h, const std::vector<uint8_t>& payload)
    {
        std::vector<uint8_t> out(NETSTREAM_SEGMENT_MAX_SIZE);
        size_t n = 0;
        // EXPECT is used because the ASSERT macros need a function returning void. After a failure
        // the test therefore goes on, with out cut to whatever n says, and callers that index into
        // the result assert its size first.
        EXPECT_EQ(netstream_segment_encode(&h, payload.data(), payload.size(), header_key_, payload_key_, out.data(),
                                           out.size(), &n),
                  netresult_ok);
        out.resize(n);
        return out;
    }

    netcrypto_aes_ctx* header_key_ = nullptr;
    netcrypto_aes_ctx* payload_key_ = nullptr;
};

const char* const ack_hex = "235986eee6bacd6f18e68959f5a6f45cdb8a962a47aa9f50249458abe0f4a5a1";
const char* const paced_hex = "6ba8c4839c92598d8d7b26a23dd256b1c0cfdafbdca9e47a00c220b41f99caea"
                              "92a28a3839186266bd2e9629b7f7dfb4";
// The first 48 bytes of the flow datagram: the 32 header bytes and one payload block. A mismatch
// here tells a header or key error apart from one further along, which only the digest of all 1440
// bytes would show.
const char* const flow_head_hex = "6baf410a8462ea58cbd477fc8210b28e60b22bd71cfe1fe6c3e98717aacb7159"
                                  "b57565e70b8c5905697cc012cd231b36";
const char* const flow_sha256 = "670f31780bbda444cb5d5e7700e186826485be97c590da1edaf657bcc65be434";

} // namespace

TEST_F(segment_test, datagrams_match_independently_encrypted_bytes)
{
    // Header only: no payload blocks at all.
    auto ack = encode(ack_header(), {});
    EXPECT_EQ(ack, from_hex(ack_hex));

    // One byte: 48 bytes, 15 of padding. The padding is random, so the
    // pinned bytes are reproduced by laying the segment out with the
    // script's padding (C0..CE) and sealing it.
    std::vector<uint8_t> paced(48);
    netstream_segment_header ph = paced_header();
    netstream_segment_header_pack(&ph, paced.data());
    paced[32] = 0xAB;
    for (size_t i = 0; i < 15; ++i)
        paced[33 + i] = static_cast<uint8_t>(0xC0 + i);
    // seal encrypts the laid-out bytes in place and gets no separate payload length, so the caller
    // must already have padded to whole blocks: 32 + 1 + 15 = 48.
    ASSERT_EQ(netstream_segment_seal(paced.data(), paced.size(), header_key_, payload_key_), netresult_ok);
    EXPECT_EQ(paced, from_hex(paced_hex));
    auto encoded = encode(ph, {0xAB});
    ASSERT_EQ(encoded.size(), 48u);
    // Only the header can be compared with encode's output, since encode draws its own padding for
    // the last block. ECB encrypts each block by itself, so that padding cannot change the 32
    // bytes before it.
    EXPECT_TRUE(std::equal(encoded.begin(), encoded.begin() + 32, paced.begin())) << "header blocks";

    // 1408 bytes: 1440, no padding, so every byte is fixed.
    auto flow = encode(flow_header(), counting(1408, 3, 7));
    ASSERT_EQ(flow.size(), 1440u);
    auto head = from_hex(flow_head_hex);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), flow.begin()));
    EXPECT_EQ(sha256_hex(flow.data(), flow.size()), flow_sha256);
}

TEST_F(segment_test, pinned_datagrams_decode_to_their_fields)
{
    netstream_segment_header h{};
    std::vector<uint8_t> payload;

    // Channel type 3 brings in the reliable flag rules, so this also shows that an acknowledgement
    // with window passes them.
    ASSERT_EQ(decode(from_hex(ack_hex), check_for(ack_header(), 3), &h, &payload), netresult_ok);
    EXPECT_EQ(h.length, 32);
    EXPECT_EQ(h.flags, 0x48);
    EXPECT_EQ(h.destination, 0x0102);
    EXPECT_EQ(netstream_segment_sender(&h), 0x0304);
    netstream_reliable_fields rf;
    netstream_reliable_fields_get(&h, &rf);
    EXPECT_EQ(rf.value, 4320u);
    EXPECT_EQ(rf.control, 0x0000000123456789ull);
    EXPECT_TRUE(payload.empty());

    // Length field 33 over a 16-byte padded payload delivers exactly 1 byte.
    ASSERT_EQ(decode(from_hex(paced_hex), check_for(paced_header()), &h, &payload), netresult_ok);
    EXPECT_EQ(h.length, 33);
    EXPECT_EQ(h.sequence, 7u);
    netstream_paced_fields pf;
    netstream_paced_fields_get(&h, &pf);
    EXPECT_EQ(pf.total_length, 1409u);
    EXPECT_EQ(pf.message, 2);
    EXPECT_EQ(payload, std::vector<uint8_t>{0xAB});

    // The flow datagram is encoded afresh because just its head and digest are pinned, not its
    // full bytes. The previous test ties this same encoding to the outside ciphertext.
    auto flow = encode(flow_header(), counting(1408, 3, 7));
    ASSERT_EQ(decode(flow, check_for(flow_header()), &h, &payload), netresult_ok);
    netstream_flow_fields ff;
    netstream_flow_fields_get(&h, &ff);
    EXPECT_EQ(h.sequence, 0x0102030405060708ull);
    EXPECT_EQ(h.flags, NETSTREAM_FLOW_KEY);
    EXPECT_EQ(ff.index, 3u);
    EXPECT_EQ(ff.count, 9u);
    EXPECT_EQ(ff.message, 0xFFFF);
    EXPECT_EQ(payload, counting(1408, 3, 7));
}

TEST_F(segment_test, sizes_at_the_edges)
{
    // The datagram size is 32 plus the payload rounded up to a multiple of 16: 17 bytes become 32
    // and give 64, 1407 become 1408 and give 1440. A payload of 0 adds no block at all, and 1409
    // is the first size over the limit.
    struct {
        size_t payload;
        size_t datagram; // 0: refused
    } cases[] = {{0, 32}, {1, 48}, {15, 48}, {16, 48}, {17, 64}, {1407, 1440}, {1408, 1440}, {1409, 0}};
    for (const auto& c : cases) {
        auto bytes = counting(c.payload, 1, 1);
        netstream_segment_header h = flow_header();
        // The length field has to follow the payload size, otherwise encode would answer
        // bad_argument for the mismatch instead of reaching the size rule under test.
        h.length = static_cast<uint16_t>(32 + c.payload);
        uint8_t out[1460];
        // Starts at a value no case expects, so the check for 0 after a refusal proves that encode
        // resets the count itself.
        size_t n = 99;
        int32_t r = netstream_segment_encode(&h, bytes.data(), bytes.size(), header_key_, payload_key_, out,
                                             sizeof out, &n);
        if (c.datagram == 0) {
            EXPECT_EQ(r, netresult_refused) << c.payload;
            EXPECT_EQ(n, 0u);
            continue;
        }
        ASSERT_EQ(r, netresult_ok) << c.payload;
        EXPECT_EQ(n, c.datagram) << c.payload;
        EXPECT_EQ(netstream_segment_size(c.payload), c.datagram);
        std::vector<uint8_t> back;
        netstream_segment_header got{};
        ASSERT_EQ(decode({out, out + n}, check_for(h), &got, &back), netresult_ok) << c.payload;
        EXPECT_EQ(back, bytes) << c.payload;
    }
}

TEST_F(segment_test, encode_takes_a_payload_already_behind_the_header)
{
    // A sender that staged its bytes at out + 32 encrypts in place.
    std::vector<uint8_t> out(1440);
    auto bytes = counting(100, 9, 5);
    std::memcpy(out.data() + 32, bytes.data(), bytes.size());
    netstream_segment_header h = paced_header();
    h.length = 132;
    size_t n = 0;
    // Source and destination overlap exactly here: the payload pointer is the output plus 32.
    // Encode must not write the header or padding over bytes it has yet to read. The 100 bytes are
    // padded to 112, so the datagram takes 144 bytes and the length field stays at 132.
    ASSERT_EQ(netstream_segment_encode(&h, out.data() + 32, 100, header_key_, payload_key_, out.data(), out.size(), &n),
              netresult_ok);
    out.resize(n);
    std::vector<uint8_t> back;
    netstream_segment_header got{};
    ASSERT_EQ(decode(out, check_for(h), &got, &back), netresult_ok);
    EXPECT_EQ(back, bytes);
}

TEST_F(segment_test, datagrams_that_break_the_format_are_refused)
{
    const netstream_segment_header flow = flow_header();
    const auto good = encode(flow, counting(1408, 3, 7));
    const netstream_segment_check check = check_for(flow);

    // Below 32 bytes nothing is decrypted: the outputs keep their canaries.
    for (size_t len = 0; len < 32; ++len) {
        netstream_segment_header h;
        std::memset(&h, 0x5A, sizeof h);
        EXPECT_EQ(netstream_segment_peek(good.data(), len, header_key_, &h), netresult_refused) << len;
        EXPECT_EQ(h.length, 0x5A5A) << len;
        uint8_t payload[16];
        std::memset(payload, 0x5A, sizeof payload);
        // A nonzero start shows that decode clears the count even when it gives up before
        // decrypting.
        size_t n = 7;
        EXPECT_EQ(netstream_segment_decode(good.data(), len, header_key_, payload_key_, &check, &h, payload,
                                           sizeof payload, &n),
                  netresult_refused)
            << len;
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(payload[0], 0x5A);
    }
    // Payload not a whole number of blocks, or more than 1408 bytes.
    for (size_t len : {33u, 47u, 1439u, 1456u}) {
        std::vector<uint8_t> d(len, 0x11);
        std::memcpy(d.data(), good.data(), std::min(len, good.size()));
        netstream_segment_header h;
        std::vector<uint8_t> p;
        EXPECT_EQ(decode(d, check, &h, &p), netresult_refused) << len;
    }

    // Headers that decrypt but fail a check.
    struct {
        const char* what;
        void (*change)(netstream_segment_header*);
        uint16_t filter;   // allowed flags, with the switch on
        uint32_t type;
    } cases[] = {
        {"other destination", [](netstream_segment_header* h) { h->destination = 0x0101; }, 0, 0},
        {"source check of another sender", [](netstream_segment_header* h) { h->source_check ^= 1; }, 0, 0},
        {"length below 32", [](netstream_segment_header* h) { h->length = 31; }, 0, 0},
        {"length beyond the datagram", [](netstream_segment_header* h) { h->length = 1441; }, 0, 0},
        {"flag outside the filter", [](netstream_segment_header* h) { h->flags = 0x20; }, NETSTREAM_PACED_FLAGS, 0},
        {"connect with reply", [](netstream_segment_header* h) { h->flags = 0x3; }, 0, 3},
        {"connect with close", [](netstream_segment_header* h) { h->flags = 0x5; }, 0, 3},
        {"reply with close", [](netstream_segment_header* h) { h->flags = 0x6; }, 0, 3},
    };
    // Each case alters one header field of a datagram that otherwise decodes, while the check
    // still describes the unaltered header. The refusal can then be put down to that field, or to
    // the filter or channel type the case switches on.
    for (const auto& c : cases) {
        netstream_segment_header h = flow;
        c.change(&h);
        uint8_t d[1440];
        netstream_segment_header_pack(&h, d);
        std::memcpy(d + 32, good.data() + 32, 1408);
        // Seals 32 bytes only, because the payload copied from good is already ciphertext and
        // would be encrypted twice by a full-length seal.
        ASSERT_EQ(netstream_segment_seal(d, 32, header_key_, payload_key_), netresult_ok);
        netstream_segment_check k = check;
        // The filter works when both values are nonzero, so cases with filter 0 run with it off
        // and can fail only on their own field.
        k.filter_switch = c.filter ? NETSTREAM_FLOW_FLAGS : 0;
        k.allowed_flags = c.filter;
        k.channel_type = c.type;
        netstream_segment_header got;
        std::vector<uint8_t> p;
        EXPECT_EQ(decode({d, d + sizeof d}, k, &got, &p), netresult_refused) << c.what;
        EXPECT_TRUE(p.empty()) << c.what;
        // got was never initialised, so a length of 0 means that decode cleared the header on
        // refusal and the caller does not see the rejected fields.
        EXPECT_EQ(got.length, 0) << c.what;
    }

    // The same flags pass where they are allowed; a filter with only one
    // side set does not filter.
    netstream_segment_check k = check;
    k.allowed_flags = NETSTREAM_PACED_FLAGS;
    netstream_segment_header got;
    std::vector<uint8_t> p;
    EXPECT_EQ(decode(good, k, &got, &p), netresult_ok);
    k.filter_switch = NETSTREAM_FLOW_FLAGS;
    k.allowed_flags = NETSTREAM_FLOW_FLAGS;
    EXPECT_EQ(decode(good, k, &got, &p), netresult_ok);

    // Under the wrong header key the header is noise and fails its checks.
    auto other = counting(16, 0x40, 3);
    netcrypto_aes_ctx* wrong = netcrypto_aes_create(other.data(), other.size());
    size_t n = 0;
    uint8_t payload[1408];
    EXPECT_EQ(netstream_segment_decode(good.data(), good.size(), wrong, payload_key_, &check, &got, payload,
                                       sizeof payload, &n),
              netresult_refused);
    netcrypto_aes_destroy(&wrong);
}

TEST_F(segment_test, flow_control_layouts_sit_where_the_receiver_reads_them)
{
    netstream_segment_header h{};
    h.length = 32;
    h.flags = NETSTREAM_FLOW_RANGES;
    netstream_flow_ranges ranges{{0x1111222233334444ull, 0x5555666677778888ull}, {0xA1A2, 0xB1B2}};
    netstream_flow_ranges_set(&h, &ranges);
    netstream_segment_route(&h, 0x8000, 7, 8);
    uint8_t raw[32];
    netstream_segment_header_pack(&h, raw);
    // The two 64-bit values lie on either side of the routing words at bytes 12 to 15, and the two
    // counts follow from byte 24. The comparisons also fix the byte order as big-endian: 0xA1A2 is
    // stored as a1, a2.
    EXPECT_EQ(std::vector<uint8_t>(raw + 4, raw + 12), from_hex("1111222233334444"));
    EXPECT_EQ(std::vector<uint8_t>(raw + 16, raw + 24), from_hex("5555666677778888"));
    EXPECT_EQ(std::vector<uint8_t>(raw + 24, raw + 28), from_hex("a1a2b1b2"));
    netstream_flow_ranges back;
    netstream_flow_ranges_get(&h, &back);
    EXPECT_EQ(back.first[1], ranges.first[1]);
    EXPECT_EQ(back.count[0], 0xA1A2);

    // Receiver report: pairs at (2, 4), (24, 8), (26, 16), (28, 20).
    netstream_segment_header r{};
    r.length = 32;
    r.flags = NETSTREAM_FLOW_REPORT;
    netstream_flow_report report{{0x0101, 0x0202, 0x0303, 0x0404}, {0x11111111, 0x22222222, 0x33333333, 0x44444444}};
    netstream_flow_report_set(&r, &report);
    // In a report the nonce slot at bytes 2 and 3 carries the first message number, 0x0101, so the
    // route is given r.nonce back. A fresh nonce would overwrite that number. The source check is
    // formed from the same value: 0x0101 with sender 0x0020 gives the final bytes 0121.
    netstream_segment_route(&r, r.nonce, 0x0010, 0x0020);
    netstream_segment_header_pack(&r, raw);
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 32), from_hex("0020010111111111222222220010001033333333444444440202030304040121"));
    netstream_flow_report got;
    netstream_flow_report_get(&r, &got);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got.message[i], report.message[i]) << i;
        EXPECT_EQ(got.bytes[i], report.bytes[i]) << i;
    }
    EXPECT_EQ(netstream_segment_sender(&r), 0x0020);
}

TEST(segment, reliable_flag_rules)
{
    EXPECT_TRUE(netstream_reliable_flags_valid(0));
    EXPECT_TRUE(netstream_reliable_flags_valid(NETSTREAM_RELIABLE_CONNECT));
    EXPECT_TRUE(netstream_reliable_flags_valid(NETSTREAM_RELIABLE_ACK | NETSTREAM_RELIABLE_WINDOW));
    EXPECT_TRUE(netstream_reliable_flags_valid(NETSTREAM_RELIABLE_CLOSE | NETSTREAM_RELIABLE_ACK));
    // Connect, reply and close are the bits 1, 2 and 4, and at most one of them may be set. 0x3,
    // 0x5 and 0x6 are the pairs and 0x7 is all three; other flags such as ACK may accompany close.
    EXPECT_FALSE(netstream_reliable_flags_valid(0x3));
    EXPECT_FALSE(netstream_reliable_flags_valid(0x5));
    EXPECT_FALSE(netstream_reliable_flags_valid(0x6));
    EXPECT_FALSE(netstream_reliable_flags_valid(0x7));

    // With a second argument of 0 the flags decide: a bare acknowledgement and a probe take no
    // sequence, keepalive and close do. With 1, even a plain acknowledgement is sequenced.
    EXPECT_FALSE(netstream_reliable_sequenced(NETSTREAM_RELIABLE_ACK | NETSTREAM_RELIABLE_WINDOW, 0));
    EXPECT_FALSE(netstream_reliable_sequenced(NETSTREAM_RELIABLE_PROBE, 0));
    EXPECT_TRUE(netstream_reliable_sequenced(NETSTREAM_RELIABLE_KEEPALIVE, 0));
    EXPECT_TRUE(netstream_reliable_sequenced(NETSTREAM_RELIABLE_CLOSE, 0));
    EXPECT_TRUE(netstream_reliable_sequenced(NETSTREAM_RELIABLE_ACK, 1));
}

TEST(segment, nonces_have_bit_15_and_vary)
{
    std::set<uint16_t> seen;
    for (int i = 0; i < 200; ++i) {
        uint16_t n = 0;
        ASSERT_EQ(netstream_segment_nonce(&n), netresult_ok);
        EXPECT_TRUE(n & 0x8000);
        seen.insert(n);
    }
    // Bit 15 is fixed, which leaves 32768 values. Among 200 random draws less than one repeat is
    // expected on average, so asking for more than 150 distinct values leaves ample room for
    // chance.
    EXPECT_GT(seen.size(), 150u);
    EXPECT_EQ(netstream_segment_nonce(nullptr), netresult_bad_argument);
}

// Nonces are drawn in blocks: a forked child must not hand out what its
// parent hands out next, and two threads must not share a block.
TEST(segment, a_forked_child_and_another_thread_draw_their_own_nonces)
{
    uint16_t first = 0;
    // This draw has to come before the fork. It gives the parent a partly used block that the
    // child inherits as a copy, which is the very state in which both could hand out the same
    // values.
    ASSERT_EQ(netstream_segment_nonce(&first), netresult_ok); // the thread's block is drawn
    constexpr int count = 64;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child makes no gtest assertions, as their failures would stay in its own copy of the
    // process. It reports through the pipe and its exit status, and leaves with _exit so that it
    // runs no exit handlers and flushes no inherited output a second time.
    if (child == 0) {
        uint16_t drawn[count] = {};
        bool ok = true;
        for (auto& n : drawn)
            ok = ok && netstream_segment_nonce(&n) == netresult_ok;
        const ssize_t wrote = ok ? write(pipe_fds[1], drawn, sizeof drawn) : -1;
        _exit(wrote == static_cast<ssize_t>(sizeof drawn) ? 0 : 1);
    }
    // The parent must close its write end before reading. While it is open, read would never see
    // the end of the pipe, and a child that died early would hang the test.
    close(pipe_fds[1]);
    std::vector<uint16_t> from_child(count);
    size_t got = 0;
    // A read may return fewer than the 128 bytes asked for, so the loop adds up the parts and
    // stops on end of pipe or error. The size is asserted after the child's status, which names
    // the likelier cause first.
    while (got < sizeof(uint16_t) * count) {
        const ssize_t r = read(pipe_fds[0], reinterpret_cast<char*>(from_child.data()) + got,
                               sizeof(uint16_t) * count - got);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof(uint16_t) * count);
    std::vector<uint16_t> from_parent(count), from_thread(count);
    for (auto& n : from_parent)
        ASSERT_EQ(netstream_segment_nonce(&n), netresult_ok);
    // The thread is joined in the same statement, so from_thread is complete before it is compared
    // and is not accessed from two threads at once.
    std::thread([&] {
        for (auto& n : from_thread)
            EXPECT_EQ(netstream_segment_nonce(&n), netresult_ok);
    }).join();
    // 64 random 15-bit values agree by chance with odds of 2^-960.
    EXPECT_NE(from_child, from_parent);
    EXPECT_NE(from_thread, from_parent);
    for (uint16_t n : from_child)
        EXPECT_TRUE(n & 0x8000);
}

TEST_F(segment_test, bad_arguments_answer_a_status)
{
    netstream_segment_header h = paced_header();
    uint8_t out[1440];
    size_t n = 5;
    uint8_t one = 1;
    EXPECT_EQ(netstream_segment_encode(nullptr, &one, 1, header_key_, payload_key_, out, sizeof out, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_encode(&h, nullptr, 1, header_key_, payload_key_, out, sizeof out, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_encode(&h, &one, 1, nullptr, payload_key_, out, sizeof out, &n), netresult_bad_argument);
    EXPECT_EQ(netstream_segment_encode(&h, &one, 1, header_key_, nullptr, out, sizeof out, &n), netresult_bad_argument);
    EXPECT_EQ(netstream_segment_encode(&h, &one, 1, header_key_, payload_key_, nullptr, sizeof out, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_encode(&h, &one, 1, header_key_, payload_key_, out, sizeof out, nullptr),
              netresult_bad_argument);
    // One payload byte needs 48 bytes of output. A buffer of 47 is a caller's mistake and gives
    // bad_argument, unlike an oversized payload, which is refused.
    EXPECT_EQ(netstream_segment_encode(&h, &one, 1, header_key_, payload_key_, out, 47, &n), netresult_bad_argument);
    // The length field says 33, but 2 bytes of payload would make 34. Only one byte stands behind
    // the pointer, so the mismatch has to be found before the payload is read.
    EXPECT_EQ(netstream_segment_encode(&h, &one, 2, header_key_, payload_key_, out, sizeof out, &n),
              netresult_bad_argument)
        << "length field disagrees with the payload";
    EXPECT_EQ(n, 0u);
    // A header-only segment needs no payload key.
    netstream_segment_header a = ack_header();
    EXPECT_EQ(netstream_segment_encode(&a, nullptr, 0, header_key_, nullptr, out, 32, &n), netresult_ok);

    EXPECT_EQ(netstream_segment_seal(nullptr, 32, header_key_, payload_key_), netresult_bad_argument);
    EXPECT_EQ(netstream_segment_seal(out, 48, header_key_, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_segment_seal(out, 0, header_key_, payload_key_), netresult_refused);
    // The size is larger than out itself, so seal must refuse it before touching the buffer.
    EXPECT_EQ(netstream_segment_seal(out, 1456, header_key_, payload_key_), netresult_refused);

    // In the decode calls one argument at a time is wrong, and the answer must be bad_argument,
    // not refused. out was last filled with a segment for 0x0102 while this check expects 0x0005,
    // so the arguments have to be judged before the header.
    netstream_segment_check c = check_for(h);
    netstream_segment_header got;
    uint8_t payload[16];
    EXPECT_EQ(netstream_segment_decode(nullptr, 48, header_key_, payload_key_, &c, &got, payload, 16, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_decode(out, 48, nullptr, payload_key_, &c, &got, payload, 16, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_decode(out, 48, header_key_, nullptr, &c, &got, payload, 16, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_decode(out, 48, header_key_, payload_key_, nullptr, &got, payload, 16, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_decode(out, 48, header_key_, payload_key_, &c, nullptr, payload, 16, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_decode(out, 48, header_key_, payload_key_, &c, &got, payload, 16, nullptr),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_decode(out, 48, header_key_, payload_key_, &c, &got, nullptr, 16, &n),
              netresult_bad_argument);
    // The capacity must hold the padded payload, 48 - 32 = 16 bytes, however few of them the
    // length field would deliver.
    EXPECT_EQ(netstream_segment_decode(out, 48, header_key_, payload_key_, &c, &got, payload, 15, &n),
              netresult_bad_argument);
    EXPECT_EQ(netstream_segment_peek(nullptr, 32, header_key_, &got), netresult_bad_argument);
    EXPECT_EQ(netstream_segment_peek(out, 32, nullptr, &got), netresult_bad_argument);
    EXPECT_EQ(netstream_segment_peek(out, 32, header_key_, nullptr), netresult_bad_argument);
    EXPECT_EQ(netstream_segment_verify(nullptr, 32, &c), netresult_bad_argument);
    EXPECT_EQ(netstream_segment_verify(&got, 32, nullptr), netresult_bad_argument);

    // The field helpers ignore nulls; get clears its output.
    netstream_segment_header_pack(nullptr, out);
    netstream_segment_header_unpack(out, nullptr);
    netstream_segment_route(nullptr, 1, 2, 3);
    netstream_paced_fields pf{5, 5};
    netstream_paced_fields_set(nullptr, &pf);
    netstream_paced_fields_set(&h, nullptr);
    netstream_paced_fields_get(nullptr, &pf);
    EXPECT_EQ(pf.total_length, 0u);
    netstream_flow_report rep{};
    netstream_flow_report_get(nullptr, &rep);
    netstream_flow_report_set(nullptr, &rep);
    netstream_flow_ranges rg{};
    netstream_flow_ranges_get(nullptr, &rg);
    netstream_reliable_fields rf{};
    netstream_reliable_fields_get(nullptr, &rf);
    netstream_flow_fields ff{};
    netstream_flow_fields_get(nullptr, &ff);
}

// The fuzz target's ciphertext seeds are made for channel 1 talking to 2
// under the fixed keys; valid_* must decode, bad_* must be refused, or the
// seeds have turned into noise.
TEST_F(segment_test, fuzz_seeds_still_mean_what_their_names_say)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(VELMORA_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_segment";
    const netstream_segment_check check{1, 2, NETSTREAM_RELIABLE_FLAGS, NETSTREAM_RELIABLE_FLAGS, 3};
    int valid = 0, bad = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 can match only at the start, so this is a prefix test. Files with
        // neither prefix are skipped and may lie in the same directory.
        const bool want_ok = name.rfind("valid_", 0) == 0;
        if (!want_ok && name.rfind("bad_", 0) != 0)
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep the line from being parsed as a
        // function declaration.
        std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        netstream_segment_header h;
        std::vector<uint8_t> p;
        EXPECT_EQ(decode(d, check, &h, &p), want_ok ? netresult_ok : netresult_refused) << name;
        (want_ok ? valid : bad)++;
    }
    // The exact counts keep the test from passing on an empty directory or a renamed seed. Adding
    // or removing a seed with either prefix means changing them.
    EXPECT_EQ(valid, 5);
    EXPECT_EQ(bad, 3);
}
