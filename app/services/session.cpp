/*
 * Holds what one peer has announced and derives the texts shown for it. Updates enter through
 * apply_node_field, which puts a value in its own member or, for other names, in the fields_ map;
 * the first and last name live in that map. display_name, initials and avatar_hash read the name
 * and the map under a single lock, so their parts belong to the same moment. Getters for changing
 * members return copies, which later updates do not touch.
 */
#include "services/session.h"

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "runtime/netxid.h"
#include "base/text_utils.h"

namespace {

ZTRawName raw_of(const uint8_t* bytes)
{
    ZTRawName raw{};
    // A null pointer gives the all-zero name; otherwise a full 32 bytes must be readable.
    if (bytes)
        std::memcpy(raw.data(), bytes, raw.size());
    return raw;
}

std::string text_of(const ZTBuffer& value)
{
    return std::string(value.payload.begin(), value.payload.end());
}

// Peer bytes as valid UTF-8: each invalid sequence (and NUL) becomes U+FFFD.
std::string valid_utf8(const std::string& bytes)
{
    // The length is passed so that a NUL inside the bytes does not end the text. GLib allocates
    // the result, hence the g_free after the copy.
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

template <typename T>
T copy_locked(std::mutex& mutex, const T& value)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The returned copy is built before the guard's destructor runs, so the whole copy is made
    // under the lock.
    return value;
}

// The first character of valid UTF-8 text; "" for "".
std::string first_character(const std::string& text)
{
    if (text.empty())
        return {};
    // The macro takes the character's length from its first byte without checking the rest, which
    // is why the text must already be valid UTF-8. For a two-byte letter the first 2 bytes are
    // returned.
    const char* next = g_utf8_next_char(text.c_str());
    return text.substr(0, static_cast<size_t>(next - text.c_str()));
}

} // namespace

int32_t parse_binder_direction(const std::string& text)
{
    if (text == direction_bidirectional_value)
        return binder_direction_bidirectional;
    if (text == direction_incoming_value)
        return binder_direction_incoming;
    if (text == direction_outgoing_value)
        return binder_direction_outgoing;
    return binder_direction_none;
}

std::string parse_node_status(const std::string& text)
{
    // Since updates pass through here and the member starts as offline, status_ holds one of these
    // four texts at any time.
    for (const char* status : {status_online_value, status_away_value, status_busy_value, status_offline_value})
        if (text == status)
            return text;
    return status_offline_value;
}

ZTSession::ZTSession(const uint8_t* node_id, const uint8_t* name) : name_(raw_of(name)), node_id_(raw_of(node_id)) {}

ZTSession::ZTSession(const uint8_t* name) : name_(raw_of(name)) {}

// node_id_ is const, so it is copied without the lock. The other members are assigned in the body,
// where the source's mutex is held; the copy gets a mutex of its own. A new member must be added
// here too, or copies will hold its default.
ZTSession::ZTSession(const ZTSession& other) : node_id_(other.node_id_)
{
    std::lock_guard<std::mutex> lock(other.mutex_);
    name_ = other.name_;
    gender_ = other.gender_;
    birthday_ = other.birthday_;
    status_ = other.status_;
    direction_ = other.direction_;
    avatar_ = other.avatar_;
    display_suffix_ = other.display_suffix_;
    listed_ = other.listed_;
    replaces_ = other.replaces_;
    fields_ = other.fields_;
    dropped_fields_ = other.dropped_fields_;
    channels_ = other.channels_;
    endpoints_ = other.endpoints_;
}

ZTRawName ZTSession::name() const
{
    return copy_locked(mutex_, name_);
}

std::string ZTSession::gender() const
{
    return copy_locked(mutex_, gender_);
}

std::string ZTSession::birthday() const
{
    return copy_locked(mutex_, birthday_);
}

std::string ZTSession::status() const
{
    return copy_locked(mutex_, status_);
}

int32_t ZTSession::direction() const
{
    return copy_locked(mutex_, direction_);
}

ZTBuffer ZTSession::avatar() const
{
    return copy_locked(mutex_, avatar_);
}

std::string ZTSession::display_suffix() const
{
    return copy_locked(mutex_, display_suffix_);
}

std::map<std::string, std::string> ZTSession::fields() const
{
    return copy_locked(mutex_, fields_);
}

uint64_t ZTSession::dropped_fields() const
{
    return copy_locked(mutex_, dropped_fields_);
}

std::vector<ZTSessionChannel> ZTSession::channels() const
{
    return copy_locked(mutex_, channels_);
}

std::vector<ZTPeerEndpoint> ZTSession::endpoints() const
{
    return copy_locked(mutex_, endpoints_);
}


void ZTSession::set_display_suffix(const std::string& suffix)
{
    std::lock_guard<std::mutex> lock(mutex_);
    display_suffix_ = suffix;
}

bool ZTSession::listed() const
{
    return copy_locked(mutex_, listed_);
}

ZTRawName ZTSession::replaces() const
{
    return copy_locked(mutex_, replaces_);
}

void ZTSession::set_listed(const ZTRawName& replaces)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing sets this back to false: once listed, a session stays listed.
    listed_ = true;
    replaces_ = replaces;
}

// The caller must hold mutex_. Locking here would lock the same non-recursive mutex twice, because
// the callers already hold it.
std::string ZTSession::first_name_locked() const
{
    auto it = fields_.find(node_firstname_field);
    return it == fields_.end() ? std::string() : it->second;
}

std::string ZTSession::last_name_locked() const
{
    auto it = fields_.find(node_lastname_field);
    return it == fields_.end() ? std::string() : it->second;
}

std::string ZTSession::display_name() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string first = first_name_locked();
    std::string last = last_name_locked();
    if (first.empty() && last.empty())
        return id_to_text(name_.data());
    // With one name empty, joining the two without a space avoids a stray blank at either end.
    if (first.empty() || last.empty())
        return valid_utf8(first + last);
    return valid_utf8(first + " " + last);
}

std::string ZTSession::initials() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string first = first_name_locked();
    std::string last = last_name_locked();
    // Each name is repaired before it is cut, so a broken first byte yields U+FFFD and not half a
    // character. "Ann" and "Lee" give "AL"; a missing name adds nothing.
    if (!first.empty() || !last.empty())
        return first_character(valid_utf8(first)) + first_character(valid_utf8(last));
    std::vector<std::string> words = split_string(id_to_text(name_.data()), " ");
    std::string letters;
    if (!words.front().empty())
        letters += words.front()[0];
    // The size check keeps a single word from counting as both first and last: "ann" gives "a",
    // while "ann b lee" gives "al".
    if (words.size() >= 2 && !words.back().empty())
        letters += words.back()[0];
    return letters;
}

uint8_t ZTSession::avatar_hash() const
{
    std::string description;
    {
        // The lock covers only the building of the text; the digest is computed after it is
        // released.
        std::lock_guard<std::mutex> lock(mutex_);
        // The parts are joined without separators, and their order and the words below feed the
        // digest, so changing either changes the resulting byte.
        description = id_to_text(name_.data()) + first_name_locked() + last_name_locked();
        description += gender_ == gender_male_value ? "male" : gender_ == gender_female_value ? "female" : "none";
        description += birthday_ == birthday_invalid_value ? "-" : birthday_;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest returns 0, which is also a possible hash value, so callers cannot tell the
    // two apart.
    if (EVP_Digest(description.data(), description.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        return 0;
    return digest[8];
}

void ZTSession::set_broadcast_channels(uint32_t n, const uint8_t* broadcast_name)
{
    ZTRawName broadcast = raw_of(broadcast_name);
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t i = 0; i < n; ++i) {
        ZTSessionChannel channel;
        std::memcpy(channel.broadcast_name, broadcast.data(), sizeof channel.broadcast_name);
        netxid name;
        // Numbering starts at 0 in each call, so a second call without clear_channels repeats the
        // channel names. Index 10 gives "p2m.bnd.0000000A.chnl".
        netxid_format(&name, "p2m.bnd.%08X.chnl", i);
        std::memcpy(channel.channel_name, name.raw, sizeof channel.channel_name);
        channels_.push_back(channel);
    }
}

void ZTSession::clear_channels()
{
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.clear();
}

void ZTSession::edit_endpoints(const std::function<void(std::vector<ZTPeerEndpoint>&)>& edit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // edit runs with the mutex held: it must not call this session's locking methods, and must not
    // keep the reference after it returns.
    edit(endpoints_);
}

void ZTSession::apply_node_field(const uint8_t* field_name, const ZTBuffer& value)
{
    if (!field_name)
        return;
    auto is = [&](const char* key) { return netxid_compare_str(field_name, key) == 0; };
    std::lock_guard<std::mutex> lock(mutex_);
    if (is(node_userid_field)) {
        // Cleared first so that a shorter name leaves nothing of a longer one: "Bo" after "Anna"
        // is "Bo" and zeros. An empty value leaves the name all zero.
        name_.fill(0);
        if (!value.payload.empty())
            std::memcpy(name_.data(), value.payload.data(), std::min(value.payload.size(), name_.size()));
    } else if (is(node_status_field)) {
        status_ = parse_node_status(text_of(value));
    } else if (is(node_binder_direction_field)) {
        direction_ = parse_binder_direction(text_of(value));
    } else if (is(node_gender_field)) {
        gender_ = text_of(value);
    } else if (is(node_birthday_field)) {
        birthday_ = text_of(value);
    } else if (is(node_avatar_field)) {
        avatar_ = value;
    } else {
        std::string key = id_to_text(field_name);
        auto it = fields_.find(key);
        // A name already kept is updated even when the map is full; only a new name beyond the 64
        // is counted as dropped. First and last name take places in this limit as well.
        if (it != fields_.end())
            it->second = text_of(value);
        else if (fields_.size() < max_fields)
            fields_.emplace(std::move(key), text_of(value));
        else
            ++dropped_fields_;
    }
}

void parse_node_fields(ZTSession& session, const uint8_t* field_name, const ZTBuffer& value)
{
    session.apply_node_field(field_name, value);
}
