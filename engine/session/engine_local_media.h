// This node's side of a binding: what the current capture sources and
// playback devices offer, the channel negotiation, the two resulting lists
// (stored in the local media settings and handed to the binding service),
// the settled formats in the binding record, the outgoing stream
// registrations (0x5801) and the channels bound to the profile slots. Also
// the virtual source operations of controls 0x5429-0x542E and the
// re-export hook the profile manager calls before it creates a provider.
#pragma once

#include <cstdint>

#include "net/binding_records.h"

struct engine_context;

// Bytes of the virtual source records that follow the 8-byte head of
// requests 0x5429-0x542E.
constexpr uint64_t ENGINE_VIRTUAL_AUDIO_RECORD = 2264;
constexpr uint64_t ENGINE_VIRTUAL_VIDEO_RECORD = 2304;

// Prepares the binding's media for kind 1 or 2 with the peer's table (null
// for an offer) in peer mode 0 (offer), 1 (answer the peer's offer) or 2
// (adopt the peer's answer). 0; netresult_refused when neither capture source answers
// while sending applies, a device read fails, a list cannot be copied or a
// registration fails; the negotiation's and the media signal's negatives.
// Preparations run one at a time.
int32_t engine_prepare_media(engine_context* engine, int32_t kind, const engine_address_set* set,
                             const engine_channel_table* peer, int32_t peer_mode);

// The 256-byte name block of a binding of that kind: the display name of
// the current video capture source, else of the audio one; zero when this
// node does not send in such bindings. 0; netresult_refused when a selected source's
// name cannot be read or no source gives one.
int32_t engine_current_source_name(engine_context* engine, int32_t kind, uint8_t block[SESSION_TEXT_SIZE]);

// What a broadcast start reads of the selected capture sources: the audio
// source's format, the video source's current mode and its chosen capture
// mode (the current one when none was chosen).
struct engine_broadcast_source {
    int32_t has_audio;
    int32_t has_video;
    netaudio_format audio;
    netvideo_mode current;
    netvideo_mode stored;
};
// 0 (a medium without a selected source is left zero); netresult_refused when a
// selected source cannot be read.
int32_t engine_broadcast_sources(engine_context* engine, engine_broadcast_source* out);

// Registers every outgoing stream channel of the local list with the
// sending delivery service (0x5801). The last emit's result, 0 for an
// empty list; netresult_refused without a local list.
int32_t engine_register_streams(engine_context* engine, const engine_address_set* set);

// binding_table_activate, and for a table activated anew (0) the end of
// every registration an earlier binding made (0x5802): the delivery
// service attaches all the registrations of a slot, and one left from a
// broadcast (split stream names) would take the place of this binding's
// stream of its kind for good.
int32_t engine_activate_bindings(engine_context* engine, int32_t mode, int32_t local_kind,
                                 const engine_address_set* set, const netaudio_format* format,
                                 const netvideo_mode* mode_video);

// The profile manager's provider hook (context[0] = the engine): refreshes
// a re-exported capture source before its provider is made.
int32_t engine_on_profile_event(void* audio_part, void* video_part, void** context);

// Controls 0x5429, 0x542A, 0x542C, 0x542D: request = int32 side (0 capture,
// 1 playback), int32, then the virtual source record. 0 or -100.
int32_t engine_add_virtual_audio(engine_context* engine, const void* request);
int32_t engine_update_virtual_audio(engine_context* engine, const void* request);
int32_t engine_add_virtual_video(engine_context* engine, const void* request);
int32_t engine_update_virtual_video(engine_context* engine, const void* request);
// Controls 0x542B (media 0) and 0x542E (media 1): removes the source with
// the record's identifier from a registry that takes virtual sources. 0 or
// -100.
int32_t engine_remove_virtual(engine_context* engine, int32_t media, const void* request);
