// Peer session records: one other copy of the program on the network, with
// the node fields it announces, the endpoints where it is reachable and its
// broadcast channels, and the texts drawn from them (display name, initials,
// avatar colour). The notification centre writes a session on its worker
// thread while the windows read it on the GUI thread: every field is read
// and written under the session's mutex.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/node_fields.h"
#include "services/event_queue.h"
#include "services/media_records.h"


// Binder direction codes; a code with bit 2 set accepts incoming bindings.
enum ZTBinderDirection : int32_t {
    binder_direction_none = 0,
    binder_direction_outgoing = 1,
    binder_direction_incoming = 2,
    binder_direction_bidirectional = 3,
};

#pragma pack(push, 1)
// Address and port in network byte order.
struct ZTPeerEndpoint {
    uint8_t name[32] = {};
    uint32_t address = 0;
    uint16_t port = 0;
};

struct ZTSessionChannel {
    uint8_t broadcast_name[32] = {}; // the broadcast's sequence name
    uint8_t channel_name[32] = {};   // "p2m.bnd.%08X.chnl" of the channel index
    uint8_t flag = 0;
};
#pragma pack(pop)

// The code of a direction text: exact matches only, anything else none.
int32_t parse_binder_direction(const std::string& text);
// The text when it is one of the four status values, else "status.offline.value".
std::string parse_node_status(const std::string& text);

class ZTSession {
public:
    // Unknown node fields kept per session; further new names are dropped.
    static constexpr size_t max_fields = 64;

    ZTSession(const uint8_t* node_id, const uint8_t* name); // 32 raw bytes each
    explicit ZTSession(const uint8_t* name);                // node id zero: the local node
    ZTSession(const ZTSession& other);
    ZTSession& operator=(const ZTSession&) = delete;

    const ZTRawName& node_id() const { return node_id_; } // fixed at construction
    ZTRawName name() const;
    std::string gender() const;
    std::string birthday() const;
    std::string status() const;
    int32_t direction() const;
    ZTBuffer avatar() const;
    std::string display_suffix() const;
    void set_display_suffix(const std::string& suffix);
    // Listed: the notification centre reported the peer appeared. A copy
    // started again at the address of its earlier run's listed session
    // takes that session's place: `replaces` names it (zero for none).
    bool listed() const;
    ZTRawName replaces() const;
    void set_listed(const ZTRawName& replaces);
    // Every other node field by the printable text of its name.
    std::map<std::string, std::string> fields() const;
    // New field names refused because `max_fields` were kept already.
    uint64_t dropped_fields() const;

    // The name shown for the peer, valid UTF-8: from the name fields, first
    // name first, when the peer sent any; else the printable text of `name`.
    std::string display_name() const;
    // The letters of an avatar without picture: the first characters of the
    // first and the last name; without name fields the first bytes of the
    // first and (with two words or more) the last word of the name.
    std::string initials() const;
    // Byte 8 of the MD5 of the name text, the name fields, the gender word
    // and the birthday: picks the avatar colour.
    uint8_t avatar_hash() const;

    // Appends n channels of a broadcast (it does not clear the list first).
    void set_broadcast_channels(uint32_t n, const uint8_t* broadcast_name);
    void clear_channels();
    std::vector<ZTSessionChannel> channels() const;
    std::vector<ZTPeerEndpoint> endpoints() const;
    // Runs edit on the endpoint list under the mutex.
    void edit_endpoints(const std::function<void(std::vector<ZTPeerEndpoint>&)>& edit);

    // Stores one node field update (see parse_node_fields).
    void apply_node_field(const uint8_t* field_name, const ZTBuffer& value);

private:
    std::string first_name_locked() const;
    std::string last_name_locked() const;

    mutable std::mutex mutex_;
    ZTRawName name_{};
    const ZTRawName node_id_{};
    std::string gender_ = gender_none_value;
    std::string birthday_ = birthday_invalid_value;
    std::string status_ = status_offline_value;
    int32_t direction_ = binder_direction_none;
    ZTBuffer avatar_;
    std::string display_suffix_;
    bool listed_ = false;
    ZTRawName replaces_{};
    std::map<std::string, std::string> fields_;
    uint64_t dropped_fields_ = 0;
    std::vector<ZTSessionChannel> channels_;
    std::vector<ZTPeerEndpoint> endpoints_;
};

// One node field of a peer (32-byte field name) into its session:
// "node.userid.field" replaces `name` (cut or zero-padded to 32 bytes), the
// status, direction, gender, birthday and avatar fields set theirs, and any
// other name is kept in `fields` under its printable text.
void parse_node_fields(ZTSession& session, const uint8_t* field_name, const ZTBuffer& value);
