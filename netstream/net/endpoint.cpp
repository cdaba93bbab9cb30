/*
 * Derives the 32-byte identifiers of a UDP endpoint and checks the ones received from peers. The
 * endpoint id is laid out in one place, build_endpoint_id, used both when making an id with a
 * drawn tag and when matching a keyed id against the whole tag table, so the two sides hash the
 * same bytes. The node group id hashes the address with fixed data and is recomputed from the
 * source address to verify an announce. The only state kept between calls is the atomic tag
 * counter.
 */
#include "net/endpoint.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "net/protocol_constants.h"
#include "netcrypto/crypto.h"
#include "netcrypto/wire.h"

namespace {

// The tag index is an ever-growing counter whose low five bits are the index:
// one atomic add per draw gives "read, then advance, 31 wrapping to 0".
std::atomic<uint32_t>& tag_counter()
{
    // Seeded once, at the first draw or set, whichever comes first; C++ makes that first
    // initialisation safe across threads.
    static std::atomic<uint32_t> counter{[] {
        uint8_t seed = 0;
        // A failing RAND_bytes only fixes the starting index at 0. Ids still match, because the
        // receiver tries the whole table.
        if (RAND_bytes(&seed, 1) != 1)
            seed = 0;
        return static_cast<uint32_t>(seed & 31u);
    }()};
    return counter;
}


// Checks nothing itself: callers pass valid pointers and a tag from the table. The parts fill out
// completely, 6 + 6 + 4 + 16 bytes.
void build_endpoint_id(const netaddr4* addr, const uint8_t instance_id[32], const uint8_t tag[6], uint8_t out[32])
{
    netaddr4_record(addr, out);
    std::memcpy(out + 6, tag, NETPROTO_TAG_SIZE);
    netwire_put_be32(out + 12, NETPROTO_ENDPOINT_CONSTANT);
    for (int i = 0; i < 16; ++i)
        out[16 + i] = static_cast<uint8_t>(instance_id[i] ^ instance_id[16 + i]);
}

int32_t keyed_hash(const uint8_t endpoint_id[32], const uint8_t network_key[32], uint8_t digest[32])
{
    const netcrypto_chunk chunks[] = {{endpoint_id, 32}, {network_key, 32}};
    return netcrypto_sha256(digest, chunks, 2);
}


} // namespace

netaddr4 netaddr4_make(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port)
{
    netaddr4 out{};
    const uint8_t bytes[4] = {a, b, c, d};
    // Shifting gives network order on any host: port 8080 (0x1F90) becomes the bytes 0x1F, 0x90.
    const uint8_t port_bytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    std::memcpy(&out.address, bytes, 4);
    std::memcpy(&out.port, port_bytes, 2);
    return out;
}

netaddr4 netaddr4_anonymous()
{
    return netaddr4{NETPROTO_ANONYMOUS_ADDRESS, NETPROTO_ANONYMOUS_PORT};
}

void netaddr4_record(const netaddr4* addr, uint8_t record[6])
{
    if (!addr || !record)
        return;
    std::memcpy(record, &addr->address, 4);
    std::memcpy(record + 4, &addr->port, 2);
}

uint32_t netcrypto_tag_index_draw()
{
    // The counter may overflow freely: 2^32 is a multiple of 32, so index 0 still follows 31.
    // Relaxed order suffices because no other data is published through the counter.
    return tag_counter().fetch_add(1, std::memory_order_relaxed) & 31u;
}

void netcrypto_tag_index_set(uint32_t value)
{
    tag_counter().store(value & 31u, std::memory_order_relaxed);
}

int32_t netcrypto_endpoint_id_raw(const netaddr4* addr, const uint8_t instance_id[32], uint32_t tag,
                                  uint8_t out[32])
{
    if (!addr || !instance_id || !out || tag >= NETPROTO_TAG_COUNT)
        return netresult_bad_argument;
    build_endpoint_id(addr, instance_id, netproto_endpoint_tags[tag], out);
    return netresult_ok;
}

int32_t netcrypto_endpoint_id(const netaddr4* addr, const uint8_t instance_id[32], const uint8_t network_key[32],
                              netxid* endpoint_id, netxid* keyed_endpoint_id)
{
    if (!addr || !instance_id || !endpoint_id || (keyed_endpoint_id && !network_key))
        return netresult_bad_argument;
    uint8_t raw[32];
    build_endpoint_id(addr, instance_id, netproto_endpoint_tags[netcrypto_tag_index_draw()], raw);
    netwire_set_id(endpoint_id, raw);
    if (!keyed_endpoint_id)
        return netresult_ok;
    uint8_t digest[32];
    // The hash runs over the raw bytes, not the normalised id, just as netcrypto_match_endpoint_id
    // does; both must change together.
    if (keyed_hash(raw, network_key, digest) != netresult_ok)
        return netresult_refused;
    netwire_set_id(keyed_endpoint_id, digest);
    return netresult_ok;
}

int32_t netcrypto_match_endpoint_id(const netaddr4* addr, const uint8_t network_key[32], const uint8_t keyed_id[32],
                                    const uint8_t instance_id[32], netxid* endpoint_id, uint8_t tag_out[6])
{
    if (!addr || !network_key || !keyed_id || !instance_id || !endpoint_id)
        return netresult_bad_argument;
    uint8_t raw[32];
    uint8_t digest[32];
    for (size_t t = 0; t < NETPROTO_TAG_COUNT; ++t) {
        build_endpoint_id(addr, instance_id, netproto_endpoint_tags[t], raw);
        // Written before the comparison, so after a refusal it holds the last tag tried. Read it
        // only on netresult_ok.
        if (tag_out)
            std::memcpy(tag_out, netproto_endpoint_tags[t], NETPROTO_TAG_SIZE);
        if (keyed_hash(raw, network_key, digest) != netresult_ok)
            return netresult_refused;
        if (std::memcmp(digest, keyed_id, 32) == 0) {
            netwire_set_id(endpoint_id, raw);
            return netresult_ok;
        }
    }
    return netresult_refused;
}

int32_t netcrypto_node_group_id(const netaddr4* addr, netxid* out)
{
    if (!addr || !out)
        return netresult_bad_argument;
    // Address (6), salt (6) and constant (4) fill all 16 bytes, so no unset byte enters the hash.
    uint8_t record[16];
    netaddr4_record(addr, record);
    std::memcpy(record + 6, netproto_group_salt, NETPROTO_TAG_SIZE);
    netwire_put_be32(record + 12, NETPROTO_ENDPOINT_CONSTANT);
    const netcrypto_chunk chunks[] = {
        {record, sizeof record},
        {netproto_group_constant, sizeof netproto_group_constant},
        {netproto_group_salt_table.data(), netproto_group_salt_table.size()},
    };
    uint8_t digest[32];
    if (netcrypto_sha256(digest, chunks, 3) != netresult_ok)
        return netresult_refused;
    netwire_set_id(out, digest);
    return netresult_ok;
}

int32_t netcrypto_announce_classify(const uint8_t* body, size_t len, const uint8_t own_node_group_id[32])
{
    if (!body)
        return netresult_bad_argument;
    if (len != NETPROTO_ANNOUNCE_SIZE)
        return netresult_refused;
    // Must follow the length check, since it reads NETPROTO_ANNOUNCE_SIZE bytes of body.
    if (own_node_group_id && std::memcmp(body, own_node_group_id, NETPROTO_ANNOUNCE_SIZE) == 0)
        return netresult_no;
    return netresult_ok;
}

int32_t netcrypto_announce_verify(const netaddr4* source, const uint8_t* body, size_t len,
                                  const uint8_t own_node_group_id[32])
{
    if (!source)
        return netresult_bad_argument;
    // Going first, this guarantees the length that the final memcmp reads, and spares the SHA-256
    // for the node's own announce.
    int32_t r = netcrypto_announce_classify(body, len, own_node_group_id);
    if (r != netresult_ok)
        return r;
    netxid expected;
    if (netcrypto_node_group_id(source, &expected) != netresult_ok)
        return netresult_refused;
    return std::memcmp(expected.raw, body, NETPROTO_ANNOUNCE_SIZE) == 0 ? netresult_ok : netresult_refused;
}
