// Memory pools: zeroed blocks handed out and taken back, with a byte count
// and an optional size limit.
//
// Heap mode (every pool of the system): each block is its own 64-byte-aligned
// heap allocation, tracked in an index keyed by the block address, so that a
// free can tell the pool's blocks from any other pointer.
// Bitmap mode (descriptor flag NETPOOL_FLAG_BITMAP): the pool owns one area
// and an occupancy bitmap with one bit per granule; blocks are cut from the
// area without heap calls.
//
// Pools are shared by name through the pool registry (netpool_registry.h).
// Each pool has its own lock; allocation and free may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/netresult.h"

struct nettree;

// Descriptor flag: bitmap mode. No other flag bit has a meaning.
constexpr uint32_t NETPOOL_FLAG_BITMAP = 1u << 1;

// The largest pool size; larger descriptor sizes are cut to it.
constexpr uint64_t NETPOOL_MAX_SIZE = 1ull << 31;
// Pool sizes are multiples of this.
constexpr uint64_t NETPOOL_SIZE_STEP = 2048;
// Written after the user bytes of every bitmap-mode block, for inspection.
constexpr uint64_t NETPOOL_GUARD_WORD = 0xFAB5610784C239DEull;
// Bytes of a bitmap-mode block beyond the caller's: 8-byte header, 8-byte guard.
constexpr uint64_t NETPOOL_BLOCK_OVERHEAD = 16;

struct netpool_desc {
    uint64_t size;         // bytes; 0 = no limit (heap mode only)
    uint64_t granule_hint; // allocation unit wanted in bitmap mode
    uint32_t flags;        // NETPOOL_FLAG_BITMAP or 0
};

struct netpool {
    uint64_t size;          // usable bytes: min(descriptor size, 2^31) rounded up to 2048
    uint64_t granule;       // bitmap unit: 16 for hints below 8, else the power of two >= min(hint, 128)
    uint32_t flags;         // the descriptor's flags
    nettree* index;         // heap mode: handed-out blocks by address
    uint8_t* area;          // bitmap mode: the area blocks are cut from
    uint8_t* bitmap;        // bitmap mode: one bit per granule, MSB first; 1 = in use
    uint64_t granule_count; // bitmap mode: size / granule, rounded up to a multiple of 8
    uint64_t map_bytes;     // bitmap mode: size / (granule * 8)
    uint64_t map_unit;      // bitmap mode: granule * 8, the bytes one bitmap byte covers
    std::mutex lock;        // guards index, bitmap and used
    uint64_t used;          // bytes handed out (bitmap mode: rounded, headers included)
    netpool* parent;        // the pool a sub-pool was carved from, or nullptr
    uint32_t limited;       // 1 when the size limit is enforced
    uint32_t bitmap_mode;   // 1 in bitmap mode
};

// Makes a pool. nullptr for a missing descriptor, in bitmap mode for a zero
// granule hint or a zero size, or when memory runs out (nothing is left
// behind).
netpool* netpool_create(const netpool_desc* desc);

// Carves a sub-pool of n bytes (rounded up to 2048, at most 2^31) out of
// parent, with the parent's granule and flags. Below a heap-mode parent it is
// a heap-mode pool of its own whose size is recorded but not enforced; below
// a bitmap-mode parent its area and bitmap are blocks of the parent and its
// size is enforced. nullptr for a missing parent, n = 0, or when the parent
// cannot give the area or memory runs out.
netpool* netpool_create_sub(netpool* parent, uint64_t n);

// Frees the pool's area and bitmap (a sub-pool returns them to its parent),
// its index and the pool, and clears *pool. Blocks still handed out are not
// reclaimed: their owners return them first. Nothing happens for a missing
// pool.
void netpool_destroy(netpool** pool);

// n zeroed bytes; in heap mode aligned to 64 bytes, in bitmap mode to 8.
// nullptr for a missing pool, n = 0, a limit that n would exceed (the pool is
// unchanged), no room in the area, or no memory.
void* netpool_alloc(netpool* pool, uint64_t n);

// Returns *block to the pool and clears *block in every case.
// netresult_ok when *block was already empty or the block was returned;
// netresult_failed when the slot or the pool is missing, or the block is not
// one the pool handed out and still holds (the pool is unchanged).
int32_t netpool_free(netpool* pool, void** block);

// Bytes currently handed out (read under the pool's lock); 0 without a pool.
uint64_t netpool_used(netpool* pool);

// Zeroed records from a pool when one is given, else from the heap
// (netmem_alloc), the way tables and trees take their items and sentinels.
// Heap-mode pools and the heap give 64-byte alignment.
// nullptr for n = 0 or when memory runs out or the pool refuses.
void* netpool_record_alloc(netpool* pool, uint64_t n);

// Gives a record of netpool_record_alloc back to where it came from (the
// same pool, or the heap for nullptr) and clears *record.
// netresult_ok, also for an empty slot; netresult_failed for a missing slot
// or a block the pool does not hold.
int32_t netpool_record_free(netpool* pool, void** record);

template <typename T>
T* netpool_new(netpool* pool)
{
    static_assert(alignof(T) <= 64, "record alignment above 64");
    return static_cast<T*>(netpool_record_alloc(pool, sizeof(T)));
}

template <typename T>
int32_t netpool_delete(netpool* pool, T** record)
{
    if (!record)
        return netresult_failed;
    void* p = const_cast<void*>(static_cast<const void*>(*record));
    int32_t r = netpool_record_free(pool, &p);
    *record = nullptr;
    return r;
}
