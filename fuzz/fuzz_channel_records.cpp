// links: enginehost
// Channel lists and tables as they arrive from a peer or a signal: bytes of
// any length go through the checked views; whatever a view takes is cloned
// (the clone must equal it byte for byte), searched with a name taken from
// the input, and every descriptor's property slots are read and merged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "deam_host.h"
#include "net/binding_records.h"
#include "net/binding_names.h"
#include "net/property_slots.h"

namespace {

void teardown()
{
    deam_host* host = deam_host_current.load();
    deam_stop(&host);
}

bool setup()
{
    if (deam_start() != netresult_ok)
        return false;
    std::atexit(teardown);
    return true;
}

void read_properties(const engine_channel_desc& d, const engine_property_slots* other)
{
    netvideo_mode m{};
    netaudio_format f{};
    uint32_t pair[2];
    for (property_key_e key : {property_key_receive_mode, property_key_source_mode, property_key_encoder_limit,
                               property_key_encoder_smallest, property_key_encoder_largest, property_key_decoder_limit,
                               property_key_decoder_smallest, property_key_decoder_largest,
                               property_key_third_source_mode})
        engine_property_get_mode(&m, &d.properties, key);
    for (property_key_e key : {property_key_rate_num, property_key_encoder_steps, property_key_decoder_steps})
        engine_property_get_pair(pair, &d.properties, key);
    for (property_key_e key : {property_key_receive_format, property_key_send_format, property_key_encoder_format,
                               property_key_encoder_format1, property_key_encoder_format2, property_key_decoder_format,
                               property_key_decoder_format1, property_key_decoder_format2})
        engine_property_get_audio_format(&f, &d.properties, key);
    engine_property_slots merged = d.properties;
    if (engine_property_append_all(&merged, other) == &merged &&
        std::memcmp(&merged.slot[0], &d.properties.slot[0], sizeof(engine_property_slot)) != 0 &&
        d.properties.slot[0].key != 0)
        std::abort();  // the destination's own slots stay in front
}

void search(const engine_channel_list* list, const uint8_t name[NETXID_SIZE])
{
    netxid out;
    const int found = engine_channel_list_find_codec_stream(list, name, &out);
    if (found != 0 && found != 1)
        std::abort();
    const engine_channel_desc* d = engine_channel_list_find_stream(list, name);
    if (d && (d < list->channels || d >= list->channels + list->count))
        std::abort();
    for (uint64_t i = 0; i < list->count; ++i)
        read_properties(list->channels[i], &list->channels[(i + 1) % list->count].properties);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = setup();
    if (!ready || size < 1 + NETXID_SIZE)
        return 0;
    uint8_t name[NETXID_SIZE];
    std::memcpy(name, data + 1, NETXID_SIZE);
    // The record itself in a block of its own, so that reads past it show.
    const std::vector<uint8_t> bytes(data + 1 + NETXID_SIZE, data + size);
    const uint8_t* b = bytes.empty() ? nullptr : bytes.data();
    if (data[0] & 1) {
        const engine_channel_table* table = engine_channel_table_view(b, bytes.size());
        if (!table)
            return 0;
        // The clone equals its source in header, count and descriptors (the
        // four bytes after the header are zero in a table of ours).
        engine_channel_table* copy = engine_channel_table_clone(table);
        if (!copy || copy->zero != 0 || std::memcmp(&copy->session, &table->session, sizeof copy->session) != 0 ||
            copy->count != table->count ||
            std::memcmp(copy->channels, table->channels, table->count * sizeof(engine_channel_desc)) != 0)
            std::abort();
        engine_session_desc desc;
        engine_session_desc_build(&desc, copy);
        engine_channel_list* list = engine_channel_list_create(copy->count);
        if (!list)
            std::abort();
        for (uint64_t i = 0; i < copy->count; ++i)
            engine_channel_list_set(list, i, &copy->channels[i]);
        search(list, name);
        for (void* block : {static_cast<void*>(copy), static_cast<void*>(list)})
            engine_channel_free(&block);
    } else {
        const engine_channel_list* list = engine_channel_list_view(b, bytes.size());
        if (!list)
            return 0;
        engine_channel_list* copy = engine_channel_list_clone(list);
        if (!copy || std::memcmp(copy, list, bytes.size()) != 0)
            std::abort();
        search(list, name);
        void* block = copy;
        engine_channel_free(&block);
    }
    return 0;
}
