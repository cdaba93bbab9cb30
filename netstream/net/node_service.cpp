/*
 * Keeps one table entry per peer session the stream core reports and walks it through presence
 * states: complete, announced to the host, leaving. Stream-core listeners and topic callbacks run
 * on reports from elsewhere; they mostly change atomic flags and queues and count the change, and
 * a pass under pass_lock turns that into events and removals. The presence task adds the
 * listeners, runs passes, restarts the core and applies status requests; the prompt task runs
 * extra passes when a peer can move on. Outgoing service messages wait in each peer's queue for
 * that peer's own send task. p2p_node_service_create comes first, then p2p_node_go_online.
 */
#include "net/node_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "net/channel_reliable.h"
#include "net/endpoint.h"
#include "net/node.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "net/svc_message.h"
#include "runtime/netqueue.h"
#include "runtime/netsched.h"
#include "runtime/netstep.h"
#include "runtime/nettable.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"

namespace {

constexpr uint64_t DEFAULT_OFFLINE_WAIT_MS = 300;
constexpr uint64_t DEFAULT_PASS_MIN_MS = 500;
// A modulus, not a maximum: the pause between runs is pass_min_ms + random % pass_spread_ms, so
// the defaults give 500 + 0..700, that is 500 to 1200 ms.
constexpr uint64_t DEFAULT_PASS_SPREAD_MS = 701;
constexpr uint64_t DEFAULT_SEND_RETRY_MS = 500;

// The header must stay the first member: peer_of turns the table's item pointer into a peer_item
// pointer by a cast. The table is given only the size, so peer_construct builds the peer in place
// and peer_destroy calls its destructor by hand.
struct peer_item {
    nettable_item hdr;
    p2p_node_peer peer;
};

p2p_node_peer* peer_of(nettable_item* item)
{
    return &reinterpret_cast<peer_item*>(item)->peer;
}

// An event of the service on the event topic, through the host's callback.
uint64_t post_event(p2p_node_service* s, uint32_t code, const void* payload, uint64_t length)
{
    // An answer of 0 means the event was not taken. The peer-up announcement and the mode events
    // act on that; the other callers ignore it.
    const p2p_node_callbacks& c = s->config.callbacks;
    return c.post_event(c.user_data, code, payload, length);
}

std::atomic<p2p_node_clock_fn> clock_fn{nullptr};
std::atomic<void*> clock_context{nullptr};

uint64_t now_ms()
{
    // Loads the function before its context, the reverse of the order in which
    // p2p_node_service_set_clock stores them. Without a function the monotonic clock is used.
    const p2p_node_clock_fn fn = clock_fn.load();
    return fn ? fn(clock_context.load()) : nettime_mono_ms();
}

void* as_context(p2p_node_service* s)
{
    return s;
}

// Tasks, topic subscriptions and listeners are all registered here with the service as their first
// context word, so one accessor serves every callback.
p2p_node_service* service_of(void* const* context)
{
    return static_cast<p2p_node_service*>(context[0]);
}

bool named(const netxid& x, const char* text)
{
    return netxid_compare_str(x.raw, text) == 0;
}

// Tells p2p_node_run_pass that there is something to look at. Callers change the flag first and
// count afterwards: counted first, a pass could take the count, miss the flag and leave nothing
// behind for the next one.
void change(p2p_node_service* s)
{
    s->changes.fetch_add(1);
}

// Valid, its fields complete and every stream this node requires open.
bool complete_flags(const p2p_node_service* s, int32_t flags)
{
    // Every needed bit must be set. With only P2P_PEER_BND_STREAM required, a peer that is valid
    // and has sent its fields still waits for that stream. Clearing P2P_PEER_VALID makes any peer
    // incomplete, which is how the service lets go of one.
    const int32_t need = s->required | P2P_PEER_VALID | P2P_PEER_FIELDS_COMPLETE;
    return (flags & need) == need;
}

bool complete(const p2p_node_service* s, const p2p_node_peer* p)
{
    return complete_flags(s, p->flags.load());
}

// A peer that can move on waits for no presence run: a peer just complete
// is announced, and a peer's announcement of us handed on, by a prompt pass.
void prompt_pass(p2p_node_service* s)
{
    // The id is 0 before p2p_node_go_online and after p2p_node_go_offline; flags may still change
    // then, but no task is woken.
    if (const uint64_t task = s->prompt_task.load())
        netsched_task_rearm(&s->scheduler_name, task, 0);
}

void set_flags(p2p_node_service* s, p2p_node_peer* p, int32_t bits)
{
    // Acts on the edge, not the level: the old value from fetch_or shows whether this call brought
    // in the announcement or the last missing bit. Setting a flag again wakes nothing, and when
    // two threads set the last two bits at once, just one of them sees the peer become complete.
    const int32_t before = p->flags.fetch_or(bits);
    change(s);
    if ((bits & ~before & P2P_PEER_ANNOUNCED_US) || (!complete_flags(s, before) && complete_flags(s, before | bits)))
        prompt_pass(s);
}

// Wakes no prompt pass, so the loss is seen at whatever pass comes next. A peer in presence 1 or 2
// that is no longer complete leaves there; one in presence 0 stays until its deadline.
void clear_flags(p2p_node_service* s, p2p_node_peer* p, int32_t bits)
{
    p->flags.fetch_and(~bits);
    change(s);
}

void wake_send(p2p_node_service* s, p2p_node_peer* p)
{
    netsched_task_rearm(&s->scheduler_name, p->send_task, 0);
}

// Does not wake the send task, so that several messages can go in under one wake. Queue first and
// wake after: a wake that finds the queue empty would leave the message lying until the next one.
void queue_message(p2p_node_peer* p, std::vector<uint8_t>&& message)
{
    std::lock_guard<std::mutex> hold(p->out_lock);
    p->out.push_back(std::move(message));
}

std::vector<uint8_t> marker(uint32_t code)
{
    std::vector<uint8_t> m(P2P_SVC_MARKER_SIZE);
    p2p_svc_encode_marker(m.data(), code);
    return m;
}

// Peer send task: the peer's service messages, oldest first, each whole.
int peer_send_task(const netxid* scheduler, uint64_t task_id, const netxid* first, const netxid*, void** context)
{
    p2p_node_service* s = service_of(context);
    // The reader reference taken here keeps the peer in place while messages go out, and is given
    // back at the end. No live item means the entry is on its way out, and the task asks to be
    // removed as well.
    nettable_item* item = nettable_find_live(s->peers, first->raw);
    if (!item)
        return netresult_remove_me;
    p2p_node_peer* p = peer_of(item);
    netxid stream{};
    netxid_from_str(&stream, NETSTREAM_SERVICE_STREAM);
    int result = netresult_ok;
    for (;;) {
        std::vector<uint8_t> m;
        {
            std::lock_guard<std::mutex> hold(p->out_lock);
            if (p->out.empty())
                break;
            // Taken out of the queue before the send so that out_lock is not held across
            // netstream_send, and other threads can go on queueing meanwhile. Only this task takes
            // messages out, so putting one back at the front restores the order.
            m = std::move(p->out.front());
            p->out.erase(p->out.begin());
        }
        // Goes in as the bytes offered and comes back as the bytes taken. For an 80-byte message,
        // ok with 80 is sent, netresult_no with 0 is tried again after send_retry_ms, and
        // netresult_no with 80 means there is no session.
        uint64_t length = m.size();
        const int32_t r = netstream_send(first, &stream, 0, m.data(), &length);
        // A message is never counted as sent unless the stream took it: 1
        // with nothing taken goes again after the pause; 1 with the length
        // untouched (no session any more) leaves the peer as good as gone.
        const bool vanished = r == netresult_no && length == m.size();
        if (r < 0 || vanished) {
            std::lock_guard<std::mutex> hold(p->out_lock);
            p->out.insert(p->out.begin(), std::move(m));
            // The entry is not removed from here: a pass finds the peer incomplete and does the
            // withdrawing and removing, so that the host gets its event from one place in order.
            clear_flags(s, p, P2P_PEER_VALID);
            result = netresult_refused;
            break;
        }
        if (length != m.size()) {
            netstep_mark("peer.send_retry", netstep_address(p->info.record.address).text);
            std::lock_guard<std::mutex> hold(p->out_lock);
            // Back to the front, since the order carries meaning: p2p_svc_fields_complete must not
            // overtake a field it vouches for.
            p->out.insert(p->out.begin(), std::move(m));
            netsched_task_rearm(scheduler, task_id, s->config.timing.send_retry_ms);
            break;
        }
        // For the step trace alone; without tracing the message is not parsed again.
        p2p_svc_view sent;
        if (netstep_enabled() && p2p_svc_parse(m.data(), m.size(), &sent) == netresult_ok &&
            sent.code == p2p_svc_fields_complete)
            netstep_mark("peer.fields_sent", netstep_address(p->info.record.address).text);
    }
    nettable_release_reader(s->peers);
    return result;
}

int peer_construct(nettable*, nettable_item* item, void* argument, void* context)
{
    auto* s = static_cast<p2p_node_service*>(context);
    auto* p = new (peer_of(item)) p2p_node_peer{};
    p->info = *static_cast<const p2p_peer_info*>(argument);
    p->flags.store(P2P_PEER_VALID);
    // Bounds presence 0 and 1: a peer that is not announced by then leaves. Presence 2 does not
    // look at it, and a renewed entry gets a fresh one.
    p->deadline = now_ms() + s->config.timing.peer_deadline_ms;
    netsched_callback task{peer_send_task, s, nullptr};
    // Parked until the first wake. The task is given the endpoint id and looks the peer up on each
    // run, so it holds no pointer into the table between runs.
    p->send_task = netsched_task_add(&s->scheduler_name, &p->info.record.endpoint_id, nullptr, NETSCHED_PARKED, &task);
    if (!p->send_task) {
        // Undoes the placement new before the failure is returned; there is no task to cancel.
        p->~p2p_node_peer();
        return -1;
    }
    change(s);
    return 0;
}

void peer_destroy(nettable*, nettable_item* item, void* context)
{
    auto* s = static_cast<p2p_node_service*>(context);
    p2p_node_peer* p = peer_of(item);
    // Before the destructor, because the task works on the peer's queue, lock and record.
    netsched_task_cancel_named(&s->scheduler_name, p->send_task, 1);
    p->~p2p_node_peer();
}

// The local node fields, then 0x3F000, queued for the peer and its task woken.
int32_t send_node_fields(p2p_node_service* s, p2p_node_peer* p)
{
    // Encoded while the host holds its list; queued after.
    std::vector<std::vector<uint8_t>> encoded;
    // Without captures, so that it converts to the host's plain function type; the output list
    // comes in through the context.
    const p2p_node_field_fn encode = [](void* context, const uint8_t name[NETXID_SIZE], const void* value,
                                        uint64_t length) -> int32_t {
        auto* out = static_cast<std::vector<std::vector<uint8_t>>*>(context);
        std::vector<uint8_t> m(p2p_svc_field_size(length));
        if (p2p_svc_encode_field(m.data(), name, value, length) != netresult_ok)
            return netresult_refused;
        out->push_back(std::move(m));
        return netresult_ok;
    };
    const p2p_node_callbacks& c = s->config.callbacks;
    const int32_t walked = c.each_field(c.user_data, encode, &encoded);
    for (std::vector<uint8_t>& m : encoded)
        queue_message(p, std::move(m));
    // Fields encoded before the walk failed are queued already, but the closing marker is
    // withheld, so the other side cannot take a partial list for a whole one. The caller then
    // clears P2P_PEER_VALID.
    if (walked != netresult_ok)
        return netresult_refused;
    // Must come after the last field: on receiving it the other side counts our fields as complete
    // and may announce us.
    queue_message(p, marker(p2p_svc_fields_complete));
    return netsched_task_rearm(&s->scheduler_name, p->send_task, 0) == 0 ? netresult_ok : netresult_refused;
}

// Keeps a received field until the peer is announced: a newer value of a
// name replaces the queued one; beyond the bounds a field is dropped and
// counted.
void store_field(p2p_node_service* s, p2p_node_peer* p, const p2p_svc_view& v)
{
    // Fields are stored by the message listener and drained by a pass, hence the lock. in_bytes is
    // the sum of the value sizes in p->in, names not counted, and has to move with every change of
    // the list.
    std::lock_guard<std::mutex> hold(p->in_lock);
    for (p2p_node_field& f : p->in)
        if (std::memcmp(f.name.raw, v.name, NETXID_SIZE) == 0) {
            // Takes the old value off before adding the new one: with 1000 bytes queued, a value
            // of 100 replaced by one of 300 is checked as 1200. The subtraction cannot go below
            // zero, as the old value is part of the sum. A replacement that does not fit leaves
            // the older value queued.
            if (p->in_bytes - f.value.size() + v.value_length > P2P_PEER_FIELD_BYTES_MAX) {
                s->fields_dropped.fetch_add(1);
                return;
            }
            p->in_bytes = p->in_bytes - f.value.size() + v.value_length;
            f.value.assign(v.value, v.value + v.value_length);
            return;
        }
    if (p->in.size() >= P2P_PEER_FIELD_COUNT_MAX || p->in_bytes + v.value_length > P2P_PEER_FIELD_BYTES_MAX) {
        s->fields_dropped.fetch_add(1);
        return;
    }
    p2p_node_field f;
    std::memcpy(f.name.raw, v.name, NETXID_SIZE);
    netxid_normalize(&f.name);
    f.value.assign(v.value, v.value + v.value_length);
    p->in_bytes += v.value_length;
    p->in.push_back(std::move(f));
}

// Posts every queued field as 0x1903, oldest first; a peer whose status
// becomes offline is dropped at the next pass.
void flush_fields(p2p_node_service* s, p2p_node_peer* p)
{
    // Swapped out under the lock and posted without it, so the host's callback never runs with
    // in_lock held and new fields can arrive meanwhile.
    std::vector<p2p_node_field> fields;
    {
        std::lock_guard<std::mutex> hold(p->in_lock);
        fields.swap(p->in);
        p->in_bytes = 0;
    }
    for (const p2p_node_field& f : fields) {
        // The event is the fixed head followed at once by the value: a 19-byte status.online.value
        // makes sizeof head + 19 bytes, and head.length tells the reader where it ends.
        std::vector<uint8_t> event(sizeof(p2p_node_field_event) + f.value.size());
        p2p_node_field_event head{};
        head.record = p->info.record;
        head.name = f.name;
        head.length = f.value.size();
        std::memcpy(event.data(), &head, sizeof head);
        // An empty vector may give a null data pointer, which memcpy must not be handed even for
        // zero bytes.
        if (!f.value.empty())
            std::memcpy(event.data() + sizeof head, f.value.data(), f.value.size());
        post_event(s, p2p_event_field, event.data(), event.size());
        // After the post, so the host still hears of the offline status before the peer is
        // withdrawn.
        if (named(f.name, node_status_field) &&
            p2p_node_status_from_name(f.value.data(), f.value.size()) == p2p_status_offline)
            clear_flags(s, p, P2P_PEER_VALID);
    }
}

// A parsed service message of the peer.
void take_message(p2p_node_service* s, p2p_node_peer* p, const p2p_svc_view& v)
{
    if (v.code == p2p_svc_field)
        store_field(s, p, v);
    else if (v.code == p2p_svc_fields_complete) {
        set_flags(s, p, P2P_PEER_FIELDS_COMPLETE);
        netstep_mark("peer.fields", netstep_address(p->info.record.address).text);
    }
    else if (v.code == p2p_svc_announced)
        set_flags(s, p, P2P_PEER_ANNOUNCED_US);
}

std::vector<p2p_node_early>::iterator early_of(p2p_node_service* s, const netxid& endpoint)
{
    // The iterator is good only while early_lock is held and until the list is next changed.
    return std::find_if(s->early.begin(), s->early.end(), [&](const p2p_node_early& e) {
        return std::memcmp(e.endpoint_id.raw, endpoint.raw, NETXID_SIZE) == 0;
    });
}

// Keeps a service message of a session whose peer-up has not been handled
// (early_lock held). Beyond the bounds it is dropped and counted.
void keep_early(p2p_node_service* s, const netxid& endpoint, const void* data, uint64_t length)
{
    auto it = early_of(s, endpoint);
    if (it == s->early.end()) {
        // At the bound the session kept longest loses its messages to the new one. New sessions go
        // in at the back, so the front is the oldest.
        if (s->early.size() >= P2P_EARLY_SESSIONS_MAX)
            s->early.erase(s->early.begin());
        s->early.push_back(p2p_node_early{endpoint, {}, 0});
        // push_back may have moved the storage, so the iterator is taken anew.
        it = s->early.end() - 1;
    }
    // Room for a full set of fields and the two markers, p2p_svc_fields_complete and
    // p2p_svc_announced. Messages are kept whole here, so the byte bound adds a header for each of
    // them, whereas store_field counts values alone.
    if (it->messages.size() >= P2P_PEER_FIELD_COUNT_MAX + 2 ||
        it->bytes + length > P2P_PEER_FIELD_BYTES_MAX + (P2P_PEER_FIELD_COUNT_MAX + 2) * P2P_SVC_FIELD_HEADER_SIZE) {
        s->fields_dropped.fetch_add(1);
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // A copy, because the report's data is the caller's and these bytes are read only when the
    // session is reported.
    it->messages.emplace_back(bytes, bytes + length);
    it->bytes += length;
}

// Takes the kept messages of a session (early_lock held).
std::vector<std::vector<uint8_t>> take_early(p2p_node_service* s, const netxid& endpoint)
{
    std::vector<std::vector<uint8_t>> out;
    auto it = early_of(s, endpoint);
    if (it != s->early.end()) {
        out = std::move(it->messages);
        s->early.erase(it);
    }
    return out;
}

// The peer flag of a stream this node may require, or 0.
int32_t stream_flag(const netxid& name)
{
    // Callers take 0 as "not one of ours" and skip the table lookup.
    return named(name, "p2p.bnd.strm")   ? P2P_PEER_BND_STREAM
           : named(name, "p2p.msg.strm") ? P2P_PEER_MSG_STREAM
           : named(name, "p2p.ftr.strm") ? P2P_PEER_FTR_STREAM
                                         : 0;
}

// Streams the peer opened before its session was reported: their
// "opened" reports went out before the peer item existed.
void mark_open_streams(p2p_node_service* s, p2p_node_peer* p)
{
    // Has to run after the entry is in the table. A stream opened before that is found here, one
    // opened later reaches the entry through p2p_node_on_stream_state, and one seen by both just
    // sets the same bit twice.
    for (const char* text : {"p2p.bnd.strm", "p2p.msg.strm", "p2p.ftr.strm"}) {
        netxid name{}, instance{};
        uint32_t flags = 0;
        netxid_from_str(&name, text);
        if (netstream_stream_state_of(&p->info.record.endpoint_id, &name, &instance, &flags) == netresult_ok &&
            (flags & NETSTREAM_STREAM_CONNECTED) && !(flags & NETSTREAM_STREAM_CLOSED))
            set_flags(s, p, stream_flag(name));
    }
}

void withdraw(p2p_node_service* s, p2p_node_peer* p)
{
    // The old value decides: peer-gone is posted once for each announcement, even if a pass and a
    // peer-gone report both get here, and not at all for a peer the host never heard of.
    if (p->flags.fetch_and(~P2P_PEER_ANNOUNCED) & P2P_PEER_ANNOUNCED)
        post_event(s, p2p_event_peer_gone, &p->info.record, sizeof p->info.record);
    change(s);
}

// The session of an announced peer was replaced: its entry waits for the
// new one (P2P_REPLACED_WAIT_MS at most).
void mark_replaced(p2p_node_peer* p)
{
    p->flags.fetch_and(~P2P_PEER_RENEWED);
    // Stored before the flag is set: a pass that sees P2P_PEER_REPLACED reads this time at once,
    // and with the old one, 0 for a first replacement, it would find the wait long over and drop
    // the entry.
    p->replaced_at.store(now_ms());
    p->flags.fetch_or(P2P_PEER_REPLACED);
}

// True when nothing of an announced peer's session was heard for longer
// than the presence deadline: its node is gone without a word (killed, cut
// off). Channel 0 keeps a live but idle peer heard once a keep-alive period,
// so a deadline shorter than two of them counts as two.
bool silent_past_deadline(const p2p_node_service* s, const p2p_node_peer* p)
{
    const uint64_t limit = std::max<uint64_t>(s->config.timing.peer_deadline_ms, 2 * NETSTREAM_RELIABLE_KEEPALIVE_MS);
    uint64_t silence = 0;
    // A session whose silence cannot be read is not taken for silent.
    return netstream_session_silence_ms(&p->info.record.endpoint_id, &silence) == netresult_ok && silence > limit;
}

// One visit of every live peer: the presence states. The number visited;
// *readied counts the peers a next pass would move on at once: found
// complete for the first time, or announced with their announcement of us
// already in.
int32_t presence_pass(p2p_node_service* s, int32_t* readied)
{
    int32_t visited = 0;
    const uint64_t now = now_ms();
    // Collected during the walk and dealt with after it, so that the table is not changed, nor a
    // session ended, from inside nettable_each.
    std::vector<netxid> leaving;
    std::vector<netxid> silent;
    nettable_each(s->peers, [&](nettable_item* item) {
        p2p_node_peer* p = peer_of(item);
        ++visited;
        // The new session of a replaced entry: the presence states again,
        // within a fresh deadline; an announced peer is not announced anew.
        if (p->flags.fetch_and(~P2P_PEER_RENEWED) & P2P_PEER_RENEWED) {
            p->presence = 0;
            p->deadline = now + s->config.timing.peer_deadline_ms;
        }
        // 0 waits for fields and streams, 1 is complete and about to be announced, 2 is announced,
        // 3 leaves after the walk. Only passes write presence once the entry is made, and
        // pass_lock keeps them apart, so it needs no atomic.
        switch (p->presence) {
        case 0:
            // Completeness goes before the deadline. An entry made at 10000 with a deadline of
            // 5000 ms that is found incomplete leaves at the first pass after 15000; one found
            // complete at 15200 moves to 1, where the deadline is checked again and it leaves
            // unannounced.
            if (complete(s, p)) {
                p->presence = 1;
                ++*readied;
                netstep_mark("presence.complete", netstep_address(p->info.record.address).text);
            }
            else if (now > p->deadline)
                p->presence = 3;
            break;
        case 1:
            if (!complete(s, p) || now > p->deadline) {
                p->presence = 3;
                break;
            }
            // The flag goes up before the event: a session that ends right after peer-up then
            // finds it in withdraw and posts peer-gone. A renewed entry still has the flag, so no
            // second peer-up goes out, while its info and fields are posted as for a new peer.
            if (!(p->flags.fetch_or(P2P_PEER_ANNOUNCED) & P2P_PEER_ANNOUNCED) &&
                !post_event(s, p2p_event_peer_up, &p->info.record, sizeof p->info.record)) {
                // Taken back, since the host did not accept the peer; otherwise withdraw would
                // post a peer-gone for one it never took.
                p->flags.fetch_and(~P2P_PEER_ANNOUNCED);
                p->presence = 3;
                break;
            }
            netstep_mark("presence.announced", netstep_address(p->info.record.address).text);
            post_event(s, p2p_event_peer_info, &p->info, sizeof p->info);
            // The fields held back so far follow the peer-up they belong to. Only then is the peer
            // told, by the marker queued next, that it was announced here.
            flush_fields(s, p);
            queue_message(p, marker(p2p_svc_announced));
            wake_send(s, p);
            p->presence = 2;
            // Its marker came before ours went out, so the next pass has an event to post at once.
            if (p->flags.load() & P2P_PEER_ANNOUNCED_US)
                ++*readied;
            break;
        case 2:
            if (p->flags.load() & P2P_PEER_REPLACED) {
                // Its session was replaced: the entry stays while the new
                // one comes, so that the user's list neither loses the peer
                // nor lists it anew.
                if (now > p->replaced_at.load() + P2P_REPLACED_WAIT_MS)
                    p->presence = 3;
                break;
            }
            // Clearing the flag as it is read hands each announcement on once. It waits for
            // presence 2, so the host never gets it ahead of the peer-up.
            if (p->flags.fetch_and(~P2P_PEER_ANNOUNCED_US) & P2P_PEER_ANNOUNCED_US)
                post_event(s, p2p_event_announced_us, &p->info.record, sizeof p->info.record);
            // Ahead of the completeness check: a status field that says offline clears
            // P2P_PEER_VALID, and this same visit then lets the peer go.
            flush_fields(s, p);
            {
                // netresult_again is tested before completeness, so that a replaced session does
                // not cost the entry its place. netresult_busy holds off the silence test, and the
                // peer stays for this pass.
                const int32_t asked = netstream_peer_unanswered(&p->info.record.endpoint_id);
                if (asked == netresult_again) {
                    // This process woke and the session gave no answer: it
                    // was replaced, and the entry waits for the new one.
                    mark_replaced(p);
                } else if (!complete(s, p)) {
                    p->presence = 3;
                } else if (asked == netresult_ok || (asked != netresult_busy && silent_past_deadline(s, p))) {
                    // Silent, or a new instance at its address completed
                    // a handshake while it did not answer: gone for good.
                    p->presence = 3;
                    silent.push_back(p->info.record.endpoint_id);
                }
            }
            break;
        default:
            break;
        }
        if (p->presence == 3)
            leaving.push_back(item->key);
        return true;
    });
    for (const netxid& key : leaving) {
        // Looked up again by key, as a peer-gone report may have removed the entry since the walk.
        nettable_item* item = nettable_find_live(s->peers, key.raw);
        if (!item)
            continue;
        p2p_node_peer* p = peer_of(item);
        withdraw(s, p);
        // A peer that is merely incomplete loses its streams and its entry here; its session is
        // ended only if it is also in silent.
        netstream_close_session_streams(&p->info.record.endpoint_id);
        nettable_release_reader(s->peers);
        nettable_remove(s->peers, key.raw);
    }
    // The session of a peer gone silent, or that did not answer when a new
    // instance came at its address, ends with its entry: the other services let go of
    // the peer now, not when channel 0 gives up on its keep-alive and has
    // closed (a minute and more later), and the peer is admitted afresh as
    // soon as it greets again.
    for (const netxid& endpoint : silent)
        netstream_end_session(&endpoint);
    return visited;
}

// The stream-core tables of the service's four listeners, in the order of
// p2p_node_service::listeners.
constexpr unsigned LISTENER_TABLES[4] = {netstream_listen_peer, netstream_listen_core, netstream_listen_state,
                                         netstream_listen_data};

void remove_listeners(p2p_node_service* s)
{
    // Empty slots are skipped and used ones zeroed, so this can follow a partly failed
    // add_listeners and can be called twice.
    for (unsigned i : {1u, 2u, 0u, 3u})
        if (s->listeners[i]) {
            netstream_remove_listener_by_table(LISTENER_TABLES[i], s->listeners[i]);
            s->listeners[i] = 0;
        }
}

bool add_listeners(p2p_node_service* s)
{
    static const netstream_listener_fn fns[4] = {p2p_node_on_peer_state, p2p_node_on_core_event,
                                                 p2p_node_on_stream_state, p2p_svc_on_message};
    // fns and LISTENER_TABLES are matched by index, and a change to one needs the same change in
    // the other. If one cannot be added, those before it are taken out again, so either all four
    // are in or none.
    for (unsigned i = 0; i < 4; ++i) {
        netstream_listener l{fns[i], {as_context(s), nullptr}};
        s->listeners[i] = netstream_add_listener(LISTENER_TABLES[i], &l);
        if (!s->listeners[i]) {
            remove_listeners(s);
            return false;
        }
    }
    return true;
}

// On failure the mode says so, and presence_task leaves s->restart nonzero, so that its next run
// tries again.
int32_t start_core(p2p_node_service* s)
{
    if (netstream_control(netstream_control_start) == netresult_ok) {
        netstep_mark_once("presence.core_started");
        p2p_node_set_mode(s, p2p_node_mode_running);
        return netresult_ok;
    }
    p2p_node_set_mode(s, p2p_node_mode_failed);
    return netresult_failed;
}

// Each peer: fn(service, peer), with the walk's reader reference held.
template <typename Fn>
void for_each_peer(p2p_node_service* s, Fn fn)
{
    nettable_each(s->peers, [&](nettable_item* item) {
        fn(peer_of(item));
        return true;
    });
}

int presence_task(const netxid* scheduler, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    p2p_node_service* s = service_of(context);
    const uint64_t r = netrand_u64();
    netstep_mark_once("presence.first_run");
    // State 2 means the listeners are still to be added, 3 that passes run. If adding fails the
    // state stays 2: this run does no pass, and the next one tries again.
    if (s->task_state.load() == 2 && add_listeners(s))
        s->task_state.store(3);
    if (s->task_state.load() == 3) {
        // A run far later than its interval: this process stood still (it
        // was stopped, or the machine slept), and the datagrams that waited
        // in its sockets meanwhile say nothing of whether its peers still
        // hold their sessions. Only this process knows it; nothing a peer
        // or anybody else sends brings it about.
        const uint64_t boot = nettime_boot_ms();
        const p2p_node_timing& timing = s->config.timing;
        // With the default timing a run is due within 1201 ms, so only a gap of more than that
        // plus NETSTREAM_SESSION_PAUSE_MS counts. A last run of 0 marks the first run since going
        // online, which has nothing to compare with; the middle test keeps the unsigned difference
        // from wrapping.
        if (s->last_run_boot_ms != 0 && boot > s->last_run_boot_ms &&
            boot - s->last_run_boot_ms > timing.pass_min_ms + timing.pass_spread_ms + NETSTREAM_SESSION_PAUSE_MS) {
            netstep_mark("presence.resumed");
            const uint64_t away = boot - s->last_run_boot_ms;
            // Every session is replaced at once after so long: the
            // announced peers wait for theirs from now on.
            if (away >= NETSTREAM_SESSION_SILENT_MS)
                for_each_peer(s, [](p2p_node_peer* p) {
                    if (p->flags.load() & P2P_PEER_ANNOUNCED)
                        mark_replaced(p);
                });
            // After the marking, so that the entries are already waiting when the core goes over
            // the sessions and reports them replaced.
            netstream_sessions_resumed(away);
        }
        s->last_run_boot_ms = boot;
        // However many interface changes were counted, one restart serves them all.
        const int32_t c = s->restart.load();
        p2p_node_run_pass(s);
        if (c) {
            // While offline the core does not run, so there is nothing to restart; going online
            // later starts it with the changed interfaces.
            if (s->status == p2p_status_offline) {
                s->restart.store(0);
            } else {
                netstream_control(netstream_control_stop);
                // Between stop and start, so that entries touched by the stop are dealt with
                // before the new start brings peers in.
                p2p_node_run_pass(s);
                if (start_core(s) == netresult_ok)
                    s->restart.store(0);
            }
        }
        // One request per run: two quick status changes take two runs, in the order they were
        // posted. The message type is the status itself and there is no payload.
        if (netqueue_msg* m = netqueue_pop(s->status_requests)) {
            const int32_t e = static_cast<int32_t>(m->type);
            netqueue_msg_free(s->status_requests, &m);
            if (e != s->status) {
                if (e == p2p_status_offline) {
                    // The status field saying offline was queued to the peers by cmd_field; the
                    // wait lets the send tasks get it out while the core still runs.
                    std::this_thread::sleep_for(std::chrono::milliseconds(s->config.timing.offline_wait_ms));
                    p2p_node_set_mode(s, p2p_node_mode_stopped);
                    netstream_control(netstream_control_stop);
                    s->restart.store(0);
                } else if (s->status == p2p_status_offline && start_core(s) != netresult_ok) {
                    // The status is taken over below even though the start failed: the restart
                    // branch acts only when the status is not offline, and that is how the next
                    // run comes to try again. A change between online, away and busy does not
                    // touch the core.
                    s->restart.fetch_add(1);
                }
                s->status = e;
            }
        }
    }
    const p2p_node_timing& t = s->config.timing;
    netsched_task_rearm(scheduler, task_id, t.pass_min_ms + r % t.pass_spread_ms);
    return netresult_ok;
}

// Woken by prompt_pass: passes follow each other while one leaves a peer
// that the next moves on (found complete, then announced, then our
// announcement by it handed on: three passes at most). Parked again after.
int prompt_task(const netxid*, uint64_t, const netxid*, const netxid*, void** context)
{
    p2p_node_service* s = service_of(context);
    // The state is checked before each pass, so a prompt task under way stops once
    // p2p_node_go_offline has set it to 0.
    for (int pass = 0; pass < 3 && s->task_state.load() == 3; ++pass)
        if (p2p_node_run_pass(s) == 0)
            break;
    return netresult_ok;
}

int on_command(const netqueue_entry* message, void** words)
{
    // The command's result goes no further: whoever posted it on the topic is not told that it was
    // refused.
    p2p_node_command_run(service_of(words), message->type, message->payload, message->length);
    return 0;
}

int on_event(const netqueue_entry* message, void** words)
{
    constexpr uint64_t stream_at = P2P_STREAM_EVENT_NAME_AT;
    // The length test covers everything read below: the endpoint id at the start of the payload,
    // used as the table key, and the stream name behind it.
    if ((message->type != p2p_stream_event_bind_closed && message->type != p2p_stream_event_message_closed &&
         message->type != p2p_stream_event_transfer_closed) ||
        message->length < stream_at + sizeof(netxid))
        return 0;
    p2p_node_service* s = service_of(words);
    const auto* payload = static_cast<const uint8_t*>(message->payload);
    netxid stream;
    std::memcpy(&stream, payload + stream_at, sizeof stream);
    const int32_t bit = stream_flag(stream);
    nettable_item* item = bit ? nettable_find_live(s->peers, payload) : nullptr;
    if (item) {
        // Closing a required stream makes the peer incomplete, so an announced one leaves at the
        // next pass. For a stream that is not required the bit has no such effect.
        clear_flags(s, peer_of(item), bit);
        nettable_release_reader(s->peers);
    }
    return 0;
}

// A zero field means its default, so none of these periods can be set to 0. pass_spread_ms depends
// on that, being the divisor in the random delays.
void fill_timing(p2p_node_timing* t)
{
    if (!t->peer_deadline_ms)
        t->peer_deadline_ms = P2P_PEER_DEADLINE_MS;
    if (!t->offline_wait_ms)
        t->offline_wait_ms = DEFAULT_OFFLINE_WAIT_MS;
    if (!t->pass_min_ms)
        t->pass_min_ms = DEFAULT_PASS_MIN_MS;
    if (!t->pass_spread_ms)
        t->pass_spread_ms = DEFAULT_PASS_SPREAD_MS;
    if (!t->send_retry_ms)
        t->send_retry_ms = DEFAULT_SEND_RETRY_MS;
}

// Commands.

int32_t cmd_field(p2p_node_service* s, const uint8_t* payload, uint64_t length)
{
    p2p_node_field_event head;
    std::memcpy(&head, payload, sizeof head);
    // Compared by subtraction, because head.length is the sender's and a sum could wrap. With 10
    // bytes behind the head, a length of 12 is refused. The command table has already made sure
    // that length covers the head.
    if (head.length > length - sizeof head)
        return netresult_bad_argument;
    const uint8_t* value = payload + sizeof head;
    // An unknown status is refused before any peer hears of it. A known one is only queued here,
    // so the messages below are in the peers' queues while the presence task has yet to act on it.
    if (named(head.name, node_status_field) && p2p_node_request_status(s, value, head.length) != netresult_ok)
        return netresult_refused;
    std::vector<uint8_t> m(p2p_svc_field_size(head.length));
    if (p2p_svc_encode_field(m.data(), head.name.raw, value, head.length) != netresult_ok)
        return netresult_bad_argument;
    for_each_peer(s, [&](p2p_node_peer* p) {
        // Encoded once, then a copy for each peer, since the send task moves messages out of its
        // own queue.
        queue_message(p, std::vector<uint8_t>(m));
        wake_send(s, p);
    });
    return netresult_ok;
}

int32_t cmd_mode(p2p_node_service* s, const uint8_t*, uint64_t)
{
    const int32_t mode = s->mode.load();
    // Posts the present mode even if it has not changed, which p2p_node_set_mode would not do.
    return post_event(s, p2p_event_mode, &mode, sizeof mode) ? netresult_ok : netresult_refused;
}

int32_t cmd_drop_all(p2p_node_service* s, const uint8_t*, uint64_t)
{
    // Marks the peers only; the passes withdraw and remove them.
    for_each_peer(s, [&](p2p_node_peer* p) { clear_flags(s, p, P2P_PEER_VALID); });
    return netresult_ok;
}

void post_ifaces_changed(netstream_core* core, int32_t value)
{
    // Comes back to p2p_node_on_core_event, which counts a restart for values 0 to 2, so a changed
    // interface list takes effect when the presence task next restarts the core.
    netstream_core_post_event(core->listeners, netstream_core_ifaces, &value, sizeof value);
}

int32_t cmd_iface_add(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    int32_t r = netresult_no;
    {
        std::lock_guard<std::mutex> hold(core->iface_lock);
        // An empty id marks a free slot. If none is free, netresult_no stands and no event is
        // posted.
        for (nethost_adapter& slot : core->ifaces)
            if (slot.id[0] == '\0') {
                std::memcpy(&slot, payload, sizeof slot);
                // Adapter records are kept with their first 8 bytes zero. The id is ended by force
                // as well, since the payload need not hold a terminated string.
                std::memset(&slot, 0, 8);
                slot.id[sizeof slot.id - 1] = '\0';
                r = netresult_ok;
                break;
            }
    }
    if (r == netresult_ok)
        post_ifaces_changed(core, 1);
    netstream_core_release(core);
    return r;
}

int32_t cmd_iface_remove(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    nethost_adapter record;
    // Copied so that the id can be terminated without writing into the command's payload.
    std::memcpy(&record, payload, sizeof record);
    record.id[sizeof record.id - 1] = '\0';
    const int32_t r = netstream_iface_remove(core, record.id);
    if (r == netresult_ok)
        post_ifaces_changed(core, 2);
    netstream_core_release(core);
    return r;
}

netaddr4 address_of(const uint8_t* payload)
{
    netaddr4 a{};
    // Copied byte for byte, so address and port keep the byte order of the payload.
    // p2p_event_address uses the same layout of 4 address and 2 port bytes.
    std::memcpy(&a.address, payload, 4);
    std::memcpy(&a.port, payload + 4, 2);
    return a;
}

// fn(node handle) on the core's running node; netresult_refused without one.
template <typename Fn>
int32_t with_node(Fn fn)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    // 0 while no node runs. The core reference is held until fn has returned.
    const uint64_t node = core->node.load();
    const int32_t r = node ? fn(node) : netresult_refused;
    netstream_core_release(core);
    return r;
}

// Every open interface is reported again (it comes back as 0x1909).
int32_t cmd_list_ifaces(p2p_node_service*, const uint8_t*, uint64_t)
{
    const int32_t r = with_node(netstream_node_list_interfaces);
    // Errors pass through; any other answer becomes netresult_ok.
    return r < 0 ? r : netresult_ok;
}

// The announce pacing class of every interface.
int32_t cmd_pacing(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    int32_t value;
    std::memcpy(&value, payload, sizeof value);
    return with_node([&](uint64_t node) { return netstream_node_set_announce_class(node, value); });
}

int32_t cmd_connect(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    const netaddr4 a = address_of(payload);
    return with_node([&](uint64_t node) { return netstream_node_connect_address(node, &a); });
}

int32_t cmd_close_peer(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    const netaddr4 a = address_of(payload);
    return netstream_close_peer(a.address, a.port);
}

int32_t cmd_block_mac(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    return netstream_block_mac(payload);
}

int32_t cmd_block_address(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    const netaddr4 a = address_of(payload);
    return netstream_block_address(a.address, a.port);
}

int32_t cmd_block_node(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    netxid id{};
    std::memcpy(id.raw, payload, NETXID_SIZE);
    return netstream_block_node(netxid_normalize(&id));
}

// Deletes every block-list entry that match() accepts.
template <typename Match>
int32_t unblock(Match match)
{
    netstream_core* core = netstream_core_acquire();
    if (!core)
        return netresult_refused;
    // Keys are gathered first and removed after the walk. Finding no match is still netresult_ok.
    std::vector<netxid> keys;
    nettable_each(core->blocks, [&](nettable_item* item) {
        // The block entry lies directly behind the item header.
        if (match(*reinterpret_cast<const netstream_block_entry*>(item + 1)))
            keys.push_back(item->key);
        return true;
    });
    for (const netxid& k : keys)
        nettable_remove(core->blocks, k.raw);
    netstream_core_release(core);
    return netresult_ok;
}

int32_t cmd_unblock_mac(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    return unblock([&](const netstream_block_entry& e) { return std::memcmp(e.tag, payload, 6) == 0; });
}

int32_t cmd_unblock_address(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    const netaddr4 a = address_of(payload);
    return unblock([&](const netstream_block_entry& e) { return e.address == a.address && e.port == a.port; });
}

int32_t cmd_unblock_node(p2p_node_service*, const uint8_t* payload, uint64_t)
{
    return unblock([&](const netstream_block_entry& e) { return std::memcmp(e.node_id.raw, payload, NETXID_SIZE) == 0; });
}

// The second value is the least payload length, and p2p_node_command_run checks it before the
// call. The handlers read that many bytes unchecked, so one that is made to read more needs its
// number raised here.
const p2p_node_command commands[] = {
    {p2p_node_cmd_field, sizeof(p2p_node_field_event), cmd_field},
    {p2p_node_cmd_mode, 0, cmd_mode},
    {p2p_node_cmd_drop_all, 0, cmd_drop_all},
    {p2p_node_cmd_iface_add, sizeof(nethost_adapter), cmd_iface_add},
    {p2p_node_cmd_iface_remove, sizeof(nethost_adapter), cmd_iface_remove},
    {p2p_node_cmd_connect, P2P_NODE_ADDRESS_SIZE, cmd_connect},
    {p2p_node_cmd_close_peer, P2P_NODE_ADDRESS_SIZE, cmd_close_peer},
    {p2p_node_cmd_list_ifaces, 0, cmd_list_ifaces},
    {p2p_node_cmd_pacing, sizeof(int32_t), cmd_pacing},
    {p2p_node_cmd_block_mac, P2P_NODE_MAC_SIZE, cmd_block_mac},
    {p2p_node_cmd_unblock_mac, P2P_NODE_MAC_SIZE, cmd_unblock_mac},
    {p2p_node_cmd_block_address, P2P_NODE_ADDRESS_SIZE, cmd_block_address},
    {p2p_node_cmd_unblock_address, P2P_NODE_ADDRESS_SIZE, cmd_unblock_address},
    {p2p_node_cmd_block_node, NETXID_SIZE, cmd_block_node},
    {p2p_node_cmd_unblock_node, NETXID_SIZE, cmd_unblock_node},
};

} // namespace

int32_t p2p_node_command_run(p2p_node_service* s, uint32_t code, const void* payload, uint64_t length)
{
    for (const p2p_node_command& c : commands)
        if (c.code == code) {
            // Longer payloads pass, as cmd_field needs for its value. A null payload is accepted
            // only by commands that need none.
            if (length < c.min_length || (c.min_length && !payload))
                return netresult_bad_argument;
            return c.run(s, static_cast<const uint8_t*>(payload), length);
        }
    return netresult_no;
}

int32_t p2p_node_status_from_name(const void* name, uint64_t length)
{
    // The index is the status, so node_status_values must keep the order of p2p_status_e: the 17
    // bytes of status.busy.value give 2. The name need not be terminated, but its length must
    // match exactly; one trailing NUL makes it unknown.
    for (int32_t i = 0; i < 4; ++i)
        if (name && length == std::strlen(node_status_values[i]) &&
            std::memcmp(name, node_status_values[i], length) == 0)
            return i;
    return p2p_status_unknown;
}

int32_t p2p_node_set_mode(p2p_node_service* s, int32_t mode)
{
    // The exchange lets one caller report each change. The new mode stands even if its event is
    // not taken.
    if (s->mode.exchange(mode) == mode)
        return netresult_no;
    return post_event(s, p2p_event_mode, &mode, sizeof mode) ? netresult_ok : netresult_refused;
}

int32_t p2p_node_request_status(p2p_node_service* s, const void* name, uint64_t length)
{
    const int32_t status = p2p_node_status_from_name(name, length);
    if (status == p2p_status_unknown)
        return netresult_refused;
    // netresult_ok means queued, not applied: the presence task takes it up in one of its runs.
    return netqueue_post(s->status_requests, nullptr, static_cast<uint32_t>(status), 0, nullptr, 0) == netresult_ok
               ? netresult_ok
               : netresult_refused;
}

p2p_node_service* p2p_node_service_create(const p2p_node_service_config* config)
{
    if (!config)
        return nullptr;
    const netstream_node_config& n = config->node;
    // At least one admit flag (0x1 hello, 0x2 key) and at least one mode flag (0x4 connect, 0x8
    // group): 0x9 passes, 0x1 alone does not.
    if (!(n.flags & 0x3) || !(n.flags & 0xC) || netxid_is_empty(n.node_id.raw) ||
        netxid_is_empty(n.instance_id.raw) || netxid_is_empty(n.network_key.raw))
        return nullptr;
    const p2p_node_callbacks& callbacks = config->callbacks;
    if (!callbacks.post_event || !callbacks.each_field || !callbacks.sealed_status)
        return nullptr;
    auto* s = new (std::nothrow) p2p_node_service{};
    if (!s)
        return nullptr;
    s->config = *config;
    // The service hears of the node through its stream-core listeners, so callbacks left in the
    // caller's configuration are dropped.
    s->config.node.on_interface = nullptr;
    s->config.node.on_peer = nullptr;
    s->config.node.on_data = nullptr;
    s->config.node.context = {};
    fill_timing(&s->config.timing);
    netxid_from_str(&s->command_topic, NETTOPIC_COMMAND);
    netxid_from_str(&s->event_topic, NETTOPIC_EVENT);
    netxid_from_str(&s->scheduler_name, NETSCHED_DEFAULT_NAME);
    s->status = p2p_status_offline;
    // Turns the configured stream bits into peer flags once, so that complete_flags can test
    // everything with a single mask. Streams left out are not waited for.
    s->required = (config->streams & P2P_REQUIRE_BND ? P2P_PEER_BND_STREAM : 0) |
                  (config->streams & P2P_REQUIRE_MSG ? P2P_PEER_MSG_STREAM : 0) |
                  (config->streams & P2P_REQUIRE_FTR ? P2P_PEER_FTR_STREAM : 0);
    bool ok = true;
    netqueue_desc q{};
    q.max_batch = 1;
    s->status_requests = netqueue_create(&q);
    s->peers = s->status_requests
                   ? nettable_create_named(sizeof(peer_item), peer_construct, peer_destroy, &s->scheduler_name, s)
                   : nullptr;
    ok = s->peers != nullptr;
    s->mode.store(0);
    if (ok)
        p2p_node_set_mode(s, p2p_node_mode_stopped);
    ok = ok && netstream_core_create(&s->config.node) == netresult_ok;
    if (ok) {
        netcallback_spec c = netcallback_make<nettopic_callback>(on_command, s);
        s->command_key = nettopic_subscribe(&s->command_topic, &c);
        netcallback_spec e = netcallback_make<nettopic_callback>(on_event, s);
        s->event_key = s->command_key ? nettopic_subscribe(&s->event_topic, &e) : 0;
        // The event subscription is tried only after the command one, so a nonzero event key
        // vouches for both.
        ok = s->event_key != 0;
    }
    if (ok) {
        uint8_t status[P2P_STATUS_VALUE_MAX];
        uint64_t length = 0;
        // The host's stored status becomes the first request. The service starts out as offline,
        // so any other status makes the presence task start the core, while an offline one changes
        // nothing.
        ok = callbacks.sealed_status(callbacks.user_data, status, sizeof status, &length) == netresult_ok &&
             p2p_node_request_status(s, status, length) == netresult_ok;
    }
    if (!ok)
        p2p_node_service_destroy(&s);
    return s;
}

void p2p_node_service_destroy(p2p_node_service** slot)
{
    if (!slot || !*slot)
        return;
    p2p_node_service* s = *slot;
    *slot = nullptr;
    // The tasks go first, so that no run adds listeners or restarts the core during the teardown.
    // Subscriptions, listeners and core follow, and the peer table and request queue go last
    // because all of those reach into them.
    netsched_task_cancel_named(&s->scheduler_name, s->presence_task, 1);
    netsched_task_cancel_named(&s->scheduler_name, s->prompt_task.exchange(0), 1);
    if (s->command_key)
        nettopic_unsubscribe(&s->command_topic, s->command_key);
    if (s->event_key)
        nettopic_unsubscribe(&s->event_topic, s->event_key);
    remove_listeners(s);
    if (netstream_core_handle.load())
        netstream_core_destroy_wait();
    // Send tasks still under way read s->peers until the peers' destruction
    // has cancelled them: the pointer stays valid meanwhile.
    nettable* peers = s->peers;
    if (peers)
        nettable_destroy(&peers);
    s->peers = nullptr;
    if (s->status_requests)
        netqueue_destroy(&s->status_requests);
    delete s;
}

int32_t p2p_node_go_online(p2p_node_service* s)
{
    s->task_state.store(2);
    // Forgets the last run, so that the time spent offline is not taken for a pause of the
    // process.
    s->last_run_boot_ms = 0;
    if (!s->prompt_task.load()) {
        netsched_callback prompt{prompt_task, s, nullptr};
        s->prompt_task.store(netsched_task_add(&s->scheduler_name, nullptr, nullptr, NETSCHED_PARKED, &prompt));
        if (!s->prompt_task.load())
            return netresult_refused;
    }
    netsched_callback task{presence_task, s, nullptr};
    const uint64_t delay = s->config.timing.pass_min_ms + netrand_u64() % s->config.timing.pass_spread_ms;
    s->presence_task = netsched_task_add(&s->scheduler_name, nullptr, nullptr, delay, &task);
    return s->presence_task ? netresult_ok : netresult_refused;
}

void p2p_node_go_offline(p2p_node_service* s)
{
    // Cancelled before the state is reset: a run coming later could set it to 3 again or start the
    // core.
    netsched_task_cancel_named(&s->scheduler_name, s->presence_task, 1);
    s->presence_task = 0;
    s->task_state.store(0);
    // The id is swapped for 0 first, so that prompt_pass no longer rearms a task that is going
    // away.
    netsched_task_cancel_named(&s->scheduler_name, s->prompt_task.exchange(0), 1);
    p2p_node_set_mode(s, p2p_node_mode_stopped);
    // The peers hear of it now, not from their sessions' keep-alive close
    // to a minute later; as long as a status change to offline may take
    // for its message to go out before the core stops.
    netstream_close_sessions(s->config.timing.offline_wait_ms);
    netstream_post_control(netstream_control_stop);
    for_each_peer(s, [&](p2p_node_peer* p) { netstream_close_session_streams(&p->info.record.endpoint_id); });
}

int32_t p2p_node_on_peer_state(void* record, void*)
{
    auto* r = static_cast<netstream_peer_report*>(record);
    p2p_node_service* s = service_of(r->context);
    if (!r->state)
        return 0;
    switch (r->state->state) {
    case netstream_peer_up: {
        p2p_peer_info info{};
        info.record.node_id = r->node_id;
        info.record.endpoint_id = r->endpoint_id;
        info.record.instance_id = r->instance_id;
        info.record.address = r->state->address;
        info.record.port = r->state->port;
        info.record.key_mode = r->state->peer_key_mode;
        info.peer_stamp = r->state->peer_stamp;
        info.local_stamp = r->state->local_stamp;
        nettable_item* item = nullptr;
        netresult_e ins;
        std::vector<std::vector<uint8_t>> early;
        {
            // A service message either finds the item or is kept before
            // it is taken here.
            std::lock_guard<std::mutex> hold(s->early_lock);
            ins = nettable_insert(s->peers, &r->endpoint_id, nullptr, &info, &item, 1);
            if (ins == netresult_ok || ins == netresult_exists)
                early = take_early(s, r->endpoint_id);
        }
        if (ins != netresult_ok && ins != netresult_exists)
            break;
        p2p_node_peer* p = peer_of(item);
        // Only an entry that was waiting for its new session is renewed. The next pass sends it
        // through the presence states again; P2P_PEER_ANNOUNCED stays set, so the host sees no new
        // peer.
        if (ins == netresult_exists && (p->flags.fetch_and(~P2P_PEER_REPLACED) & P2P_PEER_REPLACED)) {
            p->flags.fetch_or(P2P_PEER_RENEWED);
            change(s);
        }
        // In the order they arrived, just as if the entry had been there, so fields are stored
        // ahead of the marker that completes them.
        for (const std::vector<uint8_t>& m : early) {
            p2p_svc_view v;
            if (p2p_svc_parse(m.data(), m.size(), &v) == netresult_ok)
                take_message(s, p, v);
        }
        netstep_mark("peer.session", netstep_address(info.record.address).text);
        mark_open_streams(s, p);
        if (send_node_fields(s, p) != netresult_ok)
            clear_flags(s, p, P2P_PEER_VALID);
        nettable_release_reader(s->peers);
        break;
    }
    case netstream_peer_gone: {
        {
            std::lock_guard<std::mutex> hold(s->early_lock);
            // Thrown away: a later session of the same endpoint must not be given the messages of
            // this one.
            take_early(s, r->endpoint_id);
        }
        nettable_item* item = nettable_find_live(s->peers, r->endpoint_id.raw);
        if (!item)
            break;
        p2p_node_peer* p = peer_of(item);
        if (r->state->replaced && (p->flags.load() & P2P_PEER_ANNOUNCED)) {
            // The peer meets this node again at once: its entry waits.
            if (!(p->flags.load() & P2P_PEER_REPLACED))
                mark_replaced(p);
            nettable_release_reader(s->peers);
            change(s);
            break;
        }
        // While the reference is still held, because the event is made from the peer's record.
        withdraw(s, p);
        nettable_release_reader(s->peers);
        nettable_remove(s->peers, r->endpoint_id.raw);
        break;
    }
    case netstream_peer_address: {
        uint8_t payload[6];
        std::memcpy(payload, &r->state->address, 4);
        std::memcpy(payload + 4, &r->state->port, 2);
        post_event(s, p2p_event_address, payload, sizeof payload);
        break;
    }
    case netstream_peer_refused: {
        p2p_peer_record record{};
        record.node_id = r->node_id;
        record.endpoint_id = r->endpoint_id;
        record.instance_id = r->instance_id;
        record.address = r->state->address;
        record.port = r->state->port;
        post_event(s, p2p_event_identity_refused, &record, sizeof record);
        break;
    }
    default:
        break;
    }
    return 0;
}

int32_t p2p_node_on_core_event(void* record, void*)
{
    auto* r = static_cast<netstream_core_event_report*>(record);
    p2p_node_service* s = service_of(r->context);
    if (r->kind == netstream_core_ifaces) {
        int32_t value;
        std::memcpy(&value, r->payload, sizeof value);
        if (value >= 0 && value <= 2)
            s->restart.fetch_add(1);
        return 0;
    }
    // Indexed by the event kind, so a new kind in the range tested below needs its entry here.
    static const uint32_t events[] = {0, p2p_event_iface_opened, p2p_event_iface_closed, p2p_event_iface_listed};
    if (r->kind >= netstream_core_iface_opened && r->kind <= netstream_core_iface_other) {
        nethost_adapter a;
        std::memcpy(&a, r->payload, sizeof a);
        std::memset(&a, 0, 8);
        post_event(s, events[r->kind], &a, sizeof a);
    }
    return 0;
}

int32_t p2p_node_on_stream_state(void* record, void*)
{
    auto* r = static_cast<netstream_state_report*>(record);
    p2p_node_service* s = service_of(r->context);
    // Only openings are taken from here; closings come from the other services' events through
    // on_event.
    if (r->state != netstream_stream_connected)
        return 0;
    const int32_t bit = stream_flag(r->name);
    nettable_item* item = bit ? nettable_find_live(s->peers, r->endpoint_id.raw) : nullptr;
    if (item) {
        set_flags(s, peer_of(item), bit);
        nettable_release_reader(s->peers);
    }
    return 0;
}

int32_t p2p_svc_on_message(void* record, void*)
{
    auto* r = static_cast<netstream_data_report*>(record);
    p2p_node_service* s = service_of(r->context);
    p2p_svc_view v;
    if (!named(r->name, NETSTREAM_SERVICE_STREAM) || p2p_svc_parse(r->data, r->length, &v) != netresult_ok)
        return 0;
    nettable_item* item;
    {
        // Lookup and keeping share one hold of early_lock. Were it released between them, peer-up
        // could insert the entry and collect the kept messages, and this one, kept a moment later,
        // would not be read.
        std::lock_guard<std::mutex> hold(s->early_lock);
        item = nettable_find_live(s->peers, r->endpoint_id.raw);
        if (!item) {
            keep_early(s, r->endpoint_id, r->data, r->length);
            return 0;
        }
    }
    // Outside early_lock; the reader reference from the lookup keeps the entry.
    take_message(s, peer_of(item), v);
    nettable_release_reader(s->peers);
    return 0;
}

int32_t p2p_node_run_pass(p2p_node_service* s)
{
    // The presence and prompt tasks both come here, and the fields that only passes touch rely on
    // one pass at a time.
    std::lock_guard<std::mutex> one_at_a_time(s->pass_lock);
    int32_t readied = 0;
    // Changes recorded while the pass runs are added to, never overwritten:
    // with no peer to visit, a store would drop them until the next change.
    if (s->changes.exchange(0))
        s->changes.fetch_add(presence_pass(s, &readied));
    return readied;
}

void p2p_node_service_set_clock(p2p_node_clock_fn fn, void* context)
{
    // The context goes in before the function, so a now_ms() that already sees the new function
    // sees its context too.
    clock_context.store(context);
    clock_fn.store(fn);
}
