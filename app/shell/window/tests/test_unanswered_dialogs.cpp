// window_test::UnansweredDialogs, which every window test has through
// GtkApp: a dialog that nobody answers fails the case with its title and
// ends its modal run, where it held the case until ctest's time-out; a
// dialog shown again is watched from its new show only.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <gtkmm/dialog.h>

#include <chrono>

#include "window/tests/gtk_test_support.h"

namespace {

class Unanswered : public window_test::GtkApp {};

TEST_F(Unanswered, AModalRunNobodyAnswersFailsOnceAndEnds)
{
    window_test::UnansweredDialogs guard(std::chrono::seconds(1));
    Gtk::Dialog dialog("Nobody answers", true);
    // Its first show is over before the run shows it again: that show's
    // watch fails nothing.
    dialog.show();
    dialog.hide();
    int response = Gtk::RESPONSE_NONE;
    EXPECT_NONFATAL_FAILURE(response = dialog.run(),
                            "the dialog \"Nobody answers\" was shown for 1 s and nobody answered it");
    EXPECT_EQ(response, Gtk::RESPONSE_DELETE_EVENT);
    dialog.hide();
}

}  // namespace
