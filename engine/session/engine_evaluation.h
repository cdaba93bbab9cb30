// The encoder evaluation: which video modes each available pair of audio
// and video encoders sustains on this machine.
//
// Command 0x3414 starts it on a thread of its own; for every pair of
// available encoders (catalogue order) it runs an audio and a video test
// provider over generated media for one step per ladder entry, counts the
// encoded frames that come back as pipeline event 0x5A04, and walks the
// ladder of test modes up after a pass and down after a fail until the
// outcome changes. Each step is reported with event 0x1416 without entries,
// each pair's result with every entry. Command 0x3415 ends it (a waiting
// step ends at once) and frees what it holds.
//
// The generated media come either from test source elements or, when the
// request asks for virtual sources, from two feeder threads pushing a bar
// pattern with a noise block (60 frames a second) and random samples (ten
// pushes a second) into the providers' application sources.
//
// Offers are refused while the evaluation thread runs (the engine's
// evaluating flag), not until 0x3415: a dialog that never sends it must not
// keep viewers out.
//
// Threads: the evaluation thread and the two feeders share the context with
// the pipeline-event threads (engine_eval_count_media), which write the
// count area under the count lock. Start and reset hold the control lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine_commands.h"
#include "engine_reports.h"
#include "mmfw_codec.h"
#include "mmfw_device.h"
#include "runtime/netmedia.h"
#include "runtime/netxid.h"

struct netthread;
struct mmfw_frame;
struct profile_manager;

// Stream names of the evaluation's providers.
constexpr const char* ENGINE_EVAL_AUDIO_STREAM = "6425FAB365624D06140935BAF1247263";
constexpr const char* ENGINE_EVAL_VIDEO_STREAM = "F236475A8354623956B23784673C1276";
// Identifiers of the test sources.
constexpr const char* ENGINE_EVAL_AUDIO_SOURCE = "evaluate.audio.source";
constexpr const char* ENGINE_EVAL_VIDEO_SOURCE = "evaluate.video.source";

// One test of the ladder, in the context and in the report.
struct engine_eval_entry {
    int32_t kind;                 // 0 audio, 1 video; -1 an unfilled report slot
    int32_t passed;               // 1 the encoder kept up
    uint8_t smallest[16];         // audio: sample format and 4 zero bytes; video: mode
    uint8_t tested[16];
};
static_assert(sizeof(engine_eval_entry) == 40, "evaluation entry layout");

// The tested video mode of an entry.
netvideo_mode engine_eval_entry_mode(const engine_eval_entry& entry);

// Report offsets beyond the two codec halves.
constexpr uint64_t ENGINE_EVAL_AUDIO_FORMAT_AT = 904;
constexpr uint64_t ENGINE_EVAL_VIDEO_CODEC_AT = 920;
constexpr uint64_t ENGINE_EVAL_MODE_AT = 1848;
constexpr uint64_t ENGINE_EVAL_COUNTERS_AT = 1864; // six u64
constexpr uint64_t ENGINE_EVAL_COUNT_AT = 1912;

// Frames counted for one medium during a step (times in ms).
struct engine_eval_counts {
    uint64_t first_time;
    uint64_t last_time;
    uint64_t frames;
    uint64_t window_start;
    uint64_t window_frames;       // frames of the running one-second window
};

struct engine_eval_context {
    profile_manager* profiles;
    std::atomic<int32_t>* running;  // the engine's evaluating flag: 1 while the thread runs
    std::mutex control_lock;        // start and reset
    engine_eval_request request;
    std::atomic<int32_t> busy;      // set by a start, cleared by a reset: the thread's go-ahead
    netthread* thread;
    std::mutex wait_lock;           // with wake: the waiting step ends when busy clears
    std::condition_variable wake;
    uint32_t step_ms;               // one step's wait: 5000; tests shorten it
    // What feeds and encodes a step's media: null, the test providers or
    // the feeders; tests put encoders of their own here. start answers
    // whether both media run; stop ends what start began.
    bool (*start_media)(engine_eval_context* context, const netvideo_mode& source);
    void (*stop_media)(engine_eval_context* context);

    std::mutex count_lock;          // markers and counts
    uint64_t marker[2];             // timestamp of the first frame of the last counted batch; -1 none
    uint64_t second_marker[2];
    engine_eval_counts counts[2];   // audio, video

    std::vector<engine_eval_entry> audio_entries;
    std::vector<engine_eval_entry> video_entries; // ladder order
    std::vector<netvideo_mode> source_sizes;      // one per video entry, at 60/1

    // The running step: the codec halves handed to the test providers and
    // the codec stream names of the pair.
    uint8_t audio_half[MMFW_CODEC_AUDIO_RECORD_SIZE];
    uint8_t video_half[MMFW_CODEC_VIDEO_RECORD_SIZE];
    netxid codec_stream[2];

    // Feeders of the virtual sources.
    netaudio_format audio_format;   // the pair's test format
    uint32_t audio_push_rate[2];    // 10/1
    netvideo_mode video_feed;       // source size at 60/1
    uint32_t audio_fourcc;          // 'NONE' when no feeder runs
    uint32_t video_fourcc;
    std::atomic<int32_t> feeding[2];
    netthread* feeder[2];
    mmfw_device_record virtual_source[2];
};

// A context for the engine's profile manager; running is the flag offers
// are refused by. Null when memory fails.
engine_eval_context* engine_eval_context_create(profile_manager* profiles, std::atomic<int32_t>* running);
// Resets the context (engine_evaluation_reset), frees it and clears *slot.
// Null-safe. The context goes only once its threads have ended, however
// long they take.
void engine_eval_context_destroy(engine_eval_context** slot);

// Command 0x3414: builds the ladder from the request (length bytes) and
// starts the evaluation thread. A finished evaluation that was never reset
// is reset first. 0 the thread runs; netresult_already an evaluation thread still runs
// (nothing changes); netresult_bad_argument a request shorter than 44 bytes; netresult_refused no video
// entry qualifies or the thread cannot be made (the context is reset).
int32_t engine_evaluation_start(engine_eval_context* context, const void* request, uint64_t length);
// Command 0x3415 and teardown: clears busy (a waiting step ends at once),
// joins the thread and any feeder without a limit, resets markers and
// counts, frees the ladder.
void engine_evaluation_reset(engine_eval_context* context);

// A step's wait: up to ms while busy is set. True when the time ran out,
// false as soon as a reset cleared busy.
bool engine_eval_wait_step(engine_eval_context* context, uint32_t ms);

// Pipeline event 0x5A04 of any provider. With a non-zero record flag the
// frames count for the medium (0 audio, 1 video) when stream is that
// medium's evaluation stream (a bound provider's frames never do); with 0
// only the second marker moves. 1 when stream is one of the two evaluation
// streams (the media go nowhere else), else 0.
int engine_eval_count_media(engine_eval_context* context, int32_t record_flag, int32_t media, const netxid* stream,
                            const mmfw_frame* chain);

// The video ladder below the largest mode (no limit when a field is 0 or
// all ones): every test size at 30/1 then 60/1 that is the same size or a
// smaller area and the same rate or lower. Fills entries and source sizes
// when given (room for 46 each) and answers the number of entries.
uint64_t engine_eval_build_ladder(const netvideo_mode* largest, engine_eval_entry* entries,
                                  netvideo_mode* source_sizes);

// "At least": the same size or a larger area, and the same rate or higher.
bool engine_eval_mode_at_least(const netvideo_mode& a, const netvideo_mode& b);

// The step's entry index, or -1: direction 0 the first entry at least the
// current mode as tested or rounded to the steps, else the middle one;
// direction 1 (-1) the entry after (before) the one of the current mode.
int64_t engine_eval_pick_mode(const engine_eval_entry* entries, uint64_t n, const netvideo_mode* current,
                              uint32_t width_step, uint32_t height_step, int32_t direction);

// Whether a step kept up with its tested mode while it was fed: video holds
// the frames counted up to fed_until (ms, the end of the step's feed), and
// frames × 1000 / (fed_until - first) must be at least the mode's rate less
// 5 (the rate itself up to 5), over a second or more. The time runs to the
// end of the feed, not to the last frame: an encoder that hands over a
// burst and then falls silent did not keep up.
constexpr uint64_t ENGINE_EVAL_SHORTEST_MEASURE_MS = 1000;
bool engine_eval_step_passed(const engine_eval_counts& video, uint64_t fed_until, const netvideo_mode& tested);
// Tests of the whole program on a sanitizer build at any load: a step also
// passes from this many frames a second over its feed (0, the default:
// only the rule above). What such a test checks is the way from the dialog
// to the stored table and the restart, not this machine's speed, which
// the rule above measures: on a loaded machine no encoder kept up with
// even the smallest mode, and the copy rightly became a viewer only.
void engine_eval_set_pass_rate_for_test(uint32_t frames_per_second);

// A result's video entries: an entry counts as passed when a measured pass
// is at least as large and at least as fast. Entries of another kind (the
// audio entry of a report) neither mark nor are marked.
void engine_eval_mark_passed(engine_eval_entry* entries, uint64_t n);

// Test providers of the evaluation (one per medium at a time). half is the
// codec half (descriptor, 16 zero bytes, then the 12-byte format or 16-byte
// mode); source is the test format (mode) of a test source element, or null
// with a virtual source record. 0; netresult_refused the encoder of the codec stream name
// is not in the catalogue, neither source was given, or the registry,
// source, provider or pipeline fails.
int32_t profile_start_audio_test(profile_manager* profiles, int32_t api, const uint8_t* half, const netxid* stream,
                                 const netxid* codec_stream, const netaudio_format* source,
                                 const mmfw_device_record* virtual_source);
int32_t profile_start_video_test(profile_manager* profiles, int32_t api, const uint8_t* half, const netxid* stream,
                                 const netxid* codec_stream, const netvideo_mode* source,
                                 const mmfw_device_record* virtual_source);
// Stops and releases the test provider of media 0 (audio), 1 (video) or
// both (-1) and destroys its test registry.
void profile_stop_tests(profile_manager* profiles, int32_t media);
