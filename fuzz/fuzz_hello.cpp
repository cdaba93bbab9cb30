// links: netstream
// Hello records as they arrive from an unknown source, in both forms. A
// 72-byte input is also signed with a fixed sender key as an identity block
// and checked inside a well-formed hello, so that the checks after the
// signature (version, flags, own record, endpoint match) see fuzzed values.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netcrypto/hello.h"
#include "tests/crypto_fixture.h"

namespace {

struct setup {
    netcrypto_receiver receiver = crypto_fixture::receiver();
    netaddr4 source = crypto_fixture::sender_address();
    EVP_PKEY* sender_key = crypto_fixture::load_pem(crypto_fixture::sender_key_pem);
    uint8_t template_hello[NETPROTO_HELLO_SIZE] = {};
    setup()
    {
        netcrypto_sender s = crypto_fixture::sender(netcrypto_bound);
        size_t len = 0;
        if (!sender_key || netcrypto_hello_build(sender_key, &s, template_hello, sizeof template_hello, &len) != 0)
            __builtin_trap();
    }
};

const setup& fixed()
{
    static const setup s;
    return s;
}

void check(const setup& s, netcrypto_variant_e variant, const uint8_t* body, size_t size)
{
    netcrypto_hello_view view;
    int32_t r = netcrypto_hello_verify(&s.receiver, variant, &s.source, body, size, &view);
    if (r == netresult_ok) {
        if (!view.public_key || size != NETPROTO_HELLO_SIZE || view.version < 32 || view.version > 47 ||
            !(view.flags & 1) || std::memcmp(view.node_group_id.raw, body, 32) != 0)
            __builtin_trap();
    } else if (view.public_key || (r != netresult_no && r != netresult_refused && r != netresult_bad_argument)) {
        __builtin_trap();
    }
    netcrypto_hello_view_clear(&view);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const setup& s = fixed();
    check(s, netcrypto_bound, data, size);
    check(s, netcrypto_anonymous, data, size);

    if (size == NETCRYPTO_IDENTITY_SIZE) {
        uint8_t hello[NETPROTO_HELLO_SIZE];
        std::memcpy(hello, s.template_hello, sizeof hello);
        size_t sig_len = 0;
        if (netcrypto_rsa_sign_block(s.sender_key, hello + 32, 256, &sig_len, data, size) != netresult_ok)
            __builtin_trap();
        check(s, netcrypto_bound, hello, sizeof hello);
        check(s, netcrypto_anonymous, hello, sizeof hello);
    }
    return 0;
}
