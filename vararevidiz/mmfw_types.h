// Numbers by which the media framework names its elements: media flags,
// element roles, element ids and back-end numbers.
//
// The graph builder never names a GStreamer factory at the place where it
// makes an element; it describes the element by these numbers and the
// factory-name tables (mmfw_names.h) turn them into names.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Media flags: the 32-bit media word of a branch.
//   bit 0 audio, bit 1 video, bit 2 muxed;
//   bits 8-15 audio codec: 1 raw, 2 A-law, 3 mu-law, 4 Vorbis, 5 Opus, 6 AAC;
//   bits 16-23 video codec: 1 raw, 2 H.264, 3 H.265, 4 VP8, 5 VP9, 6 AV1,
//     7 JPEG, 8 Theora;
//   bits 24-31 container: 1 MPEG-TS, 2 FLV, 3 Matroska, 4 WebM, 5 Ogg, 6 WAV.
using mmfw_media_flags = uint32_t;

constexpr uint32_t MMFW_MEDIA_AUDIO = 0x1;
constexpr uint32_t MMFW_MEDIA_VIDEO = 0x2;
constexpr uint32_t MMFW_MEDIA_MUXED = 0x4;

constexpr bool mmfw_flags_audio(uint32_t f) { return (f & MMFW_MEDIA_AUDIO) != 0; }
constexpr bool mmfw_flags_video(uint32_t f) { return (f & MMFW_MEDIA_VIDEO) != 0; }
constexpr bool mmfw_flags_muxed(uint32_t f) { return (f & MMFW_MEDIA_MUXED) != 0; }
constexpr uint32_t mmfw_flags_audio_codec(uint32_t f) { return (f >> 8) & 0xFF; }
constexpr uint32_t mmfw_flags_video_codec(uint32_t f) { return (f >> 16) & 0xFF; }
constexpr uint32_t mmfw_flags_container(uint32_t f) { return (f >> 24) & 0xFF; }
// A video branch in the tables' sense: the video bit without the audio bit.
constexpr bool mmfw_flags_video_only(uint32_t f) { return mmfw_flags_video(f) && !mmfw_flags_audio(f); }

// Audio codecs (bits 8-15).
enum mmfw_audio_codec_e : uint32_t {
    MMFW_AUDIO_RAW = 1,
    MMFW_AUDIO_ALAW = 2,
    MMFW_AUDIO_MULAW = 3,
    MMFW_AUDIO_VORBIS = 4,
    MMFW_AUDIO_OPUS = 5,
    MMFW_AUDIO_AAC = 6,
};

// Video codecs (bits 16-23).
enum mmfw_video_codec_e : uint32_t {
    MMFW_VIDEO_RAW = 1,
    MMFW_VIDEO_H264 = 2,
    MMFW_VIDEO_H265 = 3,
    MMFW_VIDEO_VP8 = 4,
    MMFW_VIDEO_VP9 = 5,
    MMFW_VIDEO_AV1 = 6,
    MMFW_VIDEO_JPEG = 7,
    MMFW_VIDEO_THEORA = 8,
};

// Media flags of a video branch with this codec, of an audio branch with
// this codec, of a muxed branch with this container.
constexpr uint32_t mmfw_video_flags(uint32_t codec) { return MMFW_MEDIA_VIDEO | (codec & 0xFF) << 16; }
constexpr uint32_t mmfw_audio_flags(uint32_t codec) { return MMFW_MEDIA_AUDIO | (codec & 0xFF) << 8; }
constexpr uint32_t mmfw_muxed_flags(uint32_t container)
{
    return MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO | MMFW_MEDIA_MUXED | (container & 0xFF) << 24;
}

// ---------------------------------------------------------------------------
// Element roles.
enum mmfw_element_role : int {
    MMFW_ROLE_CAPTURE = 1,
    MMFW_ROLE_APPSRC = 2,
    MMFW_ROLE_TEE = 3,
    MMFW_ROLE_BUFFER_QUEUE = 4,
    MMFW_ROLE_LIVE_QUEUE = 5,
    MMFW_ROLE_TRANSFORM = 6,
    MMFW_ROLE_TIMESTAMP = 7,
    MMFW_ROLE_CAPSFILTER = 8,
    MMFW_ROLE_ENCODER = 9,
    MMFW_ROLE_DECODER = 10,
    MMFW_ROLE_PARSER = 11,
    MMFW_ROLE_PAYLOADER = 12,
    MMFW_ROLE_DEPAYLOADER = 13,
    MMFW_ROLE_MUXER = 14,
    MMFW_ROLE_DEMUXER = 15,
    MMFW_ROLE_PREVIEW_SINK = 16,
    MMFW_ROLE_APPSINK = 17,
    MMFW_ROLE_PIPELINE = 18,
};

// ---------------------------------------------------------------------------
// Element ids.

// Transforms and memory transfers (mmfw_transform_id).
enum mmfw_transform_id : int {
    MMFW_AUDIO_CONVERT = 0x3001,
    MMFW_AUDIO_RESAMPLE = 0x3002,
    MMFW_VIDEO_REFORM = 0x8001,
    MMFW_VIDEO_PADDING = 0x8002,
    MMFW_VIDEO_SCALE = 0x8003,
    MMFW_VIDEO_CROP = 0x8004,
    MMFW_VIDEO_FLIP = 0x8005,
    MMFW_VIDEO_OVERLAY = 0x8006,
    MMFW_VIDEO_SHADER = 0x8007,
    MMFW_VIDEO_RATE = 0x8008,
    MMFW_VIDEO_LIVE_RATE = 0x8009,
    MMFW_VIDEO_COLOR_CONVERT = 0x800A,
    MMFW_VIDEO_COLOR_BALANCE = 0x800B,
    MMFW_GL_UPLOAD = 0x9001,
    MMFW_GL_DOWNLOAD = 0x9002,
    MMFW_VULKAN_UPLOAD = 0x9101,
    MMFW_VULKAN_DOWNLOAD = 0x9102,
    MMFW_D3D11_UPLOAD = 0x9201,
    MMFW_D3D11_DOWNLOAD = 0x9202,
};

// Parsers.
constexpr int MMFW_PARSER_RAW_VIDEO = 0x7001;
constexpr int MMFW_PARSER_H264 = 0x7002;
constexpr int MMFW_PARSER_H265 = 0x7003;
constexpr int MMFW_PARSER_VP9 = 0x7004;

// Encoders (mmfw_encoder_id) and decoders (mmfw_decoder_id), each with the
// factory its table row names (mmfw_names.cpp).
enum mmfw_encoder_id : int {
    MMFW_ENC_OPUS = 0x1005,
    MMFW_ENC_OPUS_ANDROID = 0x1006,
    MMFW_ENC_FIRST = 0x5001,
    MMFW_ENC_VT_H264_HW = 0x5001,    // vtenc_h264_hw
    MMFW_ENC_VT_H264 = 0x5002,       // vtenc_h264
    MMFW_ENC_VT_H265_HW = 0x5003,    // vtenc_h265_hw
    MMFW_ENC_VT_H265 = 0x5004,       // vtenc_h265
    MMFW_ENC_ANDROID_H264 = 0x5005,  // Android media codec
    MMFW_ENC_ANDROID_H265 = 0x5006,  // Android media codec
    MMFW_ENC_ANDROID_VP8 = 0x5007,   // Android media codec
    MMFW_ENC_ANDROID_VP9 = 0x5008,   // Android media codec
    MMFW_ENC_MF_H264_DEVICE = 0x5009, // mfh264device%denc
    MMFW_ENC_MF_H264 = 0x500A,       // mfh264enc
    MMFW_ENC_MF_H265_DEVICE = 0x500B, // mfh265device%denc
    MMFW_ENC_MF_H265 = 0x500C,       // mfh265enc
    MMFW_ENC_MF_VP8_DEVICE = 0x500D, // mfvp8device%denc
    MMFW_ENC_MF_VP8 = 0x500E,        // mfvp8enc
    MMFW_ENC_MF_VP9_DEVICE = 0x500F, // mfvp9device%denc
    MMFW_ENC_MF_VP9 = 0x5010,        // mfvp9enc
    MMFW_ENC_V4L2_H264 = 0x5011,     // v4l2h264enc
    MMFW_ENC_MSDK_H264 = 0x5012,     // msdkh264enc
    MMFW_ENC_MSDK_H265 = 0x5013,     // msdkh265enc
    MMFW_ENC_VAAPI_H264 = 0x5014,    // vaapih264enc
    MMFW_ENC_VAAPI_H265 = 0x5015,    // vaapih265enc
    MMFW_ENC_VAAPI_VP8 = 0x5016,     // vaapivp8enc
    MMFW_ENC_VAAPI_VP9 = 0x5017,     // vaapivp9enc
    MMFW_ENC_OMX_H264 = 0x5019,      // omxh264enc
    MMFW_ENC_OPENH264 = 0x501A,      // openh264enc
    MMFW_ENC_X264 = 0x501B,          // x264enc
    MMFW_ENC_VP8 = 0x501C,           // vp8enc
    MMFW_ENC_VP9 = 0x501D,           // vp9enc
    MMFW_ENC_JPEG = 0x501E,          // jpegenc
    MMFW_ENC_LAST = 0x501E,
};

enum mmfw_decoder_id : int {
    MMFW_DEC_OPUS = 0x2005,
    MMFW_DEC_OPUS_ANDROID = 0x2006,
    MMFW_DEC_FIRST = 0x6001,
    MMFW_DEC_VT_HW = 0x6001,         // vtdec_hw
    MMFW_DEC_VT = 0x6002,            // vtdec
    MMFW_DEC_ANDROID_H264 = 0x6003,  // Android media codec
    MMFW_DEC_ANDROID_H265 = 0x6004,  // Android media codec
    MMFW_DEC_ANDROID_VP8 = 0x6005,   // Android media codec
    MMFW_DEC_ANDROID_VP9 = 0x6006,   // Android media codec
    MMFW_DEC_V4L2_H264 = 0x6007,     // v4l2h264dec
    MMFW_DEC_V4L2_H265 = 0x6008,     // v4l2slh265dec
    MMFW_DEC_MSDK_H264 = 0x6009,     // msdkh264dec
    MMFW_DEC_MSDK_H265 = 0x600A,     // msdkh265dec
    MMFW_DEC_VAAPI_H264 = 0x600B,    // vaapih264dec
    MMFW_DEC_VAAPI_H265 = 0x600C,    // vaapih265dec
    MMFW_DEC_VAAPI_VP8 = 0x600D,     // vaapivp8dec
    MMFW_DEC_VAAPI_VP9 = 0x600E,     // vaapivp9dec
    MMFW_DEC_OMX_H264 = 0x6010,      // omxh264dec
    MMFW_DEC_OPENH264 = 0x6011,      // openh264dec
    MMFW_DEC_AV_H264 = 0x6012,       // avdec_h264
    MMFW_DEC_AV_H265 = 0x6013,       // avdec_h265
    MMFW_DEC_D3D11_H264 = 0x6014,    // d3d11h264dec
    MMFW_DEC_D3D11_H265 = 0x6015,    // d3d11h265dec
    MMFW_DEC_D3D11_VP8 = 0x6016,     // d3d11vp8dec
    MMFW_DEC_D3D11_VP9 = 0x6017,     // d3d11vp9dec
    MMFW_DEC_VP8 = 0x6018,           // vp8dec
    MMFW_DEC_VP9 = 0x6019,           // vp9dec
    MMFW_DEC_JPEG = 0x601A,          // jpegdec
    MMFW_DEC_LAST = 0x601A,
};

// Sinks: 0x4001-0x4008 audio, 0xA001-0xA00E video.
enum mmfw_sink_id : int {
    MMFW_SINK_AUTOAUDIO = 0x4001,   // autoaudiosink
    MMFW_SINK_PULSE = 0x4002,       // pulsesink
    MMFW_SINK_PIPEWIRE = 0x4003,    // pipewiresink
    MMFW_SINK_OSXAUDIO = 0x4004,    // osxaudiosink
    MMFW_SINK_OPENSLES = 0x4005,    // openslessink
    MMFW_SINK_WASAPI = 0x4006,      // wasapisink
    MMFW_SINK_WASAPI2 = 0x4007,     // wasapi2sink
    MMFW_SINK_DIRECTSOUND = 0x4008, // directsoundsink
    MMFW_SINK_GLIMAGE = 0xA001,
    MMFW_SINK_VULKAN = 0xA002,      // vulkansink
    MMFW_SINK_VAAPI = 0xA003,
    MMFW_SINK_OSX = 0xA004,
    MMFW_SINK_D3D = 0xA005,         // d3dvideosink
    MMFW_SINK_D3D11 = 0xA006,
    MMFW_SINK_XIMAGE = 0xA007,
    MMFW_SINK_XVIMAGE = 0xA008,
    MMFW_SINK_WAYLAND = 0xA009,     // waylandsink
    MMFW_SINK_GTKWAYLAND = 0xA00A,  // gtkwaylandsink
    MMFW_SINK_V4L2 = 0xA00B,
    MMFW_SINK_TCPCLIENT = 0xA00C,
    MMFW_SINK_FAKE = 0xA00D,
    MMFW_SINK_AUTOVIDEO = 0xA00E,
};

// ---------------------------------------------------------------------------
// Back-end numbers.

// Video back-ends (mmfw_video_api): transform and sink implementations, and
// the capture APIs of video sources.
enum mmfw_video_api : int {
    MMFW_VAPI_SOFTWARE = 1,
    MMFW_VAPI_GL = 2,
    MMFW_VAPI_VAAPI = 3,
    MMFW_VAPI_VULKAN = 5,
    MMFW_VAPI_V4L2 = 6,
    MMFW_VAPI_OSX = 8,
    MMFW_VAPI_XIMAGE = 9,
    MMFW_VAPI_XVIMAGE = 10,
    MMFW_VAPI_LIBYUV = 13,
    MMFW_VAPI_AVF = 14,
    MMFW_VAPI_D3D9 = 18,
    MMFW_VAPI_D3D11 = 19,
    MMFW_VAPI_DX9 = 20,
    MMFW_VAPI_WAYLAND = 25,
    MMFW_VAPI_GTKWAYLAND = 26,
    MMFW_VAPI_PIPEWIRE = 27,
};

// Audio back-ends (mmfw_audio_api).
enum mmfw_audio_api : int {
    MMFW_AAPI_SOFTWARE = 1,
    MMFW_AAPI_WASAPI = 2,
    MMFW_AAPI_WASAPI2 = 3,
    MMFW_AAPI_COREAUDIO = 4,
    MMFW_AAPI_PULSE = 7,
    MMFW_AAPI_PIPEWIRE = 8,
};

// FourCC 'NONE': no format.
constexpr uint32_t MMFW_FOURCC_NONE = 0x454E4F4E;

// Fixed text fields hold at most 1023 characters.
constexpr int MMFW_TEXT_SIZE = 1024;
