// How the video window styles its overlay itself: black behind the picture,
// bars and control buttons in the light or dark colours of the program's
// theme, label fonts sized from the window's styling size and the screen's
// DPI, control pictures for each theme, the streamer's circular avatar on a
// radial gradient, and the logo.
//
// The sizes, colours and picture numbers are pure functions of the styling
// size, the DPI factor and the theme value; apply_video_overlay_style puts
// them on the window's widgets. Every widget gets one CSS text per
// application, and apply_css replaces the widget's earlier one, so a long
// session of theme switches and resizes keeps one provider per widget.
// A theme switch changes colours and pictures; every size stays.
//
// Thread: the GTK main thread (the pure functions: any).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/builder.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>
#include <gtkmm/window.h>

#include <array>
#include <cstdint>
#include <memory>

class ZTSession;

// Sizes for one styling size (the window's ladder size), all in pixels.
struct video_style_sizes {
    uint32_t bar_height = 0;     // top_bar and down_bar: 18 % of the height, 64..112
    uint32_t box_side = 0;       // the control boxes: a third of the bar
    uint32_t icon_side = 0;      // the control pictures: box side - 2
    uint32_t font_size = 0;      // labels: bar / 6 times the DPI factor, truncated
    uint32_t avatar_side = 0;    // 30 % of the height
    uint32_t avatar_drawn = 0;   // the side the avatar is rendered at: at least 256
    uint32_t logo_width = 0;     // an eighth of the width, at most 96
    uint32_t logo_spacing = 0;   // logo_box: height / 25, 16..32
};

// The sizes for a styling size width x height at dpi_factor (screen DPI / 96;
// a factor that is not finite and positive counts as 1).
video_style_sizes video_style_sizes_for(uint32_t width, uint32_t height, double dpi_factor);

// Colours (0xRRGGBB; the ring 0xAARRGGBB) of one theme value.
struct video_style_colors {
    uint32_t button = 0;         // normal: background and text
    uint32_t button_hover = 0;
    uint32_t button_active = 0;  // active and hover-active
    uint32_t label = 0;
    uint32_t bar = 0;            // bars and control boxes
    uint32_t separator = 0;
    uint32_t avatar_ring = 0;
    uint32_t back_centre = 0;    // back_box's radial gradient
    uint32_t back_edge = 0;
};

// theme_light (0) and theme_dark (1) have their colours; any other value
// has every colour 000000 and a transparent ring.
video_style_colors video_style_colors_for(int32_t theme);

// Picture numbers (program PNG resources) of one theme.
struct video_style_pictures {
    uint32_t connect = 0;  // connect_image, 24 x 24
    uint32_t screen = 0;   // the five control pictures, icon side square
    uint32_t aspect = 0;
    uint32_t zoom = 0;
    uint32_t bcsh = 0;
    uint32_t peer = 0;
    uint32_t logo = 0;     // logo_image, logo width by the picture's aspect
};

// The pictures of theme_light or theme_dark; false for any other value (the
// pictures are then left as they are).
bool video_style_pictures_for(int32_t theme, video_style_pictures* pictures);

// The side of connect_image's spinning picture.
constexpr int32_t video_connect_picture_side = 24;
// The logo before any theme is applied, and its opacity.
constexpr uint32_t video_first_logo_picture = 132;
constexpr double video_logo_opacity = 0.3;

// The widgets of the "video_window" document that the styling touches,
// looked up once by builder id. A widget the document lacks stays null and
// is skipped (the separators are optional).
struct video_overlay_widgets {
    Gtk::Window* window = nullptr;
    Gtk::Box* top_bar = nullptr;
    Gtk::Box* down_bar = nullptr;
    Gtk::Box* back_box = nullptr;
    Gtk::Box* logo_box = nullptr;
    // screen, aspect, zoom, bcsh, peer: boxes, buttons and pictures alike.
    std::array<Gtk::Box*, 5> control_boxes{};
    std::array<Gtk::Button*, 5> control_buttons{};
    std::array<Gtk::Image*, 5> control_images{};
    // resolution, encryption, bitrate, connected, user_name, source,
    // under_name, connect_status.
    std::array<Gtk::Label*, 8> labels{};
    Gtk::Image* connect_image = nullptr;
    Gtk::Image* avatar_image = nullptr;
    Gtk::Image* logo_image = nullptr;
    Gtk::Separator* top_separator = nullptr;
    Gtk::Separator* down_separator = nullptr;

    static video_overlay_widgets find(const Glib::RefPtr<Gtk::Builder>& builder);
};

// The screen's DPI factor now (1.0 without a screen or a resolution).
double video_screen_dpi_factor();

// The styling at construction, before any theme: the window black, the
// first logo at min(window_width / 8, 96) wide and 30 % opaque.
void apply_video_window_first_style(const video_overlay_widgets& widgets, int32_t window_width);

// Styles the overlay for theme at the styling size width x height: bar and
// box sizes, the pictures of the theme, the buttons', labels', boxes',
// separators' and back gradient's rules, connect_image's spin, the logo and
// logo_box's spacing. The avatar is drawn apart (apply_video_avatar).
void apply_video_overlay_style(const video_overlay_widgets& widgets, int32_t theme, uint32_t width, uint32_t height,
                               double dpi_factor);

// Draws the peer's round avatar, in theme's ring, for the styling height:
// its picture as the shared avatar decoder gave it (draw_node_avatar: empty
// for its initials). Nothing else is touched and no decoder is asked, so a
// peer's new picture costs one avatar, not a restyle.
void apply_video_avatar(const video_overlay_widgets& widgets, int32_t theme, uint32_t height, const ZTSession& peer,
                        const Glib::RefPtr<Gdk::Pixbuf>& picture);
