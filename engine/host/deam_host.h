// The daemon host: the process-wide root of the procedural core. Starting
// it brings up the core runtime, the settings channel, the seed of the
// random generator, the host pool (channel lists and tables come from it),
// the two topics through which every service talks (commands to the
// services, events from them) and the media signal. It also keeps the node
// attribute list: the named values of the local node that the presence
// service announces to peers.
//
// Attribute rules (names compare as 32-byte names, values by length and
// bytes, no terminating NUL):
//   "node.avatar.field"   any bytes, at most 131072
//   "node.status.field"   exactly "status.online.value", "status.away.value",
//                         "status.busy.value" or "status.offline.value"
//   any other name        any bytes, at most 256
//
// The list is filled while open and sealed once it holds a valid status;
// while sealed, deam_attribute_set refuses and the presence service may
// announce the list. The presence service's field command (p2p_node_cmd_field,
// net/node_service.h) replaces an attribute, sealed or not.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/netqueue.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netpool;

// Host states.
enum deam_state_e : int32_t {
    deam_state_stopped = 0,
    deam_state_running = 1,
};

// Name of the host pool: the runtime's default pool.
constexpr const char* DEAM_HOST_POOL = "FB9C1ED7936E4D8FB1F4F53DC59DA1E8";
// The engine's two synchronous signals, which exist while the host runs:
// control requests to the engine (the binding service hands it every bind
// record this way) and media requests from the engine to the services.
constexpr const char* ENGINE_CONTROL_SIGNAL = "0781A815A943C8CE7A6629B17DF54062";
constexpr const char* ENGINE_MEDIA_SIGNAL = "B5D88A2CEC701B797C0FB5B0B4CD7150";
// Value limits.
constexpr uint64_t DEAM_AVATAR_MAX = 131072;
constexpr uint64_t DEAM_ATTRIBUTE_MAX = 256;

// One named value of the local node.
struct deam_attribute {
    deam_attribute* next;  // towards the tail
    netxid name;
    uint64_t length;       // value bytes
    uint8_t* value;        // own copy
};

struct deam_host {
    netpool* pool;                  // the runtime's default pool, opened by name (use count + 1)
    int32_t state;                  // deam_state_e
    std::mutex attribute_lock;      // guards the attribute list
    deam_attribute* head;           // oldest attribute
    deam_attribute* tail;
    uint64_t count;                 // attributes in the list
    std::atomic<int32_t> sealed;    // 1 sealed, 0 open; the services start reopens it
    uint64_t attribute_key;         // deam_on_attribute_command on the command topic
    netxid command_topic;           // "3EE9AA43CAB550BA949DEDF84BE1AB0D"
    netxid event_topic;             // "DA2C5472A45AEC34C729AAFC6A5B3F30"
    netxid control_signal;          // engine_control_signal, ENGINE_CONTROL_SIGNAL
    netxid media_signal;            // engine_media_signal, ENGINE_MEDIA_SIGNAL
    int32_t owns_runtime;           // 1 when deam_start started the runtime (deam_stop ends it)
};

// The running host, or null. Written last by deam_start and cleared first
// by deam_stop.
extern std::atomic<deam_host*> deam_host_current;

// Starts the host: the runtime (with runtime_argument, the default pool
// size; a runtime the caller started already is used and left to the
// caller), the settings channel, the random seed, the pool, the event and
// command topics, the media signal and the attribute handler.
// netresult_ok; netresult_refused when a host is already running (it stays
// untouched) or any step fails (nothing made is left behind).
int32_t deam_start(uint64_t runtime_argument = 0);

// Stops the host in *slot (attributes freed, signals and topics removed, settings
// channel closed, the runtime ended when the host started it) and clears
// it; nothing for null. Every service that uses the host stops before it.
void deam_stop(deam_host** slot);

// The host pool of the running host, or null.
netpool* deam_host_pool();

// Publishes {code, length, payload} on the command or the event topic. The
// message's sequence number, 0 when no host runs or the post fails.
uint64_t deam_post_command(uint32_t code, const void* payload, uint64_t length);
uint64_t deam_post_event(uint32_t code, const void* payload, uint64_t length);

// 0 when the rules above accept the value for the 32-byte name, else -1.
int deam_attribute_validate(const uint8_t name[NETXID_SIZE], const void* value, uint64_t length);

// A detached record with its own copy of the value, or null when memory
// runs out or a length comes without a value. Free it with
// deam_attribute_free.
deam_attribute* deam_attribute_new(const netxid* name, const void* value, uint64_t length);
void deam_attribute_free(deam_attribute** record);

// Appends an attribute named by the first 32 characters of the text at the
// tail. 0; -1 when no host runs, the list is sealed, the name is empty, the
// rules refuse the value or memory runs out (the list is unchanged). A
// second set of one name appends a second record; look-ups find the first.
int deam_attribute_set(const char* name, const void* value, uint64_t length);

// The first attribute of that 32-byte name from the head, or null. The
// caller holds host->attribute_lock.
deam_attribute* deam_attribute_find(deam_host* host, const uint8_t name[NETXID_SIZE]);

// The i-th attribute from the head, or null. The caller holds the lock.
deam_attribute* deam_attribute_at(deam_host* host, uint64_t index);

// Removes and frees every record (the sealed flag is left as it is).
void deam_attributes_clear(deam_host* host);

// Seals the list when its first "node.status.field" holds one of the four
// status values; otherwise leaves it open. 0 either way; -1 without a host.
int deam_attributes_seal();

// Reopens the list for a services start that sets the attributes again.
// 0; -1 without a host.
int deam_attributes_unseal();

// Subscriber of the command topic (words[0] = the host): on p2p_node_cmd_field replaces
// the attribute of the payload's name with the payload's value, which then
// sits at the tail (the count stays). A payload shorter than 568 bytes plus
// its value length, a value the rules refuse or a name not in the list
// changes nothing. Other codes are ignored.
int deam_on_attribute_command(const netqueue_entry* message, void** words);
