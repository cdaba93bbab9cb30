// The licence-agreement window: it opens at the first ladder step, shows the
// agreement unchanged under its picture with sizes in proportion to the
// layout size, and "Ok" closes the window it belongs to, which then goes.
// Each case runs in a process of its own.
#include <gtest/gtest.h>

#include <gtkmm/button.h>
#include <gtkmm/textview.h>

#include <string>

#include "resources/resources.h"
#include "window/tests/gtk_test_support.h"
#include "windows/eula_window.h"

namespace {

using window_test::settle;
using window_test::by_id;
using window_test::text_tag_int;
using window_test::wait_until;

// Each case starts on a fresh application from the base fixture. The one addition here is the
// resource bundle, from which the tests also read the agreement they compare with.
class EULAWindowTest : public window_test::GtkApp {
protected:
    void SetUp() override
    {
        // The bundle is registered before the base set-up, so it is in place for whatever that
        // set-up or a test opens.
        html_register_resource();
        GtkApp::SetUp();
    }
};

TEST_F(EULAWindowTest, OpensAtTheFirstStepAndShowsTheAgreementUnchangedUnderItsPicture)
{
    const auto window = launch_window<EULAWindow>(handle(), {});
    ASSERT_TRUE(window);
    ASSERT_FALSE(window->scaler.ladder.empty());
    const AppSize first = window->scaler.ladder[0];
    EXPECT_EQ(window->scaler.current, first);
    // GTK allocates a size only once the main loop has run, so the width is waited for. The height
    // comes with the same allocation and can be read at once.
    ASSERT_TRUE(wait_until([&] { return window->get_allocated_width() == int(first.width); }))
        << "the window shown at " << first.width << "x" << first.height;
    EXPECT_EQ(window->get_allocated_height(), int(first.height));

    auto* view = by_id<Gtk::TextView>(*window, "eula_text_view");
    ASSERT_NE(view, nullptr);
    EXPECT_FALSE(view->get_editable());
    // The text is laid out again for 800x480, so the sizes expected below belong to that layout
    // size and not to the ladder's first step.
    window->fill_text(800, 480);
    const auto buffer = view->get_buffer();
    for (const char* tag : {"head", "text"}) {
        // The tag's size is kept in Pango units, 1024 to a point, so 16 points read as 16384.
        EXPECT_EQ(text_tag_int(buffer, tag, "size"), 16 * PANGO_SCALE) << tag;
        EXPECT_EQ(text_tag_int(buffer, tag, "left-margin"), 40) << tag;
        EXPECT_EQ(text_tag_int(buffer, tag, "right-margin"), 40) << tag;
    }
    auto at = buffer->begin();
    // A picture takes one character of the buffer: offset 0 is the line break, 1 the space and 2
    // the picture.
    at.forward_chars(2);
    const auto picture = at.get_pixbuf();
    ASSERT_TRUE(picture) << "the certificate after the first line break and a space";
    EXPECT_EQ(picture->get_width(), 160);
    EXPECT_EQ(picture->get_height(), 160);

    const std::string agreement = read_resource_text(html_get_resource(), eula_entry_path);
    ASSERT_NE(agreement.find("\n\n"), std::string::npos) << "paragraphs to keep";
    // A slice, unlike plain text, keeps U+FFFC (EF BF BC in UTF-8) in the picture's place, so its
    // characters match the buffer's offsets.
    EXPECT_EQ(buffer->get_slice(buffer->begin(), buffer->end(), true).raw(),
              "\n \xEF\xBF\xBC \n\n" + agreement + "\n\n");
    // The agreement as one run of "text": no line of it tagged otherwise.
    auto agreement_start = buffer->begin();
    // Line break, space, picture, space and two line breaks make six characters, so the agreement
    // begins at offset 6.
    agreement_start.forward_chars(6);
    const auto text_tag = buffer->get_tag_table()->lookup("text");
    EXPECT_TRUE(agreement_start.starts_tag(text_tag));
    auto run_end = agreement_start;
    // The search skips the toggle it starts on and stops at the next one. Reaching the end shows
    // the tag also covers the two closing line breaks.
    run_end.forward_to_tag_toggle(text_tag);
    EXPECT_EQ(run_end, buffer->end());
    EXPECT_EQ(agreement_start.get_tags().size(), 1u);
}

TEST_F(EULAWindowTest, OkClosesTheWindowItBelongsToAndItGoes)
{
    const auto first = launch_window<EULAWindow>(handle(), {});
    auto second = launch_window<EULAWindow>(handle(), {});
    ASSERT_TRUE(first && second);
    // The weak pointer does not keep the window alive, so it can tell later whether the window was
    // destroyed.
    const std::weak_ptr<EULAWindow> gone = second;
    auto* ok = by_id<Gtk::Button>(*second, "ok_button");
    ASSERT_NE(ok, nullptr);

    ok->clicked();
    ASSERT_TRUE(wait_until([&] { return !second->get_visible(); })) << "the second window closed by its Ok";
    // Events still queued are handled first, so a close that wrongly reached the other window
    // would show in the checks below.
    settle();
    EXPECT_TRUE(first->get_visible()) << "the other licence window stays";
    ASSERT_EQ(app->windows().size(), 1u);
    EXPECT_EQ(app->windows().front().get(), first.get());

    // Until the test drops its own reference the window cannot be destroyed, whatever the
    // application has released.
    second.reset();
    EXPECT_TRUE(gone.expired()) << "closed, not merely hidden";
    const auto again = launch_window<EULAWindow>(handle(), {});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->get_visible());
}

}  // namespace
