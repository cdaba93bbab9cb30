// The values the program hands the core before it starts it: the VA-API
// codec records of the command line's switches, the media framework's
// feature values, the media back-ends of this platform, and the program's
// folders in the store of named values.
//
// Thread: the GUI thread, before the start command is posted (ZTConfig has
// no lock). The store functions need the core runtime (its store) to exist
// and answer -1 for each entry that could not be stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "services/evaluation.h"
#include "services/runtime_config.h"

// The five codecs of the VA-API switches, in the order their records are
// appended.
enum vaapi_codec : int { vaapi_h264 = 0, vaapi_h265, vaapi_vp8, vaapi_vp9, vaapi_av1, vaapi_codec_count };

using vaapi_codec_flags = std::array<bool, vaapi_codec_count>;

// A 912-byte VA-API encoder (decoder false) or decoder record of codec: NV12
// into the codec, or the codec into I420; codec id -1; driver (at most 255
// bytes kept) and "VA-API" as its two texts; back-end 3; the codec's
// mode-limit word (4 H.264, 2 H.265, 0 otherwise); modes from 64x64 at 1/1
// to 3840x2160 at 60/1 for mode class 2, else to 768x768 at 30/1; sizes
// aligned to 32x32. Every other byte is zero.
ZTVideoCodecDescriptor vaapi_codec_record(bool decoder, int codec, const std::string& driver, int32_t mode_class);

// Appends an encoder record for each set encoder flag to video_codecs_a,
// then a decoder record for each set decoder flag to video_codecs_b, in
// codec order, with the configuration's mode class.
void append_vaapi_records(ZTConfig& config, const vaapi_codec_flags& encoders, const vaapi_codec_flags& decoders,
                          const std::string& driver);

// The VA-API video back-end's feature value: 0 without post-processing;
// with it 46 when a VA-API decoder is switched on, else 44.
int32_t vaapi_feature_value(bool post_processing, bool any_decoder);

// One feature value of the media framework's back-ends.
struct feature_value {
    const char* name; // "frmwrk.aud.ftrs" or "frmwrk.vid.ftrs"
    int32_t backend;  // the back-end id: the entry's index
    int32_t value;
};

// The nine values in the order they are stored, with vaapi as the VA-API
// video value.
std::array<feature_value, 9> feature_values(int32_t vaapi);

// Stores the nine values. 0; -1 when one could not be stored (the others
// still are).
int store_feature_values(int32_t vaapi);

// The media back-ends of this platform: PulseAudio (7) for the audio
// provider and consumer; software processing (1) for audio in both rows; the
// video provider and consumer columns offered GL, libyuv, GL, software (rows
// keep the first two that fit); the software video provider (1) and the
// X image sink (9) as video consumer.
void choose_media_backends(ZTConfig& config);

// The desktop's part, after the back-ends: on a Wayland session (the
// session says so, as discovery reads it, or the windows are on a Wayland
// display) the screens come through the desktop's screen-share portal and
// PipeWire (`pipewire_capture`); on a Wayland display the picture goes
// through the Wayland sink (25). An X11 session changes nothing.
void choose_desktop_values(ZTConfig& config, bool wayland_session, bool wayland_display);

// The capture's values at core start, by `pipewire_capture`: the video
// sources are the screens either way (a portal's monitor is a screen source
// as an X screen is); a PipeWire capture takes the capture pair 6, 1.
void choose_capture_values(ZTConfig& config);

// The start record's values that are the same at every start of this
// program, in one place: both roles (streamer 2, viewer 1, binder direction
// 3), node flags 0x17, node value 2, service flags 10, the re-export mode
// and the video profile value 256, audio source kinds 1, playback values 4,
// the capture's values (choose_capture_values), the second mode flag 1, the
// first encoder and decoder of each kind but the video decoder (a setting),
// binding table value 3, one point-to-point channel on profile 2, no idle
// broadcast channels on profile 2, the default devices for playback, no
// acceptance at once, audio and video class 2; the node's system name and
// group port as given. No field of the user's settings is touched: those
// come from the settings alone (apply_core_settings, after each save).
void set_fixed_start_values(ZTConfig& config, const ZTRawName& system_name, uint16_t group_port);

// Stores the program's folders: "fs.path" 0 the program folder and 10 the
// folder the media framework loads its GStreamer modules from, as 8-bit
// text, "fs.path" 9 the data folder as UTF-16, each with value word 1 and no
// terminator; then "fs.path.encoding" 0, 9 and 10 as the numbers 0, 2 and 0.
// 0; -1 when an entry could not be stored.
int store_folder_entries(const std::string& program_folder, const std::string& data_folder,
                         const std::string& plugin_folder);
