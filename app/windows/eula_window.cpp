/*
 * Shows the licence text in a read-only view whose margin, font and picture scale with the window.
 * The constructor chooses the opening size and fills the text once. After that on_size_allocate
 * asks for a new layout size at each allocation and refills the view only when it gets one.
 */
#include "windows/eula_window.h"

#include "dialogs/dialog_texts.h"
#include "resources/resources.h"
#include "windows/text_layout.h"

namespace {

// A licence certificate with a seal.
constexpr uint32_t certificate_picture = 143;

}  // namespace

EULAWindow::EULAWindow(GtkWindow* cobject, const Glib::RefPtr<Gtk::Builder>& builder) : VelmoraWindow(cobject)
{
    set_title(dialog_texts::translated("End-user license agreement"));
    builder->get_widget("eula_text_view", text_view_);
    builder->get_widget("ok_button", ok_button_);
    if (text_view_) {
        text_view_->set_editable(false);
        text_view_->set_cursor_visible(false);
    }
    // Comes after the widget lookup, because fill_text does nothing while text_view_ is null.
    const AppSize opening = size_window_to_ladder_step(*this, scaler, 0);
    fill_text(opening.width, opening.height);
    if (ok_button_)
        ok_button_->signal_clicked().connect(sigc::mem_fun(*this, &EULAWindow::on_ok_clicked));
}

EULAWindow::~EULAWindow() = default;

void EULAWindow::fill_text(uint32_t width, uint32_t height)
{
    if (!text_view_)
        return;
    const std::string agreement = read_resource_text(html_get_resource(), eula_entry_path);
    // Each call starts from an empty buffer, so a refill replaces the text instead of adding to
    // it, and the tags are created again for that buffer.
    const auto buffer = Gtk::TextBuffer::create();
    const int32_t margin = layout_share(width, 5);
    const int32_t size = layout_font_size(height, 3.5f);
    const auto head = create_layout_tag(buffer, "head", Gtk::JUSTIFY_CENTER, size, margin);
    const auto text = create_layout_tag(buffer, "text", Gtk::JUSTIFY_LEFT, size, margin);

    append_tagged(buffer, "\n", text);
    append_picture_line(buffer, program_picture(certificate_picture, layout_share(width, 20)), head, "\n\n");
    append_tagged(buffer, agreement, text);
    append_tagged(buffer, "\n\n", text);
    // Set only once the buffer is complete, so the view keeps its former text until then.
    text_view_->set_buffer(buffer);
}

void EULAWindow::on_size_allocate(Gtk::Allocation& allocation)
{
    Gtk::Window::on_size_allocate(allocation);
    const AppSize given{static_cast<uint32_t>(allocation.get_width()), static_cast<uint32_t>(allocation.get_height())};
    if (const auto size = text_size_for_allocation(scaler, given))
        fill_text(size->width, size->height);
}

void EULAWindow::on_ok_clicked()
{
    // This window, not the registry's first licence window: with two open,
    // "Ok" closes the one it belongs to.
    close();
}
