// Picture controls on a viewer's playing consumer: colour channels read and
// set through the consumer's colour-balance element, scale, aspect ratio,
// render rectangle and expose, by control code and by command, over the
// sinks the Linux build draws with (GL, ximagesink, and autovideosink, which
// offers no overlay of its own) on an Xvfb server of the test's own.
#include "engine_fixture.h"

#include <dlfcn.h>

#include <cmath>
#include <cstring>

#include "../../../vararevidiz/tests/own_servers.h"
#include "delivery_reorder.h"
#include "engine_picture.h"
#include "engine_playback.h"
#include "mmfw_consumer.h"
#include "mmfw_element.h"
#include "mmfw_frame.h"
#include "mmfw_init.h"
#include "mmfw_provider.h"
#include "runtime/netcallback.h"
#include "runtime/netsignal.h"

namespace {

constexpr const char* STREAM = "stream.40000000";
constexpr const char* BINDING = "p2p.bnd.00000000.chnl";
constexpr int64_t NONE = INT64_MIN;

// H.264 320x180 frames of the red test picture from a real provider,
// encoded once per program before any engine runs.
const std::vector<mmfw_test::media_frame>& encoded_frames()
{
    static std::vector<mmfw_test::media_frame> frames;
    if (!frames.empty())
        return frames;
    gst_with_builtin_plugins();
    netxid signal{};
    netxid_from_str(&signal, MMFW_PIPELINE_SIGNAL);
    EXPECT_EQ(netsignal_create_str(MMFW_PIPELINE_SIGNAL), 0);
    mmfw_test::event_log log;
    netcallback_spec spec = netcallback_make(&mmfw_test::event_log::on_event, &log);
    const uint64_t connection = netsignal_connect(&signal, &spec);
    mmfw_source_filter filter{0, 1, 2, MMFW_SOURCE_TEST | MMFW_SOURCE_VIRTUAL, nullptr, {}};
    mmfw_source_registry* sources = mmfw_source_registry_create(&filter);
    netxid source{};
    netxid_from_str(&source, "vtest.red");
    netvideo_mode mode{320, 180, 30, 1};
    if (sources &&
        mmfw_source_registry_add_video_test(sources, MMFW_VAPI_SOFTWARE, &source, &mode, netfourcc("I420"), 4) == 0) {
        mmfw_provider_config c;
        mmfw_provider_config_init(&c);
        c.flags = MMFW_MEDIA_VIDEO | 0x00020000;
        netxid_from_str(&c.video.name, STREAM);
        c.video.registry = sources;
        c.video.source = source;
        mmfw_test::video_encoder(c.video.codec, MMFW_VIDEO_H264);
        c.video.target = mode;
        uint64_t h = mmfw_provider_create(&c);
        EXPECT_NE(h, 0u);
        if (h && mmfw_test::with_object<mmfw_provider>(h, [](mmfw_provider* p) {
                return mmfw_provider_build_pipeline(p, 0, 1000000, 0) == 0 && mmfw_provider_play(p) == 0;
            })) {
            std::unique_lock<std::mutex> hold(log.lock);
            EXPECT_TRUE(log.changed.wait_for(hold, std::chrono::seconds(120), [&] { return log.frames.size() >= 20; }))
                << "the provider encoded " << log.frames.size() << " of 20 frames";
            frames = log.frames;
        }
        mmfw_provider_stop(h);
        mmfw_test::release_pipeline(h);
    }
    std::vector<uint64_t> handles = mmfw_source_registry_list(sources);
    mmfw_source_registry_destroy(&sources);
    for (uint64_t h : handles)
        EXPECT_EQ(nethandle_wait_gone(nethandle_table_at(MMFW_SOURCE_TABLE_SLOT), h), netresult_ok);
    netsignal_disconnect(&signal, connection);
    netsignal_destroy(MMFW_PIPELINE_SIGNAL);
    return frames;
}

engine_color_balance_record percent(int64_t value)
{
    engine_color_balance_record r{};
    r.given = 0;
    r.minimum = 0;
    r.maximum = 100;
    r.value = value;
    return r;
}

class picture_test : public engine_fixture {
protected:
    void SetUp() override
    {
        // Mesa's softpipe, not llvmpipe: llvmpipe's JIT registers its
        // unwind tables under libgcc's lock and allocates meanwhile, and the
        // full-stack unwinding these tests give AddressSanitizer's malloc
        // takes that lock again (a self-deadlock). Set before any GL
        // context of the process exists.
        setenv("GALLIUM_DRIVER", "softpipe", 1);
        // Mesa keeps driver state past the display's close and unloads the
        // driver: held loaded, its frames name it, and the leak suppressions
        // can tell the driver's blocks from the program's.
        static void* driver = dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
        (void)driver;
        ASSERT_TRUE(xvfb_.start()) << xvfb_.missing;
        engine_fixture::SetUp();
    }

    uint64_t consumer_handle()
    {
        profile_slot* slot = playback_slot_video(engine_->playback);
        if (!slot)
            return 0;
        uint64_t h = 0;
        if (nettable_item* it = nettable_first(slot->entries)) {
            h = reinterpret_cast<playback_entry*>(it)->consumer.load();
            nettable_release_reader(slot->entries);
        }
        nettable_release_reader(engine_->playback->slots);
        return h;
    }
    template <typename Fn>
    auto consumer(Fn fn)
    {
        return mmfw_test::with_object<mmfw_consumer>(handle_, fn);
    }
    // Waits until the sink has drawn a picture.
    bool drawn()
    {
        return mmfw_test::wait_for([&] {
            return consumer([](mmfw_consumer* c) {
                GstSample* sample = nullptr;
                g_object_get(c->video_sink->element, "last-sample", &sample, nullptr);
                if (sample)
                    gst_sample_unref(sample);
                return sample != nullptr;
            });
        });
    }
    // A numeric property of the element as a double.
    double property(mmfw_element* w, const char* name)
    {
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(w->element), name);
        EXPECT_NE(spec, nullptr) << name;
        if (!spec)
            return NAN;
        GValue raw = G_VALUE_INIT, as_double = G_VALUE_INIT;
        g_value_init(&raw, spec->value_type);
        g_value_init(&as_double, G_TYPE_DOUBLE);
        g_object_get_property(G_OBJECT(w->element), name, &raw);
        const double d = g_value_transform(&raw, &as_double) ? g_value_get_double(&as_double) : NAN;
        g_value_unset(&raw);
        g_value_unset(&as_double);
        return d;
    }
    bool flag(mmfw_element* w, const char* name)
    {
        gboolean b = FALSE;
        g_object_get(w->element, name, &b, nullptr);
        return b != FALSE;
    }
    int64_t read_channel(uint32_t code)
    {
        engine_color_balance_record a{};
        EXPECT_EQ(control(code, nullptr, 0, &a), netresult_ok) << std::hex << code;
        EXPECT_EQ(a.given, 1);
        EXPECT_EQ(a.minimum, 0);
        EXPECT_EQ(a.maximum, 100);
        return a.value;
    }

    // A viewer whose consumer draws with sink kind (2 GL, 9 ximagesink, 1
    // autovideosink), built with those display features, playing the
    // provider's frames.
    void play(int sink_kind, int32_t features = 15)
    {
        ASSERT_FALSE(encoded_frames().empty());
        const bool gl = sink_kind == 2;
        mmfw_test::store_linux_choices(gl);
        mmfw_test::store_int("frmwrk.vid.cons.pipe", 0, sink_kind);
        // GL in both processing rows: the software decoder's pictures are
        // uploaded, and the GL branch carries the reform and colour-balance
        // elements.
        if (gl)
            mmfw_test::store_int("frmwrk.vid.cons.proc", 1, 2);
        config_.send_mask = 0;
        config_.receive_mask = 1;
        config_.video.playback_value = MMFW_SOURCE_VIRTUAL;
        engine_ = start();
        ASSERT_NE(engine_, nullptr);
        // The peer's side of the negotiation: one H.264 stream channel.
        engine_channel_list* list = engine_channel_list_create(1);
        ASSERT_NE(list, nullptr);
        engine_channel_desc& c = list->channels[0];
        netxid_from_str(&c.binding, BINDING);
        netxid_from_str(&c.slot, PROFILE_VIDEO_SLOT);
        netxid_from_str(&c.stream, STREAM);
        c.kind = 0x2 | 1u << 16;
        local_media_settings_set_lists(local_media_settings_current.load(), nullptr, list);
        {
            std::lock_guard<std::mutex> hold(engine_->playback->lock);
            engine_->playback->features = features;
        }
        ASSERT_EQ(engine_open_decoder_stream(engine_->playback, nullptr), netresult_ok);
        ASSERT_GE(playback_start_consumers(engine_->playback, nullptr), 0);
        handle_ = consumer_handle();
        ASSERT_NE(handle_, 0u);

        ASSERT_TRUE(log_.attach({0x140C}));
        log_.clear();
        delivery_stream_descriptor d{};
        d.media = 1;
        netxid_from_str(&d.binding, BINDING);
        netxid_from_str(&d.stream, STREAM);
        for (const mmfw_test::media_frame& f : encoded_frames()) {
            mmfw_frame frame{};
            frame.timestamp = f.timestamp;
            frame.flags = (f.flags | MMFW_FRAME_TIMESTAMP) & ~MMFW_FRAME_DISCONT;
            frame.data = const_cast<uint8_t*>(f.data.data());
            frame.size = f.data.size();
            ASSERT_EQ(control(0x5403, &d, sizeof d, &frame), netresult_ok);
        }
        ASSERT_EQ(consumer([](mmfw_consumer* c) { return c->state.load(); }), MMFW_PIPELINE_PLAYING);
        // The stream's start tells the application what it may adjust.
        ASSERT_TRUE(log_.wait_for(0x140C));
        const std::vector<uint8_t> started = log_.snapshot().back().payload;
        ASSERT_EQ(started.size(), 420u);
        std::memcpy(&capabilities_, started.data() + 4, sizeof capabilities_);
    }

    mmfw_test::xvfb_server xvfb_; // the sinks draw here
    engine_context* engine_ = nullptr;
    uint64_t handle_ = 0;
    uint32_t capabilities_ = 0; // of the stream's 0x140C
};

TEST_F(picture_test, without_playback_colour_and_scale_refuse_and_the_rest_has_nothing_to_do)
{
    config_.send_mask = 0;
    config_.receive_mask = 1;
    config_.video.playback_value = MMFW_SOURCE_VIRTUAL;
    ASSERT_NE(start(), nullptr);
    for (uint32_t code = 0x5433; code <= 0x5436; ++code) {
        engine_color_balance_record a{};
        a.given = 7;
        EXPECT_EQ(control(code, nullptr, 0, &a), netresult_refused) << std::hex << code;
        EXPECT_EQ(a.given, NONE) << "the answer holds no value";
        EXPECT_EQ(a.value, NONE);
        EXPECT_EQ(control(code + 4, percent(50)), netresult_refused) << std::hex << code + 4;
    }
    EXPECT_EQ(control(0x543B, engine_scale_record{1, 1}), netresult_refused);
    EXPECT_EQ(control(0x543C, engine_aspect_record{0, 1}), netresult_no);
    EXPECT_EQ(control(0x5447, engine_rectangle_record{0, 0, 320, 180}), netresult_no);
    EXPECT_EQ(engine_expose_video(engine_current.load()->playback), netresult_no);
    EXPECT_EQ(control(0x5433, nullptr, 0, nullptr), netresult_bad_argument) << "a get needs its answer record";
    EXPECT_EQ(control(0x5437, nullptr, 0), netresult_bad_argument);
}

// glcolorbalance: every channel has the range -1000..1000.
TEST_F(picture_test, colour_channels_read_and_set_through_the_gl_colour_balance)
{
    play(2);
    ASSERT_TRUE(drawn()) << "the consumer plays the provider's pictures";
    mmfw_element* balance = consumer([](mmfw_consumer* c) { return c->balance; });
    ASSERT_NE(balance, nullptr);
    ASSERT_STREQ(balance->factory, "glcolorbalance");
    EXPECT_EQ(capabilities_, 0xFu) << "colour balance, scale, overlay and aspect ratio";

    // Value 0 of -1000..1000 reads 50 on every channel.
    for (uint32_t code = 0x5433; code <= 0x5436; ++code)
        EXPECT_EQ(read_channel(code), 50) << std::hex << code;

    struct row {
        int64_t given;        // in 0..100
        int64_t reads;        // back through the get
        double brightness;    // the element's property (-1..1)
    } rows[] = {
        {100, 100, 1.0},      // 1000 of the channel
        {75, 75, 0.5},
        {250, 100, 1.0},      // above the range: the channel's maximum
        {-40, 0, -1.0},       // below it: the minimum
        {50, 50, 0.0},
    };
    for (const row& r : rows) {
        ASSERT_EQ(control(0x5437, percent(r.given)), netresult_ok) << r.given;
        EXPECT_EQ(read_channel(0x5433), r.reads) << r.given;
        EXPECT_NEAR(property(balance, "brightness"), r.brightness, 1e-3) << r.given;
    }
    engine_color_balance_record empty = percent(10);
    empty.maximum = empty.minimum;
    EXPECT_EQ(control(0x5437, empty), netresult_refused) << "an empty range sets nothing";
    EXPECT_EQ(read_channel(0x5433), 50);

    // By command, each channel its own value: no channel answers for another.
    const int64_t wanted[4] = {10, 20, 30, 40};
    for (uint32_t i = 0; i < 4; ++i) {
        const engine_color_balance_record r = percent(wanted[i]);
        deam_post_command(0x340C + i, &r, sizeof r);
    }
    EXPECT_TRUE(mmfw_test::wait_for([&] { return read_channel(0x5436) == 40; }));
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(read_channel(0x5433 + i), wanted[i]) << i;
    EXPECT_NEAR(property(balance, "hue"), -0.2, 1e-3);
}

TEST_F(picture_test, scale_aspect_rectangle_and_expose_act_on_the_gl_consumer)
{
    play(2);
    ASSERT_TRUE(drawn());
    mmfw_element* reform = consumer([](mmfw_consumer* c) { return c->reform; });
    mmfw_element* sink = consumer([](mmfw_consumer* c) { return c->video_sink; });
    ASSERT_NE(reform, nullptr);
    ASSERT_STREQ(reform->factory, "gltransformation");
    ASSERT_STREQ(sink->factory, "glimagesinkelement");

    ASSERT_EQ(control(0x543B, engine_scale_record{0.5, 0.25}), netresult_ok);
    EXPECT_NEAR(property(reform, "scale-x"), 0.5, 1e-6);
    EXPECT_NEAR(property(reform, "scale-y"), 0.25, 1e-6);
    EXPECT_EQ(control(0x543B, engine_scale_record{NAN, 1}), netresult_refused);
    EXPECT_EQ(control(0x543B, engine_scale_record{1, INFINITY}), netresult_refused);
    EXPECT_NEAR(property(reform, "scale-x"), 0.5, 1e-6) << "a refused scale changes nothing";
    const engine_scale_record twice{2, 3};
    deam_post_command(0x3410, &twice, sizeof twice);
    EXPECT_TRUE(mmfw_test::wait_for([&] { return std::fabs(property(reform, "scale-y") - 3) < 1e-6; }));
    EXPECT_NEAR(property(reform, "scale-x"), 2, 1e-6);

    ASSERT_EQ(control(0x543C, engine_aspect_record{0, 1}), netresult_ok);
    EXPECT_TRUE(flag(sink, "force-aspect-ratio"));
    const engine_aspect_record off{0, 0};
    deam_post_command(0x3411, &off, sizeof off);
    EXPECT_TRUE(mmfw_test::wait_for([&] { return !flag(sink, "force-aspect-ratio"); }));

    EXPECT_EQ(control(0x5447, engine_rectangle_record{10, 10, 160, 90}), netresult_ok);
    EXPECT_EQ(engine_expose_video(engine_->playback), netresult_ok);
    // The rest of the commands go through without a record (expose) or with
    // a short one, which is ignored.
    deam_post_command(0x3413, nullptr, 0);
    const int32_t short_rectangle[2] = {1, 2};
    deam_post_command(0x3412, short_rectangle, sizeof short_rectangle);
    const engine_scale_record last{1, 1};
    deam_post_command(0x3410, &last, sizeof last);
    EXPECT_TRUE(mmfw_test::wait_for([&] { return std::fabs(property(reform, "scale-y") - 1) < 1e-6; }));
    EXPECT_TRUE(drawn()) << "still drawing";
}

// Without bit 0 the consumer has no colour-balance element: every colour
// operation is refused while scale, under bit 1, still acts.
TEST_F(picture_test, display_features_without_colour_balance_refuse_every_colour_operation)
{
    play(2, 0x0E);
    ASSERT_TRUE(drawn());
    ASSERT_EQ(consumer([](mmfw_consumer* c) { return c->balance; }), nullptr);
    EXPECT_EQ(capabilities_, 0xEu);
    for (uint32_t code = 0x5433; code <= 0x5436; ++code) {
        engine_color_balance_record a{};
        EXPECT_EQ(control(code, nullptr, 0, &a), netresult_refused) << std::hex << code;
        EXPECT_EQ(control(code + 4, percent(80)), netresult_refused) << std::hex << code + 4;
    }
    EXPECT_EQ(control(0x543B, engine_scale_record{0.5, 0.5}), netresult_ok) << "scale keeps working";
}

// ximagesink is no sink that keeps an aspect ratio on request, and
// autovideosink is a bin without the overlay interface of its own.
TEST_F(picture_test, sinks_without_aspect_or_overlay)
{
    struct row {
        int sink_kind;
        const char* factory;
        uint32_t capabilities;
        int32_t aspect, rectangle, expose, colour, scale;
    } rows[] = {
        // The libyuv flip element of a plain X consumer does not scale;
        // ximagesink always fills its window: no render rectangle to set.
        {9, "ximagesink", 0x4, netresult_refused, netresult_no, netresult_ok, netresult_refused, netresult_refused},
        {1, "autovideosink", 0x0, netresult_refused, netresult_no, netresult_no, netresult_refused, netresult_refused},
    };
    for (const row& r : rows) {
        play(r.sink_kind);
        EXPECT_STREQ(consumer([](mmfw_consumer* c) { return c->video_sink->factory; }), r.factory);
        EXPECT_EQ(capabilities_, r.capabilities) << r.factory;
        EXPECT_NE(consumer([](mmfw_consumer* c) { return c->flip; }), nullptr) << r.factory;
        EXPECT_EQ(control(0x543C, engine_aspect_record{0, 1}), r.aspect) << r.factory;
        EXPECT_EQ(control(0x5447, engine_rectangle_record{0, 0, 160, 90}), r.rectangle) << r.factory;
        EXPECT_EQ(engine_expose_video(engine_->playback), r.expose) << r.factory;
        engine_color_balance_record a{};
        EXPECT_EQ(control(0x5433, nullptr, 0, &a), r.colour) << r.factory;
        EXPECT_EQ(control(0x543B, engine_scale_record{0.5, 0.5}), r.scale) << r.factory;
        engine_stop();
    }
}

} // namespace
