// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "runtime/nethash.h"
#include "runtime/netpool.h"

namespace {

// Without flags the pool works in heap mode; NETPOOL_FLAG_BITMAP selects one fixed area tracked by
// a bitmap. The result is null when the description is refused, and the caller destroys the pool.
netpool* make_pool(uint64_t size, uint64_t hint = 32, uint32_t flags = 0)
{
    netpool_desc desc{size, hint, flags};
    return netpool_create(&desc);
}

bool all_zero(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

} // namespace

// Sizes are rounded up to a power of two, with 2048 as the smallest and 2 GiB as the largest: 3000
// becomes 4096 and 5 GiB is cut to 2 GiB. Size 0 stays 0 and means no limit.
TEST(netpool, size_is_capped_and_rounded)
{
    struct {
        uint64_t asked;
        uint64_t size;
        uint32_t limited;
    } cases[] = {
        {0, 0, 0},
        {1, 2048, 1},
        {2048, 2048, 1},
        {3000, 4096, 1},
        {5ull << 30, 1ull << 31, 1},
        {UINT64_MAX, 1ull << 31, 1},
    };
    for (const auto& c : cases) {
        netpool* pool = make_pool(c.asked);
        ASSERT_NE(pool, nullptr) << c.asked;
        EXPECT_EQ(pool->size, c.size) << c.asked;
        EXPECT_EQ(pool->limited, c.limited) << c.asked;
        EXPECT_EQ(pool->bitmap_mode, 0u);
        netpool_destroy(&pool);
        EXPECT_EQ(pool, nullptr);
    }
}

TEST(netpool, granule_from_hint)
{
    // The granule is the hint rounded up to a power of two and capped at 128, so 17 gives 32 and
    // 500 gives 128. Below 16 just the exact hint 8 is kept; 7 and 9 both give 16.
    struct {
        uint64_t hint, granule;
    } cases[] = {{0, 16}, {7, 16}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {100, 128}, {128, 128}, {500, 128}};
    for (const auto& c : cases) {
        netpool* pool = make_pool(4096, c.hint, NETPOOL_FLAG_BITMAP);
        if (c.hint == 0) {
            // Bitmap mode needs a hint; heap mode still derives the granule.
            EXPECT_EQ(pool, nullptr);
            pool = make_pool(4096, c.hint);
        }
        ASSERT_NE(pool, nullptr) << c.hint;
        EXPECT_EQ(pool->granule, c.granule) << c.hint;
        netpool_destroy(&pool);
    }
}

TEST(netpool, creation_refusals)
{
    EXPECT_EQ(netpool_create(nullptr), nullptr);
    // A bitmap covers a fixed area, so the unlimited size 0 is refused in this mode.
    EXPECT_EQ(make_pool(0, 32, NETPOOL_FLAG_BITMAP), nullptr);
    EXPECT_EQ(make_pool(4096, 0, NETPOOL_FLAG_BITMAP), nullptr);
    netpool_destroy(nullptr);
    netpool* none = nullptr;
    netpool_destroy(&none);
}

TEST(netpool, heap_limit_refuses_and_recovers)
{
    netpool* pool = make_pool(4096);
    ASSERT_NE(pool, nullptr);
    // Larger than the whole limit, so it fails even in an empty pool.
    EXPECT_EQ(netpool_alloc(pool, 5000), nullptr);
    void* a = netpool_alloc(pool, 2048);
    void* b = netpool_alloc(pool, 2048);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two blocks of 2048 use up the 4096 bytes exactly; from here even one byte is refused until
    // something is freed.
    EXPECT_EQ(netpool_alloc(pool, 2048), nullptr);
    EXPECT_EQ(netpool_alloc(pool, 1), nullptr);
    EXPECT_EQ(netpool_used(pool), 4096u);
    EXPECT_EQ(netpool_free(pool, &a), netresult_ok);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(netpool_used(pool), 2048u);
    void* c = netpool_alloc(pool, 2048);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(netpool_free(pool, &b), netresult_ok);
    EXPECT_EQ(netpool_free(pool, &c), netresult_ok);
    EXPECT_EQ(netpool_used(pool), 0u);
    netpool_destroy(&pool);
}

TEST(netpool, heap_blocks_are_zeroed_aligned_and_unlimited_without_size)
{
    netpool* pool = make_pool(0);
    ASSERT_NE(pool, nullptr);
    std::vector<void*> blocks;
    uint64_t total = 0;
    // The sizes run from one byte to 3 MiB and include both sides of the 64-byte alignment step.
    for (uint64_t n : {1u, 7u, 64u, 65u, 1000u, 100000u, 3u << 20}) {
        auto* p = static_cast<uint8_t*>(netpool_alloc(pool, n));
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << n;
        EXPECT_TRUE(all_zero(p, n)) << n;
        // Leaves the blocks dirty, so that the later allocation can show that reused memory is
        // cleared.
        std::memset(p, 0xA5, n);
        blocks.push_back(p);
        total += n;
    }
    // Heap mode counts the bytes asked for, without rounding or overhead.
    EXPECT_EQ(netpool_used(pool), total);
    for (void*& p : blocks)
        EXPECT_EQ(netpool_free(pool, &p), netresult_ok);
    // Memory written by an earlier owner comes back zeroed.
    auto* again = static_cast<uint8_t*>(netpool_alloc(pool, 1000));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(all_zero(again, 1000));
    void* p = again;
    netpool_free(pool, &p);
    EXPECT_EQ(netpool_used(pool), 0u);
    netpool_destroy(&pool);
}

TEST(netpool, free_of_empty_foreign_and_twice)
{
    for (uint32_t flags : {0u, NETPOOL_FLAG_BITMAP}) {
        netpool* pool = make_pool(1 << 16, 16, flags);
        netpool* other = make_pool(1 << 16, 16, flags);
        ASSERT_NE(pool, nullptr);
        ASSERT_NE(other, nullptr);
        void* empty = nullptr;
        EXPECT_EQ(netpool_free(pool, &empty), netresult_ok);

        uint8_t local[64];
        void* foreign = local;
        EXPECT_EQ(netpool_free(pool, &foreign), netresult_failed) << flags;
        // The caller's pointer is cleared even when the free is refused, so the tests below pass
        // copies wherever they still need the address.
        EXPECT_EQ(foreign, nullptr);

        auto* mine = static_cast<uint8_t*>(netpool_alloc(pool, 100));
        ASSERT_NE(mine, nullptr);
        uint64_t used = netpool_used(pool);
        // Another pool's block, and addresses inside one of our blocks.
        void* theirs = netpool_alloc(other, 100);
        void* kept = theirs;
        EXPECT_EQ(netpool_free(pool, &theirs), netresult_failed) << flags;
        // Offsets 8, 16 and 40 are multiples of 8 and look like plausible block addresses; they
        // must be refused as firmly as the odd one.
        for (size_t off : {1, 8, 16, 40}) {
            void* inside = mine + off;
            EXPECT_EQ(netpool_free(pool, &inside), netresult_failed) << flags << " +" << off;
        }
        // Refused frees must not change the count.
        EXPECT_EQ(netpool_used(pool), used);

        void* twice = mine;
        EXPECT_EQ(netpool_free(pool, &twice), netresult_ok);
        // Puts the stale address back, since the successful free cleared the variable.
        twice = mine;
        EXPECT_EQ(netpool_free(pool, &twice), netresult_failed) << flags;
        EXPECT_EQ(netpool_used(pool), 0u);

        EXPECT_EQ(netpool_free(other, &kept), netresult_ok);
        EXPECT_EQ(netpool_free(pool, nullptr), netresult_failed);
        void* orphan = local;
        EXPECT_EQ(netpool_free(nullptr, &orphan), netresult_failed);
        EXPECT_EQ(orphan, nullptr);
        EXPECT_EQ(netpool_alloc(pool, 0), nullptr);
        EXPECT_EQ(netpool_alloc(nullptr, 8), nullptr);
        EXPECT_EQ(netpool_used(nullptr), 0u);
        netpool_destroy(&pool);
        netpool_destroy(&other);
    }
}

TEST(netpool, bitmap_block_layout_and_accounting)
{
    // Granule 16: blocks under 128 bytes (with header and guard) take
    // granules, larger ones whole bitmap bytes of 128 bytes.
    netpool* pool = make_pool(8192, 16, NETPOOL_FLAG_BITMAP);
    ASSERT_NE(pool, nullptr);
    // One bitmap byte covers 8 granules of 16 bytes, hence the unit of 128. The area of 8192 bytes
    // then has 64 such units and 512 granules.
    EXPECT_EQ(pool->bitmap_mode, 1u);
    EXPECT_EQ(pool->map_unit, 128u);
    EXPECT_EQ(pool->map_bytes, 64u);
    EXPECT_EQ(pool->granule_count, 512u);

    // A block takes n plus 16 bytes of overhead. 17 + 16 = 33 rounds up to 48 in granules, 112 +
    // 16 = 128 fits one unit exactly, and 113 + 16 = 129 needs two units, 256.
    struct {
        uint64_t n, rounded;
    } cases[] = {{1, 32}, {16, 32}, {17, 48}, {100, 128}, {112, 128}, {113, 256}, {1000, 1024}};
    std::vector<void*> blocks;
    uint64_t used = 0;
    for (const auto& c : cases) {
        auto* p = static_cast<uint8_t*>(netpool_alloc(pool, c.n));
        ASSERT_NE(p, nullptr) << c.n;
        used += c.rounded;
        EXPECT_EQ(netpool_used(pool), used) << c.n;
        EXPECT_TRUE(all_zero(p, c.n));
        // The eight bytes before the block hold its length in the low half and a checksum of its
        // address in the high half.
        uint64_t header;
        std::memcpy(&header, p - 8, 8);
        EXPECT_EQ(header & 0xFFFFFFFFu, c.n);
        EXPECT_EQ(uint32_t(header >> 32), netcrc32(reinterpret_cast<uintptr_t>(p)));
        uint64_t guard;
        // The guard follows directly after the n bytes asked for, not after the rounded size, so
        // it can be unaligned and is read with memcpy.
        std::memcpy(&guard, p + c.n, 8);
        EXPECT_EQ(guard, NETPOOL_GUARD_WORD);
        EXPECT_GE(p - 8, pool->area);
        EXPECT_LE(p + c.n + 8, pool->area + pool->size);
        // Fills exactly the bytes asked for, so a block that reached into another would damage
        // that one's header or guard.
        std::memset(p, 0x77, c.n);
        blocks.push_back(p);
    }
    // No two blocks overlap: each guard word is still intact after the
    // writes above.
    for (size_t i = 0; i < blocks.size(); ++i) {
        uint64_t guard;
        std::memcpy(&guard, static_cast<uint8_t*>(blocks[i]) + cases[i].n, 8);
        EXPECT_EQ(guard, NETPOOL_GUARD_WORD) << i;
    }
    for (void*& p : blocks)
        EXPECT_EQ(netpool_free(pool, &p), netresult_ok);
    EXPECT_EQ(netpool_used(pool), 0u);
    // One bit stands for one granule, so 512 granules take 64 bytes, and with all blocks returned
    // no bit may remain set.
    EXPECT_TRUE(all_zero(pool->bitmap, pool->granule_count / 8));
    netpool_destroy(&pool);
}

TEST(netpool, bitmap_fills_up_and_reuses_freed_runs)
{
    netpool* pool = make_pool(2048, 8, NETPOOL_FLAG_BITMAP); // granule 8, map unit 64
    ASSERT_NE(pool, nullptr);
    std::vector<void*> small;
    // 16 + 16 = 32 bytes each: 64 of them fill 2048 bytes exactly.
    for (int i = 0; i < 64; ++i) {
        void* p = netpool_alloc(pool, 16);
        ASSERT_NE(p, nullptr) << i;
        small.push_back(p);
    }
    EXPECT_EQ(netpool_alloc(pool, 1), nullptr);
    EXPECT_EQ(netpool_used(pool), 2048u);
    // Freeing two neighbours makes room for one 48-byte block (64 with
    // overhead), which lands exactly in that gap.
    void* a = small[10];
    void* b = small[11];
    ASSERT_EQ(netpool_free(pool, &a), netresult_ok);
    EXPECT_EQ(netpool_alloc(pool, 48), nullptr) << "one free block of 32 is not enough";
    ASSERT_EQ(netpool_free(pool, &b), netresult_ok);
    void* big = netpool_alloc(pool, 48);
    EXPECT_EQ(big, small[10]);
    small[10] = big;
    // The big block now covers both old places. The null entry makes the clean-up loop free it
    // just once, since freeing null succeeds.
    small[11] = nullptr;
    for (void*& p : small)
        netpool_free(pool, &p);
    EXPECT_EQ(netpool_used(pool), 0u);
    // A block the area cannot hold at all.
    EXPECT_EQ(netpool_alloc(pool, 2048), nullptr);
    // Adding the overhead to this size would wrap around to a small number.
    EXPECT_EQ(netpool_alloc(pool, UINT64_MAX), nullptr);
    // With 16 bytes of overhead this takes all 2048 bytes, so it succeeds only if the earlier
    // frees left the area in one piece.
    void* whole = netpool_alloc(pool, 2048 - 16);
    EXPECT_NE(whole, nullptr);
    EXPECT_EQ(netpool_free(pool, &whole), netresult_ok);
    netpool_destroy(&pool);
}

TEST(netpool, bitmap_large_pool_spreads_large_blocks)
{
    // From 8 MiB on, large requests start at a random bitmap byte; blocks
    // must still never overlap and all of them must come back.
    netpool* pool = make_pool(8u << 20, 64, NETPOOL_FLAG_BITMAP);
    ASSERT_NE(pool, nullptr);
    // Ordered by start address, so walking it visits the blocks as they lie in memory, whatever
    // order they were allocated in.
    std::map<uintptr_t, uint64_t> spans;
    std::vector<void*> blocks;
    for (int i = 0; i < 200; ++i) {
        // Sizes grow from 1024 to 20327 bytes, about 2.1 MB in all with overhead, so the area of 8
        // MiB has room to spread them.
        uint64_t n = 1024 + uint64_t(i) * 97;
        auto* p = static_cast<uint8_t*>(netpool_alloc(pool, n));
        ASSERT_NE(p, nullptr) << i;
        // The span starts at the header, 8 bytes before the block, and ends after the guard.
        spans[reinterpret_cast<uintptr_t>(p) - 8] = n + 16;
        blocks.push_back(p);
    }
    uintptr_t end = 0;
    uint64_t sum = 0;
    for (const auto& [start, len] : spans) {
        // With the starts in rising order, comparing each one with the end before it is enough to
        // rule out an overlap.
        EXPECT_GE(start, end);
        end = start + len;
        sum += len;
    }
    // Packed from the first byte the blocks would end near sum; spread over
    // the area they reach far beyond it.
    EXPECT_GT(end - reinterpret_cast<uintptr_t>(pool->area), 2 * sum);
    for (void*& p : blocks)
        EXPECT_EQ(netpool_free(pool, &p), netresult_ok);
    EXPECT_EQ(netpool_used(pool), 0u);
    netpool_destroy(&pool);
}

TEST(netpool, sub_pool_below_heap_parent)
{
    netpool* parent = make_pool(4096);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(netpool_create_sub(parent, 0), nullptr);
    EXPECT_EQ(netpool_create_sub(nullptr, 100), nullptr);
    netpool* sub = netpool_create_sub(parent, 100);
    ASSERT_NE(sub, nullptr);
    // The 100 bytes asked for are raised to the smallest pool size.
    EXPECT_EQ(sub->size, 2048u);
    EXPECT_EQ(sub->parent, parent);
    EXPECT_EQ(sub->limited, 0u);
    EXPECT_EQ(sub->granule, parent->granule);
    // Its size is recorded, not enforced, and its blocks are its own.
    void* big = netpool_alloc(sub, 5000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(netpool_used(sub), 5000u);
    EXPECT_EQ(netpool_used(parent), 0u);
    // The refused free clears the pointer it is given, so big has to survive in its own variable
    // for the proper free.
    void* copy = big;
    EXPECT_EQ(netpool_free(parent, &copy), netresult_failed);
    EXPECT_EQ(netpool_free(sub, &big), netresult_ok);
    // The sub-pool holds a pointer to its parent, so it goes first.
    netpool_destroy(&sub);
    netpool_destroy(&parent);
}

TEST(netpool, sub_pool_below_bitmap_parent_takes_its_area_from_it)
{
    netpool* parent = make_pool(16384, 16, NETPOOL_FLAG_BITMAP);
    ASSERT_NE(parent, nullptr);
    netpool* sub = netpool_create_sub(parent, 3000);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->size, 4096u);
    EXPECT_EQ(sub->bitmap_mode, 1u);
    // 4096 bytes at 128 bytes per bitmap byte make 32.
    EXPECT_EQ(sub->map_bytes, 32u);
    // Area 4096 + 16 rounded to 4224, bitmap 32 + 16 rounded to 48.
    EXPECT_EQ(netpool_used(parent), 4224u + 48u);
    EXPECT_GE(sub->area, parent->area);
    EXPECT_LE(sub->area + sub->size, parent->area + parent->size);

    std::vector<void*> blocks;
    for (;;) {
        void* p = netpool_alloc(sub, 1000);
        if (!p)
            break;
        blocks.push_back(p);
    }
    // 1000 + 16 = 1016 rounds up to 1024, and four of those fill the area.
    EXPECT_EQ(blocks.size(), 4u) << "1024-byte spans in a 4096-byte area";
    EXPECT_EQ(netpool_used(sub), 4096u);
    for (void*& p : blocks)
        EXPECT_EQ(netpool_free(sub, &p), netresult_ok);
    // A sub-pool of more than the parent holds cannot be carved.
    EXPECT_EQ(netpool_create_sub(parent, 16384), nullptr);
    // Destroying the sub-pool gives its area and bitmap back to the parent, so the parent has to
    // be still alive here.
    netpool_destroy(&sub);
    EXPECT_EQ(netpool_used(parent), 0u);
    netpool_destroy(&parent);
}

TEST(netpool, records_from_a_pool_or_the_heap)
{
    struct record {
        uint64_t words[9];
    };
    netpool* pool = make_pool(0);
    // A null pool selects the plain heap. The cast gives both list entries the same type.
    for (netpool* from : {pool, static_cast<netpool*>(nullptr)}) {
        record* r = netpool_new<record>(from);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 64, 0u);
        EXPECT_TRUE(all_zero(r, sizeof *r));
        // A record from the heap must not show up in the pool's count; one from the pool adds its
        // 72 bytes.
        EXPECT_EQ(netpool_used(pool), from ? sizeof(record) : 0u);
        // The record has to be returned to the source it came from.
        EXPECT_EQ(netpool_delete(from, &r), netresult_ok);
        EXPECT_EQ(r, nullptr);
    }
    EXPECT_EQ(netpool_record_alloc(pool, 0), nullptr);
    EXPECT_EQ(netpool_record_alloc(nullptr, 0), nullptr);
    EXPECT_EQ(netpool_record_free(pool, nullptr), netresult_failed);
    EXPECT_EQ(netpool_delete<record>(pool, nullptr), netresult_failed);
    EXPECT_EQ(netpool_used(pool), 0u);
    netpool_destroy(&pool);
}

TEST(netpool, concurrent_alloc_and_free_keep_the_count)
{
    for (uint32_t flags : {0u, NETPOOL_FLAG_BITMAP}) {
        // At most 4 × 17 blocks of up to 768 rounded bytes are alive at once, about 52 KB, so in
        // the 4 MiB bitmap pool a null result is a real failure and not exhaustion.
        netpool* pool = make_pool(flags ? (4u << 20) : 0, 32, flags);
        ASSERT_NE(pool, nullptr);
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                std::vector<uint8_t*> held;
                for (int i = 0; i < 2000; ++i) {
                    uint64_t n = 1 + uint64_t((i * 37 + t * 11) % 700);
                    auto* p = static_cast<uint8_t*>(netpool_alloc(pool, n));
                    // A block still owned by another thread would hold that thread's nonzero fill,
                    // so this check also notices memory handed out twice.
                    if (!p || !all_zero(p, n)) {
                        ++failures;
                        continue;
                    }
                    std::memset(p, t + 1, n);
                    held.push_back(p);
                    // Frees the oldest block once more than 16 are held, which mixes allocations
                    // and frees across the threads while memory use stays bounded.
                    if (held.size() > 16) {
                        void* q = held.front();
                        held.erase(held.begin());
                        if (netpool_free(pool, &q) != netresult_ok)
                            ++failures;
                    }
                }
                for (uint8_t* p : held) {
                    void* q = p;
                    if (netpool_free(pool, &q) != netresult_ok)
                        ++failures;
                }
            });
        // The threads use the pool and the failure counter by reference, so they must all have
        // ended before either is checked or destroyed.
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(failures.load(), 0) << flags;
        EXPECT_EQ(netpool_used(pool), 0u) << flags;
        netpool_destroy(&pool);
    }
}
