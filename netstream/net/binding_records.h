// The records that describe a binding between two nodes: the address set,
// the session descriptor, the channel descriptor with its property slots,
// and the two containers, channel lists and channel tables. The engine
// makes them and the binding service carries them between nodes. Lists and
// tables are one block of the records' pool each and belong to whoever
// receives the pointer, who gives them back with engine_channel_free.
// Integers are in host order.
#pragma once

#include <cstdint>

#include "net/property_slots.h"
#include "runtime/netxid.h"

struct netpool;

// The pool lists and tables come from: the daemon host gives its pool (the
// runtime's default pool) here once it runs and null when it stops. While
// there is none, making a list or table answers null and
// engine_channel_free netresult_failed.
void binding_records_set_pool(netpool* pool);

// Addresses of an address set.
enum engine_address_e : unsigned {
    engine_address_channel = 0,  // binding channel name, "p2p.bnd.%08X.chnl" or "p2m.bnd.%08X.chnl"
    engine_address_node = 1,     // node identity of the remote node
    engine_address_endpoint = 2, // connection (endpoint) identifier; zero when unknown
    engine_address_sequence = 3, // the binding's sequence name, "bnd.seq." + 16 lower-case hex digits
    engine_address_count = 4,
};

// 544 bytes: four full identifier records.
struct engine_address_set {
    netxid address[engine_address_count];
};

constexpr uint64_t SESSION_TEXT_SIZE = 256;

// 804 bytes: body of the binding commands and control requests, and the
// header of every channel table.
struct engine_session_desc {
    int32_t kind;                    // 1 requesting side, 2 accepting side; also the binding
                                     // state or parameter where a request says so
    engine_address_set addresses;
    uint8_t text[SESSION_TEXT_SIZE];  // display name of the sending side's source, zero-terminated
};

// Kind bits of a channel descriptor.
constexpr uint32_t CHANNEL_KIND_AUDIO = 0x1;
constexpr uint32_t CHANNEL_KIND_VIDEO = 0x2;
constexpr uint32_t CHANNEL_KIND_CODEC_STREAM = 0x10;

// 1056 bytes: one channel of an offer or answer.
struct engine_channel_desc {
    netxid binding;                  // the binding channel name
    netxid slot;                     // profile slot name of a stream channel, zero for a codec stream
    uint32_t flags;                  // direction, quality mark, codec roles
    uint32_t kind;                   // 0x1 audio, 0x2 video, 0x4 combined, 0x10 codec stream; codec numbers above
    netxid stream;                   // "stream.%08X", "split.stream.%08X" or "codec.%08X.stream.%08X"
    engine_property_slots properties;
};

// 8 + 1056 × count bytes.
struct engine_channel_list {
    uint64_t count;
    engine_channel_desc channels[];
};

// 816 + 1056 × count bytes.
struct engine_channel_table {
    engine_session_desc session;
    uint32_t zero;
    uint64_t count;                  // at offset 808
    engine_channel_desc channels[];  // from offset 816
};

static_assert(sizeof(engine_address_set) == 544, "address set layout");
static_assert(sizeof(engine_session_desc) == 804, "session descriptor layout");
static_assert(sizeof(engine_channel_desc) == 1056, "channel descriptor layout");
static_assert(sizeof(engine_channel_list) == 8, "channel list header");
static_assert(sizeof(engine_channel_table) == 816, "channel table header");

// Largest channel count of a list or table: keeps every size computation
// far from overflow (a table of this many channels is about 4 MiB).
constexpr uint64_t BINDING_CHANNELS_MAX = 4096;

// Byte sizes of a list and a table of n channels; 0 when n is above
// BINDING_CHANNELS_MAX.
uint64_t engine_channel_list_size(uint64_t n);
uint64_t engine_channel_table_size(uint64_t n);

// Zeroes the 544 bytes of *set and copies each non-null source record into
// its address. Returns set (null stays null).
engine_address_set* engine_address_set_build(engine_address_set* set, const netxid* channel, const netxid* node,
                                             const netxid* endpoint, const netxid* sequence);

// A new list of n zeroed descriptors with their property slots initialised,
// from the records' pool; null when there is none, n is above
// BINDING_CHANNELS_MAX or memory runs out.
engine_channel_list* engine_channel_list_create(uint64_t n);

// A new list with the same count and a copy of every descriptor; null for a
// null list and the failures of engine_channel_list_create.
engine_channel_list* engine_channel_list_clone(const engine_channel_list* list);

// A new table from the records' pool: the session descriptor holds kind, the
// address set and the 256-byte text when given (else zero), then n zeroed
// descriptors with their property slots initialised. Null when there is no
// pool, the set is null, n is above BINDING_CHANNELS_MAX or memory runs out.
engine_channel_table* engine_channel_table_create(const uint8_t* text, const engine_address_set* set, int32_t kind,
                                                  uint64_t n);

// Gives a list or table back to the records' pool and clears *slot; nothing
// for an empty slot. netresult_failed when there is no pool (the block is
// then kept).
int32_t engine_channel_free(void** slot);

// Zeroes the 804 bytes of *out and copies the table's header into it: kind,
// the four addresses, the text. out (null stays null; a null table leaves
// it zero).
engine_session_desc* engine_session_desc_build(engine_session_desc* out, const engine_channel_table* table);

// Copies the descriptor into place index. list; null (nothing changes) when
// the index is not below the count or an argument is null.
engine_channel_list* engine_channel_list_set(engine_channel_list* list, uint64_t index,
                                             const engine_channel_desc* desc);

// A new table with the source's text, addresses, kind and count and a copy
// of every descriptor; null for a null table and the failures of
// engine_channel_table_create.
engine_channel_table* engine_channel_table_clone(const engine_channel_table* table);

// Lists and tables that arrive as bytes (from a peer, a signal or a queue)
// are read only through these views: the bytes as a list (table) when the
// length is exactly 8 + n × 1056 (816 + n × 1056) for the count n they
// carry and n is at most BINDING_CHANNELS_MAX; else null.
const engine_channel_list* engine_channel_list_view(const void* bytes, uint64_t length);
const engine_channel_table* engine_channel_table_view(const void* bytes, uint64_t length);

// For each codec stream descriptor (kind bit 0x10) in order, reads the
// stream id of its codec stream name; a name that does not read ends the
// search with 0. When "stream.%08X" or "split.stream.%08X" of that id equals
// the 32-byte stream name, copies the codec stream name record into *out
// and answers 1. 0 when none matches or an argument is null.
int engine_channel_list_find_codec_stream(const engine_channel_list* list, const uint8_t stream[NETXID_SIZE],
                                          netxid* out);

// The first stream descriptor (kind without 0x10) whose stream name is the
// plain or split name of the codec stream name's stream id; null when the
// codec stream name does not read or none matches.
const engine_channel_desc* engine_channel_list_find_stream(const engine_channel_list* list,
                                                           const uint8_t codec_stream[NETXID_SIZE]);
