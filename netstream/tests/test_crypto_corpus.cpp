// The seed corpora of the handshake fuzz targets hold valid records made
// for the fixed nodes of tests/crypto_fixture.h. These tests make sure the
// committed seeds still mean what their names say (valid_* seeds pass every
// check, the others are refused), so a change to the constants or the record
// code cannot quietly turn the seeds into noise.
//
// Regenerate the seeds with VELMORA_WRITE_CORPUS=1 set in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/endpoint.h"
#include "netcrypto/hello.h"
#include "netcrypto/keyrecord.h"
#include "tests/crypto_fixture.h"

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

// Reading and regenerating both resolve seeds through this path, so a rewritten seed lands where
// the next ordinary run looks for it.
fs::path corpus_dir(const char* target)
{
    return fs::path(VELMORA_SOURCE_DIR) / "fuzz" / "corpus" / target;
}

// Only the variable's presence counts: VELMORA_WRITE_CORPUS=0 or an empty value switches to
// writing as well.
bool writing() { return std::getenv("VELMORA_WRITE_CORPUS") != nullptr; }

// A file that cannot be opened yields an empty vector rather than an exception; seeds::get turns
// that into a test failure.
bytes read_seed(const char* target, const std::string& name)
{
    std::ifstream in(corpus_dir(target) / name, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncation matters when a seed gets shorter: without it the tail of the old file could survive,
// and the length is part of what many seeds test.
void write_seed(const char* target, const std::string& name, const bytes& b)
{
    fs::create_directories(corpus_dir(target));
    std::ofstream out(corpus_dir(target) / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The seeds of one target: made fresh when writing, read back otherwise.
struct seeds {
    const char* target;
    // When writing, the fresh bytes are returned, so the caller's checks also run on what was just
    // stored. Otherwise fresh serves only to tell whether an empty result is a missing file; its
    // contents are not compared with the seed, which lets callers build it from newly drawn keys.
    bytes get(const std::string& name, const bytes& fresh) const
    {
        if (writing()) {
            write_seed(target, name, fresh);
            return fresh;
        }
        bytes b = read_seed(target, name);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The caller therefore goes on with the empty vector and must check the
        // size before it takes offsets into it.
        EXPECT_FALSE(b.empty() && !fresh.empty()) << "missing seed " << target << "/" << name;
        return b;
    }
};

bytes id_of(const netaddr4& a)
{
    bytes b(32);
    crypto_fixture::node_group_id(a, b.data());
    return b;
}

bytes cat(const bytes& a, const bytes& b)
{
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Compares the pointer, not the PEM text: pass the fixture's own constant, since any other pointer
// selects the sender's key. Both keys are loaded on the first call and shared by all tests here,
// so callers must not free them.
EVP_PKEY* key(const char* pem)
{
    static EVP_PKEY* receiver = crypto_fixture::load_pem(crypto_fixture::receiver_key_pem);
    static EVP_PKEY* sender = crypto_fixture::load_pem(crypto_fixture::sender_key_pem);
    return pem == crypto_fixture::receiver_key_pem ? receiver : sender;
}

} // namespace

TEST(crypto_corpus, announce_seeds)
{
    seeds s{"fuzz_announce"};
    netaddr4 from = crypto_fixture::sender_address();
    bytes own = id_of(crypto_fixture::receiver_address());
    bytes record(6);
    netaddr4 other = netaddr4_make(192, 168, 40, 7, 60149);
    netaddr4_record(&other, record.data());
    bytes valid = id_of(from);

    // In own_announce the id does not belong to the address it is checked against, yet the answer
    // is "no" and not "refused": recognising one's own id takes precedence over the source check.
    // short_31 and long_33 keep the right bytes and miss the 32-byte length by one on either side.
    struct {
        const char* name;
        bytes fresh;
        int32_t expect;
    } cases[] = {
        {"valid_announce", id_of(from), netresult_ok},
        {"own_announce", own, netresult_no},
        {"other_source_id", id_of(other), netresult_refused},
        {"zeros_32", bytes(32, 0), netresult_refused},
        {"short_31", bytes(valid.begin(), valid.end() - 1), netresult_refused},
        {"long_33", cat(id_of(from), bytes(1, 0)), netresult_refused},
    };
    for (const auto& c : cases) {
        bytes b = s.get(c.name, c.fresh);
        EXPECT_EQ(netcrypto_announce_verify(&from, b.data(), b.size(), own.data()), c.expect) << c.name;
    }
    // 38 bytes: the source record, then the announce.
    bytes sourced = s.get("valid_sourced_38", cat(record, id_of(other)));
    // Fatal, because a missing seed comes back empty and the next line reads 32 bytes from offset
    // 6 (6 + 32 = 38).
    ASSERT_EQ(sourced.size(), 38u);
    EXPECT_EQ(netcrypto_announce_verify(&other, sourced.data() + 6, 32, own.data()), netresult_ok);
}

TEST(crypto_corpus, hello_seeds)
{
    seeds s{"fuzz_hello"};
    netcrypto_receiver receiver = crypto_fixture::receiver();
    netaddr4 from = crypto_fixture::sender_address();
    // Builds a full signed hello for either variant. The sender's key signs it in both cases, so
    // the variant handed to the verifier has to match the one used here.
    auto make = [](netcrypto_variant_e v) {
        netcrypto_sender sender = crypto_fixture::sender(v);
        bytes b(NETPROTO_HELLO_SIZE);
        size_t len = 0;
        EXPECT_EQ(netcrypto_hello_build(key(crypto_fixture::sender_key_pem), &sender, b.data(), b.size(), &len), 0);
        return b;
    };
    // The block holds two 32-bit numbers and two 32-byte ids, 4 + 4 + 32 + 32 = 72 bytes. It
    // carries no signature, so it cannot go through the hello verifier below.
    auto identity = [](uint32_t version, uint32_t flags) {
        netcrypto_sender sender = crypto_fixture::sender(netcrypto_bound);
        netcrypto_identity id{};
        id.version = version;
        id.flags = flags;
        std::memcpy(id.keyed_endpoint_id, sender.keyed_endpoint_id, 32);
        std::memcpy(id.instance_id, sender.instance_id, 32);
        bytes b(72);
        netcrypto_identity_encode(&id, b.data());
        return b;
    };
    bytes bound = make(netcrypto_bound);
    bytes bad_der = bound;
    // Changes one byte at offset 288, where the last 270 bytes of the 558-byte hello begin.
    // dispatch_seeds compares that same stretch to tell two keys apart.
    bad_der[288] = 0x31;

    struct {
        const char* name;
        bytes fresh;
        netcrypto_variant_e variant;
        int32_t expect;
    } cases[] = {
        {"valid_bound_hello", bound, netcrypto_bound, netresult_ok},
        {"valid_anonymous_hello", make(netcrypto_anonymous), netcrypto_anonymous, netresult_ok},
        {"hello_557", bytes(bound.begin(), bound.end() - 1), netcrypto_bound, netresult_refused},
        {"hello_bad_der", bad_der, netcrypto_bound, netresult_refused},
        {"zeros_558", bytes(NETPROTO_HELLO_SIZE, 0), netcrypto_bound, netresult_refused},
    };
    for (const auto& c : cases) {
        bytes b = s.get(c.name, c.fresh);
        netcrypto_hello_view view;
        EXPECT_EQ(netcrypto_hello_verify(&receiver, c.variant, &from, b.data(), b.size(), &view), c.expect) << c.name;
        // Runs after refused hellos too, so the verifier has to leave the view fit for clearing
        // whatever it answers.
        netcrypto_hello_view_clear(&view);
    }
    // 72-byte identity blocks, which the target signs into a hello itself.
    EXPECT_EQ(s.get("valid_identity_72", identity(32, 3)).size(), 72u);
    // Only the size is checked for these blocks; nothing here judges version or flags. This seed
    // differs from the valid one in both (48 and 1 against 32 and 3), while the next keeps the
    // version and drops only the lowest flag bit (3 to 2).
    EXPECT_EQ(s.get("identity_version_48", identity(48, 1)).size(), 72u);
    EXPECT_EQ(s.get("identity_no_admit_flag", identity(32, 2)).size(), 72u);
}

TEST(crypto_corpus, key_record_seeds)
{
    seeds s{"fuzz_keyrecord"};
    netcrypto_receiver receiver = crypto_fixture::receiver();
    netaddr4 from = crypto_fixture::sender_address();
    bytes sender_ngid = id_of(from);
    // One key block per mode, drawn anew in each run. The committed records hold the keys of the
    // run that wrote them, and they still pass because the checks below do not compare them with
    // these.
    netstream_key_block k16, k32;
    ASSERT_EQ(netcrypto_key_block_draw(&k16, NETCRYPTO_KEY_MODE_16), 0);
    ASSERT_EQ(netcrypto_key_block_draw(&k32, NETCRYPTO_KEY_MODE_32), 0);
    // Made with the receiver's key and naming the receiver's node group id, the same pair that the
    // accept call below works with.
    auto record = [&](netcrypto_variant_e v, const netstream_key_block& k) {
        netcrypto_sender sender = crypto_fixture::sender(v);
        bytes b(NETPROTO_KEY_RECORD_SIZE);
        size_t len = 0;
        EXPECT_EQ(netcrypto_key_record_build(key(crypto_fixture::receiver_key_pem), &sender, receiver.own_node_group_id,
                                             &k, b.data(), b.size(), &len),
                  0);
        return b;
    };
    auto plaintext = [&](const netstream_key_block& k) {
        netcrypto_sender sender = crypto_fixture::sender(netcrypto_bound);
        bytes b(136);
        size_t len = 0;
        EXPECT_EQ(netcrypto_key_plaintext_build(&sender, receiver.own_node_group_id, &k, b.data(), b.size(), &len), 0);
        // The buffer fits the longer form, 136 bytes. The 16-byte mode fills only 120, and without
        // the cut its seed would carry 16 stray zeros and the wrong length.
        b.resize(len);
        return b;
    };
    bytes mode2_short = plaintext(k16);
    // Alters the mode but not the length: the seed claims mode 2 while it still has the 120 bytes
    // of the short form, and the check must refuse that mismatch.
    mode2_short[103] = 2;

    struct {
        const char* name;
        bytes fresh;
        netcrypto_variant_e variant;
        bool is_record;
        int32_t expect;
    } cases[] = {
        {"valid_bound_record_16", record(netcrypto_bound, k16), netcrypto_bound, true, netresult_ok},
        {"valid_bound_record_32", record(netcrypto_bound, k32), netcrypto_bound, true, netresult_ok},
        {"valid_anonymous_record_32", record(netcrypto_anonymous, k32), netcrypto_anonymous, true, netresult_ok},
        {"valid_plaintext_120", plaintext(k16), netcrypto_bound, false, netresult_ok},
        {"valid_plaintext_136", plaintext(k32), netcrypto_bound, false, netresult_ok},
        {"plaintext_mode2_120", mode2_short, netcrypto_bound, false, netresult_refused},
        {"record_287", bytes(287, 0x5A), netcrypto_bound, true, netresult_refused},
        {"zeros_288", bytes(288, 0), netcrypto_bound, true, netresult_refused},
    };
    for (const auto& c : cases) {
        bytes b = s.get(c.name, c.fresh);
        netcrypto_key_view view;
        // Whole records go through accept, which needs the receiver's key. Plaintexts enter at the
        // later check, which takes no key but has to be told the sender's node group id.
        int32_t r = c.is_record
                        ? netcrypto_key_record_accept(&receiver, key(crypto_fixture::receiver_key_pem), c.variant, &from,
                                                      b.data(), b.size(), nullptr, &view)
                        : netcrypto_key_plaintext_check(&receiver, c.variant, &from, sender_ngid.data(), b.data(),
                                                        b.size(), &view);
        EXPECT_EQ(r, c.expect) << c.name;
    }
}

// The receive pipeline's seeds (group mode, byte 0 zero, then records of
// [source 2: the fixed sender][length, 2 bytes little-endian][bytes]): the
// sender's hello, then twice a hello that claims the sender's identity but
// is signed with another key, so that the pinned key refuses it.
TEST(crypto_corpus, dispatch_seeds)
{
    seeds s{"fuzz_dispatch"};
    netcrypto_receiver receiver = crypto_fixture::receiver();
    netaddr4 from = crypto_fixture::sender_address();
    // The identity is the sender's whichever key is passed; only the signing key varies.
    auto hello = [](const char* pem) {
        netcrypto_sender sender = crypto_fixture::sender(netcrypto_bound);
        bytes b(NETPROTO_HELLO_SIZE);
        size_t len = 0;
        EXPECT_EQ(netcrypto_hello_build(key(pem), &sender, b.data(), b.size(), &len), 0);
        return b;
    };
    // For a 558-byte hello (0x022E) the prefix is 02 2E 02: the source, then the low and the high
    // length byte. Two bytes limit a record to 65535.
    auto from_sender = [](const bytes& record) {
        bytes b{2, static_cast<uint8_t>(record.size()), static_cast<uint8_t>(record.size() >> 8)};
        return cat(b, record);
    };
    const bytes own = hello(crypto_fixture::sender_key_pem);
    const bytes other = hello(crypto_fixture::receiver_key_pem);
    // The order carries the meaning: the genuine hello must come first so that its key is the one
    // pinned before the other key appears.
    const bytes fresh = cat(cat(cat(bytes{0}, from_sender(own)), from_sender(other)), from_sender(other));
    const bytes seed = s.get("group_hello_then_its_id_with_another_key", fresh);
    // With 558-byte hellos this is 1 + 3 * 561 = 1684. The first hello starts at offset 4 and the
    // second at 4 + 558 + 3 = 565, the offsets used below.
    ASSERT_EQ(seed.size(), 1 + 3 * (3 + NETPROTO_HELLO_SIZE));
    netcrypto_hello_view first{}, second{};
    ASSERT_EQ(netcrypto_hello_verify(&receiver, netcrypto_bound, &from, seed.data() + 4, NETPROTO_HELLO_SIZE, &first),
              netresult_ok);
    // The second hello is valid when judged alone, since no pinned key is passed here. Its refusal
    // in the pipeline can then come only from the pin, not from a broken signature.
    ASSERT_EQ(netcrypto_hello_verify(&receiver, netcrypto_bound, &from, seed.data() + 4 + 3 + NETPROTO_HELLO_SIZE,
                                     NETPROTO_HELLO_SIZE, &second),
              netresult_ok);
    EXPECT_EQ(netxid_compare(first.instance_id.raw, second.instance_id.raw), 0) << "one identity";
    // Compares the last 270 bytes of both hellos, 558 - 288. If they were equal, the seed would
    // merely repeat a hello and never reach the changed-key case.
    EXPECT_NE(std::memcmp(seed.data() + 4 + 288, seed.data() + 4 + 3 + NETPROTO_HELLO_SIZE + 288, 270), 0)
        << "two keys";
    netcrypto_hello_view_clear(&first);
    netcrypto_hello_view_clear(&second);
}
