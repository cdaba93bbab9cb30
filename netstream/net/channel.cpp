/*
 * Holds the part common to the paced, flow and reliable channel types: creation, lookup by handle,
 * dispatch to the type's operations, event reporting, and the sealing and opening of segments.
 * Create clamps a copy of the parameters, places the channel in a handle table block, makes the
 * header and payload keys and then runs the type's init. Operations by handle acquire the channel,
 * compare its type, call the type's hook and release it again; a stateless type without a hook
 * gets its events reported at once. Types in turn use the report, encode, transmit and decode
 * functions, which reach the owner through the callbacks stored in the parameters. The reported
 * bits are shared by the once-only events, so that each goes out a single time.
 */
#include "net/channel.h"
#include "net/channel_flow.h"
#include "net/channel_paced.h"
#include "net/channel_reliable.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "netcrypto/crypto.h"
#include "runtime/netmem.h"
#include "runtime/nettime.h"

namespace {

// The types' own parts. The common face of the paced and flow types is
// stateless (events at once); their sending and receiving, and every
// operation of the reliable type, come with the types' own modules.
const netstream_channel_ops& paced_ops = netstream_paced_ops;
const netstream_channel_ops& flow_ops = netstream_flow_ops;

// A null result is how the callers recognise an unknown type, so a new type needs a case here
// before it can be created or operated on.
const netstream_channel_ops* ops_of(uint32_t type)
{
    switch (type) {
    case netstream_channel_paced:
        return &paced_ops;
    case netstream_channel_flow:
        return &flow_ops;
    case netstream_channel_reliable:
        return netstream_reliable_channel_ops();
    default:
        return nullptr;
    }
}

bool key_block_usable(const netstream_key_block& k)
{
    // Mode and length must agree: 16 bytes for mode 1, 32 for mode 2. A block with mode 1 and
    // length 32 is refused rather than cut short.
    return (k.key_mode == 1 && k.key_length == 16) || (k.key_mode == 2 && k.key_length == 32);
}

uint64_t clamp(uint64_t v, uint64_t lo, uint64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Applies the creation clamps to p in place; false when p is refused.
bool clamp_params(netstream_channel_params* p)
{
    // The three callbacks are called later without a null check, so a channel lacking one must not
    // come into being.
    if (!ops_of(p->type) || !p->on_event || !p->on_data || !p->send)
        return false;
    // Sizes that are too large are refused while sizes that are too small are raised below, so a
    // caller never silently gets less buffer than it asked for.
    if (p->send_buffer > NETSTREAM_CHANNEL_MAX_BUFFER || p->receive_buffer > NETSTREAM_CHANNEL_MAX_BUFFER)
        return false;
    if (p->send_buffer < NETSTREAM_CHANNEL_MIN_BUFFER)
        p->send_buffer = NETSTREAM_CHANNEL_MIN_BUFFER;
    if (p->receive_buffer < NETSTREAM_CHANNEL_MIN_BUFFER)
        p->receive_buffer = NETSTREAM_CHANNEL_MIN_BUFFER;

    // The ceiling depends on the type, so the same max_rto_ms can be kept for one type and lowered
    // for another.
    const uint64_t max_rto = p->type == netstream_channel_reliable ? NETSTREAM_CHANNEL_MAX_RTO_RELIABLE_MS
                                                                   : NETSTREAM_CHANNEL_MAX_RTO_MS;
    // The minimum is only raised and the maximum only lowered, each without regard to the other.
    // The two can therefore meet or cross, which is why they are compared after both steps.
    if (p->min_rto_ms < NETSTREAM_CHANNEL_MIN_RTO_MS)
        p->min_rto_ms = NETSTREAM_CHANNEL_MIN_RTO_MS;
    if (p->max_rto_ms > max_rto)
        p->max_rto_ms = max_rto;
    p->handshake_interval_ms =
        clamp(p->handshake_interval_ms, NETSTREAM_CHANNEL_MIN_HANDSHAKE_MS, NETSTREAM_CHANNEL_MAX_HANDSHAKE_MS);
    // Equal bounds leave the retransmission time-out no room; inverted ones
    // (a maximum below the minimum, e.g. 0) would let it fall to 0 and
    // resend in a tight loop.
    if (p->min_rto_ms >= p->max_rto_ms)
        return false;

    if (p->type == netstream_channel_reliable && (p->flags & NETSTREAM_CHANNEL_ADAPTIVE))
        return false;
    return key_block_usable(p->header_key) && key_block_usable(p->payload_key);
}

// Destroy callback of every channel: the type's part first, then the common.
void channel_destroy(nethandle_table*, void* data, uint64_t)
{
    auto* ch = static_cast<netstream_channel*>(data);
    // The type's part goes first because it may still use the keys and parameters released below.
    // It also runs for a channel whose init failed or was never reached, so fini has to cope with
    // state that init did not set up.
    if (ch->ops && ch->ops->fini)
        ch->ops->fini(ch);
    netcrypto_aes_destroy(&ch->header_key);
    netcrypto_aes_destroy(&ch->payload_key);
    // The key bytes stay in the block until the table frees it; wipe them.
    OPENSSL_cleanse(&ch->params.header_key, sizeof ch->params.header_key);
    OPENSSL_cleanse(&ch->params.payload_key, sizeof ch->params.payload_key);
    // The object was built by placement new in the table's block, so its destructor is called by
    // hand and the memory is left to the table.
    ch->~netstream_channel();
}

// Bit of an event in netstream_channel::reported.
uint32_t reported_bit(uint32_t code) { return code == netstream_channel_failure ? 0x100u : 1u << code; }

// Runs op on the channel behind handle when type is its type.
template <typename Op>
int32_t with_channel(uint64_t handle, uint32_t type, Op op)
{
    // An unknown type, a handle that cannot be acquired and a type mismatch all answer
    // netresult_refused; a caller that must tell a vanished channel apart uses
    // netstream_channel_send_parts_kept.
    if (!ops_of(type))
        return netresult_refused;
    // The reference taken here is held while op runs and is given back on the single path below,
    // so op must not release it itself.
    netstream_channel* ch = netstream_channel_acquire(handle);
    if (!ch)
        return netresult_refused;
    // A type that disagrees with the channel's own would make the type's part
    // read a state block of another layout: refuse it like an unknown one.
    int32_t r = ch->params.type == type ? op(ch) : netresult_refused;
    netstream_channel_release(ch);
    return r;
}

} // namespace

// ---- Lifecycle --------------------------------------------------------------------

nethandle_table* netstream_channel_table() { return nethandle_table_at(NETSTREAM_CHANNEL_SLOT); }

// Returns the new handle, or 0 on any refusal or failure. The creator holds the reference behind
// the handle and gives it up with netstream_channel_destroy.
uint64_t netstream_channel_create(const netstream_channel_params* params)
{
    if (!params)
        return 0;
    // Clamping works on this copy, so the caller's parameters stay as they were. The copy contains
    // both keys and is therefore wiped on the failure path as well as after it is stored.
    netstream_channel_params p = *params;
    const bool usable = clamp_params(&p);
    const netstream_channel_ops* ops = ops_of(p.type);
    nethandle_table* table = netstream_channel_table();
    uint64_t handle = 0;
    void* data = nullptr;
    // The order of the tests matters: ops is null for an unknown type, but usable is then false
    // and state_size is not read. The size test ensures that the common part fits at the start of
    // the type's state.
    if (usable && table && ops->state_size >= sizeof(netstream_channel))
        handle = nethandle_create(table, ops->state_size, channel_destroy, &data);
    if (handle == 0) {
        OPENSSL_cleanse(&p, sizeof p);
        return 0;
    }

    // Constructs just the common part; whatever the type keeps behind it in the block is for its
    // init to set up.
    auto* ch = new (data) netstream_channel();
    ch->handle = handle;
    ch->table = table;
    ch->ops = ops;
    ch->params = p;
    OPENSSL_cleanse(&p, sizeof p);
    std::memset(&ch->name, 0, sizeof ch->name);
    // The local id goes in high byte first: 0x1234 gives raw[0] = 0x12 and raw[1] = 0x34, with the
    // rest of the name zero before it is normalised.
    ch->name.raw[0] = static_cast<uint8_t>(ch->params.local_id >> 8);
    ch->name.raw[1] = static_cast<uint8_t>(ch->params.local_id);
    netxid_normalize(&ch->name);
    netxid_from_str(&ch->scheduler_name, NETSTREAM_CHANNEL_SCHEDULER);
    ch->initiator = (ch->params.flags & NETSTREAM_CHANNEL_INITIATOR) ? 1 : 0;
    ch->created_ms = nettime_mono_ms();
    // Both keys are made from the stored parameters, since the local copy has already been wiped.
    ch->header_key = netcrypto_aes_create(ch->params.header_key.key, ch->params.header_key.key_length);
    ch->payload_key = netcrypto_aes_create(ch->params.payload_key.key, ch->params.payload_key.key_length);

    bool ok = ch->header_key && ch->payload_key;
    // Init comes last so that the type finds the handle, names, role, creation time and keys in
    // place. It is skipped when a key could not be made.
    if (ok && ops->init)
        ok = ops->init(ch) == netresult_ok;
    if (!ok) {
        // Destroyed here rather than by a later task, which the runtime's
        // stop could cancel before it frees the keys and the type's part.
        nethandle_discard(table, handle);
        return 0;
    }
    return handle;
}

// Gives up the creator's reference through the same nethandle_release that ends an acquire.
// Clearing the variable makes a second call with it do nothing.
void netstream_channel_destroy(uint64_t* handle)
{
    if (!handle || *handle == 0)
        return;
    nethandle_release(netstream_channel_table(), *handle);
    *handle = 0;
}

// Every non-null result needs one netstream_channel_release; the pointer must not be used after
// that.
netstream_channel* netstream_channel_acquire(uint64_t handle)
{
    nethandle_table* table = netstream_channel_table();
    if (!table || handle == 0)
        return nullptr;
    return static_cast<netstream_channel*>(nethandle_acquire(table, handle));
}

void netstream_channel_release(netstream_channel* ch)
{
    // Uses the table saved at creation, so the release reaches the table the channel came from
    // without looking the slot up again.
    if (ch)
        nethandle_release(ch->table, ch->handle);
}

// ---- Operations by handle -----------------------------------------------------------

int32_t netstream_channel_stateless_connect(netstream_channel* ch)
{
    if (!ch)
        return netresult_bad_argument;
    // Goes through the plain report, not the once-only one, so a second connect reports connected
    // again. The payload is the initiator flag, which tells the owner which side it is on.
    return netstream_channel_report(ch, netstream_channel_connected, &ch->initiator, sizeof ch->initiator) ==
                   netresult_ok
               ? netresult_ok
               : netresult_refused;
}

int32_t netstream_channel_stateless_close(netstream_channel* ch)
{
    if (!ch)
        return netresult_bad_argument;
    const int32_t closed = netstream_channel_report_once(ch, netstream_channel_closed);
    // Removed goes out even when closed was refused: the owner drops the
    // channel on it, and a channel nobody drops would stay for good.
    const int32_t removed = netstream_channel_report_once(ch, netstream_channel_removed);
    // An event that had already gone out answers netresult_no, which counts as success here: a
    // second close gets that answer twice and returns netresult_ok.
    return closed == netresult_refused || removed == netresult_refused ? netresult_refused : netresult_ok;
}

// Reports removed without closed. The removed bit is shared with the stateless close, so whichever
// of the two comes first sends it and the other does not repeat it.
int32_t netstream_channel_stateless_linger(netstream_channel* ch)
{
    if (!ch)
        return netresult_bad_argument;
    return netstream_channel_report_once(ch, netstream_channel_removed) == netresult_refused ? netresult_refused
                                                                                             : netresult_ok;
}

int32_t netstream_channel_connect(uint64_t handle, uint32_t type)
{
    return with_channel(handle, type, [](netstream_channel* ch) -> int32_t {
        // The type's own hook takes precedence; the stateless events are a fallback, and a type
        // with neither answers netresult_unsupported. Accept, close and linger choose in the same
        // order.
        if (ch->ops->connect)
            return ch->ops->connect(ch);
        return ch->ops->stateless ? netstream_channel_stateless_connect(ch) : netresult_unsupported;
    });
}

int32_t netstream_channel_accept(uint64_t handle, uint32_t type)
{
    return with_channel(handle, type, [](netstream_channel* ch) -> int32_t {
        if (ch->ops->accept)
            return ch->ops->accept(ch);
        // Accepting uses the same stateless step as connecting, so both sides see connected and
        // differ just in the initiator flag.
        return ch->ops->stateless ? netstream_channel_stateless_connect(ch) : netresult_unsupported;
    });
}

int32_t netstream_channel_close(uint64_t handle, uint32_t type)
{
    return with_channel(handle, type, [](netstream_channel* ch) -> int32_t {
        if (ch->ops->close)
            return ch->ops->close(ch);
        return ch->ops->stateless ? netstream_channel_stateless_close(ch) : netresult_unsupported;
    });
}

int32_t netstream_channel_linger(uint64_t handle, uint32_t type)
{
    return with_channel(handle, type, [](netstream_channel* ch) -> int32_t {
        if (ch->ops->linger)
            return ch->ops->linger(ch);
        return ch->ops->stateless ? netstream_channel_stateless_linger(ch) : netresult_unsupported;
    });
}

int32_t netstream_channel_send(uint64_t handle, uint32_t type, int key_message, const void* data, uint64_t* length)
{
    // Null data is allowed for an empty message, so the length decides whether the pointer is
    // needed.
    if (!length || (!data && *length > 0))
        return netresult_bad_argument;
    return with_channel(handle, type, [&](netstream_channel* ch) -> int32_t {
        return ch->ops->send ? ch->ops->send(ch, key_message, data, length) : netresult_unsupported;
    });
}

namespace {

int32_t send_parts_on(netstream_channel* ch, int key_message, const netshare_part* parts, uint64_t count,
                      uint64_t* length)
{
    // Tries the cheapest way first: the type's own gathering send, then a direct send of a lone
    // part, and a joined copy as the last resort.
    if (ch->ops->send_parts)
        return ch->ops->send_parts(ch, key_message, parts, count, length);
    if (!ch->ops->send)
        return netresult_unsupported;
    // No parts at all means null data with length 0. A single part is passed on without a copy.
    if (count == 1 || *length == 0)
        return ch->ops->send(ch, key_message, count ? parts[0].data : nullptr, length);
    // Parts of 100 and 50 bytes become one 150-byte buffer and a single send, so the type sees one
    // message and not two.
    void* joined = netmem_alloc(*length);
    if (!joined)
        return netresult_refused;
    netshare_parts_copy(parts, count, 0, joined, *length);
    const int32_t r = ch->ops->send(ch, key_message, joined, length);
    // The buffer is freed as soon as send returns, so a type without send_parts must not hold on
    // to the data pointer it was given.
    netmem_free(&joined);
    return r;
}

} // namespace

int32_t netstream_channel_send_parts(uint64_t handle, uint32_t type, int key_message, const netshare_part* parts,
                                     uint64_t count, uint64_t* length)
{
    // The stated length must equal the sum of the parts, because send_parts_on sizes the joined
    // buffer by it.
    if (!length || (!parts && count > 0) || *length != netshare_parts_length(parts, count))
        return netresult_bad_argument;
    return with_channel(handle, type, [&](netstream_channel* ch) -> int32_t {
        return send_parts_on(ch, key_message, parts, count, length);
    });
}

// Sends as netstream_channel_send_parts does, but does the acquire itself so that a channel that
// can no longer be acquired is told apart from a refused send. The gone pointer must not be null,
// as it is written before any check.
int32_t netstream_channel_send_parts_kept(uint64_t handle, uint32_t type, int key_message,
                                          const netshare_part* parts, uint64_t count, uint64_t* length, bool* gone)
{
    *gone = false;
    if (!length || (!parts && count > 0) || *length != netshare_parts_length(parts, count))
        return netresult_bad_argument;
    if (!ops_of(type))
        return netresult_refused;
    netstream_channel* ch = netstream_channel_acquire(handle);
    // The only path that sets gone; *length becomes 0 here as well. An unknown type, a type
    // mismatch or a refusal by the type leaves gone false.
    if (!ch) {
        *gone = true;
        *length = 0;
        return netresult_refused;
    }
    const int32_t r = ch->params.type == type ? send_parts_on(ch, key_message, parts, count, length)
                                              : netresult_refused;
    netstream_channel_release(ch);
    return r;
}

int32_t netstream_channel_receive(uint64_t handle, uint32_t type, const netqueue_entry* entries, uint64_t count)
{
    if (!entries && count > 0)
        return netresult_bad_argument;
    return with_channel(handle, type, [&](netstream_channel* ch) -> int32_t {
        // Tested inside the operation, so an empty batch still fails for a bad handle or a wrong
        // type and succeeds only on a matching channel.
        if (count == 0)
            return netresult_ok;
        return ch->ops->receive ? ch->ops->receive(ch, entries, count) : netresult_unsupported;
    });
}

// ---- Events -----------------------------------------------------------------------

int32_t netstream_channel_report(netstream_channel* ch, uint32_t code, const void* payload, uint64_t length)
{
    if (!ch || (!payload && length > 0))
        return netresult_bad_argument;
    const netstream_channel_params& p = ch->params;
    // The callback runs within this call, and several callers pass the address of a local variable
    // as payload, so the owner has to copy what it wants to keep. An answer of 0 accepts the
    // event; any other value refuses it.
    int answer = p.on_event(p.local_id, code, &p.local_node, &p.peer_node, payload, length,
                            const_cast<void**>(p.event_context));
    return answer == 0 ? netresult_ok : netresult_refused;
}

int32_t netstream_channel_report_once(netstream_channel* ch, uint32_t code)
{
    if (!ch || code < netstream_channel_send_finished || code > netstream_channel_removed)
        return netresult_bad_argument;
    const uint32_t bit = reported_bit(code);
    // fetch_or returns the old bits, so when two threads report the same code just one finds the
    // bit clear and goes on. The bit is set before the callback runs: a callback that triggers the
    // same event again gets netresult_no, and a refused event is not sent a second time.
    if (ch->reported.fetch_or(bit) & bit)
        return netresult_no;
    return netstream_channel_report(ch, code, &ch->initiator, sizeof ch->initiator);
}

int32_t netstream_channel_report_bytes(netstream_channel* ch, uint32_t code, uint64_t bytes)
{
    if (!ch)
        return netresult_bad_argument;
    // Byte counts are opt-in, with a separate flag for acknowledged and delivered bytes. Any other
    // code is a bad argument, while an unwanted or zero count is a quiet netresult_no.
    uint32_t wanted;
    if (code == netstream_channel_acked_bytes)
        wanted = NETSTREAM_CHANNEL_REPORT_ACKED;
    else if (code == netstream_channel_delivered_bytes)
        wanted = NETSTREAM_CHANNEL_REPORT_DELIVERED;
    else
        return netresult_bad_argument;
    if (!(ch->params.flags & wanted) || bytes == 0)
        return netresult_no;
    return netstream_channel_report(ch, code, &bytes, sizeof bytes);
}

int32_t netstream_channel_report_advice(netstream_channel* ch, int32_t quality, uint64_t bit_rate)
{
    if (!ch)
        return netresult_bad_argument;
    // Lives on the stack for the duration of the callback. Advice is not limited to one report, so
    // each call sends a new event.
    const netstream_rate_advice advice{quality, 0, bit_rate};
    return netstream_channel_report(ch, netstream_channel_rate_advice, &advice, sizeof advice);
}

int32_t netstream_channel_fail(netstream_channel* ch)
{
    if (!ch)
        return netresult_bad_argument;
    // Failure has its own bit, 0x100, instead of one shifted by its code, and shares the word with
    // the other once-only events. The first call answers netresult_ok whatever the owner says;
    // later ones answer netresult_no.
    const uint32_t bit = reported_bit(netstream_channel_failure);
    if (ch->reported.fetch_or(bit) & bit)
        return netresult_no;
    // Nothing is left to escalate to when the failure itself is refused.
    netstream_channel_report(ch, netstream_channel_failure, &ch->initiator, sizeof ch->initiator);
    return netresult_ok;
}

// ---- Sending ----------------------------------------------------------------------

void netstream_channel_datagram(const netstream_channel* ch, netqueue_entry* out, const void* data, uint64_t length)
{
    if (!ch || !out)
        return;
    // The entry's type and subtype fields carry the peer's address and port here. The payload is
    // borrowed, not copied, so data must stay valid until the entry has been transmitted.
    out->sender = ch->params.peer_node;
    out->type = ch->params.peer_address;
    out->subtype = ch->params.peer_port;
    out->length = length;
    out->payload = data;
}

int32_t netstream_channel_encode(const netstream_channel* ch, netstream_segment_header* h, uint16_t nonce,
                                 const void* payload, size_t payload_len, uint8_t* out, size_t capacity,
                                 size_t* out_len)
{
    // Set before the arguments are checked, so a refused call does not leave an old length behind.
    if (out_len)
        *out_len = 0;
    if (!ch || !h)
        return netresult_bad_argument;
    // The route is written into the header before encoding, since the encoder works from the
    // finished header. This changes the caller's h, and the nonce is the caller's choice.
    netstream_segment_route(h, nonce, ch->params.remote_id, ch->params.local_id);
    return netstream_segment_encode(h, payload, payload_len, ch->header_key, ch->payload_key, out, capacity,
                                    out_len);
}

int32_t netstream_channel_transmit(netstream_channel* ch, const netqueue_entry* datagrams, uint64_t count)
{
    // An empty batch is a bad argument here, whereas receiving one succeeds.
    if (!ch || !datagrams || count == 0)
        return netresult_bad_argument;
    const netstream_channel_params& p = ch->params;
    // The send callback needs no null check because creation refuses parameters without one.
    return p.send(p.remote_id, datagrams, count, const_cast<void**>(p.send_context)) == 0 ? netresult_ok
                                                                                          : netresult_refused;
}

// ---- Receiving --------------------------------------------------------------------

void netstream_channel_segment_check(const netstream_channel* ch, netstream_segment_check* out)
{
    if (!ch || !out)
        return;
    // These are the values an incoming segment is checked against; null arguments leave *out
    // unwritten, so it must not be used in that case.
    out->local_id = ch->params.local_id;
    out->remote_id = ch->params.remote_id;
    out->filter_switch = ch->params.filter_switch;
    out->allowed_flags = ch->params.allowed_flags;
    out->channel_type = ch->params.type;
}

int32_t netstream_channel_decode_run(netstream_channel* ch, const netqueue_entry* entries, uint64_t count,
                                     netstream_channel_segment_fn fn, void* context)
{
    if (!ch || !fn || (!entries && count > 0))
        return netresult_bad_argument;
    // Filled once for the whole run, since it depends on the channel and not on the entry.
    netstream_segment_check check;
    netstream_channel_segment_check(ch, &check);
    // One buffer serves all entries and is overwritten by the next decode, so fn has to copy any
    // payload it wants to keep.
    uint8_t payload[NETSTREAM_SEGMENT_MAX_PAYLOAD];
    for (uint64_t i = 0; i < count; ++i) {
        const netqueue_entry& e = entries[i];
        netstream_segment_header h;
        size_t n = 0;
        if (!e.payload ||
            netstream_segment_decode(static_cast<const uint8_t*>(e.payload), e.length, ch->header_key,
                                     ch->payload_key, &check, &h, payload, sizeof payload, &n) != netresult_ok) {
            // A missing payload or a segment that does not decode is counted and skipped, so one
            // bad datagram does not cost the rest of the batch. Relaxed order is enough because
            // the counters do not guard other data.
            ch->dropped.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        ch->accepted.fetch_add(1, std::memory_order_relaxed);
        // A non-zero answer stops the run and is returned unchanged. With five entries, the second
        // undecodable and fn stopping at the fourth, accepted grows by 3 and dropped by 1, and the
        // fifth is neither decoded nor counted.
        int32_t r = fn(ch, &h, payload, n, context);
        if (r != 0)
            return r;
    }
    return netresult_ok;
}
