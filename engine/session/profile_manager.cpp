/*
 * Keeps the pipelines of the capture and playback sides in nested tables, slots by name and
 * entries by stream name, and controls how they end. A manager is created with its source
 * registries and slot table, and each entry holds one atomic provider or consumer handle.
 * Destroying an entry takes that handle out and hands it to profile_release_pipeline, which stops
 * the pipeline and waits until it has vanished. Further references to one pipeline are counted in
 * a process-wide map, so that only the last release waits. Stop tasks use their manager, so they
 * must have drained before it is torn down.
 */
#include "profile_manager.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "deam_host.h"
#include "deam_service_control.h"
#include "delivery_codes.h"
#include "engine_messages.h"
#include "mmfw_consumer.h"
#include "mmfw_provider.h"
#include "runtime/nethandle.h"
#include "runtime/netsignal.h"

namespace {

// Construct callback of the slot table. The context is the descriptor for the nested entry table,
// and the optional argument is a profile_slot to take flags and properties from.
int slot_construct(nettable*, nettable_item* item, void* argument, void* context)
{
    auto* desc = static_cast<const nettable_desc*>(context);
    auto* slot = reinterpret_cast<profile_slot*>(item);
    slot->entries = nettable_create(desc);
    if (!slot->entries)
        return -1;
    // Defaults come first, so a slot built without an argument still has flags 0 and initialised
    // properties.
    slot->combined_flags = 0;
    engine_property_slots_init(&slot->properties);
    if (argument) {
        // The argument's entries pointer is left out on purpose: the slot keeps the table created
        // above.
        auto* from = static_cast<const profile_slot*>(argument);
        slot->combined_flags = from->combined_flags;
        slot->properties = from->properties;
    }
    return 0;
}

// The argument is an item of the same layout (the context is the entry
// table's own descriptor); only the user part is copied.
int entry_construct(nettable*, nettable_item* item, void* argument, void* context)
{
    // An entry has no defaults to fall back on, so an insert without a template fails.
    if (!argument)
        return -1;
    // The same callback serves profile and playback entries, so the size comes from the descriptor
    // and not from a type. It includes the nettable_item header.
    const uint64_t size = static_cast<const nettable_desc*>(context)->item_size;
    // The header holds the table's own data for this item. Overwriting it with the template's
    // blank header would damage the table.
    auto* to = reinterpret_cast<uint8_t*>(item) + sizeof(nettable_item);
    auto* from = static_cast<const uint8_t*>(argument) + sizeof(nettable_item);
    std::memcpy(to, from, size - sizeof(nettable_item));
    return 0;
}

// The slot tables keep the entry tables' descriptor alive for their
// construct callback: one per table, freed with it.
struct slot_table_extra {
    // Must stay the first member: slot_table_destroy casts this member's address back to the whole
    // struct.
    nettable_desc entries;
};

// Finds the slot by name, else falls back to the first live one. In a combined manager, a request
// for the audio or the video slot thus reaches the combined slot. The result carries a reader
// reference that the caller has to give back.
template <typename Slot>
Slot* slot_named_or_first(nettable* slots, const char* name)
{
    if (!slots)
        return nullptr;
    netxid key{};
    netxid_from_str(&key, name);
    if (nettable_item* it = nettable_find_live(slots, key.raw))
        return reinterpret_cast<Slot*>(it);
    return reinterpret_cast<Slot*>(nettable_first(slots));
}

// Adds up the entry counts slot by slot: two audio streams and one video stream give 3. A missing
// table counts as 0.
uint32_t live_entries(nettable* slots)
{
    uint32_t n = 0;
    if (!slots)
        return 0;
    nettable_each<profile_slot>(slots, [&](profile_slot* slot) {
        n += nettable_count(slot->entries);
        return true;
    });
    return n;
}

// Posts the command once for each slot, so a manager without slots posts nothing and still returns
// ok.
int32_t post_per_slot(profile_manager* manager, const engine_address_set* set, uint32_t code)
{
    if (!manager || !set || !manager->slots)
        return netresult_ok;
    nettable_each(manager->slots, [&](nettable_item* it) {
        // Each slot works on its own copy, in which only the sequence address is replaced by the
        // slot's name. The caller's set stays as it was.
        engine_address_set out = *set;
        out.address[engine_address_sequence] = it->key;
        deam_post_command(code, &out, sizeof out);
        return true;
    });
    return netresult_ok;
}

// Creates a registry and selects its source in one step. If the selection fails, the registry is
// closed again, which clears the pointer, so the caller gets either a usable registry or null.
mmfw_source_registry* open_registry(int32_t option, int32_t direction, int32_t media, int32_t kinds,
                                    mmfw_source_change_fn change, void* context, const netxid* selection)
{
    mmfw_source_filter filter{};
    filter.option = option;
    filter.direction = direction;
    filter.media = media;
    // Only the low four bits act as source kinds: 0x13 becomes 0x3.
    filter.kind = kinds & 0xF;
    filter.change = change;
    filter.context[0] = reinterpret_cast<uint64_t>(context);
    mmfw_source_registry* registry = mmfw_source_registry_create(&filter);
    if (registry && mmfw_source_registry_select(registry, selection) != 0)
        profile_registry_close(&registry);
    return registry;
}

} // namespace

nettable* profile_slot_table_create(const netxid* scheduler, uint64_t entry_size, nettable_destroy_fn entry_destroy,
                                    const netxid* pool)
{
    // On the heap because the construct callbacks read it long after this function has returned.
    auto* extra = new (std::nothrow) slot_table_extra();
    if (!extra)
        return nullptr;
    extra->entries.item_size = entry_size;
    extra->entries.key_kind = nettable_key_name;
    extra->entries.construct = entry_construct;
    extra->entries.destroy = entry_destroy;
    extra->entries.scheduler_name = *scheduler;
    extra->entries.flags = NETTABLE_TREE_INDEX;
    // Points at itself: entry_construct gets this context and reads item_size from it.
    extra->entries.context = &extra->entries;
    (void)pool; // entries are small; they come from the heap like the slots
    nettable_desc desc{};
    desc.item_size = sizeof(profile_slot);
    desc.key_kind = nettable_key_name;
    desc.construct = slot_construct;
    desc.destroy = nettable_destroy_nested_table;
    desc.scheduler_name = *scheduler;
    desc.flags = NETTABLE_TREE_INDEX;
    // Does two jobs: slot_construct builds each entry table from it, and slot_table_destroy finds
    // the allocation to free through it.
    desc.context = &extra->entries;
    nettable* slots = nettable_create(&desc);
    // No table has taken the descriptor over at this point, so it is freed here.
    if (!slots) {
        delete extra;
        return nullptr;
    }
    // The descriptor lives as long as the table: the table's copy of desc
    // keeps its address as context, and the destroy below frees it.
    return slots;
}

namespace {
void slot_table_destroy(nettable** slots)
{
    if (!*slots)
        return;
    // Read before the destroy call, since the table that holds the pointer is gone afterwards.
    auto* extra = static_cast<nettable_desc*>((*slots)->desc.context);
    nettable_destroy(slots);
    // Deleted last, because the nested entry tables carry its address as their context while they
    // are being destroyed.
    delete reinterpret_cast<slot_table_extra*>(extra);
}
} // namespace

int32_t profile_slot_insert(nettable* slots, const char* name, int32_t combined_flags,
                            const engine_property_slots* properties)
{
    netxid key{};
    netxid_from_str(&key, name);
    // A temporary template: slot_construct takes the flags and properties from it and ignores the
    // rest.
    profile_slot from{};
    from.combined_flags = combined_flags;
    if (properties)
        from.properties = *properties;
    else
        engine_property_slots_init(&from.properties);
    nettable_item* item = nullptr;
    const netresult_e r = nettable_insert(slots, &key, nullptr, &from, &item, 0);
    // A slot that exists already counts as success, so inserting the same name twice is no error.
    return r == netresult_ok || r == netresult_exists ? netresult_ok : netresult_refused;
}

namespace {

// References that further entries of a combined slot hold on the pipeline
// the slot's first entry holds, by handle.
std::mutex shares_lock;
// Counts only the extra holders. Three entries on one pipeline give a count of 2, and a pipeline
// with a single holder has no element here.
std::unordered_map<uint64_t, uint32_t> shares;

} // namespace

void profile_share_pipeline(uint64_t handle)
{
    // The reference is taken before it is counted. If the handle has gone meanwhile, nothing is
    // counted and a later release is not misled.
    if (!handle || !nethandle_acquire(mmfw_pipeline_table(), handle))
        return;
    std::lock_guard<std::mutex> hold(shares_lock);
    ++shares[handle];
}

void profile_registry_close(mmfw_source_registry** registry)
{
    if (!registry || !*registry)
        return;
    // The handles are listed first, as the registry can no longer be asked once it is destroyed.
    const std::vector<uint64_t> sources = mmfw_source_registry_list(*registry);
    mmfw_source_registry_destroy(registry);
    // A released source is destroyed by the handle table's scheduler later
    // on: wait for it, or a stop that ends before it leaves it behind.
    for (uint64_t h : sources)
        nethandle_wait_gone(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), h);
}

// Read anew for each waiting period, so a change takes effect from the next period on.
std::atomic<uint32_t> profile_stop_patience_ms{20000};
std::atomic<uint64_t> profile_long_stops{0};

// The caller hands over its reference and must not use the handle afterwards. The call can block
// for as long as the pipeline needs to end.
void profile_release_pipeline(uint64_t handle, int consumer)
{
    if (!handle)
        return;
    // Stopped while the caller's reference still keeps the handle alive.
    if (consumer)
        mmfw_consumer_stop(handle);
    else
        mmfw_provider_stop(handle);
    bool shared = false;
    {
        // The lock covers the bookkeeping only. Held through the wait below, it would block every
        // other release and share.
        std::lock_guard<std::mutex> hold(shares_lock);
        auto it = shares.find(handle);
        if (it != shares.end()) {
            shared = true;
            // With a count of 2, the first release leaves 1 and the second erases the element. The
            // third finds nothing and is the one that waits.
            if (--it->second == 0)
                shares.erase(it);
        }
    }
    nethandle_release(mmfw_pipeline_table(), handle);
    // Another entry still holds the pipeline: only the last release waits.
    if (shared)
        return;
    // Gone means its pipeline and threads are gone too (many seconds on a
    // loaded machine). The waiting thread may hold references on other
    // pipelines, so it looks at this one alone. No give-up: the caller goes
    // on to free what the pipeline may still use (its source registry, and
    // at the engine's stop the media framework itself).
    auto patience_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(profile_stop_patience_ms.load());
    // Ends only when the last reference is gone, so a caller that still holds another reference on
    // this handle would never return.
    while (nethandle_exists(mmfw_pipeline_table(), handle)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Only records the delay and starts a new period: at 20 s of patience, a wait of 45 s adds
        // 2 to profile_long_stops.
        if (std::chrono::steady_clock::now() >= patience_end) {
            profile_long_stops.fetch_add(1);
            patience_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(profile_stop_patience_ms.load());
        }
    }
}

void profile_stops_schedule(profile_stop_count* count, const netxid* scheduler, netsched_fn task, void* manager,
                            const profile_stop_list& list)
{
    for (const auto& [slot, stream] : list) {
        netsched_callback spec{task, manager, nullptr};
        // Counted before the task is added, since it may run and finish before netsched_task_add
        // returns. Its decrement would then take the unsigned count below 0, to 4294967295.
        count->running.fetch_add(1);
        // A result of 0 means that no task was added. None will call profile_stop_finished, so the
        // count is taken back here or the drain would never end.
        if (netsched_task_add(scheduler, &slot, &stream, 0, &spec) == 0)
            count->running.fetch_sub(1);
    }
}

void profile_stop_finished(profile_stop_count* count) { count->running.fetch_sub(1); }

// Must not be called from a counted task: it would wait for its own end.
void profile_stops_drain(profile_stop_count* count)
{
    while (count->running.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

namespace {

void profile_entry_destroy(nettable*, nettable_item* item, void*)
{
    // The exchange leaves 0 behind, so if a stop task has taken the handle already, this releases
    // nothing and no reference is given back twice.
    profile_release_pipeline(reinterpret_cast<profile_entry*>(item)->provider.exchange(0), 0);
}

void playback_entry_destroy(nettable*, nettable_item* item, void*)
{
    // Same hand-over as for profile entries. The 1 selects the consumer's stop call.
    profile_release_pipeline(reinterpret_cast<playback_entry*>(item)->consumer.exchange(0), 1);
}
} // namespace

profile_manager* profile_manager_create(const profile_manager_config* config)
{
    if (!config)
        return nullptr;
    // The parentheses zero the members, so a creation that fails early can go through
    // profile_manager_destroy with null registries and a null table.
    auto* manager = new (std::nothrow) profile_manager();
    if (!manager)
        return nullptr;
    manager->config = *config;
    manager->slots =
        profile_slot_table_create(&config->scheduler, sizeof(profile_entry), profile_entry_destroy, &config->pool);
    bool ok = manager->slots != nullptr;
    // With a send mask of 0 the manager is still valid, but has an empty slot table and no
    // registries.
    if (ok && config->send_mask != 0) {
        if (config->audio.kinds != 0) {
            manager->audio_registry = open_registry(1, 1, 1, config->audio.kinds, profile_on_source_change, manager,
                                                    &config->audio.source);
            ok = manager->audio_registry != nullptr;
        }
        if (ok && config->video.kinds != 0) {
            manager->video_registry = open_registry(1, 1, 2, config->video.kinds, profile_on_source_change, manager,
                                                    &config->video.source);
            ok = manager->video_registry != nullptr;
        }
        // A combined manager gets its one slot whatever kinds are configured. Otherwise only a
        // medium with capture kinds gets a slot: audio alone yields just "profile.audio.slot".
        if (ok && config->combined)
            ok = profile_slot_insert(manager->slots, PROFILE_COMBINED_SLOT, 0, nullptr) == netresult_ok;
        else if (ok) {
            if (config->audio.kinds != 0)
                ok = profile_slot_insert(manager->slots, PROFILE_AUDIO_SLOT, 0, nullptr) == netresult_ok;
            if (ok && config->video.kinds != 0)
                ok = profile_slot_insert(manager->slots, PROFILE_VIDEO_SLOT, 0, nullptr) == netresult_ok;
        }
    }
    // Destroying also clears the local pointer, so the return below gives null.
    if (!ok)
        profile_manager_destroy(&manager);
    return manager;
}

void profile_manager_destroy(profile_manager** slot)
{
    if (!slot || !*slot)
        return;
    profile_manager* manager = *slot;
    // Comes first because the tasks were given this manager as their context and may still be
    // using its tables.
    profile_stops_drain(&manager->stops);
    profile_registry_close(&manager->audio_test_registry);
    profile_registry_close(&manager->video_test_registry);
    profile_registry_close(&manager->audio_registry);
    profile_registry_close(&manager->video_registry);
    // Runs the entry destroy callback for each remaining entry, so this too can block until their
    // pipelines are gone.
    slot_table_destroy(&manager->slots);
    delete manager;
    *slot = nullptr;
}

profile_slot* profile_slot_audio(profile_manager* manager)
{
    return manager ? slot_named_or_first<profile_slot>(manager->slots, PROFILE_AUDIO_SLOT) : nullptr;
}

profile_slot* profile_slot_video(profile_manager* manager)
{
    return manager ? slot_named_or_first<profile_slot>(manager->slots, PROFILE_VIDEO_SLOT) : nullptr;
}

profile_slot* profile_slot_first(profile_manager* manager)
{
    // The table is checked for null here, which slot_named_or_first does for the two look-ups
    // above.
    return manager && manager->slots ? reinterpret_cast<profile_slot*>(nettable_first(manager->slots)) : nullptr;
}

int32_t profile_add_entry(profile_manager* manager, const netxid* binding, const netxid* codec_stream,
                          const engine_channel_desc* channel)
{
    if (!manager || !channel || !manager->slots)
        return netresult_refused;
    // The look-up takes a reader reference, which keeps the slot while its entry table is used. It
    // is given back at the end, also when the allocation or the insert fails.
    auto* slot = reinterpret_cast<profile_slot*>(nettable_find_live(manager->slots, channel->slot.raw));
    if (!slot)
        return netresult_refused;
    // A template only: entry_construct copies all that follows the header, so it can be deleted
    // right after the insert. Names not supplied stay zero.
    auto* from = new (std::nothrow) profile_entry();
    int32_t r = netresult_refused;
    if (from) {
        from->channel = *channel;
        if (codec_stream)
            from->codec_stream = *codec_stream;
        if (binding)
            from->binding = *binding;
        from->flags = static_cast<int32_t>(engine_media_flags_to_mmfw(channel->kind));
        {
            // Commands and controls may change the capture value at any time, so it is read under
            // the manager's lock.
            std::lock_guard<std::mutex> hold(manager->lock);
            from->capture_value = manager->config.capture_value;
        }
        nettable_item* item = nullptr;
        // The stream name is the key and the slot name the second key. A stream that has an entry
        // already is reported as success.
        const netresult_e ins = nettable_insert(slot->entries, &channel->stream, &slot->hdr.key, from, &item, 0);
        r = ins == netresult_ok || ins == netresult_exists ? netresult_ok : netresult_refused;
        delete from;
    }
    nettable_release_reader(manager->slots);
    return r;
}

uint32_t profile_entry_count(profile_manager* manager) { return manager ? live_entries(manager->slots) : 0; }

int32_t profile_attach_streams(profile_manager* manager, const engine_address_set* set)
{
    return post_per_slot(manager, set, delivery_cmd_attach);
}

int32_t profile_detach_streams(profile_manager* manager, const engine_address_set* set)
{
    return post_per_slot(manager, set, delivery_cmd_detach);
}

int profile_on_source_change(mmfw_source_registry* registry, int added, const netxid* id, const mmfw_text_block* name,
                             uint64_t*)
{
    profile_source_event e{};
    // The audio bit is tested first, so a registry for both media (3) reports 0. A null registry
    // gives -1.
    e.media = registry && (registry->media & 1) ? 0 : registry && (registry->media & 2) ? 1 : -1;
    e.removed = added == 0 ? 1 : 0;
    if (id)
        e.id = *id;
    if (name) {
        e.encoding = static_cast<int32_t>(name->value);
        // The length counts bytes and is capped at the 1024 the event can hold: a name of 1500
        // bytes is cut to its first 1024.
        e.length = std::min<uint64_t>(name->length, sizeof e.name);
        std::memcpy(e.name, name->text, e.length);
    }
    // The event is posted at full size whatever the name's length, so a reader must go by the
    // length field.
    engine_post_event(engine_event_sources_changed, &e, sizeof e);
    return 0;
}

playback_manager* playback_manager_create(const playback_manager_config* config)
{
    if (!config)
        return nullptr;
    auto* manager = new (std::nothrow) playback_manager();
    if (!manager)
        return nullptr;
    manager->config = *config;
    manager->features = 15;
    manager->slots =
        profile_slot_table_create(&config->scheduler, sizeof(playback_entry), playback_entry_destroy, &config->pool);
    bool ok = manager->slots != nullptr;
    // Unlike the profile manager, no slot is inserted here: the table starts empty even when
    // receiving is on.
    if (ok && config->receive_mask != 0) {
        if (config->audio.kinds != 0) {
            // Playback registries get no change callback, so device changes are not posted from
            // here as capture changes are.
            manager->audio_registry =
                open_registry(0, 2, 1, config->audio.kinds, nullptr, nullptr, &config->audio.device);
            ok = manager->audio_registry != nullptr;
        }
        if (ok && config->video.kinds != 0) {
            manager->video_registry =
                open_registry(0, 2, 2, config->video.kinds, nullptr, nullptr, &config->video.device);
            ok = manager->video_registry != nullptr;
        }
    }
    if (!ok)
        playback_manager_destroy(&manager);
    return manager;
}

void playback_manager_destroy(playback_manager** slot)
{
    if (!slot || !*slot)
        return;
    playback_manager* manager = *slot;
    // The stop tasks must end first, for the same reason as in profile_manager_destroy.
    profile_stops_drain(&manager->stops);
    profile_registry_close(&manager->audio_registry);
    profile_registry_close(&manager->video_registry);
    slot_table_destroy(&manager->slots);
    delete manager;
    *slot = nullptr;
}

profile_slot* playback_slot_video(playback_manager* manager)
{
    // Through the fallback the result may be a slot of another name, so the caller cannot take it
    // to hold video only.
    return manager ? slot_named_or_first<profile_slot>(manager->slots, PROFILE_VIDEO_SLOT) : nullptr;
}

uint32_t playback_entry_count(playback_manager* manager) { return manager ? live_entries(manager->slots) : 0; }

// Each medium bit is converted on its own and the results are merged. Input bits that belong to no
// medium or index, such as 0x10, are dropped.
uint32_t engine_media_flags_to_mmfw(uint32_t flags)
{
    uint32_t out = 0;
    if (flags & 0x1) {
        const uint32_t index = (flags >> 8) & 0xFF;
        // Indices 0 to 5 move up by one: 0x411 becomes 0x501. A higher index keeps the audio bit
        // but leaves the codec field 0, so 0x611 becomes 0x1.
        out |= 0x1 | (index <= 5 ? (index + 1) << 8 : 0);
    }
    if (flags & 0x2) {
        const uint32_t index = (flags >> 16) & 0xFF;
        // The last three do not follow the plus-one rule: 5, 6 and 7 map to 7, 8 and 6. So 0x70012
        // becomes 0x60002.
        static const uint32_t video[8] = {1, 2, 3, 4, 5, 7, 8, 6};
        out |= 0x2 | (index < 8 ? video[index] << 16 : 0);
    }
    if (flags & 0x4) {
        // The shift leaves just the top eight bits, so no mask is needed. Container 2 in
        // 0x02000004 becomes 0x03000004, and an index above 3 leaves only 0x4.
        const uint32_t index = flags >> 24;
        out |= index <= 3 ? (index + 1) << 24 | 0x4 : 0x4;
    }
    return out;
}
