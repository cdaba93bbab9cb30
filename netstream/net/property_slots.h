// Property slots: the small key-value table every channel descriptor carries
// (format limits, levels, capability masks), fixed in size so that it
// travels inside channel lists and tables as plain bytes.
#pragma once

#include <cstdint>

#include "runtime/netmedia.h"

constexpr unsigned PROPERTY_SLOT_COUNT = 64;
// The value of a slot that holds nothing.
constexpr int64_t PROPERTY_UNSET = INT64_MIN;

#pragma pack(push, 1)
// One slot, packed: 10 bytes.
struct engine_property_slot {
    int16_t key;                 // 0 = free slot
    int64_t value;               // PROPERTY_UNSET = unset
};
#pragma pack(pop)

// 64 packed slots, 640 bytes. Writers append from the first free slot; a
// reader takes the first slot with its key.
struct engine_property_slots {
    engine_property_slot slot[PROPERTY_SLOT_COUNT];
};

static_assert(sizeof(engine_property_slot) == 10, "packed slot");
static_assert(sizeof(engine_property_slots) == 640, "slot table layout");

// Sets every slot free (key 0) and unset. Returns the table (null stays null).
engine_property_slots* engine_property_slots_init(engine_property_slots* table);

// Keys: the first key of each group, which holds one key per field of its
// value in the field order (a video mode four: width, height, rate numerator
// and denominator; an audio format five: rate, channels, bits, byte order,
// the 32-bit word at offset 8 with the sample kind; a split u64 two: low,
// then high half; a scalar one). 32-bit fields are stored zero-extended.
enum property_key_e : int16_t {
    property_key_receive_mode = 0x1000,        // mode: asked by the receiver
    property_key_source_mode = 0x1400,         // mode: the sender's current capture source
    property_key_video_send_level = 0x1500,    // scalar
    property_key_video_receive_level = 0x1501, // scalar
    property_key_rate_num = 0x1600,            // split u64, low half: advised frame-rate numerator
    property_key_rate_den = 0x1601,            //   high half: its denominator
    property_key_encoder_limit = 0x1800,       // mode: the chosen encoder's largest, later the send mode
    property_key_encoder_steps = 0x1820,       // split u64: encoder width step, height step
    property_key_encoder_smallest = 0x1840,    // mode: a video encoder's smallest
    property_key_encoder_largest = 0x1880,     // mode: a video encoder's largest
    property_key_decoder_limit = 0x1C00,       // mode: the chosen decoder's largest
    property_key_decoder_steps = 0x1C20,       // split u64: decoder width step, height step
    property_key_decoder_smallest = 0x1C40,    // mode: a video decoder's smallest
    property_key_decoder_largest = 0x1C80,     // mode: a video decoder's largest
    property_key_third_source_mode = 0x1D00,   // mode: the third capture source mode
    property_key_encoder_mask1 = 0x1E80,       // scalar: a video encoder's first capability mask
    property_key_decoder_mask1 = 0x1E00,       // scalar: a video decoder's first capability mask
    property_key_encoder_mask2 = 0x1F80,       // scalar: a video encoder's second capability mask
    property_key_decoder_mask2 = 0x1F00,       // scalar: a video decoder's second capability mask
    property_key_receive_format = 0x2000,      // format: asked by the receiver
    property_key_send_format = 0x2400,         // format: the sender's
    property_key_audio_send_level = 0x2500,    // scalar
    property_key_audio_receive_level = 0x2501, // scalar
    property_key_encoder_format = 0x2800,      // format: the chosen encoder's second, later the send format
    property_key_encoder_format1 = 0x2840,     // format: an audio encoder's first
    property_key_encoder_format2 = 0x2880,     // format: an audio encoder's second
    property_key_decoder_format = 0x2C00,      // format: the chosen decoder's second
    property_key_decoder_format1 = 0x2C40,     // format: an audio decoder's first
    property_key_decoder_format2 = 0x2C80,     // format: an audio decoder's second
};

// The writers' selectors: selector n appends the group of the n-th key above
// (0 to 17 through engine_property_put, 18 to 27 through
// engine_property_put_audio).
enum property_selector_e : int32_t {
    property_sel_receive_mode = 0,
    property_sel_source_mode = 1,
    property_sel_video_send_level = 2,
    property_sel_video_receive_level = 3,
    property_sel_rate_advice = 4,
    property_sel_encoder_limit = 5,
    property_sel_encoder_steps = 6,
    property_sel_encoder_smallest = 7,
    property_sel_encoder_largest = 8,
    property_sel_decoder_limit = 9,
    property_sel_decoder_steps = 10,
    property_sel_decoder_smallest = 11,
    property_sel_decoder_largest = 12,
    property_sel_third_source_mode = 13,
    property_sel_encoder_mask1 = 14,
    property_sel_decoder_mask1 = 15,
    property_sel_encoder_mask2 = 16,
    property_sel_decoder_mask2 = 17,
    property_sel_receive_format = 18,
    property_sel_send_format = 19,
    property_sel_audio_send_level = 20,
    property_sel_audio_receive_level = 21,
    property_sel_encoder_format = 22,
    property_sel_encoder_format1 = 23,
    property_sel_encoder_format2 = 24,
    property_sel_decoder_format = 25,
    property_sel_decoder_format1 = 26,
    property_sel_decoder_format2 = 27,
};

// Appends the selector's keys with the value from slot index on. The next
// free index; -1 when the table has no room (the slots already written
// stay) or index is negative; index unchanged for a selector above 17.
// A value of the wrong size writes zero fields (a scalar: up to 8 bytes
// into the low bytes of the unset pattern, longer leaves it unset).
int32_t engine_property_put(engine_property_slots* table, const void* value, uint64_t size,
                            property_selector_e selector, int32_t index);
// The same for the selectors 18 to 27.
int32_t engine_property_put_audio(engine_property_slots* table, const void* value, uint64_t size,
                                  property_selector_e selector, int32_t index);

// Appends every used slot of source behind the used slots of destination.
// destination; null (nothing changes) when either holds 64 used slots or
// together more than 64.
engine_property_slots* engine_property_append_all(engine_property_slots* destination,
                                                  const engine_property_slots* source);

// Overwrite the existing keys first_key, first_key + 1, ... with the mode
// (four keys) or the format (five). 1 when every key existed; 0 at the
// first missing one (earlier keys stay updated). They never add keys.
int engine_property_set_mode(engine_property_slots* table, const netvideo_mode* mode, property_key_e first_key);
int engine_property_set_audio_format(engine_property_slots* table, const netaudio_format* format,
                                     property_key_e first_key);

// Read the keys' first slots. 0, the output untouched, when any key is
// missing or unset; otherwise the fields are written and the answer is the
// completeness test: a mode with no field 0 or 0xFFFFFFFF, a pair whose
// halves are neither 0 nor 0xFFFFFFFF, a format with rate neither 0 nor
// 0xFFFFFFFF and channels and bits neither 0 nor 0xFF.
int engine_property_get_mode(netvideo_mode* out, const engine_property_slots* table, property_key_e first_key);
int engine_property_get_pair(uint32_t out[2], const engine_property_slots* table, property_key_e first_key);
int engine_property_get_audio_format(netaudio_format* out, const engine_property_slots* table,
                                     property_key_e first_key);

// The value of the first slot with that key, PROPERTY_UNSET when
// none has it.
int64_t engine_property_get(const engine_property_slots* table, property_key_e key);
