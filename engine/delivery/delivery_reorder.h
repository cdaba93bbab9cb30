// Frame reordering on the receiving side, and the hand-off to the engine.
//
// Every buffer an incoming stream's receiver channel delivers holds one or
// more flat frame records (delivery_frames.h). Each becomes an mmfw_frame in
// the stream's frame tree, ordered by sequence number; every run of
// consecutive frames goes to the engine in one synchronous call, control
// 0x5403 on engine_control_signal. There is no timer: a missing frame is
// waited for until eight frames are queued, then skipped, and the first
// frame after the gap carries the discontinuity flag.
//
// Records are refused when they do not fit the bytes left of the buffer,
// carry over 4 MiB of payload, or start with fewer than 76 bytes left. Once
// a stream has started, a record more than DELIVERY_REORDER_WINDOW numbers
// ahead of the next expected one is dropped and counted, so that a stray
// number cannot move the stream past every genuine record to come.
//
// One receiver channel delivers one buffer at a time, so a stream's frame
// state belongs to that delivery thread; only the byte counter is shared
// (with the rate task).
#pragma once

#include <atomic>
#include <cstdint>

#include "deam_host.h"
#include "mmfw_frame.h"
#include "runtime/netxid.h"

struct nettree;

constexpr uint32_t DELIVERY_CONTROL_FRAMES = 0x5403;
// Frames waiting before a gap is given up.
constexpr uint32_t DELIVERY_REORDER_WAIT = 8;
// How far ahead of the next expected number a record may be.
constexpr uint64_t DELIVERY_REORDER_WINDOW = 4096;

// The request record of control 0x5403, 412 bytes. The call's fourth
// argument is the head of the mmfw_frame chain, the fifth the address of the
// u64 payload total of the chain.
struct delivery_stream_descriptor {
    uint32_t media;        // 0 audio, 1 video
    netxid binding;        // the sending binding's name, from the first record of the buffer
    netxid peer;           // the peer's connection name
    netxid stream;         // the incoming stream's name
};
static_assert(sizeof(delivery_stream_descriptor) == 412, "hand-off descriptor");

// The frame state of one incoming stream.
struct delivery_recv_frames {
    nettree* tree;                 // waiting frames by sequence number
    uint64_t next;                 // next expected number; 0 before the first hand-off
    uint64_t dropped;              // records dropped as stale, duplicate or too far ahead
    std::atomic<uint64_t> bytes;   // payload bytes handed over since the last rate report
};

// Makes the frame tree: 0; netresult_refused when it cannot be made.
int32_t delivery_recv_frames_init(delivery_recv_frames* frames);
// Frees every waiting frame and the tree.
void delivery_recv_frames_term(delivery_recv_frames* frames);
// Frames waiting in the tree.
uint32_t delivery_recv_frames_waiting(const delivery_recv_frames* frames);

// Takes one buffer of flat records of a stream (stream_flags: bit 0 audio,
// bit 1 video) from the peer, queues them and hands over what is ready.
// The answer of the last hand-off attempt: 1 nothing to hand over, else the
// engine's answer to 0x5403 (netresult_refused without a daemon host); netresult_refused for a
// malformed record (the records before it stay), a failed allocation or a
// stream that is neither audio nor video. A negative answer of the engine
// ends the buffer.
int32_t delivery_recv_parse_frames(delivery_recv_frames* frames, uint32_t stream_flags, const netxid* peer,
                                   const netxid* stream, const void* data, uint64_t length);

// One hand-off attempt: drops stale frames, then emits the run that is
// ready. 1 when none was; else the engine's answer.
int32_t delivery_recv_deliver(delivery_recv_frames* frames, const delivery_stream_descriptor* desc);

// Ascending order of two sequence numbers: -1, 0, 1.
int delivery_recv_frame_compare(uint64_t a, uint64_t b);
