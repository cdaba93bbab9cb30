// The statistics window: the live figures of one binding channel (the
// peer, the video resolution and rate, the encryption, the bit rate of the
// last second, the connected time and which channel it is). Its layout is
// the builder document "statistic_window".
//
// Two kinds share the class: kind 1 ("Information") follows a session this
// node receives and shows the streamer's avatar; kind 2 ("Incoming
// connection") follows a session this node sends and can end it. A kind-2
// window opened with the all-zero channel id offers the broadcast channels
// in a combo box and follows the chosen one.
//
// Made without a key by create_window<StatisticWindow>, given its members,
// and shown by show_window<StatisticWindow> (IncomingWindowsManager does all
// three); its run copies the channel id into its key, so the registry finds
// it by channel.
//
// Threads: built, run, shown and hidden on the GUI thread. The overridden
// IZTCenterNotify slots run on the notification centre's thread: they copy
// what they need and post it to the GUI thread (post_to_gui), where every
// widget, binder and registry call happens. IZUTheme: the GUI thread.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/grid.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include <cstdint>

#include "avatar/avatar_decoder.h"
#include "avatar/avatar_pace.h"
#include "services/center_notify.h"
#include "services/deam_client.h"
#include "style/theme.h"
#include "window/window_base.h"

// The kinds of statistics window.
enum statistic_window_kind : int32_t {
    statistic_kind_information = 1, // a session this node receives
    statistic_kind_incoming = 2,    // a session this node sends
};

class StatisticWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZTCenterNotify,
      public IZTDeam,
      public IZUTheme,
      public std::enable_shared_from_this<StatisticWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    StatisticWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Shows the window and fills it: the key from channel_id, the kind's
    // picture and labels, the channel list when channel_id is all zero, the
    // empty figures. 0.
    int run() override;

    // The channel followed: the key when it is not all zero, else the
    // broadcast channel of the combo box's active row ("p2m.bnd.%08X.chnl";
    // row -1 names channel FFFFFFFF, which no binding has).
    ZTRawName selected_channel_key() const;
    // Title, field labels and "N/A" figures back to the empty state; the
    // disconnect button insensitive.
    void reset_fields();
    // Asks; on "Yes" unbinds the followed channel, resets every window
    // following it and, outside a broadcast, hides this window.
    void on_disconnect_clicked();

    // Colours the separators: #dedede light, #404040 dark, #000000 else.
    void on_theme_changed(int32_t system_state) override;

    void node_gone(ZTSession& session) override;
    void node_property_changed(ZTSession& session, const uint8_t* field_name, const ZTBuffer& value) override;
    void channel_statistics(const ZTMediaChannelInfo& info) override;
    void bind_closed(ZTSession& session, const ZTMediaBindDescriptor& binding) override;

    // Set by the opener before the window is shown.
    Glib::ustring title;
    ZTRawName source_node_id{}; // the peer whose avatar a kind-1 window shows
    ZTRawName channel_id{};     // the binding channel name followed; zero: the chooser
    int32_t kind = statistic_kind_incoming;

    // The document's widgets; empty when the document lacks one.
    Gtk::Grid* main_grid = nullptr;
    Gtk::ComboBoxText* channel_combobox = nullptr;
    Gtk::Image* icon_image = nullptr;
    Gtk::Label* resolution_field_label = nullptr;
    Gtk::Label* encryption_field_label = nullptr;
    Gtk::Label* bitrate_field_label = nullptr;
    Gtk::Label* connected_field_label = nullptr;
    Gtk::Label* source_field_label = nullptr;
    Gtk::Label* resolution_value_label = nullptr;
    Gtk::Label* encryption_value_label = nullptr;
    Gtk::Label* bitrate_value_label = nullptr;
    Gtk::Label* connected_value_label = nullptr;
    Gtk::Label* source_value_label = nullptr;
    Gtk::Separator* info1_separator = nullptr;
    Gtk::Separator* info2_separator = nullptr;
    Gtk::Button* disconnect_button = nullptr;

private:
    void on_shown();
    void on_hidden();
    void show_statistics(const ZTMediaChannelInfo& info);
    // Draws the peer's avatar with picture (see PacedPeerPicture::Draw).
    void show_peer_picture(const Glib::RefPtr<Gdk::Pixbuf>& picture);
    void on_peer_gone(const ZTRawName& node_id);
    void on_binding_closed(const ZTMediaBindDescriptor& binding);
    // Hides the window when it has a key, unless the broadcast runs.
    void hide_unless_broadcasting();

public:
    // The peer's picture of a kind-1 window as the peer announces it,
    // drawn at most once an interval.
    PacedPeerPicture peer_picture{
        [this] { return kind == statistic_kind_information ? source_node_id : ZTRawName{}; }, {},
        [this](const Glib::RefPtr<Gdk::Pixbuf>& picture) { show_peer_picture(picture); }};
};

// The resolution a statistics window shows: the larger side first, then
// "@%u Hz" with the rate truncated (the numerator for a zero denominator).
std::string statistic_resolution_text(const netvideo_mode& mode);
// "AES-256" for bit 1, else "AES-128" for bit 0, else "N/A" translated.
Glib::ustring statistic_encryption_text(int32_t flags);

// A duration of milliseconds as the time of day it would be that many
// seconds after midnight: "%H:%M:%S" (restarts from zero after 24 hours).
std::string statistic_duration_text(uint64_t milliseconds);
// "p2m.bnd.%08X.chnl" of row (row -1: FFFFFFFF), zero padded.
ZTRawName broadcast_channel_key(int32_t row);
