// The program's pictures: one table of id, size and motif, drawn at build
// time by picture_maker and read back by load_png_resource.
//
// A picture is stored at "/net/velmora/png/<id>.png" at the size given here;
// windows scale it to what they show. Pairs of a light-theme and a
// dark-theme picture share a motif and differ in ink: `dark` ink (a dark
// symbol for light backgrounds) or `light` ink (a white symbol for dark
// backgrounds); `colour` pictures carry their own colours.
//
// The program's icon is drawn at every size of kIconSizes and stored in the
// hicolor layout below kIconResourceRoot, so GTK's icon theme finds it by
// kIconName once the root is added as a resource path.
#pragma once

#include <cstdint>

namespace pictures {

enum class Ink { dark, light, colour };

enum class Motif {
    logo,            // the program's logo: a red disc with a screen casting
    wordmark,        // the logo and "velmora x" side by side
    splash,          // the logo above "velmora x", for the start cover
    menu_bars,       // three bars: open or close a side menu
    broadcast,       // a screen sending waves: several viewers at once
    incoming,        // an arrow into a screen: a connection from outside
    book,            // an open book: the instructions
    gear,            // settings
    gauge,           // a speed gauge: the performance evaluation
    update,          // two arrows in a circle: check for updates
    info_outline,    // "i" in a ring: about
    marker,          // white waves on a red disc: a tile that broadcasts
    avatar,          // a person's outline, the rest transparent
    viewer,          // an eye: watching only
    network,         // three linked nodes: the local network
    activity,        // a ring of fading dots: work in progress
    full_screen,     // four corner brackets
    aspect,          // a wide frame with a double arrow
    zoom,            // a magnifying glass
    sliders,         // three sliders: adjust the picture
    person_info,     // a person with an "i": information on the stream
    brightness,      // a sun
    contrast,        // a half-filled disc
    hue,             // a disc of colour segments
    saturation,      // a drop
    help_badge,      // white "?" on a blue disc, for small help buttons
    sign_info,       // white "i" on a blue disc
    sign_question,   // white "?" on a blue disc
    sign_hourglass,  // white hourglass on a blue disc
    sign_error,      // white cross on a red disc
    sign_warning,    // white "!" on a yellow disc
    check_passed,    // a green tick
    check_failed,    // a red cross
    channel_list,    // a screen beside a list of channels
    screen_sending,  // a screen with an arrow leaving it
    screen_waiting,  // a dark screen with three dots: no picture yet
    channels,        // a central screen sending to three smaller ones
    banner,          // the broadcast banner: one screen to many, wide
    certificate,     // a certificate with a seal: the licence agreement
    codec_table,     // a chip with a table: the evaluation's details
    router_network,  // devices around a router on one network, very wide
    picture_frame,   // a landscape in a frame
    speaker,         // a loudspeaker with waves
};

struct Picture {
    uint16_t id;
    int width;
    int height;
    Motif motif;
    Ink ink;
};

inline constexpr Picture kPictures[] = {
    {104, 256, 256, Motif::channels, Ink::colour},        // multichannel start dialog
    {110, 48, 48, Motif::info_outline, Ink::dark},        // side menu: about
    {111, 48, 48, Motif::info_outline, Ink::light},
    {114, 256, 256, Motif::channel_list, Ink::colour},    // channel chooser
    {116, 128, 128, Motif::screen_sending, Ink::colour},  // statistics: the sending side
    {117, 48, 48, Motif::incoming, Ink::dark},            // side menu: incoming connection
    {118, 48, 48, Motif::incoming, Ink::light},
    {119, 48, 48, Motif::book, Ink::dark},                // side menu: help
    {120, 48, 48, Motif::book, Ink::light},
    {121, 48, 48, Motif::menu_bars, Ink::dark},           // side menu: menu toggle
    {122, 48, 48, Motif::menu_bars, Ink::light},
    {123, 64, 64, Motif::marker, Ink::colour},            // tile marker: broadcasting
    {124, 48, 48, Motif::gear, Ink::dark},                // side menu: settings
    {125, 48, 48, Motif::gear, Ink::light},
    {126, 48, 48, Motif::broadcast, Ink::dark},           // side menu: multichannel
    {127, 48, 48, Motif::broadcast, Ink::light},
    {128, 640, 400, Motif::splash, Ink::dark},            // start cover, light theme
    {129, 532, 532, Motif::logo, Ink::colour},            // about window's circular logo
    {130, 640, 400, Motif::splash, Ink::light},           // start cover, dark theme
    {131, 660, 160, Motif::wordmark, Ink::dark},          // word-mark, light theme
    {132, 660, 160, Motif::wordmark, Ink::light},         // word-mark, dark theme
    {135, 256, 256, Motif::logo, Ink::colour},            // notification picture
    {138, 64, 64, Motif::aspect, Ink::light},             // video: aspect, dark theme
    {139, 64, 64, Motif::full_screen, Ink::light},        // video: full screen, dark theme
    {143, 256, 256, Motif::certificate, Ink::colour},     // licence agreement
    {144, 64, 64, Motif::picture_frame, Ink::colour},     // spare
    {147, 4388, 1024, Motif::router_network, Ink::colour},  // help: devices around a router
    {150, 48, 48, Motif::network, Ink::dark},             // main window: the network
    {151, 48, 48, Motif::network, Ink::light},
    {152, 36, 36, Motif::help_badge, Ink::colour},        // settings: help buttons
    {154, 800, 280, Motif::banner, Ink::colour},          // broadcast totals banner
    {155, 256, 256, Motif::screen_waiting, Ink::colour},  // video: no picture yet
    {157, 144, 144, Motif::sign_question, Ink::colour},   // message kind 1
    {158, 144, 144, Motif::sign_hourglass, Ink::colour},  // message kind 2
    {159, 48, 48, Motif::update, Ink::dark},              // side menu: updates
    {160, 48, 48, Motif::update, Ink::light},
    {161, 64, 64, Motif::speaker, Ink::colour},           // spare
    {163, 144, 144, Motif::sign_error, Ink::colour},      // message kind 3
    {164, 48, 48, Motif::gauge, Ink::light},              // side menu: evaluation, dark theme
    {165, 48, 48, Motif::gauge, Ink::dark},               // side menu: evaluation, light theme
    {166, 144, 144, Motif::sign_warning, Ink::colour},    // message kind 4
    {168, 32, 32, Motif::check_passed, Ink::colour},      // evaluation: passed
    {169, 32, 32, Motif::check_failed, Ink::colour},      // evaluation: not passed
    {170, 256, 256, Motif::gauge, Ink::colour},           // evaluation dialog
    {172, 128, 128, Motif::codec_table, Ink::colour},     // evaluation details
    {173, 64, 64, Motif::sliders, Ink::light},            // video: adjust picture, dark theme
    {174, 64, 64, Motif::zoom, Ink::light},               // video: picture scale, dark theme
    {175, 144, 144, Motif::brightness, Ink::dark},        // picture adjustment, light theme
    {176, 144, 144, Motif::brightness, Ink::light},       // picture adjustment, dark theme
    {177, 144, 144, Motif::contrast, Ink::dark},
    {178, 144, 144, Motif::contrast, Ink::light},
    {179, 144, 144, Motif::hue, Ink::dark},
    {180, 144, 144, Motif::hue, Ink::light},
    {181, 144, 144, Motif::saturation, Ink::dark},
    {182, 144, 144, Motif::saturation, Ink::light},
    {183, 64, 64, Motif::aspect, Ink::dark},              // video: aspect, light theme
    {184, 64, 64, Motif::sliders, Ink::dark},             // video: adjust picture, light theme
    {185, 64, 64, Motif::full_screen, Ink::dark},         // video: full screen, light theme
    {186, 64, 64, Motif::zoom, Ink::dark},                // video: picture scale, light theme
    {187, 256, 256, Motif::avatar, Ink::light},           // tile without a peer record
    {188, 64, 64, Motif::viewer, Ink::colour},            // main window: watching only
    {189, 144, 144, Motif::logo, Ink::colour},            // message kind 5
    {190, 128, 128, Motif::logo, Ink::colour},            // every window's icon
    {191, 64, 64, Motif::activity, Ink::dark},            // discovery and connecting, light theme
    {192, 64, 64, Motif::activity, Ink::light},           // discovery and connecting, dark theme
    {193, 144, 144, Motif::sign_info, Ink::colour},       // message kind 0
    {194, 64, 64, Motif::person_info, Ink::dark},         // video: stream info, light theme
    {195, 64, 64, Motif::person_info, Ink::light},        // video: stream info, dark theme
};

inline constexpr int kPictureCount = sizeof(kPictures) / sizeof(kPictures[0]);
static_assert(kPictureCount == 68);

// The program's icon: its number among the pictures (an icon, never a
// single PNG), its name in the icon theme and its sizes.
inline constexpr uint16_t kIconId = 146;
inline constexpr const char* kIconName = "net.velmorax";
inline constexpr const char* kIconResourceRoot = "/net/velmora/icons";
inline constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 96, 128, 256, 512};
inline constexpr int kIconSizeCount = sizeof(kIconSizes) / sizeof(kIconSizes[0]);

}  // namespace pictures
