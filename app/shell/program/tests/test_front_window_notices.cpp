// The main window hands the notification service itself and its logo
// while it is shown, and takes both back when it hides or goes.
#include <gtest/gtest.h>

#include <gtkmm/image.h>

#include "notify/notifications.h"
#include "window/tests/gtk_test_support.h"
#include "window/window_factory.h"
#include "windows/front_window.h"

namespace {

class FrontWindowNotices : public window_test::GtkApp {};

TEST_F(FrontWindowNotices, HeldWhileShownClearedWhenHidden)
{
    auto notifications = Notifications::instance();
    EXPECT_EQ(notifications->main_window, nullptr);
    EXPECT_EQ(notifications->logo_image, nullptr);

    auto window = open_window<FrontWindow>(handle(), {});
    ASSERT_TRUE(window);
    EXPECT_EQ(notifications->main_window, window.get());
    ASSERT_NE(notifications->logo_image, nullptr);
    EXPECT_EQ(notifications->logo_image->get_toplevel(), window.get()) << "the logo of this window";

    window->hide();
    EXPECT_EQ(notifications->main_window, nullptr);
    EXPECT_EQ(notifications->logo_image, nullptr);

    // Shown again: held again; destroyed while shown: cleared.
    window->show();
    EXPECT_EQ(notifications->main_window, window.get());
    app->unregister_window(window);
    window.reset();
    EXPECT_EQ(notifications->main_window, nullptr);
    EXPECT_EQ(notifications->logo_image, nullptr);
}

} // namespace
