/*
 * Takes one binding from its first command or offer through the media set-up to its final event.
 * Both roles meet in engine_bind, which prepares the media and posts the offer or the answer; the
 * peer's reply then starts the consumers and marks the record bound. Every end scheduled here
 * first marks the record closing and then leaves the teardown to a scheduler task that owns a copy
 * of the descriptor. Handlers run on several threads, so the binding table's state decides who may
 * act, while the engine keeps pending end tasks and held final events in two maps, each under its
 * own lock.
 */
#include "engine_binding.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "deam_host.h"
#include "deam_service_control.h"
#include "delivery_codes.h"
#include "engine.h"
#include "engine_control.h"
#include "engine_local_media.h"
#include "engine_messages.h"
#include "engine_playback.h"
#include "engine_providers.h"
#include "net/bind_service.h"
#include "net/binding_names.h"
#include "platform/memory.h"
#include "runtime/nethandle.h"
#include "runtime/netpool.h"
#include "runtime/netsched.h"

namespace {

// Atomic because a test sets it while end tasks may be running on scheduler threads.
std::atomic<void (*)(const netxid*, engine_end_step)> end_hold{nullptr};

nethandle_table* descriptors() { return nethandle_table_at(ENGINE_DESCRIPTOR_SLOT); }

// The kind comes from the caller because it depends on this node's role: 1 when an answer arrives
// at the requester, 2 when an offer or a confirmation arrives at the acceptor.
engine_session_desc desc_of_table(const engine_channel_table* table, int32_t kind)
{
    engine_session_desc d{};
    engine_session_desc_build(&d, table);
    d.kind = kind;
    return d;
}

// Derives the mode from the form of the channel name alone, so it still works after the binding
// table has been let go; binding_end_task relies on that.
int32_t mode_of(const netxid* channel)
{
    if (engine_parse_p2p_binding_name(channel) != BINDING_NAME_NONE)
        return binding_mode_p2p;
    if (engine_parse_p2m_binding_name(channel) != BINDING_NAME_NONE)
        return binding_mode_broadcast;
    return binding_mode_none;
}

void post_link(const engine_address_set& set)
{
    const delivery_link_record record{set.address[engine_address_channel], set.address[engine_address_node],
                                      set.address[engine_address_sequence]};
    deam_post_command(delivery_cmd_link, &record, sizeof record);
}

// The key is the raw id with an explicit length, so a zero byte inside the id does not cut it
// short and make two channels share an entry.
std::string channel_key(const netxid* channel)
{
    return std::string(reinterpret_cast<const char*>(channel->raw), NETXID_SIZE);
}

struct end_task_context {
    engine_context* engine;
    uint64_t handle;      // the descriptor copy
};

// Maps the task's name to the final event. A name that is none of the three gives 0, and the end
// then holds no final event; engine_on_peer_broadcast_stopped ends a binding that way.
uint32_t final_event(const netxid* name)
{
    if (netxid_compare_str(name->raw, ENGINE_END_REFUSED) == 0)
        return engine_event_refused;
    if (netxid_compare_str(name->raw, ENGINE_END_FAILED) == 0)
        return engine_event_failed;
    if (netxid_compare_str(name->raw, ENGINE_END_CLOSED) == 0)
        return engine_event_closed;
    return 0;
}

// Runs the teardown on the scheduler: stops point-to-point media, stores the final event, then
// either asks the open streams to close or frees the record itself. It must never take the end
// lock, because a cancel holds that lock while it waits for this task.
int binding_end_task(const netxid*, uint64_t, const netxid* first, const netxid*, void** context)
{
    auto* engine = static_cast<engine_context*>(context[0]);
    // The second context word is the handle's number carried in a pointer, not an address; it must
    // go through the handle table.
    const uint64_t handle = reinterpret_cast<uint64_t>(context[1]);
    // Null when the copy was already released, as drop_end_task_locked does for a replaced task;
    // nothing is touched then.
    auto* copy = static_cast<engine_session_desc*>(nethandle_acquire(descriptors(), handle));
    if (!copy)
        return netresult_refused;
    const engine_session_desc d = *copy;
    const netxid* channel = &d.addresses.address[engine_address_channel];
    engine_end_hold(channel, engine_end_task_begins);
    // The binding's last stream may have closed before this task ran and
    // let the table go already: the binding was still point to point, and
    // its providers and consumers must stop, or the next binding finds the
    // channel's slots taken and fails to start.
    const int32_t mode = binding_table_mode(engine->bindings);
    // Example: the table is already gone (mode none) but the channel has a point-to-point name, so
    // p2p is true and the media stops. In broadcast mode it is false, and the providers and
    // consumers are not stopped as a whole here.
    const bool p2p = mode == binding_mode_p2p || (mode == binding_mode_none && mode_of(channel) == binding_mode_p2p);
    if (p2p) {
        profile_stop_all(engine->profiles);
        playback_stop_consumers(engine->playback, nullptr);
    }
    // The final event waits for the record's release: whoever frees the
    // record (here, or the last stream's close) posts it. Held before the
    // counts are read, so a stream closing meanwhile finds it.
    if (const uint32_t code = final_event(first)) {
        std::lock_guard<std::mutex> hold(engine->finals_lock);
        engine->held_finals[channel_key(channel)] = {code, d};
    }
    // The counts choose the path. With 2 outgoing and 0 incoming, only the detach runs; with 1 and
    // 1, both the detach and the unlink run; in both cases the record stays and the final event
    // remains held. Only 0 and 0 frees the record in this task.
    const uint32_t out = binding_outgoing_count(engine->bindings, channel);
    const uint32_t in = binding_incoming_count(engine->bindings, channel);
    if (out) {
        profile_detach_streams(engine->profiles, &d.addresses);
        if (in)
            binding_post_unlink(&d.addresses);
    } else if (in) {
        binding_post_unlink(&d.addresses);
    } else {
        binding_reset_if_match(engine->bindings, &d.addresses);
        engine_end_hold(channel, engine_end_record_freed);
        // The peer's next binding may have taken the freed record already:
        // the table stays for it.
        if (p2p)
            binding_table_release_idle(engine->bindings);
        // Posted after the reset, so that a listener which binds again on the final event finds
        // the record free.
        engine_post_held_final(engine, channel);
    }
    // Two releases on purpose: one balances the acquire above, the other gives up the reference
    // from nethandle_create, which the task owns once it runs.
    nethandle_release(descriptors(), handle);
    nethandle_release(descriptors(), handle);
    return netresult_no;
}

// Caller holds the end lock.
void drop_end_task_locked(engine_context* engine, const std::string& key)
{
    // Finding no entry is normal: the channel has had no end scheduled since its last drop. An
    // entry may also belong to a task that finished long ago, since the task does not remove its
    // own.
    auto previous = engine->end_tasks.find(key);
    if (previous == engine->end_tasks.end())
        return;
    // A task that has not run yet goes with its copy; one that ran has
    // released the copy itself (a second release changes nothing).
    netsched_task_cancel_named(&engine->scheduler, previous->second.first, 1);
    nethandle_release(descriptors(), previous->second.second);
    engine->end_tasks.erase(previous);
}

// May block until a running end task has finished. The caller must not hold the finals lock, which
// that task takes on its way.
void cancel_end_task(engine_context* engine, const netxid* channel)
{
    std::lock_guard<std::mutex> hold(engine->end_lock);
    drop_end_task_locked(engine, channel_key(channel));
}

// Schedules the binding's end task at once with a copy of the descriptor,
// replacing that binding's previous pending task (never another binding's).
int32_t schedule_end(engine_context* engine, const engine_session_desc* desc, const char* name)
{
    // The copy is made before the previous task is dropped, so when no handle can be had the
    // earlier end task stays in place and can still finish the binding.
    void* data = nullptr;
    const uint64_t handle = nethandle_create(descriptors(), sizeof *desc, nullptr, &data);
    if (!handle)
        return netresult_refused;
    std::memcpy(data, desc, sizeof *desc);
    const std::string key = channel_key(&desc->addresses.address[engine_address_channel]);
    std::lock_guard<std::mutex> hold(engine->end_lock);
    drop_end_task_locked(engine, key);
    netxid first{};
    if (name)
        netxid_from_str(&first, name);
    // From here the task owns the copy through the handle; only when the task cannot be added must
    // it be released here.
    netsched_callback spec{binding_end_task, engine, reinterpret_cast<void*>(handle)};
    const uint64_t id = netsched_task_add(&engine->scheduler, &first, nullptr, 0, &spec);
    if (!id) {
        nethandle_release(descriptors(), handle);
        return netresult_refused;
    }
    // The task may already have run by now. That does no harm, because it never reads this map;
    // the entry then stays until the next drop for this channel or the engine's stop.
    engine->end_tasks[key] = {id, handle};
    return netresult_ok;
}

// The descriptor with an empty peer connection completed from the record
// and kind 0 turned into the table's kind.
engine_session_desc completed(engine_context* engine, const engine_session_desc* desc)
{
    // Works on a copy, so the caller's descriptor keeps its gaps. engine_unbind_walker depends on
    // the kind being filled in here, as it passes 0.
    engine_session_desc d = *desc;
    netxid* endpoint = &d.addresses.address[engine_address_endpoint];
    if (netxid_is_empty(endpoint->raw))
        binding_get_peer_connection(engine->bindings, &d.addresses.address[engine_address_channel], endpoint);
    if (d.kind == 0)
        d.kind = binding_table_kind(engine->bindings);
    return d;
}

int32_t bind_consumers_and_complete(engine_context* engine, const engine_channel_table* table, int32_t kind)
{
    // The masks hold one bit per role: 1 for the requester, 2 for the acceptor. With send_mask 2,
    // a requester (kind 1) gets 2 & 1 = 0 and attaches no streams, while an acceptor gets 2 & 2
    // and does.
    const int32_t bit = kind == 1 ? 1 : 2;
    const engine_session_desc d = desc_of_table(table, kind);
    if (engine->config.receive_mask & bit) {
        int32_t r = engine_open_decoder_stream(engine->playback, nullptr);
        if (r < 0)
            return r;
        r = playback_start_consumers(engine->playback, nullptr);
        if (r < 0)
            return r;
    }
    if (engine->config.send_mask & bit)
        profile_attach_streams(engine->profiles, &d.addresses);
    // Comes after the consumers have started: if they fail, the function returns before this and
    // the record is not marked bound. The bound event is posted only when the record really took
    // the change, so any non-zero result leaves without it.
    const int32_t r = binding_set_bound(engine->bindings, d.text, &d.addresses);
    if (r != 0)
        return r;
    engine_post_event(engine_event_bound, &d, sizeof d);
    return netresult_ok;
}

// An answer or confirmation is taken only for a pending binding whose
// addresses match, before anything else happens.
bool pending_for(engine_context* engine, const engine_channel_table* table)
{
    // Keeps a late or repeated answer from preparing media again: once the record is bound or
    // closing, the state is no longer pending and the message is refused.
    const netxid* channel = &table->session.addresses.address[engine_address_channel];
    return binding_state(engine->bindings, channel) == binding_pending &&
           binding_matches(engine->bindings, &table->session.addresses);
}

// The same node offering again for the channel it holds over another peer
// connection has come back after it vanished: its stale binding ends here,
// as its end task would end it, so that the channel is free for it at once.
bool take_over_stale(engine_context* engine, const engine_address_set* set)
{
    engine_session_desc stale{};
    uint32_t out = 0, in = 0;
    if (binding_take_over(engine->bindings, set, &stale.addresses, &out, &in) != netresult_ok)
        return false;
    // The stale binding's end task may still be waiting to run. It would stop all providers and
    // consumers and look up the counts by channel, and so hit the new binding; it has to be gone
    // before the channel is assigned again.
    cancel_end_task(engine, &stale.addresses.address[engine_address_channel]);
    if (out)
        profile_detach_streams(engine->profiles, &stale.addresses);
    if (in)
        binding_post_unlink(&stale.addresses);
    // The take-over fills in only the addresses; the kind is read from the table, which still
    // serves this channel.
    stale.kind = binding_table_kind(engine->bindings);
    deam_post_command(p2p_bind_cmd_drop_code, &stale, sizeof stale);
    // An end that already ran and waited for the streams ends here with
    // its own final event; else the stale binding is reported closed.
    if (!engine_post_held_final(engine, &stale.addresses.address[engine_address_channel]))
        engine_post_event(engine_event_closed, &stale, sizeof stale);
    return true;
}

} // namespace

void engine_on_bind_command(engine_context* engine, const engine_session_desc* desc)
{
    int32_t r = netresult_ok;
    // The end of the peer's last binding may let the table go between the
    // activation and the bind (netresult_busy): activated again, it binds.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!binding_table_active(engine->bindings)) {
            r = engine_activate_bindings(engine, binding_mode_p2p, desc->kind, &desc->addresses, nullptr, nullptr);
            if (r < 0) {
                // A bind the table cannot take is reported, not dropped.
                engine_post_error(engine_event_start_failure, 0, 0, "Failed on start connection", nullptr);
                return;
            }
        }
        r = engine_bind(engine, desc);
        if (r != netresult_busy)
            break;
    }
    // Only negative results count as a failed start. For a closing binding engine_bind returns 1
    // and has already posted its own failed event, so no second report follows.
    if (r < 0) {
        // The result is ignored: the bind may have failed before it had a record to end, and then
        // there is nothing to undo.
        engine_unbind(engine, desc);
        engine_post_error(engine_event_start_failure, 0, 0, "Failed on start connection", nullptr);
    }
}

// Common to both roles. Kind 1 takes a record for the peer and prepares an offer; kind 2 expects
// the record and the stored offer left by engine_start_connection. A failed step returns at once
// without undoing earlier ones, so the callers here follow a negative result with engine_unbind.
int32_t engine_bind(engine_context* engine, const engine_session_desc* desc)
{
    if (!engine || !desc || (desc->kind != 1 && desc->kind != 2))
        return netresult_refused;
    const netxid* channel = &desc->addresses.address[engine_address_channel];
    if (binding_not_closing(engine->bindings, channel) == 0) {
        engine_post_event(engine_event_failed, desc, sizeof *desc);
        return netresult_no;
    }
    engine_session_desc out{};
    out.kind = desc->kind;
    out.addresses = desc->addresses;
    if (netxid_is_empty(out.addresses.address[engine_address_endpoint].raw))
        binding_get_peer_connection(engine->bindings, channel, &out.addresses.address[engine_address_endpoint]);
    int32_t r = engine_current_source_name(engine, desc->kind, out.text);
    if (r < 0)
        return r;
    if (desc->kind == 1) {
        r = binding_assign_peer(engine->bindings, &out.addresses);
        if (r < 0)
            return r;
        r = engine_prepare_media(engine, 1, &out.addresses, nullptr, 0);
        if (r < 0)
            return r;
    } else {
        // The offer taken out of the table belongs to this function, which frees it right after
        // the media preparation, before looking at the result, so that the error path does not
        // leak it.
        engine_channel_table* offer = binding_take_offer(engine->bindings, channel);
        if (!offer)
            return netresult_refused;
        r = engine_prepare_media(engine, 2, &out.addresses, offer, 1);
        engine_channel_free(reinterpret_cast<void**>(&offer));
        if (r < 0)
            return r;
        // Only the acceptor starts the provider slots at this point, once its media has been
        // prepared from the peer's offer.
        r = profile_start_slots(engine->profiles);
        if (r < 0)
            return r;
    }
    // The link record goes out before the offer or answer for the same addresses; keep this order.
    post_link(out.addresses);
    deam_post_command(desc->kind == 1 ? p2p_bind_cmd_offer_code : p2p_bind_cmd_answer_code, &out, sizeof out);
    return netresult_ok;
}

int32_t engine_unbind(engine_context* engine, const engine_session_desc* desc)
{
    if (!engine || !desc)
        return netresult_refused;
    const engine_session_desc d = completed(engine, desc);
    // Setting the closing state is the gate: when several threads end the same binding, only the
    // one that gets 0 goes on to post the drop and schedule the task; the others see a positive
    // result and leave.
    const int32_t r = binding_set_closing(engine->bindings, &d.addresses);
    if (r < 0)
        return netresult_refused;
    if (r > 0)
        return netresult_no;
    deam_post_command(p2p_bind_cmd_drop_code, &d, sizeof d);
    engine_post_event(engine_event_stopping, &d, sizeof d);
    return schedule_end(engine, &d, ENGINE_END_CLOSED);
}

int32_t engine_start_connection(engine_context* engine, const engine_channel_table* offer)
{
    const netxid* channel = &offer->session.addresses.address[engine_address_channel];
    const int32_t mode = mode_of(channel);
    // Checked before the table is touched, so an offer refused during an evaluation leaves no
    // state behind.
    if (engine->evaluating.load())
        return netresult_already;
    const engine_session_desc d = desc_of_table(offer, 2);
    // The old binding's record is still in its teardown, so the peer is told of the refusal at
    // once instead of being left to wait for an answer.
    if (binding_not_closing(engine->bindings, channel) == 0) {
        deam_post_command(p2p_bind_cmd_refuse_code, &d, sizeof d);
        return netresult_no;
    }
    int32_t r = engine_activate_bindings(engine, mode, 2, &d.addresses, nullptr, nullptr);
    if (r < 0)
        return r;
    r = binding_assign_peer(engine->bindings, &d.addresses);
    // Assigned a second time only if the take-over freed a stale binding of the same node. If
    // another node holds the channel, the first result stands.
    if (r == netresult_already && take_over_stale(engine, &d.addresses))
        r = binding_assign_peer(engine->bindings, &d.addresses);
    // The table is left active in this case and the next, because it is serving a binding that
    // this offer did not make. The failures further down do let it go.
    if (r == netresult_already)
        return r;
    if (r == netresult_exists)
        return netresult_no;
    if (r < 0) {
        binding_table_deactivate(engine->bindings);
        return r;
    }
    if (binding_store_offer(engine->bindings, channel, offer) != netresult_ok) {
        binding_table_deactivate(engine->bindings);
        return netresult_refused;
    }
    // Without this setting the offer stays stored and only the accepted event goes out; the
    // application's own bind command of kind 2 then reaches engine_bind.
    if (engine->config.accept_at_once) {
        r = engine_bind(engine, &d);
        if (r < 0) {
            engine_unbind(engine, &d);
            engine_post_error(engine_event_start_failure, 0, 0, "Failed on start connection", nullptr);
            if (r != netresult_already)
                binding_table_deactivate(engine->bindings);
            return r;
        }
    }
    engine_post_event(engine_event_accepted, &d, sizeof d);
    return netresult_ok;
}

// Prepares the media a second time, now with the peer's answer, before the consumers start;
// engine_bind had prepared it with no peer table at all.
int32_t engine_on_bind_answer(engine_context* engine, const engine_channel_table* answer)
{
    if (!pending_for(engine, answer))
        return netresult_refused;
    const int32_t r = engine_prepare_media(engine, 1, &answer->session.addresses, answer, 2);
    if (r < 0)
        return r;
    return bind_consumers_and_complete(engine, answer, 1);
}

// No media preparation here: the acceptor did it in engine_bind from the stored offer, so the
// confirmation only has to start the consumers and bind the record.
int32_t engine_on_bind_confirm(engine_context* engine, const engine_channel_table* confirm)
{
    if (!pending_for(engine, confirm))
        return netresult_refused;
    return bind_consumers_and_complete(engine, confirm, 2);
}

int32_t engine_on_peer_end(engine_context* engine, const engine_session_desc* desc, uint32_t code)
{
    if (!binding_matches(engine->bindings, &desc->addresses))
        return netresult_not_found;
    // A repeated end, such as a drop following a refusal, finds the record already closing and
    // returns 0 without a second stopping event or task.
    if (binding_set_closing(engine->bindings, &desc->addresses) != netresult_ok)
        return netresult_ok;
    engine_post_event(engine_event_stopping, desc, sizeof *desc);
    // The name travels with the task and final_event turns it back into an event. A refusal ends
    // in the refused event, a failure in the failed event, and any other code in the closed event.
    const char* name = code == engine_control_bind_refused ? ENGINE_END_REFUSED
                       : code == engine_control_bind_failed ? ENGINE_END_FAILED
                                                            : ENGINE_END_CLOSED;
    // Unlike engine_unbind, no drop command is posted, since the peer is the side that ended the
    // binding.
    return schedule_end(engine, desc, name);
}

int32_t engine_on_rate_advice(engine_context* engine, const engine_channel_table* advice)
{
    const netxid* channel = &advice->session.addresses.address[engine_address_channel];
    if (!binding_has_peer_connection(engine->bindings, channel,
                                     advice->session.addresses.address[engine_address_endpoint].raw))
        return netresult_not_found;
    int32_t result = netresult_no;
    for (uint64_t i = 0; i < advice->count; ++i) {
        const engine_channel_desc& c = advice->channels[i];
        const int64_t num = engine_property_get(&c.properties, property_key_rate_num);
        const int64_t den = engine_property_get(&c.properties, property_key_rate_den);
        if (num == PROPERTY_UNSET || den == PROPERTY_UNSET)
            continue;
        // The cast keeps the low 32 bits, so the range check has to follow it: 4294967296 becomes
        // 0 and is skipped, while 30 over 1 passes unchanged.
        const uint32_t n = static_cast<uint32_t>(num), d = static_cast<uint32_t>(den);
        if (n == 0 || d == 0 || n == 0xFFFFFFFFu || d == 0xFFFFFFFFu)
            continue;
        if (binding_table_mode(engine->bindings) != binding_mode_p2p)
            continue;
        // Each qualifying channel overwrites the result: if the first cap fails and the second
        // succeeds, the caller sees only the success.
        result = profile_set_framerate_cap(engine->profiles, &c.stream, n, d);
    }
    return result;
}

int32_t engine_on_peer_broadcast_stopped(engine_context* engine, const engine_session_desc* desc)
{
    int32_t r = netresult_ok;
    if (binding_table_mode(engine->bindings) == binding_mode_p2p &&
        binding_set_closing(engine->bindings, &desc->addresses) == netresult_ok) {
        engine_post_event(engine_event_stopping, desc, sizeof *desc);
        // With no name, the end task holds no final event. The application gets the event posted
        // below instead, which goes out in every mode and even when the task could not be
        // scheduled.
        r = schedule_end(engine, desc, nullptr);
    }
    engine_post_event(engine_event_peer_broadcast_stopped, desc, sizeof *desc);
    return r;
}

// Rebuilds a descriptor from the record, since the walk supplies only the channel. The result of
// engine_unbind is dropped so that one binding that cannot be ended does not stop the walk.
int engine_unbind_walker(const netxid* channel, const netxid*, void* context)
{
    auto* engine = static_cast<engine_context*>(context);
    engine_session_desc d{};
    d.kind = 0;
    d.addresses.address[engine_address_channel] = *channel;
    binding_get_remote_node(engine->bindings, channel, &d.addresses.address[engine_address_node]);
    binding_get_peer_connection(engine->bindings, channel, &d.addresses.address[engine_address_endpoint]);
    binding_get_sequence_id(engine->bindings, channel, &d.addresses.address[engine_address_sequence]);
    engine_unbind(engine, &d);
    return 0;
}

bool engine_post_held_final(engine_context* engine, const netxid* channel)
{
    // Entries are moved out under the lock and posted after it is released, so no event is posted
    // with the lock held. Erasing them in the same step lets only one of two racing callers post a
    // given final event.
    std::vector<std::pair<uint32_t, engine_session_desc>> held;
    {
        std::lock_guard<std::mutex> hold(engine->finals_lock);
        for (auto it = engine->held_finals.begin(); it != engine->held_finals.end();) {
            if (channel && it->first != channel_key(channel)) {
                ++it;
                continue;
            }
            held.push_back(it->second);
            it = engine->held_finals.erase(it);
        }
    }
    for (const auto& [code, desc] : held)
        engine_post_event(code, &desc, sizeof desc);
    // What the binding made is freed by now (its streams, frame records and
    // what was queued for a viewer that stopped answering), mostly by
    // threads that came and went with it: given back to the system once the
    // end is told, off this thread, so that neither the end's event nor the
    // next binding waits for the allocator.
    if (!held.empty())
        netplatform_memory_trim_later();
    return !held.empty();
}

void engine_set_end_hold_for_test(void (*hold)(const netxid* channel, engine_end_step step))
{
    end_hold.store(hold);
}

void engine_end_hold(const netxid* channel, engine_end_step step)
{
    // Loaded once into a local: a test clearing the hold between the check and the call cannot
    // turn it into a call through null.
    if (void (*hold)(const netxid*, engine_end_step) = end_hold.load())
        hold(channel, step);
}

// Covers the tasks present at the call; a later schedule_end can add new ones, so whatever starts
// ends has to be quiet first. Final events still held are neither posted nor removed here.
void engine_cancel_end_tasks(engine_context* engine)
{
    std::lock_guard<std::mutex> hold(engine->end_lock);
    for (auto& [key, task] : engine->end_tasks) {
        netsched_task_cancel_named(&engine->scheduler, task.first, 1);
        nethandle_release(descriptors(), task.second);
    }
    engine->end_tasks.clear();
}

// Halts the media only: binding records, end tasks and held final events stay as they are.
void engine_stop_media(engine_context* engine)
{
    profile_halt(engine->profiles);
    playback_halt(engine->playback);
}
