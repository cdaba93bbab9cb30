// Property slots: the small key-value table every channel descriptor carries
// (format limits, levels, capability masks), fixed in size so that it
// travels inside channel lists and tables as plain bytes.
#pragma once

#include <cstdint>

constexpr unsigned ENGINE_PROPERTY_SLOT_COUNT = 64;
// The value of a slot that holds nothing.
constexpr int64_t ENGINE_PROPERTY_UNSET = INT64_MIN;

#pragma pack(push, 1)
// One slot, packed: 10 bytes.
struct engine_property_slot {
    int16_t key;                 // 0 = free slot
    int64_t value;               // ENGINE_PROPERTY_UNSET = unset
};
#pragma pack(pop)

// 64 packed slots, 640 bytes. Writers append from the first free slot; a
// reader takes the first slot with its key.
struct engine_property_slots {
    engine_property_slot slot[ENGINE_PROPERTY_SLOT_COUNT];
};

static_assert(sizeof(engine_property_slot) == 10, "packed slot");
static_assert(sizeof(engine_property_slots) == 640, "slot table layout");

// Sets every slot free (key 0) and unset. Returns the table (null stays null).
engine_property_slots* engine_property_slots_init(engine_property_slots* table);
