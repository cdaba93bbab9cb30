// The profile manager and the playback manager: the engine's capture side
// and its playback twin.
//
// The profile manager owns the capture source registries (audio, video) and
// a table of profile slots, named groups of outgoing streams that share one
// provider: "profile.audio.slot", "profile.video.slot" or, when audio and
// video travel in one stream, "profile.combined.slot". Each slot's entry
// table holds one entry per outgoing stream (keyed by its stream name) with
// the channel descriptor and the provider handle that serves it. The
// manager also keeps the bit-rate ladders and the current bit rates, and
// reports capture source changes with event 0x1415.
//
// The playback manager has the same slot and entry scheme with consumer
// handles, the playback device registries and the video output values the
// consumers are configured with.
//
// Table discipline: a look-up takes the table lock only to find the item and
// take a reader reference, then uses the item unlocked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mmfw_source_registry.h"
#include "net/binding_records.h"
#include "net/property_slots.h"
#include "runtime/netsched.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

constexpr const char* PROFILE_AUDIO_SLOT = "profile.audio.slot";
constexpr const char* PROFILE_VIDEO_SLOT = "profile.video.slot";
constexpr const char* PROFILE_COMBINED_SLOT = "profile.combined.slot";

// {size, address} of an external work buffer (control 0x5402).
struct profile_work_buffer {
    uint64_t size;
    uint64_t address;
};

// The stop tasks a manager has scheduled and that have not finished: a task
// takes its entry out of the table first and only then stops its pipeline
// and waits for it to go, so an empty table alone does not mean that the
// pipelines are gone, nor that no task still uses the manager.
struct profile_stop_count {
    std::atomic<uint32_t> running{0};
};

// (slot name, stream name) of each entry to stop.
using profile_stop_list = std::vector<std::pair<netxid, netxid>>;

// Adds one task per entry of the list on the scheduler (context[0] the
// manager), each counted until it calls profile_stop_finished.
void profile_stops_schedule(profile_stop_count* count, const netxid* scheduler, netsched_fn task, void* manager,
                            const profile_stop_list& list);
// The last step of every counted task, whatever its outcome.
void profile_stop_finished(profile_stop_count* count);
// A counted task's first statement: finishes it on every return.
struct profile_stop_guard {
    profile_stop_count* count;
    ~profile_stop_guard() { profile_stop_finished(count); }
};
// Waits until entries_left() is false and no counted task is running, up
// to budget_ms.
template <typename Fn>
void profile_stops_wait(profile_stop_count* count, Fn entries_left, uint64_t budget_ms);
// Waits, with no time limit, until no counted task is running: before a
// manager is destroyed (each task ends once its pipeline is gone or the
// pipeline wait has given up).
void profile_stops_drain(profile_stop_count* count);

// One medium of the capture configuration.
struct profile_media_config {
    int32_t mode_word;            // low byte: re-export mode; bit 8: capture mode 4
    int32_t encoder_index;        // in the encoder registry; -1 none
    int32_t kinds;                // MMFW_SOURCE_* capture kinds; 0 no capture
    netxid source;                // the selected capture source
};

// Called before each provider is created with the configuration's audio
// and video codec parts and the context; its result is not used.
using profile_configured_fn = int32_t (*)(void* audio_part, void* video_part, void** context);

struct profile_manager_config {
    int32_t send_mask;            // 0: no registry, no slot
    profile_media_config audio;
    profile_media_config video;
    int32_t pointer_capture;      // command 0x340A
    int32_t capture_option;       // command 0x340B
    uint64_t capture_value;
    profile_work_buffer buffers[2];
    netxid scheduler;
    netxid pool;
    int32_t combined;
    profile_configured_fn configured;
    void* configured_context;
};

struct profile_manager {
    std::mutex lock;              // configuration values that commands and controls change
    profile_manager_config config;
    nettable* slots;              // profile_slot items by slot name
    mmfw_source_registry* audio_registry;
    mmfw_source_registry* video_registry;
    mmfw_source_registry* audio_test_registry;
    mmfw_source_registry* video_test_registry;
    uint64_t audio_test_provider;
    uint64_t video_test_provider;
    std::atomic<int32_t> ladder_row; // 0 point-to-point, 1 broadcast
    uint64_t audio_ladder[2][8];
    uint64_t video_ladder[2][8];
    std::atomic<uint64_t> audio_bitrate; // 0: none applied yet
    std::atomic<uint64_t> video_bitrate;
    uint64_t standalone[2];       // stand-alone providers (audio, video) of controls 0x542F-0x5432
    profile_stop_count stops;     // entry stop tasks not finished
};

// A profile slot or playback slot: its entries, the flags of the provider
// (consumer) that all its entries share (0 = one per entry), the merged
// property slots of its channels.
struct profile_slot {
    nettable_item hdr;
    nettable* entries;
    int32_t combined_flags;
    engine_property_slots properties;
};

// The entry table of the live slot of that name, or null. Slots live as
// long as their manager, so the table stays valid once the slot's reader
// reference is given back (which this does): only entries need holding.
inline nettable* profile_slot_entries(nettable* slots, const netxid* slot_name)
{
    auto* slot = reinterpret_cast<profile_slot*>(nettable_find_live(slots, slot_name->raw));
    if (!slot)
        return nullptr;
    nettable* entries = slot->entries;
    nettable_release_reader(slots);
    return entries;
}

struct profile_entry {
    nettable_item hdr;            // key: stream name; second: slot name
    engine_channel_desc channel;
    netxid codec_stream;          // "codec.%08X.stream.%08X"
    netxid binding;               // binding channel name
    int32_t flags;                // provider flags (media framework numbering)
    uint64_t capture_value;
    std::atomic<int32_t> started; // 1 between 0x140C and 0x140D
    std::atomic<uint64_t> provider;
};

// What a playback entry is made from.
struct playback_entry_desc {
    netxid decoder_stream;        // "codec.%08X.stream.%08X", or zero
    netxid binding;
    netxid slot;
    uint32_t flags;               // consumer flags
};

struct playback_entry {
    nettable_item hdr;            // key: incoming stream name; second: slot name
    playback_entry_desc desc;
    std::atomic<int32_t> started;
    std::atomic<uint64_t> consumer;
};

struct playback_media_config {
    int32_t decoder_index;        // -1 none
    int32_t kinds;                // playback kinds; 0 none
    netxid device;
};

struct playback_manager_config {
    int32_t receive_mask;
    playback_media_config audio;
    playback_media_config video;
    uint64_t audio_delay_ns;
    uint64_t video_delay_ns;
    netxid scheduler;
    netxid pool;
};

// The 48 bytes of control 0x5400.
struct playback_video_output {
    uint64_t value;
    uint8_t extra[16];
    uint64_t window;
    int32_t x, y, width, height;
};

struct playback_manager {
    std::mutex lock;              // video output, pending format change, values, decoder indices
    playback_manager_config config;
    nettable* slots;
    mmfw_source_registry* audio_registry;
    mmfw_source_registry* video_registry;
    playback_video_output output;
    uint64_t output_value;        // control 0x5401
    int32_t pending;              // format change of pipeline event 0x5A06
    netxid pending_stream;
    int32_t pending_audio_value;
    int32_t pending_features;
    int32_t audio_value;          // 0 at creation
    int32_t features;             // 15 at creation
    profile_stop_count stops;     // entry stop tasks not finished
};

// 1192 bytes: payload of 0x1415.
#pragma pack(push, 4)
struct profile_source_event {
    int32_t media;                // 0 audio, 1 video, -1 other
    int32_t zero;
    int32_t removed;
    netxid id;
    uint32_t padding;
    int32_t encoding;             // 2 UTF-16LE, else 8-bit
    uint32_t zero2;
    uint64_t length;              // at most 1024
    uint8_t name[1024];
};
#pragma pack(pop)
static_assert(sizeof(profile_source_event) == 1192, "source change event layout");
static_assert(offsetof(profile_source_event, length) == 160, "source change event layout");

// A manager, or null when a table or a registry cannot be made (nothing
// is left behind).
profile_manager* profile_manager_create(const profile_manager_config* config);
// Waits for the stop tasks still running, stops the stand-alone providers,
// destroys the registries and the slots (every entry's provider handle
// released), clears *slot. Null-safe.
void profile_manager_destroy(profile_manager** slot);

// The audio (video) slot with a reader reference taken on the slot table,
// else the first live slot, else null. Give it back with
// nettable_release_reader(manager->slots).
profile_slot* profile_slot_audio(profile_manager* manager);
profile_slot* profile_slot_video(profile_manager* manager);
// The first live slot with a reference, or null.
profile_slot* profile_slot_first(profile_manager* manager);

// Inserts an entry for the channel into the slot its descriptor names. 0
// (also when the stream has an entry already); netresult_refused when the slot is
// missing or the insert fails.
int32_t profile_add_entry(profile_manager* manager, const netxid* binding, const netxid* codec_stream,
                          const engine_channel_desc* channel);
// Live entries over all slots.
uint32_t profile_entry_count(profile_manager* manager);

// Posts 0x3800 (0x3801) per live slot with the set's first three names and
// the slot name. Always 0.
int32_t profile_attach_streams(profile_manager* manager, const engine_address_set* set);
int32_t profile_detach_streams(profile_manager* manager, const engine_address_set* set);

// Change callback of the capture registries: posts 0x1415.
int profile_on_source_change(mmfw_source_registry* registry, int added, const netxid* id, const mmfw_text_block* name,
                             uint64_t* context);

// Playback manager: registries with the render direction, an empty slot
// table, values 0 and 15. Null on failure (nothing left).
playback_manager* playback_manager_create(const playback_manager_config* config);
// Waits for the stop tasks still running, destroys the registries and the
// slots (every entry's consumer handle released), clears *slot. Null-safe.
void playback_manager_destroy(playback_manager** slot);
// The playback's video slot ("profile.video.slot", else the first live
// slot) with a reader reference taken on the slot table, or null.
profile_slot* playback_slot_video(playback_manager* manager);
// Live playback entries over all slots.
uint32_t playback_entry_count(playback_manager* manager);

// The engine's media flags (bit 0 audio with codec index in bits 8-15, bit
// 1 video with bits 16-23, bit 2 combined with the container in bits
// 24-31) in the media framework's one-based numbering.
uint32_t engine_media_flags_to_mmfw(uint32_t flags);

// Destroys *registry (nothing when null), clears it and waits until its
// sources have left the handle table.
void profile_registry_close(mmfw_source_registry** registry);
// Stops a provider (consumer 0) or consumer (1), gives back the holder's
// reference and waits until it is gone; nothing for handle 0. A release
// while another entry still shares the pipeline does not wait. The wait
// has no limit: what a pipeline still uses is never torn down under it.
void profile_release_pipeline(uint64_t handle, int consumer);

// A stop that waits for a pipeline to go or for a thread of the engine to
// end (the evaluation's) waits as long as it takes; each time this
// patience runs out (20 s; tests shorten it) profile_long_stops goes up,
// so a stop that hangs can be seen.
extern std::atomic<uint32_t> profile_stop_patience_ms;
extern std::atomic<uint64_t> profile_long_stops;
// Takes a reference for one more entry of a combined slot on the pipeline
// its first entry holds.
void profile_share_pipeline(uint64_t handle);

// Slot tables of both managers: items of that size whose first user field
// is the entry table; entries of entry_size.
nettable* profile_slot_table_create(const netxid* scheduler, uint64_t entry_size, nettable_destroy_fn entry_destroy,
                                    const netxid* pool);
// Inserts a slot (0, also when it exists; netresult_refused on failure) with its
// combined flags and property slots (null: 0 and fresh slots).
int32_t profile_slot_insert(nettable* slots, const char* name, int32_t combined_flags,
                            const engine_property_slots* properties);

template <typename Fn>
void profile_stops_wait(profile_stop_count* count, Fn entries_left, uint64_t budget_ms)
{
    for (uint64_t waited = 0; waited < budget_ms && (entries_left() || count->running.load() != 0); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
