/*
 * Turns buffers of frame records into runs of consecutive frames for the engine. The parser checks
 * each record, copies it into a node of the stream's tree and attempts a hand-off after each
 * insert. The hand-off takes a run from the front of the tree, links it into a chain, emits it and
 * frees it. The tree owns a node until a run takes it, and the chain lives only for the duration
 * of the emit. The next expected number moves only when a frame is taken, never when one is
 * queued.
 */
#include "delivery_reorder.h"

#include <cstring>

#include "deam_host.h"
#include "delivery_frames.h"
#include "runtime/netmem.h"
#include "runtime/netresult.h"
#include "runtime/netsignal.h"
#include "runtime/nettree.h"

namespace {

// One waiting frame; its payload copy follows in the same block.
struct frame_node {
    nettree_node node;   // key: the sequence number itself
    mmfw_frame frame;
};
// Rounds the node size up to the next multiple of the alignment: a 100-byte node with an alignment
// of 16 would put the payload at 112.
constexpr size_t PAYLOAD_OFFSET = (sizeof(frame_node) + NETMEM_ALIGN - 1) / NETMEM_ALIGN * NETMEM_ALIGN;

uint64_t sequence_of(const nettree_node* n) { return reinterpret_cast<uintptr_t>(n->key); }
frame_node* owner_of(nettree_node* n) { return static_cast<frame_node*>(n->owner); }

void free_node(frame_node* f)
{
    void* block = f;
    netmem_free(&block);
}

// Node and payload share one block, so a single free releases both. Null when the allocation
// fails. The frame's next pointer is left for delivery_recv_deliver to set.
frame_node* make_node(const netframe_record& h, const uint8_t* payload, uint64_t size)
{
    auto* f = static_cast<frame_node*>(netmem_alloc(PAYLOAD_OFFSET + size));
    if (!f)
        return nullptr;
    uint8_t* copy = reinterpret_cast<uint8_t*>(f) + PAYLOAD_OFFSET;
    std::memcpy(copy, payload, size);
    f->node.key = reinterpret_cast<const void*>(static_cast<uintptr_t>(h.sequence));
    f->node.owner = f;
    f->frame.timestamp = h.time1;
    f->frame.time2 = h.time2;
    f->frame.time3 = h.time3;
    netframe_flags_to_frame(h.flags, &f->frame.flags, &f->frame.orientation);
    f->frame.data = copy;
    f->frame.size = size;
    return f;
}

int frame_key_compare(const void* a, const void* b)
{
    return delivery_recv_frame_compare(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}

} // namespace

static_assert(sizeof(uintptr_t) == sizeof(uint64_t), "sequence numbers are tree keys");

// Compared rather than subtracted, because a 64-bit difference does not fit the int result and
// could show the wrong sign.
int delivery_recv_frame_compare(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int32_t delivery_recv_frames_init(delivery_recv_frames* frames)
{
    nettree_desc desc{};
    desc.compare = frame_key_compare;
    frames->tree = nettree_create(&desc);
    frames->next = 0;
    frames->dropped = 0;
    frames->bytes.store(0);
    return frames->tree ? netresult_ok : netresult_refused;
}

void delivery_recv_frames_term(delivery_recv_frames* frames)
{
    if (!frames->tree)
        return;
    // The nodes are separate blocks that this code allocated, so each is freed before the tree
    // that links them goes.
    while (nettree_node* n = nettree_first(frames->tree)) {
        nettree_remove(frames->tree, n);
        free_node(owner_of(n));
    }
    nettree_destroy(&frames->tree);
}

uint32_t delivery_recv_frames_waiting(const delivery_recv_frames* frames)
{
    return frames->tree ? frames->tree->count : 0;
}

int32_t delivery_recv_deliver(delivery_recv_frames* frames, const delivery_stream_descriptor* desc)
{
    nettree* tree = frames->tree;
    // Before the first hand-off next is 0, so nothing counts as stale.
    while (nettree_node* n = nettree_first(tree)) {
        if (sequence_of(n) >= frames->next)
            break;
        nettree_remove(tree, n);
        free_node(owner_of(n));
        ++frames->dropped;
    }
    // A run always starts at the smallest waiting number, so it is taken
    // from the front of the tree.
    mmfw_frame* head = nullptr;
    mmfw_frame** tail = &head;
    frame_node* taken_first = nullptr;
    uint64_t total = 0;
    while (nettree_node* n = nettree_first(tree)) {
        const uint64_t sequence = sequence_of(n);
        frame_node* f = owner_of(n);
        // With next at 5 and 7 to 13 waiting, seven frames are too few and the loop stops. When 14
        // arrives there are eight: 7 is taken with the flag, next becomes 8, and 8 to 14 follow in
        // the same run. The test on head allows a skip only at the start of a run.
        if (frames->next == 0 || (!head && tree->count >= DELIVERY_REORDER_WAIT))
            f->frame.flags |= MMFW_FRAME_DISCONT;
        else if (sequence != frames->next)
            break;
        nettree_remove(tree, n);
        f->frame.next = nullptr;
        *tail = &f->frame;
        tail = &f->frame.next;
        if (!taken_first)
            taken_first = f;
        total += f->frame.size;
        frames->next = sequence + 1;
    }
    if (!head)
        return netresult_no;
    int32_t r = netresult_refused;
    if (deam_host_current.load()) {
        netxid name;
        netxid_from_str(&name, ENGINE_CONTROL_SIGNAL);
        r = netsignal_emit(&name, DELIVERY_CONTROL_FRAMES, desc, sizeof *desc, reinterpret_cast<uintptr_t>(head),
                           reinterpret_cast<uintptr_t>(&total));
    }
    // Freed whatever the engine answered. As next has already moved on, a refused run is not
    // offered again.
    for (mmfw_frame* f = head; f;) {
        mmfw_frame* next = f->next;
        free_node(reinterpret_cast<frame_node*>(reinterpret_cast<uint8_t*>(f) - offsetof(frame_node, frame)));
        f = next;
    }
    frames->bytes.fetch_add(total);
    return r;
}

int32_t delivery_recv_parse_frames(delivery_recv_frames* frames, uint32_t stream_flags, const netxid* peer,
                                   const netxid* stream, const void* data, uint64_t length)
{
    delivery_stream_descriptor desc{};
    // The audio bit is tested first, so flags of 0x3 are handed over as audio.
    if (stream_flags & 0x1)
        desc.media = 0;
    else if (stream_flags & 0x2)
        desc.media = 1;
    else
        return netresult_refused;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A buffer too short for a header leaves the binding zero; unless it is empty, the loop below
    // then refuses it.
    if (length >= NETFRAME_HEADER_SIZE) {
        std::memcpy(desc.binding.raw, bytes + offsetof(netframe_record, name), NETXID_SIZE);
        netxid_normalize(&desc.binding);
    }
    desc.peer = *peer;
    desc.stream = *stream;

    uint64_t offset = 0;
    while (offset < length) {
        netframe_record h;
        if (length - offset < NETFRAME_HEADER_SIZE)
            return netresult_refused;
        std::memcpy(&h, bytes + offset, sizeof h);
        // The lower bound is tested first so that the later subtraction cannot wrap. With 100
        // bytes left, a length of 90 means 14 payload bytes after the 76-byte header, while 120 is
        // refused.
        if (h.total_length < NETFRAME_HEADER_SIZE || h.total_length > length - offset ||
            h.total_length - NETFRAME_HEADER_SIZE > NETFRAME_PAYLOAD_MAX)
            return netresult_refused;
        const uint64_t size = h.total_length - NETFRAME_HEADER_SIZE;
        const uint8_t* payload = bytes + offset + NETFRAME_HEADER_SIZE;
        // Advanced before the drop test, so that continue moves on to the next record.
        offset += h.total_length;
        const bool started = frames->next != 0;
        // With next at 100, numbers 100 to 4195 are accepted and 4196 is dropped. Testing for
        // smaller numbers first keeps the subtraction from wrapping. Before the first hand-off
        // only duplicates are dropped.
        if ((started && (h.sequence < frames->next || h.sequence - frames->next >= DELIVERY_REORDER_WINDOW)) ||
            nettree_find(frames->tree, reinterpret_cast<const void*>(static_cast<uintptr_t>(h.sequence)))) {
            ++frames->dropped;
            continue;
        }
        frame_node* f = make_node(h, payload, size);
        if (!f)
            return netresult_refused;
        nettree_insert(frames->tree, &f->node);
        // Trying after each insert sends a frame that is in order at once. A positive answer, such
        // as nothing being ready, does not stop the buffer.
        const int32_t r = delivery_recv_deliver(frames, &desc);
        if (r < 0)
            return r;
    }
    // If the loop has already sent the last frame, this attempt finds nothing and the answer is
    // netresult_no.
    return delivery_recv_deliver(frames, &desc);
}
