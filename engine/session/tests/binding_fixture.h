// Both sides of a binding in one process, the engine playing each in turn:
// the viewer's offer, the streamer's acceptance and answer, the
// confirmation; what the engine hands the binding service; channel tables
// and descriptors as a peer's bind records carry them.
#pragma once

#include "engine_fixture.h"

#include <cstring>
#include <string>

#include "delivery_codes.h"
#include "engine_binding.h"
#include "engine_commands.h"
#include "engine_control.h"
#include "engine_messages.h"
#include "engine_providers.h"
#include "delivery_reorder.h"
#include "mmfw_events.h"
#include "mmfw_frame.h"
#include "mmfw_source_registry.h"
#include "net/bind_service.h"
#include "net/node_service.h"
#include "runtime/netcallback.h"
#include "runtime/netsignal.h"

inline constexpr const char* CHANNEL = "p2p.bnd.00000000.chnl";
inline constexpr const char* SEQUENCE = "bnd.seq.00000000000000b7";

// What the engine hands the binding service on the media signal.
struct media_capture {
    std::mutex lock;
    std::vector<uint8_t> offer_list;   // last engine_media_offer_list
    std::vector<uint8_t> answer_list;  // last engine_media_peer_list
    std::vector<engine_address_set> registrations; // engine_media_register_stream address sets
    std::vector<engine_stream_params> stream_params; // engine_media_register_stream parameters
    size_t forgets = 0;                // engine_media_forget_streams calls
    uint64_t id = 0;
    netxid signal{};

    static int32_t on_media(uint32_t code, const void* data, uint64_t length, uint64_t a, uint64_t, void** words)
    {
        auto* self = static_cast<media_capture*>(words[0]);
        std::lock_guard<std::mutex> hold(self->lock);
        const auto* p = static_cast<const uint8_t*>(data);
        if (code == engine_media_offer_list)
            self->offer_list.assign(p, p + length);
        else if (code == engine_media_peer_list)
            self->answer_list.assign(p, p + length);
        else if (code == engine_media_register_stream) {
            self->registrations.push_back(*reinterpret_cast<const engine_address_set*>(a));
            engine_stream_params params;
            std::memcpy(&params, data, sizeof params);
            self->stream_params.push_back(params);
        }
        else if (code == engine_media_forget_streams)
            ++self->forgets;
        else
            return netresult_not_mine;
        return netresult_ok;
    }
    void attach()
    {
        netxid_from_str(&signal, ENGINE_MEDIA_SIGNAL);
        netcallback_spec spec = netcallback_make<netsignal_fn>(on_media, this);
        id = netsignal_connect(&signal, &spec);
    }
    void detach()
    {
        if (id)
            netsignal_disconnect(&signal, id);
        id = 0;
    }
};

inline engine_address_set addresses(const char* node, const char* endpoint, const char* channel = CHANNEL)
{
    engine_address_set s{};
    netxid c = name_of(channel), n = name_of(node), e = name_of(endpoint), q = name_of(SEQUENCE);
    return *engine_address_set_build(&s, &c, &n, &e, &q);
}

// A channel table as the binding service hands it over: the session
// header, then the channels of a list.
inline std::vector<uint8_t> table_of(int32_t kind, const engine_address_set& set, const std::vector<uint8_t>& list)
{
    uint64_t count = 0;
    if (list.size() >= 8)
        std::memcpy(&count, list.data(), 8);
    std::vector<uint8_t> t(816 + count * 1056, 0);
    engine_session_desc d{};
    d.kind = kind;
    d.addresses = set;
    std::memcpy(t.data(), &d, sizeof d);
    std::memcpy(t.data() + 808, &count, 8);
    if (count)
        std::memcpy(t.data() + 816, list.data() + 8, count * 1056);
    return t;
}

inline engine_session_desc desc_of(int32_t kind, const engine_address_set& set)
{
    engine_session_desc d{};
    d.kind = kind;
    d.addresses = set;
    return d;
}

class binding_fixture : public engine_fixture {
protected:
    void SetUp() override
    {
        engine_fixture::SetUp();
        media_.attach();
        ASSERT_TRUE(log_.attach({engine_event_start_failure, engine_event_accepted, engine_event_bound,
                                 engine_event_refused, engine_event_failed, engine_event_stopping, engine_event_closed,
                                 p2p_bind_cmd_offer_code, p2p_bind_cmd_answer_code, p2p_bind_cmd_drop_code,
                                 p2p_bind_cmd_refuse_code, delivery_cmd_link, delivery_cmd_unlink,
                                 delivery_cmd_attach}));
        netxid_from_str(&config_.audio.capture_source, MMFW_DEFAULT_SOURCE_ID);
        netxid_from_str(&config_.video.capture_source, MMFW_DEFAULT_SOURCE_ID);
        netxid_from_str(&config_.audio.playback_device, MMFW_DEFAULT_SOURCE_ID);
        netxid_from_str(&config_.video.playback_device, MMFW_DEFAULT_SOURCE_ID);
    }
    void TearDown() override
    {
        media_.detach();
        engine_fixture::TearDown();
    }
    // The viewer: receives in the bindings it requests; its video output is
    // a virtual device of the window's mode (640x360 at 30 frames per
    // second unless given), the one the application adds for its window;
    // with sound, a virtual audio output of 48 kHz stereo as well.
    void start_viewer(netvideo_mode window = {640, 360, 30, 1}, bool sound = false)
    {
        engine_stop();
        config_.send_mask = 0;
        config_.receive_mask = 1;
        config_.audio.playback_value = sound ? MMFW_SOURCE_VIRTUAL : 0;
        config_.video.playback_value = MMFW_SOURCE_VIRTUAL;
        ASSERT_NE(start(), nullptr);
        add_playback_device(1, "viewer.window", "Video window", [&](mmfw_device_record& r) {
            r.virt.mode = window;
            r.fourcc = netfourcc("I420");
        });
        if (sound)
            add_playback_device(0, "viewer.speakers", "Speakers", [](mmfw_device_record& r) {
                r.audio.format = netaudio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
            });
    }
    // Adds a virtual playback device of media 0 (audio) or 1 (video) and
    // selects it.
    template <typename Fill>
    void add_playback_device(int32_t media, const char* id, const char* name, Fill fill)
    {
        const uint64_t size = media == 0 ? 2264 : 2304;
        std::vector<uint8_t> request(8 + size, 0);
        const int32_t side = 1;
        std::memcpy(request.data(), &side, sizeof side);
        mmfw_device_record record;
        mmfw_device_record_init(&record);
        netxid_from_str(&record.id, id);
        fill(record);
        std::memcpy(record.name.text, name, std::strlen(name));
        record.name.length = std::strlen(name);
        std::memcpy(request.data() + 8, &record, size);
        const uint32_t add = media == 0 ? engine_control_add_virtual_audio : engine_control_add_virtual_video;
        ASSERT_EQ(control(add, request.data(), request.size()), netresult_ok);
        engine_media_id select{media, record.id};
        ASSERT_EQ(control(engine_control_select_playback, select), netresult_ok);
    }
    // The streamer: sends in the bindings it accepts.
    void start_streamer(int32_t accept_at_once = 0)
    {
        engine_stop();
        config_.send_mask = 2;
        config_.receive_mask = 0;
        config_.accept_at_once = accept_at_once;
        ASSERT_NE(start(), nullptr);
    }
    // The viewer's bind command, and the offer the binding service would
    // send: the viewer binds the channel (of either form) and its offer comes
    // back as from the given viewer.
    std::vector<uint8_t> viewer_offer(const char* channel = CHANNEL, const char* node = "node.viewer",
                                      const char* endpoint = "endpoint.viewer")
    {
        log_.clear();
        const engine_session_desc bind = desc_of(1, addresses("node.streamer", "endpoint.streamer", channel));
        deam_post_command(engine_cmd_bind, &bind, sizeof bind);
        EXPECT_TRUE(log_.wait_for(p2p_bind_cmd_offer_code));
        std::lock_guard<std::mutex> hold(media_.lock);
        return table_of(1, addresses(node, endpoint, channel), media_.offer_list);
    }
    int32_t control_bytes(uint32_t code, const std::vector<uint8_t>& bytes) { return control(code, bytes.data(), bytes.size()); }
    // The answer of a streamer (combined or not) that accepted a viewer's
    // first offer at once, as the binding service hands it to the viewer.
    std::vector<uint8_t> streamer_answer(int32_t combined = 0, bool sound = false)
    {
        start_viewer({640, 360, 30, 1}, sound);
        const std::vector<uint8_t> offer = viewer_offer();
        config_.engine_value = combined;
        start_streamer(1);
        config_.engine_value = 0;
        EXPECT_EQ(control_bytes(engine_control_bind_offer, offer), netresult_ok);
        EXPECT_TRUE(log_.wait_for(p2p_bind_cmd_answer_code));
        std::lock_guard<std::mutex> hold(media_.lock);
        return table_of(2, addresses("node.streamer", "endpoint.streamer"), media_.answer_list);
    }
    // A streamer bound to the viewer (accepted at once, confirmed), the
    // viewer's window of that mode, with sound or without.
    void bound_streamer(int32_t combined = 0, netvideo_mode window = {640, 360, 30, 1}, bool sound = false)
    {
        start_viewer(window, sound);
        const std::vector<uint8_t> offer = viewer_offer();
        config_.engine_value = combined;
        start_streamer(1);
        log_.clear();
        ASSERT_EQ(control_bytes(engine_control_bind_offer, offer), netresult_ok);
        ASSERT_EQ(control_bytes(engine_control_bind_confirm,
                                table_of(2, addresses("node.viewer", "endpoint.viewer"), {})),
                  netresult_ok);
        ASSERT_TRUE(log_.wait_for(engine_event_bound));
    }
    // The key of the slot's first entry (its stream name), or zero; drops
    // the slot's reference that a slot look-up took.
    static netxid first_stream(nettable* slots, profile_slot* slot)
    {
        netxid stream{};
        if (!slot)
            return stream;
        if (nettable_item* it = nettable_first(slot->entries)) {
            stream = it->key;
            nettable_release_reader(slot->entries);
        }
        nettable_release_reader(slots);
        return stream;
    }
    // The delivery service's "stream bound" report for a stream of a slot.
    delivery_send_stream_event stream_bound(const char* slot, const netxid& stream) const
    {
        delivery_send_stream_event record{};
        record.binding = channel_;
        record.node = name_of("node.viewer");
        record.peer = name_of("endpoint.viewer");
        record.slot = name_of(slot);
        record.stream = stream;
        return record;
    }
    // The viewer's entries of a playback slot: stream name and consumer.
    std::vector<std::pair<netxid, uint64_t>> playback_entries(const char* slot)
    {
        std::vector<std::pair<netxid, uint64_t>> out;
        const netxid name = name_of(slot);
        nettable* entries = profile_slot_entries(engine_current.load()->playback->slots, &name);
        if (!entries)
            return out;
        for (nettable_item* it = nettable_next(entries, nullptr, 1); it; it = nettable_next(entries, it, 1))
            out.emplace_back(it->key, reinterpret_cast<playback_entry*>(it)->consumer.load());
        return out;
    }
    // Emits a pipeline event as a provider or consumer would.
    int32_t pipeline_event(uint32_t code, const void* payload, uint64_t length)
    {
        netxid signal{};
        netxid_from_str(&signal, "8084192F00613DD7187BC4F5262850EF");
        return netsignal_emit(&signal, code, payload, length, 0, 0);
    }
    const netxid channel_ = name_of(CHANNEL);

    media_capture media_;
};

// The binding tests name their fixture after the engine's binding lifecycle.
using engine_binding_test = binding_fixture;
