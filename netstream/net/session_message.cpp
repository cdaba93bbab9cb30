#include "net/session_message.h"

#include <atomic>
#include <cstring>

#include "net/identity_pins.h"
#include "net/node.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "net/stream_session.h"
#include "runtime/netbytes.h"
#include "runtime/netstep.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "runtime/nettlv_channel.h"

namespace {

bool key_fits(uint32_t mode, uint32_t length)
{
    return (mode == 1 && length == 16) || (mode == 2 && length == 32);
}

struct field_list {
    nettlv_field* fields;
    uint64_t count;
    void add(uint8_t kind, uint64_t length, const void* value) { fields[count++] = {kind, length, value}; }
};

} // namespace

uint64_t netstream_session_msg_length(const netstream_session_msg* msg)
{
    if (!msg)
        return 0;
    switch (msg->code) {
    case netstream_msg_level:
        return 24;
    case netstream_msg_service:
        return 24 + static_cast<uint64_t>(msg->payload_length);
    case netstream_msg_node_id:
        return 60;
    case netstream_msg_closing:
    case netstream_msg_established:
        return 28;
    case netstream_msg_open_request:
        return 70 + static_cast<uint64_t>(msg->key_length);
    case netstream_msg_open_reply:
        return 32 + static_cast<uint64_t>(msg->key_length);
    default:
        return 0;
    }
}

int32_t netstream_session_msg_fields(const netstream_session_msg* msg, netstream_msg_scratch* scratch,
                                     nettlv_field* fields, uint64_t* count)
{
    if (!msg || !scratch || !fields || !count)
        return netresult_bad_argument;
    const uint64_t length = netstream_session_msg_length(msg);
    if (length == 0 || length > UINT32_MAX || msg->key_length > sizeof(netstream_key_block::key))
        return netresult_bad_argument;
    scratch->length = static_cast<uint32_t>(length);
    static const uint64_t zero64 = 0;
    field_list f{fields, 0};
    f.add(nettlv_kind_u32, 4, &scratch->length);
    f.add(nettlv_kind_u32, 4, &msg->code);
    f.add(nettlv_kind_u32, 4, &msg->third);
    f.add(nettlv_kind_u64, 8, &msg->sequence);
    switch (msg->code) {
    case netstream_msg_level:
        f.add(nettlv_kind_u32, 4, &msg->level);
        break;
    case netstream_msg_service:
        f.add(nettlv_kind_u32, 4, &msg->payload_length);
        f.add(nettlv_kind_bytes, msg->payload_length, msg->payload);
        break;
    case netstream_msg_node_id:
        f.add(nettlv_kind_u64, 8, &msg->stamp);
        f.add(nettlv_kind_name, NETXID_SIZE, msg->node_id);
        break;
    case netstream_msg_closing:
    case netstream_msg_established:
        f.add(nettlv_kind_u64, 8, &zero64);
        break;
    case netstream_msg_open_request:
        f.add(nettlv_kind_u16, 2, &msg->channel);
        f.add(nettlv_kind_u32, 4, &msg->type_word);
        f.add(nettlv_kind_u32, 4, &msg->class_bits);
        f.add(nettlv_kind_name, NETXID_SIZE, msg->name);
        f.add(nettlv_kind_u32, 4, &msg->key_mode);
        f.add(nettlv_kind_u32, 4, &msg->key_length);
        f.add(nettlv_kind_bytes, msg->key_length, msg->key);
        break;
    case netstream_msg_open_reply:
        f.add(nettlv_kind_u16, 2, &msg->channel);
        f.add(nettlv_kind_u16, 2, &msg->requester_channel);
        f.add(nettlv_kind_u32, 4, &msg->key_mode);
        f.add(nettlv_kind_u32, 4, &msg->key_length);
        f.add(nettlv_kind_bytes, msg->key_length, msg->key);
        break;
    default:
        return netresult_bad_argument;
    }
    f.add(nettlv_kind_end, 0, nullptr);
    *count = f.count;
    return netresult_ok;
}

int32_t netstream_session_msg_encode(const netstream_session_msg* msg, uint8_t* out, uint64_t capacity,
                                     uint64_t* written)
{
    nettlv_field fields[NETSTREAM_MSG_FIELDS_MAX];
    netstream_msg_scratch scratch{};
    uint64_t count = 0;
    const int32_t r = netstream_session_msg_fields(msg, &scratch, fields, &count);
    if (r != netresult_ok)
        return r;
    return nettlv_encode(fields, count, out, capacity, written);
}

int32_t netstream_session_msg_parse(const uint8_t* values, uint64_t length, netstream_session_msg* out)
{
    if (!values || !out || length < NETSTREAM_MSG_HEAD)
        return netresult_bad_argument;
    *out = {};
    if (netbytes_read<uint32_t>(values, 0) != length)
        return netresult_bad_argument;
    out->code = netbytes_read<uint32_t>(values, 4);
    out->third = netbytes_read<uint32_t>(values, 8);
    out->sequence = netbytes_read<uint64_t>(values, 12);
    switch (out->code) {
    case netstream_msg_level:
        if (length != 24)
            return netresult_bad_argument;
        out->level = netbytes_read<uint32_t>(values, 20);
        break;
    case netstream_msg_service:
        if (length < 24)
            return netresult_bad_argument;
        out->payload_length = netbytes_read<uint32_t>(values, 20);
        if (out->payload_length != length - 24)
            return netresult_bad_argument;
        out->payload = values + 24;
        break;
    case netstream_msg_node_id:
        if (length != 60)
            return netresult_bad_argument;
        out->stamp = netbytes_read<uint64_t>(values, 20);
        std::memcpy(out->node_id, values + 28, NETXID_SIZE);
        break;
    case netstream_msg_closing:
    case netstream_msg_established:
        if (length != 28)
            return netresult_bad_argument;
        break;
    case netstream_msg_open_request:
        if (length < 70)
            return netresult_bad_argument;
        out->channel = netbytes_read<uint16_t>(values, 20);
        out->type_word = netbytes_read<uint32_t>(values, 22);
        out->class_bits = netbytes_read<uint32_t>(values, 26);
        std::memcpy(out->name, values + 30, NETXID_SIZE);
        out->key_mode = netbytes_read<uint32_t>(values, 62);
        out->key_length = netbytes_read<uint32_t>(values, 66);
        if (out->key_length != length - 70 || !key_fits(out->key_mode, out->key_length))
            return netresult_bad_argument;
        out->key = values + 70;
        break;
    case netstream_msg_open_reply:
        if (length < 32)
            return netresult_bad_argument;
        out->channel = netbytes_read<uint16_t>(values, 20);
        out->requester_channel = netbytes_read<uint16_t>(values, 22);
        out->key_mode = netbytes_read<uint32_t>(values, 24);
        out->key_length = netbytes_read<uint32_t>(values, 28);
        if (out->key_length != length - 32 || !key_fits(out->key_mode, out->key_length))
            return netresult_bad_argument;
        out->key = values + 32;
        break;
    default:
        break;
    }
    return netresult_ok;
}

int32_t netstream_session_post(netstream_session* session, netstream_session_msg* msg)
{
    if (!session || !msg)
        return netresult_bad_argument;
    nettlv_field fields[NETSTREAM_MSG_FIELDS_MAX];
    netstream_msg_scratch scratch{};
    uint64_t count = 0;
    // The counter and the post go together, so that sequences leave in order.
    std::lock_guard<std::mutex> hold(session->post_lock);
    msg->sequence = session->out_counter.load() + 1;
    int32_t r = netstream_session_msg_fields(msg, &scratch, fields, &count);
    if (r == netresult_ok)
        r = nettlv_post(session->queue, &session->sender, 0, fields, count);
    if (r == netresult_ok)
        session->out_counter.store(msg->sequence);
    return r;
}

namespace {
std::atomic<uint32_t> announced_level{0};
} // namespace

void netstream_set_announced_level(uint32_t level)
{
    announced_level.store(level);
}

int32_t netstream_send_session_opening(netstream_core* core, netstream_session* session)
{
    if (!core || !session)
        return netresult_bad_argument;
    if (session->flags.fetch_or(NETSTREAM_SESSION_OPENING) & NETSTREAM_SESSION_OPENING)
        return netresult_ok;
    netstream_session_msg level{};
    level.code = netstream_msg_level;
    const uint32_t override_level = announced_level.load();
    level.level = override_level ? override_level : NETSTREAM_PROTOCOL_LEVEL;
    int32_t r = netstream_session_post(session, &level);
    if (r != netresult_ok)
        return r;
    netstream_session_msg id{};
    id.code = netstream_msg_node_id;
    id.stamp = netseq_next();
    std::memcpy(id.node_id, core->config.node_id.raw, NETXID_SIZE);
    r = netstream_session_post(session, &id);
    if (r != netresult_ok)
        return r;
    netstream_session_msg up{};
    up.code = netstream_msg_established;
    up.third = core->config.core_key_mode == 2 ? 1 : 0;
    return netstream_session_post(session, &up);
}

namespace {

int32_t on_service_data(netstream_core* core, netstream_session* s, const netstream_session_msg& m)
{
    netxid name;
    netxid_from_str(&name, NETSTREAM_SERVICE_STREAM);
    if (nettable_item* it = netstream_stream_find(s, &name)) {
        netstream_report_service_data(core->listeners, &s->item->key, netstream_stream_of(it), m.payload,
                                      m.payload_length);
        nettable_release_reader(s->streams);
    } else {
        netstep_mark("session.service_data_dropped");
    }
    return netresult_ok;
}

// A node keyed again from the address of an earlier session of it is a
// copy started anew (after a crash or a kill): nothing answers the earlier
// session any more. Left alone, it would go on as if its peer were there
// until its channel 0 gave up on the keep-alive (close to a minute), and
// then take its time to close, holding its streams, channels and the
// services' records of the peer all along; a copy restarted every few
// seconds piles them up. Its streams and its peer are reported ended now,
// so that the services let them go, and its channels close; the session
// goes once channel 0 is removed, as after a close of the peer.
void end_earlier_sessions(netstream_core* core, netstream_session* s)
{
    netxid node;
    netstream_session_node_id(s, &node);
    if (s->address == 0 || netxid_is_empty(node.raw))
        return;
    nettable_each(core->sessions, [&](nettable_item* it) {
        netstream_session* other = netstream_session_of(it);
        if (other == s || other->address != s->address)
            return true;
        netxid other_node;
        netstream_session_node_id(other, &other_node);
        if (std::memcmp(other_node.raw, node.raw, NETXID_SIZE) != 0)
            return true;
        netstream_report_session_ended(core, other);
        netstream_close_session_streams(&it->key);
        return true;
    });
}

// The node id a session may name. Never this core's own: a copy does not
// list itself. And when this core's node id is its instance id (a copy has
// one identity, which its hellos sign and its sessions name), a peer's must
// be the instance id its checked hello carried: the node id is what the
// services know a user by, and a session that named another node's id would
// take that user's place.
bool node_id_holds(const netstream_core* core, const netstream_session* s, const uint8_t id[NETXID_SIZE])
{
    if (std::memcmp(id, core->config.node_id.raw, NETXID_SIZE) == 0)
        return false;
    const bool one_identity = std::memcmp(core->config.node_id.raw, core->config.instance_id.raw, NETXID_SIZE) == 0;
    return !one_identity || std::memcmp(id, s->instance_id.raw, NETXID_SIZE) == 0;
}

int32_t on_node_id(netstream_core* core, netstream_session* s, const netstream_session_msg& m)
{
    if (!node_id_holds(core, s, m.node_id)) {
        core->refused_node_ids.fetch_add(1);
        return netresult_refused;
    }
    {
        // A block added at the same time either sees this id or is seen
        // by the check below.
        std::lock_guard<std::mutex> hold(s->node_id_lock);
        std::memcpy(s->node_id.raw, m.node_id, NETXID_SIZE);
        netxid_normalize(&s->node_id);
    }
    s->peer_stamp.store(m.stamp);
    s->local_stamp.store(netseq_next());
    if (netstream_node_blocked(core, m.node_id))
        return netresult_duplicate;
    end_earlier_sessions(core, s);
    return netresult_ok;
}

int32_t on_closing(netstream_core* core, netstream_session* s)
{
    if (s->flags.fetch_or(NETSTREAM_SESSION_CLOSING) & NETSTREAM_SESSION_CLOSING)
        return netresult_ok;
    core->closings_received.fetch_add(1);
    if (netstep_enabled())
        netstep_mark("session.closing_received", netstep_address(s->address).text);
    const netaddr4 a{s->address, s->port};
    netstream_node_close_peer(s->node, &a);
    netstream_session_delete(core, s);
    return netresult_ok;
}

int32_t on_established(netstream_core* core, netstream_session* s, const netstream_session_msg& m)
{
    s->peer_key_mode.store(static_cast<int32_t>(m.third & 1) + 1);
    // The peer's messages can arrive before our channel 0 reports itself
    // connected. Our own opening goes first, so that nothing the listeners
    // post on hearing of the peer (a stream opened at once) reaches the
    // peer ahead of our established message: the peer would otherwise
    // report the stream before the session.
    netstream_send_session_opening(core, s);
    if (!(s->flags.fetch_or(NETSTREAM_SESSION_UP) & NETSTREAM_SESSION_UP)) {
        netstream_peer_state st;
        netstream_session_peer_state(s, netstream_peer_up, &st);
        netxid node;
        netstream_session_node_id(s, &node);
        netstream_report_peer(core->listeners, &s->item->key, &s->instance_id, &node, &st);
    }
    return netresult_ok;
}

int32_t on_open_request(netstream_core* core, netstream_session* s, const netstream_session_msg& m)
{
    const uint16_t mask = netstream_stream_mask(m.type_word & 0xFF);
    netxid instance;
    netstream_next_instance(core, &instance);
    netstream_stream_desc d{};
    d.type = static_cast<uint8_t>(m.type_word);
    d.type_extra[0] = static_cast<uint8_t>(m.type_word >> 8);
    d.type_extra[1] = static_cast<uint8_t>(m.type_word >> 16);
    d.type_extra[2] = static_cast<uint8_t>(m.type_word >> 24);
    d.class_bits = m.class_bits;
    std::memcpy(d.name.raw, m.name, NETXID_SIZE);
    netxid_normalize(&d.name);
    if (netxid_compare_str(d.name.raw, NETSTREAM_SERVICE_STREAM) == 0)
        return netresult_refused;
    nettable_item* existing = netstream_stream_find(s, &d.name);
    if (existing) {
        nettable_release_reader(s->streams);
    } else if (nettable_count(s->streams) >= NETSTREAM_SESSION_STREAMS_MAX) {
        // An admitted peer must not make this side create channels without
        // bound: requests beyond the session's streams are ignored.
        core->refused_requests.fetch_add(1);
        return netresult_ok;
    }
    d.send_buffer = d.receive_buffer = NETSTREAM_SERVICE_STREAM_BUFFER;
    if (!existing)
        netstream_ask_acceptors(core->listeners, &s->item->key, &instance, &d);
    netstream_key_block own;
    int32_t r = netstream_draw_stream_key(s, &own);
    if (r != netresult_ok)
        return r < 0 ? r : netresult_refused;
    netstream_key_block peer{};
    peer.key_mode = m.key_mode;
    peer.key_length = m.key_length;
    std::memcpy(peer.key, m.key, m.key_length);
    nettable_item* it = nullptr;
    r = netstream_stream_insert(s, &d, &own, &peer, &instance, &it);
    if (r != netresult_ok && r != netresult_exists)
        return netresult_refused;
    netstream_stream* st = netstream_stream_of(it);
    // Both sides may open the same stream at once: the peer's request then
    // finds our own stream, whose channel our request's reply may already
    // have opened with the peer's key (the same key, the peer's own). The
    // key is written once, never under a channel that reports with it.
    if (!(st->flags.fetch_or(NETSTREAM_STREAM_PEER_KEYED) & NETSTREAM_STREAM_PEER_KEYED) && r == netresult_exists)
        st->peer_key = peer;
    // Accepted is reported before the channel opens: a paced or flow
    // channel reports connected at once, on another thread, and the states
    // must reach the listeners in order. A failure below ends the session.
    if (!(st->flags.fetch_or(NETSTREAM_STREAM_ACCEPTED) & NETSTREAM_STREAM_ACCEPTED))
        netstream_report_stream_state(core, s, st, netstream_stream_accepted);
    r = netstream_stream_channel_open(s, st, m.channel, mask, static_cast<uint16_t>(m.third));
    if (r < 0) {
        nettable_release_reader(s->streams);
        return r;
    }
    netstream_session_msg reply{};
    reply.code = netstream_msg_open_reply;
    reply.third = mask;
    reply.channel = st->local_id;
    reply.requester_channel = m.channel;
    reply.key_mode = static_cast<uint32_t>(st->own_key.key_mode);
    reply.key_length = static_cast<uint32_t>(st->own_key.key_length);
    reply.key = st->own_key.key;
    r = netstream_session_post(s, &reply);
    nettable_release_reader(s->streams);
    return r;
}

int32_t on_open_reply(netstream_session* s, const netstream_session_msg& m)
{
    nettable_item* it = netstream_stream_find_by_channel(s, m.requester_channel);
    if (!it)
        return netresult_no;
    netstream_stream* st = netstream_stream_of(it);
    // A reply to a stream the peer's own request opened already changes
    // nothing: its channel is open with the peer's key.
    const bool keyed = st->flags.fetch_or(NETSTREAM_STREAM_PEER_KEYED) & NETSTREAM_STREAM_PEER_KEYED;
    if (s->peer_keys == 1 && !keyed) {
        st->peer_key = {};
        st->peer_key.key_mode = m.key_mode;
        st->peer_key.key_length = m.key_length;
        std::memcpy(st->peer_key.key, m.key, m.key_length);
    }
    const int32_t r = netstream_stream_channel_open(s, st, m.channel, netstream_stream_mask(st->desc.type),
                                                    static_cast<uint16_t>(m.third));
    nettable_release_reader(s->streams);
    return r;
}

} // namespace

int32_t netstream_on_session_message(netstream_core* core, netstream_session* session, const uint8_t* values,
                                     uint64_t length)
{
    if (!core || !session)
        return netresult_bad_argument;
    netstream_session_msg m;
    const int32_t r = netstream_session_msg_parse(values, length, &m);
    if (r != netresult_ok)
        return r;
    // Only the holder of the session key sends what decrypts on channel 0:
    // a message of the session is as good a sign of the peer as its hello.
    netstream_identity_pins_touch(core->config.pins, &session->instance_id);
    switch (m.code) {
    case netstream_msg_level:
        session->peer_level.store(static_cast<int32_t>(m.level));
        return netresult_ok;
    case netstream_msg_service:
        return on_service_data(core, session, m);
    case netstream_msg_node_id:
        return on_node_id(core, session, m);
    case netstream_msg_closing:
        return on_closing(core, session);
    case netstream_msg_established:
        return on_established(core, session, m);
    case netstream_msg_open_request:
        return on_open_request(core, session, m);
    case netstream_msg_open_reply:
        return on_open_reply(session, m);
    default:
        return netresult_ok;
    }
}
