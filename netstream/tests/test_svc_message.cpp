// Service-stream messages byte for byte, the size limits of received
// fields, and the node commands' payload checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/node_service.h"
#include "net/svc_message.h"

namespace {

// Builds field messages with the real encoder, so the parser tests start from well-formed bytes
// and spoil one thing at a time. A field is a 40-byte head (4-byte total, 4 zero bytes, a 32-byte
// name) followed by the value, here filled with 0x5C. A nonzero declared_total overwrites only the
// total in the head; the buffer keeps its true size, and 0 leaves the encoder's total alone. The
// node command and status tests further down don't use this builder and call their functions
// directly.
std::vector<uint8_t> field_message(const char* name, uint64_t value_length, uint64_t declared_total = 0)
{
    std::vector<uint8_t> m(p2p_svc_field_size(value_length));
    netxid n{};
    netxid_from_str(&n, name);
    std::vector<uint8_t> value(value_length, 0x5C);
    // EXPECT rather than ASSERT: a fatal assertion returns void, which a function returning a
    // vector can't do.
    EXPECT_EQ(p2p_svc_encode_field(m.data(), n.raw, value.data(), value_length), netresult_ok);
    if (declared_total) {
        // The swap gives big-endian bytes on a little-endian host: 45 is stored as 0, 0, 0, 45.
        const uint32_t be = __builtin_bswap32(static_cast<uint32_t>(declared_total));
        std::memcpy(m.data(), &be, 4);
    }
    return m;
}

TEST(svc_message, EncodingsAreBigEndianHeadersBeforeTheBody)
{
    const std::vector<uint8_t> m = field_message("node.name.field", 3);
    // The total counts the head too: 40 + 3 = 43.
    std::vector<uint8_t> expect = {0, 0, 0, 43, 0, 0, 0, 0};
    const char name[] = "node.name.field";
    expect.insert(expect.end(), name, name + 15);
    // The name ends at byte 8 + 15 = 23, so 17 zeros fill its 32-byte slot before the value
    // starts.
    expect.resize(40, 0);
    expect.insert(expect.end(), {0x5C, 0x5C, 0x5C});
    EXPECT_EQ(m, expect);

    // A marker is three big-endian words: its total of 12, the code, and a zero.
    uint8_t marker[12];
    p2p_svc_encode_marker(marker, p2p_svc_fields_complete);
    EXPECT_EQ(std::vector<uint8_t>(marker, marker + 12),
              (std::vector<uint8_t>{0, 0, 0, 12, 0, 0x03, 0xF0, 0x00, 0, 0, 0, 0}));
    p2p_svc_encode_marker(marker, p2p_svc_announced);
    EXPECT_EQ(std::vector<uint8_t>(marker, marker + 12),
              (std::vector<uint8_t>{0, 0, 0, 12, 0, 0x08, 0x00, 0x00, 0, 0, 0, 0}));
}

// The limit depends on the field's name, so status and avatar are each tried at their largest
// value and one byte past it.
TEST(svc_message, ReceivedFieldsKeepToTheirNamesLimits)
{
    struct Case {
        const char* name;
        uint64_t value_length;
        int32_t result;
    } cases[] = {
        {"node.status.field", 256, netresult_ok},       // total 296
        {"node.status.field", 257, netresult_no},       // total 297
        {"node.avatar.field", 131072, netresult_ok},    // total 131,112
        {"node.avatar.field", 131073, netresult_no},    // total 131,113
        {"node.name.field", 0, netresult_ok},           // total 40: an empty value
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> m = field_message(c.name, c.value_length);
        p2p_svc_view v;
        EXPECT_EQ(p2p_svc_parse(m.data(), m.size(), &v), c.result) << c.name << " " << m.size();
        // The view starts uninitialised, so it is read only after a successful parse.
        if (c.result == netresult_ok) {
            EXPECT_EQ(v.value_length, c.value_length);
            // The value points into the message itself, so the message must outlive the view.
            EXPECT_EQ(v.value, m.data() + 40);
        }
    }
}

TEST(svc_message, ShortOrMisdeclaredMessagesAreIgnored)
{
    p2p_svc_view v;
    const std::vector<uint8_t> field = field_message("node.name.field", 4);
    EXPECT_EQ(p2p_svc_parse(field.data(), 7, &v), netresult_no) << "under 8 bytes";
    EXPECT_EQ(p2p_svc_parse(field.data(), field.size() - 1, &v), netresult_no) << "short of its total";
    // The message is 44 bytes long but declares 45.
    const std::vector<uint8_t> long_total = field_message("node.name.field", 4, 45);
    EXPECT_EQ(p2p_svc_parse(long_total.data(), long_total.size(), &v), netresult_no);
    // The buffer holds 40 bytes; passing 39 makes the length agree with the declared total,
    // leaving the minimum field size as the reason to refuse.
    const std::vector<uint8_t> total_39 = field_message("node.name.field", 0, 39);
    EXPECT_EQ(p2p_svc_parse(total_39.data(), 39, &v), netresult_no) << "a field below 40 bytes";
    uint8_t unknown[12];
    // Length and total are right here, so only the code can be at fault.
    p2p_svc_encode_marker(unknown, 0x12345);
    EXPECT_EQ(p2p_svc_parse(unknown, 12, &v), netresult_no);
    EXPECT_EQ(p2p_svc_parse(nullptr, 12, &v), netresult_no);
}

TEST(node_commands, PayloadsShorterThanTheCodeNeedsAreRefused)
{
    // The service is never reached: each of these fails its length check.
    struct Case {
        uint32_t code;
        uint64_t length;
        int32_t result;
    } cases[] = {
        {0x3900, 567, netresult_bad_argument}, {0x3903, 199, netresult_bad_argument},
        {0x3904, 199, netresult_bad_argument}, {0x3905, 5, netresult_bad_argument},
        {0x3906, 5, netresult_bad_argument},   {0x3909, 5, netresult_bad_argument},
        {0x390A, 5, netresult_bad_argument},   {0x390B, 5, netresult_bad_argument},
        {0x390C, 5, netresult_bad_argument},   {0x390D, 31, netresult_bad_argument},
        {0x390E, 31, netresult_bad_argument},  {0x3910, 0, netresult_no},
        {0x38FF, 0, netresult_no},
    };
    // Larger than the longest length in the table, 567, so each stated length stays inside the
    // buffer.
    std::vector<uint8_t> payload(600);
    for (const Case& c : cases)
        EXPECT_EQ(p2p_node_command_run(nullptr, c.code, payload.data(), c.length), c.result) << std::hex << c.code;
}

TEST(node_commands, AFieldWhoseLengthPassesItsPayloadIsRefused)
{
    std::vector<uint8_t> payload(sizeof(p2p_node_field_event) + 4);
    p2p_node_field_event head{};
    netxid_from_str(&head.name, "node.name.field");
    // Four bytes follow the head, one fewer than this claims.
    head.length = 5;
    std::memcpy(payload.data(), &head, sizeof head);
    EXPECT_EQ(p2p_node_command_run(nullptr, 0x3900, payload.data(), payload.size()), netresult_bad_argument);
}

TEST(node_status, NamesMatchByExactLengthAndBytes)
{
    EXPECT_EQ(p2p_node_status_from_name("status.online.value", 19), p2p_status_online);
    EXPECT_EQ(p2p_node_status_from_name("status.away.value", 17), p2p_status_away);
    EXPECT_EQ(p2p_node_status_from_name("status.busy.value", 17), p2p_status_busy);
    EXPECT_EQ(p2p_node_status_from_name("status.offline.value", 20), p2p_status_offline);
    EXPECT_EQ(p2p_node_status_from_name("status.offline.value", 21), p2p_status_unknown) << "with its NUL";
    EXPECT_EQ(p2p_node_status_from_name("status.busy.valu", 16), p2p_status_unknown);
    EXPECT_EQ(p2p_node_status_from_name(nullptr, 0), p2p_status_unknown);
}

} // namespace
