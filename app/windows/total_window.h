// The broadcast totals window: the figures of the whole local broadcast
// (encoder resolution, encryption, total bit rate, broadcast time, connected
// nodes), and buttons acting on the channel chosen in its combo box or on
// all of them. Its layout is the builder document "total_window".
// Opened with open_window<TotalWindow> (raised when open already).
//
// Threads: built, run, shown and hidden on the GUI thread. total_statistics
// runs on the notification centre's thread: it copies the record and posts
// it to the GUI thread (post_to_gui). IZUTheme: the GUI thread.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include "services/center_notify.h"
#include "services/deam_client.h"
#include "style/theme.h"
#include "window/window_base.h"

class TotalWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZTCenterNotify,
      public IZTDeam,
      public IZUTheme,
      public std::enable_shared_from_this<TotalWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder: texts, one row per
    // configured broadcast channel, the title and the banner.
    TotalWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Shows the window and its children but the never-shown banner label. 0.
    int run() override;

    // The broadcast channel of the active row (row -1 names no channel).
    ZTRawName selected_channel_key() const;

    // Opens or raises the statistics window of the chosen channel.
    void on_info_clicked();
    // Asks; on "Yes" ends the chosen channel's binding and clears the
    // statistics windows that followed it.
    void on_disconnect_clicked();
    // Asks; on "Yes" ends every binding (the broadcast goes on) and clears
    // every statistics window.
    void on_disconnect_all_clicked();
    // Asks; on "Yes" ends every binding and the broadcast, forgets the
    // channel count and closes this window (and with it the statistics).
    void on_stop_clicked();

    // Colours the separator: #dedede light, #404040 dark, #000000 else.
    void on_theme_changed(int32_t system_state) override;
    void total_statistics(const ZTMediaTotalInfo& info) override;

    Gtk::Label* resolution_field_label = nullptr;
    Gtk::Label* encryption_field_label = nullptr;
    Gtk::Label* bitrate_field_label = nullptr;
    Gtk::Label* time_field_label = nullptr;
    Gtk::Label* connected_field_label = nullptr;
    Gtk::Label* resolution_value_label = nullptr;
    Gtk::Label* encryption_value_label = nullptr;
    Gtk::Label* bitrate_value_label = nullptr;
    Gtk::Label* time_value_label = nullptr;
    Gtk::Label* connected_value_label = nullptr;
    Gtk::ComboBoxText* channel_combobox = nullptr;
    Gtk::Button* info_button = nullptr;
    Gtk::Button* disconnect_button = nullptr;
    Gtk::Button* disconnectall_button = nullptr;
    Gtk::Button* stop_button = nullptr;
    Gtk::Label* hd_p2m_label = nullptr;
    Gtk::Image* flow_image = nullptr;
    Gtk::Separator* main_separator = nullptr;

private:
    void on_shown();
    void on_hidden();
    void show_totals(const ZTMediaTotalInfo& info);
    bool confirmed(const Glib::ustring& question);
};

// The encryption a totals window shows: "AES-128 / AES-256" for both bits,
// "AES-128" or "AES-256" for one, "N/A" translated for none.
Glib::ustring total_encryption_text(int32_t flags);
