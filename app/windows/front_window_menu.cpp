// The main window's side menu, its light and dark styling and how its bars,
// fonts and pictures follow the window size.
//
// Each entry's two buttons run one handler. Windows that exist once are
// raised when open (help, about, broadcast totals); dialogs run modally over
// the main window, so they cannot open twice.
//
// Styling goes through apply_css, which keeps one provider per widget: every
// widget gets all its rules in one text, so a theme switch or a ladder step
// replaces the widget's earlier text instead of stacking another. The two
// status labels take their colour from the theme and their font from the
// size, in one text built from both.
#include <glibmm/main.h>
#include <gtkmm/flowboxchild.h>
#include <cmath>

#include "dialogs/message_dialog.h"
#include "dialogs/dialog_texts.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "services/binder.h"
#include "base/platform/primary_monitor.h"
#include "style/css.h"
#include "window/window_factory.h"
#include "windows/about_window.h"
#include "windows/evaluate_dialog.h"
#include "windows/front_window.h"
#include "windows/incoming_windows.h"
#include "windows/instruction_window.h"
#include "windows/p2m_dialog.h"
#include "windows/settings_dialog.h"
#include "windows/update_dialog.h"
#include "windows/user_tile.h"

using dialog_texts::translated;

namespace {

// The right column's font at 96 dpi, and the dark icons' share of it.
constexpr unsigned right_font_px = 13;
constexpr unsigned dark_icon_percent = 125;
constexpr int light_icon_side = 24;

// Pictures of the size-following widgets: dark theme, light theme.
constexpr uint32_t logo_dark = 132, logo_light = 131;
constexpr uint32_t spinner_dark = 192, spinner_light = 191;
constexpr uint32_t splash_dark = 130, splash_light = 128;

// The left icons: light and dark picture of each entry.
struct MenuIcon {
    // A pointer to member lets the table be constexpr and serve any window; apply_theme resolves
    // it with this->*, and the field it names may be null.
    Gtk::Image* FrontWindow::*image;
    uint32_t light;
    uint32_t dark;
};
constexpr MenuIcon menu_icons[] = {
    {&FrontWindow::menu_image, 121, 122},       {&FrontWindow::p2m_image, 126, 127},
    {&FrontWindow::incoming_image, 117, 118},   {&FrontWindow::instruction_image, 119, 120},
    {&FrontWindow::settings_image, 124, 125},   {&FrontWindow::evaluate_image, 165, 164},
    {&FrontWindow::update_image, 159, 160},     {&FrontWindow::about_image, 110, 111},
};

// The screen's vertical dots per inch over 96, read at every use.
double dpi_factor()
{
    return shell_platform::screen_dpi_factor();
}

unsigned scaled(unsigned pixels, double factor)
{
    // Truncates instead of rounding: 13 at factor 1.25 is 16.25 and gives 16.
    return unsigned(std::trunc(double(pixels) * factor));
}

// Sets picture at width x height (-1: that side follows the aspect); a
// picture the program lacks leaves the image as it is.
void set_picture(Gtk::Image* image, uint32_t picture, int width, int height)
{
    if (!image)
        return;
    // Both handlers are needed, since Glib::Error does not derive from std::exception in the
    // glibmm that gtkmm 3 uses. Without them a bad picture would break off the theme or size
    // change halfway.
    try {
        set_image_from_inline(image, load_png_resource(picture), picture_encoded, width, height);
    } catch (const std::exception&) {
    } catch (const Glib::Error&) {
    }
}

// One button rule: background, text colour, border and shadow.
ZUCSSButton left_button_rule(const char* state, uint32_t color, unsigned radius)
{
    ZUCSSButton rule{state};
    const ZUCSSObject none;
    // Text and background share one colour, so any text in a left button would blend into it and
    // only the icon stands out.
    rule.set_background_color(color)
        .set_color(color)
        .set_border_radius(radius)
        .set_border_width()
        .set_background_image(none)
        .set_box_shadow(none);
    return rule;
}

ZUCSSButton right_button_rule(const char* state, uint32_t background, uint32_t text, unsigned font_px)
{
    ZUCSSButton rule{state};
    const ZUCSSObject none;
    rule.set_background(background)
        .set_background_color(background)
        .set_color(text)
        .set_border()
        .set_border_radius(0)
        .set_border_width()
        .set_border_image(none)
        .set_background_image(none)
        .set_box_shadow(none)
        .set_font_weight()
        .set_font_size(font_px);
    return rule;
}

// For widgets whose whole style is a single rule; one that needs several must get them joined in
// one text, as the buttons and status labels do.
template <class Rule>
void apply_rule(Gtk::Widget* widget, const Rule& rule)
{
    if (widget)
        rule.apply_to(*widget);
}

}  // namespace

FrontThemeColors front_theme_colors(int32_t theme)
{
    // The values are matched to the fields by position, so a field added or moved in
    // FrontThemeColors must be added or moved in both lists.
    if (theme == theme_light)
        return {0x000000, 0xcecece, 0xf5f5f5, 0xe4e4e2, 0xd0d0d0, 0xbababa,
                0xf0f0f0, 0xe4e4e2, 0x000000, 0x303030, 0x606060};
    if (theme == theme_dark)
        return {0xffffff, 0x303030, 0x1f1f1f, 0x101010, 0x323232, 0x404040,
                0x212121, 0x101010, 0xffffff, 0xa0a0a0, 0x707070};
    // Also reached through label_theme_, which is -1 until the first apply_theme.
    return {};
}

std::string front_left_button_css(int32_t theme)
{
    const FrontThemeColors colors = front_theme_colors(theme);
    // At equal specificity the later CSS rule wins, so active stands after hover, and hover:active
    // outranks both. In the light theme a button goes from 0xe4e4e2 to 0xd0d0d0 under the pointer
    // and 0xbababa when pressed; only the rest state has rounded corners.
    return left_button_rule("", colors.side, 10).to_css() + "\n" +
           left_button_rule("hover", colors.left_hover, 0).to_css() + "\n" +
           left_button_rule("active", colors.left_active, 0).to_css() + "\n" +
           left_button_rule("hover:active", colors.left_active, 0).to_css();
}

std::string front_right_button_css(int32_t theme, unsigned font_px)
{
    const FrontThemeColors c = front_theme_colors(theme);
    // The background is the same in all four states; only the text colour answers the pointer. The
    // font size is repeated in each rule.
    return right_button_rule("", c.right_background, c.right_text, font_px).to_css() + "\n" +
           right_button_rule("hover", c.right_background, c.right_hover, font_px).to_css() + "\n" +
           right_button_rule("active", c.right_background, c.right_active, font_px).to_css() + "\n" +
           right_button_rule("hover:active", c.right_background, c.right_active, font_px).to_css();
}

FrontScaleSizes front_scale_sizes(uint32_t width, uint32_t height)
{
    FrontScaleSizes sizes;
    // Each size is cut to whole pixels before the next is derived from it. For 1280 x 720: bar 48,
    // logo 36, font 25 (25.2 cut), splash 448, spinner 24. Below a height of 15 the bar, logo,
    // font and spinner are all 0.
    sizes.bar = height / 15;
    sizes.logo = sizes.bar * 75 / 100;
    sizes.font = sizes.logo * 70 / 100;
    sizes.splash = width * 35 / 100;
    // Adding 2 before the division rounds to the nearest multiple, halves upwards: 25 gives 24, 26
    // gives 28.
    sizes.spinner = ((sizes.font + 2) / 4) * 4;
    return sizes;
}

// --- The side menu ----------------------------------------------------------

void FrontWindow::on_menu_clicked()
{
    bool hidden = false;
    // Each button flips by its own visible flag, so the column opens or closes as a whole only
    // while the buttons agree. If even one of them was hidden here, the label goes too.
    for (Gtk::Widget* right : right_buttons) {
        if (right->get_visible()) {
            right->hide();
            hidden = true;
        } else {
            right->show();
        }
    }
    if (menu_right_label)
        menu_right_label->set_visible(!hidden);
    if (side_grid)
        side_grid->queue_draw();
}

void FrontWindow::on_p2m_clicked()
{
    // While the own broadcast runs, the entry leads to its totals instead of the dialog.
    if (ZTBinder::instance()->state == binder_broadcasting) {
        open_total_window();
        return;
    }
    // shared_from_this needs the window to be owned by a shared_ptr already, so the handlers that
    // open dialogs cannot run from the constructor.
    create_window<P2MDialog>(get_application(), shared_from_this(), WindowKey{});
}

void FrontWindow::on_incoming_clicked()
{
    const auto application = get_application();
    const auto binder = ZTBinder::instance();
    if (binder->state == binder_broadcasting) {
        IncomingWindowsManager::instance()->open(application, ZTRawName{});
        return;
    }
    // The first bound channel decides: mode 2 opens the windows under the main channel's key, any
    // other mode ends the search and leads to the message below.
    for (const auto& channel : binder->channels) {
        if (channel->state != channel_bound)
            continue;
        // A viewer this node serves.
        if (channel->mode == 2) {
            IncomingWindowsManager::instance()->open(application, front_main_channel_key());
            return;
        }
        break;
    }
    show_info_dialog(application, shared_from_this(), translated("Incoming connection"),
                     Glib::ustring(translated("No active incoming connection")) + ".");
}

void FrontWindow::on_instruction_clicked()
{
    if (!raise_window<InstructionWindow>(get_application(), WindowKey{}))
        launch_window<InstructionWindow>(get_application(), {});
}

void FrontWindow::on_settings_clicked()
{
    create_window<SettingsDialog>(get_application(), shared_from_this(), WindowKey{});
}

void FrontWindow::on_evaluate_clicked()
{
    create_window<EvaluateDialog>(get_application(), shared_from_this(), WindowKey{});
}

void FrontWindow::on_update_clicked()
{
    // Cancelling comes first because the next assignment overwrites the only copy of the request's
    // id; 0 means there is nothing to cancel.
    if (update_request_id != 0)
        ZTWeb::instance()->cancel(update_request_id);
    // Marks the automatic check's replies as not ours while the dialog runs.
    update_request_id = UINT64_MAX;
    // The dialog takes a response, but none has been received at this point, so one is filled in
    // by hand with id 0 and status -1.
    IZTWeb::Response fresh_check;
    fresh_check.id = 0;
    fresh_check.kind = 0;
    fresh_check.status = -1;
    fresh_check.response_code = 0;
    const auto dialog = run_update_dialog(get_application(), shared_from_this(), fresh_check);
    // Set whatever the outcome, so a dialog the user merely closed counts as well.
    update_check_stopped = true;
    // When an installation has begun, the id stays at UINT64_MAX while the window hides, which
    // takes the program down with it. Otherwise, and also when no dialog came back, 0 allows a new
    // request.
    if (dialog && dialog->state == UpdateDialog::state_installing)
        hide();
    else
        update_request_id = 0;
}

void FrontWindow::on_about_clicked()
{
    if (!raise_window<AboutWindow>(get_application(), WindowKey{}))
        open_window<AboutWindow>(get_application(), {});
}

// --- Theme --------------------------------------------------------------------

void FrontWindow::style_status_labels()
{
    // Called from both apply_theme and apply_scale: each stores its own part in the members first,
    // and the full text is rebuilt here from both parts.
    const FrontThemeColors colors = front_theme_colors(label_theme_);
    if (discovery_status) {
        std::string css = ZUCSSLabel().set_color(colors.status_text).to_css();
        // Until a size is known the font rule is left out, so the label keeps its inherited font
        // instead of getting one of 0 pixels.
        if (status_font_px_ != 0)
            css += "\n" + ZUCSSLabel().set_font_size(status_font_px_).to_css();
        apply_css(*discovery_status, css, "");
    }
    if (viewer_label) {
        std::string css = ZUCSSLabel().set_color(colors.status_text).to_css();
        if (viewer_font_px_ != 0)
            css += "\n" + ZUCSSLabel().set_font_size(viewer_font_px_).set_font_bold().to_css();
        apply_css(*viewer_label, css, "");
    }
}

void FrontWindow::apply_theme(int32_t theme)
{
    const FrontThemeColors colors = front_theme_colors(theme);
    const double factor = dpi_factor();

    // Must be stored before the call below, which reads the theme from this member.
    label_theme_ = theme;
    style_status_labels();

    // The image rule refers to the animation by name, so the keyframes of that name have to exist
    // for the picture to turn.
    ZUCSSObjectAnimationRotate spin("spin");
    spin.make_keyframes();
    apply_rule(discovery_image, ZUCSSImage().set_animation(spin));

    ZUCSSSeparator separator;
    separator.set_background_color(colors.separator);
    for (Gtk::Widget* widget : {menu_separator, top_separator, bottom_separator})
        apply_rule(widget, separator);
    apply_rule(splash_box, ZUCSSBox().set_background_color(colors.splash));
    apply_rule(side_grid, ZUCSSGrid().set_background_color(colors.side));
    apply_rule(users_viewport, ZUCSSViewport().set_background_color(colors.users));
    apply_rule(main_box, ZUCSSBox().set_background_color(colors.users));

    const std::string left_css = front_left_button_css(theme);
    for (Gtk::Button* button : {menu_button, p2m_button, incoming_button, instruction_button, settings_button,
                                evaluate_button, update_button, about_button})
        if (button)
            apply_css(*button, left_css, "");
    const std::string right_css = front_right_button_css(theme, scaled(right_font_px, factor));
    // Only buttons already listed in right_buttons are reached; one paired later stays unstyled
    // until the next apply_theme.
    for (Gtk::Widget* button : right_buttons)
        apply_css(*button, right_css, "");

    if (theme == theme_dark || theme == theme_light) {
        const int side = theme == theme_dark ? int(scaled(right_font_px, factor) * dark_icon_percent / 100)
                                             : light_icon_side;
        for (const MenuIcon& icon : menu_icons)
            set_picture(this->*icon.image, theme == theme_dark ? icon.dark : icon.light, side, side);
    }

    // A theme switch changes pictures but no measures, hence false. apply_scale asks ZUTheme for
    // the theme and not this method's argument, so the service must already report the new one.
    apply_scale(scaler.current, false);
}

// --- Scaling ------------------------------------------------------------------

void FrontWindow::apply_scale(AppSize size, bool fonts)
{
    const FrontScaleSizes sizes = front_scale_sizes(size.width, size.height);
    const double factor = dpi_factor();
    const int32_t theme = ZUTheme::instance()->effective_state();

    // The bar height is used as it is, while fonts, logo and spinner are also multiplied by the
    // dpi factor.
    if (fonts) {
        for (Gtk::Overlay* bar : {top_overlay, down_overlay})
            if (bar)
                bar->set_size_request(-1, int(sizes.bar));
        status_font_px_ = scaled(sizes.font, factor);
        // One sixteenth smaller in integer steps: 25 gives 24, and below 16 nothing is taken off.
        viewer_font_px_ = scaled(sizes.font - sizes.font / 16, factor);
        style_status_labels();
    }

    // Bars and fonts are already set by now; an unknown theme only leaves the pictures as they
    // were.
    if (theme != theme_dark && theme != theme_light)
        return;
    const bool dark = theme == theme_dark;
    set_picture(logo_image, dark ? logo_dark : logo_light, -1, int(scaled(sizes.logo, factor)));
    const int spinner = int(scaled(sizes.spinner, factor));
    set_picture(discovery_image, dark ? spinner_dark : spinner_light, spinner, spinner);
    if (splash_box)
        set_picture(splash_image, dark ? splash_dark : splash_light, int(sizes.splash), -1);
}

void FrontWindow::on_size_allocate(Gtk::Allocation& allocation)
{
    // The base class has to run first, since it gives the children their places.
    Gtk::ApplicationWindow::on_size_allocate(allocation);
    // Negative sides are raised to 0 before the cast; -1 would otherwise become 4294967295.
    const AppSize given{uint32_t(std::max(allocation.get_width(), 0)), uint32_t(std::max(allocation.get_height(), 0))};
    AppSize tile_size = scaler.minimum;
    // Setting size requests and pictures below can queue another layout pass. Leaving on an
    // unchanged allocation keeps that from repeating endlessly.
    if (given == scaler.last_allocation)
        return;
    scaler.last_allocation = given;
    if (given == scaler.current)
        return;
    // Both steps are taken before scaler.current is overwritten, or the old one would be lost.
    const int32_t old_step = scaler.step_for_size(scaler.current);
    const int32_t new_step = scaler.step_for_size(given);
    // -1 means no step and must not be used as an index. If either size has none, tile_size stays
    // at the scaler's minimum.
    if (old_step != -1 && new_step != -1)
        tile_size = scaler.ladder[size_t(new_step)];
    scaler.current = given;
    // The new size is recorded above even when the step stays the same, but tiles, bars and fonts
    // move only from step to step, which spares the work during a slow resize.
    if (new_step == old_step)
        return;
    if (users_box)
        for (Gtk::Widget* child : users_box->get_children())
            if (FrontWindowUser* tile = front_tile_of(child))
                tile->rescale(tile_size);
    // Passes the ladder's size and not the window's own, so bars and fonts match the tiles just
    // rescaled.
    apply_scale(tile_size, true);
}
