// Channel offer and format negotiation of a binding.
//
// engine_negotiate_formats builds this node's channel offer from a request:
// one stream channel per medium and direction, then one codec stream channel
// per usable encoder or decoder. Without a peer list the offer is the
// result. With the peer's offer (mode 1) it builds the two answer lists (what
// this node uses and what the peer uses) and settles the video modes and
// audio formats of both directions into the local media settings; with the
// peer's answer (mode 2) it adopts what the answer carries.
//
// A blank channel (kind 0) may end an offer: an entry that was counted but
// cannot be offered leaves its place empty. Readers skip kind-0 channels.
#pragma once

#include <cstdint>

#include "engine_codecs.h"
#include "net/binding_records.h"
#include "runtime/netmedia.h"

struct local_media_settings;

// What this node can and wants to send and receive in one binding.
struct engine_negotiation_request {
    int32_t send_mask;              // media kind masks: a direction takes part when its
    int32_t receive_mask;           // mask meets the call's media mask
    int32_t send_combined;          // audio and video of the direction in one stream
    int32_t receive_combined;
    int32_t send_audio;
    int32_t send_video;
    int32_t receive_audio;
    int32_t receive_video;
    int32_t preferred_audio_encoder; // registry indexes, -1 none
    int32_t preferred_video_encoder;
    int32_t preferred_audio_decoder;
    int32_t preferred_video_decoder;
    netvideo_mode receive_mode;     // the playback side's mode
    netvideo_mode first_source_mode;
    netvideo_mode current_source_mode; // width and height already times the scale factor
    netvideo_mode third_source_mode;
    netvideo_mode stored_source_mode;  // or a copy of the current one
    double scale;
    netaudio_format receive_format;
    netaudio_format send_format;
    uint8_t unread[24];
    int32_t audio_send_level;       // computing-power levels: 4096, 8192 or 12288
    int32_t video_send_level;
    int32_t audio_receive_level;
    int32_t video_receive_level;
};

// Peer modes.
enum engine_peer_mode_e : int32_t {
    engine_peer_none = 0,
    engine_peer_offer = 1,          // answer the peer's offer
    engine_peer_answer = 2,         // adopt the peer's answer
};

struct engine_peer_record {
    int32_t mode;                   // engine_peer_mode_e
    int32_t kind;                   // kind of the peer's session descriptor (carried along)
    engine_channel_list* list;      // the peer's list
};

// Both results belong to the caller (host pool).
struct engine_negotiation_result {
    engine_channel_list* local;
    engine_channel_list* remote;
};

// The eight work channels of one answer.
struct engine_work_channels {
    engine_channel_desc local_audio_decoder;
    engine_channel_desc local_video_decoder;
    engine_channel_desc local_audio_encoder;
    engine_channel_desc local_video_encoder;
    engine_channel_desc peer_audio_decoder;
    engine_channel_desc peer_video_decoder;
    engine_channel_desc peer_audio_encoder;
    engine_channel_desc peer_video_encoder;
};

// Stream channel flags.
constexpr uint32_t ENGINE_STREAM_SEND = 0x100;
constexpr uint32_t ENGINE_STREAM_RECEIVE = 0x200;

// The entry. 0; netresult_refused for a binding name of neither form, nothing to
// negotiate, a failed allocation or any failed step (both results null).
int32_t engine_negotiate_formats(uint32_t media_mask, const netxid* binding,
                                 const engine_negotiation_request* request, const engine_peer_record* peer,
                                 int32_t combined, engine_negotiation_result* result);

// The stream channels at the head of the list. 0; -100.
int32_t engine_add_stream_channels(local_media_settings* settings, uint32_t media_mask, const netxid* binding,
                                   const engine_negotiation_request* request, const engine_codec_choice* choice,
                                   uint64_t send_streams, uint64_t receive_streams, int32_t broadcast,
                                   int32_t combined, engine_channel_list* list);
// One stream channel whose kind is set. 0.
int32_t engine_fill_stream_channel(local_media_settings* settings, uint32_t media_mask, const netxid* binding,
                                   int32_t broadcast, const engine_negotiation_request* request,
                                   const engine_codec_choice* choice, uint32_t counter, engine_channel_desc* channel);
// The codec channels from index first. 0; netresult_refused when a registry entry
// cannot be read.
int32_t engine_add_codec_channels(uint32_t media_mask, const netxid* binding,
                                  const engine_negotiation_request* request, const engine_codec_choice* choice,
                                  uint64_t first, int32_t broadcast, engine_channel_list* list);
// The two answer lists of a peer offer, or copies of the lists of a peer
// answer. 0; -100.
int32_t engine_build_answer_lists(local_media_settings* settings, uint32_t media_mask, const netxid* binding,
                                  engine_channel_list* offer, const engine_negotiation_request* request,
                                  const engine_peer_record* peer, int32_t broadcast,
                                  const engine_codec_choice* choice, engine_work_channels* work,
                                  engine_negotiation_result* result);

// Settled formats.

// For each stream channel of the peer's list that the answer kept: settles
// (mode 1) or adopts (mode 2) its video mode and audio format. 0; netresult_bad_argument the
// binding kind's profile is -1; netresult_refused a missing channel, an unreadable codec
// or an incomplete result.
int32_t engine_apply_negotiated_formats(local_media_settings* settings, uint32_t media_mask,
                                        const engine_negotiation_request* request, engine_channel_list* local,
                                        engine_channel_list* remote, const engine_channel_list* peer_list,
                                        int32_t peer_mode, int32_t peer_kind, int32_t broadcast,
                                        const engine_work_channels* work);

// What the peer announced for one medium, gathered from its stream channel
// (and, for an offer with codec channels, from its matched codec channels).
struct engine_video_set {
    netvideo_mode third_source_mode;
    netvideo_mode current_source_mode;
    netvideo_mode encoder_limit;
    uint32_t encoder_steps[2];
    netvideo_mode receive_mode;
    netvideo_mode decoder_limit;
    uint32_t decoder_steps[2];
};

struct engine_audio_set {
    netaudio_format send_format;
    netaudio_format encoder_format;
    netaudio_format decoder_format;
    netaudio_format receive_format;
};

// The mode this node encodes. 0 stored in slot 0 and written over keys
// 0x1800-0x1803 of both answer channels; 1 the peer gave no complete receive
// mode or decoder limit (nothing stored); netresult_refused the result is incomplete.
int32_t engine_settle_send_video_mode(local_media_settings* settings, int32_t broadcast,
                                      const engine_negotiation_request* request, const void* encoder,
                                      const engine_video_set* set, engine_property_slots* local_slots,
                                      engine_property_slots* remote_slots);
// The mode this node expects to decode, stored in slot 1. 0; 1 the peer's
// source mode or encoder limit is incomplete.
int32_t engine_settle_receive_video_mode(local_media_settings* settings, int32_t broadcast,
                                         const engine_negotiation_request* request, const void* decoder,
                                         const engine_video_set* set);

// The broadcast send mode from the current video source's mode, the
// profile's mode, the chosen encoder's limit and a limit mode; stored as the
// settings' broadcast video mode. 0; netresult_refused when it has no complete size.
int32_t engine_broadcast_video_mode(local_media_settings* settings, const netvideo_mode* source,
                                    const netvideo_mode* limit, netvideo_mode* out);
