/*
 * Carries a session key from one node to another, encrypted with the receiver's RSA key. On the
 * sending side a key block is drawn, packed into a plaintext with the sender's identity and a
 * check value, and encrypted behind the sender's node group id. The receiving side decrypts the
 * record and tests the plaintext field by field before it releases the key. Both sides compute the
 * check value with the same function, from the sender's and receiver's group ids in that order.
 * Temporary plaintext is wiped after use, while the accepted key stays in the caller's view.
 */
#include "netcrypto/keyrecord.h"

#include <openssl/crypto.h>

#include <cstring>

#include "net/protocol_constants.h"
#include "netcrypto/crypto.h"
#include "netcrypto/wire.h"

namespace {

// Key length of a mode, 0 for an unknown mode.
size_t key_length_of(uint64_t mode)
{
    return mode == NETCRYPTO_KEY_MODE_16 ? 16 : mode == NETCRYPTO_KEY_MODE_32 ? 32 : 0;
}

// Mode and length must agree, since the length sizes a copy and the mode tells the receiver how
// many bytes follow: mode 16 with length 32 is rejected.
bool key_block_sound(const netstream_key_block* key)
{
    size_t len = key_length_of(key->key_mode);
    return len != 0 && key->key_length == len;
}

} // namespace

uint32_t netcrypto_key_mode_choose(uint32_t peer_hello_flags, uint8_t own_key_capability)
{
    // Both ends must support 32-byte keys. Peer flags 0x3 with own capability 0x1 give the 16-byte
    // mode.
    return (peer_hello_flags & NETCRYPTO_HELLO_FLAG_KEY32) && (own_key_capability & NETCRYPTO_CAP_KEY32)
               ? NETCRYPTO_KEY_MODE_32
               : NETCRYPTO_KEY_MODE_16;
}

int32_t netcrypto_key_block_draw(netstream_key_block* out, uint32_t mode)
{
    if (!out)
        return netresult_bad_argument;
    size_t len = key_length_of(mode);
    if (len == 0)
        return netresult_bad_argument;
    // Zeroes the whole block first, so the key bytes beyond a 16-byte key are defined.
    std::memset(out, 0, sizeof *out);
    if (netcrypto_random_key(out->key, len) != netresult_ok) {
        std::memset(out, 0, sizeof *out);
        return netresult_refused;
    }
    out->key_mode = mode;
    out->key_length = len;
    return netresult_ok;
}

// Derives a value that depends on both group ids and on who is sending. The sender's id is read
// backwards, so mix[0] combines sender byte 31 with receiver byte 0, and swapping the two
// arguments generally gives another digest. Callers must therefore pass sender first on both
// sides.
int32_t netcrypto_key_check(const uint8_t sender_ngid[32], const uint8_t receiver_ngid[32], uint8_t out[32])
{
    if (!sender_ngid || !receiver_ngid || !out)
        return netresult_bad_argument;
    uint8_t mix[32];
    for (int i = 0; i < 32; ++i)
        mix[i] = static_cast<uint8_t>(sender_ngid[31 - i] ^ receiver_ngid[i] ^ netproto_key_mask[i]);
    const netcrypto_chunk chunks[] = {{mix, sizeof mix},
                                      {netproto_key_salt_table.data(), netproto_key_salt_table.size()}};
    return netcrypto_sha256(out, chunks, 2) == netresult_ok ? netresult_ok : netresult_refused;
}

int32_t netcrypto_key_plaintext_build(const netcrypto_sender* self, const uint8_t peer_ngid[32],
                                      const netstream_key_block* key, uint8_t* out, size_t capacity,
                                      size_t* out_len)
{
    if (!self || !peer_ngid || !key || !out || !out_len)
        return netresult_bad_argument;
    *out_len = 0;
    // Must precede the size computation: key_length is used in the sum and as a copy length, and
    // this limits it to 16 or 32.
    if (!key_block_sound(key))
        return netresult_bad_argument;
    size_t total = NETCRYPTO_KEY_PLAINTEXT_HEAD + key->key_length;
    if (capacity < total)
        return netresult_bad_argument;
    // Offsets in the plaintext: version at 0, keyed endpoint id at 4, masked instance id at 36,
    // check value at 68, key mode at 100, then the key itself. netcrypto_key_plaintext_check reads
    // the same offsets, so the two must change together.
    netwire_put_be32(out, NETPROTO_KEY_VERSION);
    std::memcpy(out + 4, self->keyed_endpoint_id, 32);
    for (int i = 0; i < 32; ++i)
        out[36 + i] = static_cast<uint8_t>(self->instance_id[i] ^ netproto_identity_mask[i]);
    if (netcrypto_key_check(self->node_group_id, peer_ngid, out + 68) != netresult_ok) {
        // Wipes the full planned length, including parts not yet written, so no half-built
        // plaintext is left behind.
        OPENSSL_cleanse(out, total);
        return netresult_refused;
    }
    netwire_put_be32(out + 100, static_cast<uint32_t>(key->key_mode));
    std::memcpy(out + NETCRYPTO_KEY_PLAINTEXT_HEAD, key->key, key->key_length);
    *out_len = total;
    return netresult_ok;
}

int32_t netcrypto_key_record_build(EVP_PKEY* peer_key, const netcrypto_sender* self, const uint8_t peer_ngid[32],
                                   const netstream_key_block* key, uint8_t* out, size_t capacity, size_t* out_len)
{
    if (!peer_key || !self || !peer_ngid || !key || !out || !out_len)
        return netresult_bad_argument;
    *out_len = 0;
    if (capacity < NETPROTO_KEY_RECORD_SIZE)
        return netresult_bad_argument;
    // The record is zeroed before the first step that can refuse, so a refusal from here on leaves
    // no partial record.
    std::memset(out, 0, NETPROTO_KEY_RECORD_SIZE);
    if (!netcrypto_rsa_is_2048(peer_key))
        return netresult_refused;
    uint8_t plain[NETCRYPTO_KEY_PLAINTEXT_32];
    size_t plain_len = 0;
    int32_t r = netcrypto_key_plaintext_build(self, peer_ngid, key, plain, sizeof plain, &plain_len);
    // The status is passed on unchanged, so an unsound key block answers netresult_bad_argument
    // and not netresult_refused.
    if (r != netresult_ok)
        return r;
    // Goes in as the room available and comes back as the bytes written. The plaintext has to fit
    // one OAEP block (208 bytes for RSA-2048), because the record holds a single encrypted block.
    size_t sealed_len = NETPROTO_RSA_BYTES;
    r = netcrypto_rsa_encrypt(peer_key, out + 32, &sealed_len, plain, plain_len);
    // Wiped before the result is examined, so success and failure both leave no session key on the
    // stack.
    OPENSSL_cleanse(plain, sizeof plain);
    if (r != netresult_ok || sealed_len != NETPROTO_RSA_BYTES) {
        std::memset(out, 0, NETPROTO_KEY_RECORD_SIZE);
        return netresult_refused;
    }
    std::memcpy(out, self->node_group_id, 32);
    *out_len = NETPROTO_KEY_RECORD_SIZE;
    return netresult_ok;
}

// Tests an already decrypted plaintext. out is cleared at the start and filled only after the last
// test, so a refusal never exposes a key that was merely parsed.
int32_t netcrypto_key_plaintext_check(const netcrypto_receiver* self, netcrypto_variant_e variant,
                                      const netaddr4* source, const uint8_t sender_ngid[32], const uint8_t* plain,
                                      size_t plain_len, netcrypto_key_view* out)
{
    if (!self || !source || !sender_ngid || !plain || !out)
        return netresult_bad_argument;
    std::memset(out, 0, sizeof *out);
    if (variant != netcrypto_bound && variant != netcrypto_anonymous)
        return netresult_bad_argument;
    // Every field read below lies in the fixed head.
    if (plain_len < NETCRYPTO_KEY_PLAINTEXT_HEAD)
        return netresult_refused;
    uint32_t version = netwire_get_be32(plain);
    if (version < NETPROTO_KEY_VERSION || version > NETPROTO_KEY_VERSION_MAX)
        return netresult_refused;
    const uint8_t* keyed_id = plain + 4;
    if (std::memcmp(keyed_id, self->own_keyed_endpoint_id, 32) == 0)
        return netresult_no;
    uint32_t mode = netwire_get_be32(plain + 100);
    size_t key_len = key_length_of(mode);
    // Demands the exact length, not just enough bytes: a 16-byte mode followed by 32 key bytes is
    // refused. This also bounds the key copy at the end.
    if (key_len == 0 || plain_len != NETCRYPTO_KEY_PLAINTEXT_HEAD + key_len)
        return netresult_refused;

    uint8_t instance_id[32];
    for (int i = 0; i < 32; ++i)
        instance_id[i] = static_cast<uint8_t>(plain[36 + i] ^ netproto_identity_mask[i]);
    netxid endpoint_id;
    if (variant == netcrypto_bound) {
        if (netcrypto_match_endpoint_id(source, self->network_key, keyed_id, instance_id, &endpoint_id, nullptr) !=
            netresult_ok)
            return netresult_refused;
    } else {
        netaddr4 anonymous = netaddr4_anonymous();
        // The first call proves the keyed id against the anonymous endpoint; the second then
        // overwrites endpoint_id with one made for the real source. Reversing them would report
        // the anonymous id.
        if (netcrypto_match_endpoint_id(&anonymous, self->network_key, keyed_id, instance_id, &endpoint_id,
                                        nullptr) != netresult_ok ||
            netcrypto_endpoint_id(source, instance_id, nullptr, &endpoint_id, nullptr) != netresult_ok)
            return netresult_refused;
    }

    uint8_t check[32];
    // Ties the group id supplied with the record to the encrypted contents and to this receiver: a
    // different sender or receiver id changes the digest. The comparison takes the same time
    // wherever the bytes differ.
    if (netcrypto_key_check(sender_ngid, self->own_node_group_id, check) != netresult_ok ||
        CRYPTO_memcmp(check, plain + 68, 32) != 0)
        return netresult_refused;

    out->key.key_mode = mode;
    out->key.key_length = key_len;
    std::memcpy(out->key.key, plain + NETCRYPTO_KEY_PLAINTEXT_HEAD, key_len);
    out->endpoint_id = endpoint_id;
    netwire_set_id(&out->instance_id, instance_id);
    netwire_set_id(&out->node_group_id, sender_ngid);
    out->version = version;
    return netresult_ok;
}

int32_t netcrypto_key_record_accept(const netcrypto_receiver* self, EVP_PKEY* own_key, netcrypto_variant_e variant,
                                    const netaddr4* source, const uint8_t* record, size_t len,
                                    const uint8_t* expected_sender_ngid, netcrypto_key_view* out)
{
    if (!self || !own_key || !source || !record || !out)
        return netresult_bad_argument;
    // Cleared up front, so refusals that return before the plaintext check also leave an empty
    // view.
    std::memset(out, 0, sizeof *out);
    if (variant != netcrypto_bound && variant != netcrypto_anonymous)
        return netresult_bad_argument;
    if (len != NETPROTO_KEY_RECORD_SIZE)
        return netresult_refused;
    // A null expected id skips this test and accepts any sender group id at this point. Comparing
    // here avoids a private-key operation for a record from the wrong sender.
    if (expected_sender_ngid && std::memcmp(record, expected_sender_ngid, 32) != 0)
        return netresult_refused;
    if (!netcrypto_rsa_is_2048(own_key))
        return netresult_refused;
    uint8_t plain[NETPROTO_RSA_BYTES];
    size_t plain_len = sizeof plain;
    // plain_len enters as the buffer's capacity and returns as the decrypted length, which the
    // plaintext check then judges.
    int32_t r = netcrypto_rsa_decrypt(own_key, plain, &plain_len, record + 32, NETPROTO_RSA_BYTES);
    if (r == netresult_ok)
        r = netcrypto_key_plaintext_check(self, variant, source, record, plain, plain_len, out);
    else
        r = netresult_refused;
    // Reached after success and failure alike; an early return placed above it would leave the
    // decrypted key on the stack.
    OPENSSL_cleanse(plain, sizeof plain);
    return r;
}
