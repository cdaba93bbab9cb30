/*
 * Tests an intrusive red-black tree whose nodes sit inside their owners, so that inserting and
 * removing only relinks memory the caller holds. The fixture gives each test an empty tree ordered
 * by integer keys stored directly in the key pointers. The random test runs the tree beside a
 * std::set and has nettree_verify check the structure after each step, while the others cover
 * balance, refused nodes, destruction and null arguments. Removal goes by the node's identity and
 * not by its key, and an empty tree is marked by its sentinel.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "runtime/nettree.h"

namespace {

// An owner that embeds its node, as table items and tasks do.
struct entry {
    // A second copy of the node's key, reached through the owner pointer; it lets a test check
    // that a node still leads back to its own entry.
    uint64_t key;
    nettree_node node;
};

struct tree_fixture : ::testing::Test {
    nettree* tree = nullptr;

    void make(nettree_compare_fn compare)
    {
        nettree_desc desc{};
        desc.compare = compare;
        tree = nettree_create(&desc);
        ASSERT_NE(tree, nullptr);
        // An empty tree verifies as 1, not 0, so a positive result means a sound tree of any size.
        ASSERT_EQ(nettree_verify(tree), 1);
    }
    void SetUp() override { make(netkey_compare_u64); }
    // Also correct after a test has destroyed the tree itself, since the first destroy sets the
    // pointer to null and a further one does nothing.
    void TearDown() override { nettree_destroy(&tree); }

    // Keys are the values themselves (netkey_compare_u64).
    static nettree_node* prime(entry& e, uint64_t key)
    {
        // The number is stored as the pointer's value and is not an address: key 7 becomes the
        // pointer value 7, which the comparator compares without following it. The owner is set
        // here too, and the random test reads a null owner as a free slot.
        e.key = key;
        e.node.key = reinterpret_cast<const void*>(static_cast<uintptr_t>(key));
        e.node.owner = &e;
        return &e.node;
    }
    uint64_t key_of(const nettree_node* n) { return static_cast<entry*>(n->owner)->key; }
};

TEST_F(tree_fixture, random_insert_remove_keeps_every_rule_after_each_step)
{
    constexpr int n = 4000;
    std::vector<entry> entries(n);
    // A fixed seed, so a failing step number can be reached again by running the test once more.
    std::mt19937_64 rng(12345);
    std::set<uint64_t> model;
    std::vector<int> present;
    for (int step = 0; step < 6 * n; ++step) {
        // Inserts win 55 times in 100, so the tree tends to grow while removals keep mixing in. An
        // empty tree forces an insert, and with all slots in use the step turns into a removal.
        bool insert = present.empty() || (rng() % 100) < 55;
        if (insert && present.size() < static_cast<size_t>(n)) {
            // Keys drawn from a small range so that duplicates are tried too.
            int slot = -1;
            // Looks for a free slot from a start that moves with the step. One must exist, because
            // fewer than n slots are present.
            for (int i = 0; i < n; ++i)
                if (entries[(step + i) % n].node.owner == nullptr) {
                    slot = (step + i) % n;
                    break;
                }
            ASSERT_GE(slot, 0);
            uint64_t key = rng() % (3 * n);
            nettree_node* got = nettree_insert(tree, prime(entries[slot], key));
            if (model.count(key)) {
                ASSERT_EQ(got, nullptr) << "equal key must be refused";
                // The refused node was not linked in, so its slot is marked free again.
                entries[slot].node.owner = nullptr;
            } else {
                ASSERT_EQ(got, &entries[slot].node);
                model.insert(key);
                present.push_back(slot);
            }
        } else {
            size_t pick = rng() % present.size();
            int slot = present[pick];
            ASSERT_EQ(nettree_remove(tree, &entries[slot].node), &entries[slot].node);
            model.erase(entries[slot].key);
            entries[slot].node.owner = nullptr;
            // Fills the gap with the last element and shortens the list, which avoids shifting;
            // the order of present does not matter.
            present[pick] = present.back();
            present.pop_back();
        }
        ASSERT_GT(nettree_verify(tree), 0) << "step " << step;
        ASSERT_EQ(tree->count, model.size());
        if (!model.empty()) {
            // The tree keeps its two ends in fields of its own, so they are compared with the
            // model after each change.
            ASSERT_EQ(key_of(nettree_first(tree)), *model.begin());
            ASSERT_EQ(key_of(nettree_last(tree)), *model.rbegin());
        }
    }
    // In-order walk equals the model.
    std::vector<uint64_t> walked;
    for (nettree_node* x = nettree_next(tree, nullptr); x; x = nettree_next(tree, x))
        walked.push_back(key_of(x));
    // With both end iterators given, the comparison also fails when the walk is shorter or longer
    // than the model.
    EXPECT_TRUE(std::equal(walked.begin(), walked.end(), model.begin(), model.end()));
}

TEST_F(tree_fixture, ascending_inserts_stay_logarithmic)
{
    std::vector<entry> entries(1000);
    for (uint64_t i = 0; i < entries.size(); ++i) {
        // Sorted input is the worst case for a tree that does not rebalance: it would become a
        // chain 1000 nodes deep.
        ASSERT_NE(nettree_insert(tree, prime(entries[i], i + 1)), nullptr);
        ASSERT_EQ(key_of(tree->leftmost), 1u);
        ASSERT_EQ(key_of(tree->rightmost), i + 1);
    }
    int black_height = nettree_verify(tree);
    ASSERT_GT(black_height, 0);
    // Every path has at most 2 * black height nodes; a red-black tree of n
    // nodes has height at most 2 log2(n + 1).
    auto height = [&](auto&& self, nettree_node* x) -> int {
        return x == tree->sentinel ? 0 : 1 + std::max(self(self, x->left), self(self, x->right));
    };
    // 2 * log2(1001) is about 19.9, so the longest path may hold 19 nodes at most.
    EXPECT_LE(height(height, tree->root), 2 * std::log2(1001.0));
}

TEST_F(tree_fixture, duplicates_foreign_nodes_and_the_last_node)
{
    entry a{}, b{}, c{};
    ASSERT_EQ(nettree_insert(tree, prime(a, 7)), &a.node);
    EXPECT_EQ(nettree_insert(tree, prime(b, 7)), nullptr);
    EXPECT_EQ(tree->count, 1u);
    // b has a's key but is not the node in the tree: removing it must not
    // splice its stale links into the tree.
    EXPECT_EQ(nettree_remove(tree, &b.node), nullptr);
    // Here the key itself is absent, whereas b above shared its key with a node that is in the
    // tree.
    EXPECT_EQ(nettree_remove(tree, prime(c, 8)), nullptr);
    EXPECT_EQ(nettree_find(tree, reinterpret_cast<const void*>(7)), &a.node);
    EXPECT_EQ(nettree_find(tree, reinterpret_cast<const void*>(8)), nullptr);

    ASSERT_EQ(nettree_remove(tree, &a.node), &a.node);
    EXPECT_EQ(tree->count, 0u);
    // When the last node goes, the root and both end fields must return to the sentinel, or the
    // next insert would start from a node that has left.
    EXPECT_EQ(tree->root, tree->sentinel);
    EXPECT_EQ(tree->leftmost, tree->sentinel);
    EXPECT_EQ(tree->rightmost, tree->sentinel);
    EXPECT_EQ(nettree_next(tree, nullptr), nullptr);
    EXPECT_EQ(nettree_first(tree), nullptr);
    EXPECT_EQ(nettree_last(tree), nullptr);
    EXPECT_EQ(nettree_remove(tree, &a.node), nullptr) << "second removal";
    EXPECT_EQ(nettree_verify(tree), 1);
}

TEST_F(tree_fixture, destroy_leaves_nodes_and_owners_alone)
{
    // The entries belong to the test, with keys 0, 3, 6 up to 147. They are read after the destroy
    // to show that neither keys nor owner pointers were touched.
    auto entries = std::make_unique<entry[]>(50);
    for (int i = 0; i < 50; ++i)
        nettree_insert(tree, prime(entries[i], static_cast<uint64_t>(i) * 3));
    nettree_destroy(&tree);
    EXPECT_EQ(tree, nullptr);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(entries[i].key, static_cast<uint64_t>(i) * 3);
        EXPECT_EQ(entries[i].node.owner, &entries[i]);
    }
    // Both forms of nothing to destroy are accepted: a pointer variable already set to null, and
    // no variable at all.
    nettree_destroy(&tree);
    nettree_destroy(nullptr);
}

TEST(nettree_comparators, byte_order_and_value_order)
{
    // netkey_compare8 is byte order: 256 (00 01 ...) before 1 (01 00 ...) in
    // little-endian memory.
    uint64_t one = 1, two_five_six = 256;
    EXPECT_LT(netkey_compare8(&two_five_six, &one), 0);
    EXPECT_EQ(netkey_compare8(&one, &one), 0);
    EXPECT_EQ(netkey_compare_u64(reinterpret_cast<void*>(1), reinterpret_cast<void*>(256)), -1);
    // The largest pointer value must order last. A signed comparison would take it for -1 and put
    // it before 1.
    EXPECT_EQ(netkey_compare_u64(reinterpret_cast<void*>(~uintptr_t{0}), reinterpret_cast<void*>(1)), 1);
    EXPECT_EQ(netkey_compare_u64(nullptr, nullptr), 0);

    netxid a{}, b{};
    netxid_from_str(&a, "alpha");
    netxid_from_str(&b, "alphb");
    EXPECT_LT(netxid_compare(static_cast<const void*>(&a), static_cast<const void*>(&b)), 0);
    EXPECT_EQ(netxid_compare(static_cast<const void*>(&a), static_cast<const void*>(&a)), 0);
    // Missing keys order first and never crash.
    EXPECT_LT(netxid_compare(nullptr, static_cast<const void*>(&a)), 0);
    EXPECT_GT(netkey_compare8(&one, nullptr), 0);
}

TEST(nettree_bad_input, every_call_answers_without_crashing)
{
    EXPECT_EQ(nettree_create(nullptr), nullptr);
    nettree_desc no_compare{};
    EXPECT_EQ(nettree_create(&no_compare), nullptr);
    entry e{};
    e.node.owner = &e;
    EXPECT_EQ(nettree_insert(nullptr, &e.node), nullptr);
    EXPECT_EQ(nettree_remove(nullptr, &e.node), nullptr);
    EXPECT_EQ(nettree_find(nullptr, nullptr), nullptr);
    EXPECT_EQ(nettree_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(nettree_first(nullptr), nullptr);
    EXPECT_EQ(nettree_last(nullptr), nullptr);
    // The -1 for no tree stays distinct from the 1 of an empty tree.
    EXPECT_EQ(nettree_verify(nullptr), -1);

    nettree_desc desc{};
    desc.compare = netxid_compare;
    netxid_from_str(&desc.pool_name, "");
    nettree* t = nettree_create(&desc);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(nettree_insert(t, nullptr), nullptr);
    EXPECT_EQ(nettree_remove(t, nullptr), nullptr);
    // Identifier keys through the embedded raw bytes.
    netxid names[3];
    nettree_node nodes[3] = {};
    const char* texts[] = {"b", "a", "c"};
    for (int i = 0; i < 3; ++i) {
        netxid_from_str(&names[i], texts[i]);
        // The key points into names, so that array must stay in place for as long as the nodes are
        // linked.
        nodes[i].key = names[i].raw;
        nodes[i].owner = &names[i];
        ASSERT_EQ(nettree_insert(t, &nodes[i]), &nodes[i]);
    }
    std::string order;
    // Inserted as b, a, c, the nodes must come back sorted by their identifier bytes, and each
    // owner pointer leads to its printable text.
    for (nettree_node* x = nettree_first(t); x; x = nettree_next(t, x))
        order += static_cast<netxid*>(x->owner)->printable;
    EXPECT_EQ(order, "abc");
    nettree_destroy(&t);
}

} // namespace
