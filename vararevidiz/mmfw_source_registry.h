// Source registries: the live, ordered list of the capture sources of one
// kind the engine can choose from, with the user's current selection.
//
// Every source is a handle of handle-table slot 3 whose object is an
// mmfw_source_handle (operations and two descriptor slots). Users acquire
// the handle, call an operation, release it; the registry itself never
// looks inside a descriptor. A registry whose kind flags hold native or
// screen follows the device signal (mmfw_device.h): each device event adds
// or removes a source and calls the change callback, on the discovery
// thread. Audio devices are kept loopback first, then default, then the
// others (arrival order among equals); video devices and displays are
// appended; virtual sources go to the front; test sources are appended. A
// device event for an id the list holds already adds nothing.
//
// The lock guards the list and the selection only and is never held while
// a descriptor operation runs; list walks take it per index and tolerate a
// list that shrinks meanwhile.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "mmfw_device.h"
#include "mmfw_source.h"
#include "runtime/nethandle.h"
#include "runtime/netresult.h"

struct mmfw_source_registry;

// Handle-table slot of sources.
constexpr unsigned MMFW_SOURCE_TABLE_SLOT = 3;

// Runs fn(ops, source) on the current descriptor of the source of handle,
// with the handle held for the call, and answers fn's result; missing when
// no live source has that handle or it has no descriptor.
template <typename R, typename Fn>
R mmfw_source_use(uint64_t handle, R missing, Fn fn)
{
    return nethandle_use<mmfw_source_handle>(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), handle, missing,
                                             [&](mmfw_source_handle* object) -> R {
                                                 mmfw_source* source = mmfw_source_handle_get(object, -1);
                                                 return source ? fn(object->ops, source) : missing;
                                             });
}

// Reserved ids: nothing selected, and whichever source is first.
constexpr const char* MMFW_NO_SOURCE_ID = "FD48624DC5EA4FFE8D3250FFDB875AFC";
constexpr const char* MMFW_DEFAULT_SOURCE_ID = "4DD8585565C0473D9CBBEFABB2DA57AA";

// Called after a device event added (1) or removed (0) a source, with the
// event's id, the source's name (empty when a removal matched nothing) and
// the address of the filter's context words. Its result is ignored.
using mmfw_source_change_fn = int (*)(mmfw_source_registry* registry, int added, const netxid* id,
                                      const mmfw_text_block* name, uint64_t* context);

struct mmfw_source_filter {
    int32_t option;    // 0: populate does nothing
    int32_t direction; // 1 capture side, 2 render side
    int32_t media;     // 1 audio, 2 video
    int32_t kind;      // MMFW_SOURCE_* bits
    mmfw_source_change_fn change; // may be null
    uint64_t context[2];
};

struct mmfw_source_registry {
    uint64_t connection;  // device-signal connection, 0 none
    int32_t option, direction, media, kind;
    mmfw_source_change_fn change;
    uint64_t context[2];
    int32_t empty;        // -1 until a removal, then -1 empty / 0 not
    netxid current;       // the selection; the no-source id at first
    std::mutex lock;
    std::vector<uint64_t>* list; // handles, each entry owning one reference
};

// A registry following the filter, populated. Null for a null filter, a
// failed device-signal connection or a failed population.
mmfw_source_registry* mmfw_source_registry_create(const mmfw_source_filter* filter);
// Disconnects, releases every source, frees and clears *registry. Null-safe.
void mmfw_source_registry_destroy(mmfw_source_registry** registry);

// Keeps only the virtual sources (waiting until every other removed source
// has left the handle table), then adds the test sources the filter asks
// for. Fails when a test source cannot be made. Nothing for option 0.
int mmfw_source_registry_populate(mmfw_source_registry* registry);

// The handle of the source with that id (no reference taken), or 0. The
// no-source id matches nothing; without exact, the default-source id gives
// the first source.
uint64_t mmfw_source_registry_find(mmfw_source_registry* registry, const uint8_t id[32], int exact);

// Sets the selection (any id). Fails without a list.
int mmfw_source_registry_select(mmfw_source_registry* registry, const netxid* id);
// The selection; a selected source that has gone becomes (and stays) the
// default-source id. Fails without a list (out zeroed).
int mmfw_source_registry_get_current(mmfw_source_registry* registry, netxid* out);

// Takes the source with that id off the list, its display name copied into
// name when given. Fails when none matched.
int mmfw_source_registry_remove(mmfw_source_registry* registry, const uint8_t id[32], netbuf* name);

// Virtual sources from a record (audio: the audio tail; video: the virtual
// video tail). With is_new a new source is put in front; else the source
// with the record's id gets the new descriptor in slot (0 or 1) and moves
// to the front, listed once. Fails unless the kind flags hold virtual, or when
// no source can be made or found.
int mmfw_source_registry_add_virtual_video(mmfw_source_registry* registry, int is_new, int slot,
                                           const mmfw_device_record* record);
int mmfw_source_registry_add_virtual_audio(mmfw_source_registry* registry, int is_new, int slot,
                                           const mmfw_device_record* record);

// Test sources, appended. id may be null (the builder names the source).
int mmfw_source_registry_add_audio_test(mmfw_source_registry* registry, int audio_api, const netxid* id,
                                        const mmfw_audio_format* format, int wave, double frequency);
int mmfw_source_registry_add_video_test(mmfw_source_registry* registry, int video_api, const netxid* id,
                                        const netvideo_mode* mode, uint32_t fourcc, int pattern);

// Handles in list order (a snapshot, no references taken).
std::vector<uint64_t> mmfw_source_registry_list(mmfw_source_registry* registry);

// Source properties: 1 found, 0 not, netresult_failed for an unknown handle.
// "fd" as an integer; "path" copied (cut, terminated) into out's own bytes,
// length set to the text's length plus one.
int mmfw_source_get_fd(uint64_t handle, int32_t* out);
int mmfw_source_get_path(uint64_t handle, netbuf* out);
// The stored blob copied into out (room bytes); fails for an unknown handle or
// no blob that fits.
int mmfw_source_read_blob(uint64_t handle, void* out, uint64_t room);
