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

// Value types of the writers' selectors.
//
//  selector  first key  value          selector  first key  value
//   0        0x1000     video mode      14       0x1E80     scalar
//   1        0x1400     video mode      15       0x1E00     scalar
//   2, 3     0x1500/1   scalar          16       0x1F80     scalar
//   4        0x1600     split u64       17       0x1F00     scalar
//   5        0x1800     video mode      18       0x2000     audio format
//   6        0x1820     split u64       19       0x2400     audio format
//   7, 8     0x1840/80  video mode      20, 21   0x2500/1   scalar
//   9        0x1C00     video mode      22       0x2800     audio format
//   10       0x1C20     split u64       23, 24   0x2840/80  audio format
//   11, 12   0x1C40/80  video mode      25       0x2C00     audio format
//   13       0x1D00     video mode      26, 27   0x2C40/80  audio format
//
// A video mode takes four keys (width, height, rate numerator and
// denominator), an audio format five (rate, channels, bits, byte order, the
// 32-bit word at offset 8 with the sample kind), a split u64 two (low, then
// high half), a scalar one. 32-bit fields are stored zero-extended.

// Appends the selector's keys with the value from slot index on. The next
// free index; -1 when the table has no room (the slots already written
// stay) or index is negative; index unchanged for a selector above 17.
// A value of the wrong size writes zero fields (a scalar: up to 8 bytes
// into the low bytes of the unset pattern, longer leaves it unset).
int32_t engine_property_put(engine_property_slots* table, const void* value, uint64_t size, int32_t selector,
                            int32_t index);
// The same for the selectors 18 to 27.
int32_t engine_property_put_audio(engine_property_slots* table, const void* value, uint64_t size, int32_t selector,
                                  int32_t index);

// Appends every used slot of source behind the used slots of destination.
// destination; null (nothing changes) when either holds 64 used slots or
// together more than 64.
engine_property_slots* engine_property_append_all(engine_property_slots* destination,
                                                  const engine_property_slots* source);

// Overwrite the existing keys first_key, first_key + 1, ... with the mode
// (four keys) or the format (five). 1 when every key existed; 0 at the
// first missing one (earlier keys stay updated). They never add keys.
int engine_property_set_mode(engine_property_slots* table, const netvideo_mode* mode, int16_t first_key);
int engine_property_set_audio_format(engine_property_slots* table, const netaudio_format* format, int16_t first_key);

// Read the keys' first slots. 0, the output untouched, when any key is
// missing or unset; otherwise the fields are written and the answer is the
// completeness test: a mode with no field 0 or 0xFFFFFFFF, a pair whose
// halves are neither 0 nor 0xFFFFFFFF, a format with rate neither 0 nor
// 0xFFFFFFFF and channels and bits neither 0 nor 0xFF.
int engine_property_get_mode(netvideo_mode* out, const engine_property_slots* table, int16_t first_key);
int engine_property_get_pair(uint32_t out[2], const engine_property_slots* table, int16_t first_key);
int engine_property_get_audio_format(netaudio_format* out, const engine_property_slots* table, int16_t first_key);

// The value of the first slot with that key, PROPERTY_UNSET when
// none has it.
int64_t engine_property_get(const engine_property_slots* table, int16_t key);
