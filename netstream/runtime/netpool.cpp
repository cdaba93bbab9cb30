#include "runtime/netpool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/nethash.h"
#include "runtime/netmem.h"
#include "runtime/nettime.h"
#include "runtime/nettree.h"

namespace {

// Heap-mode blocks. The index is searched by the caller's address before a
// node is touched, so a pointer the pool never gave is never read.
// Small blocks carry their index node in the 64 bytes in front of the
// caller's bytes: one plain malloc, aligned by hand (the node's owner keeps
// what malloc returned), which glibc serves from its per-thread cache, where
// aligned_alloc would always take its slow path.
// Larger blocks are an aligned_alloc of exactly the caller's size (rounded to
// 64) with the node in a small malloc of its own: a header in front would
// push batches of page-sized blocks over glibc's trim threshold, which then
// hands memory back to the kernel on every free and faults it in again.
static_assert(sizeof(nettree_node_block) <= NETMEM_ALIGN, "index node fits the block header");
constexpr uint64_t heap_header = NETMEM_ALIGN;
constexpr uint64_t heap_slack = NETMEM_ALIGN - alignof(std::max_align_t);
constexpr uint64_t heap_small_limit = 1024 - heap_header - heap_slack;

// Large requests on big pools start their search at a random bitmap byte,
// which spreads them over the area.
constexpr uint64_t random_start_pool_size = 0x800000;
constexpr uint64_t random_start_min_total = 1024;

uint64_t round_up(uint64_t v, uint64_t step) { return (v + step - 1) / step * step; }

uint64_t pool_size_of(uint64_t requested)
{
    if (requested > NETPOOL_MAX_SIZE)
        requested = NETPOOL_MAX_SIZE;
    return round_up(requested, NETPOOL_SIZE_STEP);
}

uint64_t granule_of(uint64_t hint)
{
    if (hint < 8)
        return 16;
    uint64_t want = hint < 128 ? hint : 128;
    uint64_t g = 8;
    while (g < want)
        g <<= 1;
    return g;
}

netpool* new_pool()
{
    void* block = netmem_alloc(sizeof(netpool));
    if (!block)
        return nullptr;
    // The record is zeroed; only the lock needs constructing.
    auto* pool = static_cast<netpool*>(block);
    new (&pool->lock) std::mutex();
    return pool;
}

void free_pool(netpool* pool)
{
    pool->lock.~mutex();
    void* block = pool;
    netmem_free(&block);
}

bool make_index(netpool* pool)
{
    nettree_desc desc{};
    desc.compare = netkey_compare_u64;
    pool->index = nettree_create(&desc);
    return pool->index != nullptr;
}

void set_bitmap_geometry(netpool* pool)
{
    pool->map_unit = pool->granule * 8;
    pool->granule_count = round_up(pool->size / pool->granule, 8);
    pool->map_bytes = pool->size / pool->map_unit;
}

// ---- heap mode ----

// Frees a heap-mode block and its node, whichever layout it has.
void heap_release(nettree_node_block* entry)
{
    if (entry->user[1] <= heap_small_limit) {
        std::free(entry->node.owner);
        return;
    }
    std::free(reinterpret_cast<void*>(entry->user[0]));
    std::free(entry);
}

void* heap_alloc(netpool* pool, uint64_t n)
{
    if (n > SIZE_MAX - heap_header - NETMEM_ALIGN)
        return nullptr;
    nettree_node_block* entry;
    uint8_t* user;
    if (n <= heap_small_limit) {
        void* raw = std::malloc(static_cast<size_t>(heap_header + heap_slack + n));
        if (!raw)
            return nullptr;
        auto* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + NETMEM_ALIGN - 1) &
                                                ~uintptr_t(NETMEM_ALIGN - 1));
        entry = reinterpret_cast<nettree_node_block*>(base);
        user = base + heap_header;
        std::memset(entry, 0, sizeof *entry);
        entry->node.owner = raw;
    } else {
        entry = static_cast<nettree_node_block*>(std::calloc(1, sizeof(nettree_node_block)));
        user = static_cast<uint8_t*>(
            std::aligned_alloc(NETMEM_ALIGN, static_cast<size_t>((n + NETMEM_ALIGN - 1) & ~uint64_t(NETMEM_ALIGN - 1))));
        if (!entry || !user) {
            std::free(entry);
            std::free(user);
            return nullptr;
        }
        entry->node.owner = entry;
    }
    // Zeroed outside the lock.
    std::memset(user, 0, static_cast<size_t>(n));
    entry->node.key = user;
    entry->user[0] = reinterpret_cast<uintptr_t>(user);
    entry->user[1] = n;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        bool refused = pool->limited && pool->size - pool->used < n;
        if (!refused && nettree_insert(pool->index, &entry->node)) {
            pool->used += n;
            return user;
        }
    }
    heap_release(entry);
    return nullptr;
}

int32_t heap_free(netpool* pool, void* user)
{
    nettree_node_block* entry;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        nettree_node* node = nettree_find(pool->index, user);
        if (!node)
            return netresult_failed;
        entry = reinterpret_cast<nettree_node_block*>(node);
        pool->used -= entry->user[1];
        nettree_remove(pool->index, node);
    }
    heap_release(entry);
    return netresult_ok;
}

// ---- bitmap mode ----

inline bool bit_set(const netpool* pool, uint64_t g) { return pool->bitmap[g >> 3] & (0x80u >> (g & 7)); }

void mark_bits(netpool* pool, uint64_t first, uint64_t count, bool on)
{
    uint64_t g = first, end = first + count;
    while (g < end) {
        if ((g & 7) == 0 && end - g >= 8) {
            pool->bitmap[g >> 3] = on ? 0xFF : 0x00;
            g += 8;
            continue;
        }
        uint8_t mask = uint8_t(0x80u >> (g & 7));
        if (on)
            pool->bitmap[g >> 3] |= mask;
        else
            pool->bitmap[g >> 3] &= uint8_t(~mask);
        ++g;
    }
}

bool bits_all_set(const netpool* pool, uint64_t first, uint64_t count)
{
    for (uint64_t g = first; g < first + count; ++g)
        if (!bit_set(pool, g))
            return false;
    return true;
}

// First run of `need` clear granules; UINT64_MAX when there is none.
uint64_t find_granules(const netpool* pool, uint64_t need)
{
    uint64_t run = 0, start = 0;
    for (uint64_t g = 0; g < pool->granule_count;) {
        if ((g & 7) == 0 && pool->bitmap[g >> 3] == 0xFF) {
            run = 0;
            g += 8;
            continue;
        }
        if (bit_set(pool, g)) {
            run = 0;
        } else {
            if (run == 0)
                start = g;
            if (++run == need)
                return start;
        }
        ++g;
    }
    return UINT64_MAX;
}

uint64_t find_bytes_from(const netpool* pool, uint64_t from, uint64_t need)
{
    uint64_t run = 0, start = 0;
    for (uint64_t b = from; b < pool->map_bytes; ++b) {
        if (pool->bitmap[b] != 0) {
            run = 0;
            continue;
        }
        if (run == 0)
            start = b;
        if (++run == need)
            return start;
    }
    return UINT64_MAX;
}

// How a block of n caller bytes is laid out: the rounded total and whether it
// lives on the granule path (below one bitmap byte's worth) or the byte path.
struct bitmap_span {
    uint64_t total;
    bool granules;
};

bitmap_span span_of(const netpool* pool, uint64_t n)
{
    uint64_t total = n + NETPOOL_BLOCK_OVERHEAD;
    if (total < pool->map_unit)
        return {round_up(total, pool->granule), true};
    return {round_up(total, pool->map_unit), false};
}

void* bitmap_alloc(netpool* pool, uint64_t n)
{
    // A request beyond the area can never fit; this also keeps n + 16 and the
    // 32-bit size field of the header from overflowing.
    if (n > pool->size)
        return nullptr;
    bitmap_span span = span_of(pool, n);
    uint8_t* header;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        if (pool->limited && pool->size - pool->used < span.total)
            return nullptr;
        if (span.granules) {
            uint64_t need = span.total / pool->granule;
            uint64_t first = find_granules(pool, need);
            if (first == UINT64_MAX)
                return nullptr;
            mark_bits(pool, first, need, true);
            header = pool->area + first * pool->granule;
        } else {
            uint64_t need = span.total / pool->map_unit;
            uint64_t from = 0;
            if (pool->size >= random_start_pool_size && span.total >= random_start_min_total)
                from = static_cast<uint64_t>(netrand15()) % pool->map_bytes;
            uint64_t first = find_bytes_from(pool, from, need);
            if (first == UINT64_MAX && from != 0)
                first = find_bytes_from(pool, 0, need);
            if (first == UINT64_MAX)
                return nullptr;
            std::memset(pool->bitmap + first, 0xFF, need);
            header = pool->area + first * pool->map_unit;
        }
        pool->used += span.total;
    }
    uint8_t* user = header + 8;
    uint64_t word = (uint64_t(netcrc32(reinterpret_cast<uintptr_t>(user))) << 32) | (n & 0xFFFFFFFFu);
    std::memcpy(header, &word, sizeof word);
    std::memset(user, 0, n);
    std::memcpy(user + n, &NETPOOL_GUARD_WORD, sizeof NETPOOL_GUARD_WORD);
    return user;
}

int32_t bitmap_free(netpool* pool, void* block)
{
    auto area = reinterpret_cast<uintptr_t>(pool->area);
    auto user = reinterpret_cast<uintptr_t>(block);
    // Only addresses whose header lies inside the area are read at all.
    if (user < area + 8 || user - area > pool->size)
        return netresult_failed;
    uint64_t offset = user - 8 - area;
    std::lock_guard<std::mutex> hold(pool->lock);
    uint64_t word;
    std::memcpy(&word, pool->area + offset, sizeof word);
    uint64_t n = word & 0xFFFFFFFFu;
    bitmap_span span = span_of(pool, n);
    if (offset + span.total > pool->size)
        return netresult_failed;
    // An address the pool never gave (or gave and took back) must not clear
    // another block's bits: the block must start on its unit, carry the check
    // word of its own address and its guard, and still be marked in use.
    uint64_t unit = span.granules ? pool->granule : pool->map_unit;
    if (offset % unit != 0 || uint32_t(word >> 32) != netcrc32(user))
        return netresult_failed;
    uint64_t guard;
    std::memcpy(&guard, pool->area + offset + 8 + n, sizeof guard);
    if (guard != NETPOOL_GUARD_WORD)
        return netresult_failed;
    if (span.granules) {
        uint64_t first = offset / pool->granule, count = span.total / pool->granule;
        if (!bits_all_set(pool, first, count))
            return netresult_failed;
        mark_bits(pool, first, count, false);
    } else {
        uint64_t first = offset / pool->map_unit, count = span.total / pool->map_unit;
        for (uint64_t b = first; b < first + count; ++b)
            if (pool->bitmap[b] != 0xFF)
                return netresult_failed;
        std::memset(pool->bitmap + first, 0, count);
    }
    // Forget the header so that a second free of the same address fails even
    // when a later block has reused the bits.
    std::memset(pool->area + offset, 0, 8);
    pool->used -= span.total;
    return netresult_ok;
}

} // namespace

netpool* netpool_create(const netpool_desc* desc)
{
    if (!desc)
        return nullptr;
    bool bitmap = (desc->flags & NETPOOL_FLAG_BITMAP) != 0;
    if (bitmap && (desc->granule_hint == 0 || desc->size == 0))
        return nullptr;
    netpool* pool = new_pool();
    if (!pool)
        return nullptr;
    pool->size = pool_size_of(desc->size);
    pool->granule = granule_of(desc->granule_hint);
    pool->flags = desc->flags;
    pool->limited = desc->size != 0;
    pool->bitmap_mode = bitmap;
    bool made;
    if (bitmap) {
        set_bitmap_geometry(pool);
        pool->area = static_cast<uint8_t*>(netmem_alloc(pool->size));
        pool->bitmap = static_cast<uint8_t*>(netmem_alloc(pool->granule_count / 8));
        made = pool->area && pool->bitmap;
    } else {
        made = make_index(pool);
    }
    if (!made)
        netpool_destroy(&pool);
    return pool;
}

netpool* netpool_create_sub(netpool* parent, uint64_t n)
{
    if (!parent || n == 0)
        return nullptr;
    netpool* pool = new_pool();
    if (!pool)
        return nullptr;
    pool->granule = parent->granule;
    pool->flags = parent->flags;
    pool->bitmap_mode = parent->bitmap_mode;
    pool->parent = parent;
    pool->size = pool_size_of(n);
    bool made;
    if (pool->bitmap_mode) {
        set_bitmap_geometry(pool);
        pool->limited = 1;
        pool->area = static_cast<uint8_t*>(netpool_alloc(parent, pool->size));
        pool->bitmap = static_cast<uint8_t*>(netpool_alloc(parent, pool->granule_count / 8));
        made = pool->area && pool->bitmap;
    } else {
        pool->limited = 0;
        made = make_index(pool);
    }
    if (!made)
        netpool_destroy(&pool);
    return pool;
}

void netpool_destroy(netpool** slot)
{
    if (!slot || !*slot)
        return;
    netpool* pool = *slot;
    void* area = pool->area;
    void* bitmap = pool->bitmap;
    if (pool->parent) {
        netpool_free(pool->parent, &area);
        netpool_free(pool->parent, &bitmap);
    } else {
        netmem_free(&area);
        netmem_free(&bitmap);
    }
    nettree_destroy(&pool->index);
    free_pool(pool);
    *slot = nullptr;
}

void* netpool_alloc(netpool* pool, uint64_t n)
{
    if (!pool || n == 0)
        return nullptr;
    return pool->bitmap_mode ? bitmap_alloc(pool, n) : heap_alloc(pool, n);
}

int32_t netpool_free(netpool* pool, void** block)
{
    if (!block)
        return netresult_failed;
    void* p = *block;
    *block = nullptr;
    if (!p)
        return netresult_ok;
    if (!pool)
        return netresult_failed;
    return pool->bitmap_mode ? bitmap_free(pool, p) : heap_free(pool, p);
}

uint64_t netpool_used(netpool* pool)
{
    if (!pool)
        return 0;
    std::lock_guard<std::mutex> hold(pool->lock);
    return pool->used;
}

void* netpool_record_alloc(netpool* pool, uint64_t n)
{
    if (pool)
        return netpool_alloc(pool, n);
    if (n > SIZE_MAX)
        return nullptr;
    return netmem_alloc(static_cast<size_t>(n));
}

int32_t netpool_record_free(netpool* pool, void** record)
{
    if (!record)
        return netresult_failed;
    if (pool)
        return netpool_free(pool, record);
    netmem_free(record);
    return netresult_ok;
}
