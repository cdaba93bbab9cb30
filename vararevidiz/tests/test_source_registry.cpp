// Source registries: the list rules, device events on the device signal,
// test and virtual sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gst_fixture.h"
#include "mmfw_source_registry.h"
#include "runtime/nethandle.h"
#include "runtime/netsignal.h"
#include "source_handle_name.h"

namespace {

// One call of the registry's change callback, copied into strings so that it can be checked after
// the callback has returned.
struct change {
    int added;
    std::string id;
    std::string name;
};

// The first context word carries the address of the fixture's vector, put there by make(). The
// added argument is 0 for a removal.
int record_change(mmfw_source_registry*, int added, const netxid* id, const mmfw_text_block* name, uint64_t* context)
{
    char text[1025];
    mmfw_text_block_get(name, text);
    reinterpret_cast<std::vector<change>*>(context[0])->push_back({added, id->printable, text});
    return 0;
}

// The device signal has to exist before a registry is created and stay until the last one is
// destroyed, so SetUp creates it first and TearDown takes things down in the reverse order.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(netsignal_create_str(MMFW_DEVICE_SIGNAL), 0); }
    void TearDown() override
    {
        // Taken by reference because destroy wants the address of the pointer.
        for (auto*& r : made)
            mmfw_source_registry_destroy(&r);
        netsignal_destroy(MMFW_DEVICE_SIGNAL);
        // Sources are destroyed by the table's own tasks: every one must be
        // gone before the runtime stops.
        nethandle_table* t = nethandle_table_at(MMFW_SOURCE_TABLE_SLOT);
        uint64_t last;
        {
            // The lock covers only the read of the last handle; the waits below run without it, so
            // the table is not held locked while its tasks finish.
            std::lock_guard<std::mutex> guard(t->lock);
            last = t->last_handle;
        }
        // Handles count up from 1, so the loop also covers sources that left a list during the
        // test.
        for (uint64_t h = 1; h <= last; ++h)
            EXPECT_EQ(nethandle_wait_gone(t, h), netresult_ok);
    }
    // Media is 1 for audio and 2 for video. Every registry made here reports into the same changes
    // vector, so one event that two registries act on is recorded twice. The fixture keeps the
    // pointer and destroys it in TearDown.
    mmfw_source_registry* make(int media, int kind, int direction = 1, int option = 1)
    {
        mmfw_source_filter f{option, direction, media, kind, record_change, {reinterpret_cast<uint64_t>(&changes), 0}};
        mmfw_source_registry* r = mmfw_source_registry_create(&f);
        made.push_back(r);
        return r;
    }
    // Turns a list entry into a comparable id. The handle is held only while the id is copied out,
    // and each successful acquire needs its release, or the wait in TearDown would not end as
    // expected. A handle that cannot be acquired reads as "?".
    static std::string id_of(uint64_t handle)
    {
        auto* h = static_cast<mmfw_source_handle*>(nethandle_acquire(nethandle_table_at(3), handle));
        if (!h)
            return "?";
        netxid id;
        h->ops.get_id(mmfw_source_handle_get(h, 0), &id);
        nethandle_release(nethandle_table_at(3), handle);
        return id.printable;
    }
    // Keeps the list's order, which most of these tests are about.
    static std::vector<std::string> ids(mmfw_source_registry* r)
    {
        std::vector<std::string> out;
        for (uint64_t h : mmfw_source_registry_list(r))
            out.push_back(id_of(h));
        return out;
    }
    // Sends a record as a discovery event. The size says how much of the record counts for that
    // kind of device, so it has to match the event code. The tests read the lists straight
    // afterwards and rely on the registries having handled the event by then.
    static void emit(uint32_t code, const mmfw_device_record& r, uint64_t size)
    {
        netxid name;
        netxid_from_str(&name, MMFW_DEVICE_SIGNAL);
        netsignal_emit(&name, code, &r, size, 0, 0);
    }
    // The id doubles as name and device text, so a test that knows the id also knows the name a
    // callback should report.
    static mmfw_device_record audio_device(const char* id, uint32_t flags)
    {
        mmfw_device_record r;
        mmfw_device_record_init(&r);
        netxid_from_str(&r.id, id);
        mmfw_text_block_set(&r.name, id, 0);
        mmfw_text_block_set(&r.device, id, 0);
        r.flags = flags;
        r.api = MMFW_AAPI_PULSE;
        r.audio = {};
        r.audio.format = {48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
        r.audio.index = -1;
        return r;
    }
    std::vector<change> changes;
    std::vector<mmfw_source_registry*> made;
};

netxid xid(const char* text)
{
    netxid x;
    netxid_from_str(&x, text);
    return x;
}

// Uses the built-in video test sources, so no device event is needed to fill the list.
TEST_F(Registry, FindSelectCurrentAndRemoveRules)
{
    mmfw_source_registry* r = make(2, MMFW_SOURCE_TEST);
    ASSERT_NE(r, nullptr);
    std::vector<std::string> all = ids(r);
    ASSERT_EQ(all.size(), 9u);
    const std::string first = "vtest.I420.0.4096x4096.60/1", second = "vtest.I420.18.4096x4096.60/1";
    EXPECT_EQ(all[0], first);
    EXPECT_EQ(all[1], second);
    EXPECT_EQ(all[8], "vtest.I420.0.3840x2160.60/1");
    EXPECT_EQ(source_handle_name(mmfw_source_registry_list(r)[1]), "Video Test Moving Ball / 4096x4096@60 Hz / I420");
    netxid none = xid(MMFW_NO_SOURCE_ID), dflt = xid(MMFW_DEFAULT_SOURCE_ID), two = xid(second.c_str());
    // The head is read before anything is selected or removed, as the default lookup below is
    // compared with it.
    uint64_t head = mmfw_source_registry_list(r)[0];
    struct row {
        const netxid* id;
        int exact;
        uint64_t want;
    } finds[] = {{&none, 0, 0}, {&dflt, 0, head}, {&dflt, 1, 0}, {&two, 1, mmfw_source_registry_list(r)[1]}};
    for (const row& f : finds)
        EXPECT_EQ(mmfw_source_registry_find(r, f.id->raw, f.exact), f.want) << f.id->printable << " " << f.exact;

    netxid current;
    ASSERT_EQ(mmfw_source_registry_get_current(r, &current), 0);
    // Until something is selected, the current source reads as "no source" and not as the default.
    EXPECT_STREQ(current.printable, MMFW_NO_SOURCE_ID);
    ASSERT_EQ(mmfw_source_registry_select(r, &two), 0);
    ASSERT_EQ(mmfw_source_registry_get_current(r, &current), 0);
    EXPECT_EQ(std::string(current.printable), second);
    char text[1024] = {};
    netbuf name{};
    name.data = reinterpret_cast<uint8_t*>(text);
    // One byte is held back, so the zero-filled array stays terminated however long the name is.
    name.capacity = sizeof text - 1;
    // Removing the selected source hands back its name through the buffer. The buffer is optional,
    // as the next call shows; that call returns -1 because the id is gone.
    EXPECT_EQ(mmfw_source_registry_remove(r, two.raw, &name), 0);
    EXPECT_STREQ(text, "Video Test Moving Ball / 4096x4096@60 Hz / I420");
    EXPECT_EQ(mmfw_source_registry_remove(r, two.raw, nullptr), -1);
    for (int i = 0; i < 2; ++i) { // the selection has gone: the default source, kept
        ASSERT_EQ(mmfw_source_registry_get_current(r, &current), 0);
        EXPECT_STREQ(current.printable, MMFW_DEFAULT_SOURCE_ID);
    }
    // One of nine is gone, and falling back to the default source added none.
    EXPECT_EQ(ids(r).size(), 8u);
}

// Three registries listen to the same signal, so each event shows both who takes it and where it
// lands.
TEST_F(Registry, AudioDevicesLoopbackFirstThenDefaultAndRemovalsCallBack)
{
    mmfw_source_registry* capture = make(1, MMFW_SOURCE_NATIVE);
    mmfw_source_registry* render = make(1, MMFW_SOURCE_NATIVE, 2);
    mmfw_source_registry* tests_only = make(1, MMFW_SOURCE_TEST);
    // The arrival order is deliberately not the list order. "plain" comes first, "loop1" goes in
    // front of it, "default" lands between the two, and "loop2" goes behind "loop1" but ahead of
    // "default".
    emit(MMFW_EVENT_AUDIO_ADDED, audio_device("plain", 0), MMFW_DEVICE_AUDIO_SIZE);
    emit(MMFW_EVENT_AUDIO_ADDED, audio_device("loop1", MMFW_DEVICE_LOOPBACK), MMFW_DEVICE_AUDIO_SIZE);
    emit(MMFW_EVENT_AUDIO_ADDED, audio_device("default", MMFW_DEVICE_DEFAULT), MMFW_DEVICE_AUDIO_SIZE);
    emit(MMFW_EVENT_AUDIO_ADDED, audio_device("loop2", MMFW_DEVICE_LOOPBACK), MMFW_DEVICE_AUDIO_SIZE);
    const std::vector<std::string> order{"loop1", "loop2", "default", "plain"};
    EXPECT_EQ(ids(capture), order);
    EXPECT_EQ(ids(render), order) << "the direction does not filter device events";
    EXPECT_EQ(ids(tests_only).size(), 4u) << "only its test sources";
    // Every addition has called back as well, so the record is emptied before the removals are
    // counted.
    changes.clear();
    emit(MMFW_EVENT_AUDIO_REMOVED, audio_device("never", 0), MMFW_DEVICE_AUDIO_SIZE);
    // The two native registries each call back even though neither had such a device, and the
    // test-only one stays silent. The name is empty because there is no source to take it from.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].added, 0);
    EXPECT_EQ(changes[0].id, "never");
    EXPECT_EQ(changes[0].name, "");
    // The field is 0 while the list holds sources and -1 once it has none, as the display test
    // checks.
    EXPECT_EQ(capture->empty, 0);
    changes.clear();
    // The record carries no loopback flag, unlike the one that was added: a removal matches by id
    // alone.
    emit(MMFW_EVENT_AUDIO_REMOVED, audio_device("loop1", 0), MMFW_DEVICE_AUDIO_SIZE);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].name, "loop1");
    EXPECT_EQ(ids(capture), (std::vector<std::string>{"loop2", "default", "plain"}));
}

// Covers which event kinds a registry listens to: screens and cameras are both video, but each
// goes only to the registry of its kind.
TEST_F(Registry, DisplaysComeAndGoByEvents)
{
    mmfw_source_registry* r = make(2, MMFW_SOURCE_SCREEN);
    mmfw_device_record d;
    mmfw_device_record_init(&d);
    netxid_from_str(&d.id, "screen.a");
    mmfw_text_block_set(&d.name, "LEFT", 0);
    d.fourcc = netfourcc("BGRx");
    d.api = MMFW_VAPI_XIMAGE;
    d.video.mode = {960, 1080, 60, 1};
    emit(MMFW_EVENT_DISPLAY_ADDED, d, MMFW_DEVICE_DISPLAY_SIZE);
    // Must leave no trace in a screen registry, neither a list entry nor a callback, so the count
    // below stays at 1.
    emit(MMFW_EVENT_AUDIO_ADDED, audio_device("ignored", 0), MMFW_DEVICE_AUDIO_SIZE);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"screen.a"}));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].name, "LEFT");
    emit(MMFW_EVENT_DISPLAY_REMOVED, d, MMFW_DEVICE_DISPLAY_SIZE);
    EXPECT_TRUE(ids(r).empty());
    EXPECT_EQ(r->empty, -1);

    // A video capture device: API 0, its element made from the device.
    mmfw_source_registry* cameras = make(2, MMFW_SOURCE_NATIVE);
    // FourCC and API are left as the initializer sets them, so the record names no capture API to
    // pick an element by.
    mmfw_device_record c;
    mmfw_device_record_init(&c);
    netxid_from_str(&c.id, "camera");
    mmfw_text_block_set(&c.name, "Camera", 0);
    emit(MMFW_EVENT_VIDEO_ADDED, c, MMFW_DEVICE_VIDEO_SIZE);
    EXPECT_EQ(ids(r).size(), 0u) << "screens only";
    ASSERT_EQ(ids(cameras), (std::vector<std::string>{"camera"}));
    auto* h = static_cast<mmfw_source_handle*>(nethandle_acquire(nethandle_table_at(3), mmfw_source_registry_list(cameras)[0]));
    char factory[64] = {};
    h->ops.get_factory_name(mmfw_source_handle_get(h, 0), factory, sizeof factory);
    nethandle_release(nethandle_table_at(3), mmfw_source_registry_list(cameras)[0]);
    // With no element known for the device, the source is still listed and reports this
    // placeholder as its factory.
    EXPECT_STREQ(factory, "unknown.video.plugin");
    emit(MMFW_EVENT_VIDEO_REMOVED, c, MMFW_DEVICE_VIDEO_SIZE);
    EXPECT_TRUE(ids(cameras).empty());
}

// Test sources are made by the registry itself, virtual ones are added by a caller, and populating
// again may replace only the former.
TEST_F(Registry, TestSourcesAndPopulateKeepsVirtualSources)
{
    mmfw_source_registry* audio = make(1, MMFW_SOURCE_TEST);
    // The rate is the outer step and the frequency the inner one: 440 and 1000 Hz at 48000, then
    // both at 44100. That makes the four sources the audio event test counts.
    EXPECT_EQ(ids(audio), (std::vector<std::string>{"atest.lpcm.0.440.48000.2", "atest.lpcm.0.1000.48000.2",
                                                    "atest.lpcm.0.440.44100.2", "atest.lpcm.0.1000.44100.2"}));
    EXPECT_EQ(source_handle_name(mmfw_source_registry_list(audio)[3]), "Audio Test Sine / 1000 Hz / Stereo / 44100");
    EXPECT_TRUE(ids(make(1, MMFW_SOURCE_TEST, 1, 0)).empty()) << "option 0 adds nothing";

    mmfw_source_registry* video = make(2, MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL);
    mmfw_device_record v;
    mmfw_device_record_init(&v);
    netxid_from_str(&v.id, "virtual.a");
    v.fourcc = netfourcc("I420");
    v.api = MMFW_VAPI_SOFTWARE;
    v.virt.mode = {1280, 720, 30, 1};
    ASSERT_EQ(mmfw_source_registry_add_virtual_video(video, 1, 0, &v), 0);
    // A virtual source goes in front of the test sources, so it is the head here. The handle is
    // kept to tell the same source from a new one with an equal id.
    uint64_t virtual_handle = mmfw_source_registry_list(video)[0];
    ASSERT_EQ(mmfw_source_registry_populate(video), 0);
    std::vector<std::string> after = ids(video);
    // One virtual and nine test sources. A populate that only appended would give 19, as the
    // registry already listed nine when it was created.
    ASSERT_EQ(after.size(), 10u);
    EXPECT_EQ(after[0], "virtual.a");
    EXPECT_EQ(mmfw_source_registry_list(video)[0], virtual_handle) << "the same source, kept";
}

// The two numbers before the record choose between adding (1, 0) and refreshing a listed source
// (0, 1).
TEST_F(Registry, VirtualSourcesAddAndRefresh)
{
    mmfw_source_registry* r = make(2, MMFW_SOURCE_VIRTUAL);
    mmfw_device_record v;
    mmfw_device_record_init(&v);
    v.fourcc = netfourcc("I420");
    v.api = MMFW_VAPI_PIPEWIRE;
    v.fd = 42;
    mmfw_text_block_set(&v.device, "/org/pipewire/screen/7", 0);
    netxid_from_str(&v.id, "virtual.a");
    ASSERT_EQ(mmfw_source_registry_add_virtual_video(r, 1, 0, &v), 0);
    netxid_from_str(&v.id, "virtual.b");
    // The same record with another id makes a second source, and the newest goes in front.
    ASSERT_EQ(mmfw_source_registry_add_virtual_video(r, 1, 0, &v), 0);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"virtual.b", "virtual.a"}));

    // Only the id is set back; the rest of the record is as it was, so the refresh finds
    // "virtual.a" at the end of the list and moves it to the front.
    netxid_from_str(&v.id, "virtual.a");
    ASSERT_EQ(mmfw_source_registry_add_virtual_video(r, 0, 1, &v), 0);
    EXPECT_EQ(ids(r), (std::vector<std::string>{"virtual.a", "virtual.b"})) << "refreshed: listed once, in front";
    uint64_t a = mmfw_source_registry_list(r)[0];
    auto* h = static_cast<mmfw_source_handle*>(nethandle_acquire(nethandle_table_at(3), a));
    ASSERT_NE(h, nullptr);
    // The refresh has filled the second slot of the handle; the first is the one id_of reads.
    EXPECT_NE(h->slot[1], nullptr);
    nethandle_release(nethandle_table_at(3), a);

    int32_t fd = 0;
    EXPECT_EQ(mmfw_source_get_fd(a, &fd), 1);
    EXPECT_EQ(fd, 42);
    // Eight bytes on purpose: seven characters, "/org/pi", and the terminator. Unlike in the
    // removal test, the capacity is the full size, so the call itself has to leave room for the
    // zero.
    char path[8];
    netbuf out{};
    out.data = reinterpret_cast<uint8_t*>(path);
    out.capacity = sizeof path;
    EXPECT_EQ(mmfw_source_get_path(a, &out), 1);
    EXPECT_STREQ(path, "/org/pi") << "copied into the caller's buffer, cut to it";
    // An unknown handle gives -1, apart from the 1 of a source that has a descriptor.
    EXPECT_EQ(mmfw_source_get_fd(987654, &fd), -1);

    netxid_from_str(&v.id, "virtual.unknown");
    // With both numbers 0 the call may not add, and an id that is not listed fails.
    EXPECT_EQ(mmfw_source_registry_add_virtual_video(r, 0, 0, &v), -1);
    // A registry made without the virtual kind refuses even a plain add.
    mmfw_source_registry* no_virtual = make(2, MMFW_SOURCE_TEST);
    EXPECT_EQ(mmfw_source_registry_add_virtual_video(no_virtual, 1, 0, &v), -1);

    mmfw_source_registry* audio = make(1, MMFW_SOURCE_VIRTUAL);
    mmfw_device_record s = audio_device("virtual.sound", 0);
    // The helper leaves the FourCC unset, and a virtual audio source gets its media type from it.
    s.fourcc = netfourcc("opus");
    ASSERT_EQ(mmfw_source_registry_add_virtual_audio(audio, 1, 0, &s), 0);
    EXPECT_EQ(ids(audio), (std::vector<std::string>{"virtual.sound"}));
}

} // namespace
