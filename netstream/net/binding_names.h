// Names of binding channels and media streams: short printf-formatted texts
// in the raw bytes of a netxid, recognised again by parsing.
//
//   "p2p.bnd.%08X.chnl"   point-to-point binding channel (21 characters)
//   "p2m.bnd.%08X.chnl"   multichannel (broadcast) binding channel
//   "stream.%08X"         media stream of a channel
//   "split.stream.%08X"   media stream of a multichannel channel
//   "codec.%08X.stream.%08X"  codec stream: the codec entry, then the id of
//                         the stream it belongs to (30 characters)
//
// Stream ids carry the media class in their top bits: 0x00000000 to
// 0x3FFFFFFF audio (class 0), 0x40000000 to 0x7FFFFFFF video (class 1),
// from 0x80000000 combined (class 2).
#pragma once

#include <cstdint>

#include "runtime/netxid.h"

// The answer of the binding-name parsers for a name of another form.
constexpr uint32_t BINDING_NAME_NONE = 0x7FFFFFFF;
// The stream id of the wildcard stream names.
constexpr uint32_t STREAM_ID_WILDCARD = 0xFFFFFFFF;

// The channel number of a "p2p.bnd.%08X.chnl" name: the first 8 bytes are
// "p2p.bnd.", the printable text is exactly 21 characters and characters 8
// to 15 read as hex (the ".chnl" ending is not compared).
// BINDING_NAME_NONE for any other name or a null record.
uint32_t engine_parse_p2p_binding_name(const netxid* name);
// The same for "p2m.bnd.%08X.chnl".
uint32_t engine_parse_p2m_binding_name(const netxid* name);

// 0 for the all-zero name and for the wildcard names "stream.FFFFFFFF" and
// "split.stream.FFFFFFFF" (compared over all 32 bytes), else 1.
int engine_stream_name_is_specific(const uint8_t name[NETXID_SIZE]);

// Media classes of stream ids.
enum stream_class_e : int32_t {
    stream_class_audio = 0,
    stream_class_video = 1,
    stream_class_combined = 2,
};

// Kinds of stream names for engine_parse_stream_name.
enum stream_name_kind_e : int32_t {
    stream_name_plain = 0,  // "stream.%08X"
    stream_name_split = 1,  // "split.stream.%08X"
};

// The video codec number that stands for no codec.
constexpr int32_t CODEC_NONE = 255;
// Size of the buffers the codec name functions fill.
constexpr unsigned CODEC_NAME_SIZE = 256;
// Character at which a codec stream name's stream id begins.
constexpr unsigned CODEC_STREAM_ID_AT = 22;

// Zeroes *out and names the stream of that class and index: id = index for
// class 0 or -1, index + 0x40000000 for class 1, index + 0x80000000 (modulo
// 2^32) for class 2, 0 for any other class; split 0 formats "stream.%08X",
// 1 "split.stream.%08X". out, or null (the record stays zero) for another
// split value or a null record.
netxid* engine_stream_name_build(netxid* out, uint32_t split, int32_t media_class, uint32_t index);

// The class (0, 1, 2) of the id of a stream name of that kind: the prefix
// matches, the printable text is exactly 15 (21) characters long and the
// eight characters after the prefix read as hex. -1 for a name of another
// form, another kind or a null record.
int32_t engine_parse_stream_name(const netxid* name, int32_t kind);

// Names a codec stream "codec.%08X.stream.%08X". Returns out (null stays null).
netxid* engine_codec_stream_name_build(netxid* out, uint32_t codec, uint32_t stream_id);
// The stream id of a codec stream name: 0 and *out, or -1 when the eight
// characters at CODEC_STREAM_ID_AT do not read as hex.
int codec_stream_name_id(const uint8_t name[NETXID_SIZE], uint32_t* out);

// Writes the codec's name into the 256-byte buffer and returns it: audio 0
// "PCM", 1 "ALAW", 2 "ULAW", 3 "VORBIS", 4 "OPUS", 5 "AAC"; video 0 "RAW",
// 1 "H264", 2 "H265", 3 "VP8", 4 "VP9", 5 "MJPEG", 6 "THEORA", 7 "AV1";
// any other number "UNKNOWN (subtype 0x%08X)".
char* engine_audio_codec_name(uint32_t number, char* buffer);
char* engine_video_codec_name(uint32_t number, char* buffer);

// The video codec number of a FourCC (first character in the lowest byte):
// "H264" 1, "H265" 2, "VP8X" 3, "VP9X" 4, "MJPG" 5, "theo" 6, "av01" 7,
// 0 for the 63 raw pixel formats, CODEC_NONE otherwise.
int32_t engine_video_codec_from_fourcc(uint32_t fourcc);

// The codec after previous in the modern order (AV1, H265, VP9, H264, VP8,
// MJPEG) or, for modern 0, the plain one (H264, VP8, H265, VP9, AV1, MJPEG).
// CODEC_NONE as previous gives the first; the last, and any number not
// in the order (0 included), gives CODEC_NONE.
int32_t engine_video_codec_next(uint32_t previous, int32_t modern);
