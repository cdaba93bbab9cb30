// Session control messages byte for byte, and the parser's refusals of
// messages that are not what they claim.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/session_message.h"
#include "runtime/nettlv.h"
#include "session_bytes.h"

namespace {

using namespace session_bytes;

// The values of an encoded message as the receiving decoder hands them over.
bytes decoded(const bytes& encoded)
{
    // The sink is a lambda without captures, so its results travel through the context pointer. It
    // copies the payload during the call, which lets the values outlive the decoder destroyed
    // below.
    struct sink_state {
        bytes values;
        int messages = 0;
    } state;
    nettlv_decoder_desc d{};
    d.sink = [](const nettlv_message* m, void* ctx) -> int32_t {
        auto* s = static_cast<sink_state*>(ctx);
        s->values.assign(m->payload, m->payload + m->length);
        s->messages++;
        return 0;
    };
    d.sink_context = &state;
    nettlv_decoder* dec = nettlv_decoder_create(&d);
    EXPECT_EQ(nettlv_decode_stream(dec, nullptr, 0, 0, encoded.data(), encoded.size()), 0);
    nettlv_decoder_destroy(&dec);
    // Exactly one message must come out: an encoding without its end would leave the count at 0,
    // and a second message would overwrite the values of the first.
    EXPECT_EQ(state.messages, 1);
    return state.values;
}

TEST(session_message, EveryCodeByteForByte)
{
    uint8_t node_id[32], key32[32], key16[16], name[32] = {};
    // The node id runs from 0xC0 to 0xDF and the key from 0 in steps of 3 to 93. No byte repeats
    // within either, so a shifted or cut copy shows up in the comparison.
    for (int i = 0; i < 32; ++i)
        node_id[i] = static_cast<uint8_t>(0xC0 + i), key32[i] = static_cast<uint8_t>(i * 3);
    std::memcpy(key16, key32, 16);
    std::memcpy(name, "test.strm", 9);
    const bytes payload(100, 0x5A);

    struct row {
        const char* what;
        netstream_session_msg msg;
        bytes expect;
    };
    // The rows hold pointers to payload and key32, not copies, so those buffers have to outlive
    // the loop that encodes the rows.
    std::vector<row> rows;
    {
        netstream_session_msg m{};
        m.code = netstream_msg_level;
        m.sequence = 1;
        m.level = 4;
        // The 54 bytes of the protocol-level message with sequence 1.
        rows.push_back({"level", m, {0x02, 0, 0, 0, 4, 0, 0, 0, 0x18, 0x02, 0, 0, 0, 4, 0, 0, 0, 0,
                                     0x02, 0, 0, 0, 4, 0, 0, 0, 0, 0x03, 0, 0, 0, 8, 0, 0, 0, 0,
                                     0, 0, 0, 1, 0x02, 0, 0, 0, 4, 0, 0, 0, 4, 0xFF, 0, 0, 0, 0}});
    }
    {
        netstream_session_msg m{};
        m.code = netstream_msg_service;
        m.sequence = 2;
        m.payload = payload.data();
        m.payload_length = 100;
        // The first number is the size of the values without type and length bytes: 20 for the
        // leading ones (length, code, third, sequence), 4 for the count and 100 for the data,
        // together 124.
        bytes e = head(124, 1, 0, 2);
        u32(e, 100);
        raw(e, 0x62, payload.data(), 100);
        end(e);
        rows.push_back({"service data", m, e});
    }
    {
        netstream_session_msg m{};
        m.code = netstream_msg_node_id;
        m.sequence = 3;
        m.stamp = 0x0102030405060708ull;
        std::memcpy(m.node_id, node_id, 32);
        bytes e = head(60, 2, 0, 3);
        u64(e, 0x0102030405060708ull);
        raw(e, 0x60, node_id, 32);
        end(e);
        rows.push_back({"node id", m, e});
    }
    {
        netstream_session_msg m{};
        m.code = netstream_msg_closing;
        m.sequence = 4;
        bytes e = head(28, 3, 0, 4);
        u64(e, 0);
        end(e);
        rows.push_back({"closing", m, e});
    }
    {
        netstream_session_msg m{};
        m.code = netstream_msg_established;
        m.third = 1; // the sender's key mode is 2
        m.sequence = 5;
        bytes e = head(28, 0xF000, 1, 5);
        u64(e, 0);
        end(e);
        rows.push_back({"established", m, e});
    }
    // Key mode 1 goes with 16 bytes and mode 2 with 32, the pairs the parser accepts. The fixed
    // part of a request is 70 bytes and that of a reply 32, so the totals are 86 and 102 for
    // requests, 48 and 64 for replies.
    for (uint32_t k : {16u, 32u}) {
        netstream_session_msg m{};
        m.code = netstream_msg_open_request;
        m.third = 63;
        m.sequence = 6;
        m.channel = 256;
        m.type_word = 2;
        m.class_bits = 0x10;
        std::memcpy(m.name, name, 32);
        m.key_mode = k == 16 ? 1 : 2;
        m.key_length = k;
        m.key = key32;
        bytes e = head(70 + k, 0x10000, 63, 6);
        u16(e, 256);
        u32(e, 2);
        u32(e, 0x10);
        raw(e, 0x60, name, 32);
        u32(e, m.key_mode);
        u32(e, k);
        raw(e, 0x62, key32, k);
        end(e);
        rows.push_back({"open request", m, e});

        netstream_session_msg r{};
        r.code = netstream_msg_open_reply;
        r.third = 511;
        r.sequence = 7;
        r.channel = 257;
        // Repeats the channel of the request above, while channel carries the replier's own
        // number. The two differ, so swapping them on either side would be noticed.
        r.requester_channel = 256;
        r.key_mode = m.key_mode;
        r.key_length = k;
        r.key = key32;
        bytes f = head(32 + k, 0x10001, 511, 7);
        u16(f, 257);
        u16(f, 256);
        u32(f, r.key_mode);
        u32(f, k);
        raw(f, 0x62, key32, k);
        end(f);
        rows.push_back({"open reply", r, f});
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const bytes got = encode(r.msg);
        EXPECT_EQ(got, r.expect);
        // And back: what the receiver reads is what was sent.
        const bytes values = decoded(got);
        netstream_session_msg back{};
        ASSERT_EQ(netstream_session_msg_parse(values.data(), values.size(), &back), netresult_ok);
        EXPECT_EQ(back.code, r.msg.code);
        EXPECT_EQ(back.third, r.msg.third);
        EXPECT_EQ(back.sequence, r.msg.sequence);
        // The length function counts the values alone. For the level message that is 24, while the
        // encoded form takes 54 with its type and length bytes and end mark.
        EXPECT_EQ(values.size(), netstream_session_msg_length(&r.msg));
        EXPECT_EQ(back.key_length, r.msg.key_length);
        EXPECT_EQ(back.payload_length, r.msg.payload_length);
        EXPECT_EQ(back.channel, r.msg.channel);
        EXPECT_EQ(back.requester_channel, r.msg.requester_channel);
        EXPECT_EQ(back.stamp, r.msg.stamp);
        // Messages without a key leave the pointer null, and memcmp must not be given a null
        // pointer even for zero bytes.
        if (r.msg.key_length)
            EXPECT_EQ(std::memcmp(back.key, r.msg.key, r.msg.key_length), 0);
    }
}

// Values of a message as a decoder would deliver them, with fields set by
// offset.
struct values {
    bytes b;
    // Fills in a length field that matches n, so a row is wrong only where it says so. Rows that
    // test the length itself overwrite offset 0 afterwards. n must be at least 8 to hold both
    // words.
    explicit values(size_t n, uint32_t code) : b(n, 0)
    {
        set32(0, static_cast<uint32_t>(n));
        set32(4, code);
    }
    // Stores v in host byte order, as the parser reads decoded values and not wire bytes. The
    // offset is not checked, so at + 4 must stay within b. Returning the object lets a row chain
    // calls on a temporary, whose bytes are copied into the row before it goes away.
    values& set32(size_t at, uint32_t v)
    {
        std::memcpy(b.data() + at, &v, 4);
        return *this;
    }
};

TEST(session_message, MessagesThatAreNotWhatTheyClaimAreRefused)
{
    struct row {
        const char* what;
        bytes v;
        int32_t expect;
    };
    // Offsets follow the decoded layout: a service count at 20 with data from 24, a request's mode
    // and k at 62 and 66 with the key from 70, a reply's at 24 and 28 with the key from 32. So 40
    // bytes of service message hold 16 data bytes, and 15 or 17 must fail. For k 2^32-1, a 32-bit
    // sum 70 + k would wrap to 69 and seem to fit in 86. An unknown code passes with just its
    // leading values checked, so callers must test the code.
    const std::vector<row> rows{
        {"shorter than the leading values", bytes(19, 0), netresult_bad_argument},
        {"length field above the message", values(24, 0).set32(0, 25).b, netresult_bad_argument},
        {"length field below the message", values(28, 3).set32(0, 24).b, netresult_bad_argument},
        {"level message too long", values(28, 0).b, netresult_bad_argument},
        {"service n beyond the bytes", values(40, 1).set32(20, 17).b, netresult_bad_argument},
        {"service n short of the bytes", values(40, 1).set32(20, 15).b, netresult_bad_argument},
        {"service n exactly the bytes", values(40, 1).set32(20, 16).b, netresult_ok},
        {"node id cut", values(59, 2).b, netresult_bad_argument},
        {"established cut", values(24, 0xF000).b, netresult_bad_argument},
        {"request shorter than its fields", values(69, 0x10000).b, netresult_bad_argument},
        {"request k beyond the bytes", values(86, 0x10000).set32(62, 1).set32(66, 32).b, netresult_bad_argument},
        {"request k of 24", values(94, 0x10000).set32(62, 1).set32(66, 24).b, netresult_bad_argument},
        {"request k 32 with mode 1", values(102, 0x10000).set32(62, 1).set32(66, 32).b, netresult_bad_argument},
        {"request k 16 with mode 1", values(86, 0x10000).set32(62, 1).set32(66, 16).b, netresult_ok},
        {"request k 2^32-1", values(86, 0x10000).set32(62, 2).set32(66, 0xFFFFFFFF).b, netresult_bad_argument},
        {"reply k beyond the bytes", values(48, 0x10001).set32(24, 2).set32(28, 32).b, netresult_bad_argument},
        {"reply k 16 with mode 2", values(48, 0x10001).set32(24, 2).set32(28, 16).b, netresult_bad_argument},
        {"reply k 32 with mode 2", values(64, 0x10001).set32(24, 2).set32(28, 32).b, netresult_ok},
        {"unknown code, any size", values(33, 0x20000).b, netresult_ok},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // An exact-size heap copy: a read past the end trips the sanitizer.
        std::vector<uint8_t> exact(r.v);
        netstream_session_msg m{};
        EXPECT_EQ(netstream_session_msg_parse(exact.data(), exact.size(), &m), r.expect);
    }
}

} // namespace
