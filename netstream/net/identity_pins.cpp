#include "net/identity_pins.h"

#include <array>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "netcrypto/crypto.h"

namespace {

using digest_t = std::array<uint8_t, 32>;
using use_list = std::list<digest_t>; // most recent first

struct pin {
    digest_t key;                                          // of the DER public key
    bool keyed = false;                                    // key is set (a session key may come first)
    bool refusal_told = false;                             // a refusal of the id was reported
    std::array<digest_t, NETSTREAM_PIN_SESSION_KEYS> sessions; // of installed session keys
    unsigned session_count = 0;                            // filled entries
    unsigned session_next = 0;                             // the oldest, overwritten next
    uint32_t source = 0;                                   // the IPv4 address it came in from
    uint32_t holds = 0;                                    // while nonzero it is in no use list
    use_list::iterator use;                                // its place in the table's use order
    use_list::iterator source_use;                         // its place in its address's
};

// The ids that came in from one address: all of them, and the use order of
// those not held.
struct source_pins {
    uint32_t count = 0;
    use_list uses;
};

digest_t id_of(const netxid* id)
{
    digest_t d;
    std::memcpy(d.data(), id->raw, d.size());
    return d;
}

} // namespace

struct netstream_identity_pins {
    std::mutex lock;
    std::map<digest_t, pin> pins;
    use_list uses;                                    // the pins not held
    std::unordered_map<uint32_t, source_pins> sources;
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> replayed{0};

    void link(const digest_t& id, pin& p)
    {
        uses.push_front(id);
        p.use = uses.begin();
        use_list& mine = sources[p.source].uses;
        mine.push_front(id);
        p.source_use = mine.begin();
    }

    void unlink(pin& p)
    {
        uses.erase(p.use);
        sources[p.source].uses.erase(p.source_use);
    }

    void remove(digest_t id)
    {
        auto it = pins.find(id);
        unlink(it->second);
        auto from = sources.find(it->second.source);
        if (--from->second.count == 0)
            sources.erase(from);
        pins.erase(it);
    }

    // The pin of id, moved to the front of the use order; nullptr when none.
    pin* touch(const digest_t& id)
    {
        auto it = pins.find(id);
        if (it == pins.end())
            return nullptr;
        pin& p = it->second;
        if (p.holds == 0) {
            uses.splice(uses.begin(), uses, p.use);
            use_list& mine = sources[p.source].uses;
            mine.splice(mine.begin(), mine, p.source_use);
        }
        return &p;
    }

    // A new pin from source, in the place of the least recently used one
    // of its address, or of the table, when over a bound.
    pin* add(const digest_t& id, uint32_t source)
    {
        auto from = sources.find(source);
        if (from != sources.end() && from->second.count >= NETSTREAM_PINS_PER_ADDRESS && !from->second.uses.empty())
            remove(from->second.uses.back());
        else if (pins.size() >= NETSTREAM_PINS_MAX && !uses.empty())
            remove(uses.back());
        pin& p = pins[id];
        p.source = source;
        ++sources[source].count;
        link(id, p);
        return &p;
    }

    pin* touch_or_add(const digest_t& id, uint32_t source)
    {
        pin* p = touch(id);
        return p ? p : add(id, source);
    }
};

netstream_identity_pins* netstream_identity_pins_create()
{
    return new (std::nothrow) netstream_identity_pins{};
}

void netstream_identity_pins_destroy(netstream_identity_pins** pins)
{
    if (!pins)
        return;
    delete *pins;
    *pins = nullptr;
}

int32_t netstream_identity_key_digest(const EVP_PKEY* key, uint8_t digest[32])
{
    if (!key || !digest)
        return netresult_bad_argument;
    uint8_t der[512];
    size_t length = 0;
    if (netcrypto_rsa_public_der(key, der, sizeof der, &length) != netresult_ok || length == 0)
        return netresult_refused;
    const netcrypto_chunk chunk{der, length};
    return netcrypto_sha256(digest, &chunk, 1) == netresult_ok ? netresult_ok : netresult_refused;
}

int32_t netstream_identity_pins_check(netstream_identity_pins* pins, const netxid* id, const uint8_t digest[32],
                                      uint32_t source)
{
    if (!pins || !id || !digest || netxid_is_empty(id->raw))
        return netresult_bad_argument;
    const digest_t key = id_of(id);
    std::lock_guard<std::mutex> hold(pins->lock);
    pin* p = pins->touch_or_add(key, source);
    if (!p->keyed) {
        std::memcpy(p->key.data(), digest, p->key.size());
        p->keyed = true;
        return netresult_ok;
    }
    if (std::memcmp(p->key.data(), digest, p->key.size()) == 0)
        return netresult_ok;
    pins->refused.fetch_add(1, std::memory_order_relaxed);
    return netresult_refused;
}

bool netstream_identity_pins_first_refusal(netstream_identity_pins* pins, const netxid* id)
{
    if (!pins || !id)
        return false;
    std::lock_guard<std::mutex> hold(pins->lock);
    auto it = pins->pins.find(id_of(id));
    if (it == pins->pins.end() || it->second.refusal_told)
        return false;
    it->second.refusal_told = true;
    return true;
}

void netstream_identity_pins_hold(netstream_identity_pins* pins, const netxid* id, uint32_t source)
{
    if (!pins || !id || netxid_is_empty(id->raw))
        return;
    const digest_t key = id_of(id);
    std::lock_guard<std::mutex> hold(pins->lock);
    pin* p = pins->touch_or_add(key, source);
    if (p->holds++ == 0)
        pins->unlink(*p);
}

void netstream_identity_pins_release(netstream_identity_pins* pins, const netxid* id)
{
    if (!pins || !id)
        return;
    const digest_t key = id_of(id);
    std::lock_guard<std::mutex> hold(pins->lock);
    auto it = pins->pins.find(key);
    if (it == pins->pins.end() || it->second.holds == 0)
        return;
    // The last holder's use is the most recent one.
    if (--it->second.holds == 0)
        pins->link(key, it->second);
}

void netstream_identity_pins_touch(netstream_identity_pins* pins, const netxid* id)
{
    if (!pins || !id)
        return;
    std::lock_guard<std::mutex> hold(pins->lock);
    pins->touch(id_of(id));
}

namespace {

bool session_digest(const netxid* id, const netstream_key_block* key, digest_t* out)
{
    if (!id || !key || key->key_length == 0 || key->key_length > sizeof key->key || netxid_is_empty(id->raw))
        return false;
    const netcrypto_chunk chunk{key->key, key->key_length};
    return netcrypto_sha256(out->data(), &chunk, 1) == netresult_ok;
}

} // namespace

int32_t netstream_identity_pins_session_key(netstream_identity_pins* pins, const netxid* id,
                                            const netstream_key_block* key, uint32_t source)
{
    if (!pins || !id || !key || key->key_length == 0 || key->key_length > sizeof key->key ||
        netxid_is_empty(id->raw))
        return netresult_bad_argument;
    digest_t session;
    if (!session_digest(id, key, &session))
        return netresult_refused;
    const digest_t name = id_of(id);
    std::lock_guard<std::mutex> hold(pins->lock);
    pin* p = pins->touch_or_add(name, source);
    for (unsigned i = 0; i < p->session_count; ++i)
        if (p->sessions[i] == session) {
            pins->replayed.fetch_add(1, std::memory_order_relaxed);
            return netresult_duplicate;
        }
    p->sessions[p->session_next] = session;
    p->session_next = (p->session_next + 1) % NETSTREAM_PIN_SESSION_KEYS;
    if (p->session_count < NETSTREAM_PIN_SESSION_KEYS)
        ++p->session_count;
    return netresult_ok;
}

void netstream_identity_pins_forget_session_key(netstream_identity_pins* pins, const netxid* id,
                                                const netstream_key_block* key)
{
    digest_t session;
    if (!pins || !session_digest(id, key, &session))
        return;
    const digest_t name = id_of(id);
    std::lock_guard<std::mutex> hold(pins->lock);
    pin* p = pins->touch(name);
    if (!p)
        return;
    for (unsigned i = 0; i < p->session_count; ++i)
        if (p->sessions[i] == session)
            p->sessions[i] = digest_t{}; // no key hashes to all zeros
}

void netstream_identity_pins_refuse(netstream_identity_pins* pins)
{
    if (pins)
        pins->refused.fetch_add(1, std::memory_order_relaxed);
}

uint64_t netstream_identity_pins_refused(const netstream_identity_pins* pins)
{
    return pins ? pins->refused.load(std::memory_order_relaxed) : 0;
}

uint64_t netstream_identity_pins_replayed(const netstream_identity_pins* pins)
{
    return pins ? pins->replayed.load(std::memory_order_relaxed) : 0;
}

uint64_t netstream_identity_pins_count(const netstream_identity_pins* pins)
{
    if (!pins)
        return 0;
    std::lock_guard<std::mutex> hold(const_cast<netstream_identity_pins*>(pins)->lock);
    return pins->pins.size();
}
