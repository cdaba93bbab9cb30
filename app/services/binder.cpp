/*
 * Turns requests made by channel key into commands for the engine and keeps the list of channels
 * those commands are about. A channel is opened first, which only records it, then bound, which
 * posts its descriptor, and finally unbound, which clears it and takes it off the list. A non-zero
 * handle from a post counts as success and moves the state on; 0 means nothing was posted. The
 * binder's own state follows its channels, but while a broadcast runs, binding and unbinding leave
 * it alone. The free functions at the end forward to the one shared binder.
 */
#include "services/binder.h"

#include <algorithm>
#include <cstring>

#include "deam_host.h"
#include "runtime/nettime.h"
#include "services/core_link.h"

namespace {

const ZTRawName zero_key{};

void put_address(engine_session_desc& desc, unsigned address, const ZTRawName& name)
{
    netxid& x = desc.addresses.address[address];
    std::memcpy(x.raw, name.data(), name.size());
    netxid_normalize(&x);
}

// Kind word, then addresses 0, 1 and 3 normalised; address 2 and the text
// blocks stay zero.
engine_session_desc descriptor(int32_t kind, const ZTBinderChannel& c)
{
    engine_session_desc desc;
    // The struct is posted as raw bytes, so it is zeroed as a whole; fields not set below, and any
    // padding, would otherwise carry leftover stack contents.
    std::memset(&desc, 0, sizeof desc);
    desc.kind = kind;
    put_address(desc, engine_address_channel, c.key);
    put_address(desc, engine_address_node, c.peer_id);
    put_address(desc, engine_address_sequence, c.sequence_id);
    return desc;
}

uint64_t post_if_up(uint32_t code, const void* body, uint64_t length)
{
    // A missing core context gives the same 0 as a post without a handle, so callers need to test
    // only the handle.
    return core_context_exists() ? deam_post_command(code, body, length) : 0;
}

// No particular peer, and a new broadcast sequence id.
engine_broadcast_request new_broadcast_pair()
{
    engine_broadcast_request pair;
    std::memset(&pair, 0, sizeof pair);
    netxid_normalize(&pair.name);
    // The number is padded to 16 digits: a netseq_next() of 0x2a gives "bnd.seq.000000000000002a".
    netxid_format(&pair.sequence, "%s%016llx", "bnd.seq.", static_cast<unsigned long long>(netseq_next()));
    return pair;
}

} // namespace

engine_session_desc ZTBinderChannel::bind_descriptor() const
{
    return descriptor(mode, *this);
}

engine_session_desc ZTBinderChannel::unbind_descriptor() const
{
    // Same three addresses as the bind descriptor, with kind 0 in place of the mode. It has to be
    // built before unbind() clears peer_id and sequence_id.
    return descriptor(0, *this);
}

uint64_t ZTBinderChannel::bind()
{
    if (state != channel_configured)
        return 0;
    const engine_session_desc desc = bind_descriptor();
    const uint64_t handle = post_if_up(engine_cmd_bind, &desc, sizeof desc);
    if (handle)
        state = channel_bound;
    return handle;
}

uint64_t ZTBinderChannel::unbind(bool wait)
{
    uint64_t handle = 0;
    if (state >= channel_configured) {
        const engine_session_desc desc = unbind_descriptor();
        handle = post_if_up(engine_cmd_unbind, &desc, sizeof desc);
        if (wait && handle && core_context_exists())
            core_wait_command_delivered(handle, binder_wait_ms, "unbind");
    }
    // Cleared whether or not the post gave a handle. The state then fails the test in bind(), so
    // the channel cannot be bound again unless it is configured anew.
    peer_id.fill(0);
    sequence_id.fill(0);
    mode = 0;
    state = channel_unbound;
    return handle;
}

std::shared_ptr<ZTBinder> ZTBinder::instance()
{
    // The constructor is private, so std::make_shared cannot be used. The static holder owns the
    // binder, which shared_from_this() requires.
    static std::shared_ptr<ZTBinder> holder(new ZTBinder());
    return holder->shared_from_this();
}

void ZTBinder::set_state(int32_t value)
{
    // Setting the value already held does not raise the change count, so the windows are not made
    // to look again for nothing.
    if (state != value) {
        state = value;
        changed();
    }
}

void ZTBinder::set_state_if_not_broadcasting(int32_t value)
{
    if (state != binder_broadcasting)
        set_state(value);
}

int ZTBinder::open_channel(const ZTRawName& key, const ZTRawName& peer_id, const ZTRawName& sequence_id,
                           const int32_t& mode)
{
    // Refusing a key already open keeps keys unique, so lookups may stop at the first match. The
    // zero key cannot name a channel because bind(), unbind() and the queries read it as "every
    // channel" or "any channel".
    if (key == zero_key || find_channel(key))
        return -1;
    auto channel = std::make_shared<ZTBinderChannel>();
    channel->key = key;
    channel->peer_id = peer_id;
    channel->sequence_id = sequence_id;
    channel->mode = mode;
    channel->state = channel_configured;
    channels.push_back(std::move(channel));
    changed();
    return 0;
}

uint64_t ZTBinder::bind(const ZTRawName& key)
{
    if (key != zero_key) {
        auto channel = find_channel(key);
        const uint64_t handle = channel ? channel->bind() : 0;
        if (handle) {
            changed();
            set_state_if_not_broadcasting(binder_bound);
        }
        return handle;
    }
    uint64_t handle = 0;
    for (auto& channel : channels) {
        if (channel->state != channel_configured)
            continue;
        handle = channel->bind();
        // Channels bound earlier in this loop stay bound: with three configured and the second
        // failing, the first is bound and the third is not tried.
        if (!handle)
            return 0;
        changed();
    }
    // Still 0 when no channel was in the configured state; the binder's state is then left as it
    // was.
    if (handle)
        set_state_if_not_broadcasting(binder_bound);
    return handle;
}

uint64_t ZTBinder::unbind(const ZTRawName& key, bool wait)
{
    if (key != zero_key) {
        auto it = std::find_if(channels.begin(), channels.end(), [&](const auto& c) { return c->key == key; });
        if (it == channels.end())
            return 0;
        // A copy of the pointer, not the iterator, which a change to the list during the wait
        // could invalidate.
        auto channel = *it;
        const uint64_t handle = channel->unbind(wait);
        // The wait may have let other code change the list: remove by identity.
        std::erase(channels, channel);
        changed();
        // With two channels bound, removing one leaves the binder bound; only removing the last
        // makes it idle.
        if (handle && !is_bound(zero_key))
            set_state_if_not_broadcasting(binder_idle);
        return handle;
    }
    uint64_t handle = 0;
    for (auto& channel : channels)
        handle = channel->unbind(wait);
    if (!channels.empty())
        changed();
    channels.clear();
    set_state_if_not_broadcasting(binder_idle);
    return handle;
}

uint64_t ZTBinder::start_broadcast()
{
    const engine_broadcast_request pair = new_broadcast_pair();
    const uint64_t handle = post_if_up(engine_cmd_broadcast_start, &pair, sizeof pair);
    if (handle) {
        // Assigned directly, because set_state() would not raise the count if the state were
        // already broadcasting.
        state = binder_broadcasting;
        changed();
    }
    return handle;
}

uint64_t ZTBinder::stop_broadcast(bool wait)
{
    if (state != binder_broadcasting)
        return 0;
    // These unbinds do not wait, so the caller is held for at most one binder_wait_ms, by the stop
    // command below, and not once per channel.
    for (auto& channel : channels)
        if (channel->state == channel_bound)
            channel->unbind(false);
    const engine_broadcast_request pair = new_broadcast_pair();
    const uint64_t handle = post_if_up(engine_cmd_broadcast_stop, &pair, sizeof pair);
    if (wait && handle)
        core_wait_command_delivered(handle, binder_wait_ms, "stop broadcast");
    // Reached even when the stop gave no handle: the list is emptied and the binder goes idle
    // either way.
    channels.clear();
    changed();
    set_state(binder_idle);
    return handle;
}

void ZTBinder::reset()
{
    unbind(zero_key, true);
    channels.clear();
    // unbind() leaves a broadcasting state untouched, so idle is set here without that exception.
    // No stop command is posted on this path.
    set_state(binder_idle);
}

std::shared_ptr<ZTBinderChannel> ZTBinder::find_channel(const ZTRawName& key) const
{
    for (const auto& channel : channels)
        if (channel->key == key)
            return channel;
    return nullptr;
}

ZTRawName ZTBinder::find_peer_by_channel(const ZTRawName& peer_id) const
{
    // Channels that are only configured are skipped, so a zero result can also mean that the
    // peer's channel is not bound yet.
    for (const auto& channel : channels)
        if (channel->state == channel_bound && channel->peer_id == peer_id)
            return channel->key;
    return zero_key;
}

bool ZTBinder::is_bound(const ZTRawName& key) const
{
    return std::any_of(channels.begin(), channels.end(), [&](const auto& c) {
        return (key == zero_key || c->key == key) && c->state == channel_bound;
    });
}

bool ZTBinder::is_active(const ZTRawName& key) const
{
    // Counts configured channels too, so this is already true between open_channel() and bind(),
    // while is_bound() is still false for that key.
    return std::any_of(channels.begin(), channels.end(), [&](const auto& c) {
        return (key == zero_key || c->key == key) && c->state > channel_unbound;
    });
}

int binder_open_channel(const ZTRawName& key, const ZTRawName& peer_id, const ZTRawName& sequence_id,
                        const int32_t& mode)
{
    return ZTBinder::instance()->open_channel(key, peer_id, sequence_id, mode);
}

uint64_t binder_bind(const ZTRawName& key)
{
    return ZTBinder::instance()->bind(key);
}

uint64_t binder_unbind(const ZTRawName& key, bool wait)
{
    return ZTBinder::instance()->unbind(key, wait);
}

uint64_t binder_stop_broadcast(bool wait)
{
    return ZTBinder::instance()->stop_broadcast(wait);
}
