/*
 * Builds, copies and frees named GValue records and keeps them in lists that own them. Each typed
 * constructor fills a GValue on the stack and passes it to make, which copies it into a zeroed
 * heap record and unsets the temporary, so the record holds its own value. A record handed to a
 * list belongs to that list, which frees it through free_record. Nothing here takes a lock, so
 * threads sharing a list must order their calls themselves.
 */
#include "mmfw_property.h"

#include <gst/gst.h>

#include <cstdarg>
#include <cstring>

namespace {

// A record named name with the temporary value moved in (the temporary is
// copied and unset, as a GValue must be). Null when memory runs out; the
// temporary is unset either way.
mmfw_property* make(const char* name, GValue* temporary)
{
    auto* p = static_cast<mmfw_property*>(g_try_malloc0(sizeof(mmfw_property)));
    if (p) {
        g_strlcpy(p->name, name ? name : "", sizeof p->name);
        // g_value_init needs a zero-filled GValue; the zeroed allocation above provides it.
        g_value_init(&p->value, G_VALUE_TYPE(temporary));
        g_value_copy(temporary, &p->value);
    }
    g_value_unset(temporary);
    return p;
}

// Adapter for GPtrArray, which passes the record itself, while mmfw_property_free wants the
// address of a pointer. Only the local pointer is cleared.
void free_record(gpointer p)
{
    auto* property = static_cast<mmfw_property*>(p);
    mmfw_property_free(&property);
}

} // namespace

mmfw_property* mmfw_property_bool(const char* name, int flag)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_BOOLEAN);
    g_value_set_boolean(&v, flag != 0);
    return make(name, &v);
}

mmfw_property* mmfw_property_int(const char* name, int32_t value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT);
    g_value_set_int(&v, value);
    return make(name, &v);
}

mmfw_property* mmfw_property_uint(const char* name, uint32_t value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_UINT);
    g_value_set_uint(&v, value);
    return make(name, &v);
}

mmfw_property* mmfw_property_int64(const char* name, int64_t value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT64);
    g_value_set_int64(&v, value);
    return make(name, &v);
}

mmfw_property* mmfw_property_uint64(const char* name, uint64_t value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_UINT64);
    g_value_set_uint64(&v, value);
    return make(name, &v);
}

mmfw_property* mmfw_property_double(const char* name, double value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_DOUBLE);
    g_value_set_double(&v, value);
    return make(name, &v);
}

mmfw_property* mmfw_property_pointer(const char* name, void* value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_POINTER);
    g_value_set_pointer(&v, value);
    return make(name, &v);
}

mmfw_property* mmfw_property_string(const char* name, const char* value)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, value);
    return make(name, &v);
}

mmfw_property* mmfw_property_fraction(const char* name, uint32_t numerator, uint32_t denominator)
{
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_FRACTION);
    // GStreamer fractions are signed and need a denominator other than 0.
    gst_value_set_fraction(&v, static_cast<gint>(numerator), denominator ? static_cast<gint>(denominator) : 1);
    return make(name, &v);
}

mmfw_property* mmfw_property_int_array(const char* name, int element_type, int count, ...)
{
    // A count of 0 is accepted and gives an empty array.
    if (element_type != 1 || count < 0)
        return nullptr;
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_ARRAY);
    va_list args;
    va_start(args, count);
    // The caller must pass at least count arguments of type int; va_arg cannot detect a missing or
    // differently sized one.
    for (int i = 0; i < count; ++i) {
        GValue item = G_VALUE_INIT;
        g_value_init(&item, G_TYPE_INT);
        g_value_set_int(&item, va_arg(args, int));
        // The array takes over the contents of item, so item needs no g_value_unset.
        gst_value_array_append_and_take_value(&v, &item);
    }
    va_end(args);
    return make(name, &v);
}

mmfw_property* mmfw_property_copy(const mmfw_property* property)
{
    if (!property || !G_IS_VALUE(&property->value))
        return nullptr;
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_VALUE_TYPE(&property->value));
    g_value_copy(&property->value, &v);
    return make(property->name, &v);
}

void mmfw_property_free(mmfw_property** property)
{
    if (!property || !*property)
        return;
    // A record whose value was never initialised is still zeroed; unsetting it would raise a GLib
    // warning.
    if (G_IS_VALUE(&(*property)->value))
        g_value_unset(&(*property)->value);
    g_free(*property);
    *property = nullptr;
}

GPtrArray* mmfw_property_list_new() { return g_ptr_array_new_with_free_func(free_record); }

// Neither argument may be null, and property must not already be in the list: it would match its
// own name and be freed before being added again.
void mmfw_property_list_put(GPtrArray* list, mmfw_property* property)
{
    for (guint i = 0; i < list->len; ++i) {
        auto* old = static_cast<mmfw_property*>(g_ptr_array_index(list, i));
        if (std::strcmp(old->name, property->name) == 0) {
            g_ptr_array_remove_index(list, i); // frees the record
            break;
        }
    }
    g_ptr_array_add(list, property);
}

// The list keeps ownership. The result stays valid until the same name is put again or the array
// is freed.
mmfw_property* mmfw_property_list_find(GPtrArray* list, const char* name)
{
    if (!list || !name)
        return nullptr;
    for (guint i = 0; i < list->len; ++i) {
        auto* p = static_cast<mmfw_property*>(g_ptr_array_index(list, i));
        if (std::strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}
