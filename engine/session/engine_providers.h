// Providers of the profile slots: the capture-and-encode pipelines behind
// the outgoing streams. A binding's channels become slot entries
// (profile_bind_channels); the acceptor's answer creates their providers,
// stopped (profile_start_slots); the sending delivery service's "stream
// bound" report builds and plays them (profile_on_stream_bound); rate
// advice steers their bit rate and frame-rate cap; the binding's end stops
// and removes them (profile_stop_all).
//
// Bit rates: the audio ladder is 64000 bit/s at every level; the video
// ladder (row 0 point-to-point, row 1 broadcast, eight levels) is the one
// of the negotiated send plan (profile_take_send_plan). A provider starts
// at level 4 under the adaptive policy and at level 7 under the constant
// one.
#pragma once

#include <cstdint>

#include "delivery_codes.h"
#include "profile_manager.h"

struct engine_send_plan;

struct engine_context;
struct mmfw_frame;

constexpr uint64_t PROFILE_AUDIO_BITRATE = 64000;
constexpr int32_t PROFILE_START_LEVEL = 4;
constexpr int32_t PROFILE_CONSTANT_LEVEL = 7;

// Fills the slots' entries from the local media settings' two lists. 0
// entries inserted; 1 nothing to insert; netresult_bad_argument mode -1; netresult_refused a point-to-point
// binding holds entries already, a list is missing or an insert failed.
int32_t profile_bind_channels(profile_manager* manager, const netxid* binding, int32_t mode);

// Keeps the negotiated video send plan: its ladder becomes the ladder row
// of its binding kind, along which the video encoders step.
void profile_take_send_plan(profile_manager* manager, const engine_send_plan& plan);

// Creates the stopped providers of every slot. 0; 1 when a slot's entries
// hold providers already; netresult_refused when one cannot be made.
int32_t profile_start_slots(profile_manager* manager);

// Builds and plays the providers of the bound stream. netresult_not_found
// the slot does not exist; netresult_refused a video encoder failed (0x1101
// posted); netresult_no (the same 1) an audio encoder failed (0x1101 posted,
// the others still start); else 0.
int32_t profile_on_stream_bound(profile_manager* manager, const delivery_send_stream_event* record);

// Stops and removes every entry, waiting up to 2000 ms per entry plus 2000
// ms (4000 ms without entries) for the entries and their providers to go.
void profile_stop_all(profile_manager* manager);
// Stops every running provider; entries stay.
void profile_halt(profile_manager* manager);

// Applies a bit rate (or, with bit rate 0, the ladder's rate at level) to
// the stream's encoder of media 0 (audio) or 1 (video). 0 applied or
// nothing to apply; 1 unchanged; netresult_bad_argument bit rate 0 with a level outside 0-7;
// netresult_busy constant policy; netresult_refused no slot.
int32_t profile_set_bitrate(profile_manager* manager, const netxid* stream, uint64_t bitrate, int32_t level,
                            int32_t media);

// Caps the frame rate of the stream's video provider at num/den, held
// between 6/1 and the settled send rate. 0; netresult_refused without a video slot.
int32_t profile_set_framerate_cap(profile_manager* manager, const netxid* stream, uint32_t num, uint32_t den);

// Control 0x5405: netresult_already the provider's input of that media (0 audio, 1 video)
// runs one buffer at a time and one is in flight; 1 it can take one; netresult_refused
// no slot, entry or provider.
int32_t profile_input_pending(profile_manager* manager, int32_t media, const netxid* stream);

// Control 0x5404: pushes the chain into the stream's provider. 0;
// netresult_not_found no such entry; netresult_refused no slot, another media, or the push failed.
int32_t engine_provider_push(engine_context* engine, int32_t media, const netxid* stream, uint64_t chain);

// Stand-alone providers of controls 0x542F-0x5432 (media 0 audio, 1 video).
int32_t engine_standalone_start(engine_context* engine, int32_t media, const netxid* source);
// 0; netresult_refused when there is none or the stop failed.
int32_t engine_standalone_stop_one(engine_context* engine, int32_t media);

// The provider of a profile entry's handle, acquired; release with
// nethandle_release(mmfw_pipeline_table(), handle).
struct mmfw_provider;
mmfw_provider* profile_provider_acquire(uint64_t handle);
