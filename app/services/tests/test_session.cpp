// labels: threaded
#include <gtest/gtest.h>

#include <glib.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/netxid.h"
#include "services/session.h"

namespace {

// Cuts the text at the size of ZTRawName and fills the rest with zeros. Taking a std::string lets
// a test pass zero bytes inside the text.
ZTRawName raw(const std::string& bytes)
{
    ZTRawName r{};
    std::memcpy(r.data(), bytes.data(), std::min(bytes.size(), r.size()));
    return r;
}

ZTBuffer value(const std::string& bytes)
{
    return ZTBuffer(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Sends one field through parse_node_fields, with its name as a zero-padded fixed-size buffer. The
// value keeps its own length, so an empty value or one with zero bytes arrives as it is.
void set_field(ZTSession& s, const std::string& field, const std::string& bytes)
{
    parse_node_fields(s, raw(field).data(), value(bytes));
}

// Gives the ninth of the digest's sixteen bytes, worked out here independently of the session, for
// comparison with avatar_hash().
uint8_t md5_byte8(const std::string& text)
{
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
    return d[8];
}

TEST(ZTSession, FreshSessionDefaults)
{
    ZTRawName id = raw("node-id"), name = raw("Ann Lee");
    ZTSession s(id.data(), name.data());
    EXPECT_EQ(s.node_id(), id);
    EXPECT_EQ(s.name(), name);
    EXPECT_EQ(s.status(), "status.offline.value");
    EXPECT_EQ(s.gender(), "gender.none.value");
    EXPECT_EQ(s.birthday(), "birthday.invalid.value");
    EXPECT_EQ(s.direction(), 0);
    EXPECT_TRUE(s.avatar().payload.empty());
    EXPECT_EQ(s.display_suffix(), "");
    EXPECT_TRUE(s.fields().empty());
    // The constructor with only a name leaves the node id all zero.
    ZTSession local(name.data());
    EXPECT_EQ(local.node_id(), ZTRawName{});
}

TEST(ZTSession, NodeFieldsLandWhereTheyBelong)
{
    ZTSession s(raw("id").data(), raw("old").data());
    // The cases run in order on one session, so each starts from what the previous ones left.
    // "status.sleeping" follows a valid busy status and must fall back to offline, not keep busy.
    // The value "status.busy.value" with a trailing zero byte is 18 bytes instead of 17 and is
    // refused too, so the match covers the whole length. Directions combine as 1 for outgoing and
    // 2 for incoming, giving 3 for both; an empty value resets to 0.
    struct Case {
        std::string field, bytes;
        std::function<bool(const ZTSession&)> check;
    } cases[] = {
        {"node.userid.field", std::string(40, 'n'), [](const ZTSession& s) { return s.name() == raw(std::string(32, 'n')); }},
        {"node.userid.field", "abc", [](const ZTSession& s) { return s.name() == raw("abc"); }},
        {"node.status.field", "status.busy.value", [](const ZTSession& s) { return s.status() == "status.busy.value"; }},
        {"node.status.field", "status.sleeping", [](const ZTSession& s) { return s.status() == "status.offline.value"; }},
        {"node.status.field", std::string("status.busy.value\0", 18), [](const ZTSession& s) { return s.status() == "status.offline.value"; }},
        {"node.binder.direction.field", "direction.bidirectional.value", [](const ZTSession& s) { return s.direction() == 3; }},
        {"node.binder.direction.field", "direction.incoming.value", [](const ZTSession& s) { return s.direction() == 2; }},
        {"node.binder.direction.field", "direction.outgoing.value", [](const ZTSession& s) { return s.direction() == 1; }},
        {"node.binder.direction.field", "direction.none.value", [](const ZTSession& s) { return s.direction() == 0; }},
        {"node.binder.direction.field", "direction.incoming.value", [](const ZTSession& s) { return s.direction() == 2; }},
        {"node.binder.direction.field", "", [](const ZTSession& s) { return s.direction() == 0; }},
        {"node.gender.field", "gender.female.value", [](const ZTSession& s) { return s.gender() == "gender.female.value"; }},
        {"node.birthday.field", "1990-04-01", [](const ZTSession& s) { return s.birthday() == "1990-04-01"; }},
        {"node.avatar.field", "\x89PNG", [](const ZTSession& s) { return s.avatar().payload == value("\x89PNG").payload; }},
        {"node.colour.field", std::string("r\0g", 3), [](const ZTSession& s) {
             // The value of an unknown field keeps its inner zero byte, whereas a control byte in
             // a field's name becomes '?', as the "odd" case shows.
             return s.fields().at("node.colour.field") == std::string("r\0g", 3); }},
        {"node.colour.field", "blue", [](const ZTSession& s) { return s.fields().at("node.colour.field") == "blue"; }},
        {"odd\x01name", "v", [](const ZTSession& s) { return s.fields().at("odd?name") == "v"; }},
    };
    for (const Case& c : cases) {
        set_field(s, c.field, c.bytes);
        EXPECT_TRUE(c.check(s)) << c.field << " = " << c.bytes;
    }
    // The name's 3 bytes are followed by zeros.
    ZTRawName name = s.name();
    // The name was 32 times 'n' before it became "abc", so 29 zeros here prove that the old tail
    // was cleared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data()), 32), std::string("abc") + std::string(29, '\0'));
}

// A peer may send any number of field names: 64 are kept, later new names
// are counted, known ones still change.
TEST(ZTSession, UnknownFieldsAreBounded)
{
    ZTSession s(raw("id").data(), raw("peer").data());
    // f.0 to f.63 take the 64 places and f.64 to f.99 are refused, which leaves the counter at 36.
    for (int i = 0; i < 100; ++i)
        set_field(s, "f." + std::to_string(i), "x");
    EXPECT_EQ(s.fields().size(), ZTSession::max_fields);
    EXPECT_EQ(s.dropped_fields(), 100u - ZTSession::max_fields);
    // With the table full, a name that is already kept must still take a new value.
    set_field(s, "f.0", "changed");
    EXPECT_EQ(s.fields().at("f.0"), "changed");
    EXPECT_EQ(s.fields().count("f.99"), 0u);
}

TEST(ZTSession, DisplayNameAndInitials)
{
    // A first or last name, when present, replaces the user name in the display text. Initials
    // come from the first and last words, so "Ann Marie Lee" gives AL, and each is a whole UTF-8
    // character: the two-byte É stays in one piece. A newline in the user name shows as '?', while
    // an invalid byte or a zero byte in the other two becomes U+FFFD.
    struct Case {
        std::string name, first, last, display, initials;
    } cases[] = {
        {"A\nB", "", "", "A?B", "A"},
        {"Ann", "", "", "Ann", "A"},
        {"Ann Lee", "", "", "Ann Lee", "AL"},
        {"Ann Marie Lee", "", "", "Ann Marie Lee", "AL"},
        {" Ann", "", "", " Ann", "A"}, // an empty first word gives no letter, the last one does
        {"Ann ", "", "", "Ann ", "A"},
        {"", "", "", "", ""},
        {"user", "Ann", "Lee", "Ann Lee", "AL"},
        {"user", "Ann", "", "Ann", "A"},
        {"user", "", "Lee", "Lee", "L"},
        {"user", "\xc3\x89mile", "Zola", "\xc3\x89mile Zola", "\xc3\x89Z"},
        {"user", "Bad\xff", std::string("N\0l", 3), "Bad\xef\xbf\xbd N\xef\xbf\xbdl", "BN"},
    };
    for (const Case& c : cases) {
        ZTSession s(raw("id").data(), raw(c.name).data());
        // An empty column means that the field is never sent, not that it is sent with an empty
        // value.
        if (!c.first.empty())
            set_field(s, "node.firstname.field", c.first);
        if (!c.last.empty())
            set_field(s, "node.lastname.field", c.last);
        EXPECT_EQ(s.display_name(), c.display) << c.name;
        EXPECT_EQ(s.initials(), c.initials) << c.name;
        // The length is passed explicitly, so a zero byte inside the text would fail the check as
        // well.
        EXPECT_TRUE(g_utf8_validate(s.display_name().data(), s.display_name().size(), nullptr));
    }
}

TEST(ZTSession, AvatarHashIsByte8OfTheDescriptionsMd5)
{
    ZTSession plain(raw("id").data(), raw("Ann Lee").data());
    // The hashed text is user name, first name, last name, gender and birthday with nothing
    // between them. Here both names are missing, the default gender adds "none" and the invalid
    // birthday adds "-".
    EXPECT_EQ(plain.avatar_hash(), md5_byte8("Ann Leenone-"));

    ZTSession full(raw("id").data(), raw("user").data());
    set_field(full, "node.firstname.field", "Ann");
    set_field(full, "node.lastname.field", "Lee");
    set_field(full, "node.gender.field", "gender.male.value");
    set_field(full, "node.birthday.field", "1990-04-01");
    EXPECT_EQ(full.avatar_hash(), md5_byte8("userAnnLeemale1990-04-01"));
    // The hash has to follow the changed field; a result kept from the call above would fail here.
    set_field(full, "node.gender.field", "gender.female.value");
    EXPECT_EQ(full.avatar_hash(), md5_byte8("userAnnLeefemale1990-04-01"));
}

TEST(ZTSession, BroadcastChannelsAppend)
{
    ZTSession s(raw("id").data(), raw("peer").data());
    ZTRawName broadcast = raw("bnd.seq.00000000000000ff");
    // The same call is made twice on purpose: it adds to the list and numbers from 0 again, so two
    // calls with a count of 2 give indices 0, 1, 0, 1.
    s.set_broadcast_channels(2, broadcast.data());
    s.set_broadcast_channels(2, broadcast.data());
    auto channels = s.channels();
    ASSERT_EQ(channels.size(), 4u);
    const int index[] = {0, 1, 0, 1};
    for (size_t i = 0; i < 4; ++i) {
        netxid expect;
        netxid_format(&expect, "p2m.bnd.%08X.chnl", index[i]);
        // All 32 bytes are compared, so what follows the 21-character name has to match as well.
        EXPECT_EQ(std::memcmp(channels[i].channel_name, expect.raw, 32), 0) << i;
        EXPECT_EQ(std::memcmp(channels[i].broadcast_name, broadcast.data(), 32), 0);
        EXPECT_EQ(channels[i].flag, 0);
    }
    // Reading it as a C string works because the name is shorter than its 32 bytes and a zero
    // follows it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(channels[1].channel_name)), "p2m.bnd.00000001.chnl");
    s.clear_channels();
    EXPECT_TRUE(s.channels().empty());
    // 65 bytes are two 32-byte names and a one-byte flag, which leaves no room for padding.
    static_assert(sizeof(ZTSessionChannel) == 65 && sizeof(ZTPeerEndpoint) == 38);
}

// The centre writes while windows read; run under ThreadSanitizer.
TEST(ZTSession, WritersAndReadersAtOnce)
{
    ZTSession s(raw("id").data(), raw("peer").data());
    std::atomic<bool> stop{false};
    std::atomic<bool> reading{false};
    std::thread writer([&] {
        // The writes overlap the reads however late a loaded machine starts
        // the reader.
        while (!reading)
            std::this_thread::yield();
        for (int i = 0; i < 500; ++i) {
            set_field(s, "node.userid.field", "name " + std::to_string(i));
            set_field(s, "node.status.field", i % 2 ? "status.away.value" : "status.online.value");
            set_field(s, "node.firstname.field", std::to_string(i));
            s.set_broadcast_channels(1, raw("b").data());
            // Adds the endpoint inside the session's own edit call, so no separate read and write
            // back could lose one.
            s.edit_endpoints([](std::vector<ZTPeerEndpoint>& e) { e.push_back({}); });
        }
        stop = true;
    });
    size_t seen = 0;
    // stop can't be set before reading is, so this loop runs at least once.
    while (!stop) {
        reading = true;
        // Calls the getters while the writer changes the name, status and lists behind them, and
        // sums the results so that each one is used.
        seen += s.display_name().size() + s.initials().size() + s.avatar_hash() + s.status().size() +
                s.channels().size() + s.endpoints().size() + s.fields().size();
        // Copying reads the whole session at once and must also stand up to the writer. The name
        // starts with 'p' or 'n' throughout, so this adds a non-zero amount to seen.
        ZTSession copy(s);
        seen += copy.name()[0];
    }
    writer.join();
    EXPECT_GT(seen, 0u);
    // One endpoint for each of the writer's 500 rounds, checked after the join so that the last
    // one is in.
    EXPECT_EQ(s.endpoints().size(), 500u);
}

} // namespace
