// Element wrappers: every GStreamer element, bin and pipeline the media
// framework makes, with what the graph builder needs besides the element.
//
// A wrapper carries the element's numbers (role, element id, media flags,
// back-ends), its factory and instance names and caps text, the companion
// elements made with it (a capsfilter behind it, a parser before or behind
// it, the queues behind a tee), three pending property lists applied when
// the element is added to its pipeline (element, source pad, sink pad),
// callback slots, and copies of an encoder's or decoder's codec records.
//
// Ownership: the wrapper holds one reference of its element for its whole
// life, and one of the bin it was added to; destruction removes the element
// from that bin and drops both, so an element that never reached a bin is
// released too. It owns its property records, pad references and probes and
// its companions, never its owner.
//
// No lock: creation, configuration, linking, adding, stopping and
// destruction run on the thread that builds the pipeline; the signal
// handlers run on streaming threads and touch only the current pad and the
// callback they call; the run-time operations only call thread-safe
// GStreamer functions.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>

#include "mmfw_codec.h"
#include "mmfw_property.h"
#include "mmfw_types.h"
#include "runtime/netresult.h"

struct mmfw_element;
struct mmfw_source_handle;
struct mmfw_frame;

// Callbacks of the slots; context is the slot's two words.
using mmfw_pad_added_fn = void (*)(mmfw_element* wrapper, const char* pad_name, uint64_t* context);
using mmfw_format_changed_fn = int (*)(mmfw_element* wrapper, int* size, int* format, uint64_t* context);
// An appsink sample as a chunk (valid during the call); size is the chunk's
// data size plus its 56-byte header.
using mmfw_sample_fn = int (*)(mmfw_element* wrapper, mmfw_frame* frame, uint32_t size, uint64_t* context);
// An appsink sample's caps: size {width, height}, rate {numerator,
// denominator} and the format's FourCC.
using mmfw_caps_fn = int (*)(mmfw_element* wrapper, const uint32_t size[2], const int32_t rate[2], uint32_t fourcc,
                             uint64_t* context);

// Companion positions relative to the owner.
constexpr int MMFW_POSITION_NONE = 0;
constexpr int MMFW_POSITION_BEFORE = 1; // upstream of the owner
constexpr int MMFW_POSITION_AFTER = 2;  // downstream of the owner

// Property lists.
constexpr int MMFW_LIST_ELEMENT = 0;
constexpr int MMFW_LIST_SRC_PAD = 1;
constexpr int MMFW_LIST_SINK_PAD = 2;

// Appsrc mode flags.
constexpr uint32_t MMFW_APPSRC_WAIT_NEED_DATA = 0x1;
constexpr uint32_t MMFW_APPSRC_ONE_IN_FLIGHT = 0x2;

struct mmfw_probe_slot {
    GstPad* pad;   // one reference, or null
    gulong id;     // probe id, 0 when none
};

struct alignas(64) mmfw_element {
    mmfw_element* next;            // place in the companion list it is in
    mmfw_element* prev;
    std::atomic<uint64_t> in_flight;   // appsrc buffers wrapped and not yet released
    std::atomic<uint64_t> data_wanted; // need-data mode: 1 from creation and after need-data, 0 after enough-data
    GstPad* current_pad;           // the new pad while the pad-added callback runs

    gulong pad_added_handler;      // pad-added slot
    uint64_t pad_added_context[2];
    mmfw_pad_added_fn pad_added;
    gulong format_changed_handler; // format-changed slot
    uint64_t format_changed_context[2];
    mmfw_format_changed_fn format_changed;
    uint64_t sample_context[2];    // appsink sample slot
    mmfw_sample_fn on_sample;
    uint64_t caps_context[2];      // appsink caps slot
    mmfw_caps_fn on_caps;
    mmfw_probe_slot probes[2];     // pad probes the pipelines install

    int position;                  // MMFW_POSITION_*
    mmfw_element* first;           // companion list: wrappers made with this one as (top) owner
    mmfw_element* last;
    mmfw_element* holder;          // the wrapper whose companion list holds this one
    uint32_t orientation;          // 0 none, 1-4 rotate 0, 90, 180, 270

    GstElement* element;           // the element (a GstPipeline for role 18); one reference held
    GstBin* bin;                   // the bin it was added to (one reference held), or null
    mmfw_element* owner;           // null for a top-level wrapper

    char factory[MMFW_TEXT_SIZE];  // factory name
    char name[MMFW_TEXT_SIZE];     // instance name
    char caps[MMFW_TEXT_SIZE];     // caps text

    int audio_backend;             // audio API of a capture source, or an audio sink's id
    int backend;                   // video API, codec API, 27 for PipeWire capture
    int role;                      // mmfw_element_role
    int element_id;
    int index;                     // branch: 1 or 2 behind a tee, else 1
    uint32_t flags;                // mmfw_media_flags

    GPtrArray* lists[3];           // pending properties: element, source pad, sink pad

    uint8_t audio_codec[MMFW_CODEC_AUDIO_RECORD_SIZE]; // copy of the caller's record, zero when none
    uint8_t video_codec[MMFW_CODEC_VIDEO_RECORD_SIZE];

    uint32_t appsrc_mode;          // MMFW_APPSRC_*
    std::atomic<uint64_t> pushed;  // buffers pushed into the appsrc
    GstAppSrcCallbacks appsrc_callbacks;
    GstAppSinkCallbacks appsink_callbacks;
};

// Creates a wrapper and its element, runs the role's configure step (which
// fills the property lists and may add companions) and returns it; null when
// the factory does not exist, the device cannot make its element or the
// configure step fails (everything made for it is released). owner, caps,
// device and the two records may be null; the records are 920 (audio) and
// 944 (video) bytes. Role 18 makes a GstPipeline named factory. With an
// owner the wrapper joins the companion list of the top-level wrapper:
// position 1 at the end, any other position first.
mmfw_element* mmfw_element_create(mmfw_element* owner, int role, int element_id, uint32_t flags, int index,
                                  const char* factory, const char* name, const char* caps, int position,
                                  GstDevice* device, const void* audio_record, const void* video_record,
                                  int audio_backend, int backend);

// A wrapper whose factory follows from role and flags alone; a null name
// takes the role's instance name. The two unused arguments are not read.
mmfw_element* mmfw_element_create_generic(int role, uint32_t flags, int index, const char* name, const char* caps,
                                          const void* unused1, const void* unused2, int audio_backend,
                                          int backend);

// The source element of a media source: its active descriptor (slot 1 when
// set, else slot 0) gives the numbers, names, caps and device, and its
// properties are copied, in order, after the configure step's. With
// max_rate {numerator, denominator}, a fixed frame rate (or maximum frame
// rate) in the source's caps above it is lowered to it: the source then
// makes no frames the stream behind it would drop.
mmfw_element* mmfw_element_create_from_source(mmfw_source_handle* handle, const uint32_t* max_rate = nullptr);

// Destroys the wrapper with its companions and clears *wrapper. Null-safe.
void mmfw_element_destroy(mmfw_element** wrapper);

// Appends property to list 0, 1 or 2, replacing one of the same name (the
// later value wins, at the end). The list owns it; fails for another list
// number, a missing wrapper, list or property (the caller keeps it).
int mmfw_element_add_property(mmfw_element* wrapper, int list, mmfw_property* property);

// Sets every property of the list on the object, in order. A property the
// object lacks, or whose value cannot become the property's type, is
// skipped with a debug line.
void mmfw_element_apply_properties(GObject* object, GPtrArray* list);

// Sets one property on the object, converted to the property's type and
// brought into its range. Fails when the object lacks a writable property
// of that name or the value cannot become its type (a debug line says so).
int mmfw_object_set_property(GObject* object, const mmfw_property* property);

// Adds the element to the pipeline and applies its three lists (a missing
// pad skips its list). Fails for a missing wrapper, a first wrapper that is
// not a pipeline or a second that is one, or when the bin refuses.
int mmfw_pipeline_add_element(mmfw_element* pipeline, mmfw_element* wrapper);

// The static pad "src" (direction 1) or "sink" (0), else the first pad of
// that direction, else one requested from "src_%u" / "sink_%u"; null when
// none. The caller holds one reference of its own; a requested pad stays
// with the element until the wrapper is destroyed, which releases it.
GstPad* mmfw_element_get_pad(mmfw_element* wrapper, int direction);

// 1 when the pad's name contains "src_" or "sink_", else 0.
int mmfw_pad_is_request(GstPad* pad);

// Releases every request pad the iterator gives, then frees the iterator.
void mmfw_element_release_request_pads(mmfw_element* wrapper, GstIterator* pads);

// Current state: 1 NULL, 2 READY, 3 PAUSED, 4 PLAYING; 0 without a wrapper
// or when the query fails.
int mmfw_element_get_state(mmfw_element* wrapper);

// Sets the element to NULL. Fails when the change fails. An asynchronous
// change is awaited up to 40 x 50 ms.
int mmfw_element_stop(mmfw_element* wrapper);

// Sets "max-framerate" of a live-rate transform (role 6, id 0x8009) at once.
// Fails for any other wrapper.
int mmfw_element_set_max_framerate(mmfw_element* wrapper, const uint32_t fraction[2]);

// Sets the video overlay's render rectangle {x, y, width, height} on the
// element, or on the first overlay inside a bin. Fails when there is no
// overlay to take it, the overlay has no render rectangle, or the size is
// neither positive nor -1 by -1 (the whole window).
int mmfw_element_set_render_rectangle(mmfw_element* wrapper, const int32_t rectangle[4]);

// Colour balance: the caller's value in its own range, and the channel's.
struct mmfw_balance_value {
    int64_t caller; // the caller's word
    int64_t minimum;
    int64_t maximum;
    int64_t value;
};

// Reads the first colour-balance channel whose label contains name: its
// range and value. All four fields are INT64_MIN first. netresult_ok also
// when no channel matches (fields stay INT64_MIN); fails for a missing
// wrapper or a role other than 6, 16 or 18.
int mmfw_element_color_balance_get(mmfw_element* wrapper, const char* name, mmfw_balance_value* out);

// Sets the first channel whose label contains name to the value rescaled
// from [minimum, maximum] to the channel's range, clamped. Fails for a
// missing wrapper, a wrong role, no matching channel, or a caller's range
// that is empty (maximum equal to minimum) or gives no finite value.
int mmfw_element_color_balance_set(mmfw_element* wrapper, const char* name, const mmfw_balance_value* in);

// Signal handlers the pipelines connect, with the wrapper as user data.
void mmfw_element_on_pad_added(GstElement* element, GstPad* pad, mmfw_element* wrapper);
int mmfw_element_on_format_changed(GstElement* element, int width, int height, int a, int b, int c, int d,
                                   mmfw_element* wrapper);

// Takes a companion out of its holder's list and makes it top-level (its
// position stays): the caller owns it from then on. Null-safe.
void mmfw_element_detach(mmfw_element* companion);

// Moves every companion of from to the end of to's list, in list order, so
// each side of the chain keeps its order; to becomes their owner.
void mmfw_element_adopt_companions(mmfw_element* to, mmfw_element* from);

// The branch chain of a top-level wrapper with its companions placed by
// position: the companion list is walked from its end, companions before the
// wrapper (position 1) stack leftwards from it and the others rightwards, so
// each side keeps the order in which its companions were made (encoder,
// profile capsfilter, parser, parser capsfilter). Writes at most room
// wrappers into out and returns how many the chain has. The companions stay
// in the wrapper's list and are destroyed with it.
size_t mmfw_element_chain(mmfw_element* wrapper, mmfw_element** out, size_t room);
