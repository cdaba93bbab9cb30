/*
 * Packs channel descriptors into one contiguous record, a fixed header followed by entries, and
 * turns such a record back into a channel table. On the way out, the send call builds the record,
 * serialize describes it as a flat list of typed fields for the channel writer, and the record is
 * then freed. On the way in, the check ties the byte count to the record's own size field before
 * an entry is read. Both directions derive the entry count from the size, since no separate count
 * is stored.
 */
#include "net/bind_record.h"

#include <cstring>
#include <new>
#include <vector>

#include "net/record_channel.h"

// Must match what p2p_bind_record_fields emits, because serialize sizes its array with it. The 2
// stands for the list begin and end markers, the final 1 for the end field; with n = 0 the list is
// left out entirely, giving header fields + 1.
uint64_t p2p_bind_record_field_count(uint64_t n)
{
    return P2P_BIND_HEADER_FIELDS + (n ? 2 + P2P_BIND_ENTRY_FIELDS * n : 0) + 1;
}

uint64_t p2p_bind_record_size(uint64_t n)
{
    // The bound is tested before the size is used, so 0 can only mean too many entries: an empty
    // record still has its header size.
    return n > BINDING_CHANNELS_MAX ? 0 : sizeof(p2p_bind_record) + n * sizeof(p2p_bind_entry);
}

namespace {

// The entry count the size field announces, or -1.
int64_t entries_of_size(uint64_t size)
{
    // The first test also guards the unsigned subtraction, which would wrap for a short size.
    // Header plus two entries gives 2; one byte more leaves a remainder and gives -1.
    if (size < sizeof(p2p_bind_record) || (size - sizeof(p2p_bind_record)) % sizeof(p2p_bind_entry))
        return -1;
    const uint64_t n = (size - sizeof(p2p_bind_record)) / sizeof(p2p_bind_entry);
    return n > BINDING_CHANNELS_MAX ? -1 : static_cast<int64_t>(n);
}

} // namespace

int64_t p2p_bind_record_check(const void* record, uint64_t length)
{
    if (!record || length < sizeof(p2p_bind_record))
        return -1;
    uint32_t size = 0;
    std::memcpy(&size, record, sizeof size);
    // The announced size must equal the bytes received, so later code may rely on either one.
    return size == length ? entries_of_size(length) : -1;
}

uint64_t p2p_bind_record_fields(const p2p_bind_record* record, nettlv_field* fields)
{
    // The count rests on the record's size field alone, so the memory behind record must really be
    // that long.
    const int64_t entries = record ? entries_of_size(record->size) : -1;
    if (entries < 0)
        return 0;
    uint64_t i = 0;
    // Stores a pointer to the value, not a copy, and has no bound: the record must outlive the
    // fields, and the array must hold p2p_bind_record_field_count entries.
    auto put = [&](uint8_t kind, uint64_t length, const void* value) { fields[i++] = {kind, length, value}; };
    put(nettlv_kind_u32, 4, &record->size);
    put(nettlv_kind_u32, 4, &record->type);
    put(nettlv_kind_u32, 4, &record->zero);
    put(nettlv_kind_u64, 8, &record->sequence);
    put(nettlv_kind_name, NETXID_SIZE, record->sequence_name);
    put(nettlv_kind_name, NETXID_SIZE, record->channel);
    put(nettlv_kind_u32, 4, &record->parameter);
    put(nettlv_kind_bytes, SESSION_TEXT_SIZE, record->text);
    if (entries) {
        put(nettlv_kind_list_begin, 0, nullptr);
        for (int64_t e = 0; e < entries; ++e) {
            const p2p_bind_entry& entry = record->entries[e];
            put(nettlv_kind_list_item, 0, nullptr);
            put(nettlv_kind_name, NETXID_SIZE, entry.channel);
            put(nettlv_kind_u32, 4, &entry.value);
            put(nettlv_kind_u32, 4, &entry.flags);
            put(nettlv_kind_name, NETXID_SIZE, entry.codec_stream);
            for (const engine_property_slot& s : entry.properties.slot) {
                put(nettlv_kind_u16, 2, &s.key);
                put(nettlv_kind_u64, 8, &s.value);
            }
        }
        put(nettlv_kind_list_end, 0, nullptr);
    }
    put(nettlv_kind_end, 0, nullptr);
    return i;
}

int32_t p2p_bind_record_serialize(uint64_t sender, const p2p_bind_record* record, int32_t)
{
    const int64_t entries = record ? entries_of_size(record->size) : -1;
    if (entries < 0)
        return netresult_bad_argument;
    std::vector<nettlv_field> fields;
    try {
        fields.resize(p2p_bind_record_field_count(static_cast<uint64_t>(entries)));
    } catch (const std::bad_alloc&) {
        return netresult_refused;
    }
    const uint64_t count = p2p_bind_record_fields(record, fields.data());
    return p2p_channel_write(sender, nullptr, 0, fields.data(), count);
}

p2p_bind_record* p2p_bind_record_build(uint32_t type, uint64_t sequence, const engine_address_set* set,
                                       const uint8_t* text, int32_t parameter, const engine_channel_desc* channels,
                                       uint64_t n)
{
    const uint64_t size = p2p_bind_record_size(n);
    if (!set || (n && !channels) || !size)
        return nullptr;
    auto* record = static_cast<p2p_bind_record*>(::operator new(size, std::nothrow));
    if (!record)
        return nullptr;
    // Zeroing first leaves a defined value in what is not set below, such as the text when none is
    // given.
    std::memset(record, 0, size);
    record->size = static_cast<uint32_t>(size);
    record->type = type;
    record->sequence = sequence;
    std::memcpy(record->sequence_name, set->address[engine_address_sequence].raw, NETXID_SIZE);
    std::memcpy(record->channel, set->address[engine_address_channel].raw, NETXID_SIZE);
    if (text)
        std::memcpy(record->text, text, SESSION_TEXT_SIZE);
    record->parameter = parameter;
    for (uint64_t i = 0; i < n; ++i) {
        p2p_bind_entry& e = record->entries[i];
        std::memcpy(e.channel, channels[i].slot.raw, NETXID_SIZE);
        // The names cross over here: flags travels as value and kind as flags. The table
        // conversion reverses this, so change both together.
        e.value = static_cast<int32_t>(channels[i].flags);
        e.flags = static_cast<int32_t>(channels[i].kind);
        std::memcpy(e.codec_stream, channels[i].stream.raw, NETXID_SIZE);
        e.properties = channels[i].properties;
    }
    return record;
}

void p2p_bind_record_free(p2p_bind_record* record)
{
    ::operator delete(record);
}

int32_t p2p_bind_record_send(uint64_t sender, uint32_t type, const engine_address_set* set, int32_t level,
                             const uint8_t* text, int32_t parameter, const engine_channel_desc* channels,
                             uint64_t n)
{
    // Arguments are checked before a sequence is taken from the sender, so a rejected call does
    // not touch it.
    if (!set || (n && !channels) || !p2p_bind_record_size(n))
        return netresult_bad_argument;
    p2p_bind_record* record =
        p2p_bind_record_build(type, p2p_sender_take_sequence(sender), set, text, parameter, channels, n);
    if (!record)
        return netresult_refused;
    const int32_t r = p2p_bind_record_serialize(sender, record, level);
    // Freed only once serialize has returned, as its fields point into the record.
    p2p_bind_record_free(record);
    return r;
}

// Text, parameter and address set come from the caller; from the record only the channel id and
// the entries are used. Returns null for a bad record, a null set or a failed table creation.
engine_channel_table* p2p_bind_record_to_channel_table(const void* data, uint64_t length,
                                                       const engine_address_set* set, const uint8_t* text,
                                                       int32_t parameter)
{
    const int64_t n = p2p_bind_record_check(data, length);
    if (n < 0 || !set)
        return nullptr;
    engine_channel_table* table = engine_channel_table_create(text, set, parameter, static_cast<uint64_t>(n));
    if (!table)
        return nullptr;
    const auto* record = static_cast<const p2p_bind_record*>(data);
    for (int64_t i = 0; i < n; ++i) {
        const p2p_bind_entry& e = record->entries[i];
        engine_channel_desc& d = table->channels[i];
        // Each row gets the same binding, the channel id from the record header. Ids are
        // normalized in the table's copy, as the input is const.
        std::memcpy(d.binding.raw, record->channel, NETXID_SIZE);
        netxid_normalize(&d.binding);
        std::memcpy(d.slot.raw, e.channel, NETXID_SIZE);
        netxid_normalize(&d.slot);
        d.flags = static_cast<uint32_t>(e.value);
        d.kind = static_cast<uint32_t>(e.flags);
        std::memcpy(d.stream.raw, e.codec_stream, NETXID_SIZE);
        netxid_normalize(&d.stream);
        d.properties = e.properties;
    }
    return table;
}
