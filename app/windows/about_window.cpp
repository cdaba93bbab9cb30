/*
 * Fills one text view with the program's pictures, names and notices, read entry by entry through
 * read_entry. The constructor, a theme change and a new allocation step all end in fill_text,
 * which starts over in an empty buffer, so nothing is patched in place. It leaves its size in
 * layout_size, from which a theme change repeats the build. The numbered lists have no stored
 * length: they are read from index 0 until an entry they need is missing.
 */
#include "windows/about_window.h"

#include <gtkmm/scrolledwindow.h>

#include <cmath>

#include "base/app_info.h"
#include "dialogs/dialog_texts.h"
#include "resources/resources.h"
#include "base/platform/primary_monitor.h"
#include "style/css.h"
#include "windows/text_layout.h"

namespace {

// The circular logo, and the word-mark in dark letters (light theme) and
// in white letters (dark theme).
constexpr uint32_t round_logo = 129;
constexpr uint32_t wordmark_for_light = 131;
constexpr uint32_t wordmark_for_dark = 132;

// The window opens one step above the ladder's smallest.
constexpr uint32_t opening_step = 1;

// Each numbered list of entries is read up to this many indexes.
constexpr int entry_limit = 256;

int32_t theme_now()
{
    return ZUTheme::instance()->effective_state();
}

std::string bundle_entry(const std::string& stem, int index)
{
    return read_resource_text(html_get_resource(), about_entry_path(stem, index));
}

}  // namespace

// For example, ("ztabout_license_title_", 2) gives
// "/net/velmora/html/ztabout_license_title_2.txt", and ("ztabout_eula", -1) gives
// "/net/velmora/html/ztabout_eula.txt".
std::string about_entry_path(const std::string& stem, int index)
{
    return "/net/velmora/html/" + stem + (index < 0 ? std::string() : std::to_string(index)) + ".txt";
}

std::string about_notice_text(std::string notice)
{
    static const std::string entity = "&copy;";
    static const std::string sign = "\u00a9";
    // The search goes on behind the sign just put in, so each pass shortens what is left to scan
    // and the loop ends.
    for (size_t at = notice.find(entity); at != std::string::npos; at = notice.find(entity, at + sign.size()))
        notice.replace(at, entity.size(), sign);
    return notice;
}

// read_entry has to be set in the initializer list, because the body already builds the text
// through it; a reader put in later shows from the next build on.
AboutWindow::AboutWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder)
    : VelmoraWindow(cobject), read_entry(bundle_entry)
{
    set_title(dialog_texts::translated("About"));
    builder->get_widget("about_text_view", text_view_);
    if (text_view_) {
        text_view_->set_editable(false);
        text_view_->set_cursor_visible(false);
    }
    const AppSize opening = size_window_to_ladder_step(*this, scaler, opening_step);
    fill_text(theme_now(), opening.width, opening.height);
}

AboutWindow::~AboutWindow() = default;

Gtk::Expander* AboutWindow::make_expander(const Glib::ustring& title, const Glib::ustring& text, int min_width,
                                          int min_height, uint32_t font_size)
{
    auto* expander = Gtk::make_managed<Gtk::Expander>(title, false);
    expander->set_expanded(false);
    auto* scrolled = Gtk::make_managed<Gtk::ScrolledWindow>();
    scrolled->set_min_content_width(min_width);
    scrolled->set_min_content_height(min_height);
    scrolled->set_shadow_type(Gtk::SHADOW_IN);
    scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
    auto* view = Gtk::make_managed<Gtk::TextView>();
    view->set_editable(false);
    view->set_cursor_visible(false);
    view->set_wrap_mode(Gtk::WRAP_WORD);
    view->get_buffer()->set_text("\n" + text + "\n");
    scrolled->add(*view);
    expander->add(*scrolled);
    const double dpi = shell_platform::screen_dpi_factor();
    // The fraction is cut off, not rounded: 27 at a factor of 1.5 is 40.5 and gives 40.
    ZUCSSExpander().set_font_size(unsigned(std::trunc(double(font_size) * dpi))).apply_to(*expander);
    expander->show_all();
    return expander;
}

void AboutWindow::fill_text(int32_t dark, uint32_t width, uint32_t height)
{
    layout_size = {width, height};
    if (!text_view_)
        return;
    const auto buffer = Gtk::TextBuffer::create();
    // Set first: the sections are anchored in it.
    text_view_->set_buffer(buffer);

    const int32_t margin = layout_share(width, 5);
    const int32_t size = layout_font_size(height, 3.5f);
    const auto head = create_layout_tag(buffer, "head", Gtk::JUSTIFY_CENTER, size, margin);
    head->property_weight() = Pango::WEIGHT_BOLD;
    const auto text = create_layout_tag(buffer, "text", Gtk::JUSTIFY_CENTER, size, margin);
    const auto tool = create_layout_tag(buffer, "tool", Gtk::JUSTIFY_LEFT, size, margin);
    const auto bold = create_layout_tag(buffer, "bold", Gtk::JUSTIFY_LEFT, size, margin);
    bold->property_weight() = Pango::WEIGHT_BOLD;
    // Created last, this tag has the highest priority in the buffer's table: where its margins or
    // wrapping differ from those of a tag above, its own count.
    const auto whole = buffer->create_tag("margin");
    whole->property_left_margin() = margin;
    whole->property_right_margin() = margin;
    whole->property_wrap_mode() = Gtk::WRAP_WORD;

    const int32_t picture_width = layout_share(width, 20);
    VelmoraAppInfo info;
    append_tagged(buffer, "\n", head);
    append_picture_line(buffer, program_picture(round_logo, picture_width), head, "\n\n");
    append_picture_line(buffer, program_picture(dark ? wordmark_for_dark : wordmark_for_light, picture_width), head,
                        "\n\n");
    append_tagged(buffer, info.site_url(0, true), head);
    append_tagged(buffer, "\n\n", head);
    append_tagged(buffer, info.app_name(false, false), head);
    append_tagged(buffer, "\n", head);
    append_tagged(buffer, dialog_texts::translated("Version") + ": " + info.version_text(false), head);
    append_tagged(buffer, "\n\n", head);

    // The numbers must run from 0 without a gap: with entries 0, 1 and 3 the loop stops at 2, and
    // 3 is not read.
    for (int i = 0; i < entry_limit; ++i) {
        const std::string notice = read_entry("ztabout_preamble_", i);
        if (notice.empty())
            break;
        // The catalogues hold these notices as the bundle writes them.
        append_tagged(buffer, dialog_texts::translated(notice.c_str()), text);
        append_tagged(buffer, "\n\n", text);
    }

    append_tagged(buffer, dialog_texts::translated("This product uses of the following libraries:"), text);
    append_tagged(buffer, "\n\n", text);
    for (int i = 0; i < entry_limit; ++i) {
        const std::string name = read_entry("ztabout_project_name_", i);
        if (!name.empty()) {
            append_tagged(buffer, "    " + name, bold);
            const std::string url = read_entry("ztabout_project_url_", i);
            if (!url.empty()) {
                append_tagged(buffer, " (" + url + ")", tool);
                append_tagged(buffer, "\n", tool);
            }
        }
        const std::string notice = read_entry("ztabout_project_copyright_", i);
        if (notice.empty())
            break;
        append_tagged(buffer, about_notice_text(notice), tool);
        append_tagged(buffer, " ", tool);
        append_tagged(buffer, read_entry("ztabout_project_license_", i), tool);
        append_tagged(buffer, "\n\n", tool);
    }
    append_tagged(buffer, "\n", text);

    // Leaves room for both margins and a fifth of one more: with a width of 1000 and a margin of
    // 50 this is 1000 - 100 - 10 = 890.
    const int section_width = int(width) - 2 * margin - margin / 5;
    const int section_height = int(height / 2);
    const auto section_font = uint32_t(layout_share(height, 4.5f));
    // The anchor takes one place at the end of the buffer and the expander is attached to it
    // through the view, so sections come out in the order of the calls. The section's text lives
    // in a buffer of its own, so the tags made here do not reach it.
    const auto add_section = [&](const std::string& title, const std::string& body) {
        const auto anchor = buffer->create_child_anchor(buffer->end());
        text_view_->add_child_at_anchor(*make_expander(title, body, section_width, section_height, section_font),
                                        anchor);
        append_tagged(buffer, "\n ", tool);
        append_tagged(buffer, "\n", tool);
    };
    const std::string agreement = read_entry("ztabout_eula", -1);
    if (!agreement.empty())
        add_section("End User License Agreement", agreement);
    // A section needs both its title and its text; the first index that lacks either ends the
    // list.
    for (int i = 0; i < entry_limit; ++i) {
        const std::string title = read_entry("ztabout_license_title_", i);
        const std::string body = read_entry("ztabout_license_subject_", i);
        if (title.empty() || body.empty())
            break;
        add_section(title, body);
    }
    append_tagged(buffer, "\n", text);
    // Comes after the last insertion, since the tag covers the range present when it is applied;
    // text added at the end afterwards would stay outside it.
    buffer->apply_tag(whole, buffer->begin(), buffer->end());
}

void AboutWindow::on_theme_changed(int32_t system_state)
{
    fill_text(system_state, layout_size.width, layout_size.height);
}

void AboutWindow::on_show()
{
    Gtk::Window::on_show();
    if (const auto self = weak_from_this().lock())
        ZUTheme::instance()->add_observer(self);
}

void AboutWindow::on_hide()
{
    if (const auto self = weak_from_this().lock())
        ZUTheme::instance()->remove_observer(self);
    Gtk::Window::on_hide();
}

void AboutWindow::on_size_allocate(Gtk::Allocation& allocation)
{
    Gtk::Window::on_size_allocate(allocation);
    const AppSize given{static_cast<uint32_t>(allocation.get_width()), static_cast<uint32_t>(allocation.get_height())};
    // An empty result means that no new build is needed. Without that check each build would ask
    // for a new layout, whose allocation would build again.
    if (const auto size = text_size_for_allocation(scaler, given))
        fill_text(theme_now(), size->width, size->height);
}
