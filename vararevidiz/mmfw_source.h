// Media source descriptors: the recipe of a source element and what the
// engine asks about a source.
//
// Every media source (audio device, display, test source, virtual source fed
// through an appsrc) is described by one mmfw_source. It holds the factory
// name, instance name, caps text and property list from which the element
// wrapper makes the source element (mmfw_element_create_from_source), and
// the identity, kind, formats, keyed values and stored choice the engine
// reads. A descriptor lives behind a source handle object: a table of 42
// operations followed by two descriptor slots. Users call the operations with
// the descriptor as first argument; every operation answers netresult_ok on
// success and netresult_failed on failure and for a null descriptor.
// Getters that clear their output first leave it cleared on failure.
//
// The descriptor has no lock: it is filled before its handle is published,
// and afterwards one thread at a time may change it.
#pragma once

#include <gst/gst.h>

#include <cstdint>

#include "mmfw_property.h"
#include "mmfw_types.h"
#include "runtime/netbuf.h"
#include "runtime/netmedia.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

// Source kind flags (also the kind flags of a registry filter).
constexpr uint32_t MMFW_SOURCE_NATIVE = 1;
constexpr uint32_t MMFW_SOURCE_SCREEN = 2;
constexpr uint32_t MMFW_SOURCE_VIRTUAL = 4;
constexpr uint32_t MMFW_SOURCE_TEST = 8;

// Keys of the values the system stores on a source, with their sizes. Any
// other key is stored and returned unchanged, whatever its size.
constexpr int32_t MMFW_KEY_AUDIO_FORMAT = 0x2000; // 12-byte audio sample format; replaces the format list
constexpr int32_t MMFW_KEY_FIRST_MODE = 0x4000;   // 16-byte netvideo_mode
constexpr int32_t MMFW_KEY_THIRD_MODE = 0x4001;   // 16-byte netvideo_mode
constexpr int32_t MMFW_KEY_CURRENT_MODE = 0x4002; // 16-byte netvideo_mode; rebuilds the offered modes
constexpr int32_t MMFW_KEY_SCALE = 0x4003;        // 8-byte double

// Audio sample format: the core's 12-byte record (rate in Hz, channels, bits
// per sample, byte order 0x4C45 "LE" or else big endian, kind letter 'S',
// 'U' or 'F', three zero bytes).
using mmfw_audio_format = netaudio_format;

constexpr uint16_t MMFW_BYTE_ORDER_LE = NETAUDIO_ORDER_LE;

// True when rate is neither 0 nor all ones and channels and bits are
// neither 0 nor 255.
bool mmfw_audio_format_complete(const mmfw_audio_format* format);
// True when none of the four values is 0 or all ones.
bool mmfw_video_mode_complete(const netvideo_mode* mode);

struct mmfw_size_pair {
    uint32_t width;
    uint32_t height;
};

struct mmfw_rate_pair {
    uint32_t numerator;
    uint32_t denominator;
};

// One entry of the format list or of the keyed values: owned bytes.
struct mmfw_bytes {
    int32_t key; // keyed values only
    uint8_t* bytes;
    uint64_t size;
};

struct alignas(64) mmfw_source {
    GstDevice* device;         // one reference held, or null
    int32_t is_default;        // 1: the system's default device of its kind
    int32_t loopback;          // 1: captures the sound of an output device
    int32_t audio_api;         // mmfw_audio_api; 0 for video sources
    int32_t video_api;         // mmfw_video_api; 0 for audio sources
    uint32_t media_flags;      // mmfw_media_flags
    int32_t media_kind;        // 1 audio, 2 video
    uint32_t kind_flags;       // MMFW_SOURCE_*
    GPtrArray* properties;     // mmfw_property records, owned
    GPtrArray* formats;        // mmfw_bytes: 16-byte modes (video) or one 12-byte audio format
    GPtrArray* values;         // mmfw_bytes with their keys
    char factory[MMFW_TEXT_SIZE];      // factory of the source element
    char element_name[MMFW_TEXT_SIZE]; // instance name of the source element
    char caps[MMFW_TEXT_SIZE];         // caps the element's output is held to
    netbuf display_name;       // the source's name for people, in a block of the default pool
    uint32_t fourcc;           // raw format; 'NONE' until set
    netxid id;                 // the source's identifier
    int32_t role;              // 1 capture source, 2 appsrc source, 0 neither
    int32_t element_id;        // always 0
    uint64_t size_count;       // offered size ladder
    mmfw_size_pair* sizes;
    uint64_t rate_count;       // offered frame rates
    mmfw_rate_pair* rates;
    int32_t selected_format;   // -1 until set
    mmfw_bytes* blob;          // stored mode or format chosen for the source, or null
};

// The 42 operations of a source handle, in slot order.
struct mmfw_source_ops {
    int (*get_device)(mmfw_source* s, GstDevice** out);                 // 0: no reference added
    int (*get_audio_api)(mmfw_source* s, int* out);                     // 1
    int (*get_video_api)(mmfw_source* s, int* out);                     // 2
    int (*clear_properties)(mmfw_source* s);                            // 3
    int (*set_property)(mmfw_source* s, mmfw_property* property);       // 4: takes ownership (also on failure)
    int (*get_display_name)(mmfw_source* s, netbuf* out);               // 5
    int (*set_display_name)(mmfw_source* s, const netbuf* in);          // 6
    int (*get_id)(mmfw_source* s, netxid* out);                         // 7
    int (*set_id)(mmfw_source* s, const netxid* in);                    // 8
    int (*get_caps)(mmfw_source* s, char* buffer, uint64_t size);       // 9
    int (*set_factory_name)(mmfw_source* s, const char* text);          // 10
    int (*get_factory_name)(mmfw_source* s, char* buffer, uint64_t size); // 11
    int (*get_element_name)(mmfw_source* s, char* buffer, uint64_t size); // 12
    int (*get_property_count)(mmfw_source* s, uint64_t* out);           // 13
    int (*get_property_at)(mmfw_source* s, int index, mmfw_property** out); // 14: the record, not a copy
    int (*find_property)(mmfw_source* s, const char* name, mmfw_property** out); // 15: 1 found, 0 none
    int (*get_media_kind)(mmfw_source* s, int* out);                    // 16
    int (*get_kind_flags)(mmfw_source* s, uint32_t* out);               // 17
    int (*get_media_flags)(mmfw_source* s, uint32_t* out);              // 18
    int (*get_role)(mmfw_source* s, int* out);                          // 19
    int (*get_element_id)(mmfw_source* s, int* out);                    // 20
    int (*is_default)(mmfw_source* s, int* out);                        // 21
    int (*is_loopback)(mmfw_source* s, int* out);                       // 22
    int (*has_kind)(mmfw_source* s, uint32_t mask, int* out);           // 23
    int (*set_caps_format)(mmfw_source* s, const char* format, ...);    // 24
    int (*set_caps)(mmfw_source* s, const char* text);                  // 25
    int (*append_caps_format)(mmfw_source* s, const char* format, ...); // 26: ", " before unless empty
    int (*append_caps)(mmfw_source* s, const char* text);               // 27
    int (*set_fourcc)(mmfw_source* s, uint32_t fourcc);                 // 28
    int (*get_fourcc)(mmfw_source* s, uint32_t* out);                   // 29
    int (*query_value)(mmfw_source* s, uint64_t* out);                  // 30: *out = 0; no source has one
    int (*query_text)(mmfw_source* s, ...);                             // 31: writes nothing
    int (*unsupported)(mmfw_source* s, ...);                            // 32: always fails
    // 33: copies the first value of that key into out when it fits in room
    // bytes; fails when no value has the key or it is larger than room (out
    // untouched).
    int (*get_value)(mmfw_source* s, int32_t key, void* out, uint64_t room);
    // 34: replaces the first value of that key by a copy of size bytes at the
    // end of the list (empty for null data or size 0). The system's keys take
    // only their own size and non-null data (fails, nothing changed, otherwise);
    // 0x4002 then rebuilds the offered video modes, 0x2000 the audio format.
    int (*set_value)(mmfw_source* s, int32_t key, const void* data, uint64_t size);
    int (*get_format_count)(mmfw_source* s, uint64_t* out);             // 35
    int (*get_format_at)(mmfw_source* s, int index, void* out, uint64_t* size); // 36: out has room for 16 bytes
    int (*get_selected_format)(mmfw_source* s, int* out);               // 37
    // 38: copies the stored blob into out when it fits in room bytes; fails when
    // none is stored or it is larger (out untouched).
    int (*get_blob)(mmfw_source* s, void* out, uint64_t room);
    int (*set_selected_format)(mmfw_source* s, int index);              // 39: -1 <= index < count
    int (*set_blob)(mmfw_source* s, const void* data, uint64_t size);   // 40
    void (*destroy)(mmfw_source** s);                                   // 41: mmfw_source_free
};
static_assert(sizeof(mmfw_source_ops) == 42 * sizeof(void*));

// The handle-table object of one source: its operations and two descriptor
// slots (slot 1 holds a replacement installed when a virtual source is
// refreshed).
struct mmfw_source_handle {
    mmfw_source_ops ops;
    mmfw_source* slot[2];
};
static_assert(sizeof(mmfw_source_handle) == 352);

// Creates a descriptor and writes the 42 operations into ops. The media kind
// is 2 with the video bit, 1 with the audio bit; with neither the call
// returns null at once, writing nothing. The display name must carry data
// (its capacity is kept). The factory and instance names come from role,
// media flags and APIs. Null on failure, with nothing left allocated.
mmfw_source* mmfw_source_new(mmfw_source_ops* ops, const netxid* id, const netbuf* display_name, int role,
                             uint32_t kind_flags, uint32_t media_flags, GstDevice* device, int is_default,
                             int loopback, int audio_api, int video_api);

// Frees everything of the descriptor and clears *source. Null-safe.
void mmfw_source_free(mmfw_source** source);

// Slot 0 or 1 of a handle object; -1 gives slot 1 when it is set, else slot
// 0; any other index null.
mmfw_source* mmfw_source_handle_get(mmfw_source_handle* handle, int index);

// Destroys both descriptor slots of a handle object (its destroy callback).
void mmfw_source_handle_clear(mmfw_source_handle* handle);

// Offered modes.

// Rebuilds the size ladder, the frame rates and the format list from the
// source's current mode. A mode with a field 0 or all ones (after turning it
// to landscape) changes nothing. Fails for a null argument or when memory
// runs out (the old lists are gone then).
int mmfw_source_build_video_modes(mmfw_source* source, const netvideo_mode* current);

// Appends mode in the reference's orientation and aspect ratio, raised to
// even sizes, unless an equal entry is listed. An incomplete mode is stored
// as given. Fails for a null argument or no memory.
int mmfw_source_add_video_mode(mmfw_source* source, const netvideo_mode* reference, const netvideo_mode* mode);

// Makes the format list this one complete audio format; an incomplete one
// changes nothing. Fails for a null argument or no memory.
int mmfw_source_set_audio_format(mmfw_source* source, const mmfw_audio_format* format);
