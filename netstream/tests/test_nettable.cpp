// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "runtime/netpool_registry.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "runtime_fixture.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t alive = 0xA11CEu;
constexpr uint32_t dead = 0xDEADu;

// The user part follows the header, as every table owner's record does.
struct thing {
    nettable_item hdr;
    std::atomic<uint32_t> state;
    uint64_t payload;
};

struct counters {
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> refuse_next{0};
    std::atomic<nettable_item*> last_destroyed{nullptr};
};

int construct_thing(nettable*, nettable_item* item, void* argument, void* context)
{
    auto* c = static_cast<counters*>(context);
    if (c->refuse_next.exchange(0))
        return 1;
    auto* t = reinterpret_cast<thing*>(item);
    t->state = alive;
    t->payload = argument ? *static_cast<uint64_t*>(argument) : 0;
    ++c->constructed;
    return 0;
}

void destroy_thing(nettable*, nettable_item* item, void* context)
{
    auto* c = static_cast<counters*>(context);
    auto* t = reinterpret_cast<thing*>(item);
    t->state = dead;
    c->last_destroyed = item;
    ++c->destroyed;
}

netxid table_name_of(const std::string& text)
{
    netxid x;
    netxid_from_str(&x, text.c_str());
    return x;
}


struct table_fixture : ::testing::TestWithParam<uint32_t> {
    counters c;
    nettable* table = nullptr;

    nettable* make(uint32_t kind, uint64_t first, uint64_t count, uint32_t flags,
                   std::atomic<uint64_t>* changes = nullptr)
    {
        nettable_desc d{};
        d.item_size = sizeof(thing);
        d.key_kind = kind;
        d.first_key = first;
        d.key_count = count;
        d.construct = construct_thing;
        d.destroy = destroy_thing;
        d.flags = flags;
        d.context = &c;
        d.changes = changes;
        return nettable_create(&d);
    }
    void TearDown() override
    {
        nettable_destroy(&table);
        EXPECT_EQ(c.constructed.load(), c.destroyed.load()) << "every accepted item is destroyed once";
    }
    // Named items, each a fresh name.
    void insert_names(std::initializer_list<const char*> names)
    {
        nettable_item* out = nullptr;
        for (const char* n : names) {
            netxid x = table_name_of(n);
            ASSERT_EQ(nettable_insert(table, &x, nullptr, nullptr, &out, 0), netresult_ok);
        }
    }
    uint64_t key_value(nettable_item* item)
    {
        uint64_t v = 0;
        EXPECT_EQ(nettable_decode_key(table, &item->key, &v), 0);
        return v;
    }
};

// Every case runs on the list index and on the tree index.
INSTANTIATE_TEST_SUITE_P(index, table_fixture, ::testing::Values(0u, NETTABLE_TREE_INDEX),
                         [](const auto& info) { return info.param ? std::string("tree") : std::string("list"); });

TEST_P(table_fixture, names_exist_remove_and_keep_key)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    netxid a = table_name_of("alpha"), second = table_name_of("second");
    uint64_t payload = 77;
    nettable_item* item = nullptr;
    ASSERT_EQ(nettable_insert(table, &a, &second, &payload, &item, 0), netresult_ok);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(reinterpret_cast<thing*>(item)->payload, 77u);
    EXPECT_STREQ(item->key.printable, "alpha");
    EXPECT_EQ(nettable_count(table), 1u);

    // A live name again: the existing item, and with hold a reference.
    nettable_item* again = nullptr;
    ASSERT_EQ(nettable_insert(table, &a, nullptr, nullptr, &again, 1), netresult_exists);
    EXPECT_EQ(again, item);
    EXPECT_EQ(table->reader_total, 1u);
    nettable_release_reader(table);
    EXPECT_EQ(table->reader_total, 0u);

    EXPECT_TRUE(nettable_item_matches(table, item, &a, &second));
    EXPECT_TRUE(nettable_item_matches(table, item, nullptr, nullptr));
    netxid zero{};
    EXPECT_TRUE(nettable_item_matches(table, item, &zero, &second));
    netxid other = table_name_of("other");
    EXPECT_FALSE(nettable_item_matches(table, item, &other, nullptr));
    EXPECT_FALSE(nettable_item_matches(table, item, nullptr, &other));

    // Remove frees the name at once; the old item waits for its collector.
    nettable_remove(table, a.raw);
    EXPECT_EQ(nettable_count(table), 0u);
    nettable_item* fresh = nullptr;
    ASSERT_EQ(nettable_insert(table, &a, nullptr, nullptr, &fresh, 0), netresult_ok);
    EXPECT_NE(fresh, nullptr);

    // Remove keeping the key: the name answers "deleted" until collected. A
    // reference held meanwhile keeps the collector from finishing too soon.
    nettable_lock(table);
    nettable_read_lock(table);
    nettable_unlock(table);
    nettable_remove_keep_key(table, a.raw);
    nettable_item* none = reinterpret_cast<nettable_item*>(1);
    EXPECT_EQ(nettable_insert(table, &a, nullptr, nullptr, &none, 0), netresult_deleted);
    EXPECT_EQ(none, nullptr);
    nettable_release_reader(table);
    ASSERT_TRUE(eventually([&] { return c.destroyed.load() == 2; }));
    EXPECT_EQ(nettable_insert(table, &a, nullptr, nullptr, &none, 0), netresult_ok);

    // Removing what is missing or already deleted changes nothing.
    nettable_remove(table, other.raw);
    nettable_remove_keep_key(table, other.raw);
    EXPECT_EQ(nettable_count(table), 1u);
}

TEST_P(table_fixture, lowest_free_generated_keys)
{
    table = make(nettable_key_u32, 1, 3, GetParam());
    ASSERT_NE(table, nullptr);
    nettable_item* items[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(nettable_insert(table, nullptr, nullptr, nullptr, &items[i], 0), netresult_ok);
        EXPECT_EQ(key_value(items[i]), static_cast<uint64_t>(i + 1));
    }
    nettable_item* out = nullptr;
    EXPECT_EQ(nettable_insert(table, nullptr, nullptr, nullptr, &out, 0), netresult_no_resource);
    EXPECT_EQ(out, nullptr);
    netxid key2 = items[1]->key;
    nettable_remove(table, key2.raw);
    // Key 2 is free at once, while the old item still waits for its collector.
    ASSERT_EQ(nettable_insert(table, nullptr, nullptr, nullptr, &out, 0), netresult_ok);
    EXPECT_EQ(key_value(out), 2u);
    // A name on a generated table is refused.
    netxid n = table_name_of("named");
    EXPECT_EQ(nettable_insert(table, &n, nullptr, nullptr, &out, 0), netresult_refused);
}

TEST_P(table_fixture, sequential_keys_are_never_reused)
{
    table = make(nettable_key_u32, 1, 3, GetParam() | NETTABLE_SEQUENTIAL);
    ASSERT_NE(table, nullptr);
    nettable_item* items[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(nettable_insert(table, nullptr, nullptr, nullptr, &items[i], 0), netresult_ok);
        EXPECT_EQ(key_value(items[i]), static_cast<uint64_t>(i + 1));
    }
    netxid k = items[0]->key;
    nettable_remove(table, k.raw);
    nettable_item* out = nullptr;
    EXPECT_EQ(nettable_insert(table, nullptr, nullptr, nullptr, &out, 0), netresult_no_resource);
    ASSERT_TRUE(eventually([&] { return c.destroyed.load() == 1; }));
    EXPECT_EQ(nettable_insert(table, nullptr, nullptr, nullptr, &out, 0), netresult_no_resource);
}

TEST_P(table_fixture, key_codings_sort_numerically)
{
    struct coding {
        uint32_t kind;
        uint64_t first;
        uint8_t expect_raw[16];
        size_t expect_len;
    };
    // (kind, first key, raw bytes of the first key)
    const coding cases[] = {
        {nettable_key_hex16, 0xAB, {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', 'A', 'B'}, 16},
        {nettable_key_u8, 0x7F, {0x7F}, 1},
        {nettable_key_u16, 0x1234, {0x12, 0x34}, 2},
        {nettable_key_u32, 0x01020304, {1, 2, 3, 4}, 4},
        {nettable_key_u64, 0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
    };
    for (const coding& k : cases) {
        nettable* t = make(k.kind, k.first, 10, GetParam());
        ASSERT_NE(t, nullptr) << k.kind;
        nettable_item* item = nullptr;
        ASSERT_EQ(nettable_insert(t, nullptr, nullptr, nullptr, &item, 0), netresult_ok);
        uint8_t expect[NETXID_SIZE] = {};
        std::memcpy(expect, k.expect_raw, k.expect_len);
        EXPECT_EQ(std::memcmp(item->key.raw, expect, NETXID_SIZE), 0) << "kind " << k.kind;
        nettable_destroy(&t);
    }
    // Kind 5 keys 255 and 256 walk in numeric order.
    table = make(nettable_key_u64, 255, 2, GetParam());
    ASSERT_NE(table, nullptr);
    nettable_item* out = nullptr;
    ASSERT_EQ(nettable_insert(table, nullptr, nullptr, nullptr, &out, 0), netresult_ok);
    ASSERT_EQ(nettable_insert(table, nullptr, nullptr, nullptr, &out, 0), netresult_ok);
    std::vector<uint64_t> walked;
    for (nettable_item* it = nettable_next(table, nullptr, 1); it; it = nettable_next(table, it, 1))
        walked.push_back(key_value(it));
    EXPECT_EQ(walked, (std::vector<uint64_t>{255, 256}));
    EXPECT_EQ(table->reader_total, 0u) << "a full walk with hold leaves no reference";
    // A range wider than one byte is cut to the byte's values.
    nettable* bytes = make(nettable_key_u8, 250, 1000, GetParam());
    ASSERT_NE(bytes, nullptr);
    int made = 0;
    while (nettable_insert(bytes, nullptr, nullptr, nullptr, &out, 0) == netresult_ok)
        ++made;
    EXPECT_EQ(made, 6);
    nettable_destroy(&bytes);
}

TEST_P(table_fixture, refused_construct_reaches_destroy)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    c.refuse_next = 1;
    netxid n = table_name_of("refused");
    nettable_item* out = reinterpret_cast<nettable_item*>(1);
    EXPECT_EQ(nettable_insert(table, &n, nullptr, nullptr, &out, 1), netresult_refused);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(c.destroyed.load(), 1) << "destroy sees the refused item";
    EXPECT_EQ(nettable_count(table), 0u);
    EXPECT_EQ(table->reader_total, 0u) << "no reference for a refused insert";
    nettable_lock(table);
    EXPECT_EQ(nettable_find(table, n.raw), nullptr);
    nettable_unlock(table);
    // Balance the counters: the refused item never counted as constructed.
    c.destroyed = 0;
}

TEST_P(table_fixture, walks_skip_deleted_items_and_drop_their_reference)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    ASSERT_NO_FATAL_FAILURE(insert_names({"a", "b", "c"}));
    // Hold a reference so nothing is collected while we look.
    nettable_lock(table);
    nettable_read_lock(table);
    nettable_unlock(table);
    netxid b = table_name_of("b");
    nettable_remove_keep_key(table, b.raw);
    std::string seen;
    for (nettable_item* it = nettable_next(table, nullptr, 0); it; it = nettable_next(table, it, 0))
        seen += it->key.printable;
    EXPECT_EQ(seen, "ac");
    nettable_item* first = nettable_first(table);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->key.printable, "a");
    nettable_release_reader(table);
    nettable_clear(table);
    EXPECT_EQ(nettable_count(table), 0u);
    EXPECT_EQ(nettable_next(table, nullptr, 1), nullptr);
    EXPECT_EQ(nettable_first(table), nullptr);
    EXPECT_EQ(table->reader_total, 1u) << "only the test's own reference";
    nettable_release_reader(table);
    EXPECT_EQ(table->reader_total, 0u);
    ASSERT_TRUE(eventually([&] { return c.destroyed.load() == 3; }));
}

// A walk told to stop drops its reader reference, as one that runs to the
// end does.
TEST_P(table_fixture, each_stops_when_told_and_keeps_no_reference)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    ASSERT_NO_FATAL_FAILURE(insert_names({"a", "b", "c"}));
    for (size_t stop_after : {1u, 3u, 4u}) {
        SCOPED_TRACE(stop_after);
        std::string seen;
        nettable_each<thing>(table, [&](thing* t) {
            seen += t->hdr.key.printable;
            return seen.size() < stop_after;
        });
        EXPECT_EQ(seen, std::string("abc").substr(0, stop_after));
        EXPECT_EQ(table->reader_total, 0u);
    }
    bool ran = false;
    nettable_each(nullptr, [&](nettable_item*) { return ran = true; });
    EXPECT_FALSE(ran);
}

// A find hands out the first item it accepts with the walk's reference kept:
// removed meanwhile, the item is not freed until the caller gives it back.
// A find that accepts nothing holds no reference.
TEST_P(table_fixture, find_first_keeps_the_reference_of_what_it_hands_out)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    ASSERT_NO_FATAL_FAILURE(insert_names({"a", "b", "c"}));
    std::string asked;
    thing* found = nettable_find_first<thing>(table, [&](thing* t) {
        asked += t->hdr.key.printable;
        return std::strcmp(t->hdr.key.printable, "b") == 0;
    });
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->hdr.key.printable, "b");
    EXPECT_EQ(asked, "ab");
    EXPECT_EQ(table->reader_total, 1u);
    nettable_remove(table, found->hdr.key.raw);
    EXPECT_TRUE(nettable_collect(table)) << "the item stays while the reference is held";
    EXPECT_EQ(c.destroyed.load(), 0);
    nettable_release_reader(table);
    ASSERT_TRUE(eventually([&] { return c.destroyed.load() == 1; }));

    asked.clear();
    EXPECT_EQ(nettable_find_first(table, [&](nettable_item* it) {
                  asked += it->key.printable;
                  return false;
              }),
              nullptr);
    EXPECT_EQ(asked, "ac");
    EXPECT_EQ(table->reader_total, 0u);
    EXPECT_EQ(nettable_find_first(nullptr, [](nettable_item*) { return true; }), nullptr);
}

// A walk that removes the item it stands on, and others ahead of it and
// behind it, and inserts the removed names again, still visits every item
// that stays live exactly once, in key order.
TEST_P(table_fixture, walk_visits_every_live_item_once_while_items_are_removed)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    constexpr int items = 60;
    auto label = [](int i) {
        char text[16];
        std::snprintf(text, sizeof text, "item%03d", i);
        return std::string(text);
    };
    nettable_item* out = nullptr;
    for (int i = 0; i < items; ++i) {
        netxid n = table_name_of(label(i));
        ASSERT_EQ(nettable_insert(table, &n, nullptr, nullptr, &out, 0), netresult_ok);
    }
    // Every third item is removed while the walk stands on it; every item
    // numbered 5 modulo 6 is removed before the walk reaches it (from the
    // item two before it). Both names are inserted again at once.
    auto stays = [](int i) { return i % 3 != 0 && i % 6 != 5; };
    std::vector<int> seen;
    for (nettable_item* it = nettable_next(table, nullptr, 1); it; it = nettable_next(table, it, 1)) {
        int i = std::atoi(it->key.printable + 4);
        ASSERT_TRUE(std::string(it->key.printable) == label(i)) << it->key.printable;
        seen.push_back(i);
        std::vector<int> gone;
        if (i % 3 == 0)
            gone.push_back(i);
        if (i % 6 == 3 && i + 2 < items)
            gone.push_back(i + 2);
        for (int g : gone) {
            netxid n = table_name_of(label(g));
            nettable_remove(table, n.raw);
            ASSERT_EQ(nettable_insert(table, &n, nullptr, nullptr, &out, 0), netresult_ok);
        }
        // The removed item keeps its key and its place.
        EXPECT_EQ(std::string(it->key.printable), label(i));
    }
    EXPECT_EQ(table->reader_total, 0u);
    std::vector<int> kept;
    for (int v : seen)
        if (stays(v))
            kept.push_back(v);
    std::vector<int> expected;
    for (int i = 0; i < items; ++i)
        if (stays(i))
            expected.push_back(i);
    EXPECT_EQ(kept, expected) << "every item live for the whole walk, once and in order";
    for (size_t k = 1; k < seen.size(); ++k)
        EXPECT_LT(seen[k - 1], seen[k]) << "no item seen twice";
    EXPECT_EQ(nettable_count(table), static_cast<uint32_t>(items));
}

// The same with the removals on another thread: walks over a table whose
// every other item another thread keeps removing and inserting again see
// each of the items that stay exactly once.
TEST_P(table_fixture, walks_see_every_lasting_item_once_while_another_thread_removes)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    constexpr int pairs = 40;
    constexpr int walks = 50;
    std::vector<netxid> lasting, churn;
    nettable_item* out = nullptr;
    for (int i = 0; i < pairs; ++i) {
        lasting.push_back(table_name_of("k" + std::to_string(100 + i) + "a"));
        churn.push_back(table_name_of("k" + std::to_string(100 + i) + "b"));
        ASSERT_EQ(nettable_insert(table, &lasting.back(), nullptr, nullptr, &out, 0), netresult_ok);
        ASSERT_EQ(nettable_insert(table, &churn.back(), nullptr, nullptr, &out, 0), netresult_ok);
    }
    // The remover keeps pace with the walks, a few changes for each step a
    // walk takes: a walk holds back the removed items' memory until it ends,
    // so a remover left to spin piles up removed items faster than the walk
    // passes them, and the case's time grew with how the threads happened
    // to be scheduled (from a tenth of a second to minutes).
    constexpr uint64_t changes_per_step = 4;
    std::atomic<uint64_t> steps{0};
    std::atomic<bool> done{false};
    std::thread remover([&] {
        for (uint32_t r = 0; !done.load(); ++r) {
            while (!done.load() && r >= changes_per_step * (steps.load() + 1))
                std::this_thread::yield();
            const netxid& n = churn[r % pairs];
            nettable_remove(table, n.raw);
            nettable_item* o = nullptr;
            nettable_insert(table, &n, nullptr, nullptr, &o, 0);
        }
    });
    int bad_walks = 0;
    for (int w = 0; w < walks; ++w) {
        std::vector<int> seen(pairs, 0);
        for (nettable_item* it = nettable_next(table, nullptr, 1); it; it = nettable_next(table, it, 1)) {
            const std::string key = it->key.printable;
            if (key.size() == 5 && key[0] == 'k' && key[4] == 'a')
                ++seen[static_cast<size_t>(std::stoi(key.substr(1, 3)) - 100)];
            // Stands on the item a while, as a walk that calls out does.
            steps.fetch_add(1);
            std::this_thread::yield();
        }
        if (std::count(seen.begin(), seen.end(), 1) != pairs)
            ++bad_walks;
    }
    done = true;
    remover.join();
    EXPECT_EQ(bad_walks, 0) << "walks that missed or repeated a lasting item, of " << walks;
}

// A name freed while its item stays live (a closing stream): a new item may
// take the name; the old one keeps its key, is still walked while live, and
// is named by its key no more.
TEST_P(table_fixture, freed_name_leaves_the_live_item_in_place)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    netxid a = table_name_of("a"), b = table_name_of("b"), cc = table_name_of("c");
    nettable_item *ia = nullptr, *ib = nullptr, *ic = nullptr;
    ASSERT_EQ(nettable_insert(table, &a, nullptr, nullptr, &ia, 0), netresult_ok);
    ASSERT_EQ(nettable_insert(table, &b, nullptr, nullptr, &ib, 0), netresult_ok);
    ASSERT_EQ(nettable_insert(table, &cc, nullptr, nullptr, &ic, 0), netresult_ok);
    EXPECT_EQ(nettable_rekey(table, ib), netresult_ok);
    EXPECT_EQ(nettable_rekey(table, ib), netresult_ok) << "freeing twice is no fault";
    EXPECT_FALSE(nettable_item_is_deleted(ib));
    EXPECT_STREQ(ib->key.printable, "b");
    EXPECT_EQ(nettable_find(table, b.raw), nullptr);
    EXPECT_EQ(nettable_find_live(table, b.raw), nullptr);
    EXPECT_FALSE(nettable_item_matches(table, ib, &b, nullptr));
    EXPECT_TRUE(nettable_item_matches(table, ib, nullptr, nullptr));
    nettable_item* nb = nullptr;
    ASSERT_EQ(nettable_insert(table, &b, nullptr, nullptr, &nb, 0), netresult_ok);
    EXPECT_NE(nb, ib);
    EXPECT_EQ(nettable_find(table, b.raw), nb);
    std::vector<nettable_item*> walked;
    for (nettable_item* it = nettable_next(table, nullptr, 1); it; it = nettable_next(table, it, 1))
        walked.push_back(it);
    EXPECT_EQ(walked, (std::vector<nettable_item*>{ia, nb, ib, ic})) << "key order, the newer of a name first";
    EXPECT_EQ(nettable_count(table), 4u);
    // Removing the name takes the new item, not the old one. A reference
    // keeps the removed item readable for the look.
    nettable_lock(table);
    nettable_read_lock(table);
    nettable_unlock(table);
    nettable_remove(table, b.raw);
    EXPECT_FALSE(nettable_item_is_deleted(ib));
    EXPECT_TRUE(nettable_item_is_deleted(nb));
    nettable_mark_deleted(table, ib);
    nettable_release_reader(table);
    EXPECT_TRUE(eventually([&] { return c.destroyed.load() == 2; }));
    EXPECT_EQ(nettable_count(table), 2u);
}

// The change counter moves with every change of what a look-up by key
// finds, and with nothing else: look-ups, walks, a duplicate insertion, a
// second removal and a second freeing of one key leave it.
TEST_P(table_fixture, the_change_counter_moves_with_what_a_lookup_finds)
{
    std::atomic<uint64_t> changes{0};
    table = make(nettable_key_name, 0, 0, GetParam(), &changes);
    ASSERT_NE(table, nullptr);
    netxid a = table_name_of("a"), b = table_name_of("b");
    nettable_item *ia = nullptr, *ib = nullptr;
    uint64_t seen = changes.load();
    auto moved = [&] {
        const uint64_t now = changes.load();
        const bool m = now != seen;
        seen = now;
        return m;
    };
    ASSERT_EQ(nettable_insert(table, &a, nullptr, nullptr, &ia, 0), netresult_ok);
    EXPECT_TRUE(moved()) << "insertion";
    ASSERT_EQ(nettable_insert(table, &b, nullptr, nullptr, &ib, 0), netresult_ok);
    EXPECT_TRUE(moved()) << "insertion";
    nettable_item* again = nullptr;
    EXPECT_EQ(nettable_insert(table, &a, nullptr, nullptr, &again, 1), netresult_exists);
    nettable_release_reader(table);
    ASSERT_NE(nettable_find_live(table, a.raw), nullptr);
    nettable_release_reader(table);
    nettable_each(table, [](nettable_item*) { return true; });
    EXPECT_FALSE(moved()) << "a duplicate, a look-up and a walk";
    EXPECT_EQ(nettable_rekey(table, ib), netresult_ok);
    EXPECT_TRUE(moved()) << "a freed key";
    EXPECT_EQ(nettable_rekey(table, ib), netresult_ok);
    EXPECT_FALSE(moved()) << "a key freed twice";
    nettable_remove(table, a.raw);
    EXPECT_TRUE(moved()) << "removal";
    nettable_remove(table, a.raw);
    EXPECT_FALSE(moved()) << "removing what is gone";
    nettable_mark_deleted(table, ib);
    EXPECT_TRUE(moved()) << "deletion";
    ASSERT_EQ(nettable_insert(table, &a, nullptr, nullptr, &ia, 0), netresult_ok);
    EXPECT_TRUE(moved()) << "the name taken again";
    nettable_clear(table);
    EXPECT_TRUE(moved()) << "clearing";
    EXPECT_TRUE(eventually([&] { return c.destroyed.load() == 3; }));
    EXPECT_FALSE(moved()) << "freeing deleted items changes no look-up";
}

// A thread holds an item and reads its key without the lock while another
// thread removes it by key and inserts the name again: the key it reads is
// always the name it found the item by (under ThreadSanitizer also: no
// write to the key races with the reads).
TEST_P(table_fixture, held_item_keeps_its_key_while_another_thread_removes_it)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    constexpr int rounds = 300;
    netxid n = table_name_of("held.item");
    std::atomic<int> round{-1};
    std::atomic<int> holding{-1};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        for (int r = 0; r < rounds; ++r) {
            while (round.load() < r)
                std::this_thread::yield();
            nettable_item* it = nettable_find_live(table, n.raw);
            if (!it) {
                ADD_FAILURE() << "round " << r << ": the item is not there";
                holding.store(r);
                continue;
            }
            holding.store(r);
            // Reads while the removal runs, and once more after it.
            bool removed = false;
            while (!removed) {
                removed = nettable_item_is_deleted(it);
                if (std::memcmp(it->key.raw, n.raw, NETXID_SIZE) != 0)
                    ++mismatches;
            }
            nettable_release_reader(table);
        }
    });
    nettable_item* out = nullptr;
    for (int r = 0; r < rounds; ++r) {
        EXPECT_EQ(nettable_insert(table, &n, nullptr, nullptr, &out, 0), netresult_ok) << "round " << r;
        round.store(r);
        while (holding.load() < r)
            std::this_thread::yield();
        nettable_remove(table, n.raw);
    }
    reader.join();
    EXPECT_EQ(mismatches.load(), 0) << "reads of a held item's key that saw another key";
}

TEST_P(table_fixture, reader_keeps_removed_item_until_release)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    netxid n = table_name_of("held");
    nettable_item* item = nullptr;
    ASSERT_EQ(nettable_insert(table, &n, nullptr, nullptr, &item, 1), netresult_ok);
    nettable_remove(table, n.raw);
    auto t0 = std::chrono::steady_clock::now();
    nettable_wait_readers(table); // holds a reference itself: returns at once
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
    std::this_thread::sleep_for(60ms); // several collector looks
    EXPECT_EQ(reinterpret_cast<thing*>(item)->state.load(), alive);
    EXPECT_EQ(c.destroyed.load(), 0);
    nettable_release_reader(table);
    EXPECT_TRUE(eventually([&] { return c.destroyed.load() == 1; }, 200ms))
        << "freed within a few collector looks of the last release";
}

TEST_P(table_fixture, three_removed_items_are_all_freed)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    nettable_item* out = nullptr;
    for (const char* n : {"x", "y", "z"}) {
        netxid k = table_name_of(n);
        ASSERT_EQ(nettable_insert(table, &k, nullptr, nullptr, &out, 0), netresult_ok);
    }
    for (const char* n : {"x", "y", "z"}) {
        netxid k = table_name_of(n);
        nettable_remove(table, k.raw);
    }
    EXPECT_TRUE(eventually([&] { return c.destroyed.load() == 3; }));
}

TEST_P(table_fixture, destroy_waits_for_a_reader_on_another_thread)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    netxid n = table_name_of("long read");
    nettable_item* item = nullptr;
    ASSERT_EQ(nettable_insert(table, &n, nullptr, nullptr, &item, 0), netresult_ok);
    std::atomic<bool> holding{false}, released{false};
    std::thread reader([&] {
        nettable_lock(table);
        nettable_read_lock(table);
        nettable_unlock(table);
        holding = true;
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(reinterpret_cast<thing*>(item)->state.load(), alive);
        released = true;
        nettable_release_reader(table);
    });
    while (!holding)
        std::this_thread::yield();
    nettable* t = table;
    nettable_destroy(&t);
    EXPECT_TRUE(released.load()) << "destroy returned while a reader held the table";
    EXPECT_EQ(t, nullptr);
    reader.join();
    table = nullptr;
}

// A reader that arrives after an item was removed does not hold it back, so
// a table that is never without readers still collects.
TEST_P(table_fixture, later_readers_do_not_hold_back_removed_items)
{
    table = make(nettable_key_name, 0, 0, GetParam());
    ASSERT_NE(table, nullptr);
    netxid n = table_name_of("victim");
    nettable_item* item = nullptr;
    ASSERT_EQ(nettable_insert(table, &n, nullptr, nullptr, &item, 0), netresult_ok);

    std::atomic<int> step{0};
    std::thread early([&] {
        nettable_lock(table);
        nettable_read_lock(table);
        nettable_unlock(table);
        step = 1;
        while (step != 2)
            std::this_thread::yield();
        nettable_release_reader(table);
        step = 3;
    });
    while (step != 1)
        std::this_thread::yield();
    nettable_remove(table, n.raw);
    // The test thread becomes a reader after the removal: the table's total
    // never drops to zero from here on.
    nettable_lock(table);
    nettable_read_lock(table);
    nettable_unlock(table);
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(c.destroyed.load(), 0) << "the early reader may still use the item";
    step = 2;
    while (step != 3)
        std::this_thread::yield();
    early.join();
    EXPECT_EQ(table->reader_total, 1u);
    EXPECT_TRUE(eventually([&] { return c.destroyed.load() == 1; }, 500ms))
        << "the collector starved behind a reader that never saw the item";
    // A remover on another thread waits for the readers present when it
    // asks, here the test thread, and no longer.
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        nettable_wait_readers(table);
        waited = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(waited.load());
    nettable_release_reader(table);
    waiter.join();
    EXPECT_TRUE(waited.load());
}

// Overlapping readers on several threads: the table-wide total is almost
// never zero, yet removed items keep being freed.
TEST(nettable_hot, busy_registry_keeps_collecting)
{
    counters c;
    nettable_desc d{};
    d.item_size = sizeof(thing);
    d.construct = construct_thing;
    d.destroy = destroy_thing;
    d.flags = NETTABLE_TREE_INDEX;
    d.context = &c;
    nettable* table = nettable_create(&d);
    ASSERT_NE(table, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, r] {
            std::this_thread::sleep_for(std::chrono::milliseconds(r));
            while (!stop) {
                nettable_lock(table);
                nettable_read_lock(table);
                nettable_unlock(table);
                std::this_thread::sleep_for(2ms);
                nettable_release_reader(table);
            }
        });
    std::this_thread::sleep_for(10ms);
    int removed = 0;
    for (int i = 0; i < 200; ++i) {
        netxid n = table_name_of("hot" + std::to_string(i));
        nettable_item* item = nullptr;
        ASSERT_EQ(nettable_insert(table, &n, nullptr, nullptr, &item, 0), netresult_ok);
        nettable_remove(table, n.raw);
        ++removed;
    }
    bool caught_up = eventually([&] { return c.destroyed.load() == removed; }, 3000ms);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_TRUE(caught_up) << "freed " << c.destroyed.load() << " of " << removed << " while readers overlapped";
    nettable_destroy(&table);
    EXPECT_EQ(c.destroyed.load(), c.constructed.load());
}

// A table that names a pool takes its items and its trees' sentinels from
// that pool and gives them back; a pool name nobody registered refuses it.
TEST(nettable_pool, items_and_sentinels_come_from_the_named_pool)
{
    netruntime_for_tests runtime;
    const netxid pool_name = table_name_of("test.items");
    const netpool_desc pd{0, 64, 0};
    netpool* pool = netpool_create(&pd);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(netpool_register(&pool_name, pool), netresult_ok);

    counters c;
    nettable_desc d{};
    d.item_size = sizeof(thing);
    d.construct = construct_thing;
    d.destroy = destroy_thing;
    d.flags = NETTABLE_TREE_INDEX;
    d.context = &c;
    d.pool_name = table_name_of("no.such.pool");
    EXPECT_EQ(nettable_create(&d), nullptr);
    nettree_desc td{};
    td.compare = netxid_compare;
    td.pool_name = d.pool_name;
    EXPECT_EQ(nettree_create(&td), nullptr);

    d.pool_name = pool_name;
    nettable* table = nettable_create(&d);
    ASSERT_NE(table, nullptr);
    const uint64_t empty = netpool_used(pool);
    EXPECT_GE(empty, 2 * sizeof(nettree_node)) << "the index and readers trees' sentinels";
    for (int i = 0; i < 10; ++i) {
        netxid n = table_name_of("item" + std::to_string(i));
        ASSERT_EQ(nettable_insert(table, &n, nullptr, nullptr, nullptr, 0), netresult_ok);
    }
    EXPECT_GE(netpool_used(pool), empty + 10 * sizeof(thing));
    for (int i = 0; i < 10; ++i)
        nettable_remove(table, table_name_of("item" + std::to_string(i)).raw);
    EXPECT_TRUE(eventually([&] { return c.destroyed.load() == 10; }));
    EXPECT_TRUE(eventually([&] { return netpool_used(pool) == empty; })) << "removed items go back to the pool";
    nettable_destroy(&table);
    EXPECT_EQ(netpool_used(pool), 0u);

    netpool_unregister(&pool_name);
    netpool_destroy(&pool);
}

// Eight threads insert, read and remove at once. No item may be destroyed
// while a thread reads it; every removed item is freed once nobody reads.
TEST(nettable_threads, eight_threads_insert_read_remove)
{
    counters c;
    nettable_desc d{};
    d.item_size = sizeof(thing);
    d.construct = construct_thing;
    d.destroy = destroy_thing;
    d.flags = NETTABLE_TREE_INDEX;
    d.context = &c;
    nettable* table = nettable_create(&d);
    ASSERT_NE(table, nullptr);

    constexpr int names = 48;
    std::atomic<int> violations{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) * 7919u);
            for (int i = 0; i < 3000; ++i) {
                netxid n = table_name_of("obj" + std::to_string(rng() % names));
                int op = static_cast<int>(rng() % 10);
                if (op < 3) {
                    uint64_t payload = static_cast<uint64_t>(t);
                    nettable_item* out = nullptr;
                    nettable_insert(table, &n, nullptr, &payload, &out, 0);
                } else if (op < 5) {
                    if (op == 3)
                        nettable_remove(table, n.raw);
                    else
                        nettable_remove_keep_key(table, n.raw);
                } else {
                    nettable_lock(table);
                    nettable_item* it = nettable_find(table, n.raw);
                    if (!it || nettable_item_is_deleted(it)) {
                        nettable_unlock(table);
                        continue;
                    }
                    nettable_read_lock(table);
                    nettable_unlock(table);
                    auto* th = reinterpret_cast<thing*>(it);
                    for (int k = 0; k < 20; ++k) {
                        if (th->state.load() != alive)
                            ++violations;
                        if (k % 5 == 0)
                            std::this_thread::yield();
                    }
                    ++reads;
                    nettable_release_reader(table);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(table->reader_total, 0u);
    // Nobody reads any more: every removed item goes.
    int live = static_cast<int>(nettable_count(table));
    EXPECT_TRUE(eventually([&] { return c.destroyed.load() == c.constructed.load() - live; }))
        << c.destroyed.load() << " destroyed, " << c.constructed.load() << " made, " << live << " live";
    nettable_destroy(&table);
    EXPECT_EQ(c.destroyed.load(), c.constructed.load());
}

TEST(nettable_readers, entries_of_threads_that_stopped_reading_are_freed)
{
    nettable_desc d{};
    d.item_size = sizeof(nettable_item);
    nettable* table = nettable_create(&d);
    ASSERT_NE(table, nullptr);
    for (int i = 0; i < 100; ++i)
        std::thread([table] {
            nettable_lock(table);
            nettable_read_lock(table);
            nettable_unlock(table);
            nettable_release_reader(table);
        }).join();
    nettable_lock(table);
    EXPECT_LE(table->readers->count, 33u) << "one idle entry per thread that ever read";
    EXPECT_EQ(table->reader_total, 0u);
    nettable_unlock(table);
    nettable_destroy(&table);
}

TEST(netlock, reentrant_and_exclusive)
{
    netlock lock;
    netlock_enter(&lock);
    netlock_enter(&lock);
    EXPECT_TRUE(netlock_held(&lock));
    std::thread([&] {
        EXPECT_FALSE(netlock_held(&lock));
        netlock_leave(&lock); // not the holder: ignored
    }).join();
    netlock_leave(&lock);
    EXPECT_TRUE(netlock_held(&lock)) << "one entry left";
    netlock_leave(&lock);
    EXPECT_FALSE(netlock_held(&lock));
    netlock_enter(nullptr);
    netlock_leave(nullptr);
    EXPECT_FALSE(netlock_held(nullptr));

    // Plain counter guarded by the lock, with holders that stay long enough
    // for waiters to go to sleep.
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                netlock_enter(&lock);
                ++counter;
                if (i % 5000 == t)
                    std::this_thread::sleep_for(1ms);
                netlock_leave(&lock);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000u);
}

TEST(nettable_bad_input, every_call_answers)
{
    EXPECT_EQ(nettable_create(nullptr), nullptr);
    nettable_desc d{};
    d.item_size = sizeof(nettable_item) - 1;
    EXPECT_EQ(nettable_create(&d), nullptr) << "item smaller than the header";
    d.item_size = sizeof(nettable_item);
    d.key_kind = 6;
    EXPECT_EQ(nettable_create(&d), nullptr) << "unknown key kind";
    d.key_kind = nettable_key_u16;
    d.key_count = 0;
    EXPECT_EQ(nettable_create(&d), nullptr) << "generated kind without keys";
    d.key_count = 5;
    d.first_key = 0x10000;
    EXPECT_EQ(nettable_create(&d), nullptr) << "first key beyond two bytes";

    nettable_item* out = reinterpret_cast<nettable_item*>(1);
    netxid n = table_name_of("n");
    EXPECT_EQ(nettable_insert(nullptr, &n, nullptr, nullptr, &out, 1), netresult_refused);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(nettable_find(nullptr, n.raw), nullptr);
    EXPECT_EQ(nettable_read_lock(nullptr), -1);
    EXPECT_EQ(nettable_read_unlock(nullptr), -1);
    EXPECT_EQ(nettable_first(nullptr), nullptr);
    EXPECT_EQ(nettable_next(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(nettable_rekey(nullptr, nullptr), netresult_refused);
    EXPECT_FALSE(nettable_item_matches(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(nettable_item_is_deleted(nullptr));
    EXPECT_EQ(nettable_count(nullptr), 0u);
    EXPECT_FALSE(nettable_collect(nullptr));
    uint64_t v;
    EXPECT_EQ(nettable_decode_key(nullptr, &n, &v), -1);
    nettable_release_reader(nullptr);
    nettable_remove(nullptr, n.raw);
    nettable_remove_keep_key(nullptr, n.raw);
    nettable_mark_deleted(nullptr, nullptr);
    nettable_clear(nullptr);
    nettable_wake_collector(nullptr);
    nettable_wait_readers(nullptr);
    nettable_lock(nullptr);
    nettable_unlock(nullptr);
    nettable_destroy(nullptr);
    nettable* none = nullptr;
    nettable_destroy(&none);

    d = {};
    d.item_size = sizeof(nettable_item);
    nettable* t = nettable_create(&d);
    ASSERT_NE(t, nullptr);
    netxid zero{};
    EXPECT_EQ(nettable_insert(t, nullptr, nullptr, nullptr, &out, 0), netresult_refused) << "name table needs a name";
    EXPECT_EQ(nettable_insert(t, &zero, nullptr, nullptr, &out, 0), netresult_refused) << "all zero is no name";
    EXPECT_EQ(nettable_insert(t, &n, nullptr, nullptr, nullptr, 0), netresult_ok) << "out is optional";
    EXPECT_EQ(nettable_read_unlock(t), -1) << "no reference held";
    EXPECT_EQ(nettable_find(t, nullptr), nullptr);
    nettable_remove(t, nullptr);
    nettable_mark_deleted(t, nullptr);
    EXPECT_EQ(nettable_rekey(t, nullptr), netresult_refused);
    EXPECT_EQ(nettable_decode_key(t, &n, &v), -1) << "names carry no number";
    nettable_destroy(&t);
    EXPECT_EQ(t, nullptr);
}

} // namespace
