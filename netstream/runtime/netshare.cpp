/*
 * Keeps a reference count and the bytes it guards in one aligned allocation, and carries messages
 * made of several byte ranges through a queue. Creation sets the count to 1, and the release that
 * takes it from 1 to 0 destroys the header and frees the whole allocation. A posted message is
 * flattened into a part count, the part records and the bytes that lie outside counted blocks. The
 * receiver rebuilds usable pointers from that payload, and gives the block references back before
 * the message goes.
 */
#include "runtime/netshare.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/netmem.h"
#include "runtime/netqueue.h"
#include "runtime/netresult.h"

namespace {

void* block_alloc(uint64_t size)
{
    // Refusing sizes near SIZE_MAX keeps the sum below from wrapping round to a small allocation.
    if (size == 0 || size > SIZE_MAX - NETSHARE_DATA_OFFSET - NETMEM_ALIGN)
        return nullptr;
    // A frame's bytes are written once by the maker: no clearing first.
    const size_t total = (static_cast<size_t>(size) + NETSHARE_DATA_OFFSET + NETMEM_ALIGN - 1) & ~(NETMEM_ALIGN - 1);
    // aligned_alloc wants a multiple of the alignment, hence the rounding: with 64-byte alignment,
    // size 100 gives (100 + 64 + 63) rounded down to 192.
    return std::aligned_alloc(NETMEM_ALIGN, total);
}

} // namespace

netshare* netshare_create(uint64_t size)
{
    void* p = block_alloc(size);
    if (!p)
        return nullptr;
    auto* b = new (p) netshare{};
    b->refs.store(1, std::memory_order_relaxed);
    b->size = size;
    return b;
}

netshare* netshare_copy(const void* bytes, uint64_t size)
{
    if (!bytes)
        return nullptr;
    netshare* b = netshare_create(size);
    if (b)
        std::memcpy(netshare_data(b), bytes, size);
    return b;
}

uint8_t* netshare_data(netshare* block)
{
    return block ? reinterpret_cast<uint8_t*>(block) + NETSHARE_DATA_OFFSET : nullptr;
}

const uint8_t* netshare_data(const netshare* block)
{
    return block ? reinterpret_cast<const uint8_t*>(block) + NETSHARE_DATA_OFFSET : nullptr;
}

uint64_t netshare_size(const netshare* block)
{
    return block ? block->size : 0;
}

// Plain pointer arithmetic with no check: a pointer into the middle of a block yields a bogus
// header.
netshare* netshare_of_data(const void* data)
{
    if (!data)
        return nullptr;
    return reinterpret_cast<netshare*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(data)) - NETSHARE_DATA_OFFSET);
}

// Relaxed order is enough, because the caller must already hold a reference that keeps the block
// alive.
netshare* netshare_ref(netshare* block)
{
    if (block)
        block->refs.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void netshare_release(netshare** slot)
{
    if (!slot || !*slot)
        return;
    netshare* b = *slot;
    *slot = nullptr;
    // The last holder's free must see every other holder's reads done.
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    b->~netshare();
    std::free(b);
}

uint64_t netshare_refs(const netshare* block)
{
    return block ? block->refs.load(std::memory_order_relaxed) : 0;
}

uint64_t netshare_parts_length(const netshare_part* parts, uint64_t count)
{
    uint64_t n = 0;
    for (uint64_t i = 0; parts && i < count; ++i)
        n += parts[i].length;
    return n;
}

// Parts of lengths 4 and 6 with from 5 and room 3: the first is skipped and from becomes 1, then 3
// bytes are taken from offset 1 of the second.
uint64_t netshare_parts_copy(const netshare_part* parts, uint64_t count, uint64_t from, void* out, uint64_t room)
{
    uint64_t copied = 0;
    auto* to = static_cast<uint8_t*>(out);
    for (uint64_t i = 0; parts && i < count && copied < room; ++i) {
        const uint64_t length = parts[i].length;
        // Empty parts always end here, so their possibly null data never reaches memcpy.
        if (from >= length) {
            from -= length;
            continue;
        }
        const uint64_t take = std::min(length - from, room - copied);
        std::memcpy(to + copied, static_cast<const uint8_t*>(parts[i].data) + from, take);
        copied += take;
        from = 0;
    }
    return copied;
}

int32_t netshare_queue_post(netqueue* queue, const netxid* sender, uint32_t type, uint32_t subtype,
                            const netshare_part* parts, uint64_t count)
{
    if (!parts && count > 0)
        return netresult_bad_argument;
    // The parts record as queued: own bytes lose their pointer.
    netshare_part stack_room[8];
    netshare_part* queued = count <= 8 ? stack_room : new (std::nothrow) netshare_part[count];
    // Two extra pieces carry the count and the part records ahead of the bytes.
    netspan* pieces = new (std::nothrow) netspan[count + 2];
    if (!queued || !pieces) {
        if (queued != stack_room)
            delete[] queued;
        delete[] pieces;
        return netresult_failed;
    }
    pieces[0] = {sizeof count, &count};
    pieces[1] = {count * sizeof(netshare_part), queued};
    for (uint64_t i = 0; i < count; ++i) {
        queued[i] = parts[i];
        if (!parts[i].share)
            queued[i].data = nullptr;
        // A part in a block adds no bytes here; its record alone travels. With 24-byte records, 5
        // own bytes plus a 100-byte shared part queue 8 + 48 + 5 = 61 bytes.
        pieces[i + 2] = {parts[i].share ? 0 : parts[i].length, parts[i].data};
    }
    const int32_t r = netqueue_post(queue, sender, type, subtype, pieces, count + 2);
    if (r == netresult_ok)
        for (uint64_t i = 0; i < count; ++i)
            netshare_ref(parts[i].share);
    if (queued != stack_room)
        delete[] queued;
    delete[] pieces;
    return r;
}

uint64_t netshare_queued_count(const void* payload)
{
    uint64_t count;
    std::memcpy(&count, payload, sizeof count);
    return count;
}

namespace {

netshare_part* queued_parts(const void* payload)
{
    return reinterpret_cast<netshare_part*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(payload)) +
                                            sizeof(uint64_t));
}

} // namespace

uint64_t netshare_queued_parts(const void* payload, netshare_part* out, uint64_t room)
{
    const uint64_t count = netshare_queued_count(payload);
    const netshare_part* parts = queued_parts(payload);
    const uint8_t* own = reinterpret_cast<const uint8_t*>(parts + count);
    uint64_t total = 0;
    for (uint64_t i = 0; i < count; ++i) {
        netshare_part q;
        // Working on a copy leaves the payload unchanged, so it can be read again.
        std::memcpy(&q, &parts[i], sizeof q);
        if (!q.share) {
            q.data = own;
            own += q.length;
        }
        // Counts shared bytes too, and parts beyond room, so a call with room 0 measures the
        // message.
        total += q.length;
        if (i < room)
            out[i] = q;
    }
    return total;
}

void netshare_queued_release(void* payload)
{
    netshare_part* parts = queued_parts(payload);
    // Parts outside blocks have a null share, which the release ignores.
    for (uint64_t i = 0, n = netshare_queued_count(payload); i < n; ++i)
        netshare_release(&parts[i].share);
}
