// The main window hands the notification service itself and its logo
// while it is shown, and takes both back when it hides.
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

    // Shown again: held again. While shown, the services it listens to
    // hold it too; hidden, nothing but its owners does, and it goes.
    window->show();
    EXPECT_EQ(notifications->main_window, window.get());
    window->hide();
    EXPECT_EQ(notifications->main_window, nullptr);
    app->unregister_window(window);
    const std::weak_ptr<FrontWindow> weak = window;
    window.reset();
    EXPECT_TRUE(weak.expired()) << "a hidden main window is held by no service";
    EXPECT_EQ(notifications->main_window, nullptr);
    EXPECT_EQ(notifications->logo_image, nullptr);
}

} // namespace
