/*
 * Builds and checks the record in which a node presents its RSA public key together with an
 * identity block signed by the matching private key. Building packs the identity, signs it
 * straight into the output and places the DER key behind it. Checking runs the other way: it
 * parses the key carried in the record, recovers the identity with it, then ties that identity to
 * the source endpoint through the keyed endpoint id. No state is kept between calls, but a
 * successful check hands its caller an allocated key.
 */
#include "netcrypto/hello.h"

#include <cstring>

#include "netcrypto/crypto.h"
#include "netcrypto/wire.h"

namespace {




// Both fields must be zero: address 0 with port 5000 still counts as a real endpoint.
bool is_zero_endpoint(const netaddr4* a)
{
    return a->address == 0 && a->port == 0;
}

} // namespace

uint32_t netcrypto_hello_flags(uint8_t key_capability)
{
    // Masking keeps undefined capability bits out of the signed block: 0x7 gives 0x3.
    return key_capability & (NETCRYPTO_HELLO_FLAG_ADMIT | NETCRYPTO_HELLO_FLAG_KEY32);
}

int32_t netcrypto_identity_encode(const netcrypto_identity* id, uint8_t out[NETCRYPTO_IDENTITY_SIZE])
{
    if (!id || !out)
        return netresult_bad_argument;
    netwire_put_be32(out, id->version);
    std::memcpy(out + 4, id->keyed_endpoint_id, 32);
    // XOR with the same mask undoes itself, so decoding repeats this step; both loops must keep
    // the same mask and offset.
    for (int i = 0; i < 32; ++i)
        out[36 + i] = static_cast<uint8_t>(id->instance_id[i] ^ netproto_identity_mask[i]);
    netwire_put_be32(out + 68, id->flags);
    return netresult_ok;
}

int32_t netcrypto_identity_decode(const uint8_t* in, size_t len, netcrypto_identity* out)
{
    if (!in || !out)
        return netresult_bad_argument;
    if (len != NETCRYPTO_IDENTITY_SIZE)
        return netresult_refused;
    out->version = netwire_get_be32(in);
    std::memcpy(out->keyed_endpoint_id, in + 4, 32);
    for (int i = 0; i < 32; ++i)
        out->instance_id[i] = static_cast<uint8_t>(in[36 + i] ^ netproto_identity_mask[i]);
    out->flags = netwire_get_be32(in + 68);
    return netresult_ok;
}

int32_t netcrypto_hello_build(EVP_PKEY* key, const netcrypto_sender* self, uint8_t* out, size_t capacity,
                              size_t* out_len)
{
    if (!key || !self || !out || !out_len)
        return netresult_bad_argument;
    *out_len = 0;
    if (capacity < NETPROTO_HELLO_SIZE)
        return netresult_bad_argument;
    // Clearing waits until capacity is known to suffice; a later refusal then leaves zeros instead
    // of stale bytes.
    std::memset(out, 0, NETPROTO_HELLO_SIZE);
    // One signature block and one 270-byte key fill the record exactly; a
    // larger key would write its signature over the key and past the end.
    if (!netcrypto_rsa_is_2048(key))
        return netresult_refused;

    netcrypto_identity id{};
    id.version = NETPROTO_HELLO_VERSION;
    std::memcpy(id.keyed_endpoint_id, self->keyed_endpoint_id, 32);
    std::memcpy(id.instance_id, self->instance_id, 32);
    id.flags = netcrypto_hello_flags(self->key_capability);
    uint8_t block[NETCRYPTO_IDENTITY_SIZE];
    netcrypto_identity_encode(&id, block);

    size_t sig_len = 0;
    size_t der_len = 0;
    // Roomier than the 270 bytes expected, so a DER form of another length is caught by the
    // der_len test and not copied into the record.
    uint8_t der[512];
    if (netcrypto_rsa_sign_block(key, out + NETCRYPTO_HELLO_SIGNATURE_AT, NETPROTO_RSA_BYTES, &sig_len, block,
                                 sizeof block) != netresult_ok ||
        sig_len != NETPROTO_RSA_BYTES ||
        netcrypto_rsa_public_der(key, der, sizeof der, &der_len) != netresult_ok ||
        der_len != NETCRYPTO_HELLO_KEY_SIZE) {
        // The signature may already be in out when a later condition fails, so the whole record is
        // wiped again.
        std::memset(out, 0, NETPROTO_HELLO_SIZE);
        return netresult_refused;
    }
    std::memcpy(out, self->node_group_id, 32);
    std::memcpy(out + NETCRYPTO_HELLO_KEY_AT, der, der_len);
    *out_len = NETPROTO_HELLO_SIZE;
    return netresult_ok;
}

int32_t netcrypto_hello_verify(const netcrypto_receiver* self, netcrypto_variant_e variant, const netaddr4* source,
                               const uint8_t* body, size_t len, netcrypto_hello_view* out)
{
    if (!self || !source || !out || !body)
        return netresult_bad_argument;
    // Clears without freeing: a view that still holds a key must go through
    // netcrypto_hello_view_clear before it is reused here.
    std::memset(out, 0, sizeof *out);
    if (variant != netcrypto_bound && variant != netcrypto_anonymous)
        return netresult_bad_argument;
    if (len != NETPROTO_HELLO_SIZE)
        return netresult_refused;
    // Only addresses are compared, so the node's own address is dropped whatever the port. Doing
    // it here spares the RSA work.
    if (self->ignore_own_address && !is_zero_endpoint(source) && source->address == self->own_address.address)
        return netresult_no;

    // From here on this function owns key: each path must either free it or move it into out.
    EVP_PKEY* key = netcrypto_rsa_public_from_der(body + NETCRYPTO_HELLO_KEY_AT, NETCRYPTO_HELLO_KEY_SIZE);
    if (!key)
        return netresult_refused;

    uint8_t recovered[NETPROTO_RSA_BYTES];
    size_t recovered_len = 0;
    netcrypto_identity id{};
    int32_t result = netresult_refused;
    netxid endpoint_id;
    uint8_t tag[6] = {};
    // The order matters: recovery sets recovered_len, decoding refuses any length but 72, and only
    // then do version and flags hold meaningful values.
    if (netcrypto_rsa_recover_block(key, recovered, sizeof recovered, &recovered_len,
                                    body + NETCRYPTO_HELLO_SIGNATURE_AT, NETPROTO_RSA_BYTES) != netresult_ok ||
        netcrypto_identity_decode(recovered, recovered_len, &id) != netresult_ok ||
        id.version < NETPROTO_HELLO_VERSION || id.version > NETPROTO_HELLO_VERSION_MAX ||
        !(id.flags & NETCRYPTO_HELLO_FLAG_ADMIT)) {
        result = netresult_refused;
    } else if (std::memcmp(id.keyed_endpoint_id, self->own_keyed_endpoint_id, 32) == 0) {
        result = netresult_no;
    } else if (variant == netcrypto_bound) {
        result = netcrypto_match_endpoint_id(source, self->network_key, id.keyed_endpoint_id, id.instance_id,
                                             &endpoint_id, tag) == netresult_ok
                     ? netresult_ok
                     : netresult_refused;
    } else {
        netaddr4 anonymous = netaddr4_anonymous();
        netxid anonymous_id;
        // The tag comes from matching the anonymous endpoint, while endpoint_id is made separately
        // for the real source, so the two are not a pair in this form.
        result = netcrypto_match_endpoint_id(&anonymous, self->network_key, id.keyed_endpoint_id, id.instance_id,
                                             &anonymous_id, tag) == netresult_ok &&
                         netcrypto_endpoint_id(source, id.instance_id, nullptr, &endpoint_id, nullptr) == netresult_ok
                     ? netresult_ok
                     : netresult_refused;
    }

    if (result != netresult_ok) {
        netcrypto_rsa_free(&key);
        return result;
    }
    // Ownership passes to the caller here; nothing after this line can fail.
    out->public_key = key;
    netwire_set_id(&out->node_group_id, body);
    out->endpoint_id = endpoint_id;
    netwire_set_id(&out->instance_id, id.instance_id);
    std::memcpy(out->tag, tag, sizeof tag);
    out->version = id.version;
    out->flags = id.flags;
    return netresult_ok;
}

void netcrypto_hello_view_clear(netcrypto_hello_view* view)
{
    // Freeing also nulls the pointer, so clearing the same view twice is harmless.
    if (view)
        netcrypto_rsa_free(&view->public_key);
}
