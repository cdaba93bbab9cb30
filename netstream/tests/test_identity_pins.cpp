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

// The IPv4 addresses ids come in from (any 32-bit values serve).
constexpr uint32_t here = 0x0100000A;
constexpr uint32_t there = 0x0200000A;

struct pins_test : ::testing::Test {
    void SetUp() override { ASSERT_NE(pins, nullptr); }
    void TearDown() override { netstream_identity_pins_destroy(&pins); }
    // True when the id is still pinned to the key it came with: another key
    // is refused. A forgotten id takes the other key (and comes in from
    // there).
    bool pinned(const netxid& id)
    {
        return netstream_identity_pins_check(pins, &id, digest(0xEE).bytes, there) != netresult_ok;
    }
    // count fresh ids from `first` on, each from an address of its own
    // (first_address, the next, ...) or all from one.
    void flood(uint32_t first, uint32_t count, uint32_t first_address, bool one_address = false)
    {
        for (uint32_t n = first; n < first + count; ++n) {
            const netxid fresh = id_of(n);
            const uint32_t source = one_address ? first_address : first_address + n - first;
            ASSERT_EQ(netstream_identity_pins_check(pins, &fresh, digest(0xC1).bytes, source), netresult_ok);
        }
    }
    netstream_identity_pins* pins = netstream_identity_pins_create();
};

TEST_F(pins_test, AnIdKeepsTheFirstKeyItWasSeenWith)
{
    const netxid a = id_of(1), b = id_of(2);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA1).bytes, here), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA1).bytes, here), netresult_ok) << "the same key again";
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA2).bytes, there), netresult_refused);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA1).bytes, here), netresult_ok) << "still the first";
    EXPECT_EQ(netstream_identity_pins_check(pins, &b, digest(0xA2).bytes, there), netresult_ok)
        << "a key may serve two ids";
    EXPECT_EQ(netstream_identity_pins_refused(pins), 1u);
    EXPECT_EQ(netstream_identity_pins_count(pins), 2u);
    // A refusal is told once per identity, however many hellos it refuses.
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA3).bytes, there), netresult_refused);
    EXPECT_TRUE(netstream_identity_pins_first_refusal(pins, &a));
    EXPECT_FALSE(netstream_identity_pins_first_refusal(pins, &a));
    EXPECT_EQ(netstream_identity_pins_refused(pins), 2u);
    const netxid unknown = id_of(3);
    EXPECT_FALSE(netstream_identity_pins_first_refusal(pins, &unknown));

    const netxid zero{};
    EXPECT_EQ(netstream_identity_pins_check(pins, &zero, digest(1).bytes, here), netresult_bad_argument);
    EXPECT_EQ(netstream_identity_pins_check(nullptr, &a, digest(1).bytes, here), netresult_bad_argument);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, nullptr, here), netresult_bad_argument);
    EXPECT_FALSE(netstream_identity_pins_first_refusal(nullptr, &a));
}

TEST_F(pins_test, ASessionKeyInstalledBeforeIsRefusedForThatIdOnly)
{
    const netxid a = id_of(1), b = id_of(2);
    const netstream_key_block k1 = session_key(0x11), k2 = session_key(0x22);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k1, here), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k2, here), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k1, here), netresult_duplicate);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &b, &k1, here), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_replayed(pins), 1u);
    // A session key noted before the id's first hello leaves the key to pin.
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA1).bytes, here), netresult_ok);
    EXPECT_EQ(netstream_identity_pins_check(pins, &a, digest(0xA2).bytes, here), netresult_refused);

    netstream_key_block empty{};
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &empty, here), netresult_bad_argument);
}

TEST_F(pins_test, ASessionKeyForgottenAfterAFailedInstallIsNewAgain)
{
    const netxid a = id_of(1), b = id_of(2);
    const netstream_key_block k1 = session_key(0x11), k2 = session_key(0x22);
    ASSERT_EQ(netstream_identity_pins_session_key(pins, &a, &k1, here), netresult_ok);
    ASSERT_EQ(netstream_identity_pins_session_key(pins, &a, &k2, here), netresult_ok);
    ASSERT_EQ(netstream_identity_pins_session_key(pins, &b, &k1, here), netresult_ok);
    netstream_identity_pins_forget_session_key(pins, &a, &k1);
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k1, here), netresult_ok) << "forgotten for a";
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &a, &k2, here), netresult_duplicate) << "the other key stays";
    EXPECT_EQ(netstream_identity_pins_session_key(pins, &b, &k1, here), netresult_duplicate) << "the other id's stays";
    // Unknown ids and keys, and nulls, change nothing.
    netstream_identity_pins_forget_session_key(pins, &b, &k2);
    netstream_identity_pins_forget_session_key(pins, nullptr, &k1);
    netstream_identity_pins_forget_session_key(nullptr, &a, &k1);
    const netxid c = id_of(3);
    netstream_identity_pins_forget_session_key(pins, &c, &k1);
    EXPECT_EQ(netstream_identity_pins_count(pins), 2u);
}

// Over its bound the table forgets the id used least recently: an id that
// keeps being met, by its hellos or by its session's messages, keeps its
// key however many fresh ids pass.
TEST_F(pins_test, OverItsBoundTheLeastRecentlyUsedIdGoes)
{
    const netxid hellos = id_of(0), messages = id_of(1), dropped = id_of(2);
    ASSERT_EQ(netstream_identity_pins_check(pins, &hellos, digest(0xA1).bytes, here), netresult_ok);
    ASSERT_EQ(netstream_identity_pins_check(pins, &messages, digest(0xA1).bytes, here), netresult_ok);
    ASSERT_EQ(netstream_identity_pins_check(pins, &dropped, digest(0xB1).bytes, here), netresult_ok);
    for (uint32_t n = 3; n < NETSTREAM_PINS_MAX + 2; n += 1024) {
        flood(n, 1024, n);
        ASSERT_EQ(netstream_identity_pins_check(pins, &hellos, digest(0xA1).bytes, here), netresult_ok);
        netstream_identity_pins_touch(pins, &messages);
    }
    EXPECT_EQ(netstream_identity_pins_count(pins), NETSTREAM_PINS_MAX);
    EXPECT_TRUE(pinned(hellos));
    EXPECT_TRUE(pinned(messages));
    EXPECT_FALSE(pinned(dropped)) << "forgotten";
}

// An id held by a live peer or a listed user is never pushed out, whatever
// the flood and from however many addresses; once let go by every holder
// it ages as any other.
TEST_F(pins_test, AHeldIdOutlastsAnyFloodUntilItsLastHolderLetsGo)
{
    const netxid live = id_of(0), idle = id_of(1), unmet = id_of(2);
    ASSERT_EQ(netstream_identity_pins_check(pins, &live, digest(0xA1).bytes, here), netresult_ok);
    ASSERT_EQ(netstream_identity_pins_check(pins, &idle, digest(0xB1).bytes, here), netresult_ok);
    netstream_identity_pins_hold(pins, &live, here);  // its transport's peer
    netstream_identity_pins_hold(pins, &live, here);  // its listed user
    // A hold of an id no hello has pinned yet (a key record's session came
    // first): the first key shown is pinned, and stays.
    netstream_identity_pins_hold(pins, &unmet, there);
    ASSERT_EQ(netstream_identity_pins_check(pins, &unmet, digest(0xD1).bytes, there), netresult_ok);

    uint32_t next = 3;
    flood(next, NETSTREAM_PINS_MAX + 100, 1000);
    next += NETSTREAM_PINS_MAX + 100;
    EXPECT_TRUE(pinned(live));
    EXPECT_TRUE(pinned(unmet));
    EXPECT_FALSE(pinned(idle)) << "not held: pushed out";
    EXPECT_EQ(netstream_identity_pins_count(pins), NETSTREAM_PINS_MAX);

    netstream_identity_pins_release(pins, &live);
    netstream_identity_pins_release(pins, &unmet);
    flood(next, NETSTREAM_PINS_MAX + 100, 1000);
    next += NETSTREAM_PINS_MAX + 100;
    EXPECT_TRUE(pinned(live)) << "one holder left";
    EXPECT_FALSE(pinned(unmet));

    netstream_identity_pins_release(pins, &live);
    netstream_identity_pins_release(pins, &live); // one too many: nothing
    flood(next, NETSTREAM_PINS_MAX + 100, 1000);
    EXPECT_FALSE(pinned(live));

    // Nulls and the all-zero id change nothing.
    const netxid zero{};
    netstream_identity_pins_hold(pins, &zero, here);
    netstream_identity_pins_hold(nullptr, &live, here);
    netstream_identity_pins_release(pins, nullptr);
    netstream_identity_pins_touch(pins, nullptr);
    EXPECT_EQ(netstream_identity_pins_count(pins), NETSTREAM_PINS_MAX);
}

// Fresh ids from one address take the places of that address's own ids:
// however many it sends, it holds a bounded share of the table and pushes
// out nobody else's id; only ids it holds live stay past that share.
TEST_F(pins_test, FreshIdsFromOneAddressTakeOnlyThatAddresssPlaces)
{
    const netxid other = id_of(0);
    ASSERT_EQ(netstream_identity_pins_check(pins, &other, digest(0xA1).bytes, there), netresult_ok);
    flood(1, 1000, here, true);
    EXPECT_EQ(netstream_identity_pins_count(pins), 1u + NETSTREAM_PINS_PER_ADDRESS);
    EXPECT_TRUE(pinned(other));
    EXPECT_TRUE(pinned(id_of(1000))) << "the address's latest";
    EXPECT_TRUE(pinned(id_of(1001 - NETSTREAM_PINS_PER_ADDRESS)));

    // Its ids held by live peers stay; a fresh one goes in beside them and
    // takes the place of the next fresh one.
    for (uint32_t n = 1001 - NETSTREAM_PINS_PER_ADDRESS; n <= 1000; ++n) {
        const netxid id = id_of(n);
        netstream_identity_pins_hold(pins, &id, here);
    }
    flood(2000, 10, here, true);
    EXPECT_EQ(netstream_identity_pins_count(pins), 2u + NETSTREAM_PINS_PER_ADDRESS);
    for (uint32_t n = 1001 - NETSTREAM_PINS_PER_ADDRESS; n <= 1000; ++n)
        EXPECT_TRUE(pinned(id_of(n))) << n;
    EXPECT_TRUE(pinned(id_of(2009)));
    EXPECT_FALSE(pinned(id_of(2000)));
    EXPECT_FALSE(pinned(id_of(1))) << "the address's first";
}

} // namespace
