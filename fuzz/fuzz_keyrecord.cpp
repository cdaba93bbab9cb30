// links: netstream
// Key records and key plaintexts. Every input is tried as a whole 288-byte
// record (both forms) and as a decrypted plaintext; a 120- or 136-byte input
// is also sealed for the fixed receiver, and the record must then be judged
// exactly as its plaintext was.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netcrypto/keyrecord.h"
#include "tests/crypto_fixture.h"

namespace {

// Inputs share these keys and addresses. The member initializers load the key before the
// constructor body tests it, so a failed load stops the run before any record is judged.
struct setup {
    netcrypto_receiver receiver = crypto_fixture::receiver();
    netaddr4 source = crypto_fixture::sender_address();
    EVP_PKEY* receiver_key = crypto_fixture::load_pem(crypto_fixture::receiver_key_pem);
    uint8_t sender_ngid[32] = {};
    setup()
    {
        if (!receiver_key)
            __builtin_trap();
        // Derived from the same address as source, so the id and address given to the plaintext
        // check agree.
        crypto_fixture::node_group_id(crypto_fixture::sender_address(), sender_ngid);
    }
};

const setup& fixed()
{
    static const setup s;
    return s;
}

// On success the view must be consistent; on refusal only the result code is judged, and the view
// is not read.
void sound(int32_t r, const netcrypto_key_view& view)
{
    if (r == netresult_ok) {
        uint64_t len = view.key.key_length;
        if (!((view.key.key_mode == 1 && len == 16) || (view.key.key_mode == 2 && len == 32)) ||
            view.version < 144 || view.version > 159)
            __builtin_trap();
        // A 16-byte key must leave the bytes from index 16 on zero. The length test above has
        // already limited len to 16 or 32.
        for (size_t i = len; i < sizeof view.key.key; ++i)
            if (view.key.key[i] != 0)
                __builtin_trap();
    } else if (r != netresult_no && r != netresult_refused && r != netresult_bad_argument) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const setup& s = fixed();
    netcrypto_key_view view;
    for (netcrypto_variant_e v : {netcrypto_bound, netcrypto_anonymous}) {
        // The view is passed by reference, so sound sees what the call wrote into it, whatever
        // order the arguments are evaluated in.
        sound(netcrypto_key_record_accept(&s.receiver, s.receiver_key, v, &s.source, data, size, nullptr, &view), view);
        sound(netcrypto_key_plaintext_check(&s.receiver, v, &s.source, s.sender_ngid, data, size, &view), view);
    }

    if (size == NETCRYPTO_KEY_PLAINTEXT_16 || size == NETCRYPTO_KEY_PLAINTEXT_32) {
        int32_t direct = netcrypto_key_plaintext_check(&s.receiver, netcrypto_bound, &s.source, s.sender_ngid, data,
                                                       size, &view);
        uint8_t record[NETPROTO_KEY_RECORD_SIZE];
        // The id fills bytes 0 to 31 and the ciphertext the next 256, which makes 288 in all.
        std::memcpy(record, s.sender_ngid, 32);
        size_t sealed = 256;
        if (netcrypto_rsa_encrypt(s.receiver_key, record + 32, &sealed, data, size) != netresult_ok || sealed != 256)
            __builtin_trap();
        netcrypto_key_view via_record;
        int32_t r = netcrypto_key_record_accept(&s.receiver, s.receiver_key, netcrypto_bound, &s.source, record,
                                                sizeof record, s.sender_ngid, &via_record);
        // Equal results are required first, so the keys are compared only when both paths
        // accepted.
        if (r != direct || (r == netresult_ok && std::memcmp(&view.key, &via_record.key, sizeof view.key) != 0))
            __builtin_trap();
    }
    return 0;
}
