// labels: threaded
// Engine start and stop, the command topic's bind commands without a peer,
// and the synchronous control interface over test sources.
#include "engine_fixture.h"

#include <cstring>

#include "engine_messages.h"
#include "mmfw_device.h"
#include "mmfw_frame.h"
#include "mmfw_libyuv.h"
#include "runtime/netmedia.h"
#include "runtime/netsignal.h"

#include <algorithm>
#include <atomic>
#include <string>

// Last: Xlib defines names that GoogleTest uses.
#include "../../../vararevidiz/tests/desktop_fixture.h"

namespace {


using engine_start_test = engine_fixture;
using engine_control_test = engine_fixture;

// Walks through the life of the one engine a process may have: a null configuration is turned
// down, a second start leaves the first engine in place, and a stop clears both engine_current and
// the media state. A further stop is harmless.
TEST_F(engine_start_test, a_second_start_is_refused_and_stop_leaves_nothing)
{
    EXPECT_EQ(engine_start(nullptr), netresult_bad_argument);
    engine_context* first = start();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(engine_start(&config_), netresult_refused);
    EXPECT_EQ(engine_current.load(), first) << "the first engine stays";
    EXPECT_TRUE(engine_media_state_exists());
    EXPECT_EQ(first->device_monitor, 0) << "test sources need no device discovery";
    engine_stop();
    EXPECT_EQ(engine_current.load(), nullptr);
    EXPECT_FALSE(engine_media_state_exists());
    engine_stop(); // nothing to stop
}

TEST_F(engine_start_test, a_failed_start_leaves_no_media_framework_state)
{
    // This makes the start fail after the configuration itself was accepted as an argument, so the
    // checks below show whether the attempt was undone.
    config_.media_init_arg1 = 9; // no catalogue class of that number
    EXPECT_EQ(engine_start(&config_), netresult_refused);
    EXPECT_EQ(engine_current.load(), nullptr);
    EXPECT_FALSE(engine_media_state_exists());
    netxid pipeline{};
    netxid_from_str(&pipeline, "8084192F00613DD7187BC4F5262850EF");
    // Emitting to a name with no signal behind it is refused, which is how the test tells that the
    // pipeline's signal was removed as well.
    EXPECT_EQ(netsignal_emit(&pipeline, 0x5A00, nullptr, 0, 0, 0), netresult_refused) << "no pipeline signal left";
    // The same configuration with a valid class starts, so the failed attempt left nothing that
    // blocks a later one.
    config_.media_init_arg1 = 2;
    EXPECT_NE(start(), nullptr) << "a later start succeeds";
}

TEST_F(engine_start_test, send_mask_zero_makes_no_capture_side)
{
    // The source kinds below would bring in device discovery, as they do in the refill test. With
    // a send mask of zero they are ignored: no monitor, no capture registry and no slots.
    config_.send_mask = 0;
    config_.audio.source_kinds = MMFW_SOURCE_NATIVE;
    config_.video.source_kinds = MMFW_SOURCE_SCREEN;
    engine_context* e = start();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->device_monitor, 0);
    EXPECT_EQ(e->profiles->audio_registry, nullptr);
    EXPECT_EQ(profile_slot_audio(e->profiles), nullptr);
    EXPECT_EQ(profile_slot_video(e->profiles), nullptr);
}

TEST_F(engine_start_test, a_bind_command_the_table_cannot_take_is_reported)
{
    ASSERT_NE(start(), nullptr);
    ASSERT_TRUE(log_.attach({engine_event_start_failure}));
    engine_session_desc d{};
    d.kind = 1;
    // The first address is the channel, and this text is not a binding name. The table has to turn
    // it down although the descriptor has the right size.
    netxid_from_str(&d.addresses.address[0], "no.binding.name");
    netxid_from_str(&d.addresses.address[1], "node.b");
    deam_post_command(0x3400, &d, sizeof d);
    ASSERT_TRUE(log_.wait_for(engine_event_start_failure));
    // The failure code was attached just above and waited for, so the last message in the log is
    // this report.
    const auto error = log_.snapshot().back().as<engine_error_record>();
    EXPECT_STREQ(error.text, "Failed on start connection.");
    EXPECT_FALSE(binding_table_active(engine_current.load()->bindings)) << "nothing stays activated";
}

// Checks how a control code is answered before its handler does any work: by its place in the
// range first, then by the size of the request.
TEST_F(engine_control_test, codes_answer_by_range_and_request_size)
{
    ASSERT_NE(start(), nullptr);
    uint8_t answer[2048] = {};
    const int32_t word = 0;
    // 0x53FF and 0x544B lie just outside the codes 0x5400 to 0x544A and answer "not mine". The two
    // unsupported codes are inside the range. The remaining rows pass fewer bytes than the code
    // reads, for example 4 where media and index take 8.
    struct row {
        uint32_t code;
        uint64_t length;
        int32_t result;
    } rows[] = {
        {0x544B, 4, netresult_not_mine},
        {0x53FF, 4, netresult_not_mine},
        {0x5421, 4, netresult_unsupported},
        {0x5422, 4, netresult_unsupported},
        {0x5412, 4, netresult_bad_argument},   // reads media and index: 8 bytes
        {0x5400, 40, netresult_bad_argument},  // 48 bytes
        {0x540A, 803, netresult_bad_argument}, // a session descriptor
        {0x5407, 815, netresult_bad_argument}, // a channel table
    };
    std::vector<uint8_t> request(2048, 0);
    for (const row& r : rows)
        EXPECT_EQ(control(r.code, request.data(), r.length, answer), r.result) << std::hex << r.code;
    // Through the signal, as callers reach it.
    netxid signal{};
    netxid_from_str(&signal, ENGINE_CONTROL_SIGNAL);
    EXPECT_EQ(netsignal_emit(&signal, 0x5421, &word, sizeof word, 0, 0), netresult_unsupported);
}

// A channel table is an 816-byte header with its count at offset 808, then 1056 bytes per channel.
// The buffer of 816 + 1056 = 1872 bytes holds one channel, while a count of 2 would need 2928, so
// reading on would pass the end.
TEST_F(engine_control_test, a_table_whose_count_exceeds_its_length_is_refused)
{
    ASSERT_NE(start(), nullptr);
    std::vector<uint8_t> table(816 + 1056, 0);
    const uint64_t count = 2; // one channel's bytes only
    std::memcpy(table.data() + 808, &count, sizeof count);
    for (uint32_t code : {0x5407u, 0x5408u, 0x5409u, 0x540Cu})
        EXPECT_EQ(control(code, table.data(), table.size()), netresult_bad_argument) << std::hex << code;
    // Multiplied by 1056 this count no longer fits 64 bits, and the table still has to be refused.
    const uint64_t huge = ~0ull;
    std::memcpy(table.data() + 808, &huge, sizeof huge);
    EXPECT_EQ(control(0x5407, table.data(), table.size()), netresult_bad_argument);
}

// Goes through the capture registry codes in the order an application would: count, name and id by
// index, selection by index and by id, then modes and a stored mode for one source. Media 1 is
// video throughout.
TEST_F(engine_control_test, capture_registry_codes_over_test_sources)
{
    ASSERT_NE(start(), nullptr);
    engine_count_answer count{};
    ASSERT_EQ(control(0x5411, int32_t(1), &count), netresult_ok);
    ASSERT_GT(count.count, 0u);
    EXPECT_EQ(count.media, 1);

    engine_text_answer name{};
    ASSERT_EQ(control(0x5412, engine_media_index{1, 0}, &name), netresult_ok);
    EXPECT_GT(name.length, 0u);
    // Indexes run from 0 to count - 1, so the count itself is the first one refused.
    EXPECT_EQ(control(0x5412, engine_media_index{1, int32_t(count.count)}, &name), netresult_refused);

    // Id answers start with a 4-byte word, and the id follows at offset 4. The request type
    // engine_media_id has media and id in the same order, so an answered id can be copied into it.
    uint8_t id_answer[140] = {};
    ASSERT_EQ(control(0x5413, engine_media_index{1, 0}, id_answer), netresult_ok);
    engine_media_id first{1, {}};
    std::memcpy(&first.id, id_answer + 4, sizeof first.id);

    // One past the end is refused, while -1 further down is a valid request that clears the
    // selection. A range check must let -1 through.
    EXPECT_EQ(control(0x5416, engine_media_index{1, int32_t(count.count)}, nullptr), netresult_refused);
    EXPECT_EQ(control(0x5416, engine_media_index{1, 0}, nullptr), netresult_ok);
    int32_t selected[2] = {};
    ASSERT_EQ(control(0x5414, int32_t(1), selected), netresult_ok);
    EXPECT_EQ(selected[1], 0);
    EXPECT_EQ(control(0x5416, engine_media_index{1, -1}, nullptr), netresult_ok);
    ASSERT_EQ(control(0x5414, int32_t(1), selected), netresult_ok);
    EXPECT_EQ(selected[1], -1) << "index -1 clears the selection";
    // Selected by id this time, after the selection was cleared, so the id read back can come from
    // no earlier call.
    EXPECT_EQ(control(0x5417, first, nullptr), netresult_ok);
    uint8_t current[140] = {};
    ASSERT_EQ(control(0x5415, int32_t(1), current), netresult_ok);
    EXPECT_EQ(std::memcmp(current + 4, first.id.raw, NETXID_SIZE), 0);

    // Formats by id: a mode count and a mode, a stored mode read back.
    uint8_t modes[16] = {};
    ASSERT_EQ(control(0x5423, first, modes), netresult_ok);
    uint64_t n = 0;
    std::memcpy(&n, modes + 8, sizeof n);
    EXPECT_GT(n, 0u);
    // The store request has the media and id in its first 140 bytes, the mode at 140 and the
    // mode's size at 1168. The read-back answer has the mode at the same offset.
    std::vector<uint8_t> store(1176, 0);
    std::memcpy(store.data(), &first, sizeof first);
    const netvideo_mode chosen{640, 360, 30, 1};
    std::memcpy(store.data() + 140, &chosen, sizeof chosen);
    uint64_t size = sizeof chosen;
    std::memcpy(store.data() + 1168, &size, sizeof size);
    EXPECT_EQ(control(0x5425, store.data(), store.size()), netresult_ok);
    std::vector<uint8_t> read_back(1176, 0);
    ASSERT_EQ(control(0x5426, first, read_back.data()), netresult_ok);
    EXPECT_EQ(std::memcmp(read_back.data() + 140, &chosen, sizeof chosen), 0);
    // The room is 1168 - 140 = 1028 bytes, so 1029 is the smallest size that must be refused.
    size = 1029; // more than lies between the mode field and the size field
    std::memcpy(store.data() + 1168, &size, sizeof size);
    EXPECT_EQ(control(0x5425, store.data(), store.size()), netresult_bad_argument);
}

// A refused request must not touch the caller's buffer. The fill of 0xAB would show any byte
// written by the two failing calls.
TEST_F(engine_control_test, format_by_id_with_the_wrong_media_leaves_the_answer_alone)
{
    ASSERT_NE(start(), nullptr);
    uint8_t id_answer[140] = {};
    ASSERT_EQ(control(0x5413, engine_media_index{0, 0}, id_answer), netresult_ok);
    engine_media_id audio{0, {}};
    std::memcpy(&audio.id, id_answer + 4, sizeof audio.id);
    uint8_t answer[16];
    std::memset(answer, 0xAB, sizeof answer);
    // The id is a real audio source and just the media word is wrong, so the refusal cannot come
    // from an unknown id. The other call sends the correct audio id to the code that does not take
    // audio.
    engine_media_id wrong = audio;
    wrong.media = 1;
    EXPECT_EQ(control(0x5427, wrong, answer), netresult_bad_argument);
    EXPECT_EQ(control(0x5428, audio, answer), netresult_bad_argument);
    for (uint8_t b : answer)
        ASSERT_EQ(b, 0xAB);
    ASSERT_EQ(control(0x5427, audio, answer), netresult_ok);
    netaudio_format f;
    std::memcpy(&f, answer, sizeof f);
    EXPECT_TRUE(netaudio_format_valid(f));
}

// Reads an encoder's catalogue entry, changes it, writes it back and reads it again. Part of the
// test depends on the machine, so it is skipped when the video count is zero.
TEST_F(engine_control_test, codec_catalogue_write_back)
{
    ASSERT_NE(start(), nullptr);
    std::vector<uint8_t> request(1808, 0);
    EXPECT_EQ(control(0x5441, request.data(), request.size()), netresult_refused) << "no part given";
    engine_count_answer count{};
    ASSERT_EQ(control(0x543D, int32_t(1), &count), netresult_ok);
    if (count.count == 0)
        GTEST_SKIP() << "no video encoder on this machine";
    // Choosing an encoder checks the index against the count, and a valid choice is visible in the
    // engine's configuration at once.
    EXPECT_EQ(control(0x5440, engine_media_index{1, int32_t(count.count)}), netresult_bad_argument);
    EXPECT_EQ(control(0x5440, engine_media_index{1, 0}), netresult_ok);
    EXPECT_EQ(engine_current.load()->config.video.encoder_index, 0);
    EXPECT_EQ(control(0x543F, engine_media_index{2, 0}, request.data()), netresult_bad_argument);

    ASSERT_EQ(control(0x543F, engine_media_index{1, 0}, request.data()), netresult_ok);
    int32_t index;
    std::memcpy(&index, request.data(), 4);
    EXPECT_EQ(index, 0);
    const uint64_t profiles = 16;
    // The video part starts at 896 and the changed field lies 856 bytes into it, at 1752. The
    // later comparison covers the 912 bytes from 896 to the end of the 1808, so the changed field
    // and its neighbours are both checked.
    std::memcpy(request.data() + 896 + 856, &profiles, sizeof profiles); // an override the application writes
    ASSERT_EQ(control(0x5441, request.data(), request.size()), netresult_ok);
    std::vector<uint8_t> again(1808, 0);
    ASSERT_EQ(control(0x543F, engine_media_index{1, 0}, again.data()), netresult_ok);
    EXPECT_EQ(std::memcmp(again.data() + 896, request.data() + 896, 912), 0);
    // Setting this byte marks an audio part as present. The video part is still the one just
    // accepted, so the refusal is due to the audio part.
    request[8] = 1; // an audio part names no video entry
    EXPECT_EQ(control(0x5441, request.data(), request.size()), netresult_refused);
}

// Before anything is settled the answer is netresult_no, and the buffer is still cleared: 12 bytes
// for the audio format and 16 for the video mode. The fill of 0xCD makes that clearing visible.
TEST_F(engine_control_test, settled_formats_before_a_negotiation)
{
    ASSERT_NE(start(), nullptr);
    uint8_t answer[16];
    std::memset(answer, 0xCD, sizeof answer);
    EXPECT_EQ(control(0x5449, nullptr, 0, answer), netresult_no);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(answer[i], 0);
    std::memset(answer, 0xCD, sizeof answer);
    EXPECT_EQ(control(0x544A, nullptr, 0, answer), netresult_no);
    for (uint8_t b : answer)
        EXPECT_EQ(b, 0);
    const netvideo_mode mode{640, 360, 30, 1};
    // Storing the receive mode in the settings is enough for 0x544A to answer with it; no peer is
    // needed.
    local_media_settings_store(local_media_settings_current.load(), local_media_receive_mode, &mode, sizeof mode);
    EXPECT_EQ(control(0x544A, nullptr, 0, answer), netresult_ok);
    EXPECT_EQ(std::memcmp(answer, &mode, sizeof mode), 0);
}

// Adds one virtual audio source, sees the registry grow by one, and removes it again. Counts are
// compared with the one taken first, so the number of built-in test sources does not matter.
TEST_F(engine_control_test, virtual_sources_are_added_and_removed)
{
    ASSERT_NE(start(), nullptr);
    engine_count_answer before{};
    ASSERT_EQ(control(0x5411, int32_t(0), &before), netresult_ok);
    // The request is 8 leading bytes, whose first word picks the registry, followed by the
    // 2264-byte device record. Left at zero, that word means audio.
    std::vector<uint8_t> request(2272, 0);
    mmfw_device_record record;
    mmfw_device_record_init(&record);
    netxid_from_str(&record.id, "virtual.audio.one");
    record.audio.format = netaudio_format{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {}};
    record.api = 1;
    const char* name = "Virtual sound";
    std::memcpy(record.name.text, name, std::strlen(name));
    record.name.length = std::strlen(name);
    std::memcpy(request.data() + 8, &record, 2264);
    ASSERT_EQ(control(0x5429, request.data(), request.size()), netresult_ok);
    engine_count_answer after{};
    ASSERT_EQ(control(0x5411, int32_t(0), &after), netresult_ok);
    EXPECT_EQ(after.count, before.count + 1);
    // The removal takes the very same request as the addition.
    EXPECT_EQ(control(0x542B, request.data(), request.size()), netresult_ok);
    ASSERT_EQ(control(0x5411, int32_t(0), &after), netresult_ok);
    EXPECT_EQ(after.count, before.count);
    int32_t side = 2; // neither registry
    std::memcpy(request.data(), &side, sizeof side);
    EXPECT_EQ(control(0x5429, request.data(), request.size()), netresult_refused);
}

// Matches part of an entry, since each one is the id in hex followed by the name.
bool lists(const std::vector<std::string>& sources, const std::string& part)
{
    return std::any_of(sources.begin(), sources.end(),
                       [&](const std::string& s) { return s.find(part) != std::string::npos; });
}

// Puts each entry on a line of its own for the failure messages, where the whole list is needed to
// see what is missing or doubled.
std::string joined(const std::vector<std::string>& sources)
{
    std::string out;
    for (const std::string& s : sources)
        out += "\n  " + s;
    return out;
}

// A refill of a capture registry under device discovery (a PulseAudio
// server and an X server of the test's own): discovery stops and starts
// again around it, so the screens and capture devices are listed again;
// the other registry keeps its list as it was, each device once.
TEST_F(engine_control_test, a_refill_keeps_the_discovered_screens_and_devices)
{
    // Both servers have to run before the engine starts, because its discovery looks for the
    // screen and the sound server they offer.
    mmfw_test::xvfb_server x;
    ASSERT_TRUE(x.start()) << "Xvfb";
    mmfw_test::pulse_server pulse;
    ASSERT_TRUE(pulse.start()) << "pulseaudio";
    config_.audio.source_kinds = MMFW_SOURCE_NATIVE | MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
    config_.video.source_kinds = MMFW_SOURCE_SCREEN | MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL;
    engine_context* e = start();
    ASSERT_NE(e, nullptr);
    // Native and screen sources turn the device monitor on, unlike the test sources of the other
    // tests.
    ASSERT_EQ(e->device_monitor, 1);
    // A capture registry as the control codes list it: id and name of each
    // source, in order.
    const auto listed = [&](int32_t media) {
        // Count, ids and names are separate calls, so the list may change between them. The loop
        // then stops early and returns a shorter list, and the callers repeat the call until it
        // matches.
        std::vector<std::string> out;
        engine_count_answer n{};
        if (control(0x5411, media, &n) != netresult_ok)
            return out;
        for (int32_t i = 0; i < static_cast<int32_t>(n.count); ++i) {
            uint8_t id[140] = {};
            engine_text_answer name{};
            if (control(0x5413, engine_media_index{media, i}, id) != netresult_ok ||
                control(0x5412, engine_media_index{media, i}, &name) != netresult_ok)
                break; // the list changed meanwhile: the caller looks again
            char printable[2 * NETXID_SIZE + 1] = {};
            // Each call writes two digits and a terminator, and the next call overwrites that
            // terminator. The extra byte in the array is for the last one.
            for (size_t b = 0; b < NETXID_SIZE; ++b)
                std::snprintf(printable + 2 * b, 3, "%02x", id[4 + b]);
            out.push_back(std::string(printable) + " " +
                          std::string(reinterpret_cast<const char*>(name.text), std::min<uint64_t>(name.length, 1024)));
        }
        return out;
    };
    const auto audio = [&] { return listed(0); };
    const auto video = [&] { return listed(1); };

    // Device announcements reach the registries before this listener (it
    // connects after them), so what it saw, they took.
    std::atomic<uint64_t> audio_added{0};
    netxid device_signal;
    netxid_from_str(&device_signal, MMFW_DEVICE_SIGNAL);
    // The lambda captures nothing; the counter reaches it as words[0], the pointer handed to
    // netcallback_make. The counter is atomic because the test reads it while discovery may be
    // adding to it.
    netsignal_fn count = [](uint32_t type, const void*, uint64_t, uint64_t, uint64_t, void** words) -> int32_t {
        if (type == MMFW_EVENT_AUDIO_ADDED)
            ++*static_cast<std::atomic<uint64_t>*>(words[0]);
        return netresult_not_mine;
    };
    const netcallback_spec spec = netcallback_make(count, &audio_added);
    const uint64_t listener = netsignal_connect(&device_signal, &spec);
    ASSERT_NE(listener, 0u);

    // The sink's monitor arrives some time after the start. The lists to compare with are taken
    // once it is there, or a later complete list would look like a difference.
    ASSERT_TRUE(mmfw_test::wait_for([&] { return lists(audio(), "Null Output"); }, std::chrono::seconds(60)))
        << "the null sink's monitor never came:" << joined(audio());
    const std::vector<std::string> audio_before = audio();
    const std::vector<std::string> video_before = video();
    ASSERT_TRUE(lists(video_before, "screen")) << "no screen listed:" << joined(video_before);
    const uint64_t announced = audio_added.load();

    struct refill {
        int32_t media, side;
    };
    // Refills video, then audio, then video again with another side value. The two fields of
    // refill are the whole request of code 0x5410.
    for (const refill r : {refill{1, 0}, refill{0, 0}, refill{1, 2}}) {
        SCOPED_TRACE("media " + std::to_string(r.media) + ", side " + std::to_string(r.side));
        // Read anew in each round and before the refill, so announcements from an earlier round
        // cannot satisfy the wait below.
        const uint64_t seen = audio_added.load();
        ASSERT_EQ(control(0x5410, r), netresult_ok);
        EXPECT_TRUE(mmfw_test::wait_for([&] { return video() == video_before; }, std::chrono::seconds(60)))
            << "video before:" << joined(video_before) << "\nafter:" << joined(video());
        // Discovery announces the audio devices again once it runs; then
        // the audio list is whole again, each device listed once. The order
        // is the order they came back in: the sound server's monitor may
        // come before the test sources.
        ASSERT_TRUE(mmfw_test::wait_for([&] { return audio_added.load() > seen; }, std::chrono::seconds(60)))
            << "discovery did not announce the audio devices again";
        // Takes the list by value, so the caller's order is kept. Sorting removes the order but
        // not duplicates: a device listed twice still makes the two lists differ.
        const auto sorted = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_TRUE(
            mmfw_test::wait_for([&] { return sorted(audio()) == sorted(audio_before); }, std::chrono::seconds(60)))
            << "audio before:" << joined(audio_before) << "\nafter:" << joined(audio());
    }
    EXPECT_GT(audio_added.load(), announced);
    // The callback holds the address of a local counter, so it has to be disconnected before the
    // function returns.
    netsignal_disconnect(&device_signal, listener);
}

// Starts a provider for one capture source without any binding. Starting twice leaves a single
// one, as the first stop succeeds and the second finds nothing.
TEST_F(engine_control_test, stand_alone_providers_start_and_stop)
{
    ASSERT_NE(start(), nullptr);
    uint8_t id_answer[140] = {};
    ASSERT_EQ(control(0x5413, engine_media_index{1, 0}, id_answer), netresult_ok);
    // The source id sits at offset 12, and the remaining bytes stay zero.
    uint8_t request[148] = {};
    std::memcpy(request + 12, id_answer + 4, sizeof(netxid));
    ASSERT_EQ(control(0x5431, request, sizeof request), netresult_ok);
    ASSERT_EQ(control(0x5431, request, sizeof request), netresult_ok) << "a second start replaces the first";
    EXPECT_EQ(control(0x5432, nullptr, 0), netresult_ok);
    EXPECT_EQ(control(0x5432, nullptr, 0), netresult_refused) << "nothing left to stop";
    EXPECT_EQ(control(0x5430, nullptr, 0), netresult_refused);
}

// Converts one 64x64 picture and then breaks one field at a time, restoring the previous field
// first, so each refusal has a single cause.
TEST_F(engine_control_test, one_shot_conversion_checks_the_frame)
{
    ASSERT_NE(start(), nullptr);
    const mmfw_size size{64, 64};
    std::vector<uint8_t> frame(mmfw_libyuv_build_output_buffer_size(netfourcc("I420"), &size), 0x80);
    uint8_t request[64] = {};
    // Writes a value at a byte offset of the request: formats at 4 and 8, sizes at 32 and 40, the
    // frame's length at 48 and its address at 56. The frame vector has to outlive the calls, since
    // just its address is passed.
    auto put = [&](uint64_t at, const auto& v) { std::memcpy(request + at, &v, sizeof v); };
    put(0, int32_t(1));
    put(4, netfourcc("I420"));
    put(8, netfourcc("BGRx"));
    put(32, size);
    put(40, size);
    put(48, uint64_t(frame.size()));
    put(56, reinterpret_cast<uint64_t>(frame.data()));
    uint64_t answer[2] = {1, 1};
    ASSERT_EQ(control(0x5448, request, sizeof request, answer), netresult_ok);
    EXPECT_NE(answer[0], 0u);
    // BGRx takes four bytes per pixel, so 64 * 64 * 4 = 16384 bytes come back.
    EXPECT_EQ(answer[1], 64u * 64u * 4u);
    put(48, uint64_t(frame.size() - 1)); // one byte short of a 64x64 frame
    EXPECT_EQ(control(0x5448, request, sizeof request, answer), netresult_refused);
    // A refused call sets the first word back to zero, so a value left from the earlier conversion
    // cannot be mistaken for a new result.
    EXPECT_EQ(answer[0], 0u);
    put(48, uint64_t(frame.size()));
    put(0, int32_t(2));
    EXPECT_EQ(control(0x5448, request, sizeof request, answer), netresult_refused);
}

// Passes an output description and a separate value through the control codes and finds them in
// the playback state. They are read under the playback lock, as that state is shared.
TEST_F(engine_control_test, video_output_values_reach_the_playback_side)
{
    engine_context* e = start();
    ASSERT_NE(e, nullptr);
    playback_video_output out{7, {}, 0x1234, 1, 2, 320, 240};
    EXPECT_EQ(control(0x5400, out), netresult_ok);
    EXPECT_EQ(control(0x5401, uint64_t(99)), netresult_ok);
    std::lock_guard<std::mutex> hold(e->playback->lock);
    EXPECT_EQ(e->playback->output.window, 0x1234u);
    EXPECT_EQ(e->playback->output.width, 320);
    EXPECT_EQ(e->playback->output_value, 99u);
}

TEST_F(engine_control_test, source_changes_are_reported_with_names_cut_to_1024_bytes)
{
    engine_context* e = start();
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(log_.attach({engine_event_sources_changed}));
    mmfw_text_block name{};
    name.value = 2;
    // The stated length is larger than the text array. The event must report 1024, so a reader who
    // trusts its length stays inside the text.
    name.length = 1500; // more than the block holds
    std::memset(name.text, 'n', sizeof name.text);
    const netxid id = name_of("removed.device");
    // The second argument is 0 for a source that went and 1 for one that came, while the event's
    // removed field has it the other way round. The media number follows from which registry is
    // passed: 1 for video, 0 for audio.
    profile_on_source_change(e->profiles->video_registry, 0, &id, &name, nullptr);
    profile_on_source_change(e->profiles->audio_registry, 1, &id, &name, nullptr);
    ASSERT_TRUE(log_.wait_for(engine_event_sources_changed, 2));
    const auto all = log_.snapshot();
    const auto removed = all[0].as<profile_source_event>();
    ASSERT_EQ(all[0].payload.size(), 1192u);
    EXPECT_EQ(removed.media, 1);
    EXPECT_EQ(removed.removed, 1);
    EXPECT_EQ(removed.length, 1024u);
    EXPECT_EQ(removed.encoding, 2);
    EXPECT_EQ(std::memcmp(removed.id.raw, id.raw, NETXID_SIZE), 0);
    const auto added = all[1].as<profile_source_event>();
    EXPECT_EQ(added.media, 0);
    EXPECT_EQ(added.removed, 0);
}

// The lowest byte, 1, 2 or 4, tells which higher byte holds the number to translate: 0x00000401
// has it in the second, 0x00050002 in the third and 0x01000004 in the highest.
TEST(engine_media_flags, translate_to_the_media_framework_numbering)
{
    // The numberings overlap: in the third byte 5 becomes 7, 7 becomes 6 and 6 becomes 8. A value
    // must be translated once, since a second pass would turn the 7 into a 6. Numbers without a
    // counterpart, such as 9, become 0 and the lowest byte stays.
    struct row {
        uint32_t in, out;
    } rows[] = {
        {0x00050002, 0x00070002}, {0x01000004, 0x02000004}, {0x00000401, 0x00000501},
        {0x00070002, 0x00060002}, {0x00060002, 0x00080002}, {0x00090002, 0x00000002},
        {0x00000901, 0x00000001}, {0x07000004, 0x00000004}, {0x00010002, 0x00020002},
    };
    for (const row& r : rows)
        EXPECT_EQ(engine_media_flags_to_mmfw(r.in), r.out) << std::hex << r.in;
}

} // namespace
