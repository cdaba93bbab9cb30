// The peer program: one stream core in the namespace it was started in,
// driven over stdin and stdout (commands and events in peer_protocol.h).
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "admission_fixture.h"
#include "deam_host.h"
#include "deam_network_host.h"
#include "net/bind_service.h"
#include "net/channel_manager.h"
#include "net/binding_records.h"
#include "net/node.h"
#include "net/node_service.h"
#include "net/record_channel.h"
#include "net/session_message.h"
#include "net/stream_api.h"
#include "net/stream_core.h"
#include "net/svc_message.h"
#include "netcrypto/crypto.h"
#include "peer/peer_program.h"
#include "peer/peer_protocol.h"
#include "runtime/nethost.h"
#include "runtime/netruntime.h"
#include "runtime/netsched.h"
#include "runtime/netsignal.h"
#include "runtime/nettable.h"
#include "runtime/nettopic.h"

namespace {

// Guards the five variables below, which the stack's callbacks and the command handlers share.
// Each holder lets go before it calls into the stack or prints a line, so the lock covers only
// short copies and map updates.
std::mutex state_lock;
// The peer that came up last is the one every command addresses. A report of any other state
// leaves both variables alone, so after a peer goes down the commands still aim at it until
// another comes up.
netxid last_peer{};
bool have_peer = false;
std::map<std::string, uint64_t> received; // bytes per stream name
// Like the received counts, these are kept for the life of the process. A stream closed and opened
// again under the same name goes on in the byte pattern where it stopped, on the sending side as
// well as on the checking side.
std::map<std::string, uint64_t> sent;
std::string echo_name; // data on this stream goes straight back, unreported

using peerprogram::emit;

// The node service's clock while held: it moves only by "advance".
std::atomic<uint64_t> held_ms{0};
// Installed by the "hold" command, after which the service's time stands still between two
// "advance" commands. The context pointer is not used, since there is one held clock for the
// process.
uint64_t held_clock(void*) { return held_ms.load(); }

std::string text_of(const netxid& x) { return std::string(x.printable); }

int32_t on_peer(void* record, void*)
{
    auto* r = static_cast<netstream_peer_report*>(record);
    if (r->state->state == netstream_peer_up) {
        std::lock_guard<std::mutex> hold(state_lock);
        last_peer = r->endpoint_id;
        have_peer = true;
    }
    emit("peer %d %s %d %d", r->state->state, r->endpoint_id.hex, r->state->peer_level, r->state->peer_key_mode);
    return 0;
}

int32_t on_state(void* record, void*)
{
    auto* r = static_cast<netstream_state_report*>(record);
    emit("stream %d %s %d", r->state, text_of(r->name).c_str(), r->key_mode);
    return 0;
}

// Data takes one of two ways. On the echo stream it is sent back and neither counted nor reported;
// on any other stream it is checked against the pattern at its running offset. Two reports of 1000
// and 500 bytes on a fresh stream get the offsets 0 and 1000, and their lines carry the totals
// 1000 and 1500.
int32_t on_data(void* record, void*)
{
    auto* r = static_cast<netstream_data_report*>(record);
    const std::string name = text_of(r->name);
    bool echo = false;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        echo = name == echo_name;
    }
    if (echo) {
        uint64_t n = r->length;
        netstream_send(&r->endpoint_id, &r->name, 0, r->data, &n);
        return 0;
    }
    uint64_t offset = 0;
    {
        // The offset is read and moved on under one hold of the lock, so two reports for the same
        // stream cannot claim the same range. The slower pattern check comes after the lock is
        // released.
        std::lock_guard<std::mutex> hold(state_lock);
        offset = received[name];
        received[name] = offset + r->length;
    }
    const uint64_t bad = peerproto::pattern_mismatches(static_cast<const uint8_t*>(r->data), offset, r->length);
    emit("data %s %llu %llu %llu", name.c_str(), static_cast<unsigned long long>(r->length),
         static_cast<unsigned long long>(offset + r->length), static_cast<unsigned long long>(bad));
    return 0;
}


// The configuration of a core on the adapter with that address.
int32_t node_config(const char* address, int key_mode, netstream_node_config* out)
{
    in_addr a{};
    // inet_pton returns 1 only for a well-formed address; 0 and -1 both count as a bad argument
    // here. The result is in network byte order and is compared with the adapter addresses below
    // as it stands.
    if (inet_pton(AF_INET, address, &a) != 1)
        return netresult_bad_argument;
    netstream_node_config& c = *out;
    c = {};
    c.group_base_port = NETSTREAM_GROUP_BASE_PORT;
    c.adapter_index = -1;
    // Mode 2 alone sets the second capability bit; any other mode gets 0x1. The mode number itself
    // goes into core_key_mode below without a range check.
    c.key_capability = key_mode == 2 ? 0x3 : 0x1;
    c.flags = NETSTREAM_NODE_GROUP | NETSTREAM_NODE_ADMIT_HELLO | NETSTREAM_NODE_ADMIT_KEY | NETSTREAM_NODE_CONFIGURED;
    c.announce_class = 1;
    // Every peer program fills in the same network key, while the two ids below are random on
    // every call. A core started again in the same process therefore has new ids but the same RSA
    // key.
    std::memset(c.network_key.raw, 0x5A, 32);
    netxid_normalize(&c.network_key);
    netcrypto_random_bytes(c.instance_id.raw, 32);
    netxid_normalize(&c.instance_id);
    netcrypto_random_bytes(c.node_id.raw, 32);
    netxid_normalize(&c.node_id);
    c.core_key_mode = key_mode;
    c.timing = admission_fixture::fast_timing();
    // One key for the process, as the program keeps one for its identity:
    // a core started again presents the key its peers pinned.
    static EVP_PKEY* const key = netcrypto_rsa_generate();
    c.rsa_key = key;
    nethost_adapter* list = nullptr;
    if (nethost_adapters_list(&list, 13) != 0)
        return netresult_refused;
    bool found = false;
    // The loop does not stop at a match, so if several entries carry the address the last one is
    // used. The entry is copied by value and its next pointer cleared, because the list it points
    // into is freed right after the loop.
    for (nethost_adapter* n = list; n; n = n->next) {
        if (n->address == a.s_addr) {
            c.adapters[0] = *n;
            c.adapters[0].next = nullptr;
            found = true;
        }
    }
    nethost_adapters_free(&list);
    return found ? netresult_ok : netresult_missing;
}

int32_t start(const char* address, int key_mode)
{
    netstream_node_config c;
    int32_t r = node_config(address, key_mode, &c);
    if (r != netresult_ok)
        return r;
    r = netstream_core_create(&c);
    if (r != netresult_ok)
        return r;
    // The listeners and the acceptor are registered after the core exists but before it is told to
    // start, so the first peer or stream it reports already finds them in place.
    netstream_listener peer{on_peer, {}}, state{on_state, {}}, data{on_data, {}}, accept{peerproto::accept_all, {}};
    netstream_add_peer_listener(&peer);
    netstream_add_stream_listener(&state);
    netstream_add_data_listener(&data);
    netstream_add_stream_acceptor(&accept);
    return netstream_control(netstream_control_start);
}

bool peer_of(netxid* out)
{
    // Copies the id and the flag under one lock, so the two belong together. The copy is made even
    // when no peer has come up yet, so a caller must look at the result before it uses the id.
    std::lock_guard<std::mutex> hold(state_lock);
    *out = last_peer;
    return have_peer;
}

// Sends the next total bytes of the stream's pattern, picking up at the offset where the last
// "send" on that name ended. The data goes out in chunks of up to 256 KiB: 600000 bytes on a fresh
// stream are offered as 262144, 262144 and 75712 if each chunk is taken whole. Without a peer it
// still answers, with a count of 0, so the driver is not left waiting for a line.
void send_bulk(const std::string& name, uint64_t total)
{
    netxid peer, n;
    netxid_from_str(&n, name.c_str());
    if (!peer_of(&peer)) {
        emit("sent %s %d 0", name.c_str(), netresult_no);
        return;
    }
    std::vector<uint8_t> chunk(256 * 1024);
    uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> hold(state_lock);
        offset = sent[name];
    }
    const uint64_t end = offset + total;
    int32_t r = netresult_ok;
    // Bounds the command at ten minutes, so a stream that stops taking data cannot hold up the
    // command loop for good. When time runs out the line shows the last send result and a count
    // below the total.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (offset < end && std::chrono::steady_clock::now() < deadline) {
        const uint64_t n_bytes = std::min<uint64_t>(chunk.size(), end - offset);
        peerproto::fill_pattern(chunk.data(), offset, n_bytes);
        // Goes in as the length offered and comes back as the length taken. If 100000 of 262144
        // bytes are taken, the offset moves by 100000, the loop waits 2 ms for room, and the next
        // chunk is filled again from the new offset, so no byte is skipped or sent twice.
        uint64_t taken = n_bytes;
        r = netstream_send(&peer, &n, 0, chunk.data(), &taken);
        if (r < 0)
            break;
        offset += taken;
        if (taken < n_bytes)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        // Stored after a failed or timed-out send too. The offset counts only bytes the stack
        // took, so a later "send" continues the pattern at the point the receiver expects.
        std::lock_guard<std::mutex> hold(state_lock);
        sent[name] = offset;
    }
    // end - total is the offset this command began at, so the line gives the bytes of this command
    // alone. With 600000 sent earlier and 200000 sent now, the offset is 800000 and the line says
    // 200000.
    emit("sent %s %d %llu", name.c_str(), r, static_cast<unsigned long long>(offset - (end - total)));
}

// Sends count frames of the same size, each filled with the pattern from offset 0, and reports how
// many were taken whole. A refused or partly taken frame is not tried again; it is just missing
// from the count. fps must not be 0 because it divides below; the command handler puts 30 in its
// place.
void send_frames(const std::string& name, int count, uint64_t size, int fps)
{
    netxid peer, n;
    netxid_from_str(&n, name.c_str());
    int done = 0;
    if (peer_of(&peer)) {
        std::vector<uint8_t> frame(size);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            peerproto::fill_pattern(frame.data(), 0, size);
            uint64_t taken = size;
            if (netstream_send(&peer, &n, 1, frame.data(), &taken) == netresult_ok && taken == size)
                ++done;
            // The due time is moved on from the previous due time, not from the present. A slow
            // send shortens the next wait instead of shifting all later frames; at 30 fps the step
            // is 33333 microseconds.
            next += std::chrono::microseconds(1000000 / fps);
            std::this_thread::sleep_until(next);
        }
    }
    emit("frames %s %d", name.c_str(), done);
}

// Record channels opened by hand on a stream of the last peer, possibly
// long after the stream connected:
//   receiver <name>          receiver <handle>   then: record <name> <length> <first value>
//   records <name> <count>   records <count written>
std::vector<uint64_t> record_channels;

int32_t on_record_message(const netxid*, const netxid* name, const void* message, uint64_t length, void**)
{
    // Stays 0 for a message shorter than four bytes. The value is copied out with memcpy because
    // the message pointer carries no promise of alignment.
    uint32_t first = 0;
    if (length >= sizeof first)
        std::memcpy(&first, message, sizeof first);
    emit("record %s %llu %u", name->printable, static_cast<unsigned long long>(length), first);
    return 0;
}

void record_command(const std::string& c, const char* name, unsigned long long count)
{
    netxid peer{};
    const bool known = peer_of(&peer);
    netxid scheduler{}, stream{};
    netxid_from_str(&scheduler, NETSCHED_DEFAULT_NAME);
    netxid_from_str(&stream, name);
    if (c == "receiver") {
        p2p_receiver_spec r{};
        r.data = on_record_message;
        r.scheduler_name = scheduler;
        r.endpoint_id = peer;
        r.stream_name = stream;
        // A handle of 0 stands for both cases, no peer known and an open that failed, and is
        // printed as it is. Only real handles are kept for closing at the end of main.
        const uint64_t h = known ? p2p_receiver_open(&r) : 0;
        if (h)
            record_channels.push_back(h);
        emit("receiver %llu", static_cast<unsigned long long>(h));
        return;
    }
    p2p_sender_spec w{};
    w.retry_delay_ms = 10;
    w.scheduler_name = scheduler;
    w.endpoint_id = peer;
    w.stream_name = stream;
    const uint64_t h = known ? p2p_sender_open(&w) : 0;
    unsigned long long written = 0;
    // Writes the values 1 to count in order, so the receiving side can tell a lost or reordered
    // record from its first value. The loop does not run at all when h is 0. The field entry
    // points at the loop variable itself, and the field count of 2 includes the end marker.
    for (uint32_t i = 1; h && i <= count; ++i) {
        const nettlv_field fields[] = {{nettlv_kind_u32, 4, &i}, {nettlv_kind_end, 0, nullptr}};
        written += p2p_channel_write(h, nullptr, 0, fields, 2) == netresult_ok;
    }
    if (h)
        record_channels.push_back(h);
    emit("records %llu", written);
}

// The scripted test engine on engine_control_signal. Every request it gets
// comes back as a line:
//   ctl <code> <state or parameter> <channels> <sequence name> <hash of the channels>
// accept: an offer is answered at once (answer list 0x5001, then 0x3001);
// quiet: an offer is taken and never answered; busy: an offer answers -79;
// fail: every request fails (-1).
enum class engine_mode { accept, quiet, busy, fail };
std::atomic<engine_mode> engine{engine_mode::accept};
uint64_t control_connection = 0;
p2p_bind_service* binder = nullptr;
// Copied into the binding service's configuration when "services" runs, so a "bindtimes" command
// has to come before it to have an effect.
p2p_bind_timing bind_timing{};

const char* const BIND_CHANNEL = "p2p.bnd.00000001.chnl";
const char* const BROADCAST_CHANNEL = "p2m.bnd.00000002.chnl";

// Hashes the raw bytes of the descriptors, so the order of the channels and every field count. The
// driver can compare the hash printed by the offering peer with the one in the other peer's "ctl"
// line to see that a list arrived unchanged. An empty list gives the start value.
uint64_t channels_hash(const engine_channel_desc* d, uint64_t n)
{
    uint64_t h = 1469598103934665603ull;
    const auto* b = reinterpret_cast<const uint8_t*>(d);
    for (uint64_t i = 0; i < n * sizeof(engine_channel_desc); ++i)
        h = (h ^ b[i]) * 1099511628211ull;
    return h;
}

// Tells which request codes carry a channel table behind the session. For the others on_control
// must not read a count or channels, and prints 0 for both.
bool is_table(uint32_t code)
{
    return code == p2p_bind_ctl_offer || code == p2p_bind_ctl_answer || code == p2p_bind_ctl_confirm ||
           code == p2p_bind_ctl_update;
}

netxid signal_name(const char* text)
{
    netxid x{};
    return *netxid_from_str(&x, text);
}

// The engine's answer to a received offer: the offered channels registered
// as the answer list, then the answer command.
void answer_offer(const engine_channel_table* t)
{
    engine_channel_list* list = engine_channel_list_create(t->count);
    if (!list)
        return;
    std::memcpy(list->channels, t->channels, t->count * sizeof(engine_channel_desc));
    const netxid media = signal_name(ENGINE_MEDIA_SIGNAL);
    netsignal_emit(&media, p2p_bind_media_answer_list, list, engine_channel_list_size(list->count),
                   reinterpret_cast<uintptr_t>(&t->session.addresses), 0);
    // engine_channel_free takes the address of a void pointer, and C++ does not convert the
    // address of a typed pointer to that, hence the extra variable.
    void* block = list;
    engine_channel_free(&block);
    engine_session_desc d = t->session;
    // The answer carries the offer's own addresses and text back and changes only the kind: offers
    // are posted with kind 1 in this program, answers with kind 2.
    d.kind = 2;
    deam_post_command(p2p_bind_cmd_answer_code, &d, sizeof d);
}

int32_t on_control(uint32_t code, const void* data, uint64_t, uint64_t, uint64_t, void**)
{
    if (code < p2p_bind_ctl_incompatible || code > p2p_bind_ctl_state || !data)
        return netresult_not_mine;
    // The same pointer is read as a bare session and, for table codes, as a channel table, which
    // relies on a table beginning with its session descriptor.
    const auto* desc = static_cast<const engine_session_desc*>(data);
    const auto* table = is_table(code) ? static_cast<const engine_channel_table*>(data) : nullptr;
    // Printed before the mode is looked at, so requests that are then failed or refused as busy
    // show up as well. The sequence name has the form "bnd.seq." plus the hex text given to
    // "offer", which lets the driver match a request to its command.
    emit("ctl %X %d %llu %s %016llx", code, desc->kind, table ? static_cast<unsigned long long>(table->count) : 0ull,
         desc->addresses.address[engine_address_sequence].printable,
         table ? static_cast<unsigned long long>(channels_hash(table->channels, table->count)) : 0ull);
    // Read once, so a mode change from the command loop cannot split the handling of one request.
    // Fail applies to every code, while busy and accept single out the offer; other requests in
    // those modes get a plain ok.
    const engine_mode mode = engine.load();
    if (mode == engine_mode::fail)
        return netresult_failed;
    if (code == p2p_bind_ctl_offer && mode == engine_mode::busy)
        return -79;
    if (code == p2p_bind_ctl_offer && mode == engine_mode::accept)
        answer_offer(table);
    return netresult_ok;
}

// A list of n channels whose bytes follow from the channel name and n.
engine_channel_list* make_list(const char* channel, uint64_t n)
{
    engine_channel_list* list = engine_channel_list_create(n);
    for (uint64_t i = 0; list && i < n; ++i) {
        // Even entries are video and odd ones audio. Entry 1, for example, gets the slot
        // "profile.audio.slot", flags 0x101, kind 1, the stream "stream.40000001" and the value
        // 1001.
        engine_channel_desc& d = list->channels[i];
        netxid_from_str(&d.binding, channel);
        netxid_format(&d.slot, "profile.%s.slot", i % 2 ? "audio" : "video");
        d.flags = 0x100 | static_cast<uint32_t>(i);
        d.kind = i % 2 ? 0x1 : 0x2;
        netxid_format(&d.stream, "stream.%08X", static_cast<unsigned>(0x40000000 + i));
        d.properties.slot[0].key = 7;
        d.properties.slot[0].value = static_cast<int64_t>(1000 + i);
    }
    return list;
}

// The binding's address set towards the last peer (by endpoint only).
engine_address_set peer_set(const char* channel, const char* sequence)
{
    netxid ch{}, seq{}, peer{};
    netxid_from_str(&ch, channel);
    netxid_format(&seq, "bnd.seq.%s", sequence);
    const bool known = peer_of(&peer);
    engine_address_set set;
    engine_address_set_build(&set, &ch, nullptr, known ? &peer : nullptr, &seq);
    return set;
}

// Registers a list (media request 0x5000 or 0x5001, or sends 0x5002) for
// the set: the request's answer and the list's hash.
int32_t media_request(uint32_t code, const engine_address_set& set, uint64_t n, uint64_t* hash)
{
    // The channel name comes from the address set, so the list and the addresses name the same
    // binding. If no list can be made, *hash is not written, which is why the callers set it to 0
    // first.
    engine_channel_list* list = make_list(set.address[engine_address_channel].printable, n);
    if (!list)
        return netresult_refused;
    *hash = channels_hash(list->channels, list->count);
    const netxid media = signal_name(ENGINE_MEDIA_SIGNAL);
    const int32_t r = netsignal_emit(&media, code, list, engine_channel_list_size(list->count),
                                     reinterpret_cast<uintptr_t>(&set), 0);
    void* block = list;
    engine_channel_free(&block);
    return r;
}

uint64_t post_binding(uint32_t code, int32_t kind, const engine_address_set& set, const char* text)
{
    engine_session_desc d{};
    d.kind = kind;
    d.addresses = set;
    // snprintf cuts a text that is too long and still ends it with a zero byte, so the
    // descriptor's text field cannot be overrun.
    std::snprintf(reinterpret_cast<char*>(d.text), sizeof d.text, "%s", text);
    return deam_post_command(code, &d, sizeof d);
}

// Binding commands of the program:
//   engine accept|quiet|busy|fail   engine <mode>
//   offer <16 hex> <n>              offered <hash> <0x5000 answer>
//   drop|refuse <16 hex>            posted <command>
//   update <16 hex> <n>             updated <hash> <0x5002 answer>
//   announce <16 hex> <n>           announced <hash> <0x5000 answer>
//   announce_end <16 hex>           posted <command>
void binding_command(const std::string& c, const char* a, unsigned long long n)
{
    if (c == "engine") {
        const std::string m = a;
        // Any word other than busy, fail or quiet selects accept, while the reply repeats the word
        // as it was given.
        engine.store(m == "busy"    ? engine_mode::busy
                     : m == "fail"  ? engine_mode::fail
                     : m == "quiet" ? engine_mode::quiet
                                    : engine_mode::accept);
        emit("engine %s", a);
    } else if (c == "offer") {
        // The list is registered before the command that refers to it is posted. The command is
        // posted whatever the list request answered, so a refused list shows only in the last
        // number of the line.
        const engine_address_set set = peer_set(BIND_CHANNEL, a);
        uint64_t hash = 0;
        const int32_t r = media_request(p2p_bind_media_offer_list, set, n, &hash);
        post_binding(p2p_bind_cmd_offer_code, 1, set, "offer text");
        emit("offered %016llx %d", static_cast<unsigned long long>(hash), r);
    } else if (c == "drop" || c == "refuse") {
        post_binding(c == "drop" ? p2p_bind_cmd_drop_code : p2p_bind_cmd_refuse_code, 2, peer_set(BIND_CHANNEL, a),
                     "");
        emit("posted %s", c.c_str());
    } else if (c == "update") {
        uint64_t hash = 0;
        const int32_t r = media_request(p2p_bind_media_update, peer_set(BIND_CHANNEL, a), n, &hash);
        emit("updated %016llx %d", static_cast<unsigned long long>(hash), r);
    } else if (c == "announce") {
        engine_address_set set = peer_set(BROADCAST_CHANNEL, a);
        // An announcement is not addressed to one peer, so the endpoint that peer_set filled in is
        // cleared again. "announce_end" builds its set the same way, so that both name the same
        // broadcast.
        set.address[engine_address_endpoint] = netxid{};
        uint64_t hash = 0;
        const int32_t r = media_request(p2p_bind_media_offer_list, set, n, &hash);
        post_binding(p2p_bind_cmd_announce_code, 1, set, "broadcast");
        emit("announced %016llx %d", static_cast<unsigned long long>(hash), r);
    } else if (c == "announce_end") {
        engine_address_set set = peer_set(BROADCAST_CHANNEL, a);
        set.address[engine_address_endpoint] = netxid{};
        post_binding(p2p_bind_cmd_announce_end_code, 1, set, "broadcast");
        emit("posted %s", c.c_str());
    }
}

bool is_binding_command(const std::string& c)
{
    // Must name the same commands as the branches of binding_command. A command left out here
    // never gets there, and one listed only here would run without any reply line.
    for (const char* b : {"engine", "offer", "drop", "refuse", "update", "announce", "announce_end"})
        if (c == b)
            return true;
    return false;
}

// Services mode: the presence service owns the core; its events come back
// as lines:
//   event 1900 <mode>
//   event 1901|1902|1904|1905 <peer endpoint hex>
//   event 1903 <field name> <value length> <value bytes off the pattern>
//   event 1907|1908|1909 <interface id>
p2p_node_service* service = nullptr;
uint64_t event_key = 0;

// Turns queue entries into lines, choosing the payload type by the event code. Each branch first
// checks that the payload is long enough for its record and then copies the record out, so neither
// a short payload nor its alignment matters there; an entry that fits no branch gives no line. The
// field event lies inside the range of the peer events but has its own layout, so it is excluded
// there and handled last.
int on_service_event(const netqueue_entry* m, void**)
{
    const auto* p = static_cast<const uint8_t*>(m->payload);
    if (m->type == p2p_event_mode && m->length >= 4) {
        int32_t mode;
        std::memcpy(&mode, p, 4);
        emit("event 1900 %d", mode);
    } else if (m->type >= p2p_event_peer_up && m->type <= p2p_event_announced_us && m->type != p2p_event_field &&
               m->length >= sizeof(p2p_peer_record)) {
        p2p_peer_record r;
        std::memcpy(&r, p, sizeof r);
        emit("event %X %s", m->type, r.endpoint_id.hex);
    } else if (m->type >= p2p_event_iface_opened && m->type <= p2p_event_iface_listed &&
               m->length >= sizeof(nethost_adapter)) {
        nethost_adapter a;
        std::memcpy(&a, p, sizeof a);
        a.id[sizeof a.id - 1] = '\0';
        emit("event %X %s", m->type, a.id);
    } else if (m->type == p2p_event_field && m->length >= sizeof(p2p_node_field_event)) {
        p2p_node_field_event e;
        std::memcpy(&e, p, sizeof e);
        // The value follows the header directly and is compared with the pattern from offset 0,
        // which is how the avatar is filled. For a text value such as the status, the mismatch
        // count has no meaning.
        const uint64_t bad = peerproto::pattern_mismatches(p + sizeof e, 0, e.length);
        emit("event 1903 %s %llu %llu", e.name.printable, static_cast<unsigned long long>(e.length),
             static_cast<unsigned long long>(bad));
    }
    return 0;
}

// services <address> <avatar bytes> <stream word> <peer deadline ms> [service flags]
// Service flags 0xA (the default) run the binding service as well.
int32_t start_services(const char* address, uint64_t avatar, uint32_t streams, uint64_t deadline_ms,
                       uint32_t flags)
{
    // Brings the parts up in the order they depend on each other: the host, its attributes, the
    // event subscription, the node service, the optional engine and binding service, the
    // listeners, and only then going online. The avatar size may be 0, in which case the avatar
    // field is left unset.
    p2p_node_service_config c{};
    int32_t r = node_config(address, 1, &c.node);
    if (r != netresult_ok)
        return r;
    c.streams = streams;
    c.timing.peer_deadline_ms = deadline_ms;
    if (deam_start() != netresult_ok)
        return netresult_refused;
    const char* online = "status.online.value";
    const std::string name = std::string("peer ") + address;
    std::vector<uint8_t> picture(avatar);
    peerproto::fill_pattern(picture.data(), 0, avatar);
    if (deam_attribute_set(node_status_field, online, std::strlen(online)) != 0 ||
        deam_attribute_set("node.name.field", name.data(), name.size()) != 0 ||
        (avatar && deam_attribute_set(node_avatar_field, picture.data(), picture.size()) != 0) ||
        deam_attributes_seal() != 0)
        return netresult_refused;
    netcallback_spec e = netcallback_make<nettopic_callback>(on_service_event, nullptr);
    // Subscribed before the service is created, so events it raises while starting are printed
    // too. The key is kept for stop_services, where 0 means there is nothing to unsubscribe.
    event_key = nettopic_subscribe(&deam_host_current.load()->event_topic, &e);
    deam_attach_node_service(&c);
    service = p2p_node_service_create(&c);
    if (!service)
        return netresult_refused;
    // Both bits must be set: 0xB starts the binding service, 0x8 alone does not. The engine is
    // connected before the service is created, so the service's first request already finds a
    // handler.
    if ((flags & 0xA) == 0xA) {
        const netxid control = signal_name(ENGINE_CONTROL_SIGNAL);
        const netcallback_spec engine_spec = netcallback_make<netsignal_fn>(on_control, nullptr);
        control_connection = netsignal_connect(&control, &engine_spec);
        p2p_bind_service_config b{};
        b.roles = P2P_BIND_ROLE_OFFER | P2P_BIND_ROLE_SERVE;
        b.p2p_parameter = 1;
        b.p2m_parameter = 2;
        b.timing = bind_timing;
        deam_attach_bind_service(&b);
        binder = p2p_bind_service_create(&b);
        if (!control_connection || !binder)
            return netresult_refused;
    }
    // on_data is not registered in this mode, so stream data gives no "data" lines and the "echo"
    // command has no effect here.
    netstream_listener peer{on_peer, {}}, state{on_state, {}}, accept{peerproto::accept_all, {}};
    netstream_add_peer_listener(&peer);
    netstream_add_stream_listener(&state);
    netstream_add_stream_acceptor(&accept);
    return p2p_node_go_online(service);
}

// The application's status command: the field command with "node.status.field".
uint64_t post_status(const char* status)
{
    // The payload is the header followed directly by the text, without a terminating zero. For
    // "away" that is the header size plus 4, with length 4 in the header.
    std::vector<uint8_t> payload(sizeof(p2p_node_field_event) + std::strlen(status));
    p2p_node_field_event head{};
    netxid_from_str(&head.name, node_status_field);
    head.length = std::strlen(status);
    std::memcpy(payload.data(), &head, sizeof head);
    std::memcpy(payload.data() + sizeof head, status, head.length);
    return deam_post_command(p2p_node_cmd_field, payload.data(), payload.size());
}

// Takes down what start_services built, users before what they use. The engine stays connected
// until the binding service is gone, so a request made during its shutdown still has a handler,
// and the host goes last because the event topic belongs to it.
void stop_services()
{
    deam_host* host = deam_host_current.load();
    if (host && event_key)
        nettopic_unsubscribe(&host->event_topic, event_key);
    p2p_bind_service_destroy(&binder);
    if (control_connection) {
        const netxid control = signal_name(ENGINE_CONTROL_SIGNAL);
        netsignal_disconnect(&control, control_connection);
    }
    p2p_node_service_destroy(&service);
    deam_stop(&host);
}

} // namespace

int main()
{
    if (netruntime_init(0) != 0) {
        emit("error runtime");
        return 2;
    }
    peerprogram::run([&](const std::string& c, const char* line) {
        char cmd[32] = {}, a[128] = {};
        unsigned long long n1 = 0, n2 = 0, n3 = 0, n4 = 0xA;
        // Numbers that are missing keep their defaults. The result counts the command word and the
        // first argument too, so got >= 3 means the first number was given. All numbers are read
        // as decimal: the service flags 0xA are written as 10 on the line.
        const int got = std::sscanf(line, "%31s %127s %llu %llu %llu %llu", cmd, a, &n1, &n2, &n3, &n4);
        if (c == "start") {
            emit("started %d", start(a, got >= 3 ? static_cast<int>(n1) : 1));
        } else if (c == "open") {
            // open <type> <name>
            char name[64] = {};
            unsigned type = 0;
            // Parsed a second time because here the type comes before the name, so the general
            // parse above has put the type into a.
            std::sscanf(line, "%*s %u %63s", &type, name);
            netstream_stream_desc d{};
            d.type = static_cast<uint8_t>(type);
            d.send_buffer = d.receive_buffer = peerproto::STREAM_BUFFER;
            d.min_rto_ms = peerproto::MIN_RTO_MS;
            d.max_rto_ms = peerproto::MAX_RTO_MS;
            d.bit_rate = 20000000;
            d.min_bit_rate = 1000000;
            d.max_bit_rate = 100000000;
            d.max_frame_rate = {60, 1};
            netxid_from_str(&d.name, name);
            netxid peer;
            emit("open %d", peer_of(&peer) ? netstream_open_stream(&peer, &d) : netresult_no);
        } else if (c == "send") {
            send_bulk(a, n1);
        } else if (c == "frames") {
            send_frames(a, static_cast<int>(n1), n2, static_cast<int>(n3 ? n3 : 30));
        } else if (c == "close") {
            netxid peer, n;
            netxid_from_str(&n, a);
            if (peer_of(&peer))
                netstream_close_stream(&peer, &n);
            emit("closed %s", a);
        } else if (c == "echo") {
            {
                std::lock_guard<std::mutex> hold(state_lock);
                echo_name = a;
            }
            emit("echoing %s", a);
        } else if (c == "linger") {
            netxid peer, n;
            netxid_from_str(&n, a);
            netstream_core* core = netstream_core_acquire();
            if (core && peer_of(&peer))
                netstream_peer_stream_shutdown(core, &peer, &n, netstream_shutdown_linger);
            netstream_core_release(core);
            emit("lingered %s", a);
        } else if (c == "services") {
            emit("services %d", start_services(a, n1, static_cast<uint32_t>(n2), n3, static_cast<uint32_t>(n4)));
        } else if (c == "nodecmd" && service) {
            // nodecmd <hex code> [int32]: a node command run at once.
            const int32_t value = static_cast<int32_t>(n1);
            // The code is read as hex but the optional value as decimal. A negative value works:
            // "-1" wraps to the largest unsigned number and the cast brings it back to -1. Without
            // a value the command runs with a length of 0.
            const uint32_t code = static_cast<uint32_t>(std::strtoul(a, nullptr, 16));
            emit("nodecmd %X %d", code, p2p_node_command_run(service, code, &value, got >= 3 ? sizeof value : 0));
        } else if (c == "addiface" && service) {
            // The node's own interface added again (command 0x3903).
            const nethost_adapter& own = service->config.node.adapters[0];
            emit("addiface %d", p2p_node_command_run(service, 0x3903, &own, sizeof own));
        } else if (c == "demux") {
            // The session's demultiplexer: the peer-keys flag, then what it
            // dropped for want of a slot, what it holds for channels about to
            // start and what it let go of from the hold.
            netstream_demux_stats st{};
            // Remains -1 in the line when there is no core, no peer or no session for it, which
            // tells that case from a session whose flag is 0.
            int keys = -1;
            netxid peer;
            netstream_core* core = netstream_core_acquire();
            if (core && peer_of(&peer))
                if (nettable_item* it = netstream_session_find(core, &peer)) {
                    // A successful find leaves a reader hold on the session table, which the
                    // release below gives back. The session may be read only in between, so its
                    // flag and counters are copied out before that.
                    const netstream_session* session = netstream_session_of(it);
                    keys = session->peer_keys;
                    netstream_manager_stats(session->manager, &st);
                    nettable_release_reader(core->sessions);
                }
            netstream_core_release(core);
            emit("demux %d %llu %llu %llu", keys, static_cast<unsigned long long>(st.unknown),
                 static_cast<unsigned long long>(st.held), static_cast<unsigned long long>(st.unopened));
        } else if (c == "level") {
            // level <n>: the protocol level sessions opened from now on announce.
            netstream_set_announced_level(static_cast<uint32_t>(std::strtoul(a, nullptr, 10)));
            emit("level %s", a);
        } else if (c == "bindtimes") {
            // bindtimes <resend ms> <offer deadline ms> <seen hold ms>
            bind_timing.resend_ms = std::strtoull(a, nullptr, 10);
            bind_timing.offer_deadline_ms = n1;
            bind_timing.seen_hold_ms = n2;
            emit("bindtimes");
        } else if (c == "receiver" || c == "records") {
            record_command(c, a, n1);
        } else if (is_binding_command(c)) {
            binding_command(c, a, n1);
        } else if (c == "hold") {
            // The present time is stored before the clock is swapped in, so the service sees no
            // jump when its time stops. It also overwrites the held time, so an "advance" sent
            // before "hold" is lost.
            held_ms = nettime_mono_ms();
            p2p_node_service_set_clock(held_clock, nullptr);
            emit("held");
        } else if (c == "advance") {
            // advance <ms>
            const unsigned long long by = std::strtoull(a, nullptr, 10);
            held_ms += by;
            emit("advanced %llu", by);
        } else if (c == "peers") {
            emit("peers %u", service ? nettable_count(service->peers) : 0u);
        } else if (c == "status") {
            emit("status %d", post_status(a) ? 0 : -1);
        } else if (c == "stop") {
            emit("stopped %d", netstream_control(netstream_control_stop));
        }
    });
    // Record channels are closed first, before the services and the core that carries their
    // streams are taken down.
    for (uint64_t h : record_channels)
        p2p_sender_close(h);
    if (service) {
        netstream_control(netstream_control_stop);
        stop_services();
    }
    // Covers a core from a plain "start", and runs only while a core handle is still set. The core
    // is told to stop even if a "stop" command did so already, and the wait for its destruction
    // comes before the runtime is ended.
    if (netstream_core_handle.load()) {
        netstream_control(netstream_control_stop);
        netstream_core_destroy_wait();
    }
    netruntime_term();
    return 0;
}
