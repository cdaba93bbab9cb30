/*
 * Exercises one media source descriptor through its table of function pointers, from creation to
 * the list of formats it offers. Most tests build a source_handle, call the operations from ops()
 * on its descriptor h.s, and read the result back through a matching getter. Operations report 0
 * for done and -1 for refused, while find_property and has_kind write 1 or 0 as a yes or no. The
 * format list is not set directly: storing a value under MMFW_KEY_CURRENT_MODE or
 * MMFW_KEY_AUDIO_FORMAT rebuilds it, so a test has to store one before it looks at formats.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gst_fixture.h"
#include "mmfw_source.h"

namespace {

using mmfw_test::source_handle;

constexpr uint32_t VIDEO_TEST = MMFW_SOURCE_TEST;

// Keeps the rate as a fraction, so 30000/1001 and 30/1 stay different texts; the all-zero mode
// comes out as "0x0@0/0".
std::string mode_text(const netvideo_mode& m)
{
    return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.rate_num) + "/" +
           std::to_string(m.rate_den);
}

// Reads the whole list by index, in the source's own order, which offered_modes compares exactly.
// The size check ties it to video sources: an audio entry reports 12 bytes, not a netvideo_mode.
std::vector<std::string> offered(source_handle& h)
{
    std::vector<std::string> out;
    uint64_t count = 0;
    EXPECT_EQ(h.ops().get_format_count(h.s, &count), 0);
    for (uint64_t i = 0; i < count; ++i) {
        netvideo_mode m{};
        uint64_t size = 0;
        EXPECT_EQ(h.ops().get_format_at(h.s, static_cast<int>(i), &m, &size), 0);
        EXPECT_EQ(size, sizeof m);
        out.push_back(mode_text(m));
    }
    return out;
}

// Joins the properties in stored order as "name=value" separated by spaces, for example
// "is-live=true pattern=18", so one comparison checks names, values and order. The property
// pointer is only borrowed from the source; the serialized text belongs to the caller and is freed
// here.
std::string property_names(source_handle& h)
{
    std::string out;
    uint64_t count = 0;
    h.ops().get_property_count(h.s, &count);
    for (uint64_t i = 0; i < count; ++i) {
        mmfw_property* p = nullptr;
        h.ops().get_property_at(h.s, static_cast<int>(i), &p);
        gchar* v = gst_value_serialize(&p->value);
        out += (out.empty() ? "" : " ") + std::string(p->name) + "=" + v;
        g_free(v);
    }
    return out;
}

TEST(source, creation_fills_names_from_the_numbers)
{
    source_handle pulse(MMFW_ROLE_CAPTURE, MMFW_SOURCE_NATIVE, mmfw_audio_flags(1), MMFW_AAPI_PULSE, 0, "Microphone");
    // The later calls all go through this pointer, so a failed creation has to end the test here.
    ASSERT_NE(pulse.s, nullptr);
    char text[MMFW_TEXT_SIZE];
    EXPECT_EQ(pulse.ops().get_factory_name(pulse.s, text, sizeof text), 0);
    EXPECT_STREQ(text, "pulsesrc");
    EXPECT_EQ(pulse.ops().get_element_name(pulse.s, text, sizeof text), 0);
    EXPECT_STREQ(text, "audio_source_capture");
    int kind = 0, selected = 0;
    EXPECT_EQ(pulse.ops().get_media_kind(pulse.s, &kind), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(pulse.ops().get_selected_format(pulse.s, &selected), 0);
    // -1 stands for no format selected, since 0 is already the index of the first entry.
    EXPECT_EQ(selected, -1);
    uint32_t fourcc = 0;
    EXPECT_EQ(pulse.ops().get_fourcc(pulse.s, &fourcc), 0);
    EXPECT_EQ(fourcc, MMFW_FOURCC_NONE);

    // "Microphone" has ten characters and the buffer room for four. The copy is compared with an
    // explicit length because the four bytes leave no place for a terminator.
    netbuf name{};
    ASSERT_NE(netbuf_alloc(&name, 4), nullptr);
    EXPECT_EQ(pulse.ops().get_display_name(pulse.s, &name), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name.data), 4), "Micr"); // clamped to the caller's capacity
    netbuf_release(&name);

    // Starts at -1 so that a written 0 or 1 can be told from no write. The kind argument is a
    // mask: a native source matches NATIVE | TEST because one shared bit is enough.
    int has = -1;
    EXPECT_EQ(pulse.ops().has_kind(pulse.s, MMFW_SOURCE_NATIVE | MMFW_SOURCE_TEST, &has), 0);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(pulse.ops().has_kind(pulse.s, MMFW_SOURCE_SCREEN, &has), 0);
    EXPECT_EQ(has, 0);
}

// Both calls share one zeroed table, and get_device shows whether it was filled. The order
// matters: once the second call has written the table, an untouched one could no longer be
// recognised.
TEST(source, creation_refusals_leave_nothing)
{
    mmfw_source_ops ops{};
    netbuf name{};
    netxid id{};
    // Neither media bit: null at once, the table untouched.
    EXPECT_EQ(mmfw_source_new(&ops, &id, &name, 1, 0, MMFW_MEDIA_MUXED, nullptr, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(ops.get_device, nullptr);
    // A display name without data: null, the table written.
    EXPECT_EQ(mmfw_source_new(&ops, &id, &name, 1, 0, MMFW_MEDIA_VIDEO, nullptr, 0, 0, 0, 9), nullptr);
    EXPECT_NE(ops.get_device, nullptr);
}

// The outputs start at 7, or at a non-null pointer that is never dereferenced, so that a call
// which returned -1 without clearing its output would show.
TEST(source, null_descriptor_answers_minus_one_and_clears)
{
    source_handle h(MMFW_ROLE_APPSRC, MMFW_SOURCE_VIRTUAL, MMFW_MEDIA_VIDEO, 0, 1);
    const mmfw_source_ops& o = h.ops();
    uint64_t count = 7;
    int kind = 7, selected = 7;
    uint32_t flags = 7;
    mmfw_property* p = reinterpret_cast<mmfw_property*>(1);
    uint8_t out[16];
    EXPECT_EQ(o.get_property_count(nullptr, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(o.get_media_kind(nullptr, &kind), -1);
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(o.get_media_flags(nullptr, &flags), -1);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(o.get_selected_format(nullptr, &selected), -1);
    // Cleared to -1 and not 0, because 0 would name the first format.
    EXPECT_EQ(selected, -1);
    EXPECT_EQ(o.get_property_at(nullptr, 0, &p), -1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(o.set_caps(nullptr, "video/x-raw"), -1);
    EXPECT_EQ(o.append_caps_format(nullptr, "%s", "x"), -1);
    EXPECT_EQ(o.set_value(nullptr, 1, out, 1), -1);
    EXPECT_EQ(o.get_value(nullptr, 1, out, sizeof out), -1);
    EXPECT_EQ(o.get_blob(nullptr, out, sizeof out), -1);
    EXPECT_EQ(o.set_blob(nullptr, out, 1), -1);
    EXPECT_EQ(o.query_value(nullptr, &count), -1);
    EXPECT_EQ(o.query_text(nullptr), -1);
    // Given a real descriptor, unlike its neighbours: this entry answers -1 even then.
    EXPECT_EQ(o.unsupported(h.s, 1, 2), -1);
    EXPECT_EQ(o.set_property(nullptr, mmfw_property_int("x", 1)), -1); // the record is freed, not leaked
    // Destroying through a pointer that holds null must be harmless.
    mmfw_source* none = nullptr;
    o.destroy(&none);
}

// Setting a name again removes its old place and appends it at the end: pattern=0, is-live=true,
// pattern=18 leaves is-live first and a single pattern with the value 18. set_property takes over
// the record it is given, so the test frees none of them.
TEST(source, properties_keep_the_order_names_were_last_set)
{
    source_handle h(MMFW_ROLE_CAPTURE, VIDEO_TEST, MMFW_MEDIA_VIDEO, 0, 1);
    const mmfw_source_ops& o = h.ops();
    EXPECT_EQ(o.set_property(h.s, mmfw_property_int("pattern", 0)), 0);
    EXPECT_EQ(o.set_property(h.s, mmfw_property_bool("is-live", 1)), 0);
    EXPECT_EQ(o.set_property(h.s, mmfw_property_int("pattern", 18)), 0);
    EXPECT_EQ(property_names(h), "is-live=true pattern=18");
    mmfw_property* found = nullptr;
    EXPECT_EQ(o.find_property(h.s, "pattern", &found), 1);
    EXPECT_EQ(g_value_get_int(&found->value), 18);
    // A name that is missing is an answer, not an error: the call returns 0 and resets the pointer
    // left by the earlier hit.
    EXPECT_EQ(o.find_property(h.s, "horizontal-speed", &found), 0);
    EXPECT_EQ(found, nullptr);
    mmfw_property* at = nullptr;
    // Two properties are stored, so 2 is the first index past the end.
    EXPECT_EQ(o.get_property_at(h.s, 2, &at), -1);
    EXPECT_EQ(o.get_property_at(h.s, -1, &at), -1);
    EXPECT_EQ(o.clear_properties(h.s), 0);
    EXPECT_EQ(property_names(h), "");
}

// Each append puts ", " before its text when there is already some, which builds a caps string
// piece by piece; set_caps throws the earlier text away.
TEST(source, caps_are_composed_by_appends)
{
    source_handle h(MMFW_ROLE_CAPTURE, VIDEO_TEST, MMFW_MEDIA_VIDEO, 0, 1);
    const mmfw_source_ops& o = h.ops();
    char caps[MMFW_TEXT_SIZE];
    EXPECT_EQ(o.append_caps(h.s, "video/x-raw"), 0);
    EXPECT_EQ(o.append_caps_format(h.s, "format=(string)%s", "I420"), 0);
    EXPECT_EQ(o.append_caps_format(h.s, "width=%u, height=%u", 640u, 480u), 0);
    EXPECT_EQ(o.get_caps(h.s, caps, sizeof caps), 0);
    EXPECT_STREQ(caps, "video/x-raw, format=(string)I420, width=640, height=480");
    // Room for 6 gives five characters and the terminator, and the cut still counts as success.
    EXPECT_EQ(o.get_caps(h.s, caps, 6), 0); // cut to size - 1
    EXPECT_STREQ(caps, "video");
    EXPECT_EQ(o.set_caps(h.s, "audio/x-raw"), 0);
    EXPECT_EQ(o.get_caps(h.s, caps, sizeof caps), 0);
    EXPECT_STREQ(caps, "audio/x-raw");
    // Every write stops at 1023 characters.
    std::string long_text(2000, 'a');
    // The text holds the 11 characters of "audio/x-raw" before this, so the 2000 added ones are
    // cut to fill up to 1023. Appending to the full text below also returns 0 and changes nothing.
    EXPECT_EQ(o.append_caps(h.s, long_text.c_str()), 0);
    EXPECT_EQ(o.get_caps(h.s, caps, sizeof caps), 0);
    EXPECT_EQ(std::strlen(caps), 1023u);
    EXPECT_EQ(o.append_caps(h.s, "more"), 0);
    EXPECT_EQ(o.get_caps(h.s, caps, sizeof caps), 0);
    EXPECT_EQ(std::strlen(caps), 1023u);
}

TEST(source, system_keys_take_their_own_size_and_readers_the_callers_room)
{
    source_handle h(MMFW_ROLE_CAPTURE, VIDEO_TEST, MMFW_MEDIA_VIDEO, 0, 1);
    const mmfw_source_ops& o = h.ops();
    netvideo_mode mode{1280, 720, 30, 1};
    uint8_t big[32] = {};
    // For a netvideo_mode 12 bytes are too few and 32 too many; a system key wants its exact size,
    // and a null value is refused even with the right one.
    EXPECT_EQ(o.set_value(h.s, MMFW_KEY_CURRENT_MODE, big, 12), -1);
    EXPECT_EQ(o.set_value(h.s, MMFW_KEY_CURRENT_MODE, big, 32), -1);
    EXPECT_EQ(o.set_value(h.s, MMFW_KEY_CURRENT_MODE, nullptr, 16), -1);
    EXPECT_EQ(o.set_value(h.s, MMFW_KEY_AUDIO_FORMAT, big, 16), -1);
    EXPECT_EQ(o.set_value(h.s, MMFW_KEY_SCALE, big, 4), -1);
    // Starts at 9 so that the 0 must have been written by the call.
    uint64_t count = 9;
    EXPECT_EQ(o.get_format_count(h.s, &count), 0);
    EXPECT_EQ(count, 0u); // nothing rebuilt by a refused value

    EXPECT_EQ(o.set_value(h.s, MMFW_KEY_CURRENT_MODE, &mode, sizeof mode), 0);
    netvideo_mode back{};
    EXPECT_EQ(o.get_value(h.s, MMFW_KEY_CURRENT_MODE, &back, 12), -1); // no room: untouched
    EXPECT_EQ(back.width, 0u);
    EXPECT_EQ(o.get_value(h.s, MMFW_KEY_CURRENT_MODE, &back, sizeof back), 0);
    EXPECT_TRUE(netvideo_mode_equals(back, mode));
    // A key under which nothing was stored is refused however much room the caller has.
    EXPECT_EQ(o.get_value(h.s, 0x4004, &back, sizeof back), -1);

    // Other keys take any size; a second store replaces the first.
    EXPECT_EQ(o.set_value(h.s, 0x7000, big, sizeof big), 0);
    EXPECT_EQ(o.get_value(h.s, 0x7000, big, 16), -1);
    // The stored length follows the last store: after 32 bytes, a reader with room for 2 succeeds
    // once "ab" has replaced them.
    EXPECT_EQ(o.set_value(h.s, 0x7000, "ab", 2), 0);
    char two[2] = {};
    EXPECT_EQ(o.get_value(h.s, 0x7000, two, 2), 0);
    EXPECT_EQ(std::string(two, 2), "ab");

    // The blob reader takes the caller's room as well.
    EXPECT_EQ(o.get_blob(h.s, big, sizeof big), -1); // none stored
    EXPECT_EQ(o.set_blob(h.s, &mode, sizeof mode), 0);
    EXPECT_EQ(o.get_blob(h.s, big, 8), -1);
    netvideo_mode blob{};
    EXPECT_EQ(o.get_blob(h.s, &blob, sizeof blob), 0);
    EXPECT_TRUE(netvideo_mode_equals(blob, mode));
}

// One format is held at a time: 48000 Hz stereo followed by 44100 Hz mono leaves only the latter.
TEST(source, audio_format_key_replaces_the_format_list)
{
    source_handle h(MMFW_ROLE_CAPTURE, MMFW_SOURCE_NATIVE, mmfw_audio_flags(1), MMFW_AAPI_PULSE, 0);
    const mmfw_source_ops& o = h.ops();
    mmfw_audio_format f48{48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
    mmfw_audio_format f44{44100, 1, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
    EXPECT_EQ(o.set_value(h.s, MMFW_KEY_AUDIO_FORMAT, &f48, sizeof f48), 0);
    EXPECT_EQ(o.set_value(h.s, MMFW_KEY_AUDIO_FORMAT, &f44, sizeof f44), 0);
    // A rate of 0, 255 channels or a zero third field is accepted with 0 but leaves the list
    // alone, so the return value does not tell whether the list changed.
    for (mmfw_audio_format bad : {mmfw_audio_format{0, 2, 16, 0, 'S', {}}, mmfw_audio_format{48000, 255, 16, 0, 'S', {}},
                                  mmfw_audio_format{48000, 2, 0, 0, 'S', {}}})
        EXPECT_EQ(o.set_value(h.s, MMFW_KEY_AUDIO_FORMAT, &bad, sizeof bad), 0);
    uint64_t count = 0, size = 0;
    EXPECT_EQ(o.get_format_count(h.s, &count), 0);
    ASSERT_EQ(count, 1u);
    mmfw_audio_format listed{};
    EXPECT_EQ(o.get_format_at(h.s, 0, &listed, &size), 0);
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(listed.rate, 44100u);
    EXPECT_EQ(listed.channels, 1u);
}

// Valid selections are -1 for none and 0 to count - 1. 1920x1080 at 60 offers 15 entries, the
// all-zero mode plus seven sizes at two rates, so 14 is accepted and 15 refused.
TEST(source, selected_format_stays_within_the_list)
{
    source_handle h(MMFW_ROLE_CAPTURE, VIDEO_TEST, MMFW_MEDIA_VIDEO, 0, 1);
    const mmfw_source_ops& o = h.ops();
    netvideo_mode mode{1920, 1080, 60, 1};
    ASSERT_EQ(o.set_value(h.s, MMFW_KEY_CURRENT_MODE, &mode, sizeof mode), 0);
    uint64_t count = 0;
    o.get_format_count(h.s, &count);
    EXPECT_EQ(o.set_selected_format(h.s, static_cast<int>(count)), -1);
    EXPECT_EQ(o.set_selected_format(h.s, -2), -1);
    EXPECT_EQ(o.set_selected_format(h.s, static_cast<int>(count) - 1), 0);
    EXPECT_EQ(o.set_selected_format(h.s, -1), 0);
    // Starts at 5 to show that a refused index also clears the size.
    uint64_t size = 5;
    uint8_t out[16];
    EXPECT_EQ(o.get_format_at(h.s, static_cast<int>(count), out, &size), -1);
    EXPECT_EQ(size, 0u);
}

// Slots 0 and 1 can be asked for by index. -1 asks for the current source: slot 1 when it is
// filled, otherwise slot 0.
TEST(source, handle_slots)
{
    source_handle h(MMFW_ROLE_CAPTURE, VIDEO_TEST, MMFW_MEDIA_VIDEO, 0, 1);
    source_handle replacement(MMFW_ROLE_APPSRC, MMFW_SOURCE_VIRTUAL, MMFW_MEDIA_VIDEO, 0, 1);
    EXPECT_EQ(mmfw_source_handle_get(&h.handle, 2), nullptr);
    EXPECT_EQ(mmfw_source_handle_get(&h.handle, -2), nullptr);
    EXPECT_EQ(mmfw_source_handle_get(&h.handle, -1), h.s);
    // Puts the second source beside the first without removing it, so index 0 still finds h.s
    // afterwards. Clearing the slot it came from leaves the pointer in one handle's slots only.
    h.handle.slot[1] = replacement.s;
    replacement.handle.slot[0] = nullptr; // moved into h
    EXPECT_EQ(mmfw_source_handle_get(&h.handle, -1), replacement.s);
    EXPECT_EQ(mmfw_source_handle_get(&h.handle, 0), h.s);
}

// One row of the table: the mode stored and the list it must produce. Empty sizes and rates mean
// that only the all-zero mode is offered.
struct modes_case {
    const char* what;
    netvideo_mode current;
    uint32_t kind;
    std::vector<std::string> sizes; // per offered rate, after the all-zero mode
    std::vector<const char*> rates;
};

// A test source gets smaller sizes of the same shape, as 640x480 gives 512x384 down to 256x192,
// and a portrait mode gets the landscape sizes with the sides swapped. A virtual source instead
// goes down in nearly even steps of about 230 by 130 pixels, with even sides. For whole rates,
// those of 60 and 30 not above the current one are offered: 60 gives both, 30 gives one, 25 gives
// none.
TEST(source, offered_modes)
{
    const std::vector<std::string> hd = {"1920x1080", "1600x900", "1280x720", "1024x576",
                                         "960x540",   "800x450",  "768x432"};
    const std::vector<modes_case> cases = {
        {"1920x1080 at 60", {1920, 1080, 60, 1}, VIDEO_TEST, hd, {"60/1", "30/1"}},
        {"1366x768", {1366, 768, 60, 1}, VIDEO_TEST,
         {"1366x768", "1280x720", "1024x576", "960x540", "800x450", "768x432", "640x360"}, {"60/1", "30/1"}},
        {"2560x1600", {2560, 1600, 60, 1}, VIDEO_TEST,
         {"2560x1600", "2048x1280", "1920x1200", "1600x1000", "1280x800", "1024x640", "960x600", "800x500",
          "768x480"},
         {"60/1", "30/1"}},
        {"portrait 1080x1920", {1080, 1920, 60, 1}, VIDEO_TEST,
         {"1080x1920", "900x1600", "720x1280", "576x1024", "540x960", "450x800", "432x768"}, {"60/1", "30/1"}},
        {"640x480", {640, 480, 60, 1}, VIDEO_TEST, {"640x480", "512x384", "384x288", "320x240", "256x192"},
         {"60/1", "30/1"}},
        {"1920x1080 at 30", {1920, 1080, 30, 1}, VIDEO_TEST, hd, {"30/1"}},
        {"1920x1080 at 25", {1920, 1080, 25, 1}, VIDEO_TEST, {}, {}},
        {"1920x1080 at 30000/1001", {1920, 1080, 30000, 1001}, VIDEO_TEST, hd, {"60/1", "30/1"}},
        {"virtual 1920x1080", {1920, 1080, 60, 1}, MMFW_SOURCE_VIRTUAL,
         {"1920x1080", "1690x950", "1460x820", "1228x690", "998x562", "768x432"}, {"60/1", "30/1"}},
    };
    for (const auto& c : cases) {
        source_handle h(MMFW_ROLE_CAPTURE, c.kind, MMFW_MEDIA_VIDEO, 0, 1);
        ASSERT_EQ(h.ops().set_value(h.s, MMFW_KEY_CURRENT_MODE, &c.current, sizeof c.current), 0) << c.what;
        // The expected order is the all-zero mode, then every size at the first rate, then every
        // size at the next. Index 0 is therefore never a real mode, and changing the nesting of
        // these loops would change what is tested.
        std::vector<std::string> expected = {"0x0@0/0"};
        for (const char* rate : c.rates)
            for (const auto& size : c.sizes)
                expected.push_back(size + "@" + rate);
        EXPECT_EQ(offered(h), expected) << c.what;
        // Storing the same mode again gives the same list; an incomplete one
        // leaves it as it is.
        ASSERT_EQ(h.ops().set_value(h.s, MMFW_KEY_CURRENT_MODE, &c.current, sizeof c.current), 0);
        // Storing a mode without a width returns 0 as well, so only the comparison after it can
        // show that the list survived.
        netvideo_mode no_width{0, 1080, 60, 1};
        ASSERT_EQ(h.ops().set_value(h.s, MMFW_KEY_CURRENT_MODE, &no_width, sizeof no_width), 0);
        EXPECT_EQ(offered(h), expected) << c.what;
    }
}

} // namespace
