/*
 * Builds, guards and frees the one settings record behind the global pointer. Creation fills the
 * record while no other thread can see it and then publishes it with a compare-and-exchange;
 * destruction takes the pointer back before it frees anything. In between, the accessors work on
 * the record pointer they are given and hold its lock just long enough to copy a value, swap
 * pointers or clone a list. Destruction does not take that lock, so every user of the record must
 * have finished before it is called.
 */
#include "local_media_settings.h"

#include <cstring>
#include <new>

#include "deam_services_config.h"
#include "engine_messages.h"
#include "net/binding_records.h"
#include "runtime/netmem.h"
#include "runtime/netresult.h"

std::atomic<local_media_settings*> local_media_settings_current{nullptr};

namespace {

// Size 0 is what marks a slot as empty for the load, so it has to be reset together with the
// buffer.
void free_stored(local_media_stored* s)
{
    netmem_free(&s->buffer);
    s->size = 0;
}

void give_back(engine_channel_list** list)
{
    engine_channel_free(reinterpret_cast<void**>(list));
    *list = nullptr;
}

engine_channel_list* clone_of(local_media_settings* settings, engine_channel_list* local_media_settings::*which)
{
    if (!settings)
        return nullptr;
    // The clone is made under the lock so that a concurrent set_lists cannot swap the list out and
    // free it halfway through the copy.
    std::lock_guard<std::mutex> hold(settings->lock);
    return engine_channel_list_clone(settings->*which);
}

} // namespace

int32_t local_media_settings_create(const deam_services_config* record)
{
    if (!record)
        return netresult_bad_argument;
    // This check only avoids a needless allocation. Two threads can both pass it, and the
    // compare-and-exchange below decides between them.
    if (local_media_settings_current.load())
        return netresult_exists;
    void* block = netmem_alloc(sizeof(local_media_settings));
    if (!block)
        return netresult_failed;
    // The block is raw memory, so the mutex needs a real construction. The empty braces also zero
    // the plain fields, which leaves both lists null, all slots empty and the formats at zero.
    auto* s = new (block) local_media_settings{};
    netxid_from_str(&s->name, ENGINE_MEDIA_SIGNAL);
    // The values are copied by position, so their order must match local_media_quality_e.
    const int32_t values[local_media_quality_count] = {
        record->audio.audio_class, record->video.video_class, record->bitrate_policy,   record->second_mode_flag,
        record->p2p_channels,      record->p2p_profile,       record->broadcast_channels, record->broadcast_profile,
    };
    std::memcpy(s->quality, values, sizeof values);
    // Read as unsigned, -1 becomes 4294967295 and fails the test, so a refused broadcast profile
    // keeps the zero audio format.
    if (static_cast<uint32_t>(record->broadcast_profile) <= 2)
        s->audio_format = netaudio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    // This reads the broadcast profile back from the quality values, so it must come after the
    // copy above.
    local_media_settings_init(s, &s->broadcast_mode);
    local_media_settings* expected = nullptr;
    // On failure another thread has published its record first; this one was never visible and can
    // be taken down without the lock.
    if (!local_media_settings_current.compare_exchange_strong(expected, s)) {
        s->~local_media_settings();
        netmem_free(&block);
        return netresult_exists;
    }
    return netresult_ok;
}

// Takes no lock: creation calls it on a record that is not yet published, with the record's own
// field as out.
void local_media_settings_init(const local_media_settings* settings, netvideo_mode* out)
{
    static const netvideo_mode modes[] = {{3840, 2160, 60, 1}, {768, 432, 30, 1}, {1280, 720, 30, 1}};
    if (!settings || !out)
        return;
    const uint32_t profile = static_cast<uint32_t>(settings->quality[local_media_broadcast_profile]);
    if (profile < 3)
        *out = modes[profile];
}

int32_t local_media_settings_store(local_media_settings* settings, unsigned slot, const void* data, uint64_t size)
{
    if (!settings || slot >= local_media_slot_count || (size && !data))
        return netresult_bad_argument;
    // The copy is made before the lock is taken, so that allocating does not hold up other
    // threads. Size 0 is valid without data and simply empties the slot.
    void* copy = size ? netmem_alloc(size) : nullptr;
    if (copy)
        std::memcpy(copy, data, size);
    std::lock_guard<std::mutex> hold(settings->lock);
    local_media_stored& s = settings->stored[slot];
    free_stored(&s);
    // The old value is already gone here, so after a failed allocation a later load reports the
    // slot as empty instead of returning a stale value.
    if (size && !copy)
        return netresult_failed;
    s.buffer = copy;
    s.size = size;
    return netresult_ok;
}

int32_t local_media_settings_load(local_media_settings* settings, unsigned slot, void* out, uint64_t size)
{
    if (!settings || !out || slot >= local_media_slot_count)
        return netresult_bad_argument;
    std::lock_guard<std::mutex> hold(settings->lock);
    const local_media_stored& s = settings->stored[slot];
    // The sizes must match exactly: a slot holding a 12-byte format answers netresult_no when
    // asked for a 16-byte mode.
    if (!s.buffer || s.size == 0 || s.size != size)
        return netresult_no;
    std::memcpy(out, s.buffer, size);
    return netresult_ok;
}

int32_t local_media_settings_quality(local_media_settings* settings, unsigned i)
{
    // 0 can also be a stored value, so the result alone does not tell a missing record from a real
    // 0.
    if (!settings || i >= local_media_quality_count)
        return 0;
    std::lock_guard<std::mutex> hold(settings->lock);
    return settings->quality[i];
}

void local_media_settings_set_quality(local_media_settings* settings, unsigned i, int32_t value)
{
    if (!settings || i >= local_media_quality_count)
        return;
    std::lock_guard<std::mutex> hold(settings->lock);
    settings->quality[i] = value;
}

netaudio_format local_media_settings_audio_format(local_media_settings* settings)
{
    if (!settings)
        return {};
    std::lock_guard<std::mutex> hold(settings->lock);
    return settings->audio_format;
}

void local_media_settings_set_audio_format(local_media_settings* settings, const netaudio_format* format)
{
    if (!settings || !format)
        return;
    std::lock_guard<std::mutex> hold(settings->lock);
    settings->audio_format = *format;
}

netvideo_mode local_media_settings_broadcast_mode(local_media_settings* settings)
{
    if (!settings)
        return {};
    std::lock_guard<std::mutex> hold(settings->lock);
    return settings->broadcast_mode;
}

void local_media_settings_set_broadcast_mode(local_media_settings* settings, const netvideo_mode* mode)
{
    if (!settings || !mode)
        return;
    std::lock_guard<std::mutex> hold(settings->lock);
    settings->broadcast_mode = *mode;
}

void local_media_settings_set_lists(local_media_settings* settings, engine_channel_list* local,
                                    engine_channel_list* remote)
{
    // The lists belong to this function from the call on, so they are given back even when there
    // is no record to hold them.
    if (!settings) {
        give_back(&local);
        give_back(&remote);
        return;
    }
    engine_channel_list* old_local = nullptr;
    engine_channel_list* old_remote = nullptr;
    {
        // Both lists change under one lock, and the old ones are freed after it is released.
        // Neither list passed in may be one the record already holds, because that block would be
        // freed below while still in use.
        std::lock_guard<std::mutex> hold(settings->lock);
        old_local = settings->local_list;
        old_remote = settings->remote_list;
        settings->local_list = local;
        settings->remote_list = remote;
    }
    give_back(&old_local);
    give_back(&old_remote);
}

engine_channel_list* local_media_settings_local_list(local_media_settings* settings)
{
    return clone_of(settings, &local_media_settings::local_list);
}

engine_channel_list* local_media_settings_remote_list(local_media_settings* settings)
{
    return clone_of(settings, &local_media_settings::remote_list);
}

void local_media_settings_destroy()
{
    // The exchange lets just one caller obtain the record; a second call finds null and returns.
    local_media_settings* s = local_media_settings_current.exchange(nullptr);
    if (!s)
        return;
    give_back(&s->local_list);
    give_back(&s->remote_list);
    for (local_media_stored& stored : s->stored)
        free_stored(&stored);
    // The destructor ends the mutex, and only then does its memory go back.
    s->~local_media_settings();
    void* block = s;
    netmem_free(&block);
}
