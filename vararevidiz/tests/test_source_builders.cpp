// Source builders: a device record to the recipe of its capture element
// (factory, caps text, FourCC, id, properties), and the FourCC tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gst_fixture.h"
#include "mmfw_builders.h"
#include "mmfw_source_builders.h"

namespace {

using builder = mmfw_source* (*)(mmfw_source_ops*, const mmfw_device_record*);

// Owns one source for the length of a check. The builder's result sits in slot 0 next to the ops
// table the builder was given, and every accessor asks through that table, so a check reads what
// the ops report and not the record. The accessors pass s() on without a null test, so a caller
// checks s() first.
struct built {
    mmfw_source_handle handle{};
    // The handle is zeroed by its initializer before the builder runs, so a builder that returns
    // null leaves a handle with an empty slot 0 for the destructor to clear.
    explicit built(builder b, const mmfw_device_record& r) { handle.slot[0] = b(&handle.ops, &r); }
    ~built() { mmfw_source_handle_clear(&handle); }
    mmfw_source* s() const { return handle.slot[0]; }
    // The buffer starts zeroed, so the result is an empty string if the op writes nothing. The
    // factory text below works the same way.
    std::string caps() const
    {
        char text[1024] = {};
        const_cast<mmfw_source_ops&>(handle.ops).get_caps(s(), text, sizeof text);
        return text;
    }
    std::string factory() const
    {
        char text[1024] = {};
        const_cast<mmfw_source_ops&>(handle.ops).get_factory_name(s(), text, sizeof text);
        return text;
    }
    // Joins the properties in index order as "name=value, name=value". The order is therefore part
    // of what the tests compare: a builder that sets the same properties in another sequence
    // fails.
    std::string properties() const
    {
        std::string out;
        uint64_t n = 0;
        auto& ops = const_cast<mmfw_source_ops&>(handle.ops);
        ops.get_property_count(s(), &n);
        for (uint64_t i = 0; i < n; ++i) {
            mmfw_property* p = nullptr;
            ops.get_property_at(s(), static_cast<int>(i), &p);
            // The serialized text is newly allocated and freed here on each turn. It is null for a
            // value that has no text form, which shows as "?"; g_free accepts the null.
            gchar* v = gst_value_serialize(&p->value);
            out += (out.empty() ? "" : ", ") + std::string(p->name) + "=" + (v ? v : "?");
            g_free(v);
        }
        return out;
    }
    // Returns a copy of the printable form, since the netxid lives only inside this call.
    std::string id() const
    {
        netxid x;
        const_cast<mmfw_source_ops&>(handle.ops).get_id(s(), &x);
        return x.printable;
    }
    uint32_t fourcc() const
    {
        uint32_t f = 0;
        const_cast<mmfw_source_ops&>(handle.ops).get_fourcc(s(), &f);
        return f;
    }
};

// The base record for the audio rows. Loopback and default are both set, so the flag checks at the
// end of the recipe test can read 1 for each.
mmfw_device_record pulse_monitor()
{
    mmfw_device_record r;
    mmfw_device_record_init(&r);
    netxid_from_str(&r.id, "pulse.id");
    mmfw_text_block_set(&r.name, "Monitor of Null Output", 0);
    mmfw_text_block_set(&r.device, "vnull.monitor", 0);
    r.flags = MMFW_DEVICE_DEFAULT | MMFW_DEVICE_LOOPBACK;
    r.api = MMFW_AAPI_PULSE;
    r.audio = {};
    // Rate, channels and bits come first. Together with the byte order and the letter 'S' they
    // give "rate=48000, channels=2" and "S16LE" in the expected caps.
    r.audio.format = {48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
    r.audio.index = -1;
    return r;
}

// The base record for the display rows; the FourCC is a parameter because it ends up in the caps
// as the format.
mmfw_device_record randr_display(uint32_t fourcc = netfourcc("BGRx"))
{
    mmfw_device_record r;
    mmfw_device_record_init(&r);
    netxid_from_str(&r.id, "display.id");
    r.fourcc = fourcc;
    mmfw_text_block_set(&r.name, "LEFT", 0);
    mmfw_text_block_set(&r.device, ":99", 0);
    r.api = MMFW_VAPI_XIMAGE;
    // The mode is width, height and a frame rate as a fraction, here 60/1. The crop edges below
    // are inclusive pixel positions in the order startx, endx, starty, endy, so a width of 960
    // ends at 959 and a height of 1080 at 1079.
    r.video.mode = {960, 1080, 60, 1};
    r.video.crop[0] = 0;
    r.video.crop[1] = 959;
    r.video.crop[2] = 0;
    r.video.crop[3] = 1079;
    return r;
}

// Each record is a base record with a few fields changed, so a row differs from its neighbour by
// what those fields cause. The table then compares factory, caps, id and properties for each one.
TEST(SourceBuilders, RecipesOfDevicesDisplaysAndTests)
{
    mmfw_device_record d3d = randr_display(netfourcc("BGRA"));
    d3d.api = MMFW_VAPI_D3D11;
    d3d.video.mode = {2560, 1440, 60, 1};
    d3d.video.device = 77;
    // An unset edge yields no property. With all edges unset and only the first put back to 100,
    // the row expects "startx=100" and no endx, starty or endy.
    for (int64_t& e : d3d.video.crop)
        e = MMFW_CROP_UNSET;
    d3d.video.crop[0] = 100;
    mmfw_device_record pipewire = randr_display();
    pipewire.api = MMFW_VAPI_PIPEWIRE;
    // An empty device text gives no path property. This row expects neither path nor fd, while the
    // portal row, which fills both, expects "fd=7, path=42".
    mmfw_text_block_set(&pipewire.device, "", 0);
    // Copied after the API and device were changed above, so it inherits both; moving the copy up
    // would leave it an X display.
    mmfw_device_record portal = pipewire; // a monitor the portal granted
    portal.fd = 7;
    mmfw_text_block_set(&portal.device, "42", 0);
    mmfw_device_record wasapi = pulse_monitor();
    wasapi.api = MMFW_AAPI_WASAPI2;
    wasapi.audio.format.rate = 44100;
    // Added to the flags already there, so the record stays a default loopback device. The row
    // expects no do-timestamp, which the pulse row has, and caps with the changed rate of 44100.
    wasapi.flags |= MMFW_DEVICE_NO_TIMESTAMP;

    // No id is set on this record or on the audio test one: their builders compose it from the
    // fields. Here FourCC, index, size and rate give "vtest.RGBx.18.1280x720.30/1", and the index
    // 18 is also the pattern property.
    mmfw_device_record vtest;
    mmfw_device_record_init(&vtest);
    vtest.fourcc = netfourcc("RGBx");
    vtest.api = MMFW_VAPI_SOFTWARE;
    vtest.video.mode = {1280, 720, 30, 1};
    vtest.video.index = 18;
    mmfw_text_block_set(&vtest.name, "vt", 0);
    mmfw_device_record atest;
    mmfw_device_record_init(&atest);
    atest.fourcc = netfourcc("lpcm");
    atest.api = MMFW_AAPI_SOFTWARE;
    atest.audio = {};
    atest.audio.format = {48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
    // The frequency shows up twice, as "freq=440" and within the id "atest.lpcm.0.440.48000.2",
    // which ends with the rate and the channel count.
    atest.audio.frequency = 440;
    mmfw_text_block_set(&atest.name, "at", 0);

    // The first field names the row in failure messages, since all rows share the same assertions.
    struct row {
        const char* what;
        builder b;
        mmfw_device_record r;
        const char* factory;
        const char* caps;
        const char* id;
        const char* properties;
    } rows[] = {
        {"pulse monitor", mmfw_source_new_audio_device, pulse_monitor(), "pulsesrc",
         "audio/x-raw, rate=48000, channels=2, layout=(string)interleaved, format=(string)S16LE", "pulse.id",
         "do-timestamp=true, device=vnull.monitor"},
        {"wasapi2", mmfw_source_new_audio_device, wasapi, "wasapi2src",
         "audio/x-raw, rate=44100, channels=2, layout=(string)interleaved, format=(string)S16LE", "pulse.id",
         "device=vnull.monitor, provide-clock=false"},
        {"randr display", mmfw_source_new_display, randr_display(), "ximagesrc",
         "video/x-raw, format=(string)BGRx, framerate=(fraction)60/1", "display.id",
         "startx=0, endx=959, starty=0, endy=1079, blocksize=65536, do-timestamp=true, use-damage=false, "
         "display-name=:99"},
        {"d3d11 display", mmfw_source_new_display, d3d, "d3d11screencapturesrc",
         "video/x-raw(memory:D3D11Memory), format=(string)BGRA, width=2560, height=1440, "
         "framerate=(fraction)0/1, max-framerate=(fraction)60/1",
         "display.id", "startx=100, blocksize=65536, do-timestamp=true, monitor-handle=77"},
        {"pipewire display", mmfw_source_new_display, pipewire, "pipewiresrc", "video/x-raw", "display.id",
         "startx=0, endx=959, starty=0, endy=1079, blocksize=65536, do-timestamp=true, always-copy=true"},
        {"portal display", mmfw_source_new_display, portal, "pipewiresrc", "video/x-raw", "display.id",
         "startx=0, endx=959, starty=0, endy=1079, blocksize=65536, do-timestamp=true, fd=7, path=42, "
         "always-copy=true"},
        {"video test", mmfw_source_new_video_test, vtest, "videotestsrc",
         "video/x-raw, width=1280, height=720, framerate=(fraction)0/1, max-framerate=(fraction)30/1, "
         "format=(string)RGBx",
         "vtest.RGBx.18.1280x720.30/1", "pattern=18, is-live=true, do-timestamp=true, horizontal-speed=1"},
        {"audio test", mmfw_source_new_audio_test, atest, "audiotestsrc",
         "audio/x-raw, rate=48000, channels=2, layout=(string)interleaved, format=(string)S16LE",
         "atest.lpcm.0.440.48000.2",
         "is-live=true, blocksize=2048, wave=0, do-timestamp=true, freq=440"},
    };
    for (const row& r : rows) {
        // Built inside the loop, so each source is cleared before the next is made.
        built b(r.b, r.r);
        // Must be an ASSERT: the accessors below would hand a null source to the ops.
        ASSERT_NE(b.s(), nullptr) << r.what;
        EXPECT_EQ(b.factory(), r.factory) << r.what;
        EXPECT_EQ(b.caps(), r.caps) << r.what;
        EXPECT_EQ(b.id(), r.id) << r.what;
        EXPECT_EQ(b.properties(), r.properties) << r.what;
    }
    // Flags, FourCCs and stored values.
    built pulse(mmfw_source_new_audio_device, pulse_monitor());
    int flag = 0;
    pulse.handle.ops.is_loopback(pulse.s(), &flag);
    EXPECT_EQ(flag, 1);
    pulse.handle.ops.is_default(pulse.s(), &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(pulse.fourcc(), netfourcc("lpcm"));
    built screen(mmfw_source_new_display, randr_display());
    EXPECT_EQ(screen.fourcc(), netfourcc("BGRx"));
    netvideo_mode mode{};
    // The value is copied into the caller's struct, whose size goes along with the key; 0 means it
    // was found.
    EXPECT_EQ(screen.handle.ops.get_value(screen.s(), MMFW_KEY_CURRENT_MODE, &mode, sizeof mode), 0);
    EXPECT_EQ(mode.width, 960u);
    // The record still carries BGRx, yet the source reports none. That agrees with its caps, a
    // bare "video/x-raw" with no format.
    built pw(mmfw_source_new_display, pipewire);
    EXPECT_EQ(pw.fourcc(), MMFW_FOURCC_NONE) << "the FourCC is kept for capture APIs that take one";
    // An incomplete audio format makes no source.
    mmfw_device_record bad = pulse_monitor();
    // Only the channel count is broken, so the null source can be put down to it alone.
    bad.audio.format.channels = 0;
    built none(mmfw_source_new_audio_device, bad);
    EXPECT_EQ(none.s(), nullptr);
}

// Three cases of one rule: the third mode wins if it is complete, else the current mode is used,
// else the caps carry no size or rate.
TEST(SourceBuilders, VirtualSourcesTakeTheirCapsFromTheRightMode)
{
    mmfw_device_record r;
    mmfw_device_record_init(&r);
    netxid_from_str(&r.id, "virtual");
    r.fourcc = netfourcc("I420");
    r.api = MMFW_VAPI_SOFTWARE;
    r.block_size = 4096;
    r.virt.mode = {1920, 1080, 30, 1};
    struct row {
        // A mode is taken whole or not at all. In the second row the third mode is 1280x0 at 60,
        // and the zero height rules it out: the caps show 1920x1080 and 30/1, with neither the
        // 1280 nor the 60 carried over.
        netvideo_mode third;
        netvideo_mode current;
        const char* caps;
    } rows[] = {
        {{1280, 720, 60, 1}, {1920, 1080, 30, 1},
         "video/x-raw, format=(string)I420, width=1280, height=720, framerate=(fraction)0/1, max-framerate=(fraction)60/1"},
        {{1280, 0, 60, 1}, {1920, 1080, 30, 1},
         "video/x-raw, format=(string)I420, width=1920, height=1080, framerate=(fraction)0/1, max-framerate=(fraction)30/1"},
        {{}, {}, "video/x-raw, format=(string)I420"},
    };
    for (const row& c : rows) {
        // The record is shared by all rows, so both modes are overwritten every time, also with
        // zeros in the last row.
        r.virt.third = c.third;
        r.virt.mode = c.current;
        mmfw_source_handle h{};
        char text[1025];
        netbuf name = mmfw_device_record_name(&r, text);
        // The source has to exist and its ops table be filled before the setup call, which
        // receives both and works out the caps read below. The appsrc role decides the factory
        // name.
        h.slot[0] = mmfw_source_new(&h.ops, &r.id, &name, MMFW_ROLE_APPSRC, MMFW_SOURCE_VIRTUAL, 0x10002, nullptr, 0,
                                    0, 0, r.api);
        ASSERT_EQ(mmfw_source_setup_virtual_video(h.slot[0], &h.ops, &r), 0);
        char caps[1024];
        h.ops.get_caps(h.slot[0], caps, sizeof caps);
        EXPECT_STREQ(caps, c.caps);
        char factory[64];
        h.ops.get_factory_name(h.slot[0], factory, sizeof factory);
        EXPECT_STREQ(factory, "appsrc");
        mmfw_source_handle_clear(&h);
    }
    mmfw_device_record a;
    mmfw_device_record_init(&a);
    a.fourcc = netfourcc("opus");
    a.api = MMFW_AAPI_SOFTWARE;
    a.audio = {};
    a.audio.format = {48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
    mmfw_source_handle h{};
    char text[1025];
    netbuf name = mmfw_device_record_name(&a, text);
    // The last two arguments are the audio API and the video API, in that order: here the first is
    // set and the second is 0, the reverse of the video call above.
    h.slot[0] = mmfw_source_new(&h.ops, &a.id, &name, MMFW_ROLE_APPSRC, MMFW_SOURCE_VIRTUAL, 0x501, nullptr, 0, 0,
                                a.api, 0);
    ASSERT_EQ(mmfw_source_setup_virtual_audio(h.slot[0], &h.ops, &a), 0);
    char caps[1024];
    h.ops.get_caps(h.slot[0], caps, sizeof caps);
    // The FourCC picks the media type, audio/x-opus, while rate, channels and format still come
    // from the record's audio format.
    EXPECT_STREQ(caps, "audio/x-opus, rate=48000, channels=2, layout=(string)interleaved, format=(string)S16LE");
    mmfw_source_handle_clear(&h);
}

// Checks the tables directly, without building a source, including padded codes and formats that
// lack a part.
TEST(SourceBuilders, FourccTables)
{
    EXPECT_EQ(mmfw_audio_media_flags_from_fourcc(netfourcc("OGG ")), 0x401u);
    EXPECT_EQ(mmfw_audio_media_flags_from_fourcc(netfourcc("aacl")), 0x601u);
    EXPECT_EQ(mmfw_audio_media_flags_from_fourcc(netfourcc("lpcm")), 0x101u);
    EXPECT_EQ(mmfw_video_media_flags_from_fourcc(netfourcc("RGBx")), 0x10002u);
    EXPECT_EQ(mmfw_video_media_flags_from_fourcc(netfourcc("theo")), 0x80002u);
    // Four letters and the terminator. The code "OGG " is padded to four with a space, which the
    // text form drops.
    char text[5];
    mmfw_fourcc_text(netfourcc("OGG "), text);
    EXPECT_STREQ(text, "OGG");
    char format[16];
    // A byte order is given but left out of the text, since it has no meaning for 8-bit samples.
    mmfw_audio_format u8{8000, 1, 8, 0x4245, 'U', {}};
    mmfw_audio_format_text(&u8, format);
    EXPECT_STREQ(format, "U8");
    // With a letter of 0 the text starts at the bit count, so the result is "16LE".
    mmfw_audio_format no_letter{48000, 2, 16, NETAUDIO_ORDER_LE, 0, {}};
    mmfw_audio_format_text(&no_letter, format);
    EXPECT_STREQ(format, "16LE");
}

} // namespace
