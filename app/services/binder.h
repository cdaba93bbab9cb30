// The channel binder: the windows' handle on the engine's bindings. Opening
// a channel records what a binding will be; binding it posts engine_cmd_bind
// with a session descriptor on the command topic, unbinding posts
// engine_cmd_unbind. The binder also knows whether the local broadcast runs
// (the main window starts it with engine_cmd_broadcast_start and sets `state`
// to 3) and ends it with engine_cmd_broadcast_stop.
//
// Used on the GUI thread only; no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine_commands.h"
#include "net/binding_records.h"
#include "runtime/netxid.h"
#include "services/media_records.h"

// How long a waiting unbind or stop holds the GUI thread for the core to
// take the command.
constexpr uint64_t binder_wait_ms = 5000;

// Channel states.
enum ZTBinderChannelState : int32_t { channel_unbound = 0, channel_configured = 1, channel_bound = 2 };
// Binder states.
enum ZTBinderState : int32_t { binder_idle = 0, binder_bound = 2, binder_broadcasting = 3 };

class ZTBinderChannel {
public:
    virtual ~ZTBinderChannel() = default;

    // In state 1 only: posts engine_cmd_bind with the bind descriptor; state 2 when
    // the post gave a handle. The handle, or 0 (nothing changed).
    uint64_t bind();
    // From state 1 or 2: posts engine_cmd_unbind with the unbind descriptor and, with
    // wait, waits (at most binder_wait_ms) for the core to take it. In every
    // state the channel is then cleared to state 0, its key kept. The
    // handle, or 0 when nothing was posted.
    uint64_t unbind(bool wait);

    // The descriptors the two commands carry.
    engine_session_desc bind_descriptor() const;
    engine_session_desc unbind_descriptor() const;

    int32_t state = channel_unbound;
    int32_t mode = 0;          // the binding's kind word
    ZTRawName key{};           // binding channel name: the channel's identity
    ZTRawName peer_id{};       // the remote node id
    ZTRawName sequence_id{};   // "bnd.seq." and 16 lower-case hex digits
};

class ZTBinder : public std::enable_shared_from_this<ZTBinder> {
public:
    static std::shared_ptr<ZTBinder> instance();
    virtual ~ZTBinder() = default;

    // -1 for the zero key or a key already open (nothing changes); else a
    // new channel in state 1, appended; 0.
    int open_channel(const ZTRawName& key, const ZTRawName& peer_id, const ZTRawName& sequence_id,
                     const int32_t& mode);
    // A non-zero key binds that channel; the zero key binds every configured
    // channel in order and stops at the first that fails (returning 0).
    uint64_t bind(const ZTRawName& key);
    // A non-zero key unbinds and removes that channel; the zero key every
    // channel. The handle of the (last) unbind, or 0.
    uint64_t unbind(const ZTRawName& key, bool wait);
    // Posts engine_cmd_broadcast_start (no particular peer, a new sequence id) to start the
    // local broadcast; when posted, state 3 and one change more. The
    // handle, or 0 (nothing changed).
    uint64_t start_broadcast();
    // Only while broadcasting: unbinds the bound channels, posts engine_cmd_broadcast_stop,
    // empties the channels and goes idle. The handle, or 0.
    uint64_t stop_broadcast(bool wait);
    // Unbinds every channel (waiting), empties the list, state 0.
    void reset();

    std::shared_ptr<ZTBinderChannel> find_channel(const ZTRawName& key) const;
    // The key of the first bound channel of that peer; zero when none.
    ZTRawName find_peer_by_channel(const ZTRawName& peer_id) const;
    // Zero key: any channel; else that channel. Bound: state 2; active: > 0.
    bool is_bound(const ZTRawName& key) const;
    bool is_active(const ZTRawName& key) const;

    // Rises on every change of `state` or of a channel's state, and when
    // channels come or go; the windows compare it to see that they must look
    // again. Readable from any thread.
    uint64_t change_count() const { return changes_.load(); }
    // Set by the main window after it posted engine_cmd_broadcast_start.
    void set_state(int32_t value);

    int32_t state = binder_idle;
    std::vector<std::shared_ptr<ZTBinderChannel>> channels;

private:
    ZTBinder() = default;
    void changed() { changes_.fetch_add(1); }
    void set_state_if_not_broadcasting(int32_t value);

    std::atomic<uint64_t> changes_{0};
};

// The windows' shortcuts to ZTBinder::instance().
int binder_open_channel(const ZTRawName& key, const ZTRawName& peer_id, const ZTRawName& sequence_id,
                        const int32_t& mode);
uint64_t binder_bind(const ZTRawName& key);
uint64_t binder_unbind(const ZTRawName& key, bool wait);
uint64_t binder_stop_broadcast(bool wait);
