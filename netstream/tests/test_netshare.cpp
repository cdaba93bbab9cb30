// labels: threaded
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/netqueue.h"
#include "runtime/netshare.h"

namespace {

// The caller owns the one reference the new block starts with and has to release it.
netshare* block_of(const std::string& text)
{
    return netshare_copy(text.data(), text.size());
}

// Measures the parts first, then copies them from offset 0 into a string of exactly that size.
std::string text_of(const netshare_part* parts, uint64_t count)
{
    std::string out(netshare_parts_length(parts, count), '\0');
    netshare_parts_copy(parts, count, 0, out.data(), out.size());
    return out;
}

} // namespace

// The maker lets go first; the holders read on their own threads and the last
// of them frees the block (ASan sees a read after the free, LSan a block
// nobody freed).
TEST(netshare, the_last_holder_on_any_thread_frees_the_block)
{
    const std::string text(100000, 'v');
    netshare* block = block_of(text);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(netshare_size(block), text.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(netshare_data(block)) % 64, 0u);
    // The block can be found again from its data pointer alone.
    EXPECT_EQ(netshare_of_data(netshare_data(block)), block);
    constexpr int holders = 8;
    std::vector<netshare*> refs;
    // All references are taken here, before the maker releases its own, so the count can't reach
    // zero before the threads start.
    for (int i = 0; i < holders; ++i)
        refs.push_back(netshare_ref(block));
    EXPECT_EQ(netshare_refs(block), holders + 1u);
    netshare_release(&block);
    EXPECT_EQ(block, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> intact{0};
    for (int i = 0; i < holders; ++i)
        threads.emplace_back([&, i] {
            // Release sets the pointer it is given to null, so each thread works on a local copy
            // and leaves the shared vector unchanged.
            netshare* mine = refs[i];
            // Compared before the release: afterwards another holder may free the block at any
            // moment.
            intact += std::memcmp(netshare_data(mine), text.data(), text.size()) == 0;
            netshare_release(&mine);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(intact.load(), holders);
}

TEST(netshare, bad_arguments)
{
    EXPECT_EQ(netshare_create(0), nullptr);
    EXPECT_EQ(netshare_create(UINT64_MAX), nullptr);
    EXPECT_EQ(netshare_copy(nullptr, 4), nullptr);
    EXPECT_EQ(netshare_ref(nullptr), nullptr);
    EXPECT_EQ(netshare_refs(nullptr), 0u);
    EXPECT_EQ(netshare_data(static_cast<netshare*>(nullptr)), nullptr);
    netshare_release(nullptr);
    netshare* empty = nullptr;
    netshare_release(&empty);
}

// Copies from an offset across parts, an empty part and a short room among them.
TEST(netshare, parts_copy_from_any_offset_across_parts)
{
    // The bytes sit at offsets 0 to 1, 2 to 5 and 6; the empty part takes up no offset.
    const netshare_part parts[] = {{"ab", 2, nullptr}, {nullptr, 0, nullptr}, {"cdef", 4, nullptr}, {"g", 1, nullptr}};
    EXPECT_EQ(netshare_parts_length(parts, 4), 7u);
    struct copy_case {
        uint64_t from;
        uint64_t room;
        const char* expected;
    };
    // From 5 with room 9, the copy takes the f that ends "cdef", moves on to "g" and stops after 2
    // bytes. Offset 7 is the very end and gives 0 bytes, as does a room of 0.
    const copy_case cases[] = {
        {0, 7, "abcdefg"}, {1, 7, "bcdefg"}, {2, 3, "cde"}, {5, 9, "fg"}, {6, 1, "g"}, {7, 4, ""}, {1, 0, ""},
    };
    for (const copy_case& c : cases) {
        char out[16] = {};
        const uint64_t n = netshare_parts_copy(parts, 4, c.from, out, c.room);
        EXPECT_EQ(std::string(out, n), c.expected) << "from " << c.from << ", room " << c.room;
    }
}

// A queued message in parts keeps its counted block by reference and its
// other bytes by copy: the caller may let go of both at once.
TEST(netshare, a_queued_message_holds_its_blocks_until_released)
{
    netqueue_desc qd{};
    qd.max_batch = 1;
    qd.pool_size = 1 << 16;
    netqueue* queue = netqueue_create(&qd);
    ASSERT_NE(queue, nullptr);
    std::string head = "head:", tail = ":tail";
    netshare* body = block_of("the frame's own bytes");
    // The third field decides how a part is queued: with a block named there a reference is taken,
    // with null the bytes are copied.
    const netshare_part parts[] = {{head.data(), head.size(), nullptr},
                                   {netshare_data(body), netshare_size(body), body},
                                   {tail.data(), tail.size(), nullptr}};
    ASSERT_EQ(netshare_queue_post(queue, nullptr, 7, 0, parts, 3), netresult_ok);
    EXPECT_EQ(netshare_refs(body), 2u);
    const std::string expected = head + "the frame's own bytes" + tail;
    // An extra reference lets the test read the count after body has been released.
    netshare* observer = netshare_ref(body);
    netshare_release(&body);
    // Overwrites the caller's bytes, so the text read back below can match only if the queue has
    // its own copy.
    head.assign(head.size(), '#');
    tail.assign(tail.size(), '#');

    netqueue_msg* msg = netqueue_pop(queue);
    ASSERT_NE(msg, nullptr);
    void* payload = netqueue_msg_payload(msg);
    ASSERT_EQ(netshare_queued_count(payload), 3u);
    netshare_part got[3];
    // Returns the total length, here 5 + 21 + 5 = 31 bytes.
    EXPECT_EQ(netshare_queued_parts(payload, got, 3), expected.size());
    EXPECT_EQ(got[1].share, observer);
    EXPECT_EQ(text_of(got, 3), expected);
    // Drops the queue's reference, leaving only the observer's. It comes before netqueue_msg_free
    // because the payload belongs to that message.
    netshare_queued_release(payload);
    EXPECT_EQ(netshare_refs(observer), 1u);
    netqueue_msg_free(queue, &msg);
    netshare_release(&observer);
    netqueue_destroy(&queue);
}
