// The theme option as activation applies it, on the suite's X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <gtkmm/main.h>
#include <gtkmm/settings.h>

#include "program/velmora_app.h"
#include "style/theme.h"

namespace {

TEST(ThemeOption, LightAndDarkFixTheModeAnyOtherFollowsTheDesktop)
{
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X server";
    Gtk::Main::init_gtkmm_internals();
    struct {
        const char* option;
        int32_t mode;
        bool prefer_dark;
    } const cases[] = {
        // Dark last: every change of GTK's dark preference reloads the
        // whole theme, which is slow under the sanitizers.
        {"light", theme_light, false}, {"Dark", theme_follow_system, false}, {"dark", theme_dark, true},
    };
    auto settings = Gtk::Settings::get_default();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        ZUTheme::instance()->mode = theme_follow_system;
        apply_theme_option(c.option);
        EXPECT_EQ(ZUTheme::instance()->mode.load(), c.mode);
        EXPECT_EQ(settings->property_gtk_application_prefer_dark_theme().get_value(), c.prefer_dark);
    }
    ZUTheme::instance()->stop();
}

} // namespace
