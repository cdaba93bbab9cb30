// The local media settings: the process-wide memory of what this node has
// agreed to send and receive. Made by the services start before the engine
// and destroyed by the services stop after it: the media defaults of the
// start record (audio format, broadcast video mode), the eight quality
// values the negotiation reads, the two channel lists of the last
// negotiation and eight stored values in which the negotiation leaves the
// settled modes and formats.
//
// Bindings negotiate on several threads at once, so the record has a lock
// and every reader gets a copy: use only the accessors below, never the
// fields, outside this module.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine_bitrate_policy.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

struct engine_channel_list;
struct deam_services_config;

// Quality values, in the order they are copied from the start record.
enum local_media_quality_e : unsigned {
    local_media_audio_class = 0,        // 3924: 1, 2, else 3
    local_media_video_class = 1,        // 4268
    local_media_bitrate_policy = 2,     // 4440: an engine_bitrate_policy_e
    local_media_second_mode_flag = 3,   // 4444
    local_media_p2p_channels = 4,       // 3760
    local_media_p2p_profile = 5,        // 3764: -1 refuses point-to-point answers
    local_media_broadcast_channels = 6, // 3768
    local_media_broadcast_profile = 7,  // 3772: 0, 1, 2 select the broadcast mode; -1 refuses
    local_media_quality_count = 8,
};

// Stored value slots.
enum local_media_slot_e : unsigned {
    local_media_send_mode = 0,          // settled send video mode (16 bytes)
    local_media_receive_mode = 1,       // settled receive video mode (16 bytes)
    local_media_send_format = 6,        // settled send audio format (12 bytes)
    local_media_receive_format = 7,     // settled receive audio format (12 bytes)
    local_media_slot_count = 8,
};

struct local_media_stored {
    uint64_t size;                      // bytes in buffer; 0 = empty
    void* buffer;                       // 64-byte aligned, owned
};

struct local_media_settings {
    netxid name;                        // "B5D88A2CEC701B797C0FB5B0B4CD7150", the media signal
    std::mutex lock;                    // guards every field below
    netaudio_format audio_format;       // default audio format; zero above broadcast profile 2
    netvideo_mode broadcast_mode;       // by the broadcast profile; zero for other profiles
    int32_t quality[local_media_quality_count];
    engine_channel_list* remote_list;   // the peer's side of the last negotiation (host pool, owned)
    engine_channel_list* local_list;    // this node's side (host pool, owned)
    local_media_stored stored[local_media_slot_count];
};

// The record while the services run, else null.
extern std::atomic<local_media_settings*> local_media_settings_current;

// Makes and publishes the record for a start record: the name, the eight
// quality values, the default audio format (48000 Hz, 2 channels, 16 bits,
// "LE", 'S') when the broadcast profile read unsigned is at most 2, and the
// broadcast video mode. netresult_ok; netresult_exists when a record
// exists (it is left as it is); netresult_bad_argument for a null record;
// netresult_failed when memory runs out (no record).
int32_t local_media_settings_create(const deam_services_config* record);

// Writes the broadcast video mode of the record's broadcast profile into
// *out: 0 3840x2160@60, 1 768x432@30, 2 1280x720@30; other profiles leave
// *out as it was.
void local_media_settings_init(const local_media_settings* settings, netvideo_mode* out);

// Frees the previous buffer of the slot, then stores a copy of size bytes
// (64-byte aligned). netresult_ok; netresult_bad_argument for a null record,
// a slot out of range or a size without data; netresult_failed when memory
// runs out (the slot is then empty).
int32_t local_media_settings_store(local_media_settings* settings, unsigned slot, const void* data, uint64_t size);

// Copies the slot's value into out when it holds exactly size bytes.
// netresult_ok; netresult_no when the slot is empty or of another size
// (not settled; out is untouched); netresult_bad_argument for null
// arguments or a slot out of range.
int32_t local_media_settings_load(local_media_settings* settings, unsigned slot, void* out, uint64_t size);

// Quality value i (0 for a null record or i out of range).
int32_t local_media_settings_quality(local_media_settings* settings, unsigned i);
// Replaces quality value i (command 0x3407 sets the bit-rate policy);
// nothing for a null record or i out of range.
void local_media_settings_set_quality(local_media_settings* settings, unsigned i, int32_t value);
// Copies of the default audio format and the broadcast video mode; the
// broadcast mode setter replaces it (the broadcast start does).
netaudio_format local_media_settings_audio_format(local_media_settings* settings);
void local_media_settings_set_audio_format(local_media_settings* settings, const netaudio_format* format);
netvideo_mode local_media_settings_broadcast_mode(local_media_settings* settings);
void local_media_settings_set_broadcast_mode(local_media_settings* settings, const netvideo_mode* mode);

// Replaces both lists of the last negotiation. The record takes both
// blocks (null clears) and gives the old ones back to the host pool.
void local_media_settings_set_lists(local_media_settings* settings, engine_channel_list* local,
                                    engine_channel_list* remote);
// A clone of the local or remote list for the caller to free to the host
// pool; null when the list is empty or the clone fails.
engine_channel_list* local_media_settings_local_list(local_media_settings* settings);
engine_channel_list* local_media_settings_remote_list(local_media_settings* settings);

// Gives back both lists, frees the stored values and the record, clears the
// global pointer. Nothing when no record exists.
void local_media_settings_destroy();
