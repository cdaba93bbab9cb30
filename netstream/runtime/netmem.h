// Zeroed, 64-byte-aligned heap blocks.
//
// Records of the core and the blocks that callers free themselves (Base64
// texts, heap-mode pool blocks) come from here, so that one free function
// fits all of them and no record shares a cache line with another.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t NETMEM_ALIGN = 64;

// A zeroed block of at least n bytes aligned to 64 bytes. nullptr for n = 0,
// for a size that cannot be rounded up to the alignment, or when memory runs
// out.
void* netmem_alloc(size_t n);

// A zeroed T (a plain record) aligned to 64 bytes, or nullptr.
template <typename T>
T* netmem_new()
{
    static_assert(alignof(T) <= NETMEM_ALIGN, "record alignment above 64");
    return static_cast<T*>(netmem_alloc(sizeof(T)));
}

// Frees a block of netmem_alloc and clears *block. Nothing happens for a
// null slot or an empty one.
void netmem_free(void** block);

// Same for a typed slot.
template <typename T>
void netmem_delete(T** record)
{
    if (!record)
        return;
    void* p = const_cast<void*>(static_cast<const void*>(*record));
    netmem_free(&p);
    *record = nullptr;
}
