// Pending element properties: a name and a GValue, set on an element (or on
// one of its pads) when the element is added to its pipeline.
//
// Records are allocated zeroed with g_malloc0 and freed with
// mmfw_property_free (the value unset, then g_free). Every constructor cuts
// the name to 1023 characters and returns null when memory runs out.
#pragma once

#include <glib-object.h>

#include <cstdint>

struct mmfw_property {
    char name[1024]; // property name, at most 1023 characters
    GValue value;    // value of the property's type
};

mmfw_property* mmfw_property_bool(const char* name, int flag);
mmfw_property* mmfw_property_int(const char* name, int32_t value);
mmfw_property* mmfw_property_uint(const char* name, uint32_t value);
mmfw_property* mmfw_property_int64(const char* name, int64_t value);
mmfw_property* mmfw_property_uint64(const char* name, uint64_t value);
mmfw_property* mmfw_property_double(const char* name, double value);
mmfw_property* mmfw_property_pointer(const char* name, void* value);
// A copy of the text (null stays null).
mmfw_property* mmfw_property_string(const char* name, const char* value);
mmfw_property* mmfw_property_fraction(const char* name, uint32_t numerator, uint32_t denominator);
// A GStreamer value array of count ints, in argument order. element_type 1
// (int) is the only one accepted; any other gives null.
mmfw_property* mmfw_property_int_array(const char* name, int element_type, int count, ...);
// A new record with the same name and a copy of the value; null for null.
mmfw_property* mmfw_property_copy(const mmfw_property* property);

// Unsets the value, frees the record and clears *property. Null-safe.
void mmfw_property_free(mmfw_property** property);

// A list of pending properties: a GPtrArray of mmfw_property records that
// the list owns. Freeing the array frees every record.
GPtrArray* mmfw_property_list_new();

// Removes and frees the first record named like property (exact byte
// comparison), then appends property at the end: the list keeps the order
// in which names were last set. The list takes ownership.
void mmfw_property_list_put(GPtrArray* list, mmfw_property* property);

// The first record of that name, or null.
mmfw_property* mmfw_property_list_find(GPtrArray* list, const char* name);
