/*
 * Builds the help text from resource entries and shows it in a read-only view. fill_text does the
 * whole build: it reads the entries of the interface language, has instruction_pieces cut them
 * into tagged pieces and puts these into a new buffer behind the header pictures. The constructor,
 * a theme change and a change of ladder step all end in that one method. layout_size links them,
 * since a theme change rebuilds at the size that the last build left there.
 */
#include "windows/instruction_window.h"

#include "base/text_utils.h"
#include "dialogs/dialog_texts.h"
#include "resources/resources.h"
#include "texts/interface_texts.h"
#include "windows/text_layout.h"

namespace {

// Pictures of the header: the word-mark in dark letters (light theme) and in
// white letters (dark theme), and devices around a router.
constexpr uint32_t wordmark_for_light = 131;
constexpr uint32_t wordmark_for_dark = 132;
constexpr uint32_t router_illustration = 147;

// The window opens one step above the ladder's smallest.
constexpr uint32_t opening_step = 1;

int32_t theme_now()
{
    return ZUTheme::instance()->effective_state();
}

}  // namespace

std::string instruction_entry_path(const std::string& section, const std::string& language)
{
    return "/net/velmora/html/ztinstruction_" + section + "_" + language + ".txt";
}

// The section "A\nB" becomes "A" and "\n" as head, "    B" and "\n" as text, then a closing "\n"
// as text, which leaves an empty line before the next title.
std::vector<InstructionPiece> instruction_pieces(const std::vector<std::string>& sections, const std::string& notes)
{
    std::vector<InstructionPiece> pieces;
    for (const std::string& section : sections) {
        // front() below needs at least one element, so split_string has to return one for an empty
        // text too.
        const std::vector<std::string> lines = split_string(section, "\n");
        pieces.push_back({lines.front(), instruction_tag::head});
        pieces.push_back({"\n", instruction_tag::head});
        for (size_t i = 1; i < lines.size(); ++i) {
            pieces.push_back({"    " + lines[i], instruction_tag::text});
            pieces.push_back({"\n", instruction_tag::text});
        }
        pieces.push_back({"\n", instruction_tag::text});
    }
    pieces.push_back({"\n", instruction_tag::text});
    for (const std::string& line : split_string(notes, "\n")) {
        if (line.empty())
            continue;
        pieces.push_back({line, instruction_tag::tool});
        pieces.push_back({"\n", instruction_tag::tool});
    }
    pieces.push_back({"\n", instruction_tag::tool});
    return pieces;
}

InstructionWindow::InstructionWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraWindow(cobject)
{
    set_title(dialog_texts::translated("Instruction"));
    builder->get_widget("instruction_text_view", text_view_);
    if (text_view_) {
        text_view_->set_editable(false);
        text_view_->set_cursor_visible(false);
    }
    const AppSize opening = size_window_to_ladder_step(*this, scaler, opening_step);
    fill_text(theme_now(), opening.width, opening.height);
}

InstructionWindow::~InstructionWindow() = default;

void InstructionWindow::fill_text(int32_t dark, uint32_t width, uint32_t height)
{
    // Stored before the check of the view, so that a later theme change has a size even when
    // nothing could be built.
    layout_size = {width, height};
    if (!text_view_)
        return;
    GResource* const bundle = html_get_resource();
    const std::string language = ui_language().raw();
    std::vector<std::string> sections;
    for (const char* section : instruction_sections)
        sections.push_back(read_resource_text(bundle, instruction_entry_path(section, language)));
    const std::string notes = read_resource_text(bundle, instruction_entry_path(instruction_notes_section, language));

    // The tags carry the font sizes and margins of one build, so each build starts with a new
    // buffer and new tags. The view gets it in the last step, when it is complete.
    const auto buffer = Gtk::TextBuffer::create();
    // Margins and pictures follow the width, font sizes follow the height.
    const int32_t margin = layout_share(width, 5);
    const auto head = create_layout_tag(buffer, "head", Gtk::JUSTIFY_CENTER, layout_font_size(height, 4.5f), margin);
    head->property_weight() = Pango::WEIGHT_BOLD;
    const auto text = create_layout_tag(buffer, "text", Gtk::JUSTIFY_LEFT, layout_font_size(height, 3.5f), margin);
    const auto tool = create_layout_tag(buffer, "tool", Gtk::JUSTIFY_CENTER, layout_font_size(height, 2), margin);
    tool->property_style() = Pango::STYLE_ITALIC;

    append_tagged(buffer, "\n", head);
    append_picture_line(buffer,
                        program_picture(dark ? wordmark_for_dark : wordmark_for_light, layout_share(width, 20)),
                        head, "\n");
    append_picture_line(buffer, program_picture(router_illustration, layout_share(width, 80)), head, "\n\n");
    for (const InstructionPiece& piece : instruction_pieces(sections, notes)) {
        const auto& tag = piece.tag == instruction_tag::head ? head : piece.tag == instruction_tag::text ? text : tool;
        append_tagged(buffer, piece.text, tag);
    }
    text_view_->set_buffer(buffer);
}

void InstructionWindow::on_theme_changed(int32_t system_state)
{
    // Takes the reported state and does not ask the theme again, and keeps the size, since only
    // colours and pictures change.
    fill_text(system_state, layout_size.width, layout_size.height);
}

void InstructionWindow::on_show()
{
    Gtk::Window::on_show();
    // Placeholder
    if (const auto self = weak_from_this().lock())
        ZUTheme::instance()->add_observer(self);
}

void InstructionWindow::on_hide()
{
    if (const auto self = weak_from_this().lock())
        ZUTheme::instance()->remove_observer(self);
    Gtk::Window::on_hide();
}

void InstructionWindow::on_size_allocate(Gtk::Allocation& allocation)
{
    Gtk::Window::on_size_allocate(allocation);
    const AppSize given{static_cast<uint32_t>(allocation.get_width()), static_cast<uint32_t>(allocation.get_height())};
    // A new buffer can itself lead to another allocation. Rebuilding just when a size comes back,
    // and not at each allocation, keeps that from going round in circles and spares reading the
    // entries again.
    if (const auto size = text_size_for_allocation(scaler, given))
        fill_text(theme_now(), size->width, size->height);
}
