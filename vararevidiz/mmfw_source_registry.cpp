/*
 * Keeps an ordered list of source handles and answers look-ups, selection and property reads on
 * them. Sources come from three sides: populate adds the built-in tests, device signals reach
 * from_device and add or remove hardware and screens, and callers add virtual sources. The list
 * owns one reference to each handle, and whoever takes a handle off the list has to release it.
 * The registry's lock guards the list and the current id; descriptors are reached through handles
 * acquired from a table shared by all registries. The lock is not held while a handle is acquired,
 * released or waited for, nor while the change callback runs, and new code has to keep to that.
 */
#include "mmfw_source_registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "mmfw_builders.h"
#include "mmfw_source_builders.h"
#include "runtime/nethandle.h"
#include "runtime/netsignal.h"

namespace {

// Looked up on each use and not cached; mmfw_source_registry_create refuses to start when it is
// null.
nethandle_table* table() { return nethandle_table_at(MMFW_SOURCE_TABLE_SLOT); }

netxid reserved_id(const char* text)
{
    netxid id;
    netxid_from_str(&id, text);
    return id;
}

bool is_id(const uint8_t raw[32], const char* text) { return netxid_compare_str(raw, text) == 0; }

// Given to nethandle_create as the destroy function, so the registry gives up a source by
// releasing its handle and does not free descriptors there itself.
void handle_destroy(nethandle_table*, void* data, uint64_t)
{
    mmfw_source_handle_clear(static_cast<mmfw_source_handle*>(data));
}

// Runs fn on the handle's object while it is acquired; false when the
// handle cannot be acquired.
template <typename Fn>
bool with_handle(uint64_t handle, Fn fn)
{
    // The return value of fn is dropped, so callers pass results out through captured variables.
    // Those need their failure value beforehand, because fn does not run when the handle cannot be
    // acquired.
    return nethandle_use<mmfw_source_handle>(table(), handle, false, [&](mmfw_source_handle* h) {
        fn(h);
        return true;
    });
}

// The entry at index, 0 when the list is gone or shorter.
uint64_t entry_at(mmfw_source_registry* r, size_t index)
{
    // Callers walk by index with the lock free between steps, so the list may have become shorter
    // since they took its size; the bounds test turns that into 0.
    std::lock_guard<std::mutex> guard(r->lock);
    return r->list && index < r->list->size() ? (*r->list)[index] : 0;
}

size_t list_size(mmfw_source_registry* r)
{
    std::lock_guard<std::mutex> guard(r->lock);
    return r->list ? r->list->size() : 0;
}

bool source_id(uint64_t handle, netxid* out)
{
    // Starting from failure covers a handle that is gone, a missing descriptor and a missing
    // operation alike.
    int got = netresult_failed;
    with_handle(handle, [&](mmfw_source_handle* h) {
        mmfw_source* s = mmfw_source_handle_get(h, 0);
        if (s && h->ops.get_id)
            got = h->ops.get_id(s, out);
    });
    return got == 0;
}

void put(mmfw_source_registry* r, uint64_t handle, bool front)
{
    std::lock_guard<std::mutex> guard(r->lock);
    if (front)
        r->list->insert(r->list->begin(), handle);
    else
        r->list->push_back(handle);
}

// The key of the audio order: 2 x loopback + default, higher first.
int audio_order_key(uint64_t handle)
{
    // A default loopback device gives 3, another loopback device 2, a default device 1 and the
    // rest 0. A handle that cannot be acquired also counts as 0.
    int key = 0;
    with_handle(handle, [&](mmfw_source_handle* h) {
        mmfw_source* s = mmfw_source_handle_get(h, -1);
        int loopback = 0, is_default = 0;
        if (s) {
            h->ops.is_loopback(s, &loopback);
            h->ops.is_default(s, &is_default);
        }
        key = 2 * (loopback ? 1 : 0) + (is_default ? 1 : 0);
    });
    return key;
}

// Loopback devices first, then default devices, then the others; equal
// sources keep their order.
void sort_sources(mmfw_source_registry* r)
{
    // The keys are collected before the lock is taken: mmfw_source_registry_list locks the same
    // non-recursive mutex, and reading a key acquires a handle. It also keeps each key fixed
    // during the sort, which the comparison needs.
    std::map<uint64_t, int> keys;
    for (uint64_t h : mmfw_source_registry_list(r))
        keys[h] = audio_order_key(h);
    std::lock_guard<std::mutex> guard(r->lock);
    // Higher keys come first, so plain, default, loopback (0, 1, 2) becomes loopback, default,
    // plain. A handle listed after the keys were read is missing from the map and sorts as 0.
    std::stable_sort(r->list->begin(), r->list->end(), [&](uint64_t a, uint64_t b) {
        auto ka = keys.find(a), kb = keys.find(b);
        return (ka == keys.end() ? 0 : ka->second) > (kb == keys.end() ? 0 : kb->second);
    });
}

using builder_fn = mmfw_source* (*)(mmfw_source_ops*, const mmfw_device_record*);

// A new handle whose slot 0 the builder fills; 0 (nothing left) when it fails.
uint64_t new_source(builder_fn build, const mmfw_device_record* record)
{
    void* data = nullptr;
    uint64_t handle = nethandle_create(table(), sizeof(mmfw_source_handle), handle_destroy, &data);
    if (!handle)
        return 0;
    // The handle is not in any list yet, so its data can be filled here without acquiring it.
    auto* h = static_cast<mmfw_source_handle*>(data);
    h->slot[0] = build(&h->ops, record);
    if (!h->slot[0]) {
        // Drops the creation reference, the single one there is at this point.
        nethandle_release(table(), handle);
        return 0;
    }
    return handle;
}

// Builder for native video devices, with the same signature as those in the builders file so that
// device_added can take either. It sets bare raw video caps and leaves size and rate to
// negotiation, while the record's mode is still stored.
mmfw_source* video_capture_device(mmfw_source_ops* ops, const mmfw_device_record* r)
{
    char text[1025];
    netbuf name = mmfw_device_record_name(r, text);
    // Offers one byte less than the text array holds: 1025 becomes 1024.
    name.capacity = 1024 < name.capacity ? 1024 : name.capacity;
    mmfw_source* s = mmfw_source_new(ops, &r->id, &name, MMFW_ROLE_CAPTURE, MMFW_SOURCE_NATIVE, MMFW_MEDIA_VIDEO,
                                     reinterpret_cast<GstDevice*>(r->video.device), 0, 0, 0, r->api);
    if (!s)
        return nullptr;
    // An API outside the switch still yields a descriptor, under this placeholder name.
    const char* factory = "unknown.video.plugin";
    switch (r->api) {
    case 9: factory = "ximagesrc"; break;
    case 14: factory = "avfvideosrc"; break;
    case 19: factory = "d3d11screencapturesrc"; break;
    case 20: factory = "dx9screencapsrc"; break;
    case 27: factory = "pipewiresrc"; break;
    default: break;
    }
    ops->set_factory_name(s, factory);
    ops->append_caps(s, "video/x-raw");
    double scale = 1.0;
    ops->set_value(s, MMFW_KEY_SCALE, &scale, sizeof scale);
    ops->set_value(s, MMFW_KEY_CURRENT_MODE, &r->video.mode, sizeof r->video.mode);
    if (!(r->flags & MMFW_DEVICE_NO_TIMESTAMP))
        ops->set_property(s, mmfw_property_bool("do-timestamp", 1));
    if (r->video.index != -1)
        ops->set_property(s, mmfw_property_int("device-index", r->video.index));
    return s;
}

void call_back(mmfw_source_registry* r, int added, const netxid* id, const mmfw_text_block* name)
{
    // Runs with the lock free in both callers, so the callback may call registry functions that
    // take it.
    if (r->change)
        r->change(r, added, id, name, r->context);
}

// Handles one arrival. The source is listed and, for audio, sorted before the callback runs, so a
// listener that reads the list finds the new source at its final place.
void device_added(mmfw_source_registry* r, builder_fn build, const mmfw_device_record* record, bool sort)
{
    // A device announced again (discovery restarted for another registry's
    // refill) is listed once: the listed source stays.
    if (mmfw_source_registry_find(r, record->id.raw, 1))
        return;
    uint64_t handle = new_source(build, record);
    if (!handle)
        return;
    put(r, handle, false);
    if (sort)
        sort_sources(r);
    call_back(r, 1, &record->id, &record->name);
}

// Handles one departure. A removal event may carry little more than the id, so nothing but
// record->id may be read here; the name for the callback comes from the listed source while it
// still exists. The callback also runs when no listed source had the id, and then with an empty
// name.
void device_removed(mmfw_source_registry* r, const mmfw_device_record* record)
{
    char text[1025] = {};
    netbuf name{};
    name.data = reinterpret_cast<uint8_t*>(text);
    name.capacity = sizeof text - 1;
    mmfw_source_registry_remove(r, record->id.raw, &name);
    {
        std::lock_guard<std::mutex> guard(r->lock);
        // -1 marks an empty list, the same value that a new registry starts with.
        r->empty = r->list->empty() ? -1 : 0;
    }
    // The buffer was offered with one byte less than text has, so there is room for this
    // terminator even when the reported length is at or beyond the end.
    text[name.length < sizeof text - 1 ? name.length : sizeof text - 1] = 0;
    mmfw_text_block block;
    mmfw_text_block_set(&block, text, name.value);
    call_back(r, 0, &record->id, &block);
}

// Signal callback that turns device events into list changes. words[0] is the registry that
// mmfw_source_registry_create put into the callback spec. The answer is netresult_not_mine on each
// path, also after an event was used, so it does not tell whether the list changed.
int32_t from_device(uint32_t type, const void* data, uint64_t length, uint64_t, uint64_t, void** words)
{
    auto* r = static_cast<mmfw_source_registry*>(words[0]);
    const auto* record = static_cast<const mmfw_device_record*>(data);
    if (!r || !record)
        return netresult_not_mine;
    // Bit 1 of the media filter stands for audio and bit 2 for video. An event counts when both
    // the medium and the kind were asked for.
    bool audio_native = (r->media & 1) && (r->kind & MMFW_SOURCE_NATIVE);
    bool video_native = (r->media & 2) && (r->kind & MMFW_SOURCE_NATIVE);
    bool screen = (r->media & 2) && (r->kind & MMFW_SOURCE_SCREEN);
    switch (type) {
    case MMFW_EVENT_AUDIO_ADDED:
        // An added event has to be long enough for its kind of record, since the builder reads the
        // whole of it. Audio is the one kind that is sorted afterwards.
        if (audio_native && length >= MMFW_DEVICE_AUDIO_SIZE)
            device_added(r, mmfw_source_new_audio_device, record, true);
        break;
    case MMFW_EVENT_VIDEO_ADDED:
        if (video_native && length >= MMFW_DEVICE_VIDEO_SIZE)
            device_added(r, video_capture_device, record, false);
        break;
    case MMFW_EVENT_DISPLAY_ADDED:
        if (screen && length >= MMFW_DEVICE_DISPLAY_SIZE)
            device_added(r, mmfw_source_new_display, record, false);
        break;
    case MMFW_EVENT_AUDIO_REMOVED:
        // Removal events are accepted from the id plus 4 bytes on, which is why device_removed
        // must not touch later fields of the record.
        if (audio_native && length >= sizeof(netxid) + 4)
            device_removed(r, record);
        break;
    case MMFW_EVENT_VIDEO_REMOVED:
        if (video_native && length >= sizeof(netxid) + 4)
            device_removed(r, record);
        break;
    case MMFW_EVENT_DISPLAY_REMOVED:
        if (screen && length >= sizeof(netxid) + 4)
            device_removed(r, record);
        break;
    default:
        break;
    }
    return netresult_not_mine;
}

// Moves every handle out of the list; virtual sources go back to the
// front, the others are released and waited for.
void prune(mmfw_source_registry* r)
{
    // Walk a copy and take each dropped source off the list on its own: the
    // virtual sources stay listed throughout, so a look-up or a destroy that
    // runs meanwhile always sees every source the registry owns.
    std::vector<uint64_t> work;
    {
        std::lock_guard<std::mutex> guard(r->lock);
        work = *r->list;
    }
    for (uint64_t handle : work) {
        int is_virtual = 0;
        bool asked = false;
        with_handle(handle, [&](mmfw_source_handle* h) {
            mmfw_source* s = mmfw_source_handle_get(h, 0);
            // asked stays false when the handle or the kind query fails. Such an entry is treated
            // as not virtual and dropped, but not waited for.
            asked = s && h->ops.has_kind && h->ops.has_kind(s, MMFW_SOURCE_VIRTUAL, &is_virtual) == 0;
        });
        if (asked && is_virtual)
            continue;
        {
            std::lock_guard<std::mutex> guard(r->lock);
            auto at = std::find(r->list->begin(), r->list->end(), handle);
            if (at == r->list->end())
                continue; // taken by someone else, with its reference
            r->list->erase(at);
        }
        // Release and wait happen with the lock free, so that other threads can go on using the
        // list while they finish with the source.
        nethandle_release(table(), handle);
        if (asked)
            nethandle_wait_gone(table(), handle);
    }
}

// Used for the display name alone; a number shown as "Unknown" still reaches the element
// unchanged.
const char* wave_name(int wave) { return wave == 0 ? "Sine" : wave == 1 ? "Square" : "Unknown"; }

const char* pattern_name(int pattern)
{
    return pattern == 0 ? "Color Bars" : pattern == 1 ? "Snow" : pattern == 18 ? "Moving Ball" : "Unknown";
}

// Adds a virtual source or refreshes a listed one with the same id. Both ways build a complete
// descriptor first and then swap it into slot 0 or 1, so a failed build leaves a listed source as
// it was. On success the source is at the front of the list.
int add_virtual(mmfw_source_registry* r, int is_new, int slot, const mmfw_device_record* record, bool video)
{
    if (!r || !record || !(r->kind & MMFW_SOURCE_VIRTUAL) || slot < 0 || slot > 1)
        return netresult_failed;
    // The data pointer is not taken at creation, because both ways go on through nethandle_acquire
    // below.
    uint64_t handle = is_new ? nethandle_create(table(), sizeof(mmfw_source_handle), handle_destroy, nullptr)
                             : mmfw_source_registry_find(r, record->id.raw, 1);
    if (!handle)
        return netresult_failed;
    auto* h = static_cast<mmfw_source_handle*>(nethandle_acquire(table(), handle));
    if (!h) {
        if (is_new)
            nethandle_release(table(), handle);
        return netresult_failed;
    }
    char text[1025];
    netbuf name = mmfw_device_record_name(record, text);
    // The operation table is written to a local first, so that the handle's table is not touched
    // unless the descriptor was made.
    mmfw_source_ops ops{};
    mmfw_source* s;
    if (video) {
        int role = record->api == MMFW_VAPI_SOFTWARE ? 2 : record->api == MMFW_VAPI_PIPEWIRE ? 1 : 0;
        s = mmfw_source_new(&ops, &record->id, &name, role, MMFW_SOURCE_VIRTUAL,
                            mmfw_video_media_flags_from_fourcc(record->fourcc), nullptr, 0, 0, 0, record->api);
        if (s)
            mmfw_source_setup_virtual_video(s, &ops, record);
    } else {
        s = mmfw_source_new(&ops, &record->id, &name, MMFW_ROLE_APPSRC, MMFW_SOURCE_VIRTUAL,
                            mmfw_audio_media_flags_from_fourcc(record->fourcc), nullptr, 0, 0, record->api, 0);
        if (s)
            mmfw_source_setup_virtual_audio(s, &ops, record);
    }
    if (!s) {
        // The first release ends the acquire above. The second drops the creation reference of a
        // new handle; a refreshed one keeps the reference that the list owns.
        nethandle_release(table(), handle);
        if (is_new)
            nethandle_release(table(), handle);
        return netresult_failed;
    }
    // The slot's earlier descriptor goes; readers reach descriptors only on
    // acquired handles, one thread at a time may change a source.
    if (is_new)
        h->ops = ops;
    // The new descriptor is in the slot before the old one is freed, so the slot does not point at
    // freed memory in between.
    mmfw_source* old = h->slot[slot];
    h->slot[slot] = s;
    mmfw_source_free(&old);
    {
        // Erasing and inserting under one guard means that a reader of the list sees a refreshed
        // source neither twice nor missing.
        std::lock_guard<std::mutex> guard(r->lock);
        if (!is_new) // a refreshed source is listed once, at the front
            r->list->erase(std::remove(r->list->begin(), r->list->end(), handle), r->list->end());
        r->list->insert(r->list->begin(), handle);
    }
    // Ends the acquire alone; the creation reference of a new handle now belongs to the list.
    nethandle_release(table(), handle);
    return netresult_ok;
}

// Lists a test without looking for an equal one, so calling it twice gives two entries; populate
// prunes first for that reason.
uint64_t add_test(mmfw_source_registry* r, builder_fn build, const mmfw_device_record* record)
{
    uint64_t handle = new_source(build, record);
    if (handle)
        put(r, handle, false);
    return handle;
}

int video_tests(mmfw_source_registry* r)
{
    const struct {
        uint32_t w, h;
        const char* fourcc;
        int pattern;
    } tests[] = {{4096, 4096, "I420", 0}, {4096, 4096, "I420", 18}, {4096, 4096, "UYVY", 0},
                 {4096, 4096, "YUY2", 0}, {4096, 4096, "YUY2", 18}, {4096, 4096, "NV12", 1},
                 {4096, 2160, "I420", 0}, {3840, 3840, "I420", 0}, {3840, 2160, "I420", 0}};
    // Stops at the first failure and leaves the tests added so far on the list.
    for (const auto& t : tests) {
        netvideo_mode mode{t.w, t.h, 60, 1};
        uint32_t f;
        // t.fourcc is a plain pointer, so its letters are copied in memory order; each entry needs
        // at least four.
        std::memcpy(&f, t.fourcc, 4);
        if (mmfw_source_registry_add_video_test(r, MMFW_VAPI_SOFTWARE, nullptr, &mode, f, t.pattern) != 0)
            return netresult_failed;
    }
    return netresult_ok;
}

int audio_tests(mmfw_source_registry* r)
{
    // Gives four signed 16-bit stereo tests in this order: 48000 Hz with tones of 440 and 1000 Hz,
    // then 44100 Hz with the same two.
    for (uint32_t rate : {48000u, 44100u})
        for (double tone : {440.0, 1000.0}) {
            mmfw_audio_format f{rate, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
            if (mmfw_source_registry_add_audio_test(r, MMFW_AAPI_SOFTWARE, nullptr, &f, 0, tone) != 0)
                return netresult_failed;
        }
    return netresult_ok;
}

// Finds a property by name and hands it to read while the handle is acquired. The answer is 1 when
// read accepted it, 0 when it was found with another value type, otherwise what find_property said
// or netresult_failed. The property must not be kept after read returns, so read has to copy what
// it needs.
template <typename T>
int property_lookup(uint64_t handle, const char* name, T read)
{
    int answer = netresult_failed;
    bool acquired = with_handle(handle, [&](mmfw_source_handle* h) {
        mmfw_source* s = mmfw_source_handle_get(h, 0);
        mmfw_property* p = nullptr;
        answer = s && h->ops.find_property ? h->ops.find_property(s, name, &p) : netresult_failed;
        if (answer == 1 && !read(p))
            answer = 0;
    });
    return acquired ? answer : netresult_failed;
}

} // namespace

// Builds a registry from a filter and fills it. A registry that cannot be connected or populated
// is destroyed again, and the caller gets null.
mmfw_source_registry* mmfw_source_registry_create(const mmfw_source_filter* filter)
{
    if (!filter || !table())
        return nullptr;
    auto* r = new mmfw_source_registry{};
    r->option = filter->option;
    r->direction = filter->direction;
    r->media = filter->media;
    r->kind = filter->kind;
    r->change = filter->change;
    r->context[0] = filter->context[0];
    r->context[1] = filter->context[1];
    r->empty = -1;
    r->current = reserved_id(MMFW_NO_SOURCE_ID);
    // The list has to exist before the signal is connected, since an event may arrive at once and
    // the handlers use it unchecked.
    r->list = new std::vector<uint64_t>();
    // A registry for test or virtual sources alone has no use for device events and stays
    // unconnected.
    if (r->kind & (MMFW_SOURCE_NATIVE | MMFW_SOURCE_SCREEN)) {
        netxid name = reserved_id(MMFW_DEVICE_SIGNAL);
        netcallback_spec spec = netcallback_make(static_cast<netsignal_fn>(from_device), r);
        r->connection = netsignal_connect(&name, &spec);
        if (!r->connection) {
            mmfw_source_registry_destroy(&r);
            return nullptr;
        }
    }
    if (mmfw_source_registry_populate(r) != 0)
        mmfw_source_registry_destroy(&r);
    return r;
}

// Gives up all sources and the registry, then clears the caller's pointer. No other thread may
// still be using the registry, because its lock goes with it. A partly built one is accepted too:
// a missing connection is skipped and an empty list ends the loop at once.
void mmfw_source_registry_destroy(mmfw_source_registry** registry)
{
    if (!registry || !*registry)
        return;
    mmfw_source_registry* r = *registry;
    // Disconnecting comes first, so that no device event adds a source to a list that is being
    // emptied.
    if (r->connection) {
        netxid name = reserved_id(MMFW_DEVICE_SIGNAL);
        netsignal_disconnect(&name, r->connection);
    }
    for (;;) {
        uint64_t handle;
        {
            // Handles are taken off singly so that each release happens outside the lock.
            std::lock_guard<std::mutex> guard(r->lock);
            if (r->list->empty())
                break;
            handle = r->list->front();
            r->list->erase(r->list->begin());
        }
        nethandle_release(table(), handle);
    }
    delete r->list;
    delete r;
    *registry = nullptr;
}

// Drops all but the virtual sources and adds the tests that the filter asks for. Native and screen
// sources are not rebuilt here; they come back through device events. With option 0 the call
// succeeds and changes nothing.
int mmfw_source_registry_populate(mmfw_source_registry* r)
{
    if (!r)
        return netresult_failed;
    if (!r->option)
        return netresult_ok;
    prune(r);
    if ((r->media & 1) && (r->kind & MMFW_SOURCE_TEST) && audio_tests(r) != 0)
        return netresult_failed;
    if ((r->media & 2) && (r->kind & MMFW_SOURCE_TEST) && video_tests(r) != 0)
        return netresult_failed;
    return netresult_ok;
}

// Looks a source up by id and returns its handle without acquiring it. The source may go away
// afterwards, so callers have to acquire the handle and cope with failure, as add_virtual does.
// Entries are fetched singly because reading an id acquires a handle, which must not happen under
// the lock.
uint64_t mmfw_source_registry_find(mmfw_source_registry* r, const uint8_t id[32], int exact)
{
    if (!r || !id || is_id(id, MMFW_NO_SOURCE_ID))
        return 0;
    size_t count = list_size(r);
    for (size_t i = 0; i < count; ++i) {
        uint64_t handle = entry_at(r, i);
        if (!handle)
            continue;
        // The reserved default id stands for whatever source is first in the list. Exact look-ups
        // skip this, so it does not affect adding or refreshing.
        if (!exact && i == 0 && is_id(id, MMFW_DEFAULT_SOURCE_ID))
            return handle;
        netxid sid;
        if (source_id(handle, &sid) && std::memcmp(sid.raw, id, 32) == 0)
            return handle;
    }
    return 0;
}

int mmfw_source_registry_select(mmfw_source_registry* r, const netxid* id)
{
    if (!r || !id)
        return netresult_failed;
    std::lock_guard<std::mutex> guard(r->lock);
    if (!r->list)
        return netresult_failed;
    // The id is stored without checking that it is listed; mmfw_source_registry_get_current
    // settles that when it is read.
    r->current = *id;
    return netresult_ok;
}

// Answers the selected id and repairs a stale one: if its source is no longer listed, the
// selection becomes the default id, which follows the first entry. The "no source" id is a valid
// choice and stays as it is.
int mmfw_source_registry_get_current(mmfw_source_registry* r, netxid* out)
{
    if (!out)
        return netresult_failed;
    std::memset(out, 0, sizeof *out);
    if (!r)
        return netresult_failed;
    {
        // The guard ends with this block, because the look-up below takes the same mutex and would
        // block on itself.
        std::lock_guard<std::mutex> guard(r->lock);
        if (!r->list)
            return netresult_failed;
        *out = r->current;
    }
    if (is_id(out->raw, MMFW_NO_SOURCE_ID) || mmfw_source_registry_find(r, out->raw, 0))
        return netresult_ok;
    *out = reserved_id(MMFW_DEFAULT_SOURCE_ID);
    std::lock_guard<std::mutex> guard(r->lock);
    r->current = *out;
    return netresult_ok;
}

// Takes one source off the list by id and drops the list's reference. It does not run the change
// callback; device_removed does that itself.
int mmfw_source_registry_remove(mmfw_source_registry* r, const uint8_t id[32], netbuf* name)
{
    if (!r || !id)
        return netresult_failed;
    size_t count = list_size(r);
    for (size_t i = 0; i < count; ++i) {
        uint64_t handle = entry_at(r, i);
        if (!handle)
            continue;
        bool matched = false;
        with_handle(handle, [&](mmfw_source_handle* h) {
            mmfw_source* s = mmfw_source_handle_get(h, 0);
            netxid sid;
            if (s && h->ops.get_id(s, &sid) == 0 && std::memcmp(sid.raw, id, 32) == 0) {
                matched = true;
                // The name has to be copied here, while the handle is acquired; after the release
                // below the descriptor may be gone.
                if (name)
                    h->ops.get_display_name(s, name);
            }
        });
        if (!matched)
            continue;
        {
            std::lock_guard<std::mutex> guard(r->lock);
            // Searched again by value, since the list may have shifted since index i was read.
            auto at = std::find(r->list->begin(), r->list->end(), handle);
            if (at == r->list->end())
                return netresult_failed; // taken off meanwhile
            r->list->erase(at);
        }
        nethandle_release(table(), handle);
        return netresult_ok;
    }
    return netresult_failed;
}

int mmfw_source_registry_add_virtual_video(mmfw_source_registry* r, int is_new, int slot,
                                           const mmfw_device_record* record)
{
    return add_virtual(r, is_new, slot, record, true);
}

int mmfw_source_registry_add_virtual_audio(mmfw_source_registry* r, int is_new, int slot,
                                           const mmfw_device_record* record)
{
    return add_virtual(r, is_new, slot, record, false);
}

// Describes a tone as a device record and passes it to the audio test builder. The wave number
// travels in audio.index.
int mmfw_source_registry_add_audio_test(mmfw_source_registry* r, int audio_api, const netxid* id,
                                        const mmfw_audio_format* format, int wave, double frequency)
{
    if (!r || !format)
        return netresult_failed;
    mmfw_device_record record;
    mmfw_device_record_init(&record);
    if (id)
        record.id = *id;
    record.fourcc = netfourcc("lpcm");
    char name[256];
    // Wave 0 at 440 Hz with two channels and 48000 Hz reads "Audio Test Sine / 440 Hz / Stereo /
    // 48000".
    std::snprintf(name, sizeof name, "Audio Test %s / %.0f Hz / %s / %u", wave_name(wave), frequency,
                  format->channels == 1 ? "Mono" : "Stereo", format->rate);
    mmfw_text_block_set(&record.name, name, 0);
    record.api = audio_api;
    record.audio = {};
    record.audio.format = *format;
    record.audio.index = wave;
    record.audio.frequency = frequency;
    return add_test(r, mmfw_source_new_audio_test, &record) ? netresult_ok : netresult_failed;
}

int mmfw_source_registry_add_video_test(mmfw_source_registry* r, int video_api, const netxid* id,
                                        const netvideo_mode* mode, uint32_t fourcc, int pattern)
{
    if (!r || !mode)
        return netresult_failed;
    mmfw_device_record record;
    mmfw_device_record_init(&record);
    if (id)
        record.id = *id;
    record.fourcc = fourcc;
    char size[64], letters[5], name[256];
    // Whole hertz for the label: 60000/1001 becomes 59. The mode keeps the exact fraction, and a
    // zero denominator is not divided by.
    uint32_t rate = mode->rate_den ? mode->rate_num / mode->rate_den : mode->rate_num;
    std::snprintf(size, sizeof size, "%ux%u@%u Hz", mode->width, mode->height, rate);
    mmfw_fourcc_text(fourcc, letters);
    // Pattern 1 at 4096x4096 and 60/1 in NV12 reads "Video Test Snow / 4096x4096@60 Hz / NV12".
    std::snprintf(name, sizeof name, "Video Test %s / %s / %s", pattern_name(pattern), size, letters);
    mmfw_text_block_set(&record.name, name, 0);
    record.api = video_api;
    record.video.mode = *mode;
    record.video.index = pattern;
    return add_test(r, mmfw_source_new_video_test, &record) ? netresult_ok : netresult_failed;
}

// Returns a copy taken under the lock. It holds no references, so a handle in it may already be
// gone when it is used.
std::vector<uint64_t> mmfw_source_registry_list(mmfw_source_registry* r)
{
    if (!r)
        return {};
    std::lock_guard<std::mutex> guard(r->lock);
    return r->list ? *r->list : std::vector<uint64_t>{};
}

// Reads the descriptor number of a source that has an integer "fd" property. The number is copied,
// not duplicated, so closing it closes the one the source refers to. A null out just tests for the
// property.
int mmfw_source_get_fd(uint64_t handle, int32_t* out)
{
    return property_lookup(handle, "fd", [out](mmfw_property* p) {
        if (!G_VALUE_HOLDS_INT(&p->value))
            return false;
        if (out)
            *out = g_value_get_int(&p->value);
        return true;
    });
}

int mmfw_source_get_path(uint64_t handle, netbuf* out)
{
    return property_lookup(handle, "path", [out](mmfw_property* p) {
        if (!G_VALUE_HOLDS_STRING(&p->value))
            return false;
        // The string belongs to the property's value, so it is copied before the handle is let go.
        const char* text = g_value_get_string(&p->value);
        if (out && out->data && out->capacity) {
            // Cuts the path to leave room for the terminator: "/dev" into a capacity of 4 gives
            // "/de" with length 4. A null string gives an empty text with length 1.
            size_t n = std::min<size_t>(text ? std::strlen(text) : 0, out->capacity - 1);
            if (n)
                std::memcpy(out->data, text, n);
            out->data[n] = 0;
            out->length = n + 1;
        }
        return true;
    });
}

// Passes the answer of get_blob through unchanged; a handle that cannot be acquired or has no
// descriptor gives netresult_failed.
int mmfw_source_read_blob(uint64_t handle, void* out, uint64_t room)
{
    int answer = netresult_failed;
    with_handle(handle, [&](mmfw_source_handle* h) {
        mmfw_source* s = mmfw_source_handle_get(h, 0);
        answer = s ? h->ops.get_blob(s, out, room) : netresult_failed;
    });
    return answer;
}
