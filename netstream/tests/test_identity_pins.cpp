// The pinned keys of peer identities and the session keys installed for them.
#include <gtest/gtest.h>

#include <cstring>

#include "net/identity_pins.h"

namespace {

netxid id_of(uint32_t n)
{
    netxid x{};
    std::memcpy(x.raw, &n, sizeof n);
    x.raw[31] = 0x1D;
    return *netxid_normalize(&x);
}

struct digest {
    uint8_t bytes[32];
    explicit digest(uint8_t fill) { std::memset(bytes, fill, sizeof bytes); }
};

netstream_key_block session_key(uint8_t fill)
{
    netstream_key_block k{};
    k.key_mode = 2;
    k.key_length = 32;
    std::memset(k.key, fill, 32);
    return k;
}

struct pins_test : ::testing::Test {
    void SetUp() override { ASSERT_NE(pins, nullptr); }
    void TearDown() override { netstream_identity_pins_destroy(&pins); }
    netstream_identity_pins* pins = netstream_identity_pins_create();
};

TEST_F(pins_test, AnIdKeepsTheFirstKeyItWasSeenWith)
{
    const netxid a = id_of(1), b = id_of(2);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA1).bytes), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA1).bytes), netresult_ok) << "the same key again";
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA2).bytes), netresult_refused);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA1).bytes), netresult_ok) << "still the first";
    EXPECT_EQ(netstream_identity_pins_check(pins, &b, digest(0xA2).bytes), netresult_ok) << "a key may serve two ids";
    EXPECT_EQ(netstream_identity_pins_refused(pins), 1u);
    EXPECT_EQ(netstream_identity_pins_count(pins), 2u);

    const netxid zero{};
    EXPECT_EQ(netstream_identity_pins_check(pins, &zero, digest(1).bytes), netresult_bad_argument);
    EXPECT_EQ(netstream_identity_pins_check(nullptr, &a, digest(1).bytes), netresult_bad_argument);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, nullptr), netresult_bad_argument);
}

TEST_F(pins_test, ASessionKeyInstalledBeforeIsRefusedForThatIdOnly)
{
    const netxid a = id_of(1), b = id_of(2);
    const netstream_key_block k1 = session_key(0x11), k2 = session_key(0x22);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k1), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k2), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k1), netresult_duplicate);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &b, &k1), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_replayed(pins), 1u);
    // A session key noted before the id's first hello leaves the key to pin.
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA1).bytes), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA2).bytes), netresult_refused);

    netstream_key_block empty{};
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &empty), netresult_bad_argument);
}

TEST_F(pins_test, ASessionKeyForgottenAfterAFailedInstallIsNewAgain)
{
    const netxid a = id_of(1), b = id_of(2);
    const netstream_key_block k1 = session_key(0x11), k2 = session_key(0x22);
    ASSERT_EQ(netstream_identity_pins_session_key(pins, &a, &k1), netresult_ok);
    ASSERT_EQ(netstream_identity_pins_session_key(pins, &a, &k2), netresult_ok);
    ASSERT_EQ(netstream_identity_pins_session_key(pins, &b, &k1), netresult_ok);
    netstream_identity_pins_forget_session_key(pins, &a, &k1);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k1), netresult_ok) << "forgotten for a";
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k2), netresult_duplicate) << "the other key stays";
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &b, &k1), netresult_duplicate) << "the other id's stays";
    // Unknown ids and keys, and nulls, change nothing.
    netstream_identity_pins_forget_session_key(pins, &b, &k2);
    netstream_identity_pins_forget_session_key(pins, nullptr, &k1);
    netstream_identity_pins_forget_session_key(nullptr, &a, &k1);
    const netxid c = id_of(3);
    netstream_identity_pins_forget_session_key(pins, &c, &k1);
    EXPECT_EQ(netstream_identity_pins_count(pins), 2u);
}

// Over its bound the table forgets the id used least recently: an id that
// keeps being met keeps its key however many fresh ids pass.
TEST_F(pins_test, OverItsBoundTheLeastRecentlyUsedIdGoes)
{
    const netxid kept = id_of(0), dropped = id_of(1);
    ASSERT_EQ(netstream_identity_pins_check(pins, &kept, digest(0xA1).bytes), netresult_ok);
    ASSERT_EQ(netstream_identity_pins_check(pins, &dropped, digest(0xB1).bytes), netresult_ok);
    for (uint32_t n = 2; n < NETSTREAM_PINS_MAX + 1; ++n) {
        const netxid fresh = id_of(n);
        ASSERT_EQ(netstream_identity_pins_check(pins, &fresh, digest(0xC1).bytes), netresult_ok);
        if (n % 1024 == 0) {
            ASSERT_EQ(netstream_identity_pins_check(pins, &kept, digest(0xA1).bytes), netresult_ok);
        }
    }
    EXPECT_EQ(netstream_identity_pins_count(pins), NETSTREAM_PINS_MAX);
    EXPECT_EQ(netstream_identity_pins_check(pins, &kept, digest(0xA2).bytes), netresult_refused) << "still pinned";
    EXPECT_EQ(netstream_identity_pins_check(pins, &dropped, digest(0xB2).bytes), netresult_ok) << "forgotten";
}

} // namespace
