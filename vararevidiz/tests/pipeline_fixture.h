// What the provider and consumer tests share: the pipeline signal with a
// recorder of every event (encoded media copied out of the chain), the
// back-end choices the application stores, codec descriptors made from
// numbers, and registries of test sources.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "gst_fixture.h"
#include "gst_plugins_fixture.h"
#include "mmfw_codec.h"
#include "mmfw_consumer.h"
#include "mmfw_events.h"
#include "mmfw_frame.h"
#include "mmfw_init.h"
#include "mmfw_provider.h"
#include "mmfw_source_registry.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"
#include "runtime/netsignal.h"

namespace mmfw_test {

// True once the object has left the table, false when it is still there a
// minute on: a destruction that never ends fails the test instead of
// hanging it.
inline bool gone(nethandle_table* table, uint64_t handle)
{
    return wait_for([&] { return !nethandle_exists(table, handle); }, std::chrono::seconds(60));
}

// One encoded frame as the engine would copy it.
struct media_frame {
    int32_t media;            // of the stream record
    uint64_t timestamp;
    uint32_t flags;
    uint32_t orientation;
    std::vector<uint8_t> data;
};

struct recorded_event {
    uint32_t code;
    std::vector<uint8_t> payload;
    uint64_t chain_frames; // 0x5A04: frames in the chain
    uint64_t chain_bytes;  // 0x5A04: the byte count handed over
};

// Records every pipeline event; copies each 0x5A04 chain.
class event_log {
public:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<recorded_event> events;
    std::vector<media_frame> frames;

    static int32_t on_event(uint32_t code, const void* data, uint64_t length, uint64_t a, uint64_t b, void** user)
    {
        auto* self = static_cast<event_log*>(*user);
        const auto* p = static_cast<const uint8_t*>(data);
        recorded_event e{code, p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>{}, 0, 0};
        std::lock_guard<std::mutex> hold(self->lock);
        if (code == MMFW_EVENT_MEDIA) {
            int32_t media = 0;
            std::memcpy(&media, p + 4, sizeof media);
            for (auto* f = reinterpret_cast<const mmfw_frame*>(a); f; f = f->next) {
                ++e.chain_frames;
                self->frames.push_back({media, f->timestamp, f->flags, f->orientation,
                                        std::vector<uint8_t>(f->data, f->data + f->size)});
            }
            e.chain_bytes = *reinterpret_cast<const uint64_t*>(b);
        }
        self->events.push_back(std::move(e));
        self->changed.notify_all();
        return 0;
    }
    // Events of that code, frames of that medium.
    size_t count(uint32_t code) { return tally(events, [code](const recorded_event& e) { return e.code == code; }); }
    size_t frame_count(int32_t media)
    {
        return tally(frames, [media](const media_frame& f) { return f.media == media; });
    }
    template <typename List, typename Pred>
    size_t tally(const List& list, Pred pred)
    {
        std::lock_guard<std::mutex> hold(lock);
        return static_cast<size_t>(std::count_if(list.begin(), list.end(), pred));
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(lock);
        events.clear();
        frames.clear();
    }
};

// Stores a 4-byte value in the runtime's replace-mode store.
inline void store_int(const char* key, uint32_t index, int32_t value)
{
    ASSERT_EQ(netblob_put(netruntime_blobs_replace(), key, index, 0, &value, sizeof value), 0);
}

// The choices the application stores on Linux: audio pipes 7; provider
// processing 13 then 1; a consumer on plain X (sink 9, 13 then 1) unless
// gl; features 0x68 (1), 0x6A (2), 0x78 (13).
inline void store_linux_choices(bool gl = false)
{
    for (const char* key : {"frmwrk.aud.prov.pipe", "frmwrk.aud.cons.pipe"})
        store_int(key, 0, 7);
    store_int("frmwrk.vid.prov.pipe", 0, 9);
    store_int("frmwrk.vid.prov.proc", 0, 13);
    store_int("frmwrk.vid.prov.proc", 1, 1);
    store_int("frmwrk.vid.cons.pipe", 0, gl ? 2 : 9);
    store_int("frmwrk.vid.cons.proc", 0, gl ? 2 : 13);
    store_int("frmwrk.vid.cons.proc", 1, gl ? 13 : 1);
    store_int("frmwrk.vid.ftrs", 1, 0x68);
    store_int("frmwrk.vid.ftrs", 2, 0x6A);
    store_int("frmwrk.vid.ftrs", 13, 0x78);
}

// A codec descriptor: direction 1 encoder / 2 decoder, implementation id,
// API, FourCC in and out.
inline void codec_record(uint8_t* record, int32_t direction, int32_t impl, int32_t api, uint32_t in, uint32_t out)
{
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_DIRECTION, direction);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_KIND, 1);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_API_CLASS, 1);
    mmfw_codec_write<uint32_t>(record, MMFW_CODEC_IN_FOURCC, in);
    mmfw_codec_write<uint32_t>(record, MMFW_CODEC_OUT_FOURCC, out);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_API, api);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_IMPL_ID, impl);
}

// Video encoders and decoders by codec (2 H.264, 4 VP8).
inline void video_encoder(uint8_t* record, uint32_t codec)
{
    if (codec == MMFW_VIDEO_VP8)
        return codec_record(record, 1, MMFW_ENC_VP8, 24, netfourcc("I420"), netfourcc("VP8X"));
    codec_record(record, 1, MMFW_ENC_X264, 22, netfourcc("I420"), netfourcc("H264"));
    mmfw_codec_write<uint64_t>(record, MMFW_CODEC_PROFILES, MMFW_PROFILE_BASELINE | MMFW_PROFILE_MAIN);
    mmfw_codec_write<uint64_t>(record, MMFW_CODEC_REQ_PROFILE, MMFW_PROFILE_MAIN);
}
inline void video_decoder(uint8_t* record, uint32_t codec)
{
    if (codec == MMFW_VIDEO_VP8)
        return codec_record(record, 2, MMFW_DEC_VP8, 24, netfourcc("VP8X"), netfourcc("I420"));
    codec_record(record, 2, MMFW_DEC_AV_H264, 1, netfourcc("H264"), netfourcc("I420"));
}

// The pipeline signal with a recorder, plug-ins registered, the stored
// choices, and registries holding one video and one audio test source.
class pipelines : public ::testing::Test {
protected:
    netxid signal{};
    uint64_t connection = 0;
    event_log log;
    mmfw_source_registry* video_sources = nullptr;
    mmfw_source_registry* audio_sources = nullptr;
    netxid video_id{}, audio_id{};

    void SetUp() override
    {
        gst_with_builtin_plugins();
        netxid_from_str(&signal, MMFW_PIPELINE_SIGNAL);
        ASSERT_EQ(netsignal_create_str(MMFW_PIPELINE_SIGNAL), 0);
        netcallback_spec spec = netcallback_make(&event_log::on_event, &log);
        connection = netsignal_connect(&signal, &spec);
        ASSERT_NE(connection, 0u);
        store_linux_choices();
        mmfw_source_filter vf{0, 1, 2, MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL, nullptr, {}};
        mmfw_source_filter af{0, 1, 1, MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL, nullptr, {}};
        video_sources = mmfw_source_registry_create(&vf);
        audio_sources = mmfw_source_registry_create(&af);
        ASSERT_TRUE(video_sources && audio_sources);
        netxid_from_str(&video_id, "vtest.red");
        netxid_from_str(&audio_id, "atest.tone");
    }
    void TearDown() override
    {
        // Sources go on the handle table's own thread: wait until they have.
        std::vector<uint64_t> sources = mmfw_source_registry_list(video_sources);
        for (uint64_t h : mmfw_source_registry_list(audio_sources))
            sources.push_back(h);
        mmfw_source_registry_destroy(&video_sources);
        mmfw_source_registry_destroy(&audio_sources);
        for (uint64_t h : sources)
            EXPECT_TRUE(gone(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), h)) << "source " << h << " outlived its registry";
        netsignal_disconnect(&signal, connection);
        netsignal_destroy(MMFW_PIPELINE_SIGNAL);
    }

    // A live red (pattern 4) I420 test source of that mode.
    void add_video_source(uint32_t width, uint32_t height, uint32_t rate, int pattern = 4)
    {
        netvideo_mode mode{width, height, rate, 1};
        ASSERT_EQ(mmfw_source_registry_add_video_test(video_sources, MMFW_VAPI_SOFTWARE, &video_id, &mode,
                                                      netfourcc("I420"), pattern), 0);
    }
    // A live 48 kHz stereo sine of frequency Hz.
    void add_audio_source(double frequency = 440)
    {
        mmfw_audio_format format{48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
        ASSERT_EQ(mmfw_source_registry_add_audio_test(audio_sources, MMFW_AAPI_SOFTWARE, &audio_id, &format, 0,
                                                      frequency), 0);
    }
    // Sets a keyed value on the video test source.
    void set_video_value(int32_t key, const void* data, uint64_t size)
    {
        uint64_t handle = mmfw_source_registry_find(video_sources, video_id.raw, 1);
        ASSERT_NE(handle, 0u);
        nethandle_table* table = nethandle_table_at(MMFW_SOURCE_TABLE_SLOT);
        auto* h = static_cast<mmfw_source_handle*>(nethandle_acquire(table, handle));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->ops.set_value(mmfw_source_handle_get(h, -1), key, data, size), 0);
        nethandle_release(table, handle);
    }

    // A provider configuration for the flags over the test sources:
    // Opus audio, video of codec at the target size, 30/1.
    mmfw_provider_config provider_config(uint32_t flags, uint32_t width, uint32_t height)
    {
        mmfw_provider_config c;
        mmfw_provider_config_init(&c);
        c.flags = flags;
        netxid_from_str(&c.audio.name, "stream.00000001");
        netxid_from_str(&c.video.name, "stream.00000002");
        c.audio.registry = audio_sources;
        c.audio.source = audio_id;
        c.audio.format = {48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
        codec_record(c.audio.codec, 1, MMFW_ENC_OPUS, 1, netfourcc("lpcm"), netfourcc("opus"));
        c.video.registry = video_sources;
        c.video.source = video_id;
        video_encoder(c.video.codec, mmfw_flags_video_codec(flags));
        c.video.target = {width, height, 30, 1};
        return c;
    }

    // Waits until pred holds (the log's lock held while it is asked).
    // The limit is for a hang: the encoders and decoders under the
    // sanitizers run at a small share of a core on a busy machine.
    bool wait_log(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(120))
    {
        std::unique_lock<std::mutex> hold(log.lock);
        return log.changed.wait_for(hold, limit, pred);
    }
};

// Releases a pipeline handle and waits until it has been destroyed.
inline void release_pipeline(uint64_t& handle)
{
    if (!handle)
        return;
    nethandle_release(mmfw_pipeline_table(), handle);
    EXPECT_TRUE(gone(mmfw_pipeline_table(), handle)) << "pipeline " << handle << " still there after its release";
    handle = 0;
}

// Runs fn on the acquired object of a pipeline handle.
template <typename T, typename Fn>
auto with_object(uint64_t handle, Fn fn)
{
    auto* object = static_cast<T*>(nethandle_acquire(mmfw_pipeline_table(), handle));
    EXPECT_NE(object, nullptr);
    struct release {
        uint64_t handle;
        ~release() { nethandle_release(mmfw_pipeline_table(), handle); }
    } hold{object ? handle : 0};
    return fn(object);
}

} // namespace mmfw_test
