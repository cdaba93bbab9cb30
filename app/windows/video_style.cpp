/*
 * Derives sizes, colours and picture numbers from the window's size and the theme, and applies
 * them to the widgets of the video window. video_overlay_widgets::find gathers the widgets from
 * the builder first; a widget it does not find stays null, and the apply functions skip it.
 * apply_video_window_first_style needs no theme, while apply_video_overlay_style covers bars,
 * buttons, labels, logo and background in one pass. apply_video_avatar is separate because it
 * needs a peer and a picture, but it takes its sizes and ring colour from the same helpers.
 */
#include "windows/video_style.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "avatar/avatar.h"
#include "picture/picture.h"
#include "resources/resources.h"
#include "services/session.h"
#include "base/platform/primary_monitor.h"
#include "style/css.h"
#include "style/theme.h"

namespace {

// Builder ids, in the order of the widget arrays.
constexpr const char* control_names[] = {"screen", "aspect", "zoom", "bcsh", "peer"};
// The position in this list is the index in widgets.labels, so reordering it changes which label
// each index reaches.
constexpr const char* label_ids[] = {"resolution_label", "encryption_label", "bitrate_label", "connected_label",
                                     "user_name_label",  "source_label",     "under_name_label", "connect_status"};

template <typename Widget>
Widget* find_widget(const Glib::RefPtr<Gtk::Builder>& builder, const std::string& id) {
    Widget* widget = nullptr;
    // An id the builder does not have gives a null pointer, which the styling functions test for.
    if (builder->get_object(id))
        builder->get_widget(id, widget);
    return widget;
}

void set_picture(Gtk::Image* image, uint32_t picture, int32_t width, int32_t height) {
    if (image)
        set_image_from_inline(image, load_png_resource(picture), picture_encoded, width, height);
}

// The logo at `width` pixels with the height of the picture's aspect, asked
// for as its size.
void set_logo(Gtk::Image* logo, uint32_t picture, int32_t width) {
    if (!logo || width <= 0)
        return;
    // The height of -1 leaves that side to the picture's aspect. The resulting pixbuf is then read
    // back to learn the height to request.
    set_picture(logo, picture, width, -1);
    const auto pixbuf = logo->get_pixbuf();
    // The width test guards the division, and a very flat logo still gets a height of 1. A pixbuf
    // of 96 x 24 at width 96 requests 96 x 24.
    if (pixbuf && pixbuf->get_width() > 0)
        logo->set_size_request(width, std::max(1, width * pixbuf->get_height() / pixbuf->get_width()));
}

void style_button(Gtk::Button* button, const video_style_colors& colors) {
    if (!button)
        return;
    const ZUCSSObject none;
    ZUCSSButton normal;
    // The text colour equals the background, so a label on the button does not stand out; the
    // state rules below do the same.
    normal.set_background_color(colors.button)
        .set_color(colors.button)
        .set_border_radius(0)
        .set_border_width()
        .set_background_image(none)
        .set_box_shadow(none);
    std::string css = normal.to_css();
    // The state rules are joined to the normal one and applied as a single sheet, since a widget
    // keeps one style and separate calls would leave just the last. The combined hover:active rule
    // comes last, so a pressed button under the pointer shows the active colour.
    for (const auto& [state, color] : {std::pair{"hover", colors.button_hover}, std::pair{"active", colors.button_active},
                                       std::pair{"hover:active", colors.button_active}}) {
        ZUCSSButton rule(state);
        rule.set_background_color(color).set_color(color).set_background_image(none).set_box_shadow(none);
        css += "\n" + rule.to_css();
    }
    apply_css(*button, css, {});
}

void style_box(Gtk::Box* box, uint32_t color) {
    if (box)
        ZUCSSBox().set_background_color(color).apply_to(*box);
}

void style_separator(Gtk::Separator* separator, uint32_t color) {
    if (separator)
        ZUCSSSeparator().set_background_color(color).apply_to(*separator);
}

}  // namespace

// The box, icon and font sizes follow from the bar's clamped height, the others from the window
// directly. A 1920 x 1080 window at factor 1.0 gives bar 112 (from 194), box 37, icon 35, font 18,
// avatar 324, logo 96 and spacing 32.
video_style_sizes video_style_sizes_for(uint32_t width, uint32_t height, double dpi_factor) {
    // A factor that is zero, negative, infinite or not a number would spoil the font size, so it
    // counts as 1.0.
    if (!std::isfinite(dpi_factor) || dpi_factor <= 0.0)
        dpi_factor = 1.0;
    video_style_sizes sizes;
    // The product is taken in 64 bits, so a large height cannot wrap before the clamp.
    sizes.bar_height = uint32_t(std::clamp<uint64_t>(uint64_t(height) * 18 / 100, 64, 112));
    sizes.box_side = sizes.bar_height / 3;
    // The bar is at least 64, which makes the box at least 21, so this unsigned subtraction cannot
    // go below zero.
    sizes.icon_side = sizes.box_side - 2;
    // The cap keeps a huge factor within what the conversion to an integer can hold.
    sizes.font_size = uint32_t(std::min(double(sizes.bar_height / 6) * dpi_factor, 4096.0));
    sizes.avatar_side = uint32_t(uint64_t(height) * 30 / 100);
    // The avatar is drawn at no less than 256 pixels even when it is shown smaller;
    // apply_video_avatar scales it down afterwards.
    sizes.avatar_drawn = std::max<uint32_t>(sizes.avatar_side, 256);
    sizes.logo_width = std::min<uint32_t>(width / 8, 96);
    sizes.logo_spacing = std::clamp<uint32_t>(height / 25, 16, 32);
    return sizes;
}

// The values fill the struct in the order its fields are declared, so the two must change
// together. A theme that is neither light nor dark gets the struct's own defaults.
video_style_colors video_style_colors_for(int32_t theme) {
    if (theme == theme_light)
        return {0xf0f0f0, 0xe0e0e0, 0xd8d8d8, 0x000000, 0xf0f0f0, 0xd0d0d0, 0xFFB0B0B0, 0xf0f0f0, 0xa0a0a0};
    if (theme == theme_dark)
        return {0x212121, 0x282828, 0x343434, 0xffffff, 0x212121, 0x303030, 0xFFFFFFFF, 0x202020, 0x000000};
    return {};
}

// On false, *pictures is left untouched, so a caller may read it only after a true result.
bool video_style_pictures_for(int32_t theme, video_style_pictures* pictures) {
    if (theme == theme_light) {
        *pictures = {191, 185, 183, 186, 184, 194, 131};
        return true;
    }
    if (theme == theme_dark) {
        *pictures = {192, 139, 138, 174, 173, 195, 132};
        return true;
    }
    return false;
}

video_overlay_widgets video_overlay_widgets::find(const Glib::RefPtr<Gtk::Builder>& builder) {
    video_overlay_widgets widgets;
    widgets.window = find_widget<Gtk::Window>(builder, "video_window");
    widgets.top_bar = find_widget<Gtk::Box>(builder, "top_bar");
    widgets.down_bar = find_widget<Gtk::Box>(builder, "down_bar");
    widgets.back_box = find_widget<Gtk::Box>(builder, "back_box");
    widgets.logo_box = find_widget<Gtk::Box>(builder, "logo_box");
    // One index ties a control's name to its box, button and image; the first turn looks up
    // screen_box, screen_button and screen_image.
    for (size_t i = 0; i < std::size(control_names); ++i) {
        const std::string name = control_names[i];
        widgets.control_boxes[i] = find_widget<Gtk::Box>(builder, name + "_box");
        widgets.control_buttons[i] = find_widget<Gtk::Button>(builder, name + "_button");
        widgets.control_images[i] = find_widget<Gtk::Image>(builder, name + "_image");
    }
    for (size_t i = 0; i < std::size(label_ids); ++i)
        widgets.labels[i] = find_widget<Gtk::Label>(builder, label_ids[i]);
    widgets.connect_image = find_widget<Gtk::Image>(builder, "connect_image");
    widgets.avatar_image = find_widget<Gtk::Image>(builder, "avatar_image");
    widgets.logo_image = find_widget<Gtk::Image>(builder, "logo_image");
    widgets.top_separator = find_widget<Gtk::Separator>(builder, "top_separator");
    widgets.down_separator = find_widget<Gtk::Separator>(builder, "down_separator");
    return widgets;
}

double video_screen_dpi_factor() { return shell_platform::screen_dpi_factor(); }

void apply_video_window_first_style(const video_overlay_widgets& widgets, int32_t window_width) {
    if (widgets.window)
        ZUCSSWindow().set_background_color(0x000000).apply_to(*widgets.window);
    if (widgets.logo_image) {
        // A window narrower than 8 pixels gives a width of 0, for which set_logo does nothing; the
        // opacity is set all the same.
        set_logo(widgets.logo_image, video_first_logo_picture, std::min(window_width / 8, 96));
        widgets.logo_image->set_opacity(video_logo_opacity);
    }
}

void apply_video_overlay_style(const video_overlay_widgets& widgets, int32_t theme, uint32_t width, uint32_t height,
                               double dpi_factor) {
    const video_style_colors colors = video_style_colors_for(theme);
    const video_style_sizes sizes = video_style_sizes_for(width, height, dpi_factor);
    const int32_t bar = int32_t(sizes.bar_height);
    const int32_t box = int32_t(sizes.box_side);
    const int32_t icon = int32_t(sizes.icon_side);

    for (Gtk::Box* bar_box : {widgets.top_bar, widgets.down_bar})
        if (bar_box)
            bar_box->set_size_request(-1, bar);
    for (Gtk::Box* control : widgets.control_boxes)
        if (control)
            control->set_size_request(box, box);

    video_style_pictures pictures;
    const bool themed_pictures = video_style_pictures_for(theme, &pictures);
    // For an unknown theme the pictures already shown stay, while sizes and colours are still
    // applied.
    if (themed_pictures) {
        set_picture(widgets.connect_image, pictures.connect, video_connect_picture_side, video_connect_picture_side);
        // This order must match control_names, because the index here selects the image found
        // under that name.
        const uint32_t control_pictures[] = {pictures.screen, pictures.aspect, pictures.zoom, pictures.bcsh,
                                             pictures.peer};
        for (size_t i = 0; i < widgets.control_images.size(); ++i)
            set_picture(widgets.control_images[i], control_pictures[i], icon, icon);
    }

    for (Gtk::Button* button : widgets.control_buttons)
        style_button(button, colors);

    for (Gtk::Label* label : widgets.labels)
        if (label)
            ZUCSSLabel().set_font_size(sizes.font_size).set_color(colors.label).apply_to(*label);

    for (Gtk::Box* bar_box : {widgets.top_bar, widgets.down_bar})
        style_box(bar_box, colors.bar);
    for (Gtk::Box* control : widgets.control_boxes)
        style_box(control, colors.bar);

    if (widgets.connect_image) {
        ZUCSSObjectAnimationRotate spin("spin");
        // The animation refers to its keyframes by name, so they are made before the rule that
        // uses them is applied.
        spin.make_keyframes();
        ZUCSSImage().set_animation(spin).apply_to(*widgets.connect_image);
    }

    style_separator(widgets.top_separator, colors.separator);
    style_separator(widgets.down_separator, colors.separator);

    // A logo hidden at this moment gets neither picture nor margin, so it needs another pass after
    // it is shown.
    if (widgets.logo_image && widgets.logo_image->get_visible()) {
        if (themed_pictures)
            set_logo(widgets.logo_image, pictures.logo, int32_t(sizes.logo_width));
        const bool down_bar_shown = widgets.down_bar && widgets.down_bar->get_visible();
        // The logo stays 20 pixels clear of whatever is below it: with a visible bar of 112 the
        // margin is 132, otherwise 20.
        widgets.logo_image->set_margin_bottom(down_bar_shown ? bar + 20 : 20);
    }

    if (widgets.logo_box)
        widgets.logo_box->set_spacing(int32_t(sizes.logo_spacing));

    if (widgets.back_box) {
        ZUCSSObjectRadialGradient gradient;
        gradient.set_colors(colors.back_centre, colors.back_edge);
        ZUCSSBox().set_background_image(gradient).apply_to(*widgets.back_box);
    }
}

void apply_video_avatar(const video_overlay_widgets& widgets, int32_t theme, uint32_t height, const ZTSession& peer,
                        const Glib::RefPtr<Gdk::Pixbuf>& picture) {
    // The avatar's sizes depend on the height alone.
    const video_style_sizes sizes = video_style_sizes_for(0, height, 1.0);
    // The avatar side is 30 % of the height, truncated, so a height below 4 gives 0 and there is
    // nothing to draw.
    if (!widgets.avatar_image || sizes.avatar_side == 0)
        return;
    const int32_t drawn = int32_t(sizes.avatar_drawn);
    const auto avatar = draw_node_avatar(peer, picture, drawn, drawn);
    // The ring is added at the drawn size, before any scaling, so it shrinks along with the
    // picture. An empty avatar passes through and the widget keeps its present image.
    auto round = avatar ? render_round_avatar(avatar, video_style_colors_for(theme).avatar_ring) : avatar;
    const int32_t side = int32_t(sizes.avatar_side);
    // At a height of 480 the side is 144 but the picture was drawn at 256, so it is reduced here;
    // from a height of 854 up the two sizes agree and this step is skipped if the ring kept the
    // size.
    if (round && (round->get_width() != side || round->get_height() != side))
        round = round->scale_simple(side, side, Gdk::INTERP_BILINEAR);
    if (round)
        widgets.avatar_image->set(round);
}
