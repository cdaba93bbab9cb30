// Cost of the handshake's cryptography.
//
// - RSA work per admission: building and checking one hello (sign, recover)
//   and one key record (OAEP encrypt, decrypt), next to the bare OpenSSL
//   operation each one stands on (reference_*), so the record layer's own
//   overhead shows.
// - Refusing forged hellos: items/s is how many forged hellos of each kind one
//   core turns away. The verifier refuses by length, own address and DER shape
//   before any RSA work; a well-formed forgery costs one public-key operation,
//   plus the 32-tag endpoint match when only the network key is wrong.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "net/endpoint.h"
#include "netcrypto/crypto.h"
#include "netcrypto/hello.h"
#include "netcrypto/keyrecord.h"
#include "tests/crypto_fixture.h"

namespace {

// Holds the keys, addresses, one genuine hello and one genuine key record that the rows in this
// program work from. The rows share a single instance, so a row that needs a changed hello,
// receiver or source must change a copy, or it would alter the input of rows that run after it.
struct nodes {
    EVP_PKEY* sender_key = crypto_fixture::load_pem(crypto_fixture::sender_key_pem);
    EVP_PKEY* receiver_key = crypto_fixture::load_pem(crypto_fixture::receiver_key_pem);
    netcrypto_sender sender = crypto_fixture::sender(netcrypto_bound);
    netcrypto_receiver receiver = crypto_fixture::receiver();
    netaddr4 source = crypto_fixture::sender_address();
    uint8_t hello[NETPROTO_HELLO_SIZE] = {};
    uint8_t record[NETPROTO_KEY_RECORD_SIZE] = {};
    netstream_key_block key{};
    nodes()
    {
        // The member initialisers have already run here, so the PEM keys and both parties are
        // ready. The key has to be drawn before the record is built, since the record carries it.
        // The record is built with the receiver's key and names the receiver's own node group,
        // matching what BM_key_record_accept later opens it with.
        size_t len = 0;
        netcrypto_key_block_draw(&key, NETCRYPTO_KEY_MODE_32);
        netcrypto_hello_build(sender_key, &sender, hello, sizeof hello, &len);
        netcrypto_key_record_build(receiver_key, &sender, receiver.own_node_group_id, &key, record, sizeof record, &len);
    }
};

nodes& fixture()
{
    // Built on the first call. Each row that uses it calls fixture() ahead of its timed loop, so
    // loading the keys and the first RSA operations stay out of the timings.
    static nodes n;
    return n;
}

// ---- RSA work per admission ------------------------------------------------------

void BM_hello_build(benchmark::State& state)
{
    nodes& n = fixture();
    uint8_t out[NETPROTO_HELLO_SIZE];
    size_t len = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(netcrypto_hello_build(n.sender_key, &n.sender, out, sizeof out, &len));
}
BENCHMARK(BM_hello_build);

// Checks the fixture's one hello over and over. Clearing the view is part of the loop, so its cost
// is in the row. A refusal marks the row as an error, because the time of a refused hello would
// say nothing about an accepted one.
void BM_hello_verify(benchmark::State& state)
{
    nodes& n = fixture();
    netcrypto_hello_view view;
    for (auto _ : state) {
        if (netcrypto_hello_verify(&n.receiver, netcrypto_bound, &n.source, n.hello, sizeof n.hello, &view) != 0)
            state.SkipWithError("hello refused");
        netcrypto_hello_view_clear(&view);
    }
}
BENCHMARK(BM_hello_verify);

// Builds into a local buffer, which leaves the fixture's record as it was for the accept and
// decrypt rows.
void BM_key_record_build(benchmark::State& state)
{
    nodes& n = fixture();
    uint8_t out[NETPROTO_KEY_RECORD_SIZE];
    size_t len = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(netcrypto_key_record_build(n.receiver_key, &n.sender, n.receiver.own_node_group_id,
                                                            &n.key, out, sizeof out, &len));
}
BENCHMARK(BM_key_record_build);

// Opens the same record on each iteration, so the row relies on a record being acceptable more
// than once.
void BM_key_record_accept(benchmark::State& state)
{
    nodes& n = fixture();
    netcrypto_key_view view;
    for (auto _ : state)
        if (netcrypto_key_record_accept(&n.receiver, n.receiver_key, netcrypto_bound, &n.source, n.record,
                                        sizeof n.record, nullptr, &view) != 0)
            state.SkipWithError("key record refused");
}
BENCHMARK(BM_key_record_accept);

// One admission's RSA work: a hello signed and checked, a key record sealed
// (to the peer's public key as a checked hello hands it over) and opened.
void BM_admission_total(benchmark::State& state)
{
    nodes& n = fixture();
    uint8_t der[300];
    size_t der_len = 0;
    // The public key makes its round trip through DER once, outside the loop, so the row times
    // sealing to a public-only key but not the parsing of it.
    netcrypto_rsa_public_der(n.receiver_key, der, sizeof der, &der_len);
    EVP_PKEY* peer_public = netcrypto_rsa_public_from_der(der, der_len);
    uint8_t hello[NETPROTO_HELLO_SIZE], record[NETPROTO_KEY_RECORD_SIZE];
    size_t len = 0;
    netcrypto_hello_view view;
    netcrypto_key_view key_view;
    for (auto _ : state) {
        netcrypto_hello_build(n.sender_key, &n.sender, hello, sizeof hello, &len);
        if (netcrypto_hello_verify(&n.receiver, netcrypto_bound, &n.source, hello, sizeof hello, &view) != 0)
            state.SkipWithError("hello refused");
        // The view is cleared before the next iteration's verify fills it again.
        netcrypto_hello_view_clear(&view);
        netcrypto_key_record_build(peer_public, &n.sender, n.receiver.own_node_group_id, &n.key, record,
                                   sizeof record, &len);
        if (netcrypto_key_record_accept(&n.receiver, n.receiver_key, netcrypto_bound, &n.source, record, sizeof record,
                                        nullptr, &key_view) != 0)
            state.SkipWithError("key record refused");
    }
    // This key was made by the row itself, so the row frees it; the fixture's keys stay loaded for
    // the other rows.
    netcrypto_rsa_free(&peer_public);
}
BENCHMARK(BM_admission_total);

// ---- The bare OpenSSL operations, for reference ------------------------------------

void BM_reference_rsa_sign_raw(benchmark::State& state)
{
    nodes& n = fixture();
    // The input is 72 bytes, the size of an encoded identity block, so the padding and the
    // private-key operation match those of a hello's signature.
    uint8_t in[72] = {1}, sig[256];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(n.sender_key, nullptr);
        // The length is both input and output: it gives the buffer's capacity and comes back as
        // the signature's size, so it is set again for each call.
        size_t sig_len = sizeof sig;
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, sig, &sig_len, in, sizeof in));
        EVP_PKEY_CTX_free(ctx);
    }
}
BENCHMARK(BM_reference_rsa_sign_raw);

void BM_reference_rsa_public_recover(benchmark::State& state)
{
    nodes& n = fixture();
    uint8_t out[256];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(n.sender_key, nullptr);
        size_t out_len = sizeof out;
        EVP_PKEY_verify_recover_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        // The signature fills bytes 32 to 287 of the hello (32 + 256 = 288). Recovery uses only
        // the public half of the sender's key.
        benchmark::DoNotOptimize(EVP_PKEY_verify_recover(ctx, out, &out_len, n.hello + 32, 256));
        EVP_PKEY_CTX_free(ctx);
    }
}
BENCHMARK(BM_reference_rsa_public_recover);

void BM_reference_rsa_oaep_decrypt(benchmark::State& state)
{
    nodes& n = fixture();
    uint8_t out[256];
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(n.receiver_key, nullptr);
        size_t out_len = sizeof out;
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        // The sealed block is 256 bytes starting at byte 32 of the record, and opening it takes
        // the receiver's private key.
        benchmark::DoNotOptimize(EVP_PKEY_decrypt(ctx, out, &out_len, n.record + 32, 256));
        EVP_PKEY_CTX_free(ctx);
    }
}
BENCHMARK(BM_reference_rsa_oaep_decrypt);

// ---- Forged hellos refused per second ------------------------------------------------

enum forgery { wrong_length, own_address, garbage_key, bad_signature, bad_version, wrong_network_key };

// Prepares one forgery before the loop and then times only its refusal. Each kind spoils one thing
// in copies of the genuine hello, the receiver or the source address, so the kinds differ in how
// far the verifier gets.
void BM_forged_hello_refused(benchmark::State& state)
{
    nodes& n = fixture();
    auto kind = static_cast<forgery>(state.range(0));
    std::vector<uint8_t> hello(n.hello, n.hello + sizeof n.hello);
    netcrypto_receiver receiver = n.receiver;
    netaddr4 source = n.source;
    switch (kind) {
    case wrong_length: hello.pop_back(); break;
    case own_address: source = crypto_fixture::receiver_address(); break;
    // Bytes 288 to 557 hold the sender's public key, straight after the signature. A DER sequence
    // starts with 0x30, so a run of 0x41 fails on its first byte.
    case garbage_key: std::memset(hello.data() + 288, 0x41, 270); break;
    // Byte 100 lies inside the signature (32 to 287), so the length and the public key stay well
    // formed and the RSA operation has to run.
    case bad_signature: hello[100] ^= 1; break;
    case bad_version: {
        netcrypto_identity id{};
        id.version = 48;
        id.flags = 1;
        uint8_t block[72];
        netcrypto_identity_encode(&id, block);
        size_t len = 0;
        // Signs the altered identity with the sender's real key, over the old signature. Recovery
        // therefore succeeds, and the refusal has to come from the contents of the block.
        netcrypto_rsa_sign_block(n.sender_key, hello.data() + 32, 256, &len, block, sizeof block);
        break;
    }
    // The hello stays genuine here; it is the receiver that expects another network key.
    case wrong_network_key: receiver.network_key[0] ^= 1; break;
    }
    netcrypto_hello_view view;
    // An accepted forgery turns the row into an error, so it can't be counted as a refusal in
    // items/s.
    for (auto _ : state)
        if (netcrypto_hello_verify(&receiver, netcrypto_bound, &source, hello.data(), hello.size(), &view) ==
            netresult_ok)
            state.SkipWithError("forgery accepted");
    state.SetItemsProcessed(state.iterations());
}
// The argument is the enum's value, so the report shows kind:0 for wrong_length up to kind:5 for
// wrong_network_key. Reordering the enum would change what these labels mean.
BENCHMARK(BM_forged_hello_refused)
    ->ArgName("kind")
    ->Arg(wrong_length)
    ->Arg(own_address)
    ->Arg(garbage_key)
    ->Arg(bad_signature)
    ->Arg(bad_version)
    ->Arg(wrong_network_key);

// The announce check every unknown announce costs (SHA-256 over 4128 bytes).
void BM_announce_verify(benchmark::State& state)
{
    netaddr4 src = crypto_fixture::sender_address();
    netxid id;
    // The id is derived from the same address the check is given, once and outside the loop, so
    // only the check itself is timed.
    netcrypto_node_group_id(&src, &id);
    for (auto _ : state)
        benchmark::DoNotOptimize(netcrypto_announce_verify(&src, id.raw, 32, nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_announce_verify);

} // namespace

BENCHMARK_MAIN();
