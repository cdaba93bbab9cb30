// The outputs a viewing copy plays into: a virtual video output (640x360 at
// 30 frames per second unless given) for its window and, when asked, a virtual sound output
// of 48 kHz stereo, each added to the engine's playback registry and chosen,
// as the application does for its window and its sound. Shared by the peer
// programs that run the media engine as a viewer.
#pragma once

#include <cstring>
#include <vector>

#include "engine.h"
#include "engine_control.h"
#include "engine_control_call.h"
#include "mmfw_device.h"

namespace viewer_window {

// Adds a virtual output of the viewer (side 1) and selects it. 0, or the
// failing control's result (also when no engine runs).
inline int32_t add_output(int32_t media, mmfw_device_record& record, const char* id, const char* name)
{
    void* words[2] = {engine_current.load(), nullptr};
    if (!words[0])
        return netresult_refused;
    const uint64_t size = media == 0 ? 2264 : 2304; // the record as the control reads it
    std::vector<uint8_t> request(8 + size, 0);
    const int32_t side = 1;
    std::memcpy(request.data(), &side, sizeof side);
    netxid_from_str(&record.id, id);
    std::memcpy(record.name.text, name, std::strlen(name));
    record.name.length = std::strlen(name);
    std::memcpy(request.data() + 8, &record, size);
    const uint32_t add = media == 0 ? engine_control_add_virtual_audio : engine_control_add_virtual_video;
    int32_t r = engine_on_control_call(add, request.data(), request.size(), 0, 0, words);
    if (r < 0)
        return r;
    engine_media_id select{media, record.id};
    return engine_on_control_call(engine_control_select_playback, &select, sizeof select, 0, 0, words);
}

// The window's video output of that mode and, with `with_sound`, the
// sound output.
inline int32_t add(bool with_sound = false, netvideo_mode mode = {640, 360, 30, 1})
{
    mmfw_device_record picture;
    mmfw_device_record_init(&picture);
    picture.virt.mode = mode;
    picture.fourcc = netfourcc("I420");
    int32_t r = add_output(1, picture, "viewer.window", "Video window");
    if (r < 0 || !with_sound)
        return r;
    mmfw_device_record sound;
    mmfw_device_record_init(&sound);
    sound.audio.format = netaudio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    sound.api = 1;
    return add_output(0, sound, "viewer.sound", "Sound output");
}

} // namespace viewer_window
