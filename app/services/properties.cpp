/*
 * Keeps named numbers and texts in the runtime's replace-mode blob registry; writers choose the
 * index, while both getters read index 9 alone.
 */
#include "services/properties.h"

#include <cstring>
#include <vector>

#include "runtime/netblob.h"
#include "runtime/netruntime.h"

namespace {

constexpr uint32_t read_index = 9;

} // namespace

int property_set_int(const std::string& key, int32_t index, int32_t value)
{
    // The store replaces an entry of the same name as it stores.
    return netblob_put(netruntime_blobs_replace(), key.c_str(), static_cast<uint32_t>(index), 0, &value,
                       sizeof value);
}

int32_t property_get_int(const std::string& key)
{
    int32_t value = 0;
    uint64_t size = 0;
    // A failed read and an entry under 4 bytes give the same INT32_MIN, so a caller cannot tell
    // either from a stored INT32_MIN.
    if (netblob_read(netruntime_blobs_replace(), key.c_str(), read_index, &value, sizeof value, &size) != 0 ||
        size < sizeof value)
        return INT32_MIN;
    return value;
}

std::u16string property_get_text(const std::string& key)
{
    netblob_registry* store = netruntime_blobs_replace();
    std::vector<uint8_t> bytes(256);
    for (;;) {
        uint64_t size = 0;
        if (netblob_read(store, key.c_str(), read_index, bytes.data(), bytes.size(), &size) != 0)
            return {};
        // A value replaced between two looks may have grown: look again.
        if (size <= bytes.size()) {
            // An odd last byte is dropped: 5 bytes give 2 units, and 4 bytes are copied.
            std::u16string text(size / 2, u'\0');
            std::memcpy(text.data(), bytes.data(), text.size() * 2);
            return text;
        }
        bytes.resize(size);
    }
}
