// The video window a viewing copy shows its picture in: a virtual video
// output of 640x360 at 30 frames per second, added to the engine's playback
// registry and chosen as its video output, as the application does for its
// window. Shared by the peer programs that run the media engine as a viewer.
#pragma once

#include <cstring>
#include <vector>

#include "engine.h"
#include "engine_control_call.h"
#include "mmfw_device.h"

namespace viewer_window {

// 0, or the failing control's result (also when no engine runs).
inline int32_t add()
{
    void* words[2] = {engine_current.load(), nullptr};
    if (!words[0])
        return netresult_refused;
    std::vector<uint8_t> request(8 + 2304, 0); // the record as the control reads it
    const int32_t side = 1;
    std::memcpy(request.data(), &side, sizeof side);
    mmfw_device_record record;
    mmfw_device_record_init(&record);
    netxid_from_str(&record.id, "viewer.window");
    record.virt.mode = netvideo_mode{640, 360, 30, 1};
    record.fourcc = netfourcc("I420");
    const char* name = "Video window";
    std::memcpy(record.name.text, name, std::strlen(name));
    record.name.length = std::strlen(name);
    std::memcpy(request.data() + 8, &record, 2304);
    int32_t r = engine_on_control_call(0x542C, request.data(), request.size(), 0, 0, words);
    if (r < 0)
        return r;
    engine_media_id select{1, record.id};
    return engine_on_control_call(0x541E, &select, sizeof select, 0, 0, words);
}

} // namespace viewer_window
