/*
 * Frees all 64 slots in place, so later appends start at slot 0.
 */
#include "engine_properties.h"

engine_property_slots* engine_property_slots_init(engine_property_slots* table)
{
    if (!table)
        return nullptr;
    for (engine_property_slot& s : table->slot) {
        s.key = 0;
        s.value = ENGINE_PROPERTY_UNSET;
    }
    return table;
}
