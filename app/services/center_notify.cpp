/*
 * Turns coded events with raw byte payloads into typed calls on listeners, keeping the list of
 * known peers on the way. on_event() picks a handler by code; the handler copies a record out of
 * the payload, gives up if it is too short, brings the session up to date and then dispatches. A
 * session is created by the announced event but reported only once it has an address, and it may
 * be held back while another listed peer has the same address. session_mutex_ guards the sessions
 * and the names of departed peers, and is not held while listeners run.
 */
#include "services/center_notify.h"

#include <algorithm>
#include <cstring>

#include "deam_peer_registry.h"
#include "engine_messages.h"
#include "engine_reports.h"
#include "net/binding_records.h"
#include "net/binding_names.h"
#include "net/node_service.h"
#include "runtime/nethost.h"
#include "runtime/netstep.h"

namespace {

// The per-peer event the registry posts for an engine binding event.
constexpr int32_t peer_session_event(engine_event_e code)
{
    // Keeps the distance from the first code: engine_event_accepted maps to
    // deam_peer_event_session_first, the code after it to the next one. Both ranges must therefore
    // run in the same order.
    return static_cast<int32_t>(deam_peer_event_session_first + (code - engine_event_accepted));
}

// A copy of the record at the head of the payload; false when the payload
// is shorter than the record.
template <class Record> bool read_record(const std::vector<uint8_t>& payload, Record& out)
{
    // A longer payload is accepted and its tail ignored here; on_node_field() reads its value from
    // that tail. Copying with memcpy also means the payload need not be aligned for the record.
    if (payload.size() < sizeof(Record))
        return false;
    std::memcpy(&out, payload.data(), sizeof(Record));
    return true;
}

std::string text_until_nul(const char* text, size_t size)
{
    // A field filled to its last byte has no terminator; the whole field is then the text, and
    // nothing past it is read.
    const void* end = std::memchr(text, 0, size);
    return std::string(text, end ? static_cast<const char*>(end) - text : size);
}

// Appends one code point as one to four bytes. For 0x20AC the third branch applies: 0xE0 | 2, 0x80
// | 0x02 and 0x80 | 0x2C give E2 82 AC. It does not check for surrogates, so the caller has to
// replace them first.
void append_utf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

// The count is in 16-bit units, so twice as many bytes are read. A surrogate pair becomes one code
// point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate without its partner
// becomes U+FFFD, so the output stays valid UTF-8.
std::string utf16le_to_utf8(const uint8_t* units, size_t count)
{
    std::string out;
    auto unit = [&](size_t i) { return static_cast<uint32_t>(units[2 * i] | (units[2 * i + 1] << 8)); };
    for (size_t i = 0; i < count; ++i) {
        const uint32_t u = unit(i);
        // The test i + 1 < count must come before unit(i + 1); otherwise a high surrogate at the
        // very end would read past the input.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::shared_ptr<ZTCenterNotify> ZTCenterNotify::instance()
{
    static std::shared_ptr<ZTCenterNotify> holder(new ZTCenterNotify());
    // Registering as a listener needs shared_from_this(), which works only once a shared_ptr owns
    // the object. That is why initialize() is called here and not from the constructor.
    auto self = holder->shared_from_this();
    self->initialize();
    return self;
}

bool ZTCenterNotify::initialize()
{
    // instance() comes through here on every call; the listener is added only when the base class
    // returns true.
    if (!ZTInitializer::initialize())
        return false;
    ZTDeamProcessing::instance()->add_listener(shared_from_this());
    return true;
}

void ZTCenterNotify::add_listener(std::shared_ptr<IZTCenterNotify> listener)
{
    listeners_.add(std::move(listener));
}

void ZTCenterNotify::remove_listener(const std::shared_ptr<IZTCenterNotify>& listener)
{
    listeners_.remove(listener);
}

std::vector<std::shared_ptr<IZTCenterNotify>> ZTCenterNotify::listeners()
{
    return listeners_.copy();
}

template <class Slot> void ZTCenterNotify::dispatch(Slot slot)
{
    // The copy holds every listener for the whole dispatch.
    for (const auto& listener : listeners_.copy())
        slot(*listener);
}

// Takes session_mutex_ itself, so it must not be called with that mutex held. The returned pointer
// keeps the session usable after it has left the list. node_id must point to at least 32 bytes.
std::shared_ptr<ZTSession> ZTCenterNotify::find_session(const uint8_t* node_id)
{
    std::lock_guard<std::mutex> lock(session_mutex_);
    for (const auto& session : sessions_)
        if (std::memcmp(session->node_id().data(), node_id, 32) == 0)
            return session;
    return nullptr;
}

std::vector<std::shared_ptr<ZTSession>> ZTCenterNotify::sessions()
{
    std::lock_guard<std::mutex> lock(session_mutex_);
    return sessions_;
}

void ZTCenterNotify::remove_session(const std::shared_ptr<ZTSession>& session)
{
    const std::string name = session->display_name();
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto it = std::find(sessions_.begin(), sessions_.end(), session);
    if (it == sessions_.end())
        return;
    sessions_.erase(it);
    // An older entry for the same node is replaced, so each node has at most one name here and the
    // newest stands at the back. Only when nothing was replaced and the list is full does the
    // oldest entry make room.
    auto kept = std::find_if(gone_names_.begin(), gone_names_.end(),
                             [&](const auto& entry) { return entry.first == session->node_id(); });
    if (kept != gone_names_.end())
        gone_names_.erase(kept);
    else if (gone_names_.size() >= gone_names_max)
        gone_names_.pop_front();
    gone_names_.emplace_back(session->node_id(), name);
}

std::string ZTCenterNotify::name_of(const uint8_t* node_id)
{
    // A live session wins over a remembered name. The lookup must finish before the lock below,
    // since find_session() takes the same mutex. A node found in neither place gives an empty
    // string.
    if (auto session = find_session(node_id))
        return session->display_name();
    std::lock_guard<std::mutex> lock(session_mutex_);
    for (auto it = gone_names_.rbegin(); it != gone_names_.rend(); ++it)
        if (std::memcmp(it->first.data(), node_id, it->first.size()) == 0)
            return it->second;
    return {};
}

// Returns only the addition, not the whole name. With "Studio (1)" and "Studio" listed in that
// order, a new incoming "Studio" without a suffix first matches the second entry, then on the new
// scan "Studio (1)" matches the first, and the result is " (2)". Only listed, incoming sessions of
// other nodes count, and a target that is not incoming gets an empty string.
std::string ZTCenterNotify::unique_display_text(const ZTSession& target)
{
    const auto list = sessions();
    const std::string target_text = target.display_name() + target.display_suffix();
    const bool target_incoming = (target.direction() & binder_direction_incoming) != 0;
    int n = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const ZTSession& s = *list[i];
        const std::string candidate = n > 0 ? target_text + " (" + std::to_string(n) + ")" : target_text;
        if (s.listed() && s.display_name() + s.display_suffix() == candidate && s.node_id() != target.node_id() &&
            target_incoming && (s.direction() & binder_direction_incoming) != 0) {
            ++n;
            // The loop's ++i wraps this round to 0. The restart is needed because the new
            // candidate may belong to a session already passed. It ends because the list is a
            // fixed copy and each match moves on to a higher number.
            i = static_cast<size_t>(-1); // the scan starts again at the first session
        }
    }
    return n > 0 ? " (" + std::to_string(n) + ")" : std::string();
}

void ZTCenterNotify::on_session_begin(const std::vector<uint8_t>& payload)
{
    deam_peer_pair pair;
    if (!read_record(payload, pair))
        return drop();
    // Listeners are not told yet; node_appeared follows from list_session(), once an endpoint is
    // known.
    auto session = std::make_shared<ZTSession>(pair.node_identity.raw, pair.instance_id.raw);
    std::lock_guard<std::mutex> lock(session_mutex_);
    sessions_.push_back(std::move(session));
}

void ZTCenterNotify::on_session_end(const std::vector<uint8_t>& payload)
{
    deam_peer_pair pair;
    if (!read_record(payload, pair))
        return drop();
    // Finds nothing when on_endpoint_removed() has already taken the session out along with its
    // last endpoint; the event then has no effect.
    if (auto session = find_session(pair.node_identity.raw)) {
        forget_held(session->node_id());
        remove_session(session);
    }
}

void ZTCenterNotify::list_session(ZTSession& session, const ZTRawName& replaces)
{
    // The suffix is set before node_appeared goes out, so listeners see the final display text. A
    // zero name in replaces stands for a peer that takes nobody's place.
    session.set_display_suffix(unique_display_text(session));
    session.set_listed(replaces);
    dispatch([&](IZTCenterNotify& l) { l.node_appeared(session); });
}

bool ZTCenterNotify::listed_at(uint32_t address, const ZTRawName& node_id)
{
    // Compares addresses without ports, so two copies on one machine count as being at the same
    // place. The node itself is left out, as are sessions not yet listed.
    for (const auto& s : sessions())
        if (s->node_id() != node_id && s->listed())
            for (const auto& e : s->endpoints())
                if (e.address == address)
                    return true;
    return false;
}

// Picks the held peer that shares an address with the one that left, preferring one of the same
// name. With "Desk" and then "Studio" held and "Studio" gone, "Desk" is taken first and then gives
// way to "Studio"; "Desk" stays held. If no name matches, the first at the address is used. Null
// when there is none.
std::shared_ptr<ZTSession> ZTCenterNotify::take_held_at(const std::vector<ZTPeerEndpoint>& gone_from,
                                                        const std::string& name)
{
    const auto at_address = [&](const ZTSession& s) {
        for (const auto& e : s.endpoints())
            for (const auto& g : gone_from)
                if (e.address == g.address)
                    return true;
        return false;
    };
    std::shared_ptr<ZTSession> taken;
    auto chosen = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        // A held id whose session is no longer known is passed over.
        auto s = find_session(it->data());
        if (!s || !at_address(*s))
            continue;
        if (!taken || (taken->display_name() != name && s->display_name() == name)) {
            taken = s;
            chosen = it;
        }
    }
    if (taken)
        held_.erase(chosen);
    return taken;
}

void ZTCenterNotify::forget_held(const ZTRawName& node_id)
{
    // Does nothing for an id that is not held, so callers need not check. A listing event still
    // under way for the id then finds nothing to do.
    held_.erase(std::remove(held_.begin(), held_.end(), node_id), held_.end());
}

void ZTCenterNotify::on_listing_due(const std::vector<uint8_t>& payload)
{
    ZTRawName node_id{};
    if (payload.size() != node_id.size())
        return;
    std::copy(payload.begin(), payload.end(), node_id.begin());
    // The delayed event cannot be called back. If the peer has since been listed as a successor or
    // has gone, its id is no longer held and the event is ignored, which prevents a second
    // node_appeared.
    if (std::find(held_.begin(), held_.end(), node_id) == held_.end())
        return;
    forget_held(node_id);
    // The peer at its address still answered: another user on that machine.
    if (auto session = find_session(node_id.data()))
        list_session(*session, ZTRawName{});
}

void ZTCenterNotify::on_node_field(const std::vector<uint8_t>& payload)
{
    // The subtraction cannot wrap: it is evaluated only after read_record() has shown that the
    // payload holds at least the head. The length then has to fit in what follows the head.
    deam_peer_field head;
    if (!read_record(payload, head) || head.length > payload.size() - sizeof head)
        return drop();
    auto session = find_session(head.node_identity.raw);
    if (!session)
        return;
    const ZTBuffer value(head.name.raw, 0, 0, payload.data() + sizeof head, static_cast<size_t>(head.length));
    // Parsed before the dispatch, so listeners that look at the session find the field already
    // handled.
    parse_node_fields(*session, head.name.raw, value);
    dispatch([&](IZTCenterNotify& l) { l.node_property_changed(*session, head.name.raw, value); });
}

void ZTCenterNotify::on_endpoint_added(const std::vector<uint8_t>& payload)
{
    p2p_peer_record record;
    if (!read_record(payload, record))
        return drop();
    auto session = find_session(record.node_id.raw);
    if (!session)
        return;
    bool added = false;
    // An endpoint id already present leaves the list as it is, address and port included. The
    // return inside ends only the lambda, so the added flag carries the outcome out.
    session->edit_endpoints([&](std::vector<ZTPeerEndpoint>& endpoints) {
        for (const auto& e : endpoints)
            if (std::memcmp(e.name, record.endpoint_id.raw, sizeof e.name) == 0)
                return;
        ZTPeerEndpoint e;
        std::memcpy(e.name, record.endpoint_id.raw, sizeof e.name);
        e.address = record.address;
        e.port = record.port;
        endpoints.push_back(e);
        added = true;
    });
    // Only the first endpoint leads to a listing; later ones are just recorded, so a peer with
    // several addresses is reported once.
    if (!added || session->endpoints().size() != 1)
        return;
    if (!listed_at(record.address, session->node_id()))
        return list_session(*session, ZTRawName{});
    // A new instance at the address of a listed peer: most often that copy
    // started again, whose earlier session the node lets go of within
    // seconds. Listed now, it would stand beside its own earlier tile and
    // keep the suffix that tile gave it; it waits for that peer to go, or
    // for the hold to show that the peer is another copy on that machine.
    held_.push_back(session->node_id());
    if (netstep_enabled())
        netstep_mark("peer.held", netstep_address(record.address).text);
    const ZTRawName& id = session->node_id();
    // Comes back through on_event() to on_listing_due(). It carries the node id and not the
    // session, so a peer that leaves in the meantime is simply not found.
    ZTDeamProcessing::instance()->post_later(center_event_listing_due, std::vector<uint8_t>(id.begin(), id.end()),
                                             std::chrono::milliseconds(listing_hold_ms.load()));
}

void ZTCenterNotify::on_endpoint_removed(const std::vector<uint8_t>& payload)
{
    p2p_peer_record record;
    if (!read_record(payload, record))
        return drop();
    auto session = find_session(record.node_id.raw);
    if (!session)
        return;
    // Copied before the edit, because take_held_at() needs the address that the erase below
    // removes.
    const std::vector<ZTPeerEndpoint> had = session->endpoints();
    session->edit_endpoints([&](std::vector<ZTPeerEndpoint>& endpoints) {
        auto it = std::find_if(endpoints.begin(), endpoints.end(), [&](const ZTPeerEndpoint& e) {
            return std::memcmp(e.name, record.endpoint_id.raw, sizeof e.name) == 0;
        });
        if (it != endpoints.end())
            endpoints.erase(it);
    });
    // While another endpoint remains the peer can still be reached, and nothing is reported.
    if (!session->endpoints().empty())
        return;
    forget_held(session->node_id());
    // Must come before list_session() below: unique_display_text() would otherwise still count the
    // departing peer and give its successor a needless " (1)". The local shared_ptr keeps the
    // session valid for node_gone.
    remove_session(session);
    // A peer held back and gone again was never reported.
    if (!session->listed())
        return;
    // The copy started again at its address takes its place: listed before
    // the earlier one is reported gone, the list never empties between.
    if (auto successor = take_held_at(had, session->display_name()))
        list_session(*successor, session->node_id());
    dispatch([&](IZTCenterNotify& l) { l.node_gone(*session); });
}

void ZTCenterNotify::on_binding_event(int32_t code, const std::vector<uint8_t>& payload)
{
    engine_session_desc desc;
    if (!read_record(payload, desc))
        return drop();
    const ZTMediaBindDescriptor d(desc);
    auto session = find_session(desc.addresses.address[engine_address_node].raw);
    if (!session)
        return;
    using Slot = void (IZTCenterNotify::*)(ZTSession&, const ZTMediaBindDescriptor&);
    // Indexed by the distance from deam_peer_event_session_first, so the order must be that of the
    // event codes: engine_event_accepted has distance 0 and calls viewer_connected. on_event()
    // lets only codes of the session range through, and the table has to cover that whole range.
    static constexpr Slot slots[] = {
        &IZTCenterNotify::viewer_connected, &IZTCenterNotify::streamer_connected,
        &IZTCenterNotify::bind_refused,     &IZTCenterNotify::bind_failed,
        &IZTCenterNotify::bind_stopping,    &IZTCenterNotify::bind_closed,
        &IZTCenterNotify::peer_broadcast_started, &IZTCenterNotify::peer_broadcast_stopped,
    };
    // The session's channels are updated before the dispatch, so a listener already sees the new
    // state. A number above the maximum is not stored, but the event is still reported.
    if (code == peer_session_event(engine_event_peer_broadcast_started)) {
        const uint32_t n = engine_parse_p2m_binding_name(&desc.addresses.address[engine_address_channel]);
        if (n <= center_broadcast_channels_max)
            session->set_broadcast_channels(n, desc.addresses.address[engine_address_sequence].raw);
    } else if (code == peer_session_event(engine_event_peer_broadcast_stopped)) {
        session->clear_channels();
    }
    const Slot slot = slots[code - deam_peer_event_session_first];
    dispatch([&](IZTCenterNotify& l) { (l.*slot)(*session, d); });
}

void ZTCenterNotify::on_source_changed(const std::vector<uint8_t>& payload)
{
    engine_source_event record;
    if (!read_record(payload, record))
        return drop();
    // Type 2 counts 16-bit units, any other type bytes; either way the text
    // lies within its 1024-byte field.
    const bool utf16 = record.encoding == ENGINE_TEXT_UTF16LE;
    const uint64_t bytes = utf16 ? record.length * 2 : record.length;
    // Both tests are needed. 600 units pass the first but make 1200 bytes, more than the 1024-byte
    // field; and a huge length whose doubling wrapped to a small number is caught by the first.
    if (record.length > ENGINE_SOURCE_NAME_MAX || bytes > ENGINE_SOURCE_NAME_MAX)
        return drop();
    const std::string text = utf16 ? utf16le_to_utf8(record.name, static_cast<size_t>(record.length))
                                   : std::string(reinterpret_cast<const char*>(record.name), bytes);
    dispatch([&](IZTCenterNotify& l) {
        l.source_changed(record.media, record.zero, record.removed, record.source.raw, text);
    });
}

void ZTCenterNotify::on_error(int32_t code, const std::vector<uint8_t>& payload)
{
    engine_error_record record;
    if (!read_record(payload, record))
        return drop();
    const std::string text = text_until_nul(record.text, sizeof record.text);
    using Slot = void (IZTCenterNotify::*)(const std::string&);
    // The index is the distance from engine_event_error, so the error, start failure and decoder
    // failure codes must be consecutive and in this order.
    static constexpr Slot slots[] = {&IZTCenterNotify::error_occurred, &IZTCenterNotify::start_failed,
                                     &IZTCenterNotify::decoder_failed};
    const Slot slot = slots[code - engine_event_error];
    dispatch([&](IZTCenterNotify& l) { (l.*slot)(text); });
}

void ZTCenterNotify::on_identity_refused(const std::vector<uint8_t>& payload)
{
    p2p_peer_record record;
    if (!read_record(payload, record))
        return drop();
    // name_of() also knows peers that left recently, so a refusal arriving after the session ended
    // can still carry a name; otherwise the name is empty.
    const std::string name = name_of(record.node_id.raw);
    dispatch([&](IZTCenterNotify& l) { l.identity_refused(record.node_id.raw, name); });
}

void ZTCenterNotify::on_event(int32_t code, const std::vector<uint8_t>& payload)
{
    switch (code) {
    case engine_event_error:
    case engine_event_start_failure:
    case engine_event_decoder_failure:
        return on_error(code, payload);
    case engine_event_binding_statistics: {
        engine_channel_statistics record;
        if (!read_record(payload, record))
            return drop();
        // Built on the stack, as are the other records and views in this switch. Listeners get
        // references or pointers that hold only during the call and must copy what they want to
        // keep.
        const ZTMediaChannelInfo info(record);
        return dispatch([&](IZTCenterNotify& l) { l.channel_statistics(info); });
    }
    case engine_event_total_statistics: {
        engine_total_statistics record;
        if (!read_record(payload, record))
            return drop();
        const ZTMediaTotalInfo totals(record);
        return dispatch([&](IZTCenterNotify& l) { l.total_statistics(totals); });
    }
    case engine_event_stream_started:
    case engine_event_stream_stopped: {
        engine_stream_event record;
        if (!read_record(payload, record))
            return drop();
        const ZTMediaStreamDescriptor d(record);
        if (code == engine_event_stream_started)
            return dispatch([&](IZTCenterNotify& l) { l.stream_started(d); });
        return dispatch([&](IZTCenterNotify& l) { l.stream_stopped(d); });
    }
    case engine_event_orientation: {
        engine_orientation_event record;
        if (!read_record(payload, record))
            return drop();
        return dispatch([&](IZTCenterNotify& l) { l.stream_rotation_changed(record.stream.raw, record.orientation); });
    }
    case engine_event_broadcast_started:
        return dispatch([](IZTCenterNotify& l) { l.broadcast_started(); });
    case engine_event_broadcast_stopped:
        return dispatch([](IZTCenterNotify& l) { l.broadcast_stopped(); });
    case engine_event_audio_format: {
        engine_audio_format_event record;
        if (!read_record(payload, record))
            return drop();
        const netaudio_format format = record.format;
        return dispatch([&](IZTCenterNotify& l) { l.audio_format_detected(&format, record.fourcc); });
    }
    case engine_event_video_format: {
        engine_video_format_event record;
        if (!read_record(payload, record))
            return drop();
        const netvideo_mode mode = record.mode;
        return dispatch([&](IZTCenterNotify& l) { l.video_format_detected(&mode, record.fourcc); });
    }
    case engine_event_sources_changed:
        return on_source_changed(payload);
    case engine_event_evaluation: {
        uint64_t n = 0;
        if (payload.size() < evaluation_report::entries)
            return drop();
        std::memcpy(&n, payload.data() + evaluation_report::entry_count, sizeof n);
        // Dividing the room left avoids n * entry_size, which could overflow for a large n and
        // pass the test. With room for three entries, a count of 4 is refused.
        if (n > (payload.size() - evaluation_report::entries) / evaluation_report::entry_size)
            return drop();
        const ZTEvaluateResults results = ZTEvaluateResults::from_report(payload.data(), payload.size());
        return dispatch([&](IZTCenterNotify& l) { l.evaluate_results(results); });
    }
    case p2p_event_mode: {
        int32_t state = 0;
        if (!read_record(payload, state))
            return drop();
        // exchange() stores the new state and returns the old one in a single step, so a repeated
        // report of the same state stays silent.
        if (state != discovery_state.exchange(state))
            dispatch([&](IZTCenterNotify& l) { l.discovery_state_changed(state); });
        return;
    }
    case p2p_event_address: {
        ZTNetAddress address;
        if (!read_record(payload, address))
            return drop();
        return dispatch([&](IZTCenterNotify& l) { l.address_reported(&address); });
    }
    case p2p_event_iface_opened:
    case p2p_event_iface_closed:
    case p2p_event_iface_listed: {
        nethost_adapter record;
        if (!read_record(payload, record))
            return drop();
        const ZTNetInterface i(record);
        using Slot = void (IZTCenterNotify::*)(const ZTNetInterface&);
        // Only three codes reach this point, so the last branch can be nothing but the listed
        // event.
        const Slot slot = code == p2p_event_iface_opened   ? &IZTCenterNotify::interface_opened
                          : code == p2p_event_iface_closed ? &IZTCenterNotify::interface_closed
                                                           : &IZTCenterNotify::interface_listed;
        return dispatch([&](IZTCenterNotify& l) { (l.*slot)(i); });
    }
    case p2p_event_identity_refused:
        return on_identity_refused(payload);
    case center_event_value:
        return dispatch([&](IZTCenterNotify& l) { l.value_event(payload.data()); });
    case center_event_listing_due:
        return on_listing_due(payload);
    case deam_peer_event_announced:
        return on_session_begin(payload);
    case deam_peer_event_withdrawn:
        return on_session_end(payload);
    case deam_peer_event_field:
        return on_node_field(payload);
    case deam_peer_event_endpoint_announced:
        return on_endpoint_added(payload);
    case deam_peer_event_endpoint_withdrawn:
        return on_endpoint_removed(payload);
    default:
        // This range test is what keeps the table index in on_binding_event() within bounds. Other
        // unknown codes are ignored.
        if (code >= deam_peer_event_session_first && code <= deam_peer_event_session_last)
            return on_binding_event(code, payload);
    }
}
