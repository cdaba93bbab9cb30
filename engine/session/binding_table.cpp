/*
 * Keeps the records of bindings to peers, which move from idle through pending and bound to
 * closing and back to idle. Activation fixes the mode and creates the named records; calls such as
 * binding_assign_peer then look a record up by the channel address of a set and change it under
 * the table lock; deactivation resets and removes them all. The helper with_record pairs the
 * reader taken by a lookup with that lock. A record owns two tables of stream names and at most
 * one stored offer. A scheduled task posts statistics for bound records and, in broadcast mode,
 * totals.
 */
#include "binding_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "deam_host.h"
#include "deam_service_control.h"
#include "delivery_codes.h"
#include "engine_messages.h"
#include "net/binding_names.h"
#include "runtime/netmem.h"
#include "runtime/netpool.h"
#include "runtime/netsched.h"
#include "runtime/nettime.h"

namespace {

using lock_guard = std::lock_guard<std::recursive_mutex>;

// Stream tables hold names only.
nettable* stream_table_create(const netxid* scheduler)
{
    return nettable_create_named(sizeof(nettable_item), nullptr, nullptr, scheduler, nullptr);
}

// A record has both stream tables or neither: if the second cannot be made, the first is destroyed
// and -1 reports the failure to the record table.
int binding_construct(nettable*, nettable_item* item, void*, void* context)
{
    auto* table = static_cast<binding_table*>(context);
    auto* b = reinterpret_cast<engine_binding*>(item);
    b->outgoing = stream_table_create(&table->config.scheduler);
    b->incoming = b->outgoing ? stream_table_create(&table->config.scheduler) : nullptr;
    if (!b->incoming) {
        nettable_destroy(&b->outgoing);
        return -1;
    }
    return 0;
}

void free_offer(engine_channel_table** offer)
{
    if (*offer)
        engine_channel_free(reinterpret_cast<void**>(offer));
    *offer = nullptr; // without a host the block stays with the pool, which goes with it
}

void binding_destroy(nettable*, nettable_item* item, void*)
{
    auto* b = reinterpret_cast<engine_binding*>(item);
    free_offer(&b->offer);
    nettable_destroy(&b->outgoing);
    nettable_destroy(&b->incoming);
}

// The bit counters are atomics because binding_table_tick exchanges them without the lock. A
// bound_ms of 0 means that no tick has seen the binding yet.
void clear_stats(engine_binding* b)
{
    b->bound_ms = 0;
    b->out_audio.bits.store(0);
    b->in_audio.bits.store(0);
    b->out_video.bits.store(0);
    b->in_video.bits.store(0);
    b->out_audio.codec = b->in_audio.codec = b->out_video.codec = b->in_video.codec = 0;
    b->out_audio.peer = b->out_audio.local = b->in_audio.peer = b->in_audio.local = netaudio_format{};
    b->out_video.peer = b->out_video.local = b->in_video.peer = b->in_video.local = netvideo_mode{};
}

// Caller holds the table lock.
int32_t binding_reset(engine_binding* b)
{
    // Answers 1 for a record that is idle already and 0 when it was cleared;
    // binding_reset_if_closing and binding_reset_if_match pass this on. The stream name tables are
    // left as they are, so binding_take_over clears them itself first.
    if (b->state == binding_idle)
        return 1;
    b->state = binding_idle;
    clear_stats(b);
    std::memset(&b->addresses, 0, sizeof b->addresses);
    std::memset(b->params, 0, sizeof b->params);
    for (auto& a : b->advice)
        a = binding_rate_advice{};
    std::memset(b->quiet_ms, 0, sizeof b->quiet_ms);
    free_offer(&b->offer);
    return 0;
}

// Whether a record is pending, bound or closing. Caller holds the table lock.
bool records_in_use_locked(binding_table* table)
{
    bool in_use = false;
    nettable_each<engine_binding>(table->records, [&](engine_binding* b) {
        in_use = b->state != binding_idle;
        return !in_use;
    });
    return in_use;
}

// Answers null for a missing table or name as well as for an unknown one. A found record comes
// with a reader held, which the caller gives back with nettable_release_reader.
engine_binding* find(binding_table* table, const netxid* name)
{
    if (!table || !name || !table->records)
        return nullptr;
    return reinterpret_cast<engine_binding*>(nettable_find_live(table->records, name->raw));
}

// Runs fn on the live record under the table lock; missing answers missing.
template <typename R, typename Fn>
R with_record(binding_table* table, const netxid* name, R missing, Fn fn)
{
    engine_binding* b = find(table, name);
    if (!b)
        return missing;
    R r;
    {
        // The reader taken by find is given back only after fn has run and the lock is free, so
        // the record is not let go while fn uses it. The lock is recursive, so fn may call helpers
        // that take it again.
        lock_guard hold(table->lock);
        r = fn(b);
    }
    nettable_release_reader(table->records);
    return r;
}

int stats_task(const netxid*, uint64_t task_id, const netxid*, const netxid*, void** context)
{
    auto* table = static_cast<binding_table*>(context[0]);
    binding_table_tick(table);
    // The task re-arms itself after each run, even when the tick returned early for an inactive
    // table, so statistics resume with the next activation without a new task.
    netsched_task_rearm(&table->config.scheduler, task_id, BINDING_STATS_PERIOD_MS);
    return 0;
}

const netxid* set_name(const engine_address_set* set) { return &set->address[engine_address_channel]; }

} // namespace

// Compares endpoint, node and sequence, skipping an address that either side lacks. A record
// holding only node N matches a request with N and some endpoint, because the node was compared
// and found equal. One difference answers 0, and so does a pair with no address that both sides
// have. The channel is left out, since it is what selects the record.
int binding_addresses_match(const engine_address_set* record, const engine_address_set* request)
{
    int compared = 0;
    for (unsigned i : {unsigned(engine_address_endpoint), unsigned(engine_address_node),
                       unsigned(engine_address_sequence)}) {
        const uint8_t* a = record->address[i].raw;
        const uint8_t* b = request->address[i].raw;
        if (netxid_is_empty(a) || netxid_is_empty(b))
            continue;
        if (std::memcmp(a, b, NETXID_SIZE) != 0)
            return 0;
        compared = 1;
    }
    return compared;
}

binding_table* binding_table_create(const binding_table_config* config)
{
    if (!config)
        return nullptr;
    auto* table = new (std::nothrow) binding_table();
    if (!table)
        return nullptr;
    table->mode = binding_mode_none;
    // Set before the record table is made, because binding_construct reads the scheduler from this
    // copy.
    table->config = *config;
    table->records =
        nettable_create_named(sizeof(engine_binding), binding_construct, binding_destroy, &config->scheduler, table);
    netsched_callback spec{stats_task, table, nullptr};
    if (table->records)
        table->stats_task = netsched_task_add(&config->scheduler, nullptr, nullptr, BINDING_STATS_PERIOD_MS, &spec);
    // Also reached when the record table could not be made, as stats_task is then still 0.
    // binding_table_destroy copes with either part missing.
    if (!table->stats_task) {
        binding_table_destroy(&table);
        return nullptr;
    }
    return table;
}

void binding_table_destroy(binding_table** slot)
{
    if (!slot || !*slot)
        return;
    binding_table* table = *slot;
    // The task goes first, because its tick walks the records that are destroyed below.
    if (table->stats_task)
        netsched_task_cancel_named(&table->config.scheduler, table->stats_task, 1);
    if (table->records) {
        {
            lock_guard hold(table->lock);
            nettable_each<engine_binding>(table->records, [](engine_binding* b) {
                binding_reset(b);
                return true;
            });
        }
        nettable_destroy(&table->records);
    }
    delete table;
    *slot = nullptr;
}

// Takes the table for one peer or for broadcasting. Point-to-point needs a set with a node address
// and accepts no formats; broadcasting may come without a set. Whatever the mode, a given set must
// have a channel name that one of the two name parsers knows.
int32_t binding_table_activate(binding_table* table, int32_t mode, int32_t local_kind, const engine_address_set* set,
                               const netaudio_format* format, const netvideo_mode* mode_video)
{
    if (!table || (mode != binding_mode_p2p && mode != binding_mode_broadcast))
        return netresult_bad_argument;
    if (set) {
        const netxid* name = set_name(set);
        if (engine_parse_p2p_binding_name(name) == BINDING_NAME_NONE &&
            engine_parse_p2m_binding_name(name) == BINDING_NAME_NONE)
            return netresult_bad_argument;
        if (mode == binding_mode_p2p && (netxid_is_empty(set->address[engine_address_node].raw) || format || mode_video))
            return netresult_bad_argument;
    } else if (mode != binding_mode_broadcast) {
        return netresult_bad_argument;
    }
    lock_guard hold(table->lock);
    if (table->active) {
        // An active table is not switched over. Broadcasting gets netresult_no whatever the table
        // does now; past this check set cannot be null. A broadcasting table has a zero peer, so a
        // point-to-point request, whose node is never empty here, ends in netresult_already, as it
        // does for a table held by another peer.
        if (mode == binding_mode_broadcast)
            return netresult_no;
        if (std::memcmp(table->peer.raw, set->address[engine_address_node].raw, NETXID_SIZE) != 0)
            return netresult_already;
        // The last binding with the peer has ended and the table is not let
        // go yet: the next one, either way round, takes it as it is.
        if (table->mode == binding_mode_p2p && !records_in_use_locked(table))
            table->local_kind = local_kind;
        return netresult_no;
    }
    table->active = 1;
    const int32_t count = mode == binding_mode_broadcast ? table->config.broadcast_count
                                                         : (table->config.p2p_count > 0 ? table->config.p2p_count : 1);
    for (int32_t i = 0; i < count; ++i) {
        netxid name{};
        // Broadcast records are named by their index in eight hexadecimal digits: index 10 gives
        // p2m.bnd.0000000A.chnl.
        if (mode == binding_mode_broadcast)
            netxid_format(&name, "p2m.bnd.%08X.chnl", static_cast<uint32_t>(i));
        else
            name = *set_name(set);
        nettable_item* item = nullptr;
        // A point-to-point table has one name: further records would repeat it.
        if (mode == binding_mode_p2p && i > 0)
            break;
        if (nettable_insert(table->records, &name, nullptr, nullptr, &item, 0) != netresult_ok) {
            // Nothing half-made stays: the table goes back to inactive and empty.
            nettable_clear(table->records);
            table->active = 0;
            return netresult_refused;
        }
    }
    if (mode == binding_mode_p2p)
        table->peer = set->address[engine_address_node];
    if (format)
        table->audio_format = *format;
    if (mode_video)
        table->video_mode = *mode_video;
    table->local_kind = local_kind;
    table->mode = mode;
    return netresult_ok;
}

int32_t binding_table_deactivate(binding_table* table)
{
    if (!table)
        return netresult_no;
    lock_guard hold(table->lock);
    nettable_each<engine_binding>(table->records, [](engine_binding* b) {
        binding_reset(b);
        return true;
    });
    // Removed names are free at once, so a new activation can make them again.
    for (nettable_item* it = nettable_first(table->records); it; it = nettable_first(table->records)) {
        // The key is copied because the item must not be touched once its reader is given back.
        // Each round starts from the first item again, so nothing depends on the one just removed.
        netxid key = it->key;
        nettable_release_reader(table->records);
        nettable_remove(table->records, key.raw);
    }
    // An inactive table has its records cleared as well, but answers netresult_no.
    if (!table->active)
        return netresult_no;
    table->active = 0;
    table->local_kind = 0;
    table->audio_format = netaudio_format{};
    table->video_mode = netvideo_mode{};
    std::memset(&table->peer, 0, sizeof table->peer);
    table->stats_start_ms = 0;
    table->mode = binding_mode_none;
    return netresult_ok;
}

int32_t binding_table_release_idle(binding_table* table)
{
    if (!table)
        return netresult_no;
    lock_guard hold(table->lock);
    // The check and the deactivation happen under one hold of the lock, so no record can become
    // pending in between. binding_table_deactivate takes the lock again, which the recursive mutex
    // allows.
    if (!table->active || table->mode != binding_mode_p2p || records_in_use_locked(table))
        return netresult_no;
    return binding_table_deactivate(table);
}

int32_t binding_table_mode(binding_table* table)
{
    if (!table)
        return binding_mode_none;
    lock_guard hold(table->lock);
    return table->mode;
}

int32_t binding_table_kind(binding_table* table)
{
    if (!table)
        return 0;
    lock_guard hold(table->lock);
    return table->local_kind;
}

int32_t binding_table_active(binding_table* table)
{
    if (!table)
        return 0;
    lock_guard hold(table->lock);
    return table->active;
}

// State and endpoint are copied under the lock and fn runs after this function has released it, so
// a slow fn does not hold up users of the table lock. Idle and pending records are passed over.
// The first nonzero answer from fn ends the walk with netresult_refused; a walk that finds nothing
// answers netresult_ok.
int32_t binding_table_walk_bound(binding_table* table, binding_walk_fn fn, void* context)
{
    if (!table || !fn)
        return netresult_refused;
    int32_t result = netresult_ok;
    nettable_each<engine_binding>(table->records, [&](engine_binding* b) {
        netxid endpoint{};
        int32_t state;
        {
            lock_guard hold(table->lock);
            state = b->state;
            endpoint = b->addresses.address[engine_address_endpoint];
        }
        if (state != binding_bound && state != binding_closing)
            return true;
        if (fn(&b->hdr.key, &endpoint, context) != 0) {
            result = netresult_refused;
            return false;
        }
        return true;
    });
    return result;
}

int32_t binding_assign_peer(binding_table* table, const engine_address_set* set)
{
    if (!table || !set)
        return netresult_refused;
    {
        lock_guard hold(table->lock);
        // An inactive table answers netresult_busy, while an active one without the name answers
        // netresult_refused.
        if (table->active <= 0)
            return netresult_busy;
    }
    return with_record(table, set_name(set), int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        const bool record_node = !netxid_is_empty(b->addresses.address[engine_address_node].raw);
        const bool request_node = !netxid_is_empty(set->address[engine_address_node].raw);
        switch (b->state) {
        case binding_idle:
            b->state = binding_pending;
            b->addresses = *set;
            return netresult_ok;
        case binding_pending:
            // With node N on record, a request for N answers netresult_exists and one for another
            // node netresult_already.
            if (record_node && request_node)
                return std::memcmp(b->addresses.address[engine_address_node].raw,
                                   set->address[engine_address_node].raw, NETXID_SIZE) == 0
                           ? netresult_exists
                           : netresult_already;
            // A record still without a node takes the new set whole, whether or not that set names
            // one.
            if (!record_node) {
                b->addresses = *set;
                return netresult_ok;
            }
            return netresult_exists;
        default:
            return netresult_already;
        }
    });
}

int32_t binding_set_bound(binding_table* table, const uint8_t* text, const engine_address_set* set)
{
    if (!set)
        return netresult_refused;
    return with_record(table, set_name(set), int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        // Repeating the call on a bound record leaves its parameters and advice alone. Otherwise
        // only a pending record whose addresses match can become bound.
        if (b->state == binding_bound)
            return netresult_no;
        if (b->state != binding_pending || !binding_addresses_match(&b->addresses, set))
            return netresult_refused;
        // The endpoint may have been unknown when the record was assigned. It is filled in here
        // because binding_take_over gives up on a record without one and binding_table_walk_bound
        // passes it on.
        if (netxid_is_empty(b->addresses.address[engine_address_endpoint].raw))
            b->addresses.address[engine_address_endpoint] = set->address[engine_address_endpoint];
        b->state = binding_bound;
        // A given text must hold at least sizeof b->params bytes, since that many are copied; null
        // leaves the parameters as they are.
        if (text)
            std::memcpy(b->params, text, sizeof b->params);
        for (auto& a : b->advice)
            a = binding_rate_advice{0, 0, 4};
        std::memset(b->advice_values, 0, sizeof b->advice_values);
        std::memset(b->quiet_ms, 0, sizeof b->quiet_ms);
        return netresult_ok;
    });
}

int32_t binding_set_closing(binding_table* table, const engine_address_set* set)
{
    if (!set)
        return netresult_refused;
    return with_record(table, set_name(set), int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        // A record that is closing already answers netresult_no, so of several callers only one
        // starts the closing.
        if ((b->state != binding_pending && b->state != binding_bound) || !binding_addresses_match(&b->addresses, set))
            return netresult_no;
        b->state = binding_closing;
        return netresult_ok;
    });
}

int32_t binding_take_over(binding_table* table, const engine_address_set* set, engine_address_set* stale,
                          uint32_t* outgoing, uint32_t* incoming)
{
    if (!set || !stale || !outgoing || !incoming)
        return netresult_refused;
    return with_record(table, set_name(set), int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        const netxid& node = b->addresses.address[engine_address_node];
        const netxid& endpoint = b->addresses.address[engine_address_endpoint];
        const netxid& new_endpoint = set->address[engine_address_endpoint];
        // Acts when the same node comes back over another connection. With a record for node N on
        // endpoint E1, a request from N on E2 goes through; one from N on E1, or one from another
        // node, answers netresult_no. An address missing on either side also rules a take-over
        // out.
        if (b->state == binding_idle || netxid_is_empty(node.raw) || netxid_is_empty(endpoint.raw) ||
            netxid_is_empty(new_endpoint.raw) ||
            std::memcmp(node.raw, set->address[engine_address_node].raw, NETXID_SIZE) != 0 ||
            std::memcmp(endpoint.raw, new_endpoint.raw, NETXID_SIZE) == 0)
            return netresult_no;
        *stale = b->addresses;
        *outgoing = nettable_count(b->outgoing);
        *incoming = nettable_count(b->incoming);
        // The old addresses and stream counts are handed out before this point, because the reset
        // zeroes b->addresses, which node and endpoint refer to. The record ends idle, ready for
        // binding_assign_peer.
        nettable_clear(b->outgoing);
        nettable_clear(b->incoming);
        binding_reset(b);
        return netresult_ok;
    });
}

int32_t binding_reset_if_closing(binding_table* table, const netxid* name)
{
    return with_record(table, name, int32_t(netresult_no), [&](engine_binding* b) -> int32_t {
        return b->state == binding_closing ? binding_reset(b) : netresult_no;
    });
}

int32_t binding_reset_if_match(binding_table* table, const engine_address_set* set)
{
    if (!set)
        return netresult_refused;
    return with_record(table, set_name(set), int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        // The state is not checked: a pending or bound record is reset as well as a closing one,
        // provided the addresses match.
        return binding_addresses_match(&b->addresses, set) ? binding_reset(b) : netresult_no;
    });
}

int32_t binding_matches(binding_table* table, const engine_address_set* set)
{
    if (!set)
        return 0;
    return with_record(table, set_name(set), int32_t(0),
                       [&](engine_binding* b) -> int32_t { return binding_addresses_match(&b->addresses, set); });
}

int32_t binding_not_closing(binding_table* table, const netxid* name)
{
    // A name without a record counts as not closing and answers 1.
    return with_record(table, name, int32_t(1),
                       [&](engine_binding* b) -> int32_t { return b->state == binding_closing ? 0 : 1; });
}

int32_t binding_state(binding_table* table, const netxid* name)
{
    return with_record(table, name, int32_t(-1), [&](engine_binding* b) -> int32_t { return b->state; });
}

int32_t binding_has_peer_connection(binding_table* table, const netxid* name, const uint8_t endpoint[NETXID_SIZE])
{
    return with_record(table, name, int32_t(0), [&](engine_binding* b) -> int32_t {
        return std::memcmp(b->addresses.address[engine_address_endpoint].raw, endpoint, NETXID_SIZE) == 0;
    });
}

namespace {
int32_t get_address(binding_table* table, const netxid* name, unsigned which, netxid* out)
{
    if (!out)
        return netresult_refused;
    // Cleared up front, so the output is an empty identity when the record is missing.
    // binding_get_addresses, by contrast, leaves its output untouched in that case.
    std::memset(out, 0, sizeof *out);
    return with_record(table, name, int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        *out = b->addresses.address[which];
        return netresult_ok;
    });
}
} // namespace

int32_t binding_get_remote_node(binding_table* table, const netxid* name, netxid* out)
{
    return get_address(table, name, engine_address_node, out);
}
int32_t binding_get_peer_connection(binding_table* table, const netxid* name, netxid* out)
{
    return get_address(table, name, engine_address_endpoint, out);
}
int32_t binding_get_sequence_id(binding_table* table, const netxid* name, netxid* out)
{
    return get_address(table, name, engine_address_sequence, out);
}

int32_t binding_get_addresses(binding_table* table, const netxid* name, engine_address_set* out)
{
    if (!out)
        return netresult_refused;
    return with_record(table, name, int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        *out = b->addresses;
        return netresult_ok;
    });
}

uint32_t binding_outgoing_count(binding_table* table, const netxid* name)
{
    return with_record(table, name, uint32_t(0), [&](engine_binding* b) { return nettable_count(b->outgoing); });
}

uint32_t binding_incoming_count(binding_table* table, const netxid* name)
{
    return with_record(table, name, uint32_t(0), [&](engine_binding* b) { return nettable_count(b->incoming); });
}

int32_t binding_stream_open(binding_table* table, const netxid* name, int outgoing, const netxid* stream)
{
    if (!stream)
        return netresult_refused;
    return with_record(table, name, int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        nettable_item* item = nullptr;
        const netresult_e r = nettable_insert(outgoing ? b->outgoing : b->incoming, stream, nullptr, nullptr, &item, 0);
        // Opening a stream twice is no error: netresult_exists is turned into netresult_ok. One
        // close therefore ends it, however often it was opened.
        return r == netresult_ok || r == netresult_exists ? netresult_ok : netresult_refused;
    });
}

void binding_stream_close(binding_table* table, const netxid* name, int outgoing, const netxid* stream)
{
    if (!stream)
        return;
    with_record(table, name, int32_t(0), [&](engine_binding* b) -> int32_t {
        nettable_remove(outgoing ? b->outgoing : b->incoming, stream->raw);
        return 0;
    });
}

int32_t binding_store_offer(binding_table* table, const netxid* name, const engine_channel_table* offer)
{
    engine_channel_table* copy = engine_channel_table_clone(offer);
    if (!copy)
        return netresult_refused;
    const int32_t r = with_record(table, name, int32_t(netresult_refused), [&](engine_binding* b) -> int32_t {
        free_offer(&b->offer);
        b->offer = copy;
        // The record owns the offer now, and the null keeps the cleanup below from freeing it. If
        // the record was missing, copy is still set and is freed there.
        copy = nullptr;
        return netresult_ok;
    });
    free_offer(&copy);
    return r;
}

engine_channel_table* binding_take_offer(binding_table* table, const netxid* name)
{
    // Moves the stored offer out: the record forgets it and the caller becomes its owner. Null
    // stands for no offer as well as for no record.
    return with_record(table, name, static_cast<engine_channel_table*>(nullptr), [&](engine_binding* b) {
        engine_channel_table* offer = b->offer;
        b->offer = nullptr;
        return offer;
    });
}

// Returns the record with the reader still held but without the table lock. Each result other than
// null needs one binding_release, and fields that other calls change have to be read under
// table->lock.
engine_binding* binding_acquire(binding_table* table, const netxid* name) { return find(table, name); }

void binding_release(binding_table* table, engine_binding* binding)
{
    if (table && binding)
        nettable_release_reader(table->records);
}

int32_t binding_post_unlink(const engine_address_set* set)
{
    const delivery_link_record record{set->address[engine_address_channel], set->address[engine_address_node],
                                      set->address[engine_address_sequence]};
    deam_post_command(delivery_cmd_unlink, &record, sizeof record);
    return netresult_ok;
}

bool binding_viewer_quiet_locked(const engine_binding* b, int32_t cls)
{
    // The caller holds the table lock. Reaching the limit exactly already counts as quiet, and the
    // range check comes first so that it also protects the index.
    return cls >= 0 && cls <= 2 && b->quiet_ms[cls] >= BINDING_QUIET_ADVICE_MS;
}

int32_t binding_set_quiet(binding_table* table, const netxid* name, int32_t cls, uint32_t quiet_ms)
{
    if (cls < 0 || cls > 2)
        return 0;
    return with_record(table, name, int32_t(0), [&](engine_binding* b) -> int32_t {
        if (b->state != binding_bound)
            return 0;
        // Answers 1 only when the new value crosses the limit, in either direction. Going from 0
        // to BINDING_QUIET_ADVICE_MS answers 1, a further rise answers 0, and falling back to 0
        // answers 1 again.
        const bool before = binding_viewer_quiet_locked(b, cls);
        b->quiet_ms[cls] = quiet_ms;
        return before != binding_viewer_quiet_locked(b, cls) ? 1 : 0;
    });
}

uint32_t binding_quiet_ms(binding_table* table, const netxid* name)
{
    return with_record(table, name, uint32_t(0), [&](engine_binding* b) {
        // The class that has been quiet longest decides: 0, 300 and 1200 give 1200.
        return *std::max_element(std::begin(b->quiet_ms), std::end(b->quiet_ms));
    });
}

void binding_table_tick(binding_table* table)
{
    if (!table)
        return;
    const uint64_t now = nettime_mono_ms();
    binding_totals_event totals{};
    int32_t mode;
    {
        lock_guard hold(table->lock);
        if (!table->active)
            return;
        mode = table->mode;
    }
    nettable_each<engine_binding>(table->records, [&](engine_binding* b) {
        binding_stats_event e{};
        {
            lock_guard hold(table->lock);
            if (b->state != binding_bound)
                return true;
            // Connection time counts from the first tick that finds the record bound. If that tick
            // comes at 10000 it reports 0, and one at 12000 reports 2000.
            if (b->bound_ms == 0)
                b->bound_ms = now;
            e.local_kind = table->local_kind;
            e.addresses = b->addresses;
            e.out_audio_peer = b->out_audio.peer;
            e.out_audio_local = b->out_audio.local;
            e.out_audio_codec = b->out_audio.codec;
            e.in_audio_peer = b->in_audio.peer;
            e.in_audio_local = b->in_audio.local;
            e.in_audio_codec = b->in_audio.codec;
            e.out_video_peer = b->out_video.peer;
            e.out_video_local = b->out_video.local;
            e.out_video_codec = b->out_video.codec;
            e.in_video_peer = b->in_video.peer;
            e.in_video_local = b->in_video.local;
            e.in_video_codec = b->in_video.codec;
            e.connected_ms = now - b->bound_ms;
        }
        // Each period counts afresh: what arrives while the event is built
        // belongs to the next one.
        e.out_audio_bits = b->out_audio.bits.exchange(0);
        e.in_audio_bits = b->in_audio.bits.exchange(0);
        e.out_video_bits = b->out_video.bits.exchange(0);
        e.in_video_bits = b->in_video.bits.exchange(0);
        engine_post_event(engine_event_binding_statistics, &e, sizeof e);
        // Totals sum the outgoing direction only, and a bound record counts even if it sent
        // nothing.
        totals.out_audio_bits += e.out_audio_bits;
        totals.out_video_bits += e.out_video_bits;
        ++totals.bound_count;
        return true;
    });
    lock_guard hold(table->lock);
    // Zero marks the first tick after an activation, because binding_table_deactivate resets the
    // field; elapsed_ms is 0 on that tick.
    if (table->stats_start_ms == 0)
        table->stats_start_ms = now;
    totals.table_value = table->config.table_value;
    totals.audio_format = table->audio_format;
    totals.video_mode = table->video_mode;
    totals.elapsed_ms = now - table->stats_start_ms;
    if (mode == binding_mode_broadcast)
        engine_post_event(engine_event_total_statistics, &totals, sizeof totals);
}
