/*
 * Sends messages of encoded fields to a peer over a named stream, and hands what arrives on such a
 * stream to a data callback. A write puts its message in the sender's queue; a scheduler task, or
 * the writing thread itself, pumps the queue into the stream, while stream reports open and close
 * the sender. On the other side data reports are filtered by endpoint, name and stream instance
 * and then fed to a decoding channel. Senders and receivers share one handle table, and tasks and
 * listeners carry the handle instead of a pointer, taking a reference for as long as they run.
 * Opening registers the listeners first and asks for the stream's present state afterwards, so a
 * stream that connected earlier is not missed.
 */
#include "net/record_channel.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/nethandle.h"
#include "runtime/netsched.h"

namespace {

constexpr unsigned P2P_HANDLE_SLOT = 0;

// Null selects the routed netstream path. The pump loads it once per pass, so a change takes
// effect with the next pass.
std::atomic<p2p_stream_send_fn> stream_send{nullptr};

nethandle_table* channel_table()
{
    return nethandle_table_at(P2P_HANDLE_SLOT);
}

// The context holds the handle's number cast to a pointer, not an object address. A callback that
// arrives after the object is gone thus gets null from the table instead of touching freed memory.
uint64_t handle_of(void* const* context)
{
    return reinterpret_cast<uintptr_t>(context[0]);
}

bool same(const netxid& a, const netxid& b)
{
    return std::memcmp(a.raw, b.raw, NETXID_SIZE) == 0;
}

// The channel of that handle with a reference, or null; the guard gives the
// reference back.
template <typename T>
struct held {
    // Senders and receivers live in the same table and the cast is unchecked, so T must be the
    // type the handle was created for.
    explicit held(uint64_t h) : handle(h), item(static_cast<T*>(nethandle_acquire(channel_table(), h))) {}
    ~held()
    {
        if (item)
            nethandle_release(channel_table(), handle);
    }
    held(const held&) = delete;
    held& operator=(const held&) = delete;
    uint64_t handle;
    T* item;
};

// A message with values in counted blocks is queued in parts
// (netshare_queue_post), with this subtype.
constexpr uint32_t P2P_PARTS_MESSAGE = 1;

// The message's bytes from `from` on as parts (*out), and the whole
// message's length.
uint64_t message_parts(const netqueue_entry& e, uint64_t from, std::vector<netshare_part>* out)
{
    // Parts of 16, 1000 and 8 bytes with from = 20: the first part is skipped and from drops to 4,
    // the second becomes 996 bytes starting 4 further on, the third stays whole, and 1024 is
    // returned. from must not exceed the message's length.
    out->clear();
    if (e.subtype != P2P_PARTS_MESSAGE) {
        out->push_back({static_cast<const uint8_t*>(e.payload) + from, e.length - from, nullptr});
        return e.length;
    }
    out->resize(netshare_queued_count(e.payload));
    const uint64_t total = netshare_queued_parts(e.payload, out->data(), out->size());
    size_t skipped = 0;
    for (netshare_part& q : *out) {
        if (from < q.length) {
            q.data = static_cast<const uint8_t*>(q.data) + from;
            q.length -= from;
            break;
        }
        from -= q.length;
        ++skipped;
    }
    out->erase(out->begin(), out->begin() + static_cast<ptrdiff_t>(skipped));
    return total;
}

// Frees a popped message and gives back its references.
void free_message(p2p_sender* s, netqueue_msg** msg)
{
    // The payload lists the counted blocks, so their references have to be given back before the
    // message that holds it is freed.
    if (*msg && (*msg)->subtype == P2P_PARTS_MESSAGE)
        netshare_queued_release(netqueue_msg_payload(*msg));
    netqueue_msg_free(s->queue->queue, msg);
}

// Queues the fields as a message in parts: the values of the fields whose
// counted block shares names stay in their blocks, everything else is
// encoded into the message. The answers of nettlv_post.
int32_t post_parts(p2p_sender* s, uint32_t type, const nettlv_field* fields, uint64_t count,
                   netshare* const* shares)
{
    // Three fields of 8, 1000 and 4 bytes, the middle one with a block, give four parts: field 0
    // encoded, the header of field 1, its 1000 bytes in the block, and field 2 encoded. The buffer
    // here needs the full encoded size less 1000.
    uint64_t size = 0;
    if (nettlv_encoded_size(fields, count, &size) != netresult_ok)
        return netresult_bad_argument;
    // shares runs parallel to fields. A block given for a field of another kind, or for an empty
    // value, is ignored and the field is encoded like the rest.
    auto by_reference = [&](uint64_t i) {
        return shares[i] && fields[i].kind == nettlv_kind_bytes && fields[i].length > 0;
    };
    uint64_t own_size = size;
    // Just the value's length comes off; the header of such a field is still written into own.
    for (uint64_t i = 0; i < count; ++i)
        if (by_reference(i))
            own_size -= fields[i].length;
    // Encoded in place, so the parts' pointers into it hold.
    std::vector<uint8_t> own(own_size);
    std::vector<netshare_part> parts;
    uint64_t at = 0;
    uint64_t run = 0;  // the first field of the run not yet encoded
    // Encodes the fields from run up to end as one part, so neighbours without a block share a
    // part. Two block fields in a row leave an empty run, which adds nothing.
    auto encode_run = [&](uint64_t end) {
        uint64_t n = 0;
        if (end > run && nettlv_encoded_size(fields + run, end - run, &n) == netresult_ok) {
            nettlv_encode(fields + run, end - run, own.data() + at, n, nullptr);
            parts.push_back({own.data() + at, n, nullptr});
            at += n;
        }
    };
    for (uint64_t i = 0; i < count; ++i) {
        if (!by_reference(i))
            continue;
        encode_run(i);
        // The record's header is the message's; its value stays in the block.
        nettlv_encode_header(fields[i].kind, static_cast<uint32_t>(fields[i].length), own.data() + at);
        parts.push_back({own.data() + at, NETTLV_HEADER_SIZE, nullptr});
        at += NETTLV_HEADER_SIZE;
        parts.push_back({fields[i].value, fields[i].length, shares[i]});
        run = i + 1;
    }
    encode_run(count);
    // own ends with this call, so the code relies on the post copying every part that names no
    // block. Any failure of the post is answered as netresult_no_resource.
    return netshare_queue_post(s->queue->queue, nullptr, type, P2P_PARTS_MESSAGE, parts.data(), parts.size()) ==
                   netresult_ok
               ? netresult_ok
               : netresult_no_resource;
}

// The table's destroy callback for a sender. It also takes down one that p2p_sender_open gave up
// halfway, which is why the listeners and the queue are tested first. The queue goes last, after
// the task and listeners that lead to it.
void sender_destroy(nethandle_table*, void* data, uint64_t)
{
    auto* s = static_cast<p2p_sender*>(data);
    netsched_task_cancel_named(&s->spec.scheduler_name, s->pump_task, 1);
    if (s->stream_listener)
        netstream_remove_listener_by_table(netstream_listen_state, s->stream_listener);
    if (s->peer_listener)
        netstream_remove_listener_by_table(netstream_listen_peer, s->peer_listener);
    if (s->queue) {
        // Unwritten messages give their references back.
        while (netqueue_msg* msg = netqueue_pop(s->queue->queue))
            free_message(s, &msg);
        netservice_queue_destroy(&s->queue);
    }
    // The object was built with placement new in memory obtained from the handle table, so its
    // destructor is called directly and nothing is deleted.
    s->~p2p_sender();
}

void receiver_destroy(nethandle_table*, void* data, uint64_t)
{
    auto* r = static_cast<p2p_receiver*>(data);
    if (r->stream_listener)
        netstream_remove_listener_by_table(netstream_listen_state, r->stream_listener);
    if (r->data_listener)
        netstream_remove_listener_by_table(netstream_listen_data, r->data_listener);
    if (r->channel)
        nettlv_channel_destroy(&r->channel);
    r->~p2p_receiver();
}

uint64_t add_listener(unsigned table, netstream_listener_fn callback, uint64_t handle)
{
    netstream_listener l{};
    l.callback = callback;
    l.context[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    return netstream_add_listener(table, &l);
}

// Writes what is queued, oldest first, from the written offset. Returns the
// next due delay.
uint64_t pump_queue(p2p_sender* s, const netxid& instance)
{
    // The caller must hold pump_lock: it guards the offset and keeps the message peeked at below
    // the same one that is popped once it is written.
    const p2p_stream_send_fn hook = stream_send.load();
    std::vector<netshare_part> parts;
    std::vector<uint8_t> joined;
    for (;;) {
        netqueue_entry e{};
        uint64_t n = 1;
        // With nothing queued the task parks; a later write or a connected report arms it again.
        if (netqueue_peek(s->queue->queue, &e, &n) != 1 || n == 0)
            return NETSCHED_PARKED;
        // Bytes already written went to one stream instance; a new instance
        // has seen none of them, so the message starts over there.
        if (s->offset && !same(s->offset_instance, instance))
            s->offset = 0;
        const uint64_t total = message_parts(e, s->offset, &parts);
        const uint64_t remaining = total - s->offset;
        uint64_t length = remaining;
        int32_t r;
        if (!hook) {
            r = netstream_send_parts_routed(&s->route, &s->spec.endpoint_id, &s->spec.stream_name,
                                            static_cast<int>(e.type), parts.data(), parts.size(), &length);
        } else {
            joined.resize(remaining);
            netshare_parts_copy(parts.data(), parts.size(), 0, joined.data(), remaining);
            r = hook(&s->spec.endpoint_id, &s->spec.stream_name, static_cast<int>(e.type), joined.data(), &length);
        }
        // On a failed send the message stays at the head of the queue with its offset, and no
        // retry is timed: the next write or connected report starts another pass.
        if (r < 0)
            return NETSCHED_PARKED;
        // Keeps the offset from passing the message's end, which would make the unsigned remaining
        // length wrap on the next pass.
        if (length > remaining)
            length = remaining;
        // The instance is stored along with the offset so that the next pass can tell whether
        // these bytes went to the stream it is about to use. The WROTE flag later makes write_on
        // turn down messages once the stream has closed.
        if (length) {
            s->offset += length;
            s->total += length;
            s->offset_instance = instance;
            s->flags.fetch_or(P2P_SENDER_WROTE);
        }
        // A message leaves the queue when its last byte is accepted, not before. An empty message
        // meets this test at once, with offset and total both 0.
        if (s->offset == total) {
            netqueue_msg* msg = netqueue_pop(s->queue->queue);
            free_message(s, &msg);
            s->offset = 0;
        }
        // If the stream takes 400 of 1000 bytes, the offset becomes 400 and the pass ends with the
        // retry delay; the next pass sends the other 600. If everything was taken, the loop goes
        // on to the next message.
        if (length != remaining)
            return static_cast<uint64_t>(s->spec.retry_delay_ms);
    }
}

// The sender's stream instance is connected: the sender is open (the first
// instance it hears of is kept) and its pump runs.
void sender_opened(p2p_sender* s, const netxid& instance)
{
    // While the sender is open, a further connected report does not change its instance. Once a
    // close report has cleared the flag, the next connected instance replaces the old one.
    std::lock_guard<std::mutex> hold(s->instance_lock);
    if (!(s->flags.load() & P2P_SENDER_OPEN))
        s->instance = instance;
    s->flags.fetch_or(P2P_SENDER_OPEN);
    // Counted before the task is armed, so a pass that is just about to park sees the change and
    // runs again.
    s->wakes.fetch_add(1);
    netsched_task_rearm(&s->spec.scheduler_name, s->pump_task, 0);
}

// Binds the receiver to the first instance it hears of.
void receiver_bind(p2p_receiver* r, const netxid& instance)
{
    // The binding is kept for the receiver's lifetime: a close report does not undo it, and data
    // of other instances is dropped.
    std::lock_guard<std::mutex> hold(r->instance_lock);
    if (!r->bound) {
        r->instance = instance;
        r->bound = true;
    }
}

// The stream as it is now, for a channel opened after its reports went out
// (the peer opened it first): true with its instance when it exists and
// is not closed; with connected, only when it is connected as well.
bool stream_now(const netxid& endpoint, const netxid& name, bool connected, netxid* instance)
{
    uint32_t flags = 0;
    if (netstream_stream_state_of(&endpoint, &name, instance, &flags) != netresult_ok ||
        (flags & NETSTREAM_STREAM_CLOSED))
        return false;
    return !connected || (flags & NETSTREAM_STREAM_CONNECTED);
}

// Binds an unbound receiver to the stream's live instance; with want, only
// when that is the instance wanted. True when it is bound to want.
bool receiver_catch_up(p2p_receiver* r, const netxid* want)
{
    netxid now{};
    if (!stream_now(r->spec.endpoint_id, r->spec.stream_name, false, &now) || (want && !same(now, *want)))
        return false;
    // Another thread may bind the receiver to a different instance between the query and this
    // call, and then this bind does nothing. The instance is therefore read again under the lock
    // before the answer is given.
    receiver_bind(r, now);
    std::lock_guard<std::mutex> hold(r->instance_lock);
    return !want || same(r->instance, *want);
}

// The sender's scheduler task. It asks to be removed when the handle no longer resolves, and while
// the stream is not open it just polls at a fixed interval.
int p2p_sender_pump(const netxid* scheduler, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    held<p2p_sender> h(handle_of(context));
    p2p_sender* s = h.item;
    if (!s)
        return netresult_remove_me;
    if (!(s->flags.load() & P2P_SENDER_OPEN)) {
        netsched_task_rearm(scheduler, task_id, P2P_SENDER_CLOSED_POLL_MS);
        return netresult_ok;
    }
    netxid instance;
    {
        std::lock_guard<std::mutex> hold(s->instance_lock);
        instance = s->instance;
    }
    // Has to be read before the pass. Read afterwards, it would already include a message queued
    // after the last peek, and that message would stay parked until the next wake.
    const uint64_t wakes = s->wakes.load();
    uint64_t delay;
    {
        // Waits for a writer that is pumping on its own thread, so two passes cannot interleave
        // the bytes of one message.
        std::lock_guard<std::mutex> pass(s->pump_lock);
        delay = pump_queue(s, instance);
    }
    netsched_task_rearm(scheduler, task_id, delay);
    // A write that woke the task during this pass would have its wake undone
    // by the park above: the pass runs again for it.
    if (delay == NETSCHED_PARKED && s->wakes.load() != wakes)
        netsched_task_rearm(scheduler, task_id, 0);
    return netresult_ok;
}

bool spec_names_set(const netxid& scheduler, const netxid& endpoint, const netxid& stream)
{
    return !netxid_is_empty(scheduler.raw) && !netxid_is_empty(endpoint.raw) && !netxid_is_empty(stream.raw);
}

int p2p_receiver_deliver(const netqueue_entry* entry, void** context)
{
    // The reference is held while the user's callback runs, so that callback must not close its
    // own receiver: the close waits for the handle to go while this reference keeps it.
    held<p2p_receiver> h(handle_of(context));
    p2p_receiver* r = h.item;
    if (!r)
        return netresult_no;
    return r->spec.data(&r->spec.endpoint_id, &r->spec.stream_name, entry->payload, entry->length, r->spec.context);
}

} // namespace

void p2p_channel_set_send(p2p_stream_send_fn send)
{
    stream_send.store(send);
}

uint64_t p2p_sender_open(const p2p_sender_spec* spec)
{
    // A retry delay of 0 is refused because the pump would then be armed again without a pause
    // each time the stream takes part of a message.
    if (!spec || spec->retry_delay_ms == 0 ||
        !spec_names_set(spec->scheduler_name, spec->endpoint_id, spec->stream_name))
        return 0;
    nethandle_table* table = channel_table();
    void* data = nullptr;
    const uint64_t handle = table ? nethandle_create(table, sizeof(p2p_sender), sender_destroy, &data) : 0;
    if (!handle)
        return 0;
    auto* s = new (data) p2p_sender{};
    // Numbers start at 1, while the sequence functions answer 0 for a handle that has no sender.
    s->sequence.store(1);
    s->handle = handle;
    s->spec = *spec;

    netservice_queue_desc q{};
    q.pool_name = spec->pool_name;
    q.pool_size = spec->pool_size;
    s->queue = netservice_queue_create(&q);
    netsched_callback pump{p2p_sender_pump, reinterpret_cast<void*>(static_cast<uintptr_t>(handle)), nullptr};
    // Each step runs only if the one before it succeeded, so a non-zero stream_listener at the end
    // proves that the queue, the task and both listeners exist.
    if (s->queue)
        s->pump_task = netsched_task_add(&spec->scheduler_name, &spec->endpoint_id, nullptr, NETSCHED_PARKED, &pump);
    if (s->pump_task)
        s->peer_listener = add_listener(netstream_listen_peer, p2p_sender_on_peer_state, handle);
    if (s->peer_listener)
        s->stream_listener = add_listener(netstream_listen_state, p2p_sender_on_stream_state, handle);
    if (!s->stream_listener) {
        // Drops the reference from creation, and sender_destroy releases whatever had been set up.
        p2p_sender_close(handle);
        return 0;
    }
    // Asked after the listeners are in place: a connection made earlier shows up here, a later one
    // is reported. Hearing of the same instance twice does no harm.
    netxid now{};
    if (stream_now(spec->endpoint_id, spec->stream_name, true, &now))
        sender_opened(s, now);
    return handle;
}

uint64_t p2p_receiver_open(const p2p_receiver_spec* spec)
{
    if (!spec || !spec->data || !spec_names_set(spec->scheduler_name, spec->endpoint_id, spec->stream_name))
        return 0;
    nethandle_table* table = channel_table();
    void* data = nullptr;
    const uint64_t handle = table ? nethandle_create(table, sizeof(p2p_receiver), receiver_destroy, &data) : 0;
    if (!handle)
        return 0;
    auto* r = new (data) p2p_receiver{};
    r->handle = handle;
    r->spec = *spec;

    nettlv_channel_desc c{};
    c.scheduler_name = spec->scheduler_name;
    c.pool_name = spec->pool_name;
    c.pool_size = spec->pool_size;
    c.callback = p2p_receiver_deliver;
    c.context[0] = reinterpret_cast<void*>(static_cast<uintptr_t>(handle));
    // Created before the data listener is added, because p2p_receiver_on_data feeds the channel
    // without testing it.
    r->channel = nettlv_channel_create(&c);
    if (r->channel)
        r->data_listener = add_listener(netstream_listen_data, p2p_receiver_on_data, handle);
    if (r->data_listener)
        r->stream_listener = add_listener(netstream_listen_state, p2p_receiver_on_stream_state, handle);
    if (!r->stream_listener) {
        p2p_receiver_close(handle);
        return 0;
    }
    // An existing stream is enough here, connected or not, as long as it is not closed. Finding
    // none is no error: a later report or the first data binds the receiver.
    receiver_catch_up(r, nullptr);
    return handle;
}

// Gives back the reference from creation and then waits for the handle to go, which callbacks
// still holding a reference delay. Call it once per handle, and not from a callback of the same
// object.
int32_t p2p_sender_close(uint64_t handle)
{
    nethandle_release(channel_table(), handle);
    return nethandle_wait_gone(channel_table(), handle);
}

int32_t p2p_receiver_close(uint64_t handle)
{
    // The same steps serve both kinds, since they share the table and each handle was created with
    // its own destroy callback.
    return p2p_sender_close(handle);
}

int32_t p2p_channel_write(uint64_t sender, const void*, int32_t message_flag, const nettlv_field* fields,
                          uint64_t count)
{
    return p2p_channel_write_shared(sender, message_flag, fields, count, nullptr);
}

namespace {

int32_t write_on(p2p_sender* s, int32_t message_flag, const nettlv_field* fields, uint64_t count,
                 netshare* const* shares);

} // namespace

int32_t p2p_channel_write_shared(uint64_t sender, int32_t message_flag, const nettlv_field* fields, uint64_t count,
                                 netshare* const* shares)
{
    return p2p_channel_write_records(sender, message_flag, fields, count, shares, 0);
}

int32_t p2p_channel_write_records(uint64_t sender, int32_t message_flag, const nettlv_field* fields, uint64_t count,
                                  netshare* const* shares, uint64_t records)
{
    held<p2p_sender> h(sender);
    p2p_sender* s = h.item;
    if (!s)
        return netresult_refused;
    const int32_t r = write_on(s, message_flag, fields, count, shares);
    // The number moves on after the message has been queued: from 5, a write of 3 records leaves
    // it at 8. A full queue or a negative answer leaves it at 5.
    if (records && r >= 0 && r != netresult_no)
        s->sequence.fetch_add(records);
    return r;
}

namespace {

int32_t write_on(p2p_sender* s, int32_t message_flag, const nettlv_field* fields, uint64_t count,
                 netshare* const* shares)
{
    // A limit of 0 means no limit. With a limit of 10, a write is still accepted while 10 messages
    // are queued and refused at 11.
    if (s->spec.queue_limit && netqueue_count(s->queue->queue) > s->spec.queue_limit)
        return netresult_no;
    const int32_t flags = s->flags.load();
    // A sender that has not written anything yet keeps queuing while closed, and its messages go
    // out when the stream connects. One that has already written bytes and then lost its stream
    // refuses new messages.
    if (!(flags & P2P_SENDER_OPEN) && (flags & P2P_SENDER_WROTE))
        return netresult_duplicate;
    // Without a single block in shares the plain post is used, so shares may be null or hold
    // nothing but nulls.
    const bool shared = shares && fields && std::any_of(shares, shares + count, [](netshare* b) { return b; });
    const int32_t r = shared ? post_parts(s, static_cast<uint32_t>(message_flag), fields, count, shares)
                             : nettlv_post(s->queue, nullptr, static_cast<uint32_t>(message_flag), fields, count);
    if (r < 0)
        return r;
    // try_lock keeps the writer from waiting behind a pass in progress; if the lock is taken, the
    // message is left to the task below.
    if (s->spec.pump_on_write && (s->flags.load() & P2P_SENDER_OPEN) && s->pump_lock.try_lock()) {
        netxid instance;
        {
            std::lock_guard<std::mutex> hold(s->instance_lock);
            instance = s->instance;
        }
        // Parked means the queue was drained or the send failed. Either way the answer is
        // netresult_ok, which tells the caller that the message was queued, not that it was sent.
        const uint64_t delay = pump_queue(s, instance);
        s->pump_lock.unlock();
        // A partial write resumes from the task after the retry delay.
        if (delay == NETSCHED_PARKED)
            return netresult_ok;
        return netsched_task_rearm(&s->spec.scheduler_name, s->pump_task, delay) == 0 ? netresult_ok
                                                                                       : netresult_refused;
    }
    // A pass under way (or a closed stream) leaves the message to the task.
    s->wakes.fetch_add(1);
    return netsched_task_rearm(&s->spec.scheduler_name, s->pump_task, 0) == 0 ? netresult_ok : netresult_refused;
}

} // namespace

// Returns the number before the increment, so a fresh sender hands out 1, then 2. Concurrent
// callers get different numbers because the step is atomic.
uint64_t p2p_sender_take_sequence(uint64_t sender)
{
    held<p2p_sender> h(sender);
    return h.item ? h.item->sequence.fetch_add(1) : 0;
}

uint64_t p2p_sender_sequence(uint64_t sender)
{
    held<p2p_sender> h(sender);
    return h.item ? h.item->sequence.load() : 0;
}

// A partly written message still counts, as it is popped only after its last byte.
uint64_t p2p_sender_queued(uint64_t sender)
{
    held<p2p_sender> h(sender);
    return h.item ? netqueue_count(h.item->queue->queue) : 0;
}

int32_t p2p_sender_on_stream_state(void* record, void*)
{
    auto* report = static_cast<netstream_state_report*>(record);
    held<p2p_sender> h(handle_of(report->context));
    p2p_sender* s = h.item;
    // The listener tables are not tied to one stream, so reports for other endpoints or stream
    // names are passed over here.
    if (!s || !same(report->endpoint_id, s->spec.endpoint_id) || !same(report->name, s->spec.stream_name))
        return 0;
    switch (report->state) {
    case netstream_stream_connected:
        sender_opened(s, report->instance);
        break;
    case netstream_stream_finished:
        // Called without instance_lock but with the sender's reference held, so finish must not
        // close this sender. The open flag is left alone; the closed report clears it.
        if (s->spec.finish)
            s->spec.finish(&s->spec.endpoint_id, &s->spec.stream_name, s->spec.context);
        break;
    case netstream_stream_closed: {
        std::lock_guard<std::mutex> hold(s->instance_lock);
        // A late close report of an earlier instance must not shut a sender that has since
        // connected to a new one. The lock orders this against sender_opened.
        if (same(report->instance, s->instance))
            s->flags.fetch_and(~P2P_SENDER_OPEN);
        break;
    }
    default:
        break;
    }
    return 0;
}

int32_t p2p_sender_on_peer_state(void* record, void*)
{
    auto* report = static_cast<netstream_peer_report*>(record);
    held<p2p_sender> h(handle_of(report->context));
    p2p_sender* s = h.item;
    // Each report that the peer is up with peer_keys equal to 1 sets the sequence to
    // P2P_SEQUENCE_PEER_KEYS, whatever numbers were drawn before.
    if (s && report->state && same(report->endpoint_id, s->spec.endpoint_id) &&
        report->state->state == netstream_peer_up && report->state->peer_keys == 1)
        s->sequence.store(P2P_SEQUENCE_PEER_KEYS);
    return 0;
}

int32_t p2p_receiver_on_stream_state(void* record, void*)
{
    auto* report = static_cast<netstream_state_report*>(record);
    held<p2p_receiver> h(handle_of(report->context));
    p2p_receiver* r = h.item;
    if (!r || report->state != netstream_stream_connected || !same(report->endpoint_id, r->spec.endpoint_id) ||
        !same(report->name, r->spec.stream_name))
        return 0;
    receiver_bind(r, report->instance);
    return 0;
}

int32_t p2p_receiver_on_data(void* record, void*)
{
    auto* report = static_cast<netstream_data_report*>(record);
    held<p2p_receiver> h(handle_of(report->context));
    p2p_receiver* r = h.item;
    if (!r || !same(report->endpoint_id, r->spec.endpoint_id) || !same(report->name, r->spec.stream_name))
        return 0;
    bool bound;
    {
        // The lock covers just the comparison; it is released before receiver_catch_up, which
        // takes it again, and before the data is fed on.
        std::lock_guard<std::mutex> hold(r->instance_lock);
        bound = r->bound;
        if (bound && !same(report->instance, r->instance))
            return 0;
    }
    // Data can overtake the stream's "opened" report, which travels on
    // another mailbox: data of the stream's current instance binds the
    // receiver as that report would.
    if (!bound && !receiver_catch_up(r, &report->instance))
        return 0;
    netqueue_entry input{};
    input.sender = report->endpoint_id;
    input.length = report->length;
    input.payload = report->data;
    // A negative answer from the channel goes to the error callback, which is optional, unlike the
    // data callback. The listener itself answers 0 in either case.
    if (nettlv_channel_feed(r->channel, &input) < 0 && r->spec.error)
        r->spec.error(&r->spec.endpoint_id, &r->spec.stream_name, r->spec.context);
    return 0;
}
