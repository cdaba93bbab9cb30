// labels: network threaded
// The daemon client driving a real core inside a test namespace: the
// notifications and their order, the commands it posts (the start record
// byte for byte from a recording subscriber), and what every start leaves in
// the core. The media engine is a later part of the core: a stand-in that
// starts and stops at once takes its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core_rig.h"
#include "deam_service_control.h"
#include "deam_services_config.h"
#include "rig/netns_rig.h"
#include "runtime/netblob.h"
#include "runtime/netmedia.h"
#include "runtime/netruntime.h"
#include "deam_recorder.h"
#include "services/deam_client.h"

namespace {

using namespace core_rig;

// A failed read gives INT32_MIN, which none of the expected values equals, so a missing key cannot
// pass for a stored number, not even for a stored 0.
int32_t stored_int(const char* key, uint32_t index)
{
    int32_t value = 0;
    uint64_t size = 0;
    if (netblob_read(netruntime_blobs_replace(), key, index, &value, sizeof value, &size) != 0)
        return INT32_MIN;
    return value;
}

// Walks the host's attributes by index until the lookup returns null, holding the attribute lock
// throughout, and returns the names in index order. The host pointer is dereferenced unchecked, so
// call this while the core is up.
std::vector<std::string> attributes()
{
    std::vector<std::string> names;
    deam_host* host = deam_host_current.load();
    std::lock_guard<std::mutex> lock(host->attribute_lock);
    for (uint64_t i = 0; deam_attribute* a = deam_attribute_at(host, i); ++i)
        names.push_back(reinterpret_cast<const char*>(a->name.printable));
    return names;
}

TEST(DeamClient, StartsStopsAndRestartsTheCore)
{
    NETRIG_REQUIRE_ROOT();
    netrig::Rig rig(1);
    ASSERT_TRUE(rig.ok()) << rig.error();
    // An ASSERT that fails in here returns from the lambda, not from the test body, so the steps
    // after it are skipped.
    ASSERT_TRUE(rig.run_in(0, [&] {
        // Set before the instance is fetched, because the "synchro.ip" entries read back below are
        // expected to hold these addresses and no later step passes them on.
        ZTInitConfig::instance()->synchro_addresses = {"10.77.0.101", "10.77.0.102", "10.77.0.103", "10.77.0.104"};
        auto deam = ZTDeam::instance();
        deam_set_engine_ops(&stand_in_engine);
        ASSERT_NE(deam_context_current.load(), nullptr);
        auto listener = std::make_shared<DeamRecorder>();
        deam->add_listener(listener);
        // Subscribed ahead of the first command, since the order check near the end counts the
        // offline message of the very first stop.
        CommandRecorder commands;
        ASSERT_TRUE(commands.subscribed());

        // Four time servers, "synchro.ip" 0 to 3.
        for (uint32_t i = 0; i < 5; ++i) {
            char text[32] = {};
            uint64_t size = 0;
            const int r = netblob_read(netruntime_blobs_insert_only(), "synchro.ip", i, text, sizeof text, &size);
            if (i < 4) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(std::string(text, size), "10.77.0.10" + std::to_string(i + 1));
            } else {
                EXPECT_NE(r, 0);
            }
        }

        // A stop before any start: the core is not online, nothing is raised.
        EXPECT_EQ(deam->post_command(1), 0);
        // The offline message is what tells the test that this stop has been handled, as no
        // listener call can be waited for.
        ASSERT_TRUE(commands.wait_for(deam_control_offline, 1));

        auto config = ZTConfig::instance();
        // The config is a shared singleton, so it is filled before the start is posted; the worker
        // then builds its record from a copy.
        fill_config(*config);
        EXPECT_EQ(deam->post_command(2), 0);
        // The return value is 0 here as well, so the proof that nothing was posted is the single
        // start record counted further down.
        EXPECT_EQ(deam->post_command(2), 0); // the same command again posts nothing
        EXPECT_EQ(deam->post_command(7), -1);
        // Commands are carried out on another thread, so the calls and the core's state can be
        // compared only after this wait.
        ASSERT_TRUE(listener->wait_for_count("started", 1));
        const std::vector<std::string> first = {"starting", "started"};
        // The list covers the time since the listener was added, so it also proves that the
        // earlier stop raised nothing.
        EXPECT_EQ(listener->calls(), first);
        EXPECT_EQ(deam_context_current.load()->state.load(), deam_services_online);

        // The record the worker built from the copy it was given.
        deam_services_config expected;
        // The expected record comes from the same builder, so this comparison checks the copy and
        // the posting. The layout itself is checked against literal offsets in the StartRecord
        // test.
        build_start_record(*config, &expected);
        const auto starts = commands.of_type(deam_control_start);
        ASSERT_EQ(starts.size(), 1u);
        // Asserted, not just expected: memcmp below would read past a shorter payload.
        ASSERT_EQ(starts[0].payload.size(), sizeof expected);
        // All bytes are compared, padding included, and the expected record starts uninitialised
        // on the stack. The builder therefore has to write every byte, or equal configs could give
        // unequal records.
        EXPECT_EQ(std::memcmp(starts[0].payload.data(), &expected, sizeof expected), 0);
        EXPECT_EQ(commands.of_type(deam_control_online).size(), 1u);

        // What every start leaves in the core.
        const std::vector<std::string> four = {"node.userid.field", "node.binder.direction.field",
                                               "node.status.field", "node.avatar.field"};
        EXPECT_EQ(attributes(), four);
        EXPECT_EQ(deam_host_current.load()->sealed.load(), 1);
        EXPECT_EQ(stored_int("frmwrk.vid.prov.proc", 0), 19);
        EXPECT_EQ(stored_int("frmwrk.vid.prov.proc", 1), 13);
        EXPECT_EQ(stored_int("frmwrk.aud.prov.pipe", 0), 3);
        EXPECT_EQ(stored_int("frmwrk.vid.cons.proc", 1), 0);
        ZTVideoCodecDescriptor published{};
        ASSERT_EQ(netcodec_get_video(0, NETCODEC_ENCODER, published.data()), 0);
        EXPECT_EQ(published[280], 'v');
        // The end is exclusive: the 48 bytes from 856 to 903 must be zero.
        EXPECT_TRUE(std::all_of(published.begin() + 856, published.begin() + 904, [](uint8_t b) { return b == 0; }));

        // A restart: the stop runs to its end before the start begins.
        listener->clear();
        // Changed between the two starts so that the restart leaves a visible trace: the direction
        // attribute must read "direction.outgoing.value" afterwards.
        config->binder_direction = 1;
        EXPECT_EQ(deam->post_command(1), 0);
        // Posted without waiting for the stop. Command 2 counts as new again because command 1
        // came in between, unlike the repeated start above.
        EXPECT_EQ(deam->post_command(2), 0);
        // A count of 1 means the second start, because the listener was cleared after the first.
        ASSERT_TRUE(listener->wait_for_count("started", 1));
        const std::vector<std::string> restart = {"stopping", "stopped", "starting", "started"};
        EXPECT_EQ(listener->calls(), restart);
        std::vector<uint32_t> order;
        // Keeps the message types from stop to offline and drops the rest, so other traffic on the
        // channel cannot disturb the order check.
        for (const auto& m : commands.messages())
            if (m.type >= deam_control_stop && m.type <= deam_control_offline)
                order.push_back(m.type);
        // The recorder was never cleared, so the list runs from the beginning: offline from the
        // stop before any start, start and online from the first start, offline and stop from the
        // real stop, then start and online again.
        const std::vector<uint32_t> want = {deam_control_offline, deam_control_start,  deam_control_online,
                                            deam_control_offline, deam_control_stop,   deam_control_start,
                                            deam_control_online};
        EXPECT_EQ(order, want);
        // Still four names: a restart must not append a second set.
        EXPECT_EQ(attributes(), four);
        deam_host* host = deam_host_current.load();
        {
            // The lock is held until the value has been compared, because the found pointer refers
            // to an attribute of the host.
            std::lock_guard<std::mutex> lock(host->attribute_lock);
            const deam_attribute* d = deam_attribute_find(host, raw("node.binder.direction.field").data());
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->value), d->length), "direction.outgoing.value");
        }

        // The end of the process, then a new bring-up that a listener sees.
        deam->queue().stop();
        // Comes after the queue has stopped, so that no worker command meets a core being taken
        // down. Both current pointers must be null afterwards.
        deam->finalize();
        EXPECT_EQ(deam_context_current.load(), nullptr);
        EXPECT_EQ(deam_host_current.load(), nullptr);
        listener->clear();
        // Called directly and not through the stopped queue, so the listener's calls can be
        // checked at once without a wait.
        EXPECT_EQ(deam->bring_up_framework(), 0);
        const std::vector<std::string> up = {"initializing", "initialized"};
        EXPECT_EQ(listener->calls(), up);
        deam_context* context = deam_context_current.load();
        deam_context_destroy(&context);
        deam_set_engine_ops(nullptr);
    }));
}

// Compares the built record with bytes placed at literal offsets, so a field that moves or changes
// size fails here even if the struct and the builder still agree with each other.
TEST(StartRecord, EveryFieldAtItsOffset)
{
    auto& c = *ZTConfig::instance();
    // Every field its own value.
    c.binder_direction = 3;
    c.streamer_role = 2;
    c.viewer_role = 1;
    c.node_flags = 0x17;
    c.node_value = 5;
    c.service_flags = 10;
    c.group_port = 60149;
    c.local_port = 4321;
    c.system_name = raw("sys.name");
    c.user_id = raw("user.id");
    c.instance_id = filled(0x42);
    c.interface_selector = 7;
    c.binding_table_value = 11;
    c.video_mode_class = 12;
    c.p2p_channels = 13;
    c.p2p_profile = 14;
    c.idle_broadcast_channels = 15;
    c.idle_broadcast_profile = 16;
    c.audio_reexport_mode = 17;
    c.audio_encoder_index = 18;
    c.audio_source_kinds = 19;
    c.audio_source_id = filled(0xA1);
    c.audio_class = 20;
    c.audio_decoder_index = 21;
    c.audio_playback_value = 22;
    c.audio_output_id = filled(0xA2);
    // Milliseconds in the config, nanoseconds in the record: 500 becomes 500 * 1000000 =
    // 500000000, a 64-bit value at offset 4112.
    c.playback_delay_ms = 500;
    c.video_profile_value = 23;
    c.video_encoder_index = 24;
    c.video_source_kinds = 25;
    c.video_source_id = filled(0xB1);
    c.video_class = 26;
    c.video_decoder_index = 27;
    c.video_playback_value = 28;
    c.video_output_id = filled(0xB2);
    c.capture_pointer = 1;
    c.video_profile_flag2 = 1;
    c.video_profile_value2[0] = 6;
    c.video_profile_value2[1] = 29;
    c.bitrate_policy = 30;
    c.second_mode_flag = 31;
    c.accept_at_once = 1;
    c.engine_value = 1;
    // Zero leaves the channel fields with their own values, 13 to 16; the second half of the test
    // sets 8 to see them overridden.
    c.broadcast_channels = 0;
    c.interfaces.clear();
    // Twenty entries for a table of sixteen: ids 1000 to 1015 must appear, and the last four must
    // be dropped without touching the fields behind the table.
    for (int i = 0; i < 20; ++i) {
        ZTInterfaceRecord r;
        r.address_a = {0x0A000001u + i, static_cast<uint16_t>(100 + i)};
        r.address_b = {0x0B000001u + i, static_cast<uint16_t>(200 + i)};
        r.address_c = {0x0C000001u + i, static_cast<uint16_t>(300 + i)};
        r.id = 1000 + i;
        r.name = i == 0 ? std::string(63, 'a') : i == 1 ? std::string(64, 'b') : std::string(70, 'c');
        r.description = "eth" + std::to_string(i);
        c.interfaces.push_back(r);
    }

    // Bytes that no put names, such as 36 to 41, are compared too, so gaps in the record must
    // match what the payload starts with.
    Payload p(4456);
    p.put<int32_t>(0, 3).put<int32_t>(4, 2).put<int32_t>(8, 1).put<int32_t>(12, 0x17).put<int32_t>(16, 3);
    p.put<int32_t>(20, 1).put<int32_t>(24, 5).put<int32_t>(28, 10).put<uint16_t>(32, 60149).put<uint16_t>(34, 4321);
    p.id(42, "sys.name").id(178, "user.id").id(314, filled(0x42)).put<int32_t>(452, 7);
    for (int i = 0; i < 16; ++i) {
        // Slots are 200 bytes apart: slot 0 starts at 456 and slot 15 at 3456, ending at 3656,
        // where the next field begins.
        const size_t at = 456 + 200 * static_cast<size_t>(i);
        p.put<int32_t>(at + 8, 1000 + i);
        // Address and port pairs are packed six bytes apart, at 12, 18 and 24 within the slot, so
        // the second address is not aligned to four bytes.
        p.put<uint32_t>(at + 12, 0x0A000001u + i).put<uint16_t>(at + 16, static_cast<uint16_t>(100 + i));
        p.put<uint32_t>(at + 18, 0x0B000001u + i).put<uint16_t>(at + 22, static_cast<uint16_t>(200 + i));
        p.put<uint32_t>(at + 24, 0x0C000001u + i).put<uint16_t>(at + 28, static_cast<uint16_t>(300 + i));
        // 63 bytes keep a terminating zero; 64 and 70 fill the field.
        p.text(at + 72, i == 0 ? std::string(63, 'a') : i == 1 ? std::string(64, 'b') : std::string(64, 'c'));
        // The description starts right after the 64-byte name field, so a terminator written
        // behind a full name would show up here.
        p.text(at + 136, "eth" + std::to_string(i));
    }
    p.put<int32_t>(3656, 11).put<int32_t>(3728, 12).put<int32_t>(3760, 13).put<int32_t>(3764, 14);
    p.put<int32_t>(3768, 15).put<int32_t>(3772, 16);
    p.put<int32_t>(3776, 17).put<int32_t>(3780, 18).put<int32_t>(3784, 19).id(3788, filled(0xA1));
    p.put<int32_t>(3924, 20).put<int32_t>(3928, 21).put<int32_t>(3932, 22).id(3936, filled(0xA2));
    const uint8_t format[12] = {0x80, 0xBB, 0x00, 0x00, 0x02, 0x10, 0x45, 0x4C, 0x53, 0x00, 0x00, 0x00};
    p.put(4096, format).put<int64_t>(4112, 500000000);
    p.put<int32_t>(4120, 23).put<int32_t>(4124, 24).put<int32_t>(4128, 25).id(4132, filled(0xB1));
    p.put<int32_t>(4268, 26).put<int32_t>(4272, 27).put<int32_t>(4276, 28).id(4280, filled(0xB2));
    p.put<int32_t>(4416, 1).put<int32_t>(4420, 1).put<int32_t>(4424, 6).put<int32_t>(4428, 29);
    p.put<int64_t>(4432, 500000000).put<int32_t>(4440, 30).put<int32_t>(4444, 31).put<int32_t>(4448, 1);
    p.put<int32_t>(4452, 1);

    deam_services_config record;
    build_start_record(c, &record);
    // Stays valid for the checks below, because the later builds write into this same record.
    const auto* got = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i)
        ASSERT_EQ(got[i], p.bytes[i]) << "byte " << i;

    // Roles 0: -1 in the provider, consumer and decoder fields; an empty
    // system name; a broadcast overrides the channel fields.
    c.streamer_role = 0;
    c.viewer_role = 0;
    c.system_name = ZTRawName{};
    c.broadcast_channels = 8;
    build_start_record(c, &record);
    // The config still holds 18, 21, 24 and 27 for these four fields; with both roles 0 the
    // builder must write -1 in their place.
    for (size_t at : {3780, 3928, 4124, 4272}) {
        int32_t v = 0;
        std::memcpy(&v, got + at, sizeof v);
        EXPECT_EQ(v, -1) << "offset " << at;
    }
    // An empty system name is replaced by this default.
    EXPECT_STREQ(record.node.system_name.printable, "zeltra.system");
    EXPECT_EQ(record.broadcast_channels, 8);
    // The config sets just the 8 channels; the profile 2 is supplied by the builder.
    EXPECT_EQ(record.broadcast_profile, 2);
    // No interfaces: the whole table zero.
    c.interfaces.clear();
    build_start_record(c, &record);
    // The same record held sixteen entries from the build before, so this also shows that old
    // slots are cleared: 16 * 200 = 3200 bytes, 456 to 3655.
    EXPECT_TRUE(std::all_of(got + 456, got + 3656, [](uint8_t b) { return b == 0; }));
}

TEST(StartRecord, DirectionTexts)
{
    EXPECT_EQ(binder_direction_text(1), "direction.outgoing.value");
    EXPECT_EQ(binder_direction_text(2), "direction.incoming.value");
    EXPECT_EQ(binder_direction_text(3), "direction.bidirectional.value");
    // 0 and 4 lie just outside the known range 1 to 3 and share the fallback text.
    EXPECT_EQ(binder_direction_text(0), "direction.none.value");
    EXPECT_EQ(binder_direction_text(4), "direction.none.value");
}

} // namespace
