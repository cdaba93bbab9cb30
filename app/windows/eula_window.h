// The licence-agreement window: the product's end-user licence agreement
// as a read-only rich text under its picture, and "Ok", which closes the
// window (nothing is accepted or recorded). Its layout is the builder
// document "eula_window". Opened with launch_window<EULAWindow>; it does not
// follow the light or dark theme.
//
// The text's sizes are proportions of a layout size from the window's size
// ladder; it is built when the window is made and built again, in a new
// buffer, when the allocation moves to another ladder step.
//
// Threads: built, run, shown, hidden and allocated on the GUI thread.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/textview.h>

#include <cstdint>

#include "scaling/app_scaler.h"
#include "window/window_base.h"

// The agreement's resource path.
inline constexpr const char* eula_entry_path = "/net/velmora/html/eula.txt";

class EULAWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public std::enable_shared_from_this<EULAWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder. Sizes the window at the
    // first ladder step of the primary monitor (the minimum size for an
    // empty ladder) and builds the text for it.
    EULAWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
    ~EULAWindow() override;

    // Builds the text for the layout size width x height in a new buffer set
    // on the view.
    void fill_text(uint32_t width, uint32_t height);

    // The window's sizes; its ladder is the primary monitor's.
    VelmoraAppScaler scaler;

protected:
    // Builds the text again when the allocation moves to another step.
    void on_size_allocate(Gtk::Allocation& allocation) override;

private:
    // Closes this window; the registry then lets it go.
    void on_ok_clicked();

    Gtk::TextView* text_view_ = nullptr;
    Gtk::Button* ok_button_ = nullptr;
};
