// The daemon client's notifications, recorded in order.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core_rig.h"
#include "deam_service_control.h"
#include "services/deam_client.h"

namespace core_rig {

// Turns each notification of the interface into one entry of calls_, named after the method, and
// wakes the waiting threads. The mutex lets notifications arrive on one thread while a test reads
// or waits on another.
class DeamRecorder : public IZTDeam {
public:
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    bool wait_for_count(const std::string& what, long n)
    {
        // Counts the entries since the last clear(), so one recorded before this call satisfies it
        // at once. The predicate runs with mutex_ held and must read calls_ directly; calls()
        // would lock again. False after 60 seconds.
        return wait_until(mutex_, cv_, [&] { return std::count(calls_.begin(), calls_.end(), what) >= n; }, 60s);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // No wake-up is needed, as removing entries cannot make a waiter's count large enough.
        calls_.clear();
    }

    // These texts are what wait_for_count compares, letter for letter; a misspelt name waits out
    // the full deadline.
    void initializing() override { add("initializing"); }
    void initialized() override { add("initialized"); }
    void stopping() override { add("stopping"); }
    void stopped() override { add("stopped"); }
    void starting() override { add("starting"); }
    void started() override { add("started"); }
    void terminating() override { add("terminating"); }
    void terminated() override { add("terminated"); }

private:
    void add(const char* what)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(what);
        }
        // Waiters may look for different names, so all are woken, after the mutex is released so
        // that they can take it at once.
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

// The media engine is a later part of the core: a stand-in that starts and
// stops at once takes its place.
inline const deam_engine_ops stand_in_engine = {[](const engine_config*) { return 0; }, [] {}, [] {}};

// The configuration of a copy as the application fills it at start-up.
inline void fill_config(ZTConfig& c)
{
    // Fields not set here keep the values they had, so the defaults hold only for a configuration
    // that was not changed before.
    c.group_port = 60149;
    c.binding_table_value = 3;
    c.service_flags = 10;
    c.node_value = 2;
    c.node_flags = 0x17;
    c.user_id = raw("Ann");
    c.system_name = raw("velmora.test");
    c.instance_id = filled(0x42);
    c.audio_reexport_mode = c.video_profile_value = 256;
    c.video_source_kinds = 2;
    c.audio_source_kinds = 1;
    c.video_playback_value = c.audio_playback_value = 4;
    c.second_mode_flag = 1;
    c.audio_encoder_index = c.audio_decoder_index = c.video_encoder_index = 0;
    c.audio_class = c.video_class = 2;
    c.streamer_role = 2;
    c.viewer_role = 1;
    c.binder_direction = 3;
    c.p2p_channels = 1;
    c.p2p_profile = 2;
    c.idle_broadcast_profile = 2;
    c.video_mode_class = 2;
    c.avatar = ZTBuffer(std::vector<uint8_t>(300, 0xAB));
    // The order matters: on an empty column 19 goes to row 0 and 13 to row 1. A second fill of the
    // same object changes neither.
    c.write_processing(video_provider_column, 19);
    c.write_processing(video_provider_column, 13);
    c.audio_provider_pipe = 3;
    ZTVideoCodecDescriptor d = default_video_codec_descriptor();
    std::memcpy(d.data(), "\x01\x00\x00\x00", 4);
    // The descriptor must hold at least 856 + 48 = 904 bytes for this write.
    std::memset(d.data() + 856, 0xEE, 48); // the usage block, cleared when published
    std::memset(d.data() + 280, 'v', 8);
    c.video_codecs_a = {d};
}

} // namespace core_rig
