// Codec choice, codec stream channels and codec matching.
//
// A node describes its codecs to a peer as codec stream channels: one
// channel descriptor per usable encoder or decoder of the codec registries,
// naming the registry entry ("codec.%08X.stream.%08X" of its index and the
// stream id it belongs to), its codec, whether it is hardware and whether
// the user prefers it, with its format limits in the property slots. Its own
// choice takes one encoder and decoder per medium: hardware first, then the
// favoured codec (Opus, H.264), then the lowest index.
//
// Matching decides, per direction and medium, which encoder of the sending
// side and which decoder of the receiving side a binding uses: the preferred
// channels first (the receiver's preference before the sender's), else a
// walk of a fixed codec order in four passes, hardware before software,
// where each side's computing-power level picks the modern or plain order.
#pragma once

#include <cstdint>

#include "mmfw_codec.h"
#include "net/binding_records.h"
#include "runtime/netmedia.h"

// Media of a codec walk.
enum engine_medium_e : int32_t {
    engine_medium_audio = 1,
    engine_medium_video = 2,
};

// Channel flags of codec stream channels.
constexpr uint32_t ENGINE_CODEC_ENCODER = 0x10000;
constexpr uint32_t ENGINE_CODEC_DECODER = 0x20000;
constexpr uint32_t ENGINE_CODEC_PREFERRED = 0x40000;
constexpr uint32_t ENGINE_CODEC_HARDWARE = 0x80000;

// Engine codec numbers the choice favours, and "any codec".
constexpr uint32_t ENGINE_AUDIO_OPUS = 4;
constexpr uint32_t ENGINE_VIDEO_H264 = 1;
constexpr uint32_t ENGINE_CODEC_ANY = 255;

// Stream id base of video streams.
constexpr uint32_t ENGINE_VIDEO_STREAM_BASE = 0x40000000;

// Codec descriptor fields this module reads, by byte offset.
constexpr uint64_t ENGINE_CODEC_AUDIO_FORMAT1 = 824;
constexpr uint64_t ENGINE_CODEC_AUDIO_FORMAT2 = 836;
constexpr uint64_t ENGINE_CODEC_AUDIO_FORMAT1_OVERRIDE = 864;
constexpr uint64_t ENGINE_CODEC_AUDIO_FORMAT2_OVERRIDE = 876;
constexpr uint64_t ENGINE_CODEC_VIDEO_MASK1 = 808;
constexpr uint64_t ENGINE_CODEC_VIDEO_MASK2 = 816;
constexpr uint64_t ENGINE_CODEC_VIDEO_SMALLEST = 824;
constexpr uint64_t ENGINE_CODEC_VIDEO_LARGEST = 840;
constexpr uint64_t ENGINE_CODEC_VIDEO_MASK1_OVERRIDE = 856;
constexpr uint64_t ENGINE_CODEC_VIDEO_MASK2_OVERRIDE = 864;
constexpr uint64_t ENGINE_CODEC_VIDEO_SMALLEST_OVERRIDE = 872;
constexpr uint64_t ENGINE_CODEC_VIDEO_LARGEST_OVERRIDE = 888;
constexpr uint64_t ENGINE_CODEC_VIDEO_WIDTH_STEP = 904;
constexpr uint64_t ENGINE_CODEC_VIDEO_HEIGHT_STEP = 908;

// The node's codec choice of one negotiation: a copy of each chosen
// descriptor and its registry index (-1 when nothing was chosen).
struct engine_codec_choice {
    uint8_t audio_encoder[MMFW_CODEC_AUDIO_SIZE];
    uint8_t video_encoder[MMFW_CODEC_VIDEO_SIZE];
    uint8_t audio_decoder[MMFW_CODEC_AUDIO_SIZE];
    uint8_t video_decoder[MMFW_CODEC_VIDEO_SIZE];
    int32_t audio_encoder_index;
    int32_t video_encoder_index;
    int32_t audio_decoder_index;
    int32_t video_decoder_index;
};

// Descriptor readers (overrides applied where a descriptor has them).
uint32_t engine_codec_fourcc(const void* descriptor);           // output of an encoder, input of a decoder
bool engine_audio_codec_is_hardware(const void* descriptor);
bool engine_video_codec_is_hardware(const void* descriptor);
netaudio_format engine_audio_codec_format(const void* descriptor, int second);
netvideo_mode engine_video_codec_mode(const void* descriptor, int largest);
uint64_t engine_video_codec_mask(const void* descriptor, int second);
bool engine_mode_complete(const netvideo_mode& mode);
// An available entry whose two overrides are not both complete and equal.
bool engine_audio_codec_offerable(const void* descriptor);
bool engine_video_codec_offerable(const void* descriptor);

// Clears the choice: zero copies with both FourCCs 'NONE' and codec number
// -1, every index -1.
void engine_codec_choice_reset(engine_codec_choice* choice);

// Walks the registry of the direction (1 encoders, 2 decoders) in index
// order over offerable entries (hardware only when asked): the first entry
// of the codec (ENGINE_CODEC_ANY: none is favoured), else the first entry
// that passed. Its index, copied into *copy while the copy is still empty;
// -1 when no entry passed.
int32_t engine_pick_audio_codec(uint32_t direction, uint32_t codec, int hardware_only, void* copy);
int32_t engine_pick_video_codec(uint32_t direction, uint32_t codec, int hardware_only, void* copy);

// The node's choice for the directions whose mask meets the media mask and
// the media whose flags are set. 0.
int32_t engine_choose_codecs(int32_t media_mask, int32_t send_mask, int32_t send_audio, int32_t send_video,
                             int32_t receive_mask, int32_t receive_audio, int32_t receive_video,
                             engine_codec_choice* choice);

// Fills a codec stream channel for a registry entry. 0; netresult_refused for index -1
// (the channel is left as it was).
int32_t engine_make_audio_codec_channel(engine_channel_desc* channel, const netxid* binding, const void* descriptor,
                                        int32_t index, int preferred, int hardware);
int32_t engine_make_video_codec_channel(engine_channel_desc* channel, const netxid* binding, const void* descriptor,
                                        int32_t index, int preferred, int hardware);

// "codec.%08X.stream.%08X" of the first registry entry of the direction
// whose codec is the kind's (audio bits 8-15, else video bits 16-23), for
// the stream number (plus 0x40000000 for video). 1 made; 0 for another
// direction, a kind without a medium bit or no such entry.
int32_t engine_codec_stream_name(uint32_t kind, uint32_t stream_number, uint32_t direction, netxid* out);

// Matching.

// The first codec stream channel of the medium whose flags hold every
// required flag and whose codec number equals that of codec_bits (the
// number shifted into place: 0x400 for Opus, video << 16), copied out.
// netresult_ok found; netresult_not_found not.
int32_t engine_find_codec_channel(int32_t medium, uint32_t codec_bits, uint32_t required_flags,
                                  const engine_channel_list* list, engine_channel_desc* out);
// The first codec stream channel of the medium with the side flag
// (encoder or decoder) and the preferred flag. netresult_ok found;
// netresult_not_found not.
int32_t engine_find_preferred_channel(int32_t medium, const engine_channel_list* list, uint32_t side_flag,
                                      engine_channel_desc* out);
// Brings the H.264 capability masks of a pair to what both sides share and
// writes the result to the pair's stream channels (all four masks set) or
// appends it to the codec channels (not all set). 0; 1 no usable bit in
// common; netresult_refused a stream channel is missing.
int32_t engine_reconcile_h264_masks(engine_channel_list* sender_list, engine_channel_desc* sender,
                                    engine_channel_list* receiver_list, engine_channel_desc* receiver);
// One codec: 0 both sides have it (the pair copied out); netresult_not_found
// not; netresult_bad_argument a medium other than 1 or 2; or the mask
// reconciliation's answer.
int32_t engine_match_codec(int32_t medium, uint32_t codec_bits, engine_channel_list* sender_list,
                           uint32_t sender_flags, engine_channel_desc* sender_out,
                           engine_channel_list* receiver_list, uint32_t receiver_flags,
                           engine_channel_desc* receiver_out);
// Opus for audio; the modern or plain codec order for video. netresult_ok,
// netresult_not_found, netresult_bad_argument.
int32_t engine_match_codec_in_order(int32_t medium, int modern, engine_channel_list* sender_list,
                                    uint32_t sender_flags, engine_channel_desc* sender_out,
                                    engine_channel_list* receiver_list, uint32_t receiver_flags,
                                    engine_channel_desc* receiver_out);
// The four passes. netresult_ok, netresult_not_found, or netresult_refused
// for a bad medium.
int32_t engine_match_codec_by_passes(int32_t medium, int64_t sender_level, int64_t receiver_level,
                                     engine_channel_list* sender_list, engine_channel_desc* sender_out,
                                     engine_channel_list* receiver_list, engine_channel_desc* receiver_out);
// The preferred pair. 0 settled; 1 the preferences settle nothing;
// negative on failure.
int32_t engine_match_preferred_codec(int32_t medium, engine_channel_list* sender_list,
                                     engine_channel_desc* sender_out, engine_channel_list* receiver_list,
                                     engine_channel_desc* receiver_out);
