// Pooled byte buffers: a block from the default pool with its length and a
// caller's word that travels with the bytes.
//
// A buffer either owns its block (allocated 1: the block came from the
// default pool and goes back there with netbuf_release) or points at bytes
// someone else keeps (allocated 0), such as a text a descriptor still holds.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct netbuf {
    int32_t allocated; // 1 when data is a block of the default pool
    uint32_t value;    // a caller's word, copied by netbuf_assign
    uint64_t capacity; // bytes of the data block
    uint64_t length;   // bytes in use, at most capacity
    uint8_t* data;     // the block, or nullptr
};

// Takes n zeroed bytes from the default pool into buf->data: allocated 1,
// capacity n, length 0; returns data. A block the buffer already owns is not
// given back: release it first.
// nullptr, the buffer untouched, when buf is missing, n is 0 or the runtime
// has no default pool; nullptr with data cleared when the pool refuses.
uint8_t* netbuf_alloc(netbuf* buf, uint64_t n);

// Clears dst's whole block, then copies min(src length, src capacity, dst
// capacity) bytes of src when both blocks exist, sets dst's length to that
// count and dst's value to src's. dst's capacity never changes: a longer
// source is cut. dst and src may be the same buffer or share bytes.
// Returns dst's data; nullptr (nothing changed) when dst or src is missing.
uint8_t* netbuf_assign(netbuf* dst, const netbuf* src);

// Gives an owned block back to the default pool and clears the buffer
// (allocated, value, capacity, length, data). A buffer that does not own its
// bytes is only cleared.
// netresult_ok; netresult_failed for a missing buffer, or an owned block the
// default pool does not hold (or no default pool); the buffer is cleared
// then too.
int32_t netbuf_release(netbuf* buf);
