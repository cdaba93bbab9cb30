// The daemon host: start and stop with the runtime and the settings
// channel, posting, and the node attribute list with its rules, sealing and
// the 0x3900 replacement.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "deam_host.h"
#include "net/node_service.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netruntime.h"
#include "runtime/nettopic.h"
#include "settings_channel.h"

namespace {

netxid named(const char* text)
{
    netxid x{};
    return *netxid_from_str(&x, text);
}

void stop_host()
{
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
}

// Gives each test a freshly started host and stops it afterwards. The helpers take attribute_lock
// themselves, so a test must not hold it when it calls names or value_of.
class deam_host_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(deam_start(), netresult_ok); }
    void TearDown() override { stop_host(); }

    // The names of the list from the head.
    static std::vector<std::string> names()
    {
        std::vector<std::string> out;
        deam_host* host = deam_host_current.load();
        std::lock_guard<std::mutex> hold(host->attribute_lock);
        for (uint64_t i = 0; i < host->count; ++i)
            out.emplace_back(deam_attribute_at(host, i)->name.printable);
        return out;
    }
    // Posts 0x3900 and waits until the host has handled it. claimed is the
    // value length the payload states.
    static void replace(const char* name, const std::string& value, uint64_t claimed)
    {
        // The payload is the event head followed directly by the value bytes. claimed goes into
        // the head alone, while the posted size follows the real value, so a test can make the two
        // disagree.
        std::vector<uint8_t> payload(sizeof(p2p_node_field_event) + value.size());
        p2p_node_field_event head{};
        head.name = named(name);
        head.length = claimed;
        std::memcpy(payload.data(), &head, sizeof head);
        std::memcpy(payload.data() + sizeof head, value.data(), value.size());
        const uint64_t seq = deam_post_command(p2p_node_cmd_field, payload.data(), payload.size());
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_NE(seq, 0u);
        // Waiting for delivery lets the checks that follow see the finished result; netresult_ok
        // means handled, not accepted.
        ASSERT_EQ(nettopic_wait_delivered(&deam_host_current.load()->command_topic, seq), netresult_ok);
    }
    static std::string value_of(const char* name)
    {
        deam_host* host = deam_host_current.load();
        std::lock_guard<std::mutex> hold(host->attribute_lock);
        const deam_attribute* a = deam_attribute_find(host, named(name).raw);
        // The value is copied while the lock is held, and a missing attribute gives a marker text
        // so that it differs from an empty value.
        return a ? std::string(reinterpret_cast<const char*>(a->value), a->length) : "<none>";
    }
};

// Runs without the fixture because it also looks at the time before the start and after the stop.
// A sequence number of 0 means that nothing was posted.
TEST(deam_host_life, StartsAndEndsTheRuntimeAndTheSettingsChannelWithIt)
{
    EXPECT_EQ(deam_post_command(0x3901, nullptr, 0), 0u) << "no host: nothing is posted";
    EXPECT_EQ(deam_post_event(0x1900, nullptr, 0), 0u);
    ASSERT_EQ(deam_start(), netresult_ok);
    EXPECT_TRUE(netruntime_started());
    EXPECT_NE(settings_channel_get(), nullptr);
    EXPECT_NE(deam_host_pool(), nullptr);
    stop_host();
    EXPECT_FALSE(netruntime_started()) << "the host started the runtime, so it ends it";
    EXPECT_EQ(settings_channel_get(), nullptr);
}

TEST(deam_host_life, AFailingStepLeavesNothingAndARuntimeOfTheCallersStays)
{
    ASSERT_EQ(netruntime_init(0), 0);
    // The settings channel's pool name taken: the channel cannot open.
    const netpool_desc desc{4096, 32, 0};
    // This pool occupies the name that settings_channel_create registers, so its netpool_register
    // fails, it returns -1 and deam_start is refused.
    netpool* squatter = netpool_create(&desc);
    netxid name = named(settings_channel_pool_name);
    ASSERT_EQ(netpool_register(&name, squatter), 0);
    EXPECT_EQ(deam_start(), netresult_refused);
    EXPECT_EQ(deam_host_current.load(), nullptr);
    EXPECT_EQ(deam_post_command(0x3901, nullptr, 0), 0u);
    const netxid command = named(NETTOPIC_COMMAND);
    const nettopic_message m{0x3901, 0, 0, nullptr};
    // Publishing by topic name bypasses deam_post_command, whose 0 above could come from the
    // missing host alone.
    EXPECT_EQ(nettopic_publish(&command, &m), 0u) << "no topic is left behind";
    EXPECT_TRUE(netruntime_started()) << "the caller's runtime is the caller's";
    // Freeing the name is what lets the next deam_start open the channel; it comes before the pool
    // is destroyed so that the name does not refer to a dead pool.
    netpool_unregister(&name);
    netpool_destroy(&squatter);
    ASSERT_EQ(deam_start(), netresult_ok) << "nothing of the failed start is in the way";
    stop_host();
    EXPECT_TRUE(netruntime_started());
    netruntime_term();
}

TEST_F(deam_host_test, ASecondStartIsRefusedAndTheFirstHostStaysUntouched)
{
    deam_host* first = deam_host_current.load();
    ASSERT_EQ(deam_attribute_set("node.name.field", "a", 1), 0);
    EXPECT_EQ(deam_start(), netresult_refused);
    EXPECT_EQ(deam_host_current.load(), first);
    EXPECT_EQ(value_of("node.name.field"), "a");
    const uint64_t seq = deam_post_command(0x3901, nullptr, 0);
    EXPECT_NE(seq, 0u);
    EXPECT_EQ(nettopic_wait_delivered(&first->command_topic, seq), netresult_ok);
}

TEST_F(deam_host_test, AttributeRulesAtTheirEdges)
{
    // The pairs sit on either side of a limit: 131072 and 131073 bytes for the avatar, 256 and 257
    // for the first name. The online status text has 19 characters, so a length of 20 takes in the
    // terminating zero and is refused. An empty value is refused for the status but accepted for
    // the user identifier.
    const struct {
        const char* name;
        std::string value;
        int expected;
    } cases[] = {
        {"node.avatar.field", std::string(131072, 'x'), 0},
        {"node.avatar.field", std::string(131073, 'x'), -1},
        {"node.firstname.field", std::string(256, 'x'), 0},
        {"node.firstname.field", std::string(257, 'x'), -1},
        {"node.status.field", "status.online.value", 0},
        {"node.status.field", std::string("status.online.value", 20), -1},
        {"node.status.field", "status.offline.value", 0},
        {"node.status.field", "status.away.value", 0},
        {"node.status.field", "status.busy.value", 0},
        {"node.status.field", "status.busy", -1},
        {"node.status.field", "", -1},
        {"node.userid.field", "", 0},
    };
    for (const auto& c : cases) {
        const netxid n = named(c.name);
        EXPECT_EQ(deam_attribute_validate(n.raw, c.value.data(), c.value.size()), c.expected)
            << c.name << " of " << c.value.size() << " bytes";
        // The set must agree with the validation, and setting a name again must succeed while the
        // list is open, as the four accepted status values show.
        EXPECT_EQ(deam_attribute_set(c.name, c.value.data(), c.value.size()), c.expected);
    }
}

TEST_F(deam_host_test, SealingNeedsAValidStatus)
{
    deam_host* host = deam_host_current.load();
    ASSERT_EQ(deam_attribute_set("node.userid.field", "u", 1), 0);
    // Sealing returns 0 even when it does not take effect, so sealed is the value to check.
    EXPECT_EQ(deam_attributes_seal(), 0);
    EXPECT_EQ(host->sealed.load(), 0) << "no status: the list stays open";
    EXPECT_EQ(deam_attribute_set("node.status.field", "status.away.value", 17), 0) << "and still takes values";
    EXPECT_EQ(deam_attributes_seal(), 0);
    EXPECT_EQ(host->sealed.load(), 1);
    EXPECT_EQ(deam_attribute_set("node.avatar.field", "p", 1), -1) << "sealed";
    EXPECT_EQ(names(), (std::vector<std::string>{"node.userid.field", "node.status.field"}));
}

TEST_F(deam_host_test, ReplacementMovesTheAttributeToTheTailEvenWhenSealed)
{
    ASSERT_EQ(deam_attribute_set("node.userid.field", "u", 1), 0);
    ASSERT_EQ(deam_attribute_set("node.status.field", "status.online.value", 19), 0);
    ASSERT_EQ(deam_attribute_set("node.avatar.field", "pic", 3), 0);
    ASSERT_EQ(deam_attributes_seal(), 0);
    // The status leaves the middle for the tail here; the later avatar replacement brings back the
    // starting order, so the order is checked after both steps.
    replace("node.status.field", "status.busy.value", 17);
    EXPECT_EQ(names(), (std::vector<std::string>{"node.userid.field", "node.avatar.field", "node.status.field"}));
    EXPECT_EQ(value_of("node.status.field"), "status.busy.value");
    replace("node.avatar.field", "new", 3);
    EXPECT_EQ(names(), (std::vector<std::string>{"node.userid.field", "node.status.field", "node.avatar.field"}));
    EXPECT_EQ(value_of("node.avatar.field"), "new");
}

TEST_F(deam_host_test, ReplacementsTheRulesOrTheLengthRefuseChangeNothing)
{
    ASSERT_EQ(deam_attribute_set("node.status.field", "status.online.value", 19), 0);
    ASSERT_EQ(deam_attribute_set("node.avatar.field", "pic", 3), 0);
    // The status stands before the avatar, so a refused status that had been removed and added
    // again would show up as a changed order.
    const std::vector<std::string> before = names();
    replace("node.firstname.field", "Ada", 3);                // never in the store
    replace("node.status.field", "status.lost.value", 17);    // not a status
    replace("node.avatar.field", "abc", 4);                   // claims a byte it does not carry
    // Added to the head size, this length wraps round to one less than the head size, so a check
    // on that sum would pass.
    replace("node.avatar.field", "abc", UINT64_MAX);          // claims more than memory holds
    EXPECT_EQ(names(), before);
    EXPECT_EQ(value_of("node.status.field"), "status.online.value");
    EXPECT_EQ(value_of("node.avatar.field"), "pic");
    EXPECT_EQ(value_of("node.firstname.field"), "<none>");
}

} // namespace
