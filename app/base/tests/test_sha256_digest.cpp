/*
 * Checks the SHA-256 helpers against known digests and through the life of the context they work
 * on. sha256_begin fills the caller's pointer, OpenSSL's EVP_DigestUpdate feeds it, sha256_hex
 * gives the upper-case digest, and sha256_free releases the context and sets the pointer to null.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/sha256_digest.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Gives nonzero when leaks are found and lets the program go on, so a test can compare it with 0.
#define VELMORA_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define VELMORA_LEAK_CHECK() 0
#endif

namespace {

std::string digest_of(EVP_MD_CTX** ctx, const std::string& text)
{
    EXPECT_EQ(EVP_DigestUpdate(*ctx, text.data(), text.size()), 1);
    return sha256_hex(ctx);
}

TEST(Sha256Digest, PublishedDigestsInUpperCase)
{
    struct Case {
        std::string text, expect;
    } cases[] = {
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
    };
    // One pointer is carried from row to row with no free between, so each sha256_begin has to
    // start a fresh digest.
    EVP_MD_CTX* ctx = nullptr;
    for (const Case& c : cases) {
        ASSERT_EQ(sha256_begin(&ctx), 0);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(digest_of(&ctx, c.text), c.expect) << c.text;
    }
    sha256_free(&ctx);
    EXPECT_EQ(ctx, nullptr);
}

TEST(Sha256Digest, FedInPiecesAsAWhole)
{
    EVP_MD_CTX* ctx = nullptr;
    ASSERT_EQ(sha256_begin(&ctx), 0);
    // The empty piece adds no bytes, so the three updates amount to abc.
    for (const char* piece : {"a", "", "bc"})
        ASSERT_EQ(EVP_DigestUpdate(ctx, piece, std::char_traits<char>::length(piece)), 1);
    EXPECT_EQ(sha256_hex(&ctx), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    sha256_free(&ctx);
}

TEST(Sha256Digest, BeginAgainStartsFreshAndNothingLeaks)
{
    EVP_MD_CTX* ctx = nullptr;
    ASSERT_EQ(sha256_begin(&ctx), 0);
    ASSERT_EQ(EVP_DigestUpdate(ctx, "left over", 9), 1);
    // The half-fed context is released; the new one knows nothing of it.
    ASSERT_EQ(sha256_begin(&ctx), 0);
    EXPECT_EQ(digest_of(&ctx, "abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // The second call gets the null the first one left and must do nothing.
    sha256_free(&ctx);
    sha256_free(&ctx);
    EXPECT_EQ(VELMORA_LEAK_CHECK(), 0);
}

TEST(Sha256Digest, NullArgumentsFail)
{
    EXPECT_EQ(sha256_begin(nullptr), -1);
    EXPECT_EQ(sha256_hex(nullptr), "");
    EVP_MD_CTX* none = nullptr;
    EXPECT_EQ(sha256_hex(&none), "");
    sha256_free(nullptr);
    sha256_free(&none);
}

}  // namespace
