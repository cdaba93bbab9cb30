/*
 * Checks that netmem hands out zeroed blocks on 64-byte boundaries, clears the caller's pointer on
 * release, and answers null for sizes it cannot serve.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "runtime/netmem.h"

TEST(netmem, blocks_are_zeroed_and_aligned)
{
    // The sizes lie on both sides of the 64-byte boundary, where rounding mistakes would show.
    for (size_t n : {1, 63, 64, 65, 4096, 100000}) {
        auto* p = static_cast<uint8_t*>(netmem_alloc(n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(p[i], 0) << n << " at " << i;
        void* v = p;
        netmem_free(&v);
        EXPECT_EQ(v, nullptr);
    }
    struct record {
        uint64_t a;
        char b[10];
    };
    record* r = netmem_new<record>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->a, 0u);
    netmem_delete(&r);
    EXPECT_EQ(r, nullptr);
}

TEST(netmem, bad_arguments)
{
    EXPECT_EQ(netmem_alloc(0), nullptr);
    EXPECT_EQ(netmem_alloc(SIZE_MAX), nullptr);
    // Rounding this size up to a multiple of 64 would wrap around.
    EXPECT_EQ(netmem_alloc(SIZE_MAX - 10), nullptr);
    netmem_free(nullptr);
    void* empty = nullptr;
    netmem_free(&empty);
    netmem_delete<int>(nullptr);
}
