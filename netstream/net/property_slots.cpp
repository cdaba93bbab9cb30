/*
 * Keeps a fixed table of key and 64-bit value slots that describe video modes, audio formats and
 * single numbers. The put functions split a value into fields and write them under consecutive
 * keys, from a slot index the caller carries from call to call. The set functions only overwrite
 * keys already in the table, and the get functions look the keys up and rebuild the value. A table
 * must be initialised first, because key 0 marks a free slot and appending counts entries up to
 * the first free one.
 */
#include "net/property_slots.h"

#include <algorithm>
#include <cstring>
#include "runtime/netbytes.h"

engine_property_slots* engine_property_slots_init(engine_property_slots* table)
{
    if (!table)
        return nullptr;
    for (engine_property_slot& s : table->slot) {
        s.key = 0;
        s.value = PROPERTY_UNSET;
    }
    return table;
}

namespace {

enum value_type { video_mode, split_u64, scalar, audio_format };

// A value with several fields takes first_key, first_key + 1 and so on, so the keys of one
// property must stay consecutive in the enum.
struct selector_row {
    property_key_e first_key;
    value_type type;
};

// Indexed by selector.
const selector_row selectors[] = {
    {property_key_receive_mode, video_mode},
    {property_key_source_mode, video_mode},
    {property_key_video_send_level, scalar},
    {property_key_video_receive_level, scalar},
    {property_key_rate_num, split_u64},
    {property_key_encoder_limit, video_mode},
    {property_key_encoder_steps, split_u64},
    {property_key_encoder_smallest, video_mode},
    {property_key_encoder_largest, video_mode},
    {property_key_decoder_limit, video_mode},
    {property_key_decoder_steps, split_u64},
    {property_key_decoder_smallest, video_mode},
    {property_key_decoder_largest, video_mode},
    {property_key_third_source_mode, video_mode},
    {property_key_encoder_mask1, scalar},
    {property_key_decoder_mask1, scalar},
    {property_key_encoder_mask2, scalar},
    {property_key_decoder_mask2, scalar},
    {property_key_receive_format, audio_format},
    {property_key_send_format, audio_format},
    {property_key_audio_send_level, scalar},
    {property_key_audio_receive_level, scalar},
    {property_key_encoder_format, audio_format},
    {property_key_encoder_format1, audio_format},
    {property_key_encoder_format2, audio_format},
    {property_key_decoder_format, audio_format},
    {property_key_decoder_format1, audio_format},
    {property_key_decoder_format2, audio_format},
};
// Catches a missing or extra row but not a swapped one: rows must stand in the order of the
// selector values.
static_assert(sizeof selectors / sizeof selectors[0] == property_sel_decoder_format2 + 1, "a row per selector");
// Divides the table between the two put functions: selectors up to this one go through
// engine_property_put, later ones through engine_property_put_audio.
constexpr int32_t last_video_selector = property_sel_decoder_mask2;
constexpr int32_t last_selector = property_sel_decoder_format2;

constexpr unsigned mode_keys = 4;
constexpr unsigned format_keys = 5;

uint32_t u32_at(const void* value, size_t offset) { return netbytes_read<uint32_t>(value, offset); }

// The fields of a format as the slots hold them.
void format_fields(const netaudio_format* f, int64_t out[format_keys])
{
    out[0] = f->rate;
    out[1] = f->channels;
    out[2] = f->bits;
    out[3] = f->order;
    // Reads four bytes from offset 8, while engine_property_get_audio_format keeps only the low
    // byte of this field.
    out[4] = u32_at(f, 8);
}

// Returns how many slots the type takes, whatever the size. A mode, pair or format of the wrong
// size yields zeros, which the getters report as not set, yet its keys still get slots that a set
// function can fill later.
unsigned fields_of(const selector_row& row, const void* value, uint64_t size, int64_t out[format_keys])
{
    switch (row.type) {
    case video_mode:
        for (unsigned i = 0; i < mode_keys; ++i)
            out[i] = size == sizeof(netvideo_mode) ? u32_at(value, 4 * i) : 0;
        return mode_keys;
    case split_u64:
        for (unsigned i = 0; i < 2; ++i)
            out[i] = size == 8 ? u32_at(value, 4 * i) : 0;
        return 2;
    case audio_format:
        if (size == sizeof(netaudio_format))
            format_fields(static_cast<const netaudio_format*>(value), out);
        else
            std::fill(out, out + format_keys, 0);
        return format_keys;
    case scalar:
        // Stays in place when the value is null, empty or longer than 8 bytes.
        out[0] = PROPERTY_UNSET;
        if (size <= 8 && value)
            std::memcpy(&out[0], value, size);
        return 1;
    }
    return 0;
}

// Returns the index after the last slot written, for the next call: a mode put at 0 returns 4, and
// a pair put there returns 6. Keys already in the table are not looked for, so a repeated put at
// another index leaves a duplicate.
int32_t put(engine_property_slots* table, const void* value, uint64_t size, const selector_row& row, int32_t index)
{
    int64_t fields[format_keys];
    const unsigned n = fields_of(row, value, value ? size : 0, fields);
    for (unsigned i = 0; i < n; ++i, ++index) {
        // Fields written before the end was reached stay in the table. The -1 fails here again
        // when passed to the next put, so a chain of puts can be checked once at its end.
        if (index < 0 || index >= static_cast<int32_t>(PROPERTY_SLOT_COUNT))
            return -1;
        table->slot[index].key = static_cast<int16_t>(row.first_key + i);
        table->slot[index].value = fields[i];
    }
    return index;
}

// The first match wins, so with duplicate keys the lower slot is the one read and overwritten.
int find_slot(const engine_property_slots* table, int16_t key)
{
    for (unsigned i = 0; i < PROPERTY_SLOT_COUNT; ++i)
        if (table->slot[i].key == key)
            return static_cast<int>(i);
    return -1;
}

// Reads n keys; false when any is missing or unset.
bool read_keys(const engine_property_slots* table, property_key_e first_key, unsigned n, int64_t out[format_keys])
{
    for (unsigned i = 0; i < n; ++i) {
        out[i] = engine_property_get(table, static_cast<property_key_e>(first_key + i));
        if (out[i] == PROPERTY_UNSET)
            return false;
    }
    return true;
}

// Adds no slot: a missing key gives 0, with the fields before it already overwritten.
int write_keys(engine_property_slots* table, property_key_e first_key, const int64_t* fields, unsigned n)
{
    for (unsigned i = 0; i < n; ++i) {
        const int at = find_slot(table, static_cast<property_key_e>(first_key + i));
        if (at < 0)
            return 0;
        table->slot[at].value = fields[i];
    }
    return 1;
}

// Zero and all ones both count as not set.
bool is_set_u32(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }
bool is_set_u8(uint8_t v) { return v != 0 && v != 0xFF; }

// Stops at the first key 0, so entries behind a gap are not counted.
unsigned used_slots(const engine_property_slots* table)
{
    unsigned n = 0;
    while (n < PROPERTY_SLOT_COUNT && table->slot[n].key != 0)
        ++n;
    return n;
}

} // namespace

int32_t engine_property_put(engine_property_slots* table, const void* value, uint64_t size,
                            property_selector_e selector, int32_t index)
{
    // An unsuitable selector writes nothing and hands the index back unchanged, so it does not
    // show as a failure.
    if (selector < 0 || selector > last_video_selector || !table)
        return index;
    return put(table, value, size, selectors[selector], index);
}

int32_t engine_property_put_audio(engine_property_slots* table, const void* value, uint64_t size,
                                  property_selector_e selector, int32_t index)
{
    if (selector <= last_video_selector || selector > last_selector || !table)
        return index;
    return put(table, value, size, selectors[selector], index);
}

engine_property_slots* engine_property_append_all(engine_property_slots* destination,
                                                  const engine_property_slots* source)
{
    if (!destination || !source)
        return nullptr;
    const unsigned d = used_slots(destination);
    const unsigned s = used_slots(source);
    // A full table is refused on either side, even if the other is empty. Otherwise the sum may
    // just reach the slot count.
    if (d >= PROPERTY_SLOT_COUNT || s >= PROPERTY_SLOT_COUNT || d + s > PROPERTY_SLOT_COUNT)
        return nullptr;
    // Source entries land behind the existing ones, so for a key in both tables the destination's
    // value is still the one found.
    std::memcpy(&destination->slot[d], &source->slot[0], s * sizeof(engine_property_slot));
    return destination;
}

int engine_property_set_mode(engine_property_slots* table, const netvideo_mode* mode, property_key_e first_key)
{
    if (!table || !mode)
        return 0;
    // The field order must match the one engine_property_get_mode unpacks.
    const int64_t fields[mode_keys] = {mode->width, mode->height, mode->rate_num, mode->rate_den};
    return write_keys(table, first_key, fields, mode_keys);
}

int engine_property_set_audio_format(engine_property_slots* table, const netaudio_format* format,
                                     property_key_e first_key)
{
    if (!table || !format)
        return 0;
    int64_t fields[format_keys];
    format_fields(format, fields);
    return write_keys(table, first_key, fields, format_keys);
}

int engine_property_get_mode(netvideo_mode* out, const engine_property_slots* table, property_key_e first_key)
{
    int64_t v[format_keys];
    if (!out || !table || !read_keys(table, first_key, mode_keys, v))
        return 0;
    *out = {static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2]),
            static_cast<uint32_t>(v[3])};
    // By now the mode has been written to out, so a 0 from here leaves it changed, while a missing
    // key leaves it untouched.
    return is_set_u32(out->width) && is_set_u32(out->height) && is_set_u32(out->rate_num) && is_set_u32(out->rate_den);
}

int engine_property_get_pair(uint32_t out[2], const engine_property_slots* table, property_key_e first_key)
{
    int64_t v[format_keys];
    if (!out || !table || !read_keys(table, first_key, 2, v))
        return 0;
    out[0] = static_cast<uint32_t>(v[0]);
    out[1] = static_cast<uint32_t>(v[1]);
    return is_set_u32(out[0]) && is_set_u32(out[1]);
}

int engine_property_get_audio_format(netaudio_format* out, const engine_property_slots* table,
                                     property_key_e first_key)
{
    int64_t v[format_keys];
    if (!out || !table || !read_keys(table, first_key, format_keys, v))
        return 0;
    out->rate = static_cast<uint32_t>(v[0]);
    out->channels = static_cast<uint8_t>(v[1]);
    out->bits = static_cast<uint8_t>(v[2]);
    out->order = static_cast<uint16_t>(v[3]);
    out->letter = static_cast<uint8_t>(v[4]);
    std::memset(out->reserved, 0, sizeof out->reserved);
    // Order and letter are not checked, so a format with zero in either still counts as set.
    return is_set_u32(out->rate) && is_set_u8(out->channels) && is_set_u8(out->bits);
}

// A null table, a missing key and a stored PROPERTY_UNSET all give the same answer.
int64_t engine_property_get(const engine_property_slots* table, property_key_e key)
{
    const int at = table ? find_slot(table, key) : -1;
    return at < 0 ? PROPERTY_UNSET : table->slot[at].value;
}
