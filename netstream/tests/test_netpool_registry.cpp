// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/netbuf.h"
#include "runtime/netpool.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"
#include "test_support.h"

namespace {


// The registry's tables collect on the default scheduler, which must exist
// first and go last, as runtime start and stop order them.
void schedulers_up()
{
    ASSERT_EQ(netsched_registry_create(), netresult_ok);
    netxid name = named(NETSCHED_DEFAULT_NAME);
    ASSERT_EQ(netsched_create(&name), 0);
}

void schedulers_down()
{
    netsched_registry_destroy();
}

class netpool_registry_test : public testing::Test {
protected:
    void SetUp() override
    {
        schedulers_up();
        ASSERT_EQ(netpool_registry_init(0), netresult_ok);
    }
    void TearDown() override
    {
        netpool_registry_term();
        schedulers_down();
    }

    const netxid default_name = named(NETPOOL_DEFAULT_NAME);
};

netpool* registry_pool(uint64_t size, uint32_t flags = 0)
{
    netpool_desc desc{size, 16, flags};
    return netpool_create(&desc);
}

// Waits up to two seconds for the collector to bring the pool's count down.
bool used_drops_to_zero(netpool* pool)
{
    for (int i = 0; i < 200; ++i) {
        if (netpool_used(pool) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

TEST_F(netpool_registry_test, default_pool_is_registered_without_limit)
{
    EXPECT_EQ(netpool_registry_init(0), netresult_failed) << "a second registry is refused";
    EXPECT_EQ(netpool_exists(&default_name), 1);
    netpool* pool = netpool_default();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(netpool_open(&default_name, 0), pool);
    EXPECT_EQ(pool->limited, 0u);
    EXPECT_EQ(pool->granule, 32u);
    EXPECT_EQ(pool->bitmap_mode, 0u);
    void* big = netpool_alloc(pool, 10u << 20);
    EXPECT_NE(big, nullptr);
    netpool_free(pool, &big);
}

TEST(netpool_registry, lifecycle_and_calls_without_registry)
{
    netxid name = named(NETPOOL_DEFAULT_NAME);
    EXPECT_EQ(netpool_default(), nullptr);
    EXPECT_EQ(netpool_exists(&name), 0);
    EXPECT_EQ(netpool_open(&name, 0), nullptr);
    netpool* pool = registry_pool(4096);
    EXPECT_EQ(netpool_register(&name, pool), netresult_failed);
    netpool_unregister(&name);
    netpool_release(pool);
    netpool_registry_term();
    netpool_destroy(&pool);

    // Without the default scheduler the tables cannot collect: no registry.
    EXPECT_EQ(netpool_registry_init(0), netresult_failed);
    EXPECT_EQ(netpool_default(), nullptr);

    schedulers_up();
    // A default size gives the default pool a limit.
    ASSERT_EQ(netpool_registry_init(3000), netresult_ok);
    ASSERT_NE(netpool_default(), nullptr);
    EXPECT_EQ(netpool_default()->size, 4096u);
    EXPECT_EQ(netpool_default()->limited, 1u);
    netpool_registry_term();
    EXPECT_EQ(netpool_default(), nullptr);
    EXPECT_EQ(netpool_exists(&name), 0);
    // And again: a stop leaves nothing behind that blocks the next start.
    ASSERT_EQ(netpool_registry_init(0), netresult_ok);
    EXPECT_EQ(netpool_exists(&name), 1);
    netpool_registry_term();
    schedulers_down();
}

TEST_F(netpool_registry_test, open_gives_the_pool_or_new_sub_pools)
{
    netxid unknown = named("no.such.pool");
    EXPECT_EQ(netpool_open(&unknown, 0), nullptr);
    EXPECT_EQ(netpool_open(&unknown, 100), nullptr);
    EXPECT_EQ(netpool_open(nullptr, 0), nullptr);

    netpool* pool = netpool_default();
    EXPECT_EQ(netpool_open(&default_name, 0), pool);
    EXPECT_EQ(netpool_open(&default_name, 0), pool);

    netpool* a = netpool_open(&default_name, 100);
    netpool* b = netpool_open(&default_name, 100);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, pool);
    EXPECT_EQ(a->size, 2048u);
    EXPECT_EQ(b->size, 2048u);
    EXPECT_EQ(a->parent, pool);

    void* block = netpool_alloc(a, 300);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(netpool_free(a, &block), netresult_ok);

    // Releasing the registered pool itself changes nothing.
    netpool_release(pool);
    EXPECT_EQ(netpool_open(&default_name, 0), pool);
    netpool_release(a);
    netpool_release(b);
    // A second open with a size on the same name still works.
    netpool* c = netpool_open(&default_name, 5000);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size, 6144u);
    netpool_release(c);

    // Pools that no entry knows are left alone.
    netpool* stranger = registry_pool(0);
    netpool_release(stranger);
    void* still = netpool_alloc(stranger, 10);
    EXPECT_NE(still, nullptr);
    netpool_free(stranger, &still);
    netpool_destroy(&stranger);
    netpool_release(nullptr);
}

TEST_F(netpool_registry_test, release_destroys_the_sub_pool_at_once)
{
    // Below a bitmap-mode pool a sub-pool's area is a block of its parent,
    // so the parent's count shows when the sub-pool is gone.
    netpool* parent = registry_pool(1 << 16, NETPOOL_FLAG_BITMAP);
    ASSERT_NE(parent, nullptr);
    netxid name = named("bitmap.pool");
    ASSERT_EQ(netpool_register(&name, parent), netresult_ok);
    netpool* sub = netpool_open(&name, 4096);
    ASSERT_NE(sub, nullptr);
    EXPECT_GT(netpool_used(parent), 4096u);
    netpool_release(sub);
    EXPECT_EQ(netpool_used(parent), 0u);
    netpool_unregister(&name);
    netpool_destroy(&parent);
}

TEST_F(netpool_registry_test, register_refuses_taken_names_and_frees_them_on_unregister)
{
    netpool* pool = registry_pool(4096);
    netpool* other = registry_pool(4096);
    netxid name = named("records.pool");
    EXPECT_EQ(netpool_register(&name, pool), netresult_ok);
    EXPECT_EQ(netpool_exists(&name), 1);
    EXPECT_EQ(netpool_register(&name, other), netresult_failed);
    EXPECT_EQ(netpool_register(&default_name, other), netresult_failed);
    EXPECT_EQ(netpool_open(&name, 0), pool);

    netpool_unregister(&name);
    EXPECT_EQ(netpool_exists(&name), 0);
    EXPECT_EQ(netpool_open(&name, 0), nullptr);
    // The name is free again at once, even before the collector ran.
    EXPECT_EQ(netpool_register(&name, other), netresult_ok);
    EXPECT_EQ(netpool_open(&name, 0), other);
    netpool_unregister(&name);

    netxid empty{};
    EXPECT_EQ(netpool_register(&empty, pool), netresult_failed);
    EXPECT_EQ(netpool_register(nullptr, pool), netresult_failed);
    EXPECT_EQ(netpool_register(&name, nullptr), netresult_failed);
    netpool_unregister(nullptr);
    netxid unknown = named("never.registered");
    netpool_unregister(&unknown);
    EXPECT_EQ(netpool_exists(nullptr), 0);

    netpool_destroy(&pool);
    netpool_destroy(&other);
}

TEST_F(netpool_registry_test, unregister_takes_the_sub_pools_with_it)
{
    netpool* parent = registry_pool(1 << 16, NETPOOL_FLAG_BITMAP);
    netxid name = named("short.lived");
    ASSERT_EQ(netpool_register(&name, parent), netresult_ok);
    ASSERT_NE(netpool_open(&name, 2048), nullptr);
    ASSERT_NE(netpool_open(&name, 2048), nullptr);
    EXPECT_GT(netpool_used(parent), 4096u);
    netpool_unregister(&name);
    // The collector frees the entry, its sub-pool table and both sub-pools,
    // which hand their areas back to the parent.
    EXPECT_TRUE(used_drops_to_zero(parent));
    netpool_destroy(&parent);
}

TEST_F(netpool_registry_test, term_takes_open_sub_pools_with_it)
{
    // Sub-pools still open when the registry stops are destroyed with it
    // (LeakSanitizer would report them otherwise).
    ASSERT_NE(netpool_open(&default_name, 100), nullptr);
    ASSERT_NE(netpool_open(&default_name, 100), nullptr);
}

TEST_F(netpool_registry_test, concurrent_open_use_and_release)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                netpool* sub = netpool_open(&default_name, 4096);
                if (!sub) {
                    ++failures;
                    continue;
                }
                void* block = netpool_alloc(sub, 64);
                if (!block || netpool_free(sub, &block) != netresult_ok)
                    ++failures;
                netbuf buf{};
                if (!netbuf_alloc(&buf, 32) || netbuf_release(&buf) != netresult_ok)
                    ++failures;
                netpool_release(sub);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(netpool_used(netpool_default()), 0u);
}

TEST(netbuf, alloc_without_default_pool_leaves_the_buffer_alone)
{
    uint8_t bytes[4] = {1, 2, 3, 4};
    netbuf buf{0, 7, 4, 2, bytes};
    EXPECT_EQ(netbuf_alloc(&buf, 16), nullptr);
    EXPECT_EQ(buf.data, bytes);
    EXPECT_EQ(buf.capacity, 4u);
    EXPECT_EQ(buf.value, 7u);
    EXPECT_EQ(netbuf_alloc(nullptr, 16), nullptr);
}

TEST_F(netpool_registry_test, netbuf_alloc_assign_release)
{
    netbuf src{};
    ASSERT_NE(netbuf_alloc(&src, 100), nullptr);
    EXPECT_EQ(src.allocated, 1);
    EXPECT_EQ(src.capacity, 100u);
    EXPECT_EQ(src.length, 0u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(src.data[i], 0);
    EXPECT_EQ(netpool_used(netpool_default()), 100u);
    for (int i = 0; i < 100; ++i)
        src.data[i] = uint8_t(i + 1);
    src.length = 100;
    src.value = 0xCAFE;

    // A longer source is cut to the destination's capacity.
    netbuf dst{};
    ASSERT_NE(netbuf_alloc(&dst, 64), nullptr);
    std::memset(dst.data, 0xEE, 64);
    EXPECT_EQ(netbuf_assign(&dst, &src), dst.data);
    EXPECT_EQ(dst.length, 64u);
    EXPECT_EQ(dst.capacity, 64u);
    EXPECT_EQ(dst.value, 0xCAFEu);
    EXPECT_EQ(std::memcmp(dst.data, src.data, 64), 0);

    // A shorter source: the rest of the block is cleared.
    src.length = 10;
    src.value = 3;
    netbuf_assign(&dst, &src);
    EXPECT_EQ(dst.length, 10u);
    EXPECT_EQ(dst.data[9], 10);
    EXPECT_EQ(dst.data[10], 0);
    EXPECT_EQ(dst.data[63], 0);

    // Assigning a buffer to itself keeps its bytes.
    netbuf_assign(&dst, &dst);
    EXPECT_EQ(dst.length, 10u);
    EXPECT_EQ(dst.data[0], 1);
    EXPECT_EQ(dst.data[9], 10);

    // A source without bytes clears the destination but copies its value.
    netbuf empty{0, 9, 0, 0, nullptr};
    netbuf_assign(&dst, &empty);
    EXPECT_EQ(dst.length, 0u);
    EXPECT_EQ(dst.value, 9u);
    EXPECT_EQ(dst.data[0], 0);

    // A source whose length claims more than its block reads only its block.
    uint8_t few[3] = {5, 6, 7};
    netbuf liar{0, 0, 3, 1000, few};
    netbuf_assign(&dst, &liar);
    EXPECT_EQ(dst.length, 3u);
    EXPECT_EQ(dst.data[2], 7);

    EXPECT_EQ(netbuf_assign(nullptr, &src), nullptr);
    EXPECT_EQ(netbuf_assign(&dst, nullptr), nullptr);
    EXPECT_EQ(netbuf_alloc(&dst, 0), nullptr);
    EXPECT_EQ(dst.capacity, 64u) << "a refused alloc leaves the buffer as it was";

    EXPECT_EQ(netbuf_release(&src), netresult_ok);
    EXPECT_EQ(netbuf_release(&dst), netresult_ok);
    EXPECT_EQ(dst.data, nullptr);
    EXPECT_EQ(dst.capacity, 0u);
    EXPECT_EQ(dst.value, 0u);
    EXPECT_EQ(dst.allocated, 0);
    EXPECT_EQ(netpool_used(netpool_default()), 0u);

    // Releasing bytes the buffer does not own only clears it.
    netbuf borrowed{0, 1, 3, 3, few};
    EXPECT_EQ(netbuf_release(&borrowed), netresult_ok);
    EXPECT_EQ(borrowed.data, nullptr);
    EXPECT_EQ(few[0], 5);
    EXPECT_EQ(netbuf_release(nullptr), netresult_failed);
}
