// The process-wide store of named values (the runtime's replace-mode blob
// registry): 4-byte numbers and UTF-16 texts under names "%s%08X" formed
// from a key and an index. The store exists while the core runtime runs.
#pragma once

#include <cstdint>
#include <string>

// Stores value (4 bytes, value word 0) under "%s%08X" of key and index,
// replacing an entry of that name. 0; -1 when the store does not exist or
// the value cannot be stored.
int property_set_int(const std::string& key, int32_t index, int32_t value);

// The first 4 bytes of entry key with index 9; 0x80000000 when the entry is
// absent, deleted or shorter than 4 bytes.
int32_t property_get_int(const std::string& key);

// Entry key with index 9 read as UTF-16 text (size / 2 units); "" when the
// entry is absent or deleted.
std::u16string property_get_text(const std::string& key);
