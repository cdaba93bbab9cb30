// The windows' synchronous calls into the media session engine: thin
// functions that build a request, emit it on the engine control signal on
// the caller's thread and read the answer. Without the core they give a
// fixed failure value and call nothing; so they do when the engine does not
// answer. Also: binding and stream name classes, the check and write-back of
// encoder profiles, the application's copy of the capture sources, the
// standard video modes and the node attribute command.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/netmedia.h"
#include "services/evaluation.h"
#include "services/media_records.h"
#include "services/runtime_config.h"

// Source kinds.
enum ZTSourceKind : int32_t { source_audio = 0, source_video = 1 };

// The value record of a picture control, as the picture windows make it: 8
// bytes, then int64 minimum, maximum and value of the control's scale.
struct ZTPictureValue {
    uint8_t head[8] = {};
    int64_t minimum = 0;
    int64_t maximum = 0;
    int64_t value = 0;
};
static_assert(sizeof(ZTPictureValue) == 32, "picture value layout");

using ZTCodecPair = std::pair<ZTAudioCodecDescriptor, ZTVideoCodecDescriptor>;

// 0x5400: the video output (an all-zero call clears it). Nothing returned.
void set_session_parameters(const uint8_t a[16], uint64_t value, const uint8_t b[16]);
// 0x5401: the video output's value word, 8 bytes. Nothing returned.
void set_output_value(uint64_t value);
// The connection (wl_display) of the video window's Wayland display, which
// the media framework hands every Wayland sink it builds from then on
// together with the surface of 0x5400; null for none.
void set_video_display(void* display);

// Capture sources. Counts 0, texts "", ids the no-source id, modes zero on
// failure.
uint64_t media_source_count(int32_t kind);
std::string media_source_name(int32_t kind, int32_t index);
ZTRawName media_source_id(int32_t kind, int32_t index);
ZTRawName media_source_current_id(int32_t kind);
uint64_t media_source_mode_count(const ZTRawName& id);
netvideo_mode media_source_mode(const ZTRawName& id, int32_t index);
// 0, or -1.
int media_source_set_mode(const ZTRawName& id, const netvideo_mode& mode);
netaudio_format media_source_audio_format(const ZTRawName& id);
netvideo_mode media_source_current_mode(const ZTRawName& id);
// Registers a virtual video source in the playback (receiving) registry.
// 0, or -1.
int add_video_source(const ZTRawName& id, const std::string& name, const std::string& description,
                     const netvideo_mode& mode_a, const netvideo_mode& mode_b, const netvideo_mode& mode_c);
// Registers a virtual audio source ("lpcm" samples of that format) in the
// receiving registry (0x5429). 0, or -1.
int add_audio_source(const ZTRawName& id, const std::string& name, const std::string& description,
                     const netaudio_format& format);
// Removes the virtual source of that kind from the receiving registry
// (0x542B audio, 0x542E video). 0, or -1.
int remove_virtual_source(int32_t kind, const ZTRawName& id);
// Chooses the source of that kind (0 audio, 1 video) for the sending side 0
// (0x5417: captured; the default-source id stands for the first source, the
// no-source id for none) or the receiving side 1 (0x541E). 0, or -1.
int select_media_source(int32_t side, int32_t kind, const ZTRawName& id);
// The receiving side's two virtual sources, as each core start registers
// them: when the audio receiving options hold 4, "virtual.viewer.audio.device"
// ("Audio", 48 kHz stereo S16LE); when the video ones do,
// "virtual.viewer.video.device" ("Display", the display's mode three times);
// each added, then chosen for playback. Results are not examined.
void add_receiving_sources(const ZTConfig& config, const netvideo_mode& display);
// Removes them again, as the core's stop does.
void remove_receiving_sources(const ZTConfig& config);

// Picture controls of the playback. 0, or -1.
int set_video_brightness(const ZTPictureValue& value);
int set_video_contrast(const ZTPictureValue& value);
int set_video_saturation(const ZTPictureValue& value);
int set_video_hue(const ZTPictureValue& value);
int set_force_aspect_ratio(int32_t flag);
// 0x543B: the picture's scale factors inside the sink, horizontal and
// vertical. 0, or -1.
int set_picture_scale(double horizontal, double vertical);
// 0x5447: where a sink that takes a render rectangle draws, in the
// window's coordinates (x, y, width, height). 0, or -1.
int set_render_rectangle(int32_t x, int32_t y, int32_t width, int32_t height);

// The codec catalogue.
uint64_t encoder_count(int32_t kind);
uint64_t usable_encoder_count(int32_t kind);
// The empty pair on failure.
ZTCodecPair encoder_descriptor_at(int32_t kind, int32_t index);
// Writes one half of the pair (audio for kind 0, video for 1) back to the
// catalogue entry at index. 0, or -1.
int update_video_encoder(int32_t kind, const ZTCodecPair& pair, int32_t index);
// Video decoders.
uint64_t decoder_count();
// 0x5444: decoder index's catalogue descriptor; the default (kind 0, an
// automatic choice) on failure.
ZTVideoCodecDescriptor decoder_descriptor_at(int32_t index);
// What set_preferred_decoder answers without the daemon host: no call made.
inline constexpr int32_t engine_call_skipped = INT32_MIN;
// 0x5445: the preferred video decoder. The engine's answer (0 taken, -91 an
// index beyond its decoders, -100 no engine), or engine_call_skipped.
int32_t set_preferred_decoder(int32_t index);

// 0 a point-to-point channel name, 1 a broadcast channel name, else -1.
int binding_channel_kind(const ZTRawName& name);
// The channel number for kind 0 or 1; 0x7FFFFFFF otherwise.
int32_t binding_channel_number(const ZTRawName& name, int kind);
// Class 0, 1 or 2 of a "stream.%08X" or "split.stream.%08X" name, else -1.
int stream_name_class(const ZTRawName& name);

// The identifiers a codec table names the catalogue's usable video encoders
// by, in the order their profiles take them; a missing entry ends the list.
std::vector<std::string> usable_video_encoder_ids();
// Video encoder profiles that have a range of modes, counted while the
// profiles match the usable encoders of the catalogue; 0 when their numbers
// differ.
int64_t count_encoder_profile_changes(const std::vector<ZTVideoEncoderProfile>& profiles);
// Writes ZTConfig's video encoder profiles into the catalogue's usable
// encoders: 0; 1 no profiles but usable encoders; -83 numbers or ids
// differ; -84 an entry is missing; -100 a write failed.
int apply_encoder_profiles();

// 46 modes: 23 sizes from 256x144 to 3840x2160, each at 30/1 then 60/1.
std::vector<netvideo_mode> standard_video_modes();

struct ZTAudioSource {
    std::string name;
    ZTRawName id{};
    netaudio_format format{};
};

struct ZTVideoSource {
    std::string name;
    ZTRawName id{};
    netvideo_mode current{};
    std::vector<netvideo_mode> modes;
};

// The application's copy of the engine's capture sources. No lock: it
// belongs to the window that made it.
struct MediaSourceList {
    std::vector<ZTAudioSource> audio;
    std::vector<ZTVideoSource> video;

    // Reads both lists again. 0; -1 at a source without name (the sources
    // before it stay).
    int refresh();
};

// Posts p2p_node_cmd_field, replacing the local node attribute of that name.
// The message handle, or 0.
uint64_t post_node_attribute(const ZTRawName& name, const void* value, uint64_t length);
