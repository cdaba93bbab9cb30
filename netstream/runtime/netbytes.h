// Values at byte offsets of packed records, requests and messages. They are
// copied in and out, so no alignment of the record is assumed.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

template <typename T>
T netbytes_read(const void* record, uint64_t offset)
{
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}

template <typename T>
void netbytes_write(void* record, uint64_t offset, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>, "plain values only");
    std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof value);
}
