// The services start record and the records derived from it, byte for
// byte against the start record's offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "deam_services_config.h"
#include "net/node_service.h"

namespace {

// A start record whose every byte differs from its neighbours, so that a
// field copied from the wrong place shows.
deam_services_config patterned()
{
    // The factor 7 makes neighbouring bytes differ, but alone it would repeat every 256 bytes. The
    // i / 251 term shifts the pattern, so byte 0 is 1 while byte 256 is 2, and a field copied from
    // 256 bytes away also shows.
    deam_services_config r;
    auto* b = reinterpret_cast<uint8_t*>(&r);
    for (size_t i = 0; i < sizeof r; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + i / 251 + 1);
    return r;
}

const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// {offset in the derived record, offset in the source, size}
struct span {
    size_t to, from, size;
};

// Checks every span, and that the bytes below total no span covers are zero.
void expect_copied(const void* derived, const void* source, const std::vector<span>& spans, size_t total)
{
    // Spans may lie beyond total. Their bytes are still compared with the source, but only the
    // bytes below total are marked and later checked for zero.
    std::vector<bool> covered(total);
    for (const span& s : spans) {
        EXPECT_EQ(std::memcmp(bytes(derived) + s.to, bytes(source) + s.from, s.size), 0)
            << "bytes " << s.to << ".." << s.to + s.size << " from " << s.from;
        for (size_t i = s.to; i < s.to + s.size && i < total; ++i)
            covered[i] = true;
    }
    // ASSERT_EQ returns from this helper only, at the first stray byte; the calling test runs on
    // with its remaining checks.
    for (size_t i = 0; i < total; ++i)
        if (!covered[i])
            ASSERT_EQ(bytes(derived)[i], 0) << "byte " << i << " is not set";
}

TEST(services_config, EngineConfigTakesItsFieldsFromTheStartRecord)
{
    const deam_services_config r = patterned();
    engine_config c;
    // The 0xEE fill makes a byte the builder forgets to write show up as nonzero, which an already
    // zero record would hide.
    std::memset(&c, 0xEE, sizeof c);
    deam_engine_config_build(&c, &r);
    // The spans join without a gap from 0 to 692 (24 + 344 = 368, 368 + 320 = 688, 688 + 4 = 692),
    // so whatever follows in the record must be zero.
    expect_copied(&c, &r,
                  {{0, 4448, 4}, {4, 4452, 4}, {8, 3728, 4}, {12, 3732, 4}, {16, 4, 4}, {20, 8, 4},
                   {24, 3776, 344}, {368, 4120, 320}, {688, 3656, 4}},
                  sizeof c);
}

TEST(services_config, NetworkConfigTakesItsFieldsFromTheStartRecordAndTheKey)
{
    const deam_services_config r = patterned();
    deam_network_config c;
    std::memset(&c, 0xEE, sizeof c);
    // No key object stands behind this address; the test only compares it as a pointer value.
    auto* key = reinterpret_cast<EVP_PKEY*>(uintptr_t{0x1122334455667788});
    deam_network_config_build(&c, &r, key);
    // The first three words change places: they come from source offsets 4, 8 and 0. Bytes 12 to
    // 15 and 3732 to 3735 belong to no span and must be zero. The check ends at 3768, and node_key
    // is compared separately below.
    expect_copied(&c, &r,
                  {{0, 4, 4}, {4, 8, 4}, {8, 0, 4}, {16, 32, 3632}, {3648, 12, 4}, {3652, 16, 4}, {3656, 20, 4},
                   {3660, 24, 4}, {3664, 3664, 64}, {3728, 28, 4}, {3736, 3736, 8}, {3744, 3744, 8},
                   {3752, 3752, 8}, {3760, 3924, 4}, {3764, 4268, 4}, {3768, 3768, 0}},
                  3768);
    EXPECT_EQ(c.node_key, key);
}

TEST(services_config, NodeStartRecordAndArgumentRecords)
{
    deam_services_config r = patterned();
    // Both values replace patterned bytes, because the start record maps them to a small set of
    // results instead of copying them.
    r.media_role = 2;
    r.node_value = 7;
    deam_network_config n;
    auto* key = reinterpret_cast<EVP_PKEY*>(uintptr_t{0x55});
    deam_network_config_build(&n, &r, key);
    deam_node_start_record s;
    std::memset(&s, 0xEE, sizeof s);
    deam_node_start_record_build(&s, &n);
    // With a total of 3632 the first span covers the whole zero check. The later spans are still
    // compared, and the fields between them are tested one by one below.
    expect_copied(&s, &n, {{0, 16, 3632}, {3648, 3736, 8}, {3656, 3744, 8}, {3736, 3728, 4}}, 3632);
    EXPECT_EQ(s.node_flags, deam_node_flags_translate(r.node_flags));
    EXPECT_EQ(s.node_mode, 2) << "media role 2";
    EXPECT_EQ(s.node_value, 2) << "any value but 1 and 3 becomes 2";
    EXPECT_EQ(s.node_key, key);
    // The network config holds 64 patterned bytes at these same offsets, so this shows that they
    // are not carried over into the node start record.
    for (size_t i = 3664; i < 3728; ++i)
        ASSERT_EQ(bytes(&s)[i], 0);
    EXPECT_EQ(s.reserved2, 0);
    // Changing r alone reaches nothing. The start record is derived from the network config, so
    // both have to be built again, in this order.
    r.media_role = 1;
    r.node_value = 3;
    deam_network_config_build(&n, &r, key);
    deam_node_start_record_build(&s, &n);
    EXPECT_EQ(s.node_mode, 1);
    EXPECT_EQ(s.node_value, 3);

    deam_recv_delivery_args recv;
    deam_recv_delivery_args_build(&recv, &n);
    // Offset 3924 of the start record passes through offset 3760 of the network config on its way
    // here, and 4268 passes through 3764.
    EXPECT_EQ(std::memcmp(&recv.audio_class, bytes(&r) + 3924, 4), 0);
    EXPECT_EQ(std::memcmp(&recv.video_class, bytes(&r) + 4268, 4), 0);
    deam_send_delivery_args send;
    deam_send_delivery_args_build(&send, &n);
    EXPECT_EQ(std::memcmp(&send.send_mask, bytes(&r) + 4, 4), 0);
    deam_bind_service_args bind;
    deam_bind_service_args_build(&bind, &n, -1, 2);
    // The bind record must begin with five adjacent 32-bit values, the last two being the
    // arguments -1 and 2 of the builder.
    const int32_t expected[5] = {r.binder_direction, r.send_mask, r.receive_mask, -1, 2};
    EXPECT_EQ(std::memcmp(&bind, expected, sizeof expected), 0);
}

TEST(services_config, NodeFlagsTradeConnectAndGroupAndDropUnknownBits)
{
    // In the first case bit 0x04 of 0x17 moves to 0x08, giving 0x1B. 0x33 has neither of the two
    // bits and stays as it is, and 0xFF loses everything above 0x3F.
    const struct {
        uint32_t in, out;
    } cases[] = {{0x17, 0x1B}, {0x01, 0x01}, {0x04, 0x08}, {0x08, 0x04}, {0x33, 0x33}, {0xFFFFFFC0, 0}, {0xFF, 0x3F}};
    for (const auto& c : cases)
        EXPECT_EQ(deam_node_flags_translate(c.in), c.out) << std::hex << c.in;
}

TEST(services_config, PresenceServiceConfigurationFromTheNodeStartRecord)
{
    deam_services_config r{};
    r.node_flags = 0x17;
    r.service_flags = 0xA;
    r.node.group_port = 60149;
    r.node.second_port = 4000;
    r.node.adapter_index = -1;
    netxid_from_str(&r.node.system_name, DEAM_DEFAULT_SYSTEM_NAME);
    netxid_from_str(&r.node.user_id, "user");
    std::memset(r.node.node_identity.raw, 0x42, 32);
    std::strcpy(r.node.interfaces[0].id, "veth0");
    r.node_value = 2;
    deam_network_config n;
    deam_network_config_build(&n, &r, nullptr);
    deam_node_start_record s;
    deam_node_start_record_build(&s, &n);
    p2p_node_service_config c;
    ASSERT_EQ(deam_node_service_config_build(&c, &s), netresult_ok);
    // The flags must be translated just once along the whole chain, since a second translation
    // would swap the bits back to 0x17.
    EXPECT_EQ(c.node.flags, 0x1Bu);
    EXPECT_EQ(c.node.group_base_port, 60149);
    EXPECT_EQ(c.node.unicast_port, 4000);
    EXPECT_EQ(c.node.adapter_index, -1);
    EXPECT_STREQ(c.node.adapters[0].id, "veth0");
    EXPECT_EQ(std::memcmp(c.node.node_id.raw, r.node.node_identity.raw, 32), 0);
    // The one identity in the start record fills both the node id and the instance id.
    EXPECT_EQ(std::memcmp(c.node.instance_id.raw, r.node.node_identity.raw, 32), 0);
    EXPECT_EQ(netxid_compare_str(c.node.network_key.raw, DEAM_DEFAULT_SYSTEM_NAME), 0);
    EXPECT_EQ(c.streams, P2P_REQUIRE_BND);
    EXPECT_EQ(c.node.announce_class, 2);

    // The same record was accepted above, so the cleared user id is the only cause of the refusal.
    std::memset(&s.node.user_id, 0, sizeof s.node.user_id);
    EXPECT_EQ(deam_node_service_config_build(&c, &s), netresult_bad_argument) << "an all-zero user";
}

} // namespace
