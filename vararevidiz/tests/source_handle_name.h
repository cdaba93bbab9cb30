// The display name of a source in the handle table, read the way the
// registry and discovery tests compare names.
#pragma once

#include <string>

#include "mmfw_source.h"
#include "runtime/nethandle.h"

inline std::string source_handle_name(uint64_t handle)
{
    auto* h = static_cast<mmfw_source_handle*>(nethandle_acquire(nethandle_table_at(3), handle));
    char text[1024] = {};
    netbuf b{};
    b.data = reinterpret_cast<uint8_t*>(text);
    b.capacity = sizeof text - 1;
    h->ops.get_display_name(mmfw_source_handle_get(h, 0), &b);
    nethandle_release(nethandle_table_at(3), handle);
    return text;
}
