// The channel chooser: asks which channel of a multichannel streamer to
// watch. Its layout is the builder document "channels_dialog".
// Opened with run_channels_dialog; the caller reads the choice from the
// dialog it returns.
//
// Thread: the GUI thread, all of it.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/image.h>

#include <array>
#include <cstdint>
#include <memory>

#include "window/window_base.h"

class ChannelsDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public std::enable_shared_from_this<ChannelsDialog> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    ChannelsDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Lists the broadcast channels of the streamer node_id names and runs
    // modally. -1, nothing shown, when the notification centre knows no such
    // peer; otherwise the response. Only Connect (-5) with a row chosen
    // sets chosen_channel; anything else leaves it all zero.
    int run() override;

    // The streamer's node id, whose channels the dialog offers; written by
    // the opener before the dialog runs.
    std::array<uint8_t, 32> node_id{};
    // The chosen channel's binding name, zero-padded; all zero until the
    // user confirms a choice.
    std::array<uint8_t, 32> chosen_channel{};

    Gtk::ComboBoxText* channels_combobox = nullptr;
    Gtk::Image* channels_image = nullptr;
    Gtk::Button* connect_button = nullptr;
};

// Builds the dialog over parent with the zero key, copies the 32 bytes at
// node_id into it and runs it modally; the dialog after its run, or empty
// when none was built (an application that is not a ZUApplication).
std::shared_ptr<ChannelsDialog> run_channels_dialog(const Glib::RefPtr<Gtk::Application>& application,
                                                    const std::shared_ptr<Gtk::Window>& parent,
                                                    const uint8_t* node_id);
