// Fixed keys and a fixed pair of nodes for the fuzz targets and their seed
// corpus. Everything here is deterministic, so seeds made once keep
// verifying; the keys are test keys only and never serve a real node.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

#include "net/endpoint.h"
#include "netcrypto/crypto.h"
#include "netcrypto/hello.h"
#include "netcrypto/keyrecord.h"

namespace crypto_fixture {

// RSA-2048 test keys of the receiving and the sending node, and an RSA-3072
// key that the records must refuse.
inline constexpr const char receiver_key_pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQC/gBLCl+ry/f4h\n"
    "l4GS+HhxhePyc64YB0016kjskIM9IahwslUlNAevKCGs7fq2wK2I4r1NUMdz3aOc\n"
    "h/89MCAzRX3jPiTrhbcOmmqNpdmhT5vLqE6XJgtgr0o2MeA4/ss6QFFIqnJfQfsj\n"
    "2IgGz4g8uPQueahtTx+9z2vJ63cdgsTO/8h+X/NK2Sypn761jNavTHVOjKDcweBL\n"
    "27z7UQFpm/AifJp/YmIVYiZKnnamQ2IjEy00oVmOuYUKiKDKl24DnMYTjPjPnaZf\n"
    "0Oy8gh8cGIo/qFpBJBtiIF0ejvf1I3fwicQtamqKD8pAL5HRKIudlrNkXS3W88Hw\n"
    "h7fCbUk1AgMBAAECggEALKg+N7jbpmzKvaSqJ87fr4GMpbaKS7owLDmFZf1RTYky\n"
    "0Y0UxAc9H4CZUc1xYPrPvRM7F/OVf5SZGeCxCeDWMX6sG7kbPP1CshoabQvXE4IQ\n"
    "D88g/Kh3kMVv5fF9m2z3kY78JZjx8PrfCP3uwr/UwmxTLR9bwpnoCgh712ucrHmx\n"
    "+wgnchmuyrWKobxGpGmxPjLRwEGKsF6i6y+VAZ+SHBWafIxsc8/7QMELMf8Kk7yk\n"
    "/rUZTV+d1VyJD7wmdc7ZGnrF9SEpqEfERjXVE6Gpj8CF5mwC6m+Bs53rIbaRnCuz\n"
    "jBXkVQBNvk2/4pH8AeYZMiRu81Nn42ZqshHIHkGKpQKBgQDlxFsmeGuLNPVm/d6d\n"
    "dwkEiR04LhiIkCgSvgTxBVAVwY8nlOl9fdHae4GtHaSQYL7FIBbT8uE1Z1hmcyJi\n"
    "bHZMlA78PuAQY/tVeI/nx5HrFt+gLXwlNJ5u8x9axIDSFLyJREsYmK5ErGbDK1yv\n"
    "n/toKjj6c8x3BMiOqS3NIiPWZwKBgQDVXUFG4PeXTIqempHet0PBZn07CBwjY76m\n"
    "RtuzkY6eX/F4Zg+4pipzQOR6Q4kKdObghxAdP4Yp7uPZ5Ht2oj/E3cIkwT4fbA/9\n"
    "ayWPbTIL9nJkQEWcvp/nG+kPWz/kVe+jlVKUaqnX/6wsclhCXAXOb+epkRBd/t8A\n"
    "A3yFKrhKAwKBgG98752jIMvTTqBC3xoZAE8rGPqBo3XgPRGbElrA8TMdUJEsOH+j\n"
    "5YfWFf4iPA+yYd7Uyz7cw1peYw6TH0QSzPQrg3nyKFbLrNC0R193/t3Lo4bdizei\n"
    "aJ39amFop/lIBpO0h5vPuf+oh9R73eV6A0tv8WXVeojl0Usn3AmFX05RAoGBAKFs\n"
    "h4mHhOrMNwgd64Sz5Kg60T5LOXaw7TnB3FC0LFG4RumPVg+eb/l4vCOgWts1bMOs\n"
    "i82FFQ0+ttZQXfR4doSMPmkuZsDBMivJ18X2mGmikBM26TPYqQPiAubiY6luNvrt\n"
    "a2fsdwl7XxjVfd7e3mm8Emog3WAwBylsedYKZxlfAoGBAMdNd1wvU1nAnir+8yUB\n"
    "EGI6HCcv9zwTPXdDCSA2PEfzRXteAEKC8TGT6RIEkk5VpeeP6a7stMHLhtID/3Th\n"
    "TtveJnhc5daTD/9XR2lLvwtN3x2WW1VWgdq4mH+LIriH70SGD3Zq5YPDO++mJ1br\n"
    "nbwRynZvAOrIKbgGVvmbL9rn\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr const char sender_key_pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQDcUs3cw+RaoEMd\n"
    "bI9XJQRL5gICIIu4Yg9wDrUjQ4duuvHSdFrfHjgbvRmHOK5QHrwRUgiCKNvcrCO5\n"
    "+MGol7HTtqBn0sTICzrkLdwbh6aBABC9gu50qpWHA4F/b569X1M1NgPQNXPvxI2Z\n"
    "+hTPy8VeoexJkMtl5kulQsA66n4EJtcMdkXm1yYK7jxf+GUzlPAKZNvWy/OFtzCO\n"
    "KlUUw0PK151HwkFKVKRlAi6AGdHzjo9gHwn50uAC0SVg1PPwyWHV2G4mJUfR9SCu\n"
    "NlM/gWEh5z+xZen/TwZSF25L6XHKQKt0gb247c7q6Ft87eZ0oFu1dM8dahhA96eW\n"
    "2gOikDKBAgMBAAECggEAAIJaO17/FBjKWOsMhhvF1HtTSjzkviwI8gYXRyd/ljfD\n"
    "qbwdbn/NHhH+f4WrDPbT0er6R5TUUVohccHF+4E6WGvHBIBo1ldeZylsnwPRIVUq\n"
    "9+/BiqbCUyJExyLh11+tCbEILcyYbRxrhGiYg74T9MiLsYQug48QAhF0vM1R9dzE\n"
    "RMM4Q+H1Ab67Z0n44lp6rspNdzntcMnGPfBieVrdQO83581XvdsvWyY4CdztwskZ\n"
    "s5xAvDpz+PrUUfv6dRnIF/4LfenfqHbsGBOpW3x4R1ysNKHRAsYs7Pn17IPF9aU9\n"
    "rN/JMfCSqbiylwVGJ0+iNzVbLucLiJvlINdM8N3EwQKBgQD3zsjvxBWvNoE8JQsR\n"
    "R8UdvcUYJ4lR8ajgneJiWranjRZTH7WhMn76XmihJQfq61NgBavpIka2PWHoy77W\n"
    "FSTJdsyEMM4ZEtLQOyrofNk5OQ/zLTy0m/RKmSQFJzbiCYtzFq9iX5SRkfsq1X9S\n"
    "gCsFRNE9Iue3FXDfGrST1OmHIQKBgQDjm2roT83Mmm3OZcWsyBrjnKh1cYmh/tm3\n"
    "tvBPnsBY47G2+EiNll0R2dootuxsqNfjFiiZMaeAGv84Ki81c0rbDQdAFIphPWHO\n"
    "+49c55Vu0oya6Wh/M6wIGDdK2JoDRDmMQkCxjCaM8Y29E+samn+lFt/MGzV6c+Gm\n"
    "+rwa8tcfYQKBgGtwThIWE8i5euKWtOuzEDVK168XRSQwACYSjdpStiqCsxErCFZx\n"
    "TDhEwlxLb9lcWfOhwdz8LWhJyK9j1sN+u0pVpWoStuiMDraVUI8nwg5bPR0TmeQ8\n"
    "UXgeWU2aqOLrfHhTd4rRIdrTTfBOTDt6sixAn+8/uPLZ6uvv6ibGAtHBAoGBAK8k\n"
    "IunMrvIoSyKtkaTY/kfzfnWQ/nWXY/VIYjcCU8SSwWeoOjwpXkikOIln6Rnb+vQV\n"
    "Uvw/B0M+gvG3FEivBQT2S4P1yl31G9RoIvM8iPKUNfnmbbCkFFbOO43uiuTElPvm\n"
    "5104GVoPbh/2uczo4hwpM+EddtNZZGRXQHQENaFBAoGAexgcTfexJV66mPYL5qcz\n"
    "9IyIRoSjjJF+YIriMYj4vYAVGx7cMNm7Bhjbj8ZpkeRfjkgnoKqZvFyc6nrCEIqA\n"
    "rlFSMFWEy5gpfkydSwmQGhNkBoWo9CB0S5JUnMtEqaYAny+mdPA/h3eWV49qpY7w\n"
    "hlE4zK4njw9vRRoYyvUtOyo=\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr const char rsa3072_key_pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIG/gIBADANBgkqhkiG9w0BAQEFAASCBugwggbkAgEAAoIBgQDYGk7GEq5fHXQ1\n"
    "4YySHUhRtRlnP690b9NyOCa5uq9pxayW3kkYJgBA+TOC49Z/bIujDPvoCX3UYsQo\n"
    "DXPp2mEL9Wi6eG61Lx1wyTE42ZwyI+0RzNPj8xZ0iIJDM/gkuXfv9dixJhIWd7qo\n"
    "MFMhA3y2zGq6spt2xEmD+8n2udH0gH6St0q3YvgTCXNnVzxifGqWxUU/odXn8Cqy\n"
    "7sSk66wPe5kUTbBk/Q3o5foxKJAbkgPhptdv/71H5BgIz5Wq6iIsuRGoVyJfgDG9\n"
    "lh0+NWZf0iuCz8StI3kGcyWeIOE1Uexh1Y274BBvita3XFlv2IVaSZuOBx7oZpCc\n"
    "zGtbZpWjAN3tuU65BdAlSkBQrIR471cW7fT532pHc/51nLEeqzTQ8SR8il4lFrrX\n"
    "ABox7F/ZcSDMK//Fa3DjeyGfEdNXmvrhR4zW4HJ8Tl+AOX4HoO0c/CfL9RErtDpp\n"
    "EhdnNZeA+wE4DErGbGGIc3uojoRpIDsLpRzamQ57uPlDQH1RAncCAwEAAQKCAYBE\n"
    "Praezbp8dihDdcm3QQEcMJVnqlCF9GSxnvL313Fa9V6mPGeX9TRCUJCIZtxP3F8S\n"
    "rGCHLCwtHM22mlz/PoRESwl6TdskY88n1ZmySuKNYRQWeXl29MckIRIGGAzmyB2M\n"
    "zbZTZ2Lx7ninca9m7xt8/Pw9nncDIETZJfRnctJPpR6TxceWN26BUIw91+pNbd4Z\n"
    "ZA4U5M5RE2LgpA+8x2JMd2tl4ozwr4urf6ktyhIMauXH5rEFgR1s7Sb77VZmJc71\n"
    "gjQ21OVT6FFv4F6akHHVxnNRF82ZdJ8Liixj64e4dHBujEmwPJAW51cvPU/4Nsgt\n"
    "tyTE2eZV/LsBvd0YZXo67a1QiXyrUVwO7oQbPxp+kKbcqR+vXKUz9IEmiChFRz17\n"
    "9BEK0PQa61l50ufih4Ow+6LbigtPhZW3EGSCSvFW+xFz3SD16Jsc3StN5OAIw7He\n"
    "5rmX0rM4P/odY7Hz4ak0lOBG8/UZGlK2bn7llie5uIrSya04NjFdc1aT+QeSPtEC\n"
    "gcEA7Hobp4oKpPu/rd+2DBwCxgdN5ftObAxEs4JlheDY6TFmHbPJF8t5tvXU2+fM\n"
    "M0b3TBfrs3Cdg/xXwPbq0wFWHmz2sq/EFYlTCOXM6i5+oVmi1lypAmIzViPJMPYA\n"
    "CbWK5xeM+CSfv/JDVpv+bs4qWK1nhq+GVuyc04YOdLBWiqyXGiH0KKam5Wd5feT1\n"
    "k/5Lp35vKecYjVt6BrDECWpzkmee0G5HAk1yWblGWKbuAzzFt7C1MIFrcX0RkLh4\n"
    "Z53nAoHBAOnxmEMsUk45DP7/dMJnghzqTQvsO7Ua7weNqtyc4WCziMiPevnCUSA7\n"
    "IZoXDmPDen5XjjjSJcl7sZhhQ5+Za4XKhEFnWOqrwMxINhnxUEQJVr/PZGosMf5i\n"
    "kaQmdlW/5DHoBt3VUkocKxg2a4nUw4683FrH9aFfFGyAre1dK0NvlMRjNB5AzvEg\n"
    "OlLAtxzpZLmLpJNhix1ArsDrrwpBpiPTBQs46GxTLyvxFJBEcITLwh/eKjpQBWeT\n"
    "crFhMQxE8QKBwQCbb0OgIx8OBJ+gJQye9wZnrcNpKH8KjCHYMByVHA7XcG3jlhnW\n"
    "txsAxKMuDDVvevTvokV+A8a1S3dO0b3WBenaQ9r/5oInecUHcyz2vKrlWWqsJem9\n"
    "NFj0BL+om/m4aAiuDw/Mxx3t58qVMiHSKVcyRIBoyhSuLAaFDneQAZxQuFL1jV3U\n"
    "Hn5TCWmU85rrtNl7daKR02GTAI67uRKR8dOXZt6/t8ya2dcQ3LQ9bzPBEwAO1mqy\n"
    "QE8kIIYcLvSNfv8CgcBV/iJz/qS6cCogyZIHq7ieHFn52foQljfq1N5LfbcyrovG\n"
    "/Ua86/qaGGI/m94EOeSa8GAs7sJJD5i2ZHpQ/joR0eFPkUeT61JRRPHuE0/n0m76\n"
    "zqcgh+JQmbbjWegBmSmuVpW/kRxQdY45tjdNUNIZc76j+ACIMsT1JU/JgofWn/tV\n"
    "PQn5XOU0qR4HMSOeEwSdV4FFU4OpWw9hhsCuynbhkD24ZFC7ENC0HEfsx9t8VNGk\n"
    "mSt4h9WUvxRXs1wuIGECgcEAgTbg8VjxblWuVdZ+AiH+3WeQiqvrbQg+eeg6UL4d\n"
    "KNpfvbpfjRT1Ah37WB6wAw5pl4K5vPIkr9mA0dG+J3MzfYCwwGWQnbBsd+2wCZku\n"
    "nL6TTZc/kRdEGImVEH5yv3GGjLOal+NgUoby/180MgQ/MZvqi99g7m0lFJr65TDq\n"
    "QQV2DXfFCtq/9/+K7QuX04MOAQhhq5aEOPAJgLL/5shzpcPjUKeMhLHRChAd44s4\n"
    "a3OnSV2srqwajiLHiJIycYCH\n"
    "-----END PRIVATE KEY-----\n";

// Parses a PEM private key; nullptr on failure.
inline EVP_PKEY* load_pem(const char* pem)
{
    BIO* bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

// The deployment's network key and the two nodes.
inline constexpr uint8_t network_key[32] = {
    0x4E, 0x65, 0x74, 0x4B, 0x65, 0x79, 0x2D, 0x66, 0x75, 0x7A, 0x7A, 0x2D, 0x30, 0x31, 0x2D, 0x7F,
    0x12, 0x9A, 0xC3, 0x44, 0x05, 0xE6, 0x77, 0x38, 0xB9, 0x0A, 0xDB, 0x6C, 0x1D, 0xFE, 0x2F, 0x80,
};
inline constexpr uint8_t receiver_instance[32] = {
    0xA1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
};
inline constexpr uint8_t sender_instance[32] = {
    0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0,
    0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
};
inline netaddr4 receiver_address() { return netaddr4_make(10, 77, 0, 1, 50001); }
inline netaddr4 sender_address() { return netaddr4_make(10, 77, 0, 2, 50002); }
// Tags the two nodes drew for their keyed endpoint ids.
inline constexpr uint32_t receiver_tag = 0;
inline constexpr uint32_t sender_tag = 5;

// SHA-256(endpoint id with the given tag || network key).
inline void keyed_id(const netaddr4& addr, const uint8_t instance[32], uint32_t tag, uint8_t out[32])
{
    uint8_t eid[32];
    netcrypto_endpoint_id_raw(&addr, instance, tag, eid);
    const netcrypto_chunk chunks[] = {{eid, 32}, {network_key, 32}};
    netcrypto_sha256(out, chunks, 2);
}

inline void node_group_id(const netaddr4& addr, uint8_t out[32])
{
    netxid id;
    netcrypto_node_group_id(&addr, &id);
    std::memcpy(out, id.raw, 32);
}

// The receiving node's view: it checks records from the sender.
inline netcrypto_receiver receiver()
{
    netcrypto_receiver r{};
    std::memcpy(r.network_key, network_key, 32);
    keyed_id(receiver_address(), receiver_instance, receiver_tag, r.own_keyed_endpoint_id);
    node_group_id(receiver_address(), r.own_node_group_id);
    r.ignore_own_address = true;
    r.own_address = receiver_address();
    return r;
}

// The sending node, bound (its own address) or anonymous.
inline netcrypto_sender sender(netcrypto_variant_e variant)
{
    netcrypto_sender s{};
    node_group_id(sender_address(), s.node_group_id);
    netaddr4 at = variant == netcrypto_anonymous ? netaddr4_anonymous() : sender_address();
    keyed_id(at, sender_instance, sender_tag, s.keyed_endpoint_id);
    std::memcpy(s.instance_id, sender_instance, 32);
    s.key_capability = NETCRYPTO_CAP_ADMIT | NETCRYPTO_CAP_KEY32;
    return s;
}

} // namespace crypto_fixture
