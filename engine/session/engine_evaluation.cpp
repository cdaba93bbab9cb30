/*
 * Finds out which picture sizes and rates each available video encoder keeps up with on this
 * machine, paired in turn with each available audio encoder. A start builds a ladder of modes and
 * launches one evaluation thread, which walks the ladder for a pair, runs the test providers for a
 * while at every mode it tries and judges the frames that came out. Those frames arrive through
 * engine_eval_count_media, matched by stream name. Progress and results leave as evaluation
 * events. Start, reset and destroy share control_lock; clearing busy under wait_lock ends a run
 * early, and count_lock guards the counts.
 */
#include "engine_evaluation.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "deam_service_control.h"
#include "net/binding_records.h"
#include "engine_codecs.h"
#include "engine_messages.h"
#include "net/binding_names.h"
#include "mmfw_frame.h"
#include "mmfw_provider.h"
#include "mmfw_source.h"
#include "profile_manager.h"
#include "platform/memory.h"
#include "runtime/netbytes.h"
#include "runtime/nettime.h"

namespace {

constexpr uint32_t DEFAULT_STEP_MS = 5000;
// All ones rather than zero, so a frame stamped 0 still gives a usable marker.
constexpr uint64_t NO_MARKER = ~uint64_t{0};
// These values also index the two-element arrays of the context (feeding, feeder, counts,
// virtual_source).
constexpr uint32_t AUDIO_MEDIA = 0, VIDEO_MEDIA = 1;

// The size an encoder is tested at, and the size of the picture fed in for that test.
struct ladder_row {
    uint32_t width, height;
    uint32_t source_width, source_height;
};

// The order carries meaning: search moves to the neighbour above or below, so later rows stand for
// harder work. Rows go by width, then height, not strictly by area: 320x180 has fewer pixels than
// the 256x256 before it.
constexpr ladder_row LADDER[] = {
    {256, 144, 1920, 1080},   {256, 256, 1920, 1080},   {320, 180, 1920, 1080},   {320, 320, 1920, 1080},
    {384, 216, 1920, 1080},   {384, 384, 1920, 1080},   {512, 288, 1920, 1080},   {512, 512, 1920, 1080},
    {640, 360, 1920, 1080},   {640, 640, 1920, 1080},   {768, 432, 1920, 1080},   {768, 768, 1920, 1080},
    {1024, 576, 1920, 1080},  {1024, 1024, 1920, 1080}, {1280, 720, 1920, 1080},  {1280, 1280, 2048, 2048},
    {1920, 1080, 2048, 2048}, {1920, 1920, 2048, 2048}, {2048, 1152, 2560, 1440}, {2048, 2048, 2560, 1440},
    {2560, 1440, 3840, 2160}, {3360, 1890, 3840, 2160}, {3840, 2160, 3840, 2160},
};
// Each size gives two neighbouring entries, 30 then 60, so the 23 sizes make 46 entries when the
// request sets no limit.
constexpr uint32_t LADDER_RATES[] = {30, 60};

constexpr netaudio_format AUDIO_SMALLEST{8000, 1, 16, NETAUDIO_ORDER_LE, 'S', {}};
// Goes into the audio entry of the result only; the steps themselves run in the format read from
// the encoder's own record (see evaluate).
constexpr netaudio_format AUDIO_TESTED{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
constexpr netvideo_mode VIDEO_SMALLEST{64, 64, 1, 1};

// Virtual source identities.
constexpr const char* VIRTUAL_AUDIO_ID = "32498576C78327546A1274637BF736D1";
constexpr const char* VIRTUAL_VIDEO_ID = "920347675B87237423545C1265346FA3";
constexpr const char* VIRTUAL_AUDIO_NAME = "D8737564726CB98378AF0982378CE023";
constexpr const char* VIRTUAL_VIDEO_NAME = "9812543478625A8723678B8736C98732";
constexpr const char* VIRTUAL_AUDIO_DEVICE = "02835347F82387F983B763276A87437D";
constexpr const char* VIRTUAL_VIDEO_DEVICE = "13849768466C872367D984FA298401CD";

// A single field of 0 or all ones makes the whole mode count as no limit, so a size given without
// a rate does not narrow the ladder.
bool mode_limited(const netvideo_mode& m)
{
    for (uint32_t f : {m.width, m.height, m.rate_num, m.rate_den})
        if (f == 0 || f == 0xFFFFFFFFu)
            return false;
    return true;
}

uint64_t area(const netvideo_mode& m) { return uint64_t{m.width} * m.height; }
bool same_size(const netvideo_mode& a, const netvideo_mode& b) { return a.width == b.width && a.height == b.height; }
// Compares a's rate with b's: -1, 0, 1.
int rate_compare(const netvideo_mode& a, const netvideo_mode& b)
{
    // Cross-multiplied to stay exact without division: 30000/1001 against 30/1 compares 30000 with
    // 30030 and gives -1. The 64-bit products cannot overflow.
    const uint64_t l = uint64_t{a.rate_num} * b.rate_den, r = uint64_t{b.rate_num} * a.rate_den;
    return l < r ? -1 : l > r ? 1 : 0;
}

// Markers to none and the count area to zero.
void clear_counts(engine_eval_context* c)
{
    std::lock_guard<std::mutex> hold(c->count_lock);
    for (int m = 0; m < 2; ++m) {
        c->marker[m] = c->second_marker[m] = NO_MARKER;
        // This zeroes first_time too, which is what lets the next counted frame open a new
        // measurement.
        c->counts[m] = {};
    }
}

// What one encoder pair's reports share.
struct eval_pair {
    uint8_t audio[MMFW_CODEC_AUDIO_SIZE];
    uint8_t video[MMFW_CODEC_VIDEO_SIZE];
    netaudio_format format;         // the audio test format
    // The two indexes also go into the codec stream names in run_step, so they must be set before
    // a step runs.
    uint64_t counters[6];           // audio index, count, available; video index, count, available
};

// Builds the head and leaves room for n entries, which the caller copies in. With n = 0 it is the
// progress report posted before a step.
std::vector<uint8_t> report_of(const eval_pair& p, const netvideo_mode& mode, uint64_t n)
{
    std::vector<uint8_t> r(ENGINE_EVAL_REPORT_HEAD + ENGINE_EVAL_REPORT_ENTRY * n);
    engine_eval_report_init(r.data(), n);
    std::memcpy(r.data(), p.audio, sizeof p.audio);
    // Zeroes the gap between the audio codec record and the format, whatever the init left there.
    std::memset(r.data() + MMFW_CODEC_AUDIO_SIZE, 0, ENGINE_EVAL_AUDIO_FORMAT_AT - MMFW_CODEC_AUDIO_SIZE);
    netbytes_write(r.data(), ENGINE_EVAL_AUDIO_FORMAT_AT, p.format);
    std::memcpy(r.data() + ENGINE_EVAL_VIDEO_CODEC_AT, p.video, sizeof p.video);
    netbytes_write(r.data(), ENGINE_EVAL_MODE_AT, mode);
    std::memcpy(r.data() + ENGINE_EVAL_COUNTERS_AT, p.counters, sizeof p.counters);
    netbytes_write(r.data(), ENGINE_EVAL_COUNT_AT, n);
    return r;
}

void post_result(engine_eval_context* c, const eval_pair& p, const netvideo_mode& mode)
{
    const uint64_t audio_n = c->audio_entries.size(), video_n = c->video_entries.size();
    // Works on a copy, so the verdicts spread by engine_eval_mark_passed do not reach the
    // context's own entries.
    std::vector<engine_eval_entry> entries = c->audio_entries;
    // Audio is reported as passed without a test of its own; the step verdict looks at video
    // frames alone.
    for (engine_eval_entry& e : entries)
        e.passed = 1;
    entries.insert(entries.end(), c->video_entries.begin(), c->video_entries.end());
    // The video entries follow the audio ones, hence the offset.
    engine_eval_mark_passed(entries.data() + audio_n, video_n);
    std::vector<uint8_t> r = report_of(p, mode, entries.size());
    std::memcpy(r.data() + ENGINE_EVAL_REPORT_HEAD, entries.data(), entries.size() * sizeof(engine_eval_entry));
    engine_post_event(engine_event_evaluation, r.data(), r.size());
}

// Reads audio_format and video_feed, so run_step must have set both for the current step.
void fill_virtual_records(engine_eval_context* c)
{
    for (mmfw_device_record& r : c->virtual_source) {
        std::memset(&r, 0, sizeof r);
        // Zero would be a valid descriptor, so the cleared record needs -1 to say it has none.
        r.fd = -1;
    }
    mmfw_device_record& a = c->virtual_source[AUDIO_MEDIA];
    netxid_from_str(&a.id, VIRTUAL_AUDIO_ID);
    // One second of sound in bytes: 48000 Hz, 2 channels, 16 bits give 192000.
    a.block_size = uint64_t{c->audio_format.rate} * c->audio_format.channels * c->audio_format.bits / 8;
    a.fourcc = netfourcc("lpcm");
    mmfw_text_block_set(&a.name, VIRTUAL_AUDIO_NAME, 0);
    mmfw_text_block_set(&a.device, VIRTUAL_AUDIO_DEVICE, 0);
    a.audio.format = c->audio_format;
    mmfw_device_record& v = c->virtual_source[VIDEO_MEDIA];
    netxid_from_str(&v.id, VIRTUAL_VIDEO_ID);
    // One whole picture at 4 bytes a pixel: 1920x1080 gives 8294400.
    v.block_size = area(c->video_feed) * 4;
    v.fourcc = netfourcc("RGBx");
    mmfw_text_block_set(&v.name, VIRTUAL_VIDEO_NAME, 0);
    mmfw_text_block_set(&v.device, VIRTUAL_VIDEO_DEVICE, 0);
    // The software builder gives an application source its caps.
    v.api = MMFW_VAPI_SOFTWARE;
    v.virt.mode = c->video_feed;
}

// The running flag of a feeder, read between pushes.
bool feeding(engine_eval_context* c, uint32_t media) { return c->feeding[media].load() != 0; }

// Pushes one frame into the test provider of the medium; false when the
// push failed.
bool push(engine_eval_context* c, uint32_t media, uint8_t* data, uint64_t size, bool first)
{
    mmfw_frame f{};
    f.timestamp = f.time2 = f.time3 = MMFW_FRAME_NO_TIME;
    f.flags = first ? 3 : 2;
    f.data = data;
    f.size = size;
    const uint64_t provider = media == AUDIO_MEDIA ? c->profiles->audio_test_provider : c->profiles->video_test_provider;
    // This call numbers the media 1 and 2, unlike the 0 and 1 used as indexes elsewhere here.
    return mmfw_provider_push_frames(provider, media == AUDIO_MEDIA ? 1 : 2, &f) == 0;
}

// engine_eval_count_media compares against the same two names, which is how the frames of a test
// find their way back to the counts.
netxid stream_name(uint32_t media)
{
    netxid s;
    netxid_from_str(&s, media == AUDIO_MEDIA ? ENGINE_EVAL_AUDIO_STREAM : ENGINE_EVAL_VIDEO_STREAM);
    return s;
}

// Thread body for virtual audio: starts the test provider, pushes one second of generated samples
// round and round until its flag clears or a push fails, then stops the provider itself.
uint32_t audio_feeder(void* words[2])
{
    auto* c = static_cast<engine_eval_context*>(words[0]);
    const netaudio_format f = c->audio_format;
    // The rate pair is a divisor below, so zeros must leave here. No provider has been started
    // yet, so there is nothing to stop.
    if (c->audio_fourcc != netfourcc("lpcm") || !c->audio_push_rate[0] || !c->audio_push_rate[1])
        return 0;
    const uint64_t per_second = uint64_t{f.rate} * f.channels * f.bits / 8;
    // Bytes per push, rounded up to a multiple of 8. At 10 pushes a second, 22050 Hz mono 16-bit
    // is 44100 bytes a second, so 4410 becomes 4416.
    const uint64_t chunk = (per_second * c->audio_push_rate[1] / c->audio_push_rate[0] + 7) / 8 * 8;
    const netxid stream = stream_name(AUDIO_MEDIA);
    if (chunk == 0 || profile_start_audio_test(c->profiles, 0, c->audio_half, &stream, &c->codec_stream[AUDIO_MEDIA],
                                               nullptr, &c->virtual_source[AUDIO_MEDIA]) != netresult_ok) {
        profile_stop_tests(c->profiles, AUDIO_MEDIA);
        return 0;
    }
    std::vector<uint8_t> second(per_second);
    // A float format that is neither 32 nor 64 bits wide matches no branch and keeps the zeros of
    // the vector.
    if (f.letter == 'F' && f.bits == 32) {
        for (uint64_t i = 0; i + 4 <= per_second; i += 4)
            netbytes_write(second.data(), i, static_cast<float>(netrand15()) / 32767.0f);
    } else if (f.letter == 'F' && f.bits == 64) {
        for (uint64_t i = 0; i + 8 <= per_second; i += 8)
            netbytes_write(second.data(), i, 2.0 * netrand15() / 32767.0 - 1.0);
    } else if (f.letter != 'F') {
        for (uint8_t& b : second)
            b = static_cast<uint8_t>(netrand15());
    }
    // The pair is pushes over seconds: 10 over 1 gives 100000000 ns, a tenth of a second.
    const auto period =
        std::chrono::nanoseconds(uint64_t{c->audio_push_rate[1]} * 1000000000ull / c->audio_push_rate[0]);
    uint64_t at = 0;
    for (uint64_t pushed = 0; feeding(c, AUDIO_MEDIA); ++pushed) {
        const auto start = std::chrono::steady_clock::now();
        // The last push of a round is cut at the end of the buffer. With 44100 bytes and chunks of
        // 4416, nine full chunks reach 39744, the tenth carries 4356, and the position returns to
        // 0.
        const uint64_t size = std::min(chunk, per_second - at);
        // The first two go at once: the encoder starts with a little ahead.
        if (pushed >= 2)
            std::this_thread::sleep_until(start + period);
        // A failed push ends the feeder but not the step, which goes on waiting and is judged by
        // what was counted.
        if (!push(c, AUDIO_MEDIA, second.data() + at, size, pushed == 0))
            break;
        at = at + size >= per_second ? 0 : at + size;
    }
    profile_stop_tests(c->profiles, AUDIO_MEDIA);
    return 0;
}

constexpr uint32_t BAR_COLOURS[8] = {0xFFC0C0C0, 0xFF00C0C0, 0xFFC0C000, 0xFF00C000,
                                     0xFFC000C0, 0xFF0000C0, 0xFFC00000, 0xFF101010};

uint32_t round_up8(uint64_t v) { return static_cast<uint32_t>((v + 7) / 8 * 8); }

bool field_set(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }

// Thread body for virtual video: colour bars with a changing noise block in the middle, pushed at
// the feed rate. Like audio_feeder, it starts and stops its own provider.
uint32_t video_feeder(void* words[2])
{
    auto* c = static_cast<engine_eval_context*>(words[0]);
    const netvideo_mode m = c->video_feed;
    const uint32_t bytes = netfourcc_bits_per_pixel(c->video_fourcc) / 8;
    // An eighth of the width, rounded up to a multiple of 8: 1920 gives 240, while 1366 gives 171
    // and then 176.
    const uint32_t bar = round_up8((uint64_t{m.width} + 7) / 8);
    if (!field_set(m.width) || !field_set(m.height) || !field_set(m.rate_num) || !field_set(m.rate_den) ||
        bytes != 4 || bar == 0)
        return 0;
    // Eight bars across; the last one takes what is left.
    uint32_t bars[8];
    std::fill(bars, bars + 8, bar);
    // For width 1366 seven bars take 1232 pixels and the last gets 134. The widths then add up to
    // the picture width, so the fill below never leaves its row.
    if (8ull * bar != m.width)
        bars[7] = m.width > 7ull * bar ? m.width - 7 * bar : 0;
    // A picture too narrow for seven rounded bars is not fed: width 8 gives bars of 8, and 56
    // already exceeds it.
    if (bars[7] == 0)
        return 0;
    const netxid stream = stream_name(VIDEO_MEDIA);
    if (profile_start_video_test(c->profiles, 0, c->video_half, &stream, &c->codec_stream[VIDEO_MEDIA], nullptr,
                                 &c->virtual_source[VIDEO_MEDIA]) != netresult_ok) {
        profile_stop_tests(c->profiles, VIDEO_MEDIA);
        return 0;
    }
    const uint64_t row_bytes = uint64_t{m.width} * 4;
    std::vector<uint32_t> frame(area(m));
    // The bars are drawn once; afterwards only the block's area is rewritten.
    for (uint32_t y = 0; y < m.height; ++y) {
        uint32_t* row = frame.data() + uint64_t{y} * m.width;
        // x must advance by the current bar before b moves on, so the order inside the loop header
        // matters.
        for (uint32_t b = 0, x = 0; b < 8; x += bars[b], ++b)
            std::fill(row + x, row + x + bars[b], BAR_COLOURS[b]);
    }
    // The block covers about 40 percent each way, and the cap keeps rounding from pushing it past
    // the picture. 1920x1080 gives 768x432, placed at row 324 and column 576.
    const uint32_t block_w = std::min(round_up8(uint64_t{m.width} * 40 / 100), m.width);
    const uint32_t block_h = std::min(round_up8(uint64_t{m.height} * 40 / 100), m.height);
    std::vector<uint32_t> block(uint64_t{block_w} * block_h);
    for (uint32_t& px : block)
        px = (netrand15() & 1) ? 0xFFC0C0C0 : 0xFF101010;
    const uint64_t top = (m.height - block_h) / 2;
    const uint64_t left = (row_bytes - uint64_t{block_w} * 4) / 2 / 4;
    const auto period = std::chrono::nanoseconds(uint64_t{m.rate_den} * 1000000000ull / m.rate_num);
    for (uint64_t pushed = 0; feeding(c, VIDEO_MEDIA); ++pushed) {
        // Taken before the block is drawn, so the drawing time is part of the period and not added
        // to it.
        const auto start = std::chrono::steady_clock::now();
        // Each frame starts the block at a random row and wraps round, so the picture changes
        // without new noise being made. With 432 rows and a start of 430, the order is 430, 431,
        // 0, 1 and so on.
        const uint32_t first_row = static_cast<uint32_t>(netrand_u64() & 0xFFFFFFFFu) % block_h;
        for (uint32_t r = 0; r < block_h; ++r)
            std::copy_n(block.data() + uint64_t{(first_row + r) % block_h} * block_w, block_w,
                        frame.data() + (top + r) * m.width + left);
        if (pushed >= 1)
            std::this_thread::sleep_until(start + period);
        if (!push(c, VIDEO_MEDIA, reinterpret_cast<uint8_t*>(frame.data()), frame.size() * 4, pushed == 0))
            break;
    }
    profile_stop_tests(c->profiles, VIDEO_MEDIA);
    return 0;
}

// Waits for one of the context's threads to end, however long it takes:
// the thread reads the context and its providers to its last line, so
// nothing of them may go before it has.
void join(netthread** thread)
{
    netthread_join_patient(thread, profile_stop_patience_ms.load(), &profile_long_stops);
}

// Ends the feeders. A feeder stops its own provider, which may take long
// when loaded.
void end_feeders(engine_eval_context* c)
{
    for (uint32_t media : {AUDIO_MEDIA, VIDEO_MEDIA}) {
        // The flag must clear before the join or the loop would not end. A feeder that is asleep
        // still wakes and pushes once more before it reads the flag.
        c->feeding[media].store(0);
        join(&c->feeder[media]);
    }
}

// Ends the step's feeders and providers.
void stop_step(engine_eval_context* c)
{
    // Feeders go first because they push into the providers stopped below. Media not fed by a
    // feeder have no other stop than that one.
    end_feeders(c);
    c->audio_fourcc = c->video_fourcc = netfourcc("NONE");
    profile_stop_tests(c->profiles, -1);
    // A step's encoders at the large modes take hundreds of megabytes of
    // frames and lookahead, freed as its pipelines go: given back before
    // the next step takes its own.
    netplatform_memory_trim();
}

// Starts the step's two media. False when one cannot be started (what was
// started is stopped again).
bool start_step(engine_eval_context* c, const netvideo_mode& source)
{
    const engine_eval_request& q = c->request;
    const netxid audio_stream = stream_name(AUDIO_MEDIA), video_stream = stream_name(VIDEO_MEDIA);
    bool ok;
    if (q.audio_virtual) {
        // Set before the thread exists; a feeder that read 0 on its first round would end without
        // pushing.
        c->feeding[AUDIO_MEDIA].store(1);
        // Success here means only that the thread runs. If the feeder then cannot start its
        // provider, the step sees no frames from it.
        ok = netthread_start(&c->feeder[AUDIO_MEDIA], audio_feeder, c, nullptr) == netresult_ok;
    } else {
        ok = profile_start_audio_test(c->profiles, q.audio_api, c->audio_half, &audio_stream,
                                      &c->codec_stream[AUDIO_MEDIA], &c->audio_format, nullptr) == netresult_ok;
    }
    if (ok && q.video_virtual) {
        c->feeding[VIDEO_MEDIA].store(1);
        ok = netthread_start(&c->feeder[VIDEO_MEDIA], video_feeder, c, nullptr) == netresult_ok;
    } else if (ok) {
        // The source is asked for 60 frames a second even for a 30 entry; the mode under test
        // travels in video_half.
        const netvideo_mode at60{source.width, source.height, 60, 1};
        ok = profile_start_video_test(c->profiles, q.video_api, c->video_half, &video_stream,
                                      &c->codec_stream[VIDEO_MEDIA], &at60, nullptr) == netresult_ok;
    }
    if (!ok)
        stop_step(c);
    return ok;
}

// Runs one step at the entry. -1 it could not start; else whether it passed.
int run_step(engine_eval_context* c, const eval_pair& p, uint64_t index)
{
    const netvideo_mode mode = engine_eval_entry_mode(c->video_entries[index]);
    const netvideo_mode source = c->source_sizes[index];
    engine_codec_stream_name_build(&c->codec_stream[AUDIO_MEDIA], static_cast<uint32_t>(p.counters[0]), 0);
    engine_codec_stream_name_build(&c->codec_stream[VIDEO_MEDIA], static_cast<uint32_t>(p.counters[3]),
                                   ENGINE_VIDEO_STREAM_BASE);
    // Each half is a codec record with its test format 16 bytes behind it; clearing first keeps
    // the previous pair's bytes out.
    std::memset(c->audio_half, 0, sizeof c->audio_half);
    std::memcpy(c->audio_half, p.audio, sizeof p.audio);
    netbytes_write(c->audio_half, MMFW_CODEC_AUDIO_SIZE + 16, p.format);
    std::memset(c->video_half, 0, sizeof c->video_half);
    std::memcpy(c->video_half, p.video, sizeof p.video);
    netbytes_write(c->video_half, MMFW_CODEC_VIDEO_SIZE + 16, mode);
    // Must precede the media start, or early frames of this step would be wiped.
    clear_counts(c);
    c->audio_format = p.format;
    if (c->request.audio_virtual || c->request.video_virtual) {
        c->audio_push_rate[0] = 10;
        c->audio_push_rate[1] = 1;
        c->audio_fourcc = netfourcc("lpcm");
        c->video_feed = {source.width, source.height, 60, 1};
        c->video_fourcc = netfourcc("RGBx");
        // Comes last because it copies the format and feed set just above.
        fill_virtual_records(c);
    }
    // Posted before the media start, so a step that then fails to start has still been announced.
    const std::vector<uint8_t> step = report_of(p, mode, 0);
    engine_post_event(engine_event_evaluation, step.data(), step.size());
    if (!(c->start_media ? c->start_media(c, source) : start_step(c, source)))
        return -1;
    // The result is not needed: after a full wait or an early wake the media must be stopped in
    // the same way.
    engine_eval_wait_step(c, c->step_ms);
    // The verdict is on what came out while the step was fed: frames an
    // encoder hands over while its pipeline stops (which may take seconds
    // on a loaded machine) are not a rate it kept.
    engine_eval_counts video;
    uint64_t fed_until;
    {
        // The counts and the end time are taken under one lock, so no frame can be counted between
        // them.
        std::lock_guard<std::mutex> hold(c->count_lock);
        video = c->counts[VIDEO_MEDIA];
        fed_until = nettime_mono_ms();
    }
    if (c->stop_media)
        c->stop_media(c);
    else
        stop_step(c);
    return engine_eval_step_passed(video, fed_until, mode) ? 1 : 0;
}

// Searches the ladder for the pair's boundary; the last step's mode.
netvideo_mode search(engine_eval_context* c, const eval_pair& p)
{
    // Starts from the encoder's largest mode, which need not be on the ladder; direction 0 makes
    // the first pick find a fitting entry.
    netvideo_mode current = netbytes_read<netvideo_mode>(p.video, ENGINE_CODEC_VIDEO_LARGEST);
    const uint32_t width_step = netbytes_read<uint32_t>(p.video, ENGINE_CODEC_VIDEO_WIDTH_STEP);
    const uint32_t height_step = netbytes_read<uint32_t>(p.video, ENGINE_CODEC_VIDEO_HEIGHT_STEP);
    const uint64_t n = c->video_entries.size();
    int32_t direction = 0;
    int last = -1;
    for (uint64_t steps = 0; steps < n && c->busy.load(); ++steps) {
        // After the first pick this is a walk to the neighbour, and it ends with a negative index
        // at either end of the ladder.
        const int64_t index =
            engine_eval_pick_mode(c->video_entries.data(), n, &current, width_step, height_step, direction);
        if (index < 0)
            break;
        current = engine_eval_entry_mode(c->video_entries[index]);
        const int passed = run_step(c, p, static_cast<uint64_t>(index));
        if (passed < 0)
            break;
        c->video_entries[index].passed = passed;
        // A changed verdict marks the boundary. If 1280x720 at 60 passes, the walk goes up; when
        // 1280x1280 at 30 passes and at 60 fails, it stops there.
        if (last >= 0 && last != passed)
            break;
        last = passed;
        direction = passed ? 1 : -1;
    }
    // This is the last mode tried, which may be one that failed.
    return current;
}

void evaluate(engine_eval_context* c)
{
    eval_pair p{};
    // These counts cover the whole catalogue, including encoders whose kind is 0, which the loops
    // skip.
    const uint64_t audio_count = netcodec_count(0, NETCODEC_ENCODER);
    const uint64_t video_count = netcodec_count(1, NETCODEC_ENCODER);
    p.counters[1] = audio_count;
    p.counters[2] = netcodec_audio_count_available(NETCODEC_ENCODER);
    p.counters[4] = video_count;
    for (uint64_t a = 0; a < audio_count && c->busy.load(); ++a) {
        if (netcodec_get_audio(static_cast<int32_t>(a), NETCODEC_ENCODER, p.audio) != 0)
            return;
        if (netbytes_read<int32_t>(p.audio, MMFW_CODEC_KIND) == 0)
            continue;
        p.counters[0] = a;
        p.format = netbytes_read<netaudio_format>(p.audio, ENGINE_CODEC_AUDIO_FORMAT2);
        uint64_t available = 0;
        // Uses p.video as scratch space; the loop below reads each record afresh.
        for (uint64_t v = 0; v < video_count; ++v)
            if (netcodec_get_video(static_cast<int32_t>(v), NETCODEC_ENCODER, p.video) == 0 &&
                netbytes_read<int32_t>(p.video, MMFW_CODEC_KIND) != 0)
                ++available;
        p.counters[5] = available;
        for (uint64_t v = 0; v < video_count && c->busy.load(); ++v) {
            if (netcodec_get_video(static_cast<int32_t>(v), NETCODEC_ENCODER, p.video) != 0)
                break;
            // All pairs share the one list, so the previous pair's verdicts must go before the
            // next search.
            for (engine_eval_entry& e : c->video_entries)
                e.passed = 0;
            if (netbytes_read<int32_t>(p.video, MMFW_CODEC_KIND) == 0)
                continue;
            p.counters[3] = v;
            const netvideo_mode last = search(c, p);
            // A cleared busy means the search was cut short, so its partial result is not posted.
            if (c->busy.load())
                post_result(c, p, last);
        }
    }
}

// A start that sees running at 0 while this thread is still returning stays in order, because
// reset_locked joins it first.
uint32_t evaluation_thread(void* words[2])
{
    auto* c = static_cast<engine_eval_context*>(words[0]);
    evaluate(c);
    clear_counts(c);
    netplatform_memory_trim();
    // Offers are taken again from here, whether or not 0x3415 follows.
    c->running->store(0);
    return 0;
}

// Called with the control lock held. Returns once the evaluation thread
// and any feeder have ended (a step's providers may take long to stop on a
// loaded machine).
void reset_locked(engine_eval_context* c)
{
    {
        // Without the lock, busy could clear between the waiter's check and its sleep; the wake
        // would be missed and the step would run its full time.
        std::lock_guard<std::mutex> hold(c->wait_lock);
        c->busy.store(0);
    }
    c->wake.notify_all();
    // The evaluation thread starts and stops feeders and reads the lists, so it must end before
    // the feeders are joined and the lists cleared.
    join(&c->thread);
    end_feeders(c);
    clear_counts(c);
    c->audio_entries.clear();
    c->video_entries.clear();
    c->source_sizes.clear();
}

} // namespace

// Meant for video entries; an audio entry keeps an audio format in the same bytes.
netvideo_mode engine_eval_entry_mode(const engine_eval_entry& e) { return netbytes_read<netvideo_mode>(e.tested, 0); }

// True when the full time passed with the evaluation still busy, false when a reset cut it short.
// A wake without busy cleared goes back to waiting.
bool engine_eval_wait_step(engine_eval_context* c, uint32_t ms)
{
    std::unique_lock<std::mutex> hold(c->wait_lock);
    return !c->wake.wait_for(hold, std::chrono::milliseconds(ms), [&] { return c->busy.load() == 0; });
}

// Size and rate must both suffice: 1280x720 at 30 is not at least 640x360 at 60. Equal areas of
// different shape do not count either, such as 400x100 against 200x200.
bool engine_eval_mode_at_least(const netvideo_mode& a, const netvideo_mode& b)
{
    return (same_size(a, b) || area(a) > area(b)) && rate_compare(a, b) >= 0;
}

// Called twice by start: with null arrays it only counts, then it fills arrays of that size. Both
// calls need the same limit, or the second could write past the end.
uint64_t engine_eval_build_ladder(const netvideo_mode* largest, engine_eval_entry* entries, netvideo_mode* sizes)
{
    const bool limited = largest && mode_limited(*largest);
    uint64_t n = 0;
    for (const ladder_row& row : LADDER)
        for (uint32_t rate : LADDER_RATES) {
            const netvideo_mode tested{row.width, row.height, rate, 1};
            // With a limit of 1280x720 at 30, 1024x576 at 30 stays, 1024x1024 is dropped for its
            // larger area, and every 60 entry is dropped for its rate.
            if (limited && !((same_size(tested, *largest) || area(tested) < area(*largest)) &&
                             rate_compare(tested, *largest) <= 0))
                continue;
            if (entries) {
                engine_eval_entry& e = entries[n];
                e = {};
                e.kind = 1;
                netbytes_write(e.smallest, 0, VIDEO_SMALLEST);
                netbytes_write(e.tested, 0, tested);
            }
            if (sizes)
                sizes[n] = {row.source_width, row.source_height, 60, 1};
            ++n;
        }
    return n;
}

int64_t engine_eval_pick_mode(const engine_eval_entry* entries, uint64_t n, const netvideo_mode* current,
                              uint32_t width_step, uint32_t height_step, int32_t direction)
{
    if (!entries || !current || n == 0)
        return -1;
    // Takes the first entry that reaches the wanted mode: 1920x1080 at 60 passes over the 30 entry
    // of that size and picks the next. An entry may also qualify after rounding to the encoder's
    // size steps.
    if (direction == 0) {
        for (uint64_t i = 0; i < n; ++i) {
            const netvideo_mode m = engine_eval_entry_mode(entries[i]);
            if (engine_eval_mode_at_least(m, *current) ||
                engine_eval_mode_at_least(netvideo_mode_round(m, width_step, height_step), *current))
                return static_cast<int64_t>(i);
        }
        // No entry reaches the wanted mode, so the walk begins in the middle, at index 23 of 46.
        return static_cast<int64_t>(n / 2);
    }
    // The current mode must match an entry exactly; a mode not on the list, or a step past either
    // end, gives -1.
    for (uint64_t i = 0; i < n; ++i)
        if (netvideo_mode_equals(engine_eval_entry_mode(entries[i]), *current)) {
            const int64_t next = static_cast<int64_t>(i) + (direction > 0 ? 1 : -1);
            return next >= 0 && static_cast<uint64_t>(next) < n ? next : -1;
        }
    return -1;
}

namespace {
// Zero means no override. Atomic because the evaluation thread reads it while another thread may
// set it.
std::atomic<uint32_t> test_pass_rate{0};
}

void engine_eval_set_pass_rate_for_test(uint32_t frames_per_second)
{
    test_pass_rate.store(frames_per_second);
}

bool engine_eval_step_passed(const engine_eval_counts& video, uint64_t fed_until, const netvideo_mode& tested)
{
    double fps = 0;
    // Time runs from the first counted frame, so the encoder's start-up does not lower the rate.
    // 290 frames from 1000 ms to 6000 ms give 58. Too short a span leaves the rate at 0.
    if (video.frames && video.first_time && fed_until >= video.first_time + ENGINE_EVAL_SHORTEST_MEASURE_MS)
        fps = static_cast<double>(video.frames) * 1000.0 / static_cast<double>(fed_until - video.first_time);
    const double rate = tested.rate_num && tested.rate_den ? double(tested.rate_num) / tested.rate_den : 0.0;
    // Allows 5 frames a second of slack: 60 needs 55 and 30 needs 25, while rates of 5 or less
    // must be met in full.
    double needed = rate > 5 ? rate - 5 : rate;
    // The override can lower the bar but not raise it.
    if (const uint32_t floor = test_pass_rate.load(); floor && floor < needed)
        needed = floor;
    return fps >= needed;
}

// Spreads each pass to the video entries it covers: 1280x720 at 60 also marks 640x360 at both
// rates, but not 1280x1280 at 30. Passes are collected first, so marks made here do not spread
// further.
void engine_eval_mark_passed(engine_eval_entry* entries, uint64_t n)
{
    std::vector<netvideo_mode> passed;
    for (uint64_t i = 0; i < n; ++i)
        if (entries[i].kind == 1 && entries[i].passed)
            passed.push_back(engine_eval_entry_mode(entries[i]));
    for (uint64_t i = 0; i < n; ++i)
        for (const netvideo_mode& p : passed)
            if (entries[i].kind == 1 && engine_eval_mode_at_least(p, engine_eval_entry_mode(entries[i])))
                entries[i].passed = 1;
}

// Keeps both pointers without owning them; they must outlive the context, since its thread uses
// them. Returns null when memory runs out.
engine_eval_context* engine_eval_context_create(profile_manager* profiles, std::atomic<int32_t>* running)
{
    auto* c = new (std::nothrow) engine_eval_context();
    if (!c)
        return nullptr;
    c->profiles = profiles;
    c->running = running;
    c->step_ms = DEFAULT_STEP_MS;
    c->audio_fourcc = c->video_fourcc = netfourcc("NONE");
    clear_counts(c);
    return c;
}

void engine_eval_context_destroy(engine_eval_context** slot)
{
    if (!slot || !*slot)
        return;
    {
        // The inner scope releases the lock before the delete, because the mutex is part of the
        // context.
        std::lock_guard<std::mutex> hold((*slot)->control_lock);
        reset_locked(*slot);
    }
    // No thread uses the context any more.
    delete *slot;
    *slot = nullptr;
}

int32_t engine_evaluation_start(engine_eval_context* c, const void* request, uint64_t length)
{
    if (!c || !request || length < sizeof(engine_eval_request))
        return netresult_bad_argument;
    std::lock_guard<std::mutex> hold(c->control_lock);
    // A second start while one runs would share this context: refused.
    if (c->running->load())
        return netresult_already;
    // Joins the thread of a previous run that has already finished and empties its lists.
    reset_locked(c);
    std::memcpy(&c->request, request, sizeof c->request);
    const uint64_t n = engine_eval_build_ladder(&c->request.largest, nullptr, nullptr);
    // Happens when the limit lies below the whole ladder, for example 128x96 at 30, or any size at
    // 15.
    if (n == 0)
        return netresult_refused;
    c->audio_entries.assign(1, engine_eval_entry{});
    engine_eval_entry& audio = c->audio_entries[0];
    audio.kind = 0;
    netbytes_write(audio.smallest, 0, AUDIO_SMALLEST);
    netbytes_write(audio.tested, 0, AUDIO_TESTED);
    c->video_entries.resize(n);
    c->source_sizes.resize(n);
    engine_eval_build_ladder(&c->request.largest, c->video_entries.data(), c->source_sizes.data());
    // Both flags are set before the thread starts: evaluate would stop at once on a cleared busy,
    // and setting running afterwards could overwrite the 0 of a thread that had already ended.
    c->busy.store(1);
    c->running->store(1);
    if (netthread_start(&c->thread, evaluation_thread, c, nullptr) != netresult_ok) {
        c->running->store(0);
        reset_locked(c);
        return netresult_refused;
    }
    return netresult_ok;
}

// Blocks until the run has ended, and a start on another thread waits meanwhile. The evaluation
// thread itself sets running back to 0.
void engine_evaluation_reset(engine_eval_context* c)
{
    if (!c)
        return;
    std::lock_guard<std::mutex> hold(c->control_lock);
    reset_locked(c);
}

// Returns 1 when the stream is one of the two evaluation streams, whether or not anything was
// counted. A null stream matches neither.
int engine_eval_count_media(engine_eval_context* c, int32_t record_flag, int32_t media, const netxid* stream,
                            const mmfw_frame* chain)
{
    if (!c)
        return 0;
    const bool audio = stream && netxid_compare_str(stream->raw, ENGINE_EVAL_AUDIO_STREAM) == 0;
    const bool video = stream && netxid_compare_str(stream->raw, ENGINE_EVAL_VIDEO_STREAM) == 0;
    // Must come before the arrays are indexed by media.
    if (media != 0 && media != 1)
        return audio || video ? 1 : 0;
    std::lock_guard<std::mutex> hold(c->count_lock);
    const uint64_t stamp = chain ? chain->timestamp : NO_MARKER;
    // Without the record flag only the second marker moves, whatever the stream, and nothing is
    // counted.
    if (!record_flag) {
        c->second_marker[media] = stamp;
    } else if (media == 0 ? audio : video) {
        c->marker[media] = stamp;
        engine_eval_counts& k = c->counts[media];
        const uint64_t now = nettime_mono_ms();
        k.last_time = now;
        // Zero stands for not yet set, so only the first frame after clear_counts fixes the start
        // of the measure.
        if (!k.first_time)
            k.first_time = now;
        if (!k.window_start)
            k.window_start = now;
        ++k.window_frames;
        // One call counts as one frame, however long the chain is.
        ++k.frames;
        // The window restarts once a second has passed; the step verdict uses frames and
        // first_time, not the window.
        if (now >= k.window_start + 1000) {
            k.window_frames = 0;
            k.window_start = now;
        }
    }
    return audio || video ? 1 : 0;
}
