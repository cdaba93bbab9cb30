// A user tile of the main window: one square per streamer that discovery
// found, its avatar filling the square, its display name on a translucent
// band at the bottom and, in the top right corner, the marker of a
// multichannel broadcast. A tile for the zero node id is the placeholder:
// "No streamers" over the application picture.
//
// Every size follows the height h of a step of the main window's scaler:
// the square's side s = h / 3, the band s x (s * 20 / 100), the marker's
// side and its top and right margins m = s / 8, the name's font s / 10 px.
//
// The name is plain text, never markup: a peer called "<b>x</b>" shows
// those characters. Peer pictures go through the shell's avatar decoding
// only (PNG and JPEG within its size cap), anything else shows initials.
//
// Thread: the GUI thread, all of it. The tile reads the peer record from the
// notification centre when it is built, rescaled or refreshed.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <cstdint>

#include "scaling/app_scaler.h"
#include "services/session.h"

class FrontWindowUser : public Gtk::EventBox {
public:
    // The tile for node_id at the size of step, not yet in a container,
    // managed (its container owns it).
    static FrontWindowUser* create(const ZTRawName& node_id, AppSize step);

    ~FrontWindowUser() override;

    // Resizes the square, band and marker to step and draws the avatar again
    // at the new side; the name and the marker's visibility stay.
    void rescale(AppSize step);
    // Shows the peer's current name and avatar, the avatar drawn at side
    // pixels; nothing when the centre has no record of the peer.
    void refresh(int32_t side);
    // Shows the peer's picture the avatar decoder finished (empty: refused,
    // the initials) at side pixels; nothing without a record of the peer.
    void show_decoded(const Glib::RefPtr<Gdk::Pixbuf>& picture, int32_t side);
    // Shows or hides the multichannel marker.
    void show_marker(bool shown);

    // The peer's node id; zero for the placeholder.
    ZTRawName node_id{};

    Gtk::Overlay overlay;
    Gtk::Image marker;
    Gtk::Image avatar;
    Gtk::Label name_label;
    Gtk::Box band{Gtk::ORIENTATION_VERTICAL, 4};

private:
    FrontWindowUser() = default;

    // Avatar of side x side: the peer's picture or initials when there is a
    // record, else the application picture. A picture still being decoded
    // leaves the avatar as it is, or the initials when it shows nothing of
    // that side; the main window shows it when it is decoded.
    void draw_avatar(const std::shared_ptr<ZTSession>& session, int32_t side);
    // Square, band, marker and the name's font for step.
    void apply_sizes(AppSize step);
};

// Sizes of a tile for a scaler step of height h.
struct TileSizes {
    int32_t side = 0;         // square: h / 3
    int32_t band_height = 0;  // side * 20 / 100
    int32_t marker = 0;       // marker side and margins: side / 8
    int32_t font = 0;         // name font in px: side / 10
};
TileSizes tile_sizes(AppSize step);

// The text a tile shows for a peer: its display name and distinguishing
// suffix.
std::string tile_text(const ZTSession& session);
