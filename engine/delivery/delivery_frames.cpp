/*
 * Turns a chain of encoded frames into TLV messages on a stream's sender channel and maps flag
 * words between frames and records. delivery_send_frames borrows the thread's message buffer,
 * appends ten fields per frame and hands the buffer to write_message whenever it is full and once
 * more at the end. The fields point at the caller's payloads and binding name and at values inside
 * the buffer, so all of these must stay in place until the write. Failures are remembered in the
 * stream's resync word for the next call.
 */
#include "delivery_frames.h"

#include <cstring>
#include <memory>

#include "engine_messages.h"
#include "net/record_channel.h"
#include "runtime/netshare.h"
#include "runtime/nettlv.h"

namespace {

// Frame flag bits that travel unchanged.
constexpr uint32_t PLAIN_BITS = 0x1 | 0x8 | 0x10 | 0x20;
// These two bits trade places on the wire: frame 0x2 becomes record 0x4, and frame 0x4 becomes
// record 0x2.
constexpr uint32_t FRAME_BIT_1 = 0x2;
constexpr uint32_t FRAME_BIT_2 = 0x4;

// The values of one record's header fields, kept until its message is written.
struct record_values {
    uint32_t total;
    uint32_t format;
    uint32_t flags;
    uint64_t sequence;
    uint64_t time[3];
};

// Rounds up to (960 + 9) / 10 = 96 frames. The first message reaches the limit at 1 + 96 * 10 =
// 961 fields and later ones at 960, so neither outgrows values; the two closing markers bring the
// larger to 963.
constexpr uint64_t FRAMES_PER_MESSAGE = (NETFRAME_MESSAGE_FIELDS + NETFRAME_FIELDS_PER_FRAME - 1) / NETFRAME_FIELDS_PER_FRAME;
constexpr uint64_t FIELD_ROOM = 1024;
static_assert(1 + FRAMES_PER_MESSAGE * NETFRAME_FIELDS_PER_FRAME + 2 <= FIELD_ROOM, "a message fits its list");

nettlv_field marker(uint8_t kind) { return nettlv_field{kind, 0, nullptr}; }

// One message under construction.
struct message {
    nettlv_field fields[FIELD_ROOM];
    netshare* shares[FIELD_ROOM];     // per field: the counted block its value lies in, or nullptr
    record_values values[FRAMES_PER_MESSAGE];
    uint64_t count = 0;   // fields
    uint64_t frames = 0;  // records
    uint64_t bytes = 0;   // payload bytes
    int32_t priority = 0;
};

void push(message& m, nettlv_field field, netshare* share = nullptr)
{
    m.shares[m.count] = share;
    m.fields[m.count++] = field;
}

void append_record(message& m, const uint8_t* name, const mmfw_frame* f, uint32_t flags, uint64_t sequence)
{
    // The fields pushed below keep pointers into this slot, so it has to be a separate one for
    // each frame of the message.
    record_values& v = m.values[m.frames++];
    v = record_values{static_cast<uint32_t>(f->size + NETFRAME_HEADER_SIZE), NETFRAME_FORMAT, flags, sequence,
                      {f->timestamp, f->time2, f->time3}};
    push(m, marker(nettlv_kind_list_item));
    push(m, {nettlv_kind_u32, 4, &v.total});
    push(m, {nettlv_kind_u32, 4, &v.format});
    push(m, {nettlv_kind_u32, 4, &v.flags});
    push(m, {nettlv_kind_u64, 8, &v.sequence});
    push(m, {nettlv_kind_u64, 8, &v.time[0]});
    push(m, {nettlv_kind_u64, 8, &v.time[1]});
    push(m, {nettlv_kind_u64, 8, &v.time[2]});
    push(m, {nettlv_kind_name, NETXID_SIZE, name});
    // A frame whose bytes are a counted block travels by reference: every
    // viewer's stream shares the one copy.
    push(m, {nettlv_kind_bytes, f->size, f->data},
         (f->flags & ENGINE_FRAME_SHARED) ? netshare_of_data(f->data) : nullptr);
    m.bytes += f->size;
}

// Closes and writes the message; on success the sender's counter moves past
// its records and its payload bytes count as sent. The channel's answer,
// -82 (out of memory) read as 1.
int32_t write_message(delivery_send_state* state, message& m)
{
    push(m, marker(nettlv_kind_list_end));
    push(m, marker(nettlv_kind_end));
    int32_t r = p2p_channel_write_records(state->sender, m.priority, m.fields, m.count, m.shares, m.frames);
    if (r == netresult_no_resource)
        r = 1;
    // An answer above 1 counts as taken, just like 0; 1 and negative answers add no bytes.
    if (r == 0 || (r > 0 && r != 1))
        state->bytes.fetch_add(m.bytes);
    // Emptied whatever the answer was, so the next message of the same call starts without the
    // opening marker, and a key frame's priority does not spill over to it.
    m.count = 0;
    m.frames = 0;
    m.bytes = 0;
    m.priority = 0;
    return r;
}

} // namespace

uint32_t netframe_flags_from_frame(uint32_t frame_flags, uint32_t orientation)
{
    uint32_t flags = frame_flags & PLAIN_BITS;
    if (frame_flags & FRAME_BIT_1)
        flags |= NETFRAME_KEY;
    if (frame_flags & FRAME_BIT_2)
        flags |= NETFRAME_CARRIED_2;
    // Other orientations leave the field out. Frame flags 0x3 with orientation 3 give 0x1 | 0x4 |
    // 0x80 | 2 << 28 = 0x20000085, which netframe_flags_to_frame turns back into 0x3 and 3.
    if (orientation >= 1 && orientation <= 4)
        flags |= NETFRAME_ORIENTED | (orientation - 1) << NETFRAME_ORIENTATION_SHIFT;
    return flags;
}

void netframe_flags_to_frame(uint32_t record_flags, uint32_t* frame_flags, uint32_t* orientation)
{
    uint32_t flags = record_flags & PLAIN_BITS;
    if (record_flags & NETFRAME_KEY)
        flags |= FRAME_BIT_1;
    if (record_flags & NETFRAME_CARRIED_2)
        flags |= FRAME_BIT_2;
    *frame_flags = flags;
    *orientation = (record_flags & NETFRAME_ORIENTED) ? 1 + (record_flags >> NETFRAME_ORIENTATION_SHIFT & 0x3) : 0;
}

uint64_t netframe_encoded_size(uint64_t n)
{
    static const uint8_t kinds[] = {nettlv_kind_list_begin, nettlv_kind_list_item, nettlv_kind_u32, nettlv_kind_u32,
                                    nettlv_kind_u32, nettlv_kind_u64, nettlv_kind_u64, nettlv_kind_u64,
                                    nettlv_kind_u64, nettlv_kind_name, nettlv_kind_bytes, nettlv_kind_list_end,
                                    nettlv_kind_end};
    // Runs parallel to kinds, so both must change together with append_record and the markers
    // around it. The 0 at the payload's place is replaced by n in the loop.
    static const uint64_t lengths[] = {0, 0, 4, 4, 4, 8, 8, 8, 8, NETXID_SIZE, 0, 0, 0};
    uint64_t total = 0;
    for (size_t i = 0; i < sizeof kinds; ++i) {
        const uint64_t length = kinds[i] == nettlv_kind_bytes ? n : lengths[i];
        if (nettlv_check_length(length, kinds[i]) != 0)
            return n;
        total += length + NETTLV_HEADER_SIZE;
    }
    return total;
}

namespace {

// A frame walk builds one message per viewer: the thread keeps its message
// (some 25 kB) from walk to walk rather than asking the heap each time. A
// call nested in another (none is known) gets one of its own.
struct message_lease {
    message_lease()
    {
        // The flag, not the pointer, tells whether the kept message is in use, since kept stays
        // set between calls.
        if (!busy) {
            if (!kept)
                kept = std::make_unique_for_overwrite<message>();
            m = kept.get();
            busy = m != nullptr;
            leased = busy;
        }
        if (!m) {
            own = std::make_unique_for_overwrite<message>();
            m = own.get();
        }
        // A kept message may still hold fields from a call that returned early, so the counters
        // are reset here; the large arrays are left as they are.
        m->count = 0;
        m->frames = 0;
        m->bytes = 0;
        m->priority = 0;
    }
    ~message_lease()
    {
        // A nested lease did not set the flag and must not clear it, or a further one would share
        // the outer call's message.
        if (leased)
            busy = false;
    }
    message_lease(const message_lease&) = delete;
    message_lease& operator=(const message_lease&) = delete;
    message* operator->() const { return m; }
    message& operator*() const { return *m; }

    static thread_local std::unique_ptr<message> kept;
    static thread_local bool busy;
    std::unique_ptr<message> own;
    message* m = nullptr;
    bool leased = false;
};
thread_local std::unique_ptr<message> message_lease::kept;
thread_local bool message_lease::busy = false;

} // namespace

int32_t delivery_send_frames(delivery_send_state* state, const netxid* binding, const mmfw_frame* frames)
{
    message_lease m;
    // Read once, so either all records of this call carry the discontinuity bit or none gets it
    // from here.
    const uint32_t resync = state->resync.load() & NETFRAME_DISCONT;
    const bool video = state->kind & 0x2;
    push(*m, marker(nettlv_kind_list_begin));
    // Numbers are handed out locally from the channel's next one; those of a refused message are
    // used again by the next call.
    uint64_t sequence = p2p_sender_sequence(state->sender);
    int32_t r = 0;
    for (const mmfw_frame* f = frames; f; f = f->next) {
        if (!f->data || f->size == 0) {
            state->resync.fetch_or(NETFRAME_DISCONT);
            return netresult_refused;
        }
        const uint32_t flags = netframe_flags_from_frame(f->flags, f->orientation) | resync;
        // One key frame raises the priority of its whole message, including the other frames
        // gathered in it. Audio-only streams never do so, whatever their flags.
        if (video && (flags & NETFRAME_KEY))
            m->priority = 1;
        append_record(*m, binding->raw, f, flags, sequence++);
        if (m->count >= NETFRAME_MESSAGE_FIELDS) {
            r = write_message(state, *m);
            if (r == 1 || r < 0)
                break;
        }
    }
    // Writes the remainder. When the last frame filled a message exactly, as with 96 frames, the
    // count is already 0 and nothing more is sent.
    if (m->count > 0 && !(r == 1 || r < 0))
        r = write_message(state, *m);
    if (r == 1 || r < 0) {
        state->resync.fetch_or(NETFRAME_DISCONT);
        return r;
    }
    // Cleared only after the last write went through, so a failure anywhere in the chain leaves
    // the mark for the following call.
    state->resync.fetch_and(~NETFRAME_DISCONT);
    return r;
}
