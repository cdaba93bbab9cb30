// The 32-byte name of one window among the windows of its class. All
// zero means no key. Keys are compared byte for byte, never as text: a key
// made from an identifier holds its first bytes (at most 32) and zero bytes
// after them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

struct WindowKey {
    static constexpr size_t size = 32;
    std::array<uint8_t, size> bytes{};

    WindowKey() = default;

    // The 32 bytes at data (an identifier of the core: node, stream,
    // channel); all zero for a null pointer.
    explicit WindowKey(const uint8_t* data)
    {
        if (data)
            std::memcpy(bytes.data(), data, size);
    }

    // The first bytes of an identifier text, at most 32, then zero bytes.
    static WindowKey from_text(std::string_view text)
    {
        WindowKey key;
        std::memcpy(key.bytes.data(), text.data(), std::min(text.size(), size));
        return key;
    }

    bool is_zero() const
    {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
    }

    const uint8_t* data() const { return bytes.data(); }
    uint8_t* data() { return bytes.data(); }

    friend bool operator==(const WindowKey&, const WindowKey&) = default;
};
