/*
 * Builds, copies, checks and searches the blocks of channel descriptors that describe a binding. A
 * block is a header followed directly by its descriptors: the create functions size it, take it
 * zeroed from the shared pool and set the count, and the clone functions go through create before
 * copying descriptors over. Bytes that arrive from elsewhere are not copied; the view functions
 * check their count against the length and return the same memory. The pool pointer is the only
 * shared state, so binding_records_set_pool has to run before the first create.
 */
#include "net/binding_records.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "net/binding_names.h"
#include "runtime/netpool.h"
#include "runtime/netresult.h"

namespace {

std::atomic<netpool*> records_pool{nullptr};

void* alloc_zeroed(uint64_t size)
{
    // Loaded once, so the null check and the allocation use the same pointer even if the pool is
    // replaced in between.
    netpool* pool = records_pool.load();
    if (!pool || size == 0)
        return nullptr;
    void* block = netpool_alloc(pool, size);
    if (block)
        std::memset(block, 0, size);
    return block;
}

void init_descriptors(engine_channel_desc* channels, uint64_t n)
{
    // Runs after the block is zeroed, since zeroing afterwards would wipe the initialised slots.
    for (uint64_t i = 0; i < n; ++i)
        engine_property_slots_init(&channels[i].properties);
}

} // namespace

void binding_records_set_pool(netpool* pool)
{
    records_pool.store(pool);
}

uint64_t engine_channel_list_size(uint64_t n)
{
    // The limit is tested before the multiplication, so the product cannot wrap. Two channels give
    // 8 + 2 × 1056 = 2120 bytes; n = 0 gives 8, a valid empty list, which keeps 0 free to mean
    // refused.
    return n > BINDING_CHANNELS_MAX ? 0 : sizeof(engine_channel_list) + n * sizeof(engine_channel_desc);
}

uint64_t engine_channel_table_size(uint64_t n)
{
    return n > BINDING_CHANNELS_MAX ? 0 : sizeof(engine_channel_table) + n * sizeof(engine_channel_desc);
}

engine_address_set* engine_address_set_build(engine_address_set* set, const netxid* channel, const netxid* node,
                                             const netxid* endpoint, const netxid* sequence)
{
    if (!set)
        return nullptr;
    // The set is cleared before the sources are read, so no source may point into *set itself; it
    // would be copied as zeros.
    std::memset(set, 0, sizeof *set);
    const netxid* sources[engine_address_count] = {channel, node, endpoint, sequence};
    for (unsigned i = 0; i < engine_address_count; ++i)
        if (sources[i])
            set->address[i] = *sources[i];
    return set;
}

engine_channel_list* engine_channel_list_create(uint64_t n)
{
    const uint64_t size = engine_channel_list_size(n);
    auto* list = static_cast<engine_channel_list*>(size ? alloc_zeroed(size) : nullptr);
    if (!list)
        return nullptr;
    list->count = n;
    init_descriptors(list->channels, n);
    return list;
}

engine_channel_list* engine_channel_list_clone(const engine_channel_list* list)
{
    if (!list)
        return nullptr;
    engine_channel_list* copy = engine_channel_list_create(list->count);
    // Replaces the freshly initialised property slots with the source's bytes, so the copy carries
    // the source's properties.
    if (copy && list->count)
        std::memcpy(copy->channels, list->channels, list->count * sizeof(engine_channel_desc));
    return copy;
}

engine_channel_table* engine_channel_table_create(const uint8_t* text, const engine_address_set* set, int32_t kind,
                                                  uint64_t n)
{
    const uint64_t size = engine_channel_table_size(n);
    if (!set || !size)
        return nullptr;
    auto* table = static_cast<engine_channel_table*>(alloc_zeroed(size));
    if (!table)
        return nullptr;
    table->session.kind = kind;
    // All four pointers are non-null here, so every address is copied, including one that is all
    // zeros.
    engine_address_set_build(&table->session.addresses, &set->address[0], &set->address[1], &set->address[2],
                             &set->address[3]);
    if (text)
        std::memcpy(table->session.text, text, SESSION_TEXT_SIZE);
    table->count = n;
    init_descriptors(table->channels, n);
    return table;
}

int32_t engine_channel_free(void** slot)
{
    if (!slot || !*slot)
        return netresult_ok;
    // The block goes to the pool set at the time of this call; nothing in the block records which
    // pool it came from.
    netpool* pool = records_pool.load();
    if (!pool)
        return netresult_failed;
    return netpool_free(pool, slot);
}

namespace {

// Count of a list or table read from its bytes, checked against the length.
bool counted(const void* bytes, uint64_t length, uint64_t header, uint64_t count_at)
{
    // The length test comes first so that the eight count bytes, at offset 808 in a table, lie
    // inside the buffer.
    if (!bytes || length < header)
        return false;
    uint64_t n;
    std::memcpy(&n, static_cast<const uint8_t*>(bytes) + count_at, sizeof n);
    // The count is bounded before it is multiplied, so a huge n cannot wrap round to a matching
    // length. A list with n = 2 passes only at exactly 2120 bytes; 2119 and 2121 both fail.
    return n <= BINDING_CHANNELS_MAX && length == header + n * sizeof(engine_channel_desc);
}

// True when the name is the plain or split stream name of id.
bool names_stream(const uint8_t name[NETXID_SIZE], uint32_t id)
{
    // Id 0x1F gives "stream.0000001F" and "split.stream.0000001F". The comparison covers the whole
    // record, so the bytes after the text have to match as well.
    uint8_t plain[NETXID_SIZE], split[NETXID_SIZE];
    netxid_format_raw(plain, "stream.%08X", id);
    netxid_format_raw(split, "split.stream.%08X", id);
    return std::memcmp(name, plain, NETXID_SIZE) == 0 || std::memcmp(name, split, NETXID_SIZE) == 0;
}

} // namespace

engine_session_desc* engine_session_desc_build(engine_session_desc* out, const engine_channel_table* table)
{
    if (!out)
        return nullptr;
    // Cleared before the table is read, so out must not be the table's own session.
    std::memset(out, 0, sizeof *out);
    if (!table)
        return out;
    const engine_address_set& a = table->session.addresses;
    out->kind = table->session.kind;
    engine_address_set_build(&out->addresses, &a.address[0], &a.address[1], &a.address[2], &a.address[3]);
    std::memcpy(out->text, table->session.text, SESSION_TEXT_SIZE);
    return out;
}

engine_channel_list* engine_channel_list_set(engine_channel_list* list, uint64_t index,
                                             const engine_channel_desc* desc)
{
    if (!list || !desc || index >= list->count)
        return nullptr;
    std::memcpy(&list->channels[index], desc, sizeof *desc);
    return list;
}

engine_channel_table* engine_channel_table_clone(const engine_channel_table* table)
{
    if (!table)
        return nullptr;
    engine_channel_table* copy =
        engine_channel_table_create(table->session.text, &table->session.addresses, table->session.kind, table->count);
    if (copy && table->count)
        std::memcpy(copy->channels, table->channels, table->count * sizeof(engine_channel_desc));
    return copy;
}

const engine_channel_list* engine_channel_list_view(const void* bytes, uint64_t length)
{
    return counted(bytes, length, sizeof(engine_channel_list), offsetof(engine_channel_list, count))
               ? static_cast<const engine_channel_list*>(bytes)
               : nullptr;
}

const engine_channel_table* engine_channel_table_view(const void* bytes, uint64_t length)
{
    return counted(bytes, length, sizeof(engine_channel_table), offsetof(engine_channel_table, count))
               ? static_cast<const engine_channel_table*>(bytes)
               : nullptr;
}

int engine_channel_list_find_codec_stream(const engine_channel_list* list, const uint8_t stream[NETXID_SIZE],
                                          netxid* out)
{
    if (!list || !stream || !out)
        return 0;
    for (uint64_t i = 0; i < list->count; ++i) {
        const engine_channel_desc& d = list->channels[i];
        if (!(d.kind & CHANNEL_KIND_CODEC_STREAM))
            continue;
        uint32_t id = 0;
        // Unlike a mere mismatch, which moves on to the next descriptor, this return leaves later
        // codec streams unsearched; *out stays untouched.
        if (codec_stream_name_id(d.stream.raw, &id) != 0)
            return 0;
        if (names_stream(stream, id)) {
            *out = d.stream;
            return 1;
        }
    }
    return 0;
}

const engine_channel_desc* engine_channel_list_find_stream(const engine_channel_list* list,
                                                           const uint8_t codec_stream[NETXID_SIZE])
{
    uint32_t id = 0;
    // The id is read once up front, because here the codec stream is the key and the list supplies
    // the candidates.
    if (!list || !codec_stream || codec_stream_name_id(codec_stream, &id) != 0)
        return nullptr;
    for (uint64_t i = 0; i < list->count; ++i) {
        const engine_channel_desc& d = list->channels[i];
        // The result points into the list and is valid only as long as the list's block is.
        if (!(d.kind & CHANNEL_KIND_CODEC_STREAM) && names_stream(d.stream.raw, id))
            return &d;
    }
    return nullptr;
}
