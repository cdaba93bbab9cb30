// The notification centre: the one listener of the event receiver. It
// decodes every core event, builds the record the event stands for and
// calls one slot of `IZTCenterNotify` on every registered listener (the
// windows). It also keeps the list of peer sessions, built from the peer
// events, and the last discovery state of the presence service.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/netmedia.h"
#include "services/deam_processing.h"
#include "services/evaluation.h"
#include "services/event_queue.h"
#include "services/listener_list.h"
#include "services/media_records.h"
#include "services/session.h"

// The listener interface, 32 slots in this order. Slots run on the event
// receiver's worker thread; records passed by reference live for the call
// only, and a 32-byte name is a pointer to 32 raw bytes. Overrides copy what
// they need and post it to the GTK main loop.
class IZTCenterNotify {
public:
    virtual ~IZTCenterNotify() = default;

    // A peer is listed: its display suffix is set, once. When its
    // session's replaces() is not zero, the peer is a copy started again
    // at the address of that listed peer, which node_gone reports right
    // after: the new one takes its place.
    virtual void node_appeared(ZTSession&) {}
    virtual void node_gone(ZTSession&) {}
    virtual void node_property_changed(ZTSession&, const uint8_t* /*field_name*/, const ZTBuffer& /*value*/) {}
    virtual void discovery_state_changed(int32_t /*state*/) {}
    virtual void address_reported(const ZTNetAddress* /*address*/) {}
    virtual void interface_listed(const ZTNetInterface&) {}
    virtual void interface_opened(const ZTNetInterface&) {}
    virtual void interface_closed(const ZTNetInterface&) {}
    virtual void stream_started(const ZTMediaStreamDescriptor&) {}
    virtual void stream_stopped(const ZTMediaStreamDescriptor&) {}
    virtual void stream_rotation_changed(const uint8_t* /*stream_name*/, int32_t /*rotation*/) {}
    virtual void channel_statistics(const ZTMediaChannelInfo&) {}
    virtual void total_statistics(const ZTMediaTotalInfo&) {}
    virtual void viewer_connected(ZTSession&, const ZTMediaBindDescriptor&) {}
    virtual void streamer_connected(ZTSession&, const ZTMediaBindDescriptor&) {}
    virtual void bind_refused(ZTSession&, const ZTMediaBindDescriptor&) {}
    virtual void bind_failed(ZTSession&, const ZTMediaBindDescriptor&) {}
    virtual void bind_stopping(ZTSession&, const ZTMediaBindDescriptor&) {}
    virtual void bind_closed(ZTSession&, const ZTMediaBindDescriptor&) {}
    virtual void peer_broadcast_started(ZTSession&, const ZTMediaBindDescriptor&) {}
    virtual void peer_broadcast_stopped(ZTSession&, const ZTMediaBindDescriptor&) {}
    virtual void broadcast_started() {}
    virtual void broadcast_stopped() {}
    virtual void evaluate_results(const ZTEvaluateResults&) {}
    virtual void audio_format_detected(const netaudio_format*, uint32_t /*fourcc*/) {}
    virtual void video_format_detected(const netvideo_mode*, uint32_t /*fourcc*/) {}
    virtual void source_changed(int32_t, int32_t, int32_t, const uint8_t* /*source_name*/, const std::string& /*text*/)
    {
    }
    virtual void value_event(const uint8_t* /*payload*/) {}
    virtual void error_occurred(const std::string&) {}
    virtual void start_failed(const std::string&) {}
    virtual void decoder_failed(const std::string&) {}
    // A copy claimed the identity node_id (32 raw bytes) with a key other
    // than the one it was met with, and was refused; said once per
    // identity. name: what the identity was last shown as here, empty when
    // it never was.
    virtual void identity_refused(const uint8_t* /*node_id*/, const std::string& /*name*/) {}
};

// The value event: the one core event the centre reads that no module
// names; its payload goes to value_event() as it came.
constexpr uint32_t center_event_value = 0x8000;

// The event the centre posts itself when a peer it holds back may be listed
// (payload: its 32-byte node id): a code no core event has.
constexpr int32_t center_event_listing_due = -1;

// How long a new peer whose address is that of a listed peer is held back
// from the list while that peer may still go. The node asks the listed
// session at that address whether it still answers when the new one
// greets, and lets it go after a 3 s wait and a presence pass, well within
// the 10 s in which a copy started again must replace its earlier run: the
// new one then takes the earlier one's place. A listed peer still there
// after this wait answered: another copy on that machine, listed beside it
// as a user of its own.
constexpr uint64_t center_listing_hold_ms = 10000;

// The largest channel count a peer's broadcast may announce; a larger count
// adds no channel entry.
constexpr uint32_t center_broadcast_channels_max = 32;

class ZTCenterNotify : public IZTDeamProcessing, public ZTInitializer,
                       public std::enable_shared_from_this<ZTCenterNotify> {
public:
    // Created on the first call; its first call also creates the event
    // receiver and registers the centre with it.
    static std::shared_ptr<ZTCenterNotify> instance();

    bool initialize() override;
    void on_event(int32_t code, const std::vector<uint8_t>& payload) override;

    void add_listener(std::shared_ptr<IZTCenterNotify> listener);
    void remove_listener(const std::shared_ptr<IZTCenterNotify>& listener);
    std::vector<std::shared_ptr<IZTCenterNotify>> listeners();

    std::shared_ptr<ZTSession> find_session(const uint8_t* node_id);
    std::vector<std::shared_ptr<ZTSession>> sessions();

    // " (n)" when n listed sessions before it show the same name and accept
    // incoming bindings, else "".
    std::string unique_display_text(const ZTSession& target);

    // Events dropped because their payload did not hold their record.
    uint64_t dropped_events() const { return dropped_.load(); }

    // The last state of event 0x1900. The main window writes 0 before it
    // asks the presence service to report again.
    std::atomic<int32_t> discovery_state{0};

    // Names of peers that went, kept for the refusals that may name them
    // later; the oldest goes beyond this many.
    static constexpr size_t gone_names_max = 256;

    // The hold of a new peer at a listed peer's address, in ms
    // (center_listing_hold_ms; tests shorten it).
    std::atomic<uint64_t> listing_hold_ms{center_listing_hold_ms};

private:
    ZTCenterNotify() = default;

    // Calls slot on every listener of a copy of the list.
    template <class Slot> void dispatch(Slot slot);
    void drop() { dropped_.fetch_add(1); }

    void on_session_begin(const std::vector<uint8_t>& payload);
    void on_session_end(const std::vector<uint8_t>& payload);
    void on_node_field(const std::vector<uint8_t>& payload);
    void on_endpoint_added(const std::vector<uint8_t>& payload);
    void on_endpoint_removed(const std::vector<uint8_t>& payload);
    void on_binding_event(int32_t code, const std::vector<uint8_t>& payload);
    void on_source_changed(const std::vector<uint8_t>& payload);
    void on_error(int32_t code, const std::vector<uint8_t>& payload);
    void on_identity_refused(const std::vector<uint8_t>& payload);
    void on_listing_due(const std::vector<uint8_t>& payload);
    // Takes the session off the list and keeps its name.
    void remove_session(const std::shared_ptr<ZTSession>& session);
    // Sets the session's display suffix, marks it listed (in the place of
    // the peer `replaces`, zero for none) and reports it appeared.
    void list_session(ZTSession& session, const ZTRawName& replaces);
    // Whether a listed session of another node has an endpoint at address.
    bool listed_at(uint32_t address, const ZTRawName& node_id);
    // The held peer that takes the place of a listed one gone from these
    // addresses (one of the same name first), taken off the held list; null
    // when none.
    std::shared_ptr<ZTSession> take_held_at(const std::vector<ZTPeerEndpoint>& gone_from, const std::string& name);
    void forget_held(const ZTRawName& node_id);
    // The name of the peer node_id: of its session, else the one kept when
    // it went; empty when neither.
    std::string name_of(const uint8_t* node_id);

    ZTListenerList<IZTCenterNotify> listeners_;
    std::mutex session_mutex_;
    std::vector<std::shared_ptr<ZTSession>> sessions_;
    std::deque<std::pair<ZTRawName, std::string>> gone_names_; // oldest first, under session_mutex_
    // Peers held back from the list, oldest first (worker thread only).
    std::vector<ZTRawName> held_;
    std::atomic<uint64_t> dropped_{0};
};

// UTF-16LE units to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16le_to_utf8(const uint8_t* units, size_t count);
