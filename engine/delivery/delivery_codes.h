// What the two delivery services take from the command topic and post on
// the event topic, with the records of each code. The engine posts the
// commands; it and the application read the events. The sending service
// also follows the binding service's offer and answer commands
// (p2p_bind_cmd_offer_code, p2p_bind_cmd_answer_code, net/bind_service.h)
// to learn which side of a binding this node is.
#pragma once

#include <cstdint>

#include "runtime/netxid.h"

// Commands of the receiving service.
enum delivery_recv_command_e : uint32_t {
    delivery_cmd_link = 0x3700,       // delivery_link_record
    delivery_cmd_unlink = 0x3701,     // delivery_link_record
};

// Commands of the sending service.
enum delivery_send_command_e : uint32_t {
    delivery_cmd_attach = 0x3800,     // engine_address_set
    delivery_cmd_detach = 0x3801,     // engine_address_set
};

// Events of the receiving service.
enum delivery_recv_event_e : uint32_t {
    delivery_evt_recv_rate = 0x1700,   // delivery_recv_rate_event
    delivery_evt_recv_opened = 0x1701, // delivery_recv_stream_event
    delivery_evt_recv_closed = 0x1702, // delivery_recv_stream_event
};

// Events of the sending service.
enum delivery_send_event_e : uint32_t {
    delivery_evt_send_rate = 0x1800,   // delivery_send_rate_event
    delivery_evt_send_report = 0x1801, // delivery_send_rate_event
    delivery_evt_send_opened = 0x1802, // delivery_send_stream_event
    delivery_evt_send_closed = 0x1803, // delivery_send_stream_event
};

#pragma pack(push, 1)
// 408 bytes: delivery_cmd_link and delivery_cmd_unlink.
struct delivery_link_record {
    netxid binding;        // binding channel name
    netxid node;           // remote node id
    netxid id;             // the binding's sequence id
};
// 416 bytes: delivery_evt_recv_rate.
struct delivery_recv_rate_event {
    netxid binding;        // the link binding channel name
    netxid peer;
    netxid stream;
    uint64_t bits;         // bits received in the period
};
// 548 bytes: delivery_evt_recv_opened and delivery_evt_recv_closed.
struct delivery_recv_stream_event {
    netxid binding;
    netxid node;
    netxid peer;
    netxid stream;
    uint32_t word;         // the stream event's type word
};
// 424 bytes: delivery_evt_send_rate and delivery_evt_send_report.
struct delivery_send_rate_event {
    netxid binding;
    netxid peer;
    netxid stream;
    uint64_t value;        // rate: bits sent in the period; report: the channel's rate
    int32_t level;         // rate: -1; report: the rate level
    uint32_t quiet_ms;     // rate: how long the viewer has not answered what was sent; report: 0
};
// 684 bytes: delivery_evt_send_opened and delivery_evt_send_closed (the
// stream-bound record the engine's providers start from).
struct delivery_send_stream_event {
    netxid binding;
    netxid node;           // the peer's node id
    netxid peer;           // the peer's connection name
    netxid slot;           // profile slot name
    netxid stream;
    uint32_t word;         // opened: the stream event's type word; closed: 0
};
#pragma pack(pop)
static_assert(sizeof(delivery_link_record) == 408, "link record layout");
static_assert(sizeof(delivery_recv_rate_event) == 416, "receive rate event layout");
static_assert(sizeof(delivery_recv_stream_event) == 548, "receive stream event layout");
static_assert(sizeof(delivery_send_rate_event) == 424, "send rate event layout");
static_assert(sizeof(delivery_send_stream_event) == 684, "send stream event layout");
