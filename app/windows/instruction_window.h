// The help window: a picture header and the eleven help sections of the
// user's language as a read-only rich text. Its layout is the builder
// document "instruction_window". Opened with launch_window<InstructionWindow>
// after raise_window<InstructionWindow> found none open.
//
// Every size of the text (fonts, margins, pictures) is a proportion of a
// layout size from the window's size ladder. The text is built when the
// window is made, and built again, in a new buffer, when the allocation
// moves to another ladder step (at that step's size) and when the light or
// dark theme changes while the window is shown (at the size of the last
// build: colours and pictures change, sizes do not).
//
// Ownership: the factory's shared pointer; while shown the theme follower
// holds the window too, and lets it go when it hides.
//
// Threads: built, run, shown, hidden and allocated on the GUI thread.
// Listeners are called on the threads that report:
//   IZUTheme: the GUI thread.
#pragma once

#include <gtkmm/textview.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scaling/app_scaler.h"
#include "style/theme.h"
#include "window/window_base.h"

// The help sections shown as sections, in their order, then the notes entry.
inline constexpr const char* instruction_sections[] = {
    "description", "streamer", "viewer",        "requirements", "4kreq",
    "os",          "appsupport", "appnotsupport", "troubleshooting", "router",
};
inline constexpr const char* instruction_notes_section = "copyrights";

// The resource path of a help entry: "/net/velmora/html/ztinstruction_" +
// section + "_" + language + ".txt".
std::string instruction_entry_path(const std::string& section, const std::string& language);

// A piece of the help text and the tag it is inserted with.
enum class instruction_tag { head, text, tool };
struct InstructionPiece {
    std::string text;
    instruction_tag tag;
    bool operator==(const InstructionPiece&) const = default;
};

// The help text after its pictures, from the sections' texts in their order
// and the notes text. A section: its first line with head, every further
// line indented by four spaces with text, each line closed by "\n" in its
// line's tag, then one more "\n" with text (lines split at every "\n",
// empty ones kept: an empty text is one empty title). Then "\n" with text.
// The notes: each non-empty line and "\n" with tool, empty lines skipped,
// then "\n" with tool.
std::vector<InstructionPiece> instruction_pieces(const std::vector<std::string>& sections,
                                                 const std::string& notes);

class InstructionWindow
    : public VelmoraWindow<Gtk::Window, _GtkWindow>,
      public IZUTheme,
      public std::enable_shared_from_this<InstructionWindow> {
public:
    // Called by the factory (Gtk::Builder::get_widget_derived) with the
    // document's top-level object and its builder. Sizes the window at the
    // second ladder step of the primary monitor (the minimum size when the
    // ladder is shorter) and builds the text for it in the current theme.
    InstructionWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder);
    ~InstructionWindow() override;

    // Builds the text for the layout size width x height, with the dark
    // word-mark when dark is not 0, in a new buffer set on the view.
    void fill_text(int32_t dark, uint32_t width, uint32_t height);

    // The text again in the new theme, at the size of the last build.
    void on_theme_changed(int32_t system_state) override;

    // The window's sizes; its ladder is the primary monitor's.
    VelmoraAppScaler scaler;

    // The layout size of the last build.
    AppSize layout_size;

protected:
    // Joins and leaves the theme follower's observers.
    void on_show() override;
    void on_hide() override;
    // Builds the text again when the allocation moves to another step.
    void on_size_allocate(Gtk::Allocation& allocation) override;

private:
    Gtk::TextView* text_view_ = nullptr;
};
