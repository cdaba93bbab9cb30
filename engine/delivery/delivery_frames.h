// Frame records: how encoded media travels on a delivery stream.
//
// One encoded frame (an mmfw_frame) becomes one record: a 76-byte header
// (length, format number, flags, sequence number, three time values, the
// sending binding's 32-byte name) and the payload. On the stream the records
// of one write are a TLV message (netstream/runtime/nettlv.h):
//
//   0xF0                      first message of a write call only
//   per frame: 0xF1, u32 total length (payload + 76), u32 format 1,
//              u32 record flags, u64 sequence number, three u64 time
//              values, 0x60 the 32 name bytes, 0x62 the payload
//   0xF2, 0xFF                end of the message
//
// The receiving record channel hands every message on flat: the values in
// field order, integers little-endian, markers contributing nothing; that
// flat form is netframe_record followed by the payload, record after record.
//
// Record flags against the frame's flags: bits 0, 3, 4 and 5 travel as they
// are; frame bit 1 (key frame) travels as record bit 2 and frame bit 2 as
// record bit 1; an orientation of 1 to 4 sets bit 7 and puts orientation - 1
// into bits 28-29.
//
// A frame flagged ENGINE_FRAME_SHARED (engine_messages.h) has its payload
// written by reference to its counted block: the stream's channel keeps
// that block rather than a copy of the payload per viewer.
//
// Every record gets its own sequence number from the sender channel's
// counter, which advances only by the records of messages the channel took,
// so the receiver sees consecutive numbers whatever the channel refused.
#pragma once

#include <atomic>
#include <cstdint>

#include "mmfw_frame.h"
#include "runtime/netxid.h"

constexpr uint64_t NETFRAME_HEADER_SIZE = 76;
constexpr uint64_t NETFRAME_PAYLOAD_MAX = 4194304;
constexpr uint32_t NETFRAME_FORMAT = 1;
// Frames in one message at most: a message closes once it holds this many
// fields (ten per frame after the 0xF0 field).
constexpr uint64_t NETFRAME_MESSAGE_FIELDS = 960;
constexpr uint64_t NETFRAME_FIELDS_PER_FRAME = 10;

// Record flag bits.
constexpr uint32_t NETFRAME_DISCONT = 0x1;
constexpr uint32_t NETFRAME_CARRIED_2 = 0x2;  // frame flag bit 2
constexpr uint32_t NETFRAME_KEY = 0x4;        // frame flag bit 1
constexpr uint32_t NETFRAME_TIMESTAMP = 0x8;
constexpr uint32_t NETFRAME_ORIENTED = 0x80;
constexpr uint32_t NETFRAME_ORIENTATION_SHIFT = 28;

#pragma pack(push, 1)
// The flat header of one record, little-endian, 76 bytes; the payload
// follows.
struct netframe_record {
    uint32_t total_length;  // 76 + payload length
    uint32_t format;        // NETFRAME_FORMAT (readers ignore it)
    uint32_t flags;         // NETFRAME_*
    uint64_t sequence;
    uint64_t time1;         // the frame's timestamp in ns
    uint64_t time2;
    uint64_t time3;
    uint8_t name[NETXID_SIZE]; // raw name of the sending binding
};
#pragma pack(pop)
static_assert(sizeof(netframe_record) == NETFRAME_HEADER_SIZE, "frame record header");

// Record flags of a frame's flags and orientation.
uint32_t netframe_flags_from_frame(uint32_t frame_flags, uint32_t orientation);
// Frame flags and orientation of record flags (the reverse mapping).
void netframe_flags_to_frame(uint32_t record_flags, uint32_t* frame_flags, uint32_t* orientation);

// Stream bytes of a one-frame message of n payload bytes: n + 141. A payload
// that no record can carry (over NETFRAME_PAYLOAD_MAX) answers n unchanged.
uint64_t netframe_encoded_size(uint64_t n);

// What the writer keeps per outgoing stream.
struct delivery_send_state {
    uint64_t sender;                // handle of the stream's sender record channel
    uint32_t kind;                  // registration's channel kind: bit 0 audio, bit 1 video
    std::atomic<uint32_t> resync;   // bit 0: the next records carry the discontinuity bit
    std::atomic<uint64_t> bytes;    // payload bytes written since the last rate report
};

// Writes a chain of frames (at least one) as frame records, named by the
// sending binding's name, in messages of at most 96 frames. Video streams
// write a key frame's message with priority.
//   0     every frame was written
//   1     the channel refused a message (over its queue limit, or out of
//         memory); that message's and later frames are dropped
//   netresult_refused  a frame without data (the frames gathered since the last write are
//         dropped with it), or the sender is gone
//   netresult_duplicate, netresult_bad_argument and other negative answers of p2p_channel_write
// Any result but 0 sets resync, so every record of the next call carries the
// discontinuity bit; a fully written call clears it. The payload bytes of
// every message the channel took are added to state->bytes.
int32_t delivery_send_frames(delivery_send_state* state, const netxid* binding, const mmfw_frame* frames);
