// The multichannel broadcast start dialog. Its layout is the builder
// document "p2m_dialog".
// create_window<P2MDialog> builds it, writes its key and runs it before
// returning it. Start stores the chosen channel count in ZTConfig and
// restarts the core; the main window's start-up sequence starts the
// broadcast once the core reports that it started again.
//
// Threads: built, run, shown and hidden on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
#pragma once

#include <gtkmm/comboboxtext.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include <cstdint>

#include "style/theme.h"
#include "window/window_base.h"

class P2MDialog
    : public VelmoraDialog<Gtk::Dialog, _GtkDialog>,
      public IZUTheme,
      public std::enable_shared_from_this<P2MDialog> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder.
    P2MDialog(GtkDialog* cobject, const Glib::RefPtr<Gtk::Builder>& builder);

    // Follows the theme while it runs; start (-5) stores the count of the
    // chosen row and restarts the core. The response.
    int run() override;

    // Colours the separator for theme (light, dark, black otherwise).
    void on_theme_changed(int32_t theme) override;

    // The description of the chosen row's count.
    void on_channels_changed();

    // Row r stands for 2 << (r + 1) channels: 4, 8, 16, 32.
    static uint32_t channels_of_row(int row);

    Gtk::Image* p2m_image = nullptr;
    Gtk::Label* p2m_channels_label = nullptr;
    Gtk::ComboBoxText* channels_combobox = nullptr;
    Gtk::Separator* main_separator = nullptr;
    Gtk::Label* description_label = nullptr;
    Gtk::Button* start_button = nullptr;
};
