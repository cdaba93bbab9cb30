// labels: threaded
// The picture adjustment window against the engine control signal's test
// handler and a settings folder of the process's own: what it sends, what
// it stores and when; and the video window handing the stored values to the
// engine when a video with colour balance starts.
#include <gtest/gtest.h>

#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <cstring>
#include <string>
#include <vector>

#include "settings/settings_manager.h"
#include "windows/bcsh_window.h"
#include "windows/tests/settings_fixture.h"
#include "windows/tests/video_window_fixture.h"

namespace {

using namespace core_rig;
using namespace video_test;
using window_test::by_id;
using window_test::wait_until;

// brightness, contrast, saturation, hue
using Values = std::array<int64_t, 4>;
// The four controls follow one another in the order of Values: brightness 0x5437, contrast 0x5438,
// saturation 0x5439, hue 0x543A.
constexpr uint32_t first_picture_control = 0x5437;

std::shared_ptr<AppSettings> stored()
{
    DiskIO disk;
    VelmoraAppPath paths;
    return AppSettingsManager::instance()->load_settings(disk, paths);
}

Values stored_values()
{
    const auto settings = stored();
    return {settings->video_brightness->value(), settings->video_contrast->value(),
            settings->video_saturation->value(), settings->video_hue->value()};
}

// Loads the settings first and replaces just the four values, so the others are written back as
// they were. A failed save marks the test as failed but returns only from here.
void store(const Values& v)
{
    auto settings = stored();
    settings->video_brightness = std::make_shared<ZTXMLNumberObject>(v[0]);
    settings->video_contrast = std::make_shared<ZTXMLNumberObject>(v[1]);
    settings->video_saturation = std::make_shared<ZTXMLNumberObject>(v[2]);
    settings->video_hue = std::make_shared<ZTXMLNumberObject>(v[3]);
    ASSERT_EQ(save_app_settings(settings), 0);
}

// One picture call as the engine saw it: the control and the four fields
// behind the request's eight leading bytes.
struct PictureCall {
    uint32_t code;
    std::array<int64_t, 4> fields;  // given, minimum, maximum, value
    // Lets whole lists of calls be compared at once, order included; the operator below makes a
    // mismatch readable.
    bool operator==(const PictureCall&) const = default;
};
std::ostream& operator<<(std::ostream& out, const PictureCall& c)
{
    return out << std::hex << "0x" << c.code << std::dec << " {" << c.fields[0] << ", " << c.fields[1] << ", "
               << c.fields[2] << ", " << c.fields[3] << "}";
}

// Runs on the video window fixture for its recorded engine calls. Every case starts from the
// stored values 50, 50, 50, 0.
class PictureWindowTest : public VideoWindowTest {
protected:
    void SetUp() override
    {
        VideoWindowTest::SetUp();
        // Must precede the store, which is to write into the process's own settings folder.
        ASSERT_FALSE(settings_test::config_home.empty());
        store({50, 50, 50, 0});
    }

    // Skips the first from picture calls; other engine calls are not counted. A case takes the
    // size beforehand and so sees only what its own step sent.
    std::vector<PictureCall> picture_calls(size_t from = 0)
    {
        std::vector<PictureCall> found;
        for (const auto& call : engine.calls()) {
            if (call.code < first_picture_control || call.code > first_picture_control + 3)
                continue;
            PictureCall c{call.code, {}};
            // Eight leading bytes and four 64-bit fields make 40. The check is not fatal in a
            // function that returns a value, so the copy has its own guard, and the fields stay
            // zero for any other length.
            EXPECT_EQ(call.request.size(), 40u);
            if (call.request.size() == 40)
                std::memcpy(c.fields.data(), call.request.data() + 8, 32);
            found.push_back(c);
        }
        // The limit keeps the range valid when from lies past the end; the result is then empty.
        return {found.begin() + static_cast<std::ptrdiff_t>(std::min(from, found.size())), found.end()};
    }

    std::shared_ptr<BCSHWindow> open_picture_window()
    {
        auto window = open_window<BCSHWindow>(handle(), {});
        EXPECT_TRUE(window && window->get_visible());
        return window;
    }
};

// For a missing label the text names the id, so the comparison fails with a clear message instead
// of following a null pointer.
std::string label(BCSHWindow& window, const std::string& id)
{
    auto* l = by_id<Gtk::Label>(window, id);
    return l ? l->get_text().raw() : "<no " + id + ">";
}

TEST_F(PictureWindowTest, OpensWithTheStoredValuesAndSendsNothing)
{
    // Stored before the window opens, since it takes its values when opening.
    store({30, 70, 10, -20});
    const auto window = open_picture_window();
    ASSERT_TRUE(window);
    const char* names[] = {"brightness", "contrast", "saturation", "hue"};
    const Values expected = {30, 70, 10, -20};
    for (size_t i = 0; i < 4; ++i) {
        // The names and values above must stand in the order of picture_value_index, because the
        // loop counter is cast to it.
        EXPECT_EQ(window->adjustment(static_cast<picture_value_index>(i))->get_value(), double(expected[i]));
        EXPECT_EQ(label(*window, std::string(names[i]) + "_label"), std::to_string(expected[i]));
    }
    EXPECT_EQ(window->get_title(), "Picture");
    window->hide();
    // Lets pending work of the closed window run first, so a late send or store would still be
    // noticed.
    window_test::settle();
    EXPECT_TRUE(picture_calls().empty());
    EXPECT_EQ(stored_values(), expected);
}

TEST_F(PictureWindowTest, ASliderSendsItsTruncatedValueAtOnceAndStoresIt)
{
    struct Case {
        picture_value_index which;
        double slider;
        PictureCall sent;
        const char* label_id;
        const char* label;
        Values stored;
    };
    // The cases build on each other: the hue of -12 from the first stays in the stored values of
    // the next two. Truncation is towards zero, so -12.7 gives -12 and 0.9 gives 0.
    const Case cases[] = {
        {picture_hue, -12.7, {0x543A, {1, -50, 50, -12}}, "hue_label", "-12", {50, 50, 50, -12}},
        {picture_brightness, 100, {0x5437, {1, 0, 100, 100}}, "brightness_label", "100", {100, 50, 50, -12}},
        {picture_saturation, 0.9, {0x5439, {1, 0, 100, 0}}, "saturation_label", "0", {100, 50, 0, -12}},
    };
    const auto window = open_picture_window();
    ASSERT_TRUE(window);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = picture_calls().size();
        window->adjustment(c.which)->set_value(c.slider);
        // No main loop runs between the change and this check, so the send must happen inside the
        // change itself. Storing comes later, hence the wait below.
        EXPECT_EQ(picture_calls(before), std::vector<PictureCall>{c.sent}) << "sent at once, once";
        EXPECT_EQ(label(*window, c.label_id), c.label);
        EXPECT_TRUE(wait_until([&] { return stored_values() == c.stored; })) << "waited for the value to be stored";
    }
}

TEST_F(PictureWindowTest, ResetSendsTheFourDefaultsThenStoresOnlyWhatMoved)
{
    // Only the contrast is away from its default, so it is the one slider that a reset moves.
    store({50, 70, 50, 0});
    const auto window = open_picture_window();
    ASSERT_TRUE(window);
    // Another writer changed the brightness meanwhile: not this window's to store.
    store({80, 70, 50, 0});
    by_id<Gtk::Button>(*window, "reset_button")->clicked();
    // The first four calls are the defaults themselves. The fifth comes from the contrast slider
    // moving from 70 to 50; the others already stand at their defaults and signal no change.
    const std::vector<PictureCall> expected = {
        {0x5437, {1, 0, 100, 50}}, {0x5438, {1, 0, 100, 50}}, {0x5439, {1, 0, 100, 50}},
        {0x543A, {1, -50, 50, 0}}, {0x5438, {1, 0, 100, 50}},
    };
    EXPECT_EQ(picture_calls(), expected);
    EXPECT_EQ(label(*window, "contrast_label"), "50");
    // Brightness stays at the 80 written from outside: saving all four would have put it back to
    // 50.
    EXPECT_TRUE(wait_until([&] { return stored_values() == Values{80, 50, 50, 0}; }))
        << "waited for the contrast alone to be stored";
}

TEST_F(PictureWindowTest, ADragSendsEveryStepAndStoresTheLastOneAfterItOrWhenTheWindowCloses)
{
    const auto window = open_picture_window();
    ASSERT_TRUE(window);
    for (int v = 51; v <= 70; ++v)
        window->adjustment(picture_contrast)->set_value(v);
    // One call for each step from 51 to 70, none merged.
    EXPECT_EQ(picture_calls().size(), 20u);
    EXPECT_EQ(picture_calls().back(), (PictureCall{0x5438, {1, 0, 100, 70}}));
    EXPECT_TRUE(wait_until([&] { return stored_values()[1] == 70; })) << "waited for the drag's end to be stored";

    // Closed right after a change: the change is kept.
    window->adjustment(picture_hue)->set_value(25);
    window->hide();
    // Read without waiting: closing must store the pending hue before hide returns.
    EXPECT_EQ(stored_values(), (Values{50, 70, 50, 25}));
}

TEST_F(PictureWindowTest, AVideoWithColourBalanceStartsWithTheStoredValues)
{
    store({100, 40, 60, -30});
    announce();
    struct Case {
        int32_t caps;
        bool sends;
    };
    // 2 and 3 differ only in the lowest bit, and only with it set are the values sent.
    for (const auto& c : {Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE("capabilities " + std::to_string(c.caps));
        const size_t before = picture_calls().size();
        const auto window = open();
        ASSERT_EQ(last_result, 0);
        post(0x8106, session_desc(peer_node, 1));
        post(0x140C, stream_desc("stream.40000001", c.caps));
        // The calls are read only after playing is reached, so they must have been sent by then.
        ASSERT_TRUE(wait_until([&] { return window->connect_state() == VideoWindow::playing; }));
        const std::vector<PictureCall> expected = {
            {0x5437, {1, 0, 100, 100}}, {0x5438, {1, 0, 100, 40}}, {0x5439, {1, 0, 100, 60}},
            {0x543A, {1, -50, 50, -30}}};
        EXPECT_EQ(picture_calls(before), c.sends ? expected : std::vector<PictureCall>{});
        // The first window is closed and its pending work done before the second opens, so its
        // calls cannot count towards the next case.
        window->hide();
        window_test::settle();
    }
}

}  // namespace
