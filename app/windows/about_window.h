// The about window: the product's pictures, name and version, the maker's
// address, the attribution notices, the libraries this build uses with
// their notices and licence names, and, in collapsible sections, the
// licence agreement and the licence texts, as one read-only rich text. Its
// layout is the builder document "about_window". The side menu raises an
// open one (raise_window<AboutWindow>) and opens one only when none is
// (open_window<AboutWindow>).
//
// Every size is a proportion of a layout size from the window's size ladder,
// as in the help window. The text is built when the window is made, again
// in a new buffer when the allocation moves to another ladder step, and when
// the light or dark theme changes while the window is shown; a new buffer
// brings its sections back collapsed.
//
// Ownership: the factory's shared pointer; while shown the theme follower
// holds the window too, and lets it go when it hides.
//
// Threads: built, run, shown, hidden and allocated on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
#pragma once

#include <gtkmm/expander.h>
#include <gtkmm/textview.h>

#include <cstdint>
#include <functional>
#include <string>

#include "scaling/app_scaler.h"
#include "style/theme.h"
#include "window/window_base.h"

// The about entry stem + index + ".txt" (index < 0: stem + ".txt") under
// "/net/velmora/html/".
std::string about_entry_path(const std::string& stem, int index);

// The notice with every "&copy;" shown as the sign "©".
std::string about_notice_text(std::string notice);

class AboutWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZUTheme,
      public std::enable_shared_from_this<AboutWindow> {
public:
    // Reads an entry by stem and index (-1: no index); empty when missing.
    using EntryReader = std::function<std::string(const std::string& stem, int index)>;

    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder. Sizes the window at the
    // second ladder step of the primary monitor (the minimum size when the
    // ladder is shorter) and builds the text for it in the current theme.
    AboutWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
    ~AboutWindow() override;

    // Builds the whole text for the layout size width x height, with the
    // white-lettered word-mark when dark is not 0, in a new buffer set on
    // the view before anything goes in.
    void fill_text(int32_t dark, uint32_t width, uint32_t height);

    // A collapsed section titled title holding text in a scrolled view of
    // at least min_width x min_height, its title font font_size pixels at
    // 96 dpi; managed, shown.
    Gtk::Expander* make_expander(const Glib::ustring& title, const Glib::ustring& text, int min_width,
                                 int min_height, uint32_t font_size);

    // The text again in the new theme, at the size of the last build.
    void on_theme_changed(int32_t system_state) override;

    // The window's sizes; its ladder is the primary monitor's.
    VelmoraAppScaler scaler;
    // The layout size of the last build.
    AppSize layout_size;
    // Where the entries come from: the program's bundle unless replaced.
    EntryReader read_entry;

    Gtk::TextView* text_view() const { return text_view_; }

protected:
    // Joins and leaves the theme follower's observers.
    void on_show() override;
    void on_hide() override;
    // Builds the text again when the allocation moves to another step.
    void on_size_allocate(Gtk::Allocation& allocation) override;

private:
    Gtk::TextView* text_view_ = nullptr;
};
