// Counted byte blocks: one copy of bytes that many holders keep at once.
//
// A block is made with one reference, filled by its maker and then handed
// to as many holders as need it; each holder that keeps the bytes beyond the
// call that gave them takes a reference of its own and gives it back when it
// is done. The last release frees the block. Once a second holder may see a
// block its bytes are read only: nobody writes them any more.
//
// Threads: references may be taken and given back on any thread at once; the
// bytes of a shared block may be read on any thread.
//
// A message in parts (netshare_part) is a run of byte ranges sent as their
// concatenation: a range inside a counted block names the block, so that a
// receiver that keeps the bytes beyond the call can take a reference instead
// of copying them.
#pragma once

#include <atomic>
#include <cstdint>

struct netqueue;
struct netxid;

struct netshare {
    std::atomic<uint64_t> refs; // holders; the block goes when the last gives its reference back
    uint64_t size;              // bytes of the block
    // The bytes follow at NETSHARE_DATA_OFFSET.
};

// Where a block's bytes start, from the record: they keep the core's 64-byte
// alignment.
constexpr uint64_t NETSHARE_DATA_OFFSET = 64;
static_assert(sizeof(netshare) <= NETSHARE_DATA_OFFSET, "counted block header");

// A block of size bytes (not cleared) with one reference, the caller's.
// nullptr for size 0, a size that cannot be had, or no memory.
netshare* netshare_create(uint64_t size);

// A block holding a copy of size bytes, with one reference; nullptr as
// netshare_create, or for null bytes.
netshare* netshare_copy(const void* bytes, uint64_t size);

// The block's bytes; nullptr for nullptr.
uint8_t* netshare_data(netshare* block);
const uint8_t* netshare_data(const netshare* block);

// The block whose bytes start at data: only for a pointer that
// netshare_data gave, which the caller knows (from a flag that travels with
// it) to be such. nullptr for nullptr.
netshare* netshare_of_data(const void* data);

// The block's size in bytes (0 for nullptr).
uint64_t netshare_size(const netshare* block);

// Takes one more reference and answers the block (nullptr for nullptr).
netshare* netshare_ref(netshare* block);

// Gives one reference back and clears *slot; the last one frees the block.
// Nothing happens for a null or empty slot.
void netshare_release(netshare** slot);

// References held now (0 for nullptr); a count for tests and statistics.
uint64_t netshare_refs(const netshare* block);

// One range of a message in parts.
struct netshare_part {
    const void* data;  // length bytes; may be null when length is 0
    uint64_t length;
    netshare* share;   // the counted block the bytes lie in, or nullptr: the caller's, valid during the call only
};

// Bytes of all parts; 0 for null parts.
uint64_t netshare_parts_length(const netshare_part* parts, uint64_t count);

// Copies the bytes of the parts from message offset `from`, at most room
// bytes, into out; answers the bytes copied.
uint64_t netshare_parts_copy(const netshare_part* parts, uint64_t count, uint64_t from, void* out, uint64_t room);

// ---- A message in parts as a queued message (runtime/netqueue.h) ----------------------
// The queued bytes are a u64 part count, the parts (a part outside any
// counted block with a null data pointer: its bytes follow the parts, in part
// order), then those bytes. The queued message holds a reference to each
// part's counted block until netshare_queued_release.

// Posts the parts as one queued message: the bytes outside counted blocks
// copied, a reference taken to each block. netqueue_post's answers.
int32_t netshare_queue_post(netqueue* queue, const netxid* sender, uint32_t type, uint32_t subtype,
                            const netshare_part* parts, uint64_t count);

// Parts of a queued message's payload (at least 8 bytes, as posted).
uint64_t netshare_queued_count(const void* payload);

// Fills out with the message's parts, bytes outside counted blocks pointing
// into the payload (valid while the message is), up to room parts (out may
// be null with room 0); answers the message's bytes.
uint64_t netshare_queued_parts(const void* payload, netshare_part* out, uint64_t room);

// Gives back the references a queued message holds; call it once, before
// the message is freed.
void netshare_queued_release(void* payload);
