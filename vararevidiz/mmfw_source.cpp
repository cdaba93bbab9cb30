/*
 * Builds the descriptor of one media source and answers queries and changes on it through a table
 * of functions. mmfw_source_new fills the descriptor, makes its lists and copies source_ops out
 * for the handle, and mmfw_source_free, which is also the last slot of that table, undoes all of
 * it. Storing a keyed value can do more than keep bytes: the current-mode key makes a size ladder
 * and rebuilds the format list from it, and the audio-format key replaces that list. Formats,
 * keyed values and the blob are all mmfw_bytes records with their own copy of the data, so one
 * free function serves them.
 */
#include "mmfw_source.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "mmfw_names.h"
#include "runtime/netmem.h"

namespace {

// Serves both as the element destructor of the lists and for the blob, which may be null, hence
// the test.
void free_bytes(gpointer p)
{
    auto* entry = static_cast<mmfw_bytes*>(p);
    if (!entry)
        return;
    g_free(entry->bytes);
    g_free(entry);
}

// A new entry holding a copy of size bytes (none for null data or size 0).
mmfw_bytes* new_bytes(int32_t key, const void* data, uint64_t size)
{
    // Zeroed memory leaves bytes null and size 0, which is the form of an entry without data.
    auto* entry = static_cast<mmfw_bytes*>(g_try_malloc0(sizeof(mmfw_bytes)));
    if (!entry)
        return nullptr;
    entry->key = key;
    if (data && size) {
        entry->bytes = static_cast<uint8_t*>(g_try_malloc(size));
        if (!entry->bytes) {
            g_free(entry);
            return nullptr;
        }
        std::memcpy(entry->bytes, data, size);
        entry->size = size;
    }
    return entry;
}

// With free_bytes as the element destructor, removing an entry or dropping the last reference to
// the list also frees the entry's data.
GPtrArray* new_bytes_list() { return g_ptr_array_new_with_free_func(free_bytes); }

// The size a key of the system takes; 0 for other keys.
uint64_t system_key_size(int32_t key)
{
    switch (key) {
    case MMFW_KEY_AUDIO_FORMAT: return sizeof(mmfw_audio_format);
    case MMFW_KEY_FIRST_MODE:
    case MMFW_KEY_THIRD_MODE:
    case MMFW_KEY_CURRENT_MODE: return sizeof(netvideo_mode);
    case MMFW_KEY_SCALE: return sizeof(double);
    default: return 0;
    }
}

// Cuts the text to size - 1 bytes and always ends it with a zero. size must be at least 1, because
// size - 1 would wrap around for 0.
void copy_text(char* buffer, uint64_t size, const char* text)
{
    uint64_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

// Rejects an empty buffer before copy_text computes size - 1. Text that does not fit is cut and
// the call still succeeds.
int read_text(const char* text, char* buffer, uint64_t size)
{
    if (!buffer || !size)
        return netresult_failed;
    copy_text(buffer, size, text);
    return netresult_ok;
}

// Writes the formatted text into field (cut to 1023 characters), after what
// is there when append is set (", " between when the field is not empty).
void format_into(char* field, bool append, const char* format, va_list args)
{
    size_t used = append ? std::strlen(field) : 0;
    // snprintf returns 2 even when only the comma fits. With 1022 characters present, used becomes
    // 1024, and the next test stops before the remaining room is computed for the text.
    if (append && used > 0 && used < MMFW_TEXT_SIZE - 1)
        used += std::snprintf(field + used, MMFW_TEXT_SIZE - used, ", ");
    if (used >= MMFW_TEXT_SIZE - 1)
        return;
    std::vsnprintf(field + used, MMFW_TEXT_SIZE - used, format, args);
}

// T is deduced from both out and the member pointer, so a getter whose output type differs from
// its field does not compile. On failure out is left untouched.
template <typename T>
int get_field(mmfw_source* s, T* out, T mmfw_source::*field)
{
    if (!s || !out)
        return netresult_failed;
    *out = s->*field;
    return netresult_ok;
}

// Getters that clear their output before they check.
template <typename T>
int get_field_cleared(mmfw_source* s, T* out, T mmfw_source::*field)
{
    if (out)
        *out = 0;
    return get_field(s, out, field);
}

int op_get_device(mmfw_source* s, GstDevice** out) { return get_field(s, out, &mmfw_source::device); }
int op_get_audio_api(mmfw_source* s, int* out) { return get_field(s, out, &mmfw_source::audio_api); }
int op_get_video_api(mmfw_source* s, int* out) { return get_field(s, out, &mmfw_source::video_api); }

// When the new list cannot be made, properties stays null, and the property operations then fail
// on their null checks.
int op_clear_properties(mmfw_source* s)
{
    if (!s)
        return netresult_failed;
    if (s->properties)
        g_ptr_array_unref(s->properties);
    s->properties = mmfw_property_list_new();
    return s->properties ? netresult_ok : netresult_failed;
}

int op_set_property(mmfw_source* s, mmfw_property* property)
{
    if (!s || !s->properties || !property) {
        // The caller has given the record away whatever the result, so a rejected one is freed
        // here.
        mmfw_property_free(&property);
        return netresult_failed;
    }
    mmfw_property_list_put(s->properties, property);
    return netresult_ok;
}

int op_get_display_name(mmfw_source* s, netbuf* out)
{
    if (!s || !out)
        return netresult_failed;
    netbuf_assign(out, &s->display_name);
    return netresult_ok;
}

// A null or empty name is accepted and leaves the source without one. The old name is released
// first, so it is gone even if the allocation fails. The new block takes the input's capacity, not
// its text length.
int op_set_display_name(mmfw_source* s, const netbuf* in)
{
    if (!s)
        return netresult_failed;
    netbuf_release(&s->display_name);
    if (in && in->data && in->capacity) {
        if (!netbuf_alloc(&s->display_name, in->capacity))
            return netresult_failed;
        netbuf_assign(&s->display_name, in);
    }
    return netresult_ok;
}

int op_get_id(mmfw_source* s, netxid* out)
{
    if (!s || !out)
        return netresult_failed;
    std::memcpy(out, &s->id, sizeof s->id);
    return netresult_ok;
}

int op_set_id(mmfw_source* s, const netxid* in)
{
    if (!s || !in)
        return netresult_failed;
    std::memcpy(&s->id, in, sizeof s->id);
    return netresult_ok;
}

int op_get_caps(mmfw_source* s, char* buffer, uint64_t size)
{
    return s ? read_text(s->caps, buffer, size) : netresult_failed;
}

// Replaces the factory name that mmfw_source_new chose from role, media flags and APIs.
int op_set_factory_name(mmfw_source* s, const char* text)
{
    if (!s || !text)
        return netresult_failed;
    copy_text(s->factory, sizeof s->factory, text);
    return netresult_ok;
}

int op_get_factory_name(mmfw_source* s, char* buffer, uint64_t size)
{
    return s ? read_text(s->factory, buffer, size) : netresult_failed;
}

int op_get_element_name(mmfw_source* s, char* buffer, uint64_t size)
{
    return s ? read_text(s->element_name, buffer, size) : netresult_failed;
}

int op_get_property_count(mmfw_source* s, uint64_t* out)
{
    if (out)
        *out = 0;
    if (!s || !out || !s->properties)
        return netresult_failed;
    *out = s->properties->len;
    return netresult_ok;
}

// The record still belongs to the property list, so the pointer must not be kept across
// op_clear_properties, which drops that list.
int op_get_property_at(mmfw_source* s, int index, mmfw_property** out)
{
    if (out)
        *out = nullptr;
    if (!s || !out || !s->properties || index < 0 || static_cast<guint>(index) >= s->properties->len)
        return netresult_failed;
    *out = static_cast<mmfw_property*>(g_ptr_array_index(s->properties, index));
    return netresult_ok;
}

// Answers 1 or 0 for found or not found, and netresult_failed only for bad arguments. out may be
// null when the caller just wants to know whether the property exists.
int op_find_property(mmfw_source* s, const char* name, mmfw_property** out)
{
    if (out)
        *out = nullptr;
    if (!s || !s->properties || !name)
        return netresult_failed;
    mmfw_property* p = mmfw_property_list_find(s->properties, name);
    if (out)
        *out = p;
    return p ? 1 : 0;
}

int op_get_media_kind(mmfw_source* s, int* out) { return get_field_cleared(s, out, &mmfw_source::media_kind); }
int op_get_kind_flags(mmfw_source* s, uint32_t* out) { return get_field_cleared(s, out, &mmfw_source::kind_flags); }
int op_get_media_flags(mmfw_source* s, uint32_t* out)
{
    return get_field_cleared(s, out, &mmfw_source::media_flags);
}
int op_get_role(mmfw_source* s, int* out) { return get_field(s, out, &mmfw_source::role); }
int op_get_element_id(mmfw_source* s, int* out) { return get_field(s, out, &mmfw_source::element_id); }
int op_is_default(mmfw_source* s, int* out) { return get_field(s, out, &mmfw_source::is_default); }
int op_is_loopback(mmfw_source* s, int* out) { return get_field(s, out, &mmfw_source::loopback); }

// One shared bit is enough: a mask of 6 (screen or virtual) gives 1 for a source whose kind flags
// are 4. A mask of 0 gives 0.
int op_has_kind(mmfw_source* s, uint32_t mask, int* out)
{
    if (!s || !out)
        return netresult_failed;
    *out = (s->kind_flags & mask) != 0 ? 1 : 0;
    return netresult_ok;
}

int op_set_caps_format(mmfw_source* s, const char* format, ...)
{
    if (!s || !format)
        return netresult_failed;
    va_list args;
    va_start(args, format);
    format_into(s->caps, false, format, args);
    va_end(args);
    return netresult_ok;
}

int op_set_caps(mmfw_source* s, const char* text)
{
    // The text goes through "%s" so that percent signs in it are copied as they are and not read
    // as conversions.
    return text ? op_set_caps_format(s, "%s", text) : netresult_failed;
}

int op_append_caps_format(mmfw_source* s, const char* format, ...)
{
    if (!s || !format)
        return netresult_failed;
    va_list args;
    va_start(args, format);
    format_into(s->caps, true, format, args);
    va_end(args);
    return netresult_ok;
}

int op_append_caps(mmfw_source* s, const char* text)
{
    // Uses "%s" for the same reason as op_set_caps; the separator comes from format_into.
    return text ? op_append_caps_format(s, "%s", text) : netresult_failed;
}

int op_set_fourcc(mmfw_source* s, uint32_t fourcc)
{
    if (!s)
        return netresult_failed;
    s->fourcc = fourcc;
    return netresult_ok;
}

int op_get_fourcc(mmfw_source* s, uint32_t* out) { return get_field(s, out, &mmfw_source::fourcc); }

int op_query_value(mmfw_source* s, uint64_t* out)
{
    if (out)
        *out = 0;
    return s ? netresult_ok : netresult_failed;
}

int op_query_text(mmfw_source* s, ...) { return s ? netresult_ok : netresult_failed; }

int op_unsupported(mmfw_source*, ...) { return netresult_failed; }

// Returns the first entry with the key and, if asked, its position, which op_set_value needs to
// remove it. A null list counts as empty.
mmfw_bytes* find_value(mmfw_source* s, int32_t key, guint* index)
{
    for (guint i = 0; s->values && i < s->values->len; ++i) {
        auto* entry = static_cast<mmfw_bytes*>(g_ptr_array_index(s->values, i));
        if (entry->key == key) {
            if (index)
                *index = i;
            return entry;
        }
    }
    return nullptr;
}

// The stored size is not reported, so the caller must know it from the key. Room beyond the
// entry's size is left unwritten, and an empty entry succeeds even with a null out.
int op_get_value(mmfw_source* s, int32_t key, void* out, uint64_t room)
{
    if (!s)
        return netresult_failed;
    mmfw_bytes* entry = find_value(s, key, nullptr);
    if (!entry || entry->size > room || (entry->size && !out))
        return netresult_failed;
    if (entry->size)
        std::memcpy(out, entry->bytes, entry->size);
    return netresult_ok;
}

int op_set_value(mmfw_source* s, int32_t key, const void* data, uint64_t size)
{
    if (!s || !s->values)
        return netresult_failed;
    // This check comes before the old entry is removed, so a wrong size leaves the stored value
    // alone. It also guarantees that the copies into mode and format below read exactly as many
    // bytes as data holds.
    uint64_t own = system_key_size(key);
    if (own && (size != own || !data))
        return netresult_failed;
    guint index = 0;
    if (find_value(s, key, &index))
        g_ptr_array_remove_index(s->values, index);
    // The old entry is already removed here, so a failed allocation leaves the key without a
    // value.
    mmfw_bytes* entry = new_bytes(key, data, size);
    if (!entry)
        return netresult_failed;
    g_ptr_array_add(s->values, entry);
    if (key == MMFW_KEY_CURRENT_MODE) {
        netvideo_mode mode;
        // Copied into a local because data is an untyped pointer that need not be aligned for the
        // struct. The other system keys are stored only and trigger nothing.
        std::memcpy(&mode, data, sizeof mode);
        mmfw_source_build_video_modes(s, &mode);
    } else if (key == MMFW_KEY_AUDIO_FORMAT) {
        mmfw_audio_format format;
        std::memcpy(&format, data, sizeof format);
        mmfw_source_set_audio_format(s, &format);
    }
    return netresult_ok;
}

int op_get_format_count(mmfw_source* s, uint64_t* out)
{
    if (!s || !out || !s->formats)
        return netresult_failed;
    *out = s->formats->len;
    return netresult_ok;
}

// The size written tells the two kinds of entry apart: 16 for a video mode, 12 for an audio
// format.
int op_get_format_at(mmfw_source* s, int index, void* out, uint64_t* size)
{
    if (size)
        *size = 0;
    if (!s || !out || !size || !s->formats || index < 0 || static_cast<guint>(index) >= s->formats->len)
        return netresult_failed;
    auto* entry = static_cast<mmfw_bytes*>(g_ptr_array_index(s->formats, index));
    if (entry->size)
        std::memcpy(out, entry->bytes, entry->size);
    *size = entry->size;
    return netresult_ok;
}

int op_get_selected_format(mmfw_source* s, int* out)
{
    if (out)
        *out = -1;
    if (!s || !out || !s->formats)
        return netresult_failed;
    *out = s->selected_format;
    return netresult_ok;
}

int op_get_blob(mmfw_source* s, void* out, uint64_t room)
{
    if (!s || !s->blob || s->blob->size > room || (s->blob->size && !out))
        return netresult_failed;
    if (s->blob->size)
        std::memcpy(out, s->blob->bytes, s->blob->size);
    return netresult_ok;
}

int op_set_selected_format(mmfw_source* s, int index)
{
    // The length is cast to a signed type so that -1, meaning no choice, passes. In an unsigned
    // comparison -1 would become 4294967295 and be rejected as past the end.
    if (!s || !s->formats || index < -1 || index >= static_cast<int64_t>(s->formats->len))
        return netresult_failed;
    s->selected_format = index;
    return netresult_ok;
}

// Null data or size 0 stores an empty blob, which differs from having none: op_get_blob then
// succeeds and writes nothing. The old blob is freed first, so a failed allocation leaves none.
int op_set_blob(mmfw_source* s, const void* data, uint64_t size)
{
    if (!s)
        return netresult_failed;
    free_bytes(s->blob);
    s->blob = new_bytes(0, data, size);
    return s->blob ? netresult_ok : netresult_failed;
}

// The entries are positional and must follow the member order of mmfw_source_ops. Many slots share
// a signature, so two swapped getters would still compile and answer for each other.
const mmfw_source_ops source_ops = {
    op_get_device,         op_get_audio_api,      op_get_video_api,     op_clear_properties,
    op_set_property,       op_get_display_name,   op_set_display_name,  op_get_id,
    op_set_id,             op_get_caps,           op_set_factory_name,  op_get_factory_name,
    op_get_element_name,   op_get_property_count, op_get_property_at,   op_find_property,
    op_get_media_kind,     op_get_kind_flags,     op_get_media_flags,   op_get_role,
    op_get_element_id,     op_is_default,         op_is_loopback,       op_has_kind,
    op_set_caps_format,    op_set_caps,           op_append_caps_format, op_append_caps,
    op_set_fourcc,         op_get_fourcc,         op_query_value,       op_query_text,
    op_unsupported,        op_get_value,          op_set_value,         op_get_format_count,
    op_get_format_at,      op_get_selected_format, op_get_blob,         op_set_selected_format,
    op_set_blob,           mmfw_source_free,
};

// Resets pointers and counts together, so it can run again on an already cleared source, and the
// loops over the ladder see zero entries.
void clear_ladder(mmfw_source* s)
{
    g_free(s->sizes);
    s->sizes = nullptr;
    s->size_count = 0;
    g_free(s->rates);
    s->rates = nullptr;
    s->rate_count = 0;
}

// Empties the format list (a new empty list). false when it cannot be made.
bool reset_formats(mmfw_source* s)
{
    if (s->formats)
        g_ptr_array_unref(s->formats);
    // If this fails, formats is null, and the format operations and mmfw_source_add_video_mode
    // then fail on their null checks.
    s->formats = new_bytes_list();
    return s->formats != nullptr;
}

// All ones is treated like 0, as a value that was not given.
bool value_complete(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }

} // namespace

bool mmfw_audio_format_complete(const mmfw_audio_format* f)
{
    return f && netaudio_format_valid(*f);
}

bool mmfw_video_mode_complete(const netvideo_mode* m)
{
    return m && value_complete(m->width) && value_complete(m->height) && value_complete(m->rate_num) &&
           value_complete(m->rate_den);
}

mmfw_source* mmfw_source_new(mmfw_source_ops* ops, const netxid* id, const netbuf* display_name, int role,
                             uint32_t kind_flags, uint32_t media_flags, GstDevice* device, int is_default,
                             int loopback, int audio_api, int video_api)
{
    // Video is tested first, so a source with both media bits counts as video.
    int media_kind = mmfw_flags_video(media_flags) ? 2 : mmfw_flags_audio(media_flags) ? 1 : 0;
    if (!media_kind)
        return nullptr;
    auto* s = netmem_new<mmfw_source>();
    if (!s)
        return nullptr;
    // Takes the descriptor's own reference, which mmfw_source_free gives back; the caller keeps
    // its own.
    if (device)
        s->device = GST_DEVICE(gst_object_ref(device));
    s->is_default = is_default;
    s->loopback = loopback;
    s->audio_api = audio_api;
    s->video_api = video_api;
    s->media_flags = media_flags;
    s->media_kind = media_kind;
    s->kind_flags = kind_flags;
    s->role = role;
    s->element_id = 0;
    s->fourcc = MMFW_FOURCC_NONE;
    s->selected_format = -1;
    copy_text(s->factory, sizeof s->factory, mmfw_element_factory_name(role, 0, media_flags, audio_api, video_api));
    copy_text(s->element_name, sizeof s->element_name, mmfw_element_role_name(role, 0, media_flags));
    if (id)
        std::memcpy(&s->id, id, sizeof s->id);
    // Written before the name and the lists are made, so a filled table does not mean success;
    // only the returned pointer does.
    if (ops)
        *ops = source_ops;
    // The steps short-circuit: a missing or empty name ends the chain before anything is allocated
    // for it.
    bool ok = display_name && display_name->data && display_name->capacity &&
              netbuf_alloc(&s->display_name, display_name->capacity) &&
              netbuf_assign(&s->display_name, display_name);
    if (ok) {
        s->values = new_bytes_list();
        s->properties = mmfw_property_list_new();
        s->formats = new_bytes_list();
        ok = s->values && s->properties && s->formats;
    }
    if (!ok)
        mmfw_source_free(&s);
    return s;
}

// Dropping each list runs its element destructor, so the entries need no loop here. The descriptor
// itself goes last, since the other steps read its fields.
void mmfw_source_free(mmfw_source** source)
{
    if (!source || !*source)
        return;
    mmfw_source* s = *source;
    if (s->properties)
        g_ptr_array_unref(s->properties);
    if (s->formats)
        g_ptr_array_unref(s->formats);
    if (s->values)
        g_ptr_array_unref(s->values);
    netbuf_release(&s->display_name);
    free_bytes(s->blob);
    if (s->device)
        gst_object_unref(s->device);
    clear_ladder(s);
    netmem_delete(source);
}

mmfw_source* mmfw_source_handle_get(mmfw_source_handle* handle, int index)
{
    if (!handle)
        return nullptr;
    if (index == -1)
        return handle->slot[1] ? handle->slot[1] : handle->slot[0];
    if (index == 0 || index == 1)
        return handle->slot[index];
    return nullptr;
}

void mmfw_source_handle_clear(mmfw_source_handle* handle)
{
    if (!handle)
        return;
    // destroy receives the slot's address and clears it, so a second call finds nothing to free.
    // The function pointer is tested because a handle may hold no operations yet.
    for (auto& slot : handle->slot)
        if (slot && handle->ops.destroy)
            handle->ops.destroy(&slot);
}

// Offered modes.

namespace {

// Widths must stay in descending order: build_ladder takes the first entry not wider than the
// source as its starting point.
constexpr mmfw_size_pair size_ladder[17] = {
    {4096, 2160}, {3840, 2160}, {3360, 1890}, {2560, 1440}, {2048, 1152}, {1920, 1080},
    {1600, 900},  {1280, 720},  {1024, 576},  {960, 540},   {800, 450},   {768, 432},
    {640, 360},   {512, 288},   {384, 216},   {320, 180},   {256, 144},
};

// Also in descending order, so the first base that fits is the largest one. These are the last six
// sizes of size_ladder.
constexpr mmfw_size_pair virtual_bases[6] = {{768, 432}, {640, 360}, {512, 288}, {384, 216}, {320, 180}, {256, 144}};

// The sizes a source of landscape size l offers below its own; count set.
// Virtual sources interpolate between their size and a base size; others cut
// a window of the fixed ladder.
uint64_t build_ladder(bool virtual_source, netvideo_mode l, mmfw_size_pair* out)
{
    if (virtual_source) {
        mmfw_size_pair base = {256, 144};
        // The guard keeps the unsigned l.width - 640 from wrapping. The base must be at least 640
        // narrower than the source: 1920 gives a limit of 1280 and so the base 768x432, while for
        // 800 no base fits and 256x144 stays.
        if (l.width > 640)
            for (const auto& b : virtual_bases)
                if (b.width <= l.width - 640) {
                    base = b;
                    break;
                }
        const uint32_t percent[5] = {100, 80, 60, 40, 20};
        for (int k = 0; k < 5; ++k) {
            // Integer division rounds down. For 1920x1080 with base 768x432, the 80 percent step
            // is 768 + 1152 * 80 / 100 = 1689 by 432 + 648 * 80 / 100 = 950. The 100 percent step
            // is the source's own size, which the caller's width test skips.
            out[k].width = base.width + (l.width - base.width) * percent[k] / 100;
            out[k].height = base.height + (l.height - base.height) * percent[k] / 100;
        }
        out[5] = base;
        return 6;
    }
    // Stays 6 only for a source narrower than 256, where no entry fits; the caller then drops all
    // six as too wide.
    uint64_t count = 6;
    for (uint64_t i = 0; i < 17; ++i) {
        if (size_ladder[i].width > l.width)
            continue;
        uint64_t j = 0;
        // Runs on through the widths of 768 and more, and past them until six entries are counted.
        // A width of 1920 starts at index 5 and stops at 12, so 768x432 is the last size; 1280
        // starts at 7 and stops at 13, so 640x360 is.
        while (i + j < 17 && (size_ladder[i + j].width >= 768 || j < 6))
            ++j;
        if (i + j > 6)
            count = i + j;
        break;
    }
    // Copies from the top of the ladder, not from the starting entry, so sizes wider than the
    // source are included. mmfw_source_build_video_modes filters them out.
    std::memcpy(out, size_ladder, count * sizeof(mmfw_size_pair));
    return count;
}

} // namespace

int mmfw_source_build_video_modes(mmfw_source* s, const netvideo_mode* current)
{
    if (!s || !current)
        return netresult_failed;
    netvideo_mode m = *current;
    // l is the landscape form used to compare with the ladder, whose sizes are all landscape. m
    // keeps the real orientation and serves as the reference for each added mode.
    netvideo_mode l = m;
    if (l.width < l.height)
        std::swap(l.width, l.height);
    if (!mmfw_video_mode_complete(&l))
        return netresult_ok;
    clear_ladder(s);
    // 17 is the full length of size_ladder and the most build_ladder can write.
    mmfw_size_pair ladder[17];
    uint64_t count = build_ladder((s->kind_flags & MMFW_SOURCE_VIRTUAL) != 0, l, ladder);
    s->sizes = static_cast<mmfw_size_pair*>(g_try_malloc(count * sizeof(mmfw_size_pair)));
    s->rates = static_cast<mmfw_rate_pair*>(g_try_malloc(2 * sizeof(mmfw_rate_pair)));
    if (!s->sizes || !s->rates) {
        clear_ladder(s);
        return netresult_failed;
    }
    std::memcpy(s->sizes, ladder, count * sizeof(mmfw_size_pair));
    s->size_count = count;
    s->rates[0] = {60, 1};
    s->rates[1] = {30, 1};
    s->rate_count = 2;
    if (!reset_formats(s))
        return netresult_failed;
    // The all-zero mode is incomplete, so it is stored unchanged and becomes entry 0, ahead of the
    // real modes.
    netvideo_mode none = {0, 0, 0, 0};
    if (mmfw_source_add_video_mode(s, &m, &none) != 0)
        return netresult_failed;
    for (uint64_t r = 0; r < s->rate_count; ++r) {
        const mmfw_rate_pair rate = s->rates[r];
        // A rate above the source's is not offered: a 30/1 source skips 60 and gets only the 30
        // modes.
        if (m.rate_num < rate.numerator)
            continue;
        netvideo_mode own = {m.width, m.height, rate.numerator, rate.denominator};
        if (mmfw_source_add_video_mode(s, &m, &own) != 0)
            return netresult_failed;
        for (uint64_t k = 0; k < s->size_count; ++k) {
            const mmfw_size_pair size = s->sizes[k];
            // An equal width is dropped as well, since the source's own size was just added. A
            // non-virtual 1920x1080 source at 60/1 keeps 1600x900 down to 768x432, six sizes, so
            // the list ends with 1 + 2 * (1 + 6) = 15 entries.
            if (l.width <= size.width || l.height < size.height)
                continue;
            netvideo_mode x = {size.width, size.height, rate.numerator, rate.denominator};
            if (mmfw_source_add_video_mode(s, &m, &x) != 0)
                return netresult_failed;
        }
    }
    return netresult_ok;
}

int mmfw_source_add_video_mode(mmfw_source* s, const netvideo_mode* reference, const netvideo_mode* mode)
{
    if (!s || !reference || !mode || !s->formats)
        return netresult_failed;
    netvideo_mode x = *mode;
    if (mmfw_video_mode_complete(&x)) {
        bool ref_landscape = reference->width >= reference->height;
        bool x_landscape = x.width >= x.height;
        // A square size counts as landscape on both sides. For a 1080x1920 reference, 1280x720 is
        // turned to 720x1280.
        if (ref_landscape != x_landscape)
            std::swap(x.width, x.height);
        if (reference->width && reference->height)
            x.height = reference->height * x.width / reference->width;
        // Rounding to even comes after scaling, so the height is derived from the unrounded width.
        // Against 1366x768, a width of 1024 gives a height of 575, raised to 576.
        x.width += x.width & 1;
        x.height += x.height & 1;
    }
    // Compares the adjusted mode, so different requests that end up at the same size and rate are
    // listed once.
    for (guint i = 0; i < s->formats->len; ++i) {
        auto* entry = static_cast<mmfw_bytes*>(g_ptr_array_index(s->formats, i));
        netvideo_mode listed;
        // Entries of another size, such as an audio format, are skipped, so the copy below stays
        // within the entry's bytes.
        if (entry->size != sizeof listed)
            continue;
        std::memcpy(&listed, entry->bytes, sizeof listed);
        if (netvideo_mode_equals(listed, x))
            return netresult_ok;
    }
    mmfw_bytes* entry = new_bytes(0, &x, sizeof x);
    if (!entry)
        return netresult_failed;
    g_ptr_array_add(s->formats, entry);
    return netresult_ok;
}

int mmfw_source_set_audio_format(mmfw_source* s, const mmfw_audio_format* format)
{
    if (!s || !format)
        return netresult_failed;
    // Tested before the list is reset, so an incomplete format leaves the current list in place.
    if (!mmfw_audio_format_complete(format))
        return netresult_ok;
    if (!reset_formats(s))
        return netresult_failed;
    mmfw_bytes* entry = new_bytes(0, format, sizeof *format);
    if (!entry)
        return netresult_failed;
    g_ptr_array_add(s->formats, entry);
    return netresult_ok;
}
