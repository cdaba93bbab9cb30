// The fragments of one message being joined again, as the paced and flow
// receivers keep them: a slot holds an array of pointers to fragment
// records (each a header with its bytes after it), sorted by the receiver's
// own key, and the receiver keeps the total of bytes held by all its slots.
//
// Slot needs the members fragments (Fragment**), held and capacity
// (uint32_t) and received_bytes (uint64_t); Fragment needs length
// (uint32_t). The caller finds the place and refuses duplicates and what is
// over its limits; these only file, and free.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "runtime/netmem.h"

// Files a copy of bytes as a new fragment at position at of the slot's
// array, which grows when full: to first_capacity the first time, then
// doubling, never beyond limit (0: no limit) but always by at least one.
// The caller fills the record's other fields. Adds length to the slot's and
// to *held_bytes. nullptr (nothing changed) when memory runs out.
template <typename Slot, typename Fragment>
Fragment* netstream_slot_file(Slot* s, uint32_t at, uint32_t first_capacity, uint32_t limit, const uint8_t* bytes,
                              size_t length, uint64_t* held_bytes)
{
    if (s->held == s->capacity) {
        uint32_t grown = s->capacity ? s->capacity * 2 : first_capacity;
        if (limit && grown > limit)
            grown = limit;
        if (grown <= s->held)
            grown = s->held + 1;
        auto* bigger = static_cast<Fragment**>(netmem_alloc(sizeof(Fragment*) * grown));
        if (!bigger)
            return nullptr;
        if (s->held)
            std::memcpy(bigger, s->fragments, sizeof(Fragment*) * s->held);
        void* old = s->fragments;
        netmem_free(&old);
        s->fragments = bigger;
        s->capacity = grown;
    }
    void* block = netmem_alloc(sizeof(Fragment) + length);
    if (!block)
        return nullptr;
    auto* f = new (block) Fragment();
    f->length = static_cast<uint32_t>(length);
    if (length)
        std::memcpy(f + 1, bytes, length);
    std::memmove(s->fragments + at + 1, s->fragments + at, sizeof(Fragment*) * (s->held - at));
    s->fragments[at] = f;
    ++s->held;
    s->received_bytes += length;
    *held_bytes += length;
    return f;
}

// Frees every fragment of the slot and its array, and takes their bytes off
// *held_bytes. The caller resets the slot's other members.
template <typename Slot>
void netstream_slot_free_fragments(Slot* s, uint64_t* held_bytes)
{
    for (uint32_t i = 0; i < s->held; ++i) {
        *held_bytes -= s->fragments[i]->length;
        void* block = s->fragments[i];
        netmem_free(&block);
    }
    void* array = s->fragments;
    netmem_free(&array);
    s->fragments = nullptr;
    s->held = s->capacity = 0;
}
